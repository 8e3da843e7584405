#pragma once
// Bookmarks: the self-checking byte image of a position in one index, which clients keep as opaque
// bytes. Layout (little-endian; BookmarkSize = key length + 24 bytes):
//   0  u32 check value: ELF hash of the bytes from offset 4 to the end of the key
//   4  i32 index number (-1: the order by reference number, without index)
//   8  u8  position (TqmIndexPathPosition)     9 u8 key valid     10 u8 deleted     11 u8 0
//   12 i64 record reference number             20 u32 key length (0 without index)
//   24 the key (a cleared key when it is not valid)
// The header is written whole, byte 11 as 0, so that byte is covered by the check value too. One handler
// per index engine checks, compares and converts the bookmarks of its index; a shared handler without
// key engine serves every position without index. Handlers do not change after creation: no lock.

#include "dictionary/qmsdTypes.h"
#include "storage/qmsdKeyEngineBase.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace qm
{

inline constexpr uint32_t qmBookmarkHeaderSize = 24;
inline constexpr uint32_t qmBookmarkMismatchErrorCode = 10021;
inline constexpr uint32_t qmBookmarkBufferTooSmallErrorCode = 9986;
static_assert(std::endian::native == std::endian::little, "bookmark headers are written as host words");

// What a bookmark says, apart from its key.
struct TqmBookmarkState
{
    TqmIndexPathPosition Position = ippUnknown;
    bool KeyValid = false;
    bool Deleted = false;
    int64_t RefNr = 0;
};

class TqmBookmarkHandler : public TqmObject
{
  public:
    // aKeyEngine nil (index number -1): the order by reference number. The engine is not owned.
    TqmBookmarkHandler(int32_t aIndexID, TqmBaseKeyEngine* aKeyEngine);

    int32_t IndexID() const { return bmhIndexID; }
    // Renumbered with its index engine when an index before it is removed.
    void SetIndexID(int32_t aIndexID)
    {
        bmhIndexID = aIndexID;
        bmhFirstWord = FirstWord();
    }
    TqmBaseKeyEngine* KeyEngine() const { return bmhKeyEngine; }
    uint32_t BookmarkSize() const { return KeyLength() + qmBookmarkHeaderSize; }

    // 0, or 10021 for a bookmark that is nil, too short, of another index or key length, or altered.
    // Without key engine the size is not looked at.
    uint32_t CheckBookmark(const uint8_t* aBookmark, uint32_t aSize) const;
    // Bof before and Eof after everything; then keys, reference numbers (signed) and cracks. 10021 for
    // an unknown position or a missing key, 12289 while the key engine's sort version changed.
    uint32_t CompareBookmarks(const uint8_t* aBookmark1, const uint8_t* aBookmark2, uint32_t aSize,
                              int32_t& aCompResult) const;
    // Null at Bof and Eof; the reference number without index; else the key's values.
    uint32_t BookmarkAsVariant(const uint8_t* aBookmark, uint32_t aSize, Variant& aVariant) const;

    // Writes a bookmark of a position (aKey nil or not valid: a cleared key); 9986 for a buffer that is
    // too small. Without aSeal the check value is left 0, for Seal to write when the bookmark is used.
    // Inline: a dataset writes one with every record it steps to.
    uint32_t WriteBookmark(uint8_t* aBookmark, uint32_t aSize, const TqmBookmarkState& aState,
                           const uint8_t* aKey, bool aSeal = true) const
    {
        // Everything read before the first byte is written: the byte stores could alias it.
        TqmBaseKeyEngine* const keys = bmhKeyEngine;
        const uint32_t keyLength = keys ? keys->KeyLength() : 0;
        const uint64_t first = bmhFirstWord;
        if (!aBookmark || aSize < keyLength + qmBookmarkHeaderSize) [[unlikely]]
            return qmBookmarkBufferTooSmallErrorCode;
        // The header in three little-endian words, the reserved byte 11 and the check value 0.
        const bool keyValid = aState.KeyValid && aKey;
        const uint64_t refNr = uint64_t(aState.RefNr);
        const uint64_t state = uint64_t(uint8_t(aState.Position)) | uint64_t(keyValid) << 8 |
                               uint64_t(aState.Deleted) << 16 | refNr << 32;
        const uint64_t tail = refNr >> 32 | uint64_t(keyLength) << 32;
        std::memcpy(aBookmark, &first, 8);
        std::memcpy(aBookmark + 8, &state, 8);
        std::memcpy(aBookmark + 16, &tail, 8);
        if (keys)
        {
            if (keyValid)
                CopyKeyBytes(aBookmark + qmBookmarkHeaderSize, aKey, keyLength);
            else
                keys->ClearKey(aBookmark + qmBookmarkHeaderSize);
        }
        if (aSeal) Seal(aBookmark, aSize);
        return 0;
    }
    // Writes the check value of a bookmark of aSize bytes over the key length it records; a bookmark
    // whose key would not fit stays as it is (and fails its check).
    static void Seal(uint8_t* aBookmark, uint32_t aSize);
    // The state of a checked bookmark, and its key.
    static TqmBookmarkState ReadState(const uint8_t* aBookmark);
    static const uint8_t* KeyOf(const uint8_t* aBookmark) { return aBookmark + qmBookmarkHeaderSize; }

  private:
    // Most keys are short: from 4 to 16 bytes two overlapping words each way, in line.
    static void CopyKeyBytes(uint8_t* aTo, const uint8_t* aFrom, uint32_t aLength)
    {
        if (aLength >= 8 && aLength <= 16)
            CopyEnds<uint64_t>(aTo, aFrom, aLength);
        else if (aLength >= 4 && aLength < 8)
            CopyEnds<uint32_t>(aTo, aFrom, aLength);
        else
            std::memcpy(aTo, aFrom, aLength);
    }
    template <class TWord> static void CopyEnds(uint8_t* aTo, const uint8_t* aFrom, uint32_t aLength)
    {
        TWord head, tail;
        std::memcpy(&head, aFrom, sizeof head);
        std::memcpy(&tail, aFrom + aLength - sizeof tail, sizeof tail);
        std::memcpy(aTo, &head, sizeof head);
        std::memcpy(aTo + aLength - sizeof tail, &tail, sizeof tail);
    }
    // A bookmark's first 8 bytes: the check value 0 and the index number.
    uint64_t FirstWord() const { return uint64_t(uint32_t(bmhKeyEngine ? bmhIndexID : -1)) << 32; }
    uint32_t KeyLength() const { return bmhKeyEngine ? bmhKeyEngine->KeyLength() : 0; }

    int32_t bmhIndexID;
    TqmBaseKeyEngine* bmhKeyEngine;
    uint64_t bmhFirstWord;
};

// The shared handler of positions without index; it exists between storage start and stop.
TqmBookmarkHandler* qmKeylessBookmarkHandler();
void qmStartBookmarkHandling();
void qmStopBookmarkHandling();

} // namespace qm
