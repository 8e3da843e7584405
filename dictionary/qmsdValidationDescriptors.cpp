/*
 * Builds, owns, streams, compares and checks the descriptors of the rules attached to a field or a
 * whole record; applying the rules to values is left to the engines. Containers create their
 * entries through class factories, so a stream can name the concrete class to build. Loading must
 * read exactly what saving wrote, base class layer first, each layer with its own version number.
 * Min/max and no-change rules each own one key field, managed by shared helpers that take a
 * reference to the holder's pointer. Bounds are raw bytes whose length and meaning come from the
 * related field descriptor, so that field must be reachable before bounds are converted or loaded.
 */
#include "dictionary/qmsdValidationDescriptors.h"

#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "foundation/qmllStreams.h"
#include "foundation/qmllUtils.h"
#include "platform/Nls.h"

#include <algorithm>

namespace qm
{

namespace
{

// One registry for each factory family: single validations and their containers. The two family
// class-info lines further down name them, while the derived classes name only their C++ base.
// Constant initialisation makes both null before any dynamic initialiser runs.
TStringList* gFieldValidationDescriptorRegistry = nullptr;
TStringList* gFieldValidationsDescriptorRegistry = nullptr;

// The first argument is the kind of descriptor wanted, such as ValidationDescriptor, and the
// second is the class name found in the stream.
constexpr char16_t SClassNotSupported[] = u"%s class is not supported: %s";
constexpr char16_t SDuplicatedValidationName[] = u"Duplicated validation descriptor name: %s";
constexpr char16_t SWrongValidationClass[] = u"%s.AddValidation: aClass must be of type %s but is of type %s";
constexpr char16_t SNotSupportedForType[] = u"\"%s\" is not supported for field type \"%s\"";

// The last argument makes the comparison ignore letter case, so "Limit" and "LIMIT" are the same
// name and cannot both be added to one container.
bool SameName(std::u16string_view a, std::u16string_view b)
{
    return CompareOrdinal(a, b, true) == 0;
}

void CheckValidationName(const std::u16string& aName)
{
    // Any nonzero result is a refusal, and the exception carries the same code that is handed to
    // the check.
    if (qmCheckIdentifier(aName, qmInvalidIdentifierErrorCode, false, true) != 0)
        throw EqmBaseFieldValidationDescriptorException(qmInvalidIdentifierErrorCode);
}

// Passes the parent through unchanged. It exists so that the name is checked while the base
// constructor's argument is evaluated: a bad name raises before any part of the object has been
// built.
TqmPersistent* CheckedValidationParent(TqmPersistent* aParent, const std::u16string& aName)
{
    CheckValidationName(aName);
    return aParent;
}

// The key field of a min/max or no-change validation, kept in the slot of its holder.
TqmKeyFieldDescriptor* ReplaceKeyField(TqmDictionaryItem* aHolder, TqmKeyFieldDescriptor*& aSlot,
                                       TqmClass aClass)
{
    // Asked before anything is freed, so if it raises, the present key field stays in place.
    aHolder->CheckReadOnly();
    if (aSlot)
    {
        qmFree(aSlot);
        // Cleared before the replacement is created: if creation raises, the slot holds null and
        // not a pointer to the freed key field.
        aSlot = nullptr;
    }
    // A null class falls back to TqmKeyFieldDescriptor. The new key field gets the holder as
    // parent and qmOwnerFieldNumber in place of a real field number.
    aSlot = qmFactoryOf<TqmKeyFieldDescriptorClassInfo>(
                aClass ? aClass : TqmKeyFieldDescriptor::StaticClass(), TqmKeyFieldDescriptor::StaticClass())
                .Create(aHolder, qmOwnerFieldNumber);
    return aSlot;
}

// Removing a key field that is not there changes nothing, but the read-only question is still
// asked.
void RemoveKeyFieldOf(TqmDictionaryItem* aHolder, TqmKeyFieldDescriptor*& aSlot)
{
    aHolder->CheckReadOnly();
    if (aSlot)
    {
        qmFree(aSlot);
        aSlot = nullptr;
    }
}

// Unlike the two helpers above, this does not ask CheckReadOnly, because destruction and loading
// have to drop the key field whatever state the holder is in.
void FreeKeyField(TqmKeyFieldDescriptor*& aSlot)
{
    if (aSlot)
    {
        qmFree(aSlot);
        aSlot = nullptr;
    }
}

// Raises when there is no field, so callers can use the result without a null test. The static
// cast relies on the search having asked for exactly this class.
TqmFieldDescriptor* RelatedField(TqmDictionaryItem* aValidation)
{
    auto* field = static_cast<TqmFieldDescriptor*>(
        aValidation->GetRelatedDescriptorOfType(TqmFieldDescriptor::StaticClass()));
    if (!field)
        throw EqmDictionaryItemException(qmDictNotFoundErrorCode,
                                         u"No related Descriptor of type %s could be found",
                                         {TqmFieldDescriptor::StaticClass()->ClassName()});
    return field;
}

// The owning field's type must be one the validation applies to; a missing key field is added, then
// checked.
template <class E>
void CheckKeyFieldValidation(TqmBaseFieldValidationDescriptor* aValidation, TqmKeyFieldDescriptor*& aSlot,
                             bool aForBuild)
{
    TqmFieldDescriptor* field = RelatedField(aValidation);
    // Tested before a key field is added, so a validation on an unsupported field type is refused
    // without being changed.
    if (aValidation->GetInvalidFieldTypes().Contains(field->FieldType()))
        throw E(qmInvalidFieldDescriptorErrorCode, SNotSupportedForType,
                {aValidation->ClassName(), std::u16string(qmFieldTypeValueName(field->FieldType()))});
    // Checking can therefore modify the descriptor. ReplaceKeyField also asks CheckReadOnly, so a
    // holder without a key field must be writable to pass this step.
    if (!aSlot) ReplaceKeyField(aValidation, aSlot, nullptr);
    aSlot->CheckValid(aForBuild);
}

// Writes a presence flag, then the class name, then the contents; a missing key field is the flag
// false and nothing more. ReadKeyField depends on this order.
void WriteKeyField(TqmWriter& aWriter, TqmKeyFieldDescriptor* aKeyField, int32_t aClientVersion)
{
    aWriter.WriteBoolean(aKeyField != nullptr);
    if (aKeyField)
    {
        aWriter.WriteString(aKeyField->ClassName());
        aKeyField->SaveToWriter(aWriter, aClientVersion);
    }
}

// Reads what WriteKeyField wrote. The old key field goes first, so a stream without one leaves the
// slot null. E is the exception class of the calling validation.
template <class E>
void ReadKeyField(TqmReader& aReader, TqmDictionaryItem* aHolder, TqmKeyFieldDescriptor*& aSlot)
{
    FreeKeyField(aSlot);
    if (!aReader.ReadBoolean()) return;
    const std::u16string className = aReader.ReadString();
    TqmClass found = TqmDictionaryItem::FindDescriptorClass(TqmKeyFieldDescriptor::StaticClass(), className);
    // An unknown class has to end the load: the stream holds no length for the key field, so its
    // bytes could not be skipped.
    if (!found)
        throw E(qmClassNotSupportedErrorCode, SClassNotSupported,
                {std::u16string(u"KeyFieldDescriptor"), className});
    aSlot = qmFactoryOf<TqmKeyFieldDescriptorClassInfo>(found, TqmKeyFieldDescriptor::StaticClass())
                .Create(aHolder, qmOwnerFieldNumber);
    // The slot is filled before the contents are read, so if reading raises, the holder already
    // owns the new key field and frees it later.
    aSlot->LoadFromReader(aReader);
}

bool SameKeyFields(const TqmKeyFieldDescriptor* a, const TqmKeyFieldDescriptor* b)
{
    // Two missing key fields are equal, one missing is not. A validation that CheckValid has given
    // its default key field thus differs from one still without it.
    if (!a || !b) return a == b;
    return a->IsEqual(b);
}

// A plain function so that its address can sit in the support table. Both container classes fit,
// since the record-level one derives from the field-level one.
TqmDictionaryItem* CreateValidationsContainer(TqmClass aClass, TqmDictionaryItem* aParent)
{
    return qmFactoryOf<TqmFieldValidationsDescriptorClassInfo>(aClass,
                                                               TqmFieldValidationsDescriptor::StaticClass())
        .Create(aParent);
}

const TqmValidationsSupport& ValidationsSupport()
{
    // Built on the first call and the same object ever after; qmValidationDescriptorsStop relies
    // on that when it compares addresses.
    static const TqmValidationsSupport cSupport{TqmFieldValidationsDescriptor::StaticClass(),
                                                TqmFieldsValidationsDescriptor::StaticClass(),
                                                &CreateValidationsContainer};
    return cSupport;
}

} // namespace

QM_FACTORY_FAMILY_CLASS_INFO(TqmBaseFieldValidationDescriptor, TqmDictionaryItem,
                             TqmFieldValidationDescriptorClassInfo, gFieldValidationDescriptorRegistry)
QM_FACTORY_CLASS_INFO(TqmBaseFieldsValidationDescriptor, TqmBaseFieldValidationDescriptor,
                      TqmFieldValidationDescriptorClassInfo)
QM_FACTORY_CLASS_INFO(TqmSqlCheckValidationDescriptor, TqmBaseFieldsValidationDescriptor,
                      TqmFieldValidationDescriptorClassInfo)
QM_FACTORY_CLASS_INFO(TqmMinMaxValidationDescriptor, TqmBaseFieldValidationDescriptor,
                      TqmFieldValidationDescriptorClassInfo)
QM_FACTORY_CLASS_INFO(TqmNoChangeValidationDescriptor, TqmBaseFieldValidationDescriptor,
                      TqmFieldValidationDescriptorClassInfo)
QM_FACTORY_FAMILY_CLASS_INFO(TqmFieldValidationsDescriptor, TqmDictionaryItem,
                             TqmFieldValidationsDescriptorClassInfo, gFieldValidationsDescriptorRegistry)
QM_FACTORY_CLASS_INFO(TqmFieldsValidationsDescriptor, TqmFieldValidationsDescriptor,
                      TqmFieldValidationsDescriptorClassInfo)

// ---------------------------------------------------------------------------------------------------
// Base validation

TqmBaseFieldValidationDescriptor::TqmBaseFieldValidationDescriptor(TqmPersistent* aParent,
                                                                   const std::u16string& aName)
    : TqmDictionaryItem(CheckedValidationParent(aParent, aName)), bvdName(aName)
{
}

void TqmBaseFieldValidationDescriptor::SetApplyAt(TqmApplyAtSet aValue)
{
    CheckReadOnly();
    bvdApplyAt = aValue;
}

// Consulted by CheckKeyFieldValidation, so within this unit it limits min/max and no-change
// validations; the SQL check does not go through that test.
TqmFieldTypes TqmBaseFieldValidationDescriptor::GetInvalidFieldTypes() const
{
    return qmBlobFieldTypes;
}

// Raises for clients that are too old before writing a byte. The name is not written here: the
// container writes it ahead of this data, because the constructor needs it.
void TqmBaseFieldValidationDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    if (aClientVersion < qmClientVersionItemHeader)
        throw EqmBaseFieldValidationDescriptorException(qmIncompatibleVersionErrorCode);
    TqmDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    // Goes through the virtual getter, so an SQL check writes its narrowed set and its client flag
    // is false.
    const TqmApplyAtSet applyAt = ApplyAt();
    aWriter.WriteBoolean(applyAt.Contains(aaServer));
    aWriter.WriteBoolean(applyAt.Contains(aaClient));
}

void TqmBaseFieldValidationDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmDictionaryItem::LoadFromReader(aReader);
    if (aReader.ReadInteger() != 1)
        throw EqmBaseFieldValidationDescriptorException(qmIncompatibleStreamErrorCode);
    TqmApplyAtSet applyAt;
    // The set is rebuilt from two flags: false then true gives the client alone, true then true
    // gives both. It is stored directly, without SetApplyAt and its read-only question.
    if (aReader.ReadBoolean()) applyAt = TqmApplyAtSet{aaServer};
    if (aReader.ReadBoolean()) applyAt.Bits |= TqmApplyAtSet{aaClient}.Bits;
    bvdApplyAt = applyAt;
}

void TqmBaseFieldValidationDescriptor::CheckValid(bool aForBuild)
{
    TqmDictionaryItem::CheckValid(aForBuild);
    CheckValidationName(bvdName);
}

bool TqmBaseFieldValidationDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    // The cast gives null for a null item as well as for an item of another class, and either
    // makes the result false. The name is not compared at this level.
    auto* other = dynamic_cast<const TqmBaseFieldValidationDescriptor*>(aItem);
    return TqmDictionaryItem::IsEqual(aItem) && other && ApplyAt() == other->ApplyAt();
}

// ---------------------------------------------------------------------------------------------------
// SQL check

TqmApplyAtSet TqmSqlCheckValidationDescriptor::ApplyAt() const
{
    TqmApplyAtSet result;
    // Masking on reading is needed besides masking in SetApplyAt, because loading stores the flags
    // directly. A stored set of server and client yields the server alone; a stored set of just
    // the client yields an empty set.
    result.Bits = bvdApplyAt.Bits & TqmApplyAtSet{aaServer}.Bits;
    return result;
}

void TqmSqlCheckValidationDescriptor::SetApplyAt(TqmApplyAtSet aValue)
{
    // Asking for the client alone therefore stores an empty set; it does not fall back to the
    // server.
    aValue.Bits &= TqmApplyAtSet{aaServer}.Bits;
    TqmBaseFieldsValidationDescriptor::SetApplyAt(aValue);
}

void TqmSqlCheckValidationDescriptor::SetConstraint(const std::u16string& aValue)
{
    CheckReadOnly();
    scvdConstraint = aValue;
}

void TqmSqlCheckValidationDescriptor::SetErrorMessage(const std::u16string& aValue)
{
    CheckReadOnly();
    scvdErrorMessage = aValue;
}

void TqmSqlCheckValidationDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseFieldsValidationDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    // The two texts use different string calls, and LoadFromReader must use the matching one for
    // each.
    aWriter.WriteWideString_(scvdConstraint);
    aWriter.WriteString(scvdErrorMessage);
}

void TqmSqlCheckValidationDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseFieldsValidationDescriptor::LoadFromReader(aReader);
    if (aReader.ReadInteger() != 1)
        throw EqmSqlCheckValidationDescriptorException(qmIncompatibleStreamErrorCode);
    scvdConstraint = aReader.ReadWideString_();
    scvdErrorMessage = aReader.ReadString();
}

bool TqmSqlCheckValidationDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = dynamic_cast<const TqmSqlCheckValidationDescriptor*>(aItem);
    // The error message takes no part, so two checks that differ only in their message count as
    // equal here.
    return TqmBaseFieldsValidationDescriptor::IsEqual(aItem) && other &&
           scvdConstraint == other->scvdConstraint;
}

// ---------------------------------------------------------------------------------------------------
// Minimum and maximum

TqmMinMaxValidationDescriptor::~TqmMinMaxValidationDescriptor()
{
    // Once BeforeDestruction has run, the slot is null; otherwise the key field is released here.
    // An exception leaving a destructor would end the program, hence the quiet call.
    qmFreeDescriptorQuietly(mmvdKeyField);
}

void TqmMinMaxValidationDescriptor::BeforeDestruction()
{
    // The key field has this object as its parent, so it goes before the base class starts its own
    // teardown.
    FreeKeyField(mmvdKeyField);
    TqmBaseFieldValidationDescriptor::BeforeDestruction();
}

TqmKeyFieldDescriptor* TqmMinMaxValidationDescriptor::AddKeyField(TqmClass aClass)
{
    return ReplaceKeyField(this, mmvdKeyField, aClass);
}

void TqmMinMaxValidationDescriptor::RemoveKeyField()
{
    RemoveKeyFieldOf(this, mmvdKeyField);
}

Variant TqmMinMaxValidationDescriptor::BoundAsVariant(const std::vector<uint8_t>& aBound)
{
    // Returning before the field is looked up lets a validation without a bound answer Null even
    // when it has no related field.
    if (aBound.empty()) return Variant::Null();
    TqmFieldDescriptor* field = RelatedField(this);
    // A bound of another length than the field's (set raw) is read as the field's bytes, never beyond.
    std::vector<uint8_t> bytes(aBound);
    // With a field length of 8, a 4-byte bound gets four zero bytes appended and a 12-byte one
    // loses its last four. A negative length counts as 0.
    bytes.resize(size_t(std::max(field->Length(), 0)));
    return field->fdGetBufferAsVariant(bytes.data());
}

void TqmMinMaxValidationDescriptor::SetBoundAsVariant(std::vector<uint8_t>& aBound, const Variant& aValue)
{
    // Emptying comes first so that every later failure, including a missing field, leaves no bound
    // behind.
    aBound.clear();
    if (aValue.IsEmptyOrNull()) return;
    TqmFieldDescriptor* field = RelatedField(this);
    // The conversion receives only a pointer, so the buffer must have the field's full length
    // beforehand. A length of 0 gives an empty vector, which means no bound.
    aBound.assign(size_t(std::max(field->Length(), 0)), 0);
    try
    {
        field->fdSetBufferAsVariant(aBound.data(), aValue);
    }
    catch (...)
    {
        // A failed conversion may have filled part of the buffer, and any nonempty buffer would
        // count as a bound.
        aBound.clear();
        throw;
    }
}

Variant TqmMinMaxValidationDescriptor::MinAsVariant()
{
    return BoundAsVariant(mmvdMin);
}

Variant TqmMinMaxValidationDescriptor::MaxAsVariant()
{
    return BoundAsVariant(mmvdMax);
}

void TqmMinMaxValidationDescriptor::SetMinAsVariant(const Variant& aValue)
{
    SetBoundAsVariant(mmvdMin, aValue);
}

void TqmMinMaxValidationDescriptor::SetMaxAsVariant(const Variant& aValue)
{
    SetBoundAsVariant(mmvdMax, aValue);
}

void TqmMinMaxValidationDescriptor::WriteBound(TqmWriter& aWriter, const std::vector<uint8_t>& aBound)
{
    // An empty bound is just this flag with the value false; no length is written in either case.
    aWriter.WriteBoolean(!aBound.empty());
    if (aBound.empty()) return;
    // The reader takes exactly the field's length: a bound of another length is written at that
    // length, so the stream stays readable.
    TqmDictionaryItem* found = nullptr;
    // This search reports a missing field instead of raising, so a validation with no related
    // field can still be saved, with its bytes as stored.
    if (FindRelatedDescriptorOfType(TqmFieldDescriptor::StaticClass(), found, nullptr) && found)
    {
        std::vector<uint8_t> bytes(aBound);
        // For a field of length 4, the bound 1, 2 is written as 1, 2, 0, 0, which are the four
        // bytes ReadBound will take.
        bytes.resize(size_t(std::max(static_cast<TqmFieldDescriptor*>(found)->Length(), 0)));
        aWriter.Write(bytes.data(), int64_t(bytes.size()));
    }
    else
        aWriter.Write(aBound.data(), int64_t(aBound.size()));
}

void TqmMinMaxValidationDescriptor::ReadBound(TqmReader& aReader, std::vector<uint8_t>& aBound)
{
    aBound.clear();
    if (!aReader.ReadBoolean()) return;
    // The stream carries no length, so the field must already have its final length when its
    // validations are loaded; another length would shift everything read afterwards.
    std::vector<uint8_t> bytes(size_t(std::max(RelatedField(this)->Length(), 0)));
    aReader.Read(bytes.data(), int64_t(bytes.size()));
    // Assigned only after the read has succeeded, so a failing read leaves the bound empty and not
    // half filled.
    aBound = std::move(bytes);
}

void TqmMinMaxValidationDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseFieldValidationDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    // Minimum, maximum, key field: LoadFromReader reads them in this order, and a change to it
    // needs a new version number.
    WriteBound(aWriter, mmvdMin);
    WriteBound(aWriter, mmvdMax);
    WriteKeyField(aWriter, mmvdKeyField, aClientVersion);
}

void TqmMinMaxValidationDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseFieldValidationDescriptor::LoadFromReader(aReader);
    if (aReader.ReadInteger() != 1)
        throw EqmMinMaxValidationDescriptorException(qmIncompatibleStreamErrorCode);
    ReadBound(aReader, mmvdMin);
    ReadBound(aReader, mmvdMax);
    ReadKeyField<EqmMinMaxValidationDescriptorException>(aReader, this, mmvdKeyField);
}

void TqmMinMaxValidationDescriptor::CheckValid(bool aForBuild)
{
    TqmBaseFieldValidationDescriptor::CheckValid(aForBuild);
    CheckKeyFieldValidation<EqmMinMaxValidationDescriptorException>(this, mmvdKeyField, aForBuild);
}

bool TqmMinMaxValidationDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = dynamic_cast<const TqmMinMaxValidationDescriptor*>(aItem);
    return TqmBaseFieldValidationDescriptor::IsEqual(aItem) && other &&
           qmSameByteArrays(mmvdMin, other->mmvdMin) && qmSameByteArrays(mmvdMax, other->mmvdMax) &&
           SameKeyFields(mmvdKeyField, other->mmvdKeyField);
}

// ---------------------------------------------------------------------------------------------------
// No change

TqmNoChangeValidationDescriptor::~TqmNoChangeValidationDescriptor()
{
    // Releases the key field if BeforeDestruction has not already done so, by the same scheme as
    // in the min/max validation.
    qmFreeDescriptorQuietly(ncvdKeyField);
}

void TqmNoChangeValidationDescriptor::BeforeDestruction()
{
    FreeKeyField(ncvdKeyField);
    TqmBaseFieldValidationDescriptor::BeforeDestruction();
}

TqmKeyFieldDescriptor* TqmNoChangeValidationDescriptor::AddKeyField(TqmClass aClass)
{
    return ReplaceKeyField(this, ncvdKeyField, aClass);
}

void TqmNoChangeValidationDescriptor::RemoveKeyField()
{
    RemoveKeyFieldOf(this, ncvdKeyField);
}

void TqmNoChangeValidationDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseFieldValidationDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    // The key field is the only data of this layer, so nothing here depends on the length of the
    // field.
    WriteKeyField(aWriter, ncvdKeyField, aClientVersion);
}

void TqmNoChangeValidationDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseFieldValidationDescriptor::LoadFromReader(aReader);
    if (aReader.ReadInteger() != 1)
        throw EqmNoChangeValidationDescriptorException(qmIncompatibleStreamErrorCode);
    // Unlike the min/max layer, this needs no related field; that is first asked for in
    // CheckValid.
    ReadKeyField<EqmNoChangeValidationDescriptorException>(aReader, this, ncvdKeyField);
}

void TqmNoChangeValidationDescriptor::CheckValid(bool aForBuild)
{
    TqmBaseFieldValidationDescriptor::CheckValid(aForBuild);
    CheckKeyFieldValidation<EqmNoChangeValidationDescriptorException>(this, ncvdKeyField, aForBuild);
}

bool TqmNoChangeValidationDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = dynamic_cast<const TqmNoChangeValidationDescriptor*>(aItem);
    return TqmBaseFieldValidationDescriptor::IsEqual(aItem) && other &&
           SameKeyFields(ncvdKeyField, other->ncvdKeyField);
}

// ---------------------------------------------------------------------------------------------------
// Containers

TqmFieldValidationsDescriptor::TqmFieldValidationsDescriptor(TqmPersistent* aParent)
    : TqmDictionaryItem(aParent)
{
}

TqmFieldValidationsDescriptor::~TqmFieldValidationsDescriptor()
{
    // Catches entries left over when BeforeDestruction has not run.
    qmFreeDescriptorsQuietly(fvdValidations);
}

void TqmFieldValidationsDescriptor::BeforeDestruction()
{
    // Clear does not ask CheckReadOnly, so a read-only container can still be torn down.
    Clear();
    TqmDictionaryItem::BeforeDestruction();
}

// Serves AddValidation twice: as the class created when none is given and as the class a given one
// must derive from.
TqmClass TqmFieldValidationsDescriptor::ValidationClass() const
{
    return TqmBaseFieldValidationDescriptor::StaticClass();
}

// Narrows what can be added at record level: an SQL check passes, while min/max and no-change
// validations are refused because they derive directly from the field-level base.
TqmClass TqmFieldsValidationsDescriptor::ValidationClass() const
{
    return TqmBaseFieldsValidationDescriptor::StaticClass();
}

TqmBaseFieldValidationDescriptor* TqmFieldValidationsDescriptor::AddValidation(const std::u16string& aName,
                                                                               TqmClass aClass)
{
    // All checks come before the creation, so a refused call leaves the list as it was.
    CheckReadOnly();
    CheckValidationName(aName);
    if (GetValidationDescriptorFromName(aName) >= 0)
        throw EqmFieldValidationsDescriptorException(qmNameNotUniqueErrorCode, SDuplicatedValidationName,
                                                     {aName});
    TqmClass required = ValidationClass();
    if (aClass && !aClass->InheritsFrom(required))
        throw EqmFieldValidationsDescriptorException(
            qmInvalidParameterErrorCode, SWrongValidationClass,
            {ClassName(), required->ClassName(), aClass->ClassName()});
    TqmBaseFieldValidationDescriptor* validation =
        qmFactoryOf<TqmFieldValidationDescriptorClassInfo>(aClass ? aClass : required,
                                                           TqmBaseFieldValidationDescriptor::StaticClass())
            .Create(this, aName);
    // Until push_back succeeds, only the local pointer holds the new entry. Growing the vector can
    // raise, and the entry would then be lost.
    try
    {
        fvdValidations.push_back(validation);
    }
    catch (...)
    {
        qmFreeDescriptorQuietly(validation);
        throw;
    }
    return validation;
}

void TqmFieldValidationsDescriptor::RemoveValidation(int32_t aIndex)
{
    CheckReadOnly();
    // This also absorbs the -1 that the overload by name passes on when nothing matches.
    if (aIndex < 0 || aIndex >= ValidationCount()) return;
    qmFree(fvdValidations[size_t(aIndex)]);
    // Later entries move down by one: after removing index 1 of three, the former index 2 is index
    // 1. Loops that remove several entries should run from the end.
    fvdValidations.erase(fvdValidations.begin() + aIndex);
}

void TqmFieldValidationsDescriptor::RemoveValidation(std::u16string_view aName)
{
    CheckReadOnly();
    RemoveValidation(GetValidationDescriptorFromName(aName));
}

void TqmFieldValidationsDescriptor::Clear()
{
    qmFreeDescriptors(fvdValidations);
}

int32_t TqmFieldValidationsDescriptor::GetValidationDescriptorFromName(
    std::u16string_view aValidationDescriptorName) const
{
    for (int32_t i = 0; i < ValidationCount(); ++i)
        if (SameName(fvdValidations[size_t(i)]->Name(), aValidationDescriptorName)) return i;
    return -1;
}

// Several entries may share a class; the one with the lowest index is returned, and the others
// must be reached by index.
int32_t TqmFieldValidationsDescriptor::GetValidationDescriptorFromClassName(
    std::u16string_view aValidationDescriptorClassName) const
{
    for (int32_t i = 0; i < ValidationCount(); ++i)
        if (SameName(fvdValidations[size_t(i)]->ClassName(), aValidationDescriptorClassName)) return i;
    return -1;
}

void TqmFieldValidationsDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    if (aClientVersion < qmClientVersionItemHeader)
        throw EqmFieldValidationsDescriptorException(qmIncompatibleVersionErrorCode);
    TqmDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(ValidationCount());
    for (TqmBaseFieldValidationDescriptor* validation : fvdValidations)
    {
        // Class name and name precede the contents because the loader needs the first to pick the
        // factory and the second for the constructor.
        aWriter.WriteString(validation->ClassName());
        aWriter.WriteString(validation->Name());
        validation->SaveToWriter(aWriter, aClientVersion);
    }
}

void TqmFieldValidationsDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmDictionaryItem::LoadFromReader(aReader);
    if (aReader.ReadInteger() != 1)
        throw EqmFieldValidationsDescriptorException(qmIncompatibleStreamErrorCode);
    const int32_t count = aReader.ReadInteger();
    if (count < 0) throw EqmFieldValidationsDescriptorException(qmIncompatibleStreamErrorCode);
    // The present entries go only after the version and the count have been accepted, so a stream
    // refused at either point does not cost them.
    Clear();
    for (int32_t i = 0; i < count; ++i)
    {
        const std::u16string className = aReader.ReadString();
        TqmClass found = FindDescriptorClass(TqmBaseFieldValidationDescriptor::StaticClass(), className);
        if (!found)
            throw EqmFieldValidationsDescriptorException(
                qmClassNotSupportedErrorCode, SClassNotSupported,
                {std::u16string(u"ValidationDescriptor"), className});
        const std::u16string name = aReader.ReadString();
        TqmBaseFieldValidationDescriptor* validation =
            qmFactoryOf<TqmFieldValidationDescriptorClassInfo>(
                found, TqmBaseFieldValidationDescriptor::StaticClass())
                .Create(this, name);
        try
        {
            fvdValidations.push_back(validation);
        }
        catch (...)
        {
            qmFreeDescriptorQuietly(validation);
            throw;
        }
        // The entry is in the list before its contents are read. If that raises, the container
        // owns it along with the entries loaded before it, so nothing leaks, but the list stays
        // partly loaded.
        validation->LoadFromReader(aReader);
    }
}

void TqmFieldValidationsDescriptor::CheckValid(bool aForBuild)
{
    TqmDictionaryItem::CheckValid(aForBuild);
    for (int32_t i = 0; i < ValidationCount(); ++i)
    {
        TqmBaseFieldValidationDescriptor* validation = fvdValidations[size_t(i)];
        // Loading adds entries without comparing names, so duplicates from a stream surface here.
        // Each entry is compared with the earlier ones only: the third with the first two, which
        // covers each pair once.
        for (int32_t j = 0; j < i; ++j)
            if (SameName(fvdValidations[size_t(j)]->Name(), validation->Name()))
                throw EqmFieldValidationsDescriptorException(qmNameNotUniqueErrorCode,
                                                             SDuplicatedValidationName, {validation->Name()});
        validation->CheckValid(aForBuild);
    }
}

bool TqmFieldValidationsDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    if (!TqmDictionaryItem::IsEqual(aItem)) return false;
    auto* other = dynamic_cast<const TqmFieldValidationsDescriptor*>(aItem);
    // Equal counts make the indexing of the other list below valid.
    if (!other || ValidationCount() != other->ValidationCount()) return false;
    // Entries are compared position by position, so the same validations in another order are not
    // equal.
    for (size_t i = 0; i < fvdValidations.size(); ++i)
        if (!fvdValidations[i]->IsEqual(other->fvdValidations[i])) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------------

void qmValidationDescriptorsStart()
{
    // Publishes the table only when none is set, so a second start changes nothing and a table set
    // by other code is kept.
    if (!qmValidationsSupport()) qmSetValidationsSupport(&ValidationsSupport());
}

void qmValidationDescriptorsStop()
{
    // Withdraws the table only if it is this unit's own, judged by address; a stop without a
    // matching start leaves another table in place.
    if (qmValidationsSupport() == &ValidationsSupport()) qmSetValidationsSupport(nullptr);
}

} // namespace qm
