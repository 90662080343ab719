#include "core/modNetstat.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <netinet/in.h>

namespace varnhold {

StateNames InitStateNames()
{
    return {QStringLiteral("UNKNOWN"),     QStringLiteral("CLOSED"),    QStringLiteral("LISTENING"),
            QStringLiteral("SYN_SENT"),    QStringLiteral("SYN_RCVD"),  QStringLiteral("ESTABLISHED"),
            QStringLiteral("FIN_WAIT1"),   QStringLiteral("FIN_WAIT2"), QStringLiteral("CLOSE_WAIT"),
            QStringLiteral("CLOSING"),     QStringLiteral("LAST_ACK"),  QStringLiteral("TIME_WAIT"),
            QStringLiteral("DELETE_TCB")};
}

QString stateName(const StateNames& names, uint32_t state)
{
    return state < names.size() ? names[state] : QString();
}

QString IPToText(uint32_t address)
{
    char text[INET_ADDRSTRLEN];
    in_addr in{address};
    if (!inet_ntop(AF_INET, &in, text, sizeof text))
        return QStringLiteral("Unable to get IP");
    return QString::fromLatin1(text);
}

namespace {

char* putDecimal(char* out, unsigned value)
{
    if (value >= 100)
        *out++ = char('0' + value / 100);
    if (value >= 10)
        *out++ = char('0' + value / 10 % 10);
    *out++ = char('0' + value % 10);
    return out;
}

// Writes the canonical text of an IPv6 address at `out`, with room for INET6_ADDRSTRLEN, and
// returns its end. The text is exactly as inet_ntop writes it (RFC 5952: lower-case hex without
// leading zeros, the first longest run of two or more zero groups as "::", and the last 32 bits
// dotted for ::ffff:a.b.c.d and ::a.b.c.d); glibc's inet_ntop formats each group with sprintf,
// which made the text three times as dear as an IPv4 one for every row checked.
char* putIpv6(char* out, const uint8_t* address)
{
    unsigned groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = unsigned(address[2 * i]) << 8 | address[2 * i + 1];
    int zerosAt = -1;
    int zeros = 0;
    for (int i = 0; i < 8;) {
        int run = 0;
        while (i + run < 8 && groups[i + run] == 0)
            ++run;
        if (run > zeros) {
            zerosAt = i;
            zeros = run;
        }
        i += run + 1;
    }
    if (zeros < 2)
        zerosAt = -1;

    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        if (i == zerosAt) {
            *out++ = ':';
            i += zeros - 1;
            if (i == 7)
                *out++ = ':';
            continue;
        }
        if (i != 0)
            *out++ = ':';
        if (i == 6 && zerosAt == 0 && (zeros == 6 || (zeros == 5 && groups[5] == 0xffff))) {
            for (int octet = 12; octet < 16; ++octet) {
                out = putDecimal(out, address[octet]);
                if (octet != 15)
                    *out++ = '.';
            }
            break;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (groups[i] >> shift) & 0xf;
            started = started || digit != 0 || shift == 0;
            if (started)
                *out++ = hex[digit];
        }
    }
    return out;
}

QString ipv6Text(const uint8_t* address)
{
    char text[INET6_ADDRSTRLEN];
    return QString::fromLatin1(text, putIpv6(text, address) - text);
}

} // namespace

QString RemoteIPText(const TcpRow& row)
{
    return row.family == IpFamily::IPv6 ? ipv6Text(row.remoteAddr6.data())
                                        : IPToText(row.remoteAddr);
}

qsizetype RemoteIPTextLength(const TcpRow& row)
{
    if (row.family == IpFamily::IPv6) {
        char text[INET6_ADDRSTRLEN];
        return putIpv6(text, row.remoteAddr6.data()) - text;
    }
    uint8_t octets[4];
    std::memcpy(octets, &row.remoteAddr, sizeof octets);
    qsizetype length = 3;
    for (const unsigned octet : octets)
        length += octet >= 100 ? 3 : octet >= 10 ? 2 : 1;
    return length;
}

QString CanonicalIPText(const QString& text)
{
    if (!text.contains(QLatin1Char(':')))
        return text;
    // A scope names an interface of this machine; the rows' texts carry none.
    const qsizetype scope = text.indexOf(QLatin1Char('%'));
    if (scope == 0 || scope == text.size() - 1)
        return text;
    const QByteArray address = text.left(scope).toLatin1();
    in6_addr parsed{};
    if (address.contains('\0') || inet_pton(AF_INET6, address.constData(), &parsed) != 1)
        return text;
    if (IN6_IS_ADDR_V4MAPPED(&parsed)) {
        uint32_t v4;
        std::memcpy(&v4, parsed.s6_addr + 12, sizeof v4);
        return IPToText(v4);
    }
    return ipv6Text(parsed.s6_addr);
}

std::optional<QString> ParseIPText(const QString& text)
{
    const QByteArray latin = text.toLatin1();
    // toLatin1 makes any other character a '?', which no address holds.
    if (latin.contains('\0') || latin.contains('?'))
        return std::nullopt;
    if (!text.contains(QLatin1Char(':'))) {
        in_addr parsed{};
        if (inet_pton(AF_INET, latin.constData(), &parsed) != 1)
            return std::nullopt;
        // The rows name an address as inet_ntop writes it; glibc's inet_pton takes no other form
        // of a dotted quad, but the comparison keeps that a fact of this code, not of the libc.
        const QString canonical = IPToText(parsed.s_addr);
        return canonical == text ? std::optional(canonical) : std::nullopt;
    }
    const QString canonical = CanonicalIPText(text);
    // CanonicalIPText hands back a text it cannot read as it was given.
    if (canonical == text) {
        in6_addr parsed{};
        if (inet_pton(AF_INET6, latin.constData(), &parsed) != 1)
            return std::nullopt;
    }
    return canonical;
}

std::optional<QString> ParsePortText(const QString& text)
{
    if (text.isEmpty() || text.size() > 5)
        return std::nullopt;
    int port = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        port = port * 10 + (c.unicode() - '0');
    }
    if (port < 1 || port > 65535)
        return std::nullopt;
    return QString::number(port);
}

bool shownAsReplacement(QChar c)
{
    switch (c.category()) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

std::optional<QString> ParseProgramPath(const QString& text)
{
    // The kernel gives an executable's path in fewer than PATH_MAX bytes.
    if (!text.startsWith(QLatin1Char('/')) || text.size() >= PATH_MAX ||
        !QStringView(text).isValidUtf16() || text.toUtf8().size() >= PATH_MAX)
        return std::nullopt;
    QStringList parts;
    for (const QStringView part : QStringView(text).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".."))
            return std::nullopt;
        if (part != QLatin1String("."))
            parts << part.toString();
    }
    if (parts.isEmpty())
        return std::nullopt;
    for (const QChar c : text) {
        // The resolver shows these as U+FFFD, as it shows bytes that are not UTF-8: a rule
        // holding one would never match a program, and one holding U+FFFD could match files
        // of other names, so neither is a rule's name.
        if (shownAsReplacement(c) || c == QChar::ReplacementCharacter)
            return std::nullopt;
    }
    return QLatin1Char('/') + parts.join(QLatin1Char('/'));
}

ProgramFile ProgramFileOf(const QString& path)
{
    ProgramFile file{path};
    QString at = path;
    QString rest; // the names below `at` that do not exist
    for (int links = 0; links < 40;) {
        const QFileInfo info(at);
        if (info.exists()) {
            const QString canonical = info.canonicalFilePath();
            if (!canonical.isEmpty())
                file.path = rest.isEmpty()                    ? canonical
                            : canonical == QLatin1String("/") ? canonical + rest
                                                              : canonical + QLatin1Char('/') + rest;
            return file;
        }
        if (info.isSymLink()) {
            at = QDir::cleanPath(info.symLinkTarget());
            file.dangling = true;
            ++links;
            continue;
        }
        const qsizetype slash = at.lastIndexOf(QLatin1Char('/'));
        rest = rest.isEmpty() ? at.mid(slash + 1) : at.mid(slash + 1) + QLatin1Char('/') + rest;
        at = slash <= 0 ? QStringLiteral("/") : at.left(slash);
    }
    return {path, true};
}

QString PortToText(uint16_t port)
{
    return QString::number(ntohs(port));
}

} // namespace varnhold
