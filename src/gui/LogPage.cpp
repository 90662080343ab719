/*
 * Shows the log's rows in a table, with controls for the log's size and for clearing it. Model
 * signals lead to fitColumns, which works out widths_, and on to spreadColumns, which applies them
 * and also runs whenever the table's viewport is resized. A size chosen by the user is stored and
 * handed to the writer, while a settings reload only updates the control. The log, model and
 * settings are held by reference and must outlive their use here.
 */
#include "gui/LogPage.h"

#include "core/EventLogWriter.h"
#include "core/Options.h"
#include "core/Settings.h"
#include "gui/LogModel.h"
#include "gui/MessageBox.h"
#include "gui/WindowLook.h"
#include "gui/modGeneral.h"

#include <QEvent>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStyle>
#include <QTableView>

namespace varnhold {

namespace {

// A text with each digit made the widest digit of `metrics`: as wide as any text of its form
// (a time stamp of the same format, a port of as many digits) can be.
QString widestDigits(const QString& text, const QFontMetricsF& metrics)
{
    // The digits are measured because they may differ in width in a proportional font. If 8 is the
    // widest, "10:42" becomes "88:88", and a later time in the same format needs no wider column.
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

} // namespace

LogPage::LogPage(EventLogWriter& log, LogModel& model, Settings& settings, QWidget* parent)
    : QWidget(parent), log_(log), model_(model), settings_(settings)
{
    setObjectName(QStringLiteral("LogPage"));
    // A table over a compact model, since the log may hold a million rows.
    lstLog = new QTableView;
    lstLog->setObjectName(QStringLiteral("lstLog"));
    lstLog->setModel(&model_);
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
    // All rows share one fixed height, so the view need not measure their contents.
    rowsHeader->setSectionResizeMode(QHeaderView::Fixed);
    // Lets the height set next go below the style's own minimum for a section.
    rowsHeader->setMinimumSectionSize(1);
    rowsHeader->setDefaultSectionSize(QFontMetrics(font()).height() + 2);
    QHeaderView* columnsHeader = lstLog->horizontalHeader();
    columnsHeader->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    columnsHeader->setHighlightSections(false);
    // spreadColumns sizes the last column itself, so that it can also be wider than the space
    // left.
    columnsHeader->setStretchLastSection(false);
    // The columns show their headers and texts whole, IPv6 addresses included; the last one
    // takes the width the others leave.
    fitColumns(true);
    // A reset measures everything again, while inserted rows can only widen the columns. Removed
    // rows have no handler, so a column may keep the width of a row that is gone until the next
    // reset.
    connect(&model_, &QAbstractItemModel::modelReset, this, [this] { fitColumns(true); });
    connect(&model_, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first) { fitColumns(false, first); });
    lstLog->viewport()->installEventFilter(this);
    Command1 = new QPushButton(QStringLiteral("Clear log"));
    Command1->setObjectName(QStringLiteral("Command1"));
    Command1->setMinimumWidth(twipsToPixels(1995));
    lblLogState = new QLabel;
    lblLogState->setObjectName(QStringLiteral("lblLogState"));
    lblLogState->setWordWrap(true);
    lblLogState->hide();
    spnLogSize = new QSpinBox;
    spnLogSize->setObjectName(QStringLiteral("spnLogSize"));
    // Set before showStoredLogSize gives the value, which the default range of 0 to 99 would cut
    // short.
    spnLogSize->setRange(kMinLogMiB, kMaxLogMiB);
    spnLogSize->setSuffix(QStringLiteral(" MiB"));
    spnLogSize->setToolTip(
        QStringLiteral("When the log reaches this size, its records are kept as QRXlog.log.1 "
                       "beside it (in place of the ones kept there before) and the log starts "
                       "anew: the two take at most twice this size."));
    lblLogSize = new QLabel(QStringLiteral("Set the log aside at:"));
    lblLogSize->setObjectName(QStringLiteral("lblLogSize"));
    lblLogSize->setBuddy(spnLogSize);
    lblLogSize->setToolTip(spnLogSize->toolTip());
    showStoredLogSize();

    auto* layout = new QGridLayout(this);
    layout->addWidget(lstLog, 0, 0, 1, 4);
    layout->addWidget(lblLogState, 1, 0);
    layout->addWidget(lblLogSize, 1, 1, Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(spnLogSize, 1, 2, Qt::AlignBottom);
    layout->addWidget(Command1, 1, 3, Qt::AlignRight | Qt::AlignBottom);
    // The state text's column takes the spare width, which keeps the size control and the button
    // at the right.
    layout->setColumnStretch(0, 1);
    layout->setRowStretch(0, 1);

    connect(Command1, &QPushButton::clicked, this, &LogPage::Command1_Click);
    connect(&log_, &EventLogWriter::usability, this, &LogPage::showLogState);
    connect(spnLogSize, &QSpinBox::valueChanged, this, &LogPage::storeLogSize);
    connect(&settings_, &Settings::reloaded, this, &LogPage::showStoredLogSize);
}

void LogPage::storeLogSize(int mebibytes)
{
    // A bound that could not be stored still applies until the program ends (problem() says so).
    settings_.save(Option::LogSize, QString::number(mebibytes));
    // Turns MiB into bytes: 5 becomes 5242880. The cast comes before the shift because an int is
    // too small from 2048 MiB on.
    log_.setSizeLimit(qint64(mebibytes) << 20);
}

void LogPage::showStoredLogSize()
{
    // Without the blocker, showing the stored value would run storeLogSize and save it again.
    const QSignalBlocker blocker(spnLogSize);
    spnLogSize->setValue(settings_.logSizeMiB());
}

void LogPage::Command1_Click()
{
    // No is the default, so pressing Return by habit keeps the log. Closing the box also counts as
    // not Yes.
    const QMessageBox::StandardButton answer = MessageBox::ask(
        this, QMessageBox::Question, QStringLiteral("Clear log"),
        QStringLiteral("Firewall logs may be needed to report intruders and to prosecute them.\n\n"
                       "Clear the log?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    log_.clear();
}

void LogPage::showLogState(const QString& problem)
{
    // The reason goes into the tool tip, while the label shows one fixed sentence. An empty
    // `problem` hides the label.
    lblLogState->setVisible(!problem.isEmpty());
    lblLogState->setToolTip(problem);
    if (!problem.isEmpty())
        lblLogState->setText(QStringLiteral("The event log cannot be used, so nothing is "
                                            "recorded; connections are still blocked."));
}

void LogPage::fitColumns(bool all, int first)
{
    // Starting again from the header widths lets columns shrink. Without this step the widths
    // already found are the lower bound.
    if (all) {
        for (int column = 0; column < LogModel::kColumns; ++column)
            widths_[column] = lstLog->horizontalHeader()->sectionSizeHint(column);
    }
    const QFontMetricsF metrics(lstLog->font(), lstLog);
    const auto widen = [&](int row) {
        for (int column = 0; column < LogModel::kColumns; ++column) {
            const QString text = widestDigits(model_.text(row, column), metrics);
            widths_[column] = std::max(widths_[column], cellWidth(lstLog, text));
        }
    };
    const LogRows& rows = model_.rows();
    if (all) {
        // A million rows are not measured one by one: the longest text of each column stands
        // for the others.
        for (int column = 0; column < LogModel::kColumns; ++column) {
            // Each row found here has all five of its columns measured, so a full pass looks at no
            // more than five rows, however many there are.
            const qsizetype row = rows.longestRow(column);
            if (row >= 0 && row < model_.rowCount())
                widen(int(row));
        }
    } else {
        // The model signals an insertion after its rows are in place, so their texts can be read
        // here, from `first` to the end.
        for (int row = std::max(first, 0); row < model_.rowCount(); ++row)
            widen(row);
    }
    // Column 1 holds the addresses. Its width also depends on the byte length of the longest one,
    // not just on the rows measured above.
    widths_[1] = std::max(widths_[1], addressColumnWidth(lstLog, qsizetype(rows.longestAddress())));
    spreadColumns();
}

// If the first four columns need 400 pixels and the viewport has 1000, the last gets 600. If its
// texts need 700 it gets 700, and the view scrolls sideways.
void LogPage::spreadColumns()
{
    int used = 0;
    for (int column = 0; column + 1 < LogModel::kColumns; ++column) {
        lstLog->setColumnWidth(column, widths_[column]);
        used += widths_[column];
    }
    const int last = LogModel::kColumns - 1;
    lstLog->setColumnWidth(last, std::max(widths_[last], lstLog->viewport()->width() - used));
}

bool LogPage::eventFilter(QObject* watched, QEvent* event)
{
    // The viewport is watched rather than the page, since its width also changes when a scroll bar
    // comes or goes. The event is passed on, so the table still handles it.
    if (lstLog && watched == lstLog->viewport() && event->type() == QEvent::Resize)
        spreadColumns();
    return QWidget::eventFilter(watched, event);
}

int LogPage::columnsWidth() const
{
    // Sums the widths needed, not those on screen, where the last column may be stretched to fill
    // the view.
    int columns = 0;
    for (const int width : widths_)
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

void LogPage::scrollToEnd()
{
    // The rows' places follow the view's size, which is settled once the layout has run.
    if (QLayout* around = window()->layout())
        around->activate();
    // Comes after the window's layout, which gives the page the size that this one divides.
    layout()->activate();
    lstLog->scrollToBottom();
}

} // namespace varnhold
