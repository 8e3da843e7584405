#pragma once
// Wide-string types shared by the engine.

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace qm
{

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

} // namespace qm
