#pragma once

#include <QObject>
#include <QString>
#include <optional>

namespace varnhold {

class Registry;

// The program's options as the hive keeps them under kOptionsKey. The security level and the
// auto-accept option, which the connection check reads at every check, are read from the hive
// once, on first use, and from then on follow this object's setters; every setter stores at
// once. A setting that cannot be stored still applies until the program ends.
class Settings : public QObject {
    Q_OBJECT
public:
    explicit Settings(Registry& hive, QObject* parent = nullptr);

    // 1 High, 2 Medium, 3 Low Security. A stored level other than 1, 2 or 3 counts as Medium.
    int level();
    // Connections from the private subnets 192.168.x.x and 10.x.x.x, and from the IPv6
    // link-local fe80::/10 and unique-local fc00::/7 addresses, are accepted unchecked.
    bool autoAccept();
    void setLevel(int level);
    void setAutoAccept(bool on);

    // The stored data of option `name`, read from the hive each time; empty when there is none.
    QString value(const QString& name) const;
    // Stores one option. False when it could not be stored; problem() then tells the user.
    bool save(const QString& name, const QString& data);
    // Stores an option whose loss the user need not be told of, such as where a window stood.
    bool saveQuietly(const QString& name, const QString& data);

signals:
    // The level or the auto-accept option changed.
    void changed();
    void problem(const QString& message);

private:
    void load();

    Registry& hive_;
    std::optional<int> level_;
    bool autoAccept_ = false;
};

} // namespace varnhold
