// The client components over the in-process server engine, on the test file system: the study
// program's question table with its nested answer-history and program-run tables is made through a
// table component alone, rows are appended (with Japanese memos and a 1 MB image), the components are
// closed and made again, and the rows read back equal; editing, posting, cancelling and deleting reach the
// table; another session's edit of a locked record fails with the lock error.

#include "StudyEngine.h"

#include "client/qmdbBase.h"
#include "client/qmdbFields.h"
#include "foundation/qmllBde.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace qm::test
{
namespace
{

using EngineTableTest = StudyEngineTest;

// One row of test data. The memos and the image are computed from it by the functions below, both
// when writing and when checking, so they must give the same result for the same row each time.
struct TQuestion
{
    int32_t Id;
    std::u16string Exam;
    int32_t Number;
    std::u16string Category;
    int32_t CategoryNumber;
    std::u16string Keyword;
    std::u16string Correct;
};

// The question's text, key point and figure: Japanese memos and, for the first question, an image of
// 1 MB (two engine transfers each way).
std::u16string QuestionText(const TQuestion& aQuestion)
{
    // The number is written as one character, which works for ids from 0 to 9; id 3 gives the
    // digit 3.
    return u"問" + std::u16string(1, char16_t(u'0' + aQuestion.Id)) + u"：" + aQuestion.Keyword +
           u"の説明として，最も適切なものはどれか。";
}
std::u16string KeyPoint(const TQuestion& aQuestion)
{
    // The last character lies outside the basic plane and takes two UTF-16 units, so the
    // comparison also covers surrogate pairs in memos.
    return aQuestion.Category + u"：" + aQuestion.Keyword + u"を覚える𠮷";
}
std::vector<uint8_t> Figure(const TQuestion& aQuestion)
{
    // Id 3 gets 1000000 bytes, the others a thousand times their id: 1000 for id 1 and 2000 for id
    // 2.
    std::vector<uint8_t> bytes(aQuestion.Id == 3 ? 1000000 : size_t(aQuestion.Id) * 1000);
    // The pattern depends on position and id, so shifted, missing or swapped blocks show up. For
    // id 1 it starts 1, 8, 15 and wraps at 256.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7 + size_t(aQuestion.Id));
    return bytes;
}
std::vector<uint8_t> BlobBytes(TqmTable& aTable, const char16_t* aField)
{
    std::unique_ptr<TStream> stream(aTable.CreateBlobStream(aTable.FieldByName(aField), bmRead));
    std::vector<uint8_t> bytes(size_t(stream->Size()));
    // An empty field gives an empty vector; the read is skipped because there is no buffer to read
    // into.
    if (!bytes.empty()) stream->ReadBuffer(bytes.data(), int64_t(bytes.size()));
    return bytes;
}

// The rows are deliberately not in id order, so reading them back as 1, 2, 3 shows that the index
// orders them. The history below uses the first two entries by position, that is ids 3 and 1.
const TQuestion cQuestions[] = {
    {3, u"令和5年度秋期", 12, u"セキュリティ", 5, u"ファイアウォール", u"ウ"},
    {1, u"令和4年度春期", 1, u"基礎理論", 1, u"2進数", u"ア"},
    {2, u"令和4年度春期", 2, u"セキュリティ", 5, u"公開鍵暗号", u"エ"},
};

TEST_F(EngineTableTest, StudyTablesAreMadeFilledClosedAndReadBackThroughTheComponents)
{
    // Adds a second index to the table definition, which the read-back part selects by its field
    // names.
    CreateStudyTables([](TqmTable& aTable)
                      { aTable.AddIndex(u"ByCategory", u"category_number;exam_name;number", {}); });
    const TDateTime answered = EncodeDate(2023, 10, 1) + EncodeTime(21, 5, 7, 0);
    {
        // The block ends the life of the three tables before the connection is taken down below.
        TOwned<TqmTable> quest = Table(u"qzsc", u"tblQuest");
        quest->Open();
        // No index was chosen, so the table is on ById, and the loop after reopening relies on
        // that order.
        EXPECT_EQ(quest->ActiveIndexName(), u"ById");
        for (const TQuestion& q : cQuestions)
        {
            quest->Append();
            quest->FieldByName(u"id")->SetAsInteger(q.Id);
            quest->FieldByName(u"exam_name")->SetAsString(q.Exam);
            quest->FieldByName(u"number")->SetAsInteger(q.Number);
            quest->FieldByName(u"category")->SetAsString(q.Category);
            quest->FieldByName(u"category_number")->SetAsInteger(q.CategoryNumber);
            quest->FieldByName(u"keyword")->SetAsString(q.Keyword);
            quest->FieldByName(u"correct")->SetAsString(q.Correct);
            quest->FieldByName(u"quest_state")->SetAsString(QuestionText(q));
            quest->FieldByName(u"point")->SetAsString(KeyPoint(q));
            {
                // The stream lives in a block of its own, so that it is finished before Post
                // stores the record.
                const std::vector<uint8_t> figure = Figure(q);
                std::unique_ptr<TStream> stream(
                    quest->CreateBlobStream(quest->FieldByName(u"quest_fig"), bmWrite));
                stream->WriteBuffer(figure.data(), int64_t(figure.size()));
            }
            quest->Post();
        }
        // The study program appends the history and posts it by moving to the last record.
        TOwned<TqmTable> history = Table(u"qzsc:qzrecord", u"tblAnsRecord");
        history->Open();
        for (int32_t i = 0; i < 2; ++i)
        {
            // The two entries differ in their result: the first is marked wrong with MIS 1, the
            // second right with MIS 0.
            history->Append();
            history->FieldByName(u"EXAM_NAME")->SetAsString(cQuestions[i].Exam);
            history->FieldByName(u"NUMBER")->SetAsInteger(cQuestions[i].Number);
            history->FieldByName(u"KEYWORD")->SetAsString(cQuestions[i].Keyword);
            history->FieldByName(u"ANS")->SetAsString(u"ア");
            history->FieldByName(u"HANTEI")->SetAsString(i == 0 ? u"×" : u"○");
            history->FieldByName(u"DATE_TIME")->SetAsDateTime(answered);
            history->FieldByName(u"ID")->SetAsInteger(cQuestions[i].Id);
            history->FieldByName(u"MIS")->SetAsInteger(i == 0 ? 1 : 0);
            history->FieldByName(u"study_date")->SetAsDateTime(EncodeDate(2023, 10, 1));
            // Assigned as text but read back below as a time of 0 hours, 1 minute and 29 seconds,
            // so the field converts it.
            history->FieldByName(u"ans_time")->SetAsString(u"0:01:29");
            // There is no Post here: leaving the new record stores it. The count after the loop
            // and the values read back depend on this.
            history->Last();
        }
        EXPECT_EQ(history->RecordCount(), 2);
        TOwned<TqmTable> runs = Table(u"qzsc:gcount", u"tblProgSCount");
        runs->Open();
        runs->Append();
        runs->FieldByName(u"START_DATE_TIME")->SetAsDateTime(answered);
        runs->Last();
    }
    // Everything goes, the engine closes the folder's tables, and new components read them back.
    Disconnect();
    // Closing the engine after the disconnect makes the checks below read what was stored, not
    // what open tables still hold.
    fEngine->Close();
    Connect();

    TOwned<TqmTable> quest = Table(u"qzsc", u"tblQuest");
    quest->Open();
    EXPECT_EQ(quest->RecordCount(), 3);
    // Runs along with the cursor, so each record is checked for its place as well as its content.
    // It relies on the ids in cQuestions being 1 to 3 without a gap, because the search result is
    // dereferenced directly.
    int32_t expectedId = 1;
    for (quest->First(); !quest->Eof(); quest->Next(), ++expectedId)
    {
        const TQuestion& q =
            *std::find_if(std::begin(cQuestions), std::end(cQuestions),
                          [&](const TQuestion& aQuestion) { return aQuestion.Id == expectedId; });
        EXPECT_EQ(quest->FieldByName(u"id")->AsInteger(), q.Id);
        EXPECT_EQ(Text(*quest, u"exam_name"), q.Exam);
        EXPECT_EQ(Text(*quest, u"keyword"), q.Keyword);
        EXPECT_EQ(Text(*quest, u"correct"), q.Correct);
        EXPECT_EQ(Text(*quest, u"quest_state"), QuestionText(q));
        EXPECT_EQ(Text(*quest, u"point"), KeyPoint(q));
        EXPECT_EQ(BlobBytes(*quest, u"quest_fig"), Figure(q));
        // This field was never assigned, so it has to come back as null and not as an empty text.
        EXPECT_TRUE(quest->FieldByName(u"hantei")->IsNull());
    }
    quest->SetIndexFieldNames(u"category_number;exam_name;number");
    std::vector<int32_t> byCategory;
    for (quest->First(); !quest->Eof(); quest->Next())
        byCategory.push_back(quest->FieldByName(u"id")->AsInteger());
    // Id 1 comes first with category number 1. Ids 2 and 3 share category number 5, so the exam
    // name decides, and the earlier year of id 2 goes before that of id 3.
    EXPECT_EQ(byCategory, (std::vector<int32_t>{1, 2, 3}));

    TOwned<TqmTable> history = Table(u"qzsc:qzrecord", u"tblAnsRecord");
    history->Open();
    history->First();
    // The first history record is the one appended first, for the question with id 3.
    EXPECT_EQ(Text(*history, u"HANTEI"), u"×");
    EXPECT_EQ(Text(*history, u"KEYWORD"), u"ファイアウォール");
    EXPECT_EQ(history->FieldByName(u"DATE_TIME")->AsDateTime(), answered);
    EXPECT_EQ(history->FieldByName(u"ans_time")->AsDateTime(), EncodeTime(0, 1, 29, 0));
    EXPECT_EQ(history->FieldByName(u"MIS")->AsInteger(), 1);
    history->Next();
    EXPECT_EQ(Text(*history, u"HANTEI"), u"○");
    TOwned<TqmTable> runs = Table(u"qzsc:gcount", u"tblProgSCount");
    runs->Open();
    EXPECT_EQ(runs->RecordCount(), 1);
    EXPECT_EQ(runs->FieldByName(u"START_DATE_TIME")->AsDateTime(), answered);
}

TEST_F(EngineTableTest, EditsPostCancelDeleteAndMeetAnotherSessionsLock)
{
    CreateStudyTables();
    TOwned<TqmTable> quest = Table(u"qzsc", u"tblQuest");
    quest->Open();
    for (const TQuestion& q : cQuestions)
    {
        quest->Append();
        quest->FieldByName(u"id")->SetAsInteger(q.Id);
        quest->FieldByName(u"keyword")->SetAsString(q.Keyword);
        quest->Post();
    }
    // By the index this is id 1, although id 3 was appended first.
    quest->First();
    quest->Edit();
    quest->FieldByName(u"hantei")->SetAsString(u"○");
    quest->Post();
    quest->Edit();
    quest->FieldByName(u"hantei")->SetAsString(u"×");
    // Cancel has to bring back the value posted just before, not the null the field had at first.
    quest->Cancel();
    EXPECT_EQ(Text(*quest, u"hantei"), u"○");

    // A duplicate key is refused and the record stays to be corrected.
    quest->Append();
    quest->FieldByName(u"id")->SetAsInteger(2);
    EXPECT_EQ(CodeOf([&] { quest->Post(); }), 9729u);
    EXPECT_EQ(quest->State(), dsInsert);
    // Gives up the refused record, which leaves three records for the rest of the test.
    quest->Cancel();

    // A second session's table meets the record lock of the first at Edit.
    TOwned<TqmSession> otherSession(qmNew<TqmSession>(nullptr));
    // Both sessions use the same engine, so a record lock taken by one is seen by the other.
    otherSession->SetServerEngine(fEngine.get());
    otherSession->SetTimeout(200);
    TOwned<TqmDatabase> otherDatabase(qmNew<TqmDatabase>(nullptr));
    otherDatabase->SetSession(otherSession.get());
    // The path leads to the folder of the first database, so both components work on the same
    // table.
    otherDatabase->SetAliasPath(u"/study");
    TOwned<TqmTable> other(qmNew<TqmTable>(nullptr));
    other->SetName(u"tblOther");
    other->SetDatabase(otherDatabase.get());
    other->SetTableName(u"qzsc");
    other->Open();

    quest->First();
    // Both tables stand on the first record, and Edit alone takes its lock before anything is
    // changed.
    quest->Edit();
    other->First();
    EXPECT_EQ(CodeOf([&] { other->Edit(); }), 10241u);
    // A refused Edit leaves the table browsing, so the same call can simply be repeated once the
    // lock is gone.
    EXPECT_EQ(other->State(), dsBrowse);
    // Cancel releases the lock too, which the next Edit by the other session needs.
    quest->Cancel();
    other->Edit();
    other->FieldByName(u"ckmark")->SetAsString(u"◆");
    other->Post();
    // The first table fetches the record again here before the other session's value is checked.
    quest->Refresh();
    EXPECT_EQ(Text(*quest, u"ckmark"), u"◆");

    quest->Last();
    quest->Delete();
    EXPECT_EQ(quest->RecordCount(), 2);
    // The deleted record was the last one, id 3, so the cursor falls back to the one before it.
    EXPECT_EQ(quest->FieldByName(u"id")->AsInteger(), 2);
}

} // namespace
} // namespace qm::test
