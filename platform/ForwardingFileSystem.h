#pragma once
// A file system and a file that pass every call on to another one, for wrappers that watch or hold
// back a few calls (counting syncs, gating reads, hooking writes) and override only those.

#include "platform/FileSystem.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm
{

class ForwardingFile : public File
{
  public:
    explicit ForwardingFile(std::unique_ptr<File> aInner)
        : File(aInner->Path(), aInner->Access(), aInner->Share()), fInner(std::move(aInner))
    {
    }

    size_t ReadAt(uint64_t aOffset, void* aBuffer, size_t aCount) override
    {
        return fInner->ReadAt(aOffset, aBuffer, aCount);
    }
    void WriteAt(uint64_t aOffset, const void* aBuffer, size_t aCount) override
    {
        fInner->WriteAt(aOffset, aBuffer, aCount);
    }
    uint64_t Size() override { return fInner->Size(); }
    void SetSize(uint64_t aSize) override { fInner->SetSize(aSize); }
    void Sync() override { fInner->Sync(); }
    void StartWriteBack() override { fInner->StartWriteBack(); }
    bool DiscardRange(uint64_t aOffset, uint64_t aLength) override
    {
        return fInner->DiscardRange(aOffset, aLength);
    }
    void Close() override { fInner->Close(); }

  protected:
    std::unique_ptr<File> fInner;
};

class ForwardingFileSystem : public FileSystem
{
  public:
    explicit ForwardingFileSystem(FileSystem& aInner) : fInner(aInner) {}
    // A wrapper of a wrapper is made from it as a FileSystem: a copy would forward past it.
    ForwardingFileSystem(const ForwardingFileSystem&) = delete;
    ForwardingFileSystem& operator=(const ForwardingFileSystem&) = delete;

    std::unique_ptr<File> Open(const std::u16string& aPath, FileAccess aAccess, FileShare aShare,
                               FileDisposition aDisposition, uint32_t aFlags) override
    {
        return fInner.Open(aPath, aAccess, aShare, aDisposition, aFlags);
    }
    std::unique_ptr<File> CreateTempFile(const std::u16string& aFolder,
                                         const std::u16string& aPrefix) override
    {
        return fInner.CreateTempFile(aFolder, aPrefix);
    }
    void DeleteFile(const std::u16string& aPath) override { fInner.DeleteFile(aPath); }
    void Rename(const std::u16string& aFrom, const std::u16string& aTo, bool aReplace) override
    {
        fInner.Rename(aFrom, aTo, aReplace);
    }
    bool FileExists(const std::u16string& aPath) override { return fInner.FileExists(aPath); }
    bool DirectoryExists(const std::u16string& aPath) override { return fInner.DirectoryExists(aPath); }
    bool GetFileInfo(const std::u16string& aPath, FileInfo& aInfo) override
    {
        return fInner.GetFileInfo(aPath, aInfo);
    }
    void CreateDirectory(const std::u16string& aPath) override { fInner.CreateDirectory(aPath); }
    std::vector<FileInfo> ListDirectory(const std::u16string& aFolder) override
    {
        return fInner.ListDirectory(aFolder);
    }
    // The inner file system's own look-up: the default one lists the whole folder on a miss.
    std::optional<std::u16string> FindName(const std::u16string& aFolder,
                                           const std::u16string& aName) override
    {
        return fInner.FindName(aFolder, aName);
    }
    std::u16string TempFolder() override { return fInner.TempFolder(); }
    uint64_t FreeSpace(const std::u16string& aFolder) override { return fInner.FreeSpace(aFolder); }
    uint64_t MaxFileSize(const std::u16string& aFolder) override { return fInner.MaxFileSize(aFolder); }
    void SyncDirectory(const std::u16string& aFolder) override { fInner.SyncDirectory(aFolder); }

  protected:
    FileSystem& fInner;
};

} // namespace qm
