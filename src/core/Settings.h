#pragma once

#include "core/Options.h"

#include <QObject>
#include <QString>
#include <optional>

namespace varnhold {

class Registry;

// The program's options as the hive keeps them under kOptionsKey. The security level and the
// auto-accept option, which the connection check reads at every check, are read from the hive
// on first use and again by reload(), and follow this object's setters; every setter stores at
// once. A setting that cannot be stored still applies until another is stored for it.
class Settings : public QObject {
    Q_OBJECT
public:
    explicit Settings(Registry& hive, QObject* parent = nullptr);

    // A stored level other than 1, 2 or 3 counts as Medium.
    SecurityLevel level();
    // Connections from the private subnets 192.168.x.x and 10.x.x.x, and from the IPv6
    // link-local fe80::/10 and unique-local fc00::/7 addresses, are accepted unchecked.
    bool autoAccept();
    void setLevel(SecurityLevel level);
    void setAutoAccept(bool on);
    // How long a held connection waits for an answer ("When no answer comes"), from
    // kMinHoldSeconds to kMaxHoldSeconds; stored data outside that counts as the default.
    int holdSeconds() const;
    // What a held connection gets when no answer came in time: allowed, or refused (the default).
    bool holdAllows() const { return isOn(Option::HoldAllows); }
    // The event log's size in MiB at which its older part is set aside, from kMinLogMiB to
    // kMaxLogMiB; stored data outside that counts as the default.
    int logSizeMiB() const;

    // Reads the options again after the hive's options changed (by this or another process):
    // a level or auto-accept option stored since the last read replaces this object's
    // (changed() when that moves either), and reloaded() lets a window show every option anew.
    void reload();
    // Whether a change of option `name` is one reload() must see: the ones the program shows.
    static bool isShownOption(const QString& name);

    // The stored data of `option`, read from the hive each time; empty when there is none.
    QString value(Option option) const { return value(optionName(option)); }
    // A switch option is on: its stored data is exactly 1.
    bool isOn(Option option) const { return value(option) == kOn; }
    bool save(Option option, const QString& data) { return save(optionName(option), data); }
    bool saveSwitch(Option option, bool on) { return save(option, switchData(on)); }

    // The stored data of option `name`, read from the hive each time; empty when there is none.
    QString value(const QString& name) const;
    // Stores one option. False when it could not be stored; problem() then tells the user.
    bool save(const QString& name, const QString& data);
    // Stores an option whose loss the user need not be told of, such as where a window stood.
    bool saveQuietly(const QString& name, const QString& data);

signals:
    // The level or the auto-accept option changed.
    void changed();
    // reload() read the options again.
    void reloaded();
    void problem(const QString& message);

private:
    void load();

    Registry& hive_;
    std::optional<SecurityLevel> level_;
    bool autoAccept_ = false;
    // The stored data the level and the auto-accept option were last taken from or saved as:
    // only data that differs from it replaces them, so an option that could not be stored
    // keeps applying.
    QString storedLevel_;
    QString storedSubnet_;
};

} // namespace varnhold
