#include "core/KernelSync.h"

#include "core/EventLogWriter.h"
#include "core/RuleStore.h"
#include "core/Settings.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"

#include <QMetaObject>
#include <algorithm>
#include <cerrno>

namespace varnhold {

namespace {

// More values than this under the three block keys are read off the event loop.
constexpr qint64 kRulesReadAside = 10000;

// The rule keys the kernel's table holds, and what their names stand for.
const auto kBlockKeys = [] {
    std::vector<std::pair<const QString*, RuleKind>> keys;
    for (const RuleKeyInfo& rule : kRuleKeys)
        if (!rule.kernelSets.empty())
            keys.emplace_back(&rule.key, rule.kind);
    return keys;
}();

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
        // What settles a connection unheld at Medium (KernelBlocks.h).
        if (!stop || !*stop)
            for (const QString& name : rules.allowed(*key))
                builder.add(kind, name, true);
    }
    // A program block rule keeps the allow sets out of the kernel.
    whole = rules.eachBlocked(kBlockAppKey,
                              [&](const QString& name) { builder.add(RuleKind::Program, name); }) &&
            whole && !(stop && *stop);
    return builder.take();
}

// Whether `sets` hold `name` of `kind` among the allowed.
bool allowedIn(const BlockSets& sets, RuleKind kind, const QString& name)
{
    BlockSetsBuilder one;
    one.add(kind, name, true);
    const BlockSets named = one.take();
    const auto holds = [](const auto& sorted, const auto& of) {
        return !of.empty() && std::binary_search(sorted.begin(), sorted.end(), of.front());
    };
    return holds(sets.allow4, named.allow4) || holds(sets.allow6, named.allow6) ||
           holds(sets.allowRemotePorts, named.allowRemotePorts) ||
           holds(sets.allowLocalPorts, named.allowLocalPorts);
}

} // namespace

KernelSync::KernelSync(Registry& hive, RuleStore& rules, Settings& settings, EventLogWriter& log,
                       DropHelper* helper, QObject* parent)
    : QObject(parent), hive_(hive), rules_(rules), settings_(settings), log_(log)
{
    if (!helper)
        return;
    kernel_ = std::make_unique<KernelBlocks>(*helper);
    hold_ = std::make_unique<KernelHold>(*helper, *kernel_);
    connect(hold_.get(), &KernelHold::notice, this, &KernelSync::notice);
    connect(kernel_.get(), &KernelBlocks::refused, this, &KernelSync::logRefusal);
    // A rule stored by this program, or by another process as a refresh finds, and a change of
    // the options are in the kernel at once.
    connect(&rules_, &RuleStore::changed, this, &KernelSync::sync);
    connect(kernel_.get(), &KernelBlocks::settled, this, &KernelSync::settled);
    connect(&settings_, &Settings::changed, this, &KernelSync::sync);
}

KernelSync::~KernelSync()
{
    if (ruleReader_.joinable()) {
        *stopReading_ = true;
        ruleReader_.join();
    }
}

void KernelSync::setMonitoring(bool on)
{
    monitoring_ = on;
    sync();
}

void KernelSync::finish()
{
    // The table's last refusals are logged before the log closes.
    if (kernel_ && !ending_)
        kernel_->finish();
    ending_ = true;
    if (stopReading_)
        *stopReading_ = true;
}

// A connection the table refused is logged as a dropped one is; a refused UDP flow with a text
// of its own.
void KernelSync::logRefusal(const QString& address, const QString& remotePort,
                            const QString& localPort, quint32 count, bool summary, bool udp,
                            bool atLeast)
{
    if (ending_)
        return;
    const QString more =
        (atLeast ? QStringLiteral("at least %1") : QStringLiteral("%1")).arg(count);
    QString info;
    if (udp)
        info = summary ? QStringLiteral("refused %1 more blocked UDP flows").arg(more)
                       : QStringLiteral("refused blocked UDP traffic");
    else
        info = summary ? QStringLiteral("disconnected %1 more blocked connections").arg(more)
                       : QStringLiteral("disconnected blocked connection");
    log_.add(address, remotePort, localPort, info);
}

// Brings the table from the rules of hive revision `from` to the current ones, one element for
// each rule the hive's change record names, however many rules the store holds. False when the
// record cannot say (then the whole sets are applied).
bool KernelSync::followRuleChanges(quint64 from)
{
    const auto changes = hive_.changesSince(from);
    if (!changes || changes->size() > 256)
        return false;
    for (const HiveChange& change : *changes) {
        // Program rules are the tick's to enforce, but whether one blocks decides whether the
        // allow sets are in the kernel: the sets are read anew.
        if (change.key == kBlockAppKey)
            return false;
        if (!isNetworkRuleKey(change.key))
            continue;
        const RuleKind kind = ruleKeyInfo(change.key)->kind;
        // An allow rule that comes or may go changes the allow sets: read anew too.
        if (change.name && (rules_.rule(change.key, *change.name) == kAllowData ||
                            (ruleSets_ && allowedIn(ruleSets_->second, kind, *change.name))))
            return false;
        if (!change.name ||
            !kernel_->changeRule(kind, *change.name,
                                 rules_.rule(change.key, *change.name) == kBlockData))
            return false;
    }
    return true;
}

void KernelSync::allowHolding(bool on)
{
    holdingAllowed_ = on;
    sync();
}

void KernelSync::syncHolding()
{
    const SecurityLevel level = settings_.level();
    const bool enforcing = holdingAllowed_ && monitoring_ &&
                           (level == SecurityLevel::High || level == SecurityLevel::Medium);
    hold_->apply(enforcing, settings_.holdSeconds(),
                 settings_.holdAllows() ? HeldVerdict::Accept : HeldVerdict::Refuse);
}

void KernelSync::sync()
{
    if (!kernel_ || ending_)
        return;
    syncHolding();
    const BlockedBy now{hive_.revision(), settings_.level(), settings_.autoAccept(), monitoring_};
    if (blockedBy_ == now) {
        kernel_->keepUp();
        return;
    }
    // Only rules changed: the table takes the changed ones alone.
    if (blockedBy_ &&
        BlockedBy{blockedBy_->rulesRevision, now.level, now.autoAccept, now.monitoring} ==
            *blockedBy_ &&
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
        emit notice(
            QStringLiteral("%1 blocked addresses do not fit the kernel's block table (%2 of each "
                           "kind at most). Connections with them are disconnected as soon as "
                           "Varnhold Firewall sees them.")
                .arg(sets.beyondCapacity)
                .arg(drop::SetCapacity));
    }
    // A big table loads between ticks; kernelSettled() hears how it went.
    kernel_->apply(sets);
}

bool KernelSync::rulesSameSince(quint64 from) const
{
    const auto changes = hive_.changesSince(from);
    return changes && std::none_of(changes->begin(), changes->end(), [](const HiveChange& change) {
               return isNetworkRuleKey(change.key) || change.key == kBlockAppKey;
           });
}

bool KernelSync::readRulesAside()
{
    Registry& hive = hive_;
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

void KernelSync::rulesRead(std::optional<BlockSets> sets)
{
    ruleReader_.join();
    stopReading_.reset();
    if (ending_)
        return;
    // The thread read the rules after readingSince_ and before now: when no rule changed
    // between the two, it read them as they are now. Otherwise they are read again.
    const quint64 revision = hive_.revision();
    if (sets && (revision == readingSince_ || rulesSameSince(readingSince_)))
        ruleSets_.emplace(revision, std::move(*sets));
    // A read aside that failed is not tried again: the rules are read here from now on.
    readAsideFailed_ = readAsideFailed_ || !sets;
    sync();
}

void KernelSync::settled(KernelBlocks::Status status)
{
    if (status == KernelBlocks::Status::Applied) {
        // The table that another firewall held is this one's again: the notice that said so
        // gives way to one that says it is over.
        if (!tableHeldElsewhere_.isEmpty()) {
            emit noticeWithdrawn(tableHeldElsewhere_);
            tableHeldElsewhere_.clear();
            told_ = false;
            emit notice(
                QStringLiteral("Varnhold Firewall holds the block table of this computer again: "
                               "blocked connections are refused before their handshake."));
        }
        return;
    }
    if (told_)
        return;
    if (status == KernelBlocks::Status::NotPermitted) {
        // The right the drop lacks too: told once, for both.
        emit rightMissing();
        return;
    }
    told_ = true;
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
    emit notice(message);
}

} // namespace varnhold
