#pragma once

#include <QPointer>
#include <QWidget>
#include <optional>

class QAction;
class QMenu;
class QTableView;

namespace varnhold {

class ConnectionListModel;
class Firewall;
class frmWarnExit;

// The hidden window that carries the program's two pop-up menus: the tray menu and the
// connection menu, whose commands act on the connection list's selected row.
class frmMenu : public QWidget {
    Q_OBJECT
public:
    // The connection menu acts on `list`'s selected row; "Open" shows `mainWindow`.
    frmMenu(Firewall& firewall, QTableView* list, ConnectionListModel* model, QWidget* mainWindow);
    ~frmMenu() override;

    // Writes block rules for the selected row's address (ra), remote port (rp) and local port
    // (lp), each when non-zero and, for a port, when it is the connection's service port (the
    // local port of an incoming connection, the remote port of an outgoing one, either when the
    // direction is unknown), all of them or none, then refreshes the list and logs "blocked
    // all". With no row selected, or nothing to store, nothing happens; rules that could not be
    // stored are told, not logged.
    void BlockList(int ra, int rp, int lp);
    // Writes a block rule for the selected row's program, refreshes the list and logs "blocked
    // program". With no row selected, or its program not known, nothing happens.
    void BlockProgram();

    // The exit confirmation while it is loaded.
    frmWarnExit* warnExit() const;

    QMenu* mnuMain = nullptr;
    QAction* mnuOpen = nullptr;
    QAction* mnuSep = nullptr;
    QAction* mnuExit = nullptr;

    QMenu* mnuConn = nullptr;
    QAction* mnuDis = nullptr;
    QAction* mnuSep2 = nullptr;
    QAction* mnuBlockAll = nullptr;
    QAction* mnuBlockIP = nullptr;
    QAction* mnuBlockRP = nullptr;
    QAction* mnuBlockLP = nullptr;
    // Blocks the selected connection's program wherever it connects; offered only when the
    // program is known.
    QAction* mnuBlockApp = nullptr;

signals:
    // The user confirmed the exit (or asked not to be asked).
    void endRequested();

private:
    void mnuOpen_Click();
    void mnuExit_Click();
    void mnuDis_Click();
    // The list position of the selected row, if a row is selected.
    std::optional<int> selectedRow() const;

    Firewall& firewall_;
    QTableView* list_;
    ConnectionListModel* model_;
    QWidget* mainWindow_;
    QPointer<frmWarnExit> warnExit_;
};

} // namespace varnhold
