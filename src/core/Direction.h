#pragma once

#include "core/platform/TcpTable.h"

#include <QString>
#include <vector>

namespace varnhold {

enum class Direction { Listening, Incoming, Outgoing };

// Who opened each connection of one table read: a connection whose local address and port have
// a listening socket in the same read came in (a listener on the unspecified address takes every
// local address); any other connection was opened by this computer. Listening rows are
// Listening. One entry per row, in the rows' order.
std::vector<Direction> connectionDirections(const std::vector<TcpRow>& rows);

// The list's text for a direction: "in", "out", or "n/a" for a listening row.
QString directionText(Direction direction);

} // namespace varnhold
