#pragma once
// Interleaved rounds for benchmarks whose contenders share a disk or a machine whose speed drifts:
// each round runs a batch of every contender, in an order that rotates from round to round, so a slow
// spell touches all of them alike. Every figure is reported as min / median / max over the rounds, and
// ratios are taken round by round (both sides measured in the same round).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace qm::bench
{

struct TSpread
{
    double Min = 0, Median = 0, Max = 0;
};

inline TSpread Spread(std::vector<double> aSamples)
{
    if (aSamples.empty()) return {};
    std::sort(aSamples.begin(), aSamples.end());
    const size_t n = aSamples.size();
    const double median = n % 2 ? aSamples[n / 2] : (aSamples[n / 2 - 1] + aSamples[n / 2]) / 2;
    return {aSamples.front(), median, aSamples.back()};
}

// "min / median / max" with a printf format for one figure.
inline std::string SpreadText(const TSpread& aSpread, const char* aFormat = "%.0f")
{
    char buffer[128];
    std::string format = std::string(aFormat) + " / " + aFormat + " / " + aFormat;
    std::snprintf(buffer, sizeof buffer, format.c_str(), aSpread.Min, aSpread.Median, aSpread.Max);
    return buffer;
}

class TInterleavedRounds
{
  public:
    // aOperation(i) does the i-th operation of the contender; aSetup(i), where given, runs untimed
    // before each batch (a fresh table, say).
    void Add(std::string aName, std::function<void(uint64_t)> aOperation,
             std::function<void(uint64_t)> aSetup = {})
    {
        fContenders.push_back({std::move(aName), std::move(aOperation), std::move(aSetup), {}, 0});
    }

    // aRounds rounds of aBatch operations of each contender; records operations per second.
    void Run(int aRounds, int aBatch)
    {
        const size_t count = fContenders.size();
        for (int round = 0; round < aRounds; ++round)
            for (size_t k = 0; k < count; ++k)
            {
                TContender& c = fContenders[(k + size_t(round)) % count];
                if (c.Setup) c.Setup(c.Done);
                const auto start = std::chrono::steady_clock::now();
                for (int i = 0; i < aBatch; ++i)
                    c.Operation(c.Done++);
                const double seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                c.Rates.push_back(seconds > 0 ? aBatch / seconds : 0);
            }
    }

    // Operations per second of a contender, one sample per round.
    const std::vector<double>& Rates(const std::string& aName) const
    {
        for (const TContender& c : fContenders)
            if (c.Name == aName) return c.Rates;
        static const std::vector<double> none;
        return none;
    }

    // Microseconds per operation of a contender, one sample per round.
    std::vector<double> Micros(const std::string& aName) const
    {
        std::vector<double> us;
        for (double rate : Rates(aName))
            us.push_back(rate > 0 ? 1e6 / rate : 0);
        return us;
    }

    // aNumerator's rate over aDenominator's, round by round.
    std::vector<double> Ratios(const std::string& aNumerator, const std::string& aDenominator) const
    {
        const std::vector<double>& a = Rates(aNumerator);
        const std::vector<double>& b = Rates(aDenominator);
        std::vector<double> r;
        for (size_t i = 0; i < a.size() && i < b.size(); ++i)
            if (b[i] > 0) r.push_back(a[i] / b[i]);
        return r;
    }

    uint64_t Done(const std::string& aName) const
    {
        for (const TContender& c : fContenders)
            if (c.Name == aName) return c.Done;
        return 0;
    }

  private:
    struct TContender
    {
        std::string Name;
        std::function<void(uint64_t)> Operation;
        std::function<void(uint64_t)> Setup;
        std::vector<double> Rates;
        uint64_t Done;
    };
    std::vector<TContender> fContenders;
};

} // namespace qm::bench
