/*
 * Creates, reads, changes and deletes BLOBs kept as linked lists of file blocks. A call on an
 * existing BLOB builds a short-lived chain object and loads the first block with FetchFirst, which
 * must run before any walking because it sets the block limit and the visited set that Next, Seek
 * and FreeAfter check against. The total length stands in the first block while each block carries
 * its own byte count, so Write and Truncate have to maintain both. File BLOBs and links take one
 * block holding a name, and their reads go on to the external file or to the caller's link method.
 * Blocks are added and removed under the file's header access.
 */
#include "storage/qmseBlobEngineSimple.h"

#include "platform/CodePages.h"
#include "platform/Stream.h"
#include "storage/qmseBlobEngineSegmented.h"
#include "storage/qmsrTimeoutHandling.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace qm
{

QM_CLASS_INFO_AS(TqmSimpleBlobEngine, TqmBaseBlobEngine::StaticClass(), TqmBaseBlobEngine::TClassInfo,
                 &TqmSimpleBlobEngine::Make)

namespace
{

constexpr uint32_t cErrBadBlobNumber = 10030;
constexpr uint32_t cErrBadBlockNumber = 15409;

// Block layout.
constexpr size_t cKind = 16;
// Fields from here on are unaligned, so they go through the qmGet and qmPut helpers with these
// offsets instead of through a struct.
constexpr size_t cNext = 17;
constexpr size_t cLength = 21;
constexpr size_t cCount = 25;
constexpr size_t cData = 27;
constexpr uint32_t cLast = 0xFFFFFFFFu;

// The values are stored on disk. Zero has to stay the data kind: NewBlock and the emptying of a
// link in Truncate rely on zero-filled bytes meaning an ordinary BLOB. FetchFirst refuses whatever
// is above bkLink, so a further kind needs that test changed too.
enum TBlobKind : uint8_t
{
    bkData = 0,
    bkFile = 1,
    bkLink = 2,
};

} // namespace

// One call's walk over a chain: blocks fetched, checked and released; the chain may not run longer
// than its first block's length needs.
class TqmSimpleBlobChain
{
  public:
    // An instance serves a single walk: the counters and the visited set are not rewound, so a
    // second walk from the first block needs a new object or another FetchFirst with fBlocks still
    // at 0.
    TqmSimpleBlobChain(TqmSimpleBlobEngine& aEngine, TqmBaseTransaction* aTrans, int64_t aBlobNr)
        : fEngine(aEngine), fFile(*aEngine.bbeBlobFile), fTrans(aTrans), fBlobNr(aBlobNr),
          fPerBlock(aEngine.BytesPerBlock())
    {
        // A BLOB number is a 32-bit block number carried in 64 bits. Testing the range here keeps
        // the cast in First from cutting a larger number down to some other BLOB's block.
        if (aBlobNr <= 0 || aBlobNr > int64_t(0xFFFFFFFFu))
            throw EqmSimpleBlobEngineException(cErrBadBlobNumber,
                                               u"Number is not a valid QumraDB BLOB number [%s, (%d)]",
                                               {fFile.fiName(), aBlobNr});
    }

    TqmBlockNumber First() const { return TqmBlockNumber(fBlobNr); }

    // Shared exit for inconsistent chains. Callers count on it not returning: they go on without a
    // branch for the failed case.
    [[noreturn]] void Damaged(TqmBlockNumber aBlock)
    {
        throw EqmSimpleBlobEngineException(
            qmBlobGeneralErrorCode, u"Block just read from file is not a valid BLOB data block [%s, %d]",
            {fFile.fiName(), int64_t(aBlock)});
    }

    // A BLOB block with its byte count checked.
    void Fetch(TqmBlockNumber aBlock, bool aDirty, TqmBlockHolder& aHolder)
    {
        if (!fFile.ValidBlock(aBlock, fTrans))
            throw EqmSimpleBlobEngineException(
                cErrBadBlockNumber,
                u"Block number is either < 0, or >= number of blocks in file [%s, block %d]",
                {fFile.fiName(), int64_t(aBlock)});
        // The old block is let go before the new one is fetched, so a walk with one holder keeps
        // one block at a time. aBlock is a copy, which lets a caller pass the number of the block
        // now in aHolder.
        aHolder.Reset();
        aHolder.Block = fFile.GetBlock(fTrans, aBlock, fEngine.ID(), aDirty, aHolder.Release);
        // The stored block number must match the requested one, and the byte count must fit the
        // data area. Later copies use Count as their bound without testing it again.
        if (qmBlockSignature(aHolder.Block) != qmSigBlobBlock || qmBlockNumberOf(aHolder.Block) != aBlock ||
            qmGetWord(aHolder.Block, cCount) > fPerBlock)
            Damaged(aBlock);
        // Long chains give the timeout check a chance to run every 1000 fetches.
        if (++fVisited % 1000 == 0) qmCheckTimeout();
    }

    // The first block: its kind and length checked, and the number of blocks its chain may have.
    void FetchFirst(bool aDirty, TqmBlockHolder& aHolder)
    {
        Fetch(First(), aDirty, aHolder);
        fSeen = {First()};
        const uint8_t kind = Kind(aHolder.Block);
        const uint32_t length = Length(aHolder.Block);
        if (kind > bkLink || length > qmBlobMaxLength) Damaged(First());
        // Rounds up to whole blocks, with at least one because an empty BLOB keeps its first
        // block. With 4069 data bytes per block, a length of 10000 gives (10000 + 4068) / 4069 =
        // 3. Length is at most 2147483647 here, so the sum does not wrap. File BLOBs and links
        // have exactly one block.
        fMaxBlocks = kind == bkData ? std::max<uint32_t>(1, (length + fPerBlock - 1) / fPerBlock) : 1;
    }

    // The block after aHolder's, replacing it; nil at the end of the chain.
    bool Next(TqmBlockHolder& aHolder, bool aDirty)
    {
        const TqmBlockNumber current = qmBlockNumberOf(aHolder.Block);
        const uint32_t next = qmGetCardinal(aHolder.Block, cNext);
        // The end test comes before the limit test. Write depends on this: the limit comes from
        // the old length, and blocks it has just appended end in cLast, so they are never counted
        // against it.
        if (next == cLast) return false;
        // fBlocks counts links followed, so a limit of 3 allows two steps and refuses the third.
        // The visited set catches a loop as soon as a block number comes up again.
        if (++fBlocks >= fMaxBlocks || !fSeen.insert(next).second) Damaged(current);
        Fetch(next, aDirty, aHolder);
        return true;
    }

    static uint8_t Kind(PqmBlock aBlock) { return aBlock[cKind]; }
    static uint32_t Length(PqmBlock aBlock) { return qmGetCardinal(aBlock, cLength); }
    static uint16_t Count(PqmBlock aBlock) { return qmGetWord(aBlock, cCount); }

    // The stored name of a file BLOB or link, checked against the block.
    std::u16string Name(PqmBlock aBlock, int64_t* aLinkedBlobNr)
    {
        const bool link = Kind(aBlock) == bkLink;
        const uint32_t lengthBytes = link ? 4 : 2;
        const uint32_t n = link ? qmGetCardinal(aBlock, cData) : qmGetWord(aBlock, cData);
        // Summed in 64 bits because a link's n is a full 32-bit value from disk: in 32 bits, 4 +
        // 0xFFFFFFFC would wrap to 0 and pass. The 8 bytes are the source BLOB number after the
        // name.
        if (uint64_t(lengthBytes) + n + (link ? 8 : 0) > fPerBlock) Damaged(First());
        const char* name = reinterpret_cast<const char*>(aBlock + cData + lengthBytes);
        // Pass a pointer for links only; for a file BLOB the test above did not reserve these 8
        // bytes.
        if (aLinkedBlobNr) *aLinkedBlobNr = qmGetInt64(aBlock, cData + lengthBytes + n);
        return AnsiToUnicode(std::string_view(name, n));
    }

    // Walks from the first block (in aHolder) to the block holding aOffset, in which the answer is
    // the offset; with aStayAtEnd an offset at the end of a block's bytes stays in that block.
    uint32_t Seek(TqmBlockHolder& aHolder, uint32_t aOffset, bool aDirty, bool aStayAtEnd = true)
    {
        // base is the BLOB offset at which the current block's bytes begin. With blocks of 4069,
        // 4069 and 1862 bytes, offset 5000 is past the first, so base becomes 4069 and the answer
        // is 931 in the second. Offset 4069 gives 4069 in the first block, or 0 in the second when
        // aStayAtEnd is false.
        uint32_t base = 0;
        while (aOffset > base + Count(aHolder.Block) ||
               (!aStayAtEnd && aOffset == base + Count(aHolder.Block)))
        {
            base += Count(aHolder.Block);
            if (!Next(aHolder, aDirty)) Damaged(qmBlockNumberOf(aHolder.Block));
        }
        return aOffset - base;
    }

    // A new, empty data block owned by the engine; linked after aPrevious when given.
    PqmBlock NewBlock(TqmBaseFileHeaderAccess* aHeader, PqmBlock aPrevious, TqmReleaseMethod& aRelease)
    {
        // The caller holds header access for writing, and aPrevious must have been fetched dirty
        // because its next field is changed below.
        PqmBlock block = aHeader->GetNewBlock(fTrans, fEngine.ID(), aRelease);
        // A block given back earlier keeps its old bytes: nothing of them may show.
        std::memset(block + qmBlockHeaderSize, 0, fFile.fiBlockSizeBytes() - qmBlockHeaderSize);
        qmPutCardinal(block, 0, qmSigBlobBlock);
        qmPutInt64(block, 8, 0);
        // Has to follow the zero fill, since a next field of 0 would name block 0 instead of the
        // end of the chain.
        qmPutCardinal(block, cNext, cLast);
        if (aPrevious) qmPutCardinal(aPrevious, cNext, qmBlockNumberOf(block));
        return block;
    }

    // Gives back every block after aHolder's and makes it the last.
    void FreeAfter(TqmBlockHolder& aHolder)
    {
        TqmHeaderAccessHolder header(fFile.HeaderAccess(fTrans, true));
        TqmBlockHolder rest;
        // Read before the field is overwritten; it is the only way to the rest of the chain. The
        // loop likewise takes each block's successor before deleting that block. aHolder must be
        // held dirty.
        uint32_t next = qmGetCardinal(aHolder.Block, cNext);
        qmPutCardinal(aHolder.Block, cNext, cLast);
        while (next != cLast)
        {
            // fBlocks carries on from a preceding Seek, so steps walked there and blocks freed
            // here add up to the whole chain for the final check.
            if (++fBlocks >= fMaxBlocks || !fSeen.insert(next).second) Damaged(next);
            Fetch(next, true, rest);
            next = qmGetCardinal(rest.Block, cNext);
            header->DeleteBlock(fTrans, rest.Block);
            rest.Reset();
        }
        // A chain shorter than its length needs has lost blocks.
        if (fBlocks + 1 != fMaxBlocks) Damaged(First());
    }

    TqmSimpleBlobEngine& fEngine;
    TqmBlockAccess& fFile;
    TqmBaseTransaction* fTrans;
    int64_t fBlobNr;
    uint32_t fPerBlock;
    // Taken from the length as it was at FetchFirst; later changes to the length field do not move
    // it.
    uint32_t fMaxBlocks = 1;
    // Links followed from the first block, which is itself not counted.
    uint32_t fBlocks = 0;
    uint32_t fVisited = 0;
    std::unordered_set<TqmBlockNumber> fSeen;
};

TqmBaseBlobEngine* TqmSimpleBlobEngine::Make(TqmBaseBlobDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                                             const TqmBlockAccessList& aFiles)
{
    return qmNew<TqmSimpleBlobEngine>(aDescriptor, aTrans, aFiles);
}

// The usable block size less the 27 bytes before the data: 4096 gives 4069.
uint32_t TqmSimpleBlobEngine::BytesPerBlock() const
{
    return bbeBlobFile->fiBlockSizeBytes() - uint32_t(cData);
}

// ---------------------------------------------------------------------------------------------------
// New BLOBs

namespace
{

// A new first block of aKind holding aContent from offset 27, with aLength as its length.
int64_t NewFirstBlock(TqmSimpleBlobEngine& aEngine, TqmBaseTransaction* aTrans, uint8_t aKind,
                      const std::string& aContent, uint32_t aLength)
{
    // The content includes the length prefix and, for a link, the source BLOB number, so the
    // longest name is a few bytes shorter than a block's data area.
    if (aContent.size() > aEngine.BytesPerBlock())
        throw EqmSimpleBlobEngineException(qmBlobNameTooLongErrorCode,
                                           u"The name is too long to be kept with a BLOB");
    // The 1 only satisfies the constructor's range test. No block is read through this object; it
    // is there for NewBlock.
    TqmSimpleBlobChain chain(aEngine, aTrans, 1);
    TqmHeaderAccessHolder header(aEngine.BlobFile()->HeaderAccess(aTrans, true));
    TqmBlockHolder b;
    b.Block = chain.NewBlock(header.Access, nullptr, b.Release);
    b.Block[cKind] = aKind;
    qmPutCardinal(b.Block, cLength, aLength);
    std::memcpy(b.Block + cData, aContent.data(), aContent.size());
    return qmBlockNumberOf(b.Block);
}

} // namespace

void TqmSimpleBlobEngine::AddBlob(TqmBaseTransaction* aTrans, int64_t& aBlobNr)
{
    aBlobNr = NewFirstBlock(*this, aTrans, bkData, {}, 0);
}

void TqmSimpleBlobEngine::AddFileBlob(TqmBaseTransaction* aTrans, const std::u16string& aFileName,
                                      int64_t& aBlobNr)
{
    std::string name = UnicodeToAnsi(aFileName);
    std::string content(2, '\0');
    qmPutWord(content.data(), 0, uint16_t(name.size()));
    content += name;
    // The length field is the name's size plus 1, so it is never 0 and FreeBlob leaves file BLOBs
    // alone. A name of 8 bytes makes 10 bytes of content and a length of 9.
    aBlobNr = NewFirstBlock(*this, aTrans, bkFile, content, uint32_t(name.size()) + 1);
}

void TqmSimpleBlobEngine::AddBlobLink(TqmBaseTransaction* aTrans, const std::u16string& aTableName,
                                      int64_t aTableBlobNr, int64_t& aBlobNr)
{
    std::string name = UnicodeToAnsi(aTableName);
    std::string content(4, '\0');
    qmPutCardinal(content.data(), 0, uint32_t(name.size()));
    content += name;
    content.append(reinterpret_cast<const char*>(&aTableBlobNr), 8);
    // For a name of 5 bytes the content is 4 + 5 + 8 = 17 bytes, and the length field is 5 + 12 =
    // 17 as well.
    aBlobNr = NewFirstBlock(*this, aTrans, bkLink, content, uint32_t(name.size()) + 12);
}

// ---------------------------------------------------------------------------------------------------
// Reading

uint32_t TqmSimpleBlobEngine::GetBlobLength(TqmBaseTransaction* aTrans, int64_t aBlobNr,
                                            const TqmBlobLinkGetLength& aLengthMethod, uint32_t& aLength)
{
    aLength = 0;
    TqmSimpleBlobChain chain(*this, aTrans, aBlobNr);
    TqmBlockHolder first;
    chain.FetchFirst(false, first);
    switch (chain.Kind(first.Block))
    {
    case bkFile:
        return GetFileBlobLength(chain.Name(first.Block, nullptr), aLength);
    case bkLink:
    {
        int64_t linked = 0;
        std::u16string table = chain.Name(first.Block, &linked);
        // Name and number are already copied out, so the block is not kept held while the caller's
        // method runs.
        first.Reset();
        if (!aLengthMethod) return qmBlobLinkNotSupported(u"GetBlobLength", u"TqmSimpleBlobEngine");
        return aLengthMethod(table, linked, aLength);
    }
    default:
        aLength = chain.Length(first.Block);
        return 0;
    }
}

bool TqmSimpleBlobEngine::IsFileBlob(TqmBaseTransaction* aTrans, int64_t aBlobNr, std::u16string& aFileName)
{
    aFileName.clear();
    TqmSimpleBlobChain chain(*this, aTrans, aBlobNr);
    TqmBlockHolder first;
    chain.FetchFirst(false, first);
    if (chain.Kind(first.Block) != bkFile) return false;
    aFileName = chain.Name(first.Block, nullptr);
    return true;
}

bool TqmSimpleBlobEngine::IsBlobLink(TqmBaseTransaction* aTrans, int64_t aBlobNr,
                                     std::u16string& aSrcTableName, int64_t& aSrcTableBlobNr)
{
    aSrcTableName.clear();
    aSrcTableBlobNr = 0;
    TqmSimpleBlobChain chain(*this, aTrans, aBlobNr);
    TqmBlockHolder first;
    chain.FetchFirst(false, first);
    if (chain.Kind(first.Block) != bkLink) return false;
    aSrcTableName = chain.Name(first.Block, &aSrcTableBlobNr);
    return true;
}

// Reading at or past the end writes nothing and still returns 0, and a range that crosses the end
// is cut short. The result code therefore does not tell the caller how many bytes arrived.
uint32_t TqmSimpleBlobEngine::Read(TqmBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset,
                                   uint32_t aLen, const TqmBlobLinkRead& aReadMethod, TStream& aStream)
{
    if (aLen == 0) return 0;
    TqmSimpleBlobChain chain(*this, aTrans, aBlobNr);
    TqmBlockHolder block;
    chain.FetchFirst(false, block);
    switch (chain.Kind(block.Block))
    {
    case bkFile:
    {
        std::u16string name = chain.Name(block.Block, nullptr);
        block.Reset();
        return ReadFileBlob(name, aOffset, aLen, aStream);
    }
    case bkLink:
    {
        int64_t linked = 0;
        std::u16string table = chain.Name(block.Block, &linked);
        block.Reset();
        if (!aReadMethod) return qmBlobLinkNotSupported(u"Read", u"TqmSimpleBlobEngine");
        return aReadMethod(table, linked, aOffset, aLen, aStream);
    }
    default:
        break;
    }
    const uint32_t length = chain.Length(block.Block);
    if (aOffset >= length) return 0;
    // Bounded by the BLOB's length and not by the block's byte count, which can be larger after a
    // truncation to 0.
    uint32_t count = std::min(aLen, length - aOffset);
    uint32_t within = chain.Seek(block, aOffset, false);
    while (true)
    {
        // When Seek stops at the very end of a block, n is 0 on the first pass and the loop simply
        // moves on. within never exceeds Count, so the subtraction cannot wrap.
        const uint32_t n = std::min<uint32_t>(count, chain.Count(block.Block) - within);
        aStream.WriteBuffer(block.Block + cData + within, n);
        count -= n;
        if (count == 0) return 0;
        if (!chain.Next(block, false)) chain.Damaged(qmBlockNumberOf(block.Block));
        within = 0;
    }
}

// ---------------------------------------------------------------------------------------------------
// Changes

void TqmSimpleBlobEngine::Write(TqmBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                                const void* aBlob)
{
    TqmSimpleBlobChain chain(*this, aTrans, aBlobNr);
    TqmBlockHolder first;
    chain.FetchFirst(true, first);
    const uint32_t length = chain.Length(first.Block);
    // Summed wide: a 32-bit sum could wrap round to a short, valid-looking length.
    const uint64_t newLength = std::max<uint64_t>(uint64_t(aOffset) + aLen, length);
    if (newLength > qmBlobMaxLength) throw EqmSimpleBlobEngineException(qmBlobTooLargeErrorCode);
    if (chain.Kind(first.Block) == bkFile)
        throw EqmSimpleBlobEngineException(qmBlobReadOnlyErrorCode, u"Cannot write to a file BLOB [%s, (%d)]",
                                           {bbeBlobFile->fiName(), aBlobNr});
    // A write would overwrite the stored link.
    if (chain.Kind(first.Block) == bkLink)
        throw EqmSimpleBlobEngineException(qmBlobReadOnlyErrorCode, u"Cannot write to a BLOB link [%s, (%d)]",
                                           {bbeBlobFile->fiName(), aBlobNr});
    // An offset equal to the length appends; anything beyond would leave a gap of undefined bytes,
    // which the chain has no way to express.
    if (aOffset > length)
        throw EqmSimpleBlobEngineException(
            qmBlobInvalidOffsetErrorCode,
            u"Offset value is greater than the length of the BLOB [%s, (%d), offset %d, length %d]",
            {bbeBlobFile->fiName(), aBlobNr, int64_t(aOffset), int64_t(length)});
    // Tested after the checks, so an empty write still reports a wrong kind or offset.
    if (aLen == 0) return;

    // The first block stays held for the length; the walk goes on in a holder of its own.
    TqmBlockHolder current;
    chain.Fetch(chain.First(), false, current);
    uint32_t offset = aOffset == 0 ? 0 : chain.Seek(current, aOffset, false);
    // The blocks walked over were fetched unchanged; only the one to be written is fetched again
    // as dirty.
    chain.Fetch(qmBlockNumberOf(current.Block), true, current);
    std::unique_ptr<TqmBaseFileHeaderAccess> header;
    const auto* src = static_cast<const uint8_t*>(aBlob);
    uint32_t remaining = aLen;
    while (remaining > 0)
    {
        // A full block is left only while bytes remain, so a write ending exactly at a block's
        // edge adds no empty block. Example: 200 bytes at offset 4000 of a 4000-byte BLOB, with
        // 4069 per block, put 69 bytes here and 131 in a new block, for a length of 4200.
        if (offset == chain.fPerBlock)
        {
            if (!chain.Next(current, true))
            {
                // Header access is opened at the first block added and kept for the others;
                // overwriting existing blocks does without it.
                if (!header) header.reset(bbeBlobFile->HeaderAccess(aTrans, true));
                TqmBlockHolder added;
                added.Block = chain.NewBlock(header.get(), current.Block, added.Release);
                // The new block becomes current, and the previous one, already linked to it,
                // leaves with added at the end of this scope.
                std::swap(current.Block, added.Block);
                std::swap(current.Release, added.Release);
            }
            offset = 0;
        }
        const uint32_t n = std::min(remaining, chain.fPerBlock - offset);
        std::memcpy(current.Block + cData + offset, src, n);
        // Overwriting inside a block must not shrink its count: 100 bytes at 200 in a block of 500
        // give max(500, 300) = 500.
        qmPutWord(current.Block, cCount,
                  uint16_t(std::max<uint32_t>(chain.Count(current.Block), offset + n)));
        src += n;
        remaining -= n;
        offset += n;
    }
    qmPutCardinal(first.Block, cLength, uint32_t(newLength));
}

void TqmSimpleBlobEngine::Truncate(TqmBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aLen)
{
    TqmSimpleBlobChain chain(*this, aTrans, aBlobNr);
    TqmBlockHolder first;
    chain.FetchFirst(true, first);
    const uint32_t length = chain.Length(first.Block);
    // A link's length field counts its name, not the linked value: no length but 0 is a length of it.
    if (length == aLen && chain.Kind(first.Block) != bkLink) return;
    if (chain.Kind(first.Block) == bkFile)
        throw EqmSimpleBlobEngineException(qmBlobReadOnlyErrorCode, u"Cannot write to a file BLOB [%s, (%d)]",
                                           {bbeBlobFile->fiName(), aBlobNr});
    if (chain.Kind(first.Block) == bkLink)
    {
        if (aLen != 0)
            throw EqmSimpleBlobEngineException(qmBlobReadOnlyErrorCode,
                                               u"Cannot write to a BLOB link [%s, (%d)]",
                                               {bbeBlobFile->fiName(), aBlobNr});
        // Emptied, a link is an ordinary empty BLOB.
        std::memset(first.Block + cKind, 0, chain.fPerBlock + (cData - cKind));
        // The clearing above also set the next field to 0, which would point at block 0.
        qmPutCardinal(first.Block, cNext, cLast);
        return;
    }
    if (aLen > length)
        throw EqmSimpleBlobEngineException(
            qmBlobInvalidLengthErrorCode,
            u"Truncate length is greater than length of BLOB [%s, (%d), offset %d, length %d]",
            {bbeBlobFile->fiName(), aBlobNr, int64_t(aLen), int64_t(length)});
    // The chain's block limit was computed from the old length in FetchFirst, so the walk and
    // FreeAfter below still check against the old chain.
    qmPutCardinal(first.Block, cLength, aLen);
    TqmBlockHolder last;
    chain.Fetch(chain.First(), true, last);
    if (aLen > 0)
    {
        // Looks for the last byte to keep, not the offset after it, so the block found is never
        // left empty. Cutting 10000 to 5000 with 4069 per block seeks 4999, which is 930 in the
        // second block; its count becomes 931 and the third block is freed.
        uint32_t within = chain.Seek(last, aLen - 1, true, false);
        qmPutWord(last.Block, cCount, uint16_t(within + 1));
    }
    // For a new length of 0 no seek took place: the first block stays as the last one with its
    // byte count untouched.
    chain.FreeAfter(last);
}

void TqmSimpleBlobEngine::DeleteBlob(TqmBaseTransaction* aTrans, int64_t aBlobNr)
{
    TqmSimpleBlobChain chain(*this, aTrans, aBlobNr);
    TqmBlockHolder first;
    chain.FetchFirst(true, first);
    // The first block goes last because its next field leads to the others. File BLOBs and links
    // pass through here too, with nothing to free after the first block.
    chain.FreeAfter(first);
    TqmHeaderAccessHolder header(bbeBlobFile->HeaderAccess(aTrans, true));
    header->DeleteBlock(aTrans, first.Block);
}

bool TqmSimpleBlobEngine::FreeBlob(TqmBaseTransaction* aTrans, int64_t aBlobNr)
{
    if (!aTrans) return false;
    {
        TqmSimpleBlobChain chain(*this, aTrans, aBlobNr);
        TqmBlockHolder first;
        chain.FetchFirst(false, first);
        // The length of a file BLOB or link is never 0 as created, so only empty data BLOBs get
        // past this. The inner scope lets the block go before DeleteBlob fetches it again as
        // dirty.
        if (chain.Length(first.Block) != 0) return false;
    }
    DeleteBlob(aTrans, aBlobNr);
    return true;
}

void qmRegisterSimpleBlobEngine()
{
    TqmBaseSubEngine::RegisterEngine(TqmSimpleBlobEngine::StaticClass(), u"qm1xSimple");
}

// Removal goes by class, so the engine name is needed at registration only.
void qmUnregisterSimpleBlobEngine()
{
    TqmBaseSubEngine::UnregisterEngine(TqmSimpleBlobEngine::StaticClass());
}

} // namespace qm
