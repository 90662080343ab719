#pragma once

#include <QHash>
#include <QString>
#include <QStringView>
#include <cstdint>
#include <vector>

namespace varnhold {

// The values of one key in memory: name -> data, built for lookups in keys of 100,000 names.
// Open addressing over 24-byte slots that hold short Latin-1 names (addresses and ports)
// themselves, other names in one shared buffer, and each distinct data text stored once
// (rule data is nearly always "1" or "0"): a lookup touches about one cache line, where a
// hash of QString pairs touches four or five.
class ValueTable {
public:
    // The data of `name`, or nullptr; the pointer lasts until the table next changes.
    // The last answer is kept: the connection check asks for each name twice in a row.
    const QString* find(QStringView name) const;
    void set(QStringView name, const QString& data);
    void remove(QStringView name);
    void reserve(std::size_t count);
    std::size_t size() const { return count_; }

    // The index of `data` in the table's store of data texts, adding it when new.
    std::uint32_t intern(const QString& data);
    void setInterned(QStringView name, std::uint32_t data);

private:
    static constexpr std::uint32_t kEmpty = 0xffffffffu;
    static constexpr std::uint8_t kLong = 0xff; // the name is in names_
    static constexpr int kInline = 15;

    struct Slot {
        std::uint32_t hash;
        std::uint32_t data; // index into data_, or kEmpty
        std::uint8_t length;
        // The name in Latin-1 when it fits; else its offset and length in names_.
        char name[kInline];
    };
    static_assert(sizeof(Slot) == 24);

    static bool fitsInline(QStringView name);
    void longName(const Slot& slot, std::uint32_t& offset, std::uint32_t& length) const;
    std::uint32_t hashOf(QStringView name) const;
    // The slot holding `name`, or the empty slot where it would go.
    std::size_t probe(QStringView name, std::uint32_t hash) const;
    bool holds(const Slot& slot, QStringView name, std::uint32_t hash) const;
    void grow();
    void compactNames();

    std::vector<Slot> slots_;
    std::vector<char16_t> names_;
    std::size_t count_ = 0;
    std::size_t garbage_ = 0; // name units no slot refers to any more
    std::vector<QString> data_;
    QHash<QString, std::uint32_t> dataIndex_;
    // The last name asked for (when short) and its answer.
    mutable char16_t lastName_[16];
    mutable qsizetype lastLength_ = -1;
    mutable std::uint32_t lastData_ = kEmpty;
};

} // namespace varnhold
