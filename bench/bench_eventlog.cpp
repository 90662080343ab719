// Start-up load of a 1,000,000-record event log, beside a bare read of the file's bytes.
#include "TestSupport.h"
#include "core/AppContext.h"
#include "core/platform/Registry.h"
#include "core/EventLog.h"
#include "gui/LogModel.h"
#include "core/Firewall.h"
#include "gui/frmOptions.h"

#include <QApplication>
#include <QFile>
#include <QTableView>
#include <QTest>
#include <benchmark/benchmark.h>
#include <memory>

using namespace varnhold;

namespace {

// Sets how many records are written and how many every load must give back; a load that yields
// another number is reported as an error and not as a time.
constexpr int kRecords = 1'000'000;

// Resident and peak resident memory of this process, in MiB.
double statusMiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // With the colon the key matches a whole field name. A line such as "VmRSS:   204800 kB" is
    // cut after the key, trimmed and split at the space, which leaves 204800, and dividing by 1024
    // gives 200 MiB.
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    // A file that cannot be opened or a field that is not there gives 0, so a zero among the
    // figures means "not known".
    return 0;
}

// A program folder whose log holds kRecords records of realistic length.
struct Folder {
    // Must stay declared before log, whose initializer calls it.
    test::ProgramFolder folder;
    QString log = folder.file(QStringLiteral("QRXlog.log"));
    qint64 bytes = 0;

    Folder()
    {
        const char* const infos[] = {"disconnected blocked connection", "blocked ip",
                                     "blocked remote port", "allowed connection", "blocked all"};
        QFile file(log);
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(log));
        QByteArray chunk;
        for (int i = 0; i < kRecords; ++i) {
            // The hour stays within 1 to 12. Record 3661 gets second 1, minute 1, hour 2, and
            // below PM and day 22: "2:01:01 PM-12/22/2003". AM and PM alternate from record to
            // record, so the stamps are not in order of time.
            const int second = i % 60, minute = (i / 60) % 60, hour = 1 + (i / 3600) % 12;
            const QString stamp = QStringLiteral("%1:%2:%3 %4-12/%5/2003")
                                      .arg(hour)
                                      .arg(minute, 2, 10, QLatin1Char('0'))
                                      .arg(second, 2, 10, QLatin1Char('0'))
                                      .arg(i % 2 ? QStringLiteral("PM") : QStringLiteral("AM"))
                                      .arg(1 + i % 28);
            const QString address =
                QStringLiteral("203.0.%1.%2").arg((i >> 8) & 0xFF).arg(i & 0xFF);
            chunk += logRecordLine(stamp, address, QString::number(1024 + i % 60000),
                                   QString::number(i % 3 ? 139 : 445), QLatin1String(infos[i % 5]));
            // Writing out at about 1 MiB keeps the whole log from piling up in memory, which would
            // raise the resident figure printed before the loads.
            if (chunk.size() > (1 << 20)) {
                file.write(chunk);
                chunk.clear();
            }
        }
        file.write(chunk);
        bytes = file.size();
    }
};

// Writes the log on the first call and hands the same one to every later caller.
Folder& folder()
{
    static Folder instance;
    return instance;
}

void BM_BaselineReadBytes(benchmark::State& state)
{
    const QString path = folder().log;
    for (auto _ : state) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            state.SkipWithError("cannot open the log");
        QByteArray bytes = file.readAll();
        benchmark::DoNotOptimize(bytes.data());
        // Taken while the bytes are still held; each iteration overwrites the counter, so the last
        // one is what gets reported.
        state.counters["rss_MiB"] = statusMiB("VmRSS");
    }
    state.SetBytesProcessed(state.iterations() * folder().bytes);
}

void BM_LoadIntoLogModel(benchmark::State& state)
{
    const QString path = folder().log;
    for (auto _ : state) {
        LogModel model;
        LogRows rows;
        // Each record goes through the callback into rows, which then move into the model in a
        // single append.
        const LogReadResult result =
            readLogFile(path, [&rows](const LogFields& fields) { rows.append(fields); });
        model.appendRows(std::move(rows));
        if (result.end != LogReadEnd::Complete || model.rowCount() != kRecords)
            state.SkipWithError("the log did not load whole");
        state.counters["rss_MiB"] = statusMiB("VmRSS");
        state.counters["model_MiB"] = double(model.rows().allocatedBytes()) / (1 << 20);
    }
    state.SetBytesProcessed(state.iterations() * folder().bytes);
}

// The program's path: LoadLog into the options window, then the window shown on its log page.
void BM_LoadIntoOptionsWindowShown(benchmark::State& state)
{
    Folder& f = folder();
    for (auto _ : state) {
        Registry hive(f.folder.file(QStringLiteral("registry.db")));
        AppContext ctx{f.folder.path(), &hive, nullptr};
        Firewall core(ctx);
        auto options = std::make_unique<frmOptions>(core);
        const qsizetype rows = options->LoadLog();
        options->showTab(1);
        if (!QTest::qWaitForWindowExposed(options.get()))
            state.SkipWithError("window not shown");
        // Going to the end and handling the events makes the view deal with the last rows too,
        // within the measured time.
        options->lstLog->scrollToBottom();
        QCoreApplication::processEvents();
        if (rows != kRecords)
            state.SkipWithError("the log did not load whole");
        state.counters["rss_MiB"] = statusMiB("VmRSS");
        // Only the window's destruction is left out of the time. It has to go before the core it
        // refers to, which ends with the iteration.
        state.PauseTiming();
        options.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * folder().bytes);
}

} // namespace

BENCHMARK(BM_BaselineReadBytes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadIntoLogModel)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadIntoOptionsWindowShown)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv)
{
    // Has to be set before QApplication is made, since that is when Qt picks its platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Makes the log now, so that its writing falls into no benchmark's time.
    folder();
    std::printf("log file: %d records, %.1f MiB; resident before the loads: %.1f MiB\n", kRecords,
                double(folder().bytes) / (1 << 20), statusMiB("VmRSS"));
    benchmark::RunSpecifiedBenchmarks();
    // The peak covers the whole process, so it belongs to no single benchmark.
    std::printf("peak resident: %.1f MiB\n", statusMiB("VmHWM"));
    benchmark::Shutdown();
    return 0;
}
