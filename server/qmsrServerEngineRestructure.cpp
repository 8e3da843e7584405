/*
 * Copies a table with its nested tables into a target, record by record through a mapper, and then
 * puts the target in the source's place or leaves it in another database. The container makes one
 * node per table. Its Execute copies the named streams, runs the nodes in order, each in a
 * transaction of its own, and passes the first error on to the finish, which either completes the
 * change or removes the target. The finish closes the cursors before the tables and the tables
 * before their files change. Recovery shares the stream copy, the mapper walk and the
 * write-through marking.
 */
#include "server/qmsrServerEngineRestructure.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdTableMapperDescriptorBase.h"
#include "dictionary/qmsdValidationEngines.h"
#include "foundation/qmllStreams.h"
#include "platform/FileSystem.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineFileSteps.h"
#include "server/qmsrServerEngineFolder.h"
#include "server/qmsrServerEngineTable.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "server/qmsrServerEngineTableMapping.h"
#include "server/qmsrServerEngineTransactions.h"
#include "storage/qmsrIndexEngineBase.h"
#include "storage/qmseRecordEngineBase.h"
#include "storage/qmseServerDataDict.h"
#include "storage/qmseStreamEngineBase.h"
#include "storage/qmsrUnjournaledFile.h"

#include <cstring>
#include <utility>

namespace qm
{

namespace
{

constexpr uint32_t cCorruptFileErrorCode = 8962;
constexpr uint32_t cTableOpenErrorCode = 10031;
// Counted in records read. A cancel is noticed at every tenth record, independent of the batches.
constexpr uint32_t cSnapshotInterval = 10;
constexpr size_t cBatchRecords = 64;
// 262144 bytes. With records of 1000 bytes a full batch adds 64000, so the fifth batch, at 320000,
// starts the writing.
constexpr size_t cWriteBackBytes = size_t(256) << 10;

// The buffer is zeroed, so bytes that no mapper fills have a defined value. It is released with
// FreeRecordBuffer.
PqmByteArray NewRecordBuffer(TqmServerTableCursor* aCursor)
{
    const size_t size = size_t(aCursor->Table()->FieldsDescriptor()->RecordLength()) + 4;
    auto* buffer = static_cast<PqmByteArray>(qmGetMem(size));
    std::memset(buffer, 0, size);
    return buffer;
}

void FreeRecordBuffer(PqmByteArray& aBuffer)
{
    if (aBuffer) qmFreeMem(aBuffer);
    aBuffer = nullptr;
}

// The copy reads the source's blocks in list order, mostly the file's order. Held exclusively (pack,
// restructure), the source is written by nobody meanwhile: its files read ahead while the walk lasts.
struct TqmSourceReadAhead
{
    explicit TqmSourceReadAhead(TqmServerTableCursor* aSource)
    {
        // Without exclusive use Files stays empty, and the destructor has nothing to switch off.
        if (aSource->ShareMode() != smExclusive) return;
        Files = aSource->Table()->Root()->Files();
        for (TqmBaseFile* file : Files)
            if (file) file->SetReadAhead(true);
    }
    // A destructor does this so that read-ahead also ends when the walk raises.
    ~TqmSourceReadAhead()
    {
        for (TqmBaseFile* file : Files)
            if (file) file->SetReadAhead(false);
    }
    std::vector<TqmBaseFile*> Files;
};

} // namespace

// The main file decides for the whole table: a temporary or in-memory one leaves all files
// unmarked. The restructure node later reads this mark to decide whether it may write back early.
void qmMarkWriteThrough(TqmServerRootTable* aTable)
{
    TqmBaseFile* main = aTable->MainFile();
    constexpr TqmFileAttributes scratch = qmFileAttr(qmfaTemporary) | qmFileAttr(qmfaMemTable);
    if (!main || (main->fiAttributes & scratch)) return;
    for (TqmBaseFile* file : aTable->Files())
        if (file) file->fiAttributes |= qmFileAttr(qmfaTransWriteThrough);
}

TqmAbstractSession* TqmServerCopyContainer::GetSession() const
{
    return srcSourceDatabase->Session();
}

// The caller counts only its own part. With 500 records read by earlier parts, an aRead of 20 is
// reported as 520. True means that the task is to stop.
bool TqmServerCopyContainer::MakeSnapshot(uint32_t aRead, uint32_t aWritten, uint32_t aErrorCode)
{
    srcCurrentRead = srcBaseRead + aRead;
    srcCurrentWritten = srcBaseWritten + aWritten;
    return srcOwner->MakeSnapshot(srcCurrentRead, srcCurrentWritten, aErrorCode);
}

void TqmServerCopyContainer::FreeDatabases()
{
    // Source and target can be the same database, which must be freed once. The members are
    // cleared first, so no pointer to a freed database stays behind.
    TqmServerDatabase* source = std::exchange(srcSourceDatabase, nullptr);
    TqmServerDatabase* target = std::exchange(srcTargetDatabase, nullptr);
    if (target != source) qmFree(target);
    qmFree(source);
}

// Visits depth first, each parent before its children. aVisit gets the path in the source and the
// suffix for the target, both to be appended to the root table's name. An exception from aVisit
// ends the walk.
void qmWalkNestedMappers(TqmBaseTableMapperDescriptor* aMapper, const std::u16string& aPath,
                         const TqmNestedMapperVisit& aVisit)
{
    for (int32_t i = 0; i < aMapper->TableCount(); ++i)
    {
        TqmBaseTableMapperDescriptor* child = aMapper->TableDescriptor(i);
        const std::u16string path = aPath + u":" + child->Name();
        const std::u16string mapTo = child->MapTo().empty() ? std::u16string(u".") : child->MapTo();
        // For a child Items of the root, an empty MapTo gives the suffix ":Items:.", while a MapTo
        // of Lines gives ":Lines". Only a MapTo that begins with a dot keeps the source path in
        // front.
        const std::u16string suffix = mapTo[0] == u'.' ? path + u":" + mapTo : u":" + mapTo;
        aVisit(child, path, suffix);
        qmWalkNestedMappers(child, path, aVisit);
    }
}

// ---------------------------------------------------------------------------------------------------
// Node

TqmServerRestructureNode::TqmServerRestructureNode(TqmServerRestructureContainer* aOwner,
                                                   TqmServerTableCursor* aSourceCursor,
                                                   TqmBaseRecordMapperDescriptor* aMapperDesc,
                                                   TqmServerTableCursor* aTargetCursor)
    : srnSourceCursor(aSourceCursor), srnTargetCursor(aTargetCursor), srnOwner(aOwner),
      srnMapperDesc(aMapperDesc)
{
    // Without a record mapper the node copies nothing, so its records are not counted. A failure
    // raises before the node owns anything: no destructor runs, and the cursors stay with the
    // caller.
    if (srnMapperDesc)
        if (uint32_t result = srnSourceCursor->sbcGetRecordCount(rcoTotalRecordCount, srnRecordCount, false))
            throw EqmServerEngineException(int64_t(result), u"");
}

TqmServerRestructureNode::~TqmServerRestructureNode()
{
    // The mapper and the bulk builder were made for the tables of these cursors, so they go before
    // the cursors do.
    qmFree(RecordMapper);
    qmFree(srnBulkBuilder);
    FreeRecordBuffer(srnBuffer);
    for (PqmByteArray& buffer : srnBatch)
        FreeRecordBuffer(buffer);
    qmFree(srnSourceCursor);
    qmFree(srnTargetCursor);
}

// Fills the next slot of the batch and hands the batch over when it is full. The outcome goes into
// srnError, and True ends the iteration; a single refused record therefore fails the whole copy.
bool TqmServerRestructureNode::CopyRecord(const uint8_t* aRecord)
{
    uint32_t result;
    try
    {
        ++RecordsRead;
        TqmServerBaseTable* target = srnTargetCursor->Table();
        PqmByteArray buffer = srnBatch[srnBatched];
        // A length other than 0 means that the mapper copies images unchanged, so one memcpy
        // replaces the mapping field by field.
        if (srnImageLength != 0)
        {
            std::memcpy(buffer, aRecord, srnImageLength);
            result = 0;
        }
        else
        {
            // The slots are used again for each batch. Without this a field that the mapper leaves
            // alone would keep the value of the record 64 places earlier.
            if (!srnWholeImage) target->FieldsDescriptor()->InitRecord(buffer);
            result = RecordMapper->MapRecord(aRecord, buffer);
        }
        if (result == 0)
            if (TqmValidationsHandler* validations = srnTargetCursor->ValidationsHandler()) try
                {
                    // A refusal raises. It is turned into a code here, so the record is not
                    // counted into the batch.
                    validations->ValidateRecord(nullptr, buffer);
                }
                catch (...)
                {
                    result = srnTargetCursor->asoConvertException();
                }
        if (result == 0)
        {
            target->sbtInitRecRev(buffer);
            // The slot counts only now, after mapping and validation. The 64th accepted record
            // triggers AddBatch, which starts again at slot 0.
            if (++srnBatched == srnBatch.size()) result = AddBatch();
        }
        // RecordsWritten is still 0 during the walk: it is set only once the commit has succeeded.
        if (result == 0 && RecordsRead % cSnapshotInterval == 0 &&
            srnOwner->MakeSnapshot(RecordsRead, RecordsWritten, 0))
            result = qmUpdateAbortedErrorCode;
    }
    catch (...)
    {
        result = srnTargetCursor->asoConvertException();
    }
    srnError = result;
    return result != 0;
}

// Stores the waiting records, then feeds their keys to the indexes. The batch counts as empty from
// the first line on, also when a later step fails, since any failure ends the copy.
uint32_t TqmServerRestructureNode::AddBatch()
{
    const size_t count = std::exchange(srnBatched, 0);
    // The records go first because the keys need their reference numbers, which this call puts
    // into srnBatchRefNrs.
    srnTargetCursor->Table()->RecordEngine()->AddRecords(srnTrans, srnBatch.data(), srnBatchRefNrs.data(),
                                                         count);
    for (size_t i = 0; i < count; ++i)
    {
        // A target without a bulk builder takes its records without keys here.
        if (srnBulkBuilder)
            if (uint32_t result = srnBulkBuilder->InsertKey(srnBatchRefNrs[i], srnBatch[i], srnTrans))
                return result;
        // Token keys are not made from a record image by the bulk builder: the full-text index takes
        // each record as an insert does.
        if (uint32_t result =
                srnTargetCursor->stcUpdateFulltext(srnTrans, nullptr, 0, srnBatch[i], srnBatchRefNrs[i]))
            return result;
    }
    if (srnWritesBack)
    {
        // An estimate from the record length alone, which is enough to pace the writing.
        srnUnwrittenBytes += count * size_t(srnTargetCursor->Table()->FieldsDescriptor()->RecordLength());
        if (srnUnwrittenBytes >= cWriteBackBytes) StartWriteBack();
    }
    return 0;
}

void TqmServerRestructureNode::StartWriteBack()
{
    // Nobody sees the target before the swap, and the steps remove its files unless the swap
    // completes: its transaction may reach the files early. The disk then writes while the copy goes
    // on, and the sync before the swap finds most of the copy written.
    srnUnwrittenBytes = 0;
    // A nested or locked transaction is left alone. The counter is already back at 0, so the next
    // try during the walk comes after another 262144 bytes.
    if (srnTrans->Nested() || srnTrans->IsLocked()) return;
    srnTrans->TransBufferManager()->CommitTransaction(srnTrans, nullptr, true);
    for (TqmBaseFile* file : srnTargetCursor->Table()->Root()->Files())
        if (file && qmIsUnjournaled(file)) file->StartWriteBack();
}

// Runs the copy of one table: prepare the mapper and buffers, start the transaction, lock the
// target's content, copy the records, build the indexes, commit and compare the counts. Each stage
// runs only while srnError is 0. A failure is reported in a snapshot and then raised to the
// container.
void TqmServerRestructureNode::Execute()
{
    if (!srnMapperDesc) return;
    srnError = 0;
    RecordsRead = RecordsWritten = 0;
    TqmServerTransContext* context = srnTargetCursor->TransContext();
    try
    {
        // Index -1 selects none, so the walk follows the records themselves and does not depend on
        // an index of the source.
        srnError = srnSourceCursor->sbcSwitchToIndex(u"", -1, false);
        if (srnError == 0)
        {
            RecordMapper =
                qmServerTableMapping().CreateRecordMapper(srnMapperDesc, srnSourceCursor, srnTargetCursor);
            // Three ways result: an unchanged image is copied whole, a mapper that fills the whole
            // image needs no initialisation, and otherwise the slot is initialised before it is
            // mapped.
            srnWholeImage = RecordMapper->FillsWholeImage();
            srnImageLength = RecordMapper->CopiesImage()
                                 ? size_t(srnTargetCursor->Table()->FieldsDescriptor()->RecordLength())
                                 : 0;
            srnBuffer = NewRecordBuffer(srnSourceCursor);
            // The resize sets every slot to null first. If a later allocation raises, the
            // destructor frees the slots already filled and skips the others.
            srnBatch.resize(cBatchRecords);
            for (PqmByteArray& buffer : srnBatch)
                buffer = NewRecordBuffer(srnTargetCursor);
            srnBatchRefNrs.resize(cBatchRecords);
            srnBatched = 0;
            srnError = context->stcTransactionStart(false, false, false, true, false);
        }
        if (srnError == 0)
        {
            // From here until a successful commit the flag makes the cleanup below roll back,
            // whichever way the code gets there.
            TransactionStarted = true;
            srnTrans = context->Transaction();
            TqmBaseFile* main = srnTargetCursor->Table()->Root()->MainFile();
            // Early writing puts uncommitted data into the files, so it needs a target whose files
            // are discarded on failure. Copies into memory or without file steps do not qualify.
            srnWritesBack =
                main && qmIsUnjournaled(main) && (main->fiAttributes & qmFileAttr(qmfaTransWriteThrough));
            srnUnwrittenBytes = 0;
            // The lock is released on both ways out of the copy: before the exception is passed
            // on, or before the commit.
            srnError = srnTargetCursor->sbcBeginContentLock(true, false);
        }
        if (srnError == 0)
        {
            try
            {
                // The builder collects the keys during the walk, and the indexes are built from
                // them only after the last record.
                if (TqmBaseIndicesEngine* indices = srnTargetCursor->Table()->IndicesEngine())
                    srnBulkBuilder = indices->CreateBulkBuilder(srnTrans);
                RecordMapper->BeforeFirstRecord();
                srnSourceCursor->sbcSetToBegin();
                PqmByteArray buffer = srnBuffer;
                {
                    TqmSourceReadAhead ahead(srnSourceCursor);
                    srnSourceCursor->sbcIterate(
                        &buffer, nullptr,
                        [this](void*, int64_t, uint8_t* aRecord)
                        { return CopyRecord(aRecord) ? rirStop : rirContinue; },
                        false, nullptr);
                }
                // The rest that did not fill a batch: 150 records make two batches of 64 and leave
                // 22 for this call.
                if (srnError == 0 && srnBatched > 0) srnError = AddBatch();
                // The copy's last records, then each index once built, go to the disk while the next
                // index is built.
                if (srnError == 0 && srnWritesBack) StartWriteBack();
                if (srnError == 0 && srnBulkBuilder)
                    srnError = srnBulkBuilder->FinalizeEach(srnTrans,
                                                            [this]
                                                            {
                                                                if (srnWritesBack) StartWriteBack();
                                                            });
                // The mapper's last step belongs to the same transaction, so it must run before
                // the commit and is skipped after an error.
                if (srnError == 0) RecordMapper->BeforeCommit();
            }
            catch (...)
            {
                srnTargetCursor->sbcEndContentLock();
                throw;
            }
            srnTargetCursor->sbcEndContentLock();
            if (srnError == 0)
            {
                srnError = context->stcTransactionCommit();
                if (srnError == 0)
                {
                    TransactionStarted = false;
                    RecordsWritten = RecordsRead;
                }
            }
        }
    }
    catch (...)
    {
        srnError = srnTargetCursor->asoConvertException();
    }
    // The builder was made for this transaction, so it goes before a rollback can end it.
    qmFreeAndNil(srnBulkBuilder);
    if (TransactionStarted)
    {
        TransactionStarted = false;
        context->stcTransactionRollback();
    }
    srnTrans = nullptr;
    // A last check that nothing was lost: 1000 records in the source against 999 in the target
    // fail with 8962. The transaction is already committed by then, so it is the container that
    // removes the target.
    if (srnError == 0)
    {
        uint32_t sourceCount = 0, targetCount = 0;
        srnError = srnSourceCursor->sbcGetRecordCount(rcoTotalRecordCount, sourceCount, false);
        if (srnError == 0)
            srnError = srnTargetCursor->sbcGetRecordCount(rcoTotalRecordCount, targetCount, false);
        if (srnError == 0 && sourceCount != targetCount)
            srnError = EqmBaseException::qmSetMessage(
                cCorruptFileErrorCode, Format(u"The copy of \"%s\" holds %u records, the table %u",
                                              {srnSourceCursor->acGetFullName(), targetCount, sourceCount}));
    }
    // Two reports: the first only asks for a cancel, which replaces any other error, and the
    // second carries the final code.
    if (srnOwner->MakeSnapshot(RecordsRead, RecordsWritten, 0)) srnError = qmUpdateAbortedErrorCode;
    srnOwner->MakeSnapshot(RecordsRead, RecordsWritten, srnError);
    qmFreeAndNil(RecordMapper);
    // Raises for any code but 0. The container's loop ends there, and the remaining nodes do not
    // run.
    qmCheckErrorCode(srnError);
}

// ---------------------------------------------------------------------------------------------------
// Container

TqmServerRestructureContainer::TqmServerRestructureContainer(TqmServerTableCursor* aSourceCursor,
                                                             TqmBaseTableMapperDescriptor* aMapperDesc,
                                                             TqmServerTableCursor* aTargetCursor,
                                                             TqmFileSteps* aSteps)
    : TqmServerCopyContainer(static_cast<TqmServerDatabase*>(aSourceCursor->Database()),
                             static_cast<TqmServerDatabase*>(aTargetCursor->Database())),
      srcMapperDesc(aMapperDesc->Duplicate())
{
    // The mapper is a duplicate of the caller's and belongs to the container. The first node is
    // always the root table, which the code below reaches as srcNodes.front().
    try
    {
        srcNodes.push_back(qmNew<TqmServerRestructureNode>(this, aSourceCursor, srcMapperDesc->RecordMapper(),
                                                           aTargetCursor));
        srcPassword = aSourceCursor->sbcExtractPassword();
        srcSourceName = aSourceCursor->Table()->Root()->Name();
        srcTargetName = aTargetCursor->Table()->Root()->Name();
        qmMarkWriteThrough(aTargetCursor->Table()->Root());
        // The steps remove the target's files unless the swap completes, and the copy's commit syncs
        // them before the swap: no commit of the target needs before-images.
        if (aSteps)
            for (TqmBaseFile* file : aTargetCursor->Table()->Root()->Files())
                if (file) file->fiAttributes |= qmUnjournaledFileAttr;
        AddNestedNodes(srcMapperDesc, u"");
    }
    catch (...)
    {
        // The caller keeps its cursors and databases; what the container opened goes.
        if (!srcNodes.empty() && srcNodes.front()->srnSourceCursor == aSourceCursor)
            srcNodes.front()->ForgetCursors();
        // The nested nodes own the cursors opened for them and free them here, while the first
        // node has just given up the caller's.
        qmFreeNodes(srcNodes);
        qmFree(srcMapperDesc);
        throw;
    }
    // The steps are taken over last, so a construction that raises leaves them to the caller along
    // with the cursors.
    srcSteps.reset(aSteps);
}

TqmServerRestructureContainer::~TqmServerRestructureContainer()
{
    if (!srcExecuted && !srcNodes.empty())
    {
        // Never run: the target goes (with its files).
        TqmServerFolder* folder = srcTargetDatabase->Folder();
        // The tables stay locked from closing the cursors to removing the files, so nobody can
        // open the target in between.
        folder->LockTables();
        TqmServerRootTable* target = srcNodes.front()->srnTargetCursor->Table()->Root();
        qmFreeNodes(srcNodes);
        if (srcSteps)
        {
            // The files are removed only when the table has really closed. One that is still in
            // use keeps them.
            if (folder->sfFreeIfInactive(target, true)) srcSteps->Undo();
        }
        else
            DropInMemory(target);
        folder->UnlockTables();
    }
    qmFreeNodes(srcNodes);
    qmFree(srcMapperDesc);
}

// False means that the table is still in use, and nothing has changed then. The index is looked up
// first because aTable is gone once the folder has freed it.
bool TqmServerRestructureContainer::DropInMemory(TqmServerRootTable* aTable)
{
    TqmPrivateTableList& tables = srcTargetDatabase->PrivateTables();
    const int index = tables.IndexOfObject(aTable);
    if (!srcTargetDatabase->Folder()->sfFreeIfInactive(aTable, true)) return false;
    if (index >= 0) tables.Delete(index);
    return true;
}

void TqmServerRestructureContainer::AddNestedNodes(TqmBaseTableMapperDescriptor* aMapper,
                                                   const std::u16string& aPath)
{
    qmWalkNestedMappers(
        aMapper, aPath,
        [&](TqmBaseTableMapperDescriptor* aChild, const std::u16string& aChildPath,
            const std::u16string& aSuffix)
        {
            TqmAbstractCursor* source = nullptr;
            TqmAbstractCursor* target = nullptr;
            // The source is opened by its own path, the target by the suffix from the mapping. The
            // target is tried only when the source is open.
            uint32_t result = srcSourceDatabase->sdCursorOpen(source, srcSourceName + aChildPath, srcPassword,
                                                              false, omReadOnly, smExclusive, false, 0, true);
            if (result == 0)
                result = srcTargetDatabase->sdCursorOpen(target, srcTargetName + aSuffix, srcPassword, false,
                                                         omReadWrite, smExclusive, false, 0, true);
            if (result != 0)
            {
                qmFree(source);
                throw EqmServerEngineException(int64_t(result), u"");
            }
            // Until the node exists nobody owns the two cursors, so a failure in its constructor
            // has to free them here.
            try
            {
                srcNodes.push_back(qmNew<TqmServerRestructureNode>(
                    this, static_cast<TqmServerTableCursor*>(source), aChild->RecordMapper(),
                    static_cast<TqmServerTableCursor*>(target)));
            }
            catch (...)
            {
                qmFree(source);
                qmFree(target);
                throw;
            }
        });
}

// The sum becomes the total for the task's progress. It is held at the largest 32-bit value
// instead of wrapping round.
uint32_t TqmServerRestructureContainer::GetRecordCount() const
{
    uint64_t total = 0;
    for (TqmServerRestructureNode* node : srcNodes)
        total += node->srnRecordCount;
    return uint32_t(std::min<uint64_t>(total, UINT32_MAX));
}

// Copies stream by stream and returns the first error; streams already written stay in the target.
// A restructure fails on that error, while recovery goes on without the rest.
uint32_t qmCopyNamedStreams(TqmServerTableCursor* aSource, TqmServerTableCursor* aTarget)
{
    TStringList names;
    if (uint32_t listed = aSource->sbcTableStreamGetList(names, true)) return listed;
    for (int i = 0; i < names.Count(); ++i)
    {
        const std::u16string name = names.Strings(i);
        // The target keeps its own streams of these two names.
        if (name == u"DICT" || name == u"$TableName") continue;
        TqmMemoryStream stream;
        if (uint32_t read = aSource->sbcTableStreamRead(name, stream, true)) return read;
        // Reading leaves the position behind the data, and the write must start at the beginning.
        stream.SetPosition(0);
        if (uint32_t written = aTarget->sbcTableStreamWrite(name, stream, true)) return written;
    }
    return 0;
}

// Returns a code instead of raising, so that the caller still gets to close the target and undo
// the steps.
uint32_t TqmServerRestructureContainer::SyncCopy(TqmServerRootTable* aTarget)
{
    try
    {
        aTarget->srtSyncUnjournaledFiles();
    }
    catch (...)
    {
        return srcOwner->asoConvertException();
    }
    return 0;
}

// Ends a copy within one database. aError is the outcome of the copy: 0 puts the target in the
// source's place, any other code removes the target and comes back. The folder's tables stay
// locked throughout, so nobody can open either name halfway.
uint32_t TqmServerRestructureContainer::Swap(uint32_t aError)
{
    TqmServerFolder* folder = srcTargetDatabase->Folder();
    TqmFolderTablesLock hold(folder);
    // Roots, file lists and names are all collected before the nodes are freed and the tables
    // close, because the dictionaries they come from go with the tables.
    TqmServerRootTable* sourceRoot = srcNodes.front()->srnSourceCursor->Table()->Root();
    TqmServerRootTable* targetRoot = srcNodes.front()->srnTargetCursor->Table()->Root();
    const bool persistent = targetRoot->TableScope() == tsPersistent && !folder->InMemOnly();
    // The files each table has, by its dictionary; the main file as it is spelt on disk.
    auto filesOf = [&](TqmServerRootTable* aRoot)
    {
        std::vector<std::u16string> files;
        const std::u16string main = folder->TableFileName(aRoot->TableName()).substr(folder->Path().size());
        files.push_back(main);
        TqmFilesDescriptor* descriptor = aRoot->Dictionary()->FilesDescriptor();
        // Number 0 is the main file, already in the list by its name on disk. The others are made
        // from the table name and their extension.
        for (int32_t i = 1; i < descriptor->FileCount(); ++i)
            files.push_back(aRoot->TableName() + u"." + descriptor->FileDescriptor(i)->Extension());
        return files;
    };
    const std::vector<std::u16string> sourceFiles = filesOf(sourceRoot);
    const std::vector<std::u16string> targetFiles = filesOf(targetRoot);
    const std::u16string extension = folder->ServerEngine()->TableExtension();
    // Runs parallel to targetFiles, main file first, so equal positions make a rename pair. A
    // target Copy with a second file of extension x turns Copy.x into Orders.x for a source named
    // Orders.
    std::vector<std::u16string> sourceNames = {srcSourceName + u"." + extension};
    TqmFilesDescriptor* targetDescriptor = targetRoot->Dictionary()->FilesDescriptor();
    for (int32_t i = 1; i < targetDescriptor->FileCount(); ++i)
        sourceNames.push_back(srcSourceName + u"." + targetDescriptor->FileDescriptor(i)->Extension());
    qmFreeNodes(srcNodes);
    if (!persistent)
    {
        // In memory: the source goes and the copy takes its name.
        if (aError != 0)
        {
            DropInMemory(targetRoot);
            return aError;
        }
        // A source still in use stays as it is, and the copy goes in its place. The target is
        // renamed only after the source's name is free.
        if (!DropInMemory(sourceRoot))
        {
            DropInMemory(targetRoot);
            return cTableOpenErrorCode;
        }
        TqmPrivateTableList& tables = srcTargetDatabase->PrivateTables();
        // The private list holds each table under its name, so the entry is taken out and added
        // again under the new one. A table that is not in the list is renamed through srtRename.
        if (const int index = tables.IndexOfObject(targetRoot); index >= 0)
        {
            tables.Delete(index);
            targetRoot->SetNameInScope(srcSourceName);
            targetRoot->Dictionary()->SetBaseName(srcSourceName);
            tables.AddObject(srcSourceName, targetRoot);
        }
        else
            targetRoot->srtRename(srcSourceName);
        folder->IncrementStructureGeneration();
        return 0;
    }
    // Both tables close before their files change; nobody can open them meanwhile. The source closes
    // before the sync: its close overlaps the disk's writing of the copy, and a source still in use is
    // found before the copy is synced for nothing.
    if (aError == 0 && !folder->sfFreeIfInactive(sourceRoot, true)) aError = cTableOpenErrorCode;
    // The source's files stay open across the swap and go to the engine's cleanup: the rename over a
    // file nobody holds frees its blocks inside the call, milliseconds for a large table.
    std::vector<std::unique_ptr<File>> replaced;
    if (aError == 0)
        for (const std::u16string& file : sourceFiles)
            try
            {
                replaced.push_back(DefaultFileSystem().Open(folder->Path() + file, FileAccess::Read,
                                                            FileShare::Shared, FileDisposition::OpenExisting,
                                                            FileFlags::None));
            }
            catch (...)
            {
                // not held (a file that is not there, or one opened elsewhere): the swap frees it
            }
    if (aError == 0) aError = SyncCopy(targetRoot);
    if (!folder->sfFreeIfInactive(targetRoot, true)) return aError != 0 ? aError : cTableOpenErrorCode;
    std::unique_ptr<TqmFileSteps> steps = std::move(srcSteps);
    if (aError != 0)
    {
        // Reached with the source's files unchanged: no delete or rename has been added yet, and
        // the undo removes only the copy.
        steps->Undo();
        return aError;
    }
    // Every file of the source is listed, also one for which the target has no counterpart.
    // Otherwise it would stay on disk beside the new table.
    for (const std::u16string& file : sourceFiles)
        steps->AddDelete(file);
    for (size_t i = 0; i < targetFiles.size(); ++i)
        steps->AddRename(targetFiles[i], sourceNames[i]);
    try
    {
        steps->CommitAndApply();
    }
    catch (...)
    {
        // A commit that failed before it was recorded leaves the table as it was: the copy goes, and the
        // task says so (once the change began, the undo leaves it to the record).
        const uint32_t failed = srcOwner->asoConvertException();
        steps->Undo();
        return failed;
    }
    // Only a completed swap hands the old files on. After a failure the handles simply close when
    // this function returns.
    folder->ServerEngine()->RetireFiles(std::move(replaced));
    folder->IncrementStructureGeneration();
    return 0;
}

void TqmServerRestructureContainer::Execute()
{
    // Set before anything can fail. From here on this method decides about the target, and the
    // destructor no longer treats it as a copy that never ran.
    srcExecuted = true;
    uint32_t error = 0;
    try
    {
        // A stream that cannot be copied fails the copy: the target would lack it.
        error = qmCopyNamedStreams(srcNodes.front()->srnSourceCursor, srcNodes.front()->srnTargetCursor);
        ResetProgress();
        // The root comes first, then the nested tables in the order of the mapper walk. A node
        // that fails raises, so error changes in the handler below.
        for (size_t i = 0; error == 0 && i < srcNodes.size(); ++i)
        {
            srcNodes[i]->Execute();
            PartDone();
        }
    }
    catch (...)
    {
        error = srcOwner->asoConvertException();
    }
    try
    {
        // In the same database the copy replaces its source. In another one it stays under its own
        // name, and the source is left as it is.
        if (srcSourceDatabase == srcTargetDatabase)
            error = Swap(error);
        else
        {
            TqmServerFolder* folder = srcTargetDatabase->Folder();
            TqmServerRootTable* targetRoot = srcNodes.front()->srnTargetCursor->Table()->Root();
            {
                // Held until here also when a step raises: the task's thread ends after it.
                TqmFolderTablesLock hold(folder);
                qmFreeNodes(srcNodes);
                std::unique_ptr<TqmFileSteps> steps = std::move(srcSteps);
                if (steps)
                {
                    // The sync needs the table open, so it comes before the close. The close is
                    // tried after an error too, because Undo has to remove the files.
                    if (error == 0) error = SyncCopy(targetRoot);
                    const bool closed = folder->sfFreeIfInactive(targetRoot, true);
                    if (error == 0 && !closed) error = cTableOpenErrorCode;
                    if (error == 0) try
                        {
                            steps->CommitAndApply();
                        }
                        catch (...)
                        {
                            // Nothing is renamed over the copy: it goes again, and the task says so.
                            error = srcOwner->asoConvertException();
                        }
                    if (error != 0) steps->Undo();
                }
                else if (error != 0)
                    DropInMemory(targetRoot);
            }
            folder->sfCloseInactiveTables();
        }
    }
    catch (...)
    {
        const uint32_t failed = srcOwner->asoConvertException();
        // The first error is kept, since it tells why the copy failed. A later one counts only
        // when there was none.
        if (error == 0) error = failed;
    }
    try
    {
        // The cursors work on the databases, so the nodes go first. After a normal finish they are
        // already gone, and this call serves the ways out through an exception.
        qmFreeNodes(srcNodes);
        FreeDatabases();
    }
    catch (...)
    {
        const uint32_t failed = srcOwner->asoConvertException();
        if (error == 0) error = failed;
    }
    // Reported last, so whoever sees the final state finds the cursors and databases already
    // released.
    MakeSnapshot(0, 0, error);
}

// ---------------------------------------------------------------------------------------------------
// Task

QM_CLASS_INFO(TqmServerRestructureTaskInfo, TqmServerTaskInfo)

TqmServerRestructureTaskInfo::TqmServerRestructureTaskInfo(TqmServerRestructureContainer* aContainer)
    : TqmServerTaskInfo(aContainer->GetSession(), THREAD_PRIORITY_NORMAL, aContainer->GetRecordCount()),
      rtiContainer(aContainer)
{
    // The container reports progress and converts exceptions through its owner, so this link must
    // stand before Execute.
    rtiContainer->srcOwner = this;
}

TqmServerRestructureTaskInfo::~TqmServerRestructureTaskInfo()
{
    // If the task never ran, the container's destructor also removes the unused target.
    qmFree(rtiContainer);
}

void TqmServerRestructureTaskInfo::Execute()
{
    rtiContainer->Execute();
}

} // namespace qm
