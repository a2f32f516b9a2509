// How C++ objects live in Lua full userdata: a header (the object's address,
// how to destroy what the block holds, whether it holds a shared owner), then
// the object itself or a std::shared_ptr to it. Each C++ type has one
// metatable per Lua state, kept in the registry under the address of that
// type's key. A value is told to be a T by its metatable, never by a string
// compare nor by the bytes of its block, which anyone can copy: only the
// binding gives a block T's metatable, and scripts cannot reach it.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace sol::detail
{

struct UserdataHeader
{
    void* Object; // null once the held value is destroyed
    void (*Destroy)(UserdataHeader*) noexcept;
    bool Shared;
};

// Lua aligns the blocks of full userdata like this union.
union LuaMaxAlign
{
    lua_Number Number;
    double Double;
    void* Pointer;
    lua_Integer Integer;
    long Long;
};

template <class Held>
constexpr size_t HeldOffset() noexcept
{
    return (sizeof(UserdataHeader) + alignof(Held) - 1) / alignof(Held) * alignof(Held);
}

template <class Held>
Held* HeldIn(UserdataHeader* header) noexcept
{
    return std::launder(reinterpret_cast<Held*>(reinterpret_cast<char*>(header) + HeldOffset<Held>()));
}

// The object is marked gone before its destructor runs, so code that the
// destructor reaches no longer finds it.
template <class Held>
void DestroyHeld(UserdataHeader* header) noexcept
{
    header->Object = nullptr;
    HeldIn<Held>(header)->~Held();
}

template <class T>
struct IsSharedPtr : std::false_type
{
};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type
{
};

// The address of TypeKey<T> names T's metatable in the registry.
template <class T>
inline const char TypeKey = 0;

template <class T>
const void* MetatableKey() noexcept
{
    return &TypeKey<std::remove_cv_t<T>>;
}

// Pushes T's metatable of this state, building it on first use.
template <class T>
void PushMetatable(lua_State* L);

// The address of the usertype metatable on top of the stack, which a
// usertype's functions and member accessors keep to check their objects
// against (UsertypeFunction::Metatable, MemberAccessor::Metatable; the
// functions also hold the table itself as upvalue 2, for their results). It
// stays valid as long as the state: the registry holds the metatable for
// good, and a Lua table never moves.
inline const void* MetatableAddress(lua_State* L) noexcept
{
    return lua_topointer(L, -1);
}

// The header of the userdata at `index` when its metatable is the one of the
// type of `key`, else null (its held value may be destroyed). The block's
// bytes are read only once its metatable is known. The stack is left as it
// was.
inline UserdataHeader* HeaderOf(lua_State* L, int index, const void* key) noexcept
{
    void* block = lua_touserdata(L, index);
    if (block == nullptr || !lua_getmetatable(L, index))
        return nullptr;
    lua_rawgetp(L, LUA_REGISTRYINDEX, key);
    const bool ours = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return ours ? static_cast<UserdataHeader*>(block) : nullptr;
}

// HeaderOf for a caller that knows the metatable's address (MetatableAddress):
// three calls into Lua instead of five, and the metatable compared is left on
// the stack, one value above what was there (none when the value has no
// metatable). Callers drop it only where a parameter would see it.
inline UserdataHeader* HeaderLeavingMetatable(lua_State* L, int index, const void* metatable) noexcept
{
    void* block = lua_touserdata(L, index);
    if (block == nullptr || !lua_getmetatable(L, index))
        return nullptr;
    // Popping the metatable here, so that the stack stayed as it was, made a
    // member read take 1.10x the time (1.03-1.98 over ten interleaved runs)
    // and 1.05x the instructions (bench_binding MemberRead).
    return lua_topointer(L, -1) == metatable ? static_cast<UserdataHeader*>(block) : nullptr;
}

// HeaderLeavingMetatable where the caller knows the metatable's address, else
// HeaderOf: the conversions of usertypes check this way.
inline UserdataHeader* FindHeader(lua_State* L, int index, const void* key, const void* metatable) noexcept
{
    return metatable != nullptr ? HeaderLeavingMetatable(L, index, metatable) : HeaderOf(L, index, key);
}

// The header of the userdata at `index` when it holds a live T, else null;
// `metatable` as FindHeader takes it.
template <class T>
UserdataHeader* UsertypeHeader(lua_State* L, int index, const void* metatable = nullptr) noexcept
{
    UserdataHeader* header = FindHeader(L, index, MetatableKey<T>(), metatable);
    return header != nullptr && header->Object != nullptr ? header : nullptr;
}

// The metatable of a boxed value that needs its destructor run.
template <class F>
inline const char BoxKey = 0;

// A boxed value whose destructor runs when the box is collected. A finalizer
// of another object collected in the same cycle can still reach the box's
// owner afterwards (and store it again), so the box remembers that its value
// is gone.
template <class F>
struct FinalizedBox
{
    F Value;
    bool Alive;
};

template <class F>
int DestroyBox(lua_State* L)
{
    auto* box = static_cast<FinalizedBox<F>*>(lua_touserdata(L, 1));
    if (box->Alive)
    {
        box->Alive = false;
        box->Value.~F();
    }
    return 0;
}

// Pushes a userdata holding a copy of `value`, collected with it.
template <class F, class V>
void PushBox(lua_State* L, V&& value)
{
    static_assert(alignof(F) <= alignof(LuaMaxAlign), "over-aligned types cannot live in Lua userdata");
    if constexpr (std::is_trivially_destructible_v<F>)
        new (lua_newuserdatauv(L, sizeof(F), 0)) F(std::forward<V>(value));
    else
    {
        if (lua_rawgetp(L, LUA_REGISTRYINDEX, &BoxKey<F>) == LUA_TNIL)
        {
            lua_pop(L, 1);
            lua_createtable(L, 0, 1);
            lua_pushcfunction(L, &DestroyBox<F>);
            lua_setfield(L, -2, "__gc");
            lua_pushvalue(L, -1);
            lua_rawsetp(L, LUA_REGISTRYINDEX, &BoxKey<F>);
        }
        new (lua_newuserdatauv(L, sizeof(FinalizedBox<F>), 0)) FinalizedBox<F>{F(std::forward<V>(value)), true};
        lua_rotate(L, -2, 1);
        lua_setmetatable(L, -2);
    }
}

// The value in the box at `index`; an error when the box was finalized.
template <class F>
F& Unbox(lua_State* L, int index)
{
    void* block = lua_touserdata(L, index);
    if constexpr (std::is_trivially_destructible_v<F>)
        return *static_cast<F*>(block);
    else
    {
        auto* box = static_cast<FinalizedBox<F>*>(block);
        if (!box->Alive)
            luaL_error(L, "the bound function has been destroyed");
        return box->Value;
    }
}

// The finalizer of a usertype's userdata, with the metatable as upvalue 1.
int CollectUserdata(lua_State* L);

// Gives the usertype metatable on top of the stack its finalizer.
inline void SetFinalizer(lua_State* L)
{
    lua_pushvalue(L, -1);
    lua_pushcclosure(L, &CollectUserdata, 1);
    lua_setfield(L, -2, "__gc");
}

// A T whose destructor does nothing has no finalizer in its metatable until
// a shared owner of one is pushed: that owner must be released.
template <class T>
void RequireFinalizer(lua_State* L)
{
    PushMetatable<T>(L);
    if (lua_getfield(L, -1, "__gc") == LUA_TNIL)
    {
        lua_pop(L, 1);
        SetFinalizer(L);
    }
    else
        lua_pop(L, 1);
    lua_pop(L, 1);
}

// Pushes a new userdata of type T holding `Held` (T or std::shared_ptr<T>)
// built from `args`, with T's metatable from the pseudo-index `metatable`
// (0: from the registry). The metatable is set only once the value is built,
// so a constructor that fails leaves nothing for the collector to destroy;
// it is pushed before, so that nothing that can fail comes after the value
// is built.
template <class T, class Held, class... Args>
void PushNewUserdataWith(lua_State* L, int metatable, Args&&... args)
{
    static_assert(alignof(Held) <= alignof(LuaMaxAlign), "over-aligned types cannot live in Lua userdata");
    void* block = lua_newuserdatauv(L, HeldOffset<Held>() + sizeof(Held), 0);
    auto* header = new (block) UserdataHeader{nullptr, nullptr, IsSharedPtr<Held>::value};
    if (metatable != 0)
        lua_pushvalue(L, metatable);
    else
        PushMetatable<T>(L);
    Held* held = new (static_cast<char*>(block) + HeldOffset<Held>()) Held(std::forward<Args>(args)...);
    if constexpr (IsSharedPtr<Held>::value)
        header->Object = held->get();
    else
        header->Object = held;
    header->Destroy = &DestroyHeld<Held>;
    lua_setmetatable(L, -2);
}

template <class T, class Held, class... Args>
void PushNewUserdata(lua_State* L, Args&&... args)
{
    PushNewUserdataWith<T, Held>(L, 0, std::forward<Args>(args)...);
}

} // namespace sol::detail
