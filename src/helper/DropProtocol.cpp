#include "helper/DropProtocol.h"

#include <algorithm>
#include <cstring>
#include <sys/socket.h>

namespace varnhold::drop {

namespace {

bool allZero(const uint8_t* bytes, size_t length)
{
    return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
}

// Whether the bytes could be the beginning of a request (the first of them agree with the magic).
bool startsLikeMagic(const uint8_t* bytes, size_t length)
{
    uint8_t magic[sizeof RequestMagic];
    std::memcpy(magic, &RequestMagic, sizeof magic);
    return std::memcmp(bytes, magic, std::min(length, sizeof magic)) == 0;
}

} // namespace

Request requestFor(const Connection& connection, uint32_t id)
{
    Request request;
    request.id = id;
    request.family = connection.family;
    request.localPort = connection.localPort;
    request.remotePort = connection.remotePort;
    std::memcpy(request.local, connection.local.data(), sizeof request.local);
    std::memcpy(request.remote, connection.remote.data(), sizeof request.remote);
    request.cookie = connection.cookie;
    request.interfaceIndex = connection.interfaceIndex;
    return request;
}

bool checkRequest(const Request& request, Connection& connection, Outcome& refusal)
{
    refusal = Outcome::Malformed;
    if (request.magic != RequestMagic || !allZero(request.reserved, sizeof request.reserved) ||
        !allZero(request.reserved2, sizeof request.reserved2))
        return false;
    size_t addressLength = 0;
    if (request.family == AF_INET)
        addressLength = 4;
    else if (request.family == AF_INET6)
        addressLength = 16;
    else
        return false;
    if (!allZero(request.local + addressLength, sizeof request.local - addressLength) ||
        !allZero(request.remote + addressLength, sizeof request.remote - addressLength))
        return false;
    // A listener or a socket that never connected has an unspecified peer: never one to drop.
    refusal = Outcome::Refused;
    if (request.localPort == 0 || request.remotePort == 0 ||
        allZero(request.local, addressLength) || allZero(request.remote, addressLength))
        return false;
    connection.family = request.family;
    std::memcpy(connection.local.data(), request.local, sizeof request.local);
    std::memcpy(connection.remote.data(), request.remote, sizeof request.remote);
    connection.localPort = request.localPort;
    connection.remotePort = request.remotePort;
    connection.cookie = request.cookie;
    connection.interfaceIndex = request.interfaceIndex;
    return true;
}

void RequestReader::feed(const uint8_t* bytes, size_t length, std::vector<Event>& events)
{
    for (size_t i = 0; i < length; ++i) {
        buffer_[held_++] = bytes[i];
        // Drop leading bytes until the buffer could be the start of a request.
        size_t junk = 0;
        while (junk < held_ && !startsLikeMagic(buffer_.data() + junk, held_ - junk))
            ++junk;
        if (junk != 0) {
            if (!inJunk_)
                events.push_back(Event{});
            inJunk_ = true;
            std::memmove(buffer_.data(), buffer_.data() + junk, held_ - junk);
            held_ -= junk;
        }
        if (held_ >= sizeof RequestMagic)
            inJunk_ = false;
        if (held_ == sizeof(Request)) {
            Event event;
            event.whole = true;
            std::memcpy(&event.request, buffer_.data(), sizeof(Request));
            events.push_back(event);
            held_ = 0;
        }
    }
}

void RequestReader::expire(std::vector<Event>& events)
{
    // A run of junk that ends in the first bytes of a magic has had its answer.
    if (held_ != 0 && !inJunk_)
        events.push_back(Event{});
    held_ = 0;
    inJunk_ = false;
}

} // namespace varnhold::drop
