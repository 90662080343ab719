#pragma once

#include "shared/SockDiag.h"
#include "core/platform/TcpTable.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Pure readers of sock_diag replies: bytes in, rows and a status out. No socket is touched, so
// recorded or hand-made replies can be replayed and fuzzed.
namespace varnhold::netlink {

enum class DumpStatus {
    More,        // every message was read; the dump goes on in the next datagram
    Done,        // NLMSG_DONE with code 0: the dump is complete
    KernelError, // NLMSG_ERROR, or NLMSG_DONE with a nonzero code; `error` holds the errno
    Malformed,   // a message or attribute is cut short or lies about its length
};

struct DumpChunk {
    DumpStatus status = DumpStatus::More;
    int error = 0;            // the kernel's errno with KernelError
    bool interrupted = false; // a message carried NLM_F_DUMP_INTR: the table changed mid-walk
    size_t skipped = 0;       // messages of another request (sequence or port id) or of no interest
};

// Reads one datagram of a TCP dump (replies to TCPDIAG_GETSOCK or SOCK_DIAG_BY_FAMILY) and
// appends its rows to `rows`: IPv4 rows for IPv4 sockets and IPv6 sockets that carry IPv4 (see
// TcpRow::mapped), IPv6 rows for the other IPv6 sockets. Messages not carrying `sequence` and
// `portId` are skipped. Rows taken before a Malformed or KernelError status stay in `rows`; the
// caller discards them.
DumpChunk parseDumpDatagram(const void* data, size_t length, uint32_t sequence, uint32_t portId,
                            std::vector<TcpRow>& rows);

// The acknowledgement reader is shared with the drop helper.
using sockdiag::AckResult;
using sockdiag::AckStatus;
using sockdiag::parseAck;

// The table's state code for a kernel TCP state (TCP_ESTABLISHED ... TCP_NEW_SYN_RECV), 0 when
// the kernel state is unknown.
uint32_t tableState(uint8_t kernelState);

// The outcome of SOCK_DESTROY for the errno of its acknowledgement (0 for success).
DropResult dropResultFromError(int error);

} // namespace varnhold::netlink
