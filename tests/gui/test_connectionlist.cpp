// The connection list: how a table read becomes the list and reaches the check.
#include "TestProgram.h"
#include "TestSupport.h"
#include "gui/ConnectionListModel.h"
#include "gui/frmMain.h"
#include "gui/frmSplash.h"
#include "gui/frmAlert.h"
#include "core/modNetstat.h"
#include "core/platform/Registry.h"
#include "gui/frmOptions.h"

#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QTableView>
#include <QTimer>
#include <QtTest>
#include <cstring>

using namespace varnhold;
using namespace varnhold::test;

class ConnectionListTest : public QObject {
    Q_OBJECT

    struct Fixture : TestProgram {
        Fixture()
        {
            // Private addresses are accepted without rules, so the check itself stays quiet.
            main.options()->Check1->setChecked(true);
        }
        QStringList keys() const
        {
            QStringList out;
            for (int row = 0; row < main.listModel()->rowCount(); ++row)
                out << main.listModel()->key(row);
            return out;
        }
        QStringList rowTexts(int listRow) const
        {
            QStringList out;
            for (int column = 0; column < ConnectionListModel::ProgramColumn; ++column)
                out << main.listModel()->text(listRow, column);
            return out;
        }
    };

    static std::vector<TcpRow> established(int count, int firstPort = 1025)
    {
        std::vector<TcpRow> rows;
        for (int i = 0; i < count; ++i)
            rows.push_back(makeRow(TcpEstablished, "10.0.0.1", 139, "10.0.0.7",
                                   static_cast<uint16_t>(firstPort + i)));
        return rows;
    }

private slots:
    void viewsAndKeys_data()
    {
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QStringList>("firstRow");
        // Rows: listen 139, established, listen 445, established.
        QTest::newRow("active-only view") << QStringLiteral("all")
                                          << QStringList{"x1", "x3"}
                                          << QStringList{"10.0.0.7", "1025", "139", "ESTABLISHED", "in"};
        QTest::newRow("caption differing in case") << QStringLiteral("Active")
                                                   << QStringList{"x1", "x3"}
                                                   << QStringList{"10.0.0.7", "1025", "139",
                                                                  "ESTABLISHED", "in"};
        QTest::newRow("all-connections view") << QStringLiteral("active")
                                              << QStringList{"x0", "x1", "x2", "x3"}
                                              << QStringList{"n/a", "n/a", "139", "LISTENING", "n/a"};
    }
    void viewsAndKeys()
    {
        QFETCH(QString, caption);
        QFETCH(QStringList, keys);
        QFETCH(QStringList, firstRow);
        Fixture f;
        f.table.rows = {makeRow(TcpListen, "0.0.0.0", 139, "0.0.0.0", 0),
                        makeRow(TcpEstablished, "10.0.0.1", 139, "10.0.0.7", 1025),
                        makeRow(TcpListen, "0.0.0.0", 445, "0.0.0.0", 0),
                        makeRow(TcpTimeWait, "10.0.0.1", 445, "10.0.0.8", 2000)};
        f.main.button(4)->setText(caption);
        const quint64 checksBefore = f.main.checkCount();
        f.main.RefreshTable(true);
        QCOMPARE(f.keys(), keys);
        QCOMPARE(f.rowTexts(0), firstRow);
        // No socket of these rows has a process behind it.
        ConnectionListModel* list = f.main.listModel();
        QCOMPARE(list->headerData(ConnectionListModel::ProgramColumn, Qt::Horizontal,
                                  Qt::DisplayRole),
                 QVariant(QStringLiteral("Program")));
        QCOMPARE(list->text(0, ConnectionListModel::ProgramColumn), QStringLiteral("\u2013"));
        // Listed or not, every row goes through the check.
        QCOMPARE(f.main.checkCount() - checksBefore, 4u);
    }

    // IPv6 rows are listed with their addresses whole: the column widens to the widest one.
    void ipv6AddressesAreListedWhole()
    {
        Fixture f;
        f.main.show();
        const QString longest = QStringLiteral("fdff:ffff:ffff:ffff:ffff:ffff:ffff:fffe");
        f.table.rows = {makeRow(TcpEstablished, "10.0.0.1", 139, "10.0.0.7", 1025),
                        makeRow(TcpEstablished, "fd00::1", 139, qPrintable(longest), 1026),
                        makeRow(TcpListen, "::", 139, "::", 0)};
        f.main.button(4)->setText(QStringLiteral("active"));
        f.main.RefreshTable(true);
        // The IPv6-only listener on 139 takes the IPv6 connection, not the IPv4 one.
        QCOMPARE(f.rowTexts(0), (QStringList{"10.0.0.7", "1025", "139", "ESTABLISHED", "out"}));
        QCOMPARE(f.rowTexts(1), (QStringList{longest, "1026", "139", "ESTABLISHED", "in"}));
        QCOMPARE(f.rowTexts(2), (QStringList{"n/a", "n/a", "139", "LISTENING", "n/a"}));
        // Qt's own measure of the texts asks for no more than the column has.
        QTableView* view = f.main.ListView1;
        const int width = view->columnWidth(ConnectionListModel::RemoteIp);
        view->resizeColumnToContents(ConnectionListModel::RemoteIp);
        QVERIFY2(width >= view->columnWidth(ConnectionListModel::RemoteIp),
                 qPrintable(QStringLiteral("%1 < %2").arg(width).arg(
                     view->columnWidth(ConnectionListModel::RemoteIp))));
        // Auto-accept takes the unique-local address: no alert.
        QCOMPARE(f.main.alertQueue().AlertCount(), 0);
    }

    // The text of a row's remote address is inet_ntop's: for IPv6 rows with every pattern of
    // zero groups (which decides the "::" and the dotted forms) and group values of every digit
    // count, and for IPv4 rows with octets of every digit count.
    void remoteAddressTextIsInetNtops()
    {
        const uint16_t values[] = {0x1, 0x2a, 0xabc, 0xffff, 0x1000};
        TcpRow row = makeRow(TcpEstablished, "2001:db8:1::1", 139, "::", 1025);
        char expected[INET6_ADDRSTRLEN];
        for (int zeroGroups = 0; zeroGroups < 256; ++zeroGroups) {
            for (int pick = 0; pick < 5; ++pick) {
                for (int group = 0; group < 8; ++group) {
                    const uint16_t value =
                        zeroGroups & (1 << group) ? 0 : values[(pick + group) % 5];
                    row.remoteAddr6[2 * group] = uint8_t(value >> 8);
                    row.remoteAddr6[2 * group + 1] = uint8_t(value);
                }
                // Group 5 as ffff makes the IPv4-mapped form where the groups before are 0.
                if (pick == 4 && !(zeroGroups & (1 << 5)))
                    row.remoteAddr6[10] = row.remoteAddr6[11] = 0xff;
                QVERIFY(inet_ntop(AF_INET6, row.remoteAddr6.data(), expected, sizeof expected));
                QCOMPARE(RemoteIPText(row), QString::fromLatin1(expected));
                QCOMPARE(RemoteIPTextLength(row), qsizetype(std::strlen(expected)));
            }
        }
        for (const char* address : {"1.2.3.4", "10.0.99.100", "255.255.255.255", "0.0.0.0"}) {
            row = makeRow(TcpEstablished, "10.0.0.1", 139, address, 1025);
            QCOMPARE(RemoteIPText(row), QString::fromLatin1(address));
            QCOMPARE(RemoteIPTextLength(row), qsizetype(std::strlen(address)));
        }
    }

    void rebuildsOnlyOnChange()
    {
        Fixture f;
        f.table.rows = established(3);
        f.main.RefreshTable(true);
        const quint64 rebuilds = f.main.rebuildCount();
        const quint64 checks = f.main.checkCount();

        f.main.RefreshTable(false);
        QCOMPARE(f.main.rebuildCount(), rebuilds);
        QCOMPARE(f.main.checkCount(), checks);

        // Same number of rows, one connection replaced: rebuilt, and the new one checked.
        f.table.rows[1].remotePort = htons(4000);
        f.main.RefreshTable(false);
        QCOMPARE(f.main.rebuildCount(), rebuilds + 1);
        QCOMPARE(f.main.checkCount(), checks + 1);
        QCOMPARE(f.main.listModel()->text(1, ConnectionListModel::RemotePort), QStringLiteral("4000"));

        // A state change alone is a change of the list too; the check's verdict stands.
        f.table.rows[2].state = TcpCloseWait;
        f.main.RefreshTable(false);
        QCOMPARE(f.main.rebuildCount(), rebuilds + 2);
        QCOMPARE(f.main.checkCount(), checks + 1);

        // Forced: rebuilt and every row checked though nothing changed.
        f.main.RefreshTable(true);
        QCOMPARE(f.main.rebuildCount(), rebuilds + 3);
        QCOMPARE(f.main.checkCount(), checks + 4);
    }

    void emptyAndFailedReads()
    {
        Fixture f;
        f.table.rows = established(2);
        f.main.RefreshTable(true);
        QCOMPARE(f.main.listModel()->rowCount(), 2);

        f.table.rows.clear();
        const quint64 checks = f.main.checkCount();
        f.main.RefreshTable(true);
        QCOMPARE(f.main.listModel()->rowCount(), 0);
        QCOMPARE(f.main.checkCount(), checks);

        // A failed read reads as an empty table; the next good read lists everything again.
        f.table.rows = established(2);
        f.main.RefreshTable(false);
        QCOMPARE(f.main.listModel()->rowCount(), 2);
        f.table.failReads = true;
        f.main.RefreshTable(false);
        QCOMPARE(f.main.listModel()->rowCount(), 0);
        f.table.failReads = false;
        f.main.RefreshTable(false);
        QCOMPARE(f.main.listModel()->rowCount(), 2);
    }

    void everyRowIsListed_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("101") << 101;
        QTest::newRow("102") << 102;
        QTest::newRow("5000") << 5000;
    }
    void everyRowIsListed()
    {
        QFETCH(int, count);
        Fixture f;
        f.table.rows = established(count, 1);
        const quint64 checks = f.main.checkCount();
        f.main.RefreshTable(false);
        QCOMPARE(f.main.listModel()->rowCount(), count);
        QCOMPARE(f.main.checkCount() - checks, quint64(count));
        QCOMPARE(f.main.listModel()->key(count - 1), QStringLiteral("x%1").arg(count - 1));
        QCOMPARE(f.main.listModel()->text(count - 1, ConnectionListModel::RemotePort),
                 QString::number(count));
    }

    void refreshAskedDuringRefreshRunsAfterIt()
    {
        Fixture f;
        // A connection from a public address at the default level raises an alert, and the
        // alert lets pending events run in the middle of the refresh.
        f.table.rows = {makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.7", 1025),
                        makeRow(TcpEstablished, "10.0.0.1", 80, "10.0.0.9", 3000)};
        std::vector<TcpRow> later = established(1, 5000);
        int listedDuringNested = -1;
        QTimer::singleShot(0, &f.main, [&] {
            f.table.rows = later;
            f.main.RefreshTable(true);
            listedDuringNested = f.main.listModel()->rowCount();
        });
        const quint64 rebuilds = f.main.rebuildCount();
        f.main.RefreshTable(true);
        QCOMPARE(listedDuringNested, 2); // the nested call did not rebuild inside the walk
        QCOMPARE(f.main.rebuildCount(), rebuilds + 2);
        QCOMPARE(f.main.listModel()->rowCount(), 1);
        QCOMPARE(f.main.listModel()->text(0, ConnectionListModel::RemotePort), QStringLiteral("5000"));
    }

    void startUp_data()
    {
        QTest::addColumn<bool>("withSplash");
        QTest::newRow("with splash") << true;
        QTest::newRow("without splash picture") << false;
    }
    void startUp()
    {
        QFETCH(bool, withSplash);
        ProgramFolder folder;
        if (!withSplash)
            QFile::remove(folder.file(QStringLiteral("gfx/splash.gif")));
        Registry hive(folder.file(QStringLiteral("registry.db")));
        FakeTcpTable table;
        table.rows = {makeRow(TcpListen, "0.0.0.0", 139, "0.0.0.0", 0)};
        AppContext ctx{folder.path(), &hive, &table};
        frmSplash splash(ctx);
        splash.Load();
        frmMain* main = splash.main();
        QVERIFY(main);
        QVERIFY(main->isVisible());
        QVERIFY(!splash.isVisible());
        QVERIFY(!splash.tmrEnd->isActive());
        QCOMPARE(main->button(4)->text(), QStringLiteral("all"));
        QCOMPARE(main->button(4)->toolTip(), QStringLiteral("show all connections"));
        QVERIFY(main->button(4)->isChecked());
        QVERIFY(main->tmrRefresh->isActive());
        QCOMPARE(main->tmrRefresh->interval(), 250);
        // A forced refresh built the list, and the unforced one after it found nothing new.
        QCOMPARE(main->rebuildCount(), 1u);
        QCOMPARE(table.reads, 2);
        QCOMPARE(main->listModel()->rowCount(), 0); // the listener is not listed in this view
    }
};

QTEST_MAIN(ConnectionListTest)
#include "test_connectionlist.moc"
