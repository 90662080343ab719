/*
 * Maps names to data texts through an open-addressing hash table whose slots carry a 32-bit hash,
 * a data index and either the name itself or its place in a shared character buffer. Lookups,
 * inserts and removals go through one probe, which needs an allocated table with at least one
 * empty slot; the four-fifths load limit and the early returns on a count of zero see to that.
 * Setting or removing a name first resets the remembered last answer.
 */
#include "core/platform/ValueTable.h"

#include <cstring>

namespace varnhold {

// The hash is cut to 32 bits and kept in the slot, so reserve can place slots anew without reading
// a name. Stored hashes match new ones only while Qt's global seed stays the same.
std::uint32_t ValueTable::hashOf(QStringView name) const
{
    return std::uint32_t(qHash(name, QHashSeed::globalSeed()));
}

bool ValueTable::fitsInline(QStringView name)
{
    // Fifteen characters just take in the longest dotted IPv4 address, 255.255.255.255.
    if (name.size() > kInline)
        return false;
    for (QChar c : name)
        if (c.unicode() > 0xff)
            return false;
    return true;
}

void ValueTable::longName(const Slot& slot, std::uint32_t& offset, std::uint32_t& length) const
{
    // Copied bytewise because name starts at byte 9 of the slot, where a 32-bit load would be
    // misaligned.
    std::memcpy(&offset, slot.name, sizeof offset);
    std::memcpy(&length, slot.name + sizeof offset, sizeof length);
}

bool ValueTable::holds(const Slot& slot, QStringView name, std::uint32_t hash) const
{
    if (slot.hash != hash)
        return false;
    if (slot.length != kLong) {
        if (slot.length != name.size())
            return false;
        // char may be signed: without the cast a stored 0xe9 could read as negative and never
        // match.
        for (qsizetype i = 0; i < name.size(); ++i)
            if (name[i].unicode() != static_cast<unsigned char>(slot.name[i]))
                return false;
        return true;
    }
    std::uint32_t offset, length;
    longName(slot, offset, length);
    return length == std::uint32_t(name.size()) && !fitsInline(name) &&
           std::memcmp(names_.data() + offset, name.utf16(),
                       std::size_t(length) * sizeof(char16_t)) == 0;
}

std::size_t ValueTable::probe(QStringView name, std::uint32_t hash) const
{
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i].data != kEmpty && !holds(slots_[i], name, hash))
        i = (i + 1) & mask;
    return i;
}

const QString* ValueTable::find(QStringView name) const
{
    if (count_ == 0)
        return nullptr;
    // A null name (the default value) has no characters and a null pointer to them: the
    // memory routines must not be handed it, even with nothing to copy.
    const auto bytes = std::size_t(name.size()) * sizeof(char16_t);
    if (name.size() != lastLength_ ||
        (bytes != 0 && std::memcmp(name.utf16(), lastName_, bytes) != 0)) {
        // A miss is remembered too, as kEmpty. The data index is kept rather than the slot, so the
        // answer outlives a move of the slots in reserve.
        lastData_ = slots_[probe(name, hashOf(name))].data;
        // A name over 16 units is not remembered: -1 equals no size, so the next call probes
        // again.
        const bool fits = name.size() <= qsizetype(std::size(lastName_));
        lastLength_ = fits ? name.size() : -1;
        if (fits && bytes != 0)
            std::memcpy(lastName_, name.utf16(), bytes);
    }
    return lastData_ == kEmpty ? nullptr : &data_[lastData_];
}

std::uint32_t ValueTable::intern(const QString& data)
{
    const auto found = dataIndex_.constFind(data);
    if (found != dataIndex_.constEnd())
        return found.value();
    // Nothing takes a text out of data_ again, so an index stays good after the names that used it
    // are gone.
    const auto index = std::uint32_t(data_.size());
    data_.push_back(data);
    dataIndex_.insert(data, index);
    return index;
}

void ValueTable::set(QStringView name, const QString& data)
{
    setInterned(name, intern(data));
}

void ValueTable::setInterned(QStringView name, std::uint32_t data)
{
    lastLength_ = -1;
    // Growing comes before the probe, so the slot reference below stays valid. With 16 slots the
    // 13th name triggers it, as 13 * 5 = 65 exceeds 64.
    if ((count_ + 1) * 5 > slots_.size() * 4)
        grow();
    const std::uint32_t hash = hashOf(name);
    Slot& slot = slots_[probe(name, hash)];
    if (slot.data == kEmpty) {
        slot.hash = hash;
        if (fitsInline(name)) {
            slot.length = std::uint8_t(name.size());
            for (qsizetype i = 0; i < name.size(); ++i)
                slot.name[i] = char(name[i].unicode());
        } else {
            slot.length = kLong;
            const auto offset = std::uint32_t(names_.size());
            const auto length = std::uint32_t(name.size());
            std::memcpy(slot.name, &offset, sizeof offset);
            std::memcpy(slot.name + sizeof offset, &length, sizeof length);
            names_.insert(names_.end(), name.utf16(), name.utf16() + name.size());
        }
        ++count_;
    }
    slot.data = data;
}

void ValueTable::remove(QStringView name)
{
    lastLength_ = -1;
    if (count_ == 0)
        return;
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = probe(name, hashOf(name));
    if (slots_[hole].data == kEmpty)
        return;
    if (slots_[hole].length == kLong) {
        std::uint32_t offset, length;
        longName(slots_[hole], offset, length);
        garbage_ += length;
    }
    --count_;
    // Linear probing without tombstones: pull back every later slot of the run that may
    // move into the hole, so every lookup still finds its name before an empty slot.
    for (std::size_t next = (hole + 1) & mask; slots_[next].data != kEmpty;
         next = (next + 1) & mask) {
        const std::size_t home = slots_[next].hash & mask;
        // A slot stays when its home lies after the hole, up to its own place, counted round the
        // end. With the hole at 5, a slot at 6 with home 6 stays and one with home 4 moves. With
        // 16 slots and the hole at 15, a slot at 0 with home 15 moves.
        const bool staysPut =
            hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
        if (!staysPut) {
            slots_[hole] = slots_[next];
            hole = next;
        }
    }
    slots_[hole].data = kEmpty;
    // With 10,000 units stored, 5,001 dead ones start a compaction and 4,097 do not.
    if (garbage_ > 4096 && garbage_ * 2 > names_.size())
        compactNames();
}

void ValueTable::reserve(std::size_t count)
{
    std::size_t capacity = 16;
    // Finds the smallest power of two, which the masks rely on, within the load limit: 100,000
    // names give 131,072 slots.
    while (capacity * 4 < count * 5)
        capacity *= 2;
    if (capacity <= slots_.size())
        return;
    Slot empty{};
    empty.data = kEmpty;
    std::vector<Slot> old(capacity, empty);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.data == kEmpty)
            continue;
        // The names are already distinct, so the first empty slot will do and no name is compared.
        std::size_t i = slot.hash & mask;
        while (slots_[i].data != kEmpty)
            i = (i + 1) & mask;
        slots_[i] = slot;
    }
}

void ValueTable::grow()
{
    // Asking for as many names as there are slots doubles the table: 16 slots hold too few for 16
    // names, so 32 are made.
    reserve(slots_.empty() ? 8 : slots_.size());
}

void ValueTable::compactNames()
{
    std::vector<char16_t> names;
    names.reserve(names_.size() - garbage_);
    for (Slot& slot : slots_) {
        if (slot.data == kEmpty || slot.length != kLong)
            continue;
        std::uint32_t offset, length;
        longName(slot, offset, length);
        const auto moved = std::uint32_t(names.size());
        names.insert(names.end(), names_.begin() + offset, names_.begin() + offset + length);
        // Only the offset changes; the length behind it stays. Offsets still to be read refer to
        // the old buffer, so the swap waits until the loop ends.
        std::memcpy(slot.name, &moved, sizeof moved);
    }
    names_.swap(names);
    garbage_ = 0;
}

} // namespace varnhold
