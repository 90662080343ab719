/*
 * Turns a held packet from the helper into a connection row with a direction, provided it opens a
 * TCP connection. The record is checked first, then its headers are parsed, and anything that
 * fails a step yields nullopt.
 */
#include "core/platform/HeldRecord.h"

#include "core/platform/RefusalRecord.h"

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
// After netinet/in.h, which defines what it would otherwise define again.
#include <linux/netfilter.h>

namespace varnhold {

namespace {

constexpr uint8_t TcpSyn = 0x02;
constexpr uint8_t TcpAck = 0x10;
// The flags' byte in the TCP header.
constexpr size_t TcpFlags = 13;

} // namespace

std::optional<HeldPacket> heldPacketOf(const drop::Held& held)
{
    if (!drop::checkHeld(held))
        return std::nullopt;
    const std::optional<PacketHeaders> headers = packetHeadersOf(held.bytes, held.length);
    // The flags byte must lie inside the captured bytes: with a 20-byte IPv4 header it is at
    // offset 33, so 34 bytes are needed.
    if (!headers || headers->protocol != IPPROTO_TCP ||
        headers->transport + TcpFlags >= held.length)
        return std::nullopt;
    // SYN must be set and ACK clear: 0x02 passes, a SYN-ACK (0x12) does not; other flags are
    // ignored.
    if ((held.bytes[headers->transport + TcpFlags] & (TcpSyn | TcpAck)) != TcpSyn)
        return std::nullopt;
    HeldPacket packet;
    packet.id = held.packet;
    // Any hook but LOCAL_OUT counts as incoming.
    const bool outgoing = held.hook == NF_INET_LOCAL_OUT;
    packet.direction = outgoing ? Direction::Outgoing : Direction::Incoming;
    TcpRow& row = packet.row;
    row.state = outgoing ? TcpSynSent : TcpSynReceived;
    // The packet's source is the local end only when it is outgoing.
    const uint8_t* local = outgoing ? headers->source : headers->destination;
    const uint8_t* remote = outgoing ? headers->destination : headers->source;
    row.localPort = outgoing ? headers->sourcePort : headers->destinationPort;
    row.remotePort = outgoing ? headers->destinationPort : headers->sourcePort;
    if (headers->family == AF_INET) {
        row.family = IpFamily::IPv4;
        std::memcpy(&row.localAddr, local, 4);
        std::memcpy(&row.remoteAddr, remote, 4);
    } else {
        row.family = IpFamily::IPv6;
        std::memcpy(row.localAddr6.data(), local, 16);
        std::memcpy(row.remoteAddr6.data(), remote, 16);
    }
    // Without this flag both uid fields keep their initial values.
    if (held.present & drop::HeldUid) {
        packet.uid = held.uid;
        row.uid = held.uid;
    }
    return packet;
}

} // namespace varnhold
