/*
 * Finds the key engine class that belongs to a key descriptor and supplies what all engines share:
 * pooled key buffers, the optional condition on records, and keys shown as text or diagnostic
 * data. CreateFor, TryCreateFor and CheckValidBaseFromDescriptor start from the same lookup by
 * class name, so the engine classes have to be registered before any of them is called.
 * CompareRecord and the display routines are written on top of the virtual BuildKey, CompareKey
 * and KeyAsVariant, so a derived engine that supplies those gets the rest. The registry may go
 * only after the last engine.
 */
#include "storage/qmsdKeyEngineBase.h"

#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilterEngine.h"
#include "dictionary/qmsdKeyDescriptor.h"

#include <cstring>

namespace qm
{

namespace
{

// The class record of TqmBaseKeyEngine holds the address of this pointer; qmFreeKeyEngineRegistry
// deletes the list and sets it back to nil.
TStringList* gKeyEngines = nullptr;

constexpr uint32_t cErrInvalidDescriptorNumber = 9999;

// TqmCompKeyDescriptor, for example, leads to TqmCompKeyEngine. A failed lookup raises
// EqmBaseKeyEngineException, the one type TryCreateFor turns into an error code.
const TqmKeyEngineClassInfo& EngineInfo(TqmBaseKeyDescriptor* aDescriptor)
{
    const std::u16string name = qmReplaceClassNamePart(aDescriptor->ClassName());
    return qmCreatableEngineInfo<TqmKeyEngineClassInfo, EqmBaseKeyEngineException>(
        TqmBaseRegisterableEngine::FindEngineClass(TqmBaseKeyEngine::StaticClass(), name), qmKeyFamilyWord,
        name);
}

// Quotes inside the text are doubled, so O'Neil becomes 'O''Neil' and a comma within a text cannot
// be taken for the separator KeyAsString puts between values.
std::u16string Quoted(const std::u16string& aText)
{
    std::u16string result = u"'";
    for (char16_t c : aText)
    {
        result += c;
        if (c == u'\'') result += c;
    }
    return result + u"'";
}

// A value that cannot be converted is replaced by its error text, so the other values of the key
// are still shown.
std::u16string ValueText(const Variant& aValue)
{
    if (aValue.IsNull()) return u"NULL";
    if (aValue.IsEmpty()) return u"EMPTY";
    try
    {
        if (aValue.VarType() == varOleStr || aValue.VarType() == varString) return Quoted(aValue.AsString());
        return aValue.AsString();
    }
    catch (const Exception& e)
    {
        return u"[Error: " + e.Message() + u"]";
    }
}

// The elements of an array value (a variant array, or a byte array as numbers); a single value alone.
std::vector<Variant> Elements(const Variant& aValue)
{
    if (aValue.VarType() == varVariantArray) return aValue.VArray();
    if (aValue.VarType() == varByteArray)
    {
        std::vector<Variant> bytes;
        for (uint8_t b : aValue.VBytes())
            bytes.emplace_back(b);
        return bytes;
    }
    return {aValue};
}

} // namespace

// The nil constructor entry marks the base as not creatable; its check, which accepts any
// descriptor, is where the search in CheckValidBaseFromDescriptor ends at the latest.
QM_CLASS_INFO_AS(TqmBaseKeyEngine, TqmBaseRegisterableEngine::StaticClass(), TqmKeyEngineClassInfo, nullptr,
                 &TqmBaseKeyEngine::CheckValidFromDescriptor, &gKeyEngines)

TqmFieldsDescriptor* qmKeyFieldsDescriptor(TqmBaseKeyDescriptor* aDescriptor)
{
    return static_cast<TqmFieldsDescriptor*>(
        aDescriptor->GetRelatedDescriptorOfType(TqmFieldsDescriptor::StaticClass()));
}

// The pool is chosen by bkeKeyLength, so that member has to stay declared before bkeMemoryPool:
// members are initialized in the order of declaration.
TqmBaseKeyEngine::TqmBaseKeyEngine(TqmBaseKeyDescriptor* aDescriptor)
    : bkeKeyDescriptor(aDescriptor), bkeKeyLength(uint32_t(aDescriptor->KeyLen())),
      bkeMemoryPool(qmGetPool(bkeKeyLength))
{
    if (TqmBaseFilterDescriptor* condition = aDescriptor->Filter())
    {
        bkeFilter = TqmBaseFilterEngine::CreateFor(condition, qmKeyFieldsDescriptor(aDescriptor));
        bkeFilter->ActivateFilter(0);
    }
}

TqmBaseKeyEngine::~TqmBaseKeyEngine()
{
    qmFreeAndNil(bkeFilter);
}

TqmBaseKeyEngine* TqmBaseKeyEngine::CreateFor(TqmBaseKeyDescriptor* aDescriptor)
{
    return EngineInfo(aDescriptor).Create(aDescriptor);
}

uint32_t TqmBaseKeyEngine::TryCreateFor(TqmBaseKeyDescriptor* aDescriptor, TqmBaseKeyEngine*& aKeyEngine)
{
    aKeyEngine = nullptr;
    const TqmKeyEngineClassInfo* info;
    try
    {
        info = &EngineInfo(aDescriptor);
    }
    catch (const EqmBaseKeyEngineException& e)
    {
        return EqmBaseException::qmSetMessage(e.ErrorCode(), e.ErrorString());
    }
    // Outside the try on purpose of scope: only a failed lookup becomes a code, while an exception
    // from the engine's constructor still reaches the caller.
    aKeyEngine = info->Create(aDescriptor);
    return 0;
}

// Climbs from the found class to the nearest ancestor with a check of its own and runs only that
// one. For TqmNoNullCompKeyEngine, registered with a nil check, it is the check of
// TqmCompKeyEngine.
void TqmBaseKeyEngine::CheckValidBaseFromDescriptor(TqmBaseKeyDescriptor* aDescriptor)
{
    for (TqmClass c = &EngineInfo(aDescriptor); c; c = c->ClassParent())
        if (auto info = dynamic_cast<const TqmKeyEngineClassInfo*>(c); info && info->CheckValid)
        {
            info->CheckValid(aDescriptor);
            return;
        }
}

void TqmBaseKeyEngine::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmBaseRegisterableEngine::WriteInfo(aContainer);
    aContainer->AddInteger(u"KeyLength", bkeKeyLength);
    if (MaxFieldCount() > 0)
    {
        TqmIntf<IqmExceptionDataContainer> fields = aContainer->AddContainer(u"Fields");
        for (int32_t i = 0; i < MaxFieldCount(); ++i)
        {
            TqmIntf<IqmFieldDescriptor> field;
            GetFieldDescriptor(i, field);
            if (field) fields->AddString(field->GetName(), qmFieldTypeValueName(field->GetFieldType()));
        }
    }
    aContainer->AddObject(u"Filter", bkeFilter);
}

int32_t TqmBaseKeyEngine::GetKeyFieldOffset(int32_t)
{
    return -1;
}

// Clearing goes through the virtual ClearKey because each engine has its own form of an empty key;
// this base's constructor therefore must not call AllocKey.
PqmByteArray TqmBaseKeyEngine::AllocKey()
{
    auto key = static_cast<PqmByteArray>(bkeMemoryPool.Alloc());
    ClearKey(key);
    return key;
}

void TqmBaseKeyEngine::FreeKey(PqmByteArray& aKey)
{
    bkeMemoryPool.Dispose(aKey);
}

// Both buffers must hold KeyLength bytes; memmove allows them to overlap or to be the same.
void TqmBaseKeyEngine::CopyKey(const uint8_t* aFrom, PqmByteArray aTo) const
{
    std::memmove(aTo, aFrom, bkeKeyLength);
}

// Needs a filter engine and a record; PassesFilter tests for both before it calls this.
bool TqmBaseKeyEngine::FilterMatches(const uint8_t* aRecord) const
{
    return bkeFilter->MatchesBuffer(aRecord);
}

void TqmBaseKeyEngine::RaiseFieldOutOfRange(int32_t aField)
{
    throw EqmBaseKeyEngineException(cErrInvalidDescriptorNumber, u"Invalid key field number: %d", {aField});
}

// Works for any engine by way of two temporary keys, which go back to the pool on the normal path
// and on an exception. TqmCompKeyEngine overrides it to compare the record fields in place.
int32_t TqmBaseKeyEngine::CompareRecord(const uint8_t* aRecord1, int64_t aRefNr1, const uint8_t* aRecord2,
                                        int64_t aRefNr2, int32_t aFieldCount, int32_t aPartialLen)
{
    PqmByteArray key1 = AllocKey();
    // Nil from the start, so the handler below does not read an uninitialized pointer when the
    // second AllocKey throws.
    PqmByteArray key2 = nullptr;
    try
    {
        key2 = AllocKey();
        if (uint32_t code = BuildKey(aRecord1, key1, aRefNr1, true)) throw EqmBaseKeyEngineException(code);
        if (uint32_t code = BuildKey(aRecord2, key2, aRefNr2, true)) throw EqmBaseKeyEngineException(code);
        const int32_t result = CompareKey(key1, key2, aFieldCount, aPartialLen);
        FreeKey(key1);
        FreeKey(key2);
        return result;
    }
    catch (...)
    {
        FreeKey(key1);
        FreeKey(key2);
        throw;
    }
}

std::u16string TqmBaseKeyEngine::KeyAsString(const uint8_t* aKey)
{
    try
    {
        std::u16string text;
        for (const Variant& value : Elements(KeyAsVariant(aKey, -1)))
        {
            // An empty text still shows as two quotes, so a separator follows it as well.
            if (!text.empty()) text += u", ";
            text += ValueText(value);
        }
        return text;
    }
    catch (...)
    {
        return {};
    }
}

void TqmBaseKeyEngine::KeyAsExceptionData(const uint8_t* aKey, IqmExceptionDataContainer* aContainer)
{
    try
    {
        // Falls back to the position, such as Field2, when the engine has no descriptor for that
        // index.
        auto nameOf = [&](int32_t aIndex) -> std::u16string
        {
            if (aIndex < MaxFieldCount())
            {
                TqmIntf<IqmFieldDescriptor> field;
                GetFieldDescriptor(aIndex, field);
                if (field) return field->GetName();
            }
            return u"Field" + IntToStr(int64_t(aIndex));
        };
        const Variant value = KeyAsVariant(aKey, -1);
        // Only a variant array is split into fields; a byte array is added as one value here,
        // whereas KeyAsString lists its bytes.
        if (value.VarType() == varVariantArray)
        {
            const std::vector<Variant>& items = value.VArray();
            for (size_t i = 0; i < items.size(); ++i)
                aContainer->AddVariant(nameOf(int32_t(i)), items[i]);
        }
        else
            aContainer->AddVariant(MaxFieldCount() > 0 ? nameOf(0) : std::u16string(u"Field0"), value);
    }
    catch (...)
    {
    }
}

// The record buffer of the fields source is a key of this engine, not a record image; without a
// buffer each field reads as null.
Variant TqmBaseKeyEngine::GetFieldByIndexAsVariant(const void* aRecordBuffer, int32_t aIndex)
{
    if (!aRecordBuffer) return Variant::Null();
    return KeyAsVariant(static_cast<const uint8_t*>(aRecordBuffer), aIndex);
}

void qmFreeKeyEngineRegistry()
{
    // The pointer is nil before the list is deleted, so a second call deletes nothing.
    delete std::exchange(gKeyEngines, nullptr);
}

} // namespace qm
