#pragma once
// The platform's text formatting: Format with its argument list, float-to-text in the platform's
// general, fixed, number, exponent and currency forms, integer text, and the format settings record.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qm
{

struct FormatSettings
{
    uint8_t CurrencyFormat = 0; // 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $"
    uint8_t NegCurrFormat = 1;  // the platform's 16 negative currency layouts
    char16_t ThousandSeparator = u',';
    char16_t DecimalSeparator = u'.';
    uint8_t CurrencyDecimals = 0;
    char16_t DateSeparator = u'/';
    char16_t TimeSeparator = u':';
    char16_t ListSeparator = u',';
    std::u16string CurrencyString = u"\u00A5";
    std::u16string ShortDateFormat = u"yyyy/mm/dd";
    std::u16string LongDateFormat = u"yyyy'\u5E74'm'\u6708'd'\u65E5'";
    std::u16string TimeAMString = u"\u5348\u524D";
    std::u16string TimePMString = u"\u5348\u5F8C";
    std::u16string ShortTimeFormat = u"h:mm";
    std::u16string LongTimeFormat = u"h:mm:ss";
    std::array<std::u16string, 12> ShortMonthNames;
    std::array<std::u16string, 12> LongMonthNames;
    std::array<std::u16string, 7> ShortDayNames; // Sunday first
    std::array<std::u16string, 7> LongDayNames;
    uint16_t TwoDigitYearCenturyWindow = 50;
};

// The process's format settings (those of the default locale). Mutable, like the platform's globals;
// change it only at start-up.
FormatSettings& DefaultFormatSettings();
// Settings of the invariant locale: '.', ',', "MM/dd/yyyy", English names.
const FormatSettings& InvariantFormatSettings();

// One argument of Format. Integers remember whether they came as 32 or 64 bits, because %x and %u
// show the two's complement of the argument's own width.
class FormatArg
{
  public:
    enum class Kind
    {
        Int32,
        Int64,
        UInt64,
        Float,
        String,
        Char,
        Pointer
    };

    FormatArg(int v) : fKind(Kind::Int32), fInt(v) {}
    FormatArg(unsigned v) : fKind(Kind::Int64), fInt(int64_t(v)) {}
    FormatArg(long v) : fKind(Kind::Int64), fInt(v) {}
    FormatArg(long long v) : fKind(Kind::Int64), fInt(v) {}
    FormatArg(unsigned long v) : fKind(Kind::UInt64), fInt(int64_t(v)) {}
    FormatArg(unsigned long long v) : fKind(Kind::UInt64), fInt(int64_t(v)) {}
    FormatArg(short v) : fKind(Kind::Int32), fInt(v) {}
    FormatArg(unsigned short v) : fKind(Kind::Int32), fInt(v) {}
    FormatArg(signed char v) : fKind(Kind::Int32), fInt(v) {}
    FormatArg(unsigned char v) : fKind(Kind::Int32), fInt(v) {}
    FormatArg(double v) : fKind(Kind::Float), fFloat(v) {}
    FormatArg(float v) : fKind(Kind::Float), fFloat(v) {}
    FormatArg(long double v) : fKind(Kind::Float), fFloat(double(v)) {}
    FormatArg(char16_t v) : fKind(Kind::Char), fInt(v) {}
    FormatArg(std::u16string_view v) : fKind(Kind::String), fString(v) {}
    FormatArg(const std::u16string& v) : fKind(Kind::String), fString(v) {}
    FormatArg(const char16_t* v) : fKind(Kind::String), fString(v ? v : u"") {}
    FormatArg(const void* v) : fKind(Kind::Pointer), fInt(int64_t(reinterpret_cast<uintptr_t>(v))) {}

    Kind GetKind() const { return fKind; }
    int64_t Int() const { return fInt; }
    double Float() const { return fFloat; }
    std::u16string_view String() const { return fString; }

  private:
    Kind fKind;
    int64_t fInt = 0;
    double fFloat = 0;
    std::u16string_view fString;
};

// The platform's Format: %[index:][-][width][.prec]type with types d u e f g n m p s x (any case) and
// "*" for index, width or precision taken from the arguments. A mismatch raises EConvertError
// "Format '%s' invalid or incompatible with argument".
std::u16string Format(std::u16string_view format, std::initializer_list<FormatArg> args);
std::u16string Format(std::u16string_view format, std::initializer_list<FormatArg> args,
                      const FormatSettings& settings);

enum class FloatFormat
{
    General,
    Exponent,
    Fixed,
    Number,
    Currency
};

// The platform's FloatToStrF: precision is the count of significant digits (at most 18), digits the
// exponent's minimum width (Exponent), the places after the separator (Fixed, Number, Currency).
std::u16string FloatToStrF(double value, FloatFormat format, int precision, int digits,
                           const FormatSettings& settings = DefaultFormatSettings());
// General form with 15 significant digits: "0.1", "1E20", "-1.5E-7", "NAN", "INF", "-INF".
std::u16string FloatToStr(double value, const FormatSettings& settings = DefaultFormatSettings());
// Currency (ten-thousandths in an int64) in general form: "1.5", "-0.0001".
std::u16string CurrToStr(int64_t value, const FormatSettings& settings = DefaultFormatSettings());

std::u16string IntToStr(int64_t value);
std::u16string UIntToStr(uint64_t value);
// Upper-case hexadecimal, zero-padded to at least digits.
std::u16string IntToHex(uint64_t value, int digits);

} // namespace qm
