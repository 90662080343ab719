#pragma once

#include "core/platform/TcpTable.h"

#include <QSet>
#include <QString>
#include <QtGlobal>
#include <array>

namespace varnhold {

// The connections that alerts are pending for: three parallel text arrays of kSlots slots and
// a count. The entries in use are slots 0 to AlertCount() - 1, oldest first.
//
// An alert window remembers the slot append() gave it and passes it to ShiftAlertList() when it
// closes. Removing an entry moves every later entry down by one, so whoever removes one must
// lower by one the remembered slot of every open alert whose slot was above the removed one;
// otherwise a later close removes another alert's entry.
class AlertQueue {
public:
    static constexpr int kSlots = 1001;

    int AlertCount() const { return AlertCount_; }
    // All kSlots slots are in use: append() refuses until an entry is removed.
    bool isFull() const { return AlertCount_ >= kSlots; }
    // Changes whenever an entry is removed: a connection held back by it may be asked about
    // now. (An entry added only holds more back, which changes nothing a check does.)
    quint64 revision() const { return revision_; }

    // Stores the entry in slot AlertCount() and raises the count; returns the slot, or -1 when
    // the queue is full (nothing stored, count unchanged).
    int append(const QString& RemA, const QString& RemP, const QString& LocP);

    // Removes the entry in slot t, moving later entries down by one. A slot outside the entries
    // in use changes nothing and returns false.
    bool ShiftAlertList(int t);

    // True when an entry in use shares RemA, RemP or LocP (exact text) with the connection.
    bool holdsBack(const QString& RemA, const QString& RemP, const QString& LocP) const;

    // An alert closed without an answer means "ask me next time": its connection raises no
    // further alert while its socket lives. forget() is told when the socket is gone.
    void dismiss(const SocketIdentity& socket) { dismissed_.insert(socket); }
    bool dismissed(const SocketIdentity& socket) const { return dismissed_.contains(socket); }
    void forget(const SocketIdentity& socket) { dismissed_.remove(socket); }
    bool anyDismissed() const { return !dismissed_.isEmpty(); }

    // The fields of slot k; empty text for a slot number outside 0..kSlots - 1. Slots at or
    // above AlertCount() may still hold the texts of removed entries.
    const QString& AlertRemA(int k) const { return field(AlertRemA_, k); }
    const QString& AlertRemP(int k) const { return field(AlertRemP_, k); }
    const QString& AlertLocP(int k) const { return field(AlertLocP_, k); }

private:
    using Slots = std::array<QString, kSlots>;
    static const QString& field(const Slots& column, int k);

    Slots AlertRemA_;
    Slots AlertRemP_;
    Slots AlertLocP_;
    int AlertCount_ = 0;
    quint64 revision_ = 0;
    QSet<SocketIdentity> dismissed_;
};

} // namespace varnhold
