#pragma once
// Shared helpers of the NLS units; not for use outside platform/Nls*.cpp.

#include "platform/Nls.h"

#include <unicode/umachine.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::nls
{

[[noreturn]] void RaiseError(uint32_t code);
// The default locale named by a QM_DEFAULT_LCID value; 1041 when it names no supported locale.
uint32_t DefaultLcidFromText(const char* text);
// The locale after ConvertDefaultLocale; raises NLS_ERROR_INVALID_PARAMETER for an unknown id.
const LocaleData& RequireLocale(uint32_t lcid);
// ICU locale id of a locale ("ja-JP"), and the one that selects its collation
// ("de-DE-u-co-phonebk"; "und" for the root order).
std::string IcuLocaleId(const LocaleData& locale);
std::string IcuCollationId(const LocaleData& locale);
// The code page of a locale's 8-bit text: its ANSI code page, or the system code page when it has
// none or the flags carry LOCALE_USE_CP_ACP.
uint32_t EightBitCodePage(const LocaleData& locale, uint32_t flags);
// True for Turkish and Azeri, whose case folding keeps dotted and dotless i apart.
bool IsTurkic(const LocaleData& locale);

// NORM_IGNORENONSPACE: drops the combining marks the root collation weighs as accents only
// (é → e, が → か); in a Turkic locale the dot above I stays, since İ is a letter of its own there.
// NORM_IGNORESYMBOLS: drops punctuation, symbols, separators and controls.
std::u16string DropAccents(std::u16string_view text, bool turkic = false);
std::u16string DropSymbols(std::u16string_view text);

// Kana and width. Hiragana/katakana only change full-width kana; width conversion splits a voiced
// katakana into base and half-width voiced mark and joins them again.
std::u16string KatakanaToHiragana(std::u16string_view text);
std::u16string HiraganaToKatakana(std::u16string_view text);
std::u16string ToHalfWidth(std::u16string_view text);
std::u16string ToFullWidth(std::u16string_view text);
// Every wide or narrow form to its ordinary character (Ａ → A, ｶﾞ → ガ), for comparisons.
std::u16string FoldWidth(std::u16string_view text);
// 0 for an ordinary character, 1 for a wide form, 2 for a narrow (half-width) form.
int WidthVariant(UChar32 c);

// Runs an ICU function that writes a string: call(buffer, capacity, status) returns the length it
// needs. The buffer starts a little longer than sourceLength and is grown once when ICU asks for more;
// a failure raises NLS_ERROR_INVALID_PARAMETER.
template <typename F> std::u16string IcuString(size_t sourceLength, F call)
{
    std::u16string out(sourceLength + 8, u'\0');
    for (int pass = 0; pass < 2; ++pass)
    {
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = call(reinterpret_cast<UChar*>(out.data()), int32_t(out.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR)
        {
            out.assign(size_t(n), u'\0');
            continue;
        }
        if (U_FAILURE(status)) RaiseError(NLS_ERROR_INVALID_PARAMETER);
        out.resize(size_t(n));
        break;
    }
    return out;
}

} // namespace qm::nls
