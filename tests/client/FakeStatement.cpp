/*
 * Plays back scripted answers for SQL statements and records what was asked. Prepare looks the
 * text up in the engine's shared script and keeps a pointer to the entry found; the later steps
 * answer from that entry, or with 10756 while there is none. The script is held by reference, so
 * it must outlive its statements.
 */
#include "FakeStatement.h"

#include "FakeEngine.h"

#include "platform/CodePages.h"

namespace qm::test
{

namespace
{

void WriteInt32(TStream& aStream, int32_t aValue)
{
    aStream.WriteBuffer(&aValue, 4);
}

// The length prefix counts converted bytes, not UTF-16 units, and no terminator follows: "abc"
// takes 4 + 3 = 7 bytes.
void WriteAnsi(TStream& aStream, const std::u16string& aText)
{
    const std::string ansi = UnicodeToAnsi(aText);
    WriteInt32(aStream, int32_t(ansi.size()));
    aStream.WriteBuffer(ansi.data(), int64_t(ansi.size()));
}

} // namespace

TFakeStatement::TFakeStatement(TFakeDatabase* aDatabase, TFakeStatements& aScript, uint32_t aTimeout)
    : TqmAbstractStatement(aDatabase, aTimeout), fDatabase(aDatabase), fScript(aScript)
{
    ++fScript.Live;
}

TFakeStatement::~TFakeStatement()
{
    --fScript.Live;
}

uint32_t TFakeStatement::Fail(const TFakeQuery::TFailure& aFailure, TStream* aStream)
{
    // Earlier content is dropped so that the message stands alone in the stream; without a stream
    // only the code is reported.
    if (aStream)
    {
        aStream->SetPosition(0);
        aStream->SetSize(0);
        WriteAnsi(*aStream, aFailure.Message);
    }
    return aFailure.Code;
}

uint32_t TFakeStatement::Prepare(TqmStatementType aStatementType, const std::u16string& aQueryText,
                                 TStream* aStream)
{
    ++fScript.Prepares;
    fScript.Texts.push_back(aQueryText);
    fScript.Types.push_back(aStatementType);
    const auto found = fScript.Queries.find(aQueryText);
    if (found == fScript.Queries.end())
        return Fail({cFakeUnknownStatement, u"Unknown statement: " + aQueryText}, aStream);
    if (found->second.Prepare.Code) return Fail(found->second.Prepare, aStream);
    // Map entries keep their address when others are added, but erasing this one would leave the
    // pointer dangling.
    fQuery = &found->second;
    return 0;
}

uint32_t TFakeStatement::SetParams(TqmSqlParamList& aParams, TStream* aStream)
{
    if (!fQuery) return 10756;
    fScript.Params.push_back(aParams);
    return fQuery->SetParams.Code ? Fail(fQuery->SetParams, aStream) : 0;
}

uint32_t TFakeStatement::Exec(TqmAbstractCursor*& aCursor, TqmOpenMode aOpenMode, TStream* aStream)
{
    aCursor = nullptr;
    if (!fQuery) return 10756;
    // Counted before the scripted failure is checked, so failed executions show up too.
    ++fScript.Execs;
    fScript.Modes.push_back(aOpenMode);
    fScript.Timeouts.push_back(Timeout());
    if (fQuery->Exec.Code) return Fail(fQuery->Exec, aStream);
    TFakeTable* table = fQuery->ResultTable.empty() ? nullptr : fDatabase->Folder().Find(fQuery->ResultTable);
    // The cursor is read-only whatever mode was asked for; Live is merely reported to the client.
    if (table && aOpenMode != omNone)
        aCursor = qmNew<TFakeCursor>(fDatabase, *table, fQuery->ResultTable, omReadOnly, Timeout());
    // As the SQL engine does: the cursor's handle (and its dictionary, which the client does not
    // read), then from the position left the client's part.
    WriteInt32(*aStream, aCursor ? 1 : 0);
    const int64_t readerStart = aStream->Position();
    if (aCursor)
    {
        const uint8_t live = fQuery->Live ? 1 : 0;
        aStream->WriteBuffer(&live, 1);
        WriteInt32(*aStream, -1);
    }
    else
        WriteInt32(*aStream, fQuery->RowsAffected);
    WriteInt32(*aStream, fQuery->RecordsRead);
    WriteInt32(*aStream, int32_t(fQuery->Log.size()));
    for (const std::u16string& line : fQuery->Log)
        WriteAnsi(*aStream, line);
    // With no cursor, an empty log and a stream starting at 0, 16 bytes are written and the
    // position returns to 4, just past the handle.
    aStream->SetPosition(readerStart);
    return 0;
}

uint32_t TFakeStatement::GetParams(TqmSqlParamList& aParams, TStream* aStream)
{
    if (!fQuery) return 10756;
    if (fQuery->GetParams.Code) return Fail(fQuery->GetParams, aStream);
    if (fQuery->OnGetParams) fQuery->OnGetParams(aParams);
    return 0;
}

} // namespace qm::test
