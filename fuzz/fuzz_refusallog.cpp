// The road of a log group's datagram (the connections the block table refused): the drop
// helper splits it into records without reading their packets, and the program's parser reads
// each record into a refusal. The bytes are handed over one byte past an aligned address, as
// neither may count on alignment. Every record the helper makes passes the program's check;
// every refusal is one of a TCP or UDP packet over IPv4 or IPv6, in or out, with the address of
// the right length; reading the same bytes again gives the same refusals. The parser also gets
// the bytes themselves as a packet.

#include "FuzzCheck.h"
#include "core/platform/RefusalRecord.h"
#include "helper/LogBinding.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <vector>

using namespace varnhold;

namespace {

void checkRefusal(const Refusal& refusal)
{
    FUZZ_CHECK(refusal.family == AF_INET || refusal.family == AF_INET6);
    FUZZ_CHECK(refusal.protocol == RefusedTcp || refusal.protocol == RefusedUdp);
    FUZZ_CHECK(refusal.outgoing <= 1 && refusal.count == 1);
    FUZZ_CHECK(refusal.summary == 0 && refusal.mixed == 0);
    if (refusal.family == AF_INET)
        for (size_t i = 4; i < sizeof refusal.remote; ++i)
            FUZZ_CHECK(refusal.remote[i] == 0);
}

std::vector<Refusal> refusalsOf(const unsigned char* bytes, size_t size)
{
    std::vector<drop::LogRecord> records;
    blocktable::logRecordsOf(bytes, size, records);
    // No record is shorter than a netlink header, its family header and two attributes.
    FUZZ_CHECK(records.size() <= size / 16);
    std::vector<Refusal> refusals;
    for (const drop::LogRecord& record : records) {
        FUZZ_CHECK(drop::checkLogRecord(record));
        if (const std::optional<Refusal> refusal = refusalOf(record)) {
            checkRefusal(*refusal);
            refusals.push_back(*refusal);
        }
    }
    return refusals;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<unsigned char> buffer(size + 1);
    if (size != 0)
        std::memcpy(buffer.data() + 1, data, size);
    const unsigned char* bytes = buffer.data() + 1;

    const std::vector<Refusal> refusals = refusalsOf(bytes, size);
    FUZZ_CHECK(refusalsOf(data, size) == refusals);

    if (size != 0) {
        const size_t length = std::min(size - 1, drop::LogRecordBytes);
        if (const std::optional<Refusal> refusal = refusalOf(bytes[0], bytes + 1, length))
            checkRefusal(*refusal);
    }
    return 0;
}
