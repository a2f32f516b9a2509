/*
 * Tests WriteWholeFile and ReadWholeFile inside a TemporaryFolder, and GetModuleDirectory against
 * the running executable.
 */
#include "TemporaryFolder.h"
#include "core/FileHelpers.h"

#include <catch2/catch.hpp>

#include <filesystem>

using namespace Brimtal;
namespace fs = std::filesystem;

using BrimtalTest::TemporaryFolder;

TEST_CASE("Whole files are written and read back byte for byte", "[files]")
{
    TemporaryFolder folder;
    const fs::path file = folder.Path / "data.bin";

    REQUIRE(WriteWholeFile(file, String()));
    CHECK(ReadWholeFile(file).empty());

    const String bytes("\0A\0", 3);
    REQUIRE(WriteWholeFile(file, bytes));
    CHECK(ReadWholeFile(file) == bytes);

    REQUIRE(WriteWholeFile(file, String("long content")));
    // Writing shorter content over longer content truncates the file, so no tail is left.
    REQUIRE(WriteWholeFile(file, String("short")));
    CHECK(ReadWholeFile(file) == String("short"));
}

TEST_CASE("Files that cannot be opened", "[files]")
{
    TemporaryFolder folder;
    // Parent folders are not created, so writing into a missing folder fails.
    CHECK_FALSE(WriteWholeFile(folder.Path / "missing" / "data.bin", String("x")));
    CHECK(ReadWholeFile(folder.Path / "missing.bin").empty());
    // A folder cannot be read as a file, and the read gives an empty string.
    CHECK(ReadWholeFile(folder.Path).empty());
}

TEST_CASE("The module directory is the folder of the running program", "[files]")
{
    const fs::path directory = GetModuleDirectory();
    REQUIRE_FALSE(directory.empty());
    CHECK(fs::is_directory(directory));
    // /proc/self/exe is Linux's link to the running executable.
    CHECK(fs::equivalent(directory, fs::canonical("/proc/self/exe").parent_path()));
}
