// LIKE and SIMILAR TO: a matrix of values, patterns, escapes and case, the compiled LIKE pattern against
// a reference matcher on random patterns, the prefix ranges a constant pattern offers, the escape rules,
// and regular expressions bounded in time with the library's errors as statement errors. Also the
// subquery predicates over a stand-in query, and the null test that reads a column's null flag.

#include "SqlEvalTestSupport.h"

#include "platform/WideStrings.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpLikePattern.h"
#include "sql/qmsqlCondExpPredicates.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlRegEx.h"
#include "sql/qmsqlTableExpSelect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

namespace qm::sqltest
{

// A query that answers from a fixed list of single values.
class FakeSubquery : public QuietNode<QuietStatement<TqmSqlSELECT>>
{
    QM_CLASS(FakeSubquery)

  public:
    using QuietNode::QuietNode;

    std::u16string ToString() override { return u"SELECT a FROM u"; }
    // Set by the tests to play a query that refers to the outer row, which rules out using it as a
    // fixed list or a filter.
    bool IsDependent() override { return Dependent; }
    // Binding is only counted, so that a test can compare the number of binds with the number of
    // unbinds.
    void BindSubquery(TqmSqlContext*) override { ++Binds; }
    void UnbindSubquery() override { ++Unbinds; }
    int32_t ColumnCount() override { return Columns; }
    TqmFieldType FirstColumnType(TqmSqlContext*) override { return Type; }
    // Accepts any numeric type whatever Type says, and raises the mismatch error for the rest.
    void MatchType(TqmSqlContext*, TqmFieldType ExpectedType, bool) override
    {
        if (!FieldTypeIsNumeric(ExpectedType)) RaiseTypeMismatch(u"");
    }
    bool DependsOn(TqmSqlContext*, TqmSqlTableProxy*) override { return false; }
    bool AllColumnReferencesQualified(const std::u16string&, TqmSqlQualRefList&) override { return true; }
    TqmSqlCondExp* WhereCondition() override { return nullptr; }
    bool CheckNonEmpty(TqmSqlContext*) override { return !Rows.empty(); }
    // Compares each pair once, j starting after i. An empty list or a single row has no
    // duplicates.
    bool CheckNoDups(TqmSqlContext*) override
    {
        for (size_t i = 0; i < Rows.size(); ++i)
            for (size_t j = i + 1; j < Rows.size(); ++j)
                if (Rows[i] == Rows[j]) return false;
        return true;
    }
    // A two-valued answer: NULL rows are skipped, so a miss is false even where CheckInValue would
    // say unknown.
    bool CheckForValue(TqmSqlContext*, const Variant& aValue, bool) override
    {
        for (const Variant& row : Rows)
            if (!row.IsNull() && row == aValue) return true;
        return false;
    }
    // Three-valued IN. No rows give false even for a NULL value; otherwise a hit wins over any
    // NULL row. For 5, the rows (4, NULL, 5) give true, (4, NULL) give NULL and (4) gives false.
    Variant CheckInValue(TqmSqlContext*, const Variant& aValue, bool) override
    {
        if (Rows.empty()) return Variant(false);
        bool unknown = aValue.IsNull();
        for (const Variant& row : Rows)
            if (row.IsNull())
                unknown = true;
            else if (!aValue.IsNull() && row == aValue)
                return Variant(true);
        return unknown ? Variant::Null() : Variant(false);
    }
    // SQL's rules: ALL over no rows is true, ANY false; a NULL row makes a missing answer unknown.
    Variant CheckAllValues(TqmSqlContext*, TqmSqlRelOp aOp, const Variant& aValue) override
    {
        // Unknown is only remembered, because a later row can still settle the answer: 5 > ALL (1,
        // NULL, 5) is false, as 5 > 5 fails after the NULL was seen.
        bool unknown = false;
        for (const Variant& row : Rows)
            if (row.IsNull())
                unknown = true;
            else if (!VariantRelationHolds(aOp, aValue, row, nullptr, nullptr, false, false, true))
                return Variant(false);
        return unknown ? Variant::Null() : Variant(true);
    }
    Variant CheckAnyValue(TqmSqlContext*, TqmSqlRelOp aOp, const Variant& aValue) override
    {
        // The mirror of ALL: one row that holds settles it, so 5 = ANY (NULL, 5) is true despite
        // the NULL, while 5 = ANY (NULL, 1) stays unknown.
        bool unknown = false;
        for (const Variant& row : Rows)
            if (row.IsNull())
                unknown = true;
            else if (VariantRelationHolds(aOp, aValue, row, nullptr, nullptr, false, false, true))
                return Variant(true);
        return unknown ? Variant::Null() : Variant(false);
    }
    // A NULL value matches whatever the rows are, and so does a call without a context. Otherwise
    // aUnique asks for exactly one equal row, and its absence for at least one; the match option
    // is ignored.
    bool Match(TqmSqlContext* Context, const Variant& aValue, bool aUnique, TqmSqlMatchOption) override
    {
        int found = 0;
        for (const Variant& row : Rows)
            found += row == aValue;
        return aValue.IsNull() || (aUnique ? found == 1 : found > 0) || !Context;
    }

    // The whole result of the query, one value per row. Tests replace it between evaluations of
    // the same expression.
    std::vector<Variant> Rows;
    bool Dependent = false;
    // Anything other than 1 lets a test provoke the single-column error.
    int32_t Columns = 1;
    TqmFieldType Type = qmtInt32;
    int32_t Binds = 0;
    int32_t Unbinds = 0;
};

QM_SQL_ABSTRACT_NODE_CLASS_INFO(FakeSubquery, TqmSqlSELECT)

namespace
{

// Adds external variables to the evaluation harness for the conditions to name, beside those the
// base fixture already offers.
class SqlPatternTest : public SqlEvalTest
{
  protected:
    void SetUp() override
    {
        SqlEvalTest::SetUp();
        // Padded with three blanks to its width of 5; the LIKE matrix expects these blanks not to
        // count, so that fix LIKE 'ab' holds.
        Harness->External.push_back({u"fix", qmtNullString, Variant(u"ab   "), 5, 5});
        Harness->External.push_back({u"amount", qmtInt32, Variant(5)});
        Harness->External.push_back({u"nulltext", qmtNullString, Variant::Null(), 10});
        Harness->External.push_back({u"bt", qmtBoolean, Variant(true)});
    }

    // The single factor of the expression's parenthesised condition.
    static TqmSqlCondFactor* Factor(TEvalExpression& aExpression)
    {
        // Gives null when the expression is not a single parenthesised condition, which is why the
        // conditions in these tests are written in parentheses. Only the first factor of the first
        // term is returned, and the expression must have parsed.
        auto* parenthesised = dynamic_cast<TqmSqlFacCond*>(aExpression.Expression()->SingleFactor());
        return parenthesised ? parenthesised->FCondExp->GetCondTerm(0)->GetCondFactor(0) : nullptr;
    }
};

// Outcome texts shared by the tests. An unknown condition reads as NULL but keeps the Boolean
// field type.
constexpr const char* cTrue = "True Boolean qmtBoolean";
constexpr const char* cFalse = "False Boolean qmtBoolean";
constexpr const char* cUnknown = "NULL Null qmtBoolean";

// The LIKE matrix: anchors, floating segments that may not use the trailing segment's characters,
// _ positions, escapes, case, NULL, padding, and the escape rules.
TEST_F(SqlPatternTest, LikeMatrix)
{
    // The trailing segment is tied to the end of the text and its characters are spent: for 'bxa'
    // LIKE '%xa%a' the last a is taken, so xa would have to be found in 'bx' and is not. Likewise
    // 'ab%ba' needs four characters and 'aba' has three. In 'a!!!%' the escape reads as a literal
    // ! followed by a literal %. An escape character must be followed by %, _ or itself, so 'a!bc'
    // and 'abc!' raise.
    ExpectOutcomes({
        {u"('abc' LIKE 'a%')", cTrue},
        {u"('abc' LIKE '%c')", cTrue},
        {u"('abc' LIKE 'a_c')", cTrue},
        {u"('abc' LIKE 'ab')", cFalse},
        {u"('' LIKE '')", cTrue},
        {u"('' LIKE '%')", cTrue},
        {u"('' LIKE '%%')", cTrue},
        {u"('' LIKE '%%%')", cTrue},
        {u"('x' LIKE '')", cFalse},
        {u"('' LIKE '_')", cFalse},
        {u"('' LIKE '%a')", cFalse},
        {u"('abc' LIKE '%%c')", cTrue},
        {u"('abc' LIKE 'a%%%c')", cTrue},
        {u"('abc' LIKE '%b%')", cTrue},
        {u"('abc' LIKE '%d%')", cFalse},
        {u"('bxa' LIKE '%xa%a')", cFalse},
        {u"('a' LIKE '%a%a')", cFalse},
        {u"('xaa' LIKE '%xa%a')", cTrue},
        {u"('abcabc' LIKE 'a%b%c%c')", cTrue},
        {u"('abab' LIKE 'ab%ab')", cTrue},
        {u"('aba' LIKE 'ab%ba')", cFalse},
        {u"('abc' LIKE '___')", cTrue},
        {u"('abc' LIKE '____')", cFalse},
        {u"('abcd' LIKE '_b%_d')", cTrue},
        {u"('abc' NOT LIKE 'a%')", cFalse},
        {u"('10%' LIKE '10!%' ESCAPE '!')", cTrue},
        {u"('100' LIKE '10!%' ESCAPE '!')", cFalse},
        {u"('a_c' LIKE 'a!_c' ESCAPE '!')", cTrue},
        {u"('abc' LIKE 'a!_c' ESCAPE '!')", cFalse},
        {u"('a!c' LIKE 'a!!c' ESCAPE '!')", cTrue},
        {u"('a!!' LIKE 'a!!!!' ESCAPE '!')", cTrue},
        {u"('a!%' LIKE 'a!!!%' ESCAPE '!')", cTrue},
        {u"('a!x' LIKE 'a!!!%' ESCAPE '!')", cFalse},
        {u"('50%off' LIKE '%!%%' ESCAPE '!')", cTrue},
        {u"('abc' LIKE 'a!bc' ESCAPE '!')", "error: EqmInternalSQLException: Error in statement: Invalid "
                                            "escape sequence in LIKE pattern 'a!bc'"},
        {u"('abc' LIKE 'abc!' ESCAPE '!')", "error: EqmInternalSQLException: Error in statement: Invalid "
                                            "escape sequence in LIKE pattern 'abc!'"},
        {u"('ABC' LIKE 'abc')", cFalse},
        {u"('ABC' LIKE 'abc' IGNORE CASE)", cTrue},
        {u"('ABC' LIKE 'a_C%' IGNORE CASE)", cTrue},
        {u"('xyz' LIKE 'X!%' ESCAPE '!' IGNORE CASE)", cFalse},
        {u"('x%' LIKE 'X!%' ESCAPE '!' IGNORE CASE)", cTrue},
        {u"(UPPER(s) LIKE 'AB%')", cTrue},
        {u"(UPPER(s) LIKE 'ab%')", cFalse},
        {u"(LOWER(s) LIKE 'AB%')", cFalse},
        {u"(s LIKE 'AB%')", cFalse},
        {u"(nulltext LIKE 'a%')", cUnknown},
        {u"(NULL LIKE 'a%')", cUnknown},
        {u"('a' LIKE nulltext)", cUnknown},
        {u"('a' LIKE 'a' ESCAPE nulltext)", cUnknown},
        {u"(fix LIKE 'ab')", cTrue},
        {u"(fix NOT LIKE 'ab')", cFalse},
        {u"(w LIKE '日本%')", cTrue},
        {u"(jw LIKE '%日_')", cTrue},
        {u"(i LIKE '4%')",
         "error: EqmInternalSQLException: Error in statement: The LIKE operator cannot be applied "
         "to columns of type Int32"},
        {u"(b LIKE 'a%')", "error: EqmInternalSQLException: Type mismatch"},
    });
}

// A straightforward matcher: % any run, _ any character, else equal.
bool ReferenceLike(std::u16string_view aText, std::u16string_view aPattern)
{
    // matches[t][p] tells whether the first t characters of the text match the first p of the
    // pattern. The extra row and column stand for the empty text and the empty pattern, which
    // match each other.
    std::vector<std::vector<char>> matches(aText.size() + 1, std::vector<char>(aPattern.size() + 1, 0));
    matches[0][0] = 1;
    // Only an unbroken run of leading % matches the empty text.
    for (size_t p = 1; p <= aPattern.size(); ++p)
        matches[0][p] = aPattern[p - 1] == u'%' && matches[0][p - 1];
    for (size_t t = 1; t <= aText.size(); ++t)
        for (size_t p = 1; p <= aPattern.size(); ++p)
        {
            const char16_t c = aPattern[p - 1];
            // Here % either takes nothing, leaving the shorter pattern, or takes one more
            // character and stays in play. For 'ab' LIKE 'a%', matches[1][2] follows from
            // matches[1][1], and matches[2][2] from matches[1][2].
            if (c == u'%')
                matches[t][p] = matches[t][p - 1] || matches[t - 1][p];
            else
                matches[t][p] = (c == u'_' || c == aText[t - 1]) && matches[t - 1][p - 1];
        }
    return matches[aText.size()][aPattern.size()];
}

// The first-fit scan agrees with the reference on every small pattern over a two-letter alphabet.
TEST_F(SqlPatternTest, LikeAgreesWithAReferenceMatcher)
{
    // The fixed seed makes each run use the same patterns and texts, so a failure can be repeated.
    std::mt19937 random(41);
    const char16_t patternChars[] = {u'a', u'b', u'%', u'_'};
    int compared = 0;
    for (int round = 0; round < 3000; ++round)
    {
        std::u16string pattern, text;
        // Zero to six characters, the empty pattern included. The loop counts down because the
        // bound must be drawn only once.
        for (int i = int(random() % 7); i > 0; --i)
            pattern += patternChars[random() % 4];
        // Compiled once and matched against ten texts, which also shows that one match leaves
        // nothing behind for the next. The escape is empty and case counts.
        const TqmSqlLikePattern compiled(pattern, nullptr, u"", false);
        for (int k = 0; k < 10; ++k)
        {
            text.clear();
            // Zero to seven letters. The text holds no % or _, so the wildcards of the pattern
            // never meet themselves as plain characters.
            for (int i = int(random() % 8); i > 0; --i)
                text += random() % 2 ? u'a' : u'b';
            ASSERT_EQ(compiled.Match(text), ReferenceLike(text, pattern))
                << Utf16ToUtf8(text) << " LIKE " << Utf16ToUtf8(pattern);
            ++compared;
        }
    }
    // Confirms that the loops really made all 3000 times 10 comparisons.
    EXPECT_EQ(compared, 30000);
}

// The index relation of a constant pattern: equality for a fixed text, begins-with for a prefix, none
// without leading fixed characters; and whether the pattern needs a scan.
TEST_F(SqlPatternTest, LikePrefixes)
{
    struct TCase
    {
        // Prefix is the text before the first unescaped wildcard, with escapes already resolved;
        // Fixed is true when the pattern has no wildcard at all.
        const char16_t* Pattern;
        const char16_t* Escape;
        const char16_t* Prefix;
        bool Fixed;
    };
    // With escape !, 'a!%b%' yields the prefix a%b: the first % is literal, and the last one is a
    // wildcard, so the text is not fixed. 'a!_' has no wildcard left and is the fixed text a_.
    const TCase cases[] = {
        {u"Sm_th%", u"", u"Sm", false}, {u"Smith", u"", u"Smith", true}, {u"%ith", u"", u"", false},
        {u"_mith", u"", u"", false},    {u"a!%b%", u"!", u"a%b", false}, {u"a!_", u"!", u"a_", true},
        {u"ab%%", u"", u"ab", false},
    };
    for (const TCase& c : cases)
    {
        const TqmSqlLikePattern pattern(c.Pattern, nullptr, c.Escape, false);
        EXPECT_EQ(pattern.Prefix(), c.Prefix) << Utf16ToUtf8(c.Pattern);
        EXPECT_EQ(pattern.IsFixedText(), c.Fixed) << Utf16ToUtf8(c.Pattern);
    }
    struct TScan
    {
        const char16_t* Condition;
        bool Scan;
    };
    // Among these, only a constant prefix followed by a final % and without an ESCAPE clause
    // avoids the scan. 'ab' || '%' still counts as constant, whereas s || '%' does not; a fixed
    // text such as 'abc' is reported as needing the scan.
    const TScan scans[] = {
        {u"(s LIKE 'ab%')", false},       {u"(s LIKE 'abc')", true},    {u"(s LIKE '%b')", true},
        {u"(s LIKE 'a_%')", true},        {u"(s LIKE 'a')", true},      {u"(s LIKE 'ab%' ESCAPE '!')", true},
        {u"(s LIKE 'ab' || '%')", false}, {u"(s LIKE s || '%')", true}, {u"(s SIMILAR TO 'a')", true},
    };
    for (const TScan& scan : scans)
    {
        TEvalExpression expression(scan.Condition, *Harness);
        // Must come before Factor, which goes straight into the parsed expression.
        ASSERT_TRUE(expression.Expression()) << Utf16ToUtf8(expression.Error());
        EXPECT_EQ(Factor(expression)->RequiresTableScan(&Harness->Context()), scan.Scan)
            << Utf16ToUtf8(scan.Condition);
    }
}

// SIMILAR TO searches anywhere in the text through PCRE2; errors of the library are statement errors,
// and a pattern that would backtrack for ever stops at the library's limit.
TEST_F(SqlPatternTest, SimilarToMatrix)
{
    // The pattern may match anywhere unless it anchors itself, so 'b' is found in 'abc' and '^b'
    // is not. Error positions count characters from 1: both faulty patterns have three characters
    // and fail at their end, position 4, although the two Japanese ones would take several bytes
    // each in UTF-8.
    ExpectOutcomes({
        {u"('abc' SIMILAR TO 'b')", cTrue},
        {u"('abc' SIMILAR TO '^b')", cFalse},
        {u"('abc' NOT SIMILAR TO '^b')", cTrue},
        {u"('abc123' SIMILAR TO '[0-9]+$')", cTrue},
        {u"('ABC' SIMILAR TO 'abc')", cFalse},
        {u"('ABC' SIMILAR TO 'abc' IGNORE CASE)", cTrue},
        // UPPER is applied, not turned into IGNORE CASE: a lower-case pattern no longer matches.
        {u"(UPPER(s) SIMILAR TO '^ABC$')", cTrue},
        {u"(UPPER(s) SIMILAR TO '^abc$')", cFalse},
        {u"(w SIMILAR TO '^日本.テ')", cTrue},
        {u"(nulltext SIMILAR TO 'a')", cUnknown},
        {u"('a' SIMILAR TO nulltext)", cUnknown},
        {u"(i SIMILAR TO '4')",
         "error: EqmInternalSQLException: Error in statement: The SIMILAR operator cannot be "
         "applied to columns of type Int32"},
        {u"('abc' SIMILAR TO 'a(b')", "error: EqmInternalSQLException: Error in statement: Invalid regular "
                                      "expression at pos 4: missing closing parenthesis"},
        {u"('abc' SIMILAR TO '日本[')", "error: EqmInternalSQLException: Error in statement: Invalid regular "
                                        "expression at pos 4: missing terminating ] for character class"},
    });
    // Each of the 40 letters can be taken by either alternative of the group, and the final b
    // keeps $ from ever matching. Trying all the ways would double the work with each letter, so
    // only the match limit ends the search.
    const std::u16string text(40, u'a');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(
        Harness->Outcome(u"('" + text + u"b' SIMILAR TO '^(a|a?)+$')"),
        "error: EqmInternalSQLException: Error in statement: Regular expression search failed: match limit "
        "exceeded");
    // A generous bound: it tells a search that was cut off from one that runs on, and does not
    // measure speed.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 30.0);
}

TEST_F(SqlPatternTest, RegularExpressionSpans)
{
    // Group 1 is the named one and group 2 the x, and only one of them can take part in a given
    // match.
    TqmSqlRegEx regEx(u"(?<num>[0-9]+)|(x)", false);
    TqmSqlRegEx::TSpan match, group;
    bool groupMatched = false;
    ASSERT_TRUE(regEx.Search(u"日本abc123", 1, match, group, groupMatched));
    // Indexes start at 0 and count UTF-16 units: two Japanese characters and abc come before the
    // digits, so the match starts at 5.
    EXPECT_EQ(match.Index, 5);
    EXPECT_EQ(match.Length, 3);
    EXPECT_TRUE(groupMatched);
    EXPECT_EQ(regEx.GroupNumber(u"num"), 1);
    ASSERT_TRUE(regEx.Search(u"😀x", 1, match, group, groupMatched));
    // The emoji is a surrogate pair and takes two units, which puts x at 2. The search succeeds
    // through the second alternative, so group 1 was not matched.
    EXPECT_EQ(match.Index, 2);
    EXPECT_FALSE(groupMatched);
    EXPECT_FALSE(regEx.Search(u"abc", match));
    EXPECT_EQ(RaisedBy([&] { regEx.GroupNumber(u"none"); }).Message,
              u"Error in statement: The regular expression has no group named none");
    // The text does match; it is the request for group 3 in a pattern with two groups that raises.
    EXPECT_EQ(RaisedBy([&] { regEx.Search(u"1", 3, match, group, groupMatched); }).Message,
              u"Error in statement: The regular expression has no group 3");
    // An unpaired surrogate stands for the replacement character and keeps its place.
    std::u16string broken = u"a";
    broken += char16_t(0xD800);
    broken += u"1";
    ASSERT_TRUE(regEx.Search(broken, match));
    // The letter is at 0 and the lone surrogate at 1, so replacing it must not shift the digit
    // away from 2.
    EXPECT_EQ(match.Index, 2);
}

// IN, EXISTS, UNIQUE, MATCH and ALL/ANY over a query that answers from a list of values.
TEST_F(SqlPatternTest, SubqueryPredicates)
{
    // Parsed with a plain list to get a genuine IN predicate, whose clause is then swapped for one
    // over the fake query.
    TEvalExpression in(u"(amount IN (1))", *Harness);
    ASSERT_TRUE(in.Expression());
    auto* predicate = dynamic_cast<TqmSqlCPIn*>(Factor(in)->FCondPrimary);
    ASSERT_TRUE(predicate);
    // The parsed clause is freed before its pointer is overwritten; the new clause takes its place
    // in the predicate, which is also its parent.
    TqmSqlNode::FreeNode(predicate->FInClause);
    auto* clause = qmNew<TqmSqlInSub>(predicate);
    predicate->FInClause = clause;
    auto* query = qmNew<FakeSubquery>(clause);
    clause->FSubQuery = query;
    // The value sought is amount, which is 5. The hit in the last row outweighs the NULL before
    // it.
    query->Rows = {Variant(4), Variant::Null(), Variant(5)};
    EXPECT_EQ(Harness->Outcome(in), cTrue);
    // A miss with a NULL row is unknown, for IN and NOT IN alike.
    query->Rows = {Variant(4), Variant::Null()};
    EXPECT_EQ(Harness->Outcome(in), cUnknown);
    clause->FNegated = true;
    EXPECT_EQ(Harness->Outcome(in), cUnknown);
    // Still negated: with no NULL among the rows, 5 NOT IN (4) is plainly true.
    query->Rows = {Variant(4)};
    EXPECT_EQ(Harness->Outcome(in), cTrue);
    clause->FAlwaysTrue = true;
    EXPECT_EQ(Harness->Outcome(in), cTrue);
    // Back to an ordinary IN, which is what the relation checks below are about.
    clause->FNegated = false;
    clause->FAlwaysTrue = false;

    TqmSqlRelOp op = roNone;
    TqmSqlNode* argument = nullptr;
    bool nullTest = true;
    EXPECT_TRUE(clause->IsListRelation(&Harness->Context(), op, argument, nullTest));
    EXPECT_EQ(op, roInList);
    // The argument handed back is the query node itself, not a copy, and it remains the clause's.
    EXPECT_EQ(argument, query);
    EXPECT_EQ(query->Binds, query->Unbinds);
    // A query that depends on the outer row has no single list to offer, so the relation is
    // refused.
    query->Dependent = true;
    EXPECT_FALSE(clause->IsListRelation(&Harness->Context(), op, argument, nullTest));
    query->Columns = 2;
    EXPECT_EQ(RaisedBy([&] { clause->IsListRelation(&Harness->Context(), op, argument, nullTest); }).Message,
              u"Error in IN clause: Single-column query expected");
    // Three calls of IsListRelation have been made, and three binds counted. The unbinds keep pace
    // even for the call that raised, so an error does not leave the query bound.
    EXPECT_EQ(query->Binds, 3);
    EXPECT_EQ(query->Unbinds, 3);
    EXPECT_TRUE(predicate->RequiresTableScan(&Harness->Context()));
    EXPECT_FALSE(predicate->IsValidFilterStatement());

    // EXISTS and UNIQUE never answer unknown; ALL over no rows holds, ANY does not.
    TEvalExpression exists(u"(bt AND i = 42)", *Harness);
    // This is the bt factor, whose primary is replaced by EXISTS. The other factor, i = 42, stays
    // and is true, so the outcome follows EXISTS alone.
    TqmSqlCondFactor* factor = Factor(exists);
    auto* existence = qmNew<TqmSqlCPExists>(factor);
    auto* rows = qmNew<FakeSubquery>(existence);
    existence->FSubQuery = rows;
    ReplaceChild(factor->FCondPrimary, static_cast<TqmSqlCP*>(existence));
    EXPECT_EQ(Harness->Outcome(exists), cFalse);
    // A single row holding NULL is enough, because EXISTS asks for rows and not for their values.
    rows->Rows = {Variant::Null()};
    EXPECT_EQ(Harness->Outcome(exists), cTrue);
    EXPECT_TRUE(existence->IsValidFilterStatement());
    rows->Dependent = true;
    EXPECT_FALSE(existence->IsValidFilterStatement());

    // Parsed as an ordinary comparison; its right operand is then removed and the quantifier over
    // the fake query takes over that side.
    TEvalExpression all(u"(amount = 1)", *Harness);
    auto* comparison = dynamic_cast<TqmSqlCPSimple*>(Factor(all)->FCondPrimary);
    ASSERT_TRUE(comparison);
    TqmSqlNode::FreeNode(comparison->FSimpleExp2);
    auto* quantifier = qmNew<TqmSqlAllOrAnyClause>(comparison);
    comparison->FAllOrAnyClause = quantifier;
    auto* values = qmNew<FakeSubquery>(quantifier);
    quantifier->FSubQuery = values;
    struct TQuantified
    {
        bool All;
        TqmSqlRelOp Op;
        std::vector<Variant> Rows;
        const char* Outcome;
    };
    // The left side is amount, 5. It is greater than all of (1, 4), but not of (1, 5), since 5 > 5
    // fails. With (1, NULL) the known row neither refutes ALL nor satisfies = ANY, so both stay
    // unknown. 5 < ANY (1, 2) has no row that holds and no NULL, hence false.
    const TQuantified quantified[] = {
        {true, roEQ, {}, cTrue},
        {false, roEQ, {}, cFalse},
        {true, roG, {Variant(1), Variant(4)}, cTrue},
        {true, roG, {Variant(1), Variant(5)}, cFalse},
        {true, roG, {Variant(1), Variant::Null()}, cUnknown},
        {false, roEQ, {Variant(1), Variant(5)}, cTrue},
        {false, roEQ, {Variant(1), Variant::Null()}, cUnknown},
        {false, roL, {Variant(1), Variant(2)}, cFalse},
    };
    for (const TQuantified& q : quantified)
    {
        // Operator, quantifier and rows are changed in place on the one parsed expression, so each
        // evaluation has to read them anew.
        quantifier->FAll = q.All;
        comparison->FRelOp = q.Op;
        values->Rows = q.Rows;
        EXPECT_EQ(Harness->Outcome(all), q.Outcome) << q.All << " " << int(q.Op) << " " << q.Rows.size();
    }
    // Shows the state the last case left: ANY with <, followed by the fake query's own text.
    EXPECT_EQ(Utf16ToUtf8(comparison->ToString()), " amount < ANY (SELECT a FROM u)");
}

// IS NULL on a table column becomes the form that reads the column's null flag; after the table was
// closed and opened again it binds to the new column.
TEST_F(SqlPatternTest, NullTestOnAColumn)
{
    auto* table = qmNew<FakeTable>(u"t");
    table->Add({u"price", qmtInt32, Variant::Null()});
    // The table has to be known to the harness before the condition is parsed, so that price
    // resolves to its column.
    Harness->Tables = {table};
    TEvalExpression expression(u"(price IS NOT NULL)", *Harness);
    ASSERT_TRUE(expression.Expression());
    EXPECT_EQ(Harness->Outcome(expression), cFalse);
    TqmSqlCondFactor* factor = Factor(expression);
    ASSERT_TRUE(dynamic_cast<TqmSqlCPIsNullFilterOnField*>(factor->FCondPrimary));
    EXPECT_EQ(Utf16ToUtf8(factor->ToString()), " price IS NOT NULL");
    // No value was read from the column: the answer came from the null flag alone.
    EXPECT_EQ(table->Find(u"price")->Reads, 0);
    // Changed behind the expression's back, as moving to another row would do; the next evaluation
    // must see it.
    table->Find(u"price")->Column.Value = Variant(3);
    EXPECT_EQ(Harness->Outcome(expression), cTrue);
    // The column the test was bound to disappears with its table. The new table of the same name
    // is given to the expression's scope, and the next evaluation has to find price there.
    qmFree(table);
    table = qmNew<FakeTable>(u"t");
    table->Add({u"price", qmtInt32, Variant::Null()});
    expression.Scope()->Tables = {table};
    EXPECT_EQ(Harness->Outcome(expression), cFalse);
    // The new column is also tested by its flag only, so rebinding did not fall back to reading
    // the value.
    EXPECT_EQ(table->Find(u"price")->Reads, 0);
    Harness.reset();
    qmFree(table);
}

// The index relations the predicates offer on a column of a table: comparisons (mirrored when the
// column stands right), LIKE prefixes, IN lists and the IS tests; column equality compares the record
// buffers.
TEST_F(SqlPatternTest, IndexRelations)
{
    auto* table = qmNew<FakeTable>(u"t");
    table->Add({u"name", qmtNullString, Variant(u"Smith"), 20});
    table->Add({u"price", qmtInt32, Variant(5)});
    table->Add({u"cost", qmtInt32, Variant(5)});
    table->Add({u"flag", qmtBoolean, Variant(true)});
    Harness->Tables = {table};
    struct TCase
    {
        const char16_t* Condition;
        // Whether a relation is expected at all. The operator, argument and null test are compared
        // only when it is.
        bool Relation;
        TqmSqlRelOp Op;
        const char* Argument;
        bool NullTest;
    };
    // The column is always reported as the left side: 3 > price becomes price < 3, and NOT price >
    // 3 becomes price <= 3. For 'TIM%' under UPPER the usable prefix stops after T. IS NOT TRUE
    // offers nothing, since it also passes NULL, and amount = 5 names no column of the table.
    const TCase cases[] = {
        {u"(price > 3)", true, roG, " 3", false},
        {u"(3 > price)", true, roL, " 3", false},
        {u"(NOT price > 3)", true, roLE, " 3", false},
        {u"(name LIKE 'Sm_th%')", true, roBeginsWith, "'Sm'", false},
        {u"(name NOT LIKE 'Sm%')", true, roDoesNotBeginWith, "'Sm'", false},
        {u"(name LIKE 'Smith')", true, roEQ, "'Smith'", false},
        {u"(UPPER(name) LIKE 'TH%')", true, roBeginsWith, "'TH'", false},
        // Upper-casing takes long s to S, which a key ignoring case does not fold: the prefix ends before.
        {u"(UPPER(name) LIKE 'SM%')", false, roNone, "", false},
        {u"(UPPER(name) LIKE 'TIM%')", true, roBeginsWith, "'T'", false},
        {u"(name LIKE '%ith')", false, roNone, "", false},
        {u"(name LIKE s)", false, roNone, "", false},
        {u"(price IN (1, 2))", true, roInList, " 1,  2", false},
        {u"(price NOT IN (1, 2))", false, roNone, "", false},
        {u"(price IS NULL)", true, roEQ, "NULL", true},
        {u"(price IS NOT NULL)", true, roNE, "NULL", true},
        {u"(flag IS TRUE)", true, roEQ, " TRUE", false},
        {u"(flag IS NOT TRUE)", false, roNone, "", false},
        {u"(price = i + 1)", true, roEQ, " i +  1", false},
        // A bound that reads the table itself bounds nothing.
        {u"(price = cost + 1)", false, roNone, "", false},
        {u"(amount = 5)", false, roNone, "", false},
    };
    for (const TCase& c : cases)
    {
        TEvalExpression expression(c.Condition, *Harness);
        ASSERT_TRUE(expression.Expression()) << Utf16ToUtf8(expression.Error());
        TqmSqlCondFactor* factor = Factor(expression);
        ASSERT_TRUE(factor) << Utf16ToUtf8(c.Condition);
        // Outputs are preset for each case, so nothing is carried over from the one before.
        TqmSqlFieldProxy* field = nullptr;
        TqmSqlRelOp op = roNone;
        TqmSqlNode* argument = nullptr;
        bool sameCase = true, nullTest = false;
        const bool relation = factor->IsRelationTo(&Harness->Context(), table->AsProxy(), field, op, argument,
                                                   sameCase, nullTest, false);
        EXPECT_EQ(relation, c.Relation) << Utf16ToUtf8(c.Condition);
        // Without a relation there is no argument to print, and dereferencing it below would fail.
        // A wrong answer has already been reported above.
        if (!relation || !c.Relation) continue;
        EXPECT_EQ(op, c.Op) << Utf16ToUtf8(c.Condition);
        EXPECT_EQ(Utf16ToUtf8(argument->ToString()), c.Argument) << Utf16ToUtf8(c.Condition);
        EXPECT_EQ(nullTest, c.NullTest) << Utf16ToUtf8(c.Condition);
    }

    TEvalExpression equality(u"(price = cost)", *Harness);
    EXPECT_EQ(Harness->Outcome(equality), cTrue);
    auto* comparison = dynamic_cast<TqmSqlCPSimple*>(Factor(equality)->FCondPrimary);
    ASSERT_TRUE(comparison);
    // Looked at after an evaluation: the comparison has a native comparer, and the read counter at
    // zero shows that the result did not come from fetching the column values.
    EXPECT_TRUE(comparison->NativeComparer);
    EXPECT_EQ(table->Find(u"price")->Reads, 0);
    // NULL on one side must make the outcome unknown, not false, with the comparer already in
    // place.
    table->Find(u"cost")->Column.Value = Variant::Null();
    EXPECT_EQ(Harness->Outcome(equality), cUnknown);
    // The harness lists the table, so it is released before the table is freed.
    Harness.reset();
    qmFree(table);
}

} // namespace
} // namespace qm::sqltest
