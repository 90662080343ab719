#pragma once

#include "core/Options.h"
#include "gui/BlockPage.h"

#include <QWidget>
#include <functional>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeView;
class QSlider;
class QTabWidget;
class QTableView;

namespace varnhold {

class Firewall;
class LogModel;
class LogPage;
class OptionsPage;

// The options window: the four rule lists (BlockPage), the event log view (LogPage) and the
// options (OptionsPage), over the firewall's rule store, event log and settings, in the tabs of
// SSTab1. Created hidden at start-up and only ever hidden afterwards. Every change is stored at
// once. The rule lists are read when the Block page is first shown, then follow the rule store
// row by row, and the option controls the stored options, whoever changed them. It opens beside
// the main window, at its laid-out size or larger where the desktop's font needs more room; the
// lists and the log view grow with it. It has no taskbar entry.
class frmOptions : public QWidget {
    Q_OBJECT
public:
    explicit frmOptions(Firewall& firewall, QWidget* parent = nullptr);
    ~frmOptions() override;

    // The settings Check1 and Slider1 show.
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
    // The columns of a rule list, and the role of the rule name an entry stands for.
    using RuleColumn = BlockPage::RuleColumn;
    static constexpr RuleColumn RuleName = BlockPage::RuleName;
    static constexpr RuleColumn RuleKind = BlockPage::RuleKind;
    static constexpr int RuleNameRole = BlockPage::RuleNameRole;
    // Shows the window (not modal), raises it and brings tab `index` of SSTab1 to the front.
    void showTab(int index);

    LogModel* logModel() const { return model_; }

    QTabWidget* SSTab1 = nullptr;
    // The pages' controls, found here as on the pages themselves.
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

private:
    void buildPages();
    void reportProblem(const QString& message);

    Firewall& firewall_;
    LogModel* model_ = nullptr;
    BlockPage* blockPage_ = nullptr;
    LogPage* logPage_ = nullptr;
    OptionsPage* optionsPage_ = nullptr;
    bool loading_ = false; // problem() is queued until the creator could connect to it
};

} // namespace varnhold
