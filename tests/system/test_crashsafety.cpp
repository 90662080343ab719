// Crash safety of the hive: a writer process is killed with SIGKILL at random moments while it
// stores rules; after every kill each write it had acknowledged is there with its data, the hive
// opens cleanly and passes SQLite's own check, and a program that kept the hive open all along
// sees the same rules through its cache.
//
// The test binary is its own writer: started with --hive-writer it writes instead of testing.
#include "core/HiveMessages.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace varnhold;

namespace {

// One write of the writer, made from its number alone, so the test knows what every
// acknowledged number stored.
struct Op {
    enum Kind { Set, Delete, Import } kind = Set;
    QString key;
    QString name;
    QString data;
    std::vector<HiveKey> import;
};

constexpr int kNamesPerKey = 700;
constexpr int kImportValues = 20;

QString filler(QRandomGenerator& random, quint64 k)
{
    // Mostly short data, now and then a value that spans several database pages.
    const int roll = int(random.bounded(100));
    const int length = roll < 70   ? int(random.bounded(12))
                       : roll < 95 ? int(random.bounded(600))
                                   : int(random.bounded(9000));
    QString text = QString::number(k) + QLatin1Char(':');
    text.reserve(text.size() + length);
    for (int i = 0; i < length; ++i)
        text += QChar(u'a' + char16_t((k + quint64(i) * 7) % 26));
    return text;
}

Op opFor(quint64 k)
{
    QRandomGenerator random(quint32(k * 2654435761u) ^ 0x9e3779b9u);
    static const QString keys[] = {kBlockIpKey, kBlockRpKey, kBlockLpKey};
    Op op;
    const int roll = int(random.bounded(100));
    if (roll < 3) {
        op.kind = Op::Import;
        HiveKey key{kProgramKey + QStringLiteral("\\import\\") + QString::number(k % 5), {}};
        for (int i = 0; i < kImportValues; ++i)
            key.values.emplace_back(QStringLiteral("v%1").arg(i),
                                    QStringLiteral("%1-%2-").arg(k).arg(i) + filler(random, k));
        op.import.push_back(std::move(key));
        return op;
    }
    op.kind = roll < 15 ? Op::Delete : Op::Set;
    op.key = keys[random.bounded(3)];
    op.name = QStringLiteral("rule-%1").arg(random.bounded(kNamesPerKey));
    if (op.kind == Op::Set)
        op.data = filler(random, k);
    return op;
}

bool store(Registry& hive, const Op& op)
{
    switch (op.kind) {
    case Op::Set:
        return hive.setValue(op.key, op.name, op.data);
    case Op::Delete:
        return hive.deleteValue(op.key, op.name);
    case Op::Import:
        return hive.importKeys(op.import);
    }
    return false;
}

// The values of the hive, (key, name) to data; keys without values do not show.
using Values = std::map<std::pair<QString, QString>, QString>;

void applyTo(Values& values, const Op& op)
{
    switch (op.kind) {
    case Op::Set:
        values[{op.key, op.name}] = op.data;
        break;
    case Op::Delete:
        values.erase({op.key, op.name});
        break;
    case Op::Import:
        for (const HiveKey& key : op.import)
            for (const auto& [name, data] : key.values)
                values[{key.path, name}] = data;
        break;
    }
}

Values valuesOf(Registry& hive)
{
    Values values;
    for (const HiveKey& key : hive.exportKeys().data)
        for (const auto& [name, data] : key.values)
            values[{key.path, name}] = data;
    return values;
}

// Every name the writer may ever touch, with its data in `values` (nullopt: absent).
std::vector<std::pair<std::pair<QString, QString>, std::optional<QString>>>
everyEntry(const Values& values)
{
    std::vector<std::pair<std::pair<QString, QString>, std::optional<QString>>> entries;
    auto add = [&](const QString& key, const QString& name) {
        const auto found = values.find({key, name});
        entries.push_back(
            {{key, name}, found == values.end() ? std::nullopt : std::optional(found->second)});
    };
    for (const QString& key : {kBlockIpKey, kBlockRpKey, kBlockLpKey})
        for (int i = 0; i < kNamesPerKey; ++i)
            add(key, QStringLiteral("rule-%1").arg(i));
    for (int k = 0; k < 5; ++k)
        for (int i = 0; i < kImportValues; ++i)
            add(kProgramKey + QStringLiteral("\\import\\") + QString::number(k),
                QStringLiteral("v%1").arg(i));
    return entries;
}

// The writer: stores ops first, first + 1, ... and writes the number of each one whose call
// returned success to `ackFd`, eight bytes at a time (a pipe write that size is never split).
int runWriter(const char* path, quint64 first, int ackFd)
{
    Registry hive(QString::fromLocal8Bit(path));
    if (hive.state() != Registry::State::Persistent || bool(hive.problem())) {
        std::fprintf(stderr, "writer: the hive did not open cleanly: %s\n",
                     qPrintable(describeHiveProblem(hive.problem())));
        return 2;
    }
    for (quint64 k = first;; ++k) {
        if (!store(hive, opFor(k))) {
            std::fprintf(stderr, "writer: op %llu failed: %s\n", static_cast<unsigned long long>(k),
                         qPrintable(describeHiveProblem(hive.problem())));
            return 3;
        }
        if (::write(ackFd, &k, sizeof k) != ssize_t(sizeof k))
            return 4;
    }
}

QString describe(const Values& values, const std::pair<QString, QString>& entry)
{
    const auto found = values.find(entry);
    return found == values.end() ? QStringLiteral("(none)")
                                 : QStringLiteral("%1 chars starting %2")
                                       .arg(found->second.size())
                                       .arg(found->second.left(24));
}

// The first entry where two hives differ, for a failure message.
QString firstDifference(const Values& actual, const Values& expected)
{
    std::vector<std::pair<QString, QString>> entries;
    for (const auto& [entry, data] : actual)
        entries.push_back(entry);
    for (const auto& [entry, data] : expected)
        entries.push_back(entry);
    for (const auto& entry : entries) {
        const auto a = actual.find(entry);
        const auto e = expected.find(entry);
        if ((a == actual.end()) != (e == expected.end()) ||
            (a != actual.end() && a->second != e->second))
            return QStringLiteral("%1 / %2: hive has %3, expected %4")
                .arg(entry.first, entry.second, describe(actual, entry), describe(expected, entry));
    }
    return QString();
}

QString integrityOf(const QString& path)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        return QStringLiteral("cannot open");
    }
    sqlite3_busy_timeout(db, 5000);
    QString result;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW)
            result +=
                QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    } else {
        result = QString::fromUtf8(sqlite3_errmsg(db));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return result;
}

// A writer process with the read end of its acknowledgement pipe.
struct Writer {
    pid_t pid = -1;
    int acks = -1;
    std::vector<quint64> acknowledged;

    bool start(const QString& hivePath, quint64 first)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        const QByteArray self = QFile::encodeName(QCoreApplication::applicationFilePath());
        const QByteArray path = QFile::encodeName(hivePath);
        const QByteArray firstText = QByteArray::number(first);
        char* argv[] = {const_cast<char*>(self.constData()), const_cast<char*>("--hive-writer"),
                        const_cast<char*>(path.constData()),
                        const_cast<char*>(firstText.constData()), nullptr};
        const int rc = posix_spawn(&pid, self.constData(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        acks = fds[0];
        return rc == 0;
    }

    // Reads the acknowledgements that arrived; waits up to `timeoutMs` for the first one.
    // False at the end of the pipe (the writer is gone).
    bool readAcks(int timeoutMs)
    {
        pollfd entry{acks, POLLIN, 0};
        if (::poll(&entry, 1, timeoutMs) <= 0)
            return true;
        char buffer[8 * 512];
        const ssize_t n = ::read(acks, buffer, sizeof buffer);
        if (n <= 0)
            return n < 0 && errno == EINTR;
        // Eight-byte writes to a pipe arrive whole and reads return whole multiples of them.
        for (ssize_t at = 0; at + 8 <= n; at += 8) {
            quint64 k;
            std::memcpy(&k, buffer + at, sizeof k);
            acknowledged.push_back(k);
        }
        return true;
    }

    // Kills the writer, reaps it and collects every acknowledgement it sent. True when it
    // was the kill that ended it.
    bool kill()
    {
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        while (readAcks(0) && pollOnce()) {
        }
        ::close(acks);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    bool pollOnce() const
    {
        pollfd entry{acks, POLLIN, 0};
        return ::poll(&entry, 1, 0) > 0;
    }
};

void spin(std::chrono::microseconds span)
{
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
    }
}

} // namespace

class CrashSafetyTest : public QObject {
    Q_OBJECT

private slots:
    void acknowledgedRulesSurviveKills();
};

void CrashSafetyTest::acknowledgedRulesSurviveKills()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    bool seedGiven = false;
    const quint32 seed = qEnvironmentVariableIntValue("VARNHOLD_CRASH_SEED", &seedGiven);
    const quint32 usedSeed = seedGiven ? seed : QRandomGenerator::system()->generate();
    qInfo("kill schedule seed %u (set VARNHOLD_CRASH_SEED to repeat it)", usedSeed);
    QRandomGenerator schedule(usedSeed);

    constexpr int kRounds = 240;
    // Now and then the hive starts afresh, so kills also land while it is being made.
    constexpr int kFreshEvery = 40;
    int killed = 0;
    int killedWriting = 0;
    int killedStarting = 0;
    int inFlightStored = 0;
    quint64 acknowledgedTotal = 0;
    QElapsedTimer clock;
    clock.start();

    QString hivePath;
    std::unique_ptr<Registry> keptOpen; // a program that holds the hive open all along
    Values expected;
    quint64 next = 0;
    for (int round = 0; round < kRounds; ++round) {
        if (round % kFreshEvery == 0) {
            keptOpen.reset();
            hivePath = dir.filePath(QStringLiteral("registry-%1.db").arg(round));
            expected.clear();
        }
        Writer writer;
        QVERIFY(writer.start(hivePath, next));
        const bool early = round % kFreshEvery == 0 || schedule.bounded(100) < 8;
        if (early) {
            // Anywhere from the start of the process to its first writes.
            std::this_thread::sleep_for(std::chrono::microseconds(schedule.bounded(40000)));
        } else {
            const size_t wanted = 1 + schedule.bounded(40);
            QElapsedTimer waited;
            waited.start();
            while (writer.acknowledged.size() < wanted && waited.elapsed() < 20000) {
                if (!writer.readAcks(100))
                    break;
            }
            QVERIFY2(writer.acknowledged.size() >= wanted,
                     qPrintable(QStringLiteral("round %1: the writer stopped after %2 writes")
                                    .arg(round)
                                    .arg(writer.acknowledged.size())));
            spin(std::chrono::microseconds(schedule.bounded(1500)));
        }
        QVERIFY2(writer.kill(), qPrintable(QStringLiteral("round %1: the writer ended before "
                                                          "it was killed")
                                               .arg(round)));
        ++killed;
        (writer.acknowledged.empty() ? killedStarting : killedWriting) += 1;
        acknowledgedTotal += writer.acknowledged.size();

        for (size_t i = 0; i < writer.acknowledged.size(); ++i)
            QCOMPARE(writer.acknowledged[i], next + i);
        for (size_t i = 0; i < writer.acknowledged.size(); ++i)
            applyTo(expected, opFor(next + i));
        next += writer.acknowledged.size();
        // The write under way when the kill came may have been stored, whole, or not at all.
        Values withInFlight = expected;
        applyTo(withInFlight, opFor(next));

        if (!QFile::exists(hivePath)) {
            // Killed before the hive was made: nothing may be half there, nothing acknowledged.
            QVERIFY(writer.acknowledged.empty());
            QVERIFY(expected.empty());
            continue;
        }
        Registry hive(hivePath);
        QVERIFY2(hive.state() == Registry::State::Persistent && !hive.problem(),
                 qPrintable(QStringLiteral("round %1: %2")
                                .arg(round)
                                .arg(describeHiveProblem(hive.problem()))));
        const Values actual = valuesOf(hive);
        QVERIFY(!hive.problem());
        // The next writer starts with the first write not stored; writes are plain sets, deletes
        // and imports, so starting one again stores the same.
        if (actual == withInFlight) {
            ++inFlightStored;
            expected = withInFlight;
            ++next;
        } else {
            QVERIFY2(actual == expected,
                     qPrintable(QStringLiteral("round %1 (seed %2), after write %3: %4")
                                    .arg(round)
                                    .arg(usedSeed)
                                    .arg(next)
                                    .arg(firstDifference(actual, expected))));
        }

        // The program that kept the hive open sees every rule as stored, whatever its cache held.
        if (!keptOpen)
            keptOpen = std::make_unique<Registry>(hivePath);
        for (const auto& [entry, want] : everyEntry(expected)) {
            QVERIFY2(keptOpen->value(entry.first, entry.second).data == want,
                     qPrintable(QStringLiteral("round %1: the open hive's %2 / %3 is stale")
                                    .arg(round)
                                    .arg(entry.first, entry.second)));
        }
        if (round % 20 == 19 || round == kRounds - 1)
            QCOMPARE(integrityOf(hivePath), QStringLiteral("ok"));
    }
    keptOpen.reset();

    qInfo("%d kills survived (%d while writing, %d while starting or making the hive), "
          "%llu acknowledged writes checked, %d writes under way were stored whole, %.1f s",
          killed, killedWriting, killedStarting, static_cast<unsigned long long>(acknowledgedTotal),
          inFlightStored, clock.elapsed() / 1000.0);
    QVERIFY(killed >= 200);
    QVERIFY(killedWriting >= 150);
    // Hives made from scratch and killed while being made leave at most a hidden temporary.
    const QStringList left =
        QDir(dir.path())
            .entryList({QStringLiteral(".registry-*.new-*")}, QDir::Files | QDir::Hidden);
    qInfo("temporary files left by kills while a hive was being made: %lld",
          static_cast<long long>(left.size()));
}

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--hive-writer") == 0)
        return runWriter(argv[2], std::strtoull(argv[3], nullptr, 10), 3);
    QCoreApplication app(argc, argv);
    CrashSafetyTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_crashsafety.moc"
