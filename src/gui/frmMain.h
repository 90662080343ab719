#pragma once

#include "core/AppContext.h"
#include "core/Firewall.h"
#include "core/modNetstat.h"
#include "gui/WindowLook.h"

#include <QPointer>
#include <QWidget>
#include <array>
#include <optional>
#include <vector>

class QAction;
class QTableView;
class QTimer;
class QToolBar;

namespace varnhold {

class ConnectionListModel;
class frmAlert;
class frmMenu;
class frmOptions;
class frmWarnSys;
class modSystray;

// The main window: the toolbar, the connection list and the refresh timer over the firewall
// engine it owns, and the alert windows the engine raises. It is created once and only ever
// hidden.
class frmMain : public QWidget {
    Q_OBJECT
public:
    explicit frmMain(AppContext& ctx, QWidget* parent = nullptr);
    ~frmMain() override;

    // The window's start-up steps; the window is shown when they end.
    void Load();
    // The start-up lists: the log, the view button, the first forced refresh, the block lists.
    void LoadStartupLists();

    // The engine's work under the names the windows and tests know it by.
    void RefreshTable(bool force) { firewall_.RefreshTable(force); }
    void CheckBlock(const QString& RemA, const QString& RemP, const QString& LocP, int state, int i,
                    const TcpRow& row, Direction direction = Direction::Incoming)
    {
        Q_UNUSED(i);
        firewall_.CheckBlock(RemA, RemP, LocP, state, row, direction);
    }
    TrojanAnswer IsTrojan(const QString& port) const { return firewall_.IsTrojan(port); }
    std::optional<QString> GetTrojan(const QString& port) const { return firewall_.GetTrojan(port); }
    void ShiftAlertList(int t) { firewall_.ShiftAlertList(t); }
    bool AddLogEntry(const QString& address, const QString& remotePort, const QString& localPort,
                     const QString& info)
    {
        return firewall_.AddLogEntry(address, remotePort, localPort, info);
    }

    // The options window, created hidden on first use.
    frmOptions* options();
    // Tells the user something that needs no answer, without a modal box.
    void ShowNotice(const QString& message);

    // A click of toolbar button `index` (1 to 8); separators and other indices do nothing.
    void Toolbar1_ButtonClick(int index);
    // The tray icon's double click: hides a shown window, shows and restores a hidden one.
    void SysTray();
    // The tray icon's right button: the tray menu at the cursor, until it closes.
    void SysTray2();
    // The tray icon's tip: the program's name and its state (monitoring, stopped, or unable to
    // drop connections), and how many alerts wait for an answer.
    QString trayTip() const;

    // The window's smallest size.
    static QSize openingSize();
    // The window's size at the first start: wide enough for every column of the list and every
    // toolbar button, in the font the window has.
    QSize firstStartSize() const;
    // Puts the window where the options key says it last was, or, without a usable place there,
    // at its first-start size in the middle of the screen.
    void restorePlace();
    // Stores the window's place and size in the options key.
    void savePlace();
    // Shows a window that was hidden where it was when it was hidden.
    void setVisible(bool visible) override;

    modSystray& tray() { return *tray_; }
    // The carrier of the pop-up menus, created hidden on first use.
    frmMenu* menu();
    // The tray notice while it is loaded.
    frmWarnSys* warnSys() const;
    // The timer whose tick ends the program; the splash window hands in its own.
    void setEndTimer(QTimer* timer);
    QTimer* endTimer() const;
    // The way out: cuts the tray icon off, takes it out of the tray and starts the end timer.
    void EndProgram();
    // The end timer has ticked: no refresh, drop or log write happens any more.
    bool ending() const { return firewall_.ending(); }

    // Toolbar button by its index, 1 to 8 (3 and 6 are separators).
    QAction* button(int index) const { return buttons_[index]; }
    ConnectionListModel* listModel() const { return model_; }
    AlertQueue& alertQueue() { return firewall_.alertQueue(); }
    const std::vector<QPointer<frmAlert>>& alertWindows() const { return alertWindows_; }
    Firewall& firewall() { return firewall_; }

    // How many rebuilds and row checks have run, for diagnostics.
    quint64 rebuildCount() const { return firewall_.rebuildCount(); }
    quint64 checkCount() const { return firewall_.checkCount(); }

    QToolBar* Toolbar1 = nullptr;
    QTableView* ListView1 = nullptr;
    QTimer* tmrRefresh = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildToolbar();
    void showRows(const std::vector<TcpRow>& rows, const std::vector<Direction>& directions);
    void openAlert(const QString& RemA, const QString& RemP, const QString& LocP,
                   Direction direction, int slot, const SocketOwner& owner, const TcpRow& row);
    void alertShifted(int t);
    // Tells each open alert where its connection stands in a new read.
    void followAlerts(const std::vector<TcpRow>& rows);
    void updateTrayTip();
    // The tray's picture: the program icon while monitoring, its grey form while stopped.
    void updateTrayPicture();
    // The view button pressed and captioned "active" for the active-only view, released and
    // captioned "all" for all connections; the list reads the caption.
    void showView(bool activeOnly);
    WindowPlace currentPlace() const;

    AppContext& ctx_;
    Firewall firewall_;
    StateNames stateNames_;
    ConnectionListModel* model_ = nullptr;
    std::array<QAction*, 9> buttons_{};
    frmOptions* options_ = nullptr;
    modSystray* tray_ = nullptr;
    frmMenu* menu_ = nullptr;
    QPointer<frmWarnSys> warnSys_;
    QPointer<QTimer> endTimer_;
    std::vector<QPointer<frmAlert>> alertWindows_;
    // The last read's directions, and the rows and directions shown with the held connections.
    std::vector<Direction> lastDirections_;
    std::vector<TcpRow> shownRows_;
    std::vector<Direction> shownDirections_;
    // Where the window was when it was last hidden.
    std::optional<WindowPlace> hiddenPlace_;

    friend class frmMainTest;
};

} // namespace varnhold
