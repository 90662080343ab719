#pragma once

#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <optional>

class QWidget;

namespace varnhold {

// The program's set-up of one window: the program icon from `folder`. Windows take the
// desktop's font; their layouts make room for its size.
void setUpWindow(QWidget* window, const QString& folder);
// Keeps a secondary window off the taskbar: on X11 it carries _NET_WM_STATE_SKIP_TASKBAR each
// time it is shown. Elsewhere nothing changes.
void keepOffTaskbar(QWidget* window);
// The picture at `path` (a PNG or GIF); on a screen scaled beyond 1 the "@2x.png" beside it, if
// there is one, shown at the same size. A null pixmap when neither can be read.
QPixmap sharpPicture(const QString& path);
// Gives a window laid out by its layout a fixed size: at least `smallest`, wide enough for its
// controls and tall enough for its wrapped texts at that width.
void fixToLayout(QWidget* window, QSize smallest);
// The top-left corner for a window of frame size `size` beside the frame `beside` on a screen's
// work `area`: right of it, else left of it, else against the edge on the side with more room;
// level with its top where the area allows.
QPoint placeBeside(const QRect& beside, QSize size, const QRect& area);
// Moves the window so that a frame of `size` is centred on its screen (the primary screen
// before it has one), the screen's origin included.
void centreOnScreen(QWidget* window, const QSize& size);

// Where a window stands and how large it is, as a setting keeps it: the top-left corner of its
// frame, the size of its client area, and whether it is maximised (place and size are then those
// it returns to).
struct WindowPlace {
    QPoint pos;
    QSize size;
    bool maximized = false;

    friend bool operator==(const WindowPlace&, const WindowPlace&) = default;
};
// The setting's text: "x,y,width,height", followed by ",maximized" for a maximised window.
QString windowPlaceText(const WindowPlace& place);
// The place a setting's text names; nullopt for a text that is not one (another form, a size
// of zero or less, numbers beyond any screen).
std::optional<WindowPlace> parseWindowPlace(const QString& text);
// The place as a window can be put there on the screens as they are now: nullopt when the top
// of its frame (where its title is) is on no screen, so the user could not reach it; otherwise
// the place with its size cut to the screen's work area, and not below `minimum`.
std::optional<WindowPlace> reachablePlace(const WindowPlace& place, const QSize& minimum);

} // namespace varnhold
