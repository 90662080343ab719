#include "gui/ConnectionListModel.h"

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
    listed_.clear(); // the read's rows the list shows, by position
    for (size_t i = 0; i < rows.size(); ++i) {
        if (showListening || rows[i].state != TcpListen)
            listed_.push_back(int(i));
    }
    const size_t wanted = listed_.size();
    pairing_.pair(
        entries_.size(), [this](size_t i) -> const TcpRow& { return entries_[i].row; }, wanted,
        [&](size_t j) -> const TcpRow& { return rows[size_t(listed_[j])]; });
    const std::vector<int>& itemOf = pairing_.beforeOf;

    // The items of gone sockets, and whether the others still stand in the read's order.
    gone_.assign(entries_.size(), 0);
    size_t goneCount = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (pairing_.afterOf[i] < 0) {
            gone_[i] = 1;
            ++goneCount;
        }
    }
    bool ordered = true;
    for (int last = -1; const int item : itemOf) {
        if (item < 0)
            continue;
        ordered = ordered && item > last;
        last = item;
    }
    if (!ordered) {
        // The gone items leave first, then the others are put in the read's order.
        removeGone();
        std::vector<int> indexNow(gone_.size(), -1);
        int survivors = 0;
        for (size_t i = 0; i < gone_.size(); ++i) {
            if (!gone_[i])
                indexNow[i] = survivors++;
        }
        std::vector<int> order;
        order.reserve(size_t(survivors));
        for (const int item : itemOf) {
            if (item >= 0)
                order.push_back(indexNow[size_t(item)]);
        }
        reorder(order);
        gone_.assign(entries_.size(), 0);
        goneCount = 0;
    }

    // One walk: gone items leave and new rows come in, a run at a time, and every other item
    // takes its row's state, direction, holder and position; the cells that show a change are
    // told when the walk is done.
    changed_.clear();
    const auto refresh = [&](Entry& item, size_t j, int listRow) {
        const size_t at = size_t(listed_[j]);
        Q_ASSERT(sameSocket(item.row, rows[at]));
        item.position = int(at);
        // The row of the same socket differs only in what some column shows.
        if (const unsigned columns =
                changedColumns(item.row, item.direction, rows[at], directions[at])) {
            changed_.emplace_back(listRow, columns);
            item.row = rows[at];
            item.direction = directions[at];
        }
    };
    if (goneCount == 0 && entries_.size() == wanted) {
        for (size_t j = 0; j < wanted; ++j)
            refresh(entries_[j], j, int(j));
    } else {
        beginWalk(wanted);
        for (size_t j = 0;;) {
            size_t end = next_;
            while (end < entries_.size() && gone_[end])
                ++end;
            if (end > next_) {
                const int at = int(passed_.size());
                beginRemoveRows({}, at, at + int(end - next_) - 1);
                next_ = end;
                endRemoveRows();
            }
            if (j == wanted)
                break;
            if (itemOf[j] >= 0) {
                // A run of kept items, passed on at once.
                size_t kept = 0;
                do {
                    refresh(entries_[next_ + kept], j, int(passed_.size() + kept));
                    ++kept;
                    ++j;
                } while (j < wanted && itemOf[j] >= 0 && next_ + kept < entries_.size() &&
                         !gone_[next_ + kept]);
                pass(kept);
                continue;
            }
            end = j;
            while (end < wanted && itemOf[end] < 0)
                ++end;
            const int at = int(passed_.size());
            beginInsertRows({}, at, at + int(end - j) - 1);
            for (; j < end; ++j) {
                const size_t row = size_t(listed_[j]);
                passed_.push_back({int(row), rows[row], directions[row]});
            }
            endInsertRows();
        }
        endWalk();
    }
    for (size_t k = 0; k < changed_.size();) {
        size_t end = k + 1;
        unsigned columns = changed_[k].second;
        while (end < changed_.size() && changed_[end].first == changed_[end - 1].first + 1)
            columns |= changed_[end++].second;
        emit dataChanged(index(changed_[k].first, std::countr_zero(columns)),
                         index(changed_[end - 1].first, std::bit_width(columns) - 1));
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

void ConnectionListModel::removeGone()
{
    beginWalk(entries_.size());
    for (size_t i = 0; i < entries_.size();) {
        size_t end = i;
        while (end < entries_.size() && !gone_[end])
            ++end;
        pass(end - i);
        i = end;
        while (end < entries_.size() && gone_[end])
            ++end;
        if (end > i) {
            const int at = int(passed_.size());
            beginRemoveRows({}, at, at + int(end - i) - 1);
            next_ = end;
            endRemoveRows();
        }
        i = end;
    }
    endWalk();
}

void ConnectionListModel::beginWalk(size_t size)
{
    passed_.clear();
    // Room for some growth, so that a list that grows by a few items does not take new memory
    // at every walk.
    if (passed_.capacity() < size)
        passed_.reserve(size + size / 4 + 16);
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
        return row.state == HeldState ? QStringLiteral("held") : stateName(names_, row.state);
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
