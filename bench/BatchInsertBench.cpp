// The batch insert stream of a table cursor (records with their BLOBs in one stream, one transaction)
// against SQLite inserting the same rows with a prepared statement inside BEGIN/COMMIT, on the same disk
// in one run. Each row holds an integer, a text memo of about 60 bytes and an image of aBlobBytes bytes.
// Both commit durably (ours: journalled and synced; SQLite: WAL with synchronous=FULL, its durable
// setting). Rounds alternate the two sides; prints min / median / max of the rows per second and the
// ratio of the medians (ours over SQLite's).
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//       -DQM_BUILD_TESTS=OFF -DQM_BUILD_APP=OFF
//   cmake --build build/release --target bench_BatchInsertBench
//   build/release/bench/bench_BatchInsertBench [rows] [blob bytes] [rounds]
//
// The folder is $TMPDIR (else /tmp); point TMPDIR at the disk to measure.

#include "BenchRounds.h"
#include "BenchTableFile.h"

#include "conversion/qmsrConversionUnits.h"
#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "foundation/qmllStreams.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineDatabase.h"

#include "platform/FileSystem.h"
#include "platform/WideStrings.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using namespace qm;
using Clock = std::chrono::steady_clock;

void Check(uint32_t aCode, const char* aWhat)
{
    if (aCode == 0) return;
    std::fprintf(stderr, "%s failed: %u\n", aWhat, aCode);
    std::exit(1);
}

std::string Memo(uint32_t i)
{
    return "row " + std::to_string(i) + " of the batch, with a short text beside its image";
}

// One table per round; the stream is built before the clock starts.
double OursRate(TqmAbstractDatabase* aDb, const std::u16string& aName, uint32_t aRows,
                const std::vector<uint8_t>& aImage)
{
    auto* dict = qmNew<TqmDataDictionary>();
    dict->FieldsDescriptor()->AddField(u"id", u"", qmtInt32, 0, 0, false);
    dict->FieldsDescriptor()->AddField(u"memo", u"", qmtBlobMemo, 0, 0, false);
    dict->FieldsDescriptor()->AddField(u"image", u"", qmtBlobGraphic, 0, 0, false);
    dict->AddBlobDescriptor();
    Check(aDb->TableBuild(true, aName, u"", dict, tsPersistent, false), "build");
    qmFree(dict);
    TqmAbstractCursor* cursor = nullptr;
    Check(aDb->CursorOpen(cursor, aName, u"", omReadWrite, smShared, 0, false), "cursor");
    TqmFieldsDescriptor* fields = cursor->TableDescriptor()->FieldsDescriptor();
    const size_t recLen = size_t(fields->RecordLength());
    PqmByteArray record = cursor->RecordBufferAlloc();
    TqmMemoryStream stream;
    uint32_t header[2] = {0, aRows};
    stream.Write(header, 8);
    for (uint32_t i = 0; i < aRows; ++i)
    {
        cursor->RecordBufferClear(record);
        cursor->SetFieldByIndexAsVariant(record, 0, Variant(int32_t(i)));
        const std::string memo = Memo(i);
        const int64_t entryAt = stream.Size();
        const int64_t memoAt = entryAt + 4 + int64_t(recLen);
        const int64_t imageAt = memoAt + 4 + int64_t(memo.size());
        for (auto [field, at] : {std::pair{1, memoAt}, std::pair{2, imageAt}})
        {
            std::memcpy(record + fields->FieldDescriptor(field)->Offset(), &at, 8);
            fields->SetRecordFieldNull(field, record, false);
        }
        const uint32_t entry = uint32_t(recLen + 8 + memo.size() + aImage.size());
        const uint32_t memoLength = uint32_t(memo.size()), imageLength = uint32_t(aImage.size());
        stream.Write(&entry, 4);
        stream.Write(record, int64_t(recLen));
        stream.Write(&memoLength, 4);
        stream.Write(memo.data(), int64_t(memo.size()));
        stream.Write(&imageLength, 4);
        stream.Write(aImage.data(), int64_t(aImage.size()));
    }
    const auto start = Clock::now();
    Check(cursor->RecordInsertBatch(&stream), "batch insert");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    cursor->RecordBufferFree(record);
    qmFree(cursor);
    return aRows / seconds;
}

void Exec(sqlite3* aDb, const char* aSql)
{
    char* error = nullptr;
    if (sqlite3_exec(aDb, aSql, nullptr, nullptr, &error) != SQLITE_OK)
    {
        std::fprintf(stderr, "sqlite: %s\n", error ? error : "?");
        std::exit(1);
    }
}

double SqliteRate(const std::string& aFolder, uint32_t aRows, const std::vector<uint8_t>& aImage)
{
    const std::string path = aFolder + "batch.db";
    std::remove(path.c_str());
    std::remove((path + "-wal").c_str());
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::exit(1);
    Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    Exec(db, "CREATE TABLE t(id INTEGER, memo TEXT, image BLOB)");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?, ?)", -1, &insert, nullptr);
    const auto start = Clock::now();
    Exec(db, "BEGIN");
    for (uint32_t i = 0; i < aRows; ++i)
    {
        const std::string memo = Memo(i);
        sqlite3_bind_int(insert, 1, int(i));
        sqlite3_bind_text(insert, 2, memo.data(), int(memo.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert, 3, aImage.data(), int(aImage.size()), SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    Exec(db, "COMMIT");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sqlite3_finalize(insert);
    sqlite3_close(db);
    std::remove(path.c_str());
    std::remove((path + "-wal").c_str());
    return aRows / seconds;
}

} // namespace

int main(int argc, char** argv)
{
    const uint32_t rows = argc > 1 ? uint32_t(std::atol(argv[1])) : 1000;
    const uint32_t blobBytes = argc > 2 ? uint32_t(std::atol(argv[2])) : 10000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
    const std::string folder8 = bench::BenchFolder("qm_batchbench_");
    const std::u16string folder = Utf8ToUtf16(folder8);
    DefaultFileSystem().CreateDirectory(folder);
    qmStartConversionUnits();
    auto* engine = qmNew<TqmServerEngine>(nullptr);
    engine->SetMaxRAM(256);
    engine->Open();
    TqmAbstractSession* session = nullptr;
    Check(engine->SessionOpen(session, u"bench", u"", u"bench", 0), "session");
    TqmAbstractDatabase* db = nullptr;
    Check(session->DatabaseOpen(db, u"PATH", folder, nullptr, omReadWrite, smShared, 0), "database");
    std::vector<uint8_t> image(blobBytes);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 131 + 7);
    std::printf("%u rows with a %u-byte image, %d rounds, files in %s\n", rows, blobBytes, rounds,
                folder8.c_str());
    std::vector<double> ours, sqlite, ratios;
    for (int round = 0; round < rounds; ++round)
    {
        double o = 0, s = 0;
        for (int turn = 0; turn < 2; ++turn)
            if ((turn == 0) == (round % 2 == 0))
                o = OursRate(db, u"batch" + IntToStr(int64_t(round)), rows, image);
            else
                s = SqliteRate(folder8, rows, image);
        std::printf("round %d: ours %.0f rows/s, SQLite %.0f rows/s\n", round, o, s);
        ours.push_back(o);
        sqlite.push_back(s);
        ratios.push_back(o / s);
    }
    std::printf("ours   (rows/s): %s\n", bench::SpreadText(bench::Spread(ours)).c_str());
    std::printf("SQLite (rows/s): %s\n", bench::SpreadText(bench::Spread(sqlite)).c_str());
    std::printf("ours / SQLite, per round: %s\n", bench::SpreadText(bench::Spread(ratios), "%.2f").c_str());
    qmFree(engine);
    qmStopConversionUnits();
    return 0;
}
