#include "script/NetObject.h"

#include "script/NetObjectDefinition.h"
#include "script/NetState.h"
#include "script/ScriptContext.h"

#include <new>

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
    : Definition(definition), RPCs(this), Properties(*definition, this)
{
    Definition->GetState()->AddObject(this);
    Definition->AddInstance(*this);
}

NetObject::~NetObject()
{
    if (Definition == nullptr)
        return;
    Definition->RemoveInstance(*this);
    Definition->GetState()->RemoveObject(this);
}

void NetObject::Detach() noexcept
{
    Definition->RemoveInstance(*this);
    Definition->GetState()->RemoveObject(this);
    // The type goes first: the property set finds its names through it, and
    // its properties are released below.
    Definition = nullptr;
    Fields.reset();
    Properties.Release();
    RPCs.Pending.clear();
    RPCs.Drained = 0;
}

void NetObject::SetId(uint32_t id) noexcept
{
    if (Id == 0)
        Id = id;
}

void NetObject::MarkChanged()
{
    if (Definition != nullptr)
        Definition->GetState()->MarkChanged(this);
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
    const Map<std::string, sol::object>& fields = GetFields();
    auto found = fields.find(key);
    return found != fields.end() ? found->second : sol::object();
}

void NetObject::Set(std::string key, sol::stack_object value, sol::this_state)
{
    // A detached object holds no Lua value: its state may close before it.
    if (key == "Properties" || key == "NetRPCs" || Definition == nullptr)
        return;
    if (Fields != nullptr)
    {
        (*Fields)[std::move(key)] = sol::object(value);
        return;
    }
    // The copy is made whole before the object takes it, so a failure on
    // the way leaves the object reading its type's fields.
    const Map<std::string, sol::object>& shared = Definition->GetFields();
    auto own = MakeUnique<Map<std::string, sol::object>>(shared.begin(), shared.end());
    if (own == nullptr)
        throw std::bad_alloc();
    (*own)[std::move(key)] = sol::object(value);
    Fields = std::move(own);
}

const Map<std::string, sol::object>& NetObject::GetFields() const noexcept
{
    static const Map<std::string, sol::object> none;
    if (Fields != nullptr)
        return *Fields;
    return Definition != nullptr ? Definition->GetFields() : none;
}

} // namespace Brimtal
