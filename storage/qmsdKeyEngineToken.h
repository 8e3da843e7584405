#pragma once
// The key engines of full-text token indexes. Their keys are not built from a record: the full-text
// engines cut a record's text into tokens and hand each token to InternalBuildKey. Tokens are UTF-16
// code units; one longer than the maximum token size is cut to it, and a cut that would end on a high
// surrogate drops that unit too, so a key never ends inside a surrogate pair. Both engines order a
// token by the locale's comparison with the key's flags, or without a locale by the bytes of its
// little-endian units (on an equal prefix the longer token is greater); an empty token sorts first.
//
// Bit-array token key (key length 4 + 2 × max token size, + 2 per field), little-endian:
//   0                       u16 segment
//   2                       u16 number of code units n
//   4                       the token: n units, the rest 0 (reversed character order in a reverse key,
//                           each surrogate pair kept in order)
//   4 + 2 × max token size  i16 field number (per-field keys only)
// Keys compare by segment (unsigned), token, then field number (signed). The engine shows a key as two
// fields, "Segment" and "Token", and a third, "Field", per field: its MaxFieldCount.
//
// Main-index token key (key length 2 + 2 × max token size, + 4 with locations):
//   0                 u16 number of code units n
//   2                 the token: n units, the rest 0
//   key length - 4    u32 location (with locations only)
// Keys compare by token alone (a partial length compares a prefix of that many units), so the same
// token in two records gives equal keys that the index keeps apart by reference number. The fields are
// "Token" and, with locations, "Location".

#include "storage/qmsdKeyEngineBase.h"

#include "foundation/qmllTypes.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qm
{

class TqmLocaleDescriptor;

inline constexpr char16_t qmTokenKeyTokenFieldName[] = u"Token";
inline constexpr char16_t qmTokenKeyLocationFieldName[] = u"Location";
inline constexpr char16_t qmTokenKeySegmentFieldName[] = u"Segment";
inline constexpr char16_t qmTokenKeyFieldFieldName[] = u"Field";

// The number of units a token keeps in a key of aMaxTokenSize units.
size_t qmTokenKeyLength(const TqmWideString& aToken, int32_t aMaxTokenSize);

// One field of a token key as a field descriptor; owned by its engine, not reference-counted.
class TqmTokenKeyField : public IqmFieldDescriptor
{
  public:
    TqmTokenKeyField(const char16_t* aName, TqmFieldType aType, int32_t aUnits, TqmLocaleDescriptor* aLocale)
        : tkfName(aName), tkfType(aType), tkfUnits(aUnits), tkfLocale(aLocale)
    {
    }
    int32_t _AddRef() override { return -1; }
    int32_t _Release() override { return -1; }
    std::u16string GetName() override { return tkfName; }
    TqmFieldType GetFieldType() override { return tkfType; }
    int32_t GetUnits() override { return tkfUnits; }
    int32_t GetDecPl() override { return 0; }
    TqmLocaleDescriptor* GetLocaleDescriptor() override { return tkfLocale; }
    uint16_t GetCodePage() override { return 0; }

  private:
    const char16_t* tkfName;
    TqmFieldType tkfType;
    int32_t tkfUnits;
    TqmLocaleDescriptor* tkfLocale;
};

// The part both token engines share: the token's place in the key, its comparison and its
// locale-descriptor view for key filters.
class TqmBaseTokenKeyEngine : public TqmBaseKeyEngine
{
    QM_CLASS(TqmBaseTokenKeyEngine)

  public:
    TqmBaseTokenKeyEngine(TqmBaseKeyDescriptor* aDescriptor, int32_t aMaxTokenSize, uint32_t aLocale,
                          uint32_t aFlags, uint32_t aTokenOffset);
    ~TqmBaseTokenKeyEngine() override;

    int32_t MaxTokenSize() const { return btkeMaxTokenSize; }
    uint32_t Locale() const { return btkeLocale; }
    uint32_t Flags() const { return btkeFlags; }
    int32_t FieldsOffset() override { return 0; }
    void ClearKey(PqmByteArray aKey) override;
    bool KeyContainsNulls(const uint8_t*) override { return false; }
    // The unit count stored in a key, never more than the maximum token size.
    uint16_t TokenLength(const uint8_t* aKey) const;
    // The token of a key as text.
    std::u16string TokenText(const uint8_t* aKey) const;

  protected:
    // Writes the token's count and units (reversed by character with aReverse), zeroing the rest.
    void PutToken(uint8_t* aKey, const TqmWideString& aToken, bool aReverse) const;
    // -1, 0 or 1 for two tokens of aLength1 and aLength2 units; an empty token sorts first.
    int32_t CompareTokens(const uint8_t* aKey1, uint32_t aLength1, const uint8_t* aKey2,
                          uint32_t aLength2) const;
    // The token's field facts for a key filter (nil key: no value, the maximum size).
    void TokenForFilter(const uint8_t* aKey, uint16_t& aType, uint16_t& aSize, bool& aIsNull,
                        const void*& aValue) const;
    Variant TokenAsVariant(const uint8_t* aKey) const;

    int32_t btkeMaxTokenSize;
    uint32_t btkeLocale;
    uint32_t btkeFlags;
    uint32_t btkeTokenOffset;
    // Made only when a locale is set.
    TqmLocaleDescriptor* btkeLocaleDescriptor = nullptr;
    TqmTokenKeyField btkeTokenField;
};

class TqmBitArrayTokenKeyEngine : public TqmBaseTokenKeyEngine
{
    QM_CLASS(TqmBitArrayTokenKeyEngine)

  public:
    explicit TqmBitArrayTokenKeyEngine(TqmBaseKeyDescriptor* aDescriptor);
    static TqmBaseKeyEngine* Make(TqmBaseKeyDescriptor* aDescriptor);
    // The descriptor must be a TqmBitArrayTokenKeyDescriptor.
    static void CheckValidFromDescriptor(TqmBaseKeyDescriptor* aDescriptor);

    virtual void InternalBuildKey(uint16_t aSegment, const TqmWideString& aToken, int16_t aField,
                                  PqmByteArray aKey);

    bool PerField() const { return batkePerField; }
    bool Reverse() const { return batkeReverse; }
    int32_t MaxFieldCount() override { return batkePerField ? 3 : 2; }
    int32_t GetKeyFieldOffset(int32_t aIndex) override;
    // Not from a record: 12289 with the pending message "BuildKey is not supported by
    // TqmBitArrayTokenKeyEngine".
    uint32_t BuildKey(const uint8_t* aRecord, PqmByteArray aKey, int64_t aRefNr, bool aIgnoreFilter) override;
    // Field count and partial length play no part.
    int32_t CompareKey(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aFieldCount,
                       int32_t aPartialLen) override;
    using TqmBaseKeyEngine::CompareKey;
    // -1: segment, token (Null when empty) and, per field, the field number as an array; 0 .. 2 one of
    // them.
    Variant KeyAsVariant(const uint8_t* aKey, int32_t aField) override;

    bool GetFieldForFilter(int32_t aField, const char* aName, const void* aData, uint16_t& aType,
                           uint16_t& aSize, bool& aIsNull, const void*& aValue, uint16_t& aCodePage) override;
    int32_t GetFieldFromName(std::u16string_view aName) override;
    void GetFieldDescriptor(int32_t aIndex, TqmIntf<IqmFieldDescriptor>& aField) override;

  private:
    uint16_t Segment(const uint8_t* aKey) const;
    int16_t Field(const uint8_t* aKey) const;

    bool batkePerField;
    bool batkeReverse;
    uint32_t batkeFieldOffset;
    TqmTokenKeyField batkeSegmentField;
    TqmTokenKeyField batkeFieldField;
};

class TqmMainIndexTokenKeyEngine : public TqmBaseTokenKeyEngine
{
    QM_CLASS(TqmMainIndexTokenKeyEngine)

  public:
    explicit TqmMainIndexTokenKeyEngine(TqmBaseKeyDescriptor* aDescriptor);
    static TqmBaseKeyEngine* Make(TqmBaseKeyDescriptor* aDescriptor);
    // The descriptor must be a TqmMainIndexTokenKeyDescriptor.
    static void CheckValidFromDescriptor(TqmBaseKeyDescriptor* aDescriptor);

    virtual void InternalBuildKey(const TqmWideString& aToken, uint32_t aLocation, PqmByteArray aKey);

    bool IncludeLocation() const { return mitkeIncludeLocation; }
    uint32_t Location(const uint8_t* aKey) const;
    int32_t MaxFieldCount() override { return mitkeIncludeLocation ? 2 : 1; }
    int32_t GetKeyFieldOffset(int32_t aIndex) override;
    bool SupportsReindex() override { return false; }
    // Never from a record: always qmKeyExcluded.
    uint32_t BuildKey(const uint8_t* aRecord, PqmByteArray aKey, int64_t aRefNr, bool aIgnoreFilter) override;
    // The tokens only (a partial length compares that many units); the location never.
    int32_t CompareKey(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aFieldCount,
                       int32_t aPartialLen) override;
    using TqmBaseKeyEngine::CompareKey;
    // -1 and 0: the token (Null when empty); 1 with locations: the location.
    Variant KeyAsVariant(const uint8_t* aKey, int32_t aField) override;

    bool GetFieldForFilter(int32_t aField, const char* aName, const void* aData, uint16_t& aType,
                           uint16_t& aSize, bool& aIsNull, const void*& aValue, uint16_t& aCodePage) override;
    int32_t GetFieldFromName(std::u16string_view aName) override;
    void GetFieldDescriptor(int32_t aIndex, TqmIntf<IqmFieldDescriptor>& aField) override;

  private:
    bool mitkeIncludeLocation;
    TqmTokenKeyField mitkeLocationField;
};

// The two engines in the key-engine family (storage start and stop).
void qmRegisterTokenKeyEngines();
void qmUnregisterTokenKeyEngines();

} // namespace qm
