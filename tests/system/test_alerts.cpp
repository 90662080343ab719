// Alerts from end to end: real connections from a remote host in a namespace of its own, read
// from the real table by the real main window on a screen of 1920 x 1080. A closing connection
// asks nothing, a closed alert does not come back for its connection, and waiting alerts never
// cover one another.
#include "FirewallHost.h"
#include "core/modReg.h"
#include "gui/frmAlert.h"
#include "gui/frmMain.h"

#include <QFile>
#include <QLabel>
#include <QTemporaryFile>
#include <QtTest>
#include <arpa/inet.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

using namespace varnhold;
using namespace varnhold::test;

class AlertsTest : public QObject {
    Q_OBJECT

    // The firewall inside the local namespace, listening on the given local ports.
    struct Host : FirewallHost {
        std::vector<std::unique_ptr<TestListener>> listeners;

        bool start(std::initializer_list<uint16_t> ports, QString* why)
        {
            if (!net.setUp(why) || !net.enterLocal())
                return false;
            for (const uint16_t port : ports) {
                listeners.push_back(std::make_unique<TestListener>());
                if (!listeners.back()->listen(port, TestListener::Family::IPv4, why))
                    return false;
            }
            makeFirewall();
            return true;
        }
        std::vector<frmAlert*> alerts() const
        {
            std::vector<frmAlert*> open;
            for (const auto& window : main->alertWindows())
                if (window && window->isVisible())
                    open.push_back(window.data());
            return open;
        }
        // The local end's state of the one connection from `remotePort`, as the table reads it.
        uint32_t stateOf(uint16_t remotePort)
        {
            std::vector<TcpRow> rows;
            table->read(rows);
            for (const TcpRow& row : rows)
                if (ntohs(row.remotePort) == remotePort)
                    return row.state;
            return 0;
        }
        int lines(const QString& info) const
        {
            QFile log(folder->file(QStringLiteral("QRXlog.log")));
            return log.open(QIODevice::ReadOnly) ? int(log.readAll().count(info.toUtf8())) : 0;
        }
        ~Host() override
        {
            closeWindows();
            for (auto& listener : listeners)
                listener->close();
        }
    };

private slots:
    void closingConnectionRaisesNoAlert_data()
    {
        QTest::addColumn<bool>("localCloses");
        QTest::addColumn<uint>("state");
        QTest::newRow("FIN-WAIT-2") << true << uint(TcpFinWait2);
        QTest::newRow("CLOSE-WAIT") << false << uint(TcpCloseWait);
    }
    void closingConnectionRaisesNoAlert()
    {
        QFETCH(bool, localCloses);
        QFETCH(uint, state);
        Host host;
        QString why;
        if (!host.start({139}, &why))
            QSKIP(qPrintable(why));
        const int client = host.net.openRemoteClient(139, 1025, &why);
        QVERIFY2(client >= 0, qPrintable(why));
        const int accepted = host.listeners[0]->accept();
        QVERIFY(accepted >= 0);
        // Half closed before the firewall first sees it.
        QCOMPARE(::shutdown(localCloses ? accepted : client, SHUT_WR), 0);
        QTRY_COMPARE(host.stateOf(1025), uint32_t(state));

        frmMain& main = host.window();
        QTest::qWait(750); // three ticks
        QCOMPARE(host.stateOf(1025), uint32_t(state));
        QCOMPARE(main.alertQueue().AlertCount(), 0);
        QVERIFY(host.alerts().empty());

        // A block rule still acts on it.
        QVERIFY(SaveRegValue(*host.hive, HKEY_LOCAL_MACHINE, kBlockIpKey,
                             QString::fromLatin1(NetnsPair::RemoteAddress), QStringLiteral("1")));
        QTRY_COMPARE(host.lines(QStringLiteral("\"disconnected blocked connection\"")), 1);
        QTRY_COMPARE(host.stateOf(1025), 0u);
        ::close(client);
    }

    void closedAlertDoesNotReturnForItsConnection()
    {
        Host host;
        QString why;
        if (!host.start({139}, &why))
            QSKIP(qPrintable(why));
        frmMain& main = host.window();
        const int client = host.net.openRemoteClient(139, 1025, &why);
        QVERIFY2(client >= 0, qPrintable(why));
        QVERIFY(host.listeners[0]->accept() >= 0);
        QTRY_COMPARE(host.alerts().size(), size_t(1));

        // The close box: no answer, ask again only for a new connection.
        host.alerts().front()->close();
        QCOMPARE(main.alertQueue().AlertCount(), 0);
        QTest::qWait(750); // three ticks
        QVERIFY(host.alerts().empty());
        QCOMPARE(main.alertQueue().AlertCount(), 0);
        QCOMPARE(host.lines(QStringLiteral("203.0.113.7")), 0);

        // A new connection from the same address asks again.
        const int next = host.net.openRemoteClient(139, 1026, &why);
        QVERIFY2(next >= 0, qPrintable(why));
        QVERIFY(host.listeners[0]->accept() >= 0);
        QTRY_COMPARE(host.alerts().size(), size_t(1));
        QCOMPARE(host.alerts().front()->RemP, QStringLiteral("1026"));
        closeWithReset(client);
        closeWithReset(next);
    }

    void waitingAlertsCoverNoneAndAreCounted()
    {
        Host host;
        QString why;
        if (!host.start({139, 445, 3389}, &why) ||
            !host.net.addRemoteAddress("203.0.113.8", &why) ||
            !host.net.addRemoteAddress("203.0.113.9", &why))
            QSKIP(qPrintable(why));
        frmMain& main = host.window();
        // Every field differs, so none holds another back.
        const struct {
            const char* from;
            uint16_t localPort, remotePort;
        } connections[] = {
            {"203.0.113.7", 139, 1025}, {"203.0.113.8", 445, 1026}, {"203.0.113.9", 3389, 1027}};
        std::vector<int> clients;
        for (size_t i = 0; i < std::size(connections); ++i) {
            const int client = host.net.openRemoteClientFrom(
                connections[i].from, connections[i].localPort, connections[i].remotePort, &why);
            QVERIFY2(client >= 0, qPrintable(why));
            clients.push_back(client);
            QVERIFY(host.listeners[i]->accept() >= 0);
        }
        QTRY_COMPARE(host.alerts().size(), size_t(3));
        QVERIFY2(main.trayTip().endsWith(QStringLiteral(", 3 alerts wait")),
                 qPrintable(main.trayTip()));
        const std::vector<frmAlert*> alerts = host.alerts();
        for (size_t i = 0; i < alerts.size(); ++i) {
            for (size_t j = i + 1; j < alerts.size(); ++j)
                QVERIFY2(!alerts[i]->frameGeometry().intersects(alerts[j]->frameGeometry()),
                         qPrintable(QDebug::toString(alerts[i]->frameGeometry()) +
                                    QDebug::toString(alerts[j]->frameGeometry())));
        }

        // An alert whose connection ended says so and waits for its answer.
        closeWithReset(clients[0]);
        frmAlert* ended = nullptr;
        for (frmAlert* alert : alerts)
            if (alert->RemA == QLatin1String("203.0.113.7"))
                ended = alert;
        QVERIFY(ended);
        QTRY_VERIFY(ended->connectionEnded());
        QVERIFY(ended->Label1->text().contains(QStringLiteral("This connection has ended.")));
        QVERIFY(ended->isVisible());
        (alerts[0] == ended ? alerts[1] : alerts[0])->close();
        QVERIFY2(main.trayTip().endsWith(QStringLiteral(", 2 alerts wait")),
                 qPrintable(main.trayTip()));
        for (size_t i = 1; i < clients.size(); ++i)
            closeWithReset(clients[i]);
    }
};

// A screen the size of a common desktop's, so that several alerts have room side by side.
int main(int argc, char** argv)
{
    QTemporaryFile screens;
    if (screens.open()) {
        screens.write(R"({"screens": [{"name": "desktop", "x": 0, "y": 0, "width": 1920,
                          "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
        screens.flush();
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(screens.fileName()));
    }
    QApplication app(argc, argv);
    AlertsTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_alerts.moc"
