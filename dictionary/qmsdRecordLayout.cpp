/*
 * Fills a fresh record image and works out key part sizes and renumbered field references; each
 * function depends on its arguments alone.
 */
#include "dictionary/qmsdRecordLayout.h"

#include <cstring>

namespace qm
{

void qmInitRecordImage(void* aData, int32_t aRecordLength, int32_t aNullOffset, int32_t aFieldCount)
{
    if (!aData || aFieldCount <= 0) return;
    std::memset(aData, 0, size_t(aRecordLength));
    std::memset(static_cast<uint8_t*>(aData) + aNullOffset, 0xFF, size_t((int64_t(aFieldCount) + 7) / 8));
}

int32_t qmKeyFieldLength(TqmFieldType aType, int32_t aLength, int32_t aUnits, int32_t aOverrideBytes,
                         int32_t aOverrideChars)
{
    const bool charLimit = aOverrideChars > 0 && aOverrideChars < aUnits;
    switch (aType)
    {
    case qmtByteArray:
        return aOverrideBytes > 0 && aOverrideBytes < aLength ? aOverrideBytes : aLength;
    case qmtShortString:
    case qmtNullString:
    {
        // A limit of 10 characters on a 20-unit field gives 11 bytes, raised to the byte override
        // where that is larger.
        const int32_t length = charLimit ? aOverrideChars + 1 : aLength;
        return length > aOverrideBytes ? length : aOverrideBytes;
    }
    case qmtWideString:
        // The limit is below the units, which SetupField keeps below INT32_MAX / 2.
        return charLimit ? (aOverrideChars + 1) * 2 : aLength;
    default:
        return aLength;
    }
}

int32_t qmKeyFieldChars(TqmFieldType aType, int32_t aUnits, int32_t aOverrideChars)
{
    if (!qmStringFieldTypes.Contains(aType)) return 0;
    return aOverrideChars > 0 && aOverrideChars < aUnits ? aOverrideChars : aUnits;
}

int32_t qmRenumberedField(int32_t aField, int32_t aOld, int32_t aNew)
{
    if (aOld == aField) return aNew;
    // Moving field 1 to 3 turns field 2 into 1; a removal (aNew -1) closes the gap the same way.
    if (aOld >= 0 && aOld < aField && (aNew < 0 || aNew >= aField)) return aField - 1;
    // Inserting at 2 (aOld -1) pushes field 2 itself to 3.
    if ((aOld < 0 || aOld > aField) && aNew >= 0 && aNew <= aField) return aField + 1;
    return aField;
}

} // namespace qm
