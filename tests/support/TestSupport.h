#pragma once

#include "shared/SockDiag.h"
#include "core/platform/TcpTable.h"

#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <functional>
#include <string>
#include <vector>

namespace varnhold::test {

// A program folder of its own for one test: the pictures and trojan list of the built program
// folder are copied in, so windows load what the real program loads.
class ProgramFolder {
public:
    explicit ProgramFolder(bool withData = true);
    QString path() const { return dir_.path(); }
    QString file(const QString& relative) const { return dir_.filePath(relative); }
    bool isValid() const { return dir_.isValid(); }

private:
    QTemporaryDir dir_;
};

// A process folder laid out as the kernel's /proc, for a resolver to find the programs behind
// sockets in: each process is <pid>/exe, a link to its executable, and <pid>/fd/<n> (from 3),
// links that name its sockets as "socket:[inode]".
class ProcessFolder {
public:
    // A process running `exe` (the link's text, as the kernel writes it: " (deleted)" may end
    // it) that holds the sockets of `inodes`.
    bool add(int pid, const QString& exe, const std::vector<uint64_t>& inodes);
    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
};

// A TCP table that returns the rows a test sets and records the drops asked of it.
class FakeTcpTable final : public TcpTableSource {
public:
    std::vector<TcpRow> rows;
    bool failReads = false;
    DropResult dropAnswer = DropResult::Dropped;
    std::vector<TcpRow> dropped;
    int reads = 0;

    bool read(std::vector<TcpRow>& out, QString* error = nullptr) override;
    DropResult drop(const TcpRow& row) override;
};

// Builds a row from address texts and host-order ports: an IPv6 row when both are IPv6 texts.
TcpRow makeRow(uint32_t state, const char* localAddr, uint16_t localPort, const char* remoteAddr,
               uint16_t remotePort);

// A small tmpfs of its own, mounted in a mount namespace private to the calling thread, for
// tests of a full disk. Unmounted when destroyed.
class SmallFileSystem {
public:
    SmallFileSystem() = default;
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    // Gives the calling thread mount points of its own; false with a reason (no CAP_SYS_ADMIN).
    static bool enterPrivateMounts(QString* why);
    // Mounts `bytes` of tmpfs at path(); false when that failed.
    bool mount(qint64 bytes);
    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    bool mounted_ = false;
};

// The drop helper the build lays out in the program folder.
std::string dropHelperPath();

// Makes every later write of a value named `name` to the hive file at `path` fail, as a
// write to a full or broken disk would, while other writes go on; false if it could not.
bool refuseHiveWritesOf(const QString& path, const QString& name);

// Whether a test may change this machine beyond its own files and namespaces (install a package,
// add a user or a group): only when VARNHOLD_SYSTEM_TESTS=1. Otherwise false, and `why` says
// that the test, which would do `what`, was left out and how to ask for it.
bool systemChangesAsked(const QString& what, QString* why);

// The environment for a program a test starts: the caller's, with a runtime folder of its own
// (XDG_RUNTIME_DIR), so a firewall that this user runs elsewhere is never the one reached.
class ProgramEnvironment {
public:
    ProgramEnvironment();
    QProcessEnvironment environment;

private:
    QTemporaryDir runtime_;
};

// Whether this thread may administer the network (CAP_NET_ADMIN in its effective set).
bool haveNetAdmin();

// Moves the calling thread into a network namespace of its own with its loopback up (root is
// needed); false, with the reason on stderr, when it cannot.
bool enterOwnNetworkNamespace();

// Raises the soft limit of open files to the hard one, for fixtures that hold many sockets.
void raiseDescriptorLimit();

// The table as it was before the drop helper: the same read, and the destroy done in this
// process (which needs CAP_NET_ADMIN).
class InProcessTable final : public TcpTableSource {
public:
    bool read(std::vector<TcpRow>& rows, QString* error = nullptr) override
    {
        return table_.read(rows, error);
    }
    DropResult drop(const TcpRow& row) override;

private:
    TcpTable table_;
    sockdiag::DiagSocket socket_;
};

// One tick of a bare poller, the baseline of the benchmarks: reads `table` into `rows` and drops
// every row of the remote IPv4 address `blocked` (network byte order) but listeners, nothing
// else. The number of rows it asked to drop.
int bareTick(TcpTableSource& table, std::vector<TcpRow>& rows, uint32_t blocked);

// The floor a benchmark measures the table against: one of the table's own dump requests on a
// kept sock_diag socket with the same 32 KiB buffer, its messages walked to NLMSG_DONE and
// counted, nothing checked or kept. `singleWalk`: the one walk of both families the table reads
// with; otherwise a dump of AF_INET sockets alone.
class BareDump {
public:
    explicit BareDump(bool singleWalk = true);
    ~BareDump();
    BareDump(const BareDump&) = delete;
    BareDump& operator=(const BareDump&) = delete;

    // The number of sockets the dump gave; -1 when it failed.
    long run();

private:
    int fd_ = -1;
    bool singleWalk_;
    uint32_t sequence_ = 0;
    std::vector<char> buffer_;
};

} // namespace varnhold::test
