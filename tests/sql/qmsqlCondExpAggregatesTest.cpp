// Aggregates driven directly over lists of values, as the SELECT feeds them: COUNT, MIN, MAX, SUM,
// AVG, MED, STD and LIST with and without DISTINCT, over empty groups and NULLs, their result types,
// exact sums, the DISTINCT type errors, groups reset between each other, and DISTINCT over a million
// values.

#include "SqlEvalTestSupport.h"

#include "platform/Bcd.h"
#include "platform/WideStrings.h"
#include "sql/qmsqlCondExpAggCounters.h"
#include "sql/qmsqlCondExpAggregates.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpUniqueValues.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace qm::sqltest
{
namespace
{

// Runs single aggregate calls without a SELECT around them. Over puts one column v into the fake
// table, parses the call, makes and resets the counter, then pushes each value through the column
// and updates the aggregate before the outcome is read as text. Most tests are tables of cases
// that ExpectAggregates sends through Over. The later ones drive an aggregate, bare counters or
// the DISTINCT value list by hand, to reach states a single group cannot show. The order create,
// reset, update, read matters throughout, and the table stays owned by the fixture while Harness
// points to it.
class SqlAggregateTest : public SqlEvalTest
{
  protected:
    void SetUp() override
    {
        SqlEvalTest::SetUp();
        Table = qmNew<FakeTable>(u"t");
        Harness->Tables = {Table};
    }
    void TearDown() override
    {
        // Harness goes first because its Tables list still points to Table; freeing the table
        // before it would leave that pointer dangling.
        Harness.reset();
        qmFree(Table);
        SqlEvalTest::TearDown();
    }

    // Finds the aggregate only when the whole expression is one factor and that factor is an
    // aggregate call; anything else gives null. The callers use the result unchecked, so a call
    // such as "SUM(v) + 1" must not be passed to them.
    static TqmSqlAggregate* AggregateOf(TEvalExpression& aExpression)
    {
        auto* factor = dynamic_cast<TqmSqlFacAgg*>(aExpression.Expression()->SingleFactor());
        return factor ? factor->FAggregate : nullptr;
    }

    // aCall over a column v of aType holding each of aValues in turn: "<value> <kind> <type>".
    std::string Over(std::u16string_view aCall, TqmFieldType aType, const std::vector<Variant>& aValues)
    {
        // Fields holds plain pointers, so the columns of the case before are deleted by hand
        // before the list is cleared. Each case then sees exactly one column v, with its own type.
        for (FakeField* old : Table->Fields)
            delete old;
        Table->Fields.clear();
        FakeField* field = Table->Add({u"v", aType, Variant::Null(), 10});
        TEvalExpression expression(aCall, *Harness);
        // A parse failure comes back as the outcome text, so the comparison in ExpectAggregates
        // prints the parser's message instead of the test crashing on a null expression.
        if (!expression.Expression()) return "error: parse: " + Utf16ToUtf8(expression.Error());
        TqmSqlAggregate* aggregate = AggregateOf(expression);
        try
        {
            // Stands inside the try because a type may be refused right here, before any value is
            // offered; the DISTINCT cases with empty value lists rely on that.
            aggregate->CreateCounter(field);
            aggregate->ResetCounters();
            for (const Variant& value : aValues)
            {
                // The counter was made over this same field, so changing its value in place is how
                // the next row arrives. The value's kind need not match the column's type: one
                // case feeds the integer 1 into a qmtFmtBCD column.
                field->Column.Value = value;
                aggregate->Update(&Harness->Context());
            }
            // Read while the counter still exists; without one the aggregate answers differently,
            // as ExpressionFormAndGroups shows.
            return Harness->Outcome(expression);
        }
        catch (const std::exception& error)
        {
            return "error: " + ErrorText(error);
        }
    }

    // One call over one group. The kind in Outcome is that of the value returned and may differ
    // from the declared type after it: SUM over qmtInt32 gives "6 Double qmtInt64".
    struct TAggCase
    {
        const char16_t* Call;
        TqmFieldType Type;
        std::vector<Variant> Values;
        const char* Outcome;
    };
    void ExpectAggregates(std::initializer_list<TAggCase> aCases)
    {
        for (const TAggCase& c : aCases)
            EXPECT_EQ(Over(c.Call, c.Type, c.Values), c.Outcome)
                << Utf16ToUtf8(c.Call) << " over " << c.Values.size();
    }

    // Made with qmNew in SetUp and released with qmFree in TearDown; the two must stay paired.
    FakeTable* Table = nullptr;
};

Variant Int(int aValue)
{
    return Variant(aValue);
}

Variant Text(const char16_t* aValue)
{
    return Variant(aValue);
}

const Variant cNull = Variant::Null();

// COUNT counts rows or non-NULL values and is never NULL; the others give NULL without values, AVG
// over an integer type 0.
TEST_F(SqlAggregateTest, EmptyGroupsAndNulls)
{
    // LIST is a further exception to NULL: without values it gives an empty text. The AVG zero is
    // of kind Byte, while an AVG over values of an integer column is Int64.
    ExpectAggregates({
        {u"COUNT(*)", qmtInt32, {Int(1), cNull, Int(2)}, "3 Int64 qmtInt64"},
        {u"COUNT(v)", qmtInt32, {Int(1), cNull, Int(2)}, "2 Int64 qmtInt64"},
        {u"COUNT(*)", qmtInt32, {}, "0 Int64 qmtInt64"},
        {u"COUNT(v)", qmtInt32, {cNull, cNull}, "0 Int64 qmtInt64"},
        {u"SUM(v)", qmtInt32, {}, "NULL Null qmtInt64"},
        {u"SUM(v)", qmtInt32, {cNull}, "NULL Null qmtInt64"},
        {u"MIN(v)", qmtInt32, {cNull}, "NULL Null qmtInt32"},
        {u"MAX(v)", qmtInt32, {}, "NULL Null qmtInt32"},
        {u"MED(v)", qmtDouble, {}, "NULL Null qmtDouble"},
        {u"STD(v)", qmtDouble, {cNull}, "NULL Null qmtDouble"},
        {u"AVG(v)", qmtInt32, {}, "0 Byte qmtInt32"},
        {u"AVG(v)", qmtDouble, {cNull}, "NULL Null qmtDouble"},
        {u"LIST(v)", qmtNullString, {}, "'' OleStr qmtNullString"},
        {u"LIST(v)", qmtNullString, {cNull}, "'' OleStr qmtNullString"},
    });
}

// Results and their types; SUM adds integers exactly and Currency in ten-thousandths but answers a
// double.
TEST_F(SqlAggregateTest, ResultsAndTypes)
{
    // The largest Int64, 2^63 - 1. Adding it twice leaves the Int64 range, yet top + top - top
    // must come back to about 9.22e18, so the running sum has to be wider than its inputs.
    // Likewise 2^53 + 1 + 1 must give 9007199254740994: in doubles, 2^53 + 1 rounds back to 2^53
    // and both ones would be lost.
    const long long top = std::numeric_limits<int64_t>::max();
    // Integer AVG cuts towards zero: 1 and 2 give 1, -1 and -2 give -1. MED of an even count is
    // the mean of the middle two, so 1 to 4 give 2.5. STD divides by n - 1: the eight values have
    // mean 5 and squared deviations adding up to 32, and the root of 32 / 7 is 2.138; a single
    // value gives 0. The Currency values 1000 + 2000 - 2999 leave one ten-thousandth, 0.0001.
    ExpectAggregates({
        {u"SUM(v)", qmtInt32, {Int(1), cNull, Int(2), Int(3)}, "6 Double qmtInt64"},
        {u"SUM(v)", qmtInt64, {Variant(1LL << 53), Int(1), Int(1)}, "9007199254740994 Double qmtInt64"},
        {u"SUM(v)",
         qmtInt64,
         {Variant(top), Variant(top), Variant(-top)},
         "9.2233720368547758e+18 Double qmtInt64"},
        {u"SUM(v)", qmtInt64, {Variant(top), Variant(top)}, "1.8446744073709552e+19 Double qmtInt64"},
        {u"SUM(v)",
         qmtCurrency,
         {Variant::FromCurrency(1000), Variant::FromCurrency(2000), Variant::FromCurrency(-2999)},
         "0.0001 Double qmtCurrency"},
        {u"SUM(v)", qmtDouble, {Variant(0.1), Variant(0.2)}, "0.30000000000000004 Double qmtDouble"},
        {u"SUM(v)",
         qmtCurrency,
         {Variant::FromCurrency(1000), Variant::FromCurrency(2000)},
         "0.29999999999999999 Double qmtCurrency"},
        {u"SUM(v)",
         qmtFmtBCD,
         {Variant(StrToBcd(u"2.5", InvariantFormatSettings())), Int(1)},
         "3.5 FMTBcd qmtFmtBCD"},
        {u"AVG(v)", qmtInt32, {Int(1), Int(2)}, "1 Int64 qmtInt32"},
        {u"AVG(v)", qmtInt32, {Int(-1), Int(-2)}, "-1 Int64 qmtInt32"},
        {u"AVG(v)", qmtDouble, {Variant(1.0), Variant(2.0)}, "1.5 Double qmtDouble"},
        {u"AVG(v)",
         qmtFmtBCD,
         {Variant(StrToBcd(u"1", InvariantFormatSettings())), Int(2)},
         "1.5 FMTBcd qmtFmtBCD"},
        {u"MIN(v)", qmtInt32, {Int(3), Int(-2), cNull, Int(7)}, "-2 Integer qmtInt32"},
        {u"MAX(v)", qmtNullString, {Text(u"b"), Text(u"c"), Text(u"a")}, "'c' OleStr qmtNullString"},
        {u"MED(v)", qmtInt32, {Int(1), Int(3), Int(2)}, "2 Double qmtInt32"},
        {u"MED(v)", qmtInt32, {Int(1), Int(2), Int(3), Int(4)}, "2.5 Double qmtInt32"},
        {u"MED(v)", qmtDouble, {Variant(7.5)}, "7.5 Double qmtDouble"},
        {u"MED(v)",
         qmtFmtBCD,
         {Variant(StrToBcd(u"1", InvariantFormatSettings())),
          Variant(StrToBcd(u"4", InvariantFormatSettings()))},
         "2.5 FMTBcd qmtFmtBCD"},
        {u"STD(v)", qmtInt32, {Int(5)}, "0 Byte qmtInt32"},
        {u"STD(v)",
         qmtInt32,
         {Int(2), Int(4), Int(4), Int(4), Int(5), Int(5), Int(7), Int(9)},
         "2.1380899352993952 Double qmtInt32"},
        {u"STD(v)",
         qmtFmtBCD,
         {Variant(StrToBcd(u"1", InvariantFormatSettings())),
          Variant(StrToBcd(u"3", InvariantFormatSettings()))},
         "1.4142135623730951 Double qmtFmtBCD"},
        {u"STD(v)", qmtDate, {}, "NULL Null qmtDouble"},
        {u"COUNT(DISTINCT v)", qmtInt32, {Int(1), Int(1), cNull, Int(2)}, "2 Int64 qmtInt64"},
        {u"SUM(DISTINCT v)", qmtInt32, {Int(1), Int(1), Int(2)}, "3 Double qmtInt64"},
        {u"MIN(DISTINCT v)", qmtInt32, {Int(4), Int(2), Int(2)}, "2 Integer qmtInt32"},
        {u"COUNT(DISTINCT v)", qmtNullString, {Text(u"a"), Text(u"A"), Text(u"a")}, "2 Int64 qmtInt64"},
    });
}

// LIST: in order of arrival, or sorted without case-insensitive duplicates; values trimmed, line
// breaks kept.
TEST_F(SqlAggregateTest, Lists)
{
    // With DISTINCT, "A" arrives before "a" and is the one kept, giving 'A, b' after sorting;
    // COUNT(DISTINCT v) above, in contrast, counts "a" and "A" as two. A NULL is skipped without
    // leaving a separator behind.
    ExpectAggregates({
        {u"LIST(v)", qmtNullString, {Text(u"a"), Text(u"b"), Text(u"a")}, "'a, b, a' OleStr qmtNullString"},
        {u"LIST(DISTINCT v)",
         qmtNullString,
         {Text(u"b"), Text(u"A"), Text(u"a")},
         "'A, b' OleStr qmtNullString"},
        {u"LIST(v)", qmtNullString, {Text(u"  x \t"), cNull, Text(u"y")}, "'x, y' OleStr qmtNullString"},
        {u"LIST(v)",
         qmtWideString,
         {Text(u"one\r\ntwo"), Text(u"日本")},
         "'one\r\ntwo, 日本' OleStr qmtNullString"},
        {u"LIST(v)",
         qmtInt32,
         {Int(1)},
         "error: EqmSqlException: The LIST aggregate function expects an argument of character type"},
    });
}

// DISTINCT over types it cannot compare is refused when the counter is made; SUM and the like accept
// numbers only.
TEST_F(SqlAggregateTest, DistinctTypeErrors)
{
    // The value lists are empty on purpose: the refusal must come from the column's type alone,
    // even for a group without rows.
    ExpectAggregates({
        {u"COUNT(DISTINCT v)",
         qmtBlob,
         {},
         "error: EqmInternalSQLException: Error in statement: The column v has a "
         "data type (BINARY LARGE OBJECT), which is not supported in DISTINCT "
         "operations"},
        {u"LIST(DISTINCT v)",
         qmtBlobMemo,
         {},
         "error: EqmInternalSQLException: Error in statement: The column v "
         "has a data type (CHARACTER LARGE OBJECT), which is not supported in "
         "DISTINCT operations"},
        {u"MAX(DISTINCT v)",
         qmtByteArray,
         {},
         "error: EqmInternalSQLException: Error in statement: The column v "
         "has a data type (BYTEARRAY), which is not supported in DISTINCT "
         "operations"},
    });
    // An argument that is an expression has no column to name, so the message quotes the
    // expression's text. The counter is made from FSimpleExpression, with a context, instead of
    // from a field.
    TEvalExpression expression(u"COUNT(DISTINCT b || b)", *Harness);
    ASSERT_TRUE(expression.Expression());
    TqmSqlAggregate* aggregate = AggregateOf(expression);
    EXPECT_EQ(
        RaisedBy([&] { aggregate->CreateCounter(aggregate->FSimpleExpression, &Harness->Context()); })
            .Message,
        u"Error in statement: The expression \"b ||  b\" has a data type (BINARY LARGE OBJECT), which is not "
        u"supported in DISTINCT operations");
    struct TValid
    {
        const char16_t* Call;
        TqmFieldType Type;
        bool Valid;
    };
    // ValidType judges the type it is handed, not that of the argument i: the same SUM(i) accepts
    // qmtInt32 and refuses qmtNullString. No counter is needed for the question.
    const TValid valid[] = {
        {u"SUM(i)", qmtInt32, true},  {u"SUM(i)", qmtNullString, false}, {u"AVG(i)", qmtFmtBCD, true},
        {u"MED(i)", qmtDate, false},  {u"STD(i)", qmtBoolean, false},    {u"MIN(i)", qmtDate, true},
        {u"COUNT(i)", qmtBlob, true}, {u"LIST(i)", qmtNullString, true}, {u"SUM(i)", qmtRecRev, false},
    };
    for (const TValid& v : valid)
    {
        TEvalExpression call(v.Call, *Harness);
        EXPECT_EQ(AggregateOf(call)->ValidType(v.Type), v.Valid) << Utf16ToUtf8(v.Call) << " " << int(v.Type);
    }
}

// The expression form, groups reset between each other, and the value before a counter exists.
TEST_F(SqlAggregateTest, ExpressionFormAndGroups)
{
    TEvalExpression expression(u"SUM(DISTINCT i * 2)", *Harness);
    ASSERT_TRUE(expression.Expression());
    TqmSqlAggregate* aggregate = AggregateOf(expression);
    // Before a counter exists the answer is 0, not the NULL that a counter without values gives
    // for SUM.
    EXPECT_EQ(Harness->Outcome(expression), "0 Byte qmtInt64");
    EXPECT_EQ(Utf16ToUtf8(aggregate->GetTitle(false)), "SUM(DISTINCT EXPR)");
    aggregate->CreateCounter(aggregate->FSimpleExpression, &Harness->Context());
    // DISTINCT applies to the doubled values. Group 0 feeds 1, 2, 2, 3, so 2 + 4 + 6 = 12; group 1
    // feeds 1, 2, 2, 4, so 2 + 4 + 8 = 14.
    for (int group = 0; group < 2; ++group)
    {
        // Has to forget both the total and the values already seen. If the seen values stayed, the
        // second group would drop its 2 and 4 as duplicates.
        aggregate->ResetCounters();
        for (int value : {1, 2, 2, 3 + group})
        {
            Harness->External[0].Value = Variant(value);
            aggregate->Update(&Harness->Context());
        }
        EXPECT_EQ(Harness->Outcome(expression), group ? "14 Double qmtInt64" : "12 Double qmtInt64");
    }
    // Brings the aggregate back to its state before CreateCounter, with the same 0 as answer.
    aggregate->DeleteCounter();
    EXPECT_EQ(Harness->Outcome(expression), "0 Byte qmtInt64");
    TEvalExpression count(u"COUNT(*)", *Harness);
    // The title leaves out the star, while ToString keeps it.
    EXPECT_EQ(Utf16ToUtf8(AggregateOf(count)->GetTitle(false)), "COUNT()");
    EXPECT_EQ(Utf16ToUtf8(AggregateOf(count)->ToString()), " COUNT(*)");
}

// The counters' unused result slots.
TEST_F(SqlAggregateTest, CountersAnswerOnlyTheirOwnSlot)
{
    TAggCounterMin minimum;
    EXPECT_EQ(RaisedBy([&] { minimum.GetMaximum(); }).Message, u"Not implemented");
    EXPECT_EQ(RaisedBy([&] { minimum.Increment(); }).Message, u"Not implemented");
    TAggCounterCount count;
    // Increment and Add each count one; the value 5 handed to Add does not matter to the count.
    count.Increment();
    count.Add(Variant(5));
    EXPECT_EQ(count.FCount, 2);
    EXPECT_EQ(RaisedBy([&] { count.GetTotal(); }).Message, u"Not implemented");
    // SUM counts every value offered, but sums only numbers.
    TAggCounterSum sum;
    // The text "7" and the Boolean raise FCount but not the total, so FCount is 3 while the sum is
    // 2. FCount is therefore not the number of values summed.
    sum.Add(Variant(u"7"));
    sum.Add(Variant(true));
    sum.Add(Variant(2));
    EXPECT_EQ(sum.FCount, 3);
    EXPECT_EQ(sum.GetTotal(), Variant(2.0));
}

// DISTINCT keeps a million different values, each found again in constant time.
TEST_F(SqlAggregateTest, DistinctScalesToAMillionValues)
{
    // No locale is given, as this list receives integers only; the list of texts below gets one.
    TqmSqlUniqueVariantList seen(nullptr);
    const auto start = std::chrono::steady_clock::now();
    // The cast comes before the multiplication because 999999 * 7919 is about 7.9e9, beyond a
    // 32-bit int. ASSERT stops at the first failure instead of reporting up to a million.
    for (int value = 0; value < 1000000; ++value)
        ASSERT_TRUE(seen.AddValue(Variant((long long)value * 7919)));
    // Offers every third value again. AddValue must answer false and leave the list as it was,
    // which the count of exactly 1000000 confirms afterwards.
    for (int value = 0; value < 1000000; value += 3)
        ASSERT_FALSE(seen.AddValue(Variant(int(value) * 7919LL)));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(seen.Count(), 1000000u);
    // A wide limit, meant to catch a search that slows down as the list grows, not to measure
    // speed.
    EXPECT_LT(seconds, 30.0);
    // Texts compare by the list's locale; decimals of another scale are the same value.
    TqmSqlUniqueVariantList texts(Harness->LiteralLocale());
    // A narrow and a wide string with the same text are one value, but here case counts, so "ABC"
    // is new. Numbers may share the list with texts.
    EXPECT_TRUE(texts.AddValue(Variant(u"abc")));
    EXPECT_FALSE(texts.AddValue(Variant(std::string("abc"))));
    EXPECT_TRUE(texts.AddValue(Variant(u"ABC")));
    EXPECT_TRUE(texts.AddValue(Variant(1)));
    EXPECT_TRUE(texts.AddValue(Variant(StrToBcd(u"1.50", InvariantFormatSettings()))));
    EXPECT_FALSE(texts.AddValue(Variant(StrToBcd(u"1.5", InvariantFormatSettings()))));
    // After Clear the list takes "abc" as new again.
    texts.Clear();
    EXPECT_TRUE(texts.AddValue(Variant(u"abc")));
}

} // namespace
} // namespace qm::sqltest
