// New connections held before their handshake, end to end: the real helper holds the first
// packet, the firewall decides, raises the alert at once and gives the answer's verdict, in a
// namespace pair with real clients and listeners on both sides.
#include "FirewallHost.h"
#include "TestSupport.h"
#include "core/Firewall.h"
#include "core/KernelHold.h"
#include "core/modReg.h"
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

constexpr uint16_t LocalPort = 139;
constexpr uint16_t RemotePort = 8080;

} // namespace

class HeldConnectionsTest : public QObject {
    Q_OBJECT

    struct Host : FirewallHost {
        TestListener listener;   // the local host's, port 139
        int remoteListener = -1; // the remote host's, port 8080
        std::vector<int> clients;

        bool start(QString* why)
        {
            if (!net.setUp(why) || !net.enterLocal() ||
                !listener.listen(LocalPort, TestListener::Family::IPv4, why))
                return false;
            net.runInRemote([&] {
                remoteListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                const int on = 1;
                ::setsockopt(remoteListener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(RemotePort);
                if (::bind(remoteListener, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
                        0 ||
                    ::listen(remoteListener, 512) != 0) {
                    ::close(remoteListener);
                    remoteListener = -1;
                }
            });
            if (remoteListener < 0) {
                *why = QStringLiteral("cannot listen on the remote host");
                return false;
            }
            makeFirewall();
            // The helper keeps the block table and holds new connections.
            ctx->helper = helper.get();
            return true;
        }
        ~Host() override
        {
            closeWindows();
            for (const int fd : clients)
                ::close(fd);
            if (remoteListener >= 0)
                ::close(remoteListener);
        }
        // The firewall runs and holds; false (the test skips) on a kernel that cannot hold.
        bool holding()
        {
            window();
            const KernelHold* hold = main->firewall().kernelHold();
            if (!hold)
                return false;
            // The helper says how it holds after the first refresh.
            QTest::qWaitFor([hold] { return hold->kind() != KernelHold::Kind::Unknown; }, 3000);
            return hold->holding();
        }
        // Starts an outgoing connection to the remote listener, or an incoming one from the
        // remote host to the local listener.
        int connect(bool outgoing)
        {
            int fd = -1;
            if (outgoing)
                fd = startConnect(NetnsPair::RemoteAddress, RemotePort);
            else
                net.runInRemote([&] { fd = startConnect(NetnsPair::LocalAddress, LocalPort); });
            if (fd >= 0)
                clients.push_back(fd);
            return fd;
        }
        int far(bool outgoing) const { return outgoing ? remoteListener : listener.fd(); }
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
    };

    // Prepares `host` and says whether the test can run here.
    static bool ready(Host& host, QString* why)
    {
        if (!host.start(why))
            return false;
        if (!host.holding()) {
            *why = QStringLiteral("this kernel can hold no connection");
            return false;
        }
        return true;
    }

private slots:
    void unknownConnectionWaitsForTheAnswer_data();
    void unknownConnectionWaitsForTheAnswer();
    void blockedProgramIsRefusedBeforeTheHandshake();
    void timeLimitGivesTheOptionsAction_data();
    void timeLimitGivesTheOptionsAction();
    void burstIsHeldNeverLetThrough();
};

void HeldConnectionsTest::unknownConnectionWaitsForTheAnswer_data()
{
    QTest::addColumn<bool>("outgoing");
    QTest::addColumn<QString>("answer");
    for (const bool outgoing : {true, false}) {
        for (const char* answer : {"allow", "block ip", "close"})
            QTest::addRow("%s, %s", outgoing ? "outgoing" : "incoming", answer)
                << outgoing << QString::fromLatin1(answer);
    }
}

void HeldConnectionsTest::unknownConnectionWaitsForTheAnswer()
{
    // At Medium with no rules: nothing reaches the far side before the answer, the alert says
    // the program wants to connect; "allow" completes the connection, "block ip" and closing the
    // alert refuse it at once.
    QFETCH(bool, outgoing);
    QFETCH(QString, answer);
    Host host;
    QString why;
    if (!ready(host, &why))
        QSKIP(qPrintable(why));
    const int client = host.connect(outgoing);
    QVERIFY(client >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(host.alerts().size(), size_t(1), 2000);
    frmAlert* alert = host.alerts().front();
    QVERIFY2(alert->Label1->text().contains(QStringLiteral("wants to connect")),
             qPrintable(alert->Label1->text()));
    // Held: the client waits, the far side has nothing to accept, so no byte reached it.
    QTest::qWait(300);
    QCOMPARE(connectEndWhileRunning(client, 0), EINPROGRESS);
    QVERIFY(!hasPendingConnection(host.far(outgoing)));

    if (answer == u"allow") {
        alert->Command2->click();
        QCOMPARE(connectEndWhileRunning(client, 2000), 0);
        QTRY_VERIFY_WITH_TIMEOUT(hasPendingConnection(host.far(outgoing)), 2000);
        const int accepted = ::accept4(host.far(outgoing), nullptr, nullptr, SOCK_CLOEXEC);
        QVERIFY(accepted >= 0);
        QCOMPARE(::send(client, "hello", 5, MSG_NOSIGNAL), ssize_t(5));
        char buffer[8] = {};
        pollfd entry{accepted, POLLIN, 0};
        QCOMPARE(::poll(&entry, 1, 2000), 1);
        QCOMPARE(::recv(accepted, buffer, sizeof buffer, 0), ssize_t(5));
        ::close(accepted);
        QCOMPARE(host.lines(QStringLiteral("refused held connection")), 0);
        return;
    }
    if (answer == u"block ip")
        alert->Command1->click();
    else
        alert->close();
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(connectEndWhileRunning(client, 2000), ECONNREFUSED);
    QVERIFY(clock.elapsed() < 1000);
    QVERIFY(!hasPendingConnection(host.far(outgoing)));
    QCOMPARE(host.lines(answer == u"close" ? QStringLiteral("refused held connection")
                                           : QStringLiteral("disconnected blocked connection")),
             1);
}

void HeldConnectionsTest::blockedProgramIsRefusedBeforeTheHandshake()
{
    // This test's own program, blocked: its outgoing connection and an incoming one to its
    // listener are refused before the handshake; the server never accepts; no alert.
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    QVERIFY(host.store(kBlockAppKey,
                       QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(),
                       QStringLiteral("1")));
    if (!host.holding())
        QSKIP("this kernel can hold no connection");
    for (const bool outgoing : {true, false}) {
        const int client = host.connect(outgoing);
        QVERIFY(client >= 0);
        QCOMPARE(connectEndWhileRunning(client, 2000), ECONNREFUSED);
        QVERIFY(!hasPendingConnection(host.far(outgoing)));
    }
    QVERIFY(host.alerts().empty());
    QTRY_COMPARE(host.lines(QStringLiteral("disconnected blocked program")), 2);
}

void HeldConnectionsTest::timeLimitGivesTheOptionsAction_data()
{
    QTest::addColumn<bool>("allows");
    QTest::newRow("refuse") << false;
    QTest::newRow("allow") << true;
}

void HeldConnectionsTest::timeLimitGivesTheOptionsAction()
{
    // Nobody answers: after the option's time the connection gets the option's action, logged;
    // the alert stays and says so.
    QFETCH(bool, allows);
    Host host;
    QString why;
    if (!host.start(&why))
        QSKIP(qPrintable(why));
    QVERIFY(host.store(kOptionsKey, QStringLiteral("holdtime"), QStringLiteral("1")));
    QVERIFY(host.store(kOptionsKey, QStringLiteral("holdallow"), allows ? "1" : "0"));
    if (!host.holding())
        QSKIP("this kernel can hold no connection");
    QElapsedTimer clock;
    clock.start();
    const int client = host.connect(true);
    QVERIFY(client >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(host.alerts().size(), size_t(1), 2000);
    const int end = connectEndWhileRunning(client, 4000);
    QCOMPARE(end, allows ? 0 : ECONNREFUSED);
    QVERIFY2(clock.elapsed() >= 900, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(hasPendingConnection(host.far(true)), allows);
    QTRY_COMPARE(host.lines(allows ? QStringLiteral("no answer: allowed held connection")
                                   : QStringLiteral("no answer: refused held connection")),
                 1);
    QCOMPARE(host.alerts().size(), size_t(1));
    auto* countdown = host.alerts().front()->findChild<QLabel*>(QStringLiteral("lblCountdown"));
    QTRY_COMPARE(countdown->text(), allows ? QStringLiteral("No answer came in time: allowed.")
                                           : QStringLiteral("No answer came in time: refused."));
}

void HeldConnectionsTest::burstIsHeldNeverLetThrough()
{
    // 200 unknown connections at once, while the first one's alert waits: each is held or
    // refused, none reaches the far side unasked.
    Host host;
    QString why;
    if (!ready(host, &why))
        QSKIP(qPrintable(why));
    for (int i = 0; i < 200; ++i)
        QVERIFY(host.connect(true) >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(!host.alerts().empty(), 2000);
    QTest::qWait(1500);
    QVERIFY(!hasPendingConnection(host.far(true)));
    int connected = 0;
    for (const int fd : host.clients)
        connected += connectEndWhileRunning(fd, 0) == 0;
    QCOMPARE(connected, 0);
}

QTEST_MAIN(HeldConnectionsTest)
#include "test_heldconnections.moc"
