#pragma once
// Bookmarks: the self-checking byte image of a position in one index, which clients keep as opaque
// bytes. Layout (little-endian; BookmarkSize = key length + 24 bytes):
//   0  u32 check value: ELF hash of the bytes from offset 4 to the end of the key
//   4  i32 index number (-1: the order by reference number, without index)
//   8  u8  position (TqmIndexPathPosition)     9 u8 key valid     10 u8 deleted     11 u8 0
//   12 i64 record reference number             20 u32 key length (0 without index)
//   24 the key (a cleared key when it is not valid)
// The header is zeroed before it is filled, so byte 11 is covered by the check value too. One handler
// per index engine checks, compares and converts the bookmarks of its index; a shared handler without
// key engine serves every position without index. Handlers do not change after creation: no lock.

#include "dictionary/qmsdTypes.h"
#include "storage/qmsdKeyEngineBase.h"

#include <cstdint>

namespace qm
{

inline constexpr uint32_t qmBookmarkHeaderSize = 24;
inline constexpr uint32_t qmBookmarkMismatchErrorCode = 10021;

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
    void SetIndexID(int32_t aIndexID) { bmhIndexID = aIndexID; }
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
    uint32_t WriteBookmark(uint8_t* aBookmark, uint32_t aSize, const TqmBookmarkState& aState,
                           const uint8_t* aKey, bool aSeal = true) const;
    // Writes the check value of a bookmark of aSize bytes over the key length it records; a bookmark
    // whose key would not fit stays as it is (and fails its check).
    static void Seal(uint8_t* aBookmark, uint32_t aSize);
    // The state of a checked bookmark, and its key.
    static TqmBookmarkState ReadState(const uint8_t* aBookmark);
    static const uint8_t* KeyOf(const uint8_t* aBookmark) { return aBookmark + qmBookmarkHeaderSize; }

  private:
    uint32_t KeyLength() const { return bmhKeyEngine ? bmhKeyEngine->KeyLength() : 0; }

    int32_t bmhIndexID;
    TqmBaseKeyEngine* bmhKeyEngine;
};

// The shared handler of positions without index; it exists between storage start and stop.
TqmBookmarkHandler* qmKeylessBookmarkHandler();
void qmStartBookmarkHandling();
void qmStopBookmarkHandling();

} // namespace qm
