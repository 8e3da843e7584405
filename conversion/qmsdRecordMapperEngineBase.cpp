#include "conversion/qmsdRecordMapperEngineBase.h"

namespace qm
{

namespace
{

TStringList* gRecordMapperEngines = nullptr;

} // namespace

QM_CLASS_INFO_AS(TqmBaseRecordMapperEngine, TqmBaseRegisterableEngine::StaticClass(),
                 TqmRecordMapperEngineClassInfo, nullptr, &gRecordMapperEngines)

TqmBaseRecordMapperEngine::TqmBaseRecordMapperEngine(TqmBaseRecordMapperDescriptor*, TqmAbstractCursor*,
                                                     TqmAbstractCursor*)
{
}

TqmBaseRecordMapperEngine* TqmBaseRecordMapperEngine::CreateFor(TqmBaseRecordMapperDescriptor* aDescriptor,
                                                                TqmAbstractCursor* aSourceCursor,
                                                                TqmAbstractCursor* aTargetCursor)
{
    const TqmClass engineClass = qmEngineClassForDescriptor<EqmBaseRecordMapperEngineException>(
        StaticClass(), aDescriptor->ClassName(), u"RecordMapper");
    return qmCreatableEngineInfo<TqmRecordMapperEngineClassInfo, EqmBaseRecordMapperEngineException>(
               engineClass, u"RecordMapper", engineClass->ClassName())
        .Create(aDescriptor, aTargetCursor, aSourceCursor);
}

} // namespace qm
