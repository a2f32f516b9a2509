// The one value type that crosses the wire: a replicated property's value or a
// remote-call argument. It owns its text and holds no reference into Lua.
#pragma once

#include "core/BitStream.h"

#include <string>
#include <variant>

namespace Brimtal
{

// A Lua boolean, string (all its bytes) or number (integers as doubles). A
// default value holds false.
using NetValue = std::variant<bool, std::string, double>;

// The untagged form, for property values: the value alone. The kind the
// target holds before the read selects what is read; the kind never changes.
// Strings go out up to their first NUL and come in with every byte received.
void SerializeValue(const NetValue& value, BitWriter& writer);
void DeserializeValue(NetValue& value, BitReader& reader);

// The tagged form, for remote-call arguments: a VarInt tag (0 double, 1 bool,
// 2 string), then the untagged form. A received string ends before its first
// NUL; an unknown tag reads nothing more and keeps the value.
void SerializeTaggedValue(const NetValue& value, BitWriter& writer);
void DeserializeTaggedValue(NetValue& value, BitReader& reader);

} // namespace Brimtal
