// The same allocation mix through the engine's memory manager and through the C library allocator,
// on one and on several threads; prints the manager's time as a ratio of the C library's.

#include "foundation/qmllMemoryManager.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{

// Sizes of engine objects and buffers: mostly small objects, some strings and lists, few big
// buffers.
std::vector<size_t> MakeSizes(unsigned seed)
{
    std::mt19937 rng(seed);
    const size_t small[] = {16, 24, 32, 40, 48, 56, 64, 72, 88, 96, 112, 128, 160, 192, 256};
    std::vector<size_t> sizes(1 << 14);
    for (size_t& size : sizes)
    {
        unsigned r = rng() % 1000;
        if (r < 800)
            size = small[rng() % std::size(small)];
        else if (r < 970)
            size = 257 + rng() % 2048;
        else if (r < 997)
            size = 2305 + rng() % 14000;
        else
            size = 40000 + rng() % 60000;
    }
    return sizes;
}

// Through the engine's allocation interface, as every engine object and buffer is allocated.
struct Manager
{
    static void* Get(size_t size) { return qm::qmGetMem(size); }
    static void Free(void* p) { qm::qmFreeMem(p); }
    static void* Realloc(void* p, size_t size) { return qm::qmResizeMem(p, size); }
};

struct CLibrary
{
    static void* Get(size_t size) { return std::malloc(size); }
    static void Free(void* p) { std::free(p); }
    static void* Realloc(void* p, size_t size) { return std::realloc(p, size); }
};

// Each thread keeps a working set of live blocks and replaces one per step; every 16th step grows a
// block instead, as strings and lists do.
template <class A> void AllocationMix(benchmark::State& state)
{
    constexpr size_t kLive = 2048;
    const std::vector<size_t> sizes = MakeSizes(1234 + state.thread_index());
    std::vector<void*> live(kLive, nullptr);
    std::vector<size_t> liveSizes(kLive, 0);
    std::mt19937 rng(99 + state.thread_index());
    size_t step = 0;
    for (auto _ : state)
    {
        size_t slot = rng() % kLive;
        size_t size = sizes[step++ & (sizes.size() - 1)];
        if (live[slot] && (step & 15) == 0)
        {
            size_t grown = liveSizes[slot] + liveSizes[slot] / 2 + 8;
            live[slot] = A::Realloc(live[slot], grown);
            liveSizes[slot] = grown;
        }
        else
        {
            if (live[slot]) A::Free(live[slot]);
            live[slot] = A::Get(size);
            liveSizes[slot] = size;
        }
        static_cast<char*>(live[slot])[0] = 1;
        benchmark::DoNotOptimize(live[slot]);
    }
    for (void* p : live)
        if (p) A::Free(p);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(AllocationMix, Manager)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(AllocationMix, CLibrary)->Threads(1)->Threads(4)->UseRealTime();

// Remembers the time per operation of every run, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
        {
            // With repetitions the median speaks for the run; otherwise the single run does.
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!median && (run.run_type != Run::RT_Iteration || run.repetitions > 1 || run.iterations == 0))
                continue;
            bool manager = run.benchmark_name().find("<Manager>") != std::string::npos;
            (manager ? fManager : fLibrary)[int(run.threads)] = run.GetAdjustedRealTime();
        }
    }
    void PrintRatios() const
    {
        for (const auto& [threads, managerTime] : fManager)
        {
            auto library = fLibrary.find(threads);
            if (library == fLibrary.end() || library->second <= 0) continue;
            std::printf(
                "threads %d: manager %.1f ns, C library %.1f ns per step of each thread, ratio %.2f\n",
                threads, managerTime, library->second, managerTime / library->second);
        }
    }

  private:
    std::map<int, double> fManager, fLibrary;
};

} // namespace

int main(int argc, char** argv)
{
    qm::qmStartMemoryManager();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
