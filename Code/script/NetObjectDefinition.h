// An object type declared by a network-object script: its replicated and local
// properties, its remote procedures with the handler this side runs, the fields
// every instance starts with, and the global table whose "new" makes objects.
// The property indices and procedure ids fixed here are what the streams carry;
// an authoritative store and its proxies derive them alike from the same text.
#pragma once

#include "binding/Sol.h"
#include "core/Containers.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Brimtal
{

class NetState;
class ScriptContext;
struct NetObject;

struct PropertyDefinition
{
    String Name;
    // The "Default" of a replicated declaration; a local property's declared value.
    sol::object Default;
    // Empty unless the declaration's "OnRep" is a Lua function.
    sol::protected_function OnRep;
    // For a replicated property, the Lua type that its received values take
    // (NetProperty::ReceivedTypeOf the default's type), learnt once.
    int ReceivedType = LUA_TBOOLEAN;
};

// Where a property name leads within its type: an index into the replicated
// or into the local properties.
struct PropertySlot
{
    bool Replicated;
    uint32_t Index;
};

struct RpcDefinition
{
    // The rank of the name among the type's procedure names, from 0.
    uint32_t Id = 0;
    String Name;
    // Empty when this side has no handler (a proxy without "OnProxy").
    sol::protected_function Function;
};

class NetObjectDefinition
{
public:
    // The most replicated properties a type may have: object records carry
    // their property count in 16 bits.
    static constexpr size_t MaxReplicatedProperties = 65535;

    // Builds the type from the declaration table, removes its "Properties" and
    // "NetRPCs" and sets the global table named `name` with its "new".
    // Malformed entries are skipped; nothing is reported. A declaration with
    // more replicated properties than an object record can count stops after
    // reading them: the type is refused, and no global or "new" is made.
    NetObjectDefinition(ScriptContext* context, sol::table& declaration, String name, std::shared_ptr<NetState> state,
                        uint32_t typeId);

    // Detaches every object of the type that is still alive, and leaves its
    // "new" raising an error; the Lua state of the type's references must
    // still be open.
    ~NetObjectDefinition();

    NetObjectDefinition(const NetObjectDefinition&) = delete;
    NetObjectDefinition& operator=(const NetObjectDefinition&) = delete;

    bool IsRefused() const noexcept { return Refused; }
    const String& GetNamespace() const noexcept { return Namespace; }
    const String& GetName() const noexcept { return Name; }
    const String& GetFullName() const noexcept { return FullName; }
    uint32_t GetTypeId() const noexcept { return TypeId; }
    // The main thread of the state that the type's and its objects' Lua
    // values live in.
    lua_State* GetLuaState() const noexcept { return LuaState; }
    const Vector<PropertyDefinition>& GetReplicatedProperties() const noexcept { return ReplicatedProperties; }
    const Vector<PropertyDefinition>& GetLocalProperties() const noexcept { return LocalProperties; }
    // The caller keeps `index` below the number of replicated properties.
    const PropertyDefinition& GetReplicatedProperty(uint32_t index) const noexcept
    {
        return ReplicatedProperties[index];
    }
    // The property named `name`, or null when the type declares none; every
    // object of the type looks its properties up here.
    const PropertySlot* FindProperty(const std::string& name) const noexcept
    {
        auto found = PropertyIndex.find(name);
        return found != PropertyIndex.end() ? &found->second : nullptr;
    }
    const Map<std::string, RpcDefinition>& GetRpcs() const noexcept { return Rpcs; }
    // The network state, whose ownership the type shares; a caller that
    // keeps it copies the pointer.
    const std::shared_ptr<NetState>& GetState() const noexcept { return State; }
    const Map<std::string, sol::object>& GetFields() const noexcept { return Fields; }

    // A new object of this type, for the snapshot readers.
    std::shared_ptr<NetObject> Create();
    // NewFromClassTable of the type's class table.
    std::shared_ptr<NetObject> CreateFromScript() const;

    // The list of the type's living objects, which each object joins when it
    // is made and leaves when it is destroyed or detached.
    void AddInstance(NetObject& object) noexcept;
    void RemoveInstance(NetObject& object) noexcept;

private:
    void Load(ScriptContext* context, const sol::table& declaration);
    void LoadProperty(const sol::object& key, const sol::object& value);
    void LoadRpc(const sol::object& key, const sol::object& value, ScriptContext* context);
    void AssignIds();
    void IndexProperties();
    void LoadFields(ScriptContext* context, const sol::table& declaration);
    // The body of "new": one object (none while the Lua state closes),
    // whatever the arguments.
    std::shared_ptr<NetObject> New(sol::this_state state);
    // The Lua function "new", whose upvalue is the type's link: a userdata
    // holding a pointer to the type, which the type clears when it goes, as
    // scripts may keep "new" beyond it.
    static int NewFunction(lua_State* L);
    // Leaves the link of "new" without a type.
    void ClearNewLink() noexcept;

    Vector<PropertyDefinition> ReplicatedProperties;
    Vector<PropertyDefinition> LocalProperties;
    Map<std::string, PropertySlot> PropertyIndex;
    Map<std::string, RpcDefinition> Rpcs;
    String Name;
    String Namespace;
    String FullName;
    uint32_t TypeId;
    lua_State* LuaState;
    Map<std::string, sol::object> Fields;
    std::shared_ptr<NetState> State;
    sol::table ClassTable;
    // The link of "new", held while the type lives; empty for a refused type.
    sol::object NewLink;
    NetObject* Instances = nullptr;
    bool Refused = false;
};

// Calls the function "new" of a class table in protected mode, a failure
// reported as a failed script run is; empty unless "new" is a function whose
// first result is a "NetObject". A metamethod of the table that raises gives
// an empty pointer too.
std::shared_ptr<NetObject> NewFromClassTable(const sol::object& classTable);

} // namespace Brimtal
