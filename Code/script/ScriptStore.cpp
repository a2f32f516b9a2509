#include "script/ScriptStore.h"

#include "binding/ProtectedOperations.h"
#include "script/NetState.h"
#include "script/QuotedText.h"
#include "script/ScriptContext.h"
#include "script/ScriptPrint.h"
#include "script/Vec3Type.h"

#include <exception>
#include <iostream>
#include <string_view>
#include <utility>

namespace Brimtal
{

namespace fs = std::filesystem;

namespace
{

void WriteLine(std::ostream& stream, const std::string& text)
{
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    stream << std::endl;
}

void CreateMissingDirectory(const fs::path& directory)
{
    if (!fs::is_directory(directory))
        fs::create_directory(directory);
}

// Only regular files, also through links, whose extension is exactly ".lua"
// are scripts: opening a pipe or a device would wait for a writer, or read
// without end.
bool IsScriptFile(const fs::directory_entry& entry)
{
    return fs::is_regular_file(entry.status()) && entry.path().extension() == ".lua";
}

} // namespace

ScriptStore::ScriptStore(bool authority)
    : State(std::allocate_shared<NetState>(StlAllocator<NetState>(), this)), Authority(authority)
{
}

ScriptStore::~ScriptStore()
{
    ReleaseContexts();
}

void ScriptStore::Print(const std::string& text)
{
    WriteLine(std::cout, text);
}

void ScriptStore::Info(const std::string& text)
{
    WriteLine(std::cout, text);
}

void ScriptStore::Error(const std::string& text)
{
    WriteLine(std::cerr, text);
}

void ScriptStore::RegisterExtensions(ScriptContext& context)
{
    RegisterVec3(context.GetLua());
    RegisterPrint(*this, context.GetLua());
}

int ScriptStore::LoadScripts(const fs::path& directory)
{
    CreateMissingDirectory(directory);
    CreateMissingDirectory("db");
    int loaded = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory))
    {
        if (IsScriptFile(entry) && LoadScript(directory, entry.path()))
            ++loaded;
    }
    return loaded;
}

bool ScriptStore::LoadScript(const fs::path& directory, const fs::path& file)
{
    ScriptContext* context = CreateContext(String(UpToFirstNul(file.stem().string())));
    if (context == nullptr)
        return false;
    if (Authority)
        LoadNetObjects(directory, *context);
    const ScriptContext::ExecutionResult result = context->ExecuteFile(file);
    const std::string name = QuotedText(file.filename().string());
    if (!result.Success)
    {
        Error("Failed to execute initialization " + name + "\n" + std::string(UpToFirstNul(result.Error)));
        return false;
    }
    Info("Initialization executed " + name);
    return true;
}

void ScriptStore::LoadNetObjects(const fs::path& directory, ScriptContext& context)
{
    const fs::path folder = directory / ToStdString(context.GetNamespace()) / "net_objects";
    if (!fs::is_directory(folder))
        return;
    // Recorded paths start with the scripts folder's own name.
    const fs::path base = directory.parent_path();
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
    {
        if (!IsScriptFile(entry))
            continue;
        const ScriptContext::LoadResult result =
            context.LoadNetObject(entry.path(), entry.path().lexically_relative(base).string());
        if (result.HasError)
            Error("Failed to load network object " + QuotedText(entry.path().string()) + "\n" +
                  std::string(UpToFirstNul(result.Error)));
    }
}

// A namespace names the database file db/<namespace>.db and the folder of its
// network-object scripts, so it must be one plain file name: a separator, "."
// or ".." would reach another namespace's files or those above the scripts
// folder, and a NUL byte would cut the name that the module "sqlite3" reads.
bool ScriptStore::IsPlainName(std::string_view name) noexcept
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (const char c : name)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\')
            return false;
    }
    return true;
}

void ScriptStore::CloseContext(const String& ns) noexcept
{
    Contexts.erase(ns);
}

ScriptContext* ScriptStore::CreateContext(const String& ns)
{
    const std::string_view name(ns.data(), ns.size());
    if (!IsPlainName(name))
    {
        Error("Refusing a script context with namespace " + VisibleText(name) + ": not a plain file name");
        return nullptr;
    }
    auto found = Contexts.find(ns);
    if (found != Contexts.end())
    {
        Error("Creating a script context with namespace " + ToStdString(ns) + " but already exists !");
        return found->second.get();
    }
    try
    {
        return AddContext(ns);
    }
    catch (const std::exception&)
    {
        // A context that could not be completed is not kept.
        Contexts.erase(ns);
        return nullptr;
    }
}

ScriptContext* ScriptStore::AddContext(const String& ns)
{
    UniquePointer<ScriptContext> created = MakeUnique<ScriptContext>(ns, IsAuthority(), State);
    if (!created)
        return nullptr;
    ScriptContext* context = created.get();
    Contexts.emplace(ns, std::move(created));
    sol::detail::RunProtected(context->GetLua().lua_state(), [&] {
        context->GetLua().registry()["PLUGIN_NAME"] = ns.c_str();
        RegisterExtensions(*context);
    });
    return context;
}

void ScriptStore::Reset() noexcept
{
    ReleaseContexts();
    State->Reset();
    IdCounter = 1;
}

void ScriptStore::ReleaseContexts() noexcept
{
    // Proxies go first, while the Lua states of their values are open. Each
    // context then closes its Lua state: the objects that scripts held die
    // with their types and the network state still in place, and the types die
    // after them, while the state that their Lua references belong to is open.
    State->ReleaseOwnedObjects();
    Contexts.clear();
}

} // namespace Brimtal
