#pragma once

// Finding, making and opening the hive file, with the fallbacks for a file that cannot be used.

#include "core/platform/HiveProblem.h"
#include "core/platform/Sqlite.h"

namespace varnhold::hive {

// An open hive database and what is wrong with it.
struct Opened {
    sqlite::Connection db;
    // True when nothing of this run will reach the file: an empty hive, or a copy of the file,
    // in memory.
    bool memory = true;
    // Why it is in memory or read-only; Kind::None when the file is open for writing.
    HiveProblem problem;
};

// Opens the hive file at `path` (links already resolved) for reading and writing, making it
// when it is missing or empty. A file that is not a hive of ours is never written. When the
// file cannot be used, its contents are copied into memory where it can still be read, and
// otherwise an empty hive is made in memory.
Opened open(const QString& path);

// An empty hive in memory.
Opened openEmpty(HiveProblem problem);

// How long a connection waits for another process's write before it fails.
constexpr int kDefaultBusyMilliseconds = 5000;

} // namespace varnhold::hive
