#include "core/Firewall.h"

#include "core/ConnectionCheck.h"
#include "core/modNetstat.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace varnhold {

namespace {

// More values than this under the three block keys are read off the event loop.
constexpr qint64 kRulesReadAside = 10000;

const std::array<std::pair<const QString*, RuleKind>, 3> kBlockKeys{
    {{&kBlockIpKey, RuleKind::RemoteAddress},
     {&kBlockRpKey, RuleKind::RemotePort},
     {&kBlockLpKey, RuleKind::LocalPort}}};

// The sets every block rule stands for; `whole` false when the hive could not be read to the end
// or `stop` was set.
BlockSets readRuleSets(const RuleStore& rules, const std::atomic<bool>* stop, bool& whole)
{
    BlockSetsBuilder builder;
    whole = true;
    for (const auto& [key, kind] : kBlockKeys) {
        whole = rules.eachBlocked(*key,
                                  [&, kind = kind](const QString& name) {
                                      if (!stop || !*stop)
                                          builder.add(kind, name);
                                  }) &&
                whole && !(stop && *stop);
    }
    return builder.take();
}

} // namespace

Firewall::Firewall(const AppContext& ctx, QObject* parent)
    : QObject(parent), ctx_(ctx), settings_(*ctx.hive), rules_(*ctx.hive),
      log_(ctx.file(QStringLiteral("QRXlog.log"))), owners_(ctx.procRoot),
      directionTracker_(PortRange::ofSystem(ctx.procRoot))
{
    // A setting or a log line that could not be stored is told like the engine's own troubles.
    connect(&settings_, &Settings::problem, this, &Firewall::notice);
    connect(&log_, &EventLogWriter::problem, this, &Firewall::notice);

    if (ctx.helper) {
        kernel_ = std::make_unique<KernelBlocks>(*ctx.helper);
        // A connection the table refused is logged as a dropped one is; a refused UDP flow
        // with a text of its own.
        connect(
            kernel_.get(), &KernelBlocks::refused, this,
            [this](const QString& address, const QString& remotePort, const QString& localPort,
                   quint32 count, bool summary, bool udp, bool atLeast) {
                const QString more =
                    (atLeast ? QStringLiteral("at least %1") : QStringLiteral("%1")).arg(count);
                QString info;
                if (udp)
                    info = summary ? QStringLiteral("refused %1 more blocked UDP flows").arg(more)
                                   : QStringLiteral("refused blocked UDP traffic");
                else
                    info =
                        summary
                            ? QStringLiteral("disconnected %1 more blocked connections").arg(more)
                            : QStringLiteral("disconnected blocked connection");
                AddLogEntry(address, remotePort, localPort, info);
            });
        // A rule stored by this program, or by another process as a refresh finds, and a
        // change of the options are in the kernel at once.
        connect(&rules_, &RuleStore::changed, this, &Firewall::syncKernelBlocks);
        connect(kernel_.get(), &KernelBlocks::settled, this, &Firewall::kernelSettled);
        connect(&settings_, &Settings::changed, this, &Firewall::syncKernelBlocks);
    }
}

Firewall::~Firewall()
{
    if (ruleReader_.joinable()) {
        *stopReading_ = true;
        ruleReader_.join();
    }
}

void Firewall::setMonitoring(bool on)
{
    monitoring_ = on;
    syncKernelBlocks();
}

// Brings the table from the rules of hive revision `from` to the current ones, one element for
// each rule the hive's change record names, however many rules the store holds. False when the
// record cannot say (then the whole sets are applied).
bool Firewall::followRuleChanges(quint64 from)
{
    const auto changes = ctx_.hive->changesSince(from);
    if (!changes || changes->size() > 256)
        return false;
    for (const HiveChange& change : *changes) {
        // Program rules are the tick's to enforce: the kernel's table knows no programs.
        if (!isNetworkRuleKey(change.key))
            continue;
        const RuleKind kind = change.key == kBlockIpKey   ? RuleKind::RemoteAddress
                              : change.key == kBlockRpKey ? RuleKind::RemotePort
                                                          : RuleKind::LocalPort;
        if (!change.name ||
            !kernel_->changeRule(kind, *change.name,
                                 rules_.rule(change.key, *change.name) == QLatin1String("1")))
            return false;
    }
    return true;
}

void Firewall::syncKernelBlocks()
{
    if (!kernel_ || ending_)
        return;
    const BlockedBy now{ctx_.hive->revision(), settings_.level(), settings_.autoAccept(),
                        monitoring_};
    if (blockedBy_ == now) {
        kernel_->keepUp();
        return;
    }
    // Only rules changed: the table takes the changed ones alone.
    if (blockedBy_ && BlockedBy{blockedBy_->rulesRevision, now.level, now.autoAccept,
                                now.monitoring} == *blockedBy_ &&
        followRuleChanges(blockedBy_->rulesRevision)) {
        blockedBy_ = now;
        return;
    }
    // Only other values changed (the options, the window's place): the sets read stand.
    if (ruleSets_ && ruleSets_->first != now.rulesRevision && rulesSameSince(ruleSets_->first))
        ruleSets_->first = now.rulesRevision;
    // The rules are read again only when they changed since they were last read: monitoring
    // stopped and resumed, or another level, takes what was read.
    if (!ruleSets_ || ruleSets_->first != now.rulesRevision) {
        // Many rules are read aside; meanwhile the table keeps what it holds and the tick's check
        // drops what they block. rulesRead() comes back here.
        if (ruleReader_.joinable() || readRulesAside()) {
            kernel_->keepUp();
            return;
        }
        // A read that fails half-way applies what it read.
        bool whole = true;
        ruleSets_.emplace(now.rulesRevision, readRuleSets(rules_, nullptr, whole));
    }
    blockedBy_ = now;
    const BlockSets sets = enforced(ruleSets_->second, now.level, now.autoAccept, now.monitoring);
    if (sets.beyondCapacity > 0 && !capacityTold_) {
        capacityTold_ = true;
        tell(QStringLiteral("%1 blocked addresses do not fit the kernel's block table (%2 of each "
                            "kind at most). Connections with them are disconnected as soon as "
                            "Varnhold Firewall sees them.")
                 .arg(sets.beyondCapacity)
                 .arg(drop::SetCapacity));
    }
    // A big table loads between ticks; kernelSettled() hears how it went.
    kernel_->apply(sets);
}

bool Firewall::rulesSameSince(quint64 from) const
{
    const auto changes = ctx_.hive->changesSince(from);
    return changes && std::none_of(changes->begin(), changes->end(),
                                   [](const HiveChange& change) {
                                       return isNetworkRuleKey(change.key);
                                   });
}

bool Firewall::readRulesAside()
{
    Registry& hive = *ctx_.hive;
    if (readAsideFailed_ || hive.state() != Registry::State::Persistent)
        return false;
    qint64 count = 0;
    for (const auto& [key, kind] : kBlockKeys) {
        const HiveRead<qint64> values = hive.valueCount(*key);
        if (!values.ok())
            return false;
        count += values.data;
    }
    if (count <= kRulesReadAside)
        return false;
    // SQLite lets a second connection read the file while this one reads and writes. The thread
    // touches nothing of this object's but the stop flag, and hands the sets back by value.
    readingSince_ = hive.revision();
    stopReading_ = std::make_shared<std::atomic<bool>>(false);
    ruleReader_ = std::thread([this, path = hive.path(), stop = stopReading_] {
        std::optional<BlockSets> sets;
        {
            Registry own(path);
            const RuleStore rules(own);
            bool whole = false;
            if (own.state() == Registry::State::Persistent)
                sets = readRuleSets(rules, stop.get(), whole);
            if (!whole)
                sets.reset();
        }
        QMetaObject::invokeMethod(
            this, [this, sets = std::move(sets)]() mutable { rulesRead(std::move(sets)); },
            Qt::QueuedConnection);
    });
    return true;
}

void Firewall::rulesRead(std::optional<BlockSets> sets)
{
    ruleReader_.join();
    stopReading_.reset();
    if (ending_)
        return;
    // The thread read the rules after readingSince_ and before now: when no rule changed
    // between the two, it read them as they are now. Otherwise they are read again.
    const quint64 revision = ctx_.hive->revision();
    if (sets && (revision == readingSince_ || rulesSameSince(readingSince_)))
        ruleSets_.emplace(revision, std::move(*sets));
    // A read aside that failed is not tried again: the rules are read here from now on.
    readAsideFailed_ = readAsideFailed_ || !sets;
    syncKernelBlocks();
}

void Firewall::kernelSettled(KernelBlocks::Status status)
{
    if (status == KernelBlocks::Status::Applied) {
        // The table that another firewall held is this one's again: the notice that said so
        // gives way to one that says it is over.
        if (!tableHeldElsewhere_.isEmpty()) {
            emit noticeWithdrawn(tableHeldElsewhere_);
            tableHeldElsewhere_.clear();
            kernelTold_ = false;
            tell(QStringLiteral("Varnhold Firewall holds the block table of this computer again: "
                                "blocked connections are refused before their handshake."));
        }
        return;
    }
    if (kernelTold_)
        return;
    if (status == KernelBlocks::Status::NotPermitted) {
        // The right the drop lacks too: told once, for both.
        tellDropRightMissing();
        return;
    }
    kernelTold_ = true;
    const int error = kernel_->error();
    QString why;
    if (status == KernelBlocks::Status::NotSupported)
        why = QStringLiteral("this kernel has no nf_tables");
    else if (error == EBUSY)
        why = QStringLiteral("another Varnhold Firewall holds the block table of this computer");
    else
        why = qt_error_string(error);
    const QString message =
        QStringLiteral("Varnhold Firewall cannot refuse blocked connections before their "
                       "handshake (%1). It disconnects them as soon as it sees them.")
            .arg(why);
    if (error == EBUSY)
        tableHeldElsewhere_ = message;
    tell(message);
}

void Firewall::RefreshTable(bool force)
{
    syncKernelBlocks();
    if (refreshing_) {
        refreshPending_ = true;
        pendingForce_ = pendingForce_ || force;
        return;
    }
    refreshing_ = true;
    refreshOnce(force);
    while (refreshPending_ && !ending_) {
        const bool again = pendingForce_;
        refreshPending_ = pendingForce_ = false;
        refreshOnce(again);
    }
    refreshPending_ = pendingForce_ = false;
    refreshing_ = false;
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
    if (now.level == 3) {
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

void Firewall::refreshOnce(bool force)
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
        // A dismissed connection whose socket is gone is forgotten: a new one may ask again.
        for (size_t i = 0; alerts_.anyDismissed() && i < pairing_.afterOf.size(); ++i) {
            if (pairing_.afterOf[i] < 0)
                alerts_.forget(SocketIdentity(readRows_[i]));
        }
    }
    const std::vector<TcpRow>& previousRows = rebuild || holdersMoved ? readRows_ : lastRows_;
    const std::vector<Direction>& directions = directions_;
    if (rebuild)
        emit rowsChanged(lastRows_, directions);

    // No copy of the rows is needed: a check may let events run, but a refresh asked for
    // meanwhile waits for this one, and nothing else changes them.
    const std::vector<TcpRow>& rows = lastRows_;
    previousVerdicts_.swap(verdicts_);
    verdicts_.clear();
    // Room for some growth, so that a table that grows by a few rows does not take new memory
    // at every tick.
    if (verdicts_.capacity() < rows.size())
        verdicts_.reserve(rows.size() + rows.size() / 4 + 16);
    verdicts_.resize(rows.size());
    for (size_t i = 0; i < rows.size() && !ending_; ++i) {
        const TcpRow& row = rows[i];
        // The verdict of the same socket stands while its direction, whether it listens (the one
        // state the check reads) and its program are the same. The resolver names a socket's
        // owner once, when it first sees its inode: the program can have changed only with the
        // inode (0 until a waiting connection is accepted), and is looked up only then.
        const int before = rebuild ? pairing_.beforeOf[i] : int(i);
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
                verdict.outcome =
                    checkRow(verdict.RemA, verdict.RemP, verdict.LocP, static_cast<int>(row.state),
                             row, verdict.direction, verdict.program);
            } else if (verdict.outcome == CheckOutcome::Drop ||
                       verdict.outcome == CheckOutcome::DropProgram) {
                // Nothing the check reads changed: the verdict stands, and a connection that
                // outlived its drop is dropped again, as a fresh check would.
                ++checks_;
                dropBlocked(verdict.RemA, verdict.RemP, verdict.LocP, row, verdict.outcome);
            }
            continue;
        }
        Verdict& verdict = verdicts_[i].emplace(
            Verdict{RemoteIPText(row), PortToText(row.remotePort), PortToText(row.localPort),
                    owners_.rulePath(row), directions[i], CheckOutcome::Accept});
        verdict.outcome =
            checkRow(verdict.RemA, verdict.RemP, verdict.LocP, static_cast<int>(row.state), row,
                     verdict.direction, verdict.program);
    }
    previousVerdicts_.clear();
}

void Firewall::CheckBlock(const QString& RemA, const QString& RemP, const QString& LocP, int state,
                          const TcpRow& row, Direction direction)
{
    checkRow(RemA, RemP, LocP, state, row, direction, owners_.rulePath(row));
}

CheckOutcome Firewall::checkRow(const QString& RemA, const QString& RemP, const QString& LocP,
                                int state, const TcpRow& row, Direction direction,
                                const QString& program)
{
    ++checks_;
    CheckInputs inputs;
    inputs.autoAccept = settings_.autoAccept();
    inputs.level = settings_.level();
    inputs.RemA = RemA;
    inputs.RemP = RemP;
    inputs.LocP = LocP;
    inputs.state = state;
    inputs.direction = direction;
    inputs.program = program;
    inputs.programUnknown = program.isEmpty() && row.inode != 0;
    CheckOutcome outcome = decideConnection(
        inputs, alerts_,
        [this](const QString& key, const QString& name) { return rules_.rule(key, name); },
        [this](const QString& port) { return IsTrojan(port); });

    switch (outcome) {
    case CheckOutcome::Drop:
    case CheckOutcome::DropProgram:
        dropBlocked(RemA, RemP, LocP, row, outcome);
        break;
    case CheckOutcome::Alert: {
        // A closing connection has nothing left to ask about, and one whose alert was closed
        // unanswered is not asked about again while it lives.
        if (isClosingState(row.state) ||
            (alerts_.anyDismissed() && alerts_.dismissed(SocketIdentity(row)))) {
            outcome = CheckOutcome::HoldBack;
            break;
        }
        // With every slot in use no further alert is raised; block rules are still enforced.
        const int slot = alerts_.append(RemA, RemP, LocP);
        if (slot < 0)
            break;
        emit alertRaised(RemA, RemP, LocP, direction, slot, owners_.owner(row), row);
        QCoreApplication::processEvents();
        break;
    }
    case CheckOutcome::Accept:
    case CheckOutcome::HoldBack:
        break;
    }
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
    QCoreApplication::processEvents();
    // A connection that ended before the drop reached it is gone, as the drop wanted.
    const bool gone = result == DropResult::Dropped || result == DropResult::AlreadyGone;
    if (!ending_)
        AddLogEntry(RemA, RemP, LocP, gone ? doneInfo : failedInfo);
    return gone;
}

int Firewall::storeBlockRules(const QString& RemA, const QString& RemP, const QString& LocP,
                              const std::vector<BlockRule>& rules, const QString& allInfo,
                              QString* failure)
{
    std::vector<const BlockRule*> stored;
    QStringList failed;
    QString problem;
    for (const BlockRule& rule : rules) {
        if (rules_.set(rule.key, rule.name, QStringLiteral("1"))) {
            stored.push_back(&rule);
        } else {
            failed << rule.name;
            problem = rules_.problem();
        }
    }
    const QString why = QStringLiteral("The block rule for %1 could not be stored; it is not in "
                                       "force. %2")
                            .arg(failed.join(QStringLiteral(", ")), problem);
    if (stored.empty()) {
        if (failure)
            *failure = why;
        return 0;
    }
    RefreshTable(true);
    if (failed.isEmpty()) {
        AddLogEntry(RemA, RemP, LocP, allInfo);
    } else {
        for (const BlockRule* rule : stored)
            AddLogEntry(RemA, RemP, LocP, QString::fromLatin1(rule->info));
        tell(why);
    }
    return int(stored.size());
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
    if (alerts_.ShiftAlertList(t))
        emit alertShifted(t);
}

void Firewall::dismissAlert(int t, const TcpRow& row)
{
    // Only a socket that is still there is remembered: one that is gone cannot ask again.
    const SocketIdentity socket(row);
    if (std::any_of(lastRows_.begin(), lastRows_.end(),
                    [&socket](const TcpRow& r) { return SocketIdentity(r) == socket; }))
        alerts_.dismiss(socket);
    ShiftAlertList(t);
}

void Firewall::tellDropRightMissing()
{
    if (dropRightMissingTold_)
        return;
    dropRightMissingTold_ = true;
    kernelTold_ = true;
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
    if (kernel_ && !ending_)
        kernel_->finish();
    ending_ = true;
    if (stopReading_)
        *stopReading_ = true;
}

} // namespace varnhold
