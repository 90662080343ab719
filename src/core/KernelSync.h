#pragma once

#include "core/KernelBlocks.h"
#include "core/KernelHold.h"

#include <QObject>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace varnhold {

class DropHelper;
class EventLogWriter;
class Registry;
class RuleStore;
class Settings;

// Keeps the drop helper's block table in step with the block rules, the level, the auto-accept
// option and the monitoring state, beside the tick: it follows the hive's change record, reads
// many rules on a thread of its own, pushes through KernelBlocks (which retries a failed push),
// logs what the table refused and tells the user what the table cannot do. Without a helper it
// keeps only the monitoring state.
class KernelSync : public QObject {
    Q_OBJECT
public:
    KernelSync(Registry& hive, RuleStore& rules, Settings& settings, EventLogWriter& log,
               DropHelper* helper, QObject* parent = nullptr);
    ~KernelSync() override;

    // Brings the table to the rules, the level, the auto-accept option and the monitoring state,
    // when any of them changed (another process's rules included); otherwise one look at the
    // hive's revision.
    void sync();
    // Monitoring stopped enforces nothing in the table either.
    void setMonitoring(bool on);
    bool monitoring() const { return monitoring_; }

    // The block table's state, when there is a drop helper.
    const KernelBlocks* blocks() const { return kernel_.get(); }
    // Holding new connections until they are answered, when there is a drop helper: on while the
    // level enforces rules (High, Medium) and monitoring runs, with the options' time limit and
    // fallback.
    KernelHold* hold() const { return hold_.get(); }
    // Whether new connections may be held at all: only once the program answers held packets
    // (Firewall::connectionHeld); off until then, and the firewall asks after the handshake.
    void allowHolding(bool on);
    // Many rules are being read off the event loop.
    bool readingRules() const { return ruleReader_.joinable(); }
    // The table does not hold the rules yet: they are still being read, or still loading.
    bool catchingUp() const { return kernel_ && (readingRules() || kernel_->loading()); }

    // The missing right was told (a drop lacked it too): the table's own trouble is not told on
    // top of it.
    void rightTold() { told_ = true; }
    // Logs the table's last refusals and stops: nothing is read, pushed or logged any more.
    void finish();

signals:
    void notice(const QString& message);
    void noticeWithdrawn(const QString& message);
    // The helper lacks the right to change the table; the drop lacks it too.
    void rightMissing();

private:
    // A push of the block table ended: tells what the user must know of it.
    void settled(KernelBlocks::Status status);
    void logRefusal(const QString& address, const QString& remotePort, const QString& localPort,
                    quint32 count, bool summary, bool udp, bool atLeast);
    bool followRuleChanges(quint64 from);
    // Holding on or off, and its time limit, as the level, the monitoring and the options say.
    void syncHolding();
    // Whether no rule changed from hive revision `from` to the one revision() last returned.
    bool rulesSameSince(quint64 from) const;
    // Starts reading the rule sets in a thread of its own, on a hive connection of its own, when
    // they are many and the hive is a file; rulesRead() takes them. False: read them here.
    bool readRulesAside();
    void rulesRead(std::optional<BlockSets> sets);

    Registry& hive_;
    RuleStore& rules_;
    Settings& settings_;
    EventLogWriter& log_;
    std::unique_ptr<KernelBlocks> kernel_;
    std::unique_ptr<KernelHold> hold_;

    // What the table was last brought to.
    struct BlockedBy {
        quint64 rulesRevision = 0;
        SecurityLevel level = SecurityLevel::Medium;
        bool autoAccept = false;
        bool monitoring = false;
        friend bool operator==(const BlockedBy&, const BlockedBy&) = default;
    };
    std::optional<BlockedBy> blockedBy_;
    // The sets the block rules stand for at any level, and the hive revision they were read at.
    std::optional<std::pair<quint64, BlockSets>> ruleSets_;
    // The read of many rules under way off the event loop, and the hive revision it started at.
    std::thread ruleReader_;
    std::shared_ptr<std::atomic<bool>> stopReading_;
    quint64 readingSince_ = 0;
    bool readAsideFailed_ = false;
    bool monitoring_ = true;
    bool holdingAllowed_ = false;
    bool ending_ = false;
    // A trouble of the table was told; another is told only once the table is back.
    bool told_ = false;
    bool capacityTold_ = false;
    // The notice that another firewall holds the block table, while it does.
    QString tableHeldElsewhere_;
};

} // namespace varnhold
