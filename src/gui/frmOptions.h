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

class Firewall;
class LogModel;

// The options window: the three block-rule lists, the event log view and the options, over the
// firewall's rule store, event log and settings. Created hidden at start-up and only ever hidden
// afterwards. Every change is stored at once; once loaded, the block lists follow the rule
// store, whoever changed it.
class frmOptions : public QWidget {
    Q_OBJECT
public:
    explicit frmOptions(Firewall& firewall, QWidget* parent = nullptr);
    ~frmOptions() override;

    // The settings Check1 and Slider1 show: auto-accept, and 1 High, 2 Medium, 3 Low Security.
    bool autoAccept() const;
    int level() const;

    // Writes one record to the log file and, only when it was written, one row to lstLog.
    // False when the file could not be written (the row is not added).
    bool AddLogEntry(const QString& address, const QString& remotePort, const QString& localPort,
                     const QString& info);
    // Start-up: reads the log file into lstLog. Returns the number of rows read.
    qsizetype LoadLog();
    // Start-up: fills lstIP, then lstLocP, then lstRemP with the names of the block rules; from
    // then on they follow every change of the rules.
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
    // Something the user must know that is not worth a modal box: a rule that could not be
    // stored or removed. The log's and the settings' troubles come from the firewall itself.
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

    void reportProblem(const QString& message);
    // Shows in the log view that the log file cannot be used, and why; hides that for "".
    void showLogState(const QString& problem);
    QString logPath() const;

    Firewall& firewall_;
    LogModel* model_ = nullptr;
    bool loading_ = false; // problem() is queued until the creator could connect to it
    bool listsLoaded_ = false;
};

} // namespace varnhold
