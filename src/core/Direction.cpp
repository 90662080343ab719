#include "core/Direction.h"

#include <unordered_set>

namespace varnhold {

namespace {

uint64_t listenerKey(uint32_t address, uint16_t port)
{
    return (uint64_t(port) << 32) | address;
}

} // namespace

std::vector<Direction> connectionDirections(const std::vector<TcpRow>& rows)
{
    std::unordered_set<uint64_t> listeners;
    for (const TcpRow& row : rows) {
        if (row.state == TcpListen)
            listeners.insert(listenerKey(row.localAddr, row.localPort));
    }
    std::vector<Direction> directions;
    directions.reserve(rows.size());
    for (const TcpRow& row : rows) {
        if (row.state == TcpListen)
            directions.push_back(Direction::Listening);
        else if (listeners.contains(listenerKey(row.localAddr, row.localPort)) ||
                 listeners.contains(listenerKey(0, row.localPort)))
            directions.push_back(Direction::Incoming);
        else
            directions.push_back(Direction::Outgoing);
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
