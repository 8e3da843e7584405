/*
 * Packs text tokens into fixed-length keys for full-text indexes, orders them and takes them apart
 * again. The shared base engine stores a token as a 16-bit count of UTF-16 units directly before a
 * zero-padded area of the greatest token size; its token offset tells where that area begins. One
 * derived engine puts a segment number in front and optionally a field number behind, the other
 * optionally a 4-byte location behind. Keys are made by InternalBuildKey from a token in hand,
 * since BuildKey makes none from a record. Reads take the count through TokenLength, which keeps
 * them inside the unit area.
 */
#include "storage/qmsdKeyEngineToken.h"

#include "dictionary/qmsdDataDictionaryFulltext.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "platform/CodePages.h"
#include "platform/Nls.h"

#include <algorithm>
#include <cstring>

namespace qm
{

QM_CLASS_INFO_AS(TqmBaseTokenKeyEngine, TqmBaseKeyEngine::StaticClass(), TqmKeyEngineClassInfo, nullptr,
                 nullptr)
QM_CLASS_INFO_AS(TqmBitArrayTokenKeyEngine, TqmBaseTokenKeyEngine::StaticClass(), TqmKeyEngineClassInfo,
                 &TqmBitArrayTokenKeyEngine::Make, &TqmBitArrayTokenKeyEngine::CheckValidFromDescriptor)
QM_CLASS_INFO_AS(TqmMainIndexTokenKeyEngine, TqmBaseTokenKeyEngine::StaticClass(), TqmKeyEngineClassInfo,
                 &TqmMainIndexTokenKeyEngine::Make, &TqmMainIndexTokenKeyEngine::CheckValidFromDescriptor)

namespace
{

constexpr uint32_t cCapabilityNotSupported = 12289;

// Goes through memcpy because the 16-bit parts of a key need not be aligned.
uint16_t ReadU16(const uint8_t* aAt)
{
    uint16_t value;
    std::memcpy(&value, aAt, sizeof value);
    return value;
}

void WriteU16(uint8_t* aAt, uint16_t aValue)
{
    std::memcpy(aAt, &aValue, sizeof aValue);
}

bool IsHighSurrogate(char16_t aUnit)
{
    return aUnit >= 0xD800 && aUnit <= 0xDBFF;
}

bool IsLowSurrogate(char16_t aUnit)
{
    return aUnit >= 0xDC00 && aUnit <= 0xDFFF;
}

// A null descriptor fails the cast as well and is reported as "nil", so code after this call can
// rely on a descriptor of type D.
template <class D> void RequireDescriptor(TqmBaseKeyDescriptor* aDescriptor, TqmClass aEngine)
{
    if (!dynamic_cast<D*>(aDescriptor))
        throw EqmBaseKeyEngineException(u"%s needs a %s, not a %s",
                                        {aEngine->ClassName(), D::StaticClass()->ClassName(),
                                         aDescriptor ? aDescriptor->ClassName() : std::u16string(u"nil")});
}

// The units of a field name given as 8-bit text by a filter.
int32_t FieldFromFilterName(IqmFieldsSource& aSource, const char* aName, int32_t aField)
{
    // A non-empty name wins over the number. If the source does not know the name, its answer is
    // passed on and aField is not used as a fallback.
    return aName && *aName ? aSource.GetFieldFromName(AnsiToUnicode(aName)) : aField;
}

} // namespace

// The number of units of aToken that a key keeps; a negative limit counts as 0. A cut never leaves
// the first half of a surrogate pair at the end: with a limit of 4 and a pair in units 3 and 4
// (counted from 0), kept starts at 4, unit 3 is a high surrogate, and 3 units remain.
size_t qmTokenKeyLength(const TqmWideString& aToken, int32_t aMaxTokenSize)
{
    const size_t max = size_t(std::max(aMaxTokenSize, 0));
    if (aToken.size() <= max) return aToken.size();
    size_t kept = max;
    if (kept > 0 && IsHighSurrogate(aToken[kept - 1])) --kept;
    return kept;
}

// ---------------------------------------------------------------------------------------------------
// Shared part

TqmBaseTokenKeyEngine::TqmBaseTokenKeyEngine(TqmBaseKeyDescriptor* aDescriptor, int32_t aMaxTokenSize,
                                             uint32_t aLocale, uint32_t aFlags, uint32_t aTokenOffset)
    : TqmBaseKeyEngine(aDescriptor),
      btkeMaxTokenSize(std::clamp(aMaxTokenSize, qmMinTokenSize, qmMaxTokenSize)), btkeLocale(aLocale),
      btkeFlags(aFlags), btkeTokenOffset(aTokenOffset),
      btkeTokenField(qmTokenKeyTokenFieldName, qmtWideString, btkeMaxTokenSize, nullptr)
{
    // Locale 0 means tokens are compared by their bytes, so no locale descriptor is made and the
    // token field keeps the null one from the initialiser.
    if (btkeLocale != 0)
    {
        btkeLocaleDescriptor = qmNew<TqmLocaleDescriptor>(nullptr);
        btkeLocaleDescriptor->SetLocale(btkeLocale);
        btkeLocaleDescriptor->SetFlags(btkeFlags);
        // The token field was set up before the locale descriptor existed, so it is built again to
        // carry it.
        btkeTokenField =
            TqmTokenKeyField(qmTokenKeyTokenFieldName, qmtWideString, btkeMaxTokenSize, btkeLocaleDescriptor);
    }
}

TqmBaseTokenKeyEngine::~TqmBaseTokenKeyEngine()
{
    // The engine made this descriptor itself and owns it; it stays null when the locale is 0.
    qmFreeAndNil(btkeLocaleDescriptor);
}

void TqmBaseTokenKeyEngine::ClearKey(PqmByteArray aKey)
{
    std::memset(aKey, 0, bkeKeyLength);
}

// The count lies in the two bytes right before the units, so btkeTokenOffset must be at least 2.
uint16_t TqmBaseTokenKeyEngine::TokenLength(const uint8_t* aKey) const
{
    // A key read from a damaged block may claim more units than it holds.
    return uint16_t(std::min<uint32_t>(ReadU16(aKey + btkeTokenOffset - 2), uint32_t(btkeMaxTokenSize)));
}

std::u16string TqmBaseTokenKeyEngine::TokenText(const uint8_t* aKey) const
{
    std::u16string text(TokenLength(aKey), u'\0');
    std::memcpy(text.data(), aKey + btkeTokenOffset, text.size() * 2);
    return text;
}

// Writes the count and the units of aToken, cut to the greatest token size. The cut comes before
// any reversal, so a reversed key holds the start of a long token turned round, not its end.
void TqmBaseTokenKeyEngine::PutToken(uint8_t* aKey, const TqmWideString& aToken, bool aReverse) const
{
    const size_t length = qmTokenKeyLength(aToken, btkeMaxTokenSize);
    WriteU16(aKey + btkeTokenOffset - 2, uint16_t(length));
    uint8_t* units = aKey + btkeTokenOffset;
    // Clears the whole area first, so nothing of a longer token stays behind in a reused buffer
    // and equal tokens give equal bytes.
    std::memset(units, 0, size_t(btkeMaxTokenSize) * 2);
    if (length == 0) return;
    if (!aReverse)
    {
        std::memcpy(units, aToken.data(), length * 2);
        return;
    }
    // Characters in reverse order; a surrogate pair moves as one and keeps its halves in order.
    size_t to = length;
    // Reads forwards and fills from the end. For the units a, H, L, where H and L are a surrogate
    // pair, a goes to place 2, then the pair goes to places 0 and 1, which gives H, L, a.
    for (size_t from = 0; from < length;)
    {
        // The test against length, not the token's size, keeps the loop from taking a unit that
        // was cut off.
        const size_t width =
            from + 1 < length && IsHighSurrogate(aToken[from]) && IsLowSurrogate(aToken[from + 1]) ? 2 : 1;
        to -= width;
        std::memcpy(units + to * 2, aToken.data() + from, width * 2);
        from += width;
    }
}

// Orders two tokens by their first aLength1 and aLength2 units; the caller may pass less than the
// stored counts to compare prefixes. An empty token sorts before a non-empty one and equals
// another empty one, decided before the locale or the bytes come into play.
int32_t TqmBaseTokenKeyEngine::CompareTokens(const uint8_t* aKey1, uint32_t aLength1, const uint8_t* aKey2,
                                             uint32_t aLength2) const
{
    if (aLength1 == 0) return aLength2 > 0 ? -1 : 0;
    if (aLength2 == 0) return 1;
    const uint8_t* units1 = aKey1 + btkeTokenOffset;
    const uint8_t* units2 = aKey2 + btkeTokenOffset;
    if (btkeLocale != 0)
    {
        // The units may sit unaligned in the key.
        std::u16string text1(aLength1, u'\0'), text2(aLength2, u'\0');
        std::memcpy(text1.data(), units1, aLength1 * 2);
        std::memcpy(text2.data(), units2, aLength2 * 2);
        // CompareStringW answers 1, 2 or 3 for less, equal and greater; taking off CSTR_EQUAL,
        // which is 2, turns that into -1, 0 or 1.
        return CompareStringW(btkeLocale, btkeFlags, text1.data(), int(aLength1), text2.data(),
                              int(aLength2)) -
               CSTR_EQUAL;
    }
    // This is the order of the stored bytes, not of the unit values. With little-endian units,
    // 0x0100 is stored as 00 01 and 0x0041 as 41 00, so 0x0100 sorts first. Changing it would put
    // existing sorted keys out of order.
    const int bytes = std::memcmp(units1, units2, std::min(aLength1, aLength2) * 2);
    if (bytes != 0) return bytes < 0 ? -1 : 1;
    // One token is a prefix of the other here, and the shorter one sorts first.
    return aLength1 == aLength2 ? 0 : (aLength1 < aLength2 ? -1 : 1);
}

// Describes the token to a filter. The size is in units: the token's own length when a key is
// given, else the greatest token size. An empty token counts as null. The value points into the
// key, so it is valid only as long as the key's buffer.
void TqmBaseTokenKeyEngine::TokenForFilter(const uint8_t* aKey, uint16_t& aType, uint16_t& aSize,
                                           bool& aIsNull, const void*& aValue) const
{
    aType = qmtWideString;
    aSize = aKey ? TokenLength(aKey) : uint16_t(btkeMaxTokenSize);
    aIsNull = !aKey || TokenLength(aKey) == 0;
    aValue = aIsNull ? nullptr : aKey + btkeTokenOffset;
}

// An empty token reads as null here too, in step with TokenForFilter.
Variant TqmBaseTokenKeyEngine::TokenAsVariant(const uint8_t* aKey) const
{
    if (TokenLength(aKey) == 0) return Variant::Null();
    return Variant(TokenText(aKey));
}

// ---------------------------------------------------------------------------------------------------
// Bit-array token keys

namespace
{

// Checks the type before the cast. The constructor calls this while it works out the base class
// arguments, so a wrong descriptor throws before any part of the engine is built.
TqmBitArrayTokenKeyDescriptor& BitArrayDescriptor(TqmBaseKeyDescriptor* aDescriptor)
{
    RequireDescriptor<TqmBitArrayTokenKeyDescriptor>(aDescriptor, TqmBitArrayTokenKeyEngine::StaticClass());
    return *static_cast<TqmBitArrayTokenKeyDescriptor*>(aDescriptor);
}

// Two bytes of segment number and two bytes of token count come before the units.
constexpr uint32_t cBitArrayTokenOffset = 4;

} // namespace

TqmBitArrayTokenKeyEngine::TqmBitArrayTokenKeyEngine(TqmBaseKeyDescriptor* aDescriptor)
    : TqmBaseTokenKeyEngine(aDescriptor, BitArrayDescriptor(aDescriptor).MaxTokenSize(),
                            BitArrayDescriptor(aDescriptor).Locale(), BitArrayDescriptor(aDescriptor).Flags(),
                            cBitArrayTokenOffset),
      batkePerField(BitArrayDescriptor(aDescriptor).PerFieldIndex()),
      batkeReverse(BitArrayDescriptor(aDescriptor).Reverse()),
      batkeFieldOffset(cBitArrayTokenOffset + uint32_t(btkeMaxTokenSize) * 2),
      batkeSegmentField(qmTokenKeySegmentFieldName, qmtWord16, 0, nullptr),
      batkeFieldField(qmTokenKeyFieldFieldName, qmtInt16, 0, nullptr)
{
    // Relies on the token size as clamped by the base class, not on the descriptor's raw value.
    // With a size of 32 the field number would start at 4 + 64 = 68, and the key would be 70 bytes
    // long with it or 68 without.
    const uint32_t length = batkeFieldOffset + (batkePerField ? 2 : 0);
    if (bkeKeyLength != length)
    {
        // The pool hands out keys of one length, so it has to be replaced along with the length.
        bkeKeyLength = length;
        bkeMemoryPool = qmGetPool(length);
    }
}

TqmBaseKeyEngine* TqmBitArrayTokenKeyEngine::Make(TqmBaseKeyDescriptor* aDescriptor)
{
    return qmNew<TqmBitArrayTokenKeyEngine>(aDescriptor);
}

void TqmBitArrayTokenKeyEngine::CheckValidFromDescriptor(TqmBaseKeyDescriptor* aDescriptor)
{
    // Called only for its exception; the returned reference is not needed.
    BitArrayDescriptor(aDescriptor);
}

// Fills all parts of the key. aField is dropped when the index is not kept per field, and a
// negative one keeps its bits through the unsigned cast, so Field reads it back unchanged.
void TqmBitArrayTokenKeyEngine::InternalBuildKey(uint16_t aSegment, const TqmWideString& aToken,
                                                 int16_t aField, PqmByteArray aKey)
{
    WriteU16(aKey, aSegment);
    PutToken(aKey, aToken, batkeReverse);
    if (batkePerField) WriteU16(aKey + batkeFieldOffset, uint16_t(aField));
}

uint16_t TqmBitArrayTokenKeyEngine::Segment(const uint8_t* aKey) const
{
    return ReadU16(aKey);
}

// Call this only when batkePerField is set. Otherwise batkeFieldOffset equals the key length and
// the read would run past the key.
int16_t TqmBitArrayTokenKeyEngine::Field(const uint8_t* aKey) const
{
    return int16_t(ReadU16(aKey + batkeFieldOffset));
}

int32_t TqmBitArrayTokenKeyEngine::GetKeyFieldOffset(int32_t aIndex)
{
    switch (aIndex)
    {
    case 0:
        return 0;
    case 1:
        // This is the place of the first unit; the token's count lies two bytes earlier.
        return int32_t(cBitArrayTokenOffset);
    case 2:
        return batkePerField ? int32_t(batkeFieldOffset) : -1;
    default:
        return -1;
    }
}

// A record alone gives neither segment nor token, so the call sets an error message and returns
// its code, leaving the key buffer untouched.
uint32_t TqmBitArrayTokenKeyEngine::BuildKey(const uint8_t*, PqmByteArray, int64_t, bool)
{
    return EqmBaseException::qmSetMessage(cCapabilityNotSupported, u"BuildKey is not supported by %s",
                                          {ClassName()});
}

// Compares segment, then token, then the signed field number where the key has one. The field
// count and partial length are ignored, so the comparison always covers the whole key.
int32_t TqmBitArrayTokenKeyEngine::CompareKey(const uint8_t* aKey1, const uint8_t* aKey2, int32_t, int32_t)
{
    const uint16_t segment1 = Segment(aKey1), segment2 = Segment(aKey2);
    if (segment1 != segment2) return segment1 < segment2 ? -1 : 1;
    if (int32_t tokens = CompareTokens(aKey1, TokenLength(aKey1), aKey2, TokenLength(aKey2))) return tokens;
    if (!batkePerField) return 0;
    const int16_t field1 = Field(aKey1), field2 = Field(aKey2);
    return field1 == field2 ? 0 : (field1 < field2 ? -1 : 1);
}

Variant TqmBitArrayTokenKeyEngine::KeyAsVariant(const uint8_t* aKey, int32_t aField)
{
    switch (aField)
    {
    // The whole key becomes an array of two values, or three when it carries a field number.
    case -1:
    {
        std::vector<Variant> values{Variant(Segment(aKey)), TokenAsVariant(aKey)};
        if (batkePerField) values.push_back(Variant(Field(aKey)));
        return Variant::FromArray(std::move(values));
    }
    case 0:
        return Variant(Segment(aKey));
    case 1:
        return TokenAsVariant(aKey);
    case 2:
        if (batkePerField) return Variant(Field(aKey));
        break;
    default:
        break;
    }
    // Field 2 of a key without a field number ends up here as well, like any unknown index.
    RaiseFieldOutOfRange(aField);
}

bool TqmBitArrayTokenKeyEngine::GetFieldForFilter(int32_t aField, const char* aName, const void* aData,
                                                  uint16_t& aType, uint16_t& aSize, bool& aIsNull,
                                                  const void*& aValue, uint16_t& aCodePage)
{
    aField = FieldFromFilterName(*this, aName, aField);
    const auto* key = static_cast<const uint8_t*>(aData);
    switch (aField)
    {
    case 0:
    case 2:
        if (aField == 2 && !batkePerField) return false;
        aType = aField == 0 ? qmtWord16 : qmtInt16;
        aSize = 2;
        // Without a key the caller still learns type and size, and gets a null value.
        aIsNull = !key;
        aValue = key ? key + GetKeyFieldOffset(aField) : nullptr;
        break;
    case 1:
        TokenForFilter(key, aType, aSize, aIsNull, aValue);
        break;
    default:
        return false;
    }
    aCodePage = 0;
    return true;
}

int32_t TqmBitArrayTokenKeyEngine::GetFieldFromName(std::u16string_view aName)
{
    const std::u16string name = CharLower(aName);
    if (name == u"segment") return 0;
    if (name == u"token") return 1;
    // The name is known only when the key has the part, in line with GetKeyFieldOffset and
    // GetFieldDescriptor.
    if (name == u"field" && batkePerField) return 2;
    return -1;
}

void TqmBitArrayTokenKeyEngine::GetFieldDescriptor(int32_t aIndex, TqmIntf<IqmFieldDescriptor>& aField)
{
    switch (aIndex)
    {
    case 0:
        // The descriptors are members of the engine, so what is handed out here must not be used
        // after the engine is gone.
        aField = TqmIntf<IqmFieldDescriptor>(&batkeSegmentField);
        break;
    case 1:
        aField = TqmIntf<IqmFieldDescriptor>(&btkeTokenField);
        break;
    case 2:
        aField = batkePerField ? TqmIntf<IqmFieldDescriptor>(&batkeFieldField) : nullptr;
        break;
    default:
        aField = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------------
// Main-index token keys

namespace
{

TqmMainIndexTokenKeyDescriptor& MainIndexDescriptor(TqmBaseKeyDescriptor* aDescriptor)
{
    RequireDescriptor<TqmMainIndexTokenKeyDescriptor>(aDescriptor, TqmMainIndexTokenKeyEngine::StaticClass());
    return *static_cast<TqmMainIndexTokenKeyDescriptor*>(aDescriptor);
}

// Only the token's count comes before the units.
constexpr uint32_t cMainIndexTokenOffset = 2;

} // namespace

TqmMainIndexTokenKeyEngine::TqmMainIndexTokenKeyEngine(TqmBaseKeyDescriptor* aDescriptor)
    : TqmBaseTokenKeyEngine(aDescriptor, MainIndexDescriptor(aDescriptor).MaxTokenSize(),
                            MainIndexDescriptor(aDescriptor).Locale(),
                            MainIndexDescriptor(aDescriptor).Flags(), cMainIndexTokenOffset),
      mitkeIncludeLocation(MainIndexDescriptor(aDescriptor).IncludeLocation()),
      mitkeLocationField(qmTokenKeyLocationFieldName, qmtAutoInc, 4, nullptr)
{
    // With a token size of 32 this gives 2 + 64 = 66 bytes, or 70 with a location.
    const uint32_t length =
        cMainIndexTokenOffset + uint32_t(btkeMaxTokenSize) * 2 + (mitkeIncludeLocation ? 4 : 0);
    if (bkeKeyLength != length)
    {
        bkeKeyLength = length;
        bkeMemoryPool = qmGetPool(length);
    }
}

TqmBaseKeyEngine* TqmMainIndexTokenKeyEngine::Make(TqmBaseKeyDescriptor* aDescriptor)
{
    return qmNew<TqmMainIndexTokenKeyEngine>(aDescriptor);
}

void TqmMainIndexTokenKeyEngine::CheckValidFromDescriptor(TqmBaseKeyDescriptor* aDescriptor)
{
    MainIndexDescriptor(aDescriptor);
}

void TqmMainIndexTokenKeyEngine::InternalBuildKey(const TqmWideString& aToken, uint32_t aLocation,
                                                  PqmByteArray aKey)
{
    PutToken(aKey, aToken, false);
    // The location takes the last four bytes. Location, GetKeyFieldOffset and GetFieldForFilter
    // find it by the same distance from the key's end, so nothing may be added behind it without
    // changing them all.
    if (mitkeIncludeLocation) std::memcpy(aKey + bkeKeyLength - 4, &aLocation, 4);
}

// Gives 0 when keys carry no location, which a caller cannot tell from a stored 0.
uint32_t TqmMainIndexTokenKeyEngine::Location(const uint8_t* aKey) const
{
    uint32_t location = 0;
    if (mitkeIncludeLocation) std::memcpy(&location, aKey + bkeKeyLength - 4, 4);
    return location;
}

int32_t TqmMainIndexTokenKeyEngine::GetKeyFieldOffset(int32_t aIndex)
{
    if (aIndex == 0) return 0;
    if (aIndex == 1 && mitkeIncludeLocation) return int32_t(bkeKeyLength) - 4;
    return -1;
}

uint32_t TqmMainIndexTokenKeyEngine::BuildKey(const uint8_t*, PqmByteArray, int64_t, bool)
{
    // Reports each record as excluded instead of failing, so no key comes from a record and aKey
    // is left alone.
    return qmKeyExcluded;
}

// Only the token decides: keys with the same token but different locations compare as equal. A
// positive aPartialLen limits both sides to that many units, so with 3 "data" and "date" both
// shrink to "dat" and the result is 0. Zero or less compares whole tokens.
int32_t TqmMainIndexTokenKeyEngine::CompareKey(const uint8_t* aKey1, const uint8_t* aKey2, int32_t,
                                               int32_t aPartialLen)
{
    uint32_t length1 = TokenLength(aKey1), length2 = TokenLength(aKey2);
    if (aPartialLen > 0)
    {
        // Taking the minimum leaves a token shorter than the prefix at its own length, so it still
        // sorts before longer ones that begin with it.
        length1 = std::min(length1, uint32_t(aPartialLen));
        length2 = std::min(length2, uint32_t(aPartialLen));
    }
    return CompareTokens(aKey1, length1, aKey2, length2);
}

Variant TqmMainIndexTokenKeyEngine::KeyAsVariant(const uint8_t* aKey, int32_t aField)
{
    // Both -1 and 0 pass and give the token alone; the location is returned only when asked for as
    // field 1.
    if (aField < -1 || aField >= MaxFieldCount()) RaiseFieldOutOfRange(aField);
    if (aField == 1) return Variant(unsigned(Location(aKey)));
    return TokenAsVariant(aKey);
}

bool TqmMainIndexTokenKeyEngine::GetFieldForFilter(int32_t aField, const char* aName, const void* aData,
                                                   uint16_t& aType, uint16_t& aSize, bool& aIsNull,
                                                   const void*& aValue, uint16_t& aCodePage)
{
    aField = FieldFromFilterName(*this, aName, aField);
    const auto* key = static_cast<const uint8_t*>(aData);
    if (aField == 0)
        TokenForFilter(key, aType, aSize, aIsNull, aValue);
    else if (aField == 1 && mitkeIncludeLocation)
    {
        aType = qmtAutoInc;
        aSize = 4;
        aIsNull = !key;
        // Points straight into the key, possibly unaligned, and holds only while the key's buffer
        // does.
        aValue = key ? key + bkeKeyLength - 4 : nullptr;
    }
    else
        return false;
    aCodePage = 0;
    return true;
}

int32_t TqmMainIndexTokenKeyEngine::GetFieldFromName(std::u16string_view aName)
{
    const std::u16string name = CharLower(aName);
    if (name == u"token") return 0;
    // Without a stored location the name is unknown, so a filter that uses it is refused in
    // GetFieldForFilter.
    if (name == u"location" && mitkeIncludeLocation) return 1;
    return -1;
}

void TqmMainIndexTokenKeyEngine::GetFieldDescriptor(int32_t aIndex, TqmIntf<IqmFieldDescriptor>& aField)
{
    if (aIndex == 0)
        aField = TqmIntf<IqmFieldDescriptor>(&btkeTokenField);
    else if (aIndex == 1 && mitkeIncludeLocation)
        aField = TqmIntf<IqmFieldDescriptor>(&mitkeLocationField);
    else
        aField = nullptr;
}

void qmRegisterTokenKeyEngines()
{
    TqmBaseRegisterableEngine::RegisterEngine(TqmBitArrayTokenKeyEngine::StaticClass());
    TqmBaseRegisterableEngine::RegisterEngine(TqmMainIndexTokenKeyEngine::StaticClass());
}

void qmUnregisterTokenKeyEngines()
{
    // Takes the engines out in the reverse order of their registration.
    TqmBaseRegisterableEngine::UnregisterEngine(TqmMainIndexTokenKeyEngine::StaticClass());
    TqmBaseRegisterableEngine::UnregisterEngine(TqmBitArrayTokenKeyEngine::StaticClass());
}

} // namespace qm
