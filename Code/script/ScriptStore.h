// The entry point of the script runtime: one script context per namespace,
// the store's network state and authority flag, and the three text channels
// through which the store reports what happens.
#pragma once

#include "core/Containers.h"
#include "core/UniquePointer.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace Brimtal
{

class NetState;
class ScriptContext;

// A class with virtual functions and no virtual destructor is what
// -Wnon-virtual-dtor warns about; a store is never destroyed through a base
// pointer, so the warning is off for it in the programs that include it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class ScriptStore
{
public:
    explicit ScriptStore(bool authority);
    // Not virtual: a store is never destroyed through a base pointer.
    ~ScriptStore();

    ScriptStore(const ScriptStore&) = delete;
    ScriptStore& operator=(const ScriptStore&) = delete;

    // The channels write every byte of the text, then a line end, and flush:
    // script output and progress to standard output, failures to standard error.
    virtual void Print(const std::string& text);
    virtual void Info(const std::string& text);
    virtual void Error(const std::string& text);
    // Decorates a context that CreateContext has just made and named; the
    // built-in body adds "Vec3" and "print".
    virtual void RegisterExtensions(ScriptContext& context);

    // Runs every top-level ".lua" regular file of the folder in the context
    // named after its stem, after that namespace's network-object scripts on
    // an authoritative store; returns how many ran without error. Creates the
    // folder and the folder "db" of the working directory when missing. Only
    // the standard library's file-system errors leave it.
    int LoadScripts(const std::filesystem::path& directory);
    // Loads every ".lua" regular file anywhere below
    // <directory>/<namespace>/net_objects as a network-object script of the
    // context.
    void LoadNetObjects(const std::filesystem::path& directory, ScriptContext& context);
    // The context of the namespace, created when missing; null when it cannot
    // be made, and null with a line on the error channel when the namespace is
    // no plain file name ("", ".", "..", or one that holds a path separator or
    // a control character). The store keeps owning it until Reset or
    // destruction.
    ScriptContext* CreateContext(const String& ns);

    std::shared_ptr<NetState> GetNetState() const noexcept { return State; }
    bool IsAuthority() const noexcept { return Authority; }
    // Destroys every context and empties the network state, which stays the
    // one the contexts made afterwards share.
    void Reset() noexcept;
    uint32_t NextId() noexcept { return IdCounter++; }

private:
    // A definitions load that runs out of memory takes back the contexts it
    // made (CloseContext), so that the stream loads again as if for the
    // first time.
    friend class NetState;

    // True when `name` can name a context: a plain file name.
    static bool IsPlainName(std::string_view name) noexcept;
    bool HasContext(const String& ns) const noexcept { return Contexts.find(ns) != Contexts.end(); }
    // Destroys the context of the namespace, if there is one.
    void CloseContext(const String& ns) noexcept;
    ScriptContext* AddContext(const String& ns);
    bool LoadScript(const std::filesystem::path& directory, const std::filesystem::path& file);
    void ReleaseContexts() noexcept;

    Map<String, UniquePointer<ScriptContext>> Contexts;
    std::shared_ptr<NetState> State;
    uint32_t IdCounter = 1;
    bool Authority : 1;
};
#pragma GCC diagnostic pop

} // namespace Brimtal
