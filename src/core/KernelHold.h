#pragma once

#include "core/HeldConnection.h"
#include "core/platform/DropHelper.h"

#include <QObject>
#include <QSet>
#include <optional>

namespace varnhold {

class KernelBlocks;

// Holding new TCP connections before their handshake, through the drop helper: turns it on and
// off as asked (sent again to a helper started anew), passes on each packet the helper holds as
// a HeldPacket the moment it comes, and the verdicts of the helper's own time limit, and takes
// the program's verdicts to the helper. The kernel holds only what the block table does not
// settle, and never loopback or UDP. Tells once when the kernel can hold nothing (the program
// then asks about new connections once they are up, as without holding) and once when new
// connections were refused unasked past the helper's bound.
class KernelHold : public QObject, public HoldChannel {
    Q_OBJECT
public:
    // How the kernel holds, once the helper has said.
    enum class Kind { Unknown, None, Expression, Target };
    // The most connections held at once: past it a new one is dropped unasked (its client tries
    // again later) and counted.
    static constexpr uint32_t Capacity = 512;

    // `blocks` reads the helper's reports and hands this object those of holding. `capacity`:
    // the most held at once, for a helper this object is the first to turn holding on in.
    KernelHold(DropHelper& helper, KernelBlocks& blocks, QObject* parent = nullptr,
               uint32_t capacity = Capacity);

    // Holding on, each connection waiting `seconds` (1 to 100) at most and then getting
    // `fallback`, or off (what waits gets the fallback first). Sent to the helper only when it
    // differs from what the helper holds, or the helper was started anew.
    void apply(bool on, int seconds, HeldVerdict fallback);
    // Sends it again to a helper started anew.
    void keepUp();
    // The helper holds connections now.
    bool holding() const
    {
        return sent_ && sent_->on && (kind_ == Kind::Expression || kind_ == Kind::Target);
    }
    Kind kind() const { return kind_; }

    bool answerHeld(uint32_t id, HeldVerdict verdict) override;

    // One report of holding from the helper.
    void take(const DropHelper::Report& report);

    // The notices' texts.
    static QString cannotHoldText();
    QString overflowText(quint64 refused, quint32 waiting) const;

signals:
    void held(const varnhold::HeldPacket& packet);
    // The helper's time limit gave held packet `id` `given`; also every packet still held when
    // holding goes off (the fallback) or the helper is gone (refused: the kernel dropped it).
    void heldExpired(quint32 id, varnhold::HeldVerdict given);
    void notice(const QString& message);
    // The queue was full: `refused` new connections were refused unasked (told once).
    void overflowed(quint64 refused);

private:
    struct Wanted {
        bool on = false;
        int seconds = 30;
        HeldVerdict fallback = HeldVerdict::Refuse;
        friend bool operator==(const Wanted&, const Wanted&) = default;
    };
    bool send(const drop::Hold& command);
    // Passes on, in the next turn of the event loop, what the helper sent while it answered.
    void drainLater();
    // The helper that held `held_` is gone or holds no more: they count as given `verdict`.
    void forgetHeld(HeldVerdict verdict);

    DropHelper& helper_;
    KernelBlocks& blocks_;
    Wanted wanted_;
    std::optional<Wanted> sent_; // what the helper of `starts_` holds, when known
    uint64_t starts_ = 0;
    uint32_t capacity_ = Capacity;
    Kind kind_ = Kind::Unknown;
    // The ids the current helper holds for us: an id of an earlier helper names nothing now.
    QSet<quint32> held_;
    bool draining_ = false;
    bool cannotHoldTold_ = false;
    bool overflowTold_ = false;
};

} // namespace varnhold
