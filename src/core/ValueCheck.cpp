#include "core/ValueCheck.h"

#include "core/modNetstat.h"
#include "core/modReg.h"

namespace varnhold {

namespace {

// The options that are on ("1") or off ("0"): auto-accept, the tray notice and the exit
// confirmation turned off, and the list showing active connections only.
const QStringList& switchOptions()
{
    static const QStringList names = {QStringLiteral("subnet"), QStringLiteral("warnsys"),
                                      QStringLiteral("warnexit"), QStringLiteral("active")};
    return names;
}

} // namespace

const QStringList& knownOptions()
{
    // WindowGeometry: where the main window stood, any text the window wrote.
    static const QStringList names = QStringList{QStringLiteral("seclvl")} + switchOptions() +
                                     QStringList{QStringLiteral("WindowGeometry")};
    return names;
}

CheckedValue checkValue(const QString& key, const QString& name, const QString& data)
{
    if (isRuleKey(key)) {
        // A rule names the address or the port as the firewall writes a connection's, or it
        // never acts: "0080" is port 80, an IPv6 address is taken in its canonical form.
        // A program's rule names its executable by the absolute path the kernel reports.
        const bool address = key == kBlockIpKey;
        const bool program = key == kBlockAppKey;
        const std::optional<QString> canonical = address   ? ParseIPText(name)
                                                 : program ? ParseProgramPath(name)
                                                           : ParsePortText(name);
        if (!canonical)
            return {name,
                    QStringLiteral("a rule under %1 names %2, not \"%3\"")
                        .arg(key,
                             address   ? QStringLiteral("an IPv4 or IPv6 address")
                             : program ? QStringLiteral("a program by the absolute path of its "
                                                        "executable (no \"..\" part, no control "
                                                        "or format character, no U+FFFD)")
                                       : QStringLiteral("a port from 1 to 65535"),
                             name)};
        // A block or an allow: any other data would be a rule that never acts.
        if (data != QLatin1String("1") && data != QLatin1String("0"))
            return {*canonical,
                    QStringLiteral("the data of a rule is 1 (block) or 0 (allow), not \"%1\"")
                        .arg(data)};
        return {*canonical, {}};
    }
    if (key != kOptionsKey)
        return {name, {}};
    // The program would read any other data as its default, and show that without a word.
    if (name == QLatin1String("seclvl")) {
        if (data != QLatin1String("1") && data != QLatin1String("2") && data != QLatin1String("3"))
            return {name, QStringLiteral("the option seclvl is 1 (High), 2 (Medium) or 3 (Low "
                                         "Security), not \"%1\"")
                              .arg(data)};
    } else if (switchOptions().contains(name)) {
        if (data != QLatin1String("1") && data != QLatin1String("0"))
            return {
                name,
                QStringLiteral("the option %1 is 1 (on) or 0 (off), not \"%2\"").arg(name, data)};
    } else if (!knownOptions().contains(name)) {
        return {name, QStringLiteral("no such option: \"%1\" (the options are %2)")
                          .arg(name, knownOptions().join(QStringLiteral(", ")))};
    }
    return {name, {}};
}

} // namespace varnhold
