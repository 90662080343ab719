/*
 * Gives network tests two hosts on one machine: two network namespaces joined by a veth pair,
 * built and removed with the ip program. setUp() makes them and opens a descriptor for each,
 * enterLocal() moves the calling thread into the local one and leave() brings it back, while the
 * remote one is entered by a short-lived thread. A socket keeps the namespace it was made in, so a
 * client opened remotely is used from the test's own thread. The listener and the free functions
 * then make connections and tell how they ended.
 */
#include "NetnsPair.h"

#include "core/platform/DropHelper.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace varnhold::test {

namespace {

// Numbers the pairs of this process, so that two of them never share a name.
std::atomic<int> pairsMade{0};

// The same in every pair, which works because link names need to be unique only within a
// namespace.
const char* const LocalLink = "veth-local";
const char* const RemoteLink = "veth-remote";

QString ipProgram()
{
    // Searches PATH first, then the usual system directories, as PATH may lack the sbin ones.
    // Empty when ip is nowhere.
    QString found = QStandardPaths::findExecutable(QStringLiteral("ip"));
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(
            QStringLiteral("ip"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                   QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
    return found;
}

QString errnoText(const char* what)
{
    // Reads errno, so it must be called before anything else can change it.
    return QStringLiteral("%1: %2").arg(QLatin1String(what), qt_error_string(errno));
}

// Waits up to `timeoutMs` for `events` on `fd`; the poll's result.
int pollFor(int fd, short events, int timeoutMs)
{
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, timeoutMs);
        // A signal only starts the wait again, with the whole timeout. Other failures return -1,
        // and 0 means that the time ran out.
        if (ready >= 0 || errno != EINTR)
            return ready;
    }
}

// A socket address for an IPv4 or IPv6 address text; a link-local one is on the remote host's
// veth link, for a caller in the remote namespace.
sockaddr_storage socketAddress(const char* address, uint16_t port, socklen_t& length)
{
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // Text that does not parse as IPv4 is taken as IPv6, so callers must pass a valid address of
    // one kind. Both pointers look at the same zeroed storage.
    if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else {
        inet_pton(AF_INET6, address, &v6->sin6_addr);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        // A link-local address means nothing without its link. The index is looked up in the
        // calling thread's namespace.
        if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr))
            v6->sin6_scope_id = if_nametoindex(RemoteLink);
        length = sizeof *v6;
    }
    return storage;
}

// Returns a connected, blocking socket that the caller owns, or -1 with the reason in `why`, which
// must not be null.
int connectFrom(const char* fromAddress, uint16_t fromPort, const char* toAddress, uint16_t toPort,
                QString* why)
{
    socklen_t fromLength = 0;
    socklen_t toLength = 0;
    const sockaddr_storage from = socketAddress(fromAddress, fromPort, fromLength);
    const sockaddr_storage to = socketAddress(toAddress, toPort, toLength);
    const int fd = ::socket(from.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = errnoText("socket");
        return -1;
    }
    const int on = 1;
    // The tests use fixed ports, and this lets one be bound again while an earlier connection from
    // it is still in TIME_WAIT.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&from), fromLength) != 0) {
        *why = errnoText("bind");
        ::close(fd);
        return -1;
    }
    // Connect without blocking, so a missing peer costs seconds, not the kernel's SYN retries.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), toLength) != 0) {
        error = errno;
        // The normal course for a non-blocking connect. The socket turns writable when the attempt
        // is over, and SO_ERROR then holds its result: 0 for connected, otherwise the error.
        if (error == EINPROGRESS) {
            socklen_t length = sizeof error;
            if (pollFor(fd, POLLOUT, 3000) <= 0)
                error = ETIMEDOUT;
            else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = errno;
        }
    }
    if (error != 0) {
        // errnoText() reads errno, but the result may have come from SO_ERROR or the timeout, so
        // it is put there first.
        errno = error;
        *why = errnoText("connect");
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, flags);
    return fd;
}

} // namespace

NetnsPair::NetnsPair()
{
    // Process 4711 names its first pair varnhold-4711-1-local and varnhold-4711-1-remote.
    // removeLeftovers() reads the pid back from the second field.
    const QString base = QStringLiteral("varnhold-%1-%2").arg(::getpid()).arg(++pairsMade);
    localName_ = base + QStringLiteral("-local");
    remoteName_ = base + QStringLiteral("-remote");
    // Taken per thread, since a namespace belongs to a thread and not to the process. It is opened
    // before anything is entered, so leave() has a way back.
    originalFd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
}

NetnsPair::~NetnsPair()
{
    // Comes before the close below, because leave() still needs the original descriptor.
    tearDown();
    if (originalFd_ >= 0)
        ::close(originalFd_);
}

bool NetnsPair::run(const QStringList& arguments, QString* why)
{
    QProcess process;
    process.start(ipProgram(), arguments);
    // Also fails when ip could not be started or takes longer than ten seconds.
    if (process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit &&
        process.exitCode() == 0)
        return true;
    if (why)
        *why = QStringLiteral("ip %1 failed: %2")
                   .arg(arguments.join(QLatin1Char(' ')),
                        QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
    return false;
}

bool NetnsPair::setUp(QString* why)
{
    QString reason;
    // What the set-up needs is checked before anything is made, so a refusal here leaves nothing
    // to remove.
    if (::geteuid() != 0)
        reason = QStringLiteral("network namespaces need root");
    else if (ipProgram().isEmpty())
        reason = QStringLiteral("the ip program is missing");
    else if (originalFd_ < 0)
        reason = errnoText("cannot open this thread's network namespace");
    if (!reason.isEmpty()) {
        if (why)
            *why = reason;
        return false;
    }

    removeLeftovers();
    const QString local = localName_;
    const QString remote = remoteName_;
    const QString localLink = QLatin1String(LocalLink);
    const QString remoteLink = QLatin1String(RemoteLink);
    const QStringList steps[] = {
        {"netns", "add", local},
        {"netns", "add", remote},
        {"link", "add", localLink, "netns", local, "type", "veth", "peer", "name", remoteLink,
         "netns", remote},
        {"-n", local, "addr", "add", "198.51.100.1/24", "dev", localLink},
        {"-n", local, "link", "set", "lo", "up"},
        {"-n", local, "link", "set", localLink, "up"},
        {"-n", local, "route", "add", "203.0.113.0/24", "dev", localLink},
        {"-n", remote, "addr", "add", "203.0.113.7/24", "dev", remoteLink},
        {"-n", remote, "link", "set", "lo", "up"},
        {"-n", remote, "link", "set", remoteLink, "up"},
        {"-n", remote, "route", "add", "198.51.100.0/24", "dev", remoteLink},
    };
    for (const QStringList& step : steps) {
        // Set before the step runs, so that tearDown() also clears up after a step that failed
        // halfway.
        created_ = true;
        if (!run(step, why)) {
            tearDown();
            return false;
        }
    }
    // "ip netns add" puts a file of that name here; an open descriptor of it is what setns()
    // takes.
    localFd_ = ::open(("/run/netns/" + local).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    remoteFd_ = ::open(("/run/netns/" + remote).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    if (localFd_ < 0 || remoteFd_ < 0) {
        if (why)
            *why = errnoText("cannot open the namespaces");
        // Called after the reason is noted, as its own system calls would change errno.
        tearDown();
        return false;
    }
    return true;
}

void NetnsPair::removeLeftovers()
{
    // Names carry the pid of the test that made them; a test that crashed left its pair behind.
    const QStringList names =
        QDir(QStringLiteral("/run/netns")).entryList({QStringLiteral("varnhold-*")}, QDir::Files);
    for (const QString& name : names) {
        bool isNumber = false;
        // In varnhold-4711-1-local field 1 is "4711". Signal 0 sends nothing and only asks whether
        // the process exists; just ESRCH counts as gone, so a running test of another user keeps
        // its pair, and so does this process.
        const pid_t owner = name.section(QLatin1Char('-'), 1, 1).toInt(&isNumber);
        if (isNumber && owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH)
            run({QStringLiteral("netns"), QStringLiteral("del"), name}, nullptr);
    }
}

void NetnsPair::tearDown()
{
    // The thread goes home first, since a namespace lives on while a thread or a descriptor holds
    // it.
    leave();
    // Set to -1 after closing, so a second call closes nothing twice and enterLocal() refuses from
    // now on.
    for (int* fd : {&localFd_, &remoteFd_}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    // Makes repeated calls harmless, such as the destructor's after a failed setUp().
    if (!created_)
        return;
    created_ = false;
    // Deleting a namespace also removes its end of the veth pair, and with it the other end.
    run({QStringLiteral("netns"), QStringLiteral("del"), localName_}, nullptr);
    // Tried even if the first deletion failed; neither failure is reported.
    run({QStringLiteral("netns"), QStringLiteral("del"), remoteName_}, nullptr);
}

bool NetnsPair::setUpAndEnter(QString* why)
{
    if (!setUp(why))
        return false;
    // If this fails the pair stays in place until tearDown() or the destructor.
    if (!enterLocal()) {
        *why = QStringLiteral("cannot enter the local namespace");
        return false;
    }
    return true;
}

bool NetnsPair::enterLocal()
{
    // Moves the calling thread alone. Sockets it opens and processes it starts from here on belong
    // to the local host.
    if (localFd_ < 0 || ::setns(localFd_, CLONE_NEWNET) != 0)
        return false;
    entered_ = true;
    return true;
}

void NetnsPair::leave()
{
    // Acts on the calling thread, so it must be the one that called enterLocal().
    if (entered_ && originalFd_ >= 0)
        ::setns(originalFd_, CLONE_NEWNET);
    entered_ = false;
}

// Runs `work` in a thread of its own, so the test's thread never changes its namespace. False
// means that the remote host could not be entered and `work` did not run.
bool NetnsPair::runInRemote(const std::function<void()>& work)
{
    bool entered = false;
    std::thread worker([&] {
        if (remoteFd_ < 0 || ::setns(remoteFd_, CLONE_NEWNET) != 0)
            return;
        entered = true;
        work();
    });
    // Waiting here lets `work` use the caller's variables by reference, and makes `entered` ready
    // to be read.
    worker.join();
    return entered;
}

int NetnsPair::openRemoteClient(uint16_t localPort, uint16_t remotePort, QString* why)
{
    int fd = -1;
    // Stands if the thread cannot enter the namespace; once inside, connectFrom() replaces it with
    // its own reason.
    QString reason = QStringLiteral("cannot enter the remote namespace");
    runInRemote(
        [&] { fd = connectFrom(RemoteAddress, remotePort, LocalAddress, localPort, &reason); });
    if (fd < 0 && why)
        *why = reason;
    return fd;
}

bool NetnsPair::addRemoteAddress(const char* address, QString* why)
{
    // "-n" names the namespace, so this works whichever one the caller is in, but only after
    // setUp(). The /24 makes it fit for IPv4 addresses.
    return run({QStringLiteral("-n"), remoteName_, QStringLiteral("addr"), QStringLiteral("add"),
                QLatin1String(address) + QStringLiteral("/24"), QStringLiteral("dev"),
                QLatin1String(RemoteLink)},
               why);
}

bool NetnsPair::addPrivateAddresses(QString* why)
{
    const QString local = localName_;
    const QString remote = remoteName_;
    const QString localLink = QLatin1String(LocalLink);
    const QString remoteLink = QLatin1String(RemoteLink);
    // A /32 address brings no network with it, so the local host needs a route to that single
    // address for its answers to find the way.
    for (const char* address : {RemotePrivate10, RemotePrivate192}) {
        const QString host = QLatin1String(address) + QStringLiteral("/32");
        if (!run({"-n", remote, "addr", "add", host, "dev", remoteLink}, why) ||
            !run({"-n", local, "route", "add", host, "dev", localLink}, why))
            return false;
    }
    return true;
}

bool NetnsPair::addIpv6(QString* why)
{
    const QString local = localName_;
    const QString remote = remoteName_;
    const QString localLink = QLatin1String(LocalLink);
    const QString remoteLink = QLatin1String(RemoteLink);
    // "nodad" skips duplicate address detection, during which a new address cannot be bound yet.
    // As with IPv4, each side has its own network and a route to the other's, and setUp() must
    // have brought the links up before.
    const QStringList steps[] = {
        {"-n", local, "addr", "add", "2001:db8:1::1/64", "dev", localLink, "nodad"},
        {"-n", local, "addr", "add", "fe80::1/64", "dev", localLink, "nodad"},
        {"-n", local, "route", "add", "2001:db8:2::/64", "dev", localLink},
        {"-n", remote, "addr", "add", "2001:db8:2::7/64", "dev", remoteLink, "nodad"},
        {"-n", remote, "addr", "add", "fe80::7/64", "dev", remoteLink, "nodad"},
        {"-n", remote, "route", "add", "2001:db8:1::/64", "dev", remoteLink},
    };
    for (const QStringList& step : steps) {
        if (!run(step, why))
            return false;
    }
    return true;
}

int NetnsPair::openRemoteClientFrom(const char* remoteAddress, uint16_t localPort,
                                    uint16_t remotePort, QString* why)
{
    const QByteArray from(remoteAddress);
    const char* to = from.startsWith("fe80:") ? LocalLinkLocal
                     : from.contains(':')     ? LocalAddress6
                                              : LocalAddress;
    int fd = -1;
    QString reason = QStringLiteral("cannot enter the remote namespace");
    runInRemote([&] { fd = connectFrom(remoteAddress, remotePort, to, localPort, &reason); });
    if (fd < 0 && why)
        *why = reason;
    return fd;
}

// Starts a connection from the calling thread's namespace and returns at once, usually with the
// handshake still under way; connectEndWhileRunning() tells how it ends. -1 means it failed at
// once.
int startConnect(const char* to, uint16_t port)
{
    sockaddr_storage target{};
    socklen_t length = sizeof(sockaddr_in);
    // Only IPv6 addresses are written with a colon.
    if (QByteArray(to).contains(':')) {
        auto* address = reinterpret_cast<sockaddr_in6*>(&target);
        address->sin6_family = AF_INET6;
        address->sin6_port = htons(port);
        inet_pton(AF_INET6, to, &address->sin6_addr);
        length = sizeof(sockaddr_in6);
    } else {
        auto* address = reinterpret_cast<sockaddr_in*>(&target);
        address->sin_family = AF_INET;
        address->sin_port = htons(port);
        inet_pton(AF_INET, to, &address->sin_addr);
    }
    const int fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // EINPROGRESS is the expected answer here and keeps the socket open.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&target), length) != 0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns 0 once connected, the socket's error if it failed, or EINPROGRESS if the time ran out
// first.
int connectEndWhileRunning(int fd, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        pollfd entry{fd, POLLOUT, 0};
        // Looks without waiting, and at least once even with a timeout of 0.
        if (::poll(&entry, 1, 0) == 1) {
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
            return error;
        }
        if (clock.elapsed() >= timeoutMs)
            return EINPROGRESS;
        // Waits by running Qt's events, so the timers of a firewall in this thread keep ticking
        // while the connection is pending.
        QTest::qWait(5);
    }
}

bool hasPendingConnection(int listener)
{
    // A listening socket is readable while a finished connection waits in its queue. Nothing is
    // accepted, so a later accept() still gets it.
    pollfd entry{listener, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
}

ClientEnd waitForClientEnd(int fd, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char discard[4096];
    for (;;) {
        // Worked out anew each round from a fixed deadline, so a peer that keeps sending cannot
        // stretch the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() < 0 || pollFor(fd, POLLIN, int(left.count())) <= 0)
            return ClientEnd::StillOpen;
        // Data is thrown away: what matters is how the stream ends. 0 is an orderly close,
        // ECONNRESET a reset.
        const ssize_t received = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
        if (received == 0)
            return ClientEnd::Closed;
        if (received < 0 && errno == ECONNRESET)
            return ClientEnd::Reset;
        // EAGAIN and EINTR mean there was nothing to read after all, so the wait goes on; any
        // other error counts as an end.
        if (received < 0 && errno != EAGAIN && errno != EINTR)
            return ClientEnd::Closed;
    }
}

void closeWithReset(int fd)
{
    if (fd < 0)
        return;
    // Lingering for zero seconds makes close() send a reset instead of the orderly end. It also
    // leaves no TIME_WAIT, so the same fixed ports can be used again at once.
    const linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(fd);
}

int udpSocket(const char* address, uint16_t port, const char* peer, uint16_t peerPort)
{
    socklen_t length = 0;
    const sockaddr_storage own = socketAddress(address, port, length);
    const int fd = ::socket(own.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&own), length) != 0) {
        ::close(fd);
        return -1;
    }
    // Connecting a UDP socket sends nothing. It fixes the peer for send(), lets in that peer's
    // datagrams alone and has ICMP refusals reported as errors.
    if (peer) {
        const sockaddr_storage to = socketAddress(peer, peerPort, length);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), length) != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

UdpEnd udpExchange(int client, int echo, int timeoutMs, double* ms)
{
    char buffer[512];
    sockaddr_storage sender{};
    socklen_t length = sizeof sender;
    // Empties the echo side, so that a datagram from an earlier exchange is not sent back as this
    // one's answer.
    while (::recvfrom(echo, buffer, sizeof buffer, MSG_DONTWAIT, nullptr, nullptr) >= 0) {
    }
    // An error left from an earlier datagram is not this one's answer.
    int stale = 0;
    // Reading SO_ERROR also clears it.
    socklen_t size = sizeof stale;
    ::getsockopt(client, SOL_SOCKET, SO_ERROR, &stale, &size);
    const auto start = std::chrono::steady_clock::now();
    // Notes the time up to a refusal or an answer. When the timeout passes it is not called, so
    // `ms` keeps its old value.
    const auto took = [&] {
        if (ms)
            *ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
    };
    // `client` must have been connected to its peer, as no address is given. The kernel answers
    // EPERM when a local filter drops the datagram.
    if (::send(client, "ping", 4, 0) < 0) {
        took();
        return errno == EPERM || errno == ECONNREFUSED ? UdpEnd::Refused : UdpEnd::Silent;
    }
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() < 0)
            return UdpEnd::Silent;
        // One thread plays both hosts, so it watches both sockets at once: it has to send the echo
        // back itself while waiting for it.
        pollfd entries[2] = {{client, POLLIN, 0}, {echo, POLLIN, 0}};
        if (::poll(entries, 2, int(left.count())) < 0 && errno != EINTR)
            return UdpEnd::Silent;
        if (entries[1].revents & POLLIN) {
            // recvfrom() overwrites the length, so it is set back to the full size before each
            // call.
            length = sizeof sender;
            const ssize_t got = ::recvfrom(echo, buffer, sizeof buffer, MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&sender), &length);
            if (got > 0)
                ::sendto(echo, buffer, size_t(got), 0, reinterpret_cast<sockaddr*>(&sender),
                         length);
        }
        // Any event counts, not just POLLIN: an ICMP refusal shows as POLLERR, and recv() then
        // returns it as ECONNREFUSED.
        if (entries[0].revents != 0) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
            took();
            if (got >= 0)
                return UdpEnd::Answered;
            if (errno == ECONNREFUSED)
                return UdpEnd::Refused;
            if (errno != EAGAIN && errno != EINTR)
                return UdpEnd::Silent;
        }
    }
}

bool liftIcmpRateLimit()
{
    // /proc/sys/net is the namespace of the thread that opens it.
    bool ok = true;
    for (const char* path :
         {"/proc/sys/net/ipv4/icmp_ratelimit", "/proc/sys/net/ipv6/icmp/ratelimit"}) {
        const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        // `ok` stands last, so the second file is written even if the first one failed. Writing 0
        // switches the limit off.
        ok = fd >= 0 && ::write(fd, "0\n", 2) == 2 && ok;
        ::close(fd);
    }
    return ok;
}

TestListener::~TestListener()
{
    close();
}

bool TestListener::listen(uint16_t port, Family family, QString* why)
{
    // Lets one object listen again: the old socket and its accepted connections go first.
    close();
    const bool ipv6 = family != Family::IPv4;
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        if (why)
            *why = errnoText("socket");
        return false;
    }
    const int on = 1;
    // Every family but IPv4 uses an IPv6 socket. With the option off, that socket also takes IPv4
    // connections, as mapped addresses.
    const int v6Only = family == Family::IPv6 ? 1 : 0;
    bool ok = ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
    if (ipv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_any;
        // IPV6_V6ONLY must be set before the bind. Each step runs only if the earlier ones worked,
        // so errno still belongs to the one that failed.
        ok = ok && ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only) == 0 &&
             ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        ok = ok && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // The kernel completes handshakes on its own, up to this many waiting, before accept() is
    // called.
    ok = ok && ::listen(fd_, 512) == 0;
    if (!ok) {
        if (why)
            *why = errnoText("listen");
        close();
    }
    return ok;
}

int TestListener::accept(int timeoutMs)
{
    if (fd_ < 0 || pollFor(fd_, POLLIN, timeoutMs) <= 0)
        return -1;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The listener keeps ownership of what it accepts: close() resets it, so callers must not
    // close it themselves.
    if (fd >= 0)
        accepted_.push_back(fd);
    return fd;
}

void TestListener::close()
{
    // Reset rather than closed in order, so no connection is left in TIME_WAIT on the port.
    for (int fd : accepted_)
        closeWithReset(fd);
    accepted_.clear();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

OneConnection::~OneConnection()
{
    // Only the client end belongs to this object; the accepted end is closed by the listener,
    // which is destroyed after this.
    if (client >= 0)
        closeWithReset(client);
}

// Needs a pair that is set up and a thread inside its local host, where the listener is made.
bool OneConnection::open(NetnsPair& pair, QString* why)
{
    if (!listener.listen(139, TestListener::Family::IPv4, why))
        return false;
    // Succeeds before accept() is called, as the kernel finishes the handshake from the listener's
    // queue. That is why one thread can do both in turn.
    client = pair.openRemoteClient(139, 1025, why);
    if (client < 0)
        return false;
    accepted = listener.accept();
    if (accepted < 0 && why)
        *why = QStringLiteral("the listener accepted no connection");
    return accepted >= 0;
}

bool startWithoutNetAdmin(DropHelper& helper, QString* why)
{
    const int netns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (netns < 0) {
        if (why)
            *why = errnoText("cannot open this thread's network namespace");
        return false;
    }
    QString reason;
    bool started = false;
    // Capabilities and the bounding set belong to a thread: the one that starts the helper
    // gives them up, the others keep theirs.
    std::thread starter([&] {
        // Pid 0 means the calling thread. This version of the interface splits the capabilities
        // over two 32-bit words, hence two entries.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        if (::setns(netns, CLONE_NEWNET) != 0) {
            reason = errnoText("setns");
            return;
        }
        // A program started by root gets back whatever the bounding set allows, so taking the
        // capability from this thread alone would not keep it from the helper.
        if (::prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0) != 0 ||
            ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 ||
            ::syscall(SYS_capget, &header, caps) != 0) {
            reason = errnoText("cannot give up CAP_NET_ADMIN");
            return;
        }
        // The inheritable set is passed on at a start as well, so the bit is cleared there too.
        // CAP_NET_ADMIN is 12: word 0, bit 12.
        caps[CAP_NET_ADMIN / 32].inheritable &= ~(1u << (CAP_NET_ADMIN % 32));
        // Filled in again because capget can write to the header.
        header = {_LINUX_CAPABILITY_VERSION_3, 0};
        if (::syscall(SYS_capset, &header, caps) != 0) {
            reason = errnoText("cannot give up CAP_NET_ADMIN");
            return;
        }
        // Must be called from this thread, as the helper inherits the limits of the thread that
        // starts it.
        started = helper.start();
        if (!started)
            reason = QStringLiteral("the helper did not start: %1")
                         .arg(qt_error_string(helper.lastError()));
    });
    // Only after this are `started` and `reason` final, and the descriptor no longer needed.
    starter.join();
    ::close(netns);
    if (!started && why)
        *why = reason;
    return started;
}

} // namespace varnhold::test
