// Compares of Japanese texts in code page 932 under locale 1041, as the key engines of NullString
// fields make them, interleaved in rounds in one run:
//   - CompareStringA: the engine's compare (the texts decoded into buffers on the stack);
//   - the former conversion: each text converted by ICU's converter into a string on the heap (what
//     every compare did before), then collated as now;
//   - CompareStringW on texts already in UTF-16: the collation alone, the limit of any conversion.
// Figures are min / median / max over the rounds; ratios are taken within each round.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//   cmake --build build/release --target bench_TextCompareBench && build/release/bench/bench_TextCompareBench

#include "BenchRounds.h"
#include "BenchTexts.h"

#include "platform/CodePages.h"
#include "platform/Nls.h"

#include <unicode/ucnv.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace
{

using namespace qm;

struct Texts
{
    std::vector<std::string> Ansi;
    std::vector<std::u16string> Wide;
    UConverter* Converter = nullptr;

    Texts()
    {
        std::mt19937 random(42);
        for (int i = 0; i < 4096; ++i)
        {
            Wide.push_back(bench::JapaneseWord(random));
            Ansi.push_back(UnicodeToAnsi(Wide.back(), 932));
        }
        UErrorCode status = U_ZERO_ERROR;
        Converter = ucnv_open("windows-932", &status);
        if (U_FAILURE(status)) std::abort();
    }

    // What a compare of two 8-bit texts did before: ICU into a string on the heap, each side.
    std::u16string FormerConversion(const std::string& aText)
    {
        std::u16string out(aText.size() + 1, u'\0');
        UErrorCode status = U_ZERO_ERROR;
        ucnv_reset(Converter);
        const int32_t n = ucnv_toUChars(Converter, reinterpret_cast<UChar*>(out.data()), int32_t(out.size()),
                                        aText.data(), int32_t(aText.size()), &status);
        out.resize(size_t(n));
        return out;
    }
};

volatile int gSink = 0;

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 31;
    constexpr int cBatch = 100000;
    constexpr uint32_t cLocale = 1041;
    Texts t;
    const size_t count = t.Ansi.size();
    auto pairOf = [count](uint64_t i)
    { return std::pair<size_t, size_t>(i % count, (i * 7919 + 13) % count); };
    bench::TInterleavedRounds bench;
    bench.Add("CompareStringA",
              [&](uint64_t i)
              {
                  const auto [a, b] = pairOf(i);
                  gSink = CompareStringA(cLocale, 0, t.Ansi[a].data(), int(t.Ansi[a].size()),
                                         t.Ansi[b].data(), int(t.Ansi[b].size()));
              });
    bench.Add("former",
              [&](uint64_t i)
              {
                  const auto [a, b] = pairOf(i);
                  gSink =
                      CompareText(cLocale, 0, t.FormerConversion(t.Ansi[a]), t.FormerConversion(t.Ansi[b]));
              });
    bench.Add("CompareStringW",
              [&](uint64_t i)
              {
                  const auto [a, b] = pairOf(i);
                  gSink = CompareStringW(cLocale, 0, t.Wide[a].data(), int(t.Wide[a].size()),
                                         t.Wide[b].data(), int(t.Wide[b].size()));
              });
    bench.Run(rounds, cBatch);
    auto millions = [](std::vector<double> aRates)
    {
        for (double& r : aRates)
            r /= 1e6;
        return aRates;
    };
    std::printf(
        "%d rounds of %d compares each, interleaved; million compares per second min / median / max\n\n",
        rounds, cBatch);
    std::printf("CompareStringA (code page 932)            %s\n",
                bench::SpreadText(bench::Spread(millions(bench.Rates("CompareStringA"))), "%.2f").c_str());
    std::printf("former conversion (ICU into heap strings) %s\n",
                bench::SpreadText(bench::Spread(millions(bench.Rates("former"))), "%.2f").c_str());
    std::printf("CompareStringW on UTF-16 (collation only) %s\n",
                bench::SpreadText(bench::Spread(millions(bench.Rates("CompareStringW"))), "%.2f").c_str());
    std::printf("\nCompareStringA / former conversion, same rounds: %s\n",
                bench::SpreadText(bench::Spread(bench.Ratios("CompareStringA", "former")), "%.2f").c_str());
    std::printf(
        "CompareStringA / collation only:      %s\n",
        bench::SpreadText(bench::Spread(bench.Ratios("CompareStringA", "CompareStringW")), "%.2f").c_str());
    return 0;
}
