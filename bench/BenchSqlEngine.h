#pragma once
// Shared by the SQL benchmarks: the engine they all run on.

#include "BenchRounds.h"
#include "BenchSqlTable.h"
#include "BenchSqlite.h"

#include "conversion/qmsrConversionUnits.h"
#include "foundation/qmllMemoryManager.h"
#include "platform/WideStrings.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsrEngineUnits.h"
#include "server/qmsrServerEngine.h"
#include "sql/qmsqlEngine.h"

#include <functional>
#include <vector>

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

// Our floor for n result rows, as the SELECT floor benchmark measures it: the fixed cost of fetching the
// empty table t0, and per round the cost per row of fetching t3 (aRows rows) beyond that fixed cost.
struct TRowFloor
{
    TSpread Fixed;
    TSpread PerRow;
};

inline TRowFloor MeasureRowFloor(TqmAbstractDatabase* aDatabase, int aRounds, int32_t aRows,
                                 const std::function<void(TqmAbstractStatement*)>& aFetch)
{
    TqmAbstractStatement* empty = PrepareStatement(aDatabase, u"SELECT a, b, c FROM t0");
    TqmAbstractStatement* all = PrepareStatement(aDatabase, u"SELECT a, b, c FROM t3");
    TInterleavedRounds fixed;
    fixed.Add("ours", [&](uint64_t) { aFetch(empty); });
    fixed.Run(aRounds, 200);
    TInterleavedRounds perRow;
    perRow.Add("ours", [&](uint64_t) { aFetch(all); });
    perRow.Run(aRounds, 3);
    const std::vector<double> a = perRow.Micros("ours"), z = fixed.Micros("ours");
    std::vector<double> rowCosts;
    for (size_t i = 0; i < a.size() && i < z.size(); ++i)
        rowCosts.push_back((a[i] - z[i]) / aRows);
    Check(empty->Close(), "Close");
    Check(all->Close(), "Close");
    return {Spread(z), Spread(rowCosts)};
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
