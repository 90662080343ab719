/*
 * Checks the unit conversion and the window helpers against real top-level widgets. The conversion
 * tests compare plain numbers; the window tests show a widget at one fixed place, call a helper,
 * then read back the widget's flags, visibility and geometry, so a helper that moves or hides the
 * window is caught along with a wrong flag. Each test makes its own windows, so none depends on
 * the order in which they run.
 */
#include "gui/modGeneral.h"

#include <QApplication>
#include <QWidget>
#include <QtTest>

using namespace varnhold;

class TestModGeneral : public QObject {
    Q_OBJECT

private slots:
    void twips_data();
    void twips();
    void twipsRectOfAlertWindow();
    void topMostKeepsPlace();
    void otherModesRaiseWithoutChangingTopMost_data();
    void otherModesRaiseWithoutChangingTopMost();
    void restoreWindow();
};

namespace {

// The same place as twipsRect(1500, 1500, 5100, 4005): at 15 twips to the pixel, 1500 gives 100,
// 5100 gives 340 and 4005 gives 267.
const QRect kPlace(100, 100, 340, 267);

// A shown, exposed top-level window at kPlace.
std::unique_ptr<QWidget> shownWindow()
{
    auto w = std::make_unique<QWidget>();
    w->setGeometry(kPlace);
    w->show();
    // The wait can time out, and the null returned then is why callers check the pointer before
    // using it.
    if (!QTest::qWaitForWindowExposed(w.get()))
        return nullptr;
    return w;
}

bool topMost(const QWidget& w)
{
    return w.windowFlags().testFlag(Qt::WindowStaysOnTopHint);
}

} // namespace

void TestModGeneral::twips_data()
{
    QTest::addColumn<int>("twips");
    QTest::addColumn<int>("pixels");

    QTest::newRow("1500") << 1500 << 100;
    QTest::newRow("5100") << 5100 << 340;
    QTest::newRow("4005 (267)") << 4005 << 267;
    QTest::newRow("22 (1.47)") << 22 << 1;
    // This row and the next pin rounding to the nearest pixel: 7 / 15 = 0.47 gives 0 and 8 / 15 =
    // 0.53 gives 1, where plain integer division would give 0 for both.
    QTest::newRow("7 (0.47)") << 7 << 0;
    QTest::newRow("8 (0.53)") << 8 << 1;
    QTest::newRow("127 (8.47)") << 127 << 8;
    QTest::newRow("0") << 0 << 0;
    QTest::newRow("-7 (-0.47)") << -7 << 0;
    // Negative values round by size as positive ones do: -0.53 becomes -1, while -0.47 above
    // becomes 0.
    QTest::newRow("-8 (-0.53)") << -8 << -1;
    QTest::newRow("-22 (-1.47)") << -22 << -1;
    QTest::newRow("-1500") << -1500 << -100;
}

void TestModGeneral::twips()
{
    QFETCH(int, twips);
    QFETCH(int, pixels);
    QCOMPARE(twipsToPixels(twips), pixels);
}

void TestModGeneral::twipsRectOfAlertWindow()
{
    QCOMPARE(twipsRect(1500, 1500, 5100, 4005), QRect(100, 100, 340, 267));
    // Left is rounded, 127 / 15 = 8.47 to 8; the others divide evenly into 16, 312 and 45.
    QCOMPARE(twipsRect(127, 240, 4680, 675), QRect(8, 16, 312, 45));
}

void TestModGeneral::topMostKeepsPlace()
{
    // A window already shown goes top-most where it is.
    auto shown = shownWindow();
    QVERIFY(shown);
    SetFormOnTop(shown.get(), 1);
    QVERIFY(topMost(*shown));
    QVERIFY(shown->isVisible());
    QCOMPARE(shown->geometry(), kPlace);

    // A new window is shown top-most, without taking the focus.
    QWidget alert;
    alert.setGeometry(kPlace);
    SetFormOnTop(&alert, 1);
    QVERIFY(QTest::qWaitForWindowExposed(&alert));
    QVERIFY(topMost(alert));
    QCOMPARE(alert.geometry(), kPlace);
    // The offscreen platform activates every window it shows; a desktop honours the attribute.
    QVERIFY(alert.testAttribute(Qt::WA_ShowWithoutActivating));

    // Mode 3 clears top-most; so does mode 4, the bottom of the z-order.
    for (int mode : {3, 4}) {
        // Made top-most again on each pass, or mode 4 would be tried on a window that mode 3 had
        // already cleared.
        SetFormOnTop(shown.get(), 1);
        SetFormOnTop(shown.get(), mode);
        QVERIFY(!topMost(*shown));
        QVERIFY(shown->isVisible());
        QCOMPARE(shown->geometry(), kPlace);
    }
}

void TestModGeneral::otherModesRaiseWithoutChangingTopMost_data()
{
    QTest::addColumn<int>("mode");
    for (int mode : {2, 0, 5, -1})
        QTest::addRow("mode %d", mode) << mode;
}

void TestModGeneral::otherModesRaiseWithoutChangingTopMost()
{
    QFETCH(int, mode);
    auto plain = shownWindow();
    QVERIFY(plain);
    SetFormOnTop(plain.get(), mode);
    QVERIFY(!topMost(*plain));
    QVERIFY(plain->isVisible());
    QCOMPARE(plain->geometry(), kPlace);

    auto onTop = shownWindow();
    QVERIFY(onTop);
    SetFormOnTop(onTop.get(), 1);
    SetFormOnTop(onTop.get(), mode);
    QVERIFY(topMost(*onTop));
    QVERIFY(onTop->isVisible());
    QCOMPARE(onTop->geometry(), kPlace);

    // A hidden window is shown.
    QWidget hidden;
    hidden.setGeometry(kPlace);
    SetFormOnTop(&hidden, mode);
    QVERIFY(hidden.isVisible());
}

void TestModGeneral::restoreWindow()
{
    auto w = shownWindow();
    QVERIFY(w);

    // Non-zero on a normal window only brings it to the top.
    RestoreWindow(w.get(), -1);
    QVERIFY(!w->isMinimized());
    QVERIFY(w->isVisible());
    QCOMPARE(w->geometry(), kPlace);

    RestoreWindow(w.get(), 0);
    // The window system may report the new state late, so this polls; the repeated call after it
    // must not toggle the window back.
    QTRY_VERIFY(w->isMinimized());
    RestoreWindow(w.get(), 0);
    QVERIFY(w->isMinimized());

    RestoreWindow(w.get(), -1);
    QTRY_VERIFY(!w->isMinimized());
    QVERIFY(w->isVisible());
    QCOMPARE(w->geometry(), kPlace);

    RestoreWindow(w.get(), 1);
    QVERIFY(!w->isMinimized());
    // Null is accepted by both helpers; returning without a crash is the whole check.
    RestoreWindow(nullptr, 1);
    SetFormOnTop(nullptr, 1);
}

QTEST_MAIN(TestModGeneral)
#include "test_modgeneral.moc"
