// varnhold-drop: the one program of Varnhold Firewall that holds a right. For the firewall
// window, which holds none, it drops TCP connections, keeps the block table that refuses
// blocked connections before their handshake (BlockTable.h) and holds new connections until the
// program's verdict or its own time limit (HoldQueue.h), and nothing else: messages on standard
// input (see DropProtocol.h), one answer each on standard output, and the records of the
// connections the table refused and the packets it holds, as the kernel gives them: the
// program reads the packets in them, which remote hosts wrote, and sums up floods; the helper
// reads none of them.
//
// Anyone in the group may start it, with any environment, arguments and descriptors, so it
// trusts none of them: it clears its environment, ignores its arguments, closes every
// descriptor but the standard three, forbids itself new privileges, keeps CAP_NET_ADMIN in its
// permitted set alone and makes it effective only while the kernel takes a request. It reads no
// file. Started by root, it becomes nobody, keeping only that capability. When its input ends
// (the program ended or died) or a signal ends it, its table goes with it.

#include "helper/BlockTable.h"
#include "helper/HoldQueue.h"
#include "helper/SystemCalls.h"
#include "shared/DropProtocol.h"
#include "shared/SockDiag.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// A helper that gave up its privileges may not be traced, which the leak check needs.
extern "C" const char* __asan_default_options()
{
    return "detect_leaks=0";
}
// The sanitizers' runtimes make system calls of their own: their builds run unconfined.
#define VARNHOLD_UNCONFINED 1
#endif

namespace {

using namespace varnhold;

// How long a writer may pause in the middle of a request before it is answered as malformed.
constexpr int PartialRequestTimeoutMs = 1000;
// Connections dropped past the hold's bound are told at most this often.
constexpr int64_t OverflowNoticeMs = 1000;
// The ids root leaves for: nobody and nogroup.
constexpr uid_t NobodyUid = 65534;
constexpr gid_t NobodyGid = 65534;

enum ExitCode { Done = 0, NoPipes = 2, NoPrivilegeDrop = 3, InputFailed = 4 };

volatile std::sig_atomic_t endSignal = 0;

extern "C" void onEndSignal(int)
{
    endSignal = 1;
}

int64_t nowMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// CAP_NET_ADMIN, effective around a destroy request only.
class NetAdmin final : public sockdiag::Privilege {
public:
    ~NetAdmin() override
    {
        cap_free(raised_);
        cap_free(lowered_);
    }

    // Leaves CAP_NET_ADMIN permitted (if it was) and nothing else anywhere. False when a step
    // failed: the helper must not go on then.
    bool keepOnlyNetAdmin()
    {
        const cap_value_t netAdmin = CAP_NET_ADMIN;
        cap_t current = cap_get_proc();
        if (!current)
            return false;
        cap_flag_value_t permitted = CAP_CLEAR;
        cap_get_flag(current, CAP_NET_ADMIN, CAP_PERMITTED, &permitted);
        cap_flag_value_t canSetUid = CAP_CLEAR;
        cap_get_flag(current, CAP_SETUID, CAP_PERMITTED, &canSetUid);
        cap_free(current);
        held_ = permitted == CAP_SET;

        // Root owns files that a process of root may write without any capability: leave it.
        // (Root that may not change its ids goes on as root, with the capabilities below.)
        if ((::getuid() == 0 || ::geteuid() == 0) && canSetUid == CAP_SET &&
            (cap_setgroups(NobodyGid, 0, nullptr) != 0 || cap_setuid(NobodyUid) != 0))
            return false;

        raised_ = cap_init();
        lowered_ = cap_init();
        if (!raised_ || !lowered_)
            return false;
        if (held_ && (cap_set_flag(raised_, CAP_PERMITTED, 1, &netAdmin, CAP_SET) != 0 ||
                      cap_set_flag(raised_, CAP_EFFECTIVE, 1, &netAdmin, CAP_SET) != 0 ||
                      cap_set_flag(lowered_, CAP_PERMITTED, 1, &netAdmin, CAP_SET) != 0))
            return false;
        return cap_reset_ambient() == 0 && cap_set_proc(lowered_) == 0;
    }

    bool held() const { return held_; }
    bool raise() override { return held_ && cap_set_proc(raised_) == 0; }

    void lower() override
    {
        // Going on with the right effective would be worse than not going on.
        if (cap_set_proc(lowered_) != 0)
            std::_Exit(NoPrivilegeDrop);
    }

private:
    bool held_ = false;
    cap_t raised_ = nullptr;
    cap_t lowered_ = nullptr;
};

bool writeAll(int fd, const void* data, size_t length)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += n;
        length -= size_t(n);
    }
    return true;
}

drop::Answer answerDrop(const drop::Request& request, sockdiag::DiagSocket& netlink,
                        NetAdmin& right)
{
    drop::Answer answer;
    answer.id = request.id;
    drop::Connection connection;
    drop::Outcome refusal = drop::Outcome::Malformed;
    if (!drop::checkRequest(request, connection, refusal)) {
        answer.outcome = refusal;
        return answer;
    }
    int error = 0;
    answer.outcome = sockdiag::destroyConnection(netlink, connection, error, &right);
    answer.error = error;
    return answer;
}

drop::Answer answerUpdate(const drop::SetUpdate& update, const std::vector<uint8_t>& elements,
                          blocktable::Table& table, NetAdmin& right)
{
    drop::Answer answer;
    answer.id = update.id;
    if (!right.held()) {
        answer.outcome = drop::Outcome::NotPermitted;
        answer.error = EPERM;
        return answer;
    }
    int error = table.create();
    if (error != 0) {
        answer.error = error;
        switch (error) {
        case EPERM:
            answer.outcome = drop::Outcome::NotPermitted;
            break;
        // No nf_tables, no inet family or no expression the table needs.
        case EOPNOTSUPP:
        case EPROTONOSUPPORT:
        case EAFNOSUPPORT:
        case ENOENT:
            answer.outcome = drop::Outcome::NotSupported;
            break;
        default:
            answer.outcome = drop::Outcome::Failed;
            break;
        }
        return answer;
    }
    const auto operation = drop::SetOperation(update.operation);
    error =
        operation == drop::SetOperation::AutoAccept
            ? table.setAutoAccept(update.flag != 0)
            : table.update(operation, drop::BlockSet(update.set), elements.data(), update.count);
    // ENFILE: the kernel found the set full (it holds SetCapacity elements at most).
    answer.outcome = error == 0        ? drop::Outcome::Applied
                     : error == ENFILE ? drop::Outcome::Full
                                       : drop::Outcome::Failed;
    answer.error = error;
    return answer;
}

// The kernel's counts of refusals it did not log, sent unasked (id 0) or before the answer to
// TakeUnlogged. False when the output failed.
bool sendUnlogged(blocktable::Table& table, uint32_t id)
{
    drop::Unlogged counts;
    counts.id = id;
    if (table.created()) {
        table.takeUnlogged(IPPROTO_TCP, counts.tcp);
        table.takeUnlogged(IPPROTO_UDP, counts.udp);
    }
    return writeAll(1, &counts, sizeof counts);
}

drop::Answer answer(const drop::RequestReader::Event& event, sockdiag::DiagSocket& netlink,
                    blocktable::Table& table, NetAdmin& right)
{
    switch (event.kind) {
    case drop::RequestReader::Event::Kind::Drop:
        return answerDrop(event.request, netlink, right);
    case drop::RequestReader::Event::Kind::SetUpdate:
        if (drop::SetOperation(event.update.operation) == drop::SetOperation::TakeUnlogged) {
            drop::Answer counted;
            counted.id = event.update.id;
            counted.outcome = drop::Outcome::Applied;
            sendUnlogged(table, event.update.id);
            return counted;
        }
        return answerUpdate(event.update, event.elements, table, right);
    case drop::RequestReader::Event::Kind::Malformed:
        break;
    }
    drop::Answer malformed;
    malformed.outcome = drop::Outcome::Malformed;
    return malformed;
}

bool relay(const std::vector<drop::LogRecord>& records)
{
    return records.empty() || writeAll(1, records.data(), records.size() * sizeof records[0]);
}

static_assert(hold::CopyBytes == drop::HeldBytes);
static_assert(hold::MostSeconds == drop::MostHoldSeconds);

hold::Answer answerOf(uint8_t verdict)
{
    return drop::HoldVerdict(verdict) == drop::HoldVerdict::Accept ? hold::Answer::Accept
                                                                   : hold::Answer::Refuse;
}

// Holding: the queue, how the kernel feeds it (asked once, with the table made), and what of
// its overflow has been told.
struct Holding {
    explicit Holding(NetAdmin& right) : queue(&right) {}
    hold::HoldQueue queue;
    std::optional<hold::QueueKind> kind;
    uint64_t overflowTold = 0;
    int64_t overflowToldAt = 0;
};

bool sendNotice(const drop::HoldNotice& notice)
{
    return writeAll(1, &notice, sizeof notice);
}

drop::Answer answerHold(const drop::Hold& command, blocktable::Table& table, Holding& holding,
                        NetAdmin& right)
{
    drop::Answer answer;
    answer.id = command.id;
    answer.outcome = drop::Outcome::Applied;
    const auto failed = [&](int error) {
        answer.error = error;
        answer.outcome = error == EPERM ? drop::Outcome::NotPermitted : drop::Outcome::Failed;
        return answer;
    };
    switch (drop::HoldCommand(command.command)) {
    case drop::HoldCommand::On: {
        drop::HoldNotice status;
        status.kind = uint8_t(drop::HoldNoticeKind::Status);
        int error = right.held() ? table.create() : EPERM;
        if (error == 0 && !holding.kind)
            holding.kind = table.probeQueue();
        const hold::QueueKind kind = holding.kind.value_or(hold::QueueKind::None);
        status.queueKind = uint8_t(kind);
        if (error == 0 && kind == hold::QueueKind::None)
            error = EOPNOTSUPP;
        if (error == 0)
            error = holding.queue.open(command.capacity);
        if (error == 0 && !holding.queue.setTimeLimit(command.seconds, answerOf(command.verdict)))
            error = EINVAL;
        if (error == 0)
            error = table.setHolding(kind, holding.queue.number());
        status.value = holding.queue.number();
        status.error = error;
        sendNotice(status);
        if (error == EOPNOTSUPP) {
            answer.outcome = drop::Outcome::NotSupported;
            answer.error = error;
            return answer;
        }
        return error == 0 ? answer : failed(error);
    }
    case drop::HoldCommand::Off: {
        // What waits gets its verdict while the answer chains are there to refuse it; what came
        // meanwhile, never told to the program, is let through or, without the answer chains to
        // refuse it, dropped (its retransmit meets the table without holding).
        const hold::Answer given = answerOf(command.verdict);
        int error = holding.queue.answerAll(given);
        const int off = table.created() ? table.setHoldingOff() : 0;
        std::vector<hold::HeldPacket> late;
        holding.queue.read(late);
        for (const hold::HeldPacket& packet : late)
            holding.queue.answer(packet.id,
                                 given == hold::Answer::Accept ? given : hold::Answer::Drop);
        return error == 0 && off == 0 ? answer : failed(error != 0 ? error : off);
    }
    case drop::HoldCommand::Verdict: {
        const int error = holding.queue.answer(command.packet, answerOf(command.verdict));
        if (error == ENOENT) {
            answer.outcome = drop::Outcome::NotFound;
            return answer;
        }
        return error == 0 ? answer : failed(error);
    }
    }
    answer.outcome = drop::Outcome::Malformed;
    return answer;
}

// Passes on each packet the queue now holds, as the kernel gave it; false when the output
// failed.
bool relayHeld(const std::vector<hold::HeldPacket>& packets)
{
    for (const hold::HeldPacket& packet : packets) {
        drop::Held held;
        held.packet = packet.id;
        held.hook = packet.hook;
        held.length = std::min<uint16_t>(packet.copied, uint16_t(drop::HeldBytes));
        std::memcpy(held.bytes, packet.bytes, held.length);
        if (packet.present & hold::HeldPacket::Uid) {
            held.present |= drop::HeldUid;
            held.uid = packet.uid;
        }
        if (packet.present & hold::HeldPacket::Gid) {
            held.present |= drop::HeldGid;
            held.gid = packet.gid;
        }
        if (!writeAll(1, &held, sizeof held))
            return false;
    }
    return true;
}

// Gives what waited too long its fallback and tells the program, and tells of an overflow once
// a second at most. False when the output failed.
bool keepTime(Holding& holding, int64_t now)
{
    std::vector<uint32_t> expired;
    holding.queue.expire(hold::Clock::now(), &expired);
    bool written = true;
    for (uint32_t id : expired) {
        drop::HoldNotice notice;
        notice.kind = uint8_t(drop::HoldNoticeKind::Expired);
        notice.value = id;
        notice.verdict =
            uint8_t(holding.queue.fallback() == hold::Answer::Accept ? drop::HoldVerdict::Accept
                                                                     : drop::HoldVerdict::Refuse);
        written = written && sendNotice(notice);
    }
    const uint64_t overflowed = holding.queue.overflowed() + holding.queue.lostBatches();
    if (overflowed > holding.overflowTold && now - holding.overflowToldAt >= OverflowNoticeMs) {
        drop::HoldNotice notice;
        notice.kind = uint8_t(drop::HoldNoticeKind::Overflowed);
        notice.value = uint32_t(holding.queue.held());
        notice.count = overflowed - holding.overflowTold;
        holding.overflowTold = overflowed;
        holding.overflowToldAt = now;
        written = written && sendNotice(notice);
    }
    return written;
}

// When keepTime() has something to do next, -1 for never.
int64_t nextTime(const Holding& holding, int64_t now)
{
    int64_t at = -1;
    if (const auto deadline = holding.queue.nextDeadline()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - hold::Clock::now()).count();
        at = now + std::max<int64_t>(left, 0);
    }
    if (holding.queue.overflowed() + holding.queue.lostBatches() > holding.overflowTold) {
        const int64_t told = holding.overflowToldAt + OverflowNoticeMs;
        at = at < 0 ? told : std::min(at, told);
    }
    return at;
}

} // namespace

int main()
{
    ::clearenv();
    ::close_range(3, ~0u, 0);
    // Its input and output, blocking whatever the starter made them: it waits in poll().
    for (int fd : {0, 1}) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
            return NoPipes;
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return NoPrivilegeDrop;
    NetAdmin right;
    if (!right.keepOnlyNetAdmin())
        return NoPrivilegeDrop;
    // The program going away ends the helper through the end of its input, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // A signal that ends it lets it remove its table first (the kernel would, for an owned one).
    struct sigaction ending {};
    ending.sa_handler = onEndSignal;
    sigemptyset(&ending.sa_mask);
    for (int number : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(number, &ending, nullptr);
#ifndef VARNHOLD_UNCONFINED
    if (!helper::confineSystemCalls())
        return NoPrivilegeDrop;
#endif

    drop::RequestReader reader;
    std::vector<drop::RequestReader::Event> events;
    std::vector<drop::LogRecord> records;
    sockdiag::DiagSocket netlink;
    blocktable::Table table(&right);
    Holding holding(right);
    std::vector<hold::HeldPacket> arrived;
    std::vector<uint8_t> input(drop::RequestReader::MaxMessage);
    int64_t lastInput = nowMs();
    bool logReadable = true;
    int code = Done;
    while (!endSignal) {
        // Between messages it waits for as long as it takes; inside one, not for ever; and no
        // longer than a held packet's time limit.
        const int64_t before = nowMs();
        int64_t wakeAt = reader.pending() ? lastInput + PartialRequestTimeoutMs : -1;
        if (const int64_t held = nextTime(holding, before); held >= 0)
            wakeAt = wakeAt < 0 ? held : std::min(wakeAt, held);
        const int timeout = wakeAt < 0 ? -1 : int(std::clamp<int64_t>(wakeAt - before, 0, INT_MAX));
        const int log = logReadable ? table.logDescriptor() : -1;
        // A descriptor of -1 is passed over by poll().
        pollfd entries[3] = {
            {0, POLLIN, 0}, {log, POLLIN, 0}, {holding.queue.descriptor(), POLLIN, 0}};
        const int ready = ::poll(entries, 3, timeout);
        if (ready < 0 && errno != EINTR) {
            code = InputFailed;
            break;
        }
        events.clear();
        records.clear();
        if (ready > 0 && entries[0].revents != 0) {
            const ssize_t n = ::read(0, input.data(), input.size());
            if (n == 0)
                break;
            if (n < 0 && errno != EINTR && errno != EAGAIN) {
                code = InputFailed;
                break;
            }
            if (n > 0) {
                reader.feed(input.data(), size_t(n), events);
                lastInput = nowMs();
            }
        }
        if (reader.pending() && nowMs() - lastInput >= PartialRequestTimeoutMs)
            reader.expire(events);
        bool written = true;
        for (const drop::RequestReader::Event& event : events) {
            const drop::Answer reply = event.kind == drop::RequestReader::Event::Kind::Hold
                                           ? answerHold(event.hold, table, holding, right)
                                           : answer(event, netlink, table, right);
            written = written && writeAll(1, &reply, sizeof reply);
        }
        if (ready > 0 && log >= 0 && entries[1].revents != 0)
            logReadable = table.readLog(records);
        written = relay(records) && written;
        arrived.clear();
        if (ready > 0 && entries[2].fd >= 0 && entries[2].revents != 0 &&
            !holding.queue.read(arrived))
            holding.queue.close(); // gone for good: the kernel drops what it held
        written = relayHeld(arrived) && written;
        written = keepTime(holding, nowMs()) && written;
        if (!written)
            break;
    }
    // What the table refused up to its end goes out before the helper does, the kernel's counts
    // first: the program reads it until the helper's output ends.
    records.clear();
    if (table.created())
        sendUnlogged(table, 0);
    table.remove(&records);
    relay(records);
    return code;
}
