#include "core/Settings.h"

#include "core/HiveMessages.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"

namespace varnhold {

namespace {

int levelOf(const QString& stored)
{
    const bool valid = stored == QLatin1String("1") || stored == QLatin1String("2") ||
                       stored == QLatin1String("3");
    return valid ? stored.toInt() : 2;
}

} // namespace

Settings::Settings(Registry& hive, QObject* parent) : QObject(parent), hive_(hive) {}

void Settings::load()
{
    if (level_)
        return;
    storedLevel_ = value(QStringLiteral("seclvl"));
    storedSubnet_ = value(QStringLiteral("subnet"));
    level_ = levelOf(storedLevel_);
    autoAccept_ = storedSubnet_ == QLatin1String("1");
}

void Settings::reload()
{
    load();
    const int level = *level_;
    const bool autoAccept = autoAccept_;
    // A read that fails keeps what is in force.
    const auto levelRead = hive_.value(kOptionsKey, QStringLiteral("seclvl"));
    const auto subnetRead = hive_.value(kOptionsKey, QStringLiteral("subnet"));
    if (levelRead.ok() && levelRead.data.value_or(QString()) != storedLevel_) {
        storedLevel_ = levelRead.data.value_or(QString());
        level_ = levelOf(storedLevel_);
    }
    if (subnetRead.ok() && subnetRead.data.value_or(QString()) != storedSubnet_) {
        storedSubnet_ = subnetRead.data.value_or(QString());
        autoAccept_ = storedSubnet_ == QLatin1String("1");
    }
    if (*level_ != level || autoAccept_ != autoAccept)
        emit changed();
    emit reloaded();
}

bool Settings::isShownOption(const QString& name)
{
    return name == QLatin1String("seclvl") || name == QLatin1String("subnet") ||
           name == QLatin1String("warnsys") || name == QLatin1String("warnexit");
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
    if (save(QStringLiteral("seclvl"), QString::number(level)))
        storedLevel_ = QString::number(level);
    if (change)
        emit changed();
}

void Settings::setAutoAccept(bool on)
{
    load();
    const bool change = autoAccept_ != on;
    autoAccept_ = on;
    const QString data = on ? QStringLiteral("1") : QStringLiteral("0");
    if (save(QStringLiteral("subnet"), data))
        storedSubnet_ = data;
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
