#pragma once

#include <QFont>
#include <QString>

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

} // namespace varnhold
