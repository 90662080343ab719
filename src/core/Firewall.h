#pragma once

#include "core/AlertQueue.h"
#include "core/AppContext.h"
#include "core/ConnectionCheck.h"
#include "core/Direction.h"
#include "core/EventLogWriter.h"
#include "core/HeldConnection.h"
#include "core/KernelBlocks.h"
#include "core/KernelSync.h"
#include "core/ProcessResolver.h"
#include "core/RuleStore.h"
#include "core/Settings.h"
#include "core/TrojanList.h"
#include "core/platform/TcpTable.h"

#include <QObject>
#include <QSet>
#include <array>
#include <optional>
#include <vector>

namespace varnhold {

// The firewall without its windows: reads the TCP table, decides on every connection, drops
// and logs, and queues the alerts whose answers the user gives. Windows follow its signals.
// A tick reads, compares, decides on the rows that need it (a pass that emits nothing and runs
// no events) and then acts: drops, log lines and alerts, in the order of the rows. A refresh
// asked for by a handler the tick runs runs right after it, never inside it. Once end() is
// called nothing is read, dropped or logged any more. Given a drop helper, its KernelSync keeps
// the helper's block table at the block rules, so the kernel refuses a blocked connection
// before its handshake.
class Firewall : public QObject {
    Q_OBJECT
public:
    explicit Firewall(const AppContext& ctx, QObject* parent = nullptr);
    ~Firewall() override;

    // Reads the TCP table and, when it differs from the last rebuild or `force` is set, rebuilds
    // (rowsChanged) and checks the rows that are new since the last read, and those whose
    // program changed (a connection accepted since, whose socket a process now holds); every
    // other row keeps its verdict (a kept drop is done again). When anything the check reads
    // besides the row changed (the rules of any key, the security level, the auto-accept option,
    // the alert queue, the trojan list) or `force` is set, every row is checked again, without a
    // rebuild when the rows are the same: the same rows are dropped, alerted and logged, in the
    // same order, as a check of every row would do.
    void RefreshTable(bool force);
    // Decides on one row and acts on it at once: accepts it, holds it back, drops it or raises an
    // alert.
    void CheckBlock(const QString& RemA, const QString& RemP, const QString& LocP, int state,
                    const TcpRow& row, Direction direction = Direction::Incoming);

    // Writes the rules in one transaction: every one of them, or on failure none. Stored, they
    // are in force at once (a set that blocks anything checks every connection again now) and
    // logged for the connection (RemA, RemP, LocP): `allInfo` once when given, otherwise each
    // rule's own info. Returns how many were stored, all or none; with none, nothing is logged
    // or told, and `failure` (when given) says what was not stored and why.
    int storeRules(const QString& RemA, const QString& RemP, const QString& LocP,
                   const std::vector<Rule>& rules, const QString& allInfo = QString(),
                   QString* failure = nullptr);
    // Drops one connection by its own addresses and ports and logs `doneInfo`, or `failedInfo`
    // when the kernel did not drop it. A connection that is already gone counts as dropped; a
    // listening socket is never dropped. Returns whether the connection is gone.
    bool dropConnection(const QString& RemA, const QString& RemP, const QString& LocP,
                        const TcpRow& row, const QString& doneInfo, const QString& failedInfo);
    // Logs one decision; false (the writer tells why) when the line could not be written.
    bool AddLogEntry(const QString& address, const QString& remotePort, const QString& localPort,
                     const QString& info);
    // Removes the alert in slot `t`; alertShifted(t) tells the windows of the later slots.
    void ShiftAlertList(int t);
    // Removes the alert in slot `t`, closed without an answer: the connection `row` names asks
    // again only as a new connection, not while this socket lives. The connections held for it
    // get `held` (refused unless an answer let them through alone), no rule.
    void dismissAlert(int t, const TcpRow& row, HeldVerdict held = HeldVerdict::Refuse);

    // Whether the kernel holds new connections for a verdict (on from the start, with a drop
    // helper); off, they are asked about once up, as on a kernel that cannot hold.
    void setHolding(bool on);
    // Where the verdicts on held connections go; without one nothing is held.
    void setHoldChannel(HoldChannel* channel) { holdChannel_ = channel; }
    // What an alert about held connections shows: how many wait, when the helper's time limit
    // answers the first of them (steady clock, ms) and with what, and what it gave once no
    // connection waits any more because the limit answered them.
    struct HeldAlert {
        int waiting = 0;
        qint64 deadlineMs = 0;
        bool allows = false;
        std::optional<HeldVerdict> expired;
    };
    // Nullopt for an alert about a connection that was up before it was asked about.
    std::optional<HeldAlert> heldAlert(int slot) const;
    // The connections that wait for a verdict, for the list: an outgoing one as its socket's row,
    // an incoming one (no socket yet) in SYN_RECV with its listener's inode and user.
    struct HeldEntry {
        TcpRow row;
        Direction direction;
    };
    std::vector<HeldEntry> heldConnections() const;
    // Milliseconds on the steady clock that held connections' time limits count in.
    static qint64 steadyMs();
    // Tells the user something that needs no answer (notice()).
    void tell(const QString& message);

    // Monitoring stopped enforces nothing, in the kernel either; it runs from the start.
    void setMonitoring(bool on);
    bool monitoring() const { return sync_.monitoring(); }
    // Brings the kernel's block table to the rules, the level, the auto-accept option and the
    // monitoring state, when any of them changed (another process's rules included); otherwise
    // one look at the hive's revision. Every refresh starts with it.
    void syncKernelBlocks();
    // Holding new connections, when the context has a drop helper.
    const KernelHold* kernelHold() const { return sync_.hold(); }
    // The block table's state, when the context has a drop helper.
    const KernelBlocks* kernelBlocks() const { return sync_.blocks(); }
    // Many rules are being read off the event loop for the block table.
    bool readingRules() const { return sync_.readingRules(); }
    // The block table does not hold the rules yet: they are still being read, or still loading.
    bool kernelCatchingUp() const { return sync_.catchingUp(); }

    TrojanAnswer IsTrojan(const QString& port) const;
    std::optional<QString> GetTrojan(const QString& port) const;

    // From now on nothing is read, dropped or logged; a refresh walking its rows stops.
    void end();
    bool ending() const { return ending_; }
    // False from a drop that failed for want of the right (or of the kernel's support) until a
    // drop succeeds again; true until then.
    bool canDrop() const { return canDrop_; }

    Settings& settings() { return settings_; }
    RuleStore& rules() { return rules_; }
    EventLogWriter& log() { return log_; }
    AlertQueue& alertQueue() { return alerts_; }
    const AlertQueue& alertQueue() const { return alerts_; }
    const AppContext& context() const { return ctx_; }
    // The rows of the last rebuild.
    const std::vector<TcpRow>& rows() const { return lastRows_; }
    // Who holds the sockets of the last rebuild's rows; the check reads the program rule of the
    // executable each owner names (SocketOwner::rulePath).
    const ProcessResolver& owners() const { return owners_; }
    SocketOwner owner(const TcpRow& row) const { return owners_.owner(row); }

    // How many rebuilds and row checks have run, for diagnostics.
    quint64 rebuildCount() const { return rebuilds_; }
    quint64 checkCount() const { return checks_; }

public slots:
    // A new connection's first packet waits for a verdict: it is decided at once, by the rules,
    // or raises an alert (or joins one about the same program, address and service port).
    void connectionHeld(const varnhold::HeldPacket& packet);
    // The helper's time limit answered held packet `id` with `given`.
    void heldExpired(quint32 id, varnhold::HeldVerdict given);

signals:
    // Held connections came or went, or an alert's count or time limit changed.
    void heldChanged();
    // A rebuild: the rows as read and the direction of each.
    void rowsChanged(const std::vector<TcpRow>& rows, const std::vector<Direction>& directions);
    // A connection the rules do not settle waits for the user's answer in `slot`.
    // `owner` holds the connection's socket, as far as this user may know; `row` is the
    // connection as read.
    void alertRaised(const QString& RemA, const QString& RemP, const QString& LocP,
                     varnhold::Direction direction, int slot, const varnhold::SocketOwner& owner,
                     const varnhold::TcpRow& row);
    // The alert in slot `t` is gone; the later ones moved up by one.
    void alertShifted(int t);
    // Something the user must know, the settings' and the log's troubles included.
    void notice(const QString& message);
    // A notice told earlier is no longer true (its window, if still open, may go).
    void noticeWithdrawn(const QString& message);
    // canDrop() changed.
    void dropRightChanged(bool canDrop);

private:
    // The last check of a row: its texts, made once, the program it was judged with (the
    // owner's rulePath) and its verdict.
    struct Verdict {
        QString RemA, RemP, LocP;
        QString program;
        Direction direction;
        CheckOutcome outcome;
    };
    // What a tick does once its pass is done: a drop (Drop, DropProgram) or an alert raised in
    // `slot` (-1: none, the queue is full or the entry went meanwhile).
    struct Action {
        QString RemA, RemP, LocP;
        TcpRow row;
        Direction direction;
        CheckOutcome outcome;
        int slot;
    };

    void tick(bool force);
    // The pass over the rows: a verdict for each, the actions they call for in actions_.
    // `previousRows` are the rows the last verdicts were made for.
    void decide(const std::vector<TcpRow>& previousRows, bool rebuilt, bool checkAll);
    CheckOutcome judge(const Verdict& verdict, const TcpRow& row);
    // The check of one row; an alert takes its slot in the queue (`slot`, -1 when full) but
    // raises nothing yet.
    CheckOutcome decideRow(const Verdict& verdict, int state, const TcpRow& row, int& slot);
    static Action actionFor(const Verdict& verdict, CheckOutcome outcome, const TcpRow& row,
                            int slot);
    void act();
    void run(const Action& action);
    // Drops a row the check blocked (Drop, or DropProgram: logged as the program rule's).
    void dropBlocked(const QString& RemA, const QString& RemP, const QString& LocP,
                     const TcpRow& row, CheckOutcome outcome);
    void tellDropRightMissing();

    // One held connection: its packets' ids (a peer's retransmits join it), the packet's row
    // (its key), the row of its socket or listener, and what the check reads of it.
    struct Held {
        std::vector<uint32_t> ids;
        TcpRow key;
        TcpRow row;
        Direction direction;
        QString RemA, RemP, LocP;
        QString program;
        // Who holds it, as the join of alerts compares programs.
        QString holder;
        bool programUnknown = false;
        qint64 deadlineMs = 0;
        // The alert it waits with (AlertHold::serial), 0 while none: another alert holds it back.
        quint64 alert = 0;
    };
    // An alert raised for held connections, by its slot.
    struct AlertHold {
        quint64 serial = 0;
        bool allows = false;
        std::optional<HeldVerdict> expired;
    };
    CheckOutcome decideHeld(const Held& held);
    // The connection check of one connection against the rules, the level and the alerts.
    CheckOutcome check(const QString& RemA, const QString& RemP, const QString& LocP, int state,
                       Direction direction, const QString& program, bool programUnknown);
    // Decides the held connections again (rules, options or the queue changed): the settled ones
    // get their verdicts; those without an alert raise or join one when they may.
    void reviewHeld();
    // Gives held connection `index` its verdict, logs `info` (when given) and forgets it.
    void answerHeld(size_t index, HeldVerdict verdict, const QString& info);
    // Raises an alert for held connection `index`, or joins it to one of the same program,
    // address and service port; false when the queue is full.
    bool alertHeld(size_t index, CheckOutcome outcome);
    int slotOfAlert(quint64 serial) const;
    void noteSlot(int slot, std::optional<AlertHold> hold);

    // KernelSync::sync(), and at the first the holding this firewall allows.
    void syncWithKernel();
    bool holding_ = true;
    bool holdingApplied_ = false;
    HoldChannel* holdChannel_ = nullptr;
    std::vector<Held> held_;
    // The sockets of held outgoing connections: the tick leaves their rows to the hold.
    QSet<SocketIdentity> heldSockets_;
    // Parallel to the alert queue's slots: the alerts about held connections.
    std::vector<std::optional<AlertHold>> slotHolds_;
    quint64 nextAlertSerial_ = 0;
    bool reviewing_ = false;

    AppContext ctx_;
    Settings settings_;
    RuleStore rules_;
    EventLogWriter log_;
    KernelSync sync_;
    AlertQueue alerts_;
    // The connections whose drop failed and was logged: one record each, however many ticks
    // see them again, until their socket is gone.
    QSet<SocketIdentity> failedDrops_;
    ProcessResolver owners_;
    // Who opened each connection of the last rows, remembered across reads.
    DirectionTracker directionTracker_;
    std::vector<Direction> directions_;

    std::vector<TcpRow> lastRows_;
    std::vector<TcpRow> readRows_;
    // A tick runs; followUp_ holds the one asked for meanwhile (true: forced).
    bool ticking_ = false;
    std::optional<bool> followUp_;
    std::vector<Action> actions_;
    size_t nextAction_ = 0;
    bool readFailing_ = false;
    bool dropRightMissingTold_ = false;
    bool canDrop_ = true;
    bool ending_ = false;
    // What the last check read besides the rows: a change of any of them checks every row again.
    struct CheckedSettings {
        quint64 rulesEpoch = 0;
        SecurityLevel level = SecurityLevel::Medium;
        bool autoAccept = false;
        quint64 alertsRevision = 0;
        // The trojan list file's identity, size and time, read at the level that uses it.
        std::array<qint64, 4> trojanList{};
        friend bool operator==(const CheckedSettings&, const CheckedSettings&) = default;
    };
    CheckedSettings currentSettings();
    // Moves whenever the rules may have changed: the hive changed under a rule key, or in a way
    // its change record cannot name. Other writes (the options, the window's place) leave it;
    // a change of the options the program shows has the settings read them again.
    quint64 rulesEpoch();
    quint64 rulesSeenAt_ = 0;
    quint64 rulesEpoch_ = 0;
    std::optional<CheckedSettings> checked_;
    // The verdicts of the last check, one for each of its rows, and the pairing that carries
    // them to the next read's rows.
    std::vector<std::optional<Verdict>> verdicts_;
    std::vector<std::optional<Verdict>> previousVerdicts_;
    SocketPairing pairing_;
    quint64 rebuilds_ = 0;
    quint64 checks_ = 0;
};

} // namespace varnhold
