/*
 * QuotedText escapes quotes and backslashes. VisibleText then rewrites each byte below 0x20, and
 * 0x7F, of that result as hex: byte 0x1B gives digits[1] and digits[0xB], so "\x1B".
 */
#include "script/QuotedText.h"

namespace Brimtal
{

std::string QuotedText(std::string_view text)
{
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    for (char c : text)
    {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string VisibleText(std::string_view text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string visible;
    for (const char c : QuotedText(text))
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            visible += {'\\', 'x', digits[byte >> 4], digits[byte & 0xF]};
        else
            visible += c;
    }
    return visible;
}

} // namespace Brimtal
