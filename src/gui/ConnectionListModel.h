#pragma once

#include "core/ProcessResolver.h"
#include "core/modNetstat.h"
#include "core/platform/TcpTable.h"
#include "core/Direction.h"

#include <QAbstractTableModel>
#include <vector>

namespace varnhold {

// The rows of the connection list: one entry per listed row of a table read, with the row's
// position in that read (the number in its key "x<position>"). Texts are made when shown, so a
// rebuild of thousands of rows only copies plain structs.
class ConnectionListModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { RemoteIp, RemotePort, LocalPort, State, DirectionColumn, ProgramColumn,
                  ColumnCount };
    static constexpr int KeyRole = Qt::UserRole + 1;

    // `owners` names the program behind each row; without it the "Program" column is empty.
    explicit ConnectionListModel(const StateNames& names, const ProcessResolver* owners = nullptr,
                                 QObject* parent = nullptr);

    // Replaces every item with the listed rows of one table read and their directions (one per
    // row): listening rows only when `showListening`. Items keep table order; each remembers its
    // position in the read.
    void rebuild(const std::vector<TcpRow>& rows, const std::vector<Direction>& directions,
                 bool showListening);

    // The key of the item at list position `listRow`, "x" followed by its table position.
    QString key(int listRow) const;
    int position(int listRow) const { return entries_[listRow].position; }
    const TcpRow& tableRow(int listRow) const { return entries_[listRow].row; }
    Direction direction(int listRow) const { return entries_[listRow].direction; }
    // The item's text in a column, as the list shows it.
    QString text(int listRow, int column) const;
    // Who holds the item's socket, as far as this user may know.
    SocketOwner owner(int listRow) const;
    // The list position of the item for the same socket as `row` (same addresses, ports and
    // cookie, whatever its state now), or -1 when it is not listed.
    int find(const TcpRow& row) const;
    // The length in characters of the longest "Remote IP" text of the items.
    qsizetype longestRemoteIP() const;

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
    const StateNames& names_;
    const ProcessResolver* owners_;
    std::vector<Entry> entries_;
};

} // namespace varnhold
