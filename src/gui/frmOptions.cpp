#include "gui/frmOptions.h"

#include "core/Firewall.h"
#include "gui/MessageBox.h"
#include "gui/WindowLook.h"
#include "gui/modGeneral.h"
#include "gui/modSystray.h"
#include "gui/LogModel.h"
#include "core/modNetstat.h"
#include "core/modReg.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <cmath>
#include <utility>
#include <vector>

namespace varnhold {

namespace {

// A page of a tabbed container whose controls are placed in the container's coordinates, so
// they keep their places whatever the height of the tab row.
class ContainerPage final : public QWidget {
public:
    explicit ContainerPage(QWidget* container) : container_(container) {}

    void place(QWidget* control, const QRect& inContainer)
    {
        control->setParent(this);
        places_.emplace_back(control, inContainer);
        arrange();
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        arrange();
    }
    void moveEvent(QMoveEvent* event) override
    {
        QWidget::moveEvent(event);
        arrange();
    }
    void showEvent(QShowEvent* event) override
    {
        QWidget::showEvent(event);
        arrange();
    }

private:
    void arrange()
    {
        const QPoint offset =
            container_->isAncestorOf(this) ? mapTo(container_, QPoint(0, 0)) : QPoint(0, 0);
        for (const auto& [control, rect] : places_)
            control->setGeometry(rect.translated(-offset));
    }

    QWidget* container_;
    std::vector<std::pair<QWidget*, QRect>> places_;
};

struct Level {
    const char* title;
    const char* description;
};

const Level kLevels[] = {
    {"High Security",
     "all attempted connections were any 3 criteria does not have a rule, comes up with an alert. "
     "only needed when a hacker is believed to be present in the system"},
    {"Medium Security",
     "only alerts when all 3 criteria have no rule. recommended for most systems"},
    {"Low Security",
     "all connections are let through. rules are ignored exept for on an IP based level. ports "
     "are only affected when a trajan is susspected (not added yet)"},
};

// The picture at `path` in the label, the label sized to it; without a picture the label keeps
// the size given.
QRect showPicture(QLabel* label, const QString& path, const QRect& place)
{
    const QPixmap picture(path);
    if (picture.isNull())
        return place;
    label->setPixmap(picture);
    return QRect(place.topLeft(), picture.size());
}

// Numeric as the user's regional number format reads it: sign, decimals, exponent and
// surrounding spaces accepted.
bool isNumeric(const QString& text)
{
    bool ok = false;
    const double value = QLocale::system().toDouble(text.trimmed(), &ok);
    return ok && std::isfinite(value);
}

} // namespace

frmOptions::frmOptions(Firewall& firewall, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      firewall_(firewall), model_(new LogModel(this))
{
    setObjectName(QStringLiteral("frmOptions"));
    setWindowTitle(QStringLiteral("Varnhold Firewall - Options"));
    setUpWindow(this, firewall_.context().folder);
    setFixedSize(twipsToPixels(6735), twipsToPixels(5340));
    buildControls();

    EventLogWriter& log = firewall_.log();
    connect(&log, &EventLogWriter::entryAdded, model_, &LogModel::appendRow);
    connect(&log, &EventLogWriter::cleared, model_, &LogModel::clear);
    connect(&log, &EventLogWriter::usability, this, &frmOptions::showLogState);
    connect(&firewall_.rules(), &RuleStore::changed, this, [this] {
        if (listsLoaded_)
            LoadBlockLists();
    });

    loading_ = true;
    Form_Load();
    loading_ = false;
}

frmOptions::~frmOptions() = default;

void frmOptions::buildControls()
{
    SSTab1 = new QTabWidget(this);
    SSTab1->setObjectName(QStringLiteral("SSTab1"));
    SSTab1->setGeometry(twipsRect(60, 60, 6615, 5235));
    auto* blockPage = new ContainerPage(SSTab1);
    auto* logPage = new ContainerPage(SSTab1);
    auto* optionsPage = new ContainerPage(SSTab1);
    SSTab1->addTab(blockPage, QStringLiteral("Block"));
    SSTab1->addTab(logPage, QStringLiteral("Log"));
    SSTab1->addTab(optionsPage, QStringLiteral("Options"));

    // Page "Block"
    SSTab2 = new QTabWidget;
    SSTab2->setObjectName(QStringLiteral("SSTab2"));
    blockPage->place(SSTab2, twipsRect(150, 480, 6315, 4215));
    struct ListPage {
        QListWidget** list;
        const char* name;
        const char* caption;
    };
    const ListPage listPages[] = {{&lstIP, "lstIP", "IP"},
                                  {&lstRemP, "lstRemP", "Remote Port"},
                                  {&lstLocP, "lstLocP", "Local Port"}};
    for (const ListPage& entry : listPages) {
        auto* page = new ContainerPage(SSTab2);
        auto* list = new QListWidget;
        list->setObjectName(QLatin1String(entry.name));
        list->setSelectionMode(QAbstractItemView::SingleSelection);
        list->setSortingEnabled(false);
        page->place(list, twipsRect(120, 480, 6075, 3570));
        SSTab2->addTab(page, QLatin1String(entry.caption));
        *entry.list = list;
    }
    Command3 = new QPushButton(QStringLiteral("remove"));
    Command3->setObjectName(QStringLiteral("Command3"));
    blockPage->place(Command3, twipsRect(150, 4800, 1575, 315));
    txtAdd = new QLineEdit;
    txtAdd->setObjectName(QStringLiteral("txtAdd"));
    blockPage->place(txtAdd, twipsRect(1950, 4800, 2835, 315));
    Command2 = new QPushButton(QStringLiteral("add"));
    Command2->setObjectName(QStringLiteral("Command2"));
    blockPage->place(Command2, twipsRect(4830, 4800, 1575, 315));

    // Page "Log": a table over a compact model, since the log may hold a million rows.
    lstLog = new QTableView;
    lstLog->setObjectName(QStringLiteral("lstLog"));
    lstLog->setModel(model_);
    lstLog->setShowGrid(false);
    lstLog->setFrameShadow(QFrame::Plain);
    lstLog->setSelectionBehavior(QAbstractItemView::SelectRows);
    lstLog->setSelectionMode(QAbstractItemView::SingleSelection);
    lstLog->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lstLog->setWordWrap(false);
    lstLog->setTabKeyNavigation(false);
    lstLog->setCornerButtonEnabled(false);
    lstLog->setSortingEnabled(false);
    QHeaderView* rowsHeader = lstLog->verticalHeader();
    rowsHeader->hide();
    rowsHeader->setSectionResizeMode(QHeaderView::Fixed);
    rowsHeader->setMinimumSectionSize(1);
    rowsHeader->setDefaultSectionSize(QFontMetrics(font()).height() + 2);
    QHeaderView* columnsHeader = lstLog->horizontalHeader();
    columnsHeader->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    columnsHeader->setHighlightSections(false);
    columnsHeader->setStretchLastSection(false);
    const int widths[LogModel::kColumns] = {1440, 1440, 720, 720, 1760};
    for (int column = 0; column < LogModel::kColumns; ++column)
        lstLog->setColumnWidth(column, twipsToPixels(widths[column]));
    logPage->place(lstLog, twipsRect(120, 420, 6375, 4335));
    // The "IP" column widens to show every address whole, IPv6 ones included.
    const auto fitIpColumn = [this] {
        fitAddressColumn(lstLog, 1, qsizetype(model_->rows().longestAddress()));
    };
    connect(model_, &QAbstractItemModel::rowsInserted, this, fitIpColumn);
    connect(model_, &QAbstractItemModel::modelReset, this, fitIpColumn);
    Command1 = new QPushButton(QStringLiteral("clear log"));
    Command1->setObjectName(QStringLiteral("Command1"));
    logPage->place(Command1, twipsRect(4560, 4800, 1995, 315));
    lblLogState = new QLabel;
    lblLogState->setObjectName(QStringLiteral("lblLogState"));
    lblLogState->setWordWrap(true);
    logPage->place(lblLogState, twipsRect(120, 4770, 4380, 390));
    lblLogState->hide();

    // Page "Options"
    Picture1 = new QLabel;
    Picture1->setObjectName(QStringLiteral("Picture1"));
    optionsPage->place(Picture1, showPicture(Picture1, firewall_.context().file(QStringLiteral("gfx/banner.gif")),
                                             twipsRect(180, 540, 4680, 675)));
    Check1 = new QCheckBox(QStringLiteral("auto accept network traffic (subnets 192.168.x.x , "
                                          "10.x.x.x)"));
    Check1->setObjectName(QStringLiteral("Check1"));
    optionsPage->place(Check1, twipsRect(180, 1620, 6255, 195));
    Check2 = new QCheckBox(QStringLiteral("warn when Varnhold Firewall is put in the system tray"));
    Check2->setObjectName(QStringLiteral("Check2"));
    optionsPage->place(Check2, twipsRect(180, 1980, 6255, 195));
    Check3 = new QCheckBox(QStringLiteral("warn when Varnhold  Personal Firewall is exiting"));
    Check3->setObjectName(QStringLiteral("Check3"));
    optionsPage->place(Check3, twipsRect(180, 2340, 6255, 195));

    Frame1 = new QGroupBox(QStringLiteral("security level"));
    Frame1->setObjectName(QStringLiteral("Frame1"));
    optionsPage->place(Frame1, twipsRect(180, 2700, 6195, 2355));
    Slider1 = new QSlider(Qt::Vertical, Frame1);
    Slider1->setObjectName(QStringLiteral("Slider1"));
    Slider1->setRange(1, 3);
    Slider1->setSingleStep(1);
    Slider1->setPageStep(1);
    Slider1->setTickPosition(QSlider::TicksRight);
    Slider1->setTickInterval(1);
    // Position 1 at the top, and the Up key and the wheel move the handle up.
    Slider1->setInvertedAppearance(true);
    Slider1->setInvertedControls(true);
    Slider1->setGeometry(twipsRect(120, 240, 630, 1995));
    Image1 = new QLabel(Frame1);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(showPicture(Image1, firewall_.context().file(QStringLiteral("gfx/level-small.png")),
                                    twipsRect(780, 240, 240, 240)));
    lblTitle = new QLabel(Frame1);
    lblTitle->setObjectName(QStringLiteral("lblTitle"));
    QFont bold = font();
    bold.setBold(true);
    lblTitle->setFont(bold);
    lblTitle->move(twipsRect(1080, 240, 0, 0).topLeft());
    lblDes = new QLabel(Frame1);
    lblDes->setObjectName(QStringLiteral("lblDes"));
    lblDes->setWordWrap(true);
    lblDes->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblDes->setGeometry(twipsRect(1140, 480, 4155, 1755));
    Picture2 = new QLabel(Frame1);
    Picture2->setObjectName(QStringLiteral("Picture2"));
    Picture2->setGeometry(showPicture(Picture2, firewall_.context().file(QStringLiteral("gfx/level.gif")),
                                      twipsRect(3480, 1080, 2700, 1290)));
    // Picture2 overlaps the description's box; the text stays readable above it.
    lblDes->raise();

    connect(Check1, &QCheckBox::toggled, this, &frmOptions::Check1_Click);
    connect(Check2, &QCheckBox::toggled, this, &frmOptions::Check2_Click);
    connect(Check3, &QCheckBox::toggled, this, &frmOptions::Check3_Click);
    connect(Command1, &QPushButton::clicked, this, &frmOptions::Command1_Click);
    connect(Command2, &QPushButton::clicked, this, &frmOptions::Command2_Click);
    connect(Command3, &QPushButton::clicked, this, &frmOptions::Command3_Click);
}

void frmOptions::Form_Load()
{
    Settings& settings = firewall_.settings();
    // Ticking a box runs its click handling, which writes the box's state back.
    if (settings.autoAccept())
        Check1->setChecked(true);
    if (settings.value(QStringLiteral("warnsys")) != QLatin1String("1"))
        Check2->setChecked(true);
    if (settings.value(QStringLiteral("warnexit")) != QLatin1String("1"))
        Check3->setChecked(true);

    if (settings.value(QStringLiteral("seclvl")).isEmpty())
        settings.save(QStringLiteral("seclvl"), QStringLiteral("2"));
    // A level edited by hand to anything but 1, 2 or 3 counts as Medium; the change handling
    // below stores it so.
    {
        const QSignalBlocker blocker(Slider1);
        Slider1->setValue(settings.level());
    }
    Slider1_Change();
    connect(Slider1, &QSlider::valueChanged, this, &frmOptions::Slider1_Change);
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

int frmOptions::level() const
{
    return firewall_.settings().level();
}

void frmOptions::Check1_Click()
{
    firewall_.settings().setAutoAccept(Check1->checkState() == Qt::Checked);
}

void frmOptions::Check2_Click()
{
    firewall_.settings().save(QStringLiteral("warnsys"),
               Check2->checkState() == Qt::Checked ? QStringLiteral("0") : QStringLiteral("1"));
}

void frmOptions::Check3_Click()
{
    firewall_.settings().save(QStringLiteral("warnexit"),
               Check3->checkState() == Qt::Checked ? QStringLiteral("0") : QStringLiteral("1"));
}

void frmOptions::Slider1_Change()
{
    const int position = Slider1->value();
    if (position >= 1 && position <= 3) {
        const Level& level = kLevels[position - 1];
        lblTitle->setText(QLatin1String(level.title));
        lblTitle->adjustSize();
        lblDes->setText(QLatin1String(level.description));
    }
    firewall_.settings().setLevel(position);
}

void frmOptions::Command2_Click()
{
    const int tab = SSTab2->currentIndex();
    if (tab < 0 || tab > 2)
        return;
    // An address is stored in the form the connection check names it, so that it matches.
    const QString text = tab == 0 ? CanonicalIPText(txtAdd->text()) : txtAdd->text();
    if (tab != 0 && !isNumeric(text))
        return;
    const QString keys[] = {kBlockIpKey, kBlockRpKey, kBlockLpKey};
    QListWidget* const lists[] = {lstIP, lstRemP, lstLocP};
    RuleStore& rules = firewall_.rules();
    if (!rules.set(keys[tab], text, QStringLiteral("1"))) {
        reportProblem(QStringLiteral("The block rule for \"%1\" could not be stored, so it was not "
                                     "added. %2")
                          .arg(text, rules.problem()));
        return;
    }
    // Once loaded, the list has followed the store already.
    if (!listsLoaded_)
        lists[tab]->addItem(text);
    txtAdd->clear();
}

void frmOptions::Command3_Click()
{
    const int tab = SSTab2->currentIndex();
    if (tab < 0 || tab > 2)
        return;
    const QString keys[] = {kBlockIpKey, kBlockRpKey, kBlockLpKey};
    QListWidget* const lists[] = {lstIP, lstRemP, lstLocP};
    QListWidget* list = lists[tab];
    const QList<QListWidgetItem*> selected = list->selectedItems();
    if (selected.isEmpty())
        return;
    QListWidgetItem* item = selected.first();
    RuleStore& rules = firewall_.rules();
    const QString name = item->text();
    if (!rules.remove(keys[tab], name)) {
        reportProblem(QStringLiteral("The block rule for \"%1\" could not be removed; it still "
                                     "applies. %2")
                          .arg(name, rules.problem()));
        return;
    }
    if (!listsLoaded_)
        delete list->takeItem(list->row(item));
}

void frmOptions::Command1_Click()
{
    const QMessageBox::StandardButton answer = MessageBox::ask(
        this, QMessageBox::Question, QStringLiteral("Warning!"),
        QStringLiteral("firewall logs may be necessary for reporting and prosecution of potential "
                       "hackers!\r\n\r\nclear log?"),
        QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    firewall_.log().clear();
}

bool frmOptions::AddLogEntry(const QString& address, const QString& remotePort,
                             const QString& localPort, const QString& info)
{
    return firewall_.log().add(address, remotePort, localPort, info);
}

void frmOptions::showLogState(const QString& problem)
{
    lblLogState->setVisible(!problem.isEmpty());
    lblLogState->setToolTip(problem);
    if (!problem.isEmpty())
        lblLogState->setText(QStringLiteral("The event log cannot be used, so nothing is "
                                            "recorded; connections are still blocked."));
}

qsizetype frmOptions::LoadLog()
{
    LogRows rows;
    const LogReadResult result =
        firewall_.log().load([&rows](const LogFields& fields) { rows.append(fields); });
    model_->appendRows(std::move(rows));
    return result.records;
}

void frmOptions::LoadBlockLists()
{
    const RuleStore& rules = firewall_.rules();
    const std::pair<QListWidget*, const QString*> lists[] = {
        {lstIP, &kBlockIpKey}, {lstLocP, &kBlockLpKey}, {lstRemP, &kBlockRpKey}};
    for (const auto& [list, key] : lists) {
        // The row the user chose stays chosen when the list is filled again.
        const QListWidgetItem* current = list->currentItem();
        const QString chosen = current ? current->text() : QString();
        list->clear();
        list->addItems(rules.blocked(*key));
        if (!chosen.isNull()) {
            const QList<QListWidgetItem*> found = list->findItems(chosen, Qt::MatchExactly);
            if (!found.isEmpty())
                list->setCurrentItem(found.front());
        }
    }
    listsLoaded_ = true;
}

void frmOptions::showTab(int index)
{
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
    SSTab1->setCurrentIndex(index);
}

void frmOptions::closeEvent(QCloseEvent* event)
{
    // The window is loaded once for the program's life: keep it.
    hide();
    event->ignore();
}

} // namespace varnhold
