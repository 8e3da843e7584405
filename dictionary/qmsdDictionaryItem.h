#pragma once
// The common base of every descriptor of a table's schema: the owner chain and registered child items,
// the item identifier, custom strings, the constraint name, lookups of related descriptors, the
// dictionary cache switch, the change notifications between containers and their dependants, equality
// and rebuild tests, copying by stream, and the item header every descriptor's stream body begins with.
//
// Hooks for the units above: the data dictionary overrides IsDataDictionary, NewItemID and CheckReadOnly;
// the containers of numbered items (fields, files, main indices) override AddChangeNotify and
// RemoveChangeNotify and publish their class records with qmSetChangeNotifyContainerClass at start.
// An item takes its identifier from the data dictionary among its owners when it is constructed, so a
// container creates its sub-items once it is fully constructed (in AfterConstruction, or its own
// constructor body), never from a base class's constructor.

#include "foundation/qmllException.h"
#include "foundation/qmllList.h"
#include "foundation/qmllRegisterableEngine.h"
#include "foundation/qmllStreams.h"
#include "platform/StringList.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qm
{

// ---------------------------------------------------------------------------------------------------
// Exceptions of the dictionary descriptors

QM_DECLARE_EXCEPTION(EqmBaseDictionaryException, EqmBaseException)
QM_DECLARE_EXCEPTION(EqmDictionaryItemException, EqmBaseDictionaryException)
QM_DECLARE_EXCEPTION(EqmFileDescriptorException, EqmDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmFilesDescriptorException, EqmDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmLocaleDescriptorException, EqmDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmBaseIndicesDescriptorException, EqmDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmFieldsDescriptorException, EqmDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmBaseDefaultValueDescriptorException, EqmDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmLocaleizedDictionaryItemException, EqmDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmBaseKeyDescriptorException, EqmDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmIndexDescriptorException, EqmDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmBaseBlockHeapDescriptorException, EqmDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmBaseHeapDescriptorException, EqmDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmBaseRecordDescriptorException, EqmDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmBaseRecordCompressionDescriptorException, EqmDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmBaseBlobDescriptorException, EqmDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmBaseAutoIncDescriptorException, EqmDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmBaseStreamDescriptorException, EqmDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmBaseCustomDescriptorException, EqmDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmMainIndicesDescriptorException, EqmBaseIndicesDescriptorException)
QM_DECLARE_EXCEPTION(EqmConstDefaultValueDescriptorException, EqmBaseDefaultValueDescriptorException)
QM_DECLARE_EXCEPTION(EqmFieldDescriptorException, EqmLocaleizedDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmKeyFieldDescriptorException, EqmLocaleizedDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmTextKeyFieldDescriptorException, EqmKeyFieldDescriptorException)
QM_DECLARE_EXCEPTION(EqmExtTextKeyFieldDescriptorException, EqmTextKeyFieldDescriptorException)
QM_DECLARE_EXCEPTION(EqmRefKeyDescriptorException, EqmBaseKeyDescriptorException)
QM_DECLARE_EXCEPTION(EqmCompKeyDescriptorException, EqmBaseKeyDescriptorException)
QM_DECLARE_EXCEPTION(EqmNoNullCompKeyDescriptorException, EqmCompKeyDescriptorException)
QM_DECLARE_EXCEPTION(EqmHeapRecordDescriptorException, EqmBaseRecordDescriptorException)
QM_DECLARE_EXCEPTION(EqmHeapBlobDescriptorException, EqmBaseBlobDescriptorException)
QM_DECLARE_EXCEPTION(EqmAdvAutoIncDescriptorException, EqmBaseAutoIncDescriptorException)

// Error codes of the dictionary items.
inline constexpr uint32_t qmDictNotFoundErrorCode = 8712;
inline constexpr uint32_t qmInvalidIdentifierErrorCode = 10068;
inline constexpr uint32_t qmIncompatibleVersionErrorCode = 12039;
inline constexpr uint32_t qmIncompatibleStreamErrorCode = 15498;
inline constexpr uint32_t qmClassNotSupportedErrorCode = 15499;
inline constexpr uint32_t qmDictionaryReadOnlyErrorCode = 15500;
inline constexpr uint32_t qmChangeRefusedErrorCode = 15502;

// Client versions below which a stream takes an older form; the engine's own version writes copies.
inline constexpr int32_t qmClientVersionItemHeader = 20000;
inline constexpr int32_t qmClientVersionCopy = 45028;

// ---------------------------------------------------------------------------------------------------

enum TqmIteratorResult : uint8_t
{
    irContinue,
    irStop
};

class TqmDictionaryItem;
using TqmDictionaryItemIterator = std::function<TqmIteratorResult(TqmDictionaryItem* aItem, void* aCookie)>;

// While above 0 on a thread, LoadFromReader reads a stored identifier without taking it (item copies).
inline thread_local int32_t qmDictItemCopyDepth = 0;

// Writes aSource's body as for a copy and reads it into aTarget; an item copy reads with
// qmDictItemCopyDepth raised.
template <class S, class T> void qmCopyBodyThroughStream(S& aSource, T& aTarget, bool aItemCopy = false)
{
    TqmMemoryStream stream;
    {
        TqmWriter writer(stream);
        aSource.SaveToWriter(writer, qmClientVersionCopy);
        writer.FlushBuffer();
    }
    stream.SetPosition(0);
    if (aItemCopy) ++qmDictItemCopyDepth;
    try
    {
        TqmReader reader(stream);
        aTarget.LoadFromReader(reader);
    }
    catch (...)
    {
        if (aItemCopy) --qmDictItemCopyDepth;
        throw;
    }
    if (aItemCopy) --qmDictItemCopyDepth;
}

// A new descriptor of aSource's class holding aSource's body; freed again when the copy fails.
template <class D> D* qmDuplicateThroughStream(D& aSource)
{
    D* result = D::CreateInstance(aSource.ClassType());
    try
    {
        qmCopyBodyThroughStream(aSource, *result);
    }
    catch (...)
    {
        qmFree(result);
        throw;
    }
    return result;
}

// The containers whose dependants register for change notifications.
enum TqmChangeNotifyKind : uint8_t
{
    qmcnField,
    qmcnFile,
    qmcnIndex
};
// Set by the containers' units at start (nil clears); without a class registration does nothing.
void qmSetChangeNotifyContainerClass(TqmChangeNotifyKind aKind, TqmClass aClass);
TqmClass qmChangeNotifyContainerClass(TqmChangeNotifyKind aKind);

class TqmDictionaryItem : public TqmBaseRegisterableDescriptor
{
    QM_CLASS(TqmDictionaryItem)

  public:
    // Takes the next identifier of the data dictionary among the owners and registers with a parent
    // that is a dictionary item.
    explicit TqmDictionaryItem(TqmPersistent* aParent);
    ~TqmDictionaryItem() override;
    // Unregisters the constraint name (which the table may refuse, keeping the item alive).
    void BeforeDestruction() override;

    // The owner given to the constructor, not owned. The owner chain continues through owners that
    // are dictionary items.
    TqmPersistent* GetOwner() const { return diParent; }

    // The first owner (from this item's owner upwards) of class aType or a descendant.
    bool FindParentOfType(TqmClass aType, TqmPersistent*& aParent) const;
    // As FindParentOfType; none raises code 8712 "No Parent of type %s could be found".
    TqmPersistent* GetParentOfType(TqmClass aType) const;
    // FindRelatedDescriptorOfType from this item; True may answer nil (an empty slot). False raises
    // code 8712 "No related Descriptor of type %s could be found".
    TqmDictionaryItem* GetRelatedDescriptorOfType(TqmClass aType);

    // Visits the registered children referencing aItem (and, when recursive, theirs); the first irStop
    // ends the walk and is returned.
    TqmIteratorResult IterateReferencing(const TqmDictionaryItemIterator& aIterator, void* aCookie,
                                         TqmDictionaryItem* aItem, bool aRecursive);
    // This item or a registered child requires the table to be rebuilt.
    bool RequiresPack();

    // Name=value lines, created empty on first read.
    TStrings& CustomStrings();
    bool HasCustomStrings() const { return diCustomStrings && diCustomStrings->Count() > 0; }
    // Asks CheckReadOnly; a list is copied, nil drops the item's list.
    void SetCustomStrings(const TStrings* aValue);

    int32_t ID() const { return diID; }
    const std::u16string& ConstraintName() const { return diConstraintName; }
    // Checked as an identifier (code 10068) and registered with the table (which may refuse); the old
    // name is unregistered. Does not ask CheckReadOnly.
    void SetConstraintName(const std::u16string& aValue);
    bool CacheActive() const { return diCacheActive; }

    void RegisterFieldChangeNotify() { RegisterChangeNotify(qmcnField); }
    void UnregisterFieldChangeNotify() { UnregisterChangeNotify(qmcnField); }
    void RegisterFileChangeNotify() { RegisterChangeNotify(qmcnFile); }
    void UnregisterFileChangeNotify() { UnregisterChangeNotify(qmcnFile); }
    void RegisterIndexChangeNotify() { RegisterChangeNotify(qmcnIndex); }
    void UnregisterIndexChangeNotify() { UnregisterChangeNotify(qmcnIndex); }

    // Copy by stream from an item of exactly this class (keeping this item's identifier and the custom
    // strings it already has); another source raises EConvertError and changes nothing. Virtual: a copy
    // made through the item base copies the whole of what the target is.
    virtual void Assign(TqmPersistent* aSource);

    // Asks the nearest data dictionary among the owners (it refuses with 15500 when read-only).
    virtual void CheckReadOnly();
    virtual void ActivateCache();
    virtual void DeactivateCache();
    virtual void AddChild(TqmDictionaryItem* aItem);
    virtual void RemoveChild(TqmDictionaryItem* aItem);
    // Passed to a parent that is a dictionary item; the table keeps the names.
    virtual void RegisterConstraintName(TqmDictionaryItem* aItem, const std::u16string& aName);
    virtual void UnregisterConstraintName(TqmDictionaryItem* aItem, const std::u16string& aName);
    // Notifications from containers, twice per change (before: may refuse by raising; after); the
    // numbers are old and new positions, -1 for none.
    virtual void FieldChanged(bool aBefore, int32_t aOldField, int32_t aNewField);
    virtual void FileChanged(bool aBefore, int32_t aOldFile, int32_t aNewFile);
    virtual void IndexChanged(bool aBefore, int32_t aOldIndex, int32_t aNewIndex);
    virtual bool IsEqualClass(const TqmDictionaryItem* aItem) const;
    virtual bool RequiresPackSelf();
    // This item when it is of class aType; else the nearest dictionary-item owner's answer (containers
    // answer for the sub-descriptors they hold, possibly nil); else False.
    virtual bool FindRelatedDescriptorOfType(TqmClass aType, TqmDictionaryItem*& aDescriptor,
                                             TqmDictionaryItem* aFrom);
    virtual void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion);
    virtual void LoadFromReader(TqmReader& aReader);
    virtual void CheckValid(bool aForBuild);
    virtual bool IsEqual(const TqmDictionaryItem* aItem) const;
    virtual bool References(const TqmDictionaryItem* aItem) const;

    // Answered by the data dictionary, the root that hands out identifiers and guards changes.
    virtual bool IsDataDictionary() const { return false; }
    virtual int32_t NewItemID() { return 0; }

  protected:
    // Kept by the containers that notify dependants.
    virtual void AddChangeNotify(TqmDictionaryItem* aDependant);
    virtual void RemoveChangeNotify(TqmDictionaryItem* aDependant);

    // The nearest owner that is a dictionary item, nil when none.
    TqmDictionaryItem* ParentItem() const;
    // The nearest owner that is the data dictionary, nil when none.
    TqmDictionaryItem* FindDataDictionary() const;

    int32_t diID = 0;
    bool diCacheActive = false;

  private:
    void RegisterChangeNotify(TqmChangeNotifyKind aKind);
    void UnregisterChangeNotify(TqmChangeNotifyKind aKind);
    void DropConstraintNameQuietly() noexcept;

    TqmPersistent* diParent;
    // diParent as a dictionary item (nil when it is none): the owner never changes, and the walks up
    // the owner chain run for nearly every item made or changed.
    TqmDictionaryItem* diParentItem;
    std::unique_ptr<TqmSortedList> diChilds;
    std::unique_ptr<TStringList> diCustomStrings;
    std::u16string diConstraintName;
};

} // namespace qm
