/*
 * Stores log rows as length-prefixed UTF-8 in large blocks and serves them to a Qt table view. A
 * row goes in through append, which encodes five fields into space from reserve, and comes out
 * through field, which walks the lengths from the row's start. The model turns QString into UTF-8
 * and back, and brackets its changes to the rows with Qt's begin and end calls. References hold
 * block indexes and offsets, so dropping old rows means copying the rest into fresh blocks.
 */
#include "gui/LogModel.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace varnhold {

namespace {

// Must agree with putVarint to the byte, since append reserves exactly this much. Each byte
// carries seven bits: 127 takes one byte, 128 two and 16384 three.
std::size_t varintSize(std::size_t value)
{
    std::size_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

// The lowest seven bits go first, with the high bit set on each byte but the last: 300 becomes
// 0xAC 0x02.
char* putVarint(char* out, std::size_t value)
{
    while (value >= 0x80) {
        *out++ = char((value & 0x7F) | 0x80);
        value >>= 7;
    }
    *out++ = char(value);
    return out;
}

// Returns the position after the length, which is the field's first byte. There is no end to check
// against, so `in` must point at a length written by putVarint.
const char* getVarint(const char* in, std::size_t& value)
{
    value = 0;
    int shift = 0;
    unsigned char byte;
    do {
        byte = static_cast<unsigned char>(*in++);
        // Widened before the shift, so that high bits are not lost in an int. For 0xAC 0x02 this
        // adds up 44 and 2 << 7, which is 300.
        value |= std::size_t(byte & 0x7F) << shift;
        shift += 7;
    } while (byte & 0x80);
    return in;
}

} // namespace

char* LogRows::reserve(std::size_t bytes)
{
    // The test for no blocks comes first, as back() needs one. What is left of a block too full
    // for the row stays unused.
    if (blocks_.empty() || blocks_.back().size - used_ < bytes) {
        // A row never spans two blocks; one larger than a block gets a block of its own.
        const std::size_t size = std::max(bytes, kBlockSize);
        blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(size), size});
        used_ = 0;
    }
    char* at = blocks_.back().data.get() + used_;
    used_ += bytes;
    return at;
}

void LogRows::append(const LogFields& fields)
{
    std::size_t bytes = 0;
    for (std::string_view field : fields)
        bytes += varintSize(field.size()) + field.size();
    char* out = reserve(bytes);
    // Runs before the row is added, so rows_.size() is still the new row's index. The test for -1
    // lets an empty field count in the first row, where 0 > 0 would not.
    for (int column = 0; column < 5; ++column) {
        if (longestRow_[column] < 0 || fields[column].size() > longest_[column]) {
            longest_[column] = fields[column].size();
            longestRow_[column] = qsizetype(rows_.size());
        }
    }
    rows_.push_back(
        RowRef{std::uint32_t(blocks_.size() - 1), std::uint32_t(out - blocks_.back().data.get())});
    for (std::string_view field : fields) {
        out = putVarint(out, field.size());
        std::memcpy(out, field.data(), field.size());
        out += field.size();
    }
}

void LogRows::append(LogRows&& other)
{
    // An empty target takes the blocks over without copying. Otherwise each row is encoded again,
    // since the references in `other` count from its own blocks.
    if (rows_.empty()) {
        *this = std::move(other);
        // Moving only copies used_ and the longest-field arrays, so they are reset here to match
        // the emptied vectors.
        other.clear();
        return;
    }
    LogFields fields;
    for (qsizetype row = 0; row < other.size(); ++row) {
        for (int column = 0; column < 5; ++column) {
            const QByteArrayView bytes = other.field(row, column);
            fields[column] = std::string_view(bytes.data(), std::size_t(bytes.size()));
        }
        append(fields);
    }
    other.clear();
}

// Appending to a fresh object also finds the longest fields anew among the rows that stay. With 10
// rows and a count of 3 the copy starts at row 7; a count of zero or less leaves no rows. Both
// sets are in memory until the copy is done.
void LogRows::keepNewest(qsizetype count)
{
    if (count >= size())
        return;
    LogRows kept;
    LogFields fields;
    for (qsizetype row = size() - std::max<qsizetype>(count, 0); row < size(); ++row) {
        for (int column = 0; column < 5; ++column) {
            const QByteArrayView bytes = field(row, column);
            fields[column] = std::string_view(bytes.data(), std::size_t(bytes.size()));
        }
        kept.append(fields);
    }
    *this = std::move(kept);
}

void LogRows::clear()
{
    blocks_.clear();
    blocks_.shrink_to_fit();
    rows_.clear();
    rows_.shrink_to_fit();
    used_ = 0;
    longest_ = {};
    longestRow_ = {-1, -1, -1, -1, -1};
}

qsizetype LogRows::longestRow(int column) const
{
    return column >= 0 && column < 5 ? longestRow_[column] : -1;
}

// Skips the fields before `column` one by one: column 2 reads three lengths and jumps over two
// texts. The range check also guarantees that the loop ends.
QByteArrayView LogRows::field(qsizetype row, int column) const
{
    if (row < 0 || row >= size() || column < 0 || column >= 5)
        return {};
    const RowRef ref = rows_[std::size_t(row)];
    const char* at = blocks_[ref.block].data.get() + ref.offset;
    std::size_t length = 0;
    for (int i = 0;; ++i) {
        at = getVarint(at, length);
        if (i == column)
            return QByteArrayView(at, qsizetype(length));
        at += length;
    }
}

std::size_t LogRows::allocatedBytes() const
{
    std::size_t total = rows_.capacity() * sizeof(RowRef);
    for (const Block& block : blocks_)
        total += block.size;
    return total;
}

LogModel::LogModel(QObject* parent, qsizetype maxRows)
    : QAbstractTableModel(parent), maxRows_(std::max<qsizetype>(maxRows, 1))
{
}

int LogModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(std::min<qsizetype>(rows_.size(), INT_MAX));
}

int LogModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumns;
}

QVariant LogModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid())
        return {};
    return text(index.row(), index.column());
}

QVariant LogModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    static const char* const headers[kColumns] = {"Timestamp", "IP", "Remote Port", "Local Port",
                                                  "Info"};
    if (section < 0 || section >= kColumns)
        return {};
    return QString::fromLatin1(headers[section]);
}

QString LogModel::text(int row, int column) const
{
    return QString::fromUtf8(rows_.field(row, column));
}

void LogModel::appendRow(const QString& stamp, const QString& address, const QString& remotePort,
                         const QString& localPort, const QString& info)
{
    // These arrays must live until append has run, since the fields only point into them.
    const QByteArray utf8[] = {stamp.toUtf8(), address.toUtf8(), remotePort.toUtf8(),
                               localPort.toUtf8(), info.toUtf8()};
    LogFields fields;
    for (int i = 0; i < kColumns; ++i)
        fields[i] = std::string_view(utf8[i].constData(), std::size_t(utf8[i].size()));
    const int row = rowCount();
    beginInsertRows(QModelIndex(), row, row);
    rows_.append(fields);
    endInsertRows();
    // The oldest go a quarter of the bound at a time, so that a row costs the same however
    // long the log runs.
    if (rows_.size() > mostRows()) {
        // With a bound of 200000, row 250001 is the first past the margin, and 50001 rows go at
        // once.
        const qsizetype gone = rows_.size() - maxRows_;
        beginRemoveRows(QModelIndex(), 0, int(gone - 1));
        rows_.keepNewest(maxRows_);
        endRemoveRows();
    }
}

void LogModel::appendRows(LogRows&& rows)
{
    if (rows.isEmpty())
        return;
    // A reset covers both the new rows at the end and the old ones dropped from the front. Unlike
    // appendRow, this trims as soon as maxRows_ is passed, without the quarter's margin.
    beginResetModel();
    rows_.append(std::move(rows));
    if (rows_.size() > maxRows_)
        rows_.keepNewest(maxRows_);
    endResetModel();
}

void LogModel::clear()
{
    beginResetModel();
    rows_.clear();
    endResetModel();
}

} // namespace varnhold
