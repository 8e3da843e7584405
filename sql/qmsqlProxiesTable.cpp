/*
 * Moves rows between one engine cursor and one record buffer, and turns engine result codes into
 * booleans, returned codes or exceptions. Field proxies read and write whatever FRecordBuffer
 * points at, so key building, iteration and the flush hook work by redirecting that pointer and
 * restoring it afterwards. Row operations reach the cursor through LiveCursor, which checks the
 * lifetime monitor first, while teardown tests the pointer itself. An index has to be selected
 * before a range is set, because the range's key is built from the current index's key fields, and
 * the range before it is walked. Closing, releasing or transplanting the cursor first makes the
 * outstanding field proxies.
 */
#include "sql/qmsqlProxiesTable.h"

#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "foundation/qmllStreams.h"
#include "platform/CodePages.h"
#include "platform/DateTime.h"
#include "server/qmsdServerEngineBase.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsdServerEngineDatabase.h"
#include "server/qmsdServerEngineSession.h"
#include "server/qmsrServerCursorMapping.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "sql/qmsqlBase.h"
#include "storage/qmsrTimeoutHandling.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qm
{

namespace
{

// Starting value of CurIndex. It differs from the empty name, so a first SetIndex with an empty
// name still reaches the cursor instead of returning as already current.
inline constexpr char16_t cUnknownIndex[] = u"$$$UnKnOwN$$$";
// Records a batch stream holds before it is flushed.
inline constexpr int32_t cBatchRecords = 512;
// The codes with which a move finds no record: at either end, the record gone, none current.
inline constexpr uint32_t cNoRecordCodes[] = {8705, 8706, 8708, 8709};

[[noreturn]] void RaiseRecordCode(uint32_t aCode)
{
    throw EqmSqlDatabaseProxyException(int64_t(aCode));
}

// Sets a flag for a scope.
struct TFlagScope
{
    // The destructor writes false, not the former value, so two scopes on one flag must not nest.
    // Forwarding a range to an external index table keeps to this, since that proxy has its own
    // FInSetRange.
    explicit TFlagScope(bool& aFlag) : Flag(aFlag) { Flag = true; }
    ~TFlagScope() { Flag = false; }
    bool& Flag;
};

} // namespace

TqmSqlTableProxy::TqmSqlTableProxy(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                   TqmSqlAbstractCursor* aCursor, const std::u16string& aName,
                                   const std::u16string& aAlias, TqmSqlOpenmode aOpenMode, bool aOwnDatabase)
    : FAlias(aAlias), FDataBase(aDataBase), CurIndex(cUnknownIndex), FOwner(aOwner),
      fOwnDatabase(aOwnDatabase), stpOpenMode(aOpenMode)
{
    // Checked first because the rest of the constructor dereferences the cursor. The database, by
    // contrast, may be null.
    if (!aCursor) throw EAssertionFailed(u"A table proxy needs a cursor");
    stpCursor = aCursor;
    stpCursorMonitor = aCursor->GetLifetimeMonitor();
    if (aDataBase) fDataBaseMonitor = aDataBase->GetLifetimeMonitor();
    // The cursor's spelling of the name is kept when it names the same table.
    FName = aCursor->sbcRootNameAs(aName);
    TqmFieldsDescriptor* fields = aCursor->TableDescriptor()->FieldsDescriptor();
    FRecordLen = fields->RecordLength();
    // Four bytes more than the record length, the size the key buffers and the flush hook's buffer
    // also get, so each can stand in for the others. FRecordBufferOrg owns the memory and
    // FRecordBuffer is only a movable pointer: swapping it transfers no ownership.
    FRecordBufferOrg = std::make_unique<uint8_t[]>(size_t(FRecordLen) + 4);
    FRecordBuffer = FRecordBufferOrg.get();
    FieldList.Reserve(fields->FieldCount());
    fields->InitRecord(FRecordBuffer);
    if (aCursor->sacGetOpenMode() == omReadOnly) FIsReadOnly = true;
}

TqmSqlTableProxy::~TqmSqlTableProxy() = default;

void TqmSqlTableProxy::BeforeDestruction()
{
    // A cursor that has already gone must be dropped before SetCloseNotification, which tests only
    // the pointer and not the monitor.
    if (stpCursorMonitor && !stpCursorMonitor->IsAlive()) stpCursor = nullptr;
    SetCloseNotification(nullptr);
    std::vector<TqmSqlDestroyNotification> notifications;
    // The list is swapped out before the calls, so a callback that adds or removes a notification
    // changes the emptied member and not the vector being walked.
    notifications.swap(fDestroyNotification);
    for (const TqmSqlDestroyNotification& notification : notifications)
        notification.Code(notification.Object, this);
    RemoveExternalIndices();
    FieldList.Clear();
    // A database without a monitor counts as alive, as a cursor without one does elsewhere.
    const bool databaseAlive = FDataBase && (!fDataBaseMonitor || fDataBaseMonitor->IsAlive());
    if (stpCursor)
    {
        // Done for a cursor that is left open too, and before Close, which clears stpCursor.
        if (databaseAlive && !FDataBase->DestroyPrepared()) FDataBase->ForgetTempCursor(stpCursor);
        if (!FLeaveOpen)
        {
            try
            {
                Close();
            }
            catch (const std::exception& e)
            {
                // A cursor that refuses to go is left to its database; the engine's log says why.
                LogCloseFailure(e);
            }
        }
    }
    stpCursor = nullptr;
    stpCursorMonitor = nullptr;
    // The owned database proxy is released last because the steps above still call it.
    if (fOwnDatabase && databaseAlive) ReleaseDatabaseProxy(FDataBase);
    TqmLifetimeTrackedObject::BeforeDestruction();
}

void TqmSqlTableProxy::LogCloseFailure(const std::exception& aException)
{
    // After a failed plain Close stpCursor is still set, as it is cleared only once qmFree
    // returns. With a mapping cursor it was cleared beforehand, so nothing is logged. Each link
    // from cursor to engine is tested because this runs inside a catch block during destruction.
    if (!stpCursor || (stpCursorMonitor && !stpCursorMonitor->IsAlive())) return;
    TqmAbstractSession* session = stpCursor->Database() ? stpCursor->Database()->Session() : nullptr;
    TqmBaseServerEngine* engine = session ? session->ServerEngine() : nullptr;
    if (!engine) return;
    // The library's own exceptions carry UTF-16 text; other standard exceptions offer only the
    // narrow what(), which is converted.
    const auto* known = dynamic_cast<const Exception*>(&aException);
    const std::u16string message = known ? known->Message() : AnsiToUnicode(aException.what());
    engine->lcLog(u"Exception when closing TqmSqlTableProxy: %s", {message}, 0, lpError, u"default", Now(),
                  0);
}

void TqmSqlTableProxy::MakeFieldsWhileOpen()
{
    // The same test as in LiveCursor but without raising, so that closing or releasing a proxy
    // whose cursor has gone is not an error.
    if (stpCursor && (!stpCursorMonitor || stpCursorMonitor->IsAlive())) FieldList.MakeAll();
}

void TqmSqlTableProxy::Close()
{
    MakeFieldsWhileOpen();
    if (stpCursorMonitor && !stpCursorMonitor->IsAlive()) stpCursor = nullptr;
    // The mapping cursor owns the cursor and frees it with itself.
    if (TqmServerMappingCursor* mapping = std::exchange(FMappingCursor, nullptr))
    {
        // Cleared before the free, which destroys the cursor this points at. FMappingCursor was
        // nulled by the exchange, so a second Close does not free it again.
        stpCursor = nullptr;
        stpCursorMonitor = nullptr;
        qmFree(mapping);
        return;
    }
    if (stpCursor)
    {
        stpCursor->sbcSetOnRequestClose(nullptr);
        // Kept while the cursor refuses to go, so that the refusal can be reported.
        qmFree(stpCursor);
        stpCursor = nullptr;
    }
    stpCursorMonitor = nullptr;
}

void TqmSqlTableProxy::ReleaseCursor()
{
    MakeFieldsWhileOpen();
    stpCursor = nullptr;
    stpCursorMonitor = nullptr;
}

void TqmSqlTableProxy::ClosedCursor()
{
    // The message uses the stored FName, since the cursor can no longer be asked for it.
    stpCursor = nullptr;
    throw EqmSqlDatabaseProxyException(u"The table \"%s\" is not open", {FName});
}

// ---------------------------------------------------------------------------------------------------
// Navigation

bool TqmSqlTableProxy::MoveResult(uint32_t aCode)
{
    // Set before the code is judged, so the proxy also reports no record after an exception. Code
    // 0 returns true, 8705 returns false, and 8707, which is not in the list, raises.
    NoRecord = aCode != 0;
    if (aCode == 0) return true;
    if (std::find(std::begin(cNoRecordCodes), std::end(cNoRecordCodes), aCode) != std::end(cNoRecordCodes))
        return false;
    // An I/O error must not read as the end of the table.
    RaiseRecordCode(aCode);
}

bool TqmSqlTableProxy::First()
{
    // Positions before the first record and lets Next step onto it, so an empty range simply
    // answers false. Next is virtual, so an override takes part in First as well; Last works the
    // same way from the other end, through Prior.
    LiveCursor().sbcSetToBegin();
    return Next();
}

bool TqmSqlTableProxy::Last()
{
    LiveCursor().sbcSetToEnd();
    return Prior();
}

bool TqmSqlTableProxy::Next()
{
    return MoveResult(LiveCursor().sbcRecordGetNext(qmltNoLock, FRecordBuffer));
}

bool TqmSqlTableProxy::Prior()
{
    return MoveResult(LiveCursor().sbcRecordGetPrior(qmltNoLock, FRecordBuffer));
}

bool TqmSqlTableProxy::Eof()
{
    // Asks the cursor's position and not NoRecord, which is also set by moves that fail for
    // reasons other than the end.
    return LiveCursor().sbcGetPosition() == ippEof;
}

bool TqmSqlTableProxy::RangeIsEmpty()
{
    // Looks only past the present position, so it has to be called before any record of the range
    // is read. The null buffer leaves the record image untouched.
    const bool found = MoveResult(LiveCursor().sbcRecordGetNext(qmltNoLock, nullptr));
    // Set even when a record was found, because the cursor has moved on while the buffer does not
    // hold that record.
    NoRecord = true;
    return !found;
}

void TqmSqlTableProxy::NullRecord()
{
    for (int32_t i = 0; i < FieldList.Count(); ++i)
        FieldList.GetItem(i)->SetFieldToNull();
    NoRecord = true;
}

int64_t TqmSqlTableProxy::GetCurrentRecordID()
{
    // An external index walk takes precedence even over NoRecord, since the record visited is then
    // known only by this ID.
    if (ExternalIndexIterationID != 0) return ExternalIndexIterationID;
    if (NoRecord) return 0;
    // A sequential walk moves the cursor only when it ends: the record at hand is the one it passed on.
    return fIterating ? fIterateRefNr : LiveCursor().sacGetRefNr();
}

uint32_t TqmSqlTableProxy::GetRecordByID(int64_t ID, TqmLockType LockType)
{
    TqmSqlAbstractCursor& cursor = LiveCursor();
    cursor.sacSetRefNr(ID);
    // The engine's code is returned without raising, unlike the moves, so the caller has to check
    // it.
    const uint32_t code = cursor.sbcRecordGet(LockType, FRecordBuffer);
    NoRecord = code != 0;
    return code;
}

uint32_t TqmSqlTableProxy::GetRecordByIDDirect(int64_t ID)
{
    // NoRecord keeps its former value here, so HasNoRecord says nothing about the outcome of this
    // read.
    return LiveCursor().sacGetRecordByID(ID, FRecordBuffer);
}

uint32_t TqmSqlTableProxy::GetRecordCount()
{
    uint32_t count = 0;
    // A failed count must not read as an empty table.
    if (uint32_t code = LiveCursor().sbcGetRecordCount(rcoClientFilteredKeyCount, count, false))
        RaiseRecordCode(code);
    return count;
}

TqmSqlTableProxy::TIterationScope::TIterationScope(TqmSqlTableProxy* aTable)
    : Table(aTable), Own(aTable->FRecordBuffer), WasIterating(aTable->fIterating),
      FormerRefNr(aTable->fIterateRefNr)
{
    // With both flags set this way, GetCurrentRecordID answers fIterateRefNr during the callback
    // and does not ask the cursor.
    Table->NoRecord = false;
    Table->fIterating = true;
}

TqmSqlTableProxy::TIterationScope::~TIterationScope()
{
    // Runs when a callback throws too, so FRecordBuffer is not left pointing at a record the
    // cursor handed out by address.
    Table->FRecordBuffer = Own;
    Table->NoRecord = true;
    Table->fIterating = WasIterating;
    Table->fIterateRefNr = FormerRefNr;
}

void TqmSqlTableProxy::Iterate(const TqmSqlTableIterator& Iterator, void* Cookie, bool Backward,
                               bool CopyData)
{
    // The external table walks its own key records, so CopyData has no counterpart there and is
    // not passed on.
    if (ExternalIndexTable) return IterateExternal(Iterator, Cookie, Backward);
    TqmSqlAbstractCursor& cursor = LiveCursor();
    TIterationScope scope(this);
    // Has to come after the scope is built, as the scope saves the pointer being overwritten. Each
    // record's address is then installed by the lambda and should be used only during that
    // callback.
    if (!CopyData) FRecordBuffer = nullptr;
    if (Backward)
        cursor.sbcSetToEnd();
    else
        cursor.sbcSetToBegin();
    // One captured pointer keeps the callback inside std::function, off the heap (a probe per row).
    struct TVisit
    {
        TqmSqlTableProxy* Table;
        const TqmSqlTableIterator* Iterator;
        void* Cookie;
        bool CopyData;
    } visit{this, &Iterator, Cookie, CopyData};
    cursor.sbcIterate(
        &FRecordBuffer, nullptr,
        [v = &visit](void*, int64_t aRefNr, uint8_t* aRecord)
        {
            // The buffer and the reference are set before the callback so that field reads and
            // GetCurrentRecordID agree on the same row. With CopyData the row is in the proxy's
            // buffer already.
            if (!v->CopyData) v->Table->FRecordBuffer = aRecord;
            v->Table->fIterateRefNr = aRefNr;
            return (*v->Iterator)(v->Cookie) ? rirContinue : rirStop;
        },
        Backward, Cookie);
}

void TqmSqlTableProxy::IterateIndex(const TqmSqlIndexIterator& Iterator, void* Cookie)
{
    // No iteration scope is used: the record ID and key go to the callback as arguments, and
    // fIterating stays as it was, so GetCurrentRecordID is not the way to identify the entry.
    TqmSqlAbstractCursor& cursor = LiveCursor();
    cursor.sbcSetToBegin();
    // A local copy is passed so that the cursor receives the address of this variable and not of
    // FRecordBuffer.
    uint8_t* record = FRecordBuffer;
    cursor.sbcIterate(
        &record,
        [&](void*, int64_t aRefNr, uint8_t* aKey)
        { return Iterator(Cookie, aRefNr, aKey) ? kirSkipKey : kirStop; },
        nullptr, false, Cookie);
    // The cursor has moved, but the buffer holds none of the records whose keys were visited.
    NoRecord = true;
}

bool TqmSqlTableProxy::CanIterateKeys()
{
    if (ExternalIndexTable || FIsMetaTable || FMappingCursor) return false;
    // Asked at every probe: the cursor's class is looked up once per cursor.
    if (fServerCursorOf != stpCursor)
    {
        // A failed cast is remembered as well, so a cursor of another class is cast once and then
        // answers false. Without a cursor both pointers are null and the answer is false with no
        // cast.
        fServerCursor = dynamic_cast<TqmServerTableCursor*>(stpCursor);
        fServerCursorOf = stpCursor;
    }
    return fServerCursor && fServerCursor->IndexEngine();
}

void TqmSqlTableProxy::IterateKeys(const TqmSqlTableIterator& Iterator, void* Cookie, bool Backward)
{
    // Callers check CanIterateKeys beforehand; nothing here repeats that test.
    TqmSqlAbstractCursor& cursor = LiveCursor();
    TIterationScope scope(this);
    if (Backward)
        cursor.sbcSetToEnd();
    else
        cursor.sbcSetToBegin();
    uint8_t* record = FRecordBuffer;
    struct TVisit
    {
        TqmSqlTableProxy* Table;
        const TqmSqlTableIterator* Iterator;
        void* Cookie;
    } visit{this, &Iterator, Cookie};
    cursor.sbcIterate(
        &record,
        [v = &visit](void*, int64_t aRefNr, uint8_t*)
        {
            v->Table->fIterateRefNr = aRefNr;
            // kirSkipKey moves to the next key without fetching the record behind this one.
            return (*v->Iterator)(v->Cookie) ? kirSkipKey : kirStop;
        },
        nullptr, Backward, Cookie);
}

void TqmSqlTableProxy::TransplantCursorFrom(TqmSqlTableProxy* SourceTable)
{
    // The fields keep the layout they were made with; the new cursor only serves them.
    MakeFieldsWhileOpen();
    TqmSqlAbstractCursor* former = stpCursor;
    TqmIntf<IqmLifetimeMonitorRef> formerMonitor = stpCursorMonitor;
    // Both caches are keyed by cursor address. The two proxies are about to exchange cursors, so
    // an old entry would describe the wrong one.
    fCurKeyCursor = SourceTable->fCurKeyCursor = nullptr;
    fServerCursorOf = SourceTable->fServerCursorOf = nullptr;
    if (former) former->sbcSetOnRequestClose(nullptr);
    // Raises if the source's cursor has gone, at a point where neither proxy's cursor pointer has
    // been changed.
    stpCursor = &SourceTable->LiveCursor();
    stpCursor->sbcSetOnRequestClose(nullptr);
    stpCursorMonitor = SourceTable->stpCursorMonitor;
    // Handing over the former cursor lets the source's own destruction dispose of it.
    SourceTable->stpCursor = former;
    SourceTable->stpCursorMonitor = formerMonitor;
    // Copied by value because the source is freed before the name is used.
    const std::u16string sourceIndex = SourceTable->CurIndex;
    SourceTable->FOwner = nullptr;
    qmFree(SourceTable);
    for (int32_t i = 0; i < FieldList.Count(); ++i)
        FieldList.GetItem(i)->Rebind(stpCursor);
    // Whatever the new cursor's index, the next SetIndex switches.
    SetCurIndex(u"MustMatchNoIndex");
    SetIndex(sourceIndex != cUnknownIndex ? sourceIndex : std::u16string());
}

// ---------------------------------------------------------------------------------------------------
// Indexes and ranges

void TqmSqlTableProxy::SetIndex(const std::u16string& IndexName)
{
    // An external name leaves the engine cursor on its own index and changes only CurIndex. Going
    // from A to external X and back to A therefore finds X in CurIndex, calls the switch again and
    // clears ExternalIndexTable.
    if (TqmSqlTableProxy* external = ExternalIndices.empty() ? nullptr : FindExternalIndex(IndexName))
    {
        ExternalIndexTable = external;
        SetCurIndex(IndexName);
        return;
    }
    if (IndexName == CurIndex) return;
    if (uint32_t code = LiveCursor().sbcSwitchToIndex(IndexName, -1, false))
        throw EqmSqlDatabaseProxyException(int64_t(code), u"Unable to set active index to \"" + IndexName +
                                                              u"\" on table \"" + FName + u"\". Reason: " +
                                                              qmOrgPlaceholder());
    // Recorded only after the switch succeeded, so a refused index leaves the former name in
    // CurIndex.
    SetCurIndex(IndexName);
    ExternalIndexTable = nullptr;
    fCurKeyCursor = nullptr;
}

void TqmSqlTableProxy::ClearRange()
{
    if (ExternalIndexTable) return ExternalIndexTable->ClearRange();
    LiveCursor().sbcRangeReset();
}

void TqmSqlTableProxy::FillKey(std::span<const Variant> aValues, int32_t aCount, uint8_t* aKey, bool& aHasKey)
{
    // Stays false when there are no values or the index has no compound key; the callers then pass
    // the cursor a null key for that end. The key buffer must have been initialised by
    // EnsureKeyBuffers, since only key fields are written here.
    aHasKey = false;
    TqmCompKeyDescriptor* key = CurrentCompoundKey();
    if (aCount < 1 || !key) return;
    // The key is built from the key fields alone: only they are written, straight into the key record
    // (each one reset first), and the table's own record is left alone.
    struct TRestore
    {
        // Restoring in a destructor covers a SetValue that throws, which would otherwise leave the
        // fields writing into the key buffer.
        TqmSqlTableProxy* Table;
        uint8_t* Saved;
        ~TRestore() { Table->FRecordBuffer = Saved; }
    } restore{this, SwapRecordBuffer(aKey)};
    static const Variant unassigned;
    // Key fields past the given values are cleared because the buffer is reused and may hold
    // values of an earlier range. With three key fields and aCount 1, fields 2 and 1 are reset.
    for (int32_t k = key->KeyFieldCount() - 1; k >= aCount; --k)
        FieldC(key->ckdGetKeyField(k)->FieldNumber())->SetFieldToNull();
    int32_t counted = aCount;
    // Runs from the end because only trailing gaps shorten the key. For (5, unassigned,
    // unassigned) counted goes 3, 2, 1 and a key remains. For (unassigned, 7) it stays 2, as the
    // gap is not trailing. A lone Null keeps counted at 1 and is a key, while (unassigned, Null)
    // drops to 0.
    for (int32_t k = aCount - 1; k >= 0; --k)
    {
        // A span shorter than aCount is read as if its missing values were unassigned.
        const Variant& value = size_t(k) < aValues.size() ? aValues[size_t(k)] : unassigned;
        TqmSqlFieldProxy* field = FieldC(key->ckdGetKeyField(k)->FieldNumber());
        field->SetFieldToNull();
        const bool assigned = field->SetValue(value, true, false);
        // Trailing unassigned values, and trailing Nulls except a lone one, leave the key shorter.
        if (!assigned && k == counted - 1 && (!value.IsNull() || counted > 1)) --counted;
    }
    // The reduced count only decides whether there is a key at all. The segment counts given to
    // the cursor are those computed by the caller.
    if (counted < 1) return;
    aHasKey = true;
}

void TqmSqlTableProxy::SetRange(std::span<const Variant> StartValues, std::span<const Variant> EndValues,
                                int32_t LowCount, int32_t HighCount, bool IncludeLowLimit,
                                bool IncludeHighLimit, int32_t PartialLength)
{
    TFlagScope inSetRange(FInSetRange);
    if (ExternalIndexTable)
        return ExternalIndexTable->SetRange(StartValues, EndValues, LowCount, HighCount, IncludeLowLimit,
                                            IncludeHighLimit, PartialLength);
    // GetSegments is 0 for an index without a compound key, which makes both counts 0 and leaves
    // both keys null.
    const int32_t keyFields = GetSegments();
    const int32_t low = std::min(keyFields, LowCount);
    const int32_t high = std::min(keyFields, HighCount);
    // A partial length applies to one value after the fully compared ones, so that value must be
    // in the key too. With three key fields, LowCount 1 and PartialLength 4, two values are filled
    // in while the cursor is told one full segment plus a partial length of 4.
    const int32_t extra = PartialLength != 0 ? 1 : 0;
    bool hasLow = false, hasHigh = false;
    EnsureKeyBuffers();
    FillKey(StartValues, std::min(keyFields, low + extra), KeyBuffer1.data(), hasLow);
    FillKey(EndValues, std::min(keyFields, high + extra), KeyBuffer2.data(), hasHigh);
    if (uint32_t code = LiveCursor().sbcRangeSet(
            low, PartialLength, false, hasLow ? KeyBuffer1.data() : nullptr, IncludeLowLimit, high,
            PartialLength, false, hasHigh ? KeyBuffer2.data() : nullptr, IncludeHighLimit))
        throw EqmSqlTableProxyException(int64_t(code));
}

void TqmSqlTableProxy::SetRangeEqual(std::span<const Variant> Values, int32_t Count)
{
    TFlagScope inSetRange(FInSetRange);
    if (ExternalIndexTable) return ExternalIndexTable->SetRangeEqual(Values, Count);
    // Values beyond the index's segments are ignored: five values on a two-field key use the first
    // two.
    const int32_t fields = std::min(GetSegments(), Count);
    bool hasKey = false;
    EnsureKeyBuffers();
    FillKey(Values, fields, KeyBuffer1.data(), hasKey);
    uint8_t* key = hasKey ? KeyBuffer1.data() : nullptr;
    if (uint32_t code = LiveCursor().sbcRangeSet(fields, 0, false, key, true, fields, 0, false, key, true))
        throw EqmSqlTableProxyException(int64_t(code));
}

void TqmSqlTableProxy::EnsureKeyBuffers()
{
    // Both buffers are made together, so the first one stands for both. They are initialised once,
    // and later ranges overwrite only the key fields.
    if (!KeyBuffer1.empty()) return;
    TqmFieldsDescriptor* fields = LiveCursor().TableDescriptor()->FieldsDescriptor();
    KeyBuffer1.assign(size_t(FRecordLen) + 4, 0);
    KeyBuffer2.assign(size_t(FRecordLen) + 4, 0);
    fields->InitRecord(KeyBuffer1.data());
    fields->InitRecord(KeyBuffer2.data());
}

void TqmSqlTableProxy::SetRange1(const Variant& Value)
{
    const Variant values[] = {Value};
    // One inclusive value serves as both ends on the first key field. A Null passed here is a lone
    // Null and so still forms a key.
    SetRange(values, values, 1, 1, true, true, 0);
}

// ---------------------------------------------------------------------------------------------------
// Changes

void TqmSqlTableProxy::Insert()
{
    // Only resets the buffer; nothing reaches the table until the record is posted.
    LiveCursor().TableDescriptor()->FieldsDescriptor()->InitRecord(FRecordBuffer);
}

void TqmSqlTableProxy::SetDefaults()
{
    LiveCursor().sacSetDefaultsInsert(FRecordBuffer);
}

uint32_t TqmSqlTableProxy::InsertRecord(TqmInsertOptions aOptions, bool aRaise)
{
    TqmSqlAbstractCursor& cursor = LiveCursor();
    // Comparing the counter around the insert tells whether a number was used. From 41 to 42, the
    // database proxy is told 42; if it stays 41, the value noted earlier stands. This comes before
    // the code is raised, so a number used by a failed insert is noted too.
    const uint32_t before = cursor.sbcAutoIncGet();
    const uint32_t code = cursor.sbcRecordInsert(qmltNoLock, aOptions, FRecordBuffer);
    const uint32_t after = cursor.sbcAutoIncGet();
    if (after != before && FDataBase) FDataBase->NoteAutoInc(after);
    if (code != 0 && aRaise) RaiseRecordCode(code);
    NoRecord = false;
    return code;
}

uint32_t TqmSqlTableProxy::Post(bool ResultChecked)
{
    // Batch mode can be on without a stream, for tables with BLOB fields. Such records fall
    // through to an ordinary insert.
    if (BatchPostMode && BatchPostStream)
    {
        // The test precedes the write, so the 513th record triggers the flush of the first 512 and
        // the stream stays within its initial size. An insert error therefore surfaces in a later
        // Post or in EndBatchPostMode, as an exception even with ResultChecked.
        if (BatchPostCount == cBatchRecords)
        {
            FlushBatch();
            qmCheckTimeout();
        }
        const int32_t length = FRecordLen;
        BatchPostStream->Write(&length, sizeof length);
        BatchPostStream->Write(FRecordBuffer, FRecordLen);
        ++BatchPostCount;
        return 0;
    }
    return InsertRecord(ioSetDefault | ioSetAutoInc | ioValidate, !ResultChecked);
}

uint32_t TqmSqlTableProxy::PostNoDefaults()
{
    // Leaves out ioSetDefault, so fields keep what the buffer holds, and returns a failing
    // insert's code without raising it.
    return InsertRecord(ioSetAutoInc | ioValidate, false);
}

uint32_t TqmSqlTableProxy::Update()
{
    // Like Delete, returns the engine's code unraised; ignoring the result hides a failed change.
    return LiveCursor().sbcRecordModify(FRecordBuffer, true);
}

uint32_t TqmSqlTableProxy::Delete()
{
    return LiveCursor().sbcRecordDelete(FRecordBuffer);
}

void TqmSqlTableProxy::Empty()
{
    if (uint32_t code = LiveCursor().sbcDeleteRecords()) throw EqmSqlTableProxyException(int64_t(code));
}

void TqmSqlTableProxy::BeginBatchPostMode()
{
    if (BatchPostMode) throw EAssertionFailed(u"The table is in batch post mode already");
    TqmFieldsDescriptor* fields = LiveCursor().TableDescriptor()->FieldsDescriptor();
    if (!fields->HasBlobFields())
    {
        // Room for a full batch plus the eight-byte header. A 100-byte record gives (100 + 4) *
        // 512 + 8 = 53256 bytes.
        BatchPostStream = std::make_unique<TqmMemoryStream>((FRecordLen + 4) * cBatchRecords + 8);
        const int32_t header[2] = {0, 0};
        BatchPostStream->Write(header, sizeof header);
        BatchPostCount = 0;
    }
    fBatchFlushed = false;
    BatchPostMode = true;
}

bool TqmSqlTableProxy::HookBeforeFlush(void (*aHook)(void*), void* aContext)
{
    if (!BatchPostMode || !BatchPostStream) return false;
    fBeforeFlush = aHook;
    fBeforeFlushContext = aContext;
    return true;
}

uint8_t* TqmSqlTableProxy::OnlyBatchedRecord(uint32_t& aLength)
{
    aLength = 0;
    // fBatchFlushed matters because one record waiting after a flush is not the only one posted.
    if (!BatchPostMode || !BatchPostStream || BatchPostCount != 1 || fBatchFlushed) return nullptr;
    auto* base = static_cast<uint8_t*>(BatchPostStream->Memory());
    int32_t length = 0;
    // The first record's length sits at offset 8 and its image at 12. The returned pointer leads
    // into the stream's memory, so it holds only until the stream is written again or freed.
    std::memcpy(&length, base + 8, sizeof length);
    aLength = uint32_t(length);
    return base + 12;
}

void TqmSqlTableProxy::FlushBatch()
{
    if (fBeforeFlush)
    {
        // The hook may step through the table with the record buffer, which holds a record Post has yet
        // to write: it gets a buffer of its own.
        std::vector<uint8_t> buffer(size_t(FRecordLen) + 4, 0);
        uint8_t* pending = SwapRecordBuffer(buffer.data());
        try
        {
            // The hook is cleared before it is called, so it runs at most once even if it throws.
            std::exchange(fBeforeFlush, nullptr)(fBeforeFlushContext);
        }
        catch (...)
        {
            SwapRecordBuffer(pending);
            throw;
        }
        SwapRecordBuffer(pending);
    }
    fBatchFlushed = true;
    // Puts the count into the header at offset 4, which leaves the records from offset 8 on
    // untouched.
    BatchPostStream->Seek(4, soFromBeginning);
    const int32_t count = BatchPostCount;
    BatchPostStream->Write(&count, sizeof count);
    if (uint32_t code = LiveCursor().sbcRecordInsertBatch(BatchPostStream.get())) RaiseRecordCode(code);
    // Reached only when the insert succeeded. After a failure the records still count as waiting
    // until batch mode is ended.
    BatchPostCount = 0;
    BatchPostStream->Seek(8, soFromBeginning);
}

void TqmSqlTableProxy::EndBatchPostMode(bool aCancel)
{
    if (!BatchPostMode) throw EAssertionFailed(u"The table is not in batch post mode");
    // Cleared before the flush, so a flush that raises still leaves the proxy out of batch mode;
    // the handler below then frees the stream and drops the waiting records.
    BatchPostMode = false;
    fBeforeFlush = nullptr;
    if (!BatchPostStream) return;
    try
    {
        if (!aCancel && BatchPostCount > 0) FlushBatch();
    }
    catch (...)
    {
        BatchPostStream.reset();
        BatchPostCount = 0;
        throw;
    }
    BatchPostStream.reset();
    BatchPostCount = 0;
}

uint8_t* TqmSqlTableProxy::SwapRecordBuffer(uint8_t* NewBuffer)
{
    uint8_t* old = FRecordBuffer;
    FRecordBuffer = NewBuffer;
    return old;
}

// ---------------------------------------------------------------------------------------------------
// Fields

TqmSqlFieldProxy* TqmSqlTableProxy::FieldC(int32_t Index)
{
    // The checked counterpart of FieldNC; FillKey uses it for field numbers taken from the index
    // descriptor.
    if (Index < 0 || Index >= FieldList.Count())
        throw ERangeError(u"Field Index out of range (" + IntToStr(Index) + u")");
    return FieldList.GetItem(Index);
}

int32_t TqmSqlTableProxy::VisibleFieldCount()
{
    int32_t count = 0;
    for (int32_t i = 0; i < FieldList.Count(); ++i)
        count += FieldList.GetItem(i)->IsHidden() ? 0 : 1;
    return count;
}

TqmSqlFieldProxy* TqmSqlTableProxy::FirstVisibleField()
{
    for (int32_t i = 0; i < FieldList.Count(); ++i)
        if (!FieldList.GetItem(i)->IsHidden()) return FieldList.GetItem(i);
    // Raises instead of returning null, so callers can use the result without a test.
    throw EqmInternalSQLException(u"No visible fields in table");
}

TqmSqlFieldDefList* TqmSqlTableProxy::ExtractFieldDef()
{
    auto* list = qmNew<TqmSqlFieldDefList>();
    try
    {
        for (int32_t i = 0; i < FieldList.Count(); ++i)
        {
            TqmSqlFieldProxy* field = FieldList.GetItem(i);
            list->AddField(field->Name(), field->Description(), field->GetType(), field->GetSize(),
                           field->GetDecimals(), 1, 1, false, dtNull, Variant(), field->IsHidden(),
                           field->GetLocaleDesc(), false, nullptr);
        }
    }
    catch (...)
    {
        // The caller owns the list only once it is returned, so a failure while filling it has to
        // free it here.
        qmFree(list);
        throw;
    }
    return list;
}

bool TqmSqlTableProxy::UseNonStrictAssignment()
{
    // An empty cache means the option has not been asked for. Once a value is stored, later
    // changes to the session option are not seen by this proxy. Without a database the answer is
    // false.
    if (fUseNonstrict.empty() && FDataBase)
    {
        std::u16string value;
        FDataBase->SessionOptionGetEffective(u"NONSTRICTASSIGNMENT", value);
        fUseNonstrict = value;
    }
    return fUseNonstrict == u"1";
}

bool TqmSqlTableProxy::IsForceNested()
{
    return LiveCursor().UseNestedTransaction();
}

bool TqmSqlTableProxy::IsWrapper()
{
    return LiveCursor().sacIsWrapper();
}

void TqmSqlTableProxy::SetCloseNotification(TqmIntf<IqmRequestCloseHandler> aRequestCloseHandler)
{
    if (!stpCursor) return;
    // While the database proxy reports DestroyPrepared, any handler passed in is replaced by none.
    if (FDataBase && (!fDataBaseMonitor || fDataBaseMonitor->IsAlive()) && FDataBase->DestroyPrepared())
        aRequestCloseHandler = nullptr;
    stpCursor->sbcSetOnRequestClose(aRequestCloseHandler);
}

void TqmSqlTableProxy::AddDestroyNotifification(const TqmSqlDestroyNotification& OnRequestDestroy)
{
    // Duplicates are not looked for: an entry added twice is called twice.
    fDestroyNotification.push_back(OnRequestDestroy);
}

void TqmSqlTableProxy::RemoveDestroyNotifification(const TqmSqlDestroyNotification& OnRequestDestroy)
{
    std::erase_if(fDestroyNotification, [&](const TqmSqlDestroyNotification& aEntry)
                  { return aEntry.Code == OnRequestDestroy.Code; });
}

} // namespace qm
