/*
 * Keeps one process per folder in charge through an exclusive file lock, and gives later starts a
 * local socket on which to ask the holder to show itself. claim() tries the lock: the winner goes
 * through becomeFirst() and listens at once, while a loser connects and waits for a reply line.
 * Connections made before serve() wait in the socket's queue; then a notifier has the event loop
 * run answer(), which replies when the callback agrees. The lock decides who is first, never the
 * socket file, so a leftover socket does no harm.
 */
#include "gui/SingleInstance.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QThread>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace varnhold {

namespace {

// What the first start answers a later one that it has taken over.
constexpr char kHandedOver[] = "ok\n";

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The folder is this user's and no one else may enter or change it.
bool isOwnPrivateFolder(const struct stat& info)
{
    // Mode 0700 passes; 0750 fails because its group bits are set.
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
           (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// The uid of the process at the other end of a local socket, or -1.
long long peerUid(int fd)
{
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    // uid_t is unsigned, so the wider signed return type keeps -1 apart from every real uid: a
    // failed query never equals getuid().
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return -1;
    return credentials.uid;
}

bool socketAddress(const QString& path, sockaddr_un& address)
{
    const QByteArray name = QFile::encodeName(path);
    address = {};
    address.sun_family = AF_UNIX;
    // An equal size is refused too, since the path needs a closing zero byte, which the cleared
    // struct supplies: with a 108-byte sun_path, 107 bytes fit and 108 do not.
    if (size_t(name.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    return true;
}

} // namespace

QString SingleInstance::privateFolder(QString* why, const QString& fallbackBase)
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    struct stat info {};
    if (runtime.startsWith('/') && ::stat(runtime.constData(), &info) == 0 &&
        isOwnPrivateFolder(info))
        return QFile::decodeName(runtime);

    // A folder of our own in a folder everyone may write: made with no right for others, and
    // used only when it is a real folder of ours that no one else can enter.
    const QString fallback =
        fallbackBase + QStringLiteral("/varnhold-%1").arg(static_cast<qulonglong>(::getuid()));
    const QByteArray name = QFile::encodeName(fallback);
    if (::mkdir(name.constData(), 0700) == 0) {
        // mkdir's mode is cut by the umask: under umask 0200 the folder would come out as 0500,
        // and no file could be made in it.
        if (::chmod(name.constData(), 0700) != 0) {
            if (why)
                *why = QStringLiteral("cannot set the rights of %1: %2").arg(fallback, errnoText(errno));
            return {};
        }
    } else if (errno != EEXIST) {
        if (why)
            *why = QStringLiteral("cannot make %1: %2").arg(fallback, errnoText(errno));
        return {};
    }
    // lstat looks at the name itself, so a symbolic link fails the folder test even when it leads
    // to a suitable folder. This also decides about a folder that already existed.
    if (::lstat(name.constData(), &info) != 0 || !isOwnPrivateFolder(info)) {
        if (why)
            *why = QStringLiteral("%1 is not a folder of this user's that only they may enter")
                       .arg(fallback);
        return {};
    }
    return fallback;
}

SingleInstance::SingleInstance(const QString& folder, QObject* parent)
    : QObject(parent), folder_(folder)
{
}

SingleInstance::~SingleInstance()
{
    // The notifier goes before its descriptor is closed, so it never watches a closed or reused
    // number.
    delete notifier_;
    // A start that never listened skips this, and so leaves the running holder's socket file in
    // place.
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        // Still under the lock: a later first start cannot have made its socket yet.
        ::unlink(QFile::encodeName(socketPath()).constData());
    }
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

QString SingleInstance::lockPath() const
{
    return folder_ + QStringLiteral("/varnhold.lock");
}

QString SingleInstance::socketPath() const
{
    return folder_ + QStringLiteral("/varnhold.socket");
}

SingleInstance::Claim SingleInstance::claim(int waitMilliseconds)
{
    problem_.clear();
    sockaddr_un address;
    if (!socketAddress(socketPath(), address)) {
        problem_ = QStringLiteral("the path %1 is too long for a socket").arg(socketPath());
        return Claim::Unguarded;
    }
    // The descriptor survives a NoAnswer result, so a repeated claim() tries the same open file
    // again.
    if (lockFd_ < 0) {
        lockFd_ = ::open(QFile::encodeName(lockPath()).constData(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        struct stat info {};
        if (lockFd_ < 0 || ::fstat(lockFd_, &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != ::getuid()) {
            problem_ = QStringLiteral("cannot use the lock file %1: %2")
                           .arg(lockPath(), lockFd_ < 0 ? errnoText(errno)
                                                        : QStringLiteral("it is not this user's file"));
            if (lockFd_ >= 0)
                ::close(lockFd_);
            lockFd_ = -1;
            return Claim::Unguarded;
        }
    }

    const QDeadlineTimer deadline(waitMilliseconds);
    bool connected = false;
    while (true) {
        // The lock is tried anew each round without blocking, so a start that is waiting on an
        // ending holder takes over once that one lets go.
        if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0)
            return becomeFirst() ? Claim::First : Claim::Unguarded;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            problem_ = QStringLiteral("cannot lock %1: %2").arg(lockPath(), errnoText(errno));
            return Claim::Unguarded;
        }

        // The holder listens from the moment it took the lock, or is on its way out.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            problem_ = QStringLiteral("cannot make a socket: %1").arg(errnoText(errno));
            return Claim::NoAnswer;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            connected = true;
            if (peerUid(fd) != ::getuid()) {
                ::close(fd);
                problem_ = QStringLiteral("the socket %1 is held by another user").arg(socketPath());
                return Claim::NoAnswer;
            }
            // Each connection starts with an empty reply; a part left by a broken one is not
            // joined to the next.
            QByteArray reply;
            while (!deadline.hasExpired()) {
                pollfd wait{fd, POLLIN, 0};
                // Waits for what is left of the deadline, at most a second at a time: with 3500 ms
                // left it polls for 1000 ms, then looks again.
                const int ready = ::poll(&wait, 1, int(qMin<qint64>(deadline.remainingTime(), 1000)));
                if (ready < 0 && errno != EINTR)
                    break;
                if (ready <= 0)
                    continue;
                char buffer[16];
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                if (got <= 0)
                    break; // closed without an answer: the holder is ending
                // A stream may deliver the answer in pieces, so they are gathered up to the
                // newline before the comparison.
                reply.append(buffer, got);
                if (reply.contains('\n'))
                    break;
            }
            ::close(fd);
            if (reply == kHandedOver)
                return Claim::HandedOver;
        } else {
            ::close(fd);
        }
        // Tested after the attempt, so even a wait of 0 tries the lock and the connection once.
        if (deadline.hasExpired())
            break;
        QThread::msleep(100);
    }
    problem_ = connected
                   ? QStringLiteral("a Varnhold Firewall of this user is running but did not answer "
                                    "within %1 s")
                         .arg(waitMilliseconds / 1000)
                   : QStringLiteral("a Varnhold Firewall of this user holds %1 but does not listen "
                                    "on %2")
                         .arg(lockPath(), socketPath());
    return Claim::NoAnswer;
}

bool SingleInstance::becomeFirst()
{
    // Under the lock, a socket file left here is a dead first start's.
    const QByteArray name = QFile::encodeName(socketPath());
    // The file must go first because bind() fails on an existing name, even one nobody listens on.
    // ENOENT is the usual case after an orderly end.
    if (::unlink(name.constData()) != 0 && errno != ENOENT) {
        problem_ = QStringLiteral("cannot remove the old socket %1: %2").arg(socketPath(),
                                                                             errnoText(errno));
        return false;
    }
    sockaddr_un address;
    // The result needs no check: claim() has already refused a path that does not fit.
    socketAddress(socketPath(), address);
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0 ||
        ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 8) != 0) {
        // The message is built before close(), which could overwrite errno.
        problem_ = QStringLiteral("cannot listen on %1: %2").arg(socketPath(), errnoText(errno));
        if (listenFd_ >= 0)
            ::close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    return true;
}

// Does nothing unless claim() returned First; a second call keeps the first callback.
void SingleInstance::serve(std::function<bool()> open)
{
    if (listenFd_ < 0 || notifier_)
        return;
    open_ = std::move(open);
    notifier_ = new QSocketNotifier(listenFd_, QSocketNotifier::Read);
    connect(notifier_, &QSocketNotifier::activated, this, &SingleInstance::answer);
}

void SingleInstance::answer()
{
    // Takes every waiting connection in one go; the listening socket is non-blocking, so the last
    // accept4() returns instead of stalling the event loop.
    while (true) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // EAGAIN: no more waiting
        }
        // The uid is compared before open_() runs, so another user's connection cannot raise the
        // window. When open_() declines, the connection closes without a reply, and the later
        // start goes back to trying the lock. MSG_NOSIGNAL keeps a caller that has already gone
        // from ending this process with SIGPIPE.
        if (peerUid(fd) == ::getuid() && open_ && open_())
            ::send(fd, kHandedOver, sizeof kHandedOver - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
    }
}

} // namespace varnhold
