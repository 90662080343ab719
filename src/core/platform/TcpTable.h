#pragma once

#include "shared/SockDiag.h"

#include <QString>
#include <array>
#include <cstdint>
#include <vector>

namespace varnhold {

enum class IpFamily : uint8_t { IPv4, IPv6 };

using Ipv6Address = std::array<uint8_t, 16>;

// One row of the machine's TCP table. Addresses and ports are in network byte order, as the
// kernel reports them; `state` uses the table's codes (1 closed ... 11 time wait). An IPv4 row
// has its addresses in localAddr and remoteAddr; an IPv6 row in localAddr6 and remoteAddr6,
// with the IPv4 fields 0, so rows compare by content whatever their family.
struct TcpRow {
    uint32_t state = 0;
    uint32_t localAddr = 0;
    uint32_t remoteAddr = 0;
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
    // The row came from an IPv6 socket carrying IPv4 traffic (IPv4-mapped addresses, or a
    // dual-stack listener on ::); a drop must address that socket in its own family. Such a
    // row is an IPv4 row.
    bool mapped = false;
    IpFamily family = IpFamily::IPv4;
    // The interface the socket is bound to, 0 for none. A connection over an IPv6 link-local
    // address is bound to its link, and the kernel finds it for a drop only by this index.
    uint32_t interfaceIndex = 0;
    // The kernel's socket cookie, so a drop cannot hit a later socket with the same addresses.
    // 0 when unknown.
    uint64_t cookie = 0;
    Ipv6Address localAddr6{};
    Ipv6Address remoteAddr6{};
    // Who holds the socket: the user it belongs to and its inode, which names it among the
    // descriptors of the processes. A socket no process holds (time wait, a connection not yet
    // accepted, an orphan) has inode 0, and its uid says nothing.
    uint32_t uid = 0;
    uint64_t inode = 0;

    friend bool operator==(const TcpRow&, const TcpRow&) = default;
};

// Whether two reads hold the same connections in the same order, apart from who holds them:
// what the connection check sees of a row is the same.
bool sameConnections(const std::vector<TcpRow>& a, const std::vector<TcpRow>& b);

// The socket a row names, whatever its state or holder now: its family, addresses, ports,
// interface and cookie. The rows of one socket in two reads have the same identity.
struct SocketIdentity {
    uint64_t cookie;
    uint32_t localAddr, remoteAddr, interfaceIndex;
    uint16_t localPort, remotePort;
    IpFamily family;
    bool mapped;
    Ipv6Address localAddr6, remoteAddr6;

    explicit SocketIdentity(const TcpRow& row)
        : cookie(row.cookie), localAddr(row.localAddr), remoteAddr(row.remoteAddr),
          interfaceIndex(row.interfaceIndex), localPort(row.localPort), remotePort(row.remotePort),
          family(row.family), mapped(row.mapped), localAddr6(row.localAddr6),
          remoteAddr6(row.remoteAddr6)
    {
    }
    friend bool operator==(const SocketIdentity&, const SocketIdentity&) = default;
    friend size_t qHash(const SocketIdentity& key, size_t seed) noexcept;
};

inline bool sameSocket(const TcpRow& a, const TcpRow& b)
{
    return SocketIdentity(a) == SocketIdentity(b);
}

// Which rows of two reads (or of a list and a read) name the same socket: for each row before,
// the index of its socket's row after, and the reverse; -1 for a socket that left or came. The
// rows are walked side by side, so a read that keeps its order costs one comparison a row; only
// the rows the walk passed over (a socket that moved) are looked up by identity. A socket a read
// holds twice pairs its rows in order. The vectors are kept for the next pairing.
class SocketPairing {
public:
    std::vector<int> afterOf;
    std::vector<int> beforeOf;

    // `before(i)` and `after(j)` give the rows, as const TcpRow&.
    template <typename Before, typename After>
    void pair(size_t beforeCount, const Before& before, size_t afterCount, const After& after)
    {
        afterOf.assign(beforeCount, -1);
        beforeOf.assign(afterCount, -1);
        // Rows that left or came are passed over when the other read has the row beside them
        // within this many rows; anything else is passed over on both sides.
        constexpr size_t Reach = 8;
        const auto same = [&](size_t i, size_t j) { return sameSocket(before(i), after(j)); };
        size_t i = 0;
        size_t j = 0;
        while (i < beforeCount && j < afterCount) {
            if (same(i, j)) {
                afterOf[i] = int(j);
                beforeOf[j] = int(i);
                ++i;
                ++j;
                continue;
            }
            size_t left = 1;
            while (left <= Reach && i + left < beforeCount && !same(i + left, j))
                ++left;
            size_t came = 1;
            while (came <= Reach && j + came < afterCount && !same(i, j + came))
                ++came;
            const bool leftFound = left <= Reach && i + left < beforeCount;
            const bool cameFound = came <= Reach && j + came < afterCount;
            if (leftFound && (!cameFound || left <= came)) {
                i += left;
            } else if (cameFound) {
                j += came;
            } else {
                ++i;
                ++j;
            }
        }
        passedBefore_.clear();
        passedAfter_.clear();
        for (size_t k = 0; k < beforeCount; ++k) {
            if (afterOf[k] < 0)
                passedBefore_.emplace_back(before(k));
        }
        for (size_t k = 0; k < afterCount; ++k) {
            if (beforeOf[k] < 0)
                passedAfter_.emplace_back(after(k));
        }
        if (!passedBefore_.empty() && !passedAfter_.empty())
            pairPassedOver();
    }

private:
    // Pairs the rows the walk passed over by identity.
    void pairPassedOver();

    std::vector<SocketIdentity> passedBefore_;
    std::vector<SocketIdentity> passedAfter_;
};

enum TcpState : uint32_t {
    TcpClosed = 1,
    TcpListen = 2,
    TcpSynSent = 3,
    TcpSynReceived = 4,
    TcpEstablished = 5,
    TcpFinWait1 = 6,
    TcpFinWait2 = 7,
    TcpCloseWait = 8,
    TcpClosing = 9,
    TcpLastAck = 10,
    TcpTimeWait = 11,
    TcpDeleteTcb = 12,
};

// A connection on its way out: one side has sent its FIN (or the socket waits out its last
// segments). Nothing an answer to it decides could matter to this connection any more.
inline bool isClosingState(uint32_t state)
{
    return state >= TcpFinWait1 && state <= TcpTimeWait;
}

enum class DropResult {
    Dropped,      // the kernel destroyed the socket
    AlreadyGone,  // no such connection (any more)
    NotPermitted, // the process lacks CAP_NET_ADMIN
    NotSupported, // the kernel cannot destroy sockets
    Failed,       // any other error
};

QString dropResultText(DropResult result);

// Where the TCP table comes from. The program uses TcpTable (netlink); tests may pass a fake.
class TcpTableSource {
public:
    virtual ~TcpTableSource() = default;
    // Reads the whole table into `rows` (cleared first), in the kernel's order. On failure
    // `rows` is left empty, false is returned and `error` (when given) says why.
    virtual bool read(std::vector<TcpRow>& rows, QString* error = nullptr) = 0;
    // Drops the one connection that `row` names by its exact addresses and ports.
    virtual DropResult drop(const TcpRow& row) = 0;
    // Reads the one socket `key` names by its family, addresses and ports into `found`; with its
    // remote port 0, the listener of its local address and port (one on the unspecified address
    // too). False when there is none, or it could not be read. This one reads the whole table.
    virtual bool find(const TcpRow& key, TcpRow& found);
};

class DropHelper;

// The kernel's TCP table through netlink sock_diag. The dump socket belongs to the network
// namespace of the thread that reads first. Connections are dropped by the drop helper the
// table is given (which holds the right to); a table without one drops nothing.
class TcpTable final : public TcpTableSource {
public:
    // SingleWalk reads both families in one walk of the kernel's table (the older
    // TCPDIAG_GETSOCK request); PerFamily makes one dump for IPv4 and one for IPv6. A kernel
    // that refuses SingleWalk is read PerFamily from then on.
    enum class DumpMode { SingleWalk, PerFamily };

    explicit TcpTable(DumpMode mode = DumpMode::SingleWalk);
    explicit TcpTable(DropHelper& dropper, DumpMode mode = DumpMode::SingleWalk);
    ~TcpTable() override;
    TcpTable(const TcpTable&) = delete;
    TcpTable& operator=(const TcpTable&) = delete;

    bool read(std::vector<TcpRow>& rows, QString* error = nullptr) override;
    DropResult drop(const TcpRow& row) override;
    // A connection by one request about that socket alone; a listener as the table's.
    bool find(const TcpRow& key, TcpRow& found) override;

    DumpMode dumpMode() const { return mode_; }

private:
    enum class DumpOutcome { Complete, Interrupted, Refused, Failed };

    DumpOutcome dumpAll(std::vector<TcpRow>& rows, QString* why);
    DumpOutcome dumpOnce(uint16_t requestType, uint8_t family, std::vector<TcpRow>& rows,
                         QString* why);

    DumpMode mode_;
    DropHelper* dropper_ = nullptr;
    sockdiag::DiagSocket dumpSocket_; // opened on first read, kept for the program's life
    std::vector<char> buffer_;
};

} // namespace varnhold
