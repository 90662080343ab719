#pragma once

#include <QWidget>

class QCheckBox;
class QLayout;
class QLabel;
class QPushButton;

namespace varnhold {

class Settings;

// The frame both warnings share: a tool window with only a close box, kept off the taskbar.
inline constexpr Qt::WindowFlags kWarningFlags =
    Qt::Tool | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
    Qt::MSWindowsFixedSizeDialogHint;
// Caption `title`, the program icon, the window laid out by `layout` at a fixed size no smaller
// than `smallest` (larger where the desktop's font needs it), centred on the screen; the close box
// (or Escape) unloads the window.
void layOutWarning(QWidget* window, QLayout* layout, QSize smallest, const QString& title,
                   const QString& folder);

// The tray notice: tells the user that closing the main window left the program running in the
// tray. "ok" hides it (it stays loaded, its box as the user left it); the close box unloads it.
class frmWarnSys : public QWidget {
    Q_OBJECT
public:
    frmWarnSys(Settings& settings, const QString& folder);

    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QCheckBox* Check1 = nullptr;
    QPushButton* Command1 = nullptr;

private:
    void Command1_Click();

    Settings& settings_;
};

} // namespace varnhold
