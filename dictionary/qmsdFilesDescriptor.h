#pragma once
// The files of a table: file 0, the main file, and further files named by an extension added to the
// table's name, each with its block size and growth. Descriptors that keep data in a file refer to it
// by number and follow insertions, moves and removals through file-change notifications.

#include "dictionary/qmsdDictionaryItem.h"
#include "foundation/qmllList.h"
#include "foundation/qmllTypes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

class TqmFileDescriptor;
class TqmFilesDescriptor;

// Class record of the file family: its virtual constructor.
class TqmFileDescriptorClassInfo : public TqmClassInfo
{
  public:
    using TCreate = TqmFileDescriptor* (*)(TqmPersistent* aParent, const std::u16string& aExtension);
    TqmFileDescriptorClassInfo(const char16_t* aName, TqmClass aParent, TCreate aCreate,
                               TStringList** aFamilyRegistry = nullptr)
        : TqmClassInfo(aName, aParent, aFamilyRegistry), Create(aCreate)
    {
    }
    const TCreate Create;
};

// Class record of the files family: its virtual constructor.
class TqmFilesDescriptorClassInfo : public TqmClassInfo
{
  public:
    using TCreate = TqmFilesDescriptor* (*)(TqmPersistent* aParent);
    TqmFilesDescriptorClassInfo(const char16_t* aName, TqmClass aParent, TCreate aCreate,
                                TStringList** aFamilyRegistry = nullptr)
        : TqmClassInfo(aName, aParent, aFamilyRegistry), Create(aCreate)
    {
    }
    const TCreate Create;
};

// The usable bytes of a block of aBlockSize in the data dictionary aDictionary (a server dictionary
// keeps room for encryption and headers). Installed by the data dictionary's unit; without it a block
// is usable whole.
using TqmUsableBlockSizeHook = uint32_t (*)(TqmDictionaryItem* aDictionary, TqmBlockSize aBlockSize);
// Answers the hook it replaces.
TqmUsableBlockSizeHook qmSetUsableBlockSizeHook(TqmUsableBlockSizeHook aHook);

class TqmFileDescriptor : public TqmDictionaryItem
{
    QM_CLASS(TqmFileDescriptor)

  public:
    // Initial size 4 blocks, growth 1 block, 4 KB blocks.
    TqmFileDescriptor(TqmPersistent* aParent, const std::u16string& aExtension);

    const std::u16string& Extension() const { return fdExtension; }
    int32_t Number() const { return fdNumber; }
    const std::u16string& Desc() const { return fdDesc; }
    void SetDesc(const std::u16string& aValue) { fdDesc = aValue; }
    int32_t InitialSize() const { return fdInitialSize; }
    void SetInitialSize(int32_t aValue) { fdInitialSize = aValue; }
    int32_t GrowSize() const { return fdGrowSize; }
    void SetGrowSize(int32_t aValue) { fdGrowSize = aValue; }
    TqmBlockSize BlockSize() const { return fdBlockSize; }
    // Asks CheckReadOnly when the size changes.
    void SetBlockSize(TqmBlockSize aValue);
    int32_t BlockSizeBytes() const { return int32_t(qmBlockSizeBytes(fdBlockSize)); }
    // One of 4096, 8192, 16384, 32768 and 65536; anything else raises 10004.
    void SetBlockSizeBytes(int32_t aValue);
    // The bytes of a block that data may use; raises 8712 outside a data dictionary.
    uint32_t UsableBlockSize() const;

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    friend class TqmFilesDescriptor;

    std::u16string fdExtension;
    std::u16string fdDesc;
    TqmBlockSize fdBlockSize = qmbs4k;
    int32_t fdInitialSize = 4;
    int32_t fdGrowSize = 1;
    int32_t fdNumber = 0;
};

class TqmFilesDescriptor : public TqmDictionaryItem
{
    QM_CLASS(TqmFilesDescriptor)

  public:
    explicit TqmFilesDescriptor(TqmPersistent* aParent);
    ~TqmFilesDescriptor() override;
    // Frees the files, which may refuse (keeping this descriptor alive).
    void BeforeDestruction() override;

    int32_t FileCount() const { return int32_t(fidFiles.size()); }
    TqmFileDescriptor* FileDescriptor(int32_t aIndex) const { return fidFiles.at(size_t(aIndex)); }

    // Appends a file (aClass nil: TqmFileDescriptor). The first file has no extension, every later one
    // a valid extension no other file has. No notification.
    TqmFileDescriptor* AddFile(const std::u16string& aExtension, TqmBlockSize aBlockSize,
                               const std::u16string& aDesc, TqmClass aClass = nullptr);
    TqmFileDescriptor* InsertFileAt(int32_t aIndex, const std::u16string& aExtension, TqmBlockSize aBlockSize,
                                    const std::u16string& aDesc, TqmClass aClass = nullptr);
    // File 0 never moves and nothing moves to position 0.
    void MoveFile(int32_t aFrom, int32_t aTo);
    // File 0 cannot be removed; a position outside the other files does nothing.
    void RemoveFile(int32_t aIndex);
    // A change of letter case alone is allowed.
    void RenameFile(int32_t aIndex, const std::u16string& aNewExtension);
    void RenameFile(const std::u16string& aOldExtension, const std::u16string& aNewExtension);
    // The first file with that extension, letter case ignored (the empty one finds file 0); -1 none.
    int32_t GetFileFromExt(std::u16string_view aFileExt) const;
    virtual void Clear(bool aNotify);

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  protected:
    void AddChangeNotify(TqmDictionaryItem* aDependant) override;
    void RemoveChangeNotify(TqmDictionaryItem* aDependant) override;

  private:
    // FileChanged on every dependant.
    void FileChangeNotification(bool aBefore, int32_t aOldFile, int32_t aNewFile);
    void RenumberFrom(int32_t aIndex);
    void CheckPosition(int32_t aIndex, int32_t aLow, int32_t aHigh) const;
    void CheckNewExtension(const std::u16string& aExtension, bool aFirst) const;
    TqmFileDescriptor* CreateFile(TqmClass aClass, const std::u16string& aExtension);

    std::unique_ptr<TqmSortedList> fidFileChangeNotifies;
    std::vector<TqmFileDescriptor*> fidFiles;
};

} // namespace qm
