#pragma once

#include <QWidget>
#include <array>

class QLabel;
class QPushButton;
class QSpinBox;
class QTableView;

namespace varnhold {

class EventLogWriter;
class LogModel;
class Settings;

// The options window's Log page: the event log's newest rows, which the view shows whole, the
// size at which the log is set aside, and "Clear log".
class LogPage : public QWidget {
    Q_OBJECT
public:
    LogPage(EventLogWriter& log, LogModel& model, Settings& settings, QWidget* parent = nullptr);

    // The window width at which every column of the log view is in view, given what lies
    // around the page.
    int columnsWidth() const;
    // Brings the newest log entry into view.
    void scrollToEnd();

    QTableView* lstLog = nullptr;
    QPushButton* Command1 = nullptr;
    // Shown while the log file cannot be used (a link, a FIFO, a file that cannot be written).
    QLabel* lblLogState = nullptr;
    // The log's size bound, in MiB (the logsize option).
    QLabel* lblLogSize = nullptr;
    QSpinBox* spnLogSize = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Command1_Click();
    // The log view's columns fit their texts: all rows are measured anew (`all`) or only the
    // rows from `first` on; the last column takes the width the others leave.
    void fitColumns(bool all, int first = 0);
    void spreadColumns();
    // Shows in the log view that the log file cannot be used, and why; hides that for "".
    void showLogState(const QString& problem);

    // Stores the size bound the control shows, and puts it in force.
    void storeLogSize(int mebibytes);
    void showStoredLogSize();

    EventLogWriter& log_;
    LogModel& model_;
    Settings& settings_;
    // The width each column of the log view needs for its header and its texts.
    std::array<int, 5> widths_{};
};

} // namespace varnhold
