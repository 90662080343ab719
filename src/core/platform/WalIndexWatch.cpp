/*
 * Puts a thin SQLite VFS over the default one and uses it to read the WAL index header straight
 * from shared memory. An open places the default VFS's file object behind ours, and file calls are
 * handed on to it; mapping and unmapping shared memory also record or clear the address of region
 * 0. A watch asks a connection for its main file, checks that it is one of ours, and then copies
 * the header from that address on request. The VFS must be registered through vfsName() before a
 * connection can be opened on it.
 */
#include "core/platform/WalIndexWatch.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <sqlite3.h>

namespace varnhold {

// Our file object: SQLite's own file of the default VFS follows it in the same allocation.
struct WalWatchFile {
    sqlite3_file base;
    sqlite3_file* real;
    // Region 0 of the WAL index as SQLite mapped it; the header is its first 48 bytes.
    volatile void* index;
};

namespace {

constexpr const char* kVfsName = "varnhold-walwatch";
// Rounded up to a multiple of 16 so that the real file object is aligned: with 8-byte pointers the
// struct takes 24 bytes and the offset is 32.
constexpr int kRealOffset = (sizeof(WalWatchFile) + 15) & ~15;

// Filled in once by registerVfs and only read afterwards. SQLite keeps pointers to g_vfs and
// g_methods, so they must live as long as the process.
sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs{};
sqlite3_io_methods g_methods[3]{};

WalWatchFile* watchFile(sqlite3_file* file)
{
    // The cast holds because base is the first member, so both pointers have the same address.
    return reinterpret_cast<WalWatchFile*>(file);
}

sqlite3_file* realFile(sqlite3_file* file)
{
    return watchFile(file)->real;
}

WalIndexWatch::Header readHeader(volatile void* index)
{
    // The index is page-aligned shared memory; 64-bit loads cannot tear within a word, and a
    // header caught half-written only ever reads as "changed", which is the safe answer.
    const auto* words = static_cast<volatile const std::uint64_t*>(index);
    // Six 64-bit words make up the 48 bytes of the header.
    std::uint64_t copy[6];
    for (int i = 0; i < 6; ++i)
        copy[i] = words[i];
    std::atomic_thread_fence(std::memory_order_acquire);
    WalIndexWatch::Header header;
    std::memcpy(header.data(), copy, header.size());
    return header;
}

int xClose(sqlite3_file* f)
{
    sqlite3_file* real = realFile(f);
    // Without methods the real file was never opened, and there is nothing to close.
    return real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
}

int xRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset)
{
    // The real file goes in as the argument, here and in the other forwards, because the default
    // VFS's methods take it for their own file type; given ours, they would read the wrong fields.
    return realFile(f)->pMethods->xRead(realFile(f), buffer, amount, offset);
}

int xWrite(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset)
{
    return realFile(f)->pMethods->xWrite(realFile(f), buffer, amount, offset);
}

int xTruncate(sqlite3_file* f, sqlite3_int64 size)
{
    return realFile(f)->pMethods->xTruncate(realFile(f), size);
}

int xSync(sqlite3_file* f, int flags)
{
    return realFile(f)->pMethods->xSync(realFile(f), flags);
}

int xFileSize(sqlite3_file* f, sqlite3_int64* size)
{
    return realFile(f)->pMethods->xFileSize(realFile(f), size);
}

int xLock(sqlite3_file* f, int level)
{
    return realFile(f)->pMethods->xLock(realFile(f), level);
}

int xUnlock(sqlite3_file* f, int level)
{
    return realFile(f)->pMethods->xUnlock(realFile(f), level);
}

int xCheckReservedLock(sqlite3_file* f, int* out)
{
    return realFile(f)->pMethods->xCheckReservedLock(realFile(f), out);
}

int xFileControl(sqlite3_file* f, int op, void* arg)
{
    // SQLite answers the file pointer request used by the WalIndexWatch constructor itself, with
    // our outer file, so it does not arrive here.
    return realFile(f)->pMethods->xFileControl(realFile(f), op, arg);
}

int xSectorSize(sqlite3_file* f)
{
    return realFile(f)->pMethods->xSectorSize(realFile(f));
}

int xDeviceCharacteristics(sqlite3_file* f)
{
    return realFile(f)->pMethods->xDeviceCharacteristics(realFile(f));
}

int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out)
{
    const int rc = realFile(f)->pMethods->xShmMap(realFile(f), region, size, extend, out);
    // Without extend, SQLite allows success with a null address when the region does not exist
    // yet; the address is recorded only when there is one. Later regions hold no header.
    if (rc == SQLITE_OK && region == 0 && *out)
        watchFile(f)->index = *out;
    return rc;
}

int xShmLock(sqlite3_file* f, int offset, int count, int flags)
{
    return realFile(f)->pMethods->xShmLock(realFile(f), offset, count, flags);
}

void xShmBarrier(sqlite3_file* f)
{
    realFile(f)->pMethods->xShmBarrier(realFile(f));
}

int xShmUnmap(sqlite3_file* f, int deleteFlag)
{
    // Cleared before the real unmap, so that header() does not go on to read memory that is no
    // longer mapped.
    watchFile(f)->index = nullptr;
    return realFile(f)->pMethods->xShmUnmap(realFile(f), deleteFlag);
}

int xFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out)
{
    return realFile(f)->pMethods->xFetch(realFile(f), offset, amount, out);
}

int xUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* page)
{
    // A page fetched from the real file must be given back to that same file, which counts the
    // ones in use.
    return realFile(f)->pMethods->xUnfetch(realFile(f), offset, page);
}

int vOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags)
{
    WalWatchFile* file = watchFile(f);
    file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kRealOffset);
    file->index = nullptr;
    file->base.pMethods = nullptr;
    // The name is passed on as the same pointer: a sqlite3_filename has URI parameters stored
    // beyond its terminator, which a plain copy would lose.
    const int rc = g_base->xOpen(g_base, name, file->real, flags, outFlags);
    // Decided by the methods and not by rc: SQLite calls xClose even after a failed open when
    // pMethods is set, and the real file then needs its close.
    if (file->real->pMethods) {
        const int version = file->real->pMethods->iVersion;
        // The table offers no more than the real file can do. Versions are held to 1 to 3, so a
        // version 4 file gets g_methods[2] and a version 0 file g_methods[0].
        file->base.pMethods = &g_methods[(version < 1 ? 1 : version > 3 ? 3 : version) - 1];
    }
    return rc;
}

int vDelete(sqlite3_vfs*, const char* name, int syncDir)
{
    // g_base replaces our VFS as the argument here and in the calls below, since the default VFS
    // may look up its own data through it.
    return g_base->xDelete(g_base, name, syncDir);
}

int vAccess(sqlite3_vfs*, const char* name, int flags, int* out)
{
    return g_base->xAccess(g_base, name, flags, out);
}

int vFullPathname(sqlite3_vfs*, const char* name, int size, char* out)
{
    return g_base->xFullPathname(g_base, name, size, out);
}

void* vDlOpen(sqlite3_vfs*, const char* name)
{
    return g_base->xDlOpen(g_base, name);
}

void vDlError(sqlite3_vfs*, int size, char* out)
{
    g_base->xDlError(g_base, size, out);
}

void (*vDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void)
{
    return g_base->xDlSym(g_base, handle, symbol);
}

void vDlClose(sqlite3_vfs*, void* handle)
{
    g_base->xDlClose(g_base, handle);
}

int vRandomness(sqlite3_vfs*, int size, char* out)
{
    return g_base->xRandomness(g_base, size, out);
}

int vSleep(sqlite3_vfs*, int microseconds)
{
    return g_base->xSleep(g_base, microseconds);
}

int vCurrentTime(sqlite3_vfs*, double* out)
{
    return g_base->xCurrentTime(g_base, out);
}

int vGetLastError(sqlite3_vfs*, int size, char* out)
{
    return g_base->xGetLastError(g_base, size, out);
}

int vCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out)
{
    return g_base->xCurrentTimeInt64(g_base, out);
}

void registerVfs()
{
    // Null asks for the default VFS. When there is none, nothing is registered and vfsName()
    // returns null from then on, as call_once does not run this again.
    g_base = sqlite3_vfs_find(nullptr);
    if (!g_base)
        return;
    for (int version = 1; version <= 3; ++version) {
        sqlite3_io_methods& m = g_methods[version - 1];
        // Shared memory methods exist from version 2 and mapped page methods from version 3; the
        // null entries keep each table true to its version.
        m = sqlite3_io_methods{version,
                               xClose,
                               xRead,
                               xWrite,
                               xTruncate,
                               xSync,
                               xFileSize,
                               xLock,
                               xUnlock,
                               xCheckReservedLock,
                               xFileControl,
                               xSectorSize,
                               xDeviceCharacteristics,
                               version >= 2 ? xShmMap : nullptr,
                               version >= 2 ? xShmLock : nullptr,
                               version >= 2 ? xShmBarrier : nullptr,
                               version >= 2 ? xShmUnmap : nullptr,
                               version >= 3 ? xFetch : nullptr,
                               version >= 3 ? xUnfetch : nullptr};
    }
    g_vfs.iVersion = 2;
    // SQLite allocates this many bytes for a file, which must hold our struct, the padding and the
    // real file object.
    g_vfs.szOsFile = kRealOffset + g_base->szOsFile;
    g_vfs.mxPathname = g_base->mxPathname;
    g_vfs.zName = kVfsName;
    g_vfs.pAppData = nullptr;
    g_vfs.xOpen = vOpen;
    g_vfs.xDelete = vDelete;
    g_vfs.xAccess = vAccess;
    g_vfs.xFullPathname = vFullPathname;
    g_vfs.xDlOpen = vDlOpen;
    g_vfs.xDlError = vDlError;
    g_vfs.xDlSym = vDlSym;
    g_vfs.xDlClose = vDlClose;
    g_vfs.xRandomness = vRandomness;
    g_vfs.xSleep = vSleep;
    g_vfs.xCurrentTime = vCurrentTime;
    g_vfs.xGetLastError = vGetLastError;
    g_vfs.xCurrentTimeInt64 = g_base->iVersion >= 2 ? vCurrentTimeInt64 : nullptr;
    // With version 1 SQLite does not look for the 64-bit clock and uses xCurrentTime instead.
    if (!g_vfs.xCurrentTimeInt64)
        g_vfs.iVersion = 1;
    // The 0 keeps the default VFS as it is: only connections that name this one go through it.
    sqlite3_vfs_register(&g_vfs, 0);
}

bool isWatchFile(const sqlite3_file* file)
{
    // Our files are known by their method table, which lies in g_methods. Without this test a file
    // of another VFS would be cast to WalWatchFile and its bytes taken for pointers.
    return file && file->pMethods >= &g_methods[0] && file->pMethods <= &g_methods[2];
}

} // namespace

const char* WalIndexWatch::vfsName()
{
    static std::once_flag once;
    std::call_once(once, registerVfs);
    return g_base ? kVfsName : nullptr;
}

WalIndexWatch::WalIndexWatch(sqlite3* db)
{
    sqlite3_file* file = nullptr;
    // The file object belongs to the connection, so the watch must not be used once db is closed.
    // For a connection on another VFS file_ stays null.
    if (db && sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK &&
        isWatchFile(file))
        file_ = watchFile(file);
}

std::optional<WalIndexWatch::Header> WalIndexWatch::header() const
{
    // The address is a plain field that SQLite calls on the connection change, so this must not
    // run at the same time as they do. A watch that never bound also gives nullopt, just like an
    // index not yet mapped.
    if (!file_ || !file_->index)
        return std::nullopt;
    return readHeader(file_->index);
}

} // namespace varnhold
