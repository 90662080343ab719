#pragma once

// Holding a new TCP connection before its handshake: what the block table "inet varnhold" holds
// for it. The first packet of a connection (a SYN without ACK) that the block sets and the
// auto-accept exemptions did not settle reaches the end of the side's chain, and from there a
// netfilter queue that the helper reads (HoldQueue.h); the helper answers each packet.
//
//   chain incoming: ... (the refusals) -> goto hold-in        (always; hold-in is empty while
//   chain outgoing: ... (the refusals) -> goto hold-out        holding is off)
//   chain hold-in / hold-out: loopback -> return; ip saddr / daddr @remote4-allow, ip6 saddr /
//                   daddr @remote6-allow, tcp dport @lport-allow / @rport-allow -> accept;
//                   tcp -> queue to the helper's queue
//   chain answer-in  (hook input,  filter, priority 10): meta mark RefuseMark, tcp -> reject
//   chain answer-out (hook output, filter, priority 10):   with tcp reset
//
// The answer chains exist only while holding is on. The kernel takes a packet accepted from the
// queue on at the next hook's chain, never back into ours: a refusal is an accept that sets
// RefuseMark, and the answer chain behind ours resets it there and then (a local client gets
// ECONNREFUSED at once, a remote one a reset).
//
// Loopback is not held: a connection between two programs of this computer would be held twice
// (its SYN leaves by output and arrives by input), and the desktop's own services and the
// firewall's window talk over it; the refusals still act on it, and the program alerts after
// the handshake as before.
//
// The queue is neither "bypass" nor "fail-open": without a reader bound, or past the queue's
// bound, the kernel drops the packet and the client tries again later. Bypass would let every
// connection through while the helper is not reading, fail-open a burst past the bound.

#include <cstdint>
#include <string>

namespace varnhold::blocktable {
class Batch;
struct Side;
} // namespace varnhold::blocktable

namespace varnhold::hold {

// How the kernel takes a packet to a queue: the nftables `queue` expression
// (CONFIG_NFT_QUEUE), or the older NFQUEUE target (revision 3) through the compatibility
// expression (`target`); None when it offers neither, and the program alerts after the
// handshake as without holding.
enum class QueueKind : uint8_t { None, Expression, Target };

const char* queueKindName(QueueKind kind);

// The mark of a packet the helper refused: the answer chains reset a TCP packet that carries it.
constexpr uint32_t RefuseMark = 0x56480001;
// The answer chains come after the table's own base chains (priority 0) on the same hooks.
constexpr int32_t AnswerPriority = 10;

// Loads holding into the table: the queue rules into the sides' hold chains (flushed first) and
// the answer chains with their reset rule. Loading it again with another queue number replaces
// the rules.
void addHolding(blocktable::Batch& batch, QueueKind kind, uint16_t queue);
// Unloads it: the hold chains flushed, the answer chains deleted.
void addHoldingOff(blocktable::Batch& batch);
// A transaction that asks whether the kernel takes `kind`: a table of the name `probeTable`, a
// chain with one queue rule, and the table deleted again. ENOENT for the transaction means that
// the kernel has no such expression or target.
void addProbe(blocktable::Batch& batch, const char* probeTable, QueueKind kind);

// The side's queue rule as libnftnl prints it, for whoever checks what would be loaded.
std::string queueRuleText(const blocktable::Side& side, QueueKind kind, uint16_t queue);

} // namespace varnhold::hold
