#pragma once

#include "shared/DropProtocol.h"

#include <QString>
#include <QStringList>
#include <array>

namespace varnhold {

// The security level as the options store it.
enum class SecurityLevel { High = 1, Medium = 2, Low = 3 };

// Block rules are enforced at this level (the lowest lets every connection through).
constexpr bool enforcesRules(SecurityLevel level)
{
    return level == SecurityLevel::High || level == SecurityLevel::Medium;
}

// The data the level option stores for `level`.
QString levelData(SecurityLevel level);

// The options the program keeps under kOptionsKey.
enum class Option {
    Level,          // the security level
    AutoAccept,     // connections from the local networks are accepted unchecked
    NoTrayNotice,   // the notice on going to the tray is turned off
    NoExitQuestion, // the exit confirmation is turned off
    ActiveOnly,     // the list showed active connections only
    WindowGeometry, // where the main window stood, any text the window wrote
    HoldSeconds,    // how long a held connection waits for an answer ("When no answer comes")
    HoldAllows,     // what a held connection gets when no answer comes: 1 allow, 0 refuse
    LogSize,        // the event log's size, in MiB, at which its older part is set aside
};

enum class OptionType {
    Level,     // 1, 2 or 3 (SecurityLevel)
    Switch,    // 1 on, 0 off
    Text,      // any text
    Seconds,   // a whole number of seconds, from kMinHoldSeconds to kMaxHoldSeconds
    Mebibytes, // a whole number of MiB, from kMinLogMiB to kMaxLogMiB
};

// How long a held connection may wait for its answer: the kernel gives up on a connect() after
// about 127 s, so the longest wait, the one the helper takes, stays well under that.
constexpr int kMinHoldSeconds = 1;
constexpr int kMaxHoldSeconds = drop::MostHoldSeconds;

// The event log's size bound: it and its older part together take at most twice that.
constexpr int kMinLogMiB = 1;
constexpr int kMaxLogMiB = 1024;

// On and off as a switch option stores them.
inline const QString kOn = QStringLiteral("1");
inline const QString kOff = QStringLiteral("0");
inline const QString& switchData(bool on)
{
    return on ? kOn : kOff;
}

struct OptionInfo {
    Option option;
    const char* name; // the value's name in the hive
    OptionType type;
    // What the program takes an absent value for (and, for the level, any data it does not
    // take).
    const char* defaultData;
    // A window shows it: a change by another process is one Settings::reload() must see.
    bool shown;
};

// Every option, in the order of Option.
extern const std::array<OptionInfo, 9> kOptions;

inline const OptionInfo& optionInfo(Option option)
{
    return kOptions[size_t(option)];
}
inline QString optionName(Option option)
{
    return QLatin1String(optionInfo(option).name);
}
// The entry of the option named `name` (exact text); null when the program has none.
const OptionInfo* optionNamed(const QString& name);
// The names of all options, in the table's order.
QStringList optionNames();
// The data an option of `type` may hold; empty for any text.
QStringList allowedData(OptionType type);

} // namespace varnhold
