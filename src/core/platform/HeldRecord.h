#pragma once

// What one held packet from the drop helper says waits: the helper passes the packet on as the
// kernel gave it (drop::Held), written by whoever sent it, so it is read here, in the program,
// which holds no right. Bytes in, a HeldPacket out: no socket, no Qt.

#include "core/HeldConnection.h"
#include "shared/DropProtocol.h"

#include <optional>

namespace varnhold {

// The held connection: a SYN without ACK over TCP, IPv4 or IPv6 (read as RefusalRecord.h reads
// a refused packet), out (NF_INET_LOCAL_OUT: row in TcpSynSent, the kernel's uid when given) or
// in (NF_INET_LOCAL_IN: row in TcpSynReceived); no inode or cookie, which the packet does not
// carry. Nothing for a record out of range, another protocol, a packet that is no first SYN, or
// bytes cut short before the TCP flags.
std::optional<HeldPacket> heldPacketOf(const drop::Held& held);

} // namespace varnhold
