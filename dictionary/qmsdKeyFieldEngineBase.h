#pragma once
// Key-field engines: how one field of a composite key is copied from a record image into the key and
// how two key parts (or two record fields) are ordered. The routine for a field's type, direction and
// collation is chosen once, at construction; afterwards every call is one indirect call.

#include "dictionary/qmsdFieldsSource.h"
#include "dictionary/qmsdDictionaryItem.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdTypes.h"
#include "platform/Variant.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmCompositeKeyFieldEngineException, EqmBaseDictionaryException)

inline constexpr uint32_t qmKeyFieldEngineNotRegisteredErrorCode = 15503;
inline constexpr uint32_t qmKeyFieldTypeNotSupportedErrorCode = 12289;

// Partial lengths that stand for the text length of the first or the second key.
inline constexpr int32_t qmPartialLenKey1 = 2147483646;
inline constexpr int32_t qmPartialLenKey2 = 2147483645;

// Compare flags the engine passes to the locale comparison.
inline constexpr uint32_t qmCmpIgnoreCase = 0x1;
inline constexpr uint32_t qmCmpIgnoreNonSpace = 0x2;
inline constexpr uint32_t qmCmpIgnoreSymbols = 0x4;
inline constexpr uint32_t qmCmpStringSort = 0x1000;
inline constexpr uint32_t qmCmpIgnoreKanaType = 0x10000;
inline constexpr uint32_t qmCmpIgnoreWidth = 0x20000;

// What an engine reads from its key field descriptor and that descriptor's field and locale, resolved.
struct TqmKeyFieldFacts
{
    std::u16string FieldName;
    TqmFieldType FieldType = qmtInt32;
    int32_t FieldDecPl = 0;
    int32_t FieldLength = 4; // stored bytes in the record image
    int32_t FieldOffset = 0;
    int32_t FieldNumber = 0;
    int32_t FieldUnits = 0; // the field's units (characters of text fields)
    int32_t KeyChars = 0;   // the key field's KeyChars
    int32_t KeyLength = 4;  // the key field's KeyLength
    bool Ascend = true;
    TqmNullBehaviour NullBehaviour = nbTop;
    bool TextKeyField = false; // a text key field (IgnoreCase applies, GUIDs compare as text)
    bool IgnoreCase = false;
    TqmLocaleDescriptor* LocaleDescriptor = nullptr; // the key field's used locale descriptor (not owned)
    uint32_t Locale = 0;                             // the locale descriptor's locale; 0 = none
    uint32_t LocaleFlags = 0;                        // flags from the locale descriptor's options
    bool NLSVersionChanged = false;
    uint16_t StorageCodepage = 0;
    uint16_t CompareCodepage = 0;
    // Without a locale, wide text compares in code-unit order unless this is False.
    bool UseByteOrderForWideString = true;
};

class TqmFieldDescriptor;

// The facts of a key field descriptor: its field, used locale (options, sort-version change, code
// pages), text-key settings, null behaviour, direction and lengths. Wide text without a locale takes
// the enclosing data dictionary's UseByteOrderForWideString; outside any dictionary code-unit order
// holds unless the process runs with the locale fixes disabled. A key field without a field raises
// EqmKeyFieldDescriptorException 9999 "Invalid field number: %d".
TqmKeyFieldFacts qmKeyFieldFacts(TqmKeyFieldDescriptor* aKeyFieldDescriptor);
// The facts of a plain ascending key field over aField with no settings of its own.
TqmKeyFieldFacts qmKeyFieldFacts(TqmFieldDescriptor* aField);

class TqmCompositeKeyFieldEngine;
using TqmCompositeKeyFieldEngineClass =
    std::unique_ptr<TqmCompositeKeyFieldEngine> (*)(const TqmKeyFieldFacts&);

class TqmCompositeKeyFieldEngine : public IqmFieldDescriptor
{
  public:
    using CompareFunc = int8_t (*)(const TqmCompositeKeyFieldEngine&, const void*, const void*);
    using PartialFunc = int8_t (*)(const TqmCompositeKeyFieldEngine&, const void*, const void*, int32_t);
    using BuildFunc = void (*)(const TqmCompositeKeyFieldEngine&, const void*, void*);
    using PrefixFunc = uint64_t (*)(const void*);

    explicit TqmCompositeKeyFieldEngine(const TqmKeyFieldFacts& aFacts);
    virtual ~TqmCompositeKeyFieldEngine() = default;
    TqmCompositeKeyFieldEngine(const TqmCompositeKeyFieldEngine&) = delete;
    TqmCompositeKeyFieldEngine& operator=(const TqmCompositeKeyFieldEngine&) = delete;

    static bool SupportsFieldType(TqmFieldType aFieldType);
    // Valid exactly when an engine of the class can be built for the key field.
    static void CheckValid(TqmKeyFieldDescriptor* aKeyFieldDescriptor);

    int8_t CompareKey(const void* aKey1, const void* aKey2) const
    {
        return ckfeCompareKey(*this, aKey1, aKey2);
    }
    // The routine CompareKey calls, for callers that compare many keys in a loop.
    CompareFunc CompareRoutine() const { return ckfeCompareKey; }
    // Numbers, integers and floats, have a sort prefix: a key whose prefix is smaller compares smaller;
    // equal prefixes say nothing. Sorts order most keys by the prefix alone.
    bool HasSortPrefix() const { return ckfeSortPrefix != nullptr; }
    uint64_t SortPrefix(const void* aKey) const
    {
        const uint64_t prefix = ckfeSortPrefix(aKey);
        return ckfeAscend ? prefix : ~prefix;
    }
    // Integer keys: the integer's width in bytes (0 for other keys) and sign. Such a key orders as that
    // integer (reversed when descending) and its prefix tells any two different keys apart, so searches
    // may read it inline.
    int32_t IntegerBytes() const { return ckfeIntegerBytes; }
    bool IntegerSigned() const { return ckfeIntegerSigned; }
    bool Ascending() const { return ckfeAscend; }
    int8_t CompareFieldDirect(const void* aField1, const void* aField2) const;
    bool HasPartialCompare() const { return ckfePartialCompareKey != nullptr; }
    int8_t PartialCompareKey(const void* aKey1, const void* aKey2, int32_t aPartialLen) const;
    int8_t PartialCompareFieldDirect(const void* aField1, const void* aField2, int32_t aPartialLen) const;
    void BuildKey(const void* aField, void* aKey) const { ckfeBuildKey(*this, aField, aKey); }
    // True when the key is the field's stored bytes as they are, the same length: a key and a record
    // can be compared without building the key.
    bool KeyIsFieldBytes() const;
    Variant KeyAsVariant(const void* aKey) const;

    TqmFieldType FieldType() const { return ckfeFieldType; }
    int32_t FieldOffset() const { return ckfeFieldOffset; }
    int32_t FieldLength() const { return ckfeFieldLength; }
    int32_t FieldNumber() const { return ckfeFieldNumber; }
    int32_t KeyLength() const { return ckfeKeyLength; }
    bool NLSVersionChanged() const { return ckfeNLSVersionChanged; }
    bool KeySameAsRecordFormat() const { return ckfeKeySameAsRecordFormat; }
    bool UseByteOrder() const { return ckfeUseByteOrder; }
    uint32_t CompareFlags() const { return ckfeCompareFlags; }
    bool InvertNull = false;
    bool FilterNull = false;
    bool FilterNonNull = false;

    // IqmFieldDescriptor; not reference-counted, the owner frees the engine.
    int32_t _AddRef() override { return -1; }
    int32_t _Release() override { return -1; }
    std::u16string GetName() override { return ckfeFieldName; }
    TqmFieldType GetFieldType() override { return ckfeFieldType; }
    int32_t GetUnits() override { return ckfeKeyUnits; }
    int32_t GetDecPl() override { return ckfeFieldDecPl; }
    TqmLocaleDescriptor* GetLocaleDescriptor() override { return ckfeLocaleDescriptor; }
    uint16_t GetCodePage() override { return ckfeCompareCodepage; }

    // The registry of named engines (names ignore case). Register refuses a name twice with the
    // string list's duplicate error.
    static void Register(const std::u16string& aName, TqmCompositeKeyFieldEngineClass aClass,
                         bool (*aSupports)(TqmFieldType));
    static void Unregister(TqmCompositeKeyFieldEngineClass aClass);
    static std::u16string RegisteredEngines();
    static std::unique_ptr<TqmCompositeKeyFieldEngine> CreateEngine(const std::u16string& aEngineName,
                                                                    const TqmKeyFieldFacts& aFacts);
    static void CheckValidBase(const std::u16string& aEngineName, const TqmKeyFieldFacts& aFacts);
    // The engine the key field's KeyFieldEngine names, built from the key field; an unknown name
    // raises 15503.
    static std::unique_ptr<TqmCompositeKeyFieldEngine>
    CreateEngine(TqmKeyFieldDescriptor* aKeyFieldDescriptor);
    static void CheckValidBase(TqmKeyFieldDescriptor* aKeyFieldDescriptor);
    static bool CheckSupportsFieldType(const std::u16string& aEngineName, TqmFieldType aFieldType);
    // Registers the plain and the named engines that are not registered yet; repeated calls do nothing.
    static void RegisterStandardEngines();

  protected:
    void SetBuildKey(BuildFunc aBuild);

    std::u16string ckfeFieldName;
    TqmFieldType ckfeFieldType;
    int32_t ckfeFieldDecPl;
    int32_t ckfeFieldLength;
    int32_t ckfeFieldOffset;
    int32_t ckfeFieldNumber;
    int32_t ckfeKeyChars;
    int32_t ckfeKeyLength;
    int32_t ckfeBuildKeyLength;
    int32_t ckfeKeyUnits;
    uint32_t ckfeLocale = 0;
    bool ckfeUseByteOrder = true;
    uint32_t ckfeCompareFlags = 0;
    TqmLocaleDescriptor* ckfeLocaleDescriptor;
    uint16_t ckfeStorageCodepage;
    uint16_t ckfeCompareCodepage = 0;
    bool ckfeNLSVersionChanged = false;
    bool ckfeIgnoreCase = false;
    bool ckfeTextKeyField = false;
    bool ckfeConversion = false;
    bool ckfeStorageMBCS = false;
    bool ckfeCompareMBCS = false;
    bool ckfeTruncated = false;
    bool ckfeKeySameAsRecordFormat = true;
    bool ckfeDirectIsKey = false;

    CompareFunc ckfeCompareKey = nullptr;
    PartialFunc ckfePartialCompareKey = nullptr;
    BuildFunc ckfeBuildKey = nullptr;
    PrefixFunc ckfeSortPrefix = nullptr;
    bool ckfeAscend = true;
    int32_t ckfeIntegerBytes = 0;
    bool ckfeIntegerSigned = false;

    friend struct TqmCkfeAccess;
};

// Keeps only the ASCII digits of a text.
class TqmNumbersOnlyCKFE : public TqmCompositeKeyFieldEngine
{
  public:
    explicit TqmNumbersOnlyCKFE(const TqmKeyFieldFacts& aFacts);
    static bool SupportsFieldType(TqmFieldType aFieldType);
    static void CheckValid(TqmKeyFieldDescriptor* aKeyFieldDescriptor);
};

// Keeps the date of a time stamp, time set to 0.
class TqmDateOnlyCKFE : public TqmCompositeKeyFieldEngine
{
  public:
    explicit TqmDateOnlyCKFE(const TqmKeyFieldFacts& aFacts);
    static bool SupportsFieldType(TqmFieldType aFieldType);
    static void CheckValid(TqmKeyFieldDescriptor* aKeyFieldDescriptor);
};

// As DateOnly, with the day number moved by ProcessDay (day 1 = 0001-01-01).
class TqmDateOnlyProcessCKFE : public TqmDateOnlyCKFE
{
  public:
    explicit TqmDateOnlyProcessCKFE(const TqmKeyFieldFacts& aFacts);
    virtual int64_t ProcessDay(int64_t aDay) const { return aDay; }
};

class TqmDateOnlyWeekCKFE : public TqmDateOnlyProcessCKFE
{
  public:
    using TqmDateOnlyProcessCKFE::TqmDateOnlyProcessCKFE;
    int64_t ProcessDay(int64_t aDay) const override;
};

class TqmDateOnlyMonthCKFE : public TqmDateOnlyProcessCKFE
{
  public:
    using TqmDateOnlyProcessCKFE::TqmDateOnlyProcessCKFE;
    int64_t ProcessDay(int64_t aDay) const override;
};

class TqmDateOnlyYearCKFE : public TqmDateOnlyProcessCKFE
{
  public:
    using TqmDateOnlyProcessCKFE::TqmDateOnlyProcessCKFE;
    int64_t ProcessDay(int64_t aDay) const override;
};

// Unit start and stop, reference-counted: the first start registers the standard engines that are
// not registered yet, the last stop removes those it registered.
void qmStartKeyFieldEngines();
void qmStopKeyFieldEngines();

} // namespace qm
