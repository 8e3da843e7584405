// A table of (integer key, 20-character text, double) with a secondary index on the key, through the
// static record engine and the B*-tree index, against SQLite (prepared statements, one transaction,
// the same index, rollback journal with synchronous=FULL, the same page cache budget, the same
// folder): the inserts with the index in place, random point lookups by the key (record read
// included), a full scan in key order (records included), and the index built again over the whole
// table (bulk build against CREATE INDEX). Each round runs both sides, in turn and in alternating
// order, each in a child process of its own so that its peak memory is its own; the summary gives
// min/median/max of every phase and the ratios of the medians (ours over SQLite's rate).
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//       -DQM_BUILD_TESTS=OFF -DQM_BUILD_APP=OFF
//   cmake --build build/release --target bench_IndexEngineBench
//   build/release/bench/bench_IndexEngineBench [--records=N] [--lookups=N] [--rounds=N] [--cache=MB]
//       [--only=ours|sqlite] [--sqlite-journal=delete|wal]
//
// SQLite's rollback journal with synchronous=FULL is its fastest durable setting for this work; WAL with
// synchronous=NORMAL (--sqlite-journal=wal) inserts and looks up more slowly here.
//
// The folder is $TMPDIR (else /tmp); point TMPDIR at the disk to measure.

#include "BenchTableFile.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "storage/qmsdKeyEngineComp.h"
#include "storage/qmseIndexEngineStaticKeyBstarTree.h"
#include "storage/qmseRecordEngineStatic.h"
#include "storage/qmseServerDataDict.h"
#include "storage/qmseStreamEngineSimple.h"
#include "storage/qmsrIndexEngineBase.h"
#include "storage/qmsrStorageUnits.h"
#include "storage/qmsrTimeoutHandling.h"

#include "platform/Variant.h"
#include "platform/WideStrings.h"

#include <sqlite3.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{

using namespace qm;

// Both sides receive the same Options, so record count, lookup count and cache size match by
// construction. Records is also the modulus for picking lookup keys, which is why ParseOptions
// keeps it at 1 or more.
struct Options
{
    uint32_t Records = 1000000;
    uint32_t Lookups = 100000;
    int Rounds = 5;
    int CacheMB = 64;
    int Sides = 3; // 1 ours, 2 SQLite, 3 both
    bool SqliteWal = false;
};

// The values index cPhaseNames, cTargets, Result::Seconds and the per-phase arrays in main. A new
// phase goes before phCount, and those tables must be extended in the same order.
enum Phase
{
    phInsert,
    phLookup,
    phScan,
    phBuild,
    phCount
};
const char* const cPhaseNames[phCount] = {"inserts", "point lookups", "scan in key order", "index build"};
// Lowest acceptable median of our rate divided by SQLite's, in Phase order. With 1.5 for lookups,
// 300000 rows per second against 200000 just meets the target.
const double cTargets[phCount] = {1.0, 1.5, 1.0, 1.0};

// What a child sends back: seconds per phase, a checksum of what it read, the files' size.
struct Result
{
    // The child writes this struct to a pipe as raw bytes and the parent reads it back the same
    // way, so it must stay trivially copyable. A string, vector or pointer member would carry an
    // address that means nothing in the parent.
    double Seconds[phCount] = {};
    double Checksum = 0;
    uint64_t FileBytes = 0;
    bool Ok = false;
};

// Record i: a key from a bijection of the 32-bit numbers (all different, in no order), a text of 20
// characters and a double.
int32_t KeyOf(uint32_t i)
{
    // The multiplier is odd, so multiplying modulo 2^32 never maps two values of i to the same
    // key. The cast then makes the upper half negative: i = 1 gives 2654435761, stored as
    // -1640531535, and i = 2 wraps to 1013904226.
    return int32_t(i * 2654435761u);
}
void TextOf(uint32_t i, char* aText)
{
    char digits[32];
    // Four characters of prefix and 16 zero-padded digits make exactly 20, since a uint32_t needs
    // at most 10 digits. The copy below leaves out the terminator, so callers must provide 20
    // bytes and pass the length on or terminate the text themselves.
    std::snprintf(digits, sizeof digits, "row-%016u", i);
    std::memcpy(aText, digits, 20);
}
double DoubleOf(uint32_t i)
{
    return double(i) * 0.5;
}

double Since(std::chrono::steady_clock::time_point aStart)
{
    // The steady clock is monotonic, so a change of the system time during a phase cannot distort
    // the measured seconds.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - aStart).count();
}

uint64_t FileBytes(const std::string& aPath)
{
    struct stat st
    {
    };
    // A path that cannot be examined counts as 0 bytes and does not end the run.
    return stat(aPath.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// ---------------------------------------------------------------------------------------------------
// Ours

struct FreeObject
{
    void operator()(TqmObject* aObject) const { qmFree(aObject); }
};
// Objects obtained from qmNew or from the engines' factory functions go back through qmFree, so a
// plain unique_ptr with its default delete must not be used for them.
template <class T> using Owned = std::unique_ptr<T, FreeObject>;
using Txn = bench::TBenchTransaction;

// Offers the same Insert, Lookup, Scan, DropIndex and BuildIndex calls as SqliteTable, which is
// all that RunPhases relies on. Insert has to run first, because the other phases expect records 0
// to Records - 1 to be present and throw on a missing key or a wrong count.
class OurTable
{
  public:
    OurTable(const std::string& aFolder8, int aCacheMB)
    {
        const std::u16string folder = Utf8ToUtf16(aFolder8);
        fBm = qmNew<TqmBufferManager>(folder);
        fBm->SetMaxRAM(aCacheMB);
        fName = folder + u"bench.qm1";

        fDict.reset(qmNew<TqmServerDataDict>());
        // The order of these calls fixes the field numbers used from here on: 0 is the key, 1 the
        // text, 2 the double. The index's key part, the offsets below and the Variant calls all
        // refer to fields by these numbers.
        TqmFieldsDescriptor* fields = fDict->FieldsDescriptor();
        fields->AddField(u"k", u"", qmtInt32, 0, 0, false);
        fields->AddField(u"t", u"", qmtNullString, 20, 0, false);
        fields->AddField(u"d", u"", qmtDouble, 0, 0, false);
        static_cast<TqmCompKeyDescriptor*>(
            fDict->IndicesDescriptor()->AddIndex(u"ByK", 0, idAll)->KeyDescriptor())
            ->Add(0);
        // The check chooses the block size the file is made with.
        fDict->CheckValid(true);

        fFile = TqmBaseFile::Alloc(true, fName, fBm);
        fFile->fiBlockSize = fDict->FilesDescriptor()->FileDescriptor(0)->BlockSize();
        fFile->fiStreamEngineName = u"sy3fPpxucqv";
        fFile->fiQumraVersion = qmEngineVersion;
        fFile->OpenFile(omReadWrite, smExclusive, false, true);
        fAccess.reset(qmNew<TqmBlockAccess>(fFile, nullptr, u"bench", 0));
        // One transaction covers the header, the creation of the engines and the dictionary, so
        // the single Commit below completes the new file's structure before any record is added.
        Txn trans(fBm);
        fFile->AddHeader(&trans, {}, qmSignatureV2);
        Owned<TqmBaseStreamEngine> streams(
            TqmBaseStreamEngine::CreateEngine(fDict.get(), fAccess.get(), &trans));
        fRecords.reset(TqmBaseRecordEngine::CreateEngine(fDict.get(), {fAccess.get()}, &trans));
        fIndices.reset(
            TqmBaseIndicesEngine::CreateEngine(fDict.get(), {fAccess.get()}, fRecords.get(), &trans));
        fDict->WriteToFile(streams.get(), &trans, qmEngineVersion);
        trans.Commit();

        // Index 0 is the dictionary's own order by reference number.
        for (int32_t i = 0; i < fIndices->IndexCount(); ++i)
            if (fIndices->biseGetIndex(i)->IndexName() == u"ByK") fIndex = fIndices->biseGetIndex(i);
        if (!fIndex) throw Exception(u"no index ByK");
        TqmFieldsDescriptor* f = fDict->FieldsDescriptor();
        // The offsets let FillRecord and Sum copy values directly to and from the record buffer.
        // The timed loops thus avoid a Variant conversion per field, and CheckLayout confirms that
        // the shortcut yields the same bytes.
        fKeyAt = size_t(f->FieldDescriptor(0)->Offset());
        fTextAt = size_t(f->FieldDescriptor(1)->Offset());
        fDoubleAt = size_t(f->FieldDescriptor(2)->Offset());
        fRecord.resize(size_t(f->RecordLength()));
        // Every field present; the loop below writes the values into their places.
        f->InitRecord(fRecord.data());
        f->fsdSetFieldByIndexAsVariant(fRecord.data(), 0, Variant(int32_t(0)));
        f->fsdSetFieldByIndexAsVariant(fRecord.data(), 1, Variant(std::string(20, 'x')));
        f->fsdSetFieldByIndexAsVariant(fRecord.data(), 2, Variant(0.0));
        CheckLayout();
    }

    ~OurTable()
    {
        // The order matters: the engines were created on top of the block access and the
        // dictionary, and these in turn depend on the file and the buffer manager. Left to the
        // members' own destructors, the engines would go only after this body had already freed
        // fFile and fBm.
        fIndices.reset();
        fRecords.reset();
        fAccess.reset();
        fDict.reset();
        fBm->RemoveFile(fFile);
        fFile->CloseFile();
        qmFree(fFile);
        qmFree(fBm);
    }

    void Insert(uint32_t aCount)
    {
        // The commit is inside the method and therefore inside the measured time, as it is in
        // SqliteTable::Insert. A refused key throws before Commit, so the phase is never reported
        // as a partial success.
        Txn trans(fBm);
        for (uint32_t i = 0; i < aCount; ++i)
        {
            FillRecord(i);
            int64_t ref = 0;
            // AddRecord sets ref to the new record's reference number, which InsertKeys needs to
            // tie the index entry to the record. The record must therefore be added before its
            // key.
            fRecords->AddRecord(&trans, ref, fRecord.data());
            if (fIndices->InsertKeys(&trans, ref, fRecord.data(), nullptr) != 0)
                throw Exception(u"key refused");
        }
        trans.Commit();
    }

    double Lookup(uint32_t aCount, uint32_t aRecords)
    {
        // The seed is the same as in SqliteTable::Lookup, so both sides look up the same keys in
        // the same sequence and their checksums can be compared.
        std::mt19937_64 random(42);
        TqmBaseKeyEngine* keys = fIndex->KeyEngine();
        std::vector<uint8_t> key(keys->KeyLength()), found(fRecord.size());
        Owned<TqmBaseIndexPath> path(fIndex->CreateIndexPath());
        double sum = 0;
        for (uint32_t n = 0; n < aCount; ++n)
        {
            const int32_t k = KeyOf(uint32_t(random() % aRecords));
            // BuildKey takes a whole record, but only the key field matters for ByK, so the other
            // fields may keep what an earlier call left in fRecord. Results are read into found,
            // which keeps fRecord separate from the data being checked.
            std::memcpy(fRecord.data() + fKeyAt, &k, 4);
            keys->BuildKey(fRecord.data(), key.data(), 0, true);
            if (!fIndex->FindKey(nullptr, key.data(), 1, 0, 0, path.get(), skaEqualFirst, nullptr))
                throw Exception(u"key not found");
            // FindKey leaves the reference number of the match in the path, and the record is
            // fetched through it. A lookup therefore costs an index descent plus a record read,
            // matching the SELECT of all three columns on the other side.
            fRecords->ReadRecord(nullptr, path->RefNr, found.data());
            sum += Sum(found.data());
        }
        return sum;
    }

    double Scan(uint32_t aRecords)
    {
        Owned<TqmBaseIndexPath> path(fIndex->CreateIndexPath());
        double sum = 0;
        uint32_t count = 0;
        // Starting at the smallest int32_t lets any first key pass the order check in the
        // callback.
        int32_t last = INT32_MIN;
        fIndex->Iterate(
            nullptr, path.get(), nullptr, {},
            [&](void*, int64_t, uint8_t* aRecord)
            {
                int32_t k;
                std::memcpy(&k, aRecord + fKeyAt, 4);
                // An exception here ends the child's run without a valid result. The order check
                // catches a damaged sequence, and the count after the iteration catches missing or
                // surplus records; neither check alone would find both.
                if (k < last) throw Exception(u"scan out of order");
                last = k;
                sum += Sum(aRecord);
                ++count;
                return rirContinue;
            },
            nullptr, {}, {}, nullptr, nullptr);
        if (count != aRecords) throw Exception(u"scan missed records");
        return sum;
    }

    // The index emptied in a transaction of its own, then built again from the whole table.
    void DropIndex()
    {
        Txn trans(fBm);
        fIndex->DeleteAllKeys(&trans);
        trans.Commit();
    }
    void BuildIndex(uint32_t aRecords)
    {
        Txn trans(fBm);
        // The builder works within this transaction: it is fed from a pass over the records, must
        // be finalized to complete the index, and is released before the commit.
        Owned<TqmBaseBulkBuilder> builder(fIndex->CreateBulkBuilder(&trans));
        int64_t last = 0;
        fRecords->Iterate(
            &trans, last, nullptr,
            [&](void*, int64_t aRefNr, uint8_t* aRecord)
            {
                if (builder->InsertKey(aRefNr, aRecord, &trans) != 0) throw Exception(u"key refused");
                return rirContinue;
            },
            nullptr, nullptr);
        if (builder->Finalize(&trans) != 0) throw Exception(u"bulk build failed");
        builder.reset();
        trans.Commit();
        uint32_t keys = 0;
        // Counted after the commit with no transaction passed, so the check looks at the finished
        // index and not at the builder's own view of it.
        fIndex->GetKeyCount(nullptr, keys);
        if (keys != aRecords) throw Exception(u"bulk build lost keys");
    }

  private:
    void FillRecord(uint32_t i)
    {
        const int32_t k = KeyOf(i);
        const double d = DoubleOf(i);
        std::memcpy(fRecord.data() + fKeyAt, &k, 4);
        // Writes exactly 20 bytes with no terminator, so it cannot spill into a neighbouring
        // field.
        TextOf(i, reinterpret_cast<char*>(fRecord.data() + fTextAt));
        std::memcpy(fRecord.data() + fDoubleAt, &d, 8);
    }
    double Sum(const uint8_t* aRecord) const
    {
        // Values are copied out with memcpy because a field's offset need not suit the alignment
        // of its type.
        int32_t k;
        double d;
        std::memcpy(&k, aRecord + fKeyAt, 4);
        std::memcpy(&d, aRecord + fDoubleAt, 8);
        // Takes something from all three fields, so a wrong key, double or text ending shows in
        // the checksum. Record 7 has key 1401181143, double 3.5 and last character '7' (code 55),
        // giving 1401181201.5. SqliteTable::Sum must use the same formula.
        return double(k) + d + double(aRecord[fTextAt + 19]);
    }
    // The values written in place read back as the dictionary's own conversions give them.
    void CheckLayout()
    {
        // Any record would do as a sample. The comparison covers the entire buffer, not just the
        // three values, so differences in bytes outside them are found too. It runs in the
        // constructor, before anything is timed.
        FillRecord(7);
        TqmFieldsDescriptor* f = fDict->FieldsDescriptor();
        std::vector<uint8_t> expected(fRecord.size());
        f->InitRecord(expected.data());
        char text[21] = {};
        TextOf(7, text);
        f->fsdSetFieldByIndexAsVariant(expected.data(), 0, Variant(KeyOf(7)));
        f->fsdSetFieldByIndexAsVariant(expected.data(), 1, Variant(std::string(text)));
        f->fsdSetFieldByIndexAsVariant(expected.data(), 2, Variant(DoubleOf(7)));
        if (expected != fRecord) throw Exception(u"record layout differs from the dictionary's");
    }

    // fBm and fFile are plain pointers that the destructor releases by hand, after the owned
    // members that depend on them.
    TqmBufferManager* fBm = nullptr;
    TqmBaseFile* fFile = nullptr;
    std::u16string fName;
    Owned<TqmServerDataDict> fDict;
    Owned<TqmBlockAccess> fAccess;
    Owned<TqmBaseRecordEngine> fRecords;
    Owned<TqmBaseIndicesEngine> fIndices;
    // Points to an index obtained from fIndices. It is not freed here and must not be used once
    // fIndices has been reset.
    TqmBaseIndexEngine* fIndex = nullptr;
    size_t fKeyAt = 0, fTextAt = 0, fDoubleAt = 0;
    std::vector<uint8_t> fRecord;
};

// The four phases, timed, on either side's table.
template <class TTable> void RunPhases(TTable& aTable, const Options& aOptions, Result& aResult)
{
    // The phases build on each other: lookups and the scan need the inserted rows, and the build
    // needs the emptied index. Reordering them would change what is measured, since each phase
    // also starts with the cache its predecessor left behind.
    auto t0 = std::chrono::steady_clock::now();
    aTable.Insert(aOptions.Records);
    aResult.Seconds[phInsert] = Since(t0);
    t0 = std::chrono::steady_clock::now();
    aResult.Checksum += aTable.Lookup(aOptions.Lookups, aOptions.Records);
    aResult.Seconds[phLookup] = Since(t0);
    t0 = std::chrono::steady_clock::now();
    aResult.Checksum += aTable.Scan(aOptions.Records);
    aResult.Seconds[phScan] = Since(t0);
    // Removing the old index happens between two timings, so its cost is charged to neither the
    // scan nor the build.
    aTable.DropIndex();
    t0 = std::chrono::steady_clock::now();
    aTable.BuildIndex(aOptions.Records);
    aResult.Seconds[phBuild] = Since(t0);
    // Set last, so an exception in any phase leaves Ok false and the parent rejects the run.
    aResult.Ok = true;
}

Result RunOurs(const Options& aOptions, const std::string& aFolder)
{
    Result result;
    qmStartStorageUnits();
    qmStartDataDictionary();
    // The library services must be running before the table is created. The inner block destroys
    // the table, and so closes its file, before the file size is taken and the services are
    // stopped.
    qmStartTimeout(0, true);
    {
        OurTable table(aFolder, aOptions.CacheMB);
        RunPhases(table, aOptions, result);
    }
    result.FileBytes = FileBytes(aFolder + "bench.qm1");
    qmStopDataDictionary();
    qmStopStorageUnits();
    return result;
}

// ---------------------------------------------------------------------------------------------------
// SQLite

class SqliteTable
{
  public:
    SqliteTable(const std::string& aPath, int aCacheMB, bool aWal)
    {
        if (sqlite3_open(aPath.c_str(), &fDb) != SQLITE_OK) throw std::runtime_error("sqlite open");
        Exec(aWal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
        Exec(aWal ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL");
        // SQLite reads a negative cache_size as KiB and a positive one as pages. A budget of 64 MB
        // becomes -65536, independent of the page size.
        Exec(("PRAGMA cache_size=-" + std::to_string(aCacheMB * 1024)).c_str());
        Exec("CREATE TABLE t(k INTEGER, t TEXT, d REAL)");
        // Created before the first insert, so Insert pays for index maintenance on each row, as
        // ours does. Column k is not the primary key, so SQLite keeps a separate index tree and
        // must follow it to the row.
        Exec("CREATE INDEX ByK ON t(k)");
    }
    ~SqliteTable() { sqlite3_close(fDb); }

    void Exec(const char* aSql)
    {
        char* error = nullptr;
        if (sqlite3_exec(fDb, aSql, nullptr, nullptr, &error) != SQLITE_OK)
        {
            // The message is copied before the buffer is released, because SQLite allocated it and
            // it has to go back through sqlite3_free.
            std::string message = std::string("sqlite: ") + (error ? error : "?");
            sqlite3_free(error);
            throw std::runtime_error(message);
        }
    }
    // The caller owns the statement and must finalize it; sqlite3_close refuses to close a
    // connection that still has unfinalized statements.
    sqlite3_stmt* Prepare(const char* aSql)
    {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(fDb, aSql, -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(fDb));
        return stmt;
    }

    void Insert(uint32_t aCount)
    {
        sqlite3_stmt* insert = Prepare("INSERT INTO t(k, t, d) VALUES(?1, ?2, ?3)");
        Exec("BEGIN");
        char text[20];
        for (uint32_t i = 0; i < aCount; ++i)
        {
            TextOf(i, text);
            sqlite3_bind_int(insert, 1, KeyOf(i));
            // SQLITE_STATIC makes SQLite use the buffer without copying it, so text must stay
            // unchanged until the step has run. The next TextOf overwrites it only after the
            // reset. The explicit length of 20 is needed because there is no terminator.
            sqlite3_bind_text(insert, 2, text, 20, SQLITE_STATIC);
            sqlite3_bind_double(insert, 3, DoubleOf(i));
            if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
            sqlite3_reset(insert);
        }
        Exec("COMMIT");
        sqlite3_finalize(insert);
    }

    // In one read transaction (SQLite's fastest way; ours reads the committed state without one).
    double Lookup(uint32_t aCount, uint32_t aRecords)
    {
        std::mt19937_64 random(42);
        sqlite3_stmt* select = Prepare("SELECT k, t, d FROM t WHERE k = ?1");
        double sum = 0;
        Exec("BEGIN");
        for (uint32_t n = 0; n < aCount; ++n)
        {
            sqlite3_bind_int(select, 1, KeyOf(uint32_t(random() % aRecords)));
            // Keys are unique, so one step delivers the only match. The row must be summed before
            // the reset, which invalidates the column values.
            if (sqlite3_step(select) != SQLITE_ROW) throw std::runtime_error("sqlite key not found");
            sum += Sum(select);
            sqlite3_reset(select);
        }
        Exec("COMMIT");
        sqlite3_finalize(select);
        return sum;
    }

    double Scan(uint32_t aRecords)
    {
        sqlite3_stmt* select = Prepare("SELECT k, t, d FROM t ORDER BY k");
        double sum = 0;
        uint32_t count = 0;
        // The loop ends on an error as well as at the end of the rows. The count check below turns
        // an early stop into a failure.
        while (sqlite3_step(select) == SQLITE_ROW)
        {
            sum += Sum(select);
            ++count;
        }
        sqlite3_finalize(select);
        if (count != aRecords) throw std::runtime_error("sqlite scan missed rows");
        return sum;
    }

    void DropIndex() { Exec("DROP INDEX ByK"); }
    void BuildIndex(uint32_t) { Exec("CREATE INDEX ByK ON t(k)"); }

    // The index's plan for the scan and the lookups (SQLite must not sort).
    void CheckPlans()
    {
        // Called before any rows exist, so it adds nothing to a timed phase. A plan that sorted
        // the rows or scanned the table would make the comparison one of different work, so it
        // ends the run.
        for (const char* sql : {"EXPLAIN QUERY PLAN SELECT k, t, d FROM t ORDER BY k",
                                "EXPLAIN QUERY PLAN SELECT k, t, d FROM t WHERE k = 1"})
        {
            sqlite3_stmt* plan = Prepare(sql);
            bool usesIndex = false;
            while (sqlite3_step(plan) == SQLITE_ROW)
            {
                // Column 3 of EXPLAIN QUERY PLAN holds the readable description of a step; finding
                // the index name there in any row is enough.
                const char* detail = reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
                if (detail && std::strstr(detail, "INDEX ByK")) usesIndex = true;
            }
            sqlite3_finalize(plan);
            if (!usesIndex) throw std::runtime_error(std::string("sqlite does not use the index: ") + sql);
        }
    }

  private:
    static double Sum(sqlite3_stmt* aRow)
    {
        const unsigned char* text = sqlite3_column_text(aRow, 1);
        return double(sqlite3_column_int(aRow, 0)) + sqlite3_column_double(aRow, 2) + double(text[19]);
    }

    sqlite3* fDb = nullptr;
};

Result RunSqlite(const Options& aOptions, const std::string& aFolder)
{
    Result result;
    const std::string path = aFolder + "sqlite.db";
    {
        SqliteTable table(path, aOptions.CacheMB, aOptions.SqliteWal);
        table.CheckPlans();
        RunPhases(table, aOptions, result);
    }
    // Taken after the table's block has closed the connection. In WAL mode the last close normally
    // moves the log's contents into the database file, so the size includes them.
    result.FileBytes = FileBytes(path);
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Rounds

struct ChildRun
{
    Result Res;
    long PeakKiB = 0;
};

// One side in a child process of its own, in a fresh folder removed afterwards.
ChildRun RunChild(const Options& aOptions, bool aOurs, int aRound)
{
    // Side and round are part of the name, so runs do not share a folder. The trailing slash is
    // required, because both sides append their file name directly to this string.
    const std::string folder = bench::BenchFolder(aOurs ? "qm_indexbench_ours_" : "qm_indexbench_sqlite_") +
                               std::to_string(aRound) + "/";
    const std::string mkdir = "mkdir -p '" + folder + "'";
    if (std::system(mkdir.c_str()) != 0) std::abort();
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    // Output still buffered at the fork would be copied into the child as well and could be
    // printed twice.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0)
    {
        close(fds[0]);
        // Declared outside the try block so that a failed run still has a result to send, with Ok
        // still false.
        Result result;
        try
        {
            result = aOurs ? RunOurs(aOptions, folder) : RunSqlite(aOptions, folder);
        }
        catch (const Exception& e)
        {
            std::fprintf(stderr, "ours: %s\n", Utf16ToUtf8(e.Message()).c_str());
        }
        catch (const std::exception& e)
        {
            std::fprintf(stderr, "%s\n", e.what());
        }
        ssize_t written = write(fds[1], &result, sizeof result);
        // _exit skips the exit handlers and stdio buffers inherited from the parent. The exit code
        // repeats the verdict, so the parent notices a failure even if the bytes arrived.
        _exit(written == ssize_t(sizeof result) && result.Ok ? 0 : 1);
    }
    // The parent must close its copy of the write end. Otherwise a child that died without writing
    // would leave the read below waiting forever instead of returning 0 bytes.
    close(fds[1]);
    ChildRun run;
    // Reading before waiting is fine for so small a struct: it fits in the pipe's atomic write
    // size, so one read returns either all of it or nothing.
    ssize_t got = read(fds[0], &run.Res, sizeof run.Res);
    close(fds[0]);
    int status = 0;
    struct rusage usage
    {
    };
    // wait4 reports the usage of this one child. getrusage with RUSAGE_CHILDREN would give the
    // largest peak among all children so far and mix the two sides.
    wait4(pid, &status, 0, &usage);
    run.PeakKiB = usage.ru_maxrss;
    if (got != ssize_t(sizeof run.Res) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) run.Res.Ok = false;
    const std::string remove = "rm -rf '" + folder + "'";
    if (std::system(remove.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", folder.c_str());
    return run;
}

struct Spread
{
    double Min = 0, Median = 0, Max = 0;
};
// Takes its argument by value because it sorts it. An odd count gives the middle value and an even
// count the mean of the two middle ones: 1, 2, 9 gives 2, and 1, 2, 3, 10 gives 2.5. An empty
// list, as for a side that was not run, gives zeros.
Spread SpreadOf(std::vector<double> aValues)
{
    Spread s;
    if (aValues.empty()) return s;
    std::sort(aValues.begin(), aValues.end());
    const size_t n = aValues.size();
    s.Min = aValues.front();
    s.Max = aValues.back();
    s.Median = n % 2 ? aValues[n / 2] : (aValues[n / 2 - 1] + aValues[n / 2]) / 2;
    return s;
}

Options ParseOptions(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        auto value = [&](const char* aName) -> const char*
        {
            const size_t n = std::strlen(aName);
            // Returns the text after the prefix, or null if the argument is a different option:
            // "--records=500" yields "500". The pointer leads into arg and is valid only within
            // this pass of the loop.
            return arg.compare(0, n, aName) == 0 ? arg.c_str() + n : nullptr;
        };
        if (const char* v = value("--records="))
            o.Records = uint32_t(std::strtoul(v, nullptr, 10));
        else if (const char* v = value("--lookups="))
            o.Lookups = uint32_t(std::strtoul(v, nullptr, 10));
        else if (const char* v = value("--rounds="))
            o.Rounds = std::atoi(v);
        else if (const char* v = value("--cache="))
            o.CacheMB = std::atoi(v);
        else if (const char* v = value("--sqlite-journal="))
            o.SqliteWal = std::strcmp(v, "wal") == 0;
        else if (const char* v = value("--only="))
            o.Sides = std::strcmp(v, "ours") == 0 ? 1 : 2;
        else
        {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            std::exit(2);
        }
    }
    // Lookup computes a remainder by Records, so zero must not get through. strtoul returns 0 for
    // text that is not a number, which therefore ends up as 1 record.
    o.Records = std::max<uint32_t>(o.Records, 1);
    o.Rounds = std::max(o.Rounds, 1);
    return o;
}

} // namespace

int main(int argc, char** argv)
{
    const Options o = ParseOptions(argc, argv);
    const char* tmp = std::getenv("TMPDIR");
    std::printf("%u records, %u lookups, %d rounds, page cache %d MB each, SQLite %s, files in %s\n",
                o.Records, o.Lookups, o.Rounds, o.CacheMB,
                o.SqliteWal ? "WAL, synchronous=NORMAL" : "rollback journal, synchronous=FULL",
                tmp && *tmp ? tmp : "/tmp");
    std::printf("departs from the rules: our bare B*-tree against SQLite's whole SQL path (compare the "
                "instructions of the same layer instead); its figures do not count as met\n");
    std::vector<double> ours[phCount], sqlite[phCount], ratio[phCount], oursPeak, sqlitePeak;
    uint64_t oursBytes = 0, sqliteBytes = 0;
    for (int round = 0; round < o.Rounds; ++round)
    {
        ChildRun runs[2];
        // Alternating order: neither side always meets the disk after the other's writes.
        for (int turn = 0; turn < 2; ++turn)
        {
            // Round 0 runs ours first and SQLite second, round 1 the reverse, and so on. Sides is
            // a bit mask, so the next line skips a side whose bit is not set and its entry in runs
            // keeps its zeros.
            const bool oursNow = (turn == 0) == (round % 2 == 0);
            if (!(o.Sides & (oursNow ? 1 : 2))) continue;
            runs[oursNow ? 0 : 1] = RunChild(o, oursNow, round);
            if (!runs[oursNow ? 0 : 1].Res.Ok)
            {
                std::fprintf(stderr, "round %d: %s failed\n", round, oursNow ? "ours" : "SQLite");
                return 1;
            }
        }
        std::printf("round %d:", round);
        for (int p = 0; p < phCount; ++p)
        {
            const double a = runs[0].Res.Seconds[p], b = runs[1].Res.Seconds[p];
            if (o.Sides & 1) ours[p].push_back(a);
            if (o.Sides & 2) sqlite[p].push_back(b);
            // Both sides process the same number of rows, so dividing SQLite's seconds by ours
            // gives our rate over SQLite's: 3 s against 2 s is 1.5. The ratio is formed within a
            // round, and the summary takes its spread over these per-round values.
            if (o.Sides == 3) ratio[p].push_back(b / a);
            std::printf("  %s %.3f/%.3f s", cPhaseNames[p], a, b);
        }
        std::printf("  peak %ld/%ld MiB\n", runs[0].PeakKiB / 1024, runs[1].PeakKiB / 1024);
        // Exact comparison of doubles works because the summed values are multiples of 0.5. At the
        // default counts the totals stay below 2^52, so no addition rounds, and a difference means
        // that the two sides read different data.
        if (o.Sides == 3 && runs[0].Res.Checksum != runs[1].Res.Checksum)
        {
            std::fprintf(stderr, "checksums differ: %.17g against %.17g\n", runs[0].Res.Checksum,
                         runs[1].Res.Checksum);
            return 1;
        }
        oursPeak.push_back(double(runs[0].PeakKiB) / 1024);
        sqlitePeak.push_back(double(runs[1].PeakKiB) / 1024);
        // Overwritten in each round, so the summary shows the sizes from the last one.
        oursBytes = runs[0].Res.FileBytes;
        sqliteBytes = runs[1].Res.FileBytes;
    }

    // Rows handled per phase, in Phase order; only the lookups use a count other than Records.
    const double counts[phCount] = {double(o.Records), double(o.Lookups), double(o.Records),
                                    double(o.Records)};
    std::printf("\n%-18s %-28s %-28s %s\n", "rows per second", "ours min/median/max", "SQLite min/median/max",
                "ratio min/median/max (target)");
    for (int p = 0; p < phCount; ++p)
    {
        auto rates = [&](const std::vector<double>& aSeconds)
        {
            std::vector<double> r;
            // Seconds become rates before the spread is taken, so the minimum belongs to the
            // slowest round. 1000000 rows in 2 s count as 500000 per second, and a time of zero
            // yields 0 instead of a division by zero.
            for (double s : aSeconds)
                r.push_back(s > 0 ? counts[p] / s : 0);
            return SpreadOf(r);
        };
        const Spread a = rates(ours[p]), b = rates(sqlite[p]), r = SpreadOf(ratio[p]);
        // The target is judged only when both sides ran, since with --only there are no ratios and
        // their spread prints as zeros. A missed target is marked in the output but does not
        // change the exit code.
        std::printf("%-18s %8.0f/%8.0f/%8.0f  %8.0f/%8.0f/%8.0f  %.2f/%.2f/%.2f (>= %.1f)%s\n",
                    cPhaseNames[p], a.Min, a.Median, a.Max, b.Min, b.Median, b.Max, r.Min, r.Median, r.Max,
                    cTargets[p], o.Sides == 3 ? (r.Median >= cTargets[p] ? "" : "  MISSED") : "");
    }
    const Spread pa = SpreadOf(oursPeak), pb = SpreadOf(sqlitePeak);
    std::printf("peak memory MiB    %.0f/%.0f/%.0f ours, %.0f/%.0f/%.0f SQLite\n", pa.Min, pa.Median, pa.Max,
                pb.Min, pb.Median, pb.Max);
    std::printf("file size MiB      %.1f ours, %.1f SQLite\n", double(oursBytes) / (1 << 20),
                double(sqliteBytes) / (1 << 20));
    return 0;
}
