#pragma once
// The indexes of a table: each names its index engine, the table file that holds it, its duplicates
// mode and its key. The indices descriptor is their ordered list; index numbers are positions in it,
// and dependants that hold an index number follow insertions, moves and removals through index-change
// notifications. Index 0 of a table is the sequential access index over the record reference.

#include "dictionary/qmsdDescriptorClasses.h"
#include "dictionary/qmsdDictionaryItem.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

class TqmBaseKeyDescriptor;
class TqmFileDescriptor;
class TqmFilesDescriptor;
class TqmIndexDescriptor;
class TqmBaseIndicesDescriptor;

// The engine every storage and index descriptor names until told otherwise.
inline constexpr char16_t qmDefaultEngineName[] = u"sy3fPpxucqv";

inline constexpr uint32_t qmInvalidIndexNameErrorCode = 10022;
inline constexpr uint32_t qmIndexExistsErrorCode = 10027;
inline constexpr uint32_t qmInvalidIndexArrayErrorCode = 10005;
inline constexpr uint32_t qmTooManyIndexesErrorCode = 9487;
inline constexpr int32_t qmMaxIndexCount = 256;
// Client versions from which an index may allow duplicates among null keys.
inline constexpr int32_t qmClientVersionIndexDupsNull = 20400;

// A number held by a dependant after a change from old position aOld to new position aNew (-1 for
// none): the moved item is followed, the items between move by one towards the vacated place.
int32_t qmFollowNumber(int32_t aNumber, int32_t aOld, int32_t aNew);

// The file-number range check of index and storage descriptors: when aItem has a related files
// descriptor, aFileNumber must lie within it. Answers the files descriptor (nil when none).
TqmFilesDescriptor* qmRelatedFilesDescriptor(TqmDictionaryItem* aItem);
bool qmFileNumberInRange(TqmDictionaryItem* aItem, int32_t aFileNumber);

enum TqmIndexDups : uint8_t
{
    idNone, // keys are unique
    idNull, // duplicates only among keys that contain a null
    idAll,
};

using TqmIndexDescriptorClassInfo =
    TqmFactoryClassInfo<TqmIndexDescriptor, TqmPersistent*, const std::u16string&, int32_t, TqmClass>;
using TqmIndicesDescriptorClassInfo =
    TqmFactoryClassInfo<TqmBaseIndicesDescriptor, TqmPersistent*, const std::string&>;

class TqmIndexDescriptor : public TqmDictionaryItem
{
    QM_CLASS(TqmIndexDescriptor)

  public:
    // The name must be an identifier (10022). The key is of aKeyClass (TqmCompKeyDescriptor for nil).
    TqmIndexDescriptor(TqmPersistent* aParent, const std::u16string& aName, int32_t aFileNumber,
                       TqmClass aKeyClass);
    ~TqmIndexDescriptor() override;
    // Frees the key (which may refuse, keeping this index alive).
    void BeforeDestruction() override;

    // An index outside any dictionary (temporary and SQL-built ones), of aIndexClass (nil: this class).
    static TqmIndexDescriptor* CreateStandalone(int32_t aNumber, const std::u16string& aName,
                                                int32_t aFileNumber, TqmClass aKeyClass,
                                                TqmClass aIndexClass = nullptr);
    // Index class, key class, number, name, file number, then the body at aVersion.
    void SaveStandalone(TqmWriter& aWriter, int32_t aVersion);
    static TqmIndexDescriptor* CreateStandaloneFromReader(TqmReader& aReader);

    const std::u16string& Name() const { return idName; }
    TqmBaseKeyDescriptor* KeyDescriptor() const { return idKeyDescriptor; }
    int32_t Number() const { return idNumber; }
    int32_t FileNumber() const { return idFileNumber; }
    void SetFileNumber(int32_t aValue) { idFileNumber = aValue; }
    const std::u16string& Desc() const { return idDesc; }
    void SetDesc(const std::u16string& aValue) { idDesc = aValue; }
    const std::u16string& IndexEngine() const { return idIndexEngine; }
    void SetIndexEngine(const std::u16string& aValue) { idIndexEngine = aValue; }
    TqmIndexDups Dups() const { return idDups; }
    void SetDups(TqmIndexDups aValue) { idDups = aValue; }
    // The file descriptor numbered FileNumber in the related files descriptor; nil when there is none.
    TqmFileDescriptor* IndexFile();

    // The file is one of aTable's (8712 when aTable has no files descriptor) and the key accepts it.
    virtual bool IsValidForTable(TqmDictionaryItem* aTable);

    void FileChanged(bool aBefore, int32_t aOldFile, int32_t aNewFile) override;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    friend class TqmBaseIndicesDescriptor;

    std::u16string idName;
    std::u16string idIndexEngine;
    std::u16string idDesc;
    int32_t idFileNumber;
    TqmBaseKeyDescriptor* idKeyDescriptor = nullptr;
    TqmIndexDups idDups = idNone;
    int32_t idNumber = 0;
};

class TqmBaseIndicesDescriptor : public TqmDictionaryItem
{
    QM_CLASS(TqmBaseIndicesDescriptor)

  public:
    // aHeaderSection: the table-file header section of the indices engine.
    TqmBaseIndicesDescriptor(TqmPersistent* aParent, const std::string& aHeaderSection);
    ~TqmBaseIndicesDescriptor() override;
    // Frees the indexes without notifications (an index that refuses keeps this descriptor alive).
    void BeforeDestruction() override;

    const std::string& HeaderSection() const { return bidHeaderSection; }
    int32_t IndexCount() const { return int32_t(bidIndexes.size()); }
    TqmIndexDescriptor* IndexDescriptor(int32_t aIndex) const { return bidIndexes.at(size_t(aIndex)); }
    const std::u16string& IndicesEngine() const { return bidIndicesEngine; }
    void SetIndicesEngine(const std::u16string& aValue) { bidIndicesEngine = aValue; }

    virtual TqmClass GetDefaultKeyClass();
    virtual TqmClass GetDefaultIndexClass();

    // Appends an index (aKeyClass, aIndexClass nil: the defaults); dependants hear of it afterwards.
    TqmIndexDescriptor* AddIndex(const std::u16string& aName, int32_t aFileNumber, TqmIndexDups aDups,
                                 const std::u16string& aDesc = {}, TqmClass aKeyClass = nullptr,
                                 TqmClass aIndexClass = nullptr);
    TqmIndexDescriptor* AddIndex(const std::u16string& aName, int32_t aFileNumber, bool aDups,
                                 const std::u16string& aDesc = {}, TqmClass aKeyClass = nullptr,
                                 TqmClass aIndexClass = nullptr);
    // A copy of an index, possibly of another table, under a new identifier; the source is not changed.
    TqmIndexDescriptor* AddIndex(TqmIndexDescriptor* aIndexDescriptor);
    TqmIndexDescriptor* InsertIndexAt(int32_t aIndex, const std::u16string& aName, int32_t aFileNumber,
                                      TqmIndexDups aDups, const std::u16string& aDesc = {},
                                      TqmClass aKeyClass = nullptr, TqmClass aIndexClass = nullptr);
    TqmIndexDescriptor* InsertIndexAt(int32_t aIndex, const std::u16string& aName, int32_t aFileNumber,
                                      bool aDups, const std::u16string& aDesc = {},
                                      TqmClass aKeyClass = nullptr, TqmClass aIndexClass = nullptr);
    void MoveIndex(int32_t aFrom, int32_t aTo);
    // A position outside the list, or a name no index has, does nothing.
    void RemoveIndex(int32_t aIndex);
    void RemoveIndex(std::u16string_view aName);
    // An index taken out as RemoveIndex does but handed to the caller, who frees it or puts it back
    // where it was with ReattachIndex (a change that failed): it keeps its identifiers.
    TqmIndexDescriptor* DetachIndex(int32_t aIndex);
    void ReattachIndex(int32_t aIndex, TqmIndexDescriptor* aIndexDescriptor);
    virtual void Clear(bool aNotify);

    // Letter case ignored; -1 / nil when none.
    int32_t GetIndexFromName(std::u16string_view aIndexName) const;
    TqmIndexDescriptor* GetDescriptorFromName(std::u16string_view aIndexName) const;

    // The index entries of the body: per index its class, key class, name, file number and body. The
    // old dictionary layout carries the same entries; reading replaces the indexes without telling
    // dependants, and an unregistered class goes to aRaiseNotSupported (kind, class name).
    using TqmRaiseNotSupported = void (*)(std::u16string_view aKind, const std::u16string& aClassName);
    void WriteIndexEntries(TqmWriter& aWriter, int32_t aClientVersion);
    void ReadIndexEntries(TqmReader& aReader, int32_t aCount, TqmRaiseNotSupported aRaiseNotSupported);

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  protected:
    // IndexChanged on every registered dependant, in list order.
    virtual void bidIndexChangeNotification(bool aBefore, int32_t aOldIndex, int32_t aNewIndex);

    void AddChangeNotify(TqmDictionaryItem* aDependant) override;
    void RemoveChangeNotify(TqmDictionaryItem* aDependant) override;

  private:
    void RenumberFrom(int32_t aIndex);
    void FreeIndexes(bool aNotify);
    TqmIndexDescriptor* CreateIndex(TqmClass aIndexClass, const std::u16string& aName, int32_t aFileNumber,
                                    TqmClass aKeyClass);

    std::string bidHeaderSection;
    std::unique_ptr<TqmSortedList> bidIndexChangeNotifies;
    std::vector<TqmIndexDescriptor*> bidIndexes;
    std::u16string bidIndicesEngine = qmDefaultEngineName;
};

// The indexes of a table with its default index (-1 without indexes).
class TqmMainIndicesDescriptor : public TqmBaseIndicesDescriptor
{
    QM_CLASS(TqmMainIndicesDescriptor)

  public:
    TqmMainIndicesDescriptor(TqmPersistent* aParent, const std::string& aHeaderSection);

    int32_t DefaultIndex() const { return midDefaultIndex; }
    // -1 without indexes; a negative value becomes 0; beyond the last index raises 9999.
    void SetDefaultIndex(int32_t aValue);

    void Clear(bool aNotify) override;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  protected:
    // The default index follows the change once the dependants have heard of it.
    void bidIndexChangeNotification(bool aBefore, int32_t aOldIndex, int32_t aNewIndex) override;

  private:
    int32_t midDefaultIndex = -1;
};

} // namespace qm
