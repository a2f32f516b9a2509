#include "script/NetProperties.h"

#include "script/NetObjectDefinition.h"

namespace Brimtal
{

NetProperties::NetProperties(const NetObjectDefinition& definition)
{
    const Vector<PropertyDefinition>& replicated = definition.GetReplicatedProperties();
    Replicated.reserve(replicated.size());
    for (uint32_t index = 0; index < replicated.size(); ++index)
    {
        NetProperty& property = Replicated.emplace_back(index, replicated[index].Default);
        ReplicatedIndex.emplace(ToStdString(replicated[index].Name), &property);
    }
    for (const PropertyDefinition& local : definition.GetLocalProperties())
        LocalValues.emplace(ToStdString(local.Name), local.Default);
}

// The value is returned as the reference held, so pushing it takes no
// reference of its own.
const sol::object& NetProperties::Get(std::string key, sol::this_state) const
{
    static const sol::object nil;
    if (auto found = ReplicatedIndex.find(key); found != ReplicatedIndex.end())
        return found->second->Get();
    if (auto found = LocalValues.find(key); found != LocalValues.end())
        return found->second;
    return nil;
}

void NetProperties::Set(std::string key, sol::stack_object value, sol::this_state)
{
    if (auto found = ReplicatedIndex.find(key); found != ReplicatedIndex.end())
        found->second->Set(value);
    else if (auto local = LocalValues.find(key); local != LocalValues.end())
        local.value() = sol::object(value);
}

void NetProperties::ForEach(const std::function<void(const NetProperty*)>& visit) const
{
    for (const NetProperty& property : Replicated)
        visit(&property);
}

NetProperty* NetProperties::GetProperty(uint32_t index) noexcept
{
    return index < Replicated.size() ? &Replicated[index] : nullptr;
}

} // namespace Brimtal
