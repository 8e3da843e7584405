#pragma once
// Processor detection, done once at start, that chooses the engine's memory move and fill.

#include <cstdint>

namespace qm
{

// Feature flags of a processor record.
enum : uint32_t
{
    qmcfFPU = 0x1,
    qmcfTSC = 0x2,
    qmcfCX8 = 0x4,
    qmcfSEP = 0x8,
    qmcfCMOV = 0x10,
    qmcfMMX = 0x20,
    qmcfFXSR = 0x40,
    qmcfSSE = 0x80,
    qmcfSSE2 = 0x100,
    qmcfSSE3 = 0x200,
    qmcfSSSE3 = 0x400,
    qmcfSSE4A = 0x800,
    qmcfSSE41 = 0x1000,
    qmcfSSE42 = 0x2000,
    qmcfLeaf1Ecx11 = 0x4000,
    qmcfAVX = 0x8000,
    qmcfMONITOR = 0x10000,
    qmcfCX16 = 0x20000,
    qmcfLongMode = 0x40000,
    qmcfMMXExt = 0x80000,
    qmcf3DNowExt = 0x100000,
    qmcf3DNow = 0x200000,
};

enum : uint8_t
{
    qmcvUnknown = 0,
    qmcvAMD = 1,
    qmcvIntel = 4,
};

struct TqmCpuRecord
{
    uint8_t VendorIndex;
    uint32_t Signature;
    uint8_t Family;
    uint8_t Model;
    uint16_t L1DataSizeKB;
    uint16_t L1LineSize;
    uint32_t L2SizeKB; // wider than 16 bits: current third-level caches exceed 64 MB
    uint32_t L3SizeKB;
    uint32_t Features;
};

constexpr int qmMaxCpuRecords = 32;

extern TqmCpuRecord qmCpuRecords[qmMaxCpuRecords];
extern int qmCpuCount;
extern uint8_t qmCpuType;

// Position of a 12-character vendor string in the table of known vendors, 0 when unknown.
uint8_t qmCpuVendorIndex(const char* vendor12);
// Fills a record for the processor the calling thread runs on.
void qmFillCpuRecord(TqmCpuRecord& record);
// Processor type 0 to 10 from the deciding processor's record.
uint8_t qmComputeCpuType(const TqmCpuRecord& record, bool osSavesSseState);
// Probes every processor of the calling thread's affinity mask (pinning the thread to each in turn
// and restoring the mask afterwards) and computes the processor type.
void qmDetectCpus();

void qmllFastCpuDetectStart();
void qmllFastCpuDetectStop();

} // namespace qm
