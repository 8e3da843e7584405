/*
 * Lets the server map records and tables without knowing the mapper engines. One static object
 * sits in the server's hook; it builds by-name table mapper descriptions and wraps a record mapper
 * engine in an adapter that forwards the per-record calls. The caller gets ownership of what both
 * methods return, and the adapter in turn owns its engine. When creation fails halfway, the object
 * made so far is freed before the exception goes on.
 */
#include "conversion/qmsrServerTableMapping.h"

#include "conversion/qmsdRecordMapperEngineBase.h"
#include "conversion/qmsdTableMapperDescriptor.h"
#include "conversion/qmsrRecordMapperEngine.h"
#include "foundation/qmllUtils.h"
#include "server/qmsrServerEngineTableMapping.h"

namespace qm
{

namespace
{

class TqmRecordMapping : public TqmServerRecordMapping
{
  public:
    // Both image answers are asked of the engine once, here, so the server can query them later
    // without another cast.
    explicit TqmRecordMapping(TqmBaseRecordMapperEngine* aEngine)
        : rmEngine(aEngine), rmWholeImage(IsWholeImage(aEngine)), rmCopiesImage(IsImageCopy(aEngine))
    {
    }
    ~TqmRecordMapping() override { qmFree(rmEngine); }
    void BeforeFirstRecord() override { rmEngine->BeforeFirstRecord(); }
    uint32_t MapRecord(const void* aSource, void* aTarget) override
    {
        return rmEngine->MapRecord(aSource, aTarget);
    }
    void BeforeCommit() override { rmEngine->BeforeCommit(); }
    bool FillsWholeImage() const override { return rmWholeImage; }
    bool CopiesImage() const override { return rmCopiesImage; }

  private:
    static bool IsWholeImage(TqmBaseRecordMapperEngine* aEngine)
    {
        // An engine of another class gives null and so the answer false: the caller then has to
        // initialise the target image itself.
        const auto* engine = dynamic_cast<TqmRecordMapperEngine*>(aEngine);
        return engine && engine->FillsWholeImage();
    }
    static bool IsImageCopy(TqmBaseRecordMapperEngine* aEngine)
    {
        const auto* engine = dynamic_cast<TqmRecordMapperEngine*>(aEngine);
        return engine && engine->CopiesImage();
    }

    TqmBaseRecordMapperEngine* rmEngine;
    bool rmWholeImage;
    bool rmCopiesImage;
};

class TqmTableMapping final : public TqmServerTableMapping
{
  public:
    TqmBaseTableMapperDescriptor* MapAllTablesAndFieldsByName(TqmBaseTableDescriptor* aSource,
                                                              TqmBaseTableDescriptor* aTarget) override
    {
        auto* descriptor = qmNew<TqmTableMapperDescriptor>();
        try
        {
            descriptor->MapAllTablesAndFieldsByName(aSource, aTarget, dlaFail);
        }
        catch (...)
        {
            // Nobody else holds the half-filled descriptor yet, so it is freed here.
            qmFree(descriptor);
            throw;
        }
        return descriptor;
    }

    TqmServerRecordMapping* CreateRecordMapper(TqmBaseRecordMapperDescriptor* aDescriptor,
                                               TqmAbstractCursor* aSourceCursor,
                                               TqmAbstractCursor* aTargetCursor) override
    {
        TqmBaseRecordMapperEngine* engine =
            TqmBaseRecordMapperEngine::CreateFor(aDescriptor, aSourceCursor, aTargetCursor);
        try
        {
            // From here the mapping owns the engine; if its creation throws, its destructor does
            // not run and the handler frees the engine once.
            return qmNew<TqmRecordMapping>(engine);
        }
        catch (...)
        {
            qmFree(engine);
            throw;
        }
    }
};

TqmTableMapping gTableMapping;

} // namespace

void qmStartServerTableMapping()
{
    qmInstallHook<TqmServerTableMapping*>(qmServerTableMappingHook, &gTableMapping);
}

void qmStopServerTableMapping()
{
    qmRemoveHook<TqmServerTableMapping*>(qmServerTableMappingHook, &gTableMapping);
}

} // namespace qm
