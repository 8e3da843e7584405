// Filter texts compile to expression trees that the engine's expression filter evaluates as the text
// says: a table of texts against a table of records, the errors of bad texts, and the Locate builder.

#include "MemoryDataSet.h"

#include "client/dataset/FilterExpr.h"
#include "dictionary/qmsdSimpleExpressionFilter.h"

#include <gtest/gtest.h>

#include <memory>

namespace qm::test
{
namespace
{

// Fixture with one open in-memory data set of eight columns and four records. Texts are compiled
// against its field definitions, and the resulting trees are then run over the raw record images,
// so a test covers both the parser and the evaluator. The expected ids in the tests depend on
// these exact rows.
class FilterExprTest : public DictionaryUnitsTest
{
  protected:
    void SetUp() override
    {
        DictionaryUnitsTest::SetUp();
        fDataSet.reset(qmNew<TMemoryDataSet>());
        // The name is part of the expected results: each message in the error table starts with
        // "qryQuestSelect: ".
        fDataSet->SetName(u"qryQuestSelect");
        TqmFieldsDescriptor& f = fDataSet->FieldsDescriptor();
        // The columns cover the types the texts compare. memo exists to be refused in a filter,
        // and "category main" contains a space, so a text can name it only inside brackets or
        // double quotes.
        f.AddField(u"id", u"", qmtInt32, 0, 0, false);
        f.AddField(u"hantei", u"", qmtWideString, 4, 0, false);
        f.AddField(u"keyword", u"", qmtNullString, 20, 0, false);
        f.AddField(u"rate", u"", qmtDouble, 0, 0, false);
        f.AddField(u"study_date", u"", qmtDate, 0, 0, false);
        f.AddField(u"marked", u"", qmtBoolean, 0, 0, false);
        f.AddField(u"memo", u"", qmtBlobMemo, 0, 0, false);
        f.AddField(u"category main", u"", qmtNullString, 10, 0, false);
        // Row 1 gets this day and row 2 the next one, both at midnight, so a constant with a time
        // of 12:00 falls strictly between two dates.
        const TDateTime day = EncodeDate(2023, 10, 15);
        fDataSet->AddRow({{u"id", 1},
                          {u"hantei", Variant(u"○")},
                          {u"keyword", Variant(u"Firewall")},
                          {u"rate", 75.0},
                          {u"study_date", Variant::FromDate(day)},
                          {u"marked", true},
                          {u"category main", Variant(u"技術要素")}});
        fDataSet->AddRow({{u"id", 2},
                          {u"hantei", Variant(u"×")},
                          {u"keyword", Variant(u"firewall rules")},
                          {u"rate", 50.5},
                          {u"study_date", Variant::FromDate(day + 1)},
                          {u"marked", false}});
        // Columns left out of a row are null. This row has no hantei, study_date or marked, which
        // is what the null cases look for.
        fDataSet->AddRow({{u"id", 3}, {u"keyword", Variant(u"DNS")}, {u"rate", 100.0}});
        fDataSet->AddRow({{u"id", 4},
                          {u"hantei", Variant(u"○")},
                          {u"keyword", Variant(u"it's")},
                          {u"rate", 0.0},
                          {u"marked", true}});
        fDataSet->Open();
    }
    void TearDown() override
    {
        fDataSet->Close();
        // The object came from qmNew, so it goes back through qmFree. release() first gives up
        // ownership, otherwise fDataSet would still hold the freed pointer. This happens before
        // the dictionary is stopped.
        qmFree(fDataSet.release());
        qmStopDataDictionary();
    }

    // The ids of the records the tree of aText lets through.
    std::vector<int> Matching(std::u16string_view aText, TFilterOptions aOptions = {})
    {
        // A text that does not compile throws here, so this helper suits only valid texts.
        const std::vector<uint8_t> tree = ParseFilterExpr(*fDataSet, aText, aOptions);
        qmCheckCANExpr(tree);
        std::vector<int> ids;
        // Records are visited in the order they were added, so the ids come out ascending and the
        // expected lists must be written that way.
        for (const auto& row : fDataSet->Rows)
            if (TqmCANExprEvaluator(tree, 0, &fDataSet->FieldsDescriptor()).Matches(row.Image.data()))
                ids.push_back(fDataSet->FieldsDescriptor()
                                  .fsdGetFieldByNameAsVariant(row.Image.data(), u"id")
                                  .AsInteger());
        return ids;
    }

    std::u16string ErrorOf(std::u16string_view aText)
    {
        try
        {
            ParseFilterExpr(*fDataSet, aText, {});
        }
        catch (const EDatabaseError& e)
        {
            return e.Message();
        }
        return u"<none>";
    }

    TOwned<TMemoryDataSet> fDataSet;
};

using Ids = std::vector<int>;

TEST_F(FilterExprTest, TextsSelectTheRecordsTheySay)
{
    // Some results need the row values. rate < '60' converts the string to a number and gives 50.5
    // and 0.0, rows 2 and 4. 'fire*' is a prefix match, but with foNoPartialCompare the star is an
    // ordinary character and nothing matches. like 'wall' finds the text anywhere in the value. A
    // blank text lets every record through.
    struct
    {
        const char16_t* Text;
        TFilterOptions Options;
        Ids Expected;
    } const cases[] = {
        {u"id = 2", {}, {2}},
        {u"id <> 2", {}, {1, 3, 4}},
        {u"id > 1 and id <= 3", {}, {2, 3}},
        {u"3 > id", {}, {1, 2}},
        {u"not (id = 1 or id = 4)", {}, {2, 3}},
        {u"hantei = '○'", {}, {1, 4}},
        {u"hantei is null", {}, {3}},
        {u"hantei IS NOT NULL and rate >= 50.5", {}, {1, 2}},
        {u"hantei = null", {}, {3}},
        {u"hantei <> NULL", {}, {1, 2, 4}},
        {u"keyword = 'firewall'", {}, {}},
        {u"keyword = 'firewall'", {foCaseInsensitive}, {1}},
        {u"keyword = 'fire*'", {}, {2}},
        {u"keyword = 'FIRE*'", {foCaseInsensitive}, {1, 2}},
        {u"keyword = 'fire*'", {foNoPartialCompare}, {}},
        {u"keyword like 'wall'", {}, {1, 2}},
        {u"keyword = 'it''s'", {}, {4}},
        {u"rate = 75", {}, {1}},
        {u"rate < '60'", {}, {2, 4}},
        {u"id = '3'", {}, {3}},
        {u"study_date = '2023/10/16'", {}, {2}},
        // A null value counts as less than every value.
        {u"study_date < '2023/10/16 12:00'", {}, {1, 2, 3, 4}},
        {u"study_date > '2023/10/15 12:00'", {}, {2}},
        {u"marked", {}, {1, 4}},
        {u"marked = false", {}, {2}},
        {u"not marked or marked is null", {}, {2, 3}},
        {u"[category main] = '技術要素'", {}, {1}},
        {u"\"category main\" is null", {}, {2, 3, 4}},
        {u"id = rate", {}, {}},
        {u"rate > id", {}, {1, 2, 3}},
        {u"  ", {}, {1, 2, 3, 4}},
    };
    // The label narrows each UTF-16 unit to one char, so Japanese text is garbled in failure
    // output. The comparison itself is not affected.
    for (const auto& c : cases)
        EXPECT_EQ(Matching(c.Text, c.Options), c.Expected)
            << std::string(c.Text, c.Text + std::char_traits<char16_t>::length(c.Text));
}

TEST_F(FilterExprTest, BadTextsAreRefusedWithTheFrameworksMessages)
{
    // Messages are compared in full, so a change in wording breaks these cases. They range from
    // unfinished syntax, through unknown or unusable fields, to operators and constants that do
    // not fit the field's type.
    struct
    {
        const char16_t* Text;
        const char16_t* Message;
    } const cases[] = {
        {u"id = ", u"qryQuestSelect: 式が必要ですが <EOF> が見つかりました"},
        {u"(id = 1", u"qryQuestSelect: ')' が必要ですが <EOF> が見つかりました"},
        {u"keyword = 'open", u"qryQuestSelect: 文字列定数の終わりがありません"},
        {u"[keyword = 'a'", u"qryQuestSelect: フィールド名の終わりがありません"},
        {u"nothing = 1", u"qryQuestSelect: フィールド 'nothing' が見つかりません"},
        {u"memo = 'x'", u"qryQuestSelect: フィールド 'memo' はフィルタ式で使用できません"},
        {u"id = 1 id = 2", u"qryQuestSelect: フィルタ式が正しく終了していません"},
        {u"id > null", u"qryQuestSelect: NULL は '=' または '<>' とのみ使用できます"},
        {u"1 = 1", u"qryQuestSelect: 関係演算子にはフィールドと定数が必要です"},
        {u"id + 1 = 2", u"qryQuestSelect: フィルタ式では '+' を使用できません"},
        {u"upper(keyword) = 'A'", u"qryQuestSelect: フィルタ式では 'upper' を使用できません"},
        {u"id = 'abc'", u"qryQuestSelect: 定数 'abc' はフィールド 'id' の型に変換できません"},
        {u"id like '1'", u"qryQuestSelect: 式の型が一致しません"},
        {u"keyword", u"qryQuestSelect: フィールド 'keyword' は論理型ではありません"},
        {u"id = 1 # 2", u"qryQuestSelect: フィルタ式に無効な文字 '#' が含まれています"},
        {u"id in (1, 2)", u"qryQuestSelect: フィルタ式では 'in' を使用できません"},
        {u"hantei = rate", u"qryQuestSelect: 式の型が一致しません"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOf(c.Text), c.Message);
    // Nesting is bounded, so a hostile text cannot exhaust the stack.
    EXPECT_EQ(ErrorOf(std::u16string(100000, u'(')), u"qryQuestSelect: フィルタ式が複雑すぎます");
}

TEST_F(FilterExprTest, LocateComparesEachKeyFieldWithItsValue)
{
    // Same evaluation as Matching, but the tree is built from a field list separated by semicolons
    // and its values instead of from a text.
    auto locate = [&](std::u16string_view aFields, const Variant& aValues, TLocateOptions aOptions)
    {
        const std::vector<uint8_t> tree =
            BuildLocateExpr(*fDataSet, fDataSet->GetFieldList(aFields), aValues, aOptions);
        qmCheckCANExpr(tree);
        Ids ids;
        for (const auto& row : fDataSet->Rows)
            if (TqmCANExprEvaluator(tree, 0, &fDataSet->FieldsDescriptor()).Matches(row.Image.data()))
                ids.push_back(fDataSet->FieldsDescriptor()
                                  .fsdGetFieldByNameAsVariant(row.Image.data(), u"id")
                                  .AsInteger());
        return ids;
    };
    EXPECT_EQ(locate(u"id", Variant(3), {}), (Ids{3}));
    // For a single field, a one-element array works the same as the bare value.
    EXPECT_EQ(locate(u"id", Variant::FromArray({Variant(3)}), {}), (Ids{3}));
    // loPartialKey matches the start of the value, with no star needed. Ignoring case, FIRE finds
    // "Firewall" and "firewall rules"; the next check respects case and keeps only row 2.
    EXPECT_EQ(locate(u"keyword", Variant(u"FIRE"), {loCaseInsensitive, loPartialKey}), (Ids{1, 2}));
    EXPECT_EQ(locate(u"keyword", Variant(u"fire"), {loPartialKey}), (Ids{2}));
    // Values pair with fields by position and all must match. Rows 1 and 4 both have ○, but only
    // "it's" starts with "it".
    EXPECT_EQ(locate(u"hantei;keyword", Variant::FromArray({Variant(u"○"), Variant(u"it")}), {loPartialKey}),
              (Ids{4}));
    // A null value finds the records whose field is null, here row 3, instead of matching nothing.
    EXPECT_EQ(locate(u"hantei", Variant::Null(), {}), (Ids{3}));
    EXPECT_EQ(locate(u"rate", Variant(50.5), {}), (Ids{2}));
    EXPECT_EQ(locate(u"study_date", Variant::FromDate(EncodeDate(2023, 10, 15)), {}), (Ids{1}));
}

} // namespace
} // namespace qm::test
