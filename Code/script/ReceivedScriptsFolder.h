// The working folder in which a proxy store writes the network-object scripts
// of a definitions stream while it loads them: ".net_scripts" inside
// "QuorvelScripts" in the system's temporary directory. Every local user can
// write the temporary directory and peers choose the paths below the folder,
// so "QuorvelScripts" belongs to the current user alone, no symbolic link is
// followed from it on, and one load at a time holds it on the machine.
#pragma once

#include "core/Containers.h"
#include "script/FileDescriptor.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace Brimtal
{

class ReceivedScriptsFolder
{
public:
    // Only the paths are determined here.
    ReceivedScriptsFolder() noexcept;
    // The lock goes with its descriptor; the folder stays on disk unless Remove ran.
    ~ReceivedScriptsFolder() = default;

    ReceivedScriptsFolder(const ReceivedScriptsFolder&) = delete;
    ReceivedScriptsFolder& operator=(const ReceivedScriptsFolder&) = delete;

    // What Open gives: whether the working folder is open, and when it is not,
    // the line that says why; that line is empty when an earlier call gave it.
    struct OpenResult
    {
        bool Opened;
        std::string Problem;
    };

    // On the first call: creates "QuorvelScripts" for the current user alone
    // where it is missing, waits for the exclusive lock inside it and creates
    // ".net_scripts". A "QuorvelScripts" that is a symbolic link or belongs to
    // another user is refused, and a folder operation that fails (no
    // temporary directory, no descriptor left) fails the call with the line
    // that says why; every later call then fails without one.
    OpenResult Open();
    // Writes every byte of `source` to the file at `relative` below the
    // working folder, creating the folders on the way. The error of the
    // folder or file that could not be made or written, a symbolic link in
    // the way among them; none when the file holds the source.
    std::error_code Write(const std::filesystem::path& relative, const String& source) const;
    std::filesystem::path GetPath() const { return Working; }
    // Removes ".net_scripts" with everything in it and releases the lock;
    // nothing happens when Open never succeeded, so that another process's
    // load is left alone. The error of a removal that failed: what stays is
    // removed by the next load that writes a script.
    std::error_code Remove() noexcept;

private:
    void Close() noexcept;
    // Refuses the folder for good, with `problem` as the line that says why.
    OpenResult Refuse(std::string problem) noexcept;
    // Refuses the folder with the line of a folder operation that failed with errno.
    OpenResult Fail(const char* what, const std::filesystem::path& path);

    std::filesystem::path Shared;
    std::filesystem::path Working;
    std::error_code TemporaryError;
    FileDescriptor SharedFolder;
    FileDescriptor Lock;
    FileDescriptor WorkingFolder;
    bool Refused = false;
};

} // namespace Brimtal
