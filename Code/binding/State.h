// Lua states: `sol::state_view` works on an existing lua_State (its registry
// and globals held as references, scripts run through it); `sol::state`
// owns one with its own allocation function, a panic function and the
// default message handler, and closes it last, after its own references are
// gone.
#pragma once

#include "binding/DefaultHandlers.h"
#include "binding/Usertype.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace sol
{
namespace detail
{

struct StateAllocation;

} // namespace detail

class state_view
{
public:
    explicit state_view(lua_State* L);

    lua_State* lua_state() const noexcept { return L; }
    operator lua_State*() const noexcept { return L; }

    table globals() const { return Globals; }
    table registry() const { return Registry; }
    table create_table(int arrayCount = 0, int recordCount = 0) const;

    template <class K>
    table_proxy<std::decay_t<K>> operator[](K&& key) const
    {
        return Globals[std::forward<K>(key)];
    }
    template <class T, class K>
    decltype(auto) get(K&& key) const
    {
        return Globals.get<T>(std::forward<K>(key));
    }
    template <class... Args>
    state_view& set(Args&&... pairs)
    {
        Globals.set(std::forward<Args>(pairs)...);
        return *this;
    }
    template <class K, class... F>
    state_view& set_function(K&& key, F&&... function)
    {
        Globals.set_function(std::forward<K>(key), std::forward<F>(function)...);
        return *this;
    }
    // Registers the usertype T as the global `name`.
    template <class T, class... Args>
    usertype<T> new_usertype(const std::string& name, Args&&... args)
    {
        return Globals.new_usertype<T>(name, std::forward<Args>(args)...);
    }

    // Loads `code` as a chunk and calls it with the default message handler,
    // all results kept. A failure is reported by script_default_on_error and
    // thrown as sol::error with its text.
    protected_function_result script(const std::string& code);

    // Loads the file (chunk named after `path`) and calls it with the
    // default message handler, both in protected calls (a load that runs out
    // of memory fails with the status memory); a failed load or call is
    // handed to `on_error(lua_State*, protected_function_result)`, whose
    // result is returned.
    template <class Handler>
    protected_function_result script_file(const std::string& path, Handler&& on_error, load_mode mode = load_mode::any)
    {
        protected_function_result result = RunFile(path, mode);
        if (result.valid())
            return result;
        return on_error(L, std::move(result));
    }

    // As script_file, with the chunk's text given: `code` is loaded as the
    // chunk named `chunkname` (a file's chunk name is "@" and its path).
    template <class Handler>
    protected_function_result script(std::string_view code, Handler&& on_error, const std::string& chunkname,
                                     load_mode mode = load_mode::any)
    {
        protected_function_result result = RunText(code, chunkname, mode);
        if (result.valid())
            return result;
        return on_error(L, std::move(result));
    }

    // luaL_requiref of `open` under `name`; the module value it leaves.
    object require(const std::string& name, lua_CFunction open, bool createGlobal = true);

protected:
    state_view() noexcept : L(nullptr) {}
    // Takes `state` with references to its registry and globals tables.
    void Bind(lua_State* state);
    protected_function_result RunFile(const std::string& path, load_mode mode);
    protected_function_result RunText(std::string_view code, const std::string& chunkname, load_mode mode);

    lua_State* L;
    table Registry;
    table Globals;
};

// While it lives, the states that `sol::state` makes on the calling thread
// allocate through `function` with `data`, in place of the allocator of
// luaL_newstate; each state keeps the allocator it was made with, so `data`
// must outlive it. Scopes nest. Tests make Lua allocations fail through it.
class state_allocator_scope
{
public:
    state_allocator_scope(lua_Alloc function, void* data) noexcept;
    ~state_allocator_scope();
    state_allocator_scope(const state_allocator_scope&) = delete;
    state_allocator_scope& operator=(const state_allocator_scope&) = delete;

private:
    lua_Alloc SavedFunction;
    void* SavedData;
};

class state : public state_view
{
public:
    // Its set-up runs in a protected call: a state that cannot be completed
    // is closed and std::bad_alloc or sol::error thrown.
    explicit state(lua_CFunction panic = &default_at_panic);
    state(const state&) = delete;
    state& operator=(const state&) = delete;
    ~state();

private:
    void Close() noexcept;

    // Outlives the Lua state, which allocates through it until it is closed.
    std::unique_ptr<detail::StateAllocation> Allocation;
};

} // namespace sol
