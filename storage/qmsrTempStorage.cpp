/*
 * Turns byte counts into kilobyte texts and provides a temporary store that holds nothing.
 * Statistics are two lists matched by position, total size first and used size second, so captions
 * and values must be added in the same order. The abstract store borrows the null store's captions
 * and fills in the values through its virtual size methods.
 */
#include "storage/qmsrTempStorage.h"

#include "platform/Format.h"

namespace qm
{

std::u16string qmFormatCount(int64_t aValue)
{
    return Format(u"%.0n", {double(aValue)});
}

std::u16string qmFormatKBytes(int64_t aBytes)
{
    // The division drops the remainder: 1,048,576 bytes become 1,024 kbyte, while 1,023 bytes
    // become 0.
    return qmFormatCount(aBytes / 1024) + u" kbyte";
}

void TqmBaseTempStorage::GetStatsCaptions(TStrings& aList)
{
    TqmNullTempStorage::StatsCaptions(aList);
}

void TqmBaseTempStorage::GetStatsValues(TStrings& aList)
{
    aList.Add(qmFormatKBytes(Size()));
    aList.Add(qmFormatKBytes(InUse()));
}

// ---------------------------------------------------------------------------------------------------

const TqmTempStorageClassInfo TqmNullTempStorage::Class = {
    "TqmNullTempStorage",
    [](const std::u16string&) -> TqmBaseTempStorage* { return qmNew<TqmNullTempStorage>(); },
    &TqmNullTempStorage::StatsCaptions,
    &TqmNullTempStorage::StatsValuesStatic,
};

void TqmNullTempStorage::StatsCaptions(TStrings& aList)
{
    aList.Add(u"Temporary Storage Total Size");
    aList.Add(u"Temporary Storage Used Size");
}

void TqmNullTempStorage::StatsValuesStatic(TStrings& aList)
{
    aList.Add(u"0 kbyte");
    aList.Add(u"0 kbyte");
}

void TqmNullTempStorage::NotSupported(const char16_t* aOperation)
{
    throw EqmServerExceptionStandIn(12289, u"%s is not supported by %s", {aOperation, u"TqmNullTempStorage"});
}

void TqmNullTempStorage::ReadBlock(TqmBlockTmpNum, TqmBlockSizeAll, void*)
{
    NotSupported(u"ReadBlock");
}

void TqmNullTempStorage::PeekBlock(TqmBlockTmpNum, TqmBlockSizeAll, void*)
{
    NotSupported(u"PeekBlock");
}

void TqmNullTempStorage::ReleaseBlock(TqmBlockTmpNum, TqmBlockSizeAll)
{
    NotSupported(u"ReleaseBlock");
}

TqmBlockTmpNum TqmNullTempStorage::WriteBlock(const void*, TqmBlockSizeAll)
{
    // NotSupported is declared noreturn, which is why no block number is returned here.
    NotSupported(u"WriteBlock");
}

} // namespace qm
