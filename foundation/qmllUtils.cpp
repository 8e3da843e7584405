/*
 * Implements the general helpers that work on plain values and buffers, along with a few that ask
 * the operating system. Most functions depend only on their arguments; the state kept here is the
 * object id table, a replaceable memory probe and one client version per thread. The memory
 * queries are layered: small system files are read whole, walked line by line, turned into
 * figures, and the machine's total is then capped by the control group's limit. Failures of the
 * system are reported by throwing from errno, so the raising functions must be called straight
 * after the failed call.
 */
#include "foundation/qmllUtils.h"

#include "foundation/qmllException.h"
#include "foundation/qmllHandleTable.h"
#include "platform/CodePages.h"
#include "platform/Convert.h"
#include "platform/Exceptions.h"
#include "platform/Nls.h"
#include "platform/WideStrings.h"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace qm
{

namespace
{

// Folds only a to z. Accented and other non-ASCII letters keep their values, so the
// case-insensitive compares and the switch lookup built on this still tell their cases apart.
char16_t AsciiUpper(char16_t c)
{
    return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c;
}

// Bytes of 0x80 and above pass through unchanged, so the folding does not depend on a code page.
uint8_t AsciiUpperByte(uint8_t c)
{
    return c >= 'a' && c <= 'z' ? uint8_t(c - 32) : c;
}

// Control characters count as blank too, including tab and 0, while the no-break space U+00A0 does
// not.
bool IsBlank(char16_t c)
{
    return c <= u' ';
}

// Byte 0 holds the length and the text starts at index 1, which is why the loop runs from 1 to n
// inclusive.
int32_t CompareShortStr(const uint8_t* a, const uint8_t* b, int aMaxLength, bool aIgnoreCase)
{
    // A negative maximum acts as 0, which makes both strings empty and therefore equal.
    int cap = aMaxLength < 0 ? 0 : aMaxLength;
    int la = a[0] < cap ? a[0] : cap;
    int lb = b[0] < cap ? b[0] : cap;
    int n = la < lb ? la : lb;
    for (int i = 1; i <= n; ++i)
    {
        uint8_t ca = aIgnoreCase ? AsciiUpperByte(a[i]) : a[i];
        uint8_t cb = aIgnoreCase ? AsciiUpperByte(b[i]) : b[i];
        if (ca != cb) return ca > cb ? 1 : -1;
    }
    // The common part is equal, so the shorter string sorts first: "AB" against "ABC" compares 2
    // with 3 and gives -1. With a maximum of 2 both lengths become 2 and the result is 0.
    return qmCompareValues(la, lb);
}

// Shared by both qmStrLCompW variants. Both pointers must be valid when aCount is positive; a
// count of 0 or less reads nothing and gives 0.
int32_t StrLComp(const char16_t* a, const char16_t* b, int aCount, bool aIgnoreCase)
{
    for (int i = 0; i < aCount; ++i)
    {
        char16_t ca = aIgnoreCase ? AsciiUpper(a[i]) : a[i];
        char16_t cb = aIgnoreCase ? AsciiUpper(b[i]) : b[i];
        // The result is a difference, not the -1, 0 or 1 of the other compares: "a" against "c"
        // gives -2. A string that ends early is handled here as well, since its terminator differs
        // from the other's character.
        if (ca != cb) return int32_t(ca) - int32_t(cb);
        // Both units are equal here, so a 0 means both strings end together. Going on would read
        // past the terminators.
        if (ca == 0) return 0;
    }
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Compares

int32_t qmCompareByteArrays(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (!a.empty() && !b.empty())
    {
        int32_t r = qmCompareBytes(a.data(), b.data(), a.size() < b.size() ? a.size() : b.size());
        if (r != 0) return r;
    }
    // Reached when the common prefix is equal or one array is empty: {1, 2} against {1, 2, 0}
    // gives -1.
    return qmCompareValues(int32_t(a.size()), int32_t(b.size()));
}

int32_t qmCompareShortStr(const uint8_t* a, const uint8_t* b, int aMaxLength)
{
    return CompareShortStr(a, b, aMaxLength, false);
}

int32_t qmCompareShortStrIC(const uint8_t* a, const uint8_t* b, int aMaxLength)
{
    return CompareShortStr(a, b, aMaxLength, true);
}

bool qmSameByteArrays(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    // An empty vector may have a null data pointer, which memcmp must not be given, so two empty
    // arrays are settled before the call.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

namespace
{

int8_t CompareStringLocale(std::u16string_view a, std::u16string_view b, uint32_t aFlags)
{
    // The lengths are passed explicitly, so the views need no terminating 0.
    int r = CompareStringW(LOCALE_SYSTEM_DEFAULT, aFlags, a.data(), int(a.size()), b.data(), int(b.size()));
    // The platform answers 1, 2 or 3; anything else is a failed compare, never a result.
    if (r < CSTR_LESS_THAN || r > CSTR_GREATER_THAN)
        qmRaiseLastOSError(u"qmCompareStringLocale/CompareStringW", 0);
    // Maps the platform's 1, 2 and 3 to -1, 0 and 1.
    return int8_t(r - 2);
}

} // namespace

int8_t qmCompareStringLocale(std::u16string_view a, std::u16string_view b)
{
    return CompareStringLocale(a, b, 0);
}

int8_t qmCompareStringLocaleIC(std::u16string_view a, std::u16string_view b)
{
    return CompareStringLocale(a, b, NORM_IGNORECASE);
}

bool qmSameGuid(const TGUID& a, const TGUID& b)
{
    return std::memcmp(&a, &b, sizeof(TGUID)) == 0;
}

bool qmStartsWith(std::u16string_view aString, std::u16string_view aPrefix)
{
    // substr shortens itself to the text that is there, so a string shorter than the prefix just
    // compares unequal.
    return aString.substr(0, aPrefix.size()) == aPrefix;
}

// ---------------------------------------------------------------------------------------------------
// Bit sets

int qmFindFirstClearBit(const void* aSet, int aCount)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(aSet);
    // Rounds up to whole bytes: 10 bits take 2 bytes, and a count of 0 or less takes none.
    int byteCount = aCount > 0 ? (aCount + 7) / 8 : 0;
    int i = 0;
    // Whole words of set bits first.
    for (; i + 4 <= byteCount; i += 4)
    {
        uint32_t word;
        // Copying the word out lets the set start at any address, with no alignment needed.
        std::memcpy(&word, bytes + i, 4);
        // Leaves i at the first word with a clear bit; the byte loop below then finds the exact
        // byte and also covers the last one to three bytes.
        if (word != 0xFFFFFFFFu) break;
    }
    for (; i < byteCount; ++i)
    {
        if (bytes[i] != 0xFF)
        {
            // Inverting turns the lowest clear bit into the lowest set one. For byte 1 holding
            // 0xF7 the inverse is 0x08, with 3 trailing zeros, so the bit is 8 + 3 = 11. The byte
            // is not 0xFF, so __builtin_ctz never gets 0, for which it is undefined.
            int bit = i * 8 + __builtin_ctz(~unsigned(bytes[i]) & 0xFFu);
            // The last byte may have unused bits beyond aCount. With aCount 10 and bytes FF 03 the
            // lowest clear bit is 10, which is outside the set, so the answer is -1.
            return bit < aCount ? bit : -1;
        }
    }
    return -1;
}

void qmOrBits(void* aTarget, const void* aSource, int aCount)
{
    uint8_t* t = static_cast<uint8_t*>(aTarget);
    const uint8_t* s = static_cast<const uint8_t*>(aSource);
    // Works in whole bytes, so the unused bits of the last byte are merged as well: aCount 10 also
    // ORs bits 10 to 15.
    for (int i = 0, n = aCount > 0 ? (aCount + 7) / 8 : 0; i < n; ++i)
        t[i] |= s[i];
}

// ---------------------------------------------------------------------------------------------------
// Strings

void qmCharLowerW(char16_t* aText)
{
    if (aText) CharLowerW(aText);
}

const char16_t* qmStrPosW(const char16_t* aText, const char16_t* aSub)
{
    // The empty aSub needs its own test because find would report it at position 0. The null tests
    // must come before the views are built, since those read up to the terminator.
    if (!aText || !aSub || !*aSub) return nullptr;
    std::u16string_view text(aText), sub(aSub);
    size_t p = text.find(sub);
    return p == std::u16string_view::npos ? nullptr : aText + p;
}

int32_t qmContainsText(const char16_t* aText, const char16_t* aSub)
{
    // The result is not a truth value: 0 means found. A null pointer or an empty aSub counts as
    // not found.
    return qmStrPosW(aText, aSub) ? 0 : -1;
}

void qmStrToWideBuffer(std::u16string_view aString, char16_t* aBuffer, int aCount)
{
    if (!aBuffer) return;
    // aCount leaves out the terminator, so the buffer needs aCount + 1 elements. A count of 0 or
    // less still writes the terminator into the first one, and elements after the terminator are
    // left as they were.
    size_t n = aCount > 0 ? size_t(aCount) : 0;
    if (n > aString.size()) n = aString.size();
    aString.copy(aBuffer, n);
    aBuffer[n] = 0;
}

void qmSplitAtCharSet(std::u16string_view aString, const TqmCharSet& aSet, std::u16string& aBefore,
                      std::u16string& aAfter)
{
    for (size_t i = 0; i < aString.size(); ++i)
    {
        char16_t c = aString[i];
        // The range test has to come first, because bitset::test throws for a position of 256 or
        // more.
        if (c < 256 && aSet.test(c))
        {
            // Only the first separator splits: "a=b=c" with "=" in the set gives "a" and "b=c".
            aBefore = aString.substr(0, i);
            aAfter = aString.substr(i + 1);
            return;
        }
    }
    // Without a separator the whole text goes to aBefore. The caller cannot tell this from a
    // separator at the very end, as "a" and "a=" give the same pair.
    aBefore = aString;
    aAfter.clear();
}

void qmBytesToWideChars(const uint8_t* aBytes, char16_t* aWide, int aCount)
{
    // The buffers must not overlap: every step writes two bytes but reads one, so the output would
    // overwrite bytes not yet read.
    for (int i = 0; i < aCount; ++i)
        aWide[i] = aBytes[i];
}

void qmSwapByteOrder16(void* aBuffer, int aCount)
{
    uint8_t* b = static_cast<uint8_t*>(aBuffer);
    // Working on single bytes needs no alignment. The bytes 34 12 become 12 34, and a second call
    // restores them.
    for (int i = 0; i < aCount; ++i, b += 2)
        std::swap(b[0], b[1]);
}

int32_t qmStrLCompW(const char16_t* a, const char16_t* b, int aCount)
{
    return StrLComp(a, b, aCount, false);
}

int32_t qmStrLICompW(const char16_t* a, const char16_t* b, int aCount)
{
    return StrLComp(a, b, aCount, true);
}

std::u16string qmTrim(std::u16string_view aText)
{
    size_t first = 0, last = aText.size();
    while (first < last && aText[first] <= u' ')
        ++first;
    // For a text of blanks only, first has already reached last, so this loop does not run and the
    // result is empty.
    while (last > first && aText[last - 1] <= u' ')
        --last;
    return std::u16string(aText.substr(first, last - first));
}

// Makes a path absolute and resolves "." and ".." purely in the text. Apart from asking for the
// current directory it does not touch the file system, so the path need not exist and symbolic
// links are not followed. "/a/./b/../c" becomes "/a/c".
std::u16string qmExpandFileName(std::u16string_view aPath)
{
    std::u16string path(aPath);
    if (path.empty() || path[0] != u'/')
    {
        std::error_code error;
        // The error-code form does not throw. On failure it gives an empty path, and the base
        // below becomes "/".
        const std::string current = std::filesystem::current_path(error).string();
        std::u16string base = Utf8ToUtf16(current);
        // The base must begin and end with a slash: the segment loop skips the first character as
        // the root slash, and the relative path is appended directly. An empty aPath therefore
        // gives the current directory with a trailing slash.
        if (base.empty() || base.back() != u'/') base += u'/';
        path = base + path;
    }
    // Noted now because splitting drops empty segments and with them the final slash. The size
    // test leaves out the root itself.
    const bool trailing = path.size() > 1 && path.back() == u'/';
    std::vector<std::u16string> segments;
    size_t start = 1;
    while (start <= path.size())
    {
        size_t end = path.find(u'/', start);
        if (end == std::u16string::npos) end = path.size();
        std::u16string segment = path.substr(start, end - start);
        if (segment == u"..")
        {
            // A ".." at the root has nothing to remove and is ignored, so "/../a" gives "/a".
            if (!segments.empty()) segments.pop_back();
        }
        else if (!segment.empty() && segment != u".")
            segments.push_back(std::move(segment));
        start = end + 1;
    }
    std::u16string result;
    for (const std::u16string& segment : segments)
        result += u"/" + segment;
    // No segments left means the root. The single test keeps it at one slash even when the path
    // also had a trailing one.
    if (result.empty() || trailing) result += u'/';
    return result;
}

std::u16string qmTrimMessageLines(std::u16string_view aText)
{
    // Lines end at CR LF, CR or LF; a final line break does not start another line.
    std::vector<std::u16string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < aText.size(); ++i)
    {
        if (aText[i] != u'\r' && aText[i] != u'\n') continue;
        lines.push_back(aText.substr(start, i - start));
        // Takes CR LF as one break; otherwise the LF would add an empty line after each CR.
        if (aText[i] == u'\r' && i + 1 < aText.size() && aText[i + 1] == u'\n') ++i;
        start = i + 1;
    }
    // Keeps a last line that has no break. When the text ends with a break, start equals the size
    // and nothing is added.
    if (start < aText.size()) lines.push_back(aText.substr(start));

    auto isBlankLine = [](std::u16string_view line)
    {
        for (char16_t c : line)
            if (!IsBlank(c)) return false;
        return true;
    };
    // Only blank lines at the end are removed; those at the start or in the middle stay.
    while (!lines.empty() && isBlankLine(lines.back()))
        lines.pop_back();

    if (lines.empty()) return {};
    if (lines.size() == 1)
    {
        std::u16string_view line = lines[0];
        // Only the right side is trimmed, so the indentation of a single line survives.
        while (!line.empty() && IsBlank(line.back()))
            line.remove_suffix(1);
        return std::u16string(line);
    }
    // Several lines keep their own trailing blanks but get uniform breaks: "a", LF, "b", LF, LF
    // becomes "a", CR LF, "b", CR LF, CR LF.
    std::u16string r;
    for (std::u16string_view line : lines)
        r.append(line).append(u"\r\n");
    r.append(u"\r\n");
    return r;
}

// ---------------------------------------------------------------------------------------------------
// Hashes

uint32_t qmElfHash(const void* aBuffer, size_t aLength)
{
    const uint8_t* p = static_cast<const uint8_t*>(aBuffer);
    uint32_t h = 0;
    // Without the branch (bookmarks hash every record a dataset reads): the top nibble folds into
    // bits 4 to 7 and is cleared, and a zero nibble changes nothing.
    for (size_t i = 0; i < aLength; ++i)
    {
        // h stays below 2^28 after every step, so the shift by 4 loses no bits.
        const uint32_t t = (h << 4) + p[i];
        // For t = 0x31234567 the masked part is 0x01234567 and the folded nibble is 0x30, which
        // gives h = 0x01234557.
        h = (t & 0x0FFFFFFFu) ^ ((t >> 24) & 0xF0u);
    }
    return h;
}

uint32_t qmElfHashString(std::u16string_view aString)
{
    uint32_t h = 0;
    for (char16_t c : aString)
    {
        // The bytes are taken by shifting, so the low byte comes first whatever the machine's byte
        // order.
        uint8_t bytes[2] = {uint8_t(c & 0xFF), uint8_t(c >> 8)};
        for (uint8_t b : bytes)
        {
            h = (h << 4) + b;
            uint32_t g = h & 0xF0000000u;
            // The same fold as in qmElfHash, written with a branch. The two must stay in step, or
            // a string and its UTF-16 bytes in low-byte-first order would hash differently.
            if (g != 0) h ^= g >> 24;
            h &= ~g;
        }
    }
    return h;
}

// ---------------------------------------------------------------------------------------------------
// Conversions

std::u16string qmIntToStr(int32_t aValue)
{
    return IntToStr(aValue);
}

std::string qmIntToAnsiStr(int32_t aValue)
{
    return UnicodeToAnsi(IntToStr(aValue));
}

std::u16string qmInt64ToStr(int64_t aValue)
{
    return IntToStr(aValue);
}

std::string qmInt64ToAnsiStr(int64_t aValue)
{
    return UnicodeToAnsi(IntToStr(aValue));
}

int32_t qmAnsiStrToIntDef(std::string_view aText, int32_t aDefault)
{
    // The platform's integer syntax: leading blanks, a sign, then decimal digits or hexadecimal ones
    // after "$", "0x" or "x".
    size_t i = 0;
    // Only the space character is skipped. A leading tab or a trailing space fails the digit test
    // below and yields the default.
    while (i < aText.size() && aText[i] == ' ')
        ++i;
    bool negative = false;
    if (i < aText.size() && (aText[i] == '-' || aText[i] == '+')) negative = aText[i++] == '-';
    int base = 10;
    if (i < aText.size() && aText[i] == '$')
        base = 16, ++i;
    else if (i + 1 < aText.size() && aText[i] == '0' && (aText[i + 1] == 'x' || aText[i + 1] == 'X'))
        base = 16, i += 2;
    else if (i < aText.size() && (aText[i] == 'x' || aText[i] == 'X'))
        base = 16, ++i;
    // Covers an empty text as well as a sign or prefix with no digits after it, such as "-" or
    // "0x".
    if (i >= aText.size()) return aDefault;
    uint64_t v = 0;
    for (; i < aText.size(); ++i)
    {
        char c = aText[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return aDefault;
        v = v * base + d;
        // Checking after each digit keeps v below 2^32 before the next multiplication, so the
        // 64-bit value cannot overflow however long the text is.
        if (v > 0xFFFFFFFFull) return aDefault;
    }
    // Hexadecimal may spell the two's complement of a negative value.
    if (base == 16) return negative ? int32_t(-int64_t(int32_t(uint32_t(v)))) : int32_t(uint32_t(v));
    // The negative range reaches one further: "-2147483648" is accepted, while "2147483648" gives
    // the default. Hexadecimal has already returned, so "$FFFFFFFF" gives -1.
    if (v > (negative ? uint64_t(INT32_MAX) + 1 : uint64_t(INT32_MAX))) return aDefault;
    // Negates in 64 bits because 2147483648 does not fit an int32_t before its sign is applied.
    return negative ? int32_t(-int64_t(v)) : int32_t(v);
}

std::u16string qmFloatToStr(long double aValue, const FormatSettings& aSettings)
{
    // An extended value beyond the double's normal range would print as an infinity or lose its
    // digits: it keeps them in the mantissa-and-exponent form.
    const long double magnitude = std::fabs(aValue);
    // Zero, infinities and NaN go through the double form too, so the code below sees only finite,
    // non-zero values.
    if (!std::isfinite(aValue) || magnitude == 0 ||
        (magnitude <= std::numeric_limits<double>::max() && magnitude >= std::numeric_limits<double>::min()))
        return FloatToStr(double(aValue), aSettings);
    // Asks for 15 digits; the mantissa is then put together from the digit string.
    const TFloatRec rec = FloatToDecimal(aValue, 15);
    std::u16string text = rec.Negative ? u"-" : u"";
    text += char16_t(rec.Digits[0]);
    if (rec.Digits.size() > 1)
    {
        text += aSettings.DecimalSeparator;
        text.append(rec.Digits.begin() + 1, rec.Digits.end());
    }
    // The record's exponent places the decimal point before the first digit, while the text has it
    // after that digit, hence the minus 1. Digits 123 with exponent 401 print as 1.23E400.
    return text + u"E" + qmIntToStr(rec.Exponent - 1);
}

std::string qmFloatToAnsiStr(long double aValue, const FormatSettings& aSettings)
{
    return UnicodeToAnsi(qmFloatToStr(aValue, aSettings));
}

std::u16string qmTimeToStr(TDateTime aValue, const FormatSettings& aSettings)
{
    return TimeToStr(aValue, aSettings);
}

std::string qmTimeToAnsiStr(TDateTime aValue, const FormatSettings& aSettings)
{
    return UnicodeToAnsi(TimeToStr(aValue, aSettings));
}

std::u16string qmDateToStr(TDateTime aValue, const FormatSettings& aSettings)
{
    return DateToStr(aValue, aSettings);
}

std::string qmDateToAnsiStr(TDateTime aValue, const FormatSettings& aSettings)
{
    return UnicodeToAnsi(DateToStr(aValue, aSettings));
}

std::u16string qmDateTimeToStr(TDateTime aValue, const FormatSettings& aSettings)
{
    return DateTimeToStr(aValue, aSettings);
}

std::string qmDateTimeToAnsiStr(TDateTime aValue, const FormatSettings& aSettings)
{
    return UnicodeToAnsi(DateTimeToStr(aValue, aSettings));
}

TTimeStamp qmMakeTimeStamp(int32_t aDate, int32_t aTime)
{
    TTimeStamp stamp;
    stamp.Date = aDate;
    stamp.Time = aTime;
    return stamp;
}

std::u16string qmGuidToStr(const TGUID& aGuid)
{
    return GuidToString(aGuid);
}

std::string qmGuidToAnsiStr(const TGUID& aGuid)
{
    return UnicodeToAnsi(GuidToString(aGuid));
}

// ---------------------------------------------------------------------------------------------------
// Identifiers and names

bool qmIsIdentifierChar(char16_t c)
{
    if ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')) return true;
    return std::u16string_view(u" !#$%&()+-.@[]^_{}~").find(c) != std::u16string_view::npos;
}

// The rules are tried in order and the first one broken supplies the message. The empty test must
// lead, since front and back need at least one character.
uint32_t qmCheckIdentifier(std::u16string_view aName, uint32_t aErrorCode, bool aAllowEmpty,
                           bool aAllowReserved)
{
    const char16_t* detail = nullptr;
    std::u16string invalid;
    if (aName.empty())
    {
        if (aAllowEmpty) return 0;
        detail = u" Empty string is not allowed.";
    }
    else if (aName.front() == u' ' || aName.back() == u' ')
        detail = u" Leading/trailing spaces are not allowed.";
    else if (aName.size() > size_t(qmMaxIdentifierLength))
        detail = u" Maximum length of 128 characters has been exceeded.";
    else
    {
        for (char16_t c : aName)
        {
            if (!qmIsIdentifierChar(c))
            {
                // Names only the first bad character. This text is built at run time, so it has
                // its own string, while detail points to fixed literals.
                invalid = u" \"" + std::u16string(1, c) + u"\" is not a valid character.";
                break;
            }
        }
        // A "$" is an ordinary identifier character elsewhere; it is reserved only in first place,
        // and this is checked only once all characters are valid.
        if (invalid.empty() && aName.front() == u'$' && !aAllowReserved)
            detail = u" Reserved Identifier not allowed.";
    }
    if (!detail && invalid.empty()) return 0;
    return EqmBaseException::qmSetMessage(aErrorCode,
                                          qmOrgPlaceholder() + (detail ? std::u16string(detail) : invalid));
}

std::u16string qmMakeValidIdentifier(std::u16string_view aText)
{
    // The cut comes first, so a space that it leaves at the end is still replaced by the last
    // loop.
    std::u16string r(aText.substr(0, qmMaxIdentifierLength));
    size_t i = 0;
    for (; i < r.size() && r[i] == u' '; ++i)
        r[i] = u'_';
    // Carries on after the leading spaces. Inner spaces are valid and stay, so " a b* " becomes
    // "_a b__".
    for (; i < r.size(); ++i)
        if (!qmIsIdentifierChar(r[i])) r[i] = u'_';
    for (size_t j = r.size(); j > 0 && r[j - 1] == u' '; --j)
        r[j - 1] = u'_';
    return r;
}

bool qmIsValidNameChars(std::u16string_view aName)
{
    return !aName.empty() && aName.find_first_of(u"\"*./:<>?\\|") == std::u16string_view::npos;
}

// ---------------------------------------------------------------------------------------------------
// Operating-system errors

void qmRaiseLastOSError(std::u16string_view aAction, int64_t aErrorCode)
{
    // errno is saved before anything else, because building the action string may allocate and
    // change it.
    int error = errno;
    throw EqmBaseException(TqmOSErrorInit{aErrorCode, std::u16string(aAction), error});
}

void qmRaiseLastOSErrorUnknown()
{
    qmRaiseLastOSError(u"[unknown]", 0);
}

// aResult should come from the system call made just before, as errno is read only when the
// exception is raised.
bool qmCheckOSResult(bool aResult, std::u16string_view aAction)
{
    if (!aResult) qmRaiseLastOSError(aAction, 0);
    return aResult;
}

// ---------------------------------------------------------------------------------------------------
// Object ids

namespace
{

TqmHandleTableOf<TqmObject>& ObjectIDs()
{
    // Created on first use and never freed, so objects destroyed during program exit can still
    // unregister their ids.
    static auto* table = new TqmHandleTableOf<TqmObject>;
    return *table;
}

} // namespace

TqmBaseID qmRegisterObjectID(TqmObject* aObject)
{
    return ObjectIDs().Add(aObject);
}

void qmUnregisterObjectID(TqmBaseID aID)
{
    ObjectIDs().Remove(aID);
}

bool qmTryGetClassOfPointer(TqmBaseID aID, TqmObject*& aObject)
{
    aObject = ObjectIDs().Lookup(aID);
    return aObject != nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Memory status

namespace
{

// The whole of a small system file; empty when it cannot be read. Plain reads: a file stream would
// page in the stream library's locale machinery, about a megabyte, for these few bytes.
std::string ReadSmallFile(const std::string& aPath)
{
    std::string text;
    // O_CLOEXEC keeps the descriptor from being inherited by a program that another thread starts
    // meanwhile.
    const int fd = ::open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt the read before any data arrives; that is not a failure, so it is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both end the loop, and the text gathered so far is
        // returned.
        if (n <= 0) break;
        text.append(buffer, size_t(n));
    }
    ::close(fd);
    return text;
}

// The lines of a text, without their line ends.
template <class F> void ForEachLine(const std::string& aText, F aLine)
{
    for (size_t start = 0; start < aText.size();)
    {
        size_t end = aText.find('\n', start);
        if (end == std::string::npos) end = aText.size();
        // The view points into aText. Callers pass a temporary that lasts only for the call, so
        // the callback must copy what it wants to keep.
        aLine(std::string_view(aText).substr(start, end - start));
        start = end + 1;
    }
}

} // namespace

bool qmGlobalMemoryStatusEx(TqmMemoryStatusEx& aStatus)
{
    // Cleared first, so a caller that gets False sees zeros and not old figures.
    aStatus = TqmMemoryStatusEx{};
    uint64_t total = 0, available = 0, swapTotal = 0, swapFree = 0;
    bool haveAvailable = false;
    bool readable = true;
    ForEachLine(ReadSmallFile("/proc/meminfo"),
                [&](std::string_view aLine)
                {
                    // The format reads at most 63 characters, which leaves room for the
                    // terminator.
                    char key[64];
                    unsigned long long kb = 0;
                    // Reading stops at the first line that is not a name and a number.
                    if (!readable || std::sscanf(std::string(aLine).c_str(), "%63s %llu", key, &kb) != 2)
                    {
                        // ForEachLine cannot be stopped early, so this flag makes the callback
                        // skip all later lines.
                        readable = false;
                        return;
                    }
                    // The name still has its colon, because the scan reads up to the next blank.
                    const std::string_view name = key;
                    if (name == "MemTotal:")
                        total = kb * 1024;
                    else if (name == "MemAvailable:")
                        available = kb * 1024, haveAvailable = true;
                    else if (name == "SwapTotal:")
                        swapTotal = kb * 1024;
                    else if (name == "SwapFree:")
                        swapFree = kb * 1024;
                });
    // MemAvailable has its own flag because 0 is a possible value. If either figure is missing,
    // all four are replaced, so they come from one source.
    if (total == 0 || !haveAvailable)
    {
        struct sysinfo info;
        if (sysinfo(&info) != 0) return false;
        // sysinfo counts in units of mem_unit bytes. The counts are widened to 64 bits before
        // multiplying.
        total = uint64_t(info.totalram) * info.mem_unit;
        available = (uint64_t(info.freeram) + info.bufferram) * info.mem_unit;
        swapTotal = uint64_t(info.totalswap) * info.mem_unit;
        swapFree = uint64_t(info.freeswap) * info.mem_unit;
    }
    // Without this the unsigned subtraction in the next step could wrap round to a huge load.
    if (available > total) available = total;
    // The percentage is rounded down: 16 GiB in total with 4 GiB available gives 75.
    aStatus.dwMemoryLoad = total ? uint32_t((total - available) * 100 / total) : 0;
    aStatus.ullTotalPhys = total;
    aStatus.ullAvailPhys = available;
    aStatus.ullTotalPageFile = total + swapTotal;
    aStatus.ullAvailPageFile = available + swapFree;

    // User address space: the address-space limit when there is one, else the 47-bit space.
    uint64_t virtualTotal = uint64_t(1) << 47;
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < virtualTotal)
        virtualTotal = limit.rlim_cur;
    unsigned long long pages = 0;
    // The first number in statm is the program's total size in pages: 2500 pages of 4096 bytes are
    // 10240000 bytes. If it cannot be read, nothing counts as used.
    const uint64_t used = std::sscanf(ReadSmallFile("/proc/self/statm").c_str(), "%llu", &pages) == 1
                              ? uint64_t(pages) * uint64_t(sysconf(_SC_PAGESIZE))
                              : 0;
    aStatus.ullTotalVirtual = virtualTotal;
    aStatus.ullAvailVirtual = used < virtualTotal ? virtualTotal - used : 0;
    aStatus.ullAvailExtendedVirtual = 0;
    return true;
}

namespace
{

// Null stands for the system's own answer. The variable is atomic so that a probe can be swapped
// while other threads ask.
std::atomic<TqmPhysicalMemoryProbe> gPhysicalMemoryProbe{nullptr};

// A memory limit file's value; 0 for "max", an unreadable file or a value that is no number.
uint64_t ReadMemoryLimit(const std::string& aPath)
{
    const std::string content = ReadSmallFile(aPath);
    const size_t first = content.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string::npos) return 0;
    // Takes the first word only. With no blank after it the length becomes very large, and substr
    // cuts it to the end of the text.
    const std::string text = content.substr(first, content.find_first_of(" \t\n\v\f\r", first) - first);
    if (text == "max") return 0;
    try
    {
        size_t used = 0;
        uint64_t value = std::stoull(text, &used);
        // stoull stops quietly at the first non-digit, so "12x" would pass as 12 without this
        // test. A text with no number or one too large throws and ends in the handler below.
        return used == text.size() ? value : 0;
    }
    catch (...)
    {
        return 0;
    }
}

// The memory limit of the process's control group (version 2, else version 1); 0 for none.
uint64_t ControlGroupMemoryLimit()
{
    std::string path;
    bool found = false;
    ForEachLine(ReadSmallFile("/proc/self/cgroup"),
                [&](std::string_view aLine)
                {
                    // The version 2 entry starts with "0::" followed by the group's path, so
                    // "0::/a/b" gives "/a/b". Lines of version 1 hierarchies do not match.
                    if (found || aLine.substr(0, 3) != "0::") return;
                    path = std::string(aLine.substr(3));
                    found = true;
                });
    if (found)
    {
        // The limit of the group or of the nearest parent that sets one.
        for (;;)
        {
            if (uint64_t limit = ReadMemoryLimit("/sys/fs/cgroup" + path + "/memory.max")) return limit;
            if (path.empty() || path == "/") break;
            size_t slash = path.rfind('/');
            // Climbs one level: "/a/b" becomes "/a", then an empty path. The empty path is tried
            // once as the root of the tree before the loop ends.
            path = slash == std::string::npos ? std::string() : path.substr(0, slash);
        }
        return 0;
    }
    return ReadMemoryLimit("/sys/fs/cgroup/memory/memory.limit_in_bytes");
}

} // namespace

uint64_t qmSystemPhysicalMemory()
{
    TqmMemoryStatusEx status;
    if (!qmGlobalMemoryStatusEx(status)) return 0;
    uint64_t total = status.ullTotalPhys;
    const uint64_t limit = ControlGroupMemoryLimit();
    // Version 1 reports an unlimited group as a very large number, which this comparison ignores
    // just as it does 0.
    if (limit > 0 && limit < total) total = limit;
    return total;
}

uint64_t qmPhysicalMemory()
{
    // Loaded once, so the pointer that is tested is also the one that is called, even if the probe
    // is replaced in between.
    TqmPhysicalMemoryProbe probe = gPhysicalMemoryProbe.load(std::memory_order_acquire);
    return probe ? probe() : qmSystemPhysicalMemory();
}

TqmPhysicalMemoryProbe qmSetPhysicalMemoryProbe(TqmPhysicalMemoryProbe aProbe)
{
    // The exchange hands back the old probe in the same step, so a test can put it back
    // afterwards.
    return gPhysicalMemoryProbe.exchange(aProbe, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------------------------------------------
// String arrays

int qmVarArrayCount(const Variant& aVariant)
{
    if (!aVariant.IsArray()) throw EVariantInvalidArgError(u"Invalid argument");
    // Byte arrays are held apart from other variant arrays, so their size comes from their own
    // storage.
    return aVariant.VarType() == varByteArray ? int(aVariant.VBytes().size()) : int(aVariant.VArray().size());
}

void qmSetSingleString(std::u16string_view aString, TqmUnicodeStrings& aArray)
{
    // aString must not refer to an element of aArray, because clearing destroys that text before
    // it is copied.
    aArray.clear();
    if (!aString.empty()) aArray.emplace_back(aString);
}

void qmAppendString(TqmUnicodeStrings& aArray, std::u16string_view aString)
{
    aArray.emplace_back(aString);
}

std::u16string qmExtractString(TqmUnicodeStrings& aArray, int aIndex)
{
    // The sign is tested before the cast, since a negative index would turn into a huge unsigned
    // one.
    if (aIndex < 0 || size_t(aIndex) >= aArray.size()) throw ERangeError(u"Range check error");
    std::u16string r = std::move(aArray[aIndex]);
    // Later elements move down by one, so a caller removing several must allow for their new
    // indexes.
    aArray.erase(aArray.begin() + aIndex);
    return r;
}

void qmStringsToArray(const TStrings* aStrings, TqmUnicodeStrings& aArray)
{
    aArray.clear();
    if (!aStrings) return;
    aArray.reserve(aStrings->Count());
    for (int i = 0; i < aStrings->Count(); ++i)
        aArray.push_back(aStrings->Strings(i));
}

void qmStringsFromArray(const TqmUnicodeStrings& aArray, TStrings& aStrings)
{
    aStrings.BeginUpdate();
    try
    {
        aStrings.Clear();
        for (const std::u16string& s : aArray)
            aStrings.Add(s);
    }
    catch (...)
    {
        // Keeps the update calls paired when Clear or Add throws; otherwise the list would stay in
        // its updating state. Elements added before the failure remain in it.
        aStrings.EndUpdate();
        throw;
    }
    aStrings.EndUpdate();
}

// ---------------------------------------------------------------------------------------------------
// Command line and hooks

bool qmHasCmdLineSwitch(std::u16string_view aSwitch, const TqmUnicodeStrings& aArgs)
{
    // Starts at 1 because element 0 is the program name.
    for (size_t i = 1; i < aArgs.size(); ++i)
    {
        std::u16string_view arg = aArgs[i];
        if (arg.empty() || (arg[0] != u'-' && arg[0] != u'/')) continue;
        arg.remove_prefix(1);
        // The whole word must match, so "-logfile" does not count as the switch "log". Only one
        // introducer was removed, so "--log" does not match either.
        if (arg.size() != aSwitch.size()) continue;
        bool same = true;
        for (size_t j = 0; same && j < arg.size(); ++j)
            same = AsciiUpper(arg[j]) == AsciiUpper(aSwitch[j]);
        if (same) return true;
    }
    return false;
}

bool qmHasCmdLineSwitch(std::u16string_view aSwitch)
{
    // The system separates the arguments with a 0 byte after each one, so "prog", 0, "-x", 0
    // yields "prog" and "-x". If the file cannot be read there are no arguments and the answer is
    // False.
    const std::string raw = ReadSmallFile("/proc/self/cmdline");
    TqmUnicodeStrings args;
    size_t start = 0;
    for (size_t i = 0; i < raw.size(); ++i)
    {
        if (raw[i] == '\0')
        {
            args.push_back(Utf8ToUtf16(std::string_view(raw).substr(start, i - start)));
            start = i + 1;
        }
    }
    return qmHasCmdLineSwitch(aSwitch, args);
}

int32_t qmNotifyObjectDestroying(IInterface* aObject)
{
    TqmObjectDestroyingHook hook = qmObjectDestroyingHook;
    return hook ? hook(aObject) : qmE_NOTIMPL;
}

void qmCallTransitionHook(uintptr_t aData)
{
    if (TqmTransitionHook hook = qmTransitionHook) hook(aData);
}

// ---------------------------------------------------------------------------------------------------
// Versions

namespace
{
// Starts at 0 in every thread, meaning that no version is registered; setting it affects the
// calling thread alone.
thread_local int32_t tClientVersion = 0;
}

int32_t qmThreadClientVersion()
{
    return tClientVersion != 0 ? tClientVersion : qmEngineVersion;
}

void qmSetThreadClientVersion(int32_t aVersion)
{
    tClientVersion = aVersion;
}

int32_t qmEffectiveClientVersion()
{
    int32_t v = qmThreadClientVersion();
    // A client newer than the engine is treated as the engine's version: 50000 gives 45028, while
    // 40000 stays 40000.
    return v < qmEngineVersion ? v : qmEngineVersion;
}

} // namespace qm
