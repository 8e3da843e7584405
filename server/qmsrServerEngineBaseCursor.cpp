/*
 * Forms the common layer of the server's cursors: a public call enters a frame and hands the work
 * to a matching method with the prefix sbc, which derived cursors override. Calls that change
 * BLOBs, streams, the password or the autoinc value first test the read-only flag, and many set
 * their output to a neutral value before anything can fail. Optional operations have a default
 * here that reports them as not supported. The cursor also owns its default value and validation
 * handlers and two filter slots, one reading records and one reading index keys. Batch reading
 * packs records, bookmarks and BLOBs into one stream.
 */
#include "server/qmsrServerEngineBaseCursor.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdDefaultValueEngines.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "dictionary/qmsdValidationEngines.h"
#include "foundation/qmllStreams.h"
#include "platform/AsciiText.h"
#include "platform/Clock.h"
#include "server/qmsdFilterEngineHub.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineTransactions.h"
#include "storage/qmsrTimeoutHandling.h"

#include <cstring>

namespace qm
{

namespace
{

// NotSupported fills in the operation first and the class name second.
constexpr char16_t cNotSupported[] = u"%s is not supported by %s";
// Reported by RecordGetBatch when a BLOB delivers a different number of bytes than its length
// promised.
constexpr uint32_t cReadFailureErrorCode = 9217;

} // namespace

QM_CLASS_INFO(TqmServerBaseCursor, TqmSqlAbstractCursor)

TqmServerBaseCursor::TqmServerBaseCursor(TqmServerDatabase* aDatabase, uint32_t aTimeout,
                                         TqmOpenMode aOpenMode)
    : TqmSqlAbstractCursor(aDatabase, aTimeout),
      sbcTransContext(static_cast<TqmServerTransContext*>(aDatabase->TransContext())), sbcOpenMode(aOpenMode),
      sbcIsReadOnly(aOpenMode == omReadOnly)
{
}

// PrepareDestroy may have freed the handlers before; they were set to nil then, so the second pass
// finds nothing to free. The client-side default handler is freed only here.
TqmServerBaseCursor::~TqmServerBaseCursor()
{
    FreeHandlers();
    qmFreeAndNil(sbcDefaultValueHandlerClient);
}

void TqmServerBaseCursor::FreeHandlers()
{
    qmFreeAndNil(sbcFilter);
    qmFreeAndNil(sbcKeyFilter);
    qmFreeAndNil(sbcDefaultValueHandler);
    qmFreeAndNil(sbcValidationsHandler);
    // Handlers that were put off are no longer owed once the cursor gives up its handlers.
    sbcWriteHandlersLater = false;
}

// Either handler may come out as nil, which is why users of the default value handler test it
// before each use. The flag is cleared first, so the pair is no longer marked as pending even if a
// creation raises.
void TqmServerBaseCursor::MakeWriteHandlersNow()
{
    sbcWriteHandlersLater = false;
    TqmFieldsDescriptor* fields = TableDescriptor()->FieldsDescriptor();
    sbcDefaultValueHandler = TqmDefaultValueHandler::CreateFor(fields, aaServer, this);
    sbcValidationsHandler = TqmValidationsHandler::CreateFor(fields, aaServer, this);
}

// Steps that may reach overrides of a derived cursor belong here: inside this class's constructor
// C++ would not dispatch to them.
void TqmServerBaseCursor::AfterConstruction()
{
    TqmSqlAbstractCursor::AfterConstruction();
    // A cursor opened for recovery gets no handlers and no mark to make them later, so it neither
    // sets defaults nor validates through them.
    if (!qmRecoveryOpen)
    {
        // Only a read-only cursor whose class agrees puts the handlers off until MakeWriteHandlers
        // asks for them; a writing cursor pays for them at once.
        if (sbcIsReadOnly && sbcWriteHandlersOnDemand())
            sbcWriteHandlersLater = true;
        else
            MakeWriteHandlersNow();
    }
    // A table of dictionary version 1 opened for writing becomes read-only, and write calls then
    // answer 12040 with this text. A cursor that was opened read-only keeps the result it already
    // had. The test comes after the handlers, so it does not influence how they were made.
    if (!sbcIsReadOnly && _Dictionary()->Version() < 2)
    {
        sbcIsReadOnly = true;
        sbcReadOnlyResult = 12040;
        sbcReadOnlyResultMessage = u"Table format outdated. Table must be packed to enable write access";
    }
    // Gives the new cursor a defined position before the first read.
    sbcSetToBegin();
}

void TqmServerBaseCursor::PrepareDestroy()
{
    // The handlers were created with this cursor as an argument, so they go before the base class
    // starts taking it down.
    FreeHandlers();
    TqmSqlAbstractCursor::PrepareDestroy();
}

void TqmServerBaseCursor::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmSqlAbstractCursor::WriteInfo(aContainer);
    aContainer->AddInteger(u"OpenMode", int32_t(sbcOpenMode));
    aContainer->AddBoolean(u"IsReadOnly", sbcIsReadOnly);
    aContainer->AddBoolean(u"IsWriteOnly", sbcIsWriteOnly);
    aContainer->AddBoolean(u"IsResultSet", IsResultSet);
    aContainer->AddBoolean(u"IsUnnamed", IsUnnamed);
    aContainer->AddBoolean(u"UseNestedTransaction", sbcUseNestedTransaction);
    aContainer->AddObject(u"Filter", sbcFilter);
    aContainer->AddObject(u"KeyFilter", sbcKeyFilter);
}

// Any value other than "True", in whatever letter case, switches the option off, the empty text
// included. The options take effect with the next RecordInsert, which passes them on.
void TqmServerBaseCursor::esoOptionChanged(const std::u16string& aName, const std::u16string& aValue)
{
    TqmSqlAbstractCursor::esoOptionChanged(aName, aValue);
    const bool on = ascii::SameText(aValue, u"True");
    // Changes one bit and leaves the others: with ioSetDefault and ioValidate set, switching
    // ioValidate off leaves ioSetDefault alone.
    auto set = [&](TqmInsertOption aOption)
    { sbcInsertOptions = on ? (sbcInsertOptions | aOption) : (sbcInsertOptions & ~aOption); };
    if (ascii::SameText(aName, u"INSERT_OPTIONS_SETDEFAULT")) set(ioSetDefault);
    if (ascii::SameText(aName, u"INSERT_OPTIONS_SETAUTOINC")) set(ioSetAutoInc);
    if (ascii::SameText(aName, u"INSERT_OPTIONS_VALIDATE")) set(ioValidate);
}

// Returns the error code itself, so a default method can report and leave in one statement.
uint32_t TqmServerBaseCursor::NotSupported(const char16_t* aOperation)
{
    return EqmBaseException::qmSetMessage(qmCapabilityNotSupportedErrorCode, cNotSupported,
                                          {aOperation, ClassName()});
}

// A stored text is set as the message together with its code; without one the bare code is
// returned. The write calls return this before they enter a frame.
uint32_t TqmServerBaseCursor::sbcReadOnlyError()
{
    if (!sbcReadOnlyResultMessage.empty())
        return EqmBaseException::qmSetMessage(sbcReadOnlyResult, sbcReadOnlyResultMessage);
    return sbcReadOnlyResult;
}

// Builds the message of a failed lock from the recorded reason, if there is one, and the full
// table name.
uint32_t TqmServerBaseCursor::sbcLockFailureError(uint32_t aErrorCode)
{
    std::u16string text = qmOrgPlaceholderText;
    if (sbcLockFailureReason.Count() > 0)
    {
        text += u"\r\r" + sbcLockFailureReason.Text();
        // A lock held by the same session gets its own code in place of the caller's.
        if (sbcLockFailureReason.SameSession) aErrorCode = 10254;
        // The reason is used up here. If it stayed, a later failure without a reason of its own
        // would show this one.
        sbcLockFailureReason.Clear();
    }
    const std::u16string name = acGetFullName();
    // The name goes in twice, once as readable text and once as an info marker.
    text += u"\r\rTableName: " + name + qmMakeInfoMarker(u"TableName", name);
    return EqmBaseException::qmSetMessage(aErrorCode, text);
}

// Without an active transaction there is no state that could be bad, so the answer is 0.
uint32_t TqmServerBaseCursor::sbcCheckTransactionState()
{
    TqmServerTransaction* trans = GetActiveTrans();
    return trans ? trans->CheckState() : 0;
}

// Nil when the cursor has no transaction context and also when the context has no transaction, so
// callers need only one test.
TqmServerTransaction* TqmServerBaseCursor::GetActiveTrans()
{
    return sbcTransContext ? sbcTransContext->Transaction() : nullptr;
}

void TqmServerBaseCursor::sacSetDefault(PqmByteArray aRecordBuffer, int32_t aIndex)
{
    // A read-only cursor may have put its handlers off, so they must be asked for before the
    // pointer is tested; otherwise the defaults would silently be left out.
    MakeWriteHandlers();
    if (sbcDefaultValueHandler) sbcDefaultValueHandler->SetDefaultValue(aRecordBuffer, aIndex);
}

void TqmServerBaseCursor::sacSetDefaultsInsert(PqmByteArray aRecordBuffer)
{
    MakeWriteHandlers();
    if (sbcDefaultValueHandler) sbcDefaultValueHandler->SetDefaultValuesInsert(aRecordBuffer);
}

// Clears the buffer through the base class and then fills in the client-side defaults, which have
// a handler of their own apart from the server-side one.
void TqmServerBaseCursor::RecordBufferClear(PqmByteArray aBuffer)
{
    TqmSqlAbstractCursor::RecordBufferClear(aBuffer);
    // The flag, not the pointer, records the attempt: a table without client defaults can yield
    // nil, and testing the pointer would repeat the creation on every clear.
    if (!sbcDefaultValueHandlerClientCreated)
    {
        sbcDefaultValueHandlerClientCreated = true;
        sbcDefaultValueHandlerClient =
            TqmDefaultValueHandler::CreateFor(TableDescriptor()->FieldsDescriptor(), aaClient, this);
    }
    // A nil buffer still leads to the handler being created, but no defaults are written.
    if (sbcDefaultValueHandlerClient && aBuffer)
        sbcDefaultValueHandlerClient->SetDefaultValuesInsert(aBuffer);
}

Variant TqmServerBaseCursor::acGetFieldAsVariant(const void* aData, int32_t aField)
{
    TqmFieldsDescriptor* fields = TableDescriptor()->FieldsDescriptor();
    // FieldDescriptor has checked the number: the bytes are read without a second check.
    TqmFieldDescriptor* field = fields->FieldDescriptor(aField);
    const void* value = fields->GetRecordFieldForFilter(aField, aData);
    // Other field types convert their bytes directly, and a null value is passed to the conversion
    // as a nil pointer. Only for BLOB fields does the record hold a number instead of the content.
    if (!qmBlobFieldTypes.Contains(field->FieldType())) return field->fdGetBufferAsVariant(value);
    if (!value) return Variant::Null();
    int64_t blobNr;
    // Copied bytewise, because a field may start at an offset that does not suit an eight-byte
    // read.
    std::memcpy(&blobNr, value, sizeof blobNr);
    // A failed length query raises: a value left over from before would pass for this record's.
    uint32_t length = 0;
    qmCheckErrorCode(sbcBlobGetLength(aField, blobNr, length, false));
    // A BLOB of length 0 gives Null, the same as a field without a BLOB.
    if (length == 0) return Variant::Null();
    TqmMemoryStream stream;
    qmCheckErrorCode(sbcBlobRead(aField, blobNr, 0, qmWholeBlob, stream, false));
    if (stream.Size() == 0) return Variant::Null();
    return acBlobBytesAsVariant(field, static_cast<const uint8_t*>(stream.Memory()), size_t(stream.Size()));
}

// ---------------------------------------------------------------------------------------------------
// Filters

void TqmServerBaseCursor::sbcFilterBeginTimeout(uint32_t* aResult)
{
    // Works out the tick count at which filtering must stop, 0 meaning no limit. At tick 100000
    // with a filter timeout of 5000 the limit is 105000; if the running call must end at 103000,
    // that earlier time is taken. Without a filter timeout the call's deadline is not copied here,
    // but sbcFilterCheckTimeout still tests it.
    if (sbcFilterTimeout == 0)
        sbcFilterUntil = 0;
    else
    {
        sbcFilterUntil = GetTickCount64() + sbcFilterTimeout;
        const uint64_t deadline = qmCurrentDeadline64();
        if (deadline != 0 && deadline < sbcFilterUntil) sbcFilterUntil = deadline;
    }
    if (!sbcKeyFilter) return;
    // The key filter gets the check and the place for the result only when a limit exists.
    // Otherwise both are cleared, so that nothing stays from an earlier call. Since kfResult
    // points into the caller's variables, sbcFilterEndTimeout must run before those disappear.
    if (sbcFilterUntil != 0 && aResult)
    {
        sbcKeyFilter->kfCheckTimeOut = [this](uint32_t& aCode) { return sbcFilterCheckTimeout(aCode); };
        sbcKeyFilter->kfResult = aResult;
    }
    else
    {
        sbcKeyFilter->kfCheckTimeOut = nullptr;
        sbcKeyFilter->kfResult = nullptr;
    }
}

// Returns True with a code in aResult when the work has to stop; on False aResult is left as it
// was.
bool TqmServerBaseCursor::sbcFilterCheckTimeout(uint32_t& aResult)
{
    // A positive sbcFilterTimeoutLock suspends the filter's own limit only. The test of the call's
    // timeout below stays in force.
    if (sbcFilterTimeoutLock <= 0 && sbcFilterUntil != 0 && GetTickCount64() >= sbcFilterUntil)
    {
        aResult = EqmBaseException::qmSetMessage(qmFilterTimedOutErrorCode, qmOrgPlaceholderText);
        return true;
    }
    if (qmRemainingTimeout() == 1)
    {
        aResult = qmTimeoutErrorCode;
        return true;
    }
    return false;
}

void TqmServerBaseCursor::sbcFilterEndTimeout()
{
    // Clearing the limit also makes the filter part of sbcFilterCheckTimeout inactive until the
    // next begin.
    sbcFilterUntil = 0;
    if (sbcKeyFilter)
    {
        sbcKeyFilter->kfCheckTimeOut = nullptr;
        sbcKeyFilter->kfResult = nullptr;
    }
}

// Takes over aEngine: it ends up in the slot or is freed. The first filter sits in the slot alone,
// the second puts both into a new hub, and the third and later ones join that hub.
void TqmServerBaseCursor::AddFilterEngine(TqmBaseFilterEngine*& aSlot, TqmBaseFilterEngine* aEngine,
                                          int32_t& aFilterID)
{
    try
    {
        if (!aSlot)
            aSlot = aEngine;
        else if (auto* hub = dynamic_cast<TqmFilterEngineHub*>(aSlot))
            hub->AddFilter(aEngine);
        else
            aSlot = qmNew<TqmFilterEngineHub>(aSlot, aEngine);
    }
    catch (...)
    {
        qmFree(aEngine);
        throw;
    }
    // Reached only after the engine found its place. When adding fails, the callers' ID keeps the
    // 0 they set beforehand.
    aFilterID = aEngine->FilterID();
}

// Shared by record filters and key filters; an empty slot means that no filter ID can be valid.
uint32_t TqmServerBaseCursor::SwitchFilter(TqmBaseFilterEngine* aSlot, TqmFilterID aFilterID, bool aActivate)
{
    if (!aSlot) return qmFilterHandleInvalidErrorCode;
    return aActivate ? aSlot->ActivateFilter(aFilterID) : aSlot->DeactivateFilter(aFilterID);
}

// The ID 0 removes the whole slot and succeeds even when it is already empty, while any other ID
// needs a filter to be there. The slot comes by reference, because removing everything must leave
// nil in the cursor.
uint32_t TqmServerBaseCursor::RemoveFilter(TqmBaseFilterEngine*& aSlot, TqmFilterID aFilterID)
{
    if (aFilterID == 0)
    {
        qmFreeAndNil(aSlot);
        return 0;
    }
    if (!aSlot) return qmFilterHandleInvalidErrorCode;
    return aSlot->RemoveFilter(aFilterID, aSlot);
}

uint32_t TqmServerBaseCursor::FilterAddCustom(TqmBaseFilterDescriptor* aFilter, TqmFilterID& aFilterID)
{
    aFilterID = 0;
    return CursorFrame(
        [&]() -> uint32_t
        {
            AddFilterEngine(sbcFilter, TqmBaseFilterEngine::CreateFor(aFilter, this), aFilterID);
            return 0;
        });
}

// Stores the limit only; it counts from the next sbcFilterBeginTimeout on, and 0 switches it off.
uint32_t TqmServerBaseCursor::FilterSetTimeout(uint32_t aTimeout)
{
    return LockedFrame(
        [&]() -> uint32_t
        {
            sbcFilterTimeout = aTimeout;
            return 0;
        });
}

uint32_t TqmServerBaseCursor::FilterActivate(TqmFilterID aFilterID)
{
    return CursorFrame([&] { return SwitchFilter(sbcFilter, aFilterID, true); });
}

uint32_t TqmServerBaseCursor::FilterDeactivate(TqmFilterID aFilterID)
{
    return CursorFrame([&] { return SwitchFilter(sbcFilter, aFilterID, false); });
}

uint32_t TqmServerBaseCursor::FilterRemove(TqmFilterID aFilterID)
{
    return CursorFrame([&] { return RemoveFilter(sbcFilter, aFilterID); });
}

uint32_t TqmServerBaseCursor::KeyFilterAddCustom(TqmBaseFilterDescriptor* aKeyFilter,
                                                 TqmKeyFilterID& aKeyFilterID)
{
    aKeyFilterID = 0;
    return CursorFrame(
        [&]() -> uint32_t
        {
            // A key filter reads index keys: a cursor in natural order has none to give it.
            IqmFieldsSource* source = sbcGetKeyFieldsSource();
            if (!source)
                return EqmBaseException::qmSetMessage(
                    9997, qmOrgPlaceholderText + std::u16string(u" A key filter needs an index"));
            // The engine is bound to the source of key fields and not to the cursor, so it
            // evaluates index keys without the record.
            AddFilterEngine(sbcKeyFilter, TqmBaseFilterEngine::CreateFor(aKeyFilter, source), aKeyFilterID);
            return 0;
        });
}

// The same step as KeyFilterDeactivate but without a frame, for code that already runs inside one.
uint32_t TqmServerBaseCursor::sbcKeyFilterDeactivate(TqmKeyFilterID aKeyFilterID)
{
    return SwitchFilter(sbcKeyFilter, aKeyFilterID, false);
}

uint32_t TqmServerBaseCursor::KeyFilterActivate(TqmKeyFilterID aKeyFilterID)
{
    return CursorFrame([&] { return SwitchFilter(sbcKeyFilter, aKeyFilterID, true); });
}

uint32_t TqmServerBaseCursor::KeyFilterDeactivate(TqmKeyFilterID aKeyFilterID)
{
    return CursorFrame([&] { return SwitchFilter(sbcKeyFilter, aKeyFilterID, false); });
}

uint32_t TqmServerBaseCursor::KeyFilterRemove(TqmKeyFilterID aKeyFilterID)
{
    return CursorFrame([&] { return RemoveFilter(sbcKeyFilter, aKeyFilterID); });
}

// Positions the cursor with filters that live only during this call; the cursor's own filter slots
// are not touched. It does by hand what other methods leave to a frame, starting the timeout
// before it waits for the lock, and passes exceptions on instead of turning them into a result.
uint32_t TqmServerBaseCursor::SetToFilter(TqmBaseFilterDescriptor* aFilter,
                                          TqmBaseFilterDescriptor* aKeyFilter, bool aForward)
{
    qmStartTimeout(atoTimeout, false);
    TqmIntf<IqmSimpleLock> lock(CallLock());
    lock->Lock();
    // Both start as nil, so the cleanup can free them no matter how far the creation got.
    TqmBaseFilterEngine* filter = nullptr;
    TqmBaseFilterEngine* keyFilter = nullptr;
    uint32_t result;
    try
    {
        if (aFilter)
        {
            filter = TqmBaseFilterEngine::CreateFor(aFilter, this);
            // The engine stands alone and belongs to no slot, so it is switched on here with the
            // ID 0.
            filter->ActivateFilter(0);
        }
        if (aKeyFilter)
        {
            IqmFieldsSource* source = sbcGetKeyFieldsSource();
            // Raised and not returned, so that the path below also frees the record filter that
            // may already exist and releases the lock.
            if (!source) throw EqmServerEngineException(9997, u"A key filter needs an index");
            keyFilter = TqmBaseFilterEngine::CreateFor(aKeyFilter, source);
            keyFilter->ActivateFilter(0);
        }
        result = sbcSetToFilter(filter, keyFilter, aForward);
    }
    catch (...)
    {
        qmFree(filter);
        qmFree(keyFilter);
        // Unlock wants a result variable, but the exception already carries the failure, so this
        // one is discarded.
        uint32_t unlocked = 0;
        lock->Unlock(unlocked);
        throw;
    }
    // The engines refer to the cursor or its key source and are therefore freed while the lock is
    // still held.
    qmFree(filter);
    qmFree(keyFilter);
    lock->Unlock(result);
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Positioning and reading

uint32_t TqmServerBaseCursor::SetToBegin()
{
    // The inner step returns nothing and can only fail by an exception, so the frame is given a
    // plain 0.
    return CursorFrame(
        [&]() -> uint32_t
        {
            sbcSetToBegin();
            return 0;
        });
}

uint32_t TqmServerBaseCursor::SetToEnd()
{
    return CursorFrame(
        [&]() -> uint32_t
        {
            sbcSetToEnd();
            return 0;
        });
}

uint32_t TqmServerBaseCursor::SetToCursor(TqmAbstractCursor* aCursor)
{
    // Positioning a cursor to itself changes nothing and returns before any frame is entered.
    if (aCursor == this) return 0;
    return CursorFrame([&] { return sbcSetToCursor(aCursor); });
}

uint32_t TqmServerBaseCursor::GetBookmark(PqmByteArray aBookmark, uint32_t aSize)
{
    // Copies the position and never waits, so no deadline is started (a dataset asks for every
    // record it reads).
    return StayingLockedFrame([&] { return sbcGetBookmark(aBookmark, aSize); });
}

uint32_t TqmServerBaseCursor::CompareBookmarks(PqmByteArray aBookmark1, PqmByteArray aBookmark2,
                                               uint32_t aSize, int32_t& aCompResult)
{
    return CursorFrame([&] { return sbcCompareBookmarks(aBookmark1, aBookmark2, aSize, aCompResult); });
}

uint32_t TqmServerBaseCursor::SetToBookmark(PqmByteArray aBookmark, uint32_t aSize)
{
    return CursorFrame([&] { return sbcSetToBookmark(aBookmark, aSize); });
}

uint32_t TqmServerBaseCursor::BookmarkAsVariant(PqmByteArray aBookmark, uint32_t aSize, Variant& aVariant)
{
    return CursorFrame([&] { return sbcBookmarkAsVariant(aBookmark, aSize, aVariant); });
}

uint32_t TqmServerBaseCursor::RecNoGet(uint32_t& aRecNo, bool aFlipOrder)
{
    return ContentFrame([&] { return sbcRecNoGet(aRecNo, aFlipOrder); });
}

uint32_t TqmServerBaseCursor::RecNoSet(uint32_t aRecNo, bool aFlipOrder)
{
    return ContentFrame([&] { return sbcRecNoSet(aRecNo, aFlipOrder); });
}

uint32_t TqmServerBaseCursor::RecordGet(TqmLockType aLockType, PqmByteArray aData)
{
    return StayingFrame([&] { return sbcRecordGet(aLockType, aData); });
}

uint32_t TqmServerBaseCursor::RecordGetNext(TqmLockType aLockType, PqmByteArray aData)
{
    return StayingFrame([&] { return sbcRecordGetNext(aLockType, aData); });
}

uint32_t TqmServerBaseCursor::RecordGetPrior(TqmLockType aLockType, PqmByteArray aData)
{
    return StayingFrame([&] { return sbcRecordGetPrior(aLockType, aData); });
}

// Reads the next or prior record and takes its bookmark within one frame, which saves a dataset
// the second call per record. The two outcomes stay apart: the result tells about the record,
// aBookmarkResult about the bookmark.
uint32_t TqmServerBaseCursor::RecordGetStepMarked(bool aForward, TqmLockType aLockType, PqmByteArray aData,
                                                  PqmByteArray aBookmark, uint32_t aSize,
                                                  uint32_t& aBookmarkResult)
{
    return StayingFrame(
        [&]
        {
            const uint32_t result =
                aForward ? sbcRecordGetNext(aLockType, aData) : sbcRecordGetPrior(aLockType, aData);
            // Without a record there is no bookmark, and aBookmarkResult keeps what the caller put
            // there. Callers must look at the returned result first.
            if (result == 0) aBookmarkResult = sbcGetBookmark(aBookmark, aSize);
            return result;
        });
}

// Differs from RecordGetStepMarked only in the bookmark, which comes from sbcGetBookmarkUnsealed.
// The rules for the two results are the same.
uint32_t TqmServerBaseCursor::RecordGetStepUnsealed(bool aForward, TqmLockType aLockType, PqmByteArray aData,
                                                    PqmByteArray aBookmark, uint32_t aSize,
                                                    uint32_t& aBookmarkResult)
{
    return StayingFrame(
        [&]
        {
            const uint32_t result =
                aForward ? sbcRecordGetNext(aLockType, aData) : sbcRecordGetPrior(aLockType, aData);
            if (result == 0) aBookmarkResult = sbcGetBookmarkUnsealed(aBookmark, aSize);
            return result;
        });
}

uint32_t TqmServerBaseCursor::RecordInsert(TqmLockType aLockType, PqmByteArray aData)
{
    // The options are those collected by esoOptionChanged, so defaults, autoinc values and
    // validation can be switched per cursor.
    return CursorFrame([&] { return sbcRecordInsert(aLockType, sbcInsertOptions, aData); });
}

uint32_t TqmServerBaseCursor::RecordModify(PqmByteArray aData, bool aReleaseLock)
{
    return CursorFrame([&] { return sbcRecordModify(aData, aReleaseLock); });
}

uint32_t TqmServerBaseCursor::RecordDelete(PqmByteArray aData)
{
    return CursorFrame([&] { return sbcRecordDelete(aData); });
}

uint32_t TqmServerBaseCursor::RecordIsLocked(TqmLockType aLockType, TqmLockPresent& aLockPresent)
{
    // Set before the frame, so that a failed call does not leave an old answer in the caller's
    // variable.
    aLockPresent = lpNotAtAll;
    return CursorFrame([&] { return sbcRecordIsLocked(aLockType, aLockPresent); });
}

uint32_t TqmServerBaseCursor::RecordLockRelease(bool aAllLocks)
{
    return CursorFrame([&] { return sbcRecordLockRelease(aAllLocks); });
}

uint32_t TqmServerBaseCursor::AutoIncGet(uint32_t& aValue)
{
    // A failure leaves 0 here, so the returned code decides whether the value means anything.
    aValue = 0;
    return ContentFrame(
        [&]() -> uint32_t
        {
            aValue = sbcAutoIncGet();
            return 0;
        });
}

uint32_t TqmServerBaseCursor::AutoIncSet(uint32_t aValue)
{
    // Refused before the frame is entered, so a read-only cursor answers without starting the work
    // of a call.
    if (sbcIsReadOnly) return sbcReadOnlyError();
    return CursorFrame([&] { return sbcAutoIncSet(aValue); });
}

uint32_t TqmServerBaseCursor::SwitchToIndex(const std::u16string& aIndexName, int32_t aIndexID,
                                            bool aPosnOnRec)
{
    return CursorFrame([&] { return sbcSwitchToIndex(aIndexName, aIndexID, aPosnOnRec); });
}

uint32_t TqmServerBaseCursor::GetIndexID(int32_t& aIndexID)
{
    // -1 remains when the query fails before it has found an ID.
    aIndexID = -1;
    return CursorFrame([&] { return sbcGetIndexID(aIndexID); });
}

uint32_t TqmServerBaseCursor::SetToKey(TqmSearchKeyAction aSearchAction, int32_t aFieldCount,
                                       int32_t aPartialLen, bool aDirectKey, PqmByteArray aKeyData)
{
    return CursorFrame(
        [&] { return sbcSetToKey(aSearchAction, aFieldCount, aPartialLen, aDirectKey, aKeyData); });
}

uint32_t TqmServerBaseCursor::RecordGetForKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                                              PqmByteArray aKeyData, PqmByteArray aData, bool aMatchFirst,
                                              bool aFirstCall)
{
    return CursorFrame(
        [&]
        {
            return sbcRecordGetForKey(aFieldCount, aPartialLen, aDirectKey, aKeyData, aData, aMatchFirst,
                                      aFirstCall);
        });
}

uint32_t TqmServerBaseCursor::RangeReset()
{
    return CursorFrame(
        [&]() -> uint32_t
        {
            sbcRangeReset();
            return 0;
        });
}

// Sets both ends of the range in one step. Each end has its own field count, partial length, key
// form and inclusive flag.
uint32_t TqmServerBaseCursor::RangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1,
                                       PqmByteArray aKeyData1, bool aKeyIncl1, int32_t aFieldCount2,
                                       int32_t aPartialLen2, bool aDirectKey2, PqmByteArray aKeyData2,
                                       bool aKeyIncl2)
{
    return CursorFrame(
        [&]() -> uint32_t
        {
            uint32_t result;
            try
            {
                result = sbcRangeSet(aFieldCount1, aPartialLen1, aDirectKey1, aKeyData1, aKeyIncl1,
                                     aFieldCount2, aPartialLen2, aDirectKey2, aKeyData2, aKeyIncl2);
            }
            catch (...)
            {
                // The exception is turned into a code here and not left to the frame, because the
                // reset below has to follow this kind of failure too.
                result = asoConvertException();
            }
            // A range that was refused may be half set. Resetting it leaves the cursor with no
            // range instead of an unpredictable one, but the range from before the call is lost as
            // well.
            if (result != 0) sbcRangeReset();
            return result;
        });
}

uint32_t TqmServerBaseCursor::CompareKeys(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey1,
                                          PqmByteArray aKeyData1, bool aDirectKey2, PqmByteArray aKeyData2,
                                          int32_t& aResult)
{
    // The preset 0 also reads as "equal", so the comparison counts only when the call itself
    // returned 0.
    aResult = 0;
    return CursorFrame(
        [&]
        {
            return sbcCompareKeys(aFieldCount, aPartialLen, aDirectKey1, aKeyData1, aDirectKey2, aKeyData2,
                                  aResult);
        });
}

// Fills the stream with a status and a count of four bytes each, followed by the entries. An entry
// is a four-byte length, the record, the bookmark if asked for, and then a length and the bytes of
// each BLOB that is not empty. With a record of 100 bytes and a bookmark of 24 the first length
// stands at 8, the record at 12 and the bookmark at 112. A BLOB of 10 bytes then goes to 136, the
// entry length grows from 124 to 138, and the next entry starts at 150.
uint32_t TqmServerBaseCursor::RecordGetBatch(int32_t aCutoffSize, TqmRecordGetBatchExOptions aOptions,
                                             TqmMemoryStream* aStream, int32_t aMaxRecords, bool aForward)
{
    return ContentFrame(
        [&]() -> uint32_t
        {
            // Zero or a negative number means no limit on the records.
            const int32_t maxRecords = aMaxRecords < 1 ? 2147483647 : aMaxRecords;
            aStream->SetSize(0);
            // The largest integer as cutoff means no size limit. Reserving that much would ask for
            // 2 GB, so the stream starts at 512 KB and grows.
            aStream->SetCapacity(aCutoffSize == 2147483647 ? 524288 : aCutoffSize);
            const uint32_t recLen = uint32_t(TableDescriptor()->FieldsDescriptor()->RecordLength());
            uint32_t bookmarkSize = 0;
            sbcGetBookmarkSize(bookmarkSize);
            uint32_t status = 0;
            uint32_t count = 0;
            // Placeholders; both numbers are known only after the loop and are written over these
            // eight bytes.
            aStream->Write(&status, 4);
            aStream->Write(&count, 4);
            const uint32_t entrySize = recLen + ((aOptions & gboBookmarks) ? bookmarkSize : 0);
            TqmFieldsDescriptor* fields = TableDescriptor()->FieldsDescriptor();
            // The size is tested before an entry and not within it, so the last entry may pass the
            // cutoff. The eight bytes of the header count too: a cutoff of 8 or less yields no
            // record.
            while (status == 0 && aStream->Size() < int64_t(aCutoffSize) && int32_t(count) < maxRecords)
            {
                const int64_t lengthAt = aStream->Size();
                uint32_t entryLength = entrySize;
                // Records are written straight into the memory, which does not move the stream's
                // position, so it is set to the end before each write.
                aStream->SetPosition(lengthAt);
                aStream->Write(&entryLength, 4);
                const int64_t p = aStream->Size();
                // Growing the stream can move its memory, so the pointer is fetched only
                // afterwards. The same holds for each later growth.
                aStream->SetSize(p + entrySize);
                auto* memory = static_cast<uint8_t*>(aStream->Memory());
                // The record is read directly into its place in the stream without a copy, and
                // without a lock, whatever locks the caller works with.
                status = aForward ? sbcRecordGetNext(qmltNoLock, memory + p)
                                  : sbcRecordGetPrior(qmltNoLock, memory + p);
                if (status == 0 && (aOptions & gboBookmarks))
                    status =
                        sbcGetBookmark(static_cast<uint8_t*>(aStream->Memory()) + p + recLen, bookmarkSize);
                if (status == 0 && (aOptions & gboBlobs))
                    for (int32_t field = 0; field < fields->FieldCount(); ++field)
                    {
                        if (!qmBlobFieldTypes.Contains(fields->FieldDescriptor(field)->FieldType())) continue;
                        // Computed anew for each field, since the BLOB of the field before may
                        // have moved the memory.
                        auto* record = static_cast<uint8_t*>(aStream->Memory()) + p;
                        // The field holds the BLOB number itself (its Variant would be the BLOB's text).
                        if (fields->IsRecordFieldNull(field, record)) continue;
                        const size_t offset = size_t(fields->FieldDescriptor(field)->Offset());
                        int64_t blobNr;
                        std::memcpy(&blobNr, record + offset, sizeof blobNr);
                        // A BLOB that cannot be measured or read ends the batch: a null field would
                        // destroy the BLOB when the client posts the record back.
                        uint32_t length = 0;
                        status = sbcBlobGetLength(field, blobNr, length, false);
                        if (status != 0) break;
                        if (length == 0)
                        {
                            // An empty BLOB is sent as a null field and takes no space after the
                            // record.
                            fields->SetRecordFieldNull(field, record, true);
                            continue;
                        }
                        const int64_t q = aStream->Size();
                        // Resizing the stream did not place the position at its end. After the
                        // length is written it stands at q + 4, where sbcBlobRead goes on writing.
                        aStream->SetPosition(q);
                        aStream->Write(&length, 4);
                        try
                        {
                            status = sbcBlobRead(field, blobNr, 0, length, *aStream, false);
                        }
                        catch (...)
                        {
                            // Turned into a status, so that the records already in the batch still
                            // reach the caller.
                            status = asoConvertException();
                        }
                        // Checks that exactly the promised bytes arrived: for q = 136 and a length
                        // of 10 the stream must now be 150 bytes long. A short BLOB would
                        // otherwise shift everything the reader expects after it.
                        if (status == 0 && aStream->Size() != q + 4 + int64_t(length))
                            status =
                                EqmBaseException::qmSetMessage(cReadFailureErrorCode, qmOrgPlaceholderText);
                        if (status != 0) break;
                        record = static_cast<uint8_t*>(aStream->Memory()) + p;
                        // The BLOB number in the record is replaced by the stream position of the
                        // BLOB's length, where the reader finds the content. Both are eight bytes,
                        // so the record keeps its layout.
                        std::memcpy(record + offset, &q, sizeof q);
                        entryLength += 4 + length;
                    }
                if (status == 0)
                {
                    // The length written at the start of the entry is right unless BLOBs were
                    // added behind the record.
                    if (entryLength != entrySize)
                        std::memcpy(static_cast<uint8_t*>(aStream->Memory()) + lengthAt, &entryLength, 4);
                    ++count;
                }
                else
                    aStream->SetSize(p);
            }
            std::memcpy(static_cast<uint8_t*>(aStream->Memory()), &status, 4);
            // The count covers complete entries only and is what a reader must go by; the size of
            // the stream does not tell where the last whole entry ends.
            std::memcpy(static_cast<uint8_t*>(aStream->Memory()) + 4, &count, 4);
            aStream->SetPosition(aStream->Size());
            // The reason for stopping travels in the first four bytes of the stream while the call
            // itself returns 0. If the end of the table comes after three records, the caller gets
            // 0, a count of 3 and the status of the fourth read. A filter timeout without a single
            // record is the exception and is returned directly.
            return status == qmFilterTimedOutErrorCode && count == 0 ? status : 0;
        });
}

// ---------------------------------------------------------------------------------------------------
// Table locks, counts, and what comes with the table maintenance

uint32_t TqmServerBaseCursor::TableIsLocked(TqmLockType aLockType, TqmLockPresent& aLockPresent)
{
    // The inner step returns the state itself and not a code, so the preset value is what the
    // caller sees if it raises.
    aLockPresent = lpNotAtAll;
    return CursorFrame(
        [&]() -> uint32_t
        {
            aLockPresent = sbcTableIsLocked(aLockType);
            return 0;
        });
}

uint32_t TqmServerBaseCursor::TableLockAcquire(TqmLockType aLockType)
{
    return CursorFrame([&] { return sbcTableLockAcquire(aLockType); });
}

uint32_t TqmServerBaseCursor::TableLockRelease(TqmLockType aLockType, bool aAllLocks)
{
    return CursorFrame([&] { return sbcTableLockRelease(aLockType, aAllLocks); });
}

// The short form of GetRecordCountEx with the option rcoClientFilteredKeyCount.
// GetRecordCountAsync uses the same option, so both count the same way.
uint32_t TqmServerBaseCursor::GetRecordCount(uint32_t& aRecCount, bool aEstimate)
{
    aRecCount = 0;
    return CursorFrame([&] { return sbcGetRecordCount(rcoClientFilteredKeyCount, aRecCount, aEstimate); });
}

uint32_t TqmServerBaseCursor::GetRecordCountEx(TqmRecordCountOption aOption, uint32_t& aRecCount,
                                               bool aEstimate)
{
    aRecCount = 0;
    return CursorFrame([&] { return sbcGetRecordCount(aOption, aRecCount, aEstimate); });
}

uint32_t TqmServerBaseCursor::GetRecordCountAsync(TqmAbstractTaskInfo*& aTaskInfo)
{
    return GetRecordCountExAsync(rcoClientFilteredKeyCount, aTaskInfo);
}

uint32_t TqmServerBaseCursor::RecordInsertBatch(TqmCustomMemoryStream* aStream)
{
    // The read-only test precedes the frame here and in the other calls that go through
    // sbcReadOnlyError, so the message about an outdated table reaches the caller unchanged by
    // later steps.
    if (sbcIsReadOnly) return sbcReadOnlyError();
    return CursorFrame([&] { return sbcRecordInsertBatch(aStream); });
}

uint32_t TqmServerBaseCursor::CopyRecords(TqmAbstractCursor* aDestCursor, TqmBlobCopyMode aBlobCopyMode,
                                          int32_t aMaxTransSize)
{
    // Copies with the check of the fields' values switched on. CopyRecordsEx enters the frame, so
    // none is entered here.
    return CopyRecordsEx(aDestCursor, aBlobCopyMode, aMaxTransSize, true);
}

// This cursor is the source and is only read, which is why a read-only cursor is not refused.
uint32_t TqmServerBaseCursor::CopyRecordsEx(TqmAbstractCursor* aDestCursor, TqmBlobCopyMode aBlobCopyMode,
                                            int32_t aMaxTransSize, bool aCheckValFields)
{
    return CursorFrame(
        [&] { return sbcCopyRecords(aDestCursor, aBlobCopyMode, aMaxTransSize, aCheckValFields); });
}

uint32_t TqmServerBaseCursor::DeleteRecords()
{
    return CursorFrame([&] { return sbcDeleteRecords(); });
}

uint32_t TqmServerBaseCursor::BlobCreate(int32_t aFieldNo, int64_t& aBlobNr)
{
    // Cleared ahead of the read-only test, so the refusal also leaves 0 and not an old BLOB
    // number.
    aBlobNr = 0;
    if (sbcIsReadOnly) return sbcReadOnlyError();
    return CursorFrame([&] { return sbcBlobCreate(aFieldNo, aBlobNr); });
}

uint32_t TqmServerBaseCursor::BlobCreateFile(int32_t aFieldNo, const std::u16string& aFileName,
                                             int64_t& aBlobNr)
{
    aBlobNr = 0;
    // Tested before the frame, so for a read-only cursor the file name is not even looked at.
    if (sbcIsReadOnly) return sbcReadOnlyError();
    return CursorFrame([&] { return sbcBlobCreateFile(aFieldNo, aFileName, aBlobNr); });
}

uint32_t TqmServerBaseCursor::BlobDelete(int32_t aFieldNo, int64_t aBlobNr)
{
    if (sbcIsReadOnly) return sbcReadOnlyError();
    return CursorFrame([&] { return sbcBlobDelete(aFieldNo, aBlobNr); });
}

uint32_t TqmServerBaseCursor::BlobFree(int32_t aFieldNo, int64_t aBlobNr)
{
    if (sbcIsReadOnly) return sbcReadOnlyError();
    return CursorFrame([&] { return sbcBlobFree(aFieldNo, aBlobNr); });
}

uint32_t TqmServerBaseCursor::BlobRead(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                                       TStream& aStream, bool aReadOrg)
{
    // Reading is open to read-only cursors. The offset, length and aReadOrg go to the inner step
    // unchecked, so any limits on them are for the override to keep.
    return CursorFrame([&] { return sbcBlobRead(aFieldNo, aBlobNr, aOffset, aLen, aStream, aReadOrg); });
}

uint32_t TqmServerBaseCursor::BlobWrite(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                                        const void* aBlob)
{
    if (sbcIsReadOnly) return sbcReadOnlyError();
    return CursorFrame([&] { return sbcBlobWrite(aFieldNo, aBlobNr, aOffset, aLen, aBlob); });
}

uint32_t TqmServerBaseCursor::BlobTruncate(int32_t aFieldNo, int64_t aBlobNr, uint32_t aBlobLength)
{
    // Shortening a BLOB counts as a change like BlobWrite and is refused in the same way.
    if (sbcIsReadOnly) return sbcReadOnlyError();
    return CursorFrame([&] { return sbcBlobTruncate(aFieldNo, aBlobNr, aBlobLength); });
}

uint32_t TqmServerBaseCursor::BlobGetLength(int32_t aFieldNo, int64_t aBlobNr, uint32_t& aLength,
                                            bool aReadOrg)
{
    // A length of 0 can mean an empty BLOB or a failed call; only the returned code tells them
    // apart.
    aLength = 0;
    return CursorFrame([&] { return sbcBlobGetLength(aFieldNo, aBlobNr, aLength, aReadOrg); });
}

uint32_t TqmServerBaseCursor::BlobModified(int32_t aFieldNo, int64_t aBlobNr, bool& aModified)
{
    aModified = false;
    return CursorFrame([&] { return sbcBlobModified(aFieldNo, aBlobNr, aModified); });
}

uint32_t TqmServerBaseCursor::TableStreamGetList(TStrings& aStreams)
{
    // The four table stream calls pass False as the last argument of the inner step; code inside
    // the engine that calls the step directly can choose otherwise.
    return CursorFrame([&] { return sbcTableStreamGetList(aStreams, false); });
}

uint32_t TqmServerBaseCursor::TableStreamWrite(const std::u16string& aName, TStream& aStream)
{
    if (sbcIsReadOnly) return sbcReadOnlyError();
    return CursorFrame([&] { return sbcTableStreamWrite(aName, aStream, false); });
}

uint32_t TqmServerBaseCursor::TableStreamRead(const std::u16string& aName, TStream& aStream)
{
    return CursorFrame([&] { return sbcTableStreamRead(aName, aStream, false); });
}

uint32_t TqmServerBaseCursor::TableStreamDelete(const std::u16string& aName)
{
    if (sbcIsReadOnly) return sbcReadOnlyError();
    return CursorFrame([&] { return sbcTableStreamDelete(aName, false); });
}

uint32_t TqmServerBaseCursor::Duplicate(TqmOpenMode aOpenMode, TqmAbstractCursor*& aNewCursor)
{
    // Nil until the inner step delivers a cursor, so after a failure the caller has nothing to
    // free.
    aNewCursor = nullptr;
    return CursorFrame([&] { return sbcDuplicate(aOpenMode, aNewCursor, false); });
}

uint32_t TqmServerBaseCursor::ChangePassword(const std::u16string& aNewPassword)
{
    if (sbcIsReadOnly) return sbcReadOnlyError();
    return CursorFrame([&] { return sbcChangePassword(aNewPassword); });
}

// From here on stand the defaults of the optional steps. A derived cursor overrides those it can
// perform; for the rest the public call returns the code for a missing capability, with the
// operation and the actual class named in the message.
uint32_t TqmServerBaseCursor::sbcRecordInsertBatch(TqmCustomMemoryStream*)
{
    return NotSupported(u"RecordInsertBatch");
}

uint32_t TqmServerBaseCursor::sbcCopyRecords(TqmAbstractCursor*, TqmBlobCopyMode, int32_t, bool)
{
    return NotSupported(u"CopyRecords");
}

uint32_t TqmServerBaseCursor::sbcDeleteRecords()
{
    return NotSupported(u"DeleteRecords");
}

uint32_t TqmServerBaseCursor::sbcBlobCreateLink(int32_t, const std::u16string&, int64_t, int64_t& aBlobNr)
{
    // The defaults with an output set it before reporting, because inner code may call them
    // directly and not through a public method that presets it.
    aBlobNr = 0;
    return NotSupported(u"BlobCreateLink");
}

// With this default acGetFieldAsVariant raises for a BLOB field that is not null, since it checks
// the returned code before it looks at the length.
uint32_t TqmServerBaseCursor::sbcBlobGetLength(int32_t, int64_t, uint32_t& aLength, bool)
{
    aLength = 0;
    return NotSupported(u"BlobGetLength");
}

// Nothing is written to the stream, so a caller that ignored the code would take the BLOB for an
// empty one.
uint32_t TqmServerBaseCursor::sbcBlobRead(int32_t, int64_t, uint32_t, uint32_t, TStream&, bool)
{
    return NotSupported(u"BlobRead");
}

uint32_t TqmServerBaseCursor::sbcBlobDelete(int32_t, int64_t)
{
    return NotSupported(u"BlobDelete");
}

uint32_t TqmServerBaseCursor::sbcBlobTruncate(int32_t, int64_t, uint32_t)
{
    return NotSupported(u"BlobTruncate");
}

uint32_t TqmServerBaseCursor::sbcBlobWrite(int32_t, int64_t, uint32_t, uint32_t, const void*)
{
    return NotSupported(u"BlobWrite");
}

// Unlike its neighbours this is a question with a valid answer: a cursor that knows no links has
// none, so it returns False without an error. The text for the link is left as it was.
bool TqmServerBaseCursor::sbcBlobIsLink(int32_t, int64_t, std::u16string&, int64_t& aSrcTableBlobNr)
{
    aSrcTableBlobNr = 0;
    return false;
}

uint32_t TqmServerBaseCursor::sbcRenameField(int32_t, const std::u16string&)
{
    return NotSupported(u"sbcRenameField");
}

uint32_t TqmServerBaseCursor::sbcBlobCreate(int32_t, int64_t& aBlobNr)
{
    aBlobNr = 0;
    return NotSupported(u"BlobCreate");
}

uint32_t TqmServerBaseCursor::sbcBlobCreateFile(int32_t, const std::u16string&, int64_t& aBlobNr)
{
    aBlobNr = 0;
    return NotSupported(u"BlobCreateFile");
}

uint32_t TqmServerBaseCursor::sbcBlobFree(int32_t, int64_t)
{
    return NotSupported(u"BlobFree");
}

uint32_t TqmServerBaseCursor::sbcBlobModified(int32_t, int64_t, bool& aModified)
{
    aModified = false;
    return NotSupported(u"BlobModified");
}

uint32_t TqmServerBaseCursor::sbcBlobCopyPrim(TqmServerBaseCursor*, int32_t, int64_t, int32_t,
                                              int64_t& aDestBlobNr, uint32_t)
{
    // The 0 keeps a caller from storing a number in the destination record that belongs to no
    // copied BLOB.
    aDestBlobNr = 0;
    return NotSupported(u"BlobCopy");
}

uint32_t TqmServerBaseCursor::sbcBlobCopyContentPrim(TqmServerBaseCursor*, int32_t, int64_t, int32_t, int64_t,
                                                     uint32_t)
{
    return NotSupported(u"BlobCopyContent");
}

uint32_t TqmServerBaseCursor::sbcTableStreamGetList(TStrings&, bool)
{
    return NotSupported(u"TableStreamGetList");
}

uint32_t TqmServerBaseCursor::sbcTableStreamWrite(const std::u16string&, TStream&, bool)
{
    return NotSupported(u"TableStreamWrite");
}

uint32_t TqmServerBaseCursor::sbcTableStreamRead(const std::u16string&, TStream&, bool)
{
    return NotSupported(u"TableStreamRead");
}

uint32_t TqmServerBaseCursor::sbcTableStreamDelete(const std::u16string&, bool)
{
    return NotSupported(u"TableStreamDelete");
}

uint32_t TqmServerBaseCursor::sbcChangePassword(const std::u16string&)
{
    return NotSupported(u"ChangePassword");
}

uint32_t TqmServerBaseCursor::sbcDuplicate(TqmOpenMode, TqmAbstractCursor*& aNewCursor, bool)
{
    // Set to nil here as well, since inner code can call this step without passing through
    // Duplicate.
    aNewCursor = nullptr;
    return NotSupported(u"Duplicate");
}

} // namespace qm
