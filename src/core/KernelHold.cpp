#include "core/KernelHold.h"

#include "core/KernelBlocks.h"
#include "core/platform/HeldRecord.h"

#include <QTimer>
#include <algorithm>
#include <cerrno>

namespace varnhold {

namespace {

drop::HoldVerdict wireVerdict(HeldVerdict verdict)
{
    return verdict == HeldVerdict::Accept ? drop::HoldVerdict::Accept : drop::HoldVerdict::Refuse;
}

} // namespace

KernelHold::KernelHold(DropHelper& helper, KernelBlocks& blocks, QObject* parent, uint32_t capacity)
    : QObject(parent), helper_(helper), blocks_(blocks),
      capacity_(std::clamp<uint32_t>(capacity, 1, drop::MostHeld))
{
    blocks_.setHoldReader([this](const DropHelper::Report& report) { take(report); });
}

QString KernelHold::cannotHoldText()
{
    return QStringLiteral("Varnhold Firewall cannot hold new connections until you answer (this "
                          "kernel has no netfilter queue). It asks about them once they are up.");
}

QString KernelHold::overflowText(quint64 refused, quint32 waiting) const
{
    return (refused == 1 ? QStringLiteral("1 new connection was refused unasked while %2 waited "
                                          "for an answer (Varnhold Firewall holds %3 at once at "
                                          "most).")
                         : QStringLiteral("%1 new connections were refused unasked while %2 waited "
                                          "for an answer (Varnhold Firewall holds %3 at once at "
                                          "most).")
                               .arg(refused))
        .arg(waiting)
        .arg(capacity_);
}

void KernelHold::apply(bool on, int seconds, HeldVerdict fallback)
{
    wanted_ = Wanted{on, std::clamp(seconds, kMinHoldSeconds, kMaxHoldSeconds), fallback};
    keepUp();
}

void KernelHold::keepUp()
{
    // A helper started anew (or none) holds nothing of ours.
    if (helper_.pid() <= 0 || helper_.starts() != starts_) {
        forgetHeld(HeldVerdict::Refuse);
        sent_.reset();
        starts_ = helper_.starts();
    }
    // A kernel that cannot hold is not asked again.
    if (sent_ == wanted_ || (kind_ == Kind::None && wanted_.on))
        return;
    // Nothing to turn off in a helper that never held.
    if (!wanted_.on && !sent_) {
        if (helper_.pid() > 0)
            sent_ = wanted_;
        return;
    }
    drop::Hold command;
    command.command = uint8_t(wanted_.on ? drop::HoldCommand::On : drop::HoldCommand::Off);
    command.verdict = uint8_t(wireVerdict(wanted_.fallback));
    if (wanted_.on) {
        command.seconds = uint16_t(wanted_.seconds);
        command.capacity = capacity_;
    }
    const bool wasOn = sent_ && sent_->on;
    // The helper may be started by this very command: its table is then new.
    if (send(command)) {
        sent_ = wanted_;
        starts_ = helper_.starts();
        if (wasOn && !wanted_.on)
            forgetHeld(wanted_.fallback);
    } else {
        sent_.reset();
    }
}

bool KernelHold::send(const drop::Hold& command)
{
    int error = 0;
    const drop::Outcome outcome = helper_.hold(command, error);
    // The status came before the answer: how the kernel holds is known when this returns.
    blocks_.takeRefusals();
    // Without the kernel's queue or the right, a helper is not asked again; any other failure
    // is tried again at the next sync.
    return outcome == drop::Outcome::Applied || outcome == drop::Outcome::NotSupported ||
           outcome == drop::Outcome::NotPermitted;
}

bool KernelHold::answerHeld(uint32_t id, HeldVerdict verdict)
{
    if (!held_.remove(id) || helper_.pid() <= 0 || helper_.starts() != starts_)
        return false;
    drop::Hold command;
    command.command = uint8_t(drop::HoldCommand::Verdict);
    command.verdict = uint8_t(wireVerdict(verdict));
    command.packet = id;
    int error = 0;
    const drop::Outcome outcome = helper_.hold(command, error);
    drainLater();
    return outcome == drop::Outcome::Applied;
}

void KernelHold::drainLater()
{
    // Not at once: this may run inside the signal that passes a held packet on.
    if (draining_)
        return;
    draining_ = true;
    QTimer::singleShot(0, this, [this] {
        draining_ = false;
        blocks_.takeRefusals();
    });
}

void KernelHold::forgetHeld(HeldVerdict verdict)
{
    const QSet<quint32> gone = std::exchange(held_, {});
    for (quint32 id : gone)
        emit heldExpired(id, verdict);
}

void KernelHold::take(const DropHelper::Report& report)
{
    if (report.kind == DropHelper::Report::Kind::Held) {
        const std::optional<HeldPacket> packet = heldPacketOf(report.held);
        if (!packet) {
            // No first SYN the program can ask about (the table queues nothing else): refused
            // at once rather than given the time limit's fallback, which may be to allow.
            drop::Hold command;
            command.command = uint8_t(drop::HoldCommand::Verdict);
            command.verdict = uint8_t(drop::HoldVerdict::Refuse);
            command.packet = report.held.packet;
            int error = 0;
            helper_.hold(command, error);
            drainLater();
            return;
        }
        held_.insert(packet->id);
        emit held(*packet);
        return;
    }
    if (report.kind != DropHelper::Report::Kind::HoldNotice)
        return;
    const drop::HoldNotice& told = report.notice;
    switch (drop::HoldNoticeKind(told.kind)) {
    case drop::HoldNoticeKind::Status:
        kind_ = told.queueKind == 1   ? Kind::Expression
                : told.queueKind == 2 ? Kind::Target
                                      : Kind::None;
        // A helper without the right is told once, as the drop's and the table's trouble.
        if (kind_ == Kind::None && told.error != EPERM && !cannotHoldTold_) {
            cannotHoldTold_ = true;
            emit notice(cannotHoldText());
        }
        break;
    case drop::HoldNoticeKind::Expired:
        if (held_.remove(told.value))
            emit heldExpired(told.value,
                             drop::HoldVerdict(told.verdict) == drop::HoldVerdict::Accept
                                 ? HeldVerdict::Accept
                                 : HeldVerdict::Refuse);
        break;
    case drop::HoldNoticeKind::Overflowed:
        if (!overflowTold_) {
            overflowTold_ = true;
            emit notice(overflowText(told.count, told.value));
            emit overflowed(told.count);
        }
        break;
    }
}

} // namespace varnhold
