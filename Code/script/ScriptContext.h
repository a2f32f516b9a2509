// One namespace's Lua state with everything its scripts see: the usertypes of
// the network objects, the allowed standard libraries, the module "sqlite3"
// and the store's extensions. It runs script files and loads network-object
// scripts into object types of the store's network state.
#pragma once

#include "binding/Sol.h"
#include "core/Containers.h"

#include <filesystem>
#include <memory>
#include <string>

namespace Brimtal
{

class NetState;
struct NetObject;

class ScriptContext
{
public:
    struct ExecutionResult
    {
        bool Success;
        String Error;
    };

    struct LoadResult
    {
        bool HasError;
        // True exactly when the object type was recorded.
        bool Loaded;
        String Error;
        // The type could not be built for want of memory, the script having
        // run: the same load may succeed once memory is back.
        bool OutOfMemory = false;
    };

    // Raises sol::error or std::bad_alloc when the Lua state cannot be set up.
    ScriptContext(String ns, bool authority, std::shared_ptr<NetState> state);
    // Marks the Lua state as closing before it closes (IsClosing).
    ~ScriptContext();

    ScriptContext(const ScriptContext&) = delete;
    ScriptContext& operator=(const ScriptContext&) = delete;

    // Runs a file of Lua source text; a precompiled chunk is refused. A
    // failure's error text names the kind of failure and, for a failed run,
    // carries the traceback; running out of memory is such a failure, with
    // an empty text when not even that can be had.
    ExecutionResult ExecuteFile(const std::filesystem::path& file) noexcept;
    // Runs a network-object script with the global "OBJECT" set to a fresh
    // declaration table and records the object type built from that table
    // in the network state, with `path` and the script's text. A type with
    // more replicated properties than an object record can count is refused
    // with an error, and so is a script whose path or text is longer than
    // the definitions stream carries whole (FitsInString): it gets no type
    // id, so that every proxy numbers the types as this store does.
    LoadResult LoadNetObject(const std::filesystem::path& file, const std::string& path);
    // As above, with the script's text given: `source` runs under the chunk
    // name of `file`, which is not read, and becomes the entry's text.
    LoadResult LoadNetObject(const String& source, const std::filesystem::path& file, const std::string& path);
    // NewFromClassTable of the global named `typeName`: the new object, or
    // empty.
    std::shared_ptr<NetObject> CreateObject(const String& typeName);

    const String& GetNamespace() const noexcept { return Namespace; }
    std::shared_ptr<NetState> GetNetState() const noexcept { return State; }
    bool IsAuthority() const noexcept { return Authority; }
    sol::state& GetLua() noexcept { return Lua; }

    // True while the context's Lua state closes. Lua then gives new userdata
    // no finalizer, so nothing that holds a shared owner may be pushed.
    static bool IsClosing(lua_State* L) noexcept;

private:
    // Everything a new context's scripts see, registered in one protected
    // call: a failure (out of memory, above all) leaves the constructor as
    // sol::error, and the state is closed.
    void SetUpState();
    // Runs the chunk that `run` loads and calls, reporting as ExecuteFile does.
    template <class Run>
    ExecutionResult Execute(Run&& run) noexcept;
    // As ExecuteFile, with the file's text given: `source` runs under the
    // chunk name of `file`, which is not read.
    ExecutionResult ExecuteText(const String& source, const std::filesystem::path& file) noexcept;
    // LoadNetObject from the file, or from `source` when it is given.
    LoadResult LoadDeclaration(const std::filesystem::path& file, const std::string& path, const String* source);
    void RegisterNetTypes();
    void RegisterIsAuthority();
    void OpenLibraries();
    void AnchorObjectTypeRelease();
    void ClearDeclaration() noexcept;
    static int ReleaseObjectTypes(lua_State* L);

    std::shared_ptr<NetState> State;
    bool Authority;
    String Namespace;
    // Declared last so that it closes first: objects that die while the state
    // closes still reach their types and the network state. Its panic
    // function returns and Lua then ends the process; no operation of the
    // context leaves an error outside a protected call.
    sol::state Lua;
};

} // namespace Brimtal
