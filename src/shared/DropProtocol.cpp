/*
 * Checks the fixed-layout messages exchanged with the helper and cuts an incoming byte stream back
 * into them. The reader gathers bytes until a magic is whole, works out how long that message
 * runs, and emits an event once it is complete. Hold commands and set update headers are checked
 * on the way, while a drop request comes out unchecked and still needs checkRequest. Buffer and
 * junk flag carry over between calls, so a message may arrive in pieces of any size.
 */
#include "shared/DropProtocol.h"

#include <algorithm>
#include <cstring>
#include <sys/socket.h>

namespace varnhold::drop {

namespace {

bool allZero(const uint8_t* bytes, size_t length)
{
    return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
}

// Whether the bytes could be the beginning of a message (the first of them agree with a magic).
bool startsLikeMagic(const uint8_t* bytes, size_t length)
{
    for (const uint32_t value : {RequestMagic, SetMagic, HoldMagic}) {
        uint8_t magic[sizeof value];
        std::memcpy(magic, &value, sizeof magic);
        // Only the bytes at hand are compared, so a lone "V" already counts as a possible start.
        if (std::memcmp(bytes, magic, std::min(length, sizeof magic)) == 0)
            return true;
    }
    return false;
}

// The buffer must hold at least four bytes; feed and wanted make sure of that before they call.
uint32_t magicOf(const std::vector<uint8_t>& buffer)
{
    uint32_t magic = 0;
    std::memcpy(&magic, buffer.data(), sizeof magic);
    return magic;
}

} // namespace

Request requestFor(const Connection& connection, uint32_t id)
{
    Request request;
    request.id = id;
    request.family = connection.family;
    request.localPort = connection.localPort;
    request.remotePort = connection.remotePort;
    // All sixteen bytes go over. For AF_INET those past the fourth must be zero, or checkRequest
    // calls the request malformed.
    std::memcpy(request.local, connection.local.data(), sizeof request.local);
    std::memcpy(request.remote, connection.remote.data(), sizeof request.remote);
    request.cookie = connection.cookie;
    request.interfaceIndex = connection.interfaceIndex;
    return request;
}

bool checkRequest(const Request& request, Connection& connection, Outcome& refusal)
{
    // The refusal is set ahead of each group of tests, so a plain return false reports the right
    // one. After success it still reads Refused and means nothing; on failure the connection is
    // left untouched.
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

// The size doubles as the test for a known set: any number outside BlockSet falls through to 0,
// which checkSetUpdate rejects.
size_t elementSize(uint8_t set)
{
    switch (BlockSet(set)) {
    case BlockSet::RemoteIPv4:
    case BlockSet::AllowRemoteIPv4:
        return 4;
    case BlockSet::RemoteIPv6:
    case BlockSet::AllowRemoteIPv6:
        return 16;
    case BlockSet::RemotePort:
    case BlockSet::LocalPort:
    case BlockSet::AllowRemotePort:
    case BlockSet::AllowLocalPort:
        return 2;
    }
    return 0;
}

bool checkSetUpdate(const SetUpdate& update)
{
    if (update.magic != SetMagic || update.reserved != 0)
        return false;
    switch (SetOperation(update.operation)) {
    case SetOperation::Replace:
    case SetOperation::Add:
    case SetOperation::Remove:
        // The count limit also bounds what the reader buffers: 2048 elements of 16 bytes after a
        // 16-byte header make 32784 bytes, which is MaxMessage.
        return elementSize(update.set) != 0 && update.flag == 0 && update.count <= MaxSetElements;
    case SetOperation::AutoAccept:
        return update.set == 0 && update.flag <= 1 && update.count == 0;
    case SetOperation::TakeUnlogged:
        return update.set == 0 && update.flag == 0 && update.count == 0;
    }
    return false;
}

bool checkLogRecord(const LogRecord& record)
{
    // The length test must come before allZero: a longer length would wrap the unsigned
    // subtraction and read far past the packet.
    return record.magic == LogRecordMagic && record.reserved == 0 &&
           record.length <= LogRecordBytes &&
           allZero(record.packet + record.length, LogRecordBytes - record.length);
}

bool checkHold(const Hold& hold)
{
    if (hold.magic != HoldMagic || hold.reserved != 0)
        return false;
    const bool verdict = hold.verdict == uint8_t(HoldVerdict::Accept) ||
                         hold.verdict == uint8_t(HoldVerdict::Refuse);
    switch (HoldCommand(hold.command)) {
    case HoldCommand::On:
        return verdict && hold.seconds >= 1 && hold.seconds <= MostHoldSeconds &&
               hold.packet == 0 && hold.capacity >= 1 && hold.capacity <= MostHeld;
    case HoldCommand::Off:
        return verdict && hold.seconds == 0 && hold.packet == 0 && hold.capacity == 0;
    case HoldCommand::Verdict:
        // Any packet number passes here, 0 included; whether that packet is still held is not
        // known at this point.
        return verdict && hold.seconds == 0 && hold.capacity == 0;
    }
    return false;
}

bool checkHeld(const Held& held)
{
    // A uid or gid without its present bit must be 0, so a real uid 0 is told from an absent one
    // by the bit alone. As in checkLogRecord, length is tested before it is subtracted.
    return held.magic == HeldMagic && (held.hook == 1 || held.hook == 3) &&
           (held.present & ~(HeldUid | HeldGid)) == 0 && held.length <= HeldBytes &&
           allZero(held.bytes + held.length, HeldBytes - held.length) &&
           ((held.present & HeldUid) != 0 || held.uid == 0) &&
           ((held.present & HeldGid) != 0 || held.gid == 0);
}

// The answer grows with the buffer: 4 bytes until the magic is known, then 64 for a request, 24
// for a hold or 16 for a set update header. Once that header is in, the elements count too: three
// IPv4 addresses give 16 + 3 * 4 = 28.
size_t RequestReader::wanted() const
{
    if (buffer_.size() < sizeof RequestMagic)
        return sizeof RequestMagic;
    if (magicOf(buffer_) == RequestMagic)
        return sizeof(Request);
    if (magicOf(buffer_) == HoldMagic)
        return sizeof(Hold);
    if (buffer_.size() < sizeof(SetUpdate))
        return sizeof(SetUpdate);
    // The header has been checked when it was whole.
    SetUpdate update;
    std::memcpy(&update, buffer_.data(), sizeof update);
    return sizeof update + size_t(update.count) * elementSize(update.set);
}

void RequestReader::feed(const uint8_t* bytes, size_t length, std::vector<Event>& events)
{
    size_t at = 0;
    while (at < length) {
        if (buffer_.size() < sizeof RequestMagic) {
            // Bytes are taken singly until the magic is whole, so a message starting right after
            // junk is not swallowed with it.
            buffer_.push_back(bytes[at++]);
            // Drop leading bytes until the buffer could be the start of a message.
            size_t junk = 0;
            // After "V", a second "V" rules out the first as a start but may be one itself: one
            // byte is dropped, one kept.
            while (junk < buffer_.size() &&
                   !startsLikeMagic(buffer_.data() + junk, buffer_.size() - junk))
                ++junk;
            if (junk != 0) {
                if (!inJunk_)
                    events.push_back(Event{});
                inJunk_ = true;
                buffer_.erase(buffer_.begin(), buffer_.begin() + ptrdiff_t(junk));
            }
            if (buffer_.size() < sizeof RequestMagic)
                continue;
            inJunk_ = false;
        } else {
            // Never zero, since a complete message is cleared in the same pass that completes it;
            // the loop therefore always advances.
            const size_t take = std::min(wanted() - buffer_.size(), length - at);
            buffer_.insert(buffer_.end(), bytes + at, bytes + at + take);
            at += take;
        }

        const bool request = magicOf(buffer_) == RequestMagic;
        const bool hold = magicOf(buffer_) == HoldMagic;
        if (hold) {
            if (buffer_.size() == sizeof(Hold)) {
                Event event;
                std::memcpy(&event.hold, buffer_.data(), sizeof(Hold));
                // A bad hold keeps the event's default kind, Malformed. Its size is fixed, so the
                // next message is still found and no junk run begins.
                if (checkHold(event.hold))
                    event.kind = Event::Kind::Hold;
                events.push_back(std::move(event));
                buffer_.clear();
            }
        } else if (request && buffer_.size() == sizeof(Request)) {
            Event event;
            event.kind = Event::Kind::Drop;
            std::memcpy(&event.request, buffer_.data(), sizeof(Request));
            events.push_back(std::move(event));
            buffer_.clear();
        } else if (!request && buffer_.size() >= sizeof(SetUpdate)) {
            SetUpdate update;
            std::memcpy(&update, buffer_.data(), sizeof update);
            // wanted() stops at 16 bytes first, so this check sees each header exactly when it is
            // whole, before its count is used for a length.
            if (buffer_.size() == sizeof update && !checkSetUpdate(update)) {
                // Its length cannot be trusted: what follows is junk, already answered.
                events.push_back(Event{});
                inJunk_ = true;
                buffer_.clear();
            } else if (buffer_.size() == wanted()) {
                Event event;
                event.kind = Event::Kind::SetUpdate;
                event.update = update;
                event.elements.assign(buffer_.begin() + ptrdiff_t(sizeof update), buffer_.end());
                events.push_back(std::move(event));
                buffer_.clear();
            }
        }
    }
}

void RequestReader::expire(std::vector<Event>& events)
{
    // A run of junk that ends in the first bytes of a magic has had its answer.
    if (!buffer_.empty() && !inJunk_)
        events.push_back(Event{});
    // The next byte starts a new message, and with the flag cleared, later junk gets an answer of
    // its own.
    buffer_.clear();
    inJunk_ = false;
}

} // namespace varnhold::drop
