#pragma once

#include "TestSupport.h"
#include "core/AppContext.h"
#include "gui/frmMain.h"
#include "core/platform/Registry.h"

#include <QApplication>
#include <QByteArray>
#include <QPointer>
#include <QTimer>

namespace varnhold::test {

// A main window of its own for one test: a temporary program folder with its hive and log,
// and a fake TCP table (or the table the test passes), and the process folders at `procRoot`
// (a ProcessFolder of the test's, or the system's). The refresh timer is stopped, so the test
// decides when the list is refreshed.
struct TestProgram {
    ProgramFolder folder;
    Registry hive{folder.file(QStringLiteral("registry.db"))};
    FakeTcpTable table;
    AppContext ctx;
    frmMain main;

    explicit TestProgram(TcpTableSource* source = nullptr,
                         const QString& procRoot = QStringLiteral("/proc"));
    // The event log file's bytes; empty when there is none.
    QByteArray log() const;
};

// The popup menu that opens while `work` runs, if any; it is closed again at once.
template <typename Work> QWidget* popupDuring(Work work)
{
    QPointer<QWidget> seen;
    QTimer::singleShot(0, [&seen] {
        seen = QApplication::activePopupWidget();
        if (seen)
            seen->close();
    });
    work();
    QCoreApplication::processEvents();
    return seen;
}

} // namespace varnhold::test
