#include "core/platform/HiveFile.h"

#include "core/platform/HiveSchema.h"
#include "shared/UniqueFd.h"
#include "core/platform/WalIndexWatch.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUrl>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnhold::hive {

namespace {

using sqlite::Connection;

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

void syncFolder(const QString& folder)
{
    const UniqueFd fd(
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        ::fsync(fd.get());
}

void removeSqliteFiles(const QByteArray& file)
{
    ::unlink(file.constData());
    ::unlink((file + "-wal").constData());
    ::unlink((file + "-shm").constData());
    ::unlink((file + "-journal").constData());
}

// Builds a complete new hive beside `path` and moves it into place in one step, so a crash
// never leaves a half-made hive behind. `replaceEmpty`: `path` is an empty file to replace.
// Returns the reason when it failed; nullopt when the hive was placed, or another process
// placed one first (the caller looks again).
std::optional<QString> createHiveFile(const QString& path, bool replaceEmpty)
{
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    const QByteArray target = QFile::encodeName(info.absoluteFilePath());
    const QByteArray temp = QFile::encodeName(
        folder + QStringLiteral("/.") + info.fileName() +
        QStringLiteral(".new-%1-%2")
            .arg(::getpid())
            .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0')));

    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(temp.constData(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                                 SQLITE_OPEN_EXRESCODE,
                             nullptr);
    Connection db(raw);
    if (rc == SQLITE_OK) {
        rc = sqlite3_exec(db.get(), creationScript().constData(), nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            rc = sqlite3_extended_errcode(db.get());
    }
    // A folder that is missing or not writable says more than SQLite's "cannot open".
    const int systemError = db ? sqlite3_system_errno(db.get()) : 0;
    // Closing checkpoints the new file's WAL into it and removes the WAL.
    db.reset();
    if (rc != SQLITE_OK) {
        removeSqliteFiles(temp);
        if ((rc & 0xff) == SQLITE_CANTOPEN && systemError != 0)
            return systemReason(systemError);
        return sqlite::describe(rc);
    }

    std::optional<QString> error;
    if (!replaceEmpty) {
        if (::renameat2(AT_FDCWD, temp.constData(), AT_FDCWD, target.constData(),
                        RENAME_NOREPLACE) != 0) {
            if (errno == EINVAL || errno == ENOSYS) {
                // A file system without no-replace renames: a hard link is just as exclusive.
                if (::link(temp.constData(), target.constData()) != 0 && errno != EEXIST)
                    error = systemReason(errno);
            } else if (errno != EEXIST) {
                error = systemReason(errno);
            }
        }
    } else {
        // Several processes may find the same empty file: the first to lock it replaces it,
        // the others see that the name now holds another file and leave it alone.
        const UniqueFd fd(
            ::open(target.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd) {
            ::flock(fd.get(), LOCK_EX);
            struct stat held {
            }, named{};
            if (::fstat(fd.get(), &held) == 0 && ::lstat(target.constData(), &named) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino && named.st_size == 0 &&
                ::rename(temp.constData(), target.constData()) != 0)
                error = systemReason(errno);
        } else if (errno != ENOENT) {
            error = systemReason(errno);
        }
    }
    removeSqliteFiles(temp);
    syncFolder(folder);
    return error;
}

HiveProblem problemOf(HiveProblem::Kind kind, const QString& path, const QString& reason = {})
{
    return HiveProblem{kind, path, reason};
}

// Whether SQLite's side files (-wal, -shm) must outlive every connection: where some who may
// write the hive may not make files beside it (the package's data folder, which members may not
// add names to), or may not delete or replace them (a sticky folder), the side files are root's,
// made once, and a process of root's must not delete them, or the next member could not open
// the hive (or would make them anew, as files of their own).
bool keepsSideFiles(const QString& path)
{
    struct stat file {};
    struct stat folder {};
    if (::stat(QFile::encodeName(path).constData(), &file) != 0 ||
        ::stat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &folder) != 0)
        return false;
    return (folder.st_mode & S_ISVTX) != 0 ||
           (file.st_mode & ~folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The settings of a connection to a checked hive file, made ready for writing where it may
// be written. nullopt when it is ready; else the problem.
std::optional<HiveProblem> setUpFile(sqlite3* c, const QString& path)
{
    if (keepsSideFiles(path)) {
        int keep = 1;
        sqlite3_file_control(c, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    }
    sqlite3_busy_timeout(c, kDefaultBusyMilliseconds);
    sqlite3_db_config(c, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(c, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // Checked again on this connection: the file is the one the reader looked at.
    const Check check = checkHive(c);
    if (check.verdict == Verdict::NotOurs)
        return problemOf(HiveProblem::Kind::NotOurs, path);
    if (check.verdict == Verdict::Unreadable)
        return problemOf(HiveProblem::Kind::Unusable, path, sqlite::describe(check.rc));
    const bool readOnly = sqlite3_db_readonly(c, "main") == 1;
    if (!readOnly) {
        sqlite3_exec(c, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
        if (check.version < kSchemaVersion) {
            if (const int rc = upgrade(c); rc != SQLITE_OK)
                return problemOf(HiveProblem::Kind::Unusable, path, sqlite::describe(rc));
        }
    }
    sqlite3_exec(c, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
    if (readOnly)
        return problemOf(HiveProblem::Kind::ReadOnly, path);
    return std::nullopt;
}

// A hive that SQLite cannot read in place, because it cannot make the WAL files beside it
// (a program folder this user may not write to, a full disk), is copied into memory whole,
// so its rules stay in force for this run. nullptr when the file is not a hive of ours of this
// version or cannot be read either.
Connection copyIntoMemory(const QString& path)
{
    const QByteArray uri =
        QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toEncoded() + "?immutable=1";
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(uri.constData(), &raw,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                                 SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    Connection file(raw);
    if (rc != SQLITE_OK)
        return nullptr;
    const Check check = checkHive(file.get());
    if (check.verdict != Verdict::Ours || check.version != kSchemaVersion)
        return nullptr;
    Connection copy = sqlite::openMemory();
    sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", file.get(), "main");
    rc = backup ? sqlite3_backup_step(backup, -1) : SQLITE_ERROR;
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE)
        return nullptr;
    return copy;
}

// Opens the file in place. On failure `problem` says why and `copyable` whether it may be
// only that SQLite could not make the files it keeps beside the hive.
Connection openInPlace(const QString& path, HiveProblem& problem, bool& copyable)
{
    using Kind = HiveProblem::Kind;
    const QByteArray name = QFile::encodeName(path);
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct stat before {};
        if (::lstat(name.constData(), &before) != 0) {
            if (errno != ENOENT) {
                problem = problemOf(Kind::Unusable, path, systemReason(errno));
                return nullptr;
            }
            if (auto error = createHiveFile(path, false)) {
                problem = problemOf(Kind::Unusable, path, *error);
                return nullptr;
            }
            continue;
        }
        // The name was checked for links already (resolveSharedPath): one now is planted.
        if (!S_ISREG(before.st_mode)) {
            problem = problemOf(Kind::Unusable, path, QStringLiteral("it is not a regular file"));
            return nullptr;
        }
        if (before.st_size == 0) {
            if (auto error = createHiveFile(path, true)) {
                problem = problemOf(Kind::Unusable, path, *error);
                return nullptr;
            }
            continue;
        }

        // Look through a read-only connection first: a file that is not ours is never
        // opened for writing, so nothing (not even a journal roll-back) can change it.
        sqlite3* raw = nullptr;
        int rc = sqlite3_open_v2(name.constData(), &raw,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX |
                                     SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOFOLLOW,
                                 nullptr);
        Connection reader(raw);
        if (rc != SQLITE_OK) {
            problem = problemOf(Kind::Unusable, path, sqlite::describe(rc));
            return nullptr;
        }
        sqlite3_busy_timeout(reader.get(), kDefaultBusyMilliseconds);
        const Check check = checkHive(reader.get());
        reader.reset();
        if (check.verdict == Verdict::NotOurs) {
            problem = problemOf(Kind::NotOurs, path);
            // A hive of ours (always WAL) never has a rollback journal: one beside it that
            // SQLite would roll back first is what keeps it from being read, not its contents.
            struct stat journal {};
            if ((check.rc & 0xff) == SQLITE_READONLY &&
                ::lstat((name + "-journal").constData(), &journal) == 0)
                problem = problemOf(
                    Kind::Unusable, path,
                    QStringLiteral("beside it lies the rollback journal \"%1-journal\", which "
                                   "this program never makes; both were left as they are, and "
                                   "the hive opens again once the journal is removed")
                        .arg(path));
            return nullptr;
        }
        if (check.verdict == Verdict::Unreadable) {
            problem = problemOf(Kind::Unusable, path, sqlite::describe(check.rc));
            const int primary = check.rc & 0xff;
            copyable =
                primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR || primary == SQLITE_FULL;
            return nullptr;
        }

        rc = sqlite3_open_v2(name.constData(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE |
                                 SQLITE_OPEN_NOFOLLOW,
                             WalIndexWatch::vfsName());
        Connection db(raw);
        if (rc != SQLITE_OK) {
            problem = problemOf(Kind::Unusable, path, sqlite::describe(rc));
            return nullptr;
        }
        struct stat after {};
        if (::lstat(name.constData(), &after) != 0 || after.st_ino != before.st_ino ||
            after.st_dev != before.st_dev)
            continue; // the name was replaced or removed under us: look again
        if (auto trouble = setUpFile(db.get(), path)) {
            problem = *trouble;
            if (trouble->kind != Kind::ReadOnly)
                return nullptr;
        }
        return db;
    }
    problem =
        problemOf(Kind::Unusable, path, QStringLiteral("it kept changing while it was opened"));
    return nullptr;
}

} // namespace

Opened openEmpty(HiveProblem problem)
{
    Opened opened{sqlite::openMemory(), true, std::move(problem)};
    sqlite3_exec(opened.db.get(), currentSchema(), nullptr, nullptr, nullptr);
    return opened;
}

Opened open(const QString& path)
{
    HiveProblem problem;
    bool copyable = false;
    if (Connection db = openInPlace(path, problem, copyable))
        return Opened{std::move(db), false, std::move(problem)};
    if (copyable) {
        if (Connection copy = copyIntoMemory(path))
            return Opened{std::move(copy), true,
                          problemOf(HiveProblem::Kind::InMemoryCopy, path, problem.reason)};
    }
    return openEmpty(std::move(problem));
}

} // namespace varnhold::hive
