/*
 * Compiles a pattern with PCRE2 and searches UTF-16 texts with it. The library works on UTF-8
 * here, so patterns, texts and group names are converted first, and the byte offsets it reports
 * are mapped back to UTF-16 indexes through a table built during conversion. The constructor sets
 * up the compiled code and a match context with resource limits, which every search then uses and
 * the destructor frees. Library failures other than a plain mismatch are raised as statement
 * errors.
 */
#include "sql/qmsqlRegEx.h"

#include "platform/Format.h"
#include "sql/qmsqlBase.h"

// Must precede the include: pcre2.h uses it to map the generic function names to the 8-bit
// library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <new>
#include <vector>

namespace qm
{

namespace
{

// aText as UTF-8, with the UTF-16 index of every byte offset (one more entry for the end).
struct TUtf8Text
{
    std::string Bytes;
    std::vector<int64_t> Units;
};

// Each byte records the index of the UTF-16 unit its character starts at. For "aé😀" the Units are
// 0, 1, 1, 2, 2, 2, 2 and finally 4, the length of the text.
TUtf8Text ToUtf8(std::u16string_view aText)
{
    TUtf8Text result;
    result.Bytes.reserve(aText.size() + aText.size() / 2);
    result.Units.reserve(aText.size() + aText.size() / 2 + 1);
    for (size_t i = 0; i < aText.size(); ++i)
    {
        const size_t start = i;
        uint32_t code = aText[i];
        // A surrogate pair becomes one code point, and ++i skips its second half. A lone surrogate
        // becomes U+FFFD, because PCRE2_UTF demands valid UTF-8.
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < aText.size() && aText[i + 1] >= 0xDC00 &&
            aText[i + 1] <= 0xDFFF)
            code = 0x10000 + ((code - 0xD800) << 10) + (aText[++i] - 0xDC00);
        else if (code >= 0xD800 && code <= 0xDFFF)
            code = 0xFFFD;
        char buffer[4];
        size_t length;
        if (code < 0x80)
        {
            buffer[0] = char(code);
            length = 1;
        }
        else if (code < 0x800)
        {
            buffer[0] = char(0xC0 | (code >> 6));
            buffer[1] = char(0x80 | (code & 0x3F));
            length = 2;
        }
        else if (code < 0x10000)
        {
            buffer[0] = char(0xE0 | (code >> 12));
            buffer[1] = char(0x80 | ((code >> 6) & 0x3F));
            buffer[2] = char(0x80 | (code & 0x3F));
            length = 3;
        }
        else
        {
            buffer[0] = char(0xF0 | (code >> 18));
            buffer[1] = char(0x80 | ((code >> 12) & 0x3F));
            buffer[2] = char(0x80 | ((code >> 6) & 0x3F));
            buffer[3] = char(0x80 | (code & 0x3F));
            length = 4;
        }
        result.Bytes.append(buffer, length);
        result.Units.insert(result.Units.end(), length, int64_t(start));
    }
    result.Units.push_back(int64_t(aText.size()));
    return result;
}

std::u16string LibraryMessage(int aCode)
{
    PCRE2_UCHAR buffer[256];
    // A negative length means an unknown code or a message cut short; the result is then empty.
    const int length = pcre2_get_error_message(aCode, buffer, sizeof buffer);
    std::u16string text;
    for (int i = 0; i < (length < 0 ? 0 : length); ++i)
        text += char16_t(buffer[i]);
    return text;
}

pcre2_code* Code(void* aCode)
{
    return static_cast<pcre2_code*>(aCode);
}

} // namespace

TqmSqlRegEx::TqmSqlRegEx(std::u16string_view aPattern, bool aIgnoreCase)
{
    const TUtf8Text pattern = ToUtf8(aPattern);
    int error = 0;
    PCRE2_SIZE offset = 0;
    fCode = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.Bytes.data()), pattern.Bytes.size(),
                          PCRE2_UTF | (aIgnoreCase ? PCRE2_CASELESS : 0), &error, &offset, nullptr);
    // The byte offset is turned into a position counted from 1 in the original pattern: offset 3
    // in "é(" is UTF-16 index 2, reported as 3.
    if (!fCode)
        TqmSqlNode::RaiseStatementError(Format(
            u"Invalid regular expression at pos %d: %s",
            {int(pattern.Units[std::min<size_t>(offset, pattern.Bytes.size())] + 1), LibraryMessage(error)}));
    uint32_t groups = 0;
    pcre2_pattern_info(Code(fCode), PCRE2_INFO_CAPTURECOUNT, &groups);
    fGroupCount = int32_t(groups);
    auto* context = pcre2_match_context_create(nullptr);
    if (!context)
    {
        // The destructor does not run when a constructor throws, so the code is freed here.
        pcre2_code_free(Code(fCode));
        throw std::bad_alloc();
    }
    // These bound the backtracking and memory of one search. Exceeding one makes pcre2_match
    // return a negative code, which Search raises as an error and does not report as a mismatch.
    pcre2_set_match_limit(context, cMatchLimit);
    pcre2_set_depth_limit(context, cDepthLimit);
    pcre2_set_heap_limit(context, cHeapLimitKiB);
    fMatchContext = context;
}

TqmSqlRegEx::~TqmSqlRegEx()
{
    pcre2_match_context_free(static_cast<pcre2_match_context*>(fMatchContext));
    pcre2_code_free(Code(fCode));
}

bool TqmSqlRegEx::Search(std::u16string_view aText, TSpan& aMatch)
{
    TSpan group;
    bool groupMatched = false;
    return Search(aText, -1, aMatch, group, groupMatched);
}

// Group 0 is the whole match and a negative group asks for none. aMatch is written only on a
// match, and aGroupSpan only when aGroupMatched becomes true.
bool TqmSqlRegEx::Search(std::u16string_view aText, int32_t aGroup, TSpan& aMatch, TSpan& aGroupSpan,
                         bool& aGroupMatched)
{
    if (aGroup > fGroupCount)
        TqmSqlNode::RaiseStatementError(Format(u"The regular expression has no group %d", {aGroup}));
    aGroupMatched = false;
    const TUtf8Text text = ToUtf8(aText);
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(Code(fCode), nullptr);
    if (!data) throw std::bad_alloc();
    const int result =
        pcre2_match(Code(fCode), reinterpret_cast<PCRE2_SPTR>(text.Bytes.data()), text.Bytes.size(), 0, 0,
                    data, static_cast<pcre2_match_context*>(fMatchContext));
    if (result < 0)
    {
        // Freed before either exit, since the raise below would skip the later free.
        pcre2_match_data_free(data);
        if (result == PCRE2_ERROR_NOMATCH) return false;
        TqmSqlNode::RaiseStatementError(u"Regular expression search failed: " + LibraryMessage(result));
    }
    const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data);
    auto span = [&](int32_t aIndex)
    {
        // The vector holds start and end byte offsets in pairs. In "é😀" a match of the second
        // character has bytes 2 to 6, which gives start 1 and length 2.
        const int64_t start = text.Units[vector[2 * aIndex]];
        return TSpan{start, text.Units[vector[2 * aIndex + 1]] - start};
    };
    aMatch = span(0);
    // result is the highest group that matched plus one. For (a)|(b) on "a" it is 2, so group 2
    // fails the comparison; on "b" it is 3, and group 1 is PCRE2_UNSET.
    if (aGroup >= 0 && aGroup < result && vector[2 * aGroup] != PCRE2_UNSET)
    {
        aGroupSpan = span(aGroup);
        aGroupMatched = true;
    }
    pcre2_match_data_free(data);
    return true;
}

int32_t TqmSqlRegEx::GroupNumber(std::u16string_view aName)
{
    const TUtf8Text name = ToUtf8(aName);
    const int number =
        pcre2_substring_number_from_name(Code(fCode), reinterpret_cast<PCRE2_SPTR>(name.Bytes.c_str()));
    // Negative for an unknown name, and also for a name that several groups share.
    if (number < 0)
        TqmSqlNode::RaiseStatementError(
            Format(u"The regular expression has no group named %s", {std::u16string(aName)}));
    return number;
}

} // namespace qm
