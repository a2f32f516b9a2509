// `sol::table`: a reference to a Lua table with ordinary and raw reads and
// writes, traversal in `next` order, and `table["key"]` proxies;
// `sol::userdata`: the ordinary reads and writes on a full userdata.
#pragma once

#include "binding/FunctionBinding.h"
#include "binding/ProtectedOperations.h"

#include <string>
#include <type_traits>
#include <utility>

namespace sol
{

template <class T>
class usertype;

template <class K>
class table_proxy;

class table : public reference
{
public:
    using reference::reference;
    table(const reference& other) : reference(other) {}
    table(reference&& other) noexcept : reference(std::move(other)) {}

    // table[key] as T, through metamethods (a Lua error there is thrown as
    // sol::error); `metatable_key` reads the metatable.
    template <class T, class K>
    decltype(auto) get(K&& key) const
    {
        return Read<T, false>(std::forward<K>(key));
    }
    template <class T, class K>
    decltype(auto) raw_get(K&& key) const
    {
        return Read<T, true>(std::forward<K>(key));
    }

    // table[key] = value for each key and value, through metamethods (a Lua
    // error there is thrown as sol::error); callables are stored as
    // functions; `metatable_key` sets the metatable.
    template <class K, class V, class... Rest>
    const table& set(K&& key, V&& value, Rest&&... rest) const
    {
        Write<false>(std::forward<K>(key), std::forward<V>(value));
        if constexpr (sizeof...(Rest) > 0)
            set(std::forward<Rest>(rest)...);
        return *this;
    }
    template <class K, class V>
    const table& raw_set(K&& key, V&& value) const
    {
        Write<true>(std::forward<K>(key), std::forward<V>(value));
        return *this;
    }

    template <class K, class F>
    const table& set_function(K&& key, F&& function) const
    {
        push();
        stack::push(State, std::forward<K>(key));
        detail::PushFunction(State, std::forward<F>(function));
        detail::ProtectedSet(State);
        return *this;
    }
    // table[key] = the member function called on `object` (a pointer to
    // it, or a value that the function keeps a copy of).
    template <class K, class F, class O>
    const table& set_function(K&& key, F function, O&& object) const
    {
        return set_function(std::forward<K>(key),
                            detail::BoundMember<F, std::decay_t<O>>{function, std::forward<O>(object)});
    }

    // Calls `visit(key, value)` (or `visit(pair)`) for each entry, in `next` order.
    template <class F>
    void for_each(F&& visit) const
    {
        for (auto& entry : *this)
        {
            if constexpr (std::is_invocable_v<F&, const object&, const object&>)
                visit(entry.first, entry.second);
            else
                visit(entry);
        }
    }

    // Traversal in `next` order; each step holds the key and the value.
    class iterator
    {
    public:
        using value_type = std::pair<object, object>;

        iterator() noexcept = default;
        explicit iterator(const table* traversed) : Traversed(traversed) { Advance(); }

        value_type& operator*() noexcept { return Entry; }
        value_type* operator->() noexcept { return &Entry; }
        iterator& operator++()
        {
            Advance();
            return *this;
        }
        bool operator==(const iterator& other) const noexcept { return Traversed == other.Traversed; }
        bool operator!=(const iterator& other) const noexcept { return Traversed != other.Traversed; }

    private:
        void Advance();

        const table* Traversed = nullptr;
        value_type Entry;
    };

    iterator begin() const { return iterator(this); }
    iterator end() const noexcept { return iterator(); }

    template <class K>
    table_proxy<std::decay_t<K>> operator[](K&& key) const
    {
        return table_proxy<std::decay_t<K>>(*this, std::forward<K>(key));
    }

    // Registers the usertype T as this table's entry `name`.
    template <class T, class... Args>
    usertype<T> new_usertype(const std::string& name, Args&&... args) const;

private:
    template <class T, bool Raw, class K>
    decltype(auto) Read(K&& key) const
    {
        push();
        if constexpr (std::is_same_v<std::decay_t<K>, metatable_key_t>)
        {
            if (!lua_getmetatable(State, -1))
                lua_pushnil(State);
            lua_remove(State, -2);
        }
        else
        {
            stack::push(State, std::forward<K>(key));
            if constexpr (Raw)
            {
                lua_rawget(State, -2);
                lua_remove(State, -2);
            }
            else
                detail::ProtectedGet(State);
        }
        PopOnExit pop{State};
        return stack::get<T>(State, -1);
    }

    template <bool Raw, class K, class V>
    void Write(K&& key, V&& value) const
    {
        push();
        if constexpr (std::is_same_v<std::decay_t<K>, metatable_key_t>)
        {
            detail::PushValue(State, std::forward<V>(value));
            lua_setmetatable(State, -2);
            lua_pop(State, 1);
        }
        else
        {
            stack::push(State, std::forward<K>(key));
            detail::PushValue(State, std::forward<V>(value));
            if constexpr (Raw)
            {
                lua_rawset(State, -3);
                lua_pop(State, 1);
            }
            else
                detail::ProtectedSet(State);
        }
    }
};

inline void table::iterator::Advance()
{
    lua_State* L = Traversed->lua_state();
    Traversed->push();
    Entry.first.push(L);
    if (lua_next(L, -2) == 0)
    {
        lua_pop(L, 1);
        Traversed = nullptr;
        Entry = value_type();
        return;
    }
    Entry = value_type(object(L, -2), object(L, -1));
    lua_pop(L, 3);
}

// One entry of a table, read or assigned in place.
template <class K>
class table_proxy
{
public:
    template <class KeyArgument>
    table_proxy(table owner, KeyArgument&& key) : Owner(std::move(owner)), Key(std::forward<KeyArgument>(key))
    {
    }

    template <class V>
    table_proxy& operator=(V&& value)
    {
        Owner.set(Key, std::forward<V>(value));
        return *this;
    }

    template <class T>
    decltype(auto) get() const
    {
        return Owner.get<T>(Key);
    }
    template <class T>
    operator T() const
    {
        return Owner.get<T>(Key);
    }
    template <class T>
    bool is() const
    {
        return Owner.get<object>(Key).template is<T>();
    }
    type get_type() const { return Owner.get<object>(Key).get_type(); }
    bool valid() const { return Owner.get<object>(Key).valid(); }

    template <class... F>
    table_proxy& set_function(F&&... function)
    {
        Owner.set_function(Key, std::forward<F>(function)...);
        return *this;
    }

    template <class Next>
    table_proxy<std::decay_t<Next>> operator[](Next&& key) const
    {
        return table_proxy<std::decay_t<Next>>(Owner.get<table>(Key), std::forward<Next>(key));
    }

private:
    table Owner;
    K Key;
};

// A reference to a full userdata: reads and writes go through its
// metamethods, and `metatable_key` reads or replaces its metatable. Raw
// access and traversal need a table and are not offered.
class userdata : public table
{
public:
    using table::table;
    userdata(const reference& other) : table(other) {}
    userdata(reference&& other) noexcept : table(std::move(other)) {}

private:
    using table::begin;
    using table::end;
    using table::for_each;
    using table::new_usertype;
    using table::raw_get;
    using table::raw_set;
};

namespace detail
{

template <>
struct Converter<table> : ReferenceConverter<table>
{
    static bool Check(lua_State* L, int index) noexcept { return lua_istable(L, index); }
    static const char* Name(lua_State*) noexcept { return "table"; }
};

template <>
struct Converter<userdata> : ReferenceConverter<userdata>
{
    static bool Check(lua_State* L, int index) noexcept { return lua_type(L, index) == LUA_TUSERDATA; }
    static const char* Name(lua_State*) noexcept { return "userdata"; }
};

} // namespace detail
} // namespace sol
