/*
 * Keeps the target table's auto-increment value in line with the records being copied.
 * BeforeFirstRecord takes the starting value from the source table, MapField raises it as records
 * pass, and BeforeCommit compares it with the source once more. All three share fmeaHighAutoInc,
 * and each change to it is written to the target table at once through SetTargetAutoInc.
 */
#include "conversion/qmsrFieldMapperEngineAutoInc.h"

#include "conversion/qmsdFieldMapperBase.h"
#include "conversion/qmsrFieldMapperCursor.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "foundation/qmllLockedFuncs.h"
#include "platform/Exceptions.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsrServerEngineBaseCursor.h"

#include <algorithm>
#include <cstring>

namespace qm
{

namespace
{

// The cursor as a server cursor; any other cursor is a programming error of the caller.
TqmServerBaseCursor* ServerCursor(TqmAbstractCursor* aCursor)
{
    // The cast also gives null for a null cursor, which the message then shows as nil.
    auto* server = dynamic_cast<TqmServerBaseCursor*>(aCursor);
    if (!server)
        throw EInvalidCast(u"Invalid class typecast: " +
                           (aCursor ? aCursor->ClassName() : std::u16string(u"nil")) + u" is not a " +
                           TqmServerBaseCursor::StaticClass()->ClassName());
    return server;
}

uint32_t AutoIncOf(TqmServerBaseCursor* aCursor)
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
      fmeaSourceCursor(aDescriptor->SourceName().empty() ? nullptr : ServerCursor(aSourceCursor)),
      fmeaTargetCursor(ServerCursor(aTargetCursor)),
      fmeaTargetFieldsDescriptor(aTargetCursor->TableDescriptor()->FieldsDescriptor()),
      fmeaTargetFieldNumber(fmeaTargetFieldsDescriptor->GetFieldFromName(aDescriptor->TargetName())),
      fmeaApplyToNull(aDescriptor->ApplyDefault())
{
    // Checked before the next line, which uses the number to fetch the field's descriptor.
    if (fmeaTargetFieldNumber < 0) throw EqmFieldMapperEngineException(qmInvalidFieldNameErrorCode);
    fmeaTargetFieldOffset = fmeaTargetFieldsDescriptor->FieldDescriptor(fmeaTargetFieldNumber)->Offset();
}

void TqmFieldMapperEngineAutoInc::SetTargetAutoInc()
{
    qmCheckErrorCode(qmMapperAutoIncSet(fmeaTargetCursor, fmeaHighAutoInc));
}

void TqmFieldMapperEngineAutoInc::BeforeFirstRecord()
{
    // Without a source field the count starts at 0, so a first record left NULL is numbered 1 when
    // defaults apply.
    if (fmeaSourceCursor) fmeaHighAutoInc = AutoIncOf(fmeaSourceCursor);
    SetTargetAutoInc();
}

void TqmFieldMapperEngineAutoInc::BeforeCommit()
{
    // The source table's value may have risen during the copy, while copied records may lie above
    // it. With 50 in the source and 70 copied, the target gets 70.
    if (fmeaSourceCursor) fmeaHighAutoInc = std::max(fmeaHighAutoInc, AutoIncOf(fmeaSourceCursor));
    SetTargetAutoInc();
}

uint32_t TqmFieldMapperEngineAutoInc::MapField(const void*, void* aTarget)
{
    uint8_t* field = static_cast<uint8_t*>(aTarget) + fmeaTargetFieldOffset;
    if (!fmeaTargetFieldsDescriptor->IsRecordFieldNull(fmeaTargetFieldNumber, aTarget))
    {
        uint32_t value;
        // The field may lie at an unaligned place in the record, so its four bytes are copied out.
        std::memcpy(&value, field, sizeof value);
        // Only a new highest value reaches the cursor: starting from 7, the values 5, 9 and 9 set
        // the table once, to 9.
        if (value > fmeaHighAutoInc)
        {
            fmeaHighAutoInc = value;
            SetTargetAutoInc();
        }
    }
    else if (fmeaApplyToNull)
    {
        // With 9 as the highest value so far the field becomes 10, and the next NULL one 11. The
        // null flag must be cleared too, or the number would not count as a value.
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
