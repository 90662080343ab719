#pragma once

// The drop helper's nftables table, "inet varnhold": it refuses the first packet of a new TCP
// connection (a SYN without ACK) whose remote address, remote port or local port is in one of
// its sets, with a TCP reset, and logs it to a netfilter log group that the helper reads.
// A port set matches the service port alone, the SYN's destination port: the local-port set
// incoming connections, the remote-port set outgoing ones; the source port is the system's pick.
//
//   chain input  (hook input,  filter)  tcp SYN -> jump incoming
//   chain output (hook output, filter)  tcp SYN -> jump outgoing
//   chain incoming: jump exempt-in; ip saddr @remote4, ip6 saddr @remote6,
//                   tcp dport @lport -> goto refuse
//   chain outgoing: jump exempt-out; ip daddr @remote4, ip6 daddr @remote6,
//                   tcp dport @rport -> goto refuse
//   chain exempt-in / exempt-out: while auto-accept is on, accept 10.0.0.0/8, 192.168.0.0/16,
//                   fe80::/10 and fc00::/7 as source / destination; empty otherwise
//   chain refuse: log to the group (at most LogRate a second in all), then reject with tcp reset
//
// Incoming, the remote end is the packet's source; outgoing, its destination, so each set means
// what the connection check's rule keys mean. Forwarded packets are no connection of this
// computer's and pass. The table is made owned by the helper's netlink socket where the kernel
// can (Linux 5.12 and later): the kernel deletes it when that socket closes, however the helper
// ends. No Qt here; libmnl and libnftnl only.

#include "helper/DropProtocol.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include <linux/netlink.h>

struct mnl_socket;

namespace varnhold::sockdiag {
class Privilege;
}

namespace varnhold::blocktable {

constexpr const char* TableName = "varnhold";
// Log group records a second, for all addresses together, that the kernel hands the helper.
constexpr uint64_t LogRate = 1000;
// The bytes of each refused packet the log group copies: enough for its IP and TCP headers.
constexpr uint32_t LogCopyBytes = 128;
// The first log group tried; the next ones are tried while another program has it.
constexpr uint16_t FirstLogGroup = 0x5648;
constexpr int LogGroupsTried = 16;

class Table {
public:
    // `privilege` is made effective around every request to the kernel, when given.
    explicit Table(sockdiag::Privilege* privilege = nullptr) : privilege_(privilege) {}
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
    // Deletes the table (0, or the errno) and closes the sockets.
    int remove();
    // Closes the sockets and leaves the table, as a helper that crashed leaves an unowned one.
    void release();

    // The log group's socket, -1 while there is none.
    int logDescriptor() const;
    // Takes what the log group has for us, without waiting: one Refusal (count 1) per refused
    // connection. False when the socket failed for good.
    bool readLog(std::vector<drop::Refusal>& refusals);

private:
    static constexpr size_t LogBuffer = 65536;

    int openLog();
    int transact(const std::vector<char>& batch, int messages);
    int changed(int error);

    sockdiag::Privilege* privilege_ = nullptr;
    mnl_socket* socket_ = nullptr;
    mnl_socket* log_ = nullptr;
    std::vector<nlmsghdr> logBuffer_;
    uint32_t sequence_ = 0;
    uint16_t logGroup_ = 0;
    bool created_ = false;
    bool owned_ = false;
};

// Whether the table exists in the calling thread's network namespace: 1, 0, or -errno.
int tableExists();

// The refused connections one datagram of the log group reports, in order; anything that is not
// a whole log record of a TCP packet over IPv4 or IPv6 is passed over.
void parseLogDatagram(const void* data, size_t length, std::vector<drop::Refusal>& refusals);

} // namespace varnhold::blocktable
