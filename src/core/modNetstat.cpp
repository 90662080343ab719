#include "core/modNetstat.h"

#include <arpa/inet.h>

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

QString PortToText(uint16_t port)
{
    return QString::number(ntohs(port));
}

} // namespace varnhold
