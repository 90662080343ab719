#pragma once

#include "core/Direction.h"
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
    // Who opened the connection, which tells its service port; Unknown is judged by both ports.
    Direction direction = Direction::Incoming;
};

// Rule data for a name under one of the three block keys (kBlockIpKey, kBlockRpKey,
// kBlockLpKey), empty text when there is none.
using RuleLookup = std::function<QString(const QString& key, const QString& name)>;
using TrojanLookup = std::function<TrojanAnswer(const QString& port)>;

// The decision of the connection check for one row, by its remote address and its service port
// (the local port of an incoming connection, the remote port of an outgoing one; both when the
// direction is unknown). The other port is the system's pick: no rule for it is read, so at
// level 1 a connection is accepted when its address and service port are allowed, and at level 2
// it raises an alert when neither has a rule. Each rule is looked up at most once and only when
// the decision needs it; the trojan list only at level 3, by the service port. Block rules come
// before the alert queue: a waiting alert only keeps a connection from raising another alert,
// never from being dropped.
// Alert is returned also when the queue is full: the caller then opens no window.
CheckOutcome decideConnection(const CheckInputs& in, const AlertQueue& queue,
                              const RuleLookup& rule, const TrojanLookup& isTrojan);

} // namespace varnhold
