#include "core/platform/HiveCache.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace varnhold::hive {

using sqlite::Use;

Cache::Cache(Statements& statements, sqlite3* db) : statements_(statements), file_(db != nullptr)
{
    if (db)
        watch_.emplace(db);
}

void Cache::catchUp()
{
    if (!file_)
        return;
    if (watch_) {
        if (const auto header = watch_->header()) {
            if (!seenValid_ || *header != seen_) {
                ++revision_;
                seen_ = *header;
                seenValid_ = syncChanges();
            }
            return;
        }
    }
    Use use(statements_.dataVersion.get());
    const sqlite3_int64 version = use.step() == SQLITE_ROW ? use.number(0) : -1;
    if (version < 0 || version != dataVersion_) {
        ++revision_;
        dataVersion_ = syncChanges() ? version : -1;
    }
}

// Applies the changes recorded since lastChange_: each changed name is read afresh, a changed
// key is dropped to load again when next asked. False when they could not be read; the cache
// is then dropped and the next look tries again.
bool Cache::syncChanges()
{
    if (lastChange_ < 0)
        return restart();
    std::vector<HiveChange> changes;
    sqlite3_int64 expected = lastChange_ + 1;
    bool gap = false;
    {
        Use use(statements_.changesSince.get());
        use.bind(1, lastChange_);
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
        for (const HiveChange& change : changes)
            keys_.remove(change.key);
        record(std::nullopt);
    } else {
        for (const HiveChange& change : changes) {
            const auto found = keys_.find(change.key);
            if (found == keys_.end())
                continue;
            if (!change.name) {
                keys_.erase(found);
                continue;
            }
            const QByteArray path = change.key.toUtf8();
            const QByteArray name = change.name->toUtf8();
            Use use(statements_.pointValue.get());
            use.bind(1, path).bind(2, name);
            const int rc = use.step();
            if (rc == SQLITE_ROW)
                found->values.set(*change.name, use.text(0));
            else if (rc == SQLITE_DONE)
                found->values.remove(*change.name);
            else
                return restart();
        }
        record(std::move(changes));
    }
    lastChange_ = expected - 1;
    return true;
}

// Drops the cache and notes the newest change, from which it will be kept up to date.
bool Cache::restart()
{
    keys_.clear();
    record(std::nullopt);
    Use use(statements_.newestChange.get());
    const bool ok = use.step() == SQLITE_ROW;
    lastChange_ = ok ? use.number(0) : -1;
    return ok;
}

const Cache::Key* Cache::key(const QString& path, int& rc)
{
    const auto found = keys_.constFind(path);
    if (found != keys_.constEnd())
        return &found.value();
    Key loaded;
    const QByteArray bytes = path.toUtf8();
    {
        // Sized once for all its values: growing a table of 100,000 names step by step would
        // move every slot many times over.
        Use count(statements_.countValues.get());
        count.bind(1, bytes);
        if (count.step() == SQLITE_ROW)
            loaded.values.reserve(std::size_t(count.number(0)));
    }
    Use use(statements_.loadKey.get());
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
        // Rule names are addresses and ports: short ASCII, widened on the stack without a
        // string of their own.
        const QByteArrayView name = use.bytes(0);
        char16_t wide[64];
        bool ascii = name.size() <= qsizetype(std::size(wide));
        for (qsizetype i = 0; ascii && i < name.size(); ++i) {
            ascii = static_cast<unsigned char>(name[i]) < 0x80;
            wide[i] = char16_t(name[i]);
        }
        if (ascii)
            loaded.values.setInterned(QStringView(wide, name.size()), lastIndex);
        else
            loaded.values.setInterned(use.text(0), lastIndex);
    }
    if (rc != SQLITE_DONE)
        return nullptr;
    return &keys_.insert(path, std::move(loaded)).value();
}

void Cache::record(std::optional<std::vector<HiveChange>> changes)
{
    if (!changes) {
        record_.clear();
        recordFrom_ = revision_;
        return;
    }
    for (HiveChange& change : *changes)
        record_.emplace_back(revision_, std::move(change));
    constexpr std::size_t kKept = 4096;
    while (record_.size() > kKept) {
        recordFrom_ = record_.front().first;
        record_.pop_front();
    }
}

std::optional<std::vector<HiveChange>> Cache::changesSince(quint64 from) const
{
    if (from < recordFrom_ || from > revision_)
        return std::nullopt;
    auto change = std::partition_point(record_.begin(), record_.end(),
                                       [from](const auto& entry) { return entry.first <= from; });
    std::vector<HiveChange> changes;
    changes.reserve(std::size_t(std::distance(change, record_.end())));
    for (; change != record_.end(); ++change)
        changes.push_back(change->second);
    return changes;
}

void Cache::raiseRevision()
{
    ++revision_;
    record(std::exchange(written_, std::vector<HiveChange>{}));
}

void Cache::forgetKeys()
{
    keys_.clear();
    written_.reset();
}

void Cache::committed(sqlite3_int64 newest)
{
    if (lastChange_ >= 0)
        lastChange_ = newest;
}

void Cache::applyWrite(const QStringList& created, const QString& path, const QString* name,
                       const QString* data)
{
    if (written_) {
        for (const QString& prefix : created)
            written_->push_back({prefix, std::nullopt});
        if (name)
            written_->push_back({path, *name});
    }
    for (const QString& prefix : created) {
        auto found = keys_.find(prefix);
        if (found != keys_.end())
            found->exists = true;
    }
    auto found = keys_.find(path);
    if (found == keys_.end() || !name)
        return;
    found->exists = true;
    if (data)
        found->values.set(*name, *data);
    else
        found->values.remove(*name);
}

void Cache::drop()
{
    keys_.clear();
    lastChange_ = -1;
}

} // namespace varnhold::hive
