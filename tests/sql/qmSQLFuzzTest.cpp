// Hostile SQL text. The parser corpus and the study program's statements, mutated piece by piece
// and character by character, are scanned, parsed, built, printed and streamed, and each expression
// of a tree that builds is evaluated; every built-in function and every form of special syntax is
// called with 0 to 4 arguments of every kind. Errors are expected outcomes; a crash, a leak or
// undefined behaviour is not (the sanitizers watch). The rounds are fixed: QM_TEST_SEED starts the
// generator elsewhere and QM_TEST_SCALE multiplies them. A case that brings the process down prints
// its seed and text first.

#include "SqlEvalTestSupport.h"
#include "SqlFuzzTestSupport.h"
#include "SqlParserCorpus.h"
#include "SqlStudyStatements.h"

#include "platform/WideStrings.h"
#include "sql/qmsqlFunctions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace qm::sqltest
{
namespace
{

using std::u16string;

uint64_t BaseSeed()
{
    const char* seed = std::getenv("QM_TEST_SEED");
    return seed ? std::strtoull(seed, nullptr, 10) : 20261212;
}

int Scaled(int aRounds)
{
    const char* scale = std::getenv("QM_TEST_SCALE");
    return aRounds * (scale ? std::max(1, std::atoi(scale)) : 1);
}

// ---------------------------------------------------------------------------------------------------

class SqlFuzzTest : public SqlEvalTest
{
  protected:
    // The column names the corpus uses most, of several types, beside the harness's own.
    void SetUp() override
    {
        SqlEvalTest::SetUp();
        Harness->External.push_back({u"a", qmtInt32, Variant(7)});
        Harness->External.push_back({u"x", qmtNullString, Variant(u"x1"), 10});
        Harness->External.push_back({u"c", qmtDouble, Variant(-0.5)});
        Harness->External.push_back({u"r", qmtInt64, Variant::Null()});
        Harness->External.push_back({u"q", qmtDateTime, Variant::FromDate(EncodeDate(2024, 2, 29))});
        Harness->External.push_back({u"p", qmtWideString, Variant(u"ｐ"), 4});
        Harness->External.push_back({u"k", qmtBoolean, Variant(true)});
        Harness->External.push_back(
            {u"n", qmtFmtBCD, Variant(StrToBcd(u"-123.45", InvariantFormatSettings())), 10, 2});
        Harness->External.push_back({u"name", qmtNullString, Variant(u"  name  "), 20});
    }

    // The statement parsed, built and printed; the texts of its value expressions (some of them).
    std::vector<u16string> ParseStatement(const u16string& aText, size_t aMostExpressions)
    {
        TParsedScript parsed(aText);
        std::vector<u16string> expressions;
        if (!parsed.Block)
        {
            EXPECT_FALSE(parsed.Error.empty()) << "a failure without a message: " << gCaseText;
            return expressions;
        }
        try
        {
            parsed.Block->ToString();
            std::unique_ptr<TqmSqlNode> read(ReadNodeFrom(StreamNode(*parsed.Block)));
        }
        catch (const std::exception&)
        {
        }
        parsed.Block->Traverse(
            [&](TqmSqlNode* aNode, void*)
            {
                if (auto* expression = dynamic_cast<TqmSqlSimpleExpression*>(aNode);
                    expression && expressions.size() < aMostExpressions)
                    try
                    {
                        expressions.push_back(expression->ToString());
                    }
                    catch (const std::exception&)
                    {
                    }
            },
            nullptr, true);
        return expressions;
    }

    // Evaluated, or refused with an error: the outcome is never empty. (Copying a subquery for the
    // evaluation is not built yet; it is refused with an error too.)
    void Evaluate(const u16string& aExpression)
    {
        try
        {
            const std::string outcome = Harness->Outcome(aExpression);
            EXPECT_FALSE(outcome.empty()) << gCaseText;
        }
        catch (const EqmBaseException&)
        {
        }
    }

    TCaseNote Note;
};

TEST_F(SqlFuzzTest, MutatedStatementsNeverCrash)
{
    const std::vector<u16string> corpus = CorpusAndStudyTexts();
    const uint64_t seed = BaseSeed();
    const int rounds = Scaled(5000);
    for (int round = 0; round < rounds; ++round)
    {
        const uint64_t caseSeed = seed + uint64_t(round);
        TMutator mutator(caseSeed);
        const u16string& text = corpus[mutator.Below(corpus.size())];
        const u16string mutated = mutator.Mutate(text, corpus[mutator.Below(corpus.size())]);
        Note.Set("statement", caseSeed, mutated);
        for (const u16string& expression : ParseStatement(mutated, 2))
        {
            Note.Set("expression", caseSeed, expression);
            Evaluate(expression);
            const u16string changed = mutator.Mutate(expression, text);
            Note.Set("mutated expression", caseSeed, changed);
            Evaluate(changed);
        }
    }
}

// Argument values of every kind: literals of each type, the harness's columns (edge values of each
// type), parameters, subqueries and nested calls.
const char16_t* const kArguments[] = {
    u"NULL",
    u"0",
    u"-1",
    u"42",
    u"2147483647",
    u"2147483648",
    u"9223372036854775807",
    u"-9223372036854775807",
    u"1.5",
    u"-2.5e300",
    u"1e-300",
    u"12345678901234567890.5",
    u"'abc'",
    u"''",
    u"'x'",
    u"'[0-9]+'",
    u"'(a)(b)'",
    u"'2020-02-29'",
    u"N'日本'",
    u"U&'\\0041'",
    u"X'01FF'",
    u"TRUE",
    u"FALSE",
    u"UNKNOWN",
    u"DATE '2020-02-29'",
    u"TIME '23:59:59'",
    u"TIMESTAMP '1850-01-01 00:00:00'",
    u"GUID '{6F9619FF-8B86-D011-B42D-00C04FC964FF}'",
    u"INTERVAL '1' DAY",
    u"INTERVAL -'5' DAY TO HOUR",
    u"?",
    u"i",
    u"zero",
    u"big",
    u"small",
    u"d",
    u"nan",
    u"inf",
    u"cur",
    u"curmin",
    u"s",
    u"w",
    u"e",
    u"b",
    u"old",
    u"t",
    u"nul",
    u"jw",
    u"(SELECT a FROM t)",
    u"CAST(NULL AS INTEGER)",
    u"-i",
    u"s || w",
    u"COUNT(*)",
    u"TRIM(s)",
    u"t.*",
    u"x.y.z",
    u":p",
    u"INTERVAL ? DAY",
    u"CASE WHEN TRUE THEN NULL END",
    u"RAND()",
};

// Forms of special syntax and operators; each $ takes an argument.
const char16_t* const kForms[] = {
    u"TRIM()",
    u"TRIM($)",
    u"TRIM(LEADING)",
    u"TRIM(TRAILING $)",
    u"TRIM(BOTH $ FROM $)",
    u"TRIM(FROM $)",
    u"TRIM(LEADING FROM $)",
    u"SUBSTRING($ FROM $)",
    u"SUBSTRING($ FROM $ FOR $)",
    u"SUBSTRING($ FROM RIGHT $ TO LEFT $)",
    u"SUBSTRING($ FROM $ FOR RIGHT $ USING OCTETS)",
    u"SUBSTRING($ SIMILAR $)",
    u"SUBSTRING($ SIMILAR TO $ IGNORE CASE GROUP $)",
    u"OVERLAY($ PLACING $ FROM $)",
    u"OVERLAY($ PLACING $ FROM $ FOR $)",
    u"OVERLAY($ PLACING $ SIMILAR $ GROUP $)",
    u"OVERLAY($ PLACING $ IN YEAR)",
    u"OVERLAY($ PLACING $ IN MONTH)",
    u"OVERLAY($ PLACING $ IN DAY)",
    u"OVERLAY($ PLACING $ IN HOUR)",
    u"OVERLAY($ PLACING $ IN MINUTE)",
    u"OVERLAY($ PLACING $ IN SECOND)",
    u"POSITION($ IN $)",
    u"POSITION($ IN $ USING OCTETS)",
    u"CHAR_LENGTH($)",
    u"CHARACTER_LENGTH($ USING OCTETS)",
    u"OCTET_LENGTH($)",
    u"EXTRACT(YEAR FROM $)",
    u"EXTRACT(QUARTER FROM $)",
    u"EXTRACT(SECOND FROM $)",
    u"EXTRACT(DAYOFYEAR FROM $)",
    u"EXTRACT(ISOWEEK FROM $)",
    u"EXTRACT(ISOYEAR FROM $)",
    u"EXTRACT(ISOWEEKOFMONTH FROM $)",
    u"EXTRACT(ISODAYOFYEAR FROM $)",
    u"CAST($ AS INTEGER)",
    u"CAST($ AS SMALLINT)",
    u"CAST($ AS BYTE)",
    u"CAST($ AS WORD)",
    u"CAST($ AS DWORD)",
    u"CAST($ AS LARGEINT)",
    u"CAST($ AS FLOAT)",
    u"CAST($ AS DOUBLE PRECISION)",
    u"CAST($ AS NUMERIC(20, 2))",
    u"CAST($ AS BCD(10, 2))",
    u"CAST($ AS FMTBCD(20, 4))",
    u"CAST($ AS MONEY)",
    u"CAST($ AS CHAR(3))",
    u"CAST($ AS VARCHAR(5))",
    u"CAST($ AS NVARCHAR(5))",
    u"CAST($ AS SINGLECHAR)",
    u"CAST($ AS BOOLEAN)",
    u"CAST($ AS DATE)",
    u"CAST($ AS TIME)",
    u"CAST($ AS TIMESTAMP)",
    u"CAST($ AS GUID)",
    u"CAST($ AS BLOB)",
    u"CAST($ AS BYTEARRAY(16))",
    u"CAST($ AS CLOB)",
    u"CAST($ AS AUTOINC)",
    u"COALESCE($)",
    u"COALESCE($, $)",
    u"COALESCE($, $, $, $)",
    u"NULLIF($, $)",
    u"CASE $ WHEN $ THEN $ ELSE $ END",
    u"CASE WHEN $ = $ THEN $ END",
    u"CASE WHEN $ THEN NULL ELSE $ END",
    u"COUNT($)",
    u"COUNT(DISTINCT $)",
    u"SUM($)",
    u"AVG($)",
    u"MIN($)",
    u"MAX($)",
    u"MED($)",
    u"STD($)",
    u"LIST($)",
    u"SYSTEM_ROW#",
    u"$ || $",
    u"$ + $",
    u"$ - $",
    u"$ * $",
    u"$ / $",
    u"-$",
    u"($ = $)",
    u"($ < $ AND $ <> $)",
    u"($ LIKE $)",
    u"($ LIKE $ ESCAPE $)",
    u"($ BETWEEN $ AND $)",
    u"($ IN ($, $))",
    u"($ IS NULL)",
    u"(NOT $)",
    u"INTERVAL $ DAY",
    u"$ + INTERVAL $ MONTH",
};

u16string FillForm(const u16string& aForm, const std::function<u16string()>& aArgument)
{
    u16string text;
    for (char16_t c : aForm)
        if (c == u'$')
            text += aArgument();
        else
            text += c;
    return text;
}

TEST_F(SqlFuzzTest, EveryFunctionWithAnyArgumentsNeverCrashes)
{
    std::vector<u16string> forms(std::begin(kForms), std::end(kForms));
    // Each built-in with 0 to 4 arguments.
    for (const u16string& name : SqlBuiltinFunctionNames())
    {
        forms.push_back(name);
        u16string arguments;
        for (int count = 0; count <= 4; ++count)
        {
            forms.push_back(name + u"(" + arguments + u")");
            arguments += count == 0 ? u"$" : u", $";
        }
    }
    const uint64_t seed = BaseSeed();
    const int randomFills = Scaled(8);
    for (size_t f = 0; f < forms.size(); ++f)
    {
        const u16string& form = forms[f];
        // Every argument kind in every place, then random mixtures.
        for (const char16_t* argument : kArguments)
        {
            const u16string text = FillForm(form, [&] { return u16string(argument); });
            Note.Set("function", seed, text);
            Evaluate(text);
            if (form.find(u'$') == u16string::npos) break;
        }
        TMutator random(seed + f);
        for (int round = 0; round < randomFills && form.find(u'$') != u16string::npos; ++round)
        {
            const u16string text =
                FillForm(form, [&] { return u16string(kArguments[random.Below(std::size(kArguments))]); });
            Note.Set("function", seed + f, text);
            Evaluate(text);
        }
    }
}

} // namespace
} // namespace qm::sqltest
