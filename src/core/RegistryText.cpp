/*
 * Turns a list of keys with their values into a line-based text and reads such a text back. Each
 * line is one record with its fields parted by tabs, and a value belongs to the nearest key line
 * above it, so the order of lines carries meaning. The writer escapes tabs and line ends inside
 * fields, which lets the parser split the raw bytes first and unescape each field afterwards. The
 * parser gathers the errors of many lines in one pass, but hands back keys only when there was no
 * error at all.
 */
#include "core/RegistryText.h"

#include <QList>
#include <QStringDecoder>

namespace varnhold {

namespace {

constexpr QByteArrayView kHeader = "varnhold-reg 1";
// Tells an export of another format number from a file that is no export, for the error message
// alone.
constexpr QByteArrayView kHeaderPrefix = "varnhold-reg ";
constexpr QByteArrayView kBom = "\xEF\xBB\xBF";

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The text of one escaped field, or the reason it is malformed.
std::optional<QString> unescape(QByteArrayView field, QString& error)
{
    QByteArray bytes;
    bytes.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            bytes += field[i];
            continue;
        }
        // A "%" too near the end of the field gives -1 here instead of a read past it, so "%" and
        // "%4" are refused like "%zz".
        const int a = i + 1 < field.size() ? hexDigit(field[i + 1]) : -1;
        const int b = i + 2 < field.size() ? hexDigit(field[i + 2]) : -1;
        if (a < 0 || b < 0) {
            error = QStringLiteral("\"%\" must be followed by two hex digits");
            return std::nullopt;
        }
        // "%41" gives 4 * 16 + 1 = 65, an "A". Escapes stand for bytes, not characters, so UTF-8
        // can be judged only once the whole field is put together.
        bytes += char(a * 16 + b);
        i += 2;
    }
    // Stateless and keeping a leading U+FEFF: each field is a whole text of its own.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    // The decoder does its work while its result is converted to a QString, so hasError() has to
    // be asked after this.
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        error = QStringLiteral("the text is not valid UTF-8");
        return std::nullopt;
    }
    return text;
}

} // namespace

QByteArray escapeRegistryText(const QString& text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    const QByteArray bytes = text.toUtf8();
    QByteArray out;
    out.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        // Unsigned, or the bytes of non-ASCII characters could be negative, pass for control
        // characters and index outside `hex`.
        const auto c = static_cast<unsigned char>(bytes[i]);
        // Only a space that ends the field is escaped: "50% " becomes "50%25%20", while "a b"
        // stays as it is.
        const bool trailingSpace = c == ' ' && i == bytes.size() - 1;
        if (c < 0x20 || c == 0x7f || c == '%' || trailingSpace) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += char(c);
        }
    }
    return out;
}

QByteArray formatRegistryText(const std::vector<HiveKey>& keys)
{
    QByteArray out = kHeader.toByteArray() + '\n';
    for (const HiveKey& key : keys) {
        out += "key\t" + escapeRegistryText(key.path) + '\n';
        for (const auto& [name, data] : key.values)
            out += "value\t" + escapeRegistryText(name) + '\t' + escapeRegistryText(data) + '\n';
    }
    return out;
}

RegistryTextResult parseRegistryText(QByteArrayView text, const RegistryValueCheck& check)
{
    RegistryTextResult result;
    const auto fail = [&](int line, const QString& message) {
        result.errors.push_back(RegistryTextError{line, message});
    };
    if (text.startsWith(kBom))
        text = text.sliced(kBom.size());

    // False while the last key line was wrong: its values are not looked at.
    bool keyUsable = true;
    int lineNumber = 0;
    qsizetype start = 0;
    // The second condition gives an empty text one pass, so that it fails for its missing header
    // instead of passing as an export without keys.
    while (start < text.size() || lineNumber == 0) {
        qsizetype end = text.indexOf('\n', start);
        if (end < 0)
            end = text.size();
        QByteArrayView line = text.sliced(start, end - start);
        start = end + 1;
        ++lineNumber;
        // A raw carriage return can only be a CRLF line end: the format escapes real ones.
        if (line.endsWith('\r'))
            line.chop(1);

        if (lineNumber == 1) {
            if (line == kHeader)
                continue;
            if (line.startsWith(kHeaderPrefix))
                fail(1, QStringLiteral("the file is in a format this program does not know "
                                       "(\"%1\")")
                            .arg(QString::fromUtf8(line)));
            else
                fail(1, QStringLiteral("not a varnhold-reg export: the first line must be "
                                       "\"varnhold-reg 1\""));
            break;
        }
        if (line.isEmpty() || line.startsWith('#'))
            continue;

        // Empty fields are kept, so a value with an empty name still has three fields, and
        // fields[0] exists for every line.
        QList<QByteArrayView> fields;
        qsizetype from = 0;
        for (qsizetype tab; (tab = line.indexOf('\t', from)) >= 0; from = tab + 1)
            fields << line.sliced(from, tab - from);
        fields << line.sliced(from);

        QString error;
        if (fields[0] == "key" && fields.size() == 2) {
            const auto path = unescape(fields[1], error);
            keyUsable = path && Registry::isValidKeyPath(*path);
            if (!path)
                fail(lineNumber, error);
            else if (!keyUsable)
                fail(lineNumber, QStringLiteral("\"%1\" is not a key path (names joined by "
                                                "single backslashes)")
                                     .arg(*path));
            else
                result.keys.push_back(HiveKey{*path, {}});
        } else if (fields[0] == "value" && fields.size() == 3) {
            // After a wrong first key there are no keys either, but that key was reported already.
            if (result.keys.empty() && keyUsable) {
                fail(lineNumber, QStringLiteral("a value line must follow a key line"));
                continue;
            }
            auto name = unescape(fields[1], error);
            const auto data = name ? unescape(fields[2], error) : std::nullopt;
            if (!name || !data) {
                fail(lineNumber, error);
                continue;
            }
            // Malformed escapes are reported even below a wrong key; going on from here would add
            // the value to an earlier key, or call back() on an empty list.
            if (!keyUsable)
                continue;
            HiveKey& key = result.keys.back();
            if (check) {
                error = check(key.path, *name, *data);
                if (!error.isEmpty()) {
                    fail(lineNumber, error);
                    continue;
                }
            }
            key.values.emplace_back(std::move(*name), *data);
        } else {
            fail(lineNumber, QStringLiteral("expected \"key<TAB>PATH\" or "
                                            "\"value<TAB>NAME<TAB>DATA\""));
        }
    }
    // All or nothing: one wrong line withholds the good keys too, so a caller cannot take half a
    // file for a whole one.
    if (!result.errors.empty())
        result.keys.clear();
    return result;
}

} // namespace varnhold
