// Usertypes: a C++ type's Lua face in one Lua state. Its metatable (built
// once per state) dispatches keys through a private member table (member
// variables as accessors, member functions as functions) and then through
// the optional index / new-index handlers; its type table, stored under the
// type's name, holds "new" and the member functions. `__gc` runs the held
// value's destructor once; `__eq` compares with the type's operator== when
// it has one, else by the address of the held object; a type with a call
// operator is callable.
#pragma once

#include "binding/MetaFunction.h"
#include "binding/Table.h"

#include <string>
#include <type_traits>
#include <utility>

namespace sol
{

// The constructor list of a usertype, as signatures: constructors<T(), T(float, float, float)>.
template <class... Signatures>
struct constructors
{
};

namespace detail
{

template <class T, class = void>
struct HasEqual : std::false_type
{
};
template <class T>
struct HasEqual<T, std::void_t<decltype(bool(std::declval<const T&>() == std::declval<const T&>()))>>
    : std::true_type
{
};

template <class T, class = void>
struct HasCallOperator : std::false_type
{
};
template <class T>
struct HasCallOperator<T, std::void_t<decltype(&T::operator())>> : std::true_type
{
};

template <class T>
struct IsConstructors : std::false_type
{
};
template <class... S>
struct IsConstructors<constructors<S...>> : std::true_type
{
};

// "new" of a usertype that scripts cannot construct: an error with the
// caller's position.
int NotConstructible(lua_State* L);

// Raises the error for an assignment that no member or handler takes.
int NoMemberToSet(lua_State* L);

// __eq of two T: their operator== when T has one, else whether both hold the
// same object, so that two handles of one object are equal.
template <class T>
int EqualUsertypes(lua_State* L)
{
    return Guarded(L, [L] {
        UserdataHeader* left = UsertypeHeader<T>(L, 1);
        UserdataHeader* right = UsertypeHeader<T>(L, 2);
        bool equal = left != nullptr && right != nullptr;
        if constexpr (HasEqual<T>::value)
            equal = equal && *static_cast<const T*>(left->Object) == *static_cast<const T*>(right->Object);
        else
            equal = equal && left->Object == right->Object;
        lua_pushboolean(L, equal);
        return 1;
    });
}

template <class T>
void PushMetatable(lua_State* L)
{
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, MetatableKey<T>()) != LUA_TNIL)
        return;
    lua_pop(L, 1);
    lua_createtable(L, 0, 6);
    // A finalizer makes every collection of the value cost a call; a type
    // whose destructor does nothing goes without one until a shared owner of
    // one is pushed (RequireFinalizer).
    if constexpr (!std::is_trivially_destructible_v<T>)
        SetFinalizer(L);
    lua_pushcfunction(L, &EqualUsertypes<T>);
    lua_setfield(L, -2, "__eq");
    if constexpr (HasCallOperator<T>::value)
    {
        PushFunction(L, &T::operator());
        lua_setfield(L, -2, "__call");
    }
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, MetatableKey<T>());
}

// A member variable in the member table: how to read and write it on an
// object, and the member pointer itself right after.
struct MemberAccessor
{
    int (*Get)(lua_State* L, const MemberAccessor& accessor, void* object);
    int (*Set)(lua_State* L, const MemberAccessor& accessor, void* object);
};

template <class P>
struct MemberAccessorBox
{
    MemberAccessor Accessor;
    P Pointer;
};

// A member `M C::*` of the usertype T (C is T or one of its bases).
template <class T, class C, class M>
struct MemberVariable
{
    using Box = MemberAccessorBox<M C::*>;

    static int Get(lua_State* L, const MemberAccessor& accessor, void* object)
    {
        const C& self = *static_cast<T*>(object);
        return stack::push(L, self.*reinterpret_cast<const Box&>(accessor).Pointer);
    }
    static int Set(lua_State* L, const MemberAccessor& accessor, void* object)
    {
        C& self = *static_cast<T*>(object);
        self.*reinterpret_cast<const Box&>(accessor).Pointer = GetArgument<M>(L, 3);
        return 0;
    }
    static void Push(lua_State* L, M C::*pointer)
    {
        new (lua_newuserdatauv(L, sizeof(Box), 0)) Box{{&Get, &Set}, pointer};
    }
};

// The upvalues of a usertype's __index and __newindex.
constexpr int MembersUpvalue = 1;
constexpr int HandlerUpvalue = 2;

// Raises the argument error for a self (argument 1) that is not a live value
// of the type of `key`.
[[noreturn]] void SelfError(lua_State* L, const void* key);

// The object of argument 1 (the self of a metamethod of T's metatable) when
// it is a live T; anything else raises the argument error.
template <class T>
void* SelfOf(lua_State* L)
{
    UserdataHeader* header = HeaderOf(L, 1, MetatableKey<T>());
    if (header == nullptr || header->Object == nullptr)
        SelfError(L, MetatableKey<T>());
    return header->Object;
}

// Looks the key (argument 2) up in the member table. A member variable is
// read or written at once and `done` is set; a function is left on the
// stack; anything else leaves nil. What is pushed stays: the results of a
// metamethod are the values on top of its stack.
inline int LookUpMember(lua_State* L, void* self, bool write, bool& done)
{
    lua_pushvalue(L, 2);
    const int found = lua_rawget(L, lua_upvalueindex(MembersUpvalue));
    done = found == LUA_TUSERDATA;
    if (!done)
        return found;
    const auto& accessor = *static_cast<const MemberAccessor*>(lua_touserdata(L, -1));
    return Guarded(L, [&] { return write ? accessor.Set(L, accessor, self) : accessor.Get(L, accessor, self); });
}

// __index and __newindex without a handler.
template <class T>
int IndexMembers(lua_State* L)
{
    bool done = false;
    const int result = LookUpMember(L, SelfOf<T>(L), false, done);
    return done ? result : 1;
}

template <class T>
int NewIndexMembers(lua_State* L)
{
    bool done = false;
    const int result = LookUpMember(L, SelfOf<T>(L), true, done);
    return done ? result : NoMemberToSet(L);
}

// The parameter that takes the Lua argument `Position` places after the
// first (parameters that take no argument skipped); void when none does.
template <int Position, class... A>
struct ParameterAt
{
    using Type = void;
};
template <int Position, class First, class... Rest>
struct ParameterAt<Position, First, Rest...>
{
    using Type = std::conditional_t<ArgumentSlots<Plain<First>> == 0, typename ParameterAt<Position, Rest...>::Type,
                                    std::conditional_t<Position == 0, First,
                                                       typename ParameterAt<Position - 1, Rest...>::Type>>;
};

template <class H, class Arguments = typename CallableTraits<H>::Arguments>
struct KeyParameterOf;
template <class H, class... A>
struct KeyParameterOf<H, TypeList<A...>>
{
    // A member handler takes the key first, any other handler after the object.
    using Type = typename ParameterAt<std::is_void_v<typename CallableTraits<H>::Self> ? 1 : 0, A...>::Type;
};

// Reads the key (argument 2) for the handler's key parameter; false when it
// does not fit. A text key is read once, as `read`; a number becomes its
// text, so that a handler of string keys reads it as one.
template <class H, class Key = Plain<typename KeyParameterOf<H>::Type>>
bool ReadKey(lua_State* L, TextArgument& read)
{
    using C = Converter<std::conditional_t<std::is_void_v<Key>, lua_nil_t, Key>>;
    if constexpr (IsText<Key>::value)
    {
        read.Index = 2;
        read.Text = lua_tolstring(L, 2, &read.Size);
        return read.Text != nullptr;
    }
    else if constexpr (!std::is_void_v<Key> && HasCheck<C>::value)
        return C::Check(L, 2);
    else
        return true;
}

// __index (or __newindex) with a handler behind the members, if there are
// any; a function member is read like a variable but never assigned. A key
// that does not fit the handler reads nil and its assignment is ignored:
// objects report no error for the keys they do not have.
template <class T, class H, bool Write>
int AccessWithHandler(lua_State* L)
{
    void* self = SelfOf<T>(L);
    if (!lua_isnil(L, lua_upvalueindex(MembersUpvalue)))
    {
        bool done = false;
        const int result = LookUpMember(L, self, Write, done);
        if (done)
            return result;
        if (!Write && result != LUA_TNIL)
            return 1;
    }
    TextArgument key;
    if (!ReadKey<H>(L, key))
    {
        if constexpr (Write)
            return 0;
        lua_pushnil(L);
        return 1;
    }
    H& handler = Unbox<H>(L, lua_upvalueindex(HandlerUpvalue));
    return Guarded(L, [&] {
        if constexpr (std::is_void_v<typename CallableTraits<H>::Self>)
            return Invoke(L, handler, 1, key);
        else
            return InvokeOn(L, handler, *static_cast<T*>(self), 2, key);
    });
}

// Builds a T with the first signature whose arity and Lua types fit.
template <class T, class R, class... A, size_t... I>
bool TryConstruct(lua_State* L, int first, int count, std::index_sequence<I...>)
{
    if (count != static_cast<int>(sizeof...(A)) || !(stack::check<A>(L, first + static_cast<int>(I)) && ...))
        return false;
    PushNewUserdata<T, T>(L, stack::get<A>(L, first + static_cast<int>(I))...);
    return true;
}

template <class T, class R, class... A>
bool TryConstruct(lua_State* L, int first, int count, R (*)(A...))
{
    return TryConstruct<T, R, A...>(L, first, count, std::index_sequence_for<A...>{});
}

// "new" of a constructor list; upvalue 1 is the type table, which a call
// with a colon passes first and which is then skipped. No fitting signature
// raises an error with the caller's position.
template <class T, class... Signatures>
int Construct(lua_State* L)
{
    const int first = lua_gettop(L) >= 1 && lua_rawequal(L, 1, lua_upvalueindex(1)) ? 2 : 1;
    const int count = lua_gettop(L) - first + 1;
    return Guarded(L, [&] {
        if ((TryConstruct<T>(L, first, count, static_cast<Signatures*>(nullptr)) || ...))
            return 1;
        return luaL_error(L, "sol: no matching function call takes this number of arguments and the specified types");
    });
}

} // namespace detail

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
        lua_newtable(L);
        Members = table(L, -1);
        lua_pop(L, 1);
        PushAccessClosure(L, &detail::IndexMembers<T>);
        lua_setfield(L, -2, "__index");
        PushAccessClosure(L, &detail::NewIndexMembers<T>);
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
            Members.push();
            stack::push(L, std::forward<K>(key));
            PushAccessor(L, value);
            lua_rawset(L, -3);
            lua_pop(L, 1);
        }
        else
        {
            detail::PushFunction(L, std::forward<V>(value));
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
    static void PushAccessor(lua_State* L, M C::*pointer)
    {
        detail::MemberVariable<T, C, M>::Push(L, pointer);
    }

    // Pushes an __index or __newindex closure over the member table and the
    // handler on top of the stack, if any. A closure with a handler goes
    // without the member table (nil in its place) while the table is empty.
    void PushAccessClosure(lua_State* L, lua_CFunction access, bool withHandler = false) const
    {
        Members.push(L);
        if (withHandler)
        {
            lua_pushnil(L);
            if (lua_next(L, -2) != 0)
                lua_pop(L, 2);
            else
            {
                lua_pop(L, 1);
                lua_pushnil(L);
            }
            lua_insert(L, -2);
        }
        lua_pushcclosure(L, access, withHandler ? 2 : 1);
    }

    // Gives the __index and __newindex closures the member table, which now
    // has a member.
    void LinkMembers(lua_State* L) const
    {
        Metatable.push(L);
        for (const char* field : {"__index", "__newindex"})
        {
            lua_getfield(L, -1, field);
            Members.push(L);
            if (lua_setupvalue(L, -2, detail::MembersUpvalue) == nullptr)
                lua_pop(L, 1);
            lua_pop(L, 1);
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
            detail::PushBox<H>(L, std::forward<V>(value));
            PushAccessClosure(L,
                              function == meta_function::index ? &detail::AccessWithHandler<T, H, false>
                                                               : &detail::AccessWithHandler<T, H, true>,
                              true);
        }
        else
            detail::PushFunction(L, std::forward<V>(value));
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
