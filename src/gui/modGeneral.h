#pragma once

#include <QRect>
#include <QString>
#include <QtGlobal>
#include <optional>

class QTableView;
class QWidget;

namespace varnhold {

struct SocketOwner;

// The name a program rule gives the program behind a connection: the path of its executable as
// the kernel reports it. nullopt, with `why` (when given) saying why for the user, when the
// program is not known (no process holds the socket, or another user's process may) or its path
// cannot be a rule's name (SocketOwner::rulePath is empty: one shown with U+FFFD for what cannot
// be shown is not the file's exact name, and one of another mount namespace may be another file).
std::optional<QString> programRuleName(const SocketOwner& owner, QString* why = nullptr);

// Twips to pixels at the fixed 15 twips to the pixel, to the nearest pixel (halves to even).
int twipsToPixels(int twips);

// A rectangle given in twips, in pixels.
QRect twipsRect(int left, int top, int width, int height);

// Puts the window into a z-order position at its own place and size and shows it without giving
// it the focus: 1 top-most, 3 no longer top-most, 4 bottom, 2 and any other value top.
// Mode 1 also keeps the window from taking the focus whenever it is shown later; call it before
// the window is first shown so that it never takes the focus.
void SetFormOnTop(QWidget* window, int mode);

// Widens `column` of `view`, when it is narrower, so that any address text (IPv4 or IPv6) of up
// to `characters` characters shows whole in it. Never narrows it. Texts longer than the longest
// address text are not addresses and count as that long.
void fitAddressColumn(QTableView* view, int column, qsizetype characters);
// The width fitAddressColumn gives a column for address texts of up to `characters` characters.
int addressColumnWidth(const QTableView* view, qsizetype characters);
// The width a cell of `view` needs to show `text` whole: the text and the margins the item
// delegate keeps on either side of it.
int cellWidth(const QTableView* view, const QString& text);

// flag 0 minimises the window; otherwise a minimised window is restored and any other is brought
// to the top.
void RestoreWindow(QWidget* window, int flag);

} // namespace varnhold
