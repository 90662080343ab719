// Churn: a remote host opens and closes thousands of connections a minute, from an allowed
// address (203.0.113.7) and a blocked one (203.0.113.9), while the real firewall runs on its
// timer. Every blocked connection is reset, no allowed one is, and the program's memory and open
// files do not grow. The CI run churns for a minute; `--seconds N` makes a longer soak.
#include "NetnsPair.h"
#include "TestSupport.h"
#include "gui/frmMain.h"
#include "core/platform/Registry.h"
#include "core/platform/DropHelper.h"
#include "core/platform/TcpTable.h"
#include "core/EventLog.h"
#include "gui/LogModel.h"
#include "gui/frmOptions.h"
#include "core/modReg.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QtTest>
#include <atomic>
#include <cerrno>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace varnhold;
using namespace varnhold::test;

namespace {

int g_soakSeconds = 60;

constexpr const char* kAllowedAddress = "203.0.113.7";
constexpr const char* kBlockedAddress = "203.0.113.9";

// What the process holds: resident memory, heap in use and open descriptors.
struct Footprint {
    qint64 rssKiB = 0;
    qint64 heapBytes = 0;
    qint64 openFiles = 0;
};

Footprint footprint()
{
    Footprint now;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                now.rssKiB = line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    const struct mallinfo2 heap = mallinfo2();
    now.heapBytes = qint64(heap.uordblks + heap.hblkhd);
    // Event descriptors are the wake-ups of event loops and come and go with the threads that
    // Qt and GLib start for themselves; every other descriptor is counted.
    const QString fds = QStringLiteral("/proc/self/fd/");
    for (const QString& fd : QDir(fds).entryList(QDir::Files | QDir::System)) {
        if (!QFileInfo(fds + fd).symLinkTarget().endsWith(QLatin1String("anon_inode:[eventfd]")))
            ++now.openFiles;
    }
    return now;
}

// The local side's server: accepts every connection to port 139 and closes each one when its
// peer ends it or the firewall drops it.
class Acceptor {
public:
    explicit Acceptor(int listenFd) : listenFd_(listenFd)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~Acceptor()
    {
        stop_ = true;
        thread_.join();
        for (int fd : open_)
            closeWithReset(fd);
    }
    std::atomic<int> accepted{0};

private:
    void run()
    {
        std::vector<pollfd> entries;
        char discard[512];
        while (!stop_) {
            entries.assign(1, pollfd{listenFd_, POLLIN, 0});
            for (int fd : open_)
                entries.push_back(pollfd{fd, POLLIN, 0});
            if (::poll(entries.data(), entries.size(), 50) <= 0)
                continue;
            if (entries[0].revents & POLLIN) {
                const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) {
                    open_.push_back(fd);
                    ++accepted;
                }
            }
            for (size_t i = 1; i < entries.size(); ++i) {
                if (!entries[i].revents)
                    continue;
                const ssize_t n = ::recv(entries[i].fd, discard, sizeof discard, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    ::close(entries[i].fd);
                    std::erase(open_, entries[i].fd);
                }
            }
        }
    }

    int listenFd_;
    std::atomic<bool> stop_{false};
    std::vector<int> open_;
    std::thread thread_;
};

struct Tally {
    std::atomic<int> blocked{0};
    std::atomic<int> blockedReset{0};
    std::atomic<int> allowed{0};
    std::atomic<int> allowedReset{0};
    std::atomic<int> connectFailed{0};
    std::mutex lock;
    QStringList faults; // the first few, for the failure message

    void fault(const QString& what)
    {
        std::lock_guard guard(lock);
        if (faults.size() < 10)
            faults << what;
    }
};

// Remote clients: each opens a connection from the allowed or the blocked address, then waits
// for the blocked one's reset or holds the allowed one open across a few ticks and closes it.
class Clients {
public:
    Clients(NetnsPair& net, Tally& tally, int count, quint32 seed) : net_(net), tally_(tally)
    {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, seed, i] { run(QRandomGenerator(seed + quint32(i))); });
    }
    ~Clients() { stop(); }
    void stop()
    {
        stop_ = true;
        for (std::thread& thread : threads_)
            if (thread.joinable())
                thread.join();
    }

private:
    void run(QRandomGenerator random)
    {
        while (!stop_) {
            const bool blocked = random.bounded(2) == 0;
            QString why;
            const int fd = net_.openRemoteClientFrom(blocked ? kBlockedAddress : kAllowedAddress,
                                                     139, 0, &why);
            if (fd < 0) {
                // A blocked connection may be reset while its handshake is still under way.
                if (blocked && why.contains(QStringLiteral("reset"))) {
                    ++tally_.blocked;
                    ++tally_.blockedReset;
                } else {
                    ++tally_.connectFailed;
                    tally_.fault(
                        QStringLiteral("connect from %1: %2")
                            .arg(QLatin1String(blocked ? kBlockedAddress : kAllowedAddress), why));
                }
                continue;
            }
            if (blocked) {
                ++tally_.blocked;
                const ClientEnd end = waitForClientEnd(fd, 5000);
                if (end == ClientEnd::Reset)
                    ++tally_.blockedReset;
                else
                    tally_.fault(QStringLiteral("a blocked connection was not reset (%1)")
                                     .arg(end == ClientEnd::Closed ? "closed" : "still open"));
                ::close(fd);
            } else {
                ++tally_.allowed;
                // Long enough for the firewall to see it at one tick or more.
                const ClientEnd end = waitForClientEnd(fd, 300 + int(random.bounded(400)));
                if (end != ClientEnd::StillOpen) {
                    ++tally_.allowedReset;
                    tally_.fault(QStringLiteral("an allowed connection was ended (%1)")
                                     .arg(end == ClientEnd::Reset ? "reset" : "closed"));
                }
                closeWithReset(fd);
            }
        }
    }

    NetnsPair& net_;
    Tally& tally_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

} // namespace

class ChurnTest : public QObject {
    Q_OBJECT

private slots:
    void blockedAreResetAllowedAreNotAndNothingGrows();
};

void ChurnTest::blockedAreResetAllowedAreNotAndNothingGrows()
{
    NetnsPair net;
    QString why;
    if (!net.setUp(&why))
        QSKIP(qPrintable(why));
    QVERIFY2(net.addRemoteAddress(kBlockedAddress, &why), qPrintable(why));
    QVERIFY(net.enterLocal());
    TestListener listener;
    QVERIFY2(listener.listen(139, TestListener::Family::IPv4, &why), qPrintable(why));

    ProgramFolder folder;
    Registry hive(folder.file(QStringLiteral("registry.db")));
    QVERIFY(SaveRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, kBlockedAddress, "1"));
    QVERIFY(SaveRegValue(hive, HKEY_LOCAL_MACHINE, kBlockIpKey, kAllowedAddress, "0"));
    DropHelper helper(dropHelperPath());
    TcpTable table(helper);
    AppContext ctx{folder.path(), &hive, &table};
    frmMain main(ctx);
    main.Load();
    QVERIFY(main.tmrRefresh->isActive());
    // The log view grows by a row per entry by design, and Qt's views keep room for as many rows
    // as they ever showed: it is emptied as the firewall runs, so what is measured is the rest.
    LogModel& logView = *main.options()->logModel();
    // The log's records, and how many of them tell of a drop of a connection from the blocked
    // address: under churn nothing else may be logged, and no drop may go unlogged.
    struct LogCount {
        qsizetype records = 0;
        qsizetype drops = 0;
    };
    auto countLog = [&folder] {
        LogCount count;
        const LogReadResult read =
            readLogFile(folder.file(QStringLiteral("QRXlog.log")), [&count](const LogFields& f) {
                ++count.records;
                if (f[1] == kBlockedAddress && f[4] == "disconnected blocked connection")
                    ++count.drops;
            });
        if (read.end != LogReadEnd::Complete)
            count.records = -1;
        return count;
    };

    const quint32 seed = QRandomGenerator::system()->generate();
    constexpr int kClients = 24;
    Acceptor acceptor(listener.fd());
    Tally tally;
    // Runs the clients for `seconds` while the firewall's event loop runs, then lets every
    // connection end and the firewall see the quiet table.
    auto churn = [&](int seconds) {
        Clients clients(net, tally, kClients, seed);
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < seconds * 1000) {
            QTest::qWait(100);
            logView.clear();
        }
        QElapsedTimer stopping;
        stopping.start();
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            clients.stop();
            stopped = true;
        });
        while (!stopped)
            QTest::qWait(50);
        stopper.join();
        QTest::qWait(1500);
    };

    const int warmUp = 10;
    churn(warmUp);
    const int warmUpConnections = tally.blocked + tally.allowed;
    const int warmUpResets = tally.blockedReset;
    logView.clear();
    QTest::qWait(200);
    malloc_trim(0);
    const Footprint before = footprint();
    const LogCount logBefore = countLog();
    const quint64 rebuildsBefore = main.rebuildCount();

    QElapsedTimer measured;
    measured.start();
    churn(g_soakSeconds);
    const double minutes = measured.elapsed() / 60000.0;
    const int connections = tally.blocked + tally.allowed - warmUpConnections;
    const LogCount logAfter = countLog();
    const qsizetype logRows = logAfter.records - logBefore.records;
    const qsizetype logDrops = logAfter.drops - logBefore.drops;
    const int resets = tally.blockedReset - warmUpResets;
    logView.clear();
    QTest::qWait(200);
    malloc_trim(0);
    const Footprint after = footprint();

    qInfo("seed %u, %d clients; warm-up %d s, %d connections; measured %d s: %d connections "
          "(%.0f a minute), %d blocked ones reset, %lld log lines, %lld of them drops, "
          "%llu rebuilds",
          seed, kClients, warmUp, warmUpConnections, g_soakSeconds, connections,
          connections / minutes, resets, static_cast<long long>(logRows),
          static_cast<long long>(logDrops),
          static_cast<unsigned long long>(main.rebuildCount() - rebuildsBefore));
    qInfo("in all: %d blocked, %d of them reset; %d allowed, %d of them ended; %d connects "
          "failed; %d accepted",
          tally.blocked.load(), tally.blockedReset.load(), tally.allowed.load(),
          tally.allowedReset.load(), tally.connectFailed.load(), acceptor.accepted.load());
    qInfo("VmRSS %lld -> %lld KiB, heap in use %lld -> %lld KiB, open files %lld -> %lld",
          before.rssKiB, after.rssKiB, before.heapBytes / 1024, after.heapBytes / 1024,
          before.openFiles, after.openFiles);

    QVERIFY2(tally.faults.isEmpty(), qPrintable(tally.faults.join(QStringLiteral("; "))));
    QCOMPARE(tally.blockedReset.load(), tally.blocked.load());
    QCOMPARE(tally.allowedReset.load(), 0);
    QVERIFY2(logBefore.records >= 0 && logAfter.records >= 0, "the log could not be read whole");
    QCOMPARE(logRows, logDrops);
    QVERIFY2(logDrops >= resets, "a blocked connection was reset without a log line");
    QVERIFY2(connections / minutes >= 2000, "fewer than 2,000 connections a minute");
    // A leak of a descriptor or a window per connection shows in thousands; the allocator's
    // and Qt's caches move by far less than that.
    QVERIFY(after.openFiles <= before.openFiles + 2);
    // Under a sanitizer the allocator is replaced: it reports no heap, and freed memory waits in
    // its quarantine, so resident memory says nothing (its own leak check runs at exit).
    if (before.heapBytes == 0) {
        qInfo("the allocator is replaced: memory is not compared");
        return;
    }
    QVERIFY2(after.heapBytes - before.heapBytes < 256 * 1024, "the heap grew with the connections");
    QVERIFY2(after.rssKiB - before.rssKiB < 4 * 1024, "resident memory grew with the connections");
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            g_soakSeconds = std::max(1, std::atoi(argv[++i]));
            continue;
        }
        arguments.push_back(argv[i]);
    }
    // Qt Test ends a test function after five minutes unless told otherwise.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", QByteArray::number((g_soakSeconds + 180) * 1000));
    ChurnTest test;
    return QTest::qExec(&test, int(arguments.size()), arguments.data());
}

#include "test_churn.moc"
