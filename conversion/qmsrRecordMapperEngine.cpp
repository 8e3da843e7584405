/*
 * Maps a source record onto a target record through a list of field engines, which the constructor
 * sorts so that simple fields need no call per record. MapRecord takes one of three routes: a copy
 * of the whole record followed by the fields that need work, fixed steps followed by the remaining
 * engines, or each engine in turn when there is no source record. rmeFieldMapper owns the engines
 * and the other lists only point to them. The caller must pass an initialised target record, since
 * a field without a value to write may be left untouched. The first failing field ends the record,
 * and its message gains the source table and key.
 */
#include "conversion/qmsrRecordMapperEngine.h"

#include "conversion/qmsdFieldMapperEngineBase.h"
#include "conversion/qmsdRecordMapperDescriptor.h"
#include "conversion/qmsrFieldMapperEngine.h"
#include "dictionary/qmsdFieldCopy.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdRecordLayout.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "foundation/qmllLockedFuncs.h"
#include "server/qmsdServerEngineCursor.h"
#include "storage/qmsdKeyEngineBase.h"

#include <cstring>

namespace qm
{

namespace
{

// A key of the index names one record: a composite key without a condition, no key field left out of
// the index by a null rule, and either no duplicates at all or only required key fields (so no key
// with a null is shared by several records).
bool IdentifiesRecords(TqmIndexDescriptor* aIndex)
{
    if (aIndex->Dups() == idAll) return false;
    auto* key = dynamic_cast<TqmCompKeyDescriptor*>(aIndex->KeyDescriptor());
    if (!key || key->Filter()) return false;
    for (int32_t i = 0; i < key->KeyFieldCount(); ++i)
    {
        TqmKeyFieldDescriptor* keyField = key->ckdGetKeyField(i);
        if (keyField->NullBehaviour() == nbFilterNull || keyField->NullBehaviour() == nbFilterNonNull)
            return false;
        // With idNone no two records share a key, so nulls do not matter. Otherwise each key field
        // must be required, and a key field without a field descriptor counts as not required.
        if (aIndex->Dups() != idNone && !(keyField->Field() && keyField->Field()->Required())) return false;
    }
    return true;
}

TqmUnitLifetime gUnit;

} // namespace

QM_FACTORY_CLASS_INFO(TqmRecordMapperEngine, TqmBaseRecordMapperEngine, TqmRecordMapperEngineClassInfo)

TqmRecordMapperEngine::TqmRecordMapperEngine(TqmBaseRecordMapperDescriptor* aDescriptor,
                                             TqmAbstractCursor* aTargetCursor,
                                             TqmAbstractCursor* aSourceCursor)
    : TqmBaseRecordMapperEngine(aDescriptor, aTargetCursor, aSourceCursor), rmeSourceCursor(aSourceCursor)
{
    auto* descriptor = dynamic_cast<TqmRecordMapperDescriptor*>(aDescriptor);
    // Raised before anything is created, so there is nothing to free yet.
    if (!descriptor) throw EqmBaseRecordMapperEngineException(qmIncompatibleStreamErrorCode);
    try
    {
        TStringList mapped(dupAccept, true, false);
        for (int32_t i = 0; i < descriptor->FieldMapperCount(); ++i)
        {
            TqmFieldMapperDescriptor* mapping = descriptor->rmdGetMapper(i);
            // CreateFor takes the source cursor first, while the engines' constructors take the
            // target first. Both have the same type, so the compiler does not notice a swap.
            rmeFieldMapper.push_back(
                TqmBaseFieldMapperEngine::CreateFor(mapping, aSourceCursor, aTargetCursor));
            if (!mapping->TargetName().empty()) mapped.Add(mapping->TargetName());
        }
        TqmFieldsDescriptor* targetFields = aTargetCursor->TableDescriptor()->FieldsDescriptor();
        TStringList targetNames(dupAccept, true, false);
        targetFields->GetFields(targetNames);
        for (int i = 0; i < targetNames.Count(); ++i)
        {
            // A field the description maps gets no second engine here, which would write over the
            // mapped value.
            if (mapped.IndexOf(targetNames.Get(i)) >= 0) continue;
            const auto* field = static_cast<TqmFieldDescriptor*>(targetNames.GetObject(i));
            // An unmapped field gets an engine only if there is something to do: a default to
            // apply, or a type with a special engine. Any other stays as the caller prepared it,
            // and its lack of an engine later rules out the whole-record copy.
            if (!(descriptor->ApplyDefaultForUnmapped() && field->DefaultValue()) &&
                !TqmBaseFieldMapperEngine::HasSpecialMapper(field->FieldType()))
                continue;
            // The empty source name is what marks the mapping as unmapped for the field engine.
            auto* unmapped = qmNew<TqmFieldMapperDescriptor>(u"", field->Name(), dlaFail);
            // Listed before the engine is created, so that the descriptor is freed even if
            // CreateFor raises.
            rmeFieldMapperDescriptors.push_back(unmapped);
            // Must come before CreateFor, because the field engine reads this setting in its
            // constructor.
            unmapped->SetApplyDefault(descriptor->ApplyDefaultForUnmapped());
            rmeFieldMapper.push_back(
                TqmBaseFieldMapperEngine::CreateFor(unmapped, aSourceCursor, aTargetCursor));
        }
        PlanSteps(aSourceCursor, aTargetCursor);
    }
    catch (...)
    {
        FreeOwned();
        throw;
    }
}

TqmRecordMapperEngine::~TqmRecordMapperEngine()
{
    FreeOwned();
}

void TqmRecordMapperEngine::FreeOwned() noexcept
{
    // The engines go first, the last created one leading, and the descriptors they were made from
    // after them. Only descriptors made here are freed; those of the description stay with it.
    while (!rmeFieldMapper.empty())
    {
        qmFreeDescriptorQuietly(rmeFieldMapper.back());
        rmeFieldMapper.pop_back();
    }
    qmFreeDescriptorsQuietly(rmeFieldMapperDescriptors);
}

void TqmRecordMapperEngine::PlanSteps(TqmAbstractCursor* aSourceCursor, TqmAbstractCursor* aTargetCursor)
{
    // The null flags are addressed from the end of the logical record, so its length is their
    // offset. Source and target can differ, hence one offset for each.
    rmeSourceNullOffset = aSourceCursor->TableDescriptor()->FieldsDescriptor()->LogicalRecordLength();
    rmeTargetNullOffset = aTargetCursor->TableDescriptor()->FieldsDescriptor()->LogicalRecordLength();
    for (TqmBaseFieldMapperEngine* engine : rmeFieldMapper)
    {
        // Only the plain field engine is known to do no more than its step says.
        if (engine->ClassType() == TqmFieldMapperEngine::StaticClass())
        {
            TqmFieldSimpleStep step = static_cast<TqmFieldMapperEngine*>(engine)->SimpleStep();
            if (step.Kind != TqmFieldSimpleStep::sNone)
            {
                // An engine goes into one list only, or its field would be written twice. Steps
                // run before the remaining engines, whatever order the description gave.
                rmeSimpleSteps.push_back(std::move(step));
                continue;
            }
        }
        rmeOtherMappers.push_back(engine);
    }
    PlanWholeImage(aSourceCursor, aTargetCursor);
}

void TqmRecordMapperEngine::PlanWholeImage(TqmAbstractCursor* aSourceCursor, TqmAbstractCursor* aTargetCursor)
{
    TqmFieldsDescriptor* source = aSourceCursor->TableDescriptor()->FieldsDescriptor();
    TqmFieldsDescriptor* target = aTargetCursor->TableDescriptor()->FieldsDescriptor();
    const int32_t count = target->FieldCount();
    // Copying the record as one block needs the same field count, the same total length and the
    // null flags at the same offset. Each early return leaves the plan of PlanSteps in force.
    if (count == 0 || source->FieldCount() != count || source->RecordLength() != target->RecordLength() ||
        source->LogicalRecordLength() != target->LogicalRecordLength())
        return;
    // Every target field has exactly one engine: one that keeps the source bytes, or one that runs
    // after the copy on the field made fresh again.
    std::vector<bool> covered(size_t(count), false);
    std::vector<TFieldBytes> reset;
    std::vector<TqmBaseFieldMapperEngine*> mappers;
    for (TqmBaseFieldMapperEngine* engine : rmeFieldMapper)
    {
        // Another class may write more than its own target field, which this plan could not
        // account for.
        if (engine->ClassType() != TqmFieldMapperEngine::StaticClass()) return;
        const auto* field = static_cast<TqmFieldMapperEngine*>(engine);
        const int32_t number = field->TargetFieldNumber();
        // A second engine for the same field ends the attempt, since the plan has one reset and
        // one mapping per field.
        if (number < 0 || number >= count || covered[size_t(number)]) return;
        covered[size_t(number)] = true;
        if (field->KeepsSourceBytes()) continue;
        const TqmFieldDescriptor* descriptor = target->FieldDescriptor(number);
        // With ten fields of which nine keep their source bytes, the copy does the nine and this
        // list holds the one to reset and map.
        reset.push_back({number, descriptor->Offset(), descriptor->Length()});
        mappers.push_back(engine);
    }
    // A field without an engine must stay as the caller prepared it, but the copy would overwrite
    // it with source bytes.
    for (bool c : covered)
        if (!c) return;
    // The members are set only after all checks have passed, with the switch that MapRecord looks
    // at last.
    rmeImageLength = target->RecordLength();
    rmeInitImage.assign(size_t(rmeImageLength), 0);
    // This initialised record supplies the bytes and null flags for the fields that are reset
    // after each copy.
    target->InitRecord(rmeInitImage.data());
    rmeReset = std::move(reset);
    rmeImageMappers = std::move(mappers);
    rmeWholeImage = true;
}

uint32_t TqmRecordMapperEngine::MapWholeImage(const uint8_t* aSource, uint8_t* aTarget)
{
    // The length covers the null flags as well, so the fields that keep their bytes are finished
    // after this line.
    std::memcpy(aTarget, aSource, size_t(rmeImageLength));
    const uint8_t* fresh = rmeInitImage.data();
    // The reset must come before the engines. If target field 3 is mapped from source field 5 and
    // that is NULL without a default, its engine writes nothing, and the bytes of source field 3
    // would remain.
    for (const TFieldBytes& field : rmeReset)
    {
        std::memcpy(aTarget + field.Offset, fresh + field.Offset, size_t(field.Length));
        qmSetRecordNullBit(aTarget, rmeTargetNullOffset, field.Field,
                           qmRecordNullBit(fresh, rmeTargetNullOffset, field.Field));
    }
    for (TqmBaseFieldMapperEngine* engine : rmeImageMappers)
        if (const uint32_t result = engine->MapField(aSource, aTarget))
            return AddErrorContext(result, aSource);
    return 0;
}

void TqmRecordMapperEngine::BeforeFirstRecord()
{
    // All engines are told, including those whose work per record the steps or the block copy have
    // taken over.
    for (TqmBaseFieldMapperEngine* engine : rmeFieldMapper)
        engine->BeforeFirstRecord();
}

void TqmRecordMapperEngine::BeforeCommit()
{
    for (TqmBaseFieldMapperEngine* engine : rmeFieldMapper)
        engine->BeforeCommit();
}

uint32_t TqmRecordMapperEngine::MapRecord(const void* aSource, void* aTarget)
{
    // Without a source record there are no bytes or null flags to copy, so neither plan can be
    // used.
    if (!aSource)
    {
        for (TqmBaseFieldMapperEngine* engine : rmeFieldMapper)
            if (const uint32_t result = engine->MapField(aSource, aTarget))
                return AddErrorContext(result, aSource);
        return 0;
    }
    const auto* source = static_cast<const uint8_t*>(aSource);
    auto* target = static_cast<uint8_t*>(aTarget);
    if (rmeWholeImage) return MapWholeImage(source, target);
    for (const TqmFieldSimpleStep& step : rmeSimpleSteps)
    {
        if (step.Kind == TqmFieldSimpleStep::sCopy)
        {
            // A NULL source skips the flag below as well, leaving the target's bytes and null flag
            // as prepared.
            if (qmRecordNullBit(source, rmeSourceNullOffset, step.SourceField)) continue;
            qmCopyFieldBytes(target + step.TargetOffset, source + step.SourceOffset, size_t(step.Length));
        }
        else
            qmCopyFieldBytes(target + step.TargetOffset, step.Value.data(), step.Value.size());
        qmSetRecordNullBit(target, rmeTargetNullOffset, step.TargetField, false);
    }
    // These go through the full MapField. When one fails, the fields written so far stay in the
    // target, so the caller must not use the record.
    for (TqmBaseFieldMapperEngine* engine : rmeOtherMappers)
        if (const uint32_t result = engine->MapField(aSource, aTarget))
            return AddErrorContext(result, aSource);
    return 0;
}

uint32_t TqmRecordMapperEngine::AddErrorContext(uint32_t aErrorCode, const void* aSource)
{
    // Unlike the field engine, this adds its lines for every error code.
    return qmAppendErrorContext(aErrorCode,
                                u"\r\nSource Table: " + rmeSourceCursor->FullName() + SourceKeyLine(aSource));
}

std::u16string TqmRecordMapperEngine::SourceKeyLine(const void* aSource)
{
    // Only a help for the reader of the message: whatever fails here leaves the line out.
    try
    {
        TqmMainIndicesDescriptor* indexes = rmeSourceCursor->TableDescriptor()->IndicesDescriptor();
        for (int32_t i = 0; indexes && i < indexes->IndexCount(); ++i)
        {
            TqmIndexDescriptor* index = indexes->IndexDescriptor(i);
            // The first suitable index decides: if its key cannot be built, the line stays empty
            // and no other index is tried.
            if (!IdentifiesRecords(index)) continue;
            TqmBaseKeyEngine* keyEngine = TqmBaseKeyEngine::CreateFor(index->KeyDescriptor());
            std::u16string line;
            PqmByteArray key = keyEngine->AllocKey();
            // The inner try keeps a failing build or display of the key from skipping the two
            // frees below.
            try
            {
                if (keyEngine->BuildKey(static_cast<const uint8_t*>(aSource), key, 0, false) == 0)
                    line = u"\r\nSource Key (Index: " + index->Name() + u"): " + keyEngine->KeyAsString(key);
            }
            catch (...)
            {
            }
            // The key is given back to the engine that allocated it, so this has to happen before
            // the engine is freed.
            keyEngine->FreeKey(key);
            qmFreeDescriptorQuietly(keyEngine);
            return line;
        }
    }
    catch (...)
    {
    }
    // Reached when no index identifies a record or the search raised; the message then names the
    // table alone.
    return {};
}

void qmStartRecordMapperEngine()
{
    gUnit.Start([] { TqmBaseRegisterableEngine::RegisterEngine(TqmRecordMapperEngine::StaticClass()); });
}

void qmStopRecordMapperEngine()
{
    // Must balance a start, as the class leaves the engine family only when the count runs out.
    gUnit.Stop([] { TqmBaseRegisterableEngine::UnregisterEngine(TqmRecordMapperEngine::StaticClass()); });
}

} // namespace qm
