// The program's reader of a held packet as the drop helper passes it on (drop::Held): the
// kernel's hook and ids, and the packet's first bytes, which whoever sent it wrote. The bytes
// are read as a whole message and, past a first byte naming the hook, as a packet of a record
// that passes the protocol's check. Every packet read is a first SYN over IPv4 or IPv6, in or
// out, whose row's addresses are of its family alone; reading the same bytes again gives the
// same packet.

#include "FuzzCheck.h"
#include "core/platform/HeldRecord.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

using namespace varnhold;

namespace {

void checkPacket(const drop::Held& held, const HeldPacket& packet)
{
    FUZZ_CHECK(packet.id == held.packet);
    FUZZ_CHECK(packet.direction == (held.hook == 3 ? Direction::Outgoing : Direction::Incoming));
    FUZZ_CHECK(packet.row.state == (held.hook == 3 ? TcpSynSent : TcpSynReceived));
    FUZZ_CHECK(packet.uid.has_value() == ((held.present & drop::HeldUid) != 0));
    FUZZ_CHECK(packet.row.inode == 0 && packet.row.cookie == 0);
    if (packet.row.family == IpFamily::IPv4)
        FUZZ_CHECK(packet.row.localAddr6 == Ipv6Address{} &&
                   packet.row.remoteAddr6 == Ipv6Address{});
    else
        FUZZ_CHECK(packet.row.localAddr == 0 && packet.row.remoteAddr == 0);
}

void read(const drop::Held& held)
{
    const std::optional<HeldPacket> packet = heldPacketOf(held);
    if (!packet)
        return;
    FUZZ_CHECK(drop::checkHeld(held));
    checkPacket(held, *packet);
    const std::optional<HeldPacket> again = heldPacketOf(held);
    FUZZ_CHECK(again && again->id == packet->id && again->row == packet->row &&
               again->uid == packet->uid);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    drop::Held whole;
    std::memcpy(&whole, data, std::min(size, sizeof whole));
    read(whole);

    if (size != 0) {
        drop::Held record;
        record.hook = (data[0] & 1) ? 3 : 1;
        record.packet = data[0];
        if (data[0] & 2) {
            record.present = drop::HeldUid;
            record.uid = 1000;
        }
        record.length = uint16_t(std::min(size - 1, drop::HeldBytes));
        std::memcpy(record.bytes, data + 1, record.length);
        read(record);
    }
    return 0;
}
