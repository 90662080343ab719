// The main window's toolbar commands and its close request.
#include "TestProgram.h"
#include "TestSupport.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"
#include "gui/ConnectionListModel.h"
#include "gui/frmAlert.h"
#include "gui/frmMain.h"
#include "gui/frmOptions.h"
#include "gui/frmWarnSys.h"
#include "gui/modSystray.h"
#include "gui/modGeneral.h"
#include "core/modReg.h"

#include <QAction>
#include <QCheckBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QScreen>
#include <QTableView>
#include <QToolBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>

using namespace varnhold;
using namespace varnhold::test;

// Drives a real main window through its toolbar actions, close requests and restarts, and checks
// what the user would see as well as what reaches the stored options. Each test builds its own
// fixture, which supplies the connection rows and the registry the window works on, so no setting
// leaks from one test to the next. Counters of rebuilds, checks and table reads are taken before
// an action and compared after it. The geometry tests let a window store its place and then load
// another window on the same context, which reads it back.
class ToolbarTest : public QObject {
    Q_OBJECT

    struct Fixture : TestProgram {
        // The base has already built the window, the table and the tray when this body runs, so it
        // only brings them to the state the tests start from.
        Fixture()
        {
            main.tmrRefresh->start(); // monitoring, as after start-up
            // Private addresses are accepted without rules, so the check stays quiet.
            main.options()->Check1->setChecked(true);
            // One listener and one established connection: the active-only view lists 1 row and
            // the full view 2, so the row count tells which view is on.
            table.rows = {makeRow(TcpListen, "0.0.0.0", 139, "0.0.0.0", 0),
                          makeRow(TcpEstablished, "10.0.0.1", 139, "10.0.0.7", 1025)};
            // The close tests expect the window to hide into the tray, so a tray is declared
            // present whatever the desktop running the tests offers.
            main.tray().setTrayAvailableOverride(true);
        }
        std::optional<QString> option(const char* name)
        {
            // Reads the hive directly, so a test sees what was stored rather than what the window
            // remembers. An absent value gives an empty optional, which closeRequest needs to tell
            // from a stored text.
            return hive.value(kOptionsKey, QString::fromLatin1(name)).data;
        }
        // In the middle of the screen, give or take the frame the window had not yet had.
        static bool centred(const QWidget& window, const QRect& screen)
        {
            // The frame is counted in and 4 pixels are allowed on each axis. On an 800 by 600
            // screen at the origin the centre is (399, 299); a frame centred at (402, 297) is off
            // by 3 and -2 and passes.
            const QPoint off = window.frameGeometry().center() - screen.center();
            return qAbs(off.x()) <= 4 && qAbs(off.y()) <= 4;
        }
        QStringList notices() const
        {
            QStringList out;
            for (QMessageBox* box : main.findChildren<QMessageBox*>(QStringLiteral("notice")))
                out << box->text();
            return out;
        }
    };

private slots:
    void stopAndResume()
    {
        Fixture f;
        // Checked means stopped for this button, so a running monitor starts with it unchecked.
        QAction* monitor = f.main.button(1);
        QVERIFY(f.main.tmrRefresh->isActive());
        QVERIFY(monitor->isCheckable());

        monitor->trigger();
        QCOMPARE(monitor->text(), QStringLiteral("stopped"));
        QCOMPARE(monitor->toolTip(), QStringLiteral("resume monitoring"));
        QVERIFY(monitor->isChecked());
        QVERIFY(!f.main.tmrRefresh->isActive());
        // Stopped, nothing is enforced, in the kernel's block table either.
        QVERIFY(!f.main.firewall().monitoring());
        // The tray shows it with a picture of its own.
        const auto trayImage = [&f] { return f.main.tray().icon()->icon().pixmap(16).toImage(); };
        // The window's own icon is the reference for the running state. It must not be null, or
        // the inequality below would hold against an empty image and prove nothing.
        const QImage running = f.main.windowIcon().pixmap(16).toImage();
        QVERIFY(!running.isNull());
        // Icons have no equality of their own, so both are rendered at 16 pixels and compared as
        // images; trayImage fetches the tray's icon anew at each call.
        QCOMPARE(trayImage(), stoppedIcon(f.ctx.folder).pixmap(16).toImage());
        QVERIFY(trayImage() != running);

        monitor->trigger();
        QCOMPARE(monitor->text(), QStringLiteral("stop"));
        QCOMPARE(monitor->toolTip(), QStringLiteral("stop monitoring"));
        QVERIFY(!monitor->isChecked());
        QVERIFY(f.main.tmrRefresh->isActive());
        QVERIFY(f.main.firewall().monitoring());
        QCOMPARE(trayImage(), running);
    }

    void viewSwitchTwice()
    {
        Fixture f;
        // A tick of the timer could add a rebuild of its own and upset the exact counts below.
        f.main.tmrRefresh->stop();
        f.main.LoadStartupLists(); // the active-only view, as after start-up
        QAction* view = f.main.button(4);
        QCOMPARE(f.main.listModel()->rowCount(), 1);
        const quint64 rebuilds = f.main.rebuildCount();

        // Each switch must cost exactly one rebuild and store the new view at once. The text names
        // the view now shown, the tooltip what the next click does, and checked means active only.
        view->trigger();
        QCOMPARE(view->text(), QStringLiteral("all"));
        QCOMPARE(view->toolTip(), QStringLiteral("show active connections only"));
        QVERIFY(!view->isChecked());
        QCOMPARE(f.main.listModel()->rowCount(), 2); // the listener is listed now
        QCOMPARE(f.main.rebuildCount(), rebuilds + 1);
        QCOMPARE(f.option("active"), QStringLiteral("0"));

        view->trigger();
        QCOMPARE(view->text(), QStringLiteral("active"));
        QCOMPARE(view->toolTip(), QStringLiteral("show all connections"));
        QVERIFY(view->isChecked());
        QCOMPARE(f.main.listModel()->rowCount(), 1);
        QCOMPARE(f.main.rebuildCount(), rebuilds + 2);
        QCOMPARE(f.option("active"), QStringLiteral("1"));
    }

    // The view switch refreshes by force even while monitoring is stopped.
    void viewSwitchWhileStopped()
    {
        Fixture f;
        f.main.button(1)->trigger();
        // Brings the counters and the list up to date with the first two rows, so that what
        // follows is due to the view switch alone.
        f.main.RefreshTable(true);
        f.table.rows.push_back(makeRow(TcpEstablished, "10.0.0.1", 80, "10.0.0.8", 3000));
        const quint64 checks = f.main.checkCount();
        f.main.button(4)->trigger();
        // The 3 matches the rows now in the table: the fixture's two and the one just added. The
        // switch must not start the timer again as a side effect.
        QCOMPARE(f.main.checkCount(), checks + 3);
        QVERIFY(!f.main.tmrRefresh->isActive());
    }

    void refreshRebuildsOnlyOnChange()
    {
        Fixture f;
        f.main.tmrRefresh->stop();
        f.main.RefreshTable(true);
        const quint64 rebuilds = f.main.rebuildCount();
        const quint64 checks = f.main.checkCount();

        // The table is as it was at the last refresh, so this unforced one must neither rebuild
        // the list nor check a connection.
        f.main.button(2)->trigger();
        QCOMPARE(f.main.rebuildCount(), rebuilds);
        QCOMPARE(f.main.checkCount(), checks);

        f.table.rows.push_back(makeRow(TcpEstablished, "10.0.0.1", 80, "10.0.0.8", 3000));
        f.main.button(2)->trigger();
        QCOMPARE(f.main.rebuildCount(), rebuilds + 1);
        // LoadStartupLists was not called here, so the listener is listed too: 2 rows and the new
        // one make 3.
        QCOMPARE(f.main.listModel()->rowCount(), 3);
    }

    void optionsTabs_data()
    {
        QTest::addColumn<int>("button");
        QTest::addColumn<int>("tab");
        QTest::addColumn<QString>("tabText");
        // Buttons and tabs are in different orders: 5, 7 and 8 open tabs 2, 0 and 1. The tab's
        // text is compared as well, so that pages changing places are noticed even if the indexes
        // still match.
        QTest::newRow("options") << 5 << 2 << QStringLiteral("Options");
        QTest::newRow("block") << 7 << 0 << QStringLiteral("Block");
        QTest::newRow("log") << 8 << 1 << QStringLiteral("Log");
    }
    void optionsTabs()
    {
        QFETCH(int, button);
        QFETCH(int, tab);
        QFETCH(QString, tabText);
        Fixture f;
        frmOptions* options = f.main.options();
        QVERIFY(!options->isVisible());
        f.main.button(button)->trigger();
        QVERIFY(options->isVisible());
        QCOMPARE(options->SSTab1->currentIndex(), tab);
        QCOMPARE(options->SSTab1->tabText(tab), tabText);

        // Already open on another tab: it stays open and switches.
        options->SSTab1->setCurrentIndex((tab + 1) % 3);
        // The line above has moved to another of the three tabs, for instance from 2 to (2 + 1) %
        // 3 = 0, so this click has to bring the wanted one back.
        f.main.button(button)->trigger();
        QVERIFY(options->isVisible());
        QCOMPARE(options->SSTab1->currentIndex(), tab);
    }

    // The main, options and alert windows are set up alike: one face at one size.
    void everyWindowHasTheSameFont()
    {
        Fixture f;
        // QFontInfo describes the font in use after matching, while QFont would only repeat what
        // was asked for.
        const QFontInfo main(f.main.font());
        const QFontInfo options(f.main.options()->font());
        QCOMPARE(options.family(), main.family());
        QCOMPARE(options.pointSizeF(), main.pointSizeF());
        frmAlert alert(f.main.firewall());
        QCOMPARE(QFontInfo(alert.font()).family(), main.family());
    }

    void separatorsDoNothing()
    {
        Fixture f;
        // The refresh timer is active, but nothing here runs the event loop, so only the calls
        // below could change this count.
        const quint64 reads = f.table.reads;
        // The handler is called directly with the separators' indexes, as a separator gives the
        // user nothing to click.
        for (int index : {0, 3, 6, 9})
            f.main.Toolbar1_ButtonClick(index);
        QCOMPARE(f.table.reads, reads);
        QVERIFY(!f.main.options()->isVisible());
    }

    void closeRequest_data()
    {
        QTest::addColumn<QString>("warnsys"); // a null text: no value
        QTest::addColumn<bool>("notice");
        QTest::newRow("warnsys 1") << QStringLiteral("1") << false;
        QTest::newRow("warnsys 0") << QStringLiteral("0") << true;
        // The setting is compared as exact text, not as a number: one trailing space is enough to
        // bring the notice.
        QTest::newRow("warnsys 1 with a space") << QStringLiteral("1 ") << true;
        QTest::newRow("warnsys absent") << QString() << true;
    }
    void closeRequest()
    {
        QFETCH(QString, warnsys);
        QFETCH(bool, notice);
        Fixture f;
        // The options window stores its defaults when it loads; the case is set after it.
        if (warnsys.isNull())
            QVERIFY(DeleteRegValue(f.hive, HKEY_LOCAL_MACHINE, kOptionsKey, "warnsys"));
        else
            QVERIFY(SaveRegValue(f.hive, HKEY_LOCAL_MACHINE, kOptionsKey, "warnsys", warnsys));
        QSignalSpy quitting(qApp, &QCoreApplication::aboutToQuit);
        f.main.show();

        // Twice: the notice comes back at every close its setting allows.
        for (int round = 0; round < 2; ++round) {
            // close() returns false because the window turns the request down and hides itself
            // instead.
            QVERIFY(!f.main.close());
            QVERIFY(f.main.isHidden());
            // A notice window that was never made and one that is hidden both count as no notice.
            QCOMPARE(f.main.warnSys() && f.main.warnSys()->isVisible(), notice);
            if (f.main.warnSys())
                f.main.warnSys()->Command1->click();
            // The window has to be visible again, or the second round would close one that is
            // already hidden.
            f.main.show();
        }
        QVERIFY(f.main.tmrRefresh->isActive());
        QCoreApplication::processEvents();
        QCOMPARE(quitting.count(), 0);
        // Reading the setting wrote nothing.
        QCOMPARE(f.option("warnsys"),
                 warnsys.isNull() ? std::nullopt : std::optional<QString>(warnsys));
    }

    // The window opens at its first-start size, wide enough for its columns; its laid-out size
    // is its smallest; the list and its last column follow it.
    void resizesAndTheListFollows()
    {
        Fixture f;
        // At 15 twips to a pixel this is 5895 / 15 = 393 by 4380 / 15 = 292, the smallest size
        // that damagedPlaceFallsBack expects too.
        const QSize opening = twipsRect(0, 0, 5895, 4380).size();
        QCOMPARE(f.main.size(), f.main.firstStartSize());
        QVERIFY(f.main.width() >= opening.width() && f.main.height() >= opening.height());
        QCOMPARE(f.main.minimumSize(), opening);
        QVERIFY(f.main.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
        f.main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.main));
        QTableView* list = f.main.ListView1;
        const QRect at = list->geometry();

        const QSize grown(300, 200);
        f.main.resize(f.main.size() + grown);
        QCoreApplication::processEvents();
        // The top left corner stays and the whole growth goes to the list: its right edge moves by
        // 300 and its bottom edge by 200.
        QCOMPARE(list->geometry(), at.adjusted(0, 0, grown.width(), grown.height()));
        QCOMPARE(f.main.Toolbar1->width(), list->width());
        // The columns together fill the visible width exactly, leaving neither a gap at the right
        // nor anything to scroll to sideways.
        QCOMPARE(list->horizontalHeader()->length(), list->viewport()->width());

        // Far below the minimum, so the request is raised to the laid-out size instead of being
        // refused.
        f.main.resize(100, 100);
        QCOMPARE(f.main.size(), opening);
    }

    // Its place and size are kept in the options key and come back at the next start.
    void placeIsKeptAcrossARestart()
    {
        Fixture f;
        f.main.Load();
        QVERIFY(QTest::qWaitForWindowExposed(&f.main));
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        // Nothing stored yet: the first-start size, in the middle of the screen.
        QCOMPARE(f.main.size(), f.main.firstStartSize());
        QVERIFY(Fixture::centred(f.main, screen));

        f.main.move(40, 30);
        f.main.resize(520, 400);
        QVERIFY(!f.main.close()); // into the tray
        // The order is x, y, width, height. Hiding into the tray already stores the place, so it
        // does not depend on the program being ended properly.
        QCOMPARE(f.option("WindowGeometry"), QStringLiteral("40,30,520,400"));
        {
            // Shares the context, and with it the stored options, with the first window, which
            // stands in for a restart without ending the process.
            frmMain restarted(f.ctx);
            restarted.Load();
            QCOMPARE(restarted.pos(), QPoint(40, 30));
            QCOMPARE(restarted.size(), QSize(520, 400));
            // A maximised window comes back maximised, over the place it returns to.
            restarted.showMaximized();
            QCoreApplication::processEvents();
            restarted.EndProgram();
        }
        // The four numbers are still those of the window before it was maximised; storing the
        // maximised size would leave nothing to return to.
        QCOMPARE(f.option("WindowGeometry"), QStringLiteral("40,30,520,400,maximized"));
        frmMain again(f.ctx);
        again.Load();
        QVERIFY(again.isMaximized());
        QCOMPARE(again.normalGeometry().size(), QSize(520, 400));
    }

    void damagedPlaceFallsBack_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QRect>("expected"); // null: the opening size in the middle
        QTest::newRow("kept") << "40,30,520,400" << QRect(40, 30, 520, 400);
        // Only the size is corrected here, up to 393 by 292; the place is kept. The rows that
        // expect a null rectangle drop the stored text as a whole.
        QTest::newRow("too small: the smallest") << "40,30,100,100" << QRect(40, 30, 393, 292);
        // Reaches from 700 to 700 + 520 = 1220 and is left as it is, since its left part can still
        // be seen and dragged.
        QTest::newRow("partly off the right edge") << "700,30,520,400" << QRect(700, 30, 520, 400);
        QTest::newRow("empty") << "" << QRect();
        QTest::newRow("words") << "top left" << QRect();
        QTest::newRow("three numbers") << "40,30,520" << QRect();
        QTest::newRow("six fields") << "40,30,520,400,maximized,1" << QRect();
        QTest::newRow("unknown state") << "40,30,520,400,fullscreen" << QRect();
        QTest::newRow("zero width") << "40,30,0,400" << QRect();
        QTest::newRow("negative height") << "40,30,520,-400" << QRect();
        QTest::newRow("spaces") << "40, 30, 520, 400" << QRect();
        // As a floating-point number this would be 40, so the row holds the reader to plain whole
        // numbers.
        QTest::newRow("exponent") << "4e1,30,520,400" << QRect();
        QTest::newRow("huge") << "40,30,999999999,400" << QRect();
        QTest::newRow("off the right") << "5000,30,520,400" << QRect();
        // The right edge is at -600 + 520 = -80, so no part of the window would be on the screen.
        QTest::newRow("off the left") << "-600,30,520,400" << QRect();
        // The lower part would still show, down to -300 + 400 = 100, but the title bar could not
        // be reached to drag the window back.
        QTest::newRow("title above the screen") << "40,-300,520,400" << QRect();
        QTest::newRow("below the screen") << "40,5000,520,400" << QRect();
    }
    void damagedPlaceFallsBack()
    {
        QFETCH(QString, stored);
        QFETCH(QRect, expected);
        Fixture f;
        // The window exists by now, so the stored place must be read in Load and not in the
        // constructor.
        QVERIFY(SaveRegValue(f.hive, HKEY_LOCAL_MACHINE, kOptionsKey, "WindowGeometry", stored));
        f.main.Load();
        QVERIFY(QTest::qWaitForWindowExposed(&f.main));
        if (expected.isNull()) {
            const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
            QCOMPARE(f.main.size(), f.main.firstStartSize());
            QVERIFY(Fixture::centred(f.main, screen));
        } else {
            // pos() includes the window frame and size() does not, the same pair that move() and
            // resize() take.
            QCOMPARE(QRect(f.main.pos(), f.main.size()), expected);
        }
        // Holds for the refused texts as well: "maximized,1" must not maximise the window on the
        // strength of its valid beginning.
        QVERIFY(!f.main.isMaximized());
    }

    // The options window belongs to the main window: no taskbar entry of its own.
    void optionsWindowBelongsToTheMainWindow()
    {
        Fixture f;
        frmOptions* options = f.main.options();
        // QCOMPARE needs both sides to be of one type, hence the cast.
        QCOMPARE(options->parentWidget(), static_cast<QWidget*>(&f.main));
        QCOMPARE(options->windowType(), Qt::Dialog);
        f.main.button(5)->trigger();
        QVERIFY(options->isVisible());
        // Hiding the main window into the tray leaves it open.
        f.main.show();
        // Qt does not hide a child that is a window of its own along with its parent, so the
        // options stay open while the main window is in the tray.
        QVERIFY(!f.main.close());
        QVERIFY(options->isVisible());
    }
};

// The test class is declared in a source file, so its meta-object code has to be included after it
// or the program would not link.
QTEST_MAIN(ToolbarTest)
#include "test_toolbar.moc"
