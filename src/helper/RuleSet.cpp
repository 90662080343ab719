#include "helper/RuleSet.h"

#include <linux/if_arp.h>
#include <linux/netfilter/nf_conntrack_tuple_common.h>
#include <netinet/in.h>
#include <utility>

namespace varnhold::blocktable {

namespace {

// nft's numbers for the key types, kept with a set for whoever lists the table.
constexpr uint32_t TypeIPv4 = 7;
constexpr uint32_t TypeIPv6 = 8;
constexpr uint32_t TypeService = 13;

constexpr uint8_t TcpSyn = 0x02;
constexpr uint8_t TcpAck = 0x10;

constexpr std::array<SetShape, 8> Sets{{
    {drop::BlockSet::RemoteIPv4, "remote4", TypeIPv4, 4, 1},
    {drop::BlockSet::RemoteIPv6, "remote6", TypeIPv6, 16, 2},
    {drop::BlockSet::RemotePort, "rport", TypeService, 2, 3},
    {drop::BlockSet::LocalPort, "lport", TypeService, 2, 4},
    // What settles a connection without holding it (HoldRules.h).
    {drop::BlockSet::AllowRemoteIPv4, "remote4-allow", TypeIPv4, 4, 7},
    {drop::BlockSet::AllowRemoteIPv6, "remote6-allow", TypeIPv6, 16, 8},
    {drop::BlockSet::AllowRemotePort, "rport-allow", TypeService, 2, 9},
    {drop::BlockSet::AllowLocalPort, "lport-allow", TypeService, 2, 10},
}};

// The UDP flows refused lately: a flow's first refused datagram is logged, and the next ones of
// it are refused without a record while they keep coming.

// nft's way of naming a concatenation's type: 6 bits for each part.
constexpr uint32_t concatenated(uint32_t address)
{
    return (((address << 6 | address) << 6 | TypeService) << 6) | TypeService;
}

constexpr FlowShape Flows4{"udp-flows4", concatenated(TypeIPv4), 16, 5, 4};
constexpr FlowShape Flows6{"udp-flows6", concatenated(TypeIPv6), 40, 6, 16};
// A refused flow is forgotten this long after its last datagram.
constexpr uint64_t FlowMemoryMs = 30000;
// The most flows remembered at once; beyond that a new refused flow is refused unlogged.
constexpr uint32_t FlowsRemembered = 65536;

// The counters of the refusals the log rule let through no record of, by protocol.
constexpr std::array<std::pair<uint8_t, const char*>, 2> Unlogged{{
    {IPPROTO_TCP, "unlogged-tcp"},
    {IPPROTO_UDP, "unlogged-udp"},
}};

void addSet(Batch& batch, const SetShape& shape, uint32_t capacity)
{
    // Without flags the kernel keeps 2-byte keys in a bitmap whose insert compares each new
    // element with every one already in: a set of all 65,535 ports took many seconds to load.
    // "Dynamic" leaves the resizable hash alone, which loads in time linear in the set's size.
    // An address set without flags is a hash made for its whole capacity at once, which takes
    // an element in about three quarters of the resizable one's time.
    const bool ports = shape.length == 2;
    addHashSet(batch, shape.name, shape.type, shape.length, shape.id, 0, capacity, 0, ports);
}

void addFlowSet(Batch& batch, const FlowShape& shape)
{
    addHashSet(batch, shape.name, shape.type, shape.length, shape.id, NFT_SET_TIMEOUT,
               FlowsRemembered, FlowMemoryMs);
}

constexpr uint32_t DestinationPort = 2; // in the TCP and UDP header
constexpr const char* RefuseChain = "refuse";
constexpr const char* LogChain = "log";
constexpr const char* RejectUdpChain = "reject-udp";

// The address sets: a packet from or to a blocked address goes to the side's refusal.
void addAddressRules(Batch& batch, const Side& side, const char* chain)
{
    Rule(chain)
        .meta(NFT_META_NFPROTO)
        .equals(uint8_t(NFPROTO_IPV4))
        .payload(NFT_PAYLOAD_NETWORK_HEADER, side.offset4, 4)
        .inSet(Sets[0])
        .verdict(NFT_GOTO, side.refuse)
        .addTo(batch);
    Rule(chain)
        .meta(NFT_META_NFPROTO)
        .equals(uint8_t(NFPROTO_IPV6))
        .payload(NFT_PAYLOAD_NETWORK_HEADER, side.offset6, 16)
        .inSet(Sets[1])
        .verdict(NFT_GOTO, side.refuse)
        .addTo(batch);
}

// The auto-accept option's networks, as an address, a mask and their length.
struct Network {
    uint8_t family;
    std::array<uint8_t, 16> address;
    std::array<uint8_t, 16> mask;
};

constexpr std::array<Network, 4> LocalNetworks{{
    {NFPROTO_IPV4, {10}, {0xff}},
    {NFPROTO_IPV4, {192, 168}, {0xff, 0xff}},
    {NFPROTO_IPV6, {0xfe, 0x80}, {0xff, 0xc0}},
    {NFPROTO_IPV6, {0xfc}, {0xfe}},
}};

} // namespace

void addExemptions(Batch& batch, const Side& side, const char* chain)
{
    for (const Network& network : LocalNetworks) {
        const bool v4 = network.family == NFPROTO_IPV4;
        const uint32_t length = v4 ? 4 : 16;
        Rule(chain)
            .meta(NFT_META_NFPROTO)
            .equals(network.family)
            .payload(NFT_PAYLOAD_NETWORK_HEADER, v4 ? side.offset4 : side.offset6, length)
            .mask(network.mask.data(), length)
            .equals(network.address.data(), length)
            .verdict(NF_ACCEPT)
            .addTo(batch);
    }
}

// The side's UDP chain, for the table's state: every rule in it costs every allowed datagram, so
// it holds only what can match. Loopback carries UDP untouched; then the auto-accept exemptions
// while they are on, and the address sets. A port rule names a service: the destination port of
// a UDP datagram that goes the way its flow began (incoming the local port, outgoing the remote
// one), never that of an answer. Telling the two apart takes the kernel's connection tracking,
// which runs for the whole network namespace from the moment a rule that reads it is loaded, for
// every packet of every protocol: so that rule is there only while its port set holds a port.
void addUdpRules(Batch& batch, const Side& side, bool autoAccept, bool portRules)
{
    const uint16_t loopback = ARPHRD_LOOPBACK;
    Rule(side.udp)
        .meta(side.interfaceType)
        .equals(&loopback, sizeof loopback)
        .verdict(NF_ACCEPT)
        .addTo(batch);
    if (autoAccept)
        addExemptions(batch, side, side.udp);
    addAddressRules(batch, side, side.udp);
    if (portRules)
        Rule(side.udp)
            .payload(NFT_PAYLOAD_TRANSPORT_HEADER, DestinationPort, 2)
            .inSet(Sets[side.servicePorts])
            .ct(NFT_CT_DIRECTION)
            .equals(uint8_t(IP_CT_DIR_ORIGINAL))
            .verdict(NFT_GOTO, side.refuse)
            .addTo(batch);
}

namespace {

// UDP goes first, to a chain of its own, since every rule a datagram passes costs every allowed
// flow. A TCP connection's first packet, and every packet of other protocols, go through the
// side's chain; loopback carries none but TCP's, and ICMP errors and IPv6 neighbour discovery
// always pass, so that a refusal's own error and the neighbour it goes to are never refused.
void addSideRules(Batch& batch, const Side& side)
{
    const uint8_t syn = TcpSyn;
    const uint8_t synAck = TcpSyn | TcpAck;
    const uint16_t loopback = ARPHRD_LOOPBACK;
    Rule(side.base)
        .meta(NFT_META_L4PROTO)
        .equals(uint8_t(IPPROTO_UDP))
        .verdict(NFT_GOTO, side.udp)
        .addTo(batch);
    Rule(side.base)
        .meta(NFT_META_L4PROTO)
        .equals(uint8_t(IPPROTO_TCP))
        .payload(NFT_PAYLOAD_TRANSPORT_HEADER, 13, 1)
        .mask(&synAck, 1)
        .equals(syn)
        .verdict(NFT_JUMP, side.chain)
        .addTo(batch);
    Rule(side.base)
        .meta(NFT_META_L4PROTO)
        .equals(uint8_t(IPPROTO_TCP))
        .verdict(NF_ACCEPT)
        .addTo(batch);
    Rule(side.base)
        .meta(side.interfaceType)
        .equals(&loopback, sizeof loopback)
        .verdict(NF_ACCEPT)
        .addTo(batch);
    for (uint8_t type : {3, 11, 12}) // destination unreachable, time exceeded, parameter problem
        Rule(side.base)
            .meta(NFT_META_L4PROTO)
            .equals(uint8_t(IPPROTO_ICMP))
            .payload(NFT_PAYLOAD_TRANSPORT_HEADER, 0, 1)
            .equals(type)
            .verdict(NF_ACCEPT)
            .addTo(batch);
    // ICMPv6 errors are its types below 128; neighbour discovery is 133 to 137.
    Rule(side.base)
        .meta(NFT_META_L4PROTO)
        .equals(uint8_t(IPPROTO_ICMPV6))
        .payload(NFT_PAYLOAD_TRANSPORT_HEADER, 0, 1)
        .compare(NFT_CMP_LT, 128)
        .verdict(NF_ACCEPT)
        .addTo(batch);
    Rule(side.base)
        .meta(NFT_META_L4PROTO)
        .equals(uint8_t(IPPROTO_ICMPV6))
        .payload(NFT_PAYLOAD_TRANSPORT_HEADER, 0, 1)
        .compare(NFT_CMP_GTE, 133)
        .compare(NFT_CMP_LTE, 137)
        .verdict(NF_ACCEPT)
        .addTo(batch);
    Rule(side.base).verdict(NFT_JUMP, side.chain).addTo(batch);

    addUdpRules(batch, side, false, false);

    Rule(side.chain).verdict(NFT_JUMP, side.exempt).addTo(batch);
    addAddressRules(batch, side, side.chain);
    Rule(side.chain)
        .meta(NFT_META_L4PROTO)
        .compare(NFT_CMP_NEQ, uint8_t(IPPROTO_TCP))
        .verdict(NFT_RETURN)
        .addTo(batch);
    Rule(side.chain)
        .payload(NFT_PAYLOAD_TRANSPORT_HEADER, DestinationPort, 2)
        .inSet(Sets[side.servicePorts])
        .verdict(NFT_GOTO, RefuseChain)
        .addTo(batch);
    // What the sets leave unsettled goes to holding, which is empty while it is off.
    Rule(side.chain).verdict(NFT_GOTO, side.hold).addTo(batch);

    // Refused: TCP with a reset; UDP with a port unreachable, logged once a flow; the rest
    // dropped.
    Rule(side.refuse)
        .meta(NFT_META_L4PROTO)
        .equals(uint8_t(IPPROTO_TCP))
        .verdict(NFT_GOTO, RefuseChain)
        .addTo(batch);
    for (const auto& flows : {std::pair{&Flows4, NFPROTO_IPV4}, std::pair{&Flows6, NFPROTO_IPV6}}) {
        // Plain names rather than a structured binding: clang 14 cannot capture one in a lambda.
        const FlowShape* shape = flows.first;
        const int family = flows.second;
        const bool v4 = family == NFPROTO_IPV4;
        const auto key = [&](Rule& rule) -> Rule& {
            return rule.meta(NFT_META_L4PROTO)
                .equals(uint8_t(IPPROTO_UDP))
                .meta(NFT_META_NFPROTO)
                .equals(uint8_t(family))
                .flowKey(*shape, v4 ? side.offset4 : side.offset6, v4 ? side.local4 : side.local6,
                         side.remotePort, side.localPort);
        };
        Rule seen(side.refuse);
        key(seen)
            .inFlows(*shape)
            .intoFlows(*shape, NFT_DYNSET_OP_UPDATE)
            .verdict(NFT_GOTO, RejectUdpChain)
            .addTo(batch);
        // A flow that cannot be remembered (too many at once) is refused without a record.
        Rule fresh(side.refuse);
        key(fresh).intoFlows(*shape, NFT_DYNSET_OP_ADD).verdict(NFT_JUMP, LogChain).addTo(batch);
    }
    Rule(side.refuse)
        .meta(NFT_META_L4PROTO)
        .equals(uint8_t(IPPROTO_UDP))
        .verdict(NFT_GOTO, RejectUdpChain)
        .addTo(batch);
    Rule(side.refuse).verdict(NF_DROP).addTo(batch);
}

} // namespace

const SetShape* shapeOf(drop::BlockSet set)
{
    for (const SetShape& shape : Sets)
        if (shape.set == set)
            return &shape;
    return nullptr;
}

const char* unloggedCounter(uint8_t protocol)
{
    for (const auto& [counted, name] : Unlogged)
        if (counted == protocol)
            return name;
    return nullptr;
}

void addRuleSet(Batch& batch, uint32_t setCapacity, uint16_t logGroup)
{
    for (const SetShape& shape : Sets)
        addSet(batch, shape, setCapacity);
    addFlowSet(batch, Flows4);
    addFlowSet(batch, Flows6);
    for (const char* chain : {LogChain, RefuseChain, RejectUdpChain})
        addChain(batch, chain);
    for (const Side& side : Sides) {
        addChain(batch, side.exempt);
        addChain(batch, side.refuse);
        addChain(batch, side.udp);
        addChain(batch, side.hold);
        addChain(batch, side.chain);
        addChain(batch, side.base, side.hook);
    }
    for (const auto& [protocol, name] : Unlogged)
        addCounter(batch, name);
    Rule(LogChain).limit(LogRate).log(logGroup).verdict(NFT_RETURN).addTo(batch);
    for (const auto& [protocol, name] : Unlogged)
        Rule(LogChain).meta(NFT_META_L4PROTO).equals(protocol).counter(name).addTo(batch);
    Rule(RefuseChain).verdict(NFT_JUMP, LogChain).addTo(batch);
    Rule(RefuseChain).reset().addTo(batch);
    Rule(RejectUdpChain).portUnreachable().addTo(batch);
    for (const Side& side : Sides)
        addSideRules(batch, side);
}

} // namespace varnhold::blocktable
