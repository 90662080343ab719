#include "core/KernelBlocks.h"

#include "core/modNetstat.h"
#include "core/platform/DropHelper.h"

#include <QSocketNotifier>
#include <algorithm>
#include <arpa/inet.h>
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

BlockSets blockSetsFor(const QStringList& addresses, const QStringList& remotePorts,
                       const QStringList& localPorts, int level, bool autoAccept, bool monitoring)
{
    BlockSets sets;
    if (!monitoring || (level != 1 && level != 2))
        return sets;
    sets.enforcing = true;
    sets.autoAccept = autoAccept;
    sets.remote4.reserve(size_t(addresses.size()));
    for (const QString& name : addresses) {
        if (const auto v4 = ipv4Named(name))
            sets.remote4.push_back(*v4);
        else if (const auto v6 = ipv6Named(name))
            sets.remote6.push_back(*v6);
    }
    for (const QString& name : remotePorts)
        if (const auto port = portNamed(name))
            sets.remotePorts.push_back(*port);
    for (const QString& name : localPorts)
        if (const auto port = portNamed(name))
            sets.localPorts.push_back(*port);
    sortUnique(sets.remote4);
    sortUnique(sets.remote6);
    sortUnique(sets.remotePorts);
    sortUnique(sets.localPorts);
    // Ports never exceed it: there are 65,536 of them.
    for (const size_t size : {sets.remote4.size(), sets.remote6.size()})
        sets.beyondCapacity += size - std::min<size_t>(size, drop::SetCapacity);
    sets.remote4.resize(std::min<size_t>(sets.remote4.size(), drop::SetCapacity));
    sets.remote6.resize(std::min<size_t>(sets.remote6.size(), drop::SetCapacity));
    return sets;
}

KernelBlocks::KernelBlocks(DropHelper& helper, QObject* parent) : QObject(parent), helper_(helper)
{
}

KernelBlocks::Status KernelBlocks::apply(const BlockSets& wanted)
{
    wanted_ = wanted;
    return push();
}

bool KernelBlocks::changeRule(RuleKind kind, const QString& name, bool blocks)
{
    if (!inKernel_ || status_ != Status::Applied || helper_.pid() <= 0 ||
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
    switch (kind) {
    case RuleKind::RemoteAddress:
        if (const auto v4 = ipv4Named(name))
            return edit(wanted_.remote4, inKernel_->remote4, drop::BlockSet::RemoteIPv4, *v4);
        if (const auto v6 = ipv6Named(name))
            return edit(wanted_.remote6, inKernel_->remote6, drop::BlockSet::RemoteIPv6, *v6);
        return true;
    case RuleKind::RemotePort:
    case RuleKind::LocalPort:
        if (const auto port = portNamed(name)) {
            if (kind == RuleKind::RemotePort)
                return edit(wanted_.remotePorts, inKernel_->remotePorts, drop::BlockSet::RemotePort,
                            *port);
            return edit(wanted_.localPorts, inKernel_->localPorts, drop::BlockSet::LocalPort,
                        *port);
        }
        return true;
    }
    return false;
}

void KernelBlocks::keepUp()
{
    // A drop may have started a new helper, on new pipes.
    watch();
    takeRefusals();
    if (!tried_ || status_ != Status::Applied)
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

KernelBlocks::Status KernelBlocks::push()
{
    tried_ = true;
    status_ = Status::Applied;
    error_ = 0;
    if (!helper_.start()) {
        inKernel_.reset();
        status_ = Status::NotPermitted;
        error_ = helper_.lastError();
        return status_;
    }
    // A helper started anew holds an empty table, or none yet.
    const bool fresh = !inKernel_ || helper_.starts() != starts_;
    const BlockSets before = fresh ? BlockSets{} : *inKernel_;
    inKernel_.reset();
    starts_ = helper_.starts();
    watch();

    // One set after another, long lists in pieces.
    const auto change = [&](drop::BlockSet set, const auto& old, const auto& now) {
        const size_t size = sizeof(now.front());
        if (fresh) {
            for (size_t at = 0; at < now.size() || at == 0; at += drop::MaxSetElements) {
                const uint32_t count =
                    uint32_t(std::min<size_t>(now.size() - at, drop::MaxSetElements));
                if (!send(at == 0 ? drop::SetOperation::Replace : drop::SetOperation::Add, set,
                          bytesOf(now) + at * size, count))
                    return false;
            }
            return true;
        }
        for (const auto operation : {drop::SetOperation::Remove, drop::SetOperation::Add}) {
            const auto list =
                operation == drop::SetOperation::Remove ? minus(old, now) : minus(now, old);
            for (size_t at = 0; at < list.size(); at += drop::MaxSetElements) {
                const uint32_t count =
                    uint32_t(std::min<size_t>(list.size() - at, drop::MaxSetElements));
                if (!send(operation, set, bytesOf(list) + at * size, count))
                    return false;
            }
        }
        return true;
    };
    // Exemptions first when they come, last when they go, so no moment refuses more than both
    // settings would.
    const bool exemptFirst = wanted_.autoAccept;
    const bool exemptChanged = fresh || before.autoAccept != wanted_.autoAccept;
    const auto exempt = [&] {
        return !exemptChanged ||
               send(drop::SetOperation::AutoAccept, {}, nullptr, 0, wanted_.autoAccept);
    };
    const bool done = (!exemptFirst || exempt()) &&
                      change(drop::BlockSet::RemoteIPv4, before.remote4, wanted_.remote4) &&
                      change(drop::BlockSet::RemoteIPv6, before.remote6, wanted_.remote6) &&
                      change(drop::BlockSet::RemotePort, before.remotePorts, wanted_.remotePorts) &&
                      change(drop::BlockSet::LocalPort, before.localPorts, wanted_.localPorts) &&
                      (exemptFirst || exempt());
    if (done)
        inKernel_ = wanted_;
    // The helper may have died on the way: the next request starts another.
    watch();
    takeRefusals();
    return status_;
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

void KernelBlocks::takeRefusals()
{
    for (const drop::Refusal& refusal : helper_.takeRefusals()) {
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
        const QString remotePort = refusal.mixed & drop::MixedRemotePorts
                                       ? QStringLiteral("*")
                                       : PortToText(refusal.remotePort);
        const QString localPort = refusal.mixed & drop::MixedLocalPorts
                                      ? QStringLiteral("*")
                                      : PortToText(refusal.localPort);
        emit refused(address, remotePort, localPort, summary ? refusal.count : 1, summary);
    }
}

} // namespace varnhold
