#include "helper/HoldRules.h"

#include "helper/Expressions.h"
#include "helper/RuleSet.h"

#include <array>
#include <linux/if_arp.h>

namespace varnhold::hold {

namespace {

constexpr const char* ProbeChain = "probe";

// The rule that queues: only a SYN without ACK that its side's chain left unsettled reaches the
// hold chain.
blocktable::Rule queueRule(const blocktable::Side& side, QueueKind kind, uint16_t queue)
{
    blocktable::Rule rule(side.hold);
    rule.meta(NFT_META_L4PROTO)
        .equals(uint8_t(IPPROTO_TCP))
        .queue(kind == QueueKind::Expression, queue);
    return rule;
}

} // namespace

const char* queueKindName(QueueKind kind)
{
    switch (kind) {
    case QueueKind::Expression:
        return "queue expression";
    case QueueKind::Target:
        return "NFQUEUE target";
    case QueueKind::None:
        break;
    }
    return "none";
}

void addHolding(blocktable::Batch& batch, QueueKind kind, uint16_t queue)
{
    using blocktable::Rule;
    const uint16_t loopback = ARPHRD_LOOPBACK;
    const uint32_t mark = RefuseMark;
    for (const blocktable::Side& side : blocktable::Sides) {
        blocktable::flushChain(batch, side.hold);
        // Loopback goes back to the base chain, which accepts it.
        Rule(side.hold)
            .meta(side.interfaceType)
            .equals(&loopback, sizeof loopback)
            .verdict(NFT_RETURN)
            .addTo(batch);
        // An allowed remote address or service port settles the connection here, as far as the
        // program has filled the allow sets.
        const auto allow = [&](drop::BlockSet set) { return *blocktable::shapeOf(set); };
        Rule(side.hold)
            .meta(NFT_META_NFPROTO)
            .equals(uint8_t(NFPROTO_IPV4))
            .payload(NFT_PAYLOAD_NETWORK_HEADER, side.offset4, 4)
            .inSet(allow(drop::BlockSet::AllowRemoteIPv4))
            .verdict(NF_ACCEPT)
            .addTo(batch);
        Rule(side.hold)
            .meta(NFT_META_NFPROTO)
            .equals(uint8_t(NFPROTO_IPV6))
            .payload(NFT_PAYLOAD_NETWORK_HEADER, side.offset6, 16)
            .inSet(allow(drop::BlockSet::AllowRemoteIPv6))
            .verdict(NF_ACCEPT)
            .addTo(batch);
        Rule(side.hold)
            .payload(NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2)
            .inSet(allow(&side == &blocktable::Incoming ? drop::BlockSet::AllowLocalPort
                                                        : drop::BlockSet::AllowRemotePort))
            .verdict(NF_ACCEPT)
            .addTo(batch);
        queueRule(side, kind, queue).addTo(batch);
    }
    for (const blocktable::Side& side : blocktable::Sides) {
        blocktable::addChain(batch, side.answer, side.hook, AnswerPriority);
        blocktable::flushChain(batch, side.answer);
        // Every packet of the hook passes here while holding is on: the mark is looked at first.
        Rule(side.answer)
            .meta(NFT_META_MARK)
            .equals(&mark, sizeof mark)
            .meta(NFT_META_L4PROTO)
            .equals(uint8_t(IPPROTO_TCP))
            .reset()
            .addTo(batch);
    }
}

void addHoldingOff(blocktable::Batch& batch)
{
    for (const blocktable::Side& side : blocktable::Sides)
        blocktable::flushChain(batch, side.hold);
    for (const blocktable::Side& side : blocktable::Sides) {
        blocktable::flushChain(batch, side.answer);
        blocktable::deleteChain(batch, side.answer);
    }
}

void addProbe(blocktable::Batch& batch, const char* probeTable, QueueKind kind)
{
    blocktable::addTable(batch, NFT_MSG_NEWTABLE, 0, false, probeTable);
    blocktable::addChain(batch, ProbeChain, -1, 0, probeTable);
    blocktable::Rule(ProbeChain, probeTable).queue(kind == QueueKind::Expression, 0).addTo(batch);
    blocktable::addTable(batch, NFT_MSG_DELTABLE, 0, false, probeTable);
}

std::string queueRuleText(const blocktable::Side& side, QueueKind kind, uint16_t queue)
{
    const blocktable::Rule rule = queueRule(side, kind, queue);
    std::array<char, 2048> text{};
    nftnl_rule_snprintf(text.data(), text.size(), rule.get(), NFTNL_OUTPUT_DEFAULT, 0);
    return text.data();
}

} // namespace varnhold::hold
