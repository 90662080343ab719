#pragma once

#include "core/ProcessResolver.h"
#include "core/modNetstat.h"
#include "core/platform/TcpTable.h"
#include "core/Direction.h"

#include <QAbstractTableModel>
#include <vector>

namespace varnhold {

// The rows of the connection list: one entry per listed row of a table read, with the row's
// position in that read (the number in its key "x<position>"). Texts are made when shown, so an
// update over thousands of rows only compares and moves plain structs.
class ConnectionListModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { RemoteIp, RemotePort, LocalPort, State, DirectionColumn, ProgramColumn,
                  ColumnCount };
    static constexpr int KeyRole = Qt::UserRole + 1;
    // The state a row is given for the list while its connection waits for a verdict ("held").
    static constexpr uint32_t HeldState = 100;

    // `owners` names the program behind each row; without it the "Program" column is empty.
    explicit ConnectionListModel(const StateNames& names, const ProcessResolver* owners = nullptr,
                                 QObject* parent = nullptr);

    // Brings the items to the listed rows of one table read and their directions (one per row):
    // listening rows only when `showListening`. An item stands for one socket (SocketIdentity):
    // the items of sockets that left are removed and those of new ones inserted, in contiguous
    // runs; an item whose state, direction or holder changed has its cells changed in place, and
    // one whose socket now stands elsewhere in the read is moved. So a view keeps its selection
    // and its place, and a read that changed nothing the list shows signals nothing. Items keep
    // table order; each remembers its position in the read (no signal: no column shows it).
    void update(const std::vector<TcpRow>& rows, const std::vector<Direction>& directions,
                bool showListening);

    // The key of the item at list position `listRow`, "x" followed by its table position.
    QString key(int listRow) const;
    int position(int listRow) const { return entry(listRow).position; }
    const TcpRow& tableRow(int listRow) const { return entry(listRow).row; }
    Direction direction(int listRow) const { return entry(listRow).direction; }
    // The item's text in a column, as the list shows it.
    QString text(int listRow, int column) const;
    // Who holds the item's socket, as far as this user may know.
    SocketOwner owner(int listRow) const;
    // The length in characters of the longest "Remote IP" text of the items first to last.
    qsizetype longestRemoteIP(int first, int last) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    struct Entry {
        int position;
        TcpRow row;
        Direction direction;
    };
    // A walk over the items that rebuilds them in order: the items before its place are in
    // passed_, the rest in entries_ from next_ on, so every signal in between sees the list as
    // it stands, and a walk costs one move of each item however many runs change.
    void beginWalk(size_t size);
    void pass(size_t count);
    void endWalk();
    // Removes the items marked in gone_, a run at a time.
    void removeGone();
    const Entry& entry(int listRow) const
    {
        const size_t at = size_t(listRow);
        return at < passed_.size() ? passed_[at] : entries_[next_ + at - passed_.size()];
    }
    // Brings the surviving items, which stand in their old order, to the order of `order` (the
    // items' indices in their new order): a move each, or one layout change for many.
    void reorder(const std::vector<int>& order);

    const StateNames& names_;
    const ProcessResolver* owners_;
    std::vector<Entry> entries_;
    std::vector<Entry> passed_;
    size_t next_ = 0;
    // An update's working lists, kept for the next one: the listed rows' positions in the read,
    // the items' sockets in it, the items that left, the changed cells (list row, columns).
    std::vector<int> listed_;
    SocketPairing pairing_;
    std::vector<char> gone_;
    std::vector<std::pair<int, unsigned>> changed_;
};

} // namespace varnhold
