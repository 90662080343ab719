#pragma once

#include "core/platform/TcpTable.h"

#include <QSet>
#include <QString>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace varnhold {

// Who opened a connection. Unknown: nothing this program saw tells; such a connection is judged
// by both of its ports.
enum class Direction { Listening, Incoming, Outgoing, Unknown };

// Every connection has one port that names its service and one the system picked for it: an
// incoming connection's service is its local port, an outgoing one's its remote port. Rules act
// on a service port only; with the direction unknown, either port may be the service. A
// listening socket's service is its local port.
inline bool localPortIsService(Direction direction)
{
    return direction != Direction::Outgoing;
}
inline bool remotePortIsService(Direction direction)
{
    return direction == Direction::Outgoing || direction == Direction::Unknown;
}

// The ports the system hands out to connect() when a program binds none
// (net.ipv4.ip_local_port_range).
struct PortRange {
    uint16_t first = 32768;
    uint16_t last = 60999;
    bool contains(uint16_t port) const { return port >= first && port <= last; }
    // The range of the network namespace `procRoot` shows; the kernel's default when it cannot
    // be read.
    static PortRange ofSystem(const QString& procRoot);
};

// Who opened each connection, from how it was made rather than from one read alone:
// - a socket seen in SYN_SENT sent its own SYN: it is outgoing for as long as it lives, even when
//   a listener shares its local port;
// - a connection whose local address and port have a listening socket came in (a listener on the
//   unspecified address takes every local address). A listener is remembered after it closes
//   while connections it accepted last, so a one-shot server that closes its listener right
//   after accept() still has its connection counted incoming;
// - a connection in SYN_RECV came in;
// - otherwise a local port in the range the system hands out to connect() is a throwaway one:
//   this computer opened the connection.
// - anything else (a program bound a fixed port and connected, or a server accepted on a
//   listener no read saw) is Unknown.
// Listening rows are Listening. The same rows read again give the same directions.
class DirectionTracker {
public:
    explicit DirectionTracker(PortRange ephemeral = {}) : ephemeral_(ephemeral) {}

    // The direction of each row of one read, in the rows' order; remembers what the next read
    // needs.
    void update(const std::vector<TcpRow>& rows, std::vector<Direction>& directions);

    // This computer sent the first SYN of `row`'s connection (the firewall held it as it left):
    // from the next read on it is taken as one seen in SYN_SENT, as a fast connect may never be.
    // Matched by its addresses and ports alone, as a held packet's row may lack the socket's
    // cookie; a connection the next read does not hold is forgotten.
    void noteDialed(const TcpRow& row);

private:
    struct Endpoint {
        Ipv6Address address{}; // an IPv4 address in its first four bytes
        uint16_t port = 0;
        bool v6 = false;
        friend bool operator==(const Endpoint&, const Endpoint&) = default;
    };
    struct EndpointHash {
        size_t operator()(const Endpoint& end) const noexcept;
    };
    using EndpointSet = std::unordered_set<Endpoint, EndpointHash>;

    PortRange ephemeral_;
    // The listeners of the last read, and earlier ones whose connections still last.
    EndpointSet remembered_;
    EndpointSet listeners_;
    EndpointSet closed_;
    // Ports of dual-stack listeners (an IPv4 row on 0.0.0.0 from an IPv6 socket), which take
    // IPv6 connections too.
    std::unordered_set<uint16_t> dualStack_, rememberedDualStack_;
    // Connections first seen in SYN_SENT.
    QSet<SocketIdentity> connected_, stillConnected_;
    // Connections noted as dialed since the last read, by dialedKey().
    QSet<SocketIdentity> dialed_;
    static SocketIdentity dialedKey(const TcpRow& row);
};

// Who opened each connection of one table read alone (a fresh tracker).
std::vector<Direction> connectionDirections(const std::vector<TcpRow>& rows);

// The list's text for a direction: "in", "out", "?" when unknown, or "n/a" for a listening row.
QString directionText(Direction direction);

} // namespace varnhold
