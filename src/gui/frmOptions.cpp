#include "gui/frmOptions.h"

#include "core/Firewall.h"
#include "gui/LogModel.h"
#include "gui/LogPage.h"
#include "gui/OptionsPage.h"
#include "gui/WindowLook.h"
#include "gui/modGeneral.h"

#include <QBoxLayout>
#include <QCloseEvent>
#include <QFileDialog>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>

namespace varnhold {

namespace {

// The window's laid-out size.
QSize windowSize()
{
    return twipsRect(0, 0, 6735, 5340).size();
}

} // namespace

frmOptions::frmOptions(Firewall& firewall, QWidget* parent)
    // A dialog of the main window: it has no taskbar entry of its own.
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                          Qt::WindowCloseButtonHint),
      firewall_(firewall), model_(new LogModel(this))
{
    setObjectName(QStringLiteral("frmOptions"));
    setWindowTitle(QStringLiteral("Varnhold Firewall - Options"));
    setUpWindow(this, firewall_.context().folder);
    keepOffTaskbar(this);
    askForProgram = [this] {
        // Links are followed by the page itself, which says where one led.
        return QFileDialog::getOpenFileName(this, QStringLiteral("Block a program"),
                                            QStringLiteral("/usr/bin"), QString(), nullptr,
                                            QFileDialog::DontResolveSymlinks);
    };
    buildPages();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(SSTab1);
    // The laid-out size is the smallest; a larger font makes it larger.
    layout->activate();
    setMinimumSize(windowSize().expandedTo(layout->totalMinimumSize()));
    resize(windowSize().expandedTo(layout->totalSizeHint()));

    EventLogWriter& log = firewall_.log();
    connect(&log, &EventLogWriter::entryAdded, model_, &LogModel::appendRow);
    connect(&log, &EventLogWriter::cleared, model_, &LogModel::clear);

    loading_ = true;
    optionsPage_->Form_Load();
    loading_ = false;
}

frmOptions::~frmOptions() = default;

void frmOptions::buildPages()
{
    SSTab1 = new QTabWidget(this);
    SSTab1->setObjectName(QStringLiteral("SSTab1"));
    blockPage_ = new BlockPage(
        firewall_, [this] { return askForProgram ? askForProgram() : QString(); }, this);
    logPage_ = new LogPage(firewall_.log(), *model_, firewall_.settings(), this);
    optionsPage_ = new OptionsPage(firewall_, this);
    SSTab1->addTab(blockPage_, QStringLiteral("Block"));
    SSTab1->addTab(logPage_, QStringLiteral("Log"));
    SSTab1->addTab(optionsPage_, QStringLiteral("Options"));
    connect(blockPage_, &BlockPage::problem, this, &frmOptions::reportProblem);

    BlockPage& block = *blockPage_;
    SSTab2 = block.SSTab2;
    lstIP = block.lstIP;
    lstRemP = block.lstRemP;
    lstLocP = block.lstLocP;
    lstApp = block.lstApp;
    txtFilter = block.txtFilter;
    Command3 = block.Command3;
    cmdToggle = block.cmdToggle;
    txtAdd = block.txtAdd;
    cmdBrowse = block.cmdBrowse;
    Command2 = block.Command2;
    lblAddProblem = block.lblAddProblem;
    lstLog = logPage_->lstLog;
    Command1 = logPage_->Command1;
    lblLogState = logPage_->lblLogState;
    OptionsPage& options = *optionsPage_;
    Picture1 = options.Picture1;
    Check1 = options.Check1;
    Check2 = options.Check2;
    Check3 = options.Check3;
    Frame1 = options.Frame1;
    Slider1 = options.Slider1;
    Image1 = options.Image1;
    lblTitle = options.lblTitle;
    lblDes = options.lblDes;
    Picture2 = options.Picture2;
}

void frmOptions::reportProblem(const QString& message)
{
    if (loading_) {
        // During construction nobody can be connected yet: tell them once they can listen.
        QTimer::singleShot(0, this, [this, message] { emit problem(message); });
        return;
    }
    emit problem(message);
}

bool frmOptions::autoAccept() const
{
    return firewall_.settings().autoAccept();
}

SecurityLevel frmOptions::level() const
{
    return firewall_.settings().level();
}

void frmOptions::programChosen(const QString& path)
{
    blockPage_->programChosen(path);
}

void frmOptions::LoadBlockLists()
{
    blockPage_->LoadBlockLists();
}

bool frmOptions::AddLogEntry(const QString& address, const QString& remotePort,
                             const QString& localPort, const QString& info)
{
    return firewall_.log().add(address, remotePort, localPort, info);
}

qsizetype frmOptions::LoadLog()
{
    // However long the log, the newest records alone are held while it is read.
    LogRows rows;
    const LogReadResult result = firewall_.log().load([&](const LogFields& fields) {
        rows.append(fields);
        if (rows.size() > model_->mostRows())
            rows.keepNewest(model_->maxRows());
    });
    model_->appendRows(std::move(rows));
    return result.records;
}

void frmOptions::showTab(int index)
{
    if (isMinimized()) {
        showNormal();
    } else if (!isVisible()) {
        const QScreen* screen = this->screen();
        if (const QWidget* main = parentWidget(); main && main->isVisible())
            screen = main->screen();
        // Wide enough that the log's columns are all in view, as far as the screen allows.
        if (screen && !isMaximized()) {
            const int columns = logPage_->columnsWidth();
            if (columns > width())
                resize(std::min(columns, screen->availableGeometry().width() * 9 / 10), height());
        }
        // Beside the main window, so it does not hide the connections.
        if (const QWidget* main = parentWidget(); screen && main && main->isVisible())
            move(placeBeside(main->frameGeometry(), frameGeometry().size(),
                             screen->availableGeometry()));
        show();
    }
    raise();
    activateWindow();
    SSTab1->setCurrentIndex(index);
    if (index == 1)
        logPage_->scrollToEnd();
}

void frmOptions::closeEvent(QCloseEvent* event)
{
    // The window is loaded once for the program's life: keep it.
    hide();
    event->ignore();
}

} // namespace varnhold
