#pragma once

#include <QFont>
#include <QPoint>
#include <QSize>
#include <QString>
#include <optional>

class QWidget;

namespace varnhold {

// The face every window is laid out for: Tahoma 8.25, or where it is missing a face of like
// width, so captions stay inside their controls.
QFont windowFont();
// The program's set-up of one window: its font and the program icon from `folder`.
void setUpWindow(QWidget* window, const QString& folder);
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
