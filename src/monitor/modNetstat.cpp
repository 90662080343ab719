/*
 * Turns the raw numbers of a connection row into display text. RemoteIPText picks the formatter by
 * the row's family, and CanonicalIPText parses a given text and prints it through the same
 * formatters. Where formatting fails, the caller gets a fixed message, not an error.
 */
#include "monitor/modNetstat.h"

#include <arpa/inet.h>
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
    // State 2 gives LISTENING; a number past the table gives a null string instead of an
    // out-of-range read.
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

QString ipv6Text(const void* address)
{
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, address, text, sizeof text))
        return QStringLiteral("Unable to get IP");
    return QString::fromLatin1(text);
}

} // namespace

QString RemoteIPText(const TcpRow& row)
{
    return row.family == IpFamily::IPv6 ? ipv6Text(row.remoteAddr6.data())
                                        : IPToText(row.remoteAddr);
}

QString CanonicalIPText(const QString& text)
{
    if (!text.contains(QLatin1Char(':')))
        return text;
    // A scope names an interface of this machine; the rows' texts carry none.
    const qsizetype scope = text.indexOf(QLatin1Char('%'));
    // With no scope, indexOf gives -1 and left(-1) below keeps the whole text. An empty address or
    // empty scope name goes back unchanged.
    if (scope == 0 || scope == text.size() - 1)
        return text;
    const QByteArray address = text.left(scope).toLatin1();
    in6_addr parsed{};
    // inet_pton stops at a NUL, so without the first test a valid beginning would pass for the
    // whole text.
    if (address.contains('\0') || inet_pton(AF_INET6, address.constData(), &parsed) != 1)
        return text;
    // ::ffff:a.b.c.d comes back as plain a.b.c.d.
    if (IN6_IS_ADDR_V4MAPPED(&parsed)) {
        uint32_t v4;
        std::memcpy(&v4, parsed.s6_addr + 12, sizeof v4);
        return IPToText(v4);
    }
    return ipv6Text(&parsed);
}

QString PortToText(uint16_t port)
{
    // On a little-endian machine port 80 is held as 0x5000, which ntohs turns back into 80.
    return QString::number(ntohs(port));
}

} // namespace varnhold
