#include "gui/BlockPage.h"

#include "core/Firewall.h"
#include "core/modNetstat.h"
#include "core/modReg.h"
#include "gui/RuleListModel.h"
#include "gui/modGeneral.h"

#include <QFileInfo>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStyle>
#include <QTabWidget>
#include <QTreeView>

namespace varnhold {

namespace {

// The rule lists' container as laid out, a line shorter than the page's height left it: the
// line above the add box says why a text was not added.
QSize ruleTabsSize()
{
    return twipsRect(0, 0, 6315, 3885).size();
}

constexpr int kRuleTabs = int(std::tuple_size_v<decltype(kRuleKeys)>);

// The rule key of each tab of the rule lists.
const QString& ruleKey(int tab)
{
    return ruleKeyOfTab(tab)->key;
}

bool isProgramTab(int tab)
{
    return ruleKeyOfTab(tab)->kind == varnhold::RuleKind::Program;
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

// How a rule list shows its key's rules.
void setUpRuleList(QTreeView* list, bool program)
{
    using Column = BlockPage::RuleColumn;
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setSortingEnabled(false);
    list->setRootIsDecorated(false);
    list->setItemsExpandable(false);
    list->setUniformRowHeights(true);
    list->setAllColumnsShowFocus(true);
    QHeaderView* header = list->header();
    const int margins = 2 * list->style()->pixelMetric(QStyle::PM_HeaderMargin) + 8;
    if (program) {
        // A path is as long as it is: the name takes the width the rule's kind leaves, and
        // a path longer than that keeps its start and its file name.
        list->setTextElideMode(Qt::ElideMiddle);
        header->setStretchLastSection(false);
        header->setSectionResizeMode(Column::RuleName, QHeaderView::Stretch);
        header->setSectionResizeMode(Column::RuleKind, QHeaderView::Fixed);
        const QFontMetrics metrics = list->fontMetrics();
        header->resizeSection(Column::RuleKind,
                              std::max({header->sectionSizeHint(Column::RuleKind),
                                        metrics.horizontalAdvance(QStringLiteral("block")),
                                        metrics.horizontalAdvance(QStringLiteral("allow"))}) +
                                  margins);
    } else {
        // The rule's kind stands after the name column, which is as wide as an IPv6 address
        // or the header (measuring 100,000 names to fit it would cost more than it shows).
        header->setSectionResizeMode(Column::RuleName, QHeaderView::Interactive);
        header->setStretchLastSection(true);
        header->resizeSection(Column::RuleName,
                              std::max(header->sectionSizeHint(Column::RuleName),
                                       list->fontMetrics().horizontalAdvance(QStringLiteral(
                                           "8888:8888:8888:8888:8888:8888:8888:8888")) +
                                           margins));
    }
}

} // namespace

BlockPage::BlockPage(Firewall& firewall, std::function<QString()> askForProgram, QWidget* parent)
    : QWidget(parent), firewall_(firewall), askForProgram_(std::move(askForProgram))
{
    setObjectName(QStringLiteral("BlockPage"));
    buildLists();
    buildControls();
    connect(&firewall_.rules(), &RuleStore::changed, this, &BlockPage::followRules);
}

void BlockPage::buildLists()
{
    SSTab2 = new QTabWidget;
    SSTab2->setObjectName(QStringLiteral("SSTab2"));
    SSTab2->setMinimumSize(ruleTabsSize());
    struct ListPage {
        QTreeView** list;
        const char* name;
        const char* caption;
        const char* header;
    };
    // By tab.
    const ListPage listPages[] = {{&lstIP, "lstIP", "IP", "IP"},
                                  {&lstRemP, "lstRemP", "Remote Port", "Remote port"},
                                  {&lstLocP, "lstLocP", "Local Port", "Local port"},
                                  {&lstApp, "lstApp", "Program", "Program"}};
    static_assert(std::size(listPages) == kRuleTabs);
    for (int tab = 0; tab < kRuleTabs; ++tab) {
        const ListPage& entry = listPages[tab];
        const auto i = size_t(tab);
        auto* page = new QWidget;
        // A view over a model that reads the rules when the page is first shown: a key may
        // hold 100,000 of them.
        ruleModels_[i] = new RuleListModel(*firewall_.context().hive, ruleKey(tab),
                                           QLatin1String(entry.header), this);
        ruleFilters_[i] = new QSortFilterProxyModel(this);
        ruleFilters_[i]->setSourceModel(ruleModels_[i]);
        ruleFilters_[i]->setFilterRole(RuleNameRole);
        ruleFilters_[i]->setFilterKeyColumn(RuleName);
        ruleFilters_[i]->setFilterCaseSensitivity(Qt::CaseInsensitive);
        auto* list = new QTreeView;
        list->setObjectName(QLatin1String(entry.name));
        list->setModel(ruleFilters_[i]);
        setUpRuleList(list, isProgramTab(tab));
        auto* pageLayout = new QVBoxLayout(page);
        pageLayout->addWidget(list);
        SSTab2->addTab(page, QLatin1String(entry.caption));
        *entry.list = list;
        ruleLists_[i] = list;
    }
}

void BlockPage::buildControls()
{
    txtFilter = new QLineEdit;
    txtFilter->setObjectName(QStringLiteral("txtFilter"));
    txtFilter->setPlaceholderText(QStringLiteral("filter"));
    txtFilter->setClearButtonEnabled(true);
    txtFilter->setMinimumWidth(twipsToPixels(1575));
    connect(txtFilter, &QLineEdit::textChanged, this, [this](const QString& text) {
        for (QSortFilterProxyModel* filter : ruleFilters_)
            filter->setFilterFixedString(text);
    });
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

    // The rule tabs take the room; below them the filter and the problem line, then
    // "remove" and "block/allow" for the chosen rule, the add box, "browse" and "add".
    // Added in the order of focus.
    auto* layout = new QGridLayout(this);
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

    // What the box takes on the tab in front; a refusal is about the text it was given.
    const auto askFor = [this](int tab) {
        const bool program = isProgramTab(tab);
        txtAdd->setPlaceholderText(tab == 0  ? QStringLiteral("IPv4 or IPv6 address")
                                   : program ? QStringLiteral("program's full path")
                                             : QStringLiteral("port, 1 to 65535"));
        cmdBrowse->setEnabled(program);
        showAddProblem(QString());
    };
    askFor(0);
    connect(SSTab2, &QTabWidget::currentChanged, this, askFor);
    connect(txtAdd, &QLineEdit::textEdited, this, [this] { showAddProblem(QString()); });
    connect(txtAdd, &QLineEdit::returnPressed, this, &BlockPage::Command2_Click);
    connect(Command2, &QPushButton::clicked, this, &BlockPage::Command2_Click);
    connect(Command3, &QPushButton::clicked, this, &BlockPage::Command3_Click);
    connect(cmdToggle, &QPushButton::clicked, this, &BlockPage::cmdToggle_Click);
    connect(cmdBrowse, &QPushButton::clicked, this, [this] {
        const QString chosen = askForProgram_ ? askForProgram_() : QString();
        if (!chosen.isEmpty())
            programChosen(chosen);
    });
}

void BlockPage::showEvent(QShowEvent* event)
{
    // The lists are read when the page is first shown.
    if (!ruleModels_[0]->loaded())
        LoadBlockLists();
    QWidget::showEvent(event);
}

void BlockPage::Command2_Click()
{
    const int tab = SSTab2->currentIndex();
    if (tab < 0 || tab >= kRuleTabs)
        return;
    if (isProgramTab(tab)) {
        addProgram(txtAdd->text());
        return;
    }
    // Only a text that can name a connection's address or port becomes a rule, in the form the
    // connection check names it, so that it matches.
    const bool address = ruleKeyOfTab(tab)->kind == varnhold::RuleKind::RemoteAddress;
    const std::optional<QString> name =
        address ? ParseIPText(txtAdd->text()) : ParsePortText(txtAdd->text());
    if (!name) {
        showAddProblem(address ? QStringLiteral("Not an IPv4 or IPv6 address.")
                               : QStringLiteral("Not a port: digits only, from 1 to 65535."));
        return;
    }
    RuleStore& rules = firewall_.rules();
    // The list follows the store. The page's rules answer no connection: nothing is logged.
    if (firewall_.storeRules({}, {}, {}, {{ruleKey(tab), *name}}) == 0) {
        emit problem(QStringLiteral("The block rule for \"%1\" could not be stored, so it was not "
                                    "added. %2")
                         .arg(*name, rules.problem()));
        return;
    }
    showAddProblem(QString());
    txtAdd->clear();
}

void BlockPage::programChosen(const QString& path)
{
    SSTab2->setCurrentIndex(ruleKeyInfo(varnhold::RuleKind::Program).blockTab);
    txtAdd->setText(path);
    addProgram(path);
}

void BlockPage::addProgram(const QString& typed)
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
    RuleStore& rules = firewall_.rules();
    if (firewall_.storeRules({}, {}, {}, {{kBlockAppKey, *name}}) == 0) {
        emit problem(QStringLiteral("The block rule for the program \"%1\" could not be stored, "
                                    "so it was not added. %2")
                         .arg(*name, rules.problem()));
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

void BlockPage::showAddProblem(const QString& message)
{
    QPalette palette = lblAddProblem->palette();
    palette.setColor(QPalette::WindowText, QColor(0xb0, 0x00, 0x20));
    lblAddProblem->setPalette(palette);
    lblAddProblem->setText(message);
    fitAddLine();
}

void BlockPage::showAddNote(const QString& message)
{
    lblAddProblem->setPalette(QPalette());
    lblAddProblem->setText(message);
    fitAddLine();
}

void BlockPage::fitAddLine()
{
    // A long path wraps the line: the window grows by what its lines need, and the rule lists
    // keep their room.
    QWidget* frame = window();
    if (!frame->isVisible() || lblAddProblem->text().isEmpty())
        return;
    if (QLayout* around = frame->layout())
        around->activate();
    QLayout* page = layout();
    page->activate();
    if (!page->hasHeightForWidth())
        return;
    const int more = page->totalMinimumHeightForWidth(width()) - height();
    if (more > 0)
        frame->resize(frame->width(), frame->height() + more);
}

std::optional<BlockPage::ChosenRule> BlockPage::chosenRule() const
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

void BlockPage::Command3_Click()
{
    const std::optional<ChosenRule> chosen = chosenRule();
    if (!chosen)
        return;
    const RuleListModel* model = ruleModels_[size_t(chosen->tab)];
    const QString name = model->nameAt(chosen->row);
    const QString kind =
        model->blocksAt(chosen->row) ? QStringLiteral("block") : QStringLiteral("allow");
    RuleStore& rules = firewall_.rules();
    // Removing an allow rule leaves no rule either: the name is then decided as any unknown one.
    // The list follows the store.
    if (firewall_.storeRules({}, {}, {}, {{ruleKey(chosen->tab), name, {}, Rule::Remove}}) == 0) {
        emit problem(QStringLiteral("The %1 rule for \"%2\" could not be removed; it still "
                                    "applies. %3")
                         .arg(kind, name, rules.problem()));
        return;
    }
}

void BlockPage::cmdToggle_Click()
{
    const std::optional<ChosenRule> chosen = chosenRule();
    if (!chosen)
        return;
    const RuleListModel* model = ruleModels_[size_t(chosen->tab)];
    const QString name = model->nameAt(chosen->row);
    const bool blocks = model->blocksAt(chosen->row);
    RuleStore& rules = firewall_.rules();
    // The list follows the store.
    const Rule turned{ruleKey(chosen->tab), name, {}, blocks ? Rule::Allow : Rule::Block};
    if (firewall_.storeRules({}, {}, {}, {turned}) == 0) {
        emit problem(QStringLiteral("The %1 rule for \"%2\" could not be changed; it still "
                                    "applies. %3")
                         .arg(blocks ? QStringLiteral("block") : QStringLiteral("allow"), name,
                              rules.problem()));
        return;
    }
    // The rule stays chosen in its new place, so a second click turns it back.
    const auto tab = size_t(chosen->tab);
    const int row = ruleModels_[tab]->rowOf(name);
    if (row >= 0)
        ruleLists_[tab]->setCurrentIndex(
            ruleFilters_[tab]->mapFromSource(ruleModels_[tab]->index(row, RuleName)));
}

void BlockPage::LoadBlockLists()
{
    // By tab: the addresses, then the local ports, the remote ports and the programs.
    for (const size_t i : {size_t(0), size_t(2), size_t(1), size_t(3)}) {
        RuleListModel* model = ruleModels_[i];
        // The rule the user chose stays chosen when the list is read again.
        const QModelIndex current = ruleFilters_[i]->mapToSource(ruleLists_[i]->currentIndex());
        const std::optional<QString> chosen =
            current.isValid() ? std::optional(model->nameAt(current.row())) : std::nullopt;
        model->load();
        if (!chosen)
            continue;
        const int row = model->rowOf(*chosen);
        if (row >= 0)
            ruleLists_[i]->setCurrentIndex(
                ruleFilters_[i]->mapFromSource(model->index(row, RuleName)));
    }
}

void BlockPage::followRules()
{
    for (RuleListModel* model : ruleModels_)
        model->follow();
}

} // namespace varnhold
