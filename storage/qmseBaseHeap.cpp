#include "storage/qmseBaseHeap.h"

namespace qm {

namespace {

TStringList* gBlockHeapEngines = nullptr;

} // namespace

QM_CLASS_INFO_AS(TqmBaseBlockHeapEngine, TqmBaseSubEngine::StaticClass(), TqmSubEngineFamilyInfo,
                 &gBlockHeapEngines, u"BlockHeap")

TqmBaseBlockHeapEngine* TqmBaseBlockHeapEngine::CreateEngine(std::u16string_view aEngineName, int32_t aID,
                                                             uint32_t aBlockSize, uint16_t aHeaderSize,
                                                             int32_t aTableVersion)
{
    TqmClass c = EngineClassOrRaise<EqmBaseBlockHeapEngineException>(StaticClass(), aEngineName);
    auto info = dynamic_cast<const TqmSubEngineClassInfo<TCreate>*>(c);
    if (!info)
        throw EqmBaseBlockHeapEngineException(qmUnknownEngineErrorCode, qmUnknownEngineMessage,
                                              {FamilyOf(c).FamilyWord(), std::u16string(aEngineName)});
    return info->Create(aID, aTableVersion, aHeaderSize, aBlockSize);
}

void TqmBaseBlockHeapEngine::DoChanged(PqmBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                                       uint16_t aRecoverableSpace)
{
    if (bbheOnChanged)
        bbheOnChanged(aBlock, aSegmentCount, aFreeSpaceSize, aRecoverableSpace);
}

void qmRegisterHeapFamilies()
{
    TqmBaseSubEngine::RegisterFamily(TqmBaseBlockHeapEngine::StaticClass());
}

void qmUnregisterHeapFamilies()
{
    TqmBaseSubEngine::UnregisterFamily(TqmBaseBlockHeapEngine::StaticClass());
    delete std::exchange(gBlockHeapEngines, nullptr);
}

} // namespace qm
