/*
 * Implements the keys of indexes: a key that adds nothing to its optional filter, composite keys
 * that own an ordered list of key fields, and key fields that name a table field by number. A key
 * field copies nothing from its field; it looks the field up through the related descriptors
 * whenever a length or nullability is asked for, and the composite key sums those lengths into a
 * cache that is set to -1 when it must be computed again. Key fields also register for field
 * changes, so their number follows the table when fields move. Saving and loading both run from
 * base class to derived class, so a change to one must be mirrored in the other at the same place.
 * Loading creates key fields by class name, which relies on the registration done by the static
 * object at the end.
 */
#include "dictionary/qmsdKeyDescriptor.h"

#include "dictionary/qmsdDescriptorClasses.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdRecordLayout.h"
#include "dictionary/qmsdFilterEngine.h"
#include "foundation/qmllStreams.h"
#include "platform/Nls.h"

#include <algorithm>
#include <array>

namespace qm
{

namespace
{

// Both pointers are constant-initialized, so they are already nil before any dynamic
// initialization runs, including the registration at the end. Each is handed by address to the
// class info of its base class below, which keeps keys and key fields in separate lists.
TStringList* gKeyDescriptorRegistry = nullptr;
TStringList* gKeyFieldDescriptorRegistry = nullptr;

template <class T> TqmBaseKeyDescriptor* NewKey(TqmPersistent* aParent)
{
    return qmNew<T>(aParent);
}

// Stored as a plain function pointer in the class info, so that Insert can build a key field from
// nothing but its class. The field number has to be a constructor argument because the constructor
// already decides by it whether to register for field changes.
template <class T> TqmKeyFieldDescriptor* NewKeyField(TqmPersistent* aParent, int32_t aFieldNumber)
{
    return qmNew<T>(aParent, aFieldNumber);
}

// The position of a name is the numeric value of its TqmNullBehaviour: saving indexes the array
// with the value, loading turns the position back into one. "nbFilterNull" is at position 3 and so
// loads as value 3. The order must match the enumeration, and the spelling must stay, since it is
// what streams contain.
constexpr std::array<std::u16string_view, 5> cNullBehaviourNames = {u"nbTop", u"nbBottom", u"nbAsAscend",
                                                                    u"nbFilterNull", u"nbFilterNonNull"};
constexpr uint32_t cMaxKeySizeExceeded = 15494;
constexpr uint32_t cInvalidDescriptor = 10004;
constexpr uint32_t cInvalidDescriptorNumber = 9999;
constexpr int64_t cFilterCopyChunk = 65536;

} // namespace

// The nil factory marks a class that cannot be created itself; only the concrete classes below
// supply one.
QM_CLASS_INFO_AS(TqmBaseKeyDescriptor, TqmDictionaryItem::StaticClass(), TqmKeyDescriptorClassInfo, nullptr,
                 &gKeyDescriptorRegistry)
QM_CLASS_INFO_AS(TqmRefKeyDescriptor, TqmBaseKeyDescriptor::StaticClass(), TqmKeyDescriptorClassInfo,
                 &NewKey<TqmRefKeyDescriptor>)
QM_CLASS_INFO_AS(TqmCompKeyDescriptor, TqmBaseKeyDescriptor::StaticClass(), TqmKeyDescriptorClassInfo,
                 &NewKey<TqmCompKeyDescriptor>)
QM_CLASS_INFO_AS(TqmNoNullCompKeyDescriptor, TqmCompKeyDescriptor::StaticClass(), TqmKeyDescriptorClassInfo,
                 &NewKey<TqmNoNullCompKeyDescriptor>)
QM_CLASS_INFO_AS(TqmKeyFieldDescriptor, TqmLocalizedDictionaryItem::StaticClass(),
                 TqmKeyFieldDescriptorClassInfo, &NewKeyField<TqmKeyFieldDescriptor>,
                 &gKeyFieldDescriptorRegistry)
QM_CLASS_INFO_AS(TqmTextKeyFieldDescriptor, TqmKeyFieldDescriptor::StaticClass(),
                 TqmKeyFieldDescriptorClassInfo, &NewKeyField<TqmTextKeyFieldDescriptor>)
QM_CLASS_INFO_AS(TqmExtTextKeyFieldDescriptor, TqmTextKeyFieldDescriptor::StaticClass(),
                 TqmKeyFieldDescriptorClassInfo, &NewKeyField<TqmExtTextKeyFieldDescriptor>)

// ---------------------------------------------------------------------------------------------------
// TqmBaseKeyDescriptor

TqmBaseKeyDescriptor::TqmBaseKeyDescriptor(TqmPersistent* aParent) : TqmDictionaryItem(aParent) {}

TqmBaseKeyDescriptor::~TqmBaseKeyDescriptor()
{
    // A destructor is noexcept by default, so an exception escaping from here would end the
    // program.
    qmFreeDescriptorQuietly(bkdFilter);
}

// Takes ownership of aFilter, which is freed when it is replaced or when the key is destroyed. Nil
// removes the present filter.
void TqmBaseKeyDescriptor::SetFilter(TqmBaseFilterDescriptor* aFilter)
{
    CheckReadOnly();
    // Without this test, setting the filter the key already has would free it and then store the
    // dangling pointer.
    if (aFilter == bkdFilter) return;
    qmFreeAndNil(bkdFilter);
    bkdFilter = aFilter;
}

bool TqmBaseKeyDescriptor::IsValidForTable(TqmDictionaryItem*)
{
    // A key without key fields names nothing in the table, so nothing can fail to match. The
    // composite key overrides this with a check of its fields.
    return true;
}

bool TqmBaseKeyDescriptor::CanContainNulls()
{
    // The cautious answer for keys that know nothing better; the composite key derives it from its
    // fields.
    return true;
}

void TqmBaseKeyDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    if (aClientVersion < qmClientVersionItemHeader)
    {
        // The old layout has no place for a filter. Refusing comes before the first write, so this
        // key leaves no partial body in the stream.
        if (bkdFilter) throw EqmBaseKeyDescriptorException(qmIncompatibleVersionErrorCode);
        TqmDictionaryItem::SaveToWriter(aWriter, aClientVersion);
        return;
    }
    TqmDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteIdent(u"BKD");
    aWriter.WriteInteger(1);
    aWriter.WriteBoolean(bkdFilter != nullptr);
    if (!bkdFilter) return;
    // The size precedes the filter bytes in the stream and is known only once the filter has been
    // written, hence the detour through memory.
    TqmMemoryStream stream;
    if (const uint32_t result = bkdFilter->WriteToStream(stream, aClientVersion))
        throw EqmBaseKeyDescriptorException(result);
    aWriter.WriteInteger(stream.Size());
    aWriter.Write(stream.Memory(), stream.Size());
}

void TqmBaseKeyDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmDictionaryItem::LoadFromReader(aReader);
    // Done before the early returns below, so a key loaded from a body without a filter does not
    // keep its former one.
    qmFreeAndNil(bkdFilter);
    // In an old body the next value is the integer version number written by the derived key
    // class. An identifier at this place can therefore only open the filter block, and peeking
    // leaves the integer for the derived loader.
    if (aReader.NextValue() != vaIdent) return; // a body from an old client: no filter
    if (aReader.ReadIdent() != u"BKD" || aReader.ReadInteger() != 1)
        throw EqmBaseKeyDescriptorException(qmIncompatibleStreamErrorCode);
    if (!aReader.ReadBoolean()) return;
    const int64_t size = aReader.ReadInt64();
    if (size < 0) throw EqmBaseKeyDescriptorException(qmIncompatibleStreamErrorCode);
    // Copied in chunks, so that a damaged size fails on the missing bytes, not on a huge allocation.
    TqmMemoryStream stream;
    std::vector<uint8_t> chunk;
    for (int64_t left = size; left > 0;)
    {
        // A size of 150000 is read as 65536, 65536 and 18928 bytes. A size of 0 skips the loop and
        // leaves the stream empty.
        const int64_t count = std::min(left, cFilterCopyChunk);
        chunk.resize(size_t(count));
        aReader.Read(chunk.data(), count);
        stream.WriteBuffer(chunk.data(), count);
        left -= count;
    }
    // Writing has left the position at the end, where the filter would find nothing to read.
    stream.SetPosition(0);
    // Kept in a local until creation has succeeded, so a failure leaves the key with no filter
    // instead of a half-made one.
    TqmBaseFilterDescriptor* filter = nullptr;
    if (const uint32_t result = TqmBaseFilterDescriptor::CreateFromStream(stream, filter))
        throw EqmBaseKeyDescriptorException(result);
    bkdFilter = filter;
}

bool TqmBaseKeyDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    if (!TqmDictionaryItem::IsEqual(aItem)) return false;
    auto* other = dynamic_cast<const TqmBaseKeyDescriptor*>(aItem);
    return other && (bkdFilter != nullptr) == (other->bkdFilter != nullptr);
}

// ---------------------------------------------------------------------------------------------------
// TqmRefKeyDescriptor

void TqmRefKeyDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseKeyDescriptor::SaveToWriter(aWriter, aClientVersion);
    // The version of this class's part. It must stay an integer, because the base loader
    // recognises an old body by not finding an identifier here.
    aWriter.WriteInteger(1);
}

void TqmRefKeyDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseKeyDescriptor::LoadFromReader(aReader);
    if (aReader.ReadInteger() != 1) throw EqmRefKeyDescriptorException(qmIncompatibleStreamErrorCode);
}

// ---------------------------------------------------------------------------------------------------
// TqmCompKeyDescriptor

TqmCompKeyDescriptor::~TqmCompKeyDescriptor()
{
    qmFreeDescriptorsQuietly(ckdKeyFields);
}

void TqmCompKeyDescriptor::BeforeDestruction()
{
    // The key fields go while the key is still a complete object, before the base class does its
    // own step. The destructor repeats the freeing quietly for whatever is still in the list by
    // then.
    qmFreeDescriptors(ckdKeyFields);
    TqmBaseKeyDescriptor::BeforeDestruction();
}

TqmClass TqmCompKeyDescriptor::GetKeyFieldClass()
{
    return TqmKeyFieldDescriptor::StaticClass();
}

// Answers -1 when no fields descriptor is related to this key. The overloads that take a name pass
// the result on as it is: Insert checks only the position, and the field number is checked in
// CheckValid once the fields can be found.
int32_t TqmCompKeyDescriptor::FieldNumberOf(const std::u16string& aFieldName)
{
    auto* fields =
        static_cast<TqmFieldsDescriptor*>(GetRelatedDescriptorOfType(TqmFieldsDescriptor::StaticClass()));
    return fields ? fields->GetFieldFromName(aFieldName) : -1;
}

TqmKeyFieldDescriptor* TqmCompKeyDescriptor::Add(int32_t aFieldNumber, TqmClass aClass)
{
    return Insert(KeyFieldCount(), aFieldNumber, aClass);
}

TqmKeyFieldDescriptor* TqmCompKeyDescriptor::Add(const std::u16string& aFieldName, TqmClass aClass)
{
    return Add(FieldNumberOf(aFieldName), aClass);
}

// Every way of adding a key field ends here, loading included. The new key field belongs to this
// key. A nil aClass stands for the class given by GetKeyFieldClass.
TqmKeyFieldDescriptor* TqmCompKeyDescriptor::Insert(int32_t aIndex, int32_t aFieldNumber, TqmClass aClass)
{
    CheckReadOnly();
    // The count itself is allowed and means appending: with 3 key fields, positions 0 to 3 are
    // accepted.
    if (aIndex < 0 || aIndex > KeyFieldCount())
        throw EqmCompKeyDescriptorException(cInvalidDescriptorNumber, SqmIndexOutOfBounds, {aIndex});
    const TqmClass cls = aClass ? aClass : GetKeyFieldClass();
    // The cast fails for a class of another family, and the second test below catches a class
    // without a factory, so Create is never called through nil.
    auto* info = dynamic_cast<const TqmKeyFieldDescriptorClassInfo*>(cls);
    if (!info || !info->Create)
        throw EAssertionFailed(u"Assertion failed (not a key field class: " + cls->ClassName() + u")");
    // The key is passed as parent so that the constructor can already reach the related fields
    // descriptor and register there.
    TqmKeyFieldDescriptor* field = info->Create(this, aFieldNumber);
    ckdKeyFields.insert(ckdKeyFields.begin() + aIndex, field);
    // -1 marks the cached length as unknown; the next GetKeyLen sums it anew.
    ckdKeyLen = -1;
    return field;
}

TqmKeyFieldDescriptor* TqmCompKeyDescriptor::Insert(int32_t aIndex, const std::u16string& aFieldName,
                                                    TqmClass aClass)
{
    return Insert(aIndex, FieldNumberOf(aFieldName), aClass);
}

// aTo is the position the key field has afterwards, counted with it already taken out. With A B C
// D, Move(0, 2) first leaves B C D and then gives B C A D. The cached length stays, because a sum
// does not depend on the order.
void TqmCompKeyDescriptor::Move(int32_t aFrom, int32_t aTo)
{
    CheckReadOnly();
    if (aFrom < 0 || aFrom >= KeyFieldCount())
        throw EqmCompKeyDescriptorException(cInvalidDescriptorNumber, SqmIndexOutOfBounds, {aFrom});
    if (aTo < 0 || aTo >= KeyFieldCount())
        throw EqmCompKeyDescriptorException(cInvalidDescriptorNumber, SqmIndexOutOfBounds, {aTo});
    TqmKeyFieldDescriptor* field = ckdKeyFields[size_t(aFrom)];
    ckdKeyFields.erase(ckdKeyFields.begin() + aFrom);
    ckdKeyFields.insert(ckdKeyFields.begin() + aTo, field);
}

void TqmCompKeyDescriptor::Delete(int32_t aIndex)
{
    CheckReadOnly();
    if (aIndex < 0 || aIndex >= KeyFieldCount())
        throw EqmCompKeyDescriptorException(cInvalidDescriptorNumber, SqmIndexOutOfBounds, {aIndex});
    TqmKeyFieldDescriptor* field = ckdKeyFields[size_t(aIndex)];
    // Taken out of the list before it is freed, so the key never holds a pointer to a freed key
    // field.
    ckdKeyFields.erase(ckdKeyFields.begin() + aIndex);
    ckdKeyLen = -1;
    qmFreeDescriptorQuietly(field);
}

void TqmCompKeyDescriptor::Clear()
{
    CheckReadOnly();
    // Reset before the freeing, so that the old length is not kept if freeing stops with an
    // exception.
    ckdKeyLen = -1;
    qmFreeDescriptors(ckdKeyFields);
}

int64_t TqmCompKeyDescriptor::NullFlagBytes() const
{
    return qmKeyNullFlagBytes(KeyFieldCount());
}

// Sums the null flag bytes and the length of each key field, and keeps the result until something
// resets it to -1. A failure leaves the cache at -1, so the next call computes and fails again.
int32_t TqmCompKeyDescriptor::GetKeyLen()
{
    if (ckdKeyLen >= 0) return ckdKeyLen;
    // Summed in 64 bits so that the limit can be tested after the loop: two key fields of
    // 1500000000 bytes give 3000000000, which a 32-bit sum could not hold.
    int64_t length = NullFlagBytes();
    for (TqmKeyFieldDescriptor* field : ckdKeyFields)
        length += field->KeyLength();
    // Many wide key fields could sum beyond a 32-bit length.
    if (length > INT32_MAX) throw EqmCompKeyDescriptorException(cMaxKeySizeExceeded);
    ckdKeyLen = int32_t(length);
    return ckdKeyLen;
}

bool TqmCompKeyDescriptor::CanContainNulls()
{
    // One key field that may be null is enough. A key without key fields answers false.
    return std::any_of(ckdKeyFields.begin(), ckdKeyFields.end(),
                       [](TqmKeyFieldDescriptor* aField) { return aField->CanContainNulls(); });
}

bool TqmCompKeyDescriptor::IsValidForTable(TqmDictionaryItem* aTable)
{
    // The test for an empty list is needed because all_of answers true for one, which would make a
    // key without fields fit every table.
    return !ckdKeyFields.empty() &&
           std::all_of(ckdKeyFields.begin(), ckdKeyFields.end(),
                       [aTable](TqmKeyFieldDescriptor* aField) { return aField->IsValidForTable(aTable); });
}

void TqmCompKeyDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseKeyDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(KeyFieldCount());
    for (TqmKeyFieldDescriptor* field : ckdKeyFields)
    {
        // Class name and field number stand ahead of the body because the loader needs both to
        // create the key field that then reads the body.
        aWriter.WriteString(field->ClassName());
        aWriter.WriteInteger(field->FieldNumber());
        field->SaveToWriter(aWriter, aClientVersion);
    }
}

void TqmCompKeyDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseKeyDescriptor::LoadFromReader(aReader);
    if (aReader.ReadInteger() != 1) throw EqmCompKeyDescriptorException(qmIncompatibleStreamErrorCode);
    const int32_t count = aReader.ReadInteger();
    if (count < 0) throw EqmCompKeyDescriptorException(qmIncompatibleStreamErrorCode);
    // Key fields are appended behind those the key already has, so loading expects a key that is
    // still empty.
    for (int32_t i = 0; i < count; ++i)
    {
        const std::u16string className = aReader.ReadString();
        TqmClass found = FindDescriptorClass(TqmKeyFieldDescriptor::StaticClass(), className);
        // An entry does not record its length, so one of an unknown class cannot be skipped to
        // reach the next; loading has to stop.
        if (!found)
            throw EqmCompKeyDescriptorException(qmClassNotSupportedErrorCode, SqmClassNotSupported,
                                                {std::u16string(u"KeyFieldDescriptor"), className});
        // The field number is read as an argument of Add, thus before the key field exists, and
        // the body after it. This is the order in which SaveToWriter wrote them.
        Add(aReader.ReadInteger(), found)->LoadFromReader(aReader);
    }
}

void TqmCompKeyDescriptor::CheckValid(bool aForBuild)
{
    // A field of the table can change its length without this key being told, so the check drops
    // the cached sum.
    ckdKeyLen = -1;
    TqmBaseKeyDescriptor::CheckValid(aForBuild);
    if (ckdKeyFields.empty())
        throw EqmCompKeyDescriptorException(cInvalidDescriptor,
                                            u"Composite key requires a minimum of one field");
    for (TqmKeyFieldDescriptor* field : ckdKeyFields)
        field->CheckValid(aForBuild);
}

bool TqmCompKeyDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    if (!TqmBaseKeyDescriptor::IsEqual(aItem)) return false;
    auto* other = dynamic_cast<const TqmCompKeyDescriptor*>(aItem);
    // Equal counts keep the index below within both lists. Key fields are compared position by
    // position, so the same fields in another order make a different key.
    if (!other || other->KeyFieldCount() != KeyFieldCount()) return false;
    for (int32_t i = 0; i < KeyFieldCount(); ++i)
        if (!ckdKeyFields[size_t(i)]->IsEqual(other->ckdKeyFields[size_t(i)])) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------------
// TqmNoNullCompKeyDescriptor

void TqmNoNullCompKeyDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmCompKeyDescriptor::SaveToWriter(aWriter, aClientVersion);
    // Stands behind all the key fields, not in front of them; the loader has to read the whole
    // composite part before it.
    aWriter.WriteInteger(1);
}

void TqmNoNullCompKeyDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmCompKeyDescriptor::LoadFromReader(aReader);
    if (aReader.ReadInteger() != 1) throw EqmNoNullCompKeyDescriptorException(qmIncompatibleStreamErrorCode);
}

void TqmNoNullCompKeyDescriptor::CheckValid(bool aForBuild)
{
    TqmCompKeyDescriptor::CheckValid(aForBuild);
    for (int32_t i = 0; i < KeyFieldCount(); ++i)
        if (TqmFieldDescriptor* field = ckdGetKeyField(i)->Field(); field && !field->Required())
            throw EqmNoNullCompKeyDescriptorException(
                cInvalidDescriptor, u"Field \"%s\" is not marked as required", {field->Name()});
}

// ---------------------------------------------------------------------------------------------------
// TqmKeyFieldDescriptor

TqmKeyFieldDescriptor::TqmKeyFieldDescriptor(TqmPersistent* aParent, int32_t aFieldNumber)
    : TqmLocalizedDictionaryItem(aParent), kfdFieldNumber(aFieldNumber)
{
    // Reads kfdFieldNumber, which the initializer list has set by now.
    FollowFieldChanges(true);
}

TqmKeyFieldDescriptor::~TqmKeyFieldDescriptor()
{
    // Leaving the notifications may throw, and an exception that left the destructor would end the
    // program.
    try
    {
        FollowFieldChanges(false);
    }
    catch (...)
    {
        // The fields are gone already; nothing to leave.
    }
}

// Registration depends on the number held at the moment of the call, so whoever changes the number
// must leave under the old one and join under the new one.
void TqmKeyFieldDescriptor::FollowFieldChanges(bool aFollow)
{
    if (kfdFieldNumber == qmOwnerFieldNumber) return;
    if (aFollow)
        RegisterFieldChangeNotify();
    else
        UnregisterFieldChangeNotify();
}

void TqmKeyFieldDescriptor::ResetKeyLen()
{
    // The owner need not be a composite key; then there is no cached length to reset.
    if (auto* key = dynamic_cast<TqmCompKeyDescriptor*>(GetOwner())) key->ckdKeyLen = -1;
}

void TqmKeyFieldDescriptor::SetFieldNumber(int32_t aValue)
{
    CheckReadOnly();
    // A key field that stands for its owner follows no field changes; one that names a field does.
    if ((aValue == qmOwnerFieldNumber) != (kfdFieldNumber == qmOwnerFieldNumber))
    {
        // Only a change between the owner and a named field gets here. From field 3 to the owner,
        // this call unregisters and the later one does nothing; from the owner to field 3 it is
        // the reverse. From 3 to 5 the registration simply stays.
        FollowFieldChanges(false);
        kfdFieldNumber = aValue;
        FollowFieldChanges(true);
    }
    kfdFieldNumber = aValue;
    ResetKeyLen();
}

void TqmKeyFieldDescriptor::SetOverrideLengthBytes(int32_t aValue)
{
    // Tested before CheckReadOnly, so setting the present value is allowed even on a read-only
    // descriptor.
    if (aValue == kfdOverrideLengthBytes) return;
    CheckReadOnly();
    ResetKeyLen();
    kfdOverrideLengthBytes = aValue;
}

void TqmKeyFieldDescriptor::SetOverrideLengthChars(int32_t aValue)
{
    if (aValue == kfdOverrideLengthChars) return;
    CheckReadOnly();
    ResetKeyLen();
    kfdOverrideLengthChars = aValue;
}

// Looks the field up anew on each call and keeps no pointer, so a field that is moved or freed
// leaves nothing stale here. Callers must expect nil.
TqmFieldDescriptor* TqmKeyFieldDescriptor::Field()
{
    TqmDictionaryItem* found = nullptr;
    // A key field that stands for its owner searches for a single field descriptor instead of
    // picking one from the table's list.
    if (kfdFieldNumber == qmOwnerFieldNumber)
    {
        if (!FindRelatedDescriptorOfType(TqmFieldDescriptor::StaticClass(), found, nullptr)) return nullptr;
        return static_cast<TqmFieldDescriptor*>(found);
    }
    if (!FindRelatedDescriptorOfType(TqmFieldsDescriptor::StaticClass(), found, nullptr) || !found)
        return nullptr;
    auto* fields = static_cast<TqmFieldsDescriptor*>(found);
    // A number outside the table (a key not checked yet) names no field.
    if (kfdFieldNumber < 0 || kfdFieldNumber >= fields->FieldCount()) return nullptr;
    return fields->FieldDescriptor(kfdFieldNumber);
}

int32_t TqmKeyFieldDescriptor::KeyLength()
{
    TqmFieldDescriptor* field = Field();
    // A key field without a field adds nothing to the key length, so a length taken before the key
    // is attached to its table can be too small.
    if (!field) return 0;
    return qmKeyFieldLength(field->FieldType(), field->Length(), field->Units(), kfdOverrideLengthBytes,
                            kfdOverrideLengthChars);
}

int32_t TqmKeyFieldDescriptor::KeyChars()
{
    TqmFieldDescriptor* field = Field();
    return field ? qmKeyFieldChars(field->FieldType(), field->Units(), kfdOverrideLengthChars) : 0;
}

// Searches from aTable, not from this key field, so a key can be tested against a table it does
// not belong to. Only the number is compared with the field count, not the type of the field.
bool TqmKeyFieldDescriptor::IsValidForTable(TqmDictionaryItem* aTable)
{
    TqmDictionaryItem* found = nullptr;
    if (!aTable || !aTable->FindRelatedDescriptorOfType(TqmFieldsDescriptor::StaticClass(), found, nullptr) ||
        !found)
        return false;
    return kfdFieldNumber >= 0 && kfdFieldNumber < static_cast<TqmFieldsDescriptor*>(found)->FieldCount();
}

bool TqmKeyFieldDescriptor::CanContainNulls()
{
    // This setting decides the answer before the field is looked at, even when the field is not
    // required.
    if (kfdNullBehaviour == nbFilterNull) return false;
    TqmFieldDescriptor* field = Field();
    // An unknown field counts as one that may be null.
    return !field || !field->Required();
}

// Called twice for a change: before it, when throwing refuses it, and after it, when the number
// follows. With field 4 in the key, a change from 4 to -1, a removal, is refused, while a move
// from 4 to 1 passes and renumbers the key field afterwards.
void TqmKeyFieldDescriptor::FieldChanged(bool aBefore, int32_t aOldField, int32_t aNewField)
{
    if (kfdFieldNumber == qmOwnerFieldNumber) return;
    if (aBefore)
    {
        if (aOldField == kfdFieldNumber && aNewField < 0)
        {
            // The field is still in its place during the first call, so its name can be found for
            // the message.
            TqmFieldDescriptor* field = Field();
            throw EqmKeyFieldDescriptorException(
                qmChangeRefusedErrorCode,
                u"Cannot remove field %s because it is still referenced by an index",
                {field ? field->Name() : std::u16string()});
        }
        // The number must not change yet: if another dependant refuses the change, this key field
        // still names the right field.
        return;
    }
    // The key length stays cached, since the same field under a new number is as long as before.
    kfdFieldNumber = qmRenumberedField(kfdFieldNumber, aOldField, aNewField);
}

// Text keys are stored in the order of a locale, and another version of that locale may sort
// differently. True only for a text field that has a locale whose current version is not the one
// the keys were built with.
bool TqmKeyFieldDescriptor::RequiresPackSelf()
{
    TqmLocaleDescriptor* locale = UsedLocaleDescriptor();
    TqmFieldDescriptor* field = Field();
    return locale && field && qmTextFieldTypes.Contains(field->FieldType()) &&
           !locale->CurrentLocaleVersionEqualToBuildVersion();
}

TqmLocaleDescriptor* TqmKeyFieldDescriptor::FindInheritedLocaleDescriptor()
{
    // When the field is found its answer is final, even if it is nil; the inherited search serves
    // only key fields without a field.
    if (TqmFieldDescriptor* field = Field()) return field->UsedLocaleDescriptor();
    return TqmLocalizedDictionaryItem::FindInheritedLocaleDescriptor();
}

void TqmKeyFieldDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    const bool old = aClientVersion < qmClientVersionItemHeader;
    // What the old layout cannot carry is refused before this key field writes anything.
    // TqmExtTextKeyFieldDescriptor is exempt from the locale test because it writes the locale in
    // an old form of its own.
    if (old && ((LocaleDescriptor() && !dynamic_cast<TqmExtTextKeyFieldDescriptor*>(this)) ||
                kfdOverrideLengthBytes > 0 || kfdOverrideLengthChars > 0))
        throw EqmKeyFieldDescriptorException(qmIncompatibleVersionErrorCode);
    TqmLocalizedDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(int32_t(old ? 1 : 2));
    aWriter.WriteString(kfdDesc);
    aWriter.WriteString(kfdKeyFieldEngine);
    aWriter.WriteBoolean(kfdAscend);
    if (old) return;
    WriteLocalePart(aWriter, aClientVersion);
    aWriter.WriteInteger(kfdOverrideLengthBytes);
    aWriter.WriteInteger(kfdOverrideLengthChars);
    // Written by name; at() throws for a value beyond the five names instead of reading past the
    // array.
    aWriter.WriteString(cNullBehaviourNames.at(kfdNullBehaviour));
}

void TqmKeyFieldDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmLocalizedDictionaryItem::LoadFromReader(aReader);
    const int32_t version = aReader.ReadInteger();
    if (version != 1 && version != 2) throw EqmKeyFieldDescriptorException(qmIncompatibleStreamErrorCode);
    kfdDesc = aReader.ReadString();
    kfdKeyFieldEngine = aReader.ReadString();
    kfdAscend = aReader.ReadBoolean();
    if (version < 2) return;
    ReadLocalePart(aReader);
    kfdOverrideLengthBytes = aReader.ReadInteger();
    kfdOverrideLengthChars = aReader.ReadInteger();
    const std::u16string name = aReader.ReadString();
    const auto found =
        std::find_if(cNullBehaviourNames.begin(), cNullBehaviourNames.end(),
                     [&](std::u16string_view aName) { return CompareOrdinal(aName, name, true) == 0; });
    // An unknown placement would leave a value the key engines do not know.
    if (found == cNullBehaviourNames.end())
        throw EqmKeyFieldDescriptorException(qmIncompatibleStreamErrorCode);
    kfdNullBehaviour = TqmNullBehaviour(found - cNullBehaviourNames.begin());
    ResetKeyLen();
}

void TqmKeyFieldDescriptor::CheckValid(bool aForBuild)
{
    TqmLocalizedDictionaryItem::CheckValid(aForBuild);
    TqmDictionaryItem* found = nullptr;
    // Stays true when no fields descriptor is found, since a key field outside any table has
    // nothing to be checked against. In a table with 5 fields, 0 to 4 pass and 5 is refused.
    bool valid = true;
    if (kfdFieldNumber == qmOwnerFieldNumber)
        valid = FindRelatedDescriptorOfType(TqmFieldDescriptor::StaticClass(), found, nullptr) && found;
    else if (FindRelatedDescriptorOfType(TqmFieldsDescriptor::StaticClass(), found, nullptr) && found)
        valid =
            kfdFieldNumber >= 0 && kfdFieldNumber < static_cast<TqmFieldsDescriptor*>(found)->FieldCount();
    if (!valid)
        throw EqmKeyFieldDescriptorException(cInvalidDescriptorNumber, u"Invalid field number: %d",
                                             {kfdFieldNumber});
}

bool TqmKeyFieldDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    if (!TqmLocalizedDictionaryItem::IsEqual(aItem)) return false;
    auto* other = dynamic_cast<const TqmKeyFieldDescriptor*>(aItem);
    return other && kfdFieldNumber == other->kfdFieldNumber && kfdDesc == other->kfdDesc &&
           CompareOrdinal(kfdKeyFieldEngine, other->kfdKeyFieldEngine, true) == 0 &&
           kfdAscend == other->kfdAscend && kfdOverrideLengthBytes == other->kfdOverrideLengthBytes &&
           kfdOverrideLengthChars == other->kfdOverrideLengthChars &&
           kfdNullBehaviour == other->kfdNullBehaviour;
}

// ---------------------------------------------------------------------------------------------------
// Text key fields

void TqmTextKeyFieldDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmKeyFieldDescriptor::SaveToWriter(aWriter, aClientVersion);
    // Follows the whole key field part, which is shorter for old clients; the version written
    // there tells the loader where this one begins.
    aWriter.WriteInteger(1);
    aWriter.WriteBoolean(tkfIgnoreCase);
}

void TqmTextKeyFieldDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmKeyFieldDescriptor::LoadFromReader(aReader);
    if (aReader.ReadInteger() != 1) throw EqmTextKeyFieldDescriptorException(qmIncompatibleStreamErrorCode);
    tkfIgnoreCase = aReader.ReadBoolean();
}

bool TqmTextKeyFieldDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    if (!TqmKeyFieldDescriptor::IsEqual(aItem)) return false;
    auto* other = dynamic_cast<const TqmTextKeyFieldDescriptor*>(aItem);
    return other && tkfIgnoreCase == other->tkfIgnoreCase;
}

void TqmExtTextKeyFieldDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmLocaleDescriptor* locale = LocaleDescriptor();
    // The old form has room for a locale number and five options, but not for a storage code page.
    if (aClientVersion < qmClientVersionItemHeader && locale && locale->OverrideStorageCodepage() != 0)
        throw EqmExtTextKeyFieldDescriptorException(qmIncompatibleVersionErrorCode);
    TqmTextKeyFieldDescriptor::SaveToWriter(aWriter, aClientVersion);
    if (aClientVersion >= qmClientVersionItemHeader)
    {
        aWriter.WriteInteger(2);
        // For these clients the inherited call has already written the locale part once. The
        // loader reads it twice as well, so neither copy can be dropped on one side alone.
        WriteLocalePart(aWriter, aClientVersion);
        return;
    }
    aWriter.WriteInteger(1);
    // 0 stands for no locale, and the five options are then written as false to keep the layout
    // fixed.
    aWriter.WriteInteger(int32_t(locale ? locale->Locale() : 0));
    aWriter.WriteBoolean(locale && locale->IgnoreKanaType());
    aWriter.WriteBoolean(locale && locale->IgnoreNonSpace());
    aWriter.WriteBoolean(locale && locale->IgnoreSymbols());
    aWriter.WriteBoolean(locale && locale->IgnoreWidth());
    aWriter.WriteBoolean(locale && locale->UseStringSort());
}

void TqmExtTextKeyFieldDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmTextKeyFieldDescriptor::LoadFromReader(aReader);
    const int32_t version = aReader.ReadInteger();
    if (version != 1 && version != 2)
        throw EqmExtTextKeyFieldDescriptorException(qmIncompatibleStreamErrorCode);
    if (version == 2)
    {
        ReadLocalePart(aReader);
        return;
    }
    // An old body describes the locale completely, so one set earlier must not survive when the
    // body has none.
    RemoveLocaleDescriptor();
    const int32_t lcid = aReader.ReadInteger();
    // Holds the options in the order SaveToWriter wrote them: kana type, non-space, symbols,
    // width, string sort.
    bool options[5];
    for (bool& option : options)
        option = aReader.ReadBoolean();
    // Tested only after the options have been read; returning earlier would leave five values in
    // the stream for the next reader to trip over.
    if (lcid == 0) return;
    TqmLocaleDescriptor* locale = AddLocaleDescriptor(nullptr);
    locale->SetLocale(uint32_t(lcid));
    locale->SetIgnoreKanaType(options[0]);
    locale->SetIgnoreNonSpace(options[1]);
    locale->SetIgnoreSymbols(options[2]);
    locale->SetIgnoreWidth(options[3]);
    locale->SetUseStringSort(options[4]);
}

// ---------------------------------------------------------------------------------------------------

namespace
{

// The one list behind both registration and its reversal. The loops below use fixed bounds, 6
// upwards and 5 downwards, so a class added here needs both changed. TqmBaseKeyDescriptor is
// absent because it has no factory.
const TqmClass* KeyClasses()
{
    static const TqmClass classes[] = {
        TqmRefKeyDescriptor::StaticClass(),        TqmCompKeyDescriptor::StaticClass(),
        TqmNoNullCompKeyDescriptor::StaticClass(), TqmKeyFieldDescriptor::StaticClass(),
        TqmTextKeyFieldDescriptor::StaticClass(),  TqmExtTextKeyFieldDescriptor::StaticClass(),
    };
    return classes;
}

struct TqmKeyDescriptorUnit
{
    TqmKeyDescriptorUnit()
    {
        for (int i = 0; i < 6; ++i)
            TqmBaseRegisterableDescriptor::RegisterDescriptor(KeyClasses()[i]);
    }
    ~TqmKeyDescriptorUnit()
    {
        // Runs backwards, so descendants leave before the classes they derive from.
        for (int i = 5; i >= 0; --i)
            TqmBaseRegisterableDescriptor::UnregisterDescriptor(KeyClasses()[i]);
    }
};

// Registers the classes during static initialization and removes them at program exit. Within one
// source file such objects are initialized in the order of their definitions, so it has to stay
// below the class infos it registers.
const TqmKeyDescriptorUnit gUnit;

} // namespace

} // namespace qm
