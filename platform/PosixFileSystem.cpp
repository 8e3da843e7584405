/*
 * Carries out file and folder operations through Linux and POSIX system calls, converting UTF-16
 * paths first and raising errno values as errors. Open turns its arguments into open flags, wraps
 * the descriptor in a PosixFile, takes the share locks and only then truncates. The share state
 * lives in the kernel as locks on the open file, so it lasts until the descriptor closes and needs
 * no table here. CreateDirectory also syncs the parent of each folder it makes, while Rename and
 * DeleteFile leave that to a call of SyncDirectory.
 */
#include "platform/PosixFileSystem.h"

#include "platform/WideStrings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

namespace qm
{

// File::CheckRead refuses offsets beyond the int64_t range, which must be the off_t range.
static_assert(std::numeric_limits<off_t>::max() == std::numeric_limits<int64_t>::max());

namespace
{

std::string Native(const std::u16string& path, std::u16string_view operation)
{
    // A system call stops reading a path at its first NUL, so a path of a, NUL, b would otherwise
    // act on the file a.
    if (path.find(u'\0') != std::u16string::npos) FileSystem::RaiseError(EINVAL, operation, path);
    return Utf16ToUtf8(path);
}

std::string NativeFolder(const std::u16string& folder, std::u16string_view operation)
{
    return folder.empty() ? std::string(".") : Native(folder, operation);
}

std::u16string WithSlash(std::u16string folder)
{
    // An empty folder stays empty: adding '/' would turn the current folder into the root.
    if (!folder.empty() && folder.back() != u'/') folder += u'/';
    return folder;
}

// The last component, ignoring a trailing '/'.
std::u16string LastComponent(const std::u16string& path)
{
    // For a/b/ end drops from 4 to 3 and start becomes 2, which gives b.
    size_t end = path.size();
    while (end > 1 && path[end - 1] == u'/')
        --end;
    size_t start = path.rfind(u'/', end == 0 ? 0 : end - 1);
    start = start == std::u16string::npos ? 0 : start + 1;
    // A path of nothing but slashes ends here: for / both end and start are 1, so the answer is /
    // itself. An empty path gives an empty name.
    if (start >= end) return path.substr(0, end);
    return path.substr(start, end - start);
}

int64_t ModifiedNs(const struct stat& st)
{
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void FillInfo(FileInfo& info, const struct stat& st)
{
    info.IsDirectory = S_ISDIR(st.st_mode);
    info.Size = info.IsDirectory ? 0 : uint64_t(st.st_size);
    // Read-only means that no write bit is set for owner, group or others: mode 0444 counts, 0464
    // does not. It does not tell whether this process may write.
    info.ReadOnly = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    info.ModifiedTime = ModifiedNs(st);
}

// ---------------------------------------------------------------------------------------------------
// Share locks

enum class LockOutcome
{
    Held,
    Conflict,
    Unsupported
};

// Sets or, with F_UNLCK, releases a lock without waiting. Returns 0 or the errno, where EAGAIN or
// EACCES means that another open is in the way.
int SetLock(int fd, short type, uint64_t offset, uint64_t length = 1)
{
    struct flock fl;
    // Clears l_pid too, which must be 0 for the F_OFD commands or the kernel answers EINVAL.
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(offset);
    fl.l_len = off_t(length);
    for (;;)
    {
        // An OFD lock belongs to the open file description, not to the process, so two opens
        // within one process conflict as well, and closing another descriptor of the same file
        // does not drop it.
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// 0 and held set when another open description holds a lock on any of the bytes.
int TestLock(int fd, uint64_t offset, uint64_t length, bool& held)
{
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    // Asks about a write lock because it conflicts with both kinds: a query for a read lock would
    // miss the markers held as F_RDLCK.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(offset);
    fl.l_len = off_t(length);
    for (;;)
    {
        if (fcntl(fd, F_OFD_GETLK, &fl) == 0)
        {
            // The kernel changes l_type to F_UNLCK when the lock could be placed, and otherwise
            // describes one that stands in its way. Locks of this same open do not count, so it
            // cannot trip over its own markers.
            held = fl.l_type != F_UNLCK;
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

bool LocksUnsupported(int error)
{
    return error == EINVAL || error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS;
}

// Announces this open by marker locks, then looks for markers of others that exclude it. If a
// shared reader holds ShareLockOpen, an exclusive open tests that byte and gets Conflict. In the
// opposite order the exclusive open holds ShareLockDenyAll, which every open tests. On Conflict or
// an error the markers may stay set, so the caller must close fd to drop them.
LockOutcome TakeShareLocks(int fd, bool fdReads, bool fdWrites, FileAccess access, FileShare share,
                           const std::u16string& path)
{
    // The guard is held for a few system calls only; the bound keeps a stopped process from
    // hanging every other open.
    const short guardType = fdWrites ? F_WRLCK : F_RDLCK;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto pause = std::chrono::microseconds(50);
    for (;;)
    {
        int rc = SetLock(fd, guardType, ShareLockGuard);
        if (rc == 0) break;
        if (LocksUnsupported(rc)) return LockOutcome::Unsupported;
        if (rc != EAGAIN && rc != EACCES) FileSystem::RaiseError(rc, u"Open (share lock)", path);
        if (std::chrono::steady_clock::now() >= deadline) return LockOutcome::Conflict;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }

    const bool writes = access != FileAccess::Read;
    // Read locks let many opens hold the same marker at once. A descriptor that cannot read can
    // take only write locks, so its markers also collide with the same markers of others, which
    // ends as Conflict.
    const short markerType = fdReads ? F_RDLCK : F_WRLCK;
    struct Marker
    {
        bool set;
        uint64_t offset;
    };
    const Marker markers[] = {
        {true, ShareLockOpen},
        {writes, ShareLockWriter},
        {share != FileShare::Shared, ShareLockDenyWrite},
        {share == FileShare::Exclusive, ShareLockDenyAll},
    };
    // The mirror image of the markers: what this open forbids is looked for among what others do,
    // and what it does among what others forbid.
    const Marker checks[] = {
        {share == FileShare::Exclusive, ShareLockOpen},
        {share != FileShare::Shared, ShareLockWriter},
        {writes, ShareLockDenyWrite},
        {true, ShareLockDenyAll},
    };

    // Neighbouring bytes are set, and tested, as one range: a range lock is a lock on each of its
    // bytes to every other open, and one call instead of up to four keeps an open cheap.
    auto eachRun = [](const Marker(&aMarkers)[4], auto&& aRun)
    {
        // Visits each run of set entries whose offsets follow one another. With consecutive
        // offsets, set, set, unset, set gives a run of length 2 at the first entry and one of
        // length 1 at the fourth.
        for (size_t i = 0; i < 4;)
        {
            if (!aMarkers[i].set)
            {
                ++i;
                continue;
            }
            size_t end = i + 1;
            while (end < 4 && aMarkers[end].set && aMarkers[end].offset == aMarkers[end - 1].offset + 1)
                ++end;
            if (!aRun(aMarkers[i].offset, uint64_t(end - i))) return;
            i = end;
        }
    };
    LockOutcome outcome = LockOutcome::Held;
    int error = 0;
    eachRun(markers,
            [&](uint64_t aOffset, uint64_t aLength)
            {
                int rc = SetLock(fd, markerType, aOffset, aLength);
                if (rc == EAGAIN || rc == EACCES)
                    outcome = LockOutcome::Conflict;
                else if (rc != 0)
                    error = rc;
                return outcome == LockOutcome::Held && !error;
            });
    if (outcome == LockOutcome::Held && !error)
        eachRun(checks,
                [&](uint64_t aOffset, uint64_t aLength)
                {
                    bool held = false;
                    int rc = TestLock(fd, aOffset, aLength, held);
                    if (rc != 0)
                        error = rc;
                    else if (held)
                        outcome = LockOutcome::Conflict;
                    return outcome == LockOutcome::Held && !error;
                });
    // Released after success, conflict and error alike, and before the raise below, so that
    // waiting opens can go on. The markers stay until the descriptor closes.
    SetLock(fd, F_UNLCK, ShareLockGuard);
    if (error) FileSystem::RaiseError(error, u"Open (share lock)", path);
    return outcome;
}

// ---------------------------------------------------------------------------------------------------

class PosixFile final : public File
{
  public:
    PosixFile(std::u16string path, std::string nativePath, int fd, FileAccess access, FileShare share)
        : File(std::move(path), access, share), fNative(std::move(nativePath)), fFd(fd)
    {
    }

    // Only once the open has succeeded: a refused open must not remove the file.
    void SetDeleteOnClose() { fDeleteOnClose = true; }

    ~PosixFile() override
    {
        try
        {
            Close();
        }
        catch (...)
        {
            // nothing sensible to do with a close error while destroying
        }
    }

    // Repeats pread until count bytes have come or the file ends, so a result below count means
    // the end of the file.
    size_t ReadAt(uint64_t offset, void* buffer, size_t count) override
    {
        CheckOpen(u"Read");
        CheckRead(offset);
        auto* out = static_cast<char*>(buffer);
        size_t done = 0;
        while (done < count)
        {
            // If 60 of 100 bytes come at offset 1000, the next turn asks for 40 bytes at 1060.
            ssize_t n = pread(fFd, out + done, count - done, off_t(offset + done));
            if (n < 0)
            {
                if (errno == EINTR) continue;
                FileSystem::RaiseError(errno, u"Read", Path());
            }
            if (n == 0) break;
            done += size_t(n);
        }
        return done;
    }

    // Returns only after all count bytes were accepted; when it raises, a leading part of them may
    // already be in the file.
    void WriteAt(uint64_t offset, const void* buffer, size_t count) override
    {
        CheckOpen(u"Write");
        CheckWrite(offset, count);
        const auto* in = static_cast<const char*>(buffer);
        size_t done = 0;
        while (done < count)
        {
            ssize_t n = pwrite(fFd, in + done, count - done, off_t(offset + done));
            if (n < 0)
            {
                if (errno == EINTR) continue;
                FileSystem::RaiseError(errno, u"Write", Path());
            }
            // Without progress the loop would never end, so a write of nothing is treated as an
            // I/O error.
            if (n == 0) FileSystem::RaiseError(EIO, u"Write", Path());
            done += size_t(n);
        }
    }

    uint64_t Size() override
    {
        CheckOpen(u"Size");
        // The size alone: a query of the file's times makes the kernel stamp the next write with a
        // fine-grained time, whose inode update every following data sync then has to write too.
        struct statx sx;
        if (statx(fFd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_SIZE, &sx) == 0)
            return uint64_t(sx.stx_size);
        // A sandbox may refuse statx itself.
        if (errno != ENOSYS && errno != EPERM) FileSystem::RaiseError(errno, u"Size", Path());
        struct stat st;
        if (fstat(fFd, &st) != 0) FileSystem::RaiseError(errno, u"Size", Path());
        return uint64_t(st.st_size);
    }

    void SetSize(uint64_t size) override
    {
        CheckOpen(u"SetSize");
        CheckSetSize(size);
        while (ftruncate(fFd, off_t(size)) != 0)
            if (errno != EINTR) FileSystem::RaiseError(errno, u"SetSize", Path());
    }

    void Sync() override
    {
        CheckOpen(u"Sync");
        while (fdatasync(fFd) != 0)
            if (errno != EINTR) FileSystem::RaiseError(errno, u"Sync", Path());
    }

    // Starts writing the dirty pages of the whole file, as offset 0 and length 0 mean up to its
    // end. It promises no durability and does not replace Sync. A closed file is ignored instead
    // of raising.
    void StartWriteBack() override
    {
        // A hint: a failure shows at the next Sync.
        if (fFd >= 0) sync_file_range(fFd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }

    // Punches a hole: the range reads as zeros afterwards and the size stays the same. A refusal
    // by MayDiscard or the file system is answered with false, not raised.
    bool DiscardRange(uint64_t offset, uint64_t length) override
    {
        CheckOpen(u"DiscardRange");
        if (!MayDiscard(offset, length)) return false;
        return fallocate(fFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(offset), off_t(length)) == 0;
    }

    void Close() override
    {
        if (fFd < 0) return;
        int fd = fFd;
        // Cleared first, so that a second Close, or the destructor after a Close that raised, does
        // nothing and cannot close a descriptor number that was given out again.
        fFd = -1;
        if (fDeleteOnClose)
        {
            // Only while the name still means this file: it may have been renamed or replaced.
            struct stat mine, named;
            // Device and inode together identify a file. The test comes before close because an
            // open descriptor keeps the inode number from being reused for another file.
            if (fstat(fd, &mine) == 0 && stat(fNative.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
                mine.st_ino == named.st_ino)
                unlink(fNative.c_str());
        }
        // Linux releases the descriptor even when close fails, so it is never retried.
        if (close(fd) != 0 && errno != EINTR) FileSystem::RaiseError(errno, u"Close", Path());
    }

  private:
    void CheckOpen(std::u16string_view operation)
    {
        if (fFd < 0) FileSystem::RaiseError(EBADF, operation, Path());
    }

    std::string fNative;
    int fFd;
    bool fDeleteOnClose = false;
};

// Retries when a signal interrupts open; on failure it returns -1 with errno set for the caller.
// The mode counts only when a file is created and is reduced by the umask.
int OpenRetry(const char* path, int flags, mode_t mode = 0666)
{
    for (;;)
    {
        int fd = open(path, flags, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

} // namespace

PosixFileSystem& PosixFileSystem::Instance()
{
    static PosixFileSystem instance;
    return instance;
}

std::unique_ptr<File> PosixFileSystem::Open(const std::u16string& path, FileAccess access, FileShare share,
                                            FileDisposition disposition, uint32_t flags)
{
    const std::string native = Native(path, u"Open");
    const bool truncates =
        disposition == FileDisposition::CreateAlways || disposition == FileDisposition::TruncateExisting;
    if (truncates && access == FileAccess::Read) RaiseError(EINVAL, u"Open", path);

    // O_CLOEXEC keeps the descriptor, and with it the locks of this open, from passing to programs
    // started by exec.
    int oflags = O_CLOEXEC;
    switch (disposition)
    {
    case FileDisposition::CreateNew:
        oflags |= O_CREAT | O_EXCL;
        break;
    // O_TRUNC is not used here: open itself would empty the file before the share locks could
    // refuse.
    case FileDisposition::CreateAlways:
    case FileDisposition::OpenAlways:
        oflags |= O_CREAT;
        break;
    case FileDisposition::OpenExisting:
    case FileDisposition::TruncateExisting:
        break;
    }
    if ((flags & FileFlags::WriteThrough) && access != FileAccess::Read) oflags |= O_DSYNC;

    // These describe the descriptor, not the access asked for: a write-only open may get a
    // readable one below, and the lock types depend on that.
    bool fdReads = access != FileAccess::Write;
    bool fdWrites = access != FileAccess::Read;
    int fd;
    if (access == FileAccess::Write)
    {
        // A readable descriptor can hold the shared marker locks.
        fd = OpenRetry(native.c_str(), oflags | O_RDWR);
        if (fd >= 0)
            fdReads = true;
        else if (errno == EACCES)
            fd = OpenRetry(native.c_str(), oflags | O_WRONLY);
    }
    else
        fd = OpenRetry(native.c_str(), oflags | (access == FileAccess::Read ? O_RDONLY : O_RDWR));
    if (fd < 0) RaiseError(errno, u"Open", path);

    // From here on the file object owns fd, so each raise below closes it.
    auto file = std::make_unique<PosixFile>(path, native, fd, access, share);
    struct stat st;
    if (fstat(fd, &st) != 0) RaiseError(errno, u"Open", path);
    if (S_ISDIR(st.st_mode)) RaiseError(EISDIR, u"Open", path);

    if (TakeShareLocks(fd, fdReads, fdWrites, access, share, path) == LockOutcome::Conflict)
        RaiseSharingViolation(path); // file's destructor closes fd, which drops its locks

    // A file just created is empty already: truncating it anyway would only wait on the file
    // system's journal for a change to nothing. The size is read under the share locks.
    if (truncates && (st.st_size != 0 || file->Size() != 0)) file->SetSize(0);
    if (flags & FileFlags::RandomAccess) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    if (flags & FileFlags::DeleteOnClose) file->SetDeleteOnClose();
    return file;
}

std::unique_ptr<File> PosixFileSystem::CreateTempFile(const std::u16string& folder,
                                                      const std::u16string& namePrefix)
{
    const std::u16string dir = WithSlash(folder.empty() ? TempFolder() : folder);
    const std::u16string shown = dir + namePrefix + u"(temporary)";
    const std::string nativeDir = Native(dir, u"CreateTempFile");
    // O_TMPFILE creates a file without a name in the folder, so it vanishes when the descriptor
    // closes, also if the process dies.
    int fd = OpenRetry(nativeDir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return std::make_unique<PosixFile>(shown, std::string(), fd, FileAccess::ReadWrite,
                                           FileShare::Exclusive);
    // No O_TMPFILE here (old kernel or a file system without it): a random name, removed at once.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) RaiseError(errno, u"CreateTempFile", dir);
    const std::string prefix = nativeDir + Native(namePrefix, u"CreateTempFile");
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        uint8_t random[12];
        if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random))
            RaiseError(errno ? errno : EIO, u"CreateTempFile", dir);
        std::string name = prefix;
        static const char hex[] = "0123456789abcdef";
        for (uint8_t b : random)
        {
            // Each byte gives two digits, 0xA7 becoming a7, so the 12 bytes add 24 digits to the
            // name.
            name += hex[b >> 4];
            name += hex[b & 15];
        }
        name += ".tmp";
        fd = OpenRetry(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
        {
            if (errno == EEXIST) continue;
            RaiseError(errno, u"CreateTempFile", dir);
        }
        unlink(name.c_str());
        return std::make_unique<PosixFile>(shown, std::string(), fd, FileAccess::ReadWrite,
                                           FileShare::Exclusive);
    }
    RaiseError(EEXIST, u"CreateTempFile", dir);
}

void PosixFileSystem::DeleteFile(const std::u16string& path)
{
    if (unlink(Native(path, u"DeleteFile").c_str()) != 0) RaiseError(errno, u"DeleteFile", path);
}

void PosixFileSystem::Rename(const std::u16string& from, const std::u16string& to, bool replace)
{
    const std::string nativeFrom = Native(from, u"Rename");
    const std::string nativeTo = Native(to, u"Rename");
    if (replace)
    {
        if (rename(nativeFrom.c_str(), nativeTo.c_str()) != 0) RaiseError(errno, u"Rename", from, to);
        return;
    }
    // The kernel does the check and the rename as one step; an existing target gives EEXIST, which
    // is raised below.
    if (renameat2(AT_FDCWD, nativeFrom.c_str(), AT_FDCWD, nativeTo.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS) RaiseError(errno, u"Rename", from, to);
    // The file system cannot refuse the replace itself.
    struct stat st;
    // lstat rather than stat, so that a dangling link at the target counts as existing too.
    if (lstat(nativeTo.c_str(), &st) == 0) RaiseError(EEXIST, u"Rename", from, to);
    if (rename(nativeFrom.c_str(), nativeTo.c_str()) != 0) RaiseError(errno, u"Rename", from, to);
}

namespace
{

// 0 when the path is there; ENOENT for "not there"; another errno for a real failure.
int StatPath(const std::string& native, struct stat& st)
{
    if (stat(native.c_str(), &st) == 0) return 0;
    // ENOTDIR means that a parent in the path is a file, as in a.txt/b; nothing can exist there,
    // so it counts as not there.
    return errno == ENOTDIR ? ENOENT : errno;
}

} // namespace

// stat follows links, so a dangling link answers false, and anything that is not a folder, such as
// a pipe or device, answers true.
bool PosixFileSystem::FileExists(const std::u16string& path)
{
    struct stat st;
    int rc = StatPath(Native(path, u"FileExists"), st);
    if (rc == ENOENT) return false;
    if (rc != 0) RaiseError(rc, u"FileExists", path);
    return !S_ISDIR(st.st_mode);
}

bool PosixFileSystem::DirectoryExists(const std::u16string& path)
{
    struct stat st;
    int rc = StatPath(NativeFolder(path, u"DirectoryExists"), st);
    if (rc == ENOENT) return false;
    if (rc != 0) RaiseError(rc, u"DirectoryExists", path);
    return S_ISDIR(st.st_mode);
}

// lstat comes first to tell whether the path is a link; for a link, stat then replaces st with the
// target's data. When the answer is false, info is left untouched.
bool PosixFileSystem::GetFileInfo(const std::u16string& path, FileInfo& info)
{
    const std::string native = Native(path, u"GetFileInfo");
    struct stat st;
    if (lstat(native.c_str(), &st) != 0)
    {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        RaiseError(errno, u"GetFileInfo", path);
    }
    info = FileInfo();
    info.Name = LastComponent(path);
    info.IsSymlink = S_ISLNK(st.st_mode);
    if (info.IsSymlink && stat(native.c_str(), &st) != 0)
    {
        info.ModifiedTime = ModifiedNs(st); // a dangling link: only the link itself is known
        return true;
    }
    FillInfo(info, st);
    return true;
}

// Creates missing parents as well. For a/b the prefixes are a and then a/b; each new folder is
// followed by a sync of its parent, first the current folder, then a/.
void PosixFileSystem::CreateDirectory(const std::u16string& path)
{
    if (path.empty()) RaiseError(ENOENT, u"CreateDirectory", path);
    const std::string native = Native(path, u"CreateDirectory");
    size_t pos = 0;
    while (pos < native.size())
    {
        size_t end = native.find('/', pos);
        if (end == std::string::npos) end = native.size();
        if (end > pos)
        {
            const std::string prefix = native.substr(0, end);
            struct stat st;
            if (stat(prefix.c_str(), &st) == 0)
            {
                if (!S_ISDIR(st.st_mode)) RaiseError(ENOTDIR, u"CreateDirectory", path);
            }
            else if (mkdir(prefix.c_str(), 0777) == 0)
            {
                size_t slash = prefix.rfind('/');
                std::u16string parent =
                    slash == std::string::npos ? std::u16string() : Utf8ToUtf16(prefix.substr(0, slash + 1));
                // Makes the new entry in the parent durable; syncing the new folder itself would
                // not be sure to store its name.
                SyncDirectory(parent);
            }
            else if (errno != EEXIST)
                RaiseError(errno, u"CreateDirectory", path);
        }
        pos = end + 1;
    }
}

namespace
{

class DirHandle
{
  public:
    explicit DirHandle(DIR* dir) : fDir(dir) {}
    ~DirHandle()
    {
        if (fDir) closedir(fDir);
    }
    DIR* get() const { return fDir; }

  private:
    DIR* fDir;
};

// Calls visit(name) for each entry except "." and ".."; false when the folder is missing.
template <typename Visit>
bool ScanFolder(const std::u16string& folder, std::u16string_view operation, bool missingIsError, Visit visit)
{
    const std::string native = NativeFolder(folder, operation);
    DirHandle dir(opendir(native.c_str()));
    if (!dir.get())
    {
        if ((errno == ENOENT || errno == ENOTDIR) && !missingIsError) return false;
        FileSystem::RaiseError(errno, operation, folder);
    }
    for (;;)
    {
        // readdir returns null both at the end and on failure. Only errno tells them apart, and
        // the end leaves it as it was, so it must be 0 before the call.
        errno = 0;
        struct dirent* entry = readdir(dir.get());
        if (!entry)
        {
            if (errno != 0) FileSystem::RaiseError(errno, operation, folder);
            return true;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        // The visitor gets the folder's descriptor too, so it can look up the entry in the open
        // folder even if the path is renamed meanwhile. False from it ends the scan early.
        if (!visit(dirfd(dir.get()), entry->d_name)) return true;
    }
}

} // namespace

std::vector<FileInfo> PosixFileSystem::ListDirectory(const std::u16string& folder)
{
    std::vector<FileInfo> result;
    ScanFolder(folder, u"ListDirectory", true,
               [&](int dirFd, const char* name)
               {
                   struct stat st;
                   if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                       return true; // removed while listing
                   FileInfo info;
                   info.Name = Utf8ToUtf16(name);
                   info.IsSymlink = S_ISLNK(st.st_mode);
                   if (info.IsSymlink && fstatat(dirFd, name, &st, 0) != 0)
                       info.ModifiedTime = ModifiedNs(st);
                   else
                       FillInfo(info, st);
                   result.push_back(std::move(info));
                   return true;
               });
    // readdir delivers entries in no fixed order; sorting by UTF-16 code units makes the result
    // repeatable and puts B before a.
    std::sort(result.begin(), result.end(),
              [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
    return result;
}

std::optional<std::u16string> PosixFileSystem::FindName(const std::u16string& folder,
                                                        const std::u16string& name)
{
    if (name.empty() || name.find(u'/') != std::u16string::npos) return std::nullopt;
    struct stat st;
    if (lstat(Native(WithSlash(folder) + name, u"FindName").c_str(), &st) == 0) return name;
    std::optional<std::u16string> found;
    ScanFolder(folder, u"FindName", false,
               [&](int, const char* entryName)
               {
                   std::u16string candidate = Utf8ToUtf16(entryName);
                   // Among several matches, such as Readme and README, the smallest by code unit
                   // is taken (README), so the answer does not depend on the order of readdir.
                   if (NamesEqualIgnoreCase(candidate, name) && (!found || candidate < *found))
                       found = std::move(candidate);
                   return true;
               });
    return found;
}

std::u16string PosixFileSystem::TempFolder()
{
    const char* dir = std::getenv("TMPDIR");
    if (dir && *dir) return WithSlash(Utf8ToUtf16(dir));
    return u"/tmp/";
}

uint64_t PosixFileSystem::FreeSpace(const std::u16string& folder)
{
    struct statvfs vfs;
    if (statvfs(NativeFolder(folder, u"FreeSpace").c_str(), &vfs) != 0)
        RaiseError(errno, u"FreeSpace", folder);
    // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
    // of f_frsize: 1000 blocks of 4096 give 4096000 bytes.
    return uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
}

uint64_t PosixFileSystem::MaxFileSize(const std::u16string& folder)
{
    // pathconf returns -1 both for an error and for no limit; errno set to 0 beforehand tells them
    // apart.
    errno = 0;
    long bits = pathconf(NativeFolder(folder, u"MaxFileSize").c_str(), _PC_FILESIZEBITS);
    if (bits < 0)
    {
        if (errno != 0) RaiseError(errno, u"MaxFileSize", folder);
        return ShareLockBase; // no limit known
    }
    if (bits <= 1) return 0;
    if (bits > 63) return ShareLockBase;
    // bits includes the sign bit: 32 gives at most 2^31 - 1 = 2147483647. The returns above keep
    // the shift between 1 and 62, and the result never passes ShareLockBase.
    return std::min<uint64_t>((uint64_t(1) << (bits - 1)) - 1, ShareLockBase);
}

void PosixFileSystem::SyncDirectory(const std::u16string& folder)
{
    const std::string native = NativeFolder(folder, u"SyncDirectory");
    int fd = OpenRetry(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) RaiseError(errno, u"SyncDirectory", folder);
    int rc = 0;
    while ((rc = fsync(fd)) != 0 && errno == EINTR)
    {
    }
    // Saved because close may change errno.
    int error = errno;
    close(fd);
    // Some file systems cannot sync a folder (EINVAL): their names are as durable as they get.
    if (rc != 0 && error != EINVAL) RaiseError(error, u"SyncDirectory", folder);
}

} // namespace qm
