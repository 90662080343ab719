#pragma once

#include <QString>

namespace varnhold {

class Registry;
class TcpTableSource;

// What the program is given to run with: its folder (pictures, trojan list, log), the hive
// and the TCP table. The program passes its own; tests pass a temporary folder, hive and table.
struct AppContext {
    QString folder;
    Registry* hive = nullptr;
    TcpTableSource* table = nullptr;

    QString file(const QString& relative) const { return folder + QLatin1Char('/') + relative; }
};

} // namespace varnhold
