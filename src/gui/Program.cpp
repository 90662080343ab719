#include "gui/Program.h"

#include "core/AppContext.h"
#include "gui/frmMain.h"
#include "gui/frmSplash.h"
#include "core/platform/DropHelper.h"
#include "core/platform/Registry.h"
#include "core/platform/TcpTable.h"

#include <QApplication>
#include <QFile>
#include <QFont>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <functional>
#include <sys/socket.h>
#include <unistd.h>

namespace varnhold {

namespace {

// The write end of the pipe that carries SIGTERM and SIGINT into the event loop.
int signalWriteFd = -1;
volatile std::sig_atomic_t signalSeen = 0;

extern "C" void onEndSignal(int number)
{
    // A second signal while the first is being handled ends the process the default way.
    if (signalSeen) {
        std::signal(number, SIG_DFL);
        std::raise(number);
        return;
    }
    signalSeen = 1;
    const char byte = static_cast<char>(number);
    [[maybe_unused]] const ssize_t written = ::write(signalWriteFd, &byte, 1);
}

// Routes SIGTERM and SIGINT to `onSignal`, run by the event loop. False when it cannot.
bool catchEndSignals(QObject* owner, const std::function<void()>& onSignal)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    signalWriteFd = fds[0];
    auto* notifier = new QSocketNotifier(fds[1], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [notifier, onSignal] {
        char byte;
        [[maybe_unused]] const ssize_t got = ::read(static_cast<int>(notifier->socket()), &byte, 1);
        notifier->setEnabled(false);
        onSignal();
    });
    struct sigaction action {};
    action.sa_handler = onEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 &&
           ::sigaction(SIGINT, &action, nullptr) == 0;
}

} // namespace

int runProgram(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Varnhold Firewall"));
    QApplication::setDesktopFileName(QStringLiteral("varnhold"));
    // The program lives in the tray: hiding or closing its windows does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    const QString folder = QCoreApplication::applicationDirPath();
    Registry hive(folder + QStringLiteral("/registry.db"));
    // The window holds no right: connections are dropped by the helper beside it, started now
    // so that the first drop does not wait for it.
    DropHelper dropper(DropHelper::pathIn(QFile::encodeName(folder).toStdString()));
    dropper.start();
    TcpTable table(dropper);
    AppContext ctx{folder, &hive, &table, &dropper};

    frmSplash splash(ctx);
    // SIGTERM and SIGINT take the exit path without asking. Every rule and log line is already
    // whole on disk when its routine returns, so ending between two events loses nothing.
    const bool catching = catchEndSignals(&app, [&splash] {
        if (frmMain* main = splash.main())
            main->EndProgram();
        else
            splash.tmrEnd->start();
    });
    splash.Load();
    if (hive.state() != Registry::State::Persistent)
        splash.main()->ShowNotice(hive.problem());
    if (!catching)
        splash.main()->ShowNotice(QStringLiteral(
            "Varnhold Firewall cannot catch SIGTERM and SIGINT: such a signal ends it without "
            "removing its tray icon first."));
    // A signal during start-up may have ended the program before its event loop runs.
    if (splash.ended() || signalSeen)
        return 0;
    return app.exec();
}

} // namespace varnhold
