#pragma once

// The hive's tables and how a file is recognised as a hive of ours, of which version.

#include <QByteArray>
#include <sqlite3.h>

namespace varnhold::hive {

// The version this code writes.
constexpr int kSchemaVersion = 1;

// The statements that make an empty database file a hive of the current version: durable WAL
// settings, then the tables, the change-record triggers, the application id and the version
// in one transaction.
QByteArray creationScript();

// The current version's tables alone, for an in-memory hive.
const char* currentSchema();

enum class Verdict {
    Ours,       // a hive of a version this code knows
    NotOurs,    // not a database, another program's, or an unknown layout or newer version
    Unreadable, // could not be read at all (permissions, I/O): `rc` says why
};

struct Check {
    Verdict verdict;
    int version = 0;
    int rc = SQLITE_OK; // SQLite's code when it could not be read
};

// Looks at a database through reads only: is it a hive of ours, and which version.
Check checkHive(sqlite3* db);

// Brings a hive of an older version to the current one in one transaction. SQLITE_OK, or the
// code of what failed (then nothing was changed).
int upgrade(sqlite3* db);

} // namespace varnhold::hive
