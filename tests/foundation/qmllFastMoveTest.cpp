/*
 * Checks byte moves, byte fills and processor detection against results worked out independently
 * in the tests. Moves and fills run on patterned buffers, and the whole buffer is compared, so a
 * stray write outside the range fails as surely as a wrong byte inside it. The dispatch tests feed
 * hand-made feature flags and processor records to the selection functions, and the last two run
 * real detection. Those two depend on process-wide state, so detection or the start calls must
 * come before the globals are read.
 */
#include "foundation/qmllFastCpuDetect.h"
#include "foundation/qmllFastFillChar.h"
#include "foundation/qmllFastMove.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <cstring>
#include <thread>
#include <vector>

using namespace qm;

namespace
{

// Multiplying by 7 makes neighbouring bytes differ and repeats only after 256 bytes, so a move
// that is off by a few positions shows up. Pattern(3) gives 1, 8, 15.
std::vector<unsigned char> Pattern(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 7 + 1);
    return v;
}

// Every variant must agree with a reference move, whatever the length and overlap.
TEST(FastMove, EveryVariantMovesLikeTheReference)
{
    struct Case
    {
        // Offsets into the 1500-byte buffer, not addresses. Each offset plus its count must stay
        // within 1500; the largest end used is 300 + 1000 = 1300.
        size_t src, dst;
        intptr_t count;
    };
    std::vector<Case> cases = {
        {10, 11, 100},  {11, 10, 100}, // overlap: up by one, down by one
        {0, 200, 0},    {0, 200, -5},  // nothing to do
        {50, 50, 40},                  // same address
        {0, 300, 1000}, {300, 0, 1000}, {100, 160, 300}, {160, 100, 300},
    };
    // Lengths 1 to 40 run three ways: far apart, overlapping three bytes upwards (5 to 8) and
    // overlapping three bytes downwards (8 to 5).
    for (intptr_t n = 1; n <= 40; ++n)
    {
        cases.push_back({3, 400, n});
        cases.push_back({5, 8, n}); // short overlapping moves
        cases.push_back({8, 5, n});
    }
    // Move variants are numbered from 1 up to and including the count, unlike fill variants, which
    // start at 0.
    for (int variant = 1; variant <= qmMoveVariantCount; ++variant)
    {
        TqmMove move = qmMoveRoutine(variant);
        for (const Case& c : cases)
        {
            auto expected = Pattern(1500), actual = Pattern(1500);
            // The guard matters for the -5 case: converted to size_t it would become a huge
            // length. With it, the expected buffer stays untouched for zero and negative counts.
            if (c.count > 0) std::memmove(expected.data() + c.dst, expected.data() + c.src, size_t(c.count));
            move(actual.data() + c.src, actual.data() + c.dst, c.count);
            ASSERT_EQ(actual, expected)
                << "variant " << variant << " src " << c.src << " dst " << c.dst << " count " << c.count;
        }
    }
}

TEST(FastMove, EveryFillVariantFillsExactlyTheRange)
{
    // Zero and negative counts must leave the buffer as it was. The others include neighbours of
    // 8, 16 and 32, where an off-by-one in block or tail handling would show.
    const intptr_t counts[] = {-3, 0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 36, 37, 100, 1000};
    for (int variant = 0; variant < qmFillVariantCount; ++variant)
    {
        TqmFillChar fill = qmFillCharRoutine(variant);
        for (intptr_t count : counts)
        {
            auto buffer = Pattern(1100);
            auto expected = buffer;
            // The range starts at offset 3, so bytes lie in front of it as well as behind. For the
            // longest fill, bytes 3 to 1002 change, while 0 to 2 and 1003 to 1099 must survive.
            for (intptr_t i = 0; i < count; ++i)
                expected[size_t(i) + 3] = 0xA5;
            fill(buffer.data() + 3, count, 0xA5);
            ASSERT_EQ(buffer, expected) << "variant " << variant << " count " << count;
        }
    }
}

TEST(FastMove, DispatchFollowsFeatureFlagsAndProcessorType)
{
    // The strongest flag present decides: SSE3 gives 5 even though SSE2, SSE and MMX are also set,
    // and without any of the four the choice falls to 1.
    EXPECT_EQ(qmMoveVariantFor(qmcfSSE3 | qmcfSSE2 | qmcfSSE | qmcfMMX), 5);
    EXPECT_EQ(qmMoveVariantFor(qmcfSSE2 | qmcfSSE), 4);
    EXPECT_EQ(qmMoveVariantFor(qmcfSSE | qmcfMMX), 3);
    EXPECT_EQ(qmMoveVariantFor(qmcfMMX), 2);
    EXPECT_EQ(qmMoveVariantFor(qmcfFPU), 1);

    // Indexed by processor type, so the array order is the mapping: type 8 expects fill variant 3,
    // types 9 and 10 share variant 4.
    const int fillByType[11] = {0, 5, 2, 2, 1, 1, 1, 5, 3, 4, 4};
    for (uint8_t type = 0; type <= 10; ++type)
        EXPECT_EQ(qmFillVariantFor(type), fillByType[type]) << int(type);
}

TEST(FastMove, ProcessorTypeFromVendorFamilyModelAndFlags)
{
    // Rows built on this differ only by the flags added to them. The one row expecting type 0
    // leaves out CMOV and also has osSaves false.
    const uint32_t base = qmcfFPU | qmcfCMOV | qmcfMMX;
    struct Case
    {
        uint8_t vendor, family, model;
        uint32_t features;
        // With this false, Intel family 6 model 9 drops from type 3 to type 1, although its flags
        // are the same.
        bool osSaves;
        uint8_t type;
    };
    const Case cases[] = {
        {qmcvAMD, 6, 0, base | qmcfSSE, true, 8},
        {qmcvAMD, 6, 0, base, true, 7},
        {qmcvAMD, 15, 0, base | qmcfSSE3, true, 10},
        {qmcvAMD, 15, 0, base, true, 9},
        {qmcvIntel, 6, 9, base, true, 3},
        {qmcvIntel, 6, 13, base, true, 3},
        {qmcvIntel, 6, 7, base, true, 2},
        {qmcvIntel, 6, 6, base, true, 1},
        {qmcvIntel, 15, 0, base | qmcfLongMode | qmcfSSE3, true, 6},
        {qmcvIntel, 15, 0, base | qmcfSSE3, true, 5},
        {qmcvIntel, 15, 0, base, true, 4},
        {qmcvAMD, 25, 1, base | qmcfSSE3, true, 1}, // a newer family stays at the base type
        {qmcvAMD, 6, 0, qmcfFPU | qmcfMMX, false, 0},
        {qmcvIntel, 6, 9, base, false, 1},
        {2, 6, 9, base, true, 1},
    };
    for (const Case& c : cases)
    {
        // Value initialisation zeroes the fields that the rows don't set, so no result depends on
        // leftover stack contents.
        TqmCpuRecord record{};
        record.VendorIndex = c.vendor;
        record.Family = c.family;
        record.Model = c.model;
        record.Features = c.features;
        EXPECT_EQ(qmComputeCpuType(record, c.osSaves), c.type)
            << int(c.vendor) << "/" << int(c.family) << "/" << int(c.model);
    }
    EXPECT_EQ(qmCpuVendorIndex("AuthenticAMD"), qmcvAMD);
    EXPECT_EQ(qmCpuVendorIndex("GenuineIntel"), qmcvIntel);
    EXPECT_EQ(qmCpuVendorIndex("NoSuchVendor"), qmcvUnknown);
}

TEST(FastMove, DetectionOnThisMachine)
{
    qmllFastMoveStart();
    qmllFastFillCharStart();
    const TqmCpuRecord& first = qmCpuRecords[0];
    EXPECT_GE(qmCpuCount, 1);
    EXPECT_TRUE(first.Features & qmcfSSE2); // part of every x86-64 processor
    EXPECT_TRUE(first.Features & qmcfLongMode);
    // The move routine follows from the first record's flags, the fill routine from the global
    // processor type, so the two selections can change independently.
    EXPECT_EQ(qmMove.Routine, qmMoveRoutine(qmMoveVariantFor(first.Features)));
    EXPECT_EQ(qmFillChar.Routine, qmFillCharRoutine(qmFillVariantFor(qmCpuType)));
    // Kilobytes times 512 is half the L2 size in bytes: 256 KB gives 131072.
    EXPECT_EQ(qmLargeMoveThreshold, intptr_t(first.L2SizeKB) * 512);
    char text[] = "abcdef";
    // The overlapping move turns "abcdef" into "aabcdf"; the fill then replaces the first byte. A
    // forward byte copy would smear 'a' over the moved range instead.
    qmMove(text, text + 1, 4);
    qmFillChar(text, 1, '-');
    EXPECT_STREQ(text, "-abcdf");
    qmllFastFillCharStop();
    qmllFastMoveStop();
}

// With one processor in the mask the probe runs once, and the thread's mask comes back unchanged.
TEST(FastMove, SingleProcessorMaskProbesOnce)
{
    // On Linux an affinity call with pid 0 affects just the calling thread, so pinning a separate
    // worker leaves the test runner's own mask alone.
    std::thread worker(
        []
        {
            cpu_set_t mask;
            ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
            int cpu = 0;
            // Picks the lowest processor this thread may already use, since one that the
            // environment forbids would make the pinning call fail.
            while (cpu < 32 && !CPU_ISSET(cpu, &mask))
                ++cpu;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
            qmDetectCpus();
            EXPECT_EQ(qmCpuCount, 1);
            cpu_set_t after;
            ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
            EXPECT_TRUE(CPU_EQUAL(&after, &one));
        });
    worker.join();
}

} // namespace
