#pragma once

// The block table's rule set: its sets, chains, counters and rules, as BlockTable.h pictures
// them, added to a batch. No Qt here; libmnl and libnftnl only.

#include "helper/Expressions.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>

namespace varnhold::blocktable {

// Where a direction finds the remote address of a packet, and which port set its service port
// (the SYN's destination port) is matched against. The source port is the system's pick on
// either side and matches no set.
struct Side {
    const char* base; // the base chain
    int hook;
    const char* chain;   // the chain of the set lookups for TCP and other protocols
    const char* udp;     // the same for UDP, made anew as the table's state changes
    const char* exempt;  // the chain of the auto-accept exemptions
    const char* refuse;  // the chain that refuses by protocol
    const char* hold;    // where the chain's unsettled TCP connections go (HoldRules.h)
    const char* answer;  // the base chain after `base` that resets a refused held packet
    uint32_t offset4;    // the remote IPv4 address in the IP header
    uint32_t offset6;    // the remote IPv6 address
    uint32_t local4;     // the local IPv4 address
    uint32_t local6;     // the local IPv6 address
    uint32_t remotePort; // the remote port in the TCP or UDP header
    uint32_t localPort;
    uint32_t interfaceType; // NFT_META_IIFTYPE or NFT_META_OIFTYPE
    size_t servicePorts;    // the port set this direction matches: the destination port
};

// One row a direction: incoming the remote end is a packet's source, outgoing its destination.
// clang-format off
inline constexpr std::array<Side, 2> Sides{{
    // base    hook               chain       udp        exempt        refuse
    //   hold, answer
    //   remote v4/v6, local v4/v6, remote port, local port, interface type, service port set
    {"input",  NF_INET_LOCAL_IN,  "incoming", "udp-in",  "exempt-in",  "refuse-in",
        "hold-in", "answer-in",
        12, 8, 16, 24, 0, 2, NFT_META_IIFTYPE, 3},
    {"output", NF_INET_LOCAL_OUT, "outgoing", "udp-out", "exempt-out", "refuse-out",
        "hold-out", "answer-out",
        16, 24, 12, 8, 2, 0, NFT_META_OIFTYPE, 2},
}};
// clang-format on
inline constexpr const Side& Incoming = Sides[0];
inline constexpr const Side& Outgoing = Sides[1];

// The block set's shape; nullptr for no set.
const SetShape* shapeOf(drop::BlockSet set);
// The counter of the refusals of `protocol` (IPPROTO_TCP, IPPROTO_UDP) that the log rule let
// through without a record; nullptr for another protocol.
const char* unloggedCounter(uint8_t protocol);

// Everything the table holds but the table itself: its sets (the block sets refusing elements
// past `setCapacity`), chains, counters and rules, logging to `logGroup`, with auto-accept off
// and no port rule's UDP rule.
void addRuleSet(Batch& batch, uint32_t setCapacity, uint16_t logGroup);
// The side's UDP chain, for the table's state (flushed first by the caller).
void addUdpRules(Batch& batch, const Side& side, bool autoAccept, bool portRules);
// The auto-accept option's networks, accepted in `chain`.
void addExemptions(Batch& batch, const Side& side, const char* chain);

} // namespace varnhold::blocktable
