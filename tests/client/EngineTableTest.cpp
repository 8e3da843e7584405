// The client components over the in-process server engine, on the test file system: the study
// program's question table with its nested answer-history and program-run tables is made through a
// table component alone, rows are appended, the components are closed and made again, and the rows
// read back equal; editing, posting, cancelling and deleting reach the table; another session's edit
// of a locked record fails with the lock error.

#include "FakeEngine.h"

#include "client/qmdbBase.h"
#include "client/qmdbFields.h"
#include "client/qmdbTable.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "foundation/qmllBde.h"
#include "platform/TestFileSystem.h"
#include "server/qmsrServerEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace qm::test
{
namespace
{

class EngineTableTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { qmStartEngineUnits(); }
    static void TearDownTestSuite() { qmStopEngineUnits(); }

    void SetUp() override
    {
        fScope = std::make_unique<ScopedDefaultFileSystem>(fFs);
        fFs.CreateDirectory(u"/tmp/");
        fFs.CreateDirectory(u"/study/");
        fEngine.reset(qmNew<TqmServerEngine>(nullptr));
        fEngine->SetMaxRAM(16);
        fEngine->SetTempStoreSize(0);
        Connect();
    }
    void TearDown() override
    {
        Disconnect();
        fEngine.reset();
        fScope.reset();
    }

    // The form's components: a session with the study program's password and a database on the folder.
    void Connect()
    {
        fSession.reset(qmNew<TqmSession>(nullptr));
        fSession->SetName(u"qmSession1");
        fSession->SetServerEngine(fEngine.get());
        fSession->SetPassword(u"qatil4738");
        fDatabase.reset(qmNew<TqmDatabase>(nullptr));
        fDatabase->SetName(u"qmDatabase1");
        fDatabase->SetSession(fSession.get());
        fDatabase->SetAliasPath(u"/study");
    }
    void Disconnect()
    {
        fDatabase.reset();
        fSession.reset();
    }
    TOwned<TqmTable> Table(const std::u16string& aName, const std::u16string& aComponent)
    {
        TOwned<TqmTable> table(qmNew<TqmTable>(nullptr));
        table->SetName(aComponent);
        table->SetDatabase(fDatabase.get());
        table->SetTableName(aName);
        return table;
    }

    // The question table with its two nested tables, made through a table component.
    void CreateStudyTables()
    {
        TOwned<TqmTable> table = Table(u"qzsc", u"tblQuest");
        TFieldDefs& defs = table->FieldDefs();
        defs.Add(u"id", ftInteger, 0, true);
        defs.Add(u"exam_name", ftWideString, 40);
        defs.Add(u"number", ftInteger);
        defs.Add(u"category", ftWideString, 40);
        defs.Add(u"category_number", ftInteger);
        defs.Add(u"keyword", ftString, 60);
        defs.Add(u"correct", ftWideString, 2);
        defs.Add(u"hantei", ftWideString, 2);
        defs.Add(u"ckmark", ftWideString, 2);
        defs.Add(u"study_date", ftDate);
        table->IndexDefs().Add(u"ById", u"id", {ixPrimary, ixUnique});
        table->IndexDefs().Add(u"ByCategory", u"category_number;exam_name;number", {});
        table->OnCreateTable = [](TqmDataset&, TqmDataDictionary& aDictionary)
        {
            TqmNestedTableDescriptor* record = aDictionary.TablesDescriptor()->AddTable(u"qzrecord");
            TqmFieldsDescriptor& r = *record->FieldsDescriptor();
            r.AddField(u"EXAM_NAME", u"", qmtWideString, 40, 0, false);
            r.AddField(u"NUMBER", u"", qmtInt32, 0, 0, false);
            r.AddField(u"KEYWORD", u"", qmtNullString, 60, 0, false);
            r.AddField(u"ANS", u"", qmtWideString, 2, 0, false);
            r.AddField(u"HANTEI", u"", qmtWideString, 2, 0, false);
            r.AddField(u"DATE_TIME", u"", qmtDateTime, 0, 0, false);
            r.AddField(u"ID", u"", qmtInt32, 0, 0, false);
            r.AddField(u"MIS", u"", qmtInt32, 0, 0, false);
            r.AddField(u"study_date", u"", qmtDate, 0, 0, false);
            r.AddField(u"ans_time", u"", qmtTime, 0, 0, false);
            record->AddRecordDescriptor();
            TqmNestedTableDescriptor* count = aDictionary.TablesDescriptor()->AddTable(u"gcount");
            TqmFieldsDescriptor& g = *count->FieldsDescriptor();
            g.AddField(u"START_DATE_TIME", u"", qmtDateTime, 0, 0, false);
            g.AddField(u"END_DATE_TIME", u"", qmtDateTime, 0, 0, false);
            g.AddField(u"STUDY_SEC", u"", qmtInt32, 0, 0, false);
            count->AddRecordDescriptor();
        };
        table->CreateTable();
    }

    static std::u16string Text(TqmTable& aTable, const char16_t* aField)
    {
        return aTable.FieldByName(aField)->AsString();
    }

    TestFileSystem fFs;
    std::unique_ptr<ScopedDefaultFileSystem> fScope;
    TOwned<TqmServerEngine> fEngine;
    TOwned<TqmSession> fSession;
    TOwned<TqmDatabase> fDatabase;
};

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

const TQuestion cQuestions[] = {
    {3, u"令和5年度秋期", 12, u"セキュリティ", 5, u"ファイアウォール", u"ウ"},
    {1, u"令和4年度春期", 1, u"基礎理論", 1, u"2進数", u"ア"},
    {2, u"令和4年度春期", 2, u"セキュリティ", 5, u"公開鍵暗号", u"エ"},
};

TEST_F(EngineTableTest, StudyTablesAreMadeFilledClosedAndReadBackThroughTheComponents)
{
    CreateStudyTables();
    const TDateTime answered = EncodeDate(2023, 10, 1) + EncodeTime(21, 5, 7, 0);
    {
        TOwned<TqmTable> quest = Table(u"qzsc", u"tblQuest");
        quest->Open();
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
            quest->Post();
        }
        // The study program appends the history and posts it by moving to the last record.
        TOwned<TqmTable> history = Table(u"qzsc:qzrecord", u"tblAnsRecord");
        history->Open();
        for (int32_t i = 0; i < 2; ++i)
        {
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
            history->FieldByName(u"ans_time")->SetAsString(u"0:01:29");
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
    fEngine->Close();
    Connect();

    TOwned<TqmTable> quest = Table(u"qzsc", u"tblQuest");
    quest->Open();
    EXPECT_EQ(quest->RecordCount(), 3);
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
        EXPECT_TRUE(quest->FieldByName(u"hantei")->IsNull());
    }
    quest->SetIndexFieldNames(u"category_number;exam_name;number");
    std::vector<int32_t> byCategory;
    for (quest->First(); !quest->Eof(); quest->Next())
        byCategory.push_back(quest->FieldByName(u"id")->AsInteger());
    EXPECT_EQ(byCategory, (std::vector<int32_t>{1, 2, 3}));

    TOwned<TqmTable> history = Table(u"qzsc:qzrecord", u"tblAnsRecord");
    history->Open();
    history->First();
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
    quest->First();
    quest->Edit();
    quest->FieldByName(u"hantei")->SetAsString(u"○");
    quest->Post();
    quest->Edit();
    quest->FieldByName(u"hantei")->SetAsString(u"×");
    quest->Cancel();
    EXPECT_EQ(Text(*quest, u"hantei"), u"○");

    // A duplicate key is refused and the record stays to be corrected.
    quest->Append();
    quest->FieldByName(u"id")->SetAsInteger(2);
    EXPECT_EQ(CodeOf([&] { quest->Post(); }), 9729u);
    EXPECT_EQ(quest->State(), dsInsert);
    quest->Cancel();

    // A second session's table meets the record lock of the first at Edit.
    TOwned<TqmSession> otherSession(qmNew<TqmSession>(nullptr));
    otherSession->SetServerEngine(fEngine.get());
    otherSession->SetTimeout(200);
    TOwned<TqmDatabase> otherDatabase(qmNew<TqmDatabase>(nullptr));
    otherDatabase->SetSession(otherSession.get());
    otherDatabase->SetAliasPath(u"/study");
    TOwned<TqmTable> other(qmNew<TqmTable>(nullptr));
    other->SetName(u"tblOther");
    other->SetDatabase(otherDatabase.get());
    other->SetTableName(u"qzsc");
    other->Open();

    quest->First();
    quest->Edit();
    other->First();
    EXPECT_EQ(CodeOf([&] { other->Edit(); }), 10241u);
    EXPECT_EQ(other->State(), dsBrowse);
    quest->Cancel();
    other->Edit();
    other->FieldByName(u"ckmark")->SetAsString(u"◆");
    other->Post();
    quest->Refresh();
    EXPECT_EQ(Text(*quest, u"ckmark"), u"◆");

    quest->Last();
    quest->Delete();
    EXPECT_EQ(quest->RecordCount(), 2);
    EXPECT_EQ(quest->FieldByName(u"id")->AsInteger(), 2);
}

} // namespace
} // namespace qm::test
