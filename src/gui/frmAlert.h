#pragma once

#include "core/Direction.h"
#include "core/Firewall.h"
#include "core/ProcessResolver.h"
#include "core/RuleStore.h"

#include <QRect>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QTimer;

namespace varnhold {

class Firewall;

// One alert: asks the user what to do with a connection that the rules do not settle. Its
// answers become block or allow rules; closing it, by a button, the close box or Escape, removes
// its entry from the alert queue. It never takes the keyboard: it comes up without the focus, no
// button is the default, keys do nothing during the first second after it appears or is given
// the focus, and clicks on its answers do nothing during the first second after it appears. Its
// window grows with its text; the designed size is the smallest.
class frmAlert : public QWidget {
    Q_OBJECT
public:
    explicit frmAlert(Firewall& firewall);

    // Where the connection stands, as the headline says it.
    enum class Stage {
        Trying,    // the handshake is not complete
        Connected, // established
        Closing,   // one side has closed
    };
    static Stage stageOf(uint32_t state);

    // Composes the description, fits the window to it and shows it top-most without taking the
    // focus, where it covers none of `others` (the frames of the alerts already open) when the
    // screen has room.
    void Load(const std::vector<QRect>& others = {});
    // The connection's state at a new read, or nullopt when it is gone: the headline follows,
    // and an ended connection says so until the alert is answered.
    void followConnection(std::optional<uint32_t> state);
    bool connectionEnded() const { return ended_; }

    // The description for a connection, with the trojan names to show: who holds the connection
    // and where it goes, in which state, and the question naming what would be blocked.
    // A held connection (`held`) has not connected yet: the program wants to.
    static QString describe(const QString& RemA, const QString& RemP, const QString& LocP,
                            const QString& names, bool outgoing = false,
                            const SocketOwner& owner = {}, Stage stage = Stage::Trying,
                            bool ended = false, bool held = false);
    // The countdown's text for an alert about held connections at `nowMs`.
    static QString countdownText(const Firewall::HeldAlert& hold, qint64 nowMs);
    // The alert is about connections that wait for its answer before their handshake.
    bool held() const { return held_; }
    // The top-left corner for a window of `size` in `area` that meets none of `taken`: the free
    // place nearest the centre, beside one of them; when the area has no room, `step` below and
    // to the right of the last one (its title and edge stay visible), wrapping within the area.
    static QPoint freePlace(const QSize& size, const QRect& area, const std::vector<QRect>& taken,
                            int step);

    // Keys reach the alert only this long after it appeared or was given the focus, and clicks
    // reach its answers only this long after it appeared.
    static constexpr qint64 kKeyDelayMs = 1000;
    // From now on, for kKeyDelayMs, no key and no click answers: the alert has just appeared
    // where a person may have been typing or clicking. Load() calls it.
    void holdAnswers();
    // Milliseconds on a steady clock; tests pass their own.
    std::function<qint64()> clock;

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
    // The connection as read when the alert was raised. Set before Load().
    TcpRow row;

    QLabel* Picture1 = nullptr;
    // The program behind the connection, under the banner.
    QLabel* lblProgram = nullptr;
    QLabel* Label1 = nullptr;
    // For held connections: how long they still wait, and for what, or what they got.
    QLabel* lblCountdown = nullptr;
    QPushButton* Command1 = nullptr;
    QPushButton* Command2 = nullptr;
    QPushButton* Command3 = nullptr;
    QPushButton* Command4 = nullptr;
    QPushButton* Command5 = nullptr;
    // Block or allow the program behind the connection, wherever it connects; offered only when
    // the program is known.
    QPushButton* cmdBlockProgram = nullptr;
    QPushButton* cmdAllowProgram = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Stores the answer's rules, all or none, and logs `info` once for it; closes the alert when
    // they were stored, else tells why and stays open.
    void answer(const std::vector<Rule>& rules, const QString& info);
    // The program that "allow" allows with the connection's address and service port: at High,
    // where the check asks a known program's rule too; nullopt otherwise.
    std::optional<QString> programAllowedWithConnection();
    // At High, a connection some process holds whose program no rule can name.
    bool unnamedAtHigh();
    // Who opened the connection, as `outgoing` and `directionKnown` say.
    Direction direction() const;
    // Says on each button what it stores, offers no rule for the throwaway port, and a program
    // rule only for a known program.
    void showWhatAnswersStore();

    // Sets the description from the connection's stage and the trojan list.
    void compose();
    // Sizes the window to its texts, never below the designed size.
    void fitToText();
    // Keys arrive too soon after the alert appeared or was given the focus.
    bool keysHeld() const;
    // The countdown follows the held connections' time limit.
    void showCountdown();
    // From now on the alert is about held connections; `shown`: it is on screen already.
    void becomeHeld(bool shown = true);

    Firewall& firewall_;
    bool unloaded_ = false;
    // An answer closed the alert; otherwise closing means "ask me next time".
    bool answered_ = false;
    // "allow" let this connection alone through: it is remembered as an unanswered one is.
    bool settledAlone_ = false;
    bool ended_ = false;
    bool held_ = false;
    QTimer* countdown_ = nullptr;
    Stage stage_ = Stage::Trying;
    qint64 keysFrom_ = 0;
    qint64 clicksFrom_ = 0;
};

} // namespace varnhold
