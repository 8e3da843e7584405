// Peak resident memory of a table loaded and read back, each side in a process of its own:
//
//   ours:   a server engine with a buffer budget of --cache-mb, the table (id unique, k, 20-character
//           text) with an index on id and one on k, filled through a cursor in one transaction, then
//           read whole through a table dataset in id order, every value decoded;
//   SQLite: the same table as a user writes it (id INTEGER PRIMARY KEY, k, t, an index on k), WAL,
//           synchronous=FULL, cache_size equal to our budget, filled in one transaction through a
//           prepared insert, then read whole through "SELECT id, k, t ... ORDER BY id" in one read
//           transaction.
//
// Each child reports its maximum resident set (getrusage) and its resident set before the engine's
// units started (ours) or the connection opened (SQLite); the parent prints both, the ratio of the
// peaks and the ratio of the growths, and the bytes on disk. Both sides check the same row count and
// checksum. QM_BENCH_TRACE=1 in the environment traces our side's resident set step by step, with its
// larger mappings and the files it wrote, and both sides' resident set per mapped file at the end.
//
//   build/rel/bench/bench_ScanMemoryBench [--records=N] [--cache-mb=N] [--rounds=N]
//       [--only=ours|sqlite]   (one side in this process, for a heap profiler; give it last)
//
// The folder is $TMPDIR (else /tmp).

#include "BenchScanTable.h"
#include "BenchTableFile.h"

#include "client/qmdbDatabase.h"
#include "client/qmdbSession.h"
#include "client/qmdbTable.h"
#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "foundation/qmllMemoryManager.h"
#include "server/qmsrEngineUnits.h"
#include "server/qmsrServerEngine.h"

#include "platform/Variant.h"
#include "platform/WideStrings.h"

#include <sqlite3.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using namespace qm;

[[noreturn]] void Fail(const char* aWhat, uint32_t aCode)
{
    std::fprintf(stderr, "%s failed: %u\n", aWhat, aCode);
    std::_Exit(1);
}

uint64_t RowSum(uint64_t aSum, int64_t aId, int64_t aK, const char16_t* aText, size_t aLength)
{
    uint64_t h = aSum * 31 + uint64_t(aId) * 1000003u + uint64_t(aK);
    for (size_t i = 0; i < aLength; ++i)
        h = h * 131 + uint64_t(aText[i]);
    return h;
}

uint64_t RowSum(uint64_t aSum, int64_t aId, int64_t aK, const unsigned char* aText, size_t aLength)
{
    uint64_t h = aSum * 31 + uint64_t(aId) * 1000003u + uint64_t(aK);
    for (size_t i = 0; i < aLength; ++i)
        h = h * 131 + uint64_t(aText[i]);
    return h;
}

// The engine's own allocator in KB: committed, allocated, free.
std::string EngineHeap()
{
    TqmHeapStatus status;
    qmMemoryManagerProvider().GetHeapStatus(status);
    char text[128];
    std::snprintf(text, sizeof text, "engine heap committed %llu KB, allocated %llu KB, free %llu KB",
                  (unsigned long long)(status.TotalCommitted / 1024),
                  (unsigned long long)(status.TotalAllocated / 1024),
                  (unsigned long long)(status.TotalFree / 1024));
    return text;
}

// The mappings holding more than 256 KB resident, for the trace.
void PrintLargeMappings(const char* aWhen)
{
    FILE* f = std::fopen("/proc/self/smaps", "r");
    if (!f) return;
    char line[512], mapping[512] = "";
    while (std::fgets(line, sizeof line, f))
    {
        long kb = 0;
        if (std::sscanf(line, "Rss: %ld kB", &kb) == 1)
        {
            if (kb > 256) std::fprintf(stderr, "  %s: %6ld KB %s", aWhen, kb, mapping);
        }
        else if (std::isxdigit(uint8_t(line[0])) && std::strchr(line, '-') &&
                 std::strchr(line, '-') < std::strchr(line, ' '))
            std::snprintf(mapping, sizeof mapping, "%s", line);
    }
    std::fclose(f);
}

// Resident set per mapped file (anonymous mappings together), for the trace.
void PrintResidentByFile(const char* aWhen)
{
    FILE* f = std::fopen("/proc/self/smaps", "r");
    if (!f) return;
    std::vector<std::pair<std::string, long>> totals;
    char line[512];
    std::string name;
    while (std::fgets(line, sizeof line, f))
    {
        long kb = 0;
        if (std::sscanf(line, "LazyFree: %ld kB", &kb) == 1 && kb > 0)
            std::fprintf(stderr, "  %s: %6ld KB lazily freed in %s\n", aWhen, kb, name.c_str());
        if (std::sscanf(line, "Rss: %ld kB", &kb) == 1)
        {
            auto at =
                std::find_if(totals.begin(), totals.end(), [&](const auto& t) { return t.first == name; });
            if (at == totals.end())
                totals.emplace_back(name, kb);
            else
                at->second += kb;
        }
        else if (std::isxdigit(uint8_t(line[0])) && std::strchr(line, '-') &&
                 std::strchr(line, '-') < std::strchr(line, ' '))
        {
            const char* path = std::strchr(line, '/');
            name = path ? std::string(path, std::strcspn(path, "\n")) : std::string("[anonymous]");
        }
    }
    std::fclose(f);
    std::sort(totals.begin(), totals.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [file, kb] : totals)
        if (kb >= 64) std::fprintf(stderr, "  %s: %6ld KB %s\n", aWhen, kb, file.c_str());
}

// Resident set now, in KB.
long ResidentKb()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r"))
    {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Private (anonymous) resident memory now, in KB: what the process holds for itself, without the
// pages of code and data files it shares.
long AnonymousKb()
{
    long kb = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r"))
    {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "RssAnon: %ld kB", &kb) == 1) break;
        std::fclose(f);
    }
    return kb;
}

long PeakKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct TResult
{
    long BaseKb = 0;
    long PeakKb = 0;
    long AnonKb = 0; // at the end of the scan, where the peak is
    uint64_t Rows = 0;
    uint64_t Sum = 0;
    uint64_t FileBytes = 0;
};

uint64_t FolderBytes(const std::u16string& aFolder)
{
    uint64_t total = 0;
    for (const FileInfo& entry : DefaultFileSystem().ListDirectory(aFolder))
        if (!entry.IsDirectory)
        {
            struct stat st
            {
            };
            if (::stat(Utf16ToUtf8(aFolder + entry.Name).c_str(), &st) == 0) total += uint64_t(st.st_size);
            if (std::getenv("QM_BENCH_TRACE"))
                std::fprintf(stderr, "  %s %lld\n", Utf16ToUtf8(entry.Name).c_str(), (long long)st.st_size);
        }
    return total;
}

TResult RunOurs(const std::string& aFolder8, uint32_t aRecords, int aCacheMb)
{
    TResult r;
    // The base is taken before the engine's units start, as SQLite's is before its connection opens:
    // what the units load is the engine's memory.
    r.BaseKb = ResidentKb();
    qmStartEngineUnits();
    if (std::getenv("QM_BENCH_TRACE")) std::fprintf(stderr, "  engine units started: %ld KB\n", ResidentKb());
    if (std::getenv("QM_BENCH_TRACE")) PrintLargeMappings("units");
    const std::u16string folder = Utf8ToUtf16(aFolder8);
    TqmServerEngine* engine = qmNew<TqmServerEngine>(nullptr);
    engine->SetMaxRAM(aCacheMb);
    engine->Open();
    const bool trace = std::getenv("QM_BENCH_TRACE") != nullptr;
    if (trace)
        std::fprintf(stderr, "  engine open: %ld KB (private %ld KB); %s\n", ResidentKb(), AnonymousKb(),
                     EngineHeap().c_str());
    bench::FillScanTable(engine, folder, aRecords, true, 1000);
    if (trace)
        std::fprintf(stderr, "  filled and committed: %ld KB (private %ld KB) peak %ld KB; %s\n",
                     ResidentKb(), AnonymousKb(), PeakKb(), EngineHeap().c_str());
    {
        TqmSession* session = qmNew<TqmSession>(nullptr);
        session->SetServerEngine(engine);
        session->SetTimeout(600000);
        TqmDatabase* database = qmNew<TqmDatabase>(nullptr);
        database->SetSession(session);
        database->SetAliasPath(folder);
        TqmTable* table = qmNew<TqmTable>(nullptr);
        table->SetDatabase(database);
        table->SetTableName(u"scan");
        table->SetIndexName(u"ById");
        table->Open();
        if (trace)
            std::fprintf(stderr, "  table open: %ld KB (private %ld KB); %s\n", ResidentKb(), AnonymousKb(),
                         EngineHeap().c_str());
        TField* id = table->FieldByName(u"id");
        TField* k = table->FieldByName(u"k");
        TField* t = table->FieldByName(u"t");
        for (table->First(); !table->Eof(); table->Next())
        {
            const std::u16string text = t->AsString();
            r.Sum = RowSum(r.Sum, id->AsInteger(), k->AsInteger(), text.data(), text.size());
            ++r.Rows;
        }
        r.PeakKb = PeakKb();
        r.AnonKb = AnonymousKb();
        if (trace) PrintLargeMappings("scanned");
        if (trace) PrintResidentByFile("scanned");
        if (trace)
            std::fprintf(stderr, "  scanned: %ld KB (private %ld KB) peak %ld KB; %s\n", ResidentKb(),
                         AnonymousKb(), PeakKb(), EngineHeap().c_str());
        qmFree(table);
        qmFree(database);
        qmFree(session);
    }
    qmFree(engine);
    qmStopEngineUnits();
    r.FileBytes = FolderBytes(folder);
    return r;
}

TResult RunSqlite(const std::string& aFolder8, uint32_t aRecords, int aCacheMb)
{
    TResult r;
    r.BaseKb = ResidentKb();
    const std::string path = aFolder8 + "scan.db";
    sqlite3* db = bench::FillSqliteScanTable(path, aRecords, true, 1000, aCacheMb);
    auto exec = [&](const char* aSql)
    {
        if (sqlite3_exec(db, aSql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(aSql, 0);
    };
    sqlite3_stmt* scan = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, k, t FROM scan ORDER BY id", -1, &scan, nullptr);
    exec("BEGIN");
    while (sqlite3_step(scan) == SQLITE_ROW)
    {
        r.Sum = RowSum(r.Sum, sqlite3_column_int64(scan, 0), sqlite3_column_int64(scan, 1),
                       sqlite3_column_text(scan, 2), size_t(sqlite3_column_bytes(scan, 2)));
        ++r.Rows;
    }
    exec("COMMIT");
    r.PeakKb = PeakKb();
    r.AnonKb = AnonymousKb();
    if (std::getenv("QM_BENCH_TRACE")) PrintResidentByFile("SQLite scanned");
    sqlite3_finalize(scan);
    sqlite3_close(db);
    r.FileBytes = FolderBytes(Utf8ToUtf16(aFolder8));
    return r;
}

// Runs one side in a child process and reads its result back through a pipe.
TResult InChild(bool aOurs, uint32_t aRecords, int aCacheMb)
{
    const std::string folder8 = bench::BenchFolder(aOurs ? "qm_memours_" : "qm_memlite_");
    const std::u16string folder = Utf8ToUtf16(folder8);
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) Fail("pipe", 0);
    const pid_t child = ::fork();
    if (child < 0) Fail("fork", 0);
    if (child == 0)
    {
        ::close(pipeEnds[0]);
        DefaultFileSystem().CreateDirectory(folder);
        const TResult r =
            aOurs ? RunOurs(folder8, aRecords, aCacheMb) : RunSqlite(folder8, aRecords, aCacheMb);
        if (::write(pipeEnds[1], &r, sizeof r) != ssize_t(sizeof r)) std::_Exit(2);
        std::_Exit(0);
    }
    ::close(pipeEnds[1]);
    TResult r;
    const ssize_t n = ::read(pipeEnds[0], &r, sizeof r);
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (n != ssize_t(sizeof r) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fail("child", uint32_t(status));
    for (const FileInfo& entry : DefaultFileSystem().ListDirectory(folder))
        if (!entry.IsDirectory) DefaultFileSystem().DeleteFile(folder + entry.Name);
    ::rmdir(folder8.c_str());
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    uint32_t records = 100000;
    int cacheMb = 256;
    int rounds = 3;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a.rfind("--records=", 0) == 0) records = uint32_t(std::atol(a.c_str() + 10));
        if (a.rfind("--cache-mb=", 0) == 0) cacheMb = std::max(1, std::atoi(a.c_str() + 11));
        if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 9));
        // One side in this process, for a heap profiler.
        if (a == "--only=ours" || a == "--only=sqlite")
        {
            const std::string folder8 = bench::BenchFolder("qm_memonly_");
            const std::u16string folder = Utf8ToUtf16(folder8);
            DefaultFileSystem().CreateDirectory(folder);
            const TResult r = a == "--only=ours" ? RunOurs(folder8, records, cacheMb)
                                                 : RunSqlite(folder8, records, cacheMb);
            std::printf("peak %ld KB, base %ld KB, %llu rows\n", r.PeakKb, r.BaseKb,
                        (unsigned long long)r.Rows);
            for (const FileInfo& entry : DefaultFileSystem().ListDirectory(folder))
                if (!entry.IsDirectory) DefaultFileSystem().DeleteFile(folder + entry.Name);
            ::rmdir(folder8.c_str());
            return 0;
        }
    }
    std::printf("%u records, buffer budget and cache_size %d MB, %d rounds (alternating order)\n", records,
                cacheMb, rounds);
    std::printf("%-8s %10s %10s %10s %10s %12s\n", "side", "base KB", "peak KB", "growth KB", "private KB",
                "file bytes");
    for (int round = 0; round < rounds; ++round)
    {
        TResult results[2];
        for (int turn = 0; turn < 2; ++turn)
        {
            const int side = (turn + round) % 2;
            results[side] = InChild(side == 0, records, cacheMb);
        }
        if (results[0].Rows != records || results[1].Rows != records || results[0].Sum != results[1].Sum)
            Fail("results differ", 0);
        for (int side = 0; side < 2; ++side)
        {
            const TResult& r = results[side];
            std::printf("%-8s %10ld %10ld %10ld %10ld %12llu\n", side == 0 ? "ours" : "SQLite", r.BaseKb,
                        r.PeakKb, r.PeakKb - r.BaseKb, r.AnonKb, (unsigned long long)r.FileBytes);
        }
        std::printf("  peak ours / SQLite %.2f (target at most 1.5), private %.2f, growth %.2f, file %.2f\n",
                    double(results[0].PeakKb) / double(results[1].PeakKb),
                    double(results[0].AnonKb) / double(results[1].AnonKb),
                    double(results[0].PeakKb - results[0].BaseKb) /
                        double(results[1].PeakKb - results[1].BaseKb),
                    double(results[0].FileBytes) / double(results[1].FileBytes));
    }
    return 0;
}
