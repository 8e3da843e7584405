/*
 * Exercises the full-text table engine from building its tree of sub-engines down to the bytes of
 * its bit-array blobs. A fixture describes a table with two full-text indices and keeps a
 * full-text engine beside the base fixture's engines, on which it depends. The tests compare the
 * engine tree with the descriptors before and after a reopen, provoke the error for a filter class
 * without an engine, and run set and clear operations against both fixed byte strings and a random
 * model with rollbacks. The last test needs no table and feeds two small value streams directly.
 */
#include "storage/qmseFulltextEngineTable.h"

#include "TableEngineTestSupport.h"

#include "dictionary/qmsdDataDictionaryFulltext.h"
#include "foundation/qmllStreams.h"
#include "storage/qmsdKeyEngineToken.h"
#include "storage/qmseBlobEngineBase.h"

#include <map>
#include <random>
#include <set>

namespace qm
{

// A filter descriptor whose class no table engine stands for.
class TqmOrphanTokenFilterDescriptor : public TqmBaseTokenFilterDescriptor
{
    QM_CLASS(TqmOrphanTokenFilterDescriptor)

  public:
    using TqmBaseTokenFilterDescriptor::TqmBaseTokenFilterDescriptor;
};
QM_FULLTEXT_ITEM_CLASS_INFO(TqmOrphanTokenFilterDescriptor, TqmBaseTokenFilterDescriptor)

namespace
{

using test::Owned;
using test::TableEngineFixture;

// Tests call Create first, because SetUp only prepares the environment and leaves fFulltext empty.
// The engine uses the base fixture's indices engine, so it is made after that one and released
// before it.
class FulltextTableEngineTest : public TableEngineFixture
{
  protected:
    void SetUp() override
    {
        // The full-text dictionary is started before any test adds full-text descriptors. TearDown
        // stops it only after the base teardown, so whatever the base releases there still finds
        // it running.
        TableEngineFixture::SetUp();
        qmStartDataDictionaryFulltext();
    }
    void TearDown() override
    {
        TableEngineFixture::TearDown();
        qmStopDataDictionaryFulltext();
    }

    // Fields ID (auto-increment, the location), Body and Title; an index on ID and the main token index
    // "TitleTokens". Full-text index "Body": the Body field with a filter of its own, a separator and a
    // lower-case filter, and a bit-array token index with forward and reverse B*-trees and a filter of its
    // own; full-text index "Title": the Title field into main index 1.
    void Create(TqmClass aBodyFilterClass = nullptr)
    {
        // Field numbers follow the order of the AddField calls: ID is 0, Body 1 and Title 2. The
        // key and token extractors below refer to fields by these numbers, so moving a field means
        // changing them too.
        NewDictionary();
        Fields()->AddField(u"ID", u"", qmtAutoInc, 0, 0, true);
        Fields()->AddField(u"Body", u"", qmtWideString, 200, 0, false);
        Fields()->AddField(u"Title", u"", qmtNullString, 40, 0, false);
        TqmBaseIndicesDescriptor* indices = fDict->IndicesDescriptor();
        static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(u"ById", 0, idNone)->KeyDescriptor())->Add(0);
        indices->AddIndex(u"TitleTokens", 0, idAll, u"", TqmMainIndexTokenKeyDescriptor::StaticClass());
        auto* ft = static_cast<TqmFulltextDescriptor*>(fDict->CustomDescsDescriptor()->AddCustom(
            qmFulltextDescriptorName, TqmFulltextDescriptor::StaticClass()));
        TqmFulltextIndexDescriptor* body = ft->AddFulltextIndex(u"Body");
        // With the default null class the descriptor picks its own filter kind, which the tree
        // test sees as a wide-character separator engine. Passing a class replaces just this one
        // filter.
        body->AddFieldTokenExtractor(1, u"")->AddTokenFilter(u"Trim", aBodyFilterClass);
        body->AddTokenFilter(u"", TqmCategorySeparatorTokenFilterDescriptor::StaticClass());
        body->AddTokenFilter(u"Lower", TqmLowercaseLocaleMappingTokenFilterDescriptor::StaticClass());
        // No class is passed here, so the cast relies on the bit-array token index being the
        // default kind.
        auto* bits = static_cast<TqmBitArrayTokenIndexDescriptor*>(body->AddTokenIndex(u"Bits"));
        bits->SetPerFieldIndex(true);
        // The forward tree is added before the reverse one. The tree test relies on that order
        // when it expects them at positions 0 and 1 of the full-text engine's own indices engine.
        bits->AddIndex(0);
        bits->AddReverseIndex(0);
        bits->AddTokenFilter(u"Replace", TqmStringReplaceTokenFilterDescriptor::StaticClass());
        TqmFulltextIndexDescriptor* title = ft->AddFulltextIndex(u"Title");
        title->AddFieldTokenExtractor(2, u"");
        // The main index is found by name, so "TitleTokens" must already have been added to the
        // table's indices at this point.
        static_cast<TqmMainIndexTokenIndexDescriptor*>(
            title->AddTokenIndex(u"Main", TqmMainIndexTokenIndexDescriptor::StaticClass()))
            ->SetMainIndexNumber(indices->GetIndexFromName(u"TitleTokens"));
        CreateTable();
    }

    void MakeEngines(TqmBaseTransaction* aTrans) override
    {
        // The base call comes first because CreateFor is handed fIndices, which must already
        // exist.
        TableEngineFixture::MakeEngines(aTrans);
        fFulltext.reset(static_cast<TqmFulltextTableEngine*>(
            TqmBaseFulltextTableEngine::CreateFor(fDict.get(), Files(), fIndices.get(), aTrans)));
    }
    void DropEngines() override
    {
        // The full-text engine goes first, since it still refers to the indices engine that the
        // base class drops next.
        fFulltext.reset();
        TableEngineFixture::DropEngines();
    }

    TqmBaseBitArrayStorageHandlerTableEngine& Handler()
    {
        // Relies on Create having added "Body" first and "Bits" as its first token index. The
        // reference belongs to the current engine tree, so fetch it again after a Reopen.
        auto* bits = static_cast<TqmBitArrayTokenIndexTableEngine*>(
            fFulltext->FulltextIndices().at(0)->fiteGetTokenIndex(0));
        return *bits->BitArrayStorageHandlerTableEngine();
    }
    std::vector<uint8_t> Bytes(TqmBaseTransaction* aTrans, int64_t aBlob)
    {
        // The blob is read whole, and the bytes are copied out because the stream dies with this
        // call. The length is the largest 32-bit number, so no caller has to know the blob's size.
        TqmMemoryStream stream;
        EXPECT_EQ(fFulltext->BlobEngine()->Read(aTrans, aBlob, 0, 0xFFFFFFFFu, nullptr, stream), 0u);
        const auto* data = static_cast<const uint8_t*>(stream.Memory());
        return std::vector<uint8_t>(data, data + stream.Size());
    }
    // The bytes a bit array holds for a set of bits and the highest bit it ever held.
    static std::vector<uint8_t> Expected(const std::set<uint32_t>& aBits, uint32_t aHighest)
    {
        // Four bytes of count come first, then just enough bitmap to reach the highest bit. For
        // bits 0 and 20 with highest 20 that is 4 + 2 + 1 = 7 bytes, with bit 20 as mask 0x10 in
        // the last one. The highest bit is passed separately because it may have been cleared
        // since.
        std::vector<uint8_t> bytes(4 + (aHighest >> 3) + 1, 0);
        const uint32_t count = uint32_t(aBits.size());
        std::memcpy(bytes.data(), &count, 4);
        for (uint32_t bit : aBits)
            bytes[4 + (bit >> 3)] |= uint8_t(1u << (bit & 7));
        return bytes;
    }
    static uint32_t CodeOf(const std::function<void()>& aWork)
    {
        // Zero stands for "nothing was thrown", so one comparison covers both success and a given
        // error code. Exceptions outside the EqmBaseException family pass through and fail the
        // test.
        try
        {
            aWork();
        }
        catch (const EqmBaseException& e)
        {
            return e.ErrorCode();
        }
        return 0;
    }

    Owned<TqmFulltextTableEngine> fFulltext;
};

TEST_F(FulltextTableEngineTest, TheEngineTreeMirrorsTheDescriptorAfterBuildAndReopen)
{
    Create();
    for (bool reopened : {false, true})
    {
        SCOPED_TRACE(reopened);
        // The second pass repeats every check on engines made anew after the reopen, so nothing
        // may depend on state left over from building the table.
        if (reopened) Reopen();
        ASSERT_NE(fFulltext, nullptr);
        EXPECT_EQ(fFulltext->ClassName(), u"TqmFulltextTableEngine");
        EXPECT_EQ(fFulltext->MainIndicesEngine(), fIndices.get());
        ASSERT_NE(fFulltext->IndicesEngine(), nullptr);
        EXPECT_EQ(fFulltext->IndicesEngine()->IndexCount(), 2) << "forward and reverse B*-trees";
        ASSERT_NE(fFulltext->BlobEngine(), nullptr);
        ASSERT_EQ(fFulltext->FulltextIndices().size(), 2u);

        TqmFulltextIndexTableEngine* body = fFulltext->FulltextIndices()[0];
        EXPECT_EQ(body->ParentFulltextTableEngine(), fFulltext.get());
        ASSERT_EQ(body->TokenExtractorCount(), 1);
        TqmBaseTokenExtractorTableEngine* extractor = body->fiteGetTokenExtractor(0);
        EXPECT_EQ(extractor->ClassName(), u"TqmFieldTokenExtractorTableEngine");
        // Index -1 asks for the hub, the parent of the numbered extractors, while 0 and up give
        // the extractors themselves.
        EXPECT_EQ(extractor->ParentTokenExtractorHubTableEngine(), body->fiteGetTokenExtractor(-1));
        ASSERT_NE(extractor->TokenFilterHub(), nullptr) << "its own filter";
        EXPECT_EQ(extractor->bteteGetTokenFilter(0)->ClassName(),
                  u"TqmWideCharSeparatorTokenFilterTableEngine");
        EXPECT_EQ(body->fiteGetTokenExtractor(-1)->TokenFilterHub(), nullptr) << "the hub has none";
        EXPECT_EQ(body->fiteGetTokenExtractor(-1)->bteteGetTokenFilter(-1), nullptr);
        ASSERT_EQ(body->TokenFilterCount(), 2);
        EXPECT_EQ(body->fiteGetTokenFilter(0)->ClassName(), u"TqmCategorySeparatorTokenFilterTableEngine");
        EXPECT_EQ(body->fiteGetTokenFilter(1)->ClassName(),
                  u"TqmLowercaseLocaleMappingTokenFilterTableEngine");
        EXPECT_EQ(body->fiteGetTokenFilter(1)->ParentTokenFilterHubTableEngine(), body->TokenFilterHub());
        ASSERT_EQ(body->TokenIndexCount(), 1);
        auto* bits = dynamic_cast<TqmBitArrayTokenIndexTableEngine*>(body->fiteGetTokenIndex(0));
        ASSERT_NE(bits, nullptr);
        EXPECT_EQ(bits->TokenFilterCount(), 1);
        EXPECT_EQ(bits->btiteGetTokenFilter(0)->ClassName(), u"TqmStringReplaceTokenFilterTableEngine");
        // Both trees must be the very objects held by the full-text indices engine, not separate
        // engines over the same data.
        EXPECT_EQ(bits->IndexEngine(), fFulltext->IndicesEngine()->biseGetIndex(0));
        EXPECT_EQ(bits->ReverseIndexEngine(), fFulltext->IndicesEngine()->biseGetIndex(1));
        auto* reverseKeys = dynamic_cast<TqmBitArrayTokenKeyEngine*>(bits->ReverseIndexEngine()->KeyEngine());
        ASSERT_NE(reverseKeys, nullptr);
        EXPECT_TRUE(reverseKeys->Reverse());
        EXPECT_TRUE(reverseKeys->PerField());
        ASSERT_NE(bits->BitArrayStorageHandlerTableEngine(), nullptr);
        EXPECT_EQ(bits->BitArrayStorageHandlerTableEngine()->ParentBitArrayTokenIndexTableEngine(), bits);

        TqmFulltextIndexTableEngine* title = fFulltext->FulltextIndices()[1];
        auto* main = dynamic_cast<TqmMainIndexTokenIndexTableEngine*>(title->fiteGetTokenIndex(0));
        ASSERT_NE(main, nullptr);
        // The token index of "Title" has no tree of its own: it must point into the table's
        // ordinary indices engine, at the position the name gives.
        EXPECT_EQ(main->MainIndexEngine(),
                  fIndices->biseGetIndex(fDict->IndicesDescriptor()->GetIndexFromName(u"TitleTokens")));
        EXPECT_EQ(main->TokenFilterHub(), nullptr);
        EXPECT_EQ(title->TokenFilterCount(), 0);
    }
}

TEST_F(FulltextTableEngineTest, UnknownEngineClassesAreRefusedWithTheirFamilyAndName)
{
    // The cast gives the null pointer the descriptor type that selects this CreateFor. Without a
    // descriptor the result is a null engine, not an error.
    EXPECT_EQ(TqmBaseFulltextTableEngine::CreateFor(static_cast<TqmFulltextDescriptor*>(nullptr), {}, nullptr,
                                                    nullptr),
              nullptr);
    try
    {
        // The exception has to come out of Create itself, as the table's engines are made there.
        // The message names the engine class that was looked for: the descriptor's name with
        // "Descriptor" replaced by "TableEngine".
        Create(TqmOrphanTokenFilterDescriptor::StaticClass());
        FAIL() << "a table engine was made";
    }
    catch (const EqmBaseTokenFilterTableEngineException& e)
    {
        EXPECT_EQ(e.ErrorCode(), 15503u);
        EXPECT_NE(e.ErrorString().find(u"Unknown TokenFilter engine: \"TqmOrphanTokenFilterTableEngine\""),
                  std::u16string::npos)
            << Utf16ToUtf8(e.ErrorString());
    }
}

TEST_F(FulltextTableEngineTest, BitArraysHoldACountAndALazilyGrownBitmap)
{
    Create();
    TqmBaseBitArrayStorageHandlerTableEngine& handler = Handler();
    InTrans(
        [&](TqmBaseTransaction* t)
        {
            // A new array starts with its first bit already set, so the count is 1 and the bitmap
            // is a single byte.
            const int64_t blob = handler.CreateNew(t, 0);
            EXPECT_EQ(Bytes(t, blob), (std::vector<uint8_t>{1, 0, 0, 0, 0x01}));
            // Bit 20 lies in bitmap byte 20 >> 3 = 2 under mask 1 << (20 & 7) = 0x10. The bitmap
            // therefore grows from one byte to three, with a zero byte between.
            handler.SetBit(t, blob, 20);
            EXPECT_EQ(Bytes(t, blob), (std::vector<uint8_t>{2, 0, 0, 0, 0x01, 0x00, 0x10}));
            EXPECT_EQ(CodeOf([&] { handler.SetBit(t, blob, 20); }), 9729u) << "set twice";
            EXPECT_EQ(CodeOf([&] { handler.ClearBit(t, blob, 3); }), 9729u) << "not set";
            EXPECT_EQ(CodeOf([&] { handler.ClearBit(t, blob, 64); }), 9729u) << "beyond the bitmap";
            EXPECT_EQ(Bytes(t, blob), (std::vector<uint8_t>{2, 0, 0, 0, 0x01, 0x00, 0x10}))
                << "nothing changed";
            // ClearBit returns true only when it removed the last bit. Here bit 0 remains, so the
            // result is false and the count drops to 1.
            EXPECT_FALSE(handler.ClearBit(t, blob, 20));
            EXPECT_EQ(Bytes(t, blob), (std::vector<uint8_t>{1, 0, 0, 0, 0x01, 0x00, 0x00}))
                << "never shrinks";

            // The last bit: a bit that is not set is refused even then, and the array stays.
            EXPECT_EQ(CodeOf([&] { handler.ClearBit(t, blob, 1); }), 9729u);
            EXPECT_EQ(Bytes(t, blob), (std::vector<uint8_t>{1, 0, 0, 0, 0x01, 0x00, 0x00}));
            EXPECT_TRUE(handler.ClearBit(t, blob, 0)) << "the array goes with its last bit";

            // 0x7FFFF >> 3 is 0xFFFF, so the bitmap needs 0x10000 bytes, and 0x7FFFF & 7 is 7,
            // which puts mask 0x80 in the last one.
            const int64_t far = handler.CreateNew(t, 0x7FFFF);
            EXPECT_EQ(Bytes(t, far).size(), 4u + 0x10000u) << "the highest bit number";
            EXPECT_EQ(Bytes(t, far).back(), 0x80);
        });
}

TEST_F(FulltextTableEngineTest, RandomBitOperationsKeepEveryArrayEqualToItsModel)
{
    Create();
    struct Model
    {
        std::set<uint32_t> Bits;
        uint32_t Highest = 0;
    };
    // Both maps go from blob number to expected contents. "current" follows the running
    // transaction, while "committed" holds what must survive a rollback.
    std::map<int64_t, Model> committed, current;
    // The fixed seed makes every run draw the same operations, so a failure can be repeated.
    std::mt19937 random(4141);
    for (int round = 0; round < 12; ++round)
    {
        // Rounds 3, 7 and 11 are rolled back, the others committed.
        const bool commit = round % 4 != 3;
        current = committed;
        TqmBaseBitArrayStorageHandlerTableEngine& handler = Handler();
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                for (int step = 0; step < 60; ++step)
                {
                    // About two thirds of the draws stay below 40, so arrays often meet a bit they
                    // already hold. The rest go up to 1999 and make bitmaps grow.
                    const uint32_t bit = random() % 3 == 0 ? random() % 2000 : random() % 40;
                    // An empty model forces a creation, since the steps below need an array to
                    // pick and would otherwise take a remainder by zero.
                    if (current.empty() || random() % 6 == 0)
                    {
                        const int64_t blob = handler.CreateNew(t, bit);
                        ASSERT_EQ(current.count(blob), 0u);
                        current[blob] = Model{{bit}, bit};
                        continue;
                    }
                    auto it = std::next(current.begin(), long(random() % current.size()));
                    Model& model = it->second;
                    if (random() % 2 == 0)
                    {
                        const bool present = model.Bits.count(bit) > 0;
                        // Setting a bit that is present must fail with 9729 and change nothing.
                        // The two model updates after it are then without effect, so they can run
                        // in either case.
                        EXPECT_EQ(CodeOf([&] { handler.SetBit(t, it->first, bit); }), present ? 9729u : 0u);
                        model.Bits.insert(bit);
                        model.Highest = std::max(model.Highest, bit);
                    }
                    else
                    {
                        // Mostly a bit that is set; now and then one that is not.
                        const uint32_t victim =
                            random() % 5 == 0
                                ? bit
                                : *std::next(model.Bits.begin(), long(random() % model.Bits.size()));
                        // Only the one-in-five draw of a free bit can get here, as the other
                        // branch picks from the model's own bits. That set is never empty, because
                        // a model that loses its last bit is erased at once.
                        if (!model.Bits.count(victim))
                        {
                            EXPECT_EQ(CodeOf([&] { handler.ClearBit(t, it->first, victim); }), 9729u);
                            continue;
                        }
                        const bool gone = handler.ClearBit(t, it->first, victim);
                        // Highest is left alone on purpose: the stored bitmap keeps its length
                        // after a clear, and Expected must keep it too.
                        model.Bits.erase(victim);
                        EXPECT_EQ(gone, model.Bits.empty());
                        if (gone)
                        {
                            // The blob is gone along with its last bit, so the model entry is
                            // dropped and the byte comparison below is skipped.
                            current.erase(it);
                            continue;
                        }
                    }
                    ASSERT_EQ(Bytes(t, it->first), Expected(model.Bits, model.Highest))
                        << round << "/" << step;
                }
            },
            commit);
        // After a rollback "committed" stays as it was, and the next round starts again from it.
        if (commit) committed = current;
        // Round 7 is one of the rolled-back rounds, so the reopened table must show the state
        // committed by round 6.
        if (round == 7) Reopen();
        // These reads pass no transaction and must find just the committed contents, whether the
        // round was kept or undone.
        for (const auto& [blob, model] : committed)
            ASSERT_EQ(Bytes(nullptr, blob), Expected(model.Bits, model.Highest)) << "after round " << round;
    }
}

TEST(FulltextValueSinksTest, TakeTheirValueInPiecesAndNothingMore)
{
    TqmCountStream count;
    // The first four bytes are 0x12345678 with the lowest byte first. The fifth is surplus for the
    // count and later serves as the single byte for the other stream.
    const uint8_t bytes[] = {0x78, 0x56, 0x34, 0x12, 0xFF};
    // The count arrives as one byte and then three, so the stream must remember its position
    // between writes and report completion only at the fourth byte.
    EXPECT_EQ(count.Write(bytes, 1), 1);
    EXPECT_FALSE(count.Complete());
    EXPECT_EQ(count.Write(bytes + 1, 3), 3);
    EXPECT_TRUE(count.Complete());
    EXPECT_EQ(count.csCount, 0x12345678u);
    EXPECT_THROW(count.Write(bytes + 4, 1), EAssertionFailed);
    TqmCurrentByteStream current;
    // Two bytes are more than this stream holds, so the write is refused. The single byte accepted
    // afterwards shows that the refused write used up no room.
    EXPECT_THROW(current.Write(bytes, 2), EAssertionFailed);
    EXPECT_EQ(current.Write(bytes + 4, 1), 1);
    EXPECT_EQ(current.cbsCurrentByte, 0xFF);
}

} // namespace
} // namespace qm
