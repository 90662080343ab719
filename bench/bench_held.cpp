// What the program adds to a new connection that waits for its verdict: from the held packet's
// arrival to the answer, for an allowed program with no address or port rule (Medium security),
// beside the connection's own connect() and accept() on loopback in the same round.
//
// In a network namespace of the benchmark's own, each round connects to a listener of its own,
// hands the engine the packet as the helper would (its addresses, ports and uid), and times
// Firewall::connectionHeld until the verdict reaches the hold channel: the one-socket read of the
// connection, the look-up of its program and the check. A tick runs between rounds, as the
// program's timer does. Twice: with only the machine's own processes, then with 300 more holding
// 20,000 files between them. Each time twice again: the benchmark connects itself (a program
// that held a socket lately), and a new process connects each round (a child forked for it, as a
// fresh command is), its connect() timed by the child and its accept() by the benchmark.
//
// Last, with the main window's alerts: an unknown program's held connection, from connect() to
// its alert window exposed (offscreen), the window's making included; each alert is closed again
// (which refuses the connection) before the next round.
//
// Usage: bench_held [rounds, 50 to 5000; default 400]   Needs root.

#include "BenchFigures.h"
#include "TestSupport.h"
#include "core/Firewall.h"
#include "core/HeldConnection.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"
#include "core/platform/TcpTable.h"
#include "gui/frmAlert.h"
#include "gui/frmMain.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QWindow>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace varnhold;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProcesses = 300;
constexpr int kFiles = 20000;
constexpr uint16_t kPort = 41000;

double microsecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Channel final : HoldChannel {
    Clock::time_point answeredAt;
    HeldVerdict verdict = HeldVerdict::Refuse;
    int answers = 0;
    bool answerHeld(uint32_t, HeldVerdict given) override
    {
        answeredAt = Clock::now();
        verdict = given;
        ++answers;
        return true;
    }
};

// 300 processes holding 20,000 files between them, until the benchmark ends.
std::vector<pid_t> startProcesses(const QString& file)
{
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (int k = 0; k < kFiles / kProcesses; ++k)
                open(QFile::encodeName(file).constData(), O_RDONLY);
            pause();
            _exit(0);
        }
        pids.push_back(pid);
    }
    usleep(500000);
    return pids;
}

struct Result {
    double connect = 0;
    double verdict = 0;
    bool ok = true;
};

int64_t nanosecondsNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// What a connecting child tells: when it began (the steady clock is the machine's, one for
// every process) and the socket's local address.
struct ChildConnect {
    int64_t start = 0;
    sockaddr_in local{};
};

// A child that connects to `address`, tells how through the pipe `report` and holds its socket
// until the pipe `release` closes; -1 when it could not be started.
pid_t startConnectingChild(const sockaddr_in& address, const int (&report)[2],
                           const int (&release)[2])
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(report[0]);
    close(release[1]);
    ChildConnect note;
    note.start = nanosecondsNow();
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        _exit(1);
    socklen_t length = sizeof note.local;
    getsockname(client, reinterpret_cast<sockaddr*>(&note.local), &length);
    if (write(report[1], &note, sizeof note) != ssize_t(sizeof note))
        _exit(1);
    char byte;
    while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
}

// Connects `rounds` times (after 20 unmeasured ones): from the benchmark itself, or from a new
// process each round when `newProcess`.
Result measure(int rounds, bool newProcess)
{
    QTemporaryDir folder;
    Registry hive(folder.filePath(QStringLiteral("registry.db")));
    TcpTable table;
    AppContext ctx{folder.path(), &hive, &table, nullptr, QStringLiteral("/proc")};
    Firewall firewall(ctx);
    Channel channel;
    firewall.setHoldChannel(&channel);
    firewall.settings().setLevel(SecurityLevel::Medium);
    SaveRegValue(hive, HKEY_LOCAL_MACHINE, kBlockAppKey,
                 QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(),
                 QStringLiteral("0"));

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0) {
        std::perror("listen");
        return {0, 0, false};
    }
    std::vector<double> connects;
    std::vector<double> verdicts;
    firewall.RefreshTable(false);
    for (int round = 0; round < rounds + 20; ++round) {
        int client = -1;
        int server = -1;
        pid_t child = -1;
        int release[2] = {-1, -1};
        sockaddr_in local{};
        double connected = 0;
        if (newProcess) {
            int report[2];
            if (pipe2(report, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
                std::perror("pipe");
                return {0, 0, false};
            }
            child = startConnectingChild(address, report, release);
            close(report[1]);
            close(release[0]);
            ChildConnect note;
            const bool told = child > 0 && read(report[0], &note, sizeof note) == sizeof note;
            close(report[0]);
            if (!told) {
                std::fprintf(stderr, "round %d: the child did not connect\n", round);
                return {0, 0, false};
            }
            server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            connected = double(nanosecondsNow() - note.start) / 1000;
            local = note.local;
        } else {
            const auto start = Clock::now();
            client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                std::perror("connect");
                return {0, 0, false};
            }
            server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            connected = microsecondsSince(start);
            socklen_t length = sizeof local;
            getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
        }
        HeldPacket packet;
        packet.id = uint32_t(round + 1);
        packet.direction = Direction::Outgoing;
        packet.row.state = TcpSynSent;
        packet.row.localAddr = local.sin_addr.s_addr;
        packet.row.localPort = local.sin_port;
        packet.row.remoteAddr = address.sin_addr.s_addr;
        packet.row.remotePort = address.sin_port;
        packet.uid = geteuid();
        const int answers = channel.answers;
        const auto held = Clock::now();
        firewall.connectionHeld(packet);
        if (channel.answers != answers + 1 || channel.verdict != HeldVerdict::Accept) {
            std::fprintf(stderr, "round %d: no accept for an allowed program\n", round);
            return {0, 0, false};
        }
        const double verdict =
            std::chrono::duration<double, std::micro>(channel.answeredAt - held).count();
        if (round >= 20) {
            connects.push_back(connected);
            verdicts.push_back(verdict);
        }
        // The timer's tick, then the connection ends.
        firewall.RefreshTable(false);
        close(server);
        if (newProcess) {
            close(release[1]);
            waitpid(child, nullptr, 0);
        } else {
            close(client);
        }
    }
    close(listener);
    return {bench::median(connects), bench::median(verdicts), true};
}

// From connect() to the held connection's alert exposed, in milliseconds (median).
double measureAlert(int rounds)
{
    QTemporaryDir folder;
    Registry hive(folder.filePath(QStringLiteral("registry.db")));
    TcpTable table;
    AppContext ctx{folder.path(), &hive, &table, nullptr, QStringLiteral("/proc")};
    frmMain main(ctx);
    Firewall& firewall = main.firewall();
    Channel channel;
    firewall.setHoldChannel(&channel);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort + 1);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0)
        return -1;
    std::vector<double> shown;
    for (int round = 0; round < rounds + 5; ++round) {
        const auto start = Clock::now();
        const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return -1;
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
        HeldPacket packet;
        packet.id = uint32_t(round + 1);
        packet.direction = Direction::Outgoing;
        packet.row.state = TcpSynSent;
        packet.row.localAddr = local.sin_addr.s_addr;
        packet.row.localPort = local.sin_port;
        packet.row.remoteAddr = address.sin_addr.s_addr;
        packet.row.remotePort = address.sin_port;
        packet.uid = geteuid();
        firewall.connectionHeld(packet);
        frmAlert* alert = nullptr;
        for (const auto& window : main.alertWindows())
            if (window && window->isVisible())
                alert = window.data();
        if (!alert)
            return -1;
        while (!alert->windowHandle() || !alert->windowHandle()->isExposed())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (round >= 5)
            shown.push_back(microsecondsSince(start) / 1000);
        alert->close();
        QCoreApplication::processEvents();
        const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (server >= 0)
            close(server);
        close(client);
        main.RefreshTable(false);
    }
    close(listener);
    return bench::median(shown);
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::clamp(std::atoi(argv[1]), 50, 5000) : 400;
    if (!test::enterOwnNetworkNamespace())
        return 1;
    test::raiseDescriptorLimit();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const Result few = measure(rounds, false);
    const Result fewNew = measure(rounds, true);
    QTemporaryDir files;
    const QString file = files.filePath(QStringLiteral("held"));
    QFile(file).open(QIODevice::WriteOnly);
    const std::vector<pid_t> pids = startProcesses(file);
    const Result many = measure(rounds, false);
    const Result manyNew = measure(rounds, true);
    for (const pid_t pid : pids) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    const double alert = measureAlert(std::min(rounds, 100));
    if (!few.ok || !fewNew.ok || !many.ok || !manyNew.ok || alert < 0)
        return 1;
    std::printf("%d rounds; medians in microseconds\n", rounds);
    std::printf("%-52s %10s %10s %8s\n", "", "connect", "verdict", "ratio");
    const std::pair<const char*, const Result*> lines[] = {
        {"machine's own processes", &few},
        {"machine's own processes, a new process connects", &fewNew},
        {"+300 processes holding 20,000 files", &many},
        {"+300 processes, a new process connects", &manyNew},
    };
    for (const auto& [name, result] : lines)
        std::printf("%-52s %10.1f %10.1f %8.2f\n", name, result->connect, result->verdict,
                    result->verdict / result->connect);
    const bool fewMet = std::max(few.verdict, fewNew.verdict) <= 300;
    const bool manyMet = std::max(many.verdict, manyNew.verdict) <= 1000;
    std::printf("targets: verdict <= 300 us with few processes (%s), <= 1000 us with 300 (%s)\n",
                fewMet ? "met" : "MISSED", manyMet ? "met" : "MISSED");
    std::printf("connect() to the held connection's alert exposed: %.2f ms median (target < 100 "
                "ms: %s)\n",
                alert, alert < 100 ? "met" : "MISSED");
    return 0;
}
