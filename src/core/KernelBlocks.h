#pragma once

#include "core/platform/TcpTable.h"
#include "helper/DropProtocol.h"

#include <QObject>
#include <QStringList>
#include <optional>
#include <vector>

class QSocketNotifier;

namespace varnhold {

class DropHelper;

// What the drop helper's block table refuses before the handshake: the first packet of a new TCP
// connection whose remote address, remote port or local port is in these sets, unless
// `autoAccept` exempts its remote address (10.0.0.0/8, 192.168.0.0/16, fe80::/10, fc00::/7).
struct BlockSets {
    std::vector<uint32_t> remote4; // network byte order; each set sorted, without repeats
    std::vector<Ipv6Address> remote6;
    std::vector<uint16_t> remotePorts; // network byte order
    std::vector<uint16_t> localPorts;
    bool autoAccept = false;
    // The level is 1 or 2 and monitoring runs: block rules are enforced at all.
    bool enforcing = false;
    // Addresses past a set's capacity (drop::SetCapacity), left out of it: the connection check
    // alone drops their connections, once it sees them.
    size_t beyondCapacity = 0;

    friend bool operator==(const BlockSets&, const BlockSets&) = default;
};

// What a block rule's name stands for, under each of the three block keys.
enum class RuleKind { RemoteAddress, RemotePort, LocalPort };

// The sets that refuse exactly the new connections the connection check drops, given the names
// the three block keys block (data "1"), the security level, the auto-accept option and whether
// monitoring runs. The check compares a rule's name with the texts of a row, so a name is in a
// set only when it is such a text: a dotted IPv4 address or a canonical IPv6 address (as
// RemoteIPText writes them), a port in decimal without leading zeros. Empty unless the level is
// 1 or 2 and monitoring runs, as the check drops nothing otherwise.
BlockSets blockSetsFor(const QStringList& addresses, const QStringList& remotePorts,
                       const QStringList& localPorts, int level, bool autoAccept, bool monitoring);

// Keeps the helper's block table at the sets it is given, sending only what changed (all of it
// to a helper started anew), and passes on the connections the table refused.
class KernelBlocks : public QObject {
    Q_OBJECT
public:
    enum class Status {
        Applied,      // the table holds the sets
        NotPermitted, // no helper, or one without CAP_NET_ADMIN
        NotSupported, // the kernel has no nf_tables (or not what the table needs)
        Failed,       // anything else; error() says what
    };

    explicit KernelBlocks(DropHelper& helper, QObject* parent = nullptr);

    // Brings the table to `wanted`.
    Status apply(const BlockSets& wanted);
    // One rule now blocks `name` or no longer does, and nothing else changed since the last
    // apply(): the sets and the table follow with that one element. False when they could not
    // (no table, a helper started anew, a failure): then apply() the whole sets.
    bool changeRule(RuleKind kind, const QString& name, bool blocks);
    // Sends the sets again when the helper was started anew or has died since (a table that
    // could not be made is not tried again until apply()).
    void keepUp();
    // The errno behind the last status that was not Applied.
    int error() const { return error_; }
    Status status() const { return status_; }

    // Passes on the refusals the helper has reported (also those read while it answered).
    void takeRefusals();

signals:
    // One connection refused (`summary` false, `count` 1), or a flood's summary: `count` further
    // connections of that address refused. Texts as the log names them; "*" for what a summary
    // mixes (its ports, or the address of the many).
    void refused(const QString& address, const QString& remotePort, const QString& localPort,
                 quint32 count, bool summary);

private:
    Status push();
    bool send(drop::SetOperation operation, drop::BlockSet set, const uint8_t* elements,
              uint32_t count, bool flag = false);
    void watch();

    DropHelper& helper_;
    BlockSets wanted_;
    std::optional<BlockSets> inKernel_; // what the table holds, when known
    uint64_t starts_ = 0;               // the helper whose table it is
    Status status_ = Status::Applied;
    int error_ = 0;
    bool tried_ = false;
    QSocketNotifier* notifier_ = nullptr;
    int watched_ = -1;
};

} // namespace varnhold
