#include "script/ReceivedScriptsFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace Brimtal
{

namespace fs = std::filesystem;

namespace
{

constexpr int DirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

[[noreturn]] void Raise(const char* what, const fs::path& path)
{
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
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

bool WriteAll(int file, const String& data)
{
    const char* next = data.data();
    size_t left = data.size();
    while (left != 0)
    {
        const ssize_t written = write(file, next, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        next += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

// The folders that a descriptor was opened for while a path is walked.
class FolderWalk
{
public:
    explicit FolderWalk(int start) : Start(start), Current(start) {}
    ~FolderWalk()
    {
        if (Current != Start)
            close(Current);
    }
    FolderWalk(const FolderWalk&) = delete;
    FolderWalk& operator=(const FolderWalk&) = delete;

    bool Enter(const char* name)
    {
        const int next = OpenFolder(Current, name);
        if (next < 0)
            return false;
        if (Current != Start)
            close(Current);
        Current = next;
        return true;
    }
    int Get() const { return Current; }

private:
    const int Start;
    int Current;
};

} // namespace

ReceivedScriptsFolder::ReceivedScriptsFolder()
    : Shared(fs::temp_directory_path() / "QuorvelScripts"), Working(Shared / ".net_scripts")
{
}

ReceivedScriptsFolder::~ReceivedScriptsFolder()
{
    Close();
}

bool ReceivedScriptsFolder::Open(std::string& refusal)
{
    if (WorkingFolder >= 0)
        return true;
    if (Refused)
        return false;

    const std::string shared = Shared.string();
    if (mkdir(shared.c_str(), 0700) != 0 && errno != EEXIST)
        Raise("cannot create the folder for received scripts", Shared);
    SharedFolder = open(shared.c_str(), DirectoryFlags);
    struct stat status = {};
    if (SharedFolder < 0)
    {
        if (lstat(shared.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            Raise("cannot open the folder for received scripts", Shared);
        refusal = "it is a symbolic link";
    }
    else if (fstat(SharedFolder, &status) != 0)
        Raise("cannot read the status of the folder for received scripts", Shared);
    else if (status.st_uid != geteuid())
        refusal = "it belongs to another user";
    if (!refusal.empty())
    {
        Refused = true;
        Close();
        return false;
    }
    // A folder that an earlier version left open to others becomes this
    // user's alone.
    if ((status.st_mode & 077) != 0 && fchmod(SharedFolder, 0700) != 0)
        Raise("cannot restrict the folder for received scripts", Shared);

    // Another load on this machine would remove the working folder under
    // this one's feet: the lock serializes them.
    Lock = openat(SharedFolder, ".net_scripts.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (Lock < 0)
        Raise("cannot open the lock of the folder for received scripts", Shared);
    while (flock(Lock, LOCK_EX) != 0)
    {
        if (errno != EINTR)
            Raise("cannot lock the folder for received scripts", Shared);
    }
    WorkingFolder = OpenFolder(SharedFolder, ".net_scripts");
    if (WorkingFolder < 0)
        Raise("cannot create the working folder for received scripts", Working);
    return true;
}

bool ReceivedScriptsFolder::Write(const fs::path& relative, const String& source) const
{
    FolderWalk walk(WorkingFolder);
    const fs::path name = relative.filename();
    for (const fs::path& element : relative.parent_path())
    {
        if (!walk.Enter(element.c_str()))
            return false;
    }
    const int file = openat(walk.Get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0)
        return false;
    const bool written = WriteAll(file, source);
    return close(file) == 0 && written;
}

void ReceivedScriptsFolder::Remove()
{
    if (WorkingFolder < 0)
        return;
    close(WorkingFolder);
    WorkingFolder = -1;
    // The lock is still held: no other load is using the folder.
    fs::remove_all(Working);
    Close();
}

void ReceivedScriptsFolder::Close() noexcept
{
    for (int* descriptor : {&WorkingFolder, &Lock, &SharedFolder})
    {
        if (*descriptor >= 0)
            close(*descriptor);
        *descriptor = -1;
    }
}

} // namespace Brimtal
