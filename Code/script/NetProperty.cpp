#include "NetProperty.h"

#include "core/Serialization.h"
#include "script/NetObject.h"
#include "script/NetObjectDefinition.h"

#include <string_view>
#include <utility>

namespace Brimtal
{
NetProperty::NetProperty(uint32_t index, sol::object value)
    : NetProperty(index, value, ReceivedTypeOf(static_cast<int>(value.get_type())))
{
}

NetProperty::NetProperty(uint32_t index, sol::object value, int receivedType) noexcept
    : Word(index & IndexMask), ReceivedType(static_cast<int8_t>(receivedType)), Value(std::move(value))
{
}

void NetProperty::SetDirty(bool dirty) noexcept
{
    Word = GetIndex() | NotDefaultFlag | (dirty ? DirtyFlag : 0);
}

namespace
{
// The string at `index` of L's stack fits in a wire string.
bool StringFits(lua_State* L, int index) noexcept
{
    size_t size = 0;
    const char* text = lua_tolstring(L, index, &size);
    return FitsInString(std::string_view(text, size));
}
} // namespace

bool NetProperty::Set(const sol::object& value)
{
    if (value.get_type() != Value.get_type())
        return true;
    if (value.get_type() == sol::type::string && !FitsInString(value.as<std::string_view>()))
        return false;
    // Lua's own equality, run protected: an "__eq" that raises leaves the
    // property as it was and comes back as an error of the running thread.
    if (value != Value)
        Word |= DirtyFlag | NotDefaultFlag;
    // Even an equal value replaces the stored one: the integer 1 over 1.0 is
    // stored as the integer.
    Value = value;
    return true;
}

bool NetProperty::Set(const sol::stack_object& value)
{
    lua_State* L = value.lua_state();
    const int index = value.stack_index();
    const int type = lua_type(L, index);
    Value.push(L);
    const int current = lua_type(L, -1);
    // Tables and full userdata may compare through "__eq", which runs Lua
    // code: they take the protected path.
    if (type != current || type == LUA_TTABLE || type == LUA_TUSERDATA || !Value.valid())
    {
        lua_pop(L, 1);
        return type != current || Set(sol::object(value));
    }
    if (type == LUA_TSTRING && !StringFits(L, index))
    {
        lua_pop(L, 1);
        return false;
    }
    // Without "__eq", Lua's equality is the raw one: numbers by value, an
    // integer equal to the float of its value, strings by content.
    const bool equal = lua_rawequal(L, index, -1) != 0;
    lua_pop(L, 1);
    if (!equal)
        Word |= DirtyFlag | NotDefaultFlag;
    lua_pushvalue(L, index);
    lua_rawseti(L, LUA_REGISTRYINDEX, Value.registry_index());
    return true;
}

void NetProperty::Apply(const NetValue& value, const std::shared_ptr<NetObject>& owner)
{
    if (!FitsOnWire(value))
        return;
    sol::object received = ToObject(value, Value.lua_state());
    if (received.get_type() != Value.get_type())
        return;
    Value = std::move(received);
    if (owner == nullptr || owner->GetDefinition() == nullptr)
        return;
    // An owner whose type has no replicated property at this index runs nothing.
    const NetObjectDefinition& definition = *owner->GetDefinition();
    if (GetIndex() >= definition.GetReplicatedProperties().size())
        return;
    const sol::protected_function& onRep = definition.GetReplicatedProperty(GetIndex()).OnRep;
    if (onRep.valid())
        onRep(owner);
}

// The value goes from its registry slot to the wire by its Lua type, with no
// copy on the way: a string's bytes up to its first NUL, integers as doubles.
void NetProperty::Serialize(BitWriter& writer) const
{
    lua_State* L = Value.lua_state();
    if (L == nullptr)
    {
        WriteBool(writer, false);
        return;
    }
    Value.push(L);
    switch (lua_type(L, -1))
    {
    case LUA_TNUMBER:
        WriteDouble(writer, lua_tonumber(L, -1));
        break;
    case LUA_TSTRING:
    {
        size_t size = 0;
        const char* text = lua_tolstring(L, -1, &size);
        WriteText(writer, std::string_view(text, size));
        break;
    }
    case LUA_TBOOLEAN:
        WriteBool(writer, lua_toboolean(L, -1) != 0);
        break;
    default:
        // Nil, tables, functions, userdata and threads have no network form.
        WriteBool(writer, false);
        break;
    }
    lua_pop(L, 1);
}

int NetProperty::ReceivedTypeOf(int type) noexcept
{
    return type == LUA_TNUMBER || type == LUA_TSTRING ? type : LUA_TBOOLEAN;
}

bool NetProperty::PushReceived(lua_State* L, int type, BitReader& reader)
{
    switch (type)
    {
    case LUA_TNUMBER:
    {
        const double number = ReadDouble(reader);
        if (reader.HasFailed())
            return false;
        lua_pushnumber(L, number);
        return true;
    }
    case LUA_TSTRING:
    {
        const String text = ReadString(reader);
        if (reader.HasFailed())
            return false;
        lua_pushlstring(L, text.data(), text.size());
        return true;
    }
    default:
    {
        const bool value = ReadBool(reader);
        if (reader.HasFailed())
            return false;
        lua_pushboolean(L, value);
        return true;
    }
    }
}

// The value goes into the property's own registry slot, as a repeated Set
// does.
void NetProperty::StoreReceived(lua_State* L, int index)
{
    if (Value.lua_state() == nullptr)
        return;
    if (Value.valid())
    {
        lua_pushvalue(L, index);
        lua_rawseti(L, LUA_REGISTRYINDEX, Value.registry_index());
        return;
    }
    // A nil value holds no slot of its own.
    Value = sol::object(L, index);
}

void NetProperty::Restore(lua_State* L, int index, int receivedType)
{
    StoreReceived(L, index);
    Word = GetIndex();
    ReceivedType = static_cast<int8_t>(receivedType);
}

bool NetProperty::Deserialize(BitReader& reader)
{
    lua_State* L = Value.lua_state();
    if (L == nullptr)
    {
        ReadBool(reader);
        return false;
    }
    if (!PushReceived(L, GetReceivedType(), reader))
        return false;
    StoreReceived(L, -1);
    lua_pop(L, 1);
    return true;
}

} // namespace Brimtal
