#pragma once

#include <QString>

namespace varnhold {

class DropHelper;
class Registry;
class TcpTableSource;

// What the program is given to run with: its folder (pictures, trojan list, log), the hive,
// the TCP table and the process folders that name the programs behind connections. The program
// passes its own; tests pass a temporary folder, hive, table and process folders. With a drop
// helper, its block table refuses blocked connections before their handshake.
struct AppContext {
    QString folder;
    Registry* hive = nullptr;
    TcpTableSource* table = nullptr;
    DropHelper* helper = nullptr;
    QString procRoot = QStringLiteral("/proc");

    QString file(const QString& relative) const { return folder + QLatin1Char('/') + relative; }
};

} // namespace varnhold
