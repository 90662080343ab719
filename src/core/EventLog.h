#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace varnhold {

// The five fields of one log record, in file order: stamp, address, remote port, local port, info.
using LogFields = std::array<std::string_view, 5>;

// The stamp of a log record: the time with seconds, "-", the short date with a four-digit year,
// in the locale's formats, e.g. "3:04:05 PM-12/13/2003" under en_US.
QString logStamp(const QDateTime& when, const QLocale& locale);
// The time and date formats logStamp uses: the locale's long time format without its time zone
// and its short date format with the year widened to four digits.
QString logStampTimeFormat(const QLocale& locale);
QString logStampDateFormat(const QLocale& locale);

// One record line as it goes into the file: five quoted fields, comma-separated, nothing
// escaped, ended by CR LF, in UTF-8.
QByteArray logRecordLine(const QString& stamp, const QString& address, const QString& remotePort,
                         const QString& localPort, const QString& info);

// What became of a write to the log file. `error` is empty exactly when the record was written.
struct [[nodiscard]] LogWriteResult {
    QString error;
    // The file's size after an append, -1 when unknown.
    qint64 size = -1;
    bool written() const { return error.isEmpty(); }
};

// Appends one whole record line to the file (created when missing) and flushes it to the disk
// before returning. A write that fails part way is undone, so the file never ends in half a record.
LogWriteResult appendLogLine(const QString& path, const QByteArray& line);
// The file beside the log that holds its older part: the log's own file name (where the log is
// one of the package's links into its data folder, the file it leads to) with ".1".
QString olderLogPath(const QString& path);
// Sets the log aside as its older part: its records replace those of olderLogPath(path) (made
// when missing, where the folder lets this user), then it is emptied. The file's name stays as
// it is, so a shared log in a folder where members may make no file can be set aside as long as
// the package made the older part's file. A failure leaves the log as it was.
LogWriteResult rotateLogFile(const QString& path);
// Empties the file, creating it when missing.
LogWriteResult clearLogFile(const QString& path);

// How the reading of a log ended.
enum class LogReadEnd {
    Complete,      // every record of the input was read
    CutShort,      // the input ended inside a record: that record is left out
    UnclosedQuote, // the last field opened a quote that was never closed: that record is left out
    ReadError,     // the file could not be opened or read to its end
};

// Reads log records from bytes given piece by piece. A field that begins with a double quote
// (after spaces) runs to the next quote, and what follows it up to the next comma or line end is
// skipped; any other field runs to the next comma or line end, without its leading and trailing
// spaces. A line end (CR LF, CR or LF) separates fields as a comma does, so five fields make a
// record whatever the lines; a blank line where a record may begin is skipped. Fields may hold any bytes; nothing is read beyond what is fed.
class LogParser {
public:
    // Feeds the next bytes of the input; `sink(const LogFields&)` is called for every record
    // completed. The fields point into the parser and are valid only during the call.
    template <typename Sink> void feed(std::string_view bytes, Sink&& sink);
    // The input has ended: completes or drops the open record and says how the input ended.
    template <typename Sink> LogReadEnd finish(Sink&& sink);
    // Records handed to the sink so far.
    qsizetype records() const { return records_; }
    // Asked before finish(): the bytes that, written after the input fed so far, end its last
    // record, so that a record appended after them reads back as written. Empty when the input
    // ends where a record may begin.
    QByteArray recordEnding() const;

private:
    enum class State : unsigned char { FieldStart, Unquoted, Quoted, AfterQuote };

    template <typename Sink> void endField(char separator, Sink& sink);
    template <typename Sink> void endRecord(Sink& sink);
    static const char* findSeparator(const char* from, const char* end);

    State state_ = State::FieldStart;
    bool skipLineFeed_ = false; // the last separator was a CR: a LF right after it belongs to it
    bool fieldOpen_ = false;    // a byte of the current field has been read
    int fieldCount_ = 0;
    std::array<std::size_t, 6> bounds_{}; // field i is buffer_[bounds_[i], bounds_[i + 1])
    std::string buffer_;
    qsizetype records_ = 0;
};

// Parses a whole buffer; returns how it ended.
template <typename Sink> LogReadEnd parseLogBytes(std::string_view bytes, Sink&& sink)
{
    LogParser parser;
    parser.feed(bytes, sink);
    return parser.finish(sink);
}

// The outcome of reading a log file.
struct [[nodiscard]] LogReadResult {
    LogReadEnd end = LogReadEnd::Complete;
    qsizetype records = 0;
    QString error; // for ReadError: why
    // What to write before the next record appended to the file (see LogParser::recordEnding);
    // empty for ReadError, since the end of the file was not seen.
    QByteArray recordEnding;
};

// Reads the file record by record into `sink`. A missing file is an empty log.
LogReadResult readLogFile(const QString& path, const std::function<void(const LogFields&)>& sink);

// A sentence for the user on a reading that did not end with Complete.
QString logReadProblem(const QString& path, const LogReadResult& result);

inline const char* LogParser::findSeparator(const char* from, const char* end)
{
    for (; from < end; ++from) {
        const char c = *from;
        if (c == ',' || c == '\r' || c == '\n')
            return from;
    }
    return nullptr;
}

template <typename Sink> void LogParser::endRecord(Sink& sink)
{
    LogFields fields;
    const std::string_view all(buffer_);
    for (int i = 0; i < 5; ++i)
        fields[i] = all.substr(bounds_[i], bounds_[i + 1] - bounds_[i]);
    ++records_;
    sink(static_cast<const LogFields&>(fields));
    buffer_.clear();
    fieldCount_ = 0;
}

template <typename Sink> void LogParser::endField(char separator, Sink& sink)
{
    bounds_[++fieldCount_] = buffer_.size();
    state_ = State::FieldStart;
    fieldOpen_ = false;
    skipLineFeed_ = separator == '\r';
    if (fieldCount_ == 5)
        endRecord(sink);
}

template <typename Sink> void LogParser::feed(std::string_view bytes, Sink&& sink)
{
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    while (p < end) {
        switch (state_) {
        case State::FieldStart:
            if (skipLineFeed_) {
                skipLineFeed_ = false;
                if (*p == '\n') {
                    ++p;
                    continue;
                }
            }
            // A blank line between records is no field: a line end where a record may begin.
            if (fieldCount_ == 0 && !fieldOpen_ && (*p == '\r' || *p == '\n')) {
                skipLineFeed_ = *p == '\r';
                ++p;
                continue;
            }
            if (!fieldOpen_)
                bounds_[fieldCount_] = buffer_.size();
            fieldOpen_ = true;
            if (*p == ' ') {
                ++p;
            } else if (*p == '"') {
                state_ = State::Quoted;
                ++p;
            } else {
                state_ = State::Unquoted;
            }
            break;
        case State::Quoted: {
            const auto* quote = static_cast<const char*>(std::memchr(p, '"', end - p));
            if (!quote) {
                buffer_.append(p, end);
                p = end;
                break;
            }
            buffer_.append(p, quote);
            p = quote + 1;
            state_ = State::AfterQuote;
            break;
        }
        case State::AfterQuote: {
            const char* separator = findSeparator(p, end);
            if (!separator) {
                p = end;
                break;
            }
            p = separator + 1;
            endField(*separator, sink);
            break;
        }
        case State::Unquoted: {
            const char* separator = findSeparator(p, end);
            buffer_.append(p, separator ? separator : end);
            if (!separator) {
                p = end;
                break;
            }
            while (buffer_.size() > bounds_[fieldCount_] && buffer_.back() == ' ')
                buffer_.pop_back();
            p = separator + 1;
            endField(*separator, sink);
            break;
        }
        }
    }
}

template <typename Sink> LogReadEnd LogParser::finish(Sink&& sink)
{
    LogReadEnd result = LogReadEnd::Complete;
    if (state_ == State::Quoted) {
        result = LogReadEnd::UnclosedQuote;
    } else {
        if (state_ == State::Unquoted) {
            while (buffer_.size() > bounds_[fieldCount_] && buffer_.back() == ' ')
                buffer_.pop_back();
        }
        // The end of the input ends a field that has begun, as a line end would.
        if (fieldOpen_)
            endField('\n', sink);
        if (fieldCount_ != 0)
            result = LogReadEnd::CutShort;
    }
    state_ = State::FieldStart;
    skipLineFeed_ = false;
    fieldOpen_ = false;
    fieldCount_ = 0;
    buffer_.clear();
    return result;
}

} // namespace varnhold
