// The quoted form in which the store's messages show file names and paths.
#pragma once

#include <string>
#include <string_view>

namespace Brimtal
{

// The text between two double quotes, with a backslash before every double
// quote or backslash inside it.
std::string QuotedText(std::string_view text);

} // namespace Brimtal
