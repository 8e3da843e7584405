#include "platform/CodePages.h"

#include "platform/Exceptions.h"
#include "platform/Format.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace qm {

namespace {

struct ConverterCloser
{
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

const char* SpecialName(uint32_t cp)
{
    switch (cp)
    {
    case 1200: return "UTF-16LE";
    case 1201: return "UTF-16BE";
    case 65000: return "UTF-7";
    case 65001: return "UTF-8";
    case 20127: return "US-ASCII";
    case 20932: return "EUC-JP";
    case 51932: return "EUC-JP";
    case 50220:
    case 50221:
    case 50222: return "ISO-2022-JP";
    case 54936: return "GB18030";
    default: break;
    }
    if (cp >= 28591 && cp <= 28606)
        return nullptr; // handled below as ISO-8859-n
    return nullptr;
}

// A fresh converter for a concrete code page; converters are not thread-safe, so each call opens its own
// (ICU caches the shared tables).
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
        if (U_FAILURE(status))
            c = nullptr;
    }
    if (c)
    {
        status = U_ZERO_ERROR;
        ucnv_setSubstChars(c, "?", 1, &status);
    }
    return ConverterPtr(c);
}

} // namespace

uint32_t SystemAnsiCodePage()
{
    static const uint32_t cp = [] {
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
    case CP_OEMCP: return SystemAnsiCodePage();
    case CP_MACCP: return 10000;
    case CP_THREAD_ACP: return ThreadAnsiCodePage();
    default: return codePage;
    }
}

bool IsValidCodePage(uint32_t codePage)
{
    if (codePage <= 3)
        return true;
    return OpenConverter(codePage) != nullptr;
}

int MultiByteToWide(uint32_t codePage, const char* src, int srcLen, char16_t* dst, int dstCapacity)
{
    if (srcLen < 0 || (srcLen > 0 && !src) || dstCapacity < 0)
        return 0;
    ConverterPtr c = OpenConverter(ResolveCodePage(codePage));
    if (!c || srcLen == 0)
        return 0;
    UErrorCode status = U_ZERO_ERROR;
    if (!dst || dstCapacity == 0)
    {
        int32_t n = ucnv_toUChars(c.get(), nullptr, 0, src, srcLen, &status);
        return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status) ? n : 0;
    }
    int32_t n = ucnv_toUChars(c.get(), reinterpret_cast<UChar*>(dst), dstCapacity, src, srcLen, &status);
    if (U_FAILURE(status) || n > dstCapacity)
        return 0;
    return n;
}

int WideToMultiByte(uint32_t codePage, const char16_t* src, int srcLen, char* dst, int dstCapacity,
                    bool* usedDefaultChar)
{
    if (usedDefaultChar)
        *usedDefaultChar = false;
    if (srcLen < 0 || (srcLen > 0 && !src) || dstCapacity < 0)
        return 0;
    ConverterPtr c = OpenConverter(ResolveCodePage(codePage));
    if (!c || srcLen == 0)
        return 0;
    UErrorCode status = U_ZERO_ERROR;
    if (usedDefaultChar)
    {
        // Detect substitutions with a strict pass first; the real pass substitutes.
        ConverterPtr strict = OpenConverter(ResolveCodePage(codePage));
        ucnv_setFromUCallBack(strict.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
        status = U_ZERO_ERROR;
        ucnv_fromUChars(strict.get(), nullptr, 0, reinterpret_cast<const UChar*>(src), srcLen, &status);
        *usedDefaultChar = status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status);
        status = U_ZERO_ERROR;
    }
    if (!dst || dstCapacity == 0)
    {
        int32_t n = ucnv_fromUChars(c.get(), nullptr, 0, reinterpret_cast<const UChar*>(src), srcLen, &status);
        return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status) ? n : 0;
    }
    int32_t n = ucnv_fromUChars(c.get(), dst, dstCapacity, reinterpret_cast<const UChar*>(src), srcLen, &status);
    if (U_FAILURE(status) || n > dstCapacity)
        return 0;
    return n;
}

std::u16string AnsiToUnicode(std::string_view text, uint32_t codePage)
{
    if (text.empty())
        return {};
    int n = MultiByteToWide(codePage, text.data(), int(text.size()), nullptr, 0);
    if (n <= 0)
        throw EConvertError(Format(u"No mapping for the Unicode character exists in the target multi-byte code page (%d)",
                                   {int(codePage)}));
    std::u16string out(size_t(n), u'\0');
    MultiByteToWide(codePage, text.data(), int(text.size()), out.data(), n);
    return out;
}

std::string UnicodeToAnsi(std::u16string_view text, uint32_t codePage)
{
    if (text.empty())
        return {};
    int n = WideToMultiByte(codePage, text.data(), int(text.size()), nullptr, 0);
    if (n <= 0)
        throw EConvertError(Format(u"No mapping for the Unicode character exists in the target multi-byte code page (%d)",
                                   {int(codePage)}));
    std::string out(size_t(n), '\0');
    WideToMultiByte(codePage, text.data(), int(text.size()), out.data(), n);
    return out;
}

// Until the locale table resolves the thread's locale, the thread code page is the system one.
uint32_t ThreadAnsiCodePage()
{
    return SystemAnsiCodePage();
}

} // namespace qm
