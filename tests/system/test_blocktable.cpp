// Blocked before the handshake: the firewall keeps the drop helper's block table at its rules,
// and the kernel refuses a blocked connection's first packet. A remote host in a namespace of its
// own connects to local port 139 (or the local host connects out to it); the firewall runs with
// the real table, the real helper and the real hive, as the program does.
#include "NetnsPair.h"
#include "TestSupport.h"
#include "core/AlertQueue.h"
#include "core/ConnectionCheck.h"
#include "core/Firewall.h"
#include "core/RefusalThrottle.h"
#include "core/modReg.h"
#include "core/platform/DropHelper.h"
#include "core/platform/RefusalRecord.h"
#include "core/platform/Registry.h"
#include "core/platform/TcpTable.h"
#include "helper/BlockTable.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace varnhold;
using namespace varnhold::test;

namespace {

// The refusals of one datagram of the log group: the records the helper passes on, as the
// program reads them.
std::vector<Refusal> refusalsOf(const void* datagram, size_t length)
{
    std::vector<drop::LogRecord> records;
    blocktable::logRecordsOf(datagram, length, records);
    std::vector<Refusal> refusals;
    for (const drop::LogRecord& record : records)
        if (const auto refusal = refusalOf(record))
            refusals.push_back(*refusal);
    return refusals;
}

} // namespace

namespace {

enum class Attempt { Connected, Refused, Failed };

const char* attemptName(Attempt attempt)
{
    return attempt == Attempt::Connected ? "connected"
           : attempt == Attempt::Refused ? "refused"
                                         : "failed otherwise";
}

// Connects from `from`:`fromPort` to `to`:`toPort` in the calling thread's namespace, without
// blocking for long, and closes the connection again.
Attempt connectBetween(const char* from, uint16_t fromPort, const char* to, uint16_t toPort)
{
    sockaddr_storage source{};
    sockaddr_storage target{};
    socklen_t length = 0;
    const bool ipv6 = QByteArray(to).contains(':');
    if (ipv6) {
        auto* f = reinterpret_cast<sockaddr_in6*>(&source);
        auto* t = reinterpret_cast<sockaddr_in6*>(&target);
        f->sin6_family = t->sin6_family = AF_INET6;
        f->sin6_port = htons(fromPort);
        t->sin6_port = htons(toPort);
        inet_pton(AF_INET6, from, &f->sin6_addr);
        inet_pton(AF_INET6, to, &t->sin6_addr);
        length = sizeof(sockaddr_in6);
    } else {
        auto* f = reinterpret_cast<sockaddr_in*>(&source);
        auto* t = reinterpret_cast<sockaddr_in*>(&target);
        f->sin_family = t->sin_family = AF_INET;
        f->sin_port = htons(fromPort);
        t->sin_port = htons(toPort);
        inet_pton(AF_INET, from, &f->sin_addr);
        inet_pton(AF_INET, to, &t->sin_addr);
        length = sizeof(sockaddr_in);
    }
    const int fd =
        ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&source), length) != 0) {
        ::close(fd);
        return Attempt::Failed;
    }
    int error = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), length) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd entry{fd, POLLOUT, 0};
            socklen_t size = sizeof error;
            error = ::poll(&entry, 1, 3000) == 1 &&
                            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0
                        ? error
                        : ETIMEDOUT;
        }
    }
    closeWithReset(fd);
    return error == 0              ? Attempt::Connected
           : error == ECONNREFUSED ? Attempt::Refused
                                   : Attempt::Failed;
}

// A TCP segment with `flags` alone (no SYN: a FIN, NULL or Xmas probe) from `from`:40000 to
// `to`:`port`, sent from a raw socket in the calling thread's namespace: whether any TCP segment
// came back from that port within a fifth of a second.
bool probeAnswered(const char* from, const char* to, uint16_t port, uint8_t flags)
{
    const bool ipv6 = QByteArray(to).contains(':');
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return false;
    sockaddr_storage source{};
    sockaddr_storage target{};
    socklen_t length = 0;
    uint8_t pseudo[40] = {}; // both addresses, for IPv4's checksum
    if (ipv6) {
        auto* f = reinterpret_cast<sockaddr_in6*>(&source);
        auto* t = reinterpret_cast<sockaddr_in6*>(&target);
        f->sin6_family = t->sin6_family = AF_INET6;
        inet_pton(AF_INET6, from, &f->sin6_addr);
        inet_pton(AF_INET6, to, &t->sin6_addr);
        length = sizeof(sockaddr_in6);
        // The kernel fills in the checksum, 16 bytes into the TCP header.
        const int offset = 16;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_CHECKSUM, &offset, sizeof offset);
    } else {
        auto* f = reinterpret_cast<sockaddr_in*>(&source);
        auto* t = reinterpret_cast<sockaddr_in*>(&target);
        f->sin_family = t->sin_family = AF_INET;
        inet_pton(AF_INET, from, &f->sin_addr);
        inet_pton(AF_INET, to, &t->sin_addr);
        length = sizeof(sockaddr_in);
        std::memcpy(pseudo, &f->sin_addr, 4);
        std::memcpy(pseudo + 4, &t->sin_addr, 4);
    }
    uint8_t segment[20] = {};
    const uint16_t sourcePort = htons(40000);
    const uint16_t targetPort = htons(port);
    std::memcpy(segment, &sourcePort, 2);
    std::memcpy(segment + 2, &targetPort, 2);
    segment[4] = 0x12; // a sequence number
    segment[12] = 5 << 4;
    segment[13] = flags;
    segment[14] = 0x40; // a window
    if (!ipv6) {
        uint32_t sum = 0;
        const auto add = [&sum](const uint8_t* bytes, size_t count) {
            for (size_t i = 0; i < count; i += 2)
                sum += uint32_t(bytes[i]) << 8 | bytes[i + 1];
        };
        add(pseudo, 8);
        sum += IPPROTO_TCP + sizeof segment;
        add(segment, sizeof segment);
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        const uint16_t checksum = htons(uint16_t(~sum));
        std::memcpy(segment + 16, &checksum, 2);
    }
    bool answered = false;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), length) == 0 &&
        ::sendto(fd, segment, sizeof segment, 0, reinterpret_cast<sockaddr*>(&target), length) ==
            ssize_t(sizeof segment)) {
        QElapsedTimer waited;
        waited.start();
        uint8_t got[1500];
        while (!answered && waited.elapsed() < 200) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, int(200 - waited.elapsed())) != 1)
                break;
            const ssize_t size = ::recv(fd, got, sizeof got, 0);
            // An IPv4 raw socket gets the IP header too; an IPv6 one the TCP header alone.
            const size_t header = ipv6 || size < 1 ? 0 : size_t(got[0] & 0x0f) * 4;
            if (size >= ssize_t(header + 4))
                answered = std::memcmp(got + header, &targetPort, 2) == 0 &&
                           std::memcmp(got + header + 2, &sourcePort, 2) == 0;
        }
    }
    ::close(fd);
    return answered;
}

// This computer connects out from `fromPort` to `to`:`toPort`.
Attempt connectOut(const char* to, uint16_t toPort, uint16_t fromPort)
{
    const bool ipv6 = QByteArray(to).contains(':');
    return connectBetween(ipv6 ? NetnsPair::LocalAddress6 : NetnsPair::LocalAddress, fromPort, to,
                          toPort);
}

// A log record's fields, as the writer puts them: ,"address","remote port","local port","info".
QByteArray recordTail(const QString& address, const QString& remotePort, const QString& localPort,
                      const QString& info)
{
    return QStringLiteral(",\"%1\",\"%2\",\"%3\",\"%4\"")
        .arg(address, remotePort, localPort, info)
        .toUtf8();
}

} // namespace

class BlockTableTest : public QObject {
    Q_OBJECT

    // The firewall inside the local namespace, with its own folder, hive, helper and table, and
    // listeners on local ports 139 and 445 for both families.
    struct Host {
        NetnsPair net;
        std::unique_ptr<ProgramFolder> folder;
        std::unique_ptr<Registry> hive;
        std::unique_ptr<DropHelper> helper;
        std::unique_ptr<TcpTable> table;
        std::unique_ptr<Firewall> firewall;
        TestListener listener;
        TestListener listener445;

        bool start(QString* why)
        {
            if (!net.setUp(why) || !net.addIpv6(why) || !net.addPrivateAddresses(why) ||
                !net.enterLocal())
                return false;
            if (!liftIcmpRateLimit()) {
                *why = QStringLiteral("cannot lift the ICMP rate limit");
                return false;
            }
            if (!listener.listen(139, TestListener::Family::DualStack, why) ||
                !listener445.listen(445, TestListener::Family::DualStack, why))
                return false;
            folder = std::make_unique<ProgramFolder>();
            hive = std::make_unique<Registry>(folder->file(QStringLiteral("registry.db")));
            return true;
        }
        // `refresh`: the first tick runs before this returns.
        Firewall& run(bool refresh = true)
        {
            helper = std::make_unique<DropHelper>(dropHelperPath());
            table = std::make_unique<TcpTable>(*helper);
            firewall = std::make_unique<Firewall>(
                AppContext{folder->path(), hive.get(), table.get(), helper.get()});
            // The block table's own refusals: a connection it does not refuse is asked about once
            // up, as before connections were held.
            firewall->setHolding(false);
            if (refresh)
                firewall->RefreshTable(true);
            return *firewall;
        }
        bool block(const QString& key, const QString& name, const char* data = "1")
        {
            return SaveRegValue(*hive, HKEY_LOCAL_MACHINE, key, name, QLatin1String(data));
        }
        // A connection from `from`:`fromPort` to local port `toPort`.
        Attempt connectIn(const QString& from, uint16_t fromPort = 1025, uint16_t toPort = 139)
        {
            QString why;
            const int fd = net.openRemoteClientFrom(qPrintable(from), toPort, fromPort, &why);
            if (fd >= 0) {
                closeWithReset(fd);
                return Attempt::Connected;
            }
            return why.contains(qt_error_string(ECONNREFUSED)) ? Attempt::Refused : Attempt::Failed;
        }
        // A UDP echo on `port` of every address, on this computer or on the remote host.
        int echo(bool remote, uint16_t port)
        {
            int& fd = (remote ? remoteEchoes : echoes)[port];
            if (fd <= 0) {
                if (remote)
                    net.runInRemote([&] { fd = udpSocket("::", port); });
                else
                    fd = udpSocket("::", port);
            }
            return fd;
        }
        // A UDP socket of the remote host, from `from`:`fromPort` to local port `toPort` of the
        // local address of its kind.
        int remoteUdp(const QString& from, uint16_t fromPort, uint16_t toPort)
        {
            const char* to = from.startsWith(QLatin1String("fe80:")) ? NetnsPair::LocalLinkLocal
                             : from.contains(QLatin1Char(':'))       ? NetnsPair::LocalAddress6
                                                                     : NetnsPair::LocalAddress;
            int fd = -1;
            net.runInRemote([&] { fd = udpSocket(qPrintable(from), fromPort, to, toPort); });
            return fd;
        }
        // One request and answer over a new UDP flow, from the remote host to local port `toPort`.
        UdpEnd udpIn(const QString& from, uint16_t fromPort = 1025, uint16_t toPort = 5353)
        {
            const int fd = remoteUdp(from, fromPort, toPort);
            const UdpEnd end = fd < 0 ? UdpEnd::Silent : udpExchange(fd, echo(false, toPort));
            ::close(fd);
            return end;
        }
        // The same from this computer's port `fromPort` to `to`:`toPort`.
        UdpEnd udpOut(const QString& to, uint16_t toPort, uint16_t fromPort)
        {
            const bool ipv6 = to.contains(QLatin1Char(':'));
            const int fd = udpSocket(ipv6 ? NetnsPair::LocalAddress6 : NetnsPair::LocalAddress,
                                     fromPort, qPrintable(to), toPort);
            const UdpEnd end = fd < 0 ? UdpEnd::Silent : udpExchange(fd, echo(true, toPort));
            ::close(fd);
            return end;
        }
        QByteArray log() const
        {
            QFile file(folder->file(QStringLiteral("QRXlog.log")));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }
        int records(const QByteArray& tail) const
        {
            int count = 0;
            for (const QByteArray& line : log().split('\n'))
                count += line.trimmed().endsWith(tail);
            return count;
        }
        ~Host()
        {
            firewall.reset();
            listener.close();
            listener445.close();
            for (const auto* echoesOf : {&echoes, &remoteEchoes})
                for (const auto& [port, fd] : *echoesOf)
                    ::close(fd);
        }

        std::map<uint16_t, int> echoes;
        std::map<uint16_t, int> remoteEchoes;
    };

    enum class Start { Started, NoIp, Failed };
    // Starts the real program in the local namespace, with the host's folder and hive (which
    // the test gives up) and a runtime folder of its own; NoIp or Failed with a reason.
    static Start startProgram(Host& host, QProcess& program, ProgramEnvironment& run, QString* why)
    {
        const QString ip = QStandardPaths::findExecutable(
            QStringLiteral("ip"), {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
        if (ip.isEmpty()) {
            *why = QStringLiteral("the ip program is missing");
            return Start::NoIp;
        }
        for (const char* name : {"varnhold", "varnhold-drop"})
            if (!QFile::copy(QStringLiteral(VARNHOLD_FOLDER "/") + QLatin1String(name),
                             host.folder->file(QLatin1String(name)))) {
                *why = QStringLiteral("cannot copy %1").arg(QLatin1String(name));
                return Start::Failed;
            }
        host.hive.reset();
        run.environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        program.setProcessEnvironment(run.environment);
        // ip replaces itself with the program once it is in the namespace.
        program.start(ip, {QStringLiteral("netns"), QStringLiteral("exec"), host.net.localName(),
                           host.folder->file(QStringLiteral("varnhold"))});
        if (!program.waitForStarted()) {
            *why = QStringLiteral("the program did not start");
            return Start::Failed;
        }
        return Start::Started;
    }

private slots:
    void refusedBeforeTheHandshake_data();
    void refusedBeforeTheHandshake();
    void floodIsSummedUpInOneRecord();
    void udpRefusedBothWays_data();
    void udpRefusedBothWays();
    void udpPortRulesNameServices();
    void udpPortRulesTrackFlowsOnlyWhileThereAreAny();
    void udpFloodIsLoggedOnceAFlowAndSummedUp();
    void outgoingConnectionRefused();
    void throwawayPortMatchesNoRule();
    void rulesFromAnyWriterReachTheKernelAtOnce();
    void optionsFromAnyWriterReachTheKernelAtTheNextTick();
    void lowLevelAndStoppedMonitoringRefuseNothing();
    void autoAcceptExemptsLocalNetworks_data();
    void autoAcceptExemptsLocalNetworks();
    void kernelRefusesWhatTheCheckDrops();
    void staleTableIsReplaced();
    void setPastItsCapacityIsRefused();
    void longUpdateTakesEveryElement();
    void logTakesMessagesFromTheKernelAlone();
    void tableOfAnotherFirewallIsLeftAlone();
    void tableComesBackWhenTheOtherFirewallEnds();
    void bigTableLoadsWhileTicksDrop();
    void tableGoesWithTheProgram_data();
    void tableGoesWithTheProgram();
    void refusalJustBeforeTheEndIsLogged();
    void floodCountIsNeverShort();
    void probesLearnNothingFromABlockedEnd_data();
    void probesLearnNothingFromABlockedEnd();
    void refusedFastOpenConnectIsLoggedOnce();
};

void BlockTableTest::refusedBeforeTheHandshake_data()
{
    QTest::addColumn<QString>("blocked");
    QTest::addColumn<QString>("allowed");
    QTest::newRow("IPv4") << QString::fromLatin1(NetnsPair::RemoteAddress)
                          << QString::fromLatin1(NetnsPair::RemotePrivate10);
    QTest::newRow("IPv6") << QString::fromLatin1(NetnsPair::RemoteAddress6)
                          << QString::fromLatin1(NetnsPair::RemoteLinkLocal);
}

void BlockTableTest::refusedBeforeTheHandshake()
{
    QFETCH(QString, blocked);
    QFETCH(QString, allowed);
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    QVERIFY(host.block(kBlockIpKey, blocked));
    Firewall& firewall = host.run();
    QCOMPARE(firewall.kernelBlocks()->status(), KernelBlocks::Status::Applied);

    // Never established: nothing reaches the listener, and each connect leaves one record.
    for (uint16_t port = 1025; port < 1028; ++port)
        QCOMPARE(host.connectIn(blocked, port), Attempt::Refused);
    QCOMPARE(host.listener.accept(0), -1);
    const QString info = QStringLiteral("disconnected blocked connection");
    for (uint16_t port = 1025; port < 1028; ++port)
        QTRY_COMPARE(host.records(recordTail(blocked, QString::number(port), "139", info)), 1);
    // An address without a rule is not touched; the check asks about it as before.
    QCOMPARE(host.connectIn(allowed), Attempt::Connected);
    QVERIFY(host.listener.accept(0) >= 0);
    QCOMPARE(host.records(recordTail(allowed, "1025", "139", info)), 0);
    QTest::qWait(200);
    QCOMPARE(host.records(recordTail(blocked, "1025", "139", info)), 1);
}

void BlockTableTest::floodIsSummedUpInOneRecord()
{
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    const QString remote = QString::fromLatin1(NetnsPair::RemoteAddress);
    QVERIFY(host.block(kBlockIpKey, remote));
    host.run();
    // Forty connections within a second.
    const int tries = 40;
    int refused = 0;
    QVERIFY(host.net.runInRemote([&] {
        for (int i = 0; i < tries; ++i)
            refused += connectBetween(NetnsPair::RemoteAddress, uint16_t(2000 + i),
                                      NetnsPair::LocalAddress, 139) == Attempt::Refused;
    }));
    QCOMPARE(refused, tries);
    // A few records of their own, then, once the address is quiet, one for all the rest.
    const QByteArray summary = recordTail(remote, "*", "139",
                                          QStringLiteral("disconnected %1 more blocked connections")
                                              .arg(tries - RefusalThrottle::PerAddress));
    QTRY_COMPARE_WITH_TIMEOUT(host.records(summary), 1, 5000);
    int single = 0;
    for (int i = 0; i < tries; ++i)
        single += host.records(recordTail(remote, QString::number(2000 + i), "139",
                                          QStringLiteral("disconnected blocked connection")));
    QCOMPARE(single, RefusalThrottle::PerAddress);
    QCOMPARE(host.log().count('\n'), RefusalThrottle::PerAddress + 1);
}

void BlockTableTest::udpRefusedBothWays_data()
{
    QTest::addColumn<QString>("blocked");
    QTest::addColumn<QString>("other"); // the same remote host's address of the other family
    QTest::newRow("IPv4") << QString::fromLatin1(NetnsPair::RemoteAddress)
                          << QString::fromLatin1(NetnsPair::RemoteAddress6);
    QTest::newRow("IPv6") << QString::fromLatin1(NetnsPair::RemoteAddress6)
                          << QString::fromLatin1(NetnsPair::RemoteAddress);
}

void BlockTableTest::udpRefusedBothWays()
{
    QFETCH(QString, blocked);
    QFETCH(QString, other);
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    Firewall& firewall = host.run();
    const bool ipv6 = blocked.contains(QLatin1Char(':'));
    const char* local = ipv6 ? NetnsPair::LocalAddress6 : NetnsPair::LocalAddress;
    // A flow each way, open before the rule.
    const int in = host.remoteUdp(blocked, 1025, 5353);
    const int out = udpSocket(local, 40001, qPrintable(blocked), 5353);
    QVERIFY(in >= 0 && out >= 0);
    QCOMPARE(udpExchange(in, host.echo(false, 5353)), UdpEnd::Answered);
    QCOMPARE(udpExchange(out, host.echo(true, 5353)), UdpEnd::Answered);

    QVERIFY(firewall.rules().set(kBlockIpKey, blocked, QStringLiteral("1")));
    // The open flows stop at their next datagram, new ones are refused at once, both ways.
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(udpExchange(in, host.echo(false, 5353)), UdpEnd::Refused);
        QCOMPARE(udpExchange(out, host.echo(true, 5353)), UdpEnd::Refused);
    }
    QCOMPARE(host.udpIn(blocked, 1026), UdpEnd::Refused);
    QCOMPARE(host.udpOut(blocked, 5353, 40002), UdpEnd::Refused);
    // The host's other address, on the same ports, is not touched.
    QCOMPARE(host.udpIn(other, 1025), UdpEnd::Answered);
    QCOMPARE(host.udpOut(other, 5353, 40003), UdpEnd::Answered);

    // One record a flow, however many of its datagrams were refused.
    const QString info = QStringLiteral("refused blocked UDP traffic");
    QTRY_COMPARE(host.records(recordTail(blocked, "1025", "5353", info)), 1);
    QTRY_COMPARE(host.records(recordTail(blocked, "5353", "40001", info)), 1);
    QTRY_COMPARE(host.records(recordTail(blocked, "1026", "5353", info)), 1);
    QTRY_COMPARE(host.records(recordTail(blocked, "5353", "40002", info)), 1);
    QTest::qWait(200);
    QCOMPARE(host.log().count('\n'), 4);

    // Allowed again, the open flows go on.
    QVERIFY(firewall.rules().set(kBlockIpKey, blocked, QStringLiteral("0")));
    QCOMPARE(udpExchange(in, host.echo(false, 5353)), UdpEnd::Answered);
    QCOMPARE(udpExchange(out, host.echo(true, 5353)), UdpEnd::Answered);
    ::close(in);
    ::close(out);
}

void BlockTableTest::udpPortRulesNameServices()
{
    // A remote-port rule is a service out there, a local-port rule one here: each matches the
    // destination port of a flow's first datagram that way, never a source port, so answers
    // pass either way.
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    Firewall& firewall = host.run();
    QVERIFY(firewall.rules().set(kBlockRpKey, QStringLiteral("443"), QStringLiteral("1")));
    QVERIFY(firewall.rules().set(kBlockLpKey, QStringLiteral("5353"), QStringLiteral("1")));
    for (const char* remote : {NetnsPair::RemoteAddress, NetnsPair::RemoteAddress6}) {
        const QString address = QString::fromLatin1(remote);
        QCOMPARE(host.udpOut(address, 443, 40001), UdpEnd::Refused);
        QCOMPARE(host.udpOut(address, 53, 40002), UdpEnd::Answered);
        QCOMPARE(host.udpIn(address, 1025, 5353), UdpEnd::Refused);
        QCOMPARE(host.udpIn(address, 1025, 53), UdpEnd::Answered);
        // Source ports: from local port 5353 out, and from remote port 443 in.
        QCOMPARE(host.udpOut(address, 53, 5353), UdpEnd::Answered);
        QCOMPARE(host.udpIn(address, 443, 53), UdpEnd::Answered);
        const QString info = QStringLiteral("refused blocked UDP traffic");
        QTRY_COMPARE(host.records(recordTail(address, "443", "40001", info)), 1);
        QTRY_COMPARE(host.records(recordTail(address, "1025", "5353", info)), 1);
    }
    QTest::qWait(200);
    QCOMPARE(host.log().count('\n'), 4);
}

void BlockTableTest::udpPortRulesTrackFlowsOnlyWhileThereAreAny()
{
    // The UDP port rules read the kernel's connection tracking, which then tracks every packet of
    // the namespace: it runs from the first port rule to the last, and flows that were open
    // before it began keep their answers.
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    // Connections the kernel tracks in this namespace (none while the module is not loaded).
    const auto tracked = [] {
        QFile count(QStringLiteral("/proc/sys/net/netfilter/nf_conntrack_count"));
        return count.open(QIODevice::ReadOnly) ? count.readAll().trimmed().toInt() : 0;
    };
    Firewall& firewall = host.run();
    const char* remote = NetnsPair::RemoteAddress;
    const QString address = QString::fromLatin1(remote);
    // Ours, from local port 5300; theirs, from remote port 443.
    const int ours = udpSocket(NetnsPair::LocalAddress, 5300, remote, 5353);
    const int theirs = host.remoteUdp(address, 443, 5353);
    QVERIFY(ours >= 0 && theirs >= 0);
    QCOMPARE(udpExchange(ours, host.echo(true, 5353)), UdpEnd::Answered);
    QCOMPARE(udpExchange(theirs, host.echo(false, 5353)), UdpEnd::Answered);
    QCOMPARE(host.udpIn(address, 1025, 5300), UdpEnd::Answered);
    QCOMPARE(host.udpOut(address, 443, 40001), UdpEnd::Answered);
    QCOMPARE(tracked(), 0);

    // The first port rules: the open flows' answers pass (to local port 5300; to remote port 443),
    // new flows to those ports are refused.
    QVERIFY(firewall.rules().set(kBlockLpKey, QStringLiteral("5300"), QStringLiteral("1")));
    QVERIFY(firewall.rules().set(kBlockRpKey, QStringLiteral("443"), QStringLiteral("1")));
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(udpExchange(ours, host.echo(true, 5353)), UdpEnd::Answered);
        QCOMPARE(udpExchange(theirs, host.echo(false, 5353)), UdpEnd::Answered);
    }
    QCOMPARE(host.udpIn(address, 1026, 5300), UdpEnd::Refused);
    QCOMPARE(host.udpOut(address, 443, 40002), UdpEnd::Refused);
    QVERIFY(tracked() > 0);
    ::close(ours);
    ::close(theirs);

    // One of the two left, then none: nothing is refused, and no new flow is tracked.
    QVERIFY(firewall.rules().set(kBlockLpKey, QStringLiteral("5300"), QStringLiteral("0")));
    QCOMPARE(host.udpIn(address, 1027, 5300), UdpEnd::Answered);
    QCOMPARE(host.udpOut(address, 443, 40003), UdpEnd::Refused);
    QVERIFY(firewall.rules().set(kBlockRpKey, QStringLiteral("443"), QStringLiteral("0")));
    QCOMPARE(host.udpOut(address, 443, 40004), UdpEnd::Answered);
    // The kernel stops tracking when it frees the rule, a moment after the change.
    uint16_t port = 1028;
    QTRY_VERIFY([&] {
        const int before = tracked();
        return host.udpIn(address, port++, 5300) == UdpEnd::Answered && tracked() <= before;
    }());
}

void BlockTableTest::udpFloodIsLoggedOnceAFlowAndSummedUp()
{
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    const QString remote = QString::fromLatin1(NetnsPair::RemoteAddress);
    QVERIFY(host.block(kBlockIpKey, remote));
    host.run();
    // Forty flows within a second, ten datagrams each.
    const int flows = 40;
    int refused = 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, NetnsPair::LocalAddress, &to.sin_addr);
    QVERIFY(host.net.runInRemote([&] {
        for (int i = 0; i < flows; ++i) {
            // Not connected, so that the refusals' ICMP errors stop none of its sends.
            const int fd = udpSocket(NetnsPair::RemoteAddress, uint16_t(2000 + i));
            for (int datagram = 0; datagram < 10; ++datagram)
                refused += ::sendto(fd, "flood", 5, 0, reinterpret_cast<const sockaddr*>(&to),
                                    sizeof to) == 5;
            ::close(fd);
        }
    }));
    QCOMPARE(refused, flows * 10);
    const QByteArray summary = recordTail(remote, "*", "5353",
                                          QStringLiteral("refused %1 more blocked UDP flows")
                                              .arg(flows - RefusalThrottle::PerAddress));
    QTRY_COMPARE_WITH_TIMEOUT(host.records(summary), 1, 5000);
    int single = 0;
    for (int i = 0; i < flows; ++i)
        single += host.records(recordTail(remote, QString::number(2000 + i), "5353",
                                          QStringLiteral("refused blocked UDP traffic")));
    QCOMPARE(single, RefusalThrottle::PerAddress);
    QCOMPARE(host.log().count('\n'), RefusalThrottle::PerAddress + 1);
}

void BlockTableTest::outgoingConnectionRefused()
{
    // This computer connects out to a blocked remote port: its own SYN is refused.
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    TestListener server;
    QVERIFY(host.net.runInRemote([&] { server.listen(8080, TestListener::Family::DualStack); }));
    QVERIFY(server.fd() >= 0);
    QVERIFY(host.block(kBlockRpKey, QStringLiteral("8080")));
    host.run();
    QCOMPARE(connectOut(NetnsPair::RemoteAddress, 8080, 40001), Attempt::Refused);
    QCOMPARE(connectOut(NetnsPair::RemoteAddress6, 8080, 40002), Attempt::Refused);
    QTRY_COMPARE(host.records(recordTail(NetnsPair::RemoteAddress, "8080", "40001",
                                         "disconnected blocked connection")),
                 1);
    QTRY_COMPARE(host.records(recordTail(NetnsPair::RemoteAddress6, "8080", "40002",
                                         "disconnected blocked connection")),
                 1);
    // A block rule on a local port is this computer's port, not the remote one.
    QVERIFY(host.block(kBlockRpKey, QStringLiteral("8080"), "0"));
    QVERIFY(host.block(kBlockLpKey, QStringLiteral("8080")));
    host.firewall->RefreshTable(false);
    QCOMPARE(connectOut(NetnsPair::RemoteAddress, 8080, 40003), Attempt::Connected);
    QVERIFY(host.net.runInRemote([&] { server.close(); }));
}

void BlockTableTest::throwawayPortMatchesNoRule()
{
    // Rules for ports that are the system's pick of these connections: an outgoing connection
    // bound to a blocked local port, and an incoming one from a blocked remote port, both
    // connect, and the firewall's checks leave them up.
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    TestListener server;
    QVERIFY(host.net.runInRemote([&] { server.listen(8080, TestListener::Family::IPv4); }));
    QVERIFY(server.fd() >= 0);
    QVERIFY(host.block(kBlockLpKey, QStringLiteral("40011")));
    QVERIFY(host.block(kBlockRpKey, QStringLiteral("40012")));
    Firewall& firewall = host.run();

    const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(out, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(40011);
    inet_pton(AF_INET, NetnsPair::LocalAddress, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(8080);
    inet_pton(AF_INET, NetnsPair::RemoteAddress, &to.sin_addr);
    QCOMPARE(::bind(out, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    QCOMPARE(::connect(out, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const int in = host.net.openRemoteClientFrom(NetnsPair::RemoteAddress, 139, 40012, &why);
    QVERIFY2(in >= 0, qPrintable(why));
    QVERIFY(host.listener.accept() >= 0);

    firewall.RefreshTable(false);
    firewall.RefreshTable(true);
    QCOMPARE(waitForClientEnd(out, 0), ClientEnd::StillOpen);
    QCOMPARE(waitForClientEnd(in, 0), ClientEnd::StillOpen);
    QVERIFY2(!host.log().contains("disconnected"), host.log().constData());
    closeWithReset(out);
    closeWithReset(in);
    QVERIFY(host.net.runInRemote([&] { server.close(); }));
}

void BlockTableTest::rulesFromAnyWriterReachTheKernelAtOnce()
{
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    Firewall& firewall = host.run();
    const QString remote = QString::fromLatin1(NetnsPair::RemoteAddress);
    QCOMPARE(host.connectIn(remote), Attempt::Connected);

    // A rule stored by another process is in the kernel when the next tick begins.
    const auto tool = [&](const QStringList& arguments) {
        QProcess process;
        process.start(QStringLiteral(VARNHOLD_FOLDER "/varnhold-reg"),
                      QStringList{QStringLiteral("--hive"), host.hive->path()} + arguments);
        return process.waitForFinished(10000) && process.exitCode() == 0;
    };
    QVERIFY(tool({QStringLiteral("set"), kBlockIpKey, remote, QStringLiteral("1")}));
    firewall.RefreshTable(false);
    QCOMPARE(host.connectIn(remote, 1026), Attempt::Refused);
    // A removed rule leaves it.
    QVERIFY(tool({QStringLiteral("delete"), kBlockIpKey, remote}));
    firewall.RefreshTable(false);
    QCOMPARE(host.connectIn(remote, 1027), Attempt::Connected);

    // A rule a window stores is there before it returns, with no refresh.
    QVERIFY(firewall.rules().set(kBlockLpKey, QStringLiteral("445"), QStringLiteral("1")));
    QCOMPARE(host.connectIn(remote, 1028, 445), Attempt::Refused);
    QCOMPARE(host.connectIn(remote, 1028, 139), Attempt::Connected);
    QVERIFY(firewall.rules().set(kBlockLpKey, QStringLiteral("445"), QStringLiteral("0")));
    QCOMPARE(host.connectIn(remote, 1029, 445), Attempt::Connected);
}

void BlockTableTest::optionsFromAnyWriterReachTheKernelAtTheNextTick()
{
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    const QString remote = QString::fromLatin1(NetnsPair::RemoteAddress);
    const QString linkLocal = QString::fromLatin1(NetnsPair::RemoteLinkLocal);
    QVERIFY(host.block(kBlockIpKey, remote));
    QVERIFY(host.block(kBlockIpKey, linkLocal));
    Firewall& firewall = host.run();
    QCOMPARE(host.connectIn(remote, 1025), Attempt::Refused);
    QCOMPARE(host.connectIn(linkLocal, 1025), Attempt::Refused);

    const auto option = [&](const char* name, const char* data) {
        QProcess process;
        process.start(QStringLiteral(VARNHOLD_FOLDER "/varnhold-reg"),
                      QStringList{QStringLiteral("--hive"), host.hive->path(),
                                  QStringLiteral("set"), kOptionsKey, QLatin1String(name),
                                  QLatin1String(data)});
        return process.waitForFinished(10000) && process.exitCode() == 0;
    };
    // Low security, stored by another process: from the next tick nothing is refused.
    QVERIFY(option("seclvl", "3"));
    firewall.RefreshTable(false);
    QCOMPARE(host.connectIn(remote, 1026), Attempt::Connected);
    QCOMPARE(host.connectIn(linkLocal, 1026), Attempt::Connected);
    // Medium again, with the local networks accepted unchecked: only the link-local address is
    // let through.
    QVERIFY(option("seclvl", "2"));
    QVERIFY(option("subnet", "1"));
    firewall.RefreshTable(false);
    QCOMPARE(host.connectIn(remote, 1027), Attempt::Refused);
    QCOMPARE(host.connectIn(linkLocal, 1027), Attempt::Connected);
    QVERIFY(option("subnet", "0"));
    firewall.RefreshTable(false);
    QCOMPARE(host.connectIn(linkLocal, 1028), Attempt::Refused);
}

void BlockTableTest::lowLevelAndStoppedMonitoringRefuseNothing()
{
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    const QString remote = QString::fromLatin1(NetnsPair::RemoteAddress);
    QVERIFY(host.block(kBlockIpKey, remote));
    Firewall& firewall = host.run();
    uint16_t port = 1025;
    QCOMPARE(host.connectIn(remote, port), Attempt::Refused);
    QCOMPARE(host.udpIn(remote, port++), UdpEnd::Refused);
    firewall.settings().setLevel(SecurityLevel::Low);
    QCOMPARE(host.connectIn(remote, port), Attempt::Connected);
    QCOMPARE(host.udpIn(remote, port++), UdpEnd::Answered);
    firewall.settings().setLevel(SecurityLevel::High);
    QCOMPARE(host.connectIn(remote, port), Attempt::Refused);
    QCOMPARE(host.udpIn(remote, port++), UdpEnd::Refused);
    firewall.setMonitoring(false);
    QCOMPARE(host.connectIn(remote, port), Attempt::Connected);
    QCOMPARE(host.udpIn(remote, port++), UdpEnd::Answered);
    firewall.setMonitoring(true);
    QCOMPARE(host.connectIn(remote, port), Attempt::Refused);
    QCOMPARE(host.udpIn(remote, port++), UdpEnd::Refused);
}

void BlockTableTest::autoAcceptExemptsLocalNetworks_data()
{
    QTest::addColumn<QString>("remote");
    QTest::addColumn<bool>("exempt");
    QTest::newRow("10.x") << QString::fromLatin1(NetnsPair::RemotePrivate10) << true;
    QTest::newRow("192.168.x") << QString::fromLatin1(NetnsPair::RemotePrivate192) << true;
    QTest::newRow("IPv6 link-local") << QString::fromLatin1(NetnsPair::RemoteLinkLocal) << true;
    QTest::newRow("203.0.113.7") << QString::fromLatin1(NetnsPair::RemoteAddress) << false;
    QTest::newRow("2001:db8:2::7") << QString::fromLatin1(NetnsPair::RemoteAddress6) << false;
}

void BlockTableTest::autoAcceptExemptsLocalNetworks()
{
    QFETCH(QString, remote);
    QFETCH(bool, exempt);
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    // Blocked by its address and by the local port: the exemption comes before either.
    QVERIFY(host.block(kBlockIpKey, remote));
    QVERIFY(host.block(kBlockLpKey, QStringLiteral("139")));
    Firewall& firewall = host.run();
    QCOMPARE(host.connectIn(remote, 1025), Attempt::Refused);
    QCOMPARE(host.udpIn(remote, 1025, 139), UdpEnd::Refused);
    firewall.settings().setAutoAccept(true);
    QCOMPARE(host.connectIn(remote, 1026), exempt ? Attempt::Connected : Attempt::Refused);
    QCOMPARE(host.udpIn(remote, 1026, 139), exempt ? UdpEnd::Answered : UdpEnd::Refused);
    firewall.settings().setAutoAccept(false);
    QCOMPARE(host.connectIn(remote, 1027), Attempt::Refused);
    QCOMPARE(host.udpIn(remote, 1027, 139), UdpEnd::Refused);
}

void BlockTableTest::kernelRefusesWhatTheCheckDrops()
{
    // Random rule stores, levels and options, each tried on random connections and UDP flows
    // both ways: the kernel refuses a connection exactly when the check would drop it, and a
    // UDP flow when the check would drop it by its address and service port (the port the
    // system picked names no flow).
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    TestListener servers[2];
    QVERIFY(host.net.runInRemote([&] {
        servers[0].listen(8080, TestListener::Family::DualStack);
        servers[1].listen(8081, TestListener::Family::DualStack);
    }));
    Firewall& firewall = host.run();
    const quint32 seed = QRandomGenerator::global()->generate();
    QRandomGenerator random(seed);
    const auto pick = [&random](const QStringList& list) {
        return list[random.bounded(int(list.size()))];
    };
    const QStringList incomingFrom = {NetnsPair::RemoteAddress, NetnsPair::RemotePrivate10,
                                      NetnsPair::RemotePrivate192, NetnsPair::RemoteAddress6,
                                      NetnsPair::RemoteLinkLocal};
    const QStringList outgoingTo = {NetnsPair::RemoteAddress, NetnsPair::RemoteAddress6};
    const QStringList addressNames = incomingFrom + QStringList{"203.0.113.07", "2001:DB8:2::7"};
    const QStringList portNames = {"1025", "1026",  "139",   "445", "8080",
                                   "8081", "40001", "40002", "0139"};
    const QStringList data = {"1", "1", "1", "0", "01"};
    const QString keys[] = {kBlockIpKey, kBlockRpKey, kBlockLpKey};
    const AlertQueue noAlerts;
    int refused = 0;
    for (int round = 0; round < 16; ++round) {
        for (const QString& key : keys)
            for (const auto& [name, value] : host.hive->values(key).data)
                QVERIFY(host.hive->deleteValue(key, name));
        for (const QString& key : keys)
            for (int i = random.bounded(2, 7); i > 0; --i)
                QVERIFY(host.block(key, pick(key == kBlockIpKey ? addressNames : portNames),
                                   qPrintable(pick(data))));
        firewall.settings().setLevel(
            SecurityLevel(random.bounded(4) == 0 ? 3 : 1 + random.bounded(2)));
        firewall.settings().setAutoAccept(random.bounded(2));
        firewall.RefreshTable(false);

        for (int tuple = 0; tuple < 12; ++tuple) {
            const bool outgoing = random.bounded(3) == 0;
            const bool udp = random.bounded(2) == 0;
            CheckInputs in;
            in.level = firewall.settings().level();
            in.autoAccept = firewall.settings().autoAccept();
            in.state = TcpEstablished;
            in.direction = outgoing ? Direction::Outgoing : Direction::Incoming;
            in.RemA = pick(outgoing ? outgoingTo : incomingFrom);
            in.RemP = outgoing ? pick({"8080", "8081"}) : pick({"1025", "1026"});
            in.LocP = outgoing ? pick({"40001", "40002"}) : pick({"139", "445"});
            const bool drop =
                decideConnection(
                    in, noAlerts,
                    [&](const QString& key, const QString& name) {
                        const QString& throwaway = outgoing ? kBlockLpKey : kBlockRpKey;
                        return udp && key == throwaway
                                   ? QString()
                                   : GetRegValue(*host.hive, HKEY_LOCAL_MACHINE, key, name);
                    },
                    [](const QString&) { return TrojanAnswer::No; }) == CheckOutcome::Drop;
            const uint16_t remotePort = in.RemP.toUShort();
            const uint16_t localPort = in.LocP.toUShort();
            Attempt attempt = Attempt::Failed;
            if (udp) {
                const UdpEnd end = outgoing ? host.udpOut(in.RemA, remotePort, localPort)
                                            : host.udpIn(in.RemA, remotePort, localPort);
                attempt = end == UdpEnd::Answered  ? Attempt::Connected
                          : end == UdpEnd::Refused ? Attempt::Refused
                                                   : Attempt::Failed;
            } else {
                attempt = outgoing ? connectOut(qPrintable(in.RemA), remotePort, localPort)
                                   : host.connectIn(in.RemA, remotePort, localPort);
            }
            refused += attempt == Attempt::Refused;
            QVERIFY2(attempt == (drop ? Attempt::Refused : Attempt::Connected),
                     qPrintable(QStringLiteral("seed %1, round %2: %3 %4 %5 %6 %7, the check %8, "
                                               "the %9 %10")
                                    .arg(seed)
                                    .arg(round)
                                    .arg(udp ? "UDP" : "TCP", outgoing ? "to" : "from", in.RemA,
                                         in.RemP, in.LocP, drop ? "drops" : "does not drop",
                                         udp ? "flow" : "connection", attemptName(attempt))));
        }
        // Connections that got through are not the firewall's business here.
        while (host.listener.accept(0) >= 0 || host.listener445.accept(0) >= 0) {
        }
    }
    QVERIFY(host.net.runInRemote([&] {
        servers[0].close();
        servers[1].close();
    }));
    // The sample was mixed enough to mean something.
    qInfo("%d of 192 connections and flows refused", refused);
    QVERIFY(refused >= 10 && refused <= 182);
}

void BlockTableTest::staleTableIsReplaced()
{
    // A helper that died without an owned table left one behind that blocks 203.0.113.7.
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    {
        blocktable::Table stale;
        QCOMPARE(stale.create(false), 0);
        uint8_t address[4];
        inet_pton(AF_INET, NetnsPair::RemoteAddress, address);
        QCOMPARE(stale.update(drop::SetOperation::Replace, drop::BlockSet::RemoteIPv4, address, 1),
                 0);
        stale.release();
    }
    const QString remote = QString::fromLatin1(NetnsPair::RemoteAddress);
    QCOMPARE(host.connectIn(remote, 1025), Attempt::Refused);
    QCOMPARE(blocktable::tableExists(), 1);
    host.run();
    QCOMPARE(host.firewall->kernelBlocks()->status(), KernelBlocks::Status::Applied);
    QCOMPARE(host.connectIn(remote, 1026), Attempt::Connected);
    host.firewall.reset();
    host.helper.reset();
    QCOMPARE(blocktable::tableExists(), 0);
}

void BlockTableTest::setPastItsCapacityIsRefused()
{
    // The helper fills the IPv4 set to its capacity; one more address is refused with an answer
    // that says so, and the set is as it was: replacing it whole is still taken.
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    DropHelper helper(dropHelperPath());
    uint32_t next = 0x0a000000;
    std::vector<uint8_t> addresses;
    const auto send = [&](drop::SetOperation operation, uint32_t count, int& error) {
        addresses.resize(size_t(count) * 4);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t address = htonl(next++);
            std::memcpy(addresses.data() + size_t(i) * 4, &address, 4);
        }
        drop::SetUpdate update;
        update.set = uint8_t(drop::BlockSet::RemoteIPv4);
        update.operation = uint8_t(operation);
        update.count = count;
        return helper.update(update, addresses.data(), error);
    };
    int error = 0;
    for (uint32_t held = 0; held < drop::SetCapacity; held += drop::MaxSetElements)
        QCOMPARE(send(held == 0 ? drop::SetOperation::Replace : drop::SetOperation::Add,
                      drop::MaxSetElements, error),
                 drop::Outcome::Applied);
    QCOMPARE(send(drop::SetOperation::Add, 1, error), drop::Outcome::Full);
    QCOMPARE(error, ENFILE);
    QCOMPARE(send(drop::SetOperation::Replace, drop::MaxSetElements, error),
             drop::Outcome::Applied);
    QCOMPARE(send(drop::SetOperation::Add, 1, error), drop::Outcome::Applied);
}

void BlockTableTest::longUpdateTakesEveryElement()
{
    // One update of more elements than a message holds (an in-process caller's; the helper
    // sends at most MaxSetElements), in a table whose sets take that many: the last element is
    // in the set, one more is past its capacity, and removing them all in one update (twice as
    // long a batch) empties it.
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    constexpr uint32_t Count = 12000;
    blocktable::Table table(nullptr, Count);
    QCOMPARE(table.create(), 0);
    std::vector<uint8_t> addresses(size_t(Count) * 4);
    for (uint32_t i = 0; i + 1 < Count; ++i) {
        const uint32_t address = htonl(0xf0000000 + i);
        std::memcpy(addresses.data() + size_t(i) * 4, &address, 4);
    }
    inet_pton(AF_INET, NetnsPair::RemoteAddress, addresses.data() + size_t(Count - 1) * 4);
    QCOMPARE(table.update(drop::SetOperation::Replace, drop::BlockSet::RemoteIPv4, addresses.data(),
                          Count),
             0);
    const QString remote = QString::fromLatin1(NetnsPair::RemoteAddress);
    QCOMPARE(host.connectIn(remote, 1025), Attempt::Refused);
    const uint8_t past[4] = {240, 255, 255, 255};
    QCOMPARE(table.update(drop::SetOperation::Add, drop::BlockSet::RemoteIPv4, past, 1), ENFILE);
    QCOMPARE(table.update(drop::SetOperation::Remove, drop::BlockSet::RemoteIPv4, addresses.data(),
                          Count),
             0);
    QCOMPARE(host.connectIn(remote, 1026), Attempt::Connected);
}

void BlockTableTest::logTakesMessagesFromTheKernelAlone()
{
    // A process that knows the log socket's port sends it a well-formed record of a refused
    // connection: the table reads it as no refusal, as it comes from no kernel.
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    blocktable::Table table;
    QCOMPARE(table.create(), 0);
    QVERIFY(table.logDescriptor() >= 0);
    sockaddr_nl logSocket{};
    socklen_t length = sizeof logSocket;
    QCOMPARE(::getsockname(table.logDescriptor(), reinterpret_cast<sockaddr*>(&logSocket), &length),
             0);

    alignas(nlmsghdr) char record[256] = {};
    nlmsghdr* header = mnl_nlmsg_put_header(record);
    header->nlmsg_type = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_PACKET;
    auto* family = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
    family->nfgen_family = AF_INET;
    nfulnl_msg_packet_hdr hook{};
    hook.hook = NF_INET_LOCAL_IN;
    mnl_attr_put(header, NFULA_PACKET_HDR, sizeof hook, &hook);
    // An IPv4 TCP packet from 203.0.113.9 port 1025 to local port 139.
    // clang-format off
    const uint8_t packet[24] = {0x45, 0, 0, 24, 0, 0, 0, 0, 64, IPPROTO_TCP, 0, 0,
                                203, 0, 113, 9, 198, 51, 100, 1, 0x04, 0x01, 0, 139};
    // clang-format on
    mnl_attr_put(header, NFULA_PAYLOAD, sizeof packet, packet);
    std::vector<Refusal> refusals = refusalsOf(record, header->nlmsg_len);
    QCOMPARE(refusals.size(), size_t(1));

    const int sender = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    QVERIFY(sender >= 0);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = logSocket.nl_pid;
    const ssize_t sent = ::sendto(sender, record, header->nlmsg_len, 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const int sendError = errno;
    ::close(sender);
    QVERIFY2(sent == ssize_t(header->nlmsg_len), qPrintable(qt_error_string(sendError)));
    std::vector<drop::LogRecord> records;
    QVERIFY(table.readLog(records));
    QCOMPARE(records.size(), size_t(0));

    // A length past 2 GiB is no whole message either.
    header->nlmsg_len = 0xb8000000;
    refusals = refusalsOf(record, sizeof record);
    QCOMPARE(refusals.size(), size_t(0));
}

void BlockTableTest::tableOfAnotherFirewallIsLeftAlone()
{
    // Another firewall's helper holds the table: this one drops as before and says so once.
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    blocktable::Table other;
    QCOMPARE(other.create(), 0);
    if (!other.owned())
        QSKIP("this kernel cannot tie a table to its owner");
    const QString remote = QString::fromLatin1(NetnsPair::RemoteAddress);
    QVERIFY(host.block(kBlockIpKey, remote));
    host.helper = std::make_unique<DropHelper>(dropHelperPath());
    host.table = std::make_unique<TcpTable>(*host.helper);
    host.firewall = std::make_unique<Firewall>(
        AppContext{host.folder->path(), host.hive.get(), host.table.get(), host.helper.get()});
    host.firewall->setHolding(false);
    QSignalSpy notices(host.firewall.get(), &Firewall::notice);
    host.firewall->RefreshTable(true);
    QCOMPARE(host.firewall->kernelBlocks()->status(), KernelBlocks::Status::Failed);
    QCOMPARE(notices.size(), 1);
    QVERIFY2(notices.front().front().toString().contains(QStringLiteral("another Varnhold")),
             qPrintable(notices.front().front().toString()));
    QCOMPARE(blocktable::tableExists(), 1);

    // The check still drops the connection once it sees it.
    QString reason;
    const int client = host.net.openRemoteClientFrom(NetnsPair::RemoteAddress, 139, 1025, &reason);
    QVERIFY2(client >= 0, qPrintable(reason));
    host.listener.accept();
    host.firewall->RefreshTable(false);
    QCOMPARE(waitForClientEnd(client, 1000), ClientEnd::Reset);
    ::close(client);
    host.firewall->RefreshTable(false);
    QCOMPARE(notices.size(), 1);
}

void BlockTableTest::tableComesBackWhenTheOtherFirewallEnds()
{
    // Another firewall's helper holds the table; when it ends, this one takes the table over
    // without any change of rules, and says so in place of its first notice.
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    auto other = std::make_unique<blocktable::Table>();
    QCOMPARE(other->create(), 0);
    if (!other->owned())
        QSKIP("this kernel cannot tie a table to its owner");
    const QString remote = QString::fromLatin1(NetnsPair::RemoteAddress);
    QVERIFY(host.block(kBlockIpKey, remote));
    host.helper = std::make_unique<DropHelper>(dropHelperPath());
    host.table = std::make_unique<TcpTable>(*host.helper);
    host.firewall = std::make_unique<Firewall>(
        AppContext{host.folder->path(), host.hive.get(), host.table.get(), host.helper.get()});
    host.firewall->setHolding(false);
    QSignalSpy notices(host.firewall.get(), &Firewall::notice);
    QSignalSpy withdrawn(host.firewall.get(), &Firewall::noticeWithdrawn);
    host.firewall->RefreshTable(true);
    QCOMPARE(host.firewall->kernelBlocks()->status(), KernelBlocks::Status::Failed);
    QCOMPARE(notices.size(), 1);
    // Tried again for a while, told once.
    QTest::qWait(1500);
    QCOMPARE(host.firewall->kernelBlocks()->status(), KernelBlocks::Status::Failed);
    QCOMPARE(notices.size(), 1);
    QCOMPARE(host.connectIn(remote, 1025), Attempt::Connected);

    // The other firewall ends (its helper's table goes with it).
    other.reset();
    QTRY_VERIFY_WITH_TIMEOUT(host.firewall->kernelBlocks()->status() ==
                                     KernelBlocks::Status::Applied &&
                                 !host.firewall->kernelBlocks()->loading(),
                             2000);
    QCOMPARE(host.connectIn(remote, 1026), Attempt::Refused);
    QCOMPARE(blocktable::tableExists(), 1);
    QCOMPARE(withdrawn.size(), 1);
    QCOMPARE(withdrawn.front().front(), notices.front().front());
    QCOMPARE(notices.size(), 2);
    QVERIFY2(notices.back().front().toString().contains(QStringLiteral("again")),
             qPrintable(notices.back().front().toString()));
}

void BlockTableTest::bigTableLoadsWhileTicksDrop()
{
    // 100,000 address rules and every port under the local-port key: the table loads between
    // ticks, and until it holds a rule the tick drops what the rule blocks.
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    std::vector<HiveKey> keys{{kBlockIpKey, {}}, {kBlockLpKey, {}}};
    for (int i = 0; i < 100000; ++i)
        keys[0].values.emplace_back(
            QStringLiteral("2001:db8:ff%1::%2").arg(i / 10000).arg(QString::number(i % 10000, 16)),
            QStringLiteral("1"));
    for (int port = 1; port <= 65535; ++port)
        keys[1].values.emplace_back(QString::number(port), QStringLiteral("1"));
    QVERIFY(host.hive->importKeys(keys));
    Firewall& firewall = host.run(false);
    // So many rules are read on a thread of their own; their sets come back through the event
    // loop, which has not run yet, so the first tick cannot have waited for them.
    firewall.syncKernelBlocks();
    QVERIFY(firewall.readingRules());
    firewall.RefreshTable(true);
    // The start did not wait for the table.
    QVERIFY(firewall.kernelCatchingUp());

    // The local-port set comes last, so port 139 is not refused yet: the connection is made and
    // the next tick drops it.
    QString reason;
    const int client = host.net.openRemoteClientFrom(NetnsPair::RemoteAddress, 139, 1025, &reason);
    QVERIFY2(client >= 0, qPrintable(reason));
    host.listener.accept();
    QVERIFY(firewall.kernelCatchingUp());
    firewall.RefreshTable(false);
    QCOMPARE(waitForClientEnd(client, 1000), ClientEnd::Reset);
    ::close(client);

    // The table catches up between ticks, and then refuses before the handshake.
    QTRY_VERIFY_WITH_TIMEOUT(!firewall.kernelCatchingUp(), 20000);
    QCOMPARE(firewall.kernelBlocks()->status(), KernelBlocks::Status::Applied);
    QCOMPARE(host.connectIn(QString::fromLatin1(NetnsPair::RemoteAddress), 1026), Attempt::Refused);
    QCOMPARE(host.listener.accept(0), -1);
}

void BlockTableTest::tableGoesWithTheProgram_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGKILL") << int(SIGKILL);
}

void BlockTableTest::tableGoesWithTheProgram()
{
    // The real program, in the local namespace, with a block rule for 203.0.113.7.
    QFETCH(int, signal);
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    const QString remote = QString::fromLatin1(NetnsPair::RemoteAddress);
    QVERIFY(host.block(kBlockIpKey, remote));
    ProgramEnvironment run;
    QProcess program;
    const Start started = startProgram(host, program, run, &why);
    if (started == Start::NoIp)
        QSKIP(qPrintable(why));
    QVERIFY2(started == Start::Started, qPrintable(why));
    QTRY_COMPARE_WITH_TIMEOUT(host.connectIn(remote, 1025), Attempt::Refused, 20000);
    QCOMPARE(blocktable::tableExists(), 1);

    ::kill(pid_t(program.processId()), signal);
    QVERIFY(program.waitForFinished(10000));
    QTRY_COMPARE(blocktable::tableExists(), 0);
    QCOMPARE(host.connectIn(remote, 1026), Attempt::Connected);
}

void BlockTableTest::refusalJustBeforeTheEndIsLogged()
{
    // The real program, ended by SIGTERM a tenth of a second after its table refused a
    // connection: the refusal is in the log it leaves.
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    const QString remote = QString::fromLatin1(NetnsPair::RemoteAddress);
    const QString last = QString::fromLatin1(NetnsPair::RemotePrivate10);
    QVERIFY(host.block(kBlockIpKey, remote));
    QVERIFY(host.block(kBlockIpKey, last));
    ProgramEnvironment run;
    QProcess program;
    const Start started = startProgram(host, program, run, &why);
    if (started == Start::NoIp)
        QSKIP(qPrintable(why));
    QVERIFY2(started == Start::Started, qPrintable(why));
    QTRY_COMPARE_WITH_TIMEOUT(host.connectIn(remote, 1025), Attempt::Refused, 20000);
    QCOMPARE(host.connectIn(last, 3000), Attempt::Refused);
    QTest::qSleep(100);
    ::kill(pid_t(program.processId()), SIGTERM);
    QVERIFY(program.waitForFinished(10000));
    QCOMPARE(program.exitCode(), 0);
    QCOMPARE(host.records(recordTail(last, "3000", "139",
                                     QStringLiteral("disconnected blocked connection"))),
             1);
}

void BlockTableTest::floodCountIsNeverShort()
{
    // 1,500 connections from one address within about 0.05 s: more than the kernel logs. The
    // records and the summary count them all, exactly.
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    const QString remote = QString::fromLatin1(NetnsPair::RemoteAddress);
    QVERIFY(host.block(kBlockIpKey, remote));
    host.run();
    const int tries = 1500;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, NetnsPair::RemoteAddress, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(139);
    inet_pton(AF_INET, NetnsPair::LocalAddress, &to.sin_addr);
    int sent = 0;
    QElapsedTimer took;
    took.start();
    QVERIFY(host.net.runInRemote([&] {
        for (int i = 0; i < tries; ++i) {
            // Each SYN goes out at connect(); its answer is not waited for.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
                ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
                errno == EINPROGRESS)
                ++sent;
            ::close(fd);
        }
    }));
    qInfo("%d connections in %lld ms", sent, took.elapsed());
    QCOMPARE(sent, tries);
    const int single = RefusalThrottle::PerAddress;
    QByteArray summary;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const QByteArray& line : host.log().split('\n'))
                if (line.contains("more blocked connections"))
                    summary = line.trimmed();
            return !summary.isEmpty();
        }(),
        10000);
    QTest::qWait(200);
    int singles = 0;
    for (const QByteArray& line : host.log().split('\n'))
        singles += line.contains("\"disconnected blocked connection\"");
    QCOMPARE(singles, single);
    QCOMPARE(host.log().count("more blocked connections"), 1);
    const QRegularExpression counted(
        QStringLiteral("\"disconnected (\\d+) more blocked connections\"$"));
    const QRegularExpressionMatch match = counted.match(QString::fromUtf8(summary));
    QVERIFY2(match.hasMatch(), summary.constData());
    QCOMPARE(match.captured(1).toInt(), tries - single);
}

void BlockTableTest::probesLearnNothingFromABlockedEnd_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("from");
    QTest::addColumn<uint8_t>("flags");
    const uint8_t fin = 0x01;
    const uint8_t xmas = 0x01 | 0x08 | 0x20; // FIN, PSH, URG
    const QString v4 = QString::fromLatin1(NetnsPair::RemoteAddress);
    const QString v6 = QString::fromLatin1(NetnsPair::RemoteAddress6);
    for (const auto& [name, flags] :
         {std::pair{"FIN", fin}, {"NULL", uint8_t(0)}, {"Xmas", xmas}}) {
        QTest::addRow("%s from a blocked address", name) << kBlockIpKey << v4 << flags;
        QTest::addRow("%s from a blocked IPv6 address", name) << kBlockIpKey << v6 << flags;
        QTest::addRow("%s to blocked local ports", name) << QString(kBlockLpKey) << v4 << flags;
    }
}

void BlockTableTest::probesLearnNothingFromABlockedEnd()
{
    // A probe without SYN gets a reset from a closed port and nothing from a listener, which
    // tells the listener apart; from a blocked end, neither answers.
    QFETCH(QString, key);
    QFETCH(QString, from);
    QFETCH(uint8_t, flags);
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    const bool ipv6 = from.contains(QLatin1Char(':'));
    const char* to = ipv6 ? NetnsPair::LocalAddress6 : NetnsPair::LocalAddress;
    const uint16_t listening = 139;
    const uint16_t closed = 141;
    const auto probe = [&](uint16_t port) {
        bool answered = false;
        host.net.runInRemote([&] { answered = probeAnswered(qPrintable(from), to, port, flags); });
        return answered;
    };
    host.run();
    QVERIFY(!probe(listening));
    QVERIFY(probe(closed));
    if (key == kBlockIpKey) {
        QVERIFY(host.block(key, from));
    } else {
        QVERIFY(host.block(key, QString::number(listening)));
        QVERIFY(host.block(key, QString::number(closed)));
    }
    host.firewall->RefreshTable(true);
    QVERIFY(!probe(listening));
    QVERIFY(!probe(closed));
    // No probe is a connection: none is logged.
    QVERIFY2(!host.log().contains("blocked connection"), host.log().constData());
}

void BlockTableTest::refusedFastOpenConnectIsLoggedOnce()
{
    // A TCP Fast Open connect to a blocked address: its SYN is refused, and the kernel sends a
    // plain SYN from the same socket at once, refused too. It is one connection, one record.
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    QFile fastOpen(QStringLiteral("/proc/sys/net/ipv4/tcp_fastopen"));
    // Data in the SYN without a cookie, as a client that has one sends it.
    if (!fastOpen.open(QIODevice::WriteOnly) || fastOpen.write("5\n") != 2)
        QSKIP("cannot turn on TCP Fast Open in the namespace");
    fastOpen.close();
    const QString remote = QString::fromLatin1(NetnsPair::RemoteAddress);
    QVERIFY(host.block(kBlockIpKey, remote));
    host.run();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(139);
    inet_pton(AF_INET, NetnsPair::RemoteAddress, &to.sin_addr);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(40123);
    inet_pton(AF_INET, NetnsPair::LocalAddress, &from.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(fd >= 0);
    QVERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0);
    const ssize_t sent =
        ::sendto(fd, "hello", 5, MSG_FASTOPEN, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const int error = sent < 0 ? errno : 0;
    ::close(fd);
    QCOMPARE(error, ECONNREFUSED);
    const QByteArray record =
        recordTail(remote, "139", "40123", QStringLiteral("disconnected blocked connection"));
    QTRY_COMPARE(host.records(record), 1);
    QTest::qWait(300);
    QCOMPARE(host.records(record), 1);
    QCOMPARE(host.log().count('\n'), 1);
}

QTEST_GUILESS_MAIN(BlockTableTest)
#include "test_blocktable.moc"
