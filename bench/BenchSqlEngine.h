#pragma once
// Shared by the SQL benchmarks: the engine they all run on.

#include "BenchSqlite.h"

#include "conversion/qmsrConversionUnits.h"
#include "foundation/qmllMemoryManager.h"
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

} // namespace qm::bench
