/*
 * Supplies what tests run on: temporary program and process folders, scripted and in-process TCP
 * tables, private mounts and network namespaces, a hive that refuses chosen writes, and benchmark
 * baselines. Temporary folders last as long as the objects that own them. The two functions that
 * enter namespaces use unshare, which affects only the calling thread and threads it starts later,
 * so they must run before the mounts or sockets that depend on them.
 */
#include "TestSupport.h"

#include "core/platform/DropHelper.h"
#include "shared/SockDiag.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <cstring>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace varnhold::test {

// Recurses into folders; a missing source copies nothing and gives no error. QFile::copy does not
// overwrite, so a file already at the target stays.
static void copyTree(const QString& from, const QString& to)
{
    QDir source(from);
    if (!source.exists())
        return;
    QDir().mkpath(to);
    const auto entries = source.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        const QString target = to + QLatin1Char('/') + entry.fileName();
        if (entry.isDir())
            copyTree(entry.filePath(), target);
        else
            QFile::copy(entry.filePath(), target);
    }
}

ProgramFolder::ProgramFolder(bool withData)
{
    if (!withData)
        return;
    const QString built = QStringLiteral(VARNHOLD_FOLDER);
    copyTree(built + QStringLiteral("/gfx"), dir_.filePath(QStringLiteral("gfx")));
    if (QFile::exists(built + QStringLiteral("/trojan.dat")))
        QFile::copy(built + QStringLiteral("/trojan.dat"),
                    dir_.filePath(QStringLiteral("trojan.dat")));
}

bool ProcessFolder::add(int pid, const QString& exe, const std::vector<uint64_t>& inodes)
{
    const QString base = dir_.filePath(QString::number(pid));
    if (!dir_.isValid() || !QDir().mkpath(base + QStringLiteral("/fd")) ||
        !QFile::link(exe, base + QStringLiteral("/exe")))
        return false;
    // Numbering starts after the three standard streams: two inodes become fd/3 and fd/4. The
    // links point at no real file; their text alone carries the inode.
    int fd = 3;
    for (const uint64_t inode : inodes) {
        if (!QFile::link(QStringLiteral("socket:[%1]").arg(inode),
                         base + QStringLiteral("/fd/") + QString::number(fd++)))
            return false;
    }
    return true;
}

bool FakeTcpTable::read(std::vector<TcpRow>& out, QString* error)
{
    ++reads;
    out.clear();
    if (failReads) {
        if (error)
            *error = QStringLiteral("fake read failure");
        return false;
    }
    out = rows;
    return true;
}

DropResult FakeTcpTable::drop(const TcpRow& row)
{
    // The row stays in `rows`, so the next read returns it again unless the test removes it.
    dropped.push_back(row);
    return dropAnswer;
}

TcpRow makeRow(uint32_t state, const char* localAddr, uint16_t localPort, const char* remoteAddr,
               uint16_t remotePort)
{
    TcpRow row;
    row.state = state;
    if (inet_pton(AF_INET6, localAddr, row.localAddr6.data()) == 1 &&
        inet_pton(AF_INET6, remoteAddr, row.remoteAddr6.data()) == 1) {
        row.family = IpFamily::IPv6;
    } else {
        // The local text may have parsed as IPv6 when the remote one did not, so both fields are
        // cleared before the IPv4 parse.
        row.localAddr6 = row.remoteAddr6 = {};
        inet_pton(AF_INET, localAddr, &row.localAddr);
        inet_pton(AF_INET, remoteAddr, &row.remoteAddr);
    }
    row.localPort = htons(localPort);
    row.remotePort = htons(remotePort);
    return row;
}

SmallFileSystem::~SmallFileSystem()
{
    // Runs before dir_ is destroyed, so the folder is no longer a mount point when it is removed.
    // MNT_DETACH works even while files in it are still open.
    if (mounted_)
        ::umount2(QFile::encodeName(dir_.path()).constData(), MNT_DETACH);
}

bool SmallFileSystem::enterPrivateMounts(QString* why)
{
    // A new mount namespace keeps the propagation of the old one; unless the whole tree is made
    // private, later mounts could spread back to the host's shared mounts.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = QStringLiteral("no mount namespace (needs CAP_SYS_ADMIN)");
        return false;
    }
    return true;
}

bool SmallFileSystem::mount(qint64 bytes)
{
    // A folder of its owner's, as a program folder is (tmpfs makes a sticky, open one).
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
    mounted_ = dir_.isValid() && ::mount("tmpfs", QFile::encodeName(dir_.path()).constData(),
                                         "tmpfs", 0, options.constData()) == 0;
    return mounted_;
}

std::string dropHelperPath()
{
    return VARNHOLD_FOLDER "/varnhold-drop";
}

bool systemChangesAsked(const QString& what, QString* why)
{
    if (qgetenv("VARNHOLD_SYSTEM_TESTS") == "1")
        return true;
    *why = QStringLiteral("left out: it would %1 on this machine; VARNHOLD_SYSTEM_TESTS=1 runs it")
               .arg(what);
    return false;
}

ProgramEnvironment::ProgramEnvironment() : environment(QProcessEnvironment::systemEnvironment())
{
    // The folder is deleted with this object, so the object must outlive the programs started with
    // its environment.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_.path());
}

bool haveNetAdmin()
{
    // Pid 0 means the calling thread. Version 3 splits each set into two 32-bit words:
    // CAP_NET_ADMIN is 12, so it is bit 12 of data[0].
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

bool refuseHiveWritesOf(const QString& path, const QString& name)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    // A trigger in the file itself, so every connection to it meets the refusal. A trigger's
    // condition takes no parameter: the name goes in as quoted SQL text.
    QByteArray quoted = name.toUtf8();
    // Doubling the quote keeps it inside the SQL text: it's becomes it''s.
    quoted.replace("'", "''");
    // The hash in the trigger's name lets several value names be refused in one file; asking twice
    // for the same name fails because the trigger exists. The cast lets a name stored as a blob
    // match the text.
    const QByteArray sql = "CREATE TRIGGER refuse_" + QByteArray::number(qHash(name)) +
                           " BEFORE INSERT ON hive_values WHEN CAST(NEW.name AS TEXT) = '" +
                           quoted + "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END";
    const bool done = sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return done;
}

bool enterOwnNetworkNamespace()
{
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET) (root is needed)");
        return false;
    }
    // Made after unshare, because a socket belongs to the namespace it is created in; it serves
    // only as a handle for the ioctls.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the flags first so that IFF_UP is added to those already set.
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0)
        close(fd);
    if (!up)
        std::perror("bringing loopback up");
    return up;
}

void raiseDescriptorLimit()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

DropResult InProcessTable::drop(const TcpRow& row)
{
    int error = 0;
    return sockdiag::destroyConnection(socket_, connectionOf(row), error) == drop::Outcome::Dropped
               ? DropResult::Dropped
               : DropResult::Failed;
}

int bareTick(TcpTableSource& table, std::vector<TcpRow>& rows, uint32_t blocked)
{
    if (!table.read(rows))
        return 0;
    int drops = 0;
    for (const TcpRow& row : rows) {
        if (row.remoteAddr == blocked && row.state != TcpListen) {
            table.drop(row);
            ++drops;
        }
    }
    return drops;
}

BareDump::BareDump(bool singleWalk) : singleWalk_(singleWalk), buffer_(32 * 1024)
{
    fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    const int size = int(buffer_.size());
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

BareDump::~BareDump()
{
    close(fd_);
}

long BareDump::run()
{
    // Raises the sequence number once per run; the dump request below reuses it, so the order of
    // these two lines matters. Both requests are built, but only one is sent.
    const auto walk = sockdiag::singleWalkRequest(++sequence_);
    const auto dump = sockdiag::dumpRequest(AF_INET, sequence_);
    const void* request = singleWalk_ ? static_cast<const void*>(&walk) : &dump;
    const size_t length = singleWalk_ ? sizeof walk : sizeof dump;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_, request, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return -1;
    long messages = 0;
    // A dump can span several datagrams, each holding several messages, so counting goes on until
    // NLMSG_DONE, which is not counted itself.
    for (;;) {
        const ssize_t received = recv(fd_, buffer_.data(), buffer_.size(), 0);
        if (received <= 0)
            return -1;
        int left = int(received);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer_.data()); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE)
                return messages;
            if (header->nlmsg_type == NLMSG_ERROR)
                return -1;
            ++messages;
        }
    }
}

} // namespace varnhold::test
