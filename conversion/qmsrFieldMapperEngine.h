#pragma once
// The field mapper engine of a TqmFieldMapperDescriptor: fills one target field per record through the
// mapping method the registry gives for the source and target fields, applies the data-loss action and
// the target field's default value, runs the special engine of the target field's type, and completes
// the message of a value that does not convert with the source field, target field and source value.
//
// Per record: an unmapped target field (no source name) or a NULL source gets the default value when
// the description asks for defaults and the field has one, and is left as the caller prepared it
// otherwise. A value the method refuses (10002), under dlaNull, and a value the method has none for
// (the result "no value"), in any mode, become the default, else NULL; every other error passes on.

#include "conversion/qmsdFieldMapperBase.h"
#include "conversion/qmsdFieldMapperEngineBase.h"

#include <string>
#include <vector>

namespace qm
{

class TqmBaseDefaultValueEngine;
class TqmFieldDescriptor;
class TqmFieldsDescriptor;

// What a field mapper engine does to every record when that is one fixed step, so that a record
// mapper can do it without the per-field call: sCopy copies the source bytes over when the source is
// not NULL (a NULL one leaves the target as the caller prepared it); sConstant stores Value whatever the
// source. Either clears the target's null flag when it writes.
struct TqmFieldSimpleStep
{
    enum TKind
    {
        sNone,
        sCopy,
        sConstant
    };
    TKind Kind = sNone;
    int32_t SourceField = -1;
    int32_t SourceOffset = 0;
    int32_t TargetField = -1;
    int32_t TargetOffset = 0;
    int32_t Length = 0;
    std::vector<uint8_t> Value;
};

class TqmFieldMapperEngine : public TqmBaseFieldMapperEngine
{
    QM_CLASS(TqmFieldMapperEngine)

  public:
    // A target (or named source) field missing from its table raises EqmFieldMapperEngineException
    // 10038; a pair the registry has no method for raises it with 10002 and "No valid Field Mapper
    // available." with the two fields.
    TqmFieldMapperEngine(TqmFieldMapperDescriptor* aDescriptor, TqmAbstractCursor* aTargetCursor,
                         TqmAbstractCursor* aSourceCursor);
    ~TqmFieldMapperEngine() override;

    void BeforeFirstRecord() override;
    void BeforeCommit() override;
    uint32_t MapField(const void* aSource, void* aTarget) override;
    // The fixed step MapField takes for every record, sNone when it depends on the value (a conversion,
    // a default for NULL, a special engine, a default that changes per record).
    TqmFieldSimpleStep SimpleStep() const;
    // The target field takes the source field's bytes and null flag as they are: the same field at the
    // same place of the same layout, mapped without default or special engine, its value held in the
    // record itself (no BLOB, auto-increment or revision field).
    bool KeepsSourceBytes() const;
    int32_t TargetFieldNumber() const { return fmeTargetFieldNumber; }
    // For 10002: the thread's pending message (the code's own text when it belongs to another code)
    // with the lines "Source Field: ", "Target Field: " and "Source Value: ". Other codes pass as they
    // are.
    virtual uint32_t AddErrorContext(uint32_t aErrorCode, const void* aSource);

  private:
    void ApplyDefault(void* aTarget);
    std::u16string SourceValueText(const void* aSource);
    void FreeOwned() noexcept;

    TqmFieldsDescriptor* fmeSourceFieldsDescriptor = nullptr;
    TqmFieldDescriptor* fmeSourceFieldDesc = nullptr;
    int32_t fmeSourceFieldNumber = -1;
    int32_t fmeSourceFieldOffset = 0;
    TqmFieldsDescriptor* fmeTargetFieldsDescriptor = nullptr;
    TqmFieldDescriptor* fmeTargetFieldDesc = nullptr;
    int32_t fmeTargetFieldNumber = -1;
    int32_t fmeTargetFieldOffset = 0;
    TqmDataLossAction fmeDataLossAction;
    TqmMappingMethod fmeFieldMapperMethod;
    TqmBaseFieldMapper* fmeFieldMapper = nullptr;
    TqmBaseDefaultValueEngine* fmeDefaultValueEngine = nullptr;
    TqmBaseFieldMapperEngine* fmeSpecialMapperEngine = nullptr;
};

// The lines a conversion error's message gets: the thread's pending message for aErrorCode (the
// code's own text when the pending one belongs to another code) with aLines appended after a CR LF,
// stored back as the pending message; answers aErrorCode.
uint32_t qmAppendErrorContext(uint32_t aErrorCode, const std::u16string& aLines);

// Start and stop, reference-counted: TqmFieldMapperEngine in the engine family.
void qmStartFieldMapperEngine();
void qmStopFieldMapperEngine();

} // namespace qm
