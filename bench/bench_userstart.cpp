// What a user with a big block list meets: the program's start (the process started until its
// main window is shown), what it holds once its block table is loaded, and the toolbar's "stop"
// pressed twice until the checks run again; with an empty hive and with 100,000 rules under each
// block key (100,000 IPv6 addresses; every port and 34,465 names no port has under each port
// key), and a third kind with 1,000 program rules, runs of the three kinds taking turns in one
// run.
//
// Each run is a process of its own, started fresh from this program: it enters a network
// namespace of its own with its loopback up (its block table refuses nothing outside it), then
// starts as the program does (hive, drop helper, splash, main window) on the Qt platform the
// environment names (QT_QPA_PLATFORM; offscreen when it names none, so that the benchmark runs
// under Xvfb with xcb as well), in a program folder of its own. Besides the user's figures it
// reports how long the block table took to load after the window was shown, and the longest the
// event loop went without turning meanwhile (what a tick, a drop, an alert or a second start could
// have waited). Last, the toolbar's "block" button pressed for the first time, until the Block page
// is painted with its lists read. The engine's own cost of the rules, without windows or table, is
// bench_rulememory's.
//
// Then, with the empty hive and with the third kind's hive (1,000 program rules blocking
// /opt/bench/program-N, and one allowing this benchmark's own executable), the CPU time of the
// program's tick as its timer runs it with the window shown: a second process of the run, in its
// namespace, holds 2,000 connected pairs on 127.0.0.1 and their listener, and 127.0.0.1 is allowed
// by an address rule, so nothing alerts and every new connection is checked in full (its program's
// rule read last) and accepted. First over an unchanging table, then while the holder closes 5 of
// its connections after every tick (the client first, so its socket stays in TIME_WAIT) and opens 5
// new ones: 1,200 new connections a minute, the changing tick. Each is the process's CPU time (all
// its threads, kernel time included; the holder's own work is not in it) over 40 ticks, about 10 s,
// divided by the ticks. The 100,000-rule kind does not run it (it would make each of its runs some
// 25 s longer), and the start figures are given for the empty and the 100,000-rule kinds only.
//
// Usage: bench_userstart [runs of each kind, 1 to 20; default 3]   Needs root.
//   Under Xvfb:  Xvfb :77 -screen 0 1280x1024x24 &
//                DISPLAY=:77 QT_QPA_PLATFORM=xcb bench_userstart 3

#include "BenchFigures.h"
#include "TestSupport.h"
#include "core/AppContext.h"
#include "core/Firewall.h"
#include "core/modReg.h"
#include "core/platform/DropHelper.h"
#include "core/platform/Registry.h"
#include "core/platform/TcpTable.h"
#include "gui/frmMain.h"
#include "gui/frmOptions.h"
#include "gui/frmSplash.h"

#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <random>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace varnhold;
using namespace varnhold::test;

namespace {

using bench::median;
using bench::residentKiB;

constexpr int kRules = 100000;
constexpr int kProgramRules = 1000;
constexpr int kPairs = 2000;
constexpr uint16_t kPort = 40000;
constexpr int kChurn = 5;       // connections closed and opened after each changing tick
constexpr int kTicks = 40;      // ticks measured, each way
constexpr int kSettleTicks = 8; // ticks let pass after the pairs are opened

double monotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Runs the event loop until `done` holds (or `limitMs` passed); returns the longest gap between
// two turns of a 1 ms timer meanwhile, in milliseconds.
template <typename Done> double runUntil(Done done, int limitMs)
{
    QTimer turn;
    turn.setInterval(1);
    double last = monotonicSeconds();
    double longest = 0;
    QObject::connect(&turn, &QTimer::timeout, [&] {
        const double now = monotonicSeconds();
        longest = std::max(longest, now - last);
        last = now;
    });
    turn.start();
    QElapsedTimer limit;
    limit.start();
    while (!done() && limit.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    return longest * 1000;
}

double cpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// The process that holds the loopback connections of the tick figures and changes them on
// request. It is started before any thread of the run, so the fork copies nothing but that one.
class SocketHolder {
public:
    ~SocketHolder() { stop(); }

    bool start()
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
            // Standard output carries the run's figures to the benchmark: not this process's.
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null >= 0)
                ::dup2(null, 1);
            raiseDescriptorLimit();
            _exit(serve(requests[0], answers[1]));
        }
        ::close(requests[0]);
        ::close(answers[1]);
        requests_ = requests[1];
        answers_ = answers[0];
        return true;
    }

    // Opens the pairs; false when the holder failed.
    bool open() { return ask(0); }
    // Closes `count` connections and opens as many; false when the holder failed.
    bool churn(int count) { return ask(char(count)); }

    void stop()
    {
        if (requests_ >= 0)
            ::close(requests_);
        if (answers_ >= 0)
            ::close(answers_);
        requests_ = answers_ = -1;
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    struct Pair {
        int client = -1;
        int server = -1;
    };

    bool ask(char request)
    {
        char done = 0;
        return ::write(requests_, &request, 1) == 1 && ::read(answers_, &done, 1) == 1 &&
               done == 'd';
    }

    static bool connectPair(int listener, const sockaddr_in& address, Pair& pair)
    {
        pair.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (pair.client < 0 || ::connect(pair.client, reinterpret_cast<const sockaddr*>(&address),
                                         sizeof address) != 0) {
            std::perror("bench_userstart: connect");
            return false;
        }
        pair.server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (pair.server < 0) {
            std::perror("bench_userstart: accept");
            return false;
        }
        return true;
    }

    static int serve(int requests, int answers)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int listener = -1;
        std::vector<Pair> made;
        std::mt19937 random(4);
        char request = 0;
        while (::read(requests, &request, 1) == 1) {
            if (request == 0 && listener < 0) {
                listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const int on = 1;
                if (listener < 0 ||
                    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
                    ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
                        0 ||
                    ::listen(listener, 4096) != 0) {
                    std::perror("bench_userstart: listen");
                    return 1;
                }
                made.resize(kPairs);
                for (Pair& pair : made) {
                    if (!connectPair(listener, address, pair))
                        return 1;
                }
            } else if (request > 0 && !made.empty()) {
                std::uniform_int_distribution<size_t> pick(0, made.size() - 1);
                for (int i = 0; i < request; ++i) {
                    Pair& pair = made[pick(random)];
                    // The client closes first: its socket stays in TIME_WAIT, the server's is gone.
                    ::close(pair.client);
                    ::close(pair.server);
                    if (!connectPair(listener, address, pair))
                        return 1;
                }
            } else {
                return 1;
            }
            const char answer = 'd';
            if (::write(answers, &answer, 1) != 1)
                return 1;
        }
        return 0;
    }

    pid_t pid_ = -1;
    int requests_ = -1;
    int answers_ = -1;
};

// The tick figures of one run: CPU ms per tick over an unchanging and over a changing table,
// the rows checked per changing tick, and the alerts raised meanwhile.
struct TickFigures {
    double unchanging = -1;
    double changing = -1;
    double checks = -1;
    int alerts = -1;
};

TickFigures measureTicks(frmMain* main, SocketHolder& holder)
{
    TickFigures figures;
    Firewall& firewall = main->firewall();
    if (!firewall.rules().set(kBlockIpKey, QStringLiteral("127.0.0.1"), QStringLiteral("0")) ||
        !holder.open()) {
        std::fprintf(stderr, "bench_userstart: cannot make the connections\n");
        return figures;
    }
    auto* refresh = main->findChild<QTimer*>(QStringLiteral("tmrRefresh"));
    // Connected after the window's own slot: runs right after each tick.
    int ticks = 0;
    bool churning = false;
    bool failed = false;
    QMetaObject::Connection counting = QObject::connect(refresh, &QTimer::timeout, [&] {
        ++ticks;
        if (churning && !holder.churn(kChurn))
            failed = true;
    });
    // Ticks `count` ticks; returns the CPU ms from right after one tick until right after the
    // `count`th one after it.
    const auto measure = [&](int count) {
        const int from = ticks + 1;
        double started = -1;
        while (ticks < from + count && !failed) {
            // Blocks until the next event: the timed overload would not wait, and its turning
            // would be in the CPU time.
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            if (started < 0 && ticks >= from)
                started = cpuMs();
        }
        return (cpuMs() - started) / count;
    };
    measure(kSettleTicks);
    figures.unchanging = measure(kTicks);
    churning = true;
    measure(2);
    const quint64 checked = firewall.checkCount();
    figures.changing = measure(kTicks);
    figures.checks = double(firewall.checkCount() - checked) / kTicks;
    churning = false;
    QObject::disconnect(counting);
    figures.alerts = firewall.alertQueue().AlertCount();
    if (failed) {
        std::fprintf(stderr, "bench_userstart: the connections could not be changed\n");
        figures.changing = -1;
    }
    return figures;
}

// Notes that a widget was painted (the paint is done by the time the event loop turns again).
class PaintSeen : public QObject {
public:
    explicit PaintSeen(QWidget* widget) { widget->installEventFilter(this); }
    bool seen = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            seen = true;
        return QObject::eventFilter(watched, event);
    }
};

// One run, in this process: prints "shown loaded kib gap resume block rows" and, when `argv[3]`
// is "ticks", the tick figures "unchanging changing checks alerts" (-1 for each otherwise) on
// standard output.
int runChild(int argc, char** argv)
{
    if (!enterOwnNetworkNamespace())
        return 2;
    const QString folder = QString::fromLocal8Bit(argv[2]);
    const bool ticks = std::strcmp(argv[3], "ticks") == 0;
    SocketHolder holder;
    if (ticks && !holder.start()) {
        std::perror("bench_userstart: the socket holder");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // As the program starts (without the one-firewall-per-user guard and the signal catcher).
    Registry hive(folder + QStringLiteral("/registry.db"));
    DropHelper dropper(dropHelperPath());
    dropper.start();
    TcpTable table(dropper);
    AppContext ctx{folder, &hive, &table, &dropper};
    frmSplash splash(ctx);
    splash.Load();
    frmMain* main = splash.main();
    const double shown = monotonicSeconds();
    if (!main || !main->isVisible()) {
        std::fprintf(stderr, "bench_userstart: no main window\n");
        return 2;
    }
    const Firewall& firewall = main->firewall();
    const KernelBlocks* blocks = firewall.kernelBlocks();
    // Read and loaded: many rules are read off the event loop before the table loads them.
    const double gap = runUntil([&] { return !firewall.kernelCatchingUp(); }, 60000);
    const double loaded = monotonicSeconds();
    if (firewall.kernelCatchingUp() || blocks->status() != KernelBlocks::Status::Applied) {
        std::fprintf(stderr, "bench_userstart: the block table did not load\n");
        return 2;
    }
    // Let the ticks settle, then what the program holds.
    runUntil([] { return false; }, 600);
    const long kib = residentKiB();

    // "stop", "stop": until the first tick after the second has checked.
    auto* refresh = main->findChild<QTimer*>(QStringLiteral("tmrRefresh"));
    double ticked = 0;
    QObject::connect(refresh, &QTimer::timeout, [&] { ticked = monotonicSeconds(); });
    main->button(1)->trigger();
    runUntil([] { return false; }, 100);
    const double resumed = monotonicSeconds();
    main->button(1)->trigger();
    runUntil([&] { return ticked > resumed; }, 10000);
    const double resume = ticked > resumed ? ticked - resumed : -1;
    runUntil([&] { return !firewall.kernelCatchingUp(); }, 60000);
    runUntil([] { return false; }, 300);

    // The toolbar's "block" button, the first time: until the options window has painted the
    // Block page's first list. The page reads its three lists when it is first shown, before
    // anything on it is painted.
    frmOptions* options = main->options();
    PaintSeen painted(options->lstIP->viewport());
    const double asked = monotonicSeconds();
    main->button(7)->trigger();
    runUntil([&] { return painted.seen; }, 10000);
    const double block = painted.seen ? monotonicSeconds() - asked : -1;
    const int rows = options->lstIP->model()->rowCount();

    // The tick, with the options window closed again.
    TickFigures tick;
    if (ticks) {
        options->close();
        runUntil([] { return false; }, 300);
        tick = measureTicks(main, holder);
    }
    std::printf("%.6f %.6f %ld %.3f %.6f %.6f %d %.6f %.6f %.3f %d\n", shown, loaded - shown, kib,
                gap, resume, block, rows, tick.unchanging, tick.changing, tick.checks, tick.alerts);
    std::fflush(stdout);
    main->EndProgram();
    holder.stop();
    return 0;
}

struct Run {
    double shown = 0;  // process start until the main window is shown, s
    double loaded = 0; // window shown until the table is loaded, s
    long kib = 0;
    double gapMs = 0;
    double resume = 0; // second "stop" until the next tick, s
    double block = 0;  // the "block" button until the Block page's first list is painted, s
    int rows = 0;      // the rows that list shows
    TickFigures tick;
    bool ok = false;
};

Run runOnce(const QString& hiveTemplate, bool ticks)
{
    Run run;
    ProgramFolder folder;
    if (!QFile::copy(hiveTemplate, folder.file(QStringLiteral("registry.db"))))
        return run;
    int fds[2];
    if (::pipe(fds) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string self = QFile::symLinkTarget(QStringLiteral("/proc/self/exe")).toStdString();
    const std::string path = folder.path().toStdString();
    char* arguments[] = {const_cast<char*>(self.c_str()), const_cast<char*>("--child"),
                         const_cast<char*>(path.c_str()),
                         const_cast<char*>(ticks ? "ticks" : "start"), nullptr};
    pid_t pid = -1;
    const double started = monotonicSeconds();
    const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return run;
    }
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    double shownAt = 0;
    if (std::sscanf(out.c_str(), "%lf %lf %ld %lf %lf %lf %d %lf %lf %lf %d", &shownAt, &run.loaded,
                    &run.kib, &run.gapMs, &run.resume, &run.block, &run.rows, &run.tick.unchanging,
                    &run.tick.changing, &run.tick.checks, &run.tick.alerts) == 11 &&
        run.block >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        (!ticks || (run.tick.unchanging >= 0 && run.tick.changing >= 0))) {
        run.shown = shownAt - started;
        run.ok = true;
    }
    return run;
}

enum class HiveKind { Empty, Big, Programs };

bool makeHive(const QString& path, HiveKind kind)
{
    Registry hive(path);
    if (!hive.createKey(kOptionsKey))
        return false;
    if (kind == HiveKind::Empty)
        return true;
    if (kind == HiveKind::Programs) {
        // The connections' holder is this executable: its rule allows them.
        std::vector<HiveKey> programs{{kBlockAppKey, {}}};
        programs.front().values.emplace_back(
            QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(), QStringLiteral("0"));
        for (int i = 0; i < kProgramRules; ++i)
            programs.front().values.emplace_back(QStringLiteral("/opt/bench/program-%1").arg(i),
                                                 QStringLiteral("1"));
        return hive.importKeys(programs);
    }
    std::vector<HiveKey> keys{{kBlockIpKey, {}}, {kBlockRpKey, {}}, {kBlockLpKey, {}}};
    for (int i = 0; i < kRules; ++i) {
        keys[0].values.emplace_back(
            QStringLiteral("2001:db8:%1::%2")
                .arg(QString::number(i / 65536, 16), QString::number(i % 65536, 16)),
            QStringLiteral("1"));
        const QString port = i < 65535 ? QString::number(i + 1) : QStringLiteral("n%1").arg(i);
        keys[1].values.emplace_back(port, QStringLiteral("1"));
        keys[2].values.emplace_back(port, QStringLiteral("1"));
    }
    return hive.importKeys(keys);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0)
        return runChild(argc, argv);
    if (::geteuid() != 0) {
        std::printf("bench_userstart skipped: needs root (a network namespace for each run)\n");
        return 0;
    }
    const int runs = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 20) : 3;
    QCoreApplication app(argc, argv);
    ProgramFolder hives(false);
    const QString empty = hives.file(QStringLiteral("empty.db"));
    const QString big = hives.file(QStringLiteral("big.db"));
    const QString programs = hives.file(QStringLiteral("programs.db"));
    if (!makeHive(empty, HiveKind::Empty) || !makeHive(big, HiveKind::Big) ||
        !makeHive(programs, HiveKind::Programs)) {
        std::printf("bench_userstart: cannot make the hives\n");
        return 1;
    }

    std::vector<Run> results[3];
    for (int i = 0; i < runs; ++i) {
        for (int kind = 0; kind < 3; ++kind) {
            const Run run = runOnce(kind == 0 ? empty : kind == 1 ? big : programs, kind != 1);
            if (!run.ok) {
                std::printf("bench_userstart: a run failed\n");
                return 1;
            }
            results[kind].push_back(run);
        }
    }
    const auto figure = [&](int kind, auto field) {
        std::vector<double> values;
        for (const Run& run : results[kind])
            values.push_back(double(field(run)));
        return median(values);
    };
    std::printf("%d runs of each, medians           %14s %14s %10s\n", runs, "empty hive",
                "100,000/key", "ratio");
    const double shown0 = figure(0, [](const Run& r) { return r.shown; });
    const double shown1 = figure(1, [](const Run& r) { return r.shown; });
    std::printf("start to main window shown (s)       %14.3f %14.3f %10.2f   target <= 1.3 x "
                "+ 0.3 s: %s\n",
                shown0, shown1, shown1 / shown0, shown1 <= 1.3 * shown0 + 0.3 ? "met" : "missed");
    const double kib0 = figure(0, [](const Run& r) { return r.kib; });
    const double kib1 = figure(1, [](const Run& r) { return r.kib; });
    std::printf("resident once loaded (MiB)           %14.1f %14.1f %10.2f   +%.1f MiB, target "
                "<= +30 MB: %s\n",
                kib0 / 1024, kib1 / 1024, kib1 / kib0, (kib1 - kib0) / 1024,
                (kib1 - kib0) * 1024 <= 30e6 ? "met" : "missed");
    const double resume0 = figure(0, [](const Run& r) { return r.resume; });
    const double resume1 = figure(1, [](const Run& r) { return r.resume; });
    std::printf("\"stop\", \"stop\" to the next check (s)  %14.3f %14.3f %10.2f   target <= 0.5 "
                "s: %s\n",
                resume0, resume1, resume1 / resume0, resume1 <= 0.5 ? "met" : "missed");
    const double block0 = figure(0, [](const Run& r) { return r.block; });
    const double block1 = figure(1, [](const Run& r) { return r.block; });
    std::printf("\"block\" to the Block page shown (s)  %14.3f %14.3f %10.2f   target <= 0.3 "
                "s: %s (%d and %d rules in its first list)\n",
                block0, block1, block1 / block0, block1 <= 0.3 ? "met" : "missed",
                results[0].front().rows, results[1].front().rows);
    std::printf("table loaded after the window (s)    %14.3f %14.3f\n",
                figure(0, [](const Run& r) { return r.loaded; }),
                figure(1, [](const Run& r) { return r.loaded; }));
    std::printf("longest event-loop wait meanwhile (ms) %12.1f %14.1f\n",
                figure(0, [](const Run& r) { return r.gapMs; }),
                figure(1, [](const Run& r) { return r.gapMs; }));
    std::printf("\ntick CPU time, medians (ms/tick)     %14s %14s %10s\n", "empty hive",
                "1,000 programs", "ratio");
    const double changing0 = figure(0, [](const Run& r) { return r.tick.changing; });
    const double changing2 = figure(2, [](const Run& r) { return r.tick.changing; });
    std::printf("changing tick (%d connections new)    %14.3f %14.3f %10.2f\n", kChurn, changing0,
                changing2, changing2 / changing0);
    const double unchanging0 = figure(0, [](const Run& r) { return r.tick.unchanging; });
    const double unchanging2 = figure(2, [](const Run& r) { return r.tick.unchanging; });
    std::printf("unchanging tick                      %14.3f %14.3f %10.2f\n", unchanging0,
                unchanging2, unchanging2 / unchanging0);
    std::printf("rows checked per changing tick       %14.1f %14.1f\n",
                figure(0, [](const Run& r) { return r.tick.checks; }),
                figure(2, [](const Run& r) { return r.tick.checks; }));
    int alerts = 0;
    for (int kind : {0, 2}) {
        for (const Run& run : results[kind])
            alerts += run.tick.alerts;
    }
    std::printf("(%d pairs on 127.0.0.1 held; %d ticks measured each way; alerts raised: %d; "
                "platform %s)\n",
                kPairs, kTicks, alerts,
                qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")
                    ? "offscreen"
                    : qgetenv("QT_QPA_PLATFORM").constData());
    return 0;
}
