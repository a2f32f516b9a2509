/*
 * Manages the stack values of a protected call's result and makes the call itself. The message
 * handler sits below the function and is removed afterwards, so the result covers only the call's
 * values.
 */
#include "binding/ProtectedFunction.h"

#include "binding/DefaultHandlers.h"

namespace sol
{

protected_function_result& protected_function_result::operator=(protected_function_result&& other) noexcept
{
    if (this != &other)
    {
        // Drops the values this result already held before taking over the other's. Zeroing the
        // other's count stops its destructor from popping them again.
        Pop();
        State = other.State;
        Index = other.Index;
        Count = std::exchange(other.Count, 0);
        Status = other.Status;
    }
    return *this;
}

protected_function_result::~protected_function_result()
{
    Pop();
}

// The values are popped when they are still on top; code that has already
// removed them (or cleared the stack) leaves nothing to pop.
void protected_function_result::Pop() noexcept
{
    if (State == nullptr || Count == 0)
        return;
    // For example, Index 4 and Count 3 give last 6. If the top is 6, settop 3 removes all three at
    // once.
    const int last = Index + Count - 1;
    const int top = lua_gettop(State);
    if (last == top)
        lua_settop(State, Index - 1);
    else if (last < top)
    {
        // Other values were pushed above, so each removal at Index shifts the rest down. When last
        // is above top, the values are already gone.
        for (int i = 0; i < Count; ++i)
            lua_remove(State, Index);
    }
    Count = 0;
}

namespace detail
{

protected_function_result CallProtected(lua_State* L, int argumentCount, bool hasHandler)
{
    const int functionIndex = lua_gettop(L) - argumentCount;
    // For example, 2 arguments with top 5 put the function at 3 and the handler at 2. An index of
    // 0 tells lua_pcall there is no handler.
    const int handlerIndex = hasHandler ? functionIndex - 1 : 0;
    const int status = lua_pcall(L, argumentCount, LUA_MULTRET, handlerIndex);
    if (hasHandler)
        lua_remove(L, handlerIndex);
    // Removing the handler shifts the results down, so they start at its old index.
    const int first = hasHandler ? handlerIndex : functionIndex;
    return protected_function_result(L, first, lua_gettop(L) - first + 1, static_cast<call_status>(status));
}

reference DefaultHandler(lua_State* L)
{
    lua_rawgetp(L, LUA_REGISTRYINDEX, &DefaultHandlerKey);
    reference handler(L, -1);
    lua_pop(L, 1);
    return handler;
}

} // namespace detail
} // namespace sol
