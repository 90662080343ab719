// The program as a process: --help and --version without a display, the one-line refusal
// without a graphical session, and one firewall per user: a later start hands over to the first,
// which shows its window. The program is run from a copy in a folder of its own, without the
// drop helper, so that no run can drop a connection.
#include "TestProgram.h"
#include "TestSupport.h"
#include "gui/Program.h"
#include "gui/SingleInstance.h"
#include "gui/frmMain.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace varnhold;
using namespace varnhold::test;

namespace {

// A private runtime folder and home for the runs of one test.
struct Session {
    QTemporaryDir runtime;
    QTemporaryDir home;

    QProcessEnvironment environment(const QStringList& settings = {}) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QLatin1String(name));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        env.insert(QStringLiteral("HOME"), home.path());
        for (const QString& setting : settings)
            env.insert(setting.section(QLatin1Char('='), 0, 0), setting.section(QLatin1Char('='), 1));
        return env;
    }
};

// The built program, copied into a folder of its own (with its pictures and port list, but no
// drop helper).
struct ProgramCopy {
    ProgramFolder folder;
    QString path = folder.file(QStringLiteral("varnhold"));

    ProgramCopy() { QFile::copy(QStringLiteral(VARNHOLD_FOLDER "/varnhold"), path); }
};

} // namespace

class ProgramTest : public QObject {
    Q_OBJECT

private slots:
    void commandLineAndNoDisplay_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("settings");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("out");
        // The last line of standard error; with a leading "=" the only line.
        QTest::addColumn<QString>("err");

        const QString usage = QStringLiteral("Usage: varnhold [OPTION]");
        QTest::newRow("--help") << QStringList{"--help"} << QStringList{} << 0 << usage << QString();
        QTest::newRow("-h") << QStringList{"-h"} << QStringList{} << 0 << usage << QString();
        QTest::newRow("--version")
            << QStringList{"--version"} << QStringList{} << 0
            << QStringLiteral("varnhold (Varnhold Firewall) " VARNHOLD_VERSION "\n") << QString();
        QTest::newRow("no display")
            << QStringList{} << QStringList{} << 1 << QString()
            << QStringLiteral("=varnhold: Varnhold Firewall needs a graphical session, but neither "
                              "DISPLAY nor WAYLAND_DISPLAY is set");
        QTest::newRow("X11 asked for, no DISPLAY")
            << QStringList{} << QStringList{"QT_QPA_PLATFORM=xcb"} << 1 << QString()
            << QStringLiteral("=varnhold: Varnhold Firewall needs a graphical session, but "
                              "DISPLAY is not set (QT_QPA_PLATFORM asks for X11)");
        QTest::newRow("Wayland asked for, no WAYLAND_DISPLAY")
            << QStringList{"-platform", "wayland"} << QStringList{"DISPLAY=:0"} << 1 << QString()
            << QStringLiteral("=varnhold: Varnhold Firewall needs a graphical session, but "
                              "WAYLAND_DISPLAY is not set (-platform asks for Wayland)");
        // A display that is set but not there: the program's line is the only one, Qt's own
        // lines and fatal message are left out.
        QTest::newRow("display not there")
            << QStringList{} << QStringList{"DISPLAY=:4242", "QT_QPA_PLATFORM=xcb"} << 1
            << QString()
            << QStringLiteral("=varnhold: Varnhold Firewall cannot open its windows on this "
                              "graphical session (QT_QPA_PLATFORM=xcb, DISPLAY=:4242)");
        // Qt's own options pass the check of the command line; no display is looked at before
        // an unknown argument is refused.
        QTest::newRow("Qt option, no display")
            << QStringList{"-reverse", "--style", "fusion"} << QStringList{} << 1 << QString()
            << QStringLiteral("=varnhold: Varnhold Firewall needs a graphical session, but neither "
                              "DISPLAY nor WAYLAND_DISPLAY is set");
        const auto refused = [](const char* argument) {
            return QStringLiteral("=varnhold: unknown option or argument '%1'\n"
                                  "Try 'varnhold --help' for more information.")
                .arg(QLatin1String(argument));
        };
        QTest::newRow("unknown option")
            << QStringList{"--bogus"} << QStringList{"QT_QPA_PLATFORM=offscreen"} << 2 << QString()
            << refused("--bogus");
        QTest::newRow("unknown option, no display")
            << QStringList{"-v"} << QStringList{} << 2 << QString() << refused("-v");
        QTest::newRow("unknown option, display not there")
            << QStringList{"-style", "fusion", "-x"}
            << QStringList{"DISPLAY=:4242", "QT_QPA_PLATFORM=xcb"} << 2 << QString()
            << refused("-x");
        QTest::newRow("an argument")
            << QStringList{"rules.txt"} << QStringList{} << 2 << QString() << refused("rules.txt");
        QTest::newRow("Qt option without its value")
            << QStringList{"-platform"} << QStringList{} << 2 << QString() << refused("-platform");
    }

    void commandLineAndNoDisplay()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, settings);
        QFETCH(int, status);
        QFETCH(QString, out);
        QFETCH(QString, err);

        Session session;
        ProgramCopy program;
        QProcess run;
        run.setProcessEnvironment(session.environment(settings));
        run.start(program.path, arguments);
        QVERIFY(run.waitForStarted());
        if (!run.waitForFinished(30000)) {
            run.kill();
            run.waitForFinished();
            QFAIL("the program did not end by itself");
        }
        const QString stdOut = QString::fromLocal8Bit(run.readAllStandardOutput());
        const QString stdErr = QString::fromLocal8Bit(run.readAllStandardError());
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QVERIFY2(run.exitCode() == status, qPrintable(stdErr));
        if (out.isEmpty())
            QVERIFY2(stdOut.isEmpty(), qPrintable(stdOut));
        else if (out.endsWith(QLatin1Char('\n')))
            QCOMPARE(stdOut, out);
        else
            QVERIFY2(stdOut.startsWith(out), qPrintable(stdOut));
        if (err.isEmpty()) {
            QVERIFY2(stdErr.isEmpty(), qPrintable(stdErr));
        } else if (err.startsWith(QLatin1Char('='))) {
            QCOMPARE(stdErr, err.mid(1) + QLatin1Char('\n'));
        } else {
            QVERIFY2(stdErr.endsWith(QLatin1Char('\n')), qPrintable(stdErr));
            QCOMPARE(stdErr.trimmed().section(QLatin1Char('\n'), -1), err);
        }
        // Nothing was made in the program's folder.
        QVERIFY(!QFile::exists(program.folder.file(QStringLiteral("registry.db"))));
    }

    // The folder for the lock and the socket is the user's alone, or none is used.
    void privateFolderIsTheUsersAlone_data()
    {
        QTest::addColumn<QString>("runtime"); // "": XDG_RUNTIME_DIR not set
        QTest::addColumn<int>("runtimeMode");
        QTest::addColumn<QString>("fallback"); // what is at <base>/varnhold-<uid> beforehand
        QTest::addColumn<QString>("expected"); // runtime, fallback or none

        QTest::newRow("own runtime folder") << "run" << 0700 << "nothing" << "runtime";
        QTest::newRow("runtime folder others may enter") << "run" << 0755 << "nothing" << "fallback";
        QTest::newRow("no runtime folder") << "" << 0 << "nothing" << "fallback";
        QTest::newRow("fallback already ours") << "" << 0 << "private folder" << "fallback";
        QTest::newRow("fallback others may write") << "" << 0 << "open folder" << "none";
        QTest::newRow("fallback is a link") << "" << 0 << "link to a private folder" << "none";
    }

    void privateFolderIsTheUsersAlone()
    {
        QFETCH(QString, runtime);
        QFETCH(int, runtimeMode);
        QFETCH(QString, fallback);
        QFETCH(QString, expected);

        QTemporaryDir base;
        const QString runtimePath = base.filePath(QStringLiteral("run"));
        const QString fallbackPath =
            base.filePath(QStringLiteral("varnhold-%1").arg(static_cast<qulonglong>(::getuid())));
        const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
        const auto restore = qScopeGuard([&] { qputenv("XDG_RUNTIME_DIR", savedRuntime); });
        if (runtime.isEmpty()) {
            qunsetenv("XDG_RUNTIME_DIR");
        } else {
            QVERIFY(QDir().mkdir(runtimePath));
            QVERIFY(::chmod(QFile::encodeName(runtimePath).constData(), mode_t(runtimeMode)) == 0);
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimePath));
        }
        if (fallback == QLatin1String("private folder") || fallback == QLatin1String("open folder")) {
            QVERIFY(QDir().mkdir(fallbackPath));
            const mode_t mode = fallback == QLatin1String("open folder") ? 01777 : 0700;
            QVERIFY(::chmod(QFile::encodeName(fallbackPath).constData(), mode) == 0);
        } else if (fallback == QLatin1String("link to a private folder")) {
            QVERIFY(QDir().mkdir(base.filePath(QStringLiteral("elsewhere"))));
            QVERIFY(QFile::link(base.filePath(QStringLiteral("elsewhere")), fallbackPath));
        }

        QString why;
        const QString folder = SingleInstance::privateFolder(&why, base.path());
        if (expected == QLatin1String("runtime")) {
            QCOMPARE(folder, runtimePath);
        } else if (expected == QLatin1String("fallback")) {
            QCOMPARE(folder, fallbackPath);
            struct stat info {};
            QVERIFY(::lstat(QFile::encodeName(fallbackPath).constData(), &info) == 0);
            QVERIFY(S_ISDIR(info.st_mode));
            QCOMPARE(info.st_mode & 07777, mode_t(0700));
        } else {
            QVERIFY(folder.isEmpty());
            QVERIFY2(why.contains(fallbackPath), qPrintable(why));
        }
    }

    // A later start of the same user shows the first one's window, closed into the tray or
    // minimised before, and ends with status 0.
    void laterStartHandsOver_data()
    {
        QTest::addColumn<bool>("minimised");
        QTest::newRow("hidden in the tray") << false;
        QTest::newRow("minimised, then hidden") << true;
    }

    void laterStartHandsOver()
    {
        QFETCH(bool, minimised);
        Session session;
        SingleInstance first(session.runtime.path());
        // A socket file left by a first start that died is no obstacle.
        {
            const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const QByteArray path = QFile::encodeName(first.socketPath());
            std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
            QVERIFY(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
            ::close(stale);
        }
        QCOMPARE(first.claim(), SingleInstance::Claim::First);
        TestProgram program;
        first.serve([&program] { return openForLaterStart(program.main); });
        program.main.show();
        if (minimised)
            program.main.showMinimized();
        program.main.hide();
        QVERIFY(program.main.isHidden());

        ProgramCopy later;
        QProcess run;
        run.setProcessEnvironment(session.environment({"QT_QPA_PLATFORM=offscreen"}));
        run.start(later.path, {});
        QVERIFY(run.waitForStarted());
        // This process answers from its event loop, which QTRY keeps running.
        QTRY_VERIFY_WITH_TIMEOUT(run.state() == QProcess::NotRunning, 30000);
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QVERIFY2(run.exitCode() == 0, run.readAllStandardError().constData());
        QVERIFY(program.main.isVisible());
        QVERIFY(!program.main.isMinimized());
        // The later start made no firewall of its own.
        QVERIFY(!QFile::exists(later.folder.file(QStringLiteral("registry.db"))));
    }

    // The real program: a later start ends with status 0 and the first runs on; once the first
    // has ended, a new start is the first in its place.
    void programRunsOncePerUser()
    {
        Session session;
        ProgramCopy program;
        const QProcessEnvironment env = session.environment({"QT_QPA_PLATFORM=offscreen"});
        const QString socket = session.runtime.filePath(QStringLiteral("varnhold.socket"));
        QProcess first;
        first.setProcessEnvironment(env);
        first.start(program.path, {});
        QVERIFY(first.waitForStarted());
        const auto stop = qScopeGuard([&first] {
            first.kill();
            first.waitForFinished();
        });
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 30000);

        // A later start, which ends with status 0 once it was answered.
        const auto handOver = [&env, &program] {
            QProcess later;
            later.setProcessEnvironment(env);
            later.start(program.path, {});
            if (!later.waitForFinished(30000) || later.exitStatus() != QProcess::NormalExit)
                return QByteArray("did not end by itself");
            return later.exitCode() == 0 ? QByteArray() : later.readAllStandardError();
        };
        QByteArray failed = handOver();
        QVERIFY2(failed.isEmpty(), failed.constData());
        QCOMPARE(first.state(), QProcess::Running);

        ::kill(pid_t(first.processId()), SIGTERM);
        QVERIFY(first.waitForFinished(15000));
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(first.exitCode(), 0);
        QVERIFY(!QFile::exists(socket));

        // The first is gone: the next start is the first now, and answers later ones.
        QProcess next;
        next.setProcessEnvironment(env);
        next.start(program.path, {});
        QVERIFY(next.waitForStarted());
        const auto stopNext = qScopeGuard([&next] {
            next.kill();
            next.waitForFinished();
        });
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 30000);
        failed = handOver();
        QVERIFY2(failed.isEmpty(), failed.constData());
        QCOMPARE(next.state(), QProcess::Running);
        ::kill(pid_t(next.processId()), SIGTERM);
        QVERIFY(next.waitForFinished(15000));
        QCOMPARE(next.exitStatus(), QProcess::NormalExit);
        QCOMPARE(next.exitCode(), 0);
    }
};

QTEST_MAIN(ProgramTest)
#include "test_program.moc"
