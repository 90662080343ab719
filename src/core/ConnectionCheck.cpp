#include "core/ConnectionCheck.h"

#include "core/AlertQueue.h"
#include "core/modReg.h"
#include "core/platform/TcpTable.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace varnhold {

namespace {

bool isBlock(const QString& data)
{
    return data == kBlockData;
}

bool isAllow(const QString& data)
{
    return data == kAllowData;
}

// The auto-accept option's local networks: 192.168.x.x and 10.x.x.x, and their IPv6
// counterparts, link-local fe80::/10 and unique-local fc00::/7.
bool isAutoAccepted(const QString& RemA)
{
    if (RemA.startsWith(QLatin1String("192.168")) || RemA.startsWith(QLatin1String("10.")))
        return true;
    if (!RemA.contains(QLatin1Char(':')) || RemA.size() >= INET6_ADDRSTRLEN)
        return false;
    // Parsed from a copy on the stack: every row of a rebuild comes this way.
    char text[INET6_ADDRSTRLEN];
    for (qsizetype i = 0; i < RemA.size(); ++i) {
        const char16_t c = RemA[i].unicode();
        if (c == 0 || c > 0x7f)
            return false;
        text[i] = char(c);
    }
    text[RemA.size()] = '\0';
    in6_addr address{};
    if (inet_pton(AF_INET6, text, &address) != 1)
        return false;
    const uint8_t first = address.s6_addr[0];
    const uint8_t second = address.s6_addr[1];
    return (first == 0xfe && (second & 0xc0) == 0x80) || (first & 0xfe) == 0xfc;
}

} // namespace

CheckOutcome decideConnection(const CheckInputs& in, const AlertQueue& queue,
                              const RuleLookup& rule, const TrojanLookup& isTrojan)
{
    if (in.autoAccept && isAutoAccepted(in.RemA))
        return CheckOutcome::Accept;

    // A listening socket is never dropped or alerted, so nothing needs looking up for it.
    const bool listening = in.state == int(TcpListen);
    const bool byRules = enforcesRules(in.level);
    const bool byRemotePort = remotePortIsService(in.direction);
    const bool byLocalPort = localPortIsService(in.direction);
    const bool byProgram = !in.program.isEmpty();
    QString ip, rp, lp, app;
    if (byRules && !listening) {
        // Any block rule drops, so the lookups stop at the first one. The address and port rules
        // come first: when one of them blocks too, the drop is theirs, as the kernel's table
        // would have refused the connection by them, and it is logged as that refusal is.
        ip = rule(kBlockIpKey, in.RemA);
        if (isBlock(ip))
            return CheckOutcome::Drop;
        if (byRemotePort) {
            rp = rule(kBlockRpKey, in.RemP);
            if (isBlock(rp))
                return CheckOutcome::Drop;
        }
        if (byLocalPort) {
            lp = rule(kBlockLpKey, in.LocP);
            if (isBlock(lp))
                return CheckOutcome::Drop;
        }
        if (byProgram) {
            app = rule(kBlockAppKey, in.program);
            if (isBlock(app))
                return CheckOutcome::DropProgram;
        }
    }

    if (queue.holdsBack(in.RemA, in.RemP, in.LocP))
        return CheckOutcome::HoldBack;
    if (listening)
        return CheckOutcome::Accept;

    if (byRules) {
        // A program that cannot be known is one without an allow rule.
        const int fields =
            1 + int(byRemotePort) + int(byLocalPort) + int(byProgram || in.programUnknown);
        const int allows =
            int(isAllow(ip)) + int(isAllow(rp)) + int(isAllow(lp)) + int(isAllow(app));
        // High security asks unless every field read is allowed; medium unless any one is.
        const bool alert = in.level == SecurityLevel::High ? allows < fields : allows == 0;
        return alert ? CheckOutcome::Alert : CheckOutcome::Accept;
    }
    if (in.level == SecurityLevel::Low) {
        // A list that cannot be read counts as naming the port.
        const auto listed = [&](const QString& port) { return isTrojan(port) != TrojanAnswer::No; };
        const bool alert = (byLocalPort && listed(in.LocP)) || (byRemotePort && listed(in.RemP));
        return alert ? CheckOutcome::Alert : CheckOutcome::Accept;
    }
    return CheckOutcome::Accept;
}

} // namespace varnhold
