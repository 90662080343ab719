#include "core/Firewall.h"

#include "core/ConnectionCheck.h"
#include "core/modNetstat.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"

#include <QCoreApplication>
#include <QStringList>
#include <cerrno>

namespace varnhold {

Firewall::Firewall(const AppContext& ctx, QObject* parent)
    : QObject(parent), ctx_(ctx), settings_(*ctx.hive), rules_(*ctx.hive),
      log_(ctx.file(QStringLiteral("QRXlog.log")))
{
    // A setting or a log line that could not be stored is told like the engine's own troubles.
    connect(&settings_, &Settings::problem, this, &Firewall::notice);
    connect(&log_, &EventLogWriter::problem, this, &Firewall::notice);

    if (ctx.helper) {
        kernel_ = std::make_unique<KernelBlocks>(*ctx.helper);
        // A connection the table refused is logged as a dropped one is.
        connect(kernel_.get(), &KernelBlocks::refused, this,
                [this](const QString& address, const QString& remotePort, const QString& localPort,
                       quint32 count, bool summary) {
                    AddLogEntry(
                        address, remotePort, localPort,
                        summary
                            ? QStringLiteral("disconnected %1 more blocked connections").arg(count)
                            : QStringLiteral("disconnected blocked connection"));
                });
        // A rule stored by this program, or by another process as a refresh finds, and a
        // change of the options are in the kernel at once.
        connect(&rules_, &RuleStore::ruleWritten, this, &Firewall::blockRuleWritten);
        connect(&rules_, &RuleStore::changed, this, &Firewall::syncKernelBlocks);
        connect(&settings_, &Settings::changed, this, &Firewall::syncKernelBlocks);
    }
}

void Firewall::setMonitoring(bool on)
{
    monitoring_ = on;
    syncKernelBlocks();
}

void Firewall::blockRuleWritten(const QString& key, const QString& name, quint64 before,
                                quint64 after)
{
    if (!kernel_ || ending_)
        return;
    // When the table followed the store up to this write, the one rule is all that changed:
    // the table takes that element alone, however many rules the store holds.
    const RuleKind kind = key == kBlockIpKey   ? RuleKind::RemoteAddress
                          : key == kBlockRpKey ? RuleKind::RemotePort
                                               : RuleKind::LocalPort;
    const bool blockKey = key == kBlockIpKey || key == kBlockRpKey || key == kBlockLpKey;
    if (blockKey && blockedBy_ && blockedBy_->rulesRevision == before &&
        kernel_->changeRule(kind, name, rules_.rule(key, name) == QLatin1String("1"))) {
        blockedBy_->rulesRevision = after;
        return;
    }
    syncKernelBlocks();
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
    blockedBy_ = now;
    const KernelBlocks::Status status = kernel_->apply(
        blockSetsFor(rules_.blocked(kBlockIpKey), rules_.blocked(kBlockRpKey),
                     rules_.blocked(kBlockLpKey), now.level, now.autoAccept, now.monitoring));
    if (status == KernelBlocks::Status::Applied || kernelTold_)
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
    tell(QStringLiteral("Varnhold Firewall cannot refuse blocked connections before their "
                        "handshake (%1). It disconnects them as soon as it sees them.")
             .arg(why));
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
    // check reads besides them checks the same rows again.
    const quint64 revision = ctx_.hive->revision();
    const CheckedSettings now{revision, settings_.level(), settings_.autoAccept()};
    const bool changed = readRows_ != lastRows_;
    if (!force && !changed && checked_ == now)
        return;
    if (!checked_ || checked_->rulesRevision != revision)
        rules_.noticeOutsideChanges(revision);
    checked_ = now;
    if (force || changed) {
        lastRows_.swap(readRows_);
        ++rebuilds_;
    }
    const std::vector<Direction> directions = connectionDirections(lastRows_);
    if (force || changed)
        emit rowsChanged(lastRows_, directions);

    // Iterate over a copy: a check may let events run, and nothing may change the rows under it.
    const std::vector<TcpRow> rows = lastRows_;
    for (size_t i = 0; i < rows.size() && !ending_; ++i) {
        const TcpRow& row = rows[i];
        CheckBlock(RemoteIPText(row), PortToText(row.remotePort), PortToText(row.localPort),
                   static_cast<int>(row.state), row, directions[i]);
    }
}

void Firewall::CheckBlock(const QString& RemA, const QString& RemP, const QString& LocP,
                          int state, const TcpRow& row, Direction direction)
{
    ++checks_;
    CheckInputs inputs;
    inputs.autoAccept = settings_.autoAccept();
    inputs.level = settings_.level();
    inputs.RemA = RemA;
    inputs.RemP = RemP;
    inputs.LocP = LocP;
    inputs.state = state;
    inputs.outgoing = direction == Direction::Outgoing;
    const CheckOutcome outcome = decideConnection(
        inputs, alerts_,
        [this](const QString& key, const QString& name) { return rules_.rule(key, name); },
        [this](const QString& port) { return IsTrojan(port); });

    switch (outcome) {
    case CheckOutcome::Drop:
        dropConnection(RemA, RemP, LocP, row, QStringLiteral("disconnected blocked connection"),
                       QStringLiteral("failed to disconnect blocked connection"));
        break;
    case CheckOutcome::Alert: {
        // With every slot in use no further alert is raised; block rules are still enforced.
        const int slot = alerts_.append(RemA, RemP, LocP);
        if (slot < 0)
            break;
        emit alertRaised(RemA, RemP, LocP, inputs.outgoing, slot);
        QCoreApplication::processEvents();
        break;
    }
    case CheckOutcome::Accept:
    case CheckOutcome::HoldBack:
        break;
    }
}

bool Firewall::dropConnection(const QString& RemA, const QString& RemP, const QString& LocP,
                              const TcpRow& row, const QString& doneInfo,
                              const QString& failedInfo)
{
    if (ending_ || !ctx_.table)
        return false;
    // The drop names the decided connection by its own addresses and ports, never by a position
    // in a fresh read, which may hold another connection by now. A listener is never destroyed:
    // that would stop a server of the user's from accepting.
    const DropResult result = row.state == TcpListen ? DropResult::Failed : ctx_.table->drop(row);
    if (result == DropResult::NotPermitted)
        tellDropRightMissing();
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
    ending_ = true;
}

} // namespace varnhold
