/*
 * Opens a file that several users may write, and refuses it when the path leads there through a
 * link that one of them could have made. openSharedFile has resolveSharedPath settle which name to
 * open, opens that name, then judges the descriptor by file type, link count and rights. A refusal
 * comes back as an errno and a sentence, without a descriptor.
 */
#include "core/platform/SharedFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnhold {

namespace {

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool trustedOwner(uid_t owner)
{
    return owner == 0 || owner == ::geteuid();
}

// Root's, 0660, and of the group of the folder that holds it (not root's group): only root makes
// such a file, so another name for it gives no one more than the group has.
bool sharedRights(const struct stat& file, const QString& path)
{
    // The mask 07777 takes in the set-id and sticky bits, so a mode of 02660 does not pass as
    // 0660. A folder that cannot be examined gives false.
    struct stat folder {};
    return file.st_uid == 0 && (file.st_mode & 07777) == 0660 && file.st_gid != 0 &&
           ::stat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &folder) == 0 &&
           folder.st_gid == file.st_gid;
}

} // namespace

SharedPath resolveSharedPath(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat link {};
    // A name that cannot be examined is handed back unchanged, so the open that follows creates
    // the file or reports the reason, such as ENOENT.
    if (::lstat(name.constData(), &link) != 0 || !S_ISLNK(link.st_mode))
        return {path, {}};
    const QString folder = QFileInfo(path).absolutePath();
    struct stat holder {};
    if (::stat(QFile::encodeName(folder).constData(), &holder) != 0)
        return {{}, QStringLiteral("cannot examine %1: %2").arg(folder, errnoText(errno))};
    if (!trustedOwner(link.st_uid) || !trustedOwner(holder.st_uid) ||
        (holder.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return {{},
                QStringLiteral("%1 is a link that others could have made; it is not followed")
                    .arg(path)};
    QByteArray target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(name.constData(), target.data(), size_t(target.size()));
    // readlink cuts a long target without an error, so a completely filled buffer counts as a
    // failure.
    if (length < 0 || length >= target.size())
        return {{}, QStringLiteral("cannot read the link %1").arg(path)};
    target.truncate(length);
    // A relative target is relative to the link's folder.
    return {QDir::cleanPath(QDir(folder).absoluteFilePath(QFile::decodeName(target))), {}};
}

SharedFile openSharedFile(const QString& path, int flags, mode_t mode)
{
    SharedFile file;
    const SharedPath target = resolveSharedPath(path);
    if (!target.usable()) {
        file.error = ELOOP;
        file.problem = target.problem;
        return file;
    }
    // resolveSharedPath follows one link only; if its target is a link too, O_NOFOLLOW makes this
    // open fail with ELOOP.
    const int fd = ::open(QFile::encodeName(target.path).constData(),
                          flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        file.error = errno;
        file.problem =
            file.error == ELOOP
                ? QStringLiteral("%1 is a link; it is not followed").arg(target.path)
                : QStringLiteral("cannot open %1: %2").arg(target.path, errnoText(file.error));
        return file;
    }
    struct stat held {};
    // fstat examines the file that was opened, so renaming the path meanwhile does not change
    // which file is judged.
    if (::fstat(fd, &held) != 0) {
        file.error = errno;
        file.problem = QStringLiteral("cannot examine %1: %2").arg(target.path, errnoText(errno));
    } else if (!S_ISREG(held.st_mode)) {
        file.error = EINVAL;
        file.problem = QStringLiteral("%1 is not a regular file").arg(target.path);
    } else if (held.st_nlink > 1 && !sharedRights(held, target.path)) {
        // Another name for the file may be one that someone else chose for it (a hard link).
        file.error = EMLINK;
        file.problem = QStringLiteral("%1 has more than one name (a hard link); it is not used")
                           .arg(target.path);
    } else {
        // The caller now owns the descriptor and must close it, as SharedFile has no destructor.
        file.fd = fd;
        return file;
    }
    ::close(fd);
    return file;
}

} // namespace varnhold
