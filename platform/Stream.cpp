/*
 * Builds sizes, exact transfers and stream copies out of the Read, Write and Seek that a concrete
 * stream supplies.
 */
#include "platform/Stream.h"

#include "platform/Exceptions.h"

#include <algorithm>
#include <string>

namespace qm
{

int64_t TStream::GetSize()
{
    // A move of 0 from the current place only reports it, so it can be restored.
    int64_t position = Seek(0, soFromCurrent);
    int64_t size = Seek(0, soFromEnd);
    Seek(position, soFromBeginning);
    return size;
}

void TStream::SetSize(int64_t) {}

void TStream::ReadBuffer(void* aBuffer, int64_t aCount)
{
    if (aCount > 0 && Read(aBuffer, aCount) != aCount) throw EReadError(std::u16string(SReadError));
}

void TStream::WriteBuffer(const void* aBuffer, int64_t aCount)
{
    if (aCount > 0 && Write(aBuffer, aCount) != aCount) throw EWriteError(std::u16string(SWriteError));
}

int64_t TStream::CopyFrom(TStream& aSource, int64_t aCount)
{
    if (aCount == 0)
    {
        aSource.SetPosition(0);
        aCount = aSource.Size();
    }
    constexpr int64_t cChunk = 64 * 1024;
    char buffer[cChunk];
    int64_t left = aCount;
    while (left > 0)
    {
        // 150000 bytes go as 65536, 65536 and 18928; a source that ends early raises EReadError.
        int64_t n = std::min(left, cChunk);
        aSource.ReadBuffer(buffer, n);
        WriteBuffer(buffer, n);
        left -= n;
    }
    return aCount;
}

} // namespace qm
