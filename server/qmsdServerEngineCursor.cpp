/*
 * Supplies what a cursor can do without knowing its table engine: membership in its database's
 * cursor list, conversion between record fields and variants, record buffers, and filter calls
 * reduced to one custom-filter call each. Field questions go to the descriptor of the current
 * table; blob fields hold only a blob number in the record, so their contents travel through the
 * cursor's blob operations. The SQL cursor adds a replaceable request-close handler behind a
 * padlock made on first use. Result codes of the blob operations are turned into exceptions inside
 * the variant conversions, while the filter and step methods return theirs.
 */
#include "server/qmsdServerEngineCursor.h"

#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "foundation/qmllIntrusiveList.h"
#include "foundation/qmllList.h"
#include "foundation/qmllLocales.h"
#include "foundation/qmllStreams.h"
#include "foundation/qmllUtils.h"
#include "foundation/qmllWideString.h"
#include "server/qmsdServerEngineBase.h"
#include "server/qmsdServerEngineDatabase.h"
#include "server/qmsdServerEngineSession.h"

#include <cstring>
#include <mutex>

namespace qm
{

// ---------------------------------------------------------------------------------------------------
// Request-close handlers

TqmRequestCloseHandlerEvent::TqmRequestCloseHandlerEvent(TqmRequestCloseEvent aEvent)
    : rcheEvent(std::move(aEvent)), rcheDisconnected(!rcheEvent)
{
}

// Copies the event under the lock and calls it after letting go, so the handler may itself call
// Disconnect. A call that has already made its copy still runs the event after Disconnect returns.
void TqmRequestCloseHandlerEvent::RequestClose(TqmObject* aSender)
{
    TqmRequestCloseEvent event;
    {
        std::lock_guard guard(rcheLock);
        if (rcheDisconnected) return;
        event = rcheEvent;
    }
    event(aSender);
}

void TqmRequestCloseHandlerEvent::Disconnect()
{
    std::lock_guard guard(rcheLock);
    rcheDisconnected = true;
}

TqmIntf<IqmRequestCloseHandlerEvent> qmCreateRequestCloseHandler(TqmRequestCloseEvent aEvent)
{
    return TqmIntf<IqmRequestCloseHandlerEvent>(qmNew<TqmRequestCloseHandlerEvent>(std::move(aEvent)));
}

// ---------------------------------------------------------------------------------------------------
// TqmAbstractCursor

QM_CLASS_INFO(TqmAbstractCursor, TqmAbstractTimeoutObject)
QM_CLASS_INFO(TqmSqlAbstractCursor, TqmAbstractCursor)

TqmAbstractCursor::TqmAbstractCursor(TqmAbstractDatabase* aDatabase, uint32_t aTimeout)
    : TqmAbstractTimeoutObject(aDatabase, aTimeout, TqmIntf<IqmSimpleLock>(aDatabase->CallLock())),
      acDatabase(aDatabase)
{
    // The list belongs to the database and is shared by its cursors, so linking and unlinking both
    // hold its padlock. New cursors go to the tail.
    std::lock_guard hold(aDatabase->CursorsPadlock());
    qmListAppend<&TqmAbstractCursor::acDatabasePrev, &TqmAbstractCursor::acDatabaseNext>(
        aDatabase->CursorsHead(), aDatabase->CursorsTail(), this);
}

TqmAbstractCursor::~TqmAbstractCursor()
{
    {
        std::lock_guard hold(acDatabase->CursorsPadlock());
        qmListUnlink<&TqmAbstractCursor::acDatabasePrev, &TqmAbstractCursor::acDatabaseNext>(
            acDatabase->CursorsHead(), acDatabase->CursorsTail(), this);
        // Decided under the same padlock as the unlinking, so that when several cursors go at once
        // only the one that empties the list sees it empty.
        acAutoFreeDatabase =
            !acDatabase->CursorsHead() && !acDatabase->Destroying() && acDatabase->CursorAutoFree();
    }
    // Runs after the padlock is let go, because the padlock belongs to the database being freed.
    // An exception must not leave a destructor, where it would end the process, so it is
    // swallowed.
    if (acAutoFreeDatabase && !acDatabase->Destroying()) try
        {
            qmFree(acDatabase);
        }
        catch (...)
        {
        }
}

void TqmAbstractCursor::AfterConstruction()
{
    TqmAbstractTimeoutObject::AfterConstruction();
    esoCountIn(sokCursor);
}

void TqmAbstractCursor::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmAbstractTimeoutObject::WriteInfo(aContainer);
    aContainer->AddObject(u"Database", acDatabase);
}

// Peels one head off the name at a time: "<Cursor>" routes the rest through this method again,
// "<Database>" hands the rest to the database, and a name with neither head goes to the base
// class.
int32_t TqmAbstractCursor::CreateInstanceFor(const std::u16string& aName, const TGUID& aClassID,
                                             IInterface* aOuter, const TGUID& aInterfaceID,
                                             TqmIntf<IInterface>& aInterface)
{
    std::u16string rest;
    if (qmServerPathHead(aName, u"<Cursor>", rest))
        return CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
    if (qmServerPathHead(aName, u"<Database>", rest))
        return acDatabase->CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
    return TqmAbstractTimeoutObject::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

TqmIntf<IInterface> TqmAbstractCursor::QueryByID(const TGUID& aInterfaceID)
{
    return TqmAbstractTimeoutObject::QueryByID(aInterfaceID);
}

// Asked of the table descriptor on each call and not kept here, so callers see the descriptor that
// is current.
TqmFieldsDescriptor* TqmAbstractCursor::Fields()
{
    return TableDescriptor()->FieldsDescriptor();
}

// Plain fields are converted by the descriptor. For a blob the record holds an eight-byte number,
// with which the length and then the whole contents are fetched. A null field, a zero length and
// an empty read all give Null, so a reader cannot tell an empty blob from a missing one.
Variant TqmAbstractCursor::acGetFieldAsVariant(const void* aData, int32_t aField)
{
    TqmFieldsDescriptor* fields = Fields();
    TqmFieldDescriptor* field = fields->FieldDescriptor(aField);
    const TqmFieldType type = field->FieldType();
    if (!qmBlobFieldTypes.Contains(type)) return fields->fsdGetFieldByIndexAsVariant(aData, aField);
    const void* value = fields->GetRecordFieldForFilter(aField, aData);
    if (!value) return Variant::Null();
    int64_t blobNr;
    // Copied bytewise because a field inside a record need not be aligned for an int64_t.
    std::memcpy(&blobNr, value, sizeof blobNr);
    uint32_t length = 0;
    qmCheckErrorCode(BlobGetLength(aField, blobNr, length, false));
    if (length == 0) return Variant::Null();
    TqmMemoryStream stream;
    qmCheckErrorCode(BlobRead(aField, blobNr, 0, qmWholeBlob, stream, false));
    if (stream.Size() == 0) return Variant::Null();
    return acBlobBytesAsVariant(field, static_cast<const uint8_t*>(stream.Memory()), size_t(stream.Size()));
}

Variant TqmAbstractCursor::acBlobBytesAsVariant(TqmFieldDescriptor* aField, const uint8_t* aBytes,
                                                size_t aSize)
{
    switch (aField->FieldType())
    {
    case qmtBlobWideMemo:
    {
        // Whole two-byte units only: 7 bytes give 3 characters, and the odd last byte is dropped.
        std::u16string text(aSize / 2, u'\0');
        std::memcpy(text.data(), aBytes, text.size() * 2);
        return Variant(std::move(text));
    }
    case qmtBlobMemo:
    {
        std::u16string text;
        // Memo bytes are read in the field's own code page, the one acSetFieldFromVariant writes
        // them with.
        qmStringToWideString(std::string_view(reinterpret_cast<const char*>(aBytes), aSize),
                             aField->GetCodePage(), text);
        return Variant(std::move(text));
    }
    default:
        return Variant(std::vector<uint8_t>(aBytes, aBytes + aSize));
    }
}

// Stores a variant in a field, for blobs by creating, rewriting or deleting the blob behind the
// number in the record. The record passed in is changed too, so the caller still has to save it
// for a new or removed blob number to last.
void TqmAbstractCursor::acSetFieldFromVariant(void* aData, int32_t aField, const Variant& aValue)
{
    TqmFieldsDescriptor* fields = Fields();
    TqmFieldDescriptor* field = fields->FieldDescriptor(aField);
    const TqmFieldType type = field->FieldType();
    if (!qmBlobFieldTypes.Contains(type))
    {
        fields->fsdSetFieldByIndexAsVariant(aData, aField, aValue);
        return;
    }
    // The value is converted before the record or a blob is touched, so a failing conversion
    // leaves both as they were. Null, an empty string and an empty byte array all end as no data.
    std::vector<uint8_t> data;
    if (!aValue.IsEmptyOrNull())
    {
        if (type == qmtBlobWideMemo)
        {
            const std::u16string text = aValue.AsString();
            data.resize(text.size() * 2);
            std::memcpy(data.data(), text.data(), data.size());
        }
        else if (type == qmtBlobMemo)
            qmWideStringToBytes(aValue.AsString(), field->GetCodePage(), data);
        else
            data = aValue.AsBytes();
    }
    // The slot is addressed by offset because it is needed for a null field as well, to take the
    // number of a new blob.
    uint8_t* bytes = static_cast<uint8_t*>(aData) + field->Offset();
    const bool isNull = fields->IsRecordFieldNull(aField, aData);
    if (data.empty())
    {
        if (isNull) return;
        int64_t blobNr;
        std::memcpy(&blobNr, bytes, sizeof blobNr);
        // The blob goes first and the field becomes null only once that succeeded; a refused
        // delete leaves the record still pointing at its blob.
        qmCheckErrorCode(BlobDelete(aField, blobNr));
        fields->SetRecordFieldNull(aField, aData, true);
        return;
    }
    int64_t blobNr = 0;
    if (isNull)
    {
        std::memset(bytes, 0, sizeof blobNr);
        // The number is stored and the null mark removed only after the blob exists, so a failed
        // create leaves the field null.
        qmCheckErrorCode(BlobCreate(aField, blobNr));
        std::memcpy(bytes, &blobNr, sizeof blobNr);
        fields->SetRecordFieldNull(aField, aData, false);
    }
    else
        std::memcpy(&blobNr, bytes, sizeof blobNr);
    qmCheckErrorCode(BlobWrite(aField, blobNr, 0, uint32_t(data.size()), data.data()));
    // Cuts off what is left of a longer old value: 4 bytes written over a blob of 10 leave 10, and
    // the truncation brings it to 4.
    qmCheckErrorCode(BlobTruncate(aField, blobNr, uint32_t(data.size())));
}

void TqmAbstractCursor::RequestNestedTransactions()
{
    throw EqmBaseException(qmCapabilityNotSupportedErrorCode,
                           u"RequestNestedTransactions is not supported by %s", {ClassName()});
}

// Allocates four bytes more than the record length (104 for a record of 100) and initialises the
// record before returning it. The caller owns the buffer and gives it back through
// RecordBufferFree.
PqmByteArray TqmAbstractCursor::RecordBufferAlloc()
{
    auto buffer = static_cast<PqmByteArray>(qmGetMem(size_t(Fields()->RecordLength()) + 4));
    RecordBufferClear(buffer);
    return buffer;
}

void TqmAbstractCursor::RecordBufferFree(PqmByteArray aBuffer)
{
    qmFreeMem(aBuffer);
}

void TqmAbstractCursor::RecordBufferClear(PqmByteArray aBuffer)
{
    if (aBuffer) Fields()->InitRecord(aBuffer);
}

// Moves one record and, if that worked, bookmarks the new position. The two codes stay apart: a
// failed bookmark does not turn the step into a failure, and after a failed step aBookmarkResult
// is not written, so test the returned code first.
uint32_t TqmAbstractCursor::RecordGetStepMarked(bool aForward, TqmLockType aLockType, PqmByteArray aData,
                                                PqmByteArray aBookmark, uint32_t aSize,
                                                uint32_t& aBookmarkResult)
{
    const uint32_t result = aForward ? RecordGetNext(aLockType, aData) : RecordGetPrior(aLockType, aData);
    if (result == 0) aBookmarkResult = GetBookmark(aBookmark, aSize);
    return result;
}

uint32_t TqmAbstractCursor::FilterAddExpression(const TqmCANExpr& aExpression, TqmFilterID& aFilterID)
{
    // The descriptor lives on the stack until this method returns, so a FilterAddCustom must take
    // over what it needs and keep no pointer to it. The same holds for the three methods below.
    // The expression is paired with the calling thread's code page.
    TqmSimpleExpressionFilterDescriptor descriptor(aExpression, qmThreadLocaleCodePage());
    return FilterAddCustom(&descriptor, aFilterID);
}

uint32_t TqmAbstractCursor::FilterAddCallback(void* aCookie, TqmFilterCallback aCallback,
                                              TqmFilterID& aFilterID)
{
    TqmCallbackFilterDescriptor descriptor(aCookie, aCallback);
    return FilterAddCustom(&descriptor, aFilterID);
}

uint32_t TqmAbstractCursor::KeyFilterAddExpression(const TqmCANExpr& aExpression,
                                                   TqmKeyFilterID& aKeyFilterID)
{
    TqmSimpleExpressionFilterDescriptor descriptor(aExpression, qmThreadLocaleCodePage());
    return KeyFilterAddCustom(&descriptor, aKeyFilterID);
}

uint32_t TqmAbstractCursor::KeyFilterAddCallback(void* aCookie, TqmFilterCallback aCallback,
                                                 TqmKeyFilterID& aKeyFilterID)
{
    TqmCallbackFilterDescriptor descriptor(aCookie, aCallback);
    return KeyFilterAddCustom(&descriptor, aKeyFilterID);
}

bool TqmAbstractCursor::GetFieldForFilter(int32_t aField, const char* aName, const void* aData,
                                          uint16_t& aType, uint16_t& aSize, bool& aIsNull,
                                          const void*& aValue, uint16_t& aCodePage)
{
    return Fields()->GetFieldForFilter(aField, aName, aData, aType, aSize, aIsNull, aValue, aCodePage);
}

int32_t TqmAbstractCursor::GetFieldFromName(std::u16string_view aName)
{
    return Fields()->GetFieldFromName(aName);
}

int32_t TqmAbstractCursor::GetFieldCount()
{
    return Fields()->GetFieldCount();
}

void TqmAbstractCursor::GetFieldDescriptor(int32_t aIndex, TqmIntf<IqmFieldDescriptor>& aField)
{
    Fields()->GetFieldDescriptor(aIndex, aField);
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlAbstractCursor

TqmSqlAbstractCursor::~TqmSqlAbstractCursor()
{
    // Taking the pointer out first makes later callers find no padlock, and leaves exactly one
    // place that frees it.
    if (TqmPadlock* lock = sbcOnRequestCloseLock.exchange(nullptr))
    {
        {
            // Taken once, so that a reader that got the padlock finishes first.
            std::lock_guard guard(*lock);
            sbcOnRequestClose = nullptr;
        }
        // Freed after the guard's block has ended, as the guard would otherwise unlock a padlock
        // that is gone.
        qmFree(lock);
    }
}

// When the two names compare equal, the root's own spelling is returned; otherwise aName comes
// back unchanged.
std::u16string TqmSqlAbstractCursor::sbcRootNameAs(const std::u16string& aName)
{
    std::u16string root = sbcGetRootName();
    return qmCompareTextOrdinal(root, aName) == 0 ? root : aName;
}

void TqmSqlAbstractCursor::sbcSetOnRequestClose(TqmIntf<IqmRequestCloseHandler> aHandler)
{
    if (Destroying()) return;
    TqmPadlock* lock = sbcOnRequestCloseLock.load(std::memory_order_acquire);
    // The padlock comes with the first handler: without one there is none to clear.
    if (!lock && !aHandler) return;
    if (!lock)
    {
        auto* fresh = qmNew<TqmPadlock>();
        // Two threads may set the first handler together. The loser's exchange fails and loads the
        // winner's padlock into lock, so it frees its own and both go on with the same one.
        if (sbcOnRequestCloseLock.compare_exchange_strong(lock, fresh, std::memory_order_acq_rel))
            lock = fresh;
        else
            qmFree(fresh);
    }
    std::lock_guard guard(*lock);
    sbcOnRequestClose = std::move(aHandler);
}

// Hands out a reference taken under the padlock, so the caller can run the handler after the
// padlock is released. Nil when no handler was ever set or the cursor is being destroyed.
TqmIntf<IqmRequestCloseHandler> TqmSqlAbstractCursor::OnRequestClose()
{
    TqmPadlock* lock = sbcOnRequestCloseLock.load(std::memory_order_acquire);
    if (!lock || Destroying()) return nullptr;
    std::lock_guard guard(*lock);
    return sbcOnRequestClose;
}

} // namespace qm
