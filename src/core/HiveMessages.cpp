/*
 * Builds the text for a registry file problem in two layers: one function words the fault from its
 * kind, path and reason, and the other calls it and appends the consequence for rules and
 * settings. Both switch on the kind, so a new kind needs its case in each.
 */
#include "core/HiveMessages.h"

namespace varnhold {

QString describeHiveFault(const HiveProblem& problem)
{
    const QString& path = problem.path;
    switch (problem.kind) {
    case HiveProblem::Kind::None:
        return {};
    case HiveProblem::Kind::NotOurs:
        return QStringLiteral("The registry file \"%1\" is damaged or was not made by this "
                              "version of Varnhold Firewall. It was left as it is.")
            .arg(path);
    case HiveProblem::Kind::Unusable:
        // Both values go in with one call, so a path that itself contains "%2" is not filled with
        // the reason.
        return QStringLiteral("The registry file \"%1\" cannot be used (%2).")
            .arg(path, problem.reason);
    case HiveProblem::Kind::InMemoryCopy:
        return QStringLiteral("The registry file \"%1\" can be read but not used in place (%2).")
            .arg(path, problem.reason);
    case HiveProblem::Kind::ReadOnly:
        return QStringLiteral("The registry file \"%1\" is read-only.").arg(path);
    case HiveProblem::Kind::WriteFailed:
        return QStringLiteral("Could not save to the registry file \"%1\": %2.")
            .arg(path, problem.reason);
    case HiveProblem::Kind::ReadFailed:
        return QStringLiteral("Could not read the registry file \"%1\": %2.")
            .arg(path, problem.reason);
    }
    // Reached only by a kind that matches no case above.
    return {};
}

QString describeHiveProblem(const HiveProblem& problem)
{
    QString text = describeHiveFault(problem);
    switch (problem.kind) {
    case HiveProblem::Kind::NotOurs:
    case HiveProblem::Kind::Unusable:
        // The leading space matters: this sentence follows the fault's full stop directly.
        text += QStringLiteral(" Rules and settings changed now last only until the program ends.");
        break;
    case HiveProblem::Kind::InMemoryCopy:
        text += QStringLiteral(" Its rules and settings are in force, and changes made now last "
                               "only until the program ends.");
        break;
    case HiveProblem::Kind::ReadOnly:
        text += QStringLiteral(" Changes to rules and settings cannot be saved.");
        break;
    // Nothing is appended: None stays empty, and a failed read or write keeps the fault text
    // alone.
    case HiveProblem::Kind::None:
    case HiveProblem::Kind::WriteFailed:
    case HiveProblem::Kind::ReadFailed:
        break;
    }
    return text;
}

} // namespace varnhold
