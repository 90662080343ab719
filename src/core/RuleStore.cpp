/*
 * Reads and writes block and allow rules straight through the hive, keeping no copy of them. A
 * write the hive accepts ends in written(), which records the hive's revision and emits changed().
 * noticeOutsideChanges() compares the revision it is given with the recorded one, so this object's
 * own writes are not announced twice.
 */
#include "core/RuleStore.h"

#include "core/HiveMessages.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"

namespace varnhold {

RuleStore::RuleStore(Registry& hive, QObject* parent)
    : QObject(parent), hive_(hive), seenRevision_(hive.revision())
{
}

QString RuleStore::rule(const QString& key, const QString& name) const
{
    return GetRegValue(hive_, HKEY_LOCAL_MACHINE, key, name);
}

QStringList RuleStore::blocked(const QString& key) const
{
    return LoadRegList(hive_, HKEY_LOCAL_MACHINE, key, kBlockData);
}

bool RuleStore::eachBlocked(const QString& key,
                            const std::function<void(const QString& name)>& take) const
{
    const QString& block = kBlockData;
    // Data other than exactly "1" is passed over. Names reach `take` while the key is being read,
    // so a false return can follow names already handed out.
    const HiveRead<bool> read = hive_.eachValue(key, [&](const QString& name, const QString& data) {
        if (data == block)
            take(name);
    });
    return read.ok();
}

QStringList RuleStore::allowed(const QString& key) const
{
    return LoadRegList(hive_, HKEY_LOCAL_MACHINE, key, kAllowData);
}

bool RuleStore::store(const std::vector<Rule>& rules)
{
    std::vector<HiveWrite> writes;
    writes.reserve(rules.size());
    for (const Rule& rule : rules) {
        // Stays empty for Remove: a write without data deletes the value.
        std::optional<QString> data;
        if (rule.change != Rule::Remove)
            data = rule.change == Rule::Block ? QStringLiteral("1") : QStringLiteral("0");
        writes.push_back({rule.key, rule.name, std::move(data)});
    }
    if (!hive_.write(writes))
        return false;
    written();
    return true;
}

bool RuleStore::set(const QString& key, const QString& name, const QString& data)
{
    if (!hive_.write({{key, name, data}}))
        return false;
    written();
    return true;
}

bool RuleStore::remove(const QString& key, const QString& name)
{
    return store({{key, name, {}, Rule::Remove}});
}

QString RuleStore::problem() const
{
    return describeHiveProblem(hive_.problem());
}

void RuleStore::written()
{
    // Recorded before changed() goes out, so a slot that calls back in is compared against the new
    // revision.
    seenRevision_ = hive_.revision();
    emit changed();
}

void RuleStore::noticeOutsideChanges(quint64 revision)
{
    if (revision == seenRevision_)
        return;
    seenRevision_ = revision;
    emit changed();
}

} // namespace varnhold
