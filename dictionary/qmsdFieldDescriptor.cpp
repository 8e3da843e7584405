/*
 * Holds one table column in memory and moves it between three forms: the descriptor object, a
 * stream, and the value bytes in a record image. A field is built from name, type, units, decimals
 * and required flag. The virtual SetupField then settles these and derives the length, at
 * construction and again after a type or required change. LoadFromReader and SaveToWriter handle
 * the rest of the state, such as offset, default value, locale and validations, with optional
 * children written as a flag, a class name and a body. CheckValid reruns the width rule and raises
 * on a mismatch. Validations and BLOB or auto-increment storage are reached through two pointers
 * that other units install.
 */
#include "dictionary/qmsdFieldDescriptor.h"

#include "dictionary/qmsdDefaultValueDescriptor.h"
#include "dictionary/qmsdDescriptorClasses.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdNativeVariantConverter.h"
#include "foundation/qmllStreams.h"
#include "foundation/qmllUtils.h"
#include "platform/Format.h"

#include <atomic>
#include <cstring>

namespace qm
{

namespace
{

// The class record below gets this variable's address. Initialised with a constant, it is null
// before any start-up code runs, whatever order the units start in.
TStringList* gFieldDescriptorRegistry = nullptr;
// Not owned: it is swapped and read here but not freed, so the installer must keep the structure
// alive while it is installed.
std::atomic<const TqmValidationsSupport*> gValidationsSupport{nullptr};
std::atomic<TqmFieldStorageHook> gFieldStorageHook{nullptr};

// Codes the exceptions carry: 10001 for a type or units a field cannot have, 10003 for stored
// values that disagree with the width rule, 10009 for a name already taken, 10038 for a malformed
// name.
constexpr uint32_t cInvalidFieldDescriptor = 10001;
constexpr uint32_t cInvalidRecordStructure = 10003;
constexpr uint32_t cNameNotUnique = 10009;
constexpr uint32_t cInvalidFieldName = 10038;

// The Create entry of this class's record; qmCreateFieldOfClass reaches it when a class is known
// only at run time, as when a stream names it.
TqmFieldDescriptor* CreateFieldDescriptor(TqmPersistent* aParent, const std::u16string& aName,
                                          const std::u16string& aDesc, TqmFieldType aType, int32_t aUnits,
                                          int32_t aDecPl, bool aRequired)
{
    return qmNew<TqmFieldDescriptor>(aParent, aName, aDesc, aType, aUnits, aDecPl, aRequired);
}

bool ValidFieldName(const std::u16string& aName)
{
    // A result of 0 means the name was accepted.
    return qmCheckIdentifier(aName, cInvalidFieldName, false, true) == 0;
}

const char16_t* BoolText(bool aValue)
{
    return aValue ? u"True" : u"False";
}

} // namespace

// The record is a TqmFieldDescriptorClassInfo rather than a plain class record, because
// qmCreateFieldOfClass casts to that type to find Create.
QM_CLASS_INFO_AS(TqmFieldDescriptor, TqmLocalizedDictionaryItem::StaticClass(), TqmFieldDescriptorClassInfo,
                 CreateFieldDescriptor, &gFieldDescriptorRegistry)

const TqmValidationsSupport* qmSetValidationsSupport(const TqmValidationsSupport* aSupport)
{
    // Swapping in one atomic step guarantees that the answer is exactly the pointer this call
    // replaced, so a caller can put it back later.
    return gValidationsSupport.exchange(aSupport);
}

const TqmValidationsSupport* qmValidationsSupport()
{
    return gValidationsSupport.load();
}

TqmFieldStorageHook qmSetFieldStorageHook(TqmFieldStorageHook aHook)
{
    return gFieldStorageHook.exchange(aHook);
}

TqmFieldDescriptor* qmCreateFieldOfClass(TqmClass aClass, TqmPersistent* aParent, const std::u16string& aName,
                                         const std::u16string& aDesc, TqmFieldType aType, int32_t aUnits,
                                         int32_t aDecPl, bool aRequired)
{
    // A class of another family fails the cast and raises, instead of being called through a
    // constructor with a different signature.
    auto* info = dynamic_cast<const TqmFieldDescriptorClassInfo*>(aClass);
    if (!info || !info->Create)
        throw EAssertionFailed(u"Assertion failed (not a field descriptor class: " + aClass->ClassName() +
                               u")");
    return info->Create(aParent, aName, aDesc, aType, aUnits, aDecPl, aRequired);
}

// ---------------------------------------------------------------------------------------------------

TqmFieldDescriptor::TqmFieldDescriptor(TqmPersistent* aParent, const std::u16string& aName,
                                       const std::u16string& aDesc, TqmFieldType aType, int32_t aUnits,
                                       int32_t aDecPl, bool aRequired)
    : TqmLocalizedDictionaryItem(aParent), fdType(aType), fdUnits(aUnits), fdDecPl(aDecPl),
      fdRequired(aRequired)
{
    // Checked before anything is stored. The destructor does not run after a throw from here, and
    // nothing is lost by that, as both child pointers are still null.
    if (!ValidFieldName(aName)) throw EqmFieldDescriptorException(cInvalidFieldName);
    fdName = aName;
    // The lower-case copy has to follow fdName; ChangeName sets the pair together as well.
    fdNameLowerCase = CharLower(aName);
    fdDesc = aDesc;
}

TqmFieldDescriptor::~TqmFieldDescriptor()
{
    // Frees whatever BeforeDestruction has not; after a normal run of it both pointers are already
    // null.
    qmFreeDescriptorQuietly(fdDefaultValue);
    qmFreeDescriptorQuietly(fdValidations);
}

void TqmFieldDescriptor::AfterConstruction()
{
    TqmLocalizedDictionaryItem::AfterConstruction();
    // Cannot move into the constructor: there a virtual call would reach this class's SetupField
    // and miss the override of a derived field class. Until this runs, fdLength is 0.
    UpdateSetup();
}

void TqmFieldDescriptor::BeforeDestruction()
{
    RemoveDefaultValue();
    RemoveValidations();
    TqmLocalizedDictionaryItem::BeforeDestruction();
}

bool TqmFieldDescriptor::IsValidForTable(TqmDictionaryItem*)
{
    return true;
}

void TqmFieldDescriptor::SetupField(TqmFieldType aType, int32_t& aUnits, int32_t& aDecPl, bool& aRequired,
                                    int32_t& aLength)
{
    // The qualifier matters: without it the name would find this member again and recurse without
    // end.
    qm::SetupField(aType, aUnits, aDecPl, aRequired, aLength);
}

void TqmFieldDescriptor::UpdateSetup()
{
    // Units, decimals, required flag and length go in by reference, so the rule may overwrite the
    // stored values. It must be stable: applied to its own results it has to give the same ones,
    // or CheckValid would raise on a field that was just set up.
    SetupField(fdType, fdUnits, fdDecPl, fdRequired, fdLength);
}

void TqmFieldDescriptor::ChangeName(const std::u16string& aNewName)
{
    CheckReadOnly();
    if (!ValidFieldName(aNewName)) throw EqmFieldDescriptorException(cInvalidFieldName);
    auto* fields = static_cast<TqmFieldsDescriptor*>(GetParentOfType(TqmFieldsDescriptor::StaticClass()));
    // The lookup goes through the fields descriptor above this field, so a rename needs the field
    // to have one.
    if (fields->GetFieldFromName(aNewName) >= 0) throw EqmFieldDescriptorException(cNameNotUnique);
    fdName = aNewName;
    fdNameLowerCase = CharLower(aNewName);
}

void TqmFieldDescriptor::ChangeType(TqmFieldType aType, int32_t aUnits, int32_t aDecPl)
{
    CheckReadOnly();
    fdType = aType;
    fdUnits = aUnits;
    fdDecPl = aDecPl;
    // Runs after all three values are in place, since the rule sees them together. It also gets
    // the current required flag and may change it.
    UpdateSetup();
}

void TqmFieldDescriptor::ChangeRequired(bool aValue)
{
    CheckReadOnly();
    fdRequired = aValue;
    // The rule has the last word: Required() afterwards may differ from aValue if the type does
    // not allow it.
    UpdateSetup();
}

TqmBaseDefaultValueDescriptor* TqmFieldDescriptor::AddDefaultValue(TqmClass aClass)
{
    CheckReadOnly();
    // The old default goes first, so if the class is wrong or its constructor raises, the field is
    // left without a default value.
    RemoveDefaultValue();
    const TqmClass cls = aClass ? aClass : TqmConstDefaultValueDescriptor::StaticClass();
    auto* info = dynamic_cast<const TqmDefaultValueDescriptorClassInfo*>(cls);
    if (!info || !info->Create)
        throw EAssertionFailed(u"Assertion failed (not a default value class: " + cls->ClassName() + u")");
    fdDefaultValue = info->Create(this);
    return fdDefaultValue;
}

void TqmFieldDescriptor::RemoveDefaultValue()
{
    CheckReadOnly();
    qmFreeAndNil(fdDefaultValue);
}

TqmDictionaryItem* TqmFieldDescriptor::AddValidations(TqmClass aClass)
{
    CheckReadOnly();
    const TqmValidationsSupport* support = qmValidationsSupport();
    // Tested before the old container is freed, so a call without support installed raises and
    // leaves the existing validations in place.
    if (!support)
        throw EqmFieldDescriptorException(
            qmClassNotSupportedErrorCode, SqmClassNotSupported,
            {std::u16string(u"ValidationsDescriptor"), aClass ? aClass->ClassName() : std::u16string()});
    qmFreeAndNil(fdValidations);
    fdValidations = support->Create(aClass ? aClass : support->FieldValidationsClass, this);
    return fdValidations;
}

TqmDictionaryItem* TqmFieldDescriptor::EnsureValidations()
{
    return fdValidations ? fdValidations : AddValidations(nullptr);
}

void TqmFieldDescriptor::RemoveValidations()
{
    CheckReadOnly();
    qmFreeAndNil(fdValidations);
}

// Passes the converter the same type, code page, units, decimals and length as
// fdSetBufferAsVariant does for writing; the two must stay in step for a value to read back as it
// was written.
Variant TqmFieldDescriptor::fdGetBufferAsVariant(const void* aFieldBuffer)
{
    // Every type sets the value (or raises): an empty one takes it without a null to release first.
    // One named result, built in place.
    Variant value;
    if (aFieldBuffer)
        VariantFromFieldBuffer(fdType, UsedStorageCodePage(), fdUnits, fdDecPl, aFieldBuffer, fdLength,
                               value);
    else
        value = Variant::Null();
    return value;
}

// The buffer must have room for fdLength bytes, as the zeroing paths write exactly that many.
void TqmFieldDescriptor::fdSetBufferAsVariant(void* aFieldBuffer, const Variant& aValue)
{
    if (VariantIsEmptyOrNull(aValue))
    {
        std::memset(aFieldBuffer, 0, size_t(fdLength));
        return;
    }
    try
    {
        VariantToFieldBuffer(fdType, UsedStorageCodePage(), fdUnits, fdDecPl, aValue, aFieldBuffer, fdLength);
    }
    catch (...)
    {
        // The converter may have written part of the value before it raised; zeroing keeps a
        // half-written field out of the record.
        std::memset(aFieldBuffer, 0, size_t(fdLength));
        throw;
    }
}

std::u16string TqmFieldDescriptor::ToString() const
{
    std::u16string text = Format(u"[%d] %s - ", {fdNumber, fdName});
    const std::u16string_view valueName = qmFieldTypeValueName(fdType);
    // Drops the three-letter prefix, so qmtFmtBCD shows as FmtBCD. The size test also keeps substr
    // from raising on a name shorter than three characters.
    if (valueName.size() > 3) text += valueName.substr(3);
    if (fdType == qmtFmtBCD)
        text += Format(u"(%d,%d)", {fdUnits, fdDecPl});
    else if (qmSizedFieldTypes.Contains(fdType))
        text += Format(u"(%d)", {fdUnits});
    return text;
}

bool TqmFieldDescriptor::FindRelatedDescriptorOfType(TqmClass aType, TqmDictionaryItem*& aDescriptor,
                                                     TqmDictionaryItem* aFrom)
{
    if (aType->InheritsFrom(TqmBaseDefaultValueDescriptor::StaticClass()))
    {
        // True means the question is settled here, even with a null slot, and the base class is
        // not asked. The slot is answered for any class of the family, without comparing it to the
        // class of the object held.
        aDescriptor = fdDefaultValue;
        return true;
    }
    const TqmValidationsSupport* support = qmValidationsSupport();
    // With no support installed there is no class to compare with, and the request passes on to
    // the base class.
    if (support && aType->InheritsFrom(support->FieldValidationsClass))
    {
        aDescriptor = fdValidations;
        return true;
    }
    return TqmLocalizedDictionaryItem::FindRelatedDescriptorOfType(aType, aDescriptor, aFrom);
}

void TqmFieldDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    const bool old = aClientVersion < qmClientVersionItemHeader;
    // The old layout has no place for a locale or validations. Refusing before the first write
    // avoids both dropping them silently and leaving a partial body in the stream.
    if (old && (LocaleDescriptor() || fdValidations))
        throw EqmFieldDescriptorException(qmIncompatibleVersionErrorCode);
    TqmLocalizedDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    // Body version: 1 ends after the client access flag, 3 goes on with the locale part and
    // validations. LoadFromReader also takes 2, which has the locale part but no validations.
    aWriter.WriteInteger(old ? 1 : 3);
    aWriter.WriteInteger(fdOffset);
    aWriter.WriteInteger(fdLength);
    aWriter.WriteBoolean(fdDefaultValue != nullptr);
    if (fdDefaultValue)
    {
        aWriter.WriteString(fdDefaultValue->ClassName());
        fdDefaultValue->SaveToWriter(aWriter, aClientVersion);
    }
    aWriter.WriteBoolean(fdNoClientAccess);
    if (old) return;
    WriteLocalePart(aWriter, aClientVersion);
    aWriter.WriteBoolean(fdValidations != nullptr);
    if (fdValidations)
    {
        aWriter.WriteString(fdValidations->ClassName());
        fdValidations->SaveToWriter(aWriter, aClientVersion);
    }
}

void TqmFieldDescriptor::LoadFromReader(TqmReader& aReader)
{
    // Name, type, units, decimals and required flag are not read in this method; the constructor
    // must have received them. The reads below must mirror the order in SaveToWriter.
    TqmLocalizedDictionaryItem::LoadFromReader(aReader);
    const int32_t version = aReader.ReadInteger();
    if (version < 1 || version > 3) throw EqmFieldDescriptorException(qmIncompatibleStreamErrorCode);
    fdOffset = aReader.ReadInteger();
    // Replaces the length the width rule gave at construction; CheckValid is where a disagreement
    // between the two shows.
    fdLength = aReader.ReadInteger();
    if (aReader.ReadBoolean())
    {
        const std::u16string className = aReader.ReadString();
        TqmClass found = FindDescriptorClass(TqmBaseDefaultValueDescriptor::StaticClass(), className);
        if (!found)
            throw EqmFieldDescriptorException(qmClassNotSupportedErrorCode, SqmClassNotSupported,
                                              {std::u16string(u"DefaultValueDescriptor"), className});
        // Goes through AddDefaultValue, so a default already present is freed and replaced, and
        // CheckReadOnly applies to loading too.
        AddDefaultValue(found)->LoadFromReader(aReader);
    }
    fdNoClientAccess = aReader.ReadBoolean();
    if (version >= 2) ReadLocalePart(aReader);
    // The version test must come first: in a version 1 or 2 body there is no such flag, and
    // reading one would consume bytes that belong to whatever follows.
    if (version >= 3 && aReader.ReadBoolean())
    {
        const std::u16string className = aReader.ReadString();
        const TqmValidationsSupport* support = qmValidationsSupport();
        TqmClass found = support ? FindDescriptorClass(support->FieldValidationsClass, className) : nullptr;
        if (!found)
            throw EqmFieldDescriptorException(qmClassNotSupportedErrorCode, SqmClassNotSupported,
                                              {std::u16string(u"ValidationsDescriptor"), className});
        AddValidations(found)->LoadFromReader(aReader);
    }
}

void TqmFieldDescriptor::CheckValid(bool aForBuild)
{
    TqmLocalizedDictionaryItem::CheckValid(aForBuild);
    if (!ValidFieldName(fdName)) throw EqmFieldDescriptorException(cInvalidFieldName);

    // The rule works on copies, so checking does not alter the field. If it yields a length of 8
    // where 4 is stored, the error reads "Expected 8 found 4".
    int32_t units = fdUnits, decPl = fdDecPl, length = fdLength;
    bool required = fdRequired;
    SetupField(fdType, units, decPl, required, length);
    if (units != fdUnits)
        throw EqmFieldDescriptorException(cInvalidRecordStructure,
                                          u"fdUnits is wrong for field %d (%s). Expected %d found %d.",
                                          {fdNumber, fdName, units, fdUnits});
    if (decPl != fdDecPl)
        throw EqmFieldDescriptorException(cInvalidRecordStructure,
                                          u"fdDecPl is wrong for field %d (%s). Expected %d found %d.",
                                          {fdNumber, fdName, decPl, fdDecPl});
    if (required != fdRequired)
        throw EqmFieldDescriptorException(cInvalidRecordStructure,
                                          u"fdRequired is wrong for field %d (%s). Expected %s found %s.",
                                          {fdNumber, fdName, BoolText(required), BoolText(fdRequired)});
    if (length != fdLength)
        throw EqmFieldDescriptorException(cInvalidRecordStructure,
                                          u"fdLength is wrong for field %d (%s). Expected %d found %d.",
                                          {fdNumber, fdName, length, fdLength});

    if (fdDefaultValue) fdDefaultValue->CheckValid(aForBuild);
    if (fdValidations) fdValidations->CheckValid(aForBuild);

    switch (fdType)
    {
    case qmtInterval:
        throw EqmFieldDescriptorException(cInvalidFieldDescriptor,
                                          u"Interval is not supported as a field type");
    case qmtAutoInc:
    case qmtBlob:
    case qmtBlobMemo:
    case qmtBlobGraphic:
    case qmtBlobWideMemo:
        // Reached after the field and its children have passed their checks. The hook is loaded
        // once into a local, so the pointer tested is the one called even if another is installed
        // meanwhile; with none installed, the step is skipped.
        if (TqmFieldStorageHook hook = gFieldStorageHook.load()) hook(this);
        break;
    case qmtByteArray:
    case qmtShortString:
    case qmtNullString:
    case qmtWideString:
        // Zero is refused as well as negative units.
        if (fdUnits <= 0) throw EqmFieldDescriptorException(cInvalidFieldDescriptor, u"Units must be > 0");
        break;
    default:
        break;
    }
}

bool TqmFieldDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    if (!TqmLocalizedDictionaryItem::IsEqual(aItem)) return false;
    auto* other = dynamic_cast<const TqmFieldDescriptor*>(aItem);
    if (!other || fdName != other->fdName || fdDesc != other->fdDesc) return false;
    // Guards the table lookup below. The cast turns a negative value into a very large one, so a
    // single comparison covers both ends of the range.
    if (unsigned(fdType) >= unsigned(qmFieldTypeCount) ||
        unsigned(other->fdType) >= unsigned(qmFieldTypeCount) ||
        !qmFieldTypeCompatible[fdType][other->fdType])
        return false;
    if (fdUnits != other->fdUnits || fdDecPl != other->fdDecPl || fdOffset != other->fdOffset ||
        fdLength != other->fdLength || fdRequired != other->fdRequired)
        return false;
    // Two missing children are equal, one missing is a difference, and two present ones are
    // compared by their own IsEqual.
    const auto same = [](const TqmDictionaryItem* a, const TqmDictionaryItem* b)
    { return a ? b && a->IsEqual(b) : !b; };
    return same(fdDefaultValue, other->fdDefaultValue) && same(fdValidations, other->fdValidations) &&
           fdNoClientAccess == other->fdNoClientAccess;
}

void TqmFieldDescriptor::SaveStandalone(TqmWriter& aWriter, int32_t aVersion)
{
    // Version of this outer layout, separate from the 1 or 3 that SaveToWriter puts in the body.
    aWriter.WriteInteger(1);
    aWriter.WriteString(ClassName());
    aWriter.WriteString(fdName);
    aWriter.WriteString(fdDesc);
    // The type goes out by name, so the stream does not depend on the numeric order of the
    // enumeration.
    aWriter.WriteString(qmFieldTypeValueName(fdType));
    aWriter.WriteInteger(fdUnits);
    aWriter.WriteInteger(fdDecPl);
    aWriter.WriteBoolean(fdRequired);
    // For an old client version this may still refuse the field, and by then the eight values
    // above are already in the stream.
    SaveToWriter(aWriter, aVersion);
}

TqmFieldDescriptor* TqmFieldDescriptor::CreateStandaloneFromReader(TqmReader& aReader)
{
    // Everything up to the required flag is read before the object exists, because the constructor
    // needs those values; the order must match SaveStandalone.
    if (aReader.ReadInteger() != 1) throw EqmFieldDescriptorException(qmIncompatibleStreamErrorCode);
    const std::u16string className = aReader.ReadString();
    TqmClass found = FindDescriptorClass(StaticClass(), className);
    if (!found)
        throw EqmFieldDescriptorException(qmClassNotSupportedErrorCode, SqmClassNotSupported,
                                          {std::u16string(u"FieldDescriptor"), className});
    const std::u16string name = aReader.ReadString();
    const std::u16string desc = aReader.ReadString();
    // A type name that is none of the field types would build a field of no known type.
    const std::optional<TqmFieldType> type = qmFieldTypeFromValueName(aReader.ReadString());
    if (!type) throw EqmFieldDescriptorException(qmIncompatibleStreamErrorCode);
    const int32_t units = aReader.ReadInteger();
    const int32_t decPl = aReader.ReadInteger();
    const bool required = aReader.ReadBoolean();
    // Built without a parent, so the caller owns the result. A bad name raises in the constructor,
    // before there is a field to release.
    TqmFieldDescriptor* field =
        qmCreateFieldOfClass(found, nullptr, name, desc, *type, units, decPl, required);
    try
    {
        field->LoadFromReader(aReader);
    }
    catch (...)
    {
        // Nobody else holds the field yet, so a body that fails to load must release it here
        // before the error passes on.
        qmFreeDescriptorQuietly(field);
        throw;
    }
    return field;
}

// ---------------------------------------------------------------------------------------------------

namespace
{

// Ties registration of the field class to the lifetime of a static object: registered at start-up,
// unregistered at shutdown.
struct TqmFieldDescriptorUnit
{
    TqmFieldDescriptorUnit()
    {
        TqmBaseRegisterableDescriptor::RegisterDescriptor(TqmFieldDescriptor::StaticClass());
    }
    ~TqmFieldDescriptorUnit()
    {
        TqmBaseRegisterableDescriptor::UnregisterDescriptor(TqmFieldDescriptor::StaticClass());
    }
};

// Kept last: statics of one unit are constructed in order of definition and destroyed in reverse,
// so those above are ready before registration and outlive the unregistration.
const TqmFieldDescriptorUnit gUnit;

} // namespace

} // namespace qm
