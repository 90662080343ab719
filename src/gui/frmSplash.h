#pragma once

#include "core/AppContext.h"

#include <QWidget>

class QLabel;
class QTimer;

namespace varnhold {

class frmMain;

// The start-up window: shows the splash picture while the main window loads, then stays hidden
// for the rest of the run, holding the end timer.
class frmSplash : public QWidget {
    Q_OBJECT
public:
    explicit frmSplash(AppContext& ctx);
    ~frmSplash() override;

    // The start-up: shows the splash picture, creates and loads the main window, shows it, and
    // hides the splash window again. Without a splash picture the start goes on without one.
    void Load();

    frmMain* main() const { return main_; }
    // The end timer has ticked: the program is over, even if its event loop never started.
    bool ended() const { return ended_; }

    QLabel* imgSplash = nullptr;
    // Enabled only by the exit confirmation; its tick ends the program.
    QTimer* tmrEnd = nullptr;

private:
    AppContext& ctx_;
    frmMain* main_ = nullptr;
    bool ended_ = false;
};

} // namespace varnhold
