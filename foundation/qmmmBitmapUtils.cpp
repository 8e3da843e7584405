/*
 * Finds, takes and changes bits of a shared bitmap without locks. The data words hold the truth,
 * and changes to them go through ChangeWord, which swaps one word atomically and then lets
 * AfterChange toggle the two summaries. A summary can therefore lag behind its data word for a
 * moment, so the searches use it only as a hint and confirm with the word itself. No operation is
 * atomic across several words.
 */
#include "foundation/qmmmBitmapUtils.h"

namespace qm::mm
{

namespace
{

inline uint32_t Load(const uint32_t& word)
{
    return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
}

// On failure `expected` receives the word's current value, so a retry loop need not load it again.
inline bool Cas(uint32_t& word, uint32_t& expected, uint32_t desired)
{
    return __atomic_compare_exchange_n(&word, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// The value must not be zero, for which __builtin_clz is undefined. For 0x90 there are 24 leading
// zeros, giving bit 7.
inline int Highest(uint32_t value)
{
    return 31 - __builtin_clz(value);
}

// Keeps the summaries in step with one change of data word `w`; returns the non-empty summary as
// it was before and after this change (equal when it did not change).
inline void AfterChange(TqmBitmap& bitmap, int w, uint32_t before, uint32_t after, uint32_t* summaryBefore,
                        uint32_t* summaryAfter)
{
    const uint32_t bit = 1u << w;
    uint32_t summary = 0;
    bool toggled = (before == 0) != (after == 0);
    // Toggles commute, which setting and clearing would not: if one thread fills the word and
    // another empties it before the first gets here, the two toggles cancel in either order. The
    // value returned comes from the same atomic step, so of several threads emptying different
    // words just one sees the summary reach zero.
    if (toggled) summary = __atomic_fetch_xor(&bitmap.NonEmpty, bit, __ATOMIC_ACQ_REL);
    if ((before == ~0u) != (after == ~0u)) __atomic_fetch_xor(&bitmap.Full, bit, __ATOMIC_ACQ_REL);
    if (summaryBefore || summaryAfter)
    {
        if (!toggled) summary = Load(bitmap.NonEmpty);
        if (summaryBefore) *summaryBefore = summary;
        if (summaryAfter) *summaryAfter = toggled ? summary ^ bit : summary;
    }
}

// Changes one data word with a compare-and-swap loop; `change` computes the new value or returns
// false to give up.
template <class F>
bool ChangeWord(TqmBitmap& bitmap, int w, F change, uint32_t* before = nullptr,
                uint32_t* summaryBefore = nullptr, uint32_t* summaryAfter = nullptr)
{
    // `change` runs again after each lost race, so it must compute its results afresh from `old`.
    // When it gives up, neither the bitmap nor the output parameters are touched.
    uint32_t old = Load(bitmap.Data[w]);
    uint32_t desired;
    do
    {
        if (!change(old, desired)) return false;
    } while (!Cas(bitmap.Data[w], old, desired));
    if (before) *before = old;
    AfterChange(bitmap, w, old, desired, summaryBefore, summaryAfter);
    return true;
}

} // namespace

// Plain stores overwrite the summaries, so no other thread may change the bitmap meanwhile; its
// toggle could be lost.
void qmBitmapComputeSummaries(TqmBitmap& bitmap)
{
    uint32_t nonEmpty = 0, full = 0;
    for (int w = 0; w < 32; ++w)
    {
        uint32_t d = Load(bitmap.Data[w]);
        if (d != 0) nonEmpty |= 1u << w;
        if (d == ~0u) full |= 1u << w;
    }
    __atomic_store_n(&bitmap.NonEmpty, nonEmpty, __ATOMIC_RELEASE);
    __atomic_store_n(&bitmap.Full, full, __ATOMIC_RELEASE);
}

int qmBitmapFindHighest(const TqmBitmap& bitmap)
{
    uint32_t summary = Load(bitmap.NonEmpty);
    while (summary)
    {
        int w = Highest(summary);
        uint32_t d = Load(bitmap.Data[w]);
        if (d) return w * 32 + Highest(d);
        // The word was emptied but its summary bit is still set; drop it from the local copy only,
        // as the thread that emptied it does the toggling.
        summary &= ~(1u << w);
    }
    return -1;
}

// When -1 is returned, becameEmpty is not written.
int qmBitmapTakeHighest(TqmBitmap& bitmap, bool* becameEmpty)
{
    for (;;)
    {
        // Kept apart from the copy that the search uses up, to tell afterwards whether the summary
        // changed.
        const uint32_t seen = Load(bitmap.NonEmpty);
        uint32_t summary = seen;
        while (summary)
        {
            int w = Highest(summary);
            int bit = -1;
            uint32_t summaryAfter = 0;
            bool taken = ChangeWord(
                bitmap, w,
                [&](uint32_t old, uint32_t& desired)
                {
                    if (old == 0) return false;
                    bit = Highest(old);
                    desired = old & ~(1u << bit);
                    return true;
                },
                nullptr, nullptr, becameEmpty ? &summaryAfter : nullptr);
            if (taken)
            {
                if (becameEmpty) *becameEmpty = summaryAfter == 0;
                return w * 32 + bit;
            }
            summary &= ~(1u << w);
        }
        // Nothing found; look again only when the summary moved meanwhile.
        if (Load(bitmap.NonEmpty) == seen) return -1;
    }
}

bool qmBitmapSet(TqmBitmap& bitmap, int index, bool* wasEmpty)
{
    // Index 70 is bit 6 of word 2. The index must lie in 0..1023.
    const uint32_t bit = 1u << (index & 31);
    uint32_t summaryBefore = 1;
    bool done = ChangeWord(
        bitmap, index >> 5,
        [&](uint32_t old, uint32_t& desired)
        {
            desired = old | bit;
            return (old & bit) == 0;
        },
        nullptr, wasEmpty ? &summaryBefore : nullptr);
    // A bit that was already set reports false here, whatever the summary says.
    if (wasEmpty) *wasEmpty = done && summaryBefore == 0;
    return done;
}

bool qmBitmapClear(TqmBitmap& bitmap, int index, bool* becameEmpty)
{
    const uint32_t bit = 1u << (index & 31);
    uint32_t summaryAfter = 1;
    bool done = ChangeWord(
        bitmap, index >> 5,
        [&](uint32_t old, uint32_t& desired)
        {
            desired = old & ~bit;
            return (old & bit) != 0;
        },
        nullptr, nullptr, becameEmpty ? &summaryAfter : nullptr);
    if (becameEmpty) *becameEmpty = done && summaryAfter == 0;
    return done;
}

bool qmBitmapToggle(TqmBitmap& bitmap, int index)
{
    const uint32_t bit = 1u << (index & 31);
    uint32_t before = 0;
    ChangeWord(
        bitmap, index >> 5,
        [&](uint32_t old, uint32_t& desired)
        {
            desired = old ^ bit;
            return true;
        },
        &before);
    // Judged from the word the successful swap replaced, not from a fresh read that could include
    // later changes.
    return (before & bit) == 0;
}

bool qmBitmapTest(const TqmBitmap& bitmap, int index)
{
    return (Load(bitmap.Data[index >> 5]) >> (index & 31)) & 1;
}

bool qmBitmapIsEmpty(const TqmBitmap& bitmap)
{
    // A bit whose summary toggle is still pending may be missed.
    return qmBitmapFindHighest(bitmap) < 0;
}

// Between the take and the put a word's bits are in neither bitmap, and bits set in `from` after
// their word was passed stay there.
void qmBitmapMoveAll(TqmBitmap& from, TqmBitmap& to)
{
    for (int w = 31; w >= 0; --w)
    {
        uint32_t taken = 0;
        ChangeWord(from, w,
                   [&](uint32_t old, uint32_t& desired)
                   {
                       taken = old;
                       desired = 0;
                       return old != 0;
                   });
        if (taken) qmBitmapPutWord(to, w, taken);
    }
}

bool qmBitmapTakeWord(TqmBitmap& bitmap, int word, uint32_t mask)
{
    return ChangeWord(bitmap, word,
                      [&](uint32_t old, uint32_t& desired)
                      {
                          // Bits outside the mask stay: 0x0F with mask 0x03 leaves 0x0C, while
                          // mask 0x30 is refused.
                          desired = old & ~mask;
                          return (old & mask) == mask;
                      });
}

void qmBitmapPutWord(TqmBitmap& bitmap, int word, uint32_t mask)
{
    ChangeWord(bitmap, word,
               [&](uint32_t old, uint32_t& desired)
               {
                   desired = old | mask;
                   return true;
               });
}

} // namespace qm::mm
