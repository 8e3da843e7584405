// Key lookups of one prepared statement run again and again with new values: an equality of an indexed
// integer column with a parameter, a constant or an expression of them returns, run after run, the rows
// the same text returns with the optimizer off, whatever the value's type (integers of every width,
// beyond the column's range, fractions, texts, NULL) and whatever changed between runs (the index
// dropped or made descending, the column's type).

#include "SqlScriptTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qm::sqltest
{
namespace
{

// p holds, per integer width, the boundaries of the width, small numbers (7 twice) and a NULL.
class RowRangeProbeTest : public ScriptFixture
{
  protected:
    void SetUp() override
    {
        ScriptFixture::SetUp();
        ASSERT_EQ(
            Exec(u"CREATE TABLE p (n INTEGER, y BYTE, s SMALLINT, i INTEGER, l BIGINT, name VARCHAR(8)); "
                 u"CREATE INDEX py ON p (y); CREATE INDEX ps ON p (s DESC); "
                 u"CREATE INDEX pi ON p (i, name); CREATE INDEX pl ON p (l DESC)")
                .Code,
            0u)
            << Utf16ToUtf8(Plain(test::LastMessage()));
        ASSERT_EQ(Exec(u"INSERT INTO p (n, y, s, i, l, name) VALUES "
                       u"(1, 0, -32768, -2147483648, -9223372036854775807 - 1, 'min'), "
                       u"(2, 255, 32767, 2147483647, 9223372036854775807, 'max'), "
                       u"(3, 7, 7, 7, 7, 'seven'), (4, 7, 7, 7, 7, 'again'), "
                       u"(5, 8, -1, -1, -1, 'minus'), (6, NULL, NULL, NULL, NULL, 'none'), "
                       u"(7, 1, 0, 0, 0, 'zero')")
                      .Code,
                  0u)
            << Utf16ToUtf8(Plain(test::LastMessage()));
    }
    TScriptResult RunWith(TqmSqlStatement* aStatement, const TqmSqlParamDesc& aParam)
    {
        TqmSqlParamList params{aParam};
        if (uint32_t code = aStatement->SetParams(params, nullptr))
            return {code, Plain(test::LastMessage()), u"", ""};
        return RunOn(aStatement);
    }
    // A run of aStatement with aParam answers as the text run with the optimizer off (a text compared
    // with a number fails in both).
    void ExpectPlainRows(TqmSqlStatement* aStatement, const std::u16string& aText,
                         const TqmSqlParamDesc& aParam, size_t aRun)
    {
        const TScriptResult run = RunWith(aStatement, aParam);
        const TScriptResult plain = RunWith(Prepared(u"#I-\r\n" + aText), aParam);
        EXPECT_EQ(run.Code, plain.Code)
            << "run " << aRun << ": " << Utf16ToUtf8(run.Message) << " / " << Utf16ToUtf8(plain.Message);
        EXPECT_EQ(run.Rows, plain.Rows) << "run " << aRun;
    }
};

// The values come in an order that has every kind follow every other: an integer the key holds after
// one it cannot hold, a fraction (the widened key reads the rows of its neighbours, which the test
// must drop) after an exact integer, NULL and text in between.
TEST_F(RowRangeProbeTest, EachRunReturnsTheRowsOfAPlainRun)
{
    const std::vector<TqmSqlParamDesc> values = {
        Int(7),
        Dbl(7.5),
        Int(7),
        Big(int64_t(1) << 40),
        Int(-1),
        NullOf(qmtInt32),
        Small(7),
        Big(-9223372036854775807LL - 1),
        Big(9223372036854775807LL),
        Int(255),
        Int(256),
        Int(-32768),
        Int(-32769),
        Txt(u"7"),
        Int(0),
        Dbl(-1.0),
        Big(2147483648LL),
        Int(2147483647),
        NullOf(qmtDouble),
        Dbl(1e30),
        Int(8),
    };
    const char16_t* texts[] = {
        u"SELECT n, name FROM p WHERE y = :p ORDER BY n",
        u"SELECT n, name FROM p WHERE s = :p ORDER BY n",
        u"SELECT n, name FROM p WHERE i = :p ORDER BY n",
        u"SELECT n, name FROM p WHERE l = :p ORDER BY n",
        // Not indexed: the rows come from a plain read.
        u"SELECT n, name FROM p WHERE n = :p ORDER BY n",
        // The key's second column stays open; then a second factor on the same row.
        u"SELECT n FROM p WHERE i = :p AND name > 'b' ORDER BY n",
        // The value of an expression, and one taken from the other side of the equality.
        u"SELECT n FROM p WHERE s = :p - 0 ORDER BY n",
        u"SELECT n FROM p WHERE :p = l ORDER BY n",
        // The factor tested on a row the key gave: NOT turns it around.
        u"SELECT n FROM p WHERE NOT (i = :p) ORDER BY n",
    };
    for (const char16_t* text : texts)
    {
        SCOPED_TRACE(Utf16ToUtf8(text));
        TqmSqlStatement* statement = Prepared(text);
        for (size_t i = 0; i < values.size(); ++i)
            ExpectPlainRows(statement, text, values[i], i);
    }
}

// Constants take the same way as parameters: each equality returns its rows, run twice.
TEST_F(RowRangeProbeTest, ConstantValuesReturnTheRowsOfAPlainRun)
{
    const struct
    {
        const char16_t* Text;
        const char16_t* Rows;
    } cases[] = {
        {u"SELECT n FROM p WHERE y = 7 ORDER BY n", u"3;4"},
        {u"SELECT n FROM p WHERE y = 256", u""},
        {u"SELECT n FROM p WHERE y = -1", u""},
        {u"SELECT n FROM p WHERE s = -32768", u"1"},
        {u"SELECT n FROM p WHERE s = 32768", u""},
        {u"SELECT n FROM p WHERE i = 2147483647", u"2"},
        {u"SELECT n FROM p WHERE l = -9223372036854775807 - 1", u"1"},
        {u"SELECT n FROM p WHERE l = 3 + 4 ORDER BY n", u"3;4"},
        {u"SELECT n FROM p WHERE i = 7.0 ORDER BY n", u"3;4"},
        {u"SELECT n FROM p WHERE i = 6.5", u""},
        {u"SELECT n FROM p WHERE i = NULLIF(7, 7)", u""},
        {u"SELECT n FROM p WHERE s = (SELECT MAX(y) FROM p WHERE y < 10) ORDER BY n", u""},
        {u"SELECT n FROM p WHERE s = (SELECT MIN(y) FROM p) ORDER BY n", u"7"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Text));
        const std::u16string plain = Rows(u"#I-\r\n" + std::u16string(c.Text));
        EXPECT_EQ(plain, c.Rows);
        TqmSqlStatement* statement = Prepared(c.Text);
        for (int32_t run = 0; run < 2; ++run)
        {
            const TScriptResult result = RunOn(statement);
            EXPECT_EQ(result.Code, 0u) << Utf16ToUtf8(result.Message);
            EXPECT_EQ(result.Rows, c.Rows) << "run " << run;
        }
    }
}

// A parameter read alone (as the key's value, under a sign, as a column of the result) gives each run
// its new value, and the integer columns read back whole at the ends of their ranges.
TEST_F(RowRangeProbeTest, EachRunReadsItsOwnValue)
{
    const struct
    {
        const char16_t* Text;
        std::vector<std::pair<TqmSqlParamDesc, const char16_t*>> Runs;
    } cases[] = {
        {u"SELECT n FROM p WHERE i = -:p ORDER BY n",
         {{Int(-7), u"3;4"}, {Int(1), u"5"}, {Int(0), u"7"}, {Int(7), u""}, {Int(-7), u"3;4"}}},
        {u"SELECT n, -:p FROM p WHERE n = 3", {{Big(7), u"3,-7"}, {Big(-1), u"3,1"}, {Int(0), u"3,0"}}},
        {u"SELECT n, i, l FROM p WHERE n = :p",
         {{Int(1), u"1,-2147483648,-9223372036854775808"},
          {Int(2), u"2,2147483647,9223372036854775807"},
          {Int(6), u"6,null,null"},
          {Int(5), u"5,-1,-1"}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Text));
        TqmSqlStatement* statement = Prepared(c.Text);
        for (size_t run = 0; run < c.Runs.size(); ++run)
        {
            const TScriptResult result = RunWith(statement, c.Runs[run].first);
            EXPECT_EQ(result.Code, 0u) << Utf16ToUtf8(result.Message);
            EXPECT_EQ(result.Rows, c.Runs[run].second) << "run " << run;
        }
    }
}

// What changed between two runs of one statement is seen by the next run: an index dropped, made
// again descending, over another column first, the column's type changed.
TEST_F(RowRangeProbeTest, ChangesBetweenRunsReachTheNextRun)
{
    const std::u16string text = u"SELECT n, name FROM p WHERE i = :p ORDER BY n";
    TqmSqlStatement* statement = Prepared(text);
    const struct
    {
        const char* Label;
        const char16_t* Change;
        bool Nulls = true;
    } steps[] = {
        {"first runs", nullptr},
        {"index dropped", u"DROP INDEX p.pi"},
        {"index made again descending", u"CREATE INDEX pi ON p (i DESC)"},
        {"index over another column first", u"DROP INDEX p.pi; CREATE INDEX pi ON p (name, i)"},
        {"index on the column alone", u"DROP INDEX p.pi; CREATE INDEX pi ON p (i)"},
        {"column made SMALLINT",
         u"DELETE FROM p WHERE n <= 2; ALTER TABLE p ALTER i CAST AS SMALLINT IGNORE"},
        // A NULL number against the text column is refused by a new statement but not by this one (whose
        // parameter kept its earlier type): a difference of the type check, not of the key lookup.
        {"column made text", u"ALTER TABLE p ALTER i CAST AS VARCHAR(12) IGNORE", false},
        {"column made BIGINT", u"ALTER TABLE p ALTER i CAST AS BIGINT IGNORE"},
        // A key beyond the column's earlier types is looked up, not refused by their range.
        {"value beyond the earlier types", u"UPDATE p SET i = 5000000000 WHERE n = 7"},
        {"rows changed", u"UPDATE p SET i = 7 WHERE n = 5; DELETE FROM p WHERE n = 3"},
    };
    const std::vector<TqmSqlParamDesc> values = {Int(7),     Dbl(7.5),  Int(-1), NullOf(qmtInt32),
                                                 Int(40000), Txt(u"7"), Int(7),  Big(5000000000)};
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.Label);
        if (step.Change)
        {
            ASSERT_EQ(Exec(step.Change).Code, 0u) << Utf16ToUtf8(Plain(test::LastMessage()));
        }
        for (size_t i = 0; i < values.size(); ++i)
            if (step.Nulls || !values[i].piData.empty()) ExpectPlainRows(statement, text, values[i], i);
    }
}

} // namespace
} // namespace qm::sqltest
