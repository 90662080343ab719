#pragma once

#include "core/platform/TcpTable.h"

#include <QString>
#include <array>
#include <cstdint>
#include <optional>

namespace varnhold {

// Display names of the table's state codes 0..12 ("UNKNOWN" ... "DELETE_TCB").
using StateNames = std::array<QString, 13>;

StateNames InitStateNames();
// The name of a state code; empty for a code outside 0..12.
QString stateName(const StateNames& names, uint32_t state);
// Dotted-decimal text of an IPv4 address given in network byte order.
QString IPToText(uint32_t address);
// The text of a row's remote address, as the list, the check, the rules, the alerts and the
// log name it: dotted decimal for an IPv4 row, the canonical form of RFC 5952 (as inet_ntop
// writes it: lower case, the longest run of zero groups compressed) for an IPv6 row. No scope.
QString RemoteIPText(const TcpRow& row);
// The length of RemoteIPText(row), without making the text.
qsizetype RemoteIPTextLength(const TcpRow& row);
// An address text as a user typed it, in the form RemoteIPText gives for that address, so a rule
// stored under it matches: any IPv6 text (upper case, uncompressed zeros, a "%scope" suffix)
// becomes its canonical form, an IPv4-mapped one the dotted IPv4 text. Any other text, IPv4
// texts included, is returned as it is.
QString CanonicalIPText(const QString& text);
// A typed address as a rule names it: an IPv4 address in dotted decimal (four parts of 0 to 255,
// no leading zeros) as it is, an IPv6 address in its canonical form (CanonicalIPText); nullopt
// for any other text, spaces included.
std::optional<QString> ParseIPText(const QString& text);
// A typed port as a rule names it: a whole number from 1 to 65535 in ASCII digits only (no sign,
// no spaces), in plain decimal ("0080" is "80"); nullopt for any other text.
std::optional<QString> ParsePortText(const QString& text);
// A program as a rule names it: the absolute path of its executable in the form the kernel gives
// in /proc/PID/exe ("/" and names joined by single slashes). Repeated slashes, "." parts and a
// trailing slash are dropped; nullopt for a relative path, the root alone, a path with a ".."
// part (which names another file once a link is followed), one of PATH_MAX bytes or more, one
// holding a control or format character or U+FFFD (the program look-up shows those, and bytes
// that are not UTF-8, as U+FFFD: such a program has no name a rule could match exactly), or
// text that is not valid UTF-16.
std::optional<QString> ParseProgramPath(const QString& text);
// Whether a program's path is shown with U+FFFD in place of `c`: a control or format character
// or a line or paragraph separator, which would break the list's and the alert's lines, or (a
// direction mark) make a name read as another.
bool shownAsReplacement(QChar c);
// The file the kernel names for a program started from `path` (as ParseProgramPath gives it):
// every symbolic link on the way followed, as /proc/PID/exe names the file a process runs. Of a
// path that does not exist (yet), or lies in a folder closed to this user, the part that can be
// seen is resolved and the rest kept. A link that leads nowhere (yet) is followed to where it
// leads, and `dangling` says so; after 40 links (a loop), the path as given, dangling.
struct ProgramFile {
    QString path;
    bool dangling = false;
};
ProgramFile ProgramFileOf(const QString& path);
// Decimal text of a port given in network byte order.
QString PortToText(uint16_t port);

} // namespace varnhold
