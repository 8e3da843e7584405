/*
 * Provides seekable streams over memory and strings, and a buffered writer and reader for tagged
 * binary values. The growing memory stream maps address space, enlarges it by doubling and passes
 * small mappings on to later streams of the same thread. The writer puts a tag byte before each
 * payload and collects the bytes in a buffer that FlushBuffer hands to the stream. The reader
 * takes the tag first, then the payload that belongs to it, and can step over a whole value by its
 * tag alone. Writer and reader must agree on tags, length widths and little-endian order, so a
 * change to one side needs the matching change to the other.
 */
#include "foundation/qmllStreams.h"

#include "foundation/qmllUtils.h"
#include "platform/CodePages.h"
#include "platform/Exceptions.h"
#include "platform/Extended.h"
#include "platform/FileSystem.h"
#include "platform/WideStrings.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/mman.h>

namespace qm
{

namespace
{

// Unit of a stream's first reservation; later ones are doublings of it and so stay multiples of
// it.
constexpr int64_t cReserveGranularity = 64 * 1024;
constexpr int64_t cPageSize = 4096;
// A reservation that has reached this size is not doubled again.
constexpr int64_t cMaxReservationStart = 0x3FFFFFFF;
// Lists nest at most this deep in a skipped value.
constexpr int32_t cMaxSkipDepth = 1000;

// Rounds a non-negative value up to a multiple of aUnit: 5000 with unit 4096 gives 9095 / 4096 = 2
// units, which is 8192.
int64_t RoundUp(int64_t aValue, int64_t aUnit)
{
    return (aValue + aUnit - 1) / aUnit * aUnit;
}

// Reservations released by this thread's streams, kept for its next streams: a short-lived stream
// (one per BLOB value read, per dictionary copy) would otherwise pay a map, its page faults and an
// unmap each time. Only small ones are kept, and only a few; the bytes they held are zeroed as the
// next stream grows over them (its written extent starts at theirs).
struct TSpareReservation
{
    void* Memory;
    int64_t Reserved;
    // Length of the leading part that may hold old data; the bytes behind it are still zero.
    int64_t Written;
};
// Together these limits let a thread hold back at most 4 MiB of address space, of which at most 1
// MiB has been written.
constexpr int cMaxSpares = 4;
constexpr int64_t cMaxSpareReserved = 1024 * 1024;
constexpr int64_t cMaxSpareWritten = 256 * 1024;
// Trivially destructible, so a stream freed after the thread's cleanup still finds them usable.
thread_local TSpareReservation tSpares[cMaxSpares];
thread_local int tSpareCount = 0;
thread_local bool tSparesClosed = false;

struct TSpareCleanup
{
    bool Armed = false;
    ~TSpareCleanup()
    {
        // Set before the unmapping, so that a stream freed later on this thread is refused by
        // KeepSpare and unmaps its own memory.
        tSparesClosed = true;
        while (tSpareCount > 0)
        {
            --tSpareCount;
            munmap(tSpares[tSpareCount].Memory, size_t(tSpares[tSpareCount].Reserved));
        }
    }
};
thread_local TSpareCleanup tSpareCleanup;

// True means the mapping now belongs to the spares of the calling thread; on false the caller
// still owns it and has to unmap it.
bool KeepSpare(void* aMemory, int64_t aReserved, int64_t aWritten)
{
    if (tSparesClosed || tSpareCount >= cMaxSpares || aReserved > cMaxSpareReserved ||
        aWritten > cMaxSpareWritten)
        return false;
    tSpareCleanup.Armed = true; // constructed with the first spare, so the thread's end unmaps them
    tSpares[tSpareCount++] = {aMemory, aReserved, aWritten};
    return true;
}

// A kept reservation of exactly aReserved bytes, nil when none.
TSpareReservation* TakeSpare(int64_t aReserved)
{
    // Searches from the most recently kept one. The size must match exactly, because the caller
    // records the size it asked for as its reservation.
    for (int i = tSpareCount - 1; i >= 0; --i)
        if (tSpares[i].Reserved == aReserved)
        {
            // Moves the match to the last slot so that the used slots stay contiguous: with three
            // spares and a match at index 0, slots 0 and 2 change places and the count drops to 2.
            // The returned slot is free again, so the caller must copy its fields before another
            // spare is kept.
            std::swap(tSpares[i], tSpares[tSpareCount - 1]);
            return &tSpares[--tSpareCount];
        }
    return nullptr;
}

[[noreturn]] void WriteError()
{
    throw EWriteError(std::u16string(SWriteError));
}

[[noreturn]] void ReadError()
{
    throw EReadError(std::u16string(SReadError));
}

thread_local bool tInMainThread = false;

// Its constructor runs during static initialization and sets the flag only for the thread doing
// that; in other threads the thread_local keeps its initial false.
struct TqmStreamsUnit
{
    TqmStreamsUnit() { tInMainThread = true; }
} gStreamsUnit;

} // namespace

bool qmInMainThread()
{
    return tInMainThread;
}

// ---------------------------------------------------------------------------------------------------
// TqmCustomMemoryStream

int64_t TqmCustomMemoryStream::Read(void* aBuffer, int64_t aCount)
{
    // Seek accepts positions before the start and past the end, so both are tested here; they read
    // as the end of the stream.
    if (cmsPosition < 0 || aCount <= 0 || cmsPosition >= cmsSize) return 0;
    int64_t n = std::min(aCount, cmsSize - cmsPosition);
    std::memcpy(aBuffer, cmsMemory + cmsPosition, size_t(n));
    cmsPosition += n;
    return n;
}

// Does not clamp to the size: a position beyond the end is legal and lets a later write of the
// growing stream leave a gap. From the end the offset is added, so with size 100 an offset of -10
// gives 90.
int64_t TqmCustomMemoryStream::Seek(int64_t aOffset, int aOrigin)
{
    int64_t base;
    switch (aOrigin)
    {
    case soFromBeginning:
        base = 0;
        break;
    case soFromCurrent:
        base = cmsPosition;
        break;
    case soFromEnd:
        base = cmsSize;
        break;
    default:
        // An unknown origin leaves the position as it is.
        return cmsPosition;
    }
    int64_t position;
    // Saturated instead of wrapping; a later read or write at such a position fails.
    if (__builtin_add_overflow(base, aOffset, &position))
        position = aOffset > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    cmsPosition = position;
    return cmsPosition;
}

void TqmCustomMemoryStream::SaveToStream(TStream& aStream)
{
    // An empty stream may have no memory block at all, so nothing is passed on.
    if (cmsSize > 0) aStream.WriteBuffer(cmsMemory, cmsSize);
}

void TqmCustomMemoryStream::SaveToFile(const std::u16string& aFileName)
{
    std::unique_ptr<File> file = DefaultFileSystem().Open(aFileName, FileAccess::Write, FileShare::Exclusive,
                                                          FileDisposition::CreateAlways);
    if (cmsSize > 0) file->WriteAt(0, cmsMemory, size_t(cmsSize));
    file->Close();
}

// ---------------------------------------------------------------------------------------------------
// TqmMemoryStream

TqmMemoryStream::TqmMemoryStream(int32_t aInitial)
{
    // -1 selects 64 KiB, anything else below 65536 selects 512 KiB, and larger values count as
    // given. 100000 is then rounded up to 131072. Nothing is mapped until the first growth.
    int64_t initial = aInitial == -1 ? 64 * 1024 : (aInitial < 65536 ? 512 * 1024 : int64_t(aInitial));
    msReserveInitial = RoundUp(initial, cReserveGranularity);
}

TqmMemoryStream::~TqmMemoryStream()
{
    ReleaseReservation();
}

void TqmMemoryStream::ReleaseReservation()
{
    // msWritten goes along with the block, since the next owner must know how many bytes to treat
    // as used. The block is unmapped only when the spares refuse it.
    if (cmsMemory && !KeepSpare(cmsMemory, msReserved, msWritten)) munmap(cmsMemory, size_t(msReserved));
    cmsMemory = nullptr;
    msReserved = 0;
    msCommited = 0;
    msWritten = 0;
}

// Makes room for aCapacity bytes and returns the block, passing the capacity reached back through
// the parameter. It updates the reservation itself but leaves msCommited to SetCapacity. Zero or
// less gives the whole block up.
void* TqmMemoryStream::Realloc(int64_t& aCapacity)
{
    if (aCapacity <= 0)
    {
        ReleaseReservation();
        aCapacity = 0;
        return nullptr;
    }
    int64_t wanted = RoundUp(aCapacity, cPageSize);
    if (wanted == msCommited) return cmsMemory;
    if (wanted > msReserved)
    {
        int64_t total = msReserved ? msReserved : msReserveInitial;
        if (total >= cMaxReservationStart) qmRaiseOutOfMemory();
        // Doubling keeps the number of remaps low when a stream grows by small writes. From 65536
        // reserved, a request for 200000 is rounded to 200704 and the reservation goes to 131072,
        // then 262144.
        while (total < wanted)
            total *= 2;
        // The reservation is address space only: its pages cost nothing until they are written. An
        // existing block grows in place when the range behind it is free, else it moves without a
        // copy of its pages.
        void* block;
        if (cmsMemory)
            block = mremap(cmsMemory, size_t(msReserved), size_t(total), MREMAP_MAYMOVE);
        else if (TSpareReservation* spare = TakeSpare(total))
        {
            block = spare->Memory;
            // A spare still holds its former stream's bytes; taking over their extent makes
            // ZeroGap clear them. A fresh mapping starts with msWritten at 0, and a remapped one
            // keeps its value.
            msWritten = spare->Written;
        }
        else
            block = mmap(nullptr, size_t(total), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // Checked before any member is replaced, so after a failed remap the stream still owns its
        // old block.
        if (block == MAP_FAILED) qmRaiseLastOSError(u"TqmMemoryStream", 0);
        cmsMemory = static_cast<uint8_t*>(block);
        msReserved = total;
        aCapacity = wanted;
        return block;
    }
    // Within the reservation the committed size only grows.
    aCapacity = std::max(wanted, msCommited);
    return cmsMemory;
}

void TqmMemoryStream::SetCapacity(int64_t aNewCapacity)
{
    int64_t capacity = aNewCapacity;
    void* memory = Realloc(capacity);
    cmsMemory = static_cast<uint8_t*>(memory);
    msCommited = capacity;
}

int64_t TqmMemoryStream::Write(const void* aBuffer, int64_t aCount)
{
    if (aCount <= 0) return 0;
    int64_t end;
    // A negative position, or an end beyond the 64-bit range, is refused before any memory is
    // touched.
    if (cmsPosition < 0 || __builtin_add_overflow(cmsPosition, aCount, &end)) WriteError();
    if (end > cmsSize)
    {
        // Growth comes first because it may move cmsMemory. ZeroGap needs the old cmsSize as its
        // start, so the size is raised only after it. With size 100, 500 bytes once written and
        // position 300, writing 50 bytes clears 100 to 299, then copies to 300 and sets the size
        // to 350.
        if (end > msCommited) SetCapacity(end);
        ZeroGap(cmsPosition);
        cmsSize = end;
        msWritten = std::max(msWritten, end);
    }
    std::memcpy(cmsMemory + cmsPosition, aBuffer, size_t(aCount));
    cmsPosition = end;
    return aCount;
}

// Shrinking keeps the memory and msWritten. Going from 1000 bytes to 10 and back to 1000 therefore
// clears bytes 10 to 999 on the way up, and the old content does not reappear.
void TqmMemoryStream::SetSize(int64_t aNewSize)
{
    if (aNewSize < 0) WriteError();
    int64_t oldPosition = cmsPosition;
    if (aNewSize > msCommited) SetCapacity(aNewSize);
    ZeroGap(aNewSize);
    cmsSize = aNewSize;
    // Counts the new bytes as written even though they are zero now, because the load methods fill
    // them directly through cmsMemory.
    msWritten = std::max(msWritten, aNewSize);
    // The position is only pulled back when the stream became shorter than it; growing does not
    // move it.
    if (oldPosition > aNewSize) cmsPosition = aNewSize;
}

// Clears the bytes from the current size up to aEnd, as far as earlier content may lie there. It
// must run before cmsSize changes, and does nothing when aEnd is not beyond the size.
void TqmMemoryStream::ZeroGap(int64_t aEnd)
{
    // Bytes beyond the size that were never part of the stream are still the system's zero pages.
    int64_t end = std::min(aEnd, msWritten);
    if (end > cmsSize) std::memset(cmsMemory + cmsSize, 0, size_t(end - cmsSize));
}

void TqmMemoryStream::Clear()
{
    // Gives the block up, possibly to the spares, instead of merely setting the size to 0.
    SetCapacity(0);
    cmsSize = 0;
    cmsPosition = 0;
}

void TqmMemoryStream::LoadFromStream(TStream& aStream)
{
    // The source is copied from its start whatever its position was, and is left at its end. This
    // stream's own position stays, unless the new size is below it.
    aStream.SetPosition(0);
    int64_t count = aStream.Size();
    SetSize(count);
    if (count > 0) aStream.ReadBuffer(cmsMemory, count);
}

void TqmMemoryStream::LoadFromFile(const std::u16string& aFileName)
{
    std::unique_ptr<File> file = DefaultFileSystem().Open(aFileName, FileAccess::Read, FileShare::ShareRead,
                                                          FileDisposition::OpenExisting);
    uint64_t size = file->Size();
    // Sizes above the signed range would turn negative in the cast below.
    if (size > uint64_t(std::numeric_limits<int64_t>::max())) ReadError();
    SetSize(int64_t(size));
    if (size > 0) file->ReadExactAt(0, cmsMemory, size_t(size));
    file->Close();
}

// ---------------------------------------------------------------------------------------------------
// TqmStaticMemoryStream

int64_t TqmStaticMemoryStream::Write(const void* aBuffer, int64_t aCount)
{
    // The memory has a fixed size: a write is cut off at the end and the shorter count returned.
    // With size 10 and position 8, writing 5 bytes stores 2.
    if (cmsPosition < 0 || aCount <= 0 || cmsPosition >= cmsSize) return 0;
    int64_t n = std::min(aCount, cmsSize - cmsPosition);
    std::memcpy(cmsMemory + cmsPosition, aBuffer, size_t(n));
    cmsPosition += n;
    return n;
}

// ---------------------------------------------------------------------------------------------------
// TqmAnsiStringStream

int64_t TqmAnsiStringStream::Read(void* aBuffer, int64_t aCount)
{
    int64_t length = int64_t(assDataString.size());
    // No test for a negative position is needed, because Seek and SetSize keep it between 0 and
    // the length.
    if (aCount <= 0 || assPosition >= length) return 0;
    int64_t n = std::min(aCount, length - assPosition);
    std::memcpy(aBuffer, assDataString.data() + assPosition, size_t(n));
    assPosition += n;
    return n;
}

int64_t TqmAnsiStringStream::Write(const void* aBuffer, int64_t aCount)
{
    if (aCount <= 0) return 0;
    int64_t end = assPosition + aCount;
    // Overwrites in place and lengthens the string only when the end lies beyond it; bytes behind
    // a shorter write are kept.
    if (end > int64_t(assDataString.size())) assDataString.resize(size_t(end));
    std::memcpy(assDataString.data() + assPosition, aBuffer, size_t(aCount));
    assPosition = end;
    return aCount;
}

// Unlike the memory streams, this one clamps the result to 0 through the length, so a write here
// cannot leave a gap.
int64_t TqmAnsiStringStream::Seek(int64_t aOffset, int aOrigin)
{
    int64_t length = int64_t(assDataString.size());
    int64_t position = assPosition;
    switch (aOrigin)
    {
    case soFromBeginning:
        position = aOffset;
        break;
    case soFromCurrent:
        if (__builtin_add_overflow(assPosition, aOffset, &position)) position = aOffset > 0 ? length : 0;
        break;
    case soFromEnd:
        // The offset counts back from the end here: with length 10, an offset of 3 gives 7, while
        // -3 gives 13 and is clamped to 10.
        if (__builtin_sub_overflow(length, aOffset, &position)) position = aOffset > 0 ? 0 : length;
        break;
    default:
        break;
    }
    assPosition = std::clamp<int64_t>(position, 0, length);
    return assPosition;
}

void TqmAnsiStringStream::SetSize(int64_t aNewSize)
{
    if (aNewSize < 0) WriteError();
    assDataString.resize(size_t(aNewSize));
    // Restores the rule that the position does not exceed the length, on which Read relies.
    if (assPosition > aNewSize) assPosition = aNewSize;
}

std::string TqmAnsiStringStream::ReadString(int64_t aCount)
{
    int64_t length = int64_t(assDataString.size());
    if (aCount <= 0 || assPosition >= length) return {};
    // Fewer bytes than asked for are returned when the string ends earlier; this is no error.
    int64_t n = std::min(aCount, length - assPosition);
    std::string result = assDataString.substr(size_t(assPosition), size_t(n));
    assPosition += n;
    return result;
}

void TqmAnsiStringStream::WriteString(std::string_view aString)
{
    Write(aString.data(), int64_t(aString.size()));
}

// ---------------------------------------------------------------------------------------------------
// TqmWriter

namespace
{

// Works on UTF-8 bytes too, since every byte of a non-ASCII character there is 0x80 or above.
bool IsAscii(std::string_view aText)
{
    for (unsigned char c : aText)
        if (c >= 0x80) return false;
    return true;
}

// An unpaired surrogate has no UTF-8 form; such text must travel as UTF-16.
bool HasUnpairedSurrogate(std::u16string_view aText)
{
    for (size_t i = 0; i < aText.size(); ++i)
    {
        char16_t c = aText[i];
        if (c >= 0xD800 && c <= 0xDBFF)
        {
            // A high surrogate directly followed by a low one is a valid pair, and both units are
            // passed over. A low one met on its own below counts as unpaired.
            if (i + 1 < aText.size() && aText[i + 1] >= 0xDC00 && aText[i + 1] <= 0xDFFF)
                ++i;
            else
                return true;
        }
        else if (c >= 0xDC00 && c <= 0xDFFF)
            return true;
    }
    return false;
}

// Ignores case for a to z only and uses no locale, so the identifiers that WriteIdent recognizes
// are the same on every system.
bool SameTextAscii(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        char16_t ca = a[i], cb = b[i];
        if (ca >= u'a' && ca <= u'z') ca = char16_t(ca - 32);
        if (cb >= u'a' && cb <= u'z') cb = char16_t(cb - 32);
        if (ca != cb) return false;
    }
    return true;
}

template <class T> void PutLE(uint8_t* aTarget, T aValue)
{
    std::memcpy(aTarget, &aValue, sizeof(T)); // the machine is little-endian
}

} // namespace

// The buffer has at least 16 bytes; with none, the loop in Write would find no room even after a
// flush.
TqmWriter::TqmWriter(TStream& aStream, int32_t aBufSize)
    : fStream(aStream), fBuffer(size_t(std::max(aBufSize, 16)))
{
}

TqmWriter::~TqmWriter()
{
    // A destructor must not let an exception out, so a failed flush is lost here.
    // BeforeDestruction does the same flush but lets the error through to its caller.
    try
    {
        FlushBuffer();
    }
    catch (...)
    {
    }
}

void TqmWriter::BeforeDestruction()
{
    FlushBuffer();
}

void TqmWriter::FlushBuffer()
{
    if (fBufPos > 0)
    {
        int32_t n = fBufPos;
        // Reset before the write: if the stream raises, the destructor's flush does not send the
        // same bytes a second time.
        fBufPos = 0;
        fStream.WriteBuffer(fBuffer.data(), n);
    }
}

void TqmWriter::Write(const void* aBuffer, int64_t aCount)
{
    auto* source = static_cast<const uint8_t*>(aBuffer);
    // Values larger than the buffer go through it in pieces, which keeps the bytes in order with
    // those already waiting.
    while (aCount > 0)
    {
        int64_t room = int64_t(fBuffer.size()) - fBufPos;
        if (room == 0)
        {
            FlushBuffer();
            room = int64_t(fBuffer.size());
        }
        int64_t n = std::min(room, aCount);
        std::memcpy(fBuffer.data() + fBufPos, source, size_t(n));
        fBufPos += int32_t(n);
        source += n;
        aCount -= n;
    }
}

void TqmWriter::WriteValue(TValueType aValue)
{
    uint8_t tag = aValue;
    Write(&tag, 1);
}

void TqmWriter::WriteLength(int64_t aLength)
{
    // The encoding holds 32-bit lengths; longer values cannot be written.
    if (aLength < 0 || aLength > std::numeric_limits<int32_t>::max()) WriteError();
    uint8_t bytes[4];
    PutLE(bytes, int32_t(aLength));
    Write(bytes, 4);
}

// Picks the shortest form that holds the value: 100 takes 2 bytes with its tag, 200 takes 3 as
// vaInt16, and 40000 takes 5 as vaInt32.
void TqmWriter::WriteInteger(int32_t aValue)
{
    uint8_t bytes[5];
    if (aValue >= -128 && aValue <= 127)
    {
        bytes[0] = vaInt8;
        bytes[1] = uint8_t(int8_t(aValue));
        Write(bytes, 2);
    }
    else if (aValue >= -32768 && aValue <= 32767)
    {
        bytes[0] = vaInt16;
        PutLE(bytes + 1, int16_t(aValue));
        Write(bytes, 3);
    }
    else
    {
        bytes[0] = vaInt32;
        PutLE(bytes + 1, aValue);
        Write(bytes, 5);
    }
}

void TqmWriter::WriteInteger(int64_t aValue)
{
    // Values that fit 32 bits go to the narrower overload, which also lets ReadInteger accept
    // them, as it refuses vaInt64.
    if (aValue >= std::numeric_limits<int32_t>::min() && aValue <= std::numeric_limits<int32_t>::max())
    {
        WriteInteger(int32_t(aValue));
        return;
    }
    uint8_t bytes[9];
    bytes[0] = vaInt64;
    PutLE(bytes + 1, aValue);
    Write(bytes, 9);
}

void TqmWriter::WriteBoolean(bool aValue)
{
    WriteValue(aValue ? vaTrue : vaFalse);
}

// Uses UTF-8 only where it is shorter than UTF-16. "abc" takes 3 bytes against 6 and goes out as
// an ANSI string; three ASCII letters and an é take 5 against 8 and become vaUTF8String. A single
// é takes 2 against 2 and goes out as vaWString, and so does empty text.
void TqmWriter::WriteString(std::u16string_view aValue)
{
    if (!HasUnpairedSurrogate(aValue))
    {
        std::string utf8 = Utf16ToUtf8(aValue);
        if (utf8.size() < 2 * aValue.size())
        {
            // The reader decodes ANSI strings through the system code page, so only pure ASCII
            // takes that form; other text gets the UTF-8 tag.
            if (IsAscii(utf8))
                WriteAnsiString(utf8);
            else
            {
                WriteValue(vaUTF8String);
                WriteLength(int64_t(utf8.size()));
                Write(utf8.data(), int64_t(utf8.size()));
            }
            return;
        }
    }
    WriteWideString_(aValue);
}

void TqmWriter::WriteChar(char16_t aValue)
{
    WriteString(std::u16string_view(&aValue, 1));
}

void TqmWriter::WriteWideChar(char16_t aValue)
{
    WriteString(std::u16string_view(&aValue, 1));
}

void TqmWriter::WriteIdent(std::u16string_view aIdent)
{
    // These four names have tags of their own and are stored as that single byte. Case is lost:
    // "TRUE" is read back as "True".
    if (SameTextAscii(aIdent, u"False"))
        WriteValue(vaFalse);
    else if (SameTextAscii(aIdent, u"True"))
        WriteValue(vaTrue);
    else if (SameTextAscii(aIdent, u"Null"))
        WriteValue(vaNull);
    else if (SameTextAscii(aIdent, u"nil"))
        WriteValue(vaNil);
    else
    {
        std::string utf8 = Utf16ToUtf8(aIdent);
        // The length is a single byte, and it counts UTF-8 bytes, not characters.
        if (utf8.size() > 255) WriteError();
        uint8_t head[2] = {vaIdent, uint8_t(utf8.size())};
        Write(head, 2);
        Write(utf8.data(), int64_t(utf8.size()));
    }
}

void TqmWriter::WriteFloat(long double aValue)
{
    ExtendedBytes bytes = ToExtended(aValue);
    WriteValue(vaExtended);
    Write(bytes.data(), 10);
}

void TqmWriter::WriteSingle(float aValue)
{
    uint8_t bytes[5];
    bytes[0] = vaSingle;
    PutLE(bytes + 1, aValue);
    Write(bytes, 5);
}

void TqmWriter::WriteDouble(double aValue)
{
    uint8_t bytes[9];
    bytes[0] = vaDouble;
    PutLE(bytes + 1, aValue);
    Write(bytes, 9);
}

void TqmWriter::WriteCurrency(int64_t aValue)
{
    uint8_t bytes[9];
    bytes[0] = vaCurrency;
    PutLE(bytes + 1, aValue);
    Write(bytes, 9);
}

void TqmWriter::WriteDate(double aValue)
{
    uint8_t bytes[9];
    bytes[0] = vaDate;
    PutLE(bytes + 1, aValue);
    Write(bytes, 9);
}

void TqmWriter::WriteListBegin()
{
    WriteValue(vaList);
}

void TqmWriter::WriteListEnd()
{
    // The end mark is the same tag that WriteVariant writes for Null, and EndOfList stops at it.
    WriteValue(vaNull);
}

void TqmWriter::WriteVariant(const Variant& aValue)
{
    TVarType type = aValue.VarType();
    // Arrays have no form in this encoding and are refused before any byte is written.
    if (aValue.IsArray()) WriteError();
    try
    {
        switch (type)
        {
        case varEmpty:
            WriteValue(vaNil);
            break;
        case varNull:
            WriteValue(vaNull);
            break;
        case varShortInt:
        case varByte:
        case varSmallint:
        case varWord:
        case varInteger:
        case varLongWord:
        case varInt64:
        case varUInt64:
            // The width of the variant's type is not kept: WriteInteger chooses the tag by value,
            // so an Int64 holding 5 is read back as an 8-bit integer.
            WriteInteger(aValue.AsInt64());
            break;
        case varSingle:
            WriteSingle(aValue.VSingle());
            break;
        case varDouble:
            // Doubles are stored in the 10-byte extended form; ReadVariant turns that back into a
            // double.
            WriteFloat(aValue.VDouble());
            break;
        case varCurrency:
            WriteCurrency(aValue.VCurrency());
            break;
        case varDate:
            WriteDate(aValue.VDate());
            break;
        case varBoolean:
            WriteBoolean(aValue.VBoolean());
            break;
        default:
            // Types without a case of their own are stored as text.
            WriteString(aValue.AsString());
            break;
        }
    }
    catch (const EVariantError&)
    {
        // Callers see one kind of write error for a failed conversion. The conversion is evaluated
        // as an argument, before its writer is called, so no part of the value is in the buffer
        // yet.
        WriteError();
    }
}

void TqmWriter::WriteAnsiString(std::string_view aValue)
{
    // Up to 255 bytes fit the one-byte length of vaString; from 256 on, the four-byte length of
    // vaLString is needed.
    if (aValue.size() <= 255)
    {
        uint8_t head[2] = {vaString, uint8_t(aValue.size())};
        Write(head, 2);
    }
    else
    {
        WriteValue(vaLString);
        WriteLength(int64_t(aValue.size()));
    }
    Write(aValue.data(), int64_t(aValue.size()));
}

void TqmWriter::WriteAnsiChar(char aValue)
{
    WriteAnsiString(std::string_view(&aValue, 1));
}

// The stored length counts UTF-16 units, while the payload takes twice as many bytes: "abc" has
// length 3 and 6 bytes. SkipValue and ReadStringPayload double it again.
void TqmWriter::WriteWideString_(std::u16string_view aValue)
{
    WriteValue(vaWString);
    WriteLength(int64_t(aValue.size()));
    Write(aValue.data(), int64_t(aValue.size()) * 2);
}

void TqmWriter::WriteBinary(const void* aValue, int32_t aSize)
{
    if (aSize < 0) WriteError();
    WriteValue(vaBinary);
    WriteLength(aSize);
    Write(aValue, aSize);
}

void TqmWriter::WriteBytes(const std::vector<uint8_t>& aBytes)
{
    WriteValue(vaBinary);
    WriteLength(int64_t(aBytes.size()));
    if (!aBytes.empty()) Write(aBytes.data(), int64_t(aBytes.size()));
}

void TqmWriter::WriteGuid(const TGUID& aValue)
{
    uint8_t bytes[16];
    GuidToBytes(aValue, bytes);
    // Stored like any binary value of 16 bytes, so SkipValue needs no special case for it.
    WriteBinary(bytes, 16);
}

void TqmWriter::WriteStrings(const TStrings& aList)
{
    WriteListBegin();
    for (int i = 0; i < aList.Count(); ++i)
        WriteString(aList.Get(i));
    WriteListEnd();
}

// Keeps every string in UTF-16 form, where WriteStrings would choose the shorter encoding for
// each; ReadStrings accepts either.
void TqmWriter::WriteWideStrings(const TStrings& aList)
{
    WriteListBegin();
    for (int i = 0; i < aList.Count(); ++i)
        WriteWideString_(aList.Get(i));
    WriteListEnd();
}

void TqmWriter::WriteAnsiStrings(const TStrings& aList)
{
    WriteListBegin();
    for (int i = 0; i < aList.Count(); ++i)
        WriteAnsiString(UnicodeToAnsi(aList.Get(i), CP_ACP));
    WriteListEnd();
}

// ---------------------------------------------------------------------------------------------------
// TqmReader

namespace
{

// A value stored in the machine's layout (little-endian, as the stream keeps it).
template <class T> T ReadStored(TqmReader& aReader)
{
    T v;
    // Copies bytewise into a local, so the value needs no alignment in the buffer.
    aReader.Read(&v, sizeof(T));
    return v;
}

} // namespace

TqmReader::TqmReader(TStream& aStream, int32_t aBufSize)
    : fStream(aStream), fBuffer(size_t(std::max(aBufSize, 16)))
{
}

// Hands bytes that were buffered but not consumed back to the stream, so that its next user
// continues right behind the last value read. Errors are swallowed, as this is a destructor.
TqmReader::~TqmReader()
{
    try
    {
        FlushBuffer();
    }
    catch (...)
    {
    }
}

void TqmReader::FlushBuffer()
{
    // The stream stands behind the buffered block. With 4096 bytes buffered and 100 consumed it is
    // moved back by 3996.
    if (fBufEnd > fBufPos) fStream.Seek(-int64_t(fBufEnd - fBufPos), soFromCurrent);
    fBufPos = fBufEnd = 0;
}

// Counts the unread part of the buffer plus the rest of the stream; a position beyond the stream's
// end counts as no rest.
int64_t TqmReader::Available()
{
    int64_t rest = fStream.Size() - fStream.Position();
    return int64_t(fBufEnd - fBufPos) + std::max<int64_t>(rest, 0);
}

void TqmReader::CheckAvailable(int64_t aCount)
{
    // Lengths come from the data: checked before anything is allocated for them.
    if (aCount > Available()) ReadError();
}

void TqmReader::Read(void* aBuffer, int64_t aCount)
{
    auto* target = static_cast<uint8_t*>(aBuffer);
    while (aCount > 0)
    {
        // Refills only when the buffer is used up. The stream may deliver fewer bytes than asked
        // for, and the loop then simply comes back here.
        if (fBufPos == fBufEnd)
        {
            fBufPos = 0;
            fBufEnd = int32_t(fStream.Read(fBuffer.data(), int64_t(fBuffer.size())));
            if (fBufEnd <= 0)
            {
                // Keeps the buffer marked empty, so that a later FlushBuffer or Available does not
                // work with a negative end.
                fBufEnd = 0;
                ReadError();
            }
        }
        int64_t n = std::min<int64_t>(fBufEnd - fBufPos, aCount);
        std::memcpy(target, fBuffer.data() + fBufPos, size_t(n));
        fBufPos += int32_t(n);
        target += n;
        aCount -= n;
    }
}

// Expects a count that is not negative; callers holding a signed length test it first. Skipping
// past the end raises an error before anything moves.
void TqmReader::SkipBytes(int64_t aCount)
{
    CheckAvailable(aCount);
    int64_t inBuffer = std::min<int64_t>(fBufEnd - fBufPos, aCount);
    fBufPos += int32_t(inBuffer);
    aCount -= inBuffer;
    // The buffer is used up at this point, so the stream can be moved directly: with 10 bytes
    // buffered, skipping 50 seeks 40 ahead, and the next Read refills.
    if (aCount > 0) fStream.Seek(aCount, soFromCurrent);
}

TValueType TqmReader::ReadValue()
{
    uint8_t tag;
    Read(&tag, 1);
    return TValueType(tag);
}

// Looks at the tag without consuming it. Stepping back by one is always possible, since a refill
// puts the byte at index 0 and leaves fBufPos at 1.
TValueType TqmReader::NextValue()
{
    TValueType tag = ReadValue();
    --fBufPos; // the tag byte is still in the buffer
    return tag;
}

bool TqmReader::EndOfList()
{
    return NextValue() == vaNull;
}

// Must be called with just the tag consumed. It steps back onto the tag and skips the entire value
// before raising, so a caller that catches the error finds the reader at the next value. If the
// skipping fails, that error is raised instead.
void TqmReader::InvalidValue()
{
    --fBufPos;
    SkipValue();
    throw EReadError(SInvalidPropertyValue);
}

void TqmReader::CheckValue(TValueType aExpected)
{
    if (ReadValue() != aExpected) InvalidValue();
}

int32_t TqmReader::ReadLength()
{
    int32_t length;
    Read(&length, 4);
    return length;
}

// A set is a row of names, each behind a one-byte length; an empty name ends it.
void TqmReader::SkipSetBody()
{
    for (;;)
    {
        uint8_t length;
        Read(&length, 1);
        if (length == 0) break;
        SkipBytes(length);
    }
}

// A property is a name behind a one-byte length, followed by one value of any kind.
void TqmReader::SkipProperty()
{
    uint8_t length;
    Read(&length, 1);
    SkipBytes(length);
    SkipValue();
}

// Each item may start with an integer, then comes a list of properties with its own end mark. A
// further end mark closes the collection.
void TqmReader::SkipCollectionBody()
{
    while (!EndOfList())
    {
        TValueType next = NextValue();
        if (next == vaInt8 || next == vaInt16 || next == vaInt32) SkipValue();
        CheckValue(vaList);
        while (!EndOfList())
            SkipProperty();
        ReadListEnd();
    }
    ReadListEnd();
}

void TqmReader::SkipValue()
{
    // Nesting comes from the data; a crafted stream must not exhaust the stack.
    if (fSkipDepth >= cMaxSkipDepth) ReadError();
    // Counts the level down on every way out, including exceptions; otherwise one failed skip
    // would lower the limit for later ones.
    struct Depth
    {
        int32_t& fDepth;
        explicit Depth(int32_t& aDepth) : fDepth(++aDepth) {}
        ~Depth() { --fDepth; }
    } depth(fSkipDepth);
    TValueType tag = ReadValue();
    switch (tag)
    {
    case vaNull:
    case vaFalse:
    case vaTrue:
    case vaNil:
        break;
    case vaList:
        while (!EndOfList())
            SkipValue();
        // EndOfList only looks at the end mark, so it is consumed here.
        ReadValue();
        break;
    case vaInt8:
        SkipBytes(1);
        break;
    case vaInt16:
        SkipBytes(2);
        break;
    case vaInt32:
    case vaSingle:
        SkipBytes(4);
        break;
    case vaExtended:
        SkipBytes(10);
        break;
    case vaCurrency:
    case vaDate:
    case vaInt64:
    case vaDouble:
        SkipBytes(8);
        break;
    case vaString:
    case vaIdent:
    {
        uint8_t length;
        Read(&length, 1);
        SkipBytes(length);
        break;
    }
    case vaBinary:
    case vaLString:
    case vaUTF8String:
    {
        int32_t length = ReadLength();
        // A length of zero or less has no payload to skip; a negative one must not reach
        // SkipBytes, where it would move backwards.
        if (length > 0) SkipBytes(length);
        break;
    }
    case vaWString:
    {
        int32_t length = ReadLength();
        // Widened to 64 bits before doubling, as a length above 1073741823 would overflow 32 bits.
        if (length > 0) SkipBytes(int64_t(length) * 2);
        break;
    }
    case vaSet:
        SkipSetBody();
        break;
    case vaCollection:
        SkipCollectionBody();
        break;
    default:
        // The size of an unknown value cannot be told, so there is no way to go on behind it.
        ReadError();
    }
}

// The tag must already be consumed and known to be an integer tag, because anything else would be
// read as 8 bytes. Narrow values keep their sign when widened.
int64_t TqmReader::ReadIntegerPayload(TValueType aType)
{
    switch (aType)
    {
    case vaInt8:
        return ReadStored<int8_t>(*this);
    case vaInt16:
        return ReadStored<int16_t>(*this);
    case vaInt32:
        return ReadStored<int32_t>(*this);
    default:
        return ReadStored<int64_t>(*this);
    }
}

// Accepts the given tag, whose payload is read directly as T, or an integer, which aFromInteger
// converts. Other number formats are refused: a value from WriteFloat needs ReadFloat, not
// ReadDouble.
template <class T, class F> T TqmReader::ReadNumber(TValueType aStoredTag, F aFromInteger)
{
    TValueType tag = ReadValue();
    if (tag == aStoredTag) return ReadStored<T>(*this);
    if (!IsIntegerTag(tag)) InvalidValue();
    return aFromInteger(ReadIntegerPayload(tag));
}

int32_t TqmReader::ReadInteger()
{
    TValueType tag = ReadValue();
    // vaInt64 is refused whatever its value; ReadInt64 takes all the integer widths.
    if (tag != vaInt8 && tag != vaInt16 && tag != vaInt32) InvalidValue();
    return int32_t(ReadIntegerPayload(tag));
}

int64_t TqmReader::ReadInt64()
{
    TValueType tag = ReadValue();
    if (!IsIntegerTag(tag)) InvalidValue();
    return ReadIntegerPayload(tag);
}

bool TqmReader::ReadBoolean()
{
    TValueType tag = ReadValue();
    if (tag != vaFalse && tag != vaTrue) InvalidValue();
    return tag == vaTrue;
}

std::u16string TqmReader::ReadStringPayload(TValueType aType)
{
    switch (aType)
    {
    case vaString:
    {
        // At most 255 bytes can follow, so the length is not checked against the stream first, as
        // the longer forms do.
        uint8_t length;
        Read(&length, 1);
        std::string bytes(length, '\0');
        Read(bytes.data(), length);
        return AnsiToUnicode(bytes, CP_ACP);
    }
    case vaLString:
    case vaUTF8String:
    {
        int32_t length = ReadLength();
        if (length < 0) ReadError();
        CheckAvailable(length);
        std::string bytes(size_t(length), '\0');
        Read(bytes.data(), length);
        // Both forms have the same layout; the tag alone decides how the bytes are decoded.
        return aType == vaLString ? AnsiToUnicode(bytes, CP_ACP) : Utf8ToUtf16(bytes);
    }
    default: // vaWString
    {
        int32_t length = ReadLength();
        if (length < 0) ReadError();
        CheckAvailable(int64_t(length) * 2);
        std::u16string text(size_t(length), u'\0');
        Read(text.data(), int64_t(length) * 2);
        return text;
    }
    }
}

std::u16string TqmReader::ReadString()
{
    TValueType tag = ReadValue();
    if (tag != vaString && tag != vaLString && tag != vaWString && tag != vaUTF8String) InvalidValue();
    return ReadStringPayload(tag);
}

char16_t TqmReader::ReadChar()
{
    // Read as a whole, so that a string of another length can be stepped back over and skipped.
    TValueType tag = NextValue();
    if (tag != vaString && tag != vaLString && tag != vaWString && tag != vaUTF8String)
    {
        // Consumes the tag that was only looked at, since InvalidValue steps back over one tag
        // byte.
        ReadValue();
        InvalidValue();
    }
    std::u16string s = ReadString();
    // Counts UTF-16 units, so a character that needs a surrogate pair is refused too. The string
    // has been consumed by then.
    if (s.size() != 1) throw EReadError(SInvalidPropertyValue);
    return s[0];
}

char16_t TqmReader::ReadWideChar()
{
    return ReadChar();
}

char16_t TqmReader::ReadAnsiChar()
{
    return ReadChar();
}

std::u16string TqmReader::ReadWideString_()
{
    return ReadString();
}

// Counterpart of WriteIdent: the four names stored as bare tags come back in one fixed spelling.
std::u16string TqmReader::ReadIdent()
{
    TValueType tag = ReadValue();
    switch (tag)
    {
    case vaIdent:
    {
        uint8_t length;
        Read(&length, 1);
        std::string bytes(length, '\0');
        Read(bytes.data(), length);
        return Utf8ToUtf16(bytes);
    }
    case vaFalse:
        return u"False";
    case vaTrue:
        return u"True";
    case vaNull:
        return u"Null";
    case vaNil:
        return u"nil";
    default:
        InvalidValue();
    }
}

double TqmReader::ReadDouble()
{
    return ReadNumber<double>(vaDouble, [](int64_t aValue) { return double(aValue); });
}

// Takes the extended form, a double or any integer; a vaSingle value is refused.
long double TqmReader::ReadFloat()
{
    TValueType tag = ReadValue();
    if (tag == vaExtended)
    {
        ExtendedBytes bytes;
        Read(bytes.data(), 10);
        return FromExtended(bytes);
    }
    if (tag == vaDouble) return ReadStored<double>(*this);
    if (!IsIntegerTag(tag)) InvalidValue();
    return (long double)(ReadIntegerPayload(tag));
}

float TqmReader::ReadSingle()
{
    return ReadNumber<float>(vaSingle, [](int64_t aValue) { return float(aValue); });
}

int64_t TqmReader::ReadCurrency()
{
    // The stored number counts units of 1/10000, so a plain integer has to be scaled: 5 becomes
    // 50000. An integer too large for that raises an error instead of wrapping.
    return ReadNumber<int64_t>(vaCurrency,
                               [](int64_t aValue)
                               {
                                   int64_t units;
                                   if (__builtin_mul_overflow(aValue, int64_t(10000), &units))
                                       throw EReadError(SInvalidPropertyValue);
                                   return units;
                               });
}

double TqmReader::ReadDate()
{
    return ReadNumber<double>(vaDate, [](int64_t aValue) { return double(aValue); });
}

Variant TqmReader::ReadVariant()
{
    // Only looks at the tag, because ReadFloat, ReadString and the others read it themselves. The
    // cases for nil, null and integers consume it first.
    TValueType tag = NextValue();
    switch (tag)
    {
    case vaNil:
        ReadValue();
        return Variant();
    case vaNull:
        ReadValue();
        return Variant::Null();
    case vaInt8:
        ReadValue();
        // The variant gets the width of the stored tag, not the one its source had when written.
        return Variant(int8_t(ReadIntegerPayload(tag)));
    case vaInt16:
        ReadValue();
        return Variant(int16_t(ReadIntegerPayload(tag)));
    case vaInt32:
        ReadValue();
        return Variant(int32_t(ReadIntegerPayload(tag)));
    case vaInt64:
        ReadValue();
        return Variant(int64_t(ReadIntegerPayload(tag)));
    case vaExtended:
        return Variant(double(ReadFloat()));
    case vaDouble:
        return Variant(ReadDouble());
    case vaSingle:
        // Singles are widened, so the result is a double variant.
        return Variant(double(ReadSingle()));
    case vaCurrency:
        return Variant::FromCurrency(ReadCurrency());
    case vaDate:
        return Variant::FromDate(ReadDate());
    case vaFalse:
    case vaTrue:
        return Variant(ReadBoolean());
    case vaString:
    case vaLString:
    case vaWString:
    case vaUTF8String:
        return Variant(ReadString());
    default:
        // Custom variants streamed as vaBinary are not used by the engine's streams.
        SkipValue();
        ReadError();
    }
}

void TqmReader::ReadListBegin()
{
    CheckValue(vaList);
}

void TqmReader::ReadListEnd()
{
    CheckValue(vaNull);
}

// Reads exactly aSize bytes into the caller's memory. On any other stored length that memory stays
// untouched, and the payload is skipped before the error is raised.
void TqmReader::ReadBinary(void* aValue, int32_t aSize)
{
    CheckValue(vaBinary);
    int32_t length = ReadLength();
    if (length != aSize)
    {
        if (length > 0) SkipBytes(length);
        throw EReadError(SInvalidPropertyValue);
    }
    Read(aValue, length);
}

std::vector<uint8_t> TqmReader::ReadBytes()
{
    CheckValue(vaBinary);
    int32_t length = ReadLength();
    // A zero or negative length yields an empty result, not an error.
    if (length <= 0) return {};
    CheckAvailable(length);
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    Read(bytes.data(), length);
    return bytes;
}

TGUID TqmReader::ReadGuid()
{
    uint8_t bytes[16];
    ReadBinary(bytes, 16);
    TGUID guid;
    // Filled field by field, 4 + 2 + 2 + 8 bytes, so the stored layout does not depend on how the
    // struct is padded.
    std::memcpy(&guid.D1, bytes, 4);
    std::memcpy(&guid.D2, bytes + 4, 2);
    std::memcpy(&guid.D3, bytes + 6, 2);
    std::memcpy(guid.D4, bytes + 8, 8);
    return guid;
}

void TqmReader::ReadStrings(TStrings& aList)
{
    aList.BeginUpdate();
    try
    {
        // The old content goes before the list tag has been checked: after an error the list holds
        // only the strings read so far.
        aList.Clear();
        ReadListBegin();
        while (!EndOfList())
            aList.Add(ReadString());
        ReadListEnd();
    }
    catch (...)
    {
        // BeginUpdate needs its counterpart on this way out too, or the list would stay in its
        // updating state.
        aList.EndUpdate();
        throw;
    }
    aList.EndUpdate();
}

} // namespace qm
