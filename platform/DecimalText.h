#pragma once
// Reading a decimal number from text, shared by the floating-point, Currency and packed-decimal
// parsers; not for use outside platform/.

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::decimal
{

// A decimal number as read from text: digits (no leading zeros) × 10^exponent.
struct Number
{
    bool negative = false;
    std::string digits;
    int64_t exponent = 0;
    bool infinity = false;
    bool nan = false;
};

// Reads [blanks][sign]digits[separator digits][E[sign]digits][blanks]; at least one digit before
// the exponent. With allowSpecial, INF and NAN (any case) may follow the sign. Exponent digits stop
// counting once the exponent reaches exponentCap: such values over- or underflow anyway.
// False for any other text (out is then unspecified).
bool Scan(std::u16string_view s, char16_t separator, bool allowSpecial, int64_t exponentCap, Number& out);

} // namespace qm::decimal
