// How long a blocked connection lives, and what the drop helper's pipe costs.
//
// A remote host in a namespace of its own (203.0.113.7) connects, one connection after another
// from a new port each time, to a listener on local port 139; each sample is the time from the
// client's connect() returning to the client seeing the reset. Measured for the real main window
// (its 250 ms timer, the real TCP table, a block rule for 203.0.113.7) dropping through the drop
// helper, as the program does; in the same run for the same window dropping in this process (as
// the program did before the helper); and for a bare poller on its own 250 ms timer that only
// reads the table and drops the rows of 203.0.113.7 in this process. The three take turns in
// blocks, so a drift of the machine touches all alike.
//
// Then the drop alone: the time of one drop of a live loopback connection through the helper's
// pipe, and of the same lookup and destroy in this process, taking turns.
//
// Usage: bench_droplatency [connections per side, 50 to 2000; default 60]
//        bench_droplatency --drops   (the drop alone)
// Needs root.

#include "BenchFigures.h"
#include "NetnsPair.h"
#include "TestSupport.h"
#include "core/HiveMessages.h"
#include "core/modReg.h"
#include "core/platform/DropHelper.h"
#include "core/platform/Registry.h"
#include "shared/SockDiag.h"
#include "core/platform/TcpTable.h"
#include "gui/frmMain.h"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <random>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace varnhold;
using namespace varnhold::test;

namespace {

using bench::median;

using Clock = std::chrono::steady_clock;

constexpr int kBlock = 10;         // connections per turn
constexpr int kTickMs = 250;       // the poller's interval, as the main window's
constexpr int kResetWaitMs = 2000; // a connection not reset by then counts as missed

constexpr int kDropSamples = 400;    // drops of the round-trip measure, per side
constexpr int kRefreshSamples = 200; // connections of the one-refresh measure, per side

struct Sample {
    double ms = 0;
    bool reset = false;
};

// Connects 203.0.113.7:fromPort to 198.51.100.1:139 from the calling thread's namespace;
// the descriptor, or -1 with the reason in `why`.
int connectFrom(uint16_t fromPort, std::string& why)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const int on = 1;
    const timeval limit{3, 0};
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(fromPort);
    inet_pton(AF_INET, NetnsPair::RemoteAddress, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(139);
    inet_pton(AF_INET, NetnsPair::LocalAddress, &to.sin_addr);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        why = std::string("connect from port ") + std::to_string(fromPort) + ": " +
              std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// One turn of the remote host, on a thread inside the remote namespace: `count` connections
// from ports firstPort, firstPort + 1, ..., each after a random pause of up to one tick so it
// lands at a random point of the tick.
void clientTurn(int remoteNs, uint16_t firstPort, int count, TestListener& listener,
                std::vector<Sample>& samples, std::string& error)
{
    if (::setns(remoteNs, CLONE_NEWNET) != 0) {
        error = std::string("cannot enter the remote namespace: ") + std::strerror(errno);
        return;
    }
    std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pauseUs(0, kTickMs * 1000 - 1);
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
        const int fd = connectFrom(static_cast<uint16_t>(firstPort + i), error);
        if (fd < 0)
            return;
        const Clock::time_point connected = Clock::now();
        const ClientEnd end = waitForClientEnd(fd, kResetWaitMs);
        const Clock::time_point ended = Clock::now();
        // Take the server's side off the accept queue only now, so it cannot delay the wait.
        while (listener.accept(0) >= 0) {
        }
        samples.push_back({std::chrono::duration<double, std::milli>(ended - connected).count(),
                           end == ClientEnd::Reset});
        if (end == ClientEnd::Reset)
            ::close(fd);
        else
            closeWithReset(fd);
    }
}

struct Summary {
    int count = 0;
    int missed = 0;
    double median = 0, p95 = 0, min = 0, max = 0, mean = 0;
};

// Nearest-rank percentiles over the connections that were reset; a missed one counts as the
// full wait.
Summary summarize(const std::vector<Sample>& samples)
{
    Summary s;
    std::vector<double> ms;
    for (const Sample& sample : samples) {
        ms.push_back(sample.reset ? sample.ms : double(kResetWaitMs));
        s.missed += sample.reset ? 0 : 1;
    }
    s.count = int(ms.size());
    if (ms.empty())
        return s;
    std::sort(ms.begin(), ms.end());
    auto rank = [&](double p) { return ms[size_t(std::max(1.0, std::ceil(p * ms.size())) - 1)]; };
    s.median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
    s.p95 = rank(0.95);
    s.min = ms.front();
    s.max = ms.back();
    for (double v : ms)
        s.mean += v / ms.size();
    return s;
}

void printRow(const char* name, const Summary& s)
{
    std::printf("%-30s %5d %6d %9.1f %9.1f %9.1f %9.1f %9.1f\n", name, s.count, s.missed, s.median,
                s.p95, s.mean, s.min, s.max);
}

// The floor of any round trip through a pipe on this machine: a forked child that answers each
// request-sized write with an answer-sized one. Times in µs.
std::vector<double> measurePipeFloor()
{
    int requests[2], answers[2];
    std::vector<double> times;
    if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0)
        return times;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(requests[1]);
        ::close(answers[0]);
        char request[sizeof(drop::Request)];
        const drop::Answer answer;
        while (::read(requests[0], request, sizeof request) == ssize_t(sizeof request))
            if (::write(answers[1], &answer, sizeof answer) != ssize_t(sizeof answer))
                break;
        ::_exit(0);
    }
    ::close(requests[0]);
    ::close(answers[1]);
    const drop::Request request;
    drop::Answer answer;
    for (int i = 0; child > 0 && i < kDropSamples; ++i) {
        const Clock::time_point start = Clock::now();
        if (::write(requests[1], &request, sizeof request) != ssize_t(sizeof request) ||
            ::read(answers[0], &answer, sizeof answer) != ssize_t(sizeof answer))
            break;
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ::close(requests[1]);
    ::close(answers[0]);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    return times;
}

// One drop of a live loopback connection per sample, through the helper and in this process
// by turns; the server side of each connection is dropped by its cookie. Times in µs.
bool measureDrops(std::vector<double>& throughHelper, std::vector<double>& inProcess,
                  std::string& error)
{
    const int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listenFd, 64) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        error = std::string("loopback listener: ") + std::strerror(errno);
        return false;
    }
    DropHelper helper(dropHelperPath());
    if (!helper.start()) {
        error = std::string("cannot start the drop helper: ") + std::strerror(helper.lastError());
        return false;
    }
    sockdiag::DiagSocket socket;
    for (int i = 0; i < 2 * kDropSamples; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0 ||
            ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            error = std::string("loopback connect: ") + std::strerror(errno);
            return false;
        }
        const int server = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        sockaddr_in local{}, remote{};
        socklen_t size = sizeof local;
        ::getsockname(server, reinterpret_cast<sockaddr*>(&local), &size);
        size = sizeof remote;
        ::getpeername(server, reinterpret_cast<sockaddr*>(&remote), &size);
        uint64_t cookie = 0;
        socklen_t cookieSize = sizeof cookie;
        ::getsockopt(server, SOL_SOCKET, SO_COOKIE, &cookie, &cookieSize);
        drop::Connection connection;
        connection.family = AF_INET;
        std::memcpy(connection.local.data(), &local.sin_addr, 4);
        std::memcpy(connection.remote.data(), &remote.sin_addr, 4);
        connection.localPort = local.sin_port;
        connection.remotePort = remote.sin_port;
        connection.cookie = cookie;

        int dropError = 0;
        const bool viaHelper = i % 2 == 0;
        const Clock::time_point start = Clock::now();
        const drop::Outcome outcome =
            viaHelper ? helper.drop(connection, dropError)
                      : sockdiag::destroyConnection(socket, connection, dropError);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        ::close(server);
        ::close(client);
        if (outcome != drop::Outcome::Dropped) {
            error = "a drop of the round-trip measure failed";
            return false;
        }
        (viaHelper ? throughHelper : inProcess).push_back(us);
    }
    ::close(listenFd);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const bool dropsOnly = argc > 1 && std::strcmp(argv[1], "--drops") == 0;
    int perSide = 60;
    if (argc > 1 && !dropsOnly)
        perSide = std::clamp(std::atoi(argv[1]), 50, 2000);
    perSide = (perSide + kBlock - 1) / kBlock * kBlock;

    NetnsPair net;
    QString why;
    if (!net.setUp(&why) || !net.enterLocal()) {
        std::printf("bench_droplatency skipped: %s\n",
                    why.isEmpty() ? "cannot enter the local namespace" : qPrintable(why));
        return 0;
    }
    const int remoteNs =
        ::open(QFile::encodeName(QStringLiteral("/run/netns/") + net.remoteName()).constData(),
               O_RDONLY | O_CLOEXEC);
    if (remoteNs < 0) {
        std::printf("bench_droplatency: cannot open the remote namespace: %s\n",
                    std::strerror(errno));
        return 1;
    }

    std::vector<Sample> firewall, inProcessFirewall, poller, refreshHelper, refreshInProcess;
    std::string error;
    if (!dropsOnly) {
        TestListener listener;
        if (!listener.listen(139, TestListener::Family::IPv4, &why)) {
            std::printf("bench_droplatency: %s\n", qPrintable(why));
            return 1;
        }

        // The firewall as the program runs it, in the local namespace.
        ProgramFolder folder;
        Registry hive(folder.file(QStringLiteral("registry.db")));
        if (!SaveRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey,
                          QString::fromLatin1(NetnsPair::RemoteAddress), QStringLiteral("1"))) {
            std::printf("bench_droplatency: cannot store the block rule: %s\n",
                        qPrintable(describeHiveProblem(hive.problem())));
            return 1;
        }
        // The table's netlink socket and the helper belong to this thread's namespace, the
        // local one.
        DropHelper helper(dropHelperPath());
        TcpTable table(helper);
        AppContext ctx{folder.path(), &hive, &table};
        frmMain main(ctx);
        main.Load();
        // The same window, dropping in this process.
        InProcessTable inProcessTable;
        AppContext inProcessCtx{folder.path(), &hive, &inProcessTable};
        frmMain inProcessMain(inProcessCtx);
        inProcessMain.Load();
        inProcessMain.tmrRefresh->stop();

        // The baseline: read the table and drop the remote host's rows, nothing else.
        InProcessTable bareTable;
        std::vector<TcpRow> rows;
        uint32_t blocked = 0;
        inet_pton(AF_INET, NetnsPair::RemoteAddress, &blocked);
        QTimer bare;
        bare.setInterval(kTickMs);
        QObject::connect(&bare, &QTimer::timeout, [&] { bareTick(bareTable, rows, blocked); });

        uint16_t port = 1025;
        for (int turn = 0; turn < 3 * perSide / kBlock && error.empty(); ++turn) {
            const int side = turn % 3;
            bare.stop();
            main.tmrRefresh->stop();
            inProcessMain.tmrRefresh->stop();
            if (side == 0)
                main.tmrRefresh->start();
            else if (side == 1)
                inProcessMain.tmrRefresh->start();
            else
                bare.start();
            std::vector<Sample> samples;
            QEventLoop loop;
            // The main thread runs the event loop (and with it the timers) while the remote
            // host connects.
            std::thread client([&] {
                clientTurn(remoteNs, port, kBlock, listener, samples, error);
                QMetaObject::invokeMethod(
                    &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
            });
            loop.exec();
            client.join();
            port = static_cast<uint16_t>(port + kBlock);
            auto& into = side == 0 ? firewall : side == 1 ? inProcessFirewall : poller;
            into.insert(into.end(), samples.begin(), samples.end());
        }
        main.tmrRefresh->stop();
        inProcessMain.tmrRefresh->stop();
        bare.stop();
        if (main.checkCount() == 0 || inProcessMain.checkCount() == 0)
            error = "a main window checked no connection";

        // Without the timer's wait: one refresh as soon as the handshake is done, by the two
        // windows in turn, so what differs is the drop alone.
        for (int i = 0; i < 2 * kRefreshSamples && error.empty(); ++i) {
            frmMain& window = i % 2 == 0 ? main : inProcessMain;
            std::atomic<bool> connected{false};
            Sample sample;
            std::thread client([&] {
                if (::setns(remoteNs, CLONE_NEWNET) != 0) {
                    error = "cannot enter the remote namespace";
                    connected = true;
                    return;
                }
                const int fd = connectFrom(port, error);
                const Clock::time_point start = Clock::now();
                connected = true;
                if (fd < 0)
                    return;
                const ClientEnd end = waitForClientEnd(fd, kResetWaitMs);
                sample = {std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                          end == ClientEnd::Reset};
                if (end == ClientEnd::Reset)
                    ::close(fd);
                else
                    closeWithReset(fd);
            });
            while (!connected) {
            }
            if (error.empty())
                window.RefreshTable(false);
            client.join();
            while (listener.accept(0) >= 0) {
            }
            port = static_cast<uint16_t>(port + 1);
            (i % 2 == 0 ? refreshHelper : refreshInProcess).push_back(sample);
        }
    }
    std::vector<double> throughHelper, inProcess;
    if (error.empty())
        measureDrops(throughHelper, inProcess, error);
    ::close(remoteNs);
    if (!error.empty()) {
        std::printf("bench_droplatency: %s\n", error.c_str());
        return 1;
    }

    const Summary f = summarize(firewall);
    const Summary i = summarize(inProcessFirewall);
    const Summary b = summarize(poller);
    if (!dropsOnly) {
        std::printf("time from connect() returning to the client seeing the reset, in ms\n");
        std::printf("%-30s %5s %6s %9s %9s %9s %9s %9s\n", "", "conns", "missed", "median", "p95",
                    "mean", "min", "max");
        printRow("firewall, drop through helper", f);
        printRow("firewall, drop in process", i);
        printRow("baseline (bare poller)", b);
        if (i.median > 0 && i.p95 > 0)
            std::printf("ratio helper / in process: median %.3f x, p95 %.3f x (target <= 1.05 x)\n",
                        f.median / i.median, f.p95 / i.p95);
        if (b.median > 0 && b.p95 > 0)
            std::printf("ratio firewall / baseline: median %.2f x, p95 %.2f x\n",
                        f.median / b.median, f.p95 / b.p95);
        const Summary rh = summarize(refreshHelper);
        const Summary ri = summarize(refreshInProcess);
        std::printf("\nthe same with one refresh right after the handshake, no timer, in ms\n");
        printRow("firewall, drop through helper", rh);
        printRow("firewall, drop in process", ri);
        if (ri.median > 0 && ri.p95 > 0)
            std::printf("ratio helper / in process: median %.3f x, p95 %.3f x (target <= 1.05 x)\n",
                        rh.median / ri.median, rh.p95 / ri.p95);
    }
    const double helperUs = median(throughHelper);
    const double inProcessUs = median(inProcess);
    const double floorUs = median(measurePipeFloor());
    std::printf("\none drop of a live loopback connection, median of %d each, in us\n",
                kDropSamples);
    std::printf("%-30s %9.1f\n%-30s %9.1f\n%-30s %9.1f\n", "through the helper's pipe", helperUs,
                "in this process", inProcessUs, "a bare pipe round trip", floorUs);
    if (inProcessUs > 0)
        std::printf("ratio helper / in process: %.2f x; the pipe's share: %.1f us; target for "
                    "the round trip: < 50 us (%s)\n",
                    helperUs / inProcessUs, helperUs - inProcessUs,
                    helperUs < 50 ? "met" : "MISSED");
    if (!dropsOnly)
        std::printf("targets for the firewall: median <= 150 ms (%s), p95 <= 275 ms (%s)%s\n",
                    f.median <= 150 ? "met" : "MISSED", f.p95 <= 275 ? "met" : "MISSED",
                    f.missed ? ", and some connections were never reset" : "");
    return 0;
}
