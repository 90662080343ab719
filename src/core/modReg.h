#pragma once

#include "core/RuleKeys.h"

#include <QString>
#include <QStringList>

namespace varnhold {

class Registry;

// The registry roots the program may name; every call site passes HKEY_LOCAL_MACHINE.
enum class RegRoot { HKEY_LOCAL_MACHINE };
using enum RegRoot;

// Stores a text value, creating the key with any missing parents. True when it was stored.
bool SaveRegValue(Registry& hive, RegRoot root, const QString& key, const QString& name,
                  const QString& data);
// The value's data; empty text when the key or the value does not exist. Creates nothing.
QString GetRegValue(Registry& hive, RegRoot root, const QString& key, const QString& name);
// The names of the key's values whose data equals `match` exactly, in the hive's order.
QStringList LoadRegList(Registry& hive, RegRoot root, const QString& key, const QString& match);
// Removes a value; creates the key when it does not exist. True when the hive took it.
bool DeleteRegValue(Registry& hive, RegRoot root, const QString& key, const QString& name);

} // namespace varnhold
