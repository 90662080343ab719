#pragma once

#include "core/platform/HiveChange.h"
#include "core/platform/HiveStatements.h"
#include "core/platform/ValueTable.h"
#include "core/platform/WalIndexWatch.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <deque>
#include <optional>
#include <vector>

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
    // A write of ours was made or refused: raises the revision, under which the record lists
    // what applyWrite() was told (nothing, for a refused write).
    void raiseRevision();

    // What changed between revision `from` and now, oldest first; nullopt when the record does
    // not reach back that far: it keeps the last few thousand changes, and loses them at a
    // large import, a gap in the file's change record or a failed write.
    std::optional<std::vector<HiveChange>> changesSince(quint64 from) const;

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
    // Forgets the keys read so far (after a write too large to list): they load afresh when next
    // asked.
    void forgetKeys();
    // Forgets everything, the place in the change record too (after a failed write).
    void drop();

private:
    bool syncChanges();
    bool restart();
    // Enters the changes of the current revision in the record, or (nullopt) starts the record
    // afresh from it.
    void record(std::optional<std::vector<HiveChange>> changes);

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
    // Every change behind the revisions after recordFrom_, each with the revision it raised.
    std::deque<std::pair<quint64, HiveChange>> record_;
    quint64 recordFrom_ = 0;
    // What our own write changed, until its revision is raised; nullopt: not listed.
    std::optional<std::vector<HiveChange>> written_{std::in_place};
};

} // namespace varnhold::hive
