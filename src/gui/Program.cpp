#include "gui/Program.h"

#include "core/AppContext.h"
#include "core/HiveMessages.h"
#include "gui/SingleInstance.h"
#include "gui/frmMain.h"
#include "gui/frmMenu.h"
#include "gui/frmSplash.h"
#include "core/platform/DropHelper.h"
#include "core/platform/Registry.h"
#include "core/platform/TcpTable.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFont>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace varnhold {

namespace {

const char kHelp[] =
    "Usage: varnhold [OPTION]\n"
    "\n"
    "Varnhold Firewall, a personal firewall for the Linux desktop. It lists the machine's TCP\n"
    "connections, drops those that its block rules match and asks about the others; each\n"
    "answer becomes a rule. It lives in the system tray: closing its window keeps it watching\n"
    "(on a desktop without a tray, closing the window offers to quit).\n"
    "A second start by the same user shows the window of the firewall already running.\n"
    "\n"
    "Options:\n"
    "  -h, --help     print this text and exit\n"
    "  --version      print the version and exit\n"
    "Qt's own options, such as -platform NAME or -style NAME, are taken as well.\n"
    "\n"
    "It needs a graphical session: DISPLAY (X11) or WAYLAND_DISPLAY (Wayland) set, or a\n"
    "QT_QPA_PLATFORM that needs no display, such as offscreen. It keeps its rules and\n"
    "settings in registry.db and its event log in QRXlog.log, in the program's folder;\n"
    "varnhold-reg(1) reads and changes the rules from the command line.\n"
    "\n"
    "Exit status: 0 ended from the tray menu or by SIGTERM, or handed over to the firewall\n"
    "already running; 1 no graphical session, or the running firewall did not answer;\n"
    "2 an unknown option or argument, told before any display is looked at.\n";

// Answers --help and --version, which need no display. Nullopt: start the program.
std::optional<int> answerInfoOptions(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0) {
            std::fputs(kHelp, stdout);
            return std::fflush(stdout) == 0 ? 0 : 2;
        }
        if (std::strcmp(argument, "--version") == 0) {
            std::fputs("varnhold (Varnhold Firewall) " VARNHOLD_VERSION "\n", stdout);
            return std::fflush(stdout) == 0 ? 0 : 2;
        }
    }
    return std::nullopt;
}

// Qt's own command-line options (QApplication, QGuiApplication and the X11 platform), which
// the program takes as well, with one dash or two: those followed by a value, those alone, and
// those joined to their value by "=".
constexpr char kQtOptionsWithValue[] = " platform platformpluginpath platformtheme plugin "
                                       "qwindowgeometry geometry qwindowicon icon qwindowtitle "
                                       "title session display name visual style stylesheet ";
constexpr char kQtFlags[] = " reverse widgetcount nograb dograb testability ";
constexpr const char* kQtOptionsJoined[] = {"style=", "stylesheet=", "qmljsdebugger="};

bool listed(std::string_view list, const char* name)
{
    return *name && !std::strchr(name, ' ') &&
           list.find(' ' + std::string(name) + ' ') != std::string_view::npos;
}

// The first argument that is neither one of the program's options nor one of Qt's; null when
// every argument is known. Looked at before any display is, so a typing error never waits on
// one.
const char* unknownArgument(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (argument[0] != '-')
            return argument;
        const char* name = argument + (argument[1] == '-' ? 2 : 1);
        if (listed(kQtOptionsWithValue, name)) {
            if (++i >= argc)
                return argument; // its value is missing
            continue;
        }
        bool known = listed(kQtFlags, name);
        for (const char* joined : kQtOptionsJoined)
            known = known || std::strncmp(name, joined, std::strlen(joined)) == 0;
        if (!known)
            return argument;
    }
    return nullptr;
}

int refuseArgument(const char* argument)
{
    std::fprintf(stderr,
                 "varnhold: unknown option or argument '%s'\n"
                 "Try 'varnhold --help' for more information.\n",
                 argument);
    return 2;
}

bool isSet(const char* variable)
{
    const char* value = std::getenv(variable);
    return value && *value;
}

// Wayland clients find the compositor by WAYLAND_DISPLAY, or else at wayland-0 in the
// runtime folder.
bool haveWayland()
{
    if (isSet("WAYLAND_DISPLAY"))
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime &&
           QFile::exists(QFile::decodeName(runtime) + QStringLiteral("/wayland-0"));
}

// Why no window can be opened, naming what was looked at; empty when a display is there, or
// when the platform asked for needs none (offscreen, a frame buffer, VNC, ...) or is not one
// this check knows.
QString displayProblem(int argc, char** argv)
{
    QByteArray platform;
    QString source = QStringLiteral("QT_QPA_PLATFORM");
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) {
            platform = argv[i + 1];
            source = QStringLiteral("-platform");
        }
    if (platform.isEmpty())
        platform = qgetenv("QT_QPA_PLATFORM");
    const QString neither = QStringLiteral("neither DISPLAY nor WAYLAND_DISPLAY is set");
    if (platform.trimmed().isEmpty())
        return isSet("DISPLAY") || haveWayland() ? QString() : neither;

    // A list of platforms to try in turn, each perhaps with options: "wayland;xcb:opt".
    bool wantsX = false;
    bool wantsWayland = false;
    for (const QByteArray& entry : platform.split(';')) {
        const QByteArray name = entry.split(':').constFirst().trimmed();
        if (name == "xcb")
            wantsX = true;
        else if (name.startsWith("wayland"))
            wantsWayland = true;
        else if (!name.isEmpty())
            return {};
    }
    if ((wantsX && isSet("DISPLAY")) || (wantsWayland && haveWayland()))
        return {};
    if (wantsX && wantsWayland)
        return neither;
    if (wantsX)
        return QStringLiteral("DISPLAY is not set (%1 asks for X11)").arg(source);
    if (wantsWayland)
        return QStringLiteral("WAYLAND_DISPLAY is not set (%1 asks for Wayland)").arg(source);
    return {};
}

// The display the window system was asked for, for the message when it cannot be opened.
QString displayInUse()
{
    QStringList parts;
    for (const char* variable : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        if (isSet(variable))
            parts << QStringLiteral("%1=%2").arg(QLatin1String(variable),
                                                 QString::fromLocal8Bit(std::getenv(variable)));
    return parts.join(QStringLiteral(", "));
}

// While the window system is opened, Qt ends a process that cannot open it with a fatal
// message that blames the installation, after lines of its own on what it tried; the program
// says in one line what happened instead. Qt's lines are held back until the window system is
// open, and then passed on.
QtMessageHandler previousMessageHandler = nullptr;
struct HeldMessage {
    QtMsgType type;
    QByteArray file, function, category;
    int line;
    QString text;
};
std::vector<HeldMessage>* heldMessages = nullptr;

void onStartUpMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr,
                     "varnhold: Varnhold Firewall cannot open its windows on this graphical "
                     "session (%s)\n",
                     displayInUse().toLocal8Bit().constData());
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (heldMessages)
        heldMessages->push_back(
            {type, context.file, context.function, context.category, context.line, message});
}

// Passes the held lines on as Qt would have written them.
void passOnHeldMessages()
{
    for (const HeldMessage& held : *heldMessages) {
        const QMessageLogContext context(
            held.file.isNull() ? nullptr : held.file.constData(), held.line,
            held.function.isNull() ? nullptr : held.function.constData(),
            held.category.isNull() ? nullptr : held.category.constData());
        if (previousMessageHandler)
            previousMessageHandler(held.type, context, held.text);
        else
            std::fprintf(stderr, "%s\n", held.text.toLocal8Bit().constData());
    }
    heldMessages->clear();
}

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

bool openForLaterStart(frmMain& main)
{
    if (main.ending() || (main.endTimer() && main.endTimer()->isActive()))
        return false;
    main.menu()->mnuOpen->trigger();
    main.raise();
    main.activateWindow();
    return true;
}

int runProgram(int argc, char** argv)
{
    if (const std::optional<int> answered = answerInfoOptions(argc, argv))
        return *answered;
    if (const char* unknown = unknownArgument(argc, argv))
        return refuseArgument(unknown);
    const QString noDisplay = displayProblem(argc, argv);
    if (!noDisplay.isEmpty()) {
        std::fprintf(stderr, "varnhold: Varnhold Firewall needs a graphical session, but %s\n",
                     noDisplay.toLocal8Bit().constData());
        return 1;
    }

    std::vector<HeldMessage> held;
    heldMessages = &held;
    previousMessageHandler = qInstallMessageHandler(onStartUpMessage);
    QApplication app(argc, argv);
    qInstallMessageHandler(previousMessageHandler);
    passOnHeldMessages();
    heldMessages = nullptr;
    // Plugins loaded from here on come from Qt's folder (or the user's QT_PLUGIN_PATH), never
    // from the program's own.
    QCoreApplication::removeLibraryPath(QCoreApplication::applicationDirPath());
    // Qt took its own options out of the command line; anything left (an option of another
    // platform's, such as -display on Wayland) is not taken.
    if (argc > 1)
        return refuseArgument(argv[1]);
    QApplication::setApplicationName(QStringLiteral("Varnhold Firewall"));
    QApplication::setDesktopFileName(QStringLiteral("varnhold"));
    // The program lives in the tray: hiding or closing its windows does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    // One firewall per user: a later start shows this one's window and ends.
    QString noGuard;
    const QString privateFolder = SingleInstance::privateFolder(&noGuard);
    std::optional<SingleInstance> instance;
    if (!privateFolder.isEmpty())
        instance.emplace(privateFolder);
    switch (instance ? instance->claim() : SingleInstance::Claim::Unguarded) {
    case SingleInstance::Claim::First:
        break;
    case SingleInstance::Claim::HandedOver:
        return 0;
    case SingleInstance::Claim::NoAnswer:
        std::fprintf(stderr, "varnhold: %s\n", instance->problem().toLocal8Bit().constData());
        return 1;
    case SingleInstance::Claim::Unguarded:
        std::fprintf(stderr,
                     "varnhold: cannot make sure that only one firewall runs for this user (%s); "
                     "starting all the same\n",
                     (instance ? instance->problem() : noGuard).toLocal8Bit().constData());
        instance.reset();
        break;
    }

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
        splash.main()->ShowNotice(describeHiveProblem(hive.problem()));
    if (!catching)
        splash.main()->ShowNotice(QStringLiteral(
            "Varnhold Firewall cannot catch SIGTERM and SIGINT: such a signal ends it without "
            "removing its tray icon first."));
    // A signal during start-up may have ended the program before its event loop runs.
    if (splash.ended() || signalSeen)
        return 0;
    if (instance)
        instance->serve([&splash] { return openForLaterStart(*splash.main()); });
    return app.exec();
}

} // namespace varnhold
