/*
 * Reads what the processors open to the calling thread report through the identification
 * instruction, and reduces the first record to one type number. Start brings up the locked
 * functions, then qmDetectCpus pins the thread to one processor after another, fills a record on
 * each and restores the mask. qmComputeCpuType works on record 0 alone. The results land in
 * qmCpuRecords, qmCpuCount and qmCpuType, which are written without a lock, so detection has to
 * finish before other threads read them.
 */
#include "foundation/qmllFastCpuDetect.h"

#include "foundation/qmllLockedFuncs.h"

#include <cpuid.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>

namespace qm
{

TqmCpuRecord qmCpuRecords[qmMaxCpuRecords];
int qmCpuCount = 0;
uint8_t qmCpuType = 0;

namespace
{

// Index 0 stands for an unknown vendor.
const char* const kVendors[] = {
    "AuthenticAMD", "CentaurHauls", "CyrixInstead", "GenuineIntel", "GenuineTMx86", "Geode by NSC",
    "NexGenDriven", "RiseRiseRise", "SiS SiS SiS ", "UMC UMC UMC ", "HygonGenuine",
};

TqmUnitLifetime gLifetime;

struct Regs
{
    unsigned a = 0, b = 0, c = 0, d = 0;
};

// Fixes the subleaf at 0, since some leaves also take ecx as input.
Regs Cpuid(unsigned leaf)
{
    Regs r;
    __cpuid_count(leaf, 0, r.a, r.b, r.c, r.d);
    return r;
}

// Call this only after the OSXSAVE bit was seen: without it xgetbv raises an invalid-opcode fault.
bool OsEnabledAvxState()
{
    uint32_t low, high;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    (void)high;
    // Both bits must be set: a low word of 0x7 passes, 0x3 leaves 0x2 and fails.
    return (low & 0x6) == 0x6; // SSE and AVX register state
}

uint32_t Bit(unsigned value, int bit, uint32_t flag)
{
    return (value >> bit) & 1 ? flag : 0;
}

} // namespace

// The result is the table position plus one, so "AuthenticAMD" gives 1 and "GenuineIntel" 4,
// matching qmcvAMD and qmcvIntel. Reordering the table would break those constants. Exactly 12
// bytes are compared, so no terminator is needed.
uint8_t qmCpuVendorIndex(const char* vendor12)
{
    for (size_t i = 0; i < sizeof(kVendors) / sizeof(kVendors[0]); ++i)
        if (std::memcmp(kVendors[i], vendor12, 12) == 0) return static_cast<uint8_t>(i + 1);
    return qmcvUnknown;
}

// The identification instruction always exists on x86-64, so the record is always filled from it.
void qmFillCpuRecord(TqmCpuRecord& record)
{
    record = TqmCpuRecord{};
    Regs r0 = Cpuid(0);
    char vendor[12];
    // The vendor text comes in the order ebx, edx, ecx.
    std::memcpy(vendor, &r0.b, 4);
    std::memcpy(vendor + 4, &r0.d, 4);
    std::memcpy(vendor + 8, &r0.c, 4);
    record.VendorIndex = qmCpuVendorIndex(vendor);
    if (r0.a >= 1)
    {
        Regs r1 = Cpuid(1);
        record.Signature = r1.a;
        // Signature 0x906EA splits into family 6 and model 0x9E: base model 0xE with extended
        // model 9 above it.
        uint32_t baseFamily = (r1.a >> 8) & 0xF, extFamily = (r1.a >> 20) & 0xFF;
        uint32_t baseModel = (r1.a >> 4) & 0xF, extModel = (r1.a >> 16) & 0xF;
        record.Family = static_cast<uint8_t>(baseFamily + extFamily);
        record.Model = static_cast<uint8_t>(extModel ? (extModel << 4) | baseModel : baseModel);
        uint32_t f = Bit(r1.d, 0, qmcfFPU) | Bit(r1.d, 4, qmcfTSC) | Bit(r1.d, 8, qmcfCX8) |
                     Bit(r1.d, 11, qmcfSEP) | Bit(r1.d, 15, qmcfCMOV) | Bit(r1.d, 23, qmcfMMX) |
                     Bit(r1.d, 24, qmcfFXSR) | Bit(r1.d, 25, qmcfSSE) | Bit(r1.d, 26, qmcfSSE2) |
                     Bit(r1.c, 0, qmcfSSE3) | Bit(r1.c, 9, qmcfSSSE3) | Bit(r1.c, 19, qmcfSSE41) |
                     Bit(r1.c, 20, qmcfSSE42) | Bit(r1.c, 11, qmcfLeaf1Ecx11) | Bit(r1.c, 28, qmcfAVX) |
                     Bit(r1.c, 13, qmcfCX16);
        if (record.VendorIndex == qmcvIntel)
        {
            f |= Bit(r1.c, 3, qmcfMONITOR);
            // Early processors report a fast system call they do not have.
            if ((record.Signature & 0x0FFF3FFF) < 0x633) f &= ~qmcfSEP;
        }
        bool osxsave = (r1.c >> 27) & 1;
        // The short circuit keeps xgetbv from running when osxsave is clear.
        if ((f & qmcfAVX) && !(osxsave && OsEnabledAvxState())) f &= ~qmcfAVX;
        record.Features = f;
    }
    unsigned maxExtended = Cpuid(0x80000000).a;
    if (maxExtended > 0x80000000)
    {
        Regs e1 = Cpuid(0x80000001);
        record.Features |= Bit(e1.c, 6, qmcfSSE4A) | Bit(e1.d, 29, qmcfLongMode) | Bit(e1.d, 22, qmcfMMXExt) |
                           Bit(e1.d, 30, qmcf3DNowExt) | Bit(e1.d, 31, qmcf3DNow);
    }
    // Above 0x80000005 means that leaf 0x80000006, read below, exists too.
    if (maxExtended > 0x80000005)
    {
        Regs l1 = Cpuid(0x80000005);
        record.L1DataSizeKB = static_cast<uint16_t>(l1.c >> 24);
        record.L1LineSize = static_cast<uint16_t>(l1.c & 0xFF);
        Regs l2 = Cpuid(0x80000006);
        record.L2SizeKB = l2.c >> 16;
        // The field counts units of 512 KB, so 64 stands for 32768 KB.
        record.L3SizeKB = (l2.d >> 18) * 512;
    }
}

// Starts from 1 or 0 by the basic features; the vendor cases replace that only when the system
// saves the SSE state. An Intel family 6 model 0x9E ends as type 2, while model 3 keeps the basic
// value.
uint8_t qmComputeCpuType(const TqmCpuRecord& record, bool osSavesSseState)
{
    const uint32_t f = record.Features;
    uint8_t type = (f & (qmcfFPU | qmcfCMOV | qmcfMMX)) == (qmcfFPU | qmcfCMOV | qmcfMMX) ? 1 : 0;
    if (!osSavesSseState) return type;
    if (record.VendorIndex == qmcvAMD && record.Family == 6)
        type = (f & qmcfSSE) ? 8 : 7;
    else if (record.VendorIndex == qmcvAMD && record.Family == 15)
        type = (f & qmcfSSE3) ? 10 : 9;
    else if (record.VendorIndex == qmcvIntel && record.Family == 6)
    {
        // Tested first, because the range check below would also catch 9 and 13.
        if (record.Model == 9 || record.Model == 13)
            type = 3;
        else if (record.Model >= 7)
            type = 2;
    }
    else if (record.VendorIndex == qmcvIntel && record.Family == 15)
        type = (f & qmcfLongMode) ? 6 : (f & qmcfSSE3) ? 5 : 4;
    return type;
}

void qmDetectCpus()
{
    cpu_set_t saved;
    CPU_ZERO(&saved);
    int count = 0;
    if (sched_getaffinity(0, sizeof(saved), &saved) == 0 && CPU_COUNT(&saved) > 0)
    {
        // Processors numbered 32 and up are passed over, which keeps count within the table.
        for (int cpu = 0; cpu < qmMaxCpuRecords; ++cpu)
        {
            if (!CPU_ISSET(cpu, &saved)) continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            if (sched_setaffinity(0, sizeof(one), &one) == 0)
                usleep(1000); // let the scheduler move the thread there
            qmFillCpuRecord(qmCpuRecords[count++]);
        }
        // Without this the thread would stay pinned to the last processor probed.
        sched_setaffinity(0, sizeof(saved), &saved);
    }
    // Reached when the mask cannot be read or names only processors beyond the table. Record 0
    // must be filled, as the type is computed from it.
    if (count == 0)
    {
        qmFillCpuRecord(qmCpuRecords[0]);
        count = 1;
    }
    qmCpuCount = count;
    // Linux always saves the SSE register state.
    qmCpuType = qmComputeCpuType(qmCpuRecords[0], true);
}

void qmllFastCpuDetectStart()
{
    gLifetime.Start(
        []
        {
            qmllLockedFuncsStart();
            qmDetectCpus();
        });
}

void qmllFastCpuDetectStop()
{
    gLifetime.Stop([] { qmllLockedFuncsStop(); });
}

} // namespace qm
