// The wire primitives that every stream of the system is made of: VarInts,
// strings, booleans, doubles and floats over the bit cursors. Readers never
// fail visibly: past the end they give 0, false, 0.0 or zero bytes.
#pragma once

#include "BitStream.h"
#include "Containers.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Brimtal
{

// Seven-bit groups, least significant first, each followed by a continuation
// bit; no alignment. At a byte boundary this is unsigned LEB128. A value that
// the buffer cannot grow to hold is not written at all, and the writer's
// failure mark is set.
void WriteVarInt(BitWriter& writer, uint64_t value) noexcept;
uint64_t ReadVarInt(BitReader& reader) noexcept;

// The most bytes that a string carries whole: its length travels modulo
// 65536. Whatever enters a value that is sent is held to it, so that no text
// arrives cut.
constexpr size_t MaxStringSize = 0xFFFF;

// The text, as it travels (up to its first NUL byte), fits in a string.
inline bool FitsInString(std::string_view text) noexcept
{
    return text.size() <= MaxStringSize || UpToFirstNul(text).size() <= MaxStringSize;
}

// A VarInt length (the size modulo 65536), then that many bytes from the next
// byte boundary. False when the buffer cannot grow to hold the length or the
// bytes.
bool WriteString(BitWriter& writer, const String& text) noexcept;
String ReadString(BitReader& reader);
// The text up to its first NUL byte as a string, the form in which texts
// travel; no copy is made.
bool WriteText(BitWriter& writer, std::string_view text) noexcept;

bool WriteBool(BitWriter& writer, bool value) noexcept;
bool ReadBool(BitReader& reader) noexcept;

// IEEE-754 values as byte runs, least significant byte first.
bool WriteDouble(BitWriter& writer, double value) noexcept;
double ReadDouble(BitReader& reader) noexcept;
bool WriteFloat(BitWriter& writer, float value) noexcept;
float ReadFloat(BitReader& reader) noexcept;

} // namespace Brimtal
