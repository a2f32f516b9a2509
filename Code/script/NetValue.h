// The one value type that crosses the wire: a replicated property's value or a
// remote-call argument. It owns its text and holds no reference into Lua.
#pragma once

#include "binding/Sol.h"
#include "core/BitStream.h"

#include <string>
#include <variant>

namespace Brimtal
{

// A Lua boolean, string (all its bytes) or number (integers as doubles). A
// default value holds false.
using NetValue = std::variant<bool, std::string, double>;

// The network value of a Lua value: bool false for nil, tables, functions,
// userdata and threads, which have no network form.
NetValue MakeNetValue(const sol::object& object);
// Replaces `value` by the Lua boolean, number or string; a value of any other
// Lua type leaves it as it was, and so does a string that does not fit in a
// wire string (FitsInString).
void AssignFromObject(NetValue& value, const sol::object& object);
// False for a string that does not fit in a wire string, which would arrive
// cut; true for any other value.
bool FitsOnWire(const NetValue& value) noexcept;
// A new Lua value in `L`: a boolean, a string of all the bytes, or a float.
sol::object ToObject(const NetValue& value, lua_State* L);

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
