// The alert window: its description, its seven answers and its place in the alert queue.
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
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>
#include <unistd.h>

using namespace varnhold;
using namespace varnhold::test;

// Each test puts connections into the table double of its own Fixture and refreshes the main
// window, or hands held packets to the firewall, so that alert windows open. It then answers
// through the real buttons or the close box and compares what is left behind: rules in the hive,
// log lines, dropped rows, the queue's count and the open windows. Qt Test runs the private slots,
// and a slot ending in _data supplies the rows for the slot of the same name without that ending.
class AlertTest : public QObject {
    Q_OBJECT

    struct Fixture : TestProgram {
        using TestProgram::TestProgram;
        // Raises one alert per remote address, all at the default level without rules.
        std::vector<frmAlert*> raise(const QStringList& addresses)
        {
            // The table is replaced, not added to, but the return value is every alert window open
            // at that time, not only the new ones.
            table.rows.clear();
            // Each row differs from the others in every field, so none holds another back.
            for (int i = 0; i < addresses.size(); ++i) {
                // The local address has to be of the same family as the remote one. A colon is
                // enough to tell them apart, since dotted IPv4 text has none.
                const char* local =
                    addresses[i].contains(QLatin1Char(':')) ? "2001:db8:1::1" : "198.51.100.1";
                // Ports count up with the index: the first address gets local port 139 and remote
                // port 1025, the second 140 and 1026. The tests spell out 139 and 1025, so
                // changing these bases breaks their expected texts.
                table.rows.push_back(makeRow(TcpEstablished, local, uint16_t(139 + i),
                                             qPrintable(addresses[i]), uint16_t(1025 + i)));
            }
            // A listener on each local port: the connections came in.
            for (int i = 0; i < addresses.size(); ++i) {
                // The listener uses the wildcard address of the connection's own family.
                const char* any = addresses[i].contains(QLatin1Char(':')) ? "::" : "0.0.0.0";
                // Listeners go in after all the connections, so connection i stays at row i of the
                // table.
                table.rows.push_back(makeRow(TcpListen, any, uint16_t(139 + i), any, 0));
            }
            // The alerts are collected straight after this call, so it has to open them before it
            // returns.
            main.RefreshTable(true);
            return open();
        }
        // Raises the alert of a connection this computer opened to 203.0.113.80:80.
        frmAlert* raiseOutgoing()
        {
            // Without a listener on port 41544 the connection does not count as incoming.
            table.rows = {makeRow(TcpEstablished, "198.51.100.1", 41544, "203.0.113.80", 80)};
            main.RefreshTable(true);
            const auto windows = open();
            // Null stands for no window as well as for more than one, so callers check the result
            // before using it.
            return windows.size() == 1 ? windows.front() : nullptr;
        }
        // Collects the windows that still exist and skips entries that have become null. The
        // pointers are not owned by the caller. Tests that wait for a window to go poll this
        // through QTRY_VERIFY, which runs the event loop between tries.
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
        // The literal is split after \x01 because a hex escape takes in every hex digit that
        // follows: written in one piece, the "Bac" of "Back" would become part of the escape.
        // "Chode" below needs the same split, while "Remote" starts with a letter that is no hex
        // digit.
        QTest::newRow("no port listed") << QByteArray("31337\x01"
                                                      "Back Orifice\x01\r\n")
                                        << QStringLiteral("[none]");
        // Both ports of the connection are listed here, and only the name for local port 139 is
        // expected. The entry for 1025 must not show up beside it.
        QTest::newRow("local port listed") << QByteArray("139\x01"
                                                         "Chode\x01\r\n1025\x01Remote\x01\r\n")
                                           << QStringLiteral("Chode");
        // With nothing listed for 139, the name listed for remote port 1025 is shown instead.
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
        // Closing writes out the buffered bytes, which has to happen before the refresh opens an
        // alert that looks the port up.
        list.close();
        const auto windows = f.raise({QStringLiteral("203.0.113.7")});
        QCOMPARE(windows.size(), size_t(1));
        // The description is one string with CR LF between its lines. Comparing the whole list
        // also pins the two blank lines and the closing question, so an added or lost line fails.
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
        // The colons make raise() pick an IPv6 local address and the "::" listener. Nearly every
        // group has four digits and no run of zeros can be shortened, which keeps the text long.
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
        // A missing file must read differently from a list that does not hold the port, which
        // gives "[none]". The file is removed before the alert opens, because the description is
        // built from it.
        QFile::remove(f.folder.file(QStringLiteral("trojan.dat")));
        const auto windows = f.raise({QStringLiteral("203.0.113.7")});
        QCOMPARE(windows.size(), size_t(1));
        const QStringList lines = windows[0]->Label1->text().split(QStringLiteral("\r\n"));
        // Index 3 is where the names stand, after the connection, a blank line and the heading.
        // value() gives an empty string when there are fewer lines, so a short text fails the
        // comparison instead of reading past the end.
        QCOMPARE(lines.value(3), QStringLiteral("[the trojan list cannot be read]"));
        QCOMPARE(lines.last(), QStringLiteral("Block 203.0.113.7?"));
    }

    void answers_data()
    {
        // A connection with 203.0.113.7:1025 in each direction: incoming to local port 139 (a
        // listener took it), outgoing from throwaway port 41544, and unknown from fixed port 2115
        // without a listener. An answer stores the address and the service port, never the port
        // the system picked, and its button says so. A program answer stores the path of the
        // program that holds the socket, offered only when the program is known.
        QTest::addColumn<QString>("direction");
        // The Qt object name of the button, by which answers() finds it in the window.
        QTest::addColumn<QString>("button");
        // ip, rp, lp data after the answer, and the program rule as "path=data"
        QTest::addColumn<QStringList>("rules");
        QTest::addColumn<QString>("info");      // empty: the button is not offered
        QTest::addColumn<QString>("tip");
        QTest::addColumn<QString>("exe"); // the holder's executable link; "": no process holds
                                          // it; "?": a process the firewall may not look into
        const auto add = [](const char* direction, const char* button, QStringList rules,
                            const char* info, const char* tip,
                            const QString& exe = QStringLiteral("/usr/bin/mailer"),
                            const char* name = nullptr) {
            // Most rows expect no program rule and give three entries. The fourth is filled in
            // here, so answers() can read rules[3] on every row.
            if (rules.size() == 3)
                rules << QStringLiteral("<none>");
            // The default name is direction and button, such as "in, Command1". Rows that repeat
            // such a pair with another executable pass their own name, so a failure points to one
            // row.
            QTest::newRow(name ? name : qPrintable(QStringLiteral("%1, %2").arg(direction, button)))
                << direction << button << rules << info << tip << exe;
        };
        const QStringList none{"<none>", "<none>", "<none>"};
        add("in", "Command1", {"1", "<none>", "<none>"}, "blocked ip", "address 203.0.113.7");
        // The remote port gets no rule: for an incoming connection 1025 is the far side's
        // throwaway port, and the service port is 139.
        add("in", "Command2", {"0", "<none>", "0"}, "allowed connection",
            "allow rules for the address 203.0.113.7 and local port 139.");
        // A button that is not offered gives its reason in the tip, here that 1025 is not the
        // service port.
        add("in", "Command3", none, "", "Not offered: port 1025");
        add("in", "Command4", {"<none>", "<none>", "1"}, "blocked local port", "local port 139");
        add("in", "Command5", {"1", "<none>", "1"}, "blocked all",
            "block rules for the address 203.0.113.7 and local port 139.");
        // The mirror of the incoming case: the service port is now the remote one, so 1025 is
        // stored and 41544 is left alone.
        add("out", "Command2", {"0", "0", "<none>"}, "allowed connection",
            "allow rules for the address 203.0.113.7 and remote port 1025.");
        add("out", "Command3", {"<none>", "1", "<none>"}, "blocked remote port",
            "remote port 1025");
        add("out", "Command4", none, "", "Not offered: port 41544");
        add("out", "Command5", {"1", "1", "<none>"}, "blocked all",
            "block rules for the address 203.0.113.7 and remote port 1025.");
        // With the direction unknown, neither port can be ruled out as the service port, so both
        // are stored along with the address.
        add("?", "Command2", {"0", "0", "0"}, "allowed connection",
            "address 203.0.113.7, local port 2115 and remote port 1025.");
        add("?", "Command3", {"<none>", "1", "<none>"}, "blocked remote port", "remote port 1025");
        add("?", "Command4", {"<none>", "<none>", "1"}, "blocked local port", "local port 2115");
        add("?", "Command5", {"1", "1", "1"}, "blocked all",
            "address 203.0.113.7, local port 2115 and remote port 1025.");
        // The program answers name the executable, whatever the direction.
        const QStringList blocked{"<none>", "<none>", "<none>", "/usr/bin/mailer=1"};
        // The data after the path is the same as for the other rules: 0 allows and 1 blocks.
        const QStringList allowed{"<none>", "<none>", "<none>", "/usr/bin/mailer=0"};
        for (const char* direction : {"in", "out", "?"}) {
            add(direction, "cmdBlockProgram", blocked, "blocked program",
                "block rule for the program /usr/bin/mailer: every connection");
            add(direction, "cmdAllowProgram", allowed, "allowed program",
                "allow rule for the program /usr/bin/mailer: at Medium");
        }
        // A program replaced since it started is named by its path all the same.
        add("out", "cmdBlockProgram", blocked, "blocked program",
            "program /usr/bin/mailer:", QStringLiteral("/usr/bin/mailer (deleted)"),
            "replaced program");
        // Not offered when the program is not known.
        add("in", "cmdBlockProgram", none, "", "Not offered: no process holds", QString(),
            "no process, block program");
        add("in", "cmdAllowProgram", none, "", "Not offered: no process holds", QString(),
            "no process, allow program");
        // Differs from the rows above in that a process may hold the socket but cannot be
        // examined, so the tip has to give another reason.
        add("out", "cmdBlockProgram", none, "", "may not look into", QStringLiteral("?"),
            "hidden process, block program");
        add("out", "cmdAllowProgram", none, "", "may not look into", QStringLiteral("?"),
            "hidden process, allow program");
        // A path the firewall shows with U+FFFD for what it cannot show is not the file's exact
        // name: a rule for it could match other files, or none.
        const QString unshowable = QStringLiteral("/usr/bin/mail\u200eer");
        // The path contains U+200E, an invisible left-to-right mark, which is why it cannot be
        // shown as it is.
        add("out", "cmdBlockProgram", none, "", "Not offered: the path of the program", unshowable,
            "unshowable path, block program");
        add("out", "cmdAllowProgram", none, "", "Not offered: the path of the program", unshowable,
            "unshowable path, allow program");
    }
    void answers()
    {
        QFETCH(QString, direction);
        QFETCH(QString, button);
        QFETCH(QStringList, rules);
        QFETCH(QString, info);
        QFETCH(QString, tip);
        QFETCH(QString, exe);
        // The socket of the connection, held by process 4242 running `exe`.
        ProcessFolder processes;
        // The first two conditions cut the expression short, so no process is added for "no
        // process" or for "?", and the check still passes.
        QVERIFY(exe.isEmpty() || exe == u"?" || processes.add(4242, exe, {7001}));
        // For "?" the program is pointed at a path below the process folder instead of the folder
        // itself. The folder object is declared before the fixture and so outlives it.
        Fixture f(nullptr,
                  exe == u"?" ? processes.path() + QStringLiteral("/closed") : processes.path());
        // The local port and the listener added further down decide the direction: 139 with a
        // listener is "in", 41544 without one is "out", 2115 without one is "?".
        const uint16_t localPort = direction == u"in" ? 139 : direction == u"out" ? 41544 : 2115;
        const QString LocP = QString::number(localPort);
        f.table.rows = {makeRow(TcpEstablished, "198.51.100.1", localPort, "203.0.113.7", 1025)};
        // Inode 7001 is the link between the row and process 4242, which was added with the same
        // number. It is set for "?" too: the socket then has an owner on record, but no process to
        // be found for it.
        if (!exe.isEmpty()) {
            f.table.rows[0].inode = 7001;
            f.table.rows[0].uid = ::geteuid();
        }
        if (direction == u"in")
            f.table.rows.push_back(makeRow(TcpListen, "0.0.0.0", 139, "0.0.0.0", 0));
        f.main.RefreshTable(true);
        const auto windows = f.open();
        QCOMPARE(windows.size(), size_t(1));
        // Checks the setup first: if the direction came out differently, the expected rules below
        // would be about another case.
        QCOMPARE(f.main.listModel()->text(0, ConnectionListModel::DirectionColumn), direction);
        QPushButton* answer = windows[0]->findChild<QPushButton*>(button);
        QVERIFY2(answer->toolTip().contains(tip), qPrintable(answer->toolTip()));
        // An empty info means the button must be greyed out, with the tip checked above giving the
        // reason.
        QCOMPARE(answer->isEnabled(), !info.isEmpty());
        // Taken after the first refresh, so the difference later counts only the rebuilds that the
        // answer causes.
        const quint64 rebuilds = f.main.rebuildCount();
        // click() does nothing on a disabled button, so rows that are not offered take the same
        // path and must leave everything unchanged.
        answer->click();

        QCOMPARE(f.rule(kBlockIpKey, QStringLiteral("203.0.113.7")), rules[0]);
        QCOMPARE(f.rule(kBlockRpKey, QStringLiteral("1025")), rules[1]);
        QCOMPARE(f.rule(kBlockLpKey, LocP), rules[2]);
        // Every value under the program key is collected, not just the expected path, so a rule
        // stored under a wrong or second name fails as well.
        QStringList programRules;
        for (const auto& [name, data] : f.hive.values(kBlockAppKey).data)
            programRules << name + QLatin1Char('=') + data;
        QCOMPARE(programRules.join(QLatin1Char(',')), rules[3] == u"<none>" ? QString() : rules[3]);
        const QByteArray log = f.log();
        // A button that is not offered leaves no log line, and the alert keeps its place in the
        // queue.
        if (info.isEmpty()) {
            QVERIFY(log.isEmpty());
            QCOMPARE(f.main.alertQueue().AlertCount(), 1);
            return;
        }
        const QString line = QStringLiteral("\"203.0.113.7\",\"1025\",\"%1\",").arg(LocP);
        QVERIFY(log.endsWith((line + QStringLiteral("\"%1\"\r\n").arg(info)).toUtf8()));
        // Every block answer refreshes at once and drops the alerted connection itself, before
        // the answer's own line; allow drops nothing.
        const bool blocks = info.startsWith(QLatin1String("blocked"));
        QCOMPARE(f.main.rebuildCount() - rebuilds, blocks ? 1u : 0u);
        QCOMPARE(f.table.dropped.size(), blocks ? size_t(1) : size_t(0));
        // A block writes the drop's line and then the answer's, an allow only the answer's.
        QCOMPARE(log.count("\r\n"), blocks ? 2 : 1);
        // A drop by the program's rule alone is logged as the program's.
        const QString dropInfo = button == u"cmdBlockProgram"
                                     ? QStringLiteral("disconnected blocked program")
                                     : QStringLiteral("disconnected blocked connection");
        // Cutting at the first CR LF leaves the drop's line, which must name the same address and
        // ports as the answer's line.
        if (blocks)
            QVERIFY(log.left(log.indexOf("\r\n"))
                        .endsWith((line + QStringLiteral("\"%1\"").arg(dropInfo)).toUtf8()));
        QCOMPARE(f.main.alertQueue().AlertCount(), 0);
        // The queue entry is gone as soon as the click returns, while the window may need the
        // event loop to go, so this check is retried.
        QTRY_VERIFY(f.open().empty());
    }

    void allowSettlesTheConnection_data()
    {
        // "allow" stores what the check reads at the level, so the connection asks no more: at
        // High a known program is allowed with the address and the service port.
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("exe"); // "": no process holds the socket
        QTest::addColumn<QString>("programRule");
        // Level 1 is High and 2 is Medium. Address and port 443 are allowed in all three rows;
        // only the program rule differs, as it is expected at High with a known program and
        // nowhere else.
        QTest::newRow("High, known program") << 1 << "/usr/bin/mailer"
                                             << "0";
        QTest::newRow("High, no process") << 1 << ""
                                          << "<none>";
        QTest::newRow("Medium, known program") << 2 << "/usr/bin/mailer"
                                               << "<none>";
    }
    void allowSettlesTheConnection()
    {
        QFETCH(int, level);
        QFETCH(QString, exe);
        QFETCH(QString, programRule);
        ProcessFolder processes;
        QVERIFY(exe.isEmpty() || processes.add(4242, exe, {7001}));
        Fixture f(nullptr, processes.path());
        // Set before the refresh, because both the check and the offered answer depend on the
        // level.
        f.main.firewall().settings().setLevel(SecurityLevel(level));
        f.table.rows = {makeRow(TcpEstablished, "198.51.100.1", 41544, "203.0.113.7", 443)};
        if (!exe.isEmpty()) {
            f.table.rows[0].inode = 7001;
            f.table.rows[0].uid = ::geteuid();
        }
        f.main.RefreshTable(true);
        const auto windows = f.open();
        QCOMPARE(windows.size(), size_t(1));
        // Compares two truth values: the tip must mention a program exactly when a program rule is
        // expected, so a missing mention fails and so does a needless one.
        QVERIFY2(windows[0]->Command2->toolTip().contains(QStringLiteral("program")) ==
                     (programRule != u"<none>"),
                 qPrintable(windows[0]->Command2->toolTip()));
        windows[0]->Command2->click();
        QCOMPARE(f.rule(kBlockIpKey, QStringLiteral("203.0.113.7")), QStringLiteral("0"));
        QCOMPARE(f.rule(kBlockRpKey, QStringLiteral("443")), QStringLiteral("0"));
        QCOMPARE(f.rule(kBlockAppKey, QStringLiteral("/usr/bin/mailer")), programRule);
        QTRY_VERIFY(f.open().empty());
        // The same connection is still in the table. If "allow" had left out something the check
        // reads at this level, this refresh would open a second alert.
        f.main.RefreshTable(true);
        QVERIFY(f.open().empty());
        QCOMPARE(f.main.alertQueue().AlertCount(), 0);
    }

    void allowTurnsABlockRuleIntoAnAllowRule()
    {
        Fixture f;
        // A block rule written while the alert is open, and no refresh before the answer.
        const auto windows = f.raise({QStringLiteral("203.0.113.7")});
        // Written straight to the hive, behind the open alert. The answer has to replace the "1"
        // with "0", not leave it because a value already exists.
        QVERIFY(SaveRegValue(f.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, QStringLiteral("203.0.113.7"),
                             QStringLiteral("1")));
        windows[0]->Command2->click();
        QCOMPARE(f.rule(kBlockIpKey, QStringLiteral("203.0.113.7")), QStringLiteral("0"));
    }

    void answerNotStoredWholeStoresNothing_data()
    {
        // The incoming connection 203.0.113.7:1025 -> local port 139. The answer's second rule
        // is refused by the hive; another answer that does not need it is then taken.
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("refused");
        QTest::addColumn<QString>("thenButton");
        QTest::addColumn<QString>("thenInfo");
        // "Allow" needs rules for the address and for port 139. The hive refuses 139, so the
        // address rule must not remain alone. Command1 then works, as it needs only the address.
        QTest::newRow("allow: the local port") << "Command2"
                                               << "139"
                                               << "Command1"
                                               << "blocked ip";
        // The other way round: the address is refused, so the rule for port 139 must not remain.
        // Command4 needs only that port.
        QTest::newRow("block all: the address") << "Command5"
                                                << "203.0.113.7"
                                                << "Command4"
                                                << "blocked local port";
    }
    void answerNotStoredWholeStoresNothing()
    {
        QFETCH(QString, button);
        QFETCH(QString, refused);
        QFETCH(QString, thenButton);
        QFETCH(QString, thenInfo);
        Fixture f;
        // The refusal stays in force for the whole test, so the second answer succeeds only
        // because it does not write the refused name.
        QVERIFY(refuseHiveWritesOf(f.hive.path(), refused));
        const auto windows = f.raise({QStringLiteral("203.0.113.7")});
        QCOMPARE(windows.size(), size_t(1));

        windows[0]->findChild<QPushButton*>(button)->click();
        // Both names are checked whichever was refused, since the other one could have been stored
        // on its own.
        QCOMPARE(f.rule(kBlockIpKey, QStringLiteral("203.0.113.7")), QStringLiteral("<none>"));
        QCOMPARE(f.rule(kBlockLpKey, QStringLiteral("139")), QStringLiteral("<none>"));
        QVERIFY(f.log().isEmpty());
        QVERIFY(f.table.dropped.empty());
        // The same window has to be open still, not a new one in its place.
        QCOMPARE(f.open(), windows);
        QCOMPARE(f.main.alertQueue().AlertCount(), 1);
        // The notice is looked up by object name among the children of the main window. Exactly
        // one is expected for the failed answer.
        const QList<QMessageBox*> notices =
            f.main.findChildren<QMessageBox*>(QStringLiteral("notice"));
        QCOMPARE(notices.size(), 1);
        // The message has to name the rule that could not be stored and say that the alert is
        // still waiting.
        QVERIFY2(notices.front()->text().contains(refused) &&
                     notices.front()->text().contains(QLatin1String("stays open")),
                 qPrintable(notices.front()->text()));

        // The alert still answers.
        windows[0]->findChild<QPushButton*>(thenButton)->click();
        // Only the end of the log is compared, because a block answer writes the line of the
        // dropped connection first.
        QVERIFY(f.log().endsWith(
            QStringLiteral("\"203.0.113.7\",\"1025\",\"139\",\"%1\"\r\n").arg(thenInfo).toUtf8()));
        QCOMPARE(f.main.alertQueue().AlertCount(), 0);
        QTRY_VERIFY(f.open().empty());
    }

    void outgoingConnectionIsAskedAboutAsSuch()
    {
        // The alert says who connected where; the list says "out".
        Fixture f;
        frmAlert* alert = f.raiseOutgoing();
        QVERIFY(alert);
        QVERIFY(alert->outgoing);
        // section() with 0, 0 takes the text before the first CR LF. An incoming alert starts with
        // the remote address, an outgoing one with "This computer".
        QCOMPARE(alert->Label1->text().section(QStringLiteral("\r\n"), 0, 0),
                 QStringLiteral("This computer is connected to 203.0.113.80, port 80, from local "
                                "port 41544."));
        QCOMPARE(f.main.listModel()->text(0, ConnectionListModel::DirectionColumn),
                 QStringLiteral("out"));
    }

    void heldConnectionIsAskedAboutBeforeItConnects()
    {
        // A held connection's alert says the program wants to connect and counts down to the
        // time limit; the list shows it as held, an incoming one too. Closing it refuses it;
        // "allow" lets it through.
        struct Hold final : HoldChannel {
            std::vector<std::pair<uint32_t, HeldVerdict>> answers;
            // Only records the verdicts in the order they arrive, so the test can tell which
            // connection got which answer.
            bool answerHeld(uint32_t id, HeldVerdict verdict) override
            {
                answers.emplace_back(id, verdict);
                return true;
            }
        } hold;
        // The hold channel is declared before the fixture and so is destroyed after it; the
        // firewall inside the fixture is given its address.
        Fixture f;
        Firewall& firewall = f.main.firewall();
        // Comes before the first held packet, so that the verdicts have somewhere to go.
        firewall.setHoldChannel(&hold);
        f.table.rows = {makeRow(TcpListen, "0.0.0.0", 139, "0.0.0.0", 0)};
        f.main.RefreshTable(true);
        HeldPacket in;
        in.id = 1;
        in.direction = Direction::Incoming;
        // This row is handed over with the packet and never put in the table; the table holds only
        // the listener on 139.
        in.row = makeRow(TcpSynReceived, "198.51.100.1", 139, "203.0.113.7", 40001);
        firewall.connectionHeld(in);
        HeldPacket out;
        out.id = 2;
        out.direction = Direction::Outgoing;
        out.row = makeRow(TcpSynSent, "198.51.100.1", 41544, "203.0.113.80", 8080);
        firewall.connectionHeld(out);
        // No refresh follows the two packets: the alerts open from connectionHeld() itself, in the
        // order of the calls, so index 0 is the incoming one and index 1 the outgoing one.
        const auto windows = f.open();
        QCOMPARE(windows.size(), size_t(2));
        QCOMPARE(
            windows[0]->Label1->text().section(QStringLiteral("\r\n"), 0, 0),
            QStringLiteral("203.0.113.7 wants to connect to this computer on local port 139."));
        QCOMPARE(windows[1]->Label1->text().section(QStringLiteral("\r\n"), 0, 0),
                 QStringLiteral("This computer wants to connect to 203.0.113.80, port 8080."));
        QVERIFY(windows[1]->Label1->toolTip().contains(QStringLiteral("UDP is not held")));
        auto* countdown = windows[0]->findChild<QLabel*>(QStringLiteral("lblCountdown"));
        // isVisibleTo() asks whether the label would show along with its window, so a hidden label
        // fails whether or not the window is on the screen.
        QVERIFY(countdown && countdown->isVisibleTo(windows[0]));
        // Both 29 and 30 are accepted, as time passes between opening the alert and reading the
        // label.
        QVERIFY2(
            QRegularExpression(QStringLiteral("^Refused in (29|30) s if you do not answer\\.$"))
                .match(countdown->text())
                .hasMatch(),
            qPrintable(countdown->text()));
        // The function is static, so made-up times can be passed without waiting: 5000 less 2500
        // leaves 2500 ms, which is rounded up to 3 s.
        QCOMPARE(frmAlert::countdownText({2, 5000, true, std::nullopt}, 2500),
                 QStringLiteral("2 connections wait. Allowed in 3 s if you do not answer."));
        // Once a verdict has been given, the text reports it instead of counting down.
        QCOMPARE(frmAlert::countdownText({0, 0, false, HeldVerdict::Refuse}, 0),
                 QStringLiteral("No answer came in time: refused."));
        // The incoming one has no row of its own: the list adds it, held.
        bool listed = false;
        // Looks for a row with both the address and the state "held", so the test does not depend
        // on where the list puts it.
        for (int i = 0; i < f.main.listModel()->rowCount(); ++i)
            listed = listed || (f.main.listModel()->text(i, ConnectionListModel::RemoteIp) ==
                                    QStringLiteral("203.0.113.7") &&
                                f.main.listModel()->text(i, ConnectionListModel::State) ==
                                    QStringLiteral("held"));
        QVERIFY(listed);

        // For a held connection, closing without an answer is itself an answer: it refuses.
        windows[0]->close();
        // The whole list is compared, so the other connection must not have been answered by this
        // close.
        QCOMPARE(hold.answers,
                 (std::vector<std::pair<uint32_t, HeldVerdict>>{{1, HeldVerdict::Refuse}}));
        QVERIFY(f.log().contains("\"refused held connection\""));
        windows[1]->Command2->click();
        QCOMPARE(hold.answers.back(), std::make_pair(uint32_t(2), HeldVerdict::Accept));
        QTRY_VERIFY(f.open().empty());
        QVERIFY(firewall.heldConnections().empty());
    }

    void closeBoxRemovesTheEntryAndWritesNothing()
    {
        Fixture f;
        const auto windows = f.raise({QStringLiteral("203.0.113.7")});
        QCOMPARE(f.main.alertQueue().AlertCount(), 1);
        windows[0]->close();
        QCOMPARE(f.main.alertQueue().AlertCount(), 0);
        // Closing is no decision about a connection that is already established, so not a single
        // address rule may appear.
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
        // The two rows differ in both ports (139 and 1025, then 140 and 1026); the shared address
        // alone must be enough to keep the second from opening a window.
        const auto windows =
            f.raise({QStringLiteral("203.0.113.7"), QStringLiteral("203.0.113.7")});
        QCOMPARE(windows.size(), size_t(1));
        QCOMPARE(windows[0]->t, 0);
        QCOMPARE(f.main.alertQueue().AlertCount(), 1);
    }

    void fullQueueOpensNoWindowButStillDrops()
    {
        Fixture f;
        // Fills the queue directly, with made-up entries that have no windows. Each append must
        // succeed, or the queue would not be full and the rest would prove nothing.
        for (int i = 0; i < AlertQueue::kSlots; ++i)
            QVERIFY(f.main.alertQueue().append(QStringLiteral("a%1").arg(i),
                                               QStringLiteral("p%1").arg(i),
                                               QStringLiteral("l%1").arg(i)) >= 0);
        QVERIFY(SaveRegValue(f.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, QStringLiteral("203.0.113.9"),
                             QStringLiteral("1")));
        // The first row has no rule and would normally open an alert; the second matches the block
        // rule just written. One refresh handles both.
        f.table.rows = {makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.7", 1025),
                        makeRow(TcpEstablished, "198.51.100.1", 140, "203.0.113.9", 1026)};
        f.main.RefreshTable(true);
        QVERIFY(f.open().empty());
        // The count stays at the limit: the new connection neither gets in nor pushes out an older
        // entry.
        QCOMPARE(f.main.alertQueue().AlertCount(), AlertQueue::kSlots);
        QCOMPARE(f.table.dropped.size(), size_t(1));
        // The row dropped has to be the blocked one. The connection that could not be asked about
        // is left open.
        QCOMPARE(f.table.dropped[0], f.table.rows[1]);
    }
};

QTEST_MAIN(AlertTest)
#include "test_alert.moc"
