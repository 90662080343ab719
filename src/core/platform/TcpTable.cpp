#include "core/platform/TcpTable.h"

#include "core/platform/NetlinkParse.h"

#include <QtGlobal>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace varnhold {

namespace {

// A dump datagram is at most 32 KiB (the kernel's cap on dump messages), so this buffer never
// truncates one; a larger one does not make the dump faster.
constexpr size_t ReceiveBufferSize = 32 * 1024;
// How long one receive may wait for the kernel, and how long a whole dump or drop may take.
constexpr time_t ReceiveTimeoutSeconds = 1;
constexpr auto DumpDeadline = std::chrono::seconds(5);
constexpr auto ReplyDeadline = std::chrono::seconds(2);
// Room for the answer about one socket, or an acknowledgement quoting our request.
constexpr size_t ReplyBufferSize = 4096;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

QString systemError(const char* what, int error)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), qt_error_string(error));
}

// Opens a sock_diag socket bound to a port id of the kernel's choice, with a receive timeout.
// Returns the descriptor, or -1 with `why` set.
int openDiagSocket(uint32_t& portId, QString* why)
{
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        if (why)
            *why = systemError("cannot open a netlink socket", errno);
        return -1;
    }
    const int receiveBuffer = int(ReceiveBufferSize);
    const timeval timeout{ReceiveTimeoutSeconds, 0};
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    socklen_t localLength = sizeof local;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
        const int error = errno;
        ::close(fd);
        if (why)
            *why = systemError("cannot set up the netlink socket", error);
        return -1;
    }
    portId = local.nl_pid;
    return fd;
}

bool sendToKernel(int fd, const void* request, size_t length, QString* why)
{
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        const ssize_t sent = ::sendto(fd, request, length, 0,
                                      reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
        if (sent == ssize_t(length))
            return true;
        if (sent < 0 && errno == EINTR)
            continue;
        if (why)
            *why = sent < 0 ? systemError("cannot send to the kernel", errno)
                            : QStringLiteral("the kernel took only part of the request");
        return false;
    }
}

enum class Received { Data, NotFromKernel, Interrupted, Failed };

// Receives one datagram. Data that did not fit the buffer, a timeout and any other receive
// error are failures, with `why` set.
Received receiveFromKernel(int fd, char* buffer, size_t size, size_t& length, QString* why)
{
    sockaddr_nl sender{};
    socklen_t senderLength = sizeof sender;
    const ssize_t received = ::recvfrom(fd, buffer, size, MSG_TRUNC,
                                        reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (received < 0) {
        const int error = errno;
        if (error == EINTR)
            return Received::Interrupted;
        if (why)
            *why = error == EAGAIN || error == EWOULDBLOCK
                       ? QStringLiteral("the kernel did not answer in time")
                       : systemError("cannot receive from the kernel", error);
        return Received::Failed;
    }
    if (size_t(received) > size) {
        if (why)
            *why = QStringLiteral("a netlink reply did not fit the receive buffer");
        return Received::Failed;
    }
    if (senderLength < sizeof sender || sender.nl_family != AF_NETLINK || sender.nl_pid != 0)
        return Received::NotFromKernel;
    length = size_t(received);
    return Received::Data;
}

// The kernel's answers that mean it does not know the single-walk request.
bool meansUnsupported(int error)
{
    return error == EINVAL || error == EOPNOTSUPP || error == ENOENT || error == EPROTONOSUPPORT;
}

// Places a row's IPv4 address in a sock_diag address: as is for AF_INET, IPv4-mapped for an
// IPv6 socket, or :: for a dual-stack socket's unspecified address.
void putAddress(uint32_t (&out)[4], uint32_t address, bool mapped)
{
    if (!mapped) {
        out[0] = address;
        return;
    }
    if (address == 0)
        return;
    out[2] = htonl(0xffff);
    out[3] = address;
}

// Every TCP state that a connection or a listener can be in (1 established ... 12 new SYN
// received). Kernels since 6.5 also know 13, a socket that is only bound: not a connection.
constexpr uint32_t ConnectionStates = ((1u << 13) - 1) & ~1u;

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// A request about the one socket `row` names, in the socket's own family: AF_INET6 for an IPv6
// row or an IPv4 row of an IPv6 socket. `cookie` 0 for any socket with these addresses.
DiagRequest diagRequest(uint16_t type, uint16_t flags, uint32_t sequence, const TcpRow& row,
                        uint64_t cookie)
{
    DiagRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | flags;
    request.header.nlmsg_seq = sequence;
    const bool ipv6 = row.family == IpFamily::IPv6;
    request.body.sdiag_family = ipv6 || row.mapped ? AF_INET6 : AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ConnectionStates;
    inet_diag_sockid& id = request.body.id;
    id.idiag_sport = row.localPort;
    id.idiag_dport = row.remotePort;
    id.idiag_if = row.interfaceIndex;
    if (ipv6) {
        std::memcpy(id.idiag_src, row.localAddr6.data(), sizeof id.idiag_src);
        std::memcpy(id.idiag_dst, row.remoteAddr6.data(), sizeof id.idiag_dst);
    } else {
        putAddress(id.idiag_src, row.localAddr, row.mapped);
        putAddress(id.idiag_dst, row.remoteAddr, row.mapped);
    }
    // With a cookie the kernel refuses (ESTALE) any other socket it finds for these addresses.
    id.idiag_cookie[0] = cookie != 0 ? uint32_t(cookie) : INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = cookie != 0 ? uint32_t(cookie >> 32) : INET_DIAG_NOCOOKIE;
    return request;
}

// Both rows name the same socket ends: family, addresses and ports; state and cookie aside.
bool sameEnds(const TcpRow& a, const TcpRow& b)
{
    return a.family == b.family && a.mapped == b.mapped && a.localAddr == b.localAddr &&
           a.remoteAddr == b.remoteAddr && a.localAddr6 == b.localAddr6 &&
           a.remoteAddr6 == b.remoteAddr6 && a.localPort == b.localPort &&
           a.remotePort == b.remotePort;
}

// Asks the kernel for the socket `row` names and takes its cookie when the socket found has
// exactly the row's addresses and ports. Returns 0, or the errno to report (ENOENT when the
// kernel found another socket or none).
int lookUpCookie(int fd, uint32_t portId, uint32_t sequence, const TcpRow& row, uint64_t& cookie)
{
    const DiagRequest request = diagRequest(SOCK_DIAG_BY_FAMILY, 0, sequence, row, 0);
    if (!sendToKernel(fd, &request, sizeof request, nullptr))
        return EIO;
    char buffer[ReplyBufferSize];
    std::vector<TcpRow> found;
    const auto deadline = std::chrono::steady_clock::now() + ReplyDeadline;
    for (;;) {
        size_t length = 0;
        const Received received = receiveFromKernel(fd, buffer, sizeof buffer, length, nullptr);
        if (received == Received::Failed)
            return EIO;
        if (received == Received::Data) {
            const netlink::DumpChunk chunk =
                netlink::parseDumpDatagram(buffer, length, sequence, portId, found);
            if (chunk.status == netlink::DumpStatus::KernelError)
                return chunk.error;
            if (chunk.status == netlink::DumpStatus::Malformed)
                return EIO;
            if (!found.empty()) {
                if (!sameEnds(found.front(), row))
                    return ENOENT;
                const TcpRow& socket = found.front();
                cookie = socket.cookie;
                return 0;
            }
            // An answer of ours that holds no socket names another socket.
            if (chunk.skipped == 0)
                return ENOENT;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return ETIMEDOUT;
    }
}

} // namespace

QString dropResultText(DropResult result)
{
    switch (result) {
    case DropResult::Dropped:
        return QStringLiteral("connection dropped");
    case DropResult::AlreadyGone:
        return QStringLiteral("the connection no longer exists");
    case DropResult::NotPermitted:
        return QStringLiteral("not permitted to drop connections (CAP_NET_ADMIN is needed)");
    case DropResult::NotSupported:
        return QStringLiteral("this kernel cannot drop connections");
    case DropResult::Failed:
        break;
    }
    return QStringLiteral("dropping the connection failed");
}

TcpTable::TcpTable(DumpMode mode) : mode_(mode) {}

TcpTable::~TcpTable()
{
    closeDumpSocket();
}

bool TcpTable::openDumpSocket(QString* why)
{
    if (dumpSocket_ >= 0)
        return true;
    dumpSocket_ = openDiagSocket(portId_, why);
    if (dumpSocket_ < 0)
        return false;
    buffer_.resize(ReceiveBufferSize);
    return true;
}

void TcpTable::closeDumpSocket()
{
    if (dumpSocket_ >= 0)
        ::close(dumpSocket_);
    dumpSocket_ = -1;
}

bool TcpTable::read(std::vector<TcpRow>& rows, QString* error)
{
    rows.clear();
    QString why;
    DumpOutcome outcome = dumpAll(rows, &why);
    if (outcome == DumpOutcome::Interrupted) {
        // The table changed during the walk; a second walk usually finds it settled.
        rows.clear();
        outcome = dumpAll(rows, &why);
        if (outcome == DumpOutcome::Interrupted)
            why = QStringLiteral("the TCP table kept changing while it was read");
    }
    if (outcome == DumpOutcome::Complete)
        return true;
    rows.clear();
    if (error)
        *error = why;
    return false;
}

TcpTable::DumpOutcome TcpTable::dumpAll(std::vector<TcpRow>& rows, QString* why)
{
    if (mode_ == DumpMode::SingleWalk) {
        const DumpOutcome outcome = dumpOnce(TCPDIAG_GETSOCK, AF_INET, rows, why);
        if (outcome != DumpOutcome::Refused)
            return outcome;
        // This kernel no longer answers the older request: read each family by itself.
        mode_ = DumpMode::PerFamily;
        rows.clear();
    }
    const DumpOutcome outcome = dumpOnce(SOCK_DIAG_BY_FAMILY, AF_INET, rows, why);
    if (outcome != DumpOutcome::Complete)
        return outcome == DumpOutcome::Refused ? DumpOutcome::Failed : outcome;
    const DumpOutcome second = dumpOnce(SOCK_DIAG_BY_FAMILY, AF_INET6, rows, why);
    return second == DumpOutcome::Refused ? DumpOutcome::Failed : second;
}

TcpTable::DumpOutcome TcpTable::dumpOnce(uint16_t requestType, uint8_t family,
                                         std::vector<TcpRow>& rows, QString* why)
{
    if (!openDumpSocket(why))
        return DumpOutcome::Failed;
    const uint32_t sequence = ++sequence_;
    bool sent = false;
    if (requestType == TCPDIAG_GETSOCK) {
        // The kernel answers this request from one walk of its table with sockets of both
        // families, whatever family it names.
        struct {
            nlmsghdr header;
            inet_diag_req body;
        } request{};
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = TCPDIAG_GETSOCK;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.header.nlmsg_seq = sequence;
        request.body.idiag_family = family;
        request.body.idiag_states = ConnectionStates;
        sent = sendToKernel(dumpSocket_, &request, sizeof request, why);
    } else {
        DiagRequest request{};
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.header.nlmsg_seq = sequence;
        request.body.sdiag_family = family;
        request.body.sdiag_protocol = IPPROTO_TCP;
        request.body.idiag_states = ConnectionStates;
        sent = sendToKernel(dumpSocket_, &request, sizeof request, why);
    }
    if (!sent) {
        closeDumpSocket();
        return DumpOutcome::Failed;
    }

    // Any failure below closes the socket, so the rest of an abandoned dump can never be read
    // as part of the next one.
    const auto deadline = std::chrono::steady_clock::now() + DumpDeadline;
    bool interrupted = false;
    for (;;) {
        size_t length = 0;
        const Received received =
            receiveFromKernel(dumpSocket_, buffer_.data(), buffer_.size(), length, why);
        if (received == Received::Failed) {
            closeDumpSocket();
            return DumpOutcome::Failed;
        }
        if (received == Received::Data) {
            const netlink::DumpChunk chunk =
                netlink::parseDumpDatagram(buffer_.data(), length, sequence, portId_, rows);
            interrupted = interrupted || chunk.interrupted;
            switch (chunk.status) {
            case netlink::DumpStatus::More:
                break;
            case netlink::DumpStatus::Done:
                return interrupted ? DumpOutcome::Interrupted : DumpOutcome::Complete;
            case netlink::DumpStatus::KernelError:
                if (why)
                    *why = systemError("the kernel refused the TCP table dump", chunk.error);
                if (requestType == TCPDIAG_GETSOCK && meansUnsupported(chunk.error))
                    return DumpOutcome::Refused;
                closeDumpSocket();
                return DumpOutcome::Failed;
            case netlink::DumpStatus::Malformed:
                if (why)
                    *why = QStringLiteral("malformed netlink reply to the TCP table dump");
                closeDumpSocket();
                return DumpOutcome::Failed;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            if (why)
                *why = QStringLiteral("the TCP table dump did not end in time");
            closeDumpSocket();
            return DumpOutcome::Failed;
        }
    }
}

DropResult TcpTable::drop(const TcpRow& row)
{
    // A socket of its own, so a drop never meets the replies of a dump.
    uint32_t portId = 0;
    const FileDescriptor socket(openDiagSocket(portId, nullptr));
    if (socket.get() < 0)
        return DropResult::Failed;

    uint64_t cookie = row.cookie;
    if (cookie == 0) {
        // Without a cookie the kernel, finding no such connection, would act on the listener
        // of its local port. Ask which socket it finds, and go on only if it is this one.
        const int error = lookUpCookie(socket.get(), portId, ++sequence_, row, cookie);
        if (error != 0)
            return netlink::dropResultFromError(error);
    }

    const uint32_t sequence = ++sequence_;
    const DiagRequest request = diagRequest(SOCK_DESTROY, NLM_F_ACK, sequence, row, cookie);
    if (!sendToKernel(socket.get(), &request, sizeof request, nullptr))
        return DropResult::Failed;
    char buffer[ReplyBufferSize];
    const auto deadline = std::chrono::steady_clock::now() + ReplyDeadline;
    for (;;) {
        size_t length = 0;
        const Received received =
            receiveFromKernel(socket.get(), buffer, sizeof buffer, length, nullptr);
        if (received == Received::Failed)
            return DropResult::Failed;
        if (received == Received::Data) {
            const netlink::AckResult ack = netlink::parseAck(buffer, length, sequence, portId);
            if (ack.status == netlink::AckStatus::Ack)
                return netlink::dropResultFromError(ack.error);
            if (ack.status == netlink::AckStatus::Malformed)
                return DropResult::Failed;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return DropResult::Failed;
    }
}

} // namespace varnhold
