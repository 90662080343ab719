// What a tick of the monitor costs in CPU time when the table changes every tick, beside a bare
// poller of our own in the same run.
//
// In a network namespace of the benchmark's own, a second process holds 10,000 loopback TCP
// sockets (5,000 connected pairs on 127.0.0.1 and their listener), as a busy server would. Before
// each round it closes one or two of its connections (the client first, so the client's socket
// lives on in TIME_WAIT) and opens as many new ones: 1.25 a round, which is 300 new connections a
// minute at the monitor's four ticks a second. Then, taking turns in a different order each round:
// - the bare poller: one read of the table, and the drop step as a poller that drops one blocked
//   address does it (no row matches, so nothing is destroyed);
// - the main window's tick, as the running program's timer calls it while the window is closed
//   to the tray: the firewall's refresh (read, compare, the check of the new rows, the program
//   look-up of their sockets in /proc) and the list's update, then the events it leaves. Medium
//   security without auto-accept, an allow rule for 127.0.0.1 and 1,000 program rules, one of
//   them allowing the program that holds the sockets: every new row is looked up in all four
//   rule keys and accepted, so the check runs in full and no alert piles up;
// - the same tick of a window whose process folder is empty, so the share of the program look-up
//   shows;
// - that tick again with the window shown (offscreen), its events including the view's layout and
//   paint;
// - then the first window's next tick, over a table that did not change since its last one.
// Each tick is timed in the process's CPU time (kernel time included). The summary gives the
// medians and their ratios to the bare poller's median.
//
// Usage: bench_tick [rounds, 50 to 5000; default 400]   Needs root.

#include "TestSupport.h"
#include "core/HiveMessages.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"
#include "core/platform/TcpTable.h"
#include "gui/ConnectionListModel.h"
#include "gui/frmMain.h"
#include "gui/frmOptions.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace varnhold;
using namespace varnhold::test;

namespace {

constexpr int kPairs = 5000;
constexpr uint16_t kPort = 40000;
constexpr int kWarmUpRounds = 20;
constexpr int kProgramRules = 1000;
// New connections per round, in turn: 1.25 on average.
constexpr int kOpens[] = {1, 1, 1, 2};

double cpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double wallMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

std::string loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return "?";
    return file.readAll().trimmed().toStdString();
}

// The process that holds the sockets and changes them on request. It is made before any thread
// of this one, so the fork copies nothing but this thread.
class SocketHolder {
public:
    ~SocketHolder()
    {
        if (requests_ >= 0)
            ::close(requests_);
        if (answers_ >= 0)
            ::close(answers_);
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }

    // Starts the holder with `pairs` connected pairs; false when it could not make them.
    bool start(int pairs)
    {
        int requests[2];
        int answers[2];
        if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0)
            return false;
        pid_ = ::fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            ::close(requests[1]);
            ::close(answers[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            _exit(serve(pairs, requests[0], answers[1]));
        }
        ::close(requests[0]);
        ::close(answers[1]);
        requests_ = requests[1];
        answers_ = answers[0];
        char ready = 0;
        return ::read(answers_, &ready, 1) == 1 && ready == 'r';
    }

    // Closes `count` connections and opens as many; false when the holder failed.
    bool churn(int count)
    {
        const char request = char(count);
        char done = 0;
        return ::write(requests_, &request, 1) == 1 && ::read(answers_, &done, 1) == 1 &&
               done == 'd';
    }

private:
    struct Pair {
        int client = -1;
        int server = -1;
    };

    static bool open(int listener, const sockaddr_in& address, Pair& pair)
    {
        pair.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (pair.client < 0 || ::connect(pair.client, reinterpret_cast<const sockaddr*>(&address),
                                         sizeof address) != 0) {
            std::perror("bench_tick: connect");
            return false;
        }
        pair.server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (pair.server < 0) {
            std::perror("bench_tick: accept");
            return false;
        }
        return true;
    }

    static int serve(int pairs, int requests, int answers)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 4096) != 0) {
            std::perror("bench_tick: listen");
            return 1;
        }
        std::vector<Pair> made(static_cast<size_t>(pairs));
        for (Pair& pair : made) {
            if (!open(listener, address, pair))
                return 1;
        }
        char answer = 'r';
        if (::write(answers, &answer, 1) != 1)
            return 1;
        std::mt19937 random(4);
        std::uniform_int_distribution<size_t> pick(0, made.size() - 1);
        char request = 0;
        while (::read(requests, &request, 1) == 1) {
            for (int i = 0; i < request; ++i) {
                Pair& pair = made[pick(random)];
                // The client closes first: its socket stays in TIME_WAIT, the server's is gone.
                ::close(pair.client);
                ::close(pair.server);
                if (!open(listener, address, pair))
                    return 1;
            }
            answer = 'd';
            if (::write(answers, &answer, 1) != 1)
                return 1;
        }
        return 0;
    }

    pid_t pid_ = -1;
    int requests_ = -1;
    int answers_ = -1;
};

// The hive of one window: Medium security, no auto-accept, 127.0.0.1 allowed and the address the
// bare poller drops blocked, and 1,000 program rules: the holder's own program (this benchmark's
// executable) allowed, 999 others blocked.
bool fillHive(Registry& hive)
{
    std::vector<HiveKey> programs{{kBlockAppKey, {}}};
    programs.front().values.emplace_back(
        QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(), QStringLiteral("0"));
    for (int i = 1; i < kProgramRules; ++i)
        programs.front().values.emplace_back(
            QStringLiteral("/opt/vendor%1/bin/program-%2").arg(i % 37).arg(i), QStringLiteral("1"));
    if (!hive.importKeys(programs)) {
        std::printf("bench_tick: cannot fill the hive: %s\n",
                    qPrintable(describeHiveProblem(hive.problem())));
        return false;
    }
    const struct {
        const QString& key;
        const char* name;
        const char* data;
    } values[] = {{kOptionsKey, "seclvl", "2"},
                  {kOptionsKey, "subnet", "0"},
                  {kBlockIpKey, "127.0.0.1", "0"},
                  {kBlockIpKey, "203.0.113.7", "1"}};
    for (const auto& value : values) {
        if (!SaveRegValue(hive, HKEY_LOCAL_MACHINE, value.key, QString::fromLatin1(value.name),
                          QString::fromLatin1(value.data))) {
            std::printf("bench_tick: cannot fill the hive: %s\n",
                        qPrintable(describeHiveProblem(hive.problem())));
            return false;
        }
    }
    return true;
}

// A main window as the program runs it, over the real table, its timer stopped so that the
// benchmark calls its ticks.
struct Window {
    ProgramFolder folder;
    Registry hive{folder.file(QStringLiteral("registry.db"))};
    TcpTable table;
    AppContext ctx;
    std::unique_ptr<frmMain> main;

    explicit Window(const QString& procRoot) : ctx{folder.path(), &hive, &table, nullptr, procRoot} {}
    bool load(bool shown)
    {
        if (!fillHive(hive))
            return false;
        main = std::make_unique<frmMain>(ctx);
        main->Load();
        main->tmrRefresh->stop();
        if (!shown)
            main->hide();
        settle();
        return true;
    }
    // The events a tick leaves: the view's layout, then its paint.
    static void settle()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
    void tick()
    {
        main->RefreshTable(false);
        settle();
    }
};

// The bare poller: a read, and a drop of every row of one blocked address.
struct BarePoller {
    TcpTable table;
    std::vector<TcpRow> rows;
    uint32_t blocked = 0;
    long drops = 0;

    BarePoller() { inet_pton(AF_INET, "203.0.113.7", &blocked); }
    void tick()
    {
        drops += bareTick(table, rows, blocked);
        Window::settle();
    }
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    const auto middle = values.begin() + qsizetype(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

struct Series {
    const char* what;
    std::vector<double> cpu;
    std::vector<double> wall;
};

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 400;
    if (rounds < 50 || rounds > 5000) {
        std::printf("usage: bench_tick [rounds, 50 to 5000]\n");
        return 2;
    }
    if (!enterOwnNetworkNamespace())
        return 1;
    raiseDescriptorLimit();
    SocketHolder holder;
    if (!holder.start(kPairs)) {
        std::printf("bench_tick: the socket holder could not make %d connections\n", kPairs);
        return 1;
    }

    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const std::string loadBefore = loadAverage();
    QTemporaryDir noProcesses;
    Window window(QStringLiteral("/proc"));
    Window blind(noProcesses.path());
    Window shown(noProcesses.path());
    if (!window.load(false) || !blind.load(false) || !shown.load(true))
        return 1;
    if (window.main->options()->level() != SecurityLevel::Medium ||
        window.main->options()->autoAccept()) {
        std::printf("bench_tick: the window is not at Medium security without auto-accept\n");
        return 1;
    }
    BarePoller bare;
    bare.tick();
    const size_t rowsBefore = bare.rows.size();

    Series bareTicks{"bare poller (read + drop step)", {}, {}};
    Series changing{"firewall + list, table changed", {}, {}};
    Series changingBlind{"  without the program look-up", {}, {}};
    Series changingShown{"  without it, window shown (+ paint)", {}, {}};
    Series unchanged{"firewall + list, table unchanged", {}, {}};
    long notChanged = 0;   // changing ticks that found no change
    long notUnchanged = 0; // unchanged ticks that found one
    quint64 checks = 0;
    for (int round = 0; round < kWarmUpRounds + rounds; ++round) {
        if (!holder.churn(kOpens[round % 4])) {
            std::printf("bench_tick: the socket holder failed\n");
            return 1;
        }
        const bool measured = round >= kWarmUpRounds;
        const auto timed = [&](Series& series, auto&& tick) {
            const double cpu = cpuMs();
            const double wall = wallMs();
            tick();
            if (measured) {
                series.cpu.push_back(cpuMs() - cpu);
                series.wall.push_back(wallMs() - wall);
            }
        };
        const quint64 rebuilds = window.main->rebuildCount();
        const quint64 checksBefore = window.main->checkCount();
        for (int turn = 0; turn < 4; ++turn) {
            switch ((round + turn) % 4) {
            case 0:
                timed(bareTicks, [&] { bare.tick(); });
                break;
            case 1:
                timed(changing, [&] { window.tick(); });
                break;
            case 2:
                timed(changingBlind, [&] { blind.tick(); });
                break;
            case 3:
                timed(changingShown, [&] { shown.tick(); });
                break;
            }
        }
        if (window.main->rebuildCount() == rebuilds)
            ++notChanged;
        if (measured)
            checks += window.main->checkCount() - checksBefore;
        const quint64 changedRebuilds = window.main->rebuildCount();
        timed(unchanged, [&] { window.tick(); });
        if (window.main->rebuildCount() != changedRebuilds)
            ++notUnchanged;
    }

    // The tick did its work: every row listed, nothing alerted or dropped.
    int listed = 0;
    for (const TcpRow& row : bare.rows)
        listed += row.state != TcpListen;
    if (window.main->alertQueue().AlertCount() != 0 || bare.drops != 0 ||
        window.main->listModel()->rowCount() != listed) {
        std::printf("bench_tick: the window alerted, or its list does not hold the table\n");
        return 1;
    }

    const double bareMedian = median(bareTicks.cpu);
    std::printf("%d rounds after %d of warm-up; %zu sockets at the start, %zu at the end "
                "(TIME_WAIT rows included)\n",
                rounds, kWarmUpRounds, rowsBefore, bare.rows.size());
    std::printf("load average before: %s; after: %s\n", loadBefore.c_str(), loadAverage().c_str());
    std::printf("rows checked per changing tick: %.2f; changing ticks that found no change: %ld; "
                "unchanged ticks that found one: %ld\n\n",
                double(checks) / rounds, notChanged, notUnchanged);
    std::printf("%-36s %10s %10s %10s %12s\n", "CPU time per tick, ms", "median", "p90",
                "wall med.", "ratio (med.)");
    for (const Series* series :
         {&bareTicks, &changing, &changingBlind, &changingShown, &unchanged}) {
        std::printf("%-36s %10.3f %10.3f %10.3f %11.2fx\n", series->what, median(series->cpu),
                    percentile(series->cpu, 0.9), median(series->wall),
                    bareMedian > 0 ? median(series->cpu) / bareMedian : 0.0);
    }
    std::printf("\ntargets: table changed <= 1.2 x the bare poller (%s); unchanged about 1 x "
                "(%.2f x)\n",
                median(changing.cpu) <= 1.2 * bareMedian ? "met" : "MISSED",
                median(unchanged.cpu) / bareMedian);
    return 0;
}
