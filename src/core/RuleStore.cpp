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

bool RuleStore::set(const QString& key, const QString& name, const QString& data)
{
    if (!SaveRegValue(hive_, HKEY_LOCAL_MACHINE, key, name, data))
        return false;
    written();
    return true;
}

bool RuleStore::remove(const QString& key, const QString& name)
{
    if (!DeleteRegValue(hive_, HKEY_LOCAL_MACHINE, key, name))
        return false;
    written();
    return true;
}

QString RuleStore::problem() const
{
    return describeHiveProblem(hive_.problem());
}

void RuleStore::written()
{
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
