// The indexed table dataset over the in-process server engine: exact, leading-field, prefix and
// nearest key searches, key entry in the set-key state, ranges (also reversed and exclusive), the
// question table as master of its nested answer history, filters with the find operations, Locate and
// Lookup by filter and by index (with the integer prefix search), and provider support.

#include "StudyEngine.h"

#include "client/dataset/DataSource.h"
#include "client/qmdbBase.h"
#include "client/qmdbProviderStatement.h"
#include "foundation/qmllBde.h"
#include "platform/WideStrings.h"

#include <chrono>
#include <thread>

namespace qm::test
{
namespace
{

struct TQuestionRow
{
    int32_t Id;
    std::u16string Exam;
    int32_t Number;
    int32_t CategoryNumber;
    std::u16string Keyword;
};

// Inserted in this order; ById gives 1 2 3 7 45 123 130.
const TQuestionRow cRows[] = {
    {45, u"令和4年度春期", 7, 3, u"Packet filter"}, {1, u"令和4年度春期", 1, 1, u"Binary"},
    {123, u"令和5年度秋期", 20, 5, u"Phishing"},    {3, u"令和5年度秋期", 12, 5, u"Firewall"},
    {130, u"令和3年度秋期", 5, 1, u"Boolean"},      {7, u"令和5年度秋期", 3, 3, u"firewall rules"},
    {2, u"令和4年度春期", 2, 5, u"Public key"},
};

class IndexedDataSetTest : public StudyEngineTest
{
  protected:
    void SetUp() override
    {
        StudyEngineTest::SetUp();
        // By category, and keywords by their text with letter case ignored.
        CreateStudyTables(
            [](TqmTable& aTable)
            {
                aTable.AddIndex(u"ByCategory", u"category_number;exam_name;number", {});
                aTable.AddIndex(u"ByKeyword", u"keyword", {ixCaseInsensitive});
            });
        fQuest = Table(u"qzsc", u"tblQuest");
        fQuest->Open();
        for (const TQuestionRow& row : cRows)
        {
            fQuest->Append();
            fQuest->FieldByName(u"id")->SetAsInteger(row.Id);
            fQuest->FieldByName(u"exam_name")->SetAsString(row.Exam);
            fQuest->FieldByName(u"number")->SetAsInteger(row.Number);
            fQuest->FieldByName(u"category_number")->SetAsInteger(row.CategoryNumber);
            fQuest->FieldByName(u"keyword")->SetAsString(row.Keyword);
            fQuest->Post();
        }
        fQuest->First();
    }
    void TearDown() override
    {
        fQuest.reset();
        StudyEngineTest::TearDown();
    }

    // The ids of the records the dataset shows, from the first to the last.
    static std::vector<int32_t> Ids(TqmTable& aTable, const char16_t* aField = u"id")
    {
        std::vector<int32_t> ids;
        for (aTable.First(); !aTable.Eof(); aTable.Next())
            ids.push_back(aTable.FieldByName(aField)->AsInteger());
        return ids;
    }
    int32_t Id() const { return fQuest->FieldByName(u"id")->AsInteger(); }

    TOwned<TqmTable> fQuest;
};

using TIds = std::vector<int32_t>;

TEST_F(IndexedDataSetTest, FindKeySearchesWholeLeadingAndPrefixKeysAndFindNearestTheNextKey)
{
    ASSERT_EQ(fQuest->ActiveIndexName(), u"ById");
    EXPECT_TRUE(fQuest->FindKey({Variant(45)}));
    EXPECT_EQ(Id(), 45);
    // Not found: the dataset stays where it was.
    EXPECT_FALSE(fQuest->FindKey({Variant(46)}));
    EXPECT_EQ(Id(), 45);

    // Fewer values than key fields search on the leading fields.
    fQuest->SetIndexFieldNames(u"category_number;exam_name;number");
    EXPECT_TRUE(fQuest->FindKey({Variant(5)}));
    EXPECT_EQ(Id(), 2);
    EXPECT_TRUE(fQuest->FindKey({Variant(5), Variant(u"令和5年度秋期")}));
    EXPECT_EQ(Id(), 3);

    // A text key by its prefix, letter case ignored by the index.
    fQuest->SetIndexName(u"ByKeyword");
    EXPECT_FALSE(fQuest->FindKey({Variant(u"fire")}));
    EXPECT_TRUE(fQuest->FindKey({Variant(u"FIRE")}, {skoPartialMatch}));
    EXPECT_EQ(Id(), 3);

    fQuest->SetIndexName(u"");
    fQuest->FindNearest({Variant(100)});
    EXPECT_EQ(Id(), 123);
    fQuest->FindNearest({Variant(123)}, {skoExclusive});
    EXPECT_EQ(Id(), 130);
    // In the reversed order the nearest key is the one before.
    fQuest->SetFlipOrder(true);
    fQuest->FindNearest({Variant(100)});
    EXPECT_EQ(Id(), 45);
    fQuest->SetFlipOrder(false);
    fQuest->SetKey();
    fQuest->FieldByName(u"id")->SetAsInteger(100);
    fQuest->GotoNearestBackward();
    EXPECT_EQ(Id(), 45);
}

TEST_F(IndexedDataSetTest, KeysAreEnteredInTheSetKeyStateOnlyInKeyFields)
{
    fQuest->SetIndexFieldNames(u"category_number;exam_name;number");
    fQuest->SetKey();
    EXPECT_EQ(fQuest->State(), dsSetKey);
    fQuest->FieldByName(u"category_number")->SetAsInteger(3);
    fQuest->FieldByName(u"exam_name")->SetAsString(u"令和5年度秋期");
    EXPECT_EQ(ErrorOf([&] { fQuest->FieldByName(u"keyword")->SetAsString(u"x"); }),
              u"tblQuest: フィールド 'keyword' はインデックス付けされていないため変更できません");
    fQuest->SetKeyFieldCount(2);
    EXPECT_TRUE(fQuest->GotoKey());
    EXPECT_EQ(Id(), 7);

    // Cancel gives the key back as it was; Post keeps the edit.
    fQuest->EditKey();
    fQuest->FieldByName(u"category_number")->SetAsInteger(9);
    fQuest->Cancel();
    EXPECT_TRUE(fQuest->GotoKey());
    EXPECT_EQ(Id(), 7);
    fQuest->EditKey();
    fQuest->FieldByName(u"category_number")->SetAsInteger(9);
    fQuest->Post();
    EXPECT_FALSE(fQuest->GotoKey());

    EXPECT_EQ(ErrorOf([&] { fQuest->KeyFieldCount(); }),
              u"tblQuest: データセットが編集または挿入モードではありません");
}

TEST_F(IndexedDataSetTest, RangesShowTheRecordsBetweenTwoKeys)
{
    fQuest->SetIndexFieldNames(u"category_number;exam_name;number");
    EXPECT_FALSE(fQuest->HasActiveRange());
    fQuest->SetRange({Variant(5)}, {Variant(5)});
    EXPECT_TRUE(fQuest->HasActiveRange());
    EXPECT_EQ(Ids(*fQuest), (TIds{2, 3, 123}));
    fQuest->SetRange({Variant(3)}, {Variant(5)});
    EXPECT_EQ(Ids(*fQuest), (TIds{45, 7, 2, 3, 123}));
    fQuest->SetRange({Variant(3)}, {Variant(5)}, {skoExclusive}, {});
    EXPECT_EQ(Ids(*fQuest), (TIds{2, 3, 123}));
    fQuest->SetFlipOrder(true);
    EXPECT_EQ(Ids(*fQuest), (TIds{123, 3, 2}));
    fQuest->SetFlipOrder(false);
    fQuest->CancelRange();
    EXPECT_FALSE(fQuest->HasActiveRange());
    EXPECT_EQ(Ids(*fQuest).size(), 7u);

    // Bounds entered field by field.
    fQuest->SetRangeStart();
    fQuest->FieldByName(u"category_number")->SetAsInteger(1);
    fQuest->SetKeyFieldCount(1);
    fQuest->SetRangeEnd();
    fQuest->FieldByName(u"category_number")->SetAsInteger(1);
    fQuest->SetKeyFieldCount(1);
    fQuest->ApplyRange();
    EXPECT_EQ(Ids(*fQuest), (TIds{130, 1}));

    // Another index drops the range.
    fQuest->SetIndexFieldNames(u"");
    EXPECT_FALSE(fQuest->HasActiveRange());
    EXPECT_EQ(Ids(*fQuest), (TIds{1, 2, 3, 7, 45, 123, 130}));

    // A range of text keys by their prefix.
    fQuest->SetIndexName(u"ByKeyword");
    EXPECT_EQ(Ids(*fQuest), (TIds{1, 130, 3, 7, 45, 123, 2}));
    fQuest->SetRange({Variant(u"f")}, {Variant(u"g")});
    EXPECT_EQ(Ids(*fQuest), (TIds{3, 7}));
    fQuest->SetRange({Variant(u"f")}, {Variant(u"f")}, {skoPartialMatch}, {});
    EXPECT_TRUE(Ids(*fQuest).empty());
    fQuest->SetRange({Variant(u"a")}, {Variant(u"f")}, {}, {skoPartialMatch});
    EXPECT_EQ(Ids(*fQuest), (TIds{1, 130, 3, 7}));
    fQuest->SetRange({Variant(u"f")}, {Variant(u"f")}, {skoPartialMatch});
    EXPECT_EQ(Ids(*fQuest), (TIds{3, 7}));
}

TEST_F(IndexedDataSetTest, AnIndexAddedToAnOpenTableKeepsItsRangeAndRecord)
{
    fQuest->SetIndexFieldNames(u"category_number;exam_name;number");
    fQuest->SetRange({Variant(5)}, {Variant(5)});
    fQuest->Next();
    ASSERT_EQ(Id(), 3);
    fQuest->AddIndex(u"ByNumber", u"number", {});
    EXPECT_TRUE(fQuest->Active());
    EXPECT_TRUE(fQuest->HasActiveRange());
    EXPECT_EQ(Id(), 3);
    EXPECT_EQ(Ids(*fQuest), (TIds{2, 3, 123}));
    fQuest->SetIndexName(u"ByNumber");
    EXPECT_FALSE(fQuest->HasActiveRange());
    EXPECT_EQ(Ids(*fQuest), (TIds{1, 2, 7, 130, 45, 3, 123}));
}

// Every record stays current through a switch to each other index, also where it has a next record there.
TEST_F(IndexedDataSetTest, SwitchingTheIndexKeepsTheCurrentRecord)
{
    const char16_t* const indexes[] = {u"", u"ByCategory", u"ByKeyword"};
    for (const TQuestionRow& row : cRows)
        for (const char16_t* from : indexes)
            for (const char16_t* to : indexes)
            {
                fQuest->SetIndexName(from);
                fQuest->SetIndexName(u"");
                ASSERT_TRUE(fQuest->FindKey({Variant(row.Id)}));
                fQuest->SetIndexName(from);
                fQuest->SetIndexName(to);
                EXPECT_EQ(Id(), row.Id) << Utf16ToUtf8(from) << " to " << Utf16ToUtf8(to);
            }
}

TEST_F(IndexedDataSetTest, TheAnswerHistoryFollowsItsQuestion)
{
    const TDateTime day = EncodeDate(2023, 10, 1);
    {
        TOwned<TqmTable> history = Table(u"qzsc:qzrecord", u"tblAnsRecord");
        // The history of one question by its index.
        history->AddIndex(u"ByQuestion", u"ID;DATE_TIME", {});
        history->Open();
        const std::pair<int32_t, int32_t> answers[] = {{3, 4}, {1, 1}, {3, 2}, {2, 3}, {45, 5}};
        for (const auto& [id, minute] : answers)
        {
            history->Append();
            history->FieldByName(u"ID")->SetAsInteger(id);
            history->FieldByName(u"DATE_TIME")->SetAsDateTime(day + EncodeTime(10, uint16_t(minute), 0, 0));
            history->Post();
        }
    }
    TOwned<TDataSource> source(qmNew<TDataSource>(nullptr));
    source->SetDataSet(fQuest.get());
    TOwned<TqmTable> detail = Table(u"qzsc:qzrecord", u"tblAnsRecord");
    detail->SetIndexFieldNames(u"ID");
    detail->SetMasterSource(source.get());
    detail->SetMasterFields(u"id");
    detail->Open();
    const auto minutes = [&]
    {
        std::vector<int32_t> result;
        for (detail->First(); !detail->Eof(); detail->Next())
        {
            uint16_t h, m, s, ms;
            DecodeTime(detail->FieldByName(u"DATE_TIME")->AsDateTime(), h, m, s, ms);
            EXPECT_EQ(detail->FieldByName(u"ID")->AsInteger(), Id());
            result.push_back(m);
        }
        return result;
    };
    EXPECT_EQ(Id(), 1);
    EXPECT_EQ(minutes(), (TIds{1}));
    fQuest->Next();
    EXPECT_EQ(minutes(), (TIds{3}));
    fQuest->Next();
    EXPECT_EQ(minutes(), (TIds{2, 4}));
    fQuest->Next();
    EXPECT_TRUE(minutes().empty());

    // A new history row takes the question's id.
    fQuest->Prior();
    detail->Append();
    EXPECT_EQ(detail->FieldByName(u"ID")->AsInteger(), 3);
    detail->FieldByName(u"DATE_TIME")->SetAsDateTime(day + EncodeTime(10, 9, 0, 0));
    detail->Post();
    EXPECT_EQ(minutes(), (TIds{2, 4, 9}));

    // Without an open master the history shows all rows.
    fQuest->Close();
    EXPECT_FALSE(detail->HasActiveRange());
    EXPECT_EQ(Ids(*detail, u"ID").size(), 6u);

    EXPECT_EQ(ErrorOf([&] { fQuest->SetMasterSource(source.get()); }),
              u"QumraDB: tblQuest: Circular data link with data source [] [no error code]");
}

TEST_F(IndexedDataSetTest, FiltersRunInTheEngineAndTheFindOperationsHonourThem)
{
    fQuest->SetFilter(u"category_number = 5");
    // Not filtered: the find operations still take the filter.
    EXPECT_EQ(Ids(*fQuest).size(), 7u);
    EXPECT_TRUE(fQuest->FindFirst());
    EXPECT_EQ(Id(), 2);
    EXPECT_TRUE(fQuest->FindNext());
    EXPECT_EQ(Id(), 3);
    EXPECT_TRUE(fQuest->FindNext());
    EXPECT_EQ(Id(), 123);
    EXPECT_FALSE(fQuest->FindNext());
    EXPECT_EQ(Id(), 123);
    EXPECT_TRUE(fQuest->FindPrior());
    EXPECT_EQ(Id(), 3);
    EXPECT_TRUE(fQuest->FindLast());
    EXPECT_EQ(Id(), 123);

    fQuest->SetFiltered(true);
    EXPECT_EQ(Ids(*fQuest), (TIds{2, 3, 123}));
    // The same text again goes back to the first record.
    fQuest->Last();
    fQuest->SetFilter(u"category_number = 5");
    EXPECT_EQ(Id(), 2);

    // The record-filter event judges each record together with the text.
    int calls = 0;
    fQuest->SetOnFilterRecord(
        [&](TDataSet& aDataSet, bool& aAccept)
        {
            ++calls;
            aAccept = aDataSet.FieldByName(u"id")->AsInteger() > 3;
        });
    EXPECT_EQ(Ids(*fQuest), (TIds{123}));
    EXPECT_GT(calls, 0);
    fQuest->SetOnFilterRecord(nullptr);

    fQuest->SetFilter(u"keyword = 'FIREWALL*'");
    EXPECT_TRUE(Ids(*fQuest).empty());
    fQuest->SetFilterOptions({foCaseInsensitive});
    EXPECT_EQ(Ids(*fQuest), (TIds{3, 7}));
    fQuest->SetFiltered(false);
    EXPECT_EQ(Ids(*fQuest).size(), 7u);

    EXPECT_NE(ErrorOf([&] { fQuest->SetFilter(u"nosuchfield = 1"); }), u"<none>");
}

TEST_F(IndexedDataSetTest, LocateAndLookupFindRecordsByFilterAndByIndex)
{
    // Not indexed: a filter search, also for a record before the current one.
    fQuest->Last();
    EXPECT_TRUE(fQuest->Locate(u"keyword", Variant(u"Binary"), {}));
    EXPECT_EQ(Id(), 1);
    EXPECT_TRUE(fQuest->Locate(u"keyword", Variant(u"Packet filter"), {}));
    EXPECT_EQ(Id(), 45);
    EXPECT_FALSE(fQuest->Locate(u"keyword", Variant(u"nothing"), {}));
    EXPECT_EQ(Id(), 45);
    // The first field exactly, the last one by its prefix, letter case ignored.
    EXPECT_TRUE(fQuest->Locate(u"category_number;keyword", Variant::FromArray({Variant(3), Variant(u"FIRE")}),
                               {loCaseInsensitive, loPartialKey}));
    EXPECT_EQ(Id(), 7);

    // Lookup leaves the current record.
    const Variant found = fQuest->Lookup(u"id", Variant(123), u"keyword;category_number");
    ASSERT_TRUE(found.IsArray());
    EXPECT_EQ(found.VArray()[0].AsString(), u"Phishing");
    EXPECT_EQ(found.VArray()[1].AsInteger(), 5);
    EXPECT_EQ(Id(), 7);
    EXPECT_TRUE(fQuest->Lookup(u"id", Variant(99), u"keyword").IsNull());

    // Through the active index; an integer key by its leading digits when asked.
    EXPECT_TRUE(fQuest->Locate(u"id", Variant(45), {}));
    EXPECT_EQ(Id(), 45);
    EXPECT_FALSE(fQuest->Locate(u"id", Variant(12), {loPartialKey}));
    fQuest->SetOptions({dsoAllowPartialMatchIndexedLocateForIntegers});
    EXPECT_TRUE(fQuest->Locate(u"id", Variant(12), {loPartialKey}));
    EXPECT_EQ(Id(), 123);
    EXPECT_TRUE(fQuest->Locate(u"id", Variant(u"13"), {loPartialKey}));
    EXPECT_EQ(Id(), 130);
    EXPECT_FALSE(fQuest->Locate(u"id", Variant(8), {loPartialKey}));
    fQuest->SetFlipOrder(true);
    EXPECT_TRUE(fQuest->Locate(u"id", Variant(12), {loPartialKey}));
    EXPECT_EQ(Id(), 123);
    fQuest->SetFlipOrder(false);

    // Another index that begins with the fields serves through a duplicate of the cursor on it.
    const Variant category = Variant::FromArray({Variant(5), Variant(u"令和5年度秋期")});
    fQuest->First();
    EXPECT_EQ(fQuest->Lookup(u"category_number;exam_name", category, u"id").AsInteger(), 3);
    EXPECT_EQ(Id(), 1);
    EXPECT_TRUE(fQuest->Locate(u"category_number;exam_name", category, {}));
    EXPECT_EQ(Id(), 3);
    fQuest->Next();
    EXPECT_EQ(Id(), 7) << "the dataset still reads in its own order";
    // The case-insensitive keyword index serves a search that ignores case, and only that one.
    EXPECT_TRUE(fQuest->Locate(u"keyword", Variant(u"PHISHING"), {loCaseInsensitive}));
    EXPECT_EQ(Id(), 123);
    EXPECT_FALSE(fQuest->Locate(u"keyword", Variant(u"PHISHING"), {}));
}

TEST_F(IndexedDataSetTest, ProviderSupportTakesTheIndexesAndRangesFromParameters)
{
    std::unique_ptr<TqmIndexDef> order = fQuest->PSGetDefaultOrder();
    ASSERT_TRUE(order);
    EXPECT_EQ(order->Name(), u"ById");
    EXPECT_EQ(fQuest->PSGetKeyFields(), u"id");
    EXPECT_EQ(fQuest->PSGetIndexDefs({ixUnique})->Count(), 1);

    fQuest->SetIndexFieldNames(u"category_number;exam_name;number");
    fQuest->SetOptions({dsoSetKeyFieldCountForPSSetParams});
    TParams params;
    params.CreateParam(ftInteger, u"", ptInput)->SetAsInteger(3);
    fQuest->PSSetParams(params);
    EXPECT_EQ(Ids(*fQuest), (TIds{45, 7}));
    TParams none;
    fQuest->PSSetParams(none);
    EXPECT_EQ(Ids(*fQuest).size(), 7u);
}

TEST(ProviderStatementTest, QuestionMarksBecomeNumberedParametersOutsideQuotesAndComments)
{
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"select * from qzsc where id = ? and number > ?",
         u"select * from qzsc where id = :P1 and number > :P2"},
        {u"update qzsc set keyword = 'why?' where id = ?",
         u"update qzsc set keyword = 'why?' where id = :P1"},
        {u"select 'it''s ?' , \"col?\" from t where a = ?",
         u"select 'it''s ?' , \"col?\" from t where a = :P1"},
        {u"select a -- what?\nfrom t where a = ?", u"select a -- what?\nfrom t where a = :P1"},
        {u"select /* ? */ a from t where a = ? /* open ?",
         u"select /* ? */ a from t where a = :P1 /* open ?"},
        {u"select 'unclosed ?", u"select 'unclosed ?"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(qmdbNumberParameterMarks(text), expected) << Utf16ToUtf8(text);
}

} // namespace
} // namespace qm::test
