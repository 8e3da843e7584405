// What a statement pays for its database proxy and routine catalogue: a warm acquire and release with
// the folder's catalogue shared (the catalogue looked up, the system password given to the session, a
// proxy made and freed), beside SQLite's sqlite3_prepare_v2 + sqlite3_finalize of "SELECT 1" on an
// in-memory database; and, measured once per round, what sharing avoids: the four existence checks and
// four enciphered opens and closes of the catalogue tables that every statement would otherwise make.
// Then the first statement on a fresh folder (the catalogue made: four tables built, renamed into place
// and opened), on the disk, durable. Rounds interleave the contenders; min / median / max per round.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//   cmake --build build/release --target bench_SqlStatementBench
//   build/release/bench/bench_SqlStatementBench [rounds]
//
// The folder is $TMPDIR (else /tmp).

#include "BenchRounds.h"
#include "BenchSqlite.h"

#include "conversion/qmsrConversionUnits.h"
#include "platform/FileSystem.h"
#include "platform/WideStrings.h"
#include "server/qmsrEngineUnits.h"
#include "server/qmsrServerEngine.h"
#include "sql/qmsqlEngine.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{

using namespace qm;

void Check(uint32_t aCode, const char* aWhat)
{
    if (aCode == 0) return;
    std::fprintf(stderr, "%s failed: %u\n", aWhat, aCode);
    std::abort();
}

std::u16string NewFolder(const std::string& aBase, int aNumber)
{
    std::string path = aBase + "/f" + std::to_string(aNumber) + "/";
    return Utf8ToUtf16(path);
}

// One statement on the database: prepared and run.
void RunStatement(TqmAbstractDatabase* aDatabase)
{
    TqmAbstractStatement* statement = nullptr;
    Check(aDatabase->StatementAlloc(statement, 0), "StatementAlloc");
    Check(statement->Prepare(stQuery, u"#T 1000", nullptr), "Prepare");
    TqmAbstractCursor* cursor = nullptr;
    Check(statement->Exec(cursor, omNone, nullptr), "Exec");
    Check(statement->Close(), "Close");
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    const std::string base = bench::ScratchFolder("qmstmtbench");

    qmStartEngineUnits();
    qmStartConversionUnits();
    auto* sql = qmNew<TqmSqlEngine>(nullptr);
    auto* engine = qmNew<TqmServerEngine>(nullptr);
    engine->SetSqlEngine(sql);
    engine->Open();
    TqmAbstractSession* session = nullptr;
    Check(engine->SessionOpen(session, u"bench", u"", u"bench", 0), "SessionOpen");

    int folders = 0;
    auto openFolder = [&]
    {
        std::u16string path = NewFolder(base, folders++);
        DefaultFileSystem().CreateDirectory(path);
        TqmAbstractDatabase* database = nullptr;
        Check(session->DatabaseOpen(database, u"Path", path, nullptr, omReadWrite, smShared, 0),
              "DatabaseOpen");
        return static_cast<TqmSqlAbstractDatabase*>(database);
    };

    // The warm folder: its catalogue made by a first statement.
    TqmSqlAbstractDatabase* warm = openFolder();
    RunStatement(warm);

    sqlite3* lite = nullptr;
    if (sqlite3_open(":memory:", &lite) != SQLITE_OK) std::abort();

    bench::TInterleavedRounds contenders;
    contenders.Add("acquire",
                   [&](uint64_t)
                   {
                       TqmSqlPSMDictionary* catalogue = sql->AcquireCatalogue(warm);
                       session->PasswordAdd(qmSqlSystemPassword);
                       TqmSqlDatabaseProxy* proxy = sql->AcquireDatabaseProxy(warm, catalogue);
                       sql->ReleaseDatabaseProxy(proxy);
                   });
    contenders.Add("sqlite",
                   [&](uint64_t)
                   {
                       sqlite3_stmt* statement = nullptr;
                       if (sqlite3_prepare_v2(lite, "SELECT 1", -1, &statement, nullptr) != SQLITE_OK)
                           std::abort();
                       sqlite3_finalize(statement);
                   });
    // What every statement would pay without a shared catalogue.
    contenders.Add(
        "four opens",
        [&](uint64_t)
        {
            for (int kind = 0; kind < qmSqlCatalogueKindCount; ++kind)
            {
                const std::u16string name = qmSqlCatalogueTableName(TqmSqlCatalogueKind(kind));
                bool exists = false;
                Check(warm->TableExists(name, u"", exists, true), "TableExists");
                TqmAbstractCursor* cursor = nullptr;
                Check(warm->CursorOpen(cursor, name, qmSqlSystemPassword, omReadWrite, smShared, 0, true),
                      "CursorOpen");
                qmFree(cursor);
            }
        });
    contenders.Run(rounds, 2000);

    // The first statement on a fresh folder, once per round.
    std::vector<double> first;
    for (int round = 0; round < rounds; ++round)
    {
        TqmSqlAbstractDatabase* fresh = openFolder();
        const auto start = std::chrono::steady_clock::now();
        RunStatement(fresh);
        first.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        fresh->Close();
    }

    auto micros = [&](const std::string& aName)
    {
        std::vector<double> us;
        for (double rate : contenders.Rates(aName))
            us.push_back(rate > 0 ? 1e6 / rate : 0);
        return bench::Spread(us);
    };
    bench::TSpread acquire = micros("acquire");
    bench::TSpread lite1 = micros("sqlite");
    bench::TSpread opens = micros("four opens");
    std::printf("%d rounds, microseconds per operation (min / median / max)\n", rounds);
    std::printf("warm proxy acquire and release, catalogue shared: %s   target 5: %s\n",
                bench::SpreadText(acquire, "%.2f").c_str(), acquire.Median <= 5 ? "met" : "missed");
    std::printf("sqlite3_prepare_v2 + finalize of SELECT 1:        %s\n",
                bench::SpreadText(lite1, "%.2f").c_str());
    std::printf("ratio of medians (acquire / sqlite):               %.2f\n", acquire.Median / lite1.Median);
    std::printf(
        "four checks and enciphered opens and closes:      %s   (the per-statement cost sharing avoids)\n",
        bench::SpreadText(opens, "%.1f").c_str());
    std::printf("first statement on a fresh folder (durable):      %s\n",
                bench::SpreadText(bench::Spread(first), "%.0f").c_str());

    sqlite3_close(lite);
    session->Close();
    qmFreeAndNil(engine);
    qmFreeAndNil(sql);
    qmStopConversionUnits();
    qmStopEngineUnits();
    std::string remove = "rm -rf '" + base + "'";
    if (std::system(remove.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", base.c_str());
    return 0;
}
