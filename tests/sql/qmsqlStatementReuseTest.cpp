// One statement object used again: prepared with another text, or executed again with new
// parameters. Nothing the earlier text or values left behind reaches the next run.

#include "SqlScriptTestSupport.h"

#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace qm::sqltest
{
namespace
{

// t holds the rows a = 1, 2, 3, 4 with b = 10, 20, NULL, 40 (descending index) and name = 'ab', 'AB',
// NULL, 'xyz' (text index).
class StatementReuseTest : public ScriptFixture
{
  protected:
    void AddToDictionary(TqmDataDictionary& aDictionary) override
    {
        TqmMainIndicesDescriptor* indices = aDictionary.EnsureIndicesDescriptor();
        TqmIndexDescriptor* down =
            indices->AddIndex(u"ByBDown", 0, idAll, u"", TqmCompKeyDescriptor::StaticClass());
        static_cast<TqmCompKeyDescriptor*>(down->KeyDescriptor())->Add(2)->SetAscend(false);
        TqmIndexDescriptor* names =
            indices->AddIndex(u"ByName", 0, idAll, u"", TqmCompKeyDescriptor::StaticClass());
        static_cast<TqmCompKeyDescriptor*>(names->KeyDescriptor())
            ->Add(3, TqmTextKeyFieldDescriptor::StaticClass());
    }
    void SetUp() override
    {
        ScriptFixture::SetUp();
        ASSERT_EQ(Exec(u"INSERT INTO t (a, b, name) VALUES (1, 10, 'ab'), (2, 20, 'AB'), (3, NULL, NULL), "
                       u"(4, 40, 'xyz')")
                      .Code,
                  0u);
    }
    TScriptResult Prepare(TqmSqlStatement* aStatement, const std::u16string& aText)
    {
        if (uint32_t code = aStatement->Prepare(stQuery, aText, nullptr))
            return {code, Plain(test::LastMessage()), u"", ""};
        return RunOn(aStatement);
    }
    TScriptResult RunWith(TqmSqlStatement* aStatement, int32_t aValue)
    {
        return RunWith(aStatement, Param(qmtInt32, Variant(aValue)));
    }
    TScriptResult RunWith(TqmSqlStatement* aStatement, const TqmSqlParamDesc& aParam)
    {
        TqmSqlParamList params{aParam};
        if (uint32_t code = aStatement->SetParams(params, nullptr))
            return {code, Plain(test::LastMessage()), u"", ""};
        return RunOn(aStatement);
    }
};

// The locals of a script belong to its text: the next text's runs know only their own.
TEST_F(StatementReuseTest, APreparedAgainStatementRunsWithTheLocalsOfItsNewText)
{
    TqmSqlStatement* statement = NewStatement();
    fStatements.emplace_back(statement, [](TqmSqlStatement* aStatement) { aStatement->Close(); });
    struct Case
    {
        const char16_t* Text;
        const char16_t* Rows;
    };
    const Case cases[] = {
        {u"DECLARE x INTEGER DEFAULT 5; SELECT x FROM t WHERE a = 1", u"5"},
        {u"DECLARE y VARCHAR(3) DEFAULT 'abc'; DECLARE z INTEGER DEFAULT 7; SELECT y, z FROM t WHERE a = 2",
         u"abc,7"},
        {u"SELECT a FROM t WHERE a = 3", u"3"},
        {u"DECLARE x INTEGER DEFAULT 8; SET x = x + 1; SELECT x FROM t WHERE a = 1", u"9"},
        // Locals without a default start NULL on every run, whatever the last run left in them.
        {u"DECLARE n INTEGER; DECLARE s VARCHAR(5); SET n = COALESCE(n, 0) + 1; "
         u"SET s = COALESCE(s, '') || 'z'; SELECT n, s FROM t WHERE a = 1",
         u"1,z"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Text));
        TScriptResult first = Prepare(statement, c.Text);
        ASSERT_EQ(first.Code, 0u) << Utf16ToUtf8(first.Message);
        EXPECT_EQ(first.Rows, c.Rows);
        // A second run starts from the defaults again.
        TScriptResult second = RunOn(statement);
        ASSERT_EQ(second.Code, 0u) << Utf16ToUtf8(second.Message);
        EXPECT_EQ(second.Rows, c.Rows);
    }
}

// New parameter values reach the statements nested at every depth, whose results computed for the
// old values are never reused.
TEST_F(StatementReuseTest, NewParametersReachEveryNestedStatement)
{
    struct Case
    {
        const char16_t* Text;
        std::vector<std::pair<int32_t, const char16_t*>> Runs;
    };
    const Case cases[] = {
        {u"SELECT a FROM t WHERE a = :p", {{2, u"2"}, {4, u"4"}, {9, u""}, {1, u"1"}}},
        {u"SELECT a FROM t WHERE a IN (SELECT x.a FROM t x WHERE x.b > :p) ORDER BY a",
         {{15, u"2;4"}, {30, u"4"}, {50, u""}, {0, u"1;2;4"}}},
        {u"SELECT a FROM t WHERE a IN (SELECT x.a FROM t x WHERE x.a IN "
         u"(SELECT y.a FROM t y WHERE y.b < :p)) ORDER BY a",
         {{15, u"1"}, {45, u"1;2;4"}, {0, u""}, {25, u"1;2"}}},
        {u"SELECT a, (SELECT COUNT(*) FROM t x WHERE x.b >= :p) FROM t WHERE a = 1",
         {{20, u"1,2"}, {0, u"1,3"}, {50, u"1,0"}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Text));
        TqmSqlStatement* statement = Prepared(c.Text);
        for (const auto& [value, rows] : c.Runs)
        {
            TScriptResult run = RunWith(statement, value);
            ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
            EXPECT_EQ(run.Rows, rows) << "with " << value;
        }
    }
}

// A statement reading by key, run again and again with values that fit the key, that do not (a
// fraction, beyond the key type's range, longer than the field) and NULL, answers each run as the
// same statement prepared afresh without indexes does.
TEST_F(StatementReuseTest, RepeatedKeyLookupsReturnTheRowsOfAPlainRun)
{
    const Variant null = Variant::Null();
    const std::vector<TqmSqlParamDesc> numbers = {
        Param(qmtInt32, Variant(int32_t(20))),
        Param(qmtDouble, Variant(19.5)),
        Param(qmtInt64, Variant(int64_t(5000000000))),
        Param(qmtInt32, Variant(int32_t(40))),
        Param(qmtInt32, null),
        Param(qmtDouble, Variant(20.0)),
        Param(qmtInt64, Variant(int64_t(-5000000000))),
        Param(qmtInt32, Variant(int32_t(10))),
    };
    const std::vector<TqmSqlParamDesc> texts = {
        Param(qmtWideString, Variant(std::u16string(u"AB"))),
        Param(qmtWideString, Variant(std::u16string(u"xyz") + std::u16string(30, u'z'))),
        Param(qmtWideString, null),
        Param(qmtWideString, Variant(std::u16string(u"xyz"))),
        Param(qmtWideString, Variant(std::u16string(u"ab"))),
    };
    struct Case
    {
        const char16_t* Text;
        const std::vector<TqmSqlParamDesc>& Values;
    };
    const Case cases[] = {
        {u"SELECT a FROM t WHERE b = :p", numbers},
        {u"SELECT a FROM t WHERE b <= :p ORDER BY a", numbers},
        {u"SELECT a FROM t WHERE b > :p ORDER BY a", numbers},
        {u"SELECT a, b FROM t WHERE a = :p", numbers},
        {u"SELECT a FROM t WHERE name = :p ORDER BY a", texts},
        {u"SELECT a FROM t WHERE name < :p ORDER BY a", texts},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Text));
        TqmSqlStatement* statement = Prepared(c.Text);
        for (size_t i = 0; i < c.Values.size(); ++i)
        {
            TScriptResult run = RunWith(statement, c.Values[i]);
            TqmSqlStatement* plain = Prepared(u"#I-\r\n" + std::u16string(c.Text));
            TScriptResult expected = RunWith(plain, c.Values[i]);
            ASSERT_EQ(expected.Code, 0u) << Utf16ToUtf8(expected.Message);
            ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
            EXPECT_EQ(run.Rows, expected.Rows) << "value " << i;
        }
    }
}

// Unnamed values are named by their position, however many digits it takes, on every new set; a given
// name stays.
TEST_F(StatementReuseTest, UnnamedParametersAreNamedByTheirPosition)
{
    std::u16string text = u"SELECT a FROM t WHERE a IN (0";
    for (int32_t i = 1; i <= 12; ++i)
        text += u", :p" + IntToStr(i);
    TqmSqlStatement* statement = Prepared(text + u")");
    for (int32_t run = 0; run < 2; ++run)
    {
        TqmSqlParamList params;
        for (int32_t i = 1; i <= 12; ++i)
            params.push_back(Param(qmtInt32, Variant(i + run)));
        params[10].piParamName = u"given";
        ASSERT_EQ(statement->SetParams(params, nullptr), 0u) << Utf16ToUtf8(test::LastMessage());
        const struct
        {
            size_t Index;
            const char16_t* Name;
        } cases[] = {{0, u":1"}, {8, u":9"}, {9, u":10"}, {10, u"given"}, {11, u":12"}};
        for (const auto& c : cases)
            EXPECT_EQ(params[c.Index].piParamName, c.Name) << "run " << run << ", value " << c.Index;
        EXPECT_EQ(RunOn(statement).Rows, run == 0 ? u"1;2;3;4" : u"2;3;4");
    }
}

// A parameter whose type changes from run to run: each run takes the value and the type the parameter
// has now (never the type of an earlier run), in the select list, in expressions, in key lookups and
// key ranges, as the same text prepared afresh does.
TEST_F(StatementReuseTest, EachRunTakesTheTypeItsParameterHasNow)
{
    struct Step
    {
        TqmSqlParamDesc Value;
        const char16_t* Rows;
    };
    struct Case
    {
        const char16_t* Text;
        std::vector<Step> Steps;
    };
    const Case cases[] = {
        {u"SELECT :p, a FROM t WHERE a = 1",
         {{Int(1), u"1,1"},
          {Txt(u"abc"), u"abc,1"},
          {Dbl(2.5), u"2.5,1"},
          {Int(7), u"7,1"},
          {NullOf(qmtWideString), u"null,1"},
          {Txt(u"a longer text"), u"a longer text,1"},
          {NullOf(qmtInt32), u"null,1"},
          {Dbl(-0.25), u"-0.25,1"},
          {Txt(u"x"), u"x,1"},
          {Int(9), u"9,1"}}},
        {u"SELECT a + :p FROM t WHERE a = 2", {{Int(1), u"3"}, {Dbl(0.5), u"2.5"}, {Int(-2), u"0"}}},
        // The ends of the 32-bit range, and a wider integer between them.
        {u"SELECT :p FROM t WHERE a = 1",
         {{Int(INT32_MIN), u"-2147483648"},
          {Big(int64_t(INT32_MAX) + 1), u"2147483648"},
          {Int(INT32_MAX), u"2147483647"},
          {Small(-7), u"-7"},
          {Int(-1), u"-1"}}},
        // b has an index (descending); rows b = 10, 20, NULL, 40.
        {u"SELECT a FROM t WHERE b = :p",
         {{Int(20), u"2"},
          {Dbl(20.5), u""},
          {Dbl(40.0), u"4"},
          {Int(10), u"1"},
          {NullOf(qmtInt32), u""},
          {Dbl(10.0), u"1"},
          {NullOf(qmtDouble), u""},
          {Int(40), u"4"}}},
        {u"SELECT a FROM t WHERE b < :p ORDER BY a",
         {{Int(20), u"1"},
          {Dbl(20.5), u"1;2"},
          {Int(11), u"1"},
          {Dbl(10.5), u"1"},
          {Int(10), u""},
          {NullOf(qmtDouble), u""},
          {Dbl(40.5), u"1;2;4"},
          {Int(41), u"1;2;4"}}},
        {u"SELECT a FROM t WHERE a = :p",
         {{Int(3), u"3"}, {Dbl(2.5), u""}, {Dbl(4.0), u"4"}, {Int(1), u"1"}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Text));
        TqmSqlStatement* statement = Prepared(c.Text);
        for (size_t i = 0; i < c.Steps.size(); ++i)
        {
            const Step& step = c.Steps[i];
            TScriptResult run = RunWith(statement, step.Value);
            EXPECT_EQ(run.Code, 0u) << "run " << i << ": " << Utf16ToUtf8(run.Message);
            EXPECT_EQ(run.Rows, step.Rows) << "run " << i;
            TScriptResult fresh = RunWith(Prepared(c.Text), step.Value);
            EXPECT_EQ(fresh.Code, 0u) << "run " << i << ": " << Utf16ToUtf8(fresh.Message);
            EXPECT_EQ(fresh.Rows, step.Rows) << "run " << i << " of a new statement";
        }
    }
}

// The values an INSERT or UPDATE stores, and a parameter used by two statements of a script, are those
// of the run: a fraction after an integer is stored whole, a text after a NULL of another type too.
TEST_F(StatementReuseTest, StoredValuesTakeTheTypeTheirParameterHasNow)
{
    TqmSqlStatement* insert = Prepared(u"INSERT INTO t (a, name, amount) VALUES (:a, :n, :m)");
    const std::vector<TqmSqlParamList> inserts = {
        {Int(10), Txt(u"abc"), Int(5)},
        {Int(11), NullOf(qmtInt32), Dbl(2.5)},
        {Int(12), Txt(u"xyz"), NullOf(qmtWideString)},
        {Int(13), Txt(u"q"), Int(7)},
        {Int(14), NullOf(qmtWideString), Dbl(-0.125)},
    };
    for (const TqmSqlParamList& values : inserts)
    {
        TRun run = Run(insert, values);
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
        EXPECT_EQ(run.RowsAffected, 1);
    }
    TqmSqlStatement* update = Prepared(u"UPDATE t SET amount = :m WHERE a = :a");
    for (const TqmSqlParamList& values : std::vector<TqmSqlParamList>{
             {Int(3), Int(1)}, {Dbl(0.5), Int(2)}, {NullOf(qmtWideString), Int(10)}, {Int(9), Dbl(4.0)}})
    {
        TRun run = Run(update, values);
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
        EXPECT_EQ(run.RowsAffected, 1);
    }
    EXPECT_EQ(Rows(u"SELECT a, name, amount FROM t ORDER BY a"),
              u"1,ab,3;2,AB,0.5;3,null,null;4,xyz,9;10,abc,null;11,null,2.5;"
              u"12,xyz,null;13,q,7;14,null,-0.125");

    TqmSqlStatement* script =
        Prepared(u"UPDATE t SET amount = :m WHERE a = 1; SELECT amount, :q FROM t WHERE a = 1");
    const struct
    {
        TqmSqlParamList Values;
        const char16_t* Rows;
    } runs[] = {
        {{Int(6), Int(1)}, u"6,1"},
        {{Dbl(6.75), Txt(u"six")}, u"6.75,six"},
        {{NullOf(qmtInt32), Dbl(1.5)}, u"null,1.5"},
        {{Int(2), NullOf(qmtWideString)}, u"2,null"},
    };
    for (const auto& step : runs)
    {
        TqmSqlParamList values = step.Values;
        ASSERT_EQ(script->SetParams(values, nullptr), 0u) << Utf16ToUtf8(test::LastMessage());
        TScriptResult run = RunOn(script);
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
        EXPECT_EQ(run.Rows, step.Rows);
    }
}

// Runs of one type in a row, NULLs of that type and type changes between them: every run answers as
// the same text prepared afresh does, in the select list and in key lookups (the integer key a, the
// descending key b, a signed parameter), also once the statement was prepared again with its text.
TEST_F(StatementReuseTest, RunsOfOneTypeAnswerAsAFreshStatement)
{
    const std::vector<uint8_t> bytes{1, 2, 3, 250};
    const std::vector<TqmSqlParamDesc> anyType = {
        Int(1),
        Int(2),
        NullOf(qmtInt32),
        Int(-3),
        Small(4),
        Small(-5),
        NullOf(qmtInt16),
        Big(int64_t(INT32_MAX) + 6),
        Big(7),
        Dbl(8.5),
        NullOf(qmtDouble),
        Dbl(-9.25),
        Txt(u"a text longer than the short buffer"),
        Txt(u"x"),
        NullOf(qmtWideString),
        Txt(u"yz"),
        Param(qmtBoolean, Variant(true)),
        Param(qmtBoolean, Variant(false)),
        Param(qmtDate, Variant::FromDate(45000)),
        Param(qmtDate, Variant::FromDate(45001)),
        NullOf(qmtDate),
        Int(10),
    };
    // A BLOB reads as NULL in the rows: its presence is asked.
    const std::vector<TqmSqlParamDesc> blobs = {
        Param(qmtBlob, Variant(bytes)), NullOf(qmtBlob), Param(qmtBlob, Variant(std::vector<uint8_t>{9})),
        Param(qmtBlob, Variant(bytes)), Int(5),          NullOf(qmtBlob),
    };
    // a = 1..4 and b = 10, 20, NULL, 40.
    const std::vector<TqmSqlParamDesc> keys = {
        Int(2),  Int(4),  NullOf(qmtInt32), Int(1),   Int(9),   Int(-1),  Big(int64_t(5000000000)),
        Big(3),  Big(2),  Small(4),         Small(1), Dbl(3.0), Dbl(2.5), Int(3),
        Int(10), Int(40), NullOf(qmtInt32), Int(20),  Int(2),
    };
    struct Case
    {
        const char16_t* Text;
        const std::vector<TqmSqlParamDesc>& Values;
        // Each value's rows differ from the last value's.
        bool Distinct;
    };
    const Case cases[] = {
        {u"SELECT :p, a FROM t WHERE a = 1", anyType, true},
        {u"SELECT a FROM t WHERE a = 1 AND :p IS NOT NULL", blobs, false},
        {u"SELECT a, b FROM t WHERE a = :p", keys, false},
        {u"SELECT a FROM t WHERE a = -:p", keys, false},
        {u"SELECT a FROM t WHERE b = :p", keys, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Text));
        TqmSqlStatement* statement = Prepared(c.Text);
        for (int32_t round = 0; round < 2; ++round)
        {
            if (round == 1)
            {
                ASSERT_EQ(statement->Prepare(stQuery, c.Text, nullptr), 0u)
                    << Utf16ToUtf8(test::LastMessage());
            }
            std::u16string previous = u"(none)";
            for (size_t i = 0; i < c.Values.size(); ++i)
            {
                TScriptResult run = RunWith(statement, c.Values[i]);
                TScriptResult fresh = RunWith(Prepared(c.Text), c.Values[i]);
                ASSERT_EQ(fresh.Code, 0u) << "value " << i << ": " << Utf16ToUtf8(fresh.Message);
                ASSERT_EQ(run.Code, 0u) << "value " << i << ": " << Utf16ToUtf8(run.Message);
                EXPECT_EQ(run.Rows, fresh.Rows) << "value " << i << ", round " << round;
                if (c.Distinct)
                {
                    EXPECT_NE(run.Rows, previous) << "value " << i;
                }
                previous = run.Rows;
            }
        }
    }
}

// A run that gives only some of the parameters keeps the others' values, also when the text is prepared
// again for a new type.
TEST_F(StatementReuseTest, ParametersNotGivenAgainKeepTheirValuesAcrossATypeChange)
{
    TqmSqlStatement* statement = Prepared(u"SELECT :p, :q FROM t WHERE a = 1");
    TqmSqlParamList both{Int(1), Txt(u"kept")};
    ASSERT_EQ(statement->SetParams(both, nullptr), 0u);
    TScriptResult first = RunOn(statement);
    ASSERT_EQ(first.Code, 0u) << Utf16ToUtf8(first.Message);
    EXPECT_EQ(first.Rows, u"1,kept");
    TqmSqlParamList one{Dbl(1.5)};
    ASSERT_EQ(statement->SetParams(one, nullptr), 0u);
    TScriptResult second = RunOn(statement);
    ASSERT_EQ(second.Code, 0u) << Utf16ToUtf8(second.Message);
    EXPECT_EQ(second.Rows, u"1.5,kept");
}

} // namespace
} // namespace qm::sqltest
