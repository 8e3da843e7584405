// Tables through the server engine's cursors against SQLite's prepared statements on the same rows, the
// same indexes and the same disk, in one process: a table of (id unique, k secondary, 20-character text).
// SQLite's schema is the one a user writes: id INTEGER PRIMARY KEY (the rowid) and an index on k.
//
//   appends  N records in one durable transaction into a fresh table (SQLite: prepared INSERT in
//            BEGIN/COMMIT)
//   finds    a batch of finds by k, every field of the record decoded (ours without a transaction;
//            SQLite's batch shares one read transaction)
//   scan     every record in k order, every field decoded (SQLite: SELECT ... ORDER BY k in one read
//            transaction)
//   durable  single-record transactions from one session, and from four sessions on four tables (SQLite:
//            four connections on four files), against the raw 4 KB write + fdatasync of the same run
//
// Both sides: synchronous=FULL in WAL mode (rollback journal beside it), SQLite's cache_size equal to
// our buffer budget (256 MB). Results (row count and a checksum of every value) are checked equal before
// anything is timed. Every contender runs once per round, the order rotated each round; the summary gives
// each side's rate min / median / max and the per-round ratios ours / SQLite min / median / max.
//
//   build/rel/bench/bench_TableCursorBench [--sizes=10000,100000] [--large] [--rounds=20] [--finds=N]
//       [--txns=N] [--callgrind=N] [--profile-appends=TIMES] [--profile-durable=N]
//
// --large adds 1,000,000 rows. --callgrind=N builds N rows on both sides and runs a fixed, cached
// workload once per side in the functions Cg*, for valgrind --tool=callgrind (per-operation
// instructions: a function's inclusive cost over its count). --profile-appends=TIMES appends the first
// size's rows into a fresh table TIMES times, ours alone, for perf. --profile-durable=N makes N one-record
// transactions of one session in batches of 20 that alternate with batches of the raw 4 KB write + sync,
// and prints the per-batch ratios, the syncs and the bytes written per commit, and the low quantiles of
// single commits (the disk's own cost, without other writers' syncs), for strace or perf. The
// folder is $TMPDIR (else /tmp).

#include "BenchRounds.h"
#include "BenchRowTable.h"
#include "BenchSqlite.h"
#include "BenchTableFile.h"
#include "SqliteSyncCounter.h"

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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace qm;
using bench::CountingFileSystem;
using bench::SqliteExec;

// The last three fields select a special mode and 0 leaves it off. When several are set, main runs
// only the first of ProfileAppends, ProfileDurable and Callgrind; with none set it runs Bulk for
// each size and then Durable.
struct Options
{
    std::vector<uint32_t> Sizes = {10000, 100000};
    uint32_t Finds = 10000;
    uint32_t Txns = 50;
    int Rounds = 20;
    uint32_t Callgrind = 0;
    uint32_t ProfileAppends = 0;
    uint32_t ProfileDurable = 0;
};

// Unique for i below 1,000,003.
int32_t KeyOf(uint32_t i)
{
    // The 64-bit product cannot wrap, and the prime modulus scatters neighbouring ids: 1 gives
    // 427799, 2 gives 855598 and 3 gives 283394. Records appended in id order therefore arrive in
    // scattered k order, so the index on k is not filled at one end only.
    return int32_t((uint64_t(i) * 2654435761u) % 1000003u);
}

void TextOf(uint32_t i, char (&aText)[32])
{
    // Four characters of prefix and 16 zero-padded digits make exactly 20 characters for any
    // 32-bit value, which has at most 10 digits. Both insert paths rely on this when they pass a
    // fixed length of 20. Taking the array by reference keeps sizeof at 32.
    std::snprintf(aText, sizeof aText, "row-%016u", i);
}

[[noreturn]] void Fail(const char* aWhat, uint32_t aCode)
{
    // std::exit does not unwind the stack, so local objects are not destroyed and main's final
    // ClearFolder does not run. The files of a failed run stay in the folder.
    std::fprintf(stderr, "%s failed: %u\n", aWhat, aCode);
    std::exit(1);
}

// For engine calls, which return 0 on success. SQLite has other success codes, such as SQLITE_DONE
// for a finished step, so Lite tests its results itself.
void Check(uint32_t aCode, const char* aWhat)
{
    if (aCode != 0) Fail(aWhat, aCode);
}

// Row count and checksum of the values read, the same on both sides for the same rows.
struct Sum
{
    uint64_t Rows = 0, Hash = 0;
    // A template because our side passes UTF-16 units and SQLite unsigned bytes; the text is
    // ASCII, so both widen to the same numbers.
    template <class TChars> void Add(int64_t aId, int64_t aK, const TChars& aText, size_t aLength)
    {
        // Folds id, k and then each character into one number. For id 1 and k 427799 it starts at
        // 1427802, and the first character 'r' (114) makes it 1427802 * 131 + 114 = 187042176.
        uint64_t h = uint64_t(aId) * 1000003u + uint64_t(aK);
        for (size_t i = 0; i < aLength; ++i)
            h = h * 131 + uint64_t(aText[i]);
        // Row hashes are added, so the total does not depend on the order of the rows. Equal sums
        // show that both sides read the same values, not that they returned them in the same
        // order.
        Hash += h;
        ++Rows;
    }
    bool operator==(const Sum&) const = default;
};

// Points to the file system object local to main, which is not owned here. main sets it before any
// workload runs; Durable and ProfileDurable read its sync count without a null check.
CountingFileSystem* gCounting = nullptr;

// ---------------------------------------------------------------------------------------------------
// Ours

struct Ours
{
    // Owned. Workloads declare their Ours before any cursor on it, so that reverse destruction
    // frees the cursors while the engine still exists.
    TqmServerEngine* Engine = nullptr;
    std::vector<TqmAbstractDatabase*> Databases;

    explicit Ours(const std::u16string& aFolder)
    {
        Engine = qmNew<TqmServerEngine>(nullptr);
        Engine->SetMaxRAM(256);
        Engine->Open();
        // Five sessions with a database each, all on the same folder. Index 0 serves the
        // one-session work, and indexes 1 to 4 give each thread of the four-session test a session
        // of its own.
        for (int i = 0; i < 5; ++i)
        {
            TqmAbstractSession* session = nullptr;
            Check(Engine->SessionOpen(session, u"bench" + IntToStr(int64_t(i)), u"", u"bench", 60000),
                  "session");
            TqmAbstractDatabase* db = nullptr;
            Check(session->DatabaseOpen(db, u"PATH", aFolder, nullptr, omReadWrite, smShared, 0), "database");
            Databases.push_back(db);
        }
    }
    ~Ours() { qmFree(Engine); }

    static void Build(TqmAbstractDatabase* aDb, const std::u16string& aName)
    {
        // The dictionary belongs to this function: it is needed only for the TableBuild call and
        // is freed right after it.
        TqmDataDictionary* dict = bench::BenchRowDictionary(true);
        Check(aDb->TableBuild(true, aName, u"", dict, tsPersistent, false), "build");
        qmFree(dict);
    }
};

// A cursor with its record buffer.
struct OursTable
{
    TqmAbstractCursor* Cursor = nullptr;
    // One buffer serves both directions: Insert fills it before writing and RecordGetNext
    // overwrites it before Decode. It comes from the cursor and is given back through it, so the
    // destructor must free it before the cursor.
    PqmByteArray Record = nullptr;

    OursTable(TqmAbstractDatabase* aDb, const std::u16string& aName)
    {
        Check(aDb->CursorOpen(Cursor, aName, u"", omReadWrite, smShared, 60000, false), "cursor");
        Record = Cursor->RecordBufferAlloc();
        Cursor->RecordBufferClear(Record);
    }
    ~OursTable()
    {
        Cursor->RecordBufferFree(Record);
        qmFree(Cursor);
    }
    // A copy would free the same cursor and buffer twice.
    OursTable(const OursTable&) = delete;
    OursTable& operator=(const OursTable&) = delete;

    // Writes the row derived from i. Called between TransactionStart and TransactionCommit it
    // joins that transaction, as in Append; called alone, as in Durable, each insert is a
    // transaction of its own.
    void Insert(uint32_t i)
    {
        char text[32];
        TextOf(i, text);
        Cursor->SetFieldByIndexAsVariant(Record, 0, Variant(int32_t(i)));
        Cursor->SetFieldByIndexAsVariant(Record, 1, Variant(KeyOf(i)));
        Cursor->SetFieldByIndexAsVariant(Record, 2, Variant(std::string(text, 20)));
        Check(Cursor->RecordInsert(qmltNoLock, Record), "insert");
    }
    // Reads whatever record the last successful RecordGetNext left in the buffer. All three fields
    // are fetched and hashed, so the timed reads include the full cost of decoding.
    void Decode(Sum& aSum)
    {
        const Variant id = Cursor->GetFieldByIndexAsVariant(Record, 0);
        const Variant k = Cursor->GetFieldByIndexAsVariant(Record, 1);
        const std::u16string t = Cursor->GetFieldByIndexAsVariant(Record, 2).AsString();
        aSum.Add(id.AsInt64(), k.AsInt64(), t, t.size());
    }
    // Ids start at 0 on every call, and id is unique, so this is for a freshly built table.
    // Callers that add to a filled table pass their own start to CgOursInsert.
    void Append(uint32_t aCount)
    {
        Check(Cursor->Database()->TransContext()->TransactionStart(false, false), "start");
        for (uint32_t i = 0; i < aCount; ++i)
            Insert(i);
        Check(Cursor->Database()->TransContext()->TransactionCommit(), "commit");
    }
};

// Reads on the table "bulk" in k order.
struct OursReader : OursTable
{
    // Kept apart from Record, because each read overwrites Record while the search key must hold
    // only what Find puts there.
    PqmByteArray Key = nullptr;

    explicit OursReader(TqmAbstractDatabase* aDb) : OursTable(aDb, u"bulk")
    {
        // The base opens the cursor without naming an index. This switch is what makes SetToKey
        // compare k and Scan run in k order.
        Check(Cursor->SwitchToIndex(u"ByK", -1, false), "index");
        Key = Cursor->RecordBufferAlloc();
        Cursor->RecordBufferClear(Key);
    }
    // Runs before the base destructor, so the cursor that must take the buffer back is still
    // alive.
    ~OursReader() { Cursor->RecordBufferFree(Key); }

    void Find(int32_t aK, Sum& aSum)
    {
        // Only field 1 is set, since the search uses one key field. SetToKey positions the cursor
        // at the first equal entry, and the following RecordGetNext is what delivers that record.
        // A key without a record ends the program.
        Cursor->SetFieldByIndexAsVariant(Key, 1, Variant(aK));
        Check(Cursor->SetToKey(skaEqualFirst, 1, 0, false, Key), "find");
        Check(Cursor->RecordGetNext(qmltNoLock, Record), "read");
        Decode(aSum);
    }
    void Scan(Sum& aSum)
    {
        Cursor->SetToBegin();
        while (Cursor->RecordGetNext(qmltNoLock, Record) == 0)
            Decode(aSum);
    }
};

// ---------------------------------------------------------------------------------------------------
// SQLite

struct Lite
{
    sqlite3* Db = nullptr;
    // Prepared once per connection and reused, so parsing and planning are not part of the timed
    // work. Each use has to end in sqlite3_reset before the statement can be bound again.
    sqlite3_stmt* Insert = nullptr;
    sqlite3_stmt* Find = nullptr;
    sqlite3_stmt* Scan = nullptr;
    std::string Path;

    Lite(const std::string& aPath, const char* aMode, bool aCreate) : Path(aPath)
    {
        // Leftovers must go before the open: an old database would make CREATE TABLE fail, and an
        // old log could be replayed into the new file.
        if (aCreate) Remove();
        // The open below asks for the VFS by its name "counting", so it has to be registered
        // first. Syncs made through it feed the per-commit figures in Durable.
        bench::TSqliteSyncCounter::Register();
        if (sqlite3_open_v2(aPath.c_str(), &Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "counting") !=
            SQLITE_OK)
            Fail("sqlite open", 0);
        SqliteExec(Db, std::string("PRAGMA journal_mode=") + aMode);
        SqliteExec(Db, "PRAGMA synchronous=FULL");
        // A negative cache_size is in KiB, not pages: 262144 KiB is 256 MB, whatever the page
        // size.
        SqliteExec(Db, "PRAGMA cache_size=-262144");
        if (aCreate)
        {
            SqliteExec(Db, "CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, t TEXT)");
            // Created before any row, so every insert also maintains the index, as on our side.
            // The statements below are prepared after the schema because preparing them needs the
            // table to exist.
            SqliteExec(Db, "CREATE INDEX t_k ON t(k)");
        }
        sqlite3_prepare_v2(Db, "INSERT INTO t VALUES(?1, ?2, ?3)", -1, &Insert, nullptr);
        sqlite3_prepare_v2(Db, "SELECT id, k, t FROM t WHERE k = ?1", -1, &Find, nullptr);
        sqlite3_prepare_v2(Db, "SELECT id, k, t FROM t ORDER BY k", -1, &Scan, nullptr);
    }
    ~Lite()
    {
        // Statements are finalized first, because sqlite3_close refuses to close a connection that
        // still has any.
        sqlite3_finalize(Insert);
        sqlite3_finalize(Find);
        sqlite3_finalize(Scan);
        sqlite3_close(Db);
    }
    Lite(const Lite&) = delete;
    Lite& operator=(const Lite&) = delete;
    void Remove() const
    {
        // The database and the side files of both journal modes; names that do not exist are
        // simply passed over. It is also called on open connections, where it removes only the
        // names, and the data lives until the close.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            std::remove((Path + suffix).c_str());
    }

    // Outside BEGIN, SQLite commits each insert by itself before the step returns, which is what
    // Durable measures. Inside Append the same call only adds to the open transaction.
    void Add(uint32_t i)
    {
        char text[32];
        TextOf(i, text);
        sqlite3_bind_int(Insert, 1, int(i));
        sqlite3_bind_int(Insert, 2, KeyOf(i));
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the statement keeps no pointer into the
        // local buffer after this function returns.
        sqlite3_bind_text(Insert, 3, text, 20, SQLITE_TRANSIENT);
        if (const int rc = sqlite3_step(Insert); rc != SQLITE_DONE) Fail("sqlite insert", uint32_t(rc));
        sqlite3_reset(Insert);
    }
    void Append(uint32_t aCount)
    {
        SqliteExec(Db, "BEGIN");
        for (uint32_t i = 0; i < aCount; ++i)
            Add(i);
        SqliteExec(Db, "COMMIT");
    }
    static void Decode(sqlite3_stmt* aStmt, Sum& aSum)
    {
        const int64_t id = sqlite3_column_int64(aStmt, 0);
        const int64_t k = sqlite3_column_int64(aStmt, 1);
        const unsigned char* t = sqlite3_column_text(aStmt, 2);
        // The length is asked for after sqlite3_column_text, so it is the byte count of the UTF-8
        // form just fetched.
        aSum.Add(id, k, t, size_t(sqlite3_column_bytes(aStmt, 2)));
    }
    void FindOne(int32_t aK, Sum& aSum)
    {
        sqlite3_bind_int(Find, 1, aK);
        // Steps once, as Find on our side reads one record; k is unique in the range KeyOf
        // documents. The reset then ends the statement without looking for a second match.
        if (sqlite3_step(Find) != SQLITE_ROW) Fail("sqlite find", 0);
        Decode(Find, aSum);
        sqlite3_reset(Find);
    }
    void ScanAll(Sum& aSum)
    {
        while (sqlite3_step(Scan) == SQLITE_ROW)
            Decode(Scan, aSum);
        // Rewinds the statement for the next scan and ends its read, which would otherwise stay
        // open.
        sqlite3_reset(Scan);
    }
};

// ---------------------------------------------------------------------------------------------------
// The disk's own rate: 4 KB write + fdatasync at one of 16 places of a file in the folder.

class RawSyncer
{
  public:
    // The folder must end in its separator, since the file name is simply appended.
    explicit RawSyncer(const std::string& aFolder) : fPath(aFolder + "raw.bin"), fBlock(4096, 'x')
    {
        fFd = ::open(fPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fFd < 0) Fail("raw open", 0);
        // All 16 blocks are written and synced up front. Later writes then overwrite existing
        // blocks and never extend the file, so their fdatasync has no new file size to store.
        for (int i = 0; i < 16; ++i)
            if (::pwrite(fFd, fBlock.data(), fBlock.size(), off_t(i) * 4096) != 4096) Fail("raw", 0);
        if (::fdatasync(fFd) != 0) Fail("raw", 0);
    }
    ~RawSyncer()
    {
        ::close(fFd);
        std::remove(fPath.c_str());
    }
    void Write()
    {
        // The first byte changes with each call, so consecutive blocks differ. The count is raised
        // before the offset is taken: the first call writes at 4096, the 15th at 61440 and the
        // 16th wraps to 0.
        fBlock[0] = char(fCount++);
        if (::pwrite(fFd, fBlock.data(), fBlock.size(), off_t(fCount % 16) * 4096) != 4096 ||
            ::fdatasync(fFd) != 0)
            Fail("raw", 0);
    }

  private:
    std::string fPath;
    std::vector<char> fBlock;
    int fFd = -1;
    uint32_t fCount = 0;
};

// ---------------------------------------------------------------------------------------------------
// Reporting

// Operations per call of each contender, for rates in operations per second.
struct Report
{
    // A reference, so the rounds must outlive the report. Every name passed to Rate or Line needs
    // an entry in PerCall, because at() throws for a missing one.
    const bench::TInterleavedRounds& Rounds;
    std::map<std::string, double> PerCall;

    bench::TSpread Rate(const std::string& aName) const
    {
        // The rounds time whole calls; multiplying by the operations per call turns 3 calls of
        // 10000 finds a second into 30000 finds a second.
        std::vector<double> rates = Rounds.Rates(aName);
        for (double& r : rates)
            r *= PerCall.at(aName);
        return bench::Spread(rates);
    }
    void Line(const char* aWhat, const std::string& aOurs, const std::string& aOther, double aTarget) const
    {
        const bench::TSpread a = Rate(aOurs), b = Rate(aOther);
        // The ratio is formed within each round and only then summarized, so a slow spell of the
        // disk that hits both sides of a round largely cancels out. The medians of the two rates
        // need not divide to the median printed here.
        std::vector<double> ratios = Rounds.Ratios(aOurs, aOther);
        for (double& r : ratios)
            r *= PerCall.at(aOurs) / PerCall.at(aOther);
        const bench::TSpread q = bench::Spread(ratios);
        char verdict[48] = "(beside, no target)";
        // The median ratio decides the verdict: with a target of 0.4 a median of 0.43 prints
        // "target 0.40 met". A target of 0 keeps the "beside" text.
        if (aTarget > 0)
            std::snprintf(verdict, sizeof verdict, "target %.2f %s", aTarget,
                          q.Median >= aTarget ? "met" : "missed");
        std::printf("  %-34s %-9s %s/s  %-12s %s/s  ratio %s  %s\n", aWhat, aOurs.c_str(),
                    bench::SpreadText(a).c_str(), aOther.c_str(), bench::SpreadText(b).c_str(),
                    bench::SpreadText(q, "%.2f").c_str(), verdict);
    }
};

void Equal(const char* aWhat, const Sum& aOurs, const Sum& aLite)
{
    if (aOurs == aLite) return;
    std::fprintf(stderr, "%s: results differ (ours %llu rows, SQLite %llu rows)\n", aWhat,
                 (unsigned long long)aOurs.Rows, (unsigned long long)aLite.Rows);
    std::exit(1);
}

// The seed depends only on the batch number, so both sides can be given identical keys. Keys are
// drawn from ids below aRecords, so each one exists as long as that many rows were appended;
// repeats are possible. aRecords must not be 0 when keys are requested.
std::vector<int32_t> FindKeys(uint64_t aBatch, uint32_t aCount, uint32_t aRecords)
{
    std::mt19937 random(uint32_t(aBatch) + 7);
    std::vector<int32_t> keys(aCount);
    for (int32_t& k : keys)
        k = KeyOf(random() % aRecords);
    return keys;
}

// Deletes plain files only and does not descend into directories. It is called after a workload
// has returned, when its engine and connections are closed.
void ClearFolder(const std::u16string& aFolder)
{
    for (const FileInfo& entry : DefaultFileSystem().ListDirectory(aFolder))
        if (!entry.IsDirectory) DefaultFileSystem().DeleteFile(aFolder + entry.Name);
}

// ---------------------------------------------------------------------------------------------------
// Reads and appends at one size

void Bulk(const std::u16string& aFolder, const Options& aOptions, uint32_t aRecords)
{
    const std::string folder8 = Utf16ToUtf8(aFolder);
    Ours ours(aFolder);
    TqmAbstractDatabase* db = ours.Databases[0];
    Ours::Build(db, u"bulk");
    {
        // The filling cursor gets its own scope, so it is closed before the reader is opened.
        OursTable fill(db, u"bulk");
        fill.Append(aRecords);
    }
    Lite lite(folder8 + "bulk.db", "WAL", true);
    lite.Append(aRecords);
    OursReader reader(db);
    // Bytes of the table files (ours: the table's own files; SQLite: its database, log folded in).
    SqliteExec(lite.Db, "PRAGMA wal_checkpoint(TRUNCATE)");
    uint64_t oursBytes = 0, liteBytes = 0;
    // SQLite's side counts bulk.db alone. Ours is every other file beginning with "bulk.", and the
    // second test keeps names such as bulk.db-wal and bulk.db-shm out of both totals.
    for (const FileInfo& entry : DefaultFileSystem().ListDirectory(aFolder))
        if (entry.Name == u"bulk.db")
            liteBytes += entry.Size;
        else if (entry.Name.rfind(u"bulk.", 0) == 0 && entry.Name.rfind(u"bulk.db", 0) != 0)
            oursBytes += entry.Size;

    // The same results before anything is timed.
    Sum scanOurs, scanLite, findOurs, findLite;
    reader.Scan(scanOurs);
    SqliteExec(lite.Db, "BEGIN");
    lite.ScanAll(scanLite);
    SqliteExec(lite.Db, "COMMIT");
    Equal("scan", scanOurs, scanLite);
    // Two scans that stop early at the same row would compare equal, so the count is also held
    // against the number appended.
    if (scanOurs.Rows != aRecords) Fail("scan count", uint32_t(scanOurs.Rows));
    for (int32_t k : FindKeys(0, aOptions.Finds, aRecords))
        reader.Find(k, findOurs), lite.FindOne(k, findLite);
    Equal("finds", findOurs, findLite);

    bench::TInterleavedRounds rounds;
    Report report{rounds, {}};
    // Collects the values of all timed reads, which gives them a use; the test at the end of Bulk
    // fails if nothing was read.
    Sum sink;
    // Finds: the same keys on both sides in the same round.
    std::vector<int32_t> keys;
    uint64_t keysFor = ~0ull;
    auto keysOf = [&](uint64_t aBatch) -> const std::vector<int32_t>&
    {
        // Holds the latest batch, so the second side of a round gets the same vector. The +1 keeps
        // the timed batches away from batch 0, used for the check above, and the initial all-ones
        // value marks that no batch has been made.
        if (keysFor != aBatch) keys = FindKeys(aBatch + 1, aOptions.Finds, aRecords), keysFor = aBatch;
        return keys;
    };
    rounds.Add("ours find",
               [&](uint64_t b)
               {
                   for (int32_t k : keysOf(b))
                       reader.Find(k, sink);
               });
    rounds.Add("SQLite find",
               [&](uint64_t b)
               {
                   SqliteExec(lite.Db, "BEGIN");
                   for (int32_t k : keysOf(b))
                       lite.FindOne(k, sink);
                   SqliteExec(lite.Db, "COMMIT");
               });
    rounds.Add("ours scan", [&](uint64_t) { reader.Scan(sink); });
    rounds.Add("SQLite scan",
               [&](uint64_t)
               {
                   SqliteExec(lite.Db, "BEGIN");
                   lite.ScanAll(sink);
                   SqliteExec(lite.Db, "COMMIT");
               });
    report.PerCall["ours find"] = report.PerCall["SQLite find"] = aOptions.Finds;
    report.PerCall["ours scan"] = report.PerCall["SQLite scan"] = aRecords;

    // Appends: a fresh table each round, made untimed.
    std::unique_ptr<OursTable> appendOurs;
    std::unique_ptr<Lite> appendLite;
    std::u16string appendName;
    rounds.Add(
        "ours append", [&](uint64_t) { appendOurs->Append(aRecords); },
        [&](uint64_t b)
        {
            // The cursor is released before its table is deleted. appendName still holds the
            // previous round's name here, so it may change only after the delete.
            if (appendOurs) appendOurs.reset(), Check(db->TableDelete(appendName, u""), "delete");
            appendName = u"a" + IntToStr(int64_t(b));
            Ours::Build(db, appendName);
            appendOurs = std::make_unique<OursTable>(db, appendName);
        });
    rounds.Add(
        "SQLite append", [&](uint64_t) { appendLite->Append(aRecords); },
        [&](uint64_t)
        {
            // The old connection is closed before the new one is made. Assigning directly would
            // construct the new connection on the same path while the old one was still open.
            if (appendLite) appendLite->Remove(), appendLite.reset();
            appendLite = std::make_unique<Lite>(folder8 + "append.db", "WAL", true);
        });
    report.PerCall["ours append"] = report.PerCall["SQLite append"] = aRecords;

    rounds.Run(aOptions.Rounds, 1);
    std::printf("%u rows, %d rounds (rates min / median / max; ratio ours / SQLite per round)\n", aRecords,
                aOptions.Rounds);
    report.Line("appends in one transaction", "ours append", "SQLite append", 1.0);
    report.Line("finds by secondary key", "ours find", "SQLite find", 1.0);
    report.Line("scan in key order", "ours scan", "SQLite scan", 1.0);
    std::printf("  bytes on disk: ours %llu, SQLite %llu (ratio %.2f); peak memory not measured here (both "
                "sides share the process)\n",
                (unsigned long long)oursBytes, (unsigned long long)liteBytes,
                liteBytes ? double(oursBytes) / double(liteBytes) : 0.0);
    // Only names are removed here; the connections themselves close when the function returns. Our
    // last append table stays until main clears the folder.
    if (appendLite) appendLite->Remove();
    lite.Remove();
    if (sink.Rows == 0) Fail("sink", 0);
}

// ---------------------------------------------------------------------------------------------------
// Durable single-record transactions

void Durable(const std::u16string& aFolder, const Options& aOptions)
{
    const std::string folder8 = Utf16ToUtf8(aFolder);
    Ours ours(aFolder);
    std::vector<std::unique_ptr<OursTable>> oursTables;
    std::vector<std::unique_ptr<Lite>> walFiles;
    // Number 0 serves the single-session contenders and 1 to 4 one thread each, so no cursor,
    // connection or statement is shared between threads.
    for (int s = 0; s < 5; ++s)
    {
        const std::u16string name = u"d" + IntToStr(int64_t(s));
        Ours::Build(ours.Databases[size_t(s)], name);
        oursTables.push_back(std::make_unique<OursTable>(ours.Databases[size_t(s)], name));
        walFiles.push_back(std::make_unique<Lite>(folder8 + "wal" + std::to_string(s) + ".db", "WAL", true));
    }
    Lite rollback(folder8 + "rollback.db", "DELETE", true);
    RawSyncer raw(folder8);

    const uint32_t txns = aOptions.Txns;
    std::map<std::string, uint64_t> syncs;
    // Wraps a contender so that the syncs made during its call are added under its name. The
    // counters cover the whole process, so this is right only while contenders run one at a time.
    auto counted = [&](const std::string& aName, bool aOurs, auto aWork)
    {
        // Name, flag and work are captured by value because the parameters are gone once counted
        // returns. The sums are updated after aWork is back, with any threads joined, so the map
        // is touched by one thread.
        return [&, aName, aOurs, aWork](uint64_t b)
        {
            const uint64_t before = aOurs ? gCounting->Syncs.load() : bench::TSqliteSyncCounter::Syncs();
            aWork(b);
            syncs[aName] += (aOurs ? gCounting->Syncs.load() : bench::TSqliteSyncCounter::Syncs()) - before;
        };
    };
    // Four sessions, one thread each, the batch split between them.
    auto four = [&](auto aInsert)
    {
        return [&, aInsert](uint64_t b)
        {
            std::vector<std::thread> threads;
            for (uint32_t s = 1; s <= 4; ++s)
                threads.emplace_back(
                    [&, s, b]
                    {
                        // Ids begin at b * txns, so rounds do not collide. With 50 transactions
                        // each thread inserts 12 rows: ids 50 to 61 in batch 1 and 100 to 111 in
                        // batch 2.
                        for (uint32_t i = 0; i < txns / 4; ++i)
                            aInsert(s, uint32_t(b * txns + i));
                    });
            for (std::thread& t : threads)
                t.join();
        };
    };
    bench::TInterleavedRounds rounds;
    rounds.Add("ours 1", counted("ours 1", true,
                                 [&](uint64_t b)
                                 {
                                     for (uint32_t i = 0; i < txns; ++i)
                                         oursTables[0]->Insert(uint32_t(b * txns + i));
                                 }));
    rounds.Add("WAL 1", counted("WAL 1", false,
                                [&](uint64_t b)
                                {
                                    for (uint32_t i = 0; i < txns; ++i)
                                        walFiles[0]->Add(uint32_t(b * txns + i));
                                }));
    rounds.Add("rollback 1", counted("rollback 1", false,
                                     [&](uint64_t b)
                                     {
                                         for (uint32_t i = 0; i < txns; ++i)
                                             rollback.Add(uint32_t(b * txns + i));
                                     }));
    rounds.Add("raw",
               [&](uint64_t)
               {
                   for (uint32_t i = 0; i < txns; ++i)
                       raw.Write();
               });
    rounds.Add("ours 4",
               counted("ours 4", true, four([&](uint32_t s, uint32_t i) { oursTables[s]->Insert(i); })));
    rounds.Add("WAL 4", counted("WAL 4", false, four([&](uint32_t s, uint32_t i) { walFiles[s]->Add(i); })));
    rounds.Run(aOptions.Rounds, 1);

    Report report{rounds, {}};
    for (const char* name : {"ours 1", "WAL 1", "rollback 1", "raw"})
        report.PerCall[name] = txns;
    // The integer division drops the remainder: 50 transactions make 4 * 12 = 48 per round, not
    // 50. The rate has to use what the threads really insert.
    report.PerCall["ours 4"] = report.PerCall["WAL 4"] = 4 * (txns / 4);
    std::printf("durable 1-record transactions, %u per contender per round, %d rounds\n", txns,
                aOptions.Rounds);
    report.Line("one session vs raw write+sync", "ours 1", "raw", 0.4);
    report.Line("one session vs SQLite WAL", "ours 1", "WAL 1", 0.0);
    report.Line("one session vs SQLite rollback", "ours 1", "rollback 1", 0.0);
    report.Line("SQLite WAL vs raw write+sync", "WAL 1", "raw", 0.0);
    report.Line("four sessions, four files", "ours 4", "WAL 4", 0.5);
    // With 20 rounds of 50 this is 1000 commits; the four-session figures below divide by 20 * 4 *
    // 12 = 960 for the same reason as above.
    const double commits = double(aOptions.Rounds) * txns;
    std::printf("  syncs per commit: ours %.2f (four sessions %.2f), SQLite WAL %.2f (four files %.2f), "
                "rollback %.2f\n",
                syncs["ours 1"] / commits, syncs["ours 4"] / (aOptions.Rounds * 4.0 * (txns / 4)),
                syncs["WAL 1"] / commits, syncs["WAL 4"] / (aOptions.Rounds * 4.0 * (txns / 4)),
                syncs["rollback 1"] / commits);
    oursTables.clear();
    for (auto& file : walFiles)
        file->Remove();
    rollback.Remove();
}

// ---------------------------------------------------------------------------------------------------
// A fixed, cached workload for callgrind: the Cg* functions' inclusive costs over their counts.

[[gnu::noinline]] void CgOursFind(OursReader& aReader, const std::vector<int32_t>& aKeys, Sum& aSum)
{
    for (int32_t k : aKeys)
        aReader.Find(k, aSum);
}
[[gnu::noinline]] void CgLiteFind(Lite& aLite, const std::vector<int32_t>& aKeys, Sum& aSum)
{
    // One read transaction around the batch, as in the timed finds. Its small fixed cost is part
    // of this function's total.
    SqliteExec(aLite.Db, "BEGIN");
    for (int32_t k : aKeys)
        aLite.FindOne(k, aSum);
    SqliteExec(aLite.Db, "COMMIT");
}
[[gnu::noinline]] void CgOursScan(OursReader& aReader, Sum& aSum)
{
    aReader.Scan(aSum);
}
[[gnu::noinline]] void CgLiteScan(Lite& aLite, Sum& aSum)
{
    SqliteExec(aLite.Db, "BEGIN");
    aLite.ScanAll(aSum);
    SqliteExec(aLite.Db, "COMMIT");
}
// Inserts in one open transaction, its commit outside the measured function.
[[gnu::noinline]] void CgOursInsert(OursTable& aTable, uint32_t aFrom, uint32_t aCount)
{
    for (uint32_t i = aFrom; i < aFrom + aCount; ++i)
        aTable.Insert(i);
}
// The caller holds the transaction open; without it every insert would commit and the commits
// would dominate the count. aFrom must lie past the ids already present.
[[gnu::noinline]] void CgLiteInsert(Lite& aLite, uint32_t aFrom, uint32_t aCount)
{
    for (uint32_t i = aFrom; i < aFrom + aCount; ++i)
        aLite.Add(i);
}

// Ours alone appending aRecords into a fresh table aTimes, for a profiler.
void ProfileAppends(const std::u16string& aFolder, uint32_t aRecords, uint32_t aTimes)
{
    Ours ours(aFolder);
    TqmAbstractDatabase* db = ours.Databases[0];
    for (uint32_t t = 0; t < aTimes; ++t)
    {
        const std::u16string name = u"p" + IntToStr(int64_t(t));
        Ours::Build(db, name);
        {
            // The scope closes the cursor before the table is deleted. Each pass builds a new
            // table, so ids can start at 0 again.
            OursTable table(db, name);
            Check(db->TransContext()->TransactionStart(false, false), "start");
            CgOursInsert(table, 0, aRecords);
            Check(db->TransContext()->TransactionCommit(), "commit");
        }
        Check(db->TableDelete(name, u""), "delete");
    }
    std::printf("profile: %u appends of %u rows\n", aTimes, aRecords);
}

// The bytes this process has handed to write calls so far.
uint64_t WrittenBytes()
{
    uint64_t bytes = 0;
    if (FILE* io = std::fopen("/proc/self/io", "r"))
    {
        char line[128];
        // Looks for the "wchar:" line, the count of bytes passed to write calls, whether or not
        // they have reached the disk. It covers the whole process. If the file cannot be opened
        // the result is 0, and a difference of two readings is then 0 too.
        while (std::fgets(line, sizeof line, io))
            if (std::sscanf(line, "wchar: %lu", &bytes) == 1) break;
        std::fclose(io);
    }
    return bytes;
}

// One session's one-record transactions alone, in batches alternating with the raw write + sync.
void ProfileDurable(const std::u16string& aFolder, uint32_t aCommits)
{
    constexpr uint32_t cBatch = 20;
    Ours ours(aFolder);
    Ours::Build(ours.Databases[0], u"d0");
    RawSyncer raw(Utf16ToUtf8(aFolder));
    std::vector<double> ratios, oursRates, rawRates, oursMicros, rawMicros;
    uint64_t syncs = 0, bytes = 0;
    {
        OursTable table(ours.Databases[0], u"d0");
        // An untimed first batch, so that the measured commits go into a table that already holds
        // rows.
        for (uint32_t i = 0; i < cBatch; ++i)
            table.Insert(i);
        using Clock = std::chrono::steady_clock;
        // The count is rounded up to whole batches: 50 commits give done = 20, 40 and 60, which is
        // 60 commits with ids 20 to 79. For that reason the totals below are derived from the
        // number of batches, not from aCommits.
        for (uint32_t done = cBatch; done < aCommits + cBatch; done += cBatch)
        {
            const uint64_t syncsBefore = gCounting->Syncs.load(), bytesBefore = WrittenBytes();
            const auto t0 = Clock::now();
            auto last = t0;
            for (uint32_t i = 0; i < cBatch; ++i)
            {
                table.Insert(done + i);
                const auto now = Clock::now();
                // Each sample runs from the end of the previous one, so one clock reading per
                // commit is enough.
                oursMicros.push_back(std::chrono::duration<double, std::micro>(now - last).count());
                last = now;
            }
            const auto t1 = Clock::now();
            // Both counters are read before the raw writes begin, because those would add their
            // own 4096 bytes each to the process total.
            syncs += gCounting->Syncs.load() - syncsBefore;
            bytes += WrittenBytes() - bytesBefore;
            last = t1;
            for (uint32_t i = 0; i < cBatch; ++i)
            {
                raw.Write();
                const auto now = Clock::now();
                rawMicros.push_back(std::chrono::duration<double, std::micro>(now - last).count());
                last = now;
            }
            const auto t2 = Clock::now();
            const double oursRate = cBatch / std::chrono::duration<double>(t1 - t0).count();
            const double rawRate = cBatch / std::chrono::duration<double>(t2 - t1).count();
            oursRates.push_back(oursRate);
            rawRates.push_back(rawRate);
            // Neighbouring batches meet similar disk conditions, so the ratio is taken per pair
            // and not from overall averages.
            ratios.push_back(oursRate / rawRate);
        }
    }
    const double commits = double(ratios.size()) * cBatch;
    std::printf("profile: %.0f one-record transactions, one session, batches of %u alternating with the raw "
                "4 KB write + fdatasync\n  ours %s/s, raw %s/s, ratio per batch %s\n  %.2f syncs and %.0f "
                "bytes written per commit\n",
                commits, cBatch, bench::SpreadText(bench::Spread(oursRates)).c_str(),
                bench::SpreadText(bench::Spread(rawRates)).c_str(),
                bench::SpreadText(bench::Spread(ratios), "%.2f").c_str(), double(syncs) / commits,
                double(bytes) / commits);
    // On a shared disk most syncs wait for other writers; the low quantiles show a commit's own cost.
    auto quantiles = [](std::vector<double> aMicros)
    {
        // Sorts its own copy and picks by index: 60 samples give positions 6, 15 and 30. There
        // must be at least one sample; main calls this only for a nonzero count, which yields at
        // least one batch of 20.
        std::sort(aMicros.begin(), aMicros.end());
        char text[64];
        std::snprintf(text, sizeof text, "%.0f / %.0f / %.0f", aMicros[aMicros.size() / 10],
                      aMicros[aMicros.size() / 4], aMicros[aMicros.size() / 2]);
        return std::string(text);
    };
    std::printf("  microseconds per commit p10 / p25 / median: ours %s, raw %s\n",
                quantiles(oursMicros).c_str(), quantiles(rawMicros).c_str());
}

void Callgrind(const std::u16string& aFolder, uint32_t aRecords)
{
    const std::string folder8 = Utf16ToUtf8(aFolder);
    Ours ours(aFolder);
    TqmAbstractDatabase* db = ours.Databases[0];
    Ours::Build(db, u"bulk");
    Lite lite(folder8 + "bulk.db", "WAL", true);
    {
        OursTable fill(db, u"bulk");
        // The base rows go in through Append, not the Cg* functions, so that filling the tables
        // does not count as measured inserts.
        fill.Append(aRecords);
        lite.Append(aRecords);
        // Inserts after the table's first rows, before the commit.
        const uint32_t more = aRecords / 10;
        Check(db->TransContext()->TransactionStart(false, false), "start");
        CgOursInsert(fill, aRecords, more);
        Check(db->TransContext()->TransactionCommit(), "commit");
        SqliteExec(lite.Db, "BEGIN");
        CgLiteInsert(lite, aRecords, more);
        SqliteExec(lite.Db, "COMMIT");
        // From here on the count includes the extra rows, so the keys below are drawn from old and
        // new ids alike.
        aRecords += more;
    }
    OursReader reader(db);
    Sum warmOurs, warmLite, ours1, lite1, ours2, lite2;
    // Unmeasured scans bring both tables into the caches first; their sums are not compared. They
    // bypass the Cg* functions, whose totals would otherwise include the warm-up.
    reader.Scan(warmOurs);
    SqliteExec(lite.Db, "BEGIN");
    lite.ScanAll(warmLite);
    SqliteExec(lite.Db, "COMMIT");
    const std::vector<int32_t> keys = FindKeys(1, 10000, aRecords);
    CgOursFind(reader, keys, ours1);
    CgLiteFind(lite, keys, lite1);
    CgOursScan(reader, ours2);
    CgLiteScan(lite, lite2);
    Equal("finds", ours1, lite1);
    Equal("scan", ours2, lite2);
    // Dividing the enlarged count by 11 gives back the number of inserts: 1005 rows gain 100 and
    // become 1105, and 1105 / 11 is 100. This holds for any start, as the remainder left over from
    // the division by 10 is below 11.
    std::printf("callgrind workload: %u rows; Cg*Insert %u inserts, Cg*Find %zu finds, Cg*Scan %u rows "
                "\n",
                aRecords, aRecords / 11, keys.size(), aRecords);
    lite.Remove();
}

Options ParseOptions(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        // Returns the text after the prefix, or null when the argument is a different one.
        // Arguments that match nothing are ignored.
        auto value = [&](const char* aName) -> const char*
        { return a.rfind(aName, 0) == 0 ? a.c_str() + std::strlen(aName) : nullptr; };
        if (const char* v = value("--sizes="))
        {
            // The list replaces the defaults and also drops a size that an earlier --large added,
            // so --large has to follow --sizes. atol stops at each comma and the loop resumes
            // behind it: "10000,100000" gives two entries.
            o.Sizes.clear();
            for (const char* p = v; *p;
                 p = std::strchr(p, ',') ? std::strchr(p, ',') + 1 : p + std::strlen(p))
                o.Sizes.push_back(uint32_t(std::atol(p)));
        }
        if (a == "--large") o.Sizes.push_back(1000000);
        if (const char* v = value("--finds=")) o.Finds = uint32_t(std::atol(v));
        // At least 4, so that each of the four threads gets a transaction and the four-session
        // counts used as divisors are not 0.
        if (const char* v = value("--txns=")) o.Txns = std::max<uint32_t>(4, uint32_t(std::atol(v)));
        if (const char* v = value("--rounds=")) o.Rounds = std::max(1, std::atoi(v));
        if (const char* v = value("--callgrind=")) o.Callgrind = uint32_t(std::atol(v));
        if (const char* v = value("--profile-appends=")) o.ProfileAppends = uint32_t(std::atol(v));
        if (const char* v = value("--profile-durable=")) o.ProfileDurable = uint32_t(std::atol(v));
    }
    return o;
}

} // namespace

int main(int argc, char** argv)
{
    const Options o = ParseOptions(argc, argv);
    const std::string folder8 = bench::BenchFolder("qm_tablebench_");
    const std::u16string folder = Utf8ToUtf16(folder8);
    DefaultFileSystem().CreateDirectory(folder);
    // Wraps the file system that is the default at this moment, so it must be built before the
    // scope below installs it as the default. Reverse destruction then ends the scope before the
    // wrapper goes.
    CountingFileSystem counting(DefaultFileSystem());
    ScopedDefaultFileSystem scope(counting);
    gCounting = &counting;
    // Started after the counting file system is in place and stopped only after every workload has
    // destroyed its engine.
    qmStartEngineUnits();
    std::printf("files in %s; SQLite %s: id INTEGER PRIMARY KEY, index on k, WAL, synchronous=FULL, "
                "cache_size 256 MB = our buffer budget\n",
                folder8.c_str(), sqlite3_libversion());
    if (o.ProfileAppends)
        ProfileAppends(folder, o.Sizes.front(), o.ProfileAppends);
    else if (o.ProfileDurable)
        ProfileDurable(folder, o.ProfileDurable);
    else if (o.Callgrind)
        Callgrind(folder, o.Callgrind);
    else
    {
        // Every size uses the same table and file names, so the folder is emptied between runs.
        // Durable then also starts in an empty folder.
        for (uint32_t size : o.Sizes)
        {
            Bulk(folder, o, size);
            ClearFolder(folder);
        }
        Durable(folder, o);
    }
    // rmdir removes only an empty directory, so the files have to be deleted first.
    ClearFolder(folder);
    qmStopEngineUnits();
    ::rmdir(folder8.c_str());
    return 0;
}
