#include "server/qmsrServerEngineDatabase.h"

#include "foundation/qmllIntrusiveList.h"
#include "platform/FileSystem.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineBlobLinks.h"
#include "server/qmsrServerEngineCursorSources.h"
#include "server/qmsrServerEngineFileSteps.h"
#include "server/qmsrServerEngineFolder.h"
#include "server/qmsrServerEngineSession.h"
#include "server/qmsrServerEngineStatement.h"
#include "server/qmsrServerEngineTable.h"
#include "server/qmsrServerEngineTransactions.h"
#include "storage/qmseSqlEngineBase.h"

#include <mutex>

namespace qm
{

namespace
{

constexpr char16_t cNotSupported[] = u"%s is not supported by %s";

constexpr const char16_t* OpenModeName(TqmOpenMode aMode)
{
    constexpr const char16_t* names[] = {u"omReadOnly", u"omWriteOnly", u"omReadWrite", u"omNone"};
    return aMode <= omNone ? names[aMode] : u"";
}

constexpr const char16_t* ShareModeName(TqmShareMode aMode)
{
    constexpr const char16_t* names[] = {u"smExclusive", u"smShared", u"smShareRead"};
    return aMode <= smShareRead ? names[aMode] : u"";
}

// Holds the calling thread's deadline for a scope (the phases of one direct execution).
class TqmFrozenTimeout
{
  public:
    TqmFrozenTimeout() { qmFreezeTimeout(); }
    ~TqmFrozenTimeout() { qmUnfreezeTimeout(); }
    TqmFrozenTimeout(const TqmFrozenTimeout&) = delete;
    TqmFrozenTimeout& operator=(const TqmFrozenTimeout&) = delete;
};

} // namespace

QM_CLASS_INFO(TqmServerDatabase, TqmSqlAbstractDatabase)

TqmServerDatabase::TqmServerDatabase(TqmServerSession* aSession, TqmServerTransContext* aTransContext,
                                     const std::u16string& aAlias, TqmServerFolder* aFolder,
                                     uint32_t aTimeout, TqmOpenMode aOpenMode, TqmShareMode aShareMode)
    : TqmSqlAbstractDatabase(aSession, aTransContext, aTimeout, aOpenMode, aShareMode), sdAlias(aAlias),
      sdFolder(aFolder), sdTables(aFolder)
{
    if (TqmBufferManager* bm = Engine()->BufferManager()) sdLastCheckLSN = bm->CurrentLSN();
    sdFolderStructureGeneration = sdFolder->StructureGeneration();
    sdBlobLinkHandler = qmNew<TqmBlobLinkHandler>(this);
    try
    {
        sdAddToFolder();
    }
    catch (...)
    {
        // The destructor does not run for a constructor that raises: the folder must not keep it.
        sdRemoveFromFolder();
        qmFreeAndNil(sdBlobLinkHandler);
        throw;
    }
}

TqmServerDatabase::~TqmServerDatabase()
{
    TqmServerDatabaseCursorSourceContainer::DropAll(this);
    qmFreeAndNil(sdBlobLinkHandler);
    // The private temporary tables go with the last database that holds the list, while the folder
    // is certainly alive: once this database leaves it, the cleanup thread may free it.
    sdTables.Release();
    sdRemoveFromFolder();
}

TqmPrivateTableList::TqmPrivateTableList(TqmServerFolder* aFolder)
    : plShared(std::make_shared<TShared>(aFolder))
{
}

TqmPrivateTableList::TShared::~TShared()
{
    Folder->LockTables();
    while (List.Count() > 0)
    {
        const int last = List.Count() - 1;
        auto* table = static_cast<TqmServerRootTable*>(List.Objects(last));
        List.Delete(last);
        try
        {
            qmFree(table);
        }
        catch (...)
        {
            // The other tables still go.
        }
    }
    Folder->UnlockTables();
}

uint32_t TqmServerDatabase::RegisterCursorSource(IqmDatabaseCursorSource* aSource,
                                                 TqmIntf<IqmDatabaseCursorSourceControl>& aControl)
{
    aControl = nullptr;
    return Frame(
        [&]() -> uint32_t
        {
            if (!aSource) return qmInvalidHandleErrorCode;
            aControl = TqmIntf<IqmDatabaseCursorSourceControl>(
                qmNew<TqmServerDatabaseCursorSourceContainer>(this, aSource));
            return 0;
        });
}

void TqmServerDatabase::BeforeDestruction()
{
    qmFreeAndNil(sdBlobLinkHandler);
    TqmSqlAbstractDatabase::BeforeDestruction();
}

TqmServerEngine* TqmServerDatabase::Engine()
{
    return static_cast<TqmServerEngine*>(asoServerEngine());
}

TqmServerSession* TqmServerDatabase::ServerSession() const
{
    return static_cast<TqmServerSession*>(Session());
}

void TqmServerDatabase::sdAddToFolder()
{
    std::lock_guard hold(sdFolder->DatabasesPadlock());
    qmListAppend<&TqmServerDatabase::sdFolderPrev, &TqmServerDatabase::sdFolderNext>(
        sdFolder->sfDatabasesHead, sdFolder->sfDatabasesTail, this);
    sdInFolder = true;
    const TqmJournalEngineClassInfo* journalClass = qmJournalEngineClass.load();
    if (!sdFolder->sfJournalChecked && !sdFolder->InMemOnly() && !sdFolder->ReadOnly())
    {
        // What an interrupted commit left is put right before anything of the folder is read, then
        // an interrupted replacement of table files is finished or undone.
        if (journalClass && journalClass->Check) journalClass->Check(sdAlias, sdFolder->Path());
        TqmFileSteps::Recover(sdFolder->Path());
        sdFolder->sfJournalChecked = true;
    }
    sdFolder->sfUpdateInactive();
}

void TqmServerDatabase::sdRemoveFromFolder()
{
    if (!sdInFolder) return;
    std::lock_guard hold(sdFolder->DatabasesPadlock());
    qmListUnlink<&TqmServerDatabase::sdFolderPrev, &TqmServerDatabase::sdFolderNext>(
        sdFolder->sfDatabasesHead, sdFolder->sfDatabasesTail, this);
    sdInFolder = false;
    sdFolder->sfUpdateInactive();
}

void TqmServerDatabase::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmSqlAbstractDatabase::WriteInfo(aContainer);
    aContainer->AddString(u"Alias", sdAlias);
    aContainer->AddObject(u"Folder", sdFolder);
    aContainer->AddString(u"OpenMode", OpenModeName(sdOpenMode));
    aContainer->AddString(u"ShareMode", ShareModeName(sdShareMode));
}

int32_t TqmServerDatabase::CreateSelfInstance(const TGUID& aClassID, IInterface* aOuter,
                                              const TGUID& aInterfaceID, TqmIntf<IInterface>& aInterface)
{
    if (aClassID == CLSID_qmServerDatabase)
    {
        aInterface = QueryByID(aInterfaceID);
        return aInterface ? qmS_OK : qmE_NOINTERFACE;
    }
    return TqmSqlAbstractDatabase::CreateSelfInstance(aClassID, aOuter, aInterfaceID, aInterface);
}

int32_t TqmServerDatabase::CreateInstanceFor(const std::u16string& aName, const TGUID& aClassID,
                                             IInterface* aOuter, const TGUID& aInterfaceID,
                                             TqmIntf<IInterface>& aInterface)
{
    std::u16string rest;
    if (qmServerPathHead(aName, u"<Folder>", rest))
        return sdFolder->CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
    return TqmSqlAbstractDatabase::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

uint32_t TqmServerDatabase::esoOptionGetParent(const std::u16string& aName, std::u16string& aValue)
{
    uint32_t result = sdFolder->esoOptionGetEffective(aName, aValue);
    if (result == qmObjectNotFoundErrorCode)
        result = TqmSqlAbstractDatabase::esoOptionGetParent(aName, aValue);
    return result;
}

uint32_t TqmServerDatabase::esoOptionListParent(TStrings& aList)
{
    if (uint32_t result = sdFolder->esoOptionListEffective(aList)) return result;
    TStringList inherited;
    if (uint32_t result = TqmSqlAbstractDatabase::esoOptionListParent(inherited)) return result;
    return esoOptionMerge(aList, inherited);
}

int32_t TqmServerDatabase::StructureGeneration()
{
    const int32_t folder = sdFolder->StructureGeneration();
    if (folder != sdFolderStructureGeneration)
    {
        sdFolderStructureGeneration = folder;
        ++sdStructureGeneration;
    }
    return sdStructureGeneration;
}

TqmUnicodeStrings TqmServerDatabase::sdBuildPasswords(const std::u16string& aTable,
                                                      const std::u16string& aPassword)
{
    return ServerSession()->ssBuildPasswords(sdAlias, aTable, aPassword);
}

// ---------------------------------------------------------------------------------------------------
// Statements

uint32_t TqmServerDatabase::sdStatementAlloc(TqmAbstractStatement*& aStatement, uint32_t aTimeout)
{
    aStatement = nullptr;
    try
    {
        TqmBaseSqlEngine* sql = Engine()->SqlEngine();
        if (!sql)
            return EqmBaseException::qmSetMessage(qmCapabilityNotSupportedErrorCode,
                                                  u"An SQL Engine is required");
        uint32_t result = sql->StatementAlloc(this, aStatement, aTimeout);
        if (result != 0) qmFreeAndNil(aStatement);
        return result;
    }
    catch (...)
    {
        qmFreeAndNil(aStatement);
        return asoConvertException();
    }
}

uint32_t TqmServerDatabase::StatementAlloc(TqmAbstractStatement*& aStatement, uint32_t aTimeout)
{
    aStatement = nullptr;
    return Frame([&] { return sdStatementAlloc(aStatement, aTimeout); });
}

uint32_t TqmServerDatabase::StatementExecDirect(uint32_t aTimeout, TqmStatementType aStatementType,
                                                const std::u16string& aQueryText, TStream* aPrepareStream,
                                                TqmSqlParamList& aParams, TStream* aSetParamsStream,
                                                TqmAbstractCursor*& aCursor, TqmOpenMode aOpenMode,
                                                TStream* aExecStream, TStream* aGetParamsStream,
                                                TqmStatementExecDirectPhase& aPhase)
{
    aCursor = nullptr;
    aPhase = sedAlloc;
    // The deadline is the call's own, not the database's.
    qmStartTimeout(aTimeout, false);
    uint32_t result = LockedFrame(
        [&]() -> uint32_t
        {
            TqmFrozenTimeout frozen;
            TqmAbstractStatement* allocated = nullptr;
            uint32_t code = sdStatementAlloc(allocated, aTimeout);
            if (code != 0) return code;
            try
            {
                auto* statement = dynamic_cast<TqmServerStatement*>(allocated);
                if (!statement)
                    code = EqmBaseException::qmSetMessage(qmCapabilityNotSupportedErrorCode, cNotSupported,
                                                          {u"StatementExecDirect", allocated->ClassName()});
                else
                {
                    statement->SetExecDirect(true);
                    aPhase = sedPrepare;
                    code = statement->ssPrepare(aStatementType, aQueryText, aPrepareStream);
                    if (code == 0)
                    {
                        aPhase = sedSetParams;
                        code = statement->ssSetParams(aParams, aSetParamsStream);
                    }
                    if (code == 0)
                    {
                        aPhase = sedExec;
                        code = statement->ssExecCounted(aCursor, aOpenMode, aExecStream);
                    }
                    if (code == 0)
                    {
                        aPhase = sedGetParams;
                        if (aGetParamsStream) code = statement->ssGetParams(aParams, aGetParamsStream);
                    }
                    if (code == 0) aPhase = sedFree;
                }
            }
            catch (...)
            {
                // Whether or not there is an execute stream to carry it, a failure is a result code.
                code = asoConvertException();
            }
            try
            {
                qmFree(allocated);
            }
            catch (...)
            {
                if (code == 0) code = asoConvertException();
            }
            return code;
        });
    if (result != 0) qmFreeAndNil(aCursor);
    return result;
}

// ---------------------------------------------------------------------------------------------------
// The folder

uint32_t TqmServerDatabase::GetFreespace(int64_t& aFreeSpace)
{
    aFreeSpace = 0;
    return Frame(
        [&]() -> uint32_t
        {
            try
            {
                aFreeSpace = int64_t(DefaultFileSystem().FreeSpace(sdFolder->Path()) / 1024);
                return 0;
            }
            catch (...)
            {
                return qmUnknownOSErrorCode;
            }
        });
}

uint32_t TqmServerDatabase::GetPath(std::u16string& aPath)
{
    aPath = sdFolder->Path();
    return 0;
}

void TqmServerDatabase::sadLockTables()
{
    sdFolder->LockTables();
}

void TqmServerDatabase::sadUnlockTables()
{
    sdFolder->UnlockTables();
}

// ---------------------------------------------------------------------------------------------------
// The tables and their cursors, which come with the table engine of the server

uint32_t TqmServerDatabase::NotSupported(const char16_t* aOperation)
{
    return EqmBaseException::qmSetMessage(qmCapabilityNotSupportedErrorCode, cNotSupported,
                                          {aOperation, ClassName()});
}

} // namespace qm
