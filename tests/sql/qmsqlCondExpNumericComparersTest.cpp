// WHERE comparisons of number and date columns with fixed values and with each other, which read the
// record buffers directly: the rows they pass through the statement interface, NULLs, the float and
// date tolerances, mirrored sides, NOT and NOT BETWEEN, and the values of another kind that the
// general comparison answers.

#include "SqlDataManipTestSupport.h"

#include <algorithm>

namespace qm::sqltest
{
namespace
{

class NumericWhereTest : public DataManipFixture
{
  protected:
    void AddToDictionary(TqmDataDictionary& aDict) override
    {
        aDict.FieldsDescriptor()->AddField(u"x", u"", qmtDouble, 0, 0, false);
    }
    void SetUp() override
    {
        DataManipFixture::SetUp();
        BuildT(u"r");
        // Row 4's x is 0.05 within the float tolerance, yet above it.
        const TRun run =
            Exec(u"INSERT INTO t (a, b, x, d) VALUES "
                 u"(1, 5, 0.05, DATE '1994-01-01'), (2, NULL, NULL, NULL), "
                 u"(3, -7, 0.07, DATE '1995-06-30'), (4, 24, 0.0500000000001, DATE '1994-12-31'), "
                 u"(5, 5, 1e300, DATE '1850-03-01')");
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    }
    // The a of the rows of t the condition passes, in order.
    std::u16string Passed(const std::u16string& aCondition)
    {
        const TRun run = Exec(u"INSERT INTO r (a) SELECT a FROM t WHERE " + aCondition);
        EXPECT_EQ(run.Code, 0u) << Utf16ToUtf8(aCondition) << ": " << Utf16ToUtf8(run.Message);
        std::u16string rows = Rows(u"a", u"r");
        EXPECT_EQ(Exec(u"DELETE FROM r").Code, 0u);
        std::vector<std::u16string> values;
        for (size_t start = 0; start < rows.size();)
        {
            const size_t end = std::min(rows.find(u';', start), rows.size());
            values.push_back(rows.substr(start, end - start));
            start = end + 1;
        }
        std::sort(values.begin(), values.end());
        std::u16string text;
        for (const std::u16string& value : values)
            text += (text.empty() ? u"" : u",") + value;
        return text;
    }
};

TEST_F(NumericWhereTest, ComparisonsPassTheRowsOfTheGeneralComparison)
{
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"b = 5", u"1,5"},
        {u"5 = b", u"1,5"},
        {u"b < 5", u"3"},
        {u"5 > b", u"3"},
        {u"b <> 5", u"3,4"},
        {u"b >= -7 AND b <= 5", u"1,3,5"},
        // NULL is not True, negated or not.
        {u"NOT (b >= 5)", u"3"},
        {u"NOT b = 5", u"3,4"},
        {u"x = 0.05", u"1,4"},
        {u"x <> 0.05", u"3,5"},
        {u"x > 0.05", u"3,4,5"},
        {u"0.05 < x", u"3,4,5"},
        {u"x BETWEEN 0.05 AND 0.07", u"1,3,4"},
        {u"x NOT BETWEEN 0.05 AND 0.07", u"5"},
        {u"b BETWEEN 0 AND 24", u"1,4,5"},
        {u"b NOT BETWEEN 0 AND 24", u"3"},
        {u"d >= DATE '1994-01-01' AND d < DATE '1995-01-01'", u"1,4"},
        {u"d = DATE '1994-12-31'", u"4"},
        {u"DATE '1994-01-01' > d", u"5"},
        {u"d BETWEEN DATE '1850-03-01' AND DATE '1994-01-01'", u"1,5"},
        // Columns of one kind compared with each other.
        {u"b < a", u"3"},
        {u"b >= a", u"1,4,5"},
        {u"d = d", u"1,3,4,5"},
        // Values of another kind than the column: the general comparison.
        {u"b < 5.5", u"1,3,5"},
        {u"x > 1", u"5"},
    };
    for (const auto& [condition, passed] : cases)
        EXPECT_EQ(Utf16ToUtf8(Passed(condition)), Utf16ToUtf8(passed)) << Utf16ToUtf8(condition);
    // A prepared statement keeps its comparers across executions and rows that change between them.
    TqmSqlStatement* select =
        Prepared(u"INSERT INTO r (a) SELECT a FROM t WHERE x < 0.06 AND d > DATE '1994-06-01'");
    ASSERT_EQ(Run(select).Code, 0u);
    EXPECT_EQ(Utf16ToUtf8(Rows(u"a", u"r")), "4");
    ASSERT_EQ(Exec(u"DELETE FROM r").Code, 0u);
    ASSERT_EQ(Exec(u"UPDATE t SET x = 0.01, d = DATE '1999-01-01' WHERE a = 2").Code, 0u);
    ASSERT_EQ(Run(select).Code, 0u);
    EXPECT_EQ(Utf16ToUtf8(Rows(u"a", u"r")), "2;4");
}

} // namespace
} // namespace qm::sqltest
