#include "foundation/qmllFastMove.h"

#include "foundation/qmllFastCpuDetect.h"
#include "foundation/qmllLockedFuncs.h"

#include <cstring>

namespace qm
{

namespace
{

// The plain variant for processors without vector registers: machine words, then bytes.
void MovePlain(const void* source, void* dest, intptr_t count)
{
    if (count <= 0 || source == dest) return;
    auto* s = static_cast<const unsigned char*>(source);
    auto* d = static_cast<unsigned char*>(dest);
    size_t n = static_cast<size_t>(count);
    if (d > s && d < s + n)
    {
        // Destination inside the source range: copy backwards.
        while (n >= sizeof(uint64_t))
        {
            n -= sizeof(uint64_t);
            uint64_t word;
            std::memcpy(&word, s + n, sizeof word);
            std::memcpy(d + n, &word, sizeof word);
        }
        while (n > 0)
        {
            --n;
            d[n] = s[n];
        }
        return;
    }
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t))
    {
        uint64_t word;
        std::memcpy(&word, s + i, sizeof word);
        std::memcpy(d + i, &word, sizeof word);
    }
    for (; i < n; ++i)
        d[i] = s[i];
}

// The C library's move is itself dispatched on the processor's vector extensions and was never
// beaten by a hand-written loop here, so every vector variant uses it.
void MoveLibrary(const void* source, void* dest, intptr_t count)
{
    if (count > 0 && source != dest) std::memmove(dest, source, static_cast<size_t>(count));
}

TqmUnitLifetime gLifetime;

} // namespace

TqmMoveVariable qmMove{MoveLibrary};
intptr_t qmLargeMoveThreshold = 0;

int qmMoveVariantFor(uint32_t features)
{
    if (features & qmcfSSE3) return 5;
    if (features & qmcfSSE2) return 4;
    if (features & qmcfSSE) return 3;
    if (features & qmcfMMX) return 2;
    return 1;
}

TqmMove qmMoveRoutine(int variant)
{
    return variant <= 1 ? MovePlain : MoveLibrary;
}

void qmllFastMoveStart()
{
    gLifetime.Start(
        []
        {
            qmllFastCpuDetectStart();
            qmLargeMoveThreshold = static_cast<intptr_t>(qmCpuRecords[0].L2SizeKB) * 512;
            qmMove.Set(qmMoveRoutine(qmMoveVariantFor(qmCpuRecords[0].Features)));
        });
}

void qmllFastMoveStop()
{
    gLifetime.Stop([] { qmllFastCpuDetectStop(); });
}

} // namespace qm
