#pragma once

#include "core/TrojanList.h"

#include <QString>
#include <functional>

namespace varnhold {

class AlertQueue;

enum class CheckOutcome { Accept, HoldBack, Drop, Alert };

// What the check reads for one connection: the options window's two controls and the row.
struct CheckInputs {
    bool autoAccept = false; // Check1 ticked (value exactly 1)
    int level = 2;           // Slider1 value
    QString RemA, RemP, LocP;
    int state = 0;
    // This computer opened the connection: its local port is a throwaway one.
    bool outgoing = false;
};

// Rule data for a name under one of the three block keys (kBlockIpKey, kBlockRpKey,
// kBlockLpKey), empty text when there is none.
using RuleLookup = std::function<QString(const QString& key, const QString& name)>;
using TrojanLookup = std::function<TrojanAnswer(const QString& port)>;

// The decision of the connection check for one row. Each rule is looked up at most once and only
// when the decision needs it; the trojan list only at level 3, by the local port of an incoming
// connection and the remote port of an outgoing one. Block rules come before the alert queue: a
// waiting alert only keeps a connection from raising another alert, never from being dropped.
// Alert is returned also when the queue is full: the caller then opens no window.
CheckOutcome decideConnection(const CheckInputs& in, const AlertQueue& queue,
                              const RuleLookup& rule, const TrojanLookup& isTrojan);

} // namespace varnhold
