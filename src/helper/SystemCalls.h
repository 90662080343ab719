#pragma once

// The drop helper's seccomp filter: after it has given up its privileges it may make only the
// system calls its work needs (reading and writing its pipes, netlink sockets and nothing else,
// memory, raising and lowering its one capability, ending). Any other call kills it at once, so
// a fault in its parsers cannot be turned into opening files, starting programs or using other
// sockets.

namespace varnhold::helper {

// Installs the filter for this process and every thread it starts later. Needs no new
// privileges set (PR_SET_NO_NEW_PRIVS). False, with errno, when the kernel refused it.
bool confineSystemCalls();

} // namespace varnhold::helper
