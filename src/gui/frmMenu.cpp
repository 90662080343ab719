/*
 * Builds the tray menu and the connection menu and turns their commands into calls on the firewall
 * engine. A connection command looks up the selected row when it is triggered, reads that row's
 * texts from the list model and passes them on, so no selection is kept between clicks. Blocking
 * goes through the engine's rule store and disconnecting through its drop call. Exit only opens a
 * confirmation window, whose endRequested signal is passed on as this widget's own for the owner
 * to act on.
 */
#include "gui/frmMenu.h"

#include "core/Firewall.h"
#include "gui/ConnectionListModel.h"
#include "gui/frmWarnExit.h"
#include "gui/modGeneral.h"
#include "core/modReg.h"

#include <QAction>
#include <QItemSelectionModel>
#include <QMenu>
#include <QTableView>
#include <vector>

namespace varnhold {

frmMenu::frmMenu(Firewall& firewall, QTableView* list, ConnectionListModel* model,
                 QWidget* mainWindow)
    : QWidget(nullptr), firewall_(firewall), list_(list), model_(model), mainWindow_(mainWindow)
{
    setObjectName(QStringLiteral("frmMenu"));
    setWindowTitle(QStringLiteral("Varnhold Firewall"));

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

    // Both menus are children of this widget and are destroyed with it, together with their
    // actions.
    mnuMain = new QMenu(this);
    mnuMain->setObjectName(QStringLiteral("mnuMain"));
    mnuOpen = item(mnuMain, "mnuOpen", "&Open");
    mnuSep = separator(mnuMain, "mnuSep");
    mnuExit = item(mnuMain, "mnuExit", "E&xit");

    mnuConn = new QMenu(this);
    mnuConn->setObjectName(QStringLiteral("mnuConn"));
    mnuDis = item(mnuConn, "mnuDis", "Disconnect (don't block)");
    mnuSep2 = separator(mnuConn, "mnuSep2");
    mnuBlockAll = item(mnuConn, "mnuBlockAll", "Block All");
    mnuBlockIP = item(mnuConn, "mnuBlockIP", "Block IP");
    mnuBlockRP = item(mnuConn, "mnuBlockRP", "Block Remote Port");
    mnuBlockLP = item(mnuConn, "mnuBlockLP", "Block Local Port");
    mnuBlockApp = item(mnuConn, "mnuBlockApp", "Block Program");

    connect(mnuOpen, &QAction::triggered, this, &frmMenu::mnuOpen_Click);
    connect(mnuExit, &QAction::triggered, this, &frmMenu::mnuExit_Click);
    connect(mnuDis, &QAction::triggered, this, &frmMenu::mnuDis_Click);
    // The arguments are switches rather than values: any non-zero number asks for that kind of
    // rule. (-1, 0, 0) asks for the address alone.
    connect(mnuBlockAll, &QAction::triggered, this, [this] { BlockList(-1, -1, -1); });
    connect(mnuBlockIP, &QAction::triggered, this, [this] { BlockList(-1, 0, 0); });
    connect(mnuBlockRP, &QAction::triggered, this, [this] { BlockList(0, -1, 0); });
    connect(mnuBlockLP, &QAction::triggered, this, [this] { BlockList(0, 0, -1); });
    connect(mnuBlockApp, &QAction::triggered, this, &frmMenu::BlockProgram);
    // The port commands offer no rule for the selected connection's throwaway port, and the
    // program command none for a program that is not known.
    connect(mnuConn, &QMenu::aboutToShow, this, [this] {
        // Worked out at each opening, because the selection may have changed since the last one.
        // Without a selected row the direction counts as Unknown; a port command chosen then still
        // ends in BlockList, which returns when there is no row.
        const std::optional<int> listRow = selectedRow();
        const Direction direction = listRow ? model_->direction(*listRow) : Direction::Unknown;
        mnuBlockRP->setEnabled(remotePortIsService(direction));
        mnuBlockLP->setEnabled(localPortIsService(direction));
        // The row test must come first: it keeps an empty optional from being dereferenced.
        mnuBlockApp->setEnabled(listRow && programRuleName(model_->owner(*listRow)));
    });
}

frmMenu::~frmMenu()
{
    // The confirmation was given no parent here, so it is deleted by hand. If its close box
    // already unloaded it, the QPointer is null and the delete does nothing.
    delete warnExit_.data();
}

frmWarnExit* frmMenu::warnExit() const
{
    return warnExit_;
}

void frmMenu::mnuOpen_Click()
{
    // Read before show(), so that the choice below rests on the state the window was left in.
    const Qt::WindowStates state = mainWindow_->windowState();
    mainWindow_->show();
    // Window states are flags that can be combined, such as minimized and maximized together,
    // hence the mask instead of a comparison.
    if (state & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen))
        RestoreWindow(mainWindow_, -1);
    else
        mainWindow_->setWindowState(Qt::WindowNoState);
}

void frmMenu::mnuExit_Click()
{
    // The confirmation is loaded on first use and again after its close box unloaded it.
    if (!warnExit_) {
        warnExit_ = new frmWarnExit(firewall_.settings(), firewall_.context().folder);
        // Connected before Load(), so a signal raised during loading would be passed on too.
        connect(warnExit_, &frmWarnExit::endRequested, this, &frmMenu::endRequested);
        warnExit_->Load();
    }
    warnExit_->show();
}

std::optional<int> frmMenu::selectedRow() const
{
    const QItemSelectionModel* selection = list_->selectionModel();
    // A view has no selection model until it is given a model.
    if (!selection)
        return std::nullopt;
    const QModelIndexList rows = selection->selectedRows();
    // Only the first selected row counts. Its number is used directly as a row of model_, so the
    // view has to show that model in the same order. With 5 rows, 0 to 4 pass and 5 is refused.
    if (rows.isEmpty() || rows.front().row() >= model_->rowCount())
        return std::nullopt;
    return rows.front().row();
}

void frmMenu::mnuDis_Click()
{
    const std::optional<int> listRow = selectedRow();
    if (!listRow)
        return;
    const ConnectionListModel& list = *model_;
    // The drop names the selected connection by its own addresses and ports.
    const TcpRow row = list.tableRow(*listRow);
    firewall_.dropConnection(list.text(*listRow, ConnectionListModel::RemoteIp),
                         list.text(*listRow, ConnectionListModel::RemotePort),
                         list.text(*listRow, ConnectionListModel::LocalPort), row,
                         QStringLiteral("disconnected connection (no block)"),
                         QStringLiteral("failed to disconnect connection (no block)"));
}

void frmMenu::BlockList(int ra, int rp, int lp)
{
    const std::optional<int> listRow = selectedRow();
    if (!listRow)
        return;
    const ConnectionListModel& list = *model_;
    // All values are taken before anything is stored, because storing refreshes the list and the
    // row number may then mean another connection.
    const QString RemA = list.text(*listRow, ConnectionListModel::RemoteIp);
    const QString RemP = list.text(*listRow, ConnectionListModel::RemotePort);
    const QString LocP = list.text(*listRow, ConnectionListModel::LocalPort);
    const Direction direction = list.direction(*listRow);

    // A port rule is stored for the connection's service port only, never its throwaway one.
    std::vector<Rule> rules;
    // For an outgoing connection, (-1, -1, -1) gives an address rule and a remote port rule; (0,
    // 0, -1) gives none and ends at the empty check.
    if (ra)
        rules.push_back({kBlockIpKey, RemA});
    if (rp && remotePortIsService(direction))
        rules.push_back({kBlockRpKey, RemP});
    if (lp && localPortIsService(direction))
        rules.push_back({kBlockLpKey, LocP});
    if (rules.empty())
        return;
    QString failure;
    if (firewall_.storeRules(RemA, RemP, LocP, rules, QStringLiteral("blocked all"), &failure) == 0)
        firewall_.tell(failure);
}

void frmMenu::BlockProgram()
{
    const std::optional<int> listRow = selectedRow();
    if (!listRow)
        return;
    const ConnectionListModel& list = *model_;
    // Checked again although the menu disables the command, since this method is public and can be
    // called without the menu.
    const std::optional<QString> program = programRuleName(list.owner(*listRow));
    if (!program)
        return;
    QString failure;
    // The rule brings its own log text as its third field, whereas BlockList passes one text for
    // all its rules.
    if (firewall_.storeRules(list.text(*listRow, ConnectionListModel::RemoteIp),
                             list.text(*listRow, ConnectionListModel::RemotePort),
                             list.text(*listRow, ConnectionListModel::LocalPort),
                             {{kBlockAppKey, *program, QStringLiteral("blocked program")}},
                             QString(), &failure) == 0)
        firewall_.tell(failure);
}

} // namespace varnhold
