#pragma once
// The POSIX file system: the process's default FileSystem.
//
// Share modes are the OFD byte-range locks laid out in FileSystem.h. An open takes the guard byte,
// sets its own marker locks, then checks for conflicting markers of other opens and releases the
// guard; a conflict closes the new descriptor (which drops its locks) and raises ESharingViolation.
// Setting before checking means two racing opens can never both succeed; the guard makes sure that
// one of them does. Limits of the scheme:
// - The guard needs a write lock, which a descriptor opened for reading only cannot take; such opens
//   use a read lock on the guard, so two racing conflicting read-only opens may both fail (never
//   both succeed). A write-only open uses a read-write descriptor when the file is readable.
// - On a file system without OFD locks (fcntl answers EINVAL, ENOLCK or EOPNOTSUPP) files open
//   without share checks.
// - Deleting or renaming a file that is open is allowed, as POSIX does.
// - Truncating dispositions (CreateAlways, TruncateExisting) need write access (EINVAL otherwise);
//   they truncate only after the share check passed, so a refused open leaves the data alone.

#include "platform/FileSystem.h"

namespace qm
{

class PosixFileSystem final : public FileSystem
{
  public:
    static PosixFileSystem& Instance();

    std::unique_ptr<File> Open(const std::u16string& path, FileAccess access, FileShare share,
                               FileDisposition disposition, uint32_t flags = FileFlags::None) override;
    std::unique_ptr<File> CreateTempFile(const std::u16string& folder = {},
                                         const std::u16string& namePrefix = {}) override;
    void DeleteFile(const std::u16string& path) override;
    void Rename(const std::u16string& from, const std::u16string& to, bool replace) override;
    bool FileExists(const std::u16string& path) override;
    bool DirectoryExists(const std::u16string& path) override;
    bool GetFileInfo(const std::u16string& path, FileInfo& info) override;
    void CreateDirectory(const std::u16string& path) override;
    std::vector<FileInfo> ListDirectory(const std::u16string& folder) override;
    std::optional<std::u16string> FindName(const std::u16string& folder, const std::u16string& name) override;
    std::u16string TempFolder() override;
    uint64_t FreeSpace(const std::u16string& folder) override;
    uint64_t MaxFileSize(const std::u16string& folder) override;
    void SyncDirectory(const std::u16string& folder) override;
};

} // namespace qm
