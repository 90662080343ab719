/*
 * Sets a window's icon, taskbar state, size and place, and turns a window's place into a setting's
 * text and back. The functions keep no state between calls; what stays behind is an event filter
 * that belongs to the window it watches. A stored place goes through parseWindowPlace(), which
 * checks the text alone, and then through reachablePlace(), which checks it against the screens as
 * they are now, so a parsed place is not yet one to use. keepOffTaskbar() has to be called before
 * the show it is meant to affect.
 */
#include "gui/WindowLook.h"

#include "gui/modSystray.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QStringList>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>
#include <xcb/xcb.h>

namespace varnhold {

void setUpWindow(QWidget* window, const QString& folder)
{
    window->setWindowIcon(programIcon(folder));
}

namespace {

// libxcb allocates its replies with malloc, so they must go back through free; the default deleter
// of unique_ptr would use delete.
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};

// Sends the request and waits for its reply, a round trip to the X server. The 0 asks the server
// to create a name it does not know yet, so XCB_ATOM_NONE comes back only when the request fails.
xcb_atom_t internAtom(xcb_connection_t* connection, const char* name)
{
    const std::unique_ptr<xcb_intern_atom_reply_t, FreeReply> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Adds _NET_WM_STATE_SKIP_TASKBAR to the window's _NET_WM_STATE while it is not mapped: the
// window manager reads the property when the window is mapped, and Qt merges its own states
// into what it finds there.
void addSkipTaskbar(QWidget* window)
{
    const auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    // The interface is null when Qt runs on another platform than X11, such as Wayland; the window
    // is then left as it is.
    if (!x11 || !x11->connection())
        return;
    xcb_connection_t* connection = x11->connection();
    const xcb_atom_t state = internAtom(connection, "_NET_WM_STATE");
    const xcb_atom_t skip = internAtom(connection, "_NET_WM_STATE_SKIP_TASKBAR");
    if (state == XCB_ATOM_NONE || skip == XCB_ATOM_NONE)
        return;
    // winId() creates the native window if there is none yet, so there is an id to put the
    // property on.
    const auto id = xcb_window_t(window->winId());
    const std::unique_ptr<xcb_get_property_reply_t, FreeReply> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, id, state, XCB_ATOM_ATOM, 0, 64), nullptr));
    std::vector<xcb_atom_t> atoms;
    // A property that was not set yet comes back with no type and format 0. The list then stays
    // empty and the hint becomes its only entry.
    if (reply && reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
        const auto* data = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        // The length is in bytes and an atom takes 4: a value of 12 bytes gives three atoms.
        atoms.assign(data, data + xcb_get_property_value_length(reply.get()) / 4);
    }
    if (std::find(atoms.begin(), atoms.end(), skip) != atoms.end())
        return;
    atoms.push_back(skip);
    // Replacing writes the whole list, which is why the states already there were read first;
    // without them they would be lost.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32,
                        uint32_t(atoms.size()), atoms.data());
    xcb_flush(connection);
}

// The show event comes before the window is mapped, each time it is shown again.
class TaskbarHint final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType())
            addSkipTaskbar(static_cast<QWidget*>(watched));
        // False passes the event on, so the window still handles its own showing.
        return false;
    }
};

} // namespace

void keepOffTaskbar(QWidget* window)
{
    window->installEventFilter(new TaskbarHint(window));
}

QPixmap sharpPicture(const QString& path)
{
    if (qApp && qGuiApp->devicePixelRatio() > 1.0) {
        const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
        QPixmap twice(path.left(dot < 0 ? path.size() : dot) + QStringLiteral("@2x.png"));
        if (!twice.isNull()) {
            // With a ratio of 2 a picture 200 pixels wide counts as 100 in a layout, the same room
            // the plain one takes.
            twice.setDevicePixelRatio(2.0);
            return twice;
        }
    }
    return QPixmap(path);
}

void fixToLayout(QWidget* window, QSize smallest)
{
    // The window must already have a layout; it is used here without a test. Activating it brings
    // pending changes into the sizes read below.
    QLayout* layout = window->layout();
    layout->activate();
    const int width = std::max(smallest.width(), layout->totalMinimumSize().width());
    int height = std::max(smallest.height(), layout->totalMinimumSize().height());
    if (layout->hasHeightForWidth())
        height = std::max(height, layout->totalHeightForWidth(width));
    else
        height = std::max(height, layout->totalSizeHint().height());
    window->setFixedSize(width, height);
}

QPoint placeBeside(const QRect& beside, QSize size, const QRect& area)
{
    const int gap = 8;
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires; a window taller than the area gets the area's top. With an area from 0 to 1079 and
    // a height of 300 the bound is 780, so a top of 900 becomes 780.
    const int y = std::clamp(beside.top(), area.top(),
                             std::max(area.top(), area.bottom() + 1 - size.height()));
    // QRect::right() is the last pixel inside. Beside a frame ending at 499, a window 300 wide
    // starts at 508 and ends at 807, which is the sum tested here.
    if (beside.right() + gap + size.width() <= area.right())
        return QPoint(beside.right() + 1 + gap, y);
    if (beside.left() - gap - size.width() >= area.left())
        return QPoint(beside.left() - gap - size.width(), y);
    // No room on either side: against the screen's edge on the side with more room.
    if (area.right() - beside.right() >= beside.left() - area.left())
        return QPoint(std::max(area.left(), area.right() + 1 - size.width()), y);
    return QPoint(area.left(), y);
}

void centreOnScreen(QWidget* window, const QSize& size)
{
    const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->geometry();
    window->move(area.x() + area.width() / 2 - size.width() / 2,
                 area.y() + area.height() / 2 - size.height() / 2);
}

namespace {

// Far beyond any screen of today, small enough that no sum of two overflows.
constexpr int kFarthest = 1 << 20;

} // namespace

QString windowPlaceText(const WindowPlace& place)
{
    QString text = QStringLiteral("%1,%2,%3,%4")
                       .arg(place.pos.x())
                       .arg(place.pos.y())
                       .arg(place.size.width())
                       .arg(place.size.height());
    if (place.maximized)
        text += QStringLiteral(",maximized");
    return text;
}

std::optional<WindowPlace> parseWindowPlace(const QString& text)
{
    const QStringList fields = text.split(QLatin1Char(','));
    if (fields.size() != 4 && fields.size() != 5)
        return std::nullopt;
    int numbers[4];
    for (int i = 0; i < 4; ++i) {
        const QString& field = fields[i];
        // Plain ASCII decimal, a minus sign allowed on the place only.
        const qsizetype digitsFrom = i < 2 && field.startsWith(QLatin1Char('-')) ? 1 : 0;
        // Refuses an empty field and a lone minus. At most 8 characters cannot overflow toInt():
        // 99999999 still fits an int and is then refused by kFarthest.
        if (field.size() == digitsFrom || field.size() > 8)
            return std::nullopt;
        for (qsizetype j = digitsFrom; j < field.size(); ++j) {
            if (field[j] < QLatin1Char('0') || field[j] > QLatin1Char('9'))
                return std::nullopt;
        }
        numbers[i] = field.toInt();
        if (std::abs(numbers[i]) > kFarthest)
            return std::nullopt;
    }
    if (numbers[2] <= 0 || numbers[3] <= 0)
        return std::nullopt;
    if (fields.size() == 5 && fields[4] != QLatin1String("maximized"))
        return std::nullopt;
    return WindowPlace{QPoint(numbers[0], numbers[1]), QSize(numbers[2], numbers[3]),
                       fields.size() == 5};
}

std::optional<WindowPlace> reachablePlace(const WindowPlace& place, const QSize& minimum)
{
    // The strip a title bar takes: enough of it must lie on one screen to grab it.
    const QRect title(place.pos, QSize(place.size.width(), 24));
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect area = screen->availableGeometry();
        const QRect shown = title.intersected(area);
        // At least 64 columns and 12 of the 24 rows must show; a narrower window must show its
        // whole width. At 10 pixels above the area 14 rows remain and the place is kept, at 13
        // above only 11 do and it is not.
        if (shown.width() < std::min(64, title.width()) || shown.height() < 12)
            continue;
        WindowPlace reachable = place;
        // The minimum is applied last, so it wins over a screen that is smaller than it.
        reachable.size = place.size.boundedTo(area.size()).expandedTo(minimum);
        return reachable;
    }
    return std::nullopt;
}

} // namespace varnhold
