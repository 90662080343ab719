#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <cstdint>
#include <vector>

namespace varnhold {

class Registry;

// One rule list of the Block page: the block rules of a key, then its allow rules, each by name
// as the hive orders them, in two columns (the name, "block" or "allow"). The names are packed
// in one buffer, a few bytes a rule beside their text, so a key of 100,000 rules costs no item
// per rule. Empty until load(); follow() then brings it in step with the hive row by row, from
// the hive's change record, and reloads only when the record cannot say what changed.
class RuleListModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Name, Kind };
    // The rule name a row stands for (the text may say "(empty)" instead).
    static constexpr int NameRole = Qt::UserRole;

    RuleListModel(Registry& hive, QString key, QString nameHeader, QObject* parent = nullptr);

    // Reads the key's rules from the hive anew.
    void load();
    bool loaded() const { return loaded_; }
    // Takes in what changed in the hive since the last load() or follow().
    void follow();

    // The row of the rule for `name`, -1 when the list has none.
    int rowOf(const QString& name) const;
    QString nameAt(int row) const;
    bool blocksAt(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    struct Row {
        std::uint32_t start; // in text_
        std::uint32_t length : 31;
        std::uint32_t blocks : 1;
    };
    QStringView textOf(const Row& row) const;
    // Where a rule for `name` of that kind is or would go.
    std::size_t placeOf(QStringView name, bool blocks) const;
    // The rule for `name` now reads `data` (nullptr: there is none).
    void update(const QString& name, const QString* data);
    Row store(QStringView name, bool blocks);
    void compact();

    Registry& hive_;
    const QString key_;
    const QString nameHeader_;
    std::vector<char16_t> text_;
    std::vector<Row> rows_; // block rules first, then allow rules
    std::size_t blockRows_ = 0;
    std::size_t garbage_ = 0; // units of text_ no row refers to
    quint64 revision_ = 0;
    bool loaded_ = false;
};

} // namespace varnhold
