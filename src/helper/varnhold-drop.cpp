// varnhold-drop: the one program of Varnhold Firewall that holds a right. For the firewall
// window, which holds none, it drops TCP connections and keeps the block table that refuses
// blocked connections before their handshake (BlockTable.h), and nothing else: messages on
// standard input (see DropProtocol.h), one answer each on standard output, and the records of
// the connections the table refused, as the kernel gives them: the program reads the packets
// in them, which remote hosts wrote, and sums up floods; the helper reads none of them.
//
// Anyone in the group may start it, with any environment, arguments and descriptors, so it
// trusts none of them: it clears its environment, ignores its arguments, closes every
// descriptor but the standard three, forbids itself new privileges, keeps CAP_NET_ADMIN in its
// permitted set alone and makes it effective only while the kernel takes a request. It reads no
// file. Started by root, it becomes nobody, keeping only that capability. When its input ends
// (the program ended or died) or a signal ends it, its table goes with it.

#include "helper/BlockTable.h"
#include "helper/SystemCalls.h"
#include "shared/DropProtocol.h"
#include "shared/SockDiag.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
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
        table.takeUnlogged(IPPROTO_TCP, counts.tcp, counts.refusedTcp);
        table.takeUnlogged(IPPROTO_UDP, counts.udp, counts.refusedUdp);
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
    std::vector<uint8_t> input(drop::RequestReader::MaxMessage);
    int64_t lastInput = nowMs();
    bool logReadable = true;
    int code = Done;
    while (!endSignal) {
        // Between messages it waits for as long as it takes; inside one, not for ever.
        const int64_t wakeAt = reader.pending() ? lastInput + PartialRequestTimeoutMs : -1;
        const int timeout =
            wakeAt < 0 ? -1 : int(std::clamp<int64_t>(wakeAt - nowMs(), 0, INT_MAX));
        const int log = logReadable ? table.logDescriptor() : -1;
        pollfd entries[2] = {{0, POLLIN, 0}, {log, POLLIN, 0}};
        const int ready = ::poll(entries, log >= 0 ? 2 : 1, timeout);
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
            const drop::Answer reply = answer(event, netlink, table, right);
            written = written && writeAll(1, &reply, sizeof reply);
        }
        if (ready > 0 && log >= 0 && entries[1].revents != 0)
            logReadable = table.readLog(records);
        written = relay(records) && written;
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
