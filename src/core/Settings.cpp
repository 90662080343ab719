#include "core/Settings.h"

#include "core/HiveMessages.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"

namespace varnhold {

Settings::Settings(Registry& hive, QObject* parent) : QObject(parent), hive_(hive) {}

void Settings::load()
{
    if (level_)
        return;
    const QString stored = value(QStringLiteral("seclvl"));
    const bool valid = stored == QLatin1String("1") || stored == QLatin1String("2") ||
                       stored == QLatin1String("3");
    level_ = valid ? stored.toInt() : 2;
    autoAccept_ = value(QStringLiteral("subnet")) == QLatin1String("1");
}

int Settings::level()
{
    load();
    return *level_;
}

bool Settings::autoAccept()
{
    load();
    return autoAccept_;
}

void Settings::setLevel(int level)
{
    load();
    const bool change = *level_ != level;
    level_ = level;
    save(QStringLiteral("seclvl"), QString::number(level));
    if (change)
        emit changed();
}

void Settings::setAutoAccept(bool on)
{
    load();
    const bool change = autoAccept_ != on;
    autoAccept_ = on;
    save(QStringLiteral("subnet"), on ? QStringLiteral("1") : QStringLiteral("0"));
    if (change)
        emit changed();
}

QString Settings::value(const QString& name) const
{
    return GetRegValue(hive_, HKEY_LOCAL_MACHINE, kOptionsKey, name);
}

bool Settings::saveQuietly(const QString& name, const QString& data)
{
    return SaveRegValue(hive_, HKEY_LOCAL_MACHINE, kOptionsKey, name, data);
}

bool Settings::save(const QString& name, const QString& data)
{
    if (SaveRegValue(hive_, HKEY_LOCAL_MACHINE, kOptionsKey, name, data))
        return true;
    emit problem(QStringLiteral("The setting \"%1\" could not be saved; it applies only until the "
                                "program ends. %2")
                     .arg(name, describeHiveProblem(hive_.problem())));
    return false;
}

} // namespace varnhold
