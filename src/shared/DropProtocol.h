#pragma once

// What the program and its drop helper, varnhold-drop, say to each other over the helper's
// standard input and output: binary messages, each answered by a fixed-size answer, and from the
// helper the records of its block table's log, passed on as the kernel gave them. Both ends run
// on one machine, so integers are in its own byte order; ports and addresses are in network byte
// order, as the kernel reports them. No Qt here: the helper links libc, libcap, libmnl and
// libnftnl only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace varnhold::drop {

constexpr uint32_t RequestMagic = 0x31445856; // "VXD1" in memory on a little-endian machine
constexpr uint32_t SetMagic = 0x31535856;     // "VXS1"
constexpr uint32_t AnswerMagic = 0x31415856;  // "VXA1"
constexpr uint32_t LogRecordMagic = 0x314c5856; // "VXL1"
constexpr uint32_t UnloggedMagic = 0x31555856;  // "VXU1"
constexpr uint32_t HoldMagic = 0x31485856;      // "VXH1"
constexpr uint32_t HeldMagic = 0x31505856;      // "VXP1"
constexpr uint32_t HoldNoticeMagic = 0x314e5856; // "VXN1"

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
    Applied = 7,      // a set update is in the kernel
    Full = 8,         // a set update would take a set past SetCapacity; the set is unchanged
};

struct Answer {
    uint32_t magic = AnswerMagic;
    uint32_t id = 0;
    Outcome outcome = Outcome::Failed;
    int32_t error = 0; // the errno behind Failed, 0 otherwise
};
static_assert(sizeof(Answer) == 16 && std::is_standard_layout_v<Answer>);

// The helper's block table (see BlockTable.h) refuses the first packet of a new TCP connection,
// and every UDP datagram, that one of these sets blocks; other protocols to or from a blocked
// address are dropped.
enum class BlockSet : uint8_t {
    RemoteIPv4 = 1, // 4-byte elements
    RemoteIPv6 = 2, // 16-byte elements
    RemotePort = 3, // 2-byte elements
    LocalPort = 4,  // 2-byte elements
    // While holding is on, a new TCP connection that no block set refuses and one of these
    // allows passes without being held: what the program fills them with settles it whatever its
    // program (KernelBlocks.h says when that is).
    AllowRemoteIPv4 = 5,
    AllowRemoteIPv6 = 6,
    AllowRemotePort = 7,
    AllowLocalPort = 8,
};

enum class SetOperation : uint8_t {
    Replace = 1,    // the set holds exactly the elements that follow
    Add = 2,        // the elements join the set (those in it already stay)
    Remove = 3,     // the elements leave the set (those not in it are ignored)
    AutoAccept = 4, // no set, no elements: `flag` 1 exempts the local networks, 0 ends that
    // No set, no elements, no flag: the helper sends an Unlogged message, then the answer.
    TakeUnlogged = 5,
};

// The most elements one update carries; a longer list goes as several Adds.
constexpr uint32_t MaxSetElements = 2048;
// The most elements each set holds: the kernel memory one user's rules can take is bounded.
constexpr uint32_t SetCapacity = 65536;

// Changes the block table (made at the first update): followed by `count` elements of
// elementSize(set) bytes each, and answered like a request, Applied when the kernel took it.
struct SetUpdate {
    uint32_t magic = SetMagic;
    uint32_t id = 0;
    uint8_t set = 0;       // a BlockSet; 0 for AutoAccept
    uint8_t operation = 0; // a SetOperation
    uint8_t flag = 0;      // AutoAccept: 1 on, 0 off; 0 otherwise
    uint8_t reserved = 0;
    uint32_t count = 0;
};
static_assert(sizeof(SetUpdate) == 16 && std::is_standard_layout_v<SetUpdate>);

// The bytes of one element of `set`; 0 for no set.
size_t elementSize(uint8_t set);
// Whether a set update's header makes sense: a known operation on a known set, count within
// MaxSetElements, no elements for AutoAccept and TakeUnlogged, reserved and unused fields 0.
bool checkSetUpdate(const SetUpdate& update);

// From the helper, unasked: one record of its block table's log group (a refused TCP connection
// or the first refused datagram of a UDP flow), as the kernel wrote it: the hook it was refused
// at and the first bytes of the packet, from its IP header on. The helper reads none of the
// packet, which a remote host may have written; the program parses it (RefusalRecord.h).
constexpr size_t LogRecordBytes = 128;

struct LogRecord {
    uint32_t magic = LogRecordMagic;
    uint8_t hook = 0; // the netfilter hook: NF_INET_LOCAL_IN (1) or NF_INET_LOCAL_OUT (3)
    uint8_t reserved = 0;
    uint16_t length = 0;                 // the bytes of `packet` that came
    uint8_t packet[LogRecordBytes] = {}; // zero past `length`
};
static_assert(sizeof(LogRecord) == 136 && std::is_standard_layout_v<LogRecord>);

// Whether a record's fields are in range: its magic, `length` at most LogRecordBytes, the
// reserved byte and the bytes past `length` 0. Its packet may still be anything.
bool checkLogRecord(const LogRecord& record);

// The refusals the kernel counted without a log record (it logs a limited number a second), by
// protocol, since it was last asked: sent before the answer to TakeUnlogged (with its id), and
// unasked (id 0) as the helper ends, before its last log records.
struct Unlogged {
    uint32_t magic = UnloggedMagic;
    uint32_t id = 0;
    uint64_t tcp = 0;
    uint64_t udp = 0;
};
static_assert(sizeof(Unlogged) == 24 && std::is_standard_layout_v<Unlogged>);

// Holding new TCP connections before their handshake (HoldRules.h): the first packet of one
// that the block sets do not settle waits in a queue the helper reads, until the program's
// verdict or the helper's time limit. Each Hold is answered like a request: Applied; NotFound
// for a verdict on a packet no longer held (answered, or its time ran out); NotSupported for On
// when the kernel can queue nothing; Malformed for a bad header.
enum class HoldCommand : uint8_t {
    On = 1,      // hold from now on, `seconds` at most, then `verdict`; `capacity` at once at most
    Off = 2,     // every held packet gets `verdict`, then nothing is held
    Verdict = 3, // held packet `packet` gets `verdict`
};
enum class HoldVerdict : uint8_t { Accept = 1, Refuse = 2 };
constexpr uint16_t MostHoldSeconds = 100;
constexpr uint32_t MostHeld = 4096;

struct Hold {
    uint32_t magic = HoldMagic;
    uint32_t id = 0;
    uint8_t command = 0; // a HoldCommand
    uint8_t verdict = 0; // a HoldVerdict
    uint16_t seconds = 0;
    uint32_t packet = 0;   // Verdict: the helper's id of the packet; 0 otherwise
    uint32_t capacity = 0; // On: 1 to MostHeld; 0 otherwise
    uint32_t reserved = 0;
};
static_assert(sizeof(Hold) == 24 && std::is_standard_layout_v<Hold>);

// Whether a hold command makes sense: a known command and verdict, the fields it does not use 0.
bool checkHold(const Hold& hold);

// From the helper, unasked: one held packet, as the kernel gave it: its id, hook, the sending
// socket's uid and gid (outgoing only) and the packet's first bytes from its IP header on, which
// the program parses (HeldRecord.h).
constexpr size_t HeldBytes = 160;
constexpr uint8_t HeldUid = 1;
constexpr uint8_t HeldGid = 2;

struct Held {
    uint32_t magic = HeldMagic;
    uint32_t packet = 0; // the helper's id, which the verdict names
    uint8_t hook = 0;    // NF_INET_LOCAL_IN (1) or NF_INET_LOCAL_OUT (3)
    uint8_t present = 0; // HeldUid | HeldGid
    uint16_t length = 0; // the bytes of `bytes` that came
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint8_t bytes[HeldBytes] = {}; // zero past `length`
};
static_assert(sizeof(Held) == 180 && std::is_standard_layout_v<Held>);

// Whether a held packet's fields are in range: magic, hook, `present`, `length`, zeroes.
bool checkHeld(const Held& held);

// From the helper: what became of holding. Status before the answer to On (the way the kernel
// queues: 0 none, 1 the queue expression, 2 the NFQUEUE target; the queue's number; the errno
// when holding could not be turned on); Expired when the time limit gave packet `value`
// `verdict`; Overflowed, at most once a second, when new connections were dropped unasked past
// the bound: `count` since the last one, while `value` waited.
enum class HoldNoticeKind : uint8_t { Status = 1, Expired = 2, Overflowed = 3 };

struct HoldNotice {
    uint32_t magic = HoldNoticeMagic;
    uint8_t kind = 0;
    uint8_t queueKind = 0;
    uint8_t verdict = 0;
    uint8_t reserved = 0;
    uint32_t value = 0;
    int32_t error = 0;
    uint64_t count = 0;
};
static_assert(sizeof(HoldNotice) == 24 && std::is_standard_layout_v<HoldNotice>);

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

// Splits the helper's input, a byte stream, into messages. A message begins with RequestMagic,
// SetMagic or HoldMagic; bytes before one are junk, answered by one Malformed per run of junk, so a
// writer that lost step (a short or oversized write) is back in step at its next message. A set
// update whose header does not check is answered as malformed, and what follows it is junk.
class RequestReader {
public:
    struct Event {
        enum class Kind {
            Malformed, // junk, a message cut short, or a set update with a bad header
            Drop,      // `request`, whole but not yet checked
            SetUpdate, // `update`, its header checked, and its elements
            Hold,      // `hold`, checked
        };
        Kind kind = Kind::Malformed;
        Request request{};
        SetUpdate update{};
        Hold hold{};
        std::vector<uint8_t> elements;
    };

    // Takes the next bytes; messages and junk go to `events` in input order.
    void feed(const uint8_t* bytes, size_t length, std::vector<Event>& events);
    // The writer went quiet in the middle of a message: it is answered as malformed and dropped.
    void expire(std::vector<Event>& events);
    // Bytes of an unfinished message are held.
    bool pending() const { return !buffer_.empty(); }

    // The most bytes a message has.
    static constexpr size_t MaxMessage = sizeof(SetUpdate) + MaxSetElements * 16;

private:
    // How many bytes the message in the buffer has in all, as far as its bytes tell.
    size_t wanted() const;

    std::vector<uint8_t> buffer_;
    bool inJunk_ = false; // the current run of junk has been answered already
};

} // namespace varnhold::drop
