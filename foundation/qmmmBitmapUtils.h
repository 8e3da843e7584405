#pragma once
// Lock-free 1024-bit bitmaps of the memory manager. Word 0 summarises which data words are not
// empty and word 1 which are full; both summaries are kept by toggling, so that racing changes of
// one data word always leave them right once the changes are done.

#include <cstdint>

namespace qm::mm
{

struct TqmBitmap
{
    uint32_t NonEmpty;
    uint32_t Full;
    uint32_t Data[32];
};
static_assert(sizeof(TqmBitmap) == 136);

constexpr int qmBitmapBits = 1024;

// Sets both summaries from the data words (after the data words were filled directly).
void qmBitmapComputeSummaries(TqmBitmap& bitmap);
// Highest set index, read without locking; -1 when none.
int qmBitmapFindHighest(const TqmBitmap& bitmap);
// Atomically clears the highest set bit and returns its index (-1 when none); becameEmpty tells
// whether the whole bitmap is empty after the take.
int qmBitmapTakeHighest(TqmBitmap& bitmap, bool* becameEmpty = nullptr);
// Atomically sets a bit; false when it was set already. wasEmpty tells whether the bitmap was
// empty before.
bool qmBitmapSet(TqmBitmap& bitmap, int index, bool* wasEmpty = nullptr);
// Atomically clears a bit; false when it was clear already.
bool qmBitmapClear(TqmBitmap& bitmap, int index, bool* becameEmpty = nullptr);
// Atomically inverts a bit; returns its new state.
bool qmBitmapToggle(TqmBitmap& bitmap, int index);
bool qmBitmapTest(const TqmBitmap& bitmap, int index);
bool qmBitmapIsEmpty(const TqmBitmap& bitmap);
// Empties `from` word by word, highest word first, ORing every taken word into `to`.
void qmBitmapMoveAll(TqmBitmap& from, TqmBitmap& to);
// Takes a whole data word when all of `mask` is set in it; returns false (and leaves it) otherwise.
bool qmBitmapTakeWord(TqmBitmap& bitmap, int word, uint32_t mask);
// ORs `mask` into a data word.
void qmBitmapPutWord(TqmBitmap& bitmap, int word, uint32_t mask);

} // namespace qm::mm
