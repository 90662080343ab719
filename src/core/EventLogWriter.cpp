#include "core/EventLogWriter.h"

#include <QDateTime>
#include <QFileInfo>
#include <QLocale>
#include <utility>

namespace varnhold {

EventLogWriter::EventLogWriter(const QString& path, QObject* parent)
    : QObject(parent), path_(path)
{
}

bool EventLogWriter::add(const QString& address, const QString& remotePort,
                         const QString& localPort, const QString& info)
{
    const QString stamp = logStamp(QDateTime::currentDateTime(), QLocale::system());
    // After a damaged or unended last record, the new record begins on a record of its own.
    const LogWriteResult result = appendLogLine(
        path_, recordEnding_ + logRecordLine(stamp, address, remotePort, localPort, info));
    emit usability(result.error);
    if (!result.written()) {
        // One notice for a run of failures: a full disk must not open a window per connection.
        if (entriesLost_++ == 0)
            emit problem(QStringLiteral("The event log could not be written (%1): \"%2\" for %3, "
                                        "remote port %4, local port %5 is not recorded, nor are "
                                        "later entries until the log can be written again.")
                             .arg(result.error, info, address, remotePort, localPort));
        return false;
    }
    recordEnding_.clear();
    if (entriesLost_ > 0) {
        emit problem(entriesLost_ == 1
                         ? QStringLiteral("The event log is written again; 1 entry before this "
                                          "one could not be recorded.")
                         : QStringLiteral("The event log is written again; %1 entries before "
                                          "this one could not be recorded.")
                               .arg(entriesLost_));
        entriesLost_ = 0;
    }
    if (sizeLimit_ > 0 && result.size >= sizeLimit_) {
        const LogWriteResult rotated = rotateLogFile(path_);
        if (rotated.written())
            rotationTold_ = false;
        else if (!std::exchange(rotationTold_, true))
            emit problem(QStringLiteral("The event log has reached its size bound but could not "
                                        "be set aside (%1); it grows on.")
                             .arg(rotated.error));
    }
    // The view's row reads the clock again, as the record did; the two may differ by a second.
    emit entryAdded(logStamp(QDateTime::currentDateTime(), QLocale::system()), address, remotePort,
                    localPort, info);
    return true;
}

LogReadResult EventLogWriter::load(const std::function<void(const LogFields&)>& sink)
{
    // The older part was whole when it was set aside; a reading of it cut short is not told.
    if (const QString older = olderLogPath(path_); QFileInfo::exists(older))
        (void)readLogFile(older, sink);
    const LogReadResult result = readLogFile(path_, sink);
    recordEnding_ = result.recordEnding;
    if (result.end == LogReadEnd::ReadError)
        emit usability(result.error);
    if (result.end != LogReadEnd::Complete)
        emit problem(logReadProblem(path_, result));
    return result;
}

bool EventLogWriter::clear()
{
    const LogWriteResult result = clearLogFile(path_);
    emit usability(result.error);
    if (!result.written()) {
        emit problem(QStringLiteral("The event log could not be cleared (%1); it is left as it "
                                    "was.")
                         .arg(result.error));
        return false;
    }
    recordEnding_.clear();
    if (const QString older = olderLogPath(path_); QFileInfo::exists(older)) {
        const LogWriteResult olderCleared = clearLogFile(older);
        if (!olderCleared.written())
            emit problem(QStringLiteral("The event log's older part could not be cleared (%1).")
                             .arg(olderCleared.error));
    }
    emit cleared();
    return true;
}

} // namespace varnhold
