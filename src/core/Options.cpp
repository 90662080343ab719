#include "core/Options.h"

namespace varnhold {

const std::array<OptionInfo, 9> kOptions{{
    {Option::Level, "seclvl", OptionType::Level, "2", true},
    {Option::AutoAccept, "subnet", OptionType::Switch, "0", true},
    {Option::NoTrayNotice, "warnsys", OptionType::Switch, "0", true},
    {Option::NoExitQuestion, "warnexit", OptionType::Switch, "0", true},
    {Option::ActiveOnly, "active", OptionType::Switch, "0", false},
    {Option::WindowGeometry, "WindowGeometry", OptionType::Text, "", false},
    {Option::HoldSeconds, "holdtime", OptionType::Seconds, "30", true},
    {Option::HoldAllows, "holdallow", OptionType::Switch, "0", true},
    {Option::LogSize, "logsize", OptionType::Mebibytes, "10", true},
}};

QString levelData(SecurityLevel level)
{
    return QString::number(int(level));
}

const OptionInfo* optionNamed(const QString& name)
{
    for (const OptionInfo& info : kOptions)
        if (name == QLatin1String(info.name))
            return &info;
    return nullptr;
}

QStringList optionNames()
{
    QStringList names;
    for (const OptionInfo& info : kOptions)
        names << QLatin1String(info.name);
    return names;
}

QStringList allowedData(OptionType type)
{
    switch (type) {
    case OptionType::Level:
        return {levelData(SecurityLevel::High), levelData(SecurityLevel::Medium),
                levelData(SecurityLevel::Low)};
    case OptionType::Switch:
        return {kOn, kOff};
    case OptionType::Seconds: {
        QStringList seconds;
        for (int second = kMinHoldSeconds; second <= kMaxHoldSeconds; ++second)
            seconds << QString::number(second);
        return seconds;
    }
    case OptionType::Mebibytes: {
        QStringList sizes;
        for (int size = kMinLogMiB; size <= kMaxLogMiB; ++size)
            sizes << QString::number(size);
        return sizes;
    }
    case OptionType::Text:
        break;
    }
    return {};
}

} // namespace varnhold
