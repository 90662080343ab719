// Blocked before the handshake, and how soon a rule is in the kernel.
//
// A remote host in a namespace of its own connects to a listener on local port 139. Three kinds
// of connection take turns, from new ports each time:
//   - from 203.0.113.7, which a block rule names, so the firewall's block table (through the
//     real drop helper) refuses it: the time of the client's connect() until it fails;
//   - from 203.0.113.8, which a bare poller drops: a 250 ms timer that reads the table and drops
//     that address's rows in this process, nothing else (the baseline): the time from connect()
//     returning to the client seeing the reset;
//   - from 203.0.113.9, allowed: the time of a plain handshake, connect() returning.
//
// Then the rule change: another process's commit (a second hive connection stores a rule),
// seen by the firewall at the start of its next refresh, until the helper has answered that the
// set holds it: the time of that sync, with 10 and with 10,000 and 100,000 rules per key in the
// store. And a window's rule, stored through the firewall's rule store: the commit and the set
// update, beside the same write through a firewall without a block table. Beside them in the same
// run: one bare round trip to the helper (a drop request for a connection nobody has).
//
// And UDP: a refused flow's first datagram, from send() on the remote host to the ICMP error it
// gets back (beside the TCP refusal above), 1,000 of them. Then an allowed flow's first datagram
// answered by an echo, a new flow each time, both ways (the remote host's flow to a local echo,
// and this computer's flow to a remote one), without and then with port rules (which make the
// kernel track connections): the same exchange in two more namespace pairs with no firewall at
// all takes turns with it, datagram by datagram, so that the machine's load falls on all three
// alike; the first bare pair is the baseline, the second shows how far two setups without a
// firewall differ (the figure's resolution). 1,000 of each.
//
// Last, the table's load alone, as the helper makes it (the helper's table code in this
// process, no pipe): a port set, an IPv4 and an IPv6 address set filled with 1,000, 10,000 and
// as many elements as the program loads at most, and the address sets with 100,000 in a table
// declared for that many, in the pieces the program sends and in one transaction; beside it,
// above, the firewall's whole push of 100,000 rules per key through the real helper. The time
// per element at the largest size beside that at 1,000 shows whether the load is linear.
//
// The hive lies in /dev/shm, so that commits cost no fsync.
//
// The held mode: the round trip of a held SYN, from the remote host's connect() through the
// kernel's queue, the helper, the program's KernelHold and its verdict (accept, at once) back
// to the handshake completing, beside the same connect settled unheld by the allow set (holding
// on) and with holding off, in alternating batches of ten, from Allowed.
//
// Usage: bench_blocktable [connections per kind, 30 to 1000; default 60]   Needs root.
//        bench_blocktable load    the table's load alone
//        bench_blocktable held [connections each way; default 300]

#include "NetnsPair.h"
#include "TestSupport.h"
#include "core/Firewall.h"
#include "core/KernelHold.h"
#include "core/modReg.h"
#include "core/platform/DropHelper.h"
#include "core/platform/Registry.h"
#include "core/platform/TcpTable.h"
#include "helper/BlockTable.h"
#include "shared/SockDiag.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <random>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace varnhold;
using namespace varnhold::test;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTickMs = 250;
constexpr int kResetWaitMs = 2000;

const char* const Blocked = "203.0.113.7";
const char* const Polled = "203.0.113.8";
const char* const Allowed = "203.0.113.9";

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Summary {
    int count = 0;
    int missed = 0;
    double median = 0, p95 = 0, max = 0;
};

Summary summarize(std::vector<double> values, int missed = 0)
{
    Summary s;
    s.count = int(values.size());
    s.missed = missed;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.p95 = values[std::min(n - 1, size_t(std::ceil(0.95 * double(n))) - 1)];
    s.max = values.back();
    return s;
}

void printRow(const char* name, const Summary& s, const char* unit)
{
    std::printf("%-44s %5d %6d %10.3f %10.3f %10.3f %s\n", name, s.count, s.missed, s.median, s.p95,
                s.max, unit);
}

// One connection from `from`:`port` to 198.51.100.1:139, in the calling thread's namespace.
// Refused: the time connect() took; connected: the descriptor and the time it returned.
struct Attempt {
    int fd = -1;
    bool refused = false;
    double connectMs = 0;
    Clock::time_point connected;
};

Attempt connectFrom(const char* from, uint16_t port)
{
    Attempt attempt;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const timeval limit{3, 0};
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_port = htons(port);
    inet_pton(AF_INET, from, &source.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(139);
    inet_pton(AF_INET, NetnsPair::LocalAddress, &to.sin_addr);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        ::close(fd);
        return attempt;
    }
    const Clock::time_point start = Clock::now();
    const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    attempt.connectMs = msSince(start);
    attempt.connected = Clock::now();
    if (result != 0) {
        attempt.refused = errno == ECONNREFUSED;
        ::close(fd);
        return attempt;
    }
    attempt.fd = fd;
    return attempt;
}

// `count` UDP sockets of the namespace `ns`, from `from` (ports the kernel picks), each connected
// to `to`:5353; made on a thread of their own in that namespace. Without SO_REUSEADDR, so that the
// kernel never gives two of them the same port (and one of them the other's answer).
std::vector<int> udpClients(int ns, const char* from, const char* to, int count)
{
    std::vector<int> made;
    std::thread maker([&] {
        if (::setns(ns, CLONE_NEWNET) != 0)
            return;
        sockaddr_in own{};
        own.sin_family = AF_INET;
        inet_pton(AF_INET, from, &own.sin_addr);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(5353);
        inet_pton(AF_INET, to, &peer.sin_addr);
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0 &&
                ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0)
                made.push_back(fd);
            else if (fd >= 0)
                ::close(fd);
        }
    });
    maker.join();
    return made;
}

int namespaceFd(const QString& name)
{
    return ::open(QFile::encodeName(QStringLiteral("/run/netns/") + name).constData(),
                  O_RDONLY | O_CLOEXEC);
}

// A namespace pair for the allowed UDP flows: the remote host answers from 203.0.113.9, and an
// echo on port 5353 waits on either side.
struct UdpPair {
    NetnsPair* net = nullptr;
    int localNs = -1;
    int remoteNs = -1;
    int localEcho = -1;
    int remoteEcho = -1;

    bool open(NetnsPair& pair)
    {
        net = &pair;
        localNs = namespaceFd(pair.localName());
        remoteNs = namespaceFd(pair.remoteName());
        std::thread local([&] {
            if (::setns(localNs, CLONE_NEWNET) == 0)
                localEcho = udpSocket(NetnsPair::LocalAddress, 5353);
        });
        local.join();
        pair.runInRemote([&] { remoteEcho = udpSocket(Allowed, 5353); });
        return localNs >= 0 && remoteNs >= 0 && localEcho >= 0 && remoteEcho >= 0;
    }
    ~UdpPair()
    {
        for (const int fd : {localNs, remoteNs, localEcho, remoteEcho})
            if (fd >= 0)
                ::close(fd);
    }
};

// This computer's ICMP errors for refused UDP are sent as fast as they come, in the calling
// thread's namespace: no limit for one peer, and none for the namespace as a whole (the kernel
// allows 1,000 a second after a burst of 50; a refusal past that goes unanswered, and its client
// waits out its time limit).
bool liftAllIcmpLimits()
{
    if (!liftIcmpRateLimit())
        return false;
    QFile mask(QStringLiteral("/proc/sys/net/ipv4/icmp_ratemask"));
    if (!mask.open(QIODevice::ReadWrite))
        return false;
    const int types = mask.readAll().trimmed().toInt();
    constexpr int DestinationUnreachable = 1 << 3;
    return mask.seek(0) &&
           mask.write(QByteArray::number(types & ~DestinationUnreachable) + '\n') > 0;
}

// `count` distinct keys of `size` bytes: 1 to 65,535 for ports, 240.x.y.z or 2001:db8::x:y:z
// otherwise.
std::vector<uint8_t> distinctKeys(int count, size_t size)
{
    std::vector<uint8_t> elements(size_t(count) * size, 0);
    for (int i = 0; i < count; ++i) {
        uint8_t* at = elements.data() + size_t(i) * size;
        const uint32_t value = uint32_t(i + 1);
        at[size - 2] = uint8_t(value >> 8);
        at[size - 1] = uint8_t(value);
        if (size >= 4)
            at[size - 3] = uint8_t(value >> 16);
        if (size == 4)
            at[0] = 240;
        if (size == 16)
            at[0] = 0x20, at[1] = 0x01, at[2] = 0x0d, at[3] = 0xb8;
    }
    return elements;
}

// The table's load alone, in this process, in a network namespace of its own (a firewall's
// helper may hold the table of this one): each set filled in the pieces the program sends
// (2,048 elements, each piece a transaction of its own), and beside that in one transaction of
// all its elements; with 1,000 and 10,000 elements, as many as the program loads at most (every
// port; drop::SetCapacity addresses), and 100,000 addresses in a table whose sets are declared
// for that many. Medians of 5 rounds, the two ways taking turns. 0, or 1 when the table could
// not be made or filled.
int measureLoads()
{
    if (::unshare(CLONE_NEWNET) != 0) {
        std::printf("bench_blocktable: cannot make a network namespace\n");
        return 1;
    }
    constexpr int Big = 100000;
    std::printf("\n%-42s %8s %10s %10s %11s %11s\n", "table load", "elements", "pieces ms",
                "one ms", "pieces us/e", "one us/e");
    const struct {
        const char* name;
        drop::BlockSet set;
        size_t size;
        std::vector<int> counts;
    } loads[] = {
        {"  local-port set", drop::BlockSet::LocalPort, 2, {1000, 10000, 65535}},
        {"  IPv4 address set",
         drop::BlockSet::RemoteIPv4,
         4,
         {1000, 10000, int(drop::SetCapacity), Big}},
        {"  IPv6 address set",
         drop::BlockSet::RemoteIPv6,
         16,
         {1000, 10000, int(drop::SetCapacity), Big}},
    };
    for (const auto& load : loads) {
        double perElementAt1000 = 0;
        for (const int count : load.counts) {
            const std::vector<uint8_t> elements = distinctKeys(count, load.size);
            const uint32_t capacity = std::max<uint32_t>(uint32_t(count), drop::SetCapacity);
            std::vector<double> times[2];
            for (int round = 0; round < 5; ++round) {
                for (const bool whole : {false, true}) {
                    blocktable::Table kernel(nullptr, capacity);
                    if (kernel.create() != 0) {
                        std::printf("bench_blocktable: cannot make a table of its own\n");
                        return 1;
                    }
                    const uint32_t pieceSize = whole ? uint32_t(count) : drop::MaxSetElements;
                    const Clock::time_point start = Clock::now();
                    for (uint32_t at = 0; at < uint32_t(count); at += pieceSize) {
                        const uint32_t piece = std::min(uint32_t(count) - at, pieceSize);
                        if (kernel.update(
                                at == 0 ? drop::SetOperation::Replace : drop::SetOperation::Add,
                                load.set, elements.data() + size_t(at) * load.size, piece) != 0) {
                            std::printf("bench_blocktable: the kernel refused %u elements\n",
                                        piece);
                            return 1;
                        }
                    }
                    times[whole].push_back(msSince(start));
                }
            }
            const double pieces = summarize(times[0]).median;
            const double one = summarize(times[1]).median;
            char name[64];
            std::snprintf(name, sizeof name, "%s%s", load.name,
                          count == Big ? " (declared for 100,000)" : "");
            std::printf("%-42s %8d %10.2f %10.2f %11.3f %11.3f\n", name, count, pieces, one,
                        pieces * 1000 / count, one * 1000 / count);
            if (count == 1000)
                perElementAt1000 = pieces / count;
            if (count == load.counts.back())
                std::printf("    in pieces, per element at %d / at 1,000: %.2f x (linear: about "
                            "1); the whole set in %.0f ms, %s 1 s\n",
                            count, pieces / count / perElementAt1000, pieces,
                            pieces < 1000 ? "under" : "OVER");
        }
    }
    return 0;
}

} // namespace

int measureHeld(int count)
{
    NetnsPair net;
    QString why;
    if (!net.setUp(&why) || !net.addRemoteAddress(Allowed, &why) || !net.enterLocal()) {
        std::printf("bench_blocktable held skipped: %s\n", qPrintable(why));
        return 0;
    }
    const int remoteNs =
        ::open(QFile::encodeName(QStringLiteral("/run/netns/") + net.remoteName()).constData(),
               O_RDONLY | O_CLOEXEC);
    TestListener listener;
    if (remoteNs < 0 || !listener.listen(139, TestListener::Family::IPv4, &why)) {
        std::printf("bench_blocktable: cannot listen or enter the remote namespace\n");
        return 1;
    }
    DropHelper helper(dropHelperPath());
    KernelBlocks blocks(helper);
    KernelHold holding(helper, blocks);
    uint64_t answered = 0;
    QObject::connect(&holding, &KernelHold::held, [&](const HeldPacket& packet) {
        answered += holding.answerHeld(packet.id, HeldVerdict::Accept) ? 1 : 0;
    });
    BlockSets none;
    none.enforcing = true;
    if (blocks.apply(none) != KernelBlocks::Status::Applied) {
        std::printf("bench_blocktable: the block table is not there\n");
        return 1;
    }
    // The listener's backlog is emptied as the connections come; they are closed after their
    // batch, so that no reset reaches a client before its connect() has returned.
    std::vector<int> accepted;
    QTimer acceptor;
    acceptor.setInterval(1);
    QObject::connect(&acceptor, &QTimer::timeout, [&] {
        for (pollfd waiting{listener.fd(), POLLIN, 0}; ::poll(&waiting, 1, 0) == 1;) {
            const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                break;
            accepted.push_back(fd);
        }
    });
    acceptor.start();
    std::vector<double> heldMs, allowedMs, plainMs;
    BlockSets allowing = none;
    allowing.allow4.resize(1);
    inet_pton(AF_INET, Allowed, &allowing.allow4[0]);
    int failed = 0;
    uint16_t port = 1025;
    for (int done = 0; done < count; done += 10) {
        // Held; settled unheld by the allow set; holding off.
        for (int mode : {0, 1, 2}) {
            const bool on = mode != 2;
            holding.apply(on, 30, HeldVerdict::Refuse);
            if (on && !holding.holding()) {
                std::printf("bench_blocktable held skipped: the kernel holds nothing here\n");
                return 0;
            }
            blocks.apply(mode == 1 ? allowing : none);
            std::vector<double>& into = mode == 0 ? heldMs : mode == 1 ? allowedMs : plainMs;
            std::atomic<bool> finished{false};
            std::thread client([&] {
                if (::setns(remoteNs, CLONE_NEWNET) == 0)
                    for (int i = 0; i < 10; ++i) {
                        const Attempt attempt = connectFrom(Allowed, port++);
                        if (attempt.fd < 0) {
                            ++failed;
                            continue;
                        }
                        into.push_back(attempt.connectMs);
                        closeWithReset(attempt.fd);
                    }
                finished = true;
            });
            while (!finished)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            client.join();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            for (int fd : std::exchange(accepted, {}))
                closeWithReset(fd);
            if (port > 60000)
                port = 1025;
        }
    }
    holding.apply(false, 30, HeldVerdict::Refuse);
    std::printf("%-44s %5s %6s %10s %10s %10s\n", "held SYN round trip", "n", "missed", "median",
                "p95", "max");
    const Summary held = summarize(heldMs, failed);
    const Summary plain = summarize(plainMs);
    printRow("connect, held and accepted by the program", held, "ms");
    const Summary allowed = summarize(allowedMs);
    printRow("connect, allowed address: unheld", allowed, "ms");
    printRow("connect, holding off", plain, "ms");
    std::printf("added by the hold (medians): %.3f ms; answered %llu\n", held.median - plain.median,
                static_cast<unsigned long long>(answered));
    std::printf("allowed unheld / holding off: median %.3f x\n", allowed.median / plain.median);
    blocks.finish();
    return 0;
}

int main(int argc, char** argv)
{
    // The hive in memory, so a commit's fsync does not drown what is measured beside it.
    if (QFile::exists(QStringLiteral("/dev/shm")))
        qputenv("TMPDIR", "/dev/shm");
    QCoreApplication app(argc, argv);
    // "load": the table's load alone.
    if (argc > 1 && std::strcmp(argv[1], "load") == 0)
        return measureLoads();
    if (argc > 1 && std::strcmp(argv[1], "held") == 0)
        return measureHeld(argc > 2 ? std::clamp(std::atoi(argv[2]), 10, 5000) : 300);
    const int perKind = argc > 1 ? std::clamp(std::atoi(argv[1]), 30, 1000) : 60;

    NetnsPair net;
    // With no firewall: the baseline of the allowed UDP flows, and its control.
    NetnsPair barePair;
    NetnsPair control;
    QString why;
    if (!net.setUp(&why) || !net.addRemoteAddress(Polled, &why) ||
        !net.addRemoteAddress(Allowed, &why) || !barePair.setUp(&why) ||
        !barePair.addRemoteAddress(Allowed, &why) || !control.setUp(&why) ||
        !control.addRemoteAddress(Allowed, &why) || !net.enterLocal()) {
        std::printf("bench_blocktable skipped: %s\n", qPrintable(why));
        return 0;
    }
    const int remoteNs =
        ::open(QFile::encodeName(QStringLiteral("/run/netns/") + net.remoteName()).constData(),
               O_RDONLY | O_CLOEXEC);
    TestListener listener;
    if (remoteNs < 0 || !listener.listen(139, TestListener::Family::IPv4, &why)) {
        std::printf("bench_blocktable: cannot listen or enter the remote namespace\n");
        return 1;
    }

    ProgramFolder folder;
    Registry hive(folder.file(QStringLiteral("registry.db")));
    SaveRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, QLatin1String(Blocked),
                 QStringLiteral("1"));
    // The firewall can be taken away (its table goes with its helper) and started again.
    std::optional<DropHelper> helperHolder;
    std::optional<TcpTable> tableHolder;
    std::optional<Firewall> firewallHolder;
    const auto startFirewall = [&] {
        helperHolder.emplace(dropHelperPath());
        tableHolder.emplace(*helperHolder);
        firewallHolder.emplace(AppContext{folder.path(), &hive, &*tableHolder, &*helperHolder});
        firewallHolder->RefreshTable(true);
        if (firewallHolder->kernelBlocks()->status() == KernelBlocks::Status::Applied)
            return true;
        std::printf("bench_blocktable: the block table is not there: %s\n",
                    std::strerror(firewallHolder->kernelBlocks()->error()));
        return false;
    };
    if (!startFirewall())
        return 1;

    // The baseline poller, in this process.
    test::InProcessTable bareTable;
    std::vector<TcpRow> rows;
    uint32_t polled = 0;
    inet_pton(AF_INET, Polled, &polled);
    QTimer bare;
    bare.setInterval(kTickMs);
    QObject::connect(&bare, &QTimer::timeout, [&] { test::bareTick(bareTable, rows, polled); });
    bare.start();

    std::vector<double> refused, handshake, reset;
    int refusedMissed = 0, resetMissed = 0;
    std::string error;
    QEventLoop loop;
    std::thread client([&] {
        if (::setns(remoteNs, CLONE_NEWNET) != 0) {
            error = "cannot enter the remote namespace";
        } else {
            std::mt19937 random{std::random_device{}()};
            std::uniform_int_distribution<int> pauseUs(0, kTickMs * 1000 - 1);
            uint16_t port = 1025;
            for (int i = 0; i < perKind && error.empty(); ++i) {
                for (const char* from : {Blocked, Polled, Allowed}) {
                    std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random) / 4));
                    const Attempt attempt = connectFrom(from, port++);
                    if (from == Blocked) {
                        if (attempt.refused)
                            refused.push_back(attempt.connectMs);
                        else
                            ++refusedMissed;
                    } else if (from == Allowed) {
                        if (attempt.fd >= 0)
                            handshake.push_back(attempt.connectMs);
                    } else if (attempt.fd >= 0) {
                        const ClientEnd end = waitForClientEnd(attempt.fd, kResetWaitMs);
                        if (end == ClientEnd::Reset)
                            reset.push_back(msSince(attempt.connected));
                        else
                            ++resetMissed;
                    }
                    if (attempt.fd >= 0)
                        closeWithReset(attempt.fd);
                }
            }
        }
        QMetaObject::invokeMethod(
            &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    // The firewall's own timer is not needed: its table refuses on its own. Events run so that
    // its log of the refusals is written as in use.
    QTimer drain;
    QObject::connect(&drain, &QTimer::timeout, [&] {
        while (listener.accept(0) >= 0) {
        }
    });
    drain.start(50);
    loop.exec();
    client.join();
    bare.stop();
    if (!error.empty()) {
        std::printf("bench_blocktable: %s\n", error.c_str());
        return 1;
    }

    Firewall& firewall = *firewallHolder;
    DropHelper& helper = *helperHolder;
    std::printf("%-44s %5s %6s %10s %10s %10s\n", "", "n", "missed", "median", "p95", "max");
    const Summary r = summarize(refused, refusedMissed);
    const Summary h = summarize(handshake);
    const Summary b = summarize(reset, resetMissed);
    printRow("blocked: connect() until refused", r, "ms");
    printRow("allowed: connect() until connected", h, "ms");
    printRow("baseline: bare 250 ms poller, until reset", b, "ms");
    if (b.median > 0 && h.median > 0)
        std::printf("refused / bare poller: median %.5f x; refused / plain handshake: %.2f x; "
                    "target < 1 ms (%s)\n\n",
                    r.median / b.median, r.median / h.median,
                    r.median < 1 && refusedMissed == 0 ? "met" : "MISSED");

    // UDP refused: from the remote host's blocked address to a local echo on port 5353, each
    // datagram a new flow.
    const int echo = udpSocket(NetnsPair::LocalAddress, 5353);
    if (echo < 0 || !liftAllIcmpLimits()) {
        std::printf("bench_blocktable: no UDP echo, or the ICMP rate limits stay\n");
        return 1;
    }
    constexpr int kUdpTurns = 10;
    constexpr int kUdpPerTurn = 100;
    std::vector<double> udpRefused;
    int udpMissed = 0;
    for (int turn = 0; turn < kUdpTurns; ++turn) {
        for (const int client :
             udpClients(remoteNs, Blocked, NetnsPair::LocalAddress, kUdpPerTurn)) {
            double ms = 0;
            if (udpExchange(client, echo, 1000, &ms) == UdpEnd::Refused)
                udpRefused.push_back(ms * 1000);
            else
                ++udpMissed;
            ::close(client);
        }
    }
    ::close(echo);
    const Summary ur = summarize(udpRefused, udpMissed);
    printRow("UDP blocked: send() until the ICMP error", ur, "us");
    if (r.median > 0)
        std::printf("UDP refused / TCP refused: median %.2f x\n\n", ur.median / 1000 / r.median);

    // UDP allowed: a new flow's first datagram answered, in the firewall's pair and in the two
    // bare ones by turns; the firewall blocks 203.0.113.7 and, in the second case, a remote and a
    // local port that these flows do not use.
    std::array<UdpPair, 3> pairs; // the firewall's, the baseline, the control
    if (!pairs[0].open(net) || !pairs[1].open(barePair) || !pairs[2].open(control)) {
        std::printf("bench_blocktable: cannot set up the UDP pairs\n");
        return 1;
    }
    std::printf("%-44s %5s %6s %10s %10s %10s\n", "UDP allowed: first datagram answered", "n",
                "missed", "median", "p95", "max");
    for (const bool portRules : {false, true}) {
        if (portRules &&
            (!firewall.rules().set(kBlockRpKey, QStringLiteral("443"), QStringLiteral("1")) ||
             !firewall.rules().set(kBlockLpKey, QStringLiteral("445"), QStringLiteral("1")))) {
            std::printf("bench_blocktable: cannot store the port rules\n");
            return 1;
        }
        std::printf("%s\n", portRules ? "with port rules (remote port 443, local port 445)"
                                      : "no port rules (a blocked address)");
        for (const bool incoming : {true, false}) {
            std::array<std::vector<double>, 3> times;
            std::array<int, 3> missed{};
            for (int turn = 0; turn < kUdpTurns; ++turn) {
                std::array<std::vector<int>, 3> clients;
                for (size_t p = 0; p < pairs.size(); ++p)
                    clients[p] = incoming ? udpClients(pairs[p].remoteNs, Allowed,
                                                       NetnsPair::LocalAddress, kUdpPerTurn)
                                          : udpClients(pairs[p].localNs, NetnsPair::LocalAddress,
                                                       Allowed, kUdpPerTurn);
                for (int i = 0; i < kUdpPerTurn; ++i) {
                    for (size_t k = 0; k < pairs.size(); ++k) {
                        // Each pair goes first as often as the others.
                        const size_t p = (k + size_t(i)) % pairs.size();
                        if (size_t(i) >= clients[p].size()) {
                            ++missed[p];
                            continue;
                        }
                        const int client = clients[p][size_t(i)];
                        double ms = 0;
                        const int answering = incoming ? pairs[p].localEcho : pairs[p].remoteEcho;
                        if (udpExchange(client, answering, 1000, &ms) == UdpEnd::Answered)
                            times[p].push_back(ms * 1000);
                        else
                            ++missed[p];
                        ::close(client);
                    }
                }
                for (size_t p = 0; p < pairs.size(); ++p)
                    for (size_t i = kUdpPerTurn; i < clients[p].size(); ++i)
                        ::close(clients[p][i]);
            }
            const Summary withFirewall = summarize(times[0], missed[0]);
            const Summary baseline = summarize(times[1], missed[1]);
            const Summary second = summarize(times[2], missed[2]);
            printRow(incoming ? "  the remote host's flow in: the firewall's"
                              : "  this computer's flow out: the firewall's",
                     withFirewall, "us");
            printRow("    baseline: no firewall", baseline, "us");
            printRow("    control: no firewall, another pair", second, "us");
            if (baseline.median > 0)
                std::printf("    firewall / no firewall: median %.3f x, p95 %.3f x; control / "
                            "no firewall: median %.3f x, p95 %.3f x\n",
                            withFirewall.median / baseline.median, withFirewall.p95 / baseline.p95,
                            second.median / baseline.median, second.p95 / baseline.p95);
        }
    }
    for (const auto& [key, port] : {std::pair{kBlockRpKey, "443"}, std::pair{kBlockLpKey, "445"}})
        firewall.rules().set(key, QLatin1String(port), QStringLiteral("0"));
    std::printf("\n");

    // A rule stored by another process, seen when a refresh begins.
    Registry other(hive.path());
    // A firewall without a block table, for the cost of a window's write alone.
    Registry plainHive(hive.path());
    Firewall plain(AppContext{folder.path(), &plainHive, &bareTable, nullptr});
    std::printf("%-44s %5s %6s %10s %10s %10s\n", "rule change to kernel", "n", "", "median", "p95",
                "max");
    drop::Connection nobody;
    nobody.family = AF_INET;
    inet_pton(AF_INET, "198.51.100.1", nobody.local.data());
    inet_pton(AF_INET, "203.0.113.250", nobody.remote.data());
    nobody.localPort = htons(4000);
    nobody.remotePort = htons(4001);
    std::vector<double> roundTrips;
    for (int i = 0; i < 200; ++i) {
        int dropError = 0;
        const Clock::time_point start = Clock::now();
        helper.drop(nobody, dropError);
        roundTrips.push_back(msSince(start) * 1000);
    }
    const Summary trip = summarize(roundTrips);
    printRow("baseline: one bare round trip to the helper", trip, "us");
    int filler = 0;
    for (const int perKey : {10, 10000, 100000}) {
        // The store grows to `perKey` block rules under each key, in one transaction.
        std::vector<HiveKey> keys{{kBlockIpKey, {}}, {kBlockRpKey, {}}, {kBlockLpKey, {}}};
        for (; filler < perKey; ++filler) {
            const QString address = QStringLiteral("10.%1.%2.%3")
                                        .arg(filler >> 16 & 255)
                                        .arg(filler >> 8 & 255)
                                        .arg(filler & 255);
            keys[0].values.emplace_back(address, QStringLiteral("1"));
            keys[1].values.emplace_back(QString::number(filler % 65536) + QStringLiteral("x"),
                                        QStringLiteral("1"));
            keys[2].values.emplace_back(QStringLiteral("p") + QString::number(filler),
                                        QStringLiteral("1"));
        }
        other.importKeys(keys);
        firewall.RefreshTable(false);
        // The whole sets go to the kernel between the event loop's turns.
        const Clock::time_point pushed = Clock::now();
        while (firewall.kernelCatchingUp())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const double pushMs = msSince(pushed);
        std::vector<double> sync, write, windowWrite, difference;
        for (int i = 0; i < 60; ++i) {
            // Each rule is stored as a block, then as an allow: every write changes a set.
            const QString rule = QStringLiteral("198.51.100.%1").arg(100 + i / 2 % 50);
            const QString data = i % 2 ? QStringLiteral("0") : QStringLiteral("1");
            // Another process's commit, seen when the next refresh begins.
            other.setValue(kBlockIpKey, rule, data);
            Clock::time_point start = Clock::now();
            firewall.syncKernelBlocks();
            sync.push_back(msSince(start) * 1000);
            // A window's write, through the firewall's rule store: the commit, then the set;
            // and the same write through a firewall without a block table.
            const QString port = QString::number(3000 + i / 2 % 50);
            start = Clock::now();
            firewall.rules().set(kBlockRpKey, port, data);
            windowWrite.push_back(msSince(start) * 1000);
            start = Clock::now();
            plain.rules().set(kBlockLpKey, port, data);
            write.push_back(msSince(start) * 1000);
            difference.push_back(windowWrite.back() - write.back());
        }
        const Summary s = summarize(sync);
        const Summary w = summarize(write);
        const Summary ww = summarize(windowWrite);
        char name[96];
        std::printf("%d rules per key (the whole push, through the helper: %.1f ms)\n", perKey,
                    pushMs);
        printRow("  another process's commit seen to set updated", s, "us");
        std::printf("    ratio to the bare round trip: %.1f x; target < 1 ms (%s)\n",
                    s.median / trip.median, s.median < 1000 ? "met" : "MISSED");
        printRow("  a window's rule: commit and set updated", ww, "us");
        std::snprintf(name, sizeof name, "  baseline: the same without a block table");
        printRow(name, w, "us");
        const double added = summarize(difference).median;
        std::printf("    commit seen to set updated (median of the pairs' differences): %.1f us, "
                    "%.1f x the bare round trip; target < 1 ms (%s)\n",
                    added, added / trip.median, added < 1000 ? "met" : "MISSED");
    }
    firewall.end();

    if (measureLoads() != 0)
        return 1;
    ::close(remoteNs);
    return 0;
}
