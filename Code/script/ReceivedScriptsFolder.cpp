#include "script/ReceivedScriptsFolder.h"

#include "script/QuotedText.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

namespace Brimtal
{

namespace fs = std::filesystem;

namespace
{

constexpr int DirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::error_code LastError()
{
    return std::error_code(errno, std::generic_category());
}

// Opens the folder `name` inside `parent`, creating it for this user alone
// where it is missing; -1 when it cannot be made or is no directory (a
// symbolic link included).
int OpenFolder(int parent, const char* name)
{
    if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST)
        return -1;
    return openat(parent, name, DirectoryFlags);
}

// False with errno set when not every byte could be written.
bool WriteAll(int file, const String& data)
{
    const char* next = data.data();
    size_t left = data.size();
    while (left != 0)
    {
        const ssize_t written = write(file, next, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return false;
        if (written == 0)
        {
            errno = EIO;
            return false;
        }
        next += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

// The folders that a descriptor was opened for while a path is walked: the
// start stays its owner's, each folder entered is held until the next one.
class FolderWalk
{
public:
    explicit FolderWalk(int start) : Start(start) {}

    bool Enter(const char* name)
    {
        FileDescriptor next(OpenFolder(Get(), name));
        if (!next.IsOpen())
            return false;
        Entered = std::move(next);
        return true;
    }
    int Get() const { return Entered.IsOpen() ? Entered.Get() : Start; }

private:
    const int Start;
    FileDescriptor Entered;
};

} // namespace

ReceivedScriptsFolder::ReceivedScriptsFolder() noexcept
{
    try
    {
        Shared = fs::temp_directory_path(TemporaryError) / "QuorvelScripts";
        Working = Shared / ".net_scripts";
    }
    catch (const std::bad_alloc&)
    {
        TemporaryError = std::make_error_code(std::errc::not_enough_memory);
    }
}

ReceivedScriptsFolder::OpenResult ReceivedScriptsFolder::Refuse(std::string problem) noexcept
{
    Refused = true;
    Close();
    return {false, std::move(problem)};
}

ReceivedScriptsFolder::OpenResult ReceivedScriptsFolder::Fail(const char* what, const fs::path& path)
{
    const std::error_code error = LastError();
    return Refuse(std::string("Cannot ") + what + " " + QuotedText(path.string()) + ": " + error.message());
}

ReceivedScriptsFolder::OpenResult ReceivedScriptsFolder::Open()
{
    if (WorkingFolder.IsOpen())
        return {true, {}};
    if (Refused)
        return {false, {}};
    if (TemporaryError)
        return Refuse("Cannot find the temporary directory for received scripts: " + TemporaryError.message());

    const std::string shared = Shared.string();
    if (mkdir(shared.c_str(), 0700) != 0 && errno != EEXIST)
        return Fail("create the folder for received scripts", Shared);
    SharedFolder = FileDescriptor(open(shared.c_str(), DirectoryFlags));
    struct stat status = {};
    std::string refusal;
    if (!SharedFolder.IsOpen())
    {
        const int openError = errno;
        if (lstat(shared.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
        {
            errno = openError;
            return Fail("open the folder for received scripts", Shared);
        }
        refusal = "it is a symbolic link";
    }
    else if (fstat(SharedFolder.Get(), &status) != 0)
        return Fail("read the status of the folder for received scripts", Shared);
    else if (status.st_uid != geteuid())
        refusal = "it belongs to another user";
    if (!refusal.empty())
        return Refuse("Refused to write received scripts through " + QuotedText(shared) + ": " + refusal);
    // A folder that an earlier version left open to others becomes this
    // user's alone.
    if ((status.st_mode & 077) != 0 && fchmod(SharedFolder.Get(), 0700) != 0)
        return Fail("restrict the folder for received scripts", Shared);

    // Another load on this machine would remove the working folder under
    // this one's feet: the lock serializes them.
    Lock = FileDescriptor(
        openat(SharedFolder.Get(), ".net_scripts.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!Lock.IsOpen())
        return Fail("open the lock of the folder for received scripts", Shared);
    while (flock(Lock.Get(), LOCK_EX) != 0)
    {
        if (errno != EINTR)
            return Fail("lock the folder for received scripts", Shared);
    }
    WorkingFolder = FileDescriptor(OpenFolder(SharedFolder.Get(), ".net_scripts"));
    if (!WorkingFolder.IsOpen())
        return Fail("create the working folder for received scripts", Working);
    return {true, {}};
}

std::error_code ReceivedScriptsFolder::Write(const fs::path& relative, const String& source) const
{
    FolderWalk walk(WorkingFolder.Get());
    const fs::path name = relative.filename();
    for (const fs::path& element : relative.parent_path())
    {
        if (!walk.Enter(element.c_str()))
            return LastError();
    }
    FileDescriptor file(openat(walk.Get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.IsOpen())
        return LastError();
    std::error_code error;
    if (!WriteAll(file.Get(), source))
        error = LastError();
    if (!file.Close() && !error)
        error = LastError();
    return error;
}

std::error_code ReceivedScriptsFolder::Remove() noexcept
{
    if (!WorkingFolder.IsOpen())
        return {};
    // Only the lock is held while the folder goes: a script that holds every
    // other descriptor still leaves the walk the two that are closed here.
    WorkingFolder.Close();
    SharedFolder.Close();
    // The lock is still held: no other load is using the folder.
    std::error_code error;
    try
    {
        fs::remove_all(Working, error);
    }
    catch (const std::bad_alloc&)
    {
        error = std::make_error_code(std::errc::not_enough_memory);
    }
    Close();
    return error;
}

void ReceivedScriptsFolder::Close() noexcept
{
    WorkingFolder.Close();
    Lock.Close();
    SharedFolder.Close();
}

} // namespace Brimtal
