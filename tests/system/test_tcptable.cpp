/*
 * Reads and drops real TCP connections over a pair of network namespaces, and feeds the netlink
 * parser with hand-made bytes. The namespace tests run inside the local one: a listener there
 * takes a client opened on the remote side, TcpTable lists the connection, and a drop goes through
 * a DropHelper and is judged by what the client then sees. The parser tests build messages byte by
 * byte with the small builders below and need no namespaces or rights, so they run even where the
 * pair cannot be made. The pair is made once, before the tests, and shared, so each of them has to
 * leave ports such as 139 and 1025 free for the next.
 */
#include "NetnsPair.h"
#include "TestSupport.h"
#include "core/modNetstat.h"
#include "core/platform/DropHelper.h"
#include "core/platform/NetlinkParse.h"
#include "core/platform/TcpTable.h"

#include <QScopeGuard>
#include <QTest>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <limits>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <set>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>

// QFETCH and addColumn carry their values in a QVariant, which needs these declarations. Qt
// requires them at global scope, hence their place before the namespace opens.
Q_DECLARE_METATYPE(varnhold::TcpRow)
Q_DECLARE_METATYPE(varnhold::netlink::DumpStatus)
Q_DECLARE_METATYPE(varnhold::netlink::AckStatus)
Q_DECLARE_METATYPE(varnhold::test::TestListener::Family)

namespace varnhold {

// QCOMPARE finds this overload through the enum's own namespace and prints its text when a
// comparison fails. Without it a failure would not say which result came back.
char* toString(DropResult result)
{
    // Qt Test frees the text with delete[], so it must be a qstrdup copy. The copy is made before
    // the temporary behind qPrintable is gone.
    return qstrdup(qPrintable(dropResultText(result)));
}

namespace test {
// Stands in the namespace of ClientEnd, because argument-dependent lookup searches there.
char* toString(ClientEnd end)
{
    // Indexed by the enumerator's value, so the order here must follow the enum's, and a new
    // enumerator needs a name here or the index runs past the array.
    static const char* const names[] = {"Reset", "Closed", "StillOpen"};
    return qstrdup(names[int(end)]);
}
} // namespace test

namespace {

using test::ClientEnd;
using test::TestListener;

// The result is in network byte order, the form in which the rows hold addresses, so the two
// compare without conversion.
uint32_t ipv4(const char* text)
{
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

// The rows that name a connection between `remote`:`remotePort` (by default the remote host's
// IPv4 address) and local `localPort`.
std::vector<TcpRow> connectionRows(const std::vector<TcpRow>& rows, uint16_t localPort,
                                   uint16_t remotePort,
                                   const QString& remote = test::NetnsPair::RemoteAddress)
{
    // Ports in a row are in network byte order while the callers pass host order, so each is
    // turned with ntohs before comparing. The listener on the same local port is left out by its
    // state.
    std::vector<TcpRow> found;
    for (const TcpRow& row : rows)
        if (row.state != TcpListen && RemoteIPText(row) == remote &&
            ntohs(row.remotePort) == remotePort && ntohs(row.localPort) == localPort)
            found.push_back(row);
    return found;
}

// Callers use the size of the result too: exactly one row is expected for a listener, whichever
// family it was opened with.
std::vector<TcpRow> listenerRows(const std::vector<TcpRow>& rows, uint16_t localPort)
{
    std::vector<TcpRow> found;
    for (const TcpRow& row : rows)
        if (row.state == TcpListen && ntohs(row.localPort) == localPort)
            found.push_back(row);
    return found;
}

// Hand-made sock_diag replies.
constexpr uint8_t KernelNewSynRecv = 12;
// The parser tests pass this same sequence and port id to the parser as those of the request. A
// message built with others, such as Sequence - 1, stands for an answer to somebody else and must
// be skipped.
constexpr uint32_t Sequence = 7;
constexpr uint32_t PortId = 4242;

// Netlink starts messages and attributes on 4-byte boundaries. The zero bytes added here keep
// whatever is appended next where a parser looks for it; sizes already divisible by 4 stay as they
// are.
QByteArray padded(QByteArray bytes)
{
    while (bytes.size() % 4 != 0)
        bytes.append('\0');
    return bytes;
}

// Builds one complete netlink message, so that datagrams can be made by joining results with +.
// The defaults are those of a dump's answer to the expected request.
QByteArray message(uint16_t type, const QByteArray& payload, uint16_t flags = NLM_F_MULTI,
                   uint32_t sequence = Sequence, uint32_t portId = PortId)
{
    // The length counts the 16-byte header and the payload but not the padding behind it: a 5-byte
    // payload gives a length of 21 in 24 bytes.
    nlmsghdr header{uint32_t(NLMSG_HDRLEN + payload.size()), type, flags, sequence, portId};
    return padded(QByteArray(reinterpret_cast<const char*>(&header), sizeof header) + payload);
}

// One routing attribute with its padding. As in a message, the stored length leaves the padding
// out: one byte of data gives RTA_LENGTH 5 and takes 8 bytes.
QByteArray attribute(uint16_t type, const QByteArray& data)
{
    rtattr header{uint16_t(RTA_LENGTH(data.size())), type};
    return padded(QByteArray(reinterpret_cast<const char*>(&header), sizeof header) + data);
}

// The attribute that tells a V6ONLY listener on :: from a dual-stack one. The parser cases use it
// both ways and also leave it out.
QByteArray v6Only(bool on)
{
    return attribute(INET_DIAG_SKV6ONLY, QByteArray(1, on ? '\1' : '\0'));
}

// An inet_diag_msg for a socket of `family` (addresses in that family's text form), followed
// by `attributes` (an INET_DIAG_SHUTDOWN attribute, as the kernel always sends, by default).
QByteArray socketPayload(uint8_t family, uint8_t state, const char* local, uint16_t localPort,
                         const char* remote, uint16_t remotePort, uint64_t cookie = 1,
                         const QByteArray& attributes = attribute(INET_DIAG_SHUTDOWN,
                                                                  QByteArray(1, '\0')))
{
    // Starting from zeros matters: for AF_INET, inet_pton fills just the first 4 of the 16 address
    // bytes, and the interface, user and inode stay 0 unless onInterface or ownedBy sets them.
    inet_diag_msg socket{};
    socket.idiag_family = family;
    socket.idiag_state = state;
    socket.id.idiag_sport = htons(localPort);
    socket.id.idiag_dport = htons(remotePort);
    inet_pton(family, local, socket.id.idiag_src);
    inet_pton(family, remote, socket.id.idiag_dst);
    // The 64-bit cookie travels as two 32-bit halves, the low one first: 0x1122334455667788
    // becomes 0x55667788 and then 0x11223344. Swapped halves would give a row a cookie that names
    // no socket.
    socket.id.idiag_cookie[0] = uint32_t(cookie);
    socket.id.idiag_cookie[1] = uint32_t(cookie >> 32);
    return QByteArray(reinterpret_cast<const char*>(&socket), sizeof socket) + attributes;
}

// Wraps a socket payload in a message of the type that the parser reads as a socket. Flags,
// sequence and port id can be changed to make interrupted or foreign answers.
QByteArray diag(const QByteArray& payload, uint16_t flags = NLM_F_MULTI,
                uint32_t sequence = Sequence, uint32_t portId = PortId)
{
    return message(TCPDIAG_GETSOCK, payload, flags, sequence, portId);
}

// The plain connection that many cases start from. It takes 96 bytes: 16 of netlink header, 72 of
// inet_diag_msg and 8 of the shutdown attribute. The cut and length cases below rest on that size.
QByteArray established()
{
    return diag(socketPayload(AF_INET, TCP_ESTABLISHED, "198.51.100.1", 139, "203.0.113.7", 1025));
}

// Ends a dump. The code is 0 for success or a negative errno, as the kernel sends it; the parser
// reports it as a positive number.
QByteArray done(int code)
{
    return message(NLMSG_DONE, QByteArray(reinterpret_cast<const char*>(&code), sizeof code));
}

// An NLMSG_ERROR message, which is also how the kernel acknowledges a request: code 0 means
// success. It is 36 bytes long, 16 of header and 20 of nlmsgerr, and is not part of a multipart
// answer, so its flags are 0.
QByteArray failure(int code, uint32_t sequence = Sequence)
{
    nlmsgerr body{code, {}};
    return message(NLMSG_ERROR, QByteArray(reinterpret_cast<const char*>(&body), sizeof body), 0,
                   sequence);
}

// Overwrites the first four bytes, which in a message are its whole length field. In an attribute
// they cover the 16-bit length and the 16-bit type after it, so on a little-endian machine a small
// value also sets the type to 0.
QByteArray withLength(QByteArray bytes, uint32_t length)
{
    std::memcpy(bytes.data(), &length, sizeof length);
    return bytes;
}

// The socket as bound to interface `index`.
QByteArray onInterface(QByteArray payload, uint32_t index)
{
    // Patches the finished bytes in place; memcpy is used because a QByteArray promises no
    // alignment for the structure. The payload must start with a whole inet_diag_msg.
    std::memcpy(payload.data() + offsetof(inet_diag_msg, id.idiag_if), &index, sizeof index);
    return payload;
}

// The socket as held by user `uid` under inode `inode`.
QByteArray ownedBy(QByteArray payload, uint32_t uid, uint32_t inode)
{
    std::memcpy(payload.data() + offsetof(inet_diag_msg, idiag_uid), &uid, sizeof uid);
    std::memcpy(payload.data() + offsetof(inet_diag_msg, idiag_inode), &inode, sizeof inode);
    return payload;
}

// The row that the parser should make of a socket. The state is the table's own number, such as
// TcpEstablished, not the kernel's, and user and inode stay as makeRow sets them; a case that
// needs others changes the row afterwards.
TcpRow expectedRow(uint32_t state, const char* local, uint16_t localPort, const char* remote,
                   uint16_t remotePort, bool mapped, uint64_t cookie, uint32_t interfaceIndex = 0)
{
    TcpRow row = test::makeRow(state, local, localPort, remote, remotePort);
    row.mapped = mapped;
    row.cookie = cookie;
    row.interfaceIndex = interfaceIndex;
    return row;
}

// An order for sorting two reads of the same sockets. User, inode and interface are left out,
// which does not weaken the test, since the sorted rows are then compared whole with ==.
auto rowKey(const TcpRow& row)
{
    return std::tuple(row.state, row.family, row.localAddr, row.localAddr6, row.localPort,
                      row.remoteAddr, row.remoteAddr6, row.remotePort, row.mapped, row.cookie);
}

} // namespace

// The tests that open sockets begin with REQUIRE_NAMESPACES and work in the shared pair; those
// that parse bytes use no member at all. Keep new tests on one side or the other, so that the
// parser stays tested where no namespace can be made.
class TcpTableTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void readsRemoteConnection_data();
    void readsRemoteConnection();
    void dropResetsRemoteClient_data();
    void dropResetsRemoteClient();
    void dropSparesLaterConnectionWithSameAddresses();
    void helperWithoutTheRightCannotDrop();
    void readsEveryConnection();
    void perFamilyReadMatchesSingleWalk();
    void boundOnlySocketIsNoRow();

    void parseDatagram_data();
    void parseDatagram();
    void parseSurvivesEveryCutAndCorruption();
    void parseAck_data();
    void parseAck();

private:
    // Set up in initTestCase and left in cleanupTestCase. Between the two, sockets opened directly
    // by a test belong to the local namespace.
    test::NetnsPair pair_;
    // True once the pair exists and this process is inside the local namespace; notReady_ holds
    // the reason otherwise, which becomes the skip message.
    bool ready_ = false;
    QString notReady_;
    // Kept apart from ready_, so that a host without IPv6 loses just the IPv6 cases and still runs
    // the IPv4 ones.
    bool ipv6Ready_ = false;
    QString notReadyIpv6_;
};

// Tests that need the namespace pair skip when it could not be made.
#define REQUIRE_NAMESPACES()                                                                       \
    do {                                                                                           \
        if (!ready_)                                                                               \
            QSKIP(qPrintable(notReady_));                                                          \
    } while (false)
#define REQUIRE_IPV6_FOR(address)                                                                  \
    do {                                                                                           \
        if (address.contains(QLatin1Char(':')) && !ipv6Ready_)                                     \
            QSKIP(qPrintable(notReadyIpv6_));                                                      \
    } while (false)

// Records failures instead of skipping: QSKIP in initTestCase would skip the whole class, the
// parser tests included.
void TcpTableTest::initTestCase()
{
    ready_ = pair_.setUp(&notReady_);
    if (ready_ && !pair_.enterLocal()) {
        ready_ = false;
        notReady_ = QStringLiteral("cannot enter the local namespace");
    }
    // IPv6 is tried last, and only in a working pair, because its addresses are added to the links
    // that the set-up made.
    ipv6Ready_ = ready_ && pair_.addIpv6(&notReadyIpv6_);
}

// Qt Test calls this even when the pair could not be made or entered, so leave() also runs in
// those cases.
void TcpTableTest::cleanupTestCase()
{
    pair_.leave();
}

void TcpTableTest::boundOnlySocketIsNoRow()
{
    // A socket that only called bind() is no connection (newer kernels report it as a state of
    // its own); it must never be listed, alerted or dropped.
    REQUIRE_NAMESPACES();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(fd >= 0);
    // A failed QVERIFY or QCOMPARE returns from the test at once, so the descriptor is closed by a
    // guard and not at the end of the function.
    const auto closeSocket = qScopeGuard([fd] { ::close(fd); });
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(4444);
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Both ways of asking the kernel are tried, since a filter on states could be right in one
    // request and wrong in the other.
    for (TcpTable::DumpMode mode : {TcpTable::DumpMode::SingleWalk, TcpTable::DumpMode::PerFamily}) {
        TcpTable table(mode);
        std::vector<TcpRow> rows;
        QString why;
        QVERIFY2(table.read(rows, &why), qPrintable(why));
        for (const TcpRow& row : rows)
            QVERIFY2(ntohs(row.localPort) != 4444, "a bound-only socket was read as a row");
    }
}

// Each row names the listener's family, the address the client dials from, the local address it
// reaches, and whether the row should be marked as mapped. An IPv4 client on a dual-stack listener
// is held by an IPv6 socket under ::ffff: addresses, yet must be listed as IPv4; an IPv6 client on
// the same listener is not mapped.
void TcpTableTest::readsRemoteConnection_data()
{
    QTest::addColumn<TestListener::Family>("family");
    QTest::addColumn<QString>("remote");
    QTest::addColumn<QString>("local");
    QTest::addColumn<bool>("mapped");
    using F = TestListener::Family;
    QTest::newRow("IPv4 listener") << F::IPv4 << "203.0.113.7"
                                   << "198.51.100.1" << false;
    QTest::newRow("dual-stack listener on ::") << F::DualStack << "203.0.113.7"
                                               << "198.51.100.1" << true;
    QTest::newRow("IPv6 to a dual-stack listener") << F::DualStack << "2001:db8:2::7"
                                                   << "2001:db8:1::1" << false;
    QTest::newRow("IPv6 listener") << F::IPv6 << "2001:db8:2::7"
                                   << "2001:db8:1::1" << false;
    QTest::newRow("IPv6 link-local") << F::IPv6 << "fe80::7"
                                     << "fe80::1" << false;
}

void TcpTableTest::readsRemoteConnection()
{
    REQUIRE_NAMESPACES();
    QFETCH(TestListener::Family, family);
    QFETCH(QString, remote);
    QFETCH(QString, local);
    QFETCH(bool, mapped);
    REQUIRE_IPV6_FOR(remote);
    TestListener listener;
    QString why;
    QVERIFY2(listener.listen(139, family, &why), qPrintable(why));
    const int client = pair_.openRemoteClientFrom(qPrintable(remote), 139, 1025, &why);
    QVERIFY2(client >= 0, qPrintable(why));
    // An ordinary close can leave the connection in TIME_WAIT, and the next data row opens its
    // client with the same ports, 1025 to 139.
    const auto closeClient = qScopeGuard([client] { test::closeWithReset(client); });
    // Accepting comes before the read: until then the connection waits in the listener's queue
    // with no inode of its own, and the checks of inode and user further down would fail.
    QVERIFY(listener.accept() >= 0);

    TcpTable table;
    std::vector<TcpRow> rows;
    QVERIFY2(table.read(rows, &why), qPrintable(why));

    const std::vector<TcpRow> connections = connectionRows(rows, 139, 1025, remote);
    QCOMPARE(connections.size(), size_t(1));
    const TcpRow& connection = connections.front();
    const bool ipv6 = remote.contains(QLatin1Char(':'));
    QCOMPARE(connection.family, ipv6 ? IpFamily::IPv6 : IpFamily::IPv4);
    QCOMPARE(connection.state, uint32_t(TcpEstablished));
    // A row fills the address field of its own family and leaves the other zero, so a reader has
    // to look at the family first. The IPv4 field is checked to be 0 here for that reason.
    if (ipv6) {
        Ipv6Address expected{};
        inet_pton(AF_INET6, qPrintable(local), expected.data());
        QVERIFY(connection.localAddr6 == expected);
        QCOMPARE(connection.localAddr, 0u);
    } else {
        QCOMPARE(connection.localAddr, ipv4(qPrintable(local)));
    }
    QCOMPARE(connection.mapped, mapped);
    QCOMPARE(ntohs(connection.localPort), uint16_t(139));
    QCOMPARE(ntohs(connection.remotePort), uint16_t(1025));
    QVERIFY(connection.cookie != 0);
    // Accepted by this process: its socket has an inode, and this process's user.
    QVERIFY(connection.inode != 0);
    QCOMPARE(connection.uid, uint32_t(geteuid()));
    // A link-local connection is bound to its link; nothing else is.
    QCOMPARE(connection.interfaceIndex,
             remote.startsWith(QLatin1String("fe80:")) ? if_nametoindex("veth-local") : 0u);

    // A dual-stack listener is one IPv4 row on 0.0.0.0, a V6ONLY one an IPv6 row on ::.
    using F = TestListener::Family;
    // The same read also has to show the listener, once. One socket that serves two families must
    // not turn into two rows.
    const std::vector<TcpRow> listeners = listenerRows(rows, 139);
    QCOMPARE(listeners.size(), size_t(1));
    const TcpRow& listening = listeners.front();
    QCOMPARE(listening.family, family == F::IPv6 ? IpFamily::IPv6 : IpFamily::IPv4);
    QCOMPARE(listening.localAddr, 0u);
    QCOMPARE(listening.remoteAddr, 0u);
    QVERIFY(listening.localAddr6 == Ipv6Address{});
    QVERIFY(listening.remoteAddr6 == Ipv6Address{});
    QCOMPARE(listening.remotePort, uint16_t(0));
    QCOMPARE(listening.mapped, family == F::DualStack);
}

// Dropping is tried on the same connections as reading, so a new kind of listener added there is
// covered here too.
void TcpTableTest::dropResetsRemoteClient_data()
{
    readsRemoteConnection_data();
}

// Drops one connection, then repeats the request with stale rows and with the listener's row. The
// reset seen by the remote client proves that the kernel ended the connection, and not just that
// the helper said so.
void TcpTableTest::dropResetsRemoteClient()
{
    REQUIRE_NAMESPACES();
    QFETCH(TestListener::Family, family);
    QFETCH(QString, remote);
    REQUIRE_IPV6_FOR(remote);
    TestListener listener;
    QString why;
    QVERIFY2(listener.listen(139, family, &why), qPrintable(why));
    const int client = pair_.openRemoteClientFrom(qPrintable(remote), 139, 1025, &why);
    QVERIFY2(client >= 0, qPrintable(why));
    const auto closeClient = qScopeGuard([client] { test::closeWithReset(client); });
    QVERIFY(listener.accept() >= 0);

    // The helper is declared before the table that is given it, so it is destroyed after the
    // table.
    DropHelper helper(test::dropHelperPath());
    TcpTable table(helper);
    std::vector<TcpRow> rows;
    QVERIFY2(table.read(rows, &why), qPrintable(why));
    const std::vector<TcpRow> connections = connectionRows(rows, 139, 1025, remote);
    QCOMPARE(connections.size(), size_t(1));
    // Kept beyond the drop on purpose: the same row is used again below, when it names a
    // connection that no longer exists.
    const TcpRow connection = connections.front();

    QCOMPARE(table.drop(connection), DropResult::Dropped);
    QCOMPARE(test::waitForClientEnd(client), ClientEnd::Reset);
    QVERIFY2(table.read(rows, &why), qPrintable(why));
    QVERIFY(connectionRows(rows, 139, 1025, remote).empty());
    // The second request carries the cookie of a socket that is gone. That is an outcome of its
    // own and not a failure, since the connection has ended either way.
    QCOMPARE(table.drop(connection), DropResult::AlreadyGone);
    // Without its cookie the row must not fall through to the listener on its port.
    TcpRow withoutCookie = connection;
    // With a cookie of 0 the socket is sought by its addresses and ports alone, which is where the
    // listener on port 139 could be found instead.
    withoutCookie.cookie = 0;
    QCOMPARE(table.drop(withoutCookie), DropResult::AlreadyGone);

    // The listener is still there, and is never dropped, with its cookie or without.
    QVERIFY2(table.read(rows, &why), qPrintable(why));
    const std::vector<TcpRow> listeners = listenerRows(rows, 139);
    QCOMPARE(listeners.size(), size_t(1));
    TcpRow listenerWithoutCookie = listeners.front();
    listenerWithoutCookie.cookie = 0;
    // A listener's row is refused with Failed, which keeps it apart from AlreadyGone: the socket
    // exists but is not a connection. The read that follows confirms that it survived both
    // attempts.
    QCOMPARE(table.drop(listeners.front()), DropResult::Failed);
    QCOMPARE(table.drop(listenerWithoutCookie), DropResult::Failed);
    QVERIFY2(table.read(rows, &why), qPrintable(why));
    QCOMPARE(listenerRows(rows, 139).size(), size_t(1));
}

// Two connections follow each other with the same four addresses and ports, so the cookie alone
// tells them apart. A row read before the first one closed must not end the second.
void TcpTableTest::dropSparesLaterConnectionWithSameAddresses()
{
    REQUIRE_NAMESPACES();
    TestListener listener;
    QString why;
    QVERIFY2(listener.listen(139, TestListener::Family::IPv4, &why), qPrintable(why));
    DropHelper helper(test::dropHelperPath());
    TcpTable table(helper);
    std::vector<TcpRow> rows;

    const int first = pair_.openRemoteClient(139, 1025, &why);
    QVERIFY2(first >= 0, qPrintable(why));
    QVERIFY(listener.accept() >= 0);
    QVERIFY2(table.read(rows, &why), qPrintable(why));
    QCOMPARE(connectionRows(rows, 139, 1025).size(), size_t(1));
    const TcpRow earlier = connectionRows(rows, 139, 1025).front();
    test::closeWithReset(first);
    // The reset reaches the local side a moment later, so the table is read again until the row is
    // gone. Opening the second client sooner could collide with the first connection.
    QTRY_VERIFY(table.read(rows) && connectionRows(rows, 139, 1025).empty());

    const int second = pair_.openRemoteClient(139, 1025, &why);
    QVERIFY2(second >= 0, qPrintable(why));
    const auto closeSecond = qScopeGuard([second] { test::closeWithReset(second); });
    QVERIFY(listener.accept() >= 0);
    QVERIFY2(table.read(rows, &why), qPrintable(why));
    QCOMPARE(connectionRows(rows, 139, 1025).size(), size_t(1));
    const TcpRow later = connectionRows(rows, 139, 1025).front();
    QVERIFY(later.cookie != earlier.cookie);

    QCOMPARE(table.drop(earlier), DropResult::AlreadyGone);
    // A wait without an end is the proof that the stale row did no harm; the shorter limit of 200
    // keeps the passing case quick.
    QCOMPARE(test::waitForClientEnd(second, 200), ClientEnd::StillOpen);
    // The counterpart: without a cookie the addresses decide, and they name the live connection,
    // which is then dropped. It also shows that the refusal above came from the cookie and not
    // from a row that could match nothing.
    TcpRow laterWithoutCookie = later;
    laterWithoutCookie.cookie = 0;
    QCOMPARE(table.drop(laterWithoutCookie), DropResult::Dropped);
    QCOMPARE(test::waitForClientEnd(second), ClientEnd::Reset);
}

// Reading the table must still work when the helper lacks CAP_NET_ADMIN; just the drop is refused,
// and the client notices nothing.
void TcpTableTest::helperWithoutTheRightCannotDrop()
{
    REQUIRE_NAMESPACES();
    // Withholding the capability is a test only for a process that has it; without it, the refusal
    // would prove nothing about the helper's start.
    if (!test::haveNetAdmin())
        QSKIP("this process has no CAP_NET_ADMIN to withhold");
    test::OneConnection connected;
    QString why;
    QVERIFY2(connected.open(pair_, &why), qPrintable(why));
    const int client = connected.client;
    DropHelper helper(test::dropHelperPath());
    // The helper is started here, before any drop, so that the table uses this restricted process.
    QVERIFY2(test::startWithoutNetAdmin(helper, &why), qPrintable(why));
    TcpTable table(helper);
    std::vector<TcpRow> rows;
    QVERIFY2(table.read(rows, &why), qPrintable(why));
    QCOMPARE(connectionRows(rows, 139, 1025).size(), size_t(1));

    QCOMPARE(table.drop(connectionRows(rows, 139, 1025).front()), DropResult::NotPermitted);
    QCOMPARE(test::waitForClientEnd(client, 200), ClientEnd::StillOpen);
    // A table without a helper has no way to drop.
    TcpTable withoutHelper;
    QCOMPARE(withoutHelper.drop(connectionRows(rows, 139, 1025).front()), DropResult::NotPermitted);
}

// Opens enough connections that the kernel's answer may be spread over several datagrams, which a
// reader that stops after the first would cut short. None is accepted: the kernel completes the
// handshakes while they wait in the listener's queue, and such connections have to be listed too.
void TcpTableTest::readsEveryConnection()
{
    REQUIRE_NAMESPACES();
    constexpr int Count = 150;
    constexpr uint16_t FirstPort = 2000;
    TestListener listener;
    QString why;
    QVERIFY2(listener.listen(139, TestListener::Family::IPv4, &why), qPrintable(why));
    std::vector<int> clients;
    // Captures the vector by reference, so that clients opened before a failed step are closed as
    // well.
    const auto closeClients = qScopeGuard([&clients] {
        for (int fd : clients)
            test::closeWithReset(fd);
    });
    for (int i = 0; i < Count; ++i) {
        const int client = pair_.openRemoteClient(139, uint16_t(FirstPort + i), &why);
        QVERIFY2(client >= 0, qPrintable(why));
        clients.push_back(client);
    }

    TcpTable table;
    std::vector<TcpRow> rows;
    QVERIFY2(table.read(rows, &why), qPrintable(why));
    std::set<uint16_t> remotePorts;
    for (const TcpRow& row : rows)
        if (row.state == TcpEstablished && ntohs(row.localPort) == 139)
            remotePorts.insert(ntohs(row.remotePort));
    // The three checks together leave no gap: 150 different ports, of which the lowest is 2000 and
    // the highest 2149, can only be the whole range. Counting rows instead would let a duplicate
    // hide a missing one.
    QCOMPARE(remotePorts.size(), size_t(Count));
    QCOMPARE(*remotePorts.begin(), FirstPort);
    QCOMPARE(*remotePorts.rbegin(), uint16_t(FirstPort + Count - 1));
}

// The table can ask for all sockets in one walk or for IPv4 and IPv6 in turn. Both must give the
// same rows, whichever a kernel supports.
void TcpTableTest::perFamilyReadMatchesSingleWalk()
{
    REQUIRE_NAMESPACES();
    TestListener ipv4Listener;
    TestListener dualStackListener;
    QString why;
    QVERIFY2(ipv4Listener.listen(139, TestListener::Family::IPv4, &why), qPrintable(why));
    QVERIFY2(dualStackListener.listen(445, TestListener::Family::DualStack, &why), qPrintable(why));
    const int toIpv4 = pair_.openRemoteClient(139, 3000, &why);
    QVERIFY2(toIpv4 >= 0, qPrintable(why));
    const int toDualStack = pair_.openRemoteClient(445, 3001, &why);
    QVERIFY2(toDualStack >= 0, qPrintable(why));
    // And native IPv6 rows, when the pair has its IPv6 addresses.
    TestListener ipv6Listener;
    int toIpv6 = -1;
    if (ipv6Ready_) {
        QVERIFY2(ipv6Listener.listen(8080, TestListener::Family::IPv6, &why), qPrintable(why));
        toIpv6 = pair_.openRemoteClientFrom(test::NetnsPair::RemoteAddress6, 8080, 3002, &why);
        QVERIFY2(toIpv6 >= 0, qPrintable(why));
    }
    const auto closeClients = qScopeGuard([&] {
        test::closeWithReset(toIpv4);
        test::closeWithReset(toDualStack);
        test::closeWithReset(toIpv6);
    });

    // The two reads follow each other with nothing opened or closed between them, since a socket
    // that changed in the meantime would look like a difference between the modes.
    TcpTable singleWalk;
    TcpTable perFamily(TcpTable::DumpMode::PerFamily);
    std::vector<TcpRow> walked;
    std::vector<TcpRow> byFamily;
    QVERIFY2(singleWalk.read(walked, &why), qPrintable(why));
    QVERIFY2(perFamily.read(byFamily, &why), qPrintable(why));
    // This kernel answers the single walk; it must not have fallen back.
    QCOMPARE(singleWalk.dumpMode(), TcpTable::DumpMode::SingleWalk);

    // The modes may list sockets in a different order, so both lists are sorted by the same key
    // before they are compared.
    const auto byKey = [](const TcpRow& a, const TcpRow& b) { return rowKey(a) < rowKey(b); };
    std::sort(walked.begin(), walked.end(), byKey);
    std::sort(byFamily.begin(), byFamily.end(), byKey);
    // Two listeners and one connection to each make 4 rows; the IPv6 listener and its connection
    // make 6. The count covers the whole namespace, so a socket left over from an earlier test
    // would break it.
    QCOMPARE(walked.size(), size_t(ipv6Ready_ ? 6 : 4));
    QVERIFY(walked == byFamily);
    // The two mapped rows are the dual-stack listener on port 445 and the IPv4 connection to it.
    // The native IPv6 pair counts as IPv6 and not as mapped.
    QCOMPARE(int(std::count_if(walked.begin(), walked.end(),
                               [](const TcpRow& row) { return row.mapped; })),
             2);
    QCOMPARE(int(std::count_if(walked.begin(), walked.end(),
                               [](const TcpRow& row) { return row.family == IpFamily::IPv6; })),
             ipv6Ready_ ? 2 : 0);
}

// Each case gives a datagram and what the parser must make of it: how the dump goes on, a positive
// errno or 0, the number of rows, whether the kernel marked the dump as interrupted, and the first
// row.
void TcpTableTest::parseDatagram_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<netlink::DumpStatus>("status");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("rowCount");
    QTest::addColumn<bool>("interrupted");
    QTest::addColumn<TcpRow>("firstRow");

    using S = netlink::DumpStatus;
    // Fills the column where no row is expected; parseDatagram compares the first row only when
    // there is one.
    const TcpRow none;
    const TcpRow remoteConnection =
        expectedRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.7", 1025, false, 1);
    // 20 bytes of payload cannot hold the 72 bytes of inet_diag_msg, although the message's own
    // length is right.
    const QByteArray tooShortForSocket = message(TCPDIAG_GETSOCK, QByteArray(20, '\0'));
    // The attribute claims 200 bytes where 8 are left in the message, so trusting its length would
    // read past the end.
    const QByteArray lyingAttribute =
        diag(socketPayload(AF_INET, TCP_ESTABLISHED, "198.51.100.1", 139, "203.0.113.7", 1025, 1,
                           withLength(attribute(INET_DIAG_SHUTDOWN, QByteArray(4, '\0')), 200)));
    // A length of 2 is below the 4 bytes of the attribute's own header. A loop that stepped on by
    // such a length could go wrong or never end.
    const QByteArray tinyAttribute =
        diag(socketPayload(AF_INET, TCP_ESTABLISHED, "198.51.100.1", 139, "203.0.113.7", 1025, 1,
                           withLength(attribute(INET_DIAG_SHUTDOWN, QByteArray(4, '\0')), 2)));

    QTest::newRow("row, then DONE")
        << established() + done(0) << S::Done << 0 << 1 << false << remoteConnection;
    QTest::newRow("rows without DONE: more to come")
        << established() + established() << S::More << 0 << 2 << false << remoteConnection;
    TcpRow owned = remoteConnection;
    owned.uid = 1000;
    owned.inode = 4242424;
    QTest::newRow("socket's user and inode")
        << diag(ownedBy(socketPayload(AF_INET, TCP_ESTABLISHED, "198.51.100.1", 139,
                                      "203.0.113.7", 1025),
                        1000, 4242424))
        << S::More << 0 << 1 << false << owned;
    // State 12 is a handshake still kept as a request socket; it is reported as SYN received, like
    // the older state. The cookie uses all 64 bits, with a different value in each byte, to catch
    // lost or swapped halves.
    QTest::newRow("kernel cookie and request socket")
        << diag(socketPayload(AF_INET, KernelNewSynRecv, "198.51.100.1", 139, "203.0.113.7", 1025,
                              0x1122334455667788ull))
        << S::More << 0 << 1 << false
        << expectedRow(TcpSynReceived, "198.51.100.1", 139, "203.0.113.7", 1025, false,
                       0x1122334455667788ull);
    // A state the parser does not know gives 0 and the row is kept, so a newer kernel's states do
    // not make connections vanish.
    QTest::newRow("unknown kernel state")
        << diag(socketPayload(AF_INET, 99, "198.51.100.1", 139, "203.0.113.7", 1025)) << S::More
        << 0 << 1 << false << expectedRow(0, "198.51.100.1", 139, "203.0.113.7", 1025, false, 1);
    // Rows read before the error stay in the list, so the caller has to look at the status before
    // using them.
    QTest::newRow("DONE with an error") << established() + done(-ENOBUFS) << S::KernelError
                                        << ENOBUFS << 1 << false << remoteConnection;
    QTest::newRow("DONE without its code")
        << message(NLMSG_DONE, {}) << S::Malformed << 0 << 0 << false << none;
    QTest::newRow("NLMSG_ERROR") << failure(-EINVAL) << S::KernelError << EINVAL << 0 << false
                                 << none;
    // The lowest int has no positive errno: such a code once overflowed when negated.
    QTest::newRow("DONE with the lowest int as its code")
        << done(std::numeric_limits<int>::min()) << S::KernelError << EPROTO << 0 << false << none;
    QTest::newRow("NLMSG_ERROR with the lowest int")
        << failure(std::numeric_limits<int>::min()) << S::KernelError << EPROTO << 0 << false
        << none;
    QTest::newRow("NLMSG_ERROR cut short")
        << message(NLMSG_ERROR, QByteArray(4, '\0')) << S::Malformed << 0 << 0 << false << none;
    QTest::newRow("empty datagram") << QByteArray() << S::Malformed << 0 << 0 << false << none;
    QTest::newRow("truncated message")
        << established().left(50) << S::Malformed << 0 << 0 << false << none;
    // A length of 8 is less than the 16-byte header, and the parser must stop there instead of
    // moving on by it.
    QTest::newRow("length below the header")
        << withLength(established(), 8) << S::Malformed << 0 << 0 << false << none;
    QTest::newRow("length past the datagram")
        << withLength(established(), 1000) << S::Malformed << 0 << 0 << false << none;
    // Three bytes are too few for another header. The row before them has already been added,
    // hence a count of 1 beside Malformed.
    QTest::newRow("remnant behind the last message")
        << established() + QByteArray(3, '\0') << S::Malformed << 0 << 1 << false
        << remoteConnection;
    QTest::newRow("message too short for a socket")
        << tooShortForSocket << S::Malformed << 0 << 0 << false << none;
    QTest::newRow("attribute longer than its message")
        << lyingAttribute << S::Malformed << 0 << 0 << false << none;
    QTest::newRow("attribute shorter than its header")
        << tinyAttribute << S::Malformed << 0 << 0 << false << none;
    // The foreign row is passed over but the DONE behind it still counts: one foreign message does
    // not spoil the datagram.
    QTest::newRow("other sequence is skipped")
        << diag(socketPayload(AF_INET, TCP_ESTABLISHED, "198.51.100.1", 139, "203.0.113.7", 1025),
                NLM_F_MULTI, Sequence - 1) +
               done(0)
        << S::Done << 0 << 0 << false << none;
    QTest::newRow("other port id is skipped")
        << diag(socketPayload(AF_INET, TCP_ESTABLISHED, "198.51.100.1", 139, "203.0.113.7", 1025),
                NLM_F_MULTI, Sequence, PortId + 1)
        << S::More << 0 << 0 << false << none;
    // The kernel sets this flag when its tables changed during the dump, so rows may be missing or
    // doubled. The parser still returns them and leaves it to the caller to decide on another
    // read.
    QTest::newRow("interrupted dump")
        << diag(socketPayload(AF_INET, TCP_ESTABLISHED, "198.51.100.1", 139, "203.0.113.7", 1025),
                NLM_F_MULTI | NLM_F_DUMP_INTR) +
               done(0)
        << S::Done << 0 << 1 << true << remoteConnection;
    QTest::newRow("IPv4-mapped IPv6 connection")
        << diag(socketPayload(AF_INET6, TCP_ESTABLISHED, "::ffff:198.51.100.1", 139,
                              "::ffff:203.0.113.7", 1025, 5))
        << S::More << 0 << 1 << false
        << expectedRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.7", 1025, true, 5);
    QTest::newRow("dual-stack listener on ::")
        << diag(socketPayload(AF_INET6, TCP_LISTEN, "::", 139, "::", 0, 6, v6Only(false)))
        << S::More << 0 << 1 << false
        << expectedRow(TcpListen, "0.0.0.0", 139, "0.0.0.0", 0, true, 6);
    QTest::newRow("listener on an IPv4-mapped address")
        << diag(socketPayload(AF_INET6, TCP_LISTEN, "::ffff:198.51.100.1", 139, "::", 0, 6,
                              v6Only(false)))
        << S::More << 0 << 1 << false
        << expectedRow(TcpListen, "198.51.100.1", 139, "0.0.0.0", 0, true, 6);

    // Native IPv6 sockets are IPv6 rows, with the interface of a link-local one.
    QTest::newRow("IPv6 connection")
        << diag(socketPayload(AF_INET6, TCP_ESTABLISHED, "2001:db8:1::1", 139, "2001:db8:2::7",
                              1025, 8))
        << S::More << 0 << 1 << false
        << expectedRow(TcpEstablished, "2001:db8:1::1", 139, "2001:db8:2::7", 1025, false, 8);
    QTest::newRow("IPv6 link-local connection on interface 3")
        << diag(onInterface(
               socketPayload(AF_INET6, TCP_ESTABLISHED, "fe80::1", 139, "fe80::7", 1025, 9), 3))
        << S::More << 0 << 1 << false
        << expectedRow(TcpEstablished, "fe80::1", 139, "fe80::7", 1025, false, 9, 3);
    // ::1 has zeros in front like an IPv4-mapped address but lacks the ffff part, so it must stay
    // IPv6.
    QTest::newRow("IPv6 loopback connection")
        << diag(socketPayload(AF_INET6, TCP_ESTABLISHED, "::1", 139, "::1", 1025, 10)) << S::More
        << 0 << 1 << false << expectedRow(TcpEstablished, "::1", 139, "::1", 1025, false, 10);
    QTest::newRow("V6ONLY listener on ::")
        << diag(socketPayload(AF_INET6, TCP_LISTEN, "::", 139, "::", 0, 6, v6Only(true))) << S::More
        << 0 << 1 << false << expectedRow(TcpListen, "::", 139, "::", 0, false, 6);
    // Without the attribute nothing shows that the listener takes IPv4, so it stays an IPv6 row
    // and is not marked as mapped.
    QTest::newRow("listener on :: of unknown V6ONLY")
        << diag(socketPayload(AF_INET6, TCP_LISTEN, "::", 139, "::", 0)) << S::More << 0 << 1
        << false << expectedRow(TcpListen, "::", 139, "::", 0, false, 1);
    QTest::newRow("IPv6 listener on an address")
        << diag(socketPayload(AF_INET6, TCP_LISTEN, "2001:db8:1::1", 139, "::", 0, 6, v6Only(true)))
        << S::More << 0 << 1 << false
        << expectedRow(TcpListen, "2001:db8:1::1", 139, "::", 0, false, 6);
}

// The rows come back through the last argument and the rest in the chunk, so both are checked,
// also after an error.
void TcpTableTest::parseDatagram()
{
    QFETCH(QByteArray, bytes);
    QFETCH(netlink::DumpStatus, status);
    QFETCH(int, error);
    QFETCH(int, rowCount);
    QFETCH(bool, interrupted);
    QFETCH(TcpRow, firstRow);

    std::vector<TcpRow> rows;
    const netlink::DumpChunk chunk =
        netlink::parseDumpDatagram(bytes.constData(), size_t(bytes.size()), Sequence, PortId, rows);
    QCOMPARE(chunk.status, status);
    QCOMPARE(chunk.error, error);
    QCOMPARE(chunk.interrupted, interrupted);
    QCOMPARE(int(rows.size()), rowCount);
    if (!rows.empty())
        QVERIFY(rows.front() == firstRow);
}

void TcpTableTest::parseSurvivesEveryCutAndCorruption()
{
    // Two sockets and a DONE, 96 + 96 + 20 = 212 bytes, so no damaged form should give more than
    // two rows.
    const QByteArray whole =
        established() +
        diag(socketPayload(AF_INET6, TCP_LISTEN, "::", 139, "::", 0, 6, v6Only(false))) + done(0);
    // Each case is parsed from a buffer of exactly its own size, so a read past it shows
    // under a memory checker.
    const auto parse = [](std::vector<char> bytes, std::vector<TcpRow>& rows) {
        rows.clear();
        return netlink::parseDumpDatagram(bytes.data(), bytes.size(), Sequence, PortId, rows);
    };
    std::vector<TcpRow> rows;
    for (int cut = 0; cut < whole.size(); ++cut) {
        const netlink::DumpChunk chunk =
            parse(std::vector<char>(whole.begin(), whole.begin() + cut), rows);
        // Done must not appear for any cut, or half a table would pass for a whole one. Cuts at 96
        // and 192 fall between messages and give More; the others leave a broken message, or
        // nothing at all, and give Malformed.
        QVERIFY2(chunk.status == netlink::DumpStatus::Malformed ||
                     chunk.status == netlink::DumpStatus::More,
                 qPrintable(QStringLiteral("cut at %1").arg(cut)));
        QVERIFY(rows.size() <= 2);
    }
    // Every byte set to 0x00 and 0xff in turn: whatever it reads, it stays inside the bytes.
    for (int at = 0; at < whole.size(); ++at) {
        for (const char value : {'\0', '\xff'}) {
            std::vector<char> corrupt(whole.begin(), whole.end());
            corrupt[size_t(at)] = value;
            // The status is not checked, because some changes, such as one in a port or an
            // address, leave a valid datagram. What counts is that the parser returns and adds no
            // row that was not sent.
            parse(std::move(corrupt), rows);
            QVERIFY(rows.size() <= 2);
        }
    }
}

// Ack means that the kernel answered this request, whether it succeeded or not; the error column
// tells which, as a positive errno. NotOurs and Malformed carry no error.
void TcpTableTest::parseAck_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<netlink::AckStatus>("status");
    QTest::addColumn<int>("error");

    using S = netlink::AckStatus;
    QTest::newRow("success") << failure(0) << S::Ack << 0;
    QTest::newRow("no such socket") << failure(-ENOENT) << S::Ack << ENOENT;
    // The answer need not come first: the parser steps over the 16-byte NOOP to reach it.
    QTest::newRow("behind another message")
        << message(NLMSG_NOOP, {}) + failure(-EPERM) << S::Ack << EPERM;
    // The code is 0, so taking this message for ours would report success for a request that has
    // not been answered yet.
    QTest::newRow("answer to another request") << failure(0, Sequence + 1) << S::NotOurs << 0;
    QTest::newRow("lowest int as the error")
        << failure(std::numeric_limits<int>::min()) << S::Ack << EPROTO;
    // 24 of the 36 bytes still hold the error code itself, but the message claims more than is
    // there, so the code must not be used.
    QTest::newRow("cut short") << failure(-ENOENT).left(24) << S::Malformed << 0;
    QTest::newRow("empty") << QByteArray() << S::Malformed << 0;
}

void TcpTableTest::parseAck()
{
    QFETCH(QByteArray, bytes);
    QFETCH(netlink::AckStatus, status);
    QFETCH(int, error);
    const netlink::AckResult ack =
        netlink::parseAck(bytes.constData(), size_t(bytes.size()), Sequence, PortId);
    QCOMPARE(ack.status, status);
    QCOMPARE(ack.error, error);
}

} // namespace varnhold

// Expands to main(), so it stands outside the namespace and names the class in full. The guiless
// form needs no display, and these tests open no window.
QTEST_GUILESS_MAIN(varnhold::TcpTableTest)
#include "test_tcptable.moc"
