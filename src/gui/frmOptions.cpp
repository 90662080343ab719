#include "gui/frmOptions.h"

#include "core/Firewall.h"
#include "gui/MessageBox.h"
#include "gui/WindowLook.h"
#include "gui/modGeneral.h"
#include "gui/modSystray.h"
#include "gui/LogModel.h"
#include "gui/RuleListModel.h"
#include "core/modNetstat.h"
#include "core/modReg.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSlider>
#include <QSortFilterProxyModel>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QTreeView>
#include <utility>

namespace varnhold {

namespace {

// The window's laid-out size.
QSize windowSize()
{
    return twipsRect(0, 0, 6735, 5340).size();
}

// The rule lists' container as laid out, a line shorter than the page's height left it: the
// line above the add box says why a text was not added.
QSize ruleTabsSize()
{
    return twipsRect(0, 0, 6315, 3885).size();
}

// A text with each digit made the widest digit of `metrics`: as wide as any text of its form
// (a time stamp of the same format, a port of as many digits) can be.
QString widestDigits(const QString& text, const QFontMetricsF& metrics)
{
    QChar widest = QLatin1Char('0');
    for (char c = '1'; c <= '9'; ++c) {
        if (metrics.horizontalAdvance(QLatin1Char(c)) > metrics.horizontalAdvance(widest))
            widest = QLatin1Char(c);
    }
    QString out = text;
    for (QChar& c : out) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            c = widest;
    }
    return out;
}

// The rule key of each tab of the rule lists.
constexpr int kRuleTabs = 4;
constexpr int kProgramTab = 3;
const QString& ruleKey(int tab)
{
    static const QString* const keys[kRuleTabs] = {&kBlockIpKey, &kBlockRpKey, &kBlockLpKey,
                                                   &kBlockAppKey};
    return *keys[tab];
}

// Why ParseProgramPath refuses `text`, for the line beside the add box.
QString whyNotAProgramPath(const QString& text)
{
    if (!text.startsWith(QLatin1Char('/')))
        return QStringLiteral("Not a full path: give the program's path from \"/\", such as "
                              "/usr/bin/curl.");
    if (QStringView(text).split(QLatin1Char('/')).contains(QLatin1String("..")))
        return QStringLiteral("A path with \"..\" is not taken: after a link it may lead to "
                              "another file. Give the path without it.");
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line ||
            c.category() == QChar::Separator_Paragraph)
            return QStringLiteral("A path with a control character (a tab or a line break) is "
                                  "not taken: no program the list shows has one.");
    }
    return QStringLiteral("Not a program's path: it names no file, or is too long.");
}

struct Level {
    const char* title;
    const char* description;
};

const Level kLevels[] = {
    {"High Security",
     "Every connection whose address or service port is not allowed by a rule raises an alert. "
     "Only needed when an intruder is believed to be on the system."},
    {"Medium Security",
     "An alert is raised only when neither the address nor the service port has a rule. "
     "Recommended for most systems."},
    {"Low Security",
     "All connections are let through: block rules are not applied. An alert is raised only for "
     "a connection on a port known to be used by trojans."},
};

// The picture at `path` in the label, sharp on a scaled screen; without a picture the label
// keeps the smallest size given.
void showPicture(QLabel* label, const QString& path, QSize smallest)
{
    const QPixmap picture = sharpPicture(path);
    if (picture.isNull()) {
        label->setMinimumSize(smallest);
        return;
    }
    label->setPixmap(picture);
    // A picture is shown whole or not at all: the layout makes room for it.
    label->setFixedSize(label->sizeHint());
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
    buildControls();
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
    connect(&log, &EventLogWriter::usability, this, &frmOptions::showLogState);
    connect(&firewall_.rules(), &RuleStore::changed, this, &frmOptions::followRules);

    loading_ = true;
    Form_Load();
    loading_ = false;
}

frmOptions::~frmOptions() = default;

void frmOptions::buildControls()
{
    SSTab1 = new QTabWidget(this);
    SSTab1->setObjectName(QStringLiteral("SSTab1"));
    auto* blockPage = new QWidget;
    auto* logPage = new QWidget;
    auto* optionsPage = new QWidget;
    SSTab1->addTab(blockPage, QStringLiteral("Block"));
    SSTab1->addTab(logPage, QStringLiteral("Log"));
    logPage_ = logPage;
    SSTab1->addTab(optionsPage, QStringLiteral("Options"));

    // Page "Block"
    SSTab2 = new QTabWidget;
    SSTab2->setObjectName(QStringLiteral("SSTab2"));
    SSTab2->setMinimumSize(ruleTabsSize());
    struct ListPage {
        QTreeView** list;
        const char* name;
        const char* caption;
        const char* header;
        const QString& key;
    };
    const ListPage listPages[] = {{&lstIP, "lstIP", "IP", "IP", kBlockIpKey},
                                  {&lstRemP, "lstRemP", "Remote Port", "Remote port", kBlockRpKey},
                                  {&lstLocP, "lstLocP", "Local Port", "Local port", kBlockLpKey},
                                  {&lstApp, "lstApp", "Program", "Program", kBlockAppKey}};
    static_assert(std::size(listPages) == kRuleTabs);
    for (size_t i = 0; i < std::size(listPages); ++i) {
        const ListPage& entry = listPages[i];
        auto* page = new QWidget;
        // A view over a model that reads the rules when the page is first shown: a key may
        // hold 100,000 of them.
        ruleModels_[i] = new RuleListModel(*firewall_.context().hive, entry.key,
                                           QLatin1String(entry.header), this);
        ruleFilters_[i] = new QSortFilterProxyModel(this);
        ruleFilters_[i]->setSourceModel(ruleModels_[i]);
        ruleFilters_[i]->setFilterRole(RuleNameRole);
        ruleFilters_[i]->setFilterKeyColumn(RuleName);
        ruleFilters_[i]->setFilterCaseSensitivity(Qt::CaseInsensitive);
        auto* list = new QTreeView;
        list->setObjectName(QLatin1String(entry.name));
        list->setModel(ruleFilters_[i]);
        list->setSelectionMode(QAbstractItemView::SingleSelection);
        list->setSelectionBehavior(QAbstractItemView::SelectRows);
        list->setEditTriggers(QAbstractItemView::NoEditTriggers);
        list->setSortingEnabled(false);
        list->setRootIsDecorated(false);
        list->setItemsExpandable(false);
        list->setUniformRowHeights(true);
        list->setAllColumnsShowFocus(true);
        if (entry.key == kBlockAppKey) {
            // A path is as long as it is: the name takes the width the rule's kind leaves, and
            // a path longer than that keeps its start and its file name.
            list->setTextElideMode(Qt::ElideMiddle);
            list->header()->setStretchLastSection(false);
            list->header()->setSectionResizeMode(RuleName, QHeaderView::Stretch);
            list->header()->setSectionResizeMode(RuleKind, QHeaderView::Fixed);
            const QFontMetrics metrics = list->fontMetrics();
            list->header()->resizeSection(
                RuleKind, std::max({list->header()->sectionSizeHint(RuleKind),
                                    metrics.horizontalAdvance(QStringLiteral("block")),
                                    metrics.horizontalAdvance(QStringLiteral("allow"))}) +
                              2 * list->style()->pixelMetric(QStyle::PM_HeaderMargin) + 8);
        } else {
            // The rule's kind stands after the name column, which is as wide as an IPv6 address
            // or the header (measuring 100,000 names to fit it would cost more than it shows).
            list->header()->setSectionResizeMode(RuleName, QHeaderView::Interactive);
            list->header()->setStretchLastSection(true);
            list->header()->resizeSection(
                RuleName,
                std::max(list->header()->sectionSizeHint(RuleName),
                         list->fontMetrics().horizontalAdvance(
                             QStringLiteral("8888:8888:8888:8888:8888:8888:8888:8888")) +
                             2 * list->style()->pixelMetric(QStyle::PM_HeaderMargin) + 8));
        }
        auto* pageLayout = new QVBoxLayout(page);
        pageLayout->addWidget(list);
        SSTab2->addTab(page, QLatin1String(entry.caption));
        *entry.list = list;
        ruleLists_[i] = list;
    }
    txtFilter = new QLineEdit;
    txtFilter->setObjectName(QStringLiteral("txtFilter"));
    txtFilter->setPlaceholderText(QStringLiteral("filter"));
    txtFilter->setClearButtonEnabled(true);
    txtFilter->setMinimumWidth(twipsToPixels(1575));
    connect(txtFilter, &QLineEdit::textChanged, this, [this](const QString& text) {
        for (QSortFilterProxyModel* filter : ruleFilters_)
            filter->setFilterFixedString(text);
    });
    // The lists are read when the page is first shown.
    blockPage_ = blockPage;
    blockPage->installEventFilter(this);
    lblAddProblem = new QLabel;
    lblAddProblem->setObjectName(QStringLiteral("lblAddProblem"));
    // A problem wraps rather than widening the window; its line is kept when there is none,
    // so the page does not jump.
    lblAddProblem->setWordWrap(true);
    lblAddProblem->setMinimumHeight(
        std::max(twipsToPixels(300), lblAddProblem->fontMetrics().height()));
    Command3 = new QPushButton(QStringLiteral("remove"));
    Command3->setObjectName(QStringLiteral("Command3"));
    Command3->setMinimumSize(twipsRect(0, 0, 1575, 315).size());
    cmdToggle = new QPushButton(QStringLiteral("block/allow"));
    cmdToggle->setObjectName(QStringLiteral("cmdToggle"));
    cmdToggle->setToolTip(QStringLiteral("Turns the chosen rule from block into allow, or from "
                                         "allow into block."));
    txtAdd = new QLineEdit;
    txtAdd->setObjectName(QStringLiteral("txtAdd"));
    txtAdd->setMinimumWidth(twipsToPixels(2835));
    Command2 = new QPushButton(QStringLiteral("add"));
    Command2->setObjectName(QStringLiteral("Command2"));
    Command2->setMinimumSize(twipsRect(0, 0, 1575, 315).size());
    cmdBrowse = new QPushButton(QStringLiteral("browse\u2026"));
    cmdBrowse->setObjectName(QStringLiteral("cmdBrowse"));
    cmdBrowse->setToolTip(QStringLiteral("Chooses a program's file and blocks the program."));
    askForProgram = [this] {
        // Links are followed by the page itself, which says where one led.
        return QFileDialog::getOpenFileName(this, QStringLiteral("Block a program"),
                                            QStringLiteral("/usr/bin"), QString(), nullptr,
                                            QFileDialog::DontResolveSymlinks);
    };
    {
        // The rule tabs take the room; below them the filter and the problem line, then
        // "remove" and "block/allow" for the chosen rule, the add box, "browse" and "add".
        // Added in the order of focus.
        auto* layout = new QGridLayout(blockPage);
        layout->addWidget(SSTab2, 0, 0, 1, 5);
        layout->addWidget(txtFilter, 1, 0, 1, 2);
        layout->addWidget(lblAddProblem, 1, 2, 1, 3);
        layout->addWidget(Command3, 2, 0);
        layout->addWidget(cmdToggle, 2, 1);
        layout->addWidget(txtAdd, 2, 2);
        layout->addWidget(cmdBrowse, 2, 3);
        layout->addWidget(Command2, 2, 4);
        layout->setColumnStretch(2, 1);
        layout->setRowStretch(0, 1);
    }
    // What the box takes on the tab in front; a refusal is about the text it was given.
    const auto askFor = [this](int tab) {
        txtAdd->setPlaceholderText(tab == 0             ? QStringLiteral("IPv4 or IPv6 address")
                                   : tab == kProgramTab ? QStringLiteral("program's full path")
                                                        : QStringLiteral("port, 1 to 65535"));
        cmdBrowse->setEnabled(tab == kProgramTab);
        showAddProblem(QString());
    };
    askFor(0);
    connect(SSTab2, &QTabWidget::currentChanged, this, askFor);
    connect(txtAdd, &QLineEdit::textEdited, this, [this] { showAddProblem(QString()); });
    connect(txtAdd, &QLineEdit::returnPressed, this, &frmOptions::Command2_Click);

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
    // The columns show their headers and texts whole, IPv6 addresses included; the last one
    // takes the width the others leave.
    fitLogColumns(true);
    connect(model_, &QAbstractItemModel::modelReset, this, [this] { fitLogColumns(true); });
    connect(model_, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first) { fitLogColumns(false, first); });
    lstLog->viewport()->installEventFilter(this);
    Command1 = new QPushButton(QStringLiteral("Clear log"));
    Command1->setObjectName(QStringLiteral("Command1"));
    Command1->setMinimumWidth(twipsToPixels(1995));
    lblLogState = new QLabel;
    lblLogState->setObjectName(QStringLiteral("lblLogState"));
    lblLogState->setWordWrap(true);
    lblLogState->hide();
    {
        auto* layout = new QGridLayout(logPage);
        layout->addWidget(lstLog, 0, 0, 1, 2);
        layout->addWidget(lblLogState, 1, 0);
        layout->addWidget(Command1, 1, 1, Qt::AlignRight | Qt::AlignBottom);
        layout->setColumnStretch(0, 1);
        layout->setRowStretch(0, 1);
    }

    // Page "Options"
    const QString gfx = firewall_.context().file(QStringLiteral("gfx/"));
    Picture1 = new QLabel;
    Picture1->setObjectName(QStringLiteral("Picture1"));
    showPicture(Picture1, gfx + QStringLiteral("banner.gif"), twipsRect(0, 0, 4680, 675).size());
    Check1 = new QCheckBox(QStringLiteral("Auto-accept local network traffic (192.168.0.0/16, "
                                          "10.0.0.0/8, fe80::/10 and fc00::/7)"));
    Check1->setObjectName(QStringLiteral("Check1"));
    Check2 = new QCheckBox(QStringLiteral("Warn when Varnhold Firewall is put in the system tray"));
    Check2->setObjectName(QStringLiteral("Check2"));
    Check3 = new QCheckBox(QStringLiteral("Warn when Varnhold Firewall is exiting"));
    Check3->setObjectName(QStringLiteral("Check3"));

    Frame1 = new QGroupBox(QStringLiteral("Security level"));
    Frame1->setObjectName(QStringLiteral("Frame1"));
    Slider1 = new QSlider(Qt::Vertical);
    Slider1->setObjectName(QStringLiteral("Slider1"));
    Slider1->setRange(1, 3);
    Slider1->setSingleStep(1);
    Slider1->setPageStep(1);
    Slider1->setTickPosition(QSlider::TicksRight);
    Slider1->setTickInterval(1);
    // Position 1 at the top, and the Up key and the wheel move the handle up.
    Slider1->setInvertedAppearance(true);
    Slider1->setInvertedControls(true);
    Slider1->setMinimumHeight(twipsToPixels(1995));
    Image1 = new QLabel;
    Image1->setObjectName(QStringLiteral("Image1"));
    showPicture(Image1, gfx + QStringLiteral("level-small.png"), QSize(16, 16));
    lblTitle = new QLabel;
    lblTitle->setObjectName(QStringLiteral("lblTitle"));
    QFont bold = lblTitle->font();
    bold.setBold(true);
    lblTitle->setFont(bold);
    lblDes = new QLabel;
    lblDes->setObjectName(QStringLiteral("lblDes"));
    lblDes->setWordWrap(true);
    lblDes->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Picture2 = new QLabel;
    Picture2->setObjectName(QStringLiteral("Picture2"));
    showPicture(Picture2, gfx + QStringLiteral("level.gif"), twipsRect(0, 0, 2700, 1290).size());
    {
        auto* title = new QHBoxLayout;
        title->addWidget(Image1);
        title->addWidget(lblTitle, 1);
        auto* frame = new QGridLayout(Frame1);
        frame->addWidget(Slider1, 0, 0, 3, 1);
        frame->addLayout(title, 0, 1);
        frame->addWidget(lblDes, 1, 1);
        frame->addWidget(Picture2, 2, 1, Qt::AlignRight | Qt::AlignBottom);
        frame->setColumnStretch(1, 1);
        frame->setRowStretch(1, 1);

        auto* page = new QVBoxLayout(optionsPage);
        page->addWidget(Picture1, 0, Qt::AlignLeft);
        page->addSpacing(QFontMetrics(font()).height() / 2);
        page->addWidget(Check1);
        page->addWidget(Check2);
        page->addWidget(Check3);
        page->addWidget(Frame1, 1);
    }

    connect(Check1, &QCheckBox::toggled, this, &frmOptions::Check1_Click);
    connect(Check2, &QCheckBox::toggled, this, &frmOptions::Check2_Click);
    connect(Check3, &QCheckBox::toggled, this, &frmOptions::Check3_Click);
    connect(Command1, &QPushButton::clicked, this, &frmOptions::Command1_Click);
    connect(Command2, &QPushButton::clicked, this, &frmOptions::Command2_Click);
    connect(Command3, &QPushButton::clicked, this, &frmOptions::Command3_Click);
    connect(cmdToggle, &QPushButton::clicked, this, &frmOptions::cmdToggle_Click);
    connect(cmdBrowse, &QPushButton::clicked, this, [this] {
        const QString chosen = askForProgram ? askForProgram() : QString();
        if (!chosen.isEmpty())
            programChosen(chosen);
    });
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
    connect(&settings, &Settings::reloaded, this, &frmOptions::showStoredOptions);
}

void frmOptions::showStoredOptions()
{
    // Shown only: the options are stored already, by whoever changed them.
    Settings& settings = firewall_.settings();
    const QSignalBlocker blockers[] = {QSignalBlocker(Check1), QSignalBlocker(Check2),
                                       QSignalBlocker(Check3), QSignalBlocker(Slider1)};
    Check1->setChecked(settings.autoAccept());
    Check2->setChecked(settings.value(QStringLiteral("warnsys")) != QLatin1String("1"));
    Check3->setChecked(settings.value(QStringLiteral("warnexit")) != QLatin1String("1"));
    Slider1->setValue(settings.level());
    showLevel(settings.level());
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
    showLevel(position);
    firewall_.settings().setLevel(position);
}

void frmOptions::showLevel(int position)
{
    if (position < 1 || position > 3)
        return;
    const Level& level = kLevels[position - 1];
    lblTitle->setText(QLatin1String(level.title));
    lblDes->setText(QLatin1String(level.description));
}

void frmOptions::Command2_Click()
{
    const int tab = SSTab2->currentIndex();
    if (tab < 0 || tab >= kRuleTabs)
        return;
    if (tab == kProgramTab) {
        addProgram(txtAdd->text());
        return;
    }
    // Only a text that can name a connection's address or port becomes a rule, in the form the
    // connection check names it, so that it matches.
    const std::optional<QString> name =
        tab == 0 ? ParseIPText(txtAdd->text()) : ParsePortText(txtAdd->text());
    if (!name) {
        showAddProblem(tab == 0 ? QStringLiteral("Not an IPv4 or IPv6 address.")
                                : QStringLiteral("Not a port: digits only, from 1 to 65535."));
        return;
    }
    // The list follows the store. The page's rules answer no connection: nothing is logged.
    if (firewall_.storeRules({}, {}, {}, {{ruleKey(tab), *name}}) == 0) {
        reportProblem(QStringLiteral("The block rule for \"%1\" could not be stored, so it was not "
                                     "added. %2")
                          .arg(*name, firewall_.rules().problem()));
        return;
    }
    showAddProblem(QString());
    txtAdd->clear();
}

void frmOptions::programChosen(const QString& path)
{
    SSTab2->setCurrentIndex(kProgramTab);
    txtAdd->setText(path);
    addProgram(path);
}

void frmOptions::addProgram(const QString& typed)
{
    const std::optional<QString> given = ParseProgramPath(typed);
    if (!given) {
        showAddProblem(whyNotAProgramPath(typed));
        return;
    }
    // The kernel names a program by the file it runs, links followed: a rule for the link's
    // own path would never match.
    const std::optional<QString> name = ParseProgramPath(ProgramFileOf(*given).path);
    if (!name) {
        showAddProblem(
            QStringLiteral("%1 leads to a file whose path cannot name a rule.").arg(*given));
        return;
    }
    const QFileInfo file(*name);
    if (file.isDir()) {
        showAddProblem(QStringLiteral("%1 is a folder, not a program's file.").arg(*name));
        return;
    }
    if (firewall_.storeRules({}, {}, {}, {{kBlockAppKey, *name}}) == 0) {
        reportProblem(QStringLiteral("The block rule for the program \"%1\" could not be stored, "
                                     "so it was not added. %2")
                          .arg(*name, firewall_.rules().problem()));
        return;
    }
    txtAdd->clear();
    QStringList notes;
    if (*name != *given)
        notes << QStringLiteral("Stored as %1: the system names a program by the file a link "
                                "leads to.")
                     .arg(*name);
    if (!file.exists())
        notes << QStringLiteral("No such file yet: the rule acts once a program runs from there.");
    showAddNote(notes.join(QLatin1Char(' ')));
}

void frmOptions::showAddProblem(const QString& message)
{
    QPalette palette = lblAddProblem->palette();
    palette.setColor(QPalette::WindowText, QColor(0xb0, 0x00, 0x20));
    lblAddProblem->setPalette(palette);
    lblAddProblem->setText(message);
    fitAddLine();
}

void frmOptions::showAddNote(const QString& message)
{
    lblAddProblem->setPalette(QPalette());
    lblAddProblem->setText(message);
    fitAddLine();
}

void frmOptions::fitAddLine()
{
    // A long path wraps the line: the window grows by what its lines need, and the rule lists
    // keep their room.
    if (!isVisible() || lblAddProblem->text().isEmpty())
        return;
    layout()->activate();
    QLayout* page = blockPage_->layout();
    page->activate();
    if (!page->hasHeightForWidth())
        return;
    const int more = page->totalMinimumHeightForWidth(blockPage_->width()) - blockPage_->height();
    if (more > 0)
        resize(width(), height() + more);
}

std::optional<frmOptions::ChosenRule> frmOptions::chosenRule() const
{
    const int tab = SSTab2->currentIndex();
    if (tab < 0 || tab >= kRuleTabs)
        return std::nullopt;
    const QModelIndexList selected =
        ruleLists_[size_t(tab)]->selectionModel()->selectedRows(RuleName);
    if (selected.isEmpty())
        return std::nullopt;
    const QModelIndex chosen = ruleFilters_[size_t(tab)]->mapToSource(selected.first());
    if (!chosen.isValid())
        return std::nullopt;
    return ChosenRule{tab, chosen.row()};
}

void frmOptions::Command3_Click()
{
    const std::optional<ChosenRule> chosen = chosenRule();
    if (!chosen)
        return;
    const RuleListModel* model = ruleModels_[size_t(chosen->tab)];
    const QString name = model->nameAt(chosen->row);
    const QString kind =
        model->blocksAt(chosen->row) ? QStringLiteral("block") : QStringLiteral("allow");
    // Removing an allow rule leaves no rule either: the name is then decided as any unknown one.
    // The list follows the store.
    if (firewall_.storeRules({}, {}, {}, {{ruleKey(chosen->tab), name, {}, Rule::Remove}}) == 0) {
        reportProblem(QStringLiteral("The %1 rule for \"%2\" could not be removed; it still "
                                     "applies. %3")
                          .arg(kind, name, firewall_.rules().problem()));
        return;
    }
}

void frmOptions::cmdToggle_Click()
{
    const std::optional<ChosenRule> chosen = chosenRule();
    if (!chosen)
        return;
    const RuleListModel* model = ruleModels_[size_t(chosen->tab)];
    const QString name = model->nameAt(chosen->row);
    const bool blocks = model->blocksAt(chosen->row);
    // The list follows the store.
    const Rule turned{ruleKey(chosen->tab), name, {}, blocks ? Rule::Allow : Rule::Block};
    if (firewall_.storeRules({}, {}, {}, {turned}) == 0) {
        reportProblem(QStringLiteral("The %1 rule for \"%2\" could not be changed; it still "
                                     "applies. %3")
                          .arg(blocks ? QStringLiteral("block") : QStringLiteral("allow"), name,
                               firewall_.rules().problem()));
        return;
    }
    // The rule stays chosen in its new place, so a second click turns it back.
    const auto tab = size_t(chosen->tab);
    const int row = ruleModels_[tab]->rowOf(name);
    if (row >= 0)
        ruleLists_[tab]->setCurrentIndex(
            ruleFilters_[tab]->mapFromSource(ruleModels_[tab]->index(row, RuleName)));
}

void frmOptions::Command1_Click()
{
    const QMessageBox::StandardButton answer = MessageBox::ask(
        this, QMessageBox::Question, QStringLiteral("Clear log"),
        QStringLiteral("Firewall logs may be needed to report intruders and to prosecute them.\n\n"
                       "Clear the log?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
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
    const std::array<QTreeView*, kRuleTabs>& lists = ruleLists_;
    for (const size_t i : {size_t(0), size_t(2), size_t(1), size_t(3)}) {
        RuleListModel* model = ruleModels_[i];
        // The rule the user chose stays chosen when the list is read again.
        const QModelIndex current = ruleFilters_[i]->mapToSource(lists[i]->currentIndex());
        const std::optional<QString> chosen =
            current.isValid() ? std::optional(model->nameAt(current.row())) : std::nullopt;
        model->load();
        if (!chosen)
            continue;
        const int row = model->rowOf(*chosen);
        if (row >= 0)
            lists[i]->setCurrentIndex(ruleFilters_[i]->mapFromSource(model->index(row, RuleName)));
    }
}

void frmOptions::followRules()
{
    for (RuleListModel* model : ruleModels_)
        model->follow();
}

void frmOptions::fitLogColumns(bool all, int first)
{
    if (all) {
        for (int column = 0; column < LogModel::kColumns; ++column)
            logWidths_[column] = lstLog->horizontalHeader()->sectionSizeHint(column);
    }
    const QFontMetricsF metrics(lstLog->font(), lstLog);
    const auto widen = [&](int row) {
        for (int column = 0; column < LogModel::kColumns; ++column) {
            const QString text = widestDigits(model_->text(row, column), metrics);
            logWidths_[column] = std::max(logWidths_[column], cellWidth(lstLog, text));
        }
    };
    const LogRows& rows = model_->rows();
    if (all) {
        // A million rows are not measured one by one: the longest text of each column stands
        // for the others.
        for (int column = 0; column < LogModel::kColumns; ++column) {
            const qsizetype row = rows.longestRow(column);
            if (row >= 0 && row < model_->rowCount())
                widen(int(row));
        }
    } else {
        for (int row = std::max(first, 0); row < model_->rowCount(); ++row)
            widen(row);
    }
    logWidths_[1] =
        std::max(logWidths_[1], addressColumnWidth(lstLog, qsizetype(rows.longestAddress())));
    spreadLogColumns();
}

void frmOptions::spreadLogColumns()
{
    int used = 0;
    for (int column = 0; column + 1 < LogModel::kColumns; ++column) {
        lstLog->setColumnWidth(column, logWidths_[column]);
        used += logWidths_[column];
    }
    const int last = LogModel::kColumns - 1;
    lstLog->setColumnWidth(last, std::max(logWidths_[last], lstLog->viewport()->width() - used));
}

bool frmOptions::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == blockPage_ && event->type() == QEvent::Show && !ruleModels_[0]->loaded())
        LoadBlockLists();
    if (lstLog && watched == lstLog->viewport() && event->type() == QEvent::Resize)
        spreadLogColumns();
    return QWidget::eventFilter(watched, event);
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
            const int columns = logColumnsWidth();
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
        scrollLogToEnd();
}

int frmOptions::logColumnsWidth() const
{
    int columns = 0;
    for (const int width : logWidths_)
        columns += width;
    // What lies around the log's rows: its frame and scroll bar, the page's and the tab
    // container's margins and frames, and the window's margins.
    const QStyle* look = style();
    const int around = 2 * lstLog->frameWidth() +
                       look->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, lstLog) +
                       look->pixelMetric(QStyle::PM_LayoutLeftMargin) +
                       look->pixelMetric(QStyle::PM_LayoutRightMargin) +
                       2 * look->pixelMetric(QStyle::PM_DefaultFrameWidth) + 8 + 4;
    return columns + around;
}

void frmOptions::scrollLogToEnd()
{
    // The rows' places follow the view's size, which is settled once the layout has run.
    layout()->activate();
    logPage_->layout()->activate();
    lstLog->scrollToBottom();
}

void frmOptions::closeEvent(QCloseEvent* event)
{
    // The window is loaded once for the program's life: keep it.
    hide();
    event->ignore();
}

} // namespace varnhold
