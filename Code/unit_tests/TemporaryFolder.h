// A fresh folder below the system's temporary directory, removed with
// everything in it at the end of the test; optionally the working directory
// for the test's duration.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace BrimtalTest
{

class TemporaryFolder
{
public:
    explicit TemporaryFolder(bool enter = false)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "brimtal-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot create a temporary folder");
        Path = pattern;
        if (enter)
        {
            Previous = std::filesystem::current_path();
            std::filesystem::current_path(Path);
        }
    }
    ~TemporaryFolder()
    {
        std::error_code error;
        if (!Previous.empty())
            std::filesystem::current_path(Previous, error);
        std::filesystem::remove_all(Path, error);
    }

    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    std::filesystem::path Path;

private:
    std::filesystem::path Previous;
};

} // namespace BrimtalTest
