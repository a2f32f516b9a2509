// One instance of an object type declared by a network-object script, owned
// through shared pointers by the Lua values that scripts hold, by the handles
// of its properties and procedures and by the network state's proxy list. It
// announces itself to its type's network state when made and withdraws when
// destroyed.
//
// An object that outlives its type (held in C++ past the close of its
// context, or by anyone past a reset of the network state) is detached when
// the type goes: it leaves the state's lists, releases its Lua values while
// their state still exists, and keeps no pointer to the type. A detached
// object keeps its ids and owner id; it has no type (GetDefinition is null),
// no properties, local values or fields, and it takes no new ones, queues no
// calls and runs no handler. Its Lua handles read nil and ignore writes.
// Destroying it does nothing to any store.
//
// Values that the object's fields, local properties and handles hold are
// referenced from the Lua registry, so a cycle through them (an object whose
// field holds another that holds it, a closure stored on the object that
// captures it, a field that holds the object's own "Properties") keeps the
// objects alive until their context closes, and no removal record is sent for
// them.
#pragma once

#include "binding/Sol.h"
#include "core/Containers.h"
#include "core/SlotList.h"
#include "core/UniquePointer.h"
#include "script/NetProperties.h"
#include "script/NetRPCs.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Brimtal
{

class NetObjectDefinition;
struct NetObject;

// An object's links in its type's list of living objects, which the type
// alone reads and writes.
class InstanceLinks
{
public:
    InstanceLinks() noexcept = default;
    InstanceLinks(const InstanceLinks&) = delete;
    InstanceLinks& operator=(const InstanceLinks&) = delete;

private:
    friend class NetObjectDefinition;

    NetObject* Previous = nullptr;
    NetObject* Next = nullptr;
};

struct NetObject : std::enable_shared_from_this<NetObject>
{
    // The owner id of an object nobody owns; no sender id equals it.
    static constexpr uint32_t NoOwner = 0xFFFFFFFF;
    static constexpr uint32_t NoParent = 0xFFFFFFFF;

    // Only through NetObjectDefinition, which makes every object shared.
    explicit NetObject(NetObjectDefinition* definition);
    // Withdraws from the type's network state, unless detached.
    ~NetObject();

    NetObject(const NetObject&) = delete;
    NetObject& operator=(const NetObject&) = delete;

    // Takes effect only while the object has no id: the first id stays.
    void SetId(uint32_t id) noexcept;
    // 0 while the object has no id.
    uint32_t GetId() const noexcept { return Id; }
    bool HasId() const noexcept { return Id != 0; }
    // False, and nothing changes, once the object has an id.
    bool SetParentId(uint32_t parentId) noexcept;
    uint32_t GetParentId() const noexcept { return ParentId; }
    void SetOwnerId(uint32_t ownerId) noexcept { OwnerId = ownerId; }
    uint32_t GetOwnerId() const noexcept { return OwnerId; }
    // Only objects with replicated properties are known to the network state.
    bool HasReplicatedProperties() const noexcept { return Properties.HasAny(); }
    NetProperties& GetProperties() noexcept { return Properties; }
    NetRPCs& GetRPCs() noexcept { return RPCs; }
    // Null once the object is detached.
    NetObjectDefinition* GetDefinition() const noexcept { return Definition; }
    // Withdraws from the network state and releases every Lua value, before
    // the type goes; the type calls it.
    void Detach() noexcept;
    // Lists a sent object for the next update pass of its network state;
    // property writes through "Properties" and queued calls do it. A
    // property marked dirty by other means goes out once its object is
    // marked.
    void MarkChanged();
    // The instance's fields: its type's until its first field is written.
    const Map<std::string, sol::object>& GetFields() const noexcept;

    // The index handler: "Properties" and "NetRPCs" give handles that share
    // ownership of this object; other keys read the instance's fields.
    sol::object Get(std::string key, sol::this_state state);
    // The new-index handler: "Properties" and "NetRPCs" cannot be replaced;
    // other keys set this instance's field.
    void Set(std::string key, sol::stack_object value, sol::this_state state);

    // Null once the object is detached.
    NetObjectDefinition* Definition;
    uint32_t Id = 0;
    uint32_t ParentId = NoParent;
    uint32_t OwnerId = NoOwner;
    // Where the object's entry in its state's changed list is, if it has one.
    ListSlot ChangedSlot;
    // Where a proxy's entry in its state's OwnedObjects is, if it has one.
    ListSlot OwnedSlot;
    NetRPCs RPCs;
    NetProperties Properties;
    // None while the object reads its type's fields; the first field write
    // makes the object's own copy of them. A detached object has none and
    // reads none.
    UniquePointer<Map<std::string, sol::object>> Fields;
    InstanceLinks Instance;
};

} // namespace Brimtal
