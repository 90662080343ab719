/*
 * Builds the main and connection popup menus and carries out their commands on the main window.
 * The commands on a connection first ask selectedRow() for a usable list row and do nothing
 * without one. They then copy that row's texts from the list model and hand them to the main
 * window, which drops the connection or stores the block rules. Exit goes through a confirmation
 * window that is created on demand and kept for reuse.
 */
#include "shell/frmMenu.h"

#include "monitor/ConnectionListModel.h"
#include "monitor/frmMain.h"
#include "platform/Registry.h"
#include "shell/frmWarnExit.h"
#include "shell/modGeneral.h"
#include "storage/modReg.h"

#include <QAction>
#include <QItemSelectionModel>
#include <QMenu>
#include <QTableView>
#include <vector>

namespace varnhold {

// Passes no parent to QWidget, so the main window does not own this object; main_ is used by the
// handlers and must still exist when one of them runs.
frmMenu::frmMenu(frmMain& main) : QWidget(nullptr), main_(main)
{
    setObjectName(QStringLiteral("frmMenu"));
    setWindowTitle(QStringLiteral("Varnhold Firewall"));

    // The menu owns the action it adds. The ampersand in a caption marks the shortcut letter, x in
    // "E&xit".
    auto item = [](QMenu* menu, const char* name, const char* caption) {
        QAction* action = menu->addAction(QString::fromLatin1(caption));
        action->setObjectName(QString::fromLatin1(name));
        return action;
    };
    auto separator = [](QMenu* menu, const char* name) {
        QAction* action = menu->addSeparator();
        action->setObjectName(QString::fromLatin1(name));
        return action;
    };

    mnuMain = new QMenu(this);
    mnuMain->setObjectName(QStringLiteral("mnuMain"));
    mnuOpen = item(mnuMain, "mnuOpen", "&Open");
    mnuSep = separator(mnuMain, "mnuSep");
    mnuExit = item(mnuMain, "mnuExit", "E&xit");

    mnuConn = new QMenu(this);
    mnuConn->setObjectName(QStringLiteral("mnuConn"));
    mnuDis = item(mnuConn, "mnuDis", "Disconnect (dont block)");
    mnuSep2 = separator(mnuConn, "mnuSep2");
    mnuBlockAll = item(mnuConn, "mnuBlockAll", "Block All");
    mnuBlockIP = item(mnuConn, "mnuBlockIP", "Block IP");
    mnuBlockRP = item(mnuConn, "mnuBlockRP", "Block Remote Port");
    mnuBlockLP = item(mnuConn, "mnuBlockLP", "Block Local Port");

    connect(mnuOpen, &QAction::triggered, this, &frmMenu::mnuOpen_Click);
    connect(mnuExit, &QAction::triggered, this, &frmMenu::mnuExit_Click);
    connect(mnuDis, &QAction::triggered, this, &frmMenu::mnuDis_Click);
    // The three arguments stand for remote address, remote port and local port, in that order; -1
    // asks for a rule on that field and 0 leaves it out.
    connect(mnuBlockAll, &QAction::triggered, this, [this] { BlockList(-1, -1, -1); });
    connect(mnuBlockIP, &QAction::triggered, this, [this] { BlockList(-1, 0, 0); });
    connect(mnuBlockRP, &QAction::triggered, this, [this] { BlockList(0, -1, 0); });
    connect(mnuBlockLP, &QAction::triggered, this, [this] { BlockList(0, 0, -1); });
}

frmMenu::~frmMenu()
{
    // Deleting null does nothing, so this also holds when the confirmation was never loaded.
    delete warnExit_.data();
}

frmWarnExit* frmMenu::warnExit() const
{
    return warnExit_;
}

void frmMenu::mnuOpen_Click()
{
    // Read before show(), so the choice below rests on how the window was left and not on what
    // showing it changes.
    const Qt::WindowStates state = main_.windowState();
    main_.show();
    if (state & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen))
        RestoreWindow(&main_, -1);
    else
        main_.setWindowState(Qt::WindowNoState);
}

void frmMenu::mnuExit_Click()
{
    // The confirmation is loaded on first use and again after its close box unloaded it.
    if (!warnExit_) {
        warnExit_ = new frmWarnExit(main_);
        warnExit_->Load();
    }
    warnExit_->show();
}

// Gives the first selected row, or nothing when the view has no selection model, no row is
// selected, or the row lies past the model's end: with 5 rows, row 5 is refused. Callers can
// therefore index the model without checking again.
std::optional<int> frmMenu::selectedRow() const
{
    const QItemSelectionModel* selection = main_.ListView1->selectionModel();
    if (!selection)
        return std::nullopt;
    const QModelIndexList rows = selection->selectedRows();
    if (rows.isEmpty() || rows.front().row() >= main_.listModel()->rowCount())
        return std::nullopt;
    return rows.front().row();
}

void frmMenu::mnuDis_Click()
{
    const std::optional<int> listRow = selectedRow();
    if (!listRow)
        return;
    const ConnectionListModel& list = *main_.listModel();
    // The drop names the selected connection by its own addresses and ports.
    const TcpRow row = list.tableRow(*listRow);
    main_.dropConnection(list.text(*listRow, ConnectionListModel::RemoteIp),
                         list.text(*listRow, ConnectionListModel::RemotePort),
                         list.text(*listRow, ConnectionListModel::LocalPort), row,
                         QStringLiteral("disconnected connection (no block)"),
                         QStringLiteral("failed to disconnect connection (no block)"));
}

// Turns the chosen fields of the selected connection into one rule each. Any nonzero argument
// counts as chosen: (-1, 0, 0) gives a single address rule, (-1, -1, -1) gives three in the order
// address, remote port, local port.
void frmMenu::BlockList(int ra, int rp, int lp)
{
    const std::optional<int> listRow = selectedRow();
    if (!listRow)
        return;
    const ConnectionListModel& list = *main_.listModel();
    const QString RemA = list.text(*listRow, ConnectionListModel::RemoteIp);
    const QString RemP = list.text(*listRow, ConnectionListModel::RemotePort);
    const QString LocP = list.text(*listRow, ConnectionListModel::LocalPort);

    std::vector<frmMain::BlockRule> rules;
    if (ra)
        rules.push_back({kBlockIpKey, RemA, "blocked ip"});
    if (rp)
        rules.push_back({kBlockRpKey, RemP, "blocked remote port"});
    if (lp)
        rules.push_back({kBlockLpKey, LocP, "blocked local port"});
    // The rules that were stored take effect at once, even if another one failed.
    QString failure;
    // Gets all three texts whichever rules were chosen. Only a result of 0 brings up the notice,
    // with the text left in failure.
    if (main_.storeBlockRules(RemA, RemP, LocP, rules, QStringLiteral("blocked all"), &failure) ==
        0)
        main_.ShowNotice(failure);
}

} // namespace varnhold
