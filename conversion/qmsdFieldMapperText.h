#pragma once
// Text in record images, as the field mappers read and write it: the stored forms of the text fields,
// code-page conversion into buffers of fixed size (telling a full buffer from a refusal), cutting on
// character boundaries, and the common rule by which a value's text reaches a text field.
//
// Stored forms (fdLength bytes, capacity C):
//   ShortString  length byte, then the bytes          C = fdLength - 1 bytes (at most 255)
//   NullString   the bytes, then a zero byte          C = fdLength - 1 bytes
//   WideString   UTF-16 units, then a zero unit       C = fdLength div 2 - 1 units
// 8-bit text is in the code page of the field's locale; code page 0 (no locale) converts as the system
// ANSI code page. Record images give no alignment, so UTF-16 units are copied, never read in place.
// Source bytes are read within the field: a length byte beyond the capacity or a missing terminator
// (a damaged record) never leads past the field.

#include "dictionary/qmsdTypes.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qm
{

class TqmFieldDescriptor;

// The code page a field stores 8-bit text in: its locale's storage code page, 0 without a locale.
uint16_t qmFieldCodePage(TqmFieldDescriptor* aField);
// True for a code page whose characters may take more than one byte.
bool qmIsMultiByteCodePage(uint16_t aCodePage);

// Raises the operating-system error of a conversion the converter refused, naming aAction
// ("TqmCharMapper.ToNullStringConvertCheck/WideCharToMultiByte").
[[noreturn]] void qmRaiseConversionError(std::u16string_view aAction);

// The outcome of a conversion into a buffer of fixed size.
enum class TqmTextFit
{
    Done,
    NoRoom, // the whole text needs more room than the buffer has
    Failed, // the converter refuses the text or the code page
};

// All of aBytes decoded; an empty text gives an empty result.
TqmTextFit qmDecodeText(std::string_view aBytes, uint16_t aCodePage, std::u16string& aText);
// Decodes aBytes, raising qmRaiseConversionError(aAction) when the converter refuses.
std::u16string qmDecodeTextOrRaise(std::string_view aBytes, uint16_t aCodePage, std::u16string_view aAction);
// All of aText encoded into at most aCapacity bytes; aCount receives the bytes written.
TqmTextFit qmEncodeInto(std::u16string_view aText, uint16_t aCodePage, char* aBuffer, int aCapacity,
                        int& aCount);
// The longest leading part of aText whose encoding fits aCapacity bytes, never half a character: the
// best-fit cut of text into a field. Done (possibly with 0 bytes) or Failed.
TqmTextFit qmEncodeLeading(std::u16string_view aText, uint16_t aCodePage, char* aBuffer, int aCapacity,
                           int& aCount);
// The bytes aText takes in the code page; -1 when the converter refuses.
int qmEncodedLength(std::u16string_view aText, uint16_t aCodePage);
// The first aCount units of aText, one fewer when the last would be the first half of a surrogate pair.
std::u16string_view qmLeadingUnits(std::u16string_view aText, size_t aCount);
// aText without trailing blanks (U+0020, or the byte $20).
std::u16string_view qmTrimTrailingBlanks(std::u16string_view aText);
std::string_view qmTrimTrailingBlanks(std::string_view aText);

// A text field of a record image as a target.
struct TqmTextTarget
{
    TqmFieldType Type = qmtNullString; // qmtShortString, qmtNullString or qmtWideString
    int32_t Length = 0;                // fdLength
    uint16_t CodePage = 0;             // of the 8-bit forms

    static TqmTextTarget Of(TqmFieldDescriptor* aField);
    bool IsWide() const { return Type == qmtWideString; }
    // Bytes (8-bit forms) or UTF-16 units (WideString) the field holds before its terminator.
    int32_t Capacity() const;
    // The room aText takes in this field: its UTF-16 units, or the bytes of its 8-bit form; -1 when it
    // cannot be encoded.
    int32_t LengthOf(std::u16string_view aText) const;

    // Writes aCount bytes (at most Capacity) in the 8-bit form: the length byte or the zero byte.
    void PutBytes(void* aTarget, const char* aBytes, int32_t aCount) const;
    // Writes aCount units (at most Capacity) and the zero unit.
    void PutUnits(void* aTarget, const char16_t* aUnits, int32_t aCount) const;
    void PutEmpty(void* aTarget) const;

    // The common rule for a value's text: best fit stores the leading part that fits (on character
    // boundaries); checking refuses with 10002, leaving the target unwritten, a text longer than the
    // capacity. A conversion the converter refuses raises with aAction.
    uint32_t Store(void* aTarget, std::u16string_view aText, bool aBestFit,
                   std::u16string_view aAction) const;

    // The rules of text copied between text fields. Best fit keeps the leading part that fits, then
    // drops trailing blanks when aTrim is set; checking drops the blanks first and refuses with 10002
    // what then does not fit. Units and bytes are stored as they are (a refusal writes nothing); text
    // encoded into an 8-bit target is cut on character boundaries, and a refusal leaves the empty string.
    uint32_t StoreUnits(void* aTarget, std::u16string_view aUnits, bool aBestFit, bool aTrim) const;
    uint32_t StoreBytes(void* aTarget, std::string_view aBytes, bool aBestFit, bool aTrim) const;
    uint32_t StoreEncoded(void* aTarget, std::u16string_view aText, bool aBestFit, bool aTrim,
                          std::u16string_view aAction) const;

  private:
    // Encodes into the 8-bit form; a text that does not fit is refused, the target left as it was
    // or, with aEmptyOnRefusal, given the empty string.
    uint32_t Encode(void* aTarget, std::u16string_view aText, bool aBestFit, bool aEmptyOnRefusal,
                    std::u16string_view aAction) const;
};

// A text field of a record image as a source. Length -1 reads up to the terminator without a bound
// (text handed over in a buffer of its own rather than a record image).
struct TqmTextSource
{
    TqmFieldType Type = qmtNullString;
    int32_t Length = 0;
    uint16_t CodePage = 0;

    // A BLOB field reads as zero-terminated text without a bound (UTF-16 for a wide memo).
    static TqmTextSource Of(TqmFieldDescriptor* aField);
    // The stored bytes of a ShortString or NullString, without length byte or terminator.
    std::string_view Bytes(const void* aSource) const;
    // The stored units of a WideString, without the terminator.
    std::u16string Units(const void* aSource) const;
    // The value as text: the units, or the bytes decoded with the field's code page (raising with
    // aAction when the converter refuses).
    std::u16string Text(const void* aSource, std::u16string_view aAction) const;
};

} // namespace qm
