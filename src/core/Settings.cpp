/*
 * Keeps the security level and the auto-accept switch in memory, and reads other options from the
 * hive at each call. load() fills both once; the getters and setters of the two and reload() run
 * it first, so callers need no set-up call. Beside each cached value stands the stored text it was
 * taken from, and reload() replaces the value only when the hive's text differs from that.
 */
#include "core/Settings.h"

#include "core/HiveMessages.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"

namespace varnhold {

namespace {

// Text that is not among the allowed data, such as a missing value's empty text, is swapped for
// the default before toInt(), so the cast does not see it.
SecurityLevel levelOf(const QString& stored)
{
    const OptionInfo& level = optionInfo(Option::Level);
    const QString data =
        allowedData(level.type).contains(stored) ? stored : QString::fromLatin1(level.defaultData);
    return SecurityLevel(data.toInt());
}

} // namespace

Settings::Settings(Registry& hive, QObject* parent) : QObject(parent), hive_(hive) {}

void Settings::load()
{
    if (level_)
        return;
    storedLevel_ = value(Option::Level);
    storedSubnet_ = value(Option::AutoAccept);
    level_ = levelOf(storedLevel_);
    autoAccept_ = storedSubnet_ == kOn;
}

void Settings::reload()
{
    load();
    const SecurityLevel level = *level_;
    const bool autoAccept = autoAccept_;
    // A read that fails keeps what is in force.
    const auto levelRead = hive_.value(kOptionsKey, optionName(Option::Level));
    const auto subnetRead = hive_.value(kOptionsKey, optionName(Option::AutoAccept));
    // Compared with the last stored text, not with level_: if setLevel() moved 2 to 1 and the save
    // failed, storedLevel_ is still "2", the hive still gives "2", and level 1 stays in force.
    if (levelRead.ok() && levelRead.data.value_or(QString()) != storedLevel_) {
        storedLevel_ = levelRead.data.value_or(QString());
        level_ = levelOf(storedLevel_);
    }
    if (subnetRead.ok() && subnetRead.data.value_or(QString()) != storedSubnet_) {
        storedSubnet_ = subnetRead.data.value_or(QString());
        autoAccept_ = storedSubnet_ == kOn;
    }
    if (*level_ != level || autoAccept_ != autoAccept)
        emit changed();
    // Sent even when neither cached value moved, as another option may have.
    emit reloaded();
}

bool Settings::isShownOption(const QString& name)
{
    const OptionInfo* option = optionNamed(name);
    return option && option->shown;
}

SecurityLevel Settings::level()
{
    load();
    return *level_;
}

bool Settings::autoAccept()
{
    load();
    return autoAccept_;
}

void Settings::setLevel(SecurityLevel level)
{
    load();
    const bool change = *level_ != level;
    // Set before save(), so a slot run directly by problem() already reads the new level.
    level_ = level;
    if (save(Option::Level, levelData(level)))
        storedLevel_ = levelData(level);
    if (change)
        emit changed();
}

void Settings::setAutoAccept(bool on)
{
    load();
    const bool change = autoAccept_ != on;
    autoAccept_ = on;
    const QString& data = switchData(on);
    if (save(Option::AutoAccept, data))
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

int Settings::logSizeMiB() const
{
    bool number = false;
    // Missing or non-numeric text leaves `number` false; that, or a size outside the inclusive
    // bounds, falls through to the default.
    const int size = value(Option::LogSize).toInt(&number);
    if (number && size >= kMinLogMiB && size <= kMaxLogMiB)
        return size;
    return QByteArray(optionInfo(Option::LogSize).defaultData).toInt();
}

int Settings::holdSeconds() const
{
    const OptionInfo& hold = optionInfo(Option::HoldSeconds);
    bool number = false;
    const int seconds = value(Option::HoldSeconds).toInt(&number);
    if (number && seconds >= kMinHoldSeconds && seconds <= kMaxHoldSeconds)
        return seconds;
    return QByteArray(hold.defaultData).toInt();
}

} // namespace varnhold
