// The sock_diag reply readers on any datagram, the drop helper's among them. The request's sequence
// number and port id are taken from the first message, as a recorded reply carries them. The bytes
// are handed over one byte past an aligned address, as nothing promises the readers an aligned
// buffer.

#include "FuzzCheck.h"
#include "core/platform/NetlinkParse.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <vector>

using namespace varnhold;
using namespace varnhold::netlink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<unsigned char> buffer(size + 1);
    if (size != 0)
        std::memcpy(buffer.data() + 1, data, size);
    const unsigned char* bytes = buffer.data() + 1;

    uint32_t sequence = 0;
    uint32_t portId = 0;
    if (size >= sizeof(nlmsghdr)) {
        nlmsghdr first;
        std::memcpy(&first, bytes, sizeof first);
        sequence = first.nlmsg_seq;
        portId = first.nlmsg_pid;
    }

    std::vector<TcpRow> rows;
    const DumpChunk chunk = parseDumpDatagram(bytes, size, sequence, portId, rows);
    // Every row comes from a message of its own, with a socket description in it.
    FUZZ_CHECK(rows.size() <= size / (NLMSG_HDRLEN + sizeof(inet_diag_msg)));
    for (const TcpRow& row : rows)
        FUZZ_CHECK(row.state <= TcpTimeWait);
    FUZZ_CHECK((chunk.status == DumpStatus::KernelError) == (chunk.error != 0) ||
               chunk.status == DumpStatus::Done);
    if (chunk.status == DumpStatus::Done)
        FUZZ_CHECK(chunk.error == 0);

    // The drop helper's reader of the answer about one socket.
    const sockdiag::FoundSocket found = sockdiag::parseSocketReply(bytes, size, sequence, portId);
    FUZZ_CHECK(found.status != sockdiag::LookupStatus::Found || found.socket.family == AF_INET ||
               found.socket.family == AF_INET6);
    FUZZ_CHECK((found.status == sockdiag::LookupStatus::KernelError) == (found.error != 0));

    const AckResult ack = parseAck(bytes, size, sequence, portId);
    FUZZ_CHECK(ack.status == AckStatus::Ack || ack.error == 0);
    FUZZ_CHECK(ack.error >= 0);
    (void)dropResultFromError(ack.error);
    return 0;
}
