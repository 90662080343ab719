#pragma once

#include <QString>
#include <array>
#include <cstdint>

namespace varnhold {

// Display names of the table's state codes 0..12 ("UNKNOWN" ... "DELETE_TCB").
using StateNames = std::array<QString, 13>;

StateNames InitStateNames();
// The name of a state code; empty for a code outside 0..12.
QString stateName(const StateNames& names, uint32_t state);
// Dotted-decimal text of an IPv4 address given in network byte order.
QString IPToText(uint32_t address);
// Decimal text of a port given in network byte order.
QString PortToText(uint16_t port);

} // namespace varnhold
