/*
 * Reads a number from UTF-16 text in one left-to-right pass: it trims blanks, takes the sign, then
 * the digits, then the exponent. Digits are gathered as text with no rounding, and scaling is left
 * to the caller. Anything left over at the end fails the scan.
 */
#include "platform/DecimalText.h"

#include "platform/AsciiText.h"

namespace qm::decimal
{

bool Scan(std::u16string_view s, char16_t separator, bool allowSpecial, int64_t exponentCap, Number& out)
{
    size_t i = 0, end = s.size();
    while (i < end && s[i] == u' ')
        ++i;
    while (end > i && s[end - 1] == u' ')
        --end;
    if (i < end && (s[i] == u'+' || s[i] == u'-')) out.negative = s[i++] == u'-';
    if (allowSpecial)
    {
        std::u16string_view rest = s.substr(i, end - i);
        if (ascii::SameText(rest, u"INF")) return out.infinity = true;
        if (ascii::SameText(rest, u"NAN")) return out.nan = true;
    }
    bool any = false;
    int64_t fraction = 0;
    auto digit = [&](char16_t c)
    {
        // Leading zeros are dropped but still count as digits read, so "0" succeeds with digits
        // empty.
        if (c != u'0' || !out.digits.empty()) out.digits += char(c);
        any = true;
    };
    while (i < end && s[i] >= u'0' && s[i] <= u'9')
        digit(s[i++]);
    if (i < end && s[i] == separator)
    {
        ++i;
        while (i < end && s[i] >= u'0' && s[i] <= u'9')
        {
            digit(s[i++]);
            ++fraction;
        }
    }
    if (!any) return false;
    int64_t exponent = 0;
    if (i < end && (s[i] == u'E' || s[i] == u'e'))
    {
        ++i;
        bool negExp = false;
        if (i < end && (s[i] == u'+' || s[i] == u'-')) negExp = s[i++] == u'-';
        if (i >= end || s[i] < u'0' || s[i] > u'9') return false;
        while (i < end && s[i] >= u'0' && s[i] <= u'9')
        {
            // Tested before the digit is added, so the result can pass the cap: with a cap of
            // 5000, E49999 gives 49999.
            if (exponent < exponentCap) exponent = exponent * 10 + (s[i] - u'0');
            ++i;
        }
        if (negExp) exponent = -exponent;
    }
    if (i != end) return false;
    // "1.50E3" gives digits 150 and fraction 2, so the exponent is 3 - 2 = 1.
    out.exponent = exponent - fraction;
    return true;
}

} // namespace qm::decimal
