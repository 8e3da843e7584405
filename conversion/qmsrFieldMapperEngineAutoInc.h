#pragma once
// The special engine of AutoInc target fields. It runs after the field's own mapping, on the target
// record: it keeps the highest auto-increment value seen so far, so that after the copy the target
// table's auto-increment value is at least the highest copied value and at least the source table's,
// and (when the description asks for defaults) numbers a target field left NULL with the next value.

#include "conversion/qmsdFieldMapperEngineBase.h"

namespace qm
{

class TqmFieldsDescriptor;
class TqmServerBaseCursor;

class TqmFieldMapperEngineAutoInc : public TqmBaseFieldMapperEngine
{
    QM_CLASS(TqmFieldMapperEngineAutoInc)

  public:
    // The source cursor is kept only when the description names a source field. The target cursor, and
    // the source cursor when kept, must be server cursors (EInvalidCast otherwise): the table's value is
    // set inside the copy's transaction. A target field missing from the target table raises
    // EqmFieldMapperEngineException 10038.
    TqmFieldMapperEngineAutoInc(TqmFieldMapperDescriptor* aDescriptor, TqmAbstractCursor* aTargetCursor,
                                TqmAbstractCursor* aSourceCursor);

    // The highest value starts as the source table's and becomes the target table's.
    void BeforeFirstRecord() override;
    // The target table's value becomes the higher of the highest value and the source table's.
    void BeforeCommit() override;
    // Always 0; a cursor's failing auto-increment operation raises its code.
    uint32_t MapField(const void* aSource, void* aTarget) override;

  private:
    void SetTargetAutoInc();

    TqmServerBaseCursor* fmeaSourceCursor = nullptr;
    TqmServerBaseCursor* fmeaTargetCursor;
    TqmFieldsDescriptor* fmeaTargetFieldsDescriptor;
    int32_t fmeaTargetFieldNumber;
    int32_t fmeaTargetFieldOffset;
    bool fmeaApplyToNull;
    uint32_t fmeaHighAutoInc = 0;
};

// Start and stop, reference-counted: TqmFieldMapperEngineAutoInc as the special engine of AutoInc.
void qmStartFieldMapperEngineAutoInc();
void qmStopFieldMapperEngineAutoInc();

} // namespace qm
