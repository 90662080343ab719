/*
 * Works out who opened each connection of a table read, by comparing its rows with one another and
 * with what earlier reads left behind. A read is taken in two passes: the first collects the
 * listening ends, the second judges the rows, trying the surest evidence first and the local
 * port's range last. The sets filled during one read are swapped into the remembered ones at its
 * end, so update() must see the reads in order, and noteDialed() must come before the read it is
 * meant for.
 */
#include "core/Direction.h"

#include <QFile>
#include <arpa/inet.h>
#include <cstring>

namespace varnhold {

size_t DirectionTracker::EndpointHash::operator()(const Endpoint& end) const noexcept
{
    uint64_t head = 0;
    uint64_t tail = 0;
    // The sixteen address bytes are copied into two integers, which avoids reading them through a
    // pointer of another type or alignment.
    std::memcpy(&head, end.address.data(), 8);
    std::memcpy(&tail, end.address.data() + 8, 8);
    // Every row of a changed read is looked up: a multiply and a shift, not a general hash.
    const uint64_t mixed =
        (head ^ (tail * 0x9e3779b97f4a7c15ULL) ^ (uint64_t(end.port) << 1 | end.v6)) *
        0xff51afd7ed558ccdULL;
    // A multiply carries differences upward only; folding the high half down lets them reach the
    // low bits too.
    return size_t(mixed ^ (mixed >> 32));
}

PortRange PortRange::ofSystem(const QString& procRoot)
{
    PortRange range;
    QFile file(procRoot + QStringLiteral("/sys/net/ipv4/ip_local_port_range"));
    if (!file.open(QIODevice::ReadOnly))
        return range;
    // simplified() turns tabs and the line end into single spaces or nothing, so "32768\t60999\n"
    // splits into exactly two fields. A missing field reads as empty and fails its conversion,
    // which keeps the default range.
    const QList<QByteArray> fields = file.read(64).simplified().split(' ');
    bool firstOk = false;
    bool lastOk = false;
    const uint first = fields.value(0).toUInt(&firstOk);
    const uint last = fields.value(1).toUInt(&lastOk);
    if (fields.size() == 2 && firstOk && lastOk && first <= last && last <= 65535)
        range = PortRange{uint16_t(first), uint16_t(last)};
    return range;
}

SocketIdentity DirectionTracker::dialedKey(const TcpRow& row)
{
    // Only the family, addresses and ports are copied. The rest keeps its defaults, so a noted row
    // and the table's row for the same connection give equal keys.
    TcpRow key;
    key.family = row.family;
    key.localAddr = row.localAddr;
    key.remoteAddr = row.remoteAddr;
    key.localAddr6 = row.localAddr6;
    key.remoteAddr6 = row.remoteAddr6;
    key.localPort = row.localPort;
    key.remotePort = row.remotePort;
    return SocketIdentity(key);
}

void DirectionTracker::noteDialed(const TcpRow& row)
{
    dialed_.insert(dialedKey(row));
}

void DirectionTracker::update(const std::vector<TcpRow>& rows, std::vector<Direction>& directions)
{
    const auto localEnd = [](const TcpRow& row) {
        // The address starts zeroed, so the bytes after an IPv4 address are equal in all ends and
        // cannot spoil a comparison. The port stays in the row's byte order.
        Endpoint end;
        end.port = row.localPort;
        end.v6 = row.family == IpFamily::IPv6;
        if (end.v6)
            end.address = row.localAddr6;
        else
            std::memcpy(end.address.data(), &row.localAddr, sizeof row.localAddr);
        return end;
    };

    listeners_.clear();
    dualStack_.clear();
    // All listeners are gathered before a connection is judged, because a connection's row may
    // come ahead of its listener's.
    for (const TcpRow& row : rows) {
        if (row.state != TcpListen)
            continue;
        listeners_.insert(localEnd(row));
        if (row.mapped && row.family == IpFamily::IPv4 && row.localAddr == 0)
            dualStack_.insert(row.localPort);
    }

    // The listener that takes a connection's local end, from `listeners` and `dualStack`.
    const auto listenerOf = [](const Endpoint& end, const EndpointSet& listeners,
                               const std::unordered_set<uint16_t>& dualStack,
                               Endpoint& found) -> bool {
        if (listeners.contains(end)) {
            found = end;
            return true;
        }
        Endpoint any{Ipv6Address{}, end.port, end.v6};
        if (listeners.contains(any)) {
            found = any;
            return true;
        }
        if (end.v6 && dualStack.contains(end.port)) {
            // Named as the IPv4 end it was stored under, so that the caller can put the same
            // listener back among the remembered ones.
            found = Endpoint{Ipv6Address{}, end.port, false};
            return true;
        }
        return false;
    };

    // The remembered listeners that closed: almost always none, and then no row looks for one.
    closed_.clear();
    for (const Endpoint& end : remembered_)
        if (!listeners_.contains(end))
            closed_.insert(end);

    stillConnected_.clear();
    directions.clear();
    directions.reserve(rows.size());
    for (const TcpRow& row : rows) {
        if (row.state == TcpListen) {
            directions.push_back(Direction::Listening);
            continue;
        }
        // A socket that sent its own SYN is outgoing whatever listens on its port: a program may
        // listen and dial out from one port (SO_REUSEPORT, as peer-to-peer programs do to get
        // through NAT). It is remembered so, while it lives.
        if (row.state == TcpSynSent ||
            (!connected_.isEmpty() && connected_.contains(SocketIdentity(row))) ||
            (!dialed_.isEmpty() && dialed_.contains(dialedKey(row)))) {
            // Entered anew at each read that still shows the socket; one that is gone is left out
            // and so forgotten at the swap below.
            stillConnected_.insert(SocketIdentity(row));
            directions.push_back(Direction::Outgoing);
            continue;
        }
        const Endpoint end = localEnd(row);
        Endpoint listener;
        if (listenerOf(end, listeners_, dualStack_, listener)) {
            directions.push_back(Direction::Incoming);
            continue;
        }
        if (!closed_.empty() && listenerOf(end, closed_, rememberedDualStack_, listener)) {
            // The listener closed, its connection lasts: it stays remembered for the next read.
            listeners_.insert(listener);
            // The port's dual-stack mark must be carried along with its listener, or IPv6
            // connections it accepted would find no match at the next read.
            if (!listener.v6 && rememberedDualStack_.contains(listener.port))
                dualStack_.insert(listener.port);
            directions.push_back(Direction::Incoming);
            continue;
        }
        if (row.state == TcpSynReceived) {
            directions.push_back(Direction::Incoming);
            continue;
        }
        // The row holds the port in network byte order, the range in host order. With the default
        // range, 45000 gives Outgoing and 8080 gives Unknown.
        const bool throwaway = ephemeral_.contains(ntohs(row.localPort));
        directions.push_back(throwaway ? Direction::Outgoing : Direction::Unknown);
    }
    remembered_.swap(listeners_);
    rememberedDualStack_.swap(dualStack_);
    connected_.swap(stillConnected_);
    // A note serves one read. A connection that matched is now in connected_ under its full
    // identity and no longer needs it.
    dialed_.clear();
}

std::vector<Direction> connectionDirections(const std::vector<TcpRow>& rows)
{
    std::vector<Direction> directions;
    // A fresh tracker remembers no listeners or dialed sockets and uses the default port range,
    // not the system's.
    DirectionTracker().update(rows, directions);
    return directions;
}

QString directionText(Direction direction)
{
    switch (direction) {
    case Direction::Incoming:
        return QStringLiteral("in");
    case Direction::Outgoing:
        return QStringLiteral("out");
    case Direction::Unknown:
        return QStringLiteral("?");
    case Direction::Listening:
        break;
    }
    return QStringLiteral("n/a");
}

} // namespace varnhold
