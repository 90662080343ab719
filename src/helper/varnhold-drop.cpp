// varnhold-drop: the one program of Varnhold Firewall that holds a right. It drops TCP
// connections for the firewall window, which holds none, and nothing else: fixed-size requests
// on standard input (see DropProtocol.h), one answer each on standard output.
//
// Anyone in the group may start it, with any environment, arguments and descriptors, so it
// trusts none of them: it clears its environment, ignores its arguments, closes every
// descriptor but the standard three, forbids itself new privileges, keeps CAP_NET_ADMIN in its
// permitted set alone and makes it effective only while the kernel takes a destroy request. It
// reads no file. Started by root, it becomes nobody, keeping only that capability.

#include "helper/DropProtocol.h"
#include "core/platform/SockDiag.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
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
#endif

namespace {

using namespace varnhold;

// How long a writer may pause in the middle of a request before it is answered as malformed.
constexpr int PartialRequestTimeoutMs = 1000;
// The ids root leaves for: nobody and nogroup.
constexpr uid_t NobodyUid = 65534;
constexpr gid_t NobodyGid = 65534;

enum ExitCode { Done = 0, NoPipes = 2, NoPrivilegeDrop = 3, InputFailed = 4 };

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

drop::Answer answer(const drop::RequestReader::Event& event, sockdiag::DiagSocket& netlink,
                    NetAdmin& right)
{
    drop::Answer answer;
    if (!event.whole) {
        answer.outcome = drop::Outcome::Malformed;
        return answer;
    }
    answer.id = event.request.id;
    drop::Connection connection;
    drop::Outcome refusal = drop::Outcome::Malformed;
    if (!drop::checkRequest(event.request, connection, refusal)) {
        answer.outcome = refusal;
        return answer;
    }
    int error = 0;
    answer.outcome = sockdiag::destroyConnection(netlink, connection, error, &right);
    answer.error = error;
    return answer;
}

} // namespace

int main()
{
    ::clearenv();
    ::close_range(3, ~0u, 0);
    // Its input and output, blocking whatever the starter made them: it waits in read().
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

    drop::RequestReader reader;
    std::vector<drop::RequestReader::Event> events;
    sockdiag::DiagSocket netlink;
    unsigned char input[512];
    for (;;) {
        events.clear();
        // Between requests it waits for as long as it takes; inside one, not for ever.
        int ready = 1;
        if (reader.pending()) {
            pollfd entry{0, POLLIN, 0};
            ready = ::poll(&entry, 1, PartialRequestTimeoutMs);
            if (ready < 0 && errno != EINTR)
                return InputFailed;
        }
        if (ready == 0) {
            reader.expire(events);
        } else if (ready > 0) {
            const ssize_t n = ::read(0, input, sizeof input);
            if (n == 0)
                return Done;
            if (n < 0 && errno != EINTR && errno != EAGAIN)
                return InputFailed;
            if (n > 0)
                reader.feed(input, size_t(n), events);
        }
        for (const drop::RequestReader::Event& event : events) {
            const drop::Answer reply = answer(event, netlink, right);
            if (!writeAll(1, &reply, sizeof reply))
                return Done;
        }
    }
}
