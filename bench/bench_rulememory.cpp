// What 100,000 rules in each block key cost the rule cache: memory and time to open the hive
// and load the three keys (CPU time), beside the same with an empty hive, each measured in a fresh child
// process so that neither inherits the other's heap. Targets: at most 30 MB and 0.3 s more.

#include "BenchFigures.h"
#include "core/HiveMessages.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace varnhold;

namespace {

using bench::residentKiB;

constexpr int kRules = 100000;
constexpr int kRounds = 5;

// CPU time, not wall time: the figure holds on a machine busy with other work.
double cpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

struct Cost {
    double kib = 0;
    double seconds = 0;
};

// Opens the hive and looks one name up in each block key, in a child process.
Cost openAndLoad(const QString& path)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const long before = residentKiB();
        const double start = cpuSeconds();
        {
            static Registry hive(path); // kept: its cache is what is measured
            for (const QString& key : {kBlockIpKey, kBlockRpKey, kBlockLpKey})
                GetRegValue(hive, HKEY_LOCAL_MACHINE, key, QStringLiteral("1"));
        }
        const Cost cost{double(residentKiB() - before), cpuSeconds() - start};
        [[maybe_unused]] const ssize_t written = write(fds[1], &cost, sizeof cost);
        _exit(0);
    }
    close(fds[1]);
    Cost cost;
    [[maybe_unused]] const ssize_t got = read(fds[0], &cost, sizeof cost);
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return cost;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // --load FILE: only the measured step, for a profiler.
    if (argc == 3 && qstrcmp(argv[1], "--load") == 0) {
        const Cost cost = openAndLoad(QString::fromLocal8Bit(argv[2]));
        std::printf("%.1f MiB  %.3f s\n", cost.kib / 1024, cost.seconds);
        return 0;
    }
    QTemporaryDir dir;
    dir.setAutoRemove(qEnvironmentVariableIsEmpty("BENCH_KEEP"));
    if (!dir.autoRemove())
        std::printf("hives in %s\n", qPrintable(dir.path()));
    const QString big = dir.filePath(QStringLiteral("big.db"));
    const QString empty = dir.filePath(QStringLiteral("empty.db"));
    // Filled in a child of its own, so that no process measured inherits a heap it used.
    const pid_t filler = fork();
    if (filler == 0) {
        std::vector<HiveKey> keys = {{kBlockIpKey, {}}, {kBlockRpKey, {}}, {kBlockLpKey, {}}};
        for (int i = 0; i < kRules; ++i) {
            const QString data = i % 3 ? QStringLiteral("1") : QStringLiteral("0");
            keys[0].values.emplace_back(
                QStringLiteral("10.%1.%2.%3").arg(i >> 16).arg((i >> 8) & 0xff).arg(i & 0xff),
                data);
            keys[1].values.emplace_back(QString::number(i), data);
            keys[2].values.emplace_back(QString::number(kRules - i), data);
        }
        Registry hive(big);
        if (!hive.importKeys(keys)) {
            std::fprintf(stderr, "cannot fill the hive: %s\n",
                         qPrintable(describeHiveProblem(hive.problem())));
            _exit(1);
        }
        Registry(empty).createKey(kOptionsKey);
        _exit(0);
    }
    int status = 0;
    if (filler < 0 || waitpid(filler, &status, 0) != filler || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return 1;
    std::vector<double> bigKiB, emptyKiB, bigSeconds, emptySeconds;
    for (int round = 0; round < kRounds; ++round) {
        const Cost e = openAndLoad(empty);
        const Cost b = openAndLoad(big);
        emptyKiB.push_back(e.kib);
        emptySeconds.push_back(e.seconds);
        bigKiB.push_back(b.kib);
        bigSeconds.push_back(b.seconds);
    }
    const double extraMiB = (median(bigKiB) - median(emptyKiB)) / 1024;
    const double extraSeconds = median(bigSeconds) - median(emptySeconds);
    std::printf("empty hive:           %8.1f MiB  %7.3f s\n", median(emptyKiB) / 1024,
                median(emptySeconds));
    std::printf("100,000 rules per key: %7.1f MiB  %7.3f s\n", median(bigKiB) / 1024,
                median(bigSeconds));
    std::printf("extra: %.1f MiB (target <= 30), %.3f s (target <= 0.3)\n", extraMiB,
                extraSeconds);
    return 0;
}
