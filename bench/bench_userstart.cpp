// What a user with a big block list meets: the program's start (the process started until its
// main window is shown), what it holds once its block table is loaded, and the toolbar's "stop"
// pressed twice until the checks run again; with an empty hive and with 100,000 rules under each
// block key (100,000 IPv6 addresses; every port and 34,465 names no port has under each port
// key), runs of the two kinds taking turns in one run.
//
// Each run is a process of its own, started fresh from this program: it enters a network
// namespace of its own (its block table refuses nothing outside it), then starts as the program
// does (hive, drop helper, splash, main window) on the offscreen platform, in a program folder
// of its own. Besides the user's figures it reports how long the block table took to load after
// the window was shown, and the longest the event loop went without turning meanwhile (what a
// tick, a drop, an alert or a second start could have waited). Last, the toolbar's "block"
// button pressed for the first time, until the Block page is painted with its lists read. The
// engine's own cost of the rules, without windows or table, is bench_rulememory's.
//
// Usage: bench_userstart [runs of each kind, 1 to 20; default 3]   Needs root.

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
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace varnhold;
using namespace varnhold::test;

namespace {

using bench::median;
using bench::residentKiB;

constexpr int kRules = 100000;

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

// One run, in this process: prints "shown loaded kib gap resume block rows" on standard output.
int runChild(int argc, char** argv)
{
    if (::unshare(CLONE_NEWNET) != 0) {
        std::perror("bench_userstart: unshare");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[2]);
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
    std::printf("%.6f %.6f %ld %.3f %.6f %.6f %d\n", shown, loaded - shown, kib, gap, resume, block,
                options->lstIP->model()->rowCount());
    std::fflush(stdout);
    main->EndProgram();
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
    bool ok = false;
};

Run runOnce(const QString& hiveTemplate)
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
                         const_cast<char*>(path.c_str()), nullptr};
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
    if (std::sscanf(out.c_str(), "%lf %lf %ld %lf %lf %lf %d", &shownAt, &run.loaded, &run.kib,
                    &run.gapMs, &run.resume, &run.block, &run.rows) == 7 &&
        run.block >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        run.shown = shownAt - started;
        run.ok = true;
    }
    return run;
}

bool makeHive(const QString& path, bool big)
{
    Registry hive(path);
    if (!hive.createKey(kOptionsKey))
        return false;
    if (!big)
        return true;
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
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0)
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
    if (!makeHive(empty, false) || !makeHive(big, true)) {
        std::printf("bench_userstart: cannot make the hives\n");
        return 1;
    }

    std::vector<Run> results[2];
    for (int i = 0; i < runs; ++i) {
        for (int kind = 0; kind < 2; ++kind) {
            const Run run = runOnce(kind == 0 ? empty : big);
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
    return 0;
}
