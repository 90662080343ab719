// The tray icon, its hook and the tray menu. The offscreen platform has no tray: the icon's
// activations are given to the hook as the tray would give them.
#include "TestProgram.h"
#include "TestSupport.h"
#include "gui/frmMain.h"
#include "core/platform/Registry.h"
#include "gui/frmMenu.h"
#include "gui/modSystray.h"
#include "gui/frmOptions.h"
#include "core/modReg.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QMenu>
#include <QTimer>
#include <QtTest>

using namespace varnhold;
using namespace varnhold::test;

// Lets a QVariant carry the enum, which the "reason" column of
// otherActivationsAreNotAnswered_data() and its QFETCH depend on.
Q_DECLARE_METATYPE(QSystemTrayIcon::ActivationReason)

class TrayTest : public QObject {
    Q_OBJECT

    struct Fixture : TestProgram {
        // Sets up the hook and the icon directly, without the rest of Load(), for tests that need
        // the tray alone.
        void hookAndAdd()
        {
            main.tray().HookWindow(&main);
            main.tray().TrayAdd(&main, main.windowIcon(), QStringLiteral("Varnhold Firewall"));
        }
        // What the tray does on an activation: emits it from the icon.
        void activate(QSystemTrayIcon::ActivationReason reason)
        {
            // The tests look at the window straight after this call, so they rely on the hook
            // answering within the emit.
            emit main.tray().icon()->activated(reason);
        }
    };

private slots:
    // Compares the tray before and after Load(): neither hook nor icon before, both after, with
    // the window on the screen.
    void startUpHooksThenAddsTheIcon()
    {
        Fixture f;
        QVERIFY(!f.main.tray().HookInstalled());
        QVERIFY(!f.main.tray().iconAdded());
        f.main.Load();
        modSystray& tray = f.main.tray();
        QVERIFY(tray.HookInstalled());
        // The cast gives both sides the same pointer type, which QCOMPARE needs.
        QCOMPARE(tray.HookedWindow(), static_cast<QWidget*>(&f.main));
        QVERIFY(tray.iconAdded());
        QVERIFY(tray.icon()->isVisible());
        // The part after the dash is the state, so this also shows that Load() leaves the program
        // monitoring.
        QCOMPARE(tray.icon()->toolTip(), QStringLiteral("Varnhold Firewall \u2013 monitoring"));
        const QList<QSize> sizes = tray.icon()->icon().availableSizes();
        // contains() wants the exact size: an icon that could merely be scaled to 22 pixels fails,
        // and the message names the missing size.
        for (int pixels : {16, 22, 24, 32, 48, 64, 128, 256})
            QVERIFY2(sizes.contains(QSize(pixels, pixels)), qPrintable(QString::number(pixels)));
        QVERIFY(f.main.isVisible());
    }

    // Each double click starts from the state the last one left: visible, hidden, visible, then
    // minimised, hidden, visible.
    void doubleClickTogglesTheWindow()
    {
        Fixture f;
        f.hookAndAdd();
        f.main.show();
        f.activate(QSystemTrayIcon::DoubleClick);
        QVERIFY(f.main.isHidden());
        f.activate(QSystemTrayIcon::DoubleClick);
        QVERIFY(f.main.isVisible());
        QVERIFY(!f.main.isMinimized());
        // It never shows the tray notice.
        QVERIFY(!f.main.warnSys());

        // Visible but minimised: hidden; the next double click shows it restored.
        f.main.showMinimized();
        // Qt counts a minimised window as visible, so the toggle takes the hiding branch here too.
        f.activate(QSystemTrayIcon::DoubleClick);
        QVERIFY(f.main.isHidden());
        f.activate(QSystemTrayIcon::DoubleClick);
        QVERIFY(f.main.isVisible());
        // Hiding keeps the minimised state, so showing the window again must also clear it.
        QVERIFY(!f.main.isMinimized());
    }

    void otherActivationsAreNotAnswered_data()
    {
        QTest::addColumn<QSystemTrayIcon::ActivationReason>("reason");
        QTest::newRow("single click") << QSystemTrayIcon::Trigger;
        QTest::newRow("middle click") << QSystemTrayIcon::MiddleClick;
        QTest::newRow("unknown") << QSystemTrayIcon::Unknown;
    }
    void otherActivationsAreNotAnswered()
    {
        QFETCH(QSystemTrayIcon::ActivationReason, reason);
        Fixture f;
        f.hookAndAdd();
        f.main.show();
        // Calls the procedure directly because its result tells whether the activation was
        // answered, which a signal cannot report. A failing QVERIFY here leaves only the lambda;
        // the test function goes on.
        QWidget* popup = popupDuring([&] { QVERIFY(!f.main.tray().TrayWindowProc(reason)); });
        QVERIFY(!popup);
        QVERIFY(f.main.isVisible());
    }

    void rightButtonOpensTheTrayMenu()
    {
        Fixture f;
        f.hookAndAdd();
        QWidget* popup = popupDuring([&] { f.activate(QSystemTrayIcon::Context); });
        // Compared by pointer: it must be the very menu that frmMenu holds, not one with the same
        // items.
        QCOMPARE(popup, static_cast<QWidget*>(f.main.menu()->mnuMain));
        QCOMPARE(f.main.menu()->mnuMain->objectName(), QStringLiteral("mnuMain"));
    }

    // The window is shown first, so a double click that still got through would hide it and be
    // noticed.
    void unhookedIconAnswersNothing()
    {
        Fixture f;
        f.hookAndAdd();
        f.main.show();
        f.main.tray().UnhookWindow();
        QVERIFY(!f.main.tray().HookInstalled());
        f.activate(QSystemTrayIcon::DoubleClick);
        QVERIFY(f.main.isVisible());
        // Asked directly as well, so the procedure itself must refuse while no hook is installed,
        // even for the right button.
        QWidget* popup =
            popupDuring([&] { QVERIFY(!f.main.tray().TrayWindowProc(QSystemTrayIcon::Context)); });
        QVERIFY(!popup);
        // Unhooking again changes nothing.
        f.main.tray().UnhookWindow();
        QVERIFY(!f.main.tray().HookInstalled());
    }

    void secondHookChangesNothing()
    {
        Fixture f;
        f.hookAndAdd();
        QWidget other;
        // While a hook is installed a second call is ignored, and the first window stays the
        // hooked one.
        f.main.tray().HookWindow(&other);
        QCOMPARE(f.main.tray().HookedWindow(), static_cast<QWidget*>(&f.main));
        // One hook answers once: a doubled one would show and hide again at once.
        f.main.show();
        f.activate(QSystemTrayIcon::DoubleClick);
        QVERIFY(f.main.isHidden());
        // One unhook is enough to silence it.
        f.main.tray().UnhookWindow();
        f.activate(QSystemTrayIcon::DoubleClick);
        QVERIFY(f.main.isHidden());
    }

    void trayRemoveTakesTheIconAway()
    {
        Fixture f;
        f.hookAndAdd();
        f.main.tray().TrayRemove();
        QVERIFY(!f.main.tray().iconAdded());
        // icon() is still used after the removal, so TrayRemove() must leave the icon object alive
        // and only take it off the tray.
        QVERIFY(!f.main.tray().icon()->isVisible());
    }

    void openShowsTheWindow_data()
    {
        QTest::addColumn<bool>("minimisedWhenHidden");
        QTest::newRow("hidden minimised window") << true;
        QTest::newRow("hidden normal window") << false;
    }
    void openShowsTheWindow()
    {
        QFETCH(bool, minimisedWhenHidden);
        Fixture f;
        if (minimisedWhenHidden)
            f.main.showMinimized();
        else
            f.main.show();
        f.main.hide();
        // Checks the starting point: hide() does not clear the minimised state, so the two rows
        // really begin differently.
        QCOMPARE(f.main.isMinimized(), minimisedWhenHidden);
        frmMenu* menu = f.main.menu();
        QCOMPARE(menu->mnuOpen->text(), QStringLiteral("&Open"));
        // trigger() acts like a click on the item. Neither hook nor icon is set up here, so "Open"
        // must work without them.
        menu->mnuOpen->trigger();
        QVERIFY(f.main.isVisible());
        QVERIFY(!f.main.isMinimized());
        QVERIFY(!menu->isVisible()); // the carrier itself is never shown
    }

    // "Open" and the double click bring the window back where the user left it, at its size.
    void openBringsItBackWhereItWas()
    {
        Fixture f;
        f.hookAndAdd();
        // With a tray reported as present, close() hides the window instead of offering to quit.
        f.main.tray().setTrayAvailableOverride(true);
        f.main.show();
        // Moving waits until the window is on the screen, so that showing it cannot change the
        // position afterwards.
        QVERIFY(QTest::qWaitForWindowExposed(&f.main));
        const QRect left(QPoint(60, 50), QSize(500, 380));
        f.main.move(left.topLeft());
        f.main.resize(left.size());
        QCoreApplication::processEvents();
        // close() returns false because the window refuses the close event and hides itself.
        QVERIFY(!f.main.close());
        QVERIFY(f.main.isHidden());
        f.main.menu()->mnuOpen->trigger();
        QVERIFY(f.main.isVisible());
        // pos() is the corner of the frame and size() leaves the frame out, just as move() and
        // resize() set them, so the two rectangles can be compared.
        QCOMPARE(QRect(f.main.pos(), f.main.size()), left);
        f.activate(QSystemTrayIcon::DoubleClick);
        QVERIFY(f.main.isHidden());
        f.activate(QSystemTrayIcon::DoubleClick);
        QCOMPARE(QRect(f.main.pos(), f.main.size()), left);
    }

    // The tip tells the state: monitoring, stopped, or unable to drop connections.
    void tipTellsTheState()
    {
        Fixture f;
        f.main.Load();
        // Reads the tip anew at each call, so every comparison sees the present text.
        const auto tip = [&] { return f.main.tray().icon()->toolTip(); };
        const QString monitoring = QStringLiteral("Varnhold Firewall \u2013 monitoring");
        const QString stopped = QStringLiteral("Varnhold Firewall \u2013 stopped");
        const QString cannotDrop = QStringLiteral("Varnhold Firewall \u2013 cannot drop connections");
        QCOMPARE(tip(), monitoring);
        // The same button stops and starts the monitoring, so each trigger flips the state.
        f.main.button(1)->trigger();
        QCOMPARE(tip(), stopped);
        f.main.button(1)->trigger();
        QCOMPARE(tip(), monitoring);

        // A drop refused for want of the right: the tip says so until a drop works again.
        QVERIFY(SaveRegValue(f.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, "203.0.113.7", "1"));
        f.table.dropAnswer = DropResult::NotPermitted;
        // The remote address is the blocked one, so the next refresh has exactly one connection to
        // drop.
        f.table.rows = {makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.7", 1025)};
        f.main.RefreshTable(false);
        // A refused drop is recorded too: the attempt counts, not its success.
        QCOMPARE(f.table.dropped.size(), size_t(1));
        QCOMPARE(tip(), cannotDrop);
        // Stopped says more than the missing right: nothing is checked at all.
        f.main.button(1)->trigger();
        QCOMPARE(tip(), stopped);
        f.main.button(1)->trigger();
        // The missing right is remembered while stopped, since starting again brings the same tip
        // back without a new drop.
        QCOMPARE(tip(), cannotDrop);
        f.table.dropAnswer = DropResult::Dropped;
        // Port 1026 makes this a new connection, so a drop is tried whatever became of the one
        // from port 1025.
        f.table.rows.push_back(makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.7", 1026));
        f.main.RefreshTable(false);
        // Only a lower bound, as the refresh may also try the first connection again.
        QVERIFY(f.table.dropped.size() >= 2);
        QCOMPARE(tip(), monitoring);
    }

    void trayMenuItems()
    {
        Fixture f;
        frmMenu* menu = f.main.menu();
        QCOMPARE(menu->windowTitle(), QStringLiteral("Varnhold Firewall"));
        QStringList items;
        // Turns each item into "name=text", a separator into "-", so one comparison covers names,
        // captions and order.
        for (QAction* action : menu->mnuMain->actions())
            items << action->objectName() + QLatin1Char('=') +
                         (action->isSeparator() ? QStringLiteral("-") : action->text());
        QCOMPARE(items, (QStringList{"mnuOpen=&Open", "mnuSep=-", "mnuExit=E&xit"}));
    }
};

// Supplies main() with the application object that widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TrayTest)
#include "test_tray.moc"
