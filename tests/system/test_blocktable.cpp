// Blocked before the handshake: the firewall keeps the drop helper's block table at its rules,
// and the kernel refuses a blocked connection's first packet. A remote host in a namespace of its
// own connects to local port 139 (or the local host connects out to it); the firewall runs with
// the real table, the real helper and the real hive, as the program does.
#include "NetnsPair.h"
#include "TestSupport.h"
#include "core/AlertQueue.h"
#include "core/ConnectionCheck.h"
#include "core/Firewall.h"
#include "core/modReg.h"
#include "core/platform/DropHelper.h"
#include "core/platform/Registry.h"
#include "core/platform/TcpTable.h"
#include "helper/BlockTable.h"
#include "helper/RefusalThrottle.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace varnhold;
using namespace varnhold::test;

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
            if (!listener.listen(139, TestListener::Family::DualStack, why) ||
                !listener445.listen(445, TestListener::Family::DualStack, why))
                return false;
            folder = std::make_unique<ProgramFolder>();
            hive = std::make_unique<Registry>(folder->file(QStringLiteral("registry.db")));
            return true;
        }
        Firewall& run()
        {
            helper = std::make_unique<DropHelper>(dropHelperPath());
            table = std::make_unique<TcpTable>(*helper);
            firewall = std::make_unique<Firewall>(
                AppContext{folder->path(), hive.get(), table.get(), helper.get()});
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
        }
    };

private slots:
    void refusedBeforeTheHandshake_data();
    void refusedBeforeTheHandshake();
    void floodIsSummedUpInOneRecord();
    void outgoingConnectionRefused();
    void throwawayPortMatchesNoRule();
    void rulesFromAnyWriterReachTheKernelAtOnce();
    void lowLevelAndStoppedMonitoringRefuseNothing();
    void autoAcceptExemptsLocalNetworks_data();
    void autoAcceptExemptsLocalNetworks();
    void kernelRefusesWhatTheCheckDrops();
    void staleTableIsReplaced();
    void tableOfAnotherFirewallIsLeftAlone();
    void tableGoesWithTheProgram_data();
    void tableGoesWithTheProgram();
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
                                              .arg(tries - drop::RefusalThrottle::PerAddress));
    QTRY_COMPARE_WITH_TIMEOUT(host.records(summary), 1, 5000);
    int single = 0;
    for (int i = 0; i < tries; ++i)
        single += host.records(recordTail(remote, QString::number(2000 + i), "139",
                                          QStringLiteral("disconnected blocked connection")));
    QCOMPARE(single, drop::RefusalThrottle::PerAddress);
    QCOMPARE(host.log().count('\n'), drop::RefusalThrottle::PerAddress + 1);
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
    QCOMPARE(host.connectIn(remote, port++), Attempt::Refused);
    firewall.settings().setLevel(3);
    QCOMPARE(host.connectIn(remote, port++), Attempt::Connected);
    firewall.settings().setLevel(1);
    QCOMPARE(host.connectIn(remote, port++), Attempt::Refused);
    firewall.setMonitoring(false);
    QCOMPARE(host.connectIn(remote, port++), Attempt::Connected);
    firewall.setMonitoring(true);
    QCOMPARE(host.connectIn(remote, port++), Attempt::Refused);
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
    firewall.settings().setAutoAccept(true);
    QCOMPARE(host.connectIn(remote, 1026), exempt ? Attempt::Connected : Attempt::Refused);
    firewall.settings().setAutoAccept(false);
    QCOMPARE(host.connectIn(remote, 1027), Attempt::Refused);
}

void BlockTableTest::kernelRefusesWhatTheCheckDrops()
{
    // Random rule stores, levels and options, each tried on random connections both ways: the
    // kernel refuses a connection exactly when the check would drop it.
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
        firewall.settings().setLevel(random.bounded(4) == 0 ? 3 : 1 + random.bounded(2));
        firewall.settings().setAutoAccept(random.bounded(2));
        firewall.RefreshTable(false);

        for (int tuple = 0; tuple < 12; ++tuple) {
            const bool outgoing = random.bounded(3) == 0;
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
                        return GetRegValue(*host.hive, HKEY_LOCAL_MACHINE, key, name);
                    },
                    [](const QString&) { return TrojanAnswer::No; }) == CheckOutcome::Drop;
            const Attempt attempt =
                outgoing ? connectOut(qPrintable(in.RemA), in.RemP.toUShort(), in.LocP.toUShort())
                         : host.connectIn(in.RemA, in.RemP.toUShort(), in.LocP.toUShort());
            refused += attempt == Attempt::Refused;
            QVERIFY2(attempt == (drop ? Attempt::Refused : Attempt::Connected),
                     qPrintable(QStringLiteral("seed %1, round %2: %3 %4 %5 %6, the check %7, "
                                               "the connection %8")
                                    .arg(seed)
                                    .arg(round)
                                    .arg(outgoing ? "to" : "from", in.RemA, in.RemP, in.LocP,
                                         drop ? "drops" : "does not drop", attemptName(attempt))));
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
    qInfo("%d of 192 connections refused", refused);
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
    const QString ip = QStandardPaths::findExecutable(QStringLiteral("ip"),
                                                      {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
    if (ip.isEmpty())
        QSKIP("the ip program is missing");
    for (const char* program : {"varnhold", "varnhold-drop"})
        QVERIFY(QFile::copy(QStringLiteral(VARNHOLD_FOLDER "/") + QLatin1String(program),
                            host.folder->file(QLatin1String(program))));
    const QString remote = QString::fromLatin1(NetnsPair::RemoteAddress);
    QVERIFY(host.block(kBlockIpKey, remote));
    host.hive.reset();

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(environment);
    // ip replaces itself with the program once it is in the namespace.
    program.start(ip, {QStringLiteral("netns"), QStringLiteral("exec"), host.net.localName(),
                       host.folder->file(QStringLiteral("varnhold"))});
    QVERIFY(program.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(host.connectIn(remote, 1025), Attempt::Refused, 20000);
    QCOMPARE(blocktable::tableExists(), 1);

    ::kill(pid_t(program.processId()), signal);
    QVERIFY(program.waitForFinished(10000));
    QTRY_COMPARE(blocktable::tableExists(), 0);
    QCOMPARE(host.connectIn(remote, 1026), Attempt::Connected);
}

QTEST_GUILESS_MAIN(BlockTableTest)
#include "test_blocktable.moc"
