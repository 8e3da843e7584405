#pragma once
// Shared types of the foundation, used throughout the engine.

#include "platform/Bcd.h"
#include "platform/Variant.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm
{

// Wide field values and full-text tokens: UTF-16 code units without terminator.
using TqmWideString = std::vector<char16_t>;
using TqmUnicodeStrings = std::vector<std::u16string>;
using TqmDynDoubleArray = std::vector<double>;
using TqmDynVariantArray = std::vector<Variant>;

// Packed decimal: Precision, SignSpecialPlaces (sign $80, special $40, places in the low 6 bits) and
// 32 bytes of digits, high nibble first. One struct for the dictionary, the client and the mappers.
using TqmFmtBcd = TBcd;

// Untyped record, key and block buffer pointers.
using PqmByteArray = uint8_t*;
using PPqmByteArray = uint8_t**;
using PqmPointerArray = void**;
using PqmBoolean = bool*;
using PqmInt32 = int32_t*;
using PqmInt64 = int64_t*;
// Result code of an engine operation: 0 for success, else an error code.
using PqmResult = uint32_t*;

using TqmBaseID = uint32_t;
using TqmSessionID = uint32_t;
// -15 to 15.
using TqmThreadPriority = int8_t;

// Block sizes of the block pools; table files use qmbs4k to qmbs64k (TqmBlockSize).
enum TqmBlockSizeAll : uint8_t
{
    qmbs4k,
    qmbs8k,
    qmbs16k,
    qmbs32k,
    qmbs64k,
    qmbs4M
};
using TqmBlockSize = TqmBlockSizeAll;
inline constexpr int qmBlockSizeAllCount = 6;

constexpr uint32_t qmBlockSizeBytes(TqmBlockSizeAll aSize)
{
    return aSize == qmbs4M ? 4u * 1024 * 1024 : 4096u << aSize;
}

} // namespace qm
