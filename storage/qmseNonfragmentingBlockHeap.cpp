/*
 * Divides a block into numbered segments whose numbers stay valid when their bytes move. Chunks,
 * each a 16-bit length followed by data, fill the block upward from bheHeaderSize, while 16-bit
 * slots grow downward from its end and map segment numbers to chunk offsets. AllocSegment cuts
 * from the one free chunk between them; FreeSegment marks the slot and counts the bytes as
 * recoverable, and CompactBlock wins them back by packing the live chunks. AllocSegment and
 * ReAllocSegment start that compaction themselves, so pointers into a block must be fetched again
 * after either call.
 */
#include "storage/qmseNonfragmentingBlockHeap.h"

#include "foundation/qmllMemoryManager.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qm
{

QM_CLASS_INFO_AS(TqmNonfragmentingBlockHeapEngine, TqmBaseBlockHeapEngine::StaticClass(),
                 TqmBaseBlockHeapEngine::TClassInfo, &TqmNonfragmentingBlockHeapEngine::Make)

namespace
{

constexpr uint32_t cErrInvalidSegment = 15492;
constexpr uint32_t cErrSegmentDeleted = 15493;
constexpr uint32_t cErrDamaged = 8962;

// Reads a 16-bit value low byte first, one byte at a time, so neither alignment nor the byte order
// of the machine matters.
uint32_t Rd(const uint8_t* aBlock, uint32_t aPos)
{
    return uint32_t(aBlock[aPos]) | uint32_t(aBlock[aPos + 1]) << 8;
}
// Keeps the low 16 bits only; callers must pass values up to 65535.
void Wr(uint8_t* aBlock, uint32_t aPos, uint32_t aValue)
{
    aBlock[aPos] = uint8_t(aValue);
    aBlock[aPos + 1] = uint8_t(aValue >> 8);
}
// Length word plus data, rounded up to 4: 2 bytes occupy 4, 3 bytes occupy 8. The rounding keeps
// chunk offsets divisible by 4, which leaves the two low bits of a slot free for its state.
constexpr uint32_t Occupied(uint32_t aLength)
{
    return (aLength + 2 + 3) & ~3u;
}

// Positions relative to the block end E = block start + B.
struct Layout
{
    uint32_t B;
    uint32_t Count() const { return B - 2; }
    uint32_t FirstFree() const { return B - 4; }
    uint32_t Recoverable() const { return B - 6; }
    // Slots count from 1. With B = 4096, slot 1 lies at 4088 and slot 2 at 4086, and the
    // free-chunk word for two slots at 4084. That word sits exactly where slot 3 would go, so
    // adding a slot moves it down by 2.
    uint32_t Slot(uint32_t i) const { return B - 6 - 2 * i; }
    uint32_t FreeWord(uint32_t aN) const { return B - 8 - 2 * aN; }
};

// Slot values: low bits 00 a live chunk, 01 a deleted one, 10 a free slot.
constexpr uint32_t cSlotLive = 0;
// The slot keeps the chunk's offset with the tag added. The number is not given out again until
// CompactBlock has turned the slot into a free one.
constexpr uint32_t cSlotDeleted = 1;
// The rest of the value is the next free slot: 4 * next + 2, with plain 2 ending the list.
constexpr uint32_t cSlotFree = 2;

} // namespace

// Every count, offset and length read from a block is checked against the block before it is used:
// a damaged block raises the corruption error, never a read or write outside it.

void TqmNonfragmentingBlockHeapEngine::RaiseDamaged(PqmBlock aBlock) const
{
    throw EqmNonfragmentingBlockHeapEngineException(cErrDamaged, u"Heap block %d is damaged",
                                                    {int64_t(qmBlockNumberOf(aBlock))});
}

uint32_t TqmNonfragmentingBlockHeapEngine::SlotCount(PqmBlock aBlock) const
{
    // With a block of 4096 and bheHeaderSize 32 the largest count accepted is 2028, which puts the
    // free-chunk word at 32. Positions computed from a returned count thus never fall below the
    // segment area.
    Layout l{bbheBlockSize};
    const uint32_t n = Rd(aBlock, l.Count());
    // The slots and the free-chunk word lie behind the segment area's start.
    if (8 + 2 * n + bheHeaderSize > bbheBlockSize) RaiseDamaged(aBlock);
    return n;
}

// Returns 0 when there is no free chunk. A free chunk's length leaves out 4 bytes: its own length
// word and 2 spare bytes at the end, which a new slot needs when the word moves down. Hence chunk
// + 4 + length must equal the word's position.
uint32_t TqmNonfragmentingBlockHeapEngine::FreeChunk(PqmBlock aBlock, uint32_t aWordPos) const
{
    const uint32_t chunk = Rd(aBlock, aWordPos);
    if (chunk == 0) return 0;
    // The free chunk always reaches to the word that names it: a word naming anything else (a slot
    // read in its place under a damaged slot count, say) would hand out a live segment's bytes.
    if (chunk < bheHeaderSize || (chunk & 3) != 0 || chunk + 4 > aWordPos ||
        chunk + 4 + Rd(aBlock, chunk) != aWordPos)
        RaiseDamaged(aBlock);
    return chunk;
}

// The length word is tested to lie below the limit before it is read, and then the data it
// announces. Touching the limit exactly is allowed.
void TqmNonfragmentingBlockHeapEngine::CheckChunk(PqmBlock aBlock, uint32_t aChunk, uint32_t aWordPos) const
{
    if (aChunk < bheHeaderSize || aChunk + 2 > aWordPos || aChunk + 2 + Rd(aBlock, aChunk) > aWordPos)
        RaiseDamaged(aBlock);
}

// Verifies that no live chunk other than aSkip begins in or reaches into the range from aStart up
// to, but not including, aEnd. With aStart 40 a chunk at 32 may hold 6 bytes, ending at 40, but
// not 7. Passing 0 for aSkip leaves no slot out, as slots start at 1.
void TqmNonfragmentingBlockHeapEngine::CheckAlone(PqmBlock aBlock, uint32_t aSkip, uint32_t aStart,
                                                  uint32_t aEnd, uint32_t aN) const
{
    Layout l{bbheBlockSize};
    const uint32_t wordPos = l.FreeWord(aN);
    for (uint32_t i = 1; i <= aN; ++i)
    {
        const uint32_t v = Rd(aBlock, l.Slot(i));
        if (i == aSkip || (v & 3) != cSlotLive) continue;
        if (v >= aStart)
        {
            if (v < aEnd) RaiseDamaged(aBlock);
        }
        else
        {
            CheckChunk(aBlock, v, wordPos);
            if (v + 2 + Rd(aBlock, v) > aStart) RaiseDamaged(aBlock);
        }
    }
}

void TqmNonfragmentingBlockHeapEngine::CheckBlock(PqmBlock aBlock) const
{
    Layout l{bbheBlockSize};
    const uint32_t n = SlotCount(aBlock);
    const uint32_t wordPos = l.FreeWord(n);
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    uint32_t live = 0, freeSlots = 0;
    for (uint32_t i = 1; i <= n; ++i)
    {
        const uint32_t v = Rd(aBlock, l.Slot(i));
        switch (v & 3)
        {
        // Live chunks are counted and then share the bounds check with deleted ones, whose offsets
        // must be usable too. Only live ones enter the overlap test, because the space of a
        // deleted chunk counts as a gap.
        case cSlotLive:
            ++live;
            [[fallthrough]];
        case cSlotDeleted:
            CheckChunk(aBlock, v & ~3u, wordPos);
            if ((v & 3) == cSlotLive) spans.emplace_back(v, v + 2 + Rd(aBlock, v));
            break;
        case cSlotFree:
            ++freeSlots;
            break;
        default:
            RaiseDamaged(aBlock);
        }
    }
    // The live count is stored in the 4 bytes that the constructor reserves in front of the
    // segment area.
    if (live != Rd(aBlock, bheHeaderSize - 4u)) RaiseDamaged(aBlock);
    // The free-slot list visits every free slot once.
    uint32_t walked = 0;
    // Stopping once as many slots were visited as are free keeps a list that loops back on itself
    // from running forever. Fewer visits than free slots is caught after the loop.
    for (uint32_t slot = Rd(aBlock, l.FirstFree()); slot != 0; ++walked)
    {
        if (slot > n || walked >= freeSlots) RaiseDamaged(aBlock);
        const uint32_t v = Rd(aBlock, l.Slot(slot));
        if ((v & 3) != cSlotFree) RaiseDamaged(aBlock);
        // Undoes the coding of a free slot: 14 leads to slot 3, and 2 leads to 0, the end.
        slot = (v - 2) / 4;
    }
    if (walked != freeSlots) RaiseDamaged(aBlock);
    if (const uint32_t chunk = FreeChunk(aBlock, wordPos))
        spans.emplace_back(chunk, chunk + 4 + Rd(aBlock, chunk));
    // Live and free chunks do not overlap; what is recoverable lies in the gaps between them.
    std::sort(spans.begin(), spans.end());
    // at is the first 4-aligned position behind the chunks seen so far. A span starting before it
    // overlaps its predecessor or its padding; one starting later leaves a gap that may count as
    // recoverable.
    uint32_t gaps = 0, at = bheHeaderSize;
    for (const auto& [start, end] : spans)
    {
        if (start < at) RaiseDamaged(aBlock);
        gaps += start - at;
        at = (end + 3) & ~3u;
    }
    if (at < wordPos) gaps += wordPos - at;
    if (Rd(aBlock, l.Recoverable()) > gaps + 4) RaiseDamaged(aBlock);
}

// Adds 4 bytes for the live count to the caller's header and rounds up to 4: a header of 30 gives
// 36, one of 28 gives 32.
TqmNonfragmentingBlockHeapEngine::TqmNonfragmentingBlockHeapEngine(int32_t aID, int32_t aTableVersion,
                                                                   uint16_t aHeaderSize, uint32_t aBlockSize)
    : TqmBaseBlockHeapEngine(aID, aTableVersion, aHeaderSize, aBlockSize),
      bheHeaderSize(static_cast<uint16_t>((aHeaderSize + 7u) & ~3u))
{
    // The length of the one free chunk that InitBlock lays out, so a segment of this size just
    // fits into an empty block. For a block of 4096 and bheHeaderSize 32 it is 4052.
    bbheMaxSegmentSize = static_cast<uint16_t>(bbheBlockSize - bheHeaderSize - 12);
}

TqmNonfragmentingBlockHeapEngine::~TqmNonfragmentingBlockHeapEngine()
{
    qmBlockPoolDispose(qmCommittedBlockPool(qmbs64k), bheTempBlock);
}

TqmBaseBlockHeapEngine* TqmNonfragmentingBlockHeapEngine::Make(int32_t aID, int32_t aTableVersion,
                                                               uint16_t aHeaderSize, uint32_t aBlockSize)
{
    return qmNew<TqmNonfragmentingBlockHeapEngine>(aID, aTableVersion, aHeaderSize, aBlockSize);
}

// Of 20 recoverable bytes 12 are reported, of 5 none. Taking the minimum keeps the unsigned
// difference from wrapping.
void TqmNonfragmentingBlockHeapEngine::DoChanged(PqmBlock aBlock, uint16_t aSegmentCount,
                                                 uint16_t aFreeSpaceSize, uint16_t aRecoverableSpace)
{
    // The last 8 recoverable bytes may be lost to alignment when compacting.
    TqmBaseBlockHeapEngine::DoChanged(
        aBlock, aSegmentCount, aFreeSpaceSize,
        static_cast<uint16_t>(aRecoverableSpace - std::min<uint16_t>(8, aRecoverableSpace)));
}

// Reads the figures back from the block, so it must run after the block's own fields have been
// updated. CompactBlock does not call it and leaves it to its callers.
void TqmNonfragmentingBlockHeapEngine::Changed(PqmBlock aBlock)
{
    Layout l{bbheBlockSize};
    const uint32_t chunk = FreeChunk(aBlock, l.FreeWord(SlotCount(aBlock)));
    DoChanged(aBlock, static_cast<uint16_t>(Rd(aBlock, bheHeaderSize - 4u)),
              static_cast<uint16_t>(chunk ? Rd(aBlock, chunk) : 0),
              static_cast<uint16_t>(Rd(aBlock, l.Recoverable())));
}

// Lays out an empty block: no slots and one free chunk over the whole segment area. For 4096 and
// bheHeaderSize 32 the chunk starts at 32 with length 4052, and 32 + 4 + 4052 = 4088 is its word's
// position. The caller's header bytes are not touched.
void TqmNonfragmentingBlockHeapEngine::InitBlock(PqmBlock aBlock)
{
    Layout l{bbheBlockSize};
    Wr(aBlock, l.Count(), 0);
    Wr(aBlock, l.FirstFree(), 0);
    Wr(aBlock, l.Recoverable(), 0);
    Wr(aBlock, l.FreeWord(0), bheHeaderSize);
    Wr(aBlock, bheHeaderSize, bbheBlockSize - bheHeaderSize - 12);
    Wr(aBlock, bheHeaderSize - 4u, 0);
}

// Turns a segment number into its chunk's offset, or raises. A deleted segment gets its own error,
// while a free slot counts as an invalid number. The overlap test is made because callers go on to
// change or hand out these bytes; aFreeing affects the message alone.
uint32_t TqmNonfragmentingBlockHeapEngine::LiveChunk(PqmBlock aBlock, uint32_t aSegment, bool aFreeing)
{
    Layout l{bbheBlockSize};
    uint32_t n = SlotCount(aBlock);
    if (aSegment == 0 || aSegment > n)
        throw EqmNonfragmentingBlockHeapEngineException(cErrInvalidSegment, u"invalid segment number (%d)",
                                                        {int64_t(aSegment)});
    uint32_t v = Rd(aBlock, l.Slot(aSegment));
    switch (v & 3)
    {
    case cSlotLive:
        CheckChunk(aBlock, v, l.FreeWord(n));
        CheckAlone(aBlock, aSegment, v, v + 2 + Rd(aBlock, v), n);
        return v;
    case cSlotDeleted:
        throw EqmNonfragmentingBlockHeapEngineException(
            cErrSegmentDeleted, aFreeing ? u"segment already deleted (%d)" : u"segment deleted (%d)",
            {int64_t(aSegment)});
    default:
        throw EqmNonfragmentingBlockHeapEngineException(cErrInvalidSegment, u"invalid segment number (%d)",
                                                        {int64_t(aSegment)});
    }
}

// Returns null with aSegment 0 when the space does not suffice even after compaction. The bytes
// handed out are not cleared.
uint8_t* TqmNonfragmentingBlockHeapEngine::AllocSegment(PqmBlock aBlock, uint16_t aSegmentSize,
                                                        uint32_t& aSegment)
{
    Layout l{bbheBlockSize};
    aSegment = 0;
    const uint32_t size = aSegmentSize;
    const uint32_t c = Occupied(size);
    uint32_t n = SlotCount(aBlock);
    uint32_t chunk = FreeChunk(aBlock, l.FreeWord(n));
    if (chunk == 0)
    {
        if (Rd(aBlock, l.Recoverable()) < c || !CompactBlock(aBlock, 0, 0)) return nullptr;
        // Compaction can drop slots at the end of the table, which moves the free-chunk word, so
        // count and chunk must be read again.
        n = SlotCount(aBlock);
        chunk = FreeChunk(aBlock, l.FreeWord(n));
        if (chunk == 0) return nullptr;
    }
    uint32_t f = Rd(aBlock, chunk);
    // Compared with the bare size, not the padded one, because the last chunk may go without its
    // padding. With f = 6 a segment of 6 fits although it would occupy 8 with f's spare bytes left
    // for a new slot.
    if (f < size)
    {
        if (f + Rd(aBlock, l.Recoverable()) < size || !CompactBlock(aBlock, 0, 0)) return nullptr;
        n = SlotCount(aBlock);
        chunk = FreeChunk(aBlock, l.FreeWord(n));
        if (chunk == 0 || Rd(aBlock, chunk) < size) return nullptr;
        f = Rd(aBlock, chunk);
    }
    // No live segment may reach into the space handed out (a damaged slot could name a place there).
    CheckAlone(aBlock, 0, chunk, l.FreeWord(n), n);
    // A reused slot must be a free one on the list; a new slot needs the room of the free-chunk word.
    const uint32_t slot = Rd(aBlock, l.FirstFree());
    if (slot != 0 && (slot > n || (Rd(aBlock, l.Slot(slot)) & 3) != cSlotFree)) RaiseDamaged(aBlock);
    if (slot == 0 && 8 + 2 * (n + 1) + bheHeaderSize > bbheBlockSize) RaiseDamaged(aBlock);
    // What stays of the free chunk after this one.
    uint32_t rest = 0, restLen = 0;
    // The remainder starts behind the padded chunk: of 4052 bytes, a segment of 5 occupies 8 and
    // leaves 4044. Where nothing is left over, rest stays 0, which as a free-chunk word means
    // none.
    if (c < f)
    {
        rest = chunk + c;
        restLen = f - c;
        Wr(aBlock, rest, restLen);
    }
    Wr(aBlock, chunk, size);

    if (slot)
    {
        // The next free slot must be read from this slot before the following line overwrites it
        // with the chunk offset.
        Wr(aBlock, l.FirstFree(), (Rd(aBlock, l.Slot(slot)) - 2) / 4);
        Wr(aBlock, l.Slot(slot), chunk);
        // The slot count is unchanged, so the word stays in place and the remainder's length needs
        // no correction.
        Wr(aBlock, l.FreeWord(n), rest);
        aSegment = slot;
    }
    else
    {
        ++n;
        Wr(aBlock, l.Count(), n);
        // The new slot takes the place of the old free-chunk word, and the word moves down by 2.
        // The remainder therefore gives up 2 bytes below and is kept only if at least one usable
        // byte is left.
        Wr(aBlock, l.Slot(n), chunk);
        if (rest && restLen >= 3)
        {
            Wr(aBlock, rest, restLen - 2);
            Wr(aBlock, l.FreeWord(n), rest);
        }
        else
            Wr(aBlock, l.FreeWord(n), 0);
        aSegment = n;
    }
    Wr(aBlock, bheHeaderSize - 4u, Rd(aBlock, bheHeaderSize - 4u) + 1);
    Changed(aBlock);
    return aBlock + chunk + 2;
}

void TqmNonfragmentingBlockHeapEngine::FreeSegment(PqmBlock aBlock, uint32_t aSegment)
{
    Layout l{bbheBlockSize};
    uint32_t chunk = LiveChunk(aBlock, aSegment, true);
    uint32_t word = l.FreeWord(SlotCount(aBlock));
    uint32_t occupied = Occupied(Rd(aBlock, chunk));
    // The last chunk may lack its padding. Length 3 at offset 100 with the word at 106 occupies 8
    // by the formula, which would pass the word, so only 4 bytes are counted.
    if (chunk + occupied > word) occupied -= 4;
    Wr(aBlock, l.Recoverable(), Rd(aBlock, l.Recoverable()) + occupied);
    // Offset and chunk length stay readable, as CheckBlock tests deleted chunks too. The bytes do
    // not join the free chunk, even when they lie right beside it.
    Wr(aBlock, l.Slot(aSegment), chunk | 1);
    Wr(aBlock, bheHeaderSize - 4u, Rd(aBlock, bheHeaderSize - 4u) - 1);
    Changed(aBlock);
}

uint8_t* TqmNonfragmentingBlockHeapEngine::GetSegment(PqmBlock aBlock, uint32_t aSegment,
                                                      uint16_t& aSegmentSize)
{
    uint32_t chunk = LiveChunk(aBlock, aSegment, false);
    aSegmentSize = static_cast<uint16_t>(Rd(aBlock, chunk));
    return aBlock + chunk + 2;
}

uint8_t* TqmNonfragmentingBlockHeapEngine::GetNextSegment(PqmBlock aBlock, uint32_t& aSegment,
                                                          uint16_t& aSegmentSize)
{
    Layout l{bbheBlockSize};
    uint32_t n = SlotCount(aBlock);
    // Starting with 0 gives the first live segment. The test for at least 1 ends the loop when the
    // increment wraps to 0. Once null is returned, aSegment no longer names a live segment.
    for (++aSegment; aSegment >= 1 && aSegment <= n; ++aSegment)
    {
        uint32_t v = Rd(aBlock, l.Slot(aSegment));
        if ((v & 3) == cSlotLive)
        {
            CheckChunk(aBlock, v, l.FreeWord(n));
            aSegmentSize = static_cast<uint16_t>(Rd(aBlock, v));
            return aBlock + v + 2;
        }
    }
    return nullptr;
}

uint8_t* TqmNonfragmentingBlockHeapEngine::GetPrevSegment(PqmBlock aBlock, uint32_t& aSegment,
                                                          uint16_t& aSegmentSize)
{
    Layout l{bbheBlockSize};
    uint32_t n = SlotCount(aBlock);
    // Any start beyond the table is brought to just behind the last slot, so a large number begins
    // the backward walk at the end. When no live segment is left, aSegment is 0.
    if (aSegment > n + 1) aSegment = n + 1;
    while (aSegment > 0)
    {
        --aSegment;
        if (aSegment == 0) break;
        uint32_t v = Rd(aBlock, l.Slot(aSegment));
        if ((v & 3) == cSlotLive)
        {
            CheckChunk(aBlock, v, l.FreeWord(n));
            aSegmentSize = static_cast<uint16_t>(Rd(aBlock, v));
            return aBlock + v + 2;
        }
    }
    return nullptr;
}

uint16_t TqmNonfragmentingBlockHeapEngine::GetFreespace(PqmBlock aBlock)
{
    Layout l{bbheBlockSize};
    uint32_t chunk = FreeChunk(aBlock, l.FreeWord(SlotCount(aBlock)));
    uint32_t f = chunk ? Rd(aBlock, chunk) : 0;
    uint32_t r = Rd(aBlock, l.Recoverable());
    // Makes the same deduction as DoChanged, so both report alike: 100 free and 20 recoverable
    // give 112, 100 and 5 give 100.
    return static_cast<uint16_t>(f + r - std::min<uint32_t>(8, r));
}

// Keeps the segment's number but may move its bytes, so callers must go on with the returned
// pointer. Null means the new size does not fit. Growing tries the present place, then the
// adjoining free chunk, then a move into the free chunk if that is large enough, and otherwise
// compaction.
uint8_t* TqmNonfragmentingBlockHeapEngine::ReAllocSegment(PqmBlock aBlock, uint16_t aNewSegmentSize,
                                                          uint32_t aSegment)
{
    Layout l{bbheBlockSize};
    const uint32_t s = LiveChunk(aBlock, aSegment, false);
    const uint32_t len = Rd(aBlock, s), newLen = aNewSegmentSize;
    const uint32_t n = SlotCount(aBlock);
    const uint32_t wordPos = l.FreeWord(n);
    const uint32_t g = Occupied(len);
    const bool pastWord = s + g > wordPos;
    // The bytes the chunk really holds: the padded size, or what lies before the free-chunk word
    // when the padding would pass it.
    const uint32_t h = pastWord ? wordPos - s : g;
    const uint32_t c = Occupied(newLen);
    uint32_t r = Rd(aBlock, l.Recoverable());
    uint32_t address = s;

    if (newLen < len)
    {
        // Shrinking stays in place and books the surplus as recoverable: from 20 to 5 bytes the
        // chunk goes from 24 to 8, so 16 are added.
        if (c < (h & ~3u)) Wr(aBlock, l.Recoverable(), r + (h & ~3u) - c);
        Wr(aBlock, s, newLen);
    }
    else if (newLen > len)
    {
        uint32_t free = FreeChunk(aBlock, wordPos);
        uint32_t f = free ? Rd(aBlock, free) : 0;
        // The segment may grow or move into the free chunk: no other live segment may reach into it.
        if (free) CheckAlone(aBlock, aSegment, free, wordPos, n);
        // No bytes need to move when the padded size stays the same, as from 5 to 6, or when the
        // last chunk has enough room before the word.
        if (h == c || (pastWord && wordPos >= s + newLen + 2))
            Wr(aBlock, s, newLen);
        else if (free ? r + f + h + 2 < c : h + r < c)
            return nullptr;
        else if (free && free == s + h && f + h + 2 >= c)
        {
            Wr(aBlock, s, newLen);
            // The free chunk directly behind gives up c - h bytes. With h = 8, c = 16 and f = 20 a
            // free chunk of 12 remains at s + 16, still ending at the same word.
            if (c - h < f)
            {
                Wr(aBlock, s + c, f + h - c);
                Wr(aBlock, wordPos, s + c);
            }
            else
                Wr(aBlock, wordPos, 0);
        }
        else if (!free || f < c)
        {
            if (!CompactBlock(aBlock, aSegment, aNewSegmentSize)) return nullptr;
            // Compaction has moved the chunk, so its offset is taken from the slot again.
            address = Rd(aBlock, l.Slot(aSegment));
        }
        else
        {
            Wr(aBlock, l.Recoverable(), r + h);
            Wr(aBlock, free + c, f - c);
            Wr(aBlock, wordPos, free + c);
            // Copies length word and data together; the next line then sets the new length. Since
            // h is not larger than c, the copy cannot reach the free chunk's new length word at
            // free + c.
            std::memmove(aBlock + free, aBlock + s, h);
            Wr(aBlock, free, newLen);
            Wr(aBlock, l.Slot(aSegment), free);
            address = free;
        }
    }
    Changed(aBlock);
    return aBlock + address + 2;
}

// Packs the live chunks in slot order and gives one of them a new size on the way; aResizeSegment
// 0 resizes none. False means the result would not fit and the block is as before.
bool TqmNonfragmentingBlockHeapEngine::CompactBlock(PqmBlock aBlock, uint32_t aResizeSegment,
                                                    uint16_t aNewSegmentSize)
{
    Layout l{bbheBlockSize};
    const uint32_t count = SlotCount(aBlock);
    // The whole block is checked before anything is moved: packing chunks that overlap (a damaged
    // slot) would copy one segment's bytes under another's number, and the damage could no longer
    // be seen.
    CheckBlock(aBlock);
    // Slots behind the last live one are dropped, which enlarges the segment area by 2 bytes each.
    // Their numbers can be given out again as new slots.
    uint32_t n = count;
    while (n > 0 && (Rd(aBlock, l.Slot(n)) & 3) != cSlotLive)
        --n;
    if (n == 0)
    {
        InitBlock(aBlock);
        return true;
    }
    const uint32_t wordPos = l.FreeWord(n);
    // Refuse before touching anything when the packed segments would not fit.
    uint32_t pos = bheHeaderSize;
    for (uint32_t i = 1; i <= n; ++i)
    {
        uint32_t v = Rd(aBlock, l.Slot(i));
        if ((v & 3) != 0) continue;
        uint32_t len = i == aResizeSegment ? aNewSegmentSize : Rd(aBlock, v);
        // Tests length word and data without padding, as the last chunk may end right at the word.
        if (pos + 2 + len > wordPos) return false;
        pos += Occupied(len);
    }

    // Allocated at the first compaction and kept until the destructor. The packed block is built
    // aside because slot order need not be address order: packing in place could overwrite a chunk
    // not yet copied.
    if (!bheTempBlock) bheTempBlock = static_cast<uint8_t*>(qmBlockPoolAlloc(qmCommittedBlockPool(qmbs64k)));
    uint8_t* t = bheTempBlock;
    // Clears the target so that no bytes of deleted segments remain, and a segment that grows gets
    // zeros behind its old data.
    std::memset(t, 0, bbheBlockSize);
    // This also carries over the live count, which compaction does not change.
    std::memcpy(t, aBlock, bheHeaderSize);
    Wr(t, l.Count(), n);
    Wr(t, l.Recoverable(), 0);
    pos = bheHeaderSize;
    uint32_t firstFree = 0, lastFree = 0;
    for (uint32_t i = 1; i <= n; ++i)
    {
        uint32_t v = Rd(aBlock, l.Slot(i));
        if ((v & 3) != 0)
        {
            // Free slots are chained in ascending order.
            Wr(t, l.Slot(i), 2);
            // Deleted and free slots alike join the list. If 2 and 5 are not live, slot 2 gets 5 *
            // 4 + 2 = 22, slot 5 keeps 2 as the end, and firstFree is 2.
            if (lastFree)
                Wr(t, l.Slot(lastFree), i * 4 + 2);
            else
                firstFree = i;
            lastFree = i;
            continue;
        }
        uint32_t len = Rd(aBlock, v);
        uint32_t newLen = i == aResizeSegment ? aNewSegmentSize : len;
        std::memcpy(t + pos + 2, aBlock + v + 2, std::min(len, newLen));
        Wr(t, pos, newLen);
        Wr(t, l.Slot(i), pos);
        pos += Occupied(newLen);
    }
    // The first test matters because the last chunk's padding can carry pos beyond the word, and
    // the unsigned difference would wrap. A gap of 6 bytes or less is left unused; one from 100 to
    // 120 becomes a free chunk of length 16.
    if (pos < wordPos && wordPos - pos > 6)
    {
        Wr(t, pos, wordPos - pos - 4);
        Wr(t, wordPos, pos);
    }
    else
        Wr(t, wordPos, 0);
    Wr(t, l.FirstFree(), firstFree);
    std::memcpy(aBlock, t, bbheBlockSize);
    return true;
}

// Enters the class in the sub-engine registry under a name; the counterpart below removes it by
// class alone.
void qmRegisterNonfragmentingBlockHeap()
{
    TqmBaseSubEngine::RegisterEngine(TqmNonfragmentingBlockHeapEngine::StaticClass(), u"sy3fPpxucqv");
}

void qmUnregisterNonfragmentingBlockHeap()
{
    TqmBaseSubEngine::UnregisterEngine(TqmNonfragmentingBlockHeapEngine::StaticClass());
}

} // namespace qm
