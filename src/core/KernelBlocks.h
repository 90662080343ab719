#pragma once

#include "core/Options.h"
#include "core/RefusalThrottle.h"
#include "core/RuleKeys.h"
#include "core/platform/DropHelper.h"
#include "core/platform/TcpTable.h"
#include "shared/DropProtocol.h"

#include <QObject>
#include <QStringList>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace varnhold {

// What the drop helper's block table refuses before the handshake: the first packet of a new TCP
// connection whose remote address, remote port or local port is in these sets, unless
// `autoAccept` exempts its remote address (10.0.0.0/8, 192.168.0.0/16, fe80::/10, fc00::/7).
struct BlockSets {
    std::vector<uint32_t> remote4; // network byte order; each set sorted, without repeats
    std::vector<Ipv6Address> remote6;
    std::vector<uint16_t> remotePorts; // network byte order
    std::vector<uint16_t> localPorts;
    bool autoAccept = false;
    // The level enforces rules (High or Medium) and monitoring runs: block rules are enforced at
    // all.
    bool enforcing = false;
    // Addresses past a set's capacity (drop::SetCapacity), left out of it: the connection check
    // alone drops their connections, once it sees them.
    size_t beyondCapacity = 0;
    // While holding is on, what the kernel lets pass unheld: an allowed remote address or service
    // port settles a connection whatever its program only at Medium, and only while no program
    // rule blocks (else a blocked program could pass on an allowed address). Empty otherwise:
    // at High the program must be allowed too.
    std::vector<uint32_t> allow4;
    std::vector<Ipv6Address> allow6;
    std::vector<uint16_t> allowRemotePorts;
    std::vector<uint16_t> allowLocalPorts;
    // Program block rules seen (the builder counts them).
    size_t programBlocks = 0;

    friend bool operator==(const BlockSets&, const BlockSets&) = default;
};

// The sets that refuse exactly the new connections the connection check drops, given the names
// the three block keys block (data "1"), the security level, the auto-accept option and whether
// monitoring runs. The check compares a rule's name with the texts of a row, so a name is in a
// set only when it is such a text: a dotted IPv4 address or a canonical IPv6 address (as
// RemoteIPText writes them), a port in decimal without leading zeros. Empty unless the level
// enforces rules and monitoring runs, as the check drops nothing otherwise.
BlockSets blockSetsFor(const QStringList& addresses, const QStringList& remotePorts,
                       const QStringList& localPorts, SecurityLevel level, bool autoAccept,
                       bool monitoring);

// The same, from names given one at a time (a key may hold 100,000): `add` each, then take the
// sets as if enforced, and enforced() gives them for a level, option and monitoring state.
class BlockSetsBuilder {
public:
    // A name the kind's key blocks, or with `allow`, one it allows.
    void add(RuleKind kind, QStringView name, bool allow = false);
    BlockSets take();

private:
    BlockSets sets_;
};
BlockSets enforced(const BlockSets& all, SecurityLevel level, bool autoAccept, bool monitoring);

// Keeps the helper's block table at the sets it is given, sending only what changed (all of it
// to a helper started anew), and passes on the connections the table refused: it reads the
// records the helper passes on and sums up floods (RefusalThrottle). A change of a few
// elements is in the kernel when apply() returns; a bigger one goes a piece at a time between the
// event loop's other work (ticks, drops, alerts), so no one waits for a table of many thousands
// of elements to load. A push that failed is tried again, sooner at first, then once a second,
// so the table comes back as soon as it can (another firewall's helper that held it ended).
class KernelBlocks : public QObject {
    Q_OBJECT
public:
    enum class Status {
        Applied,      // the table holds the sets, or is on its way to them (loading())
        NotPermitted, // no helper, or one without CAP_NET_ADMIN
        NotSupported, // the kernel has no nf_tables (or not what the table needs)
        Failed,       // anything else; error() says what
    };

    // `retryDelays`: the waits before each new try after a failure, the last one repeated.
    explicit KernelBlocks(DropHelper& helper, QObject* parent = nullptr,
                          std::vector<int> retryDelaysMs = {100, 250, 500, 1000});

    // Brings the table to `wanted`: done when this returns unless loading() (then settled()
    // tells when it is).
    Status apply(BlockSets wanted);
    // One rule now blocks `name` or no longer does, and nothing else changed since the last
    // apply(): the sets and the table follow with that one element. False when they could not
    // (no table, a helper started anew, a load under way, a failure): then apply() the whole
    // sets.
    bool changeRule(RuleKind kind, const QString& name, bool blocks);
    // Sends the sets again when the helper was started anew or has died since.
    void keepUp();
    // The errno behind the last status that was not Applied.
    int error() const { return error_; }
    Status status() const { return status_; }
    // A push is under way: the table does not hold the wanted sets yet.
    bool loading() const { return !steps_.empty(); }

    // Passes on the refusals the helper has reported (also those read while it answered), and
    // the floods summed up by now.
    void takeRefusals();
    // Ends the helper and its table, passing on every refusal it reports until it has ended.
    void finish();
    // Where the helper's reports of holding go (KernelHold), in the order they came.
    void setHoldReader(std::function<void(const DropHelper::Report&)> reader)
    {
        holdReader_ = std::move(reader);
    }

signals:
    // One connection (`udp`: UDP flow) refused (`summary` false, `count` 1), or a flood's
    // summary: `count` further connections or flows of that address refused (`atLeast`: or more,
    // as the kernel could not log them all). Texts as the log names them; "*" for what a summary
    // mixes (its ports, or the address of the many).
    void refused(const QString& address, const QString& remotePort, const QString& localPort,
                 quint32 count, bool summary, bool udp, bool atLeast);
    // A push ended: the table holds the wanted sets (Applied), or it failed (tried again later,
    // unless the helper lacks the right or the kernel the support).
    void settled(varnhold::KernelBlocks::Status status);

private:
    // One message to the helper.
    struct Step {
        drop::SetOperation operation;
        drop::BlockSet set;
        std::vector<uint8_t> elements;
        uint32_t count = 0;
        bool flag = false;
    };
    void push();
    void plan(const BlockSets& before, bool fresh);
    void runSteps();
    void endPush(bool done);
    bool send(drop::SetOperation operation, drop::BlockSet set, const uint8_t* elements,
              uint32_t count, bool flag = false);
    void watch();
    // Reads `reports` into refusals through the throttle and passes on what it lets through;
    // `last`: every flood summed up, as the helper has ended.
    void passOn(const std::vector<DropHelper::Report>& reports, bool last);
    void emitRefusal(const Refusal& refusal);

    DropHelper& helper_;
    BlockSets wanted_;
    BlockSets target_;                  // what the push under way brings the table to
    std::optional<BlockSets> inKernel_; // what the table holds, when known
    uint64_t starts_ = 0;               // the helper whose table it is
    Status status_ = Status::Applied;
    int error_ = 0;
    bool tried_ = false;
    bool again_ = false; // the wanted sets changed during the push under way
    std::deque<Step> steps_;
    QTimer* stepTimer_ = nullptr;
    QTimer* retryTimer_ = nullptr;
    std::vector<int> retryDelaysMs_;
    size_t retries_ = 0;
    QSocketNotifier* notifier_ = nullptr;
    int watched_ = -1;
    RefusalThrottle throttle_;
    std::function<void(const DropHelper::Report&)> holdReader_;
    QTimer* summaryTimer_ = nullptr; // when the throttle has a flood to sum up
};

} // namespace varnhold
