/*
 * Rescues what a damaged table still holds. The container's constructor makes one node for the
 * root table and one for each nested table, then maps each node's file number and recover id to
 * it. Execute copies the named streams, opens one transaction through the root's target cursor and
 * walks the mapped files. Each block passes from WalkBlock to the container, which picks the node
 * by the block's owner id, and the node's source engine hands over the records. An error or a
 * cancel ends the walk but not the commit. The container reports through srcOwner, which the task
 * sets before it runs.
 */
#include "server/qmsrServerEngineRecover.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "dictionary/qmsdTableMapperDescriptorBase.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineFolder.h"
#include "server/qmsrServerEngineRestructure.h"
#include "server/qmsrServerEngineTable.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "server/qmsrServerEngineTableMapping.h"
#include "server/qmsrServerEngineTransactions.h"
#include "storage/qmseRecordEngineBase.h"
#include "storage/qmseServerDataDict.h"

#include <cstring>
#include <memory>

namespace qm
{

namespace
{

constexpr uint32_t cRecoveryFailedErrorCode = 15509;
// The answer when the commit succeeds and a transaction is still open on the context.
constexpr uint32_t cLevelsLeftErrorCode = 15520;
// In milliseconds: 24 * 60 * 60 * 1000 = 86400000.
constexpr uint32_t cOneDay = 86400000;

// The auto-increment value of aFrom into aTo; a table without one answers 12289, which is no failure.
void CopyAutoInc(TqmServerTableCursor* aFrom, TqmServerTableCursor* aTo)
{
    const uint32_t result = aTo->sbcAutoIncSet(aFrom->sbcAutoIncGet());
    if (result != 0 && result != qmCapabilityNotSupportedErrorCode)
        throw EqmServerEngineException(int64_t(result), u"");
}

// The cookie that brings the container through IterateBlocks to the plain callback function.
struct TqmWalk
{
    TqmServerRecoverContainer* Container;
};

TqmBlockIteratorResult WalkBlock(void* aCookie, TqmBlockNumber aBlockNr, PqmBlock aBlock)
{
    return static_cast<TqmWalk*>(aCookie)->Container->RecoverBlock(aBlockNr, aBlock) ? birStop : birContinue;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Node

TqmServerRecoverNode::TqmServerRecoverNode(TqmServerRecoverContainer* aOwner,
                                           TqmServerTableCursor* aFailedCursor,
                                           TqmServerTableCursor* aTargetCursor,
                                           TqmServerTableCursor* aSourceCursor)
    : srnSourceCursor(aSourceCursor), srnTargetCursor(aTargetCursor), srnFailedCursor(aFailedCursor),
      srnID(aSourceCursor->Table()->RecordEngine()->GetRecoverID()),
      srnFileNumber(aSourceCursor->TableDescriptor()->RecordDescriptor()->FileNumber()), srnOwner(aOwner)
{
    TqmServerBaseTable* source = aSourceCursor->Table();
    // Only a target with the same fields gets the source's list of blob fields. Otherwise the list
    // stays empty, and so does the one in each record context.
    if (aTargetCursor->Table()->FieldsDescriptor()->HasSameFields(source->FieldsDescriptor()))
        srnBlobFields = source->BlobFields();
    CopyAutoInc(aSourceCursor, aTargetCursor);
    CopyAutoInc(aSourceCursor, aFailedCursor);
    // The buffer comes after the auto-increment copies: a constructor that raises runs no
    // destructor, so a buffer taken earlier would be lost when one of them fails.
    const size_t size = size_t(source->FieldsDescriptor()->RecordLength()) + 4;
    srnBuffer = static_cast<PqmByteArray>(qmGetMem(size));
    std::memset(srnBuffer, 0, size);
}

TqmServerRecoverNode::~TqmServerRecoverNode()
{
    // After ForgetCursors the three cursor pointers are null, so a container whose construction
    // failed does not take the caller's cursors along here.
    if (srnBuffer) qmFreeMem(srnBuffer);
    qmFree(srnSourceCursor);
    qmFree(srnTargetCursor);
    qmFree(srnFailedCursor);
}

// One context serves the whole block: the cursors and blob fields stay the same, and the callback
// fills in the record. An exception becomes a code in aError and stops the walk of the file.
bool TqmServerRecoverNode::RecoverBlock(PqmBlock aBlock, TqmBlockNumber aBlockNumber, uint32_t& aError)
{
    TqmRecoverRecordContext context;
    context.RecoveredCursor = srnTargetCursor;
    context.FailedCursor = srnFailedCursor;
    context.BlobFields = srnBlobFields;
    bool stopped = false;
    try
    {
        // The iteration gets the address of a local copy, so srnBuffer still names the allocation
        // that the destructor releases.
        PqmByteArray buffer = srnBuffer;
        const TqmRecordIteratorResult result = srnSourceCursor->Table()->RecordEngine()->RecoverIterate(
            aBlock, aBlockNumber, &buffer,
            [&](void*, int64_t, uint8_t* aRecord)
            {
                context.Record = aRecord;
                // Set anew for each record, because the context is shared by all records of the
                // block.
                context.Level = 1;
                // A record neither table takes is lost; the walk goes on with the next one.
                srnSourceCursor->stcRecoverRecord(context);
                return rirContinue;
            },
            nullptr);
        // The callback answers only rirContinue, so a stop here comes from the iteration itself.
        // aError is then left as it was, and Execute reports 15509 when it is still 0.
        stopped = result == rirStop;
    }
    catch (...)
    {
        aError = srnSourceCursor->asoConvertException();
        return true;
    }
    return stopped;
}

// ---------------------------------------------------------------------------------------------------
// Container

TqmServerRecoverContainer::TqmServerRecoverContainer(TqmServerTableCursor* aSourceCursor,
                                                     TqmServerTableCursor* aFailedCursor,
                                                     TqmServerTableCursor* aTargetCursor)
    : TqmServerCopyContainer(static_cast<TqmServerDatabase*>(aSourceCursor->Database()),
                             static_cast<TqmServerDatabase*>(aTargetCursor->Database())),
      srcSourceRootTable(aSourceCursor->Table()->Root())
{
    // The container holds one target database and Execute opens one transaction, so the recovered
    // and the failed table must lie in the same database.
    if (aFailedCursor->Database() != aTargetCursor->Database())
        throw EqmServerEngineException(qmInvalidHandleErrorCode, u"");
    try
    {
        srcNodes.push_back(qmNew<TqmServerRecoverNode>(this, aFailedCursor, aTargetCursor, aSourceCursor));
        srcPassword = aSourceCursor->sbcExtractPassword();
        srcSourceName = srcSourceRootTable->Name();
        srcTargetName = aTargetCursor->Table()->Root()->Name();
        srcFailedName = aFailedCursor->Table()->Root()->Name();
        AddNestedNodes();
    }
    catch (...)
    {
        // The caller keeps its cursors and databases; what the container opened goes.
        if (!srcNodes.empty()) srcNodes.front()->ForgetCursors();
        // Only the first node holds cursors of the caller. The nested nodes own theirs, which
        // AddNestedNodes opened, and release them here.
        qmFreeNodes(srcNodes);
        throw;
    }
    // Nodes can share a file and differ in id. Nodes with (0, 1), (0, 2) and (2, 1) give two
    // entries under file 0 and one under file 2.
    for (TqmServerRecoverNode* node : srcNodes)
        srcIDMap[node->srnFileNumber][node->srnID] = node;
    const std::vector<TqmBaseFile*>& files = srcSourceRootTable->Files();
    for (const auto& [number, ids] : srcIDMap)
        if (number >= 0 && size_t(number) < files.size())
        {
            // The index stays the file number, with null in the gaps: files 0 and 2 give three
            // entries, the middle one null. RecoverBlock relies on this when it indexes by
            // srcFileNumber.
            if (srcFiles.size() <= size_t(number)) srcFiles.resize(size_t(number) + 1, nullptr);
            srcFiles[size_t(number)] = files[size_t(number)];
        }
    qmMarkWriteThrough(aTargetCursor->Table()->Root());
    qmMarkWriteThrough(aFailedCursor->Table()->Root());
}

TqmServerRecoverContainer::~TqmServerRecoverContainer()
{
    // The cursors go before the folder is asked to close its inactive tables, since a table with
    // an open cursor is still in use.
    qmFreeNodes(srcNodes);
    if (srcTargetDatabase) srcTargetDatabase->Folder()->sfCloseInactiveTables();
}

void TqmServerRecoverContainer::AddNestedNodes()
{
    // The nested tables are paired by name between the source and the target. The failed table is
    // opened with the target's suffixes, so it must have the same nested tables as the target.
    TqmServerRecoverNode* main = srcNodes.front();
    std::unique_ptr<TqmBaseTableMapperDescriptor, void (*)(TqmBaseTableMapperDescriptor*)> mapper(
        qmServerTableMapping().MapAllTablesAndFieldsByName(main->srnSourceCursor->TableDescriptor(),
                                                           main->srnTargetCursor->TableDescriptor()),
        [](TqmBaseTableMapperDescriptor* aMapper) { qmFree(aMapper); });
    qmWalkNestedMappers(
        mapper.get(), u"",
        [&](TqmBaseTableMapperDescriptor*, const std::u16string& aPath, const std::u16string& aSuffix)
        {
            TqmAbstractCursor* source = nullptr;
            TqmAbstractCursor* target = nullptr;
            TqmAbstractCursor* failed = nullptr;
            uint32_t result = srcSourceDatabase->sdCursorOpen(source, srcSourceName + aPath, srcPassword,
                                                              false, omReadOnly, smExclusive, false, 0, true);
            // Each open runs only if the one before succeeded. The result is checked inside the
            // try, so that the handler frees the cursors opened so far.
            if (result == 0)
                result = srcTargetDatabase->sdCursorOpen(target, srcTargetName + aSuffix, srcPassword, false,
                                                         omReadWrite, smExclusive, false, 0, true);
            if (result == 0)
                result = srcTargetDatabase->sdCursorOpen(failed, srcFailedName + aSuffix, srcPassword, false,
                                                         omReadWrite, smExclusive, false, 0, true);
            try
            {
                if (result != 0) throw EqmServerEngineException(int64_t(result), u"");
                srcNodes.push_back(qmNew<TqmServerRecoverNode>(
                    this, static_cast<TqmServerTableCursor*>(failed),
                    static_cast<TqmServerTableCursor*>(target), static_cast<TqmServerTableCursor*>(source)));
            }
            catch (...)
            {
                qmFree(source);
                qmFree(target);
                qmFree(failed);
                throw;
            }
        });
}

uint32_t TqmServerRecoverContainer::GetTotalBlockCount() const
{
    uint64_t total = 0;
    for (TqmBaseFile* file : srcFiles)
        if (file) total += file->PhysicalBlockCount();
    // Clamped instead of wrapped: three files of 2000000000 blocks report 4294967295, where a
    // plain cast would give 1705032704.
    return uint32_t(std::min<uint64_t>(total, UINT32_MAX));
}

bool TqmServerRecoverContainer::RecoverBlock(TqmBlockNumber aBlockNumber, PqmBlock aBlock)
{
    // Each visited block counts as read, but only one that arrives with content counts as written.
    // A null block is passed over and still moves the progress.
    ++srcBlocksRead;
    if (aBlock)
    {
        ++srcBlocksWritten;
        const int32_t id = srcFiles[size_t(srcFileNumber)]->fiHeaderAccessFactory->GetID(aBlock);
        // Only a (file, owner) pair some node has: a damaged owner id finds nothing.
        const auto ids = srcIDMap.find(srcFileNumber);
        if (id >= 0 && ids != srcIDMap.end())
            if (const auto node = ids->second.find(id); node != ids->second.end())
                if (node->second->RecoverBlock(aBlock, aBlockNumber, srcWalkError)) return true;
    }
    // Asked after every block, so a cancel takes effect at the next block boundary. What the block
    // gave is already in the tables.
    if (MakeSnapshot(srcBlocksRead, srcBlocksWritten, 0))
    {
        srcWalkError = qmUpdateAbortedErrorCode;
        return true;
    }
    return false;
}

void TqmServerRecoverContainer::Execute()
{
    uint32_t error = 0;
    TqmServerTransContext* context = nullptr;
    try
    {
        // Streams the source cannot give or the target cannot take are left behind.
        qmCopyNamedStreams(srcNodes.front()->srnSourceCursor, srcNodes.front()->srnTargetCursor);
    }
    catch (...)
    {
        // The converted code is dropped on purpose: error stays 0 and the records are still
        // rescued. A code returned by qmCopyNamedStreams is ignored likewise.
        srcOwner->asoConvertException();
    }
    qmStartTimeout(cOneDay, true);
    qmFreezeTimeout();
    try
    {
        // One transaction spans all files and nodes. When it cannot start, context is set to null
        // below, which skips the commit.
        context = srcNodes.front()->srnTargetCursor->TransContext();
        error = context->stcTransactionStart(false, false, false, false, false);
        if (error == 0)
        {
            ResetProgress();
            for (size_t number = 0; number < srcFiles.size(); ++number)
            {
                TqmBaseFile* file = srcFiles[number];
                if (!file) continue;
                srcFileNumber = int32_t(number);
                // The counts start at 0 for each file because MakeSnapshot adds them to the base
                // kept for the whole run.
                srcBlocksRead = srcBlocksWritten = 0;
                srcWalkError = 0;
                TqmWalk walk{this};
                if (file->IterateBlocks(&walk, &WalkBlock) == birStop)
                {
                    error = srcWalkError != 0 ? srcWalkError
                                              : EqmBaseException::qmSetMessage(cRecoveryFailedErrorCode, u"");
                    break;
                }
                PartDone();
            }
        }
        else
            context = nullptr;
    }
    catch (...)
    {
        error = srcOwner->asoConvertException();
    }
    // What was rescued stays, also after an error.
    if (context && context->Transaction())
    {
        const uint32_t committed = context->stcTransactionCommit();
        // The first error wins: a failing commit is reported only when the walk itself ended
        // without one.
        if (error == 0 && committed != 0) error = committed;
        if (committed == 0 && error == 0 && context->Transaction()) error = cLevelsLeftErrorCode;
        // Takes back whatever levels remain. The break keeps a failing rollback from looping
        // forever.
        while (context->Transaction())
            if (context->stcTransactionRollback() != 0) break;
    }
    qmUnfreezeTimeout();
    // The final state is reported after the transaction has ended, with the error of the whole
    // run.
    MakeSnapshot(0, 0, error);
}

// ---------------------------------------------------------------------------------------------------
// Task

QM_CLASS_INFO(TqmServerRecoverTaskInfo, TqmServerTaskInfo)

TqmServerRecoverTaskInfo::TqmServerRecoverTaskInfo(TqmServerRecoverContainer* aContainer)
    : TqmServerTaskInfo(aContainer->GetSession(), THREAD_PRIORITY_NORMAL, aContainer->GetTotalBlockCount()),
      rtiContainer(aContainer)
{
    // Must be set before Execute: progress, cancel and the conversion of exceptions all go through
    // srcOwner.
    rtiContainer->srcOwner = this;
}

TqmServerRecoverTaskInfo::~TqmServerRecoverTaskInfo()
{
    qmFree(rtiContainer);
}

void TqmServerRecoverTaskInfo::Execute()
{
    rtiContainer->Execute();
}

} // namespace qm
