#include "core/ProcessResolver.h"

#include "core/modNetstat.h"

#include <QFile>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnhold {

namespace {

constexpr char16_t kNoProcess = u'\u2013';

bool refusal(int error)
{
    return error == EACCES || error == EPERM;
}

// The socket inode a descriptor link names ("socket:[12345]"), 0 for anything else.
uint64_t socketInode(const char* link, size_t length)
{
    static constexpr char prefix[] = "socket:[";
    constexpr size_t prefixLength = sizeof prefix - 1;
    if (length < prefixLength + 2 || std::memcmp(link, prefix, prefixLength) != 0 ||
        link[length - 1] != ']')
        return 0;
    uint64_t inode = 0;
    for (size_t i = prefixLength; i + 1 < length; ++i) {
        const char digit = link[i];
        if (digit < '0' || digit > '9' || inode > (UINT64_MAX - 9) / 10)
            return 0;
        inode = inode * 10 + uint64_t(digit - '0');
    }
    return inode;
}

// A decimal pid folder name, or -1.
int pidOf(const char* name)
{
    long value = 0;
    if (*name == '\0')
        return -1;
    for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9' || value > INT_MAX / 10)
            return -1;
        value = value * 10 + (*c - '0');
    }
    return value > 0 && value <= INT_MAX ? int(value) : -1;
}

// The last pid the kernel gave out, to a process or a thread; -1 when the process folder does
// not tell (one made by hand).
int64_t lastPid(int procFd)
{
    const int fd = ::openat(procFd, "sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[24];
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0)
        return -1;
    text[length] = '\0';
    char* end = nullptr;
    const long long pid = std::strtoll(text, &end, 10);
    return end != text && pid >= 0 ? int64_t(pid) : -1;
}

// The process (thread group) whose thread or process folder `name` is, or -1.
int processOf(int procFd, const char* name)
{
    char path[40];
    std::snprintf(path, sizeof path, "%s/status", name);
    const int fd = ::openat(procFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[4096];
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0)
        return -1;
    text[length] = '\0';
    const char* field = std::strstr(text, "\nTgid:");
    if (!field)
        return -1;
    const long pid = std::strtol(field + 6, nullptr, 10);
    return pid > 0 && pid <= INT_MAX ? int(pid) : -1;
}

// The folder of process `pid` that names its descriptors and executable: its own, or that of
// the thread `thread` when its first thread ended.
struct ProcessFolder {
    char name[40];
    ProcessFolder(int pid, int thread)
    {
        if (thread > 0)
            std::snprintf(name, sizeof name, "%d/task/%d", pid, thread);
        else
            std::snprintf(name, sizeof name, "%d", pid);
    }
};

// Whether `path` names the very file that the process of folder `process` runs (its device and
// inode).
bool namesExecutable(int procFd, const char* process, const QByteArray& path)
{
    char exe[48];
    std::snprintf(exe, sizeof exe, "%s/exe", process);
    struct stat running {};
    struct stat named {};
    return ::fstatat(procFd, exe, &running, 0) == 0 && ::lstat(path.constData(), &named) == 0 &&
           running.st_dev == named.st_dev && running.st_ino == named.st_ino;
}

// Another thread of process `pid` than its first, or 0 when it has none. The kernel counts 2
// and one for each thread as its task folder's links: 3 is one thread, and is not listed.
int otherThread(int procFd, int pid)
{
    char path[32];
    std::snprintf(path, sizeof path, "%d/task", pid);
    struct stat tasks {};
    if (::fstatat(procFd, path, &tasks, 0) != 0 || tasks.st_nlink == 3)
        return 0;
    const int dirFd = ::openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = dirFd < 0 ? nullptr : ::fdopendir(dirFd);
    if (!dir) {
        if (dirFd >= 0)
            ::close(dirFd);
        return 0;
    }
    int thread = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const int tid = pidOf(entry->d_name);
        if (tid > 0 && tid != pid) {
            thread = tid;
            break;
        }
    }
    ::closedir(dir);
    return thread;
}

// Whether the open ELF file is a program loader: a shared object (it has a soname) that needs no
// interpreter of its own, as only one that relocates itself can. Programs name their
// interpreter or have no soname (static ones included); a shared library run as a program
// names its interpreter too.
template <class Header, class Segment, class Dynamic> bool isLoaderElf(int fd)
{
    Header header;
    if (::pread(fd, &header, sizeof header, 0) != ssize_t(sizeof header) ||
        header.e_type != ET_DYN || header.e_phentsize != sizeof(Segment) || header.e_phnum == 0 ||
        header.e_phnum > 256)
        return false;
    std::vector<Segment> segments(header.e_phnum);
    const auto bytes = ssize_t(segments.size() * sizeof(Segment));
    if (::pread(fd, segments.data(), size_t(bytes), off_t(header.e_phoff)) != bytes)
        return false;
    const Segment* dynamic = nullptr;
    for (const Segment& segment : segments) {
        if (segment.p_type == PT_INTERP)
            return false;
        if (segment.p_type == PT_DYNAMIC)
            dynamic = &segment;
    }
    if (!dynamic)
        return false;
    std::vector<Dynamic> entries(std::min<size_t>(dynamic->p_filesz, 64 * 1024) / sizeof(Dynamic));
    const auto read =
        ::pread(fd, entries.data(), entries.size() * sizeof(Dynamic), off_t(dynamic->p_offset));
    if (read < 0)
        return false;
    entries.resize(size_t(read) / sizeof(Dynamic));
    for (const Dynamic& entry : entries) {
        if (entry.d_tag == DT_NULL)
            break;
        if (entry.d_tag == DT_SONAME)
            return true;
    }
    return false;
}

bool isLoaderFile(int fd)
{
    unsigned char ident[EI_NIDENT];
    if (::pread(fd, ident, sizeof ident, 0) != ssize_t(sizeof ident) ||
        std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return false;
    // Only a loader of this computer's byte order can run here as itself.
    constexpr unsigned char order =
        std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
    if (ident[EI_DATA] != order)
        return false;
    if (ident[EI_CLASS] == ELFCLASS64)
        return isLoaderElf<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(fd);
    if (ident[EI_CLASS] == ELFCLASS32)
        return isLoaderElf<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(fd);
    return false;
}

} // namespace

QString SocketOwner::programText() const
{
    switch (kind) {
    case Kind::Process:
        return program;
    case Kind::Hidden:
        return QStringLiteral("?");
    case Kind::None:
        break;
    }
    return QString(QChar(kNoProcess));
}

QString SocketOwner::details() const
{
    switch (kind) {
    case Kind::Process:
        if (throughLoader)
            return QStringLiteral("a program run through the loader %1\npid %2, user %3")
                .arg(path)
                .arg(pid)
                .arg(user);
        return QStringLiteral("%1\npid %2, user %3").arg(path).arg(pid).arg(user);
    case Kind::Hidden:
        return QStringLiteral("user %1\nthe program is not visible to this user").arg(user);
    case Kind::None:
        break;
    }
    return QStringLiteral("no program holds this connection");
}

QString SocketOwner::alertLine() const
{
    switch (kind) {
    case Kind::Process:
        return QStringLiteral("%1 (%2, %3)").arg(program).arg(pid).arg(user);
    case Kind::Hidden:
        return QStringLiteral("unknown program (user %1)").arg(user);
    case Kind::None:
        break;
    }
    return QStringLiteral("no program");
}

ProcessResolver::ProcessResolver(const QString& procRoot) : procRoot_(QFile::encodeName(procRoot))
{
    struct stat own {};
    if (::stat((procRoot_ + "/self/ns/mnt").constData(), &own) == 0)
        mountNamespace_ = {uint64_t(own.st_dev), uint64_t(own.st_ino)};
}

void ProcessResolver::update(const std::vector<TcpRow>& rows)
{
    ++generation_;
    ++looks_;
    foundLate_ = false;
    fresh_.clear();
    size_t present = 0;
    for (const TcpRow& row : rows) {
        if (row.inode == 0)
            continue;
        const auto [at, inserted] = sockets_.try_emplace(row.inode);
        Known& known = at->second;
        if (known.seen != generation_) {
            known.seen = generation_;
            ++present;
        }
        if (inserted) {
            known.owner.uid = row.uid;
            fresh_.push_back(row.inode);
        }
    }
    // Forget the sockets that are gone. A process that closed one may well have opened the
    // next: it is looked at first.
    if (present < sockets_.size()) {
        for (auto at = sockets_.begin(); at != sockets_.end();) {
            if (at->second.seen == generation_) {
                ++at;
                continue;
            }
            if (at->second.owner.kind == SocketOwner::Kind::Process) {
                const auto process = processes_.find(int(at->second.owner.pid));
                if (process != processes_.end())
                    process->second.dirty = true;
            }
            unknown_.erase(at->first);
            at = sockets_.erase(at);
        }
    }
    resolveWithRetries();
}

void ProcessResolver::resolveSocket(const TcpRow& row)
{
    if (row.inode == 0)
        return;
    const auto [at, inserted] = sockets_.try_emplace(row.inode);
    at->second.seen = generation_;
    if (!inserted)
        return;
    at->second.owner.uid = row.uid;
    fresh_.clear();
    fresh_.push_back(row.inode);
    const uid_t self = ::geteuid();
    // Once a walk has listed the processes, two looks come before the walk an update would
    // give it, each within a small budget: the processes started since (a new command
    // connects), when the kernel gave out a pid since; then, as between updates a closed socket
    // is not known to be gone and its descriptor number most likely holds the new one, the
    // latest holders' socket descriptors again.
    const int procFd = processes_.empty() || (self != 0 && row.uid != self)
                           ? -1
                           : ::open(procRoot_.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd >= 0) {
        std::unordered_set<uint64_t> wanted{row.inode};
        at->second.owner.user = userName(row.uid);
        lookAtNewProcesses(procFd, row.uid, wanted);
        std::vector<std::pair<uint64_t, int>> latest;
        for (const auto& [pid, seen] : processes_)
            if (seen.held != 0)
                latest.emplace_back(seen.held, pid);
        const size_t count = std::min<size_t>(latest.size(), kLatestHolders);
        std::partial_sort(latest.begin(), latest.begin() + qsizetype(count), latest.end(),
                          std::greater<>());
        suspectSockets_ = true;
        const quint64 budget = linksRead_ + kLatestLinks;
        for (size_t i = 0; i < count && !wanted.empty() && linksRead_ < budget; ++i)
            readProcess(procFd, latest[i].second, wanted, false);
        suspectSockets_ = false;
        ::close(procFd);
        if (wanted.empty())
            return;
    }
    resolve(fresh_);
    scheduleRetries();
}

void ProcessResolver::lookAtNewProcesses(int procFd, uint32_t uid,
                                         std::unordered_set<uint64_t>& wanted)
{
    // Listing the pids costs little beside reading one process's descriptors. Those the last
    // walk did not list are read newest first; those not run by the socket's user are left,
    // one stat each, save the processes whose folder is root's because they may not be
    // inspected (no core dumps), which are only root's to read.
    const int64_t last = lastPid(procFd);
    if (last >= 0 && last == listedPid_)
        return;
    const bool root = ::geteuid() == 0;
    const auto ours = [&](const char* name) {
        struct stat folder;
        return ::fstatat(procFd, name, &folder, 0) == 0 &&
               (folder.st_uid == uid || (root && folder.st_uid == 0));
    };
    const quint64 budget = linksRead_ + kNewProcessLinks;
    char name[24];
    // Few pids given out since the last listing: each is looked up, newest first, in place of
    // listing every process. A thread's id names its process's folder too: the process is read.
    if (listedPid_ > 0 && last > listedPid_ && last - listedPid_ <= kProbedPids) {
        std::vector<int> read;
        for (int64_t id = last; id > listedPid_; --id) {
            std::snprintf(name, sizeof name, "%lld", static_cast<long long>(id));
            if (!ours(name))
                continue;
            const int pid = processOf(procFd, name);
            if (pid <= 0 || processes_.count(pid) ||
                std::find(read.begin(), read.end(), pid) != read.end())
                continue;
            read.push_back(pid);
            readProcess(procFd, pid, wanted, false);
            processes_[pid].listed = walk_;
            if (wanted.empty() || linksRead_ >= budget)
                break;
        }
        // Those of other users, and threads of known processes, are for the walk to list.
        listedPid_ = last;
        return;
    }
    DIR* listing = ::opendir(procRoot_.constData());
    if (!listing)
        return;
    listedPid_ = last;
    // A listing as a walk's: the processes that ended are forgotten.
    ++walk_;
    std::vector<int> unseen;
    while (const dirent* entry = ::readdir(listing)) {
        const int pid = pidOf(entry->d_name);
        if (pid < 0)
            continue;
        if (const auto known = processes_.find(pid); known != processes_.end())
            known->second.listed = walk_;
        else
            unseen.push_back(pid);
    }
    ::closedir(listing);
    std::erase_if(processes_, [this](const auto& entry) { return entry.second.listed != walk_; });
    std::sort(unseen.rbegin(), unseen.rend());
    for (const int pid : unseen) {
        std::snprintf(name, sizeof name, "%d", pid);
        if (!ours(name))
            continue;
        readProcess(procFd, pid, wanted, false);
        processes_[pid].listed = walk_;
        if (wanted.empty() || linksRead_ >= budget)
            return;
    }
}

bool ProcessResolver::retry()
{
    ++looks_;
    foundLate_ = false;
    if (looks_ < nextRetry_)
        return false;
    fresh_.clear();
    resolveWithRetries();
    return foundLate_;
}

void ProcessResolver::resolveWithRetries()
{
    if (looks_ >= nextRetry_) {
        const size_t before = fresh_.size();
        for (const uint64_t inode : unknown_) {
            if (sockets_[inode].retryAt <= looks_)
                fresh_.push_back(inode);
        }
        if (fresh_.size() == before)
            nextRetry_ = UINT64_MAX; // those that were due are gone
    }
    if (fresh_.empty())
        return;
    resolve(fresh_);
    scheduleRetries();
}

void ProcessResolver::scheduleRetries()
{
    const uid_t self = ::geteuid();
    for (const uint64_t inode : fresh_) {
        Known& known = sockets_[inode];
        const bool found = known.owner.kind == SocketOwner::Kind::Process;
        if (found || (self != 0 && known.owner.uid != self)) {
            // Found, or another user's, whose processes are closed to us.
            if (found && unknown_.erase(inode) > 0)
                foundLate_ = true;
            continue;
        }
        // A socket can be out of every descriptor table for a while (passed in a message
        // between processes) or held by a process that was closed to us for a while: looked
        // for again soon, then less and less often, as one that stays unknown (a socket of
        // the kernel's own) costs a walk of every process each time.
        known.retryGap =
            unknown_.insert(inode).second ? 1 : std::min(known.retryGap * 2, kMaxRetryGap);
        known.retryAt = looks_ + known.retryGap;
    }
    nextRetry_ = UINT64_MAX;
    for (const uint64_t inode : unknown_)
        nextRetry_ = std::min(nextRetry_, sockets_[inode].retryAt);
}

const QString& ProcessResolver::rulePath(const TcpRow& row) const
{
    static const QString none;
    if (row.inode == 0)
        return none;
    const auto at = sockets_.find(row.inode);
    return at != sockets_.end() ? at->second.owner.rulePath : none;
}

SocketOwner ProcessResolver::owner(const TcpRow& row) const
{
    if (row.inode == 0)
        return {};
    if (const auto at = sockets_.find(row.inode); at != sockets_.end())
        return at->second.owner;
    SocketOwner unknown;
    unknown.kind = SocketOwner::Kind::Hidden;
    unknown.uid = row.uid;
    unknown.user = userName(row.uid);
    return unknown;
}

void ProcessResolver::resolve(const std::vector<uint64_t>& fresh)
{
    std::unordered_set<uint64_t> wanted;
    const uid_t self = ::geteuid();
    for (const uint64_t inode : fresh) {
        SocketOwner& owner = sockets_[inode].owner;
        owner.user = userName(owner.uid);
        // Another user's processes are closed to us unless we are root: their sockets are "?"
        // without a look (a descriptor passed to one of ours is the rare exception it misses).
        if (self == 0 || owner.uid == self)
            wanted.insert(inode);
        else
            owner.kind = SocketOwner::Kind::Hidden;
    }
    if (wanted.empty())
        return;

    ++walk_;
    bool refused = true;
    const int procFd = ::open(procRoot_.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A process that closed a socket most likely opened the new one on a descriptor it freed
    // (a new descriptor takes the lowest free number): those descriptors are read first, and
    // when they hold every new socket nothing is listed, however many descriptors the process
    // has.
    if (procFd >= 0) {
        for (const auto& [pid, seen] : processes_) {
            if (seen.dirty)
                quickLook(procFd, pid, wanted);
            if (wanted.empty()) {
                ::close(procFd);
                return;
            }
        }
    }
    ++scans_;
    listedPid_ = procFd < 0 ? -1 : lastPid(procFd);
    DIR* listing = procFd < 0 ? nullptr : ::opendir(procRoot_.constData());
    if (listing) {
        refused = false;
        // New processes, and those that closed a socket since, are the likeliest to hold a new
        // one; then those whose number of descriptors changed since the last look (on kernels
        // that report it as the size of the fd folder); then those that held one lately, latest
        // first; then the rest, newest first. Of a process seen before only the descriptors
        // that are new, or held a TCP socket that is gone, are read at first.
        std::vector<int> likely;
        std::vector<int> others;
        while (const dirent* entry = ::readdir(listing)) {
            const int pid = pidOf(entry->d_name);
            if (pid < 0)
                continue;
            const auto [at, inserted] = processes_.try_emplace(pid);
            at->second.listed = walk_;
            (inserted || at->second.dirty ? likely : others).push_back(pid);
        }
        ::closedir(listing);
        std::erase_if(processes_,
                      [this](const auto& entry) { return entry.second.listed != walk_; });

        bool full = false;
        const auto visit = [&](int pid) {
            if ((!full || processes_[pid].complete != walk_) &&
                !readProcess(procFd, pid, wanted, full))
                refused = true;
            return wanted.empty();
        };
        const auto visitAll = [&](const std::vector<int>& pids) {
            return std::any_of(pids.begin(), pids.end(), visit);
        };
        std::sort(likely.rbegin(), likely.rend());
        if (!visitAll(likely)) {
            std::vector<int> moved;
            std::vector<std::pair<uint64_t, int>> lately;
            std::vector<int> rest;
            char path[32];
            for (const int pid : others) {
                std::snprintf(path, sizeof path, "%d/fd", pid);
                struct stat status;
                const int64_t size =
                    ::fstatat(procFd, path, &status, 0) == 0 ? int64_t(status.st_size) : -1;
                Seen& seen = processes_[pid];
                if (size != seen.fdStat)
                    moved.push_back(pid);
                else if (seen.held != 0)
                    lately.emplace_back(seen.held, pid);
                else
                    rest.push_back(pid);
                seen.fdStat = size;
            }
            std::sort(moved.rbegin(), moved.rend());
            std::sort(lately.rbegin(), lately.rend());
            std::sort(rest.rbegin(), rest.rend());
            std::vector<int> order = std::move(likely);
            const auto firstOthers = qsizetype(order.size());
            order.insert(order.end(), moved.begin(), moved.end());
            for (const auto& entry : lately)
                order.push_back(entry.second);
            order.insert(order.end(), rest.begin(), rest.end());
            if (!std::any_of(order.begin() + firstOthers, order.end(), visit)) {
                // Each process was read for its new descriptors only. A socket not found there
                // may sit on a descriptor number that held a file before: from here on every
                // descriptor is read, until all are found.
                full = true;
                visitAll(order);
            }
        }
    }
    if (procFd >= 0)
        ::close(procFd);
    for (const uint64_t inode : wanted)
        sockets_[inode].owner.kind = refused ? SocketOwner::Kind::Hidden : SocketOwner::Kind::None;
}

void ProcessResolver::listDescriptors(DIR* dir)
{
    numbers_.clear();
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, "0") == 0)
            numbers_.push_back(0);
        else if (const int fd = pidOf(entry->d_name); fd > 0)
            numbers_.push_back(fd);
    }
    std::sort(numbers_.begin(), numbers_.end());
}

bool ProcessResolver::readProcess(int procFd, int pid, std::unordered_set<uint64_t>& wanted,
                                  bool full)
{
    Seen& seen = processes_[pid];
    seen.complete = walk_; // unless descriptors are left unread below
    char path[48];
    std::snprintf(path, sizeof path, "%d/fd", pid);
    int dirFd = ::openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return !refusal(errno); // otherwise the process ended after the listing
    seen.dirty = false;
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return true;
    }
    listDescriptors(dir);
    int thread = 0;
    if (numbers_.empty()) {
        // A process whose first thread ended lists no descriptor and names no executable,
        // while its other threads go on with both: one of those is read in its place.
        thread = otherThread(procFd, pid);
        if (thread > 0) {
            std::snprintf(path, sizeof path, "%d/task/%d/fd", pid, thread);
            const int threadFd = ::openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            DIR* threadDir = threadFd < 0 ? nullptr : ::fdopendir(threadFd);
            if (threadDir) {
                ::closedir(dir);
                dir = threadDir;
                dirFd = threadFd;
                listDescriptors(dir);
            } else {
                if (threadFd >= 0)
                    ::close(threadFd);
                thread = 0;
            }
        }
    }
    struct stat status;
    if (::fstat(dirFd, &status) == 0 && status.st_ino == seen.fdFolder && thread == seen.thread) {
        seen.fdStat = status.st_size;
    } else {
        // A pid taken by a new process comes with a new fd folder: what was read of the old
        // one's descriptors says nothing.
        seen.fdStat = status.st_size;
        seen.fdFolder = status.st_ino;
        seen.thread = thread;
        seen.fds.clear();
    }

    // A descriptor is read when it is new since the last read, or held a TCP socket that is
    // gone since (its number may hold the new one now); every one of them when `full`.
    bool open = true;
    bool everyRead = true;
    std::vector<uint64_t> held;
    descriptors_.clear();
    auto cached = seen.fds.cbegin();
    for (const int fd : numbers_) {
        while (cached != seen.fds.cend() && cached->first < fd)
            ++cached;
        const bool known = cached != seen.fds.cend() && cached->first == fd;
        uint64_t inode = known ? cached->second : 0;
        if (full || !known ||
            (inode != 0 && (suspectSockets_ || !sockets_.count(inode) || wanted.count(inode)))) {
            char name[16];
            std::snprintf(name, sizeof name, "%d", fd);
            char link[64];
            const ssize_t length = ::readlinkat(dirFd, name, link, sizeof link);
            ++linksRead_;
            inode = length >= 0 ? socketInode(link, size_t(length)) : 0;
            if (length < 0 && refusal(errno))
                open = false;
            if (inode != 0 && wanted.count(inode))
                held.push_back(inode);
        } else {
            everyRead = false;
        }
        // TCP sockets of the table are remembered by inode, any other descriptor as one that
        // is there.
        descriptors_.emplace_back(fd, inode != 0 && sockets_.count(inode) ? inode : 0);
    }
    ::closedir(dir);
    seen.fds.assign(descriptors_.cbegin(), descriptors_.cend());
    if (!everyRead)
        seen.complete = 0;
    return nameHolder(procFd, pid, held, wanted) && open;
}

void ProcessResolver::quickLook(int procFd, int pid, std::unordered_set<uint64_t>& wanted)
{
    Seen& seen = processes_[pid];
    char path[48];
    std::snprintf(path, sizeof path, "%s/fd", ProcessFolder(pid, seen.thread).name);
    const int dirFd = ::openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return;
    struct stat status;
    std::vector<uint64_t> held;
    // Not a new process in the same pid: what was read of the old one says nothing.
    if (::fstat(dirFd, &status) == 0 && status.st_ino == seen.fdFolder) {
        for (auto at = seen.fds.begin(); at != seen.fds.end();) {
            if (at->second == 0 || sockets_.count(at->second)) {
                ++at;
                continue;
            }
            char name[16];
            std::snprintf(name, sizeof name, "%d", at->first);
            char link[64];
            const ssize_t length = ::readlinkat(dirFd, name, link, sizeof link);
            ++linksRead_;
            if (length < 0) {
                // Closed, or closed to us: the next listing tells.
                at = seen.fds.erase(at);
                continue;
            }
            const uint64_t inode = socketInode(link, size_t(length));
            if (inode != 0 && wanted.count(inode))
                held.push_back(inode);
            at->second = inode != 0 && sockets_.count(inode) ? inode : 0;
            ++at;
        }
        seen.complete = 0;
    }
    ::close(dirFd);
    // A refusal here is met again when the process is read in full.
    nameHolder(procFd, pid, held, wanted);
}

bool ProcessResolver::nameHolder(int procFd, int pid, const std::vector<uint64_t>& held,
                                 std::unordered_set<uint64_t>& wanted)
{
    if (held.empty())
        return true;
    const ProcessFolder process(pid, processes_[pid].thread);
    char path[48];
    std::snprintf(path, sizeof path, "%s/exe", process.name);
    char exe[PATH_MAX];
    const ssize_t length = ::readlinkat(procFd, path, exe, sizeof exe);
    if (length < 0 || size_t(length) == sizeof exe)
        // Ended after its descriptors were read (its sockets went with it, unless another
        // process holds them too), or closed to us: the sockets stay wanted.
        return length >= 0 || !refusal(errno);
    QByteArray bytes(exe, int(length));
    // The kernel marks an executable that was deleted or replaced since the process started. A
    // file may also be named so: the mark is the kernel's only when the path as given is not
    // the file the process runs, else "/x/tool (deleted)" would be taken for "/x/tool".
    static constexpr QByteArrayView deleted = " (deleted)";
    if (bytes.endsWith(deleted) && !namesExecutable(procFd, process.name, bytes))
        bytes.chop(deleted.size());
    QString executable = QFile::decodeName(bytes);
    // Bytes that are not UTF-8 read as U+FFFD, which a rule never names: only a path that reads
    // back exactly is one a rule can match.
    const std::optional<QString> named = ParseProgramPath(executable);
    // A process of another mount namespace (a container, a sandbox, or one that any user can
    // make with a user namespace) has files of its own at any path: its path names a program
    // here only when it is the very file the process runs. Else a bind mount of one's own file
    // on /usr/bin/firefox there would take the rules of firefox here.
    // A loader run as a program names the file of its own that it loads nowhere the kernel
    // vouches for (its arguments are the process's to change): no rule can name that program,
    // and the loader's own rule would be taken by every program it runs.
    const bool loader = runsLoader(procFd, process.name);
    const QString rulePath =
        !loader && named && *named == executable &&
                (seesOurFiles(procFd, process.name) || namesExecutable(procFd, process.name, bytes))
            ? executable
            : QString();
    // A file name may hold any byte but '/' and NUL: line breaks and other controls would
    // break the list's and the alert's lines, and direction marks could make a name read as
    // another.
    for (QChar& c : executable) {
        if (shownAsReplacement(c))
            c = QChar::ReplacementCharacter;
    }
    const QString program = loader ? QStringLiteral("program through the loader")
                                   : executable.mid(executable.lastIndexOf(QLatin1Char('/')) + 1);
    for (const uint64_t inode : held) {
        SocketOwner& owner = sockets_[inode].owner;
        owner.kind = SocketOwner::Kind::Process;
        owner.pid = pid;
        owner.path = executable;
        owner.rulePath = rulePath;
        owner.program = program;
        owner.throughLoader = loader;
        wanted.erase(inode);
    }
    processes_[pid].held = walk_;
    return true;
}

bool ProcessResolver::seesOurFiles(int procFd, const char* process) const
{
    // Process folders without namespaces (made by hand) have nothing to tell.
    if (!mountNamespace_)
        return true;
    char path[48];
    std::snprintf(path, sizeof path, "%s/ns/mnt", process);
    struct stat theirs {};
    return ::fstatat(procFd, path, &theirs, 0) == 0 &&
           *mountNamespace_ == std::pair{uint64_t(theirs.st_dev), uint64_t(theirs.st_ino)};
}

bool ProcessResolver::runsLoader(int procFd, const char* process)
{
    char path[48];
    std::snprintf(path, sizeof path, "%s/exe", process);
    struct stat file {};
    if (::fstatat(procFd, path, &file, 0) != 0)
        return false;
    // A file is read once; an upgrade replaces it with another inode.
    const std::array<int64_t, 5> identity{int64_t(file.st_dev), int64_t(file.st_ino),
                                          int64_t(file.st_size), int64_t(file.st_ctim.tv_sec),
                                          int64_t(file.st_ctim.tv_nsec)};
    if (const auto known = loaders_.find(identity); known != loaders_.end())
        return known->second;
    const int fd = ::openat(procFd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    const bool loader = S_ISREG(file.st_mode) && isLoaderFile(fd);
    ::close(fd);
    // Executables come and go with upgrades: the record stays small.
    if (loaders_.size() >= 4096)
        loaders_.clear();
    loaders_.emplace(identity, loader);
    return loader;
}

const QString& ProcessResolver::userName(uint32_t uid) const
{
    const auto known = users_.find(uid);
    if (known != users_.end())
        return known->second;
    QString name = QString::number(uid);
    std::vector<char> buffer(1024);
    for (;;) {
        passwd entry;
        passwd* found = nullptr;
        const int error = ::getpwuid_r(uid_t(uid), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error == 0 && found && found->pw_name && *found->pw_name)
            name = QString::fromLocal8Bit(found->pw_name);
        break;
    }
    return users_.emplace(uid, std::move(name)).first->second;
}

} // namespace varnhold
