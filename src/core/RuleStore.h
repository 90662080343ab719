#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

namespace varnhold {

class Registry;

// One rule to write: under a rule key, `name` blocked, allowed or its rule removed, and what the
// event log says of it when it is stored for a connection (empty: nothing).
struct Rule {
    enum Change { Block, Allow, Remove };
    QString key;
    QString name;
    QString info{};
    Change change = Block;
};

// The block and allow rules under the four rule keys (kBlockIpKey, kBlockRpKey, kBlockLpKey and
// kBlockAppKey, the programs'): data "1" blocks the name, "0" allows it. Every writer of the
// program goes through this object, and changed() tells whoever shows or enforces the rules, also
// of a change another process made (seen when the firewall asks noticeOutsideChanges()).
class RuleStore : public QObject {
    Q_OBJECT
public:
    explicit RuleStore(Registry& hive, QObject* parent = nullptr);

    // The rule's data; empty when there is none.
    QString rule(const QString& key, const QString& name) const;
    // The names the key blocks, in the hive's order.
    QStringList blocked(const QString& key) const;
    // Each name the key blocks to `take`, in the hive's order, without holding them all. False
    // when the hive could not be read to the end.
    bool eachBlocked(const QString& key,
                     const std::function<void(const QString& name)>& take) const;
    // The names the key allows, in the hive's order.
    QStringList allowed(const QString& key) const;
    // Writes the rules in one transaction, in order: every one of them, or on failure (false;
    // problem() then says why) none. The one door through which rules are written.
    bool store(const std::vector<Rule>& rules);
    // Stores one rule's data as it is. False when it could not be stored; problem() then says why.
    bool set(const QString& key, const QString& name, const QString& data);
    // Removes one rule. False when the hive did not take it; problem() then says why.
    bool remove(const QString& key, const QString& name);
    // The hive's own words on the last write that failed.
    QString problem() const;

    // Called with the hive's revision: announces a change this object did not make itself.
    void noticeOutsideChanges(quint64 revision);

signals:
    void changed();

private:
    void written();

    Registry& hive_;
    quint64 seenRevision_ = 0;
};

} // namespace varnhold
