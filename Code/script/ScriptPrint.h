// The scripts' "print": one line through the owning store's Print channel,
// prefixed with the context's namespace.
#pragma once

#include "binding/Sol.h"

namespace Brimtal
{

class ScriptStore;

// Writes "[script:<namespace>] " and the arguments, each through the current
// global "tostring" and separated by tabs. Nothing is written when one of them
// has no text; an error raised by "tostring" leaves the call unwritten.
int ScriptPrint(ScriptStore& store, lua_State* L);

// Sets the global "print" of the state to ScriptPrint over `store`.
void RegisterPrint(ScriptStore& store, sol::state& lua);

} // namespace Brimtal
