/*
 * Presents the records of an inner cursor under another record layout, with a handler doing the
 * translation of field numbers and record images. Reads fetch an inner image into a private buffer
 * and map it out. Inserts and modifies apply defaults and validation to the outer image first,
 * then map it into the same private buffer and pass that on. The inner index is settled once,
 * during construction, and the outer table descriptor, key engine and bookmark buffer all derive
 * from it. Position, locks, BLOBs and streams stay with the inner cursor, so those calls go
 * straight through until PrepareDestroy lets go of it.
 */
#include "server/qmsrServerCursorMapping.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "dictionary/qmsdValidationEngines.h"
#include "dictionary/qmsdDefaultValueEngines.h"
#include "foundation/qmllUtils.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineDatabase.h"
#include "storage/qmsdBookmarkHandling.h"
#include "storage/qmsdKeyEngineBase.h"

#include <cstring>
#include <mutex>

namespace qm
{

namespace
{

// The first two are the codes sbcRenameField returns. The format string takes the operation's name
// and then the class name.
constexpr uint32_t cInvalidDescriptorNumberErrorCode = 9999;
constexpr uint32_t cNameNotUniqueErrorCode = 10009;
constexpr char16_t cNotSupported[] = u"%s is not supported by %s";
// Offsets in a bookmark (see the bookmark unit): the check value, the index number, the key length.
constexpr uint32_t cBookmarkIndex = 4;
constexpr uint32_t cBookmarkKeyLength = 20;

// Allocates a zeroed record image with 4 bytes beyond the record length, so a 100-byte record gets
// 104 bytes. The caller owns it and releases it with FreeBuffer.
PqmByteArray NewBuffer(int32_t aRecordLength)
{
    auto* buffer = static_cast<PqmByteArray>(qmGetMem(size_t(aRecordLength) + 4));
    std::memset(buffer, 0, size_t(aRecordLength) + 4);
    return buffer;
}

// Accepts a null buffer and leaves the pointer null, so a second call on the same variable does
// nothing.
void FreeBuffer(PqmByteArray& aBuffer)
{
    if (aBuffer) qmFreeMem(aBuffer);
    aBuffer = nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Mapping handler

TqmBaseMappingHandler::TqmBaseMappingHandler(TqmDataDictionary* aDictionary)
    : bmhDictionary(aDictionary), bmhTableDescriptor(aDictionary)
{
}

// The table descriptor is the dictionary itself seen through its base type, as the constructor
// sets both from one pointer. One release therefore covers both members, and freeing the
// descriptor as well would free the same object twice.
TqmBaseMappingHandler::~TqmBaseMappingHandler()
{
    qmFree(bmhDictionary);
}

// ---------------------------------------------------------------------------------------------------
// Mapping filter engine

QM_CLASS_INFO(TqmMappingFilterEngine, TqmBaseFilterEngine)

TqmMappingFilterEngine::TqmMappingFilterEngine(TqmServerMappingCursor* aMappingCursor,
                                               TqmBaseFilterEngine* const* aFilter)
    : TqmBaseFilterEngine(nullptr, aMappingCursor->InnerCursor()), mfMappingCursor(aMappingCursor),
      mfFilter(aFilter), mfTempRecord(NewBuffer(aMappingCursor->OuterRecordLength()))
{
}

TqmMappingFilterEngine::~TqmMappingFilterEngine()
{
    FreeBuffer(mfTempRecord);
}

// The slot is read anew on each call, so a filter set, replaced or cleared after this engine was
// registered takes effect at once. An empty slot counts as inactive.
bool TqmMappingFilterEngine::GetActive()
{
    TqmBaseFilterEngine* filter = Referenced();
    return filter && filter->GetActive();
}

TqmBaseFilterDescriptor* TqmMappingFilterEngine::CreateDescriptor()
{
    throw EqmMappingFilterEngine(qmCapabilityNotSupportedErrorCode, cNotSupported,
                                 {u"CreateDescriptor", ClassName()});
}

// Maps the inner image into the private record and lets the outer filter judge that. Without an
// active filter every record matches and the mapping cost is saved. A mapping error is raised with
// its code as an exception, because the Boolean result has no room for it. The private record is
// overwritten by each call, so one engine must not evaluate two records at the same time.
bool TqmMappingFilterEngine::MatchesBuffer(const void* aBuffer)
{
    TqmBaseFilterEngine* filter = Referenced();
    if (!filter || !filter->GetActive()) return true;
    if (uint32_t mapped = mfMappingCursor->MapOut(aBuffer, mfTempRecord))
        throw EqmMappingFilterEngine(int64_t(mapped), u"");
    return filter->MatchesBuffer(mfTempRecord);
}

// Answers for the referenced filter, as IsEvalRemote does; with an empty slot both give false.
bool TqmMappingFilterEngine::IsEvalLocal()
{
    TqmBaseFilterEngine* filter = Referenced();
    return filter && filter->IsEvalLocal();
}

bool TqmMappingFilterEngine::IsEvalRemote()
{
    TqmBaseFilterEngine* filter = Referenced();
    return filter && filter->IsEvalRemote();
}

// ---------------------------------------------------------------------------------------------------
// Creation and destruction

QM_CLASS_INFO(TqmServerMappingCursor, TqmServerBaseCursor)

TqmServerMappingCursor::TqmServerMappingCursor(TqmServerBaseCursor* aCursor, TqmBaseMappingHandler* aMapper)
    : TqmServerBaseCursor(static_cast<TqmServerDatabase*>(aCursor->Database()), aCursor->Timeout(),
                          aCursor->sacGetOpenMode()),
      smcCursor(aCursor), smcMappingHandler(aMapper)
{
    // The index must be chosen before the outer descriptor is built, because BuildOuterDescriptor
    // reads smcInnerIndexID to decide which index to copy and whether bookmark objects are needed.
    ChooseInnerIndex();
    BuildOuterDescriptor();
    // When a constructor throws, the destructor of this class does not run, so what has been
    // allocated up to here is released by hand. The outer buffer needs no release: its allocation
    // is the last step, so a failure there leaves nothing to free.
    try
    {
        smcRecordBufferInner = NewBuffer(smcCursor->TableDescriptor()->FieldsDescriptor()->RecordLength());
        smcRecordBufferOuter = NewBuffer(OuterRecordLength());
    }
    catch (...)
    {
        FreeBuffer(smcRecordBufferInner);
        qmFree(smcBookmarkHandler);
        qmFree(smcKeyEngine);
        if (smcBookmarkBuffer) qmFreeMem(smcBookmarkBuffer);
        throw;
    }
}

// The filter engine gets the address of sbcFilter, not its present value. It can therefore be
// registered once, before a filter exists, and still follow later changes. The ID returned in
// smcInnerFilterID is what PrepareDestroy uses to take the engine off again.
void TqmServerMappingCursor::AfterConstruction()
{
    TqmServerBaseCursor::AfterConstruction();
    // The inner cursor applies the mapping cursor's record filter to every inner record.
    smcCursor->sbcAddFilterEngine(qmNew<TqmMappingFilterEngine>(this, &sbcFilter), smcInnerFilterID);
    // The handler learns of its cursor only now, when the descriptor, the buffers and the filter
    // registration are in place, so an override of Initialize finds a complete cursor.
    smcMappingHandler->Initialize(this);
}

// Frees only what this cursor allocated for itself; the inner cursor and the handler are released
// in PrepareDestroy. The bookmark handler goes before the key engine because it was built on that
// engine.
TqmServerMappingCursor::~TqmServerMappingCursor()
{
    FreeBuffer(smcRecordBufferInner);
    FreeBuffer(smcRecordBufferOuter);
    qmFreeAndNil(smcBookmarkHandler);
    qmFreeAndNil(smcKeyEngine);
    if (smcBookmarkBuffer) qmFreeMem(smcBookmarkBuffer);
    smcBookmarkBuffer = nullptr;
}

void TqmServerMappingCursor::PrepareDestroy()
{
    TqmServerBaseCursor::PrepareDestroy();
    // The member is cleared before the inner cursor is released, so code that runs during the
    // release and asks this cursor for its name finds null instead of a dying object.
    TqmServerBaseCursor* inner = std::exchange(smcCursor, nullptr);
    if (inner)
    {
        // A kept inner cursor must not keep a filter that reads this cursor's slot.
        if (smcInnerFilterID != 0) inner->sbcRemoveFilterEngine(smcInnerFilterID);
        if (!smcKeepCursor) qmFree(inner);
    }
    // The handler goes after the filter engine has been dealt with, because that engine reaches it
    // through MapOut for each record it tests. The outer dictionary and table descriptor go with
    // it, so TableDescriptor() and OuterRecordLength() must not be called afterwards.
    qmFreeAndNil(smcMappingHandler);
}

void TqmServerMappingCursor::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmServerBaseCursor::WriteInfo(aContainer);
    aContainer->AddObject(u"Cursor", smcCursor);
    aContainer->AddInteger(u"InnerIndexID", smcInnerIndexID);
    aContainer->AddInteger(u"OuterIndexID", smcOuterIndexID);
}

// Read from the outer descriptor on each call. The mapping filter engine and the constructor size
// their outer images by it.
int32_t TqmServerMappingCursor::OuterRecordLength()
{
    return smcMappingHandler->bmhTableDescriptor->FieldsDescriptor()->RecordLength();
}

// Succeeds only for composite keys; any other key type gives false, so callers test for reference
// keys separately. For a key over inner fields 2 and 5 where field 5 has no outer field, field 2
// passes, MapFieldNoOut(5) is negative and the index is rejected.
bool TqmServerMappingCursor::KeyFieldsMapped(TqmIndexDescriptor* aIndex)
{
    auto* key = dynamic_cast<TqmCompKeyDescriptor*>(aIndex->KeyDescriptor());
    if (!key) return false;
    for (int32_t i = 0; i < key->KeyFieldCount(); ++i)
        if (smcMappingHandler->MapFieldNoOut(key->ckdGetKeyField(i)->FieldNumber()) < 0) return false;
    return true;
}

// Keeps an index the inner cursor already has. Otherwise it tries candidates in three passes, each
// of which runs only while id is still negative: reference keys in index order, then the default
// index, then composite keys in index order. A table without an indices descriptor keeps the
// negative number.
void TqmServerMappingCursor::ChooseInnerIndex()
{
    int32_t id = -1;
    smcCursor->sbcGetIndexID(id);
    TqmMainIndicesDescriptor* indices = smcCursor->TableDescriptor()->IndicesDescriptor();
    if (id < 0 && indices)
    {
        // Indexes without a key descriptor or with a key filter are passed over. The flag selects
        // which of the two key types is wanted.
        auto usable = [](TqmIndexDescriptor* aIndex, bool aComposite)
        {
            TqmBaseKeyDescriptor* key = aIndex->KeyDescriptor();
            if (!key || key->Filter()) return false;
            return aComposite ? dynamic_cast<TqmCompKeyDescriptor*>(key) != nullptr
                              : dynamic_cast<TqmRefKeyDescriptor*>(key) != nullptr;
        };
        // The number is read back from the inner cursor instead of being taken from the request.
        // If the switch did not take effect, id stays negative and the search goes on with the
        // next candidate.
        auto choose = [&](int32_t aNumber)
        {
            smcCursor->sbcSwitchToIndex(u"", aNumber, false);
            smcCursor->sbcGetIndexID(id);
        };
        for (int32_t n = 0; id < 0 && n < indices->IndexCount(); ++n)
            if (usable(indices->IndexDescriptor(n), false)) choose(n);
        // The default index is range-checked before use, so a negative or too large number just
        // leads on to the last pass.
        const int32_t byDefault = indices->DefaultIndex();
        if (id < 0 && byDefault >= 0 && byDefault < indices->IndexCount() &&
            usable(indices->IndexDescriptor(byDefault), true) &&
            KeyFieldsMapped(indices->IndexDescriptor(byDefault)))
            choose(byDefault);
        for (int32_t n = 0; id < 0 && n < indices->IndexCount(); ++n)
            if (usable(indices->IndexDescriptor(n), true) && KeyFieldsMapped(indices->IndexDescriptor(n)))
                choose(n);
    }
    smcInnerIndexID = id;
}

// Turns the handler's table descriptor into the one this cursor shows. It drops the file numbers
// and any indices the layout brought along, then adds a copy of the one inner index if its key can
// be expressed in outer fields. Each early return leaves the descriptor without indices,
// smcOuterIndexID negative and the bookmark objects null, and the bookmark methods use that null
// handler as the sign to forward unchanged.
void TqmServerMappingCursor::BuildOuterDescriptor()
{
    TqmBaseTableDescriptor* outer = smcMappingHandler->bmhTableDescriptor;
    if (TqmBaseRecordDescriptor* record = outer->RecordDescriptor()) record->SetFileNumber(0);
    if (TqmBaseAutoIncDescriptor* autoInc = outer->AutoIncDescriptor()) autoInc->SetFileNumber(0);
    if (TqmBaseBlobDescriptor* blob = outer->BlobDescriptor()) blob->SetFileNumber(0);
    outer->RemoveIndicesDescriptor();
    smcOuterIndexID = smcInnerIndexID;
    if (smcInnerIndexID < 0) return;
    TqmMainIndicesDescriptor* innerIndices = smcCursor->TableDescriptor()->IndicesDescriptor();
    TqmIndexDescriptor* innerIndex = innerIndices->IndexDescriptor(smcInnerIndexID);
    // The key type is checked again here because an index that was already current on the inner
    // cursor was taken over by ChooseInnerIndex without any test.
    const bool composite = dynamic_cast<TqmCompKeyDescriptor*>(innerIndex->KeyDescriptor()) != nullptr;
    const bool reference = dynamic_cast<TqmRefKeyDescriptor*>(innerIndex->KeyDescriptor()) != nullptr;
    // An index whose key the outer layout cannot build is not shown.
    if (!(reference || (composite && KeyFieldsMapped(innerIndex))))
    {
        smcOuterIndexID = -1;
        return;
    }
    TqmMainIndicesDescriptor* indices = outer->AddIndicesDescriptor();
    indices->Assign(innerIndices);
    // Removal runs from the highest number down, so the numbers still to be visited do not shift.
    // With four indices and inner index 2, it removes 3, keeps 2, then removes 1 and 0. The kept
    // index ends up as number 0, which the next line relies on.
    for (int32_t n = indices->IndexCount() - 1; n >= 0; --n)
        if (n != smcInnerIndexID) indices->RemoveIndex(n);
    TqmIndexDescriptor* index = indices->IndexDescriptor(0);
    if (auto* key = dynamic_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor()))
        for (int32_t i = 0; i < key->KeyFieldCount(); ++i)
        {
            // The copied key still names inner fields, so each number is replaced by its outer
            // one. None can be negative here, as KeyFieldsMapped has already checked the same
            // fields. A reference key is no composite key and skips this loop.
            TqmKeyFieldDescriptor* field = key->ckdGetKeyField(i);
            field->SetFieldNumber(smcMappingHandler->MapFieldNoOut(field->FieldNumber()));
        }
    index->SetFileNumber(0);
    if (index->KeyDescriptor()->KeyLen() != innerIndex->KeyDescriptor()->KeyLen())
    {
        // The outer fields differ from the inner ones: the key bytes would not match.
        outer->RemoveIndicesDescriptor();
        smcOuterIndexID = -1;
        return;
    }
    // The engine is made from the outer key descriptor, so it must come after the field numbers
    // have been replaced. The bookmark handler is created for index number 0, the same number
    // Restamp writes into bookmarks given to callers.
    smcKeyEngine = TqmBaseKeyEngine::CreateFor(index->KeyDescriptor());
    smcBookmarkHandler = qmNew<TqmBookmarkHandler>(0, smcKeyEngine);
    smcBookmarkBuffer = static_cast<PqmByteArray>(qmGetMem(smcBookmarkHandler->BookmarkSize()));
    smcOuterIndexID = 0;
}

// ---------------------------------------------------------------------------------------------------
// Identity

TqmDataDictionary* TqmServerMappingCursor::_Dictionary()
{
    return smcMappingHandler->bmhDictionary;
}

TqmBaseTableDescriptor* TqmServerMappingCursor::TableDescriptor()
{
    return smcMappingHandler->bmhTableDescriptor;
}

// Tolerates a missing inner cursor, so the name can still be asked for after PrepareDestroy. The
// other forwarding methods use smcCursor directly and need it to be present.
std::u16string TqmServerMappingCursor::acGetFullName()
{
    return smcCursor ? smcCursor->acGetFullName() : std::u16string();
}

std::u16string TqmServerMappingCursor::sbcGetRootName()
{
    return smcCursor->sbcGetRootName();
}

TqmIndexPathPosition TqmServerMappingCursor::sbcGetPosition()
{
    return smcCursor->sbcGetPosition();
}

std::u16string TqmServerMappingCursor::sbcExtractPassword()
{
    return smcCursor->sbcExtractPassword();
}

// The content belongs to the inner cursor, so the lock is taken there. A successful begin has to
// be paired with sbcEndContentLock, which releases it on the same inner cursor.
uint32_t TqmServerMappingCursor::sbcBeginContentLock(bool aExclusive, bool aConditional)
{
    return smcCursor->sbcBeginContentLock(aExclusive, aConditional);
}

void TqmServerMappingCursor::sbcEndContentLock()
{
    smcCursor->sbcEndContentLock();
}

uint32_t TqmServerMappingCursor::sbcCheckTransactionState()
{
    return smcCursor->sbcCheckTransactionState();
}

// ---------------------------------------------------------------------------------------------------
// Positioning

void TqmServerMappingCursor::sbcSetToBegin()
{
    // This cursor keeps no position of its own. Moving the inner cursor is the whole operation,
    // and the next read here starts from where the inner cursor stands.
    smcCursor->sbcSetToBegin();
}

void TqmServerMappingCursor::sbcSetToEnd()
{
    smcCursor->sbcSetToEnd();
}

uint32_t TqmServerMappingCursor::sbcSetToCursor(TqmAbstractCursor* aCursor)
{
    return smcCursor->sbcSetToCursor(aCursor);
}

// The record filter tests outer fields, so it is wrapped to receive mapped images, while the key
// filter is passed on as given. The wrapper points at the parameter aFilter, which lives only
// until this method returns. It is therefore freed on both the normal and the exception path and
// must not be kept by anyone.
uint32_t TqmServerMappingCursor::sbcSetToFilter(TqmBaseFilterEngine* aFilter, TqmBaseFilterEngine* aKeyFilter,
                                                bool aForward)
{
    TqmMappingFilterEngine* wrapper = qmNew<TqmMappingFilterEngine>(this, &aFilter);
    uint32_t result;
    try
    {
        result = smcCursor->sbcSetToFilter(wrapper, aKeyFilter, aForward);
    }
    catch (...)
    {
        qmFree(wrapper);
        throw;
    }
    qmFree(wrapper);
    return result;
}

uint32_t TqmServerMappingCursor::sbcSwitchToIndex(const std::u16string& aIndexName, int32_t aIndexID, bool)
{
    if (aIndexName.empty() || aIndexID == -1) return 0;
    return NotSupported(u"sbcSwitchToIndex");
}

// Reports the number in the outer descriptor, not the inner one. If the inner cursor runs on index
// 3 and that index is exposed, callers get 0; with nothing exposed they get a negative number.
uint32_t TqmServerMappingCursor::sbcGetIndexID(int32_t& aIndexID)
{
    aIndexID = smcOuterIndexID;
    return 0;
}

IqmFieldsSource* TqmServerMappingCursor::sbcGetKeyFieldsSource()
{
    return smcCursor->sbcGetKeyFieldsSource();
}

// Key searches, key comparisons and ranges are refused with an error code, not an exception. As no
// range can ever be set here, sbcRangeReset has nothing to undo.
uint32_t TqmServerMappingCursor::sbcSetToKey(TqmSearchKeyAction, int32_t, int32_t, bool, PqmByteArray)
{
    return NotSupported(u"sbcSetToKey");
}

uint32_t TqmServerMappingCursor::sbcRecordGetForKey(int32_t, int32_t, bool, PqmByteArray, PqmByteArray, bool,
                                                    bool)
{
    return NotSupported(u"sbcRecordGetForKey");
}

uint32_t TqmServerMappingCursor::sbcCompareKeys(int32_t, int32_t, bool, PqmByteArray, bool, PqmByteArray,
                                                int32_t& aResult)
{
    aResult = 0;
    return NotSupported(u"sbcCompareKeys");
}

uint32_t TqmServerMappingCursor::sbcRangeSet(int32_t, int32_t, bool, PqmByteArray, bool, int32_t, int32_t,
                                             bool, PqmByteArray, bool)
{
    return NotSupported(u"sbcRangeSet");
}

uint32_t TqmServerMappingCursor::sbcRecNoGet(uint32_t& aRecNo, bool aFlipOrder)
{
    return smcCursor->sbcRecNoGet(aRecNo, aFlipOrder);
}

uint32_t TqmServerMappingCursor::sbcRecNoSet(uint32_t aRecNo, bool aFlipOrder)
{
    return smcCursor->sbcRecNoSet(aRecNo, aFlipOrder);
}

// ---------------------------------------------------------------------------------------------------
// Bookmarks: those of the exposed index carry index number 0; the inner cursor sees its own number.

void TqmServerMappingCursor::Restamp(uint8_t* aBookmark, int32_t aIndexID, bool aSeal)
{
    // Goes in before the hash is taken, because the index number is part of the hashed bytes.
    std::memcpy(aBookmark + cBookmarkIndex, &aIndexID, 4);
    // In the unsealed form the old check value stays and no longer fits the new index number.
    // SealBookmark has to be called before such a bookmark is checked.
    if (!aSeal) return;
    uint32_t keyLength;
    std::memcpy(&keyLength, aBookmark + cBookmarkKeyLength, 4);
    // The hash starts behind the check value, which cannot cover itself, and runs to the end of
    // the key. With a key length of 8 it covers the header size minus 4 plus 8 bytes, so the last
    // byte hashed is the last key byte. The length comes from the bookmark itself, which must be
    // filled in before this call.
    const uint32_t check =
        qmElfHash(aBookmark + cBookmarkIndex, qmBookmarkHeaderSize - cBookmarkIndex + keyLength);
    std::memcpy(aBookmark, &check, 4);
}

uint32_t TqmServerMappingCursor::sbcGetBookmarkSize(uint32_t& aSize)
{
    return smcCursor->sbcGetBookmarkSize(aSize);
}

// The inner cursor writes its own index number into the bookmark, so it is restamped with the
// outer one before the caller sees it. This happens only on success and when the buffer holds a
// whole bookmark; otherwise the inner result is returned as it is.
uint32_t TqmServerMappingCursor::sbcGetBookmark(PqmByteArray aBookmark, uint32_t aSize)
{
    const uint32_t result = smcCursor->sbcGetBookmark(aBookmark, aSize);
    if (result == 0 && smcBookmarkHandler && aBookmark && aSize >= smcBookmarkHandler->BookmarkSize())
        Restamp(aBookmark, smcOuterIndexID);
    return result;
}

uint32_t TqmServerMappingCursor::sbcGetBookmarkUnsealed(PqmByteArray aBookmark, uint32_t aSize)
{
    const uint32_t result = smcCursor->sbcGetBookmarkUnsealed(aBookmark, aSize);
    if (result == 0 && smcBookmarkHandler && aBookmark && aSize >= smcBookmarkHandler->BookmarkSize())
        Restamp(aBookmark, smcOuterIndexID, false);
    return result;
}

// Needs no translation: sbcGetBookmarkUnsealed has already written the outer index number, and
// sealing leaves only the check value to be completed.
void TqmServerMappingCursor::SealBookmark(PqmByteArray aBookmark, uint32_t aSize)
{
    smcCursor->SealBookmark(aBookmark, aSize);
}

// A bookmark that passes the outer check carries the outer index number, which the inner cursor
// would take for a different index. It is copied and restamped with the inner number, so the
// caller's bookmark stays unchanged and usable. One that fails the check, or any bookmark when no
// index is exposed, goes to the inner cursor as it is and gets its verdict there.
uint32_t TqmServerMappingCursor::sbcSetToBookmark(PqmByteArray aBookmark, uint32_t aSize)
{
    if (!smcBookmarkHandler || smcBookmarkHandler->CheckBookmark(aBookmark, aSize) != 0)
        return smcCursor->sbcSetToBookmark(aBookmark, aSize);
    const uint32_t size = smcBookmarkHandler->BookmarkSize();
    std::memcpy(smcBookmarkBuffer, aBookmark, size);
    Restamp(smcBookmarkBuffer, smcInnerIndexID);
    return smcCursor->sbcSetToBookmark(smcBookmarkBuffer, size);
}

// Callers hold bookmarks stamped with the outer index number, so the handler built for that number
// compares them. Without an exposed index no restamping took place and the inner cursor can
// compare its own. sbcBookmarkAsVariant makes the same choice.
uint32_t TqmServerMappingCursor::sbcCompareBookmarks(PqmByteArray aBookmark1, PqmByteArray aBookmark2,
                                                     uint32_t aSize, int32_t& aCompResult)
{
    if (!smcBookmarkHandler)
        return smcCursor->sbcCompareBookmarks(aBookmark1, aBookmark2, aSize, aCompResult);
    return smcBookmarkHandler->CompareBookmarks(aBookmark1, aBookmark2, aSize, aCompResult);
}

uint32_t TqmServerMappingCursor::sbcBookmarkAsVariant(PqmByteArray aBookmark, uint32_t aSize,
                                                      Variant& aVariant)
{
    if (!smcBookmarkHandler) return smcCursor->sbcBookmarkAsVariant(aBookmark, aSize, aVariant);
    return smcBookmarkHandler->BookmarkAsVariant(aBookmark, aSize, aVariant);
}

// ---------------------------------------------------------------------------------------------------
// Reading

template <class F> uint32_t TqmServerMappingCursor::ReadMapped(PqmByteArray aData, F&& aInnerRead)
{
    // The shared path of all single-record reads. A null aData is handed on as null, so the inner
    // cursor can do its work without an image and nothing is mapped. A nonzero inner result is
    // returned before mapping, since the buffer then need not hold a record. Exceptions become
    // error codes here. Each call with a record overwrites smcRecordBufferInner, so no caller may
    // rely on its earlier content.
    try
    {
        const uint32_t result = aInnerRead(aData ? smcRecordBufferInner : nullptr);
        if (result != 0 || !aData) return result;
        return smcMappingHandler->MapRecordOut(smcRecordBufferInner, aData);
    }
    catch (...)
    {
        return asoConvertException();
    }
}

uint32_t TqmServerMappingCursor::sbcRecordGet(TqmLockType aLockType, PqmByteArray aData)
{
    return ReadMapped(aData, [&](PqmByteArray aInner) { return smcCursor->sbcRecordGet(aLockType, aInner); });
}

uint32_t TqmServerMappingCursor::sbcRecordGetNext(TqmLockType aLockType, PqmByteArray aData)
{
    return ReadMapped(aData,
                      [&](PqmByteArray aInner) { return smcCursor->sbcRecordGetNext(aLockType, aInner); });
}

uint32_t TqmServerMappingCursor::sbcRecordGetPrior(TqmLockType aLockType, PqmByteArray aData)
{
    return ReadMapped(aData,
                      [&](PqmByteArray aInner) { return smcCursor->sbcRecordGetPrior(aLockType, aInner); });
}

// The inner cursor deletes the record at its position and fills the inner buffer with its image,
// which is then mapped out like any other read.
uint32_t TqmServerMappingCursor::sbcRecordDelete(PqmByteArray aData)
{
    return ReadMapped(aData, [&](PqmByteArray aInner) { return smcCursor->sbcRecordDelete(aInner); });
}

uint32_t TqmServerMappingCursor::sacGetRecordByID(int64_t aRefNr, PqmByteArray aRecordBuffer)
{
    return ReadMapped(aRecordBuffer,
                      [&](PqmByteArray aInner) { return smcCursor->sacGetRecordByID(aRefNr, aInner); });
}

uint32_t TqmServerMappingCursor::sbcGetRecordCount(TqmRecordCountOption aOption, uint32_t& aRecCount,
                                                   bool aEstimate)
{
    return smcCursor->sbcGetRecordCount(aOption, aRecCount, aEstimate);
}

uint32_t TqmServerMappingCursor::GetRecordCountExAsync(TqmRecordCountOption, TqmAbstractTaskInfo*& aTaskInfo)
{
    // Cleared first, so the caller never finds a stale task next to the refusal.
    aTaskInfo = nullptr;
    return CursorFrame([&] { return NotSupported(u"GetRecordCountExAsync"); });
}

void TqmServerMappingCursor::sbcIterate(PPqmByteArray aData, const TqmKeyIterator& aKeyIterator,
                                        const TqmRecordIterator& aRecIterator, bool aBackward, void* aCookie,
                                        int32_t aGroupFields)
{
    // Without a caller record the outer image lands in the outer buffer, the size it needs.
    if (!*aData) *aData = smcRecordBufferOuter;
    // The inner cursor gets a pointer slot of its own, because aData refers to an outer image and
    // must not be filled with inner bytes.
    PqmByteArray inner = smcRecordBufferInner;
    TqmRecordIterator mapped;
    if (aRecIterator)
        mapped = [&](void* aCookieIn, int64_t aRefNr, uint8_t* aRecord) -> TqmRecordIteratorResult
        {
            // An iterator can only return a verdict, so a mapping error leaves the iteration as an
            // exception carrying the code. The caller's iterator gets the mapped image, never the
            // inner one; its result and the reference number pass through unchanged.
            if (uint32_t result = smcMappingHandler->MapRecordOut(aRecord, *aData))
                throw EqmServerEngineException(int64_t(result), u"");
            return aRecIterator(aCookieIn, aRefNr, *aData);
        };
    else
        mapped = [](void*, int64_t, uint8_t*) { return rirContinue; };
    // The lambda captures locals by reference, which holds because it is used only during this
    // call. Without a record iterator, the substitute continues on each record and skips the
    // mapping.
    smcCursor->sbcIterate(&inner, aKeyIterator, mapped, aBackward, aCookie, aGroupFields);
}

uint32_t TqmServerMappingCursor::sbcAutoIncGet()
{
    return smcCursor->sbcAutoIncGet();
}

int64_t TqmServerMappingCursor::sacGetRefNr()
{
    return smcCursor->sacGetRefNr();
}

void TqmServerMappingCursor::sacSetRefNr(int64_t aRefNr)
{
    smcCursor->sacSetRefNr(aRefNr);
}

// ---------------------------------------------------------------------------------------------------
// Changes

uint32_t TqmServerMappingCursor::sbcRecordInsert(TqmLockType aLockType, TqmInsertOptions aInsertOptions,
                                                 PqmByteArray aData)
{
    try
    {
        // Defaults come before validation, so that a field the caller left empty is judged by its
        // default value. Both handlers belong to this cursor and work on the outer image, and each
        // runs only if its option is set and the handler exists. SetDefaultValuesInsert changes
        // the caller's buffer.
        if ((aInsertOptions & ioSetDefault) && sbcDefaultValueHandler)
            sbcDefaultValueHandler->SetDefaultValuesInsert(aData);
        if ((aInsertOptions & ioValidate) && sbcValidationsHandler)
            sbcValidationsHandler->ValidateRecord(nullptr, aData);
        // Inner fields without an outer field are not written by MapRecordIn. Without this reset
        // they would carry values left in the shared buffer by the record read or written before.
        smcCursor->TableDescriptor()->FieldsDescriptor()->InitRecord(smcRecordBufferInner);
        if (uint32_t mapped = smcMappingHandler->MapRecordIn(aData, smcRecordBufferInner)) return mapped;
        return smcCursor->sbcRecordInsert(aLockType, aInsertOptions, smcRecordBufferInner);
    }
    catch (...)
    {
        return asoConvertException();
    }
}

// Works in three steps: defaults on the outer image, validation against the stored record, then a
// merge of the outer fields into the stored inner record. While a validations handler is set,
// aData must not be smcRecordBufferOuter, because the stored record is read into that buffer and
// would replace the new values.
uint32_t TqmServerMappingCursor::sbcRecordModify(PqmByteArray aData, bool aReleaseLock)
{
    try
    {
        if (sbcDefaultValueHandler) sbcDefaultValueHandler->SetDefaultValuesModify(aData);
        if (sbcValidationsHandler)
        {
            // The record as stored before this change, BLOBs included.
            sbcBeginReadOrgOverride();
            smcCursor->sbcBeginReadOrgOverride();
            // Goes through this cursor's own read, so the old record arrives in the outer layout
            // that the validations handler expects. ReadMapped turns exceptions into codes, so
            // both overrides are ended on a failed read too, before its code is returned.
            const uint32_t read = sbcRecordGet(qmltNoLock, smcRecordBufferOuter);
            smcCursor->sbcEndReadOrgOverride();
            sbcEndReadOrgOverride();
            if (read != 0) return read;
            sbcValidationsHandler->ValidateRecord(smcRecordBufferOuter, aData);
        }
        // The stored inner record: inner fields without outer field keep their values.
        if (uint32_t read = smcCursor->sbcRecordGet(qmltNoLock, smcRecordBufferInner)) return read;
        // Lays the outer fields over the record just read. For inner fields A, B, C with only A
        // and C mapped, B goes back with its stored value. The read before it is needed even after
        // validation, as that one ran under the read overrides and not at all without a handler.
        if (uint32_t mapped = smcMappingHandler->MapRecordIn(aData, smcRecordBufferInner)) return mapped;
        return smcCursor->sbcRecordModify(smcRecordBufferInner, aReleaseLock);
    }
    catch (...)
    {
        return asoConvertException();
    }
}

uint32_t TqmServerMappingCursor::sbcRecordIsLocked(TqmLockType aLockType, TqmLockPresent& aLockPresent)
{
    return smcCursor->sbcRecordIsLocked(aLockType, aLockPresent);
}

uint32_t TqmServerMappingCursor::sbcRecordLockRelease(bool aAllLocks)
{
    return smcCursor->sbcRecordLockRelease(aAllLocks);
}

TqmLockPresent TqmServerMappingCursor::sbcTableIsLocked(TqmLockType aLockType)
{
    return smcCursor->sbcTableIsLocked(aLockType);
}

uint32_t TqmServerMappingCursor::sbcTableLockAcquire(TqmLockType aLockType)
{
    return smcCursor->sbcTableLockAcquire(aLockType);
}

uint32_t TqmServerMappingCursor::sbcTableLockRelease(TqmLockType aLockType, bool aAllLocks)
{
    return smcCursor->sbcTableLockRelease(aLockType, aAllLocks);
}

uint32_t TqmServerMappingCursor::sbcAutoIncSet(uint32_t aAutoInc)
{
    return smcCursor->sbcAutoIncSet(aAutoInc);
}

void TqmServerMappingCursor::sbcAutoIncSetDirect(uint32_t aAutoInc)
{
    smcCursor->sbcAutoIncSetDirect(aAutoInc);
}

void TqmServerMappingCursor::sbcSetOnRequestClose(TqmIntf<IqmRequestCloseHandler> aHandler)
{
    std::lock_guard hold(smcPadLock);
    TqmServerBaseCursor::sbcSetOnRequestClose(std::move(aHandler));
}

uint32_t TqmServerMappingCursor::sbcRecordInsertBatch(TqmCustomMemoryStream*)
{
    return NotSupported(u"sbcRecordInsertBatch");
}

uint32_t TqmServerMappingCursor::sbcCopyRecords(TqmAbstractCursor*, TqmBlobCopyMode, int32_t, bool)
{
    return NotSupported(u"sbcCopyRecords");
}

uint32_t TqmServerMappingCursor::sbcDeleteRecords()
{
    return smcCursor->sbcDeleteRecords();
}

uint32_t TqmServerMappingCursor::sbcChangePassword(const std::u16string& aNewPassword)
{
    return smcCursor->sbcChangePassword(aNewPassword);
}

uint32_t TqmServerMappingCursor::sbcDuplicate(TqmOpenMode, TqmAbstractCursor*& aNewCursor, bool)
{
    aNewCursor = nullptr;
    return NotSupported(u"sbcDuplicate");
}

// Renames in the outer descriptor only; the inner table's field keeps its name.
uint32_t TqmServerMappingCursor::sbcRenameField(int32_t aFieldNo, const std::u16string& aNewName)
{
    TqmFieldsDescriptor* fields = TableDescriptor()->FieldsDescriptor();
    if (aFieldNo < 0 || aFieldNo >= fields->FieldCount()) return cInvalidDescriptorNumberErrorCode;
    const int32_t used = fields->GetFieldFromName(aNewName);
    // A name found on the field itself is no conflict, so renaming a field to the name it already
    // has is accepted.
    if (used >= 0 && used != aFieldNo) return cNameNotUniqueErrorCode;
    try
    {
        fields->FieldDescriptor(aFieldNo)->ChangeName(aNewName);
    }
    catch (...)
    {
        return asoConvertException();
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// BLOBs: the outer field number goes in

uint32_t TqmServerMappingCursor::sbcBlobCreateLink(int32_t aFieldNo, const std::u16string& aTableName,
                                                   int64_t aTableBlobNr, int64_t& aBlobNr)
{
    // Only the field number is translated, here and in the BLOB methods below. BLOB numbers,
    // offsets and lengths belong to the inner cursor's storage and mean the same on both sides.
    return smcCursor->sbcBlobCreateLink(smcMappingHandler->MapFieldNoIn(aFieldNo), aTableName, aTableBlobNr,
                                        aBlobNr);
}

uint32_t TqmServerMappingCursor::sbcBlobGetLength(int32_t aFieldNo, int64_t aBlobNr, uint32_t& aLength,
                                                  bool aReadOrg)
{
    return smcCursor->sbcBlobGetLength(smcMappingHandler->MapFieldNoIn(aFieldNo), aBlobNr, aLength, aReadOrg);
}

uint32_t TqmServerMappingCursor::sbcBlobRead(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset,
                                             uint32_t aLen, TStream& aStream, bool aReadOrg)
{
    return smcCursor->sbcBlobRead(smcMappingHandler->MapFieldNoIn(aFieldNo), aBlobNr, aOffset, aLen, aStream,
                                  aReadOrg);
}

uint32_t TqmServerMappingCursor::sbcBlobDelete(int32_t aFieldNo, int64_t aBlobNr)
{
    return smcCursor->sbcBlobDelete(smcMappingHandler->MapFieldNoIn(aFieldNo), aBlobNr);
}

uint32_t TqmServerMappingCursor::sbcBlobTruncate(int32_t aFieldNo, int64_t aBlobNr, uint32_t aBlobLength)
{
    return smcCursor->sbcBlobTruncate(smcMappingHandler->MapFieldNoIn(aFieldNo), aBlobNr, aBlobLength);
}

uint32_t TqmServerMappingCursor::sbcBlobWrite(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset,
                                              uint32_t aLen, const void* aBlob)
{
    return smcCursor->sbcBlobWrite(smcMappingHandler->MapFieldNoIn(aFieldNo), aBlobNr, aOffset, aLen, aBlob);
}

bool TqmServerMappingCursor::sbcBlobIsLink(int32_t aFieldNo, int64_t aBlobNr, std::u16string& aSrcTableName,
                                           int64_t& aSrcTableBlobNr)
{
    // Cleared first, so a name from an earlier call cannot be mistaken for the source of a BLOB
    // that is no link.
    aSrcTableName.clear();
    return smcCursor->sbcBlobIsLink(smcMappingHandler->MapFieldNoIn(aFieldNo), aBlobNr, aSrcTableName,
                                    aSrcTableBlobNr);
}

uint32_t TqmServerMappingCursor::sbcBlobCreate(int32_t aFieldNo, int64_t& aBlobNr)
{
    return smcCursor->sbcBlobCreate(smcMappingHandler->MapFieldNoIn(aFieldNo), aBlobNr);
}

uint32_t TqmServerMappingCursor::sbcBlobCreateFile(int32_t aFieldNo, const std::u16string& aFileName,
                                                   int64_t& aBlobNr)
{
    return smcCursor->sbcBlobCreateFile(smcMappingHandler->MapFieldNoIn(aFieldNo), aFileName, aBlobNr);
}

uint32_t TqmServerMappingCursor::sbcBlobFree(int32_t aFieldNo, int64_t aBlobNr)
{
    return smcCursor->sbcBlobFree(smcMappingHandler->MapFieldNoIn(aFieldNo), aBlobNr);
}

uint32_t TqmServerMappingCursor::sbcBlobModified(int32_t aFieldNo, int64_t aBlobNr, bool& aModified)
{
    return smcCursor->sbcBlobModified(smcMappingHandler->MapFieldNoIn(aFieldNo), aBlobNr, aModified);
}

uint32_t TqmServerMappingCursor::sbcBlobCopyPrim(TqmServerBaseCursor* aSrcCursor, int32_t aSrcFieldNo,
                                                 int64_t aBlobNr, int32_t aDestFieldNo, int64_t& aDestBlobNr,
                                                 uint32_t aMaxLength)
{
    // The record and its BLOB live in the same storage, so the destination takes over the source's
    // BLOB number. In this case aMaxLength has no effect and the field numbers are not looked at.
    if (aSrcCursor == smcCursor)
    {
        aDestBlobNr = aBlobNr;
        return 0;
    }
    return smcCursor->sbcBlobCopyPrim(aSrcCursor, aSrcFieldNo, aBlobNr,
                                      smcMappingHandler->MapFieldNoIn(aDestFieldNo), aDestBlobNr, aMaxLength);
}

uint32_t TqmServerMappingCursor::sbcBlobCopyContentPrim(TqmServerBaseCursor* aSrcCursor, int32_t aSrcFieldNo,
                                                        int64_t aBlobNr, int32_t aDestFieldNo,
                                                        int64_t aDestBlobNr, uint32_t aMaxLength)
{
    // Only the destination field is translated, because aSrcFieldNo counts in the layout of the
    // source cursor. Unlike sbcBlobCopyPrim, there is no shortcut for the inner cursor as source:
    // the call is always passed on.
    return smcCursor->sbcBlobCopyContentPrim(aSrcCursor, aSrcFieldNo, aBlobNr,
                                             smcMappingHandler->MapFieldNoIn(aDestFieldNo), aDestBlobNr,
                                             aMaxLength);
}

uint32_t TqmServerMappingCursor::sbcTableStreamGetList(TStrings& aStreams, bool aInternal)
{
    return smcCursor->sbcTableStreamGetList(aStreams, aInternal);
}

uint32_t TqmServerMappingCursor::sbcTableStreamWrite(const std::u16string& aName, TStream& aStream,
                                                     bool aInternal)
{
    return smcCursor->sbcTableStreamWrite(aName, aStream, aInternal);
}

uint32_t TqmServerMappingCursor::sbcTableStreamRead(const std::u16string& aName, TStream& aStream,
                                                    bool aInternal)
{
    return smcCursor->sbcTableStreamRead(aName, aStream, aInternal);
}

uint32_t TqmServerMappingCursor::sbcTableStreamDelete(const std::u16string& aName, bool aInternal)
{
    return smcCursor->sbcTableStreamDelete(aName, aInternal);
}

} // namespace qm
