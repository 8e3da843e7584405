// BLOBs of 1 MB and 100 KB through the segmented BLOB engine, against SQLite's incremental BLOB I/O
// (sqlite3_blob_open / write / read) and plain file writes and reads, in one run, interleaved round by
// round. A store writes a new BLOB in 64 KB pieces and commits durably (ours: journalled and synced;
// SQLite with synchronous=FULL, once with its rollback journal and once in WAL mode; the file: written
// and synced); a replace does the same and drops the BLOB stored before it in the same transaction, so
// that its space is reused. A read reads the BLOB back in 64 KB pieces. Prints min / median / max per
// operation and the per-round ratios min / median / max (target: at least 0.8 x SQLite WAL's rate). The
// contenders of each step run in an order rotated from round to round; every read is checked against
// the data written. Beside the times: what one commit writes and syncs on each side (ours: bytes into
// the journal and into the table file, syncs of each and of the folder; SQLite: its syncs), and our
// commit's bytes written and synced raw in the same rounds, the most two syncs of them allow.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//         -DQM_BUILD_TESTS=OFF -DQM_BUILD_APP=OFF (one command)
//   cmake --build build/release --target bench_BlobBench
//   build/release/bench/bench_BlobBench [rounds] [block-size code of our file, 0 (4 KB) .. 4 (64 KB)]
//
// The folder is $TMPDIR (else /tmp); point TMPDIR at the disk to measure.

#include "BenchRounds.h"
#include "BenchTableFile.h"
#include "SqliteSyncCounter.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "foundation/qmllStreams.h"
#include "storage/qmsrStorageUnits.h"
#include "storage/qmsrTimeoutHandling.h"
#include "storage/qmseBlobEngineSegmented.h"

#include "platform/FileSystem.h"
#include "platform/ForwardingFileSystem.h"
#include "platform/Stream.h"
#include "platform/WideStrings.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace qm;
using Clock = std::chrono::steady_clock;

constexpr uint32_t cPiece = 64 * 1024;

// Counts what it is given: a read ends in memory the caller could use, like a caller's buffer.
class SinkStream : public TStream
{
  public:
    explicit SinkStream(std::vector<uint8_t>& aTarget) : fTarget(aTarget) {}
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* aBuffer, int64_t aCount) override
    {
        std::memcpy(fTarget.data() + fPosition, aBuffer, size_t(aCount));
        fPosition += size_t(aCount);
        return aCount;
    }
    int64_t Seek(int64_t, int) override { return int64_t(fPosition); }

  private:
    std::vector<uint8_t>& fTarget;
    size_t fPosition = 0;
};

// Counts the bytes written and the syncs of our files: the table file apart from the rest of the folder
// (the journal), the folder's own syncs apart; the plain file is left out.
class MeteredFileSystem final : public ForwardingFileSystem
{
  public:
    enum TKind
    {
        kTable,
        kJournal,
        kFolder,
        kKinds
    };
    struct TCounts
    {
        uint64_t Bytes[kKinds] = {};
        uint64_t Syncs[kKinds] = {};
    };

    using ForwardingFileSystem::ForwardingFileSystem;

    std::unique_ptr<File> Open(const std::u16string& aPath, FileAccess aAccess, FileShare aShare,
                               FileDisposition aDisposition, uint32_t aFlags) override
    {
        auto inner = fInner.Open(aPath, aAccess, aShare, aDisposition, aFlags);
        if (EndsWith(aPath, u"plain.bin")) return inner;
        return std::make_unique<MeteredFile>(*this, std::move(inner),
                                             EndsWith(aPath, u".qm1") ? kTable : kJournal);
    }
    void SyncDirectory(const std::u16string& aFolder) override
    {
        fSyncs[kFolder]++;
        fInner.SyncDirectory(aFolder);
    }
    TCounts Counts() const
    {
        TCounts c;
        for (int k = 0; k < kKinds; ++k)
            c.Bytes[k] = fBytes[k].load(), c.Syncs[k] = fSyncs[k].load();
        return c;
    }

  private:
    static bool EndsWith(const std::u16string& aText, std::u16string_view aEnd)
    {
        return aText.size() >= aEnd.size() &&
               aText.compare(aText.size() - aEnd.size(), aEnd.size(), aEnd) == 0;
    }

    class MeteredFile final : public ForwardingFile
    {
      public:
        MeteredFile(MeteredFileSystem& aFs, std::unique_ptr<File> aInner, TKind aKind)
            : ForwardingFile(std::move(aInner)), fFs(aFs), fKind(aKind)
        {
        }
        void WriteAt(uint64_t aOffset, const void* aBuffer, size_t aCount) override
        {
            fFs.fBytes[fKind] += aCount;
            fInner->WriteAt(aOffset, aBuffer, aCount);
        }
        void Sync() override
        {
            fFs.fSyncs[fKind]++;
            fInner->Sync();
        }

      private:
        MeteredFileSystem& fFs;
        TKind fKind;
    };

    std::atomic<uint64_t> fBytes[kKinds]{}, fSyncs[kKinds]{};
};

// What the commits of one kind wrote and synced, summed; printed per commit.
struct WriteTally
{
    MeteredFileSystem::TCounts Ours;
    uint64_t Commits = 0, SqliteSyncs = 0, WalSyncs = 0;

    void Add(const MeteredFileSystem::TCounts& aBefore, const MeteredFileSystem::TCounts& aAfter)
    {
        for (int k = 0; k < MeteredFileSystem::kKinds; ++k)
        {
            Ours.Bytes[k] += aAfter.Bytes[k] - aBefore.Bytes[k];
            Ours.Syncs[k] += aAfter.Syncs[k] - aBefore.Syncs[k];
        }
        ++Commits;
    }
    void Print(uint32_t aSize, const char* aWhat) const
    {
        if (Commits == 0) return;
        const double n = double(Commits);
        using M = MeteredFileSystem;
        std::printf(
            "%u KB %s, per commit: ours writes %.1f KB of journal and %.1f KB of table and syncs %.2f "
            "times (journal %.2f, table %.2f, folder %.2f); SQLite syncs %.2f times (rollback journal), "
            "%.2f (WAL)\n",
            aSize / 1024, aWhat, double(Ours.Bytes[M::kJournal]) / 1024 / n,
            double(Ours.Bytes[M::kTable]) / 1024 / n,
            double(Ours.Syncs[M::kJournal] + Ours.Syncs[M::kTable] + Ours.Syncs[M::kFolder]) / n,
            double(Ours.Syncs[M::kJournal]) / n, double(Ours.Syncs[M::kTable]) / n,
            double(Ours.Syncs[M::kFolder]) / n, double(SqliteSyncs) / n, double(WalSyncs) / n);
    }
};

// Ours: a table whose BLOB descriptor names the segmented engine, in the table's main file.
struct Ours
{
    std::unique_ptr<TqmDataDictionary, void (*)(TqmDataDictionary*)> Dict{nullptr, [](TqmDataDictionary* d)
                                                                          { qmFree(d); }};
    TqmBufferManager* Bm = nullptr;
    TqmBaseFile* File = nullptr;
    TqmBlockAccess* Access = nullptr;
    TqmBaseBlobEngine* Engine = nullptr;
    int64_t Current = 0;
    // Where our writes spend their time, one sample per write, stores [0] and replaces [1] apart: the
    // engine's calls, building the commit (the journal), and flushing it (journal and file written and
    // synced).
    std::vector<double> EngineMs[2], CommitMs[2], FlushMs[2];

    Ours(const std::u16string& aFolder, TqmBlockSize aBlockSize)
    {
        Dict.reset(qmNew<TqmDataDictionary>());
        TqmBaseBlobDescriptor* blob = Dict->AddBlobDescriptor();
        blob->SetFileNumber(0);
        blob->CheckValid(false);
        Bm = qmNew<TqmBufferManager>(aFolder);
        Bm->SetMaxRAM(256);
        File = TqmBaseFile::Alloc(true, aFolder + u"blobs.qm1", Bm);
        File->fiBlockSize = aBlockSize;
        File->OpenFile(omReadWrite, smExclusive, false, true);
        Access = qmNew<TqmBlockAccess>(File, nullptr, u"blobs", 0);
        bench::TBenchTransaction txn(Bm);
        File->AddHeader(&txn, {}, qmSignatureV2);
        Engine = TqmBaseBlobEngine::CreateEngine(Dict.get(), {Access}, &txn);
        txn.Commit();
    }
    ~Ours()
    {
        qmFree(Engine);
        qmFree(Access);
        Bm->RemoveFile(File);
        File->CloseFile();
        qmFree(File);
        qmFree(Bm);
    }

    void Write(const std::vector<uint8_t>& aData, bool aReplace)
    {
        auto w0 = Clock::now();
        bench::TBenchTransaction txn(Bm);
        int64_t blob = 0;
        Engine->AddBlob(&txn, blob);
        for (uint32_t pos = 0; pos < aData.size(); pos += cPiece)
            Engine->Write(&txn, blob, pos, std::min<uint32_t>(cPiece, uint32_t(aData.size()) - pos),
                          aData.data() + pos);
        if (Current && aReplace) Engine->DeleteBlob(&txn, Current);
        auto c0 = Clock::now();
        TqmFlushList list;
        Bm->CommitTransaction(&txn, &list, false);
        auto c1 = Clock::now();
        if (!list.Flush(true)) std::abort();
        auto c2 = Clock::now();
        CommitMs[aReplace].push_back(std::chrono::duration<double, std::milli>(c1 - c0).count());
        FlushMs[aReplace].push_back(std::chrono::duration<double, std::milli>(c2 - c1).count());
        EngineMs[aReplace].push_back(std::chrono::duration<double, std::milli>(c0 - w0).count());
        Current = blob;
    }
    void Read(std::vector<uint8_t>& aTarget)
    {
        SinkStream sink(aTarget);
        for (uint32_t pos = 0; pos < aTarget.size(); pos += cPiece)
            if (Engine->Read(nullptr, Current, pos, cPiece, nullptr, sink) != 0) std::abort();
    }
};

struct Sqlite
{
    sqlite3* Db = nullptr;
    int64_t Current = 0;

    // aJournalMode: DELETE (the rollback journal) or WAL; both sync every commit.
    Sqlite(const std::string& aFolder, const char* aJournalMode)
    {
        if (sqlite3_open_v2((aFolder + "blobs-" + aJournalMode + ".db").c_str(), &Db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "counting") != SQLITE_OK)
            std::abort();
        Exec(std::string("PRAGMA journal_mode=") + aJournalMode);
        Exec("PRAGMA synchronous=FULL");
        // The same cache as our buffer budget.
        Exec("PRAGMA cache_size=-262144");
        Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB)");
    }
    ~Sqlite() { sqlite3_close(Db); }
    void Exec(const std::string& aSql)
    {
        char* error = nullptr;
        if (sqlite3_exec(Db, aSql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
        {
            std::fprintf(stderr, "%s\n", error);
            std::abort();
        }
    }

    void Write(const std::vector<uint8_t>& aData, bool aReplace)
    {
        Exec("BEGIN");
        Exec("INSERT INTO t(b) VALUES (zeroblob(" + std::to_string(aData.size()) + "))");
        int64_t row = sqlite3_last_insert_rowid(Db);
        sqlite3_blob* blob = nullptr;
        if (sqlite3_blob_open(Db, "main", "t", "b", row, 1, &blob) != SQLITE_OK) std::abort();
        for (uint32_t pos = 0; pos < aData.size(); pos += cPiece)
            if (sqlite3_blob_write(blob, aData.data() + pos,
                                   int(std::min<uint32_t>(cPiece, uint32_t(aData.size()) - pos)),
                                   int(pos)) != SQLITE_OK)
                std::abort();
        sqlite3_blob_close(blob);
        if (Current && aReplace) Exec("DELETE FROM t WHERE id = " + std::to_string(Current));
        Exec("COMMIT");
        Current = row;
    }
    void Read(std::vector<uint8_t>& aTarget)
    {
        sqlite3_blob* blob = nullptr;
        if (sqlite3_blob_open(Db, "main", "t", "b", Current, 0, &blob) != SQLITE_OK) std::abort();
        for (uint32_t pos = 0; pos < aTarget.size(); pos += cPiece)
            if (sqlite3_blob_read(blob, aTarget.data() + pos,
                                  int(std::min<uint32_t>(cPiece, uint32_t(aTarget.size()) - pos)),
                                  int(pos)) != SQLITE_OK)
                std::abort();
        sqlite3_blob_close(blob);
    }
};

// The plain file: the value written and synced, the limit of what a store can do.
struct PlainFile
{
    std::unique_ptr<File> Handle;
    explicit PlainFile(const std::u16string& aFolder)
        : Handle(DefaultFileSystem().Open(aFolder + u"plain.bin", FileAccess::ReadWrite, FileShare::Exclusive,
                                          FileDisposition::CreateAlways, 0))
    {
    }
    void Write(const std::vector<uint8_t>& aData, bool)
    {
        for (uint32_t pos = 0; pos < aData.size(); pos += cPiece)
            Handle->WriteAt(pos, aData.data() + pos,
                            std::min<uint32_t>(cPiece, uint32_t(aData.size()) - pos));
        Handle->Sync();
    }
    void Read(std::vector<uint8_t>& aTarget)
    {
        for (uint32_t pos = 0; pos < aTarget.size(); pos += cPiece)
            Handle->ReadAt(pos, aTarget.data() + pos,
                           std::min<uint32_t>(cPiece, uint32_t(aTarget.size()) - pos));
    }
};

// Our commit's writes and syncs without the engine: as many bytes as our last commit of the same kind
// wrote into the journal, written at the start of an allocated file and synced, then as many as it wrote
// into the table, in one run of an allocated file, and synced. The ceiling of two syncs with those bytes.
class RawCommitPattern
{
  public:
    explicit RawCommitPattern(const std::string& aFolder)
        : fJournal(aFolder + "pattern.jnl", cFileBytes), fTable(aFolder + "pattern.tbl", cFileBytes)
    {
    }
    void Write(const std::vector<uint8_t>& aData, uint64_t aJournalBytes, uint64_t aTableBytes)
    {
        fJournal.Write(aData, aJournalBytes);
        fTable.Write(aData, aTableBytes);
    }

  private:
    static constexpr size_t cFileBytes = 4 * 1024 * 1024;
    struct TFile
    {
        TFile(const std::string& aPath, size_t aBytes) : Path(aPath)
        {
            Fd = ::open(aPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            if (Fd < 0) std::abort();
            const std::vector<uint8_t> zeros(aBytes, 0);
            if (::pwrite(Fd, zeros.data(), zeros.size(), 0) != ssize_t(zeros.size()) || ::fsync(Fd) != 0)
                std::abort();
        }
        ~TFile()
        {
            ::close(Fd);
            std::remove(Path.c_str());
        }
        // aBytes from the start of the file, taken from aData over and over, then synced.
        void Write(const std::vector<uint8_t>& aData, uint64_t aBytes)
        {
            for (uint64_t done = 0; done < aBytes;)
            {
                const size_t n = size_t(std::min<uint64_t>(aData.size(), aBytes - done));
                if (::pwrite(Fd, aData.data(), n, off_t(done)) != ssize_t(n)) std::abort();
                done += n;
            }
            if (::fdatasync(Fd) != 0) std::abort();
        }
        std::string Path;
        int Fd = -1;
    };
    TFile fJournal, fTable;
};

struct Stats
{
    std::vector<double> Millis;
    void Add(double aMillis) { Millis.push_back(aMillis); }
    double Median() const
    {
        std::vector<double> v = Millis;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    double Min() const { return Millis.empty() ? 0 : *std::min_element(Millis.begin(), Millis.end()); }
    double Max() const { return Millis.empty() ? 0 : *std::max_element(Millis.begin(), Millis.end()); }
};

double Time(const std::function<void()>& aWork)
{
    auto t0 = Clock::now();
    aWork();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// aNumerator's time over aDenominator's, round by round: min / median / max.
std::string RoundRatios(const Stats& aNumerator, const Stats& aDenominator)
{
    std::vector<double> r;
    for (size_t i = 0; i < aNumerator.Millis.size() && i < aDenominator.Millis.size(); ++i)
        if (aDenominator.Millis[i] > 0) r.push_back(aNumerator.Millis[i] / aDenominator.Millis[i]);
    return bench::SpreadText(bench::Spread(r), "%.2f");
}

void Report(const char* aWhat, const Stats& aOurs, const Stats& aSqlite, const Stats& aWal,
            const Stats& aFile)
{
    std::printf("%-12s ours   %8.3f / %8.3f / %8.3f ms\n", aWhat, aOurs.Min(), aOurs.Median(), aOurs.Max());
    std::printf("%-12s sqlite %8.3f / %8.3f / %8.3f ms (rollback journal)\n", "", aSqlite.Min(),
                aSqlite.Median(), aSqlite.Max());
    std::printf("%-12s wal    %8.3f / %8.3f / %8.3f ms (SQLite WAL)\n", "", aWal.Min(), aWal.Median(),
                aWal.Max());
    std::printf("%-12s file   %8.3f / %8.3f / %8.3f ms\n", "", aFile.Min(), aFile.Median(), aFile.Max());
    // Ours faster above 1: the other's time over ours, round by round.
    auto ratios = [&](const Stats& aOther) { return RoundRatios(aOther, aOurs); };
    std::printf("%-12s per round sqlite/ours %s, wal/ours %s (target >= 0.80 at the median), file/ours %s\n",
                "", ratios(aSqlite).c_str(), ratios(aWal).c_str(), ratios(aFile).c_str());
}

// Our writes and syncs done raw, beside ours and SQLite WAL in the same rounds.
void ReportPattern(const Stats& aPattern, const Stats& aOurs, const Stats& aWal)
{
    std::printf("%-12s raw    %8.3f / %8.3f / %8.3f ms (our journal and table bytes written and synced, "
                "without the engine)\n",
                "", aPattern.Min(), aPattern.Median(), aPattern.Max());
    std::printf("%-12s per round raw/ours %s, wal/raw %s (the most two syncs of these bytes allow)\n", "",
                RoundRatios(aPattern, aOurs).c_str(), RoundRatios(aWal, aPattern).c_str());
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 21;
    // The block-size code of our file (0 to 4: 4 KB to 64 KB); SQLite keeps its 4 KB pages.
    const auto blockSize = TqmBlockSize(argc > 2 ? std::clamp(std::atoi(argv[2]), 0, 4) : 0);
    qmStartStorageUnits();
    qmStartDataDictionary();
    qmStartTimeout(0, true);
    const std::string folder = bench::BenchFolder("qm_blob_bench");
    const std::u16string folder16 = Utf8ToUtf16(folder);
    DefaultFileSystem().CreateDirectory(folder16);
    MeteredFileSystem metered(DefaultFileSystem());
    bench::TSqliteSyncCounter::Register();
    {
        ScopedDefaultFileSystem scope(metered);
        Ours ours(folder16, blockSize);
        Sqlite sqlite(folder, "DELETE"), wal(folder, "WAL");
        PlainFile plain(folder16);
        RawCommitPattern pattern(folder);
        std::printf("min / median / max of %d interleaved rounds, pieces of %u bytes, our blocks %u KB\n",
                    rounds, cPiece, 4u << blockSize);
        for (uint32_t size : {1024u * 1024u, 100u * 1024u})
        {
            std::vector<uint8_t> data(size), back(size);
            for (size_t i = 0; i < size; ++i)
                data[i] = uint8_t(i * 2654435761u >> 13);
            Stats storeOurs, storeSqlite, storeWal, storeFile, replaceOurs, replaceSqlite, replaceWal,
                replaceFile;
            Stats readOurs, readSqlite, readWal, readFile;
            WriteTally tally[2];
            // The bytes our last store [0] and replace [1] wrote into the journal and the table.
            uint64_t lastJournal[2] = {}, lastTable[2] = {};
            Stats storePattern, replacePattern;
            for (int round = 0; round < rounds + 1; ++round)
            {
                // A new BLOB each round, kept; then one that replaces it (the old one dropped); then a read.
                // Within each step the contenders run in an order rotated from round to round.
                double so = 0, ss = 0, sw = 0, sf = 0, sp = 0, wo = 0, ws = 0, ww = 0, wf = 0, wp = 0, ro = 0,
                       rs = 0, rw = 0, rf = 0;
                auto rotated = [&](const std::vector<std::function<void()>>& aSteps)
                {
                    for (size_t k = 0; k < aSteps.size(); ++k)
                        aSteps[(k + size_t(round)) % aSteps.size()]();
                };
                auto patternWrite = [&](bool aReplace)
                { return Time([&] { pattern.Write(data, lastJournal[aReplace], lastTable[aReplace]); }); };
                // What each side wrote and synced, counted outside the timed calls.
                auto ourWrite = [&](bool aReplace)
                {
                    const MeteredFileSystem::TCounts before = metered.Counts();
                    const double ms = Time([&] { ours.Write(data, aReplace); });
                    const MeteredFileSystem::TCounts after = metered.Counts();
                    if (round > 0) tally[aReplace].Add(before, after);
                    lastJournal[aReplace] =
                        after.Bytes[MeteredFileSystem::kJournal] - before.Bytes[MeteredFileSystem::kJournal];
                    lastTable[aReplace] =
                        after.Bytes[MeteredFileSystem::kTable] - before.Bytes[MeteredFileSystem::kTable];
                    return ms;
                };
                auto sqliteWrite = [&](Sqlite& aSide, bool aReplace, uint64_t WriteTally::*aSyncs)
                {
                    const uint64_t before = bench::TSqliteSyncCounter::Syncs();
                    const double ms = Time([&] { aSide.Write(data, aReplace); });
                    if (round > 0) tally[aReplace].*aSyncs += bench::TSqliteSyncCounter::Syncs() - before;
                    return ms;
                };
                rotated({[&] { so = ourWrite(false); },
                         [&] { ss = sqliteWrite(sqlite, false, &WriteTally::SqliteSyncs); },
                         [&] { sw = sqliteWrite(wal, false, &WriteTally::WalSyncs); },
                         [&] { sf = Time([&] { plain.Write(data, false); }); },
                         [&] { sp = patternWrite(false); }});
                rotated({[&] { wo = ourWrite(true); },
                         [&] { ws = sqliteWrite(sqlite, true, &WriteTally::SqliteSyncs); },
                         [&] { ww = sqliteWrite(wal, true, &WriteTally::WalSyncs); },
                         [&] { wf = Time([&] { plain.Write(data, true); }); },
                         [&] { wp = patternWrite(true); }});
                // Every side reads back exactly what was written.
                auto checked = [&](auto aRead)
                {
                    std::fill(back.begin(), back.end(), uint8_t(0));
                    const double ms = Time(aRead);
                    if (back != data) std::abort();
                    return ms;
                };
                rotated({[&] { ro = checked([&] { ours.Read(back); }); },
                         [&] { rs = checked([&] { sqlite.Read(back); }); },
                         [&] { rw = checked([&] { wal.Read(back); }); },
                         [&] { rf = checked([&] { plain.Read(back); }); }});
                // The first round warms the caches and the files.
                if (round == 0) continue;
                storeOurs.Add(so), storeSqlite.Add(ss), storeWal.Add(sw), storeFile.Add(sf);
                replaceOurs.Add(wo), replaceSqlite.Add(ws), replaceWal.Add(ww), replaceFile.Add(wf);
                storePattern.Add(sp), replacePattern.Add(wp);
                readOurs.Add(ro), readSqlite.Add(rs), readWal.Add(rw), readFile.Add(rf);
            }
            for (int replace : {0, 1})
            {
                std::printf("%u KB %s: ours spends (min / median / max ms) %s in the engine, %s building the "
                            "commit, %s flushing it\n",
                            size / 1024, replace ? "replaces" : "stores",
                            bench::SpreadText(bench::Spread(ours.EngineMs[replace]), "%.2f").c_str(),
                            bench::SpreadText(bench::Spread(ours.CommitMs[replace]), "%.2f").c_str(),
                            bench::SpreadText(bench::Spread(ours.FlushMs[replace]), "%.2f").c_str());
                ours.EngineMs[replace].clear(), ours.CommitMs[replace].clear(), ours.FlushMs[replace].clear();
                tally[replace].Print(size, replace ? "replaces" : "stores");
            }
            Report("store", storeOurs, storeSqlite, storeWal, storeFile);
            ReportPattern(storePattern, storeOurs, storeWal);
            Report("replace", replaceOurs, replaceSqlite, replaceWal, replaceFile);
            ReportPattern(replacePattern, replaceOurs, replaceWal);
            Report("read", readOurs, readSqlite, readWal, readFile);
        }
    }
    for (const char* name : {"blobs.qm1", "blobs-DELETE.db", "blobs-WAL.db", "plain.bin"})
        std::remove((folder + name).c_str());
    std::remove(folder.c_str());
    qmStopDataDictionary();
    qmStopStorageUnits();
    return 0;
}
