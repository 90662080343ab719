#include "core/KernelBlocks.h"

#include "core/modNetstat.h"
#include "core/platform/DropHelper.h"

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>

namespace varnhold {

namespace {

template <typename T> void sortUnique(std::vector<T>& values)
{
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

QString ipv6Text(const Ipv6Address& address)
{
    TcpRow row;
    row.family = IpFamily::IPv6;
    row.remoteAddr6 = address;
    return RemoteIPText(row);
}

// The IPv4 address whose dotted text is exactly `name` (as IPToText writes it), network order.
std::optional<uint32_t> ipv4Named(QStringView name)
{
    if (name.size() < 7 || name.size() > 15)
        return std::nullopt;
    uint8_t octets[4];
    int part = 0;
    unsigned value = 0;
    int digits = 0;
    for (qsizetype i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == u'.') {
            if (digits == 0 || part == 4 || value > 255)
                return std::nullopt;
            octets[part++] = uint8_t(value);
            value = 0;
            digits = 0;
            continue;
        }
        const char16_t c = name[i].unicode();
        // No leading zero: "07" is not the text of 7.
        if (c < u'0' || c > u'9' || (digits == 1 && value == 0))
            return std::nullopt;
        value = value * 10 + unsigned(c - u'0');
        ++digits;
    }
    if (part != 4)
        return std::nullopt;
    uint32_t address;
    std::memcpy(&address, octets, sizeof address);
    return address;
}

// The IPv6 address whose canonical text is exactly `name` (as RemoteIPText writes it). An
// IPv4-mapped address is never a row's text: such a row is an IPv4 row.
std::optional<Ipv6Address> ipv6Named(QStringView name)
{
    char text[INET6_ADDRSTRLEN];
    if (name.size() < 2 || name.size() >= qsizetype(sizeof text) || !name.contains(u':'))
        return std::nullopt;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t c = name[i].unicode();
        if (c == 0 || c > 0x7f)
            return std::nullopt;
        text[i] = char(c);
    }
    text[name.size()] = '\0';
    in6_addr parsed{};
    if (inet_pton(AF_INET6, text, &parsed) != 1 || IN6_IS_ADDR_V4MAPPED(&parsed))
        return std::nullopt;
    Ipv6Address address;
    std::memcpy(address.data(), parsed.s6_addr, address.size());
    if (ipv6Text(address) != name)
        return std::nullopt;
    return address;
}

// The port whose decimal text is exactly `name`, in network byte order.
std::optional<uint16_t> portNamed(QStringView name)
{
    if (name.isEmpty() || name.size() > 5 || (name.size() > 1 && name.front() == u'0'))
        return std::nullopt;
    unsigned value = 0;
    for (const QChar c : name) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + unsigned(c.unicode() - u'0');
    }
    if (value > 65535)
        return std::nullopt;
    return htons(uint16_t(value));
}

template <typename T> std::vector<T> minus(const std::vector<T>& from, const std::vector<T>& take)
{
    std::vector<T> rest;
    std::set_difference(from.begin(), from.end(), take.begin(), take.end(),
                        std::back_inserter(rest));
    return rest;
}

template <typename T> const uint8_t* bytesOf(const std::vector<T>& values)
{
    return reinterpret_cast<const uint8_t*>(values.data());
}

} // namespace

void BlockSetsBuilder::add(RuleKind kind, QStringView name, bool allow)
{
    switch (kind) {
    case RuleKind::RemoteAddress:
        if (const auto v4 = ipv4Named(name))
            (allow ? sets_.allow4 : sets_.remote4).push_back(*v4);
        else if (const auto v6 = ipv6Named(name))
            (allow ? sets_.allow6 : sets_.remote6).push_back(*v6);
        break;
    case RuleKind::RemotePort:
    case RuleKind::LocalPort:
        if (const auto port = portNamed(name)) {
            const bool remote = kind == RuleKind::RemotePort;
            if (allow)
                (remote ? sets_.allowRemotePorts : sets_.allowLocalPorts).push_back(*port);
            else
                (remote ? sets_.remotePorts : sets_.localPorts).push_back(*port);
        }
        break;
    case RuleKind::Program:
        // The table knows no programs; that one is blocked keeps the allow sets empty.
        if (!allow)
            ++sets_.programBlocks;
        break;
    }
}

BlockSets BlockSetsBuilder::take()
{
    sortUnique(sets_.remote4);
    sortUnique(sets_.remote6);
    sortUnique(sets_.remotePorts);
    sortUnique(sets_.localPorts);
    sortUnique(sets_.allow4);
    sortUnique(sets_.allow6);
    sortUnique(sets_.allowRemotePorts);
    sortUnique(sets_.allowLocalPorts);
    // An allow set past its capacity would let the rest be held: it is left empty instead, and
    // the program decides each of its connections.
    if (sets_.allow4.size() > drop::SetCapacity || sets_.allow6.size() > drop::SetCapacity)
        sets_.allow4.clear(), sets_.allow6.clear();
    // Ports never exceed it: there are 65,536 of them.
    for (const size_t size : {sets_.remote4.size(), sets_.remote6.size()})
        sets_.beyondCapacity += size - std::min<size_t>(size, drop::SetCapacity);
    sets_.remote4.resize(std::min<size_t>(sets_.remote4.size(), drop::SetCapacity));
    sets_.remote6.resize(std::min<size_t>(sets_.remote6.size(), drop::SetCapacity));
    sets_.enforcing = true;
    BlockSets taken = std::move(sets_);
    sets_ = {};
    return taken;
}

BlockSets enforced(const BlockSets& all, SecurityLevel level, bool autoAccept, bool monitoring)
{
    if (!monitoring || !enforcesRules(level))
        return {};
    BlockSets sets = all;
    sets.enforcing = true;
    sets.autoAccept = autoAccept;
    if (level != SecurityLevel::Medium || sets.programBlocks != 0) {
        sets.allow4.clear();
        sets.allow6.clear();
        sets.allowRemotePorts.clear();
        sets.allowLocalPorts.clear();
    }
    return sets;
}

BlockSets blockSetsFor(const QStringList& addresses, const QStringList& remotePorts,
                       const QStringList& localPorts, SecurityLevel level, bool autoAccept,
                       bool monitoring)
{
    if (!monitoring || !enforcesRules(level))
        return {};
    BlockSetsBuilder builder;
    for (const auto& [kind, names] : {std::pair{RuleKind::RemoteAddress, &addresses},
                                      std::pair{RuleKind::RemotePort, &remotePorts},
                                      std::pair{RuleKind::LocalPort, &localPorts}})
        for (const QString& name : *names)
            builder.add(kind, name);
    BlockSets sets = builder.take();
    sets.autoAccept = autoAccept;
    return sets;
}

KernelBlocks::KernelBlocks(DropHelper& helper, QObject* parent, std::vector<int> retryDelaysMs)
    : QObject(parent), helper_(helper), stepTimer_(new QTimer(this)), retryTimer_(new QTimer(this)),
      retryDelaysMs_(std::move(retryDelaysMs))
{
    if (retryDelaysMs_.empty())
        retryDelaysMs_.push_back(1000);
    stepTimer_->setSingleShot(true);
    stepTimer_->setInterval(0);
    connect(stepTimer_, &QTimer::timeout, this, &KernelBlocks::runSteps);
    retryTimer_->setSingleShot(true);
    connect(retryTimer_, &QTimer::timeout, this, &KernelBlocks::push);
    summaryTimer_ = new QTimer(this);
    summaryTimer_->setSingleShot(true);
    summaryTimer_->setTimerType(Qt::PreciseTimer);
    connect(summaryTimer_, &QTimer::timeout, this, &KernelBlocks::takeRefusals);
}

KernelBlocks::Status KernelBlocks::apply(BlockSets wanted)
{
    wanted_ = std::move(wanted);
    if (loading())
        again_ = true;
    else
        push();
    return status_;
}

bool KernelBlocks::changeRule(RuleKind kind, const QString& name, bool blocks)
{
    if (loading() || !inKernel_ || status_ != Status::Applied || helper_.pid() <= 0 ||
        helper_.starts() != starts_)
        return false;
    // Nothing is enforced now: the sets stay empty whatever the rules say.
    if (!wanted_.enforcing)
        return true;
    const auto edit = [&](auto& wanted, auto& inKernel, drop::BlockSet set, const auto& element) {
        const auto at = std::lower_bound(wanted.begin(), wanted.end(), element);
        const bool held = at != wanted.end() && *at == element;
        if (held == blocks)
            return true;
        // A full set, or room for an address left out of it: the sets are made anew.
        if (blocks ? wanted.size() >= drop::SetCapacity : wanted_.beyondCapacity > 0)
            return false;
        const auto operation = blocks ? drop::SetOperation::Add : drop::SetOperation::Remove;
        if (!send(operation, set, reinterpret_cast<const uint8_t*>(&element), 1)) {
            inKernel_.reset();
            return false;
        }
        // The table held the wanted sets before: both take the same edit at the same place,
        // without copying a set of many thousands.
        const auto index = at - wanted.begin();
        if (blocks) {
            wanted.insert(at, element);
            inKernel.insert(inKernel.begin() + index, element);
        } else {
            wanted.erase(at);
            inKernel.erase(inKernel.begin() + index);
        }
        return true;
    };
    // The rule key's table names the kernel set of each kind: an address's by its family.
    const std::span<const drop::BlockSet> sets = ruleKeyInfo(kind).kernelSets;
    switch (kind) {
    case RuleKind::RemoteAddress:
        if (const auto v4 = ipv4Named(name))
            return edit(wanted_.remote4, inKernel_->remote4, sets[0], *v4);
        if (const auto v6 = ipv6Named(name))
            return edit(wanted_.remote6, inKernel_->remote6, sets[1], *v6);
        return true;
    case RuleKind::RemotePort:
    case RuleKind::LocalPort:
        if (const auto port = portNamed(name)) {
            if (kind == RuleKind::RemotePort)
                return edit(wanted_.remotePorts, inKernel_->remotePorts, sets[0], *port);
            return edit(wanted_.localPorts, inKernel_->localPorts, sets[0], *port);
        }
        return true;
    case RuleKind::Program:
        // The tick alone enforces program rules.
        return true;
    }
    return false;
}

void KernelBlocks::keepUp()
{
    // A drop may have started a new helper, on new pipes.
    watch();
    takeRefusals();
    // A push under way looks after a new helper itself; a failed one is tried again on time.
    if (!tried_ || loading() || status_ != Status::Applied)
        return;
    if (!inKernel_ || helper_.pid() <= 0 || helper_.starts() != starts_)
        push();
}

bool KernelBlocks::send(drop::SetOperation operation, drop::BlockSet set, const uint8_t* elements,
                        uint32_t count, bool flag)
{
    drop::SetUpdate update;
    update.operation = uint8_t(operation);
    update.set = operation == drop::SetOperation::AutoAccept ? 0 : uint8_t(set);
    update.flag = flag ? 1 : 0;
    update.count = count;
    int error = 0;
    const drop::Outcome outcome = helper_.update(update, elements, error);
    switch (outcome) {
    case drop::Outcome::Applied:
        return true;
    case drop::Outcome::NotPermitted:
        status_ = Status::NotPermitted;
        break;
    case drop::Outcome::NotSupported:
        status_ = Status::NotSupported;
        break;
    default:
        status_ = Status::Failed;
        break;
    }
    error_ = error;
    return false;
}

void KernelBlocks::push()
{
    retryTimer_->stop();
    stepTimer_->stop();
    steps_.clear();
    again_ = false;
    tried_ = true;
    status_ = Status::Applied;
    error_ = 0;
    if (!helper_.start()) {
        status_ = Status::NotPermitted;
        error_ = helper_.lastError();
        endPush(false);
        return;
    }
    // A helper started anew holds an empty table, or none yet.
    const bool fresh = !inKernel_ || helper_.starts() != starts_;
    const BlockSets before = fresh ? BlockSets{} : *inKernel_;
    inKernel_.reset();
    starts_ = helper_.starts();
    watch();
    target_ = wanted_;
    plan(before, fresh);
    runSteps();
}

void KernelBlocks::plan(const BlockSets& before, bool fresh)
{
    // One set after another, long lists in pieces.
    const auto change = [&](drop::BlockSet set, const auto& old, const auto& now) {
        const size_t size = sizeof(now.front());
        const auto add = [&](drop::SetOperation operation, const auto& list, size_t at) {
            const size_t count = std::min<size_t>(list.size() - at, drop::MaxSetElements);
            Step step{operation, set, {}, uint32_t(count)};
            step.elements.assign(bytesOf(list) + at * size, bytesOf(list) + (at + count) * size);
            steps_.push_back(std::move(step));
        };
        const auto gone = fresh ? decltype(minus(old, now)){} : minus(old, now);
        // Emptied and filled again (monitoring stopped, then resumed) rather than removing
        // more elements than remain.
        if (fresh || gone.size() > now.size()) {
            for (size_t at = 0; at < now.size() || at == 0; at += drop::MaxSetElements)
                add(at == 0 ? drop::SetOperation::Replace : drop::SetOperation::Add, now, at);
            return;
        }
        for (size_t at = 0; at < gone.size(); at += drop::MaxSetElements)
            add(drop::SetOperation::Remove, gone, at);
        const auto added = minus(now, old);
        for (size_t at = 0; at < added.size(); at += drop::MaxSetElements)
            add(drop::SetOperation::Add, added, at);
    };
    // Exemptions first when they come, last when they go, so no moment refuses more than both
    // settings would.
    const bool exemptChanged = fresh || before.autoAccept != target_.autoAccept;
    const auto exempt = [&] {
        if (exemptChanged)
            steps_.push_back(Step{drop::SetOperation::AutoAccept, {}, {}, 0, target_.autoAccept});
    };
    if (target_.autoAccept)
        exempt();
    const auto setOf = [](RuleKind kind, size_t family) {
        return ruleKeyInfo(kind).kernelSets[family];
    };
    change(setOf(RuleKind::RemoteAddress, 0), before.remote4, target_.remote4);
    change(setOf(RuleKind::RemoteAddress, 1), before.remote6, target_.remote6);
    change(setOf(RuleKind::RemotePort, 0), before.remotePorts, target_.remotePorts);
    change(setOf(RuleKind::LocalPort, 0), before.localPorts, target_.localPorts);
    change(drop::BlockSet::AllowRemoteIPv4, before.allow4, target_.allow4);
    change(drop::BlockSet::AllowRemoteIPv6, before.allow6, target_.allow6);
    change(drop::BlockSet::AllowRemotePort, before.allowRemotePorts, target_.allowRemotePorts);
    change(drop::BlockSet::AllowLocalPort, before.allowLocalPorts, target_.allowLocalPorts);
    if (!target_.autoAccept)
        exempt();
}

void KernelBlocks::runSteps()
{
    // A turn sends at least one piece's worth of elements, so a change that small is done
    // before apply() returns, and goes on for a few milliseconds: the event loop's other work
    // never waits longer than that and one piece.
    constexpr int TurnMs = 4;
    const auto began = std::chrono::steady_clock::now();
    size_t sent = 0;
    while (!steps_.empty()) {
        // A drop started a helper anew since the last turn: its table is empty.
        if (helper_.pid() <= 0 || helper_.starts() != starts_) {
            push();
            return;
        }
        Step& step = steps_.front();
        if (sent + step.count > drop::MaxSetElements &&
            std::chrono::steady_clock::now() - began >= std::chrono::milliseconds(TurnMs)) {
            stepTimer_->start();
            return;
        }
        if (!send(step.operation, step.set, step.elements.data(), step.count, step.flag)) {
            steps_.clear();
            endPush(false);
            return;
        }
        sent += step.count;
        steps_.pop_front();
    }
    if (helper_.starts() != starts_) {
        push();
        return;
    }
    endPush(true);
}

void KernelBlocks::endPush(bool done)
{
    if (done) {
        inKernel_ = std::move(target_);
        target_ = {};
        retries_ = 0;
        // The rules changed while the table loaded: it takes the difference now.
        if (again_) {
            push();
            return;
        }
    } else {
        inKernel_.reset();
        // Without the right or the kernel's support no later try does better; anything else
        // (another firewall's table, a helper that died) may pass.
        if (status_ == Status::Failed) {
            retryTimer_->start(retryDelaysMs_[std::min(retries_, retryDelaysMs_.size() - 1)]);
            ++retries_;
        }
    }
    // The helper may have died on the way: the next request starts another.
    watch();
    takeRefusals();
    emit settled(status_);
}

void KernelBlocks::watch()
{
    const int fd = helper_.messageDescriptor();
    if (fd == watched_)
        return;
    delete notifier_;
    notifier_ = nullptr;
    watched_ = fd;
    if (fd < 0)
        return;
    notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        if (!helper_.readMessages()) {
            // Gone, and its table with it: the next keepUp() starts another.
            notifier_->setEnabled(false);
            inKernel_.reset();
        }
        takeRefusals();
    });
}

void KernelBlocks::finish()
{
    delete notifier_;
    notifier_ = nullptr;
    watched_ = -1;
    helper_.finish();
    inKernel_.reset();
    passOn(helper_.takeReports(), true);
}

void KernelBlocks::takeRefusals()
{
    // A hold command or a drop may have started a new helper, on new pipes.
    watch();
    passOn(helper_.takeReports(), false);
}

void KernelBlocks::passOn(const std::vector<DropHelper::Report>& reports, bool last)
{
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    std::vector<Refusal> relayed;
    const auto read = [&](const std::vector<DropHelper::Report>& taken) {
        for (const DropHelper::Report& report : taken) {
            if (report.kind == DropHelper::Report::Kind::Held ||
                report.kind == DropHelper::Report::Kind::HoldNotice) {
                if (holdReader_)
                    holdReader_(report);
            } else if (report.kind == DropHelper::Report::Kind::Counts) {
                throttle_.unlogged(RefusedTcp, report.unlogged.tcp, now);
                throttle_.unlogged(RefusedUdp, report.unlogged.udp, now);
            } else if (const auto refusal = refusalOf(report.record);
                       refusal && throttle_.admit(*refusal, now)) {
                relayed.push_back(*refusal);
            }
        }
    };
    read(reports);
    // A flood is summed up knowing whether the kernel had to leave some of it unlogged.
    const int64_t next = throttle_.nextExpiry();
    int error = 0;
    if (!last && next >= 0 && next <= now && helper_.askUnlogged(error) == drop::Outcome::Applied)
        read(helper_.takeReports());
    // Far enough ahead, every flood is over.
    throttle_.expire(last ? now + RefusalThrottle::SummaryMs : now, relayed);
    const int64_t wake = throttle_.nextExpiry();
    if (wake < 0)
        summaryTimer_->stop();
    else
        summaryTimer_->start(int(std::clamp<int64_t>(wake - now, 0, 24 * 3600 * 1000)));
    for (const Refusal& refusal : relayed)
        emitRefusal(refusal);
}

void KernelBlocks::emitRefusal(const Refusal& refusal)
{
    QString address = QStringLiteral("*");
    if (refusal.family == AF_INET) {
        uint32_t v4;
        std::memcpy(&v4, refusal.remote, sizeof v4);
        address = IPToText(v4);
    } else if (refusal.family == AF_INET6) {
        Ipv6Address v6;
        std::memcpy(v6.data(), refusal.remote, v6.size());
        address = ipv6Text(v6);
    }
    const bool summary = refusal.summary != 0;
    const QString remotePort =
        refusal.mixed & MixedRemotePorts ? QStringLiteral("*") : PortToText(refusal.remotePort);
    const QString localPort =
        refusal.mixed & MixedLocalPorts ? QStringLiteral("*") : PortToText(refusal.localPort);
    emit refused(address, remotePort, localPort, summary ? refusal.count : 1, summary,
                 refusal.protocol == RefusedUdp, summary && refusal.atLeast != 0);
}

} // namespace varnhold
