#include "NetProperty.h"

#include "script/NetObject.h"
#include "script/NetObjectDefinition.h"

#include <utility>

namespace Brimtal
{
NetProperty::NetProperty(uint32_t index, sol::object value) : Word(index & IndexMask), Value(std::move(value)) {}

void NetProperty::SetDirty(bool dirty) noexcept
{
    Word = GetIndex() | NotDefaultFlag | (dirty ? DirtyFlag : 0);
}

void NetProperty::Set(const sol::object& value)
{
    if (value.get_type() != Value.get_type())
        return;
    // Lua's own equality, run protected: an "__eq" that raises leaves the
    // property as it was and comes back as an error of the running thread.
    if (value != Value)
        Word |= DirtyFlag | NotDefaultFlag;
    // Even an equal value replaces the stored one: the integer 1 over 1.0 is
    // stored as the integer.
    Value = value;
}

void NetProperty::Set(const sol::stack_object& value)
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
        if (type == current)
            Set(sol::object(value));
        return;
    }
    // Without "__eq", Lua's equality is the raw one: numbers by value, an
    // integer equal to the float of its value, strings by content.
    const bool equal = lua_rawequal(L, index, -1) != 0;
    lua_pop(L, 1);
    if (!equal)
        Word |= DirtyFlag | NotDefaultFlag;
    lua_pushvalue(L, index);
    lua_rawseti(L, LUA_REGISTRYINDEX, Value.registry_index());
}

void NetProperty::Apply(const NetValue& value, const std::shared_ptr<NetObject>& owner)
{
    sol::object received = ToObject(value, Value.lua_state());
    if (received.get_type() != Value.get_type())
        return;
    Value = std::move(received);
    if (owner == nullptr)
        return;
    // An owner whose type has no replicated property at this index runs nothing.
    const NetObjectDefinition& definition = *owner->GetDefinition();
    if (GetIndex() >= definition.GetReplicatedProperties().size())
        return;
    const sol::protected_function& onRep = definition.GetReplicatedProperty(GetIndex()).OnRep;
    if (onRep.valid())
        onRep(owner);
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
