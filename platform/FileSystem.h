#pragma once
// The one file-system interface of the engine. Every file the engine touches is opened, read,
// written, synced, listed, renamed and deleted through a FileSystem; nothing else calls POSIX file
// functions. The default instance is the POSIX one (PosixFileSystem.h); tests install the in-memory
// TestFileSystem (TestFileSystem.h), which can fail calls and simulate a power cut.
//
// Conventions
// - Paths are UTF-16 and use '/'. Folder paths carry a trailing '/'; routines that take a folder
//   accept it with or without one. An empty folder means the current directory.
// - Every failure raises EOSError whose ErrorCode() is the errno value and whose message names the
//   operation and the path, e.g. `Open ("/db/qzsc.qm1"): No such file or directory`.
//   A refused share mode raises ESharingViolation (ErrorCode() == EBUSY).
// - Names are case-sensitive on disk; FindName and ResolvePathCase find a name regardless of case,
//   as table and journal names are looked up.
//
// Durability contract (what survives a power cut)
// - File data, including size changes, is durable once File::Sync returns. A write through a file
//   opened with FileFlags::WriteThrough is durable when WriteAt returns (SetSize still needs Sync).
// - Names are durable once SyncDirectory of the folder holding them returns: the creation of a file,
//   a rename (sync both folders when it crosses folders) and a delete. Syncing a file does not make
//   its name durable.
// - CreateDirectory is durable when it returns (it syncs the parent of every folder it makes).
// - Temporary files (CreateTempFile, FileFlags::DeleteOnClose) never survive.

#include "platform/Exceptions.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

// A share mode refused the open: another open of the file (in this process or another) conflicts.
QM_DECLARE_EXCEPTION(ESharingViolation, EOSError)

enum class FileAccess : uint8_t
{
    Read,
    Write,
    ReadWrite,
};

// What other opens of the same file may do while this one is open.
enum class FileShare : uint8_t
{
    Exclusive, // nobody else may open the file
    ShareRead, // others may open it for reading only
    Shared,    // others may open it for reading and writing
};

enum class FileDisposition : uint8_t
{
    CreateNew,        // create; fail with EEXIST when it exists
    CreateAlways,     // create, or truncate an existing file to 0
    OpenExisting,     // open; fail with ENOENT when missing
    OpenAlways,       // open, or create when missing
    TruncateExisting, // open and truncate to 0; fail with ENOENT when missing
};

namespace FileFlags
{
constexpr uint32_t None = 0;
constexpr uint32_t WriteThrough = 1;  // every write reaches stable storage before WriteAt returns
constexpr uint32_t DeleteOnClose = 2; // the name is removed when this handle closes
constexpr uint32_t Temporary = 4;     // short-lived data; a hint
constexpr uint32_t RandomAccess = 8;  // no read-ahead; a hint
} // namespace FileFlags

// Share modes are open-file-description byte-range locks (fcntl F_OFD_SETLK), held for the life of
// the open on single bytes far beyond any real data. Layout, from ShareLockBase:
//   +0  guard             held (exclusive) only while an open checks and sets its locks
//   +1  "open"            shared lock held by every open
//   +2  "open for writing" held by opens with write access
//   +3  "denies writers"  held by Exclusive and ShareRead opens
//   +4  "denies everyone" held by Exclusive opens
// An open fails with ESharingViolation when: it is Exclusive and "open" is held by another; it is
// ShareRead and "open for writing" is held; it writes and "denies writers" is held; or "denies
// everyone" is held. These are exactly the rules of access × share mode of the Windows platform.
// File data can never reach this area: sizes and offsets at or beyond ShareLockBase are refused.
constexpr uint64_t ShareLockBase = uint64_t(1) << 62;
constexpr uint64_t ShareLockGuard = ShareLockBase + 0;
constexpr uint64_t ShareLockOpen = ShareLockBase + 1;
constexpr uint64_t ShareLockWriter = ShareLockBase + 2;
constexpr uint64_t ShareLockDenyWrite = ShareLockBase + 3;
constexpr uint64_t ShareLockDenyAll = ShareLockBase + 4;

// The sharing rule itself: true when an open with (access, share) may coexist with another open
// with (otherAccess, otherShare). Symmetric.
bool SharesCompatible(FileAccess access, FileShare share, FileAccess otherAccess, FileShare otherShare);

struct FileInfo
{
    std::u16string Name; // the name inside its folder, as stored on disk
    uint64_t Size = 0;   // bytes; 0 for folders
    bool IsDirectory = false;
    bool IsSymlink = false;   // the entry itself is a symbolic link (size and kind are its target's)
    bool ReadOnly = false;    // nobody has write permission
    int64_t ModifiedTime = 0; // last write, nanoseconds since 1970-01-01 UTC
};

// An open file. Positioned I/O only; safe to use from several threads at once, except Close.
class File
{
  public:
    virtual ~File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Reads up to count bytes at offset; fewer only at the end of the file.
    virtual size_t ReadAt(uint64_t offset, void* buffer, size_t count) = 0;
    // Writes all count bytes at offset, extending the file as needed.
    virtual void WriteAt(uint64_t offset, const void* buffer, size_t count) = 0;
    virtual uint64_t Size() = 0;
    // Truncates or extends (with zeros) to size bytes.
    virtual void SetSize(uint64_t size) = 0;
    // Makes the file's data and size durable.
    virtual void Sync() = 0;
    // Starts writing what was written so far to the disk and returns at once: a later Sync then has
    // less to wait for. Durable only after that Sync; a hint where the file system cannot do it.
    virtual void StartWriteBack() {}
    // Gives back the disk space of a range, which then reads as zeros; the size is unchanged.
    // Best effort: false when the file system cannot do it (the data then stays as it was).
    virtual bool DiscardRange(uint64_t offset, uint64_t length) = 0;
    // Releases the handle and its share locks. Further calls raise EBADF; a second Close does nothing.
    virtual void Close() = 0;

    // ReadAt that raises EIO ("short read") when fewer than count bytes are there.
    void ReadExactAt(uint64_t offset, void* buffer, size_t count);

    const std::u16string& Path() const noexcept { return fPath; }
    FileAccess Access() const noexcept { return fAccess; }
    FileShare Share() const noexcept { return fShare; }

  protected:
    File(std::u16string path, FileAccess access, FileShare share)
        : fPath(std::move(path)), fAccess(access), fShare(share)
    {
    }

    // Argument checks every implementation makes, raising what the POSIX calls would: EBADF for the
    // wrong access, EINVAL for a read beyond the largest offset, EFBIG for data or a size reaching the
    // share-lock area.
    void CheckRead(uint64_t offset) const;
    void CheckWrite(uint64_t offset, size_t count) const;
    void CheckSetSize(uint64_t size) const;
    // False for a DiscardRange that may not touch the file: a read-only handle, an empty range, or one
    // reaching the share-lock area.
    bool MayDiscard(uint64_t offset, uint64_t length) const;

  private:
    std::u16string fPath;
    FileAccess fAccess;
    FileShare fShare;
};

class FileSystem
{
  public:
    virtual ~FileSystem() = default;

    virtual std::unique_ptr<File> Open(const std::u16string& path, FileAccess access, FileShare share,
                                       FileDisposition disposition, uint32_t flags = FileFlags::None) = 0;
    // An anonymous read-write file in folder (TempFolder() when empty) that no other process can open
    // by name and that vanishes when closed. namePrefix is used only where the file must briefly have
    // a name (the name then ends in random characters and is removed at once).
    virtual std::unique_ptr<File> CreateTempFile(const std::u16string& folder = {},
                                                 const std::u16string& namePrefix = {}) = 0;

    virtual void DeleteFile(const std::u16string& path) = 0;
    // Renames a file or folder. Without replace an existing target fails with EEXIST.
    virtual void Rename(const std::u16string& from, const std::u16string& to, bool replace) = 0;
    // True for an existing file that is not a folder. Errors other than "not there" raise.
    virtual bool FileExists(const std::u16string& path) = 0;
    virtual bool DirectoryExists(const std::u16string& path) = 0;
    // False when nothing is there; errors other than "not there" raise.
    virtual bool GetFileInfo(const std::u16string& path, FileInfo& info) = 0;
    // Creates the folder and every missing parent; an existing folder is fine.
    virtual void CreateDirectory(const std::u16string& path) = 0;
    // Entries of a folder without "." and "..", sorted by name (code-unit order).
    virtual std::vector<FileInfo> ListDirectory(const std::u16string& folder) = 0;
    // The name as stored in folder that equals name regardless of case: the exact name when it
    // exists, else the first match in code-unit order; nothing when there is none or the folder is
    // missing.
    virtual std::optional<std::u16string> FindName(const std::u16string& folder, const std::u16string& name);
    // The folder for temporary files: $TMPDIR, else "/tmp/"; always with a trailing '/'.
    virtual std::u16string TempFolder() = 0;
    // Bytes available to this process on the volume of folder.
    virtual uint64_t FreeSpace(const std::u16string& folder) = 0;
    // Largest file size the volume of folder supports (never above ShareLockBase).
    virtual uint64_t MaxFileSize(const std::u16string& folder) = 0;
    // Makes the names in folder (creations, renames, deletes) durable.
    virtual void SyncDirectory(const std::u16string& folder) = 0;

    // path with each existing component replaced by its name on disk (FindName); from the first
    // component that is not found on, the rest is kept as given.
    std::u16string ResolvePathCase(const std::u16string& path);

    // Equal file names regardless of case (simple case folding of each code point).
    static bool NamesEqualIgnoreCase(std::u16string_view a, std::u16string_view b);
    // Order of names by the same folding (code points compared after it): 0 exactly when
    // NamesEqualIgnoreCase, so a sorted list of names holds one entry per file.
    static int CompareNamesIgnoreCase(std::u16string_view a, std::u16string_view b);
    // The system's text for an errno value.
    static std::u16string ErrorText(uint32_t errorCode);
    // Raise EOSError with the message "operation ("path"): text" (both paths for two).
    [[noreturn]] static void RaiseError(int errorCode, std::u16string_view operation,
                                        std::u16string_view path);
    [[noreturn]] static void RaiseError(int errorCode, std::u16string_view operation,
                                        std::u16string_view path, std::u16string_view path2);
    [[noreturn]] static void RaiseSharingViolation(std::u16string_view path);
};

// The process-wide file system: the POSIX one unless replaced.
FileSystem& DefaultFileSystem();
// Installs fs as the default (nullptr restores the POSIX one) and returns the previous default.
// The caller keeps fs alive while it is installed.
FileSystem* SetDefaultFileSystem(FileSystem* fs);

// Installs a file system for the life of a scope (tests).
class ScopedDefaultFileSystem
{
  public:
    explicit ScopedDefaultFileSystem(FileSystem& fs) : fPrevious(SetDefaultFileSystem(&fs)) {}
    ~ScopedDefaultFileSystem() { SetDefaultFileSystem(fPrevious); }
    ScopedDefaultFileSystem(const ScopedDefaultFileSystem&) = delete;
    ScopedDefaultFileSystem& operator=(const ScopedDefaultFileSystem&) = delete;

  private:
    FileSystem* fPrevious;
};

} // namespace qm
