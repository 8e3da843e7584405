/*
 * Converts text between 8-bit code pages and UTF-16 code units, and builds locale mapping, quoting
 * and copies between the wide containers on top of that. The public conversion routines funnel
 * into two templates, ToWide and ToMultiByte, which first try an ASCII shortcut and otherwise call
 * the current converter twice, once for the length and once for the data. The converter sits in an
 * atomic pointer shared by all threads, and replacing it also turns the shortcuts off, so that a
 * substitute sees each non-empty text of acceptable length. A conversion that raises an error here
 * leaves its result empty.
 */
#include "foundation/qmllWideString.h"

#include "foundation/qmllLocales.h"
#include "foundation/qmllUtils.h"
#include "platform/CodePages.h"
#include "platform/Exceptions.h"
#include "platform/Nls.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm
{

namespace
{

// Gives the platform routine the exact signature that the ToMultiByte member of the converter
// table needs; MultiByteToWide fits its own member directly.
int PlatformToMultiByte(uint32_t aCodePage, const char16_t* aSource, int aSourceLength, char* aTarget,
                        int aTargetCapacity)
{
    return WideToMultiByte(aCodePage, aSource, aSourceLength, aTarget, aTargetCapacity);
}

// The address of this table matters as well as its contents: the ASCII shortcuts compare against
// it, so another table holding the same two functions would still go through the converter calls.
const TqmCodePageConverter kPlatformConverter = {MultiByteToWide, PlatformToMultiByte};
// Never null, because qmExchangeCodePageConverter puts the platform table in place of a null
// argument; readers therefore dereference it unchecked. The pointer owns nothing, so an installed
// table must stay alive while it can still be used.
std::atomic<const TqmCodePageConverter*> gConverter{&kPlatformConverter};

const TqmCodePageConverter& Converter()
{
    return qmCodePageConverter();
}

uint32_t ResolvedCodePage(uint16_t aCodePage)
{
    return aCodePage == 0 ? qmDefaultCodePage : aCodePage;
}

// The converter does not report why it failed; an invalid argument (unknown code page, a length it
// cannot take) is what it refuses.
[[noreturn]] void RaiseConversionError(std::u16string_view aAction)
{
    // Set immediately before the raise, so that an errno left over from some earlier call is not
    // taken for the cause.
    errno = EINVAL;
    qmRaiseLastOSError(aAction, 0);
}

// Action texts for one routine: Pass1 goes with the length query, Pass2 with the conversion
// itself. A source too long for an int is refused before either call and reports Pass1.
struct TqmPassTexts
{
    std::u16string_view Pass1;
    std::u16string_view Pass2;
};

constexpr TqmPassTexts kStringToWideString = {u"qmStringToWideString/MultiByteToWideChar/1",
                                              u"qmStringToWideString/MultiByteToWideChar/2"};
constexpr TqmPassTexts kWideStringToString = {u"qmWideStringToString/WideCharToMultiByte/1",
                                              u"qmWideStringToString/WideCharToMultiByte/2"};
constexpr TqmPassTexts kBufferToBytes = {u"qmWideStringBufferToBytes/WideCharToMultiByte/1",
                                         u"qmWideStringBufferToBytes/WideCharToMultiByte/2"};
constexpr TqmPassTexts kBufferToString = {u"qmWideStringBufferToString/WideCharToMultiByte/1",
                                          u"qmWideStringBufferToString/WideCharToMultiByte/2"};

bool IsAscii(std::string_view aText)
{
    return IsAsciiText(aText.data(), aText.size());
}

// Each byte as the code unit of the same value.
void Widen(const char* aSource, size_t aLength, char16_t* aTarget)
{
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= aLength; i += 16)
    {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aSource + i));
        // Interleaving with zero bytes puts each source byte in the low half of a little-endian
        // unit: 0x41 becomes 0x0041. The low eight bytes fill units 0 to 7 of the block, the high
        // eight fill units 8 to 15.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(aTarget + i), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(aTarget + i + 8), _mm_unpackhi_epi8(bytes, zero));
    }
#endif
    // Handles the remainder after the blocks, or the whole text without SSE2. The cast to uint8_t
    // prevents sign extension: where char is signed, byte 0xE9 would otherwise become 0xFFE9.
    for (; i < aLength; ++i)
        aTarget[i] = char16_t(uint8_t(aSource[i]));
}

// Widen for a text not yet known to be ASCII: false when a byte is not (the target then holds
// nothing of use). One pass over a short text instead of a check and a copy; the last part of a text
// is done as a whole block again from its end, not unit by unit.
bool WidenAscii(const char* aSource, size_t aLength, char16_t* aTarget)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    // Collects the OR of all bytes loaded. ASCII bytes have a clear top bit, so one movemask at
    // the end decides for the whole text without a branch per block.
    __m128i seen = zero;
    if (aLength >= 16)
    {
        auto block = [&](size_t aAt)
        {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aSource + aAt));
            seen = _mm_or_si128(seen, bytes);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(aTarget + aAt), _mm_unpacklo_epi8(bytes, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(aTarget + aAt + 8), _mm_unpackhi_epi8(bytes, zero));
        };
        size_t i = 0;
        for (; i + 16 <= aLength; i += 16)
            block(i);
        // With 20 bytes the loop does block 0 to 15, and this one does 4 to 19. Units 4 to 15 are
        // written twice with the same values, and nothing is read or written past the end. It
        // needs at least 16 bytes, hence the outer condition.
        if (i < aLength) block(aLength - 16);
        return _mm_movemask_epi8(seen) == 0;
    }
    // The same overlap with 8-byte halves for lengths 8 to 15: 11 bytes are done as 0 to 7 and 3
    // to 10. The load zeroes the upper half of the register, so those bytes cannot disturb the
    // test.
    if (aLength >= 8)
    {
        auto half = [&](size_t aAt)
        {
            const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(aSource + aAt));
            seen = _mm_or_si128(seen, bytes);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(aTarget + aAt), _mm_unpacklo_epi8(bytes, zero));
        };
        half(0);
        half(aLength - 8);
        return _mm_movemask_epi8(seen) == 0;
    }
#endif
    // Reached for texts under 8 bytes, or for any length without SSE2. An empty text counts as
    // ASCII.
    uint32_t high = 0;
    for (size_t i = 0; i < aLength; ++i)
    {
        const uint8_t byte = uint8_t(aSource[i]);
        high |= byte & 0x80u;
        aTarget[i] = char16_t(byte);
    }
    return high == 0;
}

// Two passes from 8-bit text into a container of code units (TqmWideString or std::u16string).
template <class Wide>
void ToWide(std::string_view aSource, uint16_t aCodePage, Wide& aResult, const TqmPassTexts& aTexts)
{
    aResult.clear();
    if (aSource.empty()) return;
    const uint32_t codePage = ResolvedCodePage(aCodePage);
    // The converter takes its lengths as int, so this check has to come before the narrowing cast
    // further down.
    if (aSource.size() > size_t(INT_MAX)) RaiseConversionError(aTexts.Pass1);
    // Field texts are mostly ASCII: where the platform's converter would give each byte as its unit,
    // widening gives the same without it.
    if (&Converter() == &kPlatformConverter)
    {
        // A short text is widened on the stack and the result made from it: resizing would first fill
        // the result, and assigning goes through the replacing copy.
        char16_t local[128];
        if (aSource.size() <= std::size(local))
        {
            // The stack copy is scratch: if a byte is not ASCII, or the code page reads ASCII
            // bytes differently, it is dropped and the converter starts again from the source.
            if (WidenAscii(aSource.data(), aSource.size(), local) && DecodesAsciiAsIs(codePage))
            {
                aResult = Wide(local, local + aSource.size());
                return;
            }
        }
        else if (IsAscii(aSource) && DecodesAsciiAsIs(codePage))
        {
            // Longer texts are checked in full first, so the result is resized only once the
            // shortcut is certain, and then filled in place.
            aResult.resize(aSource.size());
            Widen(aSource.data(), aSource.size(), aResult.data());
            return;
        }
    }
    const int sourceLength = int(aSource.size());
    const int length = Converter().ToWide(codePage, aSource.data(), sourceLength, nullptr, 0);
    if (length <= 0) RaiseConversionError(aTexts.Pass1);
    aResult.resize(size_t(length));
    const int converted = Converter().ToWide(codePage, aSource.data(), sourceLength, aResult.data(), length);
    // A second pass that disagrees with the first would leave part of the buffer unconverted.
    if (converted <= 0 || converted != length)
    {
        aResult.clear();
        RaiseConversionError(aTexts.Pass2);
    }
}

bool IsAscii(const char16_t* aText, size_t aLength)
{
    // ORing the units keeps every bit set in any of them, so the result stays below 0x80 only if
    // each unit does: 0x0041 with 0x0100 gives 0x0141, which is refused.
    char16_t high = 0;
    for (size_t i = 0; i < aLength; ++i)
        high |= aText[i];
    return high < 0x80;
}

// Two passes from code units into a container of bytes (std::string or a byte vector).
template <class Bytes>
void ToMultiByte(const char16_t* aSource, size_t aLength, uint16_t aCodePage, Bytes& aResult,
                 const TqmPassTexts& aTexts)
{
    aResult.clear();
    if (aLength == 0) return;
    const uint32_t codePage = ResolvedCodePage(aCodePage);
    if (aLength > size_t(INT_MAX)) RaiseConversionError(aTexts.Pass1);
    // The other way round: ASCII narrows byte for byte where the converter would give the same.
    if (&Converter() == &kPlatformConverter && IsAscii(aSource, aLength) && EncodesAsciiAsIs(codePage))
    {
        aResult.resize(aLength);
        // The container may hold uint8_t instead of char; the cast lets one loop serve both.
        auto* out = reinterpret_cast<char*>(aResult.data());
        for (size_t i = 0; i < aLength; ++i)
            out[i] = char(aSource[i]);
        return;
    }
    const int sourceLength = int(aLength);
    const int length = Converter().ToMultiByte(codePage, aSource, sourceLength, nullptr, 0);
    if (length <= 0) RaiseConversionError(aTexts.Pass1);
    aResult.resize(size_t(length));
    const int converted = Converter().ToMultiByte(codePage, aSource, sourceLength,
                                                  reinterpret_cast<char*>(aResult.data()), length);
    // The buffer was sized from the first pass, so any other count means its contents cannot be
    // relied on; it is emptied before the error is raised.
    if (converted <= 0 || converted != length)
    {
        aResult.clear();
        RaiseConversionError(aTexts.Pass2);
    }
}

} // namespace

const TqmCodePageConverter& qmCodePageConverter()
{
    // The acquire load pairs with the release half of the exchange, so a thread that sees a new
    // table also sees the members written before it was installed.
    return *gConverter.load(std::memory_order_acquire);
}

const TqmCodePageConverter* qmExchangeCodePageConverter(const TqmCodePageConverter* aConverter)
{
    const TqmCodePageConverter* previous =
        gConverter.exchange(aConverter ? aConverter : &kPlatformConverter, std::memory_order_acq_rel);
    // The platform table is reported as null, which is also the argument that installs it. Passing
    // the returned value back therefore restores the earlier state in either case.
    return previous == &kPlatformConverter ? nullptr : previous;
}

void qmStringToWideString(std::string_view aString, uint16_t aCodePage, TqmWideString& aResult)
{
    ToWide(aString, aCodePage, aResult, kStringToWideString);
}

void qmStringToWideString(std::string_view aString, uint16_t aCodePage, std::u16string& aResult)
{
    ToWide(aString, aCodePage, aResult, kStringToWideString);
}

std::u16string qmStringToWideString(std::string_view aString, uint16_t aCodePage)
{
    // Scans read a text per record: no empty result to fill and move from on their way.
    char16_t local[128];
    // The size test must precede WidenAscii, which writes one unit per byte into the 128
    // available. Anything that fails a condition, including an empty text, takes the general path
    // below.
    if (!aString.empty() && aString.size() <= std::size(local) && &Converter() == &kPlatformConverter &&
        WidenAscii(aString.data(), aString.size(), local) && DecodesAsciiAsIs(ResolvedCodePage(aCodePage)))
        return std::u16string(local, aString.size());
    std::u16string result;
    ToWide(aString, aCodePage, result, kStringToWideString);
    return result;
}

void qmWideStringToString(const TqmWideString& aString, uint16_t aCodePage, std::string& aResult)
{
    ToMultiByte(aString.data(), aString.size(), aCodePage, aResult, kWideStringToString);
}

void qmWideStringToString(std::u16string_view aString, uint16_t aCodePage, std::string& aResult)
{
    ToMultiByte(aString.data(), aString.size(), aCodePage, aResult, kWideStringToString);
}

void qmWideStringToBytes(std::u16string_view aString, uint16_t aCodePage, std::vector<uint8_t>& aBytes)
{
    ToMultiByte(aString.data(), aString.size(), aCodePage, aBytes, kWideStringToString);
}

void qmTqmWideStringToBytes(const TqmWideString& aString, uint16_t aCodePage, std::vector<uint8_t>& aBytes)
{
    ToMultiByte(aString.data(), aString.size(), aCodePage, aBytes, kWideStringToString);
}

void qmWideStringBufferToBytes(const char16_t* aBuffer, int32_t aCharCount, uint16_t aCodePage,
                               std::vector<uint8_t>& aBytes)
{
    // Tested before the cast to size_t: a count of -1 would turn into a huge length and raise an
    // error instead of giving an empty result.
    if (aCharCount < 1 || !aBuffer)
    {
        aBytes.clear();
        return;
    }
    ToMultiByte(aBuffer, size_t(aCharCount), aCodePage, aBytes, kBufferToBytes);
}

void qmWideStringBufferToString(const char16_t* aBuffer, int32_t aCharCount, uint16_t aCodePage,
                                std::string& aResult)
{
    if (aCharCount < 1 || !aBuffer)
    {
        aResult.clear();
        return;
    }
    ToMultiByte(aBuffer, size_t(aCharCount), aCodePage, aResult, kBufferToString);
}

// Copies by range, not up to a terminator, so zero units inside the text are kept; the same holds
// for the four copies that follow.
TqmWideString qmStrToTqmWideString(std::u16string_view aString)
{
    return TqmWideString(aString.begin(), aString.end());
}

TqmWideString qmUnicodeToTqmWideString(std::u16string_view aString)
{
    return TqmWideString(aString.begin(), aString.end());
}

TqmWideString qmWideStringToTqmWideString(std::u16string_view aString)
{
    return TqmWideString(aString.begin(), aString.end());
}

std::u16string qmTqmWideStringToWideString(const TqmWideString& aString)
{
    return std::u16string(aString.begin(), aString.end());
}

std::u16string qmTqmWideStringToUnicode(const TqmWideString& aString)
{
    return std::u16string(aString.begin(), aString.end());
}

TqmWideString qmTqmWideStringConcat(const TqmWideString& a, const TqmWideString& b)
{
    // Built in a separate container, so both arguments stay unchanged and may be the same object;
    // reserving the total avoids regrowth between the two inserts.
    TqmWideString result;
    result.reserve(a.size() + b.size());
    result.insert(result.end(), a.begin(), a.end());
    result.insert(result.end(), b.begin(), b.end());
    return result;
}

TqmWideString qmTqmWideStringAppendChar(const TqmWideString& a, char16_t c)
{
    TqmWideString result;
    result.reserve(a.size() + 1);
    result.insert(result.end(), a.begin(), a.end());
    result.push_back(c);
    return result;
}

uint16_t qmLocaleCodePage(uint32_t aLocale)
{
    std::u16string text;
    // At most six digits are accepted, so the value cannot exceed 999999 and the accumulation
    // below cannot overflow 32 bits.
    if (!GetLocaleInfoW(aLocale, LOCALE_IDEFAULTANSICODEPAGE, text) || text.empty() || text.size() > 6)
        return qmDefaultCodePage;
    uint32_t codePage = 0;
    for (char16_t c : text)
    {
        if (c < u'0' || c > u'9') return qmDefaultCodePage;
        // Ordinary decimal accumulation: "1252" runs through 1, 12, 125 and 1252. One character
        // that is not a digit discards the whole number.
        codePage = codePage * 10 + uint32_t(c - u'0');
    }
    // Without the range check the cast would wrap: 70000 would come out as 4464, a different code
    // page.
    return codePage > 0xFFFF ? qmDefaultCodePage : uint16_t(codePage);
}

std::u16string qmQuoteWideString(std::u16string_view aString, char16_t aQuote)
{
    std::u16string result;
    result.reserve(aString.size() + 2);
    result += aQuote;
    for (char16_t c : aString)
    {
        result += c;
        // The second copy doubles an inner quote: ab"c with a double quote becomes "ab""c", and an
        // empty text becomes just the two outer quotes. The reserve covers no doubled quotes, so
        // the string may grow here.
        if (c == aQuote) result += c;
    }
    result += aQuote;
    return result;
}

std::u16string qmDelphiWideLCMapStringW(std::u16string_view aString, uint32_t aLocale, uint32_t aMapFlags)
{
    if (aString.empty()) return {};
    try
    {
        return LCMapStringW(aLocale, aMapFlags, aString);
    }
    catch (const EOSError&)
    {
        // Replaces the platform's exception with one that carries this routine's name; since the
        // helper never returns, no return value is needed after the catch.
        RaiseConversionError(u"qmDelphiWideLCMapStringW");
    }
}

std::u16string qmDelphiWideLCMapStringA(std::u16string_view aString, uint32_t aLocale, uint32_t aMapFlags)
{
    if (aString.empty()) return {};
    const uint16_t codePage = qmLocaleCodePage(aLocale);
    std::string narrow;
    // Stays outside the try block, as does the conversion back, so a failed conversion keeps the
    // action text of its own routine. Characters missing from the code page are already replaced
    // here, before the mapping sees them.
    qmWideStringToString(aString, codePage, narrow);
    std::string mapped;
    try
    {
        mapped = LCMapStringA(aLocale, aMapFlags, narrow);
    }
    catch (const EOSError&)
    {
        RaiseConversionError(u"qmDelphiWideLCMapStringA");
    }
    std::u16string result;
    // Must use the same code page as the narrowing above, since the mapped bytes are still in it.
    qmStringToWideString(mapped, codePage, result);
    return result;
}

} // namespace qm
