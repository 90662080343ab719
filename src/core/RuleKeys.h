#pragma once

#include "shared/DropProtocol.h"

#include <QString>
#include <array>
#include <optional>
#include <span>

namespace varnhold {

// The program's key below HKEY_LOCAL_MACHINE and the sub-paths appended to it.
inline const QString kProgramKey = QStringLiteral("SOFTWARE\\Tannerhill\\Ostrelle");
inline const QString kOptionsKey = kProgramKey + QStringLiteral("\\options");
inline const QString kBlockIpKey = kProgramKey + QStringLiteral("\\block\\ip");
inline const QString kBlockRpKey = kProgramKey + QStringLiteral("\\block\\rp");
inline const QString kBlockLpKey = kProgramKey + QStringLiteral("\\block\\lp");
// Rules for programs, named by the absolute path of their executable (ParseProgramPath).
inline const QString kBlockAppKey = kProgramKey + QStringLiteral("\\block\\app");

// The data of a rule: the name it is for is blocked or allowed. Any other data is no rule.
inline const QString kBlockData = QStringLiteral("1");
inline const QString kAllowData = QStringLiteral("0");
inline const QString& ruleData(bool blocks)
{
    return blocks ? kBlockData : kAllowData;
}

// What a rule's name stands for.
enum class RuleKind { RemoteAddress, RemotePort, LocalPort, Program };

// One key that holds block and allow rules, and everything the program ties to it.
struct RuleKeyInfo {
    const QString& key;
    RuleKind kind;
    // The sets of the kernel's block table a blocked name goes into: an address's by its
    // family (IPv4, IPv6), a port's one. None for a key the table cannot match, as programs':
    // the tick alone enforces those.
    std::span<const drop::BlockSet> kernelSets;
    // The tab of the options window's Block page that lists the key's rules.
    int blockTab;
    // What the rule tool takes as a rule's name, as its refusal says it.
    const char* accepts;
};

namespace rulekeys_detail {
inline constexpr drop::BlockSet kAddressSets[] = {drop::BlockSet::RemoteIPv4,
                                                  drop::BlockSet::RemoteIPv6};
inline constexpr drop::BlockSet kRemotePortSets[] = {drop::BlockSet::RemotePort};
inline constexpr drop::BlockSet kLocalPortSets[] = {drop::BlockSet::LocalPort};
} // namespace rulekeys_detail

// The rule keys in the order of the Block page's tabs.
inline const std::array<RuleKeyInfo, 4> kRuleKeys{{
    {kBlockIpKey, RuleKind::RemoteAddress, rulekeys_detail::kAddressSets, 0,
     "an IPv4 or IPv6 address"},
    {kBlockRpKey, RuleKind::RemotePort, rulekeys_detail::kRemotePortSets, 1,
     "a port from 1 to 65535"},
    {kBlockLpKey, RuleKind::LocalPort, rulekeys_detail::kLocalPortSets, 2,
     "a port from 1 to 65535"},
    {kBlockAppKey,
     RuleKind::Program,
     {},
     3,
     "a program by the absolute path of its executable (no \"..\" part, no control or format "
     "character, no U+FFFD)"},
}};

// The entry of rule key `key`; null for any other key.
inline const RuleKeyInfo* ruleKeyInfo(const QString& key)
{
    for (const RuleKeyInfo& info : kRuleKeys)
        if (info.key == key)
            return &info;
    return nullptr;
}

// The rule key listed on tab `tab` of the Block page; null for no such tab.
inline const RuleKeyInfo* ruleKeyOfTab(int tab)
{
    for (const RuleKeyInfo& info : kRuleKeys)
        if (info.blockTab == tab)
            return &info;
    return nullptr;
}

// The table is in the order of RuleKind.
inline const RuleKeyInfo& ruleKeyInfo(RuleKind kind)
{
    return kRuleKeys[size_t(kind)];
}

// One of the keys whose rules name an address or a port: the ones the kernel's block table
// holds.
inline bool isNetworkRuleKey(const QString& key)
{
    const RuleKeyInfo* info = ruleKeyInfo(key);
    return info && !info->kernelSets.empty();
}

// One of the four keys that hold block and allow rules: the network ones and the programs'.
inline bool isRuleKey(const QString& key)
{
    return ruleKeyInfo(key) != nullptr;
}

} // namespace varnhold
