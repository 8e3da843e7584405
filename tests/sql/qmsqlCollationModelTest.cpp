// Collated and case-insensitive text through SQL, over small random tables whose strings come from a
// pool of hard cases: accents precomposed and decomposed, German sharp s against SS, Turkish dotted
// and dotless i, Greek final sigma, ligatures, the Kelvin sign, full-width letters, characters that
// the narrow column's code page lacks, surrogate pairs, trailing blanks, empty strings and NULLs.
// Every table is made twice, "a" without indexes and "b" with random indexes (plain, IGNORE CASE,
// descending, another locale), under a random column locale and compare options:
// - a lookup or range answered through b's indexes gives the rows of a's scan, and of b's scan with
//   the optimizer off;
// - ORDER BY gives the same order from both, ties aside, and agrees with the column's own < and <=;
// - GROUP BY and DISTINCT make the groups that = makes;
// - CHAR_LENGTH, SUBSTRING, POSITION, TRIM, UPPER, LOWER, LIKE and SIMILAR TO agree with each other
//   and with the text as stored (lengths and positions count UTF-16 code units);
// - a narrow column keeps what its code page can hold and puts '?' for the rest, never more or less.

#include "SqlRowBagTestSupport.h"

#include "platform/CodePages.h"
#include "platform/Format.h"
#include "platform/Nls.h"
#include "storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qm::sqltest
{
namespace
{

// The pool; no value holds a comma, a semicolon or a quote, so that result rows split cleanly.
const char16_t* const cPool[] = {
    u"",
    u" ",
    u"abc",
    u"abc ",
    u"ABC",
    u"Abc  ",
    u"stra\u00DFe",
    u"STRASSE",
    u"strasse",
    u"STRA\u1E9EE",
    u"caf\u00E9",
    u"cafe\u0301",
    u"CAF\u00C9",
    u"cafe",
    u"CAFE\u0301",
    u"\u0130stanbul",
    u"istanbul",
    u"ISTANBUL",
    u"\u0131stanbul",
    u"Istanbul",
    u"\u03C3\u03BF\u03C6\u03CC\u03C2",
    u"\u03A3\u039F\u03A6\u038C\u03A3",
    u"\u03C3\u03BF\u03C6\u03CC\u03C3",
    u"\uFB01le",
    u"file",
    u"FILE",
    u"\uFB00",
    u"ff",
    u"\u212Aelvin",
    u"kelvin",
    u"\u00C5ngstr\u00F6m",
    u"A\u030Angstro\u0308m",
    u"\u0416\u0436",
    u"\u65E5\u672C",
    u"\uFF21\uFF22\uFF23",
    u"\xD83D\xDE00",
    u"a\xD801\xDC00",
    u"a\xD801\xDC28",
    u"50%",
    u"a_b",
    u"a-b",
    u"ab",
};

struct TLocale
{
    uint32_t Lcid;
    bool Turkic;
};
const TLocale cLocales[] = {{1031, false}, {1055, true}, {1032, false}, {1033, false}};

// Compare options a column may declare, and the compare flags they stand for.
struct TOptions
{
    const char16_t* Text;
    uint32_t Flags;
};
const TOptions cOptions[] = {
    {u"", 0},
    {u" IGNORE NONSPACE", NORM_IGNORENONSPACE},
    {u" IGNORE WIDTH", NORM_IGNOREWIDTH},
    {u" IGNORE SYMBOLS", NORM_IGNORESYMBOLS},
    {u" USE STRING SORT", SORT_STRINGSORT},
    {u" IGNORE NONSPACE IGNORE WIDTH", NORM_IGNORENONSPACE | NORM_IGNOREWIDTH},
};

const char16_t* const cIndexes[] = {
    u"CREATE INDEX b_s ON b (s)",
    u"CREATE INDEX b_si ON b (s IGNORE CASE)",
    u"CREATE INDEX b_sd ON b (s DESC)",
    u"CREATE INDEX b_sid ON b (s IGNORE CASE DESC)",
    u"CREATE INDEX b_sl ON b (s LOCALE 1055 IGNORE CASE)",
    u"CREATE INDEX b_v ON b (v)",
    u"CREATE INDEX b_vi ON b (v IGNORE CASE)",
    u"CREATE INDEX b_vid ON b (v IGNORE CASE DESC)",
};

const char16_t* const cColumns[] = {u"s", u"v"};

std::u16string Quoted(const std::u16string& aText)
{
    return u"'" + aText + u"'";
}

std::u16string TrimBlanks(std::u16string aText, bool aLeading = true)
{
    while (!aText.empty() && aText.back() == u' ')
        aText.pop_back();
    if (aLeading)
        while (!aText.empty() && aText.front() == u' ')
            aText.erase(0, 1);
    return aText;
}

// ASCII letters only: the literal variants the lookups try besides the pool's own texts.
std::u16string AsciiUpper(std::u16string aText)
{
    for (char16_t& c : aText)
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    return aText;
}
std::u16string AsciiLower(std::u16string aText)
{
    for (char16_t& c : aText)
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    return aText;
}

std::u16string Show16(const std::u16string& aText)
{
    std::u16string shown;
    for (char16_t c : aText)
        if (c >= 0x20 && c < 0x7F)
            shown += c;
        else
            shown += u"\\u" + IntToHex(c, 4);
    return shown;
}

class CollationModelTest : public RowBagFixture
{
  protected:
    // Tables "a" and "b" with the same random rows; b gets random indexes.
    void BuildTables(std::mt19937& aRandom, int32_t aRows)
    {
        const TLocale& locale = cLocales[aRandom() % std::size(cLocales)];
        const TOptions& options = cOptions[aRandom() % std::size(cOptions)];
        fLcid = locale.Lcid;
        fTurkic = locale.Turkic;
        fFlags = options.Flags;
        const std::u16string lcid = UIntToStr(fLcid);
        fSetup = "locale " + std::to_string(fLcid) + Utf16ToUtf8(options.Text);
        for (const char16_t* table : {u"a", u"b"})
            ASSERT_EQ(Exec(u"CREATE TABLE " + std::u16string(table) +
                           u" (id INTEGER, s NVARCHAR(16) LOCALE " + lcid + options.Text +
                           u", v VARCHAR(16) CODEPAGE 1252 LOCALE " + lcid + options.Text + u")")
                          .Code,
                      0u)
                << fSetup << ": " << Utf16ToUtf8(test::LastMessage());
        fS.clear();
        fV.clear();
        std::u16string values;
        for (int32_t r = 0; r < aRows; ++r)
        {
            std::optional<std::u16string> s, v;
            if (aRandom() % 8) s = cPool[aRandom() % std::size(cPool)];
            if (aRandom() % 8) v = cPool[aRandom() % std::size(cPool)];
            auto literal = [](const std::optional<std::u16string>& aText)
            { return aText ? Quoted(*aText) : std::u16string(u"NULL"); };
            values += (r ? u", (" : u"(") + IntToStr(r + 1) + u", " + literal(s) + u", " + literal(v) + u")";
            fS.push_back(s);
            fV.push_back(v);
        }
        for (const char16_t* table : {u"a", u"b"})
        {
            ASSERT_EQ(Exec(u"INSERT INTO " + std::u16string(table) + u" (id, s, v) VALUES " + values).Code,
                      0u)
                << fSetup << ": " << Utf16ToUtf8(test::LastMessage());
        }
        for (const char16_t* index : cIndexes)
            if (aRandom() % 2)
            {
                ASSERT_EQ(Exec(index).Code, 0u)
                    << Utf16ToUtf8(index) << ": " << Utf16ToUtf8(test::LastMessage());
                fSetup += "; " + Utf16ToUtf8(index);
            }
    }

    // A literal for a lookup: a pool text, maybe with its ASCII letters in the other case.
    std::u16string PickLiteral(std::mt19937& aRandom)
    {
        std::u16string text = cPool[aRandom() % std::size(cPool)];
        switch (aRandom() % 4)
        {
        case 0:
            return AsciiUpper(text);
        case 1:
            return AsciiLower(text);
        default:
            return text;
        }
    }
    // A prefix for LIKE, its LIKE wildcards escaped with '\'.
    std::u16string PickPrefix(std::mt19937& aRandom)
    {
        std::u16string text = PickLiteral(aRandom);
        text = text.substr(0, aRandom() % (text.size() + 1));
        std::u16string escaped;
        for (char16_t c : text)
        {
            if (c == u'%' || c == u'_' || c == u'\\') escaped += u'\\';
            escaped += c;
        }
        return escaped;
    }

    // A random condition on column aColumn.
    std::u16string PickCondition(std::mt19937& aRandom, const std::u16string& c)
    {
        const char16_t* const ops[] = {u" = ", u" <> ", u" < ", u" <= ", u" > ", u" >= "};
        switch (aRandom() % 12)
        {
        case 0:
        case 1:
            return c + u" = " + Quoted(PickLiteral(aRandom));
        case 2:
            return c + ops[aRandom() % std::size(ops)] + Quoted(PickLiteral(aRandom));
        case 3:
            return c + u" BETWEEN " + Quoted(PickLiteral(aRandom)) + u" AND " + Quoted(PickLiteral(aRandom));
        case 4:
            return c + u" IN (" + Quoted(PickLiteral(aRandom)) + u", " + Quoted(PickLiteral(aRandom)) +
                   u", " + Quoted(PickLiteral(aRandom)) + u")";
        case 5:
            return c + u" LIKE " + Quoted(PickPrefix(aRandom) + u"%") + u" ESCAPE '\\'";
        case 6:
            return u"NOT (" + c + u" LIKE " + Quoted(PickPrefix(aRandom) + u"%") + u" ESCAPE '\\')";
        case 7:
            return u"UPPER(" + c + u") = UPPER(" + Quoted(PickLiteral(aRandom)) + u")";
        case 8:
            return u"LOWER(" + c + u")" + ops[aRandom() % std::size(ops)] + Quoted(PickLiteral(aRandom));
        case 9:
            return c + u" LIKE " + Quoted(PickPrefix(aRandom) + u"%") + u" ESCAPE '\\' IGNORE CASE";
        case 10:
            return u"UPPER(" + c + u") LIKE " + Quoted(AsciiUpper(PickPrefix(aRandom)) + u"%") +
                   u" ESCAPE '\\'";
        default:
            return c + u" || '' = " + Quoted(PickLiteral(aRandom));
        }
    }

    // Equal under the column's collation, the case too when aIgnoreCase; trailing blanks do not count.
    bool Tied(const std::u16string& aA, const std::u16string& aB, bool aIgnoreCase) const
    {
        if (aA == u"null" || aB == u"null") return aA == aB;
        const uint32_t flags = fFlags | (aIgnoreCase ? NORM_IGNORECASE : 0);
        return CompareText(fLcid, flags, TrimBlanks(aA, false), TrimBlanks(aB, false)) == 0;
    }

    // The texts of rows "text,0": a row of one empty text would not show in the rows' text.
    static TRows Texts(TRows aRows)
    {
        if (Failed(aRows)) return aRows;
        for (std::u16string& row : aRows)
            row = row.substr(0, row.rfind(u','));
        return aRows;
    }

    std::u16string Count(const std::u16string& aQuery)
    {
        const TRows rows = Ordered(aQuery);
        return rows.size() == 1 ? rows[0] : u"?";
    }

    uint32_t fLcid = 0;
    uint32_t fFlags = 0;
    bool fTurkic = false;
    std::vector<std::optional<std::u16string>> fS, fV;
    std::string fSetup;
};

// A condition on a text column picks the same rows from a (a scan), from b (through its indexes) and
// from b with the optimizer off.
TEST_F(CollationModelTest, LookupThroughIndexEqualsScan)
{
    const uint32_t seed = test::TestSeed(4711);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int table = 0; table < 3 * test::ScaledRounds(); ++table)
    {
        BuildTables(random, 10 + int32_t(random() % 30));
        if (HasFatalFailure()) return;
        SCOPED_TRACE(fSetup);
        int failures = 0;
        for (int round = 0; round < 60 && failures < 6; ++round)
        {
            const std::u16string condition = PickCondition(random, cColumns[random() % 2]);
            const TRows scanned = Bag(u"SELECT id FROM a WHERE " + condition);
            const TRows indexed = Bag(u"SELECT id FROM b WHERE " + condition);
            const TRows plain = Bag(u"#I-\r\nSELECT id FROM b WHERE " + condition);
            if (scanned != indexed || scanned != plain)
            {
                ++failures;
                ADD_FAILURE() << "round " << round << ": WHERE " << Utf16ToUtf8(Show16(condition))
                              << "\n  scan: " << Show(scanned) << "\n  index: " << Show(indexed)
                              << "\n  no optimizer: " << Show(plain);
            }
        }
        ExecAll({u"DROP TABLE a", u"DROP TABLE b"});
    }
}

// ORDER BY on a text column, ascending or descending, maybe IGNORE CASE, gives the same order from a
// and from b (where an index may give it), ties aside; without IGNORE CASE the row at each place has
// as many rows below it under < and <= as its place says.
TEST_F(CollationModelTest, OrderByAgreesWithComparison)
{
    const uint32_t seed = test::TestSeed(4712);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int table = 0; table < 3 * test::ScaledRounds(); ++table)
    {
        BuildTables(random, 8 + int32_t(random() % 20));
        if (HasFatalFailure()) return;
        SCOPED_TRACE(fSetup);
        for (const char16_t* column : cColumns)
            for (int form = 0; form < 4; ++form)
            {
                // A narrow column's sort keys are its texts in the locale's own code page, where
                // characters of the column's code page may become '?': its order is checked only where
                // the two code pages are one.
                if (column == std::u16string(u"v") && fLcid != 1031 && fLcid != 1033) continue;
                const bool desc = form & 1, ignoreCase = form & 2;
                const std::u16string order = std::u16string(u" ORDER BY ") + column +
                                             (ignoreCase ? u" IGNORE CASE" : u"") + (desc ? u" DESC" : u"");
                const std::u16string select = u"SELECT " + std::u16string(column) + u", 0 FROM ";
                const TRows fromA = Texts(Ordered(select + u"a" + order));
                const TRows fromB = Texts(Ordered(select + u"b" + order));
                SCOPED_TRACE(Utf16ToUtf8(order));
                ASSERT_FALSE(Failed(fromA)) << Show(fromA);
                ASSERT_EQ(fromA.size(), fromB.size()) << Show(fromB);
                // NULLs come first, except from an index read backward, which gives them last.
                TRows valuesA, valuesB;
                for (const auto& [rows, values] : {std::pair{&fromA, &valuesA}, std::pair{&fromB, &valuesB}})
                {
                    for (const std::u16string& row : *rows)
                        if (row != u"null") values->push_back(row);
                    const size_t nulls = rows->size() - values->size();
                    const bool first =
                        std::all_of(rows->begin(), rows->begin() + std::ptrdiff_t(nulls),
                                    [](const std::u16string& aRow) { return aRow == u"null"; });
                    const bool last = std::all_of(rows->end() - std::ptrdiff_t(nulls), rows->end(),
                                                  [](const std::u16string& aRow) { return aRow == u"null"; });
                    EXPECT_TRUE(first || last) << Show(*rows);
                }
                for (size_t i = 0; i < valuesA.size(); ++i)
                    if (!Tied(valuesA[i], valuesB[i], ignoreCase))
                    {
                        ADD_FAILURE() << "place " << i << ": " << Utf16ToUtf8(Show16(valuesA[i]))
                                      << " against " << Utf16ToUtf8(Show16(valuesB[i]))
                                      << "\n  a: " << Show(fromA) << "\n  b: " << Show(fromB);
                        break;
                    }
                if (ignoreCase) continue;
                // The rank of each value under the column's own comparison.
                for (size_t i = 0; i < valuesB.size(); ++i)
                {
                    const size_t rank = desc ? valuesB.size() - 1 - i : i;
                    const std::u16string q = Quoted(valuesB[i]);
                    const TRows counts =
                        Ordered(u"SELECT (SELECT COUNT(*) FROM a WHERE " + std::u16string(column) + u" < " +
                                q + u"), (SELECT COUNT(*) FROM a WHERE " + column + u" <= " + q +
                                u") FROM a WHERE id = 1");
                    ASSERT_EQ(counts.size(), 1u) << Show(counts);
                    const std::vector<std::u16string> lessLe = Values(counts[0]);
                    ASSERT_EQ(lessLe.size(), 2u) << Show(counts);
                    const size_t less = size_t(std::stoul(Utf16ToUtf8(lessLe[0])));
                    const size_t lessEqual = size_t(std::stoul(Utf16ToUtf8(lessLe[1])));
                    EXPECT_TRUE(less <= rank && rank < lessEqual)
                        << "value " << Utf16ToUtf8(Show16(valuesB[i])) << " at rank " << rank << ": " << less
                        << " below, " << lessEqual << " at or below\n  order: " << Show(fromB);
                }
            }
        ExecAll({u"DROP TABLE a", u"DROP TABLE b"});
    }
}

// GROUP BY and DISTINCT on a text column, from a and from b (whose index keys may give them): as many
// groups from both, each group as large as = says, COUNT(DISTINCT) the number of groups.
TEST_F(CollationModelTest, GroupingAgreesWithEquality)
{
    const uint32_t seed = test::TestSeed(4713);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int table = 0; table < 3 * test::ScaledRounds(); ++table)
    {
        BuildTables(random, 8 + int32_t(random() % 24));
        if (HasFatalFailure()) return;
        SCOPED_TRACE(fSetup);
        for (const char16_t* column : cColumns)
        {
            const std::u16string c = column;
            size_t groupCount = 0;
            for (const char16_t* table : {u"a", u"b", u"#I-\r\nb"})
            {
                const std::u16string from = std::u16string(table);
                const bool plain = from.starts_with(u"#");
                const std::u16string prefix = plain ? u"#I-\r\n" : u"";
                const std::u16string name = plain ? u"b" : from;
                SCOPED_TRACE(Utf16ToUtf8(prefix + name));
                const TRows groups =
                    Ordered(prefix + u"SELECT " + c + u", COUNT(*) FROM " + name + u" GROUP BY " + c);
                ASSERT_FALSE(Failed(groups)) << Show(groups);
                if (name == u"a") groupCount = groups.size();
                EXPECT_EQ(groups.size(), groupCount) << Show(groups);
                for (const std::u16string& group : groups)
                {
                    const size_t comma = group.rfind(u',');
                    const std::u16string value = group.substr(0, comma), count = group.substr(comma + 1);
                    const std::u16string where =
                        value == u"null" ? c + u" IS NULL" : c + u" = " + Quoted(value);
                    EXPECT_EQ(Count(u"SELECT COUNT(*) FROM a WHERE " + where), count)
                        << "group " << Utf16ToUtf8(Show16(value)) << "\n  groups: " << Show(groups);
                }
                // DISTINCT keeps rows apart by their code units, not by the collation.
                TRows distinct = Texts(Bag(prefix + u"SELECT DISTINCT " + c + u", 0 FROM " + name));
                TRows texts = Texts(Bag(u"SELECT " + c + u", 0 FROM a"));
                texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
                EXPECT_EQ(distinct, texts) << "DISTINCT: " << Show(distinct);
                const bool hasNull =
                    std::any_of(groups.begin(), groups.end(),
                                [](const std::u16string& aGroup) { return aGroup.starts_with(u"null,"); });
                EXPECT_EQ(Count(prefix + u"SELECT COUNT(DISTINCT " + c + u") FROM " + name),
                          IntToStr(int64_t(groupCount) - (hasNull ? 1 : 0)));
            }
        }
        ExecAll({u"DROP TABLE a", u"DROP TABLE b"});
    }
}

// The string functions on every row of a, against the text as stored and against each other.
TEST_F(CollationModelTest, StringFunctionsAreConsistent)
{
    const uint32_t seed = test::TestSeed(4714);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int table = 0; table < 3 * test::ScaledRounds(); ++table)
    {
        BuildTables(random, 10 + int32_t(random() % 20));
        if (HasFatalFailure()) return;
        SCOPED_TRACE(fSetup);
        int failures = 0;
        for (const char16_t* column : cColumns)
        {
            const std::u16string c = column;
            const int32_t from = 1 + int32_t(random() % 3), length = int32_t(random() % 4);
            const std::u16string sub =
                u"SUBSTRING(" + c + u" FROM " + IntToStr(from) + u" FOR " + IntToStr(length) + u")";
            auto flag = [](const std::u16string& aCondition)
            { return u"CASE WHEN " + aCondition + u" THEN 1 WHEN NOT (" + aCondition + u") THEN 0 END"; };
            const TRows rows =
                Ordered(u"SELECT id, " + c + u", CHAR_LENGTH(" + c + u"), " + sub + u", CHAR_LENGTH(" + sub +
                        u"), UPPER(" + c + u"), UPPER(LOWER(" + c + u")), LOWER(" + c + u"), LOWER(UPPER(" +
                        c + u")), TRIM(" + c + u"), POSITION(" + sub + u" IN " + c + u"), " +
                        flag(c + u" LIKE SUBSTRING(" + c + u" FROM 1 FOR " + IntToStr(length) + u") || '%'") +
                        u", " + flag(c + u" LIKE " + c) + u", " + flag(c + u" LIKE " + c + u" IGNORE CASE") +
                        u", " + flag(c + u" LIKE " + c + u" || '%'") + u", " +
                        (c == u"s" ? flag(c + u" SIMILAR TO " + c) : std::u16string(u"1")) + u", " +
                        flag(u"UPPER(" + c + u") = UPPER(UPPER(" + c + u")) AND LOWER(" + c +
                             u") = LOWER(LOWER(" + c + u"))") +
                        u" FROM a ORDER BY id");
            ASSERT_FALSE(Failed(rows)) << Show(rows);
            ASSERT_EQ(rows.size(), fS.size());
            for (size_t r = 0; r < rows.size() && failures < 8; ++r)
            {
                const std::vector<std::u16string> v = Values(rows[r]);
                ASSERT_EQ(v.size(), 17u) << Utf16ToUtf8(rows[r]);
                const std::optional<std::u16string>& model = c == u"s" ? fS[r] : fV[r];
                if (!model)
                {
                    EXPECT_EQ(v[1], u"null");
                    continue;
                }
                // A wide column keeps the text as given; a narrow one as its code page holds it.
                const std::u16string kept =
                    c == u"s" ? *model : AnsiToUnicode(UnicodeToAnsi(*model, 1252), 1252);
                const std::u16string stored = v[1];
                std::vector<std::string> wrong;
                auto expect = [&](bool aHolds, const char* aWhat)
                {
                    if (!aHolds) wrong.push_back(aWhat);
                };
                expect(stored == kept, "stored text");
                expect(v[2] == IntToStr(int64_t(stored.size())), "CHAR_LENGTH");
                const std::u16string part =
                    size_t(from - 1) < stored.size() ? stored.substr(size_t(from - 1), size_t(length)) : u"";
                expect(v[3] == part, "SUBSTRING");
                expect(v[4] == IntToStr(int64_t(part.size())) && part.size() <= size_t(length),
                       "CHAR_LENGTH(SUBSTRING)");
                expect(v[9] == TrimBlanks(stored), "TRIM");
                if (!part.empty())
                {
                    const int64_t at = int64_t(stored.find(part)) + 1;
                    expect(v[10] == IntToStr(at) && at <= from, "POSITION");
                }
                expect(v[11] == u"1", "LIKE prefix%");
                expect(v[12] == u"1", "LIKE itself");
                expect(v[13] == u"1", "LIKE itself IGNORE CASE");
                expect(v[14] == u"1", "LIKE itself%");
                if (std::all_of(stored.begin(), stored.end(),
                                [](char16_t ch) { return ch > 0x7F || std::isalnum(int(ch)) || ch == u' '; }))
                    expect(v[15] == u"1", "SIMILAR TO itself");
                // Case mapping is idempotent.
                expect(v[16] == u"1", "UPPER(UPPER(x)) = UPPER(x), LOWER(LOWER(x)) = LOWER(x)");
                if (!wrong.empty())
                {
                    ++failures;
                    std::string list;
                    for (const std::string& w : wrong)
                        list += (list.empty() ? "" : ", ") + w;
                    ADD_FAILURE() << "row " << r + 1 << " " << Utf16ToUtf8(c) << " = "
                                  << Utf16ToUtf8(Show16(*model)) << " (" << Utf16ToUtf8(sub) << "): " << list
                                  << "\n  row: " << Utf16ToUtf8(Show16(rows[r]));
                }
            }
        }
        ExecAll({u"DROP TABLE a", u"DROP TABLE b"});
    }
}

// Reduced cases of faults the random tests found.
TEST_F(CollationModelTest, ReducedCases)
{
    // The texts that begin with a prefix do not lie together in a collated index ("ABC" in full width
    // sorts between "abc" and "abc "), so LIKE 'a%' may not read them as one key range.
    ExpectRowsBothRuns(
        {u"CREATE TABLE p (id INTEGER, s NVARCHAR(16) LOCALE 1055, w NVARCHAR(16) LOCALE 1031 IGNORE WIDTH)",
         u"INSERT INTO p VALUES (1, 'abc', 'abc'), (2, 'abc ', 'abc '), (3, 'ABC', 'ABC'), "
         u"(4, '\uFF21\uFF22\uFF23', '\uFF21\uFF22\uFF23'), (5, 'abd', 'abd'), (6, 'a\xD801\xDC00', "
         u"'a\xD801\xDC00'), "
         u"(7, 'A\u030Angstro\u0308m', 'A\u030Angstro\u0308m'), (8, '\u00C5ngstr\u00F6m', "
         u"'\u00C5ngstr\u00F6m')",
         u"CREATE INDEX p_s ON p (s)", u"CREATE INDEX p_w ON p (w IGNORE CASE)"},
        {{u"SELECT id FROM p WHERE s LIKE 'a%'", {u"1", u"2", u"5", u"6"}},
         {u"SELECT id FROM p WHERE s LIKE 'ab%'", {u"1", u"2", u"5"}},
         {u"SELECT id FROM p WHERE w LIKE 'a%' IGNORE CASE", {u"1", u"2", u"3", u"5", u"6", u"7"}},
         {u"SELECT id FROM p WHERE UPPER(w) LIKE 'A%'", {u"1", u"2", u"3", u"5", u"6", u"7"}}});
    // UPPER('abc ') keeps the padding of its literal, so it compares without its trailing blank; the
    // key of an index lookup must leave it out too.
    ExpectRowsBothRuns({u"CREATE TABLE q (id INTEGER, s NVARCHAR(16) LOCALE 1055)",
                        u"INSERT INTO q VALUES (1, 'abc'), (2, 'abc '), (3, 'ABC'), (4, 'ABC ')",
                        u"CREATE INDEX q_s ON q (s)", u"CREATE INDEX q_si ON q (s LOCALE 1055 IGNORE CASE)"},
                       {{u"SELECT id FROM q WHERE UPPER(s) = UPPER('abc ')", {u"1", u"3"}},
                        {u"SELECT id FROM q WHERE s = UPPER('abc ')", {u"3"}},
                        {u"SELECT id FROM q WHERE s = 'ABC '", {u"4"}},
                        {u"SELECT id FROM q WHERE s >= UPPER('abc ') AND s <= 'ABC'", {u"3"}}});
    // Keys of a narrow column hold its text in the locale's code page (1253 for Greek), where the
    // column's own code page (1252) has characters that become '?': such keys cannot answer lookups.
    ExpectRowsBothRuns({u"CREATE TABLE g (id INTEGER, v VARCHAR(16) CODEPAGE 1252 LOCALE 1032)",
                        u"INSERT INTO g VALUES (1, 'caf\u00E9'), (2, 'caf\u00E8'), (3, 'cafe'), (4, 'caf?')",
                        u"CREATE INDEX g_v ON g (v)"},
                       {{u"SELECT id FROM g WHERE v = 'caf\u00E9'", {u"1"}},
                        {u"SELECT id FROM g WHERE v >= 'caf\u00E9' AND v <= 'caf\u00E8'", {u"1", u"2"}},
                        {u"SELECT id FROM g WHERE v IN ('caf\u00E9', 'cafe')", {u"1", u"3"}}});
    // A collated key ignoring case folds the case; UPPER and LOWER map it, and the two part on the
    // dotless and the dotted i: such a key cannot answer UPPER(s) = x.
    ExpectRowsBothRuns({u"CREATE TABLE r (id INTEGER, s NVARCHAR(16) LOCALE 1033)",
                        u"INSERT INTO r VALUES (1, 'istanbul'), (2, 'ISTANBUL'), (3, '\u0130stanbul'), (4, "
                        u"'\u0131stanbul'), "
                        u"(5, 'stra\u00DFe'), (6, '\u017Ftra\u00DFe')",
                        u"CREATE INDEX r_si ON r (s IGNORE CASE)",
                        u"CREATE INDEX r_sl ON r (s LOCALE 1055 IGNORE CASE)"},
                       {{u"SELECT id FROM r WHERE UPPER(s) = UPPER('istanbul')", {u"1", u"2", u"4"}},
                        {u"SELECT id FROM r WHERE UPPER(s) = 'STRA\u00DFE'", {u"5", u"6"}},
                        {u"SELECT id FROM r WHERE LOWER(s) = 'istanbul'", {u"1", u"2", u"3"}},
                        {u"SELECT id FROM r WHERE s = 'istanbul'", {u"1"}}});
    // In Turkish the dot of İ makes another letter, not an accent: IGNORE NONSPACE keeps it, and
    // I with a combining dot above is İ, under IGNORE CASE too (it equals i, not ı).
    ExpectRowsBothRuns({u"CREATE TABLE d (id INTEGER, s NVARCHAR(16) LOCALE 1055)",
                        u"INSERT INTO d VALUES (1, 'I\u0307stanbul'), (2, '\u0130stanbul'), (3, 'istanbul'), "
                        u"(4, '\u0131stanbul')",
                        u"CREATE INDEX d_si ON d (s IGNORE CASE)"},
                       {{u"SELECT id FROM d WHERE s = '\u0130stanbul'", {u"1", u"2"}},
                        {u"SELECT id FROM d WHERE s = 'I\u0307stanbul'", {u"1", u"2"}}});
}

// ORDER BY ... IGNORE CASE from an index and from a sort, where the two rows differ ignoring case.
TEST_F(CollationModelTest, ReducedOrderCases)
{
    struct TCase
    {
        const char16_t* Column; // the column's type and collation
        const char16_t* Index;  // the index's key
        const char16_t* Low;    // sorts first under ORDER BY s IGNORE CASE
        const char16_t* High;
    };
    const TCase cases[] = {
        // Turkish keeps the dot of İ under IGNORE NONSPACE: İstanbul folds to istanbul, after ıstanbul.
        {u"NVARCHAR(16) LOCALE 1055 IGNORE NONSPACE", u"s DESC", u"ISTANBUL", u"\u0130stanbul"},
        {u"NVARCHAR(16) LOCALE 1055 IGNORE NONSPACE", u"s", u"Istanbul", u"\u0130stanbul"},
        // A collation weighs case among the other variants of a letter (width, circled forms), position
        // by position: the case-sensitive order puts "Ab" after "aｂ", ignoring case it comes first.
        {u"NVARCHAR(16) LOCALE 1033", u"s", u"Ab", u"a\uFF42"},
        {u"NVARCHAR(16) LOCALE 1031", u"s DESC", u"Ab", u"a\u24D1"},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(Show16(std::u16string(c.Column) + u", " + c.Index + u", " + c.Low)));
        for (const std::u16string& statement :
             {u"CREATE TABLE o (id INTEGER, s " + std::u16string(c.Column) + u")",
              u"INSERT INTO o VALUES (1, '" + std::u16string(c.High) + u"'), (2, '" + c.Low + u"')",
              u"CREATE INDEX o_s ON o (" + std::u16string(c.Index) + u")"})
            ASSERT_EQ(Exec(statement).Code, 0u) << Utf16ToUtf8(test::LastMessage());
        for (const char16_t* prefix : {u"", u"#I-\r\n"})
        {
            EXPECT_EQ(Ordered(prefix + std::u16string(u"SELECT id FROM o ORDER BY s IGNORE CASE")),
                      (TRows{u"2", u"1"}))
                << Utf16ToUtf8(prefix);
            EXPECT_EQ(Ordered(prefix + std::u16string(u"SELECT id FROM o ORDER BY s IGNORE CASE DESC")),
                      (TRows{u"1", u"2"}))
                << Utf16ToUtf8(prefix);
        }
        ExecAll({u"DROP TABLE o"});
    }
}

// A text too long for its column is refused with the engine's error, counted in the column's own
// units (code units of a wide column, bytes of a narrow one); a character the code page lacks is
// stored as '?', one for each character, a surrogate pair included.
TEST_F(CollationModelTest, CodePageLimits)
{
    ASSERT_NO_FATAL_FAILURE(
        ExecAll({u"CREATE TABLE p (id INTEGER, s NVARCHAR(4) LOCALE 1031, "
                 u"v VARCHAR(4) CODEPAGE 1252 LOCALE 1031, j VARCHAR(4) CODEPAGE 932 LOCALE 1041)"}));
    struct TCase
    {
        const char16_t* Insert;
        const char16_t* Stored; // nullptr: refused
    };
    const TCase cases[] = {
        {u"(1, 'abcde', NULL, NULL)", nullptr},
        {u"(2, NULL, 'abcde', NULL)", nullptr},
        {u"(3, NULL, NULL, '\u3042\u3042\u3042')", nullptr},
        {u"(4, '\xD83D\xDE00\xD83D\xDE00\xD83D', NULL, NULL)", nullptr},
        {u"(5, NULL, NULL, '\u3042\u3042')", u"5,null,null,\u3042\u3042"},
        {u"(6, NULL, '\u0416\u00E9\xD83D\xDE00', NULL)", u"6,null,?\u00E9?,null"},
        {u"(7, '\xD83D\xDE00\xD83D\xDE00', 'a\u0301 ', NULL)", u"7,\xD83D\xDE00\xD83D\xDE00,a? ,null"},
        {u"(8, 'ab  ', 'ab  ', 'ab  ')", u"8,ab  ,ab  ,ab  "},
        {u"(9, '', '', '')", u"9,,,"},
    };
    for (const TCase& c : cases)
    {
        const TRun run = Exec(u"INSERT INTO p VALUES " + std::u16string(c.Insert));
        if (!c.Stored)
        {
            EXPECT_EQ(run.Code, 15520u) << Utf16ToUtf8(Show16(c.Insert));
            continue;
        }
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(Show16(c.Insert)) << ": " << Utf16ToUtf8(test::LastMessage());
        const std::u16string id = std::u16string(c.Insert).substr(1, 1);
        EXPECT_EQ(Rows(u"SELECT id, s, v, j FROM p WHERE id = " + id), c.Stored);
    }
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM p"), u"5");
}

} // namespace
} // namespace qm::sqltest
