#pragma once
// The record mapper engine of a TqmRecordMapperDescriptor: one field mapper engine per mapping (in
// target-name order), then one per unmapped target field that needs its default value or a special
// engine (in name order), each run once per record. A record that fails gets the lines "Source Table: "
// and, when the source table has an index that identifies a record, "Source Key (Index: <name>): "
// with the record's key, after the failing field's own lines. Field engines whose step is the same for
// every record (a byte copy of an unchanged field, a constant default) are done in one pass without
// their calls, before the others. When source and target have one layout and every field but those
// whose value lives outside the record keeps its bytes (a pack), the record is one copy of the whole
// image, after which only the other fields' engines run.

#include "conversion/qmsdRecordMapperEngineBase.h"
#include "conversion/qmsrFieldMapperEngine.h"

#include <vector>

namespace qm
{

class TqmBaseFieldMapperEngine;
class TqmFieldMapperDescriptor;

class TqmRecordMapperEngine : public TqmBaseRecordMapperEngine
{
    QM_CLASS(TqmRecordMapperEngine)

  public:
    // Errors of the field engines' creation (10038, 10002, 15503) pass out; nothing is kept then.
    TqmRecordMapperEngine(TqmBaseRecordMapperDescriptor* aDescriptor, TqmAbstractCursor* aTargetCursor,
                          TqmAbstractCursor* aSourceCursor);
    ~TqmRecordMapperEngine() override;

    void BeforeFirstRecord() override;
    void BeforeCommit() override;
    uint32_t MapRecord(const void* aSource, void* aTarget) override;
    // MapRecord writes every byte of the target image: the caller need not initialise it.
    bool FillsWholeImage() const { return rmeWholeImage; }
    // MapRecord copies the source image and changes nothing in it.
    bool CopiesImage() const { return rmeWholeImage && rmeReset.empty() && rmeImageMappers.empty(); }
    // The thread's pending message for aErrorCode (the code's own text when it belongs to another code)
    // with the source table's lines; answers aErrorCode.
    virtual uint32_t AddErrorContext(uint32_t aErrorCode, const void* aSource);

  private:
    void FreeOwned() noexcept;
    // The key text of the source record in the first index that identifies one; empty when none.
    std::u16string SourceKeyLine(const void* aSource);

    // Sorts the field engines into simple steps and the ones that run per record.
    void PlanSteps(TqmAbstractCursor* aSourceCursor, TqmAbstractCursor* aTargetCursor);
    // The whole-image copy, when the layouts and the field engines allow it.
    void PlanWholeImage(TqmAbstractCursor* aSourceCursor, TqmAbstractCursor* aTargetCursor);
    uint32_t MapWholeImage(const uint8_t* aSource, uint8_t* aTarget);

    struct TFieldBytes
    {
        int32_t Field, Offset, Length;
    };

    TqmAbstractCursor* rmeSourceCursor;
    std::vector<TqmBaseFieldMapperEngine*> rmeFieldMapper;
    std::vector<TqmFieldSimpleStep> rmeSimpleSteps;
    std::vector<TqmBaseFieldMapperEngine*> rmeOtherMappers;
    int32_t rmeSourceNullOffset = 0;
    int32_t rmeTargetNullOffset = 0;
    std::vector<TqmFieldMapperDescriptor*> rmeFieldMapperDescriptors;
    bool rmeWholeImage = false;
    int32_t rmeImageLength = 0;
    // An initialised target image: the fields the image copy does not keep start from it again.
    std::vector<uint8_t> rmeInitImage;
    std::vector<TFieldBytes> rmeReset;
    std::vector<TqmBaseFieldMapperEngine*> rmeImageMappers;
};

// Start and stop, reference-counted: TqmRecordMapperEngine in the engine family.
void qmStartRecordMapperEngine();
void qmStopRecordMapperEngine();

} // namespace qm
