/*
 * Converts between variants and the byte layouts of the field types, in both directions. One
 * function decodes a field, one fills a caller's buffer of given length, and one builds a byte
 * vector sized to the value for parameters; each masks the type with 0x7F, switches on it and
 * hands text to shared code page helpers, for which a code page of 0 means a default. The text
 * writers for fixed buffers clear the buffer first, so terminators and unused room are already
 * zero. Null gets its own handling only in the byte vector path, where it yields an empty vector.
 */
#include "dictionary/qmsdNativeVariantConverter.h"

#include "dictionary/qmsdDateTimeParser.h"
#include "dictionary/qmsdFmtBcd.h"
#include "foundation/qmllException.h"
#include "foundation/qmllLocales.h"
#include "foundation/qmllUtils.h"
#include "platform/CodePages.h"
#include "platform/Convert.h"
#include "platform/DateTime.h"
#include "platform/Extended.h"
#include "platform/Guid.h"
#include "platform/Nls.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace qm
{

namespace
{

// For mistakes of the calling code, such as a short buffer or a type without a conversion; bad
// user data raises other exceptions.
[[noreturn]] void AssertionFailed()
{
    throw EAssertionFailed(u"Assertion failed (qmsdNativeVariantConverter)");
}

// The "error A" of the comments below. The capacity it reports leaves out the length byte or
// terminator.
[[noreturn]] void RaiseTooWideA(int aCapacity)
{
    throw Exception(Format(u"Source string data is too wide for the target field (%d)", {aCapacity}));
}

// The "error B" of the comments below, which also reports the length of the source in bytes.
[[noreturn]] void RaiseTooWideB(int64_t aLength, int aCapacity)
{
    throw Exception(
        Format(u"Source string data is too wide (%d) for the target field (%d)", {aLength, aCapacity}));
}

[[noreturn]] void RaiseInvalidChar()
{
    throw EqmBaseException(std::u16string_view(u"Invalid char format (length must be exactly 1)"));
}

// Both bounds are inclusive. For a byte, 255 passes while 256 raises or returns false, depending
// on aRaise.
bool CheckRange(bool aRaise, int64_t aValue, int64_t aLow, int64_t aHigh)
{
    if (aValue >= aLow && aValue <= aHigh) return true;
    if (aRaise) throw Exception(Format(u"Value out of range for the target column type: %d", {aValue}));
    return false;
}

// The fixed native sizes; 0 for the types whose size depends on the field.
int FixedSize(TqmFieldType aType)
{
    switch (aType)
    {
    case qmtBoolean:
    case qmtChar:
    case qmtByte:
    case qmtInt8:
        return 1;
    case qmtWideChar:
    case qmtWord16:
    case qmtInt16:
        return 2;
    case qmtWord32:
    case qmtInt32:
    case qmtAutoInc:
    case qmtRecRev:
    case qmtSingle:
    case qmtDate:
    case qmtTime:
        return 4;
    case qmtInt64:
    case qmtDouble:
    case qmtCurrency:
    case qmtDateTime:
    case qmtBCD:
        return 8;
    // The 80-bit format takes 10 bytes here, whatever size the platform gives a long double.
    case qmtExtended:
        return 10;
    case qmtGuid:
        return 16;
    // For these types RequireLength checks only for a negative length or a missing buffer, so the
    // text writers test their own minimum.
    default:
        return 0;
    }
}

// A buffer too short for the type's fixed size is a caller's bug, not a user error.
void RequireLength(TqmFieldType aType, const void* aBuffer, int aLength)
{
    if (aLength < 0 || aLength < FixedSize(aType) || (!aBuffer && aLength > 0)) AssertionFailed();
}

// Copied rather than read through a cast pointer, since a field may start at an address that is
// not aligned for T.
template <class T> T Load(const void* aBuffer)
{
    T v;
    std::memcpy(&v, aBuffer, sizeof(T));
    return v;
}

// The argument's type decides how many bytes are written, so the casts at the calls matter: a
// uint16_t writes two bytes, an int64_t eight.
template <class T> void Store(void* aBuffer, T aValue)
{
    std::memcpy(aBuffer, &aValue, sizeof(T));
}

uint32_t EngineCodePage(uint16_t aCodePage)
{
    return aCodePage == 0 ? uint32_t(qmDefaultCodePage) : aCodePage;
}

// BCD and dates are left out: FloatOf handles BCD separately, and NonTextTimestamp must not refuse
// a real date value of 0.
bool IsNumericVariant(TVarType aType)
{
    switch (aType)
    {
    case varSmallint:
    case varInteger:
    case varSingle:
    case varDouble:
    case varCurrency:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
        return true;
    default:
        return false;
    }
}

bool IsTextVariant(TVarType aType)
{
    return aType == varOleStr || aType == varString;
}

// Two-pass conversion of 8-bit text; a failing pass raises the last system error with its context.
std::u16string WideFromBytes(uint32_t aCodePage, const char* aText, int aLength, const char16_t* aContext1,
                             const char16_t* aContext2)
{
    if (aLength <= 0) return {};
    // ASCII in a code page that decodes it as is (a field read mostly holds such text): widened in
    // one pass, as the conversion would give it.
    if (IsAsciiText(aText, size_t(aLength)) && DecodesAsciiAsIs(aCodePage))
        return std::u16string(reinterpret_cast<const unsigned char*>(aText),
                              reinterpret_cast<const unsigned char*>(aText) + aLength);
    // Code pages mostly give at most one unit a byte: one pass into that much room, measured only when
    // it does not fit.
    std::u16string fitted(size_t(aLength), u'\0');
    // A result of 0 can mean too little room or a real failure; the measuring call below tells the
    // two apart.
    if (const int n = MultiByteToWide(aCodePage, aText, aLength, fitted.data(), aLength); n > 0)
    {
        fitted.resize(size_t(n));
        return fitted;
    }
    const int need = MultiByteToWide(aCodePage, aText, aLength, nullptr, 0);
    if (need <= 0) qmRaiseLastOSError(aContext1, 0);
    std::u16string s(size_t(need), u'\0');
    if (MultiByteToWide(aCodePage, aText, aLength, s.data(), need) != need) qmRaiseLastOSError(aContext2, 0);
    return s;
}

std::string BytesFromWide(uint32_t aCodePage, std::u16string_view aText, const char16_t* aContext1,
                          const char16_t* aContext2)
{
    // The system call reports a zero length as a failure, so empty text must return before it.
    if (aText.empty()) return {};
    const int need = WideToMultiByte(aCodePage, aText.data(), int(aText.size()), nullptr, 0);
    if (need <= 0) qmRaiseLastOSError(aContext1, 0);
    std::string s(size_t(need), '\0');
    if (WideToMultiByte(aCodePage, aText.data(), int(aText.size()), s.data(), need) != need)
        qmRaiseLastOSError(aContext2, 0);
    return s;
}

// Code units of the first aCount characters, never splitting a surrogate pair.
size_t CharBoundary(std::u16string_view aText, size_t aCount)
{
    if (aCount >= aText.size()) return aText.size();
    // In a text of "a" and one surrogate pair, three units long, a count of 2 would end between
    // the halves and becomes 1. A surrogate without its partner counts as a character of its own.
    if (aCount > 0 && aText[aCount - 1] >= 0xD800 && aText[aCount - 1] <= 0xDBFF && aText[aCount] >= 0xDC00 &&
        aText[aCount] <= 0xDFFF)
        --aCount;
    return aCount;
}

// The longest leading part of the text whose 8-bit form fits aCapacity bytes: a cut never splits a
// multi-byte character.
std::string FittingPrefix(uint32_t aCodePage, std::u16string_view aText, int aCapacity,
                          const char16_t* aContext)
{
    std::string out;
    size_t i = 0;
    while (i < aText.size())
    {
        // A boundary of 0 for one unit means the text starts with a surrogate pair, so both units
        // are converted together.
        const size_t step = CharBoundary(aText.substr(i), 1) == 0 ? 2 : 1;
        const std::string piece = BytesFromWide(aCodePage, aText.substr(i, step), aContext, aContext);
        // Stops at the first character that does not fit, even if a later one would, since the
        // result has to stay a prefix. With capacity 3 and two characters of two bytes each, only
        // the first is kept.
        if (out.size() + piece.size() > size_t(aCapacity)) break;
        out += piece;
        i += step;
    }
    return out;
}

void TrimAllBlanks(std::u16string& aText)
{
    while (!aText.empty() && aText.back() == u' ')
        aText.pop_back();
}

// Blanks within the limit stay: with limit 3, "ab" and three blanks becomes "ab" and one blank.
// Text still longer after that is left for the caller to refuse or cut.
void TrimBlanksWhileLonger(std::u16string& aText, size_t aLimit)
{
    while (aText.size() > aLimit && aText.back() == u' ')
        aText.pop_back();
}

// 8-bit text converted with a code page into the buffer; error A when it does not fit.
int ConvertInto(uint32_t aCodePage, std::u16string_view aText, uint8_t* aDest, int aCapacity,
                const char16_t* aContext)
{
    if (aText.empty()) return 0;
    // Measured before writing, so text that is too wide raises before the destination is touched.
    // There is no truncation here.
    const int need = WideToMultiByte(aCodePage, aText.data(), int(aText.size()), nullptr, 0);
    if (need <= 0) qmRaiseLastOSError(aContext, 0);
    if (need > aCapacity) RaiseTooWideA(aCapacity);
    if (WideToMultiByte(aCodePage, aText.data(), int(aText.size()), reinterpret_cast<char*>(aDest),
                        aCapacity) != need)
        qmRaiseLastOSError(aContext, 0);
    return need;
}

// The text in the system's 8-bit code page; error B (byte count) when it does not fit, or cut at a
// character boundary when truncating.
int AnsiInto(std::u16string_view aText, uint8_t* aDest, int aCapacity, bool aTruncate,
             const char16_t* aContext)
{
    std::string bytes = BytesFromWide(CP_ACP, aText, aContext, aContext);
    if (int64_t(bytes.size()) > aCapacity)
    {
        if (!aTruncate) RaiseTooWideB(int64_t(bytes.size()), aCapacity);
        // The text is converted again character by character, because cutting the finished bytes
        // could split a multi-byte character.
        bytes = FittingPrefix(CP_ACP, aText, aCapacity, aContext);
    }
    std::memcpy(aDest, bytes.data(), bytes.size());
    return int(bytes.size());
}

// Every byte in 1..127, eight at a time.
bool AsciiWithoutNul(std::string_view aText)
{
    constexpr uint64_t cLow = 0x0101010101010101ull, cHigh = 0x8080808080808080ull;
    size_t i = 0;
    // Subtracting 1 from each byte turns 0x00 into 0xFF, while 0x41 becomes 0x40 and keeps its
    // high bit clear. A borrow can reach a neighbouring byte only from a zero byte, which already
    // refuses the text, so good text is never rejected.
    for (; i + 8 <= aText.size(); i += 8)
    {
        uint64_t word;
        std::memcpy(&word, aText.data() + i, sizeof word);
        // A high bit set, or a zero byte (whose borrow sets its high bit).
        if (((word | (word - cLow)) & cHigh) != 0) return false;
    }
    // The remaining bytes use one unsigned test: 0 wraps to a huge number and 128 gives 127, both
    // refused, while 127 gives 126 and passes.
    for (; i < aText.size(); ++i)
        if (uint8_t(aText[i]) - 1u >= 0x7Fu) return false;
    return true;
}

// The bytes of 8-bit text in ASCII alone (no NUL) when decoding it in the system code page and encoding
// it in the field's keeps every byte: stored as they are, without the round trip through UTF-16.
std::optional<std::string_view> AsciiKeptAsIs(const Variant& aValue, uint16_t aCodePage)
{
    // The result is a view into the variant's own string, so it may be used only while that
    // variant is unchanged.
    if (aValue.VarType() != varString) return std::nullopt;
    const std::string& text = aValue.VString();
    if (!AsciiWithoutNul(text)) return std::nullopt;
    // Both directions have to keep ASCII, because the general path first decodes with the system
    // code page and then encodes with the field's.
    if (!DecodesAsciiAsIs(CP_ACP) || !EncodesAsciiAsIs(aCodePage ? aCodePage : CP_ACP)) return std::nullopt;
    return std::string_view(text);
}

std::string_view WithoutTrailingBlanks(std::string_view aText)
{
    while (!aText.empty() && aText.back() == ' ')
        aText.remove_suffix(1);
    return aText;
}

// ASCII bytes stored as the conversions would store them: a field's code page refuses text too long
// with error A, the system code page with error B unless truncating, then cuts it.
int AsciiInto(std::string_view aText, bool aFieldCodePage, uint8_t* aDest, int aCapacity, bool aTruncate)
{
    if (int64_t(aText.size()) > aCapacity)
    {
        if (aFieldCodePage) RaiseTooWideA(aCapacity);
        if (!aTruncate) RaiseTooWideB(int64_t(aText.size()), aCapacity);
        // Each character is one byte here, so a cut at any place splits nothing.
        aText = aText.substr(0, size_t(aCapacity));
    }
    // The guard keeps an empty view's data pointer, which may be null, away from memcpy.
    if (!aText.empty()) std::memcpy(aDest, aText.data(), aText.size());
    return int(aText.size());
}

// Raw 8-bit bytes (a byte array read as process 8-bit text).
int RawInto(const std::vector<uint8_t>& aBytes, uint8_t* aDest, int aCapacity, bool aTruncate)
{
    // These are plain bytes without characters, so truncation may cut anywhere.
    size_t n = aBytes.size();
    if (int64_t(n) > aCapacity)
    {
        if (!aTruncate) RaiseTooWideB(int64_t(n), aCapacity);
        n = size_t(aCapacity);
    }
    if (n) std::memcpy(aDest, aBytes.data(), n);
    return int(n);
}

// Writes one length byte followed by the text. The branches differ in how trailing blanks go,
// which code page applies and whether text that is too long is refused or cut.
void ShortStringToBuffer(const Variant& aValue, uint16_t aCodePage, int aPadWidth, uint8_t* aBuffer,
                         int aLength, bool aTruncate)
{
    static constexpr char16_t kContext[] = u"ShortStringToBuffer/WideCharToMultiByte";
    if (aLength < 1) AssertionFailed();
    std::memset(aBuffer, 0, size_t(aLength));
    // The length byte cannot count beyond 255.
    const int capacity = std::min(aLength - 1, 255);
    uint8_t* dest = aBuffer + 1;
    if (const std::optional<std::string_view> ascii = AsciiKeptAsIs(aValue, aCodePage))
    {
        // With a pad width, trailing blanks are not stored, because PaddedText adds them again
        // when the field is read.
        aBuffer[0] = uint8_t(AsciiInto(aPadWidth > 0 ? WithoutTrailingBlanks(*ascii) : *ascii, aCodePage != 0,
                                       dest, capacity, aTruncate));
        return;
    }
    std::u16string text = aValue.AsString();
    int count;
    if (aPadWidth > 0)
    {
        TrimAllBlanks(text);
        count = aCodePage ? ConvertInto(aCodePage, text, dest, capacity, kContext)
                          : AnsiInto(text, dest, capacity, aTruncate, kContext);
    }
    else if (aCodePage)
        count = ConvertInto(aCodePage, text, dest, capacity, kContext);
    else if (aValue.VarType() == varOleStr)
    {
        // Surplus blanks go first, so they alone cannot make the text too wide. The conversion
        // then refuses what still exceeds the capacity.
        TrimBlanksWhileLonger(text, size_t(capacity));
        count = ConvertInto(EngineCodePage(0), text, dest, capacity, kContext);
    }
    else
        count = AnsiInto(text, dest, capacity, aTruncate, kContext);
    // The capacity is at most 255, so the cast loses nothing.
    aBuffer[0] = uint8_t(count);
}

void NullStringToBuffer(const Variant& aValue, uint16_t aCodePage, int aPadWidth, uint8_t* aBuffer,
                        int aLength, bool aTruncate)
{
    static constexpr char16_t kContext[] = u"NullStringToBuffer/WideCharToMultiByte";
    if (aLength < 1) AssertionFailed();
    // Since the capacity is one less than the length, this also provides the terminating NUL for
    // each path below.
    std::memset(aBuffer, 0, size_t(aLength));
    const int capacity = aLength - 1;
    const bool ole = aValue.VarType() == varOleStr;
    const bool bytes = aValue.VarType() == varByteArray;
    // Without a code page the byte array is stored as it is, with no decoding; with one it goes
    // through UTF-16 further down.
    if (bytes && aCodePage == 0)
    {
        // Raw 8-bit text; blanks are bytes here.
        std::vector<uint8_t> raw = aValue.VBytes();
        if (aPadWidth > 0)
            while (!raw.empty() && raw.back() == ' ')
                raw.pop_back();
        // The returned count is not needed, as the cleared buffer already ends the text.
        RawInto(raw, aBuffer, capacity, aTruncate);
        return;
    }
    if (const std::optional<std::string_view> ascii = AsciiKeptAsIs(aValue, aCodePage))
    {
        std::string_view text = aPadWidth > 0 ? WithoutTrailingBlanks(*ascii) : *ascii;
        // A field's code page takes the characters that fit when truncating.
        if (aCodePage && aTruncate && int64_t(text.size()) > capacity)
            text = text.substr(0, size_t(capacity));
        AsciiInto(text, aCodePage != 0, aBuffer, capacity, aTruncate);
        return;
    }
    std::u16string text;
    if (bytes)
    {
        const std::vector<uint8_t>& raw = aValue.VBytes();
        // The bytes are taken as text in the system code page, to be encoded in the field's code
        // page below.
        text = AnsiToUnicode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), CP_ACP);
    }
    else
        text = aValue.AsString();
    if (aPadWidth > 0)
        TrimAllBlanks(text);
    else if (ole)
        TrimBlanksWhileLonger(text, size_t(capacity));
    if (aCodePage)
    {
        // The cut counts UTF-16 units, and ConvertInto still checks the resulting bytes.
        if (aTruncate) text.resize(CharBoundary(text, size_t(capacity)));
        ConvertInto(aCodePage, text, aBuffer, capacity, kContext);
        return;
    }
    if (ole)
    {
        // Characters fit but their 8-bit form does not: refused unless truncating, then cut at a
        // character boundary.
        const std::string ansi = BytesFromWide(CP_ACP, text, kContext, kContext);
        // Error A is only for text whose units fit while its bytes do not. Text with too many
        // units goes on to AnsiInto, which raises error B.
        if (int64_t(ansi.size()) > capacity && !aTruncate && int64_t(text.size()) <= capacity)
            RaiseTooWideA(capacity);
    }
    AnsiInto(text, aBuffer, capacity, aTruncate, kContext);
}

void WideStringToBuffer(const Variant& aValue, int aPadWidth, uint8_t* aBuffer, int aLength, bool aTruncate)
{
    if (aLength < 2) AssertionFailed();
    std::memset(aBuffer, 0, size_t(aLength));
    // Two bytes are kept for the terminator, which the clearing above has already written.
    const int capacity = aLength - 2;
    std::u16string text = aValue.AsString();
    // With a pad width all trailing blanks go, since reading restores them. Otherwise they go only
    // until text and terminator fit: in 10 bytes, "abcd" and one blank needs 12, so the blank is
    // dropped and "abcd" fills the field exactly.
    if (aPadWidth > 0)
        TrimAllBlanks(text);
    else
        while ((int64_t(text.size()) + 1) * 2 > aLength && !text.empty() && text.back() == u' ')
            text.pop_back();
    if (int64_t(text.size()) * 2 > capacity)
    {
        if (!aTruncate) RaiseTooWideB(int64_t(text.size()) * 2, capacity);
        // An odd capacity rounds down, so half a code unit is never stored, and the boundary test
        // keeps surrogate pairs whole.
        text.resize(CharBoundary(text, size_t(capacity / 2)));
    }
    std::memcpy(aBuffer, text.data(), text.size() * 2);
}

void AnsiCharToBuffer(const Variant& aValue, uint16_t aCodePage, uint8_t* aBuffer)
{
    // With a code page the value goes through its text, so the number 7 becomes the character "7".
    // Without one, an integer is taken as the character code itself.
    if (aCodePage)
    {
        const std::u16string text = aValue.AsString();
        if (text.size() != 1) RaiseInvalidChar();
        const std::string b = BytesFromWide(aCodePage, text, u"AnsiCharToBuffer/WideCharToMultiByte",
                                            u"AnsiCharToBuffer/WideCharToMultiByte");
        // A single UTF-16 unit can still need two bytes in a multi-byte code page, and the field
        // has room for one.
        if (b.size() != 1) RaiseInvalidChar();
        aBuffer[0] = uint8_t(b[0]);
        return;
    }
    switch (aValue.VarType())
    {
    case varShortInt:
    case varSmallint:
    case varInteger:
    case varByte:
    case varWord:
    {
        // A character code; one that no byte holds is not a character here.
        const int32_t code = aValue.AsInteger();
        if (code < 0 || code > 255) RaiseInvalidChar();
        aBuffer[0] = uint8_t(code);
        return;
    }
    default:
    {
        // An 8-bit string is used byte for byte; other values are first turned into 8-bit text.
        const std::string b = aValue.VarType() == varString ? aValue.VString() : aValue.AsAnsiString();
        if (b.size() != 1) RaiseInvalidChar();
        aBuffer[0] = uint8_t(b[0]);
    }
    }
}

char16_t WideCharOf(const Variant& aValue)
{
    const std::u16string text = aValue.AsString();
    // The size counts UTF-16 units, so a character made of a surrogate pair is refused too.
    if (text.size() != 1) RaiseInvalidChar();
    return text[0];
}

int64_t IntegerOf(const Variant& aValue)
{
    if (aValue.VarType() == varFMTBcd) return FmtBcdToInt64(aValue.VBcd(), true);
    return VariantToInt64Rounded(aValue);
}

// The floating value: numbers numerically, anything else through its text.
double FloatOf(const Variant& aValue, const FormatSettings& aSettings, bool aExtended)
{
    // Numbers skip the text form, so neither the decimal separator nor digits lost in formatting
    // can affect them.
    if (IsNumericVariant(aValue.VarType())) return aValue.AsDouble();
    if (aValue.VarType() == varFMTBcd)
    {
        double d;
        // The BCD is written with a point and read with invariant settings, so the caller's
        // decimal separator has no influence. The aExtended argument only selects the error
        // raised.
        if (!TryStrToFloat(BcdToStr(aValue.VBcd(), u'.'), d, InvariantFormatSettings()))
        {
            if (aExtended) throw Exception(u"Could not convert FmtBCD to Extended");
            throw EConvertError(
                Format(u"'%s' is not a valid floating point value", {BcdToStr(aValue.VBcd(), u'.')}));
        }
        return d;
    }
    return StrToFloat(aValue.AsString(), aSettings);
}

float SingleOf(double aValue)
{
    // Infinity and NaN pass through unchanged, while a finite value such as 1e39 raises instead of
    // turning into infinity.
    if (std::isfinite(aValue) && std::fabs(aValue) > double(std::numeric_limits<float>::max()))
        throw EOverflow(u"Floating point overflow");
    return float(aValue);
}

TTimeStamp StampOf(TDateTime aValue)
{
    return DateTimeToTimeStamp(aValue);
}

// A time stamp from a value that is not text; the number 0 is no time stamp.
TDateTime NonTextTimestamp(const Variant& aValue, TVarType aType)
{
    // As a date, 0 would be 30 December 1899, so a plain number 0 is refused. A variant that
    // already holds a date is not a numeric type here and passes.
    if (IsNumericVariant(aType) && aValue.AsDouble() == 0)
        throw Exception(u"0 (zero) is not a valid timestamp");
    return aValue.AsDate();
}

double DateTimeNative(const TTimeStamp& aStamp)
{
    // A single count of milliseconds: day 2 at 1000 ms gives 2 * 86400000 + 1000 = 172801000. The
    // multiplication is done in double because the product exceeds 32 bits for real dates.
    return double(aStamp.Date) * double(MSecsPerDay) + double(aStamp.Time);
}

// Integer fields written from either path: rounded, range-checked, low bytes stored.
void StoreRangedInteger(TqmFieldType aType, int64_t aValue, void* aBuffer)
{
    // Each check raises before its store, so a refused value leaves the field's bytes unchanged.
    // The casts after the checks therefore lose nothing.
    switch (aType)
    {
    case qmtByte:
        CheckRangeByte(true, aValue);
        Store(aBuffer, uint8_t(aValue));
        break;
    case qmtWord16:
        CheckRangeWord16(true, aValue);
        Store(aBuffer, uint16_t(aValue));
        break;
    case qmtInt8:
        CheckRangeInt8(true, aValue);
        Store(aBuffer, int8_t(aValue));
        break;
    case qmtInt16:
        CheckRangeInt16(true, aValue);
        Store(aBuffer, int16_t(aValue));
        break;
    case qmtInt32:
        CheckRangeInt32(true, aValue);
        Store(aBuffer, int32_t(aValue));
        break;
    case qmtWord32:
    // Counters use the full unsigned range, up to 4294967295.
    case qmtAutoInc:
    case qmtRecRev:
        CheckRangeWord32(true, aValue);
        Store(aBuffer, uint32_t(aValue));
        break;
    default:
        AssertionFailed();
    }
}

// aText padded with blanks to aPadWidth, in place (most texts need no padding).
std::u16string&& PaddedText(std::u16string&& aText, int aPadWidth)
{
    // Counts UTF-16 units: "ab" with width 5 gains three blanks. The result refers to the argument
    // itself, so it has to be used before that argument's lifetime ends.
    if (aPadWidth > 0 && int64_t(aText.size()) < aPadWidth)
        aText.append(size_t(aPadWidth) - aText.size(), u' ');
    return std::move(aText);
}

// The caller supplies the count, so this serves both NUL-terminated text and text with a length
// byte.
std::u16string TextFromNullString(uint16_t aCodePage, const uint8_t* aText, int aCount)
{
    return WideFromBytes(EngineCodePage(aCodePage), reinterpret_cast<const char*>(aText), aCount,
                         u"VariantFromNullStringPtr/MultiByteToWideChar/1",
                         u"VariantFromNullStringPtr/MultiByteToWideChar/2");
}

} // namespace

bool CheckRangeByte(bool aRaise, int64_t aValue)
{
    return CheckRange(aRaise, aValue, 0, 255);
}

bool CheckRangeWord16(bool aRaise, int64_t aValue)
{
    return CheckRange(aRaise, aValue, 0, 65535);
}

bool CheckRangeWord32(bool aRaise, int64_t aValue)
{
    return CheckRange(aRaise, aValue, 0, 4294967295LL);
}

bool CheckRangeInt8(bool aRaise, int64_t aValue)
{
    return CheckRange(aRaise, aValue, -128, 127);
}

bool CheckRangeInt16(bool aRaise, int64_t aValue)
{
    return CheckRange(aRaise, aValue, -32768, 32767);
}

bool CheckRangeInt32(bool aRaise, int64_t aValue)
{
    return CheckRange(aRaise, aValue, INT32_MIN, INT32_MAX);
}

int64_t VariantToInt64Rounded(const Variant& aValue)
{
    switch (aValue.VarType())
    {
    case varSingle:
    case varDouble:
    case varDate:
    {
        const double d = aValue.VarType() == varSingle ? double(aValue.VSingle())
                         : aValue.VarType() == varDate ? aValue.VDate()
                                                       : aValue.VDouble();
        // In the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives
        // 4.
        const double r = std::nearbyint(d);
        // 2^63 itself is out of range; NaN fails both tests.
        if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0))
            VarOverflowError(aValue.VarType(), varInt64);
        return int64_t(r);
    }
    case varCurrency:
        return CurrencyRound(aValue.VCurrency());
    case varInt64:
        return aValue.VInt64();
    default:
        return aValue.AsInt64();
    }
}

Variant VariantFromWideField(const void* aBuffer, int aLength, int aPadWidth)
{
    RequireLength(qmtWideString, aBuffer, aLength);
    const uint8_t* p = static_cast<const uint8_t*>(aBuffer);
    // Measured first, then copied at once.
    size_t n = 0;
    // Both bytes of a unit must lie inside the buffer: with a length of 5 at most two units are
    // read and the odd last byte is ignored. Text that fills the field without a terminator ends
    // at the buffer's end.
    while (int(2 * n + 1) < aLength && Load<char16_t>(p + 2 * n) != 0)
        ++n;
    std::u16string text(n, u'\0');
    // A zero length may come with a null buffer, which must not reach memcpy.
    if (n != 0) std::memcpy(text.data(), p, n * 2);
    return Variant(PaddedText(std::move(text), aPadWidth));
}

void VariantFromFieldBuffer(TqmFieldType aType, uint16_t aCodePage, int aUnits, int aPadWidth,
                            const void* aBuffer, int aLength, Variant& aValue)
{
    (void)aUnits;
    // Only the low seven bits select the conversion, so a type with the 0x80 bit set is read like
    // the one without it.
    const TqmFieldType type = TqmFieldType(aType & 0x7F);
    RequireLength(type, aBuffer, aLength);
    const uint8_t* p = static_cast<const uint8_t*>(aBuffer);
    switch (type)
    {
    case qmtBoolean:
        // Any nonzero byte is true, which covers both the 1 written into buffers and the 255
        // written for parameters.
        aValue = Variant(p[0] != 0);
        break;
    case qmtChar:
        // Without a code page the byte becomes the code unit of the same number, so 0xE9 reads as
        // U+00E9.
        if (aCodePage == 0)
            aValue = Variant(char16_t(p[0]));
        else
            aValue = Variant(WideFromBytes(aCodePage, reinterpret_cast<const char*>(p), 1,
                                           u"VariantFromPAnsiChar/MultiByteToWideChar",
                                           u"VariantFromPAnsiChar/MultiByteToWideChar"));
        break;
    case qmtWideChar:
        aValue = Variant(Load<char16_t>(p));
        break;
    case qmtByte:
        aValue = Variant(p[0]);
        break;
    case qmtWord16:
        aValue = Variant(Load<uint16_t>(p));
        break;
    case qmtInt8:
        aValue = Variant(Load<int8_t>(p));
        break;
    case qmtInt16:
        aValue = Variant(Load<int16_t>(p));
        break;
    case qmtInt32:
        aValue = Variant(int(Load<int32_t>(p)));
        break;
    case qmtInt64:
        aValue = Variant(static_cast<long long>(Load<int64_t>(p)));
        break;
    case qmtWord32:
    case qmtAutoInc:
    case qmtRecRev:
    {
        const uint32_t v = Load<uint32_t>(p);
        // Values from 2147483648 up do not fit a 32-bit signed variant and become doubles, which
        // hold each 32-bit number exactly.
        if (v < 2147483648u)
            aValue = Variant(int(v));
        else
            aValue = Variant(double(v));
        break;
    }
    case qmtSingle:
        aValue = Variant(double(Load<float>(p)));
        break;
    case qmtDouble:
        aValue = Variant(Load<double>(p));
        break;
    case qmtExtended:
        aValue = Variant(ExtendedToDouble(p));
        break;
    case qmtCurrency:
    // A BCD field holds the same 64-bit currency value as a currency field, so both are read
    // alike.
    case qmtBCD:
        aValue = Variant::FromCurrency(Load<int64_t>(p));
        break;
    case qmtDate:
        // The stored day number counts from the time stamp's origin; DateDelta moves it to the
        // origin of TDateTime.
        aValue = Variant::FromDate(double(Load<int32_t>(p)) - DateDelta);
        break;
    case qmtTime:
        // Milliseconds since midnight become a fraction of a day: 43200000 gives 0.5, which is
        // noon.
        aValue = Variant::FromDate(double(Load<int32_t>(p)) / MSecsPerDay);
        break;
    case qmtDateTime:
    {
        // Rounded to whole milliseconds and then range-checked, since casting NaN or a huge stored
        // value to int64_t would be undefined.
        const double ms = std::nearbyint(Load<double>(p));
        if (!(ms >= -9223372036854775808.0 && ms < 9223372036854775808.0))
            throw EConvertError(u"Invalid argument to time stamp conversion");
        aValue = Variant::FromDate(TimeStampToDateTime(MSecsToTimeStamp(int64_t(ms))));
        break;
    }
    case qmtBlob:
    case qmtBlobGraphic:
    case qmtByteArray:
        // The whole buffer is the value; zero bytes inside it or at its end are kept.
        aValue = Variant(std::vector<uint8_t>(p, p + aLength));
        break;
    case qmtNullString:
    case qmtBlobMemo:
    {
        // The search is bounded by the field's length, so text that fills the field without a NUL
        // is read whole and never past its end.
        const void* end = std::memchr(p, 0, size_t(aLength));
        const int n = end ? int(static_cast<const uint8_t*>(end) - p) : aLength;
        aValue = Variant(PaddedText(TextFromNullString(aCodePage, p, n), aPadWidth));
        break;
    }
    case qmtShortString:
    {
        if (aLength < 1) AssertionFailed();
        // A length byte larger than the field is limited to what is there: 200 in a 21-byte field
        // reads 20 bytes.
        const int n = std::min<int>(p[0], aLength - 1);
        aValue = Variant(PaddedText(TextFromNullString(aCodePage, p + 1, n), aPadWidth));
        break;
    }
    case qmtWideString:
    case qmtBlobWideMemo:
        aValue = VariantFromWideField(p, aLength, aPadWidth);
        break;
    case qmtGuid:
    {
        uint8_t bytes[16];
        std::memcpy(bytes, p, 16);
        aValue = Variant(GuidToString(GuidFromBytes(bytes)));
        break;
    }
    case qmtFmtBCD:
    {
        TBcd v;
        // Bounded by both sizes, so neither the field nor the local value is overrun.
        std::memcpy(&v, p, std::min<size_t>(size_t(aLength), sizeof(TBcd)));
        BcdToVariant(v, aValue);
        break;
    }
    default:
        AssertionFailed();
    }
}

namespace
{

// The field types whose conversion below reads aSettings.
bool ReadsFormatSettings(TqmFieldType aType)
{
    // Has to match the conversions below that use aSettings: a type missing from this list would
    // be converted with the invariant formats instead of the thread's locale.
    switch (TqmFieldType(aType & 0x7F))
    {
    case qmtSingle:
    case qmtDouble:
    case qmtExtended:
    case qmtDate:
    case qmtTime:
    case qmtDateTime:
    case qmtBCD:
        return true;
    default:
        return false;
    }
}

} // namespace

void VariantToFieldBufferFmt(const FormatSettings& aSettings, TqmFieldType aType, uint16_t aCodePage,
                             int aUnits, int aPadWidth, const Variant& aValue, void* aBuffer, int aLength,
                             bool aTruncate)
{
    const TqmFieldType type = TqmFieldType(aType & 0x7F);
    RequireLength(type, aBuffer, aLength);
    uint8_t* p = static_cast<uint8_t*>(aBuffer);
    const TVarType vt = aValue.VarType();
    switch (type)
    {
    case qmtBoolean:
        if (vt == varFMTBcd)
            p[0] = BcdCompare(aValue.VBcd(), Int64ToBcd(0)) > 0 ? 1 : 0;
        else
            p[0] = aValue.AsBoolean() ? 1 : 0;
        break;
    case qmtChar:
        AnsiCharToBuffer(aValue, aCodePage, p);
        break;
    case qmtWideChar:
        Store(p, WideCharOf(aValue));
        break;
    case qmtByte:
    case qmtWord16:
    case qmtWord32:
    case qmtInt8:
    case qmtInt16:
        // IntegerOf rounds before the range check, so 41.6 is stored in a byte field as 42 and 300
        // raises.
        StoreRangedInteger(type, IntegerOf(aValue), p);
        break;
    case qmtInt32:
        // A 32-bit integer always fits, so it skips the conversion and the range check.
        if (vt == varInteger)
            Store(p, aValue.VInteger());
        else
            StoreRangedInteger(type, IntegerOf(aValue), p);
        break;
    case qmtInt64:
        // No range check follows, because the field takes the full 64-bit range and a floating
        // value beyond it has already raised.
        Store(p, IntegerOf(aValue));
        break;
    case qmtAutoInc:
    case qmtRecRev:
        // Counters: refused rather than wrapped into another counter's value.
        StoreRangedInteger(type, vt == varFMTBcd ? FmtBcdToInt64(aValue.VBcd(), true) : aValue.AsInt64(), p);
        break;
    case qmtSingle:
        Store(p, SingleOf(FloatOf(aValue, aSettings, false)));
        break;
    case qmtDouble:
        Store(p, FloatOf(aValue, aSettings, false));
        break;
    case qmtExtended:
    {
        // The value arrives as a double, so the wider format gains no extra digits.
        const ExtendedBytes e = ToExtended((long double)FloatOf(aValue, aSettings, true));
        std::memcpy(p, e.data(), e.size());
        break;
    }
    case qmtCurrency:
        Store(p, aValue.AsCurrency());
        break;
    case qmtDate:
    {
        const TDateTime d = IsTextVariant(vt) ? StrToDateTime(aValue.AsString(), aSettings) : aValue.AsDate();
        // Only the day number is kept; a time of day in the value is dropped.
        Store(p, StampOf(d).Date);
        break;
    }
    case qmtTime:
    {
        const TDateTime d = vt == varOleStr ? StrToDateTime(aValue.VOleStr(), aSettings) : aValue.AsDate();
        // Only the milliseconds since midnight are kept; the day is dropped.
        Store(p, StampOf(d).Time);
        break;
    }
    case qmtDateTime:
    {
        const TDateTime d =
            vt == varOleStr ? StrToDateTime(aValue.VOleStr(), aSettings) : NonTextTimestamp(aValue, vt);
        Store(p, DateTimeNative(StampOf(d)));
        break;
    }
    case qmtShortString:
        ShortStringToBuffer(aValue, aCodePage, aPadWidth, p, aLength, aTruncate);
        break;
    case qmtNullString:
    case qmtBlobMemo:
        NullStringToBuffer(aValue, aCodePage, aPadWidth, p, aLength, aTruncate);
        break;
    case qmtWideString:
    case qmtBlobWideMemo:
        WideStringToBuffer(aValue, aPadWidth, p, aLength, aTruncate);
        break;
    case qmtByteArray:
        // A shorter array leaves zeros behind it, and a value that is not a byte array leaves the
        // field all zero.
        std::memset(p, 0, size_t(aLength));
        if (vt == varByteArray) RawInto(aValue.VBytes(), p, aLength, aTruncate);
        break;
    case qmtGuid:
    {
        uint8_t bytes[16];
        GuidToBytes(StringToGuid(aValue.AsString()), bytes);
        std::memcpy(p, bytes, 16);
        break;
    }
    case qmtBCD:
        // For BCD fields aPadWidth carries the number of decimals, the argument that
        // VariantToFieldBytesFmt calls aDecimals in the same position. Text is parsed with the
        // given formats first, so its decimal separator is understood.
        if (vt == varFMTBcd)
            Store(p, aValue.AsCurrency());
        else if (IsTextVariant(vt))
            Store(p, VariantToBcdFieldCurrency(Variant(StrToFloat(aValue.AsString(), aSettings)), aUnits,
                                               aPadWidth));
        else
            Store(p, VariantToBcdFieldCurrency(aValue, aUnits, aPadWidth));
        break;
    case qmtFmtBCD:
        VariantToFmtBcdField(aValue, aUnits, aPadWidth, p, aLength);
        break;
    // Plain and graphic blobs end here as well, since they have no conversion in this path.
    default:
        AssertionFailed();
    }
}

void VariantToFieldBuffer(TqmFieldType aType, uint16_t aCodePage, int aUnits, int aPadWidth,
                          const Variant& aValue, void* aBuffer, int aLength)
{
    // The locale's formats (a lock and a search to find) are read only for numbers with decimals,
    // dates and times.
    const FormatSettings& settings =
        ReadsFormatSettings(aType) ? *qmLocaleFormatSettings(GetThreadLocale()) : qmInvariantFormatSettings();
    // Truncation is off, so text that does not fit raises instead of being cut.
    VariantToFieldBufferFmt(settings, aType, aCodePage, aUnits, aPadWidth, aValue, aBuffer, aLength, false);
}

void VariantToFieldBytesFmt(const FormatSettings& aSettings, TqmFieldType aType, uint16_t aCodePage,
                            int aUnits, int aDecimals, const Variant& aValue, std::vector<uint8_t>& aBytes)
{
    // Parameters carry texts in the SQL literal forms and numbers by the platform's rules: nothing
    // here reads the locale's formats.
    (void)aSettings;
    if (aValue.IsNull())
    {
        aBytes.clear();
        return;
    }
    const TqmFieldType type = TqmFieldType(aType & 0x7F);
    const TVarType vt = aValue.VarType();
    // Types without a fixed size start with an empty vector, so their cases must size it before
    // writing; p is useful only for the fixed ones.
    std::vector<uint8_t> out(size_t(FixedSize(type)), 0);
    uint8_t* p = out.data();
    switch (type)
    {
    case qmtBoolean:
        // Written as 255 here and as 1 in the buffer path; reading treats both as true.
        p[0] = aValue.AsBoolean() ? 255 : 0;
        break;
    case qmtChar:
        AnsiCharToBuffer(aValue, aCodePage, p);
        break;
    case qmtWideChar:
        Store(p, WideCharOf(aValue));
        break;
    case qmtByte:
    case qmtWord16:
    case qmtInt8:
    case qmtInt16:
    case qmtInt32:
    case qmtWord32:
    case qmtAutoInc:
    case qmtRecRev:
        // Range-checked like the buffer path: a parameter never reaches a column as its low bytes.
        StoreRangedInteger(type, aValue.AsInt64(), p);
        break;
    case qmtInt64:
        Store(p, VariantToInt64Rounded(aValue));
        break;
    case qmtSingle:
        Store(p, aValue.AsSingle());
        break;
    case qmtDouble:
        Store(p, aValue.AsDouble());
        break;
    case qmtExtended:
    {
        const ExtendedBytes e = ToExtended((long double)aValue.AsDouble());
        std::memcpy(p, e.data(), e.size());
        break;
    }
    case qmtCurrency:
        Store(p, aValue.AsCurrency());
        break;
    case qmtDate:
        Store(p, StampOf(IsTextVariant(vt) ? VariantToSqlDate(aValue) : aValue.AsDate()).Date);
        break;
    case qmtTime:
        Store(p, StampOf(IsTextVariant(vt) ? VariantToSqlTime(aValue) : aValue.AsDate()).Time);
        break;
    case qmtDateTime:
    {
        const TDateTime d = IsTextVariant(vt) ? VariantToSqlTimestamp(aValue) : NonTextTimestamp(aValue, vt);
        Store(p, DateTimeNative(StampOf(d)));
        break;
    }
    case qmtNullString:
    case qmtBlobMemo:
    case qmtShortString:
    {
        const bool shortString = type == qmtShortString;
        std::u16string text = aValue.AsString();
        // For text aDecimals takes the place of the pad width: above 0, trailing blanks are
        // dropped.
        if (aDecimals > 0) TrimAllBlanks(text);
        const char16_t* c1 = shortString ? u"ShortStringToBuffer/WideCharToMultiByte/1"
                                         : u"NullStringToBuffer/WideCharToMultiByte/1";
        const char16_t* c2 = shortString ? u"ShortStringToBuffer/WideCharToMultiByte/2"
                                         : u"NullStringToBuffer/WideCharToMultiByte/2";
        const std::string bytes = BytesFromWide(aCodePage ? uint32_t(aCodePage) : CP_ACP, text, c1, c2);
        if (shortString)
        {
            // The vector grows with the text, so the length byte's limit of 255 is the only width
            // that can be exceeded here.
            if (bytes.size() > 255) RaiseTooWideB(int64_t(bytes.size()), 255);
            out.assign(1, uint8_t(bytes.size()));
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        else
        {
            out.assign(bytes.begin(), bytes.end());
            // The terminator is part of the value, so empty text gives one zero byte and stays
            // distinct from null, which gives none.
            out.push_back(0);
        }
        break;
    }
    case qmtWideString:
    case qmtBlobWideMemo:
    {
        std::u16string text = aValue.AsString();
        if (aDecimals > 0) TrimAllBlanks(text);
        // The two extra zero bytes are the terminator; "ab" gives six bytes.
        out.assign(text.size() * 2 + 2, 0);
        std::memcpy(out.data(), text.data(), text.size() * 2);
        break;
    }
    case qmtByteArray:
        // A value that is not a byte array gives an empty vector, the same result as null.
        if (vt == varByteArray)
            out = aValue.VBytes();
        else
            out.clear();
        break;
    case qmtGuid:
    {
        uint8_t bytes[16];
        GuidToBytes(StringToGuid(aValue.AsString()), bytes);
        std::memcpy(p, bytes, 16);
        break;
    }
    case qmtBCD:
        Store(p, VariantToBcdFieldCurrency(aValue, aUnits, aDecimals));
        break;
    case qmtFmtBCD:
    {
        // Two digits share a byte, rounded up, and two more bytes come on top: 5 digits give 3 + 2
        // = 5 bytes.
        const int n = (aUnits + 1) / 2 + 2;
        // The lower limit of 0 keeps a negative digit count from turning into a huge unsigned
        // size.
        out.assign(size_t(std::max(n, 0)), 0);
        VariantToFmtBcdField(aValue, aUnits, aDecimals, out.data(), n);
        break;
    }
    case qmtBlob:
        return; // left as it was
    default:
        // Emptied before raising, so bytes from an earlier value are not mistaken for this one's.
        aBytes.clear();
        AssertionFailed();
    }
    // The result is handed over only after a complete conversion, so an error raised while
    // converting a value leaves the caller's earlier bytes as they were.
    aBytes = std::move(out);
}

void VariantToFieldBytes(TqmFieldType aType, uint16_t aCodePage, int aUnits, int aDecimals,
                         const Variant& aValue, std::vector<uint8_t>& aBytes)
{
    VariantToFieldBytesFmt(*qmLocaleFormatSettings(GetThreadLocale()), aType, aCodePage, aUnits, aDecimals,
                           aValue, aBytes);
}

std::u16string VariantBytesToString(const Variant& aValue)
{
    const std::vector<uint8_t> bytes = aValue.AsBytes();
    std::u16string s(bytes.size(), u'\0');
    // Each byte becomes the code unit of the same number, without a code page: 0xE9 gives U+00E9.
    // Zero bytes are kept, so the text has as many units as the value has bytes.
    for (size_t i = 0; i < bytes.size(); ++i)
        s[i] = char16_t(bytes[i]);
    return s;
}

} // namespace qm
