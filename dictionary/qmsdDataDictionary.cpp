/*
 * Holds the complete description of a table and moves it to and from a binary stream. A reset
 * leaves either a bare dictionary or a usable default one; reading starts from the bare one, loads
 * the parts in the order the writer put them, and goes back to the default when something fails.
 * Versions 1 and 2 use a flat layout with its own write and read methods, later versions let the
 * part descriptors save themselves; each write method and its read method must change together. A
 * build check raises an older version in place. The unit's start registers the descriptor classes
 * to which class names in a stream are resolved, and installs the hooks through which lower units
 * ask for version and block size.
 */
#include "dictionary/qmsdDataDictionary.h"

#include "dictionary/qmsdDefaultValueDescriptor.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "dictionary/qmsdValidationDescriptors.h"
#include "foundation/qmllStreams.h"
#include "foundation/qmllUtils.h"
#include "platform/Nls.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace qm
{

namespace
{

constexpr char16_t SStreamDescriptorRequired[] = u"A stream descriptor is required";
constexpr char16_t SHigherVersionRequired[] = u"Higher dictionary version required";
constexpr char16_t SBlobFileDefined[] = u"A BLOB file has already been defined";
constexpr char16_t SSequentialAccessIndex[] = u"Sequential Access Index";
constexpr char16_t SDataFileDesc[] = u"Data/DataDict File";
constexpr char16_t SStreamIdent[] = u"QumraDB";

// Handed to the index and custom entry readers of the old layout, so that a class they cannot use
// is reported as a dictionary error with its kind and name.
void RaiseDictionaryNotSupported(std::u16string_view aKind, const std::u16string& aClassName)
{
    throw EqmDataDictionaryException(qmClassNotSupportedErrorCode, u"%s class is not supported: %s",
                                     {std::u16string(aKind), aClassName});
}

// The family limits which classes a name from the stream may stand for: a field class name is no
// use where a file class is expected.
TqmClass FindClass(TqmClass aFamily, std::u16string_view aKind, const std::u16string& aClassName)
{
    return qmFindStreamedClass<EqmDataDictionaryException>(aFamily, aKind, aClassName);
}

void WriteSignature(TqmWriter& aWriter, TqmDictionarySignature aSignature)
{
    // Lowest byte first, whatever the byte order of the machine: 0x04030201 is written as 01 02 03
    // 04.
    const uint8_t bytes[4] = {uint8_t(aSignature), uint8_t(aSignature >> 8), uint8_t(aSignature >> 16),
                              uint8_t(aSignature >> 24)};
    aWriter.Write(bytes, 4);
}

TqmDictionarySignature ReadSignature(TqmReader& aReader)
{
    uint8_t bytes[4];
    aReader.Read(bytes, 4);
    // Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more does not
    // run into the sign bit of an int.
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// The field bytes of the record image: the end of the last field.
int32_t FieldsLength(const TqmFieldsDescriptor* aFields)
{
    if (!aFields || aFields->FieldCount() == 0) return 0;
    const TqmFieldDescriptor* last = aFields->FieldDescriptor(aFields->FieldCount() - 1);
    // Relies on the last field also being the one that ends furthest: offset 12 and length 5 give
    // 17. The null flags are not counted here.
    return last->Offset() + last->Length();
}

// ---------------------------------------------------------------------------------------------------
// Hooks the lower descriptor units call

int32_t DictionaryVersion(const TqmDictionaryItem* aDictionary)
{
    // Null, or an item that is no data dictionary, makes the cast null; such an item is treated as
    // having the current version.
    auto* dictionary = dynamic_cast<const TqmDataDictionary*>(aDictionary);
    return dictionary ? dictionary->Version() : qmCurrentDictionaryVersion;
}

uint32_t DictionaryUsableBlockSize(TqmDictionaryItem* aDictionary, TqmBlockSize aBlockSize)
{
    auto* dictionary = dynamic_cast<TqmDataDictionary*>(aDictionary);
    // An item outside a data dictionary gets the full block size in bytes, which is also what the
    // dictionary's own method answers.
    return dictionary ? dictionary->UsableBlockSize(aBlockSize) : qmBlockSizeBytes(aBlockSize);
}

// ---------------------------------------------------------------------------------------------------
// Registrations

struct TRegistration
{
    TqmClass Class;
    // Null registers the class under its own name; otherwise this is an additional name for it.
    const char16_t* Alias;
};

std::vector<TRegistration> DescriptorRegistrations()
{
    // The last entry repeats a class listed above it under a second name, so streams that carry
    // that name still find the class. It has to stay behind the plain entry, because stopping
    // walks the list backwards and counts on meeting the alias first.
    return {
        {TqmFileDescriptor::StaticClass(), nullptr},
        {TqmFilesDescriptor::StaticClass(), nullptr},
        {TqmLocaleDescriptor::StaticClass(), nullptr},
        {TqmConstDefaultValueDescriptor::StaticClass(), nullptr},
        {TqmCurrentDateTimeDefaultValueDescriptor::StaticClass(), nullptr},
        {TqmCurrentUserDefaultValueDescriptor::StaticClass(), nullptr},
        {TqmAutoGuidDefaultValueDescriptor::StaticClass(), nullptr},
        {TqmEmptyDefaultValueDescriptor::StaticClass(), nullptr},
        {TqmFieldDescriptor::StaticClass(), nullptr},
        {TqmRefKeyDescriptor::StaticClass(), nullptr},
        {TqmCompKeyDescriptor::StaticClass(), nullptr},
        {TqmNoNullCompKeyDescriptor::StaticClass(), nullptr},
        {TqmKeyFieldDescriptor::StaticClass(), nullptr},
        {TqmTextKeyFieldDescriptor::StaticClass(), nullptr},
        {TqmExtTextKeyFieldDescriptor::StaticClass(), nullptr},
        {TqmIndexDescriptor::StaticClass(), nullptr},
        {TqmFieldsDescriptor::StaticClass(), nullptr},
        {TqmBaseIndicesDescriptor::StaticClass(), nullptr},
        {TqmMainIndicesDescriptor::StaticClass(), nullptr},
        {TqmBaseBlockHeapDescriptor::StaticClass(), nullptr},
        {TqmBaseHeapDescriptor::StaticClass(), nullptr},
        {TqmBaseRecordDescriptor::StaticClass(), nullptr},
        {TqmHeapRecordDescriptor::StaticClass(), nullptr},
        {TqmBaseRecordCompressionDescriptor::StaticClass(), nullptr},
        {TqmBaseBlobDescriptor::StaticClass(), nullptr},
        {TqmHeapBlobDescriptor::StaticClass(), nullptr},
        {TqmBaseCustomDescriptor::StaticClass(), nullptr},
        {TqmBaseAutoIncDescriptor::StaticClass(), nullptr},
        {TqmAdvAutoIncDescriptor::StaticClass(), nullptr},
        {TqmBaseStreamDescriptor::StaticClass(), nullptr},
        {TqmCustomDescsDescriptor::StaticClass(), nullptr},
        {TqmTablesDescriptor::StaticClass(), nullptr},
        {TqmNestedTableDescriptor::StaticClass(), nullptr},
        {TqmMinMaxValidationDescriptor::StaticClass(), nullptr},
        {TqmNoChangeValidationDescriptor::StaticClass(), nullptr},
        {TqmSqlCheckValidationDescriptor::StaticClass(), nullptr},
        {TqmFieldValidationsDescriptor::StaticClass(), nullptr},
        {TqmFieldsValidationsDescriptor::StaticClass(), nullptr},
        {TqmFieldValidationsDescriptor::StaticClass(), u"TqmValidationsDescriptor"},
    };
}

// Guards the start count and, through start and stop, the registration list and the saved hooks
// below.
std::mutex gUnitLock;
int gUnitStarts = 0;
// What this unit registered (a class another unit registered first stays that unit's).
std::vector<TRegistration> gRegistered;
// The hooks found at the start, put back by the last stop.
TqmDictionaryVersionHook gPreviousVersionHook = nullptr;
TqmUsableBlockSizeHook gPreviousBlockSizeHook = nullptr;

void RegisterDescriptors()
{
    for (const TRegistration& registration : DescriptorRegistrations())
    {
        const std::u16string name = registration.Alias ? registration.Alias : registration.Class->ClassName();
        // The lookup uses the name about to be registered, so an alias is added even though its
        // class is already known under its own name.
        if (TqmBaseRegisterableDescriptor::FindDescriptorClass(registration.Class, name) ==
            registration.Class)
            continue;
        TqmBaseRegisterableDescriptor::RegisterDescriptor(registration.Class,
                                                          registration.Alias ? registration.Alias : u"");
        // Recorded after the call succeeded, so a registration that throws is not in the list when
        // the start's handler undoes the others.
        gRegistered.push_back(registration);
    }
}

// Goes backwards, so the alias entry comes first and takes its class's plain name with it; the
// lookup for the plain entry then finds nothing and the class is not unregistered twice.
void UnregisterDescriptors()
{
    // Unregistering removes every name of a class, aliases included.
    for (auto it = gRegistered.rbegin(); it != gRegistered.rend(); ++it)
        if (TqmBaseRegisterableDescriptor::FindDescriptorClass(it->Class, it->Class->ClassName()) ==
                it->Class ||
            it->Alias)
            TqmBaseRegisterableDescriptor::UnregisterDescriptor(it->Class);
    // An empty list lets the next start collect its registrations afresh.
    gRegistered.clear();
}

} // namespace

QM_CLASS_INFO(TqmDataDictionary, TqmBaseTableDescriptor)

// ---------------------------------------------------------------------------------------------------
// Data dictionary

TqmDataDictionary::TqmDataDictionary() : TqmBaseTableDescriptor(nullptr)
{
    ddUseByteOrderForWideString = !qmDisable30900LocaleFixes.load();
}

TqmDataDictionary::~TqmDataDictionary()
{
    // The files descriptor is normally gone by now, freed and set to null in BeforeDestruction;
    // the stream descriptor is still freed here.
    ddReadOnly = false;
    qmFreeDescriptorQuietly(ddStreamDescriptor);
    qmFreeDescriptorQuietly(ddFilesDescriptor);
}

void TqmDataDictionary::AfterConstruction()
{
    TqmBaseTableDescriptor::AfterConstruction();
    // Must exist before the first filling reset, which adds file 0 to it without a null check.
    ddFilesDescriptor = qmNew<TqmFilesDescriptor>(this);
    Clear();
}

void TqmDataDictionary::BeforeDestruction()
{
    ddReadOnly = false;
    // The base class takes down its parts while the files descriptor still exists; that one goes
    // last and its pointer is cleared so the destructor does not free it again.
    TqmBaseTableDescriptor::BeforeDestruction();
    if (ddFilesDescriptor)
    {
        qmFree(ddFilesDescriptor);
        ddFilesDescriptor = nullptr;
    }
}

// With aEmpty the dictionary is left without stream descriptor and files, ready for a stream to
// fill it. Otherwise it gets the least a table needs: a stream and a record descriptor, file 0 and
// the sequential access index. In both cases a read-only dictionary becomes writable again.
void TqmDataDictionary::btdReset(bool aEmpty)
{
    ddUseByteOrderForWideString = !qmDisable30900LocaleFixes.load();
    // Has to come before the parts are removed: RemoveStreamDescriptor checks the flag and would
    // throw.
    ddReadOnly = false;
    ddBaseName.clear();
    TqmBaseTableDescriptor::btdReset(aEmpty);
    DeactivateCache();
    if (ddFilesDescriptor) ddFilesDescriptor->Clear(false);
    // A fresh dictionary begins at 3; the check for a build raises it to 4 unless the locale fixes
    // are disabled.
    ddVersion = 3;
    RemoveStreamDescriptor();
    HeaderSignature = qmDictionarySignatureV2;
    EncryptionEngine.clear();
    if (aEmpty) return;
    AddStreamDescriptor(TqmBaseStreamDescriptor::StaticClass());
    AddRecordDescriptor(TqmBaseRecordDescriptor::StaticClass());
    // The first file added gets number 0, the table's own file, and therefore has no extension.
    ddFilesDescriptor->AddFile(u"", qmbs4k, SDataFileDesc);
    EnsureIndicesDescriptor()->AddIndex(SSequentialAccessIndex, 0, idNone, SSequentialAccessIndex,
                                        TqmRefKeyDescriptor::StaticClass(), nullptr);
}

// Called by the methods here before they change something, so a read-only dictionary throws while
// it is still untouched.
void TqmDataDictionary::CheckReadOnly()
{
    if (ddReadOnly) throw EqmDataDictionaryException(qmDictionaryReadOnlyErrorCode);
}

// The cache is switched on once changes are refused; btdReset switches it off again together with
// the flag.
void TqmDataDictionary::MakeReadOnly()
{
    ddReadOnly = true;
    ActivateCache();
}

// Replaces the stream descriptor there is, so pointers to the old one become invalid. A null class
// means the base stream descriptor. The dictionary owns the result.
TqmBaseStreamDescriptor* TqmDataDictionary::AddStreamDescriptor(TqmClass aStreamClass)
{
    CheckReadOnly();
    if (ddStreamDescriptor)
    {
        qmFree(ddStreamDescriptor);
        // Cleared before the new one is created: if creation throws, the dictionary has no stream
        // descriptor instead of a pointer to a freed one.
        ddStreamDescriptor = nullptr;
    }
    ddStreamDescriptor = qmFactoryOf<TqmStreamDescriptorClassInfo>(
                             aStreamClass ? aStreamClass : TqmBaseStreamDescriptor::StaticClass(),
                             TqmBaseStreamDescriptor::StaticClass())
                             .Create(this, "Stream");
    return ddStreamDescriptor;
}

void TqmDataDictionary::RemoveStreamDescriptor()
{
    CheckReadOnly();
    if (ddStreamDescriptor)
    {
        qmFree(ddStreamDescriptor);
        ddStreamDescriptor = nullptr;
    }
}

// A version 1 dictionary needs a pack whatever its parts say; from version 2 on the base class
// decides.
bool TqmDataDictionary::RequiresPackSelf()
{
    return ddVersion < 2 || TqmBaseTableDescriptor::RequiresPackSelf();
}

uint32_t TqmDataDictionary::UsableBlockSize(TqmBlockSize aBlockSize)
{
    return qmBlockSizeBytes(aBlockSize);
}

int32_t TqmDataDictionary::GetFileFromExt(std::u16string_view aFileExt) const
{
    // Also answers -1 while there is no files descriptor.
    return ddFilesDescriptor ? ddFilesDescriptor->GetFileFromExt(aFileExt) : -1;
}

// True means that the dictionary itself holds this kind of descriptor, not that one exists: after
// an empty reset the stream descriptor handed back is null. Types it does not hold go to the base
// class.
bool TqmDataDictionary::FindRelatedDescriptorOfType(TqmClass aType, TqmDictionaryItem*& aDescriptor,
                                                    TqmDictionaryItem* aFrom)
{
    if (aType->InheritsFrom(TqmFilesDescriptor::StaticClass()))
    {
        aDescriptor = ddFilesDescriptor;
        return true;
    }
    if (aType->InheritsFrom(TqmBaseStreamDescriptor::StaticClass()))
    {
        aDescriptor = ddStreamDescriptor;
        return true;
    }
    return TqmBaseTableDescriptor::FindRelatedDescriptorOfType(aType, aDescriptor, aFrom);
}

void TqmDataDictionary::AssignOnlyFields(TqmBaseTableDescriptor* aSource)
{
    TqmBaseTableDescriptor::AssignOnlyFields(aSource);
    // Indices the dictionary had, or got from the base class's assignment, are dropped, so the
    // result carries fields without indices.
    RemoveIndicesDescriptor();
}

// With aForBuild the dictionary is first brought to the version new tables are built with, then
// its parts are checked. The steps follow one another in one call: with the locale fixes active,
// version 1 goes through 2 and 3 to 4. Without aForBuild nothing is converted here, so a
// dictionary that was read keeps its stored version.
void TqmDataDictionary::CheckValid(bool aForBuild)
{
    if (aForBuild)
    {
        if (ddVersion == 1)
        {
            // The check stands inside the branches that change something: a read-only dictionary
            // that is already up to date passes, one that would need converting throws.
            CheckReadOnly();
            ddVersion = 2;
            // Version 1 knows one record length for both purposes, so the aligned length has to be
            // worked out when the version rises.
            FieldsDescriptor()->UpdateLogRecLenAlign();
        }
        if (ddVersion == 2)
        {
            CheckReadOnly();
            ddVersion = 3;
        }
        // With the fixes disabled the build version is 3, and a dictionary at 4 is taken back to
        // it; the byte order flag goes with the version in both directions.
        if (qmDisable30900LocaleFixes.load())
        {
            if (ddVersion == 4)
            {
                CheckReadOnly();
                ddVersion = 3;
                ddUseByteOrderForWideString = false;
            }
        }
        else if (ddVersion == 3)
        {
            CheckReadOnly();
            ddVersion = 4;
            ddUseByteOrderForWideString = true;
        }
        if (HeaderSignature == qmDictionarySignatureV1)
        {
            CheckReadOnly();
            HeaderSignature = qmDictionarySignatureV2;
        }
    }
    // Applies to reading as well: a stream stored without a stream descriptor is accepted by
    // ReadFromReader and refused here.
    if (!ddStreamDescriptor)
        throw EqmDataDictionaryException(qmInvalidDescriptorErrorCode, SStreamDescriptorRequired);
    ddStreamDescriptor->CheckValid(aForBuild);
    ddFilesDescriptor->CheckValid(aForBuild);
    TqmBaseTableDescriptor::CheckValid(aForBuild);
}

bool TqmDataDictionary::IsEqual(const TqmDictionaryItem* aItem) const
{
    if (!TqmBaseTableDescriptor::IsEqual(aItem)) return false;
    auto* other = dynamic_cast<const TqmDataDictionary*>(aItem);
    // Two missing parts are equal, a missing and an existing one are not; the plain pointer
    // comparison covers both cases.
    auto same = [](const TqmDictionaryItem* a, const TqmDictionaryItem* b)
    { return a && b ? a->IsEqual(b) : a == b; };
    // Version, signature, byte order flag and base name take no part in this comparison.
    return other && CompareOrdinal(EncryptionEngine, other->EncryptionEngine, true) == 0 &&
           same(ddStreamDescriptor, other->ddStreamDescriptor) &&
           same(ddFilesDescriptor, other->ddFilesDescriptor);
}

// ---------------------------------------------------------------------------------------------------
// Stream

void TqmDataDictionary::WriteToStream(TStream& aStream, int32_t aClientVersion)
{
    TqmWriter writer(aStream);
    WriteToWriter(writer, aClientVersion);
    // The writer buffers, so the last bytes reach the stream here.
    writer.FlushBuffer();
}

// Chooses the highest layout that both the dictionary and the client understand; ddVersion itself
// stays as it is. The same identifier opens and closes the data, which lets the reader notice when
// it has lost its place.
void TqmDataDictionary::WriteToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    int32_t version = ddVersion;
    // The two limits combine by taking the smaller. A dictionary at version 4 goes out as 2 to a
    // client below the first constant, and as 3 to one that passes it but is below the second;
    // version 1 stays 1.
    if (aClientVersion < qmClientVersionCurrentLayout) version = std::min(version, 2);
    if (aClientVersion < qmClientVersionByteOrderForWideString) version = std::min(version, 3);

    aWriter.WriteIdent(SStreamIdent);
    aWriter.WriteInteger(version);
    WriteSignature(aWriter, HeaderSignature);
    aWriter.WriteString(EncryptionEngine);
    if (version >= 3)
    {
        // Version 3 has no place for the flag, and the reader takes it as false there.
        if (version == 4) aWriter.WriteBoolean(ddUseByteOrderForWideString);
        aWriter.WriteIdent(u"StreamDescriptor");
        // A part is stored as a presence flag, then its class name, then its own data, since the
        // reader must create the object before it can load it.
        aWriter.WriteBoolean(ddStreamDescriptor != nullptr);
        if (ddStreamDescriptor)
        {
            aWriter.WriteString(ddStreamDescriptor->ClassName());
            ddStreamDescriptor->SaveToWriter(aWriter, aClientVersion);
        }
        aWriter.WriteIdent(u"FilesDescriptor");
        aWriter.WriteBoolean(ddFilesDescriptor != nullptr);
        if (ddFilesDescriptor)
        {
            aWriter.WriteString(ddFilesDescriptor->ClassName());
            ddFilesDescriptor->SaveToWriter(aWriter, aClientVersion);
        }
        TqmBaseTableDescriptor::SaveToWriter(aWriter, aClientVersion);
        // Stored after the parts; the reader sets it last, so adding parts while loading does not
        // leave its mark on the counter.
        aWriter.WriteIdent(u"CurrentID");
        aWriter.WriteInteger(ddCurrentID);
    }
    else
        WriteOldLayout(aWriter, version, aClientVersion);
    aWriter.WriteIdent(SStreamIdent);
}

// Writes the flat layout in exactly the order ReadOldLayout takes it. What the layout cannot
// express, such as a locale or certain field types, raises the incompatible stream error; part of
// the data may have been written by then.
void TqmDataDictionary::WriteOldLayout(TqmWriter& aWriter, int32_t aVersion, int32_t aClientVersion)
{
    // A missing descriptor is written as the default engine name, because the layout has no
    // presence flag for these three.
    aWriter.WriteString(ddStreamDescriptor ? ddStreamDescriptor->StreamEngine() : qmDefaultEngineName);
    aWriter.WriteString(AutoIncDescriptor() ? AutoIncDescriptor()->AutoIncEngine() : qmDefaultEngineName);
    aWriter.WriteString(IndicesDescriptor() ? IndicesDescriptor()->IndicesEngine() : qmDefaultEngineName);
    if (LocaleDescriptor())
        throw EqmDataDictionaryException(qmIncompatibleStreamErrorCode, SHigherVersionRequired);

    for (auto [word, item] :
         {std::pair<const char16_t*, TqmDictionaryItem*>{u"RecordDescriptor", RecordDescriptor()},
          std::pair<const char16_t*, TqmDictionaryItem*>{u"BlobDescriptor", BlobDescriptor()}})
    {
        aWriter.WriteIdent(word);
        aWriter.WriteBoolean(item != nullptr);
        if (item)
        {
            aWriter.WriteString(item->ClassName());
            item->SaveToWriter(aWriter, aClientVersion);
        }
    }

    aWriter.WriteIdent(u"FileDescriptor");
    const int32_t fileCount = ddFilesDescriptor ? ddFilesDescriptor->FileCount() : 0;
    aWriter.WriteInteger(fileCount);
    for (int32_t i = 0; i < fileCount; ++i)
    {
        TqmFileDescriptor* file = ddFilesDescriptor->FileDescriptor(i);
        aWriter.WriteString(file->ClassName());
        aWriter.WriteString(file->Extension());
        // Says what a file is for: 0 for the table's own file, 2 for the one the BLOB descriptor
        // points to, 1 for others. Three files with BLOB file number 2 give 0, 1, 2. File 0 keeps
        // kind 0 even when the BLOBs are stored in it.
        const int32_t kind = i == 0 ? 0 : BlobDescriptor() && BlobDescriptor()->FileNumber() == i ? 2 : 1;
        aWriter.WriteInteger(kind);
        file->SaveToWriter(aWriter, aClientVersion);
    }

    TqmFieldsDescriptor* fields = FieldsDescriptor();
    aWriter.WriteIdent(u"FieldDescriptor");
    aWriter.WriteInteger(fields->FieldCount());
    for (int32_t i = 0; i < fields->FieldCount(); ++i)
    {
        TqmFieldDescriptor* field = fields->FieldDescriptor(i);
        const TqmFieldType type = field->FieldType();
        // Checked before this field's entry is begun; these types belong to the later layouts.
        if (type == qmtGuid || type == qmtBCD || type == qmtFmtBCD)
            throw EqmDataDictionaryException(qmIncompatibleStreamErrorCode, SHigherVersionRequired);
        aWriter.WriteString(field->ClassName());
        aWriter.WriteString(field->Name());
        aWriter.WriteString(field->Desc());
        // The type is stored by name, so the stream does not depend on the numeric values of the
        // enumeration.
        aWriter.WriteString(std::u16string(qmFieldTypeValueName(type)));
        aWriter.WriteInteger(field->Units());
        aWriter.WriteInteger(field->DecPl());
        aWriter.WriteBoolean(field->Required());
        field->SaveToWriter(aWriter, aClientVersion);
    }

    aWriter.WriteIdent(u"IndexDescriptor");
    if (TqmMainIndicesDescriptor* indices = IndicesDescriptor())
    {
        aWriter.WriteInteger(indices->IndexCount());
        indices->WriteIndexEntries(aWriter, aClientVersion);
        aWriter.WriteInteger(indices->DefaultIndex());
    }
    else
    {
        // No indices descriptor is written as no entries and default index -1; the reader drops
        // its own descriptor on a count of 0.
        aWriter.WriteInteger(0);
        aWriter.WriteInteger(-1);
    }

    // The lengths are redundant on purpose: the reader compares them with what the fields it has
    // read add up to.
    aWriter.WriteInteger(FieldsLength(fields));
    // Version 1 has no second length, and the reader does not look for one there.
    if (aVersion == 2) aWriter.WriteInteger(fields->LogicalRecordLength());

    aWriter.WriteIdent(u"CustomDescriptor");
    aWriter.WriteInteger(CustomDescsDescriptor()->CustomCount());
    CustomDescsDescriptor()->WriteCustomEntries(aWriter, aClientVersion);
}

// Replaces the whole content, even of a dictionary that was read-only. If reading or the check
// fails, the caller gets the exception and the dictionary is a default one with no base name, not
// a half-read one.
void TqmDataDictionary::ReadFromStream(TStream& aStream, const std::u16string& aBaseName)
{
    btdReset(true);
    try
    {
        // Set after the reset, which clears it. The name comes from the caller because the stream
        // does not contain it.
        ddBaseName = aBaseName;
        {
            TqmReader reader(aStream);
            ReadFromReader(reader);
        }
        // Checked without conversion, so the dictionary still describes the table as it was
        // stored.
        CheckValid(false);
    }
    catch (...)
    {
        btdReset(false);
        throw;
    }
}

void TqmDataDictionary::ReadFromReader(TqmReader& aReader)
{
    CheckReadOnly();
    qmExpectIdent<EqmDataDictionaryException>(aReader, SStreamIdent);
    const int32_t version = aReader.ReadInteger();
    // Tested before anything else is read, since the layout of what follows depends on the
    // version.
    if (version < 1 || version > qmCurrentDictionaryVersion)
        throw EqmDataDictionaryException(qmIncompatibleStreamErrorCode);
    ddVersion = version;
    HeaderSignature = ReadSignature(aReader);
    EncryptionEngine = aReader.ReadString();
    RemoveStreamDescriptor();
    // Stays false for streams before version 4, whatever the reset has set from the locale switch.
    ddUseByteOrderForWideString = false;
    if (version >= 3)
    {
        if (version == 4) ddUseByteOrderForWideString = aReader.ReadBoolean();
        qmExpectIdent<EqmDataDictionaryException>(aReader, u"StreamDescriptor");
        // Without a stored descriptor the pointer stays null, for CheckValid to report.
        if (aReader.ReadBoolean())
            AddStreamDescriptor(
                FindClass(TqmBaseStreamDescriptor::StaticClass(), u"StreamDescriptor", aReader.ReadString()))
                ->LoadFromReader(aReader);
        qmExpectIdent<EqmDataDictionaryException>(aReader, u"FilesDescriptor");
        // The flag is stored for this part too, but the dictionary cannot do without files, so
        // false is an error.
        if (!aReader.ReadBoolean()) throw EqmDataDictionaryException(qmIncompatibleStreamErrorCode);
        // The data is loaded into the files descriptor that already exists, so the stored class
        // must be exactly that object's class; a descendant is refused as well.
        if (FindClass(TqmFilesDescriptor::StaticClass(), u"FilesDescriptor", aReader.ReadString()) !=
            ddFilesDescriptor->ClassType())
            throw EqmDataDictionaryException(qmIncompatibleStreamErrorCode);
        ddFilesDescriptor->LoadFromReader(aReader);
        TqmBaseTableDescriptor::LoadFromReader(aReader);
        qmExpectIdent<EqmDataDictionaryException>(aReader, u"CurrentID");
        ddCurrentID = aReader.ReadInteger();
    }
    else
        ReadOldLayout(aReader);
    qmExpectIdent<EqmDataDictionaryException>(aReader, SStreamIdent);
}

// Builds the descriptors of the newer form from the flat layout of versions 1 and 2. Parts the old
// layout treats as optional are filled with defaults, so a record and a BLOB descriptor exist
// afterwards even if none was stored.
void TqmDataDictionary::ReadOldLayout(TqmReader& aReader)
{
    AddStreamDescriptor()->SetStreamEngine(aReader.ReadString());
    AddAutoIncDescriptor(TqmBaseAutoIncDescriptor::StaticClass())->SetAutoIncEngine(aReader.ReadString());
    // Created now because its engine name comes early in the stream; its entries follow after the
    // fields, which the indices refer to.
    TqmMainIndicesDescriptor* indices = AddIndicesDescriptor();
    indices->SetIndicesEngine(aReader.ReadString());

    qmExpectIdent<EqmDataDictionaryException>(aReader, u"RecordDescriptor");
    if (aReader.ReadBoolean())
        AddRecordDescriptor(
            FindClass(TqmBaseRecordDescriptor::StaticClass(), u"RecordDescriptor", aReader.ReadString()))
            ->LoadFromReader(aReader);
    else
        AddRecordDescriptor(TqmBaseRecordDescriptor::StaticClass());

    qmExpectIdent<EqmDataDictionaryException>(aReader, u"BlobDescriptor");
    TqmBaseBlobDescriptor* blob;
    if (aReader.ReadBoolean())
    {
        blob = AddBlobDescriptor(
            FindClass(TqmBaseBlobDescriptor::StaticClass(), u"BlobDescriptor", aReader.ReadString()));
        blob->LoadFromReader(aReader);
    }
    else
        blob = AddBlobDescriptor(TqmHeapBlobDescriptor::StaticClass());

    qmExpectIdent<EqmDataDictionaryException>(aReader, u"FileDescriptor");
    const int32_t fileCount = aReader.ReadInteger();
    // A negative count would merely skip the loop and misread what follows, so it is refused, here
    // and for the other lists.
    if (fileCount < 0) throw EqmDataDictionaryException(qmIncompatibleStreamErrorCode);
    // File numbers are positions in this list, so it has to be empty before the stored files are
    // added.
    ddFilesDescriptor->Clear(false);
    // The BLOB file is set once every file exists, so the number is checked against the files.
    int32_t blobFile = blob->FileNumber();
    for (int32_t i = 0; i < fileCount; ++i)
    {
        TqmClass fileClass =
            FindClass(TqmFileDescriptor::StaticClass(), u"FileDescriptor", aReader.ReadString());
        std::u16string extension = aReader.ReadString();
        const uint8_t kind = uint8_t(aReader.ReadInteger());
        // Only the first file may be the table's own.
        if (kind == 0 && i != 0) throw EqmDataDictionaryException(qmIncompatibleStreamErrorCode);
        if (kind == 2)
        {
            // The BLOB descriptor may already have brought a file number, and a marked file must
            // agree with it. If the descriptor says 2 and file 1 is marked, reading fails; if it
            // says 0, file 1 becomes the BLOB file, and a second marked file then fails.
            if (blobFile != 0 && blobFile != i)
                throw EqmDataDictionaryException(qmInvalidDescriptorErrorCode, SBlobFileDefined);
            blobFile = i;
        }
        // File 0 is the table's own file and has no extension.
        if (i == 0) extension.clear();
        ddFilesDescriptor->AddFile(extension, qmbs4k, u"", fileClass)->LoadFromReader(aReader);
    }
    // Left alone when the number did not change.
    if (blobFile != blob->FileNumber()) blob->SetFileNumber(blobFile);

    qmExpectIdent<EqmDataDictionaryException>(aReader, u"FieldDescriptor");
    const int32_t fieldCount = aReader.ReadInteger();
    if (fieldCount < 0) throw EqmDataDictionaryException(qmIncompatibleStreamErrorCode);
    TqmFieldsDescriptor* fields = FieldsDescriptor();
    for (int32_t i = 0; i < fieldCount; ++i)
    {
        TqmClass fieldClass =
            FindClass(TqmFieldDescriptor::StaticClass(), u"FieldDescriptor", aReader.ReadString());
        const std::u16string name = aReader.ReadString();
        const std::u16string desc = aReader.ReadString();
        const std::optional<TqmFieldType> type = qmFieldTypeFromValueName(aReader.ReadString());
        // A type name this program does not know makes the whole stream unreadable, as the record
        // layout could not be worked out.
        if (!type) throw EqmDataDictionaryException(qmIncompatibleStreamErrorCode);
        const int32_t units = aReader.ReadInteger();
        const int32_t decPl = aReader.ReadInteger();
        const bool required = aReader.ReadBoolean();
        // Fields are added in stored order, which decides their numbers and their place in the
        // record.
        fields->AddField(name, desc, *type, units, decPl, required, fieldClass)->LoadFromReader(aReader);
    }

    qmExpectIdent<EqmDataDictionaryException>(aReader, u"IndexDescriptor");
    const int32_t indexCount = aReader.ReadInteger();
    if (indexCount < 0) throw EqmDataDictionaryException(qmIncompatibleStreamErrorCode);
    indices->ReadIndexEntries(aReader, indexCount, &RaiseDictionaryNotSupported);
    indices->SetDefaultIndex(aReader.ReadInteger());
    // The descriptor was needed to take the engine name and default index; without entries it is
    // removed, and the local pointer must not be used after this line.
    if (indexCount < 1) RemoveIndicesDescriptor();

    // The lengths the fields give must be the ones stored; a stream that disagrees would place the
    // null flags elsewhere than the records it describes.
    const int32_t logRecLen = aReader.ReadInteger();
    // Version 1 stores one value for both: with 17 in the stream, the fields must end at 17 and
    // the logical record length must be 17 too.
    const int32_t logRecLenAlign = ddVersion == 1 ? logRecLen : aReader.ReadInteger();
    if (logRecLen != FieldsLength(fields) || logRecLenAlign != fields->LogicalRecordLength())
        throw EqmDataDictionaryException(qmIncompatibleStreamErrorCode);

    qmExpectIdent<EqmDataDictionaryException>(aReader, u"CustomDescriptor");
    const int32_t customCount = aReader.ReadInteger();
    if (customCount < 0) throw EqmDataDictionaryException(qmIncompatibleStreamErrorCode);
    CustomDescsDescriptor()->ReadCustomEntries(aReader, customCount, &RaiseDictionaryNotSupported);
}

// Copies another dictionary by writing it to memory and reading it back, so what the stream format
// carries is what gets copied. A source of another class is left to the base class.
void TqmDataDictionary::Assign(TqmPersistent* aSource)
{
    // Needed up front, because ReadFromStream resets the dictionary and would lift the read-only
    // state without complaint.
    CheckReadOnly();
    auto* source = dynamic_cast<TqmDataDictionary*>(aSource);
    if (!source)
    {
        TqmBaseTableDescriptor::Assign(aSource);
        return;
    }
    TqmMemoryStream stream;
    source->WriteToStream(stream, qmEngineVersion);
    // Writing left the position at the end; reading has to begin at the first byte.
    stream.SetPosition(0);
    // The base name is passed separately since it is not part of the stream.
    ReadFromStream(stream, source->ddBaseName);
}

// ---------------------------------------------------------------------------------------------------
// Unit start and stop

void qmStartDataDictionary()
{
    std::lock_guard lock(gUnitLock);
    // Counts this start; after the first one there is nothing more to do.
    if (gUnitStarts++ > 0) return;
    try
    {
        // Read before the descriptors are registered, as resets and build checks follow this
        // setting from then on.
        if (qmHasCmdLineSwitch(qmLocaleFixesSwitch)) qmDisable30900LocaleFixes.store(true);
        RegisterDescriptors();
        qmSetChangeNotifyContainerClass(qmcnIndex, TqmMainIndicesDescriptor::StaticClass());
        qmValidationDescriptorsStart();
        qmTableDescriptorStart();
        // The hooks come last, when the classes and units behind them are ready; the former ones
        // are kept for the stop.
        gPreviousVersionHook = qmSetDictionaryVersionHook(&DictionaryVersion);
        gPreviousBlockSizeHook = qmSetUsableBlockSizeHook(&DictionaryUsableBlockSize);
    }
    catch (...)
    {
        UnregisterDescriptors();
        gUnitStarts = 0;
        throw;
    }
}

void qmStopDataDictionary()
{
    std::lock_guard lock(gUnitLock);
    // A stop without a start is ignored, and of several starts the last stop does the work,
    // undoing the steps in reverse order.
    if (gUnitStarts == 0 || --gUnitStarts > 0) return;
    qmSetUsableBlockSizeHook(gPreviousBlockSizeHook);
    qmSetDictionaryVersionHook(gPreviousVersionHook);
    qmTableDescriptorStop();
    qmValidationDescriptorsStop();
    // Cleared only if it is still the class set by the start, so a class another unit has put
    // there since stays in place.
    if (qmChangeNotifyContainerClass(qmcnIndex) == TqmMainIndicesDescriptor::StaticClass())
        qmSetChangeNotifyContainerClass(qmcnIndex, nullptr);
    UnregisterDescriptors();
}

} // namespace qm
