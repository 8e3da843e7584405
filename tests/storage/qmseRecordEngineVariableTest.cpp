/*
 * Checks an engine that keeps fixed-length record images as segments of varying size, by comparing
 * the stored bytes, the images read back and the order of scans. Tests build a table through the
 * fixture, change records inside a transaction, and then read, scan or damage what was written.
 * The thread through them is the forward: a record that no longer fits its block keeps its number,
 * and the segment there points to data stored elsewhere. Reads and scans must follow it, recovery
 * must skip it, and the number of the moved data must never pass for a record's own. The last
 * tests damage stored bytes, block links and descriptors and expect a particular error code for
 * each.
 */
#include "storage/qmseRecordEngineVariable.h"

#include "RecordTestSupport.h"

#include "platform/WideStrings.h"
#include "storage/qmsrRecordCompressionEngineBase.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace qm
{
namespace
{

// Adds a three-field table to the shared fixture. Its records are all derived from a key, so a
// test can rebuild the expected image at any time instead of keeping a copy.
class VariableRecordTest : public test::RecordEngineFixture
{
  protected:
    // Key, a text of up to 2000 characters (records of very different sizes) and a number.
    void MakeTextTable(const std::u16string& aCompression = u"Smart")
    {
        MakeFields({{u"Key", qmtInt32, 0}, {u"Text", qmtNullString, 2000}, {u"Count", qmtInt64, 0}},
                   u"Variable", aCompression);
        // The check precedes the engine, as this layout has images of more than 2000 bytes and a
        // block must be able to take a whole record.
        TqmBaseSubEngine::CheckValidAll(fDict.get());
        MakeEngine();
    }
    std::vector<uint8_t> TextRecord(int32_t aKey, size_t aTextLength, char aFill = 't')
    {
        std::vector<uint8_t> record = NewRecord();
        SetValue<int32_t>(record, 0, aKey);
        SetText(record, 1, std::string(aTextLength, aFill));
        // The key is widened before the multiplication because the product leaves the 32-bit range
        // from key 2148 on. Since Count follows from the key, an image put together from two
        // records with different keys does not compare equal.
        SetValue<int64_t>(record, 2, int64_t(aKey) * 1000003);
        return record;
    }
    // aCount records with keys from 0 and texts of aTextLength characters, committed.
    std::vector<int64_t> AddTextRecords(int32_t aCount, size_t aTextLength)
    {
        // The position in the result equals the key, so refs[3] is the record with key 3. The scan
        // tests also rely on this being the order in which a forward scan returns the records.
        std::vector<int64_t> refs;
        test::TestTransaction trans(fBm);
        for (int32_t i = 0; i < aCount; ++i)
            refs.push_back(Add(&trans, TextRecord(i, aTextLength)));
        trans.Commit();
        return refs;
    }
};

// One 2-byte field, filled up to 4, and a 4-byte null word give the image of 8 bytes. With the
// flag byte that makes 9, and one zero brings the segment to 10. In a raw segment this last byte
// is plain filler and holds no count, as the table's record length already tells where the image
// ends.
TEST_F(VariableRecordTest, ShortRawRecordIsPaddedWithZerosToTheMinimum)
{
    MakeFields({{u"Small", qmtInt16, 0}}, u"Variable", u"");
    MakeEngine();
    ASSERT_EQ(RecordLength(), 8u);
    std::vector<uint8_t> record = NewRecord();
    SetValue<int16_t>(record, 0, 0x1234);
    test::TestTransaction trans(fBm);
    int64_t ref = Add(&trans, record);
    std::vector<uint8_t> expected{rsfRaw | rsfPadded};
    expected.insert(expected.end(), record.begin(), record.end());
    expected.push_back(0);
    EXPECT_EQ(Segment(&trans, ref), expected);
    EXPECT_EQ(Read(&trans, ref), record);
    trans.Commit();
}

// Here the length of the compressed data is not known beforehand, so the last byte says how much
// to drop. It counts itself: 4 fillers and the count make 5, and 10 - 1 - 5 leaves the 4 data
// bytes. In the null byte 0xFC the two low bits are clear because A and B both have values; A
// follows with its low byte first.
TEST_F(VariableRecordTest, ShortCompressedRecordCarriesItsPaddingCount)
{
    MakeFields({{u"A", qmtInt16, 0}, {u"B", qmtByte, 0}});
    MakeEngine();
    std::vector<uint8_t> record = NewRecord();
    SetValue<int16_t>(record, 0, 0x0102);
    SetValue<uint8_t>(record, 1, 7);
    test::TestTransaction trans(fBm);
    int64_t ref = Add(&trans, record);
    // Flags, the 4 compressed bytes (null byte, A, B), 4 zero fillers, the padding count 5.
    EXPECT_EQ(Segment(&trans, ref), (std::vector<uint8_t>{rsfPadded, 0xFC, 2, 1, 7, 0, 0, 0, 0, 5}));
    EXPECT_EQ(Read(&trans, ref), record);
    trans.Commit();
}

// Follows one record from its block into another and back to a small size. Its number has to stay
// valid throughout, because callers hold on to it.
TEST_F(VariableRecordTest, RecordThatOutgrowsItsBlockKeepsItsNumberAndIsScannedOnce)
{
    MakeTextTable();
    const std::vector<int64_t> refs = AddTextRecords(30, 100);
    const int64_t grown = refs[3];
    std::vector<uint8_t> big = TextRecord(3, 1999, 'g');
    {
        test::TestTransaction trans(fBm);
        // UpdateRecord fills this buffer with the full image from before the change, so it needs
        // RecordLength() bytes, however short the stored segment is. Callers that don't want the
        // old image pass null, as the loop below does.
        std::vector<uint8_t> old(RecordLength());
        fEngine->UpdateRecord(&trans, grown, big.data(), old.data());
        EXPECT_EQ(old, TextRecord(3, 100));
        // More than the block's room: the record now forwards to its data.
        for (int i = 0; i < 3; ++i)
            fEngine->UpdateRecord(&trans, refs[4 + i], TextRecord(4 + i, 1999).data(), nullptr);
        trans.Commit();
    }
    EXPECT_EQ(Segment(nullptr, grown)[0], rsfReference);
    EXPECT_EQ(Read(nullptr, grown), big);
    // Moved data must appear once, at the place of its original number. A scan that also reported
    // the data segment would return more than 30 entries, and one that went by the data's position
    // would break the order.
    EXPECT_EQ(Scan(nullptr, false), refs);
    std::vector<int64_t> backward(refs.rbegin(), refs.rend());
    EXPECT_EQ(Scan(nullptr, true), backward);
    EXPECT_EQ(Step(nullptr, false), refs);
    EXPECT_EQ(Step(nullptr, true), backward);

    // Small again: written where the forward is when its block has room.
    {
        test::TestTransaction trans(fBm);
        fEngine->UpdateRecord(&trans, grown, TextRecord(3, 2).data(), nullptr);
        trans.Commit();
    }
    EXPECT_EQ(Read(nullptr, grown), TextRecord(3, 2));
    const size_t live = LiveSegments();
    {
        test::TestTransaction trans(fBm);
        fEngine->DeleteRecord(&trans, refs[4]);
        trans.Commit();
    }
    // A forwarded record takes up two segments, the forward and its data, and deleting it must
    // free both. Record 4 can't be inspected any more at this point, so record 5, grown to the
    // same size in the same loop, tells which case applies.
    EXPECT_EQ(LiveSegments(), live - (Segment(nullptr, refs[5])[0] == rsfReference ? 2 : 1));
    uint32_t count = 0;
    fEngine->GetRecordCount(nullptr, count);
    // 30 records less the deleted one. Data segments of moved records must not be counted.
    EXPECT_EQ(count, 29u);
}

// Random adds, updates (to sizes far apart) and deletes against a map of the expected records, with
// rollbacks and reopenings: every record keeps its number and every scan returns each one once.
TEST_F(VariableRecordTest, RandomChangesKeepEveryRecordAndNumber)
{
    MakeTextTable();
    // The fixed seed makes a run repeatable: a failure at some step comes back at the same step,
    // which the trace names.
    std::mt19937 random(77);
    // `current` follows the open transaction and `committed` holds the state of the last commit,
    // to which a rollback returns.
    std::map<int64_t, std::vector<uint8_t>> committed, current;
    int32_t nextKey = 0;
    uint32_t steps = 40;
    // The step count can be raised from the environment for a longer run. Text that isn't a number
    // counts as 0 steps.
    if (const char* scale = std::getenv("QM_RECORD_STEPS")) steps = uint32_t(std::atoi(scale));
    for (uint32_t step = 0; step < steps; ++step)
    {
        SCOPED_TRACE("step " + std::to_string(step));
        test::TestTransaction trans(fBm);
        for (int op = 0; op < 25; ++op)
        {
            // Kinds 0 to 3 add, 4 to 7 update and 8 and 9 delete, so the table tends to grow.
            // About a third of the texts have 1500 to 1999 characters and the others fewer than
            // 60, which makes updates outgrow their blocks and shrink again. An empty table forces
            // an add, since picking a record would take a remainder by zero.
            const uint32_t kind = random() % 10;
            const size_t length = random() % 3 == 0 ? 1500 + random() % 500 : random() % 60;
            if (kind < 4 || current.empty())
            {
                std::vector<uint8_t> record = TextRecord(nextKey++, length, char('a' + random() % 26));
                int64_t ref = Add(&trans, record);
                // A number may come back after its record was deleted, but not while that record
                // is still there.
                ASSERT_FALSE(current.count(ref));
                current[ref] = record;
            }
            else
            {
                auto it = std::next(current.begin(), std::ptrdiff_t(random() % current.size()));
                if (kind < 8)
                {
                    std::vector<uint8_t> record = TextRecord(nextKey++, length, char('a' + random() % 26));
                    std::vector<uint8_t> old(RecordLength());
                    fEngine->UpdateRecord(&trans, it->first, record.data(), old.data());
                    ASSERT_EQ(old, it->second);
                    it->second = record;
                }
                else
                {
                    fEngine->DeleteRecord(&trans, it->first);
                    current.erase(it);
                }
            }
        }
        if (random() % 4 != 0)
        {
            trans.Commit();
            committed = current;
        }
        else
        {
            trans.Rollback();
            // The engine is told of the rollback separately, after the transaction itself was
            // undone. The record count compared below must then match the restored map.
            fEngine->Rollback(&trans);
            current = committed;
        }
        // Steps 7, 15, 23 and so on continue with a newly opened engine, so nothing may depend on
        // what the previous one held in memory.
        if (step % 8 == 7) Reopen();
        std::vector<int64_t> scanned = Scan(nullptr, false);
        std::set<int64_t> unique(scanned.begin(), scanned.end());
        ASSERT_EQ(unique.size(), scanned.size()) << "a record was returned twice";
        ASSERT_EQ(scanned.size(), current.size());
        std::vector<int64_t> backward = Scan(nullptr, true);
        ASSERT_TRUE(std::equal(scanned.begin(), scanned.end(), backward.rbegin()));
        for (const auto& [ref, record] : current)
            ASSERT_EQ(Read(nullptr, ref), record);
        uint32_t count = 0;
        fEngine->GetRecordCount(nullptr, count);
        ASSERT_EQ(count, current.size());
    }
}

// Keys 0 to 9 get texts of 0 to 1350 characters, and key 2 then grows to 1900. The filter lets odd
// keys through, leaving 1, 3, 5, 7 and 9 for the numbers expected below.
TEST_F(VariableRecordTest, ScansHandOutBuffersAndStopWhereAsked)
{
    MakeTextTable();
    std::vector<int64_t> refs;
    {
        test::TestTransaction trans(fBm);
        for (int32_t i = 0; i < 10; ++i)
            refs.push_back(Add(&trans, TextRecord(i, size_t(i) * 150)));
        fEngine->UpdateRecord(&trans, refs[2], TextRecord(2, 1900).data(), nullptr);
        trans.Commit();
    }
    test::OddFirstByteFilter filter;
    int64_t ref = 0;
    // A null pointer makes the scan provide the record buffer itself. It is visible here during
    // the callbacks and is null again once the scan has ended, so a callback must copy what it
    // wants to keep.
    PqmByteArray data = nullptr;
    std::vector<int32_t> keys;
    fEngine->Iterate(
        nullptr, ref, &data,
        [&](void*, int64_t aRef, uint8_t* aRecord)
        {
            EXPECT_EQ(aRecord, data) << "the scan's buffer is handed out";
            EXPECT_EQ(std::vector<uint8_t>(aRecord, aRecord + RecordLength()), Read(nullptr, aRef));
            keys.push_back(qmGetInteger(aRecord, 0));
            return keys.size() == 3 ? rirStop : rirContinue;
        },
        nullptr, &filter);
    EXPECT_EQ(keys, (std::vector<int32_t>{1, 3, 5}));
    EXPECT_EQ(ref, refs[5]) << "a stopped scan leaves the record it stopped at";
    EXPECT_EQ(data, nullptr);

    uint32_t recNo = 0;
    // Positions count from 1 among the records that pass the filter. Record 7 is fourth in 1, 3,
    // 5, 7 and second from the end in 9, 7. Record 2 is filtered out and so has no position, which
    // gives 8709; without a filter it is third after 0 and 1.
    EXPECT_EQ(fEngine->RecNoGet(nullptr, refs[7], &filter, recNo, false), 0u);
    EXPECT_EQ(recNo, 4u);
    EXPECT_EQ(fEngine->RecNoGet(nullptr, refs[7], &filter, recNo, true), 0u);
    EXPECT_EQ(recNo, 2u);
    EXPECT_EQ(fEngine->RecNoGet(nullptr, refs[2], &filter, recNo, false), 8709u);
    EXPECT_EQ(fEngine->RecNoGet(nullptr, refs[2], nullptr, recNo, false), 0u);
    EXPECT_EQ(recNo, 3u);
    int64_t found = 0;
    EXPECT_EQ(fEngine->RecNoSet(nullptr, 4, found, &filter, false), 0u);
    EXPECT_EQ(found, refs[7]);
    // Five records pass the filter, so position 6 lies past the end, and position 0 lies before
    // the first. Both give 8706, and the reference found by the previous call is reset to 0.
    EXPECT_EQ(fEngine->RecNoSet(nullptr, 6, found, &filter, false), 8706u);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(fEngine->RecNoSet(nullptr, 0, found, nullptr, false), 8706u);
    EXPECT_EQ(fEngine->RecNoSet(nullptr, 1, found, nullptr, true), 0u);
    EXPECT_EQ(found, refs[9]);

    data = nullptr;
    int64_t seen = 0;
    EXPECT_EQ(fEngine->ReadRecordForIterate(
                  nullptr, refs[2], &data,
                  [&](void*, int64_t aRef, uint8_t* aRecord)
                  {
                      seen = aRef;
                      EXPECT_EQ(qmGetInteger(aRecord, 0), 2);
                      return rirStop;
                  },
                  nullptr, nullptr),
              rirStop);
    EXPECT_EQ(seen, refs[2]);
    // The filter rejects key 2 before the callback would be needed, so a null callback is allowed
    // here and the result asks the caller to go on.
    EXPECT_EQ(fEngine->ReadRecordForIterate(nullptr, refs[2], nullptr, nullptr, nullptr, &filter),
              rirContinue);
}

// Recovery goes through the blocks one by one without following the record numbers. A moved record
// must therefore be delivered from its data segment, and its forward passed over, or it would be
// missing or come twice.
TEST_F(VariableRecordTest, RecoveryWalkDeliversMovedDataAndSkipsForwards)
{
    MakeTextTable();
    int64_t moved, plain;
    {
        test::TestTransaction trans(fBm);
        moved = Add(&trans, TextRecord(1, 10));
        plain = Add(&trans, TextRecord(2, 10));
        for (int32_t i = 0; i < 6; ++i)
            Add(&trans, TextRecord(10 + i, 500));
        fEngine->UpdateRecord(&trans, moved, TextRecord(1, 1990).data(), nullptr);
        trans.Commit();
    }
    ASSERT_EQ(Segment(nullptr, moved)[0], rsfReference);
    // A multiset, because a plain set would hide a record that was delivered twice.
    std::multiset<int32_t> keys;
    TqmHeaderAccessHolder header(fMain->HeaderAccess(nullptr, false));
    for (TqmBlockNumber n = 1; n < header->UsedBlocks(); ++n)
    {
        TqmBlockHolder b;
        b.Block = fMain->GetBlock(nullptr, n, 0, false, b.Release);
        PqmByteArray data = nullptr;
        fEngine->RecoverIterate(
            b.Block, n, &data,
            [&](void*, int64_t aRef, uint8_t* aRecord)
            {
                // The callback gets no record number in this walk, so records can be told apart by
                // their content alone.
                EXPECT_EQ(aRef, 0);
                keys.insert(qmGetInteger(aRecord, 0));
                return rirContinue;
            },
            nullptr);
    }
    EXPECT_EQ(keys, (std::multiset<int32_t>{1, 2, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(fEngine->RecoverIterate(nullptr, 1, nullptr, nullptr, nullptr), rirContinue);
    (void)plain;
}

TEST_F(VariableRecordTest, NumbersThatAreNoRecordsAreRefused)
{
    MakeTextTable();
    int64_t ref;
    {
        test::TestTransaction trans(fBm);
        ref = Add(&trans, TextRecord(1, 10));
        for (int32_t i = 0; i < 6; ++i)
            Add(&trans, TextRecord(10 + i, 600));
        fEngine->UpdateRecord(&trans, ref, TextRecord(1, 1990).data(), nullptr);
        trans.Commit();
    }
    // A forward holds the 8-byte number of its data right after the flag byte. That number leads
    // to a live segment and looks valid, but accepting it would let a caller change or delete data
    // that the forward still points to.
    const int64_t data = qmGetInt64(Segment(nullptr, ref).data(), 1);
    test::TestTransaction trans(fBm);
    std::vector<uint8_t> record = TextRecord(5, 5);
    test::ExpectCode(qmInvalidRefNrErrorCode,
                     [&] { fEngine->UpdateRecord(&trans, data, record.data(), nullptr); });
    test::ExpectCode(qmInvalidRefNrErrorCode, [&] { fEngine->DeleteRecord(&trans, data); });
    test::ExpectCode(qmInvalidRefNrErrorCode, [&] { Read(&trans, data); });
    test::ExpectCode(qmInvalidRefNrErrorCode, [&] { Read(&trans, 0); });
    std::u16string message = test::ExpectCode(
        12289, [&] { fEngine->ReplaceAllRecords(&trans, [](PqmByteArray) { return 8706u; }); });
    EXPECT_TRUE(test::Contains(message, u"ReplaceAllRecords is not supported by TqmVariableRecordEngine"));
    trans.Rollback();
}

TEST_F(VariableRecordTest, DamagedSegmentsGiveTheCorruptionError)
{
    MakeTextTable();
    struct TCase
    {
        const char* Name;
        bool Moved;
        void (*Change)(uint8_t* aBytes, uint16_t aSize);
    };
    // Each change breaks one rule of the segment format. A record with a 30-character text can't
    // hold 200 fillers; a raw segment must have the full image of over 2000 bytes; a forward has a
    // set size; its target can't be 0; and a text needs its terminating zero. The target case
    // needs a record that was really moved, hence the flag.
    const TCase cases[] = {
        {"padding count", false, [](uint8_t* b, uint16_t s) { b[0] = rsfPadded, b[s - 1] = 200; }},
        {"raw too short", false, [](uint8_t* b, uint16_t) { b[0] = rsfRaw; }},
        {"forward size", false, [](uint8_t* b, uint16_t) { b[0] = rsfReference; }},
        {"forward to itself", true, [](uint8_t* b, uint16_t) { qmPutInt64(b, 1, 0); }},
        {"text without its end", false, [](uint8_t* b, uint16_t s) { std::memset(b + 2, 'x', s - 2); }},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        int64_t ref;
        {
            test::TestTransaction trans(fBm);
            ref = Add(&trans, TextRecord(1, 30));
            if (c.Moved)
            {
                for (int32_t i = 0; i < 6; ++i)
                    Add(&trans, TextRecord(10 + i, 600));
                fEngine->UpdateRecord(&trans, ref, TextRecord(1, 1990).data(), nullptr);
            }
            trans.Commit();
        }
        Damage(ref, c.Change);
        // The number passed in is a good one, so the error must blame the stored data and not the
        // caller's reference.
        test::ExpectCode(qmDamagedRecordErrorCode, [&] { Read(nullptr, ref); });
    }
}

// A data block that links back to itself ends scans and steps with the corruption error, never an
// endless walk.
TEST_F(VariableRecordTest, DataBlockListThatLoopsIsDamage)
{
    MakeTextTable();
    const std::vector<int64_t> refs = AddTextRecords(20, 1500);
    const TqmBlockNumber first = qmHeapRefBlock(refs.front()), last = qmHeapRefBlock(refs.back());
    ASSERT_NE(first, last);
    for (bool backward : {false, true})
    {
        SCOPED_TRACE(backward ? "previous links" : "next links");
        const TqmBlockNumber block = backward ? last : first;
        {
            test::TestTransaction trans(fBm);
            TqmBlockHolder b;
            b.Block = Heap().ReadBlockHeap(&trans, block, true, b.Release);
            // The next link is at offset 16 of a data block and the previous link at 20. The
            // forward round makes the first block its own successor, the backward round makes the
            // last block its own predecessor.
            qmPutCardinal(b.Block, backward ? 20 : 16, block);
            b.Reset();
            trans.Commit();
        }
        test::ExpectCode(qmDamagedRecordErrorCode, [&] { Scan(nullptr, backward); });
        test::ExpectCode(qmDamagedRecordErrorCode, [&] { Step(nullptr, backward); });
        uint32_t recNo = 0;
        // The record looked for lies at the far end from where the walk starts, so the walk has to
        // cross the looping link before it could find it.
        test::ExpectCode(
            qmDamagedRecordErrorCode, [&]
            { fEngine->RecNoGet(nullptr, backward ? refs.front() : refs.back(), nullptr, recNo, backward); });
    }
}

TEST_F(VariableRecordTest, DescriptorIsCheckedAndTheBlockSizeFitsARecord)
{
    // A text of 5000 characters does not fit a block of 4K, so 8K is expected after the check.
    // With the second text the fields come to 66000 bytes, which is refused as too large.
    MakeFields({{u"Text", qmtNullString, 5000}});
    TqmBaseSubEngine::CheckValidAll(fDict.get());
    EXPECT_EQ(fDict->FilesDescriptor()->FileDescriptor(0)->BlockSize(), qmbs8k);
    Fields()->AddField(u"More", u"", qmtNullString, 61000, 0, false);
    test::ExpectCode(qmMaxRecordSizeErrorCode, [&] { TqmBaseSubEngine::CheckValidAll(fDict.get()); });

    // From here on the descriptor is taken apart step by step: first the heap part is missing,
    // then the record descriptor is of the wrong type. The last call shows that creating an engine
    // makes the type check itself and doesn't rely on an earlier CheckValidAll.
    fRecord->RemoveHeapDescriptor();
    std::u16string message =
        test::ExpectCode(10004, [&] { TqmVariableRecordEngine::ValidateDescriptor(fDict.get()); });
    EXPECT_TRUE(test::Contains(message, u"A HeapDescriptor is required"));
    fDict->AddRecordDescriptor()->SetRecordEngine(u"Variable");
    message = test::ExpectCode(10004, [&] { TqmBaseSubEngine::CheckValidAll(fDict.get()); });
    EXPECT_TRUE(test::Contains(message, u"Record descriptor must be a TqmHeapRecordDescriptor is required"));
    message =
        test::ExpectCode(10004, [&] { TqmBaseRecordEngine::CreateEngine(fDict.get(), fFiles, nullptr); });
    EXPECT_TRUE(test::Contains(message, u": TqmHeapRecordDescriptor is required"));
}

} // namespace
} // namespace qm
