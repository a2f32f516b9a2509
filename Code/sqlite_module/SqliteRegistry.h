// The registry keys under which the module "sqlite3" keeps its metatables and
// its connection table in every Lua state that opens it.
#pragma once

namespace Brimtal
{

inline constexpr const char* database_type = ":sqlite3";
inline constexpr const char* statement_type = ":sqlite3:vm";
inline constexpr const char* backup_type = ":sqlite3:bu";
inline constexpr const char* context_type = ":sqlite3:ctx";

// Private metatables of the finalizer guards of database, statement and backup
// objects.
inline constexpr const char* database_guard_type = ":sqlite3:guard";
inline constexpr const char* statement_guard_type = ":sqlite3:vm:guard";
inline constexpr const char* backup_guard_type = ":sqlite3:bu:guard";

// The checked_statement of the Lua state, one however often the module is
// opened in it: each opening sets the finalizer of the statement guards, which
// must forget statements for the methods of every opening.
inline constexpr const char* checked_statement_key = ":sqlite3:vm:checked";

// Weak-valued table: light userdata of each open connection -> the database
// object that holds it. Its finalizer closes the databases still open when the
// Lua state closes.
inline constexpr const char* connection_table = ":sqlite3:connections";

} // namespace Brimtal
