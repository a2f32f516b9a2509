// The property set of one network object, reached by scripts as the usertype
// "NetProperties": one NetProperty per replicated property of the object's
// type in property-index order and the local values in the type's order, both
// found by name through the owner's type.
#pragma once

#include "binding/Sol.h"
#include "core/Containers.h"
#include "script/NetProperty.h"

#include <cstdint>
#include <functional>
#include <string>

namespace Brimtal
{

class NetObjectDefinition;
struct NetObject;

struct NetProperties
{
    // `owner` is the object that holds the set.
    NetProperties(const NetObjectDefinition& definition, NetObject* owner);

    NetProperties(const NetProperties&) = delete;
    NetProperties& operator=(const NetProperties&) = delete;

    // The index handler: a replicated value, else a local value, else nil.
    const sol::object& Get(std::string key, sol::this_state state) const;
    // The new-index handler: a replicated property keeps its Lua type, a local
    // value takes any value, and undeclared names are ignored. A string that
    // a replicated property refuses, too long for the wire, raises a Lua
    // error naming the limit. A replicated property left dirty marks its
    // object changed. The object lives until the write returns, whatever a
    // comparison's "__eq" releases.
    void Set(std::string key, sol::stack_object value, sol::this_state state);

    // Visits every replicated property in index order.
    void ForEach(const std::function<void(const NetProperty*)>& visit) const;
    // Null when `index` is not below the number of replicated properties.
    NetProperty* GetProperty(uint32_t index) noexcept;
    bool HasAny() const noexcept { return !Replicated.empty(); }
    // Drops every property and local value, with their Lua references: the
    // set of a detached object, whose owner has no type to find names in.
    void Release() noexcept;

    Vector<NetProperty> Replicated;
    NetObject* const Owner;
    Vector<sol::object> LocalValues;
};

} // namespace Brimtal
