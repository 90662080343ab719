// The drop helper's message reader on any input: the bytes its standard input may carry from
// anyone who starts it. However the input is cut into reads it yields the same messages, never
// holds more than one message, accepts only set updates whose header checks and whose elements
// are all there and hold commands that check, and after a pause it is in step for the next message.

#include "FuzzCheck.h"
#include "shared/DropProtocol.h"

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
        if (a[i].kind != b[i].kind ||
            std::memcmp(&a[i].request, &b[i].request, sizeof(Request)) != 0 ||
            std::memcmp(&a[i].update, &b[i].update, sizeof(SetUpdate)) != 0 ||
            std::memcmp(&a[i].hold, &b[i].hold, sizeof(Hold)) != 0 ||
            a[i].elements != b[i].elements)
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

    size_t messages = 0;
    size_t messageBytes = 0;
    for (const RequestReader::Event& event : events) {
        switch (event.kind) {
        case RequestReader::Event::Kind::Drop: {
            ++messages;
            messageBytes += sizeof(Request);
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
            break;
        }
        case RequestReader::Event::Kind::SetUpdate:
            ++messages;
            messageBytes += sizeof(SetUpdate) + event.elements.size();
            FUZZ_CHECK(checkSetUpdate(event.update));
            FUZZ_CHECK(event.update.count <= MaxSetElements);
            FUZZ_CHECK(event.elements.size() ==
                       size_t(event.update.count) * elementSize(event.update.set));
            break;
        case RequestReader::Event::Kind::Hold:
            ++messages;
            messageBytes += sizeof(Hold);
            FUZZ_CHECK(checkHold(event.hold));
            break;
        case RequestReader::Event::Kind::Malformed:
            break;
        }
    }
    FUZZ_CHECK(messageBytes <= size);
    // One answer per run of junk or bad header at most, and each is at least a byte.
    FUZZ_CHECK(events.size() - messages <= size);

    // A writer that lost step is in step again after a pause.
    whole.expire(events);
    FUZZ_CHECK(!whole.pending());
    Request request;
    request.family = 2; // AF_INET
    request.id = 99;
    size_t before = events.size();
    whole.feed(reinterpret_cast<const uint8_t*>(&request), sizeof request, events);
    FUZZ_CHECK(events.size() == before + 1 &&
               events.back().kind == RequestReader::Event::Kind::Drop &&
               std::memcmp(&events.back().request, &request, sizeof request) == 0);
    // And a set update after it is taken whole.
    SetUpdate update;
    update.set = uint8_t(BlockSet::RemotePort);
    update.operation = uint8_t(SetOperation::Add);
    update.count = 2;
    const uint8_t ports[] = {0, 80, 1, 187};
    before = events.size();
    whole.feed(reinterpret_cast<const uint8_t*>(&update), sizeof update, events);
    whole.feed(ports, sizeof ports, events);
    FUZZ_CHECK(events.size() == before + 1 &&
               events.back().kind == RequestReader::Event::Kind::SetUpdate &&
               events.back().elements == std::vector<uint8_t>(ports, ports + sizeof ports));
    return 0;
}
