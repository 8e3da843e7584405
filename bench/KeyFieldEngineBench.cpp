// Index keys of a typical three-field key (Int32, a Japanese text collated with locale 1041, a
// DateTime): key builds and key compares per second through the key-field engines, with the text as
// NullString (code page 932) and as WideString. References in the same run: memcmp over byte keys of
// the same size (the physical limit of a compare), and SQLite sorting the same rows against sorting
// our keys (SQLite compares text in binary UTF-8 order, so it does less work per compare than a
// locale collation). Prints the ratios at the end.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//   cmake --build build/release --target bench_KeyFieldEngineBench &&
//   build/release/bench/bench_KeyFieldEngineBench

#include "BenchTexts.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyFieldEngineBase.h"

#include "platform/CodePages.h"
#include "platform/WideStrings.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{

using namespace qm;

constexpr int cRows = 4096;
constexpr int32_t cTextChars = 20;

struct TFreeItem
{
    void operator()(TqmDictionaryItem* aItem) const { qmFree(aItem); }
};

// One table with both text forms, its three-field keys, and cRows records with their built keys.
class TKeyTable
{
  public:
    explicit TKeyTable(bool aWide)
    {
        qmStartDataDictionary();
        TqmCompositeKeyFieldEngine::RegisterStandardEngines();
        fDictionary.reset(qmNew<TqmDataDictionary>());
        TqmFieldsDescriptor* fields = fDictionary->FieldsDescriptor();
        fields->AddField(u"ID", u"", qmtInt32, 0, 0, false);
        TqmFieldDescriptor* name =
            fields->AddField(u"Name", u"", aWide ? qmtWideString : qmtNullString, cTextChars, 0, false);
        name->AddLocaleDescriptor()->SetLocale(1041);
        fields->AddField(u"Stamp", u"", qmtDateTime, 0, 0, false);
        auto* key = static_cast<TqmCompKeyDescriptor*>(
            fDictionary->IndicesDescriptor()->AddIndex(u"ByAll", 0, idAll)->KeyDescriptor());
        for (int32_t i = 0; i < 3; ++i)
            fEngines.push_back(TqmCompositeKeyFieldEngine::CreateEngine(key->Add(i)));
        KeyLength = 1;
        for (auto& engine : fEngines)
        {
            fPartOffsets.push_back(KeyLength);
            KeyLength += engine->KeyLength();
        }
        RecordLength = fields->RecordLength();

        std::mt19937 random(42);
        std::uniform_int_distribution<int32_t> ids(0, 999);
        std::uniform_real_distribution<double> days(730000, 740000);
        Records.assign(size_t(cRows) * size_t(RecordLength), 0);
        Keys.assign(size_t(cRows) * size_t(KeyLength), 0);
        for (int r = 0; r < cRows; ++r)
        {
            uint8_t* record = Record(r);
            fields->InitRecord(record);
            const int32_t id = ids(random);
            const std::u16string word = bench::JapaneseWord(random);
            const double stamp = std::floor(days(random)) * 86400000.0 + double(random() % 86400000);
            fields->SetRecordField(0, record, &id);
            std::vector<uint8_t> text(size_t(fields->FieldDescriptor(1)->Length()), 0);
            if (aWide)
                std::memcpy(text.data(), word.data(), word.size() * 2);
            else
            {
                const std::string ansi = UnicodeToAnsi(word, 932);
                std::memcpy(text.data(), ansi.data(), std::min(ansi.size(), text.size() - 1));
            }
            fields->SetRecordField(1, record, text.data());
            fields->SetRecordField(2, record, &stamp);
            Rows.push_back({id, Utf16ToUtf8(word), stamp});
            BuildKey(record, Key(r));
        }
    }
    uint8_t* Record(int r) { return Records.data() + size_t(r) * size_t(RecordLength); }
    uint8_t* Key(int r) { return Keys.data() + size_t(r) * size_t(KeyLength); }

    // The null flags, then each field's part; what the index engines do per key.
    void BuildKey(const uint8_t* aRecord, uint8_t* aKey) const
    {
        TqmFieldsDescriptor* fields = fDictionary->FieldsDescriptor();
        aKey[0] = 0;
        for (size_t i = 0; i < fEngines.size(); ++i)
        {
            const TqmCompositeKeyFieldEngine& e = *fEngines[i];
            if (const void* field = fields->GetRecordFieldForFilter(int32_t(i), aRecord))
                e.BuildKey(field, aKey + fPartOffsets[i]);
            else
                aKey[0] |= uint8_t(1u << i);
        }
    }

    int CompareKeys(const uint8_t* a, const uint8_t* b) const
    {
        for (size_t i = 0; i < fEngines.size(); ++i)
        {
            const TqmCompositeKeyFieldEngine& e = *fEngines[i];
            const bool na = (a[0] >> i) & 1, nb = (b[0] >> i) & 1;
            if (na || nb)
            {
                if (na != nb) return (na ? -1 : 1) * (e.InvertNull ? -1 : 1);
                continue;
            }
            if (int r = e.CompareKey(a + fPartOffsets[i], b + fPartOffsets[i])) return r;
        }
        return 0;
    }

    struct TRow
    {
        int32_t Id;
        std::string Name;
        double Stamp;
    };

    int32_t KeyLength = 0;
    int32_t RecordLength = 0;
    std::vector<uint8_t> Records;
    std::vector<uint8_t> Keys;
    std::vector<TRow> Rows;

  private:
    std::unique_ptr<TqmDataDictionary, TFreeItem> fDictionary;
    std::vector<std::unique_ptr<TqmCompositeKeyFieldEngine>> fEngines;
    std::vector<int32_t> fPartOffsets;
};

TKeyTable& Table(bool aWide)
{
    // Kept to the end of the process: the dictionary units must outlive them.
    static TKeyTable* narrow = new TKeyTable(false);
    static TKeyTable* wide = new TKeyTable(true);
    return aWide ? *wide : *narrow;
}

// Pairs of rows compared in the compare benchmarks, random so that branch prediction does not help:
// any two rows (the Int32 nearly always decides), or two rows of the same Int32 (the text decides).
const std::vector<std::pair<int, int>>& Pairs(bool aTextDecides)
{
    static const std::vector<std::pair<int, int>> any = []
    {
        std::mt19937 random(7);
        std::uniform_int_distribution<int> row(0, cRows - 1);
        std::vector<std::pair<int, int>> p(8192);
        for (auto& [a, b] : p)
            a = row(random), b = row(random);
        return p;
    }();
    static const std::vector<std::pair<int, int>> ties = []
    {
        const auto& rows = Table(false).Rows;
        std::map<int32_t, std::vector<int>> byId;
        for (int r = 0; r < cRows; ++r)
            byId[rows[size_t(r)].Id].push_back(r);
        std::vector<std::pair<int, int>> p;
        for (const auto& [id, group] : byId)
            for (size_t i = 0; i + 1 < group.size(); ++i)
                p.emplace_back(group[i], group[i + 1]);
        std::shuffle(p.begin(), p.end(), std::mt19937(11));
        return p;
    }();
    return aTextDecides ? ties : any;
}

// Items per second, labelled with the text's field type (the benchmark's argument).
void Finish(benchmark::State& state, int64_t aItemsPerIteration = 1)
{
    state.SetItemsProcessed(state.iterations() * aItemsPerIteration);
    state.SetLabel(state.range(0) ? "WideString" : "NullString");
}

// aCompare(table, key, key) over the chosen pairs, round and round.
template <class TCompare> void ComparePairs(benchmark::State& state, bool aTextDecides, TCompare aCompare)
{
    TKeyTable& t = Table(state.range(0) != 0);
    const auto& pairs = Pairs(aTextDecides);
    size_t i = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(aCompare(t, t.Key(pairs[i].first), t.Key(pairs[i].second)));
        i = i + 1 == pairs.size() ? 0 : i + 1;
    }
    Finish(state);
}

void BM_KeyBuild(benchmark::State& state)
{
    TKeyTable& t = Table(state.range(0) != 0);
    std::vector<uint8_t> key(size_t(t.KeyLength));
    int r = 0;
    for (auto _ : state)
    {
        t.BuildKey(t.Record(r), key.data());
        benchmark::DoNotOptimize(key.data());
        r = r + 1 == cRows ? 0 : r + 1;
    }
    Finish(state);
}
BENCHMARK(BM_KeyBuild)->Arg(0)->Arg(1);

void BM_KeyCompare(benchmark::State& state)
{
    ComparePairs(state, false, [](TKeyTable& t, auto a, auto b) { return t.CompareKeys(a, b); });
}
BENCHMARK(BM_KeyCompare)->Arg(0)->Arg(1);

// Equal Int32 parts: every compare goes on to the locale collation of the text.
void BM_KeyCompareText(benchmark::State& state)
{
    ComparePairs(state, true, [](TKeyTable& t, auto a, auto b) { return t.CompareKeys(a, b); });
}
BENCHMARK(BM_KeyCompareText)->Arg(0)->Arg(1);

// The same keys compared as plain bytes (the pairs whose text decides): what no collation can beat.
void BM_MemcmpKeys(benchmark::State& state)
{
    ComparePairs(state, true,
                 [](TKeyTable& t, auto a, auto b) { return std::memcmp(a, b, size_t(t.KeyLength)); });
}
BENCHMARK(BM_MemcmpKeys)->Arg(0)->Arg(1);

// Sorting all rows by their keys (a stable sort of row numbers, as an index build orders them).
void BM_SortKeys(benchmark::State& state)
{
    TKeyTable& t = Table(state.range(0) != 0);
    std::vector<int> order(cRows);
    for (auto _ : state)
    {
        for (int r = 0; r < cRows; ++r)
            order[size_t(r)] = r;
        std::stable_sort(order.begin(), order.end(),
                         [&](int a, int b) { return t.CompareKeys(t.Key(a), t.Key(b)) < 0; });
        benchmark::DoNotOptimize(order.data());
    }
    Finish(state, cRows);
}
BENCHMARK(BM_SortKeys)->Arg(0)->Arg(1);

// SQLite ordering the same rows (in memory, binary collation), reading every row of the result.
void BM_SqliteSort(benchmark::State& state)
{
    TKeyTable& t = Table(false);
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t(id INTEGER, name TEXT, stamp REAL)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?, ?)", -1, &insert, nullptr);
    for (const auto& row : t.Rows)
    {
        sqlite3_bind_int(insert, 1, row.Id);
        sqlite3_bind_text(insert, 2, row.Name.data(), int(row.Name.size()), SQLITE_STATIC);
        sqlite3_bind_double(insert, 3, row.Stamp);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT rowid FROM t ORDER BY id, name, stamp", -1, &select, nullptr);
    for (auto _ : state)
    {
        int64_t sum = 0;
        while (sqlite3_step(select) == SQLITE_ROW)
            sum += sqlite3_column_int64(select, 0);
        sqlite3_reset(select);
        benchmark::DoNotOptimize(sum);
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * cRows);
}
BENCHMARK(BM_SqliteSort);

class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run>& aRuns) override
    {
        ConsoleReporter::ReportRuns(aRuns);
        for (const Run& run : aRuns)
            if (run.run_type == Run::RT_Iteration)
            {
                auto it = run.counters.find("items_per_second");
                if (it != run.counters.end()) fRates[run.run_name.str()] = it->second.value;
            }
    }

    void PrintRatios() const
    {
        auto get = [&](const std::string& aName)
        {
            auto it = fRates.find(aName);
            return it == fRates.end() ? 0.0 : it->second;
        };
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        const double sqlite = get("BM_SqliteSort");
        for (const char* arg : {"0", "1"})
        {
            const std::string suffix = std::string("/") + arg;
            const double build = get("BM_KeyBuild" + suffix), compare = get("BM_KeyCompare" + suffix);
            const double text = get("BM_KeyCompareText" + suffix);
            const double bytes = get("BM_MemcmpKeys" + suffix), sort = get("BM_SortKeys" + suffix);
            std::printf("\n%s key (Int32, locale 1041 text, DateTime):\n",
                        *arg == '0' ? "NullString" : "WideString");
            std::printf("  key builds:   %.2f million/s\n", build / 1e6);
            std::printf("  key compares: %.2f million/s (Int32 decides), %.2f million/s (text decides)\n",
                        compare / 1e6, text / 1e6);
            std::printf("  memcmp of the same keys: %.2f million/s; text-deciding compare/memcmp = %.3f\n",
                        bytes / 1e6, ratio(text, bytes));
            std::printf("  sorting %d rows: %.2f million rows/s; SQLite ORDER BY %.2f million rows/s; "
                        "ours/SQLite = %.2f\n",
                        cRows, sort / 1e6, sqlite / 1e6, ratio(sort, sqlite));
        }
    }

  private:
    std::map<std::string, double> fRates;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
