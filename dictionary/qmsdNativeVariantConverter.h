#pragma once
// Native field values and variants: the bytes a field of each storage type occupies in a record
// image, key, default value or bound, converted to and from the platform's variants, with code pages
// for 8-bit text, width, range, date and decimal checks.
//
// Shared parameters: the field type; the code page of 8-bit text (0: the engine's default code page);
// the units (precision of the decimal types); the decimals, which for the string types are the pad
// width (a positive value keeps text blank-padded to that many characters); the buffer and its length
// in bytes; when writing, the truncate flag and the format settings for texts.
//
// Failures of user values raise plain exceptions without an engine code (range, width, timestamp,
// Extended texts), EqmBaseException for a Char value that is not one character, EqmBcdOverflow (9985)
// for decimals, the platform's conversion errors for texts; an unsupported type raises
// EAssertionFailed.

#include "dictionary/qmsdTypes.h"
#include "platform/Format.h"
#include "platform/Variant.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm
{

// The variant of a native value. A text is read up to its terminator, never beyond the length.
void VariantFromFieldBuffer(TqmFieldType aType, uint16_t aCodePage, int aUnits, int aPadWidth,
                            const void* aBuffer, int aLength, Variant& aValue);
// VariantFromFieldBuffer of a WideString field, returned: a reader of text columns builds the value
// once, in place, without the general conversion's temporary and assignment.
Variant VariantFromWideField(const void* aBuffer, int aLength, int aPadWidth);

// Writes the native form of a non-null value. The buffer is written only within its length; the
// string and byte-array types zero-fill it first.
void VariantToFieldBufferFmt(const FormatSettings& aSettings, TqmFieldType aType, uint16_t aCodePage,
                             int aUnits, int aPadWidth, const Variant& aValue, void* aBuffer, int aLength,
                             bool aTruncate);
// The format settings of the calling thread's locale, no truncation.
void VariantToFieldBuffer(TqmFieldType aType, uint16_t aCodePage, int aUnits, int aPadWidth,
                          const Variant& aValue, void* aBuffer, int aLength);

// The native form as a new byte array, as statement parameters carry it. Null gives an empty array;
// dates, times and timestamps are read from text in the SQL literal forms.
void VariantToFieldBytesFmt(const FormatSettings& aSettings, TqmFieldType aType, uint16_t aCodePage,
                            int aUnits, int aDecimals, const Variant& aValue, std::vector<uint8_t>& aBytes);
void VariantToFieldBytes(TqmFieldType aType, uint16_t aCodePage, int aUnits, int aDecimals,
                         const Variant& aValue, std::vector<uint8_t>& aBytes);

// One character per byte, the byte value as its code.
std::u16string VariantBytesToString(const Variant& aValue);

// True when the value lies in the type's range; otherwise, with aRaise, a plain Exception
// "Value out of range for the target column type: %d".
bool CheckRangeByte(bool aRaise, int64_t aValue);
bool CheckRangeWord16(bool aRaise, int64_t aValue);
bool CheckRangeWord32(bool aRaise, int64_t aValue);
bool CheckRangeInt8(bool aRaise, int64_t aValue);
bool CheckRangeInt16(bool aRaise, int64_t aValue);
bool CheckRangeInt32(bool aRaise, int64_t aValue);

// Single, Double and Date rounded to the nearest (ties to even), Currency in whole units (rounded),
// Int64 as it is, anything else by the platform's conversion. A float beyond the Int64 range raises
// EVariantOverflowError.
int64_t VariantToInt64Rounded(const Variant& aValue);

} // namespace qm
