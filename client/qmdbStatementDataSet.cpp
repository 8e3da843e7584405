/*
 * Runs a statement, whose type and text GetStatementSource supplies, on the engine and takes over
 * the cursor it yields. Prepare keeps an engine statement for repeated use; without one,
 * ExecuteSteps sends everything in a single StatementExecDirect call. Both ways end in
 * ReadExecuteReply, which decodes the reply stream into descriptors, counts and log. A master
 * dataset supplies the parameters that are not bound, and a change of its record closes and
 * reopens this dataset. When an execution fails, the engine cursor is dropped and the error goes
 * on to the caller.
 */
#include "client/qmdbStatementDataSet.h"

#include "client/qmdbBase.h"
#include "client/qmdbCursor.h"
#include "client/qmdbDatabase.h"
#include "client/qmdbStatementParams.h"
#include "client/qmdbUtils.h"
#include "foundation/qmllException.h"
#include "foundation/qmllStreams.h"
#include "platform/CodePages.h"
#include "platform/Stream.h"

#include <vector>

namespace qm
{

QM_CLASS_INFO(TqmStatementDataSet, TqmDataset)

namespace
{

constexpr TFieldTypes cTextParamTypes{ftString, ftMemo, ftWideString, ftWideMemo};

int32_t ReadInt32(TStream& aStream)
{
    int32_t value = 0;
    aStream.ReadBuffer(&value, 4);
    return value;
}

// A 32-bit length and that many bytes of text in the system code page; a length beyond the stream
// is a damaged reply, not an allocation.
std::u16string ReadAnsiText(TStream& aStream, int32_t aLength)
{
    // A length of zero or less is an empty text, and nothing more is read from the stream.
    if (aLength <= 0) return {};
    if (aLength > aStream.Size() - aStream.Position()) throw EReadError(std::u16string(SReadError));
    std::string bytes(size_t(aLength), '\0');
    aStream.ReadBuffer(bytes.data(), aLength);
    return AnsiToUnicode(bytes);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// The master link

TDataSet* TqmStatementDataSetDataLink::DetailDataSet() const
{
    return sddlStatementDataSet;
}

void TqmStatementDataSetDataLink::ActiveChanged()
{
    sddlStatementDataSet->MasterChanged();
}

void TqmStatementDataSetDataLink::RecordChanged(TField* aField)
{
    // A null field means that the whole record changed; an edit of a single master field does not
    // rerun the statement.
    if (!aField) sddlStatementDataSet->MasterChanged();
}

void TqmStatementDataSetDataLink::CheckBrowseMode()
{
    if (sddlStatementDataSet->Active()) sddlStatementDataSet->CheckBrowseMode();
}

// ---------------------------------------------------------------------------------------------------

TqmStatementDataSet::TqmStatementDataSet(TComponent* aOwner)
    : TqmDataset(aOwner), sdDataLink(std::make_unique<TqmStatementDataSetDataLink>(this)),
      sdParams(std::make_unique<TParams>(this)), sdLog(std::make_unique<TStringList>())
{
    RelinkToDatabase();
}

TqmStatementDataSet::~TqmStatementDataSet()
{
    // A dataset destroyed without BeforeDestruction still frees its engine statement.
    qmFreeAndNil(sdAbstractStatement);
}

void TqmStatementDataSet::BeforeDestruction()
{
    Unprepare();
    TqmDataset::BeforeDestruction();
    sdDataLink->SetDataSource(nullptr);
}

void TqmStatementDataSet::SetRequestLive(bool aValue)
{
    // Setting the same value again is accepted even while the dataset is open. A real change needs
    // it closed, because the open mode is chosen from this flag at execution.
    if (aValue == sdRequestLive) return;
    TDataSet::CheckInactive();
    sdRequestLive = aValue;
}

void TqmStatementDataSet::SetDataSource(TDataSource* aValue)
{
    // A source that already depends on this dataset would make the two reopen each other without
    // end; null skips the check and removes the link.
    if (aValue && IsLinkedTo(aValue)) RaiseMsgFmt(SqmCircularDataLink, {aValue->Name()});
    sdDataLink->SetDataSource(aValue);
}

bool TqmStatementDataSet::GetCanModify() const
{
    // sdCanModify is the engine's answer from the last reply, so a requested live result can still
    // be read-only. A read-only dataset or database overrules it.
    if (!Active() || !sdCanModify || sdReadOnly) return false;
    TqmDatabase* database = dsCursor->Database();
    return !(database && database->ReadOnly());
}

void TqmStatementDataSet::ApplyTimeout()
{
    TqmDataset::ApplyTimeout();
    // A statement receives its timeout when it is allocated, so one that already exists has to be
    // told of the change.
    if (sdAbstractStatement) sdAbstractStatement->SetTimeout(EffectiveTimeout());
}

// ---------------------------------------------------------------------------------------------------
// Preparing

void TqmStatementDataSet::ResetExecutionState()
{
    sdRowsAffected = -1;
    sdRecordsRead = 0;
    sdCanModify = false;
    sdExecuted = false;
}

void TqmStatementDataSet::Prepare()
{
    // Preparing twice is harmless: the existing statement is kept, and its text is not read again.
    if (sdAbstractStatement) return;
    // The cursor has to be active before its database is asked for the engine database further
    // down.
    dsCursor->SetActive(true);
    ResetExecutionState();
    TqmStatementType type = stQuery;
    std::u16string text;
    GetStatementSource(type, text);
    if (text.empty()) RaiseMsg(SqmNoSqlStatement);
    TqmAbstractDatabase* database = dsCursor->Database()->AbstractDatabase();
    TqmAbstractStatement* statement = nullptr;
    const uint32_t allocated = database->StatementAlloc(statement, EffectiveTimeout());
    if (allocated != 0)
    {
        qmFreeAndNil(statement);
        RaiseCode(allocated);
    }
    TqmMemoryStream stream;
    const uint32_t prepared = statement->Prepare(type, text, &stream);
    if (prepared != 0)
    {
        qmFreeAndNil(statement);
        RaisePhase(prepared, SqmQueryPrepareFailed, stream);
    }
    // Stored only after both engine calls succeeded, so a non-null sdAbstractStatement is a
    // prepared one; the failure paths free the local pointer.
    sdAbstractStatement = statement;
}

void TqmStatementDataSet::Unprepare()
{
    qmFreeAndNil(sdAbstractStatement);
    // The cursor is released only when the dataset is closed and the cursor is not itself starting
    // or stopping, since this method is also reached from the cursor's own shutdown.
    if (!Active() && dsCursor && dsCursor->StateTransition() == qmstNone) dsCursor->SetActive(false);
}

void TqmStatementDataSet::SetPrepared(bool aValue)
{
    if (aValue)
        Prepare();
    else
        Unprepare();
}

void TqmStatementDataSet::ShutdownFromCursor()
{
    TqmDataset::ShutdownFromCursor();
    // sdWasPrepared was noted at the start of the last execution. A statement prepared before that
    // survives the close and can be run again; otherwise the cursor is let go too.
    if (!sdWasPrepared) Unprepare();
}

void TqmStatementDataSet::CloseRequestFromCursor()
{
    TqmDataset::CloseRequestFromCursor();
    // Unlike ShutdownFromCursor, this gives up the statement even when it was prepared beforehand.
    Unprepare();
}

// ---------------------------------------------------------------------------------------------------
// Executing

void TqmStatementDataSet::RaisePhase(uint32_t aErrorCode, std::u16string_view aPhaseText, TStream& aStream)
{
    std::u16string text;
    // The engine's message starts with a 4-byte length. A shorter stream, or one with an empty
    // text, leaves the bare code as the error; otherwise the phase text is formatted with a line
    // break and the message.
    if (aStream.Size() >= 4)
    {
        aStream.SetPosition(0);
        text = ReadAnsiText(aStream, ReadInt32(aStream));
    }
    if (text.empty()) RaiseCode(aErrorCode);
    throw EqmDatabaseError::qmcCreate(this, aErrorCode, aPhaseText, {std::u16string(u"\r\n"), text});
}

void TqmStatementDataSet::BindParamsToMaster()
{
    TDataSet* master = sdDataLink->DataSet();
    if (!sdDataLink->Active() || !master) return;
    master->FieldDefs().Update();
    for (const auto& param : *sdParams)
    {
        // A bound parameter holds a value set explicitly, which the master must not overwrite. The
        // others take the master field of the same name.
        if (param->Bound()) continue;
        param->AssignField(*master->FieldByName(param->Name()));
        // Not bound: it follows the master at every execution.
        param->SetBound(false);
    }
}

void TqmStatementDataSet::MasterChanged()
{
    if (!Active()) return;
    DisableControls();
    TqmScopeExit enable([this] { EnableControls(); });
    TDataSet* master = sdDataLink->DataSet();
    // A master in dsSetKey is having search values typed in, not moving to another record. When
    // the link has become inactive, the dataset stays open on its last result.
    if (sdDataLink->Active() && master && master->State() != dsSetKey)
    {
        Close();
        Open();
    }
}

// The reads must follow the reply's layout exactly. With a cursor it is 1 live byte, 4 skipped
// bytes, the records read and the line count, so the first log line starts at offset 13. Without
// one, a 4-byte affected-row count replaces the first two parts, and the log starts at offset 12.
void TqmStatementDataSet::ReadExecuteReply(TStream& aStream)
{
    sdCanModify = false;
    if (dsAbstractCursor)
    {
        ds_Dictionary = dsAbstractCursor->_Dictionary();
        dsTableDescriptor = dsAbstractCursor->TableDescriptor();
        dsFieldsDescriptor = dsTableDescriptor->FieldsDescriptor();
        int32_t recRev;
        dsRecRevField = dsFieldsDescriptor->HasRecRevField(recRev);
        uint8_t live = 0;
        aStream.ReadBuffer(&live, 1);
        // Both sides must agree: a live byte of 1 still gives a read-only result when RequestLive
        // is off.
        sdCanModify = sdRequestLive && live != 0;
        uint8_t skipped[4];
        aStream.ReadBuffer(skipped, 4);
    }
    else
    {
        sdRowsAffected = ReadInt32(aStream);
        ds_Dictionary = nullptr;
        dsTableDescriptor = nullptr;
        dsFieldsDescriptor = nullptr;
        dsRecRevField = false;
    }
    sdRecordsRead = ReadInt32(aStream);
    const int32_t lines = ReadInt32(aStream);
    for (int32_t i = 0; i < lines; ++i)
    {
        const int32_t length = ReadInt32(aStream);
        if (length > 0) sdLog->Add(ReadAnsiText(aStream, length));
    }
}

void TqmStatementDataSet::ExecuteSteps(bool aInfoQuery)
{
    TqmSqlParamList params;
    sdWasPrepared = Prepared();
    BindParamsToMaster();

    // For the field definitions alone, null parameters other than texts stand in as 0.
    std::vector<TParam*> placeholders;
    // Set up before the first placeholder is assigned, so the parameters become null again even
    // when a later step throws.
    TqmScopeExit clearPlaceholders(
        [&]
        {
            for (TParam* param : placeholders)
                param->Clear();
        });
    if (aInfoQuery)
        for (const auto& param : *sdParams)
            if (param->IsNull() && !cTextParamTypes.Contains(param->DataType()))
            {
                param->SetValue(Variant(int32_t(0)));
                placeholders.push_back(param.get());
            }

    bool hasOutput = false;
    if (sdParams->Count() > 0)
    {
        hasOutput = qmdbParamsToEngine(*sdParams, params);
        // A kept statement gets its parameters in a separate call; in direct execution they travel
        // with StatementExecDirect below.
        if (sdAbstractStatement)
        {
            TqmMemoryStream stream;
            if (const uint32_t code = sdAbstractStatement->SetParams(params, &stream))
                RaisePhase(code, SqmQuerySetParamsFailed, stream);
        }
    }

    // sdNoResultSetNeeded wins over RequestLive, so ExecuteWithoutResultSet asks for no cursor
    // even on a live dataset.
    const TqmOpenMode openMode = sdNoResultSetNeeded ? omNone : sdRequestLive ? omReadWrite : omReadOnly;
    TqmMemoryStream execStream;
    std::unique_ptr<TqmMemoryStream> getParamsStream;
    if (hasOutput) getParamsStream = std::make_unique<TqmMemoryStream>();
    sdLog->Clear();

    uint32_t code;
    if (sdAbstractStatement)
        code = sdAbstractStatement->Exec(dsAbstractCursor, openMode, &execStream);
    else
    {
        TqmStatementType type = stQuery;
        std::u16string text;
        GetStatementSource(type, text);
        if (text.empty()) RaiseMsg(SqmNoSqlStatement);
        dsCursor->SetActive(true);
        ResetExecutionState();
        TqmMemoryStream prepareStream;
        TqmMemoryStream setParamsStream;
        // Starts at sedAlloc, so a failure before any later phase is reported falls to the default
        // branch and raises the code alone. The phase also tells which stream holds the message;
        // sedExec leaves the switch for the raise shared with prepared statements.
        TqmStatementExecDirectPhase phase = sedAlloc;
        code = dsCursor->Database()->AbstractDatabase()->StatementExecDirect(
            EffectiveTimeout(), type, text, &prepareStream, params, &setParamsStream, dsAbstractCursor,
            openMode, &execStream, getParamsStream.get(), phase);
        if (code != 0) switch (phase)
            {
            case sedPrepare:
                RaisePhase(code, SqmQueryPrepareFailed, prepareStream);
            case sedSetParams:
                RaisePhase(code, SqmQuerySetParamsFailed, setParamsStream);
            case sedGetParams:
                RaisePhase(code, SqmQueryGetParamsFailed, *getParamsStream);
            case sedExec:
                break;
            default:
                RaiseCode(code);
            }
    }
    if (code != 0) RaisePhase(code, SqmQueryExecFailed, execStream);
    sdExecuted = true;

    ReadExecuteReply(execStream);

    if (hasOutput)
    {
        // Direct execution was already handed params and the stream for this phase, so only a kept
        // statement is asked separately. Both ways then copy the values back into sdParams.
        if (sdAbstractStatement)
            if (const uint32_t failed = sdAbstractStatement->GetParams(params, getParamsStream.get()))
                RaisePhase(failed, SqmQueryGetParamsFailed, *getParamsStream);
        CheckEngineResult(qmdbParamsFromEngine(*sdParams, params));
    }
}

void TqmStatementDataSet::Execute(bool aInfoQuery)
{
    try
    {
        ExecuteSteps(aInfoQuery);
    }
    catch (...)
    {
        // Whatever failed, no result is kept.
        ForgetEngineCursor();
        if (sdLog->Count() == 0)
        {
            // The engine's log of a failing statement travels in the error's "SqlLog" info.
            try
            {
                // Rethrowing inside the handler is how the unknown exception is examined by type.
                // The empty catch keeps other types from escaping here, and the throw at the end
                // passes on the original exception.
                throw;
            }
            catch (const IqmException& error)
            {
                sdLog->SetCommaText(error.CustomInfos().Values(u"SqlLog"));
            }
            catch (...)
            {
            }
        }
        throw;
    }
}

void TqmStatementDataSet::OpenEngineCursor(bool aInfoQuery)
{
    Execute(aInfoQuery);
}

void TqmStatementDataSet::ExecuteWithoutResultSet()
{
    TDataSet::CheckInactive();
    const bool saved = sdNoResultSetNeeded;
    sdNoResultSetNeeded = true;
    // The flag is restored on an exception as well, so a failed call does not make the next open
    // run without a result set.
    TqmScopeExit restore([&] { sdNoResultSetNeeded = saved; });
    Execute(false);
    ForgetEngineCursor();
}

// ---------------------------------------------------------------------------------------------------
// Provider support

int32_t TqmStatementDataSet::PSExecute()
{
    ExecuteWithoutResultSet();
    return sdRowsAffected;
}

void TqmStatementDataSet::PSSetParams(const TParams& aParams)
{
    // An empty list leaves the current parameters as they are. Closing afterwards makes new values
    // count from the next execution, not for rows already open.
    if (aParams.Count() > 0) sdParams->Assign(aParams);
    Close();
    PSReset();
}

} // namespace qm
