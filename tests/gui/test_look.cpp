// How the windows look at the desktop's font size and scale: every text whole, every column of the
// main window in view at the first start, the log at its newest entry, and the secondary windows
// off the taskbar. CTest runs it at scale 1 and, with QT_SCALE_FACTOR=2, at scale 2; under X11
// (tests/gui/look-on-x11.sh) it also reads the windows' _NET_WM_STATE.
#include "TestProgram.h"
#include "TestSupport.h"
#include "core/modReg.h"
#include "gui/LogModel.h"
#include "gui/WindowLook.h"
#include "gui/frmMain.h"
#include "gui/frmOptions.h"
#include "gui/frmWarnExit.h"
#include "gui/frmWarnSys.h"
#include "gui/modGeneral.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>
#include <QtGui/qguiapplication_platform.h>
#include <QtTest>
#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

using namespace varnhold;
using namespace varnhold::test;

namespace {

// The application font at `factor` times its size while it lives; windows made meanwhile take it.
struct ScaledFont {
    // Read before the constructor body runs, so it holds the application font as it was before
    // scaling, ready for the destructor to put back.
    QFont before = QApplication::font();

    explicit ScaledFont(double factor)
    {
        // A font sized in pixels reports a point size of -1, so the factor goes to whichever unit
        // the font really uses. In the pixel case the added 0.5 rounds to the nearest whole pixel:
        // 13 at 1.5 gives 19.5, plus 0.5 is 20.
        QFont font = before;
        if (font.pointSizeF() > 0)
            font.setPointSizeF(font.pointSizeF() * factor);
        else
            font.setPixelSize(int(font.pixelSize() * factor + 0.5));
        QApplication::setFont(font);
    }
    // The restore keeps one row's scaling from reaching the next row or test, since the
    // application font is global to the whole run.
    ~ScaledFont() { QApplication::setFont(before); }
};

QString nameOf(const QWidget* widget)
{
    // Gives failure messages a usable label: an unnamed widget shows up by its class, such as
    // QLabel, and not as an empty string.
    return widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                          : widget->objectName();
}

// The shown controls under `root` whose text (or picture) does not fit their size.
QStringList clippedTexts(QWidget* root)
{
    // Every misfit is collected instead of stopping at the first, so one failed run names all the
    // controls that need work. The sizes compared are those of the laid-out window, so call this
    // only after settle().
    QStringList clipped;
    for (QLabel* label : root->findChildren<QLabel*>()) {
        // isVisible() is false for anything on a tab page that is not the current one. A page is
        // therefore measured only while it is in front, which is why textsFit has separate rows
        // for the option tabs.
        if (!label->isVisible() || (label->text().isEmpty() && label->pixmap().isNull()))
            continue;
        // A wrapped label can trade width for height, so its one-line size hint says little; what
        // counts is whether the height it needs at its present width is there. An unwrapped label
        // must have its full hint in both directions.
        const bool fits = label->wordWrap()
                              ? label->heightForWidth(label->width()) <= label->height()
                              : label->sizeHint().width() <= label->width() &&
                                    label->sizeHint().height() <= label->height();
        if (!fits)
            clipped << nameOf(label);
    }
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        if (!button->isVisible() || button->text().isEmpty())
            continue;
        // The size hint covers the text together with the style's margins and any icon, so a
        // button fails here before its letters are actually cut.
        const QSize hint = button->sizeHint();
        if (hint.width() > button->width() || hint.height() > button->height())
            clipped << nameOf(button) + QLatin1Char(' ') + button->text();
    }
    for (QGroupBox* box : root->findChildren<QGroupBox*>()) {
        // The minimum size hint of a group box takes in its title, which is what makes a narrow
        // box with a long title count as clipped.
        if (box->isVisible() && box->minimumSizeHint().width() > box->width())
            clipped << nameOf(box);
    }
    for (QHeaderView* header : root->findChildren<QHeaderView*>()) {
        if (!header->isVisible())
            continue;
        for (int section = 0; section < header->count(); ++section) {
            // Hidden sections are passed over because their size is 0 and would always fall short
            // of the hint. The message names the header's parent, the table, since that is easier
            // to find than the header itself.
            if (!header->isSectionHidden(section) &&
                header->sectionSize(section) < header->sectionSizeHint(section))
                clipped << nameOf(header->parentWidget()) +
                               QStringLiteral(" column %1").arg(section);
        }
    }
    for (QTabBar* bar : root->findChildren<QTabBar*>()) {
        if (!bar->isVisible())
            continue;
        // All tabs side by side at their full widths, none behind scroll buttons.
        if (bar->sizeHint().width() > bar->width())
            clipped << QStringLiteral("tabs of ") + nameOf(bar->parentWidget());
        for (int tab = 0; tab < bar->count(); ++tab) {
            // Catches a tab squeezed until its text is shortened, which the total width of the bar
            // alone need not reveal.
            if (bar->tabRect(tab).width() < bar->fontMetrics().horizontalAdvance(bar->tabText(tab)))
                clipped << QStringLiteral("tab ") + bar->tabText(tab);
        }
    }
    return clipped;
}

// Shows the window and waits until it is on the screen, then handles the events still queued, so
// that geometry read afterwards is the real one. A failed QVERIFY here returns from this helper
// only: the failure is recorded, but the calling test runs on.
void settle(QWidget* window)
{
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCoreApplication::processEvents();
}

// The window's _NET_WM_STATE as X11 holds it.
QList<QByteArray> netWmState(QWidget* window)
{
    QList<QByteArray> names;
    // nativeInterface gives null when the platform is not xcb, and the pointer is used at once.
    // Callers must check the platform name first, as secondaryWindowsSkipTheTaskbar does.
    const auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11->connection();
    // Turns an atom's name into its number on this connection. The 0 for only_if_exists makes the
    // server create a name it does not know yet. Replies from xcb are allocated with malloc and
    // belong to the caller, hence std::free as the deleter here and below.
    const auto atom = [connection](const char* name) {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(
                connection, xcb_intern_atom(connection, 0, uint16_t(qstrlen(name)), name), nullptr),
            &std::free);
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    };
    // Reads the property without deleting it, from offset 0 and for at most 64 units of 32 bits,
    // which is 64 atoms.
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(connection,
                               xcb_get_property(connection, 0, xcb_window_t(window->winId()),
                                                atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 64),
                               nullptr),
        &std::free);
    // A window without the property still gets a reply, but with format 0, so both that case and a
    // failed request end as an empty list.
    if (!reply || reply->format != 32)
        return names;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    // The length is in bytes and an atom takes four, so 12 bytes are three states.
    for (int i = 0; i < xcb_get_property_value_length(reply.get()) / 4; ++i) {
        std::unique_ptr<xcb_get_atom_name_reply_t, decltype(&std::free)> name(
            xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atoms[i]), nullptr),
            &std::free);
        // The name in the reply has no terminating zero, so it is copied by its stated length. An
        // atom whose name cannot be fetched is left out.
        if (name)
            names << QByteArray(xcb_get_atom_name_name(name.get()),
                                xcb_get_atom_name_name_length(name.get()));
    }
    return names;
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// one it is named after. Each test that opens windows builds its own TestProgram, fills it, shows
// the window through settle() and only then measures, so no window state passes from one test to
// the next.
class LookTest : public QObject {
    Q_OBJECT

private slots:
    void textsFit_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<double>("fontFactor");
        // Seven windows at two font factors make 14 rows. The strings are more than labels:
        // textsFit picks the window, the tab and the extra steps from their words, so a renamed
        // row must be matched there.
        for (const char* window :
             {"frmMain", "frmOptions Block", "frmOptions Block Program", "frmOptions Log",
              "frmOptions Options", "frmWarnSys", "frmWarnExit"}) {
            for (const double factor : {1.0, 1.5})
                QTest::addRow("%s at %gx font", window, factor)
                    << QString::fromLatin1(window) << factor;
        }
    }
    void textsFit()
    {
        QFETCH(QString, window);
        QFETCH(double, fontFactor);
        // Must stand before the TestProgram, so that the windows are built with the scaled font.
        // Being destroyed in reverse order, they are also gone before the old font returns.
        const ScaledFont font(fontFactor);
        TestProgram f;
        f.table.rows = {makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.7", 1025)};
        f.main.LoadStartupLists();
        f.main.AddLogEntry(QStringLiteral("203.0.113.7"), QStringLiteral("1025"),
                           QStringLiteral("139"), QStringLiteral("blocked ip"));
        // A program rule with a long path, and a refused path's reason on the problem line.
        QVERIFY(f.main.firewall().rules().set(
            kBlockAppKey,
            QStringLiteral("/opt/a-vendor-with-a-long-name/a-program/lib/x86_64-linux-gnu/helper"),
            QStringLiteral("1")));
        // Owns a warning window if the row asks for one; the other windows belong to the
        // TestProgram. Declared after f, it is destroyed before the settings and folder it was
        // built with.
        std::unique_ptr<QWidget> own;
        QWidget* shown = nullptr;
        if (window == QLatin1String("frmMain")) {
            f.main.restorePlace();
            shown = &f.main;
        } else if (window.startsWith(QLatin1String("frmOptions"))) {
            // Block is looked for anywhere in the name because the row "frmOptions Block Program"
            // uses the same tab 0 but ends differently. "frmOptions Log" gives 1, and what
            // remains, "frmOptions Options", gives 2.
            const int tab = window.contains(QLatin1String("Block")) ? 0
                            : window.endsWith(QLatin1String("Log")) ? 1
                                                                    : 2;
            f.main.options()->showTab(tab);
            shown = f.main.options();
            if (window.endsWith(QLatin1String("Program"))) {
                frmOptions* options = f.main.options();
                // The path is entered and the button clicked before settle(), so the message it
                // brings up is already part of the layout being measured.
                options->SSTab2->setCurrentIndex(3);
                options->txtAdd->setText(QStringLiteral("bin/curl"));
                options->Command2->click();
            }
        } else if (window == QLatin1String("frmWarnSys")) {
            own = std::make_unique<frmWarnSys>(f.main.firewall().settings(), f.ctx.folder);
        } else {
            own = std::make_unique<frmWarnExit>(f.main.firewall().settings(), f.ctx.folder);
        }
        if (own)
            shown = own.get();
        settle(shown);
        const QStringList clipped = clippedTexts(shown);
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(QStringLiteral(", "))));
        if (window == QLatin1String("frmMain")) {
            // Every toolbar button is on the bar, none in its overflow menu.
            for (int index : {1, 2, 4, 5, 7, 8}) {
                // Qt hides a tool button that has moved to the overflow menu, and widgetForAction
                // gives null for an action that is not on the bar, so the two conditions cover
                // both ways of going missing.
                QWidget* button = f.main.Toolbar1->widgetForAction(f.main.button(index));
                QVERIFY2(button && button->isVisible(), qPrintable(QString::number(index)));
            }
        }
        // The window is no smaller than its laid-out size.
        if (window == QLatin1String("frmWarnSys"))
            QVERIFY(shown->width() >= twipsToPixels(3735) &&
                    shown->height() >= twipsToPixels(2820));
    }

    // At the first start, with no stored place, every column of the list is in view.
    void firstStartShowsEveryColumn_data()
    {
        QTest::addColumn<double>("fontFactor");
        QTest::newRow("default font") << 1.0;
        QTest::newRow("1.5x font") << 1.5;
    }
    void firstStartShowsEveryColumn()
    {
        QFETCH(double, fontFactor);
        const ScaledFont font(fontFactor);
        TestProgram f;
        f.table.rows = {makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.7", 1025),
                        makeRow(TcpListen, "0.0.0.0", 445, "0.0.0.0", 0)};
        f.main.LoadStartupLists();
        f.main.restorePlace();
        settle(&f.main);
        QTableView* list = f.main.ListView1;
        QVERIFY(!list->horizontalScrollBar()->isVisible());
        // Compares the summed column widths with the space for them, so the result does not rest
        // on the scroll bar alone, which a policy could keep hidden.
        QVERIFY(list->horizontalHeader()->length() <= list->viewport()->width());
        // The opening size is a lower bound, not an exact one: a larger font may make the window
        // wider.
        QVERIFY(f.main.width() >= frmMain::openingSize().width());
    }

    // The log page opens at its newest entry, however many there are.
    void logOpensAtNewestEntry()
    {
        TestProgram f;
        f.main.LoadStartupLists();
        // The ports run from 1025 to 1324, so each entry is distinct. All are added before the
        // page is shown, as the test is about where it opens.
        for (int i = 0; i < 300; ++i)
            QVERIFY(f.main.AddLogEntry(QStringLiteral("203.0.113.7"), QString::number(1025 + i),
                                       QStringLiteral("139"), QStringLiteral("blocked ip")));
        frmOptions* options = f.main.options();
        options->showTab(1);
        settle(options);
        QTableView* log = options->lstLog;
        const int last = options->logModel()->rowCount() - 1;
        // Row 299 as the last one also shows that none of the 300 entries was dropped.
        QCOMPARE(last, 299);
        // Makes sure the log is longer than its view. Otherwise the newest row would be visible
        // without any scrolling and the check below would prove nothing.
        QVERIFY(log->verticalScrollBar()->maximum() > 0);
        const QRect lastRow = log->visualRect(options->logModel()->index(last, 0));
        QVERIFY(log->viewport()->rect().contains(lastRow));
        // Every column's header is whole, and the last column (Info) starts in view.
        QVERIFY(log->horizontalHeader()->sectionViewportPosition(LogModel::kColumns - 1) <
                log->viewport()->width());
    }

    // The options window opens beside the main window: right of it, else left, else against
    // the edge with more room; level with it where the screen allows.
    void placeBesideMain_data()
    {
        QTest::addColumn<QRect>("main");
        QTest::addColumn<QPoint>("expected");
        // The main window ends at 100 + 400 = 500 and the expected 508 leaves a gap of 8. The 500
        // wide window then ends at 1008, within the 1500 of the screen.
        QTest::newRow("room on the right") << QRect(100, 50, 400, 300) << QPoint(508, 50);
        // On the right it would end at 1308 + 500 = 1808, past 1500, so it goes left: 900 - 8 -
        // 500 = 392.
        QTest::newRow("room on the left only") << QRect(900, 50, 400, 300) << QPoint(392, 50);
        // There are 200 free on the left and 300 on the right, both too few for 500. The right has
        // more, so the window ends at that edge: 1500 - 500 = 1000.
        QTest::newRow("no room: the wider side") << QRect(200, 50, 1000, 300) << QPoint(1000, 50);
        // Level with the main window it would reach 900 + 400 = 1300, below the screen's 1024, so
        // it moves up to 1024 - 400 = 624.
        QTest::newRow("low on the screen") << QRect(100, 900, 400, 300) << QPoint(508, 624);
    }
    void placeBesideMain()
    {
        QFETCH(QRect, main);
        QFETCH(QPoint, expected);
        // A made-up screen keeps the expected numbers independent of the display the test runs on.
        const QRect screen(0, 0, 1500, 1024);
        QCOMPARE(placeBeside(main, QSize(500, 400), screen), expected);
    }

    void optionsOpensBesideMain()
    {
        TestProgram f;
        f.main.LoadStartupLists();
        f.main.restorePlace();
        settle(&f.main);
        frmOptions* options = f.main.options();
        const QRect main = f.main.frameGeometry();
        options->showTab(2);
        settle(options);
        const QRect area = f.main.screen()->availableGeometry();
        if (main.width() + options->frameGeometry().width() + 16 > area.width()) {
            // No room beside it on this screen: against the edge, as placeBeside says.
            QCOMPARE(options->frameGeometry().topLeft(),
                     placeBeside(main, options->frameGeometry().size(), area));
            // Against the edge the two windows may overlap, so the check below does not apply
            // here.
            return;
        }
        // Retries for a while, because a window manager may place the window only after it is
        // first exposed.
        QTRY_VERIFY2(!options->frameGeometry().intersects(main),
                     qPrintable(QStringLiteral("options %1,%2 %3x%4 main %5,%6 %7x%8")
                                    .arg(options->frameGeometry().x())
                                    .arg(options->frameGeometry().y())
                                    .arg(options->frameGeometry().width())
                                    .arg(options->frameGeometry().height())
                                    .arg(main.x())
                                    .arg(main.y())
                                    .arg(main.width())
                                    .arg(main.height())));
    }

    // The options window and the warnings carry _NET_WM_STATE_SKIP_TASKBAR, also when shown
    // again; the main window does not.
    void secondaryWindowsSkipTheTaskbar()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs X11: tests/gui/look-on-x11.sh runs this under Xvfb with a window manager");
        TestProgram f;
        f.main.LoadStartupLists();
        f.main.restorePlace();
        settle(&f.main);
        frmWarnSys warnSys(f.main.firewall().settings(), f.ctx.folder);
        frmWarnExit warnExit(f.main.firewall().settings(), f.ctx.folder);
        frmOptions* options = f.main.options();
        const QByteArray skip("_NET_WM_STATE_SKIP_TASKBAR");
        // The second round covers showing again. A window manager takes _NET_WM_STATE off a window
        // that is withdrawn, so the state has to be set anew each time the window is shown.
        for (int round = 0; round < 2; ++round) {
            options->showTab(0);
            for (QWidget* window : {static_cast<QWidget*>(options), static_cast<QWidget*>(&warnSys),
                                    static_cast<QWidget*>(&warnExit)}) {
                settle(window);
                // Each try asks the X server afresh, which gives the window manager time to bring
                // the property up to date.
                QTRY_VERIFY2(netWmState(window).contains(skip), qPrintable(window->objectName()));
                window->hide();
                // Lets the hiding take effect before the window is shown again in the next round.
                QCoreApplication::processEvents();
            }
        }
        // The main window has been on screen throughout, so its state has had both rounds to
        // settle before this single reading.
        QVERIFY(!netWmState(&f.main).contains(skip));
    }
};

// Defines main() with a QApplication, which the widgets need. The moc output is included after it
// because LookTest, a Q_OBJECT class, is declared in a source file and not in a header.
QTEST_MAIN(LookTest)
#include "test_look.moc"
