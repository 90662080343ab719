#include "shared/SockDiag.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace varnhold::sockdiag {

namespace {

// How long one receive may wait for the kernel, and one answer about one socket in all.
constexpr time_t ReceiveTimeoutSeconds = 1;
constexpr auto ReplyDeadline = std::chrono::seconds(2);
// Room for the answer about one socket, or an acknowledgement quoting our request.
constexpr size_t ReplyBufferSize = 4096;

// An address as IPv6 would carry it: an IPv4 address becomes ::ffff:a.b.c.d.
std::array<uint8_t, 16> asIpv6(uint8_t family, const std::array<uint8_t, 16>& address)
{
    if (family != AF_INET)
        return address;
    std::array<uint8_t, 16> mapped{};
    mapped[10] = 0xff;
    mapped[11] = 0xff;
    std::copy_n(address.begin(), 4, mapped.begin() + 12);
    return mapped;
}

// The same connection, whichever family each side names it in.
bool sameEndpoints(const drop::Connection& a, const drop::Connection& b)
{
    return a.localPort == b.localPort && a.remotePort == b.remotePort &&
           asIpv6(a.family, a.local) == asIpv6(b.family, b.local) &&
           asIpv6(a.family, a.remote) == asIpv6(b.family, b.remote);
}

nlmsghdr requestHeader(size_t length, uint16_t type, uint16_t flags, uint32_t sequence)
{
    return nlmsghdr{uint32_t(length), type, uint16_t(NLM_F_REQUEST | flags), sequence, 0};
}

drop::Outcome outcomeOfError(int error)
{
    switch (error) {
    case 0:
        return drop::Outcome::Dropped;
    case ENOENT:
    case ESTALE: // a socket with these addresses exists, but it is a later one
        return drop::Outcome::NotFound;
    case EPERM:
    case EACCES:
        return drop::Outcome::NotPermitted;
    case EOPNOTSUPP:
        return drop::Outcome::NotSupported;
    default:
        return drop::Outcome::Failed;
    }
}

// Reads answers until `parse` says one is ours; 0 or the errno.
template <typename Parse> int awaitAnswer(DiagSocket& socket, Parse&& parse)
{
    unsigned char buffer[ReplyBufferSize];
    const auto deadline = std::chrono::steady_clock::now() + ReplyDeadline;
    for (;;) {
        size_t length = 0;
        int error = 0;
        const DiagSocket::Received received = socket.receive(buffer, sizeof buffer, length, error);
        if (received == DiagSocket::Received::Failed)
            return error;
        if (received == DiagSocket::Received::Data && parse(buffer, length))
            return 0;
        if (std::chrono::steady_clock::now() > deadline)
            return ETIMEDOUT;
    }
}

} // namespace

Step nextMessage(const unsigned char* bytes, size_t length, size_t& offset, Message& message)
{
    if (offset >= length)
        return Step::End;
    const size_t remaining = length - offset;
    if (remaining < sizeof(nlmsghdr))
        return Step::Malformed;
    std::memcpy(&message.header, bytes + offset, sizeof(nlmsghdr));
    const size_t messageLength = message.header.nlmsg_len;
    if (messageLength < NLMSG_HDRLEN || messageLength > remaining)
        return Step::Malformed;
    message.payload = bytes + offset + NLMSG_HDRLEN;
    message.payloadLength = messageLength - NLMSG_HDRLEN;
    offset += std::min<size_t>(NLMSG_ALIGN(messageLength), remaining);
    return Step::Message;
}

int errnoFromCode(int code)
{
    // The kernel sends negative errnos; a nonzero code of the wrong sign is still a failure.
    // The lowest int has no positive counterpart and is no errno: a broken reply.
    if (code == std::numeric_limits<int>::min())
        return EPROTO;
    return code < 0 ? -code : code;
}

int errnoOfFailure(const Message& message)
{
    nlmsgerr failure;
    if (!readPayload(message, failure))
        return -1;
    return failure.error != 0 ? errnoFromCode(failure.error) : EPROTO;
}

AckResult parseAck(const void* data, size_t length, uint32_t sequence, uint32_t portId)
{
    AckResult result;
    const Step step = walkMessages(data, length, [&](const Message& message) {
        const nlmsghdr& header = message.header;
        if (header.nlmsg_seq != sequence || header.nlmsg_pid != portId ||
            header.nlmsg_type != NLMSG_ERROR)
            return false;
        nlmsgerr answer;
        result.status = readPayload(message, answer) ? AckStatus::Ack : AckStatus::Malformed;
        result.error = result.status == AckStatus::Ack ? errnoFromCode(answer.error) : 0;
        return true;
    });
    if (step == Step::Malformed)
        result.status = AckStatus::Malformed;
    return result;
}

FoundSocket parseSocketReply(const void* data, size_t length, uint32_t sequence, uint32_t portId)
{
    FoundSocket found;
    const Step step = walkMessages(data, length, [&](const Message& message) {
        const nlmsghdr& header = message.header;
        if (header.nlmsg_seq != sequence || header.nlmsg_pid != portId)
            return false;
        if (header.nlmsg_type == NLMSG_ERROR) {
            const int error = errnoOfFailure(message);
            found.status = error < 0 ? LookupStatus::Malformed : LookupStatus::KernelError;
            found.error = std::max(error, 0);
            return true;
        }
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY)
            return false;
        inet_diag_msg socket;
        if (!readPayload(message, socket)) {
            found.status = LookupStatus::Malformed;
            return true;
        }
        if (socket.idiag_family != AF_INET && socket.idiag_family != AF_INET6)
            return false;
        found.status = LookupStatus::Found;
        found.state = socket.idiag_state;
        drop::Connection& id = found.socket;
        id.family = socket.idiag_family;
        const size_t addressLength = id.family == AF_INET ? 4 : 16;
        std::memcpy(id.local.data(), socket.id.idiag_src, addressLength);
        std::memcpy(id.remote.data(), socket.id.idiag_dst, addressLength);
        id.localPort = socket.id.idiag_sport;
        id.remotePort = socket.id.idiag_dport;
        id.interfaceIndex = socket.id.idiag_if;
        id.cookie =
            uint64_t(socket.id.idiag_cookie[0]) | (uint64_t(socket.id.idiag_cookie[1]) << 32);
        return true;
    });
    if (step == Step::Malformed)
        found.status = LookupStatus::Malformed;
    return found;
}

// Every TCP state that a connection or a listener can be in (1 established ... 12 new SYN
// received). Kernels since 6.5 also know 13, a socket that is only bound: not a connection.
constexpr uint32_t ConnectionStates = ((1u << 13) - 1) & ~1u;

DiagRequest dumpRequest(uint8_t family, uint32_t sequence)
{
    DiagRequest request{};
    request.header = requestHeader(sizeof request, SOCK_DIAG_BY_FAMILY, NLM_F_DUMP, sequence);
    request.body.sdiag_family = family;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ConnectionStates;
    return request;
}

SingleWalkRequest singleWalkRequest(uint32_t sequence)
{
    // The kernel answers this request from one walk of its table with sockets of both
    // families, whatever family it names.
    SingleWalkRequest request{};
    request.header = requestHeader(sizeof request, TCPDIAG_GETSOCK, NLM_F_DUMP, sequence);
    request.body.idiag_family = AF_INET;
    request.body.idiag_states = ConnectionStates;
    return request;
}

DiagRequest socketRequest(uint16_t type, uint16_t flags, uint32_t sequence,
                          const drop::Connection& connection)
{
    DiagRequest request = dumpRequest(connection.family, sequence);
    request.header = requestHeader(sizeof request, type, flags, sequence);
    inet_diag_sockid& id = request.body.id;
    id.idiag_sport = connection.localPort;
    id.idiag_dport = connection.remotePort;
    id.idiag_if = connection.interfaceIndex;
    const size_t addressLength = connection.family == AF_INET ? 4 : 16;
    std::memcpy(id.idiag_src, connection.local.data(), addressLength);
    std::memcpy(id.idiag_dst, connection.remote.data(), addressLength);
    // With a cookie the kernel refuses (ESTALE) any other socket it finds for these addresses.
    const uint64_t cookie = connection.cookie;
    id.idiag_cookie[0] = cookie != 0 ? uint32_t(cookie) : INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = cookie != 0 ? uint32_t(cookie >> 32) : INET_DIAG_NOCOOKIE;
    return request;
}

int DiagSocket::open(size_t receiveBuffer)
{
    close();
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return errno;
    const int bufferSize = int(receiveBuffer);
    const timeval timeout{ReceiveTimeoutSeconds, 0};
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    socklen_t localLength = sizeof local;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    fd_.reset(fd);
    portId_ = local.nl_pid;
    return 0;
}

void DiagSocket::close()
{
    fd_.reset();
}

int DiagSocket::send(const void* request, size_t length)
{
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        const ssize_t sent = ::sendto(fd_.get(), request, length, 0,
                                      reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
        if (sent == ssize_t(length))
            return 0;
        if (sent >= 0)
            return EMSGSIZE;
        if (errno != EINTR)
            return errno;
    }
}

Received receiveFromKernel(int fd, void* buffer, size_t size, int flags, size_t& length, int& error)
{
    sockaddr_nl sender{};
    socklen_t senderLength = sizeof sender;
    const ssize_t received = ::recvfrom(fd, buffer, size, flags | MSG_TRUNC,
                                        reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (received < 0) {
        error = errno;
        if (error == EWOULDBLOCK)
            error = EAGAIN;
        return error == EINTR ? Received::Interrupted : Received::Failed;
    }
    if (senderLength < sizeof sender || sender.nl_family != AF_NETLINK || sender.nl_pid != 0)
        return Received::NotFromKernel;
    if (size_t(received) > size) {
        error = EMSGSIZE;
        return Received::Failed;
    }
    length = size_t(received);
    return Received::Data;
}

drop::Outcome destroyConnection(DiagSocket& socket, const drop::Connection& connection, int& error,
                                Privilege* privilege)
{
    error = 0;
    if (!socket.isOpen() && (error = socket.open(ReplyBufferSize)) != 0)
        return drop::Outcome::Failed;

    // Which socket does the kernel find? Without a cookie it falls through to the listener of
    // the local port when the connection is gone (not found), and a request may carry a
    // listener's cookie (refused): only a connection with exactly these addresses goes on.
    uint32_t sequence = socket.nextSequence();
    const DiagRequest lookup = socketRequest(SOCK_DIAG_BY_FAMILY, 0, sequence, connection);
    FoundSocket found;
    error = socket.send(&lookup, sizeof lookup);
    if (error == 0)
        error = awaitAnswer(socket, [&](const unsigned char* bytes, size_t length) {
            found = parseSocketReply(bytes, length, sequence, socket.portId());
            return found.status != LookupStatus::NotOurs;
        });
    if (error == 0 && found.status == LookupStatus::Malformed)
        error = EPROTO;
    if (error == 0 && found.status == LookupStatus::KernelError)
        error = found.error;
    if (error == 0) {
        const bool same = sameEndpoints(found.socket, connection);
        if (!same && connection.cookie == 0)
            return drop::Outcome::NotFound;
        if (found.state == TCP_LISTEN)
            return drop::Outcome::Refused;
        if (!same || (connection.cookie != 0 && found.socket.cookie != connection.cookie))
            return drop::Outcome::NotFound;

        sequence = socket.nextSequence();
        const DiagRequest destroy = socketRequest(SOCK_DESTROY, NLM_F_ACK, sequence, found.socket);
        if (privilege && !privilege->raise())
            return drop::Outcome::NotPermitted;
        // The kernel checks the right while it handles the request, inside this call.
        error = socket.send(&destroy, sizeof destroy);
        if (privilege)
            privilege->lower();
        AckResult ack;
        if (error == 0)
            error = awaitAnswer(socket, [&](const unsigned char* bytes, size_t length) {
                ack = parseAck(bytes, length, sequence, socket.portId());
                return ack.status != AckStatus::NotOurs;
            });
        if (error == 0)
            error = ack.status == AckStatus::Malformed ? EPROTO : ack.error;
    }
    const drop::Outcome outcome = outcomeOfError(error);
    // A request that failed may leave answers behind that nobody waits for: start afresh.
    if (outcome == drop::Outcome::Failed)
        socket.close();
    else
        error = 0;
    return outcome;
}

} // namespace varnhold::sockdiag
