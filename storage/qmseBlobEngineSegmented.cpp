/*
 * Keeps each BLOB under a root segment in a heap; the heap reference of that root is the BLOB
 * number given to callers. A value stays in the root while it fits there, and a longer one moves
 * into data segments reached through lists of references and end positions. Operations on an
 * existing BLOB build a tree object that fetches and holds the root, then branch on its kind byte.
 * Changes run down to the leaves and are recorded on the way back up. The root is resized only
 * inside its block, because a new reference would be a new BLOB number.
 */
#include "storage/qmseBlobEngineSegmented.h"

#include "dictionary/qmsdStorageDescriptors.h"
#include "platform/CodePages.h"
#include "platform/Stream.h"
#include "storage/qmsrTimeoutHandling.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qm
{

// Ties the class to its base class info and hands over Make and ValidateDescriptor, the two static
// functions through which an engine is built and its descriptor checked.
QM_CLASS_INFO_AS(TqmSegmentedBlobEngine, TqmBaseBlobEngine::StaticClass(), TqmBaseBlobEngine::TClassInfo,
                 &TqmSegmentedBlobEngine::Make, &TqmSegmentedBlobEngine::ValidateDescriptor)

namespace
{

constexpr uint32_t cErrInvalidDescriptor = 10004;
constexpr uint32_t cErrNotSupported = 12289;
constexpr uint8_t cSectionSize = 4;

// Byte 0 of a stored segment. The values are on disk, so renumbering them would make existing
// BLOBs unreadable, and DeleteBlob relies on skLinkWide being the highest. Children are accepted
// only as skData or skList; the other kinds occur in roots alone.
enum TSegmentKind : uint8_t
{
    skEmpty = 0,
    skFile = 1,
    skLink = 2,
    skSmall = 3,
    skData = 4,
    skList = 5,
    skFileWide = 6,
    skLinkWide = 7,
};

// Root layouts.
constexpr uint16_t cRootSize = 13;
// A small root fills its 13 bytes exactly: the kind in byte 0, up to 11 bytes of data in bytes 1
// to 11, and the length in byte 12.
constexpr uint32_t cSmallMax = 11;
constexpr size_t cSmallLength = 12;
// The table name of a link starts after the kind byte and the 8-byte BLOB number.
constexpr size_t cLinkName = 9;
// An 8-byte heap reference followed by a 4-byte end position. A list with one entry is therefore
// 13 bytes, the same as cRootSize.
constexpr uint16_t cEntrySize = 12;
// A tree deeper than this is damage (a loop of one-entry lists), not a BLOB.
constexpr int cMaxDepth = 32;
constexpr uint32_t cTimeoutEvery = 1000;

// End is a position counted from the start of the BLOB and not a length; the range starts where
// the previous entry ends. With ends 100 and 250 the second child covers positions 100 to 249 and
// holds 150 bytes.
struct TEntry
{
    TqmHeapRef Ref;
    uint32_t End;
};
using TEntries = std::vector<TEntry>;

// These roots hold a name and not data. Write refuses them, and Truncate accepts them only for
// length 0, which turns them into an empty BLOB.
bool IsReadOnlyKind(uint8_t aKind)
{
    return aKind == skFile || aKind == skLink || aKind == skFileWide || aKind == skLinkWide;
}

// Sizes 13, 25 and 37 give 1, 2 and 3 entries. aSize must be at least 1, since the subtraction is
// unsigned and would wrap for 0.
uint32_t ListCount(uint16_t aSize)
{
    return (aSize - 1u) / cEntrySize;
}

// The kind byte is left out on purpose: AddTreeLevel passes it as a piece of its own, and
// WriteChild appends these bytes to a list that already has one.
std::vector<uint8_t> EntryBytes(const TEntries& aEntries, size_t aFrom = 0)
{
    std::vector<uint8_t> bytes((aEntries.size() - aFrom) * cEntrySize);
    for (size_t i = aFrom; i < aEntries.size(); ++i)
    {
        qmPutInt64(bytes.data(), (i - aFrom) * cEntrySize, aEntries[i].Ref);
        qmPutCardinal(bytes.data(), (i - aFrom) * cEntrySize + 8, aEntries[i].End);
    }
    return bytes;
}

// The segment must already have 1 + 12 * count bytes; nothing is resized or checked here.
void PutEntries(uint8_t* aSegment, const TEntries& aEntries)
{
    aSegment[0] = skList;
    for (size_t i = 0; i < aEntries.size(); ++i)
    {
        qmPutInt64(aSegment, 1 + i * cEntrySize, aEntries[i].Ref);
        qmPutCardinal(aSegment, 1 + i * cEntrySize + 8, aEntries[i].End);
    }
}

// The entries of a stored list read where they stand, for walks that only read: each entry is checked
// as it is used, not the whole list on every call.
struct TListView
{
    const uint8_t* Bytes;
    size_t Count;
    size_t size() const { return Count; }
};

// These overloads let EntryHolding and ReadList walk a parsed copy and a stored list with the same
// template code.
TqmHeapRef RefOf(const TEntries& aEntries, size_t aIndex)
{
    return aEntries[aIndex].Ref;
}
uint32_t EndOf(const TEntries& aEntries, size_t aIndex)
{
    return aEntries[aIndex].End;
}
TqmHeapRef RefOf(const TListView& aList, size_t aIndex)
{
    return qmGetInt64(aList.Bytes, 1 + aIndex * cEntrySize);
}
// Entry i starts at byte 1 + 12 * i and its end lies 8 bytes further, so the end of entry 2 is at
// byte 33.
uint32_t EndOf(const TListView& aList, size_t aIndex)
{
    return qmGetCardinal(aList.Bytes, 1 + aIndex * cEntrySize + 8);
}

// The first entry whose range reaches past aPos; the last one when aPos is the list's end.
template <class TList> size_t EntryHolding(const TList& aList, uint32_t aPos)
{
    // Binary search for the first end greater than aPos; it needs rising ends and at least one
    // entry. With ends 10, 25, 40, position 9 gives entry 0 and position 10 gives entry 1, because
    // an end is exclusive.
    size_t low = 0, high = aList.size();
    while (low < high)
    {
        const size_t middle = low + (high - low) / 2;
        if (aPos < EndOf(aList, middle))
            high = middle;
        else
            low = middle + 1;
    }
    // Position 40 in that list would give 3, one past the last entry. The limit turns it into
    // entry 2, so that a write appending at the end of the BLOB reaches the last child.
    return std::min(low, aList.size() - 1);
}

// With aToZero the name stops at the first zero byte, which drops the padding that NameBytes adds
// to short file names; without a zero all aCount bytes are taken.
std::u16string NarrowName(const uint8_t* aBytes, size_t aCount, bool aToZero)
{
    size_t n = aToZero ? size_t(std::find(aBytes, aBytes + aCount, 0) - aBytes) : aCount;
    return AnsiToUnicode(std::string_view(reinterpret_cast<const char*>(aBytes), n));
}

std::u16string WideName(const uint8_t* aBytes, size_t aCount, bool aToZero)
{
    // An odd last byte is dropped by the division.
    std::u16string name(aCount / 2, u'\0');
    // Copied bytewise because the text begins at byte 1 or 9 of a segment, which gives no
    // alignment for char16_t.
    std::memcpy(name.data(), aBytes, name.size() * 2);
    // find answers npos when there is no zero, and the minimum then keeps the full name.
    if (aToZero) name.resize(std::min(name.size(), name.find(u'\0')));
    return name;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// The tree operations of one call: segments are fetched through the heap and held until the step that
// needs them ends. A segment's bytes are looked up again after anything that may change its block,
// since the block heap moves segments inside a block when it compacts it.

class TqmSegmentedBlobTree
{
  public:
    // Holder keeps the block held. Number identifies the segment within it and stays usable when
    // the bytes move, which is why Bytes works from it and not from a saved pointer.
    struct TSegment
    {
        TqmBlockHolder Holder;
        uint32_t Number = 0;
    };

    // The BLOB's root is fetched (modifiable with aDirtyRoot) and held in Root.
    TqmSegmentedBlobTree(TqmSegmentedBlobEngine& aEngine, TqmBaseTransaction* aTrans, int64_t aBlobNr,
                         bool aDirtyRoot)
        : fEngine(aEngine), fHeap(*aEngine.beHeapEngine), fBlockHeap(*fHeap.BlockHeapEngine()),
          fTrans(aTrans), fBlobNr(aBlobNr)
    {
        uint16_t size;
        Fetch(aBlobNr, aDirtyRoot, Root, size);
        // Callers read the kind byte straight away, so a root without even that byte is rejected
        // here.
        if (size < 1) Damaged();
    }

    TSegment Root;

    // The segment's bytes and size now.
    uint8_t* Bytes(TSegment& aSegment, uint16_t& aSize)
    {
        return fBlockHeap.GetSegment(aSegment.Holder.Block, aSegment.Number, aSize);
    }

    // The segment's bytes and size as fetched.
    uint8_t* Fetch(TqmHeapRef aRef, bool aDirty, TSegment& aSegment, uint16_t& aSize)
    {
        // The counter runs over the whole operation, so a long walk through many small segments
        // still meets the time limit: the check runs on fetch 1000, 2000 and so on.
        if (++fVisited % cTimeoutEvery == 0) qmCheckTimeout();
        // Lets go of the block held from an earlier fetch before the holder is filled again.
        aSegment.Holder.Reset();
        uint8_t* bytes =
            fHeap.GetSegment(fTrans, aRef, aDirty, aSize, aSegment.Holder.Block, aSegment.Holder.Release);
        aSegment.Number = qmHeapRefSegment(aRef);
        return bytes;
    }

    // A child named by a list: a reference that leads to no segment of this heap is damage of the
    // BLOB, reported as such.
    uint8_t* FetchChild(TqmHeapRef aRef, bool aDirty, TSegment& aSegment, uint16_t& aSize)
    {
        // Only reference errors are turned into damage; others pass through unchanged. The root is
        // fetched without this translation, so a wrong BLOB number shows up as the heap's own
        // error.
        try
        {
            return Fetch(aRef, aDirty, aSegment, aSize);
        }
        catch (const EqmBaseException& e)
        {
            if (qmIsHeapReferenceError(e.ErrorCode())) Damaged();
            throw;
        }
    }

    // Being noreturn, it can end a checking branch, as in the default case of StoredLength,
    // without a return value after it.
    [[noreturn]] void Damaged()
    {
        throw EqmSegmentedBlobEngineException(qmBlobGeneralErrorCode,
                                              u"The BLOB's segments are damaged [%s, (%d)]",
                                              {fEngine.BlobFile()->fiName(), fBlobNr});
    }

    // Resizes a segment inside its block; False, with nothing changed, when it does not fit there.
    bool ResizeInPlace(TSegment& aSegment, uint32_t aNewSize)
    {
        // The limit is tested before the cast to 16 bits; otherwise a size of 70000 would be cut
        // to 4464 and the segment resized to that.
        if (aNewSize > fBlockHeap.MaxSegmentSize()) return false;
        return fBlockHeap.ReAllocSegment(aSegment.Holder.Block, uint16_t(aNewSize), aSegment.Number) !=
               nullptr;
    }
    // A shrink, which always fits.
    void Shrink(TSegment& aSegment, uint32_t aNewSize)
    {
        if (!ResizeInPlace(aSegment, aNewSize))
            throw EAssertionFailed(u"A BLOB segment could not shrink in place");
    }

    // The number and bytes of the segment must not be used after this, though its block stays held
    // until the holder is reset.
    void Free(TSegment& aSegment) { fBlockHeap.FreeSegment(aSegment.Holder.Block, aSegment.Number); }

    // The entries of a list segment covering [aStart, aEnd) (aEnd 0: a root, whose end is its own).
    TEntries ParseList(const uint8_t* aBytes, uint16_t aSize, uint32_t aStart, uint32_t aEnd)
    {
        // Accepts 13, 25, 37 and so on: one kind byte plus at least one whole entry.
        if (aSize < cRootSize || (aSize - 1u) % cEntrySize != 0) Damaged();
        TEntries entries(ListCount(aSize));
        uint32_t previous = aStart;
        for (size_t i = 0; i < entries.size(); ++i)
        {
            entries[i] = {qmGetInt64(aBytes, 1 + i * cEntrySize),
                          qmGetCardinal(aBytes, 1 + i * cEntrySize + 8)};
            // Ends must rise strictly, so no child has an empty range, and a reference of 0 names
            // no segment. The result is a copy, which lets callers free or resize segments while
            // they work on the entries.
            if (entries[i].End <= previous || entries[i].End > qmBlobMaxLength || entries[i].Ref == 0)
                Damaged();
            previous = entries[i].End;
        }
        // The parent's end must match the last end found here, or the two levels would disagree
        // about where the range stops.
        if (aEnd != 0 && previous != aEnd) Damaged();
        return entries;
    }

    // A list segment covering [aStart, aEnd) (aEnd 0: a root) to be read where it stands: its size
    // and last end are checked here, every other entry when it is used.
    TListView ViewList(const uint8_t* aBytes, uint16_t aSize, uint32_t aStart, uint32_t aEnd)
    {
        if (aSize < cRootSize || (aSize - 1u) % cEntrySize != 0) Damaged();
        // The view points into the held segment and copies nothing, so it suits only walks that
        // neither release nor change that block.
        TListView list{aBytes, ListCount(aSize)};
        const uint32_t last = EndOf(list, list.Count - 1);
        if (last <= aStart || last > qmBlobMaxLength || (aEnd != 0 && last != aEnd)) Damaged();
        return list;
    }

    // The length a root of kinds 0, 3, 4 and 5 stores.
    uint32_t StoredLength(const uint8_t* aBytes, uint16_t aSize)
    {
        switch (aBytes[0])
        {
        case skEmpty:
            if (aSize < cRootSize) Damaged();
            return 0;
        case skSmall:
            // Zero is refused because a value without bytes is stored as skEmpty.
            if (aSize < cRootSize || aBytes[cSmallLength] == 0 || aBytes[cSmallLength] > cSmallMax) Damaged();
            return aBytes[cSmallLength];
        case skData:
            if (aSize < cRootSize) Damaged();
            // The segment size is the only record of the length, hence the least valid size of 13
            // means 12 bytes. Values of up to 11 bytes are turned into skSmall instead.
            return aSize - 1u;
        case skList:
        {
            const TListView list = ViewList(aBytes, aSize, 0, 0);
            return EndOf(list, list.Count - 1);
        }
        default:
            Damaged();
        }
    }

    // -----------------------------------------------------------------------------------------------
    // Reading

    using TSink = void (*)(void* aTarget, const uint8_t* aBytes, uint32_t aCount);

    // Bytes [aPos, aPos + aCount) of a list covering [aStart, ...) to the sink; stops at the list's
    // end.
    template <class TList>
    void ReadList(const TList& aList, uint32_t aStart, uint32_t& aPos, uint32_t& aCount, TSink aSink,
                  void* aTarget, int aDepth)
    {
        if (aDepth > cMaxDepth) Damaged();
        // Starts at the child that holds aPos and goes on to the right while bytes are wanted.
        // With ends 100 and 250, a read of 50 bytes at 80 takes 20 from the first child and 30
        // from the second. aPos and aCount are references, so nested lists advance the same
        // position.
        for (size_t i = EntryHolding(aList, aPos); aCount > 0 && i < aList.size(); ++i)
        {
            const uint32_t start = i ? EndOf(aList, i - 1) : aStart;
            const uint32_t end = EndOf(aList, i);
            const TqmHeapRef ref = RefOf(aList, i);
            // A list view has only its last end checked beforehand. This catches bad entries on
            // the way, including unordered ends that could have sent the search to the wrong
            // child.
            if (end <= start || end > qmBlobMaxLength || ref == 0 || aPos < start || aPos >= end) Damaged();
            // Declared inside the loop, so its block is let go before the next sibling is fetched.
            // During a descent one block per level stays held, which keeps the nested list's bytes
            // valid.
            TSegment child;
            uint16_t size;
            const uint8_t* p = FetchChild(ref, false, child, size);
            if (size < 2) Damaged();
            if (p[0] == skData)
            {
                // The parent's range and the child's size must agree; the offset used for the sink
                // below would otherwise reach outside the segment.
                if (size - 1u != end - start) Damaged();
                uint32_t n = std::min(aCount, end - aPos);
                aSink(aTarget, p + 1 + (aPos - start), n);
                aPos += n;
                aCount -= n;
            }
            else if (p[0] == skList)
                ReadList(ViewList(p, size, start, end), start, aPos, aCount, aSink, aTarget, aDepth + 1);
            else
                Damaged();
        }
    }

    static void ToStream(void* aTarget, const uint8_t* aBytes, uint32_t aCount)
    {
        static_cast<TStream*>(aTarget)->WriteBuffer(aBytes, aCount);
    }
    // Collects the value in memory for TruncateRootList, which moves it back into the root.
    static void ToVector(void* aTarget, const uint8_t* aBytes, uint32_t aCount)
    {
        auto& v = *static_cast<std::vector<uint8_t>*>(aTarget);
        v.insert(v.end(), aBytes, aBytes + aCount);
    }

    // -----------------------------------------------------------------------------------------------
    // Growing

    // New data segments holding aOld then aNew, one after another, each as large as the heap gives;
    // their entries end at aPos + the bytes placed so far.
    TEntries AllocData(const uint8_t* aOld, uint32_t aOldCount, const uint8_t* aNew, uint32_t aNewCount,
                       uint32_t aPos)
    {
        // Each round offers the heap all remaining bytes and takes whatever size it placed. At
        // least 2 bytes are asked for, the kind and one data byte, so every round makes progress.
        static constexpr uint8_t kind = skData;
        TEntries entries;
        while (aOldCount + aNewCount > 0)
        {
            uint16_t size = 0;
            TqmHeapRef ref = fHeap.AllocSegmentEx(fTrans, {{&kind, 1}, {aOld, aOldCount}, {aNew, aNewCount}},
                                                  2, size, 0, 1, false);
            if (ref == 0 || size < 2) throw EAssertionFailed(u"The heap placed no BLOB data segment");
            uint32_t placed = size - 1u;
            // The old bytes are used up first. With 5 old and 20 new bytes and a segment of 11, 10
            // bytes are placed, 5 from each source, and 15 new bytes are left for the next round.
            uint32_t fromOld = std::min(placed, aOldCount);
            aOld += fromOld;
            aOldCount -= fromOld;
            aNew += placed - fromOld;
            aNewCount -= placed - fromOld;
            aPos += placed;
            entries.push_back({ref, aPos});
            if (entries.size() % cTimeoutEvery == 0) qmCheckTimeout();
        }
        return entries;
    }

    // One level more: the entries packed into new list segments, each holding as many whole entries
    // as the heap gives.
    TEntries AddTreeLevel(const TEntries& aEntries)
    {
        // Five entries whose first segment comes back with 37 bytes put three entries there; if
        // the next has 25 bytes it takes the other two, and the new level has two entries.
        static constexpr uint8_t kind = skList;
        std::vector<uint8_t> bytes = EntryBytes(aEntries);
        TEntries level;
        for (size_t i = 0; i < aEntries.size();)
        {
            uint16_t size = 0;
            TqmHeapRef ref = fHeap.AllocSegmentEx(
                fTrans,
                {{&kind, 1}, {bytes.data() + i * cEntrySize, uint32_t((aEntries.size() - i) * cEntrySize)}},
                cRootSize, size, 1, cEntrySize, true);
            if (ref == 0 || size < cRootSize) throw EAssertionFailed(u"The heap placed no BLOB list segment");
            // ListCount rounds down, so this relies on the heap answering sizes of one byte plus
            // whole entries.
            i += ListCount(size);
            // A list covers its children up to the last one packed into it, so it takes over that
            // child's end.
            level.push_back({ref, aEntries[i - 1].End});
        }
        return level;
    }

    // The root as a list of aEntries, with levels added below it until they fit its block.
    void PlaceRootList(TSegment& aRoot, TEntries aEntries)
    {
        // Tries the full list first and adds a level only when the root's block has no room. Four
        // entries need 49 bytes; packed into one list below, the root needs 13. The root itself
        // cannot move, as its reference is the BLOB number.
        while (!ResizeInPlace(aRoot, 1 + cEntrySize * uint32_t(aEntries.size())))
        {
            size_t before = aEntries.size();
            aEntries = AddTreeLevel(aEntries);
            // A single entry always fits a root; a level that does not shrink the list would never end.
            if (aEntries.size() >= before)
                throw EAssertionFailed(u"A BLOB tree level did not shrink the list");
        }
        uint16_t size;
        // The bytes are looked up only now, since new list segments may have gone into the root's
        // block and the resize may have moved it.
        PutEntries(Bytes(aRoot, size), aEntries);
    }

    // What is still to be written: Pos is the position in the BLOB, Src the next source byte and
    // Count the bytes left. They move together, and a write is complete when Count reaches 0.
    struct TCursor
    {
        uint32_t Pos;
        const uint8_t* Src;
        uint32_t Count;
        void Advance(uint32_t aCount)
        {
            Pos += aCount;
            Src += aCount;
            Count -= aCount;
        }
    };

    // Writes into the child of aEntry covering [aStart, aEntry.End) from the cursor's position;
    // aMayExtend lets it take the bytes past its end. Answers the entries of new segments that follow
    // it (only when it extends).
    TEntries WriteChild(TEntry& aEntry, uint32_t aStart, TCursor& aCursor, bool aMayExtend, int aDepth)
    {
        if (aDepth > cMaxDepth) Damaged();
        TSegment child;
        uint16_t size;
        uint8_t* p = FetchChild(aEntry.Ref, true, child, size);
        if (size < 2) Damaged();
        if (p[0] == skData)
        {
            // The position may equal the end, which is an append, but it must not lie before the
            // child's range.
            if (size - 1u != aEntry.End - aStart || aCursor.Pos < aStart) Damaged();
            // Overwriting inside the child's range changes neither its size nor its reference. The
            // sum is taken in 64 bits so that it cannot wrap. A child that may not extend takes
            // only what fits up to its end and leaves the rest to its right neighbour.
            if (!aMayExtend || uint64_t(aCursor.Pos) + aCursor.Count <= aEntry.End)
            {
                uint32_t n = std::min(aCursor.Count, aEntry.End - aCursor.Pos);
                std::memcpy(p + 1 + (aCursor.Pos - aStart), aCursor.Src, n);
                aCursor.Advance(n);
                return {};
            }
            // The kind byte and the data before the position stay; the segment takes what its heap gives.
            const uint32_t kept = 1 + (aCursor.Pos - aStart);
            // For a child covering 0 to 100 and 50 bytes written at 90, kept is 91. If the heap
            // gives 121 bytes, 30 new ones are placed, the entry ends at 120, and the remaining 20
            // go to AllocData.
            uint16_t newSize = 0;
            TqmHeapRef ref = fHeap.ReAllocSegmentEx(fTrans, child.Holder.Block, child.Number,
                                                    {{nullptr, kept}, {aCursor.Src, aCursor.Count}}, size,
                                                    newSize, 0, 1, false);
            if (ref != 0 && newSize >= kept)
            {
                // Reallocating can give the segment another reference. The parent stores the
                // changed entry when it writes its list back; without that it would point to the
                // old place.
                aEntry.Ref = ref;
                aEntry.End = aStart + newSize - 1u;
                aCursor.Advance(newSize - kept);
            }
            else
            {
                // The segment keeps its old size, so only the bytes up to its present end are
                // overwritten here and all later ones go into new segments.
                p = Bytes(child, size);
                uint32_t n = aEntry.End - aCursor.Pos;
                std::memcpy(p + kept, aCursor.Src, n);
                aCursor.Advance(n);
            }
            // The child is finished, so its block is let go before AllocData asks the heap for
            // more.
            child.Holder.Reset();
            TEntries added = AllocData(nullptr, 0, aCursor.Src, aCursor.Count, aCursor.Pos);
            aCursor.Advance(aCursor.Count);
            return added;
        }
        if (p[0] != skList) Damaged();
        TEntries entries = ParseList(p, size, aStart, aEntry.End);
        TEntries added;
        // Only the last child of a list that may itself extend is allowed to grow; growing any
        // other would shift the ranges to its right. So added can be filled only by the final
        // round, and overwriting it in each round loses nothing.
        for (size_t i = EntryHolding(entries, aCursor.Pos); aCursor.Count > 0 && i < entries.size(); ++i)
            added = WriteChild(entries[i], i ? entries[i - 1].End : aStart, aCursor,
                               aMayExtend && i + 1 == entries.size(), aDepth + 1);
        // Written back even when there are no new entries, since the last child may have a new end
        // or reference. The count is unchanged and fits, and the bytes are looked up again because
        // work on the children may have moved them.
        PutEntries(Bytes(child, size), entries);
        aEntry.End = entries.back().End;
        if (added.empty()) return {};
        // As many new entries as the list's heap gives join it; the rest go one level up.
        std::vector<uint8_t> bytes = EntryBytes(added);
        // Asks for the existing list to stay, as the piece of size bytes, with the new entries
        // after it.
        uint16_t newSize = 0;
        TqmHeapRef ref = fHeap.ReAllocSegmentEx(fTrans, child.Holder.Block, child.Number,
                                                {{nullptr, size}, {bytes.data(), uint32_t(bytes.size())}},
                                                size, newSize, 1, cEntrySize, true);
        size_t taken = 0;
        if (ref != 0 && newSize >= size)
        {
            aEntry.Ref = ref;
            // If ten entries were added and the segment grew by 72 bytes, six of them joined the
            // list and four are left. The end then moves to that of the sixth.
            taken = std::min<size_t>((newSize - size) / cEntrySize, added.size());
            if (taken > 0) aEntry.End = added[taken - 1].End;
        }
        child.Holder.Reset();
        if (taken == added.size()) return {};
        // The leftovers are wrapped in lists of their own, so what is returned stands on the same
        // level as aEntry and the caller can put it right after it.
        return AddTreeLevel(TEntries(added.begin() + std::ptrdiff_t(taken), added.end()));
    }

    // -----------------------------------------------------------------------------------------------
    // Shrinking

    // Cuts the child of aEntry covering [aStart, aEntry.End) to end at aLen; True when nothing of it
    // is left (it is freed).
    bool TruncateChild(TEntry& aEntry, uint32_t aStart, uint32_t aLen, int aDepth)
    {
        if (aDepth > cMaxDepth) Damaged();
        TSegment child;
        uint16_t size;
        uint8_t* p = FetchChild(aEntry.Ref, true, child, size);
        if (size < 2) Damaged();
        if (p[0] == skData)
        {
            if (size - 1u != aEntry.End - aStart) Damaged();
            // The whole range lies at or behind the cut, so the segment goes. Otherwise the cut
            // falls inside it and only the tail is dropped.
            if (aLen <= aStart)
            {
                Free(child);
                return true;
            }
            Shrink(child, 1 + aLen - aStart);
            aEntry.End = aLen;
            return false;
        }
        if (p[0] != skList) Damaged();
        // The entries are copied out before the children are cut, as freeing a child in the same
        // block can move this list.
        TEntries entries = ParseList(p, size, aStart, aEntry.End);
        TruncateEntries(entries, aStart, aLen, aDepth);
        if (entries.empty())
        {
            Free(child);
            return true;
        }
        // Shrunk first and written afterwards through a fresh pointer. The last entry has changed
        // too when its child was cut inside its range.
        Shrink(child, 1 + cEntrySize * uint32_t(entries.size()));
        PutEntries(Bytes(child, size), entries);
        aEntry.End = entries.back().End;
        return false;
    }

    // Cuts the children of a list covering [aStart, ...) from the last one backwards.
    void TruncateEntries(TEntries& aEntries, uint32_t aStart, uint32_t aLen, int aDepth)
    {
        // With ends 100, 200, 300 and a cut at 150, the third child is freed and removed, the
        // second is shortened to end at 150, and the loop stops. A cut at exactly 200 frees the
        // third and does not touch the second.
        while (!aEntries.empty() && aLen < aEntries.back().End)
        {
            uint32_t start = aEntries.size() > 1 ? aEntries[aEntries.size() - 2].End : aStart;
            if (!TruncateChild(aEntries.back(), start, aLen, aDepth + 1)) break;
            aEntries.pop_back();
        }
    }

    // Cutting at its own start leaves nothing of the range, so the child and all below it are
    // freed. The entry is a copy; the caller must drop its own.
    void FreeTree(TEntry aEntry, uint32_t aStart, int aDepth)
    {
        TruncateChild(aEntry, aStart, aStart, aDepth);
    }

    // A list root cut to aLen.
    void TruncateRootList(TSegment& aRoot, TEntries aEntries, uint32_t aLen)
    {
        TruncateEntries(aEntries, 0, aLen, 0);
        uint16_t size;
        if (aEntries.empty())
        {
            // The root survives as an empty BLOB, because its number stays in use. Zero bytes
            // throughout also set the kind to skEmpty.
            Shrink(aRoot, cRootSize);
            uint8_t* p = Bytes(aRoot, size);
            std::memset(p, 0, cRootSize);
            return;
        }
        if (aEntries.size() == 1 && aLen + 1u <= fBlockHeap.MaxSegmentSize())
        {
            // A value that one segment holds goes back into the root when its block has room.
            std::vector<uint8_t> data;
            data.reserve(aLen);
            uint32_t pos = 0, count = aLen;
            ReadList(aEntries, 0, pos, count, &ToVector, &data, 0);
            // The value was collected while the tree still existed; a shorter result means the
            // tree did not cover its stated length.
            if (data.size() != aLen) Damaged();
            if (ResizeInPlace(aRoot, std::max<uint32_t>(cRootSize, aLen + 1)))
            {
                // The tree is freed only after the root has got its room. If the resize fails,
                // nothing is lost and the list form is kept.
                FreeTree(aEntries[0], 0, 0);
                uint8_t* p = Bytes(aRoot, size);
                std::memcpy(p + 1, data.data(), aLen);
                p[0] = skData;
                // A length of 5 leaves a 13-byte small root with 5 in byte 12. At 12 bytes the
                // data itself reaches byte 12, so the root stays skData and its size gives the
                // length.
                if (aLen < cSmallMax + 1)
                {
                    p[0] = skSmall;
                    p[cSmallLength] = uint8_t(aLen);
                }
                return;
            }
        }
        // Chains of one-entry lists below the root fold into it while their entries fit.
        while (aEntries.size() == 1)
        {
            // Looks one level below the single entry: a data segment ends the folding, and a list
            // is a candidate to replace the root's own entry.
            TSegment child;
            uint8_t* p = FetchChild(aEntries[0].Ref, true, child, size);
            if (size < 2) Damaged();
            if (p[0] != skList) break;
            TEntries inner = ParseList(p, size, 0, aEntries[0].End);
            if (qmHeapRefBlock(aEntries[0].Ref) == qmBlockNumberOf(aRoot.Holder.Block))
            {
                // Its bytes are copied aside; freeing it first gives the root its room.
                Free(child);
                if (!ResizeInPlace(aRoot, 1 + cEntrySize * uint32_t(inner.size())))
                {
                    // The entries stay one level down, in a list of their own.
                    aEntries = AddTreeLevel(inner);
                    if (aEntries.size() != 1) Damaged();
                    break;
                }
            }
            else
            {
                // In another block the child's space does not help the root. The resize comes
                // first, so that a failure leaves the child in place and still referenced.
                if (!ResizeInPlace(aRoot, 1 + cEntrySize * uint32_t(inner.size()))) break;
                Free(child);
            }
            aEntries = std::move(inner);
        }
        if (aEntries.size() == 1)
            Shrink(aRoot, cRootSize);
        else
            Shrink(aRoot, 1 + cEntrySize * uint32_t(aEntries.size()));
        // This writes the final list after all frees and resizes, so the entries in the root name
        // only segments that still exist.
        PutEntries(Bytes(aRoot, size), aEntries);
    }

    // fBlockHeap is initialised from fHeap, and members are set in the order of their declaration,
    // so fHeap has to stay in front of it.
    TqmSegmentedBlobEngine& fEngine;
    TqmBaseHeapEngine& fHeap;
    TqmBaseBlockHeapEngine& fBlockHeap;
    TqmBaseTransaction* fTrans;
    int64_t fBlobNr;
    uint32_t fVisited = 0;
};

// ---------------------------------------------------------------------------------------------------

uint32_t TqmSegmentedBlobHeapHeaderHandler::GetFirstManagementBlock(TqmBaseFileHeaderAccess* aHeaderAccess)
{
    // The heap's first management block number lies directly at the start of this engine's header
    // section, where the constructor writes 0 when it has a transaction.
    return qmGetCardinal(aHeaderAccess->Header, bhhhHeaderSection);
}

void TqmSegmentedBlobHeapHeaderHandler::SetFirstManagementBlock(TqmBaseFileHeaderAccess* aHeaderAccess,
                                                                uint32_t aValue)
{
    qmPutCardinal(aHeaderAccess->Header, bhhhHeaderSection, aValue);
}

TqmSegmentedBlobEngine::TqmSegmentedBlobEngine(TqmBaseBlobDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                                               const TqmBlockAccessList& aFiles)
    : TqmBaseBlobEngine(aDescriptor, aTrans, aFiles)
{
    // The same checks as in ValidateDescriptor are made again, so an engine built without that
    // call still fails here before its descriptor is used.
    auto* heapDescriptor = dynamic_cast<TqmHeapBlobDescriptor*>(aDescriptor);
    if (!heapDescriptor)
        throw EqmSegmentedBlobEngineException(cErrInvalidDescriptor, u"TqmHeapBlobDescriptor is required");
    if (!heapDescriptor->HeapDescriptor())
        throw EqmSegmentedBlobEngineException(cErrInvalidDescriptor, u"A HeapDescriptor is required");
    {
        // The braces end the holder's life, so header access is given back before the heap engine
        // is created. With a transaction the section's number is set to 0; without one the stored
        // number stays as it is.
        TqmHeaderAccessHolder header(bbeBlobFile->HeaderAccess(aTrans, aTrans != nullptr));
        beHeaderSection = header->RegisterHeaderSection(aDescriptor->HeaderSection(), cSectionSize,
                                                        aTrans != nullptr, false);
        if (aTrans) qmPutCardinal(header->Header, beHeaderSection, 0);
    }
    // This comes after the header section is registered, because CreateHeaderHandler passes
    // beHeaderSection on to the handler.
    beHeapEngine =
        TqmBaseHeapEngine::CreateEngine(heapDescriptor->HeapDescriptor(), bbeBlobFile, CreateHeaderHandler());
}

TqmSegmentedBlobEngine::~TqmSegmentedBlobEngine()
{
    qmFree(beHeapEngine);
}

TqmBaseBlobEngine* TqmSegmentedBlobEngine::Make(TqmBaseBlobDescriptor* aDescriptor,
                                                TqmBaseTransaction* aTrans, const TqmBlockAccessList& aFiles)
{
    return qmNew<TqmSegmentedBlobEngine>(aDescriptor, aTrans, aFiles);
}

void TqmSegmentedBlobEngine::ValidateDescriptor(TqmBaseBlobDescriptor* aDescriptor)
{
    TqmBaseBlobEngine::ValidateDescriptor(aDescriptor);
    auto* heapDescriptor = dynamic_cast<TqmHeapBlobDescriptor*>(aDescriptor);
    if (!heapDescriptor)
        throw EqmSegmentedBlobEngineException(cErrInvalidDescriptor,
                                              u"Blob descriptor must be a TqmHeapBlobDescriptor is required");
    if (!heapDescriptor->HeapDescriptor())
        throw EqmSegmentedBlobEngineException(cErrInvalidDescriptor, u"A HeapDescriptor is required");
    TqmBaseHeapEngine::CheckValidBaseFromDescriptor(heapDescriptor->HeapDescriptor());
}

TqmHeapHeaderHandler* TqmSegmentedBlobEngine::CreateHeaderHandler()
{
    return qmNew<TqmSegmentedBlobHeapHeaderHandler>(beHeaderSection);
}

void TqmSegmentedBlobEngine::Rollback(TqmBaseTransaction* aTrans)
{
    beHeapEngine->Rollback(aTrans);
    TqmBaseBlobEngine::Rollback(aTrans);
}

// ---------------------------------------------------------------------------------------------------
// New roots

namespace
{

// The reference returned here becomes the BLOB number. The pieces have to fit into one segment,
// since a root is not spread over several; a reference of 0 is reported as a name that is too
// long.
TqmHeapRef AllocRoot(TqmBaseHeapEngine& aHeap, TqmBaseTransaction* aTrans,
                     const std::vector<TqmBaseHeapEngine::TPiece>& aPieces)
{
    TqmHeapRef ref = aHeap.AllocSegment(aTrans, aPieces);
    if (ref == 0)
        throw EqmSegmentedBlobEngineException(qmBlobNameTooLongErrorCode,
                                              u"The name is too long to be kept with a BLOB");
    return ref;
}

// Wide names take two bytes per character, others are converted to the ANSI code page. Zero bytes
// fill the result up to aMinBytes.
std::vector<uint8_t> NameBytes(const std::u16string& aName, bool aWide, size_t aMinBytes)
{
    std::vector<uint8_t> bytes;
    if (aWide)
    {
        bytes.resize(aName.size() * 2);
        std::memcpy(bytes.data(), aName.data(), bytes.size());
    }
    else
    {
        std::string narrow = UnicodeToAnsi(aName);
        bytes.assign(narrow.begin(), narrow.end());
    }
    if (bytes.size() < aMinBytes) bytes.resize(aMinBytes, 0);
    return bytes;
}

} // namespace

void TqmSegmentedBlobEngine::AddBlob(TqmBaseTransaction* aTrans, int64_t& aBlobNr)
{
    // The unnamed elements of the array are zero, so the new root is the same 13 zero bytes that
    // Truncate leaves for length 0.
    static constexpr uint8_t empty[cRootSize] = {skEmpty};
    aBlobNr = AllocRoot(*beHeapEngine, aTrans, {{empty, cRootSize}});
}

void TqmSegmentedBlobEngine::AddFileBlob(TqmBaseTransaction* aTrans, const std::u16string& aFileName,
                                         int64_t& aBlobNr)
{
    // The table version decides only how new names are written; reading goes by the kind byte, so
    // both forms remain readable. The name is padded to 12 bytes, which gives every file root at
    // least the 13 bytes of an empty one.
    const bool wide = bseTableVersion >= qmBlobWideNameVersion;
    const uint8_t kind = wide ? skFileWide : skFile;
    std::vector<uint8_t> name = NameBytes(aFileName, wide, cRootSize - 1);
    aBlobNr = AllocRoot(*beHeapEngine, aTrans, {{&kind, 1}, {name.data(), uint32_t(name.size())}});
}

void TqmSegmentedBlobEngine::AddBlobLink(TqmBaseTransaction* aTrans, const std::u16string& aTableName,
                                         int64_t aTableBlobNr, int64_t& aBlobNr)
{
    // Nothing is padded here, because a link's name is read to the end of the segment and zeros
    // would become part of it. A two-byte name gives a root of only 11 bytes.
    const bool wide = bseTableVersion >= qmBlobWideNameVersion;
    const uint8_t kind = wide ? skLinkWide : skLink;
    std::vector<uint8_t> name = NameBytes(aTableName, wide, 0);
    aBlobNr = AllocRoot(*beHeapEngine, aTrans,
                        {{&kind, 1}, {&aTableBlobNr, 8}, {name.data(), uint32_t(name.size())}});
}

// ---------------------------------------------------------------------------------------------------
// Roots read as they are

namespace
{

// Points into the held root, so it must not be used after the holder is reset; names and numbers
// come out as copies.
struct TRootView
{
    const uint8_t* Bytes;
    uint16_t Size;
    uint8_t Kind() const { return Bytes[0]; }
    std::u16string FileName() const
    {
        return Kind() == skFile ? NarrowName(Bytes + 1, Size - 1u, true)
                                : WideName(Bytes + 1, Size - 1u, true);
    }
    // Must be checked before LinkTable is used: with fewer than 9 bytes the unsigned subtraction
    // there would wrap to a huge count.
    bool LinkValid() const { return Size >= cLinkName; }
    int64_t LinkBlobNr() const { return qmGetInt64(Bytes, 1); }
    std::u16string LinkTable() const
    {
        return Kind() == skLink ? NarrowName(Bytes + cLinkName, Size - cLinkName, false)
                                : WideName(Bytes + cLinkName, Size - cLinkName, false);
    }
};

} // namespace

uint32_t TqmSegmentedBlobEngine::GetBlobLength(TqmBaseTransaction* aTrans, int64_t aBlobNr,
                                               const TqmBlobLinkGetLength& aLengthMethod, uint32_t& aLength)
{
    aLength = 0;
    TqmSegmentedBlobTree tree(*this, aTrans, aBlobNr, false);
    TqmSegmentedBlobTree::TSegment& root = tree.Root;
    uint16_t size;
    // Braces evaluate their parts from left to right, so Bytes has filled size before it is copied
    // into the view.
    TRootView view{tree.Bytes(root, size), size};
    switch (view.Kind())
    {
    case skFile:
    case skFileWide:
        return GetFileBlobLength(view.FileName(), aLength);
    case skLink:
    case skLinkWide:
        if (!view.LinkValid()) tree.Damaged();
        // A link can be followed only through the caller's method, as the target BLOB is named by
        // another table name and number. Without that method the error code is returned.
        if (!aLengthMethod) return qmBlobLinkNotSupported(u"GetBlobLength", u"TqmSegmentedBlobEngine");
        return aLengthMethod(view.LinkTable(), view.LinkBlobNr(), aLength);
    case skEmpty:
    case skSmall:
    case skData:
    case skList:
        aLength = tree.StoredLength(view.Bytes, size);
        return 0;
    default:
        // An unknown kind is answered with an error code, whereas a known kind with impossible
        // contents throws through Damaged.
        return qmBlobGeneralErrorCode;
    }
}

bool TqmSegmentedBlobEngine::IsFileBlob(TqmBaseTransaction* aTrans, int64_t aBlobNr,
                                        std::u16string& aFileName)
{
    // Cleared first, so the caller gets an empty name whenever the answer is False.
    aFileName.clear();
    TqmSegmentedBlobTree tree(*this, aTrans, aBlobNr, false);
    TqmSegmentedBlobTree::TSegment& root = tree.Root;
    uint16_t size;
    TRootView view{tree.Bytes(root, size), size};
    if (view.Kind() != skFile && view.Kind() != skFileWide) return false;
    aFileName = view.FileName();
    return true;
}

bool TqmSegmentedBlobEngine::IsBlobLink(TqmBaseTransaction* aTrans, int64_t aBlobNr,
                                        std::u16string& aSrcTableName, int64_t& aSrcTableBlobNr)
{
    aSrcTableName.clear();
    aSrcTableBlobNr = 0;
    TqmSegmentedBlobTree tree(*this, aTrans, aBlobNr, false);
    TqmSegmentedBlobTree::TSegment& root = tree.Root;
    uint16_t size;
    TRootView view{tree.Bytes(root, size), size};
    if (view.Kind() != skLink && view.Kind() != skLinkWide) return false;
    // The kind alone does not show that the 8-byte number is present, so the size is tested before
    // either value is read.
    if (!view.LinkValid()) tree.Damaged();
    aSrcTableName = view.LinkTable();
    aSrcTableBlobNr = view.LinkBlobNr();
    return true;
}

uint32_t TqmSegmentedBlobEngine::Read(TqmBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset,
                                      uint32_t aLen, const TqmBlobLinkRead& aReadMethod, TStream& aStream)
{
    TqmSegmentedBlobTree tree(*this, aTrans, aBlobNr, false);
    TqmSegmentedBlobTree::TSegment& root = tree.Root;
    uint16_t size;
    TRootView view{tree.Bytes(root, size), size};
    switch (view.Kind())
    {
    case skEmpty:
        return 0;
    case skFile:
    case skFileWide:
    {
        std::u16string name = view.FileName();
        // The root's block is let go before the outside file is read. The name had to be copied
        // first, as the view is no longer valid from here on.
        root.Holder.Reset();
        return ReadFileBlob(name, aOffset, aLen, aStream);
    }
    case skLink:
    case skLinkWide:
    {
        if (!view.LinkValid()) tree.Damaged();
        if (!aReadMethod) return qmBlobLinkNotSupported(u"Read", u"TqmSegmentedBlobEngine");
        std::u16string table = view.LinkTable();
        int64_t number = view.LinkBlobNr();
        // The table name and number are already copied, so the caller's method runs without this
        // root's block being held.
        root.Holder.Reset();
        return aReadMethod(table, number, aOffset, aLen, aStream);
    }
    case skSmall:
    case skData:
    {
        uint32_t length = tree.StoredLength(view.Bytes, size);
        // Reading at or past the end writes nothing and is no error. A value of 20 bytes read at
        // 15 for 10 gives 5 bytes.
        if (aOffset < length && aLen > 0)
            aStream.WriteBuffer(view.Bytes + 1 + aOffset, std::min(length - aOffset, aLen));
        return 0;
    }
    case skList:
    {
        const TListView list = tree.ViewList(view.Bytes, size, 0, 0);
        const uint32_t length = EndOf(list, list.Count - 1);
        if (aOffset >= length) return 0;
        // The count is limited by subtraction, which cannot wrap as the offset is below the
        // length. ReadList therefore never has to ask for bytes past the end.
        uint32_t pos = aOffset, count = std::min(aLen, length - aOffset);
        tree.ReadList(list, 0, pos, count, &TqmSegmentedBlobTree::ToStream, &aStream, 0);
        return 0;
    }
    default:
        return qmBlobGeneralErrorCode;
    }
}

// ---------------------------------------------------------------------------------------------------
// Changes

void TqmSegmentedBlobEngine::Write(TqmBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset,
                                   uint32_t aLen, const void* aBlob)
{
    TqmSegmentedBlobTree tree(*this, aTrans, aBlobNr, true);
    TqmSegmentedBlobTree::TSegment& root = tree.Root;
    uint16_t size;
    uint8_t* p = tree.Bytes(root, size);
    const uint8_t kind = p[0];
    // Has to come before StoredLength, which treats the name kinds as damage. The remaining checks
    // also precede the first changed byte, so a refused write leaves the value as it was.
    if (IsReadOnlyKind(kind)) throw EqmSegmentedBlobEngineException(qmBlobReadOnlyErrorCode);
    const uint32_t length = tree.StoredLength(p, size);
    // Summed wide: a 32-bit sum could wrap round to a short, valid-looking length.
    const uint64_t newLength = std::max<uint64_t>(uint64_t(aOffset) + aLen, length);
    if (newLength > qmBlobMaxLength) throw EqmSegmentedBlobEngineException(qmBlobTooLargeErrorCode);
    if (aOffset > length)
        throw EqmSegmentedBlobEngineException(
            qmBlobInvalidOffsetErrorCode,
            u"Offset value is greater than the length of the BLOB [%s, (%d), offset %d, length %d]",
            {bbeBlobFile->fiName(), aBlobNr, int64_t(aOffset), int64_t(length)});
    // Tested after the range checks, so a write of no bytes at an offset past the end is still an
    // error.
    if (aLen == 0) return;
    const uint32_t n = uint32_t(newLength);
    const auto* src = static_cast<const uint8_t*>(aBlob);

    if (kind != skList)
    {
        // Empty and small roots have at least 13 bytes, so no resize is needed. Writing 4 bytes at
        // offset 3 of a 5-byte value gives n = 7, which goes into byte 12.
        if (n <= cSmallMax)
        {
            std::memcpy(p + 1 + aOffset, src, aLen);
            p[0] = skSmall;
            p[cSmallLength] = uint8_t(n);
            return;
        }
        // An unchanged length of more than 11 means a data root overwritten within its size.
        // Otherwise the root has to grow, and a small root becomes skData, whose twelfth byte
        // takes the place of the length.
        if (n == length || tree.ResizeInPlace(root, n + 1))
        {
            p = tree.Bytes(root, size);
            std::memcpy(p + 1 + aOffset, src, aLen);
            p[0] = skData;
            return;
        }
        // The value leaves the root: the bytes before the offset are kept (the rest is overwritten),
        // copied aside since new segments may go into the root's block and move it there.
        std::vector<uint8_t> kept(p + 1, p + 1 + aOffset);
        // Since n is greater than the old length here, aOffset + aLen equals n, and the kept bytes
        // plus the new ones make up the whole value. The data segments are made first; only then
        // does the root give up its contents for the list.
        tree.PlaceRootList(root, tree.AllocData(kept.data(), aOffset, src, aLen, 0));
        return;
    }

    TEntries entries = tree.ParseList(p, size, 0, 0);
    TqmSegmentedBlobTree::TCursor cursor{aOffset, src, aLen};
    TEntries added;
    // Walks to the right from the child holding the offset. Only the last one may extend, so added
    // stays empty until then, and bytes past the old end land behind all existing ones.
    for (size_t i = EntryHolding(entries, aOffset); cursor.Count > 0 && i < entries.size(); ++i)
        added = tree.WriteChild(entries[i], i ? entries[i - 1].End : 0, cursor, i + 1 == entries.size(), 1);
    if (cursor.Count != 0) throw EAssertionFailed(u"A BLOB write left bytes unplaced");
    if (added.empty())
    {
        // The number of entries is the same, so the list fits without a resize, but ends and
        // references may have changed in WriteChild.
        PutEntries(tree.Bytes(root, size), entries);
        return;
    }
    entries.insert(entries.end(), added.begin(), added.end());
    // New entries always follow the old ones, which keeps the ends rising; PlaceRootList adds
    // levels if the longer list does not fit.
    tree.PlaceRootList(root, std::move(entries));
}

void TqmSegmentedBlobEngine::Truncate(TqmBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aLen)
{
    TqmSegmentedBlobTree tree(*this, aTrans, aBlobNr, true);
    TqmSegmentedBlobTree::TSegment& root = tree.Root;
    uint16_t size;
    uint8_t* p = tree.Bytes(root, size);
    const uint8_t kind = p[0];
    uint32_t length;
    if (IsReadOnlyKind(kind))
    {
        if (aLen != 0) throw EqmSegmentedBlobEngineException(qmBlobReadOnlyErrorCode);
        // The stored name counts as the length, so that cutting a file or link root to 0 is not
        // taken for a cut without effect and goes on to empty it.
        length = size - 1u;
    }
    else
        length = tree.StoredLength(p, size);
    if (length < aLen)
        throw EqmSegmentedBlobEngineException(
            qmBlobInvalidLengthErrorCode,
            u"Truncate length is greater than length of BLOB [%s, (%d), offset %d, length %d]",
            {bbeBlobFile->fiName(), aBlobNr, int64_t(aLen), int64_t(length)});
    // This comes after the growth check and saves changing a value that already has the wanted
    // length.
    if (length == aLen) return;

    if (kind == skList)
    {
        tree.TruncateRootList(root, tree.ParseList(p, size, 0, 0), aLen);
        return;
    }
    // Only a data root gets here, as small ones hold at most 11 bytes. Its kind byte stays valid
    // because the length follows from the size.
    if (aLen > cSmallMax)
    {
        tree.Shrink(root, aLen + 1);
        return;
    }
    // A link with a short name may need to grow to the 13 bytes of an empty root.
    if (!tree.ResizeInPlace(root, cRootSize))
        throw EqmSegmentedBlobEngineException(
            qmBlobGeneralErrorCode, u"The BLOB cannot be emptied in place: its block is full [%s, (%d)]",
            {bbeBlobFile->fiName(), aBlobNr});
    // Looked up again because the resize may have moved the root.
    p = tree.Bytes(root, size);
    if (aLen == 0)
        std::memset(p, 0, cRootSize);
    else
    {
        // The bytes that remain are already in front. A data root of 40 bytes cut to 5 becomes 13
        // bytes: positions 1 to 5 stay, and 5 is written over byte 12.
        p[0] = skSmall;
        p[cSmallLength] = uint8_t(aLen);
    }
}

void TqmSegmentedBlobEngine::DeleteBlob(TqmBaseTransaction* aTrans, int64_t aBlobNr)
{
    TqmSegmentedBlobTree tree(*this, aTrans, aBlobNr, true);
    TqmSegmentedBlobTree::TSegment& root = tree.Root;
    uint16_t size;
    uint8_t* p = tree.Bytes(root, size);
    // A root of unknown kind is left untouched, without an error.
    if (p[0] > skLinkWide) return;
    if (p[0] == skList)
    {
        TEntries entries = tree.ParseList(p, size, 0, 0);
        // A cut to 0 frees all children from the last to the first. The root goes afterwards, as
        // it holds the only references to them.
        tree.TruncateEntries(entries, 0, 0, 0);
    }
    tree.Free(root);
}

bool TqmSegmentedBlobEngine::FreeBlob(TqmBaseTransaction* aTrans, int64_t aBlobNr)
{
    if (!aTrans) return false;
    TqmSegmentedBlobTree tree(*this, aTrans, aBlobNr, true);
    TqmSegmentedBlobTree::TSegment& root = tree.Root;
    uint16_t size;
    uint8_t* p = tree.Bytes(root, size);
    // Gives back only an empty root; one with a value, a file name or a link stays and the answer
    // is False. After True the BLOB number is no longer valid.
    if (p[0] != skEmpty) return false;
    tree.Free(root);
    return true;
}

// Sets the message and passes on the code that qmSetMessage answers, which GetBlobLength and Read
// return as their own result.
uint32_t qmBlobLinkNotSupported(std::u16string_view aOperation, std::u16string_view aClassName)
{
    return EqmBaseException::qmSetMessage(cErrNotSupported, u"%s is not supported by %s",
                                          {std::u16string(aOperation), std::u16string(aClassName)});
}

void qmRegisterSegmentedBlobEngine()
{
    TqmBaseSubEngine::RegisterEngine(TqmSegmentedBlobEngine::StaticClass(), u"sy3fPpxucqv");
}

// Uses the same class value as the registration, so the string given there is not needed again.
void qmUnregisterSegmentedBlobEngine()
{
    TqmBaseSubEngine::UnregisterEngine(TqmSegmentedBlobEngine::StaticClass());
}

} // namespace qm
