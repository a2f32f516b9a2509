// The default allocator of a program whose mimalloc library cannot be loaded:
// this executable is built with the library's name replaced by one that no
// system has.
#include "core/Allocator.h"

#include <catch2/catch.hpp>

#include <cstdio>
#include <string>
#include <unistd.h>

using namespace Brimtal;

namespace
{

// Collects what is written to standard error while it lives.
class StandardErrorCapture
{
public:
    StandardErrorCapture() : File(std::tmpfile()), Saved(dup(STDERR_FILENO))
    {
        std::fflush(stderr);
        dup2(fileno(File), STDERR_FILENO);
    }
    ~StandardErrorCapture()
    {
        Restore();
        std::fclose(File);
    }

    // Everything written so far; standard error is its own again.
    std::string Text()
    {
        Restore();
        std::string text;
        std::rewind(File);
        for (int c = std::fgetc(File); c != EOF; c = std::fgetc(File))
            text += static_cast<char>(c);
        return text;
    }

private:
    void Restore()
    {
        if (Saved < 0)
            return;
        std::fflush(stderr);
        dup2(Saved, STDERR_FILENO);
        close(Saved);
        Saved = -1;
    }

    std::FILE* File;
    int Saved;
};

} // namespace

TEST_CASE("Without mimalloc's library the default allocator says why, once, and refuses every block", "[allocator]")
{
    StandardErrorCapture capture;
    Allocator& allocator = *Allocator::GetDefault();
    CHECK(allocator.Allocate(16) == nullptr);
    CHECK(allocator.Allocate(1) == nullptr);
    CHECK(MimallocAllocator::AllocateAligned(64, 64) == nullptr);
    allocator.Free(nullptr);
    CHECK(allocator.Size(nullptr) == 0);
    // The loader's reason follows the name it was given.
    CHECK(capture.Text() == "Brimtal: the default allocator refuses every block: cannot load " BRIMTAL_MIMALLOC_LIBRARY
                            ": " BRIMTAL_MIMALLOC_LIBRARY ": cannot open shared object file: No such file or directory\n");
}
