#include "core/ConnectionCheck.h"

#include "core/AlertQueue.h"
#include "core/modReg.h"

namespace varnhold {

namespace {

constexpr int kListening = 2;

bool isBlock(const QString& data)
{
    return data == QLatin1String("1");
}

bool isAllow(const QString& data)
{
    return data == QLatin1String("0");
}

} // namespace

CheckOutcome decideConnection(const CheckInputs& in, const AlertQueue& queue,
                              const RuleLookup& rule, const TrojanLookup& isTrojan)
{
    if (in.autoAccept &&
        (in.RemA.startsWith(QLatin1String("192.168")) || in.RemA.startsWith(QLatin1String("10."))))
        return CheckOutcome::Accept;

    // A listening socket is never dropped or alerted, so nothing needs looking up for it.
    const bool listening = in.state == kListening;
    const bool byRules = in.level == 1 || in.level == 2;
    QString ip, rp, lp;
    if (byRules && !listening) {
        // Any block rule drops, so the lookups stop at the first one.
        ip = rule(kBlockIpKey, in.RemA);
        if (isBlock(ip))
            return CheckOutcome::Drop;
        rp = rule(kBlockRpKey, in.RemP);
        if (isBlock(rp))
            return CheckOutcome::Drop;
        lp = rule(kBlockLpKey, in.LocP);
        if (isBlock(lp))
            return CheckOutcome::Drop;
    }

    if (queue.holdsBack(in.RemA, in.RemP, in.LocP))
        return CheckOutcome::HoldBack;
    if (listening)
        return CheckOutcome::Accept;

    if (byRules) {
        const int allows = int(isAllow(ip)) + int(isAllow(rp)) + int(isAllow(lp));
        // High security asks unless all three fields are allowed; medium unless any one is.
        const bool alert = in.level == 1 ? allows < 3 : allows == 0;
        return alert ? CheckOutcome::Alert : CheckOutcome::Accept;
    }
    if (in.level == 3) {
        // A list that cannot be read counts as naming the port.
        return isTrojan(in.outgoing ? in.RemP : in.LocP) == TrojanAnswer::No ? CheckOutcome::Accept
                                                                             : CheckOutcome::Alert;
    }
    return CheckOutcome::Accept;
}

} // namespace varnhold
