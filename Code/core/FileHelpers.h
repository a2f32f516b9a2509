// Whole-file reads and writes, and the folder of the running program.
#pragma once

#include "Containers.h"

#include <filesystem>

namespace Brimtal
{

// Every byte of the file, NUL bytes included. A path that is not a regular
// file, or a file that cannot be opened, reads as the empty String.
String ReadWholeFile(const std::filesystem::path& path);

// Creates or truncates the file and writes every byte of `data`. False when
// the file cannot be opened for writing; errors of the write itself are not
// reported.
bool WriteWholeFile(const std::filesystem::path& path, const String& data);

// The folder that holds the running program file; the parent of a path cut
// to 259 characters when it is longer, and empty when the query fails.
std::filesystem::path GetModuleDirectory();

} // namespace Brimtal
