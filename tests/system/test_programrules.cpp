// Program rules from end to end: two copies of one small client under different paths, run as
// processes of their own in the local namespace, connect to the remote host's port 8080; the
// real main window reads the real table, finds each connection's program in /proc and drops,
// lets through or asks about it by the rule for that program's path.
#include "FirewallHost.h"
#include "core/modReg.h"
#include "core/platform/DropHelper.h"
#include "core/platform/Registry.h"
#include "core/platform/TcpTable.h"
#include "gui/frmAlert.h"
#include "gui/frmMain.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>

using namespace varnhold;
using namespace varnhold::test;

namespace {

constexpr uint16_t kServicePort = 8080;
const char* const kOtherRemote = "203.0.113.8";

// One run of the client: a connection held by a process of its own.
class Client {
public:
    // Starts `program` connecting to `address`:8080 and waits for the connection; false with
    // what the client said.
    bool connect(const QString& program, const QString& address, QString* why)
    {
        return run(program, {address, QString::number(kServicePort)}, why);
    }
    // As connect, through `program` run with `arguments`, which runs the client in the end.
    bool run(const QString& program, const QStringList& arguments, QString* why)
    {
        process_.setProgram(program);
        process_.setArguments(arguments);
        process_.start();
        const QByteArray line = nextLine(5000);
        if (!line.startsWith("connected ")) {
            *why = QStringLiteral("%1: %2").arg(program, QString::fromUtf8(line));
            return false;
        }
        localPort_ = QString::fromLatin1(line.mid(10));
        return true;
    }
    // What the client said of its connection's end, waiting while the firewall's timer runs;
    // empty while it still holds it.
    QByteArray endWithin(int timeoutMs) { return nextLine(timeoutMs); }
    QString localPort() const { return localPort_; }
    ~Client()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.write("\n");
            if (!process_.waitForFinished(2000))
                process_.kill();
            process_.waitForFinished(2000);
        }
    }

private:
    QByteArray nextLine(int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (!process_.canReadLine() && clock.elapsed() < timeoutMs &&
               process_.state() != QProcess::NotRunning)
            QTest::qWait(10);
        return process_.readLine().trimmed();
    }

    QProcess process_;
    QString localPort_;
};

} // namespace

class ProgramRulesTest : public QObject {
    Q_OBJECT

    // The firewall inside the local namespace, a listener on port 8080 of the remote host, and
    // two copies of the client, "first" and "second", in folders of their own.
    struct Host : FirewallHost {
        TestListener remoteListener;
        std::unique_ptr<QTemporaryDir> programs;
        QString first, second;

        bool start(QString* why)
        {
            if (!net.setUp(why) || !net.addRemoteAddress(kOtherRemote, why) || !net.enterLocal())
                return false;
            bool listening = false;
            net.runInRemote([&] {
                listening = remoteListener.listen(kServicePort, TestListener::Family::IPv4, why);
            });
            if (!listening)
                return false;
            // Beside the test, where programs may run (a temporary folder may be noexec); by
            // their real paths, as the kernel names them.
            programs = std::make_unique<QTemporaryDir>(QCoreApplication::applicationDirPath() +
                                                       QStringLiteral("/programs-XXXXXX"));
            const QString base = QFileInfo(programs->path()).canonicalFilePath();
            for (QString* copy : {&first, &second}) {
                const QString dir =
                    base + (copy == &first ? QStringLiteral("/first") : QStringLiteral("/second"));
                *copy = dir + QStringLiteral("/hold-connection");
                if (!QDir().mkpath(dir) || !QFile::copy(QStringLiteral(HOLD_CONNECTION), *copy)) {
                    *why = QStringLiteral("cannot copy the client to %1").arg(*copy);
                    return false;
                }
            }
            makeFirewall();
            return true;
        }
        // The log's records of a connection to 8080 from local port `localPort` that end with
        // `info`.
        int lines(const QString& localPort, const QString& info) const
        {
            QFile log(folder->file(QStringLiteral("QRXlog.log")));
            if (!log.open(QIODevice::ReadOnly))
                return 0;
            const QByteArray fields = QStringLiteral(",\"%1\",\"%2\",\"%3\"")
                                          .arg(kServicePort)
                                          .arg(localPort, info)
                                          .toUtf8();
            int count = 0;
            for (const QByteArray& line : log.readAll().split('\n'))
                count += line.trimmed().endsWith(fields);
            return count;
        }
        // The remote address allowed, the firewall running, and each copy connected to it.
        bool connectBoth(Client& a, Client& b, QString* why)
        {
            const QString remote = QString::fromLatin1(NetnsPair::RemoteAddress);
            if (!store(kBlockIpKey, remote, QStringLiteral("0"))) {
                *why = QStringLiteral("cannot store the address's allow rule");
                return false;
            }
            window();
            return a.connect(first, remote, why) && b.connect(second, remote, why);
        }
        ~Host() override
        {
            closeWindows();
            remoteListener.close();
        }
    };

private slots:
    // Blocked by its path, one copy loses its established connection at once and every new one
    // when first seen; the other copy, connected to the same address and port, keeps its own.
    void blockRuleOnOnePathLeavesTheOtherAlone()
    {
        Host host;
        QString why;
        if (!host.start(&why))
            QSKIP(qPrintable(why));
        Client first;
        Client second;
        QVERIFY2(host.connectBoth(first, second, &why), qPrintable(why));
        frmMain& main = host.window();
        QCOMPARE(first.endWithin(600), QByteArray());
        QCOMPARE(main.alertQueue().AlertCount(), 0);

        // Stored as an answer is: in force at once, with no tick.
        main.tmrRefresh->stop();
        QCOMPARE(main.firewall().storeRules(QString::fromLatin1(NetnsPair::RemoteAddress),
                                            QString::number(kServicePort), first.localPort(),
                                            {{kBlockAppKey, host.first, "blocked program"}},
                                            QStringLiteral("blocked program")),
                 1);
        QVERIFY(first.endWithin(1000).startsWith("ended "));
        QCOMPARE(host.lines(first.localPort(), QStringLiteral("disconnected blocked program")), 1);
        main.tmrRefresh->start();

        // New connections: the first copy's is dropped after its handshake, at the tick that
        // first sees it; the second copy's stays, as its old one does.
        Client again;
        QVERIFY2(again.connect(host.first, QString::fromLatin1(NetnsPair::RemoteAddress), &why),
                 qPrintable(why));
        QVERIFY(again.endWithin(1000).startsWith("ended "));
        QTRY_COMPARE(host.lines(again.localPort(), QStringLiteral("disconnected blocked program")),
                     1);
        Client more;
        QVERIFY2(more.connect(host.second, QString::fromLatin1(NetnsPair::RemoteAddress), &why),
                 qPrintable(why));
        QCOMPARE(more.endWithin(750), QByteArray());
        QCOMPARE(second.endWithin(0), QByteArray());
        QCOMPARE(host.lines(second.localPort(), QStringLiteral("disconnected blocked program")), 0);
        QCOMPARE(main.alertQueue().AlertCount(), 0);
    }

    // At Medium an allowed program raises no alert for an address it never met; the other copy,
    // with no rule of its own, is asked about.
    void allowRuleOnAPathSettlesItsAlerts()
    {
        Host host;
        QString why;
        if (!host.start(&why))
            QSKIP(qPrintable(why));
        QVERIFY(host.store(kBlockAppKey, host.first, "0"));
        frmMain& main = host.window();
        QCOMPARE(main.firewall().settings().level(), SecurityLevel::Medium);
        Client first;
        QVERIFY2(first.connect(host.first, QString::fromLatin1(kOtherRemote), &why),
                 qPrintable(why));
        QCOMPARE(first.endWithin(750), QByteArray());
        QCOMPARE(main.alertQueue().AlertCount(), 0);

        Client second;
        QVERIFY2(second.connect(host.second, QString::fromLatin1(kOtherRemote), &why),
                 qPrintable(why));
        QTRY_COMPARE(main.alertQueue().AlertCount(), 1);
        const auto alerts = main.alertWindows();
        QCOMPARE(alerts.size(), size_t(1));
        QCOMPARE(alerts.front()->LocP, second.localPort());
        QCOMPARE(first.endWithin(0), QByteArray());
    }

    // In a mount namespace of its own, any file can be put at the allowed program's path: the
    // second copy, run from there under the first one's path, is not taken for the first.
    void bindMountOverAnAllowedPathTakesNoRule()
    {
        Host host;
        QString why;
        if (!host.start(&why))
            QSKIP(qPrintable(why));
        QVERIFY(host.store(kBlockAppKey, host.first, "0"));
        frmMain& main = host.window();
        Client disguised;
        QVERIFY2(
            disguised.run(QStringLiteral("unshare"),
                          {QStringLiteral("--mount"), QStringLiteral("--propagation"),
                           QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
                           QStringLiteral("mount --bind \"$1\" \"$2\" && exec \"$2\" \"$3\" %1")
                               .arg(kServicePort),
                           QStringLiteral("sh"), host.second, host.first,
                           QString::fromLatin1(kOtherRemote)},
                          &why),
            qPrintable(why));
        QTRY_COMPARE(main.alertQueue().AlertCount(), 1);
        QCOMPARE(main.alertWindows().front()->LocP, disguised.localPort());
        // The first copy itself, from its own path, is allowed.
        Client first;
        QVERIFY2(first.connect(host.first, QString::fromLatin1(NetnsPair::RemoteAddress), &why),
                 qPrintable(why));
        QTest::qWait(750);
        QCOMPARE(main.alertQueue().AlertCount(), 1);
    }

    // A rule written by varnhold-reg, another process, reaches a running connection at the
    // firewall's next tick.
    void ruleFromVarnholdRegActsAtTheNextTick()
    {
        Host host;
        QString why;
        if (!host.start(&why))
            QSKIP(qPrintable(why));
        Client first;
        Client second;
        QVERIFY2(host.connectBoth(first, second, &why), qPrintable(why));
        frmMain& main = host.window();
        QCOMPARE(first.endWithin(600), QByteArray());

        main.tmrRefresh->stop();
        QProcess tool;
        tool.start(QStringLiteral(VARNHOLD_FOLDER "/varnhold-reg"),
                   {QStringLiteral("--hive"), host.hive->path(), QStringLiteral("set"),
                    kBlockAppKey, host.first, QStringLiteral("1")});
        QVERIFY(tool.waitForFinished(10000));
        QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
        QCOMPARE(first.endWithin(300), QByteArray());
        main.RefreshTable(false);
        QVERIFY(first.endWithin(1000).startsWith("ended "));
        QCOMPARE(host.lines(first.localPort(), QStringLiteral("disconnected blocked program")), 1);
        QCOMPARE(second.endWithin(300), QByteArray());
    }
};

QTEST_MAIN(ProgramRulesTest)
#include "test_programrules.moc"
