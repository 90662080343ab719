/*
 * Turns the datagrams of a kernel TCP dump into table rows, and kernel state and error codes into
 * the program's own. parseDumpDatagram() steps through the messages of one datagram, passes each
 * socket message to appendRow(), and reports in a DumpChunk whether the dump goes on, is complete
 * or has failed. appendRow() checks the attributes first and then decides between an IPv4 and an
 * IPv6 row. Nothing is kept between calls, so the caller joins the chunks and stops at a status
 * other than More.
 */
#include "core/platform/NetlinkParse.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>

namespace varnhold::netlink {

namespace {

// Kernel TCP states beyond those <netinet/tcp.h> names.
constexpr uint8_t KernelNewSynRecv = 12;
// A socket that is only bound (kernels since 6.5): no connection, never a row.
constexpr uint8_t KernelBoundInactive = 13;

using sockdiag::errnoFromCode;
using sockdiag::Message;
using sockdiag::nextMessage;
using sockdiag::Step;

bool isUnspecified(const uint32_t address[4])
{
    return address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0;
}

bool isV4Mapped(const uint32_t address[4])
{
    return address[0] == 0 && address[1] == 0 && address[2] == htonl(0xffff);
}

// Walks the attributes behind an inet_diag_msg. False when one runs past the message.
bool readAttributes(const unsigned char* bytes, size_t length, int& v6Only)
{
    size_t offset = 0;
    while (offset < length) {
        const size_t remaining = length - offset;
        if (remaining < sizeof(rtattr))
            return false;
        rtattr attribute;
        // Copied out because the buffer promises no alignment for an rtattr.
        std::memcpy(&attribute, bytes + offset, sizeof attribute);
        // A length below the header's own size must be refused: with rta_len 0 the offset would
        // never move and the loop would not end.
        if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > remaining)
            return false;
        if (attribute.rta_type == INET_DIAG_SKV6ONLY) {
            if (attribute.rta_len < RTA_LENGTH(sizeof(uint8_t)))
                return false;
            v6Only = bytes[offset + RTA_LENGTH(0)] != 0 ? 1 : 0;
        }
        // Attributes are padded to four bytes, but the last one may come without its padding. With
        // rta_len 5 and 5 bytes remaining, the aligned 8 is cut to 5 and the walk ends exactly at
        // length.
        offset += std::min<size_t>(RTA_ALIGN(attribute.rta_len), remaining);
    }
    return true;
}

bool isMappedOrUnspecified(const uint32_t address[4])
{
    return isV4Mapped(address) || isUnspecified(address);
}

// Appends the row one inet_diag_msg describes: an IPv4 row for an IPv4 socket or an IPv6 socket
// carrying IPv4, an IPv6 row for any other IPv6 socket. False when the message is malformed.
bool appendRow(const Message& message, std::vector<TcpRow>& rows)
{
    if (message.payloadLength < sizeof(inet_diag_msg))
        return false;
    inet_diag_msg socket;
    std::memcpy(&socket, message.payload, sizeof socket);
    const size_t attributesAt = NLMSG_ALIGN(sizeof(inet_diag_msg));
    int v6Only = -1; // -1: the kernel did not say
    if (message.payloadLength > attributesAt &&
        !readAttributes(message.payload + attributesAt, message.payloadLength - attributesAt,
                        v6Only))
        return false;

    // Tested only after the attributes were read, so a damaged message of this state still counts
    // as malformed.
    if (socket.idiag_state == KernelBoundInactive)
        return true;
    TcpRow row;
    row.state = tableState(socket.idiag_state);
    // Ports and addresses are taken over as the kernel gives them, in network byte order.
    row.localPort = socket.id.idiag_sport;
    row.remotePort = socket.id.idiag_dport;
    row.interfaceIndex = socket.id.idiag_if;
    // The kernel gives the cookie as two 32-bit halves, low one first: {1, 2} becomes
    // 0x0000000200000001.
    row.cookie = uint64_t(socket.id.idiag_cookie[0]) | (uint64_t(socket.id.idiag_cookie[1]) << 32);
    row.uid = socket.idiag_uid;
    row.inode = socket.idiag_inode;
    const uint32_t* local = socket.id.idiag_src;
    const uint32_t* remote = socket.id.idiag_dst;
    if (socket.idiag_family == AF_INET) {
        row.localAddr = local[0];
        row.remoteAddr = remote[0];
    } else if (socket.idiag_family == AF_INET6) {
        // An IPv6 socket carries IPv4 when its addresses are IPv4-mapped; a socket on :: does
        // so only when it is not V6ONLY (the kernel reports that for listening sockets).
        const bool carriesV4 = isMappedOrUnspecified(local) && isMappedOrUnspecified(remote) &&
                               (isV4Mapped(local) || isV4Mapped(remote) || v6Only == 0);
        if (carriesV4) {
            // The last word of a mapped address is the IPv4 address; for :: it is 0, the IPv4
            // wildcard.
            row.localAddr = local[3];
            row.remoteAddr = remote[3];
            row.mapped = true;
        } else {
            row.family = IpFamily::IPv6;
            std::memcpy(row.localAddr6.data(), local, row.localAddr6.size());
            std::memcpy(row.remoteAddr6.data(), remote, row.remoteAddr6.size());
        }
    } else {
        // A socket of another family adds no row, but is no error either.
        return true;
    }
    rows.push_back(row);
    return true;
}

} // namespace

// Reads messages until the datagram ends or one of them settles the status. A null or empty buffer
// is Malformed, not the end of a dump.
DumpChunk parseDumpDatagram(const void* data, size_t length, uint32_t sequence, uint32_t portId,
                            std::vector<TcpRow>& rows)
{
    DumpChunk chunk;
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (bytes == nullptr || length == 0) {
        chunk.status = DumpStatus::Malformed;
        return chunk;
    }
    size_t offset = 0;
    Message message;
    for (;;) {
        const Step step = nextMessage(bytes, length, offset, message);
        // The status is still More here, as NLMSG_DONE and the failures return from within the
        // loop.
        if (step == Step::End)
            return chunk;
        if (step == Step::Malformed) {
            chunk.status = DumpStatus::Malformed;
            return chunk;
        }
        const nlmsghdr& header = message.header;
        // Compared before the type is looked at, so that an NLMSG_DONE or NLMSG_ERROR answering
        // another request cannot end this dump.
        if (header.nlmsg_seq != sequence || header.nlmsg_pid != portId) {
            ++chunk.skipped;
            continue;
        }
        // Noted ahead of the switch, because the closing NLMSG_DONE can carry the flag too and
        // returns from there.
        if (header.nlmsg_flags & NLM_F_DUMP_INTR)
            chunk.interrupted = true;
        switch (header.nlmsg_type) {
        case NLMSG_DONE: {
            int code = 0;
            // The payload of NLMSG_DONE begins with an int result code; without room for it there
            // is no telling whether the dump succeeded.
            if (message.payloadLength < sizeof code) {
                chunk.status = DumpStatus::Malformed;
                return chunk;
            }
            std::memcpy(&code, message.payload, sizeof code);
            chunk.status = code == 0 ? DumpStatus::Done : DumpStatus::KernelError;
            chunk.error = errnoFromCode(code);
            return chunk;
        }
        case NLMSG_ERROR: {
            // An acknowledgement without an error has no place in a dump (EPROTO).
            const int error = sockdiag::errnoOfFailure(message);
            // A negative result means the message itself could not be read. It becomes Malformed
            // with error 0, so that `error` never holds a negative number.
            chunk.status = error < 0 ? DumpStatus::Malformed : DumpStatus::KernelError;
            chunk.error = std::max(error, 0);
            return chunk;
        }
        case TCPDIAG_GETSOCK:
        case SOCK_DIAG_BY_FAMILY:
            if (!appendRow(message, rows)) {
                chunk.status = DumpStatus::Malformed;
                return chunk;
            }
            break;
        default:
            ++chunk.skipped;
            break;
        }
    }
}

// Both SYN_RECV states of the kernel give the same table state, as each is a handshake not yet
// finished.
uint32_t tableState(uint8_t kernelState)
{
    switch (kernelState) {
    case TCP_ESTABLISHED:
        return TcpEstablished;
    case TCP_SYN_SENT:
        return TcpSynSent;
    case TCP_SYN_RECV:
    case KernelNewSynRecv:
        return TcpSynReceived;
    case TCP_FIN_WAIT1:
        return TcpFinWait1;
    case TCP_FIN_WAIT2:
        return TcpFinWait2;
    case TCP_TIME_WAIT:
        return TcpTimeWait;
    case TCP_CLOSE:
        return TcpClosed;
    case TCP_CLOSE_WAIT:
        return TcpCloseWait;
    case TCP_LAST_ACK:
        return TcpLastAck;
    case TCP_LISTEN:
        return TcpListen;
    case TCP_CLOSING:
        return TcpClosing;
    default:
        return 0;
    }
}

// ENOENT and ESTALE count as AlreadyGone, since the connection that was meant no longer exists in
// either case. An errno not listed is Failed.
DropResult dropResultFromError(int error)
{
    switch (error) {
    case 0:
        return DropResult::Dropped;
    case ENOENT:
    case ESTALE: // a socket with these addresses exists, but it is a later one
        return DropResult::AlreadyGone;
    case EPERM:
    case EACCES:
        return DropResult::NotPermitted;
    case EOPNOTSUPP:
        return DropResult::NotSupported;
    default:
        return DropResult::Failed;
    }
}

} // namespace varnhold::netlink
