// One-shot UPDATEs by id as the study program sends them ("update QZSC set hantei=:nowhantei where
// id=:nowid": statement made, prepared, parameters set, run, closed), each its own durable commit,
// against SQLite in WAL with synchronous=FULL doing the same (sqlite3_prepare_v2, bind, step, finalize)
// on the same generated study data with the id as INTEGER PRIMARY KEY. Beside them, measured in the same
// run, our durable single-record commit through a server cursor: the record fetched by id under a write
// lock, changed and committed. Per UPDATE the time finding the row, committing and the rest is printed;
// rounds interleave the contenders, figures are min / median / max over the rounds.
//
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//   cmake --build build/rel --target bench_SqlUpdateBench
//   build/rel/bench/bench_SqlUpdateBench [rounds] [questions]
//   build/rel/bench/bench_SqlUpdateBench profile <updates>    (our UPDATEs alone, for a profiler)
//
// The folder is $TMPDIR (else /tmp); point TMPDIR at the disk to measure. The UPDATE finds its row by
// reading every row of the table (no index path yet), so finding grows with the question count.

#include "BenchRounds.h"
#include "BenchSqlEngine.h"
#include "BenchSqlite.h"

#include "client/qmdbDatabase.h"
#include "client/qmdbSession.h"
#include "conversion/qmsrConversionUnits.h"
#include "dictionary/qmsdNativeVariantConverter.h"
#include "platform/WideStrings.h"
#include "server/qmsrEngineUnits.h"
#include "server/qmsrServerEngine.h"
#include "sql/qmsqlDataManip.h"
#include "sql/qmsqlEngine.h"
#include "sql/qmsqlProxiesTable.h"
#include "study/StudyData.h"
#include "study/StudySchema.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

using namespace qm;
using namespace qm::bench;
using Clock = std::chrono::steady_clock;

double Micros(Clock::duration aTime)
{
    return std::chrono::duration<double, std::micro>(aTime).count();
}

TqmSqlParamDesc Param(TqmFieldType aType, const Variant& aValue)
{
    TqmSqlParamDesc param;
    param.piParamType = qmptInput;
    param.piDataType = aType;
    VariantToFieldBytes(aType, 65001, 0, 0, aValue, param.piData);
    return param;
}

// The question table's own columns in SQLite, the id as the rowid.
void CopyToSqlite(TqmSqlTableProxy& aQuestions, sqlite3* aDb)
{
    std::string columns, marks;
    for (int32_t i = 0; i < aQuestions.FieldCount(); ++i)
    {
        TqmSqlFieldProxy* field = aQuestions.FieldNC(i);
        std::string type;
        switch (field->GetRealType())
        {
        case qmtInt32:
            type = i == 0 ? "INTEGER PRIMARY KEY" : "INTEGER";
            break;
        case qmtBlobGraphic:
            type = "BLOB";
            break;
        case qmtDate:
            type = "REAL";
            break;
        default:
            type = "TEXT";
        }
        columns += (i ? ", " : "") + Utf16ToUtf8(field->Name()) + " " + type;
        marks += i ? ", ?" : "?";
    }
    SqliteExec(aDb, "CREATE TABLE QZSC(" + columns + ")");
    SqliteExec(aDb, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(aDb, ("INSERT INTO QZSC VALUES (" + marks + ")").c_str(), -1, &insert, nullptr) !=
        SQLITE_OK)
        std::abort();
    aQuestions.SetIndex(u"ById");
    for (bool more = aQuestions.First(); more; more = aQuestions.Next())
    {
        sqlite3_reset(insert);
        for (int32_t i = 0; i < aQuestions.FieldCount(); ++i)
        {
            const Variant value = aQuestions.FieldNC(i)->GetValue(nullptr);
            if (value.IsNull())
                sqlite3_bind_null(insert, i + 1);
            else if (aQuestions.FieldNC(i)->GetRealType() == qmtInt32)
                sqlite3_bind_int64(insert, i + 1, value.AsInt64());
            else if (aQuestions.FieldNC(i)->GetRealType() == qmtDate)
                sqlite3_bind_double(insert, i + 1, value.AsDouble());
            else if (aQuestions.FieldNC(i)->GetRealType() == qmtBlobGraphic)
            {
                const std::vector<uint8_t> bytes = value.AsBytes();
                sqlite3_bind_blob(insert, i + 1, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
            }
            else
            {
                const std::string text = Utf16ToUtf8(value.AsString());
                sqlite3_bind_text(insert, i + 1, text.c_str(), int(text.size()), SQLITE_TRANSIENT);
            }
        }
        if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    }
    sqlite3_finalize(insert);
    SqliteExec(aDb, "COMMIT");
}

struct TParts
{
    std::vector<double> Total, Find, Commit, Rest;
};

void Print(const char* aName, const TParts& aParts)
{
    std::printf(
        "%-34s whole %s  find %s  commit %s  rest %s us\n", aName,
        SpreadText(Spread(aParts.Total), "%.1f").c_str(), SpreadText(Spread(aParts.Find), "%.1f").c_str(),
        SpreadText(Spread(aParts.Commit), "%.1f").c_str(), SpreadText(Spread(aParts.Rest), "%.1f").c_str());
}

} // namespace

int main(int argc, char** argv)
{
    // "profile <updates>": our UPDATEs alone after the setup, for a profiler.
    const bool profile = argc > 2 && std::string(argv[1]) == "profile";
    const int rounds = profile    ? std::max(1, std::atoi(argv[2]) / 50)
                       : argc > 1 ? std::max(1, std::atoi(argv[1]))
                                  : 20;
    const int32_t questions = !profile && argc > 2 ? std::max(10, std::atoi(argv[2])) : 2000;
    constexpr int cBatch = 50;
    const std::string base = bench::ScratchFolder("qmupdbench");

    TqmSqlEngine* sql = nullptr;
    TqmServerEngine* engine = bench::StartSqlEngine(sql, true);

    // The generated study data, made through the client components as the program's tool makes it.
    {
        auto* session = qmNew<TqmSession>(nullptr);
        session->SetName(u"benchSession");
        session->SetServerEngine(engine);
        auto* database = qmNew<TqmDatabase>(nullptr);
        database->SetName(u"benchDatabase");
        database->SetSession(session);
        database->SetAliasPath(Utf8ToUtf16(base));
        study::CreateStudyTables(*database);
        study::GenerateStudyData(*database, 48, {questions, questions * 4, 12});
        qmFree(database);
        qmFree(session);
    }
    TqmAbstractSession* session = nullptr;
    Check(engine->SessionOpen(session, u"bench", u"", u"bench", 0), "SessionOpen");
    TqmAbstractDatabase* database = nullptr;
    Check(
        session->DatabaseOpen(database, u"Path", Utf8ToUtf16(base + "/"), nullptr, omReadWrite, smShared, 0),
        "DatabaseOpen");
    TqmSqlDatabaseProxy* proxy = AcquireDatabaseProxy(database, 1041, dmDisabled);
    TqmSqlTableProxy* questionsTable =
        proxy->TableByName(nullptr, u"", study::cQuestionTable, u"", somWriteShared, true, u"");

    sqlite3* lite = nullptr;
    if (sqlite3_open((base + "/study.sqlite").c_str(), &lite) != SQLITE_OK) std::abort();
    SqliteExec(lite, "PRAGMA journal_mode=WAL");
    SqliteExec(lite, "PRAGMA synchronous=FULL");
    bench::SqliteCacheAsOurBuffers(lite);
    CopyToSqlite(*questionsTable, lite);

    const std::u16string updateText = u"update QZSC set hantei=:nowhantei where id=:nowid\r\n";
    const std::string liteText = "update QZSC set hantei=? where id=?";
    auto idOf = [&](uint64_t i) { return int32_t(1 + (i * 7919) % uint64_t(questions)); };
    auto markOf = [](uint64_t i) { return std::u16string(i % 2 ? u"○" : u"×"); };

    TParts ours, cursor, lite3;
    TqmSqlDataManipTimes times;
    int64_t batchFind = 0, batchCommit = 0;
    // Of the rest: making and preparing the statement, and running it less its finding and commit.
    std::vector<double> prepareParts, execParts;
    double batchPrepare = 0, batchExec = 0;
    auto oursUpdate = [&](uint64_t i)
    {
        const auto start = Clock::now();
        TqmAbstractStatement* statement = nullptr;
        Check(database->StatementAlloc(statement, 0), "StatementAlloc");
        Check(statement->Prepare(stQuery, updateText, nullptr), "Prepare");
        const auto prepared = Clock::now();
        TqmSqlParamList params{Param(qmtWideString, Variant(markOf(i))),
                               Param(qmtDouble, Variant(double(idOf(i))))};
        Check(statement->SetParams(params, nullptr), "SetParams");
        TqmAbstractCursor* none = nullptr;
        const auto run = Clock::now();
        qmSqlDataManipTimes = &times;
        Check(statement->Exec(none, omNone, nullptr), "Exec");
        qmSqlDataManipTimes = nullptr;
        const auto ran = Clock::now();
        Check(statement->Close(), "Close");
        batchPrepare += Micros(prepared - start);
        batchExec += Micros(ran - run);
    };
    auto cursorCommit = [&](uint64_t i)
    {
        // Found through the unique index, then changed and committed durably.
        const auto start = Clock::now();
        questionsTable->SetIndex(u"ById");
        questionsTable->SetRange1(Variant(idOf(i)));
        if (!questionsTable->First()) std::abort();
        const int64_t id = questionsTable->GetCurrentRecordID();
        const auto found = Clock::now();
        TqmSqlTableProxy* tables[] = {questionsTable};
        Check(proxy->StartTransaction(tables, true, true, false, false), "StartTransaction");
        Check(questionsTable->GetRecordByID(id, qmltWriteLock), "GetRecordByID");
        questionsTable->FieldByName(u"hantei")->SetValue(Variant(markOf(i)), false, true);
        Check(questionsTable->Update(), "Update");
        proxy->Commit();
        batchFind += std::chrono::duration_cast<std::chrono::nanoseconds>(found - start).count();
        batchCommit += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - found).count();
    };
    auto liteUpdate = [&](uint64_t i)
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(lite, liteText.c_str(), -1, &statement, nullptr) != SQLITE_OK) std::abort();
        const std::string mark = Utf16ToUtf8(markOf(i));
        sqlite3_bind_text(statement, 1, mark.c_str(), int(mark.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(statement, 2, idOf(i));
        if (sqlite3_step(statement) != SQLITE_DONE || sqlite3_changes(lite) != 1) std::abort();
        sqlite3_finalize(statement);
    };

    // Interleaved rounds; each batch's parts are taken from the hook and the clocks.
    for (int round = 0; round < rounds; ++round)
        for (int k = 0; k < 3; ++k)
        {
            const int which = profile ? 0 : (k + round) % 3;
            times = {};
            batchFind = batchCommit = 0;
            batchPrepare = batchExec = 0;
            const auto start = Clock::now();
            for (int i = 0; i < cBatch; ++i)
            {
                const uint64_t op = uint64_t(round) * cBatch + uint64_t(i);
                if (which == 0)
                    oursUpdate(op);
                else if (which == 1)
                    cursorCommit(op);
                else
                    liteUpdate(op);
            }
            const double whole = Micros(Clock::now() - start) / cBatch;
            TParts& parts = which == 0 ? ours : which == 1 ? cursor : lite3;
            const double find = which == 0 ? times.FindNs / 1000.0 / cBatch : batchFind / 1000.0 / cBatch;
            const double commit =
                which == 0 ? times.CommitNs / 1000.0 / cBatch : batchCommit / 1000.0 / cBatch;
            parts.Total.push_back(whole);
            parts.Find.push_back(which == 2 ? 0 : find);
            parts.Commit.push_back(which == 2 ? 0 : commit);
            parts.Rest.push_back(which == 2 ? 0 : whole - find - commit);
            if (which == 0)
            {
                prepareParts.push_back(batchPrepare / cBatch);
                execParts.push_back(batchExec / cBatch - find - commit);
            }
        }

    std::printf(
        "%d questions, %d rounds of %d UPDATEs each, durable commits (synchronous=FULL, WAL for SQLite)\n",
        questions, rounds, cBatch);
    Print("ours: one-shot UPDATE", ours);
    Print("ours: server cursor commit by id", cursor);
    Print("SQLite WAL: prepare/bind/step/fin.", lite3);
    std::vector<double> target, toLite;
    for (size_t r = 0; r < ours.Total.size() && r < cursor.Total.size() && r < lite3.Total.size(); ++r)
    {
        target.push_back(ours.Total[r] / (ours.Find[r] + cursor.Commit[r]));
        toLite.push_back(ours.Total[r] / lite3.Total[r]);
    }
    std::printf("rest of our UPDATE: median %.1f us (target at most 50 us); of it, making and preparing the "
                "statement %s us, running it less finding and commit %s us\n",
                Spread(ours.Rest).Median, SpreadText(Spread(prepareParts), "%.1f").c_str(),
                SpreadText(Spread(execParts), "%.1f").c_str());
    std::printf("our UPDATE / (its finding + cursor commit): %s (target at most 1.10)\n",
                SpreadText(Spread(target), "%.2f").c_str());
    std::printf("our UPDATE / SQLite WAL UPDATE: %s\n", SpreadText(Spread(toLite), "%.2f").c_str());

    sqlite3_close(lite);
    qmFree(questionsTable);
    ReleaseDatabaseProxy(proxy);
    qmFreeAndNil(engine);
    qmFreeAndNil(sql);
    qmStopConversionUnits();
    qmStopEngineUnits();
    return 0;
}
