/*
 * Asks the user about one connection and turns the answer into stored rules. The constructor
 * builds the window; Load() then reads the connection's fields, so these must be filled in before
 * it, and writes the texts and picks a free place on the screen. After that followConnection(),
 * the firewall's heldChanged signal and a timer keep the texts current. The buttons go through
 * answer(), which closes the window only when a rule was stored, and closeEvent() reports the
 * outcome to the firewall once. stageOf(), describe(), countdownText() and freePlace() work from
 * their arguments alone.
 */
#include "gui/frmAlert.h"

#include "core/Firewall.h"
#include "gui/WindowLook.h"
#include "gui/modGeneral.h"
#include "gui/modSystray.h"
#include "core/modReg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <vector>

namespace varnhold {

frmAlert::frmAlert(Firewall& firewall)
    : QWidget(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      clock([] {
          // A steady clock, so that setting the system's time neither shortens nor lengthens the
          // delay before keys and clicks count.
          return std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
              .count();
      }),
      firewall_(firewall)
{
    setObjectName(QStringLiteral("frmAlert"));
    // Closing leads to deletion from the event loop, not on the spot: code running after close()
    // still has its object, but a pointer to the alert must not be kept beyond that.
    setAttribute(Qt::WA_DeleteOnClose);
    // An alert comes up beside what the user is doing and never takes the keyboard from it.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowTitle(QStringLiteral("Alert"));
    const AppContext& ctx = firewall_.context();
    setUpWindow(this, ctx.folder);

    Picture1 = new QLabel(this);
    Picture1->setObjectName(QStringLiteral("Picture1"));
    const QPixmap banner(ctx.file(QStringLiteral("gfx/banner.gif")));
    Picture1->setPixmap(banner);
    // Without the banner file the label keeps the designed size, so the texts below stay where
    // they are.
    Picture1->setFixedSize(banner.isNull() ? twipsRect(0, 0, 4680, 675).size() : banner.size());

    lblProgram = new QLabel(this);
    lblProgram->setObjectName(QStringLiteral("lblProgram"));
    lblProgram->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // A program's name is shown as it is written; QLabel would otherwise take text that looks like
    // markup for rich text.
    lblProgram->setTextFormat(Qt::PlainText);
    lblProgram->setWordWrap(true);

    Label1 = new QLabel(QStringLiteral("[description]"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label1->setWordWrap(true);
    Label1->setTextFormat(Qt::PlainText);

    lblCountdown = new QLabel(this);
    lblCountdown->setObjectName(QStringLiteral("lblCountdown"));
    lblCountdown->setTextFormat(Qt::PlainText);
    lblCountdown->setWordWrap(true);
    lblCountdown->setVisible(false);
    countdown_ = new QTimer(this);
    // The seconds shown are at most about a quarter of a second late. A tick that finds the same
    // text changes nothing.
    countdown_->setInterval(250);
    connect(countdown_, &QTimer::timeout, this, &frmAlert::showCountdown);
    // An alert raised for a connection's row before its packet was held becomes the hold's.
    connect(&firewall_, &Firewall::heldChanged, this, [this] {
        // A closed alert lives on until the event loop deletes it, so a signal can still reach it;
        // unloaded_ keeps that signal from starting the countdown again.
        if (!held_ && !unloaded_ && b_Type == 1 && firewall_.heldAlert(t))
            becomeHeld();
        else if (held_)
            showCountdown();
    });

    auto makeButton = [this](const char* name, const char* caption) {
        auto* button = new QPushButton(QString::fromLatin1(caption), this);
        button->setObjectName(QString::fromLatin1(name));
        // No default button: Enter answers nothing.
        button->setAutoDefault(false);
        button->setDefault(false);
        // The window's eventFilter() sees the button's keys and clicks before the button does, and
        // can drop those that come too early.
        button->installEventFilter(this);
        return button;
    };
    Command1 = makeButton("Command1", "block &ip");
    Command3 = makeButton("Command3", "block &rem. port");
    Command4 = makeButton("Command4", "block &loc. port");
    Command5 = makeButton("Command5", "&block all");
    cmdBlockProgram = makeButton("cmdBlockProgram", "block &program");
    cmdAllowProgram = makeButton("cmdAllowProgram", "allo&w program");
    Command2 = makeButton("Command2", "&allow");
    QFont bold = font();
    bold.setBold(true);
    Command2->setFont(bold);
    // Given the focus, the window itself takes it, not a button: a key must be aimed at an
    // answer (Tab shows the focus ring) before it gives one.
    setFocusPolicy(Qt::StrongFocus);
    setFocus(Qt::OtherFocusReason);

    // The designed places, as margins and gaps: the text starts 8 pixels in, the buttons 4.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(twipsToPixels(60), twipsToPixels(240), twipsToPixels(45),
                               twipsToPixels(30));
    layout->setSpacing(0);
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(twipsToPixels(60), 0, twipsToPixels(60), 0);
    texts->setSpacing(twipsToPixels(120));
    texts->addWidget(Picture1, 0, Qt::AlignLeft);
    texts->addWidget(lblProgram);
    // The stretch gives spare height to the description, which keeps the buttons at the bottom
    // edge.
    texts->addWidget(Label1, 1);
    texts->addWidget(lblCountdown);
    layout->addLayout(texts, 1);
    layout->addSpacing(twipsToPixels(45));
    auto* buttons = new QGridLayout;
    buttons->setHorizontalSpacing(twipsToPixels(45));
    buttons->setVerticalSpacing(twipsToPixels(45));
    buttons->addWidget(Command1, 0, 0);
    buttons->addWidget(Command3, 0, 1);
    buttons->addWidget(Command4, 0, 2);
    buttons->addWidget(Command5, 0, 3);
    buttons->addWidget(cmdBlockProgram, 1, 0);
    buttons->addWidget(cmdAllowProgram, 1, 1);
    buttons->addWidget(Command2, 1, 3);
    for (int column = 0; column < 4; ++column) {
        buttons->setColumnStretch(column, 1);
        buttons->setColumnMinimumWidth(column, twipsToPixels(1215));
    }
    for (QPushButton* button :
         {Command1, Command2, Command3, Command4, Command5, cmdBlockProgram, cmdAllowProgram})
        button->setMinimumHeight(twipsToPixels(375));
    layout->addLayout(buttons);
    fitToText();

    connect(Command1, &QPushButton::clicked, this, [this] {
        answer({{kBlockIpKey, RemA}}, QStringLiteral("blocked ip"));
    });
    // "allow" stores what the check reads of the connection, so that the answer settles it: the
    // address and the service port (both ports when the direction is unknown), and at High,
    // where a known program must be allowed too, the program.
    connect(Command2, &QPushButton::clicked, this, [this] {
        // The rules are built with the same tests showWhatAnswersStore() uses for the tooltips.
        // Change both together, or a tooltip promises something other than what is stored.
        const Direction how = direction();
        const std::optional<QString> program = programAllowedWithConnection();
        std::vector<Rule> rules{{kBlockIpKey, RemA, {}, Rule::Allow}};
        if (remotePortIsService(how))
            rules.push_back({kBlockRpKey, RemP, {}, Rule::Allow});
        if (localPortIsService(how))
            rules.push_back({kBlockLpKey, LocP, {}, Rule::Allow});
        if (program)
            rules.push_back({kBlockAppKey, *program, {}, Rule::Allow});
        // At High a connection whose program cannot be known is asked about whatever its
        // rules: the answer lets this one through, as closing the alert would.
        settledAlone_ = unnamedAtHigh();
        // settledAlone_ must be set by now: answer() closes the window, and closeEvent() reads it
        // to choose between the two ways of settling.
        answer(rules, QStringLiteral("allowed connection"));
    });
    connect(Command3, &QPushButton::clicked, this, [this] {
        answer({{kBlockRpKey, RemP}}, QStringLiteral("blocked remote port"));
    });
    connect(Command4, &QPushButton::clicked, this, [this] {
        answer({{kBlockLpKey, LocP}}, QStringLiteral("blocked local port"));
    });
    // "block all" blocks the address and the service port (both ports when the direction is
    // unknown).
    connect(Command5, &QPushButton::clicked, this, [this] {
        // The address rule goes in whatever the direction is, so this list is never empty.
        std::vector<Rule> rules;
        if (localPortIsService(direction()))
            rules.push_back({kBlockLpKey, LocP});
        if (remotePortIsService(direction()))
            rules.push_back({kBlockRpKey, RemP});
        rules.push_back({kBlockIpKey, RemA});
        answer(rules, QStringLiteral("blocked all"));
    });
    // A program rule names the executable, whatever the connection's address and ports.
    connect(cmdBlockProgram, &QPushButton::clicked, this, [this] {
        // The name is looked up again at the click. Without one nothing is stored and the alert
        // stays open; showWhatAnswersStore() has disabled the button in that case.
        if (const std::optional<QString> program = programRuleName(owner))
            answer({{kBlockAppKey, *program}}, QStringLiteral("blocked program"));
    });
    connect(cmdAllowProgram, &QPushButton::clicked, this, [this] {
        if (const std::optional<QString> program = programRuleName(owner))
            answer({{kBlockAppKey, *program, {}, Rule::Allow}}, QStringLiteral("allowed program"));
    });
}

// Starts both delays at the same moment. Activating the window later restarts the one for keys
// alone, so a click that also activates the alert can still answer it.
void frmAlert::holdAnswers()
{
    keysFrom_ = clicksFrom_ = clock();
}

// Puts the alert together in order: the stage and the hold come first because compose() builds its
// text from them, and the window gets its final size before a place is sought for it. `others` are
// the frames that place should not cover.
void frmAlert::Load(const std::vector<QRect>& others)
{
    holdAnswers();
    stage_ = stageOf(row.state);
    // False leaves out the text and the fitting at this point, since compose() and fitToText()
    // follow below anyway.
    if (firewall_.heldAlert(t))
        becomeHeld(false);
    showWhatAnswersStore();
    lblProgram->setText(owner.alertLine());
    compose();
    fitToText();

    // Shown inside the firewall's tick, which runs no events: the frame is what the window system
    // has told so far, and a title bar not yet known steps the cascade by the least step.
    SetFormOnTop(this, 1);
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The frame's own offset from the window: a title bar's height steps the cascade.
    const QRect frame = frameGeometry();
    // As long as the window system has not reported a frame, both tops are equal and the
    // difference is 0; the least step then keeps cascaded alerts from lying exactly on each other.
    const int step = std::max(geometry().top() - frame.top(), twipsToPixels(360));
    move(freePlace(frame.size(), screen->availableGeometry(), others, step));
}

// Both half-open states count as trying. A state that is neither opening nor closing counts as
// connected, so this is also the answer for a value not known here.
frmAlert::Stage frmAlert::stageOf(uint32_t state)
{
    if (state == TcpSynSent || state == TcpSynReceived)
        return Stage::Trying;
    if (isClosingState(state))
        return Stage::Closing;
    return Stage::Connected;
}

void frmAlert::followConnection(std::optional<uint32_t> state)
{
    // An ended connection stays ended: a later socket with the same ports is another one. One
    // that is held has no row yet (incoming) or waits in SYN_SENT.
    if (ended_)
        return;
    // While packets wait, the alert's text stays that of a held connection. Once none waits, or
    // the hold is gone, the alert follows the connection's state like one that was not held.
    if (held_) {
        const std::optional<Firewall::HeldAlert> hold = firewall_.heldAlert(t);
        if (hold && hold->waiting > 0)
            return;
    }
    // No state means the connection has ended. stage_ keeps its last value then, because
    // describe() needs it to tell "tried to connect to" from "was connected to".
    if (state) {
        const Stage stage = stageOf(*state);
        if (stage == stage_)
            return;
        stage_ = stage;
    } else {
        ended_ = true;
    }
    compose();
    fitToText();
}

void frmAlert::compose()
{
    // Another type of alert keeps the text its label already has.
    if (b_Type != 1)
        return;
    // Looks up the remote port of an outgoing connection and the local port of an incoming one. An
    // empty result for an incoming one leads to a second look, at the remote port. No value at all
    // means the list could not be read, and then there is no second look.
    std::optional<QString> names = firewall_.GetTrojan(outgoing ? RemP : LocP);
    if (names && names->isEmpty() && !outgoing)
        names = firewall_.GetTrojan(RemP);
    const QString shown = !names             ? QStringLiteral("[the trojan list cannot be read]")
                          : names->isEmpty() ? QStringLiteral("[none]")
                                             : *names;
    Label1->setText(describe(RemA, RemP, LocP, shown, outgoing, owner, stage_, ended_, held_));
}

// `nowMs` must come from the clock that set the deadline, which is why the caller passes
// Firewall::steadyMs().
QString frmAlert::countdownText(const Firewall::HeldAlert& hold, qint64 nowMs)
{
    if (hold.waiting == 0 && hold.expired)
        return *hold.expired == HeldVerdict::Accept
                   ? QStringLiteral("No answer came in time: allowed.")
                   : QStringLiteral("No answer came in time: refused.");
    // Nothing waits and no time ran out: there is nothing to announce, and showCountdown() leaves
    // the label alone on an empty text.
    if (hold.waiting == 0)
        return QString();
    // Rounds up, so that 0 appears only once the time is over: with 2500 ms left, 3499 / 1000
    // gives 3, and with 1 ms left it gives 1. A deadline already past is held at 0 instead of
    // going negative.
    const qint64 seconds = std::max<qint64>(0, (hold.deadlineMs - nowMs + 999) / 1000);
    const QString waiting =
        hold.waiting > 1 ? QStringLiteral("%1 connections wait. ").arg(hold.waiting) : QString();
    return waiting + (hold.allows ? QStringLiteral("Allowed in %1 s if you do not answer.")
                                  : QStringLiteral("Refused in %1 s if you do not answer."))
                         .arg(seconds);
}

// Turns the alert into one for a held connection, from Load() or later from the heldChanged
// signal. held_ is not cleared again, so the wording for a held connection stays after the wait is
// over.
void frmAlert::becomeHeld(bool shown)
{
    held_ = true;
    const QString udp = QStringLiteral(
        "This connection waits for your answer before its handshake. UDP is not held: only "
        "new TCP connections wait.");
    Label1->setToolTip(udp);
    lblCountdown->setToolTip(udp);
    lblCountdown->setVisible(true);
    // The timer starts before showCountdown() runs, because that call stops it when the hold is
    // gone or nothing waits any more. In the other order it would go on ticking for nothing.
    countdown_->start();
    if (shown) {
        compose();
        showCountdown();
        fitToText();
    } else {
        showCountdown();
    }
}

void frmAlert::showCountdown()
{
    const std::optional<Firewall::HeldAlert> hold = firewall_.heldAlert(t);
    // The hold is gone: the last text stays in the label and the timer has nothing left to follow.
    if (!hold) {
        countdown_->stop();
        return;
    }
    const QString text = countdownText(*hold, Firewall::steadyMs());
    // Stands before the early return below, so that the timer also stops when there is no closing
    // text to show.
    if (hold->waiting == 0)
        countdown_->stop();
    // Setting the same text again would lay out the whole window at each tick.
    if (text.isEmpty() || text == lblCountdown->text())
        return;
    lblCountdown->setText(text);
    fitToText();
}

void frmAlert::fitToText()
{
    QLayout* grid = layout();
    // Drops the sizes the layout has cached, so that the ones read below belong to the present
    // texts and font.
    grid->invalidate();
    grid->activate();
    const QSize least = twipsRect(0, 0, 5100, 4005).size();
    // The widest word (a long IPv6 address) or button widens the window; the text's lines at
    // that width make its height.
    const int width = std::max(least.width(), grid->minimumSize().width());
    const int height =
        std::max(least.height(), grid->hasHeightForWidth() ? grid->totalHeightForWidth(width)
                                                           : grid->sizeHint().height());
    // A fixed size keeps the user from resizing the window, so each change of text or font has to
    // come through here again, or the text may be cut off.
    setFixedSize(width, height);
}

// `outgoing` counts here only when directionKnown is set. Rules must not rest on a guessed
// direction, so otherwise the answer is Unknown and both ports are taken.
Direction frmAlert::direction() const
{
    if (!directionKnown)
        return Direction::Unknown;
    return outgoing ? Direction::Outgoing : Direction::Incoming;
}

// Tells on each button what a click would store, and disables those whose rule would not fit this
// connection. It reads the security level as it is when the alert is loaded, whereas the click
// reads it again.
void frmAlert::showWhatAnswersStore()
{
    const Direction how = direction();
    const bool remote = remotePortIsService(how);
    const bool local = localPortIsService(how);
    Command3->setEnabled(remote);
    Command4->setEnabled(local);

    QStringList fields{QStringLiteral("address %1").arg(RemA)};
    if (local)
        fields << QStringLiteral("local port %1").arg(LocP);
    if (remote)
        fields << QStringLiteral("remote port %1").arg(RemP);
    // Joins the parts as a sentence would: "address A and remote port 443" for two, "address A,
    // local port 80 and remote port 443" for three.
    const QString named = fields.size() == 2
                              ? fields.join(QStringLiteral(" and "))
                              : fields.mid(0, fields.size() - 1).join(QStringLiteral(", ")) +
                                    QStringLiteral(" and ") + fields.back();
    const QString throwaway =
        QStringLiteral("Not offered: port %1 is the one the system picked for this connection, "
                       "so a rule for it would act on unrelated connections.");

    Command1->setToolTip(
        QStringLiteral("Stores a block rule for the address %1: every connection with it is "
                       "refused.")
            .arg(RemA));
    Command3->setToolTip(remote ? QStringLiteral("Stores a block rule for remote port %1: every "
                                                 "connection this computer opens to that port "
                                                 "is refused.")
                                      .arg(RemP)
                                : throwaway.arg(RemP));
    Command4->setToolTip(local ? QStringLiteral("Stores a block rule for local port %1: every "
                                                "connection that comes in to that port is "
                                                "refused.")
                                     .arg(LocP)
                               : throwaway.arg(LocP));
    Command5->setToolTip(QStringLiteral("Stores block rules for the %1.").arg(named));
    const std::optional<QString> allowed = programAllowedWithConnection();
    // Three cases: a known program at High is named along with the rest, an unknown one at High
    // gets the warning that the next connection is asked about too, and otherwise the address and
    // ports are all there is.
    Command2->setToolTip(
        allowed ? QStringLiteral("Stores allow rules for the %1, and for the program %2: at High "
                                 "security a known program must be allowed too.")
                      .arg(fields.join(QStringLiteral(", ")), *allowed)
        : unnamedAtHigh()
            ? QStringLiteral("Stores allow rules for the %1. Its program cannot be known: "
                             "at High security this connection is let through, and the "
                             "next one is asked about.")
                  .arg(named)
            : QStringLiteral("Stores allow rules for the %1.").arg(named));

    QString unknown;
    // When there is no name to store, `unknown` receives the reason, which becomes the tooltip of
    // both disabled buttons.
    const std::optional<QString> program = programRuleName(owner, &unknown);
    cmdBlockProgram->setEnabled(program.has_value());
    cmdAllowProgram->setEnabled(program.has_value());
    if (program) {
        cmdBlockProgram->setToolTip(
            QStringLiteral("Stores a block rule for the program %1: every connection it makes "
                           "or takes is dropped, whatever its address and ports.")
                .arg(*program));
        cmdAllowProgram->setToolTip(
            QStringLiteral("Stores an allow rule for the program %1: at Medium security its "
                           "connections raise no alert, whatever their address and ports; a "
                           "block rule for an address or a port still refuses them.")
                .arg(*program));
    } else {
        const QString notOffered = QStringLiteral("Not offered: ") + unknown;
        cmdBlockProgram->setToolTip(notOffered);
        cmdAllowProgram->setToolTip(notOffered);
    }
}

QString frmAlert::describe(const QString& RemA, const QString& RemP, const QString& LocP,
                           const QString& names, bool outgoing, const SocketOwner& owner,
                           Stage stage, bool ended, bool held)
{
    const QString lineEnd = QStringLiteral("\r\n");
    QString verb;
    // An attempt under way reads "has tried to connect to" and an ended one "tried to connect to".
    // Past that stage it is "is connected to", or "was connected to" once the connection is
    // closing or has ended.
    if (stage == Stage::Trying)
        verb = ended ? QStringLiteral("tried to connect to")
                     : QStringLiteral("has tried to connect to");
    else
        verb = ended || stage == Stage::Closing ? QStringLiteral("was connected to")
                                                : QStringLiteral("is connected to");
    QString headline;
    if (outgoing) {
        QString who = QStringLiteral("This computer");
        // A known process is named with its pid and user. For a hidden one only the user can be
        // told, and any other kind leaves the general wording.
        if (owner.kind == SocketOwner::Kind::Process)
            who = QStringLiteral("%1 (pid %2, user %3)")
                      .arg(owner.program)
                      .arg(owner.pid)
                      .arg(owner.user);
        else if (owner.kind == SocketOwner::Kind::Hidden)
            who = QStringLiteral("A program of user %1").arg(owner.user);
        headline = held ? QStringLiteral("%1 wants to connect to %2, port %3.").arg(who, RemA, RemP)
                        : QStringLiteral("%1 %2 %3, port %4, from local port %5.")
                              .arg(who, verb, RemA, RemP, LocP);
    } else {
        QString whose;
        if (owner.kind == SocketOwner::Kind::Process)
            whose = QStringLiteral(" (%1, pid %2, user %3)")
                        .arg(owner.program)
                        .arg(owner.pid)
                        .arg(owner.user);
        else if (owner.kind == SocketOwner::Kind::Hidden)
            whose = QStringLiteral(" (a program of user %1)").arg(owner.user);
        // A held connection has not begun its handshake, so the sentence says what the remote side
        // wants and uses neither the verb nor the remote port.
        if (held) {
            QString target = QStringLiteral("this computer");
            if (owner.kind == SocketOwner::Kind::Process)
                target = QStringLiteral("%1 (pid %2, user %3)")
                             .arg(owner.program)
                             .arg(owner.pid)
                             .arg(owner.user);
            else if (owner.kind == SocketOwner::Kind::Hidden)
                target = QStringLiteral("a program of user %1").arg(owner.user);
            headline = QStringLiteral("%1 wants to connect to %2 on local port %3.")
                           .arg(RemA, target, LocP);
        } else {
            headline = QStringLiteral("%1 %2 port %3 of this computer%4, from remote port %5.")
                           .arg(RemA, verb, LocP, whose, RemP);
        }
    }
    // Ended is tested first: a connection that ended while closing gets that one line and not
    // both.
    if (ended)
        headline += lineEnd + QStringLiteral("This connection has ended.");
    else if (stage == Stage::Closing)
        headline += lineEnd + QStringLiteral("This connection is closing.");
    return headline + lineEnd + lineEnd + QStringLiteral("Suspected trojans on this port:") +
           lineEnd + names + lineEnd + lineEnd + QStringLiteral("Block %1?").arg(RemA);
}

// Looks for a place in three steps: the centre, then the nearest free spot beside the open alerts,
// then a cascade that may cover them. `taken` must be in the order of opening, as the cascade goes
// on from its last entry.
QPoint frmAlert::freePlace(const QSize& size, const QRect& area, const std::vector<QRect>& taken,
                           int step)
{
    const QPoint centre(area.x() + area.width() / 2 - size.width() / 2,
                        area.y() + area.height() / 2 - size.height() / 2);
    const auto free = [&](const QPoint& at) {
        const QRect place(at, size);
        return std::none_of(taken.begin(), taken.end(),
                            [&place](const QRect& other) { return place.intersects(other); });
    };
    if (free(centre))
        return centre;
    // Beside an open alert (with a small gap), or against an edge of the area, lined up with
    // an open alert or the centre: the free place nearest the centre.
    const int gap = 4;
    std::optional<QPoint> best;
    const auto distance = [&centre](const QPoint& at) { return (at - centre).manhattanLength(); };
    for (const QRect& other : taken) {
        // Six columns and six rows give 36 candidates for each open alert. Next to one that spans
        // 100 to 439, a window 340 wide could start at 444 on its right, or at -244 on its left,
        // which the test against the area then drops.
        const int xs[] = {
            other.left(), other.right() + 1 + gap,         other.left() - gap - size.width(),
            area.left(),  area.right() + 1 - size.width(), centre.x()};
        const int ys[] = {
            other.top(), other.bottom() + 1 + gap,          other.top() - gap - size.height(),
            area.top(),  area.bottom() + 1 - size.height(), centre.y()};
        for (const int x : xs) {
            for (const int y : ys) {
                const QPoint at(x, y);
                if (!area.contains(QRect(at, size)) || !free(at))
                    continue;
                // Strictly nearer, so among places equally far from the centre the first one found
                // is kept and the same input gives the same place.
                if (!best || distance(at) < distance(*best))
                    best = at;
            }
        }
    }
    if (best)
        return *best;
    // No room left: a cascade below and to the right of the last one.
    QPoint at = taken.empty() ? centre : taken.back().topLeft() + QPoint(step, step);
    // A cascade that runs out of the area starts again at its corner. After an alert at 1500,700 a
    // step of 30 gives 1530,730; a window 400 wide would end at 1929, outside an area that ends at
    // 1919. An alert larger than the area also lands in the corner.
    if (!area.contains(QRect(at, size)))
        at = area.topLeft();
    return at;
}

bool frmAlert::keysHeld() const
{
    return clock() - keysFrom_ < kKeyDelayMs;
}

// Each activation of the window starts the wait for keys anew. The layout is tested because a font
// change can arrive while the constructor has not made one yet.
bool frmAlert::event(QEvent* event)
{
    // Given the focus, it takes keys only a second later: typing meant for another window
    // answers nothing.
    if (event->type() == QEvent::WindowActivate)
        keysFrom_ = clock();
    // Whatever font it is given, the window fits its texts.
    if (event->type() == QEvent::FontChange && layout())
        fitToText();
    // Both kinds must be stopped. Accepting the override alone keeps the key from acting as a
    // shortcut, but Qt then delivers it as an ordinary key press.
    if ((event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) &&
        keysHeld()) {
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

bool frmAlert::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
        // Returning true ends the event here, so the button does not see it. The Shortcut event is
        // in the list because the buttons' underlined letters arrive that way and not as key
        // presses.
        if (keysHeld())
            return true;
        break;
    // A click that was meant for the window the alert just came up over answers nothing. Only
    // its appearing counts: a click that gives the alert the focus also answers.
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    // Qt reports the second press of a double click as this type instead of a press, so without it
    // that press would get through during the delay.
    case QEvent::MouseButtonDblClick:
        if (clock() - clicksFrom_ < kKeyDelayMs)
            return true;
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void frmAlert::keyPressEvent(QKeyEvent* event)
{
    // Escape is the close box: no rule, ask again next time.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        // answered_ is still false at this point, so closeEvent() dismisses the alert and has its
        // held connections refused.
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

// The program that "allow" has to cover as well. No value means either that the level is not High
// or that the program cannot be named; unnamedAtHigh() tells the second case apart.
std::optional<QString> frmAlert::programAllowedWithConnection()
{
    return firewall_.settings().level() == SecurityLevel::High ? programRuleName(owner)
                                                               : std::nullopt;
}

// True when "allow" cannot settle later connections, because at High there is no program name to
// store a rule for. A row whose inode is 0 is left out.
bool frmAlert::unnamedAtHigh()
{
    return firewall_.settings().level() == SecurityLevel::High && row.inode != 0 &&
           !programRuleName(owner);
}

// The path all the answer buttons share. The window closes only if at least something was stored;
// otherwise the user is told why and can try again.
void frmAlert::answer(const std::vector<Rule>& rules, const QString& info)
{
    QString failure;
    if (firewall_.storeRules(RemA, RemP, LocP, rules, info, &failure) == 0) {
        // Nothing was stored: the alert stays open, so the user can answer again.
        firewall_.tell(failure + QStringLiteral(" The alert stays open."));
        // Cleared because the next answer may come from another button, whose rules do settle the
        // matter and must not take the way of a connection let through alone.
        settledAlone_ = false;
        return;
    }
    // Must come before close(), which runs closeEvent() at once; set later, the answer would be
    // treated as a dismissal and the held connections refused.
    answered_ = true;
    close();
}

void frmAlert::closeEvent(QCloseEvent* event)
{
    // A second close event can arrive before the object is deleted, and the firewall must hear of
    // the outcome once. A stored answer moves the alert list on, an unanswered close refuses, and
    // "allow" for an unnamed program at High accepts this connection alone.
    if (!unloaded_) {
        unloaded_ = true;
        countdown_->stop();
        // Closed unanswered, its held connections are refused; let through alone by "allow",
        // they are accepted.
        if (answered_ && !settledAlone_)
            firewall_.ShiftAlertList(t);
        else
            firewall_.dismissAlert(t, row, answered_ ? HeldVerdict::Accept : HeldVerdict::Refuse);
    }
    // Accepting lets the window close, and with that its deletion on close takes effect.
    event->accept();
}

} // namespace varnhold
