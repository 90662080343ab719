#pragma once

// What the program and its drop helper, varnhold-drop, say to each other over the helper's
// standard input and output: fixed-size binary requests, each answered by a fixed-size answer.
// Both ends run on one machine, so integers are in its own byte order; ports and addresses are
// in network byte order, as the kernel reports them. No Qt here: the helper links libc and
// libcap only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace varnhold::drop {

constexpr uint32_t RequestMagic = 0x31445856; // "VXD1" in memory on a little-endian machine
constexpr uint32_t AnswerMagic = 0x31415856;  // "VXA1"

// Drop the one TCP connection with exactly these addresses and ports (and this cookie).
struct Request {
    uint32_t magic = RequestMagic;
    uint32_t id = 0;    // echoed in the answer, so a late answer is never taken for another's
    uint8_t family = 0; // AF_INET or AF_INET6
    uint8_t reserved[3] = {};
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
    uint8_t local[16] = {}; // AF_INET: the address in the first four bytes, the rest zero
    uint8_t remote[16] = {};
    uint64_t cookie = 0; // the kernel's socket cookie, 0 when unknown
    // The interface the socket is bound to, 0 for none: the kernel finds a connection over an
    // IPv6 link-local address only by it.
    uint32_t interfaceIndex = 0;
    uint8_t reserved2[4] = {};
};
static_assert(sizeof(Request) == 64 && std::is_standard_layout_v<Request>);

enum class Outcome : uint32_t {
    Dropped = 0,      // the kernel destroyed the connection
    NotFound = 1,     // no such TCP connection (any more), or a later one with its addresses
    NotPermitted = 2, // the helper does not hold CAP_NET_ADMIN
    NotSupported = 3, // the kernel cannot destroy sockets
    Failed = 4,       // the kernel failed otherwise; `error` says how
    Refused = 5,      // a listening socket, or addresses no connection can have
    Malformed = 6,    // not a request: wrong size, magic, family or reserved bytes
};

struct Answer {
    uint32_t magic = AnswerMagic;
    uint32_t id = 0;
    Outcome outcome = Outcome::Failed;
    int32_t error = 0; // the errno behind Failed, 0 otherwise
};
static_assert(sizeof(Answer) == 16 && std::is_standard_layout_v<Answer>);

// The connection a well-formed request names.
struct Connection {
    uint8_t family = 0;
    std::array<uint8_t, 16> local{};
    std::array<uint8_t, 16> remote{};
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
    uint64_t cookie = 0;
    uint32_t interfaceIndex = 0;

    friend bool operator==(const Connection&, const Connection&) = default;
};

Request requestFor(const Connection& connection, uint32_t id);

// Checks a request: true with `connection` set, or false with `refusal` Malformed (not a
// request) or Refused (a request no connection can match: a zero port or unspecified address).
bool checkRequest(const Request& request, Connection& connection, Outcome& refusal);

// Splits the helper's input, a byte stream, into requests. A request begins with RequestMagic;
// bytes before one are junk, answered by one Malformed per run of junk, so a writer that lost
// step (a short or oversized write) is back in step at its next request.
class RequestReader {
public:
    // A whole request (not yet checked), or junk or a request cut short (`whole` false).
    struct Event {
        bool whole = false;
        Request request{};
    };

    // Takes the next bytes; whole requests and junk go to `events` in input order.
    void feed(const uint8_t* bytes, size_t length, std::vector<Event>& events);
    // The writer went quiet in the middle of a request: it is answered as malformed and dropped.
    void expire(std::vector<Event>& events);
    // Bytes of an unfinished request are held.
    bool pending() const { return held_ != 0; }

private:
    std::array<uint8_t, sizeof(Request)> buffer_{};
    size_t held_ = 0;
    bool inJunk_ = false; // the current run of junk has been answered already
};

} // namespace varnhold::drop
