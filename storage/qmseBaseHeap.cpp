#include "storage/qmseBaseHeap.h"

namespace qm {

namespace {

TStringList* gBlockHeapEngines = nullptr;
TStringList* gHeapEngines = nullptr;

} // namespace

QM_CLASS_INFO_AS(TqmBaseBlockHeapEngine, TqmBaseSubEngine::StaticClass(), TqmSubEngineFamilyInfo,
                 &gBlockHeapEngines, u"BlockHeap")

QM_CLASS_INFO_AS(TqmBaseHeapEngine, TqmBaseSubEngine::StaticClass(), TqmSubEngineFamilyInfo, &gHeapEngines,
                 u"Heap")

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

TqmBaseHeapEngine::TqmBaseHeapEngine(int32_t aID, std::u16string_view aBlockHeapEngine,
                                     TqmHeapHeaderHandler* aHeaderHandler, TqmBlockAccess* aDataFile)
    : TqmBaseSubEngine(aID, aDataFile ? aDataFile->_File()->fiQumraVersion : 0), bheDataFile(aDataFile),
      bheHeaderHandler(aHeaderHandler)
{
    if (!aHeaderHandler)
        throw EAssertionFailed(u"A heap engine needs a header handler");
    try
    {
        if (!aDataFile)
            throw EAssertionFailed(u"A heap engine needs a data file");
        aHeaderHandler->hhhEngine = this;
        bheBlockHeapEngine = TqmBaseBlockHeapEngine::CreateEngine(
            aBlockHeapEngine, aID, aDataFile->fiBlockSizeBytes(), aHeaderHandler->DataBlockHeaderSize(), bseTableVersion);
        bheBlockHeapEngine->SetOnChanged(
            [this](PqmBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize, uint16_t aRecoverableSpace) {
                BlockHeapChanged(aBlock, aSegmentCount, aFreeSpaceSize, aRecoverableSpace);
            });
    }
    catch (...)
    {
        qmFree(bheBlockHeapEngine);
        qmFree(bheHeaderHandler);
        throw;
    }
}

TqmBaseHeapEngine::~TqmBaseHeapEngine()
{
    qmFree(bheBlockHeapEngine);
    qmFree(bheHeaderHandler);
}

TqmBaseHeapEngine* TqmBaseHeapEngine::CreateEngine(std::u16string_view aEngineName,
                                                   std::u16string_view aBlockHeapEngine, int32_t aID,
                                                   TqmHeapHeaderHandler* aHeaderHandler, TqmBlockAccess* aDataFile)
{
    TqmClass c;
    try
    {
        c = EngineClassOrRaise<EqmBaseHeapEngineException>(StaticClass(), aEngineName);
    }
    catch (...)
    {
        qmFree(aHeaderHandler);
        throw;
    }
    auto info = dynamic_cast<const TqmSubEngineClassInfo<TCreate>*>(c);
    if (!info)
    {
        qmFree(aHeaderHandler);
        throw EqmBaseHeapEngineException(qmUnknownEngineErrorCode, qmUnknownEngineMessage,
                                         {FamilyOf(c).FamilyWord(), std::u16string(aEngineName)});
    }
    return info->Create(aID, aBlockHeapEngine, aHeaderHandler, aDataFile);
}

void qmRegisterHeapFamilies()
{
    TqmBaseSubEngine::RegisterFamily(TqmBaseBlockHeapEngine::StaticClass());
    TqmBaseSubEngine::RegisterFamily(TqmBaseHeapEngine::StaticClass());
}

void qmUnregisterHeapFamilies()
{
    TqmBaseSubEngine::UnregisterFamily(TqmBaseHeapEngine::StaticClass());
    delete std::exchange(gHeapEngines, nullptr);
    TqmBaseSubEngine::UnregisterFamily(TqmBaseBlockHeapEngine::StaticClass());
    delete std::exchange(gBlockHeapEngines, nullptr);
}

} // namespace qm
