#pragma once

#include "core/platform/HiveChange.h"
#include "core/platform/HiveProblem.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace varnhold {

// One key with its values, as a whole-hive export holds it and an import takes it.
struct HiveKey {
    QString path;
    std::vector<std::pair<QString, QString>> values;

    friend bool operator==(const HiveKey&, const HiveKey&) = default;
};

// One change of a value: `data` stored under the key's `name`, or, without data, the value
// removed. Either way the key and its missing parents are made.
struct HiveWrite {
    QString key;
    QString name;
    std::optional<QString> data;
};

// The HKEY_LOCAL_MACHINE hive: keys are backslash paths such as
// "SOFTWARE\Tannerhill\Ostrelle\block\ip"; each holds named text values (the empty name is
// the key's default value). Stored in one SQLite database; every write is committed before
// the call returns, and writes by other processes are seen at the next read. One Registry is
// used by one thread; several Registry objects and processes may share one file.
class Registry {
public:
    enum class State {
        Persistent, // the hive file is open for reading and writing
        Volatile,   // the file could not be used: values live in memory for this run only
    };

    // Opens (or creates) the hive at `path`. A file that is not a hive of ours is never
    // written: the registry then runs in memory and problem() says so.
    explicit Registry(const QString& path);
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    State state() const { return state_; }
    // Why the hive is volatile or read-only, or why the last write failed; Kind::None when
    // all is well.
    const HiveProblem& problem() const { return problem_; }
    QString path() const { return path_; }

    // Creates the key and its missing parents. False when it could not be stored.
    bool createKey(const QString& key);
    HiveRead<bool> keyExists(const QString& key);
    // Stores a value, creating the key and its parents. False when it could not be stored.
    bool setValue(const QString& key, const QString& name, const QString& data);
    // The value's data, or nullopt when the key or the value does not exist.
    HiveRead<std::optional<QString>> value(const QString& key, const QString& name);
    // Every value of the key as (name, data), in the hive's order; empty for a missing key.
    HiveRead<std::vector<std::pair<QString, QString>>> values(const QString& key);
    // The same, one value at a time to `take`, so a key of 100,000 values is never held whole.
    HiveRead<bool>
    eachValue(const QString& key,
              const std::function<void(const QString& name, const QString& data)>& take);
    // The same with the name and data as the hive holds them (UTF-8), valid during the call:
    // for a reader of many thousands of values that keeps them in a form of its own.
    HiveRead<bool>
    eachValueUtf8(const QString& key,
                  const std::function<void(QByteArrayView name, QByteArrayView data)>& take);
    // How many values the key holds, read from the file; 0 for a missing key.
    HiveRead<qint64> valueCount(const QString& key);
    // Removes a value, creating the key when it does not exist. False when it could not be stored.
    bool deleteValue(const QString& key, const QString& name);
    // Makes the changes in order (a later one of the same value wins) in one transaction: all
    // of them are stored, or on failure (false; problem() says why) none of them.
    bool write(const std::vector<HiveWrite>& writes);
    // Every key of the hive, parents before children.
    HiveRead<std::vector<QString>> keys();

    // Every key and value, read in one transaction; keys in keys() order.
    HiveRead<std::vector<HiveKey>> exportKeys();
    // Creates every key and stores every value (later entries win) in one transaction:
    // all of it is stored, or on failure (false) none of it.
    bool importKeys(const std::vector<HiveKey>& keys);

    // A number that changes whenever the hive's data may have changed, by a write of this object
    // or a commit of another connection or process. As cheap as a cached lookup.
    quint64 revision();
    // What changed from revision `from` to the one revision() last returned, oldest first:
    // writes of this object and commits of others alike. nullopt when that is no longer known
    // (long ago, or after a large import); then read what matters afresh.
    std::optional<std::vector<HiveChange>> changesSince(quint64 from) const;

    // How long a write waits for another process's write to finish before it fails.
    void setBusyTimeout(int milliseconds);

    // A key path is one or more non-empty names joined by single backslashes.
    static bool isValidKeyPath(const QString& key);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    QString path_;
    HiveProblem openProblem_;
    HiveProblem problem_;
    State state_ = State::Volatile;

    bool finishWrite(const std::optional<QString>& error);
    template <typename T> HiveRead<T> readFailed(int rc) const;
};

} // namespace varnhold
