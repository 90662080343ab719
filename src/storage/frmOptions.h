#pragma once

#include <QWidget>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSlider;
class QTabWidget;
class QTableView;

namespace varnhold {

struct AppContext;
class LogModel;

// The options window: the three block-rule lists, the event log view and the options. Created
// hidden at start-up and only ever hidden afterwards; the connection check reads its auto-accept
// box and security slider at every check. Every change is stored in the hive at once.
class frmOptions : public QWidget {
    Q_OBJECT
public:
    explicit frmOptions(AppContext& ctx, QWidget* parent = nullptr);
    ~frmOptions() override;

    // Check1 is ticked.
    bool autoAccept() const;
    // Slider1's position: 1 High, 2 Medium, 3 Low Security.
    int level() const;

    // Writes one record to the log file and, only when it was written, one row to lstLog.
    // False when the file could not be written (the row is not added).
    bool AddLogEntry(const QString& address, const QString& remotePort, const QString& localPort,
                     const QString& info);
    // Start-up: reads the log file into lstLog. Returns the number of rows read.
    qsizetype LoadLog();
    // Start-up: fills lstIP, then lstLocP, then lstRemP with the names of the block rules.
    void LoadBlockLists();
    // Shows the window (not modal), raises it and brings tab `index` of SSTab1 to the front.
    void showTab(int index);

    LogModel* logModel() const { return model_; }

    QTabWidget* SSTab1 = nullptr;
    // Page "Block"
    QTabWidget* SSTab2 = nullptr;
    QListWidget* lstIP = nullptr;
    QListWidget* lstRemP = nullptr;
    QListWidget* lstLocP = nullptr;
    QPushButton* Command3 = nullptr;
    QLineEdit* txtAdd = nullptr;
    QPushButton* Command2 = nullptr;
    // Page "Log"
    QTableView* lstLog = nullptr;
    QPushButton* Command1 = nullptr;
    // Shown while the log file cannot be used (a link, a FIFO, a file that cannot be written).
    QLabel* lblLogState = nullptr;
    // Page "Options"
    QLabel* Picture1 = nullptr;
    QCheckBox* Check1 = nullptr;
    QCheckBox* Check2 = nullptr;
    QCheckBox* Check3 = nullptr;
    QGroupBox* Frame1 = nullptr;
    QSlider* Slider1 = nullptr;
    QLabel* Image1 = nullptr;
    QLabel* lblTitle = nullptr;
    QLabel* lblDes = nullptr;
    QLabel* Picture2 = nullptr;

signals:
    // Something the user must know that is not worth a modal box: a log line or a rule that
    // could not be stored, a log file read only part way.
    void problem(const QString& message);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildControls();
    void Form_Load();
    void Check1_Click();
    void Check2_Click();
    void Check3_Click();
    void Slider1_Change();
    void Command1_Click();
    void Command2_Click();
    void Command3_Click();

    bool saveOption(const QString& name, const QString& data);
    void reportProblem(const QString& message);
    // Shows in the log view that the log file cannot be used, and why; hides that for "".
    void showLogState(const QString& problem);
    QString logPath() const;

    AppContext& ctx_;
    LogModel* model_ = nullptr;
    bool loading_ = false; // problem() is queued until the creator could connect to it
    // Written before the next record: ends a record the log file was left in the middle of.
    QByteArray logRecordEnding_;
    // Entries not written since the log last took one; the user is told once per such run.
    qsizetype logEntriesLost_ = 0;
};

} // namespace varnhold
