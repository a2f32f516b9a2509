#include "script/NetObject.h"

#include "script/NetObjectDefinition.h"
#include "script/NetState.h"
#include "script/ScriptContext.h"

namespace Brimtal
{

namespace
{

// A handle to a part of `object` that shares its ownership; nil while the
// Lua state closes, when the handle would never be released.
template <class Part>
sol::object HandleTo(NetObject& object, Part& part, lua_State* L)
{
    std::shared_ptr<NetObject> owner = object.weak_from_this().lock();
    if (owner == nullptr || ScriptContext::IsClosing(L))
        return sol::object();
    return sol::make_object(L, std::shared_ptr<Part>(std::move(owner), &part));
}

} // namespace

NetObject::NetObject(NetObjectDefinition* definition)
    : Definition(definition), Properties(*definition), RPCs(this),
      Fields(definition->GetFields().begin(), definition->GetFields().end())
{
    Definition->GetState()->AddObject(this);
}

NetObject::~NetObject()
{
    Definition->GetState()->RemoveObject(this);
}

void NetObject::SetId(uint32_t id) noexcept
{
    if (Id == 0)
        Id = id;
}

bool NetObject::SetParentId(uint32_t parentId) noexcept
{
    if (Id != 0)
        return false;
    ParentId = parentId;
    return true;
}

sol::object NetObject::Get(std::string key, sol::this_state state)
{
    if (key == "Properties")
        return HandleTo(*this, Properties, state);
    if (key == "NetRPCs")
        return HandleTo(*this, RPCs, state);
    auto found = Fields.find(key);
    return found != Fields.end() ? found->second : sol::object();
}

void NetObject::Set(std::string key, sol::stack_object value, sol::this_state)
{
    if (key == "Properties" || key == "NetRPCs")
        return;
    Fields[std::move(key)] = sol::object(value);
}

} // namespace Brimtal
