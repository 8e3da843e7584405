// Tables of every storage format a user can build (record engine, record compression, cipher and
// password, BLOB engine and file, block sizes, index order) under one seeded random run each: inserts,
// updates that grow and shrink records and BLOBs, deletes, key lookups, scans both ways, transactions
// committed and rolled back, pack, index rebuild, restructure and reopening, every read checked against a
// model kept in memory.

#include "server/MaintenanceTestSupport.h"
#include "storage/RecordTestSupport.h"
#include "storage/StorageTestSupport.h"

#include "conversion/qmsdTableMapperDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "storage/qmllBaseCompressor.h"
#include "storage/qmseEncryptionEngineBlowfishRC4.h"

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

namespace qm::test
{
namespace
{

// Runs random work against a real table and against an in-memory map at the same time, and fails
// as soon as the two disagree. Run builds the table that Dictionary describes, then loops over
// batches of Insert, Update and Delete, reads them back with Lookup, LookupName and Scan, and on
// some rounds does maintenance. The helpers share one cursor and one record buffer: Find loads the
// buffer, and the field and BLOB helpers then work on what it holds. The current format, password
// and extra-field flag must follow the table on disk, since dictionaries and reopening are built
// from them. The model changes after the engine has accepted a change.
constexpr uint8_t cCompressType = 9;
// The truncation test also looks for this name in the error message.
constexpr char16_t cTable[] = u"fmt";

// One storage format.
struct TFormat
{
    const char* Name;
    const char16_t* Record;      // record engine
    const char16_t* Compression; // record compression engine, empty for none
    const char16_t* Blob;        // BLOB engine
    int32_t MainBlock;           // bytes of a block of the main file
    int32_t BlobBlock;           // bytes of a block of the BLOB file, 0: BLOBs in the main file
    const char16_t* Password;    // nil: no cipher
    bool NameDescending;         // the secondary index runs backwards
};

constexpr char16_t cSegmented[] = u"sy3fPpxucqv";
constexpr char16_t cSimple[] = u"qm1xSimple";

// The position of an entry is added to the seed, so inserting or reordering entries changes the
// random run of those that move. The truncation test takes the first two entries and opens them
// with an empty password, so both have to stay without a cipher; they cover BLOBs in the main file
// and in a file of their own.
const TFormat cFormats[] = {
    {"static plain", u"Static", u"", cSegmented, 4096, 0, nullptr, false},
    {"static simple BLOBs in own file", u"Static", u"", cSimple, 8192, 4096, nullptr, true},
    {"static ciphered", u"Static", u"", cSegmented, 4096, 16384, u"s3cret", false},
    {"variable", u"Variable", u"", cSegmented, 4096, 0, nullptr, false},
    {"variable smart", u"Variable", u"Smart", cSimple, 16384, 0, nullptr, true},
    {"variable smart ciphered", u"Variable", u"Smart", cSegmented, 4096, 8192, u"pa55", false},
    {"variable compressor", u"Variable", u"Compressor", cSegmented, 65536, 4096, nullptr, true},
    {"variable null compression 64k ciphered", u"Variable", u"Null", cSegmented, 65536, 0, u"z", true},
    {"versioned", u"VariableVersioned", u"Compressor", cSegmented, 4096, 0, nullptr, false},
    {"versioned ciphered simple", u"VariableVersioned", u"Compressor", cSimple, 8192, 32768, u"k3y", false},
};

// What a record holds; a null BLOB reads as an empty one.
struct TRec
{
    std::u16string Name, Text;
    int32_t Size = 0;
    std::string Note;
    // Empty both when the field is null and when the table has no such field.
    std::optional<int32_t> Extra;
    // Compares the full BLOB content too, so one wrong byte makes two records differ.
    bool operator==(const TRec&) const = default;
};
using TModel = std::map<int32_t, TRec>;

// Text and note appear as lengths because a note can run past 100000 bytes. Two records that
// differ only in content therefore print the same.
std::string Show(const TRec& aRec)
{
    std::ostringstream out;
    out << "name=" << Utf16ToUtf8(aRec.Name) << " text#" << aRec.Text.size() << " size=" << aRec.Size
        << " note#" << aRec.Note.size() << " extra=" << (aRec.Extra ? std::to_string(*aRec.Extra) : "null");
    return out.str();
}

class TableFormatsTest : public MaintenanceFixture
{
  protected:
    // These numbers are the order of the AddField calls in Dictionary and must change with it. The
    // last one is valid only while fExtraField is true.
    static constexpr int32_t fId = 0, fName = 1, fText = 2, fSize = 3, fNote = 4, fExtra = 5;

    void SetUp() override
    {
        MaintenanceFixture::SetUp();
        qmRegisterCompressor(cCompressType, &fCompressor, u"ZeroRuns");
    }
    void TearDown() override
    {
        // The cursor goes before the base fixture is torn down, and the compressor is unregistered
        // after it, so it stays registered while the fixture cleans up. The registration holds a
        // pointer to a member, which must not outlive this object.
        CloseCursor();
        MaintenanceFixture::TearDown();
        qmRegisterCompressor(cCompressType, nullptr, u"");
    }

    // Builds a new description on each call. The same two arguments give the same layout, which
    // lets Restructure describe the existing table without asking the engine for it.
    static TDictionaryPtr Dictionary(const TFormat& aFormat, bool aExtra)
    {
        TDictionaryPtr dict = NewDictionary();
        TqmFieldsDescriptor* fields = dict->FieldsDescriptor();
        fields->AddField(u"id", u"", qmtInt32, 0, 0, false);
        fields->AddField(u"name", u"", qmtNullString, 24, 0, false);
        fields->AddField(u"text", u"", qmtNullString, 400, 0, false);
        fields->AddField(u"size", u"", qmtInt32, 0, 0, false);
        fields->AddField(u"note", u"", qmtBlob, 0, 0, false);
        if (aExtra) fields->AddField(u"extra", u"", qmtInt32, 0, 0, false);
        // Has to come after the optional field, so that the count is 5 or 6 as the case may be.
        fields->SetOriginalFieldCount(fields->FieldCount());
        dict->FilesDescriptor()->FileDescriptor(0)->SetBlockSizeBytes(aFormat.MainBlock);
        if (std::u16string(aFormat.Record) != u"Static")
        {
            // The cast holds because the descriptor is created from the very class named in the
            // call.
            auto* record = static_cast<TqmHeapRecordDescriptor*>(
                dict->AddRecordDescriptor(TqmHeapRecordDescriptor::StaticClass()));
            record->SetRecordEngine(aFormat.Record);
            if (*aFormat.Compression)
            {
                // Only the Compressor engine takes a compress type; it is the number under which
                // SetUp registered fCompressor, so the two have to match.
                TqmBaseRecordCompressionDescriptor* compression = record->AddRecordCompressionDescriptor();
                compression->SetRecordCompressionEngine(aFormat.Compression);
                if (std::u16string(aFormat.Compression) == u"Compressor")
                    compression->SetCompressType(cCompressType);
            }
        }
        else
            dict->AddRecordDescriptor()->SetRecordEngine(u"Static");
        // Wrapping the name in a u16string compares the characters; a bare == between two char16_t
        // pointers would compare addresses.
        TqmBaseBlobDescriptor* blob = dict->AddBlobDescriptor(std::u16string(aFormat.Blob) == cSimple
                                                                  ? TqmBaseBlobDescriptor::StaticClass()
                                                                  : TqmHeapBlobDescriptor::StaticClass());
        blob->SetBlobEngine(aFormat.Blob);
        if (aFormat.BlobBlock)
        {
            // The 4k size given here is replaced at once by the size of the format, for example
            // 16384 for "static ciphered". Without a file of their own the BLOBs keep the
            // descriptor's default file number.
            TqmFileDescriptor* file = dict->FilesDescriptor()->AddFile(u"blb", qmbs4k, u"BLOBs");
            file->SetBlockSizeBytes(aFormat.BlobBlock);
            blob->SetFileNumber(file->Number());
        }
        // Only the engine is named here. The password is not part of the dictionary and is passed
        // to each call that opens or changes the table.
        if (aFormat.Password) dict->EncryptionEngine = qmBlowfishRC4EngineName;
        TqmMainIndicesDescriptor* indices = dict->IndicesDescriptor();
        // Duplicates are refused on the id, which Insert counts on when it tries an id twice. They
        // are allowed on the name, where the small set of names makes them frequent.
        static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(u"ById", 0, idNone)->KeyDescriptor())->Add(fId);
        static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(u"ByName", 0, idAll)->KeyDescriptor())
            ->Add(fName)
            ->SetAscend(!aFormat.NameDescending);
        return dict;
    }

    const std::u16string& Password() const { return fPassword; }

    // Returns the engine's code, 0 for success. It uses the current password, so fPassword must
    // already match the file.
    uint32_t OpenCursor() { return OpenTableCursor(fCursor, fRecord, cTable, Password()); }
    void CloseCursor() { CloseTableCursor(fCursor, fRecord); }

    // Random content: runs of one byte and stretches of noise, so compressors have work either way.
    std::string Bytes(size_t aLength)
    {
        std::string bytes;
        bytes.reserve(aLength);
        while (bytes.size() < aLength)
        {
            // The minimum trims the last stretch so that the result has exactly aLength bytes; a
            // length of 0 skips the loop and gives an empty string.
            const size_t run = std::min(aLength - bytes.size(), size_t(1 + fRng() % 300));
            if (fRng() % 2)
                bytes.append(run, char(fRng() % 256));
            else
                for (size_t i = 0; i < run; ++i)
                    bytes.push_back(char(fRng() % 256));
        }
        return bytes;
    }
    // Empty, small, a few blocks, or many blocks.
    size_t BlobLength()
    {
        // Of eight draws one is empty, three stay below 200 bytes, two below 9000 and one lies
        // between 9000 and 48999. The last gives 20000 to 39999, or in one case of five 100000 to
        // 159999, which spans more than two blocks even at 65536 bytes.
        switch (fRng() % 8)
        {
        case 0:
            return 0;
        case 1:
        case 2:
        case 3:
            return fRng() % 200;
        case 4:
        case 5:
            return fRng() % 9000;
        case 6:
            return 9000 + fRng() % 40000;
        default:
            return fRng() % 5 == 0 ? 100000 + fRng() % 60000 : 20000 + fRng() % 20000;
        }
    }
    std::u16string Name()
    {
        std::u16string name;
        // A quarter of the names are empty. The others have one to three letters out of four, so
        // there are 4 + 16 + 64 = 84 of them, few enough for many records to share a name.
        const size_t length = fRng() % 4 == 0 ? 0 : 1 + fRng() % 3;
        for (size_t i = 0; i < length; ++i)
            name += char16_t(u'a' + fRng() % 4);
        return name;
    }
    std::u16string Text()
    {
        // A third of the texts have at most 4 characters, the others up to 399, which stays below
        // the declared 400. An update can so shrink or grow a record by a lot.
        const size_t length = fRng() % 3 == 0 ? fRng() % 5 : fRng() % 400;
        std::u16string text;
        const char16_t fill = char16_t(u'a' + fRng() % 26);
        // About three characters in four are the fill letter, which leaves runs for a compressor
        // with breaks between them.
        for (size_t i = 0; i < length; ++i)
            text += fRng() % 4 ? fill : char16_t(u'a' + fRng() % 26);
        return text;
    }
    TRec NewRec()
    {
        TRec rec;
        rec.Name = Name();
        rec.Text = Text();
        // The cast comes before the subtraction, since the generator's result is unsigned and
        // would wrap; the range is -50000 to 49999.
        rec.Size = int32_t(fRng() % 100000) - 50000;
        rec.Note = Bytes(BlobLength());
        if (fExtraField && fRng() % 2) rec.Extra = int32_t(fRng() % 1000);
        return rec;
    }

    std::string Where() const
    {
        // Names both the format the run began with and the present one, because a restructure may
        // have switched it. Both pointers must be set before a helper reports a failure.
        return std::string(fStart->Name) + " (now " + fFormat->Name + "), seed " + std::to_string(fSeed) +
               ", step " + std::to_string(fStep);
    }

    // Writes aBytes into the BLOB in pieces at rising offsets.
    void WriteBlob(int64_t aBlob, uint32_t aOffset, const std::string& aBytes)
    {
        size_t done = 0;
        while (done < aBytes.size())
        {
            // A piece can have up to 70000 bytes, more than the largest block of 65536, so one
            // write may cover a whole block. A BLOB of 150000 bytes takes at least three writes.
            // Each piece starts where the last one ended, so no write begins past the end as long
            // as aOffset does not.
            const size_t piece = std::min(aBytes.size() - done, size_t(1 + fRng() % 70000));
            ASSERT_EQ(fCursor->BlobWrite(fNote, aBlob, aOffset + uint32_t(done), uint32_t(piece),
                                         aBytes.data() + done),
                      0u)
                << Where() << ": " << Utf16ToUtf8(LastMessage());
            done += piece;
        }
    }
    int64_t NewBlob(const std::string& aBytes)
    {
        int64_t blob = 0;
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. The new BLOB belongs to no record until its handle is put into the
        // buffer and the record is posted.
        EXPECT_EQ(fCursor->BlobCreate(fNote, blob), 0u) << Where() << ": " << Utf16ToUtf8(LastMessage());
        WriteBlob(blob, 0, aBytes);
        return blob;
    }
    std::string ReadBlob()
    {
        bool isNull = false;
        int64_t blob = 0;
        fCursor->TableDescriptor()->FieldsDescriptor()->GetRecordField(fNote, fRecord, isNull, &blob);
        // A null field and a BLOB of length 0 both come back as an empty string, so the model need
        // not tell them apart.
        if (isNull || blob == 0) return {};
        uint32_t length = 0;
        EXPECT_EQ(fCursor->BlobGetLength(fNote, blob, length, false), 0u) << Where();
        TqmMemoryStream stream;
        EXPECT_EQ(fCursor->BlobRead(fNote, blob, 0, length, stream, false), 0u) << Where();
        return std::string(static_cast<const char*>(stream.Memory()), size_t(stream.Size()));
    }
    int64_t BlobOfRecord()
    {
        bool isNull = false;
        int64_t blob = 0;
        fCursor->TableDescriptor()->FieldsDescriptor()->GetRecordField(fNote, fRecord, isNull, &blob);
        // Callers treat 0 as "no BLOB", and SetBlobOfRecord turns 0 back into null.
        return isNull ? 0 : blob;
    }
    // Changes the buffer only; the table sees the handle at the next RecordInsert or RecordModify.
    void SetBlobOfRecord(int64_t aBlob)
    {
        TqmFieldsDescriptor* fields = fCursor->TableDescriptor()->FieldsDescriptor();
        if (aBlob == 0)
            fields->SetRecordFieldNull(fNote, fRecord, true);
        else
            fields->SetRecordField(fNote, fRecord, &aBlob);
    }

    // Leaves the BLOB field alone, so that after Find the buffer still holds the old handle while
    // the other fields are already new.
    void SetFields(int32_t aId, const TRec& aRec)
    {
        fCursor->SetFieldByIndexAsVariant(fRecord, fId, Variant(aId));
        fCursor->SetFieldByIndexAsVariant(fRecord, fName, Variant(aRec.Name));
        fCursor->SetFieldByIndexAsVariant(fRecord, fText, Variant(aRec.Text));
        fCursor->SetFieldByIndexAsVariant(fRecord, fSize, Variant(aRec.Size));
        if (fExtraField)
        {
            if (aRec.Extra)
                fCursor->SetFieldByIndexAsVariant(fRecord, fExtra, Variant(*aRec.Extra));
            else
                fCursor->TableDescriptor()->FieldsDescriptor()->SetRecordFieldNull(fExtra, fRecord, true);
        }
    }
    std::pair<int32_t, TRec> GetFields()
    {
        TRec rec;
        const auto text = [&](int32_t aField)
        {
            const Variant value = fCursor->GetFieldByIndexAsVariant(fRecord, aField);
            // A null string reads as an empty one, the form in which the model keeps it.
            return value.IsNull() ? std::u16string() : value.AsString();
        };
        const int32_t id = int32_t(fCursor->GetFieldByIndexAsVariant(fRecord, fId).AsInt64());
        rec.Name = text(fName);
        rec.Text = text(fText);
        rec.Size = int32_t(fCursor->GetFieldByIndexAsVariant(fRecord, fSize).AsInt64());
        rec.Note = ReadBlob();
        if (fExtraField)
        {
            const Variant extra = fCursor->GetFieldByIndexAsVariant(fRecord, fExtra);
            if (!extra.IsNull()) rec.Extra = int32_t(extra.AsInt64());
        }
        return {id, rec};
    }

    // Positions on the record aId through the primary index; false when there is none.
    bool Find(int32_t aId)
    {
        // Leaves the cursor on ById, so a caller that needs another index has to switch again.
        EXPECT_EQ(fCursor->SwitchToIndex(u"ById", -1, false), 0u) << Where();
        // The key is built in a buffer of its own, since fRecord is to receive the record found.
        PqmByteArray key = fCursor->RecordBufferAlloc();
        fCursor->RecordBufferClear(key);
        fCursor->SetFieldByIndexAsVariant(key, fId, Variant(aId));
        const uint32_t result = fCursor->RecordGetForKey(1, 0, false, key, fRecord, true, true);
        fCursor->RecordBufferFree(key);
        // Any error code counts as "not there". Callers that expect the record assert on the
        // result, so an error still fails the test.
        return result == 0;
    }

    void Insert(int32_t aId)
    {
        const TRec rec = NewRec();
        fCursor->RecordBufferClear(fRecord);
        SetFields(aId, rec);
        // The BLOB comes before the record, because the record has to carry its handle when it is
        // inserted.
        const int64_t blob = NewBlob(rec.Note);
        SetBlobOfRecord(blob);
        const uint32_t result = fCursor->RecordInsert(qmltNoLock, fRecord);
        // The id is taken, so the unique index must refuse the record. The BLOB made for it then
        // belongs to nothing and is deleted by hand, and the model stays as it was.
        if (fModel.count(aId))
        {
            ASSERT_NE(result, 0u) << Where() << ": a second id " << aId << " went in";
            ASSERT_EQ(fCursor->BlobDelete(fNote, blob), 0u) << Where() << ": " << Utf16ToUtf8(LastMessage());
            return;
        }
        ASSERT_EQ(result, 0u) << Where() << ": " << Utf16ToUtf8(LastMessage());
        fModel[aId] = rec;
    }

    void Update(int32_t aId)
    {
        // Also loads fRecord, from which the old BLOB handle is taken below.
        ASSERT_TRUE(Find(aId)) << Where() << ": id " << aId;
        // Works on a copy that goes into the model only after the engine has accepted the change.
        TRec rec = fModel[aId];
        if (fRng() % 2) rec.Name = Name();
        if (fRng() % 2) rec.Text = Text();
        // Makes each update change at least one field, even when the other draws leave everything
        // as it was.
        rec.Size += 1;
        if (fExtraField && fRng() % 3 == 0)
            rec.Extra = fRng() % 2 ? std::optional<int32_t>(int32_t(fRng() % 1000)) : std::nullopt;
        SetFields(aId, rec);
        const int64_t old = BlobOfRecord();
        // One update in five keeps the BLOB, two change it in place, one replaces it and one
        // removes it.
        switch (fRng() % 5)
        {
        case 0:
            break; // the BLOB stays
        case 1:
        case 2: // changed in place: part overwritten or appended, then maybe cut
            if (old == 0)
            {
                rec.Note = Bytes(BlobLength());
                SetBlobOfRecord(NewBlob(rec.Note));
                break;
            }
            {
                // Past the end is refused and changes nothing.
                if (fRng() % 4 == 0)
                {
                    // Writing at the exact end is an append and allowed, so the first refused
                    // offset is one further. For a note of 200 bytes the draw gives 201 to 5200.
                    const uint32_t beyond = uint32_t(rec.Note.size() + 1 + fRng() % 5000);
                    const char byte = 'x';
                    EXPECT_EQ(fCursor->BlobWrite(fNote, old, beyond, 1, &byte), 9998u) << Where();
                    EXPECT_EQ(fCursor->BlobTruncate(fNote, old, beyond), 10029u) << Where();
                    EXPECT_FALSE(LastMessage().empty()) << Where();
                }
                // The offset may equal the length, which makes the write a pure append.
                const size_t offset = rec.Note.empty() ? 0 : fRng() % (rec.Note.size() + 1);
                const std::string piece = Bytes(fRng() % 3 == 0 ? BlobLength() : fRng() % 500);
                WriteBlob(old, uint32_t(offset), piece);
                // Mirrors the write in the model. With 100 bytes stored, an offset of 80 and a
                // piece of 50, the note grows to 130 and bytes 80 to 129 are replaced; a piece
                // that ends inside the note leaves its length alone.
                if (rec.Note.size() < offset + piece.size()) rec.Note.resize(offset + piece.size());
                rec.Note.replace(offset, piece.size(), piece);
                if (fRng() % 2)
                {
                    // Both ends are included: 0 empties the BLOB but keeps its handle in the
                    // record, and the full length cuts nothing.
                    const size_t cut = fRng() % (rec.Note.size() + 1);
                    ASSERT_EQ(fCursor->BlobTruncate(fNote, old, uint32_t(cut)), 0u)
                        << Where() << ": " << Utf16ToUtf8(LastMessage());
                    rec.Note.resize(cut);
                }
            }
            break;
        case 3: // replaced by a new BLOB
            if (old != 0)
            {
                // The old BLOB is deleted while its handle is still known; the next step
                // overwrites it in the buffer.
                ASSERT_EQ(fCursor->BlobDelete(fNote, old), 0u)
                    << Where() << ": " << Utf16ToUtf8(LastMessage());
            }
            rec.Note = Bytes(BlobLength());
            SetBlobOfRecord(NewBlob(rec.Note));
            break;
        default: // gone
            if (old != 0)
            {
                ASSERT_EQ(fCursor->BlobDelete(fNote, old), 0u)
                    << Where() << ": " << Utf16ToUtf8(LastMessage());
            }
            rec.Note.clear();
            SetBlobOfRecord(0);
            break;
        }
        // Posts the fields and the BLOB handle together, on the record where Find left the cursor.
        ASSERT_EQ(fCursor->RecordModify(fRecord, false), 0u) << Where() << ": " << Utf16ToUtf8(LastMessage());
        fModel[aId] = rec;
    }

    void Delete(int32_t aId)
    {
        ASSERT_TRUE(Find(aId)) << Where() << ": id " << aId;
        ASSERT_EQ(fCursor->RecordDelete(fRecord), 0u) << Where() << ": " << Utf16ToUtf8(LastMessage());
        fModel.erase(aId);
    }

    void Lookup(int32_t aId)
    {
        const auto it = fModel.find(aId);
        // Checks both outcomes: an id missing from the model must not be found either, which would
        // reveal a deleted or rolled-back record that is still there.
        ASSERT_EQ(Find(aId), it != fModel.end()) << Where() << ": id " << aId;
        if (it == fModel.end()) return;
        const auto [id, rec] = GetFields();
        ASSERT_EQ(id, aId) << Where();
        ASSERT_EQ(rec, it->second) << Where() << ": id " << aId << "\n read " << Show(rec) << "\n want "
                                   << Show(it->second);
    }

    // The ids under aName through the secondary index.
    void LookupName(const std::u16string& aName)
    {
        // Sets are compared because the order of records with the same name is not part of the
        // check.
        std::set<int32_t> want;
        for (const auto& [id, rec] : fModel)
            if (rec.Name == aName) want.insert(id);
        ASSERT_EQ(fCursor->SwitchToIndex(u"ByName", -1, false), 0u) << Where();
        PqmByteArray key = fCursor->RecordBufferAlloc();
        fCursor->RecordBufferClear(key);
        fCursor->SetFieldByIndexAsVariant(key, fName, Variant(aName));
        const uint32_t set = fCursor->SetToKey(skaEqualFirst, 1, 0, false, key);
        fCursor->RecordBufferFree(key);
        std::set<int32_t> got;
        // When the key is not found the result stays empty, which passes only if the model has no
        // such name either. The first RecordGetNext returns the first match, so SetToKey must
        // leave the cursor in front of it.
        if (set == 0)
            while (fCursor->RecordGetNext(qmltNoLock, fRecord) == 0)
            {
                const auto [id, rec] = GetFields();
                // Equal names lie next to each other in the index, so the first other name ends
                // the group, whichever way the index runs.
                if (rec.Name != aName) break;
                // A set would silently swallow a record returned twice, so the result of the
                // insertion is checked.
                ASSERT_TRUE(got.insert(id).second) << Where() << ": id " << id << " twice";
            }
        ASSERT_EQ(got, want) << Where() << ": name '" << Utf16ToUtf8(aName) << "'";
    }

    // The whole table through an index, forwards or backwards, against the model.
    void Scan(const std::u16string& aIndex, bool aForward)
    {
        ASSERT_EQ(fCursor->SwitchToIndex(aIndex, -1, false), 0u) << Where();
        // Both positions lie outside the rows, so the first step forwards or backwards returns the
        // first or the last record.
        ASSERT_EQ(aForward ? fCursor->SetToBegin() : fCursor->SetToEnd(), 0u) << Where();
        std::vector<std::pair<int32_t, TRec>> rows;
        while ((aForward ? fCursor->RecordGetNext(qmltNoLock, fRecord)
                         : fCursor->RecordGetPrior(qmltNoLock, fRecord)) == 0)
            rows.push_back(GetFields());
        const std::string where =
            Where() + ", " + Utf16ToUtf8(aIndex) + (aForward ? " forwards" : " backwards");
        // Compared before the contents, so that the loop below can step through rows and model
        // together without running off either.
        ASSERT_EQ(rows.size(), fModel.size()) << where;
        if (aIndex == u"ById")
        {
            auto want = fModel.begin();
            for (size_t i = 0; i < rows.size(); ++i, ++want)
            {
                // The map is in ascending order of id, so rows read backwards are taken from their
                // end: with 5 rows, i = 0 looks at rows[4].
                const auto& [id, rec] = aForward ? rows[i] : rows[rows.size() - 1 - i];
                ASSERT_EQ(id, want->first) << where;
                ASSERT_EQ(rec, want->second)
                    << where << ": id " << id << "\n read " << Show(rec) << "\n want " << Show(want->second);
            }
        }
        else
        {
            // Reading a descending index backwards gives rising names: aForward false and
            // NameDescending true differ, so ascending is true.
            const bool ascending = aForward != fFormat->NameDescending;
            // Neighbours may be equal, since names repeat. Fewer than two rows leave nothing to
            // compare.
            for (size_t i = 1; i < rows.size(); ++i)
                ASSERT_TRUE(ascending ? rows[i - 1].second.Name <= rows[i].second.Name
                                      : rows[i - 1].second.Name >= rows[i].second.Name)
                    << where << ": '" << Utf16ToUtf8(rows[i - 1].second.Name) << "' before '"
                    << Utf16ToUtf8(rows[i].second.Name) << "'";
            for (const auto& [id, rec] : rows)
            {
                const auto it = fModel.find(id);
                ASSERT_TRUE(it != fModel.end()) << where << ": id " << id;
                ASSERT_EQ(rec, it->second) << where << ": id " << id;
            }
        }
        // The engine's own count is checked as well as the number of rows that the scan returned.
        uint32_t count = 0;
        ASSERT_EQ(fCursor->GetRecordCount(count, false), 0u) << Where();
        ASSERT_EQ(count, fModel.size()) << Where();
    }

    // A task-returning maintenance run on the closed table, waited for.
    void Maintain(const char* aWhat, const std::function<uint32_t(TqmAbstractTaskInfo*&)>& aStart)
    {
        CloseCursor();
        TqmAbstractTaskInfo* task = nullptr;
        // Two failures are told apart: the call may refuse to start a task, or the task may start
        // and end with an error in its status.
        ASSERT_EQ(aStart(task), 0u) << Where() << ", " << aWhat << ": " << Utf16ToUtf8(LastMessage());
        const TqmTaskStatus status = WaitForTask(task);
        // Freed before the status is asserted, so that a failed task does not leak; the status is
        // a copy of its own.
        qmFree(task);
        ASSERT_EQ(status.tsErrorCode, 0u)
            << Where() << ", " << aWhat << ": " << Utf16ToUtf8(status.tsErrorMessage);
        ASSERT_EQ(OpenCursor(), 0u) << Where() << ", after " << aWhat << ": " << Utf16ToUtf8(LastMessage());
    }

    // The extra field comes or goes by a restructure, into the same format or another one: the
    // records, BLOBs and password (where the new format has a cipher) go along.
    void Restructure()
    {
        // Half of the time the format stays; otherwise one is drawn from the whole table, which
        // may be the same one again.
        const TFormat* format = fRng() % 2 ? fFormat : &cFormats[fRng() % std::size(cFormats)];
        TDictionaryPtr target = Dictionary(*format, !fExtraField);
        // Describes the table as it is now, whereas the target has the extra field the other way
        // round.
        TDictionaryPtr source = Dictionary(*fFormat, fExtraField);
        auto* mapper = qmNew<TqmTableMapperDescriptor>();
        TFreeAtEnd<TqmTableMapperDescriptor> freeMapper{mapper};
        mapper->MapAllTablesAndFieldsByName(source.get(), target.get(), dlaFail);
        Maintain("restructure", [&](TqmAbstractTaskInfo*& aTask)
                 { return fDb->TableRestructure(cTable, Password(), target.get(), mapper, false, aTask); });
        // These follow the table only after Maintain has reopened it, so that first open still
        // passes the old password. Going from a plain to a ciphered format, the password stays
        // empty, and Reopen may set one later.
        fExtraField = !fExtraField;
        if (!format->Password) fPassword.clear();
        fFormat = format;
        // Holds both ways: a dropped field takes its values along, and a new one starts as null in
        // old records.
        for (auto& [id, rec] : fModel)
            rec.Extra.reset();
    }

    // A field added in place, where the record engine takes one; old records read it as null.
    void AddField()
    {
        CloseCursor();
        TDictionaryPtr more = Dictionary(*fFormat, false);
        // The field is described inside a scratch dictionary, which has to stay alive until
        // TableAddField returns.
        TqmFieldDescriptor* field = more->FieldsDescriptor()->AddField(u"extra", u"", qmtInt32, 0, 0, false);
        ASSERT_EQ(fDb->TableAddField(cTable, Password(), field), 0u)
            << Where() << ": " << Utf16ToUtf8(LastMessage());
        // The model needs no change: while the flag is false, no record in it has a value for the
        // field.
        fExtraField = true;
        ASSERT_EQ(OpenCursor(), 0u) << Where() << ": " << Utf16ToUtf8(LastMessage());
    }

    // Closed and opened again from its file: a cipher refuses a wrong password with its code.
    void Reopen()
    {
        CloseCursor();
        // With the cursor closed the session may still hold the table open; this drops it, so the
        // next open has to go to the file.
        ASSERT_EQ(fSession->CloseInactiveTables(), 0u) << Where();
        // Depends on the current password, not on the format: a ciphered table whose password is
        // empty skips these checks.
        if (!fPassword.empty())
        {
            TqmAbstractCursor* cursor = nullptr;
            EXPECT_EQ(fDb->CursorOpen(cursor, cTable, u"wrong", omReadWrite, smShared, 20000, false), 10015u)
                << Where() << ": " << Utf16ToUtf8(LastMessage());
            EXPECT_EQ(cursor, nullptr);
            EXPECT_FALSE(LastMessage().empty());
            // One the code page cannot hold opens nothing either.
            EXPECT_EQ(fDb->CursorOpen(cursor, cTable, u"\u5bc6\u7801", omReadWrite, smShared, 20000, false),
                      10015u)
                << Where();
            EXPECT_EQ(cursor, nullptr);
            // Only some failure is required here, without a certain code.
            EXPECT_NE(fDb->CursorOpen(cursor, cTable, u"", omReadOnly, smShared, 20000, false), 0u)
                << Where();
            EXPECT_EQ(cursor, nullptr);
            // Maintenance asks for the password too.
            TqmAbstractTaskInfo* task = nullptr;
            // The refusal comes from the call itself, so no task is created and there is nothing
            // to wait for or free.
            EXPECT_EQ(fDb->TablePack(cTable, u"wrong", task), 10015u) << Where();
            EXPECT_EQ(task, nullptr);
            EXPECT_EQ(fDb->TableRebuildIndex(cTable, u"wrong", u"ById", -1, task), 10015u) << Where();
            EXPECT_EQ(task, nullptr);
            TDictionaryPtr same = Dictionary(*fFormat, fExtraField);
            auto* mapper = qmNew<TqmTableMapperDescriptor>();
            TFreeAtEnd<TqmTableMapperDescriptor> freeMapper{mapper};
            // Maps the dictionary to itself, which leaves the wrong password as the reason for a
            // refusal.
            mapper->MapAllTablesAndFieldsByName(same.get(), same.get(), dlaFail);
            EXPECT_EQ(fDb->TableRestructure(cTable, u"wrong", same.get(), mapper, false, task), 10015u)
                << Where();
            EXPECT_EQ(task, nullptr);
            EXPECT_EQ(fDb->TableChangePassword(cTable, u"wrong", u"other"), 10015u) << Where();
            EXPECT_EQ(fDb->TableEmpty(cTable, u"wrong"), 10015u) << Where();
            EXPECT_EQ(fDb->TableDelete(cTable, u"wrong"), 10015u) << Where();
            bool exists = false;
            // Shows that the refused delete and the other refused calls above left the table in
            // place.
            EXPECT_EQ(fDb->TableExists(cTable, u"", exists, false), 0u) << Where();
            EXPECT_TRUE(exists) << Where();
        }
        // A ciphered table may change its password while closed, the one it has or the default key.
        if (fFormat->Password && fRng() % 3 == 0)
        {
            const std::u16string next = u"pw" + IntToStr(int64_t(fRng() % 1000));
            ASSERT_EQ(fDb->TableChangePassword(cTable, fPassword, next), 0u)
                << Where() << ": " << Utf16ToUtf8(LastMessage());
            // Recorded once the engine has accepted it, since the open below and later maintenance
            // use it.
            fPassword = next;
            ASSERT_EQ(fSession->CloseInactiveTables(), 0u) << Where();
        }
        ASSERT_EQ(OpenCursor(), 0u) << Where() << ": " << Utf16ToUtf8(LastMessage());
    }

    void Run(const TFormat& aFormat, uint32_t aSeed, int aRounds)
    {
        // One fixture object runs through all formats, so the state of the previous run is reset
        // here. fStart stays as it is for messages, while fFormat moves on with each restructure.
        fFormat = fStart = &aFormat;
        fPassword = aFormat.Password ? aFormat.Password : u"";
        fSeed = aSeed;
        fRng.seed(aSeed);
        fModel.clear();
        fExtraField = false;
        fStep = 0;
        TDictionaryPtr dict = Dictionary(aFormat, false);
        ASSERT_EQ(fDb->TableBuild(false, cTable, Password(), dict.get(), tsPersistent, false), 0u)
            << Where() << ": " << Utf16ToUtf8(LastMessage());
        ASSERT_EQ(OpenCursor(), 0u) << Where() << ": " << Utf16ToUtf8(LastMessage());
        // A small range, so that random ids often hit existing records; inserts can also use the
        // 60 ids above it.
        const int32_t ids = 60;
        for (int round = 0; round < aRounds; ++round)
        {
            // A batch of changes, in a transaction committed or rolled back, or each on its own.
            const int kind = int(fRng() % 4);
            // A full copy taken before the batch, which a rollback puts back. Of the four kinds, 0
            // runs without a transaction, 1 is rolled back, and 2 and 3 are committed.
            const TModel before = fModel;
            if (kind != 0)
            {
                ASSERT_EQ(fDb->TransactionStart(false, false), 0u) << Where();
            }
            const int changes = 1 + int(fRng() % 6);
            for (int c = 0; c < changes; ++c, ++fStep)
            {
                const int32_t id = int32_t(fRng() % ids);
                const uint32_t op = fRng() % 10;
                // Four draws in ten insert, four update and two delete; an empty model has nothing
                // to update or delete, so it always inserts. When id 7 is taken, two tries in
                // three go to 67 instead and the third tests the refusal of a duplicate.
                if (op < 4 || fModel.empty())
                    Insert(fModel.count(id) && fRng() % 3 ? id + ids : id);
                else if (op < 8)
                    Update(std::next(fModel.begin(), long(fRng() % fModel.size()))->first);
                else
                    Delete(std::next(fModel.begin(), long(fRng() % fModel.size()))->first);
                // A failed ASSERT leaves only the helper it stands in, so the run has to check for
                // it and stop here.
                if (HasFatalFailure()) return;
            }
            if (kind == 1)
            {
                ASSERT_EQ(fDb->TransactionRollback(), 0u) << Where() << ": " << Utf16ToUtf8(LastMessage());
                fModel = before;
            }
            else if (kind != 0)
            {
                ASSERT_EQ(fDb->TransactionCommit(), 0u) << Where() << ": " << Utf16ToUtf8(LastMessage());
            }
            // Reads.
            for (int r = 0; r < 3; ++r)
                Lookup(int32_t(fRng() % (2 * ids)));
            LookupName(Name());
            if (HasFatalFailure()) return;
            switch (fRng() % 8)
            {
            case 0:
                Scan(u"ById", fRng() % 2);
                break;
            case 1:
                Scan(u"ByName", fRng() % 2);
                break;
            default:
                break;
            }
            if (HasFatalFailure()) return;
            // Every fifth round one maintenance step, each kind in turn.
            if (round % 5 != 4) continue;
            // Round 4 packs, 9 rebuilds an index, 14 restructures or adds a field, and 19 reopens,
            // so 20 rounds make one full cycle.
            switch (round / 5 % 4)
            {
            case 0:
                Maintain("pack", [&](TqmAbstractTaskInfo*& aTask)
                         { return fDb->TablePack(cTable, Password(), aTask); });
                break;
            case 1:
                Maintain("index rebuild",
                         [&](TqmAbstractTaskInfo*& aTask) {
                             return fDb->TableRebuildIndex(cTable, Password(),
                                                           fRng() % 2 ? u"ById" : u"ByName", -1, aTask);
                         });
                break;
            case 2:
                // TableAddField is tried with the versioned engine only, and only while the extra
                // field is missing.
                if (!fExtraField && std::u16string(fFormat->Record) == u"VariableVersioned" && fRng() % 2)
                    AddField();
                else
                    Restructure();
                break;
            default:
                Reopen();
                break;
            }
            if (HasFatalFailure()) return;
        }
        Scan(u"ById", true);
        Scan(u"ByName", false);
        // The scans are repeated after reopening, each in the other direction, to check what has
        // reached the file.
        Reopen();
        Scan(u"ById", false);
        Scan(u"ByName", true);
    }

    ZeroRunCompressor fCompressor;
    const TFormat* fStart = nullptr;
    const TFormat* fFormat = nullptr;
    // The password the table has now, which after a restructure or a password change may differ
    // from the one in its format.
    std::u16string fPassword;
    uint32_t fSeed = 0;
    int fStep = 0;
    // All random choices come from this one generator. Adding, removing or moving a draw changes
    // everything after it for the same seed.
    std::mt19937 fRng;
    TModel fModel;
    bool fExtraField = false;
    TqmAbstractCursor* fCursor = nullptr;
    // Holds the record read last; scans and lookups overwrite it.
    PqmByteArray fRecord = nullptr;
};

TEST_F(TableFormatsTest, EveryFormatKeepsWhatTheModelKeeps)
{
    const uint32_t seed = TestSeed(20261217);
    const int rounds = 20 * ScaledRounds();
    for (size_t i = 0; i < std::size(cFormats); ++i)
    {
        SCOPED_TRACE(cFormats[i].Name);
        Run(cFormats[i], seed + uint32_t(i), rounds);
        // Closed before the failure check, so the cursor is released even when the run broke off.
        CloseCursor();
        if (HasFatalFailure()) return;
        // Needs the password of the moment, since the run may have changed or cleared it.
        ASSERT_EQ(fDb->TableDelete(cTable, Password()), 0u) << Utf16ToUtf8(LastMessage());
    }
}

// A cursor's BLOB changes wait in its cache until the post; a truncation past the end of a stored
// BLOB is refused as the engine refuses it, whether the cache holds a copy yet or not, and leaves the
// BLOB as it was.
TEST_F(TableFormatsTest, ATruncationPastTheEndOfAStoredBlobIsRefused)
{
    for (const TFormat* format : {&cFormats[0], &cFormats[1]})
    {
        SCOPED_TRACE(format->Name);
        // This test does not go through Run, so it sets the state that the helpers read by itself.
        fFormat = fStart = format;
        fPassword.clear();
        TDictionaryPtr dict = Dictionary(*format, false);
        ASSERT_EQ(fDb->TableBuild(false, cTable, u"", dict.get(), tsPersistent, false), 0u);
        ASSERT_EQ(OpenCursor(), 0u);
        TRec rec;
        // 5000 bytes do not fit into one block of 4096, the size of the file holding the BLOBs in
        // both formats.
        rec.Note = std::string(5000, 'n');
        fCursor->RecordBufferClear(fRecord);
        SetFields(1, rec);
        SetBlobOfRecord(NewBlob(rec.Note));
        ASSERT_EQ(fCursor->RecordInsert(qmltNoLock, fRecord), 0u) << Utf16ToUtf8(LastMessage());
        fModel[1] = rec;
        for (bool copied : {false, true})
        {
            SCOPED_TRACE(copied ? "copy in the cache" : "no copy yet");
            ASSERT_TRUE(Find(1));
            const int64_t blob = BlobOfRecord();
            if (copied)
            {
                // Overwrites three bytes in place, so the length stays 5000 and the same limits
                // apply to the cached copy.
                ASSERT_EQ(fCursor->BlobWrite(fNote, blob, 0, 3, "abc"), 0u);
                rec.Note.replace(0, 3, "abc");
                fModel[1] = rec;
            }
            // 5001 is the first length past the end; a cut to 5000 would change nothing and be
            // allowed.
            EXPECT_EQ(fCursor->BlobTruncate(fNote, blob, 5001), 10029u);
            EXPECT_NE(LastMessage().find(u"fmt"), std::u16string::npos) << Utf16ToUtf8(LastMessage());
            // Repeated to check that the first refusal left nothing behind that would let the
            // second one through.
            EXPECT_EQ(fCursor->BlobTruncate(fNote, blob, 5001), 10029u) << "and again";
            const char byte = 'x';
            EXPECT_EQ(fCursor->BlobWrite(fNote, blob, 5001, 1, &byte), 9998u);
            uint32_t length = 0;
            ASSERT_EQ(fCursor->BlobGetLength(fNote, blob, length, false), 0u);
            EXPECT_EQ(length, 5000u);
            // Posts the record after the refusals, so that Lookup reads the BLOB back through a
            // new search and would notice if one of them had been stored.
            ASSERT_EQ(fCursor->RecordModify(fRecord, false), 0u) << Utf16ToUtf8(LastMessage());
            Lookup(1);
        }
        fModel.clear();
        CloseCursor();
        ASSERT_EQ(fDb->TableDelete(cTable, u""), 0u) << Utf16ToUtf8(LastMessage());
    }
}

} // namespace
} // namespace qm::test
