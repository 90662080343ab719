#pragma once

#include <QString>
#include <optional>

namespace varnhold {

enum class TrojanAnswer { Yes, No, Failed };

// The trojan port list is read afresh at every call. Lines end at CR LF or a lone CR (a lone LF
// belongs to the line); fields are separated by the character with code 1: port, names, rest.
// Ports are compared as exact text; the first line whose port matches decides.

// Yes when a line names the port. Failed when the file cannot be read or a line read before
// the match has no separator.
TrojanAnswer IsTrojan(const QString& listFile, const QString& port);

// The names of the first line that names the port; empty text when no line does. nullopt when the
// file cannot be read or a line read up to and including the match lacks one of its two separators.
std::optional<QString> GetTrojan(const QString& listFile, const QString& port);

} // namespace varnhold
