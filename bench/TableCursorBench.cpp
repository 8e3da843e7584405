// Tables through the server engine's cursors against SQLite on the same rows, the same indexes and the
// same disk, in one run: a table of (id unique, k secondary, 20-character text) with an index on each
// key.
//
//   1. appends: N records in one transaction (SQLite: prepared INSERT inside BEGIN/COMMIT)
//   2. finds: random finds by the secondary key, record read (SQLite: prepared SELECT ... WHERE k=?)
//   3. scan: every record in secondary-key order (SQLite: SELECT ... ORDER BY k over its index)
//   4. durable: single-record transactions from one session (ours: each insert its own transaction;
//      SQLite: autocommit INSERTs with synchronous=FULL, rollback journal and WAL)
//   5. the same from four sessions on four tables, one thread each (SQLite: four connections, four
//      tables of one database file, busy timeout)
//   and the raw rate of 4 KB write + fdatasync in the same folder; 4, 5 and the raw writes run
//   interleaved in chunks, so that all of them meet the disk alike.
//
// Phases 1 to 3 use SQLite's WAL mode with synchronous=NORMAL (its fastest setting a user would
// choose) and the same cache size as ours. Each round runs both sides in alternating order; the summary
// gives min/median/max and the ratios of the medians (ours over SQLite's rate).
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//       -DQM_BUILD_TESTS=OFF -DQM_BUILD_APP=OFF
//   cmake --build build/release --target bench_TableCursorBench
//   build/release/bench/bench_TableCursorBench [--records=N] [--finds=N] [--txns=N] [--rounds=N]
//
// The folder is $TMPDIR (else /tmp); point TMPDIR at the disk to measure.

#include "BenchSqlite.h"
#include "BenchRowTable.h"
#include "BenchTableFile.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "server/qmsrEngineUnits.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineSession.h"

#include "platform/ForwardingFileSystem.h"
#include "platform/Variant.h"
#include "platform/WideStrings.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace qm;

struct Options
{
    uint32_t Records = 1000000;
    uint32_t Finds = 100000;
    uint32_t Txns = 10000;
    int Rounds = 3;
    // Leaves SQLite out (profiling ours).
    bool OursOnly = false;
};

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point aStart)
{
    return std::chrono::duration<double>(Clock::now() - aStart).count();
}

int32_t KeyOf(uint32_t i)
{
    return int32_t((i * 2654435761u) % 1000003u);
}

[[noreturn]] void Fail(const char* aWhat, uint32_t aCode)
{
    std::fprintf(stderr, "%s failed: %u\n", aWhat, aCode);
    std::exit(1);
}

void Check(uint32_t aCode, const char* aWhat)
{
    if (aCode != 0) Fail(aWhat, aCode);
}

// Ours only: SQLite has its own I/O.
using bench::CountingFileSystem;
using bench::SqliteExec;

CountingFileSystem* gCounting = nullptr;

// ---------------------------------------------------------------------------------------------------
// Ours

struct Ours
{
    TqmServerEngine* Engine = nullptr;
    std::vector<TqmAbstractSession*> Sessions;
    std::vector<TqmAbstractDatabase*> Databases;

    explicit Ours(const std::u16string& aFolder)
    {
        Engine = qmNew<TqmServerEngine>(nullptr);
        Engine->SetMaxRAM(256);
        Engine->Open();
        for (int i = 0; i < 5; ++i)
        {
            TqmAbstractSession* session = nullptr;
            Check(Engine->SessionOpen(session, u"bench" + IntToStr(int64_t(i)), u"", u"bench", 60000),
                  "session");
            TqmAbstractDatabase* db = nullptr;
            Check(session->DatabaseOpen(db, u"PATH", aFolder, nullptr, omReadWrite, smShared, 0), "database");
            Sessions.push_back(session);
            Databases.push_back(db);
        }
    }
    ~Ours() { qmFree(Engine); }

    void Build(TqmAbstractDatabase* aDb, const std::u16string& aName)
    {
        TqmDataDictionary* dict = bench::BenchRowDictionary(true);
        Check(aDb->TableBuild(true, aName, u"", dict, tsPersistent, false), "build");
        qmFree(dict);
    }
    static TqmAbstractCursor* Open(TqmAbstractDatabase* aDb, const std::u16string& aName)
    {
        TqmAbstractCursor* cursor = nullptr;
        Check(aDb->CursorOpen(cursor, aName, u"", omReadWrite, smShared, 60000, false), "cursor");
        return cursor;
    }
    static void Fill(TqmAbstractCursor* aCursor, PqmByteArray aRecord, uint32_t i)
    {
        char text[32];
        std::snprintf(text, sizeof text, "row-%016u", i);
        aCursor->SetFieldByIndexAsVariant(aRecord, 0, Variant(int32_t(i)));
        aCursor->SetFieldByIndexAsVariant(aRecord, 1, Variant(KeyOf(i)));
        aCursor->SetFieldByIndexAsVariant(aRecord, 2, Variant(std::string(text, 20)));
    }
};

// ---------------------------------------------------------------------------------------------------
// SQLite

sqlite3* OpenSqlite(const std::string& aPath, const char* aMode, const char* aSync)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(aPath.c_str(), &db) != SQLITE_OK) Fail("sqlite open", 0);
    auto exec = [&](const std::string& aSql) { sqlite3_exec(db, aSql.c_str(), nullptr, nullptr, nullptr); };
    exec(std::string("PRAGMA journal_mode=") + aMode);
    exec(std::string("PRAGMA synchronous=") + aSync);
    exec("PRAGMA cache_size=-262144");
    sqlite3_busy_timeout(db, 60000);
    return db;
}

void SqliteTable(sqlite3* aDb, const std::string& aName)
{
    SqliteExec(aDb, "DROP TABLE IF EXISTS " + aName);
    SqliteExec(aDb, "CREATE TABLE " + aName + "(id INTEGER, k INTEGER, t TEXT)");
    SqliteExec(aDb, "CREATE UNIQUE INDEX " + aName + "_id ON " + aName + "(id)");
    SqliteExec(aDb, "CREATE INDEX " + aName + "_k ON " + aName + "(k)");
}

void SqliteInsert(sqlite3_stmt* aInsert, uint32_t i)
{
    char text[32];
    std::snprintf(text, sizeof text, "row-%016u", i);
    sqlite3_bind_int(aInsert, 1, int(i));
    sqlite3_bind_int(aInsert, 2, KeyOf(i));
    sqlite3_bind_text(aInsert, 3, text, 20, SQLITE_TRANSIENT);
    // Writers of one file that meet in a lock upgrade are told busy at once; the insert is tried again.
    int rc;
    while ((rc = sqlite3_step(aInsert)) == SQLITE_BUSY || rc == SQLITE_LOCKED)
        sqlite3_reset(aInsert);
    if (rc != SQLITE_DONE) Fail("sqlite insert", uint32_t(rc));
    sqlite3_reset(aInsert);
}

// ---------------------------------------------------------------------------------------------------
// Phases

enum Phase
{
    phAppend,
    phFind,
    phScan,
    phDurable,
    phDurable4,
    phCount
};
const char* const cNames[phCount] = {"appends in one transaction", "finds by secondary key",
                                     "scan in key order", "durable 1-record txns, 1 session",
                                     "durable 1-record txns, 4 sessions"};

struct Rates
{
    double Ours[phCount] = {};
    double SqliteFast[phCount] = {}; // WAL NORMAL for 1-3
    double SqliteRollback[phCount] = {};
    double SqliteWal[phCount] = {};
    double Raw = 0;
    double SyncsPerCommit = 0, SyncsPerCommit4 = 0;
};

// Operations per second of the bulk phases, ours.
void OursBulk(Ours& aOurs, const Options& aOptions, Rates& aRates)
{
    TqmAbstractDatabase* db = aOurs.Databases[0];
    aOurs.Build(db, u"bulk");
    TqmAbstractCursor* cursor = Ours::Open(db, u"bulk");
    PqmByteArray record = cursor->RecordBufferAlloc();
    cursor->RecordBufferClear(record);
    auto start = Clock::now();
    Check(db->TransContext()->TransactionStart(false, false), "start");
    for (uint32_t i = 0; i < aOptions.Records; ++i)
    {
        Ours::Fill(cursor, record, i);
        Check(cursor->RecordInsert(qmltNoLock, record), "insert");
    }
    Check(db->TransContext()->TransactionCommit(), "commit");
    aRates.Ours[phAppend] = aOptions.Records / Since(start);

    Check(cursor->SwitchToIndex(u"ByK", -1, false), "index");
    std::mt19937 random(7);
    PqmByteArray key = cursor->RecordBufferAlloc();
    cursor->RecordBufferClear(key);
    start = Clock::now();
    for (uint32_t n = 0; n < aOptions.Finds; ++n)
    {
        cursor->SetFieldByIndexAsVariant(key, 1, Variant(KeyOf(random() % aOptions.Records)));
        Check(cursor->SetToKey(skaEqualFirst, 1, 0, false, key), "find");
        Check(cursor->RecordGetNext(qmltNoLock, record), "read");
    }
    aRates.Ours[phFind] = aOptions.Finds / Since(start);

    start = Clock::now();
    cursor->SetToBegin();
    uint32_t count = 0;
    while (cursor->RecordGetNext(qmltNoLock, record) == 0)
        ++count;
    aRates.Ours[phScan] = count / Since(start);
    if (count != aOptions.Records) Fail("scan count", count);
    cursor->RecordBufferFree(key);
    cursor->RecordBufferFree(record);
    qmFree(cursor);
}

void SqliteBulk(const std::string& aFolder, const Options& aOptions, Rates& aRates)
{
    const std::string path = aFolder + "bulk.db";
    std::remove(path.c_str());
    sqlite3* db = OpenSqlite(path, "WAL", "NORMAL");
    SqliteTable(db, "bulk");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO bulk VALUES(?1, ?2, ?3)", -1, &insert, nullptr);
    auto start = Clock::now();
    SqliteExec(db, "BEGIN");
    for (uint32_t i = 0; i < aOptions.Records; ++i)
        SqliteInsert(insert, i);
    SqliteExec(db, "COMMIT");
    aRates.SqliteFast[phAppend] = aOptions.Records / Since(start);
    sqlite3_finalize(insert);

    sqlite3_stmt* find = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, k, t FROM bulk WHERE k = ?1", -1, &find, nullptr);
    std::mt19937 random(7);
    start = Clock::now();
    for (uint32_t n = 0; n < aOptions.Finds; ++n)
    {
        sqlite3_bind_int(find, 1, KeyOf(random() % aOptions.Records));
        if (sqlite3_step(find) != SQLITE_ROW) Fail("sqlite find", 0);
        sqlite3_reset(find);
    }
    aRates.SqliteFast[phFind] = aOptions.Finds / Since(start);
    sqlite3_finalize(find);

    sqlite3_stmt* scan = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, k, t FROM bulk ORDER BY k", -1, &scan, nullptr);
    start = Clock::now();
    uint32_t count = 0;
    while (sqlite3_step(scan) == SQLITE_ROW)
        ++count;
    aRates.SqliteFast[phScan] = count / Since(start);
    sqlite3_finalize(scan);
    sqlite3_close(db);
    std::remove(path.c_str());
}

// 4 KB write + fdatasync at one of 16 places of a file in the folder: the disk's own rate, measured
// in turn with the durable commits so that both meet the disk in the same state.
class RawSyncer
{
  public:
    explicit RawSyncer(const std::string& aFolder) : fPath(aFolder + "raw.bin"), fBlock(4096, 'x')
    {
        fFd = ::open(fPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fFd < 0) Fail("raw open", 0);
        for (int i = 0; i < 16; ++i)
            if (::pwrite(fFd, fBlock.data(), fBlock.size(), off_t(i) * 4096) != 4096) Fail("raw", 0);
        if (::fdatasync(fFd) != 0) Fail("raw", 0);
    }
    ~RawSyncer()
    {
        ::close(fFd);
        std::remove(fPath.c_str());
    }
    void Write(uint32_t aCount)
    {
        for (uint32_t i = 0; i < aCount; ++i)
        {
            fBlock[0] = char(fCount++);
            if (::pwrite(fFd, fBlock.data(), fBlock.size(), off_t(fCount % 16) * 4096) != 4096 ||
                ::fdatasync(fFd) != 0)
                Fail("raw", 0);
        }
    }

  private:
    std::string fPath;
    std::vector<char> fBlock;
    int fFd = -1;
    uint32_t fCount = 0;
};

// Durable single-record transactions, interleaved in chunks so that every contender meets the disk
// alike: from one session ours, SQLite rollback and SQLite WAL, the raw write+sync, and the same three
// from four sessions on four tables (one thread each, the chunk split between them).
void Durable(Ours& aOurs, const std::string& aFolder, const Options& aOptions, Rates& aRates, int aRound)
{
    enum Side
    {
        sOurs,
        sRollback,
        sWal,
        sRaw,
        sOurs4,
        sRollback4,
        sWal4,
        sCount
    };
    const std::string rollbackPath = aFolder + "rollback.db", walPath = aFolder + "wal.db";
    std::remove(rollbackPath.c_str());
    std::remove(walPath.c_str());
    // Per side and session: a cursor with its record (ours) or a connection with its statement.
    struct Session
    {
        TqmAbstractCursor* Cursor = nullptr;
        PqmByteArray Record = nullptr;
        sqlite3* Connection = nullptr;
        sqlite3_stmt* Insert = nullptr;
    };
    std::vector<Session> sessions[sCount];
    for (int side : {sOurs, sRollback, sWal, sOurs4, sRollback4, sWal4})
    {
        const bool four = side >= sOurs4;
        for (int s = 0; s < (four ? 4 : 1); ++s)
        {
            Session session;
            const std::u16string name = four ? u"m" + IntToStr(int64_t(s)) : u"d0";
            if (side == sOurs || side == sOurs4)
            {
                TqmAbstractDatabase* db = aOurs.Databases[four ? size_t(s + 1) : 0];
                aOurs.Build(db, name);
                session.Cursor = Ours::Open(db, name);
                session.Record = session.Cursor->RecordBufferAlloc();
                session.Cursor->RecordBufferClear(session.Record);
            }
            else
            {
                const bool rollback = side == sRollback || side == sRollback4;
                session.Connection =
                    OpenSqlite(rollback ? rollbackPath : walPath, rollback ? "DELETE" : "WAL", "FULL");
                SqliteTable(session.Connection, Utf16ToUtf8(name));
                const std::string sql = "INSERT INTO " + Utf16ToUtf8(name) + " VALUES(?1, ?2, ?3)";
                sqlite3_prepare_v2(session.Connection, sql.c_str(), -1, &session.Insert, nullptr);
            }
            sessions[side].push_back(session);
        }
    }
    auto insert = [](Session& aSession, uint32_t i)
    {
        if (aSession.Cursor)
        {
            Ours::Fill(aSession.Cursor, aSession.Record, i);
            Check(aSession.Cursor->RecordInsert(qmltNoLock, aSession.Record), "durable insert");
        }
        else
            SqliteInsert(aSession.Insert, i);
    };
    double seconds[sCount] = {};
    uint64_t oursSyncs = 0, ours4Syncs = 0;
    RawSyncer raw(aFolder);
    const uint32_t chunk = std::max<uint32_t>(4, aOptions.Txns / 10);
    for (uint32_t done = 0; done < aOptions.Txns; done += chunk)
    {
        const uint32_t end = std::min(aOptions.Txns, done + chunk);
        for (int turn = 0; turn < sCount; ++turn)
        {
            const int side = (turn + aRound + int(done / chunk)) % sCount;
            if (aOptions.OursOnly && side != sOurs && side != sOurs4 && side != sRaw) continue;
            const uint64_t syncsBefore = gCounting->Syncs.load();
            const auto start = Clock::now();
            if (side == sRaw)
                raw.Write(end - done);
            else if (side < sRaw)
                for (uint32_t i = done; i < end; ++i)
                    insert(sessions[side][0], i);
            else
            {
                std::vector<std::thread> threads;
                for (uint32_t s = 0; s < 4; ++s)
                    threads.emplace_back(
                        [&, s]
                        {
                            for (uint32_t i = done + (end - done) * s / 4;
                                 i < done + (end - done) * (s + 1) / 4; ++i)
                                insert(sessions[side][s], i);
                        });
                for (std::thread& t : threads)
                    t.join();
            }
            seconds[side] += Since(start);
            if (side == sOurs) oursSyncs += gCounting->Syncs.load() - syncsBefore;
            if (side == sOurs4) ours4Syncs += gCounting->Syncs.load() - syncsBefore;
        }
    }
    auto rate = [&](int aSide) { return seconds[aSide] > 0 ? aOptions.Txns / seconds[aSide] : 0; };
    aRates.Ours[phDurable] = rate(sOurs);
    aRates.SqliteRollback[phDurable] = rate(sRollback);
    aRates.SqliteWal[phDurable] = rate(sWal);
    aRates.Ours[phDurable4] = rate(sOurs4);
    aRates.SqliteRollback[phDurable4] = rate(sRollback4);
    aRates.SqliteWal[phDurable4] = rate(sWal4);
    aRates.Raw = rate(sRaw);
    aRates.SyncsPerCommit = double(oursSyncs) / aOptions.Txns;
    aRates.SyncsPerCommit4 = double(ours4Syncs) / aOptions.Txns;
    for (std::vector<Session>& list : sessions)
        for (Session& session : list)
        {
            if (session.Cursor)
            {
                session.Cursor->RecordBufferFree(session.Record);
                qmFree(session.Cursor);
            }
            if (session.Insert) sqlite3_finalize(session.Insert);
            if (session.Connection) sqlite3_close(session.Connection);
        }
    std::remove(rollbackPath.c_str());
    std::remove(walPath.c_str());
}

Options ParseOptions(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        auto value = [&](const char* aName) -> const char*
        { return a.rfind(aName, 0) == 0 ? a.c_str() + std::strlen(aName) : nullptr; };
        if (const char* v = value("--records=")) o.Records = uint32_t(std::atol(v));
        if (const char* v = value("--finds=")) o.Finds = uint32_t(std::atol(v));
        if (const char* v = value("--txns=")) o.Txns = uint32_t(std::atol(v));
        if (const char* v = value("--rounds=")) o.Rounds = std::max(1, std::atoi(v));
        if (a == "--ours-only") o.OursOnly = true;
    }
    return o;
}

struct Stat
{
    double Min, Median, Max;
};

Stat Stats(std::vector<double> aValues)
{
    std::sort(aValues.begin(), aValues.end());
    return {aValues.front(), aValues[aValues.size() / 2], aValues.back()};
}

} // namespace

int main(int argc, char** argv)
{
    const Options o = ParseOptions(argc, argv);
    const std::string folder8 = bench::BenchFolder("qm_tablebench_");
    const std::u16string folder = Utf8ToUtf16(folder8);
    DefaultFileSystem().CreateDirectory(folder);
    CountingFileSystem counting(DefaultFileSystem());
    ScopedDefaultFileSystem scope(counting);
    gCounting = &counting;
    qmStartEngineUnits();
    std::printf("%u records, %u finds, %u durable transactions, %d rounds, files in %s\n", o.Records, o.Finds,
                o.Txns, o.Rounds, folder8.c_str());
    std::vector<Rates> rounds;
    for (int round = 0; round < o.Rounds; ++round)
    {
        Rates r;
        {
            Ours ours(folder);
            for (int turn = 0; turn < 2; ++turn)
                if ((turn == 0) == (round % 2 == 0))
                    OursBulk(ours, o, r);
                else if (!o.OursOnly)
                    SqliteBulk(folder8, o, r);
            Durable(ours, folder8, o, r, round);
        }
        std::printf("round %d:", round);
        for (int p = 0; p < phCount; ++p)
            std::printf(" | %s %.0f/s (SQLite %.0f/s fast, %.0f/s rollback, %.0f/s WAL)", cNames[p],
                        r.Ours[p], r.SqliteFast[p], r.SqliteRollback[p], r.SqliteWal[p]);
        std::printf(" | raw 4 KB write+fdatasync %.0f/s | ours %.2f syncs per durable commit (%.2f from four "
                    "sessions)\n",
                    r.Raw, r.SyncsPerCommit, r.SyncsPerCommit4);
        rounds.push_back(r);
        for (const FileInfo& entry : DefaultFileSystem().ListDirectory(folder))
            if (!entry.IsDirectory) DefaultFileSystem().DeleteFile(folder + entry.Name);
    }
    auto column = [&](auto aGet)
    {
        std::vector<double> v;
        for (const Rates& r : rounds)
            v.push_back(aGet(r));
        return Stats(v);
    };
    std::printf("\nmedian rates over %d rounds (min / median / max), ratio = ours / other at the medians\n",
                o.Rounds);
    for (int p = phAppend; p <= phScan; ++p)
    {
        const Stat a = column([&](const Rates& r) { return r.Ours[p]; });
        const Stat b = column([&](const Rates& r) { return r.SqliteFast[p]; });
        std::printf("%-36s ours %.0f/%.0f/%.0f  SQLite WAL %.0f/%.0f/%.0f  ratio %.2f (target 1.00)\n",
                    cNames[p], a.Min, a.Median, a.Max, b.Min, b.Median, b.Max, a.Median / b.Median);
    }
    const Stat raw = column([](const Rates& r) { return r.Raw; });
    for (int p = phDurable; p <= phDurable4; ++p)
    {
        const Stat a = column([&](const Rates& r) { return r.Ours[p]; });
        const Stat b = column([&](const Rates& r) { return r.SqliteRollback[p]; });
        const Stat c = column([&](const Rates& r) { return r.SqliteWal[p]; });
        std::printf(
            "%-36s ours %.0f/%.0f/%.0f  SQLite rollback %.0f/%.0f/%.0f (ratio %.2f)  WAL %.0f/%.0f/%.0f "
            "(ratio %.2f)\n",
            cNames[p], a.Min, a.Median, a.Max, b.Min, b.Median, b.Max, a.Median / b.Median, c.Min, c.Median,
            c.Max, a.Median / c.Median);
    }
    const double one = column([](const Rates& r) { return r.Ours[phDurable]; }).Median;
    const double four = column([](const Rates& r) { return r.Ours[phDurable4]; }).Median;
    std::printf("raw 4 KB write+fdatasync %.0f/%.0f/%.0f per s; one session %.2f x raw (target 0.45); four "
                "sessions %.2f x one session (target 1.50)\n",
                raw.Min, raw.Median, raw.Max, one / raw.Median, four / one);
    qmStopEngineUnits();
    ::rmdir(folder8.c_str());
    return 0;
}
