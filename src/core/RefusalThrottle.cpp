#include "core/RefusalThrottle.h"

#include <algorithm>
#include <cstring>
#include <sys/socket.h>

namespace varnhold {

namespace {

// The most connections remembered for telling a resend from a new one; past it the oldest go.
constexpr size_t RecentKept = 4096;
// The kernel sends a record on within 50 ms: this long after the last one, the records of every
// refusal it counted have come.
constexpr int64_t SettledMs = 250;

} // namespace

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
        entry.flood.sequence = 0;
    } else {
        ++entry.flood.count;
        if (entry.flood.remotePort != refusal.remotePort)
            entry.flood.mixed |= MixedRemotePorts;
        if (entry.flood.localPort != refusal.localPort)
            entry.flood.mixed |= MixedLocalPorts;
        if (entry.flood.outgoing != refusal.outgoing)
            entry.flood.mixed |= MixedRemotePorts | MixedLocalPorts;
        if (std::memcmp(entry.flood.remote, refusal.remote, sizeof refusal.remote) != 0)
            entry.flood.mixed |= MixedAddresses;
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

bool RefusalThrottle::repeated(const Key& key, const Refusal& refusal, int64_t nowMs)
{
    while (!recentOrder_.empty() &&
           (nowMs - recentOrder_.front().first >= RepeatMs || recentOrder_.size() >= RecentKept)) {
        const auto found = recent_.find(recentOrder_.front().second);
        if (found != recent_.end() && found->second == recentOrder_.front().first)
            recent_.erase(found);
        recentOrder_.pop_front();
    }
    RepeatKey connection{};
    std::copy(key.begin(), key.end(), connection.begin());
    // The whole address, where the key holds an IPv6 one's /64 alone.
    std::memcpy(connection.data() + 2, refusal.remote, sizeof refusal.remote);
    std::memcpy(connection.data() + 18, &refusal.remotePort, 2);
    std::memcpy(connection.data() + 20, &refusal.localPort, 2);
    connection[22] = refusal.outgoing;
    std::memcpy(connection.data() + 23, &refusal.sequence, 4);
    const auto [at, fresh] = recent_.try_emplace(connection, nowMs);
    if (!fresh && nowMs - at->second < RepeatMs)
        return true;
    at->second = nowMs;
    recentOrder_.emplace_back(nowMs, connection);
    return false;
}

size_t RefusalThrottle::floods(uint8_t protocol) const
{
    size_t flooding = 0;
    for (const auto& [key, entry] : entries_)
        flooding += key[1] == protocol && entry.flooding;
    return flooding;
}

bool RefusalThrottle::admit(const Refusal& refusal, int64_t nowMs)
{
    ++recorded_[refusal.protocol == RefusedUdp];
    lastRecord_ = nowMs;
    if (nowMs - windowStart_ >= 1000) {
        windowStart_ = nowMs;
        inWindow_ = 0;
    }
    Key key{};
    key[0] = refusal.family;
    key[1] = refusal.protocol;
    // The hosts of one IPv6 network share an address each as they please: a /64 is one source.
    std::memcpy(key.data() + 2, refusal.remote, refusal.family == AF_INET6 ? 8 : 4);
    // The UDP flows are told apart by the kernel already.
    if (refusal.protocol == RefusedTcp && repeated(key, refusal, nowMs))
        return false;
    Entry& many = others(refusal.protocol);
    const auto intoMany = [&] {
        Refusal unnamed = refusal;
        unnamed.family = 0;
        std::memset(unnamed.remote, 0, sizeof unnamed.remote);
        count(many, unnamed, nowMs);
        return false;
    };
    auto found = entries_.find(key);
    if (found != entries_.end() && found->second.flooding) {
        count(found->second, refusal, nowMs);
        return false;
    }
    // While refusals from many addresses are summed up together, so is every further one.
    if (many.flooding || inWindow_ >= InAll)
        return intoMany();
    if (found == entries_.end()) {
        if (entries_.size() >= MaxAddresses)
            forgetIdle(nowMs);
        if (entries_.size() >= MaxAddresses)
            return intoMany();
        Entry fresh;
        fresh.windowStart = nowMs;
        found = entries_.emplace(key, fresh).first;
    }
    Entry& entry = found->second;
    if (nowMs - entry.windowStart >= 1000) {
        entry.windowStart = nowMs;
        entry.inWindow = 0;
    }
    entry.lastSeen = nowMs;
    if (entry.inWindow < PerAddress) {
        ++entry.inWindow;
        ++inWindow_;
        return true;
    }
    if (floods(refusal.protocol) >= MaxFloods)
        return intoMany();
    count(entry, refusal, nowMs);
    return false;
}

void RefusalThrottle::addUnrecorded(int64_t nowMs)
{
    if (nowMs - lastRecord_ < SettledMs)
        return;
    for (uint8_t protocol : {RefusedTcp, RefusedUdp}) {
        const size_t at = protocol == RefusedUdp;
        if (kernelCount_[at] <= recorded_[at])
            continue;
        const uint64_t missing = kernelCount_[at] - recorded_[at];
        recorded_[at] = kernelCount_[at];
        // The kernel cannot say whose they were: the one flood that went on meanwhile is the
        // only one they can be of; with several they are everyone's.
        Entry* flood = nullptr;
        size_t flooding = 0;
        for (auto& [key, entry] : entries_)
            if (key[1] == protocol && entry.flooding && entry.flood.count != 0) {
                flood = &entry;
                ++flooding;
            }
        Entry& many = others(protocol);
        if (many.flooding && many.flood.count != 0) {
            flood = &many;
            ++flooding;
        }
        if (flooding != 1) {
            flood = &many;
            if (!many.flooding || many.flood.count == 0) {
                Refusal unnamed;
                unnamed.protocol = protocol;
                // Refused a while ago: summed up now, beside the floods they went on with.
                count(many, unnamed, nowMs - QuietMs);
                many.flood.count = 0;
                many.flood.mixed = MixedRemotePorts | MixedLocalPorts;
            }
        }
        flood->flood.count = uint32_t(std::min<uint64_t>(flood->flood.count + missing, UINT32_MAX));
    }
}

void RefusalThrottle::expire(int64_t nowMs, std::vector<Refusal>& summaries)
{
    addUnrecorded(nowMs);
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
    for (Entry& many : others_)
        sumUp(many);
    forgetIdle(nowMs);
}

void RefusalThrottle::counted(uint8_t protocol, uint64_t refused)
{
    kernelCount_[protocol == RefusedUdp] += refused;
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
    for (const Entry& many : others_)
        consider(many);
    return next;
}

} // namespace varnhold
