// Takes a picture of each window of the program at its opening size, over a program folder,
// hive, connection table and process folder of its own: loopback connections and one from the
// test network's remote host 203.0.113.7, held by a server program, which raises an alert. Run it
// on a display (tools/screenshots.sh starts one); QT_SCALE_FACTOR=2 shows the windows at twice the
// size.
//
//   varnhold-screenshots OUTPUT-FOLDER [--refusal]
//
// --refusal also pictures the Block page with a refused text, to see that the reason fits, and
// its Program tab with a note on a path that was stored.
#include "TestSupport.h"
#include "core/AppContext.h"
#include "core/Firewall.h"
#include "core/modReg.h"
#include "core/platform/Registry.h"
#include "gui/frmAlert.h"
#include "gui/frmMain.h"
#include "gui/frmMenu.h"
#include "gui/frmOptions.h"
#include "gui/frmWarnExit.h"
#include "gui/frmWarnSys.h"
#include "gui/modSystray.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>
#include <unistd.h>

using namespace varnhold;

namespace {

bool save(QWidget* window, const QDir& folder, const QString& name)
{
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QThread::msleep(20);
    }
    const QString path = folder.filePath(name);
    if (!window || !window->grab().save(path)) {
        std::fprintf(stderr, "cannot save %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s (%dx%d)\n", qPrintable(path), window->width(), window->height());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 2) {
        std::fprintf(stderr, "usage: varnhold-screenshots OUTPUT-FOLDER [--refusal]\n");
        return 2;
    }
    const QDir out(arguments[1]);
    if (!out.exists() && !QDir().mkpath(out.path())) {
        std::fprintf(stderr, "cannot make %s\n", qPrintable(out.path()));
        return 1;
    }
    const bool refusal = arguments.contains(QStringLiteral("--refusal"));

    test::ProgramFolder folder;
    Registry hive(folder.file(QStringLiteral("registry.db")));
    test::FakeTcpTable table;
    // Loopback connections of this machine, which rules allow, and one from the remote host.
    table.rows = {test::makeRow(TcpListen, "0.0.0.0", 139, "0.0.0.0", 0),
                  test::makeRow(TcpListen, "127.0.0.1", 5432, "0.0.0.0", 0),
                  test::makeRow(TcpEstablished, "127.0.0.1", 5432, "127.0.0.1", 56727),
                  test::makeRow(TcpEstablished, "127.0.0.1", 56727, "127.0.0.1", 5432),
                  test::makeRow(TcpEstablished, "127.0.0.1", 36803, "127.0.0.1", 8080),
                  test::makeRow(TcpEstablished, "::1", 45835, "::1", 8080),
                  test::makeRow(TcpEstablished, "198.51.100.1", 139, "203.0.113.7", 1025)};
    // The alerted connection is a file server's: a process folder laid out as the kernel's,
    // where process 4242 runs /usr/sbin/smbd and holds the connection's socket.
    test::ProcessFolder proc;
    table.rows.back().inode = 4711;
    table.rows.back().uid = ::geteuid();
    if (!proc.add(4242, QStringLiteral("/usr/sbin/smbd"), {4711})) {
        std::fprintf(stderr, "cannot lay out a process folder\n");
        return 1;
    }
    const auto rule = [&hive](const QString& key, const char* name, const char* data) {
        SaveRegValue(hive, HKEY_LOCAL_MACHINE, key, QString::fromLatin1(name),
                     QString::fromLatin1(data));
    };
    rule(kBlockIpKey, "127.0.0.1", "0");
    rule(kBlockIpKey, "::1", "0");
    rule(kBlockIpKey, "203.0.113.9", "1");
    rule(kBlockIpKey, "2001:db8:2::9", "1");
    rule(kBlockIpKey, "198.51.100.2", "0");
    rule(kBlockRpKey, "6667", "1");
    rule(kBlockRpKey, "443", "0");
    rule(kBlockLpKey, "445", "1");
    rule(kBlockAppKey, "/usr/bin/telnet.netkit", "1");
    rule(kBlockAppKey, "/usr/lib/thunderbird/thunderbird", "0");
    AppContext ctx{folder.path(), &hive, &table, nullptr, proc.path()};

    frmMain main(ctx);
    main.tmrRefresh->stop();
    main.tray().setTrayAvailableOverride(true);
    main.Load();
    for (const auto& [address, remote, local, info] :
         {std::tuple("203.0.113.9", "1030", "139", "disconnected blocked connection"),
          std::tuple("203.0.113.7", "1025", "139", "blocked ip"),
          std::tuple("2001:db8:2::9", "1031", "445", "failed to disconnect blocked connection"),
          std::tuple("127.0.0.1", "8080", "36803", "disconnected connection (no block)")})
        main.AddLogEntry(QString::fromLatin1(address), QString::fromLatin1(remote),
                         QString::fromLatin1(local), QString::fromLatin1(info));

    bool ok = save(&main, out, QStringLiteral("main-window.png"));
    const std::vector<QPointer<frmAlert>>& alerts = main.alertWindows();
    ok = save(alerts.empty() ? nullptr : alerts.front().data(), out,
              QStringLiteral("alert-window.png")) && ok;
    for (QPointer<frmAlert> alert : alerts)
        delete alert.data();

    frmOptions* options = main.options();
    const char* pages[] = {"options-block.png", "options-log.png", "options-options.png"};
    for (int tab = 0; tab < 3; ++tab) {
        options->showTab(tab);
        ok = save(options, out, QLatin1String(pages[tab])) && ok;
    }
    if (refusal) {
        options->showTab(0);
        options->SSTab2->setCurrentIndex(1);
        options->txtAdd->setText(QStringLiteral(" 22"));
        options->Command2->click();
        ok = save(options, out, QStringLiteral("options-block-refused.png")) && ok;
        options->SSTab2->setCurrentIndex(0);
        options->txtAdd->setText(QStringLiteral("not an ip"));
        options->Command2->click();
        ok = save(options, out, QStringLiteral("options-block-refused-ip.png")) && ok;
        options->SSTab2->setCurrentIndex(3);
        options->txtAdd->setText(QStringLiteral("bin/curl"));
        options->Command2->click();
        ok = save(options, out, QStringLiteral("options-program-refused.png")) && ok;
        // On Debian /bin is a link to /usr/bin: the rule names the file the link leads to.
        options->programChosen(QStringLiteral("/bin/curl-installed-later"));
        ok = save(options, out, QStringLiteral("options-program-stored.png")) && ok;
    }
    options->hide();

    main.close(); // into the tray, with its notice
    ok = save(main.warnSys(), out, QStringLiteral("warning-tray.png")) && ok;
    main.warnSys()->hide();
    main.menu()->mnuExit->trigger();
    ok = save(main.menu()->warnExit(), out, QStringLiteral("warning-exit.png")) && ok;
    return ok ? 0 : 1;
}
