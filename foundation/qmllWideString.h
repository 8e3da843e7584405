#pragma once
// Wide-string types shared by the engine (the Unicode character categories), and conversion between
// the engine's text forms: 8-bit text with a code page, wide strings (std::u16string, the platform's
// Unicode and OLE strings alike) and TqmWideString; locale case and width mapping; quoting.
//
// Every 8-bit conversion asks the converter for the length first and then converts into a buffer of
// exactly that length. A failing pass raises the engine's OS error (code 11047) whose action text
// names the routine and the pass, e.g. "qmStringToWideString/MultiByteToWideChar/1". Characters the
// target code page cannot hold are replaced as the converter does; that is not an error.

#include "foundation/qmllTypes.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

// ---------------------------------------------------------------------------------------------------
// Unicode character categories: 0..29 general categories, 30..46 bidirectional classes,
// 47..54 further character properties.
enum TqmCharacterCategory : std::uint8_t
{
    ccLetterUppercase,
    ccLetterLowercase,
    ccLetterTitlecase,
    ccMarkNonSpacing,
    ccMarkSpacingCombining,
    ccMarkEnclosing,
    ccNumberDecimalDigit,
    ccNumberLetter,
    ccNumberOther,
    ccSeparatorSpace,
    ccSeparatorLine,
    ccSeparatorParagraph,
    ccOtherControl,
    ccOtherFormat,
    ccOtherSurrogate,
    ccOtherPrivate,
    ccOtherUnassigned,
    ccLetterModifier,
    ccLetterOther,
    ccPunctuationConnector,
    ccPunctuationDash,
    ccPunctuationOpen,
    ccPunctuationClose,
    ccPunctuationInitialQuote,
    ccPunctuationFinalQuote,
    ccPunctuationOther,
    ccSymbolMath,
    ccSymbolCurrency,
    ccSymbolModifier,
    ccSymbolOther,
    ccLeftToRight,
    ccLeftToRightEmbedding,
    ccLeftToRightOverride,
    ccRightToLeft,
    ccRightToLeftArabic,
    ccRightToLeftEmbedding,
    ccRightToLeftoverride,
    ccPopDirectionalFormat,
    ccEuropeanNumber,
    ccEuropeanNumberSeparator,
    ccEuropeanNumberTerminator,
    ccArabicNumber,
    ccCommonNumberSeparator,
    ccBoundaryNeutral,
    ccSegmentSeparator,
    ccWhiteSpace,
    ccOtherNeutrals,
    ccComposed,
    ccNonBreaking,
    ccSymmetric,
    ccHexDigit,
    ccQuotationMark,
    ccMirroring,
    ccSpaceOther,
    ccAssigned,
};

inline constexpr int qmCharacterCategoryCount = ccAssigned + 1;

// Set of categories in 7 bytes: bit n (byte n div 8, bit n mod 8) stands for ordinal n.
struct TqmCharacterCategories
{
    std::uint8_t Bits[7] = {};

    constexpr TqmCharacterCategories() = default;
    constexpr TqmCharacterCategories(std::initializer_list<TqmCharacterCategory> aCategories)
    {
        for (TqmCharacterCategory c : aCategories)
            Include(c);
    }

    // Ordinals outside the enumeration are ignored, so the set never holds a bit past ccAssigned.
    constexpr void Include(unsigned aOrdinal)
    {
        if (aOrdinal < unsigned(qmCharacterCategoryCount))
            Bits[aOrdinal >> 3] |= std::uint8_t(1u << (aOrdinal & 7));
    }
    constexpr void Exclude(unsigned aOrdinal)
    {
        if (aOrdinal < unsigned(qmCharacterCategoryCount))
            Bits[aOrdinal >> 3] &= std::uint8_t(~(1u << (aOrdinal & 7)));
    }
    constexpr bool Contains(unsigned aOrdinal) const
    {
        return aOrdinal < unsigned(qmCharacterCategoryCount) && (Bits[aOrdinal >> 3] >> (aOrdinal & 7)) & 1u;
    }
    constexpr bool IsEmpty() const
    {
        for (std::uint8_t b : Bits)
            if (b) return false;
        return true;
    }
    // True when the two sets have a member in common.
    constexpr bool Intersects(const TqmCharacterCategories& aOther) const
    {
        for (std::size_t i = 0; i < sizeof(Bits); ++i)
            if (Bits[i] & aOther.Bits[i]) return true;
        return false;
    }
    friend constexpr bool operator==(const TqmCharacterCategories&, const TqmCharacterCategories&) = default;
};

static_assert(sizeof(TqmCharacterCategories) == 7);

// ---------------------------------------------------------------------------------------------------
// 8-bit text. Code page 0 means the engine's default code page (qmDefaultCodePage); an empty source
// gives an empty result without calling the converter.

void qmStringToWideString(std::string_view aString, uint16_t aCodePage, TqmWideString& aResult);
void qmStringToWideString(std::string_view aString, uint16_t aCodePage, std::u16string& aResult);
// The same text, returned: a short ASCII text is widened straight into the result.
std::u16string qmStringToWideString(std::string_view aString, uint16_t aCodePage);
void qmWideStringToString(const TqmWideString& aString, uint16_t aCodePage, std::string& aResult);
void qmWideStringToString(std::u16string_view aString, uint16_t aCodePage, std::string& aResult);
// Both fail with the texts of qmWideStringToString.
void qmWideStringToBytes(std::u16string_view aString, uint16_t aCodePage, std::vector<uint8_t>& aBytes);
void qmTqmWideStringToBytes(const TqmWideString& aString, uint16_t aCodePage, std::vector<uint8_t>& aBytes);
// aCharCount code units of aBuffer; a count below 1 gives an empty result.
void qmWideStringBufferToBytes(const char16_t* aBuffer, int32_t aCharCount, uint16_t aCodePage,
                               std::vector<uint8_t>& aBytes);
void qmWideStringBufferToString(const char16_t* aBuffer, int32_t aCharCount, uint16_t aCodePage,
                                std::string& aResult);

// ---------------------------------------------------------------------------------------------------
// Copies between the wide forms: code units as they are.

TqmWideString qmStrToTqmWideString(std::u16string_view aString);
TqmWideString qmUnicodeToTqmWideString(std::u16string_view aString);
TqmWideString qmWideStringToTqmWideString(std::u16string_view aString);
std::u16string qmTqmWideStringToWideString(const TqmWideString& aString);
std::u16string qmTqmWideStringToUnicode(const TqmWideString& aString);

TqmWideString qmTqmWideStringConcat(const TqmWideString& a, const TqmWideString& b);
TqmWideString qmTqmWideStringAppendChar(const TqmWideString& a, char16_t c);

// ---------------------------------------------------------------------------------------------------
// Locales and quoting

// The locale's default ANSI code page; the engine's default code page when the locale gives no
// number (0 for a locale whose text exists in Unicode only).
uint16_t qmLocaleCodePage(uint32_t aLocale);

// aQuote + aString + aQuote, every aQuote inside aString doubled.
std::u16string qmQuoteWideString(std::u16string_view aString, char16_t aQuote);

// Locale mapping (case, kana, width) of wide text; empty text stays empty. A refused mapping raises
// the engine's OS error with the routine's name as action text.
std::u16string qmDelphiWideLCMapStringW(std::u16string_view aString, uint32_t aLocale, uint32_t aMapFlags);
// The same through 8-bit text in the locale's code page (qmLocaleCodePage), and back.
std::u16string qmDelphiWideLCMapStringA(std::u16string_view aString, uint32_t aLocale, uint32_t aMapFlags);

using TqmLCMapStringRoutine = std::u16string (*)(std::u16string_view aString, uint32_t aLocale,
                                                 uint32_t aMapFlags);
// The locale mapping the engine uses: the wide routine, since this platform maps wide text itself.
inline constexpr TqmLCMapStringRoutine qmDelphiWideLCMapString = qmDelphiWideLCMapStringW;

// ---------------------------------------------------------------------------------------------------
// The platform converter behind the 8-bit conversions (MultiByteToWide and WideToMultiByte of
// platform/CodePages.h, with their two-pass contract). Tests put a failing one in its place.

struct TqmCodePageConverter
{
    int (*ToWide)(uint32_t aCodePage, const char* aSource, int aSourceLength, char16_t* aTarget,
                  int aTargetCapacity);
    int (*ToMultiByte)(uint32_t aCodePage, const char16_t* aSource, int aSourceLength, char* aTarget,
                       int aTargetCapacity);
};

// Installs aConverter (nil: the platform's) and returns the previous one.
const TqmCodePageConverter* qmExchangeCodePageConverter(const TqmCodePageConverter* aConverter);
// The converter in place, for units that convert into buffers of their own.
const TqmCodePageConverter& qmCodePageConverter();

} // namespace qm
