// How long a blocked connection lives. A remote host in a namespace of its own (203.0.113.7)
// connects, one connection after another from a new port each time, to a listener on local
// port 139; each sample is the time from the client's connect() returning to the client seeing
// the reset. Measured for the real main window (its 250 ms timer, the real TCP table, a block
// rule for 203.0.113.7) and, in the same run, for a bare poller on its own 250 ms timer that
// only reads the table and drops the rows of 203.0.113.7. The two take turns in blocks, so
// a drift of the machine touches both alike.
//
// Usage: bench_droplatency [connections per side, 50 to 2000; default 60]. Needs root.

#include "NetnsPair.h"
#include "TestSupport.h"
#include "gui/frmMain.h"
#include "core/platform/Registry.h"
#include "core/platform/TcpTable.h"
#include "core/modReg.h"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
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
#include <thread>
#include <unistd.h>
#include <vector>

using namespace varnhold;
using namespace varnhold::test;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBlock = 10;         // connections per turn
constexpr int kTickMs = 250;       // the poller's interval, as the main window's
constexpr int kResetWaitMs = 2000; // a connection not reset by then counts as missed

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
    std::printf("%-26s %5d %6d %9.1f %9.1f %9.1f %9.1f %9.1f\n", name, s.count, s.missed, s.median,
                s.p95, s.mean, s.min, s.max);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int perSide = 60;
    if (argc > 1)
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

    std::vector<Sample> firewall, poller;
    std::string error;
    {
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
                        qPrintable(hive.problem()));
            return 1;
        }
        TcpTable table; // its netlink socket opens in this thread's namespace, the local one
        AppContext ctx{folder.path(), &hive, &table};
        frmMain main(ctx);
        main.Load();

        // The baseline: read the table and drop the remote host's rows, nothing else.
        TcpTable bareTable;
        std::vector<TcpRow> rows;
        uint32_t blocked = 0;
        inet_pton(AF_INET, NetnsPair::RemoteAddress, &blocked);
        QTimer bare;
        bare.setInterval(kTickMs);
        QObject::connect(&bare, &QTimer::timeout, [&] {
            if (!bareTable.read(rows))
                return;
            for (const TcpRow& row : rows)
                if (row.remoteAddr == blocked && row.state != TcpListen)
                    bareTable.drop(row);
        });

        uint16_t port = 1025;
        for (int turn = 0; turn < 2 * perSide / kBlock && error.empty(); ++turn) {
            const bool firewallTurn = turn % 2 == 0;
            if (firewallTurn) {
                bare.stop();
                main.tmrRefresh->start();
            } else {
                main.tmrRefresh->stop();
                bare.start();
            }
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
            auto& into = firewallTurn ? firewall : poller;
            into.insert(into.end(), samples.begin(), samples.end());
        }
        main.tmrRefresh->stop();
        bare.stop();
        if (main.checkCount() == 0)
            error = "the main window checked no connection";
    }
    ::close(remoteNs);
    if (!error.empty()) {
        std::printf("bench_droplatency: %s\n", error.c_str());
        return 1;
    }

    const Summary f = summarize(firewall);
    const Summary b = summarize(poller);
    std::printf("time from connect() returning to the client seeing the reset, in ms\n");
    std::printf("%-26s %5s %6s %9s %9s %9s %9s %9s\n", "", "conns", "missed", "median", "p95",
                "mean", "min", "max");
    printRow("firewall (frmMain)", f);
    printRow("baseline (bare poller)", b);
    if (b.median > 0 && b.p95 > 0)
        std::printf("ratio firewall / baseline: median %.2f x, p95 %.2f x\n", f.median / b.median,
                    f.p95 / b.p95);
    std::printf("targets for the firewall: median <= 150 ms (%s), p95 <= 275 ms (%s)%s\n",
                f.median <= 150 ? "met" : "MISSED", f.p95 <= 275 ? "met" : "MISSED",
                f.missed ? ", and some connections were never reset" : "");
    return 0;
}
