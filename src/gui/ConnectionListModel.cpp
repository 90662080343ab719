#include "gui/ConnectionListModel.h"

#include <QHash>
#include <algorithm>
#include <bit>
#include <numeric>

namespace varnhold {

ConnectionListModel::ConnectionListModel(const StateNames& names, const ProcessResolver* owners,
                                         QObject* parent)
    : QAbstractTableModel(parent), names_(names), owners_(owners)
{
}

namespace {

// More items out of order than this are put in order by one change of layout, not a move each.
constexpr size_t MaxMoves = 16;

unsigned columnBit(ConnectionListModel::Column column)
{
    return 1u << column;
}

// The columns whose texts differ between two rows of one socket, a bit each.
unsigned changedColumns(const TcpRow& was, Direction wasDirection, const TcpRow& now,
                        Direction direction)
{
    unsigned columns = 0;
    if (was.state != now.state) {
        columns |= columnBit(ConnectionListModel::State);
        // A listening row shows no remote end.
        if ((was.state == TcpListen) != (now.state == TcpListen))
            columns |= columnBit(ConnectionListModel::RemoteIp) |
                       columnBit(ConnectionListModel::RemotePort);
    }
    if (wasDirection != direction)
        columns |= columnBit(ConnectionListModel::DirectionColumn);
    if (was.uid != now.uid || was.inode != now.inode)
        columns |= columnBit(ConnectionListModel::ProgramColumn);
    return columns;
}

// Marks the members of one longest increasing subsequence of `values`.
std::vector<char> longestIncreasing(const std::vector<int>& values)
{
    // Per length, the member that ends an increasing run of that length with the least value.
    std::vector<int> tails;
    std::vector<int> before(values.size(), -1);
    for (size_t i = 0; i < values.size(); ++i) {
        const auto place =
            std::lower_bound(tails.begin(), tails.end(), values[i],
                             [&](int member, int value) { return values[size_t(member)] < value; });
        if (place != tails.begin())
            before[i] = *(place - 1);
        if (place == tails.end())
            tails.push_back(int(i));
        else
            *place = int(i);
    }
    std::vector<char> member(values.size(), 0);
    for (int i = tails.empty() ? -1 : tails.back(); i >= 0; i = before[size_t(i)])
        member[size_t(i)] = 1;
    return member;
}

} // namespace

void ConnectionListModel::update(const std::vector<TcpRow>& rows,
                                 const std::vector<Direction>& directions, bool showListening)
{
    std::vector<int> listed; // the read's rows the list shows, by position
    listed.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        if (showListening || rows[i].state != TcpListen)
            listed.push_back(int(i));
    }

    // The item of each listed row's socket (-1: a new socket), and the listed row of each item's
    // socket (-1: gone). A read keeps most sockets where they were: the runs that match at both
    // ends are paired without a hash.
    const size_t items = entries_.size();
    const size_t wanted = listed.size();
    std::vector<int> itemOf(wanted, -1);
    std::vector<int> rowOf(items, -1);
    const auto pair = [&](size_t item, size_t row) {
        itemOf[row] = int(item);
        rowOf[item] = int(row);
    };
    const auto same = [&](size_t item, size_t row) {
        return SocketIdentity(entries_[item].row) == SocketIdentity(rows[size_t(listed[row])]);
    };
    size_t head = 0;
    while (head < items && head < wanted && same(head, head)) {
        pair(head, head);
        ++head;
    }
    size_t tail = 0;
    while (head + tail < items && head + tail < wanted &&
           same(items - 1 - tail, wanted - 1 - tail)) {
        pair(items - 1 - tail, wanted - 1 - tail);
        ++tail;
    }
    if (head + tail < items && head + tail < wanted) {
        // By identity, the first of the items left (plus one); the next item of the same socket
        // after each, for a socket that a read held twice (a dump that raced a change): the
        // rows of such a socket take its items in order.
        QHash<SocketIdentity, int> firstItem;
        firstItem.reserve(qsizetype(items - head - tail));
        std::vector<int> nextItem(items, -1);
        for (size_t i = items - tail; i-- > head;) {
            int& first = firstItem[SocketIdentity(entries_[i].row)];
            nextItem[i] = first - 1;
            first = int(i) + 1;
        }
        for (size_t j = head; j < wanted - tail; ++j) {
            const auto found = firstItem.constFind(SocketIdentity(rows[size_t(listed[j])]));
            for (int i = found == firstItem.constEnd() ? -1 : *found - 1; i >= 0;
                 i = nextItem[size_t(i)]) {
                if (rowOf[size_t(i)] < 0) {
                    pair(size_t(i), j);
                    break;
                }
            }
        }
    }

    // The items of gone sockets leave, a run at a time.
    if (std::find(rowOf.begin(), rowOf.end(), -1) != rowOf.end()) {
        beginWalk();
        for (size_t i = 0; i < items;) {
            size_t end = i;
            while (end < items && rowOf[end] >= 0)
                ++end;
            pass(end - i);
            i = end;
            while (end < items && rowOf[end] < 0)
                ++end;
            if (end > i) {
                const int at = int(passed_.size());
                beginRemoveRows({}, at, at + int(end - i) - 1);
                next_ += end - i;
                endRemoveRows();
            }
            i = end;
        }
        endWalk();
    }

    // The items left, in the read's order: each one's index now.
    std::vector<int>& indexNow = rowOf;
    int survivors = 0;
    for (int& row : indexNow)
        row = row >= 0 ? survivors++ : -1;
    std::vector<int> order;
    order.reserve(size_t(survivors));
    for (const int item : itemOf) {
        if (item >= 0)
            order.push_back(indexNow[size_t(item)]);
    }
    if (!std::is_sorted(order.begin(), order.end()))
        reorder(order);

    // The items of new sockets come in, a run at a time, and every item takes its row's state,
    // direction, holder and position; the cells that show a change are told.
    std::vector<std::pair<int, unsigned>> changed; // list row, columns
    const auto refresh = [&](Entry& item, size_t j, int listRow) {
        const size_t at = size_t(listed[j]);
        Q_ASSERT(SocketIdentity(item.row) == SocketIdentity(rows[at]));
        if (const unsigned columns =
                changedColumns(item.row, item.direction, rows[at], directions[at]))
            changed.emplace_back(listRow, columns);
        item = {int(at), rows[at], directions[at]};
    };
    if (size_t(survivors) == wanted) {
        for (size_t j = 0; j < wanted; ++j)
            refresh(entries_[j], j, int(j));
    } else {
        beginWalk();
        for (size_t j = 0; j < wanted;) {
            if (itemOf[j] >= 0) {
                refresh(entries_[next_], j, int(passed_.size()));
                pass(1);
                ++j;
                continue;
            }
            size_t end = j;
            while (end < wanted && itemOf[end] < 0)
                ++end;
            const int at = int(passed_.size());
            beginInsertRows({}, at, at + int(end - j) - 1);
            for (; j < end; ++j) {
                const size_t row = size_t(listed[j]);
                passed_.push_back({int(row), rows[row], directions[row]});
            }
            endInsertRows();
        }
        endWalk();
    }
    for (size_t k = 0; k < changed.size();) {
        size_t end = k + 1;
        unsigned columns = changed[k].second;
        while (end < changed.size() && changed[end].first == changed[end - 1].first + 1)
            columns |= changed[end++].second;
        emit dataChanged(index(changed[k].first, std::countr_zero(columns)),
                         index(changed[end - 1].first, std::bit_width(columns) - 1));
        k = end;
    }
}

void ConnectionListModel::reorder(const std::vector<int>& order)
{
    const size_t count = order.size();
    // The items that keep their order among themselves stay; every other one moves.
    const std::vector<char> stays = longestIncreasing(order);
    if (count - size_t(std::count(stays.begin(), stays.end(), 1)) <= MaxMoves) {
        std::vector<int> at(count); // the index now of each item, by its index before
        std::vector<int> itemAt(count);
        std::iota(at.begin(), at.end(), 0);
        std::iota(itemAt.begin(), itemAt.end(), 0);
        for (size_t k = 0; k < count; ++k) {
            if (stays[k])
                continue;
            // Right after the item before it in the new order, which stands in its place.
            const int from = at[size_t(order[k])];
            const int after = k == 0 ? -1 : at[size_t(order[k - 1])];
            const int to = after < from ? after + 1 : after;
            if (to == from)
                continue;
            beginMoveRows({}, from, from, {}, to > from ? to + 1 : to);
            const int low = std::min(from, to);
            const int high = std::max(from, to);
            if (to < from) {
                std::rotate(entries_.begin() + to, entries_.begin() + from,
                            entries_.begin() + from + 1);
                std::rotate(itemAt.begin() + to, itemAt.begin() + from, itemAt.begin() + from + 1);
            } else {
                std::rotate(entries_.begin() + from, entries_.begin() + from + 1,
                            entries_.begin() + to + 1);
                std::rotate(itemAt.begin() + from, itemAt.begin() + from + 1,
                            itemAt.begin() + to + 1);
            }
            for (int i = low; i <= high; ++i)
                at[size_t(itemAt[size_t(i)])] = i;
            endMoveRows();
        }
        return;
    }

    // Many out of order: one change of layout, the views' indexes carried along.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<int> indexAfter(count);
    std::vector<Entry> sorted;
    sorted.reserve(count);
    for (size_t k = 0; k < count; ++k) {
        sorted.push_back(entries_[size_t(order[k])]);
        indexAfter[size_t(order[k])] = int(k);
    }
    entries_.swap(sorted);
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& was : before)
        after.append(index(indexAfter[size_t(was.row())], was.column()));
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void ConnectionListModel::beginWalk()
{
    passed_.clear();
    passed_.reserve(entries_.size());
    next_ = 0;
}

void ConnectionListModel::pass(size_t count)
{
    passed_.insert(passed_.end(), entries_.begin() + qsizetype(next_),
                   entries_.begin() + qsizetype(next_ + count));
    next_ += count;
}

void ConnectionListModel::endWalk()
{
    pass(entries_.size() - next_);
    entries_.swap(passed_);
    passed_.clear();
    next_ = 0;
}

qsizetype ConnectionListModel::longestRemoteIP(int first, int last) const
{
    qsizetype longest = 0;
    for (int listRow = first; listRow <= last; ++listRow) {
        const TcpRow& row = entry(listRow).row;
        longest = std::max(longest, row.state == TcpListen ? qsizetype(3) // "n/a"
                                                           : RemoteIPTextLength(row));
    }
    return longest;
}

QString ConnectionListModel::key(int listRow) const
{
    return QLatin1Char('x') + QString::number(entry(listRow).position);
}

QString ConnectionListModel::text(int listRow, int column) const
{
    const TcpRow& row = entry(listRow).row;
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
        return directionText(entry(listRow).direction);
    case ProgramColumn:
        return owners_ ? owner(listRow).programText() : QString();
    }
    return {};
}

SocketOwner ConnectionListModel::owner(int listRow) const
{
    return owners_ ? owners_->owner(entry(listRow).row) : SocketOwner{};
}

int ConnectionListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(passed_.size() + entries_.size() - next_);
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
