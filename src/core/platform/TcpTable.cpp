/*
 * Reads the kernel's TCP sockets over netlink, looks up single ones, pairs the rows of two
 * readings and passes drop requests to a helper. A full read goes from read through dumpAll to
 * dumpOnce, which sends one request and collects rows until the kernel reports the end.
 * TcpTable::find asks for one connection directly and falls back on a full read for listeners.
 * Both ways share one socket and one buffer, opened on first use; the socket is closed after a
 * failed exchange, so that the next call starts on a new one.
 */
#include "core/platform/TcpTable.h"

#include "core/platform/DropHelper.h"
#include "core/platform/NetlinkParse.h"

#include <QHash>
#include <QtGlobal>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

namespace varnhold {

namespace {

// A dump datagram is at most 32 KiB (the kernel's cap on dump messages), so this buffer never
// truncates one; a larger one does not make the dump faster.
constexpr size_t ReceiveBufferSize = 32 * 1024;
// How long a whole dump may take.
constexpr auto DumpDeadline = std::chrono::seconds(5);

QString systemError(const char* what, int error)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), qt_error_string(error));
}

// The kernel's answers that mean it does not know the single-walk request.
bool meansUnsupported(int error)
{
    return error == EINVAL || error == EOPNOTSUPP || error == ENOENT || error == EPROTONOSUPPORT;
}

} // namespace

QString dropResultText(DropResult result)
{
    // Without a default label, a compiler that checks enum switches can point out a result added
    // later. Failed leaves the switch for the general sentence at the end.
    switch (result) {
    case DropResult::Dropped:
        return QStringLiteral("connection dropped");
    case DropResult::AlreadyGone:
        return QStringLiteral("the connection no longer exists");
    case DropResult::NotPermitted:
        return QStringLiteral("not permitted to drop connections (the drop helper is missing or "
                              "lacks CAP_NET_ADMIN)");
    case DropResult::NotSupported:
        return QStringLiteral("this kernel cannot drop connections");
    case DropResult::Failed:
        break;
    }
    return QStringLiteral("dropping the connection failed");
}

bool sameConnections(const std::vector<TcpRow>& a, const std::vector<TcpRow>& b)
{
    // Rows are compared position by position, so the same connections in another order count as
    // different, as do lists of unequal length.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const TcpRow& left, TcpRow right) {
                          // `right` is taken by value so that its uid and inode can be overwritten
                          // with the left row's; two rows that differ only in uid, say 0 and 1000,
                          // then compare equal.
                          right.uid = left.uid;
                          right.inode = left.inode;
                          return left == right;
                      });
}

size_t qHash(const SocketIdentity& key, size_t seed) noexcept
{
    // The kernel's cookie names one socket alone; the addresses are hashed only without it.
    if (key.cookie != 0)
        return ::qHash(key.cookie, seed);
    QtPrivate::QHashCombine combine;
    seed = combine(seed, key.localAddr);
    seed = combine(seed, key.remoteAddr);
    // Both ports share one number: local 443 and remote 50000 give 443 * 65536 + 50000 = 29082448.
    // The cast comes before the shift because a local port from 32768 up would overflow a signed
    // int.
    seed = combine(seed, (uint32_t(key.localPort) << 16) | key.remotePort);
    if (key.family == IpFamily::IPv6) {
        seed = combine(seed, qHashBits(key.localAddr6.data(), key.localAddr6.size()));
        seed = combine(seed, qHashBits(key.remoteAddr6.data(), key.remoteAddr6.size()));
    }
    return seed;
}

void SocketPairing::pairPassedOver()
{
    // The passed-over rows before, in order: by identity the first one (plus one), and after
    // each the next one of the same socket.
    std::vector<int> unpairedBefore;
    std::vector<int> unpairedAfter;
    // Both lists are gathered before any pairing below changes afterOf or beforeOf. Entry b of
    // passedBefore_ must describe the row unpairedBefore[b], and likewise for the rows after,
    // since the loops below use one index for both.
    for (size_t k = 0; k < afterOf.size(); ++k) {
        if (afterOf[k] < 0)
            unpairedBefore.push_back(int(k));
    }
    for (size_t k = 0; k < beforeOf.size(); ++k) {
        if (beforeOf[k] < 0)
            unpairedAfter.push_back(int(k));
    }
    QHash<SocketIdentity, int> first;
    first.reserve(qsizetype(passedBefore_.size()));
    std::vector<int> next(passedBefore_.size(), -1);
    // Walking backwards puts the lowest index at the head of each chain. For the identities A, B,
    // A, index 2 is entered first, then index 0 goes before it: first[A] ends as 1, next[0] as 2
    // and next[2] as -1. A new hash entry starts at 0, which becomes the end mark -1 when 1 is
    // subtracted.
    for (size_t k = passedBefore_.size(); k-- > 0;) {
        int& at = first[passedBefore_[k]];
        next[k] = at - 1;
        at = int(k) + 1;
    }
    for (size_t k = 0; k < passedAfter_.size(); ++k) {
        const auto found = first.constFind(passedAfter_[k]);
        for (int b = found == first.constEnd() ? -1 : *found - 1; b >= 0; b = next[size_t(b)]) {
            const size_t i = size_t(unpairedBefore[size_t(b)]);
            // Rows before that are already taken are skipped, so repeated identities pair in
            // order: with A at 0 and 2 before, the first A after takes 0 and the second takes 2. A
            // third finds the chain used up and stays unpaired.
            if (afterOf[i] < 0) {
                afterOf[i] = unpairedAfter[k];
                beforeOf[size_t(unpairedAfter[k])] = int(i);
                break;
            }
        }
    }
}

TcpTable::TcpTable(DumpMode mode) : mode_(mode) {}

// The helper is held by address and not owned, so it must outlive this table.
TcpTable::TcpTable(DropHelper& dropper, DumpMode mode) : mode_(mode), dropper_(&dropper) {}

TcpTable::~TcpTable() = default;

// Gives either a whole table or an empty `rows`; a partial dump never reaches the caller. An
// interrupted walk is repeated once, any other failure is reported at once. `error` may be null
// and is written only on failure.
bool TcpTable::read(std::vector<TcpRow>& rows, QString* error)
{
    rows.clear();
    QString why;
    DumpOutcome outcome = dumpAll(rows, &why);
    if (outcome == DumpOutcome::Interrupted) {
        // The table changed during the walk; a second walk usually finds it settled.
        rows.clear();
        outcome = dumpAll(rows, &why);
        if (outcome == DumpOutcome::Interrupted)
            why = QStringLiteral("the TCP table kept changing while it was read");
    }
    if (outcome == DumpOutcome::Complete)
        return true;
    rows.clear();
    if (error)
        *error = why;
    return false;
}

TcpTable::DumpOutcome TcpTable::dumpAll(std::vector<TcpRow>& rows, QString* why)
{
    if (mode_ == DumpMode::SingleWalk) {
        // dumpOnce does not use the family for this request type; AF_INET only fills the
        // parameter.
        const DumpOutcome outcome = dumpOnce(TCPDIAG_GETSOCK, AF_INET, rows, why);
        if (outcome != DumpOutcome::Refused)
            return outcome;
        // This kernel no longer answers the older request: read each family by itself.
        mode_ = DumpMode::PerFamily;
        // mode_ keeps its new value, so later reads go straight to the two family dumps. The rows
        // are cleared so that nothing gathered by the refused request is mixed with theirs.
        rows.clear();
    }
    const DumpOutcome outcome = dumpOnce(SOCK_DIAG_BY_FAMILY, AF_INET, rows, why);
    // There is no further request to fall back on, so Refused becomes Failed. An interrupted first
    // dump is returned without asking for IPv6, because read starts over or gives up anyway.
    if (outcome != DumpOutcome::Complete)
        return outcome == DumpOutcome::Refused ? DumpOutcome::Failed : outcome;
    // These rows are appended, so the IPv4 ones stay in front in the same vector.
    const DumpOutcome second = dumpOnce(SOCK_DIAG_BY_FAMILY, AF_INET6, rows, why);
    return second == DumpOutcome::Refused ? DumpOutcome::Failed : second;
}

// Appends the rows of one dump to `rows` and leaves clearing them to the callers. Complete and
// Interrupted both mean that the dump was read to its end; after Failed, `rows` may hold a part of
// it.
TcpTable::DumpOutcome TcpTable::dumpOnce(uint16_t requestType, uint8_t family,
                                         std::vector<TcpRow>& rows, QString* why)
{
    // Reached on the first dump and again after any failure that closed the socket, so a failed
    // read does not spoil later ones.
    if (!dumpSocket_.isOpen()) {
        if (const int error = dumpSocket_.open(ReceiveBufferSize)) {
            if (why)
                *why = systemError("cannot open a netlink socket", error);
            return DumpOutcome::Failed;
        }
        buffer_.resize(ReceiveBufferSize);
    }
    const uint32_t sequence = dumpSocket_.nextSequence();
    int error = 0;
    if (requestType == TCPDIAG_GETSOCK) {
        const sockdiag::SingleWalkRequest request = sockdiag::singleWalkRequest(sequence);
        error = dumpSocket_.send(&request, sizeof request);
    } else {
        const sockdiag::DiagRequest request = sockdiag::dumpRequest(family, sequence);
        error = dumpSocket_.send(&request, sizeof request);
    }
    if (error != 0) {
        if (why)
            *why = error == EMSGSIZE ? QStringLiteral("the kernel took only part of the request")
                                     : systemError("cannot send to the kernel", error);
        dumpSocket_.close();
        return DumpOutcome::Failed;
    }

    // Any failure below closes the socket, so the rest of an abandoned dump can never be read
    // as part of the next one.
    const auto deadline = std::chrono::steady_clock::now() + DumpDeadline;
    bool interrupted = false;
    for (;;) {
        size_t length = 0;
        const sockdiag::DiagSocket::Received received =
            dumpSocket_.receive(buffer_.data(), buffer_.size(), length, error);
        if (received == sockdiag::DiagSocket::Received::Failed) {
            if (why)
                *why = error == EAGAIN ? QStringLiteral("the kernel did not answer in time")
                       : error == EMSGSIZE
                           ? QStringLiteral("a netlink reply did not fit the receive buffer")
                           : systemError("cannot receive from the kernel", error);
            dumpSocket_.close();
            return DumpOutcome::Failed;
        }
        if (received == sockdiag::DiagSocket::Received::Data) {
            const netlink::DumpChunk chunk = netlink::parseDumpDatagram(
                buffer_.data(), length, sequence, dumpSocket_.portId(), rows);
            // One flagged datagram marks the whole dump, but reading goes on until Done, which
            // leaves no remainder in the still open socket for the repeated walk.
            interrupted = interrupted || chunk.interrupted;
            switch (chunk.status) {
            case netlink::DumpStatus::More:
                break;
            case netlink::DumpStatus::Done:
                return interrupted ? DumpOutcome::Interrupted : DumpOutcome::Complete;
            case netlink::DumpStatus::KernelError:
                if (why)
                    *why = systemError("the kernel refused the TCP table dump", chunk.error);
                // The socket stays open here, as dumpAll sends the per-family request on it next.
                // The text in `why` does no harm: read uses it only if the later dumps fail, and
                // those then set their own.
                if (requestType == TCPDIAG_GETSOCK && meansUnsupported(chunk.error))
                    return DumpOutcome::Refused;
                dumpSocket_.close();
                return DumpOutcome::Failed;
            case netlink::DumpStatus::Malformed:
                if (why)
                    *why = QStringLiteral("malformed netlink reply to the TCP table dump");
                dumpSocket_.close();
                return DumpOutcome::Failed;
            }
        }
        // Checked only after a receive has returned, so it bounds a dump that keeps sending and
        // does not cut short a receive that is waiting. A dump whose Done arrives late still
        // counts, since that case has returned above.
        if (std::chrono::steady_clock::now() > deadline) {
            if (why)
                *why = QStringLiteral("the TCP table dump did not end in time");
            dumpSocket_.close();
            return DumpOutcome::Failed;
        }
    }
}

namespace {

bool unspecified(const TcpRow& row)
{
    return row.family == IpFamily::IPv4 ? row.localAddr == 0 : row.localAddr6 == Ipv6Address{};
}

} // namespace

// Searches a fresh reading of the whole table. A remote port of 0 in `key` asks for a listener,
// anything else for a connection with the same two ends. `found` is left untouched when the read
// fails or nothing matches.
bool TcpTableSource::find(const TcpRow& key, TcpRow& found)
{
    std::vector<TcpRow> rows;
    if (!read(rows))
        return false;
    const bool listener = key.remotePort == 0;
    const auto matches = [&](const TcpRow& row) {
        if (row.family != key.family || row.localPort != key.localPort)
            return false;
        if (listener)
            return row.state == TcpListen &&
                   (unspecified(row) ||
                    (row.localAddr == key.localAddr && row.localAddr6 == key.localAddr6));
        // The IPv4 and IPv6 address fields are all compared whatever the family, so the fields
        // that a family does not use must hold the same values in `key` as in the table's rows.
        return row.state != TcpListen && row.remotePort == key.remotePort &&
               row.localAddr == key.localAddr && row.remoteAddr == key.remoteAddr &&
               row.localAddr6 == key.localAddr6 && row.remoteAddr6 == key.remoteAddr6;
    };
    // A listener on the connection's own address comes before one on the unspecified address,
    // as the kernel picks it.
    const TcpRow* best = nullptr;
    for (const TcpRow& row : rows) {
        if (matches(row) && (!best || (unspecified(*best) && !unspecified(row))))
            best = &row;
    }
    if (best)
        found = *best;
    return best != nullptr;
}

bool TcpTable::find(const TcpRow& key, TcpRow& found)
{
    // A listener key has no remote end to ask the kernel for, so the whole table is searched.
    if (key.remotePort == 0)
        return TcpTableSource::find(key, found);
    if (!dumpSocket_.isOpen()) {
        if (dumpSocket_.open(ReceiveBufferSize) != 0)
            return false;
        buffer_.resize(ReceiveBufferSize);
    }
    // Asked in the packet's family: a socket of the other family that carries it as mapped
    // addresses is found too, and read back as the table reads it.
    const uint32_t sequence = dumpSocket_.nextSequence();
    const sockdiag::DiagRequest request =
        sockdiag::socketRequest(SOCK_DIAG_BY_FAMILY, 0, sequence, connectionOf(key));
    if (dumpSocket_.send(&request, sizeof request) != 0) {
        dumpSocket_.close();
        return false;
    }
    std::vector<TcpRow> rows;
    for (;;) {
        size_t length = 0;
        int error = 0;
        const sockdiag::DiagSocket::Received received =
            dumpSocket_.receive(buffer_.data(), buffer_.size(), length, error);
        if (received == sockdiag::DiagSocket::Received::Failed) {
            dumpSocket_.close();
            return false;
        }
        if (received != sockdiag::DiagSocket::Received::Data)
            continue;
        const netlink::DumpChunk chunk = netlink::parseDumpDatagram(
            buffer_.data(), length, sequence, dumpSocket_.portId(), rows);
        if (chunk.status == netlink::DumpStatus::Malformed) {
            dumpSocket_.close();
            return false;
        }
        // An error message is a complete answer, so the socket stays open for the next request.
        if (chunk.status == netlink::DumpStatus::KernelError)
            return false; // no such socket
        // One row is all that was asked for, so the loop ends without waiting for a Done message.
        if (!rows.empty())
            break;
        if (chunk.status == netlink::DumpStatus::Done)
            return false;
    }
    found = rows.front();
    return true;
}

// The helper's result is passed on unchanged.
DropResult TcpTable::drop(const TcpRow& row)
{
    // Only the helper holds the right to drop; without one there is no way to.
    return dropper_ ? dropper_->drop(row) : DropResult::NotPermitted;
}

} // namespace varnhold
