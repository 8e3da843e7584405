#include "platform/CodePages.h"

#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/Nls.h"
#include "platform/WideStrings.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unordered_map>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qm
{

namespace
{

struct ConverterCloser
{
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

const char* SpecialName(uint32_t cp)
{
    switch (cp)
    {
    case 1200:
        return "UTF-16LE";
    case 1201:
        return "UTF-16BE";
    case 65000:
        return "UTF-7";
    case 65001:
        return "UTF-8";
    case 20127:
        return "US-ASCII";
    case 20932:
        return "EUC-JP";
    case 51932:
        return "EUC-JP";
    case 50220:
    case 50221:
    case 50222:
        return "ISO-2022-JP";
    case 54936:
        return "GB18030";
    case 708:
        return "ISO-8859-6";
    case 20936:
        return "GB2312";
    case 38598:
        return "ISO-8859-8";
    case 50225:
        return "ISO-2022-KR";
    case 50227:
        return "ISO-2022-CN";
    case 51936:
        return "EUC-CN";
    case 52936:
        return "HZ";
    default:
        break;
    }
    if (cp >= 28591 && cp <= 28606) return nullptr; // handled below as ISO-8859-n
    return nullptr;
}

// ICU's own substitution skips the default-ignorable characters a code page lacks (U+FFA0, U+200B,
// U+FEFF...), so a text of nothing else would convert to nothing, which the two-pass callers take for
// a failure. The system's converter writes its default character for them as for any other.
void SubstituteEveryUnmappable(const void*, UConverterFromUnicodeArgs* aArgs, const UChar*, int32_t, UChar32,
                               UConverterCallbackReason aReason, UErrorCode* aStatus)
{
    if (aReason > UCNV_IRREGULAR) return;
    *aStatus = U_ZERO_ERROR;
    ucnv_cbFromUWriteSub(aArgs, 0, aStatus);
}

// The strict counterpart: ICU's stopping callback lets those characters pass as well.
void StopAtEveryUnmappable(const void*, UConverterFromUnicodeArgs*, const UChar*, int32_t, UChar32,
                           UConverterCallbackReason, UErrorCode*)
{
    // The error the converter set stays.
}

// A fresh converter for a concrete code page.
ConverterPtr OpenConverter(uint32_t cp)
{
    UErrorCode status = U_ZERO_ERROR;
    std::string name;
    if (const char* special = SpecialName(cp))
        name = special;
    else if (cp >= 28591 && cp <= 28606)
        name = "ISO-8859-" + std::to_string(cp - 28590);
    else
        name = "windows-" + std::to_string(cp);
    UConverter* c = ucnv_open(name.c_str(), &status);
    if (U_FAILURE(status) || !c)
    {
        status = U_ZERO_ERROR;
        name = "ibm-" + std::to_string(cp);
        c = ucnv_open(name.c_str(), &status);
        if (U_FAILURE(status)) c = nullptr;
    }
    if (c)
    {
        status = U_ZERO_ERROR;
        ucnv_setSubstChars(c, "?", 1, &status);
        ucnv_setFromUCallBack(c, SubstituteEveryUnmappable, nullptr, nullptr, nullptr, &status);
    }
    return ConverterPtr(c);
}

// ICU's tables for the IBM-derived code pages (932 among them, and the OEM pages) exchange three
// control characters: byte 0x1A is U+001C, 0x1C is U+007F and 0x7F is U+001A. The system's own tables
// map every byte below 0x80 to itself, and the engine writes ASCII as raw bytes that it reads back
// through the code page, so such converters are corrected both ways. Only these three single bytes
// (never a trail byte) produce or take the three characters, so the correction is a permutation of
// UTF-16 units.
constexpr char16_t ToSystemControl(char16_t aUnit)
{
    return aUnit == 0x1C ? 0x1A : aUnit == 0x7F ? 0x1C : aUnit == 0x1A ? 0x7F : aUnit;
}
constexpr char16_t FromSystemControl(char16_t aUnit)
{
    return aUnit == 0x1A ? 0x1C : aUnit == 0x1C ? 0x7F : aUnit == 0x7F ? 0x1A : aUnit;
}
constexpr bool IsExchangedControl(char16_t aUnit)
{
    return aUnit == 0x1A || aUnit == 0x1C || aUnit == 0x7F;
}

struct CachedConverterEntry
{
    ConverterPtr Converter;
    bool ExchangesControls = false;
    // Every ASCII unit becomes the same single byte, alone and in a run: ASCII text needs no converter.
    bool EncodesAsciiAsIs = false;
    // Every byte below 0x80 decodes to the same unit, alone and in a run: ASCII bytes need no converter.
    bool DecodesAsciiAsIs = false;
};

bool ExchangesControls(UConverter* aConverter)
{
    const char byte = 0x1A;
    UChar unit = 0;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(aConverter, &unit, 1, &byte, 1, &status);
    ucnv_reset(aConverter);
    return U_SUCCESS(status) && n == 1 && unit == 0x1C;
}

bool EncodesAsciiAsIs(UConverter* aConverter, bool aExchangesControls)
{
    char16_t units[128];
    for (char16_t u = 0; u < 128; ++u)
        units[u] = aExchangesControls ? FromSystemControl(u) : u;
    char bytes[512];
    bool same = true;
    for (int u = 0; u < 128 && same; ++u)
    {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = ucnv_fromUChars(aConverter, bytes, sizeof bytes,
                                          reinterpret_cast<const UChar*>(units + u), 1, &status);
        same = U_SUCCESS(status) && n == 1 && uint8_t(bytes[0]) == u;
        ucnv_reset(aConverter);
    }
    if (same)
    {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = ucnv_fromUChars(aConverter, bytes, sizeof bytes,
                                          reinterpret_cast<const UChar*>(units), 128, &status);
        for (int u = 0; u < 128 && same; ++u)
            same = uint8_t(bytes[u]) == u;
        same = same && U_SUCCESS(status) && n == 128;
        ucnv_reset(aConverter);
    }
    return same;
}

bool DecodesAsciiAsIs(UConverter* aConverter, bool aExchangesControls)
{
    char bytes[128];
    for (int b = 0; b < 128; ++b)
        bytes[b] = char(b);
    UChar units[256];
    auto decodes = [&](int aFirst, int aCount)
    {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = ucnv_toUChars(aConverter, units, 256, bytes + aFirst, aCount, &status);
        ucnv_reset(aConverter);
        if (U_FAILURE(status) || n != aCount) return false;
        for (int i = 0; i < n; ++i)
            if ((aExchangesControls ? ToSystemControl(units[i]) : char16_t(units[i])) != aFirst + i)
                return false;
        return true;
    };
    for (int b = 0; b < 128; ++b)
        if (!decodes(b, 1)) return false;
    return decodes(0, 128);
}

// Opening a converter costs far more than a short conversion, so each thread keeps one per code page
// (converters are not thread-safe); a code page that cannot be opened is remembered as such. aStrict
// selects a converter that stops at the first unmappable character instead of substituting.
const CachedConverterEntry& CachedConverterAsLeft(uint32_t cp, bool aStrict = false)
{
    thread_local std::unordered_map<uint64_t, CachedConverterEntry> cache;
    const uint64_t key = uint64_t(cp) | (aStrict ? uint64_t(1) << 32 : 0);
    auto it = cache.find(key);
    if (it == cache.end())
    {
        CachedConverterEntry entry{OpenConverter(cp)};
        if (entry.Converter)
        {
            entry.ExchangesControls = ExchangesControls(entry.Converter.get());
            entry.EncodesAsciiAsIs = EncodesAsciiAsIs(entry.Converter.get(), entry.ExchangesControls);
            entry.DecodesAsciiAsIs = DecodesAsciiAsIs(entry.Converter.get(), entry.ExchangesControls);
            if (aStrict)
            {
                UErrorCode status = U_ZERO_ERROR;
                ucnv_setFromUCallBack(entry.Converter.get(), StopAtEveryUnmappable, nullptr, nullptr, nullptr,
                                      &status);
            }
        }
        it = cache.emplace(key, std::move(entry)).first;
    }
    return it->second;
}

// The same, reset for a conversion.
const CachedConverterEntry& CachedConverter(uint32_t cp, bool aStrict = false)
{
    const CachedConverterEntry& entry = CachedConverterAsLeft(cp, aStrict);
    if (entry.Converter) ucnv_reset(entry.Converter.get());
    return entry;
}

} // namespace

uint32_t SystemAnsiCodePage()
{
    static const uint32_t cp = []
    {
        if (const char* env = std::getenv("QM_ANSI_CODEPAGE"))
        {
            char* end = nullptr;
            unsigned long v = std::strtoul(env, &end, 10);
            if (end != env && *end == 0 && v > 3 && v <= 65535 && IsValidCodePage(uint32_t(v)))
                return uint32_t(v);
        }
        return uint32_t(932);
    }();
    return cp;
}

uint32_t ResolveCodePage(uint32_t codePage)
{
    switch (codePage)
    {
    case CP_ACP:
    case CP_OEMCP:
        return SystemAnsiCodePage();
    case CP_MACCP:
        return 10000;
    case CP_THREAD_ACP:
        return ThreadAnsiCodePage();
    default:
        return codePage;
    }
}

namespace
{

// The code pages whose converters give every ASCII unit as its own byte and back, alone and in a run
// (the exchanged controls put right); the tests hold the list against the converters. ASCII text in
// them converts without a converter, so none is opened (932's tables take about a megabyte) before a
// text that is not ASCII comes.
bool KeepsAsciiWithoutConverter(uint32_t cp)
{
    switch (cp)
    {
    case 874:
    case 932:
    case 936:
    case 949:
    case 950:
    case 20127:
    case 28603:
    case 28605:
    case CP_UTF8:
        return true;
    default:
        return (cp >= 1250 && cp <= 1258) || (cp >= 28591 && cp <= 28599);
    }
}

struct AsciiAnswers
{
    bool Decodes = false;
    bool Encodes = false;
};

// The two ASCII questions of a code page, asked before most short conversions: the thread's last
// answers are kept.
AsciiAnswers AsciiAnswersFor(uint32_t codePage)
{
    thread_local uint32_t lastCodePage = 0;
    thread_local AsciiAnswers last;
    const uint32_t cp = ResolveCodePage(codePage);
    if (cp != lastCodePage)
    {
        if (KeepsAsciiWithoutConverter(cp))
            last = {true, true};
        else
        {
            const CachedConverterEntry& entry = CachedConverterAsLeft(cp);
            last = {entry.Converter && entry.DecodesAsciiAsIs, entry.Converter && entry.EncodesAsciiAsIs};
        }
        lastCodePage = cp;
    }
    return last;
}

} // namespace

bool IsAsciiText(const char* aText, size_t aLength)
{
    uint64_t high = 0;
    size_t i = 0;
    for (; i + 8 <= aLength; i += 8)
    {
        uint64_t word;
        std::memcpy(&word, aText + i, sizeof word);
        high |= word;
    }
    for (; i < aLength; ++i)
        high |= uint8_t(aText[i]);
    return (high & 0x8080808080808080ull) == 0;
}

bool DecodesAsciiAsIs(uint32_t codePage)
{
    return AsciiAnswersFor(codePage).Decodes;
}

bool EncodesAsciiAsIs(uint32_t codePage)
{
    return AsciiAnswersFor(codePage).Encodes;
}

bool IsValidCodePage(uint32_t codePage)
{
    if (codePage <= 3) return true;
    return CachedConverter(codePage).Converter != nullptr;
}

namespace
{

// The converter for a call whose arguments are sound and that has something to convert; null otherwise.
// The caller resets it before converting (a text that needs no converter skips that).
const CachedConverterEntry* ConverterFor(uint32_t codePage, const void* src, int srcLen, int dstCapacity)
{
    if (srcLen < 0 || (srcLen > 0 && !src) || dstCapacity < 0 || srcLen == 0) return nullptr;
    const CachedConverterEntry& entry = CachedConverterAsLeft(ResolveCodePage(codePage));
    return entry.Converter ? &entry : nullptr;
}

// Runs a conversion run(target, capacity, status) into dst, or only measures it when there is no
// buffer (ICU then reports the length with a buffer-overflow status). The length (0 for a text that
// converts to nothing, such as escape sequences alone), or -1 on failure.
template <class T, class Run> int ConvertOrMeasure(T* dst, int dstCapacity, Run run)
{
    UErrorCode status = U_ZERO_ERROR;
    if (!dst || dstCapacity == 0)
    {
        int32_t n = run(static_cast<T*>(nullptr), 0, &status);
        return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status) ? n : -1;
    }
    int32_t n = run(dst, dstCapacity, &status);
    if (U_FAILURE(status) || n > dstCapacity) return -1;
    return n;
}

// Table decoding of the single- and double-byte code pages (932, 936, 949, 950 and the 8-bit ones):
// ICU's answer for every single byte and every lead and trail pair is taken once, so a text of mapped
// characters converts without the converter. Whatever ICU does not map plainly (an unmapped byte, an
// illegal pair, a lead byte at the end) leaves the text to ICU, so the result is always ICU's.
class TableDecoder
{
  public:
    // The decoder of a code page, built on first use; nil when its converter is not of that kind.
    static const TableDecoder* For(uint32_t aCodePage)
    {
        thread_local uint32_t lastCodePage = 0;
        thread_local const TableDecoder* last = nullptr;
        if (lastCodePage == aCodePage && lastCodePage != 0) return last;
        static std::mutex lock;
        // Never destroyed: threads keep pointers to the decoders.
        static auto* decoders = new std::unordered_map<uint32_t, const TableDecoder*>;
        std::lock_guard guard(lock);
        auto it = decoders->find(aCodePage);
        if (it == decoders->end()) it = decoders->emplace(aCodePage, Build(aCodePage)).first;
        lastCodePage = aCodePage;
        last = it->second;
        return last;
    }

    // Units written (counted when aDst is nil), 0 when aDst is too small, -1 when ICU must decode.
    int Decode(const char* aSrc, int aLength, char16_t* aDst, int aCapacity) const
    {
        const auto* p = reinterpret_cast<const uint8_t*>(aSrc);
        const bool measure = !aDst || aCapacity == 0;
        // A byte gives at most one unit: with room for one a byte, no unit needs the room checked.
        if (!measure && aCapacity >= aLength) return DecodeInto(p, aLength, aDst);
        int n = 0;
        for (int i = 0; i < aLength;)
        {
            const uint8_t b = p[i];
            char16_t unit;
            if (fKind[b] == cSingle)
            {
                unit = fSingle[b];
                ++i;
            }
            else if (fKind[b] == cLead && i + 1 < aLength)
            {
                unit = fPairs[size_t(fLeadIndex[b]) * 256 + p[i + 1]];
                if (unit == 0) return -1;
                i += 2;
            }
            else
                return -1;
            if (!measure)
            {
                if (n == aCapacity) return 0;
                aDst[n] = unit;
            }
            ++n;
        }
        return n;
    }

  private:
    enum : uint8_t
    {
        cOther,
        cSingle,
        cLead,
    };

    int DecodeInto(const uint8_t* aSrc, int aLength, char16_t* aDst) const
    {
        int n = 0;
        for (int i = 0; i < aLength; ++n)
        {
            const uint8_t b = aSrc[i];
            if (fKind[b] == cSingle)
            {
                aDst[n] = fSingle[b];
                ++i;
            }
            else if (fKind[b] == cLead && i + 1 < aLength)
            {
                const char16_t unit = fPairs[size_t(fLeadIndex[b]) * 256 + aSrc[i + 1]];
                if (unit == 0) return -1;
                aDst[n] = unit;
                i += 2;
            }
            else
                return -1;
        }
        return n;
    }

    static const TableDecoder* Build(uint32_t aCodePage)
    {
        ConverterPtr converter = OpenConverter(aCodePage);
        if (!converter) return nullptr;
        UConverter* c = converter.get();
        const UConverterType type = ucnv_getType(c);
        const int maxBytes = ucnv_getMaxCharSize(c);
        if ((type != UCNV_SBCS && type != UCNV_MBCS && type != UCNV_DBCS) || ucnv_getMinCharSize(c) != 1 ||
            maxBytes > 2)
            return nullptr;
        const bool exchanges = ExchangesControls(c);
        UErrorCode status = U_ZERO_ERROR;
        ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
        UBool starters[256] = {};
        if (maxBytes == 2) ucnv_getStarters(c, starters, &status);
        if (U_FAILURE(status)) return nullptr;
        // The one unit a byte sequence maps to plainly, else 0.
        auto plain = [&](const char* aBytes, int aCount) -> char16_t
        {
            UChar out[4];
            UErrorCode error = U_ZERO_ERROR;
            ucnv_reset(c);
            const int32_t n = ucnv_toUChars(c, out, 4, aBytes, aCount, &error);
            if (U_FAILURE(error) || n != 1) return 0;
            return exchanges ? ToSystemControl(out[0]) : out[0];
        };
        auto* decoder = new TableDecoder;
        uint8_t leads = 0;
        for (int b = 0; b < 256; ++b)
        {
            const char byte = char(b);
            if (starters[b])
            {
                decoder->fKind[b] = cLead;
                decoder->fLeadIndex[b] = leads++;
                continue;
            }
            const char16_t unit = plain(&byte, 1);
            // Byte 0 is the one byte that plainly maps to unit 0.
            decoder->fKind[b] = unit != 0 || b == 0 ? cSingle : cOther;
            decoder->fSingle[b] = unit;
        }
        decoder->fPairs.assign(size_t(leads) * 256, 0);
        for (int lead = 0; lead < 256; ++lead)
            if (decoder->fKind[lead] == cLead)
                for (int trail = 0; trail < 256; ++trail)
                {
                    const char pair[2] = {char(lead), char(trail)};
                    decoder->fPairs[size_t(decoder->fLeadIndex[lead]) * 256 + size_t(trail)] = plain(pair, 2);
                }
        return decoder;
    }

    uint8_t fKind[256] = {};
    char16_t fSingle[256] = {};
    uint8_t fLeadIndex[256] = {};
    std::vector<char16_t> fPairs;
};

} // namespace

namespace
{

// ASCII text in either direction as a conversion answers it: the length alone when there is no room
// asked for, -1 when it does not fit, else the units copied and terminated when there is room.
template <class From, class To> int CopyAscii(const From* aSource, int aLength, To* aTarget, int aCapacity)
{
    if (!aTarget || aCapacity == 0) return aLength;
    if (aLength > aCapacity) return -1;
    for (int i = 0; i < aLength; ++i)
        aTarget[i] = To(aSource[i]);
    if (aLength < aCapacity) aTarget[aLength] = 0;
    return aLength;
}

// The conversions behind the two-pass functions, which tell a failure (-1) from an empty result.
int Decode(uint32_t codePage, const char* src, int srcLen, char16_t* dst, int dstCapacity)
{
    if (srcLen > 0 && src && dstCapacity >= 0 && IsAsciiText(src, size_t(srcLen)) &&
        AsciiAnswersFor(codePage).Decodes)
    {
        // What the table or the converter gives, without either.
        return CopyAscii(src, srcLen, dst, dstCapacity);
    }
    if (srcLen > 0 && src && dstCapacity >= 0)
        if (const TableDecoder* table = TableDecoder::For(ResolveCodePage(codePage)))
        {
            // Every byte or pair gives a unit, so 0 here means a buffer too small.
            const int n = table->Decode(src, srcLen, dst, dstCapacity);
            if (n > 0) return n;
            if (n == 0) return -1;
        }
    const CachedConverterEntry* entry = ConverterFor(codePage, src, srcLen, dstCapacity);
    if (!entry) return -1;
    UConverter* c = entry->Converter.get();
    ucnv_reset(c);
    const int n = ConvertOrMeasure(
        dst, dstCapacity,
        [&](char16_t* target, int32_t capacity, UErrorCode* status)
        { return ucnv_toUChars(c, reinterpret_cast<UChar*>(target), capacity, src, srcLen, status); });
    if (entry->ExchangesControls && dst && dstCapacity > 0)
        for (int i = 0; i < n; ++i)
            dst[i] = ToSystemControl(dst[i]);
    return n;
}

int Encode(uint32_t codePage, const char16_t* src, int srcLen, char* dst, int dstCapacity,
           bool* usedDefaultChar)
{
    if (usedDefaultChar) *usedDefaultChar = false;
    if (srcLen > 0 && src && dstCapacity >= 0 &&
        std::all_of(src, src + srcLen, [](char16_t u) { return u < 0x80; }) &&
        AsciiAnswersFor(codePage).Encodes)
    {
        // What the converter gives, without it.
        return CopyAscii(src, srcLen, dst, dstCapacity);
    }
    const CachedConverterEntry* entry = ConverterFor(codePage, src, srcLen, dstCapacity);
    if (!entry) return -1;
    // The converter takes the three exchanged controls where it expects them (rare: copied only then).
    std::u16string corrected;
    if (entry->ExchangesControls && std::any_of(src, src + srcLen, IsExchangedControl))
    {
        corrected.assign(src, size_t(srcLen));
        for (char16_t& unit : corrected)
            unit = FromSystemControl(unit);
        src = corrected.data();
    }
    UConverter* c = entry->Converter.get();
    ucnv_reset(c);
    if (usedDefaultChar)
    {
        // Detect substitutions with a strict pass first; the real pass substitutes.
        UErrorCode status = U_ZERO_ERROR;
        UConverter* strict = CachedConverter(ResolveCodePage(codePage), true).Converter.get();
        ucnv_fromUChars(strict, nullptr, 0, reinterpret_cast<const UChar*>(src), srcLen, &status);
        *usedDefaultChar = status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status);
    }
    return ConvertOrMeasure(dst, dstCapacity,
                            [&](char* target, int32_t capacity, UErrorCode* status) {
                                return ucnv_fromUChars(c, target, capacity,
                                                       reinterpret_cast<const UChar*>(src), srcLen, status);
                            });
}

} // namespace

int MultiByteToWide(uint32_t codePage, const char* src, int srcLen, char16_t* dst, int dstCapacity)
{
    return std::max(Decode(codePage, src, srcLen, dst, dstCapacity), 0);
}

int WideToMultiByte(uint32_t codePage, const char16_t* src, int srcLen, char* dst, int dstCapacity,
                    bool* usedDefaultChar)
{
    return std::max(Encode(codePage, src, srcLen, dst, dstCapacity, usedDefaultChar), 0);
}

namespace
{

// A whole-string conversion: convert(source, length, target, capacity) first tries a buffer of
// aLikelySize units, which holds nearly every text, so most conversions run once; otherwise it is asked
// for the length, then fills a string of that length.
template <class Out, class In, class Convert>
Out ConvertWhole(In text, uint32_t codePage, size_t aLikelySize, Convert convert)
{
    if (text.empty()) return {};
    Out out(aLikelySize, typename Out::value_type{});
    int n = convert(text.data(), int(text.size()), out.data(), int(out.size()));
    if (n >= 0)
    {
        out.resize(size_t(n));
        return out;
    }
    n = convert(text.data(), int(text.size()), nullptr, 0);
    if (n > 0)
    {
        out.assign(size_t(n), typename Out::value_type{});
        if (convert(text.data(), int(text.size()), out.data(), n) == n) return out;
    }
    throw EConvertError(
        Format(u"No mapping for the Unicode character exists in the target multi-byte code page (%d)",
               {int(codePage)}));
}

} // namespace

std::u16string AnsiToUnicode(std::string_view text, uint32_t codePage)
{
    auto convert = [codePage](const char* src, int len, char16_t* dst, int cap)
    { return Decode(codePage, src, len, dst, cap); };
    // A byte never makes more than one UTF-16 unit in the usual code pages.
    return ConvertWhole<std::u16string>(text, codePage, text.size() + 1, convert);
}

std::string UnicodeToAnsi(std::u16string_view text, uint32_t codePage)
{
    auto convert = [codePage](const char16_t* src, int len, char* dst, int cap)
    { return Encode(codePage, src, len, dst, cap, nullptr); };
    return ConvertWhole<std::string>(text, codePage, text.size() * 3 + 8, convert);
}

uint32_t ThreadAnsiCodePage()
{
    // Text decoded in the thread's code page asks on every field: a concrete locale's code page never
    // changes, so the last answer is kept (the system's fallback and the default locales may change).
    thread_local uint32_t lastLcid = 0, lastCodePage = 0;
    const uint32_t lcid = GetThreadLocale();
    if (lcid == lastLcid && lastCodePage != 0) return lastCodePage;
    const LocaleData* locale = FindLocale(lcid);
    if (!locale || !locale->AnsiCodePage) return SystemAnsiCodePage();
    if (lcid != LOCALE_NEUTRAL && lcid != LOCALE_USER_DEFAULT && lcid != LOCALE_SYSTEM_DEFAULT)
        lastLcid = lcid, lastCodePage = locale->AnsiCodePage;
    return locale->AnsiCodePage;
}

namespace
{

struct CodePageName
{
    uint32_t CodePage;
    const char* Description;
};

const CodePageName kCodePageNames[] = {
    {37, "IBM EBCDIC - U.S./Canada"},
    {437, "OEM - United States"},
    {500, "IBM EBCDIC - International"},
    {708, "Arabic - ASMO"},
    {720, "Arabic - Transparent ASMO"},
    {737, "OEM - Greek 437G"},
    {775, "OEM - Baltic"},
    {850, "OEM - Multilingual Latin I"},
    {852, "OEM - Latin II"},
    {855, "OEM - Cyrillic"},
    {857, "OEM - Turkish"},
    {858, "OEM - Multilingual Latin I + Euro"},
    {860, "OEM - Portuguese"},
    {861, "OEM - Icelandic"},
    {862, "OEM - Hebrew"},
    {863, "OEM - Canadian French"},
    {864, "OEM - Arabic"},
    {865, "OEM - Nordic"},
    {866, "OEM - Russian"},
    {869, "OEM - Modern Greek"},
    {874, "ANSI/OEM - Thai"},
    {875, "IBM EBCDIC - Modern Greek"},
    {932, "ANSI/OEM - Japanese Shift-JIS"},
    {936, "ANSI/OEM - Simplified Chinese GBK"},
    {949, "ANSI/OEM - Korean"},
    {950, "ANSI/OEM - Traditional Chinese Big5"},
    {1026, "IBM EBCDIC - Turkish (Latin-5)"},
    {1047, "IBM EBCDIC - Latin-1/Open System"},
    {1140, "IBM EBCDIC - U.S./Canada (37 + Euro)"},
    {1250, "ANSI - Central Europe"},
    {1251, "ANSI - Cyrillic"},
    {1252, "ANSI - Latin I"},
    {1253, "ANSI - Greek"},
    {1254, "ANSI - Turkish"},
    {1255, "ANSI - Hebrew"},
    {1256, "ANSI - Arabic"},
    {1257, "ANSI - Baltic"},
    {1258, "ANSI/OEM - Viet Nam"},
    {10000, "MAC - Roman"},
    {10006, "MAC - Greek I"},
    {10007, "MAC - Cyrillic"},
    {10029, "MAC - Latin II"},
    {10081, "MAC - Turkish"},
    {20127, "US-ASCII"},
    {20866, "Russian - KOI8"},
    {20932, "JIS X 0208-1990 & 0212-1990"},
    {20936, "Simplified Chinese GB2312"},
    {21866, "Ukrainian - KOI8-U"},
    {28591, "ISO 8859-1 Latin I"},
    {28592, "ISO 8859-2 Central Europe"},
    {28593, "ISO 8859-3 Latin 3"},
    {28594, "ISO 8859-4 Baltic"},
    {28595, "ISO 8859-5 Cyrillic"},
    {28596, "ISO 8859-6 Arabic"},
    {28597, "ISO 8859-7 Greek"},
    {28598, "ISO 8859-8 Hebrew: Visual Ordering"},
    {28599, "ISO 8859-9 Latin Alphabet No.5"},
    {28603, "ISO 8859-13 Latin 7"},
    {28605, "ISO 8859-15 Latin 9"},
    {38598, "ISO 8859-8 Hebrew: Logical Ordering"},
    {50220, "ISO-2022 Japanese with no halfwidth Katakana"},
    {50221, "ISO-2022 Japanese with halfwidth Katakana"},
    {50222, "ISO-2022 Japanese JIS X 0201-1989"},
    {50225, "ISO-2022 Korean"},
    {50227, "ISO-2022 Simplified Chinese"},
    {51932, "EUC - Japanese"},
    {51936, "EUC - Simplified Chinese"},
    {51949, "EUC - Korean"},
    {52936, "HZ-GB2312 Simplified Chinese"},
    {54936, "GB18030 Simplified Chinese"},
    {65000, "UTF-7"},
    {65001, "UTF-8"},
};

const char* DescriptionOf(uint32_t cp)
{
    for (const CodePageName& n : kCodePageNames)
        if (n.CodePage == cp) return n.Description;
    return nullptr;
}

} // namespace

bool GetCPInfo(uint32_t codePage, CPInfo& info)
{
    info = CPInfo();
    const uint32_t cp = ResolveCodePage(codePage);
    if (cp == CP_UTF16LE || cp == CP_UTF16BE) return false;
    UConverter* c = CachedConverter(cp).Converter.get();
    if (!c) return false;
    // The platform counts a UTF-8 character as up to 4 bytes and a UTF-7 one as up to 5.
    info.MaxCharSize = cp == CP_UTF8 ? 4 : cp == CP_UTF7 ? 5 : uint32_t(ucnv_getMaxCharSize(c));
    info.DefaultChar[0] = '?';
    const UConverterType type = ucnv_getType(c);
    if (info.MaxCharSize > 1 && (type == UCNV_MBCS || type == UCNV_DBCS || type == UCNV_EBCDIC_STATEFUL))
    {
        UBool starters[256] = {};
        UErrorCode status = U_ZERO_ERROR;
        ucnv_getStarters(c, starters, &status);
        if (U_SUCCESS(status))
        {
            int n = 0;
            for (int b = 1; b < 256 && n < 10;)
            {
                if (!starters[b])
                {
                    ++b;
                    continue;
                }
                int e = b;
                while (e + 1 < 256 && starters[e + 1])
                    ++e;
                info.LeadByte[n++] = uint8_t(b);
                info.LeadByte[n++] = uint8_t(e);
                b = e + 1;
            }
        }
    }
    return true;
}

bool GetCPInfoEx(uint32_t codePage, CPInfoEx& info)
{
    info = CPInfoEx();
    if (!GetCPInfo(codePage, info)) return false;
    const uint32_t cp = ResolveCodePage(codePage);
    info.CodePage = cp;
    // The double-byte Far East code pages substitute the katakana middle dot.
    info.UnicodeDefaultChar = (cp == 932 || cp == 936 || cp == 949 || cp == 950) ? u'\u30FB' : u'?';
    info.CodePageName = Utf8ToUtf16(std::to_string(cp));
    if (const char* description = DescriptionOf(cp))
        info.CodePageName += u"  (" + Utf8ToUtf16(description) + u")";
    return true;
}

std::vector<uint32_t> EnumSystemCodePages(uint32_t flags)
{
    std::vector<uint32_t> out;
    if ((flags & (CP_INSTALLED | CP_SUPPORTED)) == 0) return out;
    for (const CodePageName& n : kCodePageNames)
        if (OpenConverter(n.CodePage)) out.push_back(n.CodePage);
    return out;
}

} // namespace qm
