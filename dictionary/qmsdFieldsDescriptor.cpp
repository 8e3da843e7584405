/*
 * Keeps a table's ordered field descriptors together with the offsets, lengths and null flags that
 * locate each value in a record buffer, and moves values into and out of that buffer. Adding,
 * inserting, moving or removing a field goes through AddField or RecomputeFrom, which keep
 * fsdFields, fdNumber, fdOffset and the two record lengths in step; all but a plain add also
 * notify the registered dependants. The record methods work from those stored numbers, with
 * fsdLogRecLenAlign as the start of the null flags. Activating the cache fixes the record length
 * and builds a name hash. Loading takes the lengths from the stream, and CheckValid compares them
 * with the fields.
 */
#include "dictionary/qmsdFieldsDescriptor.h"

#include "dictionary/qmsdDescriptorClasses.h"
#include "foundation/qmllStreams.h"
#include "foundation/qmllUtils.h"
#include "platform/Convert.h"
#include "platform/Format.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace qm
{

namespace
{

TStringList* gFieldsDescriptorRegistry = nullptr;
// Atomic, so the hook can be exchanged while another thread is asking for a dictionary's version;
// nil means that no hook is installed.
std::atomic<TqmDictionaryVersionHook> gDictionaryVersionHook{nullptr};

constexpr uint32_t cInvalidFieldDescriptor = 10001;
constexpr uint32_t cInvalidRecordStructure = 10003;
constexpr uint32_t cNameNotUnique = 10009;
constexpr uint32_t cInvalidFieldName = 10038;
constexpr uint32_t cInvalidDescriptorNumber = 9999;
constexpr uint32_t cMaxRecordSizeExceeded = 15495;
constexpr char16_t SDuplicatedFieldName[] = u"Duplicated field name: %s";
// A new dictionary is of this version.
constexpr int32_t cCurrentDictionaryVersion = 3;

TqmFieldsDescriptor* CreateFieldsDescriptor(TqmPersistent* aParent)
{
    return qmNew<TqmFieldsDescriptor>(aParent);
}

} // namespace

QM_CLASS_INFO_AS(TqmFieldsDescriptor, TqmDictionaryItem::StaticClass(), TqmFieldsDescriptorClassInfo,
                 CreateFieldsDescriptor, &gFieldsDescriptorRegistry)

TqmDictionaryVersionHook qmSetDictionaryVersionHook(TqmDictionaryVersionHook aHook)
{
    return gDictionaryVersionHook.exchange(aHook);
}

// ---------------------------------------------------------------------------------------------------
// Construction, layout and notifications

TqmFieldsDescriptor::TqmFieldsDescriptor(TqmPersistent* aParent) : TqmDictionaryItem(aParent) {}

// Works on whatever BeforeDestruction has not already freed. The quiet variants are used here
// because an exception must not leave a destructor.
TqmFieldsDescriptor::~TqmFieldsDescriptor()
{
    qmFreeDescriptorQuietly(fsdValidations);
    qmFreeDescriptorsQuietly(fsdFields);
}

// Clear runs here rather than in the destructor because a field may refuse to be freed, and an
// exception raised at this point still leaves a whole object. No dependant is notified.
void TqmFieldsDescriptor::BeforeDestruction()
{
    Clear(false);
    TqmDictionaryItem::BeforeDestruction();
}

// Decides whether the logical length is rounded up. The answer comes from the owning dictionary at
// each call, so a descriptor without a dictionary among its owners raises instead of assuming a
// layout.
bool TqmFieldsDescriptor::IsVersion1() const
{
    TqmDictionaryItem* dictionary = FindDataDictionary();
    if (!dictionary)
        throw EqmDictionaryItemException(qmDictNotFoundErrorCode, u"No Parent of type %s could be found",
                                         {std::u16string(u"TqmDataDictionary")});
    // Loaded once into a local, so that the nil test and the call use the same pointer even if the
    // hook is exchanged in between.
    const TqmDictionaryVersionHook hook = gDictionaryVersionHook.load();
    return (hook ? hook(dictionary) : cCurrentDictionaryVersion) == 1;
}

void TqmFieldsDescriptor::UpdateLogRecLenAlign()
{
    fsdLogRecLenAlign = int32_t(qmAlignRecLen(fsdLogRecLen));
}

// With the cache active the stored number is returned and no dictionary is needed. Otherwise the
// length is computed: fields of 4, 10 and 3 bytes sum to 17, are rounded to 20 in a current
// dictionary, and one null word for the three fields brings the record to 24.
int32_t TqmFieldsDescriptor::RecordLength() const
{
    if (CacheActive()) return fsdCachedGetRecordLength;
    return int32_t(qmRecordLength(fsdLogRecLen, fsdLogRecLenAlign, FieldCount(), IsVersion1()));
}

int32_t TqmFieldsDescriptor::OriginalFieldCount()
{
    // IndexOfName tells a missing entry from a present one, so a missing entry falls back to the
    // live count and never reaches StrToInt.
    if (!HasCustomStrings() || CustomStrings().IndexOfName(u"OriginalFieldCount") < 0) return FieldCount();
    return StrToInt(CustomStrings().Values(u"OriginalFieldCount"));
}

void TqmFieldsDescriptor::SetOriginalFieldCount(int32_t aValue)
{
    // Zero is written as an empty value, which drops the entry, and only when custom strings
    // exist, since otherwise there is nothing to drop.
    if (aValue != 0)
        CustomStrings().SetValues(u"OriginalFieldCount", IntToStr(aValue));
    else if (HasCustomStrings())
        CustomStrings().SetValues(u"OriginalFieldCount", u"");
}

// The record methods index fsdFields without a bounds check of their own, so each public one that
// takes a caller's index must call this or test the range first. It also catches the -1 that a
// failed name lookup passes on.
void TqmFieldsDescriptor::CheckFieldIndex(int32_t aField) const
{
    if (aField < 0 || aField >= FieldCount())
        throw EqmFieldsDescriptorException(cInvalidDescriptorNumber, SqmIndexOutOfBounds, {aField});
}

void TqmFieldsDescriptor::AddChangeNotify(TqmDictionaryItem* aDependant)
{
    if (!fsdFieldChangeNotifies) fsdFieldChangeNotifies = std::make_unique<TqmSortedList>();
    // A dependant is listed once however often it registers, so one change reaches it once and a
    // single RemoveChangeNotify takes it off.
    if (fsdFieldChangeNotifies->IndexOf(aDependant) < 0) fsdFieldChangeNotifies->Add(aDependant);
}

void TqmFieldsDescriptor::RemoveChangeNotify(TqmDictionaryItem* aDependant)
{
    if (!fsdFieldChangeNotifies) return;
    fsdFieldChangeNotifies->Remove(aDependant);
    // An empty list is released, so a nil pointer is the usual sign that nobody is listening. Code
    // that calls out to dependants must therefore not hold on to the list.
    if (fsdFieldChangeNotifies->Count() == 0) fsdFieldChangeNotifies.reset();
}

// Passes one structural change to the dependants. An old field of -1 stands for an insertion and a
// new field of -1 for a removal; a move gives both positions. An exception from a dependant in the
// before call ends the walk and reaches the caller before fsdFields is changed.
void TqmFieldsDescriptor::FieldChangeNotification(bool aBefore, int32_t aOldField, int32_t aNewField)
{
    if (!fsdFieldChangeNotifies) return;
    // A dependant may leave the list while it is told; the walk covers those present at its start.
    std::vector<TqmDictionaryItem*> dependants;
    for (int32_t i = 0; i < fsdFieldChangeNotifies->Count(); ++i)
        dependants.push_back(static_cast<TqmDictionaryItem*>(fsdFieldChangeNotifies->Items(i)));
    // From here on only the copy is used, because a FieldChanged call may end in
    // RemoveChangeNotify, which can free the list itself.
    for (TqmDictionaryItem* dependant : dependants)
        dependant->FieldChanged(aBefore, aOldField, aNewField);
}

// Fields before aIndex must already be right, as the starting offset is taken from the end of
// field aIndex - 1. With lengths 4, 10 and 3, moving the last field to the front gives lengths 3,
// 4 and 10, offsets 0, 3 and 7, and a logical length of 17, which is rounded to 20 unless
// aVersion1 is set.
void TqmFieldsDescriptor::RecomputeFrom(int32_t aIndex, bool aVersion1)
{
    aIndex = std::max(aIndex, 0);
    int64_t offset = 0;
    if (aIndex > 0)
        offset = int64_t(fsdFields[size_t(aIndex - 1)]->fdOffset) + fsdFields[size_t(aIndex - 1)]->fdLength;
    for (int32_t i = aIndex; i < FieldCount(); ++i)
    {
        TqmFieldDescriptor* field = fsdFields[size_t(i)];
        field->fdNumber = i;
        field->fdOffset = int32_t(offset);
        offset += field->fdLength;
    }
    fsdLogRecLen = int32_t(offset);
    fsdLogRecLenAlign = aVersion1 ? fsdLogRecLen : int32_t(qmAlignRecLen(fsdLogRecLen));
}

// ---------------------------------------------------------------------------------------------------
// Structural changes

TqmFieldDescriptor* TqmFieldsDescriptor::AddField(const std::u16string& aName, const std::u16string& aDesc,
                                                  TqmFieldType aType, int32_t aUnits, int32_t aDecPl,
                                                  bool aRequired, TqmClass aClass)
{
    CheckReadOnly();
    if (qmCheckIdentifier(aName, cInvalidFieldName, false, true) != 0)
        throw EqmFieldsDescriptorException(cInvalidFieldName);
    // Names are compared in lower case, so two names that differ only in case count as duplicates.
    if (GetFieldFromName(aName) >= 0)
        throw EqmFieldsDescriptorException(cNameNotUnique, SDuplicatedFieldName, {aName});
    // Asked before the field is created, so that a missing dictionary raises while there is
    // nothing to free.
    const bool version1 = IsVersion1();
    TqmFieldDescriptor* field = qmCreateFieldOfClass(aClass ? aClass : TqmFieldDescriptor::StaticClass(),
                                                     this, aName, aDesc, aType, aUnits, aDecPl, aRequired);
    // Lengths are 32-bit counts of bytes: a negative width, or a record that no 32-bit length can
    // hold, would place fields and null flags outside the record.
    const int64_t logRecLen = int64_t(fsdLogRecLen) + field->fdLength;
    const int64_t logRecLenAlign = version1 ? logRecLen : qmAlignRecLen(logRecLen);
    if (field->fdLength < 0)
    {
        qmFreeDescriptorQuietly(field);
        throw EqmFieldDescriptorException(cInvalidFieldDescriptor, u"Units must be > 0");
    }
    // Counts the new field too, since it may open another null word: the 33rd field needs a second
    // one.
    if (qmRecordLength(logRecLen, logRecLenAlign, int64_t(FieldCount()) + 1, version1) > qmMaxRecordLength)
    {
        qmFreeDescriptorQuietly(field);
        throw EqmFieldsDescriptorException(cMaxRecordSizeExceeded);
    }
    field->fdNumber = FieldCount();
    // The field starts at the unrounded length, as the filler belongs only after the last field.
    // After fields of 4 and 10 bytes the new one begins at 14, not at the rounded 16.
    field->fdOffset = fsdLogRecLen;
    fsdFields.push_back(field);
    fsdLogRecLen = int32_t(logRecLen);
    fsdLogRecLenAlign = int32_t(logRecLenAlign);
    return field;
}

// Creates the field through the other AddField, so name, size and dictionary are checked as usual,
// and then copies the remaining settings by streaming the source's body into it.
TqmFieldDescriptor* TqmFieldsDescriptor::AddField(TqmFieldDescriptor* aFieldDescriptor)
{
    TqmFieldDescriptor* field =
        AddField(aFieldDescriptor->fdName, aFieldDescriptor->fdDesc, aFieldDescriptor->fdType,
                 aFieldDescriptor->fdUnits, aFieldDescriptor->fdDecPl, aFieldDescriptor->fdRequired,
                 aFieldDescriptor->ClassType());
    try
    {
        // The streamed body would bring along the source's identity and position. The new field's
        // own id, offset and length are kept aside and put back, because the offset was computed
        // for this record and the lengths here already include fdLength.
        const int32_t id = field->diID;
        const int32_t offset = field->fdOffset;
        const int32_t length = field->fdLength;
        qmCopyBodyThroughStream(*aFieldDescriptor, *field);
        field->diID = id;
        field->fdOffset = offset;
        field->fdLength = length;
    }
    catch (...)
    {
        // The field is already part of the record, so undoing the copy takes a full RemoveField,
        // which also corrects the lengths and frees the field.
        RemoveField(field->fdNumber);
        throw;
    }
    return field;
}

// Appends through AddField, which makes all its checks and creates the field, and then moves the
// new field from the end to aIndex.
TqmFieldDescriptor* TqmFieldsDescriptor::InsertFieldAt(int32_t aIndex, const std::u16string& aName,
                                                       const std::u16string& aDesc, TqmFieldType aType,
                                                       int32_t aUnits, int32_t aDecPl, bool aRequired,
                                                       TqmClass aClass)
{
    CheckReadOnly();
    // The name and the position are checked ahead of the notification, so dependants are not told
    // of an insertion that fails on either.
    if (qmCheckIdentifier(aName, cInvalidFieldName, false, true) != 0)
        throw EqmFieldsDescriptorException(cInvalidFieldName);
    if (aIndex < 0 || aIndex > FieldCount())
        throw EqmFieldsDescriptorException(cInvalidDescriptorNumber, SqmIndexOutOfBounds, {aIndex});
    FieldChangeNotification(true, -1, aIndex);
    TqmFieldDescriptor* field = AddField(aName, aDesc, aType, aUnits, aDecPl, aRequired, aClass);
    // The count already includes the new field, so this is true when aIndex was the old count:
    // with three fields, inserting at 3 finds 4 - 1 = 3. No other field has moved, so no offset
    // changes and there is no second notification.
    if (aIndex == FieldCount() - 1) return field;
    fsdFields.pop_back();
    fsdFields.insert(fsdFields.begin() + aIndex, field);
    RecomputeFrom(aIndex, IsVersion1());
    FieldChangeNotification(false, -1, aIndex);
    return field;
}

// aTo is the position the field has afterwards, not a gap between fields. Moving 0 to 2 in A, B,
// C, D first leaves B, C, D and then gives B, C, A, D.
void TqmFieldsDescriptor::MoveField(int32_t aFrom, int32_t aTo)
{
    CheckReadOnly();
    CheckFieldIndex(aFrom);
    CheckFieldIndex(aTo);
    if (aFrom == aTo) return;
    // Found before the notification, so a missing dictionary raises before dependants hear of the
    // move or the list changes.
    const bool version1 = IsVersion1();
    FieldChangeNotification(true, aFrom, aTo);
    TqmFieldDescriptor* field = fsdFields[size_t(aFrom)];
    fsdFields.erase(fsdFields.begin() + aFrom);
    fsdFields.insert(fsdFields.begin() + aTo, field);
    // Fields below the smaller of the two positions keep their numbers and offsets, so the
    // recomputation starts there.
    RecomputeFrom(std::min(aFrom, aTo), version1);
    FieldChangeNotification(false, aFrom, aTo);
}

void TqmFieldsDescriptor::RemoveField(int32_t aIndex)
{
    CheckReadOnly();
    if (aIndex < 0 || aIndex >= FieldCount()) return;
    const bool version1 = IsVersion1();
    FieldChangeNotification(true, aIndex, -1);
    TqmFieldDescriptor* field = fsdFields[size_t(aIndex)];
    // Must be worked out before the erase, which lowers FieldCount.
    const bool laterFields = aIndex < FieldCount() - 1;
    fsdFields.erase(fsdFields.begin() + aIndex);
    RecomputeFrom(aIndex, version1);
    if (laterFields) FieldChangeNotification(false, aIndex, -1);
    // Freed last, so the field object still exists while the dependants handle the second
    // notification.
    qmFreeDescriptorQuietly(field);
}

// Drops the validations, all fields and the layout. With aNotify, dependants see it as removals
// from the last field to the first, so each reported index is still the highest one left when it
// is named.
void TqmFieldsDescriptor::Clear(bool aNotify)
{
    qmFreeAndNil(fsdValidations);
    // Kept in a local because the second round of notifications runs after the fields are gone.
    const int32_t count = FieldCount();
    if (aNotify)
        for (int32_t i = count - 1; i >= 0; --i)
            FieldChangeNotification(true, i, -1);
    fsdLogRecLen = 0;
    fsdLogRecLenAlign = 0;
    // The hash holds plain pointers to the fields, so it is emptied before they are freed.
    fsdFieldHashList.clear();
    qmFreeDescriptors(fsdFields);
    if (aNotify)
        for (int32_t i = count - 1; i >= 0; --i)
            FieldChangeNotification(false, i, -1);
}

// Needs the validations support to be installed and raises when it is not, which happens before
// the present container is touched.
TqmDictionaryItem* TqmFieldsDescriptor::AddValidations(TqmClass aClass)
{
    CheckReadOnly();
    const TqmValidationsSupport* support = qmValidationsSupport();
    if (!support)
        throw EqmFieldsDescriptorException(
            qmClassNotSupportedErrorCode, SqmClassNotSupported,
            {std::u16string(u"ValidationsDescriptor"), aClass ? aClass->ClassName() : std::u16string()});
    // The old container is freed before the new one is created, so a pointer taken earlier from
    // Validations() is no longer valid after this call.
    qmFreeAndNil(fsdValidations);
    fsdValidations = support->Create(aClass ? aClass : support->FieldsValidationsClass, this);
    return fsdValidations;
}

// Asks CheckReadOnly, through AddValidations, only when a container has to be created; an existing
// one is returned even from a read-only descriptor.
TqmDictionaryItem* TqmFieldsDescriptor::EnsureValidations()
{
    return fsdValidations ? fsdValidations : AddValidations(nullptr);
}

void TqmFieldsDescriptor::RemoveValidations()
{
    CheckReadOnly();
    qmFreeAndNil(fsdValidations);
}

void TqmFieldsDescriptor::UpdateSetupAndOffsets()
{
    int64_t offset = 0;
    for (TqmFieldDescriptor* field : fsdFields)
    {
        field->fdOffset = int32_t(offset);
        // UpdateSetup may change fdLength, so the offset for the next field is advanced only after
        // it.
        field->UpdateSetup();
        offset += field->fdLength;
    }
    fsdLogRecLen = int32_t(offset);
    UpdateLogRecLenAlign();
}

// ---------------------------------------------------------------------------------------------------
// Lookups

int32_t TqmFieldsDescriptor::GetFieldFromName(std::u16string_view aName)
{
    // Only the lower-case form is stored and hashed for lookups, so the name is folded once here
    // and compared exactly from then on.
    return GetFieldFromNameFast(CharLower(aName));
}

int32_t TqmFieldsDescriptor::GetFieldFromNameFast(std::u16string_view aLowerName) const
{
    // The test for an empty hash also keeps the modulo below from dividing by zero in a table
    // without fields.
    if (CacheActive() && !fsdFieldHashList.empty())
    {
        const uint32_t bucket = qmElfHashString(aLowerName) % uint32_t(fsdFieldHashList.size());
        for (const TqmFieldDescriptor* field = fsdFieldHashList[bucket]; field; field = field->fdSameHashNext)
            if (field->fdNameLowerCase == aLowerName) return field->fdNumber;
        return -1;
    }
    for (int32_t i = 0; i < FieldCount(); ++i)
        if (fsdFields[size_t(i)]->fdNameLowerCase == aLowerName) return i;
    return -1;
}

// The objects added are this descriptor's own fields, so they are valid only as long as the fields
// stay in the table. Both ways out call EndUpdate, since an unmatched BeginUpdate would leave the
// list in its updating state.
void TqmFieldsDescriptor::GetFields(TStrings& aStrings) const
{
    aStrings.BeginUpdate();
    try
    {
        aStrings.Clear();
        for (TqmFieldDescriptor* field : fsdFields)
            aStrings.AddObject(field->fdName, field);
    }
    catch (...)
    {
        aStrings.EndUpdate();
        throw;
    }
    aStrings.EndUpdate();
}

// aField is the loop counter itself, which is why it ends at FieldCount when nothing is found.
bool TqmFieldsDescriptor::HasAutoIncField(int32_t& aField) const
{
    for (aField = 0; aField < FieldCount(); ++aField)
        if (fsdFields[size_t(aField)]->fdType == qmtAutoInc) return true;
    return false;
}

bool TqmFieldsDescriptor::HasRecRevField(int32_t& aField) const
{
    for (aField = 0; aField < FieldCount(); ++aField)
        if (fsdFields[size_t(aField)]->fdType == qmtRecRev) return true;
    return false;
}

bool TqmFieldsDescriptor::HasBlobFields(TqmList* aBlobFields) const
{
    if (!aBlobFields)
        return std::any_of(fsdFields.begin(), fsdFields.end(),
                           [](const TqmFieldDescriptor* aField)
                           { return qmBlobFieldTypes.Contains(aField->fdType); });
    aBlobFields->Clear();
    for (int32_t i = 0; i < FieldCount(); ++i)
        if (qmBlobFieldTypes.Contains(fsdFields[size_t(i)]->fdType))
            aBlobFields->Add(reinterpret_cast<void*>(intptr_t(i)));
    return aBlobFields->Count() > 0;
}

bool TqmFieldsDescriptor::HasSameFields(const TqmFieldsDescriptor* aSource, TqmList* aBlobFields) const
{
    // Differing counts return before the list is cleared, so aBlobFields has meaning only when the
    // answer is True.
    if (aSource->FieldCount() != FieldCount()) return false;
    if (aBlobFields) aBlobFields->Clear();
    if (fsdFields.empty()) return false;
    for (int32_t i = 0; i < FieldCount(); ++i)
    {
        const TqmFieldDescriptor* mine = fsdFields[size_t(i)];
        const TqmFieldDescriptor* theirs = aSource->fsdFields[size_t(i)];
        // Both types are range-checked before they index the compatibility table; the unsigned
        // cast turns a negative type into a large number, so one comparison covers both ends.
        if (mine->fdLength != theirs->fdLength || unsigned(mine->fdType) >= unsigned(qmFieldTypeCount) ||
            unsigned(theirs->fdType) >= unsigned(qmFieldTypeCount) ||
            !qmFieldTypeCompatible[mine->fdType][theirs->fdType])
            return false;
        if (aBlobFields && qmBlobFieldTypes.Contains(mine->fdType))
            aBlobFields->Add(reinterpret_cast<void*>(intptr_t(i)));
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Record images

void TqmFieldsDescriptor::InitRecord(void* aData) const
{
    if (!aData || fsdFields.empty()) return;
    qmInitRecordImage(aData, RecordLength(), fsdLogRecLenAlign, FieldCount());
}

bool TqmFieldsDescriptor::IsRecordFieldNull(int32_t aField, const void* aData) const
{
    CheckFieldIndex(aField);
    return !aData || IsRecordFieldNullFast(aField, aData);
}

void TqmFieldsDescriptor::GetRecordField(int32_t aField, const void* aData, bool& aIsNull, void* aValue) const
{
    CheckFieldIndex(aField);
    // Set before the early return, so a caller may pass a nil aValue just to ask whether the field
    // is null. For a null field aValue is left untouched.
    aIsNull = !aData || IsRecordFieldNullFast(aField, aData);
    if (aIsNull || !aValue) return;
    const TqmFieldDescriptor* field = fsdFields[size_t(aField)];
    // Copies the field's full stored width, so the caller's buffer must have room for fdLength
    // bytes whatever the length of the value inside.
    std::memcpy(aValue, static_cast<const uint8_t*>(aData) + field->fdOffset, size_t(field->fdLength));
}

// aValue must supply fdLength readable bytes in the field's stored form, as nothing is converted.
// The null flag and the bytes are written together, so a null field holds zeros and not an old
// value.
void TqmFieldsDescriptor::SetRecordField(int32_t aField, void* aData, const void* aValue) const
{
    CheckFieldIndex(aField);
    const size_t length = size_t(fsdFields[size_t(aField)]->fdLength);
    qmSetRecordNullBit(aData, fsdLogRecLenAlign, aField, aValue == nullptr);
    if (aValue)
        std::memcpy(FieldBytes(aData, aField), aValue, length);
    else
        std::memset(FieldBytes(aData, aField), 0, length);
}

void TqmFieldsDescriptor::SetRecordFieldNull(int32_t aField, void* aData, bool aIsNull) const
{
    CheckFieldIndex(aField);
    qmSetRecordNullBit(aData, fsdLogRecLenAlign, aField, aIsNull);
    // Making a field not null leaves its bytes alone, so it then shows what is already there:
    // zeros if it was made null here or by InitRecord.
    if (aIsNull) std::memset(FieldBytes(aData, aField), 0, size_t(fsdFields[size_t(aField)]->fdLength));
}

bool TqmFieldsDescriptor::GetRecordFieldForFilter(int32_t aField, const void* aData, TqmFieldType& aType,
                                                  uint16_t& aSize, const void*& aValue) const
{
    if (aField < 0 || aField >= FieldCount()) return false;
    const TqmFieldDescriptor* field = fsdFields[size_t(aField)];
    aType = field->fdType;
    aSize = uint16_t(field->fdLength);
    aValue = GetRecordFieldForFilter(aField, aData);
    return aValue != nullptr;
}

// Unlike the GetRecordFieldForFilter overloads, this answers True for a null field as well and can
// still point at its bytes, so callers must look at aIsNull before using aValue. The name
// parameter is ignored; the field is found by number alone.
bool TqmFieldsDescriptor::GetFieldForFilter(int32_t aField, const char*, const void* aData, uint16_t& aType,
                                            uint16_t& aSize, bool& aIsNull, const void*& aValue,
                                            uint16_t& aCodePage)
{
    if (aField < 0 || aField >= FieldCount()) return false;
    TqmFieldDescriptor* field = fsdFields[size_t(aField)];
    aIsNull = !aData || IsRecordFieldNullFast(aField, aData);
    aType = field->fdType;
    // The size starts as the declared units, not the stored byte length, and is replaced below for
    // short strings.
    aSize = uint16_t(field->fdUnits);
    aValue = aData ? static_cast<const uint8_t*>(aData) + field->fdOffset : nullptr;
    aCodePage = field->UsedStorageCodePage();
    // A short string begins with a length byte. Stored bytes 3, 'a', 'b', 'c' give a size of 3 and
    // a pointer to 'a'; a null field, whose bytes are zero, gives a size of 0.
    if (field->fdType == qmtShortString && aValue)
    {
        aSize = *static_cast<const uint8_t*>(aValue);
        aValue = static_cast<const uint8_t*>(aValue) + 1;
    }
    return true;
}

void TqmFieldsDescriptor::GetFieldDescriptor(int32_t aIndex, TqmIntf<IqmFieldDescriptor>& aField)
{
    CheckFieldIndex(aIndex);
    aField = TqmIntf<IqmFieldDescriptor>(fsdFields[size_t(aIndex)]);
}

Variant TqmFieldsDescriptor::fsdGetFieldByIndexAsVariant(const void* aRecordBuffer, int32_t aIndex)
{
    CheckFieldIndex(aIndex);
    // A null field or a nil record reaches the field descriptor as a nil buffer, so the field
    // decides which Variant stands for it.
    return fsdFields[size_t(aIndex)]->fdGetBufferAsVariant(GetRecordFieldForFilter(aIndex, aRecordBuffer));
}

// An unknown name becomes index -1, which the call by index turns into an out-of-bounds exception
// instead of a Null result.
Variant TqmFieldsDescriptor::fsdGetFieldByNameAsVariant(const void* aRecordBuffer, std::u16string_view aName)
{
    return fsdGetFieldByIndexAsVariant(aRecordBuffer, GetFieldFromName(aName));
}

void TqmFieldsDescriptor::fsdSetFieldByIndexAsVariant(void* aRecordBuffer, int32_t aIndex,
                                                      const Variant& aValue)
{
    CheckFieldIndex(aIndex);
    if (VariantIsEmptyOrNull(aValue))
    {
        SetRecordFieldNull(aIndex, aRecordBuffer, true);
        return;
    }
    // Cleared before the conversion, so if that raises, the field is already marked as not null.
    qmSetRecordNullBit(aRecordBuffer, fsdLogRecLenAlign, aIndex, false);
    TqmFieldDescriptor* field = fsdFields[size_t(aIndex)];
    uint8_t* bytes = FieldBytes(aRecordBuffer, aIndex);
    // The commonest value of a row, an integer for an integer field, is its own stored form.
    if (field->FieldType() == qmtInt32 && aValue.VarType() == varInteger && field->Length() >= 4)
    {
        const int32_t value = aValue.VInteger();
        std::memcpy(bytes, &value, sizeof value);
        return;
    }
    field->fdSetBufferAsVariant(bytes, aValue);
}

void TqmFieldsDescriptor::fsdSetFieldByNameAsVariant(void* aRecordBuffer, std::u16string_view aName,
                                                     const Variant& aValue)
{
    fsdSetFieldByIndexAsVariant(aRecordBuffer, GetFieldFromName(aName), aValue);
}

std::u16string TqmFieldsDescriptor::RecordBufferToString(const void* aRecordBuffer)
{
    std::u16string text;
    for (int32_t i = 0; i < FieldCount(); ++i)
    {
        const Variant value = fsdGetFieldByIndexAsVariant(aRecordBuffer, i);
        text += fsdFields[size_t(i)]->fdName + u": " + (value.IsNull() ? u"<?>" : value.AsString()) + u"\r\n";
    }
    return text;
}

// ---------------------------------------------------------------------------------------------------
// Cache, streams, checks

void TqmFieldsDescriptor::ActivateCache()
{
    if (CacheActive()) return;
    // Must come before the inherited call: once the cache counts as active, RecordLength returns
    // this very member instead of computing it. Outside a dictionary it raises here, with the
    // cache still inactive.
    fsdCachedGetRecordLength = RecordLength();
    TqmDictionaryItem::ActivateCache();
    // One bucket per field. For three fields whose hashes are 7, 10 and 5, the buckets are 1, 1
    // and 2; the second field is put at the head of bucket 1 and its fdSameHashNext leads to the
    // first. GetFieldFromNameFast must use the same hash and modulo.
    fsdFieldHashList.assign(fsdFields.size(), nullptr);
    for (TqmFieldDescriptor* field : fsdFields)
    {
        const uint32_t bucket = qmElfHashString(field->fdNameLowerCase) % uint32_t(fsdFieldHashList.size());
        field->fdSameHashNext = fsdFieldHashList[bucket];
        fsdFieldHashList[bucket] = field;
    }
}

void TqmFieldsDescriptor::DeactivateCache()
{
    // The fdSameHashNext links stay behind in the fields, but nothing reads them without the
    // bucket list, and the next ActivateCache sets each of them again.
    fsdFieldHashList.clear();
    TqmDictionaryItem::DeactivateCache();
}

void TqmFieldsDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    if (aClientVersion < qmClientVersionItemHeader)
        throw EqmFieldsDescriptorException(qmIncompatibleVersionErrorCode);
    TqmDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    // Version of the layout that follows. LoadFromReader reads the same values in the same order,
    // so a change to either method needs a new number here and a branch there.
    aWriter.WriteInteger(2);
    aWriter.WriteInteger(FieldCount());
    for (TqmFieldDescriptor* field : fsdFields)
    {
        // Class name and creation arguments go ahead of the field's own body, because the reader
        // must construct the field before it can let it load the rest.
        aWriter.WriteString(field->ClassName());
        aWriter.WriteString(field->fdName);
        aWriter.WriteString(field->fdDesc);
        aWriter.WriteString(qmFieldTypeValueName(field->fdType));
        aWriter.WriteInteger(field->fdUnits);
        aWriter.WriteInteger(field->fdDecPl);
        aWriter.WriteBoolean(field->fdRequired);
        field->SaveToWriter(aWriter, aClientVersion);
    }
    aWriter.WriteInteger(fsdLogRecLen);
    aWriter.WriteInteger(fsdLogRecLenAlign);
    aWriter.WriteBoolean(fsdValidations != nullptr);
    if (fsdValidations)
    {
        aWriter.WriteString(fsdValidations->ClassName());
        fsdValidations->SaveToWriter(aWriter, aClientVersion);
    }
}

// Rebuilds the fields in stream order and takes the two record lengths as stored, without
// computing them from the fields. CheckValid is the method that compares those lengths with the
// fields.
void TqmFieldsDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmDictionaryItem::LoadFromReader(aReader);
    const int32_t version = aReader.ReadInteger();
    if (version != 1 && version != 2) throw EqmFieldsDescriptorException(qmIncompatibleStreamErrorCode);
    const int32_t count = aReader.ReadInteger();
    if (count < 0) throw EqmFieldsDescriptorException(qmIncompatibleStreamErrorCode);
    for (int32_t i = 0; i < count; ++i)
    {
        const std::u16string className = aReader.ReadString();
        TqmClass found = FindDescriptorClass(TqmFieldDescriptor::StaticClass(), className);
        if (!found)
            throw EqmFieldsDescriptorException(qmClassNotSupportedErrorCode, SqmClassNotSupported,
                                               {std::u16string(u"FieldDescriptor"), className});
        const std::u16string name = aReader.ReadString();
        const std::u16string desc = aReader.ReadString();
        // A type name that is none of the field types would build a field of no known type.
        const std::optional<TqmFieldType> type = qmFieldTypeFromValueName(aReader.ReadString());
        if (!type) throw EqmFieldsDescriptorException(qmIncompatibleStreamErrorCode);
        const int32_t units = aReader.ReadInteger();
        const int32_t decPl = aReader.ReadInteger();
        const bool required = aReader.ReadBoolean();
        TqmFieldDescriptor* field =
            qmCreateFieldOfClass(found, this, name, desc, *type, units, decPl, required);
        // Field i is numbered i and appended, so numbers and positions agree only if the
        // descriptor has no fields when the loop starts.
        field->fdNumber = i;
        // Added to the list before its body is read, so a field whose loading fails is already
        // owned and is freed with the others.
        fsdFields.push_back(field);
        field->LoadFromReader(aReader);
    }
    fsdLogRecLen = aReader.ReadInteger();
    fsdLogRecLenAlign = aReader.ReadInteger();
    // A version 1 stream has no validations flag, and the order of this test keeps the reader from
    // consuming a value that belongs to whatever follows.
    if (version == 2 && aReader.ReadBoolean())
    {
        const std::u16string className = aReader.ReadString();
        const TqmValidationsSupport* support = qmValidationsSupport();
        TqmClass found = support ? FindDescriptorClass(support->FieldValidationsClass, className) : nullptr;
        if (!found)
            throw EqmFieldsDescriptorException(qmClassNotSupportedErrorCode, SqmClassNotSupported,
                                               {std::u16string(u"ValidationsDescriptor"), className});
        AddValidations(found)->LoadFromReader(aReader);
    }
}

// Goes through the fields once, building the expected offset in sum, and raises at the first
// disagreement. Fields of 4 and 10 bytes must have offsets 0 and 4 and a logical length of 14. It
// is not purely a check, as it also renumbers the fields by position.
void TqmFieldsDescriptor::CheckValid(bool aForBuild)
{
    TqmDictionaryItem::CheckValid(aForBuild);
    if (fsdFields.empty())
        throw EqmFieldsDescriptorException(cInvalidRecordStructure,
                                           u"FieldsDescriptor requires a minimum of one field");
    int64_t sum = 0;
    bool autoInc = false, recRev = false;
    for (int32_t i = 0; i < FieldCount(); ++i)
    {
        TqmFieldDescriptor* field = fsdFields[size_t(i)];
        if (field->fdOffset != sum)
            throw EqmFieldsDescriptorException(cInvalidRecordStructure,
                                               u"fdOffset is wrong for field %d (%s). Expected %d found %d.",
                                               {i, field->fdName, sum, field->fdOffset});
        for (int32_t j = 0; j < i; ++j)
            if (qmSameName(fsdFields[size_t(j)]->fdName, field->fdName))
                throw EqmFieldsDescriptorException(cNameNotUnique, SDuplicatedFieldName, {field->fdName});
        field->fdNumber = i;
        field->CheckValid(aForBuild);
        // A table may have at most one auto-increment field and at most one record-revision field;
        // a second of either kind raises.
        if (field->fdType == qmtAutoInc)
        {
            if (autoInc) throw EqmFieldsDescriptorException(15501);
            autoInc = true;
        }
        else if (field->fdType == qmtRecRev)
        {
            if (recRev) throw EqmFieldsDescriptorException(15506);
            recRev = true;
        }
        sum += field->fdLength;
        // Tested after each field, so the 64-bit sum stays close to the limit however many fields
        // there are.
        if (sum > qmMaxRecordLength) throw EqmFieldsDescriptorException(cMaxRecordSizeExceeded);
    }
    // The stored lengths place the null area: a stream whose lengths disagree with its fields would
    // have records read and written outside their bytes.
    if (fsdLogRecLen != sum)
        throw EqmFieldsDescriptorException(
            cInvalidRecordStructure, u"fsdLogRecLen is wrong. Expected %d found %d.", {sum, fsdLogRecLen});
    // Both the plain and the rounded length are accepted, because the dictionary's version is not
    // asked here: for a sum of 14, either 14 or 16 passes.
    if (fsdLogRecLenAlign != sum && fsdLogRecLenAlign != qmAlignRecLen(sum))
        throw EqmFieldsDescriptorException(cInvalidRecordStructure,
                                           u"fsdLogRecLenAlign is wrong. Expected %d found %d.",
                                           {qmAlignRecLen(sum), fsdLogRecLenAlign});
    // For the same reason the size limit is applied to both layouts, and the record must fit in
    // each.
    if (qmRecordLength(sum, fsdLogRecLenAlign, FieldCount(), false) > qmMaxRecordLength ||
        qmRecordLength(sum, fsdLogRecLenAlign, FieldCount(), true) > qmMaxRecordLength)
        throw EqmFieldsDescriptorException(cMaxRecordSizeExceeded);
}

bool TqmFieldsDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    if (!TqmDictionaryItem::IsEqual(aItem)) return false;
    auto* other = dynamic_cast<const TqmFieldsDescriptor*>(aItem);
    if (!other || other->FieldCount() != FieldCount() || other->fsdLogRecLen != fsdLogRecLen ||
        other->fsdLogRecLenAlign != fsdLogRecLenAlign)
        return false;
    // The validations match when both descriptors have none or when both have one and the two are
    // equal.
    if (fsdValidations ? !other->fsdValidations || !fsdValidations->IsEqual(other->fsdValidations)
                       : other->fsdValidations != nullptr)
        return false;
    for (int32_t i = 0; i < FieldCount(); ++i)
        if (!fsdFields[size_t(i)]->IsEqual(other->fsdFields[size_t(i)])) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------------

namespace
{

// Ties the registration to the lifetime of a static object: the class is registered during static
// initialisation, and the destructor undoes the two steps in reverse order.
struct TqmFieldsDescriptorUnit
{
    TqmFieldsDescriptorUnit()
    {
        TqmBaseRegisterableDescriptor::RegisterDescriptor(TqmFieldsDescriptor::StaticClass());
        qmSetChangeNotifyContainerClass(qmcnField, TqmFieldsDescriptor::StaticClass());
    }
    ~TqmFieldsDescriptorUnit()
    {
        qmSetChangeNotifyContainerClass(qmcnField, nullptr);
        TqmBaseRegisterableDescriptor::UnregisterDescriptor(TqmFieldsDescriptor::StaticClass());
    }
};

const TqmFieldsDescriptorUnit gUnit;

} // namespace

// ---------------------------------------------------------------------------------------------------
// The fields of the table an item belongs to

TqmFieldsDescriptor* qmRelatedFieldsDescriptor(TqmDictionaryItem& aItem)
{
    TqmDictionaryItem* found = nullptr;
    if (!aItem.FindRelatedDescriptorOfType(TqmFieldsDescriptor::StaticClass(), found, nullptr))
        return nullptr;
    // The cast relies on the search having been asked for TqmFieldsDescriptor's class.
    return static_cast<TqmFieldsDescriptor*>(found);
}

// The result separates a table without fields (True with 0) from an item that reaches no fields
// descriptor (False with 0).
bool qmRelatedFieldCount(TqmDictionaryItem& aItem, int32_t& aCount)
{
    TqmFieldsDescriptor* fields = qmRelatedFieldsDescriptor(aItem);
    aCount = fields ? fields->FieldCount() : 0;
    return fields != nullptr;
}

// Suited to messages about broken definitions, as it does not raise for a bad number: a position
// of -1, or one past the last field, comes back as its decimal text.
std::u16string qmRelatedFieldNameOrNumber(TqmDictionaryItem& aItem, int32_t aField)
{
    TqmFieldsDescriptor* fields = qmRelatedFieldsDescriptor(aItem);
    if (fields && aField >= 0 && aField < fields->FieldCount())
        return fields->FieldDescriptor(aField)->Name();
    return IntToStr(aField);
}

} // namespace qm
