// The alert window: its description, its five answers and its place in the alert queue.
#include "TestProgram.h"
#include "TestSupport.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"
#include "gui/ConnectionListModel.h"
#include "gui/frmAlert.h"
#include "gui/frmMain.h"
#include "gui/frmOptions.h"

#include <QCloseEvent>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

using namespace varnhold;
using namespace varnhold::test;

class AlertTest : public QObject {
    Q_OBJECT

    struct Fixture : TestProgram {
        // Raises one alert per remote address, all at the default level without rules.
        std::vector<frmAlert*> raise(const QStringList& addresses)
        {
            table.rows.clear();
            // Each row differs from the others in every field, so none holds another back.
            for (int i = 0; i < addresses.size(); ++i) {
                const char* local =
                    addresses[i].contains(QLatin1Char(':')) ? "2001:db8:1::1" : "198.51.100.1";
                table.rows.push_back(makeRow(TcpEstablished, local, uint16_t(139 + i),
                                             qPrintable(addresses[i]), uint16_t(1025 + i)));
            }
            // A listener on each local port: the connections came in.
            for (int i = 0; i < addresses.size(); ++i) {
                const char* any = addresses[i].contains(QLatin1Char(':')) ? "::" : "0.0.0.0";
                table.rows.push_back(makeRow(TcpListen, any, uint16_t(139 + i), any, 0));
            }
            main.RefreshTable(true);
            return open();
        }
        // Raises the alert of a connection this computer opened to 203.0.113.80:80.
        frmAlert* raiseOutgoing()
        {
            table.rows = {makeRow(TcpEstablished, "198.51.100.1", 41544, "203.0.113.80", 80)};
            main.RefreshTable(true);
            const auto windows = open();
            return windows.size() == 1 ? windows.front() : nullptr;
        }
        std::vector<frmAlert*> open() const
        {
            std::vector<frmAlert*> windows;
            for (const auto& window : main.alertWindows())
                if (window)
                    windows.push_back(window.data());
            return windows;
        }
        QString rule(const QString& key, const QString& name)
        {
            const auto data = hive.value(key, name).data;
            return data ? *data : QStringLiteral("<none>");
        }
    };

private slots:
    void description_data()
    {
        QTest::addColumn<QByteArray>("trojans");
        QTest::addColumn<QString>("names");
        QTest::newRow("no port listed") << QByteArray("31337\x01"
                                                      "Back Orifice\x01\r\n")
                                        << QStringLiteral("[none]");
        QTest::newRow("local port listed") << QByteArray("139\x01"
                                                         "Chode\x01\r\n1025\x01Remote\x01\r\n")
                                           << QStringLiteral("Chode");
        QTest::newRow("only remote port listed")
            << QByteArray("1025\x01Remote Storm\x01\r\n") << QStringLiteral("Remote Storm");
    }
    void description()
    {
        QFETCH(QByteArray, trojans);
        QFETCH(QString, names);
        Fixture f;
        QFile list(f.folder.file(QStringLiteral("trojan.dat")));
        QVERIFY(list.open(QIODevice::WriteOnly | QIODevice::Truncate));
        list.write(trojans);
        list.close();
        const auto windows = f.raise({QStringLiteral("203.0.113.7")});
        QCOMPARE(windows.size(), size_t(1));
        const QStringList lines = windows[0]->Label1->text().split(QStringLiteral("\r\n"));
        QCOMPARE(lines, (QStringList{"203.0.113.7 is connected to port 139 of this computer, from "
                                     "remote port 1025.",
                                     "", "Suspected trojans on this port:", names, "",
                                     "Block 203.0.113.7?"}));
        QCOMPARE(windows[0]->windowTitle(), QStringLiteral("Alert"));
        QVERIFY(windows[0]->windowFlags() & Qt::WindowStaysOnTopHint);
    }

    void ipv6AddressIsDescribedWhole()
    {
        Fixture f;
        const QString address = QStringLiteral("2001:db8:ffff:ffff:ffff:ffff:ffff:fffe");
        const auto windows = f.raise({address});
        QCOMPARE(windows.size(), size_t(1));
        QCOMPARE(windows[0]->RemA, address);
        QLabel* text = windows[0]->Label1;
        QVERIFY(text->text().startsWith(
            address +
            QStringLiteral(" is connected to port 139 of this computer, from remote port 1025.")));
        // The longest address fits the description's width, so no wrap can split it.
        QVERIFY(text->fontMetrics().horizontalAdvance(address) <= text->contentsRect().width());
    }

    void withoutTrojanListTheAlertSaysSo()
    {
        Fixture f;
        QFile::remove(f.folder.file(QStringLiteral("trojan.dat")));
        const auto windows = f.raise({QStringLiteral("203.0.113.7")});
        QCOMPARE(windows.size(), size_t(1));
        const QStringList lines = windows[0]->Label1->text().split(QStringLiteral("\r\n"));
        QCOMPARE(lines.value(3), QStringLiteral("[the trojan list cannot be read]"));
        QCOMPARE(lines.last(), QStringLiteral("Block 203.0.113.7?"));
    }

    void answers_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QStringList>("rules"); // ip, rp, lp data after the answer
        QTest::addColumn<QString>("info");
        QTest::newRow("block ip") << "Command1" << QStringList{"1", "<none>", "<none>"}
                                  << "blocked ip";
        QTest::newRow("allow") << "Command2" << QStringList{"0", "0", "0"} << "allowed connection";
        QTest::newRow("block rem. port")
            << "Command3" << QStringList{"<none>", "1", "<none>"} << "blocked remote port";
        QTest::newRow("block loc. port")
            << "Command4" << QStringList{"<none>", "<none>", "1"} << "blocked local port";
        QTest::newRow("block all") << "Command5" << QStringList{"1", "1", "1"} << "blocked all";
    }
    void answers()
    {
        QFETCH(QString, button);
        QFETCH(QStringList, rules);
        QFETCH(QString, info);
        Fixture f;
        const auto windows = f.raise({QStringLiteral("203.0.113.7")});
        QCOMPARE(windows.size(), size_t(1));
        const quint64 rebuilds = f.main.rebuildCount();
        windows[0]->findChild<QPushButton*>(button)->click();

        QCOMPARE(f.rule(kBlockIpKey, QStringLiteral("203.0.113.7")), rules[0]);
        QCOMPARE(f.rule(kBlockRpKey, QStringLiteral("1025")), rules[1]);
        QCOMPARE(f.rule(kBlockLpKey, QStringLiteral("139")), rules[2]);
        const QByteArray log = f.log();
        QVERIFY(log.endsWith(
            QStringLiteral("\"203.0.113.7\",\"1025\",\"139\",\"%1\"\r\n").arg(info).toUtf8()));
        // Every block answer refreshes at once and drops the alerted connection itself, before
        // the answer's own line; allow drops nothing.
        const bool blocks = button != QLatin1String("Command2");
        QCOMPARE(f.main.rebuildCount() - rebuilds, blocks ? 1u : 0u);
        QCOMPARE(f.table.dropped.size(), blocks ? size_t(1) : size_t(0));
        QCOMPARE(log.count("\r\n"), blocks ? 2 : 1);
        if (blocks)
            QVERIFY(log.left(log.indexOf("\r\n"))
                        .endsWith("\"203.0.113.7\",\"1025\",\"139\","
                                  "\"disconnected blocked connection\""));
        QCOMPARE(f.main.alertQueue().AlertCount(), 0);
        QTRY_VERIFY(f.open().empty());
    }

    void allowTurnsABlockRuleIntoAnAllowRule()
    {
        Fixture f;
        // A block rule written while the alert is open, and no refresh before the answer.
        const auto windows = f.raise({QStringLiteral("203.0.113.7")});
        QVERIFY(SaveRegValue(f.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, QStringLiteral("203.0.113.7"),
                             QStringLiteral("1")));
        windows[0]->Command2->click();
        QCOMPARE(f.rule(kBlockIpKey, QStringLiteral("203.0.113.7")), QStringLiteral("0"));
    }

    void outgoingConnectionIsAskedAboutAsSuch_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QStringList>("rules"); // ip, rp, lp data after the answer
        QTest::newRow("allow") << "Command2" << QStringList{"0", "0", "<none>"};
        QTest::newRow("block all") << "Command5" << QStringList{"1", "1", "<none>"};
    }
    void outgoingConnectionIsAskedAboutAsSuch()
    {
        // The local port of a connection this computer opened is a throwaway one: the alert
        // says who connected where, and no answer stores a rule for that port.
        QFETCH(QString, button);
        QFETCH(QStringList, rules);
        Fixture f;
        frmAlert* alert = f.raiseOutgoing();
        QVERIFY(alert);
        QVERIFY(alert->outgoing);
        QCOMPARE(alert->Label1->text().section(QStringLiteral("\r\n"), 0, 0),
                 QStringLiteral("This computer is connected to 203.0.113.80, port 80, from local "
                                "port 41544."));
        QVERIFY(!alert->Command4->isEnabled());
        QCOMPARE(f.main.listModel()->text(0, ConnectionListModel::DirectionColumn),
                 QStringLiteral("out"));
        alert->findChild<QPushButton*>(button)->click();
        QCOMPARE(f.rule(kBlockIpKey, QStringLiteral("203.0.113.80")), rules[0]);
        QCOMPARE(f.rule(kBlockRpKey, QStringLiteral("80")), rules[1]);
        QCOMPARE(f.rule(kBlockLpKey, QStringLiteral("41544")), rules[2]);
    }

    void closeBoxRemovesTheEntryAndWritesNothing()
    {
        Fixture f;
        const auto windows = f.raise({QStringLiteral("203.0.113.7")});
        QCOMPARE(f.main.alertQueue().AlertCount(), 1);
        windows[0]->close();
        QCOMPARE(f.main.alertQueue().AlertCount(), 0);
        QVERIFY(f.hive.values(kBlockIpKey).data.empty());
        QVERIFY(f.log().isEmpty());
    }

    void closingOldestFirstRemovesEachOwnEntry()
    {
        Fixture f;
        const auto windows = f.raise({QStringLiteral("203.0.113.7"), QStringLiteral("203.0.113.8"),
                                      QStringLiteral("203.0.113.9")});
        QCOMPARE(windows.size(), size_t(3));
        QCOMPARE(f.main.alertQueue().AlertCount(), 3);
        windows[0]->close();
        QCOMPARE(f.main.alertQueue().AlertCount(), 2);
        QCOMPARE(f.main.alertQueue().AlertRemA(0), QStringLiteral("203.0.113.8"));
        QCOMPARE(f.main.alertQueue().AlertRemA(1), QStringLiteral("203.0.113.9"));
        windows[1]->close();
        QCOMPARE(f.main.alertQueue().AlertCount(), 1);
        QCOMPARE(f.main.alertQueue().AlertRemA(0), QStringLiteral("203.0.113.9"));
        QCOMPARE(windows[2]->t, 0);
        windows[2]->close();
        QCOMPARE(f.main.alertQueue().AlertCount(), 0);
    }

    void twoRowsOfOneAddressOpenOneWindow()
    {
        Fixture f;
        const auto windows =
            f.raise({QStringLiteral("203.0.113.7"), QStringLiteral("203.0.113.7")});
        QCOMPARE(windows.size(), size_t(1));
        QCOMPARE(windows[0]->t, 0);
        QCOMPARE(f.main.alertQueue().AlertCount(), 1);
    }

    void fullQueueOpensNoWindowButStillDrops()
    {
        Fixture f;
        for (int i = 0; i < AlertQueue::kSlots; ++i)
            QVERIFY(f.main.alertQueue().append(QStringLiteral("a%1").arg(i),
                                               QStringLiteral("p%1").arg(i),
                                               QStringLiteral("l%1").arg(i)) >= 0);
        QVERIFY(SaveRegValue(f.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, QStringLiteral("203.0.113.9"),
                             QStringLiteral("1")));
        f.table.rows = {makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.7", 1025),
                        makeRow(TcpEstablished, "198.51.100.1", 140, "203.0.113.9", 1026)};
        f.main.RefreshTable(true);
        QVERIFY(f.open().empty());
        QCOMPARE(f.main.alertQueue().AlertCount(), AlertQueue::kSlots);
        QCOMPARE(f.table.dropped.size(), size_t(1));
        QCOMPARE(f.table.dropped[0], f.table.rows[1]);
    }
};

QTEST_MAIN(AlertTest)
#include "test_alert.moc"
