#pragma once

#include "core/Options.h"

#include <QWidget>
#include <array>
#include <functional>
#include <optional>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSortFilterProxyModel;
class QTreeView;
class QSlider;
class QTabWidget;
class QTableView;

namespace varnhold {

class Firewall;
class LogModel;
class RuleListModel;

// The options window: the four rule lists, the event log view and the options, over the
// firewall's rule store, event log and settings. Created hidden at start-up and only ever hidden
// afterwards. Every change is stored at once. The rule lists are read when the Block page is
// first shown, then follow the rule store row by row, and the option controls the stored options,
// whoever changed them. It opens beside the main window, at its laid-out size or larger where the
// desktop's font needs more room; the lists and the log view grow with it. It has no taskbar entry.
class frmOptions : public QWidget {
    Q_OBJECT
public:
    explicit frmOptions(Firewall& firewall, QWidget* parent = nullptr);
    ~frmOptions() override;

    // The settings Check1 and Slider1 show: auto-accept, and 1 High, 2 Medium, 3 Low Security.
    bool autoAccept() const;
    SecurityLevel level() const;

    // Writes one record to the log file and, only when it was written, one row to lstLog.
    // False when the file could not be written (the row is not added).
    bool AddLogEntry(const QString& address, const QString& remotePort, const QString& localPort,
                     const QString& info);
    // Start-up: reads the log file into lstLog. Returns the number of rows read.
    qsizetype LoadLog();
    // Fills lstIP, then lstLocP, then lstRemP, then lstApp with the rules of their keys: the
    // block rules, then the allow rules, each in the store's order. Runs when the Block page is
    // first shown; the lists then follow every change of the rules by rows.
    void LoadBlockLists();
    // A program's file chosen with cmdBrowse: put in the add box and blocked, as the box's text
    // is by "add" on the Program tab.
    void programChosen(const QString& path);
    // Asks the user for a program's file (a file dialog); an empty text when none was chosen.
    // Tests put their own here.
    std::function<QString()> askForProgram;
    // The columns of a rule list: the name the rule is for, and "block" or "allow".
    enum RuleColumn { RuleName, RuleKind };
    // The rule name an entry of a rule list stands for (its text may say "(empty)" instead).
    static constexpr int RuleNameRole = Qt::UserRole;
    // Shows the window (not modal), raises it and brings tab `index` of SSTab1 to the front.
    void showTab(int index);

    LogModel* logModel() const { return model_; }

    QTabWidget* SSTab1 = nullptr;
    // Page "Block"
    QTabWidget* SSTab2 = nullptr;
    QTreeView* lstIP = nullptr;
    QTreeView* lstRemP = nullptr;
    QTreeView* lstLocP = nullptr;
    // The programs' rules, each named by the path of the program's executable.
    QTreeView* lstApp = nullptr;
    // Shows in the four lists only the rules whose name holds its text.
    QLineEdit* txtFilter = nullptr;
    QPushButton* Command3 = nullptr;
    // Turns the chosen rule of the list in front from block into allow, or back.
    QPushButton* cmdToggle = nullptr;
    QLineEdit* txtAdd = nullptr;
    // Chooses a program's file to block; on the Program tab only.
    QPushButton* cmdBrowse = nullptr;
    QPushButton* Command2 = nullptr;
    // Says why the text of txtAdd was not added, or how a program's path was stored; empty
    // while there is nothing to say.
    QLabel* lblAddProblem = nullptr;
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
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildControls();
    void Form_Load();
    void Check1_Click();
    void Check2_Click();
    void Check3_Click();
    void Slider1_Change();
    // The title and description of level `position` (1 High, 2 Medium, 3 Low).
    void showLevel(int position);
    // The option controls show the stored options, without storing anything.
    void showStoredOptions();
    void Command1_Click();
    void Command2_Click();
    void Command3_Click();
    void cmdToggle_Click();
    // Blocks the program at `typed` (the add box's text on the Program tab), or says why not.
    void addProgram(const QString& typed);
    // The rule the user chose in the list in front: its tab, and its row in the tab's model.
    struct ChosenRule {
        int tab;
        int row;
    };
    std::optional<ChosenRule> chosenRule() const;

    void reportProblem(const QString& message);
    // The rule lists take in what changed in the store, once they were first filled.
    void followRules();
    // Brings the newest log entry into view.
    void scrollLogToEnd();
    // The window width at which every column of the log view is in view.
    int logColumnsWidth() const;
    void showAddProblem(const QString& message);
    // Tells on the problem line how a text was taken, in the ordinary colour of text.
    void showAddNote(const QString& message);
    // Makes the window taller when the problem line needs more lines than it has.
    void fitAddLine();
    // The log view's columns fit their texts: all rows are measured anew (`all`) or only the
    // rows from `first` on; the last column takes the width the others leave.
    void fitLogColumns(bool all, int first = 0);
    void spreadLogColumns();
    // Shows in the log view that the log file cannot be used, and why; hides that for "".
    void showLogState(const QString& problem);
    QString logPath() const;

    Firewall& firewall_;
    LogModel* model_ = nullptr;
    // The models of lstIP, lstRemP, lstLocP and lstApp, and the filters the lists show them
    // through.
    std::array<RuleListModel*, 4> ruleModels_{};
    std::array<QSortFilterProxyModel*, 4> ruleFilters_{};
    std::array<QTreeView*, 4> ruleLists_{};
    QWidget* blockPage_ = nullptr;
    QWidget* logPage_ = nullptr;
    bool loading_ = false; // problem() is queued until the creator could connect to it
    // The width each column of the log view needs for its header and its texts.
    std::array<int, 5> logWidths_{};
};

} // namespace varnhold
