/*
 * Reads the start of a refused packet and tells which remote address and ports it concerned.
 * packetHeadersOf() finds the addresses, the transport header and the ports, with ipv6Transport()
 * walking the IPv6 extension headers. refusalOf() then uses the hook to decide which end is
 * remote. Each length taken from the packet is held against the bytes at hand before the ports are
 * read.
 */
#include "core/platform/RefusalRecord.h"

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
// After netinet/in.h, which defines what it would otherwise define again.
#include <linux/netfilter.h>

namespace varnhold {

namespace {

bool refusable(uint8_t protocol)
{
    return protocol == IPPROTO_TCP || protocol == IPPROTO_UDP;
}

// Where the TCP or UDP header begins past the IPv6 header at `packet` and its extension
// headers (hop-by-hop, routing, destination options, a first fragment's header), and its
// protocol; 0 when there is none within `length` bytes.
size_t ipv6Transport(const uint8_t* packet, size_t length, uint8_t& protocol)
{
    uint8_t next = packet[6];
    // The fixed IPv6 header is 40 bytes long, and the caller has made sure that they are there.
    size_t transport = 40;
    // An extension header takes at least 8 bytes, so with 8 left the reads below stay inside the
    // packet.
    while (!refusable(next) && transport + 8 <= length) {
        if (next == IPPROTO_HOPOPTS || next == IPPROTO_ROUTING || next == IPPROTO_DSTOPTS) {
            // The length byte counts units of 8 bytes beyond the first: 0 means 8 bytes, 2 means
            // 24. This can lead past the end, which stops the loop or fails the caller's check for
            // the ports.
            const size_t extension = (size_t(packet[transport + 1]) + 1) * 8;
            next = packet[transport];
            transport += extension;
        } else if (next == IPPROTO_FRAGMENT &&
                   ((packet[transport + 2] << 8 | packet[transport + 3]) & 0xfff8) == 0) {
            // The mask keeps the fragment offset and drops the low flag bits: 0x0001 is a first
            // fragment with more to come, 0x0008 a later one, which holds no ports.
            next = packet[transport];
            transport += 8;
        } else {
            break;
        }
    }
    protocol = next;
    return refusable(next) ? transport : 0;
}

} // namespace

std::optional<PacketHeaders> packetHeadersOf(const uint8_t* packet, size_t length)
{
    PacketHeaders headers;
    if (length >= 20 && packet[0] >> 4 == 4) {
        // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, the least a header
        // can have.
        const size_t headerLength = size_t(packet[0] & 0x0f) * 4;
        // Only the 13 offset bits count; the flags above them are masked out, so a packet with
        // just "don't fragment" set (0x40, 0x00) passes.
        const bool firstFragment = ((packet[6] & 0x1f) | packet[7]) == 0;
        if (headerLength < 20 || !refusable(packet[9]) || !firstFragment)
            return std::nullopt;
        headers.family = AF_INET;
        headers.protocol = packet[9];
        headers.source = packet + 12;
        headers.destination = packet + 16;
        headers.transport = headerLength;
    } else if (length >= 40 && packet[0] >> 4 == 6) {
        headers.family = AF_INET6;
        headers.source = packet + 8;
        headers.destination = packet + 24;
        headers.transport = ipv6Transport(packet, length, headers.protocol);
        if (headers.transport == 0)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Both ports lie in the first four bytes of a TCP or UDP header, so no more of it is required.
    if (headers.transport + 4 > length)
        return std::nullopt;
    std::memcpy(&headers.sourcePort, packet + headers.transport, 2);
    std::memcpy(&headers.destinationPort, packet + headers.transport + 2, 2);
    return headers;
}

std::optional<Refusal> refusalOf(uint8_t hook, const uint8_t* packet, size_t length)
{
    if (hook != NF_INET_LOCAL_OUT && hook != NF_INET_LOCAL_IN)
        return std::nullopt;
    const std::optional<PacketHeaders> headers = packetHeadersOf(packet, length);
    if (!headers)
        return std::nullopt;
    Refusal refusal;
    refusal.count = 1;
    refusal.outgoing = hook == NF_INET_LOCAL_OUT ? 1 : 0;
    refusal.family = headers->family;
    refusal.protocol = headers->protocol;
    // An IPv4 address fills the first four bytes and the rest stay zero, which keeps the
    // comparison of two refusals meaningful.
    const size_t addressLength = refusal.family == AF_INET ? 4 : 16;
    // The remote end is the destination of a packet going out and the source of one coming in; the
    // ports below follow the same choice.
    std::memcpy(refusal.remote, refusal.outgoing ? headers->destination : headers->source,
                addressLength);
    refusal.remotePort = refusal.outgoing ? headers->destinationPort : headers->sourcePort;
    refusal.localPort = refusal.outgoing ? headers->sourcePort : headers->destinationPort;
    return refusal;
}

// The record's fields are checked before its length is used as the bound for reading the packet.
std::optional<Refusal> refusalOf(const drop::LogRecord& record)
{
    if (!drop::checkLogRecord(record))
        return std::nullopt;
    return refusalOf(record.hook, record.packet, record.length);
}

} // namespace varnhold
