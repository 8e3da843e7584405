/*
 * SQLite opens a file as a TFile, with the default VFS's own file object stored right behind it in
 * the same block. SQLite then calls the wrapper's method table, whose entries unwrap the inner
 * file and forward the call; xSync first raises a shared counter. Register has to run before a
 * database is opened under the new name. The counter covers every file opened through this VFS and
 * is not reset, so the syncs of a stretch of work are the difference between two readings of
 * Syncs.
 */
#pragma once
// A SQLite VFS that passes every call on to the default one and counts the syncs of its files, so a
// benchmark can print SQLite's syncs per commit next to ours. Register it once; open databases with
// the VFS name "counting".

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

namespace qm::bench
{

// Not meant to be instantiated: all state is static, because SQLite's callbacks are plain
// functions.
class TSqliteSyncCounter
{
  public:
    static void Register()
    {
        static bool registered = false;
        // Copying into fVfs a second time would overwrite the list link SQLite keeps in a
        // registered VFS.
        if (registered) return;
        fInner = sqlite3_vfs_find(nullptr);
        fVfs = *fInner;
        fVfs.zName = "counting";
        // SQLite allocates this many bytes per file, so the size must cover the wrapper and the
        // inner file behind it.
        fVfs.szOsFile = int(sizeof(TFile)) + fInner->szOsFile;
        fVfs.xOpen = &Open;
        // The 0 leaves the default VFS in place, so databases opened without the name are not
        // counted.
        sqlite3_vfs_register(&fVfs, 0);
        registered = true;
    }
    static uint64_t Syncs() { return fSyncs.load(); }

  private:
    struct TFile
    {
        // Must stay the first member: SQLite holds a TFile by a pointer to its sqlite3_file.
        sqlite3_file Base;
        sqlite3_file* Inner;
    };
    static sqlite3_file* In(sqlite3_file* aFile) { return reinterpret_cast<TFile*>(aFile)->Inner; }

    static int Open(sqlite3_vfs*, const char* aName, sqlite3_file* aFile, int aFlags, int* aOutFlags)
    {
        auto* file = reinterpret_cast<TFile*>(aFile);
        file->Inner = reinterpret_cast<sqlite3_file*>(file + 1);
        file->Base.pMethods = nullptr;
        const int rc = fInner->xOpen(fInner, aName, file->Inner, aFlags, aOutFlags);
        // SQLite calls xClose even after a failed xOpen if pMethods is set, so the wrapper gets
        // its table only when the inner file has one to forward to.
        if (file->Inner->pMethods) file->Base.pMethods = Methods();
        return rc;
    }

    static const sqlite3_io_methods* Methods()
    {
        static const sqlite3_io_methods methods = {
            3,
            [](sqlite3_file* f) { return In(f)->pMethods->xClose(In(f)); },
            [](sqlite3_file* f, void* b, int n, sqlite3_int64 o)
            { return In(f)->pMethods->xRead(In(f), b, n, o); },
            [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o)
            { return In(f)->pMethods->xWrite(In(f), b, n, o); },
            [](sqlite3_file* f, sqlite3_int64 s) { return In(f)->pMethods->xTruncate(In(f), s); },
            [](sqlite3_file* f, int flags)
            {
                fSyncs++;
                return In(f)->pMethods->xSync(In(f), flags);
            },
            [](sqlite3_file* f, sqlite3_int64* s) { return In(f)->pMethods->xFileSize(In(f), s); },
            [](sqlite3_file* f, int l) { return In(f)->pMethods->xLock(In(f), l); },
            [](sqlite3_file* f, int l) { return In(f)->pMethods->xUnlock(In(f), l); },
            [](sqlite3_file* f, int* r) { return In(f)->pMethods->xCheckReservedLock(In(f), r); },
            [](sqlite3_file* f, int op, void* a) { return In(f)->pMethods->xFileControl(In(f), op, a); },
            [](sqlite3_file* f) { return In(f)->pMethods->xSectorSize(In(f)); },
            [](sqlite3_file* f) { return In(f)->pMethods->xDeviceCharacteristics(In(f)); },
            [](sqlite3_file* f, int p, int s, int e, void volatile** m)
            { return In(f)->pMethods->xShmMap(In(f), p, s, e, m); },
            [](sqlite3_file* f, int o, int n, int fl) { return In(f)->pMethods->xShmLock(In(f), o, n, fl); },
            [](sqlite3_file* f) { In(f)->pMethods->xShmBarrier(In(f)); },
            [](sqlite3_file* f, int d) { return In(f)->pMethods->xShmUnmap(In(f), d); },
            [](sqlite3_file* f, sqlite3_int64 o, int n, void** p)
            { return In(f)->pMethods->xFetch(In(f), o, n, p); },
            [](sqlite3_file* f, sqlite3_int64 o, void* p) { return In(f)->pMethods->xUnfetch(In(f), o, p); },
        };
        return &methods;
    }

    static inline sqlite3_vfs* fInner = nullptr;
    static inline sqlite3_vfs fVfs{};
    // Atomic, since connections on different threads may sync at the same time.
    static inline std::atomic<uint64_t> fSyncs{0};
};

} // namespace qm::bench
