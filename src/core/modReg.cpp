/*
 * Keeps named text values in a hive by passing each call straight to it; the root argument is
 * accepted but ignored.
 */
#include "core/modReg.h"

#include "core/platform/Registry.h"

namespace varnhold {

// The hive holds HKEY_LOCAL_MACHINE only, the one root any caller names.

bool SaveRegValue(Registry& hive, RegRoot, const QString& key, const QString& name,
                  const QString& data)
{
    return hive.setValue(key, name, data);
}

QString GetRegValue(Registry& hive, RegRoot, const QString& key, const QString& name)
{
    // A missing value and a stored empty text give the same result, so callers cannot tell them
    // apart.
    return hive.value(key, name).data.value_or(QString());
}

QStringList LoadRegList(Registry& hive, RegRoot, const QString& key, const QString& match)
{
    QStringList names;
    // The match is case-sensitive.
    for (const auto& [name, data] : hive.values(key).data)
        if (data == match)
            names << name;
    return names;
}

bool DeleteRegValue(Registry& hive, RegRoot, const QString& key, const QString& name)
{
    return hive.deleteValue(key, name);
}

} // namespace varnhold
