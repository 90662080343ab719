// The tray icon, its hook and the tray menu. The offscreen platform has no tray: the icon's
// activations are given to the hook as the tray would give them.
#include "TestProgram.h"
#include "TestSupport.h"
#include "gui/frmMain.h"
#include "core/platform/Registry.h"
#include "gui/frmMenu.h"
#include "gui/modSystray.h"
#include "gui/frmOptions.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QMenu>
#include <QTimer>
#include <QtTest>

using namespace varnhold;
using namespace varnhold::test;

Q_DECLARE_METATYPE(QSystemTrayIcon::ActivationReason)

class TrayTest : public QObject {
    Q_OBJECT

    struct Fixture : TestProgram {
        void hookAndAdd()
        {
            main.tray().HookWindow(&main);
            main.tray().TrayAdd(&main, main.windowIcon(), QStringLiteral("Varnhold Firewall"));
        }
        // What the tray does on an activation: emits it from the icon.
        void activate(QSystemTrayIcon::ActivationReason reason)
        {
            emit main.tray().icon()->activated(reason);
        }
    };

private slots:
    void startUpHooksThenAddsTheIcon()
    {
        Fixture f;
        QVERIFY(!f.main.tray().HookInstalled());
        QVERIFY(!f.main.tray().iconAdded());
        f.main.Load();
        modSystray& tray = f.main.tray();
        QVERIFY(tray.HookInstalled());
        QCOMPARE(tray.HookedWindow(), static_cast<QWidget*>(&f.main));
        QVERIFY(tray.iconAdded());
        QVERIFY(tray.icon()->isVisible());
        QCOMPARE(tray.icon()->toolTip(), QStringLiteral("Varnhold Firewall"));
        const QList<QSize> sizes = tray.icon()->icon().availableSizes();
        for (int pixels : {16, 22, 24, 32, 48, 64, 128, 256})
            QVERIFY2(sizes.contains(QSize(pixels, pixels)), qPrintable(QString::number(pixels)));
        QVERIFY(f.main.isVisible());
    }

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
        f.activate(QSystemTrayIcon::DoubleClick);
        QVERIFY(f.main.isHidden());
        f.activate(QSystemTrayIcon::DoubleClick);
        QVERIFY(f.main.isVisible());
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
        QWidget* popup = popupDuring([&] { QVERIFY(!f.main.tray().TrayWindowProc(reason)); });
        QVERIFY(!popup);
        QVERIFY(f.main.isVisible());
    }

    void rightButtonOpensTheTrayMenu()
    {
        Fixture f;
        f.hookAndAdd();
        QWidget* popup = popupDuring([&] { f.activate(QSystemTrayIcon::Context); });
        QCOMPARE(popup, static_cast<QWidget*>(f.main.menu()->mnuMain));
        QCOMPARE(f.main.menu()->mnuMain->objectName(), QStringLiteral("mnuMain"));
    }

    void unhookedIconAnswersNothing()
    {
        Fixture f;
        f.hookAndAdd();
        f.main.show();
        f.main.tray().UnhookWindow();
        QVERIFY(!f.main.tray().HookInstalled());
        f.activate(QSystemTrayIcon::DoubleClick);
        QVERIFY(f.main.isVisible());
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
        QCOMPARE(f.main.isMinimized(), minimisedWhenHidden);
        frmMenu* menu = f.main.menu();
        QCOMPARE(menu->mnuOpen->text(), QStringLiteral("&Open"));
        menu->mnuOpen->trigger();
        QVERIFY(f.main.isVisible());
        QVERIFY(!f.main.isMinimized());
        QVERIFY(!menu->isVisible()); // the carrier itself is never shown
    }

    void trayMenuItems()
    {
        Fixture f;
        frmMenu* menu = f.main.menu();
        QCOMPARE(menu->windowTitle(), QStringLiteral("Varnhold Firewall"));
        QStringList items;
        for (QAction* action : menu->mnuMain->actions())
            items << action->objectName() + QLatin1Char('=') +
                         (action->isSeparator() ? QStringLiteral("-") : action->text());
        QCOMPARE(items, (QStringList{"mnuOpen=&Open", "mnuSep=-", "mnuExit=E&xit"}));
    }
};

QTEST_MAIN(TrayTest)
#include "test_tray.moc"
