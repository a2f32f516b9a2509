// The quoted form in which the store's messages show file names and paths.
#pragma once

#include <string>
#include <string_view>

namespace Brimtal
{

// The text between two double quotes, with a backslash before every double
// quote or backslash inside it.
std::string QuotedText(std::string_view text);
// The quoted form, with each control character written as \x and two hex
// digits, so that a name from a peer cannot drive the terminal it is shown on.
std::string VisibleText(std::string_view text);

} // namespace Brimtal
