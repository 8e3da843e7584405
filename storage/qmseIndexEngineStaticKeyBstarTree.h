#pragma once
// The B*-tree index engine "sy3fPpxucqv": every index of a table, the one by reference number included,
// is a tree of fixed-length keys in "QMIH" blocks of the index file. Little-endian; U is the file's
// usable block size.
//
// Node:
//   0 signature "QMIH", 4 block number, 8 LSN, 16 u64 change counter (+1 per fetch for modification;
//   a new node starts at (random 0..65534) shl 48 or (low 16 bits of the creating LSN) shl 32),
//   24 i32 previous leaf, 28 i32 next leaf (-1 = none; -1 in internal nodes), 32 u16 first used slot
//   (0 in internal nodes), 34 u16 key count, 36 type (1 internal, 2 leaf), 37 index number (low byte),
//   40 entries.
// Leaf: slots of DescKeyLength + 8 bytes (the key, zero-padded, then the reference number; 8 bytes, the
//   reference number alone, in an index by reference number) from offset 40; the keys occupy slots
//   first .. first + count - 1 in ascending order, a movable window with free slots on both sides.
// Internal: pointer 0 at 40, then count pairs (key i, pointer i + 1) of NodeKeyLength + 4 bytes; a key
//   is DescKeyLength bytes, then the reference number where duplicates are allowed. Key i is the
//   largest key of the subtree under pointer i; the subtree under pointer i + 1 holds only larger keys.
// Order: the key engine's order over the whole key, then (where duplicates are allowed) the reference
// number, signed. Leaves of one index form one chain both ways; every non-root leaf holds at least
// (max + 1) div 2 keys, every non-root internal node max div 2 (with an odd max a node one key short
// cannot merge with a sibling at the minimum: the separator would not fit); all leaves lie at the
// same depth.
//
// Paths remember their leaf with its change counter and LSN: a path whose leaf did not change is used
// as it is, a changed leaf is searched alone, else the tree from the root. A path also keeps a memo of
// its leaf's image (see TqmBlockMemo): a step that stays in that leaf while nothing in the index file or
// the cache changed reads it under the buffer manager's lock, with no fetch and no header access. Writers are
// serialised by the table's write lock; what is read from a node is checked before it is used (8962 for a
// damaged node, 15409 and 15424 for blocks outside the file or of another kind).

#include "storage/qmseIndexBase.h"
#include "storage/qmsrIndexEngineBase.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <string>
#include <vector>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmStaticKeyBstarTreeIndexEngineException, EqmBaseIndexEngineException)

inline constexpr uint32_t qmMaxKeySizeErrorCode = 15494;

// Node layout.
inline constexpr size_t qmbnPrev = 24;
inline constexpr size_t qmbnNext = 28;
inline constexpr size_t qmbnFirst = 32;
inline constexpr size_t qmbnCount = 34;
inline constexpr size_t qmbnType = 36;
inline constexpr size_t qmbnIndex = 37;
inline constexpr size_t qmbnEntries = 40;
inline constexpr int32_t qmbnNone = -1;

// Reading and writing a node's header.
namespace bstar
{
inline int32_t First(const uint8_t* aNode)
{
    return qmGetWord(aNode, qmbnFirst);
}
inline int32_t Count(const uint8_t* aNode)
{
    return qmGetWord(aNode, qmbnCount);
}
inline bool IsLeaf(const uint8_t* aNode)
{
    return aNode[qmbnType] == qmibtLeaf;
}
inline void SetWindow(uint8_t* aNode, int32_t aFirst, int32_t aCount)
{
    qmPutWord(aNode, qmbnFirst, uint16_t(aFirst));
    qmPutWord(aNode, qmbnCount, uint16_t(aCount));
}
} // namespace bstar

class TqmBstarNodeSet;
struct TqmBstarChain;
class TqmStaticKeyBstarTreeIndexEngine;

// The internal nodes a path's searches descended through, all stamped once before the first of them was
// fetched: a later search of the path reads them again without a fetch while nothing changed (a cache
// only, answered as a leaf memo is). Not only the last search's nodes: the probes of an IN list or a
// join go down through the few nodes of the upper levels in turn.
struct TqmBstarDescentMemo
{
    static constexpr int32_t cNodes = 16;
    TqmBlockMemo Stamp;
    int32_t Count = 0;
    // The entry the next node takes once every entry is taken.
    int32_t Next = 0;
    TqmBlockNumber Numbers[cNodes] = {};
    const uint8_t* Images[cNodes] = {};

    const uint8_t* Find(TqmBlockNumber aNode) const
    {
        for (int32_t i = 0; i < Count; ++i)
            if (Numbers[i] == aNode) return Images[i];
        return nullptr;
    }
    void Add(TqmBlockNumber aNode, const uint8_t* aImage)
    {
        const int32_t at = Count < cNodes ? Count++ : Next;
        if (Count == cNodes) Next = (at + 1) % cNodes;
        Numbers[at] = aNode;
        Images[at] = aImage;
    }
    void Clear()
    {
        Count = Next = 0;
        // The leaves go with the nodes: an entry of an earlier epoch is never answered.
        if (++Epoch == 0)
        {
            Epoch = 1;
            if (Leaves) std::fill(Leaves.get(), Leaves.get() + LeafClasses, TLeaf{});
        }
    }

    // The leaves the searches reached, under the same stamp, one per class of block number: the probes of
    // a join land on leaves all over the tree. Made at the second search, so a single find costs nothing.
    const uint8_t* FindLeaf(TqmBlockNumber aNode) const
    {
        if (!Leaves) return nullptr;
        const TLeaf& leaf = Leaves[aNode & LeafMask];
        return leaf.Epoch == Epoch && leaf.Number == aNode ? leaf.Image : nullptr;
    }
    // The first leaf sizes the set for an index file of aFileBlocks blocks.
    void AddLeaf(TqmBlockNumber aNode, const uint8_t* aImage, uint32_t aFileBlocks)
    {
        if (!Leaves)
        {
            LeafClasses = std::bit_ceil(std::clamp(aFileBlocks, cMinLeafClasses, cMaxLeafClasses));
            LeafMask = LeafClasses - 1;
            Leaves = std::make_unique<TLeaf[]>(LeafClasses);
        }
        Leaves[aNode & LeafMask] = {aNode, Epoch, aImage};
    }

  private:
    struct TLeaf
    {
        TqmBlockNumber Number = 0;
        uint32_t Epoch = 0;
        const uint8_t* Image = nullptr;
    };
    // A class per block of the index file, 8 KB to 128 KB: the leaves of an index of up to some two
    // million small keys. A leaf found here costs no lookup in the cache and no touch of its block
    // object, which in a large index are both far from the processor.
    static constexpr uint32_t cMinLeafClasses = 512;
    static constexpr uint32_t cMaxLeafClasses = 8192;
    uint32_t LeafClasses = 0;
    uint32_t LeafMask = 0;
    uint32_t Epoch = 1;
    std::unique_ptr<TLeaf[]> Leaves;
};

class TqmStaticKeyBstarTreeIndexPath : public TqmBaseIndexPath
{
    QM_CLASS(TqmStaticKeyBstarTreeIndexPath)

  public:
    using TqmBaseIndexPath::TqmBaseIndexPath;

    void Assign(TqmBaseIndexPath* aSource) override;
    void Clear() override;

    uint32_t bpipPage = 0;
    int32_t bpipItem = 0;
    int64_t bpipIdentCounter = 0;
    TqmLSN bpipLSN = 0;
    // The leaf's image as the last step left it; a cache only, checked against the fields above.
    TqmBlockMemo bpipLeafMemo;
    TqmBstarDescentMemo bpipDescentMemo;
    // The root and the file's block count the path's last walk read, stamped before the read: the walks
    // of a run of probes fetch the counters once while nothing changes the file.
    TqmBlockMemo bpipRootMemo;
    bool bpipRootKnown = false;
    int32_t bpipRoot = -1;
    uint32_t bpipUsedBlocks = 0;
    // The first and last keys of the leaf the last descent reached (its number and image): a probe whose
    // key lies outside them skips the look into that leaf. A cache only: a stale copy costs a descent.
    // Keys with an inline ordinal keep the two ordinals instead.
    std::vector<uint8_t> bpipLeafEdges;
    uint64_t bpipEdgeOrdinals[2] = {0, 0};
    TqmBlockNumber bpipEdgesPage = 0;
    const uint8_t* bpipEdgesImage = nullptr;
    // Probes in a row whose previous leaf could not answer them, counted round a cycle: random probes
    // pause the look (and the copy of the edges) for most of the cycle; a run of sorted probes, which
    // the look serves, resets it.
    uint32_t bpipLeafMisses = 0;
};

// The facts an estimate is made of: per level (0 = root) the node's first slot, key count and the
// slot followed.
struct TqmBstarTrace
{
    struct Level
    {
        TqmBlockNumber Node;
        int32_t First, Count, Slot;
    };
    std::vector<Level> Levels;
};

class TqmStaticKeyBstarTreeIndexEngine : public TqmBaseIndexEngine
{
    QM_CLASS(TqmStaticKeyBstarTreeIndexEngine)

  public:
    TqmStaticKeyBstarTreeIndexEngine(TqmBaseIndicesEngine* aIndicesEngine, TqmIndexDescriptor* aDescriptor,
                                     TqmBaseKeyEngine* aKeyEngine);
    static TqmBaseIndexEngine* Make(TqmBaseIndicesEngine* aIndicesEngine, TqmIndexDescriptor* aDescriptor,
                                    TqmBaseKeyEngine* aKeyEngine);
    // The key check, then the index file's block size: the first size from its own up to 64 KB whose
    // usable bytes hold four keys in an internal node and three in a leaf; none: 15494.
    static void ValidateDescriptor(TqmIndexDescriptor* aDescriptor);

    TqmBaseIndexPath* CreateIndexPath() override;
    void ValidateIndexPath(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath) override;
    TqmBaseBulkBuilder* CreateBulkBuilder(TqmBaseTransaction* aTrans) override;

    void DeleteAllKeys(TqmBaseTransaction* aTrans) override;
    bool DeleteKey(TqmBaseTransaction* aTrans, const uint8_t* aKey, int64_t aRefNr,
                   TqmBaseIndexPath* aPath) override;
    bool InsertKey(TqmBaseTransaction* aTrans, const uint8_t* aKey, int64_t aRefNr,
                   TqmBaseIndexPath* aPath) override;
    bool FindKey(TqmBaseTransaction* aTrans, const uint8_t* aKey, int32_t aFieldCount, int32_t aPartialLen,
                 int64_t aRefNr, TqmBaseIndexPath* aPath, TqmSearchKeyAction aAction,
                 TqmBaseFilterEngine* aKeyFilter) override;
    bool NextKey(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath,
                 TqmBaseFilterEngine* aKeyFilter) override;
    bool PrevKey(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath,
                 TqmBaseFilterEngine* aKeyFilter) override;
    bool MoveKeyRemembered(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath,
                           TqmBaseFilterEngine* aKeyFilter, bool aForward) override;
    void GetKeyCount(TqmBaseTransaction* aTrans, uint32_t& aCount) override;

    void Iterate(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath, PPqmByteArray aData,
                 const TqmKeyIterator& aKeyIterator, const TqmRecordIterator& aRecIterator, void* aCookie,
                 const TqmRangeInfo& aRangeStart, const TqmRangeInfo& aRangeEnd, TqmBaseFilterEngine* aFilter,
                 TqmBaseFilterEngine* aKeyFilter, int32_t aGroupFields = 0) override;
    void IterateBackward(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath, PPqmByteArray aData,
                         const TqmKeyIterator& aKeyIterator, const TqmRecordIterator& aRecIterator,
                         void* aCookie, const TqmRangeInfo& aRangeStart, const TqmRangeInfo& aRangeEnd,
                         TqmBaseFilterEngine* aFilter, TqmBaseFilterEngine* aKeyFilter,
                         int32_t aGroupFields = 0) override;
    void IterateRanges(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath, PPqmByteArray aData,
                       const TqmKeyIterator& aKeyIterator, const TqmRecordIterator& aRecIterator,
                       void* aCookie, const std::function<bool()>& aNextRange,
                       const TqmRangeInfo& aRangeStart, const TqmRangeInfo& aRangeEnd,
                       TqmBaseFilterEngine* aFilter, TqmBaseFilterEngine* aKeyFilter) override;
    uint32_t RecNoGet(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath, const TqmRangeInfo& aRangeStart,
                      const TqmRangeInfo& aRangeEnd, TqmBaseFilterEngine* aFilter,
                      TqmBaseFilterEngine* aKeyFilter, uint32_t& aRecNo, bool aFlipOrder) override;
    uint32_t RecNoSet(TqmBaseTransaction* aTrans, uint32_t aRecNo, TqmBaseIndexPath* aPath,
                      const TqmRangeInfo& aRangeStart, const TqmRangeInfo& aRangeEnd,
                      TqmBaseFilterEngine* aFilter, TqmBaseFilterEngine* aKeyFilter,
                      bool aFlipOrder) override;
    uint32_t RecNoGetBackward(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath,
                              const TqmRangeInfo& aRangeStart, const TqmRangeInfo& aRangeEnd,
                              TqmBaseFilterEngine* aFilter, TqmBaseFilterEngine* aKeyFilter,
                              uint32_t& aRecNo);
    uint32_t RecNoSetBackward(TqmBaseTransaction* aTrans, uint32_t aRecNo, TqmBaseIndexPath* aPath,
                              const TqmRangeInfo& aRangeStart, const TqmRangeInfo& aRangeEnd,
                              TqmBaseFilterEngine* aFilter, TqmBaseFilterEngine* aKeyFilter);
    // An estimate from the two root-to-leaf traces of the range's ends and the header counts; always 0
    // as result, the count within [0, key count].
    uint32_t EstimateRecordCount(TqmBaseTransaction* aTrans, const TqmRangeInfo& aRangeStart,
                                 const TqmRangeInfo& aRangeEnd, uint32_t& aRecordCount,
                                 bool aFlipOrder) override;

    // Every invariant of the tree (key order within and across leaves, separators, fill, one depth,
    // the leaf chain both ways, the header's key and page counts), checked against each other (tests).
    // A description of the first fault, empty when none.
    std::u16string CheckTree(TqmBaseTransaction* aTrans);

    uint32_t DescKeyLength() const { return ieDescKeyLength; }
    uint32_t NodeKeyLength() const { return ieNodeKeyLength; }
    uint32_t MaxInternalNodeKeyCount() const { return ieMaxInternalNodeKeyCount; }
    uint32_t MaxLeafNodeKeyCount() const { return ieMaxLeafNodeKeyCount; }
    bool AddKeyRefsToKeys() const { return ieAddKeyRefsToKeys; }

  private:
    friend class TqmTreeBuilder;
    friend class TqmStaticKeyBstarTreeIndexBulkBuilder;
    friend class TqmBstarNodeSet;

    // In-node searches.
    enum class TSearch : uint8_t
    {
        Plain,     // the access's compare settings; found on the first equal key
        Action,    // the same, the leftmost or rightmost equal key by the action
        WithRef,   // the whole key, then the reference number; found only on an equal pair
        NullsOnly, // as WithRef, but an equal stored key without null counts as found at once
    };
    struct TFound
    {
        bool Found;
        int32_t Slot; // leaf: the slot; internal: the pointer to follow
    };
    TFound SearchNode(const uint8_t* aNode, const uint8_t* aKey, int64_t aRefNr, TSearch aMode,
                      TqmSearchKeyAction aAction, int32_t aFieldCount, int32_t aPartialLen) const;
    // SearchNode but for its first case: out of line, so that the probe of a key of one integer field
    // (a point query, an IN list, a join) pays none of its frame.
    [[gnu::noinline]] TFound SearchNodeGeneral(const uint8_t* aNode, const uint8_t* aKey, int64_t aRefNr,
                                               TSearch aMode, TqmSearchKeyAction aAction, int32_t aFieldCount,
                                               int32_t aPartialLen) const;
    // The in-node search of a key of one integer field without null, in the keys' ordinal (aBytes
    // wide) alone; False (aFound untouched) where a null key of the same ordinal leaves the order to
    // the whole comparison.
    template <int32_t aBytes>
    bool SearchOneInteger(const uint8_t* aNode, const uint8_t* aKey, TFound& aFound) const;
    // The binary search of SearchNode, aOrder(entry) comparing the search key with a stored key.
    template <class TOrder>
    TFound SearchSlots(const uint8_t* aNode, int64_t aRefNr, TSearch aMode, TqmSearchKeyAction aAction,
                       TOrder aOrder) const;
    // SearchSlots over keys with an inline ordinal of aBytes bytes; aCompare where ordinals tie.
    template <int32_t aBytes, class TCompare>
    TFound SearchByOrdinal(const uint8_t* aNode, const uint8_t* aKey, int64_t aRefNr, TSearch aMode,
                           TqmSearchKeyAction aAction, TCompare aCompare) const;
    // The descent's in-node search of internal nodes (exact where reference numbers are part of keys).
    TSearch ExactMode() const { return ieAddKeyRefsToKeys ? TSearch::WithRef : TSearch::Plain; }

    // Node offsets and entries.
    uint32_t LeafSlot(int32_t aSlot) const { return qmbnEntries + uint32_t(aSlot) * ieSizeOfLeafNodeKeyPair; }
    uint32_t InternalKey(int32_t aKey) const
    {
        return qmbnEntries + 4 + uint32_t(aKey) * ieSizeOfInternalNodeKeyPair;
    }
    uint32_t TreePointer(int32_t aPointer) const
    {
        return qmbnEntries + uint32_t(aPointer) * ieSizeOfInternalNodeKeyPair;
    }
    int64_t LeafRef(const uint8_t* aNode, int32_t aSlot) const
    {
        return qmGetInt64(aNode, LeafSlot(aSlot) + (bieKeysAreRefs ? 0 : ieDescKeyLength));
    }
    int64_t InternalRef(const uint8_t* aNode, int32_t aKey) const
    {
        return qmGetInt64(aNode, InternalKey(aKey) + (bieKeysAreRefs ? 0 : ieDescKeyLength));
    }
    bool InternalHasRefs() const { return ieAddKeyRefsToKeys || bieKeysAreRefs; }
    void PutLeafEntry(uint8_t* aNode, int32_t aSlot, const uint8_t* aKey, int64_t aRefNr) const;
    // The key engine's CompareKey, answered inline where the keys' ordinals decide.
    int32_t CompareKeys(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aFieldCount,
                        int32_t aPartialLen) const
    {
        const TqmKeyOrdinal& ordinal = bieKeyEngine->Ordinal();
        if (ordinal.Known() && aPartialLen == 0)
        {
            const uint64_t x = ordinal.Of(aKey1), y = ordinal.Of(aKey2);
            if (x != y) return x < y ? -1 : 1;
            if (ordinal.Decides && !ordinal.IsNull(aKey1) && !ordinal.IsNull(aKey2)) return 0;
        }
        return bieKeyEngine->CompareKey(aKey1, aKey2, aFieldCount, aPartialLen);
    }
    // Compares a key (and reference number) with a stored entry over the whole key.
    int32_t CompareEntry(const uint8_t* aKey, int64_t aRefNr, const uint8_t* aEntry, int64_t aEntryRef,
                         bool aWithRef) const;

    // Blocks.
    PqmBlock ReadNode(TqmBaseIndexHeaderAccess* aAccess, TqmBlockNumber aNumber, bool aMarkDirty,
                      TqmReleaseMethod& aRelease);
    PqmBlock NewNode(TqmBaseIndexHeaderAccess* aAccess, bool aLeaf, TqmReleaseMethod& aRelease);
    void FreeNode(TqmBaseIndexHeaderAccess* aAccess, PqmBlock aNode);
    [[noreturn]] void RaiseDamaged(TqmBlockNumber aNumber, const char16_t* aWhat);
    // A child pointer or leaf link read from a node, checked to lie in the file.
    TqmBlockNumber Link(TqmBaseIndexHeaderAccess* aAccess, const uint8_t* aNode, size_t aOffset);

    // Search from the root and the steps along the leaves (Parts of FindKey, NextKey and iteration).
    bool Search(TqmBaseIndexHeaderAccess* aAccess, const uint8_t* aKey, int32_t aFieldCount,
                int32_t aPartialLen, int64_t aRefNr, TqmStaticKeyBstarTreeIndexPath* aPath,
                TqmSearchKeyAction aAction, TqmBaseFilterEngine* aKeyFilter);
    // The leaf a descent with aKey reaches, with the internal nodes passed and the pointers followed.
    TqmBlockNumber Descend(TqmBaseIndexHeaderAccess* aAccess, const uint8_t* aKey, int64_t aRefNr,
                           TSearch aMode, TqmSearchKeyAction aAction, int32_t aFieldCount,
                           int32_t aPartialLen, std::vector<std::pair<TqmBlockNumber, int32_t>>* aChain,
                           TqmBlockHolder& aLeaf, TqmBstarDescentMemo* aMemo = nullptr);
    // From the root to a leaf, aPick choosing the pointer to follow in each internal node.
    // With aMemo: the internal nodes it remembers are read without a fetch as far as they still hold and
    // lie on the way, and the nodes passed are remembered.
    template <class TPick>
    TqmBlockNumber WalkDown(TqmBaseIndexHeaderAccess* aAccess, TqmBlockHolder& aLeaf, const TPick& aPick,
                            TqmBstarDescentMemo* aMemo = nullptr);
    // The first (or last) leaf.
    TqmBlockNumber EdgeLeaf(TqmBaseIndexHeaderAccess* aAccess, bool aFirst, TqmBlockHolder& aLeaf);
    // Moves to the next (or previous) leaf of the chain, its links checked and the walk bounded by the
    // index's pages (aHops counts the moves); False at the end of the chain. Checks the deadline.
    bool AdjacentLeaf(TqmBaseIndexHeaderAccess* aAccess, TqmBlockHolder& aLeaf, TqmBlockNumber& aPage,
                      bool aForward, uint32_t& aHops);
    // To the next (previous) key passing the key filter; False, the path at Eof (Bof), past the end.
    // aLeaf, when it holds a block, is the path's leaf already read and checked as ReadNode checks it;
    // when given, it holds the path's new leaf after a step that found a key.
    bool Step(TqmBaseIndexHeaderAccess* aAccess, TqmStaticKeyBstarTreeIndexPath* aPath,
              TqmBaseFilterEngine* aKeyFilter, bool aForward, TqmBlockHolder* aLeaf = nullptr);
    bool StepForward(TqmBaseIndexHeaderAccess* aAccess, TqmStaticKeyBstarTreeIndexPath* aPath,
                     TqmBaseFilterEngine* aKeyFilter)
    {
        return Step(aAccess, aPath, aKeyFilter, true);
    }
    bool StepBackward(TqmBaseIndexHeaderAccess* aAccess, TqmStaticKeyBstarTreeIndexPath* aPath,
                      TqmBaseFilterEngine* aKeyFilter)
    {
        return Step(aAccess, aPath, aKeyFilter, false);
    }
    // A step that stays in the path's leaf, read through the path's leaf memo; False (nothing changed)
    // when the memo is stale, the path no longer stands where the memo was made or the step leaves the
    // leaf.
    bool StepInLeaf(TqmBaseTransaction* aTrans, TqmStaticKeyBstarTreeIndexPath* aPath, bool aForward);
    // StepInLeaf under the buffer manager's lock, held by the caller.
    bool StepInLeafLocked(TqmBaseTransaction* aTrans, TqmStaticKeyBstarTreeIndexPath* aPath, bool aForward);
    // The remembered leaf, read under the held buffer-manager lock, when the path still stands on it as it
    // was when the path was placed there (what ValidatePath finds unchanged); else null.
    const uint8_t* RememberedLeaf(TqmBaseTransaction* aTrans, const TqmStaticKeyBstarTreeIndexPath* aPath);
    // Step, its final leaf remembered in the path's memo (stamped by the caller before its first fetch).
    bool StepAndRemember(TqmBaseIndexHeaderAccess* aAccess, TqmStaticKeyBstarTreeIndexPath* aPath,
                         TqmBaseFilterEngine* aKeyFilter, bool aForward, TqmBlockHolder& aLeaf);
    // NextKey and PrevKey.
    bool MoveKey(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath, TqmBaseFilterEngine* aKeyFilter,
                 bool aForward);
    // MoveKey's move that leaves the leaf or finds it changed: out of line, so the step within the leaf
    // pays none of its frame.
    [[gnu::noinline]] bool MoveKeyFetching(TqmBaseTransaction* aTrans, TqmStaticKeyBstarTreeIndexPath* aPath,
                                           TqmBaseFilterEngine* aKeyFilter, bool aForward);
    // The path on slot aSlot of a leaf: page, slot, counter, LSN, key and reference number.
    void SetPathOn(TqmStaticKeyBstarTreeIndexPath* aPath, const uint8_t* aLeaf, TqmBlockNumber aPage,
                   int32_t aSlot, TqmIndexPathPosition aPosition) const;
    // Brings the path up to date. A path found unchanged on its leaf hands that leaf to aLeaf (when
    // given and the leaf passes every check of ReadNode), so the step that follows need not read it again.
    void ValidatePath(TqmBaseIndexHeaderAccess* aAccess, TqmStaticKeyBstarTreeIndexPath* aPath,
                      TqmBlockHolder* aLeaf = nullptr);
    TqmStaticKeyBstarTreeIndexPath* OwnPath(TqmBaseIndexPath* aPath) const;

    // Changes.
    // Inserts into a leaf with room, shifting the shorter side; answers the slot the key took.
    int32_t InLeafInsert(uint8_t* aLeaf, int32_t aSlot, const uint8_t* aKey, int64_t aRefNr) const;
    // Inserts into the leaf the previous insert appended to, when the key belongs there and the leaf
    // has room (keys in ascending order, as the index by reference number gets them): no descent. False
    // when the leaf is no longer that leaf, the key belongs elsewhere or the leaf is full.
    // Drops the hints when changes of the index file were taken back since they were noted: their
    // leaf may be gone, or hold what the taken-back changes did not leave.
    void ForgetStaleHints();
    bool InsertAtHint(TqmBaseIndexHeaderAccess* aAccess, TqmBstarNodeSet& aNodes, const uint8_t* aKey,
                      int64_t aRefNr, TqmStaticKeyBstarTreeIndexPath* aPath, bool& aInserted);
    // The descent of an insert: the leaf it reaches fetched for modification into aNodes, the internal
    // nodes passed and the pointers followed in aChain.
    TqmBlockNumber DescendToChange(TqmBaseIndexHeaderAccess* aAccess, TqmBstarNodeSet& aNodes,
                                   const uint8_t* aKey, int64_t aRefNr, TqmBstarChain& aChain,
                                   PqmBlock& aLeaf);
    // A full leaf passes keys to its left sibling (under the same parent) instead of splitting: those
    // before the new key, up to half the sibling's room, or all its room for a key past the end of the
    // last leaf, so that leaves filled in key order end up full, not half full. False when there is no
    // such sibling, it has no room or the new key would be the leaf's first.
    bool ShiftIntoLeftSibling(TqmBaseIndexHeaderAccess* aAccess, TqmBstarNodeSet& aNodes,
                              const TqmBstarChain& aChain, TqmBlockNumber aLeafNr, PqmBlock aLeaf,
                              int32_t aSlot, const uint8_t* aKey, int64_t aRefNr,
                              TqmStaticKeyBstarTreeIndexPath* aPath);
    // Remembers the leaf an insert went to when the key became its last one.
    void NoteInsert(const uint8_t* aLeaf, TqmBlockNumber aPage, int32_t aSlot, TqmBaseTransaction* aTrans);
    friend struct TqmBstarDelete;

    // Iteration and record numbers.
    TqmBaseFilterEngine* ActiveFilter(TqmBaseFilterEngine* aFilter) const;
    // Locates a range end (its fc and partial length) with aAction.
    bool LocateRangeEnd(TqmBaseIndexHeaderAccess* aAccess, const TqmRangeInfo& aRange,
                        TqmStaticKeyBstarTreeIndexPath* aPath, TqmSearchKeyAction aAction,
                        TqmBaseFilterEngine* aKeyFilter);
    // A range end's search answered inside the leaf aMemo remembers (the leaf a walk ended in, or the
    // leaf of the range's other end), without a descent: only when no key filter is active, the action
    // is one of the four range actions and its answer lies inside the leaf with a key of the leaf on
    // its near side (so no earlier leaf can hold it). The path then stands on the answer, with the memo.
    // aFrom: a slot of the leaf known to answer (the other end of a range whose ends are in order), or -1.
    // Without a path the answer's slot goes to aSlot alone.
    bool SearchInLeaf(TqmBaseIndexHeaderAccess* aAccess, const TqmBlockMemo& aMemo,
                      const TqmRangeInfo& aRange, TqmSearchKeyAction aAction,
                      TqmStaticKeyBstarTreeIndexPath* aPath, int32_t aFrom = -1, int32_t* aSlot = nullptr);
    // False when the edge keys aPath copied from the leaf of aMemo show that SearchInLeaf (without aFrom)
    // would find no answer there; True when they may not (or are of another leaf).
    bool LeafMayAnswer(const TqmStaticKeyBstarTreeIndexPath* aPath, const TqmBlockMemo& aMemo,
                       const TqmRangeInfo& aRange, TqmSearchKeyAction aAction) const;
    // Of a cycle of probes in a row that missed the previous leaf, the first ones still look into it
    // (and copy the edges of the leaf they descend to); the rest of the cycle descends at once.
    static constexpr uint32_t cLeafMissesLooked = 16, cLeafMissCycle = 80;
    static bool LooksInPreviousLeaf(const TqmStaticKeyBstarTreeIndexPath* aPath)
    {
        return aPath->bpipLeafMisses < cLeafMissesLooked;
    }
    // Whether no two stored keys compare equal to the range's key over its fields: a whole key in an
    // index that rejects a key equal to a stored one (nulls aside where only they may repeat), under
    // the collation its keys were written with.
    bool HoldsOneKeyEqualTo(const TqmRangeInfo& aRange) const;
    // Copies the first and last keys of the leaf a descent reached (their ordinals, where keys have one)
    // into aPath.
    void NoteLeafEdges(TqmStaticKeyBstarTreeIndexPath* aPath, const uint8_t* aLeaf,
                       TqmBlockNumber aPage) const;
    // The index's root for a walk of aPath: from the path's memo while it holds (aAccess then knows it
    // too), else read through aAccess and remembered.
    int32_t WalkRoot(TqmBaseIndexHeaderAccess* aAccess, TqmStaticKeyBstarTreeIndexPath* aPath);
    // Under the padlock. An empty aMemo takes the internal nodes shared by other walks, stamped for
    // aTrans, when aTrans sees the file's committed blocks and nothing changed since they were read;
    // its leaves go. The root aRoot, met by every search, is put first.
    void TakeSharedDescent(TqmBstarDescentMemo& aMemo, TqmBaseTransaction* aTrans, TqmBlockNumber aRoot);
    // Under the padlock. Shares aMemo's nodes with the other walks when aTrans sees the file's committed
    // blocks and aMemo's stamp still holds.
    void ShareDescent(const TqmBstarDescentMemo& aMemo, TqmBaseTransaction* aTrans);
    // Where a walk over a range ends: the far end's key, when the range has a far end.
    struct TWalkStop
    {
        bool Valid = false;
        TqmBlockNumber Page = 0;
        int32_t Slot = 0;
        bool At(const TqmStaticKeyBstarTreeIndexPath* aPath) const
        {
            return Valid && aPath->bpipPage == Page && aPath->bpipItem == Slot;
        }
    };
    // The walk's stop, and the path in the crack before (after, backwards) the near end, or at the end
    // the walk starts from; False when the range holds no key. With aOnFirst, a path the near end's
    // search left on the walk's first key stays on it (and *aOnFirst says so): no step needs to find it.
    bool StartWalk(TqmBaseIndexHeaderAccess* aAccess, TqmStaticKeyBstarTreeIndexPath* aPath,
                   const TqmRangeInfo& aRangeStart, const TqmRangeInfo& aRangeEnd,
                   TqmBaseFilterEngine* aKeyFilter, bool aForward, TWalkStop& aStop,
                   bool* aOnFirst = nullptr);
    void IterateWalk(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath, PPqmByteArray aData,
                     const TqmKeyIterator& aKeyIterator, const TqmRecordIterator& aRecIterator, void* aCookie,
                     const TqmRangeInfo& aRangeStart, const TqmRangeInfo& aRangeEnd,
                     TqmBaseFilterEngine* aFilter, TqmBaseFilterEngine* aKeyFilter, bool aForward,
                     int32_t aGroupFields);
    // The checks and the filters in force of an iteration: the path as this engine's own.
    TqmStaticKeyBstarTreeIndexPath* PrepareIterate(TqmBaseIndexPath* aPath, TqmBaseFilterEngine*& aFilter,
                                                   TqmBaseFilterEngine*& aKeyFilter) const;
    // One range's walk of IterateWalk, under the caller's header access and transaction lock, with the
    // filters already resolved; aBuffer is the caller's record buffer, if any.
    void WalkRange(TqmBaseIndexHeaderAccess* aAccess, TqmBaseTransaction* aTrans,
                   TqmStaticKeyBstarTreeIndexPath* aPath, PPqmByteArray aData, PqmByteArray aBuffer,
                   const TqmKeyIterator& aKeyIterator, const TqmRecordIterator& aRecIterator, void* aCookie,
                   const TqmRangeInfo& aRangeStart, const TqmRangeInfo& aRangeEnd,
                   TqmBaseFilterEngine* aFilter, TqmBaseFilterEngine* aKeyFilter, bool aForward,
                   int32_t aGroupFields);
    // Past the keys that follow the path's key in the walk's direction and equal it in the first
    // aFieldCount key fields: the path is left in the crack before the first key that differs (after
    // it, backwards), so the walk's next step lands there. The rest of the path's leaf is searched
    // first, galloping from the path (a short run costs a few comparisons); a run that reaches the
    // leaf's edge is passed by a descent from the root.
    void SkipEqualKeys(TqmBaseIndexHeaderAccess* aAccess, TqmBaseTransaction* aTrans,
                       TqmStaticKeyBstarTreeIndexPath* aPath, int32_t aFieldCount, bool aForward);
    // The rest-of-leaf part of SkipEqualKeys; False when the leaf's memo is stale or the run reaches
    // the leaf's edge.
    bool SkipEqualKeysInLeaf(TqmBaseTransaction* aTrans, TqmStaticKeyBstarTreeIndexPath* aPath,
                             int32_t aFieldCount, bool aForward);
    uint32_t RecNoGetWalk(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath,
                          const TqmRangeInfo& aRangeStart, const TqmRangeInfo& aRangeEnd,
                          TqmBaseFilterEngine* aFilter, TqmBaseFilterEngine* aKeyFilter, uint32_t& aRecNo,
                          bool aForward);
    uint32_t RecNoSetWalk(TqmBaseTransaction* aTrans, uint32_t aRecNo, TqmBaseIndexPath* aPath,
                          const TqmRangeInfo& aRangeStart, const TqmRangeInfo& aRangeEnd,
                          TqmBaseFilterEngine* aFilter, TqmBaseFilterEngine* aKeyFilter, bool aForward);
    void Trace(TqmBaseIndexHeaderAccess* aAccess, const uint8_t* aKey, int64_t aRefNr, TqmBstarTrace& aTrace);

    TqmBaseRecordEngine* ieRecordEngine;
    // The key engine's key length, read once: every leaf entry written copies that many bytes.
    uint32_t ieKeyLength;
    uint32_t ieDescKeyLength;
    bool ieAddKeyRefsToKeys;
    uint32_t ieNodeKeyLength;
    uint32_t ieSizeOfInternalNodeKeyPair;
    uint32_t ieSizeOfLeafNodeKeyPair;
    uint32_t ieMaxInternalNodeKeyCount;
    uint32_t ieMaxLeafNodeKeyCount;
    // The leaf of the last insert that appended to a leaf, with its change counter then (0: none).
    TqmBlockNumber ieAppendLeaf = 0;
    uint64_t ieAppendCounter = 0;
    // The transaction (with its LSN) and level that changed that leaf: compared only, never followed.
    TqmBaseTransaction* ieAppendTrans = nullptr;
    TqmLSN ieAppendTransLSN = 0;
    TqmBaseTransactionLevel* ieAppendLevel = nullptr;
    // The levels of the tree, leaf included, as the last insert found them (0: not known).
    int32_t ieHeight = 0;
    // The index file's take-back count the hints above were noted at.
    uint64_t ieHintTakeBacks = 0;
    // The root and block count a walk last read while its transaction saw the file's committed blocks,
    // with the file's stamp taken before the read: a statement's fresh path in a new transaction takes
    // them from here while the stamp stands. Read and written under the buffer manager's padlock.
    struct TSharedRoot
    {
        const TqmBaseFile* File = nullptr;
        uint64_t FileChanges = 0;
        int32_t Root = -1;
        uint32_t UsedBlocks = 0;
    };
    TSharedRoot ieSharedRoot;
    // The internal nodes descents passed while their transactions saw the file's committed blocks, with
    // the stamps taken before the first of them was fetched: a statement's fresh path in a new
    // transaction goes down through them without a fetch while the stamps stand. Read and written under
    // the buffer manager's padlock.
    struct TSharedDescent
    {
        const TqmBaseFile* File = nullptr;
        uint64_t FileChanges = 0;
        uint64_t ImageMoves = 0;
        int32_t Count = 0;
        TqmBlockNumber Numbers[TqmBstarDescentMemo::cNodes] = {};
        const uint8_t* Images[TqmBstarDescentMemo::cNodes] = {};
    };
    TSharedDescent ieSharedDescent;
};

// The estimate of a range from the traces of its first and last key (levels 0 = root .. H = leaf):
// K keys, P pages, ML and MI the most keys of a leaf and an internal node. Within [0, K], never NaN.
uint32_t qmBstarEstimate(const TqmBstarTrace& aFirst, const TqmBstarTrace& aLast, uint32_t aKeyCount,
                         uint32_t aPageCount, uint32_t aMaxLeaf, uint32_t aMaxInternal);

// ---------------------------------------------------------------------------------------------------
// Bulk build (qmseIndexEngineStaticKeyBstarTreeBulkBuild.cpp)
//
// Keys are collected in 4 MB scratch blocks of the buffer manager as slots of the key and, in the last
// 8 bytes, the reference number; each block is sorted once, the blocks are merged in runs, and the
// keys stream in order into the tree builder, which writes leaves and internal nodes once, left to
// right, about 80 % full, and finds duplicate keys on the way (9729, operation "BulkCreate").

class TqmStaticKeyBstarTreeIndexBulkBuilder;

class TqmKeyContainer : public TqmObject
{
  public:
    // A 4 MB scratch block, locked.
    explicit TqmKeyContainer(TqmStaticKeyBstarTreeIndexBulkBuilder* aBulkIndexer);
    ~TqmKeyContainer() override;
    virtual bool NeedsSorting() const { return true; }

    uint32_t KeyCount() const { return kcKeyCount; }
    uint8_t* kcGetKey(uint32_t aIndex) const;
    int64_t kcGetRefNr(uint32_t aIndex) const;
    // The next slot to fill (taken by Commit); nil when the container is full.
    uint8_t* NextSlot();
    void Commit();
    void InsertMergedKey(const uint8_t* aSlot);
    void Lock();
    void Unlock();
    // Sorted (when it needs it), its first and last slots copied, unlocked until a merge reads it.
    void Finish();

    std::vector<uint8_t> kcFirstKey, kcLastKey;
    uint32_t kcCurrent = 0; // the next slot to read during a merge

  private:
    TqmStaticKeyBstarTreeIndexBulkBuilder* kcBulkIndexer;
    TqmScratchBlockHandle kcScratchHandle;
    uint8_t* kcScratchPointer = nullptr;
    uint32_t kcKeyCount = 0;
    // Every committed key so far follows the one before it.
    bool kcAscending = true;
    // The sort prefix of the last committed key (keys with one).
    uint64_t kcLastPrefix = 0;
};

// Receives its keys in order from a merge.
class TqmPreSortedKeyContainer : public TqmKeyContainer
{
  public:
    using TqmKeyContainer::TqmKeyContainer;
    bool NeedsSorting() const override { return false; }
};

// Writes a tree from keys that arrive in ascending order. The plan is made first: how many leaves and,
// level by level, internal nodes, each taking its share of the keys (or children) below it, so that
// every node but the root holds at least the fill a delete keeps.
class TqmTreeBuilder : public TqmObject
{
  public:
    TqmTreeBuilder(TqmStaticKeyBstarTreeIndexBulkBuilder* aBulkIndexer, TqmBaseTransaction* aTrans);
    ~TqmTreeBuilder() override;
    void InsertKey(const uint8_t* aSlot);
    void Finalize();

    uint32_t LeafNodeKeyCount() const { return tbLeafNodeKeyCount; }
    uint32_t InternalNodeKeyCount() const { return tbInternalNodeKeyCount; }
    uint32_t LeafNodeFirstKey() const { return tbLeafNodeFirstKey; }

  private:
    // One level of the tree being written: Items (keys of the leaves; children of internal nodes)
    // shared among Nodes nodes, node j taking floor((j + 1) Items / Nodes) - floor(j Items / Nodes).
    struct Level
    {
        uint64_t Items = 0, Nodes = 0;
        uint64_t Node = 0;  // the node being filled
        uint64_t Taken = 0; // items it holds
        PqmBlock Block = nullptr;
        TqmReleaseMethod Release;
        TqmBlockNumber Number = 0;
        uint64_t Share() const { return (Node + 1) * Items / Nodes - Node * Items / Nodes; }
    };
    void StartLeaf();
    void InsertSeparator(size_t aLevel, const uint8_t* aSeparator, TqmBlockNumber aLeft,
                         TqmBlockNumber aRight);
    void StartInternal(size_t aLevel, TqmBlockNumber aFirstChild);

    TqmStaticKeyBstarTreeIndexBulkBuilder* tbBulkIndexer;
    TqmStaticKeyBstarTreeIndexEngine* tbIndexEngine;
    TqmBaseIndexHeaderAccess* tbIndexHeaderAccess;
    uint32_t tbInternalNodeKeyCount, tbLeafNodeKeyCount, tbLeafNodeFirstKey;
    Level tbLeaves;
    uint64_t tbLeafShare = 0; // the share of the leaf being filled
    std::vector<Level> tbCurrentInternal;
};

// A slot of a container in a sort: its key's sort prefix and its place.
struct TqmSortEntry
{
    uint64_t Prefix;
    uint32_t Index;
};

class TqmStaticKeyBstarTreeIndexBulkBuilder : public TqmBaseIndexBulkBuilder
{
  public:
    TqmStaticKeyBstarTreeIndexBulkBuilder(TqmBaseTransaction* aTrans, TqmBaseIndexEngine* aIndexEngine);
    ~TqmStaticKeyBstarTreeIndexBulkBuilder() override;
    uint32_t InsertKey(int64_t aRefNr, const uint8_t* aRecord, TqmBaseTransaction* aTrans) override;
    // 0, or raises (a duplicate key: 9729 "BulkCreate"); the containers are freed either way.
    uint32_t Finalize(TqmBaseTransaction* aTrans) override;

    uint32_t SlotLength() const { return bsibbKeyLength; }
    uint32_t KeysPerContainer() const { return bsibbKeysPerContainer; }
    // -1, 0, 1 in index order; equal keys that may not be stored twice raise the key violation.
    int32_t CompareSlots(const uint8_t* aSlot1, const uint8_t* aSlot2);
    TqmBufferManager* BufferManager() const { return bsibbBufferManager; }

  private:
    friend class TqmTreeBuilder;
    friend class TqmKeyContainer;

    TqmKeyContainer* NewContainer(bool aPreSorted);
    // An empty container is dropped, another one finished.
    void FinishContainer(TqmKeyContainer* aContainer);
    void DropContainer(TqmKeyContainer* aContainer);
    void FreeContainers();
    void SortContainer(uint8_t* aSlots, uint32_t aCount);
    // Keys with a sort prefix: a radix sort of the prefixes, whole keys compared only where they tie.
    void SortByPrefix(uint8_t* aSlots, uint32_t aCount);
    void QuickSort(uint8_t* aSlots, uint32_t aCount);
    // Merges runs into the tree builder (when there is one) or into new pre-sorted containers, which
    // are answered; the containers read are freed.
    std::vector<TqmKeyContainer*> Merge(std::vector<std::vector<TqmKeyContainer*>> aRuns);
    void PassOn(const uint8_t* aSlot, std::vector<TqmKeyContainer*>& aOut);
    // One run of containers, whose keys follow each other, into the tree builder; the containers go.
    void StreamRun(std::vector<TqmKeyContainer*>& aRun);

    TqmBufferManager* bsibbBufferManager;
    TqmStaticKeyBstarTreeIndexEngine* bsibbIndexEngine;
    // The container keys go to; every container alive, in creation order.
    TqmKeyContainer* bsibbhCurrentContainer = nullptr;
    std::vector<TqmKeyContainer*> bsibbContainers;
    uint32_t bsibbKeyLength;
    uint32_t bsibbKeysPerContainer;
    uint64_t bsibbTotalKeyCount = 0;
    bool bsibbPrefixed;
    TqmTreeBuilder* bsibbTreeBuilder = nullptr;
    // The sort's buffers, kept from container to container.
    std::vector<TqmSortEntry> bsibbSortEntries, bsibbSortSpare;
    std::vector<uint8_t> bsibbSortSlots;
};

// The engine under "sy3fPpxucqv" in the index family (storage start and stop).
void qmRegisterStaticKeyBstarTreeIndexEngine();
void qmUnregisterStaticKeyBstarTreeIndexEngine();

} // namespace qm
