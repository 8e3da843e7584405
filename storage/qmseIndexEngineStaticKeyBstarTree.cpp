/*
 * Stores an index as a tree of blocks: internal nodes route a key by separators, and the leaves
 * hold the entries in key order and are linked both ways. A lookup walks from the header's root to
 * a leaf and leaves in the caller's path the leaf, slot, change counter and LSN, by which later
 * steps tell whether that leaf is unchanged. Inserts and deletes record the nodes they pass,
 * change the leaf first and then carry splits, merges and new separators back up that chain. Root,
 * key count and page count live in the index header, which inserts and deletes open before they
 * touch a node.
 */
#include "storage/qmseIndexEngineStaticKeyBstarTree.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdFilterEngine.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "storage/qmseIndexBase.h"
#include "storage/qmsrTimeoutHandling.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

namespace qm
{

// The class info carries the factory and the descriptor check as function pointers, so both can be
// reached from the class before any engine object exists.
QM_CLASS_INFO_AS(TqmStaticKeyBstarTreeIndexEngine, TqmBaseIndexEngine::StaticClass(),
                 TqmBaseIndexEngine::TClassInfo, &TqmStaticKeyBstarTreeIndexEngine::Make,
                 &TqmStaticKeyBstarTreeIndexEngine::ValidateDescriptor)
QM_CLASS_INFO(TqmStaticKeyBstarTreeIndexPath, TqmBaseIndexPath)

using bstar::Count;
using bstar::First;
using bstar::IsLeaf;
using bstar::SetWindow;

namespace
{

constexpr uint32_t cErrCorruptFile = 8962;
// Deeper trees than this are damage: 64 KB blocks of 4 keys hold more than 2^32 keys in 16 levels.
constexpr int32_t cMaxLevels = 32;

// Actions for which SearchSlots goes on to the left after a hit: with equal keys in slots 3, 4 and
// 5 they end on 3. For skaGreater that is just the start; Search then steps over the equal keys.
bool LeftMost(TqmSearchKeyAction a)
{
    return a == skaEqualFirst || a == skaGreaterEqual || a == skaGreater;
}

// The mirror image: with equal keys in slots 3, 4 and 5 these actions end on 5.
bool RightMost(TqmSearchKeyAction a)
{
    return a == skaEqualLast || a == skaSmallerEqual || a == skaSmaller;
}

// Actions that have an answer even when no key equals the one sought: with keys 10 and 20, a
// search for 15 moves on to 20. In an empty tree FindKey puts such a path at the end of the index
// and returns true.
bool StepsForwardWhenMissing(TqmSearchKeyAction a)
{
    return a == skaGreaterEqual || a == skaGreater || a == skaAnyGreaterEqual || a == skaAnyGreater;
}

// The same towards smaller keys: a search for 15 between 10 and 20 moves back to 10, and in an
// empty tree the path goes to the start.
bool StepsBackwardWhenMissing(TqmSearchKeyAction a)
{
    return a == skaSmallerEqual || a == skaSmaller || a == skaAnySmallerEqual || a == skaAnySmaller;
}

// The release of a leaf read from a descent memo: it was held by the padlock, not by a reference.
void UnlockPadlock(void* aManager, PqmBlock&)
{
    static_cast<TqmBufferManager*>(aManager)->Unlock();
}

uint16_t RandomSeed()
{
    // One generator for each thread, so that drawing a number takes no lock. The remainder keeps
    // the result between 0 and 65534.
    thread_local std::mt19937 random{std::random_device{}()};
    return uint16_t(random() % 65535);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// The blocks one insert or delete touches, each fetched once (for modification when asked) and all
// released when the operation ends.

class TqmBstarNodeSet
{
  public:
    TqmBstarNodeSet(TqmStaticKeyBstarTreeIndexEngine& aEngine, TqmBaseIndexHeaderAccess* aAccess)
        : fEngine(aEngine), fAccess(aAccess)
    {
    }
    // Runs on each way out of an operation, exceptions included, so code that works on the set may
    // throw at any point without handing its blocks back first.
    ~TqmBstarNodeSet()
    {
        for (size_t i = 0; i < fCount; ++i)
            At(i).Release.Release(At(i).Block);
    }
    // A copy would release the same blocks a second time.
    TqmBstarNodeSet(const TqmBstarNodeSet&) = delete;
    TqmBstarNodeSet& operator=(const TqmBstarNodeSet&) = delete;

    // Looks a block up by number before it fetches it. A block held clean and now wanted for
    // modification is released and fetched again, so a caller has to go on with the pointer
    // returned here and drop the one it had, as ShiftIntoLeftSibling does for the left leaf and
    // the parent.
    PqmBlock Get(TqmBlockNumber aNumber, bool aMarkDirty)
    {
        for (size_t i = 0; i < fCount; ++i)
            if (Entry& e = At(i); e.Number == aNumber)
            {
                // A block already fetched for modification serves both kinds of request. Fetching
                // it again would raise its change counter a second time within one operation.
                if (e.Dirty || !aMarkDirty) return e.Block;
                e.Release.Release(e.Block);
                e.Block = fEngine.ReadNode(fAccess, aNumber, true, e.Release);
                e.Dirty = true;
                return e.Block;
            }
        Entry e{aNumber, nullptr, {}, aMarkDirty};
        // The entry joins the set after the fetch has succeeded: if ReadNode throws, the set holds
        // no half-filled entry for the destructor to release.
        e.Block = fEngine.ReadNode(fAccess, aNumber, aMarkDirty, e.Release);
        return Push(e).Block;
    }
    // A block fetched for modification by the caller, held and released as the others.
    PqmBlock Adopt(TqmBlockNumber aNumber, TqmBlockHolder& aHolder)
    {
        PqmBlock block = Push(Entry{aNumber, aHolder.Block, aHolder.Release, true}).Block;
        // Ownership has passed to the set. The holder is emptied so that the block is released
        // once.
        aHolder.Block = nullptr;
        aHolder.Release = {};
        return block;
    }
    std::pair<TqmBlockNumber, PqmBlock> New(bool aLeaf)
    {
        Entry e{0, nullptr, {}, true};
        e.Block = fEngine.NewNode(fAccess, aLeaf, e.Release);
        // The number is known once the block has been allocated, so it is read from the block
        // itself.
        e.Number = qmBlockNumberOf(e.Block);
        const Entry& held = Push(e);
        return {held.Number, held.Block};
    }
    void Free(TqmBlockNumber aNumber)
    {
        // FreeNode writes to the block, so it has to be held for modification even if the
        // operation had merely read it so far.
        PqmBlock block = Get(aNumber, true);
        fEngine.FreeNode(fAccess, block);
        for (size_t i = 0; i < fCount; ++i)
            if (At(i).Number == aNumber)
            {
                // The entry leaves the set together with the node, so that a later Get of the same
                // number cannot hand out the freed block.
                At(i).Release.Release(At(i).Block);
                for (size_t j = i + 1; j < fCount; ++j)
                    At(j - 1) = At(j);
                --fCount;
                // Entries from the ninth on live in the vector. Going from 9 entries to 8 drops
                // its one element; going from 8 to 7 finds it empty already, so nothing is popped.
                if (fCount >= cInline) fMore.pop_back();
                return;
            }
    }

  private:
    struct Entry
    {
        TqmBlockNumber Number;
        PqmBlock Block;
        TqmReleaseMethod Release;
        bool Dirty;
    };
    // Nearly every change touches a few nodes: those are held without an allocation.
    static constexpr size_t cInline = 8;
    Entry& At(size_t aIndex) { return aIndex < cInline ? fInline[aIndex] : fMore[aIndex - cInline]; }
    // The reference returned holds until the set changes again: a further push may move the
    // vector's storage, and Free shifts the entries. Block pointers copied out of an entry do not
    // move with it.
    Entry& Push(const Entry& aEntry)
    {
        if (fCount < cInline)
            fInline[fCount] = aEntry;
        else
            fMore.push_back(aEntry);
        return At(fCount++);
    }
    TqmStaticKeyBstarTreeIndexEngine& fEngine;
    TqmBaseIndexHeaderAccess* fAccess;
    size_t fCount = 0;
    Entry fInline[cInline];
    std::vector<Entry> fMore;
};

// The internal nodes an insert's descent passed and the pointers it followed, root first.
struct TqmBstarChain
{
    struct Step
    {
        TqmBlockNumber Node;
        int32_t Slot;
    };
    // A fixed array is enough because DescendToChange raises a damage error at level 32, before it
    // would write a step past the last element.
    Step Steps[cMaxLevels];
    int32_t Count = 0;
};

// ---------------------------------------------------------------------------------------------------
// Engine, path and geometry

void TqmStaticKeyBstarTreeIndexPath::Clear()
{
    TqmBaseIndexPath::Clear();
    // Page 0 marks a path that stands on no leaf: ValidatePath does not try to read it.
    bpipPage = 0;
    bpipItem = 0;
    bpipIdentCounter = 0;
    bpipLSN = 0;
}

// A source of this class hands over its leaf position with the counter and LSN that vouch for it;
// the four belong together, since the slot means nothing for a leaf in another state. From a
// source of another class just the base part is taken. The memos are not copied here.
void TqmStaticKeyBstarTreeIndexPath::Assign(TqmBaseIndexPath* aSource)
{
    AssignBase(aSource);
    // A change saves the cursor's path in a spare of its own class before every row.
    auto* source = aSource && aSource->ClassType() == StaticClass()
                       ? static_cast<TqmStaticKeyBstarTreeIndexPath*>(aSource)
                       : dynamic_cast<TqmStaticKeyBstarTreeIndexPath*>(aSource);
    if (source)
    {
        bpipPage = source->bpipPage;
        bpipItem = source->bpipItem;
        bpipIdentCounter = source->bpipIdentCounter;
        bpipLSN = source->bpipLSN;
    }
}

namespace
{

// Length of a key as stored in a node: up to 32 bytes it stays as it is, longer keys are rounded
// up to a multiple of 4. A key of 30 bytes takes 30, one of 33 takes 36, one of 36 stays 36. The
// constructor and ValidateDescriptor both use this, so that they agree on the geometry.
uint32_t DescKeyLengthOf(uint32_t aKeyLen)
{
    return aKeyLen > 32 ? (aKeyLen + 3) & ~3u : aKeyLen;
}

} // namespace

TqmStaticKeyBstarTreeIndexEngine::TqmStaticKeyBstarTreeIndexEngine(TqmBaseIndicesEngine* aIndicesEngine,
                                                                   TqmIndexDescriptor* aDescriptor,
                                                                   TqmBaseKeyEngine* aKeyEngine)
    : TqmBaseIndexEngine(aIndicesEngine, aDescriptor, aKeyEngine),
      ieRecordEngine(aIndicesEngine->RecordEngine())
{
    ieKeyLength = aKeyEngine->KeyLength();
    ieDescKeyLength = DescKeyLengthOf(ieKeyLength);
    // Where keys may repeat, the reference number becomes part of the order and goes into the
    // separators too, which makes each entry distinct. Keys that are reference numbers themselves
    // need no such addition.
    ieAddKeyRefsToKeys = bieDups && !bieKeysAreRefs;
    ieNodeKeyLength = ieDescKeyLength + (ieAddKeyRefsToKeys ? 8 : 0);
    // A pair is a separator and the 4-byte pointer to the child behind it.
    ieSizeOfInternalNodeKeyPair = ieNodeKeyLength + 4;
    ieSizeOfLeafNodeKeyPair = ieDescKeyLength + (bieKeysAreRefs ? 0 : 8);
    const uint32_t usable = bieIndexFile->fiBlockSizeBytes();
    // An internal node has one pointer more than it has keys, hence 44 bytes off here and 40 for a
    // leaf. With 4096-byte blocks and 8-byte keys that may repeat, an internal pair takes 20 bytes
    // and a leaf entry 16: (4096 - 44) / 20 gives 202 separators and (4096 - 40) / 16 gives 253
    // entries. Blocks smaller than the header part count as holding none, since the unsigned
    // subtraction would wrap.
    ieMaxInternalNodeKeyCount = usable > 44 ? (usable - 44) / ieSizeOfInternalNodeKeyPair : 0;
    ieMaxLeafNodeKeyCount = usable > 40 ? (usable - 40) / ieSizeOfLeafNodeKeyPair : 0;
    // A file whose blocks are too small for the index (the dictionary's check raises its size).
    if (ieMaxInternalNodeKeyCount < 4 || ieMaxLeafNodeKeyCount < 3)
        throw EqmStaticKeyBstarTreeIndexEngineException(qmMaxKeySizeErrorCode,
                                                        u"Maximum key size has been exceeded. Index: #%d %s",
                                                        {bieIndexNumber, bieIndexName});
}

TqmBaseIndexEngine* TqmStaticKeyBstarTreeIndexEngine::Make(TqmBaseIndicesEngine* aIndicesEngine,
                                                           TqmIndexDescriptor* aDescriptor,
                                                           TqmBaseKeyEngine* aKeyEngine)
{
    return qmNew<TqmStaticKeyBstarTreeIndexEngine>(aIndicesEngine, aDescriptor, aKeyEngine);
}

// Works out from the descriptor alone whether the index file's blocks can hold the least number of
// keys the constructor insists on, and has the block size raised if they cannot. The sums repeat
// the constructor's geometry, so a change to a node's layout has to be made in both places.
void TqmStaticKeyBstarTreeIndexEngine::ValidateDescriptor(TqmIndexDescriptor* aDescriptor)
{
    TqmBaseIndexEngine::ValidateDescriptor(aDescriptor);
    TqmBaseKeyDescriptor* key = aDescriptor->KeyDescriptor();
    const int64_t k = DescKeyLengthOf(uint32_t(key->KeyLen()));
    const bool refs = dynamic_cast<TqmRefKeyDescriptor*>(key) != nullptr;
    const bool dups =
        aDescriptor->Dups() == idAll || (aDescriptor->Dups() == idNull && key->CanContainNulls());
    const int64_t r = dups && !refs ? 1 : 0, q = refs ? 0 : 1;
    // At least 4 separators in an internal node and 3 entries in a leaf. For an 8-byte key that
    // may repeat and is not a reference, that is 4 * (8 + 8 + 4) + 44 = 124 against 3 * (8 + 8) +
    // 40 = 88, so 124 bytes are needed.
    const int64_t need = std::max(4 * (k + 8 * r + 4) + 44, 3 * (k + 8 * q) + 40);
    TqmDataDictionary* dictionary = qmSubEngineDataDictionary(aDescriptor);
    TqmFileDescriptor* file = aDescriptor->IndexFile();
    // Without a dictionary or an index file there is no block size to raise; the constructor still
    // makes its own check.
    if (!dictionary || !file) return;
    if (!qmRaiseBlockSizeFor(dictionary, file, need))
        throw EqmStaticKeyBstarTreeIndexEngineException(qmMaxKeySizeErrorCode,
                                                        u"Maximum key size has been exceeded. Index: #%d %s",
                                                        {aDescriptor->Number(), aDescriptor->Name()});
}

TqmBaseIndexPath* TqmStaticKeyBstarTreeIndexEngine::CreateIndexPath()
{
    return qmNew<TqmStaticKeyBstarTreeIndexPath>(this);
}

TqmBaseBulkBuilder* TqmStaticKeyBstarTreeIndexEngine::CreateBulkBuilder(TqmBaseTransaction* aTrans)
{
    return qmNew<TqmStaticKeyBstarTreeIndexBulkBuilder>(aTrans, this);
}

// Null stands for no path as well as for a path of another index. InsertKey and DeleteKey then
// simply leave no position behind, while FindKey, MoveKey and ValidateIndexPath treat it as a
// broken precondition. The engine comparison comes before the cast, because a path of another
// engine may be of another class.
TqmStaticKeyBstarTreeIndexPath* TqmStaticKeyBstarTreeIndexEngine::OwnPath(TqmBaseIndexPath* aPath) const
{
    if (!aPath || aPath->IndexEngine() != this) return nullptr;
    return static_cast<TqmStaticKeyBstarTreeIndexPath*>(aPath);
}

void TqmStaticKeyBstarTreeIndexEngine::GetKeyCount(TqmBaseTransaction* aTrans, uint32_t& aCount)
{
    // The header keeps the count up to date with each insert and delete, so no leaf is visited.
    TqmIndexHeaderHolder access(this, aTrans, false, false);
    aCount = access->IndexKeyCount();
}

// ---------------------------------------------------------------------------------------------------
// Nodes

void TqmStaticKeyBstarTreeIndexEngine::RaiseDamaged(TqmBlockNumber aNumber, const char16_t* aWhat)
{
    // Does not return. Callers go on to use the value they have just tested, without an else
    // branch.
    throw EqmStaticKeyBstarTreeIndexEngineException(
        cErrCorruptFile, u"Index block %d of file \"%s\" is damaged: %s (index \"%s\")",
        {int64_t(aNumber), bieIndexFile->fiName(), std::u16string(aWhat), bieIndexName});
}

PqmBlock TqmStaticKeyBstarTreeIndexEngine::ReadNode(TqmBaseIndexHeaderAccess* aAccess, TqmBlockNumber aNumber,
                                                    bool aMarkDirty, TqmReleaseMethod& aRelease)
{
    // This read checks signature, number and owner, and raises the change counter when the block
    // is fetched for modification. What follows checks the node's own bounds, so that the searches
    // can index its slots without testing them again.
    PqmBlock node = aAccess->ReadIndexBlock(aNumber, bseID, aMarkDirty, aRelease);
    const int32_t first = First(node), count = Count(node);
    const char16_t* fault = nullptr;
    if (node[qmbnType] == qmibtLeaf)
    {
        // A leaf's entries fill a window that may start anywhere in the node: with room for 10, a
        // window starting at slot 5 with 7 entries would end at 12 and is refused. The cast turns
        // a negative sum into a huge number, which fails the same test.
        if (uint32_t(first + count) > ieMaxLeafNodeKeyCount) fault = u"its keys lie outside the node";
    }
    else if (node[qmbnType] == qmibtInternal)
    {
        // Internal nodes have no sliding window: their keys start at slot 0, and with fewer than
        // one key there would be nothing to choose a child by.
        if (first != 0 || count < 1 || uint32_t(count) > ieMaxInternalNodeKeyCount)
            fault = u"its key count is out of range";
    }
    else
        fault = u"it is not a node";
    if (fault)
    {
        // The caller gets no node from a throw, so the pin goes back before the error is raised.
        aRelease.Release(node);
        RaiseDamaged(aNumber, fault);
    }
    return node;
}

TqmBlockNumber TqmStaticKeyBstarTreeIndexEngine::Link(TqmBaseIndexHeaderAccess* aAccess, const uint8_t* aNode,
                                                      size_t aOffset)
{
    const int32_t link = qmGetInteger(aNode, aOffset);
    // No link is a valid answer here. For the chain of leaves it means the end; the callers that
    // follow a child pointer raise an error for it themselves.
    if (link == qmbnNone) return TqmBlockNumber(qmbnNone);
    if (link < 0 || !aAccess->ValidBlock(TqmBlockNumber(link)))
        RaiseDamaged(qmBlockNumberOf(aNode), u"it links to a block outside the file");
    return TqmBlockNumber(link);
}

// Allocates a block and makes an empty node of it, with no entries and no links, and counts it in
// the header. The caller fills in the entries and the window and links the node into the tree. The
// block is returned pinned, with its release in aRelease.
PqmBlock TqmStaticKeyBstarTreeIndexEngine::NewNode(TqmBaseIndexHeaderAccess* aAccess, bool aLeaf,
                                                   TqmReleaseMethod& aRelease)
{
    TqmBaseTransaction* trans = aAccess->Trans();
    PqmBlock node = aAccess->FileHeader()->GetNewBlock(trans, bseID, aRelease);
    const TqmBlockNumber number = qmBlockNumberOf(node);
    // A new block's body comes zeroed within a transaction.
    if (!trans)
        std::memset(node + qmBlockHeaderSize, 0, bieIndexFile->fiBlockSizeBytes() - qmBlockHeaderSize);
    qmPutCardinal(node, 0, qmSigIndexBlock);
    qmPutCardinal(node, 4, number);
    // A block used again gets a counter no path can have recorded for its old node.
    const uint64_t seed = uint64_t(RandomSeed()) << 48 | uint64_t(uint16_t(trans ? trans->LSN() : 0)) << 32;
    // With a random part of 3 and an LSN whose low 16 bits are 5, the upper half of the counter is
    // 0x00030005 and the lower half starts at 0. Fetches for modification count up the lower half;
    // the upper half identifies this use of the block, and ValidatePath compares it for that.
    qmPutInt64(node, qmibChangeCounter, int64_t(seed));
    qmPutInteger(node, qmbnPrev, qmbnNone);
    qmPutInteger(node, qmbnNext, qmbnNone);
    node[qmbnType] = aLeaf ? qmibtLeaf : qmibtInternal;
    // Just the low byte of the index number is kept, which is why the tests of this byte cast the
    // number in the same way: index 300 is marked 44.
    node[qmbnIndex] = uint8_t(bieIndexNumber);
    try
    {
        aAccess->SetIndexPageCount(aAccess->IndexPageCount() + 1);
    }
    catch (...)
    {
        // The header's block may fail to load (an I/O error of the temporary store): the caller never
        // gets the node, so its pin goes here.
        aRelease.Release(node);
        throw;
    }
    return node;
}

void TqmStaticKeyBstarTreeIndexEngine::FreeNode(TqmBaseIndexHeaderAccess* aAccess, PqmBlock aNode)
{
    // No insert may take the freed block for the leaf it appended to (fetched for modification at once,
    // a freed block would get an image again).
    if (qmBlockNumberOf(aNode) == ieAppendLeaf) ieAppendLeaf = 0;
    // No path may take the freed block for the node it was.
    qmPutCardinal(aNode, 0, 0);
    // With signature and type wiped before the block is given back, the tests on remembered or
    // recorded leaves refuse it even while its other bytes are still those of the old node.
    aNode[qmbnType] = 0;
    aAccess->FileHeader()->DeleteBlock(aAccess->Trans(), aNode);
    const uint32_t pages = aAccess->IndexPageCount();
    // The count is unsigned: taking one from 0 would wrap to a huge number, so it stops at 0.
    aAccess->SetIndexPageCount(pages > 0 ? pages - 1 : 0);
}

void TqmStaticKeyBstarTreeIndexEngine::PutLeafEntry(uint8_t* aNode, int32_t aSlot, const uint8_t* aKey,
                                                    int64_t aRefNr) const
{
    uint8_t* slot = aNode + LeafSlot(aSlot);
    std::memcpy(slot, aKey, ieKeyLength);
    // The key is the reference number, so the slot holds nothing besides it.
    if (bieKeysAreRefs) return;
    // The bytes between the real and the stored length are cleared, so that no remains of an older
    // entry stay in the slot. A 33-byte key gets three zero bytes and its reference number at
    // offset 36.
    std::memset(slot + ieKeyLength, 0, ieDescKeyLength - ieKeyLength);
    qmPutInt64(slot, ieDescKeyLength, aRefNr);
}

// Negative when the key comes before the entry, positive when after, 0 when equal. The reference
// numbers break ties where aWithRef asks for it. They are compared and not subtracted, because the
// difference of two 64-bit numbers need not fit the 32-bit result.
int32_t TqmStaticKeyBstarTreeIndexEngine::CompareEntry(const uint8_t* aKey, int64_t aRefNr,
                                                       const uint8_t* aEntry, int64_t aEntryRef,
                                                       bool aWithRef) const
{
    const int32_t c = bieKeyEngine->CompareKey(aKey, aEntry, 0, 0);
    if (c != 0 || !aWithRef) return c;
    return aRefNr < aEntryRef ? -1 : (aRefNr > aEntryRef ? 1 : 0);
}

// Binary search over the used slots of either kind of node; aOrder says how the key sought
// compares with an entry. A miss returns the slot the key belongs to. In an internal node that
// slot is also the pointer to follow: with separators 10, 20, 30 a search for 15 ends at slot 1,
// and pointer 1 leads to the keys above 10 up to 20. A hit on 20 gives slot 1 as well, which is
// right because a separator equals the largest key below the pointer of its own number.
template <class TOrder>
TqmStaticKeyBstarTreeIndexEngine::TFound
TqmStaticKeyBstarTreeIndexEngine::SearchSlots(const uint8_t* aNode, int64_t aRefNr, TSearch aMode,
                                              TqmSearchKeyAction aAction, TOrder aOrder) const
{
    const bool leaf = IsLeaf(aNode);
    int32_t low = leaf ? First(aNode) : 0;
    // With no entries high lies below low, the loop does not run, and the answer is a miss at the
    // first slot.
    int32_t high = low + Count(aNode) - 1;
    const uint8_t* const base = aNode + (leaf ? LeafSlot(0) : InternalKey(0));
    const uint32_t stride = leaf ? ieSizeOfLeafNodeKeyPair : ieSizeOfInternalNodeKeyPair;
    const bool plain = aMode == TSearch::Plain || aMode == TSearch::Action;
    int32_t hit = -1;
    while (low <= high)
    {
        const int32_t mid = (low + high) / 2;
        const uint8_t* entry = base + uint32_t(mid) * stride;
        int32_t c = aOrder(entry);
        if (c == 0 && !plain)
        {
            // In this mode equal keys without null count as the same key whatever their reference
            // numbers are, while keys with null are told apart by the reference number. That gives
            // an index that refuses duplicates except among null keys.
            if (aMode == TSearch::NullsOnly && !bieKeyEngine->KeyContainsNulls(entry)) return {true, mid};
            const int64_t ref = leaf ? LeafRef(aNode, mid) : InternalRef(aNode, mid);
            c = aRefNr < ref ? -1 : (aRefNr > ref ? 1 : 0);
        }
        if (c == 0)
        {
            if (aMode != TSearch::Action) return {true, mid};
            // A hit is noted and the search goes on in the half that may hold a further equal key.
            // When the halves are used up, hit is the outermost equal slot on that side.
            hit = mid;
            if (LeftMost(aAction))
                high = mid - 1;
            else if (RightMost(aAction))
                low = mid + 1;
            else
                return {true, mid};
        }
        else if (c < 0)
            high = mid - 1;
        else
            low = mid + 1;
    }
    if (hit >= 0) return {true, hit};
    return {false, low};
}

// The same search with a comparison that first looks at an integer of aBytes bytes taken from the
// key. Different integers settle the order at once; equal ones mean equal keys just where the
// ordinal decides and neither key is null. In the remaining cases the full comparison has the last
// word.
template <int32_t aBytes, class TCompare>
TqmStaticKeyBstarTreeIndexEngine::TFound
TqmStaticKeyBstarTreeIndexEngine::SearchByOrdinal(const uint8_t* aNode, const uint8_t* aKey, int64_t aRefNr,
                                                  TSearch aMode, TqmSearchKeyAction aAction,
                                                  TCompare aCompare) const
{
    // A copy the stored keys cannot alias: it stays in registers.
    const TqmKeyOrdinal ordinal = bieKeyEngine->Ordinal();
    const uint64_t prefix = ordinal.OfWidth<aBytes>(aKey);
    const bool decides = ordinal.Decides && !ordinal.IsNull(aKey);
    return SearchSlots(aNode, aRefNr, aMode, aAction,
                       [&](const uint8_t* aEntry) -> int32_t
                       {
                           const uint64_t other = ordinal.OfWidth<aBytes>(aEntry);
                           if (prefix != other) return prefix < other ? -1 : 1;
                           if (decides && !ordinal.IsNull(aEntry)) return 0;
                           return aCompare(aEntry);
                       });
}

// Finds a whole integer key by looking at ordinals alone. It returns false when the slot reached
// holds a null key with the same ordinal, which the ordinal cannot tell from a real value;
// SearchNode then falls back on the general search.
template <int32_t aBytes>
bool TqmStaticKeyBstarTreeIndexEngine::SearchOneInteger(const uint8_t* aNode, const uint8_t* aKey,
                                                        TFound& aFound) const
{
    // A copy the stored keys cannot alias: it stays in registers.
    const TqmKeyOrdinal ordinal = bieKeyEngine->Ordinal();
    const uint64_t prefix = ordinal.OfWidth<aBytes>(aKey);
    // Keys without duplicates (but null ones): the first slot whose ordinal is not below the key's is
    // the key's slot or, where no key equals it, the slot it belongs to.
    const bool leaf = IsLeaf(aNode);
    const int32_t first = leaf ? First(aNode) : 0, end = first + Count(aNode);
    const uint8_t* const base = aNode + (leaf ? LeafSlot(0) : InternalKey(0));
    const uint32_t stride = leaf ? ieSizeOfLeafNodeKeyPair : ieSizeOfInternalNodeKeyPair;
    auto below = [&](int32_t aSlot)
    { return ordinal.OfWidth<aBytes>(base + uint32_t(aSlot) * stride) < prefix; };
    int32_t low = first;
    // With no slot or one there are no two edge keys to measure between, so the answer is read off
    // directly: the end if the one key is smaller, else the first slot.
    if (end - first < 2)
        low = end > first && below(first) ? end : first;
    else if (below(first))
    {
        const uint64_t lowest = ordinal.OfWidth<aBytes>(base + uint32_t(first) * stride);
        const uint64_t highest = ordinal.OfWidth<aBytes>(base + uint32_t(end - 1) * stride);
        if (highest < prefix)
            low = end;
        else
        {
            // The answer lies in (first, end - 1]. Numbers of a column are often near evenly spread
            // over a node: the slot the key's place between the edge keys points to is tried first,
            // and the bounds gallop out from it, so a good guess costs a few comparisons in one or two
            // cache lines and a bad one at most about twice a binary search.
            int32_t high = end - 1;
            low = first + 1;
            // Here lowest < key <= highest, so the divisor is not zero and the share lies between
            // 0 and 1. With the keys 0, 10, ... 990 in slots 0 to 99, a search for 505 gives 505 /
            // 990 * 99 = 50.5 and tries slot 50. That holds 500, which is below, slot 51 holds
            // 510, which is not, and the answer is a miss at slot 51.
            const double share = double(prefix - lowest) / double(highest - lowest);
            const int32_t guess = std::clamp(first + int32_t(share * double(end - 1 - first)), low, high);
            int32_t step = 1;
            if (below(guess))
            {
                // Slots before low are known to be below the key. The probes move ahead by 1, 2, 4
                // and so on: from guess 50 with the answer at 60 they try 51, 53, 57 and 65, after
                // which the answer lies in 58 to 65.
                low = guess + 1;
                while (low + step - 1 < high && below(low + step - 1))
                {
                    low += step;
                    step *= 2;
                }
                high = std::min(high, low + step - 1);
            }
            else
            {
                // The mirror image: high is a slot known not to be below the key, so it may be the
                // answer itself and stays in the range.
                high = guess;
                while (high - step >= low && !below(high - step))
                {
                    high -= step;
                    step *= 2;
                }
                low = std::max(low, high - step + 1);
            }
            // Both ways of galloping end with the answer in low to high, both included; this
            // halves what is left until one slot remains.
            while (low < high)
            {
                const int32_t mid = int32_t(uint32_t(low + high) / 2);
                if (below(mid))
                    low = mid + 1;
                else
                    high = mid;
            }
        }
    }
    const uint8_t* entry = base + uint32_t(low) * stride;
    // low may equal the end, where no entry is stored, so that test has to come first.
    if (low == end || ordinal.OfWidth<aBytes>(entry) != prefix)
        aFound = {false, low};
    else if (!ordinal.IsNull(entry))
        aFound = {true, low};
    else
        return false;
    return true;
}

// Chooses the quickest search that gives a correct answer. The integer search serves whole keys
// that can occur once, whose ordinal decides and which are not null; everything else, and the null
// entry it cannot judge, goes to the general search.
TqmStaticKeyBstarTreeIndexEngine::TFound
TqmStaticKeyBstarTreeIndexEngine::SearchNode(const uint8_t* aNode, const uint8_t* aKey, int64_t aRefNr,
                                             TSearch aMode, TqmSearchKeyAction aAction, int32_t aFieldCount,
                                             int32_t aPartialLen) const
{
    const TqmKeyOrdinal& ordinal = bieKeyEngine->Ordinal();
    if (aMode == TSearch::Plain && aPartialLen == 0 && ordinal.Decides && !ordinal.IsNull(aKey))
    {
        TFound found;
        switch (ordinal.Bytes)
        {
        case 1:
            if (SearchOneInteger<1>(aNode, aKey, found)) return found;
            break;
        case 2:
            if (SearchOneInteger<2>(aNode, aKey, found)) return found;
            break;
        case 4:
            if (SearchOneInteger<4>(aNode, aKey, found)) return found;
            break;
        case 8:
            if (SearchOneInteger<8>(aNode, aKey, found)) return found;
            break;
        default:
            break;
        }
    }
    return SearchNodeGeneral(aNode, aKey, aRefNr, aMode, aAction, aFieldCount, aPartialLen);
}

TqmStaticKeyBstarTreeIndexEngine::TFound
TqmStaticKeyBstarTreeIndexEngine::SearchNodeGeneral(const uint8_t* aNode, const uint8_t* aKey, int64_t aRefNr,
                                                    TSearch aMode, TqmSearchKeyAction aAction,
                                                    int32_t aFieldCount, int32_t aPartialLen) const
{
    // The searches with reference numbers compare whole keys first.
    if (aMode == TSearch::WithRef || aMode == TSearch::NullsOnly) aFieldCount = 0, aPartialLen = 0;
    TqmBaseKeyEngine* const keys = bieKeyEngine;
    auto compare = [&](const uint8_t* aEntry)
    { return keys->CompareKey(aKey, aEntry, aFieldCount, aPartialLen); };
    // Keys with a sort prefix (numbers) are told apart by it but where it is equal: the prefix of the
    // first field orders the keys over any count of whole fields.
    if (aPartialLen != 0) return SearchSlots(aNode, aRefNr, aMode, aAction, compare);
    // The switch turns the width into a template argument, so that the search loop loads integers
    // of a fixed size and does not ask for the width at each entry.
    switch (keys->Ordinal().Bytes)
    {
    case 1:
        return SearchByOrdinal<1>(aNode, aKey, aRefNr, aMode, aAction, compare);
    case 2:
        return SearchByOrdinal<2>(aNode, aKey, aRefNr, aMode, aAction, compare);
    case 4:
        return SearchByOrdinal<4>(aNode, aKey, aRefNr, aMode, aAction, compare);
    case 8:
        return SearchByOrdinal<8>(aNode, aKey, aRefNr, aMode, aAction, compare);
    default:
        break;
    }
    if (keys->HasSortPrefix())
    {
        const uint64_t prefix = keys->SortPrefix(aKey);
        // The same two-stage comparison with a prefix the key engine works out, for keys whose
        // ordinal has none of the four widths.
        return SearchSlots(aNode, aRefNr, aMode, aAction,
                           [&](const uint8_t* aEntry) -> int32_t
                           {
                               const uint64_t other = keys->SortPrefix(aEntry);
                               if (prefix != other) return prefix < other ? -1 : 1;
                               return compare(aEntry);
                           });
    }
    return SearchSlots(aNode, aRefNr, aMode, aAction, compare);
}

// Goes from the root to a leaf in two stages. The first runs through remembered images of internal
// nodes under the padlock, without fetching; the second fetches node by node from wherever the
// first stopped. In each internal node aPick names the pointer to follow. The result is the leaf's
// number, with the leaf itself held in aLeaf.
template <class TPick>
TqmBlockNumber TqmStaticKeyBstarTreeIndexEngine::WalkDown(TqmBaseIndexHeaderAccess* aAccess,
                                                          TqmBlockHolder& aLeaf, const TPick& aPick,
                                                          TqmBstarDescentMemo* aMemo)
{
    const int32_t root = aAccess->Root();
    // An empty tree has root -1, which counts as damage here: callers have to deal with it before
    // they walk.
    if (root < 0 || !aAccess->ValidBlock(TqmBlockNumber(root)))
        RaiseDamaged(TqmBlockNumber(root), u"the root lies outside the file");
    TqmBlockNumber node = TqmBlockNumber(root);
    int32_t level = 0;
    // Leaves are remembered from the path's second search on.
    const bool rememberLeaf = aMemo && aMemo->Count > 0;
    // The first search under a new stamp offers the nodes it fetches to the other walks; the further
    // searches of a run of probes keep theirs.
    bool share = false;
    if (aMemo)
    {
        TqmBaseFile* file = bieIndexFile->_File();
        TqmBufferManager* manager = file->fiBufMgr;
        TqmBufferManagerLock lock(manager);
        // One stamp holds for every node remembered: checked once, on the first of them.
        if (aMemo->Count > 0)
        {
            TqmBlockMemo first = aMemo->Stamp;
            first.Number = aMemo->Numbers[0];
            first.Image = aMemo->Images[0];
            // A memo that no longer holds is emptied as a whole, since its nodes share one stamp.
            // The walk then begins with shared nodes or with fetches.
            if (!manager->RememberedImage(first, file, aAccess->Trans(), first.Number)) aMemo->Clear();
        }
        // A path whose nodes do not hold (a statement's first search in its transaction) starts from
        // the nodes other walks went through.
        share = aMemo->Count == 0;
        if (share) TakeSharedDescent(*aMemo, aAccess->Trans(), node);
        for (; aMemo->Count > 0; ++level)
        {
            const uint8_t* image = aMemo->Find(node);
            // The first node that is not remembered ends this stage. Node and level are kept, so
            // the fetches below go on from the same place.
            if (!image) break;
            // ReadNode checked the image when it was fetched; unchanged since, it is still that node.
            if (qmBlockSignature(image) != qmSigIndexBlock || qmBlockNumberOf(image) != node ||
                image[qmbnType] != qmibtInternal || image[qmbnIndex] != uint8_t(bieIndexNumber))
            {
                aMemo->Clear();
                break;
            }
            if (level >= cMaxLevels) RaiseDamaged(node, u"the tree is deeper than any tree can be");
            const TqmBlockNumber child = Link(aAccess, image, TreePointer(aPick(node, image)));
            if (child == TqmBlockNumber(qmbnNone)) RaiseDamaged(node, u"a child pointer is missing");
            node = child;
        }
        // The nodes remembered stay remembered under a new stamp, taken while they still hold.
        manager->StampMemo(aMemo->Stamp, file, aAccess->Trans());
        // No fetch since the stamp was found holding: a leaf remembered is that leaf still. It is read
        // under the padlock, which the holder keeps until it lets the leaf go.
        if (const uint8_t* leaf = aMemo->Count > 0 ? aMemo->FindLeaf(node) : nullptr)
        {
            if (qmBlockSignature(leaf) == qmSigIndexBlock && qmBlockNumberOf(leaf) == node && IsLeaf(leaf) &&
                leaf[qmbnIndex] == uint8_t(bieIndexNumber))
            {
                aLeaf.Reset();
                // A second hold on the padlock besides the scope lock, which ends with this
                // return. It lasts until the holder lets the leaf go and runs UnlockPadlock, so a
                // caller should not keep such a leaf longer than it needs it.
                manager->Lock();
                aLeaf.Block = const_cast<PqmBlock>(leaf);
                aLeaf.Release = TqmReleaseMethod(manager, &UnlockPadlock);
                return node;
            }
            aMemo->Clear();
        }
    }
    bool added = false;
    for (;; ++level)
    {
        // The child's number has already been read from the parent, so the parent can be let go
        // first: the walk holds one fetched node at a time.
        aLeaf.Reset();
        aLeaf.Block = ReadNode(aAccess, node, false, aLeaf.Release);
        if (IsLeaf(aLeaf.Block))
        {
            // Fetched after the stamp: remembered under it like the nodes above.
            if (rememberLeaf && aMemo->Count > 0)
                aMemo->AddLeaf(node, aLeaf.Block, aAccess->UsedBlocksSeen());
            // The nodes are offered to other walks when this one started from an empty memo and
            // had to fetch a node itself; otherwise it has nothing new to give.
            if (share && added)
            {
                TqmBufferManagerLock lock(bieIndexFile->_File()->fiBufMgr);
                ShareDescent(*aMemo, aAccess->Trans());
            }
            return node;
        }
        if (level >= cMaxLevels) RaiseDamaged(node, u"the tree is deeper than any tree can be");
        if (aMemo && !aMemo->Find(node))
        {
            aMemo->Add(node, aLeaf.Block);
            added = true;
        }
        const TqmBlockNumber child = Link(aAccess, aLeaf.Block, TreePointer(aPick(node, aLeaf.Block)));
        if (child == TqmBlockNumber(qmbnNone)) RaiseDamaged(node, u"a child pointer is missing");
        node = child;
    }
}

// A walk steered by a key. The slot found in each internal node is the pointer to follow whether
// or not the separator equals the key. With aChain given, the nodes passed and the pointers taken
// are recorded root first, which is what a delete needs to climb back.
TqmBlockNumber
TqmStaticKeyBstarTreeIndexEngine::Descend(TqmBaseIndexHeaderAccess* aAccess, const uint8_t* aKey,
                                          int64_t aRefNr, TSearch aMode, TqmSearchKeyAction aAction,
                                          int32_t aFieldCount, int32_t aPartialLen,
                                          std::vector<std::pair<TqmBlockNumber, int32_t>>* aChain,
                                          TqmBlockHolder& aLeaf, TqmBstarDescentMemo* aMemo)
{
    return WalkDown(
        aAccess, aLeaf,
        [&](TqmBlockNumber aNode, const uint8_t* aBlock)
        {
            const TFound f = SearchNode(aBlock, aKey, aRefNr, aMode, aAction, aFieldCount, aPartialLen);
            if (aChain) aChain->emplace_back(aNode, f.Slot);
            return f.Slot;
        },
        aMemo);
}

// The leaf with the smallest or the largest keys. Count serves as the last pointer's number
// because an internal node has one pointer more than it has keys.
TqmBlockNumber TqmStaticKeyBstarTreeIndexEngine::EdgeLeaf(TqmBaseIndexHeaderAccess* aAccess, bool aFirst,
                                                          TqmBlockHolder& aLeaf)
{
    return WalkDown(aAccess, aLeaf,
                    [&](TqmBlockNumber, const uint8_t* aBlock) { return aFirst ? 0 : Count(aBlock); });
}

// Places a path on an entry and copies what later steps need, so that the leaf can be let go
// afterwards. The slot must hold an entry even when the position is a crack, since key and
// reference number are read from it. Counter and LSN are those of the leaf as it stands now, so
// after a change this has to be called once the entry is in place.
void TqmStaticKeyBstarTreeIndexEngine::SetPathOn(TqmStaticKeyBstarTreeIndexPath* aPath, const uint8_t* aLeaf,
                                                 TqmBlockNumber aPage, int32_t aSlot,
                                                 TqmIndexPathPosition aPosition) const
{
    aPath->bpipPage = aPage;
    aPath->bpipItem = aSlot;
    aPath->bpipIdentCounter = qmGetInt64(aLeaf, qmibChangeCounter);
    aPath->bpipLSN = qmBlockLSN(aLeaf);
    aPath->RefNr = LeafRef(aLeaf, aSlot);
    bieKeyEngine->CopyKey(aLeaf + LeafSlot(aSlot), aPath->Key);
    aPath->KeyValid = true;
    aPath->Deleted = false;
    aPath->Position = aPosition;
}

// ---------------------------------------------------------------------------------------------------
// Steps along the leaves

TqmBaseFilterEngine* TqmStaticKeyBstarTreeIndexEngine::ActiveFilter(TqmBaseFilterEngine* aFilter) const
{
    // An inactive filter is treated as none, so that the steps need to test just for null.
    return aFilter && aFilter->GetActive() ? aFilter : nullptr;
}

namespace
{

// Whether a key the filter refuses ends the step all the same: its timeout check says the time is up
// (and leaves its code in the filter's result cell).
bool FilterSaysStop(TqmBaseFilterEngine* aFilter)
{
    if (!aFilter->kfCheckTimeOut) return false;
    uint32_t result = 0;
    if (!aFilter->kfCheckTimeOut(result)) return false;
    if (aFilter->kfResult) *aFilter->kfResult = result;
    return true;
}

} // namespace

// Replaces the leaf held by its neighbour. At the end of the chain it returns false and leaves
// leaf and page as they were. A link is trusted after three tests: the neighbour must be a leaf
// with entries, must link back to this one, and its nearest key must continue the order.
bool TqmStaticKeyBstarTreeIndexEngine::AdjacentLeaf(TqmBaseIndexHeaderAccess* aAccess, TqmBlockHolder& aLeaf,
                                                    TqmBlockNumber& aPage, bool aForward, uint32_t& aHops)
{
    const TqmBlockNumber other = Link(aAccess, aLeaf.Block, aForward ? qmbnNext : qmbnPrev);
    if (other == TqmBlockNumber(qmbnNone)) return false;
    // A chain cannot have more leaves than the index has pages, so a longer one has to run in a
    // circle.
    if (++aHops > aAccess->IndexPageCount() + 1) RaiseDamaged(aPage, u"the chain of leaves does not end");
    qmCheckTimeout();
    TqmBlockHolder next;
    next.Block = ReadNode(aAccess, other, false, next.Release);
    const int32_t count = Count(next.Block), first = First(next.Block);
    if (!IsLeaf(next.Block) || count == 0 ||
        qmGetInteger(next.Block, aForward ? qmbnPrev : qmbnNext) != int32_t(aPage))
        RaiseDamaged(other, u"the chain of leaves is broken");
    // Keys go on rising along the chain (falling backwards): a chain that runs in a circle, however
    // well its links agree, comes back to a smaller key.
    const int32_t from = aForward ? First(aLeaf.Block) + Count(aLeaf.Block) - 1 : First(aLeaf.Block);
    // Going forward, the last key here meets the first key there: 40 followed by 41 passes, 40
    // followed by 40 or 39 is damage. Where keys may repeat, the reference numbers decide between
    // equal ones.
    const int32_t to = aForward ? first : first + count - 1;
    if (Count(aLeaf.Block) > 0)
    {
        const int32_t c =
            CompareEntry(next.Block + LeafSlot(to), LeafRef(next.Block, to), aLeaf.Block + LeafSlot(from),
                         LeafRef(aLeaf.Block, from), ieAddKeyRefsToKeys);
        if (aForward ? c <= 0 : c >= 0)
            RaiseDamaged(other, u"the keys of the chain of leaves are out of order");
    }
    // The old leaf moves into the local holder and is released on return. Until then both are
    // held, so an error in the tests above leaves the caller's leaf in place.
    std::swap(aLeaf.Block, next.Block);
    std::swap(aLeaf.Release, next.Release);
    aPage = other;
    return true;
}

// Moves a path to the next entry in the given direction that the filter accepts, or to the end of
// the index. A path at the opposite end or at an unknown position starts from the edge leaf; any
// other goes on from its recorded slot, so it must be up to date. A leaf passed in aLeaf is used
// and saves a fetch; on success the leaf the path then stands in is handed back the same way.
bool TqmStaticKeyBstarTreeIndexEngine::Step(TqmBaseIndexHeaderAccess* aAccess,
                                            TqmStaticKeyBstarTreeIndexPath* aPath,
                                            TqmBaseFilterEngine* aKeyFilter, bool aForward,
                                            TqmBlockHolder* aLeaf)
{
    aKeyFilter = ActiveFilter(aKeyFilter);
    if (aPath->Position == (aForward ? ippEof : ippBof)) return false;
    auto toEnd = [&]
    {
        aForward ? aPath->SetToEof() : aPath->SetToBof();
        return false;
    };
    auto edgeSlot = [&](const uint8_t* aLeaf)
    { return aForward ? First(aLeaf) : First(aLeaf) + Count(aLeaf) - 1; };
    TqmBlockHolder leaf;
    TqmBlockNumber page;
    int32_t slot;
    bool stay;
    if (aPath->Position == (aForward ? ippBof : ippEof) || aPath->Position == ippUnknown)
    {
        if (aAccess->IndexRoot() == -1) return toEnd();
        page = EdgeLeaf(aAccess, aForward, leaf);
        slot = edgeSlot(leaf.Block);
        // The edge slot is itself the first candidate, so the loop must not step past it.
        stay = true;
    }
    else
    {
        page = aPath->bpipPage;
        if (aLeaf && aLeaf->Block)
        {
            std::swap(leaf.Block, aLeaf->Block);
            std::swap(leaf.Release, aLeaf->Release);
        }
        else
            leaf.Block = ReadNode(aAccess, page, false, leaf.Release);
        if (!IsLeaf(leaf.Block)) RaiseDamaged(page, u"a path stands on an internal node");
        // A path standing before slot 4 lands on 4 when it goes forward and on 3 when it goes
        // backward. A path on the key of slot 4 lands on 5 or 3.
        slot = aPath->bpipItem;
        // A crack on the near side of a key of the leaf moves onto that key.
        stay = aPath->Position == (aForward ? ippOnCrackBefore : ippOnCrackAfter) &&
               slot >= First(leaf.Block) && slot < First(leaf.Block) + Count(leaf.Block);
    }
    // Keys are held once each, in order: a step must pass the key the path stood on. A damaged leaf
    // can show one key twice (a count one too high uncovers a stale copy of its last key), and a path
    // found again on the first copy would step onto the second for ever. Keys written under another
    // collation version need not be in this one's order.
    bool checkOrder = !stay && aPath->Position == ippOnKey && aPath->KeyValid && !aPath->Deleted &&
                      !bieKeyEngine->NLSVersionChanged();
    uint32_t hops = 0;
    for (;;)
    {
        // The bounds bring a slot outside the window back to its edge: with entries in slots 10 to
        // 19, going forward from slot 3 lands on 10.
        if (!stay)
            slot = aForward ? std::max(slot + 1, First(leaf.Block))
                            : std::min(slot - 1, First(leaf.Block) + Count(leaf.Block) - 1);
        stay = false;
        while (aForward ? slot >= First(leaf.Block) + Count(leaf.Block) : slot < First(leaf.Block))
        {
            if (!AdjacentLeaf(aAccess, leaf, page, aForward, hops)) return toEnd();
            slot = edgeSlot(leaf.Block);
        }
        // One comparison is enough: it proves that the first entry reached lies beyond the key the
        // path came from.
        if (checkOrder)
        {
            int32_t c = CompareKeys(aPath->Key, leaf.Block + LeafSlot(slot), 0, 0);
            if (c == 0 && ieAddKeyRefsToKeys)
            {
                const int64_t ref = LeafRef(leaf.Block, slot);
                c = aPath->RefNr < ref ? -1 : (aPath->RefNr > ref ? 1 : 0);
            }
            if (aForward ? c >= 0 : c <= 0) RaiseDamaged(page, u"its keys are not in order");
            checkOrder = false;
        }
        // The path is placed before the filter is asked, because the filter reads the key from the
        // path. A refused entry is thus the starting point of the next round.
        SetPathOn(aPath, leaf.Block, page, slot, ippOnKey);
        if (!aKeyFilter || aKeyFilter->MatchesBuffer(aPath->Key) || FilterSaysStop(aKeyFilter))
        {
            // The leaf goes back to the caller still held, so that StepAndRemember can note its
            // image without another fetch.
            if (aLeaf)
            {
                aLeaf->Reset();
                std::swap(leaf.Block, aLeaf->Block);
                std::swap(leaf.Release, aLeaf->Release);
            }
            return true;
        }
    }
}

// The leaf's image in the buffer, or null when it can no longer be vouched for. The pointer is
// good while the buffer manager's lock is held, which the callers see to before they ask. Counter
// and LSN have to match those in the path, because otherwise its slot may mean another entry.
const uint8_t* TqmStaticKeyBstarTreeIndexEngine::RememberedLeaf(TqmBaseTransaction* aTrans,
                                                                const TqmStaticKeyBstarTreeIndexPath* aPath)
{
    TqmBaseFile* file = bieIndexFile->_File();
    const uint8_t* leaf = file->fiBufMgr->RememberedImage(aPath->bpipLeafMemo, file, aTrans, aPath->bpipPage);
    // The memo came from a leaf ReadNode checked; the path must stand on it unchanged since.
    if (!leaf || qmBlockSignature(leaf) != qmSigIndexBlock || qmBlockNumberOf(leaf) != aPath->bpipPage ||
        !IsLeaf(leaf) || leaf[qmbnIndex] != uint8_t(bieIndexNumber) || Count(leaf) == 0 ||
        qmGetInt64(leaf, qmibChangeCounter) != aPath->bpipIdentCounter || qmBlockLSN(leaf) != aPath->bpipLSN)
        return nullptr;
    return leaf;
}

bool TqmStaticKeyBstarTreeIndexEngine::StepInLeaf(TqmBaseTransaction* aTrans,
                                                  TqmStaticKeyBstarTreeIndexPath* aPath, bool aForward)
{
    const TqmBlockMemo& memo = aPath->bpipLeafMemo;
    // This quick test spares the lock where there is nothing to gain. StepInLeafLocked repeats it,
    // since MoveKeyRemembered calls that method directly.
    if (!memo.Image || memo.Number != aPath->bpipPage) return false;
    TqmBufferManagerLock lock(bieIndexFile->_File()->fiBufMgr);
    return StepInLeafLocked(aTrans, aPath, aForward);
}

bool TqmStaticKeyBstarTreeIndexEngine::StepInLeafLocked(TqmBaseTransaction* aTrans,
                                                        TqmStaticKeyBstarTreeIndexPath* aPath, bool aForward)
{
    const TqmBlockMemo& memo = aPath->bpipLeafMemo;
    if (!memo.Image || memo.Number != aPath->bpipPage || !aPath->KeyValid ||
        !(aPath->IsOnKey() || aPath->IsOnCrack()))
        return false;
    const uint8_t* leaf = RememberedLeaf(aTrans, aPath);
    if (!leaf) return false;
    const int32_t first = First(leaf), end = first + Count(leaf);
    int32_t slot = aPath->bpipItem;
    // As Step: a crack on the near side of a key of the leaf moves onto that key.
    const bool stay =
        aPath->Position == (aForward ? ippOnCrackBefore : ippOnCrackAfter) && slot >= first && slot < end;
    if (!stay) slot = aForward ? std::max(slot + 1, first) : std::min(slot - 1, end - 1);
    // Past the leaf's edge the path has not been touched yet, so the caller can make the same step
    // again by fetching.
    if (slot < first || slot >= end) return false;
    // The leaf is the one the path was placed on, unchanged (its counter and LSN were just compared):
    // only the slot and its entry move.
    aPath->bpipItem = slot;
    aPath->RefNr = LeafRef(leaf, slot);
    bieKeyEngine->CopyKey(leaf + LeafSlot(slot), aPath->Key);
    aPath->Deleted = false;
    aPath->Position = ippOnKey;
    return true;
}

// A step that remembers its last leaf for StepInLeaf. The memo is filled from the leaf Step hands
// back and is cleared when the path reached an end, so that it cannot name a leaf the path has
// left.
bool TqmStaticKeyBstarTreeIndexEngine::StepAndRemember(TqmBaseIndexHeaderAccess* aAccess,
                                                       TqmStaticKeyBstarTreeIndexPath* aPath,
                                                       TqmBaseFilterEngine* aKeyFilter, bool aForward,
                                                       TqmBlockHolder& aLeaf)
{
    const bool moved = Step(aAccess, aPath, aKeyFilter, aForward, &aLeaf);
    if (moved && aLeaf.Block && aPath->IsOnKey())
        aPath->bpipLeafMemo.Fill(aPath->bpipPage, aLeaf.Block);
    else
        aPath->bpipLeafMemo.Clear();
    return moved;
}

// Moves past the keys that equal the path's in the first aFieldCount fields as long as a differing
// key lies in the same leaf. It ends on the crack at the near side of that key, so the next step
// in this direction lands on it. False leaves the path untouched.
bool TqmStaticKeyBstarTreeIndexEngine::SkipEqualKeysInLeaf(TqmBaseTransaction* aTrans,
                                                           TqmStaticKeyBstarTreeIndexPath* aPath,
                                                           int32_t aFieldCount, bool aForward)
{
    const TqmBlockMemo& memo = aPath->bpipLeafMemo;
    if (!memo.Image || memo.Number != aPath->bpipPage || !aPath->KeyValid || !aPath->IsOnKey()) return false;
    TqmBufferManagerLock lock(bieIndexFile->_File()->fiBufMgr);
    const uint8_t* leaf = RememberedLeaf(aTrans, aPath);
    if (!leaf) return false;
    const int32_t first = First(leaf), end = first + Count(leaf);
    const int32_t slot = aPath->bpipItem;
    if (slot < first || slot >= end) return false;
    const int32_t dir = aForward ? 1 : -1;
    auto inLeaf = [&](int32_t s) { return s >= first && s < end; };
    auto differs = [&](int32_t s)
    { return bieKeyEngine->CompareKey(aPath->Key, leaf + LeafSlot(s), aFieldCount, 0) != 0; };
    // Gallop: equal keys up to `equal`, the first differing slot (or the leaf's edge) at `beyond`.
    int32_t equal = slot, beyond = slot + dir;
    // From slot 10 with equal keys up to 14, the probes go to 11, 13 and 17. At 17 the key
    // differs, so the border lies between 13 and 17, and the halving below tries 15 and 14 and
    // ends with beyond at 15.
    for (int32_t stride = 1; inLeaf(beyond) && !differs(beyond); stride *= 2)
    {
        equal = beyond;
        beyond = equal + dir * stride * 2;
        if (!inLeaf(beyond)) beyond = aForward ? end : first - 1;
    }
    while (std::abs(beyond - equal) > 1)
    {
        // The division rounds towards zero, so the middle falls between the two bounds whichever
        // way the search runs.
        const int32_t mid = equal + (beyond - equal) / 2;
        if (differs(mid))
            beyond = mid;
        else
            equal = mid;
    }
    // No differing key in this leaf: the group may go on in the next one, and SkipEqualKeys looks
    // for its end from the root.
    if (!inLeaf(beyond)) return false;
    SetPathOn(aPath, leaf, aPath->bpipPage, beyond, aForward ? ippOnCrackBefore : ippOnCrackAfter);
    return true;
}

// Jumps over a whole group of equal keys however many leaves it fills, by looking for its far
// border from the root and not stepping through it. The path ends on a crack from which the next
// step in the same direction enters the neighbouring group.
void TqmStaticKeyBstarTreeIndexEngine::SkipEqualKeys(TqmBaseIndexHeaderAccess* aAccess,
                                                     TqmBaseTransaction* aTrans,
                                                     TqmStaticKeyBstarTreeIndexPath* aPath,
                                                     int32_t aFieldCount, bool aForward)
{
    if (SkipEqualKeysInLeaf(aTrans, aPath, aFieldCount, aForward)) return;
    // This points into the path itself, which SetPathOn overwrites at the end, so the key is not
    // used after that.
    const uint8_t* key = aPath->Key;
    // Forward: the first key greater than the path's in the group fields; backward: the last smaller.
    auto after = [&](const uint8_t* aEntry)
    {
        // Tells whether the border lies behind an entry. Leaving group 5 in the keys 5, 5, 7, 9
        // going forward, both fives count as before the border and the path ends before 7. Leaving
        // group 7 backward, the fives alone do and the path ends after the second one.
        const int32_t c = bieKeyEngine->CompareKey(key, aEntry, aFieldCount, 0);
        return aForward ? c >= 0 : c > 0;
    };
    // Each internal node: the pointer past every separator the bound lies after.
    TqmBaseFile* file = bieIndexFile->_File();
    // Stamped before the walk fetches the leaf the memo is filled with below, so that the stamp is
    // not newer than the image it stands for.
    file->fiBufMgr->StampMemo(aPath->bpipLeafMemo, file, aTrans);
    TqmBlockHolder leaf;
    const TqmBlockNumber page = WalkDown(aAccess, leaf,
                                         [&](TqmBlockNumber, const uint8_t* aNode)
                                         {
                                             // high is the count and not the last key, because the
                                             // pointer behind the last separator is a possible
                                             // answer.
                                             int32_t low = 0, high = Count(aNode);
                                             while (low < high)
                                             {
                                                 const int32_t mid = (low + high) / 2;
                                                 if (after(aNode + InternalKey(mid)))
                                                     low = mid + 1;
                                                 else
                                                     high = mid;
                                             }
                                             return low;
                                         });
    const int32_t first = First(leaf.Block), end = first + Count(leaf.Block);
    if (first == end) RaiseDamaged(page, u"a leaf of the tree is empty");
    // low can end at the slot behind the last entry, or at the first one when going backward.
    // Neither has an entry on the wanted side, so the path is then set on the outer side of the
    // leaf's edge key, and the next step crosses into the neighbouring leaf.
    int32_t low = first, high = end;
    while (low < high)
    {
        const int32_t mid = (low + high) / 2;
        if (after(leaf.Block + LeafSlot(mid)))
            low = mid + 1;
        else
            high = mid;
    }
    // low: the first slot the bound does not lie after, or the leaf's end.
    if (aForward)
        low < end ? SetPathOn(aPath, leaf.Block, page, low, ippOnCrackBefore)
                  : SetPathOn(aPath, leaf.Block, page, end - 1, ippOnCrackAfter);
    else
        low > first ? SetPathOn(aPath, leaf.Block, page, low - 1, ippOnCrackAfter)
                    : SetPathOn(aPath, leaf.Block, page, first, ippOnCrackBefore);
    aPath->bpipLeafMemo.Fill(page, leaf.Block);
}

// ---------------------------------------------------------------------------------------------------
// Search

bool TqmStaticKeyBstarTreeIndexEngine::Search(TqmBaseIndexHeaderAccess* aAccess, const uint8_t* aKey,
                                              int32_t aFieldCount, int32_t aPartialLen, int64_t aRefNr,
                                              TqmStaticKeyBstarTreeIndexPath* aPath,
                                              TqmSearchKeyAction aAction, TqmBaseFilterEngine* aKeyFilter)
{
    // The path is cleared and placed anew while aKey is still in use, so aKey must not point into
    // the path. ValidatePath copies its key out first for that reason.
    aPath->Clear();
    if (aAccess->Root() == -1) return false;
    aAccess->SetCompareDate(aFieldCount, aPartialLen);
    // Plain suits a search where one key at most can be equal. A reference number given with a
    // whole key names one entry among equal ones. Where several entries may compare equal, because
    // keys repeat or just some fields or part of one are compared, the action decides which of
    // them is taken.
    TSearch mode = TSearch::Plain;
    if (ieAddKeyRefsToKeys && aRefNr != 0 && aPartialLen == 0 && aFieldCount == 0)
        mode = TSearch::WithRef;
    else if (bieDups || aPartialLen != 0 || (aFieldCount != 0 && aFieldCount != bieMaxFieldCount))
        mode = TSearch::Action;
    TqmBlockHolder leaf;
    const TqmBlockNumber page = Descend(aAccess, aKey, aRefNr, mode, aAction, aFieldCount, aPartialLen,
                                        nullptr, leaf, &aPath->bpipDescentMemo);
    const int32_t first = First(leaf.Block), count = Count(leaf.Block);
    if (count == 0) RaiseDamaged(page, u"a leaf of the tree is empty");
    // The leaf found is remembered: the step that usually follows a search stays in it. The descent
    // stamped its memo before it reached the leaf, which serves the leaf's memo too.
    TqmBlockMemo memo = aPath->bpipDescentMemo.Stamp;
    memo.Fill(page, leaf.Block);
    aPath->bpipLeafMemo = memo;
    NoteLeafEdges(aPath, leaf.Block, page);
    const TFound f = SearchNode(leaf.Block, aKey, aRefNr, mode, aAction, aFieldCount, aPartialLen);
    // The leaf reached need not hold the first or last of the equal keys, since a group of them
    // can run across leaves. The steps below deal with that.
    if (f.Found)
    {
        SetPathOn(aPath, leaf.Block, page, f.Slot, ippOnKey);
        // Greater and smaller always pass over the equal keys; the other actions where several keys
        // may compare equal, except the "any" forms that take any of them.
        const bool passEqual = aAction == skaGreater || aAction == skaSmaller || aAction == skaAnyGreater ||
                               aAction == skaAnySmaller;
        // A unique index holds one key equal to a whole key: no step looks for another.
        const bool several = (bieDups && mode != TSearch::WithRef) || aPartialLen != 0 ||
                             (aFieldCount != 0 && (bieDups || aFieldCount < bieMaxFieldCount));
        // The in-node search already found the leftmost (rightmost) equal key of the leaf; one that is
        // not at the leaf's edge is the answer when no key filter moves it.
        const bool inside =
            mode == TSearch::Action && !aKeyFilter &&
            (((aAction == skaEqualFirst || aAction == skaGreaterEqual) && f.Slot > first) ||
             ((aAction == skaEqualLast || aAction == skaSmallerEqual) && f.Slot < first + count - 1));
        // The steps that follow read the leaf through the path, so neither a pin nor the padlock
        // is kept across them.
        leaf.Reset();
        if (!inside && (passEqual || (several && aAction != skaAnyEqual && aAction != skaAnyGreaterEqual &&
                                      aAction != skaAnySmallerEqual)))
        {
            // For skaEqualFirst the path walks back until a key differs or the index begins, and
            // then one step forward lands on the first equal key, even in an earlier leaf.
            // skaEqualLast does the same the other way round. For the greater and smaller actions
            // the differing key is the answer itself.
            const bool backward = aAction == skaEqualFirst || aAction == skaGreaterEqual ||
                                  aAction == skaSmaller || aAction == skaAnySmaller;
            while (Step(aAccess, aPath, nullptr, !backward))
                if (CompareKeys(aKey, aPath->Key, aFieldCount, aPartialLen) != 0) break;
            if (aAction == skaEqualFirst || aAction == skaGreaterEqual)
                StepForward(aAccess, aPath, aKeyFilter);
            else if (aAction == skaEqualLast || aAction == skaSmallerEqual)
                StepBackward(aAccess, aPath, aKeyFilter);
        }
        // The search counts as successful even when the steps ran off the index: for skaGreater
        // with no greater key the path stands at the end.
        return true;
    }
    // The slot behind the last entry holds no key to stand on, so there the path goes after the
    // last key and not before the next one.
    if (f.Slot < first + count)
        SetPathOn(aPath, leaf.Block, page, f.Slot, ippOnCrackBefore);
    else
        SetPathOn(aPath, leaf.Block, page, first + count - 1, ippOnCrackAfter);
    leaf.Reset();
    if (StepsForwardWhenMissing(aAction))
        StepForward(aAccess, aPath, aKeyFilter);
    else if (StepsBackwardWhenMissing(aAction))
        StepBackward(aAccess, aPath, aKeyFilter);
    // With keys 10 and 20 a search for 15 stays on the crack and fails for skaEqualFirst, while
    // skaGreaterEqual has moved on to 20 and succeeds. Reaching an end of the index counts as
    // success too.
    return !aPath->IsOnCrack();
}

// The entry point for lookups: it opens the header, answers for an empty tree without a search,
// and hands the rest to Search. A miss on an exact action leaves the path on the crack where the
// key would be, from which the next move can go on.
bool TqmStaticKeyBstarTreeIndexEngine::FindKey(TqmBaseTransaction* aTrans, const uint8_t* aKey,
                                               int32_t aFieldCount, int32_t aPartialLen, int64_t aRefNr,
                                               TqmBaseIndexPath* aPath, TqmSearchKeyAction aAction,
                                               TqmBaseFilterEngine* aKeyFilter)
{
    TqmStaticKeyBstarTreeIndexPath* path = OwnPath(aPath);
    qmStorageAssert(path != nullptr, u"FindKey with a path of another index");
    aKeyFilter = ActiveFilter(aKeyFilter);
    try
    {
        TqmIndexHeaderHolder access(this, aTrans, false, false, aFieldCount, aPartialLen);
        // The root the path's last walk read, while nothing changed the file since: no header fetch.
        if (WalkRoot(access.Access, path) == -1)
        {
            if (StepsForwardWhenMissing(aAction))
            {
                path->SetToEof();
                return true;
            }
            if (StepsBackwardWhenMissing(aAction))
            {
                path->SetToBof();
                return true;
            }
            path->Clear();
            return false;
        }
        return Search(access.Access, aKey, aFieldCount, aPartialLen, aRefNr, path, aAction, aKeyFilter);
    }
    catch (...)
    {
        // An error may leave the path half placed. It goes to the end of the index for the actions
        // listed here and to the start for the others, so that no invented position remains.
        const bool eof = aAction == skaGreaterEqual || aAction == skaGreater || aAction == skaEqualLast ||
                         aAction == skaAnyGreaterEqual || aAction == skaAnyGreater;
        eof ? path->SetToEof() : path->SetToBof();
        throw;
    }
}

bool TqmStaticKeyBstarTreeIndexEngine::NextKey(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath,
                                               TqmBaseFilterEngine* aKeyFilter)
{
    return MoveKey(aTrans, aPath, aKeyFilter, true);
}

bool TqmStaticKeyBstarTreeIndexEngine::PrevKey(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath,
                                               TqmBaseFilterEngine* aKeyFilter)
{
    return MoveKey(aTrans, aPath, aKeyFilter, false);
}

bool TqmStaticKeyBstarTreeIndexEngine::MoveKey(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath,
                                               TqmBaseFilterEngine* aKeyFilter, bool aForward)
{
    TqmStaticKeyBstarTreeIndexPath* path = OwnPath(aPath);
    qmStorageAssert(path != nullptr, aForward ? u"NextKey with a path of another index"
                                              : u"PrevKey with a path of another index");
    // A path already at the end it would move towards has nothing left, and no block is read to
    // find that out.
    if (aForward ? path->IsEof() : path->IsBof()) return false;
    // Most steps stay in the leaf, which nothing changed since the last one.
    if (!ActiveFilter(aKeyFilter) && StepInLeaf(aTrans, path, aForward)) return true;
    // A move with an active filter comes straight here, since the step inside the remembered leaf
    // tests no filter.
    return MoveKeyFetching(aTrans, path, aKeyFilter, aForward);
}

// For a caller that already holds the buffer manager's lock. False does not mean the end of the
// index: the step was not made, the path is as before, and NextKey or PrevKey can still make it.
bool TqmStaticKeyBstarTreeIndexEngine::MoveKeyRemembered(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath,
                                                         TqmBaseFilterEngine* aKeyFilter, bool aForward)
{
    TqmStaticKeyBstarTreeIndexPath* path = OwnPath(aPath);
    // Another buffer manager's lock would not keep this file's images.
    if (!path || ActiveFilter(aKeyFilter) || !bieIndexFile->_File()->fiBufMgr->HeldByCurrentThread())
        return false;
    return StepInLeafLocked(aTrans, path, aForward);
}

bool TqmStaticKeyBstarTreeIndexEngine::MoveKeyFetching(TqmBaseTransaction* aTrans,
                                                       TqmStaticKeyBstarTreeIndexPath* aPath,
                                                       TqmBaseFilterEngine* aKeyFilter, bool aForward)
{

    try
    {
        TqmBaseFile* file = bieIndexFile->_File();
        // The stamp comes before any fetch of this move, because StepAndRemember later fills the
        // same memo with the leaf that was read.
        file->fiBufMgr->StampMemo(aPath->bpipLeafMemo, file, aTrans);
        TqmIndexHeaderHolder access(this, aTrans, false, false);
        // Declared after the header holder, so that the leaf is let go before the header is.
        TqmBlockHolder leaf;
        // An unknown position starts from the end the move leaves.
        if (aPath->Position == ippUnknown)
            aForward ? aPath->SetToBof() : aPath->SetToEof();
        else
            ValidatePath(access.Access, aPath, &leaf);
        return StepAndRemember(access.Access, aPath, aKeyFilter, aForward, leaf);
    }
    catch (...)
    {
        // The path does not keep a position from an unfinished step: further moves in the same
        // direction end at once.
        aForward ? aPath->SetToEof() : aPath->SetToBof();
        throw;
    }
}

// ---------------------------------------------------------------------------------------------------
// Paths brought up to date

void TqmStaticKeyBstarTreeIndexEngine::ValidateIndexPath(TqmBaseTransaction* aTrans, TqmBaseIndexPath* aPath)
{
    TqmStaticKeyBstarTreeIndexPath* path = OwnPath(aPath);
    qmStorageAssert(path != nullptr, u"ValidateIndexPath with a path of another index");
    TqmIndexHeaderHolder access(this, aTrans, false, false);
    ValidatePath(access.Access, path);
}

// Brings a recorded position up to date after changes by others, trying the cheapest way first. An
// unchanged leaf needs nothing; a leaf changed but still the same node is searched on its own;
// otherwise the key is looked up from the root. A key that is gone leaves the path on the crack
// where it was, marked deleted and still carrying its old key and reference number.
void TqmStaticKeyBstarTreeIndexEngine::ValidatePath(TqmBaseIndexHeaderAccess* aAccess,
                                                    TqmStaticKeyBstarTreeIndexPath* aPath,
                                                    TqmBlockHolder* aLeaf)
{
    // The ends of the index and an unknown position do not depend on any leaf.
    if (!aPath->IsOnCrack() && !aPath->IsOnKey()) return;
    // The key of a path placed by reference number alone, from its record.
    if (!aPath->KeyValid && ieRecordEngine)
    {
        try
        {
            ieRecordEngine->ReadRecordForIterate(
                aAccess->Trans(), aPath->RefNr, nullptr,
                [&](void*, int64_t aRefNr, uint8_t* aRecord)
                {
                    aPath->KeyValid = bieKeyEngine->BuildKey(aRecord, aPath->Key, aRefNr, true) == 0;
                    return rirContinue;
                },
                nullptr, nullptr);
        }
        catch (const EqmBaseException& e)
        {
            // A record that is gone leaves the path without a key.
            if (e.ErrorCode() != qmKeyDeletedErrorCode) throw;
        }
    }

    // The leaf the path recorded, read without owner check: it may have been freed and used again.
    const TqmBlockNumber page = aPath->bpipPage;
    TqmBlockHolder b;
    if (page != 0 && (b.Block = aAccess->BlockIfValid(page, 0, false, b.Release)) != nullptr)
    {
        const int32_t first = First(b.Block), count = Count(b.Block);
        if (qmBlockSignature(b.Block) == qmSigIndexBlock && qmBlockNumberOf(b.Block) == page &&
            IsLeaf(b.Block) && b.Block[qmbnIndex] == uint8_t(bieIndexNumber) && count > 0 &&
            uint32_t(first + count) <= ieMaxLeafNodeKeyCount)
        {
            const uint64_t counter = uint64_t(qmGetInt64(b.Block, qmibChangeCounter));
            const uint64_t recorded = uint64_t(aPath->bpipIdentCounter);
            if (counter == recorded && qmBlockLSN(b.Block) == aPath->bpipLSN)
            {
                // Read without the owner check above; with it the leaf is what ReadNode would give.
                if (aLeaf &&
                    (bseID == 0 || bieIndexFile->_File()->fiHeaderAccessFactory->GetID(b.Block) == bseID))
                {
                    std::swap(aLeaf->Block, b.Block);
                    std::swap(aLeaf->Release, b.Release);
                }
                return;
            }
            // Equal upper halves mean that the block has been the same node all along. A path that
            // recorded 0x0003000500000002 and finds ...04 faces the same leaf, fetched twice for
            // modification since. A different upper half means that the block was freed and used
            // again.
            if (aPath->KeyValid && counter >> 32 == recorded >> 32 && recorded < counter)
            {
                const TFound f =
                    SearchNode(b.Block, aPath->Key, aPath->RefNr, ExactMode(), skaEqualFirst, 0, 0);
                // A missing key can be placed within this leaf just where it falls between two of
                // its entries. Before the first or behind the last one it may belong to a
                // neighbour: in a leaf of 20 to 40, the key 15 could by now be in the leaf before.
                // Those cases go to the search from the root.
                if (f.Found || (f.Slot > first && f.Slot <= first + count - 1))
                {
                    const TqmIndexPathPosition position = aPath->Position;
                    const bool deleted = aPath->Deleted;
                    const int64_t ref = aPath->RefNr;
                    // SetPathOn overwrites the path's key with the entry at the slot, so the old
                    // key is kept here to be put back.
                    std::vector<uint8_t> key(aPath->Key, aPath->Key + bieKeyEngine->KeyLength());
                    SetPathOn(aPath, b.Block, page, f.Slot, position);
                    if (f.Found)
                        aPath->Deleted = deleted;
                    else
                    {
                        // The key is gone: the path stands on the crack where it was.
                        aPath->RefNr = ref;
                        bieKeyEngine->CopyKey(key.data(), aPath->Key);
                        aPath->Deleted = true;
                        // Suppose 20 was deleted between 10 and 30 and the search names the slot
                        // of 30. A path that stood after a key now stands after 10; any other
                        // stands before 30. Either way the next step forward gives 30 and the next
                        // one backward gives 10.
                        if (position == ippOnCrackAfter)
                            aPath->bpipItem = f.Slot - 1;
                        else
                            aPath->Position = ippOnCrackBefore;
                    }
                    return;
                }
            }
        }
    }
    // The recorded leaf is of no use any more and is let go before the search from the root
    // fetches others.
    b.Reset();

    if (aAccess->IndexRoot() == -1)
    {
        aPath->SetToBof();
        return;
    }
    // Without a key there is nothing to look up, so the position is given up altogether.
    if (!aPath->KeyValid)
    {
        aPath->Clear();
        return;
    }
    const TqmIndexPathPosition position = aPath->Position;
    const bool deleted = aPath->Deleted;
    const int64_t ref = aPath->RefNr;
    // Search clears the path before it compares, so it gets a copy of the key.
    std::vector<uint8_t> key(aPath->Key, aPath->Key + bieKeyEngine->KeyLength());
    const bool found =
        Search(aAccess, key.data(), 0, 0, ref, aPath, skaEqualFirst, nullptr) && aPath->IsOnKey();
    // The key is in the tree, perhaps in another leaf or slot. Search has put the path on it, and
    // the crack it may have stood on is restored.
    if (found)
    {
        aPath->Position = position;
        if (deleted)
        {
            aPath->Deleted = true;
            aPath->RefNr = ref;
            bieKeyEngine->CopyKey(key.data(), aPath->Key);
        }
        return;
    }
    // Search picks the side of the crack by where the key falls in its leaf. If the path stood
    // after 10 and Search left it before 30, one step back onto 10 and a change of position
    // describe the same gap from the side it was on. If the step runs off the index, the path
    // stays at that end.
    if (position == ippOnCrackBefore && aPath->Position != ippOnCrackBefore)
    {
        if (StepForward(aAccess, aPath, nullptr)) aPath->Position = ippOnCrackBefore;
    }
    else if (position == ippOnCrackAfter && aPath->Position != ippOnCrackAfter)
    {
        if (StepBackward(aAccess, aPath, nullptr)) aPath->Position = ippOnCrackAfter;
    }
    if (aPath->IsOnCrack())
    {
        aPath->Deleted = true;
        aPath->RefNr = ref;
        bieKeyEngine->CopyKey(key.data(), aPath->Key);
    }
}

// ---------------------------------------------------------------------------------------------------
// Insert

int32_t TqmStaticKeyBstarTreeIndexEngine::InLeafInsert(uint8_t* aLeaf, int32_t aSlot, const uint8_t* aKey,
                                                       int64_t aRefNr) const
{
    // Needs a leaf with at least one free slot. Free slots lie on both sides of the window, so the
    // shorter side is moved where it can be. The slot returned is the one the entry ended up in,
    // which may differ from the one asked for.
    int32_t f = First(aLeaf), p = aSlot;
    const int32_t n = Count(aLeaf), m = int32_t(ieMaxLeafNodeKeyCount);
    const uint32_t pair = ieSizeOfLeafNodeKeyPair;
    auto move = [&](int32_t aTo, int32_t aFrom, int32_t aSlots)
    {
        if (aSlots > 0) std::memmove(aLeaf + LeafSlot(aTo), aLeaf + LeafSlot(aFrom), size_t(aSlots) * pair);
    };
    if (p <= f + n / 2)
    {
        if (f > 0)
        {
            // With the window at slots 3 to 6 and the new entry due at slot 4, the entry of slot 3
            // moves to 2 and the new one goes into 3; the window is then 2 to 6.
            move(f - 1, f, p - f);
            --f;
            --p;
        }
        else
        {
            // Re-centred: the window takes the middle of the node, one free slot at p.
            const int32_t g = (m - n - 1) / 2;
            // With room for 10, a window of 4 starting at slot 0 and the new entry due at slot 1,
            // g is 2: slots 1 to 3 move to 4 to 6, then slot 0 moves to 2, and the new entry goes
            // into 3. The upper part has to move first, because the lower part may land on its old
            // slots.
            move(g + p + 1, p, n - p);
            move(g, 0, p);
            f = g;
            p += g;
        }
    }
    else if (f + n >= m)
    {
        const int32_t g = (m - n - 1) / 2;
        // The window touches the node's end, so it moves down, here the lower part first. With
        // room for 10, entries in 6 to 9 and the new one due at 9, slots 6 to 8 move to 2 to 4,
        // slot 9 moves to 6, and the new entry goes into 5.
        move(g, f, p - f);
        // When the window moves down by exactly one slot, the upper part already lies where it
        // belongs, right behind the gap.
        if (f - g != 1) move(g + p - f + 1, p, m - p);
        p += g - f;
        f = g;
    }
    else
        move(p + 1, p, f + n - p);
    PutLeafEntry(aLeaf, p, aKey, aRefNr);
    SetWindow(aLeaf, f, n + 1);
    return p;
}

// Notes the leaf when the entry just added is its last one, so that keys arriving in rising order
// can skip the descent. The counter is taken after the change, and InsertAtHint compares it to
// find out whether anything else has touched the leaf. An entry put elsewhere drops the hint.
void TqmStaticKeyBstarTreeIndexEngine::NoteInsert(const uint8_t* aLeaf, TqmBlockNumber aPage, int32_t aSlot,
                                                  TqmBaseTransaction* aTrans)
{
    const bool appended = aSlot == First(aLeaf) + Count(aLeaf) - 1;
    ieAppendLeaf = appended ? aPage : 0;
    ieAppendCounter = appended ? uint64_t(qmGetInt64(aLeaf, qmibChangeCounter)) : 0;
    ieAppendTrans = appended ? aTrans : nullptr;
    ieAppendTransLSN = appended && aTrans ? aTrans->LSN() : 0;
    ieAppendLevel = appended && aTrans ? aTrans->TransLevel() : nullptr;
}

void TqmStaticKeyBstarTreeIndexEngine::ForgetStaleHints()
{
    // The append leaf and the height hold for the file in the state they were taken from. When its
    // TakeBacks number has moved on, both are dropped and the new number is kept.
    const uint64_t takeBacks = bieIndexFile->_File()->TakeBacks();
    if (takeBacks == ieHintTakeBacks) return;
    ieAppendLeaf = 0;
    ieAppendCounter = 0;
    ieHeight = 0;
    ieHintTakeBacks = takeBacks;
}

// Tries the leaf of the last append without a descent. The result says whether the hint served,
// and aInserted whether the key was new. On false no entry has been changed, and InsertKey goes on
// with the ordinary descent.
bool TqmStaticKeyBstarTreeIndexEngine::InsertAtHint(TqmBaseIndexHeaderAccess* aAccess,
                                                    TqmBstarNodeSet& aNodes, const uint8_t* aKey,
                                                    int64_t aRefNr, TqmStaticKeyBstarTreeIndexPath* aPath,
                                                    bool& aInserted)
{
    // The hint is taken out before it is tried and comes back through NoteInsert alone, so a
    // misfit or an exception leaves none behind.
    const TqmBlockNumber page = std::exchange(ieAppendLeaf, 0);
    if (page == 0 || !aAccess->ValidBlock(page)) return false;
    TqmBaseTransaction* trans = aAccess->Trans();
    // The leaf the previous insert of this transaction level changed is still changed at that level:
    // fetched for modification at once, it is neither copied nor journalled again, and a leaf found
    // unfit below is left as it was. Else it is read first, and fetched for modification only when fit.
    const bool sameLevel = trans && trans == ieAppendTrans && trans->LSN() == ieAppendTransLSN &&
                           trans->TransLevel() == ieAppendLevel;
    TqmBlockHolder b;
    // Read without owner check: the block may have been freed and used again since.
    b.Block = bieIndexFile->GetBlock(trans, page, 0, sameLevel, b.Release);
    const int32_t first = First(b.Block), count = Count(b.Block);
    // Unchanged since the insert: still a leaf of this tree, which no other change touched.
    if (qmBlockSignature(b.Block) != qmSigIndexBlock || qmBlockNumberOf(b.Block) != page ||
        !IsLeaf(b.Block) || b.Block[qmbnIndex] != uint8_t(bieIndexNumber) ||
        uint64_t(qmGetInt64(b.Block, qmibChangeCounter)) != ieAppendCounter || count == 0 ||
        uint32_t(first + count) > ieMaxLeafNodeKeyCount || uint32_t(count) >= ieMaxLeafNodeKeyCount)
        return false;
    // Every key equal to the new one must lie inside this leaf, so that the search below sees all
    // of them: strictly between its first and last key, or beyond the end of the chain.
    const int32_t toLast = bieKeyEngine->CompareKey(aKey, b.Block + LeafSlot(first + count - 1), 0, 0);
    // With a leaf of 10 to 50, 30 fits. 60 fits just when no leaf follows, for otherwise it may
    // belong there. 10 and 50 are refused, since further keys equal to them could lie in a
    // neighbouring leaf.
    if (toLast > 0 ? qmGetInteger(b.Block, qmbnNext) != qmbnNone
                   : toLast == 0 || bieKeyEngine->CompareKey(aKey, b.Block + LeafSlot(first), 0, 0) <= 0)
        return false;
    PqmBlock leaf;
    if (sameLevel)
    {
        leaf = aNodes.Adopt(page, b);
        // This block did not come through ReadNode, which would have raised the counter, so that
        // is made up for here. Without it, paths that recorded the leaf would take it as
        // unchanged.
        qmPutInt64(leaf, qmibChangeCounter, qmGetInt64(leaf, qmibChangeCounter) + 1);
    }
    else
    {
        // The block was fetched for reading without an owner check. Get fetches it again with that
        // check and raises the counter.
        b.Reset();
        leaf = aNodes.Get(page, true);
    }
    // Past the last key of the last leaf, the key is new and goes behind that key.
    const TSearch mode = bieDupsNullOnly ? TSearch::NullsOnly : (bieDups ? TSearch::WithRef : TSearch::Plain);
    const TFound f =
        toLast > 0 ? TFound{false, first + count} : SearchNode(leaf, aKey, aRefNr, mode, skaEqualFirst, 0, 0);
    // A key that is already there is refused, but the hint still served. The leaf is then noted
    // again, because its counter has gone up with the fetch.
    aInserted = !f.Found;
    if (aInserted)
    {
        const int32_t slot = InLeafInsert(leaf, f.Slot, aKey, aRefNr);
        if (aPath) SetPathOn(aPath, leaf, page, slot, ippOnKey);
        aAccess->SetIndexKeyCount(aAccess->IndexKeyCount() + 1);
        NoteInsert(leaf, page, slot, trans);
    }
    else
        NoteInsert(leaf, page, Count(leaf) == 0 ? -1 : First(leaf) + Count(leaf) - 1, trans);
    return true;
}

// Goes down to the leaf for an insert and records each internal node with the pointer followed.
// The internal nodes are read and let go at once; just the leaf enters the node set, fetched for
// modification. A split later asks the set for the parents it has to change.
TqmBlockNumber TqmStaticKeyBstarTreeIndexEngine::DescendToChange(TqmBaseIndexHeaderAccess* aAccess,
                                                                 TqmBstarNodeSet& aNodes, const uint8_t* aKey,
                                                                 int64_t aRefNr, TqmBstarChain& aChain,
                                                                 PqmBlock& aLeaf)
{
    ForgetStaleHints();
    const int32_t root = aAccess->IndexRoot();
    if (root < 0 || !aAccess->ValidBlock(TqmBlockNumber(root)))
        RaiseDamaged(TqmBlockNumber(root), u"the root lies outside the file");
    TqmBlockNumber node = TqmBlockNumber(root);
    for (int32_t level = 0;; ++level)
    {
        // Where the height of the last descent says a leaf is, it is fetched for modification at once
        // (a node fetched so after the tree grew is only marked changed).
        TqmBlockHolder clean;
        PqmBlock block;
        // With a height of 3 from the last descent, levels 0 and 1 are read clean and level 2 is
        // taken for the leaf. If the tree has lost levels since, the leaf turns up earlier as a
        // clean block and is fetched again below.
        if (ieHeight != 0 && level + 1 >= ieHeight)
            block = aNodes.Get(node, true);
        else
            block = clean.Block = ReadNode(aAccess, node, false, clean.Release);
        if (IsLeaf(block))
        {
            // Renewed by each descent, so a height that no longer fits is corrected by its first
            // use.
            ieHeight = level + 1;
            if (clean.Block)
            {
                clean.Reset();
                block = aNodes.Get(node, true);
            }
            aLeaf = block;
            return node;
        }
        // This test comes before the step is recorded, and so it also guards the end of the
        // chain's array.
        if (level >= cMaxLevels) RaiseDamaged(node, u"the tree is deeper than any tree can be");
        const TFound f = SearchNode(block, aKey, aRefNr, ExactMode(), skaEqualFirst, 0, 0);
        aChain.Steps[aChain.Count++] = {node, f.Slot};
        const TqmBlockNumber child = Link(aAccess, block, TreePointer(f.Slot));
        if (child == TqmBlockNumber(qmbnNone)) RaiseDamaged(node, u"a child pointer is missing");
        node = child;
    }
}

// Makes room in a full leaf by handing its lowest entries to the left neighbour under the same
// parent, which saves a split. On true the new entry is in place and the separator between the two
// is adjusted; the caller still has to raise the key count. On false no node has been changed.
bool TqmStaticKeyBstarTreeIndexEngine::ShiftIntoLeftSibling(
    TqmBaseIndexHeaderAccess* aAccess, TqmBstarNodeSet& aNodes, const TqmBstarChain& aChain,
    TqmBlockNumber aLeafNr, PqmBlock aLeaf, int32_t aSlot, const uint8_t* aKey, int64_t aRefNr,
    TqmStaticKeyBstarTreeIndexPath* aPath)
{
    const int32_t m = int32_t(ieMaxLeafNodeKeyCount), minLeaf = (m + 1) / 2;
    const int32_t f = First(aLeaf), n = Count(aLeaf);
    // Without a parent there is no neighbour, and a new entry that comes first has no entries
    // before it that could move.
    if (aChain.Count == 0 || aSlot == f) return false;
    const auto [parentNr, s] = aChain.Steps[aChain.Count - 1];
    // The first child's left neighbour belongs to another parent, whose separator is not at hand.
    if (s == 0) return false;
    PqmBlock parent = aNodes.Get(parentNr, false);
    const TqmBlockNumber leftNr = Link(aAccess, parent, TreePointer(s - 1));
    if (leftNr == TqmBlockNumber(qmbnNone)) RaiseDamaged(parentNr, u"a child pointer is missing");
    PqmBlock left = aNodes.Get(leftNr, false);
    if (!IsLeaf(left)) RaiseDamaged(leftNr, u"a leaf has an internal node for a sibling");
    const int32_t lc = Count(left);
    // Past the end of the last leaf (keys added in order) the sibling is filled up; elsewhere it takes
    // half its room, from the keys before the new one. The leaf keeps its fill.
    const bool appending = aSlot == f + n && Link(aAccess, aLeaf, qmbnNext) == TqmBlockNumber(qmbnNone);
    // The smallest of three limits: the sibling's room or half of it, the entries before the new
    // one, and what the leaf can spare and still be half full. With room for 10, a sibling of 6
    // and the new entry at slot 7 of a full leaf starting at 0, that is min(2, 7, 6) = 2. When
    // appending at slot 10 it is min(4, 10, 6) = 4.
    const int32_t d = std::min({appending ? m - lc : (m - lc + 1) / 2, aSlot - f, n + 1 - minLeaf});
    if (d < 1) return false;
    // Both were held for reading up to here; the fetch for modification may return other
    // addresses, so the pointers are replaced.
    left = aNodes.Get(leftNr, true);
    parent = aNodes.Get(parentNr, true);
    const uint32_t pair = ieSizeOfLeafNodeKeyPair;
    const int32_t lf = First(left);
    // If the entries do not fit behind the sibling's window, the window is first moved to the
    // front of the node.
    if (lf + lc + d > m)
    {
        std::memmove(left + LeafSlot(0), left + LeafSlot(lf), size_t(lc) * pair);
        SetWindow(left, 0, lc);
    }
    const int32_t at = First(left) + lc;
    std::memcpy(left + LeafSlot(at), aLeaf + LeafSlot(f), size_t(d) * pair);
    SetWindow(left, First(left), lc + d);
    // The separator has to equal the largest key left of it, which is now the last entry moved. A
    // leaf entry begins with key and reference number in the order a separator stores them, so the
    // bytes can be copied as they are.
    std::memcpy(parent + InternalKey(s - 1), left + LeafSlot(at + d - 1), ieNodeKeyLength);
    int32_t slot = aSlot;
    if (appending)
    {
        // What stays starts the leaf, so that the appends after this one find room at its end.
        std::memmove(aLeaf + LeafSlot(0), aLeaf + LeafSlot(f + d), size_t(n - d) * pair);
        SetWindow(aLeaf, 0, n - d);
        slot = n - d;
    }
    else
        SetWindow(aLeaf, f + d, n - d);
    // The leaf has given up at least one entry, so the free slot InLeafInsert needs is there.
    slot = InLeafInsert(aLeaf, slot, aKey, aRefNr);
    if (aPath) SetPathOn(aPath, aLeaf, aLeafNr, slot, ippOnKey);
    NoteInsert(aLeaf, aLeafNr, slot, aAccess->Trans());
    return true;
}

// Adds an entry, or returns false when the index already holds it. The ways are tried from the
// cheapest on: the leaf of the last append, the leaf found by a descent, a shift into the left
// sibling, and last a split that may climb to the root. Each way that adds an entry raises the key
// count and places the path if there is one.
bool TqmStaticKeyBstarTreeIndexEngine::InsertKey(TqmBaseTransaction* aTrans, const uint8_t* aKey,
                                                 int64_t aRefNr, TqmBaseIndexPath* aPath)
{
    TqmStaticKeyBstarTreeIndexPath* path = OwnPath(aPath);
    TqmIndexHeaderHolder access(this, aTrans, true, true);
    // Declared after the header holder, so the nodes are released before the header closes.
    TqmBstarNodeSet nodes(*this, access.Access);
    bool inserted = false;
    ForgetStaleHints();
    // A hint that does not fit changes nothing: the root read before it still holds.
    const int32_t root = access->IndexRoot();
    if (root != -1 && InsertAtHint(access.Access, nodes, aKey, aRefNr, path, inserted)) return inserted;
    if (root == -1)
    {
        auto [number, leaf] = nodes.New(true);
        // The first entry goes into the middle of the node, so that keys can follow on either side
        // without moving what is there: with room for 253 it gets slot 126.
        const int32_t slot = int32_t(ieMaxLeafNodeKeyCount / 2);
        PutLeafEntry(leaf, slot, aKey, aRefNr);
        SetWindow(leaf, slot, 1);
        access->SetIndexRoot(int32_t(number));
        access->SetIndexKeyCount(1);
        if (path) SetPathOn(path, leaf, number, slot, ippOnKey);
        return true;
    }

    TqmBstarChain chain;
    PqmBlock leaf = nullptr;
    // From here the leaf is held for modification, even if the key then turns out to be there
    // already.
    const TqmBlockNumber leafNr = DescendToChange(access.Access, nodes, aKey, aRefNr, chain, leaf);
    TFound f;
    if (bieDupsNullOnly)
    {
        f = SearchNode(leaf, aKey, aRefNr, TSearch::NullsOnly, skaEqualFirst, 0, 0);
        if (f.Found) return false;
        // An equal key without null may lie at the end of the previous leaf or the start of the next.
        const int32_t first = First(leaf), count = Count(leaf);
        TqmBlockNumber neighbour = TqmBlockNumber(qmbnNone);
        if (f.Slot == first)
            neighbour = Link(access.Access, leaf, qmbnPrev);
        else if (f.Slot == first + count)
            neighbour = Link(access.Access, leaf, qmbnNext);
        // Equal keys are ordered by reference number, so one with another number may lie just
        // across the leaf's edge. Keys with null may repeat, so for them the neighbour need not be
        // asked.
        if (neighbour != TqmBlockNumber(qmbnNone) && !bieKeyEngine->KeyContainsNulls(aKey))
        {
            TqmBlockHolder other;
            other.Block = ReadNode(access.Access, neighbour, false, other.Release);
            if (SearchNode(other.Block, aKey, aRefNr, TSearch::NullsOnly, skaEqualFirst, 0, 0).Found)
                return false;
        }
    }
    else
    {
        f = SearchNode(leaf, aKey, aRefNr, bieDups ? TSearch::WithRef : TSearch::Plain, skaEqualFirst, 0, 0);
        if (f.Found) return false;
    }

    const int32_t m = int32_t(ieMaxLeafNodeKeyCount);
    if (Count(leaf) < m)
    {
        const int32_t slot = InLeafInsert(leaf, f.Slot, aKey, aRefNr);
        if (path) SetPathOn(path, leaf, leafNr, slot, ippOnKey);
        access->SetIndexKeyCount(access->IndexKeyCount() + 1);
        NoteInsert(leaf, leafNr, slot, aTrans);
        return true;
    }

    if (ShiftIntoLeftSibling(access.Access, nodes, chain, leafNr, leaf, f.Slot, aKey, aRefNr, path))
    {
        access->SetIndexKeyCount(access->IndexKeyCount() + 1);
        return true;
    }

    // A full leaf (its window starts at 0): the upper part goes to a new leaf behind it.
    const int32_t p = f.Slot;
    // c entries stay on the left. With room for 11 and the new entry at slot 8, c becomes 6 and
    // both leaves end with 6 entries. At slot 3 c stays 5, and with the new entry both again have
    // 6.
    int32_t c = m / 2;
    if (m % 2 != 0 && p > c) ++c;
    auto [rightNr, right] = nodes.New(true);
    // The new leaf has c free slots, and about half of them are left in front of its window.
    const int32_t rightFirst = c / 2;
    std::memcpy(right + LeafSlot(rightFirst), leaf + LeafSlot(c), size_t(m - c) * ieSizeOfLeafNodeKeyPair);
    SetWindow(right, rightFirst, m - c);
    SetWindow(leaf, 0, c);
    const TqmBlockNumber following = Link(access.Access, leaf, qmbnNext);
    // The new leaf is linked in behind the old one: its own two links, then the old leaf's next
    // link, then the back link of the leaf that followed, if there is one.
    qmPutInteger(right, qmbnNext, int32_t(following));
    qmPutInteger(right, qmbnPrev, int32_t(leafNr));
    qmPutInteger(leaf, qmbnNext, int32_t(rightNr));
    if (following != TqmBlockNumber(qmbnNone))
        qmPutInteger(nodes.Get(following, true), qmbnPrev, int32_t(rightNr));
    // An entry due exactly at the border may go to either leaf and goes to the one with fewer
    // entries, the right one on a tie: with 5 and 5 to the right, with 5 and 6 to the left.
    const bool toRight = p > c || (p == c && c >= m - c);
    PqmBlock target = toRight ? right : leaf;
    // The slot is counted from the new leaf's window: with c = 6 and a window starting at 3, slot
    // 8 becomes 5.
    const int32_t slot = InLeafInsert(target, toRight ? p - c + rightFirst : p, aKey, aRefNr);
    if (path) SetPathOn(path, target, toRight ? rightNr : leafNr, slot, ippOnKey);
    NoteInsert(target, toRight ? rightNr : leafNr, slot, aTrans);

    // Up the tree with (separator, right block): the left block's last key (the insert may have moved
    // its window).
    const uint8_t* leftLast = leaf + LeafSlot(First(leaf) + Count(leaf) - 1);
    std::vector<uint8_t> separator(leftLast, leftLast + ieNodeKeyLength);
    TqmBlockNumber left = leafNr, newRight = rightNr;
    const uint32_t pairI = ieSizeOfInternalNodeKeyPair;
    const int32_t maxI = int32_t(ieMaxInternalNodeKeyCount);
    bool placed = false;
    // Each round places one separator and the block behind it in the next node up. It ends at the
    // first node with room; a full one is split and sends its middle key on.
    while (chain.Count > 0)
    {
        const auto [parentNr, s] = chain.Steps[--chain.Count];
        PqmBlock parent = nodes.Get(parentNr, true);
        const int32_t pc = Count(parent);
        if (pc < maxI)
        {
            // The separator becomes key s and the new block pointer s + 1. With children A, B, C
            // and keys 10, 20, a split of B at 15 gives A, B, B2, C with 10, 15, 20: key 20 and
            // pointer C move up by one pair.
            std::memmove(parent + InternalKey(s + 1), parent + InternalKey(s), size_t(pc - s) * pairI);
            std::memcpy(parent + InternalKey(s), separator.data(), ieNodeKeyLength);
            qmPutInteger(parent, TreePointer(s + 1), int32_t(newRight));
            SetWindow(parent, 0, pc + 1);
            placed = true;
            break;
        }
        // A full internal node: its entries and the new pair side by side, then split at h.
        std::vector<uint8_t> work(size_t(maxI + 1) * pairI + 4);
        // Up to here lie pointers 0 to s and keys 0 to s - 1, which keep their places; the new
        // pair goes right behind them.
        const size_t before = size_t(s) * pairI + 4;
        std::memcpy(work.data(), parent + qmbnEntries, before);
        std::memcpy(work.data() + before, separator.data(), ieNodeKeyLength);
        qmPutInteger(work.data(), before + ieNodeKeyLength, int32_t(newRight));
        std::memcpy(work.data() + before + pairI, parent + qmbnEntries + before, size_t(pc - s) * pairI);
        // Of the maxI + 1 keys the one at h goes up and stays in neither half. With a capacity of
        // 5 there are 6 keys: 2 stay on the left, key 2 rises, and 3 go to the right.
        const int32_t h = maxI / 2;
        std::memcpy(parent + qmbnEntries, work.data(), size_t(h) * pairI + 4);
        SetWindow(parent, 0, h);
        auto [siblingNr, sibling] = nodes.New(false);
        std::memcpy(sibling + qmbnEntries, work.data() + size_t(h + 1) * pairI, size_t(maxI - h) * pairI + 4);
        SetWindow(sibling, 0, maxI - h);
        // The old separator has already been copied into the work area, so its buffer can take the
        // rising key.
        separator.assign(work.data() + size_t(h) * pairI + 4,
                         work.data() + size_t(h) * pairI + 4 + ieNodeKeyLength);
        // Kept for the case that this node was the root: the new root then needs it as its first
        // child.
        left = parentNr;
        newRight = siblingNr;
    }
    // No node of the chain had room, or the leaf was itself the root. The tree grows at its top,
    // which keeps all leaves at the same depth.
    if (!placed)
    {
        auto [rootNr, root] = nodes.New(false);
        qmPutInteger(root, TreePointer(0), int32_t(left));
        std::memcpy(root + InternalKey(0), separator.data(), ieNodeKeyLength);
        qmPutInteger(root, TreePointer(1), int32_t(newRight));
        SetWindow(root, 0, 1);
        access->SetIndexRoot(int32_t(rootNr));
    }
    access->SetIndexKeyCount(access->IndexKeyCount() + 1);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Delete

// One delete: the leaf, the chain of internal nodes passed from the root (node, pointer followed), and
// the rebalancing up that chain.
struct TqmBstarDelete
{
    using Engine = TqmStaticKeyBstarTreeIndexEngine;

    // Keeps references, so the engine, the node set and the chain must outlive it. The chain stays
    // as the descent recorded it: changes are made from the bottom up, and a node's entry is used
    // before the levels above it change.
    TqmBstarDelete(Engine& aEngine, TqmBaseIndexHeaderAccess* aAccess, TqmBstarNodeSet& aNodes,
                   std::vector<std::pair<TqmBlockNumber, int32_t>>& aChain)
        : E(aEngine), Access(aAccess), Nodes(aNodes), Chain(aChain)
    {
    }

    Engine& E;
    TqmBaseIndexHeaderAccess* Access;
    TqmBstarNodeSet& Nodes;
    std::vector<std::pair<TqmBlockNumber, int32_t>>& Chain;
    // Where the deleted key was: the neighbouring key the crack stands next to.
    bool HaveNeighbour = false;
    TqmIndexPathPosition Crack = ippOnCrackBefore;
    std::vector<uint8_t> NeighbourKey;
    int64_t NeighbourRef = 0;

    // Half the capacity rounded up, for example 5 of 10 or 127 of 253. A leaf that falls below it
    // is refilled or merged, unless it is the root.
    int32_t MinLeaf() const { return int32_t(E.ieMaxLeafNodeKeyCount + 1) / 2; }
    int32_t MinInternal() const { return int32_t(E.ieMaxInternalNodeKeyCount + 1) / 2; }
    uint32_t LeafPair() const { return E.ieSizeOfLeafNodeKeyPair; }
    uint32_t InternalPair() const { return E.ieSizeOfInternalNodeKeyPair; }
    // A link for which none is not a valid answer: each pointer of an internal node up to its
    // count leads to a child.
    TqmBlockNumber Pointer(const uint8_t* aNode, int32_t aIndex)
    {
        const TqmBlockNumber link = E.Link(Access, aNode, E.TreePointer(aIndex));
        if (link == TqmBlockNumber(qmbnNone))
            E.RaiseDamaged(qmBlockNumberOf(aNode), u"a child pointer is missing");
        return link;
    }
    void MoveSlots(uint8_t* aLeaf, int32_t aTo, int32_t aFrom, int32_t aSlots) const
    {
        if (aSlots > 0)
            std::memmove(aLeaf + E.LeafSlot(aTo), aLeaf + E.LeafSlot(aFrom), size_t(aSlots) * LeafPair());
    }

    // Takes the entry out of its leaf, notes the neighbouring key for the path, repairs the
    // separator if the leaf's last key is gone, and then refills the leaf if it has become too
    // empty. The order matters: the neighbour and the separator are dealt with while the slots and
    // the chain still fit the nodes.
    void FromLeaf(TqmBlockNumber aLeaf, int32_t aSlot)
    {
        uint8_t* q = Nodes.Get(aLeaf, true);
        int32_t f = First(q), n = Count(q);
        const int32_t oldFirst = f;
        const bool wasLast = aSlot == f + n - 1;
        // A copy, because closing the gap may overwrite the slot and RepairSeparator still needs
        // the old key.
        std::vector<uint8_t> deleted(q + E.LeafSlot(aSlot), q + E.LeafSlot(aSlot) + LeafPair());
        if (!wasLast)
        {
            // The shorter side closes the gap: in the lower half the entries before it move up by
            // one and the window starts one slot later, otherwise those behind it move down.
            if (aSlot < f + n / 2)
            {
                MoveSlots(q, f + 1, f, aSlot - f);
                ++f;
            }
            else
                MoveSlots(q, aSlot, aSlot + 1, f + n - 1 - aSlot);
        }
        --n;
        SetWindow(q, f, n);
        // A leaf without a chain is the root, so the index is now empty. No neighbour is noted,
        // and DeleteKey puts the path at the start.
        if (Chain.empty() && n == 0)
        {
            Access->SetIndexRoot(-1);
            Nodes.Free(aLeaf);
            Access->SetIndexPageCount(0);
            return;
        }
        // The crack: before the key that followed, else after the new last one.
        const int32_t next = f + (aSlot - oldFirst);
        HaveNeighbour = true;
        Crack = next < f + n ? ippOnCrackBefore : ippOnCrackAfter;
        const int32_t neighbour = next < f + n ? next : f + n - 1;
        // Copied, since the refill below may move this entry to another slot or leaf. DeleteKey
        // looks it up again by key and reference number.
        NeighbourKey.assign(q + E.LeafSlot(neighbour), q + E.LeafSlot(neighbour) + E.ieDescKeyLength);
        NeighbourRef = E.LeafRef(q, neighbour);

        if (!Chain.empty() && wasLast) RepairSeparator(q + E.LeafSlot(f + n - 1), deleted.data());
        if (!Chain.empty() && n < MinLeaf()) LeafUnderflow(aLeaf);
    }

    // The separator equal to the deleted last key of a leaf becomes the leaf's new last key: the
    // parent's, or, for the last child, the first ancestor's above a chain of last children.
    void RepairSeparator(const uint8_t* aNewLast, const uint8_t* aDeleted)
    {
        const int64_t deletedRef =
            E.bieKeysAreRefs ? qmGetInt64(aDeleted, 0) : qmGetInt64(aDeleted, E.ieDescKeyLength);
        for (size_t i = Chain.size(); i-- > 0;)
        {
            const auto [nodeNr, slot] = Chain[i];
            const uint8_t* node = Nodes.Get(nodeNr, false);
            // The last child has no separator of its own in its parent, so its largest key is the
            // separator somewhere higher up. If each node on the way up is entered by its last
            // pointer, the key was the largest of the tree and no separator holds it.
            if (slot >= Count(node)) continue;
            const bool parent = i + 1 == Chain.size();
            if (parent ||
                E.CompareEntry(aDeleted, deletedRef, node + E.InternalKey(slot),
                               E.InternalHasRefs() ? E.InternalRef(node, slot) : 0, E.InternalHasRefs()) == 0)
                std::memcpy(Nodes.Get(nodeNr, true) + E.InternalKey(slot), aNewLast, E.ieNodeKeyLength);
            return;
        }
    }

    void SetSeparator(uint8_t* aParent, int32_t aKey, const uint8_t* aLeaf, int32_t aSlot)
    {
        std::memcpy(aParent + E.InternalKey(aKey), aLeaf + E.LeafSlot(aSlot), E.ieNodeKeyLength);
    }

    // Takes entries from a sibling that has more than it needs, else merges the two. The sibling
    // is the one on the left, except for a first child, which has to use the one on the right.
    // Both hang under the same parent, so one separator changes or goes.
    void LeafUnderflow(TqmBlockNumber aLeaf)
    {
        const auto [parentNr, sp] = Chain.back();
        uint8_t* parent = Nodes.Get(parentNr, true);
        const TqmBlockNumber siblingNr = Pointer(parent, sp == 0 ? 1 : sp - 1);
        uint8_t* q = Nodes.Get(aLeaf, true);
        uint8_t* sibling = Nodes.Get(siblingNr, true);
        if (!IsLeaf(sibling)) E.RaiseDamaged(siblingNr, u"a leaf has an internal node for a sibling");
        const int32_t m = int32_t(E.ieMaxLeafNodeKeyCount);
        int32_t qf = First(q), qc = Count(q), sf = First(sibling), sc = Count(sibling);
        if (sc > MinLeaf())
        {
            // Evens the two out: 4 entries here and 8 there give 12 / 2 - 4 = 2, and both end with
            // 6.
            const int32_t d = (qc + sc) / 2 - qc;
            if (sp == 0)
            {
                // From a right sibling the entries go behind this leaf's window. Without enough
                // room there, the window is first moved towards the middle, with the free slots
                // shared out around what it will hold.
                if (m - (qf + qc) < d)
                {
                    const int32_t nf = (m - qc - d) / 2;
                    MoveSlots(q, nf, qf, qc);
                    qf = nf;
                }
                std::memcpy(q + E.LeafSlot(qf + qc), sibling + E.LeafSlot(sf), size_t(d) * LeafPair());
                qc += d;
                sf += d;
                sc -= d;
                SetSeparator(parent, sp, q, qf + qc - 1);
            }
            else
            {
                // From a left sibling the entries go before the window, which therefore has to
                // start at slot d or later.
                if (qf < d)
                {
                    MoveSlots(q, d, qf, qc);
                    qf = d;
                }
                std::memcpy(q + E.LeafSlot(qf - d), sibling + E.LeafSlot(sf + sc - d),
                            size_t(d) * LeafPair());
                qf -= d;
                qc += d;
                sc -= d;
                // The left sibling has lost its highest entries, so its new last one becomes the
                // separator between the two.
                SetSeparator(parent, sp - 1, sibling, sf + sc - 1);
            }
            SetWindow(q, qf, qc);
            SetWindow(sibling, sf, sc);
            return;
        }
        // Merge the right leaf into the left one.
        const TqmBlockNumber leftNr = sp == 0 ? aLeaf : siblingNr, rightNr = sp == 0 ? siblingNr : aLeaf;
        uint8_t* left = sp == 0 ? q : sibling;
        uint8_t* right = sp == 0 ? sibling : q;
        int32_t lf = First(left), lc = Count(left);
        const int32_t rf = First(right), rc = Count(right);
        // Where the nodes keep their fill the two fit together: with room for 10 that is at most 5
        // and 4. If they do not fit, both leaves stay as they are.
        if (lc + rc > m) return;
        if (m - (lf + lc) < rc)
        {
            const int32_t nf = (m - lc - rc) / 2;
            MoveSlots(left, nf, lf, lc);
            lf = nf;
        }
        std::memcpy(left + E.LeafSlot(lf + lc), right + E.LeafSlot(rf), size_t(rc) * LeafPair());
        SetWindow(left, lf, lc + rc);
        const TqmBlockNumber following = E.Link(Access, right, qmbnNext);
        // The right leaf leaves the chain: the left one takes over its next link, and the leaf
        // behind gets a new back link.
        qmPutInteger(left, qmbnNext, int32_t(following));
        if (following != TqmBlockNumber(qmbnNone))
            qmPutInteger(Nodes.Get(following, true), qmbnPrev, int32_t(leftNr));
        Nodes.Free(rightNr);
        // The merged leaf now ends with the right leaf's last key, so the separator between the
        // two goes, and the one behind the right leaf serves for both.
        FromInternal(Chain.size() - 1, sp == 0 ? 0 : sp - 1);
    }

    // Removes key aKey and pointer aKey + 1 from the internal node at chain level aLevel.
    void FromInternal(size_t aLevel, int32_t aKey)
    {
        const TqmBlockNumber nodeNr = Chain[aLevel].first;
        uint8_t* node = Nodes.Get(nodeNr, true);
        const int32_t count = Count(node);
        // Key and following pointer form one pair, so moving the later pairs down removes both.
        // With children A, B, C and keys 10, 20, removing key 0 after B was merged into A leaves
        // A, C and 20.
        std::memmove(node + E.InternalKey(aKey), node + E.InternalKey(aKey + 1),
                     size_t(count - 1 - aKey) * InternalPair());
        SetWindow(node, 0, count - 1);
        if (aLevel == 0)
        {
            // A root without keys has a single child, which becomes the root. This is how the tree
            // loses a level, and the depth of all leaves shrinks alike.
            if (count - 1 == 0)
            {
                // The root's only child becomes the root.
                const TqmBlockNumber child = Pointer(node, 0);
                uint8_t* c = Nodes.Get(child, true);
                qmPutInteger(c, qmbnPrev, qmbnNone);
                qmPutInteger(c, qmbnNext, qmbnNone);
                Access->SetIndexRoot(int32_t(child));
                Nodes.Free(nodeNr);
            }
            return;
        }
        if (count - 1 < MinInternal()) InternalUnderflow(aLevel);
    }

    // Called for nodes below the root, so there is a parent at the level above. As with leaves, a
    // sibling with keys to spare gives one, else the two are merged and the parent loses a key,
    // which can carry the shortage further up.
    void InternalUnderflow(size_t aLevel)
    {
        const TqmBlockNumber qNr = Chain[aLevel].first;
        const auto [parentNr, sp] = Chain[aLevel - 1];
        uint8_t* parent = Nodes.Get(parentNr, true);
        const TqmBlockNumber siblingNr = Pointer(parent, sp == 0 ? 1 : sp - 1);
        uint8_t* q = Nodes.Get(qNr, true);
        uint8_t* sibling = Nodes.Get(siblingNr, true);
        if (IsLeaf(sibling)) E.RaiseDamaged(siblingNr, u"an internal node has a leaf for a sibling");
        const uint32_t pair = InternalPair(), keyLength = E.ieNodeKeyLength;
        const int32_t qc = Count(q), sc = Count(sibling);
        if (sc > MinInternal())
        {
            // One key rotates through the parent.
            if (sp == 0)
            {
                // The parent's separator comes down, the sibling's first pointer changes over, and
                // the sibling's first key goes up. With 10 in the parent and 20, 30 in the right
                // sibling, this node gains 10, the parent gets 20 and the sibling keeps 30.
                // Copying the sibling's key into this node directly would break the rule that a
                // separator equals the largest key below it.
                std::memcpy(q + E.InternalKey(qc), parent + E.InternalKey(sp), keyLength);
                std::memcpy(q + E.TreePointer(qc + 1), sibling + E.TreePointer(0), 4);
                std::memcpy(parent + E.InternalKey(sp), sibling + E.InternalKey(0), keyLength);
                std::memmove(sibling + qmbnEntries, sibling + qmbnEntries + pair, size_t(sc - 1) * pair + 4);
            }
            else
            {
                // The mirror image: all pairs move up by one to free the first pointer and key.
                // The sibling's last pointer comes over, the parent's separator comes down, and
                // the sibling's last key replaces it.
                std::memmove(q + qmbnEntries + pair, q + qmbnEntries, size_t(qc) * pair + 4);
                std::memcpy(q + E.TreePointer(0), sibling + E.TreePointer(sc), 4);
                std::memcpy(q + E.InternalKey(0), parent + E.InternalKey(sp - 1), keyLength);
                std::memcpy(parent + E.InternalKey(sp - 1), sibling + E.InternalKey(sc - 1), keyLength);
            }
            SetWindow(q, 0, qc + 1);
            SetWindow(sibling, 0, sc - 1);
            return;
        }
        const int32_t separator = sp == 0 ? 0 : sp - 1;
        const TqmBlockNumber rightNr = sp == 0 ? siblingNr : qNr;
        uint8_t* left = sp == 0 ? q : sibling;
        uint8_t* right = sp == 0 ? sibling : q;
        const int32_t lc = Count(left), rc = Count(right);
        // The separator comes down as well, so a merge needs room for one key more than the two
        // nodes hold. With a capacity of 5, nodes of 2 and 3 keys would make 6, and the smaller
        // one keeps its 2.
        if (lc + rc + 1 > int32_t(E.ieMaxInternalNodeKeyCount)) return;
        // The right node's first pointer needs a key in front of it, and the parent's separator is
        // that key: it equals the largest key below the left node's last pointer.
        std::memcpy(left + E.InternalKey(lc), parent + E.InternalKey(separator), keyLength);
        std::memcpy(left + E.TreePointer(lc + 1), right + qmbnEntries, size_t(rc) * pair + 4);
        SetWindow(left, 0, lc + 1 + rc);
        Nodes.Free(rightNr);
        // The parent has lost a child and so gives up the separator. This may leave it short in
        // turn; the recursion ends at the root at the latest.
        FromInternal(aLevel - 1, separator);
    }
};

// Removes one entry in three stages: a descent that reads alone finds it and records the chain,
// TqmBstarDelete takes it out and rebalances, and a second descent places the path. When the entry
// is not there, the result is false and no node has been changed.
bool TqmStaticKeyBstarTreeIndexEngine::DeleteKey(TqmBaseTransaction* aTrans, const uint8_t* aKey,
                                                 int64_t aRefNr, TqmBaseIndexPath* aPath)
{
    TqmStaticKeyBstarTreeIndexPath* path = OwnPath(aPath);
    TqmIndexHeaderHolder access(this, aTrans, true, true);
    if (access->IndexRoot() == -1) return false;
    std::vector<std::pair<TqmBlockNumber, int32_t>> chain;
    TqmBlockNumber leafNr;
    int32_t slot;
    {
        // The leaf read here is let go at the end of the block, before the node set fetches it for
        // modification.
        TqmBlockHolder leaf;
        leafNr = Descend(access.Access, aKey, aRefNr, ExactMode(), skaEqualFirst, 0, 0, &chain, leaf);
        const TFound f = SearchNode(leaf.Block, aKey, aRefNr, ExactMode(), skaEqualFirst, 0, 0);
        // Without reference numbers in the keys the key was found alone: its reference must match.
        if (!f.Found || LeafRef(leaf.Block, f.Slot) != aRefNr) return false;
        slot = f.Slot;
    }
    TqmBstarNodeSet nodes(*this, access.Access);
    TqmBstarDelete del(*this, access.Access, nodes, chain);
    del.FromLeaf(leafNr, slot);
    // Counted once the tree has been changed without an error.
    access->SetIndexKeyCount(access->IndexKeyCount() - 1);
    if (!path) return true;
    // The last key is gone and no leaf is left to stand on.
    if (!del.HaveNeighbour)
    {
        path->SetToBof();
        return true;
    }
    // The path stands on the crack where the key was, next to its neighbour wherever that went.
    TqmBlockHolder leaf;
    // Rebalancing may have moved the neighbour to another leaf, so it is looked up from the root.
    // The entry is known to exist, and not finding it means damage.
    const TqmBlockNumber page = Descend(access.Access, del.NeighbourKey.data(), del.NeighbourRef, ExactMode(),
                                        skaEqualFirst, 0, 0, nullptr, leaf);
    const TFound f =
        SearchNode(leaf.Block, del.NeighbourKey.data(), del.NeighbourRef, ExactMode(), skaEqualFirst, 0, 0);
    if (!f.Found) RaiseDamaged(page, u"a key moved by a delete cannot be found");
    SetPathOn(path, leaf.Block, page, f.Slot, del.Crack);
    // The path stands at the neighbour but goes on carrying the deleted key and its reference
    // number, so that ValidatePath can find the place again after further changes.
    path->Deleted = true;
    path->RefNr = aRefNr;
    bieKeyEngine->CopyKey(aKey, path->Key);
    return true;
}

// Empties the header first and then frees the nodes from the old root down. The root is read
// before it is overwritten, since nothing else leads to the nodes afterwards.
void TqmStaticKeyBstarTreeIndexEngine::DeleteAllKeys(TqmBaseTransaction* aTrans)
{
    TqmIndexHeaderHolder access(this, aTrans, true, true);
    const int32_t root = access->IndexRoot();
    access->SetIndexRoot(-1);
    access->SetIndexKeyCount(0);
    if (root != -1)
    {
        // Children before their node, depth first.
        std::function<void(TqmBlockNumber, int32_t)> free = [&](TqmBlockNumber aNode, int32_t aLevel)
        {
            if (aLevel > cMaxLevels) RaiseDamaged(aNode, u"the tree is deeper than any tree can be");
            TqmBlockHolder node;
            // A node stays held while its children are freed, because its pointers are read one by
            // one in between.
            node.Block = ReadNode(access.Access, aNode, true, node.Release);
            if (!IsLeaf(node.Block))
                for (int32_t i = 0; i <= Count(node.Block); ++i)
                {
                    const TqmBlockNumber child = Link(access.Access, node.Block, TreePointer(i));
                    if (child == TqmBlockNumber(qmbnNone)) RaiseDamaged(aNode, u"a child pointer is missing");
                    free(child, aLevel + 1);
                }
            FreeNode(access.Access, node.Block);
        };
        if (root < 0 || !access->ValidBlock(TqmBlockNumber(root)))
            RaiseDamaged(TqmBlockNumber(root), u"the root lies outside the file");
        free(TqmBlockNumber(root), 0);
    }
    // FreeNode has counted the pages down one by one; this makes the header agree with an empty
    // index whatever count it started from.
    access->SetIndexPageCount(0);
}

// ---------------------------------------------------------------------------------------------------
// Invariants

std::u16string TqmStaticKeyBstarTreeIndexEngine::CheckTree(TqmBaseTransaction* aTrans)
{
    // Walks the whole tree in key order and tests the rules the changes rely on: equal depth of
    // the leaves, least fill, links, rising keys, separators and header counts. The result is the
    // text of the first fault.
    TqmIndexHeaderHolder access(this, aTrans, false, false);
    std::u16string fault;
    auto fail = [&](const char16_t* aWhat, TqmBlockNumber aNode)
    {
        // Later faults do not replace the first one, and the walk goes on after it.
        if (fault.empty()) fault = Format(u"%s (block %d)", {std::u16string(aWhat), int64_t(aNode)});
    };
    uint64_t keys = 0, pages = 0;
    int32_t leafDepth = -1;
    // This state is kept across the visits. The leaves are reached from left to right, so each can
    // be compared with the one before it, whichever parent that hangs under.
    int32_t previousLeaf = qmbnNone;
    int32_t previousNext = qmbnNone;
    std::vector<uint8_t> lastKey;
    int64_t lastRef = 0;
    const bool withRef = ieAddKeyRefsToKeys;
    // Visits a subtree; its largest entry (key, reference number) in aMax.
    std::function<void(TqmBlockNumber, int32_t, bool, std::vector<uint8_t>&, int64_t&)> visit =
        [&](TqmBlockNumber aNode, int32_t aDepth, bool aRoot, std::vector<uint8_t>& aMax, int64_t& aMaxRef)
    {
        if (aDepth > cMaxLevels) RaiseDamaged(aNode, u"the tree is deeper than any tree can be");
        TqmBlockHolder n;
        n.Block = ReadNode(access.Access, aNode, false, n.Release);
        ++pages;
        const int32_t first = First(n.Block), count = Count(n.Block);
        if (IsLeaf(n.Block))
        {
            // The first leaf reached sets the depth that the others must have.
            if (leafDepth < 0) leafDepth = aDepth;
            if (aDepth != leafDepth) fail(u"leaves at different depths", aNode);
            if (count < (aRoot ? 1 : int32_t(ieMaxLeafNodeKeyCount + 1) / 2))
                fail(u"leaf below its fill", aNode);
            // Tested from both sides: this leaf must link back to the previous one, and the
            // previous one must have named this leaf as its next.
            if (qmGetInteger(n.Block, qmbnPrev) != previousLeaf ||
                (previousLeaf != qmbnNone && previousNext != int32_t(aNode)))
                fail(u"leaf chain broken", aNode);
            for (int32_t s = first; s < first + count; ++s)
            {
                const uint8_t* key = n.Block + LeafSlot(s);
                const int64_t ref = LeafRef(n.Block, s);
                // An equal entry is a fault as well, since entries have to rise strictly. Where
                // reference numbers belong to the order, equal keys with rising numbers pass.
                if (!lastKey.empty() && CompareEntry(key, ref, lastKey.data(), lastRef, withRef) <= 0)
                    fail(u"keys out of order", aNode);
                // A copy, since the block is released before the next leaf is read.
                lastKey.assign(key, key + ieDescKeyLength);
                lastRef = ref;
            }
            keys += uint64_t(count);
            previousLeaf = int32_t(aNode);
            previousNext = qmGetInteger(n.Block, qmbnNext);
            aMax = lastKey;
            aMaxRef = lastRef;
            return;
        }
        // With an odd capacity a node of max div 2 keys next to one of (max + 1) div 2 cannot merge
        // (the separator would not fit), so internal nodes keep max div 2.
        if (count < (aRoot ? 1 : int32_t(ieMaxInternalNodeKeyCount) / 2))
            fail(u"internal node below its fill", aNode);
        if (qmGetInteger(n.Block, qmbnPrev) != qmbnNone || qmGetInteger(n.Block, qmbnNext) != qmbnNone)
            fail(u"internal node with leaf links", aNode);
        for (int32_t i = 0; i <= count; ++i)
        {
            std::vector<uint8_t> childMax;
            int64_t childRef = 0;
            const TqmBlockNumber child = Link(access.Access, n.Block, TreePointer(i));
            if (child == TqmBlockNumber(qmbnNone)) RaiseDamaged(aNode, u"a child pointer is missing");
            visit(child, aDepth + 1, false, childMax, childRef);
            if (i < count)
            {
                // A separator must equal the largest entry of the subtree before it: if child 0
                // ends with 20, key 0 has to be 20. The last child has no separator here; its
                // largest entry is passed up as that of this node and is tested by an ancestor.
                const uint8_t* separator = n.Block + InternalKey(i);
                const int64_t separatorRef = InternalHasRefs() ? InternalRef(n.Block, i) : 0;
                if (childMax.empty() ||
                    CompareEntry(childMax.data(), childRef, separator, separatorRef, withRef) != 0)
                    fail(u"separator differs from the largest key below it", aNode);
            }
            aMax = childMax;
            aMaxRef = childRef;
        }
    };
    try
    {
        const int32_t root = access->IndexRoot();
        if (root != -1)
        {
            std::vector<uint8_t> max;
            int64_t maxRef = 0;
            visit(TqmBlockNumber(root), 0, true, max, maxRef);
            if (previousNext != qmbnNone) fail(u"the last leaf has a next one", TqmBlockNumber(previousLeaf));
        }
        // The header's counts are kept step by step by inserts and deletes; here they are set
        // against what the walk has counted.
        if (keys != access->IndexKeyCount()) fail(u"header key count differs", TqmBlockNumber(root));
        if (pages != access->IndexPageCount()) fail(u"header page count differs", TqmBlockNumber(root));
    }
    catch (const EqmBaseException& e)
    {
        // An error raised while reading ends the walk. Its message is the result unless a fault
        // was noted earlier.
        if (fault.empty()) fault = e.Message();
    }
    return fault;
}

void qmRegisterStaticKeyBstarTreeIndexEngine()
{
    // From here on the engine can be found under the default engine name;
    // qmUnregisterStaticKeyBstarTreeIndexEngine takes the same class out again.
    TqmBaseSubEngine::RegisterEngine(TqmStaticKeyBstarTreeIndexEngine::StaticClass(), qmDefaultEngineName);
}

void qmUnregisterStaticKeyBstarTreeIndexEngine()
{
    TqmBaseSubEngine::UnregisterEngine(TqmStaticKeyBstarTreeIndexEngine::StaticClass());
}

} // namespace qm
