// Rebuilds of the connection list by the main window over a fake table of 10,000 rows, each
// beside a baseline measured in the same run:
// - every row accepted by auto-accept, beside the model's rebuild alone and a bare copy of the
//   rows;
// - every row looked up in full at Medium security against a hive with 100,000 other rules per
//   key, beside the same with a hive that holds only the connections' own allow rules;
// - the same two rebuilds when another connection to the hive wrote one rule before each, and
//   the re-check that such a write makes an ordinary tick over an unchanged table do;
// - the auto-accepted and the fully looked-up rebuilds with IPv6 rows, beside the same with
//   IPv4 rows.
// The summary at the end prints each figure as a ratio to its baseline.

#include "TestSupport.h"
#include "core/HiveMessages.h"
#include "core/modNetstat.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"
#include "gui/ConnectionListModel.h"
#include "gui/frmMain.h"
#include "gui/frmOptions.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QSlider>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>

using namespace varnhold;
using namespace varnhold::test;

namespace {

constexpr int kRows = 10000;
constexpr int kOtherRules = 100000;

enum class Family { IPv4, IPv6 };

// The remote address of row `i`: private IPv4 ones, or IPv6 ones of a full eight groups.
QByteArray remoteAddress(Family family, const char* ipv4Prefix, const char* ipv6Prefix, int i)
{
    return (family == Family::IPv4 ? QStringLiteral("%1.%2.%3")
                                         .arg(QLatin1String(ipv4Prefix))
                                         .arg(i >> 8)
                                         .arg(i & 0xff)
                                   : QStringLiteral("%1:%2:%3")
                                         .arg(QLatin1String(ipv6Prefix))
                                         .arg(0x1000 + (i >> 8), 0, 16)
                                         .arg(0x1000 + (i & 0xff), 0, 16))
        .toLatin1();
}

// Connections from local networks, which auto-accept takes.
std::vector<TcpRow> autoAcceptedRows(Family family = Family::IPv4)
{
    std::vector<TcpRow> rows;
    rows.reserve(kRows);
    const char* local = family == Family::IPv4 ? "10.0.0.1" : "fd00:1:2:3:4:5:6:1";
    for (int i = 0; i < kRows; ++i)
        rows.push_back(makeRow(TcpEstablished, local, 139,
                               remoteAddress(family, "10.1", "fd00:1:2:3:4:5", i).constData(),
                               static_cast<uint16_t>(1025 + i)));
    return rows;
}

// Connections that no auto-accept covers, each with a remote address, remote port and local
// port of its own.
std::vector<TcpRow> checkedRows(Family family = Family::IPv4)
{
    std::vector<TcpRow> rows;
    rows.reserve(kRows);
    const char* local = family == Family::IPv4 ? "172.31.0.1" : "2001:db8:31:1:2:3:4:1";
    for (int i = 0; i < kRows; ++i)
        rows.push_back(makeRow(TcpEstablished, local, static_cast<uint16_t>(20000 + i),
                               remoteAddress(family, "172.16", "2001:db8:16:1:2:3", i).constData(),
                               static_cast<uint16_t>(1025 + i)));
    return rows;
}

// The two hives of the rule-check cases, made once per run through the registry's bulk import.
struct Hives {
    QTemporaryDir dir;
    QString small;
    QString small6;
    QString big;
    double importSeconds = 0;

    Hives()
    {
        small = dir.filePath(QStringLiteral("small.db"));
        small6 = dir.filePath(QStringLiteral("small6.db"));
        big = dir.filePath(QStringLiteral("big.db"));
        // An allow rule for each field of each connection: every row is looked up in full
        // (ip, rp, lp) and accepted. The IPv6 rows' hive is the same but for the addresses.
        const auto allowing = [](Family family) {
            std::vector<HiveKey> keys = {{kOptionsKey,
                                          {{QStringLiteral("seclvl"), QStringLiteral("2")},
                                           {QStringLiteral("subnet"), QStringLiteral("0")}}},
                                         {kBlockIpKey, {}},
                                         {kBlockRpKey, {}},
                                         {kBlockLpKey, {}}};
            const QString allow = QStringLiteral("0");
            for (const TcpRow& row : checkedRows(family)) {
                keys[1].values.emplace_back(RemoteIPText(row), allow);
                keys[2].values.emplace_back(PortToText(row.remotePort), allow);
                keys[3].values.emplace_back(PortToText(row.localPort), allow);
            }
            return keys;
        };
        fill(small6, allowing(Family::IPv6));
        std::vector<HiveKey> keys = allowing(Family::IPv4);
        fill(small, keys);
        // Rules no connection matches: other addresses, and port names above 65535.
        for (int i = 0; i < kOtherRules; ++i) {
            const QString data = i % 2 ? QStringLiteral("1") : QStringLiteral("0");
            keys[1].values.emplace_back(QStringLiteral("100.%1.%2.%3")
                                            .arg(64 + (i >> 16))
                                            .arg((i >> 8) & 0xff)
                                            .arg(i & 0xff),
                                        data);
            keys[2].values.emplace_back(QString::number(65536 + i), data);
            keys[3].values.emplace_back(QString::number(65536 + kOtherRules + i), data);
        }
        QElapsedTimer clock;
        clock.start();
        fill(big, keys);
        importSeconds = clock.nsecsElapsed() / 1e9;
    }

    static void fill(const QString& path, const std::vector<HiveKey>& keys)
    {
        Registry hive(path);
        if (hive.state() != Registry::State::Persistent || !hive.importKeys(keys)) {
            std::fprintf(stderr, "cannot fill the hive %s: %s\n", qPrintable(path),
                         qPrintable(describeHiveProblem(hive.problem())));
            std::exit(1);
        }
    }
};

Hives& hives()
{
    static Hives made;
    return made;
}

// A main window over a fake table, its timer stopped, shown on the offscreen platform.
struct Window {
    ProgramFolder folder;
    std::unique_ptr<Registry> hive;
    FakeTcpTable table;
    std::unique_ptr<AppContext> ctx;
    std::unique_ptr<frmMain> main;

    Window(const QString& hivePath, std::vector<TcpRow> rows)
    {
        hive = std::make_unique<Registry>(
            hivePath.isEmpty() ? folder.file(QStringLiteral("registry.db")) : hivePath);
        table.rows = std::move(rows);
        ctx = std::make_unique<AppContext>(AppContext{folder.path(), hive.get(), &table});
        main = std::make_unique<frmMain>(*ctx);
        main->tmrRefresh->stop();
        main->options();
        main->show();
        QCoreApplication::processEvents();
    }

    // One forced rebuild; false (and why) when it did not accept every row.
    bool rebuildAcceptingAll(std::string& why)
    {
        const quint64 checks = main->checkCount();
        main->RefreshTable(true);
        if (main->checkCount() - checks != quint64(table.rows.size()))
            why = "not every row was checked";
        else if (main->alertQueue().AlertCount() != 0)
            why = "a row raised an alert";
        else if (!table.dropped.empty())
            why = "a row was dropped";
        else if (main->listModel()->rowCount() != int(table.rows.size()))
            why = "the list does not hold every row";
        return why.empty();
    }
};

std::map<std::string, std::unique_ptr<Window>>& windows()
{
    static std::map<std::string, std::unique_ptr<Window>> made;
    return made;
}

// The window of one case, made on first use and kept for the run; its first rebuild (which
// loads the hive's keys) is not measured.
Window* window(benchmark::State& state, const std::string& name)
{
    auto& made = windows()[name];
    if (!made) {
        if (name == "autoaccept" || name == "autoaccept6") {
            made = std::make_unique<Window>(
                QString(), autoAcceptedRows(name == "autoaccept" ? Family::IPv4 : Family::IPv6));
            made->main->options()->Check1->setChecked(true);
        } else {
            const bool ipv6 = name == "small6";
            made = std::make_unique<Window>(name == "big" ? hives().big
                                            : ipv6        ? hives().small6
                                                          : hives().small,
                                            checkedRows(ipv6 ? Family::IPv6 : Family::IPv4));
            if (made->main->options()->autoAccept() ||
                made->main->options()->level() != SecurityLevel::Medium) {
                state.SkipWithError("the hive's options are not Medium without auto-accept");
                return nullptr;
            }
        }
    }
    std::string why;
    if (!made->rebuildAcceptingAll(why)) {
        state.SkipWithError(why.c_str());
        return nullptr;
    }
    return made.get();
}

void BM_CopyRows(benchmark::State& state)
{
    const std::vector<TcpRow> rows = autoAcceptedRows();
    for (auto _ : state) {
        std::vector<TcpRow> copy = rows;
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}

void BM_ModelRebuild(benchmark::State& state)
{
    Window* w = window(state, "autoaccept");
    if (!w)
        return;
    ConnectionListModel* model = w->main->listModel();
    const std::vector<Direction> directions = connectionDirections(w->table.rows);
    // Emptied and filled again: every item removed and inserted, as a rebuild from nothing.
    for (auto _ : state) {
        model->update({}, {}, false);
        model->update(w->table.rows, directions, false);
    }
}

// Forced rebuilds of the window of case `name`, each accepting every row.
void forcedRebuilds(benchmark::State& state, const std::string& name)
{
    Window* w = window(state, name);
    if (!w)
        return;
    for (auto _ : state)
        w->main->RefreshTable(true);
    std::string why;
    if (!w->rebuildAcceptingAll(why))
        state.SkipWithError(why.c_str());
}

void BM_RefreshAutoAccept(benchmark::State& state)
{
    forcedRebuilds(state, "autoaccept");
}

// The same, with the events the rebuild leaves behind (the view's layout and paint) run too.
void BM_RefreshAutoAcceptAndPaint(benchmark::State& state)
{
    Window* w = window(state, "autoaccept");
    if (!w)
        return;
    for (auto _ : state) {
        w->main->RefreshTable(true);
        w->main->ListView1->viewport()->repaint();
        QCoreApplication::processEvents();
    }
}

void BM_RefreshAutoAcceptIpv6(benchmark::State& state)
{
    forcedRebuilds(state, "autoaccept6");
}

void BM_RulesSmallHive(benchmark::State& state)
{
    forcedRebuilds(state, "small");
}

void BM_RulesBigHive(benchmark::State& state)
{
    forcedRebuilds(state, "big");
}

void BM_RulesSmallHiveIpv6(benchmark::State& state)
{
    forcedRebuilds(state, "small6");
}

// Another connection to the same hive file stores one rule (one no connection matches)
// before each rebuild; only the rebuild is timed.
void foreignWriteRebuild(benchmark::State& state, const std::string& hive, bool force = true)
{
    Window* w = window(state, hive);
    if (!w)
        return;
    Registry other(w->hive->path());
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const bool stored = other.setValue(kBlockIpKey, QStringLiteral("100.127.255.255"),
                                           ++round % 2 ? QStringLiteral("1") : QStringLiteral("0"));
        state.ResumeTiming();
        if (!stored) {
            state.SkipWithError("the other connection could not write");
            break;
        }
        w->main->RefreshTable(force);
    }
    std::string why;
    if (!w->rebuildAcceptingAll(why))
        state.SkipWithError(why.c_str());
}

void BM_ForeignWriteSmallHive(benchmark::State& state)
{
    foreignWriteRebuild(state, "small");
}

void BM_ForeignWriteBigHive(benchmark::State& state)
{
    foreignWriteRebuild(state, "big");
}

// The same write before an ordinary tick over an unchanged table: the rule change alone makes
// the tick check every row again.
void BM_ForeignWriteRecheckSmallHive(benchmark::State& state)
{
    foreignWriteRebuild(state, "small", false);
}

BENCHMARK(BM_CopyRows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModelRebuild)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RefreshAutoAccept)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RefreshAutoAcceptAndPaint)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RulesSmallHive)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RefreshAutoAcceptIpv6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RulesSmallHiveIpv6)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RulesBigHive)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ForeignWriteSmallHive)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ForeignWriteBigHive)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ForeignWriteRecheckSmallHive)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// The console output, plus each benchmark's time (the median when repetitions are asked for)
// kept for the summary.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;

    void ReportRuns(const std::vector<Run>& reports) override
    {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            if (run.error_occurred)
                continue;
            const std::string name = run.run_name.function_name;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median)
                medians_.insert(name);
            if (median || (run.run_type == Run::RT_Iteration && !medians_.count(name)))
                ms[name] = run.GetAdjustedRealTime();
        }
    }

private:
    std::set<std::string> medians_;
};

void printRatio(const RecordingReporter& r, const char* what, const char* name, const char* base,
                const char* target)
{
    const auto figure = r.ms.find(name);
    const auto baseline = r.ms.find(base);
    if (figure == r.ms.end() || baseline == r.ms.end() || baseline->second <= 0) {
        std::printf("%-44s not measured\n", what);
        return;
    }
    std::printf("%-44s %9.3f ms  %8.2f x %-26s %s\n", what, figure->second,
                figure->second / baseline->second, base, target);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const RecordingReporter& r = reporter;
    std::printf("\n%-44s %12s  %-37s %s\n", "rebuild of 10,000 rows", "time", "ratio to baseline",
                "target");
    printRatio(r, "auto-accept: RefreshTable(true)", "BM_RefreshAutoAccept", "BM_ModelRebuild",
               "< 20 ms");
    printRatio(r, "auto-accept: RefreshTable(true)", "BM_RefreshAutoAccept", "BM_CopyRows", "");
    printRatio(r, "auto-accept: model rebuild alone", "BM_ModelRebuild", "BM_CopyRows", "");
    printRatio(r, "auto-accept: RefreshTable + layout/paint", "BM_RefreshAutoAcceptAndPaint",
               "BM_RefreshAutoAccept", "");
    printRatio(r, "rules, 100,000 others per key", "BM_RulesBigHive", "BM_RulesSmallHive",
               "< 100 ms, <= 2 x");
    printRatio(r, "rules, small hive", "BM_RulesSmallHive", "BM_RefreshAutoAccept", "");
    printRatio(r, "foreign write, then rules (big hive)", "BM_ForeignWriteBigHive",
               "BM_RulesBigHive", "");
    printRatio(r, "foreign write, then rules (big hive)", "BM_ForeignWriteBigHive",
               "BM_ForeignWriteSmallHive", "");
    printRatio(r, "foreign write, then rules (small hive)", "BM_ForeignWriteSmallHive",
               "BM_RulesSmallHive", "");
    printRatio(r, "foreign write, then a tick's re-check", "BM_ForeignWriteRecheckSmallHive",
               "BM_ForeignWriteSmallHive", "<= 1 x");
    printRatio(r, "IPv6 rows, auto-accept: RefreshTable(true)", "BM_RefreshAutoAcceptIpv6",
               "BM_RefreshAutoAccept", "");
    printRatio(r, "IPv6 rows, rules, small hive", "BM_RulesSmallHiveIpv6", "BM_RulesSmallHive",
               "<= 1.3 x");
    if (windows().count("big") || windows().count("small"))
        std::printf("(the big hive, 330,000 rules, was filled by Registry::importKeys in %.2f s)\n",
                    hives().importSeconds);

    windows().clear();
    benchmark::Shutdown();
    return 0;
}
