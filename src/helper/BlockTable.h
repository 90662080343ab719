#pragma once

// The drop helper's nftables table, "inet varnhold": it refuses what its sets block, both ways:
// the first packet of a new TCP connection (a SYN without ACK) with a TCP reset, every UDP
// datagram with an ICMP port unreachable, and drops packets of other protocols to or from a
// blocked address. A refused TCP connection, and the first refused datagram of a UDP flow, are
// logged to a netfilter log group that the helper reads.
//
//   chain input  (hook input,  filter)  udp -> goto udp-in; tcp SYN -> jump incoming; other
//                tcp, loopback, ICMP errors and IPv6 neighbour discovery -> accept; the rest ->
//                jump incoming
//   chain output (hook output, filter)  the same with udp-out and outgoing
//   chain udp-in:   loopback -> accept; while auto-accept is on, the exemptions below;
//                   ip saddr @remote4, ip6 saddr @remote6 -> goto refuse-in; while @lport holds a
//                   port, udp dport @lport with ct direction original -> goto refuse-in
//   chain udp-out:  the same with the destination address and @rport, to refuse-out
//   chain incoming: jump exempt-in; ip saddr @remote4, ip6 saddr @remote6 -> goto refuse-in;
//                   tcp dport @lport -> goto refuse; tcp -> goto hold-in
//   chain outgoing: jump exempt-out; ip daddr @remote4, ip6 daddr @remote6 -> goto refuse-out;
//                   tcp dport @rport -> goto refuse; tcp -> goto hold-out
//   chain hold-in / hold-out: empty, but while holding is on (HoldRules.h): the allow sets
//                   remote4-allow, remote6-allow, rport-allow, lport-allow, then the queue
//
// A port set matches the service port alone, the destination port of a connection's first
// packet: the local-port set incoming connections, the remote-port set outgoing ones; the source
// port is the system's pick and never matches. For UDP the kernel's connection tracking tells a
// flow's first datagram from its answers; since it then runs for the whole network namespace
// (every packet of every protocol is tracked), a set's UDP rule is loaded only while the set
// holds a port: without port rules the kernel tracks nothing for the table.
//   chain exempt-in / exempt-out: while auto-accept is on, accept 10.0.0.0/8, 192.168.0.0/16,
//                   fe80::/10 and fc00::/7 as source / destination; empty otherwise
//   chain refuse-in / refuse-out: tcp -> goto refuse; udp: a flow in @udp-flows4/6 (remote
//                   and local address and port) -> goto reject-udp, else remember it, jump log
//                   and goto reject-udp; other protocols -> drop
//   chain refuse: jump log, then reject with tcp reset
//   chain reject-udp: reject with an ICMP (ICMPv6) port unreachable
//   chain log: log to the group (at most LogRate a second in all); count the rest, by protocol,
//              in the counters unlogged-tcp and unlogged-udp
//
// Incoming, the remote end is the packet's source; outgoing, its destination, so each set means
// what the connection check's rule keys mean. Forwarded packets are no connection of this
// computer's and pass. The table is made owned by the helper's netlink socket where the kernel
// can (Linux 5.12 and later): the kernel deletes it when that socket closes, however the helper
// ends. No Qt here; libmnl and libnftnl only.
//
// Its parts, one job a file: Netlink (the transport), Expressions (nf_tables messages and
// rules), RuleSet (the sets, chains and rules above), LogBinding (the log group) and this
// object, which keeps the table at what the helper is asked.

#include "helper/HoldRules.h"
#include "helper/LogBinding.h"
#include "shared/DropProtocol.h"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <vector>

struct mnl_socket;

namespace varnhold::sockdiag {
class Privilege;
}

namespace varnhold::blocktable {

constexpr const char* TableName = "varnhold";
// Log group records a second, for all addresses together, that the kernel hands the helper.
constexpr uint64_t LogRate = 1000;
// The bytes of each refused packet the log group copies: enough for its IP and TCP or UDP
// headers.
constexpr uint32_t LogCopyBytes = drop::LogRecordBytes;
// The first log group tried; the next ones are tried while another program has it.
constexpr uint16_t FirstLogGroup = 0x5648;
constexpr int LogGroupsTried = 16;
// The kernel sends the group's records on after at most this long (in 1/100 s), or as soon as
// this many are waiting.
constexpr uint32_t LogFlushCentiseconds = 5;
constexpr uint32_t LogQueueThreshold = 32;

class Table {
public:
    // `privilege` is made effective around every request to the kernel, when given. The block
    // sets refuse an element past `setCapacity` (ENFILE); the helper's is drop::SetCapacity.
    explicit Table(sockdiag::Privilege* privilege = nullptr,
                   uint32_t setCapacity = drop::SetCapacity)
        : privilege_(privilege), setCapacity_(setCapacity), log_(privilege, sequence_)
    {
    }
    // Removes the table.
    ~Table();
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // Makes the table, its sets empty and auto-accept off, replacing a table of that name that
    // no live process owns (a crashed run's). `owned`: tied to this object's socket (falls back
    // to an unowned table on a kernel without owners). 0, or the errno: EBUSY when another
    // process owns the table, EPERM without CAP_NET_ADMIN, EPROTONOSUPPORT or EOPNOTSUPP
    // without nf_tables.
    int create(bool owned = true);
    bool created() const { return created_; }
    bool owned() const { return owned_; }

    // One update of the pipe's protocol, already checked: 0 or the kernel's errno.
    int update(drop::SetOperation operation, drop::BlockSet set, const uint8_t* elements,
               uint32_t count);
    int setAutoAccept(bool on);
    // Deletes the table (0, or the errno) and closes the sockets. With `last`, what the log
    // group still held for us (also what the kernel had batched and not yet sent) is read into
    // it first, after the table is gone, so that nothing refused goes unreported.
    int remove(std::vector<drop::LogRecord>* last = nullptr);
    // Closes the sockets and leaves the table, as a helper that crashed leaves an unowned one.
    void release();

    // Which way the kernel queues a held connection's first packet (HoldRules.h), asked with a
    // throwaway table: the queue expression first, then the NFQUEUE target. None when neither.
    hold::QueueKind probeQueue();
    // Holding on: queues what the sets leave unsettled to `queue`, `kind` as probeQueue() found;
    // 0 or the errno. Unsettled connections pass as before while it is off (the table starts so).
    int setHolding(hold::QueueKind kind, uint16_t queue);
    int setHoldingOff();
    bool holding() const { return holding_; }

    // How many refusals of `protocol` (IPPROTO_TCP, IPPROTO_UDP) the log rule let through
    // without a record since the last call (the kernel logs at most LogRate a second): 0, or
    // the errno.
    int takeUnlogged(uint8_t protocol, uint64_t& refused);
    // The log group's socket, -1 while there is none.
    int logDescriptor() const;
    // Takes what the log group has for us, without waiting: one record per refused connection
    // or UDP flow. False when the socket failed for good.
    bool readLog(std::vector<drop::LogRecord>& records);

private:
    // Less than the system's default send buffer, more than any batch the helper sends.
    static constexpr size_t DefaultSendBuffer = 128 * 1024;

    int transact(const std::vector<char>& batch, int messages);
    int changed(int error);

    sockdiag::Privilege* privilege_ = nullptr;
    // The ports of a port set, as the kernel holds them: its UDP rule is there only while the set
    // holds a port. After a failed transaction (whose answer may have been lost) the set may hold
    // either: its rule stays until a Replace says again what the set holds.
    struct PortSet {
        std::bitset<65536> ports;
        bool unsure = false;
        bool ruleNeeded() const { return unsure || ports.any(); }
    };

    // What the UDP chains are made of.
    PortSet localPorts_;
    PortSet remotePorts_;
    bool autoAccept_ = false;
    bool holding_ = false;
    uint32_t setCapacity_ = drop::SetCapacity;
    // The batches the table's socket takes without widening its send buffer.
    size_t sendBuffer_ = DefaultSendBuffer;
    mnl_socket* socket_ = nullptr;
    uint32_t sequence_ = 0;
    LogBinding log_;
    bool created_ = false;
    bool owned_ = false;
};

// Whether the table exists in the calling thread's network namespace: 1, 0, or -errno.
int tableExists();

} // namespace varnhold::blocktable
