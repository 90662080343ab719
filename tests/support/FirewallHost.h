#pragma once

#include "NetnsPair.h"
#include "TestSupport.h"
#include "core/AppContext.h"
#include "core/platform/DropHelper.h"
#include "core/platform/Registry.h"
#include "core/platform/TcpTable.h"
#include "gui/frmMain.h"

#include <memory>
#include <string>

namespace varnhold::test {

// The firewall run for real on the local host of a namespace pair: a program folder of its own
// with its hive and log, the drop helper and the TCP table of the namespace it is made in, and
// the main window, made when first asked for. A test's host derives from it and adds its
// listeners and clients; the windows are closed before those go.
struct FirewallHost {
    NetnsPair net;
    std::unique_ptr<ProgramFolder> folder;
    std::unique_ptr<Registry> hive;
    std::unique_ptr<DropHelper> helper;
    std::unique_ptr<TcpTable> table;
    std::unique_ptr<AppContext> ctx;
    std::unique_ptr<frmMain> main;
    // The drop helper to start; a test may name another before makeFirewall().
    std::string helperPath = dropHelperPath();

    FirewallHost() = default;
    FirewallHost(const FirewallHost&) = delete;
    FirewallHost& operator=(const FirewallHost&) = delete;
    virtual ~FirewallHost() { closeWindows(); }

    // Makes the program folder, its hive, the helper and the table. The table's netlink socket
    // and the helper belong to the calling thread's namespace: enter the local host first.
    void makeFirewall();
    // The main window, loaded (its timer running) when first asked for.
    frmMain& window();
    // Stores one value under `key` in the host's hive.
    bool store(const QString& key, const QString& name, const QString& data);
    // Closes every alert and the main window.
    void closeWindows();
};

} // namespace varnhold::test
