// Usertypes: a C++ type's Lua face in one Lua state. Its metatable
// dispatches keys through a private member table (member variables as
// accessors, member functions as functions) and then through the optional
// index / new-index handlers; its type table, stored under the type's name,
// holds "new" and the member functions.
#pragma once

#include "binding/Constructors.h"
#include "binding/IndexDispatch.h"
#include "binding/MetaFunction.h"
#include "binding/Table.h"
#include "binding/UsertypeMetatable.h"

#include <string>
#include <type_traits>
#include <utility>

namespace sol
{

template <class T>
class usertype
{
public:
    // Builds (or rebuilds) the usertype in `L`: its metatable is named `name`
    // and dispatches through a new, empty member table.
    usertype(lua_State* L, const std::string& name)
    {
        detail::PushMetatable<T>(L);
        Metatable = table(L, -1);
        lua_pushstring(L, name.c_str());
        lua_setfield(L, -2, "__name");
        detail::SealMetatable(L, name.c_str());
        lua_newtable(L);
        Members = table(L, -1);
        lua_pop(L, 1);
        PushAccessClosure(L, &detail::IndexMembers);
        lua_setfield(L, -2, "__index");
        PushAccessClosure(L, &detail::NewIndexMembers);
        lua_setfield(L, -2, "__newindex");
        lua_pop(L, 1);
        lua_newtable(L);
        TypeTable = table(L, -1);
        lua_pop(L, 1);
    }

    // Adds a member (string key: a member variable or a function) or a
    // metamethod (meta_function key).
    template <class K, class V>
    usertype& set(K&& key, V&& value)
    {
        lua_State* L = Metatable.lua_state();
        if constexpr (std::is_same_v<std::decay_t<K>, meta_function>)
            SetMeta(L, key, std::forward<V>(value));
        else if constexpr (std::is_member_object_pointer_v<std::decay_t<V>>)
        {
            Metatable.push();
            const void* metatable = detail::MetatableAddress(L);
            Members.push();
            stack::push(L, std::forward<K>(key));
            PushAccessor(L, value, metatable);
            lua_rawset(L, -3);
            lua_pop(L, 2);
        }
        else
        {
            Metatable.push();
            detail::PushUsertypeFunction<T>(L, std::forward<V>(value));
            const object function(L, -1);
            lua_pop(L, 1);
            Members.raw_set(key, function);
            TypeTable.raw_set(key, function);
        }
        if constexpr (!std::is_same_v<std::decay_t<K>, meta_function>)
            LinkMembers(L);
        return *this;
    }

    // ut[key] = value, as set(key, value).
    template <class K>
    class proxy
    {
    public:
        template <class V>
        proxy& operator=(V&& value)
        {
            Owner.set(Key, std::forward<V>(value));
            return *this;
        }

    private:
        friend class usertype;
        proxy(usertype& owner, K key) : Owner(owner), Key(std::move(key)) {}
        usertype& Owner;
        K Key;
    };

    proxy<std::string> operator[](std::string key) { return proxy<std::string>(*this, std::move(key)); }
    proxy<meta_function> operator[](meta_function key) { return proxy<meta_function>(*this, key); }

    // The table that scripts see under the type's name.
    const table& type_table() const noexcept { return TypeTable; }

private:
    friend class table;

    // Applies the arguments of new_usertype: first an optional
    // `no_constructor` or constructor list, then key and value pairs.
    template <class First, class... Rest>
    void Apply(First&& first, Rest&&... rest)
    {
        using D = std::decay_t<First>;
        if constexpr (std::is_same_v<D, no_construction>)
        {
            TypeTable.raw_set("new", &detail::NotConstructible);
            Apply(std::forward<Rest>(rest)...);
        }
        else if constexpr (detail::IsConstructors<D>::value)
        {
            SetConstructors(first);
            Apply(std::forward<Rest>(rest)...);
        }
        else
        {
            static_assert(sizeof...(Rest) > 0, "usertype members come as key and value pairs");
            ApplyPair(std::forward<First>(first), std::forward<Rest>(rest)...);
        }
    }
    void Apply() {}

    template <class K, class V, class... Rest>
    void ApplyPair(K&& key, V&& value, Rest&&... rest)
    {
        set(std::forward<K>(key), std::forward<V>(value));
        Apply(std::forward<Rest>(rest)...);
    }

    template <class C, class M>
    static void PushAccessor(lua_State* L, M C::*pointer, const void* metatable)
    {
        detail::MemberVariable<T, C, M>::Push(L, pointer, metatable);
    }

    // Pushes an __index or __newindex closure over the member table.
    void PushAccessClosure(lua_State* L, lua_CFunction access) const
    {
        Members.push(L);
        lua_pushcclosure(L, access, 1);
    }

    // Pushes the __index or __newindex closure of the handler on top of the
    // stack, in place of the handler: without the member table while it is
    // empty.
    template <class H, bool Write>
    void PushHandlerClosure(lua_State* L) const
    {
        Members.push(L);
        lua_pushvalue(L, -2);
        lua_pushcclosure(L, &detail::AccessWithHandler<T, H, Write, true>, 2);
        Members.push(L);
        lua_pushnil(L);
        if (lua_next(L, -2) != 0)
        {
            lua_pop(L, 3);
            lua_remove(L, -2);
            return;
        }
        lua_pop(L, 1);
        lua_pushcclosure(L, &detail::AccessWithHandler<T, H, Write, false>, 2);
    }

    // Puts in place the closures with the member table, which now has a
    // member, of the handlers that went without it.
    void LinkMembers(lua_State* L) const
    {
        Metatable.push(L);
        const int top = lua_gettop(L);
        for (const char* field : {"__index", "__newindex"})
        {
            lua_getfield(L, top, field);
            if (lua_getupvalue(L, -1, detail::LinkedUpvalue) != nullptr && lua_isfunction(L, -1))
                lua_setfield(L, top, field);
            lua_settop(L, top);
        }
        lua_pop(L, 1);
    }

    template <class... Signatures>
    void SetConstructors(constructors<Signatures...>)
    {
        lua_State* L = TypeTable.lua_state();
        TypeTable.push();
        lua_pushvalue(L, -1);
        lua_pushcclosure(L, &detail::Construct<T, Signatures...>, 1);
        lua_setfield(L, -2, "new");
        lua_pop(L, 1);
    }

    template <class V>
    void SetMeta(lua_State* L, meta_function function, V&& value)
    {
        using H = std::decay_t<V>;
        Metatable.push();
        if (function == meta_function::index || function == meta_function::new_index)
        {
            detail::PushBox<detail::UsertypeFunction<H>>(
                L, detail::UsertypeFunction<H>{detail::MetatableAddress(L), std::forward<V>(value)});
            if (function == meta_function::index)
                PushHandlerClosure<H, false>(L);
            else
                PushHandlerClosure<H, true>(L);
        }
        else
        {
            lua_pushvalue(L, -1);
            detail::PushUsertypeFunction<T>(L, std::forward<V>(value));
        }
        lua_setfield(L, -2, detail::MetaFunctionName(function));
        lua_pop(L, 1);
    }

    table Metatable;
    table Members;
    table TypeTable;
};

template <class T, class... Args>
usertype<T> table::new_usertype(const std::string& name, Args&&... args) const
{
    usertype<T> result(State, name);
    result.Apply(std::forward<Args>(args)...);
    set(name, result.type_table());
    return result;
}

} // namespace sol
