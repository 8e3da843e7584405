/*
 * Picks heap and block-heap engine classes by name, creates them and checks the descriptors that
 * name them. A heap engine owns two helpers: the header handler it is given and the block-heap
 * engine its constructor makes, whose change reports come back through BlockHeapChanged. The
 * creation paths share one ownership rule: the handler belongs to the callee from the call on, so
 * a path that ends without an engine frees it. Both families are registered together and released
 * in reverse order.
 */
#include "storage/qmseBaseHeap.h"

#include "dictionary/qmsdStorageDescriptors.h"

namespace qm
{

namespace
{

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
    const TClassInfo& info =
        EngineInfoOrRaise<TClassInfo, EqmBaseBlockHeapEngineException>(StaticClass(), aEngineName);
    // Create takes table version, header size, block size, while this method takes them in the
    // opposite order. All are integers that convert silently, so a swapped pair would still
    // compile.
    return info.Create(aID, aTableVersion, aHeaderSize, aBlockSize);
}

TqmBaseBlockHeapEngine* TqmBaseBlockHeapEngine::CreateEngine(TqmBaseBlockHeapDescriptor* aDescriptor,
                                                             uint32_t aBlockSize, uint16_t aHeaderSize,
                                                             int32_t aTableVersion)
{
    if (!aDescriptor) return nullptr;
    return CreateEngine(aDescriptor->BlockHeapEngine(), aDescriptor->ID(), aBlockSize, aHeaderSize,
                        aTableVersion);
}

void TqmBaseBlockHeapEngine::CheckValidBaseFromDescriptor(TqmBaseBlockHeapDescriptor* aDescriptor)
{
    // The test must come first, because the descriptor is dereferenced below to get the engine
    // name.
    if (!aDescriptor) return;
    CheckValidByName<TClassInfo, EqmBaseBlockHeapEngineException>(
        StaticClass(), aDescriptor->BlockHeapEngine(), &TqmBaseBlockHeapEngine::ValidateDescriptor,
        aDescriptor);
}

void TqmBaseBlockHeapEngine::DoChanged(PqmBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                                       uint16_t aRecoverableSpace)
{
    // An engine created on its own has no handler set, and calling an empty std::function throws
    // std::bad_function_call.
    if (bbheOnChanged) bbheOnChanged(aBlock, aSegmentCount, aFreeSpaceSize, aRecoverableSpace);
}

TqmBaseHeapEngine::TqmBaseHeapEngine(int32_t aID, std::u16string_view aBlockHeapEngine, int32_t aBlockHeapID,
                                     TqmHeapHeaderHandler* aHeaderHandler, TqmBlockAccess* aDataFile)
    : TqmBaseSubEngine(aID, aDataFile ? aDataFile->_File()->fiQumraVersion : 0), bheDataFile(aDataFile),
      bheHeaderHandler(aHeaderHandler)
{
    // Thrown outside the try block, as there is no handler or block-heap engine to free yet.
    if (!aHeaderHandler) throw EAssertionFailed(u"A heap engine needs a header handler");
    try
    {
        // Tested only here because the initializer list runs first; it uses version 0 for a null
        // file so that this point is reached and the catch block can free the handler.
        if (!aDataFile) throw EAssertionFailed(u"A heap engine needs a data file");
        // Set before the handler's first virtual call below, so DataBlockHeaderSize can already
        // use Engine().
        aHeaderHandler->hhhEngine = this;
        bheBlockHeapEngine = TqmBaseBlockHeapEngine::CreateEngine(
            aBlockHeapEngine, aBlockHeapID, aDataFile->fiBlockSizeBytes(),
            aHeaderHandler->DataBlockHeaderSize(), bseTableVersion);
        // The callback captures this, so the heap engine must outlive its block-heap engine and
        // stay at one address. BlockHeapChanged is pure virtual here, so no change may be reported
        // until the derived constructor has begun.
        bheBlockHeapEngine->SetOnChanged(
            [this](PqmBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                   uint16_t aRecoverableSpace)
            { BlockHeapChanged(aBlock, aSegmentCount, aFreeSpaceSize, aRecoverableSpace); });
    }
    catch (...)
    {
        // The destructor does not run for an object whose constructor throws, so both helpers are
        // freed here. If a derived constructor throws later, this base is complete and its
        // destructor frees them instead.
        qmFree(bheBlockHeapEngine);
        qmFree(bheHeaderHandler);
        throw;
    }
}

TqmBaseHeapEngine::~TqmBaseHeapEngine()
{
    // The block-heap engine goes first, while the handler and the members its callback could reach
    // still exist.
    qmFree(bheBlockHeapEngine);
    qmFree(bheHeaderHandler);
}

TqmBaseHeapEngine* TqmBaseHeapEngine::CreateEngine(std::u16string_view aEngineName,
                                                   std::u16string_view aBlockHeapEngine, int32_t aID,
                                                   TqmHeapHeaderHandler* aHeaderHandler,
                                                   TqmBlockAccess* aDataFile)
{
    const TClassInfo* info;
    try
    {
        info = &EngineInfoOrRaise<TClassInfo, EqmBaseHeapEngineException>(StaticClass(), aEngineName);
    }
    catch (...)
    {
        // The lookup failed before a constructor could take the handler over, so it is freed here.
        qmFree(aHeaderHandler);
        throw;
    }
    // Kept outside the try block: a failing constructor frees the handler itself, and a second
    // qmFree above would free it twice. aID is passed twice because the block heap shares the
    // heap's ID.
    return info->Create(aID, aBlockHeapEngine, aID, aHeaderHandler, aDataFile);
}

TqmBaseHeapEngine* TqmBaseHeapEngine::CreateEngine(TqmBaseHeapDescriptor* aDescriptor,
                                                   TqmBlockAccess* aDataFile,
                                                   TqmHeapHeaderHandler* aHeaderHandler)
{
    // Stays null only for a null descriptor; the other ways to miss an engine class throw. The
    // test after the try block relies on this.
    const TClassInfo* info = nullptr;
    TqmBaseBlockHeapDescriptor* blockHeap = nullptr;
    try
    {
        if (aDescriptor)
        {
            // The engine name is looked up first, as the descriptor check does.
            info = &EngineInfoOrRaise<TClassInfo, EqmBaseHeapEngineException>(StaticClass(),
                                                                              aDescriptor->HeapEngine());
            // Without a block-heap descriptor there would be no block heap to place segments with.
            blockHeap = aDescriptor->BlockHeapDescriptor();
            if (!blockHeap)
                throw EqmBaseHeapEngineException(qmBlockHeapDescriptorRequiredErrorCode,
                                                 qmBlockHeapDescriptorRequiredMessage);
        }
    }
    catch (...)
    {
        qmFree(aHeaderHandler);
        throw;
    }
    if (!info)
    {
        qmFree(aHeaderHandler);
        return nullptr;
    }
    return info->Create(aDescriptor->ID(), blockHeap->BlockHeapEngine(), blockHeap->ID(), aHeaderHandler,
                        aDataFile);
}

void TqmBaseHeapEngine::ValidateDescriptor(TqmBaseHeapDescriptor* aDescriptor)
{
    // Tested explicitly, since CheckValidBaseFromDescriptor accepts null silently and a heap
    // without a block heap would pass.
    if (!aDescriptor->BlockHeapDescriptor())
        throw EqmBaseHeapEngineException(qmBlockHeapDescriptorRequiredErrorCode,
                                         qmBlockHeapDescriptorRequiredMessage);
    TqmBaseBlockHeapEngine::CheckValidBaseFromDescriptor(aDescriptor->BlockHeapDescriptor());
}

void TqmBaseHeapEngine::CheckValidBaseFromDescriptor(TqmBaseHeapDescriptor* aDescriptor)
{
    if (!aDescriptor) return;
    CheckValidByName<TClassInfo, EqmBaseHeapEngineException>(
        StaticClass(), aDescriptor->HeapEngine(), &TqmBaseHeapEngine::ValidateDescriptor, aDescriptor);
}

void qmRegisterHeapFamilies()
{
    TqmBaseSubEngine::RegisterFamily(TqmBaseBlockHeapEngine::StaticClass());
    TqmBaseSubEngine::RegisterFamily(TqmBaseHeapEngine::StaticClass());
}

void qmUnregisterHeapFamilies()
{
    TqmBaseSubEngine::ReleaseFamily(TqmBaseHeapEngine::StaticClass());
    TqmBaseSubEngine::ReleaseFamily(TqmBaseBlockHeapEngine::StaticClass());
}

} // namespace qm
