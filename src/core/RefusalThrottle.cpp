#include "core/RefusalThrottle.h"

#include <algorithm>
#include <cstring>

namespace varnhold {

void RefusalThrottle::count(Entry& entry, const Refusal& refusal, int64_t nowMs)
{
    if (!entry.flooding) {
        entry.flooding = true;
        entry.floodStart = nowMs;
        entry.flood.count = 0;
    }
    if (entry.flood.count == 0) {
        entry.flood = refusal;
        entry.flood.count = 1;
        entry.flood.mixed = 0;
        entry.flood.summary = 1;
        entry.flood.atLeast = 0;
    } else {
        ++entry.flood.count;
        if (entry.flood.remotePort != refusal.remotePort)
            entry.flood.mixed |= MixedRemotePorts;
        if (entry.flood.localPort != refusal.localPort)
            entry.flood.mixed |= MixedLocalPorts;
        if (entry.flood.outgoing != refusal.outgoing)
            entry.flood.mixed |= MixedRemotePorts | MixedLocalPorts;
    }
    entry.lastSeen = nowMs;
}

void RefusalThrottle::forgetIdle(int64_t nowMs)
{
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (!it->second.flooding && nowMs - it->second.lastSeen >= 1000)
            it = entries_.erase(it);
        else
            ++it;
    }
}

bool RefusalThrottle::admit(const Refusal& refusal, int64_t nowMs)
{
    if (nowMs - windowStart_ >= 1000) {
        windowStart_ = nowMs;
        inWindow_ = 0;
    }
    Key key{};
    key[0] = refusal.family;
    key[1] = refusal.protocol;
    std::memcpy(key.data() + 2, refusal.remote, sizeof refusal.remote);
    auto found = entries_.find(key);
    if (found == entries_.end()) {
        if (entries_.size() >= MaxAddresses)
            forgetIdle(nowMs);
        if (entries_.size() >= MaxAddresses) {
            Refusal many = refusal;
            many.family = 0;
            std::memset(many.remote, 0, sizeof many.remote);
            count(others_[refusal.protocol == RefusedUdp], many, nowMs);
            return false;
        }
        Entry fresh;
        fresh.windowStart = nowMs;
        found = entries_.emplace(key, fresh).first;
    }
    Entry& entry = found->second;
    if (entry.flooding) {
        count(entry, refusal, nowMs);
        return false;
    }
    if (nowMs - entry.windowStart >= 1000) {
        entry.windowStart = nowMs;
        entry.inWindow = 0;
    }
    entry.lastSeen = nowMs;
    if (entry.inWindow < PerAddress && inWindow_ < InAll) {
        ++entry.inWindow;
        ++inWindow_;
        return true;
    }
    count(entry, refusal, nowMs);
    return false;
}

void RefusalThrottle::expire(int64_t nowMs, std::vector<Refusal>& summaries)
{
    const auto sumUp = [&](Entry& entry) {
        if (!entry.flooding)
            return;
        const bool quiet = nowMs - entry.lastSeen >= QuietMs;
        if (!quiet && nowMs - entry.floodStart < SummaryMs)
            return;
        if (entry.flood.count != 0)
            summaries.push_back(entry.flood);
        entry.flood.count = 0;
        entry.floodStart = nowMs;
        // A flood that goes on is counted afresh; a quiet one is over, and its address starts
        // again with a second of its own.
        if (quiet) {
            entry.flooding = false;
            entry.windowStart = nowMs;
            entry.inWindow = 0;
        }
    };
    for (auto& [key, entry] : entries_)
        sumUp(entry);
    for (Entry& others : others_)
        sumUp(others);
    forgetIdle(nowMs);
}

void RefusalThrottle::unlogged(uint8_t protocol, uint64_t refused, int64_t nowMs)
{
    if (refused == 0)
        return;
    bool marked = false;
    const auto mark = [&marked](Entry& entry) {
        if (entry.flooding && entry.flood.count != 0) {
            entry.flood.atLeast = 1;
            marked = true;
        }
    };
    for (auto& [key, entry] : entries_)
        if (key[1] == protocol)
            mark(entry);
    Entry& others = others_[protocol == RefusedUdp];
    mark(others);
    if (marked)
        return;
    Refusal many;
    many.protocol = protocol;
    count(others, many, nowMs);
    others.flood.count = uint32_t(std::min<uint64_t>(refused, UINT32_MAX));
    others.flood.mixed = MixedRemotePorts | MixedLocalPorts;
    others.flood.atLeast = 1;
}

int64_t RefusalThrottle::nextExpiry() const
{
    int64_t next = -1;
    const auto consider = [&next](const Entry& entry) {
        if (!entry.flooding)
            return;
        const int64_t at = std::min(entry.lastSeen + QuietMs, entry.floodStart + SummaryMs);
        next = next < 0 ? at : std::min(next, at);
    };
    for (const auto& [key, entry] : entries_)
        consider(entry);
    for (const Entry& others : others_)
        consider(others);
    return next;
}

} // namespace varnhold
