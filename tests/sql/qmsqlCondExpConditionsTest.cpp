// Conditions and predicates evaluated and rewritten: the truth tables of three-valued logic, IS,
// comparisons with their type rules, BETWEEN, IN lists, the rewrites to their fixed point (as text),
// their cost on long AND chains, the questions the optimizer asks, and the restrictions on CONTAINS.

#include "SqlEvalTestSupport.h"

#include "platform/WideStrings.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpPredicates.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qm::sqltest
{
namespace
{

class SqlConditionTest : public SqlEvalTest
{
  protected:
    void SetUp() override
    {
        SqlEvalTest::SetUp();
        Harness->External.push_back({u"bt", qmtBoolean, Variant(true)});
        Harness->External.push_back({u"bf", qmtBoolean, Variant(false)});
        Harness->External.push_back({u"bu", qmtBoolean, Variant::Null()});
        Harness->External.push_back({u"fix", qmtNullString, Variant(u"ab   "), 5, 5});
        Harness->External.push_back({u"dt", qmtDate, Variant::FromDate(EncodeDate(2024, 1, 2))});
        Harness->External.push_back({u"ts", qmtDateTime, Variant::FromDate(EncodeDate(2024, 1, 2))});
    }

    // The WHERE condition of "SELECT * FROM t WHERE aCondition", simplified to its fixed point, as text.
    std::string Simplified(std::u16string_view aCondition, int* aSteps = nullptr)
    {
        TParsedScript script(u"SELECT * FROM t WHERE " + std::u16string(aCondition));
        if (!script.Block) return "error: parse: " + Utf16ToUtf8(script.Error);
        script.Block->SetOwnerStatement(&Harness->Statement);
        TqmSqlCondExp* where = Where(script);
        try
        {
            int steps = 0;
            while (where->Simplify(&Harness->Context()))
                if (++steps > 100000) return "error: no fixed point";
            if (aSteps) *aSteps = steps;
            return Utf16ToUtf8(where->ToString());
        }
        catch (const std::exception& error)
        {
            return "error: " + ErrorText(error);
        }
    }

    static TqmSqlCondExp* Where(TParsedScript& aScript)
    {
        TqmSqlCondExp* where = nullptr;
        aScript.Block->Traverse(
            [&](TqmSqlNode* aNode, void*)
            {
                if (auto* select = dynamic_cast<TqmSqlSELECT*>(aNode); select && !where)
                    where = select->FCondExpWhere;
            },
            nullptr, true);
        return where;
    }

    struct TGolden
    {
        const char16_t* Condition;
        const char* Simplified;
    };
    void ExpectSimplified(std::initializer_list<TGolden> aCases)
    {
        for (const TGolden& c : aCases)
            EXPECT_EQ(Simplified(c.Condition), c.Simplified) << Utf16ToUtf8(c.Condition);
    }
};

constexpr const char* cTrue = "True Boolean qmtBoolean";
constexpr const char* cFalse = "False Boolean qmtBoolean";
constexpr const char* cUnknown = "NULL Null qmtBoolean";

// AND, OR and NOT over TRUE, FALSE and UNKNOWN; a lone Boolean value is its own truth value.
TEST_F(SqlConditionTest, ThreeValuedTruthTables)
{
    const char16_t* names[] = {u"bt", u"bf", u"bu"};
    const char* values[] = {cTrue, cFalse, cUnknown};
    // Indexed by the two operands: 0 true, 1 false, 2 unknown.
    const int andTable[3][3] = {{0, 1, 2}, {1, 1, 1}, {2, 1, 2}};
    const int orTable[3][3] = {{0, 0, 0}, {0, 1, 2}, {0, 2, 2}};
    const int notTable[3] = {1, 0, 2};
    for (int a = 0; a < 3; ++a)
    {
        for (int b = 0; b < 3; ++b)
        {
            const std::u16string both = std::u16string(names[a]) + u" AND " + names[b];
            const std::u16string either = std::u16string(names[a]) + u" OR " + names[b];
            EXPECT_EQ(Harness->Outcome(u"(" + both + u")"), values[andTable[a][b]]) << Utf16ToUtf8(both);
            EXPECT_EQ(Harness->Outcome(u"(" + either + u")"), values[orTable[a][b]]) << Utf16ToUtf8(either);
        }
        const std::u16string negated = u"(NOT " + std::u16string(names[a]) + u")";
        EXPECT_EQ(Harness->Outcome(negated), values[notTable[a]]) << Utf16ToUtf8(negated);
    }
    ExpectOutcomes({
        {u"(bt AND bt AND bu)", cUnknown},
        {u"(bu AND bt AND bf)", cFalse},
        {u"(bf OR bu OR bt)", cTrue},
        {u"(bu OR bf AND bt)", cUnknown},
        {u"(NOT (bu OR bt))", cFalse},
        {u"(NOT (NOT bu))", cUnknown},
        // A lone value passes its own value through, not a truth value.
        {u"((i))", "42 Integer qmtInt32"},
    });
}

// The IS predicates never answer unknown.
TEST_F(SqlConditionTest, IsPredicates)
{
    const char16_t* names[] = {u"bt", u"bf", u"bu"};
    struct TForm
    {
        const char16_t* Text;
        bool Holds[3]; // for TRUE, FALSE, UNKNOWN
    };
    const TForm forms[] = {
        {u"IS NULL", {false, false, true}},    {u"IS NOT NULL", {true, true, false}},
        {u"IS TRUE", {true, false, false}},    {u"IS NOT TRUE", {false, true, true}},
        {u"IS FALSE", {false, true, false}},   {u"IS NOT FALSE", {true, false, true}},
        {u"IS UNKNOWN", {false, false, true}}, {u"IS NOT UNKNOWN", {true, true, false}},
    };
    for (const TForm& form : forms)
        for (int value = 0; value < 3; ++value)
        {
            const std::u16string text = u"(" + std::u16string(names[value]) + u" " + form.Text + u")";
            EXPECT_EQ(Harness->Outcome(text), form.Holds[value] ? cTrue : cFalse) << Utf16ToUtf8(text);
        }
    ExpectOutcomes({
        {u"(NULL IS NULL)", cTrue},
        {u"(NULL IS NOT TRUE)", cTrue},
        {u"(NULL IS UNKNOWN)", cTrue},
        {u"((1 = 1) IS TRUE)", cTrue},
        {u"((1 = 2) IS NOT TRUE)", cTrue},
        {u"((1 = 2) IS FALSE)", cTrue},
        {u"((nul = 1) IS UNKNOWN)", cTrue},
        {u"(i + nul IS NULL)", cTrue},
        {u"(s IS NOT NULL)", cTrue},
        {u"(5 IS UNKNOWN)", "error: EqmInternalSQLException: Type mismatch. IS UNKNOWN may only be used in "
                            "connection with Boolean expression"},
        {u"(5 IS TRUE)",
         "error: EqmInternalSQLException: Error in statement: Type mismatch (Boolean is not "
         "compatible with integer. Use NONSTRICTASSIGNMENT option for query if needed.) [ 5]"},
    });
}

// Comparisons: NULL on either side is unknown; the type pairs that compare, with the session options;
// padded texts; BETWEEN.
TEST_F(SqlConditionTest, ComparisonsAndBetween)
{
    ExpectOutcomes({
        {u"(5 = nul)", cUnknown},
        {u"(nul = 5)", cUnknown},
        {u"(nul < 5)", cUnknown},
        {u"(nul <> nul)", cUnknown},
        {u"(i = 42)", cTrue},
        {u"(i <> 42)", cFalse},
        {u"(i >= 42.0)", cTrue},
        {u"(d < 2.5000000001)", cTrue},
        {u"(d = 2.50000000000001)", cTrue},
        {u"('abc' < 'abd')", cTrue},
        {u"(s = 'abc')", cTrue},
        {u"(fix = 'ab')", cTrue},
        {u"('ab' = fix)", cTrue},
        // The second side is matched to the first side's type before the pair is checked.
        {u"(i = bt)",
         "error: EqmInternalSQLException: Error in statement: Type mismatch at line 1, pos 13 [ bt]"},
        {u"(i = 'a')",
         "error: EqmInternalSQLException: Error in statement: Type mismatch at line 1, pos 13 ['a']"},
        {u"(dt = ts)",
         "error: EqmInternalSQLException: Type mismatch (qmtDate <> qmtDateTime) when comparing  "
         "at line 1, pos 12 [ dt = ts]"},
        {u"(b = b)", cTrue},
        {u"(i BETWEEN 40 AND 42)", cTrue},
        {u"(i NOT BETWEEN 40 AND 42)", cFalse},
        {u"(3 NOT BETWEEN 1 AND 5)", cFalse},
        {u"(i BETWEEN 1 AND nul)", cUnknown},
        {u"(i BETWEEN nul AND 50)", cUnknown},
        {u"(nul BETWEEN 1 AND 5)", cUnknown},
        {u"(nul NOT BETWEEN 1 AND 5)", cUnknown},
        {u"(s BETWEEN 'a' AND 'b')", cTrue},
    });
    Harness->Proxy.SessionOptions[u"EXTENDED_DATETIME_COMPATIBLE"] = u"1";
    Harness->Proxy.SessionOptions[u"NONSTRICTASSIGNMENT"] = u"1";
    ExpectOutcomes({
        {u"(dt = ts)", cTrue},
        // TRUE meets an integer as 1.
        {u"(bt = 1)", cTrue},
        {u"(bt = 2)", cFalse},
    });
}

// The type pairs a comparison accepts, the first side's type against the second side's.
TEST_F(SqlConditionTest, ComparableTypePairs)
{
    struct TPair
    {
        TqmFieldType First, Second;
        bool Plain, NonStrict, ExtendedDates;
    };
    const TPair pairs[] = {
        {qmtInt32, qmtInt32, true, true, true},
        {qmtGuid, qmtGuid, true, true, true},
        {qmtInt32, qmtBoolean, true, true, true},
        {qmtWord32, qmtBoolean, true, true, true},
        {qmtAutoInc, qmtBoolean, false, false, false},
        {qmtDouble, qmtBoolean, false, false, false},
        {qmtBoolean, qmtInt32, false, true, false},
        {qmtBoolean, qmtFmtBCD, false, true, false},
        {qmtDouble, qmtCurrency, true, true, true},
        {qmtRecRev, qmtBCD, true, true, true},
        {qmtNullString, qmtInt32, false, false, false},
        {qmtDate, qmtDateTime, false, false, true},
        {qmtTime, qmtDate, false, false, true},
        {qmtDate, qmtInt32, false, false, false},
        {qmtBlob, qmtByteArray, true, true, true},
        {qmtBlobGraphic, qmtBlob, true, true, true},
        {qmtBlobMemo, qmtBlob, false, false, false},
        {qmtWideString, qmtChar, true, true, true},
        {qmtBlobWideMemo, qmtShortString, true, true, true},
        {qmtInterval, qmtDateTime, false, false, false},
        {qmtNullString, qmtGuid, false, false, false},
    };
    auto accepted = [&](const TPair& aPair)
    {
        try
        {
            CheckComparableTypes(nullptr, &Harness->Context(), aPair.First, aPair.Second, u"here");
            return true;
        }
        catch (const EqmInternalSQLException& error)
        {
            EXPECT_EQ(MessageText(error),
                      u"Type mismatch (" + std::u16string(qmFieldTypeSqlNames[aPair.First][0]) + u" <> " +
                          std::u16string(qmFieldTypeSqlNames[aPair.Second][0]) + u") when comparing here");
            return false;
        }
    };
    for (const TPair& pair : pairs)
        EXPECT_EQ(accepted(pair), pair.Plain) << int(pair.First) << " " << int(pair.Second);
    Harness->Proxy.SessionOptions[u"NONSTRICTASSIGNMENT"] = u"1";
    for (const TPair& pair : pairs)
        EXPECT_EQ(accepted(pair), pair.NonStrict) << int(pair.First) << " " << int(pair.Second);
    Harness->Proxy.SessionOptions.clear();
    Harness->Proxy.SessionOptions[u"EXTENDED_DATETIME_COMPATIBLE"] = u"1";
    for (const TPair& pair : pairs)
        EXPECT_EQ(accepted(pair), pair.ExtendedDates) << int(pair.First) << " " << int(pair.Second);
}

// IN over a value list: a NULL in the list, or a NULL value, makes a miss unknown.
TEST_F(SqlConditionTest, InValueLists)
{
    ExpectOutcomes({
        {u"(nul IN (1, 2))", cUnknown},
        {u"(nul NOT IN (1, 2))", cUnknown},
        {u"(1 IN (NULL, 1))", cTrue},
        {u"(3 IN (NULL, 1))", cUnknown},
        {u"(3 NOT IN (NULL, 1))", cUnknown},
        {u"(3 NOT IN (2, 1))", cTrue},
        {u"(2 IN (1, nul))", cUnknown},
        {u"(2 NOT IN (1, nul))", cUnknown},
        {u"(1 NOT IN (1, nul))", cFalse},
        {u"(i IN (41, 42, 43))", cTrue},
        {u"(i NOT IN (41, 42, 43))", cFalse},
        {u"(fix IN ('ab', 'cd'))", cTrue},
        {u"(s IN ('ABC'))", cFalse},
        {u"(i IN ('a', 'b'))",
         "error: EqmInternalSQLException: Type mismatch (qmtNullString <> qmtInt32) when "
         "comparing  at line 1, pos 8"},
    });
}

// The rewrites to their fixed point: duplicates, absorption, unwrapping and distribution of
// parenthesised conditions, BETWEEN, NOT before comparisons and lone values, transitive inference.
TEST_F(SqlConditionTest, SimplificationGoldens)
{
    ExpectSimplified({
        {u"a = 1 OR a = 1", " a = 1"},
        {u"a = 1 OR (a = 1 AND b = 2)", " a = 1"},
        {u"(a = 1 AND b = 2) OR a = 1", " a = 1"},
        {u"(a = 1 OR a = 2) AND b = 3", " a = 1 AND b = 3 OR a = 2 AND b = 3"},
        // Every inner term gets the other factors, in their order, whichever term is the last.
        {u"c = 3 AND (a = 1 OR a = 2 OR a = 4) AND d = 5",
         " a = 1 AND c = 3 AND d = 5 OR a = 2 AND c = 3 AND d = 5 OR a = 4 AND c = 3 AND d = 5"},
        {u"(a = 1 OR a = 2) AND (b = 3 OR b = 4)",
         " b = 3 AND a = 1 OR b = 4 AND a = 1 OR b = 3 AND a = 2 OR b = 4 AND a = 2"},
        {u"((a = 1))", " a = 1"},
        {u"((a = 1 OR b = 2))", " a = 1 OR b = 2"},
        {u"a = 1 AND (b = 2 AND c = 3)", " b = 2 AND c = 3 AND a = 1"},
        {u"a = 1 AND a = 1 AND b = 2 AND a = 1", " a = 1 AND b = 2"},
        {u"x BETWEEN 1 AND 5", " x >= 1 AND x <= 5"},
        {u"x NOT BETWEEN 1 AND 5", " x NOT BETWEEN  1 AND  5"},
        {u"NOT x NOT BETWEEN 1 AND 5", " x >= 1 AND x <= 5"},
        {u"NOT x BETWEEN 1 AND 5", " NOT x BETWEEN  1 AND  5"},
        {u"NOT a < 3", " a >= 3"},
        {u"NOT a <> 3 AND NOT b >= 4", " a = 3 AND b < 4"},
        {u"NOT (NOT a = 1)", " a = 1"},
        {u"NOT flag", " flag = FALSE"},
        {u"NOT (a = 1 OR b = 2)", " ( a = 1 OR b = 2) = FALSE"},
        {u"t1.a = t2.b AND t2.b = 5", " t1.a = t2.b AND t2.b = 5 AND t1.a = 5"},
        {u"t1.a = t2.b AND t2.b > 7", " t1.a = t2.b AND t2.b > 7 AND t1.a > 7"},
        {u"t1.a = t2.b AND 7 < t2.b", " t1.a = t2.b AND 7 < t2.b AND t1.a > 7"},
        // One step of the closure per pass; an equality the other way round is another factor.
        {u"t1.a = t2.b AND t2.b = t3.c AND t3.c = 1", " t1.a = t2.b AND t2.b = t3.c AND t3.c = 1 AND t1.a = "
                                                      "t3.c AND t2.b = 1 AND t3.c = t1.a AND t1.a = 1"},
        {u"a = b AND b = 5", " a = b AND b = 5"},
        {u"t1.a = t2.b AND t2.b <> 5", " t1.a = t2.b AND t2.b <> 5"},
        {u"t1.a = t2.b AND t2.b = 5 AND t1.a = 5", " t1.a = t2.b AND t2.b = 5 AND t1.a = 5"},
        // Columns named like functions: qualified they are related, unqualified they are not.
        {u"t1.upper = t2.b AND t2.b = 5", " t1.upper = t2.b AND t2.b = 5 AND t1.upper = 5"},
        {u"t1.a = upper AND upper = 5", " t1.a = upper AND upper = 5"},
        {u"t1.a = 5 AND t2.b < t1.c", " t1.a = 5 AND t2.b < t1.c"},
        // Strings tell terms and factors apart: only the same text is a duplicate, in short lists and
        // in lists too long to compare pair by pair; a U& string compares its text ignoring case.
        {u"a = 'x' AND b = 'x' AND a = 'x' AND a = 'X'", " a ='x' AND b ='x' AND a ='X'"},
        {u"a = 'p' OR a = 'q' OR a = 'r' OR a = 's' OR a = 't' OR a = 'u' OR a = 'v' OR a = 'w' OR a = 'p' "
         u"OR a = 'P'",
         " a ='p' OR a ='q' OR a ='r' OR a ='s' OR a ='t' OR a ='u' OR a ='v' OR a ='w' OR a ='P'"},
        {u"a = U&'p' OR a = 'q' OR a = 'r' OR a = 's' OR a = 't' OR a = 'u' OR a = 'v' OR a = 'w' OR "
         u"a = U&'P' OR a = 'p'",
         " a ='p' OR a ='q' OR a ='r' OR a ='s' OR a ='t' OR a ='u' OR a ='v' OR a ='w' OR a ='p'"},
    });
    // Beyond 30 OR terms nothing is rewritten, not even duplicates.
    std::u16string many = u"a = 1";
    for (int i = 0; i < 30; ++i)
        many += u" OR a = 1";
    EXPECT_EQ(
        Simplified(many), Utf16ToUtf8(u" " + many.substr(0, 1) + u" = 1") +
                              []
                              {
                                  std::string rest;
                                  for (int i = 0; i < 30; ++i)
                                      rest += " OR a = 1";
                                  return rest;
                              }());
}

// The questions of the optimizer: factors on one table only, constant filters, correlations.
TEST_F(SqlConditionTest, OptimizerQuestions)
{
    TParsedScript script(
        u"SELECT * FROM t1 x, t2 WHERE x.a = 1 AND x.b = t2.c AND t2.d LIKE 'ab%' AND x.e > ? "
        u"AND 5 < x.f AND NOT x.g = 2");
    ASSERT_TRUE(script.Block) << Utf16ToUtf8(script.Error);
    TqmSqlCondExp* where = Where(script);
    TqmSqlSELECT* select = dynamic_cast<TqmSqlSELECT*>(where->Parent());
    ASSERT_TRUE(select);
    auto texts = [](const std::vector<TqmSqlCondFactor*>& aFactors)
    {
        std::string text;
        for (TqmSqlCondFactor* factor : aFactors)
            text += Utf16ToUtf8(factor->ToString()) + ";";
        return text;
    };
    std::vector<TqmSqlCondFactor*> factors;
    EXPECT_TRUE(where->GetOneSidedFactors(select->FTableRefList->GetTableRef(0), factors));
    EXPECT_EQ(texts(factors), " x.a = 1; x.e > ? /* 0 */; 5 < x.f; NOT x.g = 2;");
    factors.clear();
    EXPECT_TRUE(where->GetOneSidedFactors(select->FTableRefList->GetTableRef(1), factors));
    EXPECT_EQ(texts(factors), " t2.d LIKE 'ab%';");
    factors.clear();
    EXPECT_FALSE(where->GetOneSidedFactors(u"t3", factors));
    TqmSqlCondTerm* term = where->GetCondTerm(0);
    EXPECT_TRUE(term->HasFiltersOn(u"X", factors));
    EXPECT_EQ(texts(factors), " x.a = 1; x.e > ? /* 0 */; 5 < x.f; NOT x.g = 2;");
    std::u16string column, correlated;
    EXPECT_TRUE(term->GetCondFactor(1)->IsCorrelationTo(u"t2", column, correlated));
    EXPECT_EQ(column, u"c");
    EXPECT_EQ(correlated, u"b");
    EXPECT_TRUE(term->GetCondFactor(1)->IsCorrelationTo(u"T2"));
    EXPECT_FALSE(term->GetCondFactor(0)->IsCorrelationTo(u"x"));
    EXPECT_TRUE(term->GetCondFactor(0)->IsNonNullFilterOn(u"x"));
    EXPECT_TRUE(term->GetCondFactor(0)->AlterTableRef(u"y", u"z"));
    EXPECT_EQ(Utf16ToUtf8(term->GetCondFactor(0)->ToString()), " y.z = 1");
}

// A long AND chain reaches its fixed point in a few calls, in time linear in its length.
TEST_F(SqlConditionTest, LongAndChainsSimplifyInFewSteps)
{
    auto chain = [](int aCount)
    {
        std::u16string text;
        for (int i = 0; i < aCount; ++i)
            text += (i ? u" AND " : u"") +
                    Format(u"c%d BETWEEN %d AND %d AND NOT d%d < 1 AND c%d BETWEEN %d AND %d",
                           {i, i, i + 1, i, i, i, i + 1});
        return text;
    };
    int steps = 0;
    const auto start = std::chrono::steady_clock::now();
    const std::string result = Simplified(chain(1000), &steps);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(steps, 2);
    EXPECT_EQ(std::count(result.begin(), result.end(), '>'), 2000); // c >= and d >=
    EXPECT_LT(seconds, 20.0) << "simplifying 3000 factors took " << seconds << " s";
    // Twice the chain takes as few passes and stays far below the time a cubic rewrite would need; no
    // comparison of two timings, which a loaded machine could upset.
    int steps2 = 0;
    const auto start2 = std::chrono::steady_clock::now();
    Simplified(chain(2000), &steps2);
    const double seconds2 = std::chrono::duration<double>(std::chrono::steady_clock::now() - start2).count();
    EXPECT_LE(steps2, 2);
    EXPECT_LT(seconds2, 40.0) << "simplifying 6000 factors took " << seconds2 << " s";
}

// CONTAINS may stand only once per table expression, only in an AND position, never negated or ORed;
// evaluated outside the row builder's full-text search it is refused.
TEST_F(SqlConditionTest, ContainsRestrictions)
{
    const char* negated = "error: EqmInternalSQLException: Negating the result of a CONTAINS phrases is "
                          "currently not supported";
    ExpectSimplified({
        {u"NOT CONTAINS(ix, 'a')", negated},
        {u"CONTAINS(ix, 'a') AND CONTAINS(ix, 'b')", "error: EqmInternalSQLException: Multiple CONTAINS "
                                                     "phrases in a single table expression are currently "
                                                     "not supported"},
        {u"CONTAINS(ix, 'a') OR a = 1", "error: EqmInternalSQLException: Combining the result of a CONTAINS "
                                        "phrases using OR is currently not "
                                        "supported"},
        {u"a = 1 OR b = 2 AND CONTAINS(ix, 'a')", "error: EqmInternalSQLException: Combining the result of a "
                                                  "CONTAINS phrases using OR is currently not "
                                                  "supported"},
        {u"NOT (CONTAINS(ix, 'a'))", negated},
        // A condition holding CONTAINS is left as it is.
        {u"CONTAINS(ix, 'a' AND STARTS WITH 'b') AND a = 1 AND a = 1",
         "CONTAINS(ix, 'a'AND  STARTS WITH 'b') AND a = 1 AND a = 1"},
    });

    TParsedScript script(u"SELECT * FROM t WHERE a = 1 AND CONTAINS(ix, 'x' OR NOT 'y')");
    ASSERT_TRUE(script.Block);
    TqmSqlCondExp* where = Where(script);
    TqmSqlCPContains* contains = where->GetContainsPrimary();
    ASSERT_TRUE(contains);
    EXPECT_EQ(contains->IndexNameStr(), u"ix");
    TqmSqlCondFactor* factor = where->GetCondTerm(0)->GetCondFactor(1);
    EXPECT_EQ(RaisedBy([&] { factor->AsBoolean(&Harness->Context()); }).Message,
              u"CONTAINS cannot be called in this context");
    TqmSqlCPContains* previous = TqmSqlCPContains::SetActiveSearch(contains);
    EXPECT_EQ(factor->AsBoolean(&Harness->Context()), tsbTrue);
    TqmSqlCPContains::SetActiveSearch(previous);
    EXPECT_FALSE(contains->IsValidFilterStatement());
    EXPECT_FALSE(where->IsValidFilterStatement());
    EXPECT_EQ(Harness->Outcome(u"CONTAINS(ix, 'a')"),
              "error: EqmInternalSQLException: CONTAINS cannot be called in this context");
}

} // namespace
} // namespace qm::sqltest
