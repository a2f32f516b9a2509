#include "NetProperty.h"

#include <utility>

namespace Brimtal
{
namespace
{

// Lua's own equality (`==`): numbers by value whatever their subtype, NaN
// equal to nothing, tables and userdata by identity unless "__eq" decides.
bool LuaEquals(const sol::object& left, const sol::object& right)
{
    lua_State* L = left.lua_state();
    left.push(L);
    right.push(L);
    const bool equal = lua_compare(L, -2, -1, LUA_OPEQ) != 0;
    lua_pop(L, 2);
    return equal;
}

} // namespace

NetProperty::NetProperty(uint32_t index, sol::object value) : Word(index & IndexMask), Value(std::move(value)) {}

void NetProperty::SetDirty(bool dirty) noexcept
{
    Word = GetIndex() | NotDefaultFlag | (dirty ? DirtyFlag : 0);
}

void NetProperty::Set(const sol::object& value)
{
    if (value.get_type() != Value.get_type())
        return;
    if (!LuaEquals(value, Value))
        Word |= DirtyFlag | NotDefaultFlag;
    // Even an equal value replaces the stored one: the integer 1 over 1.0 is
    // stored as the integer.
    Value = value;
}

void NetProperty::Apply(const NetValue& value, const std::shared_ptr<NetObject>& /*owner*/)
{
    sol::object received = ToObject(value, Value.lua_state());
    if (received.get_type() != Value.get_type())
        return;
    Value = std::move(received);
}

void NetProperty::Serialize(BitWriter& writer) const
{
    SerializeValue(MakeNetValue(Value), writer);
}

void NetProperty::Deserialize(BitReader& reader)
{
    NetValue received = MakeNetValue(Value);
    DeserializeValue(received, reader);
    Value = ToObject(received, Value.lua_state());
}

} // namespace Brimtal
