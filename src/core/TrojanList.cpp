#include "core/TrojanList.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <cstring>

namespace varnhold {

namespace {

constexpr char kSeparator = '\x01';
constexpr qint64 kChunk = 64 * 1024;

enum class LineVerdict { Next, Stop, Fail };
enum class ReadResult { Stopped, Ended, Failed };

// Hands each line of the file to onLine, in order, until it stops or fails. The file is read in
// chunks, so a long list costs no more memory than its longest line.
template <typename OnLine> ReadResult forEachLine(const QString& path, OnLine&& onLine)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return ReadResult::Failed;

    QByteArray chunk(kChunk, Qt::Uninitialized);
    QByteArray carry;    // a line begun in an earlier chunk
    bool skipLf = false; // the previous chunk ended with CR: an LF here still belongs to it
    for (;;) {
        const qint64 n = file.read(chunk.data(), kChunk);
        if (n < 0)
            return ReadResult::Failed;
        if (n == 0)
            break;
        const char* p = chunk.constData();
        const char* const end = p + n;
        if (skipLf) {
            skipLf = false;
            if (*p == '\n')
                ++p;
        }
        while (p < end) {
            const auto* cr = static_cast<const char*>(std::memchr(p, '\r', end - p));
            if (!cr) {
                carry.append(p, end - p);
                break;
            }
            LineVerdict verdict;
            if (carry.isEmpty()) {
                verdict = onLine(QByteArrayView(p, cr - p));
            } else {
                carry.append(p, cr - p);
                verdict = onLine(QByteArrayView(carry));
                carry.clear();
            }
            if (verdict == LineVerdict::Stop)
                return ReadResult::Stopped;
            if (verdict == LineVerdict::Fail)
                return ReadResult::Failed;
            p = cr + 1;
            if (p == end)
                skipLf = true;
            else if (*p == '\n')
                ++p;
        }
    }
    // The last line needs no line end.
    if (!carry.isEmpty()) {
        switch (onLine(QByteArrayView(carry))) {
        case LineVerdict::Stop:
            return ReadResult::Stopped;
        case LineVerdict::Fail:
            return ReadResult::Failed;
        case LineVerdict::Next:
            break;
        }
    }
    return ReadResult::Ended;
}

// The first separator in the text, or -1. The port field before it is a few characters, so a
// plain loop beats a library search here.
qsizetype findSeparator(QByteArrayView text)
{
    const char* const data = text.data();
    for (qsizetype k = 0, n = text.size(); k < n; ++k) {
        if (data[k] == kSeparator)
            return k;
    }
    return -1;
}

bool sameText(QByteArrayView field, const QByteArray& wanted)
{
    return field.size() == wanted.size() &&
           std::memcmp(field.data(), wanted.constData(), size_t(field.size())) == 0;
}

} // namespace

TrojanAnswer IsTrojan(const QString& listFile, const QString& port)
{
    const QByteArray wanted = port.toUtf8();
    const ReadResult result = forEachLine(listFile, [&](QByteArrayView line) {
        const qsizetype sep = findSeparator(line);
        if (sep < 0)
            return LineVerdict::Fail;
        return sameText(line.first(sep), wanted) ? LineVerdict::Stop : LineVerdict::Next;
    });
    switch (result) {
    case ReadResult::Stopped:
        return TrojanAnswer::Yes;
    case ReadResult::Ended:
        return TrojanAnswer::No;
    case ReadResult::Failed:
        break;
    }
    return TrojanAnswer::Failed;
}

std::optional<QString> GetTrojan(const QString& listFile, const QString& port)
{
    const QByteArray wanted = port.toUtf8();
    QString names;
    const ReadResult result = forEachLine(listFile, [&](QByteArrayView line) {
        const qsizetype first = findSeparator(line);
        if (first < 0)
            return LineVerdict::Fail;
        const QByteArrayView rest = line.sliced(first + 1);
        const auto* second =
            static_cast<const char*>(std::memchr(rest.data(), kSeparator, size_t(rest.size())));
        if (!second)
            return LineVerdict::Fail;
        if (!sameText(line.first(first), wanted))
            return LineVerdict::Next;
        names = QString::fromUtf8(rest.first(second - rest.data()));
        return LineVerdict::Stop;
    });
    if (result == ReadResult::Failed)
        return std::nullopt;
    return names;
}

} // namespace varnhold
