// Holding a new connection before its handshake: the block table's hold rules send the first
// packet of a connection that no set settles to the helper's queue, which answers it. A remote
// host in a namespace of its own listens on port 80 and connects to local port 139; the table and
// the queue run in this process, in the local namespace, as the helper runs them.
#include "NetnsPair.h"
#include "TestSupport.h"
#include "core/KernelBlocks.h"
#include "core/KernelHold.h"
#include "core/platform/DropHelper.h"
#include "helper/BlockTable.h"
#include "helper/HoldQueue.h"
#include "helper/HoldRules.h"
#include "helper/RuleSet.h"
#include "helper/SystemCalls.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QtTest>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <linux/netfilter.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace varnhold;
using namespace varnhold::test;

namespace {

constexpr uint16_t RemotePort = 80;
constexpr uint16_t LocalPort = 139;

int tcpState(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 ? info.tcpi_state : -1;
}

// How a connect that was started has ended, waiting up to `timeoutMs`: 0 connected, an errno,
// or EINPROGRESS. An error is told once (reading it clears it).
int connectEnd(int fd, int timeoutMs = 0)
{
    pollfd entry{fd, POLLOUT, 0};
    if (::poll(&entry, 1, timeoutMs) != 1)
        return EINPROGRESS;
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    return error;
}

} // namespace

class HoldQueueTest : public QObject {
    Q_OBJECT

    NetnsPair net_;
    bool ready_ = false;
    QString notReady_;
    blocktable::Table table_;
    hold::QueueKind kind_ = hold::QueueKind::None;
    TestListener local_;
    int remoteListener_ = -1;

    // Reads the queue and gives the fallback where it is due, for `ms`, or until `until` says.
    void pump(hold::HoldQueue& queue, std::vector<hold::HeldPacket>& arrived, int ms,
              const std::function<bool()>& until = {})
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms && !(until && until())) {
            pollfd entry{queue.descriptor(), POLLIN, 0};
            ::poll(&entry, 1, 20);
            QVERIFY(queue.read(arrived));
            QCOMPARE(queue.expire(hold::Clock::now()), 0);
        }
    }

    // A queue of `capacity` with the table's holding pointed at it.
    bool openQueue(hold::HoldQueue& queue, uint32_t capacity = hold::DefaultCapacity)
    {
        return queue.open(capacity) == 0 && table_.setHolding(kind_, queue.number()) == 0;
    }

    // A client of the remote host connecting to the local listener, started without waiting.
    int startRemoteConnect(bool ipv6)
    {
        int fd = -1;
        net_.runInRemote([&] {
            fd = startConnect(ipv6 ? NetnsPair::LocalAddress6 : NetnsPair::LocalAddress, LocalPort);
        });
        return fd;
    }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void queueRulesAsLoaded_data();
    void queueRulesAsLoaded();
    void heldUntilAnswered_data();
    void heldUntilAnswered();
    void timeLimitGivesTheFallback_data();
    void timeLimitGivesTheFallback();
    void burstPastTheBoundIsNeverAccepted();
    void noReaderNoLeak();
    void queueWorksUnderTheHelpersFilter();
    // Last: the helper takes the namespace's table over from the test.
    void heldPacketsReachTheProgram();
    void pastTheBoundNothingLeaksAndItIsToldOnce();
};

void HoldQueueTest::initTestCase()
{
    if (!net_.setUpAndEnter(&notReady_) || !net_.addIpv6(&notReady_))
        return;
    if (const int error = table_.create(); error != 0) {
        notReady_ = QStringLiteral("no block table: %1").arg(qt_error_string(error));
        return;
    }
    kind_ = table_.probeQueue();
    qInfo("this kernel queues through the %s", hold::queueKindName(kind_));
    if (!local_.listen(LocalPort, TestListener::Family::DualStack, &notReady_))
        return;
    net_.runInRemote([&] {
        // Both families.
        remoteListener_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int on = 1;
        const int off = 0;
        ::setsockopt(remoteListener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(remoteListener_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(RemotePort);
        if (::bind(remoteListener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(remoteListener_, 64) != 0)
            remoteListener_ = -1;
    });
    if (remoteListener_ < 0) {
        notReady_ = QStringLiteral("no listener on the remote host");
        return;
    }
    ready_ = true;
}

void HoldQueueTest::cleanupTestCase()
{
    ::close(remoteListener_);
    local_.close();
    table_.remove();
    net_.leave();
}

void HoldQueueTest::queueRulesAsLoaded_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("queue");
    QTest::newRow("queue expression")
        << int(hold::QueueKind::Expression) << QStringLiteral("[ queue num 22088 ]");
    QTest::newRow("NFQUEUE target")
        << int(hold::QueueKind::Target) << QStringLiteral("[ target name NFQUEUE rev 3 ]");
}

void HoldQueueTest::queueRulesAsLoaded()
{
    // Both ways of queueing as libnftnl prints the rule that would be loaded (nft's --debug
    // form): TCP alone, to the one queue, neither bypass nor fan-out.
    QFETCH(int, kind);
    QFETCH(QString, queue);
    const QString text = QString::fromStdString(
        hold::queueRuleText(blocktable::Outgoing, hold::QueueKind(kind), 22088));
    QVERIFY2(text.contains(QLatin1String("inet varnhold hold-out")), qPrintable(text));
    QVERIFY2(text.contains(QLatin1String("[ meta load l4proto => reg 1 ]")), qPrintable(text));
    QVERIFY2(text.contains(QLatin1String("[ cmp eq reg 1 0x00000006 ]")), qPrintable(text));
    QVERIFY2(text.contains(queue), qPrintable(text));
    QVERIFY2(!text.contains(QLatin1String("bypass")) && !text.contains(QLatin1String("fanout")),
             qPrintable(text));
}

void HoldQueueTest::heldUntilAnswered_data()
{
    QTest::addColumn<bool>("outgoing");
    QTest::addColumn<bool>("ipv6");
    QTest::addColumn<int>("answer");
    for (bool ipv6 : {false, true})
        for (bool outgoing : {true, false})
            for (hold::Answer answer : {hold::Answer::Accept, hold::Answer::Refuse})
                QTest::addRow("%s, %s, %s", outgoing ? "outgoing" : "incoming",
                              ipv6 ? "IPv6" : "IPv4",
                              answer == hold::Answer::Accept ? "accepted" : "refused")
                    << outgoing << ipv6 << int(answer);
}

void HoldQueueTest::heldUntilAnswered()
{
    // The SYN waits in the queue: the far side gets nothing and the client stays in SYN-SENT
    // past its first retransmit, until the answer, which completes the connection or refuses it
    // at once.
    REQUIRE_NAMESPACES();
    if (kind_ == hold::QueueKind::None)
        QSKIP("the kernel can queue no packet");
    QFETCH(bool, outgoing);
    QFETCH(bool, ipv6);
    QFETCH(int, answer);
    hold::HoldQueue queue;
    QVERIFY(openQueue(queue));
    const int client =
        outgoing
            ? startConnect(ipv6 ? NetnsPair::RemoteAddress6 : NetnsPair::RemoteAddress, RemotePort)
            : startRemoteConnect(ipv6);
    QVERIFY(client >= 0);
    const int far = outgoing ? remoteListener_ : local_.fd();
    std::vector<hold::HeldPacket> arrived;
    pump(queue, arrived, 1500);
    QVERIFY(!arrived.empty());
    const hold::HeldPacket& first = arrived.front();
    QCOMPARE(int(first.hook), outgoing ? NF_INET_LOCAL_OUT : NF_INET_LOCAL_IN);
    QCOMPARE(int(first.family), ipv6 ? NFPROTO_IPV6 : NFPROTO_IPV4);
    // The packet from its IP header on, as it came: a SYN to the service port.
    QVERIFY(first.copied >= (ipv6 ? 60 : 40) && first.copied <= first.length);
    QCOMPARE(first.bytes[0] >> 4, ipv6 ? 6 : 4);
    const size_t tcp = ipv6 ? 40 : size_t(first.bytes[0] & 0x0f) * 4;
    QCOMPARE(int(first.bytes[tcp + 2] << 8 | first.bytes[tcp + 3]),
             int(outgoing ? RemotePort : LocalPort));
    QCOMPARE(first.bytes[tcp + 13] & 0x12, 0x02);
    // Only an outgoing SYN has a local socket, whose owner the kernel names.
    QCOMPARE(bool(first.present & hold::HeldPacket::Uid), outgoing);
    if (outgoing)
        QCOMPARE(first.uid, uint32_t(::getuid()));
    // An outgoing SYN is not sent again while it is held; a remote client tries again, and each
    // try is a packet of its own in the queue.
    if (outgoing)
        QCOMPARE(arrived.size(), size_t(1));
    QCOMPARE(queue.held(), arrived.size());
    QCOMPARE(tcpState(client), int(TCP_SYN_SENT));
    QVERIFY(!hasPendingConnection(far));

    QCOMPARE(queue.answer(first.id, hold::Answer(7)), EINVAL);
    QElapsedTimer sinceAnswer;
    sinceAnswer.start();
    for (const hold::HeldPacket& packet : arrived)
        QCOMPARE(queue.answer(packet.id, hold::Answer(answer)), 0);
    QCOMPARE(queue.answer(first.id, hold::Answer::Accept), ENOENT);
    QCOMPARE(queue.held(), size_t(0));
    const int end = connectEnd(client, 2000);
    if (answer == int(hold::Answer::Accept)) {
        QCOMPARE(end, 0);
        QTRY_VERIFY_WITH_TIMEOUT(hasPendingConnection(far), 2000);
        const int accepted = ::accept4(far, nullptr, nullptr, SOCK_CLOEXEC);
        QVERIFY(accepted >= 0);
        closeWithReset(accepted);
    } else {
        QCOMPARE(end, ECONNREFUSED);
        // At the answer, not at the client's next retransmit.
        QVERIFY2(sinceAnswer.elapsed() < 900, qPrintable(QString::number(sinceAnswer.elapsed())));
        QVERIFY(!hasPendingConnection(far));
    }
    closeWithReset(client);
}

void HoldQueueTest::timeLimitGivesTheFallback_data()
{
    QTest::addColumn<int>("fallback");
    QTest::newRow("refuse") << int(hold::Answer::Refuse);
    QTest::newRow("accept") << int(hold::Answer::Accept);
}

void HoldQueueTest::timeLimitGivesTheFallback()
{
    // Nobody answers: at the time limit the queue gives the fallback itself.
    REQUIRE_NAMESPACES();
    if (kind_ == hold::QueueKind::None)
        QSKIP("the kernel can queue no packet");
    QFETCH(int, fallback);
    hold::HoldQueue queue;
    QVERIFY(openQueue(queue));
    QCOMPARE(queue.timeLimit(), hold::DefaultSeconds);
    QCOMPARE(queue.fallback(), hold::Answer::Refuse);
    for (const auto& [seconds, answer] : {std::pair{0u, hold::Answer::Refuse},
                                          std::pair{hold::MostSeconds + 1, hold::Answer::Refuse},
                                          std::pair{5u, hold::Answer::Drop}})
        QVERIFY(!queue.setTimeLimit(seconds, answer));
    QCOMPARE(queue.timeLimit(), hold::DefaultSeconds);
    QVERIFY(queue.setTimeLimit(2, hold::Answer(fallback)));

    const int client = startConnect(NetnsPair::RemoteAddress, RemotePort);
    std::vector<hold::HeldPacket> arrived;
    const hold::Clock::time_point started = hold::Clock::now();
    pump(queue, arrived, 1000);
    QCOMPARE(arrived.size(), size_t(1));
    QVERIFY(queue.nextDeadline().has_value());
    QVERIFY(*queue.nextDeadline() - started >= std::chrono::seconds(2));
    QVERIFY(*queue.nextDeadline() - started < std::chrono::seconds(3));
    QCOMPARE(tcpState(client), int(TCP_SYN_SENT));
    pump(queue, arrived, 4000, [&] { return queue.held() == 0; });
    QCOMPARE(queue.held(), size_t(0));
    QVERIFY(hold::Clock::now() - started >= std::chrono::seconds(2));
    QVERIFY(!queue.nextDeadline().has_value());
    QCOMPARE(connectEnd(client, 2000), fallback == int(hold::Answer::Accept) ? 0 : ECONNREFUSED);
    if (fallback == int(hold::Answer::Accept)) {
        QTRY_VERIFY_WITH_TIMEOUT(hasPendingConnection(remoteListener_), 2000);
        closeWithReset(::accept4(remoteListener_, nullptr, nullptr, SOCK_CLOEXEC));
    }
    QCOMPARE(queue.answer(arrived.front().id, hold::Answer::Accept), ENOENT);
    closeWithReset(client);
}

void HoldQueueTest::burstPastTheBoundIsNeverAccepted()
{
    // Six connections at once to a queue that holds two: two are held, the others dropped and
    // counted; none connects, and the far side sees none.
    REQUIRE_NAMESPACES();
    if (kind_ == hold::QueueKind::None)
        QSKIP("the kernel can queue no packet");
    hold::HoldQueue queue;
    QVERIFY(openQueue(queue, 2));
    std::vector<int> clients;
    for (int i = 0; i < 6; ++i)
        clients.push_back(startConnect(NetnsPair::RemoteAddress, RemotePort));
    std::vector<hold::HeldPacket> arrived;
    pump(queue, arrived, 2500);
    QCOMPARE(arrived.size(), size_t(2));
    QCOMPARE(queue.held(), size_t(2));
    // Four dropped at once (and again at their retransmits).
    QVERIFY2(queue.overflowed() >= 4, qPrintable(QString::number(queue.overflowed())));
    QCOMPARE(queue.lostBatches(), uint64_t(0));
    for (int client : clients)
        QCOMPARE(connectEnd(client), EINPROGRESS);
    QVERIFY(!hasPendingConnection(remoteListener_));
    QCOMPARE(queue.answerAll(hold::Answer::Refuse), 0);
    QCOMPARE(queue.held(), size_t(0));
    // The two held are refused at once; the others are still trying.
    QTest::qWait(300);
    QCOMPARE(std::count_if(clients.begin(), clients.end(),
                           [](int fd) { return connectEnd(fd) == ECONNREFUSED; }),
             2);
    for (int client : clients)
        closeWithReset(client);
    QVERIFY(!hasPendingConnection(remoteListener_));
}

void HoldQueueTest::noReaderNoLeak()
{
    // The queue closes while it holds a SYN: the kernel drops it, and with no reader bound the
    // client's retransmit is dropped too (no bypass). With holding off the next one passes.
    REQUIRE_NAMESPACES();
    if (kind_ == hold::QueueKind::None)
        QSKIP("the kernel can queue no packet");
    auto queue = std::make_unique<hold::HoldQueue>();
    QVERIFY(openQueue(*queue));
    const int client = startConnect(NetnsPair::RemoteAddress, RemotePort);
    std::vector<hold::HeldPacket> arrived;
    pump(*queue, arrived, 500, [&] { return !arrived.empty(); });
    QCOMPARE(arrived.size(), size_t(1));
    queue.reset();
    // The retransmits come 1 and 3 seconds after the first SYN.
    QTest::qWait(2000);
    QCOMPARE(connectEnd(client), EINPROGRESS);
    QCOMPARE(tcpState(client), int(TCP_SYN_SENT));
    QVERIFY(!hasPendingConnection(remoteListener_));
    QCOMPARE(table_.setHoldingOff(), 0);
    QVERIFY(!table_.holding());
    QCOMPARE(connectEnd(client, 4000), 0);
    QTRY_VERIFY_WITH_TIMEOUT(hasPendingConnection(remoteListener_), 2000);
    closeWithReset(::accept4(remoteListener_, nullptr, nullptr, SOCK_CLOEXEC));
    closeWithReset(client);
}

void HoldQueueTest::queueWorksUnderTheHelpersFilter()
{
    // The helper's seccomp filter lets the queue be bound, read and answered: a child under it
    // holds an outgoing SYN and accepts it.
    REQUIRE_NAMESPACES();
    if (kind_ == hold::QueueKind::None)
        QSKIP("the kernel can queue no packet");
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("the sanitizers' runtimes make system calls of their own: their builds run the helper "
          "unconfined");
#endif
    int numbers[2];
    QCOMPARE(::pipe2(numbers, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // Straight to the kernel: a sanitizer's _exit would check for leaks first.
        const auto leave = [](int code) { ::syscall(SYS_exit_group, code); };
        ::close(numbers[0]);
        if (!helper::confineSystemCalls())
            leave(10);
        hold::HoldQueue queue;
        if (queue.open(4) != 0)
            leave(11);
        const uint16_t number = queue.number();
        if (::write(numbers[1], &number, sizeof number) != sizeof number)
            leave(12);
        std::vector<hold::HeldPacket> arrived;
        for (int i = 0; i < 100 && arrived.empty(); ++i) {
            pollfd entry{queue.descriptor(), POLLIN, 0};
            ::poll(&entry, 1, 50);
            if (!queue.read(arrived))
                leave(13);
        }
        if (arrived.empty() || queue.answer(arrived.front().id, hold::Answer::Accept) != 0)
            leave(14);
        leave(0);
    }
    ::close(numbers[1]);
    uint16_t number = 0;
    const bool told = ::read(numbers[0], &number, sizeof number) == sizeof number;
    ::close(numbers[0]);
    int client = -1;
    const auto holdingOff = qScopeGuard([&] {
        table_.setHoldingOff();
        if (client >= 0)
            closeWithReset(client);
    });
    if (told && table_.setHolding(kind_, number) == 0)
        client = startConnect(NetnsPair::RemoteAddress, RemotePort);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY2(WIFEXITED(status), qPrintable(QStringLiteral("status %1").arg(status)));
    QCOMPARE(WEXITSTATUS(status), 0);
    QVERIFY(client >= 0);
    QCOMPARE(connectEnd(client, 2000), 0);
    QTRY_VERIFY_WITH_TIMEOUT(hasPendingConnection(remoteListener_), 2000);
    closeWithReset(::accept4(remoteListener_, nullptr, nullptr, SOCK_CLOEXEC));
}

void HoldQueueTest::heldPacketsReachTheProgram()
{
    // The whole road, with the real helper: a held SYN arrives as a HeldPacket the moment it is
    // queued, the program's verdict completes or refuses it, one verdict a packet; the helper's
    // time limit answers one nobody answers, and says so. VARNHOLD_HELD_SEEDS names a folder
    // that gets the helper's messages, as fuzz_heldpacket's seeds.
    REQUIRE_NAMESPACES();
    if (kind_ == hold::QueueKind::None)
        QSKIP("the kernel can queue no packet");
    table_.remove();
    DropHelper helper(test::dropHelperPath());
    KernelBlocks blocks(helper);
    KernelHold holding(helper, blocks);
    const QString seeds = qEnvironmentVariable("VARNHOLD_HELD_SEEDS");
    blocks.setHoldReader([&](const DropHelper::Report& report) {
        if (!seeds.isEmpty() && report.kind == DropHelper::Report::Kind::Held) {
            QFile file(QDir(seeds).filePath(QStringLiteral("held-%1-%2")
                                                .arg(report.held.hook == NF_INET_LOCAL_OUT
                                                         ? QStringLiteral("out")
                                                         : QStringLiteral("in"))
                                                .arg(report.held.bytes[0] >> 4 == 6 ? 6 : 4)));
            if (file.open(QIODevice::WriteOnly))
                file.write(reinterpret_cast<const char*>(&report.held), sizeof report.held);
        }
        holding.take(report);
    });
    std::vector<HeldPacket> held;
    std::vector<std::pair<quint32, HeldVerdict>> expired;
    connect(&holding, &KernelHold::held, this,
            [&](const HeldPacket& packet) { held.push_back(packet); });
    connect(&holding, &KernelHold::heldExpired, this,
            [&](quint32 id, HeldVerdict given) { expired.emplace_back(id, given); });
    BlockSets none;
    none.enforcing = true;
    QCOMPARE(blocks.apply(none), KernelBlocks::Status::Applied);
    holding.apply(true, 30, HeldVerdict::Refuse);
    QVERIFY(holding.holding());
    QCOMPARE(holding.kind(), kind_ == hold::QueueKind::Expression ? KernelHold::Kind::Expression
                                                                  : KernelHold::Kind::Target);

    struct Case {
        bool outgoing;
        bool ipv6;
        HeldVerdict verdict;
    };
    for (const Case& c :
         {Case{true, false, HeldVerdict::Accept}, Case{true, true, HeldVerdict::Refuse},
          Case{false, false, HeldVerdict::Refuse}, Case{false, true, HeldVerdict::Accept}}) {
        const QByteArray name =
            QStringLiteral("%1, %2")
                .arg(c.outgoing ? "outgoing" : "incoming", c.ipv6 ? "IPv6" : "IPv4")
                .toUtf8();
        held.clear();
        QElapsedTimer sinceConnect;
        sinceConnect.start();
        const int client =
            c.outgoing ? startConnect(c.ipv6 ? NetnsPair::RemoteAddress6 : NetnsPair::RemoteAddress,
                                      RemotePort)
                       : startRemoteConnect(c.ipv6);
        QVERIFY2(client >= 0, name);
        QTRY_VERIFY2_WITH_TIMEOUT(!held.empty(), name, 2000);
        const qint64 arrivedMs = sinceConnect.elapsed();
        QVERIFY2(arrivedMs < 500, qPrintable(QString::number(arrivedMs)));
        const HeldPacket first = held.front();
        QCOMPARE(first.direction, c.outgoing ? Direction::Outgoing : Direction::Incoming);
        QCOMPARE(first.row.family, c.ipv6 ? IpFamily::IPv6 : IpFamily::IPv4);
        QCOMPARE(first.row.state, uint32_t(c.outgoing ? TcpSynSent : TcpSynReceived));
        QCOMPARE(ntohs(first.row.remotePort) != 0, true);
        QCOMPARE(int(ntohs(c.outgoing ? first.row.remotePort : first.row.localPort)),
                 int(c.outgoing ? RemotePort : LocalPort));
        if (c.ipv6) {
            in6_addr remote{};
            inet_pton(AF_INET6, c.outgoing ? NetnsPair::RemoteAddress6 : NetnsPair::LocalAddress6,
                      &remote);
            QVERIFY(
                std::memcmp(c.outgoing ? first.row.remoteAddr6.data() : first.row.localAddr6.data(),
                            &remote, 16) == 0);
        } else {
            in_addr remote{};
            inet_pton(AF_INET, c.outgoing ? NetnsPair::RemoteAddress : NetnsPair::LocalAddress,
                      &remote);
            QCOMPARE(c.outgoing ? first.row.remoteAddr : first.row.localAddr, remote.s_addr);
        }
        QCOMPARE(first.uid.has_value(), c.outgoing);
        if (c.outgoing)
            QCOMPARE(*first.uid, uint32_t(::getuid()));
        const int far = c.outgoing ? remoteListener_ : local_.fd();
        QVERIFY2(!hasPendingConnection(far), name);
        QCOMPARE(tcpState(client), int(TCP_SYN_SENT));
        // Every copy a remote client sent meanwhile gets the verdict; each is answered once.
        QVERIFY(holding.answerHeld(first.id, c.verdict));
        QVERIFY(!holding.answerHeld(first.id, c.verdict));
        for (size_t i = 1; i < held.size(); ++i)
            QVERIFY(holding.answerHeld(held[i].id, c.verdict));
        if (c.verdict == HeldVerdict::Accept) {
            QCOMPARE(connectEnd(client, 2000), 0);
            QTRY_VERIFY_WITH_TIMEOUT(hasPendingConnection(far), 2000);
            closeWithReset(::accept4(far, nullptr, nullptr, SOCK_CLOEXEC));
        } else {
            QCOMPARE(connectEnd(client, 900), ECONNREFUSED);
            QVERIFY(!hasPendingConnection(far));
        }
        closeWithReset(client);
    }
    QVERIFY(expired.empty());

    // Nobody answers: the helper's limit gives the fallback and tells the program.
    holding.apply(true, 1, HeldVerdict::Accept);
    held.clear();
    const int client = startConnect(NetnsPair::RemoteAddress, RemotePort);
    QTRY_VERIFY_WITH_TIMEOUT(!held.empty(), 2000);
    QTRY_VERIFY_WITH_TIMEOUT(!expired.empty(), 3000);
    QCOMPARE(expired.front().first, held.front().id);
    QCOMPARE(expired.front().second, HeldVerdict::Accept);
    QVERIFY(!holding.answerHeld(held.front().id, HeldVerdict::Refuse));
    QCOMPARE(connectEnd(client, 2000), 0);
    QTRY_VERIFY_WITH_TIMEOUT(hasPendingConnection(remoteListener_), 2000);
    closeWithReset(::accept4(remoteListener_, nullptr, nullptr, SOCK_CLOEXEC));
    closeWithReset(client);

    // An allowed address settles its connections in the kernel, unheld; another is still held.
    holding.apply(true, 30, HeldVerdict::Refuse);
    BlockSets allowing = none;
    in_addr allowedAddress{};
    inet_pton(AF_INET, NetnsPair::RemoteAddress, &allowedAddress);
    allowing.allow4 = {allowedAddress.s_addr};
    QCOMPARE(blocks.apply(allowing), KernelBlocks::Status::Applied);
    held.clear();
    const int allowed = startConnect(NetnsPair::RemoteAddress, RemotePort);
    QCOMPARE(connectEnd(allowed, 2000), 0);
    QVERIFY(held.empty());
    QTRY_VERIFY_WITH_TIMEOUT(hasPendingConnection(remoteListener_), 2000);
    closeWithReset(::accept4(remoteListener_, nullptr, nullptr, SOCK_CLOEXEC));
    closeWithReset(allowed);
    const int other = startConnect(NetnsPair::RemoteAddress6, RemotePort);
    QTRY_VERIFY_WITH_TIMEOUT(!held.empty(), 2000);
    QVERIFY(holding.answerHeld(held.front().id, HeldVerdict::Refuse));
    QCOMPARE(connectEnd(other, 900), ECONNREFUSED);
    closeWithReset(other);

    // Off: nothing is held, and what connects goes straight through.
    holding.apply(false, 30, HeldVerdict::Refuse);
    QVERIFY(!holding.holding());
    held.clear();
    const int unheld = startConnect(NetnsPair::RemoteAddress, RemotePort);
    QCOMPARE(connectEnd(unheld, 2000), 0);
    QVERIFY(held.empty());
    QTRY_VERIFY_WITH_TIMEOUT(hasPendingConnection(remoteListener_), 2000);
    closeWithReset(::accept4(remoteListener_, nullptr, nullptr, SOCK_CLOEXEC));
    closeWithReset(unheld);
    blocks.finish();
}

void HoldQueueTest::pastTheBoundNothingLeaksAndItIsToldOnce()
{
    // A helper that holds two at once, and six connections: two wait, the others are dropped
    // unasked (their clients try again), none connects while nobody answers, and the program is
    // told once, however often the bound is met.
    REQUIRE_NAMESPACES();
    if (kind_ == hold::QueueKind::None)
        QSKIP("the kernel can queue no packet");
    table_.remove();
    DropHelper helper(test::dropHelperPath());
    KernelBlocks blocks(helper);
    KernelHold holding(helper, blocks, nullptr, 2);
    std::vector<HeldPacket> held;
    QStringList notices;
    connect(&holding, &KernelHold::held, this,
            [&](const HeldPacket& packet) { held.push_back(packet); });
    connect(&holding, &KernelHold::notice, this,
            [&](const QString& message) { notices << message; });
    std::vector<quint64> overflows;
    connect(&holding, &KernelHold::overflowed, this,
            [&](quint64 refused) { overflows.push_back(refused); });
    BlockSets none;
    none.enforcing = true;
    QCOMPARE(blocks.apply(none), KernelBlocks::Status::Applied);
    holding.apply(true, 30, HeldVerdict::Accept);
    QVERIFY(holding.holding());
    std::vector<int> clients;
    for (int i = 0; i < 6; ++i)
        clients.push_back(startConnect(NetnsPair::RemoteAddress, RemotePort));
    // Past the clients' first retransmit, a second round of drops.
    QTest::qWait(2500);
    QCOMPARE(held.size(), size_t(2));
    QCOMPARE(notices.size(), 1);
    QVERIFY2(notices.front().contains(QLatin1String("while 2 waited")),
             qPrintable(notices.front()));
    // The log's record of it comes once with the notice.
    QCOMPARE(overflows.size(), size_t(1));
    QVERIFY(overflows.front() >= 1);
    for (int client : clients)
        QCOMPARE(connectEnd(client), EINPROGRESS);
    QVERIFY(!hasPendingConnection(remoteListener_));
    for (const HeldPacket& packet : held)
        QVERIFY(holding.answerHeld(packet.id, HeldVerdict::Refuse));
    QTest::qWait(300);
    QCOMPARE(std::count_if(clients.begin(), clients.end(),
                           [](int fd) { return connectEnd(fd) == ECONNREFUSED; }),
             2);
    QCOMPARE(notices.size(), 1);
    for (int client : clients)
        closeWithReset(client);
    QVERIFY(!hasPendingConnection(remoteListener_));
    blocks.finish();
}

QTEST_GUILESS_MAIN(HoldQueueTest)
#include "test_holdqueue.moc"
