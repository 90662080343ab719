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

class WarningsTest : public QObject {
    Q_OBJECT

    // A running program: hooked, with its icon, and an end timer that ends nothing here.
    struct Fixture : TestProgram {
        QTimer endTimer;

        Fixture()
        {
            endTimer.setInterval(50);
            main.setEndTimer(&endTimer);
            main.tray().setTrayAvailableOverride(true);
            main.tray().HookWindow(&main);
            main.tray().TrayAdd(&main, main.windowIcon(), QStringLiteral("Varnhold Firewall"));
        }
        std::optional<QString> option(const char* name)
        {
            return hive.value(kOptionsKey, QString::fromLatin1(name)).data;
        }
        frmWarnExit* exit()
        {
            main.menu()->mnuExit->trigger();
            return main.menu()->warnExit();
        }
        bool ending()
        {
            return endTimer.isActive() && !main.tray().HookInstalled() && !main.tray().iconAdded();
        }
    };

private slots:
    void endTickStopsEverythingAtOnce()
    {
        // The end timer ticks while a refresh lets events run after its first drop: the
        // refresh walks no further, nothing queued behind it runs and no line is written.
        Fixture f;
        for (uint16_t port : {40000, 40001, 40002})
            f.table.rows.push_back(
                makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.9", port));
        QVERIFY(SaveRegValue(f.hive, HKEY_LOCAL_MACHINE, kBlockIpKey, "203.0.113.9", "1"));
        f.endTimer.setInterval(0);
        f.endTimer.start();
        QTimer::singleShot(0, &f.main, [&f] { f.main.RefreshTable(true); });
        f.main.RefreshTable(true);
        QCOMPARE(f.table.dropped.size(), size_t(1));
        QVERIFY(f.main.ending());
        f.main.RefreshTable(true);
        QCOMPARE(f.table.dropped.size(), size_t(1));
        QCOMPARE(f.log(), QByteArray());
        QVERIFY(!f.main.tmrRefresh->isActive());
    }

    // Without a tray a hidden window could never be shown again: closing it offers to quit.
    // "no" leaves it open; after "do not show this again" it quits at once.
    void closeWithoutTrayOffersToQuit_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::newRow("yes") << "yes";
        QTest::newRow("no") << "no";
        QTest::newRow("not asked again") << "";
    }
    void closeWithoutTrayOffersToQuit()
    {
        QFETCH(QString, answer);
        Fixture f;
        f.main.tray().setTrayAvailableOverride(false);
        if (answer.isEmpty())
            QVERIFY(SaveRegValue(f.hive, HKEY_LOCAL_MACHINE, kOptionsKey, "warnexit", "1"));
        f.main.show();
        QVERIFY(!f.main.close());
        QVERIFY(!f.main.warnSys());
        QVERIFY(!f.main.isMinimized());
        frmWarnExit* ask = f.main.menu()->warnExit();
        QVERIFY(ask);
        if (!answer.isEmpty()) {
            QVERIFY(ask->isVisible());
            QVERIFY(!f.endTimer.isActive());
            (answer == QLatin1String("yes") ? ask->Command1 : ask->Command2)->click();
        }
        QCOMPARE(f.ending(), answer != QLatin1String("no"));
        if (answer == QLatin1String("no"))
            QVERIFY(f.main.isVisible() && ask->isHidden());
    }

    void layouts_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QSize>("client");
        QTest::addColumn<QStringList>("texts"); // objectName=text
        QTest::newRow("frmWarnSys")
            << "frmWarnSys" << twipsRect(0, 0, 3735, 2820).size()
            << QStringList{"Label1=Varnhold Firewall has not been closed. Instead it has been "
                           "moved to the system tray.",
                           "Label2=To open the application again, either double click on the "
                           "system tray icon or right click on it and select open. To close the "
                           "program right click on the icon and select exit.",
                           "Check1=do not show this again", "Command1=ok"};
        QTest::newRow("frmWarnExit")
            << "frmWarnExit" << twipsRect(0, 0, 4485, 1860).size()
            << QStringList{"Label1=If you close Varnhold Firewall you will no longer be "
                           "protected while on the web.",
                           "Label2=Do you want to continue?", "Command1=yes", "Command2=no",
                           "Check1=do not show this again"};
    }
    void layouts()
    {
        QFETCH(QString, window);
        QFETCH(QSize, client);
        QFETCH(QStringList, texts);
        Fixture f;
        QWidget* shown;
        if (window == QLatin1String("frmWarnSys")) {
            f.main.show();
            f.main.close();
            shown = f.main.warnSys();
        } else {
            shown = f.exit();
        }
        QVERIFY(shown && shown->isVisible());
        QCOMPARE(shown->objectName(), window);
        QCOMPARE(shown->windowTitle(), QStringLiteral("Warning"));
        QCOMPARE(shown->size(), client);
        QCOMPARE(shown->minimumSize(), shown->maximumSize());
        QVERIFY(shown->windowFlags().testFlag(Qt::Tool)); // no taskbar entry
        QVERIFY(!shown->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!shown->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
        QCOMPARE(shown->font().family(), QStringLiteral("Tahoma"));
        QStringList found;
        for (const QString& entry : texts) {
            const QString name = entry.section(QLatin1Char('='), 0, 0);
            QString text;
            if (auto* label = shown->findChild<QLabel*>(name))
                text = label->text();
            else if (auto* button = shown->findChild<QAbstractButton*>(name))
                text = button->text();
            found << name + QLatin1Char('=') + text;
        }
        QCOMPARE(found, texts);
        // Every text fits inside the window with whatever font the platform gives: a label's
        // text at the label's width, a button's or a box's caption across (its height is the
        // style's).
        for (const QWidget* control : shown->findChildren<QWidget*>()) {
            QSize needs = control->sizeHint();
            if (const auto* label = qobject_cast<const QLabel*>(control);
                label && label->wordWrap())
                needs = QSize(label->width(), label->heightForWidth(label->width()));
            else if (qobject_cast<const QAbstractButton*>(control))
                needs.setHeight(control->height());
            else if (!qobject_cast<const QLabel*>(control))
                continue;
            QVERIFY2(shown->rect().contains(QRect(control->pos(), needs)),
                     qPrintable(QStringLiteral("%1 needs %2x%3 at %4,%5 in %6x%7")
                                    .arg(control->objectName())
                                    .arg(needs.width())
                                    .arg(needs.height())
                                    .arg(control->x())
                                    .arg(control->y())
                                    .arg(shown->width())
                                    .arg(shown->height())));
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
        QVERIFY(DeleteRegValue(f.hive, HKEY_LOCAL_MACHINE, kOptionsKey, "warnsys"));
        f.main.show();
        f.main.close();
        frmWarnSys* notice = f.main.warnSys();
        QVERIFY(notice && notice->isVisible());
        notice->Check1->setChecked(ticked);
        notice->Command1->click();
        QVERIFY(notice->isHidden());
        QCOMPARE(f.option("warnsys"),
                 ticked ? std::optional<QString>(QStringLiteral("1")) : std::nullopt);

        // The next close: with the box ticked no notice; otherwise the same notice again.
        f.main.show();
        f.main.close();
        QCOMPARE(f.main.warnSys(), notice);
        QCOMPARE(notice->isVisible(), !ticked);
    }

    void warnexitSetEndsAtOnce()
    {
        Fixture f;
        QVERIFY(SaveRegValue(f.hive, HKEY_LOCAL_MACHINE, kOptionsKey, "warnexit", "1"));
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

        QCOMPARE(f.option("warnexit"),
                 ticked ? std::optional<QString>(QStringLiteral("1")) : std::nullopt);
        QCOMPARE(f.ending(), yes);
        if (yes) {
            QVERIFY(confirmation->isVisible()); // the end timer ends the program, not this
            return;
        }
        QVERIFY(f.main.tray().HookInstalled());
        QVERIFY(f.main.tray().iconAdded());
        QVERIFY(confirmation->isHidden());
        // Within the run it is only hidden: the next "E&xit" shows it again, box as it was.
        QCOMPARE(f.exit(), confirmation);
        QVERIFY(confirmation->isVisible());
        QCOMPARE(confirmation->Check1->isChecked(), ticked);
        QVERIFY(!f.endTimer.isActive());
    }

    // The close box unloads the confirmation without writing; loading it again reads warnexit.
    void closeBoxUnloads()
    {
        Fixture f;
        QPointer<frmWarnExit> confirmation = f.exit();
        confirmation->Check1->setChecked(true);
        QVERIFY(confirmation->close());
        QTRY_VERIFY(confirmation.isNull());
        QCOMPARE(f.option("warnexit"), std::nullopt);
        QVERIFY(!f.endTimer.isActive());

        QVERIFY(SaveRegValue(f.hive, HKEY_LOCAL_MACHINE, kOptionsKey, "warnexit", "1"));
        QVERIFY(f.exit());
        QVERIFY(f.ending());
    }

    // A greyed box is not a ticked one.
    void greyedBoxWritesNothing()
    {
        Fixture f;
        frmWarnExit* confirmation = f.exit();
        confirmation->Check1->setTristate(true);
        confirmation->Check1->setCheckState(Qt::PartiallyChecked);
        confirmation->Command2->click();
        QCOMPARE(f.option("warnexit"), std::nullopt);
    }
};

QTEST_MAIN(WarningsTest)
#include "test_warnings.moc"
