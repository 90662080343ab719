#pragma once

#include "core/platform/TcpTable.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>
#include <dirent.h>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace varnhold {

// Who holds a connection's socket, as far as this user may know.
struct SocketOwner {
    enum class Kind {
        None,    // no process holds the socket (time wait, not yet accepted, orphaned): "–"
        Hidden,  // a process this user may not inspect may hold it: only its user is known
        Process, // the process below holds it
    };
    Kind kind = Kind::None;
    uint32_t uid = 0;
    QString user;    // the socket's user by name, or its number when it has none; empty for None
    QString program; // the executable's file name
    QString path;    // the executable's full path
    // The executable's path as a program rule names it (ParseProgramPath's form): the path the
    // kernel gave, when a rule can name it exactly. Empty when no process is known, when the
    // path had to be shown otherwise than it is (bytes that are not UTF-8, control or format
    // characters) or holds U+FFFD, and when the process sees other files than this one (another
    // mount namespace) and the path does not name here the file it runs: such a program is
    // judged without program rules, as an unknown one is, and no rule made from `path` could
    // match another file by mistake.
    QString rulePath;
    qint64 pid = 0;
    // The process runs a program loader (an ELF interpreter such as ld-linux-x86-64.so.2) as its
    // executable: the kernel names the loader, not the program it loaded, so the owner is
    // "program through the loader", `path` is the loader's and no rule names it.
    bool throughLoader = false;

    // The list's text: the program, "?" or "–".
    QString programText() const;
    // The list's tooltip: full path, pid and user, or why the program is not shown.
    QString details() const;
    // The alert's line: "firefox-esr (4242, alice)", "unknown program (user root)" or
    // "no program".
    QString alertLine() const;

    friend bool operator==(const SocketOwner&, const SocketOwner&) = default;
};

// Finds the processes behind sockets through the descriptors listed in <proc>/<pid>/fd. It looks
// only when a socket appears that it does not know yet: a table of known sockets costs one hash
// lookup per row and no file system access, and the sockets that are gone are forgotten. It
// never guesses: a socket it did not find in any process it may inspect is "?" when some process
// was closed to it, and "no process" only when every process was open to it.
// Only root may look into another user's processes, so without root it looks for sockets of
// its own user only. It reads first where a new socket most likely is (the descriptors that
// processes freed by closing a socket, read without walking any folder; then new processes,
// those that closed a socket or whose number of descriptors changed: kernels since 6.2 report
// that number cheaply) and stops when every new socket is found.
class ProcessResolver {
public:
    explicit ProcessResolver(const QString& procRoot = QStringLiteral("/proc"));

    // Brings the owners in step with the sockets of `rows`.
    void update(const std::vector<TcpRow>& rows);
    // The owner of a row's socket as the last update found it; "?" for a socket it has not seen.
    SocketOwner owner(const TcpRow& row) const;
    // Looks for the owner of one socket now, between updates (a connection whose first packet
    // waits for its verdict): known ones cost a hash lookup, a new one the look an update gives
    // it. The socket is kept until an update no longer lists it.
    void resolveSocket(const TcpRow& row);
    // owner(row).rulePath, without copying the owner: one hash lookup.
    const QString& rulePath(const TcpRow& row) const;
    // Looks again for the programs of our sockets that no look has found yet (none held them,
    // or a process was closed to us: a socket passed between processes, or held by a process
    // while it was not to be read), each at 1, 2, 4, ... and then every kMaxRetryGap updates
    // and retries after its last look; true when one was found. Costs nothing while none is
    // due. update() retries those that are due as well.
    bool retry();
    // Whether the last update() or retry() found the program of a socket that was not known
    // before: the owner of a socket that was already there changed.
    bool foundLate() const { return foundLate_; }
    static constexpr uint64_t kMaxRetryGap = 64;

    // How often the process folders were walked, and how many descriptor links were read.
    quint64 scans() const { return scans_; }
    quint64 linksRead() const { return linksRead_; }
    // How many sockets are known.
    size_t size() const { return sockets_.size(); }

private:
    struct Known {
        SocketOwner owner;
        uint64_t seen = 0;     // the update that last saw the socket
        uint64_t retryAt = 0;  // the look that looks for it again, while it is unknown
        uint64_t retryGap = 0; // looks between its last two looks
    };
    // What the last walks learnt of a process, to look first where a new socket most likely is.
    struct Seen {
        uint64_t listed = 0;   // the walk that last listed the pid
        uint64_t held = 0;     // the walk that last found one of our sockets in it
        int64_t fdStat = -1;   // its descriptor folder's size when last looked at (the number
                               // of descriptors, on kernels that report it)
        bool dirty = false;    // a socket it held is gone since: it may have made another
        uint64_t complete = 0; // the walk in which every descriptor was last read
        uint64_t fdFolder = 0; // the inode of its fd folder: a new one for a new process
        // Its descriptors when last read, by number: the inode of a TCP socket of the table, or
        // 0 for anything else.
        std::vector<std::pair<int, uint64_t>> fds;
        // The thread whose folder was read in place of the process's, 0 for none: the first
        // thread of a process may end while the others go on holding the descriptors.
        int thread = 0;
    };

    void resolve(const std::vector<uint64_t>& fresh);
    // Looks again for the unknown sockets that are due, adding them to fresh_, and resolves.
    void resolveWithRetries();
    // Schedules the next look for the sockets of fresh_ still unknown; notes those found late.
    void scheduleRetries();
    // Reads the descriptors of `pid` that changed since the last read (all of them when `full`)
    // and names the wanted sockets it holds. False when the process refused us.
    bool readProcess(int procFd, int pid, std::unordered_set<uint64_t>& wanted, bool full);
    // The descriptor numbers an fd folder lists, in order, into numbers_.
    void listDescriptors(DIR* dir);
    // Reads the processes that the last walk did not list and `uid` runs, newest first, until
    // the wanted sockets are found or a budget of links is read.
    void lookAtNewProcesses(int procFd, uint32_t uid, std::unordered_set<uint64_t>& wanted);
    // Reads only the descriptors of `pid` that held a TCP socket that is gone since.
    void quickLook(int procFd, int pid, std::unordered_set<uint64_t>& wanted);
    // Names `pid`'s program as the owner of the sockets it was found to hold, which are then no
    // longer wanted. False when the process refused us.
    bool nameHolder(int procFd, int pid, const std::vector<uint64_t>& held,
                    std::unordered_set<uint64_t>& wanted);
    const QString& userName(uint32_t uid) const;
    // Whether process `pid` is in this one's mount namespace, where a path names the same file
    // for both; false when its namespace cannot be looked at.
    bool seesOurFiles(int procFd, const char* process) const;
    // Whether the executable process folder `process` names is a program loader.
    bool runsLoader(int procFd, const char* process);

    // How many of the latest holders resolveSocket() reads first, and how many links at most.
    static constexpr size_t kLatestHolders = 8;
    static constexpr quint64 kLatestLinks = 256;
    // How many links at most resolveSocket() reads of processes started since the last walk.
    static constexpr quint64 kNewProcessLinks = 1024;
    // Up to how many pids given out since the last listing are looked up one by one.
    static constexpr int64_t kProbedPids = 64;
    // Descriptors remembered as TCP sockets are read again (resolveSocket()'s first look).
    bool suspectSockets_ = false;

    QByteArray procRoot_;
    // This process's mount namespace (device and inode), when the process folders show it.
    std::optional<std::pair<uint64_t, uint64_t>> mountNamespace_;
    std::unordered_map<uint64_t, Known> sockets_;
    std::unordered_map<int, Seen> processes_;
    mutable std::unordered_map<uint32_t, QString> users_;
    std::vector<uint64_t> fresh_;
    // Our sockets whose program no look found yet, looked for again now and then.
    std::unordered_set<uint64_t> unknown_;
    // Executable files (device, inode, size, change time) found to be loaders or not.
    std::map<std::array<int64_t, 5>, bool> loaders_;
    uint64_t looks_ = 0;
    uint64_t nextRetry_ = UINT64_MAX;
    bool foundLate_ = false;
    std::vector<int> numbers_;
    std::vector<std::pair<int, uint64_t>> descriptors_;
    // The last pid the kernel had given out when the processes were last listed, -1 for not
    // known: while it stays, no process started since.
    int64_t listedPid_ = -1;
    uint64_t generation_ = 0;
    uint64_t walk_ = 0;
    quint64 scans_ = 0;
    quint64 linksRead_ = 0;
};

} // namespace varnhold
