#include "core/Direction.h"

#include <string>
#include <unordered_set>

namespace varnhold {

namespace {

uint64_t listenerKey(uint32_t address, uint16_t port)
{
    return (uint64_t(port) << 32) | address;
}

std::string listenerKey6(const Ipv6Address& address, uint16_t port)
{
    std::string key(reinterpret_cast<const char*>(address.data()), address.size());
    key.append(reinterpret_cast<const char*>(&port), sizeof port);
    return key;
}

} // namespace

std::vector<Direction> connectionDirections(const std::vector<TcpRow>& rows)
{
    // Listeners by address and port; a dual-stack listener on :: is an IPv4 row on 0.0.0.0
    // that also takes IPv6 connections to its port.
    std::unordered_set<uint64_t> listeners;
    std::unordered_set<std::string> listeners6;
    std::unordered_set<uint16_t> dualStackPorts;
    for (const TcpRow& row : rows) {
        if (row.state != TcpListen)
            continue;
        if (row.family == IpFamily::IPv6) {
            listeners6.insert(listenerKey6(row.localAddr6, row.localPort));
            continue;
        }
        listeners.insert(listenerKey(row.localAddr, row.localPort));
        if (row.mapped && row.localAddr == 0)
            dualStackPorts.insert(row.localPort);
    }
    const auto incoming = [&](const TcpRow& row) {
        if (row.family == IpFamily::IPv6)
            return listeners6.contains(listenerKey6(row.localAddr6, row.localPort)) ||
                   listeners6.contains(listenerKey6(Ipv6Address{}, row.localPort)) ||
                   dualStackPorts.contains(row.localPort);
        return listeners.contains(listenerKey(row.localAddr, row.localPort)) ||
               listeners.contains(listenerKey(0, row.localPort));
    };
    std::vector<Direction> directions;
    directions.reserve(rows.size());
    for (const TcpRow& row : rows) {
        if (row.state == TcpListen)
            directions.push_back(Direction::Listening);
        else
            directions.push_back(incoming(row) ? Direction::Incoming : Direction::Outgoing);
    }
    return directions;
}

QString directionText(Direction direction)
{
    switch (direction) {
    case Direction::Incoming:
        return QStringLiteral("in");
    case Direction::Outgoing:
        return QStringLiteral("out");
    case Direction::Listening:
        break;
    }
    return QStringLiteral("n/a");
}

} // namespace varnhold
