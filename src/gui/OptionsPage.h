#pragma once

#include <QWidget>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QSlider;
class QSpinBox;

namespace varnhold {

class Firewall;

// The options window's Options page: auto-accept, the two warnings and the security level.
// Every change is stored at once; the controls show the stored options, whoever changed them.
class OptionsPage : public QWidget {
    Q_OBJECT
public:
    explicit OptionsPage(Firewall& firewall, QWidget* parent = nullptr);

    // Runs once the window is built: shows the stored options and stores the level's default
    // when there is none.
    void Form_Load();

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

    // "When no answer comes": how long a held connection waits, and what it gets then.
    QGroupBox* fraNoAnswer = nullptr;
    QSpinBox* spnHoldTime = nullptr;
    QComboBox* cboHoldAction = nullptr;

private:
    // The "When no answer comes" controls, shown from and stored to the hold options.
    void buildNoAnswer();
    void showNoAnswer();
    void buildControls();
    void layOut();
    void Check1_Click();
    void Check2_Click();
    void Check3_Click();
    void Slider1_Change();
    // The title and description of level `position` (1 High, 2 Medium, 3 Low).
    void showLevel(int position);
    // The option controls show the stored options, without storing anything.
    void showStoredOptions();

    Firewall& firewall_;
};

} // namespace varnhold
