/*
 * Moves text between UTF-16 strings and the 8-bit or wide forms held in record fields. A field
 * descriptor is reduced to a plain type, length and code page, as a source that reads or a target
 * that writes; neither keeps any other state. Conversions measure first and write second, which
 * lets them tell a full buffer from a refused conversion. On the target side, a text that does not
 * fit comes back as an error code, while a refused conversion raises.
 */
#include "conversion/qmsdFieldMapperText.h"

#include "conversion/qmsdFieldMapperBase.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "foundation/qmllUtils.h"
#include "foundation/qmllWideString.h"
#include "platform/CodePages.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace qm
{

namespace
{

const TqmCodePageConverter& Converter()
{
    return qmCodePageConverter();
}

bool IsHighSurrogate(char16_t aUnit)
{
    return aUnit >= 0xD800 && aUnit <= 0xDBFF;
}

int ClampedSize(size_t aSize)
{
    // Conversion lengths are passed as int, so a larger size is capped instead of wrapping to a
    // negative number.
    return aSize > size_t(INT_MAX) ? INT_MAX : int(aSize);
}

} // namespace

uint16_t qmFieldCodePage(TqmFieldDescriptor* aField)
{
    return aField->UsedStorageCodePage();
}

bool qmIsMultiByteCodePage(uint16_t aCodePage)
{
    CPInfo info;
    if (!GetCPInfo(ResolveCodePage(aCodePage), info)) qmRaiseConversionError(u"GetCPInfo");
    return info.MaxCharSize > 1;
}

void qmRaiseConversionError(std::u16string_view aAction)
{
    // The converter does not say why it refused; what it refuses is an argument (a code page it does not
    // know, text it cannot take).
    errno = EINVAL;
    qmRaiseLastOSError(aAction, 0);
}

TqmTextFit qmDecodeText(std::string_view aBytes, uint16_t aCodePage, std::u16string& aText)
{
    aText.clear();
    if (aBytes.empty()) return TqmTextFit::Done;
    const int sourceLength = ClampedSize(aBytes.size());
    // The call with a null buffer only measures. Since empty input has already returned, a result
    // of zero or less can only mean a refusal.
    const int length = Converter().ToWide(aCodePage, aBytes.data(), sourceLength, nullptr, 0);
    if (length <= 0) return TqmTextFit::Failed;
    aText.resize(size_t(length));
    // The second pass must produce exactly the measured count; otherwise the text is cleared so
    // that no partly filled result reaches the caller.
    if (Converter().ToWide(aCodePage, aBytes.data(), sourceLength, aText.data(), length) != length)
    {
        aText.clear();
        return TqmTextFit::Failed;
    }
    return TqmTextFit::Done;
}

std::u16string qmDecodeTextOrRaise(std::string_view aBytes, uint16_t aCodePage, std::u16string_view aAction)
{
    std::u16string text;
    if (qmDecodeText(aBytes, aCodePage, text) != TqmTextFit::Done) qmRaiseConversionError(aAction);
    return text;
}

int qmEncodedLength(std::u16string_view aText, uint16_t aCodePage)
{
    if (aText.empty()) return 0;
    const int length =
        Converter().ToMultiByte(aCodePage, aText.data(), ClampedSize(aText.size()), nullptr, 0);
    // Zero for a non-empty text is folded into -1, so callers can test for a negative length and
    // still read 0 as "empty text".
    return length > 0 ? length : -1;
}

TqmTextFit qmEncodeInto(std::u16string_view aText, uint16_t aCodePage, char* aBuffer, int aCapacity,
                        int& aCount)
{
    aCount = 0;
    if (aText.empty()) return TqmTextFit::Done;
    const int length = qmEncodedLength(aText, aCodePage);
    if (length < 0) return TqmTextFit::Failed;
    // Nothing has been written to aBuffer at this point, and aCount is still 0.
    if (length > aCapacity) return TqmTextFit::NoRoom;
    aCount = Converter().ToMultiByte(aCodePage, aText.data(), int(aText.size()), aBuffer, aCapacity);
    if (aCount != length)
    {
        aCount = 0;
        return TqmTextFit::Failed;
    }
    return TqmTextFit::Done;
}

TqmTextFit qmEncodeLeading(std::u16string_view aText, uint16_t aCodePage, char* aBuffer, int aCapacity,
                           int& aCount)
{
    aCount = 0;
    // A text never takes fewer bytes than units, so no more units than bytes can fit.
    aText = qmLeadingUnits(aText, size_t(std::max(aCapacity, 0)));
    // Measured once for the whole text; if that fits, the search below is skipped.
    const int whole = qmEncodedLength(aText, aCodePage);
    if (whole < 0) return TqmTextFit::Failed;
    size_t fits = aText.size();
    if (whole > aCapacity)
    {
        // The longest part that fits, by halving: a longer part never takes fewer bytes.
        size_t low = 0, high = aText.size();
        // low always holds a length whose encoding fits, starting from 0. For three euro signs in
        // UTF-8 (9 bytes) and a capacity of 4: one unit takes 3 bytes, so low becomes 1; two take
        // 6, so high becomes 2; the loop ends and one unit is written.
        while (high - low > 1)
        {
            const size_t middle = qmLeadingUnits(aText, low + (high - low) / 2).size();
            if (middle <= low)
            {
                high = low + (high - low) / 2;
                continue;
            }
            const int length = qmEncodedLength(aText.substr(0, middle), aCodePage);
            if (length < 0) return TqmTextFit::Failed;
            (length <= aCapacity ? low : high) = middle;
        }
        fits = low;
    }
    return qmEncodeInto(aText.substr(0, fits), aCodePage, aBuffer, aCapacity, aCount);
}

std::u16string_view qmLeadingUnits(std::u16string_view aText, size_t aCount)
{
    if (aCount >= aText.size()) return aText;
    // Example: "A" followed by a surrogate pair is three units. Asked for two, the last kept unit
    // would be the high half, so only "A" is returned.
    if (aCount > 0 && IsHighSurrogate(aText[aCount - 1])) --aCount;
    return aText.substr(0, aCount);
}

std::u16string_view qmTrimTrailingBlanks(std::u16string_view aText)
{
    // Only the space character counts, so tabs stay. A text made up of blanks becomes empty.
    while (!aText.empty() && aText.back() == u' ')
        aText.remove_suffix(1);
    return aText;
}

std::string_view qmTrimTrailingBlanks(std::string_view aText)
{
    while (!aText.empty() && aText.back() == ' ')
        aText.remove_suffix(1);
    return aText;
}

// ---------------------------------------------------------------------------------------------------
// Targets

TqmTextTarget TqmTextTarget::Of(TqmFieldDescriptor* aField)
{
    return {aField->FieldType(), aField->Length(), qmFieldCodePage(aField)};
}

int32_t TqmTextTarget::Capacity() const
{
    // Room for the terminator or length byte is taken off first. A Length of 20 gives 9 units or
    // 19 bytes; an odd 21 also gives 9 units, because the division drops the spare byte.
    int32_t capacity = IsWide() ? Length / 2 - 1 : Length - 1;
    if (Type == qmtShortString) capacity = std::min(capacity, 255);
    return std::max(capacity, 0);
}

int32_t TqmTextTarget::LengthOf(std::u16string_view aText) const
{
    return IsWide() ? ClampedSize(aText.size()) : qmEncodedLength(aText, CodePage);
}

void TqmTextTarget::PutBytes(void* aTarget, const char* aBytes, int32_t aCount) const
{
    auto* target = static_cast<uint8_t*>(aTarget);
    if (Type == qmtShortString)
    {
        // The count is narrowed to one byte, which is why Capacity stops at 255 for this form.
        target[0] = uint8_t(aCount);
        // The count check also covers PutEmpty, which passes a null pointer. Bytes after the
        // stored text keep their old contents.
        if (aCount > 0) std::memmove(target + 1, aBytes, size_t(aCount));
    }
    else
    {
        if (aCount > 0) std::memmove(target, aBytes, size_t(aCount));
        target[aCount] = 0;
    }
}

void TqmTextTarget::PutUnits(void* aTarget, const char16_t* aUnits, int32_t aCount) const
{
    auto* target = static_cast<uint8_t*>(aTarget);
    if (aCount > 0) std::memmove(target, aUnits, size_t(aCount) * 2);
    std::memset(target + size_t(aCount) * 2, 0, 2);
}

void TqmTextTarget::PutEmpty(void* aTarget) const
{
    if (IsWide())
        PutUnits(aTarget, nullptr, 0);
    else
        PutBytes(aTarget, nullptr, 0);
}

uint32_t TqmTextTarget::Store(void* aTarget, std::u16string_view aText, bool aBestFit,
                              std::u16string_view aAction) const
{
    // Trailing blanks are kept on this path, and a refusal leaves the target as it was in both
    // branches.
    if (IsWide()) return StoreUnits(aTarget, aText, aBestFit, false);
    return Encode(aTarget, aText, aBestFit, false, aAction);
}

uint32_t TqmTextTarget::StoreUnits(void* aTarget, std::u16string_view aUnits, bool aBestFit, bool aTrim) const
{
    const size_t capacity = size_t(Capacity());
    // Cutting comes before trimming, so blanks exposed by the cut go too: "ab  cd" with capacity 4
    // becomes "ab  " and then "ab". When checking, nothing is cut, so "ab" with three trailing
    // blanks still fits a capacity of 4 once trimmed.
    if (aBestFit) aUnits = qmLeadingUnits(aUnits, capacity);
    if (aTrim) aUnits = qmTrimTrailingBlanks(aUnits);
    // Reached with too long a text only when checking, as best fit has already cut it to the
    // capacity.
    if (aUnits.size() > capacity) return qmFieldTransformationErrorCode;
    PutUnits(aTarget, aUnits.data(), int32_t(aUnits.size()));
    return qmMappedOk;
}

uint32_t TqmTextTarget::StoreBytes(void* aTarget, std::string_view aBytes, bool aBestFit, bool aTrim) const
{
    const size_t capacity = size_t(Capacity());
    // No conversion happens here and CodePage is not consulted, so the caller must pass bytes
    // already in the field's code page.
    if (aBestFit) aBytes = aBytes.substr(0, capacity);
    if (aTrim) aBytes = qmTrimTrailingBlanks(aBytes);
    if (aBytes.size() > capacity) return qmFieldTransformationErrorCode;
    PutBytes(aTarget, aBytes.data(), int32_t(aBytes.size()));
    return qmMappedOk;
}

uint32_t TqmTextTarget::StoreEncoded(void* aTarget, std::u16string_view aText, bool aBestFit, bool aTrim,
                                     std::u16string_view aAction) const
{
    // The capacity counts bytes but is applied to units here, as a first upper bound. Encode then
    // makes the cut by encoded size.
    if (aBestFit) aText = qmLeadingUnits(aText, size_t(Capacity()));
    if (aTrim) aText = qmTrimTrailingBlanks(aText);
    return Encode(aTarget, aText, aBestFit, true, aAction);
}

uint32_t TqmTextTarget::Encode(void* aTarget, std::u16string_view aText, bool aBestFit, bool aEmptyOnRefusal,
                               std::u16string_view aAction) const
{
    // No character takes more than four bytes, whatever the code page.
    const int room = int(std::min<size_t>(size_t(Capacity()), aText.size() * 4));
    // Encoding goes through this temporary buffer, so the target is still untouched when the
    // conversion raises or is refused.
    std::string bytes(size_t(room), '\0');
    int count = 0;
    const TqmTextFit fit = aBestFit ? qmEncodeLeading(aText, CodePage, bytes.data(), room, count)
                                    : qmEncodeInto(aText, CodePage, bytes.data(), room, count);
    if (fit == TqmTextFit::Failed) qmRaiseConversionError(aAction);
    if (fit == TqmTextFit::NoRoom)
    {
        // Only checking gets here: qmEncodeLeading shortens the text and does not report NoRoom.
        if (aEmptyOnRefusal) PutEmpty(aTarget);
        return qmFieldTransformationErrorCode;
    }
    PutBytes(aTarget, bytes.data(), count);
    return qmMappedOk;
}

// ---------------------------------------------------------------------------------------------------
// Sources

TqmTextSource TqmTextSource::Of(TqmFieldDescriptor* aField)
{
    // A BLOB's text is handed over zero-terminated in a buffer of its own: UTF-16 for a wide memo, 8-bit
    // text in the field's code page for the others.
    if (aField->FieldType() == qmtBlobWideMemo) return {qmtWideString, -1, qmFieldCodePage(aField)};
    // The length of -1 makes Bytes and Units read on until a zero, so the buffer passed to them
    // must be terminated.
    if (qmBlobFieldTypes.Contains(aField->FieldType())) return {qmtNullString, -1, qmFieldCodePage(aField)};
    return {aField->FieldType(), aField->Length(), qmFieldCodePage(aField)};
}

std::string_view TqmTextSource::Bytes(const void* aSource) const
{
    const auto* source = static_cast<const char*>(aSource);
    const size_t room = Length < 0 ? SIZE_MAX : size_t(std::max(Length - 1, 0));
    // The smallest of length byte, field room and 255 wins: a length byte of 200 in a field of
    // Length 20 yields 19 bytes. The cast to uint8_t keeps lengths above 127 from turning
    // negative. The view points into aSource, so it must not outlive that buffer.
    if (Type == qmtShortString)
        return std::string_view(source + 1,
                                std::min<size_t>(uint8_t(source[0]), std::min<size_t>(room, 255)));
    const size_t count = Length < 0 ? std::strlen(source) : strnlen(source, room);
    return std::string_view(source, count);
}

std::u16string TqmTextSource::Units(const void* aSource) const
{
    const auto* source = static_cast<const uint8_t*>(aSource);
    // Same formula as the capacity of a wide target, so whatever a target of equal Length stored
    // can be read back whole.
    const size_t room = Length < 0 ? SIZE_MAX : size_t(std::max(Length / 2 - 1, 0));
    std::u16string units;
    for (size_t i = 0; i < room; ++i)
    {
        char16_t unit;
        std::memcpy(&unit, source + 2 * i, 2);
        // The zero unit ends the text and is not appended; without one, a bounded field ends after
        // room units.
        if (unit == 0) break;
        units += unit;
    }
    return units;
}

std::u16string TqmTextSource::Text(const void* aSource, std::u16string_view aAction) const
{
    // Wide text needs no conversion, so aAction matters only for the 8-bit forms.
    if (Type == qmtWideString) return Units(aSource);
    return qmDecodeTextOrRaise(Bytes(aSource), CodePage, aAction);
}

} // namespace qm
