// The table cursor's table maintenance: password change, field rename of a result set, add field, add
// and drop index, the bulk index builder, the physical sort through the sort engine, and the salvage of
// one record for the recovery task.

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineFolder.h"
#include "server/qmsrServerEngineSortRuns.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "server/qmsrServerEngineTransactions.h"
#include "storage/qmseRecordEngineBase.h"
#include "storage/qmseServerDataDict.h"
#include "storage/qmsrSortEngineBase.h"

#include <cstring>
#include <memory>

namespace qm
{

namespace
{

// Changes a table's structure and rewrites or salvages its records through a cursor. Adding a
// field, adding or dropping an index and sorting all pass through one helper that wraps the change
// in a transaction. A rollback restores the file but not the descriptors and engines in memory, so
// the index methods keep an undo step of their own and run it when the change or its commit fails.
// Once a structure change is committed it is announced to the database and, for some scopes, the
// folder. Salvage instead starts its transactions on the target cursor's context and nests one for
// each BLOB.
constexpr uint32_t cHigherLevelErrorCode = 12040;
constexpr uint32_t cInvalidFieldErrorCode = 10001;
constexpr uint32_t cInvalidIndexErrorCode = 10023;
constexpr uint32_t cNameNotUniqueErrorCode = 10009;
constexpr uint32_t cTooManyFieldsErrorCode = 9492;
constexpr uint32_t cIndexNotFoundErrorCode = 9997;
constexpr uint32_t cNotIndexedErrorCode = 10757;
constexpr uint32_t cInvalidDescriptorNumberErrorCode = 9999;
constexpr uint32_t cSortNotExhaustedErrorCode = 15520;
constexpr uint32_t cTableOpenErrorCode = 10031;
constexpr uint32_t cNoLimit = 0xFFFFFFFF;

// Lifts the dictionary's read-only guard for a change and puts it back on every path.
struct TqmWritableDictionary
{
    explicit TqmWritableDictionary(TqmServerDataDict* aDict) : Dict(aDict) { Dict->ForceOffReadOnly(); }
    ~TqmWritableDictionary() { Dict->ForceOnReadOnly(); }
    // A copied guard would put the read-only state back twice, the first time while the other
    // holder may still be writing.
    TqmWritableDictionary(const TqmWritableDictionary&) = delete;
    TqmWritableDictionary& operator=(const TqmWritableDictionary&) = delete;
    TqmServerDataDict* Dict;
};

} // namespace

// Runs aChange in an own transaction (no further nesting) under the exclusive content lock and commits;
// a failure rolls back.
static uint32_t OwnTransaction(TqmServerTransContext* aContext, TqmServerTableCursor& aCursor,
                               const std::function<uint32_t(TqmBaseTransaction*)>& aChange,
                               bool aOverrideForceFailsafe = false)
{
    uint32_t result = aContext->stcTransactionStart(false, false, aOverrideForceFailsafe, true, false);
    if (result != 0) return result;
    try
    {
        result = aCursor.sbcBeginContentLock(true, false);
        // A refused lock leaves the result non-zero, so the change is not run and the transaction
        // is rolled back below.
        if (result == 0)
        {
            aCursor.sbcEndContentLock();
            result = aChange(aCursor.GetActiveTrans());
        }
    }
    catch (...)
    {
        aContext->stcTransactionRollback();
        throw;
    }
    if (result != 0)
    {
        aContext->stcTransactionRollback();
        return result;
    }
    result = aContext->stcTransactionCommit();
    // A failed commit may leave the transaction open or may have ended it already; it is rolled
    // back only if the cursor still has an active one.
    if (result != 0 && aCursor.GetActiveTrans()) aContext->stcTransactionRollback();
    return result;
}

uint32_t TqmServerTableCursor::sbcChangePassword(const std::u16string& aNewPassword)
{
    // Checked before the implicit write, so a read-only cursor gets its error without a write
    // being started.
    if (sbcIsReadOnly) return sbcReadOnlyError();
    return stcImplicitWrite([&](TqmBaseTransaction* aTrans)
                            { return stcTable->Root()->srtChangePassword(aTrans, aNewPassword); });
}

// Renames in memory only, with no transaction and no dictionary write. That is limited to an
// unnamed temporary table reached directly as the root with this as its one cursor, so no other
// cursor on it sees a name change; every other case goes to the base class.
uint32_t TqmServerTableCursor::sbcRenameField(int32_t aFieldNo, const std::u16string& aNewName)
{
    TqmServerRootTable* root = stcTable->Root();
    if (root->TableScope() != tsTempUnnamed || stcTable != root || root->CursorCount() != 1)
        return TqmServerBaseCursor::sbcRenameField(aFieldNo, aNewName);
    TqmFieldsDescriptor* fields = stcTable->FieldsDescriptor();
    if (aFieldNo < 0 || aFieldNo >= fields->FieldCount()) return cInvalidDescriptorNumberErrorCode;
    const int32_t existing = fields->GetFieldFromName(aNewName);
    // Finding the field itself is no clash: renaming field 2 to a name held by field 5 is refused,
    // but a lookup that returns 2 goes on.
    if (existing >= 0 && existing != aFieldNo) return cNameNotUniqueErrorCode;
    try
    {
        TqmWritableDictionary writable(root->Dictionary());
        fields->FieldDescriptor(aFieldNo)->ChangeName(aNewName);
        return 0;
    }
    catch (...)
    {
        return asoConvertException();
    }
}

// Unnamed temporary tables are not announced at all. Persistent and global temporary ones also
// raise the structure generation in their folder; the remaining scopes tell the database alone.
void TqmServerTableCursor::stcStructureChanged()
{
    TqmServerRootTable* root = stcTable->Root();
    if (root->TableScope() == tsTempUnnamed) return;
    if (root->TableScope() == tsPersistent || root->TableScope() == tsTempGlobal)
        root->Folder()->IncrementStructureGeneration(root->TableName());
    static_cast<TqmServerDatabase*>(Database())->sdStructureChanged(root->TableName());
}

// Appends the field to the descriptor, proves the changed dictionary on a copy, writes it, and
// only then lets the table adapt to the new fields. The checks before the transaction cost nothing
// to abandon, as they change nothing.
uint32_t TqmServerTableCursor::stcAddField(TqmFieldDescriptor* aFieldDesc)
{
    if (uint32_t state = sbcCheckTransactionState()) return state;
    TqmServerRootTable* root = stcTable->Root();
    TqmFieldsDescriptor* fields = stcTable->FieldsDescriptor();
    try
    {
        if (!aFieldDesc || !stcTable->RecordEngine()->CanAddField(aFieldDesc))
            return NotSupported(u"AddField");
        if (root->Dictionary()->Version() < 3) return cHigherLevelErrorCode;
        if (!stcTable->TableDescriptor()->IsFieldDescValid(aFieldDesc)) return cInvalidFieldErrorCode;
        if (fields->GetFieldFromName(aFieldDesc->Name()) >= 0) return cNameNotUniqueErrorCode;
        // Limits the fields added beyond the original ones to 255. With 10 original fields, a
        // count of 264 gives 254 and one more is accepted; a count of 265 gives 255 and is
        // refused.
        if (fields->FieldCount() - fields->OriginalFieldCount() > 254) return cTooManyFieldsErrorCode;
        const uint32_t result =
            OwnTransaction(sbcTransContext, *this,
                           [&](TqmBaseTransaction* aTrans) -> uint32_t
                           {
                               TqmWritableDictionary writable(root->Dictionary());
                               fields->AddField(aFieldDesc);
                               // A new field goes to the end, so its number is the new count less
                               // one: 7 when the count has become 8.
                               const int32_t added = fields->FieldCount() - 1;
                               try
                               {
                                   std::unique_ptr<TqmDataDictionary, void (*)(TqmDataDictionary*)> copy(
                                       qmNew<TqmDataDictionary>(), [](TqmDataDictionary* d) { qmFree(d); });
                                   // The dictionary must survive being assigned to a fresh one,
                                   // pass its validity check there and compare equal. If it does
                                   // not, the field is taken out again before anything is written.
                                   copy->Assign(root->Dictionary());
                                   copy->CheckValid(false);
                                   if (!copy->IsEqual(root->Dictionary()))
                                   {
                                       fields->RemoveField(added);
                                       return NotSupported(u"AddField");
                                   }
                                   root->srtWriteDictionary(aTrans);
                               }
                               catch (...)
                               {
                                   // The rollback in the helper does not touch the descriptor in
                                   // memory, so the field is removed here before the exception
                                   // travels on.
                                   fields->RemoveField(added);
                                   throw;
                               }
                               // Comes after the write, as the paths above that take the field out
                               // again do not call it.
                               stcTable->sbtFieldsChanged();
                               return 0;
                           });
        if (result == 0) stcStructureChanged();
        return result;
    }
    catch (...)
    {
        return asoConvertException();
    }
}

// Adds the index to the descriptor, writes the dictionary, gives the engine the index and fills it
// from the existing records, all in one transaction. A failure by exception and one by result code
// both go through the same undo, and the change is announced only after the commit.
uint32_t TqmServerTableCursor::stcAddIndex(TqmIndexDescriptor* aIndexDesc, bool aIsNewDefault)
{
    if (uint32_t state = sbcCheckTransactionState()) return state;
    TqmServerRootTable* root = stcTable->Root();
    TqmBaseTableDescriptor* table = stcTable->TableDescriptor();
    try
    {
        if (root->Dictionary()->Version() < 3) return cHigherLevelErrorCode;
        if (!aIndexDesc || !table->IsIndexDescValid(aIndexDesc)) return cInvalidIndexErrorCode;
        // Null for a table that has no indexes yet, which then can have neither a name clash nor
        // too many indexes.
        TqmMainIndicesDescriptor* existing = table->IndicesDescriptor();
        if (existing && existing->GetIndexFromName(aIndexDesc->Name()) >= 0) return qmIndexExistsErrorCode;
        if (existing && existing->IndexCount() >= qmMaxIndexCount) return qmTooManyIndexesErrorCode;
        // Set once the index is in the descriptor: a change that fails, the commit included, takes it out
        // of the descriptor and the engine again, as the rolled-back file does not have it.
        bool added = false, hadIndices = false, fresh = false;
        // Held outside the transaction's lambda because the undo may run after it has returned,
        // when the commit fails.
        TqmMainIndicesDescriptor* indices = nullptr;
        int32_t oldDefault = -1, number = -1;
        auto undo = [&]
        {
            if (!added) return;
            added = false;
            // Filling the index may have made the dictionary read-only again.
            TqmWritableDictionary writable(root->Dictionary());
            // An engine created for this index alone is thrown away whole; one that was there
            // before only forgets the new index further down.
            if (fresh) stcTable->sbtFreeIndicesEngine();
            indices->SetDefaultIndex(oldDefault);
            // The descriptor goes first: the indices engine lets go of an index only once its descriptor
            // is gone, as a drop does.
            indices->RemoveIndex(number);
            // The change may have failed before the engine took the index. With number 3, an
            // engine count of 3 means it never did and there is nothing to forget; a count of 4
            // means it did.
            if (!fresh && stcTable->IndicesEngine() && stcTable->IndicesEngine()->IndexCount() > number)
                stcTable->IndicesEngine()->ForgetIndex(number);
            // Ensuring the descriptor may have created it, so a table that had none goes back to
            // having none.
            if (!hadIndices) table->RemoveIndicesDescriptor();
        };
        uint32_t result;
        try
        {
            result = OwnTransaction(sbcTransContext, *this,
                                    [&](TqmBaseTransaction* aTrans) -> uint32_t
                                    {
                                        // A snapshot that has read the table would take the new index from
                                        // the shared dictionary but read its blocks as they were: empty.
                                        if (root->srtHasSnapshotReaders()) return cTableOpenErrorCode;
                                        TqmWritableDictionary writable(root->Dictionary());
                                        hadIndices = table->IndicesDescriptor() != nullptr;
                                        indices = table->EnsureIndicesDescriptor();
                                        // Read before the new index can become the default, so the
                                        // undo can restore it.
                                        oldDefault = indices->DefaultIndex();
                                        number = indices->AddIndex(aIndexDesc)->Number();
                                        added = true;
                                        if (aIsNewDefault) indices->SetDefaultIndex(number);
                                        root->srtWriteDictionary(aTrans);
                                        // The records already there give the new index its keys at once: an
                                        // empty index would answer wrongly, and a unique one would let
                                        // duplicates in.
                                        fresh = stcTable->IndicesEngine() == nullptr;
                                        if (fresh)
                                            stcTable->sbtCreateIndicesEngine(aTrans, true);
                                        else
                                            stcTable->IndicesEngine()->AddIndex(aTrans, number);
                                        TqmBaseIndicesEngine* engine = stcTable->IndicesEngine();
                                        uint32_t filled = 0;
                                        // A newly created engine has every index up to the new one
                                        // still to fill, so the loop starts at 0; otherwise it
                                        // runs once, for the new index. The first error ends it
                                        // and becomes the result that triggers the undo.
                                        for (int32_t i = fresh ? 0 : number; i <= number && filled == 0; ++i)
                                            filled = stcFillIndex(aTrans, engine->biseGetIndex(i));
                                        return filled;
                                    });
        }
        catch (...)
        {
            undo();
            throw;
        }
        if (result != 0) undo();
        if (result == 0) stcStructureChanged();
        return result;
    }
    catch (...)
    {
        return asoConvertException();
    }
}

// Feeds every record of the table to a bulk builder, using the cursor's own record buffer for the
// iteration. An index that offers no builder counts as filled.
uint32_t TqmServerTableCursor::stcFillIndex(TqmBaseTransaction* aTrans, TqmBaseIndexEngine* aIndex)
{
    TqmBaseBulkBuilder* builder = aIndex->CreateBulkBuilder(aTrans);
    if (!builder) return 0;
    uint32_t result = 0;
    try
    {
        int64_t refNr = 0;
        PqmByteArray data = sbcRecordBuffer;
        stcTable->RecordEngine()->Iterate(
            aTrans, refNr, &data,
            [&](void*, int64_t aRefNr, uint8_t* aRecord)
            {
                // The iteration only understands continue or stop, so the error code is kept in
                // the outer variable and returned from there.
                result = builder->InsertKey(aRefNr, aRecord, aTrans);
                return result == 0 ? rirContinue : rirStop;
            },
            nullptr, nullptr);
        // Finalizing is left out after a failed key, so a partly fed builder is just freed.
        if (result == 0) result = builder->Finalize(aTrans);
    }
    catch (...)
    {
        qmFree(builder);
        throw;
    }
    qmFree(builder);
    return result;
}

// Detaches the descriptor and writes the dictionary inside the transaction, but frees the
// descriptor and the engine's index only after the commit. Until then the restore step can put
// everything back in its old place.
uint32_t TqmServerTableCursor::stcDropIndex(const std::u16string& aIndexName, int32_t aIndexID)
{
    TqmServerRootTable* root = stcTable->Root();
    TqmBaseTableDescriptor* table = stcTable->TableDescriptor();
    try
    {
        TqmMainIndicesDescriptor* indices = table->IndicesDescriptor();
        int32_t number = aIndexID;
        // A given name wins over the ID. A name that is not found yields a negative number, which
        // the range check below turns into the index-not-found error.
        if (indices && !aIndexName.empty()) number = indices->GetIndexFromName(aIndexName);
        if (root->Dictionary()->Version() < 3) return cHigherLevelErrorCode;
        if (!indices) return cNotIndexedErrorCode;
        if (number < 0 || number >= indices->IndexCount()) return cIndexNotFoundErrorCode;
        // The descriptors are only taken out and the index's engine stays until the commit: a drop that
        // fails, the commit included, puts them back as the file still has them, else rows changed later
        // would miss the index that comes back at the next open.
        TqmIndexDescriptor* dropped = nullptr;
        TqmMainIndicesDescriptor* emptied = nullptr;
        const int32_t oldDefault = indices->DefaultIndex();
        auto restore = [&]
        {
            // Nothing is detached yet if the failure came earlier, such as from the lock or the
            // index switch.
            if (!dropped) return;
            TqmWritableDictionary writable(root->Dictionary());
            // The reverse of the detaching order: the indices descriptor goes back to the table
            // first, then the index to its old number, then the default.
            if (emptied) table->ReattachIndicesDescriptor(emptied);
            indices->ReattachIndex(number, dropped);
            indices->SetDefaultIndex(oldDefault);
            dropped = nullptr;
            emptied = nullptr;
        };
        uint32_t result;
        try
        {
            result = OwnTransaction(sbcTransContext, *this,
                                    [&](TqmBaseTransaction* aTrans) -> uint32_t
                                    {
                                        // The cursor must leave its index before the descriptor
                                        // goes, as it may be standing on the very index being
                                        // dropped.
                                        if (uint32_t switched = sbcSwitchToIndex(u"", -1, false))
                                            return switched;
                                        TqmWritableDictionary writable(root->Dictionary());
                                        dropped = indices->DetachIndex(number);
                                        // When the last index goes, the indices descriptor leaves
                                        // the table as well and is kept here for the restore or
                                        // the final cleanup.
                                        if (indices->IndexCount() == 0)
                                            emptied = table->DetachIndicesDescriptor();
                                        root->srtWriteDictionary(aTrans);
                                        // Skipped when no index is left, because the whole indices
                                        // engine is then freed after the commit.
                                        if (TqmBaseIndicesEngine* engine = stcTable->IndicesEngine();
                                            engine && !emptied)
                                            engine->ReleaseIndex(aTrans, number);
                                        return 0;
                                    });
        }
        catch (...)
        {
            restore();
            throw;
        }
        if (result != 0)
        {
            restore();
            return result;
        }
        {
            TqmWritableDictionary writable(root->Dictionary());
            // Past the commit nothing can ask for a restore any more, so the detached descriptor
            // can be freed. The engine forgets the index only after that.
            qmFree(dropped);
            if (emptied)
            {
                stcTable->sbtFreeIndicesEngine();
                emptied->Clear(true);
                qmFree(emptied);
            }
            else if (TqmBaseIndicesEngine* engine = stcTable->IndicesEngine())
                engine->ForgetIndex(number);
        }
        // Puts the cursor on the default of the remaining indexes; with none left it stays without
        // an index. The drop is already committed here, so the structure change is announced even
        // if this switch fails, and the caller gets the switch's error.
        if (TqmMainIndicesDescriptor* left = table->IndicesDescriptor())
            result = sbcSwitchToIndex(u"", left->DefaultIndex(), false);
        stcStructureChanged();
        return result;
    }
    catch (...)
    {
        return asoConvertException();
    }
}

// A table without an indices engine gives success with a null builder, so the caller has to test
// the pointer as well as the result.
uint32_t TqmServerTableCursor::stcCreateBulkBuilder(TqmBaseBulkBuilder*& aBulkBuilder)
{
    aBulkBuilder = nullptr;
    try
    {
        if (TqmBaseIndicesEngine* indices = stcTable->IndicesEngine())
            aBulkBuilder = indices->CreateBulkBuilder(GetActiveTrans());
        return 0;
    }
    catch (...)
    {
        return asoConvertException();
    }
}

// Works in two transactions: the first reads all records in the cursor's order into the sorter,
// the second writes them back in sorted order. A failure while reading therefore leaves the
// table's records untouched.
uint32_t TqmServerTableCursor::stcSortRecords(TqmIndexDescriptor* aIndexDesc)
{
    const TqmSortEngineClass sortClass = qmSortEngineClass.load();
    if (!sortClass || !aIndexDesc) return NotSupported(u"SortRecords");
    // The records change places under their reference numbers: only keys that are those numbers stay
    // true.
    if (TqmBaseIndicesEngine* indices = stcTable->IndicesEngine())
        for (int32_t i = 0; i < indices->IndexCount(); ++i)
            if (!indices->biseGetIndex(i)->KeysAreRefs()) return NotSupported(u"SortRecords");
    // Passed on as the failsafe override, so that it applies to every table that is not
    // persistent.
    const bool temporary = stcTable->Root()->TableScope() != tsPersistent;
    try
    {
        // The runs outlive both transactions: their tables take part in them.
        TqmServerSortRunStore runs(static_cast<TqmServerDatabase*>(Database()));
        // Declared after the run store it uses, so it is destroyed first on an exception too; the
        // normal path resets it explicitly.
        std::unique_ptr<TqmBaseSortEngine, void (*)(TqmBaseSortEngine*)> sorter(
            sortClass(&runs, stcTable->Root()->Dictionary(), aIndexDesc),
            [](TqmBaseSortEngine* e) { qmFree(e); });
        uint32_t result = OwnTransaction(
            sbcTransContext, *this,
            [&](TqmBaseTransaction*) -> uint32_t
            {
                // The iteration goes on from the cursor's position, so it is moved to the start or
                // earlier records would be left out.
                stcIndexPath->SetToBof();
                PqmByteArray data = sbcRecordBuffer;
                sbcIterate(
                    &data, nullptr,
                    [&](void*, int64_t, uint8_t* aRecord)
                    {
                        // Thrown because the callback has no way to return an error code; the
                        // helper rolls back and the outer handler turns the exception into a
                        // result again.
                        if (uint32_t put = sorter->Put(aRecord)) throw EqmServerEngineException(int64_t(put));
                        return rirContinue;
                    },
                    false, nullptr);
                return 0;
            },
            temporary);
        if (result == 0)
            result = OwnTransaction(
                sbcTransContext, *this,
                [&](TqmBaseTransaction* aTrans) -> uint32_t
                {
                    stcTable->RecordEngine()->ReplaceAllRecords(aTrans, [&](PqmByteArray aRecord)
                                                                { return sorter->Get(aRecord); });
                    // After the last record has been replaced the sorter must report its end. If
                    // 101 records went in and only 100 were taken back, this call does not, and
                    // the error rolls the replacement back.
                    return sorter->Get(nullptr) == qmAtEofErrorCode ? 0u : cSortNotExhaustedErrorCode;
                },
                temporary);
        sorter.reset();
        // The old position means nothing once the records have changed places.
        if (result == 0) stcIndexPath->SetToBof();
        return result;
    }
    catch (...)
    {
        return asoConvertException();
    }
}

// Tries to store one salvaged record in the recovered table and, if that fails, in the table for
// failed records when there is one. Returns true when the record did not reach the recovered
// table, with the error in the context's result. All transactions belong to the target cursor's
// context, so both tables' writes run in it.
bool TqmServerTableCursor::stcRecoverRecord(TqmRecoverRecordContext& aContext)
{
    TqmServerTableCursor* target = aContext.RecoveredCursor;
    TqmServerTransContext* context = target->sbcTransContext;
    const uint32_t recLen = uint32_t(stcTable->FieldsDescriptor()->RecordLength());
    TqmFieldsDescriptor* fields = stcTable->FieldsDescriptor();
    // Copies the record into aCursor's buffer with every BLOB copied into its table; aStopAtFailure ends
    // at the first BLOB that fails (its field and the later ones are left as they are).
    auto copyInto = [&](TqmServerTableCursor* aCursor, bool aStopAtFailure) -> uint32_t
    {
        // Takes this table's record length and field offsets for the receiving buffer as well, so
        // both target tables must share this record layout.
        std::memcpy(aCursor->sbcRecordBuffer, aContext.Record, recLen);
        uint32_t failure = 0;
        for (int32_t field : aContext.BlobFields)
        {
            if (fields->IsRecordFieldNull(field, aCursor->sbcRecordBuffer)) continue;
            uint8_t* value = aCursor->sbcRecordBuffer + fields->FieldDescriptor(field)->Offset();
            int64_t blobNr;
            // The field holds an 8-byte BLOB number at an offset that need not be aligned, hence
            // the memory copies.
            std::memcpy(&blobNr, value, 8);
            int64_t copied = 0;
            // Each BLOB has a transaction of its own, so a failed copy is undone without losing
            // the BLOBs copied before it.
            uint32_t result = context->stcTransactionStart(false, false, false, false, false);
            if (result == 0)
            {
                try
                {
                    result = aCursor->sbcBlobCopyPrim(this, field, blobNr, field, copied, cNoLimit);
                }
                catch (...)
                {
                    // Turned into a code so that one unreadable BLOB does not end the salvage of
                    // the whole record.
                    result = asoConvertException();
                }
                if (result == 0)
                    result = context->stcTransactionCommit();
                else
                    context->stcTransactionRollback();
            }
            if (result == 0)
                std::memcpy(value, &copied, 8);
            else
            {
                // The old number refers to a BLOB of the source table and would mean nothing in
                // the new one, so the field becomes null. When the loop stops here, later fields
                // still hold source numbers, which is why such a record must not be inserted.
                fields->SetRecordFieldNull(field, aCursor->sbcRecordBuffer, true);
                if (!failure) failure = result;
                if (aStopAtFailure) break;
            }
        }
        return failure;
    };
    uint32_t result = context->stcTransactionStart(false, false, false, false, false);
    bool notRecovered = result != 0;
    if (result == 0)
    {
        // Counts the transactions opened for records and still running; it must follow each
        // successful start and each end.
        ++aContext.Level;
        result = copyInto(target, true);
        if (result == 0) result = target->sbcRecordInsert(qmltNoLock, ioValidate, target->sbcRecordBuffer);
        notRecovered = result != 0;
        uint32_t stored = result;
        if (notRecovered && aContext.FailedCursor)
        {
            // Removes whatever reached the recovered table, BLOBs included, before a new
            // transaction is started for the failed-records table.
            context->stcTransactionRollback();
            --aContext.Level;
            stored = context->stcTransactionStart(false, false, false, false, false);
            if (stored == 0)
            {
                ++aContext.Level;
                // The result is ignored on purpose: here BLOBs that cannot be copied become null
                // and the rest of the record is kept.
                copyInto(aContext.FailedCursor, false);
                stored = aContext.FailedCursor->sbcRecordInsert(qmltNoLock, TqmInsertOptions(),
                                                                aContext.FailedCursor->sbcRecordBuffer);
            }
        }
        // Only a nested transaction is ended here. Starting from level 0 the first record makes it
        // 1 and its transaction stays open; the next makes it 2, is committed or rolled back, and
        // brings it back to 1. Ending the outer one is left to the caller.
        if (aContext.Level > 1)
        {
            if (stored != 0)
                context->stcTransactionRollback();
            else
                stored = context->stcTransactionCommit();
            --aContext.Level;
        }
        // The first failure is what gets reported: a record refused by the recovered table but
        // stored in the failed one still returns true with the original error. If the insert went
        // well, a failed commit takes its place and counts as not recovered.
        if (!notRecovered) result = stored;
        notRecovered = notRecovered || stored != 0;
    }
    aContext.Result = result;
    return notRecovered;
}

} // namespace qm
