#include "script/NetProperties.h"

#include "core/Serialization.h"
#include "script/NetObject.h"
#include "script/NetObjectDefinition.h"

#include <memory>
#include <string>

namespace Brimtal
{

NetProperties::NetProperties(const NetObjectDefinition& definition, NetObject* owner) : Owner(owner)
{
    const Vector<PropertyDefinition>& replicated = definition.GetReplicatedProperties();
    Replicated.reserve(replicated.size());
    for (uint32_t index = 0; index < replicated.size(); ++index)
        Replicated.emplace_back(index, replicated[index].Default, replicated[index].ReceivedType);
    const Vector<PropertyDefinition>& local = definition.GetLocalProperties();
    LocalValues.reserve(local.size());
    for (const PropertyDefinition& property : local)
        LocalValues.push_back(property.Default);
}

// The value is returned as the reference held, so pushing it takes no
// reference of its own.
const sol::object& NetProperties::Get(std::string key, sol::this_state) const
{
    static const sol::object nil;
    const NetObjectDefinition* definition = Owner->GetDefinition();
    const PropertySlot* slot = definition != nullptr ? definition->FindProperty(key) : nullptr;
    if (slot == nullptr)
        return nil;
    return slot->Replicated ? Replicated[slot->Index].Get() : LocalValues[slot->Index];
}

void NetProperties::Set(std::string key, sol::stack_object value, sol::this_state)
{
    const NetObjectDefinition* definition = Owner->GetDefinition();
    const PropertySlot* slot = definition != nullptr ? definition->FindProperty(key) : nullptr;
    if (slot == nullptr)
        return;
    if (slot->Replicated)
    {
        // A table or a full userdata may compare through "__eq", whose Lua
        // code may release every other owner of the object, the handle's own
        // included: the write holds one until it returns.
        std::shared_ptr<NetObject> kept;
        const sol::type type = value.get_type();
        if (type == sol::type::table || type == sol::type::userdata)
            kept = Owner->weak_from_this().lock();
        NetProperty& property = Replicated[slot->Index];
        if (!property.Set(value))
            throw sol::error("cannot set the property " + key + " to a string longer than " +
                             std::to_string(MaxStringSize) + " bytes");
        // An object without an id is pending: its creation record will carry
        // every change, and it needs no mark.
        if (property.IsDirty() && Owner->HasId())
            Owner->MarkChanged();
    }
    else
        LocalValues[slot->Index] = sol::object(value);
}

void NetProperties::ForEach(const std::function<void(const NetProperty*)>& visit) const
{
    for (const NetProperty& property : Replicated)
        visit(&property);
}

void NetProperties::Release() noexcept
{
    Replicated.clear();
    LocalValues.clear();
}

NetProperty* NetProperties::GetProperty(uint32_t index) noexcept
{
    return index < Replicated.size() ? &Replicated[index] : nullptr;
}

} // namespace Brimtal
