/*
 * Finds and checks record compression engines by the name in a table's compression descriptor, and
 * supplies the Null engine. CreateEngine and CheckValidBaseFromDescriptor both look the name up
 * among the registered classes, one to call the class's Create, the other to have the class
 * validate the descriptor. Both depend on the family and its engines being registered first,
 * except for a nil descriptor, which needs no lookup.
 */
#include "storage/qmsrRecordCompressionEngineBase.h"

#include "dictionary/qmsdStorageDescriptors.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "foundation/qmllMemoryManager.h"

namespace qm
{

namespace
{

TStringList* gRecordCompressionEngines = nullptr;

constexpr uint32_t cErrNotSupported = 12289;

} // namespace

// CheckValidDictionary is handed over with the family's info, so a table can be checked without
// naming this class.
QM_CLASS_INFO_AS(TqmBaseRecordCompressionEngine, TqmBaseSubEngine::StaticClass(), TqmSubEngineFamilyInfo,
                 &gRecordCompressionEngines, u"RecordCompression",
                 &TqmBaseRecordCompressionEngine::CheckValidDictionary)
QM_CLASS_INFO_AS(TqmNullRecordCompressionEngine, TqmBaseRecordCompressionEngine::StaticClass(),
                 TqmBaseRecordCompressionEngine::TClassInfo, &TqmNullRecordCompressionEngine::Make)

TqmBaseRecordCompressionEngine::TqmBaseRecordCompressionEngine(
    TqmBaseRecordCompressionDescriptor* aDescriptor, int32_t aTableVersion)
    : TqmBaseSubEngine(aDescriptor ? aDescriptor->ID() : 0, aTableVersion), brceDescriptor(aDescriptor)
{
}

TqmBaseRecordCompressionEngine*
TqmBaseRecordCompressionEngine::CreateEngine(TqmBaseRecordCompressionDescriptor* aDescriptor,
                                             int32_t aTableVersion)
{
    // Built directly, so a table without compression gets its engine without going through the
    // registry.
    if (!aDescriptor) return qmNew<TqmNullRecordCompressionEngine>(nullptr, aTableVersion);
    const TClassInfo& info = EngineInfoOrRaise<TClassInfo, EqmBaseRecordCompressionEngineException>(
        StaticClass(), aDescriptor->RecordCompressionEngine());
    return info.Create(aDescriptor, aTableVersion);
}

void TqmBaseRecordCompressionEngine::CheckValidBaseFromDescriptor(
    TqmBaseRecordCompressionDescriptor* aDescriptor)
{
    if (!aDescriptor) return;
    CheckValidByName<TClassInfo, EqmBaseRecordCompressionEngineException>(
        StaticClass(), aDescriptor->RecordCompressionEngine(),
        &TqmBaseRecordCompressionEngine::ValidateDescriptor, aDescriptor);
}

void TqmBaseRecordCompressionEngine::CheckValidDictionary(TqmBaseTableDescriptor* aTableDescriptor)
{
    // The cast gives nil for a missing record descriptor and for one that is not a heap record
    // descriptor; such tables pass without a check.
    auto* record = dynamic_cast<TqmHeapRecordDescriptor*>(
        aTableDescriptor ? aTableDescriptor->RecordDescriptor() : nullptr);
    if (record) CheckValidBaseFromDescriptor(record->RecordCompressionDescriptor());
}

TqmBaseRecordCompressionEngine*
TqmNullRecordCompressionEngine::Make(TqmBaseRecordCompressionDescriptor* aDescriptor, int32_t aTableVersion)
{
    return qmNew<TqmNullRecordCompressionEngine>(aDescriptor, aTableVersion);
}

void TqmNullRecordCompressionEngine::DecompressRecord(const uint8_t*, uint16_t, uint8_t*)
{
    // CompressRecord answers 0 for every record, so no compressed data of this engine exists that
    // could be decoded here.
    throw EqmNullRecordCompressionEngineException(cErrNotSupported, u"%s is not supported by %s",
                                                  {u"DecompressRecord", u"TqmNullRecordCompressionEngine"});
}

void qmRegisterRecordCompressionEngineFamily()
{
    TqmBaseSubEngine::RegisterFamily(TqmBaseRecordCompressionEngine::StaticClass());
    // The family is registered before its engine, and the stop undoes the two in reverse order.
    TqmBaseSubEngine::RegisterEngine(TqmNullRecordCompressionEngine::StaticClass(), u"Null");
}

void qmUnregisterRecordCompressionEngineFamily()
{
    TqmBaseSubEngine::UnregisterEngine(TqmNullRecordCompressionEngine::StaticClass());
    TqmBaseSubEngine::ReleaseFamily(TqmBaseRecordCompressionEngine::StaticClass());
}

} // namespace qm
