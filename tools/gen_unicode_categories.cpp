// Builds the Unicode category table that foundation/qmllWideStringCategories loads, from the
// character data of the ICU library it is linked with, and writes it as a C++ source file.
//
// Usage: gen_unicode_categories <output.cpp>
//
// Record format, little-endian, one record per category that has characters:
//   1 byte category ordinal, 4 bytes range count n, n × (4 bytes first, 4 bytes last code point).
//
// What goes into the categories:
// - ordinals 0..29: the general category of every assigned code point; ccOtherUnassigned stays empty;
// - ordinals 30..46: the bidirectional class of every assigned code point. The enumeration has no
//   values of its own for paragraph separators and non-spacing marks; those join ccSeparatorParagraph
//   and ccMarkNonSpacing. The isolate controls (LRI, RLI, FSI, PDI) have no counterpart and get no
//   bidirectional category;
// - ccComposed: code points with a canonical decomposition; ccAssigned: every assigned code point;
// - ccNonBreaking .. ccSpaceOther stay empty.

#include "foundation/qmllWideString.h"

#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using namespace qm;

namespace
{

int GeneralCategory(int8_t aType)
{
    switch (aType)
    {
    case U_UPPERCASE_LETTER:
        return ccLetterUppercase;
    case U_LOWERCASE_LETTER:
        return ccLetterLowercase;
    case U_TITLECASE_LETTER:
        return ccLetterTitlecase;
    case U_MODIFIER_LETTER:
        return ccLetterModifier;
    case U_OTHER_LETTER:
        return ccLetterOther;
    case U_NON_SPACING_MARK:
        return ccMarkNonSpacing;
    case U_ENCLOSING_MARK:
        return ccMarkEnclosing;
    case U_COMBINING_SPACING_MARK:
        return ccMarkSpacingCombining;
    case U_DECIMAL_DIGIT_NUMBER:
        return ccNumberDecimalDigit;
    case U_LETTER_NUMBER:
        return ccNumberLetter;
    case U_OTHER_NUMBER:
        return ccNumberOther;
    case U_SPACE_SEPARATOR:
        return ccSeparatorSpace;
    case U_LINE_SEPARATOR:
        return ccSeparatorLine;
    case U_PARAGRAPH_SEPARATOR:
        return ccSeparatorParagraph;
    case U_CONTROL_CHAR:
        return ccOtherControl;
    case U_FORMAT_CHAR:
        return ccOtherFormat;
    case U_PRIVATE_USE_CHAR:
        return ccOtherPrivate;
    case U_SURROGATE:
        return ccOtherSurrogate;
    case U_DASH_PUNCTUATION:
        return ccPunctuationDash;
    case U_START_PUNCTUATION:
        return ccPunctuationOpen;
    case U_END_PUNCTUATION:
        return ccPunctuationClose;
    case U_CONNECTOR_PUNCTUATION:
        return ccPunctuationConnector;
    case U_OTHER_PUNCTUATION:
        return ccPunctuationOther;
    case U_MATH_SYMBOL:
        return ccSymbolMath;
    case U_CURRENCY_SYMBOL:
        return ccSymbolCurrency;
    case U_MODIFIER_SYMBOL:
        return ccSymbolModifier;
    case U_OTHER_SYMBOL:
        return ccSymbolOther;
    case U_INITIAL_PUNCTUATION:
        return ccPunctuationInitialQuote;
    case U_FINAL_PUNCTUATION:
        return ccPunctuationFinalQuote;
    default:
        return -1; // unassigned
    }
}

int BidiCategory(UCharDirection aDir)
{
    switch (aDir)
    {
    case U_LEFT_TO_RIGHT:
        return ccLeftToRight;
    case U_RIGHT_TO_LEFT:
        return ccRightToLeft;
    case U_EUROPEAN_NUMBER:
        return ccEuropeanNumber;
    case U_EUROPEAN_NUMBER_SEPARATOR:
        return ccEuropeanNumberSeparator;
    case U_EUROPEAN_NUMBER_TERMINATOR:
        return ccEuropeanNumberTerminator;
    case U_ARABIC_NUMBER:
        return ccArabicNumber;
    case U_COMMON_NUMBER_SEPARATOR:
        return ccCommonNumberSeparator;
    case U_BLOCK_SEPARATOR:
        return ccSeparatorParagraph;
    case U_SEGMENT_SEPARATOR:
        return ccSegmentSeparator;
    case U_WHITE_SPACE_NEUTRAL:
        return ccWhiteSpace;
    case U_OTHER_NEUTRAL:
        return ccOtherNeutrals;
    case U_LEFT_TO_RIGHT_EMBEDDING:
        return ccLeftToRightEmbedding;
    case U_LEFT_TO_RIGHT_OVERRIDE:
        return ccLeftToRightOverride;
    case U_RIGHT_TO_LEFT_ARABIC:
        return ccRightToLeftArabic;
    case U_RIGHT_TO_LEFT_EMBEDDING:
        return ccRightToLeftEmbedding;
    case U_RIGHT_TO_LEFT_OVERRIDE:
        return ccRightToLeftoverride;
    case U_POP_DIRECTIONAL_FORMAT:
        return ccPopDirectionalFormat;
    case U_DIR_NON_SPACING_MARK:
        return ccMarkNonSpacing;
    case U_BOUNDARY_NEUTRAL:
        return ccBoundaryNeutral;
    default:
        return -1; // isolates
    }
}

struct Range
{
    uint32_t First;
    uint32_t Last;
};

void Add(std::vector<Range>& aRanges, uint32_t aCodePoint)
{
    if (!aRanges.empty() && aRanges.back().Last + 1 == aCodePoint)
        aRanges.back().Last = aCodePoint;
    else
        aRanges.push_back({aCodePoint, aCodePoint});
}

void PutU32(std::vector<uint8_t>& aOut, uint32_t aValue)
{
    for (int i = 0; i < 4; ++i)
        aOut.push_back(uint8_t(aValue >> (8 * i)));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <output.cpp>\n", argv[0]);
        return 2;
    }

    std::vector<std::vector<Range>> ranges(qmCharacterCategoryCount);
    for (UChar32 c = 0; c <= 0x10FFFF; ++c)
    {
        const int general = GeneralCategory(u_charType(c));
        if (general < 0) continue;
        Add(ranges[general], uint32_t(c));
        const int bidi = BidiCategory(u_charDirection(c));
        if (bidi >= 0 && bidi != general) Add(ranges[bidi], uint32_t(c));
        if (u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE) == U_DT_CANONICAL)
            Add(ranges[ccComposed], uint32_t(c));
        Add(ranges[ccAssigned], uint32_t(c));
    }

    std::vector<uint8_t> data;
    int records = 0;
    for (int cat = 0; cat < qmCharacterCategoryCount; ++cat)
    {
        if (ranges[cat].empty()) continue;
        if (cat == ccOtherUnassigned || (cat >= ccNonBreaking && cat <= ccSpaceOther))
        {
            std::fprintf(stderr, "category %d must stay empty\n", cat);
            return 1;
        }
        data.push_back(uint8_t(cat));
        PutU32(data, uint32_t(ranges[cat].size()));
        for (const Range& r : ranges[cat])
        {
            PutU32(data, r.First);
            PutU32(data, r.Last);
        }
        ++records;
    }

    FILE* out = std::fopen(argv[1], "w");
    if (!out)
    {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out,
                 "// Generated by tools/gen_unicode_categories from ICU %s (Unicode %s); do not edit.\n"
                 "// %d category records, %zu bytes.\n\n"
                 "#include \"foundation/qmllWideStringCategories.h\"\n\n"
                 "namespace qm {\n\n"
                 "extern const char qmUnicodeCategoriesVersion[] = \"%s\";\n\n"
                 "extern const std::uint8_t qmUnicodeCategoriesResource[] = {\n",
                 U_ICU_VERSION, U_UNICODE_VERSION, records, data.size(), U_UNICODE_VERSION);
    for (std::size_t i = 0; i < data.size(); ++i)
    {
        std::fprintf(out, "%s0x%02x,", i % 16 == 0 ? "    " : " ", data[i]);
        if (i % 16 == 15 || i + 1 == data.size()) std::fputc('\n', out);
    }
    std::fprintf(
        out,
        "};\n\n"
        "extern const std::size_t qmUnicodeCategoriesResourceSize = sizeof(qmUnicodeCategoriesResource);\n\n"
        "} // namespace qm\n");
    if (std::fclose(out) != 0)
    {
        std::perror(argv[1]);
        return 1;
    }
    std::printf("%d records, %zu bytes\n", records, data.size());
    return 0;
}
