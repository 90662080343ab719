// Registry lookups against their baselines, measured in the same run:
// - GetRegValue in a key of 100,000 values beside a bare SQLite point query on the same file
//   (a prepared SELECT, each in its own implicit transaction);
// - one rebuild's rule check (10,000 connections x 6 lookups) with 100,000 rules per key
//   beside the same with an empty hive.

#include "core/HiveMessages.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"

#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <memory>
#include <sqlite3.h>

using namespace varnhold;

namespace {

// Both the number of values in each block key and the modulus for picking from f.addresses, so
// every index below it has an address.
constexpr int kRules = 100000;
constexpr int kConnections = 10000;

// Two hive files in a temporary directory, plus the connections that are checked against them. The
// hives are filled and closed in the constructor, and each benchmark then opens its own Registry
// on the path. The directory goes away with the fixture at program exit.
struct Fixture {
    QTemporaryDir dir;
    QString bigHive;
    QString emptyHive;
    QStringList addresses; // the names in the ip key
    struct Connection {
        QString address, remotePort, localPort;
    };
    std::vector<Connection> connections;

    Fixture()
    {
        bigHive = dir.filePath(QStringLiteral("big.db"));
        emptyHive = dir.filePath(QStringLiteral("empty.db"));
        std::vector<HiveKey> keys = {{kBlockIpKey, {}}, {kBlockRpKey, {}}, {kBlockLpKey, {}}};
        for (int i = 0; i < kRules; ++i) {
            // Spreads i over the last three octets, so each rule gets its own address: i = 99999
            // gives 10.1.134.159.
            const QString address =
                QStringLiteral("10.%1.%2.%3").arg(i >> 16).arg((i >> 8) & 0xff).arg(i & 0xff);
            addresses << address;
            // Every third rule holds "0" and the others "1", which makes 33,334 zeros and 66,666
            // ones per key.
            const QString data = i % 3 ? QStringLiteral("1") : QStringLiteral("0");
            keys[0].values.emplace_back(address, data);
            // Port keys: the numbers above 65535 stand for rules no connection matches.
            keys[1].values.emplace_back(QString::number(i), data);
            // These names run down from 100000 to 1, the reverse of the remote port key, so a
            // port's data comes from another i: local port 18 is written at i = 99982 and holds
            // "1".
            keys[2].values.emplace_back(QString::number(kRules - i), data);
        }
        Registry big(bigHive);
        if (!big.importKeys(keys))
            std::fprintf(stderr, "cannot fill the hive: %s\n",
                         qPrintable(describeHiveProblem(big.problem())));
        Registry empty(emptyHive);
        // The hive gets a key, but none of the three block keys, so the lookups in it find no
        // rule.
        empty.createKey(kOptionsKey);

        // Half the connections come from addresses with a rule, half from unknown ones.
        for (int c = 0; c < kConnections; ++c) {
            // 7919 shares no factor with 100,000, so the odd connections get distinct addresses
            // scattered over the key: c = 1 takes addresses[7919], 10.0.30.239. The even ones
            // share 125 addresses in 192.0.2.x, none of them in the key.
            const QString address =
                c % 2 ? addresses[(c * 7919) % kRules] : QStringLiteral("192.0.2.%1").arg(c % 250);
            // Remote ports stay within 1024 to 61023 and local ports within 1 to 1024. Both ranges
            // lie inside the names of their keys, so in the big hive each port has a rule; c = 1
            // gives 1055 and 18.
            connections.push_back({address, QString::number(1024 + (c * 31) % 60000),
                                   QString::number(1 + (c * 17) % 1024)});
        }
    }
};

// Built on the first call and shared by all benchmarks, so the hives are filled once per process.
Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_GetRegValue(benchmark::State& state)
{
    Fixture& f = fixture();
    Registry hive(f.bigHive);
    GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, f.addresses[0]); // loads the key
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, f.addresses[(i * 7919) % kRules]));
        ++i;
    }
}
BENCHMARK(BM_GetRegValue)->Unit(benchmark::kMicrosecond);

// Finds the key's id once, outside the timed loop, so that an iteration costs only one bind, step,
// read and reset.
void BM_BareSqlitePointQuery(benchmark::State& state)
{
    Fixture& f = fixture();
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(f.bigHive).constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* keyId = nullptr;
    sqlite3_prepare_v2(db, "SELECT id FROM hive_keys WHERE path = ?1", -1, &keyId, nullptr);
    const QByteArray path = kBlockIpKey.toUtf8();
    // SQLite never finds a BLOB equal to a TEXT, so the bound type must match the stored one.
    // SQLITE_STATIC makes no copy: path has to outlive the statement.
    sqlite3_bind_blob(keyId, 1, path.constData(), int(path.size()), SQLITE_STATIC);
    sqlite3_step(keyId);
    const sqlite3_int64 id = sqlite3_column_int64(keyId, 0);
    sqlite3_finalize(keyId);

    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db, "SELECT data FROM hive_values WHERE key = ?1 AND name = ?2", -1, &query,
                       nullptr);
    sqlite3_bind_int64(query, 1, id);
    // Converted before the loop, so the UTF-8 encoding is not charged to the query. The vector
    // must not change afterwards, since the binds point into its elements.
    std::vector<QByteArray> names;
    for (const QString& address : f.addresses)
        names.push_back(address.toUtf8());
    int i = 0;
    for (auto _ : state) {
        const QByteArray& name = names[size_t((i * 7919) % kRules)];
        sqlite3_bind_blob(query, 2, name.constData(), int(name.size()), SQLITE_STATIC);
        // The data is turned into a QString before the reset, because the column pointer is only
        // valid until then.
        if (sqlite3_step(query) == SQLITE_ROW)
            benchmark::DoNotOptimize(
                QString::fromUtf8(static_cast<const char*>(sqlite3_column_blob(query, 0)),
                                  sqlite3_column_bytes(query, 0)));
        // Ends the implicit transaction, and is needed before the next bind, which SQLite refuses
        // on a statement still in progress.
        sqlite3_reset(query);
        ++i;
    }
    // The statement goes first: sqlite3_close refuses to close a connection that still has one.
    sqlite3_finalize(query);
    sqlite3_close(db);
}
BENCHMARK(BM_BareSqlitePointQuery)->Unit(benchmark::kMicrosecond);

// The lookups of one rebuild: block and allow rules for each connection's three texts.
int checkAll(Registry& hive)
{
    int decided = 0;
    for (const auto& c : fixture().connections) {
        decided += GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, c.address) == u"1";
        decided += GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockRpKey, c.remotePort) == u"1";
        decided += GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockLpKey, c.localPort) == u"1";
        // The texts are looked up again, not remembered from above. A text whose rule holds "1" or
        // "0" counts in exactly one of its two comparisons.
        decided += GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, c.address) == u"0";
        decided += GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockRpKey, c.remotePort) == u"0";
        decided += GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockLpKey, c.localPort) == u"0";
    }
    return decided;
}

// The same, with each connection's texts made just before its lookups, as the refresh
// makes them: the texts are then in the cache, not spread over the heap.
int checkFreshTexts(Registry& hive)
{
    int decided = 0;
    for (const auto& c : fixture().connections) {
        // Copies the characters into a new buffer. A plain QString copy would share the old one
        // and leave the text where it was in memory.
        const QString address(c.address.constData(), c.address.size());
        const QString remotePort(c.remotePort.constData(), c.remotePort.size());
        const QString localPort(c.localPort.constData(), c.localPort.size());
        decided += GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, address) == u"1";
        decided += GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockRpKey, remotePort) == u"1";
        decided += GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockLpKey, localPort) == u"1";
        decided += GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, address) == u"0";
        decided += GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockRpKey, remotePort) == u"0";
        decided += GetRegValue(hive, HKEY_LOCAL_MACHINE, kBlockLpKey, localPort) == u"0";
    }
    return decided;
}

// Times one full pass of check per iteration. The sum goes to DoNotOptimize so that the compiler
// cannot drop the lookups.
void rebuild(Registry& hive, benchmark::State& state, int (*check)(Registry&))
{
    check(hive); // the first lookups load the keys; the program does that once
    for (auto _ : state)
        benchmark::DoNotOptimize(check(hive));
}

void BM_Rebuild_100kRules(benchmark::State& state)
{
    Registry hive(fixture().bigHive);
    rebuild(hive, state, checkAll);
}
BENCHMARK(BM_Rebuild_100kRules)->Unit(benchmark::kMillisecond);

// The baseline for the ratio: the same calls on the same texts, with no rules to find.
void BM_Rebuild_EmptyHive(benchmark::State& state)
{
    Registry hive(fixture().emptyHive);
    rebuild(hive, state, checkAll);
}
BENCHMARK(BM_Rebuild_EmptyHive)->Unit(benchmark::kMillisecond);

void BM_RebuildFreshTexts_100kRules(benchmark::State& state)
{
    Registry hive(fixture().bigHive);
    rebuild(hive, state, checkFreshTexts);
}
BENCHMARK(BM_RebuildFreshTexts_100kRules)->Unit(benchmark::kMillisecond);

void BM_RebuildFreshTexts_EmptyHive(benchmark::State& state)
{
    Registry hive(fixture().emptyHive);
    rebuild(hive, state, checkFreshTexts);
}
BENCHMARK(BM_RebuildFreshTexts_EmptyHive)->Unit(benchmark::kMillisecond);

// Not a target: the first rebuild after another connection wrote catches up with it.
void BM_Rebuild_AfterOtherWriter(benchmark::State& state)
{
    Registry hive(fixture().bigHive);
    Registry other(fixture().bigHive);
    checkAll(hive);
    int n = 0;
    for (auto _ : state) {
        // The write is kept off the clock, so only the pass that notices it is timed.
        state.PauseTiming();
        // The growing number makes each write a real change. It goes to a key that checkAll does
        // not read, so the rules stay the same.
        other.setValue(kOptionsKey, QStringLiteral("bench"), QString::number(++n));
        state.ResumeTiming();
        benchmark::DoNotOptimize(checkAll(hive));
    }
}
// The count is fixed because the paused writes add time that the library does not see when it
// chooses a count itself.
BENCHMARK(BM_Rebuild_AfterOtherWriter)->Unit(benchmark::kMillisecond)->Iterations(10);

// Prints the figures side by side once every benchmark ran.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Keeps single runs and medians, and skips the other aggregates. With repetitions the
            // median is reported after the single runs and replaces them under the same name.
            if (run.run_type != Run::RT_Iteration && run.aggregate_name != "median")
                continue;
            // The bare function name, without suffixes such as "/iterations:10", so that the
            // lookups in Finalize match.
            const std::string name = run.run_name.function_name;
            // The adjusted time is in the benchmark's own unit. Dividing by units per second gives
            // seconds: 20 ms becomes 20 / 1000 = 0.02.
            seconds_[name] =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // Gives 0 for a benchmark that did not run, for example one left out by a filter; the
        // checks below then skip its line instead of dividing by zero.
        auto at = [&](const char* name) { return seconds_.count(name) ? seconds_[name] : 0.0; };
        const double lookup = at("BM_GetRegValue");
        const double bare = at("BM_BareSqlitePointQuery");
        const double full = at("BM_Rebuild_100kRules");
        const double empty = at("BM_Rebuild_EmptyHive");
        if (lookup > 0 && bare > 0)
            std::printf("GetRegValue / bare SQLite point query: %.3f (target <= 1.5)\n",
                        lookup / bare);
        if (full > 0 && empty > 0)
            std::printf("rebuild with 100,000 rules per key / empty hive: %.3f (target <= 2); "
                        "%.2f ms per rebuild (target < 100 ms)\n",
                        full / empty, full * 1e3);
        const double fresh = at("BM_RebuildFreshTexts_100kRules");
        const double freshEmpty = at("BM_RebuildFreshTexts_EmptyHive");
        if (fresh > 0 && freshEmpty > 0)
            std::printf("the same with texts made per connection: %.3f; %.2f ms per rebuild\n",
                        fresh / freshEmpty, fresh * 1e3);
        if (const double reload = at("BM_Rebuild_AfterOtherWriter"); reload > 0)
            std::printf("first rebuild after another connection changed a value: %.2f ms\n",
                        reload * 1e3);
    }

private:
    std::map<std::string, double> seconds_;
};

} // namespace

// Arguments are checked before the fixture is built, so a mistyped flag ends the program without
// filling a hive.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Fills the hives up front, so the first benchmark does not do it during its own run.
    fixture();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
