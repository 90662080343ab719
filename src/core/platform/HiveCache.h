#pragma once

#include "core/platform/HiveStatements.h"
#include "core/platform/ValueTable.h"
#include "core/platform/WalIndexWatch.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <optional>

namespace varnhold::hive {

// The keys read so far, kept in step with the file: another connection's commits are found
// through the shared WAL index (one look at its header, no system call) or, where there is
// none, `PRAGMA data_version`, and applied name by name from the change record.
class Cache {
public:
    struct Key {
        bool exists = false;
        ValueTable values;
    };

    // `db` is null for a hive in memory, which nobody else changes.
    Cache(Statements& statements, sqlite3* db);

    // Brings the cache up to date when the database changed since the last look.
    void catchUp();
    // Raised whenever the data may have changed: a write of ours, or a commit seen from another.
    quint64 revision() const { return revision_; }
    void raiseRevision() { ++revision_; }

    // The key's values, loaded whole in one read when first asked; nullptr and `rc` on failure.
    const Key* key(const QString& path, int& rc);

    // A write of ours, whose change record ends at `newest`, was committed: what it changed
    // needs no reading back.
    void committed(sqlite3_int64 newest);
    // Brings the keys in line with our own committed write: `created` keys now exist and
    // `path`'s value `name` holds `data` (removed when `data` is null; `name` null: only the
    // key was made).
    void applyWrite(const QStringList& created, const QString& path, const QString* name,
                    const QString* data);
    // Forgets the keys read so far: they load afresh when next asked.
    void forgetKeys() { keys_.clear(); }
    // Forgets everything, the place in the change record too (after a failed write).
    void drop();

private:
    bool syncChanges();
    bool restart();

    Statements& statements_;
    std::optional<WalIndexWatch> watch_;
    bool file_ = false;
    WalIndexWatch::Header seen_{};
    bool seenValid_ = false;
    sqlite3_int64 dataVersion_ = -1;
    quint64 revision_ = 0;
    // The newest change the cache reflects; -1: unknown, the cache must start afresh.
    sqlite3_int64 lastChange_ = -1;
    QHash<QString, Key> keys_;
};

} // namespace varnhold::hive
