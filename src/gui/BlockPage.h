#pragma once

#include <QWidget>
#include <array>
#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QSortFilterProxyModel;
class QTabWidget;
class QTreeView;

namespace varnhold {

class Firewall;
class RuleListModel;

// The options window's Block page: the four rule lists, one tab of SSTab2 for each rule key,
// with the filter, the add box and the buttons that change the rules. The lists are read when
// the page is first shown, then follow the rule store row by row.
class BlockPage : public QWidget {
    Q_OBJECT
public:
    // `askForProgram` gives a program's file chosen with cmdBrowse, or an empty text.
    BlockPage(Firewall& firewall, std::function<QString()> askForProgram,
              QWidget* parent = nullptr);

    // The columns of a rule list: the name the rule is for, and "block" or "allow".
    enum RuleColumn { RuleName, RuleKind };
    // The rule name an entry of a rule list stands for (its text may say "(empty)" instead).
    static constexpr int RuleNameRole = Qt::UserRole;

    // Fills lstIP, then lstLocP, then lstRemP, then lstApp with the rules of their keys.
    void LoadBlockLists();
    // A program's file chosen with cmdBrowse: put in the add box and blocked.
    void programChosen(const QString& path);

    QTabWidget* SSTab2 = nullptr;
    QTreeView* lstIP = nullptr;
    QTreeView* lstRemP = nullptr;
    QTreeView* lstLocP = nullptr;
    QTreeView* lstApp = nullptr;
    QLineEdit* txtFilter = nullptr;
    QPushButton* Command3 = nullptr;
    QPushButton* cmdToggle = nullptr;
    QLineEdit* txtAdd = nullptr;
    QPushButton* cmdBrowse = nullptr;
    QPushButton* Command2 = nullptr;
    QLabel* lblAddProblem = nullptr;

signals:
    // A rule that could not be stored or removed.
    void problem(const QString& message);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildLists();
    void buildControls();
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
    void followRules();
    void showAddProblem(const QString& message);
    // Tells on the problem line how a text was taken, in the ordinary colour of text.
    void showAddNote(const QString& message);
    // Makes the window taller when the problem line needs more lines than it has.
    void fitAddLine();

    Firewall& firewall_;
    std::function<QString()> askForProgram_;
    // The models of lstIP, lstRemP, lstLocP and lstApp, and the filters the lists show them
    // through.
    std::array<RuleListModel*, 4> ruleModels_{};
    std::array<QSortFilterProxyModel*, 4> ruleFilters_{};
    std::array<QTreeView*, 4> ruleLists_{};
};

} // namespace varnhold
