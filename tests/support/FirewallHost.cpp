/*
 * Builds a runnable firewall in order of need: the hive lies in the folder, the table uses the
 * helper, and the context holds plain pointers to hive and table.
 */
#include "FirewallHost.h"

#include "core/modReg.h"
#include "gui/frmAlert.h"

namespace varnhold::test {

void FirewallHost::makeFirewall()
{
    folder = std::make_unique<ProgramFolder>();
    hive = std::make_unique<Registry>(folder->file(QStringLiteral("registry.db")));
    helper = std::make_unique<DropHelper>(helperPath);
    table = std::make_unique<TcpTable>(*helper);
    ctx = std::make_unique<AppContext>(AppContext{folder->path(), hive.get(), table.get()});
}

frmMain& FirewallHost::window()
{
    // makeFirewall() must have run before, as the context is dereferenced here.
    if (!main) {
        main = std::make_unique<frmMain>(*ctx);
        main->Load();
    }
    return *main;
}

bool FirewallHost::store(const QString& key, const QString& name, const QString& data)
{
    return SaveRegValue(*hive, HKEY_LOCAL_MACHINE, key, name, data);
}

void FirewallHost::closeWindows()
{
    // The alerts go first, while the window that lists them still exists.
    if (main) {
        for (const auto& window : main->alertWindows())
            delete window.data();
    }
    main.reset();
}

} // namespace varnhold::test
