// The program behind a connection, end to end: a child process of the test opens a real
// connection from the local host to the remote one; the real main window reads the real table,
// names the child in its list and in the alert it raises. A connection of another user's
// process is named by that user alone when the firewall runs, as it normally does, with a
// desktop user's rights.
#include "NetnsPair.h"
#include "TestSupport.h"
#include "core/platform/Registry.h"
#include "core/platform/TcpTable.h"
#include "gui/ConnectionListModel.h"
#include "gui/frmAlert.h"
#include "gui/frmMain.h"

#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QScopeGuard>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace varnhold;
using namespace varnhold::test;

namespace {

constexpr uint16_t kRemotePort = 8080;
constexpr uid_t kNobody = 65534;

// Lowers the calling thread alone (not the process) to nobody's user and group, with no
// capability in effect, until destroyed: the rights of a desktop user's program. The saved ids
// stay root's, so the thread can return.
class ThreadAsNobody {
public:
    ThreadAsNobody()
    {
        ok_ = syscall(SYS_setresgid, -1, kNobody, -1) == 0 &&
              syscall(SYS_setresuid, -1, kNobody, -1) == 0;
    }
    ~ThreadAsNobody()
    {
        syscall(SYS_setresuid, -1, 0, -1);
        syscall(SYS_setresgid, -1, 0, -1);
    }
    bool ok() const { return ok_ && geteuid() == kNobody; }

private:
    bool ok_ = false;
};

// A user of the test's own, removed again when destroyed.
class TemporaryUser {
public:
    bool make(QString* why)
    {
        if (!systemChangesAsked(QStringLiteral("add a user"), why))
            return false;
        name_ = QStringLiteral("vhowner%1").arg(getpid());
        if (getpwnam(qPrintable(name_))) // left by a test that died
            QProcess::execute(QStringLiteral("userdel"), {name_});
        if (QProcess::execute(QStringLiteral("useradd"),
                              {QStringLiteral("--system"), QStringLiteral("--no-create-home"),
                               QStringLiteral("--user-group"), QStringLiteral("--shell"),
                               QStringLiteral("/usr/sbin/nologin"), name_}) != 0) {
            *why = QStringLiteral("useradd failed (root is needed)");
            name_.clear();
            return false;
        }
        return true;
    }
    ~TemporaryUser()
    {
        if (!name_.isEmpty())
            QProcess::execute(QStringLiteral("userdel"), {name_});
    }
    QString name() const { return name_; }

private:
    QString name_;
};

} // namespace

class ConnectionOwnersTest : public QObject {
    Q_OBJECT

    struct Host {
        NetnsPair net;
        TestListener remoteListener;
        std::unique_ptr<ProgramFolder> folder;
        std::unique_ptr<Registry> hive;
        std::unique_ptr<TcpTable> table;
        std::unique_ptr<AppContext> ctx;
        std::unique_ptr<frmMain> main;
        QProcess child;

        bool start(QString* why)
        {
            if (!net.setUp(why) || !net.enterLocal())
                return false;
            bool listening = false;
            net.runInRemote([&] {
                listening = remoteListener.listen(kRemotePort, TestListener::Family::IPv4, why);
            });
            if (!listening)
                return false;
            folder = std::make_unique<ProgramFolder>();
            // A desktop user reads the program folder; the test's is the test's alone at first.
            QFile::setPermissions(folder->path(), QFile::permissions(folder->path()) |
                                                      QFile::ReadOther | QFile::ExeOther);
            hive = std::make_unique<Registry>(folder->file(QStringLiteral("registry.db")));
            table = std::make_unique<TcpTable>();
            ctx = std::make_unique<AppContext>(AppContext{folder->path(), hive.get(), table.get()});
            main = std::make_unique<frmMain>(*ctx);
            main->tmrRefresh->stop();
            return true;
        }
        // Starts `program` with `arguments` in the local namespace (this thread's), where it
        // opens a connection to the remote host and holds it as `sleep`; false with a reason.
        bool startChild(const QString& program, QStringList arguments, QString* why)
        {
            arguments << QStringLiteral("bash") << QStringLiteral("-c")
                      << QStringLiteral("exec 3<>/dev/tcp/%1/%2 && exec sleep 60")
                             .arg(QLatin1String(NetnsPair::RemoteAddress))
                             .arg(kRemotePort);
            child.start(program, arguments);
            if (!child.waitForStarted()) {
                *why = QStringLiteral("cannot start %1").arg(program);
                return false;
            }
            // Connected, and bash has become the sleep that holds the connection.
            const QString exe = QStringLiteral("/proc/%1/exe").arg(child.processId());
            for (int i = 0; i < 500; ++i) {
                if (QFile::symLinkTarget(exe).endsWith(QLatin1String("/sleep")))
                    return true;
                if (child.state() != QProcess::Running)
                    break;
                QTest::qWait(10);
            }
            *why = QStringLiteral("the child did not connect: %1")
                       .arg(QString::fromLocal8Bit(child.readAllStandardError()));
            return false;
        }
        // The list position of the child's connection, or -1.
        int listed() const
        {
            const ConnectionListModel* list = main->listModel();
            for (int row = 0; row < list->rowCount(); ++row)
                if (list->text(row, ConnectionListModel::RemotePort) ==
                    QString::number(kRemotePort))
                    return row;
            return -1;
        }
        frmAlert* alert() const
        {
            for (const auto& window : main->alertWindows())
                if (window && window->RemP == QString::number(kRemotePort))
                    return window.data();
            return nullptr;
        }
        ~Host()
        {
            if (main)
                for (const auto& window : main->alertWindows())
                    delete window.data();
            main.reset();
            if (child.state() != QProcess::NotRunning) {
                child.kill();
                child.waitForFinished();
            }
            remoteListener.close();
        }
    };

private slots:
    void ownChildIsNamed()
    {
        Host host;
        QString why;
        if (!host.start(&why) || !host.startChild(QStringLiteral("env"), {}, &why))
            QSKIP(qPrintable(why));
        const QString pid = QString::number(host.child.processId());
        const QString root = QString::fromLocal8Bit(getpwuid(0)->pw_name);

        host.main->RefreshTable(false);
        const int row = host.listed();
        QVERIFY(row >= 0);
        const ConnectionListModel* list = host.main->listModel();
        QCOMPARE(list->text(row, ConnectionListModel::ProgramColumn), QStringLiteral("sleep"));
        const QString tip =
            list->data(list->index(row, ConnectionListModel::ProgramColumn), Qt::ToolTipRole)
                .toString();
        QVERIFY2(tip.contains(QStringLiteral("/sleep<br>pid %1, user %2").arg(pid, root)),
                 qPrintable(tip));

        // Nobody's rule settles it: the alert names the child.
        frmAlert* alert = host.alert();
        QVERIFY(alert);
        QCOMPARE(alert->lblProgram->text(), QStringLiteral("sleep (%1, %2)").arg(pid, root));
        QVERIFY2(
            alert->Label1->text().startsWith(
                QStringLiteral("sleep (pid %1, user %2) is connected to 203.0.113.7, port 8080")
                    .arg(pid, root)),
            qPrintable(alert->Label1->text()));
    }

    void otherUsersProcessIsNotNamed()
    {
        TemporaryUser user; // outlives the host, whose child runs as the user
        Host host;
        QString why;
        if (!host.start(&why) || !user.make(&why) ||
            !host.startChild(QStringLiteral("setpriv"),
                             {QStringLiteral("--reuid=") + user.name(),
                              QStringLiteral("--regid=") + user.name(),
                              QStringLiteral("--clear-groups"), QStringLiteral("--")},
                             &why))
            QSKIP(qPrintable(why));
        {
            // The firewall runs as a desktop user, who may not look into another user's process.
            ThreadAsNobody desktop;
            QVERIFY(desktop.ok());
            host.main->RefreshTable(false);
        }
        QCOMPARE(geteuid(), uid_t(0));
        const int row = host.listed();
        QVERIFY(row >= 0);
        const ConnectionListModel* list = host.main->listModel();
        QCOMPARE(list->text(row, ConnectionListModel::ProgramColumn), QStringLiteral("?"));
        QCOMPARE(list->owner(row).user, user.name());
        QVERIFY(list->owner(row).pid == 0);
        frmAlert* alert = host.alert();
        QVERIFY(alert);
        QCOMPARE(alert->lblProgram->text(),
                 QStringLiteral("unknown program (user %1)").arg(user.name()));
    }
};

QTEST_MAIN(ConnectionOwnersTest)
#include "test_connectionowners.moc"
