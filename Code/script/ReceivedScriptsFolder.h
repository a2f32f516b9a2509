// The working folder in which a proxy store writes the network-object scripts
// of a definitions stream while it loads them: ".net_scripts" inside
// "QuorvelScripts" in the system's temporary directory. Every local user can
// write the temporary directory and peers choose the paths below the folder,
// so "QuorvelScripts" belongs to the current user alone, no symbolic link is
// followed from it on, and one load at a time holds it on the machine.
#pragma once

#include "core/Containers.h"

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
    // Releases the lock; the folder stays on disk unless Remove ran.
    ~ReceivedScriptsFolder();

    ReceivedScriptsFolder(const ReceivedScriptsFolder&) = delete;
    ReceivedScriptsFolder& operator=(const ReceivedScriptsFolder&) = delete;

    // On the first call: creates "QuorvelScripts" for the current user alone
    // where it is missing, waits for the exclusive lock inside it and creates
    // ".net_scripts". A "QuorvelScripts" that is a symbolic link or belongs to
    // another user is refused, and a folder operation that fails (no
    // temporary directory, no descriptor left) fails the call: `problem` then
    // holds the line that says why, and this and every later call return
    // false with `problem` left empty.
    bool Open(std::string& problem);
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
    // The line of a folder operation that failed with errno; refuses the folder.
    bool Fail(std::string& problem, const char* what, const std::filesystem::path& path);

    std::filesystem::path Shared;
    std::filesystem::path Working;
    std::error_code TemporaryError;
    int SharedFolder = -1;
    int Lock = -1;
    int WorkingFolder = -1;
    bool Refused = false;
};

} // namespace Brimtal
