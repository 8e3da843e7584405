#pragma once
// Lets a test act once another thread is blocked in a wait, in place of sleeping and hoping the thread
// got there.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace qm::test
{

// True once the thread with the kernel id aThreadId sleeps in the kernel (blocked in a wait); false when
// it has ended, or did not block within aTimeoutMs, a deadlock guard far beyond any pause of a loaded
// machine. A thread asleep somewhere else counts too: a test sees at worst the order a sleep gave.
inline bool AwaitBlocked(uint32_t aThreadId, uint32_t aTimeoutMs = 60000)
{
    const std::string path = "/proc/self/task/" + std::to_string(aThreadId) + "/stat";
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
    for (;;)
    {
        std::ifstream stat(path);
        std::string line;
        if (!std::getline(stat, line)) return false;
        // "tid (name) S ...": the name may hold anything; the state follows the last parenthesis.
        const size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
}

// As above for a thread that publishes its kernel id in aThreadId (0 until then) as it starts.
inline bool AwaitBlocked(const std::atomic<uint32_t>& aThreadId, uint32_t aTimeoutMs = 60000)
{
    while (aThreadId.load() == 0)
        std::this_thread::yield();
    return AwaitBlocked(aThreadId.load(), aTimeoutMs);
}

} // namespace qm::test
