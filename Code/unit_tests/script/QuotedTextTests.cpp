/*
 * Checks that QuotedText wraps text in double quotes and backslash-escapes each double quote and
 * backslash, leaving other bytes, embedded NUL included, unchanged.
 */
#include "script/QuotedText.h"

#include <catch2/catch.hpp>

#include <string>

using Brimtal::QuotedText;

TEST_CASE("Quoted text escapes double quotes and backslashes only", "[quoting]")
{
    struct Case
    {
        std::string Text;
        std::string Quoted;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"foo.lua", "\"foo.lua\""},
        {"a\"b", "\"a\\\"b\""},
        {"dir\\file.lua", "\"dir\\\\file.lua\""},
        {"\\\"", "\"\\\\\\\"\""},
        {std::string("a\0'b", 4), std::string("\"a\0'b\"", 6)},
    };
    for (const Case& c : cases)
        CHECK(QuotedText(c.Text) == c.Quoted);
}
