/*
 * Wires a window to per-test fakes; the context points into members declared before it, so their
 * order in the struct must stay.
 */
#include "TestProgram.h"

#include <QFile>
#include <QTimer>

namespace varnhold::test {

TestProgram::TestProgram(TcpTableSource* source, const QString& procRoot)
    : ctx{folder.path(), &hive, source ? source : &table, nullptr, procRoot}, main(ctx)
{
    main.tmrRefresh->stop();
}

QByteArray TestProgram::log() const
{
    QFile file(folder.file(QStringLiteral("QRXlog.log")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace varnhold::test
