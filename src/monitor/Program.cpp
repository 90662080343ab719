/*
 * Sets up the application, registry, TCP table and splash window as locals of one function, then
 * runs the event loop until the application quits.
 */
#include "monitor/Program.h"

#include "monitor/AppContext.h"
#include "monitor/frmMain.h"
#include "monitor/frmSplash.h"
#include "platform/Registry.h"
#include "platform/TcpTable.h"

#include <QApplication>

namespace varnhold {

int runProgram(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Varnhold Firewall"));
    QApplication::setDesktopFileName(QStringLiteral("varnhold"));
    // The program lives in the tray: hiding or closing its windows does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    // Works only once the QApplication exists: the path comes from it.
    const QString folder = QCoreApplication::applicationDirPath();
    Registry hive(folder + QStringLiteral("/registry.db"));
    TcpTable table;
    // Takes the addresses of hive and table, so both are declared earlier and destroyed later.
    AppContext ctx{folder, &hive, &table};

    frmSplash splash(ctx);
    splash.Load();
    // Any state but Persistent is told to the user, and start-up goes on.
    if (hive.state() != Registry::State::Persistent)
        splash.main()->ShowNotice(hive.problem());
    return app.exec();
}

} // namespace varnhold
