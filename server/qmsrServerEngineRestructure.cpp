#include "server/qmsrServerEngineRestructure.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdTableMapperDescriptorBase.h"
#include "dictionary/qmsdValidationEngines.h"
#include "foundation/qmllStreams.h"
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

#include <cstring>

namespace qm
{

namespace
{

constexpr uint32_t cCorruptFileErrorCode = 8962;
constexpr uint32_t cTableOpenErrorCode = 10031;
constexpr uint32_t cSnapshotInterval = 10;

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

// A table that receives a whole copy commits early under memory pressure: it is new, and a copy that
// does not finish is thrown away.
void MarkWriteThrough(TqmServerRootTable* aTable)
{
    TqmBaseFile* main = aTable->MainFile();
    constexpr TqmFileAttributes scratch = qmFileAttr(qmfaTemporary) | qmFileAttr(qmfaMemTable);
    if (!main || (main->fiAttributes & scratch)) return;
    for (TqmBaseFile* file : aTable->Files())
        if (file) file->fiAttributes |= qmFileAttr(qmfaTransWriteThrough);
}

} // namespace

void qmWalkNestedMappers(TqmBaseTableMapperDescriptor* aMapper, const std::u16string& aPath,
                         const TqmNestedMapperVisit& aVisit)
{
    for (int32_t i = 0; i < aMapper->TableCount(); ++i)
    {
        TqmBaseTableMapperDescriptor* child = aMapper->TableDescriptor(i);
        const std::u16string path = aPath + u":" + child->Name();
        const std::u16string mapTo = child->MapTo().empty() ? std::u16string(u".") : child->MapTo();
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
    if (srnMapperDesc)
        if (uint32_t result = srnSourceCursor->sbcGetRecordCount(rcoTotalRecordCount, srnRecordCount, false))
            throw EqmServerEngineException(int64_t(result), u"");
}

TqmServerRestructureNode::~TqmServerRestructureNode()
{
    qmFree(RecordMapper);
    qmFree(srnBulkBuilder);
    FreeRecordBuffer(srnBuffer);
    FreeRecordBuffer(srnTargetBuffer);
    qmFree(srnSourceCursor);
    qmFree(srnTargetCursor);
}

bool TqmServerRestructureNode::CopyRecord(const uint8_t* aRecord)
{
    uint32_t result;
    try
    {
        ++RecordsRead;
        TqmServerBaseTable* target = srnTargetCursor->Table();
        target->FieldsDescriptor()->InitRecord(srnTargetBuffer);
        result = RecordMapper->MapRecord(aRecord, srnTargetBuffer);
        if (result == 0)
            if (TqmValidationsHandler* validations = srnTargetCursor->ValidationsHandler()) try
                {
                    validations->ValidateRecord(nullptr, srnTargetBuffer);
                }
                catch (...)
                {
                    result = srnTargetCursor->asoConvertException();
                }
        if (result == 0)
        {
            target->sbtInitRecRev(srnTargetBuffer);
            int64_t refNr = 0;
            target->RecordEngine()->AddRecord(srnTrans, refNr, srnTargetBuffer);
            if (srnBulkBuilder) result = srnBulkBuilder->InsertKey(refNr, srnTargetBuffer, srnTrans);
        }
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

void TqmServerRestructureNode::Execute()
{
    if (!srnMapperDesc) return;
    srnError = 0;
    RecordsRead = RecordsWritten = 0;
    TqmServerTransContext* context = srnTargetCursor->TransContext();
    try
    {
        srnError = srnSourceCursor->sbcSwitchToIndex(u"", -1, false);
        if (srnError == 0)
        {
            RecordMapper =
                qmServerTableMapping().CreateRecordMapper(srnMapperDesc, srnSourceCursor, srnTargetCursor);
            srnBuffer = NewRecordBuffer(srnSourceCursor);
            srnTargetBuffer = NewRecordBuffer(srnTargetCursor);
            srnError = context->stcTransactionStart(false, false, false, true, false);
        }
        if (srnError == 0)
        {
            TransactionStarted = true;
            srnTrans = context->Transaction();
            srnError = srnTargetCursor->sbcBeginContentLock(true, false);
        }
        if (srnError == 0)
        {
            try
            {
                if (TqmBaseIndicesEngine* indices = srnTargetCursor->Table()->IndicesEngine())
                    srnBulkBuilder = indices->CreateBulkBuilder(srnTrans);
                RecordMapper->BeforeFirstRecord();
                srnSourceCursor->sbcSetToBegin();
                PqmByteArray buffer = srnBuffer;
                srnSourceCursor->sbcIterate(
                    &buffer, nullptr,
                    [this](void*, int64_t, uint8_t* aRecord)
                    { return CopyRecord(aRecord) ? rirStop : rirContinue; },
                    false, nullptr);
                if (srnError == 0 && srnBulkBuilder) srnError = srnBulkBuilder->Finalize(srnTrans);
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
    qmFreeAndNil(srnBulkBuilder);
    if (TransactionStarted)
    {
        TransactionStarted = false;
        context->stcTransactionRollback();
    }
    srnTrans = nullptr;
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
    if (srnOwner->MakeSnapshot(RecordsRead, RecordsWritten, 0)) srnError = qmUpdateAbortedErrorCode;
    srnOwner->MakeSnapshot(RecordsRead, RecordsWritten, srnError);
    qmFreeAndNil(RecordMapper);
    qmCheckErrorCode(srnError);
}

// ---------------------------------------------------------------------------------------------------
// Container

TqmServerRestructureContainer::TqmServerRestructureContainer(TqmServerTableCursor* aSourceCursor,
                                                             TqmBaseTableMapperDescriptor* aMapperDesc,
                                                             TqmServerTableCursor* aTargetCursor,
                                                             TqmFileSteps* aSteps)
    : srcSourceDatabase(static_cast<TqmServerDatabase*>(aSourceCursor->Database())),
      srcTargetDatabase(static_cast<TqmServerDatabase*>(aTargetCursor->Database())),
      srcMapperDesc(aMapperDesc->Duplicate())
{
    try
    {
        srcNodes.push_back(qmNew<TqmServerRestructureNode>(this, aSourceCursor, srcMapperDesc->RecordMapper(),
                                                           aTargetCursor));
        srcPassword = aSourceCursor->sbcExtractPassword();
        srcSourceName = aSourceCursor->Table()->Root()->Name();
        srcTargetName = aTargetCursor->Table()->Root()->Name();
        MarkWriteThrough(aTargetCursor->Table()->Root());
        AddNestedNodes(srcMapperDesc, u"");
    }
    catch (...)
    {
        // The caller keeps its cursors and databases; what the container opened goes.
        if (!srcNodes.empty() && srcNodes.front()->srnSourceCursor == aSourceCursor)
            srcNodes.front()->ForgetCursors();
        FreeNodes();
        qmFree(srcMapperDesc);
        throw;
    }
    srcSteps.reset(aSteps);
}

TqmServerRestructureContainer::~TqmServerRestructureContainer()
{
    if (srcSteps && !srcNodes.empty())
    {
        // Never run: the target goes with its files.
        TqmServerFolder* folder = srcTargetDatabase->Folder();
        folder->LockTables();
        TqmServerRootTable* target = srcNodes.front()->srnTargetCursor->Table()->Root();
        FreeNodes();
        if (folder->sfFreeIfInactive(target, true)) srcSteps->Undo();
        folder->UnlockTables();
    }
    FreeNodes();
    FreeDatabases();
    qmFree(srcMapperDesc);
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

uint32_t TqmServerRestructureContainer::GetRecordCount() const
{
    uint64_t total = 0;
    for (TqmServerRestructureNode* node : srcNodes)
        total += node->srnRecordCount;
    return uint32_t(std::min<uint64_t>(total, UINT32_MAX));
}

TqmAbstractSession* TqmServerRestructureContainer::GetSession() const
{
    return srcSourceDatabase->Session();
}

bool TqmServerRestructureContainer::MakeSnapshot(uint32_t aRecordsRead, uint32_t aRecordsWritten,
                                                 uint32_t aErrorCode)
{
    srcCurrentRecordsRead = srcBaseRecordsRead + aRecordsRead;
    srcCurrentRecordsWritten = srcBaseRecordsWritten + aRecordsWritten;
    return srcOwner->MakeSnapshot(srcCurrentRecordsRead, srcCurrentRecordsWritten, aErrorCode);
}

void TqmServerRestructureContainer::FreeNodes()
{
    while (!srcNodes.empty())
    {
        TqmServerRestructureNode* node = srcNodes.back();
        srcNodes.pop_back();
        qmFree(node);
    }
}

void TqmServerRestructureContainer::FreeDatabases()
{
    TqmServerDatabase* source = std::exchange(srcSourceDatabase, nullptr);
    TqmServerDatabase* target = std::exchange(srcTargetDatabase, nullptr);
    if (target != source) qmFree(target);
    qmFree(source);
}

uint32_t TqmServerRestructureContainer::CopyStreams()
{
    TqmServerTableCursor* source = srcNodes.front()->srnSourceCursor;
    TqmServerTableCursor* target = srcNodes.front()->srnTargetCursor;
    TqmBaseStreamEngine* from = source->Table()->Root()->StreamEngine();
    TqmBaseStreamEngine* to = target->Table()->Root()->StreamEngine();
    TStringList names;
    if (uint32_t listed = from->GetNamedStreamList(source->GetActiveTrans(), names)) return listed;
    std::vector<std::u16string> copied;
    for (int i = 0; i < names.Count(); ++i)
        if (names.Strings(i) != u"DICT" && names.Strings(i) != u"$TableName")
            copied.push_back(names.Strings(i));
    if (copied.empty()) return 0;
    TqmServerTransContext* context = target->TransContext();
    if (uint32_t started = context->stcTransactionStart(false, false, false, true, false)) return started;
    uint32_t result = 0;
    try
    {
        result = target->sbcBeginContentLock(true, false);
        if (result == 0)
        {
            for (const std::u16string& name : copied)
            {
                TqmMemoryStream stream;
                result = from->ReadNamedStream(source->GetActiveTrans(), name, stream);
                if (result == 0)
                {
                    stream.SetPosition(0);
                    result = to->WriteNamedStream(context->Transaction(), name, stream);
                }
                if (result != 0) break;
            }
            target->sbcEndContentLock();
        }
    }
    catch (...)
    {
        result = target->asoConvertException();
    }
    if (result == 0) result = context->stcTransactionCommit();
    if (result != 0) context->stcTransactionRollback();
    return result;
}

uint32_t TqmServerRestructureContainer::Swap(uint32_t aError)
{
    TqmServerFolder* folder = srcTargetDatabase->Folder();
    folder->LockTables();
    struct TqmUnlock
    {
        TqmServerFolder* Folder;
        ~TqmUnlock() { Folder->UnlockTables(); }
    } unlock{folder};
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
        for (int32_t i = 1; i < descriptor->FileCount(); ++i)
            files.push_back(aRoot->TableName() + u"." + descriptor->FileDescriptor(i)->Extension());
        return files;
    };
    const std::vector<std::u16string> sourceFiles = filesOf(sourceRoot);
    const std::vector<std::u16string> targetFiles = filesOf(targetRoot);
    const std::u16string extension = folder->ServerEngine()->TableExtension();
    std::vector<std::u16string> sourceNames = {srcSourceName + u"." + extension};
    TqmFilesDescriptor* targetDescriptor = targetRoot->Dictionary()->FilesDescriptor();
    for (int32_t i = 1; i < targetDescriptor->FileCount(); ++i)
        sourceNames.push_back(srcSourceName + u"." + targetDescriptor->FileDescriptor(i)->Extension());
    FreeNodes();
    if (!persistent)
        return aError != 0
                   ? aError
                   : EqmBaseException::qmSetMessage(qmCapabilityNotSupportedErrorCode,
                                                    u"Only persistent tables can be replaced by their copy");
    // Both tables close before their files change; nobody can open them meanwhile.
    if (!folder->sfFreeIfInactive(targetRoot, true)) return aError != 0 ? aError : cTableOpenErrorCode;
    std::unique_ptr<TqmFileSteps> steps = std::move(srcSteps);
    if (aError != 0)
    {
        steps->Undo();
        return aError;
    }
    if (!folder->sfFreeIfInactive(sourceRoot, true))
    {
        steps->Undo();
        return cTableOpenErrorCode;
    }
    for (const std::u16string& file : sourceFiles)
        steps->AddDelete(file);
    for (size_t i = 0; i < targetFiles.size(); ++i)
        steps->AddRename(targetFiles[i], sourceNames[i]);
    steps->CommitAndApply();
    folder->IncrementStructureGeneration();
    return 0;
}

void TqmServerRestructureContainer::Execute()
{
    uint32_t error = 0;
    try
    {
        // A stream that cannot be copied fails the copy: the target would lack it.
        error = CopyStreams();
        srcBaseRecordsRead = srcBaseRecordsWritten = 0;
        for (size_t i = 0; error == 0 && i < srcNodes.size(); ++i)
        {
            srcNodes[i]->Execute();
            srcBaseRecordsRead = srcCurrentRecordsRead;
            srcBaseRecordsWritten = srcCurrentRecordsWritten;
        }
    }
    catch (...)
    {
        error = srcOwner->asoConvertException();
    }
    try
    {
        if (srcSourceDatabase == srcTargetDatabase)
            error = Swap(error);
        else
        {
            TqmServerFolder* folder = srcTargetDatabase->Folder();
            TqmServerRootTable* targetRoot = srcNodes.front()->srnTargetCursor->Table()->Root();
            folder->LockTables();
            FreeNodes();
            const bool closed = folder->sfFreeIfInactive(targetRoot, true);
            if (error == 0 && !closed) error = cTableOpenErrorCode;
            std::unique_ptr<TqmFileSteps> steps = std::move(srcSteps);
            if (error != 0)
                steps->Undo();
            else
                steps->CommitAndApply();
            folder->UnlockTables();
            folder->sfCloseInactiveTables();
        }
    }
    catch (...)
    {
        const uint32_t failed = srcOwner->asoConvertException();
        if (error == 0) error = failed;
    }
    try
    {
        FreeNodes();
        FreeDatabases();
    }
    catch (...)
    {
        const uint32_t failed = srcOwner->asoConvertException();
        if (error == 0) error = failed;
    }
    MakeSnapshot(0, 0, error);
}

// ---------------------------------------------------------------------------------------------------
// Task

QM_CLASS_INFO(TqmServerRestructureTaskInfo, TqmServerTaskInfo)

TqmServerRestructureTaskInfo::TqmServerRestructureTaskInfo(TqmServerRestructureContainer* aContainer)
    : TqmServerTaskInfo(aContainer->GetSession(), THREAD_PRIORITY_NORMAL, aContainer->GetRecordCount()),
      rtiContainer(aContainer)
{
    rtiContainer->srcOwner = this;
}

TqmServerRestructureTaskInfo::~TqmServerRestructureTaskInfo()
{
    qmFree(rtiContainer);
}

void TqmServerRestructureTaskInfo::Execute()
{
    rtiContainer->Execute();
}

} // namespace qm
