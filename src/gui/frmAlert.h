#pragma once

#include "core/Direction.h"
#include "core/ProcessResolver.h"

#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

namespace varnhold {

class Firewall;

// One alert: asks the user what to do with a connection that the rules do not settle. Its
// answers become block or allow rules; closing it, by a button or the close box, removes its
// entry from the alert queue.
class frmAlert : public QWidget {
    Q_OBJECT
public:
    explicit frmAlert(Firewall& firewall);

    // Shows the window top-most and centred, then composes the description.
    void Load();
    // The description for a connection, with the trojan names to show. An outgoing connection is
    // described as this computer's attempt to reach the remote address and port.
    static QString describe(const QString& RemA, const QString& RemP, const QString& LocP,
                            const QString& names, bool outgoing = false);

    int t = 0;
    QString RemA;
    QString RemP;
    QString LocP;
    int b_Type = 0;
    // This computer opened the connection: its local port is a throwaway one, so no answer
    // stores a rule for it. Otherwise, with the direction known, the connection came in and its
    // remote port is the throwaway one. Set before Load().
    bool outgoing = false;
    bool directionKnown = true;
    // Who holds the connection's socket. Set before Load().
    SocketOwner owner;

    QLabel* Picture1 = nullptr;
    // The program behind the connection, under the banner.
    QLabel* lblProgram = nullptr;
    QLabel* Label1 = nullptr;
    QPushButton* Command1 = nullptr;
    QPushButton* Command2 = nullptr;
    QPushButton* Command3 = nullptr;
    QPushButton* Command4 = nullptr;
    QPushButton* Command5 = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    struct Rule {
        const QString& key;
        const QString& name;
        const char* data;
    };
    void answer(std::initializer_list<Rule> rules, bool refresh, const QString& info);
    // Who opened the connection, as `outgoing` and `directionKnown` say.
    Direction direction() const;
    // Says on each button what it stores, and offers no rule for the throwaway port.
    void showWhatAnswersStore();
    // "block all": the rules that were stored are in force and logged even when another failed.
    void blockAll();

    Firewall& firewall_;
    bool unloaded_ = false;
};

} // namespace varnhold
