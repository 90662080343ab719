#pragma once

#include "core/platform/Registry.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>
#include <vector>

namespace varnhold {

// The text form of a whole hive, as varnhold-reg exports and imports it:
//
//   varnhold-reg 1
//   key<TAB>SOFTWARE\Tannerhill\Ostrelle\block\ip
//   value<TAB>203.0.113.7<TAB>1
//
// Each value line belongs to the key line before it. Texts are UTF-8; "%", tab, newline,
// every other control character and a space ending a text are written as %XX (the byte in
// hex), so any text reads back exactly. Empty lines and lines starting with "#" are skipped.

struct RegistryTextError {
    int line = 0; // 1-based
    QString message;
};

struct RegistryTextResult {
    std::vector<HiveKey> keys;
    std::optional<RegistryTextError> error; // set: nothing of the text may be used
};

QByteArray formatRegistryText(const std::vector<HiveKey>& keys);
RegistryTextResult parseRegistryText(QByteArrayView text);

// One text in the escaped form of the format (UTF-8).
QByteArray escapeRegistryText(const QString& text);

} // namespace varnhold
