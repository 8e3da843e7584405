/*
 * Checks the stream engine of a table file from two sides: through its own read, write, list and
 * delete calls, and by reading raw blocks back to pin the layout on disk. StreamEngineTest owns
 * the engine, the dictionary it belongs to and the block sizes that the tests compute with.
 * Changes run inside a transaction, and the raw helpers look at committed blocks, so a change has
 * to be committed before Chain, HeaderWord or UsedBlocks can show it. Reopen then builds a fresh
 * engine over the same file to prove that the state comes from disk. Two small engine classes at
 * the top serve the test of descriptor checks.
 */
#include "storage/qmseStreamEngineSimple.h"

#include "TableFileTestSupport.h"

#include "dictionary/qmsdStorageDescriptors.h"
#include "foundation/qmllStreams.h"
#include "platform/CodePages.h"
#include "platform/WideStrings.h"

#include <optional>

namespace qm
{
namespace
{

using test::ExpectCode;

// Filled by TqmCheckedStreamEngine::Validate with the engine name of each descriptor it is given.
// It is global because Validate is a static function without an instance, so the test that uses it
// clears it first.
std::vector<std::u16string> gChecked;

// An engine with its own descriptor check, and one derived from it that has none of its own.
class TqmCheckedStreamEngine : public TqmSimpleStreamEngine
{
    QM_CLASS(TqmCheckedStreamEngine)

  public:
    using TqmSimpleStreamEngine::TqmSimpleStreamEngine;
    // The class info holds this function's address, so an engine can be made from a class found by
    // name, where no constructor could be called directly. Its signature has to match what
    // TqmBaseStreamEngine::TClassInfo expects.
    static TqmBaseStreamEngine* Make(TqmBaseStreamDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                                     TqmBlockAccess* aDataFile)
    {
        return qmNew<TqmCheckedStreamEngine>(aDescriptor, aTrans, aDataFile);
    }
    // Records the name as the descriptor spells it, not as the class was registered. That shows
    // both that the check ran and for which descriptor.
    static void Validate(TqmBaseStreamDescriptor* aDescriptor)
    {
        gChecked.push_back(aDescriptor->StreamEngine());
    }
};

// The last argument makes Validate the descriptor check of this class. TqmDerivedStreamEngine
// below leaves that argument out, which is the difference the last test of this group relies on.
QM_CLASS_INFO_AS(TqmCheckedStreamEngine, TqmSimpleStreamEngine::StaticClass(),
                 TqmBaseStreamEngine::TClassInfo, &TqmCheckedStreamEngine::Make,
                 &TqmCheckedStreamEngine::Validate)

class TqmDerivedStreamEngine : public TqmCheckedStreamEngine
{
    QM_CLASS(TqmDerivedStreamEngine)

  public:
    using TqmCheckedStreamEngine::TqmCheckedStreamEngine;
    static TqmBaseStreamEngine* Make(TqmBaseStreamDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                                     TqmBlockAccess* aDataFile)
    {
        return qmNew<TqmDerivedStreamEngine>(aDescriptor, aTrans, aDataFile);
    }
};

// No check is given here, so a descriptor naming this class has to be checked by the parent's
// Validate.
QM_CLASS_INFO_AS(TqmDerivedStreamEngine, TqmCheckedStreamEngine::StaticClass(),
                 TqmBaseStreamEngine::TClassInfo, &TqmDerivedStreamEngine::Make)

std::vector<uint8_t> Bytes(uint32_t aSize, uint8_t aSeed)
{
    // The pattern steps by 7, and the i >> 8 term shifts it by one after each 256 bytes. Without
    // that term the data would repeat every 256 bytes, and a block read at the wrong place could
    // pass unnoticed. With seed 1 the bytes start 1, 8, 15, 22, 29, and byte 256 is 2 instead of
    // 1.
    std::vector<uint8_t> bytes(aSize);
    for (uint32_t i = 0; i < aSize; ++i)
        bytes[i] = uint8_t(aSeed + i * 7 + (i >> 8));
    return bytes;
}

std::vector<uint8_t> Content(TStream& aStream)
{
    // Reads the whole stream whatever its position was, and leaves the position at the end.
    // Callers that want to test the position must do so before calling this.
    std::vector<uint8_t> bytes(static_cast<size_t>(aStream.Size()));
    aStream.SetPosition(0);
    // An empty vector may give a null data pointer, so the read is skipped for a stream of size 0.
    if (!bytes.empty()) aStream.ReadBuffer(bytes.data(), int64_t(bytes.size()));
    return bytes;
}

void Fill(TqmMemoryStream& aStream, const std::vector<uint8_t>& aBytes)
{
    // Dropping the old size first keeps bytes of an earlier, longer content from staying behind
    // the new data.
    aStream.SetSize(0);
    aStream.SetPosition(0);
    if (!aBytes.empty()) aStream.WriteBuffer(aBytes.data(), int64_t(aBytes.size()));
    // The engine reads from the start whatever the position.
}

// A table file whose stream engine belongs to a dictionary's stream descriptor (so its blocks carry
// the descriptor's ID); the file is committed empty.
class StreamEngineTest : public test::TableFileFixture
{
  protected:
    void SetUp() override
    {
        // The base fixture comes first because NewTableFile, fBm, fFile and fAccess are used from
        // here on.
        TableFileFixture::SetUp();
        fDictionary.reset(qmNew<TqmDataDictionary>());
        NewTableFile(u"/db/streams.qm1");
        // Creating the engine on a new file needs a transaction, since the engine gets its section
        // in the file header there. Reopen passes none because the section is already in the file.
        test::TestTransaction trans(fBm);
        fEngine.reset(static_cast<TqmSimpleStreamEngine*>(
            TqmBaseStreamEngine::CreateEngine(fDictionary.get(), fAccess.get(), &trans)));
        trans.Commit();
        ASSERT_TRUE(trans.LastFlushOk);
        // The usable size is also the offset of the block owner's ID, which follows the usable
        // part. The first 32 bytes of a stream block are its header, so a block carries fUsable -
        // 32 bytes of stream data.
        fUsable = fFile->fiBlockSizeBytes;
        fPerBlock = fUsable - 32;
    }
    void TearDown() override
    {
        // The engine was built on both the dictionary's descriptor and the file access, so it is
        // released before either of them.
        fEngine.reset();
        fDictionary.reset();
        TableFileFixture::TearDown();
    }

    void Reopen()
    {
        // The engine has to go before the file it works on is closed. The new one is made without
        // a descriptor, as when a file is opened before its dictionary is known, and Initialize
        // then ties it to the dictionary. fDictionary itself lives on, so ID() stays the same
        // across a reopen.
        fEngine.reset();
        ReopenTableFile(u"/db/streams.qm1");
        fEngine.reset(static_cast<TqmSimpleStreamEngine*>(TqmBaseStreamEngine::CreateEngine(
            static_cast<TqmBaseStreamDescriptor*>(nullptr), fAccess.get(), nullptr)));
        fEngine->Initialize(fDictionary.get());
    }

    // The descriptor's ID, expected as the owner in the blocks that the engine writes.
    int32_t ID() const { return fDictionary->StreamDescriptor()->ID(); }

    // Runs aWork in its own committed transaction.
    template <class F> void InTrans(F aWork)
    {
        test::TestTransaction trans(fBm);
        aWork(&trans);
        trans.Commit();
        // A failed assertion leaves this helper and not the calling test, which goes on with its
        // next statement.
        ASSERT_TRUE(trans.LastFlushOk);
    }

    // Writes a new stream and returns the number the engine gave it, which is the number of its
    // first block. The true passed to WriteStream asks for a new stream, so the 0 in nr is just a
    // start value that the engine replaces.
    uint32_t WriteNew(const std::vector<uint8_t>& aBytes, TqmBlockSignature aKind = qmMakeSignature("TEST"))
    {
        uint32_t nr = 0;
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                TqmMemoryStream s;
                Fill(s, aBytes);
                fEngine->WriteStream(t, nr, s, true, aKind);
            });
        return nr;
    }
    void Rewrite(uint32_t aNr, const std::vector<uint8_t>& aBytes)
    {
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                TqmMemoryStream s;
                Fill(s, aBytes);
                // WriteStream takes the number by reference, so a copy is passed and compared
                // afterwards. A rewrite must keep the first block, because others refer to the
                // stream by that number.
                uint32_t nr = aNr;
                fEngine->WriteStream(t, nr, s, false, qmMakeSignature("TEST"));
                EXPECT_EQ(nr, aNr);
            });
    }
    std::vector<uint8_t> Read(uint32_t aNr, TqmBaseTransaction* aTrans = nullptr)
    {
        TqmMemoryStream s;
        fEngine->ReadStream(aTrans, aNr, s);
        // The engine must leave the stream at its start, ready for the caller to read. This is
        // tested before Content moves the position.
        EXPECT_EQ(s.Position(), 0);
        return Content(s);
    }
    void WriteNamed(const std::u16string& aName, const std::vector<uint8_t>& aBytes,
                    TqmBaseTransaction* aTrans)
    {
        TqmMemoryStream s;
        Fill(s, aBytes);
        EXPECT_EQ(fEngine->WriteNamedStream(aTrans, aName, s), 0u);
    }
    // The named stream's bytes, or nothing with result 8712.
    std::optional<std::vector<uint8_t>> ReadNamed(const std::u16string& aName,
                                                  TqmBaseTransaction* aTrans = nullptr)
    {
        // Result 8712 means that no stream has this name, which differs from a stream that exists
        // and is empty: the first gives nullopt, the second an empty vector.
        TqmMemoryStream s;
        uint32_t result = fEngine->ReadNamedStream(aTrans, aName, s);
        if (result == 8712) return std::nullopt;
        EXPECT_EQ(result, 0u);
        return Content(s);
    }
    std::u16string List(TqmBaseTransaction* aTrans = nullptr)
    {
        TStringList names;
        // The entry put in beforehand shows that the engine replaces the list's contents instead
        // of adding to them. It would turn up in the comma text if it survived.
        names.Add(u"stale");
        EXPECT_EQ(fEngine->GetNamedStreamList(aTrans, names), 0u);
        return names.CommaText();
    }
    // Counts the entries of the stream map. The dictionary stream is not among them, so this can
    // be one less than the number of names in List.
    uint32_t Count(TqmBaseTransaction* aTrans = nullptr)
    {
        uint32_t count = 0;
        EXPECT_EQ(fEngine->GetNamedStreamCount(aTrans, count), 0u);
        return count;
    }

    // The raw block as committed.
    std::vector<uint8_t> RawBlock(TqmBlockNumber aBlock)
    {
        TqmReleaseMethod release;
        // The block has to be handed back through the release method that GetBlock filled in. The
        // bytes are copied before that, because the pointer must not be used afterwards. The copy
        // takes 4 bytes more than the usable size so that the owner's ID is included.
        PqmBlock block = fBm->GetBlock(fFile, nullptr, aBlock, false, release);
        std::vector<uint8_t> bytes(block, block + fUsable + 4);
        release.Release(block);
        return bytes;
    }
    // Reads a word of the engine's section in block 0. Offset 0 holds the first block of the
    // dictionary stream and offset 4 that of the stream map; 0 means that there is no such stream.
    uint32_t HeaderWord(size_t aOffset)
    {
        return qmGetCardinal(RawBlock(0).data(), fEngine->HeaderSection() + aOffset);
    }
    // The blocks of a stream, first to last, as its chain links them.
    std::vector<TqmBlockNumber> Chain(uint32_t aNr)
    {
        std::vector<TqmBlockNumber> chain;
        // The word at offset 16 links to the next block, and 0xFFFFFFFF ends the chain. The limit
        // of 100 blocks stops the walk if a faulty chain runs in a circle.
        for (TqmBlockNumber b = aNr; b != 0xFFFFFFFF && chain.size() < 100;)
        {
            chain.push_back(b);
            b = qmGetCardinal(RawBlock(b).data(), 16);
        }
        return chain;
    }
    // The number of blocks in the file, free ones included. It is therefore also the first block
    // number beyond the end. The count of free blocks is the word before it, at offset 28.
    uint32_t UsedBlocks() { return qmGetCardinal(RawBlock(0).data(), 32); }

    Owned<TqmDataDictionary> fDictionary;
    Owned<TqmSimpleStreamEngine> fEngine;
    uint32_t fUsable = 0;
    uint32_t fPerBlock = 0;
};

TEST_F(StreamEngineTest, StreamBlocksAreLaidOutByteExactly)
{
    // One byte more than a block holds: two blocks.
    const std::vector<uint8_t> data = Bytes(fPerBlock + 1, 3);
    // A kind other than the helper's default shows that the engine stores the kind it is given.
    const uint32_t nr = WriteNew(data, qmMakeSignature("KIND"));
    const std::vector<TqmBlockNumber> chain = Chain(nr);
    ASSERT_EQ(chain.size(), 2u);

    std::vector<uint8_t> first = RawBlock(chain[0]);
    // The header words are the block signature at 0, the block's own number at 4, the next block
    // at 16, the stream's kind at 20, its total length at 24 and its first block at 28. Data
    // starts at 32. Files already written depend on these offsets.
    EXPECT_EQ(qmGetCardinal(first.data(), 0), qmMakeSignature("QMSH"));
    EXPECT_EQ(qmGetCardinal(first.data(), 4), nr);
    EXPECT_EQ(qmGetCardinal(first.data(), 16), chain[1]);
    EXPECT_EQ(qmGetCardinal(first.data(), 20), qmMakeSignature("KIND"));
    EXPECT_EQ(qmGetCardinal(first.data(), 24), fPerBlock + 1);
    EXPECT_EQ(qmGetCardinal(first.data(), 28), nr);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + fPerBlock, first.begin() + 32));
    EXPECT_EQ(qmGetInteger(first.data(), fUsable), ID()) << "block owner";

    std::vector<uint8_t> second = RawBlock(chain[1]);
    EXPECT_EQ(qmGetCardinal(second.data(), 0), qmMakeSignature("QMSH"));
    EXPECT_EQ(qmGetCardinal(second.data(), 4), chain[1]);
    EXPECT_EQ(qmGetCardinal(second.data(), 16), 0xFFFFFFFFu);
    EXPECT_EQ(qmGetCardinal(second.data(), 20), qmMakeSignature("KIND"));
    // The total length stands in the first block; a following block has 0 there. The word at 28
    // still points to the first block, so each block tells which stream it belongs to.
    EXPECT_EQ(qmGetCardinal(second.data(), 24), 0u);
    EXPECT_EQ(qmGetCardinal(second.data(), 28), nr);
    EXPECT_EQ(second[32], data.back());
    EXPECT_TRUE(std::all_of(second.begin() + 33, second.begin() + fUsable, [](uint8_t b) { return b == 0; }))
        << "the rest of a new block is zero";
    EXPECT_EQ(qmGetInteger(second.data(), fUsable), ID());
    EXPECT_EQ(Read(nr), data);
}

TEST_F(StreamEngineTest, StreamSizesTakeTheBlocksTheyNeed)
{
    struct Case
    {
        uint32_t size;
        size_t blocks;
    };
    // The sizes lie on both sides of the block limits. Size 0 still takes a block, because the
    // stream needs a number and a place for its length. 3 * fPerBlock fills three blocks exactly
    // and must not add an empty fourth.
    for (const Case& c : std::vector<Case>{{0, 1},
                                           {1, 1},
                                           {fPerBlock - 1, 1},
                                           {fPerBlock, 1},
                                           {fPerBlock + 1, 2},
                                           {3 * fPerBlock, 3},
                                           {3 * fPerBlock + 5, 4}})
    {
        SCOPED_TRACE(c.size);
        const std::vector<uint8_t> data = Bytes(c.size, uint8_t(c.size));
        const uint32_t nr = WriteNew(data);
        EXPECT_EQ(Chain(nr).size(), c.blocks);
        EXPECT_EQ(Read(nr), data);
    }
}

TEST_F(StreamEngineTest, RewriteKeepsTheNumberAndGivesBackOrTakesBlocks)
{
    const uint32_t nr = WriteNew(Bytes(3 * fPerBlock, 1));
    const uint32_t used = UsedBlocks();
    ASSERT_EQ(Chain(nr).size(), 3u);

    // Shorter: two blocks go back to the file; the first keeps its old bytes after the new data.
    const std::vector<uint8_t> old = RawBlock(nr);
    const std::vector<uint8_t> shorter = Bytes(10, 99);
    Rewrite(nr, shorter);
    EXPECT_EQ(Chain(nr), std::vector<TqmBlockNumber>{nr});
    EXPECT_EQ(Read(nr), shorter);
    std::vector<uint8_t> first = RawBlock(nr);
    EXPECT_EQ(qmGetCardinal(first.data(), 24), 10u);
    // The 32 header bytes and 10 data bytes end at offset 42. From there on the old bytes are
    // still in place, so a reader has to go by the length in the header.
    EXPECT_TRUE(std::equal(first.begin() + 42, first.begin() + fUsable, old.begin() + 42));
    EXPECT_EQ(qmGetCardinal(RawBlock(0).data(), 28), 2u) << "two free blocks";

    // Longer: the free blocks are used again before the file grows.
    const std::vector<uint8_t> longer = Bytes(2 * fPerBlock + 1, 50);
    // This needs three blocks again: the one kept and the two free ones. The number of blocks in
    // the file therefore does not change, while the five blocks of the next rewrite need more than
    // that.
    Rewrite(nr, longer);
    EXPECT_EQ(Chain(nr).size(), 3u);
    EXPECT_EQ(UsedBlocks(), used);
    EXPECT_EQ(Read(nr), longer);
    const std::vector<uint8_t> longest = Bytes(5 * fPerBlock, 7);
    Rewrite(nr, longest);
    EXPECT_EQ(Chain(nr).size(), 5u);
    EXPECT_EQ(Read(nr), longest);

    Reopen();
    EXPECT_EQ(Read(nr), longest);
    // Deleting marks the five blocks as free but does not shrink the file, so the free count
    // becomes 5 and the total stays as it was.
    const uint32_t before = UsedBlocks();
    InTrans([&](TqmBaseTransaction* t) { fEngine->DeleteStream(t, nr); });
    EXPECT_EQ(qmGetCardinal(RawBlock(0).data(), 28), 5u);
    EXPECT_EQ(UsedBlocks(), before);
    // The freed block belongs to no engine any more.
    ExpectCode(8962, [&] { Read(nr); });
}

TEST_F(StreamEngineTest, NamedStreamsAreListedSortedAndFoundInAnyCase)
{
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            // Written in the order b, A so that the expected A,b can come from sorting and not
            // from the order of writing.
            WriteNamed(u"b", Bytes(5, 1), t);
            WriteNamed(u"A", Bytes(fPerBlock * 2, 2), t);
        });
    EXPECT_EQ(List(), u"A,b");
    EXPECT_EQ(Count(), 2u);
    EXPECT_EQ(ReadNamed(u"a"), Bytes(fPerBlock * 2, 2));
    EXPECT_EQ(ReadNamed(u"B"), Bytes(5, 1));

    // The dictionary stream lives in the header section, not in the map; any case names it.
    InTrans([&](TqmBaseTransaction* t) { WriteNamed(u"dict", Bytes(20, 3), t); });
    // The dictionary stream comes last in the list and in capitals, however it was written. Count
    // stays at 2 because it covers the map alone.
    EXPECT_EQ(List(), u"A,b,DICT");
    EXPECT_EQ(Count(), 2u);
    EXPECT_EQ(ReadNamed(u"DICT"), Bytes(20, 3));
    EXPECT_EQ(ReadNamed(u"Dict"), Bytes(20, 3));
    const uint32_t dictNr = HeaderWord(0);
    ASSERT_NE(dictNr, 0u);
    EXPECT_EQ(qmGetCardinal(RawBlock(dictNr).data(), 20), qmMakeSignature("DICT"));

    // The map stream: count, then each entry as length, name in the system code page, first block.
    const uint32_t mapNr = HeaderWord(4);
    ASSERT_NE(mapNr, 0u);
    std::vector<uint8_t> mapBlock = RawBlock(mapNr);
    EXPECT_EQ(qmGetCardinal(mapBlock.data(), 20), qmMakeSignature("SMAP"));
    // The length is 4 bytes for the count and 6 for each entry: one length byte, one letter and a
    // 4-byte block number. With two entries that makes 16. The first entry therefore starts at 4
    // and the second at 10.
    EXPECT_EQ(qmGetCardinal(mapBlock.data(), 24), 4u + 2 * (1 + 1 + 4));
    const uint8_t* map = mapBlock.data() + 32;
    EXPECT_EQ(qmGetCardinal(map, 0), 2u);
    EXPECT_EQ(map[4], 1);
    EXPECT_EQ(map[5], 'A');
    const uint32_t aNr = qmGetCardinal(map, 6);
    EXPECT_EQ(map[10], 1);
    EXPECT_EQ(map[11], 'b');
    const uint32_t bNr = qmGetCardinal(map, 12);
    // A stream named by the user has its own kind, apart from those of the map and the dictionary
    // stream.
    EXPECT_EQ(qmGetCardinal(RawBlock(aNr).data(), 20), qmMakeSignature("USER"));
    EXPECT_EQ(Read(bNr), Bytes(5, 1));

    // A name written in another case rewrites the stream in place.
    InTrans([&](TqmBaseTransaction* t) { WriteNamed(u"a", Bytes(3, 4), t); });
    EXPECT_EQ(List(), u"A,b,DICT");
    // The stream shrinks from two blocks to one but keeps its first block, so the number stored in
    // the map remains right.
    EXPECT_EQ(Chain(aNr), std::vector<TqmBlockNumber>{aNr});
    EXPECT_EQ(ReadNamed(u"A"), Bytes(3, 4));
}

TEST_F(StreamEngineTest, MissingNamedStreamsAnswerNotFoundAndChangeNothing)
{
    TqmMemoryStream s;
    Fill(s, Bytes(7, 1));
    // Size and position are set to values that a read would disturb. A caller may rely on its
    // stream being untouched when the name is not found.
    s.SetPosition(3);
    EXPECT_EQ(fEngine->ReadNamedStream(nullptr, u"nothing", s), 8712u);
    EXPECT_EQ(fEngine->ReadNamedStream(nullptr, u"DICT", s), 8712u);
    EXPECT_EQ(s.Size(), 7);
    EXPECT_EQ(s.Position(), 3);
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            EXPECT_EQ(fEngine->DeleteNamedStream(t, u"nothing"), 8712u);
            EXPECT_EQ(fEngine->DeleteNamedStream(t, u"dict"), 8712u);
        });
    EXPECT_EQ(List(), u"");
    // Asking for and deleting missing names must not create an empty map as a side effect.
    EXPECT_EQ(HeaderWord(4), 0u);
}

TEST_F(StreamEngineTest, DeletingTheLastUserStreamRemovesTheMap)
{
    // Block count before any named stream, to compare with the free blocks at the end.
    const uint32_t used = UsedBlocks();
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            // This stream takes two blocks, and the two others and the map take one each, so five
            // blocks have to come back in the end.
            WriteNamed(u"one", Bytes(fPerBlock + 3, 1), t);
            WriteNamed(u"two", Bytes(2, 2), t);
            WriteNamed(u"DICT", Bytes(2, 3), t);
        });
    EXPECT_NE(HeaderWord(4), 0u);
    InTrans([&](TqmBaseTransaction* t) { EXPECT_EQ(fEngine->DeleteNamedStream(t, u"ONE"), 0u); });
    EXPECT_EQ(List(), u"two,DICT");
    EXPECT_EQ(ReadNamed(u"one"), std::nullopt);
    InTrans([&](TqmBaseTransaction* t) { EXPECT_EQ(fEngine->DeleteNamedStream(t, u"two"), 0u); });
    // With the last user stream gone the map stream is deleted too, and its number in the header
    // returns to 0. The dictionary stream does not keep the map alive, since its number stands in
    // its own header word.
    EXPECT_EQ(HeaderWord(4), 0u);
    EXPECT_EQ(List(), u"DICT");
    EXPECT_EQ(Count(), 0u);
    InTrans([&](TqmBaseTransaction* t) { EXPECT_EQ(fEngine->DeleteNamedStream(t, u"Dict"), 0u); });
    EXPECT_EQ(HeaderWord(0), 0u);
    EXPECT_EQ(List(), u"");
    // Every block went back to the file.
    EXPECT_EQ(qmGetCardinal(RawBlock(0).data(), 28), UsedBlocks() - used);
}

TEST_F(StreamEngineTest, StreamsSurviveReopening)
{
    const uint32_t numbered = WriteNew(Bytes(fPerBlock * 2 + 9, 1));
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            WriteNamed(u"$TableName", Bytes(12, 2), t);
            WriteNamed(u"layout", Bytes(fPerBlock * 3, 3), t);
            WriteNamed(u"DICT", Bytes(100, 4), t);
        });
    // From here on the names can come only from the map and the header section on disk, as the new
    // engine has seen none of the writes.
    Reopen();
    EXPECT_EQ(List(), u"$TableName,layout,DICT");
    EXPECT_EQ(Read(numbered), Bytes(fPerBlock * 2 + 9, 1));
    EXPECT_EQ(ReadNamed(u"$tablename"), Bytes(12, 2));
    EXPECT_EQ(ReadNamed(u"LAYOUT"), Bytes(fPerBlock * 3, 3));
    EXPECT_EQ(ReadNamed(u"DICT"), Bytes(100, 4));

    // Changed after reopening and reopened again.
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            // One stream shrinks, one goes and one is added, so the map read from disk has to be
            // changed correctly as well as read.
            WriteNamed(u"layout", Bytes(1, 5), t);
            EXPECT_EQ(fEngine->DeleteNamedStream(t, u"$TableName"), 0u);
            WriteNamed(u"new", Bytes(fPerBlock + 1, 6), t);
        });
    Reopen();
    EXPECT_EQ(List(), u"layout,new,DICT");
    EXPECT_EQ(ReadNamed(u"layout"), Bytes(1, 5));
    EXPECT_EQ(ReadNamed(u"new"), Bytes(fPerBlock + 1, 6));
    EXPECT_EQ(ReadNamed(u"$TableName"), std::nullopt);
}

TEST_F(StreamEngineTest, RollbackLeavesStreamsAsBefore)
{
    const uint32_t numbered = WriteNew(Bytes(fPerBlock + 1, 1));
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            WriteNamed(u"keep", Bytes(fPerBlock * 2, 2), t);
            WriteNamed(u"DICT", Bytes(30, 3), t);
        });
    const uint32_t used = UsedBlocks();
    // The whole header block is kept, so the comparison after the rollback covers the free block
    // count and the engine's section together.
    const std::vector<uint8_t> header = RawBlock(0);

    auto expectUnchanged = [&](TqmBaseTransaction* aTrans)
    {
        EXPECT_EQ(List(aTrans), u"keep,DICT");
        EXPECT_EQ(ReadNamed(u"keep", aTrans), Bytes(fPerBlock * 2, 2));
        EXPECT_EQ(ReadNamed(u"DICT", aTrans), Bytes(30, 3));
        EXPECT_EQ(Read(numbered, aTrans), Bytes(fPerBlock + 1, 1));
    };
    // Touches each kind of stream at once: keep shrinks from two blocks to one, added brings four
    // new ones, the dictionary stream grows from one to two and the numbered stream from two to
    // three. The checks at the end prove that the transaction sees its own changes; otherwise a
    // rollback with nothing to undo would pass as well.
    auto change = [&](TqmBaseTransaction* t, const std::u16string& aList)
    {
        WriteNamed(u"keep", Bytes(5, 9), t);
        WriteNamed(u"added", Bytes(fPerBlock * 4, 8), t);
        WriteNamed(u"DICT", Bytes(fPerBlock * 2, 7), t);
        uint32_t nr = numbered;
        TqmMemoryStream s;
        Fill(s, Bytes(3 * fPerBlock, 6));
        fEngine->WriteStream(t, nr, s, false, qmMakeSignature("TEST"));
        EXPECT_EQ(List(t), aList);
        EXPECT_EQ(ReadNamed(u"keep", t), Bytes(5, 9));
    };

    // The whole transaction.
    {
        test::TestTransaction trans(fBm);
        change(&trans, u"added,keep,DICT");
        trans.Rollback();
    }
    // Told to the engine directly, before the state is read without a transaction. The nested case
    // below reads right after the transaction's own Rollback.
    fEngine->Rollback(nullptr);
    expectUnchanged(nullptr);
    EXPECT_EQ(UsedBlocks(), used);
    EXPECT_EQ(RawBlock(0), header);

    // A nested level inside a transaction that goes on.
    {
        test::TestTransaction trans(fBm);
        // Written on the outer level and deleted on the nested one, so the rollback has to bring
        // it back while leaving the write itself standing.
        WriteNamed(u"outer", Bytes(4, 1), &trans);
        trans.StartNested(true);
        change(&trans, u"added,keep,outer,DICT");
        EXPECT_EQ(fEngine->DeleteNamedStream(&trans, u"outer"), 0u);
        trans.Rollback();
        EXPECT_EQ(List(&trans), u"keep,outer,DICT");
        EXPECT_EQ(ReadNamed(u"keep", &trans), Bytes(fPerBlock * 2, 2));
        EXPECT_EQ(Read(numbered, &trans), Bytes(fPerBlock + 1, 1));
        // Commits the outer level after the nested one was undone. Only outer is added to what was
        // there before, which the reopened file then confirms.
        trans.Commit();
        ASSERT_TRUE(trans.LastFlushOk);
    }
    Reopen();
    EXPECT_EQ(List(), u"keep,outer,DICT");
    EXPECT_EQ(ReadNamed(u"outer"), Bytes(4, 1));
    EXPECT_EQ(ReadNamed(u"DICT"), Bytes(30, 3));
}

TEST_F(StreamEngineTest, NamesTheMapCannotHoldAreRefusedNotCut)
{
    // A name's length is stored in one byte of the map, so 255 bytes is the longest that fits.
    // This one must be accepted.
    const std::u16string longest(255, u'n');
    InTrans([&](TqmBaseTransaction* t) { WriteNamed(longest, Bytes(9, 1), t); });
    const uint32_t used = UsedBlocks();
    const std::vector<uint8_t> header = RawBlock(0);

    // In the system code page (932) a kanji takes two bytes: 127 fit, 128 do not.
    const std::u16string kanji127(127, u'\u6F22');
    const std::u16string kanji128(128, u'\u6F22');
    // Makes sure that the system code page stores this character in two bytes. Otherwise the limit
    // between 127 and 128 characters would test nothing.
    ASSERT_EQ(UnicodeToAnsi(kanji128).size(), 256u);
    struct Case
    {
        std::u16string name;
        std::u16string message;
    };
    for (const Case& c : std::vector<Case>{
             {std::u16string(256, u'n'), u"longer than 255 bytes in the system code page"},
             {std::u16string(300, u'x'), u"longer than 255 bytes in the system code page"},
             {kanji128, u"longer than 255 bytes in the system code page"},
             {u"caf\u00E9\u0416\u20AC", u"not representable in the system code page"},
         })
    {
        SCOPED_TRACE(c.name.size());
        test::TestTransaction trans(fBm);
        TqmMemoryStream s;
        Fill(s, Bytes(4, 2));
        try
        {
            fEngine->WriteNamedStream(&trans, c.name, s);
            ADD_FAILURE() << "no error";
        }
        catch (const EqmseStreamEngineExcpetion& e)
        {
            EXPECT_EQ(e.ErrorCode(), 10068u);
            EXPECT_TRUE(test::Contains(e.Message(), u"Invalid stream name \"" + c.name + u"\": " + c.message))
                << Utf16ToUtf8(e.Message());
        }
        // Looks inside the same transaction, before the rollback, to show that the refused name
        // left no entry of its own.
        EXPECT_EQ(List(&trans), u"" + longest);
        trans.Rollback();
    }
    // The sizes and header match those from before the loop, so no block was lost to a refused
    // name.
    EXPECT_EQ(UsedBlocks(), used);
    EXPECT_EQ(RawBlock(0), header);
    InTrans([&](TqmBaseTransaction* t) { WriteNamed(kanji127, Bytes(11, 3), t); });
    Reopen();
    EXPECT_EQ(ReadNamed(longest), Bytes(9, 1));
    EXPECT_EQ(ReadNamed(kanji127), Bytes(11, 3));
    // Reading a name that is too long is no error: it answers not found, as no such stream can
    // exist.
    EXPECT_EQ(ReadNamed(kanji128), std::nullopt);
    EXPECT_EQ(Count(), 2u);
}

TEST_F(StreamEngineTest, DamagedChainsAndBlockNumbersAreRefused)
{
    const uint32_t nr = WriteNew(Bytes(fPerBlock * 3, 1));
    const std::vector<TqmBlockNumber> chain = Chain(nr);
    const std::u16string file = fFile->fiName;

    // Beyond the file, and block 0.
    for (uint32_t bad : {UsedBlocks(), 0xFFFFFFF0u, 0u})
    {
        std::u16string message = ExpectCode(15409, [&] { Read(bad); });
        EXPECT_EQ(message,
                  Format(u"QumraDB: Block number is either < 0, or >= number of blocks in file [%s, block "
                         u"%d] [$3C31/15409]",
                         {file, int64_t(bad)}));
    }

    // A block of another kind.
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            TqmReleaseMethod release;
            // Fetched for writing under the transaction and changed in place. It has to be
            // released before the lambda ends and the commit follows.
            PqmBlock block = fBm->GetBlock(fFile, t, chain[1], true, release);
            qmPutCardinal(block, 0, qmMakeSignature("QMDH"));
            release.Release(block);
        });
    // The error names the second block, not the stream's first one, so the engine tests each block
    // as it walks the chain.
    std::u16string message = ExpectCode(15421, [&] { Read(nr); });
    EXPECT_EQ(message,
              Format(u"QumraDB: Block just read from file is not a valid stream block [%s, block %d] "
                     u"[$3C3D/15421]",
                     {file, int64_t(chain[1])}));

    // A chain that links back to itself ends in the error, not in an endless walk.
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            TqmReleaseMethod release;
            PqmBlock block = fBm->GetBlock(fFile, t, chain[1], true, release);
            // The signature is put right again first. Otherwise the next read would fail for the
            // old reason and say nothing about the circular link.
            qmPutCardinal(block, 0, qmMakeSignature("QMSH"));
            qmPutCardinal(block, 16, chain[0]);
            release.Release(block);
        });
    ExpectCode(15421, [&] { Read(nr); });
    {
        test::TestTransaction trans(fBm);
        // Deleting walks the same chain and has to stop on it as well. The rollback drops whatever
        // the failed delete had done up to then.
        ExpectCode(15421, [&] { fEngine->DeleteStream(&trans, nr); });
        trans.Rollback();
    }
}

TEST_F(StreamEngineTest, DamagedStreamMapIsRefused)
{
    InTrans([&](TqmBaseTransaction* t) { WriteNamed(u"x", Bytes(4, 1), t); });
    const uint32_t mapNr = HeaderWord(4);
    // The map claims more entries than it holds.
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            TqmReleaseMethod release;
            PqmBlock block = fBm->GetBlock(fFile, t, mapNr, true, release);
            // Offset 32 is the first data word of the block, which in the map stream is the count
            // of entries. It was 1 and now claims 1000, far more than the stream's length covers.
            qmPutCardinal(block, 32, 1000);
            release.Release(block);
        });
    ExpectCode(15421, [&] { List(); });
    TqmMemoryStream s;
    // The entry for x is still intact at the start of the map, yet the lookup must fail too
    // instead of answering from a damaged map.
    ExpectCode(15421, [&] { fEngine->ReadNamedStream(nullptr, u"x", s); });
}

TEST_F(StreamEngineTest, EngineWithoutDescriptorUsesTheStreamSection)
{
    // A second file: a stream engine made before any dictionary is known.
    NewTableFile(u"/db/bare.qm1");
    Owned<TqmBaseStreamEngine> engine;
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            engine.reset(TqmBaseStreamEngine::CreateEngine(static_cast<TqmBaseStreamDescriptor*>(nullptr),
                                                           fAccess.get(), t));
            TqmMemoryStream empty;
            EXPECT_EQ(engine->WriteNamedStream(t, u"DICT", empty), 0u);
        });
    EXPECT_EQ(engine->ID(), 0);
    std::unique_ptr<TqmBaseFileHeaderAccess, FreeObject> header(fAccess->HeaderAccess(nullptr, false));
    // Asks for the same section by name and size and must get the place the engine uses. Its 8
    // bytes are the two words for the dictionary stream and the map.
    const uint16_t section = header->RegisterHeaderSection("stream", 8, false, false);
    EXPECT_EQ(section, static_cast<TqmSimpleStreamEngine*>(engine.get())->HeaderSection());
    header.reset();
    // An empty stream still takes a block, of length 0.
    const uint32_t dictNr = qmGetCardinal(RawBlock(0).data(), section);
    ASSERT_NE(dictNr, 0u);
    EXPECT_EQ(qmGetCardinal(RawBlock(dictNr).data(), 24), 0u);
    TqmMemoryStream s;
    // Filled beforehand to show that reading an empty stream clears the target. The result is 0
    // and not 8712, because the stream exists.
    Fill(s, Bytes(3, 3));
    EXPECT_EQ(engine->ReadNamedStream(nullptr, u"DICT", s), 0u);
    EXPECT_EQ(s.Size(), 0);
}

TEST_F(StreamEngineTest, DescriptorIsCheckedByTheNamedClassOrItsNearestAncestor)
{
    TqmBaseSubEngine::RegisterEngine(TqmCheckedStreamEngine::StaticClass(), u"Checked");
    TqmBaseSubEngine::RegisterEngine(TqmDerivedStreamEngine::StaticClass(), u"Derived");
    gChecked.clear();
    // The first name leads to no recorded check. The second runs the class's own Validate, and the
    // third runs the one inherited from the parent.
    for (const char16_t* name : {u"sy3fPpxucqv", u"checked", u"DERIVED"})
    {
        fDictionary->StreamDescriptor()->SetStreamEngine(name);
        TqmBaseStreamEngine::CheckValidDictionary(fDictionary.get());
    }
    // Both classes leave the shared registry before the result is compared, so a mismatch cannot
    // leave them behind for later tests.
    TqmBaseSubEngine::UnregisterEngine(TqmDerivedStreamEngine::StaticClass());
    TqmBaseSubEngine::UnregisterEngine(TqmCheckedStreamEngine::StaticClass());
    EXPECT_EQ(gChecked, (std::vector<std::u16string>{u"checked", u"DERIVED"}));
}

} // namespace
} // namespace qm
