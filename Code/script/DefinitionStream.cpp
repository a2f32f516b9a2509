// The definitions stream: the network-object scripts of every namespace,
// written by the authoritative state and loaded by a proxy state.
#include "core/Serialization.h"
#include "script/NetState.h"
#include "script/QuotedText.h"
#include "script/ReceivedScriptsFolder.h"
#include "script/ScriptContext.h"
#include "script/ScriptStore.h"

#include <climits>
#include <cstddef>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace Brimtal
{

namespace fs = std::filesystem;

namespace
{

// The least a namespace (its name and file count) and a file (its path and
// source) take on the wire: two VarInts of one group.
constexpr uint64_t MinimumNamespaceBits = 16;
constexpr uint64_t MinimumFileBits = 16;

// The most folders a received path may pass through: the final removal of
// the working folder holds one open folder per level.
constexpr size_t MaxPathDepth = 255;

// Why a received path may not be written below the working folder; null
// when it may.
const char* RefusalOf(const String& path, const fs::path& folder)
{
    if (path.empty())
        return "it is empty";
    if (path.find('\0') != String::npos)
        return "it holds a NUL byte";
    const fs::path relative(ToStdString(path));
    if (relative.has_root_name() || relative.has_root_directory())
        return "it is rooted";
    size_t elements = 0;
    for (const fs::path& element : relative)
    {
        if (element == "..")
            return "it holds the element \"..\"";
        ++elements;
    }
    // A file whose path the platform cannot open would never load.
    if (elements - 1 > MaxPathDepth || (folder / relative).native().size() >= PATH_MAX)
        return "it is too long or too deep";
    return nullptr;
}

const char* const DefinitionsStream = "definitions stream";

struct ReceivedFile
{
    String Path;
    String Source;
};

struct ReceivedNamespace
{
    String Name;
    Vector<ReceivedFile> Files;
};

// The whole stream, read before any of it is loaded: scripts that loaded and
// contexts made cannot be taken back, so a stream cut short loads nothing and
// a later load reads it from its start. Empty when the buffer ends inside it,
// or when a count is more than the bits left can hold.
std::optional<Vector<ReceivedNamespace>> ReadDefinitions(BitReader& reader)
{
    const uint64_t namespaceCount = ReadVarInt(reader);
    if (reader.HasFailed() || !reader.CanHold(namespaceCount, MinimumNamespaceBits))
        return std::nullopt;
    // The lists grow by what was read, not by the counts.
    Vector<ReceivedNamespace> received;
    for (uint64_t n = 0; n < namespaceCount; ++n)
    {
        ReceivedNamespace& ns = received.emplace_back();
        ns.Name = String(UpToFirstNul(ReadString(reader)));
        const uint64_t fileCount = ReadVarInt(reader);
        if (reader.HasFailed() || !reader.CanHold(fileCount, MinimumFileBits))
            return std::nullopt;
        for (uint64_t f = 0; f < fileCount; ++f)
        {
            ReceivedFile& file = ns.Files.emplace_back();
            file.Path = ReadString(reader);
            file.Source = ReadString(reader);
            if (reader.HasFailed())
                return std::nullopt;
        }
    }
    return received;
}

} // namespace

// What one definitions load adds to the store: the contexts it makes, and
// the types it appends to namespaces that had some before. Unless the load
// keeps them, they are taken back, so that a load that ran out of memory
// half way leaves the store as it found it and the stream, read again,
// loads whole.
class NetState::ReceivedDefinitions
{
public:
    explicit ReceivedDefinitions(NetState& state) : State(state) {}
    ReceivedDefinitions(const ReceivedDefinitions&) = delete;
    ReceivedDefinitions& operator=(const ReceivedDefinitions&) = delete;
    ~ReceivedDefinitions()
    {
        if (Kept)
            return;
        for (auto entry = Added.rbegin(); entry != Added.rend(); ++entry)
        {
            if (entry->Made)
            {
                State.Store->CloseContext(entry->Name);
                continue;
            }
            const auto found = State.Definitions.find(entry->Name);
            if (found != State.Definitions.end() && found->second.size() > entry->Types)
            {
                Vector<DefinitionEntry>& entries = found.value();
                entries.erase(entries.begin() + static_cast<ptrdiff_t>(entry->Types), entries.end());
            }
        }
    }

    // The namespace's context, made when it has none; null for a refused
    // name, which CreateContext reports. A context that could not be made
    // for a name that may have one is a memory failure.
    ScriptContext* Context(const String& ns)
    {
        const auto types = State.Definitions.find(ns);
        Added.push_back(Namespace{ns, !State.Store->HasContext(ns),
                                  types != State.Definitions.end() ? types->second.size() : 0});
        ScriptContext* context = State.Store->CreateContext(ns);
        if (context == nullptr && ScriptStore::IsPlainName(std::string_view(ns.data(), ns.size())))
            throw std::bad_alloc();
        return context;
    }
    void Keep() noexcept { Kept = true; }

private:
    struct Namespace
    {
        String Name;
        // Its context was made by this load.
        bool Made;
        // How many types it had before.
        size_t Types;
    };

    NetState& State;
    Vector<Namespace> Added;
    bool Kept = false;
};

// A load takes the stream whole or not at all, so it is written whole or
// taken back whole.
void NetState::SerializeDefinitions(BitWriter& writer) const
{
    if (writer.HasFailed())
        return;
    const uint64_t start = writer.GetBitPosition();
    WriteVarInt(writer, Definitions.size());
    for (const auto& [ns, entries] : Definitions)
    {
        WriteText(writer, ns);
        WriteVarInt(writer, entries.size());
        for (const DefinitionEntry& entry : entries)
        {
            WriteText(writer, entry.Path);
            WriteText(writer, entry.Source);
        }
    }
    if (writer.HasFailed())
        writer.Rewind(start);
}

void NetState::LoadDefinitions(BitReader& reader)
{
    ReceivedScriptsFolder folder;
    LoadRecords(*Store, reader, DefinitionsStream, [this, &folder](BitReader& records, uint64_t&) {
        const std::optional<Vector<ReceivedNamespace>> received = ReadDefinitions(records);
        if (!received)
            return RecordRead::Cut();
        ReceivedDefinitions added(*this);
        for (const ReceivedNamespace& ns : *received)
        {
            // A refused namespace has reported itself; its files are skipped.
            ScriptContext* context = added.Context(ns.Name);
            for (const ReceivedFile& file : ns.Files)
            {
                if (context != nullptr)
                    LoadReceivedScript(folder, *context, file.Path, file.Source);
            }
        }
        added.Keep();
        return RecordRead::End();
    });
    // Also after a memory failure: the scripts written so far go.
    if (const std::error_code error = folder.Remove())
        GuardStreamLoad(*Store, DefinitionsStream, [&] {
            Store->Error("Cannot remove the folder of received scripts " + QuotedText(folder.GetPath().string()) +
                         ": " + error.message());
        });
}

void NetState::LoadReceivedScript(ReceivedScriptsFolder& folder, ScriptContext& context, const String& path,
                                  const String& source)
{
    if (const char* refusal = RefusalOf(path, folder.GetPath()))
    {
        Store->Error("Refused the received network object path " + VisibleText(ToStdString(path)) + ": " + refusal);
        return;
    }
    const ReceivedScriptsFolder::OpenResult opened = folder.Open();
    if (!opened.Opened)
    {
        if (!opened.Problem.empty())
            Store->Error(opened.Problem);
        return;
    }
    const fs::path relative(ToStdString(path));
    // Only the bytes that were written run, and only once they are on disk:
    // the file is not read back, so nothing planted in its place can run.
    if (const std::error_code error = folder.Write(relative, source))
    {
        Store->Error("Cannot write the received network object script " + VisibleText(ToStdString(path)) + ": " +
                     error.message());
        return;
    }
    const ScriptContext::LoadResult result =
        context.LoadNetObject(source, folder.GetPath() / relative, relative.stem().string());
    // The whole load is taken back and read again once memory is back.
    if (result.OutOfMemory)
        throw std::bad_alloc();
    if (result.HasError)
        Store->Error(std::string(UpToFirstNul(result.Error)));
}

} // namespace Brimtal
