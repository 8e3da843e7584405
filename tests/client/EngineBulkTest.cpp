// The bulk operations of the table dataset over the in-process server engine: the question bank
// appended in batches with its memos and figures, closed, reopened and read back in blocks; records
// copied between tables with their BLOBs and deleted all at once; the table's named streams and its
// auto-increment value.

#include "StudyEngine.h"

#include "client/qmdbBase.h"
#include "foundation/qmllStreams.h"
#include "platform/StringList.h"
#include "storage/qmsrTimeoutHandling.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm::test
{
namespace
{

// Checks bulk work on table datasets against an in-process engine, using questions whose texts and
// figure bytes follow from the id alone. AppendQuestion writes a record from its id and
// ExpectQuestion computes the same values again, so no copy of the expected data is kept. The
// tests send such records through batches, block reads, copies and mass deletes, then compare what
// comes back. Failed or stopped operations must leave the tables as they were. The last test
// leaves the questions aside and covers named streams and the auto-increment value.
class EngineBulkTest : public StudyEngineTest
{
  protected:
    // The last digit of the id and a tail of 0 to 12 characters make neighbouring texts differ in
    // content and length. Id 300 gives the digit 0 and a tail of one, since 300 % 13 is 1.
    static std::u16string QuestionText(int32_t aId)
    {
        return u"問" + std::u16string(1, char16_t(u'0' + aId % 10)) +
               u"：次の記述のうち，最も適切なものはどれか。" + std::u16string(size_t(aId % 13), u'あ');
    }
    // The repeated character lies outside the basic plane and takes two UTF-16 units, so a length
    // counted in characters would cut the text. Id 299 gives four of them, ten units in all.
    static std::u16string KeyPoint(int32_t aId)
    {
        std::u16string text = u"要点";
        for (int32_t i = 0; i < aId % 5; ++i)
            text += u"𠮷";
        return text;
    }
    // Every hundredth question has a figure.
    static std::vector<uint8_t> Figure(int32_t aId)
    {
        if (aId % 100 != 0) return {};
        // Sizes run from 500 bytes upwards: id 300 gives 800 bytes. The values wrap at 256, so
        // that figure starts with 300 % 256 = 44.
        std::vector<uint8_t> bytes(size_t(aId) % 3000 + 500);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i + size_t(aId));
        return bytes;
    }
    // The caller owns the stream that CreateBlobStream returns, hence the unique_ptr. A field
    // without data comes back as an empty vector, which equals what Figure returns for ids without
    // a figure.
    static std::vector<uint8_t> BlobBytes(TqmTable& aTable, const char16_t* aField)
    {
        std::unique_ptr<TStream> stream(aTable.CreateBlobStream(aTable.FieldByName(aField), bmRead));
        std::vector<uint8_t> bytes(size_t(stream->Size()));
        if (!bytes.empty()) stream->ReadBuffer(bytes.data(), int64_t(bytes.size()));
        return bytes;
    }
    static void AppendQuestion(TqmTable& aTable, int32_t aId)
    {
        aTable.Append();
        aTable.FieldByName(u"id")->SetAsInteger(aId);
        aTable.FieldByName(u"category_number")->SetAsInteger(aId % 23 + 1);
        aTable.FieldByName(u"quest_state")->SetAsString(QuestionText(aId));
        aTable.FieldByName(u"point")->SetAsString(KeyPoint(aId));
        if (const std::vector<uint8_t> figure = Figure(aId); !figure.empty())
        {
            // The inner scope destroys the write stream before Post is called, so the BLOB is
            // complete when the record is posted.
            std::unique_ptr<TStream> stream(
                aTable.CreateBlobStream(aTable.FieldByName(u"quest_fig"), bmWrite));
            stream->WriteBuffer(figure.data(), int64_t(figure.size()));
        }
        aTable.Post();
    }
    // Table "qzcopy" with the fields of aSource and no index.
    void CreateCopyTable(TqmTable& aSource)
    {
        // The definitions are read from aSource, so the callers open it first.
        TOwned<TqmTable> maker = Table(u"qzcopy", u"tblCopy");
        for (int i = 0; i < aSource.FieldDefs().Count(); ++i)
        {
            const TFieldDef& def = *aSource.FieldDefs().Items(i);
            maker->FieldDefs().Add(def.Name(), def.DataType(), def.Size(), def.Required());
        }
        maker->CreateTable();
    }
    static void ExpectQuestion(TqmTable& aTable, int32_t aId)
    {
        // ASSERT leaves only this helper, not the calling test. A wrong id skips the other
        // comparisons for that record, and the caller's loop goes on.
        ASSERT_EQ(aTable.FieldByName(u"id")->AsInteger(), aId);
        EXPECT_EQ(aTable.FieldByName(u"quest_state")->AsString(), QuestionText(aId));
        EXPECT_EQ(aTable.FieldByName(u"point")->AsString(), KeyPoint(aId));
        EXPECT_EQ(BlobBytes(aTable, u"quest_fig"), Figure(aId));
    }
};

TEST_F(EngineBulkTest, TheQuestionBankIsAppendedInBatchesAndReadBackInBlocks)
{
    constexpr int32_t cQuestions = 10000;
    CreateStudyTables();
    {
        TOwned<TqmTable> quest = Table(u"qzsc", u"tblQuest");
        quest->Open();
        // Two batches of 5,000 records; each is inserted whenever it passes 256 KB.
        for (int32_t half = 0; half < 2; ++half)
        {
            quest->BeginBatchAppend(256 * 1024);
            // The multiplication comes before the division: half 0 covers ids 1 to 5000 and half 1
            // covers 5001 to 10000, with no gap or overlap.
            for (int32_t id = half * cQuestions / 2 + 1; id <= (half + 1) * cQuestions / 2; ++id)
                AppendQuestion(*quest, id);
            quest->EndBatchAppend();
        }
        EXPECT_EQ(quest->RecordCount(), cQuestions);
    }
    Disconnect();
    fEngine->Close();
    Connect();

    TOwned<TqmTable> quest = Table(u"qzsc", u"tblQuest");
    // Set before Open, so the dataset is in block read state from its first record.
    quest->SetBlockReadSize(512 * 1024);
    quest->Open();
    ASSERT_EQ(quest->State(), dsBlockRead);
    int32_t id = 1;
    for (; !quest->Eof(); quest->Next(), ++id)
    {
        ExpectQuestion(*quest, id);
        if (id % 1000 == 0)
        {
            EXPECT_EQ(quest->GetBookmark().size(), size_t(quest->BookmarkSize()));
        }
    }
    // The id is one past the last record read, so 10001 means that exactly 10000 rows came.
    EXPECT_EQ(id, cQuestions + 1);

    // Without BLOBs in the blocks the memos are read from the engine.
    quest->SetBlockReadOptions(gboBookmarks);
    quest->First();
    for (id = 1; id <= 200; ++id, quest->Next())
        ExpectQuestion(*quest, id);
    // Normal browsing comes back on the record the block read showed.
    quest->SetBlockReadSize(0);
    // The last Next of the loop moved on to 201 after record 200 was checked.
    EXPECT_EQ(quest->FieldByName(u"id")->AsInteger(), 201);
    quest->Prior();
    ExpectQuestion(*quest, 200);
}

TEST_F(EngineBulkTest, AFailedBatchKeepsItsRecordsUntilTheyGoIn)
{
    CreateStudyTables();
    TOwned<TqmTable> quest = Table(u"qzsc", u"tblQuest");
    quest->Open();
    // This record collides with the third one of the batch, which holds 298 to 302. Id 300 is also
    // the one with a figure, so the later flush has a BLOB to deliver.
    AppendQuestion(*quest, 300);
    quest->BeginBatchAppend(1 << 20);
    for (int32_t id = 298; id <= 302; ++id)
        AppendQuestion(*quest, id);
    // The engine takes none of them: one key is there already.
    EXPECT_EQ(CodeOf([&] { quest->EndBatchAppend(); }), 9729u);
    // Not even 298 and 299, which precede the duplicate, were inserted.
    EXPECT_EQ(quest->RecordCount(), 1);
    // Removing the single stored record frees key 300. The failed EndBatchAppend kept the batch,
    // so nothing has to be appended again.
    quest->First();
    quest->Delete();
    // The same records go in now, with their BLOBs.
    quest->FlushBatchAppend();
    quest->First();
    for (int32_t id = 298; id <= 302; ++id, quest->Next())
        ExpectQuestion(*quest, id);
    EXPECT_TRUE(quest->Eof());
}

TEST_F(EngineBulkTest, RecordsAreCopiedWithTheirBlobsAndDeletedAllAtOnce)
{
    CreateStudyTables();
    TOwned<TqmTable> quest = Table(u"qzsc", u"tblQuest");
    quest->Open();
    // Only id 100 has a figure, so the copy meets records with and without a BLOB.
    for (int32_t id = 98; id <= 102; ++id)
        AppendQuestion(*quest, id);
    CreateCopyTable(*quest);
    TOwned<TqmTable> copy = Table(u"qzcopy", u"tblCopy");
    copy->Open();
    copy->CopyRecords(quest.get(), true, 0);
    copy->First();
    for (int32_t id = 98; id <= 102; ++id, copy->Next())
        ExpectQuestion(*copy, id);
    copy->DeleteRecords();
    EXPECT_EQ(copy->RecordCount(), 0);
    EXPECT_TRUE(copy->Eof());
    EXPECT_EQ(quest->RecordCount(), 5);

    // Datasets of two sessions cannot copy.
    TOwned<TqmSession> otherSession(qmNew<TqmSession>(nullptr));
    otherSession->SetServerEngine(fEngine.get());
    TOwned<TqmDatabase> otherDatabase(qmNew<TqmDatabase>(nullptr));
    otherDatabase->SetSession(otherSession.get());
    otherDatabase->SetAliasPath(u"/study");
    TOwned<TqmTable> other(qmNew<TqmTable>(nullptr));
    // This table is on the same engine and the same folder; what sets it apart from the source is
    // its session.
    other->SetDatabase(otherDatabase.get());
    other->SetTableName(u"qzcopy");
    other->Open();
    EXPECT_EQ(CodeOf([&] { other->CopyRecords(quest.get(), true, 0); }), 10760u);
}

TEST_F(EngineBulkTest, BulkOperationsStoppedAtEachCheckAreTakenWhole)
{
    CreateStudyTables();
    TOwned<TqmTable> quest = Table(u"qzsc", u"tblQuest");
    quest->Open();
    CreateCopyTable(*quest);
    TOwned<TqmTable> copy = Table(u"qzcopy", u"tblCopy");
    copy->Open();
    // Each table's ids, with every question checked whole.
    auto contents = [&](TqmTable& aTable)
    {
        std::vector<int32_t> ids;
        for (aTable.First(); !aTable.Eof(); aTable.Next())
        {
            ids.push_back(aTable.FieldByName(u"id")->AsInteger());
            ExpectQuestion(aTable, ids.back());
        }
        return ids;
    };
    // aStep stopped at its first, second, ... check until it runs through (aRetry runs it again
    // after a stop); the stops.
    auto sweep = [&](const std::function<void()>& aStep, const std::function<void()>& aRetry)
    {
        // The state before the operation, which must be found again after every stop.
        const std::vector<int32_t> quests = contents(*quest), copies = contents(*copy);
        for (uint32_t n = 1; n < 100; ++n)
        {
            qmStopAtCheck(n);
            // Only the first run uses aStep. A stopped EndBatchAppend leaves its records waiting
            // in the batch, so later runs flush them instead of ending the batch again.
            const uint32_t code = CodeOf(n == 1 ? aStep : aRetry);
            // Read before the next line resets the counter. Zero means that check n was reached;
            // otherwise the operation finished with fewer checks.
            const bool stopped = qmChecksBeforeStop() == 0;
            // Disarmed here so that the reads in contents are not stopped themselves.
            qmStopAtCheck(0);
            if (!stopped)
            {
                EXPECT_EQ(code, 0u);
                // With three checks, runs 1 to 3 are stopped and run 4 goes through, which returns
                // 3.
                return int(n - 1);
            }
            EXPECT_EQ(code, qmTimeoutErrorCode) << "stop " << n;
            EXPECT_EQ(contents(*quest), quests) << "stop " << n;
            EXPECT_EQ(contents(*copy), copies) << "stop " << n;
            if (HasFailure()) return int(n);
        }
        ADD_FAILURE() << "never ran through";
        return 0;
    };
    quest->BeginBatchAppend(1 << 22);
    for (int32_t id = 1; id <= 700; ++id)
        AppendQuestion(*quest, id);
    // The batch goes first because the copy needs its 700 records, and the delete in turn needs
    // the copied ones.
    int stops = sweep([&] { quest->EndBatchAppend(); }, [&] { quest->FlushBatchAppend(); });
    ASSERT_EQ(quest->RecordCount(), 700);
    stops += sweep([&] { copy->CopyRecords(quest.get(), true, 0); },
                   [&] { copy->CopyRecords(quest.get(), true, 0); });
    ASSERT_EQ(copy->RecordCount(), 700);
    stops += sweep([&] { copy->DeleteRecords(); }, [&] { copy->DeleteRecords(); });
    EXPECT_EQ(copy->RecordCount(), 0);
    // The batch checks every hundred records.
    EXPECT_GT(stops, 6);
}

TEST_F(EngineBulkTest, NamedStreamsAndTheAutoIncrementValueBelongToTheTable)
{
    {
        TOwned<TqmTable> maker = Table(u"gauge", u"tblGauge");
        maker->FieldDefs().Add(u"no", ftAutoInc);
        maker->FieldDefs().Add(u"name", ftWideString, 20);
        maker->CreateTable();
    }
    TOwned<TqmTable> table = Table(u"gauge", u"tblGauge");
    table->Open();
    const std::string text = "受験日:2024-04-21";
    TqmMemoryStream written;
    written.WriteBuffer(text.data(), int64_t(text.size()));
    // WriteBuffer leaves the position behind the last byte, so the stream is rewound before it is
    // handed over.
    written.SetPosition(0);
    table->WriteStream(u"ExamDay", written);
    TStringList names;
    table->GetStreamList(names);
    EXPECT_NE(names.IndexOf(u"ExamDay"), -1);
    TqmMemoryStream read;
    table->ReadStream(u"ExamDay", read);
    // The length comes from the stream, as the bytes carry no terminating zero.
    EXPECT_EQ(std::string(static_cast<const char*>(read.Memory()), size_t(read.Size())), text);
    table->DeleteStream(u"ExamDay");
    TqmMemoryStream none;
    // ReadStreamEx reports failure through its return value, so no exception has to be caught for
    // the deleted stream.
    EXPECT_NE(table->ReadStreamEx(u"ExamDay", none), 0u);

    // The value set is the last one used, not the next: after 41 the appended record gets 42,
    // though the test never assigns the field.
    table->SetAutoIncValue(41);
    EXPECT_EQ(table->GetAutoIncValue(), 41u);
    table->Append();
    table->FieldByName(u"name")->SetAsString(u"次");
    table->Post();
    EXPECT_EQ(table->FieldByName(u"no")->AsInteger(), 42);
    EXPECT_EQ(table->GetAutoIncValue(), 42u);
}

} // namespace
} // namespace qm::test
