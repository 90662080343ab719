// The trojan list reader on any list file, checked against a plain reading of the whole file.
//
// Input: the port asked for, a newline, then the file's bytes. When the input starts with "P",
// the byte after it sets how far a filler pushes the file's bytes past the start,
// so they straddle the reader's 64 KiB chunk boundary.

#include "FuzzCheck.h"
#include "core/TrojanList.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDir>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

using namespace varnhold;

namespace {

constexpr char kSeparator = '\x01';
constexpr qsizetype kChunk = 64 * 1024;

QString listPath;

struct Expected {
    TrojanAnswer isTrojan = TrojanAnswer::No;
    std::optional<QString> names = QString();
};

// The documented reading: lines end at CR LF or a lone CR; the first line whose port field is
// `wanted` decides; a line without its separators before then is a failure.
Expected expectedAnswers(QByteArrayView file, const QByteArray& wanted)
{
    Expected expected;
    bool isTrojanDone = false;
    bool getTrojanDone = false;
    qsizetype start = 0;
    while (start < file.size() && !(isTrojanDone && getTrojanDone)) {
        qsizetype end = file.indexOf('\r', start);
        qsizetype next = end + 1;
        if (end < 0)
            end = next = file.size();
        else if (next < file.size() && file[next] == '\n')
            ++next;
        const QByteArrayView line = file.sliced(start, end - start);
        start = next;

        const qsizetype first = line.indexOf(kSeparator);
        const bool matches = first >= 0 && line.first(first) == wanted;
        if (!isTrojanDone) {
            if (first < 0) {
                expected.isTrojan = TrojanAnswer::Failed;
                isTrojanDone = true;
            } else if (matches) {
                expected.isTrojan = TrojanAnswer::Yes;
                isTrojanDone = true;
            }
        }
        if (!getTrojanDone) {
            const qsizetype second = first < 0 ? -1 : line.indexOf(kSeparator, first + 1);
            if (second < 0) {
                expected.names = std::nullopt;
                getTrojanDone = true;
            } else if (matches) {
                expected.names = QString::fromUtf8(line.sliced(first + 1, second - first - 1));
                getTrojanDone = true;
            }
        }
    }
    return expected;
}

void writeList(const QByteArray& bytes)
{
    const QByteArray name = QFile::encodeName(listPath);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size());
    FUZZ_CHECK(::close(fd) == 0);
}

// One long line of `length` bytes, left open after its port and first separator, so the bytes
// after it continue that line. One line keeps the reading of the filler cheap.
QByteArray filler(qsizetype length)
{
    QByteArray bytes = QByteArray("F") + kSeparator;
    bytes.append(length - bytes.size(), 'f');
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const QByteArray pattern = QFile::encodeName(QDir::tempPath() + "/fuzz-trojanlist-XXXXXX");
    QByteArray folder = pattern;
    FUZZ_CHECK(::mkdtemp(folder.data()) != nullptr);
    listPath = QFile::decodeName(folder) + "/trojan.dat";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QByteArrayView input(reinterpret_cast<const char*>(data), qsizetype(size));
    QByteArray file;
    if (input.size() >= 2 && input[0] == 'P') {
        file = filler(kChunk - 128 + static_cast<unsigned char>(input[1]) % 129);
        input = input.sliced(2);
    }
    const qsizetype newline = input.indexOf('\n');
    const QByteArrayView portBytes = newline < 0 ? input : input.first(newline);
    file += newline < 0 ? QByteArrayView() : input.sliced(newline + 1);

    const QString port = QString::fromUtf8(portBytes);
    const Expected expected = expectedAnswers(file, port.toUtf8());
    writeList(file);
    FUZZ_CHECK(IsTrojan(listPath, port) == expected.isTrojan);
    FUZZ_CHECK(GetTrojan(listPath, port) == expected.names);
    return 0;
}
