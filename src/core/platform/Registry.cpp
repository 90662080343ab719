/*
 * Stores named text values under backslash-separated key paths in an SQLite hive, or in memory
 * when the file cannot be used. Writes are checked first, run in one transaction through
 * Impl::transact(), then applied to the cache, and end in finishWrite(), which sets the current
 * problem. keyExists() and value() bring the cache up to date and answer from it, while listings,
 * counts and exports run their statements directly. The statements and the cache belong to one
 * connection and are replaced together with it.
 */
#include "core/platform/Registry.h"

#include "core/platform/HiveCache.h"
#include "core/platform/HiveFile.h"
#include "core/platform/HiveStatements.h"
#include "core/platform/SharedFile.h"
#include "core/platform/Sqlite.h"

#include <QStringList>

namespace varnhold {

using sqlite::Use;

// Holds the connection and what depends on it. Members are destroyed in reverse order, so the
// cache goes first, then the statements it was built on, then the connection.
struct Registry::Impl {
    // The statements go before their connection.
    sqlite::Connection db;
    hive::Statements statements;
    std::optional<hive::Cache> cache;

    // Takes an opened hive; false when its statements could not be prepared.
    bool take(hive::Opened& opened)
    {
        // The same order by hand: what depends on the old connection is let go before that
        // connection is replaced. If preparing fails, the cache stays empty and `db` keeps the new
        // connection, so its error text can still be read.
        cache.reset();
        statements = {};
        db = std::move(opened.db);
        if (!statements.prepare(db.get()))
            return false;
        cache.emplace(statements, opened.memory ? nullptr : db.get());
        return true;
    }

    // Finds the key's id, creating it and its missing parents; `created` gets the new paths.
    int ensureKey(const QString& path, sqlite3_int64& id, QStringList& created)
    {
        // Gives SQLITE_ROW and sets `id` when the path exists, SQLITE_DONE when it does not, and
        // otherwise the error.
        auto find = [&](const QByteArray& bytes) {
            Use use(statements.findKey.get());
            use.bind(1, bytes);
            const int rc = use.step();
            if (rc == SQLITE_ROW)
                id = use.number(0);
            return rc;
        };
        const QByteArray bytes = path.toUtf8();
        int rc = find(bytes);
        // A key that exists needs no look at its parents, since they were created before it.
        if (rc != SQLITE_DONE)
            return rc == SQLITE_ROW ? SQLITE_OK : rc;
        qsizetype end = 0;
        while (end >= 0) {
            // Cuts the path at each backslash, so parents come before children. For A\B\C the
            // prefixes are A, A\B and, once no backslash is left, the whole path, which ends the
            // loop. Starting at position 1 is right because a valid path has no leading backslash.
            end = path.indexOf(QLatin1Char('\\'), end + 1);
            const QString prefix = end < 0 ? path : path.left(end);
            const QByteArray prefixBytes = prefix.toUtf8();
            Use use(statements.insertKey.get());
            use.bind(1, prefixBytes);
            if ((rc = use.step()) != SQLITE_DONE)
                return rc;
            // Has to be read right after the insert. It is 0 when the prefix existed, and rows
            // written by triggers are not counted.
            if (sqlite3_changes(db.get()) > 0)
                created << prefix;
        }
        // Looks the id up again; a key still absent after its insert is turned into
        // SQLITE_INTERNAL, so that SQLITE_DONE is not taken for success.
        rc = find(bytes);
        return rc == SQLITE_ROW ? SQLITE_OK : rc == SQLITE_DONE ? SQLITE_INTERNAL : rc;
    }

    // Inserts the value or replaces its data. The id must come from ensureKey() in the same
    // transaction.
    int storeValue(sqlite3_int64 id, const QString& name, const QString& data)
    {
        const QByteArray nameBytes = name.toUtf8();
        const QByteArray dataBytes = data.toUtf8();
        Use use(statements.upsertValue.get());
        use.bind(1, id).bind(2, nameBytes).bind(3, dataBytes);
        const int rc = use.step();
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }

    // Runs `body` (returning SQLITE_OK or the failing code) in one write transaction and
    // commits it. The reason when anything failed; then nothing of it was stored.
    template <typename Body> std::optional<QString> transact(Body&& body)
    {
        // On failure, such as a lock held too long by another connection, no transaction is open
        // and the cache has not been touched.
        int rc = sqlite::stepOnce(statements.begin.get());
        if (rc != SQLITE_DONE)
            return sqlite::describe(rc);
        // With the write lock held nobody else can commit: catch up with what others wrote
        // before, so that after our commit the cache is right but for our own change.
        cache->catchUp();
        rc = body();
        // Read inside the transaction, so the number covers the changes made by `body` and cannot
        // include a later writer's. The -1 never reaches the cache, as a failed read also prevents
        // the commit.
        sqlite3_int64 newest = -1;
        if (rc == SQLITE_OK) {
            Use use(statements.newestChange.get());
            rc = use.step();
            newest = rc == SQLITE_ROW ? use.number(0) : -1;
            rc = rc == SQLITE_ROW ? SQLITE_OK : rc;
        }
        if (rc == SQLITE_OK) {
            rc = sqlite::stepOnce(statements.commit.get());
            if (rc == SQLITE_DONE) {
                // The cache hears of the new change number only once the commit has succeeded.
                cache->committed(newest);
                return std::nullopt;
            }
        }
        // Some errors make SQLite roll back by itself and return to autocommit, where a ROLLBACK
        // would only fail. A commit refused as busy leaves the transaction open, so it is ended
        // here.
        if (!sqlite3_get_autocommit(db.get()))
            sqlite::stepOnce(statements.rollback.get());
        cache->drop();
        // Describes the first failure; the result of the rollback is not looked at.
        return sqlite::describe(rc);
    }
};

Registry::Registry(const QString& path) : impl_(std::make_unique<Impl>()), path_(path)
{
    // Only a link that no one but root (or this user) could have made is followed.
    const SharedPath shared = resolveSharedPath(path);
    hive::Opened opened =
        shared.usable() ? hive::open(shared.path)
                        : hive::openEmpty({HiveProblem::Kind::Unusable, path, shared.problem});
    // Noted before take() moves the connection out of `opened`.
    const bool inFile = !opened.memory;
    if (!impl_->take(opened)) {
        // A checked hive whose statements SQLite refuses (out of memory): run without it.
        hive::Opened empty = hive::openEmpty({HiveProblem::Kind::Unusable, shared.path,
                                              QString::fromUtf8(sqlite3_errmsg(impl_->db.get()))});
        // The error text above was copied from the refused connection first, because this call
        // replaces it.
        impl_->take(empty);
        opened.problem = empty.problem;
        state_ = State::Volatile;
    } else {
        state_ = inFile ? State::Persistent : State::Volatile;
    }
    // Kept apart from problem_, so that a successful write can return to it after an earlier write
    // failed.
    openProblem_ = opened.problem;
    problem_ = openProblem_;
}

// Defined here, where Impl is complete, as the unique_ptr needs that to delete it.
Registry::~Registry() = default;

bool Registry::isValidKeyPath(const QString& key)
{
    if (key.isEmpty() || key.startsWith(QLatin1Char('\\')) || key.endsWith(QLatin1Char('\\')) ||
        key.contains(QLatin1String("\\\\")))
        return false;
    return key.isValidUtf16();
}

// Catches up first, so that commits made through other connections show in the number.
quint64 Registry::revision()
{
    impl_->cache->catchUp();
    return impl_->cache->revision();
}

// Asks the cache as it stands, without the catchUp() that revision() does.
std::optional<std::vector<HiveChange>> Registry::changesSince(quint64 from) const
{
    return impl_->cache->changesSince(from);
}

// Takes the outcome of a write, where no error text means success. Success puts back the problem
// found on opening, if there was one, so a volatile registry goes on reporting why it is volatile.
bool Registry::finishWrite(const std::optional<QString>& error)
{
    // Every write, stored or refused, counts: a spare re-check of the connections costs little.
    impl_->cache->raiseRevision();
    if (error) {
        problem_ = HiveProblem{HiveProblem::Kind::WriteFailed, path_, *error};
        return false;
    }
    problem_ = openProblem_;
    return true;
}

// The data is a default value here, so a caller has to look at the failure before using it.
template <typename T> HiveRead<T> Registry::readFailed(int rc) const
{
    return HiveRead<T>{T{},
                       HiveProblem{HiveProblem::Kind::ReadFailed, path_, sqlite::describe(rc)}};
}

// Gives the reason why a key path or one of the texts cannot be stored, or nothing when all are
// acceptable. Called before a transaction begins, so a refusal leaves the hive as it was.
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

// Creates missing parents as well, and succeeds without a change when the key exists. The null
// name and data tell the cache that no value was written.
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
        impl_->cache->applyWrite(created, key, nullptr, nullptr);
    return finishWrite(error);
}

HiveRead<bool> Registry::keyExists(const QString& key)
{
    impl_->cache->catchUp();
    int rc = SQLITE_OK;
    const hive::Cache::Key* found = impl_->cache->key(key, rc);
    // A null pointer means that the read failed; a key that is absent is still found, with
    // `exists` false.
    if (!found)
        return readFailed<bool>(rc);
    return {found->exists, {}};
}

bool Registry::setValue(const QString& key, const QString& name, const QString& data)
{
    return write({{key, name, data}});
}

HiveRead<std::optional<QString>> Registry::value(const QString& key, const QString& name)
{
    impl_->cache->catchUp();
    int rc = SQLITE_OK;
    const hive::Cache::Key* found = impl_->cache->key(key, rc);
    if (!found)
        return readFailed<std::optional<QString>>(rc);
    if (const QString* data = found->values.find(name))
        return {*data, {}};
    // A missing key and a missing name look the same here: a successful read without data.
    return {};
}

HiveRead<std::vector<std::pair<QString, QString>>> Registry::values(const QString& key)
{
    HiveRead<std::vector<std::pair<QString, QString>>> out;
    const HiveRead<bool> read = eachValue(key, [&out](const QString& name, const QString& data) {
        out.data.emplace_back(name, data);
    });
    // Values gathered before the failure are dropped, so a caller never gets part of a key as if
    // it were the whole.
    if (!read.ok())
        return {{}, read.failure};
    return out;
}

HiveRead<bool>
Registry::eachValue(const QString& key,
                    const std::function<void(const QString& name, const QString& data)>& take)
{
    return eachValueUtf8(key, [&take](QByteArrayView name, QByteArrayView data) {
        take(sqlite::textOfUtf8(name), sqlite::textOfUtf8(data));
    });
}

// Steps through the key's rows and hands each value on as UTF-8, without filling the cache. The
// views should be taken as valid only during the call, and `take` must not start another read of
// this kind, as both would share one statement. If a later step fails, `take` has already received
// the earlier values.
HiveRead<bool>
Registry::eachValueUtf8(const QString& key,
                        const std::function<void(QByteArrayView name, QByteArrayView data)>& take)
{
    HiveRead<bool> out;
    Use use(impl_->statements.loadKey.get());
    const QByteArray bytes = key.toUtf8();
    use.bind(1, bytes);
    int rc;
    // A key without values gives a single row with a null name, which is passed over. A missing
    // key gives no row and also ends as a successful read.
    while ((rc = use.step()) == SQLITE_ROW)
        if (!use.isNull(0))
            take(use.bytes(0), use.bytes(1));
    if (rc != SQLITE_DONE)
        return readFailed<bool>(rc);
    out.data = true;
    return out;
}

HiveRead<qint64> Registry::valueCount(const QString& key)
{
    Use use(impl_->statements.countValues.get());
    const QByteArray bytes = key.toUtf8();
    use.bind(1, bytes);
    // count(*) returns a row even for a missing key, with 0, so anything but SQLITE_ROW is a
    // failure.
    const int rc = use.step();
    if (rc != SQLITE_ROW)
        return readFailed<qint64>(rc);
    return {use.number(0), {}};
}

bool Registry::deleteValue(const QString& key, const QString& name)
{
    return write({{key, name, std::nullopt}});
}

// Stores or removes a batch of values, all or nothing. Every change is checked before the
// transaction starts, and they are applied in order, so the last of two changes to the same name
// wins.
bool Registry::write(const std::vector<HiveWrite>& writes)
{
    for (const HiveWrite& change : writes) {
        const auto refused = change.data ? refusedText(change.key, {&change.name, &*change.data})
                                         : refusedText(change.key, {&change.name});
        if (refused)
            return finishWrite(refused);
    }
    // The keys each change made, so that the cache learns them in the order they were made.
    std::vector<QStringList> created(writes.size());
    const auto error = impl_->transact([&] {
        for (std::size_t i = 0; i < writes.size(); ++i) {
            const HiveWrite& change = writes[i];
            sqlite3_int64 id = 0;
            // Removals need the key's id too, so they also pass through here, which creates a key
            // that was missing.
            int rc = impl_->ensureKey(change.key, id, created[i]);
            if (rc == SQLITE_OK && change.data) {
                rc = impl_->storeValue(id, change.name, *change.data);
            } else if (rc == SQLITE_OK) {
                const QByteArray nameBytes = change.name.toUtf8();
                Use use(impl_->statements.removeValue.get());
                use.bind(1, id).bind(2, nameBytes);
                // Deleting a name that is not there also ends in SQLITE_DONE and counts as
                // success.
                rc = use.step();
                rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
            }
            if (rc != SQLITE_OK)
                return rc;
        }
        return int(SQLITE_OK);
    });
    // Only a committed batch reaches the cache, in the order it was written; a null data pointer
    // stands for a removal.
    if (!error)
        for (std::size_t i = 0; i < writes.size(); ++i)
            impl_->cache->applyWrite(created[i], writes[i].key, &writes[i].name,
                                     writes[i].data ? &*writes[i].data : nullptr);
    return finishWrite(error);
}

HiveRead<std::vector<QString>> Registry::keys()
{
    HiveRead<std::vector<QString>> out;
    Use use(impl_->statements.listKeys.get());
    int rc;
    while ((rc = use.step()) == SQLITE_ROW)
        out.data.push_back(use.text(0));
    if (rc != SQLITE_DONE)
        return readFailed<std::vector<QString>>(rc);
    return out;
}

HiveRead<std::vector<HiveKey>> Registry::exportKeys()
{
    HiveRead<std::vector<HiveKey>> out;
    Use use(impl_->statements.dumpAll.get());
    int rc;
    while ((rc = use.step()) == SQLITE_ROW) {
        const QString path = use.text(0);
        // The rows come ordered by path, so a new path starts a new key. (A, x), (A, y), (B, null)
        // give A with two values and B with none.
        if (out.data.empty() || out.data.back().path != path)
            out.data.push_back(HiveKey{path, {}});
        if (!use.isNull(1))
            out.data.back().values.emplace_back(use.text(1), use.text(2));
    }
    if (rc != SQLITE_DONE)
        return readFailed<std::vector<HiveKey>>(rc);
    return out;
}

// Merges the given keys into the hive in one transaction: values with the same name are replaced,
// and keys or values not given stay.
bool Registry::importKeys(const std::vector<HiveKey>& keys)
{
    for (const HiveKey& key : keys) {
        for (const auto& [name, data] : key.values)
            if (auto refused = refusedText(key.path, {&name, &data}))
                return finishWrite(refused);
        // Needed for a key without values, whose path the loop above never checks.
        if (auto refused = refusedText(key.path, {}))
            return finishWrite(refused);
    }
    const auto error = impl_->transact([&] {
        QStringList created;
        for (const HiveKey& key : keys) {
            sqlite3_int64 id = 0;
            int rc = impl_->ensureKey(key.path, id, created);
            for (const auto& [name, data] : key.values) {
                // Also catches a failure of ensureKey(), so that no value is stored under the
                // unset id 0.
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
    impl_->cache->forgetKeys();
    return finishWrite(error);
}

// Sets how long SQLite waits for another connection's lock before it gives up as busy, which
// matters most for the BEGIN IMMEDIATE of a write. Zero or less means no waiting.
void Registry::setBusyTimeout(int milliseconds)
{
    sqlite3_busy_timeout(impl_->db.get(), milliseconds);
}

} // namespace varnhold
