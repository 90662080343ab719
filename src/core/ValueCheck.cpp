#include "core/ValueCheck.h"

#include "core/Options.h"
#include "core/modNetstat.h"
#include "core/modReg.h"

namespace varnhold {

const QStringList& knownOptions()
{
    static const QStringList names = optionNames();
    return names;
}

CheckedValue checkValue(const QString& key, const QString& name, const QString& data)
{
    if (isRuleKey(key)) {
        // A rule names the address or the port as the firewall writes a connection's, or it
        // never acts: "0080" is port 80, an IPv6 address is taken in its canonical form.
        // A program's rule names its executable by the absolute path the kernel reports.
        const RuleKeyInfo& rule = *ruleKeyInfo(key);
        const std::optional<QString> canonical =
            rule.kind == RuleKind::RemoteAddress ? ParseIPText(name)
            : rule.kind == RuleKind::Program     ? ParseProgramPath(name)
                                                 : ParsePortText(name);
        if (!canonical)
            return {name, QStringLiteral("a rule under %1 names %2, not \"%3\"")
                              .arg(key, QLatin1String(rule.accepts), name)};
        // A block or an allow: any other data would be a rule that never acts.
        if (data != kBlockData && data != kAllowData)
            return {*canonical,
                    QStringLiteral("the data of a rule is 1 (block) or 0 (allow), not \"%1\"")
                        .arg(data)};
        return {*canonical, {}};
    }
    if (key != kOptionsKey)
        return {name, {}};
    // The program would read any other data as its default, and show that without a word.
    const OptionInfo* option = optionNamed(name);
    if (!option)
        return {name, QStringLiteral("no such option: \"%1\" (the options are %2)")
                          .arg(name, knownOptions().join(QStringLiteral(", ")))};
    if (const QStringList allowed = allowedData(option->type);
        !allowed.isEmpty() && !allowed.contains(data)) {
        if (option->type == OptionType::Seconds)
            return {name, QStringLiteral("the option %1 is a number of seconds from %2 to %3, "
                                         "not \"%4\"")
                              .arg(name)
                              .arg(kMinHoldSeconds)
                              .arg(kMaxHoldSeconds)
                              .arg(data)};
        if (option->type == OptionType::Mebibytes)
            return {name, QStringLiteral("the option %1 is a size in MiB from %2 to %3, not \"%4\"")
                              .arg(name)
                              .arg(kMinLogMiB)
                              .arg(kMaxLogMiB)
                              .arg(data)};
        if (option->type == OptionType::Level)
            return {name, QStringLiteral("the option %1 is 1 (High), 2 (Medium) or 3 (Low "
                                         "Security), not \"%2\"")
                              .arg(name, data)};
        return {name,
                QStringLiteral("the option %1 is 1 (on) or 0 (off), not \"%2\"").arg(name, data)};
    }
    return {name, {}};
}

} // namespace varnhold
