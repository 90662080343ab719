#pragma once

#include <QString>
#include <QStringList>

namespace varnhold {

class Registry;

// The registry roots the program may name; every call site passes HKEY_LOCAL_MACHINE.
enum class RegRoot { HKEY_LOCAL_MACHINE };
using enum RegRoot;

// The program's key below HKEY_LOCAL_MACHINE and the sub-paths appended to it.
inline const QString kProgramKey = QStringLiteral("SOFTWARE\\Tannerhill\\Ostrelle");
inline const QString kOptionsKey = kProgramKey + QStringLiteral("\\options");
inline const QString kBlockIpKey = kProgramKey + QStringLiteral("\\block\\ip");
inline const QString kBlockRpKey = kProgramKey + QStringLiteral("\\block\\rp");
inline const QString kBlockLpKey = kProgramKey + QStringLiteral("\\block\\lp");
// Rules for programs, named by the absolute path of their executable (ParseProgramPath).
inline const QString kBlockAppKey = kProgramKey + QStringLiteral("\\block\\app");

// One of the three keys whose rules name an address or a port: the ones the kernel's block table
// holds.
inline bool isNetworkRuleKey(const QString& key)
{
    return key == kBlockIpKey || key == kBlockRpKey || key == kBlockLpKey;
}

// One of the four keys that hold block and allow rules: the network ones and the programs'.
inline bool isRuleKey(const QString& key)
{
    return isNetworkRuleKey(key) || key == kBlockAppKey;
}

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
