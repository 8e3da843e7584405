/*
 * Checks the lookup that tells which categories a UTF-16 code unit belongs to. The first half asks
 * the built-in table, through free functions, about chosen characters, whole ranges and the raw
 * bytes behind it, and compares the answers with ICU. The second half builds small tables from
 * bytes put together by a chained builder, so that clipped, reversed, unknown and cut-off records
 * can be tried one by one. A table reads its bytes once, at an explicit load or at the first
 * lookup, and both the range arrays and the lookups depend on that load.
 */
#include "foundation/qmllWideStringCategories.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstring>
#include <latch>
#include <thread>

namespace qm
{
namespace
{

// Builds the fullest set there is by including each ordinal below qmCharacterCategoryCount. A
// lookup with it answers whether a character has any category at all.
TqmCharacterCategories AllCategories()
{
    TqmCharacterCategories all;
    for (int i = 0; i < qmCharacterCategoryCount; ++i)
        all.Include(i);
    return all;
}

// Tells which ordinals must have no record in the built-in data. The second half of the test
// relies on the enumerators from ccNonBreaking to ccSpaceOther standing next to each other, so a
// category inserted between them would count as kept empty too.
bool IsKeptEmpty(int aOrdinal)
{
    return aOrdinal == ccOtherUnassigned || (aOrdinal >= ccNonBreaking && aOrdinal <= ccSpaceOther);
}

// Builds category data in the stored record format.
class Records
{
  public:
    // Appends one complete record: the ordinal byte, the number of ranges, then start and stop of
    // each range. One range gives 1 + 4 + 8 = 13 bytes. The count comes from the list, so it fits
    // what follows, but the ranges themselves are not checked, which lets tests write reversed
    // ones.
    Records& Record(std::uint8_t aOrdinal, std::initializer_list<TqmRange> aRanges)
    {
        fData.push_back(aOrdinal);
        PutU32(std::uint32_t(aRanges.size()));
        for (const TqmRange& r : aRanges)
        {
            PutU32(r.rngStart);
            PutU32(r.rngStop);
        }
        return *this;
    }
    // Appends bytes as they are, with no count added or checked. This is how the tests make a
    // record that stops too early or announces more ranges than it holds.
    Records& Raw(std::initializer_list<std::uint8_t> aBytes)
    {
        fData.insert(fData.end(), aBytes);
        return *this;
    }
    // Writes the low byte first whatever the host's byte order, so 0x10010 becomes 10 00 01 00.
    Records& PutU32(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            fData.push_back(std::uint8_t(v >> (8 * i)));
        return *this;
    }
    // Returns a reference into the builder. The tests hand its pointer and size to a table, so the
    // builder has to stay alive and unchanged while that table may still read them; each test
    // declares it before the table.
    const std::vector<std::uint8_t>& Data() const { return fData; }

  private:
    std::vector<std::uint8_t> fData;
};

// ---------------------------------------------------------------------------------------------
// The built-in table

struct CharCase
{
    // One UTF-16 code unit, so a case can't name a character above U+FFFF.
    char16_t Char;
    TqmCharacterCategory Category;
    bool Expected;
};

// Adds nothing to the gtest base; it exists so that the three instantiations below can share one
// test body while keeping their own prefixes in the test names.
class BuiltInCategoryTest : public testing::TestWithParam<CharCase>
{
};

// Runs once for each CharCase. The set passed holds a single category, so a true result can come
// from that category alone and not from another one the character also has.
TEST_P(BuiltInCategoryTest, Lookup)
{
    const CharCase& c = GetParam();
    // The casts to int make the message show numbers: the code unit in hex, then the category in
    // decimal.
    EXPECT_EQ(qmCharInCategories(c.Char, {c.Category}), c.Expected)
        << "U+" << std::hex << int(c.Char) << " category " << std::dec << int(c.Category);
}

// Most rows pair a character with its Unicode general category. The false rows probe near
// neighbours: U+01C4 is the uppercase form next to titlecase U+01C5, U+2160 is a letter-like
// number and not a digit, and tab and newline are control characters rather than separators.
INSTANTIATE_TEST_SUITE_P(
    GeneralCategories, BuiltInCategoryTest,
    testing::Values(
        CharCase{u'A', ccLetterUppercase, true}, CharCase{u'\u00C0', ccLetterUppercase, true},
        CharCase{u'a', ccLetterUppercase, false}, CharCase{u'a', ccLetterLowercase, true},
        CharCase{u'\u00DF', ccLetterLowercase, true}, CharCase{u'A', ccLetterLowercase, false},
        CharCase{u'\u01C5', ccLetterTitlecase, true}, CharCase{u'\u01C4', ccLetterTitlecase, false},
        CharCase{u'\u0300', ccMarkNonSpacing, true}, CharCase{u'\u0903', ccMarkSpacingCombining, true},
        CharCase{u'\u20DD', ccMarkEnclosing, true}, CharCase{u'\u0300', ccMarkEnclosing, false},
        CharCase{u'0', ccNumberDecimalDigit, true}, CharCase{u'\u0660', ccNumberDecimalDigit, true},
        CharCase{u'\uFF19', ccNumberDecimalDigit, true}, CharCase{u'\u2160', ccNumberDecimalDigit, false},
        CharCase{u'\u2160', ccNumberLetter, true}, CharCase{u'\u00B2', ccNumberOther, true},
        CharCase{u' ', ccSeparatorSpace, true}, CharCase{u'\u00A0', ccSeparatorSpace, true},
        CharCase{u'\u3000', ccSeparatorSpace, true}, CharCase{u'\t', ccSeparatorSpace, false},
        CharCase{u'\u2028', ccSeparatorLine, true}, CharCase{u'\n', ccSeparatorLine, false},
        CharCase{u'\u2029', ccSeparatorParagraph, true}, CharCase{u'\0', ccOtherControl, true},
        CharCase{u'\u009F', ccOtherControl, true}, CharCase{u'\u00AD', ccOtherFormat, true},
        CharCase{u'\uFEFF', ccOtherFormat, true}, CharCase{u'\uE000', ccOtherPrivate, true},
        CharCase{u'\uF8FF', ccOtherPrivate, true}, CharCase{u'\u02B0', ccLetterModifier, true},
        CharCase{u'\u3042', ccLetterOther, true}, CharCase{u'\u6F22', ccLetterOther, true},
        CharCase{u'\uAC00', ccLetterOther, true}, CharCase{u'_', ccPunctuationConnector, true},
        CharCase{u'-', ccPunctuationDash, true}, CharCase{u'(', ccPunctuationOpen, true},
        CharCase{u')', ccPunctuationClose, true}, CharCase{u'\u300C', ccPunctuationOpen, true},
        CharCase{u'\u300D', ccPunctuationClose, true}, CharCase{u'\u00AB', ccPunctuationInitialQuote, true},
        CharCase{u'\u00BB', ccPunctuationFinalQuote, true}, CharCase{u'!', ccPunctuationOther, true},
        CharCase{u'\u3002', ccPunctuationOther, true}, CharCase{u'+', ccSymbolMath, true},
        CharCase{u'$', ccSymbolCurrency, true}, CharCase{u'\u00A5', ccSymbolCurrency, true},
        CharCase{u'^', ccSymbolModifier, true}, CharCase{u'\u00A9', ccSymbolOther, true},
        CharCase{u'\u00A9', ccSymbolMath, false}));

// A character holds a bidirectional class beside its general category: U+0660 is a decimal digit
// in the suite above and an Arabic number here. The classes exclude each other, so U+0627, an
// Arabic letter, must not also count as plain right-to-left.
INSTANTIATE_TEST_SUITE_P(
    BidirectionalClasses, BuiltInCategoryTest,
    testing::Values(
        CharCase{u'A', ccLeftToRight, true}, CharCase{u'\u3042', ccLeftToRight, true},
        CharCase{u'\u05D0', ccLeftToRight, false}, CharCase{u'\u202A', ccLeftToRightEmbedding, true},
        CharCase{u'\u202D', ccLeftToRightOverride, true}, CharCase{u'\u05D0', ccRightToLeft, true},
        CharCase{u'\u0627', ccRightToLeftArabic, true}, CharCase{u'\u0627', ccRightToLeft, false},
        CharCase{u'\u202B', ccRightToLeftEmbedding, true}, CharCase{u'\u202E', ccRightToLeftoverride, true},
        CharCase{u'\u202C', ccPopDirectionalFormat, true}, CharCase{u'7', ccEuropeanNumber, true},
        CharCase{u'+', ccEuropeanNumberSeparator, true}, CharCase{u'%', ccEuropeanNumberTerminator, true},
        CharCase{u'\u0660', ccArabicNumber, true}, CharCase{u',', ccCommonNumberSeparator, true},
        CharCase{u':', ccCommonNumberSeparator, true}, CharCase{u'\u0001', ccBoundaryNeutral, true},
        CharCase{u'\u200B', ccBoundaryNeutral, true}, CharCase{u'\t', ccSegmentSeparator, true},
        CharCase{u' ', ccWhiteSpace, true}, CharCase{u'\u3000', ccWhiteSpace, true},
        CharCase{u'A', ccWhiteSpace, false}, CharCase{u'!', ccOtherNeutrals, true},
        CharCase{u'\u00A9', ccOtherNeutrals, true},
        // Paragraph separators and non-spacing marks have no class of their own in the enumeration.
        CharCase{u'\n', ccSeparatorParagraph, true}, CharCase{u'\r', ccSeparatorParagraph, true},
        CharCase{u'\u0085', ccSeparatorParagraph, true}, CharCase{u'\u20DD', ccMarkNonSpacing, true},
        // The isolate controls belong to no bidirectional category.
        CharCase{u'\u2066', ccOtherFormat, true}, CharCase{u'\u2066', ccLeftToRightEmbedding, false},
        CharCase{u'\u2069', ccPopDirectionalFormat, false}));

// U+0378 is in neither ccAssigned nor ccOtherUnassigned, so code that looks for unassigned
// characters has to test for the absence of ccAssigned. The surrogate is written as a cast number
// because a character literal can't name one.
INSTANTIATE_TEST_SUITE_P(
    Properties, BuiltInCategoryTest,
    testing::Values(CharCase{u'\u00C0', ccComposed, true}, CharCase{u'\u304C', ccComposed, true},
                    CharCase{u'\uAC00', ccComposed, true}, CharCase{u'A', ccComposed, false},
                    CharCase{u'\u3042', ccComposed, false}, CharCase{u'\0', ccAssigned, true},
                    CharCase{char16_t(0xD800), ccAssigned, true}, CharCase{u'\uE000', ccAssigned, true},
                    CharCase{u'\u0378', ccAssigned, false}, CharCase{u'\uFFFF', ccAssigned, false},
                    CharCase{u'\uFDD0', ccAssigned, false},
                    // Categories the table keeps empty.
                    CharCase{u'\u0378', ccOtherUnassigned, false}, CharCase{u'\u00A0', ccNonBreaking, false},
                    CharCase{u'(', ccSymmetric, false}, CharCase{u'A', ccHexDigit, false},
                    CharCase{u'7', ccHexDigit, false}, CharCase{u'"', ccQuotationMark, false},
                    CharCase{u'(', ccMirroring, false}, CharCase{u' ', ccSpaceOther, false}));

// A set matches when the character has at least one of its categories; it need not have them all.
TEST(CharacterCategories, SetsWithSeveralCategories)
{
    EXPECT_TRUE(qmCharInCategories(u'A', {ccLetterUppercase, ccLeftToRight}));
    EXPECT_TRUE(qmCharInCategories(u' ', {ccSeparatorSpace, ccWhiteSpace}));
    // Only the second category fits here, so the lookup must not stop at the first one that fails.
    EXPECT_TRUE(qmCharInCategories(u'a', {ccLetterUppercase, ccLetterLowercase}));
    // The letter is lowercase and left to right, and neither category is in the set.
    EXPECT_FALSE(qmCharInCategories(u'a', {ccLetterUppercase, ccNumberDecimalDigit, ccSeparatorSpace}));
    EXPECT_TRUE(qmCharInCategories(u'5', {ccSeparatorSpace, ccEuropeanNumber}));
}

TEST(CharacterCategories, EmptySetsAndKeptEmptyCategoriesNeverMatch)
{
    // The seven categories without data. Together they must match nothing in the whole loop below.
    TqmCharacterCategories keptEmpty{ccOtherUnassigned, ccNonBreaking, ccSymmetric, ccHexDigit,
                                     ccQuotationMark,   ccMirroring,   ccSpaceOther};
    const TqmCharacterCategories all = AllCategories();
    int assigned = 0;
    // The counter is wider than char16_t on purpose: a 16-bit one would wrap from 0xFFFF to 0 and
    // the loop would never end.
    for (unsigned c = 0; c <= 0xFFFF; ++c)
    {
        ASSERT_FALSE(qmCharInCategories(char16_t(c), {})) << c;
        ASSERT_FALSE(qmCharInCategories(char16_t(c), keptEmpty)) << c;
        // Every character of the table is assigned, so the full set matches exactly those.
        const bool any = qmCharInCategories(char16_t(c), all);
        ASSERT_EQ(any, qmCharInCategories(char16_t(c), {ccAssigned})) << c;
        // The bool adds 0 or 1, so this counts the assigned code units.
        assigned += any;
    }
    // Guards the loop against passing for the wrong reason. With a table that failed to load, both
    // sides of the comparison above would be false for each character and still be equal.
    EXPECT_GT(assigned, 60000);
    for (unsigned c = 0xFDD0; c <= 0xFDEF; ++c) // noncharacters
        EXPECT_FALSE(qmCharInCategories(char16_t(c), all)) << c;
}

TEST(CharacterCategories, SurrogateCodeUnits)
{
    // A lone surrogate code unit is looked up as itself: a surrogate, assigned, left to right.
    const TqmCharacterCategories expected{ccOtherSurrogate, ccLeftToRight, ccAssigned};
    // Covers all 2048 high and low halves, since a range cut short at either end would be missed
    // by a few samples.
    for (unsigned c = 0xD800; c <= 0xDFFF; ++c)
    {
        // Asks about each category separately, so an extra bit fails the test just as a missing
        // one does.
        for (int cat = 0; cat < qmCharacterCategoryCount; ++cat)
            ASSERT_EQ(qmCharInCategories(char16_t(c), {TqmCharacterCategory(cat)}), expected.Contains(cat))
                << std::hex << c << std::dec << " category " << cat;
    }
}

TEST(CharacterCategories, BuiltInRecordsAndRanges)
{
    // Walk the raw data: one record per non-empty category, in ordinal order, sorted disjoint ranges.
    const std::uint8_t* p = qmUnicodeCategoriesResource;
    // The bytes are parsed here by hand instead of through the table class, so a mistake in the
    // loader can't hide a mistake in the data.
    const std::size_t size = qmUnicodeCategoriesResourceSize;
    std::size_t pos = 0;
    std::vector<int> ordinals;
    while (pos < size)
    {
        // A record header takes five bytes: one for the ordinal and four for the count.
        ASSERT_LE(pos + 5, size);
        const int ordinal = p[pos];
        std::uint32_t n;
        // Records start at arbitrary byte offsets, so the numbers are copied out rather than read
        // through a cast pointer, which could be misaligned. The copy takes the host's byte order,
        // so this walk expects a little-endian machine.
        std::memcpy(&n, p + pos + 1, 4);
        pos += 5;
        // The count is widened before it is multiplied. In 32 bits, 0x20000000 ranges times 8
        // would wrap to 0 and pass the check.
        ASSERT_LE(pos + 8 * std::size_t(n), size);
        // A category without ranges has no record at all, not a record with a count of zero.
        ASSERT_GT(n, 0u);
        std::uint32_t prevStop = 0;
        for (std::uint32_t i = 0; i < n; ++i, pos += 8)
        {
            std::uint32_t start, stop;
            std::memcpy(&start, p + pos, 4);
            std::memcpy(&stop, p + pos + 4, 4);
            ASSERT_LE(start, stop);
            ASSERT_LE(stop, 0x10FFFFu);
            // The first range has no predecessor. Comparing it with the initial zero would reject
            // a record that starts at U+0000, as the control characters do.
            if (i > 0)
            {
                // Strictly greater than the last stop plus one: after a range ending at 90, a
                // start at 91 fails because the two should be one range, while 92 passes.
                ASSERT_GT(start, prevStop + 1) << "ranges of " << ordinal << " touch or overlap";
            }
            prevStop = stop;
        }
        ordinals.push_back(ordinal);
    }
    std::vector<int> expected;
    // Counting upwards makes the expected list ascending, so the comparison checks the order of
    // the records as well as which ones exist.
    for (int i = 0; i < qmCharacterCategoryCount; ++i)
        if (!IsKeptEmpty(i) && i != ccHexDigit) expected.push_back(i);
    EXPECT_EQ(ordinals, expected);
    // These 48 and the seven kept empty make 55 categories, which is why later tests use 55 as the
    // first unknown ordinal.
    EXPECT_EQ(ordinals.size(), 48u);

    // The loaded range arrays keep what lies beyond the Basic Multilingual Plane.
    TqmCharacterCategoryTable& table = qmCharacterCategoryTable();
    // The result is ignored because this table is shared by the whole process and an earlier test
    // may have loaded it already. What counts is that it is loaded before Ranges is read.
    qmLoadCharacterCategories();
    ASSERT_TRUE(table.Loaded());
    EXPECT_EQ(table.Ranges(ccSeparatorLine).size(), 1u);
    EXPECT_EQ(table.Ranges(ccSeparatorLine)[0].rngStart, 0x2028u);
    EXPECT_EQ(table.Ranges(ccOtherSurrogate).size(), 1u);
    EXPECT_EQ(table.Ranges(ccOtherSurrogate)[0].rngStart, 0xD800u);
    EXPECT_EQ(table.Ranges(ccOtherSurrogate)[0].rngStop, 0xDFFFu);
    EXPECT_EQ(table.Ranges(ccLetterUppercase)[0].rngStart, 65u);
    EXPECT_EQ(table.Ranges(ccLetterUppercase)[0].rngStop, 90u);
    EXPECT_EQ(table.Ranges(ccSeparatorSpace)[0].rngStart, 32u);
    EXPECT_EQ(table.Ranges(ccSeparatorSpace)[1].rngStart, 160u);
    // Newline and carriage return come first here because they are paragraph separators by
    // bidirectional class, although their general category is control.
    EXPECT_EQ(table.Ranges(ccSeparatorParagraph)[0].rngStart, 10u);
    EXPECT_EQ(table.Ranges(ccSeparatorParagraph)[1].rngStart, 13u);
    EXPECT_EQ(table.Ranges(ccOtherPrivate).back().rngStop, 0x10FFFDu);
    EXPECT_EQ(table.Ranges(ccAssigned).back().rngStop, 0x10FFFDu);
    EXPECT_TRUE(table.Ranges(ccHexDigit).empty());
    EXPECT_TRUE(table.Ranges(ccOtherUnassigned).empty());
    bool hasMathBold = false; // U+1D400 MATHEMATICAL BOLD CAPITAL A
    // The lookup takes a char16_t and can't be asked about U+1D400, so the range array is searched
    // instead.
    for (const TqmRange& r : table.Ranges(ccLetterUppercase))
        hasMathBold |= r.rngStart <= 0x1D400 && 0x1D400 <= r.rngStop;
    EXPECT_TRUE(hasMathBold);
}

// The shipped table against the character data of the linked ICU, when both have the same Unicode
// version: catches a stale table after an ICU upgrade and any slip of the loader.
TEST(CharacterCategories, AgreesWithIcuGeneralCategory)
{
    // A different Unicode version would assign characters differently and report errors where
    // there are none, so the test is skipped then.
    if (std::strcmp(qmUnicodeCategoriesVersion, U_UNICODE_VERSION) != 0)
        GTEST_SKIP() << "table is Unicode " << qmUnicodeCategoriesVersion << ", ICU has "
                     << U_UNICODE_VERSION;
    // Indexed by ICU's general category value, so the order of the entries must follow ICU's
    // enumeration and not the one used here. The leading -1 stands for unassigned characters and
    // equals no ordinal.
    static const int kFromIcu[U_CHAR_CATEGORY_COUNT] = {-1,
                                                        ccLetterUppercase,
                                                        ccLetterLowercase,
                                                        ccLetterTitlecase,
                                                        ccLetterModifier,
                                                        ccLetterOther,
                                                        ccMarkNonSpacing,
                                                        ccMarkEnclosing,
                                                        ccMarkSpacingCombining,
                                                        ccNumberDecimalDigit,
                                                        ccNumberLetter,
                                                        ccNumberOther,
                                                        ccSeparatorSpace,
                                                        ccSeparatorLine,
                                                        ccSeparatorParagraph,
                                                        ccOtherControl,
                                                        ccOtherFormat,
                                                        ccOtherPrivate,
                                                        ccOtherSurrogate,
                                                        ccPunctuationDash,
                                                        ccPunctuationOpen,
                                                        ccPunctuationClose,
                                                        ccPunctuationConnector,
                                                        ccPunctuationOther,
                                                        ccSymbolMath,
                                                        ccSymbolCurrency,
                                                        ccSymbolModifier,
                                                        ccSymbolOther,
                                                        ccPunctuationInitialQuote,
                                                        ccPunctuationFinalQuote};
    for (unsigned c = 0; c <= 0xFFFF; ++c)
    {
        // For an unassigned character this is -1, so the inner loop then demands that none of the
        // categories it checks match.
        const int expected = kFromIcu[u_charType(UChar32(c))];
        // Stops at ccSymbolOther because the ordinals after it are not general categories and have
        // no counterpart in the array.
        for (int cat = 0; cat <= ccSymbolOther; ++cat)
        {
            if (cat == ccSeparatorParagraph || cat == ccMarkNonSpacing)
                continue; // these also take a bidirectional class
            ASSERT_EQ(qmCharInCategories(char16_t(c), {TqmCharacterCategory(cat)}), cat == expected)
                << std::hex << "U+" << c << std::dec << " category " << cat;
        }
        // Assigned must agree with ICU in both directions: set for each character ICU gives a
        // category, and clear for the rest.
        ASSERT_EQ(qmCharInCategories(char16_t(c), {ccAssigned}), expected >= 0) << c;
    }
}

// ---------------------------------------------------------------------------------------------
// Loading from given data

TEST(CharacterCategoryTable, RangesAreClippedToTheBasicPlane)
{
    const Records data =
        Records()
            .Record(ccLetterOther, {{0x1F000, 0x1F0FF}})              // wholly supplementary
            .Record(ccSymbolOther, {{0xFFF0, 0x10010}})               // straddles U+FFFF
            .Record(ccLetterUppercase, {{0x41, 0x43}, {0x50, 0x4F}}); // second range reversed
    // Nothing loads the table explicitly in this test; the first lookup below does it.
    TqmCharacterCategoryTable table(data.Data().data(), data.Data().size());

    // These are the values that cutting code points to 16 bits would produce or touch: 0x1F000
    // would become 0xF000 and 0x1F0FF would become 0xF0FF. A loader that cuts instead of clipping
    // would set them.
    for (unsigned c : {0xF000u, 0xF0FFu, 0x0000u, 0x00FFu})
        EXPECT_FALSE(table.CharInCategories(char16_t(c), {ccLetterOther})) << c;
    EXPECT_TRUE(table.CharInCategories(u'\uFFF0', {ccSymbolOther}));
    EXPECT_TRUE(table.CharInCategories(u'\uFFFF', {ccSymbolOther}));
    // The stop 0x10010 cut to 16 bits would be 0x0010, so a wrapped range would show up at the
    // bottom of the plane.
    for (unsigned c = 0; c <= 0x10; ++c)
        EXPECT_FALSE(table.CharInCategories(char16_t(c), {ccSymbolOther})) << c;
    EXPECT_TRUE(table.CharInCategories(u'B', {ccLetterUppercase}));
    // 'P' is 0x50 and 'O' is 0x4F, the two ends of the reversed range. It matches nothing, not
    // even its own ends.
    EXPECT_FALSE(table.CharInCategories(u'P', {ccLetterUppercase}));
    EXPECT_FALSE(table.CharInCategories(u'O', {ccLetterUppercase}));
    // The ranges are kept as read, the reversed one and the supplementary ones included.
    ASSERT_EQ(table.Ranges(ccLetterUppercase).size(), 2u);
    EXPECT_EQ(table.Ranges(ccLetterUppercase)[1].rngStart, 0x50u);
    EXPECT_EQ(table.Ranges(ccSymbolOther)[0].rngStop, 0x10010u);
    EXPECT_EQ(table.Ranges(ccLetterOther)[0].rngStart, 0x1F000u);
}

TEST(CharacterCategoryTable, UnknownOrdinalsAreSkipped)
{
    // Records for ordinals past ccAssigned must neither land in a range array nor set a bit; the
    // records after them still count.
    const Records data = Records()
                             .Record(55, {{0x41, 0x41}})
                             .Record(56, {{0x41, 0x5A}, {0x100, 0x1FF}})
                             .Record(200, {{0, 0xFFFF}})
                             .Record(255, {{0x41, 0x41}})
                             .Record(ccLetterUppercase, {{0x42, 0x42}})
                             .Record(ccAssigned, {{0x42, 0x42}});
    TqmCharacterCategoryTable table(data.Data().data(), data.Data().size());
    // True means that this call did the loading, so unknown records don't make a load fail.
    ASSERT_TRUE(table.Load());

    const TqmCharacterCategories all = AllCategories();
    // 'A' occurs only in the records for 55, 56 and 255 and in the wide one for 200. If one of
    // them had landed in any known category, the full set would find it.
    EXPECT_FALSE(table.CharInCategories(u'A', all));
    // U+0150 lies in the second range of record 56, so a skipped record must be passed over with
    // all its ranges and not just the first.
    EXPECT_FALSE(table.CharInCategories(u'\u0150', all));
    EXPECT_FALSE(table.CharInCategories(u'\uFFFF', all));
    EXPECT_TRUE(table.CharInCategories(u'B', {ccLetterUppercase}));
    EXPECT_TRUE(table.CharInCategories(u'B', {ccAssigned}));
    EXPECT_FALSE(table.CharInCategories(u'B', {ccSpaceOther}));
    EXPECT_EQ(table.Ranges(ccAssigned).size(), 1u);

    // A set never carries a bit beyond ccAssigned, whatever ordinal it is asked to take.
    TqmCharacterCategories s;
    // An ordinal out of range is ignored without an error and leaves the set as it was.
    s.Include(55);
    s.Include(255);
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_FALSE(s.Contains(55));
}

TEST(CharacterCategoryTable, DataCutShortEndsTheTable)
{
    struct Case
    {
        const char* Name;
        Records Data;
    };
    // In each case a good record is followed by a broken one. The first breaks off inside the
    // count, the second announces 16 bytes of ranges but has 12, and the third announces
    // 0xFFFFFFFF ranges, a byte length that overflows 32 bits.
    const Case cases[] = {
        {"header cut", Records().Record(ccLetterUppercase, {{0x41, 0x41}}).Raw({ccLetterLowercase, 1, 0})},
        {"ranges cut", Records()
                           .Record(ccLetterUppercase, {{0x41, 0x41}})
                           .Raw({ccLetterLowercase, 2, 0, 0, 0})
                           .PutU32(0x61)
                           .PutU32(0x61)
                           .PutU32(0x62)},
        {"huge count", Records()
                           .Record(ccLetterUppercase, {{0x41, 0x41}})
                           .Raw({ccLetterLowercase, 0xFF, 0xFF, 0xFF, 0xFF})
                           .PutU32(0x61)
                           .PutU32(0x61)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        TqmCharacterCategoryTable table(c.Data.Data().data(), c.Data.Data().size());
        // This lookup triggers the load and shows that records before the break are kept. It has
        // to come before Ranges and Loaded are asked.
        EXPECT_TRUE(table.CharInCategories(u'A', {ccLetterUppercase}));
        EXPECT_FALSE(table.CharInCategories(u'a', {ccLetterLowercase}));
        // The broken record is dropped as a whole, even where its first range was complete.
        EXPECT_TRUE(table.Ranges(ccLetterLowercase).empty());
        // A table cut short still counts as loaded, so it is not read again at each lookup.
        EXPECT_TRUE(table.Loaded());
    }

    // No data at all is accepted and gives a table in which nothing matches.
    TqmCharacterCategoryTable empty(nullptr, 0);
    EXPECT_FALSE(empty.CharInCategories(u'A', AllCategories()));
    EXPECT_TRUE(empty.Loaded());
}

TEST(CharacterCategoryTable, ConcurrentFirstUseLoadsOnce)
{
    for (int round = 0; round < 5; ++round)
    {
        // Each round needs a new table, since a table loads only once and the race is over after
        // that.
        TqmCharacterCategoryTable table(qmUnicodeCategoriesResource, qmUnicodeCategoriesResourceSize);
        constexpr int kThreads = 8;
        std::latch start(kThreads);
        std::atomic<int> loads{0}, wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back(
                [&]
                {
                    // Holds each thread until all eight have arrived, so that they reach the
                    // unloaded table at nearly the same moment.
                    start.arrive_and_wait();
                    // Even rounds load explicitly, odd rounds through the first lookup.
                    if (round % 2 == 0) loads += table.Load();
                    // Each thread also checks its own answers, because a thread that loses the
                    // race must still wait for the complete table and not see a half-filled one.
                    if (!table.CharInCategories(u'A', {ccLetterUppercase}) ||
                        table.CharInCategories(u'a', {ccLetterUppercase}) ||
                        !table.CharInCategories(u'\u3000', {ccWhiteSpace}))
                        ++wrong;
                });
        // The threads use the table and the counters by reference, so all must have ended before
        // the results are read and the round's variables go away.
        for (auto& th : threads)
            th.join();
        // In even rounds exactly one of the eight calls to Load reports true. In odd rounds nobody
        // calls Load, so the sum stays 0 although the table does get loaded.
        EXPECT_EQ(loads.load(), round % 2 == 0 ? 1 : 0);
        EXPECT_TRUE(table.Loaded());
        EXPECT_FALSE(table.Load());
        EXPECT_EQ(wrong.load(), 0);
    }
}

} // namespace
} // namespace qm
