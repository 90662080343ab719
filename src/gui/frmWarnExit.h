#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;

namespace varnhold {

class Settings;

// The exit confirmation: "yes" is the only way the program ends, "no" hides the window (it stays
// loaded); the close box unloads it without writing anything.
class frmWarnExit : public QWidget {
    Q_OBJECT
public:
    frmWarnExit(Settings& settings, const QString& folder);

    // Runs each time the window is loaded: with warnexit "1" the exit goes ahead unasked.
    void Load();
    void Command1_Click(); // "yes"
    void Command2_Click(); // "no"

    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QPushButton* Command1 = nullptr;
    QPushButton* Command2 = nullptr;
    QCheckBox* Check1 = nullptr;

signals:
    // "yes": the program is to end.
    void endRequested();

private:
    void rememberChoice();

    Settings& settings_;
};

} // namespace varnhold
