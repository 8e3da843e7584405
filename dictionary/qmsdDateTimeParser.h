#pragma once
// Date, time and timestamp texts in the fixed, locale-independent forms of SQL literals:
// YYYY-MM-DD, HH:MM:SS[.mmm] and YYYY-MM-DD HH:MM:SS[.mmm]. A text enclosed in single quotes is
// read without them. Positions are 1-based.

#include "platform/DateTime.h"
#include "platform/Variant.h"

#include <cstdint>
#include <string_view>

namespace qm
{

// The decimal value of the characters at start .. start+count-1; any other character (and any
// position past the end) counts as absent, so no digits give 0. A value beyond the Integer range
// stays at 2147483647 rather than wrapping into a plausible small number.
int32_t DateTimeDigitsValue(std::u16string_view aText, int aStart, int aCount);

// The IsValid forms never raise; the To forms read the same positions without the form check and
// let the platform's EConvertError of an impossible date or time pass; the Variant forms raise a
// plain Exception "Invalid date format %s" (time, date/time) for a text the IsValid form refuses.
bool IsValidSqlDate(std::u16string_view aText);
TDateTime SqlDateToDateTime(std::u16string_view aText);
TDateTime VariantToSqlDate(const Variant& aValue);

bool IsValidSqlTime(std::u16string_view aText);
TDateTime SqlTimeToDateTime(std::u16string_view aText);
TDateTime VariantToSqlTime(const Variant& aValue);

bool IsValidSqlTimestamp(std::u16string_view aText);
TDateTime SqlTimestampToDateTime(std::u16string_view aText);
TDateTime VariantToSqlTimestamp(const Variant& aValue);

} // namespace qm
