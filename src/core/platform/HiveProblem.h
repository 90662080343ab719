#pragma once

#include <QString>

namespace varnhold {

// What is wrong with the hive, as its parts find it; the code that shows it to a person
// words it (describeHiveProblem, or a tool's own wording).
struct HiveProblem {
    enum class Kind {
        None,
        NotOurs,      // not a hive of ours, or of a newer version: left untouched, run in memory
        Unusable,     // could not be opened or made: run in memory
        InMemoryCopy, // readable but not usable in place: its contents copied into memory
        ReadOnly,     // open, but writes will fail
        WriteFailed,  // the last write was not stored
        ReadFailed,   // a read could not be done
    };
    Kind kind = Kind::None;
    // The hive file's path.
    QString path;
    // A short phrase of the cause ("the disk is full", "Permission denied"); empty for the
    // kinds that need none.
    QString reason;

    explicit operator bool() const { return kind != Kind::None; }
    friend bool operator==(const HiveProblem&, const HiveProblem&) = default;
};

// The outcome of a read: the data, or why it could not be read (then `data` is empty).
template <typename T> struct HiveRead {
    T data{};
    HiveProblem failure;

    bool ok() const { return !failure; }
};

} // namespace varnhold
