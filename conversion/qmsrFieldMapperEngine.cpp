/*
 * Fills one target field per record. The constructor settles once which mapping method, default
 * value engine and special engine apply, and MapField then runs them for each record in that
 * order, keeping the target's null flag in step with its bytes. A conversion that fails leaves
 * through AddErrorContext, which adds to the thread's pending message. SimpleStep and
 * KeepsSourceBytes describe the same mapping to a record mapper that wants to skip the call, so a
 * change to MapField must be carried over to both. The field descriptors belong to the cursors'
 * tables; the mapper and the two helper engines are owned here.
 */
#include "conversion/qmsrFieldMapperEngine.h"

#include "conversion/qmsdFieldMapperRules.h"
#include "dictionary/qmsdDefaultValueEngines.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "foundation/qmllLockedFuncs.h"
#include "foundation/qmllWideString.h"
#include "platform/Variant.h"
#include "server/qmsdServerEngineCursor.h"

namespace qm
{

namespace
{

constexpr char16_t kCrLf[] = u"\r\n";

TqmFieldsDescriptor* FieldsOf(TqmAbstractCursor* aCursor)
{
    return aCursor->TableDescriptor()->FieldsDescriptor();
}

// The field of that name (letter case ignored) and its position; a missing one raises 10038 naming the
// side it is missing from.
TqmFieldDescriptor* FieldNamed(TqmFieldsDescriptor* aFields, const std::u16string& aName, int32_t& aIndex,
                               const char16_t* aSide)
{
    aIndex = aFields->GetFieldFromName(aName);
    if (aIndex < 0)
        throw EqmFieldMapperEngineException(qmInvalidFieldNameErrorCode, qmOrgPlaceholder() + u" Field \"" +
                                                                             aName + u"\" not in " + aSide +
                                                                             u" dictionary");
    return aFields->FieldDescriptor(aIndex);
}

// A value as the error lines show it: texts between apostrophes (inner ones doubled).
std::u16string ValueText(const Variant& aValue)
{
    switch (aValue.VarType())
    {
    // The words stand without apostrophes, so a NULL value shows as NULL while a text holding
    // those four letters shows as 'NULL'.
    case varNull:
        return u"NULL";
    case varEmpty:
        return u"EMPTY";
    case varOleStr:
    case varString:
        return qmQuoteWideString(VarToStr(aValue), u'\'');
    default:
        return VarToStr(aValue);
    }
}

// Integer types whose value maps onto the same type unchanged, byte for byte.
constexpr TqmFieldTypes cSameBytesIntegers{qmtByte,  qmtWord16, qmtWord32, qmtInt8,
                                           qmtInt16, qmtInt32,  qmtInt64};

// The registry's byte copy of a whole field of aLength bytes, or an integer stored into its own type.
bool IsWholeCopy(const TqmMappingMethod& aMethod, const TqmFieldDescriptor* aSource,
                 const TqmFieldDescriptor* aTarget)
{
    // One length serves both sides of the copy, so fields of different length are ruled out before
    // the method is looked at.
    const int32_t length = aTarget->Length();
    if (aSource->Length() != length) return false;
    if (aSource->FieldType() == aTarget->FieldType() && cSameBytesIntegers.Contains(aTarget->FieldType()))
        return true;
    // Each width is its own instantiation of qmCopyBytes, so the method counts as a whole copy
    // only when its code is the one for exactly this length: a 4-byte copy on an 8-byte field does
    // not match. The object is null because only Code is compared.
    auto copyOf = []<int Width>() { return qmClassMethod<&qmCopyBytes<Width>>(nullptr).Code; };
    switch (length)
    {
    case 1:
        return aMethod.Code == copyOf.operator()<1>();
    case 2:
        return aMethod.Code == copyOf.operator()<2>();
    case 4:
        return aMethod.Code == copyOf.operator()<4>();
    case 8:
        return aMethod.Code == copyOf.operator()<8>();
    case 10:
        return aMethod.Code == copyOf.operator()<10>();
    case 16:
        return aMethod.Code == copyOf.operator()<16>();
    // A length without a case, such as 12, costs speed only: the field is then mapped through
    // MapField.
    default:
        return false;
    }
}

TqmUnitLifetime gUnit;

} // namespace

QM_FACTORY_CLASS_INFO(TqmFieldMapperEngine, TqmBaseFieldMapperEngine, TqmFieldMapperEngineClassInfo)

uint32_t qmAppendErrorContext(uint32_t aErrorCode, const std::u16string& aLines)
{
    // One error can pass here twice, first from the field engine and then from the record engine.
    // The second call finds the code still pending and appends its lines below the first ones.
    uint32_t pendingCode = 0;
    std::u16string message;
    EqmBaseException::GetLastConvertedException(pendingCode, message);
    // A pending message of another code belongs to some other error and would mislead here, so the
    // text starts afresh from the placeholder.
    if (pendingCode != aErrorCode || message.empty()) message = qmOrgPlaceholder();
    EqmBaseException::SetLastConvertedException(aErrorCode, message + kCrLf + aLines);
    return aErrorCode;
}

TqmFieldMapperEngine::TqmFieldMapperEngine(TqmFieldMapperDescriptor* aDescriptor,
                                           TqmAbstractCursor* aTargetCursor, TqmAbstractCursor* aSourceCursor)
    : TqmBaseFieldMapperEngine(aDescriptor, aTargetCursor, aSourceCursor),
      fmeSourceFieldsDescriptor(FieldsOf(aSourceCursor)), fmeTargetFieldsDescriptor(FieldsOf(aTargetCursor)),
      fmeDataLossAction(aDescriptor->DataLossAction())
{
    // The target lookup stands outside the try block because nothing is owned yet that a missing
    // field would leave behind.
    fmeTargetFieldDesc =
        FieldNamed(fmeTargetFieldsDescriptor, aDescriptor->TargetName(), fmeTargetFieldNumber, u"target");
    fmeTargetFieldOffset = fmeTargetFieldDesc->Offset();
    // The destructor does not run for an object whose constructor raises, so what was created up
    // to then is freed in the handler.
    try
    {
        // An empty source name leaves the method unassigned and the source field number at -1;
        // MapField and SimpleStep recognise an unmapped field by the unassigned method.
        if (!aDescriptor->SourceName().empty())
        {
            fmeSourceFieldDesc = FieldNamed(fmeSourceFieldsDescriptor, aDescriptor->SourceName(),
                                            fmeSourceFieldNumber, u"source");
            fmeSourceFieldOffset = fmeSourceFieldDesc->Offset();
            // Two things come back: the mapper object, kept until the engine goes, and through the
            // last argument the method that MapField calls.
            fmeFieldMapper =
                TqmBaseFieldMapper::CreateMapper(fmeSourceFieldDesc, aSourceCursor, fmeTargetFieldDesc,
                                                 aTargetCursor, aDescriptor, fmeFieldMapperMethod);
            // This has to raise: MapField takes an unassigned method for an unmapped field and
            // would quietly write defaults in place of the source's values.
            if (!fmeFieldMapperMethod.Assigned())
                throw EqmFieldMapperEngineException(
                    qmFieldTransformationErrorCode,
                    qmOrgPlaceholder() + kCrLf + kCrLf + u"No valid Field Mapper available." + kCrLf + kCrLf +
                        u"Source Field: " + fmeSourceFieldDesc->ToString() + kCrLf + u"Target Field: " +
                        fmeTargetFieldDesc->ToString());
        }
        // The engine exists only when the description asks for defaults and the field has one, so
        // elsewhere a null pointer alone means that no default applies.
        if (aDescriptor->ApplyDefault() && fmeTargetFieldDesc->DefaultValue())
            fmeDefaultValueEngine =
                TqmBaseDefaultValueEngine::CreateFor(fmeTargetFieldDesc->DefaultValue(), aTargetCursor);
        // Comes back null for a field type without a special engine, which is why each use tests
        // the pointer.
        fmeSpecialMapperEngine = CreateSpecialFieldMapperEngine(fmeTargetFieldDesc->FieldType(), aDescriptor,
                                                                aTargetCursor, aSourceCursor);
    }
    catch (...)
    {
        FreeOwned();
        throw;
    }
}

TqmFieldMapperEngine::~TqmFieldMapperEngine()
{
    FreeOwned();
}

// Runs from the destructor and from a constructor that failed midway, so any of the three pointers
// may still be null. They are freed in the reverse order of their creation.
void TqmFieldMapperEngine::FreeOwned() noexcept
{
    qmFreeDescriptorQuietly(fmeSpecialMapperEngine);
    qmFreeDescriptorQuietly(fmeDefaultValueEngine);
    qmFreeDescriptorQuietly(fmeFieldMapper);
}

void TqmFieldMapperEngine::BeforeFirstRecord()
{
    // The plain mapping has nothing to prepare for a run; only a special engine, such as the one
    // for auto-increment fields, has work at its start and end.
    if (fmeSpecialMapperEngine) fmeSpecialMapperEngine->BeforeFirstRecord();
}

void TqmFieldMapperEngine::BeforeCommit()
{
    if (fmeSpecialMapperEngine) fmeSpecialMapperEngine->BeforeCommit();
}

void TqmFieldMapperEngine::ApplyDefault(void* aTarget)
{
    // Without a default the bytes and the null flag both stay as they are, so a caller that needs
    // NULL must set the flag beforehand.
    if (!fmeDefaultValueEngine) return;
    // The answer tells whether a value was written. The flag follows it, so a default that could
    // not be stored leaves the field NULL.
    const bool stored =
        fmeDefaultValueEngine->SetDefaultValue(static_cast<uint8_t*>(aTarget) + fmeTargetFieldOffset);
    fmeTargetFieldsDescriptor->SetRecordFieldNull(fmeTargetFieldNumber, aTarget, !stored);
}

uint32_t TqmFieldMapperEngine::MapField(const void* aSource, void* aTarget)
{
    uint32_t result = qmMappedOk;
    // The method is tested first because an unmapped field has source number -1, for which there
    // is no null flag to ask.
    if (!fmeFieldMapperMethod.Assigned() ||
        fmeSourceFieldsDescriptor->IsRecordFieldNull(fmeSourceFieldNumber, aSource))
        ApplyDefault(aTarget);
    else
    {
        // The method sees only the two field addresses and answers a code; the target's null flag
        // lies outside its reach and is set below.
        result = fmeFieldMapperMethod(static_cast<const uint8_t*>(aSource) + fmeSourceFieldOffset,
                                      static_cast<uint8_t*>(aTarget) + fmeTargetFieldOffset);
        if (result == qmMappedOk)
            fmeTargetFieldsDescriptor->SetRecordFieldNull(fmeTargetFieldNumber, aTarget, false);
        else if (result == qmMappedNoValue ||
                 (result == qmFieldTransformationErrorCode && fmeDataLossAction == dlaNull))
        {
            // The value becomes the default, or NULL when there is none (or it cannot be stored).
            fmeTargetFieldsDescriptor->SetRecordFieldNull(fmeTargetFieldNumber, aTarget, true);
            // The flag was set to NULL just before because ApplyDefault touches nothing when there
            // is no default. So a value refused with 10002 under dlaNull ends as the default or as
            // NULL, and the record goes on with result 0; under another action the 10002 stays.
            ApplyDefault(aTarget);
            result = qmMappedOk;
        }
    }
    // The special engine works on the finished target field, so it runs after the value, default
    // and null flag are settled, and not at all once the mapping has failed.
    if (result == qmMappedOk && fmeSpecialMapperEngine)
        result = fmeSpecialMapperEngine->MapField(aSource, aTarget);
    if (result != qmMappedOk) result = AddErrorContext(result, aSource);
    return result;
}

TqmFieldSimpleStep TqmFieldMapperEngine::SimpleStep() const
{
    TqmFieldSimpleStep step;
    // A special engine has to see each record, so its field never has a fixed step.
    if (fmeSpecialMapperEngine) return step;
    // These are filled in before the kind is known. A step returned early still has Kind sNone
    // with some members set, so callers must look at Kind first.
    step.TargetField = fmeTargetFieldNumber;
    step.TargetOffset = fmeTargetFieldOffset;
    step.Length = fmeTargetFieldDesc->Length();
    if (fmeFieldMapperMethod.Assigned())
    {
        // A NULL source would take the default: not the same step for every record.
        if (fmeDefaultValueEngine ||
            !IsWholeCopy(fmeFieldMapperMethod, fmeSourceFieldDesc, fmeTargetFieldDesc))
            return step;
        step.Kind = TqmFieldSimpleStep::sCopy;
        step.SourceField = fmeSourceFieldNumber;
        step.SourceOffset = fmeSourceFieldOffset;
        return step;
    }
    // Without a source only the default writes; a constant one writes the same bytes every time.
    if (!fmeDefaultValueEngine || step.Length <= 0) return step;
    // The exact class is compared, since a class derived from one of these two could give a
    // different value for each record.
    const TqmClass kind = fmeDefaultValueEngine->ClassType();
    if (kind != TqmConstDefaultValueEngine::StaticClass() &&
        kind != TqmEmptyDefaultValueEngine::StaticClass())
        return step;
    // The default is stored once into a zeroed buffer of the field's length, and those bytes are
    // reused for every record. If it cannot be stored, Kind stays sNone and MapField makes the
    // field NULL record by record.
    step.Value.assign(size_t(step.Length), 0);
    if (!fmeDefaultValueEngine->SetDefaultValue(step.Value.data())) return step;
    step.Kind = TqmFieldSimpleStep::sConstant;
    return step;
}

bool TqmFieldMapperEngine::KeepsSourceBytes() const
{
    static constexpr TqmFieldTypes cHeldElsewhere = {qmtBlob,         qmtBlobMemo, qmtBlobGraphic,
                                                     qmtBlobWideMemo, qmtAutoInc,  qmtRecRev};
    // A default engine rules this out even for equal fields, because a NULL source would take the
    // default and not its own null flag.
    if (fmeSpecialMapperEngine || fmeDefaultValueEngine || !fmeSourceFieldDesc ||
        !fmeFieldMapperMethod.Assigned())
        return false;
    // Unlike the copy of SimpleStep, which may move bytes between different fields, this asks for
    // the same number and offset on both sides. It speaks for this field only; the caller must
    // compare the record layouts itself.
    return fmeSourceFieldNumber == fmeTargetFieldNumber && fmeSourceFieldOffset == fmeTargetFieldOffset &&
           fmeSourceFieldDesc->FieldType() == fmeTargetFieldDesc->FieldType() &&
           !cHeldElsewhere.Contains(fmeTargetFieldDesc->FieldType()) &&
           fmeSourceFieldDesc->IsEqual(fmeTargetFieldDesc);
}

uint32_t TqmFieldMapperEngine::AddErrorContext(uint32_t aErrorCode, const void* aSource)
{
    // An unmapped field has no source value to show, so even a 10002 passes without extra lines.
    if (aErrorCode != qmFieldTransformationErrorCode || !fmeSourceFieldDesc) return aErrorCode;
    return qmAppendErrorContext(aErrorCode, kCrLf + (u"Source Field: " + fmeSourceFieldDesc->ToString()) +
                                                kCrLf + u"Target Field: " + fmeTargetFieldDesc->ToString() +
                                                kCrLf + u"Source Value: " + SourceValueText(aSource));
}

std::u16string TqmFieldMapperEngine::SourceValueText(const void* aSource)
{
    // Reading the value can itself raise. Its message then takes the value's place in the text, so
    // the conversion error being reported is not replaced by another one.
    try
    {
        return ValueText(
            fmeSourceFieldsDescriptor->fsdGetFieldByIndexAsVariant(aSource, fmeSourceFieldNumber));
    }
    catch (const Exception& e)
    {
        return u"[Error: " + e.Message() + u"]";
    }
}

void qmStartFieldMapperEngine()
{
    // The starts are counted, so each needs its own stop before the class leaves the engine
    // family.
    gUnit.Start([] { TqmBaseRegisterableEngine::RegisterEngine(TqmFieldMapperEngine::StaticClass()); });
}

void qmStopFieldMapperEngine()
{
    gUnit.Stop([] { TqmBaseRegisterableEngine::UnregisterEngine(TqmFieldMapperEngine::StaticClass()); });
}

} // namespace qm
