// An enciphered table keeps its text out of its files on every path that writes them: records, small
// and long memos in a file of their own, secondary and full-text keys, named streams, nested tables,
// the journal, pack, restructure, index rebuild, backup, recovery, power cuts, password changes. Each
// case writes marker texts, every byte written to any file is searched for them, and the table then
// reads back what was written with its password and refuses to open without it or with another one.

#include "server/FulltextTestSupport.h"
#include "server/MaintenanceTestSupport.h"
#include "storage/RecordTestSupport.h"
#include "storage/StorageTestSupport.h"

#include "conversion/qmsdTableMapperDescriptor.h"
#include "dictionary/qmsdDataDictionaryFulltext.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "foundation/qmllBde.h"
#include "platform/ForwardingFileSystem.h"
#include "storage/qmllBaseCompressor.h"
#include "storage/qmsdKeyEngineToken.h"
#include "storage/qmseEncryptionEngineBlowfishRC4.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>

namespace qm::test
{
namespace
{

// Runs a table engine through its write paths while a wrapping file system shows each written
// buffer to a search for marker texts. Markers are registered as they are made, records carrying
// them go in through one shared cursor, and a model map follows what the table should hold. Hits
// gather in a set that the checks expect to be empty. A case builds a table, fills it, runs one
// step, then searches the stored files and compares the reopened table with the model. The other
// tests damage blocks, call operations with wrong keys, and prove on a plain table that the search
// does find text.
constexpr char16_t cPassword[] = u"Vault-Key";
// The engine's code for a refused password. The first test checks that the engine's own text for
// it is the one ExpectReadsBack accepts as a message.
constexpr uint32_t cInvalidPassword = 10015;
// Large enough to keep an 11-letter marker whole as a token. Search derives its key size from it,
// so the index descriptors and the search key have to change together.
constexpr int32_t cMaxToken = 16;
// "qz", one kind letter and eight random letters: 2 + 1 + 8 = 11. Watch compares exactly this many
// characters, so a marker of another length would never be recognised.
constexpr size_t cMarkerLength = 11;
// The record descriptor names the compressor by this number, and SetUp registers it under the same
// one before a table is built.
constexpr uint8_t cCompressType = 9;

// Hands every buffer written to any file to a watcher before it goes to the disk.
class TWatchedFileSystem final : public ForwardingFileSystem
{
  public:
    using Watcher = std::function<void(const std::u16string&, const void*, size_t)>;
    using SyncHook = std::function<void(const std::u16string&)>;

    // Keeps only a reference to aInner, which therefore has to outlive this object. Both callbacks
    // are called without a null check, so neither may be empty.
    TWatchedFileSystem(FileSystem& aInner, Watcher aWatcher, SyncHook aSync)
        : ForwardingFileSystem(aInner), fWatcher(std::move(aWatcher)), fSync(std::move(aSync))
    {
    }
    // Wraps the file after the inner open has succeeded; an exception from there passes through
    // and no wrapper is made.
    std::unique_ptr<File> Open(const std::u16string& aPath, FileAccess aAccess, FileShare aShare,
                               FileDisposition aDisposition, uint32_t aFlags) override
    {
        return std::make_unique<TFile>(*this, fInner.Open(aPath, aAccess, aShare, aDisposition, aFlags));
    }
    // Temporary files get the same wrapper, so text that is put down only for the length of a task
    // is searched too.
    std::unique_ptr<File> CreateTempFile(const std::u16string& aFolder,
                                         const std::u16string& aPrefix) override
    {
        return std::make_unique<TFile>(*this, fInner.CreateTempFile(aFolder, aPrefix));
    }

  private:
    // Refers back to the file system for its callbacks, so an open file must not outlive the file
    // system that made it.
    class TFile final : public ForwardingFile
    {
      public:
        TFile(TWatchedFileSystem& aFs, std::unique_ptr<File> aInner)
            : ForwardingFile(std::move(aInner)), fFs(aFs)
        {
        }
        void WriteAt(uint64_t aOffset, const void* aBuffer, size_t aCount) override
        {
            // The search comes first, so a buffer is looked at even when the disk then refuses the
            // write, as it does after a power cut.
            fFs.fWatcher(Path(), aBuffer, aCount);
            fInner->WriteAt(aOffset, aBuffer, aCount);
        }
        void Sync() override
        {
            // The hook runs before the real sync and may throw. In that case the sync doesn't
            // happen, and what was written since the last one stays exposed to the power cut.
            fFs.fSync(Path());
            fInner->Sync();
        }

      private:
        TWatchedFileSystem& fFs;
    };

    Watcher fWatcher;
    SyncHook fSync;
};

// What a record holds.
struct TRec
{
    // An empty Note also stands for a null memo, since ReadBack turns the null text into an empty
    // string. Notes made by NewRec start with a marker and so are never empty.
    std::u16string Name, Body, Note;
    bool operator==(const TRec&) const = default;
};
using TModel = std::map<int32_t, TRec>;

// The test framework finds this function by the argument's type. A note can run to 60000
// characters, so only its length and its first 11 characters, one marker, are printed.
void PrintTo(const TRec& aRec, std::ostream* aOut)
{
    *aOut << "{" << Utf16ToUtf8(aRec.Name) << " | " << Utf16ToUtf8(aRec.Body) << " | note of "
          << aRec.Note.size() << " from " << Utf16ToUtf8(aRec.Note.substr(0, 11)) << "}";
}

// Holds the helpers and the steps. Run goes on working after a step, so a step has to leave
// fCursor open, the table under cPassword, fTable naming it, and fModel equal to its committed
// records. Assertions in a helper leave only that helper, which is why callers ask HasFatalFailure
// before they go on.
class EncipheredFilesTest : public MaintenanceFixture
{
  protected:
    // Positions in the order in which Dictionary adds the fields. The optional size comes last, so
    // the other numbers hold with and without it.
    static constexpr int32_t fId = 0, fName = 1, fBody = 2, fNote = 3, fSize = 4;

    void SetUp() override
    {
        MaintenanceFixture::SetUp();
        // Registers the address of a member, so TearDown has to take the registration back before
        // the fixture is destroyed.
        qmRegisterCompressor(cCompressType, &fCompressor, u"ZeroRuns");
        fWatched = std::make_unique<TWatchedFileSystem>(
            fFs,
            [this](const std::u16string& aPath, const void* aData, size_t aCount)
            { Watch(aPath, aData, aCount); },
            [this](const std::u16string& aPath)
            {
                // Held over both the decision and the cut, so that two threads syncing at once
                // can't both cut the power, and a predicate that counts syncs needs no lock of its
                // own.
                std::lock_guard hold(fCutLock);
                if (fCutAtSync && fCutAtSync(aPath))
                {
                    // Cleared before the cut, which makes it happen once. The steps also read the
                    // empty function as the sign that the power did go.
                    fCutAtSync = nullptr;
                    fFs.PowerCut({fCutSeed, true});
                    // The sync under way has to fail as well, or the engine would take its data
                    // for stored and carry on.
                    FileSystem::RaiseError(EIO, u"Sync", aPath);
                }
            });
        // From here on files are opened through the watcher. It wraps files at their opening, so
        // one opened earlier would not be searched.
        fWatchScope = std::make_unique<ScopedDefaultFileSystem>(*fWatched);
    }
    void TearDown() override
    {
        // The cursor goes while the session it came from still exists. The compressor is taken out
        // of the registry last, when the base fixture has finished its teardown, because stored
        // records are compressed with it.
        CloseCursor();
        MaintenanceFixture::TearDown();
        fWatchScope.reset();
        qmRegisterCompressor(cCompressType, nullptr, u"");
    }

    // ---- markers -------------------------------------------------------------------------------

    // A new marker: "qz", a kind letter and eight more lower-case letters, so that the full-text
    // filters keep it one token as it is.
    std::u16string NewMarker(const char16_t* aKind)
    {
        // aKind has to be a single letter, or the marker misses cMarkerLength. The letters come
        // from fRng, so a seed brings back the same markers, and eight of them give 26^8 choices,
        // enough for Search to expect one record per word.
        std::u16string marker = u"qz";
        marker += aKind;
        for (int i = 0; i < 8; ++i)
            marker += char16_t(u'a' + fRng() % 26);
        // Tasks write on threads of their own, and Watch reads the set there. Only the insertion
        // needs the lock.
        std::lock_guard hold(fLock);
        // Kept in both forms in which text may reach a file: 11 bytes as UTF-8 and 22 bytes as
        // UTF-16, the latter in the machine's byte order. The marker is registered before the
        // caller can write it, so its first write is already searched.
        fMarkers.insert(Utf16ToUtf8(marker));
        fMarkers.insert(std::string(reinterpret_cast<const char*>(marker.data()), marker.size() * 2));
        return marker;
    }
    // Every marker in aData, as 8-bit or as UTF-16 text.
    void Watch(const std::u16string& aPath, const void* aData, size_t aCount)
    {
        const char* bytes = static_cast<const char*>(aData);
        std::lock_guard hold(fLock);
        // One pass for 8-bit text and one for UTF-16. In the second a marker spans 22 bytes, and
        // its "z" stands two bytes after its "q".
        for (size_t width : {size_t(1), size_t(2)})
        {
            const size_t length = cMarkerLength * width;
            // The size test comes first because aCount - length would wrap around for a buffer
            // shorter than a marker. The last possible start is aCount - length: in 30 bytes of
            // 8-bit text that is offset 19.
            for (const char* at = bytes; aCount >= length && at <= bytes + aCount - length; ++at)
            {
                // Jumps to the next "q" among the starts that still leave room for a whole marker.
                // With 30 bytes, width 1 and at on the first byte, it looks at 30 - 11 - 0 + 1 =
                // 20 bytes, offsets 0 to 19.
                at = static_cast<const char*>(std::memchr(at, 'q', size_t(bytes + aCount - length - at) + 1));
                if (!at) break;
                // Drops most chance hits before a string is built and looked up. Enciphered data
                // holds a "q" about once in 256 bytes, so this matters for large buffers. The
                // access stays inside the buffer because a whole marker fits behind at.
                if (at[width] != 'z') continue;
                const std::string candidate(at, length);
                // Only registered markers count, so random bytes that happen to start with "qz"
                // are no leak. The set keeps one entry per file and marker, however often it was
                // written.
                if (fMarkers.count(candidate))
                    fLeaks.insert(Utf16ToUtf8(aPath) + " got \"" + Printable(candidate) + "\"");
            }
        }
    }
    static std::string Printable(const std::string& aMarker)
    {
        // Leaving out the zero bytes turns the UTF-16 form back into readable letters, since a
        // marker is plain ASCII.
        std::string text;
        for (char c : aMarker)
            if (c) text += c;
        return text;
    }
    // No write so far carried a marker, and no file of the folders holds one now (a file the engine
    // holds exclusively was watched while it was written).
    void ExpectNothingInClear(const char* aWhen)
    {
        // The stored files are searched besides the writes because Watch sees one buffer at a
        // time. A marker split over two writes shows up only when the file is read as a whole.
        for (const std::u16string folder : {u"/db/", u"/other/"})
            for (const FileInfo& info : fFs.ListDirectory(folder))
            {
                if (info.IsDirectory) continue;
                std::unique_ptr<File> file;
                try
                {
                    file = fFs.Open(folder + info.Name, FileAccess::Read, FileShare::Shared,
                                    FileDisposition::OpenExisting);
                }
                catch (const std::exception&)
                {
                    continue;
                }
                // The whole file goes into one buffer, so that markers across block borders are
                // found too. An empty file is skipped, as there is nothing to read.
                std::vector<char> data(file->Size());
                if (!data.empty()) file->ReadAt(0, data.data(), data.size());
                // The suffix tells a hit in a stored file from a hit during a write. Watch takes
                // fLock itself and the mutex isn't recursive, so this function locks only after
                // the loop.
                Watch(folder + info.Name + u" (as stored)", data.data(), data.size());
            }
        std::lock_guard hold(fLock);
        EXPECT_TRUE(fLeaks.empty()) << aWhen << ", seed " << fSeed << ": " << testing::PrintToString(fLeaks);
        // Emptied so that the next check reports what it finds itself and not the hits already
        // reported here.
        fLeaks.clear();
    }

    // ---- the table -----------------------------------------------------------------------------

    // id (ById), name (ByName), body (full-text index Text through the token index Words), a memo in a
    // BLOB file of its own and, when aSize, a number; enciphered unless aPlain.
    static TDictionaryPtr Dictionary(bool aSize, bool aPlain = false)
    {
        // Built anew on each call, because callers alter the result or need two at once, such as
        // source and target of a restructure. Only the cipher depends on aPlain, so the plain
        // table differs from the enciphered one in nothing else.
        TDictionaryPtr dict = NewDictionary();
        TqmFieldsDescriptor* fields = dict->FieldsDescriptor();
        fields->AddField(u"id", u"", qmtWord32, 0, 0, false);
        fields->AddField(u"name", u"", qmtNullString, 40, 0, false);
        fields->AddField(u"body", u"", qmtWideString, 120, 0, false);
        fields->AddField(u"note", u"", qmtBlobMemo, 0, 0, false);
        if (aSize) fields->AddField(u"size", u"", qmtInt32, 0, 0, false);
        // Set after the last field, so it counts the optional size too: 4 without it, 5 with it.
        fields->SetOriginalFieldCount(fields->FieldCount());
        auto* record = static_cast<TqmHeapRecordDescriptor*>(
            dict->AddRecordDescriptor(TqmHeapRecordDescriptor::StaticClass()));
        record->SetRecordEngine(u"VariableVersioned");
        // The plain table of the last test uses the same compressor, and its text is still found
        // in its table file. The compression alone therefore doesn't hide the markers from the
        // search.
        TqmBaseRecordCompressionDescriptor* compression = record->AddRecordCompressionDescriptor();
        compression->SetRecordCompressionEngine(u"Compressor");
        compression->SetCompressType(cCompressType);
        TqmBaseBlobDescriptor* blob = dict->AddBlobDescriptor(TqmHeapBlobDescriptor::StaticClass());
        blob->SetBlobEngine(u"sy3fPpxucqv");
        // A file of its own with the extension blb and 4 KB blocks. The tests on damage and on the
        // plain table find the memos by that name, and the first also relies on the block size.
        blob->SetFileNumber(dict->FilesDescriptor()->AddFile(u"blb", qmbs4k, u"BLOBs")->Number());
        if (!aPlain) dict->EncryptionEngine = qmBlowfishRC4EngineName;
        // Has no password of its own: NestedLines opens it with the parent's, and Renamed changes
        // the parent's through it. Its fields are number 0, the line, and 1, the text.
        TqmNestedTableDescriptor* lines = dict->TablesDescriptor()->AddTable(u"lines");
        lines->FieldsDescriptor()->AddField(u"line", u"", qmtInt32, 0, 0, false);
        lines->FieldsDescriptor()->AddField(u"text", u"", qmtNullString, 40, 0, false);
        lines->AddRecordDescriptor();
        TqmMainIndicesDescriptor* indices = dict->IndicesDescriptor();
        // The indexes are added before the full-text part because that part looks up ById and
        // Words by name.
        static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(u"ById", 0, idNone)->KeyDescriptor())->Add(fId);
        static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(u"ByName", 0, idAll)->KeyDescriptor())
            ->Add(fName);
        static_cast<TqmMainIndexTokenKeyDescriptor*>(
            indices->AddIndex(u"Words", 0, idAll, u"", TqmMainIndexTokenKeyDescriptor::StaticClass())
                ->KeyDescriptor())
            ->SetMaxTokenSize(cMaxToken);
        auto* ft = static_cast<TqmFulltextDescriptor*>(dict->CustomDescsDescriptor()->AddCustom(
            qmFulltextDescriptorName, TqmFulltextDescriptor::StaticClass()));
        TqmFulltextIndexDescriptor* index =
            ft->AddFulltextIndex(u"Text", nullptr, indices->GetIndexFromName(u"ById"));
        // Only the body is split into tokens. A marker from a name or a note is therefore never a
        // key in Words.
        index->AddFieldTokenExtractor(fBody, u"");
        index->AddTokenFilter(u"", TqmCategorySeparatorTokenFilterDescriptor::StaticClass());
        static_cast<TqmMainIndexTokenIndexDescriptor*>(
            index->AddTokenIndex(u"Main", TqmMainIndexTokenIndexDescriptor::StaticClass()))
            ->SetMainIndexNumber(indices->GetIndexFromName(u"Words"));
        // Bit arrays per token, with the tokens reversed too, in BLOBs of their own.
        auto* bits = static_cast<TqmBitArrayTokenIndexDescriptor*>(index->AddTokenIndex(u"Bits"));
        bits->SetMaxTokenSize(cMaxToken);
        bits->SetPerFieldIndex(true);
        bits->SetSegmentIndex(true);
        bits->AddIndex(0);
        bits->AddReverseIndex(0);
        return dict;
    }

    uint32_t OpenCursor(const std::u16string& aPassword)
    {
        // Opens whatever fTable names at the moment, so a step that gives the table another name
        // has to set fTable first. The engine's code is returned rather than checked, since many
        // callers expect a refusal.
        return OpenTableCursor(fCursor, fRecord, fTable, aPassword);
    }
    void CloseCursor() { CloseTableCursor(fCursor, fRecord); }

    // A record whose texts carry new markers; a long note runs over many blocks.
    TRec NewRec(bool aLongNote)
    {
        TRec rec;
        rec.Name = NewMarker(u"n");
        // ExpectReadsBack cuts the first marker out of this text by position: it starts after "one
        // " at 4 and ends at the next space. Another wording here has to be matched there.
        rec.Body = u"one " + NewMarker(u"b") + u" two " + NewMarker(u"w");
        const std::u16string note = NewMarker(u"m");
        // A long note has at least 20000 and at most about 60000 characters, well over one 4 KB
        // block. A short one aims at 0 to 199.
        const size_t length = aLongNote ? 20000 + fRng() % 40000 : fRng() % 200;
        rec.Note = note;
        // Grows by 12 characters a turn and stops at or just past the length: for 30 it goes 11,
        // 23, 35. For a length up to 11 the single marker stays as it is. Repeating the marker
        // puts one in every stretch of the note, so no part of it could be written in clear
        // unnoticed.
        while (rec.Note.size() < length)
            rec.Note += u" " + note;
        return rec;
    }
    void Put(int32_t aId, const TRec& aRec)
    {
        // Sets the four common fields and leaves the rest of the buffer as it was. Insert clears
        // the buffer before, while Changes calls this on a record just read, whose other fields
        // are to stay. The table itself changes only with the caller's insert or modify.
        fCursor->SetFieldByIndexAsVariant(fRecord, fId, Variant(aId));
        fCursor->SetFieldByIndexAsVariant(fRecord, fName, Variant(aRec.Name));
        fCursor->SetFieldByIndexAsVariant(fRecord, fBody, Variant(aRec.Body));
        PutMemo(fCursor, fRecord, fNote, aRec.Note);
    }
    void Insert(int32_t aId, bool aLongNote, TModel& aModel)
    {
        const TRec rec = NewRec(aLongNote);
        // Without this the new record would start from whatever the last read left in the buffer,
        // its memo reference included.
        fCursor->RecordBufferClear(fRecord);
        Put(aId, rec);
        ASSERT_EQ(fCursor->RecordInsert(qmltNoLock, fRecord), 0u) << Utf16ToUtf8(LastMessage());
        // Reached only after the insert succeeded, as the assertion above returns otherwise. The
        // model never gets a record the engine refused.
        aModel[aId] = rec;
    }
    bool Find(int32_t aId)
    {
        // Leaves the cursor on ById and the record in fRecord, which the callers then modify or
        // delete. A caller walking another index has to switch back.
        EXPECT_EQ(fCursor->SwitchToIndex(u"ById", -1, false), 0u);
        // A buffer apart from fRecord, which receives the record found. Only the id is set in it,
        // as ById has no other key field.
        PqmByteArray key = fCursor->RecordBufferAlloc();
        fCursor->RecordBufferClear(key);
        fCursor->SetFieldByIndexAsVariant(key, fId, Variant(aId));
        const uint32_t result = fCursor->RecordGetForKey(1, 0, false, key, fRecord, true, true);
        fCursor->RecordBufferFree(key);
        return result == 0;
    }
    // Inserts, changes and deletes into aModel.
    void Changes(int aInserts, bool aLongNotes, TModel& aModel)
    {
        for (int i = 0; i < aInserts; ++i)
        {
            // Ids only go up and aren't given out again after a delete or a rollback, so a record
            // that wrongly came back can't pass for a newer one. With long notes asked for, every
            // other insert has one: of four, the first and the third.
            Insert(fNextId++, aLongNotes && i % 2 == 0, aModel);
            if (HasFatalFailure()) return;
        }
        for (int i = 0; i < 2 && !aModel.empty(); ++i)
        {
            // A random step through the ordered map picks the record, so a seed repeats the
            // choice. Both turns may hit the same record.
            const int32_t id = std::next(aModel.begin(), long(fRng() % aModel.size()))->first;
            ASSERT_TRUE(Find(id));
            bool isNull = false;
            int64_t old = 0;
            // Reads the memo's number straight from the record, not its text; BlobDelete needs the
            // number.
            fCursor->TableDescriptor()->FieldsDescriptor()->GetRecordField(fNote, fRecord, isNull, &old);
            if (!isNull)
            {
                // Done before Put overwrites the field, because the number of the old memo would
                // be gone afterwards.
                ASSERT_EQ(fCursor->BlobDelete(fNote, old), 0u) << Utf16ToUtf8(LastMessage());
            }
            TRec rec = NewRec(false);
            Put(id, rec);
            ASSERT_EQ(fCursor->RecordModify(fRecord, false), 0u) << Utf16ToUtf8(LastMessage());
            aModel[id] = rec;
        }
        // Keeps the table from running empty. The first batch of Run inserts five records, changes
        // up to two and deletes one, which leaves four.
        if (aModel.size() > 3)
        {
            const int32_t id = std::next(aModel.begin(), long(fRng() % aModel.size()))->first;
            ASSERT_TRUE(Find(id));
            ASSERT_EQ(fCursor->RecordDelete(fRecord), 0u) << Utf16ToUtf8(LastMessage());
            aModel.erase(id);
        }
    }
    // A batch of changes in one fail-safe transaction, committed.
    void Batch(int aInserts, bool aLongNotes)
    {
        // Changes works on fModel itself here, which is right only when the commit is bound to
        // succeed. A step that may lose its transaction hands Changes or Insert a copy instead.
        ASSERT_EQ(fDb->TransactionStart(true, false), 0u);
        Changes(aInserts, aLongNotes, fModel);
        if (HasFatalFailure()) return;
        ASSERT_EQ(fDb->TransactionCommit(), 0u) << Utf16ToUtf8(LastMessage());
    }

    // The table read through aIndex: every record by id.
    TModel ReadBack(const std::u16string& aIndex)
    {
        TModel found;
        EXPECT_EQ(fCursor->SwitchToIndex(aIndex, -1, false), 0u) << Utf16ToUtf8(aIndex);
        fCursor->SetToBegin();
        // An error ends the loop just as the end of the table does. The caller's comparison with
        // the model then shows the missing records.
        while (fCursor->RecordGetNext(qmltNoLock, fRecord) == 0)
        {
            TRec rec;
            rec.Name = fCursor->GetFieldByIndexAsVariant(fRecord, fName).AsString();
            rec.Body = fCursor->GetFieldByIndexAsVariant(fRecord, fBody).AsString();
            const std::u16string note = BlobText(fCursor, fRecord, fNote);
            // A null memo and an empty one count as the same, to match TRec.
            rec.Note = note == u"<null>" ? u"" : note;
            const auto id = int32_t(fCursor->GetFieldByIndexAsVariant(fRecord, fId).AsInt64());
            // An index that leads to a record twice would go unnoticed in a map, so a second
            // insertion of an id is reported here.
            EXPECT_TRUE(found.emplace(id, rec).second)
                << "id " << id << " twice through " << Utf16ToUtf8(aIndex);
        }
        return found;
    }
    // The records whose body holds aWord, through the full-text token index.
    std::set<int32_t> Search(const std::u16string& aWord)
    {
        std::set<int32_t> ids;
        EXPECT_EQ(fCursor->SwitchToIndex(u"Words", -1, false), 0u);
        // For tokens of up to 16 characters the buffer has 2 + 2 * 16 + 4 = 38 bytes.
        std::vector<uint8_t> key = TokenSearchKey(aWord, 2 + 2 * size_t(cMaxToken) + 4);
        // The same key is the lower and the upper bound, both included, so the range holds the
        // records of this one token.
        EXPECT_EQ(fCursor->RangeSet(1, 0, true, key.data(), true, 1, 0, true, key.data(), true), 0u);
        EXPECT_EQ(fCursor->SetToBegin(), 0u);
        while (fCursor->RecordGetNext(qmltNoLock, fRecord) == 0)
            ids.insert(int32_t(fCursor->GetFieldByIndexAsVariant(fRecord, fId).AsInt64()));
        // The range belongs to the cursor, and left in place it would narrow a later walk through
        // it.
        EXPECT_EQ(fCursor->RangeReset(), 0u);
        return ids;
    }

    // Closed and opened again from its files: the password opens what the model holds through every
    // index; an empty or a wrong password opens nothing, with the engine's code and message.
    void ExpectReadsBack(const char* aWhen, const std::u16string& aPassword = cPassword)
    {
        SCOPED_TRACE(aWhen);
        CloseCursor();
        // Closing the cursor alone may leave the table open in the session. This drops it, so that
        // the next open has to derive the key from what the files hold.
        ASSERT_EQ(fSession->CloseInactiveTables(), 0u);
        // No password, the right one in other letter case, and an unrelated one. The second shows
        // that case counts.
        for (const std::u16string& wrong :
             {std::u16string(), std::u16string(u"vault-key"), std::u16string(u"x")})
        {
            // Clears what an earlier failure left behind, so the message checked below belongs to
            // this refusal.
            EqmBaseException::qmSetMessage(0, u"");
            EXPECT_EQ(OpenCursor(wrong), cInvalidPassword) << "'" << Utf16ToUtf8(wrong) << "'";
            EXPECT_EQ(fCursor, nullptr);
            // The refusal carries no message of another error: a client shows the code's own text.
            const std::u16string message = LastMessage();
            EXPECT_TRUE(message.empty() || message == u"Invalid password given.") << Utf16ToUtf8(message);
            TDictionaryPtr dict = NewDictionary();
            // The operations on the closed table have to ask for the password as well. If emptying
            // went through by mistake, the comparison with the model further down would show it.
            EXPECT_EQ(fDb->TableGetDictionary(fTable, wrong, dict.get()), cInvalidPassword);
            EXPECT_EQ(fDb->TableEmpty(fTable, wrong), cInvalidPassword);
            TqmAbstractTaskInfo* task = nullptr;
            EXPECT_EQ(fDb->TablePack(fTable, wrong, task), cInvalidPassword);
            EXPECT_EQ(task, nullptr);
        }
        CloseCursor();
        ASSERT_EQ(OpenCursor(aPassword), 0u) << Utf16ToUtf8(LastMessage());
        EXPECT_EQ(ReadBack(u"ById"), fModel) << "seed " << fSeed;
        EXPECT_EQ(ReadBack(u"ByName"), fModel) << "seed " << fSeed;
        for (const auto& [id, rec] : fModel)
        {
            // For "one qzbabcdefgh two ..." the next space from position 4 is at 15, so 15 - 4 =
            // 11 characters are taken: the whole marker.
            const std::u16string word = rec.Body.substr(4, rec.Body.find(u' ', 4) - 4);
            // A marker occurs in one record only, so the answer has to be exactly this id. An old
            // index entry left by a change or a delete would show up as an extra one.
            EXPECT_EQ(Search(word), std::set<int32_t>{id}) << Utf16ToUtf8(word);
        }
        ASSERT_EQ(fCursor->SwitchToIndex(u"ById", -1, false), 0u);
        uint32_t count = 0;
        EXPECT_EQ(fCursor->GetRecordCount(count, false), 0u);
        EXPECT_EQ(count, fModel.size());
    }

    void Maintain(const char* aWhat, const std::function<uint32_t(TqmAbstractTaskInfo*&)>& aStart)
    {
        // Runs one maintenance task from start to end, with the fixture's cursor off the table. It
        // opens the table again under cPassword, so the table must have that password when the
        // task is done.
        CloseCursor();
        TqmAbstractTaskInfo* task = nullptr;
        ASSERT_EQ(aStart(task), 0u) << aWhat << ": " << Utf16ToUtf8(LastMessage());
        // A task can start well and fail later, so the start code and the final status are checked
        // apart. The status is a copy and is still good after the task is freed.
        const TqmTaskStatus status = WaitForTask(task);
        qmFree(task);
        ASSERT_EQ(status.tsErrorCode, 0u) << aWhat << ": " << Utf16ToUtf8(status.tsErrorMessage);
        ASSERT_EQ(OpenCursor(cPassword), 0u) << aWhat << ": " << Utf16ToUtf8(LastMessage());
    }
    void Restructure(bool aSize)
    {
        TDictionaryPtr target = Dictionary(aSize);
        // Has to describe the table as it is now, which fSizeField remembers. The mapper is
        // declared after both dictionaries and so is freed before them.
        TDictionaryPtr source = Dictionary(fSizeField);
        auto* mapper = qmNew<TqmTableMapperDescriptor>();
        TFreeAtEnd<TqmTableMapperDescriptor> freeMapper{mapper};
        mapper->MapAllTablesAndFieldsByName(source.get(), target.get(), dlaFail);
        Maintain("restructure", [&](TqmAbstractTaskInfo*& aTask)
                 { return fDb->TableRestructure(fTable, cPassword, target.get(), mapper, false, aTask); });
        fSizeField = aSize;
    }

  public:
    // ---- the cases -----------------------------------------------------------------------------

    void Inserts() { Batch(12, false); }
    void LongMemos() { Batch(4, true); }
    void RolledBack()
    {
        ASSERT_EQ(fDb->TransactionStart(true, false), 0u);
        // The inserts go into a copy that is thrown away, so fModel still describes the table
        // after the rollback. Their texts stay registered as markers, and whatever was written
        // before the rollback is searched.
        TModel lost = fModel;
        for (int i = 0; i < 5; ++i)
            Insert(fNextId++, i == 0, lost);
        ASSERT_EQ(fDb->TransactionRollback(), 0u) << Utf16ToUtf8(LastMessage());
    }
    void Pack()
    {
        // Changes and deletes some records first, so the pack meets a table with gaps and long
        // memos.
        Batch(8, true);
        Maintain("pack",
                 [&](TqmAbstractTaskInfo*& aTask) { return fDb->TablePack(fTable, cPassword, aTask); });
    }
    void AddAndDropField()
    {
        Restructure(true);
        // Writes records while the table has its fifth field, so dropping it converts both older
        // and newer ones.
        Batch(3, false);
        Restructure(false);
    }
    void RebuildIndexes()
    {
        for (const char16_t* index : {u"ByName", u"ById"})
            Maintain("index rebuild", [&](TqmAbstractTaskInfo*& aTask)
                     { return fDb->TableRebuildIndex(fTable, cPassword, index, -1, aTask); });
    }
    void ChangePasswordCommitted()
    {
        ASSERT_EQ(fDb->TransactionStart(true, false), 0u);
        // Password and record change in one transaction and have to become valid together; the
        // check below opens the table with the new key and expects the new record.
        ASSERT_EQ(fCursor->ChangePassword(u"Other-Key"), 0u) << Utf16ToUtf8(LastMessage());
        Insert(fNextId++, true, fModel);
        ASSERT_EQ(fDb->TransactionCommit(), 0u) << Utf16ToUtf8(LastMessage());
        ExpectReadsBack("under the new password", u"Other-Key");
        CloseCursor();
        // Run and the next checks use cPassword, so the table goes back to it. The cursor is
        // closed before because this call works on the table by name.
        ASSERT_EQ(fDb->TableChangePassword(fTable, u"Other-Key", cPassword), 0u)
            << Utf16ToUtf8(LastMessage());
        ASSERT_EQ(OpenCursor(cPassword), 0u) << Utf16ToUtf8(LastMessage());
    }
    void ChangePasswordRolledBack()
    {
        ASSERT_EQ(fDb->TransactionStart(true, false), 0u);
        ASSERT_EQ(fCursor->ChangePassword(u"Other-Key"), 0u) << Utf16ToUtf8(LastMessage());
        TModel lost = fModel;
        Insert(fNextId++, true, lost);
        ASSERT_EQ(fDb->TransactionRollback(), 0u) << Utf16ToUtf8(LastMessage());
        CloseCursor();
        // Makes the next open read the key from the files. A table still held in memory could
        // answer for a password that the files don't have.
        ASSERT_EQ(fSession->CloseInactiveTables(), 0u);
        EXPECT_EQ(OpenCursor(u"Other-Key"), cInvalidPassword);
        ASSERT_EQ(OpenCursor(cPassword), 0u) << Utf16ToUtf8(LastMessage());
    }
    // A field added in place: the old records read it as null.
    void FieldAddedInPlace()
    {
        CloseCursor();
        TDictionaryPtr more = Dictionary(true);
        EXPECT_EQ(fDb->TableAddField(fTable, u"wrong", more->FieldsDescriptor()->FieldDescriptor(fSize)),
                  cInvalidPassword);
        // Only the added field's descriptor is taken from the larger dictionary. The attempt with
        // a wrong password comes first, and this one succeeds only if that left the table without
        // the field.
        ASSERT_EQ(fDb->TableAddField(fTable, cPassword, more->FieldsDescriptor()->FieldDescriptor(fSize)), 0u)
            << Utf16ToUtf8(LastMessage());
        fSizeField = true;
        ASSERT_EQ(OpenCursor(cPassword), 0u) << Utf16ToUtf8(LastMessage());
        EXPECT_TRUE(fCursor->GetFieldByIndexAsVariant(fRecord, fSize).IsNull());
        Batch(3, true);
    }
    // Renamed, the table keeps its files' cipher and its password. A nested cursor changes the
    // password of the whole table.
    void Renamed()
    {
        TqmAbstractCursor* lines = nullptr;
        ASSERT_EQ(fDb->CursorOpen(lines, fTable + u":lines", cPassword, omReadWrite, smShared, 20000, false),
                  0u);
        ASSERT_EQ(lines->ChangePassword(u"Nested-Key"), 0u) << Utf16ToUtf8(LastMessage());
        qmFree(lines);
        CloseCursor();
        ASSERT_EQ(fSession->CloseInactiveTables(), 0u);
        // Shows that the nested cursor's change reached the parent: the old password no longer
        // opens it.
        EXPECT_EQ(OpenCursor(cPassword), cInvalidPassword);
        ASSERT_EQ(fDb->TableChangePassword(fTable, u"Nested-Key", cPassword), 0u)
            << Utf16ToUtf8(LastMessage());
        CloseCursor();
        ASSERT_EQ(fSession->CloseInactiveTables(), 0u);
        const std::u16string renamed = fTable + u"r";
        ASSERT_EQ(fDb->TableRename(fTable, renamed, cPassword), 0u) << Utf16ToUtf8(LastMessage());
        // The later helpers open the table by fTable, so it has to follow the new name at once.
        fTable = renamed;
        ASSERT_EQ(OpenCursor(cPassword), 0u) << Utf16ToUtf8(LastMessage());
    }
    // A named stream of the table, small and over many blocks, reads back under the password only.
    void NamedStreams()
    {
        std::map<std::u16string, std::string> streams;
        for (const char16_t* name : {u"small", u"large"})
        {
            const std::string marker = Utf16ToUtf8(NewMarker(u"s"));
            std::string text = marker;
            // Grows by 12 characters a turn: the small stream stops at 59 and the large one at
            // 30011, which is more than seven blocks of 4 KB.
            while (text.size() < (name[0] == u'l' ? 30000u : 50u))
                text += " " + marker;
            TqmMemoryStream stream;
            stream.WriteBuffer(text.data(), text.size());
            // Writing left the position at the end, and the table reads the stream from where it
            // stands.
            stream.SetPosition(0);
            ASSERT_EQ(fCursor->TableStreamWrite(name, stream), 0u) << Utf16ToUtf8(LastMessage());
            streams[name] = text;
        }
        // The streams are read through a new opening, so they come from the files and not from
        // what the cursor wrote.
        CloseCursor();
        ASSERT_EQ(fSession->CloseInactiveTables(), 0u);
        ASSERT_EQ(OpenCursor(cPassword), 0u);
        for (const auto& [name, text] : streams)
        {
            TqmMemoryStream stream;
            ASSERT_EQ(fCursor->TableStreamRead(name, stream), 0u) << Utf16ToUtf8(LastMessage());
            EXPECT_EQ(std::string(static_cast<const char*>(stream.Memory()), size_t(stream.Size())), text);
        }
    }
    // The password taken away leaves the table enciphered under the default key: any key opens it,
    // and what is written then stays enciphered; a new password closes it again.
    void PasswordTakenAway()
    {
        CloseCursor();
        ASSERT_EQ(fDb->TableChangePassword(fTable, cPassword, u""), 0u) << Utf16ToUtf8(LastMessage());
        ASSERT_EQ(fSession->CloseInactiveTables(), 0u);
        for (const char16_t* key : {u"", u"anything"})
        {
            ASSERT_EQ(OpenCursor(key), 0u) << Utf16ToUtf8(LastMessage());
            EXPECT_EQ(ReadBack(u"ById"), fModel);
        }
        // Text written while no password is set has to be enciphered as well. Its markers are
        // searched for like all others.
        Batch(4, true);
        CloseCursor();
        ASSERT_EQ(fSession->CloseInactiveTables(), 0u);
        ASSERT_EQ(fDb->TableChangePassword(fTable, u"", cPassword), 0u) << Utf16ToUtf8(LastMessage());
        ASSERT_EQ(OpenCursor(cPassword), 0u);
    }
    // The power goes while a commit writes the table, after its journal was synced, and a harsh cut
    // keeps some of the unsynced pages: the next process finds the commit whole or undoes it with the
    // before-images the journal kept. With aNewPassword the commit changes the password too: the
    // table then opens with the old one and the old records, or with the new one and the new records.
    void CutWhileCommitting(const std::u16string& aNewPassword)
    {
        bool journalSynced = false;
        // The file ending in .n$2 is the journal. The predicate only notes its sync and then cuts
        // at the first sync of another file, when the before-images are stored but the table's own
        // pages are not.
        fCutAtSync = [&journalSynced](const std::u16string& aPath)
        {
            if (aPath.ends_with(u".n$2")) journalSynced = true;
            return journalSynced && !aPath.ends_with(u".n$2");
        };
        fCutSeed = 1 + fRng() % 1000;
        // Collects the changes apart from fModel, because until the table is read again either of
        // the two may be what it holds.
        TModel after = fModel;
        ASSERT_EQ(fDb->TransactionStart(true, false), 0u);
        if (!aNewPassword.empty())
        {
            ASSERT_EQ(fCursor->ChangePassword(aNewPassword), 0u) << Utf16ToUtf8(LastMessage());
        }
        Changes(6, true, after);
        if (HasFatalFailure()) return;
        EXPECT_NE(fDb->TransactionCommit(), 0u) << "the power went";
        // The hook empties the function when it cuts. If it is still set, the commit failed for
        // another reason and the case proves nothing.
        EXPECT_FALSE(fCutAtSync) << "no cut";
        fCutAtSync = nullptr;
        NextProcess();
        bool changed = false;
        // A refusal of the old password is how this step learns that the commit came through. The
        // new password must then open the table.
        if (!aNewPassword.empty() && OpenCursor(cPassword) == cInvalidPassword)
        {
            changed = true;
            ASSERT_EQ(OpenCursor(aNewPassword), 0u) << Utf16ToUtf8(LastMessage());
        }
        else
        {
            ASSERT_EQ(OpenCursor(cPassword), 0u) << Utf16ToUtf8(LastMessage());
        }
        const TModel found = ReadBack(u"ById");
        // Records and password have to go together. New records under the old password, or old
        // ones under the new, fall into the branch below or fail there, because a commit counts
        // only as a whole.
        if (found == after && (changed || aNewPassword.empty()))
            fModel = after;
        else
            EXPECT_EQ(found, fModel) << "neither the commit whole nor none of it";
        if (!changed) return;
        CloseCursor();
        // Brings the table back to the password that Run expects.
        ASSERT_EQ(fDb->TableChangePassword(fTable, aNewPassword, cPassword), 0u)
            << Utf16ToUtf8(LastMessage());
        ASSERT_EQ(OpenCursor(cPassword), 0u);
    }
    void PowerCut() { CutWhileCommitting(u""); }
    // The process died with the power: its objects go (their calls to the disk fail), and a new
    // engine opens the folder.
    void NextProcess()
    {
        // The pointers are dropped and not closed, since closing would write to a disk that no
        // longer answers.
        fCursor = nullptr;
        fRecord = nullptr;
        fDb = nullptr;
        try
        {
            // Ending the session can throw for the same reason. The handler then clears the
            // pointer so that nobody uses the half-ended object.
            qmFreeAndNil(fSession);
        }
        catch (...)
        {
            fSession = nullptr;
        }
        // The old engine has to be gone before the disk answers again, or it could still write
        // into the files that the new one is to recover.
        StopFolderEngine(fEngine);
        fFs.Revive();
        fEngine = NewEngine();
        // Session and database are new objects, so pointers to databases of the old session are
        // void after this call.
        fSession = OpenSession(u"again", 20000);
        fDb = OpenDatabase(fSession, u"/db/");
    }
    // The power goes at one of the first syncs of a pack: the next process finds the table as it
    // was, under its password.
    void PowerCutInAPack()
    {
        // Comes before the hook is set, so its own syncs don't count towards the cut.
        Batch(6, true);
        CloseCursor();
        // The count is shared because the function object may be copied, and a copy with a count
        // of its own would start afresh. With 3 the calls give 2, 1 and 0, and the third sync
        // cuts.
        auto syncs = std::make_shared<int>(1 + int(fRng() % 8));
        fCutSeed = 1 + fRng() % 1000;
        fCutAtSync = [syncs](const std::u16string&) { return --*syncs == 0; };
        TqmAbstractTaskInfo* task = nullptr;
        const uint32_t started = fDb->TablePack(fTable, cPassword, task);
        if (started == 0)
        {
            // The status is not looked at: depending on where the cut fell, the pack may fail or
            // already be done.
            WaitForTask(task);
            qmFree(task);
        }
        bool cut;
        {
            // A pack with fewer syncs than the count leaves the hook set. It has to be taken away
            // then, or a later sync would cut the power. No new process is needed in that case.
            std::lock_guard hold(fCutLock);
            cut = !fCutAtSync;
            fCutAtSync = nullptr;
        }
        if (cut) NextProcess();
        ASSERT_EQ(OpenCursor(cPassword), 0u) << Utf16ToUtf8(LastMessage());
    }
    void PowerCutInAPasswordChange() { CutWhileCommitting(u"Cut-Key"); }
    // A backup in another folder holds the records under the table's password.
    void Backup()
    {
        Batch(4, true);
        // The folder has to exist before a database is opened on it. ExpectNothingInClear searches
        // it as well, so the text of the copy is covered.
        fFs.CreateDirectory(u"/other/");
        TqmServerDatabase* other = OpenDatabase(fSession, u"/other/");
        Maintain("backup", [&](TqmAbstractTaskInfo*& aTask)
                 { return fDb->TableBackup(fTable, cPassword, other, aTask); });
        TqmAbstractCursor* copy = nullptr;
        EXPECT_EQ(other->CursorOpen(copy, fTable, u"wrong", omReadOnly, smShared, 20000, false),
                  cInvalidPassword);
        qmFreeAndNil(copy);
        ASSERT_EQ(other->CursorOpen(copy, fTable, cPassword, omReadOnly, smShared, 20000, false), 0u)
            << Utf16ToUtf8(LastMessage());
        uint32_t count = 0;
        EXPECT_EQ(copy->GetRecordCount(count, false), 0u);
        // Only the number of records is compared here; the table itself is read in full by the
        // checks after the step.
        EXPECT_EQ(count, fModel.size());
        qmFree(copy);
    }

    // Lines of the nested table carry markers too; they read back through the parent's password only.
    void NestedLines()
    {
        std::vector<std::u16string> texts;
        TqmAbstractCursor* lines = nullptr;
        ASSERT_EQ(fDb->CursorOpen(lines, fTable + u":lines", cPassword, omReadWrite, smShared, 20000, false),
                  0u)
            << Utf16ToUtf8(LastMessage());
        // The nested records have another layout, so fRecord, which was allocated for the parent,
        // can't be used for them.
        PqmByteArray record = lines->RecordBufferAlloc();
        ASSERT_EQ(fDb->TransactionStart(true, false), 0u);
        for (int32_t i = 0; i < 20; ++i)
        {
            texts.push_back(NewMarker(u"l"));
            lines->RecordBufferClear(record);
            lines->SetFieldByIndexAsVariant(record, 0, Variant(i));
            lines->SetFieldByIndexAsVariant(record, 1, Variant(texts.back()));
            ASSERT_EQ(lines->RecordInsert(qmltNoLock, record), 0u) << Utf16ToUtf8(LastMessage());
        }
        ASSERT_EQ(fDb->TransactionCommit(), 0u);
        lines->RecordBufferFree(record);
        qmFreeAndNil(lines);
        CloseCursor();
        ASSERT_EQ(fSession->CloseInactiveTables(), 0u);
        EXPECT_EQ(fDb->CursorOpen(lines, fTable + u":lines", u"wrong", omReadOnly, smShared, 20000, false),
                  cInvalidPassword);
        EXPECT_EQ(lines, nullptr);
        ASSERT_EQ(fDb->CursorOpen(lines, fTable + u":lines", cPassword, omReadOnly, smShared, 20000, false),
                  0u)
            << Utf16ToUtf8(LastMessage());
        record = lines->RecordBufferAlloc();
        std::vector<std::u16string> found;
        lines->SetToBegin();
        while (lines->RecordGetNext(qmltNoLock, record) == 0)
            found.push_back(lines->GetFieldByIndexAsVariant(record, 1).AsString());
        lines->RecordBufferFree(record);
        qmFree(lines);
        // Compares as lists, so the lines also have to come back in the order in which they were
        // inserted.
        EXPECT_EQ(found, texts);
        ASSERT_EQ(OpenCursor(cPassword), 0u);
    }
    // An index added and one dropped are built under the cipher.
    void AddAndDropIndex()
    {
        CloseCursor();
        TDictionaryPtr wanted = Dictionary(fSizeField);
        // The dictionary only lends the index its description. It is made with fSizeField so that
        // it has the same fields as the table.
        TqmIndexDescriptor* index = wanted->IndicesDescriptor()->AddIndex(u"ByBody", 0, idAll);
        static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor())->Add(fBody);
        ASSERT_EQ(fDb->TableAddIndex(fTable, cPassword, index, false), 0u) << Utf16ToUtf8(LastMessage());
        ASSERT_EQ(OpenCursor(cPassword), 0u);
        EXPECT_EQ(ReadBack(u"ByBody"), fModel);
        // Lets inserts, changes and deletes maintain the new index too before it is dropped again.
        Batch(3, false);
        CloseCursor();
        EXPECT_EQ(fDb->TableDropIndex(fTable, u"wrong", u"ByBody", -1), cInvalidPassword);
        ASSERT_EQ(fDb->TableDropIndex(fTable, cPassword, u"ByBody", -1), 0u) << Utf16ToUtf8(LastMessage());
        ASSERT_EQ(OpenCursor(cPassword), 0u);
    }
    // The records recovered from the table's blocks go into a new table under the same password.
    void Recover()
    {
        CloseCursor();
        TqmAbstractTaskInfo* task = nullptr;
        EXPECT_EQ(fDb->TableRecover(fTable, u"wrong", task), cInvalidPassword);
        EXPECT_EQ(task, nullptr);
        Maintain("recover",
                 [&](TqmAbstractTaskInfo*& aTask) { return fDb->TableRecover(fTable, cPassword, aTask); });
        // Maintain has opened the old table again. The recovered one is a table next to it, and
        // from here on the fixture works with that one.
        CloseCursor();
        fTable += u"_Recovered";
        ASSERT_EQ(OpenCursor(cPassword), 0u) << Utf16ToUtf8(LastMessage());
    }
    // Emptied, the table takes new records under its password.
    void Empty()
    {
        CloseCursor();
        EXPECT_EQ(fDb->TableEmpty(fTable, u"wrong"), cInvalidPassword);
        ASSERT_EQ(fDb->TableEmpty(fTable, cPassword), 0u) << Utf16ToUtf8(LastMessage());
        // Cleared only once the table was emptied. Ids go on from fNextId, so an old record that
        // survived would show up under an id missing in the model.
        fModel.clear();
        ASSERT_EQ(OpenCursor(cPassword), 0u);
        Batch(6, true);
    }

  protected:
    struct TCase
    {
        const char* Name;
        void (EncipheredFilesTest::*Step)();
    };

    void Run(const TCase& aCase, uint32_t aSeed)
    {
        // One fixture serves all cases, so the state of the last one is reset here. The markers
        // stay registered, and the files of earlier cases are searched again with them.
        fSeed = aSeed;
        fRng.seed(aSeed);
        fModel.clear();
        fSizeField = false;
        fNextId = 1;
        TDictionaryPtr dict = Dictionary(false);
        ASSERT_EQ(fDb->TableBuild(false, fTable, cPassword, dict.get(), tsPersistent, false), 0u)
            << Utf16ToUtf8(LastMessage());
        ASSERT_EQ(OpenCursor(cPassword), 0u) << Utf16ToUtf8(LastMessage());
        Batch(5, false);
        if (HasFatalFailure()) return;
        (this->*aCase.Step)();
        if (HasFatalFailure()) return;
        // Stands before the reopening, so that a hit is charged to the step and not to the reading
        // after it.
        ExpectNothingInClear("after the step");
        ExpectReadsBack("after the step");
        if (HasFatalFailure()) return;
        // The table goes on taking changes afterwards.
        Batch(3, true);
        if (HasFatalFailure()) return;
        ExpectReadsBack("after more changes");
        ExpectNothingInClear("at the end");
        CloseCursor();
    }

    ZeroRunCompressor fCompressor;
    // Declared before the scope that makes it the default file system, so it is destroyed after
    // that scope.
    std::unique_ptr<TWatchedFileSystem> fWatched;
    std::unique_ptr<ScopedDefaultFileSystem> fWatchScope;
    // Decides at each sync whether the power goes there; a pack's task syncs on its own thread.
    std::mutex fCutLock;
    // Empty means that no cut is planned. It gets the path and returns true where the power is to
    // go.
    std::function<bool(const std::u16string&)> fCutAtSync;
    uint64_t fCutSeed = 0;
    // Guards the two sets below, which are used by the test and by the threads of tasks.
    std::mutex fLock;
    std::set<std::string> fMarkers;
    std::set<std::string> fLeaks;
    std::u16string fTable;
    uint32_t fSeed = 0;
    std::mt19937 fRng;
    // The records the table should hold at the moment, by id. A step changes it only for what the
    // table really took over.
    TModel fModel;
    bool fSizeField = false;
    int32_t fNextId = 1;
    TqmAbstractCursor* fCursor = nullptr;
    PqmByteArray fRecord = nullptr;
};

TEST_F(EncipheredFilesTest, EveryPathWritesCipherOnlyAndReadsBackWithThePassword)
{
    const TCase cases[] = {
        {"inserts, changes and deletes", &EncipheredFilesTest::Inserts},
        {"memos over many blocks", &EncipheredFilesTest::LongMemos},
        {"a transaction rolled back", &EncipheredFilesTest::RolledBack},
        {"pack", &EncipheredFilesTest::Pack},
        {"restructure adding and dropping a field", &EncipheredFilesTest::AddAndDropField},
        {"index rebuilds", &EncipheredFilesTest::RebuildIndexes},
        {"password change committed", &EncipheredFilesTest::ChangePasswordCommitted},
        {"password change rolled back", &EncipheredFilesTest::ChangePasswordRolledBack},
        {"password taken away", &EncipheredFilesTest::PasswordTakenAway},
        {"field added in place", &EncipheredFilesTest::FieldAddedInPlace},
        {"renamed", &EncipheredFilesTest::Renamed},
        {"named streams", &EncipheredFilesTest::NamedStreams},
        {"power cut while writing a commit", &EncipheredFilesTest::PowerCut},
        {"power cut while writing a password change", &EncipheredFilesTest::PowerCutInAPasswordChange},
        {"power cut in a pack", &EncipheredFilesTest::PowerCutInAPack},
        {"backup", &EncipheredFilesTest::Backup},
        {"nested table", &EncipheredFilesTest::NestedLines},
        {"index added and dropped", &EncipheredFilesTest::AddAndDropIndex},
        {"recover", &EncipheredFilesTest::Recover},
        {"emptied", &EncipheredFilesTest::Empty},
    };
    ASSERT_EQ(qmBdeErrorText(int32_t(cInvalidPassword)), u"Invalid password given.");
    const uint32_t seed = TestSeed(20261217);
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(cases[i].Name);
        // A table for each case, so the leavings of one can't disturb the next. The seed moves
        // along with the number, and its value in a message is enough to repeat that case.
        fTable = u"vault" + IntToStr(int64_t(i));
        Run(cases[i], seed + uint32_t(i));
        // Run leaves early when an assertion fails, and then the cursor is still open.
        CloseCursor();
        if (HasFatalFailure()) return;
    }
}

// One byte changed in any enciphered block of the table's files, or in its key header: opening and
// reading refuse with the engine's code (a damaged block, or no password that unlocks the table), or
// read what was written; never a crash nor a record that was not written.
TEST_F(EncipheredFilesTest, ADamagedBlockIsRefusedNeverReadAsRecords)
{
    fRng.seed(TestSeed(11));
    fTable = u"vault";
    TDictionaryPtr dict = Dictionary(false);
    ASSERT_EQ(fDb->TableBuild(false, fTable, cPassword, dict.get(), tsPersistent, false), 0u);
    ASSERT_EQ(OpenCursor(cPassword), 0u);
    Batch(10, true);
    CloseCursor();
    ASSERT_EQ(fSession->CloseInactiveTables(), 0u);
    // A damaged block, a table no password unlocks, a BLOB whose segments are damaged.
    const std::set<uint32_t> refusals = {8962u, cInvalidPassword, 11896u};
    for (const std::u16string name : {u"/db/vault.qm1", u"/db/vault.blb"})
    {
        // The untouched image is the start for each damage and is written back after it, so no two
        // damages add up.
        std::vector<uint8_t> good;
        {
            auto file = fFs.Open(name, FileAccess::Read, FileShare::Shared, FileDisposition::OpenExisting);
            good.resize(file->Size());
            file->ReadAt(0, good.data(), good.size());
        }
        // Block 0 and a dozen others.
        std::set<size_t> offsets = {100};
        // Picks blocks from 1 to the last. A file of 40960 bytes has 10 blocks; the remainder by 9
        // gives 0 to 8, so the offsets run from 4196 to 36964. Doubles fall together in the set,
        // and the file needs at least two blocks, or the remainder would divide by zero.
        for (int i = 0; i < 12; ++i)
            offsets.insert(100 + 4096 * (1 + fRng() % (good.size() / 4096 - 1)));
        for (const size_t offset : offsets)
        {
            SCOPED_TRACE(Utf16ToUtf8(name) + " at " + std::to_string(offset));
            std::vector<uint8_t> bad = good;
            // Flipping bits with a value other than zero changes the byte whatever it was, so the
            // damage can't turn out to be none.
            bad[offset] ^= 0x5A;
            // Block 0 is stored plain: its key header lies just below the usable end.
            if (offset == 100) bad[4092 - 49 + 30] ^= 0x5A;
            {
                auto file =
                    fFs.Open(name, FileAccess::Write, FileShare::Shared, FileDisposition::OpenExisting);
                file->WriteAt(0, bad.data(), bad.size());
            }
            // Depending on the block, the damage shows at opening, while walking an index, at the
            // memo, or not at all when nothing read it. The branches below accept each of these,
            // but a record that comes back has to be a written one.
            const uint32_t opened = OpenCursor(cPassword);
            if (opened != 0)
                EXPECT_TRUE(refusals.count(opened)) << opened << ": " << Utf16ToUtf8(LastMessage());
            else
                for (const std::u16string index : {u"ById", u"ByName"})
                {
                    ASSERT_EQ(fCursor->SwitchToIndex(index, -1, false), 0u);
                    fCursor->SetToBegin();
                    uint32_t result = 0;
                    while ((result = fCursor->RecordGetNext(qmltNoLock, fRecord)) == 0)
                    {
                        const auto id = int32_t(fCursor->GetFieldByIndexAsVariant(fRecord, fId).AsInt64());
                        const auto it = fModel.find(id);
                        ASSERT_TRUE(it != fModel.end()) << "a record never written: " << id;
                        EXPECT_EQ(fCursor->GetFieldByIndexAsVariant(fRecord, fName).AsString(),
                                  it->second.Name);
                        bool isNull = false;
                        int64_t blob = 0;
                        fCursor->TableDescriptor()->FieldsDescriptor()->GetRecordField(fNote, fRecord, isNull,
                                                                                       &blob);
                        uint32_t length = 0;
                        // The memo is reached in two calls, and each may meet the damaged block. A
                        // refusal of either is accepted, while text that is returned must match.
                        const uint32_t got = isNull ? 0 : fCursor->BlobGetLength(fNote, blob, length, false);
                        if (got == 0 && !isNull)
                        {
                            TqmMemoryStream stream;
                            const uint32_t read = fCursor->BlobRead(fNote, blob, 0, length, stream, false);
                            if (read == 0)
                                EXPECT_EQ(Utf8ToUtf16(std::string(static_cast<const char*>(stream.Memory()),
                                                                  size_t(stream.Size()))),
                                          it->second.Note);
                            else
                                EXPECT_TRUE(refusals.count(read))
                                    << read << ": " << Utf16ToUtf8(LastMessage());
                        }
                        else if (got != 0)
                            EXPECT_TRUE(refusals.count(got)) << got;
                    }
                    // The normal end of the walk has a code of its own. Whatever else stopped it
                    // has to be one of the refusals.
                    if (result != qmAtEofErrorCode) EXPECT_TRUE(refusals.count(result)) << result;
                }
            CloseCursor();
            // The table has to be let go before the good image is written back, so that the next
            // round doesn't work with blocks read from the damaged file.
            ASSERT_EQ(fSession->CloseInactiveTables(), 0u);
            auto file = fFs.Open(name, FileAccess::Write, FileShare::Shared, FileDisposition::OpenExisting);
            file->WriteAt(0, good.data(), good.size());
        }
    }
    ASSERT_EQ(OpenCursor(cPassword), 0u) << "whole again";
    EXPECT_EQ(ReadBack(u"ById"), fModel);
    CloseCursor();
    ASSERT_EQ(fSession->CloseInactiveTables(), 0u);

    // A recovery of the table with a damaged block keeps what it can read, under the password. A
    // block the table cannot open without refuses the recovery with its code; the others are tried
    // from the end until one lets it start.
    std::vector<uint8_t> good;
    {
        auto file =
            fFs.Open(u"/db/vault.qm1", FileAccess::Read, FileShare::Shared, FileDisposition::OpenExisting);
        good.resize(file->Size());
        file->ReadAt(0, good.data(), good.size());
    }
    TqmAbstractTaskInfo* task = nullptr;
    // Not zero, so that the loop runs at least once.
    uint32_t started = 1;
    // From the last block down to block 1. Block 0 is left alone, and the loop ends with the first
    // damage that lets the recovery start.
    for (size_t block = good.size() / 4096 - 1; block > 0 && started != 0; --block)
    {
        SCOPED_TRACE("recovery with block " + std::to_string(block) + " damaged");
        std::vector<uint8_t> bad = good;
        bad[block * 4096 + 200] ^= 0x5A;
        {
            auto file = fFs.Open(u"/db/vault.qm1", FileAccess::Write, FileShare::Shared,
                                 FileDisposition::OpenExisting);
            file->WriteAt(0, bad.data(), bad.size());
        }
        started = fDb->TableRecover(fTable, cPassword, task);
        if (started != 0)
        {
            EXPECT_EQ(started, 8962u) << Utf16ToUtf8(LastMessage());
            // Drops what the refused attempt read, so the next round sees its own damaged image.
            ASSERT_EQ(fSession->CloseInactiveTables(), 0u);
        }
    }
    // The task pointer is good only if one of the starts succeeded.
    ASSERT_EQ(started, 0u) << "no block lets the recovery start";
    const TqmTaskStatus status = WaitForTask(task);
    qmFree(task);
    EXPECT_EQ(status.tsErrorCode, 0u) << Utf16ToUtf8(status.tsErrorMessage);
    fTable = u"vault_Recovered";
    ASSERT_EQ(OpenCursor(cPassword), 0u) << Utf16ToUtf8(LastMessage());
    // Goes through what was recovered and not through the model, since records in the damaged
    // block may be lost. Those that are there must be true; notes are left out of the comparison.
    for (const auto& [id, rec] : ReadBack(u"ById"))
    {
        const auto it = fModel.find(id);
        ASSERT_TRUE(it != fModel.end()) << "a record never written: " << id;
        EXPECT_EQ(rec.Name, it->second.Name);
        EXPECT_EQ(rec.Body, it->second.Body);
    }
    CloseCursor();
    // The recovered table must not lose its password on the way.
    EXPECT_EQ(OpenCursor(u"wrong"), cInvalidPassword);
}

// Every operation of the database on the closed table with a wrong key: the engine's code, and the
// table as it was.
TEST_F(EncipheredFilesTest, EveryTableOperationRefusesAWrongKey)
{
    fRng.seed(TestSeed(5));
    fTable = u"vault";
    TDictionaryPtr dict = Dictionary(false);
    ASSERT_EQ(fDb->TableBuild(false, fTable, cPassword, dict.get(), tsPersistent, false), 0u);
    ASSERT_EQ(OpenCursor(cPassword), 0u);
    Batch(6, false);
    CloseCursor();
    fFs.CreateDirectory(u"/other/");
    TqmServerDatabase* other = OpenDatabase(fSession, u"/other/");
    TDictionaryPtr more = Dictionary(true);
    TDictionaryPtr same = Dictionary(false);
    auto* mapper = qmNew<TqmTableMapperDescriptor>();
    TFreeAtEnd<TqmTableMapperDescriptor> freeMapper{mapper};
    // Maps the fields both have by name. The mapper stands in the restructure call so that the key
    // is the only thing wrong with it.
    mapper->MapAllTablesAndFieldsByName(same.get(), more.get(), dlaFail);
    TqmIndexDescriptor* byBody = more->IndicesDescriptor()->AddIndex(u"ByBody", 0, idAll);
    static_cast<TqmCompKeyDescriptor*>(byBody->KeyDescriptor())->Add(fBody);
    // Shared by the calls that start tasks. They are all to be refused, so it has to stay null
    // throughout.
    TqmAbstractTaskInfo* task = nullptr;
    // Each entry is a valid call except for the key. The functions hold references to the locals
    // above, which live until the test ends.
    const struct
    {
        const char* Name;
        std::function<uint32_t(const std::u16string&)> Call;
    } cases[] = {
        {"cursor", [&](auto& aKey) { return OpenCursor(aKey); }},
        {"nested cursor",
         [&](auto& aKey)
         {
             TqmAbstractCursor* lines = nullptr;
             const uint32_t result =
                 fDb->CursorOpen(lines, fTable + u":lines", aKey, omReadOnly, smShared, 20000, false);
             qmFree(lines);
             return result;
         }},
        {"dictionary",
         [&](auto& aKey) { return fDb->TableGetDictionary(fTable, aKey, NewDictionary().get()); }},
        {"auto-increment",
         [&](auto& aKey)
         {
             uint32_t value = 0;
             return fDb->TableAutoIncGet(fTable, aKey, value);
         }},
        {"pack", [&](auto& aKey) { return fDb->TablePack(fTable, aKey, task); }},
        {"backup", [&](auto& aKey) { return fDb->TableBackup(fTable, aKey, other, task); }},
        {"index rebuild",
         [&](auto& aKey) { return fDb->TableRebuildIndex(fTable, aKey, u"ByName", -1, task); }},
        {"restructure",
         [&](auto& aKey) { return fDb->TableRestructure(fTable, aKey, more.get(), mapper, false, task); }},
        {"field added", [&](auto& aKey)
         { return fDb->TableAddField(fTable, aKey, more->FieldsDescriptor()->FieldDescriptor(fSize)); }},
        {"index added", [&](auto& aKey) { return fDb->TableAddIndex(fTable, aKey, byBody, false); }},
        {"index dropped", [&](auto& aKey) { return fDb->TableDropIndex(fTable, aKey, u"ByName", -1); }},
        {"renamed", [&](auto& aKey) { return fDb->TableRename(fTable, u"renamed", aKey); }},
        {"recovered", [&](auto& aKey) { return fDb->TableRecover(fTable, aKey, task); }},
        {"checksum", [&](auto& aKey) { return fDb->TableVerifyChecksum(fTable, aKey, false, false, task); }},
        {"password changed", [&](auto& aKey) { return fDb->TableChangePassword(fTable, aKey, u"taken"); }},
        {"emptied", [&](auto& aKey) { return fDb->TableEmpty(fTable, aKey); }},
        {"deleted", [&](auto& aKey) { return fDb->TableDelete(fTable, aKey); }},
    };
    TqmAbstractCursor* holder = nullptr;
    for (const bool held : {false, true})
    {
        // The table is closed, or held open by another cursor with its key.
        if (held)
        {
            // Now the engine has the table open with its true key. That must not let in a caller
            // who gives another one.
            ASSERT_EQ(fDb->CursorOpen(holder, fTable, cPassword, omReadOnly, smShared, 20000, false), 0u);
        }
        // The 17 calls with three keys, closed and held, make 102 refusals.
        for (const auto& c : cases)
            for (const std::u16string key : {u"", u"wrong", u"vault-key"})
            {
                SCOPED_TRACE(std::string(c.Name) + " with '" + Utf16ToUtf8(key) + "'" +
                             (held ? ", held" : ""));
                // Lets each call of the closed round start from the files. In the held round the
                // holder keeps the table in use.
                ASSERT_EQ(fSession->CloseInactiveTables(), 0u);
                EXPECT_EQ(c.Call(key), cInvalidPassword) << Utf16ToUtf8(LastMessage());
                EXPECT_EQ(task, nullptr);
                CloseCursor();
            }
    }
    qmFree(holder);
    // Nor is it built over without its key.
    EXPECT_EQ(fDb->TableBuild(true, fTable, u"wrong", Dictionary(false, true).get(), tsPersistent, false),
              10763u);
    // The refused calls include emptying, deleting and changing the password. All records under
    // the old key show that none of them took effect halfway.
    ExpectReadsBack("after every refusal");
    bool exists = false;
    // A refused rename must not leave a table under the new name.
    EXPECT_EQ(fDb->TableExists(u"renamed", u"", exists, false), 0u);
    EXPECT_FALSE(exists);
}

// A plain table next to them shows the watch finds markers where they are in clear.
TEST_F(EncipheredFilesTest, TheWatchSeesThePlainTablesText)
{
    fRng.seed(TestSeed(7));
    fTable = u"open";
    // The same dictionary without the cipher. If the search missed text here, its silence on the
    // enciphered tables would mean nothing.
    TDictionaryPtr dict = Dictionary(false, true);
    ASSERT_EQ(fDb->TableBuild(false, fTable, u"", dict.get(), tsPersistent, false), 0u);
    ASSERT_EQ(OpenCursor(u""), 0u);
    Batch(3, true);
    // The second batch changes blocks that already hold text, so the before-images in the journal
    // carry markers too.
    Batch(3, true);
    CloseCursor();
    ASSERT_EQ(fSession->CloseInactiveTables(), 0u);
    std::lock_guard hold(fLock);
    bool inTable = false, inBlobs = false, inJournal = false;
    for (const std::string& leak : fLeaks)
    {
        // The table's own files are known by name, the journal only by its ending. All three have
        // to show a marker, or the watch would be blind on one of these paths.
        inTable |= leak.starts_with("/db/open.qm1");
        inBlobs |= leak.starts_with("/db/open.blb");
        inJournal |= leak.find(".n$2") != std::string::npos;
    }
    EXPECT_TRUE(inTable && inBlobs && inJournal) << testing::PrintToString(fLeaks);
    fLeaks.clear();
}

} // namespace
} // namespace qm::test
