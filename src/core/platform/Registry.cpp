#include "core/platform/Registry.h"

#include "core/platform/SharedFile.h"
#include "core/platform/ValueTable.h"
#include "core/platform/WalIndexWatch.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QStringList>
#include <QUrl>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnhold {

namespace {

// Marks a database as a hive of ours ("Vrnh"); a file with any other id is not touched.
constexpr int kApplicationId = 0x56726e68;
constexpr int kSchemaVersion = 1;
constexpr int kDefaultBusyMilliseconds = 5000;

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

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Ends one use of a prepared statement: resets it and drops its bindings, so the bound
// buffers may go and the statement holds no read transaction open.
class Use {
public:
    explicit Use(sqlite3_stmt* statement) : statement_(statement) {}
    ~Use()
    {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    // Binds bytes that stay alive until this use ends.
    Use& bind(int index, const QByteArray& bytes)
    {
        if (bytes.isEmpty())
            sqlite3_bind_zeroblob(statement_, index, 0);
        else
            sqlite3_bind_blob(statement_, index, bytes.constData(), int(bytes.size()),
                              SQLITE_STATIC);
        return *this;
    }
    Use& bind(int index, sqlite3_int64 number)
    {
        sqlite3_bind_int64(statement_, index, number);
        return *this;
    }
    int step() { return sqlite3_step(statement_); }
    QString text(int column) const
    {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
        const int size = sqlite3_column_bytes(statement_, column);
        // QString::fromUtf8 drops a leading byte order mark, but a name may begin with U+FEFF.
        if (size >= 3 && std::memcmp(bytes, "\xEF\xBB\xBF", 3) == 0) {
            QStringDecoder decoder(QStringDecoder::Utf8,
                                   QStringDecoder::Flag::Stateless |
                                       QStringDecoder::Flag::ConvertInitialBom);
            return decoder.decode(QByteArrayView(bytes, size));
        }
        return QString::fromUtf8(bytes, size);
    }
    QByteArrayView bytes(int column) const
    {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
        return QByteArrayView(bytes, sqlite3_column_bytes(statement_, column));
    }
    bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    sqlite3_int64 number(int column) const { return sqlite3_column_int64(statement_, column); }

private:
    sqlite3_stmt* statement_;
};

Statement prepare(sqlite3* db, const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    return Statement(statement);
}

// A reason fit to follow "could not save to/read the registry file ...: ".
QString reasonFor(int rc)
{
    switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return QStringLiteral("another program kept it busy for too long");
    case SQLITE_READONLY:
    case SQLITE_PERM:
        return QStringLiteral("the file is read-only");
    case SQLITE_FULL:
        return QStringLiteral("the disk is full");
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return QStringLiteral("the file is damaged");
    case SQLITE_CANTOPEN:
        return QStringLiteral("the file cannot be opened");
    case SQLITE_IOERR:
        return QStringLiteral("a read or write error occurred (%1)")
            .arg(QString::fromUtf8(sqlite3_errstr(rc)));
    default:
        return QString::fromUtf8(sqlite3_errstr(rc));
    }
}

// Why the hive file is not used as it should be. What that means for the program is added by
// the constructor, so that a command-line tool can say the first part alone.
QString damagedText(const QString& path)
{
    return QStringLiteral("The registry file \"%1\" is damaged or was not made by this version "
                          "of Varnhold Firewall. It was left as it is.")
        .arg(path);
}

QString unusableText(const QString& path, const QString& reason)
{
    return QStringLiteral("The registry file \"%1\" cannot be used (%2).").arg(path, reason);
}

QString copiedText(const QString& path, const QString& reason)
{
    return QStringLiteral("The registry file \"%1\" can be read but not used in place (%2).")
        .arg(path, reason);
}

QString readOnlyText(const QString& path)
{
    return QStringLiteral("The registry file \"%1\" is read-only.").arg(path);
}

struct ConnectionCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// One integer of a read-only pragma or query; the step's result code when it fails.
int queryNumber(sqlite3* db, const char* sql, sqlite3_int64& out)
{
    Statement statement = prepare(db, sql);
    if (!statement)
        return sqlite3_errcode(db) == SQLITE_OK ? SQLITE_ERROR : sqlite3_extended_errcode(db);
    Use use(statement.get());
    const int rc = use.step();
    if (rc != SQLITE_ROW)
        return rc == SQLITE_DONE ? SQLITE_ERROR : rc;
    out = use.number(0);
    return SQLITE_OK;
}

// The schema objects of a database, as one comparable text; empty on failure.
std::optional<QString> layoutOf(sqlite3* db, int& rc)
{
    Statement statement = prepare(
        db,
        "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_schema ORDER BY type, name");
    if (!statement) {
        rc = sqlite3_extended_errcode(db);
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
    sqlite3* raw = nullptr;
    sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection db(raw);
    int rc = SQLITE_OK;
    if (db && sqlite3_exec(db.get(), kSchema[version], nullptr, nullptr, nullptr) == SQLITE_OK)
        layout = layoutOf(db.get(), rc).value_or(QString());
    return layouts.emplace(version, layout).first->second;
}

enum class Verdict {
    Ours,       // a hive of a version this code knows
    NotOurs,    // not a database, another program's, or an unknown layout or newer version
    Unreadable, // could not be read at all (permissions, I/O): say why
};

struct Check {
    Verdict verdict;
    int version = 0;
    QString reason;
    int rc = SQLITE_OK; // for Unreadable: SQLite's code
};

bool meansNotOurs(int rc)
{
    const int primary = rc & 0xff;
    // SQLITE_READONLY here is a hot journal a read-only connection may not roll back: a
    // hive of ours (always WAL) never has one.
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || primary == SQLITE_READONLY ||
           primary == SQLITE_FORMAT || primary == SQLITE_SCHEMA;
}

// Looks at a database through reads only: is it a hive of ours, and which version.
Check checkHive(sqlite3* db)
{
    auto failed = [](int rc) {
        return meansNotOurs(rc) ? Check{Verdict::NotOurs, 0, {}}
                                : Check{Verdict::Unreadable, 0, reasonFor(rc), rc};
    };
    sqlite3_int64 id = 0;
    if (int rc = queryNumber(db, "PRAGMA application_id", id); rc != SQLITE_OK)
        return failed(rc);
    if (id != kApplicationId)
        return {Verdict::NotOurs, 0, {}};
    sqlite3_int64 version = 0;
    if (int rc = queryNumber(db, "PRAGMA user_version", version); rc != SQLITE_OK)
        return failed(rc);
    if (version < 1 || version > kSchemaVersion || !kSchema[version])
        return {Verdict::NotOurs, 0, {}};
    int rc = SQLITE_OK;
    const std::optional<QString> layout = layoutOf(db, rc);
    if (!layout)
        return failed(rc);
    if (*layout != expectedLayout(int(version)))
        return {Verdict::NotOurs, 0, {}};
    return {Verdict::Ours, int(version), {}};
}

void syncFolder(const QString& folder)
{
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

void removeSqliteFiles(const QByteArray& file)
{
    ::unlink(file.constData());
    ::unlink((file + "-wal").constData());
    ::unlink((file + "-shm").constData());
    ::unlink((file + "-journal").constData());
}

// Builds a complete new hive beside `path` and moves it into place in one step, so a crash
// never leaves a half-made hive behind. `replaceEmpty`: `path` is an empty file to replace.
// Returns the reason when it failed; nullopt when the hive was placed, or another process
// placed one first (the caller looks again).
std::optional<QString> createHiveFile(const QString& path, bool replaceEmpty)
{
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    const QByteArray target = QFile::encodeName(info.absoluteFilePath());
    const QByteArray temp = QFile::encodeName(
        folder + QStringLiteral("/.") + info.fileName() +
        QStringLiteral(".new-%1-%2")
            .arg(::getpid())
            .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0')));

    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(temp.constData(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                                 SQLITE_OPEN_EXRESCODE,
                             nullptr);
    Connection db(raw);
    if (rc == SQLITE_OK) {
        const QByteArray build = QByteArray("PRAGMA synchronous = FULL; PRAGMA journal_mode = WAL; "
                                            "BEGIN IMMEDIATE; ") +
                                 kSchema[kSchemaVersion] +
                                 " PRAGMA application_id = " + QByteArray::number(kApplicationId) +
                                 "; PRAGMA user_version = " + QByteArray::number(kSchemaVersion) +
                                 "; COMMIT;";
        rc = sqlite3_exec(db.get(), build.constData(), nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            rc = sqlite3_extended_errcode(db.get());
    }
    // A folder that is missing or not writable says more than SQLite's "cannot open".
    const int systemError = db ? sqlite3_system_errno(db.get()) : 0;
    // Closing checkpoints the new file's WAL into it and removes the WAL.
    db.reset();
    if (rc != SQLITE_OK) {
        removeSqliteFiles(temp);
        if ((rc & 0xff) == SQLITE_CANTOPEN && systemError != 0)
            return QString::fromLocal8Bit(std::strerror(systemError));
        return reasonFor(rc);
    }

    std::optional<QString> error;
    if (!replaceEmpty) {
        if (::renameat2(AT_FDCWD, temp.constData(), AT_FDCWD, target.constData(),
                        RENAME_NOREPLACE) != 0) {
            if (errno == EINVAL || errno == ENOSYS) {
                // A file system without no-replace renames: a hard link is just as exclusive.
                if (::link(temp.constData(), target.constData()) != 0 && errno != EEXIST)
                    error = QString::fromLocal8Bit(std::strerror(errno));
            } else if (errno != EEXIST) {
                error = QString::fromLocal8Bit(std::strerror(errno));
            }
        }
    } else {
        // Several processes may find the same empty file: the first to lock it replaces it,
        // the others see that the name now holds another file and leave it alone.
        const int fd = ::open(target.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::flock(fd, LOCK_EX);
            struct stat held {
            }, named{};
            if (::fstat(fd, &held) == 0 && ::lstat(target.constData(), &named) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino && named.st_size == 0 &&
                ::rename(temp.constData(), target.constData()) != 0)
                error = QString::fromLocal8Bit(std::strerror(errno));
            ::close(fd);
        } else if (errno != ENOENT) {
            error = QString::fromLocal8Bit(std::strerror(errno));
        }
    }
    removeSqliteFiles(temp);
    syncFolder(folder);
    return error;
}

} // namespace

struct Registry::Impl {
    struct KeyCache {
        bool exists = false;
        ValueTable values;
    };

    Connection db;
    bool memory = true;
    // Why openFile failed, when it may be only that SQLite could not make the files it keeps
    // beside the hive (a folder it may not write to, a full disk).
    std::optional<QString> copyReason;
    QString openProblem;
    std::optional<WalIndexWatch> watch;
    WalIndexWatch::Header seen{};
    bool seenValid = false;
    sqlite3_int64 dataVersion = -1;
    // Raised whenever the data may have changed: a write of ours, or a commit seen from another.
    quint64 revision = 0;
    // The newest change the cache reflects; -1: unknown, the cache must start afresh.
    sqlite3_int64 lastChange = -1;
    QHash<QString, KeyCache> cache;

    Statement begin, commit, rollback, dataVersionQuery, loadKey, findKey, insertKey, upsertValue,
        removeValue, listKeys, dumpAll, newestChange, changesSince, pointValue;

    ~Impl()
    {
        // Statements go before their connection.
        for (Statement* statement : {&begin, &commit, &rollback, &dataVersionQuery, &loadKey,
                                     &findKey, &insertKey, &upsertValue, &removeValue, &listKeys,
                                     &dumpAll, &newestChange, &changesSince, &pointValue})
            statement->reset();
        db.reset();
    }

    bool prepareStatements()
    {
        sqlite3* c = db.get();
        begin = prepare(c, "BEGIN IMMEDIATE");
        commit = prepare(c, "COMMIT");
        rollback = prepare(c, "ROLLBACK");
        dataVersionQuery = prepare(c, "PRAGMA data_version");
        loadKey = prepare(c, "SELECT v.name, v.data FROM hive_keys k LEFT JOIN hive_values v"
                             " ON v.key = k.id WHERE k.path = ?1 ORDER BY v.name");
        findKey = prepare(c, "SELECT id FROM hive_keys WHERE path = ?1");
        insertKey = prepare(c, "INSERT INTO hive_keys (path) VALUES (?1)"
                               " ON CONFLICT (path) DO NOTHING");
        upsertValue = prepare(c, "INSERT INTO hive_values (key, name, data) VALUES (?1, ?2, ?3)"
                                 " ON CONFLICT (key, name) DO UPDATE SET data = excluded.data");
        removeValue = prepare(c, "DELETE FROM hive_values WHERE key = ?1 AND name = ?2");
        listKeys = prepare(c, "SELECT path FROM hive_keys ORDER BY path");
        dumpAll = prepare(c, "SELECT k.path, v.name, v.data FROM hive_keys k LEFT JOIN hive_values"
                             " v ON v.key = k.id ORDER BY k.path, v.name");
        newestChange = prepare(c, "SELECT coalesce(max(seq), 0) FROM hive_changes");
        changesSince = prepare(c, "SELECT seq, path, name FROM hive_changes WHERE seq > ?1"
                                  " ORDER BY seq");
        pointValue = prepare(c, "SELECT v.data FROM hive_keys k JOIN hive_values v"
                                " ON v.key = k.id WHERE k.path = ?1 AND v.name = ?2");
        return begin && commit && rollback && dataVersionQuery && loadKey && findKey && insertKey &&
               upsertValue && removeValue && listKeys && dumpAll && newestChange && changesSince &&
               pointValue;
    }

    void openMemory()
    {
        sqlite3* raw = nullptr;
        sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        db.reset(raw);
        memory = true;
        watch.reset();
        sqlite3_exec(db.get(), kSchema[kSchemaVersion], nullptr, nullptr, nullptr);
        prepareStatements();
    }

    // A hive that SQLite cannot read in place, because it cannot make the WAL files beside it
    // (a program folder this user may not write to, a full disk), is copied into memory whole,
    // so its rules stay in force for this run. False when the file is not a hive of ours of this
    // version or cannot be read either.
    bool openCopy(const QString& path)
    {
        const QByteArray uri =
            QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toEncoded() + "?immutable=1";
        sqlite3* raw = nullptr;
        int rc = sqlite3_open_v2(uri.constData(), &raw,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                                     SQLITE_OPEN_NOFOLLOW,
                                 nullptr);
        Connection file(raw);
        if (rc != SQLITE_OK)
            return false;
        const Check check = checkHive(file.get());
        if (check.verdict != Verdict::Ours || check.version != kSchemaVersion)
            return false;
        raw = nullptr;
        sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        Connection copy(raw);
        sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", file.get(), "main");
        rc = backup ? sqlite3_backup_step(backup, -1) : SQLITE_ERROR;
        sqlite3_backup_finish(backup);
        if (rc != SQLITE_DONE)
            return false;
        db = std::move(copy);
        memory = true;
        watch.reset();
        return prepareStatements();
    }

    // Opens the hive file for reading and writing, making it when it is missing or empty.
    // False (and `problem`) when it cannot be used; true with `problem` set when it is
    // usable for reading only.
    bool openFile(const QString& path, QString& problem)
    {
        const QByteArray name = QFile::encodeName(path);
        for (int attempt = 0; attempt < 8; ++attempt) {
            struct stat before {};
            if (::lstat(name.constData(), &before) != 0) {
                if (errno != ENOENT) {
                    problem = unusableText(path, QString::fromLocal8Bit(std::strerror(errno)));
                    return false;
                }
                if (auto error = createHiveFile(path, false)) {
                    problem = unusableText(path, *error);
                    return false;
                }
                continue;
            }
            // The name was checked for links already (resolveSharedPath): one now is planted.
            if (!S_ISREG(before.st_mode)) {
                problem = unusableText(path, QStringLiteral("it is not a regular file"));
                return false;
            }
            if (before.st_size == 0) {
                if (auto error = createHiveFile(path, true)) {
                    problem = unusableText(path, *error);
                    return false;
                }
                continue;
            }

            // Look through a read-only connection first: a file that is not ours is never
            // opened for writing, so nothing (not even a journal roll-back) can change it.
            sqlite3* raw = nullptr;
            int rc = sqlite3_open_v2(name.constData(), &raw,
                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX |
                                         SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOFOLLOW,
                                     nullptr);
            Connection reader(raw);
            if (rc != SQLITE_OK) {
                problem = unusableText(path, reasonFor(rc));
                return false;
            }
            sqlite3_busy_timeout(reader.get(), kDefaultBusyMilliseconds);
            const Check check = checkHive(reader.get());
            reader.reset();
            if (check.verdict == Verdict::NotOurs) {
                problem = damagedText(path);
                return false;
            }
            if (check.verdict == Verdict::Unreadable) {
                problem = unusableText(path, check.reason);
                const int primary = check.rc & 0xff;
                if (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR || primary == SQLITE_FULL)
                    copyReason = check.reason;
                return false;
            }

            rc = sqlite3_open_v2(name.constData(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX |
                                     SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOFOLLOW,
                                 WalIndexWatch::vfsName());
            db.reset(raw);
            if (rc != SQLITE_OK) {
                db.reset();
                problem = unusableText(path, reasonFor(rc));
                return false;
            }
            struct stat after {};
            if (::lstat(name.constData(), &after) != 0 || after.st_ino != before.st_ino ||
                after.st_dev != before.st_dev) {
                // The name was replaced or removed under us: look again.
                db.reset();
                continue;
            }
            return setUpFile(path, problem);
        }
        problem = unusableText(path, QStringLiteral("it kept changing while it was opened"));
        return false;
    }

    bool setUpFile(const QString& path, QString& problem)
    {
        sqlite3* c = db.get();
        memory = false;
        // In a folder that members share (sticky), SQLite's side files are root's and kept for
        // good: a member could not delete them, and root's process must not, or the next member
        // to open the hive would make them anew, as files of their own.
        struct stat folder {};
        if (::stat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &folder) == 0 &&
            (folder.st_mode & S_ISVTX) != 0) {
            int keep = 1;
            sqlite3_file_control(c, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
        }
        sqlite3_busy_timeout(c, kDefaultBusyMilliseconds);
        sqlite3_db_config(c, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(c, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        // Checked again on this connection: the file is the one the reader looked at.
        const Check check = checkHive(c);
        if (check.verdict != Verdict::Ours) {
            db.reset();
            problem = check.verdict == Verdict::NotOurs ? damagedText(path)
                                                        : unusableText(path, check.reason);
            return false;
        }
        const bool readOnly = sqlite3_db_readonly(c, "main") == 1;
        if (!readOnly) {
            sqlite3_exec(c, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
            if (check.version < kSchemaVersion) {
                if (auto error = upgrade()) {
                    db.reset();
                    problem = unusableText(path, *error);
                    return false;
                }
            }
        }
        sqlite3_exec(c, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
        if (!prepareStatements()) {
            const QString reason = QString::fromUtf8(sqlite3_errmsg(c));
            db.reset();
            problem = unusableText(path, reason);
            return false;
        }
        watch.emplace(c);
        if (readOnly)
            problem = readOnlyText(path);
        return true;
    }

    std::optional<QString> upgrade()
    {
        sqlite3* c = db.get();
        if (sqlite3_exec(c, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            return reasonFor(sqlite3_extended_errcode(c));
        sqlite3_int64 version = 0;
        int rc = queryNumber(c, "PRAGMA user_version", version);
        for (const Upgrade& step : kUpgrades) {
            if (rc != SQLITE_OK)
                break;
            if (step.from >= version &&
                sqlite3_exec(c, step.sql, nullptr, nullptr, nullptr) != SQLITE_OK)
                rc = sqlite3_extended_errcode(c);
        }
        if (rc == SQLITE_OK && version < kSchemaVersion) {
            const QByteArray set = "PRAGMA user_version = " + QByteArray::number(kSchemaVersion);
            if (sqlite3_exec(c, set.constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
                rc = sqlite3_extended_errcode(c);
        }
        if (rc == SQLITE_OK && sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK)
            return std::nullopt;
        rc = rc == SQLITE_OK ? sqlite3_extended_errcode(c) : rc;
        sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
        return reasonFor(rc);
    }

    // Brings the cache up to date when the database changed since the last look. One look at
    // the shared WAL index header, no system call; a data_version query where there is none.
    void catchUp()
    {
        if (memory)
            return;
        if (watch) {
            if (const auto header = watch->header()) {
                if (!seenValid || *header != seen) {
                    ++revision;
                    seen = *header;
                    seenValid = syncChanges();
                }
                return;
            }
        }
        Use use(dataVersionQuery.get());
        const sqlite3_int64 version = use.step() == SQLITE_ROW ? use.number(0) : -1;
        if (version < 0 || version != dataVersion) {
            ++revision;
            dataVersion = syncChanges() ? version : -1;
        }
    }

    // Applies the changes recorded since lastChange: each changed name is read afresh, a
    // changed key is dropped to load again when next asked. False when they could not be
    // read; the cache is then dropped and the next look tries again.
    bool syncChanges()
    {
        if (cache.isEmpty() || lastChange < 0)
            return restart();
        struct Change {
            QString path;
            std::optional<QString> name;
        };
        std::vector<Change> changes;
        sqlite3_int64 expected = lastChange + 1;
        bool gap = false;
        {
            Use use(changesSince.get());
            use.bind(1, lastChange);
            int rc;
            while ((rc = use.step()) == SQLITE_ROW) {
                // A missing number: the record was pruned past us (or edited by hand).
                gap = gap || use.number(0) != expected || use.isNull(1);
                expected = use.number(0) + 1;
                changes.push_back(
                    {use.text(1), use.isNull(2) ? std::nullopt : std::optional(use.text(2))});
            }
            if (rc != SQLITE_DONE)
                gap = true;
        }
        if (gap)
            return restart();
        if (changes.size() > 256) {
            // Many changes (an import): the keys they touch load afresh when next asked.
            for (const Change& change : changes)
                cache.remove(change.path);
        } else {
            for (const Change& change : changes) {
                const auto found = cache.find(change.path);
                if (found == cache.end())
                    continue;
                if (!change.name) {
                    cache.erase(found);
                    continue;
                }
                const QByteArray path = change.path.toUtf8();
                const QByteArray name = change.name->toUtf8();
                Use use(pointValue.get());
                use.bind(1, path).bind(2, name);
                const int rc = use.step();
                if (rc == SQLITE_ROW)
                    found->values.set(*change.name, use.text(0));
                else if (rc == SQLITE_DONE)
                    found->values.remove(*change.name);
                else
                    return restart();
            }
        }
        lastChange = expected - 1;
        return true;
    }

    // Drops the cache and notes the newest change, from which it will be kept up to date.
    bool restart()
    {
        cache.clear();
        Use use(newestChange.get());
        const bool ok = use.step() == SQLITE_ROW;
        lastChange = ok ? use.number(0) : -1;
        return ok;
    }

    // The key's values, loaded whole in one read when first asked; nullptr and `rc` on failure.
    const KeyCache* key(const QString& path, int& rc)
    {
        const auto found = cache.constFind(path);
        if (found != cache.constEnd())
            return &found.value();
        KeyCache loaded;
        const QByteArray bytes = path.toUtf8();
        Use use(loadKey.get());
        use.bind(1, bytes);
        // Runs of equal data ("1", "1", ...) are looked up in the table's store only once.
        QByteArray lastDataBytes;
        std::uint32_t lastIndex = 0;
        bool haveLast = false;
        while ((rc = use.step()) == SQLITE_ROW) {
            loaded.exists = true;
            if (use.isNull(0))
                continue;
            const QByteArrayView data = use.bytes(1);
            if (!haveLast || data != QByteArrayView(lastDataBytes)) {
                lastDataBytes = data.toByteArray();
                lastIndex = loaded.values.intern(use.text(1));
                haveLast = true;
            }
            loaded.values.setInterned(use.text(0), lastIndex);
        }
        if (rc != SQLITE_DONE)
            return nullptr;
        return &cache.insert(path, std::move(loaded)).value();
    }

    int stepOnce(sqlite3_stmt* statement)
    {
        Use use(statement);
        return use.step();
    }

    // Finds the key's id, creating it and its missing parents; `created` gets the new paths.
    int ensureKey(const QString& path, sqlite3_int64& id, QStringList& created)
    {
        auto find = [&](const QByteArray& bytes) {
            Use use(findKey.get());
            use.bind(1, bytes);
            const int rc = use.step();
            if (rc == SQLITE_ROW)
                id = use.number(0);
            return rc;
        };
        const QByteArray bytes = path.toUtf8();
        int rc = find(bytes);
        if (rc != SQLITE_DONE)
            return rc == SQLITE_ROW ? SQLITE_OK : rc;
        qsizetype end = 0;
        while (end >= 0) {
            end = path.indexOf(QLatin1Char('\\'), end + 1);
            const QString prefix = end < 0 ? path : path.left(end);
            const QByteArray prefixBytes = prefix.toUtf8();
            Use use(insertKey.get());
            use.bind(1, prefixBytes);
            if ((rc = use.step()) != SQLITE_DONE)
                return rc;
            if (sqlite3_changes(db.get()) > 0)
                created << prefix;
        }
        rc = find(bytes);
        return rc == SQLITE_ROW ? SQLITE_OK : rc == SQLITE_DONE ? SQLITE_INTERNAL : rc;
    }

    int storeValue(sqlite3_int64 id, const QString& name, const QString& data)
    {
        const QByteArray nameBytes = name.toUtf8();
        const QByteArray dataBytes = data.toUtf8();
        Use use(upsertValue.get());
        use.bind(1, id).bind(2, nameBytes).bind(3, dataBytes);
        const int rc = use.step();
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }

    // Runs `body` (returning SQLITE_OK or the failing code) in one write transaction and
    // commits it. The reason when anything failed; then nothing of it was stored.
    template <typename Body> std::optional<QString> transact(Body&& body)
    {
        int rc = stepOnce(begin.get());
        if (rc != SQLITE_DONE)
            return reasonFor(rc);
        // With the write lock held nobody else can commit: catch up with what others wrote
        // before, so that after our commit the cache is right but for our own change.
        catchUp();
        rc = body();
        sqlite3_int64 newest = -1;
        if (rc == SQLITE_OK) {
            Use use(newestChange.get());
            rc = use.step();
            newest = rc == SQLITE_ROW ? use.number(0) : -1;
            rc = rc == SQLITE_ROW ? SQLITE_OK : rc;
        }
        if (rc == SQLITE_OK) {
            rc = stepOnce(commit.get());
            if (rc == SQLITE_DONE) {
                // Our own changes need no reading back: the caller applies them.
                if (lastChange >= 0)
                    lastChange = newest;
                return std::nullopt;
            }
        }
        if (!sqlite3_get_autocommit(db.get()))
            stepOnce(rollback.get());
        cache.clear();
        lastChange = -1;
        return reasonFor(rc);
    }

    // Brings the cache in line with a write of our own that was just committed.
    void applyWrite(const QStringList& created, const QString& path, const QString* name,
                    const QString* data)
    {
        for (const QString& prefix : created) {
            auto found = cache.find(prefix);
            if (found != cache.end())
                found->exists = true;
        }
        auto found = cache.find(path);
        if (found == cache.end() || !name)
            return;
        found->exists = true;
        if (data)
            found->values.set(*name, *data);
        else
            found->values.remove(*name);
    }
};

Registry::Registry(const QString& path) : impl_(std::make_unique<Impl>()), path_(path)
{
    // Only a link that no one but root (or this user) could have made is followed.
    const SharedPath shared = resolveSharedPath(path);
    QString problem;
    QString consequence =
        QStringLiteral(" Rules and settings changed now last only until the program ends.");
    if (!shared.usable()) {
        problem = unusableText(path, shared.problem);
        impl_->openMemory();
        state_ = State::Volatile;
    } else if (impl_->openFile(shared.path, problem)) {
        state_ = State::Persistent;
        consequence = QStringLiteral(" Changes to rules and settings cannot be saved.");
    } else {
        if (impl_->copyReason && impl_->openCopy(shared.path)) {
            problem = copiedText(shared.path, *impl_->copyReason);
            consequence = QStringLiteral(" Its rules and settings are in force, and changes made "
                                         "now last only until the program ends.");
        } else {
            impl_->openMemory();
        }
        state_ = State::Volatile;
    }
    fault_ = problem;
    if (!problem.isEmpty())
        problem += consequence;
    impl_->openProblem = problem;
    problem_ = problem;
}

Registry::~Registry() = default;

bool Registry::isValidKeyPath(const QString& key)
{
    if (key.isEmpty() || key.startsWith(QLatin1Char('\\')) || key.endsWith(QLatin1Char('\\')) ||
        key.contains(QLatin1String("\\\\")))
        return false;
    return key.isValidUtf16();
}

quint64 Registry::revision()
{
    impl_->catchUp();
    return impl_->revision;
}

bool Registry::finishWrite(const std::optional<QString>& error)
{
    // Every write, stored or refused, counts: a spare re-check of the connections costs little.
    ++impl_->revision;
    if (error) {
        problem_ =
            QStringLiteral("Could not save to the registry file \"%1\": %2.").arg(path_, *error);
        return false;
    }
    problem_ = impl_->openProblem;
    return true;
}

static QString readFailedText(const QString& path, int rc)
{
    return QStringLiteral("Could not read the registry file \"%1\": %2.").arg(path, reasonFor(rc));
}

static std::optional<QString> refusedText(const QString& key,
                                          std::initializer_list<const QString*> texts)
{
    if (!Registry::isValidKeyPath(key))
        return QStringLiteral("\"%1\" is not a key path").arg(key);
    for (const QString* text : texts)
        if (!text->isValidUtf16())
            return QStringLiteral("the text holds broken characters");
    return std::nullopt;
}

bool Registry::createKey(const QString& key)
{
    if (auto refused = refusedText(key, {}))
        return finishWrite(refused);
    QStringList created;
    const auto error = impl_->transact([&] {
        sqlite3_int64 id = 0;
        return impl_->ensureKey(key, id, created);
    });
    if (!error)
        impl_->applyWrite(created, key, nullptr, nullptr);
    return finishWrite(error);
}

bool Registry::keyExists(const QString& key)
{
    impl_->catchUp();
    int rc = SQLITE_OK;
    const Impl::KeyCache* found = impl_->key(key, rc);
    if (!found) {
        problem_ = readFailedText(path_, rc);
        return false;
    }
    return found->exists;
}

bool Registry::setValue(const QString& key, const QString& name, const QString& data)
{
    if (auto refused = refusedText(key, {&name, &data}))
        return finishWrite(refused);
    QStringList created;
    const auto error = impl_->transact([&] {
        sqlite3_int64 id = 0;
        const int rc = impl_->ensureKey(key, id, created);
        return rc == SQLITE_OK ? impl_->storeValue(id, name, data) : rc;
    });
    if (!error)
        impl_->applyWrite(created, key, &name, &data);
    return finishWrite(error);
}

std::optional<QString> Registry::value(const QString& key, const QString& name)
{
    impl_->catchUp();
    int rc = SQLITE_OK;
    const Impl::KeyCache* found = impl_->key(key, rc);
    if (!found) {
        problem_ = readFailedText(path_, rc);
        return std::nullopt;
    }
    if (const QString* data = found->values.find(name))
        return *data;
    return std::nullopt;
}

std::vector<std::pair<QString, QString>> Registry::values(const QString& key)
{
    std::vector<std::pair<QString, QString>> out;
    Use use(impl_->loadKey.get());
    const QByteArray bytes = key.toUtf8();
    use.bind(1, bytes);
    int rc;
    while ((rc = use.step()) == SQLITE_ROW)
        if (!use.isNull(0))
            out.emplace_back(use.text(0), use.text(1));
    if (rc != SQLITE_DONE) {
        problem_ = readFailedText(path_, rc);
        out.clear();
    }
    return out;
}

bool Registry::deleteValue(const QString& key, const QString& name)
{
    if (auto refused = refusedText(key, {&name}))
        return finishWrite(refused);
    QStringList created;
    const auto error = impl_->transact([&] {
        sqlite3_int64 id = 0;
        int rc = impl_->ensureKey(key, id, created);
        if (rc != SQLITE_OK)
            return rc;
        const QByteArray nameBytes = name.toUtf8();
        Use use(impl_->removeValue.get());
        use.bind(1, id).bind(2, nameBytes);
        rc = use.step();
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    });
    if (!error)
        impl_->applyWrite(created, key, &name, nullptr);
    return finishWrite(error);
}

std::vector<QString> Registry::keys()
{
    std::vector<QString> out;
    Use use(impl_->listKeys.get());
    int rc;
    while ((rc = use.step()) == SQLITE_ROW)
        out.push_back(use.text(0));
    if (rc != SQLITE_DONE) {
        problem_ = readFailedText(path_, rc);
        out.clear();
    }
    return out;
}

std::vector<HiveKey> Registry::exportKeys()
{
    std::vector<HiveKey> out;
    Use use(impl_->dumpAll.get());
    int rc;
    while ((rc = use.step()) == SQLITE_ROW) {
        const QString path = use.text(0);
        if (out.empty() || out.back().path != path)
            out.push_back(HiveKey{path, {}});
        if (!use.isNull(1))
            out.back().values.emplace_back(use.text(1), use.text(2));
    }
    if (rc != SQLITE_DONE) {
        problem_ = readFailedText(path_, rc);
        out.clear();
    }
    return out;
}

bool Registry::importKeys(const std::vector<HiveKey>& keys)
{
    for (const HiveKey& key : keys) {
        for (const auto& [name, data] : key.values)
            if (auto refused = refusedText(key.path, {&name, &data}))
                return finishWrite(refused);
        if (auto refused = refusedText(key.path, {}))
            return finishWrite(refused);
    }
    const auto error = impl_->transact([&] {
        QStringList created;
        for (const HiveKey& key : keys) {
            sqlite3_int64 id = 0;
            int rc = impl_->ensureKey(key.path, id, created);
            for (const auto& [name, data] : key.values) {
                if (rc != SQLITE_OK)
                    break;
                rc = impl_->storeValue(id, name, data);
            }
            if (rc != SQLITE_OK)
                return rc;
        }
        return int(SQLITE_OK);
    });
    // An import may touch any number of keys: load them afresh when next asked.
    impl_->cache.clear();
    return finishWrite(error);
}

void Registry::setBusyTimeout(int milliseconds)
{
    sqlite3_busy_timeout(impl_->db.get(), milliseconds);
}

} // namespace varnhold
