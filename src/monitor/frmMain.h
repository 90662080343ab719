#pragma once

#include "monitor/AppContext.h"
#include "monitor/modNetstat.h"
#include "platform/TcpTable.h"
#include "rules/AlertQueue.h"
#include "rules/Direction.h"
#include "rules/TrojanList.h"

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

// The main window: the toolbar, the connection list, the refresh timer and the alert queue.
// It is created once and only ever hidden.
class frmMain : public QWidget {
    Q_OBJECT
public:
    explicit frmMain(AppContext& ctx, QWidget* parent = nullptr);
    ~frmMain() override;

    // The window's start-up steps; the window is shown when they end.
    void Load();
    // The start-up lists: the log, the view button, the first forced refresh, the block lists.
    void LoadStartupLists();

    // Reads the TCP table and, when it differs from the last rebuild or `force` is set, rebuilds
    // the list and checks every row. When only the rules, the security level or the auto-accept
    // option changed since the last check, every row is checked again without a rebuild. Asked
    // for during a refresh, it runs right after that one.
    void RefreshTable(bool force);
    // Decides on one row of a rebuild: accepts it, holds it back, drops it or raises an alert.
    void CheckBlock(const QString& RemA, const QString& RemP, const QString& LocP, int state, int i,
                    const TcpRow& row, Direction direction = Direction::Incoming);

    TrojanAnswer IsTrojan(const QString& port) const;
    std::optional<QString> GetTrojan(const QString& port) const;
    // Removes the alert in slot `t` and keeps the slots of the open alert windows in step.
    void ShiftAlertList(int t);

    // The options window, created hidden on first use.
    frmOptions* options();
    // Logs one decision; tells the user when the line could not be written.
    bool AddLogEntry(const QString& address, const QString& remotePort, const QString& localPort,
                     const QString& info);
    // Tells the user something that needs no answer, without a modal box.
    void ShowNotice(const QString& message);
    // Stores one value under the options key; tells the user when it could not be stored.
    bool saveOption(const QString& name, const QString& data);
    // One block rule of an answer or menu command, and the log info that names it alone.
    struct BlockRule {
        const QString& key;
        const QString& name;
        const char* info;
    };
    // Stores the block rules for one connection. What was stored is in force at once (a forced
    // refresh) and logged: `allInfo` once when every rule was stored, otherwise each stored
    // rule's own info, and the user is told what was not stored. Returns how many were stored;
    // with none, nothing is logged or told, and `failure` (when given) says why.
    int storeBlockRules(const QString& RemA, const QString& RemP, const QString& LocP,
                        const std::vector<BlockRule>& rules, const QString& allInfo,
                        QString* failure = nullptr);
    // Drops one connection by its own addresses and ports and logs `doneInfo`, or `failedInfo`
    // when the kernel did not drop it. A connection that is already gone counts as dropped; a
    // listening socket is never dropped. Returns whether the connection is gone.
    bool dropConnection(const QString& RemA, const QString& RemP, const QString& LocP,
                        const TcpRow& row, const QString& doneInfo, const QString& failedInfo);

    // A click of toolbar button `index` (1 to 8); separators and other indices do nothing.
    void Toolbar1_ButtonClick(int index);
    // The tray icon's double click: hides a shown window, shows and restores a hidden one.
    void SysTray();
    // The tray icon's right button: the tray menu at the cursor, until it closes.
    void SysTray2();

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
    bool ending() const { return ending_; }

    // Toolbar button by its index, 1 to 8 (3 and 6 are separators).
    QAction* button(int index) const { return buttons_[index]; }
    ConnectionListModel* listModel() const { return model_; }
    AlertQueue& alertQueue() { return alerts_; }
    const std::vector<QPointer<frmAlert>>& alertWindows() const { return alertWindows_; }
    AppContext& context() { return ctx_; }

    // How many rebuilds and row checks have run; the list's own history, for diagnostics.
    quint64 rebuildCount() const { return rebuilds_; }
    quint64 checkCount() const { return checks_; }

    QToolBar* Toolbar1 = nullptr;
    QTableView* ListView1 = nullptr;
    QTimer* tmrRefresh = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildToolbar();
    void refreshOnce(bool force);
    void raiseAlert(const QString& RemA, const QString& RemP, const QString& LocP, bool outgoing);

    AppContext& ctx_;
    StateNames stateNames_;
    ConnectionListModel* model_ = nullptr;
    std::array<QAction*, 9> buttons_{};
    frmOptions* options_ = nullptr;
    modSystray* tray_ = nullptr;
    frmMenu* menu_ = nullptr;
    QPointer<frmWarnSys> warnSys_;
    QPointer<QTimer> endTimer_;
    bool noTrayTold_ = false;

    // Rows of the last rebuild, and the buffer of the latest read.
    std::vector<TcpRow> lastRows_;
    std::vector<TcpRow> readRows_;
    bool refreshing_ = false;
    bool refreshPending_ = false;
    bool pendingForce_ = false;
    bool readFailing_ = false;
    bool dropRightMissingTold_ = false;
    bool ending_ = false;
    // What the last check read besides the rows: a change of any of them checks every row again.
    struct CheckedSettings {
        quint64 rulesRevision = 0;
        int level = 0;
        bool autoAccept = false;
        friend bool operator==(const CheckedSettings&, const CheckedSettings&) = default;
    };
    std::optional<CheckedSettings> checked_;
    quint64 rebuilds_ = 0;
    quint64 checks_ = 0;

    AlertQueue alerts_;
    std::vector<QPointer<frmAlert>> alertWindows_;

    friend class frmMainTest;
};

} // namespace varnhold
