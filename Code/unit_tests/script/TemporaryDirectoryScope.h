// Points the system's temporary directory at a fresh folder for a test's
// duration, so that the shared working folder of received scripts is the
// test's own and tests running side by side do not meet there.
#pragma once

#include "TemporaryFolder.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace BrimtalTest
{

class TemporaryDirectoryScope
{
public:
    TemporaryDirectoryScope()
    {
        if (const char* previous = std::getenv("TMPDIR"))
            Previous = previous;
        setenv("TMPDIR", Folder.Path.c_str(), 1);
    }
    ~TemporaryDirectoryScope()
    {
        if (Previous)
            setenv("TMPDIR", Previous->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

    TemporaryDirectoryScope(const TemporaryDirectoryScope&) = delete;
    TemporaryDirectoryScope& operator=(const TemporaryDirectoryScope&) = delete;

    std::filesystem::path Shared() const { return Folder.Path / "QuorvelScripts"; }
    std::filesystem::path Working() const { return Shared() / ".net_scripts"; }

    TemporaryFolder Folder;

private:
    std::optional<std::string> Previous;
};

} // namespace BrimtalTest
