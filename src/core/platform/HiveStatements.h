/*
 * Prepares the fixed SQL through which a hive's transactions, keys, values and change numbers are
 * read and written, and keeps the results for one connection. prepare() has to return true before
 * a statement is run. A write then goes begin, findKey or insertKey, upsertValue or removeValue,
 * and commit or rollback.
 */
#pragma once

#include "core/platform/Sqlite.h"

namespace varnhold::hive {

// Every statement the hive runs, prepared once per connection.
struct Statements {
    sqlite::Statement begin, commit, rollback, dataVersion, countValues, loadKey, findKey,
        insertKey, upsertValue, removeValue, listKeys, dumpAll, newestChange, changesSince,
        pointValue;

    // False when any of them could not be prepared (then none may be used).
    bool prepare(sqlite3* c)
    {
        using sqlite::prepare;
        // IMMEDIATE takes the write lock at the start, so a busy database is reported here and not
        // halfway through the writes.
        begin = prepare(c, "BEGIN IMMEDIATE");
        commit = prepare(c, "COMMIT");
        rollback = prepare(c, "ROLLBACK");
        dataVersion = prepare(c, "PRAGMA data_version");
        countValues = prepare(c, "SELECT count(*) FROM hive_keys k JOIN hive_values v"
                                 " ON v.key = k.id WHERE k.path = ?1");
        // The LEFT JOIN tells an empty key from a missing one: the first gives one row with a null
        // name, the second no row.
        loadKey = prepare(c, "SELECT v.name, v.data FROM hive_keys k LEFT JOIN hive_values v"
                             " ON v.key = k.id WHERE k.path = ?1 ORDER BY v.name");
        findKey = prepare(c, "SELECT id FROM hive_keys WHERE path = ?1");
        // For a path that exists this inserts nothing and sqlite3_changes() is 0, so a caller can
        // tell what it created.
        insertKey = prepare(c, "INSERT INTO hive_keys (path) VALUES (?1)"
                               " ON CONFLICT (path) DO NOTHING");
        upsertValue = prepare(c, "INSERT INTO hive_values (key, name, data) VALUES (?1, ?2, ?3)"
                                 " ON CONFLICT (key, name) DO UPDATE SET data = excluded.data");
        removeValue = prepare(c, "DELETE FROM hive_values WHERE key = ?1 AND name = ?2");
        listKeys = prepare(c, "SELECT path FROM hive_keys ORDER BY path");
        dumpAll = prepare(c, "SELECT k.path, v.name, v.data FROM hive_keys k LEFT JOIN hive_values"
                             " v ON v.key = k.id ORDER BY k.path, v.name");
        // coalesce gives 0 while no change is recorded, so there is a row to read even then.
        newestChange = prepare(c, "SELECT coalesce(max(seq), 0) FROM hive_changes");
        changesSince = prepare(c, "SELECT seq, path, name FROM hive_changes WHERE seq > ?1"
                                  " ORDER BY seq");
        pointValue = prepare(c, "SELECT v.data FROM hive_keys k JOIN hive_values v"
                                " ON v.key = k.id WHERE k.path = ?1 AND v.name = ?2");
        return begin && commit && rollback && dataVersion && countValues && loadKey && findKey &&
               insertKey && upsertValue && removeValue && listKeys && dumpAll && newestChange &&
               changesSince && pointValue;
    }
};

} // namespace varnhold::hive
