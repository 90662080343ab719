#include "core/Firewall.h"

#include "core/ConnectionCheck.h"
#include "core/modNetstat.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"

#include <QFile>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/stat.h>

namespace varnhold {

Firewall::Firewall(const AppContext& ctx, QObject* parent)
    : QObject(parent), ctx_(ctx), settings_(*ctx.hive), rules_(*ctx.hive),
      log_(ctx.file(QStringLiteral("QRXlog.log"))),
      sync_(*ctx.hive, rules_, settings_, log_, ctx.helper), owners_(ctx.procRoot),
      directionTracker_(PortRange::ofSystem(ctx.procRoot))
{
    // A setting or a log line that could not be stored is told like the engine's own troubles.
    connect(&settings_, &Settings::problem, this, &Firewall::notice);
    connect(&log_, &EventLogWriter::problem, this, &Firewall::notice);
    connect(&sync_, &KernelSync::notice, this, &Firewall::notice);
    connect(&sync_, &KernelSync::noticeWithdrawn, this, &Firewall::noticeWithdrawn);
    connect(&sync_, &KernelSync::rightMissing, this, &Firewall::tellDropRightMissing);
    // The log's size bound follows its option, whoever stored it.
    const auto boundLog = [this] { log_.setSizeLimit(qint64(settings_.logSizeMiB()) << 20); };
    boundLog();
    connect(&settings_, &Settings::reloaded, this, boundLog);
    // Held connections come as their first packet is queued, not at the next tick.
    if (KernelHold* hold = sync_.hold()) {
        setHoldChannel(hold);
        connect(hold, &KernelHold::held, this, &Firewall::connectionHeld);
        connect(hold, &KernelHold::heldExpired, this, &Firewall::heldExpired);
        // A full queue refuses what comes past it unasked: the log says so, once, as the user
        // is told.
        connect(hold, &KernelHold::overflowed, this, [this](quint64 refused) {
            AddLogEntry(QStringLiteral("*"), QStringLiteral("*"), QStringLiteral("*"),
                        refused == 1 ? QStringLiteral("refused 1 new connection unasked: too "
                                                      "many waited")
                                     : QStringLiteral("refused %1 new connections unasked: too "
                                                      "many waited")
                                           .arg(refused));
        });
    }
}

Firewall::~Firewall() = default;

void Firewall::setMonitoring(bool on)
{
    sync_.setMonitoring(on);
}

void Firewall::setHolding(bool on)
{
    holding_ = on;
    if (holdingApplied_)
        sync_.allowHolding(on);
}

void Firewall::syncWithKernel()
{
    // Held packets are answered from the first refresh on, once the windows hear the notices
    // the helper's troubles give.
    if (!holdingApplied_) {
        holdingApplied_ = true;
        sync_.allowHolding(holding_);
    } else {
        sync_.sync();
    }
}

void Firewall::syncKernelBlocks()
{
    syncWithKernel();
}

void Firewall::RefreshTable(bool force)
{
    syncWithKernel();
    if (ticking_) {
        // Asked for by a handler the tick runs (an answer, a command, a rule change): one more
        // tick runs when this one is done, never inside it.
        followUp_ = followUp_.value_or(false) || force;
        return;
    }
    ticking_ = true;
    for (std::optional<bool> next = force; next && !ending_;
         next = std::exchange(followUp_, std::nullopt))
        tick(*next);
    followUp_.reset();
    ticking_ = false;
}

quint64 Firewall::rulesEpoch()
{
    const quint64 revision = ctx_.hive->revision();
    if (revision != rulesSeenAt_) {
        const auto changes = ctx_.hive->changesSince(rulesSeenAt_);
        const auto any = [&](auto touches) {
            return !changes || std::any_of(changes->begin(), changes->end(), touches);
        };
        if (any([](const HiveChange& change) { return isRuleKey(change.key); }))
            ++rulesEpoch_;
        rulesSeenAt_ = revision;
        // Options another process stored apply from this check on, in the kernel too.
        if (any([](const HiveChange& change) {
                return change.key == kOptionsKey &&
                       (!change.name || Settings::isShownOption(*change.name));
            }))
            settings_.reload();
    }
    return rulesEpoch_;
}

Firewall::CheckedSettings Firewall::currentSettings()
{
    CheckedSettings now{rulesEpoch(), settings_.level(), settings_.autoAccept(),
                        alerts_.revision(), {}};
    if (now.level == SecurityLevel::Low) {
        // The one level that reads the trojan list: one stat a tick tells a changed file.
        struct stat list {};
        if (::stat(QFile::encodeName(ctx_.file(QStringLiteral("trojan.dat"))).constData(), &list) ==
            0)
            now.trojanList = {qint64(list.st_ino), qint64(list.st_size),
                              qint64(list.st_mtim.tv_sec), qint64(list.st_mtim.tv_nsec)};
        else
            now.trojanList = {-1, errno, 0, 0};
    }
    return now;
}

void Firewall::tick(bool force)
{
    if (ending_ || !ctx_.table)
        return;
    QString error;
    const bool read = ctx_.table->read(readRows_, &error);
    if (!read && !readFailing_)
        tell(QStringLiteral("Varnhold Firewall cannot read the connection table: %1").arg(error));
    readFailing_ = !read;

    // Any change of the rows (not only of their number) rebuilds the list; a change of what the
    // check reads besides them checks every row again.
    const CheckedSettings now = currentSettings();
    const bool identical = readRows_ == lastRows_;
    const bool changed = !identical && !sameConnections(readRows_, lastRows_);
    // Only who holds a socket moved (a waiting connection was accepted): the list and the owners
    // follow, and the rows whose program changed are checked again.
    const bool holdersMoved = !force && !changed && !identical;
    if (holdersMoved) {
        lastRows_.swap(readRows_);
        owners_.update(lastRows_);
        directionTracker_.update(lastRows_, directions_);
        emit rowsChanged(lastRows_, directions_);
    }
    // An unchanged tick looks again for the programs not found yet, when one is due.
    if (!force && !changed && !holdersMoved && checked_ == now && !owners_.retry())
        return;
    if (!checked_ || checked_->rulesEpoch != now.rulesEpoch)
        rules_.noticeOutsideChanges(rulesSeenAt_);
    const bool checkAll = force || checked_ != now;
    checked_ = now;
    const bool rebuild = force || changed;
    if (rebuild) {
        // Which row of the last rows, and so of the last verdicts, names each new row's socket.
        pairing_.pair(
            lastRows_.size(), [this](size_t i) -> const TcpRow& { return lastRows_[i]; },
            readRows_.size(), [this](size_t j) -> const TcpRow& { return readRows_[j]; });
        lastRows_.swap(readRows_);
        owners_.update(lastRows_);
        directionTracker_.update(lastRows_, directions_);
        ++rebuilds_;
        // A socket that is gone is forgotten: a new connection with its ports may ask again, and
        // a failed drop of it is logged again.
        for (size_t i = 0; (alerts_.anyDismissed() || !failedDrops_.isEmpty()) &&
                           i < pairing_.afterOf.size();
             ++i) {
            if (pairing_.afterOf[i] >= 0)
                continue;
            const SocketIdentity gone(readRows_[i]);
            if (alerts_.anyDismissed())
                alerts_.forget(gone);
            failedDrops_.remove(gone);
        }
    }
    if (rebuild)
        emit rowsChanged(lastRows_, directions_);
    if (ending_)
        return;
    decide(rebuild || holdersMoved ? readRows_ : lastRows_, rebuild, checkAll);
    act();
    // What the check reads changed (another writer's rules, the level): the held connections
    // are decided again too.
    if (checkAll && !held_.empty() && !ending_)
        reviewHeld();
}

void Firewall::decide(const std::vector<TcpRow>& previousRows, bool rebuilt, bool checkAll)
{
    // Nothing here emits or lets events run, so the rows and the verdicts stay as they are
    // for the whole pass.
    const std::vector<TcpRow>& rows = lastRows_;
    const std::vector<Direction>& directions = directions_;
    previousVerdicts_.swap(verdicts_);
    verdicts_.clear();
    // Room for some growth, so that a table that grows by a few rows does not take new memory
    // at every tick.
    if (verdicts_.capacity() < rows.size())
        verdicts_.reserve(rows.size() + rows.size() / 4 + 16);
    verdicts_.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const TcpRow& row = rows[i];
        // The verdict of the same socket stands while its direction, whether it listens (the one
        // state the check reads) and its program are the same. The resolver names a socket's
        // owner once, when it first sees its inode: the program can have changed only with the
        // inode (0 until a waiting connection is accepted), and is looked up only then.
        const int before = rebuilt ? pairing_.beforeOf[i] : int(i);
        // A program found late (see ProcessResolver::retry) changes the owner of a socket
        // already seen. Whether a process holds the socket at all is read too.
        const auto sameProgram = [&](const Verdict& verdict) {
            const TcpRow& was = previousRows[size_t(before)];
            return (was.inode == row.inode && !owners_.foundLate()) ||
                   (owners_.rulePath(row) == verdict.program &&
                    (was.inode == 0) == (row.inode == 0));
        };
        std::optional<Verdict>* known = before >= 0 ? &previousVerdicts_[size_t(before)] : nullptr;
        if (known && *known && (*known)->direction == directions[i] &&
            (previousRows[size_t(before)].state == TcpListen) == (row.state == TcpListen) &&
            sameProgram(**known)) {
            Verdict& verdict = verdicts_[i].emplace(std::move(**known));
            if (checkAll) {
                verdict.outcome = judge(verdict, row);
            } else if (verdict.outcome == CheckOutcome::Drop ||
                       verdict.outcome == CheckOutcome::DropProgram) {
                // Nothing the check reads changed: the verdict stands, and a connection that
                // outlived its drop is dropped again, as a fresh check would.
                ++checks_;
                actions_.push_back(actionFor(verdict, verdict.outcome, row, -1));
            }
            continue;
        }
        Verdict& verdict = verdicts_[i].emplace(
            Verdict{RemoteIPText(row), PortToText(row.remotePort), PortToText(row.localPort),
                    owners_.rulePath(row), directions[i], CheckOutcome::Accept});
        verdict.outcome = judge(verdict, row);
    }
    previousVerdicts_.clear();
}

CheckOutcome Firewall::judge(const Verdict& verdict, const TcpRow& row)
{
    int slot = -1;
    const CheckOutcome outcome = decideRow(verdict, static_cast<int>(row.state), row, slot);
    if (outcome == CheckOutcome::Drop || outcome == CheckOutcome::DropProgram ||
        (outcome == CheckOutcome::Alert && slot >= 0))
        actions_.push_back(actionFor(verdict, outcome, row, slot));
    return outcome;
}

Firewall::Action Firewall::actionFor(const Verdict& verdict, CheckOutcome outcome,
                                     const TcpRow& row, int slot)
{
    return Action{verdict.RemA, verdict.RemP, verdict.LocP, row, verdict.direction, outcome, slot};
}

void Firewall::act()
{
    // The handlers a drop or an alert runs may end the program, close alerts (ShiftAlertList
    // moves the slots of those still to be raised) or ask for a refresh (it runs after this one).
    for (nextAction_ = 0; nextAction_ < actions_.size() && !ending_; ++nextAction_)
        run(actions_[nextAction_]);
    actions_.clear();
    nextAction_ = 0;
}

void Firewall::run(const Action& action)
{
    switch (action.outcome) {
    case CheckOutcome::Drop:
    case CheckOutcome::DropProgram:
        dropBlocked(action.RemA, action.RemP, action.LocP, action.row, action.outcome);
        break;
    case CheckOutcome::Alert:
        if (action.slot >= 0)
            emit alertRaised(action.RemA, action.RemP, action.LocP, action.direction, action.slot,
                             owners_.owner(action.row), action.row);
        break;
    case CheckOutcome::Accept:
    case CheckOutcome::HoldBack:
        break;
    }
}

void Firewall::CheckBlock(const QString& RemA, const QString& RemP, const QString& LocP, int state,
                          const TcpRow& row, Direction direction)
{
    const Verdict verdict{RemA, RemP, LocP, owners_.rulePath(row), direction, CheckOutcome::Accept};
    int slot = -1;
    run(actionFor(verdict, decideRow(verdict, state, row, slot), row, slot));
}

CheckOutcome Firewall::decideRow(const Verdict& verdict, int state, const TcpRow& row, int& slot)
{
    ++checks_;
    // A held connection's own row waits with its hold, which decides on it (a drop now would
    // abort the client's connect instead of refusing it).
    if (!heldSockets_.isEmpty() && heldSockets_.contains(SocketIdentity(row)))
        return CheckOutcome::HoldBack;
    const CheckOutcome outcome =
        check(verdict.RemA, verdict.RemP, verdict.LocP, state, verdict.direction, verdict.program,
              verdict.program.isEmpty() && row.inode != 0);
    if (outcome != CheckOutcome::Alert)
        return outcome;
    // A closing connection has nothing left to ask about, and one whose alert was closed
    // unanswered is not asked about again while it lives.
    if (isClosingState(row.state) ||
        (alerts_.anyDismissed() && alerts_.dismissed(SocketIdentity(row))))
        return CheckOutcome::HoldBack;
    // The slot is taken now, so that the rows after this one are held back by it; the window
    // opens when the pass is done. With every slot in use no further alert is raised; block
    // rules are still enforced.
    slot = alerts_.append(verdict.RemA, verdict.RemP, verdict.LocP);
    if (slot >= 0)
        noteSlot(slot, std::nullopt);
    return outcome;
}

void Firewall::dropBlocked(const QString& RemA, const QString& RemP, const QString& LocP,
                           const TcpRow& row, CheckOutcome outcome)
{
    if (outcome == CheckOutcome::DropProgram)
        dropConnection(RemA, RemP, LocP, row, QStringLiteral("disconnected blocked program"),
                       QStringLiteral("failed to disconnect blocked program"));
    else
        dropConnection(RemA, RemP, LocP, row, QStringLiteral("disconnected blocked connection"),
                       QStringLiteral("failed to disconnect blocked connection"));
}

bool Firewall::dropConnection(const QString& RemA, const QString& RemP, const QString& LocP,
                              const TcpRow& row, const QString& doneInfo, const QString& failedInfo)
{
    if (ending_ || !ctx_.table)
        return false;
    // The drop names the decided connection by its own addresses and ports, never by a position
    // in a fresh read, which may hold another connection by now. A listener is never destroyed:
    // that would stop a server of the user's from accepting.
    const DropResult result = row.state == TcpListen ? DropResult::Failed : ctx_.table->drop(row);
    if (result == DropResult::NotPermitted)
        tellDropRightMissing();
    const bool dropRight = result == DropResult::NotPermitted || result == DropResult::NotSupported
                               ? false
                               : result == DropResult::Dropped ? true : canDrop_;
    if (dropRight != canDrop_) {
        canDrop_ = dropRight;
        emit dropRightChanged(canDrop_);
    }
    // A connection that ended before the drop reached it is gone, as the drop wanted.
    const bool gone = result == DropResult::Dropped || result == DropResult::AlreadyGone;
    // A connection checked again (accepted by its server, or its program found) whose drop
    // failed before is not logged again.
    const bool toldBefore = !gone && failedDrops_.contains(SocketIdentity(row));
    if (!gone)
        failedDrops_.insert(SocketIdentity(row));
    if (!ending_ && !toldBefore)
        AddLogEntry(RemA, RemP, LocP, gone ? doneInfo : failedInfo);
    return gone;
}

int Firewall::storeRules(const QString& RemA, const QString& RemP, const QString& LocP,
                         const std::vector<Rule>& rules, const QString& allInfo, QString* failure)
{
    if (rules.empty())
        return 0;
    const auto blocks = [](const Rule& rule) { return rule.change == Rule::Block; };
    if (!rules_.store(rules)) {
        if (failure) {
            QStringList names;
            for (const Rule& rule : rules)
                names << rule.name;
            const QString kind =
                std::all_of(rules.begin(), rules.end(), blocks) ? QStringLiteral("block ") : "";
            *failure = (rules.size() == 1 ? QStringLiteral("The %1rule for %2 could not be stored; "
                                                           "it is not in force. %3")
                                          : QStringLiteral("The %1rules for %2 could not be "
                                                           "stored; none of them is in force. %3"))
                           .arg(kind, names.join(QStringLiteral(", ")), rules_.problem());
        }
        return 0;
    }
    // A new block acts on the connections that are up now, not at the next tick; the held
    // connections the new rules settle get their verdicts now.
    if (std::any_of(rules.begin(), rules.end(), blocks))
        RefreshTable(true);
    reviewHeld();
    if (!allInfo.isEmpty()) {
        AddLogEntry(RemA, RemP, LocP, allInfo);
    } else {
        for (const Rule& rule : rules)
            if (!rule.info.isEmpty())
                AddLogEntry(RemA, RemP, LocP, rule.info);
    }
    return int(rules.size());
}

bool Firewall::AddLogEntry(const QString& address, const QString& remotePort,
                           const QString& localPort, const QString& info)
{
    if (ending_)
        return false;
    return log_.add(address, remotePort, localPort, info);
}

void Firewall::ShiftAlertList(int t)
{
    if (!alerts_.ShiftAlertList(t))
        return;
    // The connections held for this alert are decided again, as new ones: the answer's rules
    // settle them, or they ask again.
    if (size_t(t) < slotHolds_.size()) {
        if (const std::optional<AlertHold>& hold = slotHolds_[size_t(t)]) {
            for (Held& held : held_)
                if (held.alert == hold->serial)
                    held.alert = 0;
        }
        slotHolds_.erase(slotHolds_.begin() + t);
    }
    // The alerts of this tick still to be raised move up with the queue; one whose own entry
    // went is not raised.
    for (size_t i = nextAction_ + 1; i < actions_.size(); ++i) {
        int& slot = actions_[i].slot;
        if (actions_[i].outcome == CheckOutcome::Alert && slot >= t)
            slot = slot == t ? -1 : slot - 1;
    }
    emit alertShifted(t);
    if (!held_.empty() && !ending_)
        reviewHeld();
}

void Firewall::dismissAlert(int t, const TcpRow& row, HeldVerdict held)
{
    // Its held connections get the close's verdict, and no rule: the next one asks again.
    if (const std::optional<AlertHold> hold =
            size_t(t) < slotHolds_.size() ? slotHolds_[size_t(t)] : std::nullopt) {
        for (size_t i = held_.size(); i-- > 0;) {
            if (held_[i].alert == hold->serial)
                answerHeld(i, held,
                           held == HeldVerdict::Refuse ? QStringLiteral("refused held connection")
                                                       : QString());
        }
    }
    // Only a socket that is still there is remembered: one that is gone cannot ask again.
    const SocketIdentity socket(row);
    if (std::any_of(lastRows_.begin(), lastRows_.end(),
                    [&socket](const TcpRow& r) { return SocketIdentity(r) == socket; }))
        alerts_.dismiss(socket);
    ShiftAlertList(t);
}

qint64 Firewall::steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Firewall::connectionHeld(const HeldPacket& packet)
{
    if (ending_ || !holdChannel_)
        return;
    // A peer's retransmitted SYN is a new packet of a connection that already waits.
    const SocketIdentity key(packet.row);
    for (Held& held : held_) {
        if (held.direction == packet.direction && SocketIdentity(held.key) == key) {
            held.ids.push_back(packet.id);
            return;
        }
    }
    // Its SYN left by the output hook: the tick takes it as outgoing even when its handshake is
    // over before a read sees it in SYN_SENT and a listener shares its port.
    if (packet.direction == Direction::Outgoing)
        directionTracker_.noteDialed(packet.row);
    if (!monitoring()) {
        holdChannel_->answerHeld(packet.id, HeldVerdict::Accept);
        return;
    }
    Held held;
    held.ids.push_back(packet.id);
    held.key = packet.row;
    held.row = packet.row;
    held.direction = packet.direction;
    held.deadlineMs = steadyMs() + qint64(settings_.holdSeconds()) * 1000;
    held.RemA = RemoteIPText(packet.row);
    held.RemP = PortToText(packet.row.remotePort);
    held.LocP = PortToText(packet.row.localPort);
    // The program behind it: an outgoing connection's socket is in SYN_SENT already; an incoming
    // one has none yet, and its program is its listener's.
    TcpRow found;
    if (packet.direction == Direction::Outgoing) {
        TcpRow socket = packet.row;
        socket.state = TcpSynSent;
        if (ctx_.table && ctx_.table->find(socket, found)) {
            held.row = found;
            held.row.state = TcpSynSent;
        } else if (packet.uid) {
            // Its socket could not be read: the packet's user still says whose it is.
            held.row.uid = *packet.uid;
        }
    } else {
        TcpRow listener = packet.row;
        listener.remoteAddr = 0;
        listener.remoteAddr6 = {};
        listener.remotePort = 0;
        const auto listens = [&](const TcpRow& row) {
            return row.state == TcpListen && row.family == listener.family &&
                   row.localPort == listener.localPort &&
                   ((row.localAddr == listener.localAddr &&
                     row.localAddr6 == listener.localAddr6) ||
                    (row.family == IpFamily::IPv4 ? row.localAddr == 0
                                                  : row.localAddr6 == Ipv6Address{}));
        };
        const auto known = std::find_if(lastRows_.begin(), lastRows_.end(), listens);
        if (known != lastRows_.end())
            found = *known;
        if (known == lastRows_.end() && (!ctx_.table || !ctx_.table->find(listener, found))) {
            // Nothing listens there: the kernel refuses it itself, with nothing to ask about.
            holdChannel_->answerHeld(packet.id, HeldVerdict::Accept);
            return;
        }
        held.row.inode = found.inode;
        held.row.uid = found.uid;
        held.row.state = TcpSynReceived;
    }
    TcpRow holder = held.row;
    holder.state = TcpSynSent;
    owners_.resolveSocket(holder);
    const SocketOwner owner = owners_.owner(holder);
    held.program = owner.rulePath;
    held.programUnknown = held.program.isEmpty() && held.row.inode != 0;
    held.holder = !owner.rulePath.isEmpty() ? owner.rulePath
                  : !owner.path.isEmpty()   ? owner.path
                                            : QStringLiteral("user %1").arg(owner.user);
    held_.push_back(std::move(held));
    if (held_.back().direction == Direction::Outgoing)
        heldSockets_.insert(SocketIdentity(held_.back().row));

    const size_t index = held_.size() - 1;
    const CheckOutcome outcome = decideHeld(held_[index]);
    switch (outcome) {
    case CheckOutcome::Accept:
        answerHeld(index, HeldVerdict::Accept, QString());
        break;
    case CheckOutcome::Drop:
        answerHeld(index, HeldVerdict::Refuse, QStringLiteral("disconnected blocked connection"));
        break;
    case CheckOutcome::DropProgram:
        answerHeld(index, HeldVerdict::Refuse, QStringLiteral("disconnected blocked program"));
        break;
    case CheckOutcome::Alert:
    case CheckOutcome::HoldBack:
        // Asked about, or held back by a waiting alert until it goes; either way it waits, and
        // the helper's time limit answers it when nobody does.
        alertHeld(index, outcome);
        emit heldChanged();
        break;
    }
}

CheckOutcome Firewall::decideHeld(const Held& held)
{
    ++checks_;
    return check(held.RemA, held.RemP, held.LocP,
                 int(held.direction == Direction::Outgoing ? TcpSynSent : TcpSynReceived),
                 held.direction, held.program, held.programUnknown);
}

CheckOutcome Firewall::check(const QString& RemA, const QString& RemP, const QString& LocP,
                             int state, Direction direction, const QString& program,
                             bool programUnknown)
{
    CheckInputs inputs;
    inputs.autoAccept = settings_.autoAccept();
    inputs.level = settings_.level();
    inputs.RemA = RemA;
    inputs.RemP = RemP;
    inputs.LocP = LocP;
    inputs.state = state;
    inputs.direction = direction;
    inputs.program = program;
    inputs.programUnknown = programUnknown;
    return decideConnection(
        inputs, alerts_,
        [this](const QString& key, const QString& name) { return rules_.rule(key, name); },
        [this](const QString& port) { return IsTrojan(port); });
}

bool Firewall::alertHeld(size_t index, CheckOutcome outcome)
{
    Held& held = held_[index];
    // Another connection of the same program to the same address and service port waits with
    // the alert raised for the first.
    const QString& service = held.direction == Direction::Outgoing ? held.RemP : held.LocP;
    for (const Held& other : held_) {
        if (&other == &held || other.alert == 0 || other.direction != held.direction ||
            other.holder != held.holder || other.RemA != held.RemA ||
            (other.direction == Direction::Outgoing ? other.RemP : other.LocP) != service)
            continue;
        held.alert = other.alert;
        const int slot = slotOfAlert(held.alert);
        if (slot >= 0 && slotHolds_[size_t(slot)]->expired) {
            // An alert whose connections the time limit answered counts again.
            slotHolds_[size_t(slot)]->expired.reset();
        }
        return true;
    }
    // The tick may have asked about an outgoing connection's row before its packet came: the
    // packet waits with that alert.
    for (int k = 0; k < alerts_.AlertCount(); ++k) {
        if ((size_t(k) < slotHolds_.size() && slotHolds_[size_t(k)]) ||
            alerts_.AlertRemA(k) != held.RemA || alerts_.AlertRemP(k) != held.RemP ||
            alerts_.AlertLocP(k) != held.LocP)
            continue;
        held.alert = ++nextAlertSerial_;
        noteSlot(k, AlertHold{held.alert, settings_.holdAllows(), std::nullopt});
        return true;
    }
    if (outcome != CheckOutcome::Alert)
        return false;
    const int slot = alerts_.append(held.RemA, held.RemP, held.LocP);
    if (slot < 0)
        return false;
    held.alert = ++nextAlertSerial_;
    noteSlot(slot, AlertHold{held.alert, settings_.holdAllows(), std::nullopt});
    const TcpRow row = held.row;
    const QString RemA = held.RemA, RemP = held.RemP, LocP = held.LocP;
    const Direction direction = held.direction;
    TcpRow holder = row;
    holder.state = TcpSynSent;
    emit alertRaised(RemA, RemP, LocP, direction, slot, owners_.owner(holder), row);
    return true;
}

void Firewall::reviewHeld()
{
    if (reviewing_ || ending_ || !holdChannel_)
        return;
    reviewing_ = true;
    bool changed = false;
    // Settled ones first, in arrival order; answering one removes it, so the walk goes by ids.
    for (size_t i = 0; i < held_.size();) {
        const CheckOutcome outcome = decideHeld(held_[i]);
        if (outcome == CheckOutcome::Accept) {
            answerHeld(i, HeldVerdict::Accept, QString());
            changed = true;
        } else if (outcome == CheckOutcome::Drop) {
            answerHeld(i, HeldVerdict::Refuse, QStringLiteral("disconnected blocked connection"));
            changed = true;
        } else if (outcome == CheckOutcome::DropProgram) {
            answerHeld(i, HeldVerdict::Refuse, QStringLiteral("disconnected blocked program"));
            changed = true;
        } else {
            if (held_[i].alert == 0) {
                const uint32_t first = held_[i].ids.front();
                changed = alertHeld(i, outcome) || changed;
                // The alert's handlers may have answered it meanwhile.
                if (i >= held_.size() || held_[i].ids.front() != first)
                    continue;
            }
            ++i;
        }
    }
    reviewing_ = false;
    if (changed)
        emit heldChanged();
}

void Firewall::answerHeld(size_t index, HeldVerdict verdict, const QString& info)
{
    Held held = std::move(held_[index]);
    held_.erase(held_.begin() + qsizetype(index));
    if (held.direction == Direction::Outgoing)
        heldSockets_.remove(SocketIdentity(held.row));
    bool answered = false;
    for (const uint32_t id : held.ids)
        answered = holdChannel_->answerHeld(id, verdict) || answered;
    // An id the helper no longer holds was answered by its time limit, which says so itself.
    if (answered && !info.isEmpty())
        AddLogEntry(held.RemA, held.RemP, held.LocP, info);
    emit heldChanged();
}

void Firewall::heldExpired(quint32 id, HeldVerdict given)
{
    for (size_t i = 0; i < held_.size(); ++i) {
        Held& held = held_[i];
        const auto at = std::find(held.ids.begin(), held.ids.end(), id);
        if (at == held.ids.end())
            continue;
        held.ids.erase(at);
        const quint64 alert = held.alert;
        const QString RemA = held.RemA, RemP = held.RemP, LocP = held.LocP;
        // The peer's later copies get what the first one got.
        answerHeld(i, given, QString());
        AddLogEntry(RemA, RemP, LocP,
                    given == HeldVerdict::Accept
                        ? QStringLiteral("no answer: allowed held connection")
                        : QStringLiteral("no answer: refused held connection"));
        const int slot = alert != 0 ? slotOfAlert(alert) : -1;
        if (slot >= 0 && std::none_of(held_.begin(), held_.end(),
                                      [alert](const Held& h) { return h.alert == alert; }))
            slotHolds_[size_t(slot)]->expired = given;
        emit heldChanged();
        return;
    }
}

std::optional<Firewall::HeldAlert> Firewall::heldAlert(int slot) const
{
    if (slot < 0 || size_t(slot) >= slotHolds_.size() || !slotHolds_[size_t(slot)])
        return std::nullopt;
    const AlertHold& hold = *slotHolds_[size_t(slot)];
    HeldAlert shown;
    shown.allows = hold.allows;
    shown.expired = hold.expired;
    for (const Held& held : held_) {
        if (held.alert != hold.serial)
            continue;
        shown.deadlineMs =
            shown.waiting == 0 ? held.deadlineMs : std::min(shown.deadlineMs, held.deadlineMs);
        ++shown.waiting;
    }
    return shown;
}

std::vector<Firewall::HeldEntry> Firewall::heldConnections() const
{
    std::vector<HeldEntry> entries;
    entries.reserve(held_.size());
    for (const Held& held : held_)
        entries.push_back({held.row, held.direction});
    return entries;
}

int Firewall::slotOfAlert(quint64 serial) const
{
    for (size_t k = 0; k < slotHolds_.size() && int(k) < alerts_.AlertCount(); ++k) {
        if (slotHolds_[k] && slotHolds_[k]->serial == serial)
            return int(k);
    }
    return -1;
}

void Firewall::noteSlot(int slot, std::optional<AlertHold> hold)
{
    // Slots taken by others (a test's own appends) count as alerts about no held connection.
    if (slotHolds_.size() < size_t(slot))
        slotHolds_.resize(size_t(slot));
    if (slotHolds_.size() > size_t(alerts_.AlertCount()))
        slotHolds_.resize(size_t(alerts_.AlertCount()));
    if (slotHolds_.size() == size_t(slot))
        slotHolds_.push_back(std::move(hold));
    else
        slotHolds_[size_t(slot)] = std::move(hold);
    slotHolds_.resize(size_t(alerts_.AlertCount()));
}

void Firewall::tellDropRightMissing()
{
    if (dropRightMissingTold_)
        return;
    dropRightMissingTold_ = true;
    sync_.rightTold();
    tell(QStringLiteral(
        "Varnhold Firewall cannot disconnect connections: its helper varnhold-drop, beside "
        "the program, is missing or lacks the CAP_NET_ADMIN capability. Connections are "
        "still listed, alerted and logged."));
}

void Firewall::tell(const QString& message)
{
    emit notice(message);
}

TrojanAnswer Firewall::IsTrojan(const QString& port) const
{
    return varnhold::IsTrojan(ctx_.file(QStringLiteral("trojan.dat")), port);
}

std::optional<QString> Firewall::GetTrojan(const QString& port) const
{
    return varnhold::GetTrojan(ctx_.file(QStringLiteral("trojan.dat")), port);
}

void Firewall::end()
{
    // The table's last refusals are logged before the log closes.
    sync_.finish();
    ending_ = true;
}

} // namespace varnhold
