#pragma once

#include <array>
#include <optional>

struct sqlite3;

namespace varnhold {

struct WalWatchFile;

// Watches the shared WAL index of one SQLite connection, so a cache can learn that the
// database changed (a commit by any connection) without a read transaction, two lock system
// calls, per lookup. The connection must be opened with vfsName(), a pass-through over the
// default VFS that remembers where SQLite mapped the index.
class WalIndexWatch {
public:
    // The index header: every commit by any process rewrites it.
    using Header = std::array<unsigned char, 48>;

    // Registers the pass-through VFS once and returns its name.
    static const char* vfsName();

    // Binds to the main database file of `db`; unavailable when `db` is not on vfsName().
    explicit WalIndexWatch(sqlite3* db);

    // The current header, or nullopt while SQLite has not mapped the index (no WAL yet).
    std::optional<Header> header() const;

private:
    WalWatchFile* file_ = nullptr;
};

} // namespace varnhold
