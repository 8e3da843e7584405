/*
 * Checks, orders and converts bookmarks held as raw bytes: a fixed header, followed by the key
 * when a key engine is in use. Seal stamps a hash over everything behind the check field, and
 * CheckBookmark recomputes it before CompareBookmarks or BookmarkAsVariant looks at the state.
 * Seal must therefore come after the last change to the bytes. A handler without a key engine
 * works on the record number alone, and one such handler is shared through an atomic pointer
 * between start and stop.
 */
#include "storage/qmsdBookmarkHandling.h"

#include "foundation/qmllUtils.h"

#include <atomic>
#include <cstring>

namespace qm
{

namespace
{

// Byte offsets in the header. The 64-bit number at 12 fills bytes 12 to 19, so it is not 8-byte
// aligned and has to be read through Get.
constexpr size_t cCheck = 0;
constexpr size_t cIndex = 4;
constexpr size_t cPosition = 8;
constexpr size_t cKeyValid = 9;
constexpr size_t cDeleted = 10;
constexpr size_t cRefNr = 12;
constexpr size_t cKeyLength = 20;

constexpr uint32_t cErrNotSupported = 12289;

std::atomic<TqmBookmarkHandler*> gKeyless{nullptr};

template <class T> T Get(const uint8_t* aBookmark, size_t aOffset)
{
    T value;
    std::memcpy(&value, aBookmark + aOffset, sizeof value);
    return value;
}

template <class T> void Put(uint8_t* aBookmark, size_t aOffset, T aValue)
{
    std::memcpy(aBookmark + aOffset, &aValue, sizeof aValue);
}

uint32_t CheckValue(const uint8_t* aBookmark, uint32_t aKeyLength)
{
    // Hashing starts at byte 4 because the check value itself occupies bytes 0 to 3. With a key of
    // 10 bytes it covers the header less 4 bytes, plus those 10.
    return qmElfHash(aBookmark + cIndex, qmBookmarkHeaderSize - cIndex + aKeyLength);
}

} // namespace

TqmBookmarkHandler::TqmBookmarkHandler(int32_t aIndexID, TqmBaseKeyEngine* aKeyEngine)
    : bmhIndexID(aIndexID), bmhKeyEngine(aKeyEngine), bmhFirstWord(FirstWord())
{
}

TqmBookmarkState TqmBookmarkHandler::ReadState(const uint8_t* aBookmark)
{
    TqmBookmarkState state;
    const uint8_t position = aBookmark[cPosition];
    // The range test comes before the cast, so a byte above ippEof becomes ippUnknown and not an
    // enum value no switch expects.
    state.Position = position <= ippEof ? TqmIndexPathPosition(position) : ippUnknown;
    state.KeyValid = aBookmark[cKeyValid] != 0;
    state.Deleted = aBookmark[cDeleted] != 0;
    state.RefNr = Get<int64_t>(aBookmark, cRefNr);
    return state;
}

uint32_t TqmBookmarkHandler::CheckBookmark(const uint8_t* aBookmark, uint32_t aSize) const
{
    if (!aBookmark) return qmBookmarkMismatchErrorCode;
    // A keyed bookmark must carry this handler's index ID, a keyless one -1, so neither kind
    // passes for the other.
    if (bmhKeyEngine ? aSize < BookmarkSize() || Get<int32_t>(aBookmark, cIndex) != bmhIndexID
                     : Get<int32_t>(aBookmark, cIndex) != -1)
        return qmBookmarkMismatchErrorCode;
    const uint32_t keyLength = Get<uint32_t>(aBookmark, cKeyLength);
    // The stored length is compared first, so the hash runs only over a length this handler
    // expects.
    if (keyLength != KeyLength() || CheckValue(aBookmark, keyLength) != Get<uint32_t>(aBookmark, cCheck))
        return qmBookmarkMismatchErrorCode;
    return 0;
}

uint32_t TqmBookmarkHandler::CompareBookmarks(const uint8_t* aBookmark1, const uint8_t* aBookmark2,
                                              uint32_t aSize, int32_t& aCompResult) const
{
    if (uint32_t code = CheckBookmark(aBookmark1, aSize)) return code;
    if (uint32_t code = CheckBookmark(aBookmark2, aSize)) return code;
    const TqmBookmarkState s1 = ReadState(aBookmark1), s2 = ReadState(aBookmark2);
    // The two ends are settled before any key is looked at, so they need no valid key.
    switch (s1.Position)
    {
    case ippUnknown:
        return qmBookmarkMismatchErrorCode;
    case ippBof:
        aCompResult = s2.Position == ippBof ? 0 : -1;
        return 0;
    case ippEof:
        aCompResult = s2.Position == ippEof ? 0 : 1;
        return 0;
    default:
        break;
    }
    switch (s2.Position)
    {
    case ippUnknown:
        return qmBookmarkMismatchErrorCode;
    case ippBof:
        aCompResult = 1;
        return 0;
    case ippEof:
        aCompResult = -1;
        return 0;
    default:
        break;
    }
    int32_t result = 0;
    if (bmhKeyEngine)
    {
        if (!s1.KeyValid || !s2.KeyValid) return qmBookmarkMismatchErrorCode;
        // Keys stored under other sort rules cannot be ordered with the current ones.
        if (bmhKeyEngine->NLSVersionChanged()) return cErrNotSupported;
        result = bmhKeyEngine->CompareKey(KeyOf(aBookmark1), KeyOf(aBookmark2), 0, 0);
    }
    if (result == 0) result = qmCompareInt64(s1.RefNr, s2.RefNr);
    // Same key and record: before the crack sorts below the row itself, and after the crack above
    // it. Before against after gives -1, two equal cracks give 0.
    if (result == 0)
    {
        if (s1.Position == ippOnCrackBefore)
            result = s2.Position == ippOnCrackBefore ? 0 : -1;
        else if (s1.Position == ippOnCrackAfter)
            result = s2.Position == ippOnCrackAfter ? 0 : 1;
        else if (s2.Position == ippOnCrackBefore)
            result = 1;
        else if (s2.Position == ippOnCrackAfter)
            result = -1;
    }
    aCompResult = result;
    return 0;
}

uint32_t TqmBookmarkHandler::BookmarkAsVariant(const uint8_t* aBookmark, uint32_t aSize,
                                               Variant& aVariant) const
{
    // Cleared first, so a failed check leaves no old value behind.
    aVariant.Clear();
    if (uint32_t code = CheckBookmark(aBookmark, aSize)) return code;
    const TqmBookmarkState state = ReadState(aBookmark);
    if (state.Position == ippBof || state.Position == ippEof)
    {
        aVariant = Variant::Null();
        return 0;
    }
    if (state.Position == ippUnknown) return qmBookmarkMismatchErrorCode;
    if (!bmhKeyEngine)
    {
        aVariant = Variant(state.RefNr);
        return 0;
    }
    if (!state.KeyValid) return qmBookmarkMismatchErrorCode;
    aVariant = bmhKeyEngine->KeyAsVariant(KeyOf(aBookmark), -1);
    return 0;
}

void TqmBookmarkHandler::Seal(uint8_t* aBookmark, uint32_t aSize)
{
    if (!aBookmark || aSize < qmBookmarkHeaderSize) return;
    const uint32_t keyLength = Get<uint32_t>(aBookmark, cKeyLength);
    // The size test above keeps this unsigned subtraction from wrapping.
    if (keyLength > aSize - qmBookmarkHeaderSize) return;
    Put<uint32_t>(aBookmark, cCheck, CheckValue(aBookmark, keyLength));
}

TqmBookmarkHandler* qmKeylessBookmarkHandler()
{
    return gKeyless.load(std::memory_order_acquire);
}

void qmStartBookmarkHandling()
{
    TqmBookmarkHandler* handler = qmNew<TqmBookmarkHandler>(-1, nullptr);
    TqmBookmarkHandler* none = nullptr;
    // Only the first start installs its handler; a later or concurrent one finds the pointer set
    // and frees its own.
    if (!gKeyless.compare_exchange_strong(none, handler)) qmFree(handler);
}

void qmStopBookmarkHandling()
{
    qmFreeAndNil(gKeyless);
}

} // namespace qm
