#pragma once

// What one record of the block table's log says was refused. The drop helper passes the records
// on as the kernel gave them (drop::LogRecord): the packet in one was written by whoever sent it,
// so it is read here, in the program, which holds no right. Bytes in, a refusal out: no socket,
// no Qt.

#include "shared/DropProtocol.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace varnhold {

// A refusal's protocol: IPPROTO_TCP, IPPROTO_UDP.
constexpr uint8_t RefusedTcp = 6;
constexpr uint8_t RefusedUdp = 17;

// A connection (TCP) or flow (UDP) the block table refused, one record each, or a summary of a
// flood of one protocol from one remote address (family 0: from too many addresses to tell
// apart): how many were refused without a record of their own, and their ports, or unknown where
// `mixed` says so. Ports and addresses in network byte order.
struct Refusal {
    uint8_t family = 0;   // AF_INET, AF_INET6, or 0 for many addresses
    uint8_t outgoing = 0; // 1: this computer opened the connection
    uint8_t mixed = 0;    // MixedRemotePorts | MixedLocalPorts
    uint8_t summary = 0;  // 1: a flood's summary
    uint32_t count = 0;   // 1, or a summary's number of connections
    uint16_t remotePort = 0;
    uint16_t localPort = 0;
    uint8_t remote[16] = {}; // AF_INET: the address in the first four bytes
    uint8_t protocol = RefusedTcp;
    // 1: a summary that may be short, as the kernel refused more than it could log meanwhile:
    // "at least `count`".
    uint8_t atLeast = 0;
    uint8_t reserved[2] = {};

    friend bool operator==(const Refusal&, const Refusal&) = default;
};
constexpr uint8_t MixedRemotePorts = 1;
constexpr uint8_t MixedLocalPorts = 2;

// What the headers of a packet say, from its IP header on: a TCP packet or UDP datagram over
// IPv4 or IPv6 (past IPv6's hop-by-hop, routing and destination options headers and a first
// fragment's header). The addresses point into the packet; ports in network byte order.
struct PacketHeaders {
    uint8_t family = 0;   // AF_INET or AF_INET6
    uint8_t protocol = 0; // IPPROTO_TCP or IPPROTO_UDP
    const uint8_t* source = nullptr;
    const uint8_t* destination = nullptr;
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    size_t transport = 0; // where the TCP or UDP header begins
};
// Nothing for another protocol, a later fragment, or bytes cut short before the ports.
std::optional<PacketHeaders> packetHeadersOf(const uint8_t* packet, size_t length);

// The refusal (count 1) of a packet refused at netfilter hook `hook`, given its first `length`
// bytes from the IP header on: a TCP packet or UDP datagram over IPv4 or IPv6 (past IPv6's
// hop-by-hop, routing and destination options headers and a first fragment's header), in
// (NF_INET_LOCAL_IN) or out (NF_INET_LOCAL_OUT), with its ports there. Nothing for anything
// else: another hook or protocol, a later fragment, bytes cut short.
std::optional<Refusal> refusalOf(uint8_t hook, const uint8_t* packet, size_t length);
// The same for a record from the helper, nothing when its fields are out of range.
std::optional<Refusal> refusalOf(const drop::LogRecord& record);

} // namespace varnhold
