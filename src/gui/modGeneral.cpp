#include "gui/modGeneral.h"

#include "core/ProcessResolver.h"
#include "core/modNetstat.h"

#include <QStyle>
#include <QTableView>
#include <QWidget>
#include <QFontMetricsF>
#include <algorithm>
#include <cmath>
#include <netinet/in.h>

namespace varnhold {

namespace {

constexpr int kTwipsPerPixel = 15;

// Shows the window, if hidden, without activating it, leaving the attribute as it was.
void showWithoutActivating(QWidget* window)
{
    if (window->isVisible())
        return;
    const bool had = window->testAttribute(Qt::WA_ShowWithoutActivating);
    window->setAttribute(Qt::WA_ShowWithoutActivating, true);
    window->show();
    window->setAttribute(Qt::WA_ShowWithoutActivating, had);
}

// Changing window flags hides a shown window and may move it (a place set before the window
// was first shown turns into the place of its frame): put it back where it was.
void setStaysOnTop(QWidget* window, bool on)
{
    if (window->windowFlags().testFlag(Qt::WindowStaysOnTopHint) == on)
        return;
    const QRect geometry = window->geometry();
    const bool placed =
        window->testAttribute(Qt::WA_WState_Created) || window->testAttribute(Qt::WA_Moved);
    window->setWindowFlag(Qt::WindowStaysOnTopHint, on);
    if (placed)
        window->setGeometry(geometry);
}

} // namespace

std::optional<QString> programRuleName(const SocketOwner& owner, QString* why)
{
    QString reason;
    switch (owner.kind) {
    case SocketOwner::Kind::None:
        reason = QStringLiteral("no process holds this connection's socket (it is closing, or not "
                                "yet accepted), so its program is not known.");
        break;
    case SocketOwner::Kind::Hidden:
        reason = QStringLiteral("the connection belongs to a process of user %1, which this "
                                "firewall may not look into, so its program is not known.")
                     .arg(owner.user);
        break;
    case SocketOwner::Kind::Process:
        // The resolver names the path a rule can match, when one can: U+FFFD stands for what the
        // path holds but cannot be shown (bytes that are not UTF-8, control or format
        // characters), and a process of another mount namespace may run another file there.
        if (!owner.rulePath.isEmpty())
            return owner.rulePath;
        if (owner.throughLoader)
            reason = QStringLiteral("the program was started through the loader %1, which "
                                    "does not say what it runs, so no rule can name it.")
                         .arg(owner.path);
        else
            reason =
                owner.path.contains(QChar::ReplacementCharacter)
                    ? QStringLiteral("the path of the program %1 holds characters that cannot "
                                     "be shown, so no rule can name that file exactly.")
                          .arg(owner.path)
                    : QStringLiteral("the program %1 runs where that path may name another file "
                                     "(a container or sandbox of its own), so no rule can name "
                                     "it.")
                          .arg(owner.path);
        break;
    }
    if (why)
        *why = reason;
    return std::nullopt;
}

namespace {

// The margins the item delegate keeps on either side of a cell's text.
int cellMargins(const QTableView* view)
{
    return 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
}

} // namespace

int addressColumnWidth(const QTableView* view, qsizetype characters)
{
    // Measuring each text would cost a text layout per row at every rebuild; the widest glyph
    // an address text can hold, times its length, is an upper bound that costs nothing per row.
    const QFontMetricsF metrics(view->font(), view);
    qreal glyph = 0;
    for (const char c : QByteArrayView("0123456789abcdef.:"))
        glyph = std::max(glyph, metrics.horizontalAdvance(QLatin1Char(c)));
    const qsizetype length = std::min<qsizetype>(characters, INET6_ADDRSTRLEN - 1);
    return int(std::ceil(qreal(length) * glyph)) + cellMargins(view);
}

void fitAddressColumn(QTableView* view, int column, qsizetype characters)
{
    const int needed = addressColumnWidth(view, characters);
    if (needed > view->columnWidth(column))
        view->setColumnWidth(column, needed);
}

int cellWidth(const QTableView* view, const QString& text)
{
    // The delegate lays the text out at its exact width and cuts it ("...") when the cell is
    // a fraction of a pixel too narrow.
    return int(std::ceil(QFontMetricsF(view->font(), view).horizontalAdvance(text))) +
           cellMargins(view);
}

int twipsToPixels(int twips)
{
    // Floor division, then round the remainder; 15 is odd, so a whole number of twips is never
    // exactly halfway between two pixels.
    int pixels = twips / kTwipsPerPixel;
    int rest = twips % kTwipsPerPixel;
    if (rest < 0) {
        rest += kTwipsPerPixel;
        --pixels;
    }
    return 2 * rest > kTwipsPerPixel ? pixels + 1 : pixels;
}

QRect twipsRect(int left, int top, int width, int height)
{
    return QRect(twipsToPixels(left), twipsToPixels(top), twipsToPixels(width),
                 twipsToPixels(height));
}

void SetFormOnTop(QWidget* window, int mode)
{
    if (!window)
        return;
    switch (mode) {
    case 1:
        // A top-most window comes up without taking the focus from what the user is doing.
        window->setAttribute(Qt::WA_ShowWithoutActivating, true);
        setStaysOnTop(window, true);
        break;
    case 3:
    case 4:
        // The bottom of the z-order is no place for a top-most window.
        setStaysOnTop(window, false);
        break;
    default:
        break;
    }
    showWithoutActivating(window);
    if (mode == 4)
        window->lower();
    else
        window->raise();
}

void RestoreWindow(QWidget* window, int flag)
{
    if (!window)
        return;
    if (flag == 0) {
        window->showMinimized();
        return;
    }
    if (window->isMinimized())
        window->showNormal();
    else
        window->raise();
    window->activateWindow();
}

} // namespace varnhold
