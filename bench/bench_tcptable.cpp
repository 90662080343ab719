// The TCP table read beside a bare netlink dump of the same sockets, in a network namespace of
// the benchmark's own so the socket counts are exact: IPv4 sockets, and a set of which half are
// IPv6. Needs root (for the namespace). On a busy machine, interleave the runs so that a change
// of load does not fall on one case alone:
//     bench_tcptable --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true

#include "TestSupport.h"
#include "core/platform/Registry.h"
#include "core/platform/TcpTable.h"

#include <QTemporaryDir>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// Every heap allocation of the process is counted, Qt's and the standard library's alike, so
// the unchanged tick can show that it allocates nothing.
static std::atomic<long> allocations{0};

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);

void* malloc(size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}
}

namespace {

using varnhold::TcpRow;
using varnhold::TcpTable;

constexpr uint16_t ListenPort = 40000;
constexpr uint16_t ListenPort6 = 41000;

void closeWithReset(int fd)
{
    const linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close(fd);
}

// A loopback socket address of `family` (127.0.0.1 or ::1).
sockaddr_storage loopback(int family, uint16_t port, socklen_t& length)
{
    sockaddr_storage storage{};
    if (family == AF_INET) {
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        address->sin_family = AF_INET;
        address->sin_port = htons(port);
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *address;
    } else {
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_port = htons(port);
        address->sin6_addr = in6addr_loopback;
        length = sizeof *address;
    }
    return storage;
}

int listenOn(int family, uint16_t port)
{
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    socklen_t length = 0;
    const sockaddr_storage address = loopback(family, port, length);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
        bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        listen(fd, 4096) != 0) {
        std::perror("listen");
        return -1;
    }
    return fd;
}

// Exactly `count` TCP sockets of one family on loopback: a listener, connected pairs, and a
// second listener when the count is even. Closed with RSTs, so no TIME_WAIT row outlives them.
class FamilySockets {
public:
    FamilySockets(int family, uint16_t port) : family_(family), port_(port) {}
    ~FamilySockets() { clear(); }

    bool resize(int count)
    {
        if (count == count_)
            return true;
        clear();
        if (count == 0)
            return true;
        const int listener = listenOn(family_, port_);
        if (listener < 0)
            return false;
        listeners_.push_back(listener);
        socklen_t length = 0;
        const sockaddr_storage server = loopback(family_, port_, length);
        for (int made = 1; made + 2 <= count; made += 2) {
            const int client = socket(family_, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (client < 0 ||
                connect(client, reinterpret_cast<const sockaddr*>(&server), length) != 0) {
                std::perror("connect");
                return false;
            }
            clients_.push_back(client);
            const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted < 0) {
                std::perror("accept");
                return false;
            }
            accepted_.push_back(accepted);
        }
        if (count % 2 == 0) {
            const int second = listenOn(family_, port_ + 1);
            if (second < 0)
                return false;
            listeners_.push_back(second);
        }
        count_ = count;
        return true;
    }

private:
    void clear()
    {
        for (int fd : clients_)
            closeWithReset(fd);
        for (int fd : accepted_)
            closeWithReset(fd);
        for (int fd : listeners_)
            close(fd);
        clients_.clear();
        accepted_.clear();
        listeners_.clear();
        count_ = 0;
    }

    int family_;
    uint16_t port_;
    int count_ = 0;
    std::vector<int> listeners_;
    std::vector<int> clients_;
    std::vector<int> accepted_;
};

// The sockets of one benchmark: `count` in all, `ipv6` of them IPv6.
struct SocketSet {
    FamilySockets ipv4{AF_INET, ListenPort};
    FamilySockets ipv6{AF_INET6, ListenPort6};

    bool resize(int count, int ipv6Count)
    {
        return ipv4.resize(count - ipv6Count) && ipv6.resize(ipv6Count);
    }
};

SocketSet sockets;

// The sockets of one case: `count` in all, `ipv6` of them IPv6.
struct Mix {
    int count;
    int ipv6;
    std::string suffix() const
    {
        return "/" + std::to_string(count) + (ipv6 > 0 ? "/half-ipv6" : "");
    }
};

bool prepare(benchmark::State& state, const Mix& mix)
{
    if (!sockets.resize(mix.count, mix.ipv6)) {
        state.SkipWithError("cannot make the sockets");
        return false;
    }
    return true;
}

void bareDump(benchmark::State& state, Mix mix)
{
    if (!prepare(state, mix))
        return;
    varnhold::test::BareDump dump(mix.ipv6 > 0);
    long rows = dump.run();
    for (auto _ : state)
        benchmark::DoNotOptimize(rows = dump.run());
    if (rows != mix.count)
        state.SkipWithError("the dump did not find every socket");
    state.counters["rows"] = double(rows);
}

void tableRead(benchmark::State& state, Mix mix)
{
    if (!prepare(state, mix))
        return;
    TcpTable table;
    std::vector<TcpRow> rows;
    for (auto _ : state)
        benchmark::DoNotOptimize(table.read(rows));
    const auto ipv6Rows = std::count_if(rows.begin(), rows.end(), [](const TcpRow& row) {
        return row.family == varnhold::IpFamily::IPv6;
    });
    if (int(rows.size()) != mix.count || ipv6Rows != mix.ipv6)
        state.SkipWithError("the read did not find every socket");
    state.counters["rows"] = double(rows.size());
}

// What the monitor does on a tick when nothing changed: read, compare with the last rows, and
// ask the hive whether the rules changed.
void unchangedTick(benchmark::State& state, Mix mix)
{
    if (!prepare(state, mix))
        return;
    QTemporaryDir folder;
    varnhold::Registry hive(folder.filePath(QStringLiteral("registry.db")));
    hive.setValue(QStringLiteral("SOFTWARE\\Tannerhill\\Ostrelle\\block\\ip"),
                  QStringLiteral("203.0.113.7"), QStringLiteral("1"));
    const quint64 revision = hive.revision();
    TcpTable table;
    std::vector<TcpRow> previous;
    std::vector<TcpRow> rows;
    table.read(previous);
    table.read(rows);
    bool same = true;
    const long allocationsBefore = allocations.load();
    for (auto _ : state) {
        table.read(rows);
        same = same && rows == previous && hive.revision() == revision;
        benchmark::DoNotOptimize(same);
    }
    const long allocated = allocations.load() - allocationsBefore;
    if (!same || int(rows.size()) != mix.count)
        state.SkipWithError("the table or the rules changed during the benchmark");
    state.counters["rows"] = double(rows.size());
    state.counters["allocs/tick"] = double(allocated) / double(state.iterations());
}

// Prints each run as usual, then the medians of the read and the tick as ratios to the bare
// dump of the same sockets, in real time and in the thread's CPU time (kernel time included;
// steadier on a busy machine).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians_[run.run_name.function_name] = {run.GetAdjustedRealTime(),
                                                        run.GetAdjustedCPUTime()};
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nmedians in us, and as ratios to the bare dump of the same sockets in the "
                    "same run\n(IPv4: an AF_INET dump; half IPv6: the single walk of both "
                    "families)\n");
        std::printf("%16s | %-36s | %-36s\n", "", "real time", "CPU time");
        std::printf("%16s | %8s %13s %13s | %8s %13s %13s\n", "sockets", "bare", "read", "tick",
                    "bare", "read", "tick");
        for (const Mix& mix : mixes()) {
            const std::string suffix = mix.suffix();
            const Times bare = medians_["bare_dump" + suffix];
            const Times read = medians_["read" + suffix];
            const Times tick = medians_["unchanged_tick" + suffix];
            if (bare.real <= 0 || bare.cpu <= 0)
                continue;
            std::printf("%16s | %8.0f %6.0f %5.2fx %6.0f %5.2fx | %8.0f %6.0f %5.2fx %6.0f "
                        "%5.2fx\n",
                        suffix.substr(1).c_str(), bare.real, read.real, read.real / bare.real,
                        tick.real, tick.real / bare.real, bare.cpu, read.cpu, read.cpu / bare.cpu,
                        tick.cpu, tick.cpu / bare.cpu);
        }
    }

    static std::vector<Mix> mixes() { return {{0, 0}, {1000, 0}, {10000, 0}, {10000, 5000}}; }

private:
    struct Times {
        double real = 0;
        double cpu = 0;
    };
    std::map<std::string, Times> medians_;
};

} // namespace

int main(int argc, char** argv)
{
    if (!varnhold::test::enterOwnNetworkNamespace())
        return 1;
    varnhold::test::raiseDescriptorLimit();
    for (const Mix& mix : RatioReporter::mixes()) {
        const auto add = [&](const char* name, void (*function)(benchmark::State&, Mix)) {
            benchmark::RegisterBenchmark((name + mix.suffix()).c_str(), function, mix)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime()
                ->Repetitions(5)
                ->DisplayAggregatesOnly(true);
        };
        add("bare_dump", bareDump);
        add("read", tableRead);
        add("unchanged_tick", unchangedTick);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
