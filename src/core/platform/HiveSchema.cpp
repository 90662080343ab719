#include "core/platform/HiveSchema.h"

#include "core/platform/Sqlite.h"

#include <QString>
#include <QStringList>
#include <array>
#include <map>

namespace varnhold::hive {

namespace {

using sqlite::Use;

// Marks a database as a hive of ours ("Vrnh"); a file with any other id is not touched.
constexpr int kApplicationId = 0x56726e68;

// The layout of every schema version, as it was created; index = version.
constexpr std::array<const char*, kSchemaVersion + 1> kSchema = {
    nullptr,
    "CREATE TABLE hive_keys (id INTEGER PRIMARY KEY, path BLOB NOT NULL UNIQUE);"
    "CREATE TABLE hive_values (key INTEGER NOT NULL REFERENCES hive_keys (id),"
    " name BLOB NOT NULL, data BLOB NOT NULL, PRIMARY KEY (key, name)) WITHOUT ROWID;"
    // Every change, newest last (name NULL: the key itself), so another process can bring
    // its cache up to date name by name. Triggers keep it, whoever writes.
    "CREATE TABLE hive_changes (seq INTEGER PRIMARY KEY, path BLOB, name BLOB);"
    "CREATE TRIGGER hive_value_added AFTER INSERT ON hive_values BEGIN"
    " INSERT INTO hive_changes (path, name) VALUES"
    " ((SELECT path FROM hive_keys WHERE id = NEW.key), NEW.name); END;"
    "CREATE TRIGGER hive_value_changed AFTER UPDATE ON hive_values BEGIN"
    " INSERT INTO hive_changes (path, name) VALUES"
    " ((SELECT path FROM hive_keys WHERE id = OLD.key), OLD.name),"
    " ((SELECT path FROM hive_keys WHERE id = NEW.key), NEW.name); END;"
    "CREATE TRIGGER hive_value_removed AFTER DELETE ON hive_values BEGIN"
    " INSERT INTO hive_changes (path, name) VALUES"
    " ((SELECT path FROM hive_keys WHERE id = OLD.key), OLD.name); END;"
    "CREATE TRIGGER hive_key_added AFTER INSERT ON hive_keys BEGIN"
    " INSERT INTO hive_changes (path, name) VALUES (NEW.path, NULL); END;"
    "CREATE TRIGGER hive_key_changed AFTER UPDATE ON hive_keys BEGIN"
    " INSERT INTO hive_changes (path, name) VALUES (OLD.path, NULL), (NEW.path, NULL); END;"
    "CREATE TRIGGER hive_key_removed AFTER DELETE ON hive_keys BEGIN"
    " INSERT INTO hive_changes (path, name) VALUES (OLD.path, NULL); END;"
    "CREATE TRIGGER hive_changes_pruned AFTER INSERT ON hive_changes BEGIN"
    " DELETE FROM hive_changes WHERE seq <= NEW.seq - 10000; END;",
};

// The statements that bring a file from version `from` to `from + 1`, all run in one
// transaction with the new user_version.
struct Upgrade {
    int from;
    const char* sql;
};
constexpr std::array<Upgrade, 0> kUpgrades = {};

// The schema objects of a database, as one comparable text; nullopt (and `rc`) on failure.
std::optional<QString> layoutOf(sqlite3* db, int& rc)
{
    sqlite::Statement statement = sqlite::prepare(
        db,
        "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_schema ORDER BY type, name");
    if (!statement) {
        rc = sqlite::lastError(db);
        return std::nullopt;
    }
    Use use(statement.get());
    QStringList rows;
    while ((rc = use.step()) == SQLITE_ROW)
        rows << use.text(0) + QLatin1Char('\x1f') + use.text(1) + QLatin1Char('\x1f') +
                    use.text(2) + QLatin1Char('\x1f') + use.text(3);
    if (rc != SQLITE_DONE)
        return std::nullopt;
    return rows.join(QLatin1Char('\x1e'));
}

// The layout a file of `version` must have: that version's schema made in memory.
const QString& expectedLayout(int version)
{
    static std::map<int, QString> layouts;
    auto found = layouts.find(version);
    if (found != layouts.end())
        return found->second;
    QString layout;
    sqlite::Connection db = sqlite::openMemory();
    int rc = SQLITE_OK;
    if (db && sqlite3_exec(db.get(), kSchema[version], nullptr, nullptr, nullptr) == SQLITE_OK)
        layout = layoutOf(db.get(), rc).value_or(QString());
    return layouts.emplace(version, layout).first->second;
}

bool meansNotOurs(int rc)
{
    const int primary = rc & 0xff;
    // SQLITE_READONLY here is a hot journal a read-only connection may not roll back: a
    // hive of ours (always WAL) never has one.
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || primary == SQLITE_READONLY ||
           primary == SQLITE_FORMAT || primary == SQLITE_SCHEMA;
}

} // namespace

QByteArray creationScript()
{
    return QByteArray("PRAGMA synchronous = FULL; PRAGMA journal_mode = WAL; BEGIN IMMEDIATE; ") +
           kSchema[kSchemaVersion] +
           " PRAGMA application_id = " + QByteArray::number(kApplicationId) +
           "; PRAGMA user_version = " + QByteArray::number(kSchemaVersion) + "; COMMIT;";
}

const char* currentSchema()
{
    return kSchema[kSchemaVersion];
}

Check checkHive(sqlite3* db)
{
    auto failed = [](int rc) {
        return Check{meansNotOurs(rc) ? Verdict::NotOurs : Verdict::Unreadable, 0, rc};
    };
    sqlite3_int64 id = 0;
    if (int rc = sqlite::queryNumber(db, "PRAGMA application_id", id); rc != SQLITE_OK)
        return failed(rc);
    if (id != kApplicationId)
        return {Verdict::NotOurs};
    sqlite3_int64 version = 0;
    if (int rc = sqlite::queryNumber(db, "PRAGMA user_version", version); rc != SQLITE_OK)
        return failed(rc);
    if (version < 1 || version > kSchemaVersion || !kSchema[version])
        return {Verdict::NotOurs};
    int rc = SQLITE_OK;
    const std::optional<QString> layout = layoutOf(db, rc);
    if (!layout)
        return failed(rc);
    if (*layout != expectedLayout(int(version)))
        return {Verdict::NotOurs};
    return {Verdict::Ours, int(version)};
}

int upgrade(sqlite3* db)
{
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return sqlite::lastError(db);
    sqlite3_int64 version = 0;
    int rc = sqlite::queryNumber(db, "PRAGMA user_version", version);
    for (const Upgrade& step : kUpgrades) {
        if (rc != SQLITE_OK)
            break;
        if (step.from >= version &&
            sqlite3_exec(db, step.sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            rc = sqlite::lastError(db);
    }
    if (rc == SQLITE_OK && version < kSchemaVersion) {
        const QByteArray set = "PRAGMA user_version = " + QByteArray::number(kSchemaVersion);
        if (sqlite3_exec(db, set.constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
            rc = sqlite::lastError(db);
    }
    if (rc == SQLITE_OK && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK)
        return SQLITE_OK;
    rc = rc == SQLITE_OK ? sqlite::lastError(db) : rc;
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return rc;
}

} // namespace varnhold::hive
