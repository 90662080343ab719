#pragma once

#include "core/EventLog.h"

#include <QAbstractTableModel>
#include <QByteArrayView>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace varnhold {

// The rows of the log view, kept compactly: the five UTF-8 fields of each row, each preceded by
// its length, packed into large blocks, with one reference per row. A million rows cost about
// the size of their text plus a few bytes each.
class LogRows {
public:
    void append(const LogFields& fields);
    // Moves every row of `other` to the end of this one.
    void append(LogRows&& other);
    // Keeps the last `count` rows alone, in blocks of their own.
    void keepNewest(qsizetype count);
    void clear();

    qsizetype size() const { return qsizetype(rows_.size()); }
    bool isEmpty() const { return rows_.empty(); }
    // The field's bytes, valid until the rows change.
    QByteArrayView field(qsizetype row, int column) const;
    // Bytes held by the blocks (allocated, not necessarily touched).
    std::size_t allocatedBytes() const;
    // The size in bytes of the longest address field (the second) of all rows.
    std::size_t longestAddress() const { return longest_[1]; }
    // The row whose field in `column` is the longest in bytes (the first of equals), -1 with no
    // rows. The widest text on screen is as good as always the longest one.
    qsizetype longestRow(int column) const;

private:
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
    };
    struct RowRef {
        std::uint32_t block;
        std::uint32_t offset;
    };
    static constexpr std::size_t kBlockSize = std::size_t(1) << 20;

    char* reserve(std::size_t bytes);

    std::vector<Block> blocks_;
    std::size_t used_ = 0; // bytes used in the last block
    std::vector<RowRef> rows_;
    std::array<std::size_t, 5> longest_{};
    std::array<qsizetype, 5> longestRow_{-1, -1, -1, -1, -1};
};

// The log view's model: the columns "Timestamp", "IP", "RemotePort", "LocalPort" and "Info",
// one row per record, in the order they were added. It holds the newest records alone, at most
// a quarter more than maxRows(): past that the oldest go, down to maxRows().
class LogModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int kColumns = 5;
    // About the records of two logs of the default size.
    static constexpr qsizetype kMaxRows = 200000;

    explicit LogModel(QObject* parent = nullptr, qsizetype maxRows = kMaxRows);
    qsizetype maxRows() const { return maxRows_; }
    // The most rows held before the oldest go.
    qsizetype mostRows() const { return maxRows_ + maxRows_ / 4; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // Appends one row at the end.
    void appendRow(const QString& stamp, const QString& address, const QString& remotePort,
                   const QString& localPort, const QString& info);
    // Appends many rows at once, in one reset of the model.
    void appendRows(LogRows&& rows);
    void clear();

    QString text(int row, int column) const;
    const LogRows& rows() const { return rows_; }

private:
    LogRows rows_;
    qsizetype maxRows_;
};

} // namespace varnhold
