#pragma once
// In-memory streams and the typed binary reader and writer. Every value the writer puts out is
// introduced by a one-byte tag; multi-byte numbers are little-endian. This encoding carries the data
// dictionary, descriptor bodies, settings, exception data and streamed SQL trees, so it is byte-exact.

#include "foundation/qmllMemoryManager.h"
#include "platform/Guid.h"
#include "platform/Stream.h"
#include "platform/StringList.h"
#include "platform/Variant.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

// ---------------------------------------------------------------------------------------------------
// Memory streams

// A stream over one block of memory.
class TqmCustomMemoryStream : public TStream
{
  public:
    int64_t Read(void* aBuffer, int64_t aCount) override;
    // The position is not clamped.
    int64_t Seek(int64_t aOffset, int aOrigin) override;
    int64_t GetSize() override { return cmsSize; }

    void* Memory() const { return cmsMemory; }
    // Writes the whole content.
    void SaveToStream(TStream& aStream);
    // Creates or truncates the file.
    void SaveToFile(const std::u16string& aFileName);
    TqmCustomMemoryStream& TheStream() { return *this; }

  protected:
    void SetPointer(void* aMemory, int64_t aSize)
    {
        cmsMemory = static_cast<uint8_t*>(aMemory);
        cmsSize = aSize;
    }

    uint8_t* cmsMemory = nullptr;
    int64_t cmsSize = 0;
    int64_t cmsPosition = 0;
};

// Growable stream in reserved address space: the reservation doubles as it grows and is extended in
// place when the range behind it is free, so a growing stream rarely moves. The committed size never
// shrinks except by Clear.
class TqmMemoryStream : public TqmCustomMemoryStream
{
  public:
    // The first reservation: 64 KB for -1, 512 KB below 65536, else aInitial; rounded up to 64 KB.
    // Nothing is reserved before the first write.
    explicit TqmMemoryStream(int32_t aInitial = 0);
    ~TqmMemoryStream() override;

    // Writing beyond the end grows the stream; a gap before the written bytes reads as zeros. A
    // negative position, or one that the count would carry beyond 64 bits, raises EWriteError.
    int64_t Write(const void* aBuffer, int64_t aCount) override;
    void SetSize(int64_t aNewSize) override;
    // Releases all memory; size and position 0.
    void Clear();
    // The source from position 0, its whole size.
    void LoadFromStream(TStream& aStream);
    void LoadFromFile(const std::u16string& aFileName);

    int64_t Capacity() const { return msCommited; }
    void SetCapacity(int64_t aNewCapacity);
    int64_t Reserved() const { return msReserved; }

  protected:
    // Answers the new memory address; aCapacity in: the wanted size, out: the committed size.
    virtual void* Realloc(int64_t& aCapacity);

  private:
    void ReleaseReservation();
    // Zeros what old content lies between the size and aEnd.
    void ZeroGap(int64_t aEnd);

    int64_t msReserveInitial;
    int64_t msReserved = 0;
    int64_t msCommited = 0;
    int64_t msWritten = 0; // the largest size the memory has held since it was reserved
};

// Memory owned by someone else, of fixed size. Writes copy only what fits before the end.
class TqmStaticMemoryStream : public TqmCustomMemoryStream
{
  public:
    TqmStaticMemoryStream(void* aMemory, int64_t aSize) { SetPointer(aMemory, aSize); }
    int64_t Write(const void* aBuffer, int64_t aCount) override;
};

// A stream whose bytes are an 8-bit string.
class TqmAnsiStringStream : public TStream
{
  public:
    explicit TqmAnsiStringStream(std::string aString = {}) : assDataString(std::move(aString)) {}

    int64_t Read(void* aBuffer, int64_t aCount) override;
    // Lengthens the string when the write goes beyond its end.
    int64_t Write(const void* aBuffer, int64_t aCount) override;
    // Origin 2 sets the position to length - offset; the position is clamped to 0..length.
    int64_t Seek(int64_t aOffset, int aOrigin) override;
    int64_t GetSize() override { return int64_t(assDataString.size()); }
    void SetSize(int64_t aNewSize) override;
    // Up to aCount bytes from the position.
    std::string ReadString(int64_t aCount);
    void WriteString(std::string_view aString);

    const std::string& DataString() const { return assDataString; }

  private:
    std::string assDataString;
    int64_t assPosition = 0;
};

// True in the thread that started the units (the main thread).
bool qmInMainThread();

// ---------------------------------------------------------------------------------------------------
// The typed value encoding

enum TValueType : uint8_t
{
    vaNull = 0,
    vaList = 1,
    vaInt8 = 2,
    vaInt16 = 3,
    vaInt32 = 4,
    vaExtended = 5,
    vaString = 6,
    vaIdent = 7,
    vaFalse = 8,
    vaTrue = 9,
    vaBinary = 10,
    vaSet = 11,
    vaLString = 12,
    vaNil = 13,
    vaCollection = 14,
    vaSingle = 15,
    vaCurrency = 16,
    vaDate = 17,
    vaWString = 18,
    vaInt64 = 19,
    vaUTF8String = 20,
    vaDouble = 21,
};

// Message of a value whose tag the read does not accept.
inline constexpr char16_t SInvalidPropertyValue[] = u"プロパティ値が無効です";

inline constexpr int32_t qmFilerBufferSize = 4096;

// Writes typed values through a 4096-byte buffer. The buffer reaches the stream when the writer is
// destroyed (or FlushBuffer is called): do that before using the stream's content.
class TqmWriter : public TqmObject
{
  public:
    explicit TqmWriter(TStream& aStream, int32_t aBufSize = qmFilerBufferSize);
    // Flushes; an error here is lost, so callers that care call FlushBuffer (or qmFree) first.
    ~TqmWriter() override;
    // Flushes, raising when the stream refuses.
    void BeforeDestruction() override;

    void FlushBuffer();
    // The raw bytes, without a tag.
    void Write(const void* aBuffer, int64_t aCount);
    void WriteValue(TValueType aValue);

    // vaInt8, vaInt16 or vaInt32, the smallest that holds the value.
    void WriteInteger(int32_t aValue);
    // As the 32-bit form when the value fits, else vaInt64.
    void WriteInteger(int64_t aValue);
    void WriteBoolean(bool aValue);
    // vaString or vaLString for ASCII, vaUTF8String for other text whose UTF-8 form is shorter than
    // its UTF-16 form, else vaWString.
    void WriteString(std::u16string_view aValue);
    void WriteChar(char16_t aValue);
    void WriteWideChar(char16_t aValue);
    // "False", "True", "Null" and "nil" (any ASCII case) become their tags; else vaIdent with at most
    // 255 UTF-8 bytes (more raises EWriteError).
    void WriteIdent(std::u16string_view aIdent);
    // vaExtended.
    void WriteFloat(long double aValue);
    void WriteSingle(float aValue);
    void WriteDouble(double aValue);
    // Ten-thousandths.
    void WriteCurrency(int64_t aValue);
    // Days since 1899-12-30.
    void WriteDate(double aValue);
    void WriteListBegin();
    void WriteListEnd();
    // Array variants and failing conversions raise EWriteError.
    void WriteVariant(const Variant& aValue);

    // vaString up to 255 bytes, else vaLString; the bytes unchanged.
    void WriteAnsiString(std::string_view aValue);
    void WriteAnsiChar(char aValue);
    // Always vaWString.
    void WriteWideString_(std::u16string_view aValue);
    void WriteBinary(const void* aValue, int32_t aSize);
    void WriteBytes(const std::vector<uint8_t>& aBytes);
    void WriteGuid(const TGUID& aValue);
    void WriteStrings(const TStrings& aList);
    void WriteWideStrings(const TStrings& aList);
    // Each line in the system's 8-bit code page.
    void WriteAnsiStrings(const TStrings& aList);

    TqmWriter& TheWriter() { return *this; }

  private:
    void WriteLength(int64_t aLength);

    TStream& fStream;
    std::vector<uint8_t> fBuffer;
    int32_t fBufPos = 0;
};

// Reads typed values through a 4096-byte buffer. Destroying the reader moves the stream back to the
// end of the last value consumed, so raw reads can follow.
class TqmReader : public TqmObject
{
  public:
    explicit TqmReader(TStream& aStream, int32_t aBufSize = qmFilerBufferSize);
    ~TqmReader() override;

    // Gives back the buffered bytes not consumed yet (the stream is then at the reader's position).
    void FlushBuffer();
    // Raw bytes; too few left raises EReadError (SReadError).
    void Read(void* aBuffer, int64_t aCount);
    TValueType ReadValue();
    // The next tag, not consumed.
    TValueType NextValue();
    // True when the next tag is vaNull.
    bool EndOfList();
    // Skips one whole value, tag included.
    void SkipValue();

    int32_t ReadInteger();
    int64_t ReadInt64();
    bool ReadBoolean();
    std::u16string ReadString();
    char16_t ReadChar();
    char16_t ReadWideChar();
    std::u16string ReadIdent();
    long double ReadFloat();
    double ReadDouble();
    float ReadSingle();
    int64_t ReadCurrency();
    double ReadDate();
    Variant ReadVariant();
    void ReadListBegin();
    void ReadListEnd();

    char16_t ReadAnsiChar();
    std::u16string ReadWideString_();
    void ReadBinary(void* aValue, int32_t aSize);
    std::vector<uint8_t> ReadBytes();
    TGUID ReadGuid();
    void ReadStrings(TStrings& aList);

    TqmReader& TheReader() { return *this; }

  private:
    // Steps back over the tag just read, skips the value and raises the invalid-value error.
    [[noreturn]] void InvalidValue();
    void CheckValue(TValueType aExpected);
    // Bytes left in the buffer and the stream.
    int64_t Available();
    void CheckAvailable(int64_t aCount);
    int64_t ReadIntegerPayload(TValueType aType);
    // The next value: a T after aStoredTag, or an integer value that aFromInteger turns into a T.
    template <class T, class F> T ReadNumber(TValueType aStoredTag, F aFromInteger);
    int32_t ReadLength();
    std::u16string ReadStringPayload(TValueType aType);
    void SkipBytes(int64_t aCount);
    void SkipSetBody();
    void SkipProperty();
    void SkipCollectionBody();
    bool IsIntegerTag(TValueType aType) const
    {
        return aType == vaInt8 || aType == vaInt16 || aType == vaInt32 || aType == vaInt64;
    }

    TStream& fStream;
    std::vector<uint8_t> fBuffer;
    int32_t fBufPos = 0;
    int32_t fBufEnd = 0;
    int32_t fSkipDepth = 0;
};

} // namespace qm
