#pragma once

#include "core/platform/Registry.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <functional>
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
    // Every line that is wrong, in order; with any, nothing of the text may be used (keys is
    // empty). A first line that is no header is the only error: nothing after it is read.
    std::vector<RegistryTextError> errors;

    bool ok() const { return errors.empty(); }
};

// Looks at one value as it is read: why it may not be stored (empty when it may); it may give
// the value the name it is to be stored under.
using RegistryValueCheck =
    std::function<QString(const QString& key, QString& name, const QString& data)>;

QByteArray formatRegistryText(const std::vector<HiveKey>& keys);
RegistryTextResult parseRegistryText(QByteArrayView text, const RegistryValueCheck& check = {});

// One text in the escaped form of the format (UTF-8).
QByteArray escapeRegistryText(const QString& text);

} // namespace varnhold
