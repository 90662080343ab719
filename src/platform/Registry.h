#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

struct sqlite3;

namespace varnhold {

// The HKEY_LOCAL_MACHINE hive: keys are backslash paths such as
// "SOFTWARE\Tannerhill\Ostrelle\block\ip"; each holds named text values (the empty name is
// the key's default value). Stored in one SQLite database; every write is committed before
// the call returns, and writes by other processes are seen at the next read.
class Registry {
public:
    enum class State {
        Persistent, // the hive file is open for reading and writing
        Volatile,   // the file could not be used: values live in memory for this run only
    };

    // Opens (or creates) the hive at `path`. A file that is not a hive of ours is never
    // written: the registry then runs in memory and problem() says which file is damaged.
    explicit Registry(const QString& path);
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    State state() const { return state_; }
    // Why the hive is volatile or why the last write failed; empty when all is well.
    QString problem() const { return problem_; }
    QString path() const { return path_; }

    // Creates the key and its missing parents. False when it could not be stored.
    bool createKey(const QString& key);
    bool keyExists(const QString& key);
    // Stores a value, creating the key and its parents. False when it could not be stored.
    bool setValue(const QString& key, const QString& name, const QString& data);
    // The value's data, or nullopt when the key or the value does not exist.
    std::optional<QString> value(const QString& key, const QString& name);
    // Every value of the key as (name, data), in the hive's order; empty for a missing key.
    std::vector<std::pair<QString, QString>> values(const QString& key);
    // Removes a value, creating the key when it does not exist. False when it could not be stored.
    bool deleteValue(const QString& key, const QString& name);
    // Every key of the hive, parents before children.
    std::vector<QString> keys();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    QString path_;
    QString problem_;
    State state_ = State::Volatile;
};

} // namespace varnhold
