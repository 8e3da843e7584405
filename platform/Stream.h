#pragma once
// The platform's abstract stream: bytes with a position, read, written and sought. Sizes, positions
// and counts are 64-bit.

#include <cstdint>
#include <string_view>

namespace qm
{

// Messages of the stream errors.
inline constexpr std::u16string_view SReadError = u"ストリームからの読み取りエラー";
inline constexpr std::u16string_view SWriteError = u"ストリームへの書き込みエラー";

// Seek origins.
inline constexpr int soFromBeginning = 0;
inline constexpr int soFromCurrent = 1;
inline constexpr int soFromEnd = 2;

class TStream
{
  public:
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;
    virtual ~TStream() = default;

    // Up to count bytes from the position; answers the number transferred and advances by it.
    virtual int64_t Read(void* aBuffer, int64_t aCount) = 0;
    virtual int64_t Write(const void* aBuffer, int64_t aCount) = 0;
    // Sets the position relative to the origin and answers it.
    virtual int64_t Seek(int64_t aOffset, int aOrigin) = 0;
    // By default found by seeking to the end and back.
    virtual int64_t GetSize();
    // By default nothing happens.
    virtual void SetSize(int64_t aNewSize);

    int64_t Size() { return GetSize(); }
    int64_t Position() { return Seek(0, soFromCurrent); }
    void SetPosition(int64_t aPosition) { Seek(aPosition, soFromBeginning); }

    // Exactly count bytes, or EReadError (SReadError).
    void ReadBuffer(void* aBuffer, int64_t aCount);
    // Exactly count bytes, or EWriteError (SWriteError).
    void WriteBuffer(const void* aBuffer, int64_t aCount);
    // Copies count bytes from the source's position; count 0 copies the whole source from its start.
    // Answers the number copied.
    int64_t CopyFrom(TStream& aSource, int64_t aCount);
};

} // namespace qm
