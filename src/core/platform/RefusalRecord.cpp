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
    size_t transport = 40;
    while (!refusable(next) && transport + 8 <= length) {
        if (next == IPPROTO_HOPOPTS || next == IPPROTO_ROUTING || next == IPPROTO_DSTOPTS) {
            const size_t extension = (size_t(packet[transport + 1]) + 1) * 8;
            next = packet[transport];
            transport += extension;
        } else if (next == IPPROTO_FRAGMENT &&
                   ((packet[transport + 2] << 8 | packet[transport + 3]) & 0xfff8) == 0) {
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

std::optional<Refusal> refusalOf(uint8_t hook, const uint8_t* packet, size_t length)
{
    if (hook != NF_INET_LOCAL_OUT && hook != NF_INET_LOCAL_IN)
        return std::nullopt;
    Refusal refusal;
    refusal.count = 1;
    refusal.outgoing = hook == NF_INET_LOCAL_OUT ? 1 : 0;
    size_t transport = 0;
    const uint8_t* source = nullptr;
    const uint8_t* destination = nullptr;
    if (length >= 20 && packet[0] >> 4 == 4) {
        const size_t headerLength = size_t(packet[0] & 0x0f) * 4;
        const bool firstFragment = ((packet[6] & 0x1f) | packet[7]) == 0;
        if (headerLength < 20 || !refusable(packet[9]) || !firstFragment)
            return std::nullopt;
        refusal.family = AF_INET;
        refusal.protocol = packet[9];
        source = packet + 12;
        destination = packet + 16;
        transport = headerLength;
    } else if (length >= 40 && packet[0] >> 4 == 6) {
        refusal.family = AF_INET6;
        source = packet + 8;
        destination = packet + 24;
        transport = ipv6Transport(packet, length, refusal.protocol);
        if (transport == 0)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (transport + 4 > length)
        return std::nullopt;
    uint16_t sourcePort;
    uint16_t destinationPort;
    std::memcpy(&sourcePort, packet + transport, 2);
    std::memcpy(&destinationPort, packet + transport + 2, 2);
    const size_t addressLength = refusal.family == AF_INET ? 4 : 16;
    std::memcpy(refusal.remote, refusal.outgoing ? destination : source, addressLength);
    refusal.remotePort = refusal.outgoing ? destinationPort : sourcePort;
    refusal.localPort = refusal.outgoing ? sourcePort : destinationPort;
    // A TCP segment's sequence number, where the bytes hold it: a SYN sent again has its
    // connection's, a new connection another.
    if (refusal.protocol == RefusedTcp && transport + 8 <= length)
        std::memcpy(&refusal.sequence, packet + transport + 4, 4);
    return refusal;
}

std::optional<Refusal> refusalOf(const drop::LogRecord& record)
{
    if (!drop::checkLogRecord(record))
        return std::nullopt;
    return refusalOf(record.hook, record.packet, record.length);
}

} // namespace varnhold
