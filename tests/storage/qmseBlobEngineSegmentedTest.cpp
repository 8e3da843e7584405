/*
 * Tests the segmented BLOB engine, which keeps a BLOB as heap segments whose first byte tells
 * their kind: a small value in the root, one data segment, or lists of children with their end
 * offsets. Most tests write through the engine, then read the content back or inspect the raw
 * segments below it. Comparing the heap's live segments with those the trees reach reveals lost
 * ones. Names and links run for two table versions. The remaining tests damage committed segments,
 * or cut the power around each sync of a commit and judge what recovery leaves.
 */
#include "storage/qmseBlobEngineSegmented.h"

#include "BlobTestSupport.h"

#include "storage/qmseCachedHeap.h"
#include "storage/qmsrJournal.h"
#include "platform/WideStrings.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace qm
{
namespace
{

constexpr char16_t cEngineName[] = u"sy3fPpxucqv";

// Repeatable content that depends on seed and position. i * 131 alone repeats every 256 bytes, and
// i / 977 adds a slow drift: with seed 3, bytes 0 and 256 are both 51, but byte 1024 is 52. Pieces
// that were swapped or shifted therefore show up.
std::string Pattern(size_t aSize, uint32_t aSeed)
{
    std::string s(aSize, '\0');
    for (size_t i = 0; i < aSize; ++i)
        s[i] = char((i * 131 + aSeed * 17 + i / 977) & 0xFF);
    return s;
}

// Gives the tests a way past the engine to its heap, so they can check or change stored bytes that
// the engine's own methods do not expose.
class SegmentedBlobTest : public test::BlobTableFixture
{
  protected:
    void SetUp() override
    {
        BlobTableFixture::SetUp();
        MakeTable(cEngineName);
    }

    // The cast is unchecked; it holds because SetUp makes the table with cEngineName.
    TqmSegmentedBlobEngine& Engine() { return static_cast<TqmSegmentedBlobEngine&>(*fEngine); }
    TqmBaseHeapEngine& Heap() { return *Engine().HeapEngine(); }
    // LiveSegments compares this with the ID in each block to skip blocks of other heaps.
    int32_t HeapID()
    {
        return static_cast<TqmHeapBlobDescriptor*>(fDict->BlobDescriptor())->HeapDescriptor()->ID();
    }

    // Returns a copy, because the pointer leads into a block that the holder gives back at the end
    // of this function.
    std::vector<uint8_t> Segment(TqmBaseTransaction* aTrans, TqmHeapRef aRef)
    {
        uint16_t size;
        TqmBlockHolder b;
        uint8_t* p = Heap().GetSegment(aTrans, aRef, false, size, b.Block, b.Release);
        return std::vector<uint8_t>(p, p + size);
    }

    // Changes a stored segment in a committed transaction.
    void Damage(TqmHeapRef aRef, const std::function<void(uint8_t* aBytes, uint16_t aSize)>& aChange)
    {
        test::TestTransaction trans(fBm);
        {
            // The holder lives in an inner scope so that the block is given back before the
            // commit.
            uint16_t size;
            TqmBlockHolder b;
            // The true asks for the block in order to change it; Segment passes false.
            uint8_t* p = Heap().GetSegment(&trans, aRef, true, size, b.Block, b.Release);
            aChange(p, size);
        }
        trans.Commit();
        ASSERT_TRUE(trans.LastFlushOk);
    }

    // Segments includes the root. Depth counts list levels: 0 for a root without a list, 1 for a
    // root list with data children only.
    struct TTreeFacts
    {
        size_t Segments = 0;
        int Depth = 0;
    };

    // Walks a list covering [aStart, aEnd): every invariant of the format.
    void CheckList(const std::vector<uint8_t>& aList, uint32_t aStart, uint32_t aEnd, int aDepth,
                   TTreeFacts& aFacts)
    {
        // A list is the kind byte 5 and then entries of 12 bytes, an 8-byte reference and a 4-byte
        // end offset. One entry makes 13 bytes and two make 25; an empty list is not allowed.
        ASSERT_EQ(aList[0], 5);
        ASSERT_GE(aList.size(), 13u);
        ASSERT_EQ((aList.size() - 1) % 12, 0u);
        aFacts.Depth = std::max(aFacts.Depth, aDepth);
        // An entry stores just its end, and its start is the end before it. With ends 8000 and
        // 16000 the second child covers offsets 8000 to 15999.
        uint32_t start = aStart;
        for (size_t i = 0; i < (aList.size() - 1) / 12; ++i)
        {
            TqmHeapRef ref = qmGetInt64(aList.data(), 1 + 12 * i);
            uint32_t end = qmGetCardinal(aList.data(), 1 + 12 * i + 8);
            // Ends must rise strictly. This rules out empty children and keeps the unsigned end -
            // start below from wrapping.
            ASSERT_GT(end, start);
            std::vector<uint8_t> child = Segment(nullptr, ref);
            ++aFacts.Segments;
            // A kind other than 4 goes to CheckList, which insists on 5, so nothing but data and
            // lists may stand below a root.
            if (child[0] == 4)
                ASSERT_EQ(child.size() - 1, end - start) << "a data child holds exactly its range";
            else
                CheckList(child, start, end, aDepth + 1, aFacts);
            start = end;
        }
        // A root list has no parent that states its length, so CheckTree passes 0 and this
        // comparison is left out.
        if (aEnd)
        {
            EXPECT_EQ(start, aEnd);
        }
    }

    // A BLOB's number is also the heap reference of its root segment. The root must therefore stay
    // in place while its kind and size change.
    TTreeFacts CheckTree(int64_t aBlobNr)
    {
        TTreeFacts facts;
        std::vector<uint8_t> root = Segment(nullptr, aBlobNr);
        facts.Segments = 1;
        switch (root[0])
        {
        // An empty root and a small one have the same fixed size: the kind byte, 11 bytes of room
        // and the length in byte 12.
        case 0:
        case 3:
            EXPECT_EQ(root.size(), 13u);
            break;
        // At least 12 bytes of content follow the kind byte here, one more than a small root can
        // hold.
        case 4:
            EXPECT_GE(root.size(), 13u);
            break;
        case 5:
            CheckList(root, 0, 0, 1, facts);
            break;
        // Other kinds have no children to follow, so the root alone is counted.
        default:
            break;
        }
        return facts;
    }

    // The live segments of every heap data block in the BLOB file.
    size_t LiveSegments()
    {
        size_t live = 0;
        TqmHeaderAccessHolder header(fSecond->HeaderAccess(nullptr, false));
        const uint32_t used = header->UsedBlocks();
        for (TqmBlockNumber n = 1; n < used; ++n)
        {
            TqmBlockHolder b;
            b.Block = fSecond->GetBlock(nullptr, n, 0, false, b.Release);
            // The signature is tested first, since only a heap data block is asked for its heap ID
            // here.
            if (qmBlockSignature(b.Block) != qmSigHeapDataBlock ||
                fSecondFile->fiHeaderAccessFactory->GetID(b.Block) != HeapID())
                continue;
            // GetNextSegment moves this number on by itself and returns false after the last
            // segment; 0 starts the walk.
            uint32_t segment = 0;
            uint16_t size;
            while (Heap().BlockHeapEngine()->GetNextSegment(b.Block, segment, size))
                ++live;
        }
        return live;
    }

    // Every tree is well formed and every live segment of the heap belongs to one of them.
    void CheckTrees(const std::vector<int64_t>& aBlobs)
    {
        // The list must name every BLOB in the heap, as a forgotten one would look like lost
        // segments. A sum that is too large means that two trees share a segment or still refer to
        // a freed one.
        size_t segments = 0;
        for (int64_t blob : aBlobs)
            segments += CheckTree(blob).Segments;
        EXPECT_EQ(LiveSegments(), segments) << "a segment was lost or left behind";
    }
};

TEST_F(SegmentedBlobTest, RandomWritesTruncationsAndReadsKeepEveryBlobEqualToItsModel)
{
    RunDifferential(20250101, 30, 1500000, [&](const std::vector<int64_t>& aBlobs) { CheckTrees(aBlobs); });
    // How large the BLOBs grow depends on the random sequence, so the size is not demanded when
    // fOwnSeed is set.
    if (!fOwnSeed)
    {
        EXPECT_GT(fLargest, 2000000u) << "the run reaches BLOBs of several megabytes";
    }
}

TEST_F(SegmentedBlobTest, SmallValuesLiveInTheRootAndGrowIntoOneDataSegment)
{
    int64_t blob = NewBlob();
    test::TestTransaction trans(fBm);
    EXPECT_EQ(Length(&trans, blob), 0u);
    EXPECT_EQ(Read(&trans, blob), "");
    // Five bytes fit the root: kind 3, the value, and the length 5 in byte 12.
    Write(&trans, blob, 0, "hello");
    std::vector<uint8_t> root = Segment(&trans, blob);
    EXPECT_EQ(root.size(), 13u);
    EXPECT_EQ(root[0], 3);
    EXPECT_EQ(root[12], 5);
    // 5 + 20 bytes exceed the 11 a small root holds, so the root turns into a data segment of 1 +
    // 25 = 26 bytes.
    Write(&trans, blob, 5, std::string(20, 'x'));
    root = Segment(&trans, blob);
    EXPECT_EQ(root[0], 4);
    EXPECT_EQ(root.size(), 26u);
    EXPECT_EQ(Read(&trans, blob), "hello" + std::string(20, 'x'));
    // Appending at the length, overwriting inside.
    Write(&trans, blob, 25, "!");
    Write(&trans, blob, 1, "E");
    EXPECT_EQ(Read(&trans, blob), "hEllo" + std::string(20, 'x') + "!");
    EXPECT_EQ(Read(&trans, blob, 3, 4), "lo" + std::string(2, 'x'));
    // Starts at 1 so that the 0 afterwards proves the result was set. Reading past the end gives
    // nothing and is no error.
    uint32_t result = 1;
    EXPECT_EQ(Read(&trans, blob, 1000, 10, &result), "");
    EXPECT_EQ(result, 0u);
    trans.Commit();
}

TEST_F(SegmentedBlobTest, OffsetsAndLengthsOutsideTheBlobAreRefused)
{
    int64_t blob = NewBlob(std::string(100, 'a'));
    test::TestTransaction trans(fBm);
    std::u16string message =
        test::ExpectCode(qmBlobInvalidOffsetErrorCode, [&] { Write(&trans, blob, 101, "x"); });
    EXPECT_TRUE(test::Contains(message, u"offset 101, length 100")) << Utf16ToUtf8(message);
    message = test::ExpectCode(qmBlobInvalidLengthErrorCode, [&] { fEngine->Truncate(&trans, blob, 101); });
    EXPECT_TRUE(test::Contains(message, u"Truncate length is greater than length of BLOB"))
        << Utf16ToUtf8(message);
    // A length past 2147483647 is refused before a byte is read or written; the sum cannot wrap.
    test::ExpectCode(qmBlobTooLargeErrorCode,
                     [&] { fEngine->Write(&trans, blob, 100, 0xFFFFFFF0u, nullptr); });
    // Here the count alone is allowed and just the sum with the offset is too large. In the call
    // before, 100 + 0xFFFFFFF0 would wrap to 84 in 32 bits and look harmless. The null buffer
    // would fail if it were read.
    test::ExpectCode(qmBlobTooLargeErrorCode,
                     [&] { fEngine->Write(&trans, blob, 50, qmBlobMaxLength, nullptr); });
    EXPECT_EQ(Read(&trans, blob), std::string(100, 'a'));
    trans.Commit();
}

TEST_F(SegmentedBlobTest, NewBlobIsFreedOnlyWhileEmpty)
{
    int64_t fresh = NewBlob();
    int64_t written = NewBlob("data");
    test::TestTransaction trans(fBm);
    // A missing transaction and a BLOB with content both give false, not an exception, and leave
    // the BLOB as it was.
    EXPECT_FALSE(fEngine->FreeBlob(nullptr, fresh));
    EXPECT_FALSE(fEngine->FreeBlob(&trans, written));
    EXPECT_TRUE(fEngine->FreeBlob(&trans, fresh));
    test::ExpectCode(15493, [&] { Length(&trans, fresh); });
    trans.Commit();
    EXPECT_EQ(Read(nullptr, written), "data");
}

// A root whose block is full of other roots cannot take its entries: levels go below it.
TEST_F(SegmentedBlobTest, LargeBlobInACrowdedBlockGrowsLevelsAndCollapsesWhenCut)
{
    std::vector<int64_t> blobs;
    {
        test::TestTransaction trans(fBm);
        for (int i = 0; i < 700; ++i)
        {
            int64_t number;
            fEngine->AddBlob(&trans, number);
            blobs.push_back(number);
        }
        trans.Commit();
    }
    // An early root, so the many added after it have used up the room around it.
    const int64_t blob = blobs[1];
    const std::string content = Pattern(2500000, 3);
    {
        test::TestTransaction trans(fBm);
        // In pieces, so that lists below the root grow at their right edge.
        for (size_t pos = 0; pos < content.size(); pos += 300000)
            Write(&trans, blob, uint32_t(pos), content.substr(pos, 300000));
        trans.Commit();
    }
    TTreeFacts facts = CheckTree(blob);
    EXPECT_GE(facts.Depth, 2) << "the root's crowded block needs a level below it";
    EXPECT_EQ(Read(nullptr, blob), content);
    CheckTrees(blobs);

    // The steps go down to 11, the most a small root holds, and then to 0. Each one is committed
    // by itself so that the tree and the segment count can be checked in between.
    for (uint32_t length : {2000000u, 100000u, 9000u, 4000u, 11u, 0u})
    {
        SCOPED_TRACE(length);
        test::TestTransaction trans(fBm);
        fEngine->Truncate(&trans, blob, length);
        trans.Commit();
        EXPECT_EQ(Read(nullptr, blob), content.substr(0, length));
        CheckTrees(blobs);
    }
    std::vector<uint8_t> root = Segment(nullptr, blob);
    // Kind, value bytes and length are all zero, so nothing of the old content remains in the
    // root.
    EXPECT_EQ(root, std::vector<uint8_t>(13, 0)) << "cut to 0, the root is an empty one again";
}

TEST_F(SegmentedBlobTest, ValueThatFitsOneSegmentReturnsIntoTheRoot)
{
    const std::string content = Pattern(300000, 5);
    int64_t blob = NewBlob(content);
    // The list must exist first, or the truncations below would not show the content moving back
    // from a child into the root.
    EXPECT_EQ(Segment(nullptr, blob)[0], 5);
    for (uint32_t length : {5000u, 11u})
    {
        test::TestTransaction trans(fBm);
        fEngine->Truncate(&trans, blob, length);
        trans.Commit();
        std::vector<uint8_t> root = Segment(nullptr, blob);
        EXPECT_EQ(root[0], length > 11 ? 4 : 3);
        EXPECT_EQ(Read(nullptr, blob), content.substr(0, length));
        CheckTrees({blob});
    }
}

TEST_F(SegmentedBlobTest, DeletingAListBlobFreesEverySegment)
{
    int64_t keep = NewBlob("kept");
    int64_t blob = NewBlob(Pattern(1000000, 1));
    test::TestTransaction trans(fBm);
    fEngine->DeleteBlob(&trans, blob);
    trans.Commit();
    // The one segment left is the root of "kept", whose 4 bytes need no other.
    EXPECT_EQ(LiveSegments(), 1u);
    EXPECT_EQ(Read(nullptr, keep), "kept");
}

TEST_F(SegmentedBlobTest, ContentAndNumbersSurviveReopening)
{
    const std::string big = Pattern(700000, 9);
    int64_t small = NewBlob("tiny");
    int64_t large = NewBlob(big);
    // The numbers taken before are used unchanged on the reopened table, so they must not depend
    // on anything held in memory.
    Reopen();
    EXPECT_EQ(Read(nullptr, small), "tiny");
    EXPECT_EQ(Read(nullptr, large), big);
    test::TestTransaction trans(fBm);
    Write(&trans, large, uint32_t(big.size()), "tail");
    trans.Commit();
    EXPECT_EQ(Read(nullptr, large), big + "tail");
}

// A power cut before and after every sync of a commit that puts a new BLOB into the blocks the commit
// before it freed and grows another one: after recovery both hold their old values or both their new
// ones, whole, and the table takes further commits. (Freed blocks are taken without their old content.)
TEST_F(SegmentedBlobTest, APowerCutInACommitThatReusesFreedBlocksLeavesTheOldOrTheNewValues)
{
    const std::string dropped = Pattern(100000, 1), grown = Pattern(30000, 2), added = Pattern(120000, 3),
                      tail = Pattern(50000, 4);
    const int64_t gone = NewBlob(dropped), kept = NewBlob(grown);
    {
        test::TestTransaction trans(fBm);
        fEngine->DeleteBlob(&trans, gone);
        trans.Commit();
        ASSERT_TRUE(trans.LastFlushOk);
    }
    // The engine goes before the files it works on, and with everything closed the disk can be
    // copied or replaced.
    auto closeAll = [&]
    {
        fEngine.reset();
        fSecond.reset();
        fMain.reset();
        Restart();
    };
    closeAll();
    TestFileSystem start;
    // Every run starts from this copy, taken after the delete was committed, so the freed blocks
    // are there to be taken again.
    start.CopyFrom(fFs);
    int64_t number = 0;
    // Both BLOBs change in one transaction, which is why they must be old or new together. The
    // error a cut causes is swallowed, because the outcome is judged after recovery by what the
    // files hold.
    auto change = [&]
    {
        test::TestTransaction trans(fBm);
        try
        {
            fEngine->AddBlob(&trans, number);
            Write(&trans, number, 0, added);
            Write(&trans, kept, uint32_t(grown.size()), tail);
            trans.Commit();
        }
        catch (const Exception&)
        {
        }
    };
    // The change made through a hook on the disk that acts while aActive is set; every file closed after.
    auto changeThrough = [&](const test::HookedFileSystem::Hook& aHook, bool& aActive)
    {
        // The hooked disk must outlive every file opened through it, so closeAll runs before this
        // function returns.
        test::HookedFileSystem hooked(fFs, aHook);
        ScopedDefaultFileSystem scope(hooked);
        Reopen();
        // aActive has to be the flag the hook itself looks at. It is set around the change alone,
        // so syncs made while opening and closing are not counted.
        aActive = true;
        change();
        aActive = false;
        closeAll();
    };
    uint64_t syncs = 0;
    bool counting = false;
    // A first run without a cut finds out how many syncs there are.
    changeThrough(test::qmCountSyncs(counting, syncs), counting);
    ASSERT_GT(syncs, 0u);
    int olds = 0, news = 0;
    for (uint64_t run = 0; run < 2 * syncs; ++run)
    {
        // Right before each sync, then right after it.
        const uint64_t cut = 1 + run % syncs;
        const bool afterSync = run >= syncs;
        SCOPED_TRACE(testing::Message() << "sync " << cut << (afterSync ? " (after it)" : ""));
        fFs.CopyFrom(start);
        bool armed = false;
        changeThrough(test::qmCutPowerAtSync(fFs, armed, cut, afterSync), armed);
        fFs.Revive();
        // Recovery from the journal has to happen before the table is opened again.
        qmJournalEngineClass.load()->Check(u"", u"/db/");
        Reopen();
        const std::string now = Read(nullptr, kept);
        if (now == grown)
            ++olds;
        else if (now == grown + tail)
        {
            ++news;
            // The grown BLOB being new obliges the added one to be complete too, as they shared
            // the commit.
            EXPECT_TRUE(Read(nullptr, number) == added);
        }
        else
            ADD_FAILURE() << "the grown BLOB is neither old nor new (" << now.size() << " bytes)";
        // A further commit must work on the recovered table and leave the grown BLOB alone.
        const int64_t after = NewBlob(dropped);
        EXPECT_TRUE(Read(nullptr, after) == dropped);
        EXPECT_TRUE(Read(nullptr, kept) == now);
        closeAll();
    }
    // Both outcomes have to occur; otherwise the cuts all fell on one side of the point where the
    // commit takes hold.
    EXPECT_GT(olds, 0);
    EXPECT_GT(news, 0);
}

// The kind byte a root gets for a file name and for a link depends on the table's version: 1 and 2
// for 29000, 6 and 7 for qmEngineVersion.
struct NameCase
{
    int32_t Version;
    uint8_t FileKind;
    uint8_t LinkKind;
};

class SegmentedBlobNamesTest : public SegmentedBlobTest, public ::testing::WithParamInterface<NameCase>
{
  protected:
    void SetUp() override
    {
        SegmentedBlobTest::SetUp();
        fMainFile->fiQumraVersion = GetParam().Version;
        // The engine is made again after the version is set, so it works with that version from
        // its creation on.
        fEngine.reset(TqmBaseBlobEngine::CreateEngine(fDict.get(), fFiles, nullptr));
    }
};

TEST_P(SegmentedBlobNamesTest, FileBlobsReadTheExternalFileAndRefuseChanges)
{
    std::string content = Pattern(5000, 2);
    {
        auto file = fFs.Open(u"/db/photo.bin", FileAccess::ReadWrite, FileShare::Shared,
                             FileDisposition::CreateAlways);
        file->WriteAt(0, content.data(), content.size());
        file->Close();
    }
    test::TestTransaction trans(fBm);
    int64_t blob, shortName;
    fEngine->AddFileBlob(&trans, u"photo.bin", blob);
    fEngine->AddFileBlob(&trans, u"a", shortName);
    EXPECT_EQ(Segment(&trans, blob)[0], GetParam().FileKind);
    EXPECT_GE(Segment(&trans, shortName).size(), 13u) << "a root can always become a small value";
    std::u16string name;
    EXPECT_TRUE(fEngine->IsFileBlob(&trans, blob, name));
    EXPECT_EQ(name, u"photo.bin");
    EXPECT_TRUE(fEngine->IsFileBlob(&trans, shortName, name));
    EXPECT_EQ(name, u"a");
    EXPECT_EQ(Length(&trans, blob), content.size());
    EXPECT_EQ(Read(&trans, blob, 100, 50), content.substr(100, 50));
    test::ExpectCode(qmBlobReadOnlyErrorCode, [&] { Write(&trans, blob, 0, "x"); });
    test::ExpectCode(qmBlobReadOnlyErrorCode, [&] { fEngine->Truncate(&trans, blob, 5); });
    uint32_t result = 0;
    // There is no file called "a", and reading reports this through the result code instead of
    // throwing.
    Read(&trans, shortName, 0, 10, &result);
    EXPECT_EQ(result, qmFileBlobOpenErrorCode);
    // A name that no segment can hold is refused.
    const std::u16string longName(20000, u'n');
    int64_t refused = 0;
    std::u16string message = test::ExpectCode(qmBlobNameTooLongErrorCode,
                                              [&] { fEngine->AddFileBlob(&trans, longName, refused); });
    EXPECT_TRUE(test::Contains(message, u"The name is too long to be kept with a BLOB"))
        << Utf16ToUtf8(message);
    test::ExpectCode(qmBlobNameTooLongErrorCode, [&] { fEngine->AddBlobLink(&trans, longName, 1, refused); });
    // Emptied, it is an ordinary BLOB.
    fEngine->Truncate(&trans, blob, 0);
    EXPECT_FALSE(fEngine->IsFileBlob(&trans, blob, name));
    Write(&trans, blob, 0, "now mine");
    EXPECT_EQ(Read(&trans, blob), "now mine");
    trans.Commit();
}

TEST_P(SegmentedBlobNamesTest, LinksAreReadThroughTheCallersMethods)
{
    test::TestTransaction trans(fBm);
    int64_t blob;
    // The number needs more than 32 bits, so a reference cut on its way in or out would be
    // noticed.
    fEngine->AddBlobLink(&trans, u"Source", 0x1234567890LL, blob);
    EXPECT_EQ(Segment(&trans, blob)[0], GetParam().LinkKind);
    std::u16string table;
    int64_t number = 0;
    EXPECT_TRUE(fEngine->IsBlobLink(&trans, blob, table, number));
    EXPECT_EQ(table, u"Source");
    EXPECT_EQ(number, 0x1234567890LL);
    const std::string expected = LinkContent(u"Source", 0x1234567890LL);
    EXPECT_EQ(Length(&trans, blob), expected.size());
    EXPECT_EQ(Read(&trans, blob), expected);
    EXPECT_EQ(Read(&trans, blob, 2, 3), expected.substr(2, 3));
    test::ExpectCode(qmBlobReadOnlyErrorCode, [&] { Write(&trans, blob, 0, "x"); });
    test::ExpectCode(qmBlobReadOnlyErrorCode, [&] { fEngine->Truncate(&trans, blob, 1); });
    int64_t other;
    fEngine->AddBlob(&trans, other);
    // For a BLOB that is no link both out parameters are cleared, so values from an earlier call
    // cannot be mistaken for an answer.
    EXPECT_FALSE(fEngine->IsBlobLink(&trans, other, table, number));
    EXPECT_EQ(table, u"");
    EXPECT_EQ(number, 0);
    fEngine->Truncate(&trans, blob, 0);
    EXPECT_EQ(Length(&trans, blob), 0u);
    trans.Commit();
}

INSTANTIATE_TEST_SUITE_P(Versions, SegmentedBlobNamesTest,
                         ::testing::Values(NameCase{29000, 1, 2}, NameCase{qmEngineVersion, 6, 7}));

// Expects the BLOB's corruption error, also for a reference that leads nowhere.
void ExpectDamage(const std::function<void()>& aCall)
{
    // An unknown root kind gives the same code, so the text is compared as well.
    std::u16string message = test::ExpectCode(qmBlobGeneralErrorCode, aCall);
    EXPECT_TRUE(test::Contains(message, u"The BLOB's segments are damaged")) << Utf16ToUtf8(message);
}

struct DamageCase
{
    // Becomes part of the test's name, so it is limited to letters, digits and underscores.
    const char* Name;
    // Changes the root (or, with Child, the first child) of a BLOB holding 40000 bytes in a list.
    bool Child;
    // A plain function pointer, so the lambdas cannot capture. It gets no size and must stay
    // within the 25 bytes the test makes sure of.
    void (*Change)(uint8_t* aBytes);
};

class SegmentedBlobDamageTest : public SegmentedBlobTest, public ::testing::WithParamInterface<DamageCase>
{
  protected:
    // Read, write and truncate each meet the damage, in a transaction that is then rolled back.
    void ExpectEveryOperationToFail(int64_t aBlob)
    {
        ExpectDamage([&] { Read(nullptr, aBlob); });
        // The write starts at 10 and runs past the 40000 bytes, so it covers the rest of the list;
        // the cut to 5 has to fetch the start of the value from the first child.
        for (auto change :
             std::vector<std::function<void(TqmBaseTransaction*)>>{
                 [&](TqmBaseTransaction* t) { Write(t, aBlob, 10, std::string(100000, 'z')); },
                 [&](TqmBaseTransaction* t) { fEngine->Truncate(t, aBlob, 5); }})
        {
            test::TestTransaction trans(fBm);
            ExpectDamage([&] { change(&trans); });
            trans.Rollback();
            // The engine is told as well, so that the next change does not start from what the
            // failed one left.
            fEngine->Rollback(&trans);
        }
    }
};

TEST_P(SegmentedBlobDamageTest, DamagedSegmentsGiveTheCorruptionError)
{
    int64_t blob = NewBlob(Pattern(40000, 4));
    std::vector<uint8_t> root = Segment(nullptr, blob);
    ASSERT_EQ(root[0], 5);
    // Two entries are needed, because one of the changes reads the second entry's end at byte 21.
    ASSERT_GE(root.size(), 25u);
    auto change = GetParam().Change;
    // Byte 1 begins the first entry's reference, which leads to the first child.
    Damage(GetParam().Child ? qmGetInt64(root.data(), 1) : blob,
           [change](uint8_t* aBytes, uint16_t) { change(aBytes); });
    Reopen();
    ExpectEveryOperationToFail(blob);
}

// The first entry has its reference at 1 and its end at 9, the second entry its end at 21.
// Lowering the first end by 1 makes the child one byte longer than its range. Setting it 5 above
// the second end breaks the rising order. Segment 999 is asked for in a block that does exist, and
// kind 2 may stand in a root but not below a list.
INSTANTIATE_TEST_SUITE_P(
    Segments, SegmentedBlobDamageTest,
    ::testing::Values(DamageCase{"first_end_shifted", false,
                                 [](uint8_t* b) { qmPutCardinal(b, 9, qmGetCardinal(b, 9) - 1); }},
                      DamageCase{"ends_out_of_order", false,
                                 [](uint8_t* b) { qmPutCardinal(b, 9, qmGetCardinal(b, 21) + 5); }},
                      DamageCase{"child_reference", false, [](uint8_t* b) { qmPutInt64(b, 1, 77); }},
                      DamageCase{"child_segment_missing", false,
                                 [](uint8_t* b)
                                 { qmPutInt64(b, 1, qmMakeHeapRef(qmHeapRefBlock(qmGetInt64(b, 1)), 999)); }},
                      DamageCase{"child_kind", true, [](uint8_t* b) { b[0] = 2; }}),
    [](const ::testing::TestParamInfo<DamageCase>& aInfo) { return std::string(aInfo.param.Name); });

// A one-entry list whose child is the list itself is a loop, not an endless walk.
TEST_F(SegmentedBlobDamageTest, ListThatLeadsBackToItselfIsDamage)
{
    int64_t blob = NewBlob(Pattern(40000, 4));
    {
        test::TestTransaction trans(fBm);
        uint16_t size;
        TqmBlockHolder b;
        Heap().GetSegment(&trans, blob, true, size, b.Block, b.Release);
        // The kind byte 5 is kept from the old list. The pointer from GetSegment is not used,
        // since changing the size may move the segment.
        uint8_t* p = Heap().BlockHeapEngine()->ReAllocSegment(b.Block, 13, qmHeapRefSegment(blob));
        qmPutInt64(p, 1, blob);
        // The end matches the BLOB's real length, so the reference back to itself is what is wrong
        // with this entry.
        qmPutCardinal(p, 9, 40000);
        b.Reset();
        trans.Commit();
    }
    Reopen();
    ExpectEveryOperationToFail(blob);
}

TEST_F(SegmentedBlobTest, UnknownRootKindIsReportedByTheReadingOperations)
{
    int64_t blob = NewBlob("abc");
    Damage(blob, [](uint8_t* aBytes, uint16_t) { aBytes[0] = 8; });
    uint32_t length = 5, result = 0;
    // Measuring and reading return the code, and the length goes from 5 to 0; writing and
    // truncating throw it.
    EXPECT_EQ(fEngine->GetBlobLength(nullptr, blob, LinkLength, length), qmBlobGeneralErrorCode);
    EXPECT_EQ(length, 0u);
    Read(nullptr, blob, 0, 10, &result);
    EXPECT_EQ(result, qmBlobGeneralErrorCode);
    test::TestTransaction trans(fBm);
    test::ExpectCode(qmBlobGeneralErrorCode, [&] { Write(&trans, blob, 0, "x"); });
    // Even a cut to 0 is refused, as with an unknown kind the engine cannot tell which segments to
    // free.
    test::ExpectCode(qmBlobGeneralErrorCode, [&] { fEngine->Truncate(&trans, blob, 0); });
    trans.Rollback();
}

TEST_F(SegmentedBlobTest, DescriptorWithoutAHeapIsRefused)
{
    auto* blob = static_cast<TqmHeapBlobDescriptor*>(fDict->BlobDescriptor());
    blob->RemoveHeapDescriptor();
    std::u16string message =
        test::ExpectCode(10004, [&] { TqmSegmentedBlobEngine::ValidateDescriptor(blob); });
    EXPECT_TRUE(test::Contains(message, u"A HeapDescriptor is required"));
    test::ExpectCode(10004, [&] { TqmBaseBlobEngine::CreateEngine(fDict.get(), fFiles, nullptr); });

    // A base descriptor has no place for a heap, so the type itself must be refused. Validation
    // and creation each do this with their own text and the shared code 10004.
    fDict->AddBlobDescriptor(TqmBaseBlobDescriptor::StaticClass())->SetFileNumber(1);
    message = test::ExpectCode(10004, [&] { TqmBaseBlobEngine::CheckValidDictionary(fDict.get()); });
    EXPECT_TRUE(test::Contains(message, u"Blob descriptor must be a TqmHeapBlobDescriptor is required"));
    message = test::ExpectCode(10004, [&] { TqmBaseBlobEngine::CreateEngine(fDict.get(), fFiles, nullptr); });
    EXPECT_TRUE(test::Contains(message, u": TqmHeapBlobDescriptor is required"));
}

} // namespace
} // namespace qm
