#pragma once
// Exact decimal numbers for the model tests that compare stored numbers: values scaled by a million in
// 128 bits, and their shortest decimal text.

#include <string>

namespace qm::sqltest::millionths
{

using i128 = __int128;

// The model's unit: a millionth.
constexpr int cPlaces = 6;
constexpr i128 cOne = 1000000;

inline i128 Pow10(int aExponent)
{
    i128 value = 1;
    while (aExponent-- > 0)
        value *= 10;
    return value;
}

// A scaled value as a decimal literal with no more places than it needs.
inline std::u16string DecimalText(i128 aValue)
{
    const bool negative = aValue < 0;
    i128 magnitude = negative ? -aValue : aValue;
    std::string whole;
    for (i128 w = magnitude / cOne; whole.empty() || w > 0; w /= 10)
        whole.insert(whole.begin(), char('0' + int(w % 10)));
    std::string fraction;
    i128 f = magnitude % cOne;
    for (int i = 0; i < cPlaces; ++i)
    {
        fraction.insert(fraction.begin(), char('0' + int(f % 10)));
        f /= 10;
    }
    while (!fraction.empty() && fraction.back() == '0')
        fraction.pop_back();
    std::string text = (negative ? "-" : "") + whole + (fraction.empty() ? "" : "." + fraction);
    return std::u16string(text.begin(), text.end());
}

} // namespace qm::sqltest::millionths
