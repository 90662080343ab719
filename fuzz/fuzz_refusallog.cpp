// The drop helper's reader of its log group's datagrams (the connections its block table refused)
// on any datagram. The bytes are handed over one byte past an aligned address, as the reader must
// not count on alignment. Every refusal it reports is one of a whole log record: a TCP packet
// over IPv4 or IPv6, in or out, with the address of the right length; and reading the same
// bytes again gives the same refusals.

#include "FuzzCheck.h"
#include "helper/BlockTable.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <vector>

using namespace varnhold;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<unsigned char> buffer(size + 1);
    if (size != 0)
        std::memcpy(buffer.data() + 1, data, size);
    const unsigned char* bytes = buffer.data() + 1;

    std::vector<drop::Refusal> refusals;
    blocktable::parseLogDatagram(bytes, size, refusals);
    // No record is shorter than a netlink header, its family header and two attributes.
    FUZZ_CHECK(refusals.size() <= size / 16);
    for (const drop::Refusal& refusal : refusals) {
        FUZZ_CHECK(refusal.magic == drop::RefusalMagic);
        FUZZ_CHECK(refusal.family == AF_INET || refusal.family == AF_INET6);
        FUZZ_CHECK(refusal.outgoing <= 1 && refusal.count == 1);
        FUZZ_CHECK(refusal.summary == 0 && refusal.mixed == 0);
        if (refusal.family == AF_INET)
            for (size_t i = 4; i < sizeof refusal.remote; ++i)
                FUZZ_CHECK(refusal.remote[i] == 0);
    }
    std::vector<drop::Refusal> again;
    blocktable::parseLogDatagram(data, size, again);
    FUZZ_CHECK(again.size() == refusals.size());
    FUZZ_CHECK(again.empty() ||
               std::memcmp(again.data(), refusals.data(), again.size() * sizeof again[0]) == 0);
    return 0;
}
