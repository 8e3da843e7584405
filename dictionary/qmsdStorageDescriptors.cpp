/*
 * Holds the settings that pick a table's storage engines: stream, record, heap, block heap, record
 * compression, BLOB, auto-increment and custom descriptors. Each class streams its base part
 * first, then its own version number and fields, so save and load must keep the same order.
 * Record, BLOB and auto-increment descriptors also hold a file number, which follows file changes
 * through FileChanged and is range-checked by its setter and by CheckValid. Heap-based descriptors
 * own nested descriptors, which are created by class through the factories and replaced, never
 * shared. CheckValid fills in a missing heap or block heap descriptor with a default one.
 */
#include "dictionary/qmsdStorageDescriptors.h"

#include "dictionary/qmsdIndexDescriptor.h"
#include "foundation/qmllStreams.h"
#include "foundation/qmllUtils.h"
#include "platform/Convert.h"
#include "platform/Nls.h"

namespace qm
{

namespace
{

// One list for each descriptor family, null until something outside the anonymous helpers sets it.
// The family macros below tie each list to its base class, so a new family needs both a list here
// and a macro there.
TStringList* gStreamDescriptorRegistry = nullptr;
TStringList* gRecordDescriptorRegistry = nullptr;
TStringList* gHeapDescriptorRegistry = nullptr;
TStringList* gBlockHeapDescriptorRegistry = nullptr;
TStringList* gRecordCompressionDescriptorRegistry = nullptr;
TStringList* gBlobDescriptorRegistry = nullptr;
TStringList* gAutoIncDescriptorRegistry = nullptr;
TStringList* gCustomDescriptorRegistry = nullptr;

constexpr char16_t SInvalidFileNumber[] = u"Invalid file number: %d";
constexpr char16_t SClassNotSupported[] = u"%s class is not supported: %s";
constexpr char16_t SRecordFileInUse[] =
    u"Cannot remove file %d because it is still referenced by a record engine";
constexpr char16_t SBlobFileInUse[] =
    u"Cannot remove file %d because it is still referenced by a blob engine";
constexpr char16_t SAutoIncFileInUse[] =
    u"Cannot remove file %d because it is still referenced by an autoinc engine";

// Used for engine names in the IsEqual methods. It is an ordinal comparison, so the result does
// not depend on the locale; the custom descriptor compares its own name with == instead.
bool SameName(std::u16string_view a, std::u16string_view b)
{
    return CompareOrdinal(a, b, true) == 0;
}

// Raises the exception type of the calling descriptor. The kind fills the first placeholder and
// the streamed class name the second, as in "HeapDescriptor class is not supported: TFoo". Being
// noreturn, it lets the loaders use the class they looked up right after the null test.
template <class E>
[[noreturn]] void RaiseNotSupported(std::u16string_view aKind, const std::u16string& aClassName)
{
    throw E(qmClassNotSupportedErrorCode, SClassNotSupported, {std::u16string(aKind), aClassName});
}

// The file-number rules shared by the record, BLOB and auto-increment descriptors.
template <class E> void SetCheckedFileNumber(TqmDictionaryItem* aItem, int32_t& aField, int32_t aValue)
{
    // The read-only check comes before the range check, and the field is assigned last, so a
    // refused call leaves the old number in place.
    aItem->CheckReadOnly();
    if (!qmFileNumberInRange(aItem, aValue))
        throw E(qmInvalidDescriptorNumberErrorCode, SInvalidFileNumber, {aValue});
    aField = aValue;
}

// The same range rule without the assignment, for CheckValid. The loaders store a file number as
// it was read, so a number that does not fit the dictionary's files is refused here and not while
// loading.
template <class E> void CheckFileNumber(TqmDictionaryItem* aItem, int32_t aFileNumber)
{
    if (!qmFileNumberInRange(aItem, aFileNumber))
        throw E(qmInvalidDescriptorNumberErrorCode, SInvalidFileNumber, {aFileNumber});
}

// Shared answer to a file change, which arrives in two phases. The phase before the change may
// only veto it, and the phase after it adjusts the number. aInUse is the message for the veto,
// with the current file number as its one argument.
template <class E>
void FollowFile(int32_t& aField, bool aBefore, int32_t aOldFile, int32_t aNewFile, const char16_t* aInUse)
{
    if (aBefore)
    {
        // A negative new number means the file is being removed. With aField at 2, a change from 2
        // to -1 is refused, while a change from 2 to 3 or the removal of file 4 passes. Nothing is
        // modified in this phase, as another listener could still refuse the change.
        if (aOldFile == aField && aNewFile < 0) throw E(qmChangeRefusedErrorCode, aInUse, {aField});
        return;
    }
    // After the change the number is mapped through qmFollowNumber, so the descriptor keeps
    // pointing at the same file when files are renumbered.
    aField = qmFollowNumber(aField, aOldFile, aNewFile);
}

// For destructors only: an exception leaving a destructor would end the program, so a failure to
// unregister is swallowed. BeforeDestruction makes the same call without this guard and lets the
// error through.
void UnregisterQuietly(TqmDictionaryItem* aItem) noexcept
{
    try
    {
        aItem->UnregisterFileChangeNotify();
    }
    catch (...)
    {
    }
}

// Two optional nested descriptors are equal when both are absent or both present and equal.
bool SameNested(const TqmDictionaryItem* a, const TqmDictionaryItem* b)
{
    // With at least one pointer null, comparing the pointers gives true only when both are null,
    // and IsEqual is never called through a null pointer.
    if (!a || !b) return a == b;
    return a->IsEqual(b);
}

// Replaces an owned nested descriptor: the present one is freed first.
template <class T, class Info> T* ReplaceNested(TqmDictionaryItem* aHolder, T*& aSlot, TqmClass aClass)
{
    aHolder->CheckReadOnly();
    // The slot is cleared right after the free, so that if the factory below raises, the holder is
    // left with no nested descriptor instead of a dangling pointer. Pointers a caller kept to the
    // earlier descriptor are invalid from here on.
    if (aSlot)
    {
        qmFree(aSlot);
        aSlot = nullptr;
    }
    // A null class selects the family's base class, which is how the loaders and CheckValid ask
    // for a default descriptor. The holder is passed as parent, and the slot owns the result; the
    // returned pointer is only borrowed.
    aSlot = qmFactoryOf<Info>(aClass ? aClass : T::StaticClass(), T::StaticClass()).Create(aHolder);
    return aSlot;
}

// The read-only check runs even when the slot is empty, so removing nothing from a read-only
// holder is treated like a real removal.
template <class T> void RemoveNested(TqmDictionaryItem* aHolder, T*& aSlot)
{
    aHolder->CheckReadOnly();
    if (aSlot)
    {
        qmFree(aSlot);
        aSlot = nullptr;
    }
}

} // namespace

// A family macro names the base class, its class-info type and its registry list. Derived classes
// such as TqmHeapRecordDescriptor use the plain macro with the same class-info type and name no
// list, so they belong to their base's family. ReplaceNested relies on that class-info type to
// create an instance from a class reference.
QM_FACTORY_FAMILY_CLASS_INFO(TqmBaseStreamDescriptor, TqmDictionaryItem, TqmStreamDescriptorClassInfo,
                             gStreamDescriptorRegistry)
QM_FACTORY_FAMILY_CLASS_INFO(TqmBaseRecordDescriptor, TqmDictionaryItem, TqmRecordDescriptorClassInfo,
                             gRecordDescriptorRegistry)
QM_FACTORY_CLASS_INFO(TqmHeapRecordDescriptor, TqmBaseRecordDescriptor, TqmRecordDescriptorClassInfo)
QM_FACTORY_FAMILY_CLASS_INFO(TqmBaseHeapDescriptor, TqmDictionaryItem, TqmHeapDescriptorClassInfo,
                             gHeapDescriptorRegistry)
QM_FACTORY_FAMILY_CLASS_INFO(TqmBaseBlockHeapDescriptor, TqmDictionaryItem, TqmBlockHeapDescriptorClassInfo,
                             gBlockHeapDescriptorRegistry)
QM_FACTORY_FAMILY_CLASS_INFO(TqmBaseRecordCompressionDescriptor, TqmDictionaryItem,
                             TqmRecordCompressionDescriptorClassInfo, gRecordCompressionDescriptorRegistry)
QM_FACTORY_FAMILY_CLASS_INFO(TqmBaseBlobDescriptor, TqmDictionaryItem, TqmBlobDescriptorClassInfo,
                             gBlobDescriptorRegistry)
QM_FACTORY_CLASS_INFO(TqmHeapBlobDescriptor, TqmBaseBlobDescriptor, TqmBlobDescriptorClassInfo)
QM_FACTORY_FAMILY_CLASS_INFO(TqmBaseAutoIncDescriptor, TqmDictionaryItem, TqmAutoIncDescriptorClassInfo,
                             gAutoIncDescriptorRegistry)
QM_FACTORY_CLASS_INFO(TqmAdvAutoIncDescriptor, TqmBaseAutoIncDescriptor, TqmAutoIncDescriptorClassInfo)
QM_FACTORY_FAMILY_CLASS_INFO(TqmBaseCustomDescriptor, TqmDictionaryItem, TqmCustomDescriptorClassInfo,
                             gCustomDescriptorRegistry)

// ---------------------------------------------------------------------------------------------------
// Stream descriptor

TqmBaseStreamDescriptor::TqmBaseStreamDescriptor(TqmPersistent* aParent, const std::string& aHeaderSection)
    : TqmDictionaryItem(aParent), bsdStreamEngine(qmDefaultEngineName), bsdHeaderSection(aHeaderSection)
{
}

// The name is stored without being looked up, so an unknown engine name is accepted here.
void TqmBaseStreamDescriptor::SetStreamEngine(const std::u16string& aValue)
{
    CheckReadOnly();
    bsdStreamEngine = aValue;
}

void TqmBaseStreamDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteString(bsdStreamEngine);
}

// Must mirror SaveToWriter: base part, form number, engine name. Any form but 1 is refused before
// the name is read, so the present engine name survives that error.
void TqmBaseStreamDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmDictionaryItem::LoadFromReader(aReader);
    if (aReader.ReadInteger() != 1) throw EqmBaseStreamDescriptorException(qmIncompatibleStreamErrorCode);
    bsdStreamEngine = aReader.ReadString();
}

// The cast gives null for an item of another class, so other has to be tested before its fields
// are read. The header section is not compared. The other IsEqual methods follow the same pattern.
bool TqmBaseStreamDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = dynamic_cast<const TqmBaseStreamDescriptor*>(aItem);
    return TqmDictionaryItem::IsEqual(aItem) && other && SameName(bsdStreamEngine, other->bsdStreamEngine);
}

// ---------------------------------------------------------------------------------------------------
// Record descriptors

namespace
{

// What a record or BLOB descriptor writes after its item header: its engine name, and from version 2
// on its file number; older clients get version 1 without it.
void SaveEngineAndFile(TqmWriter& aWriter, int32_t aClientVersion, const std::u16string& aEngine,
                       int32_t aFileNumber)
{
    // The form depends on the client that will read the stream. Below qmClientVersionItemHeader
    // the file number is left out altogether, so such a client never learns of a number other than
    // its own default.
    const int32_t version = aClientVersion < qmClientVersionItemHeader ? 1 : 2;
    aWriter.WriteInteger(version);
    aWriter.WriteString(aEngine);
    if (version == 2) aWriter.WriteInteger(aFileNumber);
}

// A version 1 body leaves the file number as it is.
template <class E> void LoadEngineAndFile(TqmReader& aReader, std::u16string& aEngine, int32_t& aFileNumber)
{
    // The form number alone tells whether a file number follows; reading one from a form 1 body
    // would consume the next part of the stream and shift everything after it.
    const int32_t version = aReader.ReadInteger();
    if (version != 1 && version != 2) throw E(qmIncompatibleStreamErrorCode);
    aEngine = aReader.ReadString();
    if (version == 2) aFileNumber = aReader.ReadInteger();
}

} // namespace

TqmBaseRecordDescriptor::TqmBaseRecordDescriptor(TqmPersistent* aParent, const std::string& aHeaderSection)
    : TqmDictionaryItem(aParent), brdRecordEngine(qmDefaultEngineName), brdHeaderSection(aHeaderSection)
{
    // From here on the descriptor hears of file changes, so every way of destroying it has to
    // unregister it: BeforeDestruction in the regular course, the destructor as a fallback.
    RegisterFileChangeNotify();
}

TqmBaseRecordDescriptor::~TqmBaseRecordDescriptor()
{
    // Covers an object whose BeforeDestruction did not run or did not get as far as unregistering.
    // After a regular destruction this is a second call, whose errors are ignored.
    UnregisterQuietly(this);
}

void TqmBaseRecordDescriptor::BeforeDestruction()
{
    // Unregistering comes before the base class's teardown, so no file change is delivered to a
    // descriptor that is half taken down.
    UnregisterFileChangeNotify();
    TqmDictionaryItem::BeforeDestruction();
}

void TqmBaseRecordDescriptor::SetFileNumber(int32_t aValue)
{
    SetCheckedFileNumber<EqmBaseRecordDescriptorException>(this, brdFileNumber, aValue);
}

void TqmBaseRecordDescriptor::SetRecordEngine(const std::u16string& aValue)
{
    CheckReadOnly();
    brdRecordEngine = aValue;
}

// Writes the field directly instead of through SetFileNumber: the read-only and range checks of
// the setter do not apply when the number merely follows its file.
void TqmBaseRecordDescriptor::FileChanged(bool aBefore, int32_t aOldFile, int32_t aNewFile)
{
    FollowFile<EqmBaseRecordDescriptorException>(brdFileNumber, aBefore, aOldFile, aNewFile,
                                                 SRecordFileInUse);
}

void TqmBaseRecordDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    SaveEngineAndFile(aWriter, aClientVersion, brdRecordEngine, brdFileNumber);
}

void TqmBaseRecordDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmDictionaryItem::LoadFromReader(aReader);
    LoadEngineAndFile<EqmBaseRecordDescriptorException>(aReader, brdRecordEngine, brdFileNumber);
}

// Call this after loading, since LoadFromReader takes over the file number unchecked.
void TqmBaseRecordDescriptor::CheckValid(bool aForBuild)
{
    TqmDictionaryItem::CheckValid(aForBuild);
    CheckFileNumber<EqmBaseRecordDescriptorException>(this, brdFileNumber);
}

bool TqmBaseRecordDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = dynamic_cast<const TqmBaseRecordDescriptor*>(aItem);
    return TqmDictionaryItem::IsEqual(aItem) && other && SameName(brdRecordEngine, other->brdRecordEngine) &&
           brdFileNumber == other->brdFileNumber;
}

// BeforeDestruction normally leaves both slots null. The quiet frees release what is still there
// if it did not run or stopped halfway, without letting an exception out of the destructor.
TqmHeapRecordDescriptor::~TqmHeapRecordDescriptor()
{
    qmFreeDescriptorQuietly(hrdRecordCompressionDescriptor);
    qmFreeDescriptorQuietly(hrdHeapDescriptor);
}

// The nested descriptors go first, while this holder, their parent, is still whole; only then does
// the base class unregister and tear down. Each slot is cleared so that the destructor does not
// free it a second time.
void TqmHeapRecordDescriptor::BeforeDestruction()
{
    if (hrdRecordCompressionDescriptor)
    {
        qmFree(hrdRecordCompressionDescriptor);
        hrdRecordCompressionDescriptor = nullptr;
    }
    if (hrdHeapDescriptor)
    {
        qmFree(hrdHeapDescriptor);
        hrdHeapDescriptor = nullptr;
    }
    TqmBaseRecordDescriptor::BeforeDestruction();
}

// Replaces any present heap descriptor and returns the new one, which stays owned by this
// descriptor. A null class gives the base heap descriptor.
TqmBaseHeapDescriptor* TqmHeapRecordDescriptor::AddHeapDescriptor(TqmClass aHeapClass)
{
    return ReplaceNested<TqmBaseHeapDescriptor, TqmHeapDescriptorClassInfo>(this, hrdHeapDescriptor,
                                                                            aHeapClass);
}

void TqmHeapRecordDescriptor::RemoveHeapDescriptor()
{
    RemoveNested(this, hrdHeapDescriptor);
}

TqmBaseRecordCompressionDescriptor*
TqmHeapRecordDescriptor::AddRecordCompressionDescriptor(TqmClass aRecordCompressionClass)
{
    return ReplaceNested<TqmBaseRecordCompressionDescriptor, TqmRecordCompressionDescriptorClassInfo>(
        this, hrdRecordCompressionDescriptor, aRecordCompressionClass);
}

void TqmHeapRecordDescriptor::RemoveRecordCompressionDescriptor()
{
    RemoveNested(this, hrdRecordCompressionDescriptor);
}

void TqmHeapRecordDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseRecordDescriptor::SaveToWriter(aWriter, aClientVersion);
    // Form 3 adds the compression part. Older clients get form 1 and are not told about a
    // compression descriptor, even if one is set. Form 2 is no longer written but is still read.
    const int32_t version = aClientVersion < qmClientVersionItemHeader ? 1 : 3;
    aWriter.WriteInteger(version);
    // A nested descriptor is written as a presence flag, its class name and its own body. The name
    // has to precede the body, because the loader must create the right class before that class
    // can read its data.
    aWriter.WriteBoolean(hrdHeapDescriptor != nullptr);
    if (hrdHeapDescriptor)
    {
        aWriter.WriteString(hrdHeapDescriptor->ClassName());
        hrdHeapDescriptor->SaveToWriter(aWriter, aClientVersion);
    }
    if (version == 3)
    {
        aWriter.WriteBoolean(hrdRecordCompressionDescriptor != nullptr);
        if (hrdRecordCompressionDescriptor)
        {
            aWriter.WriteString(hrdRecordCompressionDescriptor->ClassName());
            hrdRecordCompressionDescriptor->SaveToWriter(aWriter, aClientVersion);
        }
    }
}

// Reads forms 1 to 3 in the order SaveToWriter uses. An absent heap descriptor means different
// things: in form 1 a default one is created, in forms 2 and 3 the descriptor really has none and
// a present one is removed. The compression part exists only in form 3; for the earlier forms a
// present compression descriptor is left alone.
void TqmHeapRecordDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseRecordDescriptor::LoadFromReader(aReader);
    const int32_t version = aReader.ReadInteger();
    if (version < 1 || version > 3) throw EqmBaseHeapDescriptorException(qmIncompatibleStreamErrorCode);
    if (aReader.ReadBoolean())
    {
        const std::u16string className = aReader.ReadString();
        TqmClass found = FindDescriptorClass(TqmBaseHeapDescriptor::StaticClass(), className);
        // An unknown class stops the load here, before the present heap descriptor is replaced.
        // The base part has been taken over by then, so a failed load leaves a partly changed
        // descriptor.
        if (!found) RaiseNotSupported<EqmHeapRecordDescriptorException>(u"HeapDescriptor", className);
        // The new descriptor sits in the slot before its body is read; if that read fails, the
        // earlier descriptor is already gone and the new one stays partly loaded.
        AddHeapDescriptor(found)->LoadFromReader(aReader);
    }
    else if (version == 1)
        AddHeapDescriptor();
    else if (hrdHeapDescriptor)
        RemoveHeapDescriptor();
    if (version == 3)
    {
        if (aReader.ReadBoolean())
        {
            const std::u16string className = aReader.ReadString();
            TqmClass found =
                FindDescriptorClass(TqmBaseRecordCompressionDescriptor::StaticClass(), className);
            if (!found)
                RaiseNotSupported<EqmBaseRecordCompressionDescriptorException>(u"RecordCompressionDescriptor",
                                                                               className);
            AddRecordCompressionDescriptor(found)->LoadFromReader(aReader);
        }
        else if (hrdRecordCompressionDescriptor)
            RemoveRecordCompressionDescriptor();
    }
}

// Can change the descriptor, not just inspect it: a missing heap descriptor is added first, and
// its own CheckValid then adds a missing block heap descriptor. After success the chain from
// record to heap to block heap is complete.
void TqmHeapRecordDescriptor::CheckValid(bool aForBuild)
{
    TqmBaseRecordDescriptor::CheckValid(aForBuild);
    if (!hrdHeapDescriptor) AddHeapDescriptor();
    hrdHeapDescriptor->CheckValid(aForBuild);
    // Compression is optional, so an absent compression descriptor is valid and no default is
    // created for it.
    if (hrdRecordCompressionDescriptor) hrdRecordCompressionDescriptor->CheckValid(aForBuild);
}

bool TqmHeapRecordDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = dynamic_cast<const TqmHeapRecordDescriptor*>(aItem);
    return TqmBaseRecordDescriptor::IsEqual(aItem) && other &&
           SameNested(hrdHeapDescriptor, other->hrdHeapDescriptor) &&
           SameNested(hrdRecordCompressionDescriptor, other->hrdRecordCompressionDescriptor);
}

// ---------------------------------------------------------------------------------------------------
// Heap, block heap and record compression descriptors

TqmBaseHeapDescriptor::TqmBaseHeapDescriptor(TqmPersistent* aParent)
    : TqmDictionaryItem(aParent), bhdHeapEngine(qmDefaultEngineName)
{
}

// As in the heap record descriptor, a fallback for a block heap descriptor that BeforeDestruction
// did not release.
TqmBaseHeapDescriptor::~TqmBaseHeapDescriptor()
{
    qmFreeDescriptorQuietly(bhdBlockHeapDescriptor);
}

void TqmBaseHeapDescriptor::BeforeDestruction()
{
    if (bhdBlockHeapDescriptor)
    {
        qmFree(bhdBlockHeapDescriptor);
        bhdBlockHeapDescriptor = nullptr;
    }
    TqmDictionaryItem::BeforeDestruction();
}

TqmBaseBlockHeapDescriptor* TqmBaseHeapDescriptor::AddBlockHeapDescriptor(TqmClass aBlockHeapClass)
{
    return ReplaceNested<TqmBaseBlockHeapDescriptor, TqmBlockHeapDescriptorClassInfo>(
        this, bhdBlockHeapDescriptor, aBlockHeapClass);
}

void TqmBaseHeapDescriptor::RemoveBlockHeapDescriptor()
{
    RemoveNested(this, bhdBlockHeapDescriptor);
}

void TqmBaseHeapDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    // Both forms have the same layout; the number only tells the reader what a false presence flag
    // means. Form 1 makes it create a default block heap descriptor, form 2 makes it keep none.
    aWriter.WriteInteger(aClientVersion < qmClientVersionItemHeader ? 1 : 2);
    aWriter.WriteString(bhdHeapEngine);
    aWriter.WriteBoolean(bhdBlockHeapDescriptor != nullptr);
    if (bhdBlockHeapDescriptor)
    {
        aWriter.WriteString(bhdBlockHeapDescriptor->ClassName());
        bhdBlockHeapDescriptor->SaveToWriter(aWriter, aClientVersion);
    }
}

void TqmBaseHeapDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmDictionaryItem::LoadFromReader(aReader);
    const int32_t version = aReader.ReadInteger();
    // The form is needed again after the presence flag, where it decides between adding a default
    // block heap descriptor and removing the present one.
    if (version != 1 && version != 2) throw EqmBaseHeapDescriptorException(qmIncompatibleStreamErrorCode);
    bhdHeapEngine = aReader.ReadString();
    if (aReader.ReadBoolean())
    {
        const std::u16string className = aReader.ReadString();
        TqmClass found = FindDescriptorClass(TqmBaseBlockHeapDescriptor::StaticClass(), className);
        if (!found) RaiseNotSupported<EqmBaseHeapDescriptorException>(u"BlockHeapDescriptor", className);
        AddBlockHeapDescriptor(found)->LoadFromReader(aReader);
    }
    else if (version == 1)
        AddBlockHeapDescriptor();
    else if (bhdBlockHeapDescriptor)
        RemoveBlockHeapDescriptor();
}

void TqmBaseHeapDescriptor::CheckValid(bool aForBuild)
{
    TqmDictionaryItem::CheckValid(aForBuild);
    // Adding goes through ReplaceNested and hence CheckReadOnly, so filling in the default is
    // subject to the same rule as an explicit change.
    if (!bhdBlockHeapDescriptor) AddBlockHeapDescriptor();
    bhdBlockHeapDescriptor->CheckValid(aForBuild);
}

bool TqmBaseHeapDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = dynamic_cast<const TqmBaseHeapDescriptor*>(aItem);
    return TqmDictionaryItem::IsEqual(aItem) && other && SameName(bhdHeapEngine, other->bhdHeapEngine) &&
           SameNested(bhdBlockHeapDescriptor, other->bhdBlockHeapDescriptor);
}

TqmBaseBlockHeapDescriptor::TqmBaseBlockHeapDescriptor(TqmPersistent* aParent)
    : TqmDictionaryItem(aParent), bbhdBlockHeapEngine(qmDefaultEngineName)
{
}

void TqmBaseBlockHeapDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteString(bbhdBlockHeapEngine);
}

// Form 1 is the only one, and a block heap descriptor nests nothing further, so this ends the
// chain of nested bodies.
void TqmBaseBlockHeapDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmDictionaryItem::LoadFromReader(aReader);
    if (aReader.ReadInteger() != 1) throw EqmBaseBlockHeapDescriptorException(qmIncompatibleStreamErrorCode);
    bbhdBlockHeapEngine = aReader.ReadString();
}

bool TqmBaseBlockHeapDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = dynamic_cast<const TqmBaseBlockHeapDescriptor*>(aItem);
    return TqmDictionaryItem::IsEqual(aItem) && other &&
           SameName(bbhdBlockHeapEngine, other->bbhdBlockHeapEngine);
}

TqmBaseRecordCompressionDescriptor::TqmBaseRecordCompressionDescriptor(TqmPersistent* aParent)
    : TqmDictionaryItem(aParent), brcdRecordCompressionEngine(qmDefaultRecordCompressionEngine)
{
}

void TqmBaseRecordCompressionDescriptor::SetRecordCompressionEngine(const std::u16string& aValue)
{
    CheckReadOnly();
    brcdRecordCompressionEngine = aValue;
}

// The compression type is kept as text in the custom strings and not in a field, so it has no
// place in this class's own streamed body. A missing entry counts as 0. The presence test comes
// first because StrToInt raises on text that is not a number.
int32_t TqmBaseRecordCompressionDescriptor::CompressType()
{
    if (!HasCustomStrings() || CustomStrings().IndexOfName(qmCompressTypeEntry) < 0) return 0;
    return StrToInt(CustomStrings().Values(qmCompressTypeEntry));
}

// Type 0 is what CompressType reports without an entry, so it is not stored as "0": the entry's
// value is emptied instead, and a descriptor without custom strings is left untouched. Type 2, for
// example, is stored as the text "2".
void TqmBaseRecordCompressionDescriptor::SetCompressType(uint8_t aValue)
{
    if (aValue != 0)
        CustomStrings().SetValues(qmCompressTypeEntry, IntToStr(aValue));
    else if (HasCustomStrings())
        CustomStrings().SetValues(qmCompressTypeEntry, u"");
}

void TqmBaseRecordCompressionDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteString(brcdRecordCompressionEngine);
}

void TqmBaseRecordCompressionDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmDictionaryItem::LoadFromReader(aReader);
    if (aReader.ReadInteger() != 1)
        throw EqmBaseRecordCompressionDescriptorException(qmIncompatibleStreamErrorCode);
    brcdRecordCompressionEngine = aReader.ReadString();
}

// Compares only the engine name beside the base part; the compression type is no field of this
// class and is not compared here.
bool TqmBaseRecordCompressionDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = dynamic_cast<const TqmBaseRecordCompressionDescriptor*>(aItem);
    return TqmDictionaryItem::IsEqual(aItem) && other &&
           SameName(brcdRecordCompressionEngine, other->brcdRecordCompressionEngine);
}

// ---------------------------------------------------------------------------------------------------
// BLOB descriptors

TqmBaseBlobDescriptor::TqmBaseBlobDescriptor(TqmPersistent* aParent, const std::string& aHeaderSection)
    : TqmDictionaryItem(aParent), bbdBlobEngine(qmDefaultEngineName), bbdHeaderSection(aHeaderSection)
{
    RegisterFileChangeNotify();
}

// Same two-step teardown as the record descriptor: BeforeDestruction unregisters and may raise,
// the destructor repeats it quietly.
TqmBaseBlobDescriptor::~TqmBaseBlobDescriptor()
{
    UnregisterQuietly(this);
}

void TqmBaseBlobDescriptor::BeforeDestruction()
{
    UnregisterFileChangeNotify();
    TqmDictionaryItem::BeforeDestruction();
}

void TqmBaseBlobDescriptor::SetFileNumber(int32_t aValue)
{
    SetCheckedFileNumber<EqmBaseBlobDescriptorException>(this, bbdFileNumber, aValue);
}

void TqmBaseBlobDescriptor::SetBlobEngine(const std::u16string& aValue)
{
    CheckReadOnly();
    bbdBlobEngine = aValue;
}

// With bbdFileNumber at 3, removing file 3 is refused with SBlobFileInUse before anything changes;
// moving it elsewhere updates the number afterwards.
void TqmBaseBlobDescriptor::FileChanged(bool aBefore, int32_t aOldFile, int32_t aNewFile)
{
    FollowFile<EqmBaseBlobDescriptorException>(bbdFileNumber, aBefore, aOldFile, aNewFile, SBlobFileInUse);
}

void TqmBaseBlobDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    SaveEngineAndFile(aWriter, aClientVersion, bbdBlobEngine, bbdFileNumber);
}

void TqmBaseBlobDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmDictionaryItem::LoadFromReader(aReader);
    LoadEngineAndFile<EqmBaseBlobDescriptorException>(aReader, bbdBlobEngine, bbdFileNumber);
}

void TqmBaseBlobDescriptor::CheckValid(bool aForBuild)
{
    TqmDictionaryItem::CheckValid(aForBuild);
    CheckFileNumber<EqmBaseBlobDescriptorException>(this, bbdFileNumber);
}

bool TqmBaseBlobDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = dynamic_cast<const TqmBaseBlobDescriptor*>(aItem);
    return TqmDictionaryItem::IsEqual(aItem) && other && SameName(bbdBlobEngine, other->bbdBlobEngine) &&
           bbdFileNumber == other->bbdFileNumber;
}

TqmHeapBlobDescriptor::~TqmHeapBlobDescriptor()
{
    qmFreeDescriptorQuietly(hbdHeapDescriptor);
}

// The heap descriptor is freed before the base class unregisters and tears down, as in
// TqmHeapRecordDescriptor.
void TqmHeapBlobDescriptor::BeforeDestruction()
{
    if (hbdHeapDescriptor)
    {
        qmFree(hbdHeapDescriptor);
        hbdHeapDescriptor = nullptr;
    }
    TqmBaseBlobDescriptor::BeforeDestruction();
}

TqmBaseHeapDescriptor* TqmHeapBlobDescriptor::AddHeapDescriptor(TqmClass aHeapClass)
{
    return ReplaceNested<TqmBaseHeapDescriptor, TqmHeapDescriptorClassInfo>(this, hbdHeapDescriptor,
                                                                            aHeapClass);
}

void TqmHeapBlobDescriptor::RemoveHeapDescriptor()
{
    RemoveNested(this, hbdHeapDescriptor);
}

void TqmHeapBlobDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseBlobDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(aClientVersion < qmClientVersionItemHeader ? 1 : 2);
    aWriter.WriteBoolean(hbdHeapDescriptor != nullptr);
    if (hbdHeapDescriptor)
    {
        aWriter.WriteString(hbdHeapDescriptor->ClassName());
        hbdHeapDescriptor->SaveToWriter(aWriter, aClientVersion);
    }
}

// Follows the heap part of TqmHeapRecordDescriptor, with forms 1 and 2 only: without a nested
// body, form 1 installs a default heap descriptor, replacing any present one, and form 2 removes
// it.
void TqmHeapBlobDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseBlobDescriptor::LoadFromReader(aReader);
    const int32_t version = aReader.ReadInteger();
    if (version != 1 && version != 2) throw EqmBaseHeapDescriptorException(qmIncompatibleStreamErrorCode);
    if (aReader.ReadBoolean())
    {
        const std::u16string className = aReader.ReadString();
        TqmClass found = FindDescriptorClass(TqmBaseHeapDescriptor::StaticClass(), className);
        if (!found) RaiseNotSupported<EqmHeapBlobDescriptorException>(u"HeapDescriptor", className);
        AddHeapDescriptor(found)->LoadFromReader(aReader);
    }
    else if (version == 1)
        AddHeapDescriptor();
    else if (hbdHeapDescriptor)
        RemoveHeapDescriptor();
}

void TqmHeapBlobDescriptor::CheckValid(bool aForBuild)
{
    TqmBaseBlobDescriptor::CheckValid(aForBuild);
    // A BLOB heap descriptor cannot pass without a heap descriptor, so a default is created and
    // then checked, which in turn completes its block heap descriptor.
    if (!hbdHeapDescriptor) AddHeapDescriptor();
    hbdHeapDescriptor->CheckValid(aForBuild);
}

bool TqmHeapBlobDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = dynamic_cast<const TqmHeapBlobDescriptor*>(aItem);
    return TqmBaseBlobDescriptor::IsEqual(aItem) && other &&
           SameNested(hbdHeapDescriptor, other->hbdHeapDescriptor);
}

// ---------------------------------------------------------------------------------------------------
// Auto-increment descriptors

TqmBaseAutoIncDescriptor::TqmBaseAutoIncDescriptor(TqmPersistent* aParent, const std::string& aHeaderSection)
    : TqmDictionaryItem(aParent), baidAutoIncEngine(qmDefaultEngineName), baidHeaderSection(aHeaderSection)
{
    RegisterFileChangeNotify();
}

TqmBaseAutoIncDescriptor::~TqmBaseAutoIncDescriptor()
{
    UnregisterQuietly(this);
}

void TqmBaseAutoIncDescriptor::BeforeDestruction()
{
    UnregisterFileChangeNotify();
    TqmDictionaryItem::BeforeDestruction();
}

void TqmBaseAutoIncDescriptor::SetFileNumber(int32_t aValue)
{
    SetCheckedFileNumber<EqmBaseAutoIncDescriptorException>(this, baidFileNumber, aValue);
}

void TqmBaseAutoIncDescriptor::SetAutoIncEngine(const std::u16string& aValue)
{
    CheckReadOnly();
    baidAutoIncEngine = aValue;
}

void TqmBaseAutoIncDescriptor::FileChanged(bool aBefore, int32_t aOldFile, int32_t aNewFile)
{
    FollowFile<EqmBaseAutoIncDescriptorException>(baidFileNumber, aBefore, aOldFile, aNewFile,
                                                  SAutoIncFileInUse);
}

// Unlike the record and BLOB descriptors, there is one form for all clients, and the file number
// is always part of it.
void TqmBaseAutoIncDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteString(baidAutoIncEngine);
    aWriter.WriteInteger(baidFileNumber);
}

void TqmBaseAutoIncDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmDictionaryItem::LoadFromReader(aReader);
    if (aReader.ReadInteger() != 1) throw EqmBaseAutoIncDescriptorException(qmIncompatibleStreamErrorCode);
    baidAutoIncEngine = aReader.ReadString();
    baidFileNumber = aReader.ReadInteger();
}

void TqmBaseAutoIncDescriptor::CheckValid(bool aForBuild)
{
    TqmDictionaryItem::CheckValid(aForBuild);
    CheckFileNumber<EqmBaseAutoIncDescriptorException>(this, baidFileNumber);
}

bool TqmBaseAutoIncDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = dynamic_cast<const TqmBaseAutoIncDescriptor*>(aItem);
    return TqmDictionaryItem::IsEqual(aItem) && other &&
           SameName(baidAutoIncEngine, other->baidAutoIncEngine) && baidFileNumber == other->baidFileNumber;
}

void TqmAdvAutoIncDescriptor::SetInitialValue(TqmAutoIncStepRange aValue)
{
    CheckReadOnly();
    // Zero is outside the range of both the initial value and the step. The check precedes the
    // assignment, so a refused value leaves the old one in force.
    if (aValue == 0) throw ERangeError(u"Range check error");
    aaidInitialValue = aValue;
}

void TqmAdvAutoIncDescriptor::SetStep(TqmAutoIncStepRange aValue)
{
    CheckReadOnly();
    if (aValue == 0) throw ERangeError(u"Range check error");
    aaidStep = aValue;
}

void TqmAdvAutoIncDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseAutoIncDescriptor::SaveToWriter(aWriter, aClientVersion);
    // Form 2 stores the initial value itself and is written for every client version; form 1 is
    // only read.
    aWriter.WriteInteger(2);
    // The writer takes signed integers, so the cast carries the 32 bits through and the loader
    // casts them back to unsigned. A value of 3000000000 travels as -1294967296 and returns
    // unchanged.
    aWriter.WriteInteger(int32_t(aaidInitialValue));
    aWriter.WriteInteger(int32_t(aaidStep));
}

void TqmAdvAutoIncDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseAutoIncDescriptor::LoadFromReader(aReader);
    const int32_t version = aReader.ReadInteger();
    if (version != 1 && version != 2) throw EqmAdvAutoIncDescriptorException(qmIncompatibleStreamErrorCode);
    // Both numbers are read before either is used, since form 1 needs the step to work out the
    // initial value: a stored 100 with step 10 gives 110, and a stored 0 with step 1 gives 1. The
    // sum is unsigned and wraps, so 4294967295 with step 1 gives 0 and is refused below.
    const uint32_t first = uint32_t(aReader.ReadInteger());
    const uint32_t second = uint32_t(aReader.ReadInteger());
    // The first form stored the value before the first one.
    const uint32_t initial = version == 1 ? first + second : first;
    // A zero step would hand out one value forever; zero is outside the range of both.
    if (initial == 0 || second == 0) throw EqmAdvAutoIncDescriptorException(qmIncompatibleStreamErrorCode);
    // Assigned only once both numbers have passed, so a refused pair leaves the present initial
    // value and step as they were; the base part is already loaded by then.
    aaidInitialValue = initial;
    aaidStep = second;
}

bool TqmAdvAutoIncDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = dynamic_cast<const TqmAdvAutoIncDescriptor*>(aItem);
    return TqmBaseAutoIncDescriptor::IsEqual(aItem) && other && aaidInitialValue == other->aaidInitialValue &&
           aaidStep == other->aaidStep;
}

// ---------------------------------------------------------------------------------------------------
// Custom descriptor

namespace
{

// Hands the parent through unchanged after checking the name. Called in the constructor's
// initializer list, it raises before the TqmDictionaryItem base is built, so a bad name never gets
// as far as the parent.
TqmPersistent* CheckedCustomParent(TqmPersistent* aParent, const std::u16string& aName)
{
    if (qmCheckIdentifier(aName, qmInvalidIdentifierErrorCode, false, true) != 0)
        throw EqmBaseCustomDescriptorException(qmInvalidIdentifierErrorCode);
    return aParent;
}

} // namespace

TqmBaseCustomDescriptor::TqmBaseCustomDescriptor(TqmPersistent* aParent, const std::u16string& aName)
    : TqmDictionaryItem(CheckedCustomParent(aParent, aName)), bcdName(aName)
{
}

// Applies the constructor's name rule again, with the same identifier arguments; a change to one
// of the two checks has to be made in the other as well.
void TqmBaseCustomDescriptor::CheckValid(bool aForBuild)
{
    TqmDictionaryItem::CheckValid(aForBuild);
    if (qmCheckIdentifier(bcdName, qmInvalidIdentifierErrorCode, false, true) != 0)
        throw EqmBaseCustomDescriptorException(qmInvalidIdentifierErrorCode);
}

bool TqmBaseCustomDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = dynamic_cast<const TqmBaseCustomDescriptor*>(aItem);
    // The name must match exactly, including case, because it identifies the descriptor, whereas
    // engine names go through SameName.
    return TqmDictionaryItem::IsEqual(aItem) && other && bcdName == other->bcdName;
}

} // namespace qm
