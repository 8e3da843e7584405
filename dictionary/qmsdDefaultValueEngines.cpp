/*
 * Writes default values into record images. A handler is built for one fields descriptor and one
 * side, server or client; it creates an engine for each field whose default applies there and
 * sorts the engines by operation and by whether they may replace an existing value. Applying
 * defaults walks these lists, lets each engine write the field's bytes and sets the null bit from
 * its answer. The start and stop functions at the end register the engine classes, which must be
 * done before engines are looked up by name, and count their callers under a lock.
 */
#include "dictionary/qmsdDefaultValueEngines.h"

#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdRecordLayout.h"
#include "platform/DateTime.h"
#include "platform/Guid.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace qm
{

namespace
{

TStringList* gDefaultValueEngines = nullptr;

// Copying bytes works at any address, so the field need not be aligned for T.
template <class T> void StoreValue(void* aField, T aValue)
{
    std::memcpy(aField, &aValue, sizeof aValue);
}

} // namespace

QM_CLASS_INFO_AS(TqmBaseDefaultValueEngine, TqmBaseRegisterableEngine::StaticClass(),
                 TqmDefaultValueEngineClassInfo, nullptr, &gDefaultValueEngines)
QM_FACTORY_CLASS_INFO(TqmConstDefaultValueEngine, TqmBaseDefaultValueEngine, TqmDefaultValueEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmCurrentDateTimeDefaultValueEngine, TqmBaseDefaultValueEngine,
                      TqmDefaultValueEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmCurrentUserDefaultValueEngine, TqmBaseDefaultValueEngine,
                      TqmDefaultValueEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmAutoGuidDefaultValueEngine, TqmBaseDefaultValueEngine,
                      TqmDefaultValueEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmEmptyDefaultValueEngine, TqmBaseDefaultValueEngine, TqmDefaultValueEngineClassInfo)

// ---------------------------------------------------------------------------------------------------
// Engines

TqmBaseDefaultValueEngine* TqmBaseDefaultValueEngine::CreateFor(TqmBaseDefaultValueDescriptor* aDescriptor,
                                                                TqmAbstractCursor* aCursor)
{
    // The class found by name is kept in the descriptor, so later engines for the same descriptor
    // skip the lookup.
    TqmClass engineClass = aDescriptor->CachedEngineClass();
    if (!engineClass)
    {
        engineClass = qmEngineClassForDescriptor<EqmBaseDefaultValueEngineException>(
            StaticClass(), aDescriptor->ClassName(), u"DefaultValue");
        aDescriptor->SetCachedEngineClass(engineClass);
    }
    // A class of the family without a constructor of its own cannot make an engine.
    const auto& info =
        qmCreatableEngineInfo<TqmDefaultValueEngineClassInfo, EqmBaseDefaultValueEngineException>(
            engineClass, u"DefaultValue", engineClass->ClassName());
    return info.Create(aDescriptor, aCursor);
}

// Field() raises if the descriptor has no field, so a finished engine has a field descriptor that
// is not null.
TqmBaseDefaultValueEngine::TqmBaseDefaultValueEngine(TqmBaseDefaultValueDescriptor* aDescriptor,
                                                     TqmAbstractCursor*)
    : bdceDescriptor(aDescriptor), bdceFieldDescriptor(aDescriptor->Field())
{
}

bool TqmConstDefaultValueEngine::SetDefaultValue(void* aFieldValue)
{
    // The constant keeps the length the field had when it was last brought in step; a field that
    // changed since must not be written past its end.
    const std::vector<uint8_t>& value =
        static_cast<TqmConstDefaultValueDescriptor*>(Descriptor())->DefaultValue();
    const size_t length = size_t(std::max(FieldDescriptor()->Length(), 0));
    const size_t copied = std::min(length, value.size());
    if (copied) std::memcpy(aFieldValue, value.data(), copied);
    // Fills the rest of a field that has become longer. With a field of 8 bytes and a constant of
    // 4, 4 bytes are copied and 4 zeroed; with a field of 2 bytes just 2 are copied.
    if (copied < length) std::memset(static_cast<uint8_t*>(aFieldValue) + copied, 0, length - copied);
    return true;
}

bool TqmCurrentDateTimeDefaultValueEngine::SetDefaultValue(void* aFieldValue)
{
    // The clock is read once, so date and time come from the same moment even around midnight.
    const TTimeStamp now = DateTimeToTimeStamp(Now());
    switch (FieldDescriptor()->FieldType())
    {
    case qmtDate:
        StoreValue<int32_t>(aFieldValue, now.Date);
        return true;
    case qmtTime:
        // Milliseconds since midnight: 06:00:00 is stored as 21600000.
        StoreValue<int32_t>(aFieldValue, now.Time);
        return true;
    case qmtDateTime:
        // A date with time is stored as one count of milliseconds in a double, not as a TDateTime
        // with days and a fraction.
        StoreValue<double>(aFieldValue, double(TimeStampToMSecs(now)));
        return true;
    default:
        // Marking untouched bytes as a value would store whatever the record held there.
        return false;
    }
}

TqmCurrentUserDefaultValueEngine::TqmCurrentUserDefaultValueEngine(TqmBaseDefaultValueDescriptor* aDescriptor,
                                                                   TqmAbstractCursor* aCursor)
    : TqmBaseDefaultValueEngine(aDescriptor, aCursor)
{
    // Loaded once into a local, so that the pointer tested is the pointer called.
    const TqmCursorUserNameHook hook = qmCursorUserNameHook.load();
    // Without a hook or a cursor the name is empty, and the engine still supplies a value.
    const std::u16string userName = hook && aCursor ? hook(aCursor) : std::u16string();
    cudveUserName.assign(size_t(std::max(FieldDescriptor()->Length(), 0)), 0);
    // The name is converted to the field's format once, here, and later calls just copy the bytes.
    // A changed user name is not seen by an existing engine.
    FieldDescriptor()->fdSetBufferAsVariant(cudveUserName.data(), Variant(userName));
}

bool TqmCurrentUserDefaultValueEngine::SetDefaultValue(void* aFieldValue)
{
    // Copies the length the field had at construction, so the field must keep that length as long
    // as the engine is in use.
    if (!cudveUserName.empty()) std::memcpy(aFieldValue, cudveUserName.data(), cudveUserName.size());
    return true;
}

bool TqmAutoGuidDefaultValueEngine::SetDefaultValue(void* aFieldValue)
{
    TGUID guid;
    // Returning false makes ApplyEngine mark the field as null.
    if (!CreateGuid(guid)) return false;
    uint8_t bytes[16];
    GuidToBytes(guid, bytes);
    // Never writes more than the field holds, nor more than the 16 bytes of the GUID.
    std::memcpy(aFieldValue, bytes,
                std::min<size_t>(sizeof bytes, size_t(std::max(FieldDescriptor()->Length(), 0))));
    return true;
}

bool TqmEmptyDefaultValueEngine::SetDefaultValue(void* aFieldValue)
{
    std::memset(aFieldValue, 0, size_t(std::max(FieldDescriptor()->Length(), 0)));
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Handler

TqmDefaultValueHandler* TqmDefaultValueHandler::CreateFor(TqmFieldsDescriptor* aFieldsDescriptor,
                                                          TqmApplyAt aApplyAt, TqmAbstractCursor* aCursor)
{
    auto* handler = qmNew<TqmDefaultValueHandler>(aFieldsDescriptor, aApplyAt, aCursor);
    // Callers get null when no default applies on this side, so they must test the result. A
    // handler that is returned has at least one engine and belongs to the caller.
    if (handler->dvhEngines.empty()) qmFreeAndNil(handler);
    return handler;
}

TqmDefaultValueHandler::TqmDefaultValueHandler(TqmFieldsDescriptor* aFieldsDescriptor, TqmApplyAt aApplyAt,
                                               TqmAbstractCursor* aCursor)
    : dvhFieldsDescriptor(aFieldsDescriptor)
{
    const int32_t count = aFieldsDescriptor->FieldCount();
    dvhEnginesByIndex.assign(size_t(count), nullptr);
    try
    {
        for (int32_t i = 0; i < count; ++i)
        {
            TqmBaseDefaultValueDescriptor* descriptor = aFieldsDescriptor->FieldDescriptor(i)->DefaultValue();
            if (!descriptor || !descriptor->ApplyAt().Contains(aApplyAt)) continue;
            // Room is made before the engine exists, so push_back cannot fail and leave a new
            // engine without an owner.
            dvhEngines.reserve(dvhEngines.size() + 1);
            TqmBaseDefaultValueEngine* engine = TqmBaseDefaultValueEngine::CreateFor(descriptor, aCursor);
            dvhEngines.push_back(engine);
            const bool overwrite = descriptor->OverwriteNonNull();
            // The bool serves as index: 0 for engines that fill null fields, 1 for those that also
            // overwrite. These lists share the pointers; dvhEngines owns them.
            if (descriptor->ApplyOnInsert()) dvhEnginesInsert[overwrite].push_back(engine);
            if (descriptor->ApplyOnModify()) dvhEnginesModify[overwrite].push_back(engine);
            // Entered even if the default applies neither on insert nor on modify, so
            // SetDefaultValue can still use it for a single field.
            dvhEnginesByIndex[size_t(i)] = engine;
        }
    }
    catch (...)
    {
        // The destructor does not run when a constructor throws, so the engines made so far must
        // be freed here.
        FreeEngines();
        throw;
    }
}

TqmDefaultValueHandler::~TqmDefaultValueHandler()
{
    FreeEngines();
}

void TqmDefaultValueHandler::FreeEngines()
{
    // Engines never refuse their destruction.
    for (TqmBaseDefaultValueEngine* engine : dvhEngines)
        qmFree(engine);
    dvhEngines.clear();
    for (TEngines& list : dvhEnginesInsert)
        list.clear();
    for (TEngines& list : dvhEnginesModify)
        list.clear();
    // Clears the remaining copies of the freed pointers; the index keeps its size of one entry per
    // field.
    std::fill(dvhEnginesByIndex.begin(), dvhEnginesByIndex.end(), nullptr);
}

bool TqmDefaultValueHandler::ApplyEngine(TqmBaseDefaultValueEngine* aEngine, void* aRecord)
{
    TqmFieldDescriptor* field = aEngine->FieldDescriptor();
    const bool hasValue = aEngine->SetDefaultValue(static_cast<uint8_t*>(aRecord) + field->Offset());
    // The null bit follows the engine's answer in both directions. A failed default leaves the
    // field null, even if it held a value before.
    qmSetRecordNullBit(aRecord, dvhFieldsDescriptor->LogicalRecordLength(), field->Number(), !hasValue);
    return hasValue;
}

// The first list touches a field just when it is null in the record; the second writes regardless.
// An engine is in one of the two lists, never in both, so a field is written at most once per
// call. A null record is ignored.
void TqmDefaultValueHandler::Apply(const TEngines (&aLists)[2], void* aRecord)
{
    if (!aRecord) return;
    for (TqmBaseDefaultValueEngine* engine : aLists[false])
        if (dvhFieldsDescriptor->IsRecordFieldNullFast(engine->FieldDescriptor()->Number(), aRecord))
            ApplyEngine(engine, aRecord);
    for (TqmBaseDefaultValueEngine* engine : aLists[true])
        ApplyEngine(engine, aRecord);
}

void TqmDefaultValueHandler::SetDefaultValuesInsert(void* aRecord)
{
    Apply(dvhEnginesInsert, aRecord);
}

void TqmDefaultValueHandler::SetDefaultValuesModify(void* aRecord)
{
    Apply(dvhEnginesModify, aRecord);
}

// Applies the default of one field without looking at its null bit or at the insert and modify
// options. False means a null record, an index out of range, a field without an engine or an
// engine that gave no value.
bool TqmDefaultValueHandler::SetDefaultValue(void* aRecord, int32_t aField)
{
    if (!aRecord || aField < 0 || size_t(aField) >= dvhEnginesByIndex.size()) return false;
    TqmBaseDefaultValueEngine* engine = dvhEnginesByIndex[size_t(aField)];
    return engine && ApplyEngine(engine, aRecord);
}

// ---------------------------------------------------------------------------------------------------
// Unit start and stop

namespace
{

std::mutex gUnitLock;
int gUnitStarts = 0;
// Holds the classes registered here, in order, so that stopping removes these and leaves those of
// other units alone.
std::vector<TqmClass> gRegistered;

std::vector<TqmClass> EngineClasses()
{
    return {
        TqmConstDefaultValueEngine::StaticClass(),       TqmCurrentDateTimeDefaultValueEngine::StaticClass(),
        TqmCurrentUserDefaultValueEngine::StaticClass(), TqmAutoGuidDefaultValueEngine::StaticClass(),
        TqmEmptyDefaultValueEngine::StaticClass(),
    };
}

void UnregisterEngines()
{
    for (auto it = gRegistered.rbegin(); it != gRegistered.rend(); ++it)
        TqmBaseRegisterableEngine::UnregisterEngine(*it);
    gRegistered.clear();
}

} // namespace

void qmStartDefaultValueEngines()
{
    std::lock_guard lock(gUnitLock);
    // Just the first start registers. After two starts the first stop lowers the count to 1 and
    // the second one unregisters.
    if (gUnitStarts++ > 0) return;
    try
    {
        for (TqmClass engineClass : EngineClasses())
        {
            // A class another unit registered first stays that unit's.
            if (TqmBaseRegisterableEngine::FindEngineClass(engineClass, engineClass->ClassName()) ==
                engineClass)
                continue;
            TqmBaseRegisterableEngine::RegisterEngine(engineClass);
            gRegistered.push_back(engineClass);
        }
    }
    catch (...)
    {
        // Takes back the classes registered before the failure and resets the count, so that a
        // later start tries again from the beginning.
        UnregisterEngines();
        gUnitStarts = 0;
        throw;
    }
}

void qmStopDefaultValueEngines()
{
    std::lock_guard lock(gUnitLock);
    // A stop without a matching start is ignored, which keeps the count from going below zero.
    if (gUnitStarts == 0 || --gUnitStarts > 0) return;
    UnregisterEngines();
}

} // namespace qm
