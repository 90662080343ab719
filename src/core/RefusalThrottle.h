#pragma once

// Keeps the log of refused connections readable and the disk unfilled, however many connections
// a remote host tries: each address has its first few refusals a second logged one by one; past
// that its refusals are counted, and the flood is summed up in one record when the address has
// been quiet for a while (and once a minute while it goes on). TCP connections and UDP flows of
// one address are summed up apart. It runs in the program, on what RefusalRecord read; no Qt.

#include "core/platform/RefusalRecord.h"

#include <array>
#include <cstdint>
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

    // One refused connection at `nowMs` (a monotonic clock): true when it is to be logged on its
    // own now, false when it is counted into a flood.
    bool admit(const Refusal& refusal, int64_t nowMs);
    // The floods that ended by `nowMs`, or went on for SummaryMs, summed up, in the order of
    // their addresses (the many addresses last).
    void expire(int64_t nowMs, std::vector<Refusal>& summaries);
    // The kernel refused `refused` of `protocol` (RefusedTcp, RefusedUdp) without logging them:
    // every flood of it now going on is summed up as "at least"; with none going on they are
    // summed up as a flood of the many addresses.
    void unlogged(uint8_t protocol, uint64_t refused, int64_t nowMs);
    // When expire() has something to sum up next; -1 when nothing floods.
    int64_t nextExpiry() const;
    // Addresses kept now.
    size_t addresses() const { return entries_.size(); }

private:
    using Key = std::array<uint8_t, 18>; // the family, the protocol and the address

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

    std::map<Key, Entry> entries_;
    std::array<Entry, 2> others_; // the addresses beyond MaxAddresses: TCP, UDP
    int64_t windowStart_ = 0;
    int inWindow_ = 0;
};

} // namespace varnhold
