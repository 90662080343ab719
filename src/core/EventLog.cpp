/*
 * Writes event records as lines of five quoted fields, and reads, rotates and empties the file
 * that holds them. A stamp built from the locale's formats is the first field of a record line,
 * which is then appended as bytes. Reading runs the other way: chunks go through a LogParser to
 * the caller's sink, and the result says how the file ended, which logReadProblem() puts into
 * words. The file functions open the path anew at each call and report failures as text in their
 * result.
 */
#include "core/EventLog.h"

#include "core/platform/SharedFile.h"
#include "shared/UniqueFd.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace varnhold {

namespace {

// Walks a date/time format, calling `token(letters)` for each run of one pattern letter and
// `literal(text)` for everything else, quoted text included (with its quotes).
template <typename Token, typename Literal>
void walkFormat(const QString& format, Token&& token, Literal&& literal)
{
    qsizetype i = 0;
    while (i < format.size()) {
        const QChar c = format.at(i);
        // A quote that is never closed takes the rest of the format. A doubled quote, as in
        // 'o''clock', arrives as two quoted runs that join back into the same text.
        if (c == QLatin1Char('\'')) {
            qsizetype close = format.indexOf(QLatin1Char('\''), i + 1);
            close = close < 0 ? format.size() : close + 1;
            literal(format.mid(i, close - i));
            i = close;
        } else if (c.isLetter() && c.unicode() < 128) {
            // Pattern letters are ASCII. Letters of other scripts, which some locales put between
            // the numbers, are passed on as plain text.
            qsizetype run = i + 1;
            while (run < format.size() && format.at(run) == c)
                ++run;
            token(format.mid(i, run - i));
            i = run;
        } else {
            literal(QString(c));
            ++i;
        }
    }
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

QString logStampTimeFormat(const QLocale& locale)
{
    // The long time format is the one with seconds; its time zone does not belong in the stamp.
    QString format;
    walkFormat(
        locale.timeFormat(QLocale::LongFormat),
        [&](const QString& letters) {
            // Only runs outside quotes arrive here, so a "t" within quoted text stays.
            if (letters.at(0) != QLatin1Char('t'))
                format += letters;
        },
        [&](const QString& text) { format += text; });
    // Dropping the zone may leave its brackets empty: "h:mm:ss (t)" has become "h:mm:ss ()". With
    // the brackets gone, simplified() removes the space left at the end.
    format.replace(QStringLiteral("()"), QString());
    format.replace(QStringLiteral("[]"), QString());
    return format.simplified();
}

QString logStampDateFormat(const QLocale& locale)
{
    QString format;
    walkFormat(
        locale.dateFormat(QLocale::ShortFormat),
        [&](const QString& letters) {
            // The whole run is compared, so "M/d/yy" becomes "M/d/yyyy" while a run that already
            // has four letters is left as it is.
            format += letters == QStringLiteral("yy") ? QStringLiteral("yyyy") : letters;
        },
        [&](const QString& text) { format += text; });
    return format;
}

QString logStamp(const QDateTime& when, const QLocale& locale)
{
    QString time = locale.toString(when.time(), logStampTimeFormat(locale));
    time.replace(QChar(0x202F), QLatin1Char(' ')); // narrow no-break space before AM/PM
    return time + QLatin1Char('-') + locale.toString(when.date(), logStampDateFormat(locale));
}

QByteArray logRecordLine(const QString& stamp, const QString& address, const QString& remotePort,
                         const QString& localPort, const QString& info)
{
    QByteArray line;
    const QString* fields[] = {&stamp, &address, &remotePort, &localPort, &info};
    for (const QString* field : fields) {
        // The line is empty only before the first field: even an empty stamp has added its two
        // quotes by the time the second one comes.
        if (!line.isEmpty())
            line += ',';
        line += '"';
        line += field->toUtf8();
        line += '"';
    }
    line += "\r\n";
    return line;
}

LogWriteResult appendLogLine(const QString& path, const QByteArray& line)
{
    // O_APPEND puts each write at the end the file has at that moment, also when another process
    // has added to it since the opening.
    SharedFile opened = openSharedFile(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    UniqueFd file(opened.fd);
    if (!file)
        return {opened.problem};
    // The size must be taken before the first write: it is where the file is cut back to if the
    // record cannot be written whole.
    struct stat before {};
    if (::fstat(file.get(), &before) != 0)
        return {QStringLiteral("cannot examine %1: %2").arg(path, errnoText(errno))};

    int error = 0;
    qsizetype done = 0;
    // write() may take only part of the line, so the loop goes on from the bytes done. A call
    // interrupted by a signal is simply repeated.
    while (done < line.size()) {
        const ssize_t n = ::write(file.get(), line.constData() + done, size_t(line.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Kept at once, because the ftruncate() below may set errno to something else before
            // the message is built.
            error = errno;
            break;
        }
        done += n;
    }
    // Success is reported only after the data has been flushed. A failed flush counts as a failed
    // write, and the record is taken back as well.
    if (error == 0 && ::fdatasync(file.get()) != 0)
        error = errno;
    if (error != 0) {
        // Take back whatever part of the record reached the file.
        const bool undone = ::ftruncate(file.get(), before.st_size) == 0;
        return {
            QStringLiteral("cannot write to %1: %2%3")
                .arg(path, errnoText(error),
                     undone ? QString() : QStringLiteral(" (the file may end in a partial line)"))};
    }
    file.close(); // the record is on the disk already; a late close error changes nothing
    return {QString(), qint64(before.st_size) + done};
}

QString olderLogPath(const QString& path)
{
    const SharedPath where = resolveSharedPath(path);
    // The suffix goes on the resolved path when there is a usable one, so the older log lies
    // beside the file that path names; otherwise it goes on the path as given.
    return (where.usable() ? where.path : path) + QStringLiteral(".1");
}

LogWriteResult rotateLogFile(const QString& path)
{
    // Opened for reading to copy it and for writing to empty it. Without O_CREAT, no new log is
    // asked for just to be rotated.
    SharedFile opened = openSharedFile(path, O_RDWR);
    UniqueFd log(opened.fd);
    if (!log)
        return {opened.problem};
    const QString olderPath = olderLogPath(path);
    SharedFile openedOlder = openSharedFile(olderPath, O_WRONLY | O_CREAT, 0644);
    UniqueFd older(openedOlder.fd);
    if (!older)
        return {openedOlder.problem};
    // Another firewall may append meanwhile: the copy goes on until it has every record, and
    // only then is the log emptied.
    std::vector<char> buffer(size_t(1) << 16);
    // Counts the bytes copied so far and is the offset in both files, so each byte lands in the
    // older log at the place it had in this one.
    off_t copied = 0;
    for (;;) {
        const ssize_t got = ::pread(log.get(), buffer.data(), buffer.size(), copied);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {QStringLiteral("cannot read %1: %2").arg(path, errnoText(errno))};
        if (got == 0)
            break;
        // pwrite() may also stop short; the inner loop finishes this chunk before the offset moves
        // on.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put =
                ::pwrite(older.get(), buffer.data() + done, size_t(got - done), copied + done);
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                return {QStringLiteral("cannot write to %1: %2").arg(olderPath, errnoText(errno))};
            done += put;
        }
        copied += got;
    }
    // The older file was opened without being emptied, so a longer earlier copy is cut here: after
    // 500 bytes over a file of 900, the last 400 go. This flush must succeed before the log is
    // emptied, since until then the log holds the only sure copy of its records.
    if (::ftruncate(older.get(), copied) != 0 || ::fdatasync(older.get()) != 0)
        return {QStringLiteral("cannot write to %1: %2").arg(olderPath, errnoText(errno))};
    if (::ftruncate(log.get(), 0) != 0 || ::fdatasync(log.get()) != 0)
        return {QStringLiteral("cannot empty %1: %2").arg(path, errnoText(errno))};
    return {QString(), 0};
}

LogWriteResult clearLogFile(const QString& path)
{
    // Emptied only once it is known to be the log: a regular file of one name.
    SharedFile opened = openSharedFile(path, O_WRONLY | O_CREAT, 0644);
    UniqueFd file(opened.fd);
    if (!file)
        return {opened.problem};
    // The flags above leave out O_TRUNC, so the opening itself empties nothing; the contents go
    // only here, once a descriptor has been obtained.
    if (::ftruncate(file.get(), 0) != 0 || ::fdatasync(file.get()) != 0)
        return {QStringLiteral("cannot empty %1: %2").arg(path, errnoText(errno))};
    file.close();
    return {};
}

QByteArray LogParser::recordEnding() const
{
    // A line end or a comma ends the open field; empty quoted fields make up the missing ones.
    QByteArray bytes;
    // Starts from the completed fields; the switch adds the open one. If the text stops at "a","b
    // without its last quote, one field is complete: the quote makes two, three empty fields
    // follow, then the line end.
    int fields = fieldCount_;
    switch (state_) {
    case State::Quoted:
        bytes += '"';
        ++fields;
        break;
    case State::Unquoted:
    case State::AfterQuote:
        ++fields;
        break;
    case State::FieldStart:
        // No record has been started, so there is nothing to end and the result is empty.
        if (fields == 0)
            return bytes;
        // The text stopped right after a comma, so the field that the comma announced is supplied
        // as an empty one.
        bytes += "\"\"";
        ++fields;
        break;
    }
    for (; fields < 5; ++fields)
        bytes += ",\"\"";
    bytes += "\r\n";
    return bytes;
}

LogReadResult readLogFile(const QString& path, const std::function<void(const LogFields&)>& sink)
{
    LogReadResult result;
    SharedFile opened = openSharedFile(path, O_RDONLY);
    UniqueFd file(opened.fd);
    if (!file) {
        // A log that does not exist is not an error: the result goes back without an error text
        // and with no records read.
        if (opened.error != ENOENT) {
            result.end = LogReadEnd::ReadError;
            result.error = opened.problem;
        }
        return result;
    }

    constexpr std::size_t kChunk = 1 << 18;
    // The 262144-byte buffer is kept off the stack. Its edges may fall inside a record, so one
    // parser serves the whole file and carries its state from chunk to chunk.
    const auto chunk = std::make_unique<char[]>(kChunk);
    LogParser parser;
    for (;;) {
        const ssize_t n = ::read(file.get(), chunk.get(), kChunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            result.end = LogReadEnd::ReadError;
            result.error = QStringLiteral("cannot read %1: %2").arg(path, errnoText(errno));
            break;
        }
        if (n == 0)
            break;
        parser.feed(std::string_view(chunk.get(), std::size_t(n)), sink);
    }
    if (result.end == LogReadEnd::ReadError) {
        (void)parser.finish([](const LogFields&) {}); // an open record is not trusted
    } else {
        // Asked before finish(), while the parser's state still describes the record left open at
        // the end of the file.
        result.recordEnding = parser.recordEnding();
        result.end = parser.finish(sink);
    }
    // Read after finish(), so that a record completed only by the end of the file can be counted
    // too.
    result.records = parser.records();
    return result;
}

QString logReadProblem(const QString& path, const LogReadResult& result)
{
    // Singular and plural are settled once for the messages below: "the 1 record before it was
    // read", "the 12 records before it were read".
    const bool one = result.records == 1;
    const QString records =
        one ? QStringLiteral("1 record") : QStringLiteral("%1 records").arg(result.records);
    const QString before = QStringLiteral("the %1").arg(records);
    const QString were = one ? QStringLiteral("was") : QStringLiteral("were");
    switch (result.end) {
    case LogReadEnd::Complete:
        return QString();
    case LogReadEnd::CutShort:
        // The texts are passed to one arg() call, which fills the places in a single pass; a "%2"
        // inside the path is therefore not taken for a place to fill.
        return QStringLiteral("The event log %1 ends in an incomplete record; %2 before it %3 "
                              "read.")
            .arg(path, before, were);
    case LogReadEnd::UnclosedQuote:
        return QStringLiteral("The event log %1 ends in a field whose quote is never closed; %2 "
                              "before it %3 read.")
            .arg(path, before, were);
    case LogReadEnd::ReadError:
        return QStringLiteral("The event log could not be read completely (%1); %2 %3 read.")
            .arg(result.error, records, were);
    }
    return QString();
}

} // namespace varnhold
