/*
 * Creates the engine that matches a record mapper description, by looking up the description's
 * class name in the registry whose pointer is held here and handed to the family's class info.
 */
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
    // The cursors change places here: this method takes source before target, while the engines'
    // constructor takes target before source.
    return qmCreateEngineForDescriptor<TqmRecordMapperEngineClassInfo, EqmBaseRecordMapperEngineException>(
        StaticClass(), aDescriptor->ClassName(), u"RecordMapper", aDescriptor, aTargetCursor, aSourceCursor);
}

} // namespace qm
