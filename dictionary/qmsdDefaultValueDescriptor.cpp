/*
 * Holds the default-value descriptors of fields: their class records with the field types each
 * kind refuses, their options, and their streaming and comparison. The base class finds the owning
 * field, checks its type and stores when and where the default applies. The constant kind also
 * keeps the value as bytes in the field's format, together with a snapshot of the definition those
 * bytes were written for; reading, setting or saving the value first compares that snapshot with
 * the field and rebuilds the bytes if they differ. A static object registers the five concrete
 * classes at program start and unregisters them at exit.
 */
#include "dictionary/qmsdDefaultValueDescriptor.h"

#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdNativeVariantConverter.h"
#include "foundation/qmllStreams.h"

#include <algorithm>

namespace qm
{

namespace
{

// The base class record alone is given the address of this pointer; the records of the derived
// kinds leave their registry argument out.
TStringList* gDefaultValueDescriptorRegistry = nullptr;

// Gives each kind a plain function of the TCreate type, so T needs a constructor that takes just
// the parent.
template <class T> TqmBaseDefaultValueDescriptor* NewDefaultValue(TqmPersistent* aParent)
{
    return qmNew<T>(aParent);
}

constexpr uint32_t cInvalidFieldDescriptor = 10001;
constexpr char16_t SFieldTypeNotSupported[] = u"\"%s\" is not supported for field type \"%s\"";

// Every type outside aAccepted.
constexpr TqmFieldTypes AllBut(TqmFieldTypes aAccepted)
{
    TqmFieldTypes result;
    // Sets one bit for each field type and clears the accepted ones. The shift is done in 32 bits,
    // so qmFieldTypeCount must stay below 32.
    result.Bits = ((uint32_t(1) << qmFieldTypeCount) - 1) & ~aAccepted.Bits;
    return result;
}

} // namespace

// The null constructor pointer marks the base as a class that cannot be created through its
// record. The kinds below each pass the set of types they refuse, so where AllBut is used the
// types in the list are the accepted ones.
QM_CLASS_INFO_AS(TqmBaseDefaultValueDescriptor, TqmDictionaryItem::StaticClass(),
                 TqmDefaultValueDescriptorClassInfo, nullptr, qmBlobFieldTypes,
                 &gDefaultValueDescriptorRegistry)
QM_CLASS_INFO_AS(TqmConstDefaultValueDescriptor, TqmBaseDefaultValueDescriptor::StaticClass(),
                 TqmDefaultValueDescriptorClassInfo, &NewDefaultValue<TqmConstDefaultValueDescriptor>,
                 qmBlobFieldTypes)
QM_CLASS_INFO_AS(TqmCurrentDateTimeDefaultValueDescriptor, TqmBaseDefaultValueDescriptor::StaticClass(),
                 TqmDefaultValueDescriptorClassInfo,
                 &NewDefaultValue<TqmCurrentDateTimeDefaultValueDescriptor>,
                 AllBut({qmtDate, qmtTime, qmtDateTime}))
QM_CLASS_INFO_AS(TqmCurrentUserDefaultValueDescriptor, TqmBaseDefaultValueDescriptor::StaticClass(),
                 TqmDefaultValueDescriptorClassInfo, &NewDefaultValue<TqmCurrentUserDefaultValueDescriptor>,
                 AllBut(qmStringFieldTypes))
QM_CLASS_INFO_AS(TqmAutoGuidDefaultValueDescriptor, TqmBaseDefaultValueDescriptor::StaticClass(),
                 TqmDefaultValueDescriptorClassInfo, &NewDefaultValue<TqmAutoGuidDefaultValueDescriptor>,
                 AllBut({qmtGuid}))
QM_CLASS_INFO_AS(TqmEmptyDefaultValueDescriptor, TqmBaseDefaultValueDescriptor::StaticClass(),
                 TqmDefaultValueDescriptorClassInfo, &NewDefaultValue<TqmEmptyDefaultValueDescriptor>,
                 (TqmFieldTypes{qmtDate, qmtTime, qmtDateTime, qmtInterval, qmtBlob, qmtBlobMemo,
                                qmtBlobGraphic}))

// ---------------------------------------------------------------------------------------------------
// TqmBaseDefaultValueDescriptor

TqmBaseDefaultValueDescriptor::TqmBaseDefaultValueDescriptor(TqmPersistent* aParent)
    : TqmDictionaryItem(aParent)
{
}

void TqmBaseDefaultValueDescriptor::AfterConstruction()
{
    TqmDictionaryItem::AfterConstruction();
    TqmFieldDescriptor* field = Field();
    // Tests the BLOB types and not UnsupportedFieldTypes(), so a kind can be created on another
    // type it refuses and is stopped later by CheckValid.
    if (qmBlobFieldTypes.Contains(field->FieldType()))
        throw EqmBaseDefaultValueDescriptorException(
            cInvalidFieldDescriptor, SFieldTypeNotSupported,
            {ClassName(), std::u16string(qmFieldTypeValueName(field->FieldType()))});
}

TqmFieldTypes TqmBaseDefaultValueDescriptor::UnsupportedFieldTypes() const
{
    // A class without a record of its own answers as its nearest ancestor with one.
    for (TqmClass c = ClassType(); c; c = c->ClassParent())
        if (auto* info = dynamic_cast<const TqmDefaultValueDescriptorClassInfo*>(c))
            return info->UnsupportedFieldTypes;
    // A fallback for a class chain without such a record; the record of the base class normally
    // ends the loop before this.
    return qmBlobFieldTypes;
}

TqmFieldDescriptor* TqmBaseDefaultValueDescriptor::Field()
{
    // The cast relies on the lookup having been asked for exactly this class. The result can still
    // be null, which the next test turns into an exception.
    auto* field =
        static_cast<TqmFieldDescriptor*>(GetRelatedDescriptorOfType(TqmFieldDescriptor::StaticClass()));
    if (!field)
        throw EqmDictionaryItemException(qmDictNotFoundErrorCode,
                                         u"No related Descriptor of type %s could be found",
                                         {TqmFieldDescriptor::StaticClass()->ClassName()});
    return field;
}

void TqmBaseDefaultValueDescriptor::SetApplyAt(TqmApplyAtSet aValue)
{
    // The check stands before the assignment here and in the other setters, so that a refusal
    // leaves the old option in place.
    CheckReadOnly();
    bdvApplyAt = aValue;
}

void TqmBaseDefaultValueDescriptor::SetApplyOnInsert(bool aValue)
{
    CheckReadOnly();
    bdvApplyOnInsert = aValue;
}

void TqmBaseDefaultValueDescriptor::SetApplyOnModify(bool aValue)
{
    CheckReadOnly();
    bdvApplyOnModify = aValue;
}

void TqmBaseDefaultValueDescriptor::SetOverwriteNonNull(bool aValue)
{
    CheckReadOnly();
    bdvOverwriteNonNull = aValue;
}

// These values must stay the same as the member initialisers and the ones LoadFromReader sets for
// an old body. Otherwise an option set could be saved for an old client as default and be read
// back as something else.
bool TqmBaseDefaultValueDescriptor::HasDefaultOptions() const
{
    return bdvApplyOnInsert && !bdvApplyOnModify && !bdvOverwriteNonNull &&
           bdvApplyAt == TqmApplyAtSet{aaServer, aaClient};
}

void TqmBaseDefaultValueDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    // The old format has no place for the options. Saving fails before a byte is written rather
    // than losing them silently.
    if (aClientVersion < qmClientVersionItemHeader && !HasDefaultOptions())
        throw EqmBaseDefaultValueDescriptorException(qmIncompatibleVersionErrorCode);
    TqmDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    if (aClientVersion < qmClientVersionItemHeader) return;
    aWriter.WriteIdent(u"BDVD");
    // The identifier and the version number 1 come before five booleans, and LoadFromReader reads
    // them in this same order.
    aWriter.WriteInteger(1);
    aWriter.WriteBoolean(bdvApplyOnInsert);
    aWriter.WriteBoolean(bdvApplyOnModify);
    aWriter.WriteBoolean(bdvOverwriteNonNull);
    aWriter.WriteBoolean(bdvApplyAt.Contains(aaServer));
    aWriter.WriteBoolean(bdvApplyAt.Contains(aaClient));
}

void TqmBaseDefaultValueDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmDictionaryItem::LoadFromReader(aReader);
    // An old body has no BDVD identifier, so the next value already belongs to the derived class;
    // for a constant that is the integer 1. A derived class must therefore not begin its own part
    // with an identifier, or an old body would be taken for a new one.
    if (aReader.NextValue() != vaIdent)
    {
        // A body from an old client: the options are the defaults.
        bdvApplyOnInsert = true;
        bdvApplyOnModify = false;
        bdvOverwriteNonNull = false;
        bdvApplyAt = {aaServer, aaClient};
        return;
    }
    if (aReader.ReadIdent() != u"BDVD" || aReader.ReadInteger() != 1)
        throw EqmBaseDefaultValueDescriptorException(qmIncompatibleStreamErrorCode);
    bdvApplyOnInsert = aReader.ReadBoolean();
    bdvApplyOnModify = aReader.ReadBoolean();
    bdvOverwriteNonNull = aReader.ReadBoolean();
    TqmApplyAtSet applyAt;
    // The booleans were written server first, then client. With aaServer as bit 0 and aaClient as
    // bit 1, two true values give Bits = 3.
    if (aReader.ReadBoolean()) applyAt.Bits |= 1u << aaServer;
    if (aReader.ReadBoolean()) applyAt.Bits |= 1u << aaClient;
    bdvApplyAt = applyAt;
}

void TqmBaseDefaultValueDescriptor::CheckValid(bool aForBuild)
{
    TqmDictionaryItem::CheckValid(aForBuild);
    TqmFieldDescriptor* field = Field();
    // Asked again here because the field's type can differ from the one it had when the default
    // was created, and because this set is wider than the BLOB test in AfterConstruction for kinds
    // such as the GUID one.
    if (UnsupportedFieldTypes().Contains(field->FieldType()))
        throw EqmBaseDefaultValueDescriptorException(
            cInvalidFieldDescriptor, SFieldTypeNotSupported,
            {ClassName(), std::u16string(qmFieldTypeValueName(field->FieldType()))});
}

bool TqmBaseDefaultValueDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    if (!TqmDictionaryItem::IsEqual(aItem)) return false;
    auto* other = dynamic_cast<const TqmBaseDefaultValueDescriptor*>(aItem);
    return other && bdvApplyAt == other->bdvApplyAt && bdvApplyOnInsert == other->bdvApplyOnInsert &&
           bdvApplyOnModify == other->bdvApplyOnModify && bdvOverwriteNonNull == other->bdvOverwriteNonNull;
}

// ---------------------------------------------------------------------------------------------------
// TqmConstDefaultValueDescriptor

TqmConstDefaultValueDescriptor::TqmConstDefaultValueDescriptor(TqmPersistent* aParent)
    : TqmBaseDefaultValueDescriptor(aParent)
{
    TqmFieldDescriptor* field = Field();
    TakeFieldSnapshot(field);
    // A new constant starts as zero bytes in the field's length; max() keeps a negative length
    // from becoming a huge size_t.
    cdvDefaultValue.assign(size_t(std::max(cdvFieldLength, 0)), 0);
}

void TqmConstDefaultValueDescriptor::TakeFieldSnapshot(TqmFieldDescriptor* aField)
{
    cdvFieldType = aField->FieldType();
    cdvFieldCodePage = aField->UsedStorageCodePage();
    cdvFieldUnits = aField->Units();
    cdvFieldDecPl = aField->DecPl();
    cdvFieldLength = aField->Length();
}

// Compares the same five properties that TakeFieldSnapshot copies. A property that changes the
// meaning of the bytes must be added to both.
bool TqmConstDefaultValueDescriptor::SnapshotIsCurrent(TqmFieldDescriptor* aField)
{
    return cdvFieldType == aField->FieldType() && cdvFieldCodePage == aField->UsedStorageCodePage() &&
           cdvFieldUnits == aField->Units() && cdvFieldDecPl == aField->DecPl() &&
           cdvFieldLength == aField->Length();
}

// Brings the bytes in step with the field's present definition. With aConvert the old value is
// carried over through a Variant; without it the bytes become zero and the caller fills them.
void TqmConstDefaultValueDescriptor::cdvSyncWithField(bool aConvert)
{
    TqmFieldDescriptor* field = Field();
    if (SnapshotIsCurrent(field)) return;
    std::vector<uint8_t> old(size_t(std::max(field->Length(), 0)), 0);
    // After the swap old holds the previous bytes and cdvDefaultValue holds zeros in the new
    // length: when a field grows from 4 to 8 bytes, old has 4 bytes and the member 8.
    old.swap(cdvDefaultValue);
    bool failed = false;
    if (aConvert)
    {
        try
        {
            Variant value;
            // Decodes with the snapshot, not with the field, since the old bytes were written
            // under the old definition. The snapshot must therefore not be renewed before this
            // call.
            VariantFromFieldBuffer(cdvFieldType, cdvFieldCodePage, cdvFieldUnits, cdvFieldDecPl, old.data(),
                                   int(old.size()), value);
            field->fdSetBufferAsVariant(cdvDefaultValue.data(), value);
        }
        catch (...)
        {
            failed = true;
        }
    }
    // Renewed even after a failed conversion, because the buffer already has the new length. The
    // error is raised once, and the next call finds the snapshot current and returns early.
    TakeFieldSnapshot(field);
    if (failed) throw EqmConstDefaultValueDescriptorException(10002);
}

Variant TqmConstDefaultValueDescriptor::AsVariant()
{
    cdvSyncWithField(true);
    return Field()->fdGetBufferAsVariant(cdvDefaultValue.data());
}

void TqmConstDefaultValueDescriptor::SetAsVariant(const Variant& aValue)
{
    // No conversion, as the old value is about to be replaced; one that cannot be converted thus
    // does not block setting a new one.
    cdvSyncWithField(false);
    Field()->fdSetBufferAsVariant(cdvDefaultValue.data(), aValue);
}

void TqmConstDefaultValueDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseDefaultValueDescriptor::SaveToWriter(aWriter, aClientVersion);
    // Must run before the bytes are written, so that their number matches the field's present
    // length.
    cdvSyncWithField(true);
    aWriter.WriteInteger(1);
    aWriter.Write(cdvDefaultValue.data(), int64_t(cdvDefaultValue.size()));
}

void TqmConstDefaultValueDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseDefaultValueDescriptor::LoadFromReader(aReader);
    if (aReader.ReadInteger() != 1)
        throw EqmConstDefaultValueDescriptorException(qmIncompatibleStreamErrorCode);
    // The stream carries no byte count. The number read is the current buffer size, so it must
    // equal the size at the time of saving.
    aReader.Read(cdvDefaultValue.data(), int64_t(cdvDefaultValue.size()));
}

bool TqmConstDefaultValueDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    if (!TqmBaseDefaultValueDescriptor::IsEqual(aItem)) return false;
    auto* other = dynamic_cast<const TqmConstDefaultValueDescriptor*>(aItem);
    // Compares the bytes as they were last brought in step, without a new comparison with the
    // field.
    return other && cdvDefaultValue == other->cdvDefaultValue;
}

// ---------------------------------------------------------------------------------------------------

namespace
{

TqmClass DefaultValueClass(int aIndex)
{
    switch (aIndex)
    {
    case 0:
        return TqmConstDefaultValueDescriptor::StaticClass();
    case 1:
        return TqmCurrentDateTimeDefaultValueDescriptor::StaticClass();
    case 2:
        return TqmCurrentUserDefaultValueDescriptor::StaticClass();
    case 3:
        return TqmAutoGuidDefaultValueDescriptor::StaticClass();
    // Stands for index 4. A new kind needs its own case, and the bounds in both loops of
    // TqmDefaultValueDescriptorUnit must grow with it.
    default:
        return TqmEmptyDefaultValueDescriptor::StaticClass();
    }
}

struct TqmDefaultValueDescriptorUnit
{
    TqmDefaultValueDescriptorUnit()
    {
        for (int i = 0; i < 5; ++i)
            TqmBaseRegisterableDescriptor::RegisterDescriptor(DefaultValueClass(i));
    }
    ~TqmDefaultValueDescriptorUnit()
    {
        // Runs in the reverse order of registration.
        for (int i = 4; i >= 0; --i)
            TqmBaseRegisterableDescriptor::UnregisterDescriptor(DefaultValueClass(i));
    }
};

const TqmDefaultValueDescriptorUnit gUnit;

} // namespace

} // namespace qm
