#include "gui/RuleListModel.h"

#include "core/RuleKeys.h"
#include "core/platform/Registry.h"

#include <QStringDecoder>
#include <algorithm>

namespace varnhold {

namespace {

// More changes than this since the last look are read as a reload.
constexpr std::size_t FollowedChanges = 2000;

const QString& blockData()
{
    return kBlockData;
}

const QString& allowData()
{
    return kAllowData;
}

} // namespace

RuleListModel::RuleListModel(Registry& hive, QString key, QString nameHeader, QObject* parent)
    : QAbstractTableModel(parent), hive_(hive), key_(std::move(key)),
      nameHeader_(std::move(nameHeader))
{
}

QStringView RuleListModel::textOf(const Row& row) const
{
    return QStringView(text_.data() + row.start, qsizetype(row.length));
}

RuleListModel::Row RuleListModel::store(QStringView name, bool blocks)
{
    Row row{uint32_t(text_.size()), uint32_t(name.size()), blocks ? 1u : 0u};
    text_.insert(text_.end(), name.utf16(), name.utf16() + name.size());
    return row;
}

void RuleListModel::load()
{
    beginResetModel();
    text_.clear();
    rows_.clear();
    blockRows_ = garbage_ = 0;
    // Changes after this revision are taken in again by follow(), which does no harm.
    revision_ = hive_.revision();
    std::vector<Row> allows;
    // The names go from the hive's UTF-8 straight into the buffer, without a string each: a key
    // may hold 100,000 of them, all read while the page waits to be shown. Decoded as the hive's
    // other reads decode them, a leading byte order mark kept as a character.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    (void)hive_.eachValueUtf8(key_, [&](QByteArrayView name, QByteArrayView data) {
        const bool blocks = data == QByteArrayView("1");
        if (!blocks && data != QByteArrayView("0"))
            return;
        const size_t start = text_.size();
        // Addresses and ports are ASCII, one unit a byte.
        if (std::all_of(name.begin(), name.end(), [](char c) { return uchar(c) < 0x80; })) {
            text_.insert(text_.end(), name.begin(), name.end());
        } else {
            text_.resize(start + size_t(decoder.requiredSpace(name.size())));
            auto* const begin = reinterpret_cast<QChar*>(text_.data() + start);
            const QChar* const end = decoder.appendToBuffer(begin, name);
            text_.resize(size_t(reinterpret_cast<const char16_t*>(end) - text_.data()));
        }
        const Row row{uint32_t(start), uint32_t(text_.size() - start), blocks ? 1u : 0u};
        (blocks ? rows_ : allows).push_back(row);
    });
    blockRows_ = rows_.size();
    rows_.insert(rows_.end(), allows.begin(), allows.end());
    rows_.shrink_to_fit();
    text_.shrink_to_fit();
    loaded_ = true;
    endResetModel();
}

void RuleListModel::follow()
{
    if (!loaded_)
        return;
    const quint64 now = hive_.revision();
    if (now == revision_)
        return;
    const auto changes = hive_.changesSince(revision_);
    if (!changes || changes->size() > FollowedChanges) {
        load();
        return;
    }
    revision_ = now;
    for (const HiveChange& change : *changes) {
        if (change.key != key_)
            continue;
        // The key itself went or came: its rules are read anew.
        if (!change.name) {
            load();
            return;
        }
        const auto data = hive_.value(key_, *change.name);
        update(*change.name, data.data ? &*data.data : nullptr);
    }
}

std::size_t RuleListModel::placeOf(QStringView name, bool blocks) const
{
    const auto first = rows_.begin() + (blocks ? 0 : ptrdiff_t(blockRows_));
    const auto last = blocks ? rows_.begin() + ptrdiff_t(blockRows_) : rows_.end();
    // The hive orders names by their UTF-8 bytes: by code point, as QStringView compares them
    // except for the few characters beyond the surrogates.
    const auto at = std::lower_bound(first, last, name, [this](const Row& row, QStringView name) {
        return textOf(row).compare(name) < 0;
    });
    return std::size_t(at - rows_.begin());
}

void RuleListModel::update(const QString& name, const QString* data)
{
    const bool blocks = data && *data == blockData();
    const bool allows = data && *data == allowData();
    for (const bool kind : {true, false}) {
        const std::size_t at = placeOf(name, kind);
        const bool held = at < (kind ? blockRows_ : rows_.size()) && textOf(rows_[at]) == name;
        if (!held)
            continue;
        if ((kind && blocks) || (!kind && allows))
            return;
        beginRemoveRows({}, int(at), int(at));
        garbage_ += rows_[at].length;
        rows_.erase(rows_.begin() + ptrdiff_t(at));
        if (kind)
            --blockRows_;
        endRemoveRows();
    }
    if (blocks || allows) {
        const std::size_t at = placeOf(name, blocks);
        beginInsertRows({}, int(at), int(at));
        rows_.insert(rows_.begin() + ptrdiff_t(at), store(name, blocks));
        if (blocks)
            ++blockRows_;
        endInsertRows();
    }
    if (garbage_ > 4096 && garbage_ > text_.size() / 2)
        compact();
}

void RuleListModel::compact()
{
    std::vector<char16_t> text;
    text.reserve(text_.size() - garbage_);
    for (Row& row : rows_) {
        const uint32_t start = uint32_t(text.size());
        text.insert(text.end(), text_.begin() + row.start, text_.begin() + row.start + row.length);
        row.start = start;
    }
    text_.swap(text);
    garbage_ = 0;
}

int RuleListModel::rowOf(const QString& name) const
{
    for (const bool kind : {true, false}) {
        const std::size_t at = placeOf(name, kind);
        if (at < (kind ? blockRows_ : rows_.size()) && textOf(rows_[at]) == name)
            return int(at);
    }
    return -1;
}

QString RuleListModel::nameAt(int row) const
{
    return row >= 0 && std::size_t(row) < rows_.size() ? textOf(rows_[std::size_t(row)]).toString()
                                                       : QString();
}

bool RuleListModel::blocksAt(int row) const
{
    return row >= 0 && std::size_t(row) < rows_.size() && rows_[std::size_t(row)].blocks;
}

int RuleListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(rows_.size());
}

int RuleListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 2;
}

QVariant RuleListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || std::size_t(index.row()) >= rows_.size())
        return {};
    const Row& row = rows_[std::size_t(index.row())];
    if (role == NameRole)
        return textOf(row).toString();
    if (role != Qt::DisplayRole)
        return {};
    if (index.column() == Kind)
        return row.blocks ? QStringLiteral("block") : QStringLiteral("allow");
    // A rule for the empty name (the key's default value) matches no connection, but can be
    // seen and removed.
    return row.length == 0 ? QStringLiteral("(empty)") : textOf(row).toString();
}

QVariant RuleListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    return section == Name ? nameHeader_ : QStringLiteral("Rule");
}

} // namespace varnhold
