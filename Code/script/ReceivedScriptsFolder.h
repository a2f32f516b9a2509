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

namespace Brimtal
{

class ReceivedScriptsFolder
{
public:
    // Only the paths are determined here; the temporary-directory query
    // raises the standard file-system error when it fails.
    ReceivedScriptsFolder();
    // Releases the lock; the folder stays on disk unless Remove ran.
    ~ReceivedScriptsFolder();

    ReceivedScriptsFolder(const ReceivedScriptsFolder&) = delete;
    ReceivedScriptsFolder& operator=(const ReceivedScriptsFolder&) = delete;

    // On the first call: creates "QuorvelScripts" for the current user alone
    // where it is missing, waits for the exclusive lock inside it and creates
    // ".net_scripts". A "QuorvelScripts" that is a symbolic link or belongs to
    // another user is refused: `refusal` then holds the reason, and this and
    // every later call return false. Failures of the folder operations raise
    // the standard file-system error.
    bool Open(std::string& refusal);
    // Writes every byte of `source` to the file at `relative` below the
    // working folder, creating the folders on the way. False when a folder or
    // the file cannot be made or written, or a symbolic link stands in the way.
    bool Write(const std::filesystem::path& relative, const String& source) const;
    std::filesystem::path GetPath() const { return Working; }
    // Removes ".net_scripts" with everything in it and releases the lock;
    // nothing happens when Open never succeeded, so that another process's
    // load is left alone.
    void Remove();

private:
    void Close() noexcept;

    std::filesystem::path Shared;
    std::filesystem::path Working;
    int SharedFolder = -1;
    int Lock = -1;
    int WorkingFolder = -1;
    bool Refused = false;
};

} // namespace Brimtal
