// The limits of every connection that the module "sqlite3" opens: the SQL of
// a script reaches no file but the connection's own database (and the
// engine's anonymous temporary ones), loads no native code and changes no
// setting that the other connections of the process share.
#pragma once

#include <sqlite3.h>

namespace Brimtal
{

// Returns SQLITE_OK, or the code of the first setting that the connection
// refused.
int confine_connection(sqlite3* connection);

} // namespace Brimtal
