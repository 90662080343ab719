#pragma once

#include "core/EventLog.h"

#include <QObject>
#include <QString>

namespace varnhold {

// The event log file of the program folder: writes one record per decision, reads the file at
// start-up and empties it on request. A run of failed writes is told once, and once more when
// the log takes records again; a view follows entryAdded() and cleared(). The file stays under
// its size bound: once it reaches it, its records become the older part beside it (one file,
// olderLogPath), replacing those there, and the log starts empty.
class EventLogWriter : public QObject {
    Q_OBJECT
public:
    explicit EventLogWriter(const QString& path, QObject* parent = nullptr);

    // Writes one record. False when the file could not be written (no entryAdded()).
    bool add(const QString& address, const QString& remotePort, const QString& localPort,
             const QString& info);
    // Reads every record of the older part and then of the file into `sink`; a reading of the
    // file cut short is told. The next record is written so that it reads back as written, even
    // after a damaged last record.
    LogReadResult load(const std::function<void(const LogFields&)>& sink);
    // Empties the file and its older part. False (and told) when it could not; the file is then
    // left as it was.
    bool clear();
    // The size in bytes at which the file is set aside; 0 for no bound.
    void setSizeLimit(qint64 bytes) { sizeLimit_ = bytes; }
    qint64 sizeLimit() const { return sizeLimit_; }

    QString path() const { return path_; }

signals:
    void entryAdded(const QString& stamp, const QString& address, const QString& remotePort,
                    const QString& localPort, const QString& info);
    void cleared();
    void problem(const QString& message);
    // After each use of the file: why the log file cannot be used (a link, a FIFO, a file that
    // cannot be written), or "" when it could be.
    void usability(const QString& problem);

private:
    QString path_;
    // Written before the next record: ends a record the log file was left in the middle of.
    QByteArray recordEnding_;
    // Entries not written since the log last took one.
    qsizetype entriesLost_ = 0;
    qint64 sizeLimit_ = 0;
    // A failed rotation is told once, until one succeeds.
    bool rotationTold_ = false;
};

} // namespace varnhold
