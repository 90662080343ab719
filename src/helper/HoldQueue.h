#pragma once

// The helper's end of the netfilter queue that the block table's hold rules (HoldRules.h) send a
// new connection's first packet to. The helper reads each queued packet into a HeldPacket, the
// kernel's own attributes and the packet's first bytes as they came (it parses nothing a
// stranger wrote: the program's core reads the IP and TCP headers), keeps it with the time it
// came, and answers it: when the program says so, or with the configured fallback when its time
// is up, whatever the program does meanwhile. Past the bound of packets held at once, a new one
// is dropped at once and counted (the client tries again later). When the queue's socket
// closes, however the helper ends, the kernel drops what it still holds. No Qt here; libmnl
// only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <linux/netlink.h>

struct mnl_socket;

namespace varnhold::sockdiag {
class Privilege;
}

namespace varnhold::hold {

using Clock = std::chrono::steady_clock;

// The first queue number tried; the next ones are tried while another program has it.
constexpr uint16_t FirstQueue = 0x5648;
constexpr int QueuesTried = 16;
// The bytes of each held packet the kernel copies: an IPv6 header with a few extension headers
// and a TCP header with all its options.
constexpr uint32_t CopyBytes = 160;
// How long a packet is held when the program has not said otherwise, and the longest it may say.
constexpr uint32_t DefaultSeconds = 30;
constexpr uint32_t MostSeconds = 100;
// How many packets are held at once, unless the caller says otherwise.
constexpr uint32_t DefaultCapacity = 512;

// The answers for a held packet. Refuse is an accept that sets RefuseMark, which the table's
// answer chain resets; Drop leaves the client to try again later.
enum class Answer : uint8_t { Accept = 1, Refuse = 2, Drop = 3 };

// What the kernel tells of one queued packet, copied as it came: the helper reads only the
// kernel's attributes, never the packet. Fixed size and trivially copyable, fit for a message.
struct HeldPacket {
    enum Present : uint8_t {
        Mark = 1 << 0,
        Uid = 1 << 1,
        Gid = 1 << 2,
        InInterface = 1 << 3,
        OutInterface = 1 << 4,
    };
    uint32_t id = 0;     // the kernel's id of the packet, which its answer names
    uint8_t family = 0;  // NFPROTO_IPV4 or NFPROTO_IPV6, as the kernel queued it
    uint8_t hook = 0;    // NF_INET_LOCAL_IN (incoming) or NF_INET_LOCAL_OUT (outgoing)
    uint8_t present = 0; // which of the fields below the kernel gave
    uint8_t reserved = 0;
    uint16_t hwProtocol = 0; // the link layer's protocol, in network order
    uint16_t copied = 0;     // bytes of `bytes` that hold the packet
    uint32_t length = 0;     // the packet's whole length
    uint32_t mark = 0;       // the packet's mark before the queue
    uint32_t uid = 0;        // the owner of the local socket that sent it (outgoing only)
    uint32_t gid = 0;
    uint32_t inInterface = 0; // interface indexes
    uint32_t outInterface = 0;
    uint8_t bytes[CopyBytes] = {}; // the packet from its network header on
};

// The packets one datagram of the queue holds, in order; anything that is not a whole packet
// message of a local hook with its header and payload is passed over. Pure: the kernel's bytes
// in, packets out.
void parseQueueDatagram(const void* data, size_t length, std::vector<HeldPacket>& packets);

class HoldQueue {
public:
    // `privilege` is made effective around every request to the kernel, when given.
    explicit HoldQueue(sockdiag::Privilege* privilege = nullptr) : privilege_(privilege) {}
    // Closes the queue: the kernel drops every packet still held.
    ~HoldQueue();
    HoldQueue(const HoldQueue&) = delete;
    HoldQueue& operator=(const HoldQueue&) = delete;

    // Binds the first free queue from FirstQueue on, copying CopyBytes of each packet with its
    // socket's uid and gid, holding at most `capacity` packets: 0, or the errno (EPERM without
    // CAP_NET_ADMIN, EBUSY when every queue tried is taken).
    int open(uint32_t capacity = DefaultCapacity);
    bool opened() const { return socket_ != nullptr; }
    uint16_t number() const { return number_; }
    // The queue's socket, to wait on; -1 while there is none.
    int descriptor() const;

    // How long a packet is held at most (1 to MostSeconds) and what it gets then (Accept or
    // Refuse); applies to packets already held too. False, and nothing changed, for anything
    // else.
    bool setTimeLimit(uint32_t seconds, Answer fallback);
    uint32_t timeLimit() const { return seconds_; }
    Answer fallback() const { return fallback_; }

    // Takes what the queue has for us, without waiting: each packet now held is appended to
    // `arrived`; one past the bound is dropped and counted instead. False when the socket
    // failed for good.
    bool read(std::vector<HeldPacket>& arrived, Clock::time_point now = Clock::now());
    // Answers a held packet: 0; ENOENT when it is not held (answered before, or given its
    // fallback); EINVAL for no answer of the three; or the errno of the send. A held packet is
    // answered once.
    int answer(uint32_t id, Answer answer);
    // Gives every packet whose time is up its fallback; their ids are appended to `expired`.
    // 0, or the errno of the first answer that could not be sent.
    int expire(Clock::time_point now, std::vector<uint32_t>* expired = nullptr);
    // Answers every held packet with `answer` (before holding is turned off: a refusal needs
    // the table's answer chains).
    int answerAll(Answer answer);
    // When the next held packet's time is up; none while nothing is held.
    std::optional<Clock::time_point> nextDeadline() const;

    size_t held() const { return held_.size(); }
    // Packets dropped because the bound was reached, since the queue opened.
    uint64_t overflowed() const { return overflowed_; }
    // Times the socket's buffer overflowed (the kernel dropped packets it could not deliver; how
    // many it does not say).
    uint64_t lostBatches() const { return lostBatches_; }

    // Closes the queue; the kernel drops what it held.
    void close();

private:
    static constexpr size_t ReadBuffer = 65536;

    // One setting of the queue (two attributes when the second is given), acknowledged: 0 or
    // the errno.
    int configure(uint16_t attribute, const void* data, size_t length, uint16_t second = 0,
                  const void* secondData = nullptr, size_t secondLength = 0);
    int sendVerdict(uint32_t id, Answer answer);

    sockdiag::Privilege* privilege_ = nullptr;
    mnl_socket* socket_ = nullptr;
    uint16_t number_ = 0;
    uint32_t capacity_ = DefaultCapacity;
    uint32_t sequence_ = 0;
    uint32_t seconds_ = DefaultSeconds;
    Answer fallback_ = Answer::Refuse;
    // Held packets by id, with the time each came.
    std::map<uint32_t, Clock::time_point> held_;
    uint64_t overflowed_ = 0;
    uint64_t lostBatches_ = 0;
    std::vector<nlmsghdr> buffer_;
};

} // namespace varnhold::hold
