// The connection menu: the right-click on the list, the one-time disconnect and the block commands.
#include "NetnsPair.h"
#include "TestProgram.h"
#include "TestSupport.h"
#include "core/EventLog.h"
#include "core/modReg.h"
#include "core/platform/DropHelper.h"
#include "core/platform/Registry.h"
#include "core/platform/TcpTable.h"
#include "gui/ConnectionListModel.h"
#include "gui/frmMain.h"
#include "gui/frmMenu.h"
#include "gui/frmOptions.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QScopeGuard>
#include <QTableView>
#include <QTimer>
#include <QtTest>
#include <sqlite3.h>
#include <unistd.h>

using namespace varnhold;
using namespace varnhold::test;

Q_DECLARE_METATYPE(varnhold::DropResult)

namespace {

// The log file's records after the first `skip`, each as "address|remote port|local port|info".
QStringList logRecords(const QString& path, qsizetype skip = 0)
{
    QStringList out;
    const LogReadResult read = readLogFile(path, [&out](const LogFields& fields) {
        QStringList record;
        for (size_t i = 1; i < fields.size(); ++i)
            record << QString::fromUtf8(fields[i].data(), qsizetype(fields[i].size()));
        out << record.join(QLatin1Char('|'));
    });
    if (read.end != LogReadEnd::Complete)
        out << QStringLiteral("<log read ended early>");
    return out.mid(skip);
}

struct Program : TestProgram {
    explicit Program(TcpTableSource& source, const QString& procRoot = QStringLiteral("/proc"))
        : TestProgram(&source, procRoot)
    {
    }
    QString logPath() const { return folder.file(QStringLiteral("QRXlog.log")); }
    QStringList blocked(const QString& key)
    {
        return LoadRegList(hive, HKEY_LOCAL_MACHINE, key, "1");
    }
    // Selects the listed row whose remote address and local port read so; false if none does.
    bool select(const QString& RemA, const QString& LocP)
    {
        const ConnectionListModel& list = *main.listModel();
        for (int row = 0; row < list.rowCount(); ++row) {
            if (list.text(row, ConnectionListModel::RemoteIp) == RemA &&
                list.text(row, ConnectionListModel::LocalPort) == LocP) {
                main.ListView1->selectRow(row);
                return true;
            }
        }
        return false;
    }
    QAction* item(const QString& name) { return main.menu()->findChild<QAction*>(name); }
};

} // namespace

class ConnectionMenuTest : public QObject {
    Q_OBJECT

    // A listener on 139, the connection from 203.0.113.7:1025 to 139 and one from 203.0.113.9
    // to 445. Both addresses have allow rules, so the first refresh leaves them alone. The
    // file server /usr/sbin/smbd (process 4242) holds the listener and the connection to 139;
    // no process holds the one to 445 any more.
    struct Fixture {
        ProcessFolder processes;
        FakeTcpTable table;
        Program program{table, processes.path()};

        Fixture()
        {
            table.rows = {makeRow(TcpListen, "0.0.0.0", 139, "0.0.0.0", 0),
                          makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.7", 1025),
                          makeRow(TcpEstablished, "198.51.100.1", 445, "203.0.113.9", 2000)};
            table.rows[1].cookie = 71;
            table.rows[2].cookie = 72;
            table.rows[0].inode = 7000;
            table.rows[1].inode = 7001;
            table.rows[0].uid = table.rows[1].uid = ::geteuid();
            processes.add(4242, QStringLiteral("/usr/sbin/smbd"), {7000, 7001});
            for (const char* address : {"203.0.113.7", "203.0.113.9"})
                SaveRegValue(program.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, address, "0");
        }
        void build(const char* viewCaption)
        {
            program.main.button(4)->setText(QString::fromLatin1(viewCaption));
            program.main.RefreshTable(true);
        }
    };

private slots:
    void menuItems()
    {
        FakeTcpTable table;
        Program program(table);
        QStringList items;
        for (QAction* action : program.main.menu()->mnuConn->actions())
            items << action->objectName() + QLatin1Char('=') +
                         (action->isSeparator() ? QStringLiteral("-") : action->text());
        QCOMPARE(items, (QStringList{"mnuDis=Disconnect (don't block)", "mnuSep2=-",
                                     "mnuBlockAll=Block All", "mnuBlockIP=Block IP",
                                     "mnuBlockRP=Block Remote Port", "mnuBlockLP=Block Local Port",
                                     "mnuBlockApp=Block Program"}));
    }

    void rightButtonReleaseOpensTheMenu_data()
    {
        QTest::addColumn<bool>("rows");
        QTest::addColumn<Qt::MouseButton>("button");
        QTest::addColumn<bool>("opens");
        QTest::newRow("right button, rows listed") << true << Qt::RightButton << true;
        QTest::newRow("right button, empty list") << false << Qt::RightButton << false;
        QTest::newRow("left button") << true << Qt::LeftButton << false;
    }
    void rightButtonReleaseOpensTheMenu()
    {
        QFETCH(bool, rows);
        QFETCH(Qt::MouseButton, button);
        QFETCH(bool, opens);
        Fixture f;
        if (!rows)
            f.table.rows.clear();
        f.build("all");
        f.program.main.show();
        QWidget* viewport = f.program.main.ListView1->viewport();
        // Below the last row: the empty part of the list counts as well.
        const QPoint below(10, viewport->height() - 5);
        QWidget* popup = popupDuring([&] { QTest::mouseRelease(viewport, button, {}, below); });
        QCOMPARE(popup, opens ? static_cast<QWidget*>(f.program.main.menu()->mnuConn) : nullptr);
    }

    void blockCommands_data()
    {
        QTest::addColumn<QString>("view");
        QTest::addColumn<QString>("selected"); // remote address of the selected row
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("ip");
        QTest::addColumn<QStringList>("rp");
        QTest::addColumn<QStringList>("lp");
        QTest::addColumn<QStringList>("log");
        QTest::addColumn<QStringList>("app"); // the programs blocked after the command
        const QString remote = QStringLiteral("203.0.113.7");
        const QString dropped =
            QStringLiteral("203.0.113.7|1025|139|disconnected blocked connection");
        const QString blocked = QStringLiteral("203.0.113.7|1025|139|blocked all");
        const QString listenerBlocked = QStringLiteral("n/a|n/a|139|blocked all");
        const QStringList none;
        // A port command stores the selected connection's service port only: the local port of
        // an incoming connection, the remote port of an outgoing one; the other is not offered.
        // Active-only view; the selected connection's allow rule turns into a block rule.
        QTest::newRow("Block All")
            << "active" << remote << "mnuBlockAll" << QStringList{remote} << none
            << QStringList{"139"} << QStringList{dropped, blocked} << none;
        QTest::newRow("Block IP") << "active" << remote << "mnuBlockIP" << QStringList{remote}
                                  << none << none << QStringList{dropped, blocked} << none;
        QTest::newRow("Block Remote Port, not offered for incoming")
            << "active" << remote << "mnuBlockRP" << none << none << none << none << none;
        QTest::newRow("Block Local Port")
            << "active" << remote << "mnuBlockLP" << none << none << QStringList{"139"}
            << QStringList{dropped, blocked} << none;
        // The outgoing connection from throwaway port 41544 to 203.0.113.20:80.
        const QString out = QStringLiteral("203.0.113.20");
        const QString outDropped =
            QStringLiteral("203.0.113.20|80|41544|disconnected blocked connection");
        const QString outBlocked = QStringLiteral("203.0.113.20|80|41544|blocked all");
        QTest::newRow("outgoing: Block All")
            << "active" << out << "mnuBlockAll" << QStringList{out} << QStringList{"80"} << none
            << QStringList{outDropped, outBlocked} << none;
        QTest::newRow("outgoing: Block Remote Port")
            << "active" << out << "mnuBlockRP" << none << QStringList{"80"} << none
            << QStringList{outDropped, outBlocked} << none;
        QTest::newRow("outgoing: Block Local Port, not offered")
            << "active" << out << "mnuBlockLP" << none << none << none << none << none;
        // The listener, listed in the all-connections view only, reads "n/a" for its remote end.
        QTest::newRow("listener: Block All")
            << "all"
            << "n/a"
            << "mnuBlockAll" << QStringList{"n/a"} << none << QStringList{"139"}
            << QStringList{dropped, listenerBlocked} << none;
        QTest::newRow("listener: Block IP") << "all"
                                            << "n/a"
                                            << "mnuBlockIP" << QStringList{"n/a"} << none << none
                                            << QStringList{listenerBlocked} << none;
        QTest::newRow("listener: Block Remote Port, not offered")
            << "all"
            << "n/a"
            << "mnuBlockRP" << none << none << none << none << none;
        QTest::newRow("listener: Block Local Port")
            << "all"
            << "n/a"
            << "mnuBlockLP" << none << none << QStringList{"139"}
            << QStringList{dropped, listenerBlocked} << none;
        // The program of the selected connection, wherever it connects; not offered when no
        // process holds the connection. The listener's program is that of its server.
        const QStringList smbd{"/usr/sbin/smbd"};
        QTest::newRow("Block Program")
            << "active" << remote << "mnuBlockApp" << none << none << none
            << QStringList{"203.0.113.7|1025|139|blocked program"} << smbd;
        QTest::newRow("outgoing: Block Program")
            << "active" << out << "mnuBlockApp" << none << none << none
            << QStringList{"203.0.113.20|80|41544|blocked program"}
            << QStringList{"/usr/bin/mailer"};
        QTest::newRow("listener: Block Program")
            << "all"
            << "n/a"
            << "mnuBlockApp" << none << none << none << QStringList{"n/a|n/a|139|blocked program"}
            << smbd;
        QTest::newRow("no process: Block Program, not offered")
            << "active"
            << "203.0.113.9"
            << "mnuBlockApp" << none << none << none << none << none;
    }
    void blockCommands()
    {
        QFETCH(QString, view);
        QFETCH(QString, selected);
        QFETCH(QString, command);
        QFETCH(QStringList, ip);
        QFETCH(QStringList, rp);
        QFETCH(QStringList, lp);
        QFETCH(QStringList, log);
        QFETCH(QStringList, app);
        Fixture f;
        const bool outgoing = selected == u"203.0.113.20";
        if (outgoing) {
            f.table.rows[1] = makeRow(TcpEstablished, "198.51.100.1", 41544, "203.0.113.20", 80);
            f.table.rows[1].cookie = 73;
            f.table.rows[1].inode = 7003;
            f.table.rows[1].uid = ::geteuid();
            QVERIFY(f.processes.add(4343, QStringLiteral("/usr/bin/mailer"), {7003}));
            SaveRegValue(f.program.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, "203.0.113.20", "0");
        }
        f.build(qPrintable(view));
        QVERIFY(f.table.dropped.empty());
        const qsizetype linesBefore = logRecords(f.program.logPath()).size();
        const char* localPort = outgoing ? "41544" : selected == u"203.0.113.9" ? "445" : "139";
        QVERIFY(f.program.select(selected, QString::fromLatin1(localPort)));
        const quint64 rebuilds = f.program.main.rebuildCount();

        // The menu offers only what its command would store.
        QMenu* menu = f.program.main.menu()->mnuConn;
        emit menu->aboutToShow();
        QCOMPARE(f.program.item(command)->isEnabled(), !log.isEmpty());
        f.program.item(command)->trigger();

        QCOMPARE(f.program.blocked(kBlockIpKey), ip);
        QCOMPARE(f.program.blocked(kBlockRpKey), rp);
        QCOMPARE(f.program.blocked(kBlockLpKey), lp);
        QCOMPARE(f.program.blocked(kBlockAppKey), app);
        // The other connection's allow rule is untouched.
        QCOMPARE(GetRegValue(f.program.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, "203.0.113.9"),
                 QStringLiteral("0"));
        // One forced refresh, none when nothing was stored.
        QCOMPARE(f.program.main.rebuildCount(), rebuilds + (log.isEmpty() ? 0 : 1));
        QStringList records = logRecords(f.program.logPath(), linesBefore);
        // A blocked program's connection is dropped at once, before the command's line, and the
        // drop is logged as the program's.
        const qsizetype programDrops = records.removeIf([](const QString& record) {
            return record.endsWith(QLatin1String("|disconnected blocked program"));
        });
        QCOMPARE(programDrops, app.isEmpty() ? 0 : 1);
        QCOMPARE(records, log);
        for (const TcpRow& row : f.table.dropped)
            QCOMPARE(row, f.table.rows[1]);
    }

    void noSelectionDoesNothing()
    {
        Fixture f;
        f.build("all");
        f.program.main.ListView1->clearSelection();
        const std::vector<HiveKey> hiveBefore = f.program.hive.exportKeys().data;
        const int reads = f.table.reads;
        for (const char* name :
             {"mnuDis", "mnuBlockAll", "mnuBlockIP", "mnuBlockRP", "mnuBlockLP", "mnuBlockApp"})
            f.program.item(QString::fromLatin1(name))->trigger();
        QCOMPARE(f.program.hive.exportKeys().data, hiveBefore);
        QCOMPARE(f.table.reads, reads);
        QVERIFY(f.table.dropped.empty());
        QCOMPARE(logRecords(f.program.logPath()), QStringList());
    }

    void disconnectDropsTheSelectedRow_data()
    {
        QTest::addColumn<DropResult>("answer");
        QTest::addColumn<QString>("info");
        QTest::newRow("dropped") << DropResult::Dropped
                                 << QStringLiteral("disconnected connection (no block)");
        // The connection ended before the drop reached it: it is gone, as the user wanted.
        QTest::newRow("already gone")
            << DropResult::AlreadyGone << QStringLiteral("disconnected connection (no block)");
        QTest::newRow("not permitted")
            << DropResult::NotPermitted
            << QStringLiteral("failed to disconnect connection (no block)");
    }
    void disconnectDropsTheSelectedRow()
    {
        QFETCH(DropResult, answer);
        QFETCH(QString, info);
        Fixture f;
        f.table.dropAnswer = answer;
        f.build("active");
        QVERIFY(f.program.select(QStringLiteral("203.0.113.9"), QStringLiteral("445")));
        const TcpRow selected = f.table.rows[2];
        // The table changes under the list: its position 2 now holds another connection.
        std::swap(f.table.rows[1], f.table.rows[2]);
        const std::vector<HiveKey> hiveBefore = f.program.hive.exportKeys().data;
        const int reads = f.table.reads;

        f.program.item(QStringLiteral("mnuDis"))->trigger();

        QCOMPARE(f.table.dropped.size(), size_t(1));
        QCOMPARE(f.table.dropped.front(), selected);
        QCOMPARE(f.program.hive.exportKeys().data, hiveBefore); // no rule
        QCOMPARE(f.table.reads, reads);                         // no refresh
        QCOMPARE(logRecords(f.program.logPath()),
                 QStringList{QStringLiteral("203.0.113.9|2000|445|") + info});
    }

    // A rebuild while a row is selected keeps the selection on that connection, wherever it now
    // stands and whatever its state, so a command chosen meanwhile acts on it; once the
    // connection is gone nothing is selected and the command does nothing.
    void selectionFollowsItsConnectionAcrossRebuilds()
    {
        Fixture f;
        f.build("active");
        QVERIFY(f.program.select(QStringLiteral("203.0.113.9"), QStringLiteral("445")));
        f.table.rows.insert(f.table.rows.begin() + 1,
                            makeRow(TcpEstablished, "198.51.100.1", 22, "203.0.113.7", 3000));
        f.table.rows.back().state = TcpCloseWait;
        f.program.main.RefreshTable(false);

        const QModelIndexList chosen = f.program.main.ListView1->selectionModel()->selectedRows();
        QCOMPARE(chosen.size(), 1);
        QCOMPARE(f.program.main.listModel()->tableRow(chosen.front().row()), f.table.rows.back());
        f.program.item(QStringLiteral("mnuDis"))->trigger();
        QCOMPARE(f.table.dropped, std::vector<TcpRow>{f.table.rows.back()});

        f.table.rows.pop_back();
        f.program.main.RefreshTable(false);
        QVERIFY(!f.program.main.ListView1->selectionModel()->hasSelection());
        f.program.item(QStringLiteral("mnuDis"))->trigger();
        QCOMPARE(f.table.dropped.size(), size_t(1));
    }

    // A rule the hive refused is not logged as done, and the user is told.
    void refusedRuleIsNotLogged()
    {
        Fixture f;
        f.build("active");
        QVERIFY(f.program.select(QStringLiteral("203.0.113.7"), QStringLiteral("139")));
        f.program.hive.setBusyTimeout(50);
        sqlite3* other = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(f.program.hive.path()).constData(), &other),
                 SQLITE_OK);
        const auto closeOther = qScopeGuard([other] { sqlite3_close(other); });
        QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

        f.program.item(QStringLiteral("mnuBlockIP"))->trigger();
        QCOMPARE(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);

        QCOMPARE(GetRegValue(f.program.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, "203.0.113.7"),
                 QStringLiteral("0"));
        QVERIFY(!logRecords(f.program.logPath()).join(QLatin1Char('\n')).contains("blocked all"));
        QVERIFY(f.table.dropped.empty());
        QStringList notices;
        for (QMessageBox* box : f.program.main.findChildren<QMessageBox*>("notice"))
            notices << box->text();
        QCOMPARE(notices.size(), 1);
        QVERIFY2(notices.front().contains(QLatin1String("203.0.113.7")),
                 qPrintable(notices.front()));
    }

    void blockNotStoredWholeStoresNothing()
    {
        // The local port's rule cannot be stored: the address rule of the same command is not
        // stored either, nothing is dropped or logged, and the user is told.
        Fixture f;
        f.build("active");
        QVERIFY(refuseHiveWritesOf(f.program.hive.path(), QStringLiteral("139")));
        QVERIFY(f.program.select(QStringLiteral("203.0.113.7"), QStringLiteral("139")));

        f.program.item(QStringLiteral("mnuBlockAll"))->trigger();

        QCOMPARE(f.program.blocked(kBlockIpKey), QStringList());
        QCOMPARE(f.program.blocked(kBlockRpKey), QStringList());
        QCOMPARE(f.program.blocked(kBlockLpKey), QStringList());
        QCOMPARE(f.table.dropped.size(), size_t(0));
        QCOMPARE(logRecords(f.program.logPath()), QStringList());
        const QList<QMessageBox*> notices =
            f.program.main.findChildren<QMessageBox*>(QStringLiteral("notice"));
        QCOMPARE(notices.size(), 1);
        QVERIFY2(notices.front()->text().contains(QLatin1String("139")),
                 qPrintable(notices.front()->text()));
    }

    void disconnectNeverDestroysAListener()
    {
        // Destroying a listener would stop the user's server from accepting connections.
        Fixture f;
        f.build("all");
        QVERIFY(f.program.select(QStringLiteral("n/a"), QStringLiteral("139")));
        f.program.item(QStringLiteral("mnuDis"))->trigger();
        QVERIFY(f.table.dropped.empty());
        QCOMPARE(logRecords(f.program.logPath()),
                 QStringList{"n/a|n/a|139|failed to disconnect connection (no block)"});
    }

    // The road of one real connection: the menu's disconnect resets it on the remote host.
    void disconnectResetsARealConnection()
    {
        NetnsPair pair;
        QString why;
        if (!pair.setUp(&why))
            QSKIP(qPrintable(why));
        if (!haveNetAdmin())
            QSKIP("dropping a connection needs CAP_NET_ADMIN");
        QVERIFY(pair.enterLocal());
        const auto leave = qScopeGuard([&pair] { pair.leave(); });
        TestListener listener;
        QVERIFY2(listener.listen(139, TestListener::Family::IPv4, &why), qPrintable(why));
        const int client = pair.openRemoteClient(139, 1025, &why);
        QVERIFY2(client >= 0, qPrintable(why));
        const auto closeClient = qScopeGuard([client] { closeWithReset(client); });
        QVERIFY(listener.accept() >= 0);

        DropHelper helper(dropHelperPath());
        TcpTable table(helper);
        Program program(table);
        // An allow rule keeps the first refresh from raising an alert for it.
        SaveRegValue(program.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, NetnsPair::RemoteAddress, "0");
        program.main.RefreshTable(true);
        QVERIFY(program.select(QString::fromLatin1(NetnsPair::RemoteAddress), "139"));

        program.item(QStringLiteral("mnuDis"))->trigger();

        QCOMPARE(waitForClientEnd(client), ClientEnd::Reset);
        QCOMPARE(logRecords(program.logPath()),
                 QStringList{QStringLiteral("203.0.113.7|1025|139|disconnected connection (no "
                                            "block)")});
        QCOMPARE(program.blocked(kBlockIpKey), QStringList());
    }
};

QTEST_MAIN(ConnectionMenuTest)
#include "test_connectionmenu.moc"
