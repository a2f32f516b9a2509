#include "script/NetObjectDefinition.h"

#include "script/NetObject.h"
#include "script/NetState.h"
#include "script/ScriptContext.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Brimtal
{

namespace
{

// Names in the order of their bytes taken as unsigned values; of two names
// equal over their common length the shorter comes first.
template <class Name>
bool ComparePropertyNames(const Name& left, const Name& right) noexcept
{
    const size_t common = std::min(left.size(), right.size());
    const int order = std::memcmp(left.data(), right.data(), common);
    return order != 0 ? order < 0 : left.size() < right.size();
}

String NameOf(const sol::object& key)
{
    const std::string_view text = key.as<std::string_view>();
    return String(text.data(), text.size());
}

// A Lua function, or a table or full userdata whose metatable holds "__call".
bool IsHandler(const sol::object& value)
{
    sol::object metatable;
    switch (value.get_type())
    {
    case sol::type::function:
        return true;
    case sol::type::table:
        metatable = sol::table(value).get<sol::object>(sol::metatable_key);
        break;
    case sol::type::userdata:
        metatable = sol::userdata(value).get<sol::object>(sol::metatable_key);
        break;
    default:
        return false;
    }
    return metatable.get_type() == sol::type::table && sol::table(metatable).raw_get<sol::object>("__call").valid();
}

// An ordinary read of an entry of `value` when it is a table, else nil. A
// metamethod that raises throws sol::error.
sol::object ReadEntry(const sol::object& value, const char* key)
{
    if (value.get_type() != sol::type::table)
        return sol::object();
    return sol::table(value).get<sol::object>(key);
}

// Visits each pair of `declaration`'s entry `key`, if that is a table, in
// `next` order. An entry whose reading raises in a metamethod is skipped:
// construction reports no error.
template <class Visit>
void ForEachEntry(const sol::table& declaration, const char* key, Visit&& visit)
{
    sol::object entries;
    try
    {
        entries = ReadEntry(declaration, key);
    }
    catch (const sol::error&)
    {
        return;
    }
    if (entries.get_type() != sol::type::table)
        return;
    // The pairs are taken first: the visits run metamethods, which may change
    // the table, and a traversal of a changed table may raise outside any
    // protected call.
    Vector<std::pair<sol::object, sol::object>> pairs;
    for (auto& entry : sol::table(entries))
        pairs.push_back(entry);
    for (const auto& entry : pairs)
    {
        try
        {
            visit(entry.first, entry.second);
        }
        catch (const sol::error&)
        {
        }
    }
}

} // namespace

NetObjectDefinition::NetObjectDefinition(ScriptContext* context, sol::table& declaration, String name,
                                         std::shared_ptr<NetState> state, uint32_t typeId)
    : Name(std::move(name)), Namespace(context->GetNamespace()), FullName(Namespace + "::" + Name), TypeId(typeId),
      LuaState(context->GetLua().lua_state()), State(std::move(state))
{
    Load(context, declaration);
    if (ReplicatedProperties.size() > MaxReplicatedProperties)
    {
        Refused = true;
        return;
    }
    AssignIds();
    IndexProperties();
    for (const char* key : {"Properties", "NetRPCs"})
    {
        try
        {
            declaration.set(key, sol::lua_nil);
        }
        catch (const sol::error&)
        {
            // A raising "__newindex" keeps its entry; construction reports nothing.
        }
    }
    LoadFields(context, declaration);
}

NetObjectDefinition::~NetObjectDefinition()
{
    while (Instances != nullptr)
        Instances->Detach();
    ClearNewLink();
}

// The type's Lua state is still open: its references are released there.
void NetObjectDefinition::ClearNewLink() noexcept
{
    if (!NewLink.valid())
        return;
    lua_State* L = NewLink.lua_state();
    NewLink.push(L);
    *static_cast<NetObjectDefinition**>(lua_touserdata(L, -1)) = nullptr;
    lua_pop(L, 1);
}

void NetObjectDefinition::AddInstance(NetObject& object) noexcept
{
    object.Instance.Previous = nullptr;
    object.Instance.Next = Instances;
    if (Instances != nullptr)
        Instances->Instance.Previous = &object;
    Instances = &object;
}

void NetObjectDefinition::RemoveInstance(NetObject& object) noexcept
{
    InstanceLinks& links = object.Instance;
    if (links.Previous != nullptr)
        links.Previous->Instance.Next = links.Next;
    else
        Instances = links.Next;
    if (links.Next != nullptr)
        links.Next->Instance.Previous = links.Previous;
    links.Previous = nullptr;
    links.Next = nullptr;
}

void NetObjectDefinition::Load(ScriptContext* context, const sol::table& declaration)
{
    ForEachEntry(declaration, "Properties",
                 [this](const sol::object& key, const sol::object& value) { LoadProperty(key, value); });
    ForEachEntry(declaration, "NetRPCs", [this, context](const sol::object& key, const sol::object& value) {
        LoadRpc(key, value, context);
    });
}

void NetObjectDefinition::LoadProperty(const sol::object& key, const sol::object& value)
{
    if (key.get_type() != sol::type::string)
        return;
    String name = NameOf(key);
    if (name.size() >= 2 && name[0] == '_' && name[1] == '_')
        return;
    // Every read comes before an append, so an entry whose reading raises
    // leaves nothing behind.
    sol::object declared = ReadEntry(value, "Default");
    if (!ReadEntry(value, "Replicates").valid() || !declared.valid())
    {
        LocalProperties.push_back(PropertyDefinition{std::move(name), value, {}});
        return;
    }
    const sol::object onRep = ReadEntry(value, "OnRep");
    PropertyDefinition& property =
        ReplicatedProperties.emplace_back(PropertyDefinition{std::move(name), std::move(declared), {}});
    if (onRep.get_type() == sol::type::function)
        property.OnRep = sol::protected_function(onRep);
    property.ReceivedType = NetProperty::ReceivedTypeOf(static_cast<int>(property.Default.get_type()));
}

// A procedure exists on every side exactly when it declares "OnMaster", so
// that an authoritative store and its proxies number it alike.
void NetObjectDefinition::LoadRpc(const sol::object& key, const sol::object& value, ScriptContext* context)
{
    if (key.get_type() != sol::type::string || value.get_type() != sol::type::table)
        return;
    const sol::object onMaster = ReadEntry(value, "OnMaster");
    if (!IsHandler(onMaster))
        return;
    const sol::object handler = context->IsAuthority() ? onMaster : ReadEntry(value, "OnProxy");
    const String name = NameOf(key);
    RpcDefinition& rpc = Rpcs[ToStdString(name)];
    rpc.Name = name;
    if (IsHandler(handler))
        rpc.Function = sol::protected_function(handler);
}

void NetObjectDefinition::AssignIds()
{
    std::sort(ReplicatedProperties.begin(), ReplicatedProperties.end(),
              [](const PropertyDefinition& left, const PropertyDefinition& right) {
                  return ComparePropertyNames(left.Name, right.Name);
              });
    Vector<std::string> names;
    names.reserve(Rpcs.size());
    for (const auto& entry : Rpcs)
        names.push_back(entry.first);
    std::sort(names.begin(), names.end(), ComparePropertyNames<std::string>);
    for (uint32_t rank = 0; rank < names.size(); ++rank)
        Rpcs.find(names[rank]).value().Id = rank;
}

// Names are unique across both lists: they are the keys of one table.
void NetObjectDefinition::IndexProperties()
{
    PropertyIndex.reserve(ReplicatedProperties.size() + LocalProperties.size());
    for (uint32_t index = 0; index < ReplicatedProperties.size(); ++index)
        PropertyIndex.emplace(ToStdString(ReplicatedProperties[index].Name), PropertySlot{true, index});
    for (uint32_t index = 0; index < LocalProperties.size(); ++index)
        PropertyIndex.emplace(ToStdString(LocalProperties[index].Name), PropertySlot{false, index});
}

void NetObjectDefinition::LoadFields(ScriptContext* context, const sol::table& declaration)
{
    // Raw traversal: a value is shared, not copied, by every instance.
    for (auto& entry : declaration)
    {
        if (entry.first.get_type() == sol::type::string)
            Fields[entry.first.as<std::string>()] = entry.second;
    }
    sol::state& lua = context->GetLua();
    ClassTable = lua.create_table();
    try
    {
        lua.globals().set(Name, ClassTable);
    }
    catch (const sol::error&)
    {
        // A raising "__newindex" of the globals leaves the type without its
        // global; its objects still come from Create.
    }
    lua_State* L = lua.lua_state();
    ClassTable.push(L);
    lua_pushliteral(L, "new");
    auto* link = static_cast<NetObjectDefinition**>(lua_newuserdatauv(L, sizeof(NetObjectDefinition*), 0));
    *link = this;
    NewLink = sol::object(L, -1);
    lua_pushcclosure(L, &NetObjectDefinition::NewFunction, 1);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

int NetObjectDefinition::NewFunction(lua_State* L)
{
    NetObjectDefinition* type = *static_cast<NetObjectDefinition**>(lua_touserdata(L, lua_upvalueindex(1)));
    if (type == nullptr)
        return luaL_error(L, "this object type no longer exists: its network state was reset");
    return sol::detail::Guarded(L, [L, type] { return sol::stack::push(L, type->New(sol::this_state{L})); });
}

std::shared_ptr<NetObject> NetObjectDefinition::New(sol::this_state state)
{
    // While a Lua state closes, a userdata gets no finalizer: an object made
    // then would never be released.
    if (ScriptContext::IsClosing(state))
        return {};
    return Create();
}

std::shared_ptr<NetObject> NetObjectDefinition::Create()
{
    return std::allocate_shared<NetObject>(StlAllocator<NetObject>(), this);
}

std::shared_ptr<NetObject> NetObjectDefinition::CreateFromScript() const
{
    return NewFromClassTable(ClassTable);
}

std::shared_ptr<NetObject> NewFromClassTable(const sol::object& classTable)
{
    try
    {
        const sol::object create = ReadEntry(classTable, "new");
        if (create.get_type() != sol::type::function)
            return {};
        sol::protected_function_result result = sol::protected_function(create)();
        if (!result.valid())
        {
            sol::script_default_on_error(create.lua_state(), std::move(result));
            return {};
        }
        if (result.return_count() == 0)
            return {};
        return result.get<std::shared_ptr<NetObject>>();
    }
    catch (const sol::error&)
    {
        // A metamethod of the table raised.
        return {};
    }
}

} // namespace Brimtal
