#pragma once

// Keeps the log of refused connections readable and the disk unfilled, however many connections
// a remote host tries, from however many addresses: each address (an IPv6 one by its /64) has its
// first few refusals a second logged one by one, within a budget a second for all addresses
// together; past that its refusals are counted, and the flood is summed up in one record when
// the address has been quiet for a while (and once a minute while it goes on). A few floods are
// summed up by address; refusals beyond the budget, or of further floods, are summed up together
// under the address "*". The kernel's own count of what it refused makes every sum exact: what
// it refused without a record (it logs a limited number a second) is added to the one flood that
// went on meanwhile, or, with several, to "*". A connection the kernel refused twice at once (a
// SYN resent from the same socket, as after a TCP Fast Open one) is one refusal. TCP connections
// and UDP flows are summed up apart. It runs in the program, on what RefusalRecord read; no Qt.

#include "core/platform/RefusalRecord.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace varnhold {

class RefusalThrottle {
public:
    // Refusals logged one by one, a second, per address and for all addresses together.
    static constexpr int PerAddress = 5;
    static constexpr int InAll = 50;
    // A flood ends after this long without a refusal from its address.
    static constexpr int64_t QuietMs = 2000;
    // A flood that goes on is summed up this often.
    static constexpr int64_t SummaryMs = 60000;
    // Addresses kept apart; refusals from further addresses are summed up together.
    static constexpr size_t MaxAddresses = 1024;
    // Floods summed up by their address at once; further ones are summed up together.
    static constexpr size_t MaxFloods = 8;
    // The same connection (both ends, both ports and its first sequence number) refused again
    // within this long is the kernel's resend, not another connection from the same ports.
    static constexpr int64_t RepeatMs = 50;

    // One refused connection at `nowMs` (a monotonic clock): true when it is to be logged on its
    // own now, false when it is counted into a flood or is a repeat of one just refused.
    bool admit(const Refusal& refusal, int64_t nowMs);
    // The floods that ended by `nowMs`, or went on for SummaryMs, summed up, in the order of
    // their addresses (the many addresses last).
    void expire(int64_t nowMs, std::vector<Refusal>& summaries);
    // The kernel refused `refused` of `protocol` (RefusedTcp, RefusedUdp), logged or not, since
    // it last said: what of it came as no record is summed up with the floods.
    void counted(uint8_t protocol, uint64_t refused);
    // When expire() has something to sum up next; -1 when nothing floods.
    int64_t nextExpiry() const;
    // Addresses kept now.
    size_t addresses() const { return entries_.size(); }

private:
    using Key = std::array<uint8_t, 18>; // the family, the protocol and the address
    // A refused connection: the key, the ports, the direction and the sequence number.
    using RepeatKey = std::array<uint8_t, 27>;

    struct Entry {
        int64_t windowStart = 0; // the second whose refusals are counted in `inWindow`
        int inWindow = 0;
        int64_t lastSeen = 0;
        bool flooding = false;
        int64_t floodStart = 0;
        Refusal flood; // the refusals counted since floodStart; count 0 for none
    };

    static void count(Entry& entry, const Refusal& refusal, int64_t nowMs);
    void forgetIdle(int64_t nowMs);
    bool repeated(const Key& key, const Refusal& refusal, int64_t nowMs);
    size_t floods(uint8_t protocol) const;
    void addUnrecorded(int64_t nowMs);
    Entry& others(uint8_t protocol) { return others_[protocol == RefusedUdp]; }

    std::map<Key, Entry> entries_;
    std::array<Entry, 2> others_; // the addresses beyond MaxAddresses: TCP, UDP
    int64_t windowStart_ = 0;
    int inWindow_ = 0;
    // The connections refused in the last RepeatMs, oldest first.
    std::map<RepeatKey, int64_t> recent_;
    std::deque<std::pair<int64_t, RepeatKey>> recentOrder_;
    // By protocol (TCP, UDP): what the kernel said it refused, and the records that came.
    std::array<uint64_t, 2> kernelCount_{};
    std::array<uint64_t, 2> recorded_{};
    int64_t lastRecord_ = INT64_MIN / 2;
};

} // namespace varnhold
