#include "gui/ConnectionListModel.h"

#include <algorithm>

namespace varnhold {

ConnectionListModel::ConnectionListModel(const StateNames& names, const ProcessResolver* owners,
                                         QObject* parent)
    : QAbstractTableModel(parent), names_(names), owners_(owners)
{
}

void ConnectionListModel::rebuild(const std::vector<TcpRow>& rows,
                                  const std::vector<Direction>& directions, bool showListening)
{
    beginResetModel();
    entries_.clear();
    entries_.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].state == TcpListen && !showListening)
            continue;
        entries_.push_back({static_cast<int>(i), rows[i], directions[i]});
    }
    endResetModel();
}

int ConnectionListModel::find(const TcpRow& row) const
{
    for (size_t i = 0; i < entries_.size(); ++i) {
        // The same socket, whatever its state or holder now.
        TcpRow listed = entries_[i].row;
        listed.state = row.state;
        listed.uid = row.uid;
        listed.inode = row.inode;
        if (listed == row)
            return static_cast<int>(i);
    }
    return -1;
}

qsizetype ConnectionListModel::longestRemoteIP() const
{
    qsizetype longest = 0;
    for (const Entry& entry : entries_)
        longest = std::max(longest, entry.row.state == TcpListen ? qsizetype(3) // "n/a"
                                                                 : RemoteIPTextLength(entry.row));
    return longest;
}

QString ConnectionListModel::key(int listRow) const
{
    return QLatin1Char('x') + QString::number(entries_[listRow].position);
}

QString ConnectionListModel::text(int listRow, int column) const
{
    const TcpRow& row = entries_[listRow].row;
    const bool listening = row.state == TcpListen;
    switch (column) {
    case RemoteIp:
        return listening ? QStringLiteral("n/a") : RemoteIPText(row);
    case RemotePort:
        return listening ? QStringLiteral("n/a") : PortToText(row.remotePort);
    case LocalPort:
        return PortToText(row.localPort);
    case State:
        return stateName(names_, row.state);
    case DirectionColumn:
        return directionText(entries_[listRow].direction);
    case ProgramColumn:
        return owners_ ? owner(listRow).programText() : QString();
    }
    return {};
}

SocketOwner ConnectionListModel::owner(int listRow) const
{
    return owners_ ? owners_->owner(entries_[listRow].row) : SocketOwner{};
}

int ConnectionListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

int ConnectionListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant ConnectionListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    if (role == Qt::DisplayRole)
        return text(index.row(), index.column());
    if (role == KeyRole)
        return key(index.row());
    if (role == Qt::ToolTipRole && index.column() == ProgramColumn && owners_) {
        // A path is its owner's choice: shown as text, never read as markup.
        return QStringLiteral("<p style='white-space:pre'>%1</p>")
            .arg(owner(index.row()).details().toHtmlEscaped().replace(QLatin1Char('\n'),
                                                                      QStringLiteral("<br>")));
    }
    return {};
}

QVariant ConnectionListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case RemoteIp:
        return QStringLiteral("Remote IP");
    case RemotePort:
        return QStringLiteral("Remote Port");
    case LocalPort:
        return QStringLiteral("Local Port");
    case State:
        return QStringLiteral("State");
    case DirectionColumn:
        return QStringLiteral("Direction");
    case ProgramColumn:
        return QStringLiteral("Program");
    }
    return {};
}

} // namespace varnhold
