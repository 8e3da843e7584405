// Hostile SQL text. The parser corpus and the study program's statements, mutated piece by piece
// and character by character, are scanned, parsed, built, printed and streamed, and each expression
// of a tree that builds is evaluated; every built-in function and every form of special syntax is
// called with 0 to 4 arguments of every kind. Errors are expected outcomes; a crash, a leak or
// undefined behaviour is not (the sanitizers watch). The rounds are fixed: QM_TEST_SEED starts the
// generator elsewhere and QM_TEST_SCALE multiplies them. A case that brings the process down prints
// its seed and text first.

#include "SqlEvalTestSupport.h"
#include "SqlParserCorpus.h"
#include "SqlStudyStatements.h"

#include "platform/WideStrings.h"
#include "sql/qmsqlFunctions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <cstdlib>
#include <random>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace qm::sqltest
{
namespace
{

using std::u16string;

// ---------------------------------------------------------------------------------------------------
// The case at work, written to standard error when the process dies in it.

std::string gCaseText;    // the part, the seed and the text
std::string gCurrentCase; // the message about it, ready to be written

void PrintCurrentCase()
{
    if (gCurrentCase.empty()) return;
    [[maybe_unused]] ssize_t written = write(STDERR_FILENO, gCurrentCase.data(), gCurrentCase.size());
}

#if defined(__SANITIZE_ADDRESS__)
// The address and the undefined-behaviour runtimes each call a death callback of their own.
void SetDeathCallback(void (*aCallback)())
{
    __sanitizer_set_death_callback(aCallback);
    if (void* ubsan = dlopen("libubsan.so.1", RTLD_NOLOAD | RTLD_LAZY))
    {
        if (auto set = reinterpret_cast<void (*)(void (*)())>(dlsym(ubsan, "__sanitizer_set_death_callback")))
            set(aCallback);
        dlclose(ubsan);
    }
}
#else
extern "C" void DieWithCurrentCase(int aSignal)
{
    PrintCurrentCase();
    std::signal(aSignal, SIG_DFL);
    std::raise(aSignal);
}

void SetSignalHandlers(void (*aHandler)(int))
{
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        std::signal(signal, aHandler);
}
#endif

class TCaseNote
{
  public:
    TCaseNote()
    {
#if defined(__SANITIZE_ADDRESS__)
        SetDeathCallback(PrintCurrentCase);
#else
        SetSignalHandlers(DieWithCurrentCase);
#endif
    }
    ~TCaseNote()
    {
#if defined(__SANITIZE_ADDRESS__)
        SetDeathCallback(nullptr);
#else
        SetSignalHandlers(SIG_DFL);
#endif
        gCurrentCase.clear();
        gCaseText.clear();
    }
    void Set(const char* aPart, uint64_t aSeed, const u16string& aText)
    {
        gCaseText = std::string(aPart) + " seed " + std::to_string(aSeed) + ": " + Utf16ToUtf8(aText);
        gCurrentCase = "\nSQL fuzz case that ended the process: " + gCaseText + "\n";
    }
};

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
// Mutations

bool IsWordChar(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
           c == u'#' || c == u'@' || c == u'$' || c >= 0x80;
}

// The text cut into words, blank runs and single other characters.
std::vector<u16string> Pieces(const u16string& aText)
{
    std::vector<u16string> pieces;
    for (size_t i = 0; i < aText.size();)
    {
        size_t j = i + 1;
        if (IsWordChar(aText[i]))
            while (j < aText.size() && IsWordChar(aText[j]))
                ++j;
        else if (aText[i] == u' ')
            while (j < aText.size() && aText[j] == u' ')
                ++j;
        pieces.push_back(aText.substr(i, j - i));
        i = j;
    }
    return pieces;
}

// Pieces that tend to reach unusual paths when put where they do not belong.
const char16_t* const kHostilePieces[] = {
    u"(",           u")",       u",",         u"'",
    u"\"",          u"NULL",    u"TRIM",      u"TRAILING",
    u"LEADING",     u"FROM",    u"SELECT",    u"?",
    u":p",          u"*",       u"||",        u"-",
    u"CAST",        u"AS",      u"INTERVAL",  u"X'",
    u"U&'",         u"N'",      u"--",        u"/*",
    u"*/",          u"[",       u"]",         u"99999999999999999999999",
    u"1e999",       u"0.0",     u"CASE",      u"WHEN",
    u"THEN",        u"END",     u"ELSE",      u"SUBSTRING",
    u"SIMILAR",     u"OVERLAY", u"PLACING",   u"IN",
    u"POSITION",    u"EXTRACT", u"COUNT",     u"DISTINCT",
    u"ALL",         u"ANY",     u"EXISTS",    u"ESCAPE",
    u"LIKE",        u"BETWEEN", u"AND",       u"OR",
    u"NOT",         u"IS",      u"COALESCE",  u"NULLIF",
    u"GROUP",       u"BY",      u"ORDER",     u"UNION",
    u"JOIN",        u"ON",      u"USING",     u"OCTETS",
    u"DATE",        u"TIME",    u"TIMESTAMP", u"GUID",
    u"SYSTEM_ROW#", u"UESCAPE", u"\u0000",    u"\U0001F600",
    u"\xD800",      u"日本",    u";",         u"BEGIN",
    u"DECLARE",     u"WHILE",   u"IF",        u"RETURN",
    u"CALL",        u"EXECUTE", u"IMMEDIATE", u".",
};

class TMutator
{
  public:
    explicit TMutator(uint64_t aSeed) : fRandom(aSeed) {}

    size_t Below(size_t aLimit) { return aLimit ? size_t(fRandom() % aLimit) : 0; }

    // One to three mutations of aText; aDonor lends pieces from another statement.
    u16string Mutate(const u16string& aText, const u16string& aDonor)
    {
        std::vector<u16string> pieces = Pieces(aText);
        const std::vector<u16string> donor = Pieces(aDonor);
        for (size_t count = 1 + Below(3); count > 0; --count)
        {
            const size_t at = Below(pieces.size() + 1);
            const bool inside = at < pieces.size();
            switch (Below(9))
            {
            case 0: // drop a piece
                if (inside) pieces.erase(pieces.begin() + long(at));
                break;
            case 1: // repeat a piece
                if (inside) pieces.insert(pieces.begin() + long(at), pieces[at]);
                break;
            case 2: // swap two pieces
                if (inside) std::swap(pieces[at], pieces[Below(pieces.size())]);
                break;
            case 3: // a hostile piece in place of one
                if (inside) pieces[at] = kHostilePieces[Below(std::size(kHostilePieces))];
                break;
            case 4: // a hostile piece added
                pieces.insert(pieces.begin() + long(at), kHostilePieces[Below(std::size(kHostilePieces))]);
                break;
            case 5: // a piece of the donor added
                if (!donor.empty()) pieces.insert(pieces.begin() + long(at), donor[Below(donor.size())]);
                break;
            case 6: // the rest cut off
                pieces.resize(at);
                break;
            case 7: // a run of the donor in place of the rest
            {
                pieces.resize(at);
                const size_t from = Below(donor.size());
                pieces.insert(pieces.end(), donor.begin() + long(from), donor.end());
                break;
            }
            default: // one character changed inside a piece
                if (inside && !pieces[at].empty())
                {
                    static constexpr char16_t cCharacters[] = u"'\"()[]-+*/|:;.,?#0 \n\t\\%_&aZ";
                    pieces[at][Below(pieces[at].size())] = cCharacters[Below(std::size(cCharacters) - 1)];
                }
                break;
            }
        }
        u16string text;
        for (const u16string& piece : pieces)
            text += piece;
        return text;
    }

  private:
    std::mt19937_64 fRandom;
};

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

std::vector<u16string> CorpusTexts()
{
    std::vector<u16string> texts;
    for (const TCorpusItem& item : ParserCorpus())
        texts.emplace_back(item.Sql);
    for (const TStatement& statement : AllStudyStatements())
        texts.push_back(statement.Text);
    return texts;
}

TEST_F(SqlFuzzTest, MutatedStatementsNeverCrash)
{
    const std::vector<u16string> corpus = CorpusTexts();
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
