#pragma once
// Key engines: turn a record image into the fixed-length key of one index, order keys and records in
// that index's order, and show a key as values, text or diagnostic data. Each index engine owns one;
// bookmarks, key buffers, ranges and key filters are buffers of its keys. The engine of an index is
// found from its key descriptor's class name ("...Descriptor" becomes "...Engine") in the key-engine
// family, which the storage start fills.
//
// Keys are buffers of exactly KeyLength bytes from the engine's pool: whoever calls AllocKey frees the
// key with FreeKey of the same engine. The engine is the fields source of key filters: they read the
// fields of a key buffer through it. An engine holds no lock; its ordering routines are pure, and keys
// may be allocated and freed on any thread.

#include "dictionary/qmsdFieldsSource.h"
#include "foundation/qmllExceptionData.h"
#include "foundation/qmllRegisterableEngine.h"
#include "foundation/qmllTypes.h"
#include "storage/qmsdKeyOrdinal.h"

#include <cstdint>
#include <string>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmBaseKeyEngineException, EqmBaseRegisterableEngineException)

class TqmBaseFilterEngine;
class TqmBaseKeyDescriptor;
class TqmBaseKeyEngine;
class TqmFieldsDescriptor;

inline constexpr char16_t qmKeyFamilyWord[] = u"Key";
// BuildKey: the record has no key in this index (a condition or a null rule leaves it out).
inline constexpr uint32_t qmKeyExcluded = 1;

// Class record of the key-engine family: the constructor over a key descriptor, and the class's check
// of a descriptor (nil: its nearest ancestor's).
class TqmKeyEngineClassInfo : public TqmClassInfo
{
  public:
    using TCreate = TqmBaseKeyEngine* (*)(TqmBaseKeyDescriptor* aDescriptor);
    using TCheckValid = void (*)(TqmBaseKeyDescriptor* aDescriptor);

    TqmKeyEngineClassInfo(const char16_t* aName, TqmClass aParent, TCreate aCreate, TCheckValid aCheckValid,
                          TStringList** aFamilyRegistry = nullptr)
        : TqmClassInfo(aName, aParent, aFamilyRegistry), Create(aCreate), CheckValid(aCheckValid)
    {
    }
    const TCreate Create;
    const TCheckValid CheckValid;
};

class TqmBaseKeyEngine : public TqmBaseRegisterableEngine, public IqmFieldsSource
{
    QM_CLASS(TqmBaseKeyEngine)

  public:
    // Keeps the descriptor, takes its KeyLen and its pool; a key with a condition gets its filter
    // engine over the table's fields (so it reads record images), activated.
    explicit TqmBaseKeyEngine(TqmBaseKeyDescriptor* aDescriptor);
    ~TqmBaseKeyEngine() override;

    // The engine of the class named after the descriptor's class; unknown: 15503 "Unknown Key engine".
    static TqmBaseKeyEngine* CreateFor(TqmBaseKeyDescriptor* aDescriptor);
    // The same without raising for an unknown class: nil and 15503 with the thread's pending message.
    static uint32_t TryCreateFor(TqmBaseKeyDescriptor* aDescriptor, TqmBaseKeyEngine*& aKeyEngine);
    // The class lookup (same error), then the class's own check of the descriptor.
    static void CheckValidBaseFromDescriptor(TqmBaseKeyDescriptor* aDescriptor);
    // The base accepts any descriptor.
    static void CheckValidFromDescriptor(TqmBaseKeyDescriptor*) {}

    void WriteInfo(IqmExceptionDataContainer* aContainer) override;

    TqmBaseKeyDescriptor* KeyDescriptor() const { return bkeKeyDescriptor; }
    uint32_t KeyLength() const { return bkeKeyLength; }
    TqmBaseFilterEngine* Filter() const { return bkeFilter; }
    bool NLSVersionChanged() const { return bkeNLSVersionChanged; }
    bool ContainsExtended() const { return bkeContainsExtended; }
    virtual int32_t MaxFieldCount() = 0;
    virtual int32_t FieldsOffset() = 0;
    // The offset of key field aIndex in the key; -1 in the base.
    virtual int32_t GetKeyFieldOffset(int32_t aIndex);
    virtual bool SupportsReindex() { return true; }

    // A key from the pool, cleared.
    PqmByteArray AllocKey();
    // Back to the pool; the variable becomes nil.
    void FreeKey(PqmByteArray& aKey);
    void CopyKey(const uint8_t* aFrom, PqmByteArray aTo) const;
    virtual void ClearKey(PqmByteArray aKey) = 0;
    // 0: built; qmKeyExcluded: no key in this index (aIgnoreFilter True skips the condition and the
    // null rules); else an error code.
    virtual uint32_t BuildKey(const uint8_t* aRecord, PqmByteArray aKey, int64_t aRefNr,
                              bool aIgnoreFilter) = 0;
    // The key BuildKey gives (condition ignored) for a record whose first key field holds aValue and
    // whose other key fields are null, written from the number. False, aKey untouched, where the first
    // key field is no integer stored as its bytes or aValue does not fit it.
    virtual bool BuildIntegerKey(int64_t, PqmByteArray) { return false; }
    // True when the key aRecord gives (condition ignored) is known to equal aKey without building it;
    // False says nothing: the caller builds the key and compares.
    virtual bool RecordCarriesKey(const uint8_t*, const uint8_t*) { return false; }
    // -1, 0 or 1 over the first aFieldCount fields and a prefix of aPartialLen of the next (0, 0: the
    // whole key).
    virtual int32_t CompareKey(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aFieldCount,
                               int32_t aPartialLen) = 0;
    int32_t CompareKey(const uint8_t* aKey1, const uint8_t* aKey2) { return CompareKey(aKey1, aKey2, 0, 0); }
    // Builds both keys (condition ignored) and compares them; a key that cannot be built raises its
    // build result.
    virtual int32_t CompareRecord(const uint8_t* aRecord1, int64_t aRefNr1, const uint8_t* aRecord2,
                                  int64_t aRefNr2, int32_t aFieldCount, int32_t aPartialLen);
    int32_t CompareRecord(const uint8_t* aRecord1, int64_t aRefNr1, const uint8_t* aRecord2, int64_t aRefNr2)
    {
        return CompareRecord(aRecord1, aRefNr1, aRecord2, aRefNr2, 0, 0);
    }
    int32_t CompareRecord(const uint8_t* aRecord1, const uint8_t* aRecord2)
    {
        return CompareRecord(aRecord1, 0, aRecord2, 0);
    }
    // aField -1: the whole key (a variant array for several fields); a field out of range raises 9999.
    virtual Variant KeyAsVariant(const uint8_t* aKey, int32_t aField) = 0;
    // The values separated by ", ": NULL, EMPTY, texts quoted; never raises (a failure gives "").
    std::u16string KeyAsString(const uint8_t* aKey);
    // The values under the names of the key fields; never raises.
    void KeyAsExceptionData(const uint8_t* aKey, IqmExceptionDataContainer* aContainer);
    virtual bool KeyContainsNulls(const uint8_t*) { return false; }
    // A number per key in the keys' order: a key whose prefix is smaller compares smaller, equal
    // prefixes say nothing. Engines without one answer False and sorts compare whole keys.
    virtual bool HasSortPrefix() const { return false; }
    virtual uint64_t SortPrefix(const uint8_t*) const { return 0; }
    // The sort prefix computed without a call, for keys whose first field is an integer (else not Known).
    const TqmKeyOrdinal& Ordinal() const { return bkeOrdinal; }

    // IqmFieldsSource over key buffers (the IInterface of TqmPersistent: not reference-counted).
    Variant GetFieldByIndexAsVariant(const void* aRecordBuffer, int32_t aIndex) override;
    bool CanReadBlobs() override { return false; }
    int32_t GetFieldCount() override { return MaxFieldCount(); }
    TqmObject* GetSourceObject() override { return nullptr; }
    void* GetSourceExtra() override { return nullptr; }

  protected:
    // Checks the key's condition on a record: False when the record is left out.
    bool PassesFilter(const uint8_t* aRecord, bool aIgnoreFilter) const
    {
        return aIgnoreFilter || !bkeFilter || !aRecord || FilterMatches(aRecord);
    }
    bool FilterMatches(const uint8_t* aRecord) const;
    [[noreturn]] static void RaiseFieldOutOfRange(int32_t aField);

    TqmBaseKeyDescriptor* bkeKeyDescriptor;
    uint32_t bkeKeyLength;
    TqmMemoryPool bkeMemoryPool;
    TqmBaseFilterEngine* bkeFilter = nullptr;
    bool bkeNLSVersionChanged = false;
    bool bkeContainsExtended = false;
    TqmKeyOrdinal bkeOrdinal;
};

// The table's fields as a key descriptor sees them (nil when it has none).
TqmFieldsDescriptor* qmKeyFieldsDescriptor(TqmBaseKeyDescriptor* aDescriptor);

// Frees the key-engine family's registry once its engines are gone (storage stop).
void qmFreeKeyEngineRegistry();

} // namespace qm
