/*
 * Checks the console runner end to end, as a separate process reading a separate report. Each test
 * builds a ConsoleFolder, runs the runner through RunConsole with the XML reporter, and reads the
 * report back with ReadReport. The folder is a temporary root holding the working directory
 * run/console and a tmp directory, plus a copy of the project's test_scripts when asked for.
 * ConsoleCases states what a passing run reports. Both the reported cases and ConsoleCases pass
 * through the two Describe overloads into lines of text, so a mismatch shows as readable differing
 * lines rather than as a bare false.
 */
#include "ConsoleReport.h"
#include "TemporaryFolder.h"

#include <catch2/catch.hpp>

#include <filesystem>
#include <string>
#include <vector>

using namespace BrimtalTest;
namespace fs = std::filesystem;

namespace
{

// Depth counts nesting as ReportedSection.Depth does, 1 for a section directly in the case's body;
// the file is taken from the enclosing ExpectedCase.
struct ExpectedSection
{
    const char* Name;
    int Line;
    int Depth;
};

// A check that passes in a passing run; its type, file and result are filled in by Describe as a
// passed REQUIRE.
struct ExpectedCheck
{
    int Line;
    const char* Expression;
};

struct ExpectedCase
{
    const char* Name;
    const char* Tags;
    const char* File;
    int Line;
    std::vector<ExpectedSection> Sections;
    std::vector<ExpectedCheck> Checks;
};

// The runner's test cases in their run order, with every section and check
// that a passing run enters, where the framework reports them.
const std::vector<ExpectedCase> ConsoleCases = {
    {"Script Store Load",
     "[replication.store]",
     "Code/tests/src/replication.cpp",
     17,
     {{"Given: The script should load one net object", 26, 1},
      {"Then:  serialize the definitions", 36, 2},
      {"Then:  load the definitions", 40, 3},
      {"Then:  serialize the objects", 45, 4},
      {"Then:  attempt a full snapshot", 59, 5},
      {"Then:  load the objects", 68, 6}},
     {{23, "loadedScripts == 1"},
      {24, "masterStore.IsAuthority() == true"},
      {48, "netState->GenerateDifferentialSnapshot(writer)"},
      {50, "netState->GenerateDifferentialSnapshot(writer)"},
      {52, "!netState->GenerateDifferentialSnapshot(writer)"}}},
    {"Net Values",
     "[replication.value]",
     "Code/tests/src/replication.cpp",
     80,
     {},
     {{93, "std::get<double>(val) == 80.f"},
      {103, "std::get<std::string>(val) == \"test\""},
      {113, "std::get<bool>(val) == true"}}},
    {"Properties",
     "[replication.properties]",
     "Code/tests/src/replication.cpp",
     117,
     {},
     {{127, "storedObj.get_type() == sol::type::number"},
      {128, "storedObj.as<double>() == 42.0"},
      {129, "property.IsDirty() == false"},
      {130, "property.IsNotDefault() == false"},
      {135, "storedObj.get_type() == sol::type::number"},
      {136, "storedObj.as<double>() == 43.0"},
      {144, "storedObj.get_type() == sol::type::number"},
      {145, "storedObj.as<double>() == 43.0"},
      {150, "storedObj.get_type() == sol::type::number"},
      {151, "storedObj.as<double>() == 45.0"},
      {156, "std::get<double>(v) == 45.0"}}},
    {"Basic script", "[script.basic]", "Code/tests/src/script.cpp", 14, {}, {{21, "value == 54"}}},
    {"SQLite3",
     "[script.db]",
     "Code/tests/src/script.cpp",
     24,
     {},
     {{30, "result.valid()"}, {66, "lua.script(script).get<int>() == 30"}}},
};

// The runner's working directory, with the project's scripts directory at
// ../../test_scripts when asked for, and a temporary directory of its own.
struct ConsoleFolder
{
    // The working directory lies two levels below Root, so ../../test_scripts from it is
    // Root.Path/test_scripts; without withScripts nothing is put there, and the last test finds
    // that the runner made the folder empty.
    explicit ConsoleFolder(bool withScripts)
    {
        fs::create_directories(WorkingDirectory());
        fs::create_directories(Temporary());
        if (withScripts)
            fs::copy(BRIMTAL_TEST_SCRIPTS, Root.Path / "test_scripts", fs::copy_options::recursive);
    }

    fs::path WorkingDirectory() const { return Root.Path / "run" / "console"; }
    fs::path Temporary() const { return Root.Path / "tmp"; }

    // Each call starts a new runner process in the same folder, so files an earlier run left there
    // are still present for later runs.
    std::vector<ReportedCase> Run(const std::string& arguments) const
    {
        return ReadReport(RunConsole(WorkingDirectory(), Temporary(), arguments));
    }

    // Owns the temporary root; every path above is derived from it, so it must live as long as any
    // run that uses them.
    TemporaryFolder Root;
};

// One header line, then one line per section prefixed by as many '>' as its depth, then one per
// check; depth 3 gives >>> "Then:  load the definitions" Code/tests/src/replication.cpp:40.
std::vector<std::string> Describe(const ReportedCase& reported)
{
    std::vector<std::string> lines{reported.Name + " " + reported.Tags + " " + reported.File + ":" +
                                   std::to_string(reported.Line) + (reported.Passed ? " passed" : " failed")};
    for (const ReportedSection& section : reported.Sections)
        lines.push_back(std::string(section.Depth, '>') + " \"" + section.Name + "\" " + section.File + ":" +
                        std::to_string(section.Line));
    for (const ReportedCheck& check : reported.Checks)
        lines.push_back(check.Type + " " + check.File + ":" + std::to_string(check.Line) + " " + check.Expression +
                        (check.Passed ? " passed" : " failed"));
    return lines;
}

// What the report of `expected` says when it passes.
std::vector<std::string> Describe(const ExpectedCase& expected)
{
    // Output stays empty because Describe ignores it, and Passed is true since the expected form
    // is that of a passing run.
    ReportedCase reported{expected.Name, expected.Tags, expected.File, expected.Line, {}, {}, "", true};
    for (const ExpectedSection& section : expected.Sections)
        reported.Sections.push_back({section.Name, expected.File, section.Line, section.Depth});
    for (const ExpectedCheck& check : expected.Checks)
        reported.Checks.push_back({"REQUIRE", expected.File, check.Line, check.Expression, true});
    return Describe(reported);
}

std::vector<std::string> Names(const std::vector<ReportedCase>& cases)
{
    std::vector<std::string> names;
    for (const ReportedCase& reported : cases)
        names.push_back(reported.Name);
    return names;
}

} // namespace

TEST_CASE("The console runner runs its test cases in order and reports where each one stands", "[console]")
{
    const ConsoleFolder folder(true);
    // -s makes the report list passed checks as well, so every REQUIRE of ConsoleCases appears in
    // the Checks.
    const std::vector<ReportedCase> cases = folder.Run("-s");

    // The sizes are required equal first, so the index loop below stays within both vectors.
    REQUIRE(cases.size() == ConsoleCases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        CHECK(Describe(cases[i]) == Describe(ConsoleCases[i]));
}

TEST_CASE("\"SQLite3\" writes one line TEST to standard output", "[console]")
{
    const ConsoleFolder folder(true);
    // The positional argument selects the case by its name; Trimmed removes the line breaks around
    // the StdOut text, so the output is exactly TEST.
    const std::vector<ReportedCase> cases = folder.Run("SQLite3");

    REQUIRE(cases.size() == 1);
    CHECK(cases[0].Output == "TEST");
}

TEST_CASE("Each tag of the console runner selects its test case alone", "[console]")
{
    const ConsoleFolder folder(true);
    for (const ExpectedCase& expected : ConsoleCases)
    {
        INFO(expected.Tags);
        // The tags are wrapped in single quotes because the command goes through the shell, where
        // square brackets would otherwise act as a glob pattern.
        CHECK(Names(folder.Run(std::string("'") + expected.Tags + "'")) == std::vector<std::string>{expected.Name});
    }
}

TEST_CASE("Without its scripts directory \"Script Store Load\" fails at its first check and the others pass", "[console]")
{
    const ConsoleFolder folder(false);
    // With no arguments every case runs, and without -s only failed checks are reported, which is
    // why the failing case shows exactly one check.
    const std::vector<ReportedCase> cases = folder.Run("");

    REQUIRE(cases.size() == ConsoleCases.size());
    // The store made the folder and found no script in it.
    CHECK(fs::is_empty(folder.Root.Path / "test_scripts"));
    // Cases run in ConsoleCases order, so the failing load comes first; its REQUIRE stops it
    // before any section is entered.
    const ReportedCase& load = cases[0];
    CHECK(load.Name == "Script Store Load");
    CHECK_FALSE(load.Passed);
    CHECK(load.Sections.empty());
    // The last line Describe gives is that of the last check.
    CHECK(Describe(load).back() == "REQUIRE Code/tests/src/replication.cpp:23 loadedScripts == 1 failed");
    CHECK(load.Checks.size() == 1);
    for (size_t i = 1; i < cases.size(); ++i)
    {
        INFO(cases[i].Name);
        CHECK(cases[i].Name == ConsoleCases[i].Name);
        CHECK(cases[i].Passed);
    }
}
