#pragma once

#include <QString>
#include <sys/types.h>

namespace varnhold {

// Files that members of the group share, the hive and the log in the package's data folder, are
// never reached through a link or a non-regular file that a member could have put there.

// Where `path` leads: to itself, or, when it is a link that root (or this user) made in a folder
// that no one else may write, such as the program folder's links into the data folder, to the
// link's target. Any other link is not followed: `problem` says so and `path` is empty.
struct SharedPath {
    QString path;
    QString problem;
    bool usable() const { return problem.isEmpty(); }
};
SharedPath resolveSharedPath(const QString& path);

// A descriptor of the regular file `path` leads to, opened with `flags` and O_NOFOLLOW |
// O_NONBLOCK | O_CLOEXEC (so a FIFO cannot hang the open), and only when it has no other name,
// or is a shared file as the package makes them (root's, 0660, of its folder's group).
// On failure `fd` is -1, `error` the errno (ENOENT: there is no such file) and `problem` a
// sentence naming the file.
struct SharedFile {
    int fd = -1;
    int error = 0;
    QString problem;
};
SharedFile openSharedFile(const QString& path, int flags, mode_t mode = 0);

} // namespace varnhold
