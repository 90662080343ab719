#include "gui/frmMain.h"

#include "gui/ConnectionListModel.h"
#include "gui/frmAlert.h"
#include "gui/frmMenu.h"
#include "gui/frmWarnSys.h"
#include "gui/WindowLook.h"
#include "gui/modGeneral.h"
#include "gui/modSystray.h"
#include "gui/frmOptions.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFile>
#include <QHash>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QLayout>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <utility>

namespace varnhold {

namespace {

struct ButtonLayout {
    const char* caption;
    const char* tip;
    const char* image; // empty for a separator
    bool toggle;
};

// The toolbar as laid out, buttons 1 to 8; 3 and 6 are separators.
constexpr std::array<ButtonLayout, 8> kButtons{{
    {"stop", "stop monitoring", "tb-stop", true},
    {"refresh", "refresh the connections list", "tb-refresh", false},
    {"", "", "", false},
    {"all", "show active connections only", "tb-view", true},
    {"options", "show the options form", "tb-options", false},
    {"", "", "", false},
    {"block", "view and edit the blocking list", "tb-block", false},
    {"log", "view the log", "tb-log", false},
}};

// The option that keeps the window's place and size (windowPlaceText).
const QString kPlaceValue = optionName(Option::WindowGeometry);

// The columns' smallest widths; each is at least as wide as its header.
constexpr int kColumnTwips[] = {1440, 1080, 1080, 1920, 900, 1500};

} // namespace

frmMain::frmMain(AppContext& ctx, QWidget* parent)
    : QWidget(parent, Qt::Window), ctx_(ctx), firewall_(ctx), stateNames_(InitStateNames())
{
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("Varnhold Firewall"));
    setUpWindow(this, ctx_.folder);
    setMinimumSize(openingSize());
    setBackgroundRole(QPalette::Midlight);
    setAutoFillBackground(true);

    buildToolbar();

    model_ = new ConnectionListModel(stateNames_, &firewall_.owners(), this);
    ListView1 = new QTableView(this);
    ListView1->setObjectName(QStringLiteral("ListView1"));
    ListView1->setModel(model_);
    ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListView1->setShowGrid(false);
    ListView1->setWordWrap(false);
    ListView1->setContextMenuPolicy(Qt::CustomContextMenu);
    // The connection menu opens on the right button's release, as the list sees it.
    ListView1->viewport()->installEventFilter(this);
    ListView1->verticalHeader()->hide();
    ListView1->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    ListView1->verticalHeader()->setDefaultSectionSize(ListView1->fontMetrics().height() + 4);
    ListView1->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    ListView1->horizontalHeader()->setHighlightSections(false);
    // The last column takes whatever width the others leave.
    ListView1->horizontalHeader()->setStretchLastSection(true);
    for (int column = 0; column < ConnectionListModel::ColumnCount; ++column)
        ListView1->setColumnWidth(column,
                                  std::max(twipsToPixels(kColumnTwips[column]),
                                           ListView1->horizontalHeader()->sectionSizeHint(column)));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 0, 2, 2);
    layout->setSpacing(2);
    layout->addWidget(Toolbar1);
    layout->addWidget(ListView1, 1);
    resize(firstStartSize());

    tmrRefresh = new QTimer(this);
    tmrRefresh->setObjectName(QStringLiteral("tmrRefresh"));
    tmrRefresh->setInterval(250);
    connect(tmrRefresh, &QTimer::timeout, this, [this] { RefreshTable(false); });
    tmrRefresh->start();

    connect(&firewall_, &Firewall::rowsChanged, this, &frmMain::showRows);
    connect(&firewall_, &Firewall::alertRaised, this, &frmMain::openAlert);
    connect(&firewall_, &Firewall::alertShifted, this, &frmMain::alertShifted);
    // Held connections come and go between reads: the list shows them as they wait.
    connect(&firewall_, &Firewall::heldChanged, this,
            [this] { showRows(firewall_.rows(), lastDirections_); });
    connect(&firewall_, &Firewall::notice, this, &frmMain::ShowNotice);
    connect(&firewall_, &Firewall::noticeWithdrawn, this, [this](const QString& message) {
        for (QMessageBox* open : findChildren<QMessageBox*>(QStringLiteral("notice")))
            if (open->text() == message)
                open->close();
    });
    connect(&firewall_, &Firewall::dropRightChanged, this, &frmMain::updateTrayTip);

    tray_ = new modSystray(this);
    connect(tray_, &modSystray::doubleClicked, this, &frmMain::SysTray);
    connect(tray_, &modSystray::contextRequested, this, &frmMain::SysTray2);

    // An IPv6 address is much longer than the column's first width; it is shown whole.
    // Only the items that came in or changed are measured.
    connect(model_, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) {
                fitAddressColumn(ListView1, ConnectionListModel::RemoteIp,
                                 model_->longestRemoteIP(first, last));
            });
    connect(model_, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& topLeft, const QModelIndex& bottomRight) {
                if (topLeft.column() == ConnectionListModel::RemoteIp)
                    fitAddressColumn(ListView1, ConnectionListModel::RemoteIp,
                                     model_->longestRemoteIP(topLeft.row(), bottomRight.row()));
            });
}

frmMain::~frmMain()
{
    for (const QPointer<frmAlert>& window : alertWindows_)
        delete window.data();
    delete warnSys_.data();
    delete menu_;
    delete options_;
}

void frmMain::buildToolbar()
{
    Toolbar1 = new QToolBar(this);
    Toolbar1->setObjectName(QStringLiteral("Toolbar1"));
    Toolbar1->setIconSize(QSize(20, 20));
    Toolbar1->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    Toolbar1->setMovable(false);
    Toolbar1->setFloatable(false);
    for (size_t i = 0; i < kButtons.size(); ++i) {
        const ButtonLayout& layout = kButtons[i];
        const int index = static_cast<int>(i) + 1;
        QAction* action;
        if (!*layout.image) {
            action = Toolbar1->addSeparator();
        } else {
            QIcon icon;
            const QString base = ctx_.file(QStringLiteral("gfx/") + QLatin1String(layout.image));
            // Each image also at twice the size, for screens scaled by 2.
            for (const auto& [suffix, mode] : {std::pair(QStringLiteral(""), QIcon::Normal),
                                               std::pair(QStringLiteral("-hot"), QIcon::Active)}) {
                icon.addFile(base + suffix + QStringLiteral(".png"), QSize(20, 20), mode);
                icon.addFile(base + suffix + QStringLiteral("@2x.png"), QSize(40, 40), mode);
            }
            action = Toolbar1->addAction(icon, QString::fromLatin1(layout.caption));
            action->setToolTip(QString::fromLatin1(layout.tip));
            action->setCheckable(layout.toggle);
        }
        action->setObjectName(QStringLiteral("Button%1").arg(index));
        buttons_[index] = action;
    }
    // A check-style button has flipped its pressed state by the time this is reported.
    connect(Toolbar1, &QToolBar::actionTriggered, this, [this](QAction* action) {
        for (int index = 1; index < static_cast<int>(buttons_.size()); ++index) {
            if (buttons_[index] == action)
                Toolbar1_ButtonClick(index);
        }
    });
}

QSize frmMain::openingSize()
{
    return twipsRect(0, 0, 5895, 4380).size();
}

QSize frmMain::firstStartSize() const
{
    // Every column whole beside the vertical scroll bar, and every toolbar button, as the style
    // draws them once the window is polished.
    ensurePolished();
    // The last column stretches over what the others leave: its own need is its smallest width.
    const int last = ConnectionListModel::ColumnCount - 1;
    int columns = std::max(twipsToPixels(kColumnTwips[last]),
                           ListView1->horizontalHeader()->sectionSizeHint(last));
    for (int column = 0; column < last; ++column)
        columns += ListView1->columnWidth(column);
    const int list =
        columns + 2 * ListView1->frameWidth() +
        ListView1->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, ListView1);
    const QMargins margins = layout()->contentsMargins();
    const int width =
        std::max(list, Toolbar1->sizeHint().width()) + margins.left() + margins.right();
    return openingSize().expandedTo(QSize(width, openingSize().height() * 5 / 4));
}

WindowPlace frmMain::currentPlace() const
{
    // pos() is the frame's corner, geometry() the client area's: their distance is the frame.
    const QPoint frame = geometry().topLeft() - pos();
    const QRect normal = isMaximized() ? normalGeometry() : geometry();
    return WindowPlace{normal.topLeft() - frame, normal.size(), isMaximized()};
}

void frmMain::restorePlace()
{
    std::optional<WindowPlace> place =
        parseWindowPlace(firewall_.settings().value(kPlaceValue));
    if (place)
        place = reachablePlace(*place, openingSize());
    if (!place) {
        const QSize first = firstStartSize();
        resize(first);
        centreOnScreen(this, first);
        return;
    }
    setWindowState(windowState() & ~Qt::WindowMaximized);
    resize(place->size);
    move(place->pos);
    if (place->maximized)
        setWindowState(windowState() | Qt::WindowMaximized);
}

void frmMain::savePlace()
{
    const QString text = windowPlaceText(currentPlace());
    // A place that cannot be stored is not worth a word: the window opens in the middle.
    if (firewall_.settings().value(kPlaceValue) != text)
        firewall_.settings().saveQuietly(kPlaceValue, text);
}

void frmMain::setVisible(bool visible)
{
    if (visible != isVisible()) {
        if (!visible && testAttribute(Qt::WA_WState_Created)) {
            hiddenPlace_ = currentPlace();
            savePlace();
        } else if (visible && hiddenPlace_ && !isMaximized()) {
            // Shown again, the window manager would place the window anew unless it is told
            // where: back where the user left it.
            resize(hiddenPlace_->size);
            move(hiddenPlace_->pos);
        }
    }
    QWidget::setVisible(visible);
}

void frmMain::showView(bool activeOnly)
{
    QAction* view = button(4);
    view->setChecked(activeOnly);
    view->setText(activeOnly ? QStringLiteral("active") : QStringLiteral("all"));
    view->setToolTip(activeOnly ? QStringLiteral("show all connections")
                                : QStringLiteral("show active connections only"));
}

QString frmMain::trayTip() const
{
    const int count = firewall_.alertQueue().AlertCount();
    const QString waiting = count == 0   ? QString()
                            : count == 1 ? QStringLiteral(", 1 alert waits")
                                         : QStringLiteral(", %1 alerts wait").arg(count);
    if (button(1)->text() != QLatin1String("stop"))
        return QStringLiteral("Varnhold Firewall \u2013 stopped") + waiting;
    if (!firewall_.canDrop())
        return QStringLiteral("Varnhold Firewall \u2013 cannot drop connections") + waiting;
    return QStringLiteral("Varnhold Firewall \u2013 monitoring") + waiting;
}

void frmMain::updateTrayPicture()
{
    const bool stopped = button(1)->text() != QLatin1String("stop");
    tray_->setPicture(stopped ? stoppedIcon(ctx_.folder) : windowIcon());
}

void frmMain::updateTrayTip()
{
    tray_->setTip(trayTip());
}

void frmMain::Toolbar1_ButtonClick(int index)
{
    switch (index) {
    case 1: {
        QAction* monitor = button(1);
        if (monitor->text() == QLatin1String("stop")) {
            monitor->setText(QStringLiteral("stopped"));
            monitor->setToolTip(QStringLiteral("resume monitoring"));
            tmrRefresh->stop();
            firewall_.setMonitoring(false);
        } else {
            monitor->setText(QStringLiteral("stop"));
            monitor->setToolTip(QStringLiteral("stop monitoring"));
            firewall_.setMonitoring(true);
            tmrRefresh->start();
        }
        updateTrayTip();
        updateTrayPicture();
        break;
    }
    case 2:
        RefreshTable(false);
        break;
    case 4: {
        // The button is pressed while the list shows active connections only, and its caption
        // names the view shown.
        QAction* view = button(4);
        showView(view->isChecked());
        RefreshTable(true);
        firewall_.settings().saveSwitch(Option::ActiveOnly, view->isChecked());
        break;
    }
    case 5:
        options()->showTab(2);
        break;
    case 7:
        options()->showTab(0);
        break;
    case 8:
        options()->showTab(1);
        break;
    default:
        break;
    }
}

bool frmMain::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ListView1->viewport() && event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::RightButton && model_->rowCount() > 0)
            menu()->mnuConn->exec(mouse->globalPosition().toPoint());
    }
    return QWidget::eventFilter(watched, event);
}

void frmMain::closeEvent(QCloseEvent* event)
{
    // The program lives on in the tray; only the exit confirmation ends it.
    event->ignore();
    if (!tray_->trayAvailable()) {
        // Hidden without a tray, the window could never be shown again: closing it offers to
        // quit instead, through the exit confirmation, and "no" leaves it open.
        menu()->mnuExit->trigger();
        return;
    }
    if (!firewall_.settings().isOn(Option::NoTrayNotice)) {
        if (!warnSys_)
            warnSys_ = new frmWarnSys(firewall_.settings(), ctx_.folder);
        warnSys_->show();
    }
    hide();
}

void frmMain::SysTray()
{
    if (isVisible()) {
        hide();
        return;
    }
    show();
    RestoreWindow(this, -1);
}

void frmMain::SysTray2()
{
    menu()->mnuMain->exec(QCursor::pos());
}

frmWarnSys* frmMain::warnSys() const
{
    return warnSys_;
}

void frmMain::setEndTimer(QTimer* timer)
{
    endTimer_ = timer;
    // The tick ends the program at once: a refresh whose handler lets events run acts no
    // further, and nothing queued behind it runs.
    connect(timer, &QTimer::timeout, this, [this] {
        firewall_.end();
        tmrRefresh->stop();
    });
}

QTimer* frmMain::endTimer() const
{
    return endTimer_;
}

frmMenu* frmMain::menu()
{
    if (!menu_) {
        menu_ = new frmMenu(firewall_, ListView1, model_, this);
        connect(menu_, &frmMenu::endRequested, this, &frmMain::EndProgram);
    }
    return menu_;
}

void frmMain::EndProgram()
{
    if (testAttribute(Qt::WA_WState_Created))
        savePlace();
    // The tray hears of the unhooking and the icon's removal before the program ends.
    tray_->UnhookWindow();
    QCoreApplication::processEvents();
    tray_->TrayRemove();
    QCoreApplication::processEvents();
    if (endTimer_)
        endTimer_->start();
}

void frmMain::Load()
{
    // The splash shown just before is painted while the lists load.
    QCoreApplication::processEvents();
    stateNames_ = InitStateNames();
    LoadStartupLists();
    // The hook goes in before the icon, so the icon never answers without it.
    tray_->HookWindow(this);
    tray_->TrayAdd(this, windowIcon(), trayTip());
    RefreshTable(false);
    restorePlace();
    show();
}

void frmMain::LoadStartupLists()
{
    options()->LoadLog();
    showView(true);
    RefreshTable(true);
    // The rule lists are read when the Block page is first shown: a key may hold 100,000 rules.
}

void frmMain::showRows(const std::vector<TcpRow>& rows, const std::vector<Direction>& directions)
{
    // The list follows the read item by item, so the selection stays on the connection the user
    // chose, wherever it now stands, and the commands of the connection menu act on it. When the
    // current item leaves, the view selects a neighbour in its place: that connection was never
    // chosen, so nothing is selected then.
    QItemSelectionModel* selection = ListView1->selectionModel();
    const auto selectedSocket = [&]() -> std::optional<SocketIdentity> {
        const QModelIndexList selected = selection->selectedRows();
        if (selected.isEmpty())
            return std::nullopt;
        return SocketIdentity(model_->tableRow(selected.front().row()));
    };
    const std::optional<SocketIdentity> chosen = selectedSocket();
    if (&directions != &lastDirections_)
        lastDirections_ = directions;
    const std::vector<Firewall::HeldEntry> held = firewall_.heldConnections();
    if (held.empty()) {
        model_->update(rows, directions, button(4)->text() == QLatin1String("all"));
    } else {
        // A held outgoing connection's row is shown as held; an incoming one has no row yet and
        // is listed after the read's rows, with its listener's program.
        shownRows_ = rows;
        shownDirections_ = directions;
        QHash<SocketIdentity, size_t> at;
        for (size_t i = 0; i < shownRows_.size(); ++i)
            at.insert(SocketIdentity(shownRows_[i]), i);
        for (const Firewall::HeldEntry& entry : held) {
            const auto found = at.constFind(SocketIdentity(entry.row));
            if (found != at.cend()) {
                shownRows_[*found].state = ConnectionListModel::HeldState;
            } else if (entry.direction == Direction::Incoming) {
                shownRows_.push_back(entry.row);
                shownRows_.back().state = ConnectionListModel::HeldState;
                shownDirections_.push_back(entry.direction);
            }
        }
        model_->update(shownRows_, shownDirections_, button(4)->text() == QLatin1String("all"));
    }
    followAlerts(rows);
    if (selectedSocket() == chosen)
        return;
    selection->clearSelection();
    for (int row = 0; chosen && row < model_->rowCount(); ++row) {
        if (SocketIdentity(model_->tableRow(row)) == *chosen) {
            // Only the selection: moving the current item would scroll the list to it.
            selection->select(model_->index(row, 0),
                              QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            break;
        }
    }
}

void frmMain::openAlert(const QString& RemA, const QString& RemP, const QString& LocP,
                        Direction direction, int slot, const SocketOwner& owner,
                        const TcpRow& row)
{
    std::erase_if(alertWindows_, [](const QPointer<frmAlert>& w) { return w.isNull(); });
    // Each new alert goes where it covers none of those that wait.
    std::vector<QRect> others;
    for (const QPointer<frmAlert>& open : alertWindows_) {
        if (open->isVisible())
            others.push_back(open->frameGeometry());
    }
    auto* window = new frmAlert(firewall_);
    window->RemA = RemA;
    window->RemP = RemP;
    window->LocP = LocP;
    window->outgoing = direction == Direction::Outgoing;
    window->directionKnown = direction != Direction::Unknown;
    window->owner = owner;
    window->row = row;
    window->t = slot;
    window->b_Type = 1;
    alertWindows_.emplace_back(window);
    window->Load(others);
    updateTrayTip();
}

void frmMain::alertShifted(int t)
{
    std::erase_if(alertWindows_, [](const QPointer<frmAlert>& w) { return w.isNull(); });
    for (const QPointer<frmAlert>& window : alertWindows_) {
        if (window->t > t)
            --window->t;
    }
    updateTrayTip();
}

void frmMain::followAlerts(const std::vector<TcpRow>& rows)
{
    std::erase_if(alertWindows_, [](const QPointer<frmAlert>& w) { return w.isNull(); });
    if (alertWindows_.empty())
        return;
    QHash<SocketIdentity, uint32_t> states;
    states.reserve(qsizetype(rows.size()));
    for (const TcpRow& row : rows)
        states.insert(SocketIdentity(row), row.state);
    for (const QPointer<frmAlert>& window : alertWindows_) {
        const auto found = states.constFind(SocketIdentity(window->row));
        window->followConnection(found == states.cend() ? std::nullopt
                                                        : std::optional<uint32_t>(*found));
    }
}

frmOptions* frmMain::options()
{
    if (!options_) {
        // The options window belongs to this one, so it has no taskbar entry of its own.
        options_ = new frmOptions(firewall_, this);
        connect(options_, &frmOptions::problem, this, &frmMain::ShowNotice);
    }
    return options_;
}

void frmMain::ShowNotice(const QString& message)
{
    // One window per distinct message; it does not block the program.
    for (QMessageBox* open : findChildren<QMessageBox*>(QStringLiteral("notice"))) {
        if (open->text() == message && open->isVisible())
            return;
    }
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Varnhold Firewall"),
                                message, QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("notice"));
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
    // In front of the main window, which may have been shown in the same moment.
    box->raise();
    box->activateWindow();
}

} // namespace varnhold
