// A program that listens on a port and dials out from that same port (SO_REUSEPORT, as
// peer-to-peer programs do to get through NAT), end to end with the real helper in a namespace
// pair: its connection is outgoing, so the remote port is its service port, for the kernel's
// refusal, the tick's check and the alert alike.
#include "FirewallHost.h"
#include "TestSupport.h"
#include "core/Firewall.h"
#include "core/KernelHold.h"
#include "core/RuleKeys.h"
#include "gui/frmAlert.h"

#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QtTest>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace varnhold;
using namespace varnhold::test;

namespace {

// The port the local program listens on and dials out from, and the remote server's port.
constexpr uint16_t SharedPort = 4001;
constexpr uint16_t ServerPort = 8080;

// A TCP socket bound to `port` on any local address with SO_REUSEPORT; -1 on failure.
int reusePortSocket(uint16_t port, bool nonBlocking)
{
    const int fd =
        ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (fd >= 0 && (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
                    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the connection carries a few bytes each way.
bool carries(int one, int other)
{
    char buffer[8] = {};
    pollfd entry{other, POLLIN, 0};
    if (::send(one, "ping", 4, MSG_NOSIGNAL) != 4 || ::poll(&entry, 1, 1000) != 1 ||
        ::recv(other, buffer, sizeof buffer, MSG_DONTWAIT) != 4)
        return false;
    entry = pollfd{one, POLLIN, 0};
    return ::send(other, "pong", 4, MSG_NOSIGNAL) == 4 && ::poll(&entry, 1, 1000) == 1 &&
           ::recv(one, buffer, sizeof buffer, MSG_DONTWAIT) == 4;
}

} // namespace

class ReusePortTest : public QObject {
    Q_OBJECT

    struct Host : FirewallHost {
        int listener = -1; // the local program's, on the shared port
        int server = -1;   // the remote host's
        int client = -1;   // the local program's outgoing socket, from the shared port
        int accepted = -1; // the server's end of it

        ~Host() override
        {
            closeWindows();
            for (const int fd : {listener, server, client, accepted})
                if (fd >= 0)
                    ::close(fd);
        }
        bool start(QString* why)
        {
            if (!net.setUp(why) || !net.enterLocal())
                return false;
            listener = reusePortSocket(SharedPort, true);
            if (listener < 0 || ::listen(listener, 16) != 0) {
                *why = QStringLiteral("cannot listen on the shared port");
                return false;
            }
            net.runInRemote([&] {
                server = reusePortSocket(ServerPort, true);
                if (server >= 0 && ::listen(server, 16) != 0) {
                    ::close(server);
                    server = -1;
                }
            });
            if (server < 0) {
                *why = QStringLiteral("cannot listen on the remote host");
                return false;
            }
            makeFirewall();
            // The helper keeps the block table and holds new connections.
            ctx->helper = helper.get();
            return true;
        }
        // The firewall runs and holds; false (the test skips) on a kernel that cannot hold.
        bool holding()
        {
            window();
            const KernelHold* hold = main->firewall().kernelHold();
            if (!hold)
                return false;
            (void)QTest::qWaitFor([hold] { return hold->kind() != KernelHold::Kind::Unknown; },
                                  3000);
            return hold->holding();
        }
        // Starts the connection out from the shared port to the remote server.
        bool dial()
        {
            client = reusePortSocket(SharedPort, true);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(ServerPort);
            inet_pton(AF_INET, NetnsPair::RemoteAddress, &address.sin_addr);
            return client >= 0 &&
                   (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
                    errno == EINPROGRESS);
        }
        // The server takes the connection, waiting up to two seconds.
        bool accept()
        {
            pollfd entry{server, POLLIN, 0};
            if (!QTest::qWaitFor([&] { return ::poll(&entry, 1, 0) == 1; }, 2000))
                return false;
            accepted = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
            return accepted >= 0;
        }
        std::vector<frmAlert*> alerts() const
        {
            std::vector<frmAlert*> open;
            for (const auto& window : main->alertWindows())
                if (window && window->isVisible())
                    open.push_back(window.data());
            return open;
        }
        int lines(const QString& info) const
        {
            QFile file(folder->file(QStringLiteral("QRXlog.log")));
            if (!file.open(QIODevice::ReadOnly))
                return 0;
            return int(file.readAll().count(("\"" + info + "\"").toUtf8()));
        }
        std::optional<QString> rule(const QString& key, uint16_t port)
        {
            return hive->value(key, QString::number(port)).data;
        }
    };

    struct StoredRule {
        const QString& key;
        QString name;
        const QString& data;
    };
    // Prepares `host` with `rules` stored before the firewall starts; false (with why) when
    // the test cannot run here.
    static bool ready(Host& host, const std::vector<StoredRule>& rules, QString* why)
    {
        if (!host.start(why))
            return false;
        for (const StoredRule& rule : rules) {
            if (!host.store(rule.key, rule.name, rule.data)) {
                *why = QStringLiteral("cannot store a rule");
                return false;
            }
        }
        if (!host.holding()) {
            *why = QStringLiteral("this kernel can hold no connection");
            return false;
        }
        return true;
    }

private slots:
    void remotePortRuleStopsIt();
    void localPortRuleLeavesItAlone();
    void alertNamesTheRemotePort();
};

void ReusePortTest::remotePortRuleStopsIt()
{
    // Blocked by its service port: refused before its handshake, or dropped at the next tick.
    Host host;
    QString why;
    if (!ready(host, {{kBlockRpKey, QString::number(ServerPort), kBlockData}}, &why))
        QSKIP(qPrintable(why));
    QVERIFY(host.dial());
    const int end = connectEndWhileRunning(host.client, 2000);
    if (end == 0) {
        pollfd entry{host.client, POLLIN, 0};
        QTRY_VERIFY_WITH_TIMEOUT(::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLERR | POLLHUP)),
                                 2000);
    } else {
        QCOMPARE(end, ECONNREFUSED);
    }
    QTRY_COMPARE(host.lines(QStringLiteral("disconnected blocked connection")), 1);
    QVERIFY(host.alerts().empty());
}

void ReusePortTest::localPortRuleLeavesItAlone()
{
    // A block rule for the shared port is for connections that come in to it; this one goes
    // out, from an allowed program (the kernel holds its SYN, the program lets it go on). It
    // completes at once and stays up across ticks.
    Host host;
    QString why;
    if (!ready(host,
               {{kBlockLpKey, QString::number(SharedPort), kBlockData},
                {kBlockAppKey, QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(),
                 kAllowData}},
               &why))
        QSKIP(qPrintable(why));
    QVERIFY(host.dial());
    QCOMPARE(connectEndWhileRunning(host.client, 2000), 0);
    QVERIFY(host.accept());
    QVERIFY(carries(host.client, host.accepted));
    // Several ticks read it established, with the listener on its local port.
    QTest::qWait(1500);
    QVERIFY(carries(host.client, host.accepted));
    QCOMPARE(host.lines(QStringLiteral("disconnected blocked connection")), 0);
    QVERIFY(host.alerts().empty());
}

void ReusePortTest::alertNamesTheRemotePort()
{
    // At Medium with no rule: the alert says the program connects to the remote port and offers
    // that port; "allow" lets it through and stores nothing for the shared port, and no tick
    // asks about it again.
    Host host;
    QString why;
    if (!ready(host, {}, &why))
        QSKIP(qPrintable(why));
    QVERIFY(host.dial());
    QTRY_COMPARE_WITH_TIMEOUT(host.alerts().size(), size_t(1), 2000);
    frmAlert* alert = host.alerts().front();
    const QString text = alert->Label1->text();
    QVERIFY2(text.contains(QStringLiteral("wants to connect to %1, port %2.")
                               .arg(QLatin1String(NetnsPair::RemoteAddress))
                               .arg(ServerPort)),
             qPrintable(text));
    QVERIFY(alert->Command3->isEnabled());  // block the remote port
    QVERIFY(!alert->Command4->isEnabled()); // the local port is not this connection's service
    QVERIFY2(alert->Command2->toolTip().contains(QStringLiteral("remote port %1").arg(ServerPort)),
             qPrintable(alert->Command2->toolTip()));
    QVERIFY(!alert->Command2->toolTip().contains(QString::number(SharedPort)));

    alert->Command2->click();
    QCOMPARE(connectEndWhileRunning(host.client, 2000), 0);
    QVERIFY(host.accept());
    QCOMPARE(host.rule(kBlockRpKey, ServerPort), std::optional<QString>(kAllowData));
    QCOMPARE(host.rule(kBlockLpKey, SharedPort), std::nullopt);
    QTest::qWait(1500);
    QVERIFY(carries(host.client, host.accepted));
    QVERIFY(host.alerts().empty());
    QCOMPARE(host.lines(QStringLiteral("disconnected blocked connection")), 0);
}

QTEST_MAIN(ReusePortTest)
#include "test_reuseport.moc"
