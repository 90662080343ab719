#pragma once

#include "core/Direction.h"
#include "core/platform/TcpTable.h"

#include <cstdint>
#include <optional>

namespace varnhold {

// What a held connection is let do: go on with its handshake, or be refused at once (a reset:
// ECONNREFUSED for a client of this computer).
enum class HeldVerdict : uint8_t { Accept, Refuse };

// The first packet (a SYN without ACK) of a new TCP connection that the kernel holds until the
// program, or the helper's time limit, answers it. One connection can be held under several ids:
// a remote peer sends its SYN again about once a second, and each copy is a new entry.
struct HeldPacket {
    // The helper's id for this packet; the answer names it.
    uint32_t id = 0;
    // Outgoing: leaving this computer (the output hook); Incoming: arriving (the input hook).
    Direction direction = Direction::Outgoing;
    // The connection as the table would name it: family, addresses and ports, in the state
    // TcpSynSent (outgoing) or TcpSynReceived (incoming); no inode (an incoming connection has
    // no socket yet).
    TcpRow row;
    // The user of the socket that sent it, for an outgoing packet, as the kernel gave it.
    std::optional<uint32_t> uid;
};

// Where the answers to held packets go: the helper's queue, or a test's stand-in.
class HoldChannel {
public:
    virtual ~HoldChannel() = default;
    // Answers one held packet. False when it could not be sent (no helper any more: the kernel
    // then drops what it held) or the id is not held (answered already, or its time ran out).
    virtual bool answerHeld(uint32_t id, HeldVerdict verdict) = 0;
};

} // namespace varnhold
