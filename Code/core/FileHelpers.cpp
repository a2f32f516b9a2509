#include "FileHelpers.h"

#include <fstream>

#include <unistd.h>

namespace Brimtal
{

String ReadWholeFile(const std::filesystem::path& path)
{
    // Only a regular file has a size to measure; a folder would report a
    // meaningless one.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return String();
    std::ifstream stream(path, std::ios::binary);
    if (!stream.is_open())
        return String();
    stream.seekg(0, std::ios::end);
    const std::streamoff size = stream.tellg();
    if (size <= 0)
        return String();
    stream.seekg(0, std::ios::beg);
    // Bytes the read does not fill (a file that shrank meanwhile) stay 0.
    String content(static_cast<size_t>(size), '\0');
    stream.read(&content[0], static_cast<std::streamsize>(size));
    return content;
}

bool WriteWholeFile(const std::filesystem::path& path, const String& data)
{
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    if (!stream.is_open())
        return false;
    stream.write(data.data(), static_cast<std::streamsize>(data.size()));
    return true;
}

std::filesystem::path GetModuleDirectory()
{
    constexpr size_t Capacity = 260;
    char text[Capacity] = {};
    // Room is kept for the terminating NUL, as the path query of other
    // platforms does when it cuts a long path.
    if (readlink("/proc/self/exe", text, Capacity - 1) < 0)
        text[0] = '\0';
    return std::filesystem::path(text).parent_path();
}

} // namespace Brimtal
