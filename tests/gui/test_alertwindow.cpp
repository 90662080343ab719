// The alert window as a person meets it: it leaves the keyboard where it is, takes no key in
// its first second, closes on Escape without a rule, fits every text it is given, and finds a
// place where it covers no other alert.
#include "TestProgram.h"
#include "TestSupport.h"
#include "core/modReg.h"
#include "gui/frmAlert.h"
#include "gui/frmMain.h"
#include "gui/modGeneral.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QWindow>
#include <QtTest>
#include <unistd.h>

using namespace varnhold;
using namespace varnhold::test;

class AlertWindowTest : public QObject {
    Q_OBJECT

    // Process 4242 runs /usr/bin/mailer and holds the socket of every alerted connection, so
    // every answer is offered.
    struct Processes {
        ProcessFolder processes;
        bool ok = processes.add(4242, QStringLiteral("/usr/bin/mailer"), {7001});
    };
    struct Fixture : Processes, TestProgram {
        Fixture() : TestProgram(nullptr, processes.path()) {}
        // Raises the alert of one incoming connection from `address` to local port 139.
        frmAlert* raise(const QString& address = QStringLiteral("203.0.113.7"))
        {
            const bool ipv6 = address.contains(QLatin1Char(':'));
            table.rows = {
                makeRow(TcpEstablished, ipv6 ? "2001:db8:1::1" : "198.51.100.1", 139,
                        qPrintable(address), 1025),
                makeRow(TcpListen, ipv6 ? "::" : "0.0.0.0", 139, ipv6 ? "::" : "0.0.0.0", 0)};
            table.rows[0].inode = 7001;
            table.rows[0].uid = ::geteuid();
            main.RefreshTable(true);
            const auto& windows = main.alertWindows();
            if (windows.size() != 1 || !ok || !windows.front()->cmdBlockProgram->isEnabled())
                return nullptr;
            return windows.front().data();
        }
        // Raises the alert, and the user gives it the focus coming from `other`, at `now` on the
        // alert's clock; nullptr when it did not get the focus.
        frmAlert* raiseFocused(QWidget& other, qint64& now)
        {
            frmAlert* alert = raise();
            if (!alert)
                return nullptr;
            alert->clock = [&now] { return now; };
            other.show();
            other.activateWindow();
            if (!QTest::qWaitForWindowActive(&other))
                return nullptr;
            alert->activateWindow();
            return QTest::qWaitForWindowActive(alert) ? alert : nullptr;
        }
        bool anyRule()
        {
            return !hive.values(kBlockIpKey).data.empty() ||
                   !hive.values(kBlockRpKey).data.empty() ||
                   !hive.values(kBlockLpKey).data.empty() ||
                   !hive.values(kBlockAppKey).data.empty();
        }
    };

    static QList<QPushButton*> buttons(frmAlert* alert)
    {
        return {alert->Command1, alert->Command2,        alert->Command3,       alert->Command4,
                alert->Command5, alert->cmdBlockProgram, alert->cmdAllowProgram};
    }

private slots:
    void showingLeavesTheActiveWindowActive()
    {
        Fixture f;
        QWidget other;
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        frmAlert* alert = f.raise();
        QVERIFY(alert);
        QVERIFY(alert->isVisible());
        // The desktop is asked to show it without activating it. (The offscreen platform
        // activates every window it shows; there the keys of its first second are held back.)
        QVERIFY(alert->windowHandle()->property("_q_showWithoutActivating").toBool());
        if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
            QTest::qWait(50);
            QCOMPARE(QApplication::activeWindow(), &other);
        }
        for (QPushButton* button : buttons(alert))
            QVERIFY(!button->hasFocus());
        QVERIFY(!qobject_cast<QPushButton*>(alert->focusWidget()));
        delete alert;
    }

    void keysInTheFirstSecondDoNothing()
    {
        Fixture f;
        QWidget other;
        qint64 now = 0;
        frmAlert* alert = f.raiseFocused(other, now);
        QVERIFY(alert);
        // Given the focus, the window holds it itself: no button is aimed at.
        QVERIFY(!qobject_cast<QPushButton*>(QApplication::focusWidget()));

        now = frmAlert::kKeyDelayMs - 1;
        alert->Command1->setFocus();
        QTest::keyClick(alert->Command1, Qt::Key_Space);
        QTest::keyClick(alert->Command1, Qt::Key_Return);
        QTest::keyClick(alert->Command1, Qt::Key_I, Qt::AltModifier);
        QTest::keyClick(alert->Command1, Qt::Key_A, Qt::AltModifier);
        QTest::keyClick(alert->Command1, Qt::Key_P, Qt::AltModifier);
        QTest::keyClick(alert->Command1, Qt::Key_W, Qt::AltModifier);
        QTest::keyClick(alert, Qt::Key_Escape);
        QTest::qWait(300); // an access key clicks after a short animation
        QVERIFY(alert->isVisible());
        QCOMPARE(f.main.alertQueue().AlertCount(), 1);
        QVERIFY(!f.anyRule());
        QVERIFY(f.log().isEmpty());

        // A second later keys count: Tab moves the focus (and its ring) to an answer, and
        // Return answers nothing, for no button is the default.
        now = frmAlert::kKeyDelayMs;
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QVERIFY(qobject_cast<QPushButton*>(QApplication::focusWidget()));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
        QVERIFY(alert->isVisible());
        QVERIFY(!f.anyRule());
        for (QPushButton* button : buttons(alert))
            QVERIFY(!button->isDefault() && !button->autoDefault());

        // Escape is the close box: the entry goes, no rule is stored, nothing is logged.
        QPointer<frmAlert> watched(alert);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(watched.isNull() || !watched->isVisible());
        QCOMPARE(f.main.alertQueue().AlertCount(), 0);
        QVERIFY(!f.anyRule());
        QVERIFY(f.log().isEmpty());
    }

    void clicksInTheFirstSecondDoNothing()
    {
        // A click aimed at what stood where the alert came up answers nothing; a second later a
        // click answers, also one on the alert that does not have the focus.
        Fixture f;
        frmAlert* alert = f.raise();
        QVERIFY(alert);
        qint64 now = 0;
        alert->clock = [&now] { return now; };
        alert->holdAnswers();
        now = frmAlert::kKeyDelayMs - 1;
        const QPointer<frmAlert> watched(alert);
        for (QPushButton* button : buttons(alert)) {
            if (!button->isEnabled())
                continue;
            QTest::mouseClick(button, Qt::LeftButton);
            // An answer closes the alert: nothing more to click then.
            if (!alert->isVisible())
                break;
            QTest::mouseDClick(button, Qt::LeftButton);
            if (!alert->isVisible())
                break;
        }
        QVERIFY(watched && watched->isVisible());
        QCOMPARE(f.main.alertQueue().AlertCount(), 1);
        QVERIFY(!f.anyRule());
        QVERIFY(f.log().isEmpty());

        now = frmAlert::kKeyDelayMs;
        QTest::mouseClick(alert->Command1, Qt::LeftButton);
        QTRY_COMPARE(f.main.alertQueue().AlertCount(), 0);
        QCOMPARE(f.hive.value(kBlockIpKey, QStringLiteral("203.0.113.7")).data,
                 std::optional(QStringLiteral("1")));
    }

    void accessKeyAnswersOnceKeysCount_data()
    {
        // Each answer's access key (Alt+R is not offered for an incoming connection), and one
        // rule it stores.
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("ruleKey");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("data");
        QTest::newRow("Alt+I block ip") << int(Qt::Key_I) << kBlockIpKey << "203.0.113.7"
                                        << "1";
        QTest::newRow("Alt+L block loc. port") << int(Qt::Key_L) << kBlockLpKey << "139"
                                               << "1";
        QTest::newRow("Alt+B block all") << int(Qt::Key_B) << kBlockLpKey << "139"
                                         << "1";
        QTest::newRow("Alt+A allow") << int(Qt::Key_A) << kBlockIpKey << "203.0.113.7"
                                     << "0";
        QTest::newRow("Alt+P block program") << int(Qt::Key_P) << kBlockAppKey << "/usr/bin/mailer"
                                             << "1";
        QTest::newRow("Alt+W allow program") << int(Qt::Key_W) << kBlockAppKey << "/usr/bin/mailer"
                                             << "0";
    }
    void accessKeyAnswersOnceKeysCount()
    {
        QFETCH(int, key);
        QFETCH(QString, ruleKey);
        QFETCH(QString, name);
        QFETCH(QString, data);
        Fixture f;
        QWidget other;
        qint64 now = 0;
        frmAlert* alert = f.raiseFocused(other, now);
        QVERIFY(alert);
        now = frmAlert::kKeyDelayMs;
        QTest::keyClick(alert, Qt::Key(key), Qt::AltModifier);
        QTRY_COMPARE(f.main.alertQueue().AlertCount(), 0);
        QCOMPARE(f.hive.value(ruleKey, name).data, std::optional(data));
    }

    void layoutFitsItsText_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("trojans");
        QTest::addColumn<qreal>("scale");
        QTest::newRow("IPv4") << "203.0.113.7" << 1 << 1.0;
        QTest::newRow("longest IPv6") << "2001:db8:ffff:ffff:ffff:ffff:ffff:fffe" << 1 << 1.0;
        QTest::newRow("40 trojans") << "203.0.113.7" << 40 << 1.0;
        QTest::newRow("twice the size") << "2001:db8:ffff:ffff:ffff:ffff:ffff:fffe" << 3 << 2.0;
        QTest::newRow("40 trojans, twice the size") << "203.0.113.7" << 40 << 2.0;
    }
    void layoutFitsItsText()
    {
        QFETCH(QString, address);
        QFETCH(int, trojans);
        QFETCH(qreal, scale);
        Fixture f;
        QStringList names;
        for (int i = 1; i <= trojans; ++i)
            names << QStringLiteral("Remote Trojan Number %1").arg(i);
        QFile list(f.folder.file(QStringLiteral("trojan.dat")));
        QVERIFY(list.open(QIODevice::WriteOnly | QIODevice::Truncate));
        list.write("139\x01" + names.join(QStringLiteral(", ")).toUtf8() + "\x01\r\n");
        list.close();
        frmAlert* alert = f.raise(address);
        QVERIFY(alert);
        if (scale != 1.0) {
            QFont bigger = alert->font();
            if (bigger.pointSizeF() > 0)
                bigger.setPointSizeF(bigger.pointSizeF() * scale);
            else
                bigger.setPixelSize(int(bigger.pixelSize() * scale));
            alert->setFont(bigger);
        }
        QCoreApplication::sendPostedEvents();
        QVERIFY(alert->Label1->text().endsWith(QStringLiteral("Block %1?").arg(address)));

        // The designed size is the least; whatever the text needs is added.
        const QSize least = twipsRect(0, 0, 5100, 4005).size();
        QVERIFY(alert->width() >= least.width() && alert->height() >= least.height());
        const QRect inside = alert->rect();
        for (QLabel* label : alert->findChildren<QLabel*>()) {
            const QString what = label->objectName() + QLatin1Char(' ') +
                                 QDebug::toString(label->geometry()) + QLatin1Char(' ') +
                                 QDebug::toString(label->sizeHint());
            QVERIFY2(inside.contains(label->geometry()), qPrintable(what));
            if (label->wordWrap())
                QVERIFY2(label->heightForWidth(label->width()) <= label->height(),
                         qPrintable(what));
            else
                QVERIFY2(label->sizeHint().width() <= label->width() &&
                             label->sizeHint().height() <= label->height(),
                         qPrintable(what));
        }
        // No wrap splits the address.
        QVERIFY(alert->Label1->fontMetrics().horizontalAdvance(address) <=
                alert->Label1->contentsRect().width());
        for (QPushButton* button : buttons(alert)) {
            QVERIFY2(inside.contains(button->geometry()), qPrintable(button->objectName()));
            QVERIFY2(button->sizeHint().width() <= button->width(),
                     qPrintable(button->objectName()));
            for (QLabel* label : alert->findChildren<QLabel*>())
                QVERIFY(!label->geometry().intersects(button->geometry()));
        }
        delete alert;
    }

    void freePlace_data()
    {
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QList<QRect>>("taken");
        QTest::addColumn<QPoint>("expected");
        const QRect screen(0, 0, 1920, 1080);
        const QSize size(340, 267);
        const QPoint centre(790, 407);
        QTest::newRow("first in the middle") << screen << QList<QRect>{} << centre;
        QTest::newRow("second beside the first")
            << screen << QList<QRect>{QRect(centre, size)} << QPoint(790, 407 + 271);
        QTest::newRow("room off the middle")
            << QRect(0, 0, 1000, 600) << QList<QRect>{QRect(200, 100, 340, 267)}
            << QPoint(544, 167);
        QTest::newRow("no room: the area's corner")
            << QRect(0, 0, 400, 300) << QList<QRect>{QRect(30, 16, 340, 267)} << QPoint(0, 0);
        QTest::newRow("no room: a step on from the last")
            << QRect(0, 0, 800, 600)
            << QList<QRect>{QRect(230, 166, 340, 267), QRect(260, 196, 340, 267)}
            << QPoint(290, 226);
    }
    void freePlace()
    {
        QFETCH(QRect, area);
        QFETCH(QList<QRect>, taken);
        QFETCH(QPoint, expected);
        const std::vector<QRect> others(taken.begin(), taken.end());
        const QPoint at = frmAlert::freePlace(QSize(340, 267), area, others, 30);
        QCOMPARE(at, expected);
    }
};

QTEST_MAIN(AlertWindowTest)
#include "test_alertwindow.moc"
