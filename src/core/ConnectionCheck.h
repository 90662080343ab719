#pragma once

#include "core/Direction.h"
#include "core/Options.h"
#include "core/TrojanList.h"

#include <QString>
#include <functional>

namespace varnhold {

class AlertQueue;

// Drop: an address or port rule blocks the connection. DropProgram: its program's rule does, and
// no address or port rule: the log names the program rule, and the kernel's block table, which
// knows no programs, never refuses such a connection before its handshake.
enum class CheckOutcome { Accept, HoldBack, Drop, DropProgram, Alert };

// What the check reads for one connection: the options window's two controls, the row and the
// program that holds it.
struct CheckInputs {
    bool autoAccept = false; // Check1 ticked (value exactly 1)
    SecurityLevel level = SecurityLevel::Medium; // Slider1 value
    QString RemA, RemP, LocP;
    int state = 0;
    // Who opened the connection, which tells its service port; Unknown is judged by both ports.
    Direction direction = Direction::Incoming;
    // The executable of the process that holds the connection, as a program rule names it
    // (SocketOwner::rulePath); empty when it cannot be known, and then no program rule is read.
    QString program;
    // A process holds the socket (it has an inode), but its program cannot be named: another
    // user's, one closed to us or not found, one run through the loader, one whose path no rule
    // can name. At High it counts as a program without an allow rule.
    bool programUnknown = false;
};

// Rule data for a name under one of the four rule keys (kBlockIpKey, kBlockRpKey, kBlockLpKey,
// kBlockAppKey), empty text when there is none.
using RuleLookup = std::function<QString(const QString& key, const QString& name)>;
using TrojanLookup = std::function<TrojanAnswer(const QString& port)>;

// The decision of the connection check for one row, by its remote address, its service port
// (the local port of an incoming connection, the remote port of an outgoing one; both when the
// direction is unknown) and its program when known. The other port is the system's pick: no rule
// for it is read. At levels 1 and 2 a block rule on any of them drops; at level 1 a connection is
// accepted when every one of them is allowed, and at level 2 it raises an alert when none has a
// rule. A connection whose program is unknown is judged by its address and ports alone, but that
// at level 1 one that some process holds is asked about, never accepted by them. Each rule
// is looked up at most once and only when the decision needs it (the program's last: a drop by
// an address or port rule reads no program rule); the trojan list only at level 3, by the service
// port. Block rules come before the alert queue: a waiting alert only keeps a connection from
// raising another alert, never from being dropped.
// Alert is returned also when the queue is full: the caller then opens no window.
CheckOutcome decideConnection(const CheckInputs& in, const AlertQueue& queue,
                              const RuleLookup& rule, const TrojanLookup& isTrojan);

} // namespace varnhold
