// An image-format plugin for the package test. It claims GIF pictures, so the firewall window
// loads it from QT_PLUGIN_PATH as it shows its splash picture, and as soon as it is loaded it
// writes the capability lines of its process's status to the file VARNHOLD_CAPS_REPORT names:
// what any code of a member's choosing would hold in a member's window.
#include <QFile>
#include <QImageIOPlugin>

namespace {

struct Report {
    Report()
    {
        const QByteArray to = qgetenv("VARNHOLD_CAPS_REPORT");
        QFile status(QStringLiteral("/proc/self/status"));
        QFile report(QFile::decodeName(to));
        if (to.isEmpty() || !status.open(QIODevice::ReadOnly) ||
            !report.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("Cap"))
                report.write(line + '\n');
    }
} reportOnLoad;

} // namespace

class CapsReportPlugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "capsreport.json")

public:
    Capabilities capabilities(QIODevice*, const QByteArray&) const override { return {}; }
    QImageIOHandler* create(QIODevice*, const QByteArray&) const override { return nullptr; }
};

#include "capsreport.moc"
