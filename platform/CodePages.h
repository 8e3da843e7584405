#pragma once
// Conversion between 8-bit text and UTF-16 by Windows code-page number, through ICU converters.
// Characters a code page cannot hold are replaced ('?' on the way out), which is not an error.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

constexpr uint32_t CP_ACP = 0;   // the system ANSI code page (process setting)
constexpr uint32_t CP_OEMCP = 1; // treated as the system ANSI code page
constexpr uint32_t CP_MACCP = 2;
constexpr uint32_t CP_THREAD_ACP = 3; // the ANSI code page of the calling thread's locale
constexpr uint32_t CP_SYMBOL = 42;
constexpr uint32_t CP_UTF16LE = 1200;
constexpr uint32_t CP_UTF16BE = 1201;
constexpr uint32_t CP_UTF7 = 65000;
constexpr uint32_t CP_UTF8 = 65001;

// The system ANSI code page: QM_ANSI_CODEPAGE from the environment, else 932. Read once.
uint32_t SystemAnsiCodePage();
// The ANSI code page of the calling thread's locale (GetThreadLocale); the system code page when that
// locale has Unicode text only.
uint32_t ThreadAnsiCodePage();
// Resolves the pseudo code pages 0, 1, 2 and 3 to a concrete number.
uint32_t ResolveCodePage(uint32_t codePage);
bool IsValidCodePage(uint32_t codePage);
// True when every byte below 0x80 decodes, alone and in any run, to the unit of the same value (the
// ASCII-compatible 8-bit code pages and UTF-8), so that such text converts by widening each byte.
bool DecodesAsciiAsIs(uint32_t codePage);
// True when every character below U+0080 encodes, alone and in any run, to the byte of the same value.
bool EncodesAsciiAsIs(uint32_t codePage);
// True when no byte of the text is above 0x7F (eight bytes a test: field texts are read by the row,
// and nearly all of them are ASCII).
bool IsAsciiText(const char* aText, size_t aLength);

// Two-pass contract of the platform: with dst == nullptr or capacity 0 the result is the length
// needed; otherwise the number of units written. 0 means failure (unknown code page, or a capacity
// too small, in which case nothing useful is in dst); an empty source also gives 0, and so do bytes
// that decode to nothing (escape sequences alone). Encoding never drops a character: what the code
// page lacks, default-ignorable characters included, becomes '?'.
int MultiByteToWide(uint32_t codePage, const char* src, int srcLen, char16_t* dst, int dstCapacity);
int WideToMultiByte(uint32_t codePage, const char16_t* src, int srcLen, char* dst, int dstCapacity,
                    bool* usedDefaultChar = nullptr);

// Whole-string forms; an unknown code page raises EConvertError, a text that converts to nothing
// gives an empty result.
std::u16string AnsiToUnicode(std::string_view text, uint32_t codePage = CP_ACP);
std::string UnicodeToAnsi(std::u16string_view text, uint32_t codePage = CP_ACP);

// Facts about an 8-bit code page. MaxCharSize is the longest character in bytes (1 for single-byte
// code pages); LeadByte holds up to five inclusive ranges of lead bytes, ended by a zero pair.
struct CPInfo
{
    uint32_t MaxCharSize = 0;
    uint8_t DefaultChar[2] = {};
    uint8_t LeadByte[12] = {};
};

struct CPInfoEx : CPInfo
{
    char16_t UnicodeDefaultChar = 0;
    uint32_t CodePage = 0;
    // "932  (ANSI/OEM - Japanese Shift-JIS)": the number, two spaces and the description in
    // parentheses; the number alone for a code page without a description.
    std::u16string CodePageName;
};

// False for an unknown code page and for the UTF-16 code pages, which are not 8-bit.
bool GetCPInfo(uint32_t codePage, CPInfo& info);
bool GetCPInfoEx(uint32_t codePage, CPInfoEx& info);

constexpr uint32_t CP_INSTALLED = 1;
constexpr uint32_t CP_SUPPORTED = 2;

// The described code pages that can be converted, in ascending order; empty for other flags.
std::vector<uint32_t> EnumSystemCodePages(uint32_t flags = CP_SUPPORTED);

} // namespace qm
