// The tray notice and the exit confirmation.
#include "TestProgram.h"
#include "TestSupport.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"
#include "gui/frmMain.h"
#include "gui/frmMenu.h"
#include "gui/frmWarnExit.h"
#include "gui/frmWarnSys.h"
#include "gui/modGeneral.h"
#include "gui/modSystray.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

using namespace varnhold;
using namespace varnhold::test;

// Drives the two warning windows through the main window's close and the menu's exit. Ending the
// program is seen as a started timer with hook and icon gone, so a test can check it and carry on.
class WarningsTest : public QObject {
    Q_OBJECT

    // A running program: hooked, with its icon, and an end timer that ends nothing here.
    struct Fixture : TestProgram {
        // The main window gets a pointer to this timer and starts it to end the program; ending()
        // reads whether it runs.
        QTimer endTimer;

        Fixture()
        {
            endTimer.setInterval(50);
            main.setEndTimer(&endTimer);
            // Must be set before a test closes the window: with no tray, close() would offer to
            // quit instead of showing the notice.
            main.tray().setTrayAvailableOverride(true);
            main.tray().HookWindow(&main);
            main.tray().TrayAdd(&main, main.windowIcon(), QStringLiteral("Varnhold Firewall"));
        }
        // Reads the hive itself, not a window's state, so a test sees what was really stored. The
        // result is empty when the value does not exist.
        std::optional<QString> option(const char* name)
        {
            return hive.value(kOptionsKey, QString::fromLatin1(name)).data;
        }
        // Chooses "E&xit" and returns the confirmation, which exists afterwards even when warnexit
        // made the program end without asking.
        frmWarnExit* exit()
        {
            main.menu()->mnuExit->trigger();
            return main.menu()->warnExit();
        }
        // All three signs must hold together, so an ending that left the hook or the icon behind
        // counts as none.
        bool ending()
        {
            return endTimer.isActive() && !main.tray().HookInstalled() && !main.tray().iconAdded();
        }
    };

private slots:
    void endTickStopsEverythingAtOnce()
    {
        // The end timer ticks while a handler of the tick's alert lets events run (as a modal
        // box would), after the tick's first drop: the tick acts no further, nothing queued
        // behind it runs and no line is written after the first drop's.
        Fixture f;
        // Three of the four rows, ports 40000, 40002 and 40003, come from the blocked address. A
        // tick that went on after the first drop would therefore show more than one.
        f.table.rows.push_back(makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.9", 40000));
        f.table.rows.push_back(makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.5", 40001));
        for (uint16_t port : {40002, 40003})
            f.table.rows.push_back(
                makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.9", port));
        QVERIFY(SaveRegValue(f.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, "203.0.113.9", "1"));
        // Runs inside RefreshTable() at the moment of the alert, so the end timer and the queued
        // refresh below get their turn in the middle of the tick.
        connect(&f.main.firewall(), &Firewall::alertRaised, &f.main,
                [] { QCoreApplication::processEvents(); });
        // With an interval of 0 the timer is due as soon as events are processed, so it ticks
        // within the first alert.
        f.endTimer.setInterval(0);
        f.endTimer.start();
        // This second refresh waits in the event queue and comes up in the same nested event
        // processing; it must find the program already ending.
        QTimer::singleShot(0, &f.main, [&f] { f.main.RefreshTable(true); });
        f.main.RefreshTable(true);
        QCOMPARE(f.table.dropped.size(), size_t(1));
        QVERIFY(f.main.ending());
        // A direct call after the end must do nothing either, so the count of drops stays at 1.
        f.main.RefreshTable(true);
        QCOMPARE(f.table.dropped.size(), size_t(1));
        const QList<QByteArray> lines = f.log().split('\n');
        // The one log line ends with a newline, so splitting gives two parts: the line and an
        // empty rest.
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[0].contains("\"203.0.113.9\",\"40000\",\"139\",\"disconnected blocked"));
        QCOMPARE(lines[1], QByteArray());
        // The refresh timer must be stopped too, or later ticks would go on checking connections.
        QVERIFY(!f.main.tmrRefresh->isActive());
    }

    // Without a tray a hidden window could never be shown again: closing it offers to quit.
    // "no" leaves it open; after "do not show this again" it quits at once.
    void closeWithoutTrayOffersToQuit_data()
    {
        // An empty answer stands for the case where the question has been switched off, so no
        // button is pressed.
        QTest::addColumn<QString>("answer");
        QTest::newRow("yes") << "yes";
        QTest::newRow("no") << "no";
        QTest::newRow("not asked again") << "";
    }
    void closeWithoutTrayOffersToQuit()
    {
        QFETCH(QString, answer);
        Fixture f;
        // Replaces the fixture's setting, so close() finds no tray to hide in.
        f.main.tray().setTrayAvailableOverride(false);
        if (answer.isEmpty())
            QVERIFY(SaveRegValue(f.hive, HKEY_LOCAL_MACHINE, kOptionsKey, "warnexit", "1"));
        f.main.show();
        // Refused in every row, even when the program is to end: the end timer does that, not the
        // closing of this window.
        QVERIFY(!f.main.close());
        QVERIFY(!f.main.warnSys());
        QVERIFY(!f.main.isMinimized());
        frmWarnExit* ask = f.main.menu()->warnExit();
        QVERIFY(ask);
        if (!answer.isEmpty()) {
            QVERIFY(ask->isVisible());
            // While the question is open nothing has been started yet.
            QVERIFY(!f.endTimer.isActive());
            (answer == QLatin1String("yes") ? ask->Command1 : ask->Command2)->click();
        }
        // Rows "yes" and "not asked again" must be ending, row "no" must not.
        QCOMPARE(f.ending(), answer != QLatin1String("no"));
        if (answer == QLatin1String("no"))
            QVERIFY(f.main.isVisible() && ask->isHidden());
    }

    void layouts_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("title");
        // A lower bound rather than an exact size, since a larger desktop font may need a larger
        // window.
        QTest::addColumn<QSize>("client");      // the smallest size
        QTest::addColumn<QStringList>("texts"); // objectName=text
        QTest::newRow("frmWarnSys")
            << "frmWarnSys"
            << "Varnhold Firewall" << twipsRect(0, 0, 3735, 2820).size()
            << QStringList{"Label1=Varnhold Firewall has not been closed. Instead it has been "
                           "moved to the system tray.",
                           "Label2=To open the application again, either double-click the system "
                           "tray icon or right-click it and select Open. To close the program, "
                           "right-click the icon and select Exit.",
                           "Check1=Do not show this again", "Command1=OK"};
        QTest::newRow("frmWarnExit")
            << "frmWarnExit"
            << "Warning" << twipsRect(0, 0, 4485, 1860).size()
            << QStringList{"Label1=If you close Varnhold Firewall you will no longer be "
                           "protected while on the web.",
                           "Label2=Do you want to continue?", "Command1=Yes", "Command2=No",
                           "Check1=Do not show this again"};
    }
    void layouts()
    {
        QFETCH(QString, window);
        QFETCH(QString, title);
        QFETCH(QSize, client);
        QFETCH(QStringList, texts);
        Fixture f;
        QWidget* shown;
        // Each window is brought up the way a user would: the notice by closing the main window,
        // the confirmation by the menu.
        if (window == QLatin1String("frmWarnSys")) {
            f.main.show();
            f.main.close();
            shown = f.main.warnSys();
        } else {
            shown = f.exit();
        }
        QVERIFY(shown && shown->isVisible());
        QCOMPARE(shown->objectName(), window);
        QCOMPARE(shown->windowTitle(), title);
        QVERIFY(shown->width() >= client.width() && shown->height() >= client.height());
        // Equal smallest and largest sizes mean that the window cannot be resized.
        QCOMPARE(shown->minimumSize(), shown->maximumSize());
        // Qt::Tool is made of several bits and testFlag() wants all of them, so a plain dialog
        // does not pass.
        QVERIFY(shown->windowFlags().testFlag(Qt::Tool));
        QVERIFY(!shown->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!shown->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
        // The desktop's font: the application's, not one of the program's own.
        QCOMPARE(shown->font(), QApplication::font());
        QStringList found;
        // Rebuilds the expected list from the real widgets. A widget that is missing gives "name="
        // with no text, so the comparison fails and shows which one.
        for (const QString& entry : texts) {
            // Takes the part before the first "=": "Command1=OK" gives "Command1".
            const QString name = entry.section(QLatin1Char('='), 0, 0);
            QString text;
            if (auto* label = shown->findChild<QLabel*>(name))
                text = label->text();
            else if (auto* button = shown->findChild<QAbstractButton*>(name))
                text = button->text();
            found << name + QLatin1Char('=') + text;
        }
        QCOMPARE(found, texts);
        // Return on the exit warning keeps the program running.
        if (auto* no = shown->findChild<QPushButton*>(QStringLiteral("Command2")))
            QVERIFY(no->isDefault());
        // Every label lies inside the window, and its text inside the label: nothing is cut.
        for (const QLabel* label : shown->findChildren<QLabel*>()) {
            // geometry() is relative to the label's parent, so this fits labels placed directly on
            // the window.
            QVERIFY2(shown->rect().contains(label->geometry()), qPrintable(label->objectName()));
            // A wrapped label is checked for height at its given width, a single-line one for
            // width.
            if (label->wordWrap())
                QVERIFY2(label->heightForWidth(label->width()) <= label->height(),
                         qPrintable(label->objectName()));
            else
                QVERIFY2(label->sizeHint().width() <= label->width(),
                         qPrintable(label->objectName()));
        }
        // A button's caption fits across it (its height is the style's).
        for (const QAbstractButton* button : shown->findChildren<QAbstractButton*>()) {
            QVERIFY2(button->sizeHint().width() <= button->width(),
                     qPrintable(button->objectName()));
        }
        for (QCheckBox* box : shown->findChildren<QCheckBox*>())
            QVERIFY(!box->isChecked());
    }

    void okOnTheNotice_data()
    {
        QTest::addColumn<bool>("ticked");
        QTest::newRow("box ticked") << true;
        QTest::newRow("box not ticked") << false;
    }
    void okOnTheNotice()
    {
        QFETCH(bool, ticked);
        Fixture f;
        // Starts with no stored value, so that an empty option after OK proves that nothing was
        // written.
        QVERIFY(DeleteRegValue(f.hive, HKEY_LOCAL_MACHINE, kOptionsKey, "warnsys"));
        f.main.show();
        f.main.close();
        frmWarnSys* notice = f.main.warnSys();
        QVERIFY(notice && notice->isVisible());
        notice->Check1->setChecked(ticked);
        notice->Command1->click();
        QVERIFY(notice->isHidden());
        // An unticked box leaves the value absent; it does not write "0".
        QCOMPARE(f.option("warnsys"),
                 ticked ? std::optional<QString>(QStringLiteral("1")) : std::nullopt);

        // The next close: with the box ticked no notice; otherwise the same notice again.
        f.main.show();
        f.main.close();
        // The notice is hidden by OK, not destroyed, so the pointer stays the same in both rows.
        QCOMPARE(f.main.warnSys(), notice);
        QCOMPARE(notice->isVisible(), !ticked);
    }

    void warnexitSetEndsAtOnce()
    {
        Fixture f;
        QVERIFY(SaveRegValue(f.hive, HKEY_LOCAL_MACHINE, kOptionsKey, "warnexit", "1"));
        // The confirmation is loaded although nothing is asked, and its box shows the stored "1".
        frmWarnExit* confirmation = f.exit();
        QVERIFY(confirmation);
        QVERIFY(confirmation->Check1->isChecked());
        QVERIFY(f.ending());
        QCOMPARE(f.option("warnexit"), QStringLiteral("1"));
    }

    void answers_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("ticked");
        QTest::newRow("yes, box ticked") << "yes" << true;
        QTest::newRow("yes, box not ticked") << "yes" << false;
        QTest::newRow("no, box ticked") << "no" << true;
        QTest::newRow("no, box not ticked") << "no" << false;
    }
    void answers()
    {
        QFETCH(QString, answer);
        QFETCH(bool, ticked);
        Fixture f;
        frmWarnExit* confirmation = f.exit();
        QVERIFY(confirmation && confirmation->isVisible());
        QVERIFY(!f.endTimer.isActive()); // it asks first
        confirmation->Check1->setChecked(ticked);
        const bool yes = answer == QLatin1String("yes");
        (yes ? confirmation->Command1 : confirmation->Command2)->click();

        // The box is stored with either answer: "no, box ticked" writes "1" just as "yes, box
        // ticked" does.
        QCOMPARE(f.option("warnexit"),
                 ticked ? std::optional<QString>(QStringLiteral("1")) : std::nullopt);
        QCOMPARE(f.ending(), yes);
        if (yes) {
            QVERIFY(confirmation->isVisible()); // the end timer ends the program, not this
            return;
        }
        // "No" must leave the program fully running, with hook and icon still in place.
        QVERIFY(f.main.tray().HookInstalled());
        QVERIFY(f.main.tray().iconAdded());
        QVERIFY(confirmation->isHidden());
        // Within the run it is only hidden: the next "E&xit" shows it again, box as it was.
        QCOMPARE(f.exit(), confirmation);
        QVERIFY(confirmation->isVisible());
        QCOMPARE(confirmation->Check1->isChecked(), ticked);
        // Holds for the ticked row as well: warnexit is "1" by now, but a form that was only
        // hidden does not read it again, so it still asks.
        QVERIFY(!f.endTimer.isActive());
    }

    // The close box unloads the confirmation without writing; loading it again reads warnexit.
    void closeBoxUnloads()
    {
        Fixture f;
        // The QPointer turns null when the form is deleted, so the test can watch for that without
        // touching a dead object.
        QPointer<frmWarnExit> confirmation = f.exit();
        // Ticked first, so that a close which did write would leave a "1" behind.
        confirmation->Check1->setChecked(true);
        QVERIFY(confirmation->close());
        // Lets events run while it waits, as the deletion may come only after close() has
        // returned.
        QTRY_VERIFY(confirmation.isNull());
        QCOMPARE(f.option("warnexit"), std::nullopt);
        QVERIFY(!f.endTimer.isActive());

        QVERIFY(SaveRegValue(f.hive, HKEY_LOCAL_MACHINE, kOptionsKey, "warnexit", "1"));
        // A new form is made here, which finds the stored "1" and ends the program without asking.
        QVERIFY(f.exit());
        QVERIFY(f.ending());
    }

    // A greyed box is not a ticked one.
    void greyedBoxWritesNothing()
    {
        Fixture f;
        frmWarnExit* confirmation = f.exit();
        confirmation->Check1->setTristate(true);
        // isChecked() is true in this state as well, so the form must look at the full check state
        // to tell it from a tick.
        confirmation->Check1->setCheckState(Qt::PartiallyChecked);
        confirmation->Command2->click();
        QCOMPARE(f.option("warnexit"), std::nullopt);
    }
};

// Each test above makes its own Fixture, so options and windows do not carry over from one to the
// next.
QTEST_MAIN(WarningsTest)
#include "test_warnings.moc"
