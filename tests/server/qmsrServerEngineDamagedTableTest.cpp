// Damage to the structure of a table with nested tables, indexes and BLOBs, in blocks of every kind:
// each damaged file is read through every index, written and read again after a restart. What is read
// is a record the table holds (or an error), and a write either fails or leaves every other record as it
// was: never a wrong record read, never one overwritten without an error. Only structure is damaged
// (signatures, block numbers, owners, free lists, links and counts); the bytes of records and BLOBs
// carry no checksum.
//
// QM_TEST_SCALE multiplies the rounds; QM_TEST_SEED fixes the seed.

#include "server/MaintenanceTestSupport.h"
#include "storage/StorageTestSupport.h"

#include "storage/qmseBlockAllocation.h"
#include "storage/qmseHeaderAccess.h"

#include <cstring>
#include <random>
#include <set>

namespace qm::test
{
namespace
{

using TRows = std::set<TRow>;

constexpr uint32_t cBlock = 4096;
constexpr uint32_t cOwner = cBlock - 4;
// The kind block 0 is listed under.
constexpr TqmBlockSignature cBlockZero = 0;

struct TTables
{
    TRows Parts, Lines, Tags;
};

class DamagedTableTest : public MaintenanceFixture
{
  protected:
    // The process ends: every file of the folder is closed.
    void Stop()
    {
        qmFreeAndNil(fSession);
        try
        {
            qmFreeAndNil(fEngine);
        }
        catch (...)
        {
            fEngine = nullptr;
        }
    }
    void Start()
    {
        fEngine = NewEngine();
        fSession = OpenSession(u"maint", 20000);
        fDb = OpenDatabase(fSession, u"/db/");
    }

    // The rows of a table through an index ("" = natural order), each checked against aAllowed; stops at
    // the first error. Answers how many rows were read.
    size_t ReadChecked(const std::u16string& aTable, const std::u16string& aIndex, const TRows& aAllowed)
    {
        TqmAbstractCursor* cursor = nullptr;
        if (fDb->CursorOpen(cursor, aTable, u"", omReadOnly, smShared, 20000, false) != 0) return 0;
        TFreeAtEnd<TqmAbstractCursor> owned{cursor};
        if (!aIndex.empty() && cursor->SwitchToIndex(aIndex, -1, false) != 0) return 0;
        TqmFieldsDescriptor* fields = cursor->TableDescriptor()->FieldsDescriptor();
        PqmByteArray record = cursor->RecordBufferAlloc();
        size_t read = 0;
        try
        {
            if (cursor->SetToBegin() == 0)
                while (cursor->RecordGetNext(qmltNoLock, record) == 0)
                {
                    TRow row;
                    bool whole = true;
                    for (int32_t f = 0; f < fields->FieldCount() && whole; ++f)
                    {
                        const TqmFieldType type = fields->FieldDescriptor(f)->FieldType();
                        if (type == qmtBlobMemo || type == qmtBlob)
                            whole = ReadBlob(cursor, record, f, row);
                        else
                        {
                            const Variant value = cursor->GetFieldByIndexAsVariant(record, f);
                            row.push_back(value.IsNull() ? std::u16string(u"<null>") : value.AsString());
                        }
                    }
                    if (!whole) break;
                    ++read;
                    EXPECT_TRUE(aAllowed.count(row))
                        << Utf16ToUtf8(aTable) << " " << Utf16ToUtf8(aIndex)
                        << ": a row the table never held, " << Utf16ToUtf8(row[0]);
                }
        }
        catch (const Exception&)
        {
        }
        cursor->RecordBufferFree(record);
        return read;
    }
    static bool ReadBlob(TqmAbstractCursor* aCursor, PqmByteArray aRecord, int32_t aField, TRow& aRow)
    {
        bool isNull = false;
        int64_t blob = 0;
        aCursor->TableDescriptor()->FieldsDescriptor()->GetRecordField(aField, aRecord, isNull, &blob);
        if (isNull)
        {
            aRow.push_back(u"<null>");
            return true;
        }
        uint32_t length = 0;
        TqmMemoryStream stream;
        if (aCursor->BlobGetLength(aField, blob, length, false) != 0 ||
            aCursor->BlobRead(aField, blob, 0, length, stream, false) != 0)
            return false;
        aRow.push_back(
            Utf8ToUtf16(std::string(static_cast<const char*>(stream.Memory()), size_t(stream.Size()))));
        return true;
    }
    size_t ReadAllChecked(const TTables& aAllowed)
    {
        size_t read = 0;
        for (const char16_t* index : {u"", u"ById", u"ByName"})
            read += ReadChecked(u"parts", index, aAllowed.Parts);
        read += ReadChecked(u"parts:lines", u"", aAllowed.Lines);
        read += ReadChecked(u"parts:tags", u"", aAllowed.Tags);
        return read;
    }

    TqmAbstractCursor* OpenOrNil(const std::u16string& aTable)
    {
        TqmAbstractCursor* cursor = nullptr;
        return fDb->CursorOpen(cursor, aTable, u"", omReadWrite, smShared, 20000, false) == 0 ? cursor
                                                                                              : nullptr;
    }

    // New parts and lines with memos, a changed memo, a deleted tag, in one transaction; aAllowed is what
    // the tables hold after it when it committed. False when anything failed (rolled back).
    bool Write(int aRound, TTables& aAllowed)
    {
        TTables after = aAllowed;
        bool ok = fDb->TransactionStart(false, false) == 0;
        TqmAbstractCursor* parts = ok ? OpenOrNil(u"parts") : nullptr;
        TqmAbstractCursor* lines = ok ? OpenOrNil(u"parts:lines") : nullptr;
        TqmAbstractCursor* tags = ok ? OpenOrNil(u"parts:tags") : nullptr;
        try
        {
            ok = ok && parts && lines && tags;
            if (ok) ok = WritePrim(aRound, parts, lines, tags, after);
        }
        catch (const Exception&)
        {
            ok = false;
        }
        for (TqmAbstractCursor* cursor : {parts, lines, tags})
            qmFree(cursor);
        if (ok) ok = fDb->TransactionCommit() == 0;
        int32_t level = -1;
        fDb->TransContext()->TransactionGetLevel(level);
        for (; level >= 0; --level)
            fDb->TransactionRollback();
        if (ok) aAllowed = after;
        return ok;
    }
    bool WritePrim(int aRound, TqmAbstractCursor* aParts, TqmAbstractCursor* aLines, TqmAbstractCursor* aTags,
                   TTables& aAfter)
    {
        PqmByteArray record = aParts->RecordBufferAlloc();
        TFreeRecord free{aParts, record};
        for (int32_t k = 0; k < 3; ++k)
        {
            const int32_t id = 100000 + aRound * 10 + k;
            const std::u16string note = Text(u"new note ", id, 300 + 900 * k);
            if (!InsertWithMemo(aParts, record,
                                {Variant(id), Variant(u"n" + IntToStr(int64_t(id))), Variant(k)}, note))
                return false;
            aAfter.Parts.insert(
                {IntToStr(int64_t(id)), u"n" + IntToStr(int64_t(id)), IntToStr(int64_t(k)), note});
        }
        PqmByteArray line = aLines->RecordBufferAlloc();
        TFreeRecord freeLine{aLines, line};
        for (int32_t k = 0; k < 2; ++k)
        {
            const int32_t id = 200000 + aRound * 10 + k;
            const std::u16string text = Text(u"new line ", id, 2000 + 3000 * k);
            if (!InsertWithMemo(aLines, line, {Variant(id)}, text)) return false;
            aAfter.Lines.insert({IntToStr(int64_t(id)), text});
        }
        // The note of the first part with one (in id order) gets longer.
        if (aParts->SwitchToIndex(u"ById", -1, false) != 0 || aParts->SetToBegin() != 0) return false;
        while (aParts->RecordGetNext(qmltNoLock, record) == 0)
        {
            TRow old;
            for (int32_t f = 0; f < 3; ++f)
                old.push_back(aParts->GetFieldByIndexAsVariant(record, f).AsString());
            if (!ReadBlob(aParts, record, 3, old)) return false;
            if (old[3] == u"<null>") continue;
            // Appended to the stored BLOB, as an editor does.
            const std::u16string more = Text(u" more ", aRound, 2500);
            const std::string bytes = Utf16ToUtf8(more);
            bool isNull = false;
            int64_t blob = 0;
            aParts->TableDescriptor()->FieldsDescriptor()->GetRecordField(3, record, isNull, &blob);
            if (aParts->BlobWrite(3, blob, uint32_t(Utf16ToUtf8(old[3]).size()), uint32_t(bytes.size()),
                                  bytes.data()) != 0 ||
                aParts->RecordModify(record, true) != 0)
                return false;
            const std::u16string note = old[3] + more;
            aAfter.Parts.erase(old);
            old[3] = note;
            aAfter.Parts.insert(old);
            break;
        }
        PqmByteArray tag = aTags->RecordBufferAlloc();
        TFreeRecord freeTag{aTags, tag};
        if (aTags->SetToBegin() != 0 || aTags->RecordGetNext(qmltNoLock, tag) != 0) return false;
        const TRow gone{aTags->GetFieldByIndexAsVariant(tag, 0).AsString()};
        if (aTags->RecordDelete(tag) != 0) return false;
        aAfter.Tags.erase(gone);
        return true;
    }
    // A record of aValues (its first fields) with aText as the memo in the field after them.
    static bool InsertWithMemo(TqmAbstractCursor* aCursor, PqmByteArray aRecord,
                               const std::vector<Variant>& aValues, const std::u16string& aText)
    {
        aCursor->RecordBufferClear(aRecord);
        for (size_t f = 0; f < aValues.size(); ++f)
            aCursor->SetFieldByIndexAsVariant(aRecord, int32_t(f), aValues[f]);
        return PutMemoChecked(aCursor, aRecord, int32_t(aValues.size()), aText) &&
               aCursor->RecordInsert(qmltNoLock, aRecord) == 0;
    }
    static bool PutMemoChecked(TqmAbstractCursor* aCursor, PqmByteArray aRecord, int32_t aField,
                               const std::u16string& aText)
    {
        const std::string bytes = Utf16ToUtf8(aText);
        int64_t blob = 0;
        if (aCursor->BlobCreate(aField, blob) != 0 ||
            aCursor->BlobWrite(aField, blob, 0, uint32_t(bytes.size()), bytes.data()) != 0)
            return false;
        aCursor->TableDescriptor()->FieldsDescriptor()->SetRecordField(aField, aRecord, &blob);
        return true;
    }
    struct TFreeRecord
    {
        TqmAbstractCursor* Cursor;
        PqmByteArray Record;
        ~TFreeRecord() { Cursor->RecordBufferFree(Record); }
    };

    std::map<std::u16string, std::vector<uint8_t>> Files()
    {
        std::map<std::u16string, std::vector<uint8_t>> files;
        for (const FileInfo& info : fFs.ListDirectory(u"/db/"))
        {
            if (info.IsDirectory) continue;
            const std::u16string name = u"/db/" + info.Name;
            auto file = fFs.Open(name, FileAccess::Read, FileShare::Shared, FileDisposition::OpenExisting);
            std::vector<uint8_t> bytes(file->Size());
            if (!bytes.empty()) file->ReadAt(0, bytes.data(), bytes.size());
            files[name] = std::move(bytes);
        }
        return files;
    }
    void PutFiles(const std::map<std::u16string, std::vector<uint8_t>>& aFiles)
    {
        for (const FileInfo& info : fFs.ListDirectory(u"/db/"))
            if (!info.IsDirectory && !aFiles.count(u"/db/" + info.Name)) fFs.DeleteFile(u"/db/" + info.Name);
        for (const auto& [name, bytes] : aFiles)
        {
            auto file = fFs.Open(name, FileAccess::Write, FileShare::Shared, FileDisposition::CreateAlways);
            if (!bytes.empty()) file->WriteAt(0, bytes.data(), bytes.size());
            file->Sync();
        }
        fFs.SyncDirectory(u"/db/");
    }
};

// The structure words of a block by its kind: ranges [from, to) of bytes the engines read to find their
// way (the owner and the signature and number of every block besides).
std::vector<std::pair<uint32_t, uint32_t>> StructureOf(const uint8_t* aBlock, uint64_t aNumber)
{
    std::vector<std::pair<uint32_t, uint32_t>> ranges{{0, 8}, {cOwner, cBlock}};
    const TqmBlockSignature signature = qmGetCardinal(aBlock, 0);
    if (aNumber == 0)
    {
        // The free-block array as far as it is in use (allocation takes its last entries first).
        const uint32_t count = std::min<uint32_t>(qmGetCardinal(aBlock, qmhoFreeCount), 20);
        ranges = {{qmhoFreeChain, qmhoUsedBlocks + 4}};
        if (count > 0)
            ranges.emplace_back(qmhoFreeArray + 4 * (count > 4 ? count - 4 : 0), qmhoFreeArray + 4 * count);
    }
    else if (signature == qmSignatureV2)
        ranges.emplace_back(256, 320);
    else if (signature == qmSignatureFreeBlockMap)
    {
        // Its header and the entries a refill takes (its last ones).
        const uint32_t count = std::min<uint32_t>(qmGetCardinal(aBlock, qmfbmCount), 1000);
        ranges.emplace_back(qmfbmNext, qmfbmEntries);
        if (count > 0)
            ranges.emplace_back(qmfbmEntries + 4 * (count > 15 ? count - 15 : 0), qmfbmEntries + 4 * count);
    }
    else if (signature == qmSignatureChildOverflow)
        ranges.emplace_back(qmchoNext,
                            qmchoEntries + 8 * std::min<uint32_t>(qmGetWord(aBlock, qmchoCount), 32));
    else if (signature == qmMakeSignature("QMIH"))
        ranges.emplace_back(24, 40);
    else if (signature == qmMakeSignature("QMHM"))
        ranges.emplace_back(16, 22 + 6 * std::min<uint32_t>(qmGetWord(aBlock, 20), 64));
    else if (signature == qmMakeSignature("QMHD") || signature == qmMakeSignature("QMBH"))
        ranges.emplace_back(cOwner - 8, cOwner); // slot 1, the recoverable space, first free slot, slot count
    else if (signature == qmMakeSignature("QMDH"))
        // The links to the next and previous data block and in the free-block chain, the first free slot
        // and the slots in use; the block's end holds record bytes.
        ranges.emplace_back(16, 32);
    else if (signature == qmMakeSignature("QMSH"))
        ranges.emplace_back(16, 48);
    return ranges;
}

TEST_F(DamagedTableTest, DamagedStructureGivesAnErrorOrTheRecordsNeverWrongOnes)
{
    BuildParts(fDb, 120, true);
    TTables reference;
    for (const TRow& row : ReadTable(fDb, u"parts"))
        reference.Parts.insert(row);
    for (const TRow& row : ReadTable(fDb, u"parts:lines"))
        reference.Lines.insert(row);
    for (const TRow& row : ReadTable(fDb, u"parts:tags"))
        reference.Tags.insert(row);
    ASSERT_GT(reference.Parts.size(), 50u);
    Stop();
    const auto good = Files();
    // Every block of every file by kind: the damage goes round the kinds.
    std::map<TqmBlockSignature, std::vector<std::pair<std::u16string, uint64_t>>> kinds;
    for (const auto& [name, bytes] : good)
        for (uint64_t n = 0; n * cBlock + cBlock <= bytes.size(); ++n)
        {
            const uint8_t* block = bytes.data() + n * cBlock;
            kinds[n == 0 ? cBlockZero : qmGetCardinal(block, 0)].emplace_back(name, n);
        }
    ASSERT_GE(kinds.size(), 6u) << "block 0, records, indexes, BLOBs, free blocks, headers";
    std::vector<TqmBlockSignature> order;
    for (const auto& [kind, blocks] : kinds)
        order.push_back(kind);

    {
        // The writes work on the sound table.
        PutFiles(good);
        Start();
        TTables sound = reference;
        EXPECT_TRUE(Write(0, sound)) << Utf16ToUtf8(LastMessage());
        Stop();
    }
    int writesRefused = 0, writesDone = 0;
    // One round on a damaged copy of the files: read, write, restart, read. A write that commits takes
    // nothing from what could be read before it (but the one tag it deletes).
    auto run = [&](const std::map<std::u16string, std::vector<uint8_t>>& aFiles, int aRound)
    {
        PutFiles(aFiles);
        Start();
        TTables allowed = reference;
        const size_t before = ReadAllChecked(allowed);
        const bool written = Write(aRound, allowed);
        ++(written ? writesDone : writesRefused);
        Stop();
        Start();
        const size_t after = ReadAllChecked(allowed);
        if (written)
        {
            EXPECT_GE(after + 1, before) << "the write took records with it";
        }
        Stop();
    };
    // The free-block array's next entry names a block in use, one of each kind: handed out, it would be
    // overwritten with another record's data.
    int round = 1;
    for (const auto& [kind, blocks] : kinds)
    {
        if (kind == cBlockZero || kind == qmSignatureDead) continue;
        const auto& [name, number] = blocks[blocks.size() / 2];
        auto files = good;
        uint8_t* zero = files[name].data();
        const uint32_t count = qmGetCardinal(zero, qmhoFreeCount);
        ASSERT_GT(count, 0u);
        qmPutCardinal(zero, qmhoFreeArray + 4 * (count - 1), uint32_t(number));
        SCOPED_TRACE(testing::Message() << "the free array names block " << number << " ("
                                        << std::string(reinterpret_cast<const char*>(&kind), 4) << ")");
        run(files, round++);
        if (HasFailure()) break;
    }
    // Random damage to the structure words of blocks of every kind in turn.
    std::mt19937 random(TestSeed(47));
    const int rounds = 48 * ScaledRounds();
    for (int r = 0; r < rounds && !HasFailure(); ++r)
    {
        auto files = good;
        const auto& candidates = kinds[order[size_t(r) % order.size()]];
        const auto& [name, number] = candidates[random() % candidates.size()];
        uint8_t* block = files[name].data() + number * cBlock;
        const auto ranges = StructureOf(block, number);
        const uint64_t blocks = files[name].size() / cBlock;
        for (int hits = 1 + int(random() % 3); hits > 0; --hits)
        {
            const auto& [from, to] = ranges[random() % ranges.size()];
            const uint32_t at = from + uint32_t(random() % (to - from));
            if (random() % 2 && (at & ~3u) + 4 <= to)
                // A block number that is there: the damage that looks most like sound data.
                qmPutCardinal(block, at & ~3u, uint32_t(random() % blocks));
            else
                block[at] ^= uint8_t(1u << (random() % 8));
        }
        SCOPED_TRACE(testing::Message()
                     << "round " << r << ", " << Utf16ToUtf8(name) << " block " << number << " ("
                     << std::string(reinterpret_cast<const char*>(block), 4) << ")");
        run(files, round++);
    }
    Start();
    EXPECT_GT(writesDone, 0) << "damage that nothing reads lets writes through";
    EXPECT_GT(writesRefused, 0);
}

} // namespace
} // namespace qm::test
