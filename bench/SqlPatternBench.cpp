// LIKE matching and DISTINCT, interleaved in rounds in one run:
//   - LIKE: a compiled pattern matched against short texts, against sqlite3_strlike on the same texts
//     and patterns (SQLite's own LIKE, without a statement around it);
//   - DISTINCT: a million integers, each offered twice, to the distinct list of an aggregate, against
//     SQLite's count(DISTINCT x) over the same values in an in-memory table (its fastest setting), and
//     against std::unordered_set (the limit of any hash set).
// Figures are min / median / max over the rounds; ratios are taken within each round.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//   cmake --build build/release --target bench_SqlPatternBench && build/release/bench/bench_SqlPatternBench

#include "BenchRounds.h"

#include "platform/Variant.h"
#include "sql/qmsqlCondExpLikePattern.h"
#include "sql/qmsqlCondExpUniqueValues.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace
{

using namespace qm;

volatile int gSink = 0;

std::u16string Widen(const std::string& aText)
{
    return std::u16string(aText.begin(), aText.end());
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    std::mt19937 random(41);
    std::vector<std::string> texts;
    for (int i = 0; i < 4096; ++i)
    {
        std::string text;
        for (int k = 8 + int(random() % 24); k > 0; --k)
            text += char('a' + random() % 6);
        texts.push_back(text);
    }
    const std::vector<std::string> patterns = {"ab%", "%cd%ef%", "a_c%", "%fa", "%b%c%d%e"};
    std::vector<std::u16string> wideTexts;
    for (const std::string& text : texts)
        wideTexts.push_back(Widen(text));
    std::vector<TqmSqlLikePattern*> compiled;
    for (const std::string& pattern : patterns)
        compiled.push_back(new TqmSqlLikePattern(Widen(pattern), nullptr, u"", false));

    // Both agree before anything is timed.
    for (size_t p = 0; p < patterns.size(); ++p)
        for (size_t t = 0; t < texts.size(); ++t)
            if (compiled[p]->Match(wideTexts[t]) !=
                (sqlite3_strlike(patterns[p].c_str(), texts[t].c_str(), 0) == 0))
            {
                std::printf("disagree: %s LIKE %s\n", texts[t].c_str(), patterns[p].c_str());
                return 1;
            }

    bench::TInterleavedRounds like;
    like.Add("QumraDB LIKE", [&](uint64_t i)
             { gSink = gSink + compiled[i % patterns.size()]->Match(wideTexts[(i * 7919) % texts.size()]); });
    like.Add("sqlite3_strlike",
             [&](uint64_t i)
             {
                 gSink = gSink + (sqlite3_strlike(patterns[i % patterns.size()].c_str(),
                                                  texts[(i * 7919) % texts.size()].c_str(), 0) == 0);
             });
    like.Run(rounds, 200000);
    std::printf("LIKE matches per second (min / median / max over %d rounds)\n", rounds);
    for (const char* name : {"QumraDB LIKE", "sqlite3_strlike"})
        std::printf("  %-18s %s\n", name, bench::SpreadText(bench::Spread(like.Rates(name))).c_str());
    std::printf(
        "  ratio QumraDB / SQLite %s\n",
        bench::SpreadText(bench::Spread(like.Ratios("QumraDB LIKE", "sqlite3_strlike")), "%.2f").c_str());

    constexpr int cValues = 1000000;
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t(x INTEGER); BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?)", -1, &insert, nullptr);
    for (int i = 0; i < 2 * cValues; ++i)
    {
        sqlite3_bind_int64(insert, 1, int64_t(i % cValues) * 7919);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(DISTINCT x) FROM t", -1, &count, nullptr);

    bench::TInterleavedRounds distinct;
    distinct.Add("QumraDB DISTINCT",
                 [&](uint64_t)
                 {
                     TqmSqlUniqueVariantList seen(nullptr);
                     for (int i = 0; i < 2 * cValues; ++i)
                         seen.AddValue(Variant((long long)(i % cValues) * 7919));
                     gSink = gSink + int(seen.Count());
                 });
    distinct.Add("SQLite count(DISTINCT)",
                 [&](uint64_t)
                 {
                     sqlite3_step(count);
                     gSink = gSink + sqlite3_column_int(count, 0);
                     sqlite3_reset(count);
                 });
    distinct.Add("std::unordered_set",
                 [&](uint64_t)
                 {
                     std::unordered_set<int64_t> seen;
                     for (int i = 0; i < 2 * cValues; ++i)
                         seen.insert(int64_t(i % cValues) * 7919);
                     gSink = gSink + int(seen.size());
                 });
    distinct.Run(rounds, 1);
    std::printf("DISTINCT over 2,000,000 values (1,000,000 distinct), runs per second\n");
    for (const char* name : {"QumraDB DISTINCT", "SQLite count(DISTINCT)", "std::unordered_set"})
        std::printf("  %-24s %s\n", name,
                    bench::SpreadText(bench::Spread(distinct.Rates(name)), "%.2f").c_str());
    std::printf("  ratio QumraDB / SQLite %s\n",
                bench::SpreadText(
                    bench::Spread(distinct.Ratios("QumraDB DISTINCT", "SQLite count(DISTINCT)")), "%.2f")
                    .c_str());
    std::printf(
        "  ratio QumraDB / unordered_set %s\n",
        bench::SpreadText(bench::Spread(distinct.Ratios("QumraDB DISTINCT", "std::unordered_set")), "%.2f")
            .c_str());
    sqlite3_finalize(count);
    sqlite3_close(db);
    for (TqmSqlLikePattern* pattern : compiled)
        delete pattern;
    return 0;
}
