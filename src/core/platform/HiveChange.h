#pragma once

#include <QString>
#include <optional>

namespace varnhold {

// One change of a hive's data: the value `name` of the key `key` was stored or removed, or,
// without a name, the key as a whole was made.
struct HiveChange {
    QString key;
    std::optional<QString> name;

    friend bool operator==(const HiveChange&, const HiveChange&) = default;
};

} // namespace varnhold
