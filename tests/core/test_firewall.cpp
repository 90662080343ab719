// The firewall engine without any window: a fake table, a real hive and log in a folder of its own.
#include "TestSupport.h"
#include "core/Firewall.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"

#include <QDir>
#include <QFile>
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
    void acceptingIsNoChangeForTheCheck();
};

namespace {

struct Engine {
    ProgramFolder folder;
    Registry hive{folder.file(QStringLiteral("registry.db"))};
    FakeTcpTable table;
    QTemporaryDir proc; // the process folders: none unless a test makes some
    AppContext ctx{folder.path(), &hive, &table, proc.path()};
    Firewall firewall{ctx};

    QByteArray log() const
    {
        QFile file(folder.file(QStringLiteral("QRXlog.log")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

} // namespace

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
    QCOMPARE(e.firewall.storeBlockRules(address, "1026", "445",
                                        {{kBlockIpKey, address, "blocked ip"}},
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
    QCOMPARE(e.log().count("failed to disconnect blocked connection"), 2);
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

void TestFirewall::acceptingIsNoChangeForTheCheck()
{
    Engine e;
    const QString process = e.proc.filePath(QStringLiteral("4242"));
    QVERIFY(QDir().mkpath(process + QStringLiteral("/fd")));
    QVERIFY(QFile::link(QStringLiteral("socket:[77]"), process + QStringLiteral("/fd/3")));
    QVERIFY(QFile::link(QStringLiteral("/usr/bin/nc.openbsd"), process + QStringLiteral("/exe")));
    // A connection waiting to be accepted has no socket of a process yet.
    const TcpRow waiting = makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.8", 1026);
    e.table.rows = {waiting};
    QSignalSpy rebuilds(&e.firewall, &Firewall::rowsChanged);
    QSignalSpy alerts(&e.firewall, &Firewall::alertRaised);
    e.firewall.RefreshTable(false);
    QCOMPARE(alerts.count(), 1);
    QCOMPARE(alerts.at(0).at(5).value<SocketOwner>().alertLine(), QStringLiteral("no program"));

    // Accepted, it has its socket and program: the list follows, the check sees no change.
    TcpRow accepted = waiting;
    accepted.inode = 77;
    accepted.uid = geteuid();
    e.table.rows = {accepted};
    const quint64 checks = e.firewall.checkCount();
    e.firewall.RefreshTable(false);
    QCOMPARE(rebuilds.count(), 2);
    QCOMPARE(e.firewall.rows(), e.table.rows);
    QCOMPARE(e.firewall.rebuildCount(), 1u);
    QCOMPARE(e.firewall.checkCount(), checks);
    QCOMPARE(e.firewall.owner(accepted).alertLine(),
             QStringLiteral("nc.openbsd (4242, %1)")
                 .arg(QString::fromLocal8Bit(getpwuid(geteuid())->pw_name)));
    e.firewall.RefreshTable(false);
    QCOMPARE(rebuilds.count(), 2);
    QCOMPARE(e.firewall.owners().scans(), 1u);

    // A rule stored meanwhile is met as it would be without the program known.
    QVERIFY(SaveRegValue(e.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, "203.0.113.8", "1"));
    e.firewall.RefreshTable(false);
    QCOMPARE(e.table.dropped, std::vector<TcpRow>{accepted});
}

QTEST_GUILESS_MAIN(TestFirewall)
#include "test_firewall.moc"
