#pragma once
// Shared by the SQL benchmarks: the engine they all run on.

#include "BenchSqlTable.h"
#include "BenchSqlite.h"

#include "conversion/qmsrConversionUnits.h"
#include "foundation/qmllMemoryManager.h"
#include "platform/WideStrings.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsrEngineUnits.h"
#include "server/qmsrServerEngine.h"
#include "sql/qmsqlEngine.h"

namespace qm::bench
{

// Starts the units and an open server engine within our buffer budget, with a SQL engine; aSql receives
// that engine. Its routine catalogue is off unless a benchmark measures routines.
inline TqmServerEngine* StartSqlEngine(TqmSqlEngine*& aSql, bool aWithCatalogue = false)
{
    qmStartEngineUnits();
    qmStartConversionUnits();
    aSql = qmNew<TqmSqlEngine>(nullptr);
    if (!aWithCatalogue) aSql->SetDictionaryMode(dmDisabled);
    auto* engine = qmNew<TqmServerEngine>(nullptr);
    engine->SetSqlEngine(aSql);
    engine->SetMaxRAM(cBufferBudgetMB);
    engine->Open();
    return engine;
}

// A statement of aDatabase prepared from aText; a failure ends the benchmark naming the text.
inline TqmAbstractStatement* PrepareStatement(TqmAbstractDatabase* aDatabase, const std::u16string& aText)
{
    TqmAbstractStatement* statement = nullptr;
    Check(aDatabase->StatementAlloc(statement, 0), "StatementAlloc");
    if (statement->Prepare(stQuery, aText, nullptr) != 0)
    {
        std::fprintf(stderr, "prepare failed: %s\n", Utf16ToUtf8(aText).c_str());
        std::abort();
    }
    return statement;
}

// Prepares, runs and closes a statement that returns no rows.
inline void RunStatement(TqmAbstractDatabase* aDatabase, const std::u16string& aText)
{
    TqmAbstractStatement* statement = PrepareStatement(aDatabase, aText);
    TqmAbstractCursor* cursor = nullptr;
    Check(statement->Exec(cursor, omNone, nullptr), "Exec");
    statement->Close();
}

// One transaction per round on each side: whichever is open is committed, untimed, before the next round
// starts (use StartOurs and StartTheirs as the rounds' set-ups, EndAll after the last round).
class TRoundTransactions
{
  public:
    TRoundTransactions(TqmAbstractDatabase* aOurs, sqlite3* aTheirs) : fOurs(aOurs), fTheirs(aTheirs) {}

    void EndAll()
    {
        if (fOursOpen && fOurs->TransactionCommit() != 0)
        {
            std::fprintf(stderr, "commit failed\n");
            std::exit(1);
        }
        if (fTheirsOpen) SqliteExec(fTheirs, "COMMIT");
        fOursOpen = fTheirsOpen = false;
    }
    void StartOurs()
    {
        EndAll();
        if (fOurs->TransactionStart(false, false) != 0)
        {
            std::fprintf(stderr, "transaction start failed\n");
            std::exit(1);
        }
        fOursOpen = true;
    }
    void StartTheirs()
    {
        EndAll();
        SqliteExec(fTheirs, "BEGIN");
        fTheirsOpen = true;
    }

  private:
    TqmAbstractDatabase* fOurs;
    sqlite3* fTheirs;
    bool fOursOpen = false, fTheirsOpen = false;
};

} // namespace qm::bench
