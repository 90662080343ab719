// The drop helper, varnhold-drop, as the program starts it and as anyone else might: what it
// answers to requests well-formed and not, what it refuses to destroy, and what it keeps of its
// privileges. Its answers come from the real kernel, in a namespace pair of the test's own.
#include "NetnsPair.h"
#include "TestSupport.h"
#include "shared/DropProtocol.h"
#include "core/platform/DropHelper.h"
#include "helper/SystemCalls.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Lets Qt's meta-type system carry an Outcome, so that a list of them can be a column of the test
// data below.
Q_DECLARE_METATYPE(varnhold::drop::Outcome)

namespace varnhold::drop {
// QCOMPARE finds this overload through the namespace of its argument, so it has to stand beside
// Outcome for a failure to print a name instead of a bare mismatch. QtTest frees the returned text
// with delete[], which is why it is a qstrdup copy and not the literal itself.
char* toString(Outcome outcome)
{
    // Indexed by the numeric value of the outcome, so the order here must follow the enum's. A
    // value past the end, which a raw answer could hold, is caught by the bounds check below.
    static const char* const names[] = {"Dropped", "NotFound", "NotPermitted", "NotSupported",
                                        "Failed",  "Refused",  "Malformed",    "Applied"};
    const auto index = size_t(outcome);
    return qstrdup(index < std::size(names) ? names[index] : "(not an outcome)");
}
} // namespace varnhold::drop

namespace varnhold {

namespace {

using drop::Outcome;
using test::ClientEnd;
using test::NetnsPair;
using test::TestListener;

// The bytes are in network order. An IPv4 address fills the first four and leaves the other twelve
// zero, which matters: a request with a byte set behind its IPv4 address counts as malformed. The
// text must be a valid literal of the given family, as the result of inet_pton is not looked at.
std::array<uint8_t, 16> address(int family, const char* text)
{
    std::array<uint8_t, 16> bytes{};
    inet_pton(family, text, bytes.data());
    return bytes;
}

// Ports are passed in host order and stored in network order, so a caller that changes a port
// afterwards has to apply htons itself.
drop::Connection connection(int family, const char* local, uint16_t localPort, const char* remote,
                            uint16_t remotePort, uint64_t cookie = 0)
{
    drop::Connection c;
    c.family = uint8_t(family);
    c.local = address(family, local);
    c.remote = address(family, remote);
    c.localPort = htons(localPort);
    c.remotePort = htons(remotePort);
    c.cookie = cookie;
    return c;
}

// A connection no socket has: the kernel finds nothing for it.
drop::Request nobodysRequest(uint32_t id)
{
    return drop::requestFor(connection(AF_INET, "198.51.100.1", 4000, "203.0.113.7", 4001, 0), id);
}

// Copies the struct's memory as it stands, which is the form the helper reads from its input. The
// copy is deep, so a temporary request may be passed.
QByteArray bytesOf(const drop::Request& request)
{
    return QByteArray(reinterpret_cast<const char*>(&request), sizeof request);
}

// A set update with `count` elements of its set's size: `elements`, or 1, 2, 3, ... in the last
// bytes of each.
QByteArray setUpdate(drop::SetOperation operation, drop::BlockSet set, uint32_t count,
                     QByteArray elements = {})
{
    drop::SetUpdate update;
    update.id = 5;
    update.operation = uint8_t(operation);
    // Auto-accept belongs to no set: its set number is 0 and its value travels in the flag, which
    // stays 0 for the other operations.
    update.set = operation == drop::SetOperation::AutoAccept ? 0 : uint8_t(set);
    update.flag = operation == drop::SetOperation::AutoAccept ? 1 : 0;
    update.count = count;
    const size_t size = drop::elementSize(update.set);
    // Taken before the loop, because the array stops being empty as soon as the first element is
    // appended.
    const bool given = !elements.isEmpty();
    for (uint32_t i = 1; !given && i <= count; ++i) {
        // Counts up in the last two bytes, high byte first: element 258 ends in 1, 2. Counting
        // from 1 keeps the elements distinct and not all zero up to 65535. The element size must
        // be at least two; with a count of 0 the loop does not run and the size goes unused.
        QByteArray element(qsizetype(size), '\0');
        element[qsizetype(size) - 2] = char(i >> 8);
        element[qsizetype(size) - 1] = char(i);
        elements += element;
    }
    return QByteArray(reinterpret_cast<const char*>(&update), sizeof update) + elements;
}

// A valid update of two ports, changed; its elements follow whatever its header says.
template <typename Change> QByteArray changedUpdate(Change&& change)
{
    // The header is copied out, handed to the caller's change and joined again with the untouched
    // elements. They begin at byte 16, so that number has to stay equal to the size of SetUpdate.
    const QByteArray valid = setUpdate(drop::SetOperation::Add, drop::BlockSet::LocalPort, 2);
    drop::SetUpdate update;
    // Copied and not cast, since the bytes of an array need not be aligned for the struct.
    std::memcpy(&update, valid.constData(), sizeof update);
    change(update);
    return QByteArray(reinterpret_cast<const char*>(&update), sizeof update) + valid.mid(16);
}

// Starts from a request that is valid in every field, so an answer other than NotFound comes from
// the one change made.
template <typename Change> QByteArray changed(Change&& change)
{
    drop::Request request = nobodysRequest(1);
    change(request);
    return bytesOf(request);
}

// The cookie is the kernel's own number for one socket; it tells apart sockets that share
// addresses and ports. 0 stands for a failed query.
uint64_t cookieOf(int fd)
{
    uint64_t cookie = 0;
    socklen_t length = sizeof cookie;
    return ::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &length) == 0 ? cookie : 0;
}

// A line of /proc/PID/status, without its name.
QByteArray statusField(pid_t pid, const char* name)
{
    // The result is empty when the process is gone, when it has no such line and when the line has
    // no value.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return {};
    // The colon is part of the match, so "Seccomp" does not pick up the line "Seccomp_filters:".
    // Trimming removes only the outer white space; tabs between several values stay, as in the
    // four user ids compared below.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(QByteArray(name) + ':'))
            return line.mid(qsizetype(std::strlen(name)) + 1).trimmed();
    return {};
}

// The helper started by hand, as anyone in the group may: arguments, environment and all.
class RawHelper {
public:
    bool start()
    {
        // Replaces the inherited environment: the helper sees these two variables, which act on
        // the loader and the allocator, and has to answer as usual all the same.
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral("/nonexistent.so"));
        environment.insert(QStringLiteral("MALLOC_CHECK_"), QStringLiteral("3"));
        process_.setProcessEnvironment(environment);
        // Neither argument means anything to the protocol; the tests expect the same answers as
        // without them.
        process_.start(QString::fromStdString(test::dropHelperPath()),
                       {QStringLiteral("--please"), QStringLiteral("/etc/shadow")});
        return process_.waitForStarted(5000);
    }
    ~RawHelper()
    {
        // Closing the channel gives the helper the end of its input. One that still runs after two
        // seconds is killed, and the last wait reaps it before the QProcess is destroyed.
        process_.closeWriteChannel();
        if (!process_.waitForFinished(2000))
            process_.kill();
        process_.waitForFinished(2000);
    }
    void write(const QByteArray& bytes)
    {
        process_.write(bytes);
        // QProcess only queues what is written, and no event loop runs here to send it.
        process_.waitForBytesWritten(2000);
    }
    // The next `count` answers, or fewer when they do not come within `timeoutMs`.
    std::vector<drop::Answer> answers(int count, int timeoutMs = 3000)
    {
        // One deadline for the whole call, so a helper that sends its answers piecemeal cannot
        // stretch the wait.
        QDeadlineTimer deadline(timeoutMs);
        while (process_.bytesAvailable() < qint64(count * sizeof(drop::Answer)) &&
               !deadline.hasExpired())
            process_.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
        std::vector<drop::Answer> got;
        // Takes whole answers only, and no more than asked for. Surplus bytes stay queued, which
        // lets a later call notice an answer that should not have come.
        while (int(got.size()) < count &&
               process_.bytesAvailable() >= qint64(sizeof(drop::Answer))) {
            drop::Answer answer;
            process_.read(reinterpret_cast<char*>(&answer), sizeof answer);
            got.push_back(answer);
        }
        return got;
    }
    // The state as QProcess last saw it: an exit shows only after a wait, such as the one in
    // answers(), has handled it.
    bool running() const { return process_.state() == QProcess::Running; }
    qint64 pid() const { return process_.processId(); }

private:
    QProcess process_;
};

} // namespace

// All tests share one namespace pair, entered before the first and left after the last, so each
// helper started in between inherits this thread's namespace. Each test starts a helper of its
// own; RawHelper is used to send arbitrary bytes, DropHelper to go the way the program does.
class DropHelperTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void answersEveryRequestAndStaysUp_data();
    void answersEveryRequestAndStaysUp();
    void dropsOnlyTheNamedTcpConnection();
    void keepsOnlyItsRight();
    void diedHelperIsStartedAgain();
    void onlyItsSystemCallsAreAllowed_data();
    void onlyItsSystemCallsAreAllowed();

private:
    NetnsPair pair_;
    // Set once by initTestCase; when it is false, notReady_ takes the reason.
    bool ready_ = false;
    QString notReady_;
};

void DropHelperTest::initTestCase()
{
    // A failure here keeps QtTest from running any of the test functions, none of which makes
    // sense in a build without the helper.
    QVERIFY2(QFile::exists(QString::fromStdString(test::dropHelperPath())),
             "the build has no drop helper");
    // A pair that cannot be set up is only noted, not failed, because part of the tests can do
    // without it.
    ready_ = pair_.setUpAndEnter(&notReady_);
}

void DropHelperTest::cleanupTestCase()
{
    pair_.leave();
}

void DropHelperTest::answersEveryRequestAndStaysUp_data()
{
    // Each row holds the raw input and the outcomes expected for it in order; the length of the
    // list is also the number of answers waited for.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QList<Outcome>>("expected");
    const QByteArray valid = bytesOf(nobodysRequest(1));
    // A set update changes the block table of the helper's namespace: the pair's own.
    const Outcome applied = test::haveNetAdmin() ? Outcome::Applied : Outcome::NotPermitted;
    using drop::BlockSet;
    using drop::SetOperation;

    QTest::newRow("well-formed, no such connection") << valid << QList{Outcome::NotFound};
    // The stream has no message borders, so the helper must find the second request by size alone.
    QTest::newRow("two in one write")
        << valid + valid << QList{Outcome::NotFound, Outcome::NotFound};
    QTest::newRow("IPv4-mapped IPv6")
        << bytesOf(drop::requestFor(
               connection(AF_INET6, "::ffff:198.51.100.1", 4000, "::ffff:203.0.113.7", 4001), 1))
        << QList{Outcome::NotFound};
    QTest::newRow("native IPv6") << bytesOf(drop::requestFor(connection(AF_INET6, "2001:db8::1",
                                                                        4000, "2001:db8::7", 4001),
                                                             1))
                                 << QList{Outcome::NotFound};
    QTest::newRow("junk") << QByteArray("GET / HTTP/1.0\r\n\r\n") << QList{Outcome::Malformed};
    // A run of junk earns a single answer, however many requests would fit in it.
    QTest::newRow("4 KiB of junk") << QByteArray(4096, '\xff') << QList{Outcome::Malformed};
    QTest::newRow("oversized: trailing bytes")
        << valid + QByteArray(7, 'x') << QList{Outcome::NotFound, Outcome::Malformed};
    // The input stays open after these 20 bytes, so the answer must come from the helper giving up
    // on the rest, within the three seconds answers() waits.
    QTest::newRow("short: cut off and silent") << valid.left(20) << QList{Outcome::Malformed};
    // The helper has to find the start of the valid request behind 13 stray bytes.
    QTest::newRow("junk before a request")
        << QByteArray(13, 'x') + valid << QList{Outcome::Malformed, Outcome::NotFound};
    QTest::newRow("wrong magic") << changed([](drop::Request& r) { r.magic = ~r.magic; })
                                 << QList{Outcome::Malformed};
    QTest::newRow("family AF_UNIX")
        << changed([](drop::Request& r) { r.family = AF_UNIX; }) << QList{Outcome::Malformed};
    QTest::newRow("family 255") << changed([](drop::Request& r) { r.family = 255; })
                                << QList{Outcome::Malformed};
    QTest::newRow("reserved byte set")
        << changed([](drop::Request& r) { r.reserved[2] = 1; }) << QList{Outcome::Malformed};
    QTest::newRow("trailing reserved byte set")
        << changed([](drop::Request& r) { r.reserved2[3] = 1; }) << QList{Outcome::Malformed};
    QTest::newRow("IPv4 with bytes behind its address")
        << changed([](drop::Request& r) { r.remote[15] = 1; }) << QList{Outcome::Malformed};
    // Refused and not Malformed: the request has the right form, but what it names is not a
    // connection between two ends.
    QTest::newRow("remote port 0: a listener's row")
        << changed([](drop::Request& r) { r.remotePort = 0; }) << QList{Outcome::Refused};
    QTest::newRow("local port 0") << changed([](drop::Request& r) { r.localPort = 0; })
                                  << QList{Outcome::Refused};
    QTest::newRow("unspecified remote address")
        << changed([](drop::Request& r) { std::memset(r.remote, 0, sizeof r.remote); })
        << QList{Outcome::Refused};
    QByteArray magics;
    // Fourteen times four bytes, 56 in all, where each group looks like the start of a request.
    // One answer is expected, not fourteen.
    for (int i = 0; i < 14; ++i)
        magics.append(reinterpret_cast<const char*>(&drop::RequestMagic), 4);
    QTest::newRow("nothing but magic") << magics << QList{Outcome::Malformed};

    // The length is spelled out because the addresses contain zero bytes, at which a plain C
    // string would end.
    QTest::newRow("set: replace IPv4 addresses")
        << setUpdate(SetOperation::Replace, BlockSet::RemoteIPv4, 2,
                     QByteArray("\xcb\x00\x71\x07\xcb\x00\x71\x08", 8))
        << QList{applied};
    QTest::newRow("set: add and remove the most elements at once")
        << setUpdate(SetOperation::Add, BlockSet::RemoteIPv6, drop::MaxSetElements) +
               setUpdate(SetOperation::Remove, BlockSet::RemoteIPv6, drop::MaxSetElements)
        << QList{applied, applied};
    // Removing elements that are absent counts as applied, and the request behind the update must
    // still be read from its first byte.
    QTest::newRow("set: remove what it does not hold, then a request")
        << setUpdate(SetOperation::Remove, BlockSet::LocalPort, 3) + valid
        << QList{applied, Outcome::NotFound};
    QTest::newRow("set: auto-accept")
        << setUpdate(SetOperation::AutoAccept, {}, 0) << QList{applied};
    QTest::newRow("set: one element too many")
        << setUpdate(SetOperation::Add, BlockSet::RemotePort, drop::MaxSetElements + 1)
        << QList{Outcome::Malformed};
    // An unknown set gives no element size to skip by, yet the helper must still find the request
    // that follows the two elements.
    QTest::newRow("set: unknown set, then a request")
        << changedUpdate([](drop::SetUpdate& u) { u.set = 9; }) + valid
        << QList{Outcome::Malformed, Outcome::NotFound};
    QTest::newRow("set: unknown operation")
        << changedUpdate([](drop::SetUpdate& u) { u.operation = 0; }) << QList{Outcome::Malformed};
    // The count is still 2 from the valid update, while auto-accept takes no elements.
    QTest::newRow("set: auto-accept with elements") << changedUpdate([](drop::SetUpdate& u) {
        u.set = 0;
        u.operation = uint8_t(SetOperation::AutoAccept);
    }) << QList{Outcome::Malformed};
    QTest::newRow("set: reserved byte set")
        << changedUpdate([](drop::SetUpdate& u) { u.reserved = 1; }) << QList{Outcome::Malformed};
    // The header is 16 bytes; of the 4 x 4 = 16 bytes of addresses it announces, only 10 follow.
    QTest::newRow("set: elements cut short")
        << setUpdate(SetOperation::Add, BlockSet::RemoteIPv4, 4).left(16 + 10)
        << QList{Outcome::Malformed};
}

void DropHelperTest::answersEveryRequestAndStaysUp()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QList<Outcome>, expected);
    // Only the set rows change a block table, so they alone ask for the pair. A new row that
    // updates a set must therefore carry the "set:" prefix.
    if (QByteArray(QTest::currentDataTag()).startsWith("set:"))
        REQUIRE_NAMESPACES();
    RawHelper helper;
    QVERIFY(helper.start());
    helper.write(bytes);
    const std::vector<drop::Answer> answers = helper.answers(int(expected.size()));
    QCOMPARE(answers.size(), size_t(expected.size()));
    for (qsizetype i = 0; i < expected.size(); ++i) {
        QCOMPARE(answers[size_t(i)].magic, drop::AnswerMagic);
        QCOMPARE(answers[size_t(i)].outcome, expected[i]);
    }
    // No answer beyond the expected ones: a helper that answered one input twice would be a step
    // ahead from here on.
    QVERIFY(helper.answers(1, 50).empty());

    // Still up, and in step: the next request gets its own answer.
    helper.write(bytesOf(nobodysRequest(77)));
    const std::vector<drop::Answer> next = helper.answers(1);
    QCOMPARE(next.size(), size_t(1));
    QCOMPARE(next.front().id, 77u);
    QCOMPARE(next.front().outcome, Outcome::NotFound);
    QVERIFY(helper.running());
}

void DropHelperTest::dropsOnlyTheNamedTcpConnection()
{
    REQUIRE_NAMESPACES();
    if (!test::haveNetAdmin())
        QSKIP("this process has no CAP_NET_ADMIN to give the helper");
    test::OneConnection connected;
    QString why;
    QVERIFY2(connected.open(pair_, &why), qPrintable(why));
    const TestListener& listener = connected.listener;
    const int client = connected.client;
    const int accepted = connected.accepted;
    // A UDP socket with the very addresses and ports of the connection.
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Closes the socket also when a failed check returns early.
    const auto closeUdp = qScopeGuard([udp] { ::close(udp); });
    sockaddr_in local{AF_INET, htons(139), {}, {}};
    sockaddr_in remote{AF_INET, htons(1025), {}, {}};
    inet_pton(AF_INET, NetnsPair::LocalAddress, &local.sin_addr);
    inet_pton(AF_INET, NetnsPair::RemoteAddress, &remote.sin_addr);
    // UDP and TCP have separate port spaces, so this bind works beside the TCP listener on port
    // 139.
    QVERIFY(::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0);
    QVERIFY(::connect(udp, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0);

    DropHelper helper(test::dropHelperPath());
    // The accepted socket is the local end of the connection, the one the helper is to destroy, so
    // the cookie is taken from it and not from the client.
    const drop::Connection named = connection(AF_INET, NetnsPair::LocalAddress, 139,
                                              NetnsPair::RemoteAddress, 1025, cookieOf(accepted));
    int error = 0;
    // A connection that does not exist, with the listener's cookie: the kernel hands over the
    // listener of its local port (and would destroy it), and the helper refuses.
    drop::Connection listenerCookie = named;
    listenerCookie.remotePort = htons(1099);
    listenerCookie.cookie = cookieOf(listener.fd());
    QCOMPARE(helper.drop(listenerCookie, error), Outcome::Refused);
    // The connection's own addresses with the listener's cookie: the kernel finds the
    // connection, whose cookie is another.
    listenerCookie.remotePort = named.remotePort;
    QCOMPARE(helper.drop(listenerCookie, error), Outcome::NotFound);
    // The UDP socket's cookie: no TCP socket has it.
    drop::Connection udpCookie = named;
    udpCookie.cookie = cookieOf(udp);
    QCOMPARE(helper.drop(udpCookie, error), Outcome::NotFound);
    // The listener by its own row.
    drop::Connection listenerRow = connection(AF_INET, "0.0.0.0", 139, "0.0.0.0", 0);
    QCOMPARE(helper.drop(listenerRow, error), Outcome::Refused);
    // After four attempts with a wrong cookie or a listener's row, the real connection must still
    // stand.
    QCOMPARE(test::waitForClientEnd(client, 100), ClientEnd::StillOpen);

    QCOMPARE(helper.drop(named, error), Outcome::Dropped);
    QCOMPARE(error, 0);
    QCOMPARE(test::waitForClientEnd(client), ClientEnd::Reset);
    // The same request again finds nothing, so a connection already gone is not reported as
    // dropped a second time.
    QCOMPARE(helper.drop(named, error), Outcome::NotFound);
    // The listener and the UDP socket are untouched.
    const int second = pair_.openRemoteClient(139, 1026, &why);
    // A new client from another port gets through only if the listener still accepts.
    QVERIFY2(second >= 0, qPrintable(why));
    test::closeWithReset(second);
    // A destroyed UDP socket would have lost its peer, and a send without an address would fail.
    QCOMPARE(::send(udp, "x", 1, 0), ssize_t(1));
}

void DropHelperTest::keepsOnlyItsRight()
{
    // A descriptor of this process that is not close-on-exec must not reach the helper.
    const int leaked = ::open("/dev/null", O_RDONLY);
    const auto closeLeaked = qScopeGuard([leaked] { ::close(leaked); });
    DropHelper helper(test::dropHelperPath());
    QVERIFY(helper.start());
    // Once it answers, it has given up what it does not need.
    int error = 0;
    QCOMPARE(helper.drop(drop::Connection{}, error), Outcome::Malformed);
    const pid_t pid = helper.pid();

    // CAP_NET_ADMIN is capability number 12, so its mask is 1 << 12, or 1000 in hexadecimal. A
    // helper started without it has nothing to keep.
    const QByteArray expectedPermitted =
        test::haveNetAdmin() ? "0000000000001000" : "0000000000000000";
    QCOMPARE(statusField(pid, "CapPrm"), expectedPermitted);
    // The right is permitted but not in effect between requests: the helper has to raise it for
    // the moment it needs it.
    QCOMPARE(statusField(pid, "CapEff"), QByteArray("0000000000000000"));
    QCOMPARE(statusField(pid, "CapInh"), QByteArray("0000000000000000"));
    QCOMPARE(statusField(pid, "CapAmb"), QByteArray("0000000000000000"));
    QCOMPARE(statusField(pid, "NoNewPrivs"), QByteArray("1"));
#if !defined(__SANITIZE_ADDRESS__)
    // Its seccomp filter is in place (2: filter mode).
    QCOMPARE(statusField(pid, "Seccomp"), QByteArray("2"));
#endif
    if (::getuid() == 0) {
        // Real, effective, saved and file system user: all four must have changed, since a saved
        // id of root would let the process return to it.
        QCOMPARE(statusField(pid, "Uid"), QByteArray("65534\t65534\t65534\t65534"));
        QCOMPARE(statusField(pid, "Groups"), QByteArray());
    }
    QFile environment(QStringLiteral("/proc/%1/environ").arg(pid));
    QVERIFY(environment.open(QIODevice::ReadOnly));
    QCOMPARE(environment.readAll(), QByteArray());
    // Standard input and output (its socket) and standard error, nothing else yet.
    const QStringList descriptors =
        QDir(QStringLiteral("/proc/%1/fd").arg(pid))
            .entryList(QDir::NoDotAndDotDot | QDir::AllEntries, QDir::Name);
    // The descriptor opened above would show up here as a further entry.
    QCOMPARE(descriptors, (QStringList{"0", "1", "2"}));
}

void DropHelperTest::diedHelperIsStartedAgain()
{
    DropHelper helper(test::dropHelperPath());
    int error = 0;
    // The first call to drop() starts the helper, so there is a pid to kill afterwards.
    QCOMPARE(helper.drop(drop::Connection{}, error), Outcome::Malformed);
    const pid_t first = helper.pid();
    QVERIFY(first > 0);
    QCOMPARE(::kill(first, SIGKILL), 0);
    // A killed child stays a zombie until its parent reaps it. Waiting for that state makes sure
    // the next request meets a helper that is dead, not one still dying.
    QTRY_VERIFY(statusField(first, "State").startsWith('Z'));
    const drop::Request request = nobodysRequest(1);
    drop::Connection nobodys;
    Outcome refusal;
    // Turns the request back into the Connection that drop() takes; refusal is not read when the
    // check succeeds.
    QVERIFY(drop::checkRequest(request, nobodys, refusal));
    QCOMPARE(helper.drop(nobodys, error), Outcome::NotFound);
    QVERIFY(helper.pid() > 0);
    QVERIFY(helper.pid() != first);

    // A helper that is not there is a helper without the right.
    DropHelper missing(test::dropHelperPath() + ".missing");
    QCOMPARE(missing.drop(nobodys, error), Outcome::NotPermitted);
    // The caller can tell a missing program from a helper that lacks the right only by this error,
    // as the outcome is the same.
    QCOMPARE(error, ENOENT);
    QCOMPARE(missing.pid(), -1);
}

void DropHelperTest::onlyItsSystemCallsAreAllowed_data()
{
    // A call, made by a child process under the helper's filter; whether it lives through it.
    QTest::addColumn<int>("call");
    // The numbers select the cases of the switch in the test function, so a new row needs a case
    // there.
    QTest::addColumn<bool>("allowed");
    QTest::newRow("write to a pipe") << 0 << true;
    QTest::newRow("a sock_diag socket") << 1 << true;
    QTest::newRow("a netfilter socket") << 6 << true;
    QTest::newRow("a routing socket") << 7 << false;
    QTest::newRow("open a file") << 2 << false;
    QTest::newRow("an IPv4 socket") << 3 << false;
    QTest::newRow("start a program") << 4 << false;
    QTest::newRow("change its user") << 5 << false;
}

// Each row forks a child that puts itself under the filter and makes one call. The parent judges
// by the wait status: exit code 0 for an allowed call, death by SIGSYS for a forbidden one.
void DropHelperTest::onlyItsSystemCallsAreAllowed()
{
    QFETCH(int, call);
    QFETCH(bool, allowed);
    int pipe[2];
    QCOMPARE(::pipe(pipe), 0);
    // A seccomp filter cannot be taken off again, so it goes on a child and not on the test
    // process.
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // Straight to the kernel: a sanitizer's _exit would check for leaks first.
        const auto leave = [](int code) { ::syscall(SYS_exit_group, code); };
        ::close(pipe[0]);
        // Without privileges the kernel accepts a filter only after no_new_privs is set, hence the
        // order. Code 3 sets a failed setup apart from a failed call, which gives 1.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !helper::confineSystemCalls())
            leave(3);
        switch (call) {
        case 0:
            // The child has closed its read end, but the parent keeps its own open until after
            // waitpid; otherwise this write would end in SIGPIPE.
            leave(::write(pipe[1], "x", 1) == 1 ? 0 : 1);
            break;
        case 1:
            leave(::socket(AF_NETLINK, SOCK_RAW, NETLINK_SOCK_DIAG) >= 0 ? 0 : 1);
            break;
        // The forbidden calls leave their result unread: the child should not live to see it.
        case 2:
            ::syscall(SYS_openat, AT_FDCWD, "/etc/hostname", O_RDONLY);
            break;
        case 3:
            ::syscall(SYS_socket, AF_INET, SOCK_STREAM, 0);
            break;
        case 4: {
            char* const arguments[] = {const_cast<char*>("/bin/true"), nullptr};
            ::syscall(SYS_execve, "/bin/true", arguments, nullptr);
            break;
        }
        case 5:
            ::syscall(SYS_setuid, 0);
            break;
        case 6:
            leave(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER) >= 0 ? 0 : 1);
            break;
        // Differs from the two allowed netlink sockets only in the protocol, so the filter has to
        // look at that argument and not just at the family.
        case 7:
            ::syscall(SYS_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
            break;
        }
        // Reached only when a call that should have been fatal has returned; the parent then sees
        // a normal exit instead of SIGSYS and fails the row.
        leave(1);
    }
    ::close(pipe[1]);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    ::close(pipe[0]);
    if (allowed) {
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0,
                 qPrintable(QString::number(status)));
    } else {
        QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS,
                 qPrintable(QString::number(status)));
    }
}

} // namespace varnhold

QTEST_MAIN(varnhold::DropHelperTest)
#include "test_drophelper.moc"
