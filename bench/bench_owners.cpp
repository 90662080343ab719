// The programs behind connections, on a machine with 300 processes holding 20,000 open files
// and 10,000 loopback sockets (in a network namespace of the benchmark's own, so the socket
// count is exact; the other processes of the machine are walked too). Needs root. Each figure
// beside its baseline, measured in the same loop so that a change of load falls on both:
// - the engine's tick over an unchanged table, every socket's program known, beside the bare
//   netlink dump of the same sockets (and the /proc reads of the ticks, which must be none);
// - a tick that brings 10 new connections (20 sockets: one of the 300 processes connects, the
//   benchmark accepts), beside the same rebuild by an engine whose process folder is empty, so
//   it finds no program and reads no process. A different process connects each time.
// The summary at the end prints the medians of single ticks and their ratios.

#include "BenchFigures.h"
#include "TestSupport.h"
#include "core/Firewall.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"
#include "shared/SockDiag.h"
#include "core/platform/TcpTable.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <map>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace varnhold;

namespace {

using bench::median;

constexpr int kProcesses = 300;
constexpr int kFiles = 20000;
constexpr int kSockets = 10000;
constexpr int kNewConnections = 10;
constexpr uint16_t kPort = 40000;

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void closeWithReset(int fd)
{
    const linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close(fd);
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int listenOn(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const sockaddr_in address = loopback(port);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 4096) != 0) {
        std::perror("listen");
        return -1;
    }
    return fd;
}

int connectTo(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// Closes every descriptor of this process but those in `keep`.
void closeAllBut(std::vector<int> keep)
{
    std::sort(keep.begin(), keep.end());
    unsigned from = 3;
    for (const int fd : keep) {
        if (unsigned(fd) > from)
            close_range(from, unsigned(fd) - 1, 0);
        from = std::max(from, unsigned(fd) + 1);
    }
    close_range(from, ~0u, 0);
}

// One of the 300 processes: holds its files and sockets, and on command connects to the
// benchmark's listener ('o') or drops those connections again ('c').
[[noreturn]] void runProcess(int commands, int answers, int listener, int files, int connections,
                             const std::vector<std::string>& paths)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    closeAllBut({commands, answers, listener});
    std::vector<int> held;
    for (int i = 0; i < files; ++i)
        held.push_back(open(paths[size_t(i) % paths.size()].c_str(), O_RDONLY | O_CLOEXEC));
    // Made one process after the other, so the connection accepted is this one's own.
    for (int i = 0; i < connections; ++i) {
        held.push_back(connectTo(kPort));
        held.push_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    close(listener);
    const bool ready = std::none_of(held.begin(), held.end(), [](int fd) { return fd < 0; });
    char answer = ready ? 'r' : 'x';
    if (write(answers, &answer, 1) != 1 || !ready)
        _exit(1);
    std::vector<int> made;
    char command = 0;
    while (read(commands, &command, 1) == 1) {
        if (command == 'o') {
            for (int i = 0; i < kNewConnections; ++i)
                made.push_back(connectTo(kPort + 1));
        } else if (command == 'c') {
            for (const int fd : made)
                closeWithReset(fd);
            made.clear();
        }
        answer = 'k';
        if (write(answers, &answer, 1) != 1)
            break;
    }
    _exit(0);
}

struct Process {
    pid_t pid = -1;
    int commands = -1;
    int answers = -1;
    bool ask(char command) const
    {
        char answer = 0;
        return write(commands, &command, 1) == 1 && read(answers, &answer, 1) == 1 && answer == 'k';
    }
};

// The machine of the benchmark: the 300 processes, the benchmark's own listener for their new
// connections and the connections it accepted.
struct Machine {
    QTemporaryDir files;
    std::vector<Process> processes;
    int listener = -1;    // kPort: the 300 processes' own connections
    int newListener = -1; // kPort + 1: the new connections of the ticks
    std::vector<int> accepted;

    bool start()
    {
        std::vector<std::string> paths;
        for (int i = 0; i < 10; ++i) {
            const QString path = files.filePath(QStringLiteral("file%1").arg(i));
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly))
                return false;
            paths.push_back(path.toStdString());
        }
        listener = listenOn(kPort);
        newListener = listenOn(kPort + 1);
        if (listener < 0 || newListener < 0)
            return false;
        // Two listeners and 4,999 connections of two sockets each: 10,000 sockets.
        const int connections = (kSockets - 2) / 2;
        for (int i = 0; i < kProcesses; ++i) {
            int commands[2];
            int answers[2];
            if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0)
                return false;
            const int fileCount = kFiles / kProcesses + (i < kFiles % kProcesses);
            const int connectionCount = connections / kProcesses + (i < connections % kProcesses);
            const pid_t pid = fork();
            if (pid == 0)
                runProcess(commands[0], answers[1], listener, fileCount, connectionCount, paths);
            close(commands[0]);
            close(answers[1]);
            Process process{pid, commands[1], answers[0]};
            processes.push_back(process);
            char ready = 0;
            if (pid < 0 || read(process.answers, &ready, 1) != 1 || ready != 'r')
                return false;
        }
        return true;
    }

    // Process `which` opens the new connections; the benchmark accepts them.
    bool openNew(int which)
    {
        if (!processes[size_t(which)].ask('o'))
            return false;
        for (int i = 0; i < kNewConnections; ++i) {
            const int fd = accept4(newListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return false;
            accepted.push_back(fd);
        }
        return true;
    }
    bool closeNew(int which)
    {
        for (const int fd : accepted)
            closeWithReset(fd);
        accepted.clear();
        return processes[size_t(which)].ask('c');
    }

    ~Machine()
    {
        for (const Process& process : processes) {
            kill(process.pid, SIGKILL);
            waitpid(process.pid, nullptr, 0);
        }
    }
};

// A firewall engine over the real table, with every loopback connection allowed by rule, so
// each tick that rebuilds checks every row in full and raises nothing.
struct Engine {
    QTemporaryDir folder;
    Registry hive{folder.filePath(QStringLiteral("registry.db"))};
    TcpTable table;
    AppContext ctx;
    std::unique_ptr<Firewall> firewall;

    explicit Engine(const QString& procRoot)
    {
        ctx = AppContext{folder.path(), &hive, &table, nullptr, procRoot};
        SaveRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, QStringLiteral("127.0.0.1"),
                     QStringLiteral("0"));
        SaveRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, QStringLiteral("0.0.0.0"),
                     QStringLiteral("0"));
        firewall = std::make_unique<Firewall>(ctx);
    }
    void tick() { firewall->RefreshTable(false); }
    // The rows whose socket has an inode but no program found.
    int unresolved() const
    {
        int count = 0;
        for (const TcpRow& row : firewall->rows())
            count += row.inode != 0 && firewall->owner(row).kind != SocketOwner::Kind::Process;
        return count;
    }
};

Machine* machine = nullptr;
Engine* resolving = nullptr;
Engine* plain = nullptr;
double firstResolution = 0;
std::map<std::string, std::vector<double>> samples; // milliseconds per tick

// The bare dump and the unchanged tick, one after the other in each iteration.
void unchangedTick(benchmark::State& state)
{
    test::BareDump dump;
    resolving->tick();
    const quint64 scans = resolving->firewall->owners().scans();
    const quint64 links = resolving->firewall->owners().linksRead();
    const quint64 rebuilds = resolving->firewall->rebuildCount();
    long rows = 0;
    for (auto _ : state) {
        // In turns, each first every other time, so neither always meets the other's caches.
        double tick = 0;
        for (int turn = 0; turn < 2; ++turn) {
            const auto start = Clock::now();
            if ((turn + int(state.iterations())) % 2 == 0) {
                rows = dump.run();
                samples["bare dump"].push_back(millisecondsSince(start));
            } else {
                resolving->tick();
                tick = millisecondsSince(start);
                samples["unchanged tick"].push_back(tick);
            }
        }
        state.SetIterationTime(tick / 1000);
    }
    const auto& owners = resolving->firewall->owners();
    if (rows < kSockets || resolving->firewall->rebuildCount() != rebuilds)
        state.SkipWithError("the table changed during the benchmark");
    state.counters["rows"] = double(rows);
    state.counters["proc scans"] = double(owners.scans() - scans);
    state.counters["links read"] = double(owners.linksRead() - links);
}

// Ticks that bring 10 new connections, by the engine that finds their programs and the one that
// finds none, in turns (each first every other time).
void newConnections(benchmark::State& state)
{
    int which = 0;
    int unresolved = 0;
    quint64 links = 0;
    Engine* engines[] = {plain, resolving};
    const char* names[] = {"rebuild, no program found", "rebuild, programs found"};
    for (auto _ : state) {
        which = (which + 37) % kProcesses; // a different process each time
        if (!machine->openNew(which)) {
            state.SkipWithError("cannot open the new connections");
            break;
        }
        const quint64 linksBefore = resolving->firewall->owners().linksRead();
        double ticks[2] = {};
        for (int turn = 0; turn < 2; ++turn) {
            const int e = (turn + int(state.iterations())) % 2;
            const auto start = Clock::now();
            engines[e]->tick();
            const double tick = millisecondsSince(start);
            samples[names[e]].push_back(tick);
            ticks[e] = tick;
        }
        samples["difference"].push_back(ticks[1] - ticks[0]);
        links += resolving->firewall->owners().linksRead() - linksBefore;
        unresolved += resolving->unresolved();
        state.SetIterationTime(ticks[1] / 1000);
        if (!machine->closeNew(which)) {
            state.SkipWithError("cannot close the new connections");
            break;
        }
        plain->tick();
        resolving->tick();
    }
    if (unresolved > 0)
        state.SkipWithError("a socket's program was not found");
    state.counters["links read/tick"] = double(links) / double(state.iterations());
}

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const double bare = median(samples["bare dump"]);
        const double unchanged = median(samples["unchanged tick"]);
        const double plainRebuild = median(samples["rebuild, no program found"]);
        const double resolved = median(samples["rebuild, programs found"]);
        std::printf("\nmedians of single ticks, %d processes, %d files, %d sockets\n", kProcesses,
                    kFiles, kSockets);
        std::printf("  first tick (all %d sockets new):  %8.2f ms (once)\n", kSockets,
                    firstResolution);
        std::printf("  bare dump:                          %8.2f ms\n", bare);
        std::printf("  unchanged tick:                     %8.2f ms  %5.2fx the bare dump\n",
                    unchanged, unchanged / bare);
        std::printf("  rebuild with 10 new connections:\n");
        std::printf("    no program found (baseline):      %8.2f ms\n", plainRebuild);
        std::printf("    programs found:                   %8.2f ms  %5.2fx the baseline, "
                    "%+.2f ms\n",
                    resolved, resolved / plainRebuild, resolved - plainRebuild);
        std::printf("    difference of the two in one tick: %+8.2f ms\n",
                    median(samples["difference"]));
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!test::enterOwnNetworkNamespace())
        return 1;
    test::raiseDescriptorLimit();
    Machine processes;
    if (!processes.start()) {
        std::fprintf(stderr, "cannot start the %d processes with their files and sockets\n",
                     kProcesses);
        return 1;
    }
    QCoreApplication app(argc, argv);
    QTemporaryDir proc;
    Engine withPrograms(QStringLiteral("/proc"));
    Engine withoutPrograms(proc.path());
    machine = &processes;
    resolving = &withPrograms;
    plain = &withoutPrograms;
    const auto start = Clock::now();
    withPrograms.tick();
    firstResolution = millisecondsSince(start);
    withoutPrograms.tick();
    if (withPrograms.unresolved() > 0) {
        std::fprintf(stderr, "%d sockets without their program after the first look\n",
                     withPrograms.unresolved());
        return 1;
    }

    benchmark::RegisterBenchmark("unchanged_tick", unchangedTick)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(300);
    benchmark::RegisterBenchmark("new_connections", newConnections)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(60);
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
