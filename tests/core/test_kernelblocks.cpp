// The block table's sets against the connection check: for random rule stores, levels, options
// and connections, the table (as its rules, described in BlockTable.h, match a connection's first
// packet) refuses exactly the connections the check drops. And the throttle that keeps the log
// of refused connections short, and the reading of the log records it sums up.
#include "TestSupport.h"
#include "core/AlertQueue.h"
#include "core/ConnectionCheck.h"
#include "core/KernelBlocks.h"
#include "core/RefusalThrottle.h"
#include "core/modNetstat.h"
#include "core/modReg.h"
#include "core/platform/HeldRecord.h"
#include "core/platform/RefusalRecord.h"

#include <QHash>
#include <QRandomGenerator>
#include <QtTest>
#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

using namespace varnhold;
using varnhold::test::makeRow;

namespace {

bool contains(const auto& sorted, const auto& value)
{
    return std::binary_search(sorted.begin(), sorted.end(), value);
}

// The table's rules on the first packet of `row`'s connection, incoming or outgoing: the
// exemptions of auto-accept, then the address set and the port set of the packet's destination
// port (the local port coming in, the remote port going out). A mapped row's packets are IPv4
// packets.
// Whether auto-accept's networks take in the row's remote address.
bool autoAccepted(const TcpRow& row)
{
    uint8_t v4[4];
    std::memcpy(v4, &row.remoteAddr, sizeof v4);
    const Ipv6Address& v6 = row.remoteAddr6;
    return row.family == IpFamily::IPv6
               ? (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) || (v6[0] & 0xfe) == 0xfc
               : v4[0] == 10 || (v4[0] == 192 && v4[1] == 168);
}

bool tableRefuses(const BlockSets& sets, const TcpRow& row, bool outgoing)
{
    const Ipv6Address& v6 = row.remoteAddr6;
    const bool ipv6 = row.family == IpFamily::IPv6;
    if (sets.autoAccept && autoAccepted(row))
        return false;
    const bool address = ipv6 ? contains(sets.remote6, v6) : contains(sets.remote4, row.remoteAddr);
    return address || (outgoing ? contains(sets.remotePorts, row.remotePort)
                                : contains(sets.localPorts, row.localPort));
}

const char* const RemoteAddresses[] = {
    "203.0.113.7", "203.0.113.8", "10.0.0.7",      "10.200.1.1",    "192.168.1.20", "192.16.8.1",
    "100.1.1.1",   "127.0.0.1",   "2001:db8:2::7", "2001:db8:2::8", "fe80::7",      "fd00::1",
    "fc00::9",     "febf::1",     "fec0::1",       "::1",           "::1.2.3.4",
};
// Rule names beside the rows' own texts: other spellings of the same addresses and ports, which
// the check never matches, and texts that are no address or port at all.
const char* const OtherAddressNames[] = {"203.0.113.07",
                                         "2001:DB8:2::7",
                                         "2001:db8:2:0::8",
                                         "::ffff:203.0.113.7",
                                         "203.0.113.7 ",
                                         "yes",
                                         ""};
const uint16_t Ports[] = {1, 80, 139, 445, 1025, 8080, 65535};
const char* const OtherPortNames[] = {"080", "+80", "80 ", "65536", "0x50", "", "-1"};
const char* const RuleData[] = {"1", "1", "0", "01", "1 "};

} // namespace

class TestKernelBlocks : public QObject {
    Q_OBJECT

private slots:
    void setsHoldOnlyTheTextsTheCheckCompares_data();
    void setsHoldOnlyTheTextsTheCheckCompares();
    void tableRefusesExactlyWhatTheCheckDrops();
    void kernelSettlesOnlyWhatNoProgramChanges();
    void heldPacketsAreRead_data();
    void heldPacketsAreRead();
    void setsStopAtTheirCapacity();

    void logRecordsAreReadAsRefusals_data();
    void logRecordsAreReadAsRefusals();
    void fewRecordsAnAddressThenOneSummary();
    void manyAddressesShareTheLimitAndTheOverflow();
    void udpFlowsAreSummedUpApart();
    void longFloodIsSummedUpEveryMinute();
};

void TestKernelBlocks::setsHoldOnlyTheTextsTheCheckCompares_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("held");
    const QString ip = kBlockIpKey;
    const QString rp = kBlockRpKey;
    const QString lp = kBlockLpKey;
    QTest::newRow("dotted IPv4") << ip << "203.0.113.7" << true;
    QTest::newRow("IPv4 with a leading zero") << ip << "203.0.113.07" << false;
    QTest::newRow("IPv4 with a blank") << ip << "203.0.113.7 " << false;
    QTest::newRow("canonical IPv6") << ip << "2001:db8:2::7" << true;
    QTest::newRow("IPv6 in upper case") << ip << "2001:DB8:2::7" << false;
    QTest::newRow("IPv6 uncompressed") << ip << "2001:db8:2:0:0:0:0:7" << false;
    QTest::newRow("IPv6 with a scope") << ip << "fe80::7%veth0" << false;
    QTest::newRow("IPv4-mapped IPv6") << ip << "::ffff:203.0.113.7" << false;
    QTest::newRow("IPv4-compatible IPv6") << ip << "::1.2.3.4" << true;
    QTest::newRow("a word") << ip << "yes" << false;
    QTest::newRow("remote port") << rp << "8080" << true;
    QTest::newRow("port 0") << rp << "0" << true;
    QTest::newRow("port 65535") << lp << "65535" << true;
    QTest::newRow("port 65536") << lp << "65536" << false;
    QTest::newRow("port with a leading zero") << lp << "0139" << false;
    QTest::newRow("port with a sign") << lp << "+139" << false;
    QTest::newRow("port with a blank") << rp << "80 " << false;
    QTest::newRow("port in full-width digits") << rp << QString::fromUtf8("８０") << false;
}

void TestKernelBlocks::setsHoldOnlyTheTextsTheCheckCompares()
{
    QFETCH(QString, key);
    QFETCH(QString, name);
    QFETCH(bool, held);
    const auto list = [&](const QString& of) {
        return key == of ? QStringList{name} : QStringList{};
    };
    for (int level : {1, 2}) {
        const BlockSets sets = blockSetsFor(list(kBlockIpKey), list(kBlockRpKey), list(kBlockLpKey),
                                            SecurityLevel(level), false, true);
        const size_t size = sets.remote4.size() + sets.remote6.size() + sets.remotePorts.size() +
                            sets.localPorts.size();
        QCOMPARE(size, size_t(held ? 1 : 0));
    }
    // Nothing is enforced at the Low level or with monitoring stopped.
    QCOMPARE(blockSetsFor(list(kBlockIpKey), list(kBlockRpKey), list(kBlockLpKey),
                          SecurityLevel::Low, true, true),
             BlockSets{});
    QCOMPARE(blockSetsFor(list(kBlockIpKey), list(kBlockRpKey), list(kBlockLpKey),
                          SecurityLevel::High, true, false),
             BlockSets{});
}

void TestKernelBlocks::setsStopAtTheirCapacity()
{
    // Three more IPv4 addresses and two more IPv6 ones than a set holds: the sets are full, and
    // the five left out are counted (the check alone drops their connections).
    QStringList addresses;
    const int v4 = int(drop::SetCapacity) + 3;
    for (int i = 0; i < v4; ++i)
        addresses << QStringLiteral("10.%1.%2.%3").arg(i >> 16).arg((i >> 8) & 255).arg(i & 255);
    for (int i = 0; i < int(drop::SetCapacity) + 2; ++i)
        addresses << QStringLiteral("2001:db8:%1:%2:1:1:1:1")
                         .arg((i >> 16) + 1, 0, 16)
                         .arg(i & 0xffff, 0, 16);
    addresses << QStringLiteral("2001:db8:1:0:1:1:1:1"); // a repeat takes no room
    QStringList ports;
    for (int i = 0; i <= 65535; ++i)
        ports << QString::number(i);
    const BlockSets sets = blockSetsFor(addresses, ports, ports, SecurityLevel::High, false, true);
    QCOMPARE(sets.remote4.size(), size_t(drop::SetCapacity));
    QCOMPARE(sets.remote6.size(), size_t(drop::SetCapacity));
    QCOMPARE(sets.remotePorts.size(), size_t(65536));
    QCOMPARE(sets.localPorts.size(), size_t(65536));
    QCOMPARE(sets.beyondCapacity, size_t(5));
    QCOMPARE(
        blockSetsFor(addresses.mid(0, 10), {}, {}, SecurityLevel::High, false, true).beyondCapacity,
        size_t(0));
}

void TestKernelBlocks::tableRefusesExactlyWhatTheCheckDrops()
{
    const quint32 seed = QRandomGenerator::global()->generate();
    QRandomGenerator random(seed);
    const auto pick = [&random](const auto& list) {
        return list[random.bounded(int(std::size(list)))];
    };
    const AlertQueue noAlerts;
    const QString keys[] = {kBlockIpKey, kBlockRpKey, kBlockLpKey};
    int drops = 0;
    int exempted = 0;
    for (int store = 0; store < 1500; ++store) {
        // A random rule store: names in hive order, data "1", "0" or neither.
        QHash<QString, QHash<QString, QString>> data;
        QHash<QString, QStringList> order;
        for (const QString& key : keys) {
            const int rules = random.bounded(6);
            for (int i = 0; i < rules; ++i) {
                QString name;
                if (key == kBlockIpKey)
                    name = QString::fromLatin1(random.bounded(4) ? pick(RemoteAddresses)
                                                                 : pick(OtherAddressNames));
                else
                    name = random.bounded(4) ? QString::number(pick(Ports))
                                             : QString::fromLatin1(pick(OtherPortNames));
                if (data[key].contains(name))
                    continue;
                data[key].insert(name, QString::fromLatin1(pick(RuleData)));
                order[key].append(name);
            }
        }
        const auto blocked = [&](const QString& key) {
            QStringList names;
            for (const QString& name : order.value(key))
                if (data[key].value(name) == QLatin1String("1"))
                    names.append(name);
            return names;
        };
        const int level = 1 + random.bounded(3);
        const bool autoAccept = random.bounded(2);
        const bool monitoring = random.bounded(8) != 0;
        const BlockSets sets =
            blockSetsFor(blocked(kBlockIpKey), blocked(kBlockRpKey), blocked(kBlockLpKey),
                         SecurityLevel(level), autoAccept, monitoring);

        for (int connection = 0; connection < 20; ++connection) {
            const bool ipv6Remote = QByteArray(pick(RemoteAddresses)).contains(':');
            const char* remote = pick(RemoteAddresses);
            while (QByteArray(remote).contains(':') != ipv6Remote)
                remote = pick(RemoteAddresses);
            TcpRow row = makeRow(random.bounded(2) ? TcpSynReceived : TcpEstablished,
                                 ipv6Remote ? "2001:db8:1::1" : "198.51.100.1", pick(Ports), remote,
                                 pick(Ports));
            // An IPv6 socket that carries IPv4 is an IPv4 row, as the table reads it.
            row.mapped = !ipv6Remote && random.bounded(3) == 0;
            CheckInputs in;
            in.autoAccept = autoAccept;
            in.level = SecurityLevel(level);
            in.RemA = RemoteIPText(row);
            in.RemP = PortToText(row.remotePort);
            in.LocP = PortToText(row.localPort);
            in.state = int(row.state);
            const bool outgoing = random.bounded(2);
            in.direction = outgoing ? Direction::Outgoing : Direction::Incoming;
            const CheckOutcome outcome = decideConnection(
                in, noAlerts,
                [&](const QString& key, const QString& name) { return data[key].value(name); },
                [](const QString&) { return TrojanAnswer::No; });
            // With monitoring stopped the check does not run at all.
            const bool dropped = monitoring && outcome == CheckOutcome::Drop;
            drops += dropped;
            exempted += autoAccept && !dropped &&
                        tableRefuses(BlockSets{sets.remote4, sets.remote6, sets.remotePorts,
                                               sets.localPorts, false},
                                     row, outgoing);
            QVERIFY2(tableRefuses(sets, row, outgoing) == dropped,
                     qPrintable(QStringLiteral("seed %1, level %2, auto-accept %3, monitoring %4: "
                                               "%5 %6 %7 dropped %8")
                                    .arg(seed)
                                    .arg(level)
                                    .arg(autoAccept)
                                    .arg(monitoring)
                                    .arg(in.RemA, in.RemP, in.LocP)
                                    .arg(dropped)));
        }
    }
    // The stores were random enough to drop and to exempt.
    QVERIFY(drops > 1000);
    QVERIFY(exempted > 100);
}

namespace {

// What the kernel does with a new connection's first packet while holding is on at High and
// Medium (HoldRules.h): refused by the sets, accepted by an auto-accept exemption or the allow
// sets, held for the program otherwise; at Low and with monitoring stopped nothing is held and the
// packet passes.
enum class KernelOutcome { Refused, Accepted, Held };

KernelOutcome kernelOutcome(const BlockSets& sets, const TcpRow& row, bool outgoing)
{
    if (tableRefuses(sets, row, outgoing))
        return KernelOutcome::Refused;
    if (!sets.enforcing || (sets.autoAccept && autoAccepted(row)))
        return KernelOutcome::Accepted;
    const bool address = row.family == IpFamily::IPv6 ? contains(sets.allow6, row.remoteAddr6)
                                                      : contains(sets.allow4, row.remoteAddr);
    if (address || (outgoing ? contains(sets.allowRemotePorts, row.remotePort)
                             : contains(sets.allowLocalPorts, row.localPort)))
        return KernelOutcome::Accepted;
    return KernelOutcome::Held;
}

const char* const Programs[] = {"/usr/bin/curl", "/usr/bin/ssh", "/opt/tool/run"};

} // namespace

void TestKernelBlocks::kernelSettlesOnlyWhatNoProgramChanges()
{
    // For random rule stores with program rules, connections and programs: what the kernel
    // refuses the check drops whatever the program, what it lets pass unasked (exempt, allowed
    // at Medium while no program rule blocks, or not held at all) the check accepts whatever the
    // program, and the rest waits for the program's verdict.
    const quint32 seed = QRandomGenerator::global()->generate();
    QRandomGenerator random(seed);
    const auto pick = [&random](const auto& list) {
        return list[random.bounded(int(std::size(list)))];
    };
    const AlertQueue noAlerts;
    const QString keys[] = {kBlockIpKey, kBlockRpKey, kBlockLpKey, kBlockAppKey};
    int counts[3] = {};
    // Connections the allow sets settled.
    int allowed = 0;
    for (int store = 0; store < 1000; ++store) {
        QHash<QString, QHash<QString, QString>> data;
        for (const QString& key : keys)
            // Program rules in a quarter of the stores, so that the allow sets often count.
            for (int i = key != kBlockAppKey      ? random.bounded(5)
                         : random.bounded(4) == 0 ? 1 + random.bounded(3)
                                                  : 0;
                 i > 0; --i) {
                const QString name = key == kBlockIpKey ? QString::fromLatin1(pick(RemoteAddresses))
                                     : key == kBlockAppKey ? QString::fromLatin1(pick(Programs))
                                                           : QString::number(pick(Ports));
                data[key].insert(name, QString::fromLatin1(pick(RuleData)));
            }
        // The sets as KernelSync reads them: blocked and allowed names, program blocks.
        BlockSetsBuilder builder;
        for (const QString& key : keys)
            for (auto it = data[key].cbegin(); it != data[key].cend(); ++it)
                if (it.value() == kBlockData || it.value() == kAllowData)
                    builder.add(ruleKeyInfo(key)->kind, it.key(), it.value() == kAllowData);
        const int level = 1 + random.bounded(3);
        const bool autoAccept = random.bounded(2);
        const bool monitoring = random.bounded(8) != 0;
        const BlockSets sets =
            enforced(builder.take(), SecurityLevel(level), autoAccept, monitoring);
        for (int connection = 0; connection < 10; ++connection) {
            const char* remote = pick(RemoteAddresses);
            const bool ipv6 = QByteArray(remote).contains(':');
            const bool outgoing = random.bounded(2);
            const TcpRow row =
                makeRow(outgoing ? TcpSynSent : TcpSynReceived,
                        ipv6 ? "2001:db8:1::1" : "198.51.100.1", pick(Ports), remote, pick(Ports));
            const KernelOutcome kernel = kernelOutcome(sets, row, outgoing);
            ++counts[int(kernel)];
            BlockSets unallowed = sets;
            unallowed.allow4.clear();
            unallowed.allow6.clear();
            unallowed.allowRemotePorts.clear();
            unallowed.allowLocalPorts.clear();
            allowed += kernel == KernelOutcome::Accepted &&
                       kernelOutcome(unallowed, row, outgoing) == KernelOutcome::Held;
            // Every program a rule names, one no rule names, none known, and one not found.
            QStringList programs(std::begin(Programs), std::end(Programs));
            programs << QStringLiteral("/usr/bin/other") << QString() << QString();
            for (int p = 0; p < programs.size(); ++p) {
                CheckInputs in;
                in.autoAccept = autoAccept;
                in.level = SecurityLevel(level);
                in.RemA = RemoteIPText(row);
                in.RemP = PortToText(row.remotePort);
                in.LocP = PortToText(row.localPort);
                in.state = int(row.state);
                in.direction = outgoing ? Direction::Outgoing : Direction::Incoming;
                in.program = programs[p];
                in.programUnknown = p == programs.size() - 1;
                const CheckOutcome outcome =
                    monitoring ? decideConnection(
                                     in, noAlerts,
                                     [&](const QString& key, const QString& name) {
                                         return data[key].value(name);
                                     },
                                     [](const QString&) { return TrojanAnswer::No; })
                               : CheckOutcome::Accept;
                const QString what =
                    QStringLiteral("seed %1, level %2, auto-accept %3, monitoring %4: %5 %6 %7 "
                                   "program '%8', kernel %9, check %10")
                        .arg(seed)
                        .arg(level)
                        .arg(autoAccept)
                        .arg(monitoring)
                        .arg(in.RemA, in.RemP, in.LocP, in.program)
                        .arg(int(kernel))
                        .arg(int(outcome));
                if (kernel == KernelOutcome::Refused)
                    QVERIFY2(outcome == CheckOutcome::Drop, qPrintable(what));
                else if (kernel == KernelOutcome::Accepted)
                    QVERIFY2(outcome == CheckOutcome::Accept, qPrintable(what));
                else
                    QVERIFY2(outcome != CheckOutcome::Drop, qPrintable(what));
            }
        }
    }
    // Each outcome came often, the allow sets' too.
    for (int count : counts)
        QVERIFY2(count > 500, qPrintable(QString::number(count)));
    QVERIFY2(allowed > 100, qPrintable(QString::number(allowed)));
}

namespace {

QByteArray ipv4Packet(uint8_t protocol, QByteArray options = {}, uint16_t fragment = 0)
{
    QByteArray packet(20, '\0');
    packet[0] = char(0x40 | (20 + options.size()) / 4);
    packet[6] = char(fragment >> 8);
    packet[7] = char(fragment);
    packet[9] = char(protocol);
    inet_pton(AF_INET, "203.0.113.7", packet.data() + 12);
    inet_pton(AF_INET, "198.51.100.1", packet.data() + 16);
    // From port 1025 to port 139.
    return packet + options + QByteArray("\x04\x01\x00\x8b", 4);
}

// An IPv6 packet whose first header is `next`, its extension headers `extensions` before the
// ports (1025 to 139).
QByteArray ipv6Packet(uint8_t next, QByteArray extensions = {})
{
    QByteArray packet(40, '\0');
    packet[0] = char(0x60);
    packet[6] = char(next);
    inet_pton(AF_INET6, "2001:db8:2::7", packet.data() + 8);
    inet_pton(AF_INET6, "2001:db8:1::1", packet.data() + 24);
    return packet + extensions + QByteArray("\x04\x01\x00\x8b", 4);
}

// An extension header: its next header, then padding to `units` of 8 bytes.
QByteArray extension(uint8_t next, int units = 1)
{
    QByteArray header(8 * units, '\0');
    header[0] = char(next);
    header[1] = char(units - 1);
    return header;
}

QByteArray fragmentHeader(uint8_t next, uint16_t offset)
{
    QByteArray header(8, '\0');
    header[0] = char(next);
    header[2] = char(offset >> 8);
    header[3] = char(offset);
    return header;
}

// A refusal as a line: direction, protocol, remote address and ports; "none" for none.
QString described(const std::optional<Refusal>& refusal)
{
    if (!refusal)
        return QStringLiteral("none");
    char address[INET6_ADDRSTRLEN] = {};
    inet_ntop(refusal->family, refusal->remote, address, sizeof address);
    return QStringLiteral("%1 %2 %3 %4 %5")
        .arg(refusal->outgoing ? "out" : "in", refusal->protocol == RefusedUdp ? "udp" : "tcp",
             QString::fromLatin1(address))
        .arg(ntohs(refusal->remotePort))
        .arg(ntohs(refusal->localPort));
}

} // namespace

void TestKernelBlocks::logRecordsAreReadAsRefusals_data()
{
    QTest::addColumn<int>("hook");
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QString>("expected");
    constexpr int In = 1;  // NF_INET_LOCAL_IN
    constexpr int Out = 3; // NF_INET_LOCAL_OUT
    const QString in4 = QStringLiteral("in tcp 203.0.113.7 1025 139");
    const QString in6 = QStringLiteral("in tcp 2001:db8:2::7 1025 139");
    const QString none = QStringLiteral("none");
    QTest::newRow("IPv4 TCP in") << In << ipv4Packet(IPPROTO_TCP) << in4;
    // Outgoing, the remote end is the destination.
    QTest::newRow("IPv4 UDP out") << Out << ipv4Packet(IPPROTO_UDP)
                                  << QStringLiteral("out udp 198.51.100.1 139 1025");
    QTest::newRow("IPv4 with options")
        << In << ipv4Packet(IPPROTO_TCP, QByteArray(8, '\x01')) << in4;
    QTest::newRow("IPv4 first fragment") << In << ipv4Packet(IPPROTO_TCP, {}, 0x2000) << in4;
    QTest::newRow("IPv4 later fragment") << In << ipv4Packet(IPPROTO_TCP, {}, 0x0003) << none;
    QTest::newRow("IPv4 ICMP") << In << ipv4Packet(IPPROTO_ICMP) << none;
    QTest::newRow("IPv4 forwarded") << 2 << ipv4Packet(IPPROTO_TCP) << none;
    QTest::newRow("IPv4 ports cut short") << In << ipv4Packet(IPPROTO_TCP).left(22) << none;
    QTest::newRow("IPv6 TCP in") << In << ipv6Packet(IPPROTO_TCP) << in6;
    QTest::newRow("IPv6 extension chain")
        << In
        << ipv6Packet(IPPROTO_HOPOPTS, extension(IPPROTO_ROUTING) + extension(IPPROTO_DSTOPTS, 3) +
                                           extension(IPPROTO_TCP, 2))
        << in6;
    QTest::newRow("IPv6 first fragment, UDP out")
        << Out
        << ipv6Packet(IPPROTO_DSTOPTS,
                      extension(IPPROTO_FRAGMENT) + fragmentHeader(IPPROTO_UDP, 0x0001))
        << QStringLiteral("out udp 2001:db8:1::1 139 1025");
    QTest::newRow("IPv6 later fragment")
        << In << ipv6Packet(IPPROTO_FRAGMENT, fragmentHeader(IPPROTO_TCP, 0x0008)) << none;
    QTest::newRow("IPv6 chain past the bytes")
        << In << ipv6Packet(IPPROTO_HOPOPTS, extension(IPPROTO_TCP, 12)).left(64) << none;
    QTest::newRow("IPv6 ICMPv6") << In << ipv6Packet(IPPROTO_ICMPV6) << none;
    QTest::newRow("IPv6 cut short") << In << ipv6Packet(IPPROTO_TCP).left(39) << none;
    QTest::newRow("neither IPv4 nor IPv6") << In << QByteArray(40, '\x50') << none;
}

void TestKernelBlocks::logRecordsAreReadAsRefusals()
{
    QFETCH(int, hook);
    QFETCH(QByteArray, packet);
    QFETCH(QString, expected);
    QVERIFY(size_t(packet.size()) <= drop::LogRecordBytes);
    drop::LogRecord record;
    record.hook = uint8_t(hook);
    record.length = uint16_t(packet.size());
    std::memcpy(record.packet, packet.constData(), size_t(packet.size()));
    QCOMPARE(described(refusalOf(record)), expected);
    // A record whose fields are out of range says nothing, whatever its packet.
    drop::LogRecord wrong = record;
    wrong.length = drop::LogRecordBytes + 1;
    QCOMPARE(described(refusalOf(wrong)), QStringLiteral("none"));
    wrong = record;
    wrong.packet[drop::LogRecordBytes - 1] = 1;
    if (record.length < drop::LogRecordBytes)
        QCOMPARE(described(refusalOf(wrong)), QStringLiteral("none"));
}

void TestKernelBlocks::heldPacketsAreRead_data()
{
    // The rest of a TCP header after the ports, with its flags.
    const auto tcp = [](uint8_t flags) {
        QByteArray rest(16, '\0');
        rest[8] = char(0x50);
        rest[9] = char(flags);
        return rest;
    };
    QTest::addColumn<int>("hook");
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QString>("expected");
    constexpr int In = 1;
    constexpr int Out = 3;
    const QString none = QStringLiteral("none");
    QTest::newRow("IPv4 SYN in") << In << ipv4Packet(IPPROTO_TCP) + tcp(0x02)
                                 << QStringLiteral("in 203.0.113.7 1025 139 state 4");
    QTest::newRow("IPv4 SYN out") << Out << ipv4Packet(IPPROTO_TCP) + tcp(0x02)
                                  << QStringLiteral("out 198.51.100.1 139 1025 state 3");
    QTest::newRow("IPv6 SYN in, past extensions")
        << In << ipv6Packet(IPPROTO_HOPOPTS, extension(IPPROTO_TCP)) + tcp(0x02)
        << QStringLiteral("in 2001:db8:2::7 1025 139 state 4");
    QTest::newRow("SYN-ACK") << In << ipv4Packet(IPPROTO_TCP) + tcp(0x12) << none;
    QTest::newRow("no SYN") << In << ipv4Packet(IPPROTO_TCP) + tcp(0x10) << none;
    QTest::newRow("UDP") << In << ipv4Packet(IPPROTO_UDP) + tcp(0x02) << none;
    QTest::newRow("cut before the flags")
        << In << (ipv4Packet(IPPROTO_TCP) + tcp(0x02)).left(33) << none;
    QTest::newRow("forwarded") << 2 << ipv4Packet(IPPROTO_TCP) + tcp(0x02) << none;
}

void TestKernelBlocks::heldPacketsAreRead()
{
    QFETCH(int, hook);
    QFETCH(QByteArray, packet);
    QFETCH(QString, expected);
    drop::Held held;
    held.packet = 77;
    held.hook = uint8_t(hook);
    held.length = uint16_t(packet.size());
    std::memcpy(held.bytes, packet.constData(), size_t(packet.size()));
    if (hook == 3) {
        held.present = drop::HeldUid;
        held.uid = 1000;
    }
    const std::optional<HeldPacket> read = heldPacketOf(held);
    QString got = QStringLiteral("none");
    if (read) {
        const bool out = read->direction == Direction::Outgoing;
        got = QStringLiteral("%1 %2 %3 %4 state %5")
                  .arg(out ? "out" : "in", RemoteIPText(read->row))
                  .arg(ntohs(read->row.remotePort))
                  .arg(ntohs(read->row.localPort))
                  .arg(read->row.state);
        QCOMPARE(read->id, 77u);
        QCOMPARE(read->uid, out ? std::optional<uint32_t>(1000) : std::nullopt);
    }
    QCOMPARE(got, expected);
    // Fields out of range say nothing, whatever the packet.
    drop::Held wrong = held;
    wrong.length = drop::HeldBytes + 1;
    QVERIFY(!heldPacketOf(wrong));
    wrong = held;
    wrong.uid = 5;
    wrong.present = 0;
    QVERIFY(!heldPacketOf(wrong));
}

namespace {

Refusal refusalFrom(const char* address, uint16_t remotePort, uint16_t localPort = 139)
{
    Refusal refusal;
    refusal.family = AF_INET;
    refusal.count = 1;
    inet_pton(AF_INET, address, refusal.remote);
    refusal.remotePort = htons(remotePort);
    refusal.localPort = htons(localPort);
    return refusal;
}

} // namespace

void TestKernelBlocks::fewRecordsAnAddressThenOneSummary()
{
    RefusalThrottle throttle;
    std::vector<Refusal> summaries;
    int admitted = 0;
    // 1,000 connections from one address within half a second, from ever other ports.
    for (int i = 0; i < 1000; ++i)
        admitted += throttle.admit(refusalFrom("203.0.113.7", uint16_t(1025 + i)), i / 2);
    QCOMPARE(admitted, RefusalThrottle::PerAddress);
    // Another address is not held back by that flood.
    QVERIFY(throttle.admit(refusalFrom("203.0.113.8", 1025), 600));
    throttle.expire(1000, summaries);
    QVERIFY(summaries.empty()); // still flooding
    // The flood goes on into the next seconds: none of it is logged on its own.
    QVERIFY(!throttle.admit(refusalFrom("203.0.113.7", 5000), 1500));
    QCOMPARE(throttle.nextExpiry(), 1500 + RefusalThrottle::QuietMs);
    throttle.expire(1500 + RefusalThrottle::QuietMs, summaries);
    QCOMPARE(summaries.size(), size_t(1));
    const Refusal& flood = summaries.front();
    QCOMPARE(flood.summary, uint8_t(1));
    QCOMPARE(flood.count, uint32_t(1001 - RefusalThrottle::PerAddress));
    QCOMPARE(flood.mixed, MixedRemotePorts);
    QCOMPARE(flood.localPort, htons(139));
    QCOMPARE(throttle.nextExpiry(), int64_t(-1));
    // Once the flood is over the address is logged again.
    QVERIFY(throttle.admit(refusalFrom("203.0.113.7", 1025), 4000));
}

void TestKernelBlocks::manyAddressesShareTheLimitAndTheOverflow()
{
    RefusalThrottle throttle;
    int admitted = 0;
    const int addresses = int(RefusalThrottle::MaxAddresses) + 500;
    for (int i = 0; i < addresses; ++i) {
        const QByteArray address =
            QStringLiteral("203.0.%1.%2").arg(i / 250).arg(i % 250 + 1).toLatin1();
        admitted += throttle.admit(refusalFrom(address.constData(), 1025), 10);
    }
    // At most InAll records a second in all, and no more addresses kept than the limit.
    QCOMPARE(admitted, RefusalThrottle::InAll);
    QCOMPARE(throttle.addresses(), RefusalThrottle::MaxAddresses);
    std::vector<Refusal> summaries;
    throttle.expire(10 + RefusalThrottle::QuietMs, summaries);
    uint32_t summed = 0;
    for (const Refusal& summary : summaries)
        summed += summary.count;
    QCOMPARE(summed, uint32_t(addresses - RefusalThrottle::InAll));
    // The addresses beyond the limit are summed up together, without an address.
    QCOMPARE(summaries.back().family, uint8_t(0));
    QCOMPARE(summaries.back().count, uint32_t(addresses - RefusalThrottle::MaxAddresses));
    // Quiet addresses are forgotten.
    QCOMPARE(throttle.addresses(), size_t(0));
}

void TestKernelBlocks::udpFlowsAreSummedUpApart()
{
    // One address floods with connections and UDP flows at once: each protocol has its own
    // records and its own summary, so that the log's texts stay true.
    RefusalThrottle throttle;
    int admitted = 0;
    for (int i = 0; i < 100; ++i) {
        const Refusal tcp = refusalFrom("203.0.113.7", uint16_t(1025 + i));
        Refusal udp = tcp;
        udp.protocol = RefusedUdp;
        admitted += throttle.admit(tcp, i);
        admitted += throttle.admit(udp, i);
    }
    QCOMPARE(admitted, 2 * RefusalThrottle::PerAddress);
    std::vector<Refusal> summaries;
    throttle.expire(100 + RefusalThrottle::QuietMs, summaries);
    QCOMPARE(summaries.size(), size_t(2));
    QCOMPARE(summaries[0].protocol + summaries[1].protocol, RefusedTcp + RefusedUdp);
    for (const Refusal& summary : summaries)
        QCOMPARE(summary.count, uint32_t(100 - RefusalThrottle::PerAddress));
}

void TestKernelBlocks::longFloodIsSummedUpEveryMinute()
{
    RefusalThrottle throttle;
    std::vector<Refusal> summaries;
    int admitted = 0;
    // Ten connections a second for three minutes, all to local port 139.
    for (int64_t ms = 0; ms < 180000; ms += 100) {
        admitted += throttle.admit(refusalFrom("203.0.113.7", 1025), ms);
        throttle.expire(ms, summaries);
    }
    throttle.expire(180000 + RefusalThrottle::QuietMs, summaries);
    QCOMPARE(admitted, RefusalThrottle::PerAddress);
    QCOMPARE(summaries.size(), size_t(180000 / RefusalThrottle::SummaryMs));
    uint32_t summed = 0;
    for (const Refusal& summary : summaries) {
        summed += summary.count;
        QCOMPARE(summary.mixed, uint8_t(0));
    }
    QCOMPARE(summed, uint32_t(1800 - admitted));
}

QTEST_GUILESS_MAIN(TestKernelBlocks)
#include "test_kernelblocks.moc"
