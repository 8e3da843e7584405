/*
 * Checks how the simple BLOB engine lays BLOBs out as chains of blocks, comparing what the engine
 * reads back with the raw fields of the blocks. The helpers fetch blocks directly through fSecond,
 * so the layout is judged apart from the engine's own read path. Tests change a BLOB inside a
 * transaction, commit, and then walk its chain, because the walk runs without a transaction. The
 * later tests cover refused arguments, file BLOBs and links, and damaged blocks, which must give
 * an error instead of data.
 */
#include "storage/qmseBlobEngineSimple.h"

#include "BlobTestSupport.h"

#include "platform/WideStrings.h"
#include "storage/qmseBlobEngineSegmented.h"

#include <functional>
#include <string>
#include <vector>

namespace qm
{
namespace
{

// Builds test content that depends on position and seed, so misplaced or swapped bytes show up.
// The i / 251 term breaks the 256-byte period of i * 37: with seed 1, byte 0 is 11 but byte 256 is
// 12.
std::string Pattern(size_t aSize, uint32_t aSeed)
{
    std::string s(aSize, '\0');
    for (size_t i = 0; i < aSize; ++i)
        s[i] = char((i * 37 + aSeed * 11 + i / 251) & 0xFF);
    return s;
}

class SimpleBlobTest : public test::BlobTableFixture
{
  protected:
    void SetUp() override
    {
        BlobTableFixture::SetUp();
        MakeTable(u"qm1xSimple", TqmBaseBlobDescriptor::StaticClass());
        // Must follow MakeTable, which provides the engine. The cast is unchecked and relies on
        // the table's BLOB engine being the simple one.
        fPerBlock = static_cast<TqmSimpleBlobEngine&>(*fEngine).BytesPerBlock();
    }

    // A copy of one block's fields, taken from fixed offsets: kind at 16, next at 17, length at
    // 21, count at 25 and content from 27. Next and Length take four bytes each, Count takes two.
    struct TBlock
    {
        uint8_t Kind;
        uint32_t Next, Length;
        uint16_t Count;
        std::string Data;
    };

    // Copies the fields while the holder still has the block; the result is built before b is
    // destroyed. Data takes fPerBlock bytes whatever Count says, so bytes past the count may be in
    // it. Pass the transaction to see changes that are not committed yet.
    TBlock Block(TqmBlockNumber aNumber, TqmBaseTransaction* aTrans = nullptr)
    {
        TqmBlockHolder b;
        b.Block = fSecond->GetBlock(aTrans, aNumber, 0, false, b.Release);
        EXPECT_EQ(qmBlockSignature(b.Block), qmSigBlobBlock);
        return {b.Block[16], qmGetCardinal(b.Block, 17), qmGetCardinal(b.Block, 21), qmGetWord(b.Block, 25),
                std::string(reinterpret_cast<char*>(b.Block) + 27, fPerBlock)};
    }

    // The BLOB number is the number of its first block; from there the next fields are followed up
    // to 0xFFFFFFFF. Expects an intact chain, which is why the damage test collects the numbers
    // before it changes a block.
    std::vector<TqmBlockNumber> Chain(int64_t aBlobNr)
    {
        std::vector<TqmBlockNumber> chain{TqmBlockNumber(aBlobNr)};
        for (uint32_t next = Block(chain.back()).Next; next != 0xFFFFFFFFu; next = Block(next).Next)
            chain.push_back(next);
        return chain;
    }

    void Damage(TqmBlockNumber aNumber, const std::function<void(PqmBlock)>& aChange)
    {
        // The inner scope ends the hold on the block before the commit, so the changed block is
        // released by then.
        test::TestTransaction trans(fBm);
        {
            TqmBlockHolder b;
            b.Block = fSecond->GetBlock(&trans, aNumber, 0, true, b.Release);
            aChange(b.Block);
        }
        trans.Commit();
    }

    // Every chain holds as many blocks as its length needs, all full but the last, and every BLOB
    // block of the engine in the file belongs to one chain.
    void CheckChains(const std::vector<int64_t>& aBlobs)
    {
        size_t blocks = 0;
        for (int64_t blob : aBlobs)
        {
            std::vector<TqmBlockNumber> chain = Chain(blob);
            uint32_t length = Block(chain[0]).Length;
            // Rounds up, with a minimum of one block. A length of fPerBlock + 1 needs 2 blocks; a
            // length of 0 gives 0 by the division, but an empty BLOB still keeps its first block.
            EXPECT_EQ(chain.size(), std::max<size_t>(1, (length + fPerBlock - 1) / fPerBlock));
            for (size_t i = 0; i + 1 < chain.size(); ++i)
                EXPECT_EQ(Block(chain[i]).Count, fPerBlock);
            // Only a lower bound: the last block must hold at least the rest of the length, and a
            // higher count passes.
            EXPECT_GE(Block(chain.back()).Count, length - (chain.size() - 1) * fPerBlock);
            blocks += chain.size();
        }
        TqmHeaderAccessHolder header(fSecond->HeaderAccess(nullptr, false));
        // Counts the engine's blocks over the whole file, starting at 1 because block 0 is the
        // file header. The caller must pass all BLOBs that exist: one left out makes owned larger
        // than blocks, just as a leaked block would.
        size_t owned = 0;
        for (TqmBlockNumber n = 1; n < header->UsedBlocks(); ++n)
        {
            TqmBlockHolder b;
            b.Block = fSecond->GetBlock(nullptr, n, 0, false, b.Release);
            if (qmBlockSignature(b.Block) == qmSigBlobBlock &&
                fSecondFile->fiHeaderAccessFactory->GetID(b.Block) == fEngine->ID())
                ++owned;
        }
        EXPECT_EQ(owned, blocks) << "a block was lost or left behind";
    }

    uint32_t fPerBlock = 0;
};

TEST_F(SimpleBlobTest, RandomWritesTruncationsAndReadsKeepEveryBlobEqualToItsModel)
{
    // CheckChains is the callback, so the block structure is tested on the BLOB lists the run
    // hands over, not only at the end of a test.
    RunDifferential(7, 30, 1500000, [&](const std::vector<int64_t>& aBlobs) { CheckChains(aBlobs); });
    if (!fOwnSeed)
    {
        EXPECT_GT(fLargest, 2000000u);
    }
}

TEST_F(SimpleBlobTest, BytesFillWholeBlocksInChainOrder)
{
    const std::string full = Pattern(fPerBlock, 1);
    int64_t one = NewBlob(full);
    EXPECT_EQ(Chain(one).size(), 1u);
    // One byte more than a full block must open a second block that holds just that byte.
    int64_t two = NewBlob(full + "x");
    ASSERT_EQ(Chain(two).size(), 2u);
    EXPECT_EQ(Block(Chain(two)[1]).Count, 1);
    {
        test::TestTransaction trans(fBm);
        // The offset equals the length, which is an append. The first block is already full, so
        // the ten bytes must land at the start of a new one.
        Write(&trans, one, fPerBlock, "0123456789");
        trans.Commit();
    }
    ASSERT_EQ(Chain(one).size(), 2u);
    EXPECT_EQ(Block(Chain(one)[1]).Data.substr(0, 10), "0123456789");
    EXPECT_EQ(Block(one).Length, fPerBlock + 10);
    EXPECT_EQ(Read(nullptr, one), full + "0123456789");
}

TEST_F(SimpleBlobTest, OverwritingInsideChangesNoCountOrLength)
{
    // Needs three blocks, the last with 500 bytes, so the test has a first, a middle and a partly
    // filled last block to compare.
    const std::string content = Pattern(2 * fPerBlock + 500, 2);
    int64_t blob = NewBlob(content);
    std::vector<TqmBlockNumber> chain = Chain(blob);
    ASSERT_EQ(chain.size(), 3u);
    {
        test::TestTransaction trans(fBm);
        Write(&trans, blob, 100, "ABCDEFGHIJ");
        trans.Commit();
    }
    // The same block numbers in the same order: an overwrite works in place and moves nothing.
    EXPECT_EQ(Chain(blob), chain);
    EXPECT_EQ(Block(blob).Length, content.size());
    EXPECT_EQ(Block(blob).Count, fPerBlock);
    EXPECT_EQ(Block(chain[2]).Count, 500);
    EXPECT_EQ(Block(blob).Data.substr(100, 10), "ABCDEFGHIJ");
    // A write across a block boundary.
    std::string expected = content;
    expected.replace(100, 10, "ABCDEFGHIJ");
    // Three of the six bytes end the first block and three begin the second. The earlier write at
    // 100 was committed, so the model has to contain both changes.
    expected.replace(fPerBlock - 3, 6, "<<||>>");
    {
        test::TestTransaction trans(fBm);
        Write(&trans, blob, fPerBlock - 3, "<<||>>");
        trans.Commit();
    }
    EXPECT_EQ(Read(nullptr, blob), expected);
    EXPECT_EQ(Read(nullptr, blob, fPerBlock - 5, 10), expected.substr(fPerBlock - 5, 10));
}

// Shrinks three full blocks in steps within one transaction: to fPerBlock + 1, which still needs
// two blocks, to fPerBlock, which fits one exactly, and to 0, which keeps the first block so that
// the BLOB number stays usable.
TEST_F(SimpleBlobTest, TruncationKeepsTheFirstBlockAndFreesTheRest)
{
    const std::string content = Pattern(3 * fPerBlock, 3);
    int64_t blob = NewBlob(content);
    int64_t other = NewBlob("other");
    test::TestTransaction trans(fBm);
    fEngine->Truncate(&trans, blob, fPerBlock + 1);
    EXPECT_EQ(Read(&trans, blob), content.substr(0, fPerBlock + 1));
    fEngine->Truncate(&trans, blob, fPerBlock);
    fEngine->Truncate(&trans, blob, 0);
    EXPECT_EQ(Length(&trans, blob), 0u);
    trans.Commit();
    EXPECT_EQ(Chain(blob).size(), 1u);
    // The second BLOB shows that freeing the tail touched no foreign chain, and the owned count
    // shows that the freed blocks no longer count as BLOB blocks.
    CheckChains({blob, other});
    {
        test::TestTransaction t2(fBm);
        Write(&t2, blob, 0, "again");
        t2.Commit();
    }
    EXPECT_EQ(Chain(blob).size(), 1u);
    EXPECT_EQ(Read(nullptr, blob), "again");
    // Preset to 1 so that the 0 below proves the read stored a count. Offset 5 is the end of the
    // five bytes: reading there gives nothing and is no error.
    uint32_t result = 1;
    EXPECT_EQ(Read(nullptr, blob, 5, 10, &result), "");
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(Read(nullptr, blob, 0, 0), "");
}

TEST_F(SimpleBlobTest, OnlyANewBlobIsFreed)
{
    int64_t fresh = NewBlob();
    int64_t written = NewBlob("x");
    test::TestTransaction trans(fBm);
    // FreeBlob reports by its result, not by an exception: false for a BLOB that has content,
    // which stays, and true for one never written. CheckChains then finds only the written one's
    // block.
    EXPECT_FALSE(fEngine->FreeBlob(&trans, written));
    EXPECT_TRUE(fEngine->FreeBlob(&trans, fresh));
    trans.Commit();
    CheckChains({written});
}

TEST_F(SimpleBlobTest, OffsetsLengthsAndNumbersOutsideTheBlobAreRefused)
{
    int64_t blob = NewBlob("12345");
    test::TestTransaction trans(fBm);
    std::u16string message =
        test::ExpectCode(qmBlobInvalidOffsetErrorCode, [&] { Write(&trans, blob, 6, "x"); });
    EXPECT_TRUE(test::Contains(message, u"offset 6, length 5")) << Utf16ToUtf8(message);
    test::ExpectCode(qmBlobInvalidLengthErrorCode, [&] { fEngine->Truncate(&trans, blob, 6); });
    // The data pointer is null, so the size has to be refused before any byte is copied. In the
    // second call 5 + 0xFFFFFFFE is 0x100000003, which a 32-bit sum would turn into a harmless
    // looking 3.
    test::ExpectCode(qmBlobTooLargeErrorCode,
                     [&] { fEngine->Write(&trans, blob, 5, qmBlobMaxLength, nullptr); });
    test::ExpectCode(qmBlobTooLargeErrorCode, [&] { fEngine->Write(&trans, blob, 5, 0xFFFFFFFEu, nullptr); });
    // The second number equals the good one in its low 32 bits. Cutting it down to a block number
    // without a check of the upper half would reach the real BLOB.
    for (int64_t bad : {int64_t(0), blob | (int64_t(1) << 32)})
    {
        message = test::ExpectCode(10030, [&] { Length(&trans, bad); });
        EXPECT_TRUE(test::Contains(message, u"Number is not a valid QumraDB BLOB number"))
            << Utf16ToUtf8(message);
    }
    // This number fits 32 bits but names no block of the small table, so the error is a different
    // one from that for a malformed number.
    test::ExpectCode(15409, [&] { Length(&trans, 100000); });
    EXPECT_EQ(Read(&trans, blob), "12345");
    trans.Commit();
}

TEST_F(SimpleBlobTest, FileBlobsAndLinksAreReadOnly)
{
    std::string content = Pattern(3000, 4);
    {
        auto file = fFs.Open(u"/db/scan.png", FileAccess::ReadWrite, FileShare::Shared,
                             FileDisposition::CreateAlways);
        file->WriteAt(0, content.data(), content.size());
        file->Close();
    }
    test::TestTransaction trans(fBm);
    int64_t file, link;
    fEngine->AddFileBlob(&trans, u"scan.png", file);
    fEngine->AddBlobLink(&trans, u"Pictures", 77, link);
    // The block stores the file name, not the content: 8 characters and one more byte make 9.
    // Length and Read below go to the file itself and give its 3000 bytes.
    EXPECT_EQ(Block(file, &trans).Length, 9u);
    std::u16string name;
    int64_t number = 0;
    EXPECT_TRUE(fEngine->IsFileBlob(&trans, file, name));
    EXPECT_EQ(name, u"scan.png");
    EXPECT_FALSE(fEngine->IsBlobLink(&trans, file, name, number));
    EXPECT_TRUE(fEngine->IsBlobLink(&trans, link, name, number));
    EXPECT_EQ(name, u"Pictures");
    EXPECT_EQ(number, 77);
    EXPECT_EQ(Length(&trans, file), content.size());
    EXPECT_EQ(Read(&trans, file, 10, 20), content.substr(10, 20));
    EXPECT_EQ(Length(&trans, link), LinkContent(u"Pictures", 77).size());
    EXPECT_EQ(Read(&trans, link), LinkContent(u"Pictures", 77));

    // A name that does not fit the first block is refused.
    int64_t refused = 0;
    test::ExpectCode(qmBlobNameTooLongErrorCode,
                     [&] { fEngine->AddFileBlob(&trans, std::u16string(fPerBlock, u'n'), refused); });
    test::ExpectCode(qmBlobNameTooLongErrorCode,
                     [&] { fEngine->AddBlobLink(&trans, std::u16string(fPerBlock, u'n'), 1, refused); });

    std::u16string message = test::ExpectCode(qmBlobReadOnlyErrorCode, [&] { Write(&trans, file, 0, "x"); });
    EXPECT_TRUE(test::Contains(message, u"Cannot write to a file BLOB")) << Utf16ToUtf8(message);
    // A file BLOB cannot even be cut to 0, unlike a link, for which that is the one permitted
    // change.
    test::ExpectCode(qmBlobReadOnlyErrorCode, [&] { fEngine->Truncate(&trans, file, 0); });
    // The stored link is never overwritten.
    message = test::ExpectCode(qmBlobReadOnlyErrorCode, [&] { Write(&trans, link, 0, "x"); });
    EXPECT_TRUE(test::Contains(message, u"Cannot write to a BLOB link")) << Utf16ToUtf8(message);
    test::ExpectCode(qmBlobReadOnlyErrorCode, [&] { fEngine->Truncate(&trans, link, 3); });
    // Not even to the length its block records for it (the name's length + 12).
    test::ExpectCode(qmBlobReadOnlyErrorCode, [&] { fEngine->Truncate(&trans, link, 8 + 12); });
    EXPECT_TRUE(fEngine->IsBlobLink(&trans, link, name, number));
    EXPECT_EQ(number, 77);
    // Cutting a link to 0 turns it into an ordinary empty BLOB, so the write that was refused
    // before now succeeds.
    fEngine->Truncate(&trans, link, 0);
    EXPECT_FALSE(fEngine->IsBlobLink(&trans, link, name, number));
    EXPECT_EQ(Length(&trans, link), 0u);
    Write(&trans, link, 0, "plain");
    EXPECT_EQ(Read(&trans, link), "plain");
    trans.Commit();
}

TEST_F(SimpleBlobTest, DamagedBlocksAndChainsGiveTheCorruptionError)
{
    const std::string content = Pattern(3 * fPerBlock, 5);
    struct TCase
    {
        const char* Name;
        size_t Block; // index in the chain
        std::function<void(PqmBlock, const std::vector<TqmBlockNumber>&)> Change;
    };
    // Each entry breaks one field of a three-block chain. The loop case sends block 1 back to
    // block 0; the short chain ends after two blocks while the length still asks for three.
    const std::vector<TCase> cases{
        {"signature", 1, [](PqmBlock b, auto&) { qmPutCardinal(b, 0, qmMakeSignature("QMDH")); }},
        {"loop", 1, [](PqmBlock b, auto& c) { qmPutCardinal(b, 17, c[0]); }},
        {"chain cut short", 1, [](PqmBlock b, auto&) { qmPutCardinal(b, 17, 0xFFFFFFFFu); }},
        {"byte count", 0, [](PqmBlock b, auto&) { qmPutWord(b, 25, 0xFFFF); }},
        {"length", 0, [](PqmBlock b, auto&) { qmPutCardinal(b, 21, 0x90000000u); }},
        {"kind", 0, [](PqmBlock b, auto&) { b[16] = 9; }},
        {"next outside", 0, [](PqmBlock b, auto&) { qmPutCardinal(b, 17, 999999); }},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        // A fresh BLOB for each case, because the damage is committed and stays in the table.
        int64_t blob = NewBlob(content);
        std::vector<TqmBlockNumber> chain = Chain(blob);
        Damage(chain[c.Block], [&](PqmBlock b) { c.Change(b, chain); });
        // The three operations are chosen so that each has to go along the chain: a full read, an
        // append at the end, and a cut to one byte that must free the tail.
        for (auto operation :
             std::vector<std::function<void(TqmBaseTransaction*)>>{
                 [&](TqmBaseTransaction* t) { Read(t, blob); },
                 [&](TqmBaseTransaction* t)
                 { Write(t, blob, uint32_t(content.size()), std::string(20, 'z')); },
                 [&](TqmBaseTransaction* t) { fEngine->Truncate(t, blob, 1); }})
        {
            test::TestTransaction trans(fBm);
            try
            {
                operation(&trans);
                ADD_FAILURE() << "no error";
            }
            catch (const EqmBaseException& e)
            {
                // Two codes count as proper detection, since a next number outside the file can be
                // refused by the block layer with 15409 before the engine judges it.
                EXPECT_TRUE(e.ErrorCode() == qmBlobGeneralErrorCode || e.ErrorCode() == 15409) << e.what();
            }
            // Rolled back so that the next operation meets the same damaged chain.
            trans.Rollback();
        }
    }
}

} // namespace
} // namespace qm
