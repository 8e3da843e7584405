// Block reading and batch appending of the table dataset over the small engine: records read in place
// from batches with their BLOBs, bookmarks and the way back to normal browsing; batches checked against
// what the engine wrote; posted records collected with their BLOBs in nested batches, inserted at the
// cutoff or at the end, kept when the insert fails.

#include "FakeTable.h"

#include "client/qmdbBase.h"
#include "client/qmdbBlobStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

namespace qm::test
{
namespace
{

class BulkDataSetTest : public FakeTableTest
{
  protected:
    void SetUp() override
    {
        FakeTableTest::SetUp();
        CreateTable();
        fTable = MakeTable();
    }
    void TearDown() override
    {
        fTable.reset();
        FakeTableTest::TearDown();
    }
    static std::u16string MemoOf(int32_t aId) { return u"解説" + std::u16string(size_t(aId % 7), u'あ'); }
    // Rows 1..aCount with a memo each and an image for the even ones.
    void Fill(int32_t aCount)
    {
        fTable->Open();
        for (int32_t id = 1; id <= aCount; ++id)
        {
            fTable->Append();
            fTable->FieldByName(u"ID")->SetAsInteger(id);
            fTable->FieldByName(u"MEMO")->SetAsString(MemoOf(id));
            if (id % 2 == 0) Image(*fTable) = std::vector<uint8_t>(size_t(id), uint8_t(id));
            fTable->Post();
        }
        fTable->Close();
    }
    // The image field's bytes, through a proxy that reads and writes them with a BLOB stream.
    struct TImage
    {
        TqmTable& Table;
        operator std::vector<uint8_t>() const
        {
            std::unique_ptr<TStream> stream(Table.CreateBlobStream(Table.FieldByName(u"FIG"), bmRead));
            std::vector<uint8_t> bytes(size_t(stream->Size()));
            if (!bytes.empty()) stream->ReadBuffer(bytes.data(), int64_t(bytes.size()));
            return bytes;
        }
        TImage& operator=(const std::vector<uint8_t>& aBytes)
        {
            std::unique_ptr<TStream> stream(Table.CreateBlobStream(Table.FieldByName(u"FIG"), bmWrite));
            stream->WriteBuffer(aBytes.data(), int64_t(aBytes.size()));
            return *this;
        }
    };
    static TImage Image(TqmTable& aTable) { return TImage{aTable}; }
    TFakeCursor& Cursor() { return *static_cast<TFakeCursor*>(fTable->AbstractCursor()); }
    size_t CallsOf(const std::string& aName)
    {
        return size_t(std::count(Cursor().Calls.begin(), Cursor().Calls.end(), aName));
    }

    TOwned<TqmTable> fTable;
};

TEST_F(BulkDataSetTest, BlockReadingShowsTheRecordsInPlaceWithTheirBlobs)
{
    Fill(40);
    EXPECT_EQ(CodeOf([&] { fTable->SetBlockReadSize(8); }), 9986u) << "no record fits such a batch";
    fTable->SetBlockReadSize(600);
    EXPECT_TRUE(fTable->IsUniDirectional());
    fTable->Open();
    EXPECT_EQ(fTable->State(), dsBlockRead);
    EXPECT_TRUE(fTable->Bof());
    int32_t expected = 1;
    for (; !fTable->Eof(); fTable->Next(), ++expected)
    {
        ASSERT_EQ(fTable->FieldByName(u"ID")->AsInteger(), expected);
        EXPECT_EQ(fTable->FieldByName(u"MEMO")->AsString(), MemoOf(expected));
        const std::vector<uint8_t> image = Image(*fTable);
        EXPECT_EQ(image, expected % 2 == 0 ? std::vector<uint8_t>(size_t(expected), uint8_t(expected))
                                           : std::vector<uint8_t>());
        EXPECT_EQ(fTable->GetBookmark().size(), size_t(fTable->BookmarkSize()));
    }
    EXPECT_EQ(expected, 41);
    EXPECT_GT(CallsOf("RecordGetBatch"), 2u) << "several batches of at most 600 bytes";
    EXPECT_EQ(CallsOf("BlobRead"), 0u) << "the BLOBs came with the records";

    // Back to the first record, then normal browsing on the record the block read showed.
    fTable->First();
    fTable->Next();
    // Moving back and changing the record are refused: the cursor does not stand on it.
    for (const auto& step :
         std::vector<std::function<void()>>{[&] { fTable->Prior(); }, [&] { fTable->Edit(); },
                                            [&] { fTable->Append(); }, [&] { fTable->Delete(); }})
        EXPECT_EQ(ErrorOf(step), u"tblAnsRecord: 単方向データセットではこの操作は実行できません");
    EXPECT_EQ(fTable->State(), dsBlockRead);
    EXPECT_EQ(Stored().Rows.size(), 40u);
    fTable->Next();
    EXPECT_EQ(fTable->FieldByName(u"ID")->AsInteger(), 3);
    fTable->SetBlockReadSize(0);
    EXPECT_EQ(fTable->State(), dsBrowse);
    EXPECT_FALSE(fTable->IsUniDirectional());
    EXPECT_EQ(fTable->FieldByName(u"ID")->AsInteger(), 3);
    fTable->Prior();
    EXPECT_EQ(fTable->FieldByName(u"ID")->AsInteger(), 2);

    // Without bookmarks in the batches there is no bookmark to give.
    fTable->SetBlockReadOptions(gboBlobs);
    fTable->SetBlockReadSize(4096);
    EXPECT_EQ(ErrorOf([&] { fTable->GetBookmark(); }),
              u"QumraDB: tblAnsRecord: GetBookmark is not supported in BlockRead mode without specifying "
              u"gboBookmarks in BlockReadOptions [$3001/12289]");
    // The reversed order reads the batches backward.
    fTable->SetFlipOrder(true);
    fTable->First();
    EXPECT_EQ(fTable->FieldByName(u"ID")->AsInteger(), 40);
    EXPECT_EQ(fTable->FieldByName(u"MEMO")->AsString(), MemoOf(40));
}

// A block read started again (First, a new block size, a new open) reads the rows as they are then:
// nothing of the earlier, larger block shows through.
TEST_F(BulkDataSetTest, ARestartedBlockReadShowsTheRowsAsTheyAreNow)
{
    Fill(40);
    const auto idsRead = [&]
    {
        std::vector<int32_t> ids;
        for (; !fTable->Eof(); fTable->Next())
        {
            ids.push_back(fTable->FieldByName(u"ID")->AsInteger());
            EXPECT_EQ(fTable->FieldByName(u"MEMO")->AsString(), MemoOf(ids.back()));
        }
        return ids;
    };
    const auto idsFrom = [](int32_t aFirst, int32_t aLast)
    {
        std::vector<int32_t> ids;
        for (int32_t id = aFirst; id <= aLast; ++id)
            ids.push_back(id);
        return ids;
    };
    fTable->SetBlockReadSize(1 << 20);
    fTable->Open();
    EXPECT_EQ(idsRead(), idsFrom(1, 40));

    // Another table deletes the first 30 rows and adds one.
    TOwned<TqmTable> other = MakeTable();
    other->Open();
    for (int32_t i = 0; i < 30; ++i)
        other->Delete();
    other->Append();
    other->FieldByName(u"ID")->SetAsInteger(41);
    other->FieldByName(u"MEMO")->SetAsString(MemoOf(41));
    other->Post();
    other->Close();

    const size_t batches = CallsOf("RecordGetBatch");
    fTable->First();
    EXPECT_EQ(idsRead(), idsFrom(31, 41));
    EXPECT_GT(CallsOf("RecordGetBatch"), batches);

    // Smaller blocks after the large one, then the block read closed and opened again.
    fTable->SetBlockReadSize(200);
    EXPECT_EQ(idsRead(), idsFrom(31, 41));
    fTable->Close();
    fTable->SetBlockReadSize(1 << 20);
    fTable->Open();
    EXPECT_EQ(idsRead(), idsFrom(31, 41));
}

TEST_F(BulkDataSetTest, BatchesAreCheckedAgainstTheStream)
{
    Fill(5);
    fTable->Open();
    // An entry longer than the batch: the block read fails, is left off, and the dataset shows its
    // first record.
    Cursor().MangleBatch = [](TqmMemoryStream& aBatch)
    {
        auto* length = static_cast<uint8_t*>(aBatch.Memory()) + 8;
        uint32_t value;
        std::memcpy(&value, length, 4);
        value += 1000;
        std::memcpy(length, &value, 4);
    };
    EXPECT_EQ(CodeOf([&] { fTable->SetBlockReadSize(1 << 20); }), 15498u);
    EXPECT_EQ(fTable->BlockReadSize(), 0);
    EXPECT_EQ(fTable->FieldByName(u"ID")->AsInteger(), 1);

    // A BLOB address outside its entry is refused naming the field.
    Cursor().MangleBatch = [&](TqmMemoryStream& aBatch)
    {
        TqmFieldsDescriptor& fields = Stored().Fields();
        fields.fsdSetFieldByIndexAsVariant(static_cast<uint8_t*>(aBatch.Memory()) + 12,
                                           fields.GetFieldFromName(u"MEMO"),
                                           Variant(static_cast<long long>(aBatch.Size() - 2)));
    };
    fTable->SetBlockReadSize(1 << 20);
    EXPECT_EQ(CodeOf([&] { fTable->FieldByName(u"MEMO")->AsString(); }), 10030u);
    EXPECT_NE(ErrorOf([&] { fTable->FieldByName(u"MEMO")->AsString(); }).find(u"FieldName: MEMO"),
              std::u16string::npos);

    // A batch without a record is the end of the data, whatever its result.
    Cursor().MangleBatch = [](TqmMemoryStream& aBatch)
    {
        const uint32_t empty[2] = {0, 0};
        aBatch.SetSize(8);
        std::memcpy(aBatch.Memory(), empty, 8);
    };
    fTable->First();
    EXPECT_TRUE(fTable->Eof());
    EXPECT_TRUE(fTable->IsEmpty());
}

TEST_F(BulkDataSetTest, BatchAppendCollectsRecordsWithTheirBlobsUntilTheEnd)
{
    fTable->Open();
    fTable->BeginBatchAppend(1 << 20);
    EXPECT_TRUE(fTable->InBatchAppend());
    for (int32_t id = 1; id <= 20; ++id)
    {
        fTable->Append();
        fTable->FieldByName(u"ID")->SetAsInteger(id);
        fTable->FieldByName(u"MEMO")->SetAsString(MemoOf(id));
        fTable->FieldByName(u"WIDE")->SetAsString(u"問" + MemoOf(id));
        if (id % 3 == 0) Image(*fTable) = std::vector<uint8_t>(size_t(id) * 100, uint8_t(id));
        EXPECT_EQ(fTable->FieldByName(u"MEMO")->AsString(), MemoOf(id)) << "read back from the batch";
        fTable->Post();
    }
    EXPECT_TRUE(Stored().Rows.empty());
    EXPECT_EQ(CallsOf("BlobCreate"), 0u);
    fTable->EndBatchAppend();
    EXPECT_FALSE(fTable->InBatchAppend());
    EXPECT_EQ(CallsOf("RecordInsertBatch"), 1u);
    fTable->First();
    for (int32_t id = 1; id <= 20; ++id, fTable->Next())
    {
        ASSERT_EQ(fTable->FieldByName(u"ID")->AsInteger(), id);
        EXPECT_EQ(fTable->FieldByName(u"MEMO")->AsString(), MemoOf(id));
        EXPECT_EQ(fTable->FieldByName(u"WIDE")->AsString(), u"問" + MemoOf(id));
        EXPECT_EQ(std::vector<uint8_t>(Image(*fTable)),
                  id % 3 == 0 ? std::vector<uint8_t>(size_t(id) * 100, uint8_t(id)) : std::vector<uint8_t>());
    }

    // An edited record is written in place, not added to the batch.
    fTable->BeginBatchAppend(1 << 20);
    fTable->First();
    fTable->Edit();
    fTable->FieldByName(u"KEYWORD")->SetAsString(u"edited");
    fTable->Post();
    fTable->EndBatchAppend();
    EXPECT_EQ(fTable->RecordCount(), 20);
    EXPECT_EQ(fTable->FieldByName(u"KEYWORD")->AsString(), u"edited");
}

TEST_F(BulkDataSetTest, NestedBatchesCancelTheirOwnRecordsAndFlushAtTheCutoff)
{
    fTable->Open();
    const auto post = [&](int32_t aId)
    {
        fTable->Append();
        fTable->FieldByName(u"ID")->SetAsInteger(aId);
        fTable->FieldByName(u"MEMO")->SetAsString(MemoOf(aId));
        fTable->Post();
    };
    fTable->BeginBatchAppend(1 << 20);
    post(1);
    post(2);
    fTable->BeginBatchAppend(1 << 20);
    post(3);
    post(4);
    fTable->CancelBatchAppend();
    post(5);
    fTable->EndBatchAppend();
    EXPECT_EQ(Ids(*fTable), (std::vector<int32_t>{1, 2, 5}));

    // A level begun before any record cancels without touching the outer ones.
    fTable->BeginBatchAppend(1 << 20);
    fTable->BeginBatchAppend(1 << 20);
    post(6);
    fTable->CancelBatchAppend();
    post(7);
    fTable->EndBatchAppend();
    EXPECT_EQ(Ids(*fTable), (std::vector<int32_t>{1, 2, 5, 7}));

    // A begin and a cancel without records end the batch.
    fTable->BeginBatchAppend(1 << 20);
    fTable->CancelBatchAppend();
    EXPECT_FALSE(fTable->InBatchAppend());

    // Past the cutoff the batch goes at once and posting goes on into a new one.
    const size_t before = CallsOf("RecordInsertBatch");
    fTable->BeginBatchAppend(300);
    for (int32_t id = 10; id < 20; ++id)
        post(id);
    EXPECT_GE(CallsOf("RecordInsertBatch") - before, 2u);
    fTable->EndBatchAppend();
    EXPECT_EQ(Ids(*fTable).size(), 14u);

    fTable->SetBlockReadSize(4096);
    EXPECT_EQ(ErrorOf([&] { fTable->BeginBatchAppend(100); }),
              u"tblAnsRecord: 単方向データセットではこの操作は実行できません");
}

TEST_F(BulkDataSetTest, AFailedBatchInsertKeepsItsRecordsForAnotherTry)
{
    fTable->Open();
    fTable->BeginBatchAppend(1 << 20);
    for (int32_t id = 1; id <= 5; ++id)
    {
        fTable->Append();
        fTable->FieldByName(u"ID")->SetAsInteger(id);
        fTable->FieldByName(u"MEMO")->SetAsString(MemoOf(id));
        Image(*fTable) = std::vector<uint8_t>(size_t(id), uint8_t(id));
        fTable->Post();
    }
    Cursor().FailNextBatchInsert = 9729;
    EXPECT_EQ(CodeOf([&] { fTable->EndBatchAppend(); }), 9729u);
    EXPECT_TRUE(Stored().Rows.empty());
    // The images the engine wrote on are put back: the next insert finds the BLOBs again.
    fTable->FlushBatchAppend();
    fTable->First();
    for (int32_t id = 1; id <= 5; ++id, fTable->Next())
    {
        ASSERT_EQ(fTable->FieldByName(u"ID")->AsInteger(), id);
        EXPECT_EQ(fTable->FieldByName(u"MEMO")->AsString(), MemoOf(id));
        EXPECT_EQ(std::vector<uint8_t>(Image(*fTable)), std::vector<uint8_t>(size_t(id), uint8_t(id)));
    }
}

} // namespace
} // namespace qm::test
