// The console test runner run as its users run it, in a working directory of
// the test's choosing, and its report in the framework's XML form read back
// into the test cases, sections and checks that it names.
#pragma once

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace BrimtalTest
{

struct ReportedSection
{
    std::string Name;
    std::string File;
    int Line = 0;
    // 1 for a section of the test case's body, 2 for one inside it, ...
    int Depth = 0;
};

struct ReportedCheck
{
    std::string Type;
    std::string File;
    int Line = 0;
    // The expression text as the framework quotes it.
    std::string Expression;
    bool Passed = false;
};

struct ReportedCase
{
    std::string Name;
    std::string Tags;
    std::string File;
    int Line = 0;
    std::vector<ReportedSection> Sections;
    std::vector<ReportedCheck> Checks;
    // What the test case wrote to standard output, without the blanks and
    // line breaks at its ends.
    std::string Output;
    bool Passed = false;
};

namespace Detail
{

inline std::string Unescape(std::string text)
{
    static const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& [entity, character] : entities)
    {
        for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
            text.replace(at, std::char_traits<char>::length(entity), character);
    }
    return text;
}

inline std::map<std::string, std::string> Attributes(const std::string& tag)
{
    static const std::regex attribute(R"re((\w+)="([^"]*)")re");
    std::map<std::string, std::string> attributes;
    for (auto it = std::sregex_iterator(tag.begin(), tag.end(), attribute); it != std::sregex_iterator(); ++it)
        attributes[(*it)[1]] = Unescape((*it)[2]);
    return attributes;
}

// The text of an element, without the line breaks and indentation that the
// reporter puts around it.
inline std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \n");
    if (first == std::string::npos)
        return std::string();
    return Unescape(text.substr(first, text.find_last_not_of(" \n") - first + 1));
}

} // namespace Detail

// Reads the test cases of a report of the framework's XML reporter, in the
// order in which they ran. Checks are listed when the report holds them: the
// failed ones always, the passed ones when the runner was given -s.
inline std::vector<ReportedCase> ReadReport(const std::string& report)
{
    static const std::regex element(R"re(<(/?)(TestCase|Section|Expression|Original|OverallResult|StdOut)\b([^>]*?)(/?)>)re");
    std::vector<ReportedCase> cases;
    int depth = 0;
    for (auto it = std::sregex_iterator(report.begin(), report.end(), element); it != std::sregex_iterator(); ++it)
    {
        const std::smatch& match = *it;
        const bool closing = match[1].length() != 0;
        const std::string name = match[2];
        const auto attributes = Detail::Attributes(match[3]);
        // Elements whose text follows them end at their closing tag.
        const size_t textStart = static_cast<size_t>(match.position(0) + match.length(0));
        const auto textOf = [&](const char* closingTag) {
            return report.substr(textStart, report.find(closingTag, textStart) - textStart);
        };

        if (name == "TestCase" && !closing)
        {
            ReportedCase reported;
            reported.Name = attributes.at("name");
            reported.Tags = attributes.at("tags");
            reported.File = attributes.at("filename");
            reported.Line = std::stoi(attributes.at("line"));
            cases.push_back(reported);
            depth = 0;
        }
        else if (cases.empty())
            continue;
        else if (name == "Section")
        {
            if (closing)
                --depth;
            else
                cases.back().Sections.push_back(
                    {attributes.at("name"), attributes.at("filename"), std::stoi(attributes.at("line")), ++depth});
        }
        else if (name == "Expression" && !closing)
            cases.back().Checks.push_back({attributes.at("type"), attributes.at("filename"),
                                           std::stoi(attributes.at("line")), "", attributes.at("success") == "true"});
        else if (name == "Original" && !closing && !cases.back().Checks.empty())
            cases.back().Checks.back().Expression = Detail::Trimmed(textOf("</Original>"));
        else if (name == "OverallResult" && !closing)
            cases.back().Passed = attributes.at("success") == "true";
        else if (name == "StdOut" && !closing)
            cases.back().Output = Detail::Trimmed(textOf("</StdOut>"));
    }
    return cases;
}

// Runs the console runner with the XML reporter and `arguments` in the
// working directory `directory`, with its own temporary directory `temporary`,
// and returns the report; what the runner writes to standard error is
// dropped.
inline std::string RunConsole(const std::filesystem::path& directory, const std::filesystem::path& temporary,
                              const std::string& arguments)
{
    const std::string command = "cd '" + directory.string() + "' && TMPDIR='" + temporary.string() + "' '" +
                                BRIMTAL_CONSOLE_RUNNER + "' -r xml " + arguments + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe)
        throw std::runtime_error("cannot start " + command);
    std::string report;
    char chunk[4096];
    for (size_t read; (read = std::fread(chunk, 1, sizeof chunk, pipe.get())) != 0;)
        report.append(chunk, read);
    return report;
}

} // namespace BrimtalTest
