#include "conversion/qmsrFieldMapperEngineAutoInc.h"

#include "conversion/qmsdFieldMapperBase.h"
#include "conversion/qmsrFieldMapperCursor.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "foundation/qmllLockedFuncs.h"
#include "server/qmsdServerEngineCursor.h"

#include <algorithm>
#include <cstring>

namespace qm
{

namespace
{

uint32_t AutoIncOf(TqmAbstractCursor* aCursor)
{
    uint32_t value = 0;
    qmCheckErrorCode(qmMapperAutoIncGet(aCursor, value));
    return value;
}

TqmUnitLifetime gUnit;

} // namespace

QM_FACTORY_CLASS_INFO(TqmFieldMapperEngineAutoInc, TqmBaseFieldMapperEngine, TqmFieldMapperEngineClassInfo)

TqmFieldMapperEngineAutoInc::TqmFieldMapperEngineAutoInc(TqmFieldMapperDescriptor* aDescriptor,
                                                         TqmAbstractCursor* aTargetCursor,
                                                         TqmAbstractCursor* aSourceCursor)
    : TqmBaseFieldMapperEngine(aDescriptor, aTargetCursor, aSourceCursor),
      fmeaSourceCursor(aDescriptor->SourceName().empty() ? nullptr : aSourceCursor),
      fmeaTargetCursor(aTargetCursor),
      fmeaTargetFieldsDescriptor(aTargetCursor->TableDescriptor()->FieldsDescriptor()),
      fmeaTargetFieldNumber(fmeaTargetFieldsDescriptor->GetFieldFromName(aDescriptor->TargetName())),
      fmeaApplyToNull(aDescriptor->ApplyDefault())
{
    if (fmeaTargetFieldNumber < 0) throw EqmFieldMapperEngineException(qmInvalidFieldNameErrorCode);
    fmeaTargetFieldOffset = fmeaTargetFieldsDescriptor->FieldDescriptor(fmeaTargetFieldNumber)->Offset();
}

void TqmFieldMapperEngineAutoInc::SetTargetAutoInc()
{
    qmCheckErrorCode(qmMapperAutoIncSet(fmeaTargetCursor, fmeaHighAutoInc));
}

void TqmFieldMapperEngineAutoInc::BeforeFirstRecord()
{
    if (fmeaSourceCursor) fmeaHighAutoInc = AutoIncOf(fmeaSourceCursor);
    SetTargetAutoInc();
}

void TqmFieldMapperEngineAutoInc::BeforeCommit()
{
    if (fmeaSourceCursor) fmeaHighAutoInc = std::max(fmeaHighAutoInc, AutoIncOf(fmeaSourceCursor));
    SetTargetAutoInc();
}

uint32_t TqmFieldMapperEngineAutoInc::MapField(const void*, void* aTarget)
{
    uint8_t* field = static_cast<uint8_t*>(aTarget) + fmeaTargetFieldOffset;
    if (!fmeaTargetFieldsDescriptor->IsRecordFieldNull(fmeaTargetFieldNumber, aTarget))
    {
        uint32_t value;
        std::memcpy(&value, field, sizeof value);
        if (value > fmeaHighAutoInc)
        {
            fmeaHighAutoInc = value;
            SetTargetAutoInc();
        }
    }
    else if (fmeaApplyToNull)
    {
        ++fmeaHighAutoInc;
        std::memcpy(field, &fmeaHighAutoInc, sizeof fmeaHighAutoInc);
        fmeaTargetFieldsDescriptor->SetRecordFieldNull(fmeaTargetFieldNumber, aTarget, false);
        SetTargetAutoInc();
    }
    return qmMappedOk;
}

void qmStartFieldMapperEngineAutoInc()
{
    gUnit.Start(
        [] { RegisterSpecialFieldMapperEngine(TqmFieldMapperEngineAutoInc::StaticClass(), qmtAutoInc); });
}

void qmStopFieldMapperEngineAutoInc()
{
    gUnit.Stop(
        [] { UnregisterSpecialFieldMapperEngine(TqmFieldMapperEngineAutoInc::StaticClass(), qmtAutoInc); });
}

} // namespace qm
