// The firewall from end to end: a remote host in a namespace of its own connects to local
// port 139; the real main window reads the real table, checks the connection against the real
// hive, and drops it or asks about it.
#include "NetnsPair.h"
#include "TestSupport.h"
#include "monitor/frmMain.h"
#include "platform/DropHelper.h"
#include "platform/Registry.h"
#include "platform/TcpTable.h"
#include "rules/frmAlert.h"
#include "storage/frmOptions.h"
#include "storage/modReg.h"

#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <unistd.h>

using namespace varnhold;
using namespace varnhold::test;

// Each test builds its own Host, lets the remote side connect from port 1025 to the listener on
// 139, and then judges the outcome from two sides: what the remote client sees (reset or still
// open) and which lines reach QRXlog.log. Rules go into the hive after start() and before the
// first window() call. The window's timer or a direct RefreshTable() call drives the checks, so
// tests that count attempts stop the timer first. When a Host cannot start, the test is skipped,
// not failed.
class EnforcementTest : public QObject {
    Q_OBJECT

    // One run of the firewall inside the local namespace, with a listener on port 139.
    struct Host {
        // Members are destroyed in reverse order, so keep each one below what it uses: ctx is
        // given raw pointers to hive and table, and main is built on ctx.
        NetnsPair net;
        std::unique_ptr<ProgramFolder> folder;
        std::unique_ptr<Registry> hive;
        std::unique_ptr<DropHelper> helper;
        std::unique_ptr<TcpTable> table;
        std::unique_ptr<AppContext> ctx;
        std::unique_ptr<frmMain> main;
        TestListener listener;
        // A field so that a test can replace it before start(), which builds the DropHelper from
        // it.
        std::string helperPath = dropHelperPath();

        bool start(QString* why)
        {
            if (!net.setUp(why) || !net.enterLocal())
                return false;
            // Listen only after enterLocal(): a socket stays in the network namespace where it was
            // created.
            if (!listener.listen(139, TestListener::Family::IPv4, why))
                return false;
            folder = std::make_unique<ProgramFolder>();
            hive = std::make_unique<Registry>(folder->file(QStringLiteral("registry.db")));
            // The table's netlink socket and the drop helper belong to this namespace.
            helper = std::make_unique<DropHelper>(helperPath);
            table = std::make_unique<TcpTable>(*helper);
            ctx = std::make_unique<AppContext>(AppContext{folder->path(), hive.get(), table.get()});
            return true;
        }
        // Builds and loads the window on the first call and returns the same one afterwards, so a
        // test can fill the hive before Load() runs.
        frmMain& window()
        {
            if (!main) {
                main = std::make_unique<frmMain>(*ctx);
                main->Load();
            }
            return *main;
        }
        // Counts entries whose last field is exactly info. The quotes and line end are part of the
        // pattern, so "blocked connection" would not match "disconnected blocked connection". A
        // log that does not exist yet counts as 0, which lets QTRY_COMPARE keep polling.
        int lines(const QString& info) const
        {
            QFile log(folder->file(QStringLiteral("QRXlog.log")));
            if (!log.open(QIODevice::ReadOnly))
                return 0;
            return log.readAll().count(QStringLiteral(",\"%1\"\r\n").arg(info).toUtf8());
        }
        ~Host()
        {
            // Alert windows are deleted while the main window that lists them still exists.
            // Entries may already be null, and deleting null does nothing.
            if (main) {
                for (const auto& window : main->alertWindows())
                    delete window.data();
            }
            main.reset();
            listener.close();
        }
    };

private slots:
    void blockRuleDropsTheConnection()
    {
        Host host;
        QString why;
        if (!host.start(&why))
            QSKIP(qPrintable(why));
        QVERIFY(SaveRegValue(*host.hive, HKEY_LOCAL_MACHINE, kBlockIpKey,
                             QString::fromLatin1(NetnsPair::RemoteAddress), QStringLiteral("1")));
        host.window();

        const int client = host.net.openRemoteClient(139, 1025, &why);
        QVERIFY2(client >= 0, qPrintable(why));
        host.listener.accept();
        // The timer's next rebuild finds the new connection and drops it.
        QElapsedTimer clock;
        clock.start();
        ClientEnd end = ClientEnd::StillOpen;
        // qWait() runs the event loop, so the refresh timer can fire; waitForClientEnd() with 0
        // only samples the state. One long wait there would block the timer and no drop would
        // come.
        while (end == ClientEnd::StillOpen && clock.elapsed() < 1000) {
            QTest::qWait(10);
            end = waitForClientEnd(client, 0);
        }
        QCOMPARE(end, ClientEnd::Reset);
        QTRY_COMPARE(host.lines(QStringLiteral("disconnected blocked connection")), 1);
        // The rule settles the matter, so the user must not be asked.
        QCOMPARE(host.window().alertWindows().size(), size_t(0));
        ::close(client);
    }

    void unsettledConnectionRaisesOneAlert_thenBlockIp()
    {
        Host host;
        QString why;
        if (!host.start(&why))
            QSKIP(qPrintable(why));
        frmMain& main = host.window();
        // No option was saved, so this is the level a new hive gives, and the alert below is
        // expected at that level.
        QCOMPARE(main.options()->level(), 2);

        const int client = host.net.openRemoteClient(139, 1025, &why);
        QVERIFY2(client >= 0, qPrintable(why));
        host.listener.accept();
        QTRY_COMPARE(main.alertQueue().AlertCount(), 1);
        QTest::qWait(600); // later ticks hold the connection back: still one window
        QCOMPARE(main.alertQueue().AlertCount(), 1);
        std::vector<frmAlert*> open;
        // The list can hold null entries for windows already gone; only live ones count.
        for (const auto& window : main.alertWindows())
            if (window)
                open.push_back(window.data());
        QCOMPARE(open.size(), size_t(1));
        frmAlert* alert = open.front();
        QCOMPARE(alert->RemA, QStringLiteral("203.0.113.7"));
        QCOMPARE(alert->RemP, QStringLiteral("1025"));
        QCOMPARE(alert->LocP, QStringLiteral("139"));
        QVERIFY(alert->Label1->text().startsWith(
            QStringLiteral("203.0.113.7 has tried to access port 139 form remote port 1025.")));

        // From here only explicit calls rebuild the table. A tick could otherwise drop the
        // connection before the StillOpen check.
        main.tmrRefresh->stop();
        alert->Command1->click();
        // The button stores the same kind of rule the first test writes by hand: the address as
        // value name, "1" as data.
        QCOMPARE(GetRegValue(*host.hive, HKEY_LOCAL_MACHINE, kBlockIpKey,
                             QStringLiteral("203.0.113.7")),
                 QStringLiteral("1"));
        QCOMPARE(host.lines(QStringLiteral("blocked ip")), 1);
        QCOMPARE(main.alertQueue().AlertCount(), 0);
        // The button's own refresh still held the connection back; a later rebuild drops it.
        QCOMPARE(waitForClientEnd(client, 100), ClientEnd::StillOpen);
        main.RefreshTable(true);
        QCOMPARE(waitForClientEnd(client, 1000), ClientEnd::Reset);
        QCOMPARE(host.lines(QStringLiteral("disconnected blocked connection")), 1);
        ::close(client);
    }

    // Qt Test runs the test of the same name once per row, each time with a fresh Host.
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
        // Done before the window exists, so the helper already lacks the right when the first drop
        // is requested.
        if (!helperMissing)
            QVERIFY2(startWithoutNetAdmin(*host.helper, &why), qPrintable(why));
        QVERIFY(SaveRegValue(*host.hive, HKEY_LOCAL_MACHINE, kBlockLpKey, QStringLiteral("139"),
                             QStringLiteral("1")));
        frmMain& main = host.window();
        // Stopped before the client connects, so the single RefreshTable() below makes the only
        // attempt and exactly one failure line is expected.
        main.tmrRefresh->stop();
        const int client = host.net.openRemoteClient(139, 1025, &why);
        QVERIFY2(client >= 0, qPrintable(why));
        host.listener.accept();
        main.RefreshTable(false);
        QCOMPARE(host.lines(QStringLiteral("failed to disconnect blocked connection")), 1);
        QCOMPARE(host.lines(QStringLiteral("disconnected blocked connection")), 0);
        // The log alone is not enough: the client must also find its connection still alive.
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
