// The firewall engine without any window: a fake table, a real hive and log in a folder of its own.
#include "TestSupport.h"
#include "core/Firewall.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <pwd.h>
#include <unistd.h>

using namespace varnhold;
using namespace varnhold::test;

class TestFirewall : public QObject {
    Q_OBJECT
private slots:
    void blockAlertAnswerAndRuleChange();
    void troublesAreToldOnce();
    void ipv6RowsAreNamedCanonically();
    void checkingNewRowsOnlyActsAsCheckingAll();
    void acceptedConnectionIsCheckedWithItsProgram();
    void programFoundLateIsCheckedThen();
    void programRuleActsOnEveryConnectionOfItsProgram();
    void optionsOfAnyWriterApplyAtTheNextCheck();
    void closingConnectionsAreNotAskedAbout();
    void dismissedConnectionIsNotAskedAgainWhileItLives();
    void answerDuringATickActsRightAfterIt();
    void heldConnectionIsDecidedAtOnce_data();
    void heldConnectionIsDecidedAtOnce();
    void heldConnectionGetsTheAnswersVerdict();
    void heldConnectionsJoinTheirAlert();
    void heldWhileOtherAlertsWaitIsNeverLetThrough();
    void timeLimitsVerdictIsLoggedAndTheAlertStays();
};

namespace {

struct Engine {
    ProgramFolder folder;
    Registry hive{folder.file(QStringLiteral("registry.db"))};
    FakeTcpTable table;
    QTemporaryDir proc; // the process folders: none unless a test makes some
    AppContext ctx{folder.path(), &hive, &table, nullptr, proc.path()};
    Firewall firewall{ctx};

    QByteArray log() const
    {
        QFile file(folder.file(QStringLiteral("QRXlog.log")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Makes process `pid`, running `exe`, in the process folders, or gives it one more
    // descriptor: the socket `inode`.
    bool hold(int pid, const QString& exe, uint64_t inode)
    {
        const QString process = proc.filePath(QString::number(pid));
        const QString fd = process + QStringLiteral("/fd");
        if (!QDir(fd).exists() &&
            (!QDir().mkpath(fd) || !QFile::link(exe, process + QStringLiteral("/exe"))))
            return false;
        const int number = 3 + int(QDir(fd).entryList(QDir::System).size());
        return QFile::link(QStringLiteral("socket:[%1]").arg(inode),
                           fd + QLatin1Char('/') + QString::number(number));
    }
};

// Where a test's held packets are answered: every answer in order. An id in `gone` is no longer
// held (its time ran out).
struct FakeHold final : HoldChannel {
    std::vector<std::pair<uint32_t, HeldVerdict>> answers;
    std::vector<uint32_t> gone;
    bool answerHeld(uint32_t id, HeldVerdict verdict) override
    {
        if (std::find(gone.begin(), gone.end(), id) != gone.end())
            return false;
        answers.emplace_back(id, verdict);
        return true;
    }
};

HeldPacket packet(uint32_t id, Direction direction, const TcpRow& row)
{
    HeldPacket held;
    held.id = id;
    held.direction = direction;
    held.row = row;
    held.row.inode = 0;
    held.row.uid = 0;
    held.row.state = direction == Direction::Outgoing ? TcpSynSent : TcpSynReceived;
    if (direction == Direction::Outgoing)
        held.uid = geteuid();
    return held;
}

using Answers = std::vector<std::pair<uint32_t, HeldVerdict>>;

// A row held by a process of this user: the socket `inode`.
TcpRow heldRow(TcpRow row, uint64_t inode)
{
    row.inode = inode;
    row.uid = geteuid();
    return row;
}

} // namespace

void TestFirewall::closingConnectionsAreNotAskedAbout()
{
    // Every closing state, each row with fields of its own; one of them is blocked.
    Engine e;
    const uint32_t closing[] = {TcpFinWait1, TcpFinWait2, TcpCloseWait,
                                TcpClosing,  TcpLastAck,  TcpTimeWait};
    for (int i = 0; i < int(std::size(closing)); ++i)
        e.table.rows.push_back(makeRow(closing[i], "198.51.100.1", uint16_t(139 + i),
                                       qPrintable(QStringLiteral("203.0.113.%1").arg(10 + i)),
                                       uint16_t(1025 + i)));
    QVERIFY(SaveRegValue(e.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, QStringLiteral("203.0.113.11"),
                         QStringLiteral("1")));
    QSignalSpy alerts(&e.firewall, &Firewall::alertRaised);
    e.firewall.RefreshTable(true);
    QCOMPARE(alerts.count(), 0);
    QCOMPARE(e.firewall.alertQueue().AlertCount(), 0);
    QCOMPARE(e.table.dropped, std::vector<TcpRow>{e.table.rows[1]});
    // A live connection beside them is asked about.
    e.table.rows.push_back(makeRow(TcpSynReceived, "198.51.100.1", 200, "203.0.113.30", 1100));
    e.firewall.RefreshTable(false);
    QCOMPARE(alerts.count(), 1);
    QCOMPARE(alerts.at(0).at(6).value<TcpRow>(), e.table.rows.back());
}

void TestFirewall::dismissedConnectionIsNotAskedAgainWhileItLives()
{
    Engine e;
    TcpRow asked = makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.8", 1026);
    asked.cookie = 41;
    e.table.rows = {asked};
    QSignalSpy alerts(&e.firewall, &Firewall::alertRaised);
    e.firewall.RefreshTable(false);
    QCOMPARE(alerts.count(), 1);

    // Closed without an answer: the queue's change checks every row again, and the rules'
    // change once more, but this socket is not asked about.
    e.firewall.dismissAlert(alerts.at(0).at(4).toInt(), asked);
    QCOMPARE(e.firewall.alertQueue().AlertCount(), 0);
    e.firewall.RefreshTable(false);
    QVERIFY(SaveRegValue(e.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, QStringLiteral("203.0.113.99"),
                         QStringLiteral("1")));
    e.firewall.RefreshTable(false);
    e.firewall.RefreshTable(true);
    QCOMPARE(alerts.count(), 1);
    QCOMPARE(e.firewall.alertQueue().AlertCount(), 0);

    // Gone, it is forgotten; a new socket with the same addresses and ports is asked about.
    e.table.rows.clear();
    e.firewall.RefreshTable(false);
    QVERIFY(!e.firewall.alertQueue().anyDismissed());
    TcpRow next = asked;
    next.cookie = 42;
    e.table.rows = {next};
    e.firewall.RefreshTable(false);
    QCOMPARE(alerts.count(), 2);
}

void TestFirewall::answerDuringATickActsRightAfterIt()
{
    // A window answers the first of a tick's two alerts while it is raised ("block ip") and
    // closes it: the second is raised in the slot the queue gives it then, and the answer's
    // refresh runs after the tick, not inside it, dropping the connection before the tick's
    // caller goes on.
    Engine e;
    const TcpRow first = makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.8", 1026);
    const TcpRow second = makeRow(TcpEstablished, "198.51.100.1", 445, "203.0.113.7", 1027);
    e.table.rows = {first, second};
    std::vector<int> raisedIn;
    bool droppedInside = true;
    connect(
        &e.firewall, &Firewall::alertRaised, this,
        [&](const QString& RemA, const QString& RemP, const QString& LocP, Direction, int slot) {
            raisedIn.push_back(slot);
            if (RemA != QLatin1String("203.0.113.8"))
                return;
            e.firewall.storeRules(RemA, RemP, LocP, {{kBlockIpKey, RemA, "blocked ip"}},
                                  QStringLiteral("blocked ip"));
            droppedInside = !e.table.dropped.empty();
            e.firewall.ShiftAlertList(slot);
        });
    e.firewall.RefreshTable(false);
    QCOMPARE(raisedIn, (std::vector<int>{0, 0}));
    QVERIFY(!droppedInside);
    QCOMPARE(e.table.dropped, std::vector<TcpRow>{first});
    QCOMPARE(e.firewall.alertQueue().AlertCount(), 1);
    QCOMPARE(e.firewall.alertQueue().AlertRemA(0), QStringLiteral("203.0.113.7"));
    const QList<QByteArray> lines = e.log().split('\n');
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines[0].contains("\"203.0.113.8\",\"1026\",\"139\",\"blocked ip\""));
    QVERIFY(lines[1].contains("\"203.0.113.8\",\"1026\",\"139\",\"disconnected blocked"));
}

void TestFirewall::blockAlertAnswerAndRuleChange()
{
    Engine e;
    QVERIFY(SaveRegValue(e.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, "203.0.113.9", "1"));
    const TcpRow blocked = makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.9", 1025);
    const TcpRow asked = makeRow(TcpEstablished, "198.51.100.1", 445, "203.0.113.8", 1026);
    const TcpRow other = makeRow(TcpEstablished, "198.51.100.1", 8080, "203.0.113.7", 1027);
    e.table.rows = {blocked, asked, other};
    QSignalSpy rebuilds(&e.firewall, &Firewall::rowsChanged);
    QSignalSpy alerts(&e.firewall, &Firewall::alertRaised);
    QSignalSpy ruleChanges(&e.firewall.rules(), &RuleStore::changed);

    // The block rule drops its connection; the two others raise an alert each.
    e.firewall.RefreshTable(false);
    QCOMPARE(rebuilds.count(), 1);
    QCOMPARE(e.table.dropped, std::vector<TcpRow>{blocked});
    QVERIFY(
        e.log().contains("\"203.0.113.9\",\"1025\",\"139\",\"disconnected blocked connection\""));
    QCOMPARE(alerts.count(), 2);
    QCOMPARE(alerts.at(0).at(0).toString(), QStringLiteral("203.0.113.8"));
    QCOMPARE(alerts.at(0).at(4).toInt(), 0);
    QCOMPARE(e.firewall.alertQueue().AlertCount(), 2);

    // An unchanged table is neither rebuilt nor checked; waiting alerts are not raised again.
    const quint64 checks = e.firewall.checkCount();
    e.firewall.RefreshTable(false);
    QCOMPARE(rebuilds.count(), 1);
    QCOMPARE(e.firewall.checkCount(), checks);

    // The answer "block ip" to the first alert: in force at once, logged, the alert gone.
    e.table.rows = {asked, other}; // the dropped connection is gone
    const QString address = QStringLiteral("203.0.113.8");
    QCOMPARE(e.firewall.storeRules(address, "1026", "445", {{kBlockIpKey, address, "blocked ip"}},
                                   QStringLiteral("blocked ip")),
             1);
    QVERIFY(ruleChanges.count() >= 1);
    QCOMPARE(e.table.dropped.size(), size_t(2));
    QCOMPARE(e.table.dropped.back(), asked);
    QVERIFY(e.log().contains("\"203.0.113.8\",\"1026\",\"445\",\"blocked ip\""));
    QSignalSpy shifted(&e.firewall, &Firewall::alertShifted);
    e.firewall.ShiftAlertList(0);
    QCOMPARE(shifted.count(), 1);
    QCOMPARE(e.firewall.alertQueue().AlertCount(), 1);
    QCOMPARE(e.firewall.alertQueue().AlertRemA(0), QStringLiteral("203.0.113.7"));

    // Another process blocks the local port of the third connection: the next tick checks the
    // same rows again, drops it and announces the outside change.
    e.table.rows = {other};
    e.firewall.RefreshTable(true);
    const quint64 rebuildsBefore = e.firewall.rebuildCount();
    const qsizetype changesBefore = ruleChanges.count();
    // A write that touches no rule (the window's place, by the same or another process) checks
    // nothing again.
    const quint64 checksBefore = e.firewall.checkCount();
    e.firewall.settings().saveQuietly(QStringLiteral("WindowGeometry"), QStringLiteral("place"));
    {
        Registry outside(e.folder.file(QStringLiteral("registry.db")));
        QVERIFY(outside.setValue(kOptionsKey, QStringLiteral("WindowGeometry"), "elsewhere"));
    }
    e.firewall.RefreshTable(false);
    QCOMPARE(e.firewall.checkCount(), checksBefore);
    QCOMPARE(ruleChanges.count(), changesBefore);
    {
        Registry outside(e.folder.file(QStringLiteral("registry.db")));
        QVERIFY(outside.setValue(kBlockLpKey, QStringLiteral("8080"), QStringLiteral("1")));
    }
    e.firewall.RefreshTable(false);
    QCOMPARE(e.firewall.rebuildCount(), rebuildsBefore);
    QCOMPARE(e.table.dropped.back(), other);
    QVERIFY(ruleChanges.count() > changesBefore);

    // After the end nothing is read, dropped or logged.
    e.firewall.end();
    const int reads = e.table.reads;
    const QByteArray logBefore = e.log();
    e.firewall.RefreshTable(true);
    QCOMPARE(e.table.reads, reads);
    QVERIFY(!e.firewall.AddLogEntry("203.0.113.7", "1027", "8080", "blocked ip"));
    QCOMPARE(e.log(), logBefore);
}

void TestFirewall::troublesAreToldOnce()
{
    Engine e;
    QVERIFY(SaveRegValue(e.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, "203.0.113.9", "1"));
    QSignalSpy notices(&e.firewall, &Firewall::notice);

    e.table.failReads = true;
    e.firewall.RefreshTable(false);
    e.firewall.RefreshTable(false);
    QCOMPARE(notices.count(), 1);
    QVERIFY(notices.at(0).at(0).toString().contains(QStringLiteral("cannot read")));

    e.table.failReads = false;
    e.table.dropAnswer = DropResult::NotPermitted;
    e.table.rows = {makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.9", 1025)};
    e.firewall.RefreshTable(false);
    e.firewall.RefreshTable(true);
    QCOMPARE(notices.count(), 2);
    QVERIFY(notices.at(1).at(0).toString().contains(QStringLiteral("CAP_NET_ADMIN")));
    // One record for the connection, however many ticks fail to drop it; another connection
    // has one of its own, and so has the same one once it ended and came again.
    QCOMPARE(e.log().count("failed to disconnect blocked connection"), 1);
    e.table.rows.push_back(makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.9", 1026));
    e.firewall.RefreshTable(false);
    e.firewall.RefreshTable(true);
    QCOMPARE(e.log().count("failed to disconnect blocked connection"), 2);
    const auto again = e.table.rows;
    e.table.rows.clear();
    e.firewall.RefreshTable(false);
    e.table.rows = again;
    e.firewall.RefreshTable(false);
    QCOMPARE(e.log().count("failed to disconnect blocked connection"), 4);
}

void TestFirewall::ipv6RowsAreNamedCanonically()
{
    Engine e;
    QVERIFY(SaveRegValue(e.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, "2001:db8:2::7", "1"));
    e.firewall.settings().setAutoAccept(true);
    const TcpRow blocked =
        makeRow(TcpEstablished, "2001:db8:1::1", 139, "2001:0db8:0002:0000::0007", 1025);
    const TcpRow linkLocal = makeRow(TcpEstablished, "fe80::1", 139, "fe80::7", 1026);
    const TcpRow asked = makeRow(TcpEstablished, "2001:db8:1::1", 445, "2001:db8:2::8", 1027);
    e.table.rows = {blocked, linkLocal, asked};
    QSignalSpy alerts(&e.firewall, &Firewall::alertRaised);

    // The rule names the address as the check does; the link-local peer is auto-accepted.
    e.firewall.RefreshTable(false);
    QCOMPARE(e.table.dropped, std::vector<TcpRow>{blocked});
    QVERIFY(
        e.log().contains("\"2001:db8:2::7\",\"1025\",\"139\",\"disconnected blocked connection\""));
    QCOMPARE(alerts.count(), 1);
    QCOMPARE(alerts.at(0).at(0).toString(), QStringLiteral("2001:db8:2::8"));
}

// Recorded churn, replayed into two engines: one ticks as the program does (only new rows are
// checked until something the check reads changes), the other checks every row whenever the
// first does any work.
// Both must drop, alert and log the same connections in the same order.
void TestFirewall::checkingNewRowsOnlyActsAsCheckingAll()
{
    Engine incremental, full;
    std::vector<QString> alertsOf[2];
    Engine* engines[2] = {&incremental, &full};
    for (int k = 0; k < 2; ++k) {
        connect(&engines[k]->firewall, &Firewall::alertRaised, this,
                [&alertsOf, k](const QString& a, const QString& rp, const QString& lp) {
                    alertsOf[k].push_back(a + QLatin1Char(' ') + rp + QLatin1Char(' ') + lp);
                });
    }
    auto both = [&](auto&& step) {
        for (Engine* e : engines)
            step(*e);
    };
    both([](Engine& e) {
        QVERIFY(SaveRegValue(e.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, "203.0.113.3", "1"));
        QVERIFY(SaveRegValue(e.hive, HKEY_LOCAL_MACHINE, kBlockRpKey, "1030", "0"));
    });

    QRandomGenerator random(20261215);
    // Who holds the connections, drawn apart so that the rows and rules above stay as they were:
    // one of two programs at once, or a process only a few ticks later (a waiting connection
    // accepted); now and then a program rule changes.
    QRandomGenerator holders(4242);
    const QString programs[] = {QStringLiteral("/usr/bin/alpha"), QStringLiteral("/opt/beta")};
    const auto hold = [&](TcpRow& row) {
        const int process = int(holders.bounded(2));
        row.inode = row.cookie;
        row.uid = geteuid();
        both([&](Engine& e) { QVERIFY(e.hold(100 + process, programs[process], row.inode)); });
    };
    std::vector<TcpRow> rows;
    uint16_t nextPort = 1024;
    size_t dropsSeen = 0;
    for (int tick = 0; tick < 300; ++tick) {
        // Connections come and go; some listeners among them.
        for (int gone = int(random.bounded(3)); gone > 0 && !rows.empty(); --gone)
            rows.erase(rows.begin() + random.bounded(int(rows.size())));
        for (TcpRow& row : rows) {
            if (row.inode == 0 && row.state != TcpListen && holders.bounded(3) == 0)
                hold(row);
        }
        for (int added = int(random.bounded(4)); added > 0; --added) {
            const QByteArray remote = "203.0.113." + QByteArray::number(random.bounded(1, 9));
            const bool listener = random.bounded(10) == 0;
            TcpRow row =
                makeRow(listener ? TcpListen : TcpEstablished, "198.51.100.1",
                        uint16_t(random.bounded(20, 26)), listener ? "0.0.0.0" : remote.constData(),
                        listener ? 0 : uint16_t(1024 + random.bounded(10)));
            row.cookie = ++nextPort;
            if (holders.bounded(3) != 0)
                hold(row);
            rows.push_back(row);
        }
        if (holders.bounded(8) == 0) {
            const QString& program = programs[holders.bounded(2)];
            const QString data = holders.bounded(2) ? QStringLiteral("1") : QStringLiteral("0");
            both([&](Engine& e) { e.firewall.rules().set(kBlockAppKey, program, data); });
        }
        // Now and then something the check reads changes.
        switch (random.bounded(12)) {
        case 0: {
            const QString address = QStringLiteral("203.0.113.%1").arg(random.bounded(1, 9));
            const QString data = random.bounded(2) ? QStringLiteral("1") : QStringLiteral("0");
            both([&](Engine& e) { e.firewall.rules().set(kBlockIpKey, address, data); });
            break;
        }
        case 1: {
            const QString port = QString::number(random.bounded(20, 26));
            both([&](Engine& e) { e.firewall.rules().remove(kBlockLpKey, port); });
            both([&](Engine& e) { e.firewall.rules().set(kBlockLpKey, port, "1"); });
            break;
        }
        case 2:
            both([](Engine& e) {
                if (e.firewall.alertQueue().AlertCount() > 0)
                    e.firewall.ShiftAlertList(0);
            });
            break;
        case 3: {
            const int level = int(random.bounded(1, 5));
            both([&](Engine& e) { e.firewall.settings().setLevel(SecurityLevel(level)); });
            break;
        }
        default:
            break;
        }
        for (Engine* e : engines)
            e->table.rows = rows;
        // The reference checks every row whenever the program's tick does any work; a tick
        // with nothing changed does nothing in both.
        const quint64 checks = incremental.firewall.checkCount();
        const quint64 rebuilds = incremental.firewall.rebuildCount();
        incremental.firewall.RefreshTable(false);
        if (incremental.firewall.checkCount() != checks ||
            incremental.firewall.rebuildCount() != rebuilds)
            full.firewall.RefreshTable(true);
        // Most dropped connections are gone by the next read; some outlive their drop.
        for (size_t d = dropsSeen; d < incremental.table.dropped.size(); ++d) {
            const auto found = std::find(rows.begin(), rows.end(), incremental.table.dropped[d]);
            if (found != rows.end() && random.bounded(4) != 0)
                rows.erase(found);
        }
        dropsSeen = incremental.table.dropped.size();
    }
    QCOMPARE(incremental.table.dropped, full.table.dropped);
    QCOMPARE(alertsOf[0], alertsOf[1]);
    // The log records, without their times.
    auto decisions = [](const QByteArray& log) {
        QList<QByteArray> lines = log.split('\n');
        for (QByteArray& line : lines)
            line = line.mid(line.indexOf("\",\""));
        return lines;
    };
    QCOMPARE(decisions(incremental.log()), decisions(full.log()));
    QVERIFY(full.table.dropped.size() > 20);
    QVERIFY(alertsOf[0].size() > 5);
    QVERIFY(incremental.log().contains("\"disconnected blocked program\""));
    // ... with far fewer checks, though a third of the ticks change what the check reads.
    QVERIFY(incremental.firewall.checkCount() * 3 < full.firewall.checkCount() * 2);
}

void TestFirewall::acceptedConnectionIsCheckedWithItsProgram()
{
    Engine e;
    QVERIFY(e.hold(4242, QStringLiteral("/usr/bin/nc.openbsd"), 77));
    QVERIFY(SaveRegValue(e.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, "203.0.113.8", "0"));
    QVERIFY(SaveRegValue(e.hive, HKEY_LOCAL_MACHINE, kBlockAppKey, "/usr/bin/nc.openbsd", "1"));
    // A connection waiting to be accepted has no socket of a process yet: its program is not
    // known, and the allowed address lets it through.
    const TcpRow waiting = makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.8", 1026);
    const TcpRow other = makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.8", 1027);
    e.table.rows = {waiting, other};
    QSignalSpy rebuilds(&e.firewall, &Firewall::rowsChanged);
    QSignalSpy alerts(&e.firewall, &Firewall::alertRaised);
    e.firewall.RefreshTable(false);
    QCOMPARE(alerts.count(), 0);
    QVERIFY(e.table.dropped.empty());

    // Accepted, it has its socket and program: the list follows, and that row alone is checked
    // again, so the blocked program's connection is dropped and logged as the program rule's.
    const TcpRow accepted = heldRow(waiting, 77);
    e.table.rows = {accepted, other};
    const quint64 checks = e.firewall.checkCount();
    e.firewall.RefreshTable(false);
    QCOMPARE(rebuilds.count(), 2);
    QCOMPARE(e.firewall.rows(), e.table.rows);
    QCOMPARE(e.firewall.rebuildCount(), 1u);
    QCOMPARE(e.firewall.checkCount(), checks + 1);
    QCOMPARE(e.table.dropped, std::vector<TcpRow>{accepted});
    QVERIFY2(e.log().contains("\"203.0.113.8\",\"1026\",\"139\",\"disconnected blocked program\""),
             e.log().constData());
    QCOMPARE(e.firewall.owner(accepted).alertLine(),
             QStringLiteral("nc.openbsd (4242, %1)")
                 .arg(QString::fromLocal8Bit(getpwuid(geteuid())->pw_name)));
    QCOMPARE(e.firewall.owners().scans(), 1u);
    // It outlived its drop: dropped again at the next change, its program not looked for again.
    e.table.rows = {accepted, other,
                    makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.8", 1028)};
    e.firewall.RefreshTable(false);
    QCOMPARE(e.table.dropped, (std::vector<TcpRow>{accepted, accepted}));
    QCOMPARE(e.firewall.owners().scans(), 1u);
}

// A socket whose program no process showed at first (passed between processes) is looked for
// again at the next ticks, unchanged as they are: once found, its row is checked with it. At High
// a connection that a process holds but whose program is unknown is asked about.
void TestFirewall::programFoundLateIsCheckedThen()
{
    Engine e;
    const QString blocked = QStringLiteral("/usr/bin/nc.openbsd");
    QVERIFY(SaveRegValue(e.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, "203.0.113.8", "0"));
    QVERIFY(SaveRegValue(e.hive, HKEY_LOCAL_MACHINE, kBlockLpKey, "139", "0"));
    QVERIFY(SaveRegValue(e.hive, HKEY_LOCAL_MACHINE, kBlockAppKey, blocked, "1"));
    const TcpRow hidden =
        heldRow(makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.8", 1026), 77);
    e.table.rows = {hidden};
    QSignalSpy alerts(&e.firewall, &Firewall::alertRaised);
    e.firewall.RefreshTable(false);
    QVERIFY(e.table.dropped.empty());
    QCOMPARE(e.firewall.owner(hidden).kind, SocketOwner::Kind::None);

    QVERIFY(e.hold(4242, blocked, 77));
    const quint64 checks = e.firewall.checkCount();
    e.firewall.RefreshTable(false);
    QCOMPARE(e.table.dropped, std::vector<TcpRow>{hidden});
    QCOMPARE(e.firewall.checkCount(), checks + 1);
    QVERIFY2(e.log().contains("\"203.0.113.8\",\"1026\",\"139\",\"disconnected blocked program\""),
             e.log().constData());
    // Found, it is looked for no more.
    const quint64 scans = e.firewall.owners().scans();
    for (int i = 0; i < 100; ++i)
        e.firewall.RefreshTable(false);
    QCOMPARE(e.firewall.owners().scans(), scans);

    // At High: a waiting connection (no socket of a process yet) is let through by its allowed
    // address and ports (no listener is seen: both count), and asked about once a process it
    // cannot name holds it.
    QVERIFY(e.firewall.rules().set(kBlockRpKey, QStringLiteral("1027"), QStringLiteral("0")));
    e.firewall.settings().setLevel(SecurityLevel::High);
    const TcpRow waiting = makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.8", 1027);
    e.table.rows = {waiting};
    e.firewall.RefreshTable(false);
    QCOMPARE(alerts.count(), 0);
    e.table.rows = {heldRow(waiting, 78)};
    e.firewall.RefreshTable(false);
    QCOMPARE(alerts.count(), 1);
    QCOMPARE(alerts.at(0).at(2).toString(), QStringLiteral("139"));
    QCOMPARE(alerts.at(0).at(5).value<SocketOwner>().rulePath, QString());
}

// Two programs connect to the same address and port: a rule for one acts on its connections
// alone, whichever process stored it, at once on the established ones.
void TestFirewall::programRuleActsOnEveryConnectionOfItsProgram()
{
    Engine e;
    const QString alpha = QStringLiteral("/opt/alpha/client");
    const QString beta = QStringLiteral("/opt/beta/client");
    // Outgoing: the local ports are the system's picks.
    const TcpRow a1 =
        heldRow(makeRow(TcpEstablished, "198.51.100.1", 40001, "203.0.113.7", 8080), 101);
    const TcpRow b1 =
        heldRow(makeRow(TcpEstablished, "198.51.100.1", 40002, "203.0.113.7", 8080), 201);
    QVERIFY(e.hold(100, alpha, 101));
    QVERIFY(e.hold(200, beta, 201));
    QVERIFY(SaveRegValue(e.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, "203.0.113.7", "0"));
    e.table.rows = {a1, b1};
    QSignalSpy alerts(&e.firewall, &Firewall::alertRaised);
    e.firewall.RefreshTable(false);
    QCOMPARE(alerts.count(), 0);

    // Stored by another process, seen at the next tick through the hive's change record.
    {
        Registry other(e.folder.file(QStringLiteral("registry.db")));
        QVERIFY(other.setValue(kBlockAppKey, alpha, QStringLiteral("1")));
    }
    e.firewall.RefreshTable(false);
    QCOMPARE(e.table.dropped, std::vector<TcpRow>{a1});
    QVERIFY(
        e.log().contains("\"203.0.113.7\",\"8080\",\"40001\",\"disconnected blocked program\""));

    // A new connection of the program is dropped when first seen; one the kernel would not let
    // go is logged as such. Blocked by its address too, the drop is the address rule's.
    const TcpRow a2 =
        heldRow(makeRow(TcpEstablished, "198.51.100.1", 40003, "203.0.113.7", 8080), 102);
    const TcpRow b2 =
        heldRow(makeRow(TcpEstablished, "198.51.100.1", 40004, "203.0.113.7", 8080), 202);
    QVERIFY(e.hold(100, alpha, 102));
    QVERIFY(e.hold(200, beta, 202));
    e.table.dropAnswer = DropResult::Failed;
    e.table.rows = {b1, a2, b2};
    e.firewall.RefreshTable(false);
    QCOMPARE(e.table.dropped, (std::vector<TcpRow>{a1, a2}));
    QVERIFY(e.log().contains(
        "\"203.0.113.7\",\"8080\",\"40003\",\"failed to disconnect blocked program\""));
    e.table.dropAnswer = DropResult::Dropped;
    QVERIFY(
        e.firewall.rules().set(kBlockIpKey, QStringLiteral("203.0.113.7"), QStringLiteral("1")));
    e.firewall.RefreshTable(false);
    QCOMPARE(e.table.dropped, (std::vector<TcpRow>{a1, a2, b1, a2, b2}));
    QVERIFY(
        e.log().contains("\"203.0.113.7\",\"8080\",\"40003\",\"disconnected blocked connection\""));

    // At High a known program must be allowed too: the address and the port are not enough.
    QVERIFY(
        e.firewall.rules().set(kBlockIpKey, QStringLiteral("203.0.113.7"), QStringLiteral("0")));
    QVERIFY(e.firewall.rules().set(kBlockRpKey, QStringLiteral("8080"), QStringLiteral("0")));
    QVERIFY(e.firewall.rules().remove(kBlockAppKey, alpha));
    e.firewall.settings().setLevel(SecurityLevel::High);
    e.table.dropped.clear();
    e.firewall.RefreshTable(false);
    QCOMPARE(alerts.count(), 1);
    QCOMPARE(alerts.at(0).at(2).toString(), QStringLiteral("40002"));
    QCOMPARE(alerts.at(0).at(5).value<SocketOwner>().rulePath, beta);
    e.firewall.ShiftAlertList(0);
    QVERIFY(e.firewall.rules().set(kBlockAppKey, beta, QStringLiteral("0")));
    QVERIFY(e.firewall.rules().set(kBlockAppKey, alpha, QStringLiteral("0")));
    e.firewall.RefreshTable(false);
    QCOMPARE(alerts.count(), 1);
    QVERIFY(e.table.dropped.empty());
}

void TestFirewall::optionsOfAnyWriterApplyAtTheNextCheck()
{
    Engine e;
    QVERIFY(SaveRegValue(e.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, "203.0.113.9", "1"));
    QVERIFY(SaveRegValue(e.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, "fe80::7", "1"));
    const TcpRow blocked = makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.9", 1025);
    const TcpRow local = makeRow(TcpEstablished, "fe80::1", 139, "fe80::7", 1026);
    e.table.rows = {blocked, local};
    e.firewall.RefreshTable(false);
    QCOMPARE(e.table.dropped, (std::vector<TcpRow>{blocked, local}));
    QSignalSpy changes(&e.firewall.settings(), &Settings::changed);
    QSignalSpy reloads(&e.firewall.settings(), &Settings::reloaded);
    const auto outside = [&](const char* name, const char* data) {
        Registry other(e.folder.file(QStringLiteral("registry.db")));
        return other.setValue(kOptionsKey, QLatin1String(name), QLatin1String(data));
    };

    // Low security, stored by another process: the next check drops nothing.
    e.table.dropped.clear();
    QVERIFY(outside("seclvl", "3"));
    e.firewall.RefreshTable(false);
    QCOMPARE(e.firewall.settings().level(), SecurityLevel::Low);
    QCOMPARE(changes.count(), 1);
    QVERIFY(e.table.dropped.empty());

    // Back to Medium with auto-accept: the link-local address is let through.
    QVERIFY(outside("seclvl", "2"));
    QVERIFY(outside("subnet", "1"));
    e.firewall.RefreshTable(false);
    QVERIFY(e.firewall.settings().autoAccept());
    QCOMPARE(e.table.dropped, std::vector<TcpRow>{blocked});

    // A warning option changes no check, but the windows that show it hear of it.
    const qsizetype reloadsBefore = reloads.count();
    const quint64 checks = e.firewall.checkCount();
    QVERIFY(outside("warnsys", "1"));
    e.firewall.RefreshTable(false);
    QCOMPARE(reloads.count(), reloadsBefore + 1);
    QCOMPARE(e.firewall.checkCount(), checks);

    // The program's own change is not undone by reading the hive again.
    e.firewall.settings().setLevel(SecurityLevel::High);
    e.firewall.RefreshTable(false);
    QCOMPARE(e.firewall.settings().level(), SecurityLevel::High);
}

void TestFirewall::heldConnectionIsDecidedAtOnce_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("data");
    QTest::addColumn<bool>("outgoing");
    QTest::addColumn<int>("verdict"); // -1: held for an alert
    QTest::addColumn<QString>("logged");
    const int accept = int(HeldVerdict::Accept);
    const int refuse = int(HeldVerdict::Refuse);
    const QString program = QStringLiteral("/opt/alpha/client");
    QTest::newRow("unknown out") << QString() << QString() << QString() << true << -1 << "";
    QTest::newRow("unknown in") << QString() << QString() << QString() << false << -1 << "";
    QTest::newRow("in, nothing listens")
        << QString() << QString() << QString() << false << accept << "";
    QTest::newRow("allowed address") << kBlockIpKey << "203.0.113.7"
                                     << "0" << true << accept << "";
    QTest::newRow("allowed program") << kBlockAppKey << program << "0" << true << accept << "";
    QTest::newRow("allowed listener") << kBlockAppKey << program << "0" << false << accept << "";
    QTest::newRow("blocked address")
        << kBlockIpKey << "203.0.113.7"
        << "1" << false << refuse
        << "\"203.0.113.7\",\"40001\",\"8080\",\"disconnected blocked connection\"";
    QTest::newRow("blocked program")
        << kBlockAppKey << program << "1" << true << refuse
        << "\"203.0.113.7\",\"8080\",\"40001\",\"disconnected blocked program\"";
    QTest::newRow("blocked listener")
        << kBlockAppKey << program << "1" << false << refuse
        << "\"203.0.113.7\",\"40001\",\"8080\",\"disconnected blocked program\"";
}

void TestFirewall::heldConnectionIsDecidedAtOnce()
{
    // The program behind an outgoing packet is its SYN_SENT socket's; behind an incoming one,
    // which has no socket yet, its listener's. A blocked one is refused and logged, an allowed
    // one accepted and not logged, an unknown one asked about at once and held.
    QFETCH(QString, key);
    QFETCH(QString, name);
    QFETCH(QString, data);
    QFETCH(bool, outgoing);
    QFETCH(int, verdict);
    QFETCH(QString, logged);
    Engine e;
    FakeHold hold;
    e.firewall.setHoldChannel(&hold);
    QVERIFY(e.hold(100, QStringLiteral("/opt/alpha/client"), 101));
    const TcpRow listener = heldRow(makeRow(TcpListen, "0.0.0.0", 8080, "0.0.0.0", 0), 101);
    const TcpRow socket =
        heldRow(makeRow(TcpSynSent, "198.51.100.1", 40001, "203.0.113.7", 8080), 101);
    const TcpRow incoming = makeRow(TcpSynReceived, "198.51.100.1", 8080, "203.0.113.7", 40001);
    if (!key.isEmpty())
        QVERIFY(SaveRegValue(e.hive, HKEY_LOCAL_MACHINE, key, name, data));
    if (QByteArray(QTest::currentDataTag()) != "in, nothing listens")
        e.table.rows = {listener};
    e.firewall.RefreshTable(false);
    if (outgoing)
        e.table.rows.push_back(socket);
    QSignalSpy alerts(&e.firewall, &Firewall::alertRaised);
    e.firewall.connectionHeld(packet(7, outgoing ? Direction::Outgoing : Direction::Incoming,
                                     outgoing ? socket : incoming));
    if (verdict < 0) {
        QVERIFY(hold.answers.empty());
        QCOMPARE(alerts.count(), 1);
        QCOMPARE(alerts.at(0).at(5).value<SocketOwner>().rulePath,
                 QStringLiteral("/opt/alpha/client"));
        QCOMPARE(e.firewall.heldAlert(alerts.at(0).at(4).toInt())->waiting, 1);
        QCOMPARE(e.firewall.heldConnections().size(), size_t(1));
        // The tick leaves the held connection's own row to its alert.
        e.firewall.RefreshTable(true);
        QCOMPARE(alerts.count(), 1);
        return;
    }
    QCOMPARE(hold.answers, (Answers{{7, HeldVerdict(verdict)}}));
    QCOMPARE(alerts.count(), 0);
    QVERIFY(e.firewall.heldConnections().empty());
    if (logged.isEmpty())
        QVERIFY(e.log().isEmpty());
    else
        QVERIFY2(e.log().contains(logged.toUtf8()), e.log().constData());
}

void TestFirewall::heldConnectionGetsTheAnswersVerdict()
{
    // Each answer to the alert of an unknown outgoing connection: "allow" lets it through,
    // "block ip" refuses it, closing refuses it unasked with no rule (the next asks again).
    for (const int answer : {0, 1, 2}) {
        Engine e;
        FakeHold hold;
        e.firewall.setHoldChannel(&hold);
        const TcpRow row = makeRow(TcpSynSent, "198.51.100.1", 40001, "203.0.113.7", 8080);
        QSignalSpy alerts(&e.firewall, &Firewall::alertRaised);
        e.firewall.connectionHeld(packet(3, Direction::Outgoing, row));
        QCOMPARE(alerts.count(), 1);
        const int slot = alerts.at(0).at(4).toInt();
        if (answer == 0) {
            QCOMPARE(e.firewall.storeRules("203.0.113.7", "8080", "40001",
                                           {{kBlockIpKey, "203.0.113.7", {}, Rule::Allow},
                                            {kBlockRpKey, "8080", {}, Rule::Allow}},
                                           "allowed connection"),
                     2);
            // Its alert's own entry holds it until the alert goes.
            e.firewall.ShiftAlertList(slot);
            QCOMPARE(hold.answers, (Answers{{3, HeldVerdict::Accept}}));
        } else if (answer == 1) {
            QCOMPARE(e.firewall.storeRules("203.0.113.7", "8080", "40001",
                                           {{kBlockIpKey, "203.0.113.7"}}, "blocked ip"),
                     1);
            QCOMPARE(hold.answers, (Answers{{3, HeldVerdict::Refuse}}));
            QVERIFY(e.log().contains("\"disconnected blocked connection\""));
            e.firewall.ShiftAlertList(slot);
        } else {
            e.firewall.dismissAlert(slot, row);
            QCOMPARE(hold.answers, (Answers{{3, HeldVerdict::Refuse}}));
            QVERIFY(
                e.log().contains("\"203.0.113.7\",\"8080\",\"40001\",\"refused held connection\""));
            QVERIFY(e.firewall.rules().rule(kBlockIpKey, "203.0.113.7").isEmpty());
            e.firewall.connectionHeld(packet(4, Direction::Outgoing, row));
            QCOMPARE(alerts.count(), 2);
        }
        QCOMPARE(hold.answers.size(), size_t(1));
        QCOMPARE(e.firewall.heldConnections().size(), size_t(answer == 2 ? 1 : 0));
    }
}

void TestFirewall::heldConnectionsJoinTheirAlert()
{
    // An incoming peer's retransmitted SYN joins its connection; another connection of the same
    // program to the same address and service port joins the alert; the answer answers all.
    Engine e;
    FakeHold hold;
    e.firewall.setHoldChannel(&hold);
    const TcpRow first = makeRow(TcpSynReceived, "198.51.100.1", 139, "203.0.113.7", 40001);
    const TcpRow second = makeRow(TcpSynReceived, "198.51.100.1", 139, "203.0.113.7", 40002);
    e.table.rows = {makeRow(TcpListen, "0.0.0.0", 139, "0.0.0.0", 0)};
    QSignalSpy alerts(&e.firewall, &Firewall::alertRaised);
    e.firewall.connectionHeld(packet(1, Direction::Incoming, first));
    e.firewall.connectionHeld(packet(2, Direction::Incoming, first));
    e.firewall.connectionHeld(packet(3, Direction::Incoming, second));
    QCOMPARE(alerts.count(), 1);
    const int slot = alerts.at(0).at(4).toInt();
    QCOMPARE(e.firewall.heldAlert(slot)->waiting, 2);
    QCOMPARE(e.firewall.heldConnections().size(), size_t(2));
    QVERIFY(hold.answers.empty());
    QCOMPARE(e.firewall.storeRules("203.0.113.7", "40001", "139",
                                   {{kBlockLpKey, "139", {}, Rule::Allow}}, "allowed connection"),
             1);
    e.firewall.ShiftAlertList(slot);
    QCOMPARE(
        hold.answers,
        (Answers{{1, HeldVerdict::Accept}, {2, HeldVerdict::Accept}, {3, HeldVerdict::Accept}}));
    QCOMPARE(alerts.count(), 1);
    QVERIFY(e.firewall.heldConnections().empty());

    // The tick asked about an outgoing connection's row before its packet reached the program:
    // the packet waits with that alert, which now counts down.
    const TcpRow socket = heldRow(makeRow(TcpSynSent, "198.51.100.1", 40005, "203.0.113.8", 80), 7);
    e.table.rows = {socket};
    e.firewall.RefreshTable(false);
    QCOMPARE(alerts.count(), 2);
    QVERIFY(!e.firewall.heldAlert(0));
    e.firewall.connectionHeld(packet(8, Direction::Outgoing, socket));
    QCOMPARE(alerts.count(), 2);
    QCOMPARE(e.firewall.heldAlert(0)->waiting, 1);
    e.firewall.dismissAlert(0, socket);
    QCOMPARE(hold.answers.back(), std::make_pair(uint32_t(8), HeldVerdict::Refuse));
}

void TestFirewall::heldWhileOtherAlertsWaitIsNeverLetThrough()
{
    // Three alerts wait; a fourth unknown connection is held too, and so are the ones a waiting
    // alert holds back from asking. None is accepted unasked; closing an alert refuses its own
    // and lets the one it held back ask.
    Engine e;
    FakeHold hold;
    e.firewall.setHoldChannel(&hold);
    QSignalSpy alerts(&e.firewall, &Firewall::alertRaised);
    for (uint32_t i = 0; i < 4; ++i)
        e.firewall.connectionHeld(packet(
            i + 1, Direction::Outgoing,
            makeRow(TcpSynSent, "198.51.100.1", uint16_t(40001 + i),
                    qPrintable(QStringLiteral("203.0.113.%1").arg(10 + i)), uint16_t(8080 + i))));
    QCOMPARE(alerts.count(), 4);
    // Held back by the first alert (the same address), it waits without an alert of its own.
    e.firewall.connectionHeld(packet(
        9, Direction::Outgoing, makeRow(TcpSynSent, "198.51.100.1", 41000, "203.0.113.10", 443)));
    QCOMPARE(alerts.count(), 4);
    QCOMPARE(e.firewall.heldConnections().size(), size_t(5));
    QVERIFY(hold.answers.empty());
    e.firewall.dismissAlert(0, makeRow(TcpSynSent, "198.51.100.1", 40001, "203.0.113.10", 8080));
    QCOMPARE(hold.answers, (Answers{{1, HeldVerdict::Refuse}}));
    QCOMPARE(alerts.count(), 5);
    QCOMPARE(alerts.at(4).at(1).toString(), QStringLiteral("443"));
    QCOMPARE(e.firewall.heldConnections().size(), size_t(4));
}

void TestFirewall::timeLimitsVerdictIsLoggedAndTheAlertStays()
{
    for (const HeldVerdict given : {HeldVerdict::Refuse, HeldVerdict::Accept}) {
        Engine e;
        FakeHold hold;
        e.firewall.setHoldChannel(&hold);
        const TcpRow row = makeRow(TcpSynReceived, "198.51.100.1", 139, "203.0.113.7", 40001);
        e.table.rows = {makeRow(TcpListen, "0.0.0.0", 139, "0.0.0.0", 0)};
        QSignalSpy alerts(&e.firewall, &Firewall::alertRaised);
        e.firewall.connectionHeld(packet(5, Direction::Incoming, row));
        e.firewall.connectionHeld(packet(6, Direction::Incoming, row));
        const int slot = alerts.at(0).at(4).toInt();
        const qint64 now = Firewall::steadyMs();
        QVERIFY(e.firewall.heldAlert(slot)->deadlineMs > now + 29000);
        QVERIFY(e.firewall.heldAlert(slot)->deadlineMs <= now + 30000);
        hold.gone = {5};
        e.firewall.heldExpired(5, given);
        // The peer's later copy gets what the first got.
        QCOMPARE(hold.answers, (Answers{{6, given}}));
        QVERIFY(e.log().contains(given == HeldVerdict::Accept
                                     ? "\"no answer: allowed held connection\""
                                     : "\"no answer: refused held connection\""));
        const std::optional<Firewall::HeldAlert> shown = e.firewall.heldAlert(slot);
        QVERIFY(shown);
        QCOMPARE(shown->waiting, 0);
        QCOMPARE(shown->expired, std::optional<HeldVerdict>(given));
        // An answer still becomes a rule.
        QCOMPARE(e.firewall.storeRules("203.0.113.7", "40001", "139",
                                       {{kBlockIpKey, "203.0.113.7"}}, "blocked ip"),
                 1);
        QCOMPARE(hold.answers.size(), size_t(1));
    }
}

QTEST_GUILESS_MAIN(TestFirewall)
#include "test_firewall.moc"
