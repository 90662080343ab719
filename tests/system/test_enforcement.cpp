// The firewall from end to end: a remote host in a namespace of its own connects to local
// port 139, over IPv4 or IPv6; the real main window reads the real table, checks the connection
// against the real hive, and drops it or asks about it.
#include "FirewallHost.h"
#include "gui/ConnectionListModel.h"
#include "gui/frmMain.h"
#include "core/platform/DropHelper.h"
#include "core/platform/Registry.h"
#include "core/platform/TcpTable.h"
#include "gui/frmAlert.h"
#include "gui/frmOptions.h"
#include "core/modReg.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace varnhold;
using namespace varnhold::test;

class EnforcementTest : public QObject {
    Q_OBJECT

    // One run of the firewall inside the local namespace, with a listener on port 139, and the
    // remote host's address its connections come from.
    struct Host : FirewallHost {
        TestListener listener;
        QString remote;

        bool start(QString* why, const QString& remoteAddress = NetnsPair::RemoteAddress)
        {
            remote = remoteAddress;
            const bool ipv6 = remote.contains(QLatin1Char(':'));
            if (!net.setUp(why) || (ipv6 && !net.addIpv6(why)) || !net.enterLocal())
                return false;
            if (!listener.listen(
                    139, ipv6 ? TestListener::Family::DualStack : TestListener::Family::IPv4, why))
                return false;
            makeFirewall();
            return true;
        }
        // Waits for the client's end while the firewall's timer runs, as it does in use.
        static ClientEnd endWhileRunning(int client, int timeoutMs)
        {
            QElapsedTimer clock;
            clock.start();
            ClientEnd end = waitForClientEnd(client, 0);
            while (end == ClientEnd::StillOpen && clock.elapsed() < timeoutMs) {
                QTest::qWait(10);
                end = waitForClientEnd(client, 0);
            }
            return end;
        }
        // A connection from the remote address to local port 139.
        int connect(uint16_t remotePort, QString* why)
        {
            return net.openRemoteClientFrom(qPrintable(remote), 139, remotePort, why);
        }
        // The log's records of `info` about a connection from the remote address.
        int lines(const QString& info) const
        {
            QFile log(folder->file(QStringLiteral("QRXlog.log")));
            if (!log.open(QIODevice::ReadOnly))
                return 0;
            const QByteArray address = QStringLiteral(",\"%1\",").arg(remote).toUtf8();
            const QByteArray ending = QStringLiteral(",\"%1\"").arg(info).toUtf8();
            int count = 0;
            for (const QByteArray& line : log.readAll().split('\n'))
                count += line.contains(address) && line.trimmed().endsWith(ending);
            return count;
        }
        ~Host() override
        {
            closeWindows();
            listener.close();
        }
    };

    static void remoteAddresses()
    {
        QTest::addColumn<QString>("remote");
        QTest::newRow("IPv4") << QString::fromLatin1(NetnsPair::RemoteAddress);
        QTest::newRow("IPv6") << QString::fromLatin1(NetnsPair::RemoteAddress6);
    }

private slots:
    void blockRuleDropsTheConnection_data() { remoteAddresses(); }
    void blockRuleDropsTheConnection()
    {
        QFETCH(QString, remote);
        Host host;
        QString why;
        if (!host.start(&why, remote))
            QSKIP(qPrintable(why));
        QVERIFY(
            SaveRegValue(*host.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, remote, QStringLiteral("1")));
        host.window();

        const int client = host.connect(1025, &why);
        QVERIFY2(client >= 0, qPrintable(why));
        host.listener.accept();
        // The timer's next rebuild finds the new connection and drops it.
        QElapsedTimer clock;
        clock.start();
        ClientEnd end = ClientEnd::StillOpen;
        while (end == ClientEnd::StillOpen && clock.elapsed() < 1000) {
            QTest::qWait(10);
            end = waitForClientEnd(client, 0);
        }
        QCOMPARE(end, ClientEnd::Reset);
        QTRY_COMPARE(host.lines(QStringLiteral("disconnected blocked connection")), 1);
        QCOMPARE(host.window().alertWindows().size(), size_t(0));
        ::close(client);
    }

    void unsettledConnectionRaisesOneAlert_thenBlockIp_data() { remoteAddresses(); }
    void unsettledConnectionRaisesOneAlert_thenBlockIp()
    {
        QFETCH(QString, remote);
        Host host;
        QString why;
        if (!host.start(&why, remote))
            QSKIP(qPrintable(why));
        frmMain& main = host.window();
        QCOMPARE(main.options()->level(), SecurityLevel::Medium);

        const int client = host.connect(1025, &why);
        QVERIFY2(client >= 0, qPrintable(why));
        host.listener.accept();
        QTRY_COMPARE(main.alertQueue().AlertCount(), 1);
        QTest::qWait(600); // later ticks hold the connection back: still one window
        QCOMPARE(main.alertQueue().AlertCount(), 1);
        std::vector<frmAlert*> open;
        for (const auto& window : main.alertWindows())
            if (window)
                open.push_back(window.data());
        QCOMPARE(open.size(), size_t(1));
        frmAlert* alert = open.front();
        QCOMPARE(alert->RemA, remote);
        QCOMPARE(alert->RemP, QStringLiteral("1025"));
        QCOMPARE(alert->LocP, QStringLiteral("139"));
        // This test's own process holds the accepted socket.
        const QString headline = alert->Label1->text().section(QStringLiteral("\r\n"), 0, 0);
        QVERIFY2(headline.startsWith(remote + QStringLiteral(" is connected to port 139 of this "
                                                             "computer (test_enforcement, pid ")) &&
                     headline.endsWith(QStringLiteral(", from remote port 1025.")),
                 qPrintable(headline));

        main.tmrRefresh->stop();
        alert->Command1->click();
        QCOMPARE(GetRegValue(*host.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, remote),
                 QStringLiteral("1"));
        QCOMPARE(host.lines(QStringLiteral("blocked ip")), 1);
        QCOMPARE(main.alertQueue().AlertCount(), 0);
        // The answer itself drops the alerted connection, with no further refresh or tick.
        QCOMPARE(waitForClientEnd(client, 1000), ClientEnd::Reset);
        QCOMPARE(host.lines(QStringLiteral("disconnected blocked connection")), 1);
        ::close(client);

        // The next connection from the address meets the stored rule.
        const int next = host.connect(1026, &why);
        QVERIFY2(next >= 0, qPrintable(why));
        host.listener.accept();
        main.RefreshTable(false);
        QCOMPARE(waitForClientEnd(next, 1000), ClientEnd::Reset);
        QCOMPARE(host.lines(QStringLiteral("disconnected blocked connection")), 2);
        QCOMPARE(main.alertQueue().AlertCount(), 0);
        ::close(next);
    }

    // Auto-accept takes an IPv6 link-local peer as it takes 192.168.x.x: no alert, no drop.
    void autoAcceptTakesLinkLocalPeer()
    {
        Host host;
        QString why;
        if (!host.start(&why, QString::fromLatin1(NetnsPair::RemoteLinkLocal)))
            QSKIP(qPrintable(why));
        frmMain& main = host.window();
        main.options()->Check1->setChecked(true);
        QCOMPARE(main.options()->level(), SecurityLevel::Medium);

        const int client = host.connect(1025, &why);
        QVERIFY2(client >= 0, qPrintable(why));
        host.listener.accept();
        const auto listed = [&main] {
            ConnectionListModel* list = main.listModel();
            for (int row = 0; row < list->rowCount(); ++row)
                if (list->text(row, ConnectionListModel::RemoteIp) == QLatin1String("fe80::7"))
                    return true;
            return false;
        };
        QTRY_VERIFY(listed());
        QTest::qWait(600);
        QCOMPARE(main.alertQueue().AlertCount(), 0);
        QCOMPARE(waitForClientEnd(client, 0), ClientEnd::StillOpen);
        QCOMPARE(host.lines(QStringLiteral("disconnected blocked connection")), 0);
        ::close(client);
    }

    void ruleStoredByAnotherProcessResetsALiveConnection()
    {
        // An allowed connection is up and the table does not change; a rule stored from the
        // command line reaches it at the next tick.
        Host host;
        QString why;
        if (!host.start(&why))
            QSKIP(qPrintable(why));
        QVERIFY(SaveRegValue(*host.hive, HKEY_LOCAL_MACHINE, kBlockIpKey,
                             QString::fromLatin1(NetnsPair::RemoteAddress), QStringLiteral("0")));
        const int client = host.net.openRemoteClient(139, 1025, &why);
        QVERIFY2(client >= 0, qPrintable(why));
        host.listener.accept();
        frmMain& main = host.window();
        QTest::qWait(300);
        QCOMPARE(waitForClientEnd(client, 0), ClientEnd::StillOpen);

        QProcess tool;
        tool.start(QStringLiteral(VARNHOLD_FOLDER "/varnhold-reg"),
                   {QStringLiteral("--hive"), host.hive->path(), QStringLiteral("set"), kBlockIpKey,
                    QString::fromLatin1(NetnsPair::RemoteAddress), QStringLiteral("1")});
        QVERIFY(tool.waitForFinished(10000));
        QCOMPARE(tool.exitCode(), 0);
        QCOMPARE(Host::endWhileRunning(client, 1000), ClientEnd::Reset);
        QTRY_COMPARE(host.lines(QStringLiteral("disconnected blocked connection")), 1);
        QVERIFY(main.alertWindows().empty());
        ::close(client);
    }

    void waitingAlertDoesNotSuspendABlockRule()
    {
        // An alert about 203.0.113.7 waits; a second connection from it, to a blocked local
        // port, is dropped all the same.
        Host host;
        QString why;
        if (!host.start(&why))
            QSKIP(qPrintable(why));
        TestListener blockedPort;
        QVERIFY2(blockedPort.listen(445, TestListener::Family::IPv4, &why), qPrintable(why));
        QVERIFY(SaveRegValue(*host.hive, HKEY_LOCAL_MACHINE, kBlockLpKey, QStringLiteral("445"),
                             QStringLiteral("1")));
        frmMain& main = host.window();
        const int first = host.net.openRemoteClient(139, 1025, &why);
        QVERIFY2(first >= 0, qPrintable(why));
        host.listener.accept();
        QTRY_COMPARE(main.alertQueue().AlertCount(), 1);

        const int second = host.net.openRemoteClient(445, 1026, &why);
        QVERIFY2(second >= 0, qPrintable(why));
        blockedPort.accept();
        QCOMPARE(Host::endWhileRunning(second, 1000), ClientEnd::Reset);
        QTRY_COMPARE(host.lines(QStringLiteral("disconnected blocked connection")), 1);
        QCOMPARE(waitForClientEnd(first, 0), ClientEnd::StillOpen);
        QCOMPARE(main.alertQueue().AlertCount(), 1);
        ::close(first);
        ::close(second);
        blockedPort.close();
    }

    void outgoingConnectionIsAlertedAsOutgoing_data()
    {
        QTest::addColumn<int>("level");
        QTest::newRow("High") << 1;
        QTest::newRow("Medium") << 2;
    }
    void outgoingConnectionIsAlertedAsOutgoing()
    {
        // This computer connects out to a server on the remote host: the alert says so, and
        // "allow" stores the address and remote port (at High the program too), no rule for the
        // throwaway local port, and settles the connection at either level: no second alert.
        QFETCH(int, level);
        Host host;
        QString why;
        if (!host.start(&why))
            QSKIP(qPrintable(why));
        TestListener server;
        QVERIFY(host.net.runInRemote([&] { server.listen(8080, TestListener::Family::IPv4); }));
        QVERIFY(server.fd() >= 0);
        frmMain& main = host.window();
        main.firewall().settings().setLevel(SecurityLevel(level));
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(8080);
        ::inet_pton(AF_INET, NetnsPair::RemoteAddress, &to.sin_addr);
        QCOMPARE(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ::getsockname(client, reinterpret_cast<sockaddr*>(&from), &fromLength);
        const QString localPort = QString::number(ntohs(from.sin_port));

        QTRY_COMPARE(main.alertQueue().AlertCount(), 1);
        frmAlert* alert = main.alertWindows().front();
        QVERIFY(alert->outgoing);
        QVERIFY(!alert->Command4->isEnabled());
        QVERIFY2(alert->Label1->text()
                     .section(QStringLiteral("\r\n"), 0, 0)
                     .endsWith(QStringLiteral(
                                   " is connected to 203.0.113.7, port 8080, from local port ") +
                               localPort + QLatin1Char('.')),
                 qPrintable(alert->Label1->text()));
        alert->Command2->click();
        QCOMPARE(GetRegValue(*host.hive, HKEY_LOCAL_MACHINE, kBlockIpKey,
                             QString::fromLatin1(NetnsPair::RemoteAddress)),
                 QStringLiteral("0"));
        QCOMPARE(GetRegValue(*host.hive, HKEY_LOCAL_MACHINE, kBlockRpKey, QStringLiteral("8080")),
                 QStringLiteral("0"));
        QCOMPARE(GetRegValue(*host.hive, HKEY_LOCAL_MACHINE, kBlockLpKey, localPort), QString());
        // At High a known program must be allowed too: "allow" allows this test's own, which
        // holds the connection.
        QCOMPARE(GetRegValue(*host.hive, HKEY_LOCAL_MACHINE, kBlockAppKey,
                             QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()),
                 level == 1 ? QStringLiteral("0") : QString());
        QTRY_COMPARE(main.alertQueue().AlertCount(), 0);
        // The ticks after the answer (the rules changed: every connection is checked again)
        // find the connection settled.
        QTest::qWait(700);
        QCOMPARE(main.alertQueue().AlertCount(), 0);
        QCOMPARE(waitForClientEnd(client, 0), ClientEnd::StillOpen);
        closeWithReset(client);
        QVERIFY(host.net.runInRemote([&] { server.close(); }));
    }

    void incomingAllowStoresNoRuleForThePeersPort()
    {
        // "allow" for 203.0.113.7:40011 to local port 139 stores the address and port 139; a
        // stranger from the same source port to another local port is asked about.
        Host host;
        QString why;
        if (!host.start(&why) || !host.net.addRemoteAddress("203.0.113.8", &why))
            QSKIP(qPrintable(why));
        TestListener other;
        QVERIFY2(other.listen(445, TestListener::Family::IPv4, &why), qPrintable(why));
        frmMain& main = host.window();
        const int first = host.net.openRemoteClientFrom(NetnsPair::RemoteAddress, 139, 40011, &why);
        QVERIFY2(first >= 0, qPrintable(why));
        host.listener.accept();
        QTRY_COMPARE(main.alertQueue().AlertCount(), 1);
        frmAlert* alert = main.alertWindows().front();
        QVERIFY(!alert->outgoing);
        QVERIFY(!alert->Command3->isEnabled());
        alert->Command2->click();
        QCOMPARE(GetRegValue(*host.hive, HKEY_LOCAL_MACHINE, kBlockIpKey,
                             QString::fromLatin1(NetnsPair::RemoteAddress)),
                 QStringLiteral("0"));
        QCOMPARE(GetRegValue(*host.hive, HKEY_LOCAL_MACHINE, kBlockLpKey, QStringLiteral("139")),
                 QStringLiteral("0"));
        QCOMPARE(GetRegValue(*host.hive, HKEY_LOCAL_MACHINE, kBlockRpKey, QStringLiteral("40011")),
                 QString());
        QTRY_COMPARE(main.alertQueue().AlertCount(), 0);

        const int second = host.net.openRemoteClientFrom("203.0.113.8", 445, 40011, &why);
        QVERIFY2(second >= 0, qPrintable(why));
        other.accept();
        QTRY_COMPARE(main.alertQueue().AlertCount(), 1);
        QTRY_VERIFY(!main.alertWindows().empty() && main.alertWindows().back());
        QCOMPARE(main.alertWindows().back()->RemA, QStringLiteral("203.0.113.8"));
        QCOMPARE(main.alertWindows().back()->LocP, QStringLiteral("445"));
        QCOMPARE(waitForClientEnd(first, 0), ClientEnd::StillOpen);
        closeWithReset(first);
        closeWithReset(second);
        other.close();
    }

    void oneShotServerConnectionIsIncoming()
    {
        // A server that closes its listener right after accept(), before any read sees the
        // connection: the connection came in. At Low its trojan local port alerts, and the alert
        // is the incoming one.
        Host host;
        QString why;
        if (!host.start(&why))
            QSKIP(qPrintable(why));
        QFile list(host.folder->file(QStringLiteral("trojan.dat")));
        QVERIFY(list.open(QIODevice::WriteOnly | QIODevice::Truncate));
        list.write("2115\x01"
                   "Bugs\x01\r\n");
        list.close();
        frmMain& main = host.window();
        main.tmrRefresh->stop();
        main.firewall().settings().setLevel(SecurityLevel::Low);

        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(2115);
        QCOMPARE(::bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        QCOMPARE(::listen(server, 1), 0);
        main.RefreshTable(false); // a read sees the listener waiting
        QCOMPARE(main.alertQueue().AlertCount(), 0);

        const int client =
            host.net.openRemoteClientFrom(NetnsPair::RemoteAddress, 2115, 39047, &why);
        QVERIFY2(client >= 0, qPrintable(why));
        const int accepted = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        QVERIFY(accepted >= 0);
        ::close(server);
        main.RefreshTable(false);

        QCOMPARE(main.alertQueue().AlertCount(), 1);
        frmAlert* alert = main.alertWindows().front();
        QCOMPARE(alert->LocP, QStringLiteral("2115"));
        QVERIFY(!alert->outgoing);
        QVERIFY(alert->directionKnown);
        QVERIFY2(alert->Label1->text().startsWith(
                     QStringLiteral("203.0.113.7 is connected to port 2115 of this computer")),
                 qPrintable(alert->Label1->text()));
        ConnectionListModel* rows = main.listModel();
        QString direction;
        for (int row = 0; row < rows->rowCount(); ++row)
            if (rows->text(row, ConnectionListModel::LocalPort) == QLatin1String("2115"))
                direction = rows->text(row, ConnectionListModel::DirectionColumn);
        QCOMPARE(direction, QStringLiteral("in"));
        closeWithReset(accepted);
        closeWithReset(client);
    }

    void withoutTheRightTheFailedDropIsLogged_data()
    {
        QTest::addColumn<bool>("helperMissing");
        QTest::newRow("helper without CAP_NET_ADMIN") << false;
        QTest::newRow("helper missing") << true;
    }

    void withoutTheRightTheFailedDropIsLogged()
    {
        QFETCH(bool, helperMissing);
        Host host;
        if (helperMissing)
            host.helperPath = host.helperPath + ".missing";
        QString why;
        if (!host.start(&why))
            QSKIP(qPrintable(why));
        if (!helperMissing)
            QVERIFY2(startWithoutNetAdmin(*host.helper, &why), qPrintable(why));
        // The block table cannot be made either; that is no second notice.
        host.ctx->helper = host.helper.get();
        QVERIFY(SaveRegValue(*host.hive, HKEY_LOCAL_MACHINE, kBlockLpKey, QStringLiteral("139"),
                             QStringLiteral("1")));
        frmMain& main = host.window();
        main.tmrRefresh->stop();
        const int client = host.net.openRemoteClient(139, 1025, &why);
        QVERIFY2(client >= 0, qPrintable(why));
        // Seen before its server accepts it and again after: one connection, one record.
        main.RefreshTable(false);
        host.listener.accept();
        main.RefreshTable(false);
        QCOMPARE(host.lines(QStringLiteral("failed to disconnect blocked connection")), 1);
        QCOMPARE(host.lines(QStringLiteral("disconnected blocked connection")), 0);
        QCOMPARE(waitForClientEnd(client, 100), ClientEnd::StillOpen);
        // The user is told once, and told where the right is missing.
        const auto notices = main.findChildren<QMessageBox*>(QStringLiteral("notice"));
        QCOMPARE(notices.size(), 1);
        QVERIFY(notices.front()->text().contains(QStringLiteral("varnhold-drop")));
        ::close(client);
    }
};

QTEST_MAIN(EnforcementTest)
#include "test_enforcement.moc"
