// The same allocation mix through the engine's memory manager and through the C library allocator,
// on 1, 2, 4 and 8 threads, with some blocks freed by another thread than the one that allocated
// them (as a session's buffers are freed by the cleanup thread). Interleaved in rounds in one run:
// each round runs every thread count with both allocators, in an order that rotates. Prints
// operations per second of all threads together, min / median / max over the rounds, and the ratio of
// the manager to the C library taken within each round.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//   cmake --build build/release --target bench_MemoryManagerBench &&
//   build/release/bench/bench_MemoryManagerBench [rounds]
//   build/release/bench/bench_MemoryManagerBench profile <threads> <steps>  (the manager alone)

#include "BenchRounds.h"

#include "foundation/qmllMemoryManager.h"

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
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

// Blocks handed to another thread, which frees them.
struct Inbox
{
    std::mutex Lock;
    std::vector<void*> Blocks;
};

constexpr size_t cLive = 2048;
constexpr size_t cBatch = 32;

// Each thread keeps a working set of live blocks and replaces one per step; every 16th step grows a
// block instead, as strings and lists do; one block in 8 that goes is handed to the next thread to
// free, in batches.
template <class A>
void Worker(int aIndex, int aThreads, uint64_t aSteps, bool aHandOver, std::vector<Inbox>& aInboxes)
{
    const std::vector<size_t> sizes = MakeSizes(1234 + unsigned(aIndex));
    std::vector<void*> live(cLive, nullptr);
    std::vector<size_t> liveSizes(cLive, 0);
    std::vector<void*> outgoing, incoming;
    std::mt19937 rng(99 + unsigned(aIndex));
    Inbox& next = aInboxes[size_t((aIndex + 1) % aThreads)];
    Inbox& mine = aInboxes[size_t(aIndex)];
    for (uint64_t step = 0; step < aSteps; ++step)
    {
        const size_t slot = rng() % cLive;
        const size_t size = sizes[step & (sizes.size() - 1)];
        if (live[slot] && (step & 15) == 0)
        {
            const size_t grown = liveSizes[slot] + liveSizes[slot] / 2 + 8;
            live[slot] = A::Realloc(live[slot], grown);
            liveSizes[slot] = grown;
        }
        else
        {
            if (void* old = live[slot])
            {
                if (aHandOver && aThreads > 1 && (step & 7) == 0)
                    outgoing.push_back(old);
                else
                    A::Free(old);
            }
            live[slot] = A::Get(size);
            liveSizes[slot] = size;
        }
        static_cast<char*>(live[slot])[0] = 1;
        if (outgoing.size() == cBatch)
        {
            std::lock_guard lock(next.Lock);
            next.Blocks.insert(next.Blocks.end(), outgoing.begin(), outgoing.end());
            outgoing.clear();
        }
        if ((step & 63) == 0)
        {
            {
                std::lock_guard lock(mine.Lock);
                incoming.swap(mine.Blocks);
            }
            for (void* p : incoming)
                A::Free(p);
            incoming.clear();
        }
    }
    for (void* p : live)
        if (p) A::Free(p);
    for (void* p : outgoing)
        A::Free(p);
}

// aSteps steps on each of aThreads threads; operations per second of all of them.
template <class A> double Run(int aThreads, uint64_t aSteps, bool aHandOver)
{
    std::vector<Inbox> inboxes(static_cast<size_t>(aThreads));
    std::barrier start(aThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < aThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                start.arrive_and_wait();
                Worker<A>(t, aThreads, aSteps, aHandOver, inboxes);
            });
    // The clock starts before the threads are let go: a thread may finish before this one runs again.
    const auto begin = std::chrono::steady_clock::now();
    start.arrive_and_wait();
    for (std::thread& thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // What is still in an inbox goes now (the threads are gone).
    for (Inbox& inbox : inboxes)
        for (void* p : inbox.Blocks)
            A::Free(p);
    return double(aSteps) * aThreads / seconds;
}

} // namespace

int main(int argc, char** argv)
{
    qm::qmStartMemoryManager();
    if (argc > 3 && std::string(argv[1]) == "profile")
    {
        std::printf("%.0f steps/s\n",
                    Run<Manager>(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10), true));
        return 0;
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    constexpr uint64_t cSteps = 400000;
    const int threadCounts[] = {1, 2, 4, 8};
    for (bool handOver : {true, false})
    {
        std::map<int, std::vector<double>> manager, library, ratios;
        for (int round = 0; round < rounds; ++round)
            for (int threads : threadCounts)
            {
                double m, c;
                if (round % 2)
                    m = Run<Manager>(threads, cSteps, handOver), c = Run<CLibrary>(threads, cSteps, handOver);
                else
                    c = Run<CLibrary>(threads, cSteps, handOver), m = Run<Manager>(threads, cSteps, handOver);
                manager[threads].push_back(m / 1e6);
                library[threads].push_back(c / 1e6);
                ratios[threads].push_back(m / c);
            }
        std::printf(
            "%s; %d rounds, %llu steps per thread; million steps per second of all threads, min / median / "
            "max\n\n",
            handOver ? "one block in eight freed by another thread" : "every block freed by its own thread",
            rounds, (unsigned long long)cSteps);
        std::printf("%-8s %-24s %-24s %s\n", "threads", "manager", "C library", "manager / C library");
        for (int threads : threadCounts)
            std::printf("%-8d %-24s %-24s %s\n", threads,
                        qm::bench::SpreadText(qm::bench::Spread(manager[threads]), "%.2f").c_str(),
                        qm::bench::SpreadText(qm::bench::Spread(library[threads]), "%.2f").c_str(),
                        qm::bench::SpreadText(qm::bench::Spread(ratios[threads]), "%.2f").c_str());
        std::printf("\n");
    }
    std::printf("target: manager / C library >= 1 at every thread count\n");
    return 0;
}
