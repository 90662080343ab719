#pragma once

#include <QString>
#include <QStringList>

namespace varnhold {

// Whether a value may be stored under one of the firewall's keys, as the firewall reads it:
// a rule names an address or a port the firewall could match and its data is 1 or 0; an option
// is one the program knows, with data it takes. Values of other keys are any text.
struct CheckedValue {
    QString name;    // the name to store: a rule's address or port in the form connections have
    QString problem; // why the value may not be stored, as a line; empty when it may

    bool ok() const { return problem.isEmpty(); }
};

[[nodiscard]] CheckedValue checkValue(const QString& key, const QString& name, const QString& data);

// The names of the values the program reads under kOptionsKey.
const QStringList& knownOptions();

} // namespace varnhold
