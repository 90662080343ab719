// The drop helper's request reader on any input: the bytes its standard input may carry from
// anyone who starts it. However the input is cut into reads it yields the same requests, never
// holds more than one request, and after a pause it is in step for the next request.

#include "FuzzCheck.h"
#include "helper/DropProtocol.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace varnhold::drop;

namespace {

bool sameEvents(const std::vector<RequestReader::Event>& a,
                const std::vector<RequestReader::Event>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].whole != b[i].whole ||
            std::memcmp(&a[i].request, &b[i].request, sizeof(Request)) != 0)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RequestReader whole;
    std::vector<RequestReader::Event> events;
    whole.feed(data, size, events);

    // Byte by byte, as a slow writer's reads would come.
    RequestReader bytewise;
    std::vector<RequestReader::Event> bytewiseEvents;
    for (size_t i = 0; i < size; ++i)
        bytewise.feed(data + i, 1, bytewiseEvents);
    FUZZ_CHECK(sameEvents(events, bytewiseEvents));
    FUZZ_CHECK(whole.pending() == bytewise.pending());

    size_t requests = 0;
    for (const RequestReader::Event& event : events) {
        if (!event.whole)
            continue;
        ++requests;
        FUZZ_CHECK(event.request.magic == RequestMagic);
        Connection connection;
        Outcome refusal = Outcome::Dropped;
        if (checkRequest(event.request, connection, refusal)) {
            // What is accepted is exactly what a request for it would say.
            const Request again = requestFor(connection, event.request.id);
            FUZZ_CHECK(std::memcmp(&again, &event.request, sizeof again) == 0);
        } else {
            FUZZ_CHECK(refusal == Outcome::Malformed || refusal == Outcome::Refused);
        }
    }
    FUZZ_CHECK(requests <= size / sizeof(Request));
    // One answer per run of junk at most, and a run is at least a byte.
    FUZZ_CHECK(events.size() - requests <= size);

    // A writer that lost step is in step again after a pause.
    whole.expire(events);
    FUZZ_CHECK(!whole.pending());
    Request request;
    request.family = 2; // AF_INET
    request.id = 99;
    const size_t before = events.size();
    whole.feed(reinterpret_cast<const uint8_t*>(&request), sizeof request, events);
    FUZZ_CHECK(events.size() == before + 1 && events.back().whole &&
               std::memcmp(&events.back().request, &request, sizeof request) == 0);
    return 0;
}
