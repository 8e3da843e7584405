/*
 * Builds record images field by field from a dictionary held in memory and drives a real record
 * engine over them. MakeFields has to run first, since the image length, the field setters and the
 * engine rely on the descriptors it makes. MakeEngine then creates the engine in a committed
 * transaction, and Reopen drops it and opens the same files again. Records go in through Add and
 * come back by reference, by scan or by stepping, while the segment helpers reach past the engine
 * to the bytes in the heap. The compressor and the filter have results a test can work out by
 * hand.
 */
#pragma once
// A table whose records go through a heap record descriptor: fields added by a table of (name, type,
// units), record images built field by field, and the descriptors the record and compression engines
// read.

#include "SubEngineTestSupport.h"

#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFilterEngine.h"
#include "storage/qmllBaseCompressor.h"
#include "storage/qmseBaseHeap.h"
#include "storage/qmseCachedHeap.h"
#include "storage/qmseRecordEngineBase.h"
#include "storage/qmseRecordEngineVariable.h"
#include "storage/qmsrTimeoutHandling.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qm::test
{

// Name is only borrowed, so it has to stay valid until MakeFields has run; a string literal does.
struct FieldSpec
{
    const char16_t* Name;
    TqmFieldType Type;
    int32_t Units;
};

class RecordTableFixture : public SubEngineFixture
{
  protected:
    void SetUp() override
    {
        SubEngineFixture::SetUp();
        // Scans check the thread's deadline: none here.
        qmStartTimeout(0, true);
    }

    // The fields, and a heap record descriptor naming aRecordEngine with a compression descriptor naming
    // aCompression (none when empty).
    void MakeFields(const std::vector<FieldSpec>& aFields, const std::u16string& aRecordEngine = u"Variable",
                    const std::u16string& aCompression = u"Smart")
    {
        // Fields are added in list order, and the setters below address them by number. A second
        // call would append to the fields already there.
        for (const FieldSpec& field : aFields)
            Fields()->AddField(field.Name, u"", field.Type, field.Units, 0, false);
        fRecord = static_cast<TqmHeapRecordDescriptor*>(
            fDict->AddRecordDescriptor(TqmHeapRecordDescriptor::StaticClass()));
        fRecord->SetRecordEngine(aRecordEngine);
        if (!aCompression.empty())
            fRecord->AddRecordCompressionDescriptor()->SetRecordCompressionEngine(aCompression);
        // Comes last, so that it sees the descriptor with its engine and compression names set.
        fRecord->CheckValid(false);
    }

    TqmFieldsDescriptor* Fields() const { return fDict->FieldsDescriptor(); }
    TqmBaseRecordCompressionDescriptor* Compression() const { return fRecord->RecordCompressionDescriptor(); }
    // The length of the plain image, which sizes the buffers of NewRecord and Read; a stored
    // segment can be shorter once compressed.
    size_t RecordLength() const { return size_t(Fields()->RecordLength()); }

    // An empty record image (every field null).
    std::vector<uint8_t> NewRecord() const
    {
        std::vector<uint8_t> record(RecordLength());
        Fields()->InitRecord(record.data());
        return record;
    }
    void Set(std::vector<uint8_t>& aRecord, int32_t aField, const void* aValue) const
    {
        Fields()->SetRecordField(aField, aRecord.data(), aValue);
    }
    void SetText(std::vector<uint8_t>& aRecord, int32_t aField, const std::string& aText) const
    {
        // The value starts as zeros over the field's length, so a shorter text is padded. A short
        // string keeps its length in the first byte: "ab" becomes 2, 'a', 'b', then zeros. Other
        // types take the bare bytes, cut at the field length.
        std::vector<uint8_t> value(size_t(Fields()->FieldDescriptor(aField)->Length()), 0);
        if (Fields()->FieldDescriptor(aField)->FieldType() == qmtShortString)
        {
            value[0] = uint8_t(aText.size());
            std::memcpy(value.data() + 1, aText.data(), aText.size());
        }
        else
            std::memcpy(value.data(), aText.data(), std::min(aText.size(), value.size()));
        Set(aRecord, aField, value.data());
    }
    void SetWide(std::vector<uint8_t>& aRecord, int32_t aField, const std::u16string& aText) const
    {
        // Sizes count bytes, two for each char16_t: "abc" in a 10-byte field fills 6 and leaves 4
        // zero, and a longer text is cut.
        std::vector<uint8_t> value(size_t(Fields()->FieldDescriptor(aField)->Length()), 0);
        std::memcpy(value.data(), aText.data(), std::min(aText.size() * 2, value.size()));
        Set(aRecord, aField, value.data());
    }
    // Only the address of aValue is passed on, so T must be the type the field stores; a plain int
    // literal for a 64-bit field needs a cast or an explicit T.
    template <class T> void SetValue(std::vector<uint8_t>& aRecord, int32_t aField, T aValue) const
    {
        Set(aRecord, aField, &aValue);
    }

    // Null until MakeFields; made by fDict and not freed here.
    TqmHeapRecordDescriptor* fRecord = nullptr;
};

// Stores runs of zero bytes as a zero and a count: enough to show records going through a compressor,
// and, for records that hardly shrink, stored raw.
class ZeroRunCompressor : public TqmBaseCompressor
{
  public:
    // Non-zero bytes are copied as they are. The 8 bytes 5 0 0 0 0 0 0 7 become 5 0 6 7, and 4 is
    // returned; a result of 0 means not compressed, which is also what an empty source gives.
    uint32_t Compress(const void* aSource, void* aTarget, uint32_t aSourceSize,
                      uint32_t aTargetSize) const override
    {
        auto* in = static_cast<const uint8_t*>(aSource);
        auto* out = static_cast<uint8_t*>(aTarget);
        uint32_t n = 0;
        for (uint32_t i = 0; i < aSourceSize;)
        {
            // Two bytes must be free even before a single literal, so a tight target gives up
            // early: the output 5 0 6 7 needs a target of 5, not 4.
            if (n + 2 > aTargetSize) return 0;
            if (in[i] != 0)
            {
                out[n++] = in[i++];
                continue;
            }
            uint32_t run = 0;
            // The count has to fit one byte, so a longer run is split: 300 zeros become 0 255 0
            // 45.
            while (i < aSourceSize && in[i] == 0 && run < 255)
                ++i, ++run;
            out[n++] = 0;
            out[n++] = uint8_t(run);
        }
        // Saving less than two bytes is not worth it.
        return n + 2 <= aSourceSize ? n : 0;
    }
    void Uncompress(const void* aSource, void* aTarget, uint32_t aSourceSize,
                    uint32_t aTargetSize) const override
    {
        auto* in = static_cast<const uint8_t*>(aSource);
        auto* out = static_cast<uint8_t*>(aTarget);
        uint32_t n = 0;
        // A zero takes the next byte as its count, and the inner ++i steps over that byte so that
        // it is not read as a literal. A zero at the very end, without a count, adds nothing, and
        // output stops at aTargetSize whatever the counts say.
        for (uint32_t i = 0; i < aSourceSize && n < aTargetSize; ++i)
            if (in[i] != 0)
                out[n++] = in[i];
            else
                for (uint32_t run = i + 1 < aSourceSize ? in[++i] : 0; run > 0 && n < aTargetSize; --run)
                    out[n++] = 0;
    }
};

// Passes the records whose first byte is odd.
class OddFirstByteFilter : public TqmBaseFilterEngine
{
  public:
    OddFirstByteFilter() : TqmBaseFilterEngine(nullptr, nullptr) { SetActive(true); }
    TqmBaseFilterDescriptor* CreateDescriptor() override { return nullptr; }
    bool MatchesBuffer(const void* aBuffer) override { return static_cast<const uint8_t*>(aBuffer)[0] & 1; }
};

// A record engine over the main file, made as for a new table and opened again as after a restart.
class RecordEngineFixture : public RecordTableFixture
{
  protected:
    using EnginePtr = std::unique_ptr<TqmBaseRecordEngine>;

    void TearDown() override
    {
        // The engine works on block accesses and descriptors that the base teardown frees, so it
        // goes first.
        fEngine.reset();
        RecordTableFixture::TearDown();
    }
    void MakeEngine()
    {
        TestTransaction trans(fBm);
        // Passing a transaction makes the engine set up a new table; Reopen passes null to open
        // what is already stored.
        fEngine.reset(TqmBaseRecordEngine::CreateEngine(fDict.get(), fFiles, &trans));
        trans.Commit();
        ASSERT_TRUE(trans.LastFlushOk);
    }
    void Reopen()
    {
        // The old engine must go before ReopenFiles frees the accesses it was given. The
        // dictionary and fRecord stay, so the new engine reads the same descriptors, but through
        // the refilled fFiles.
        fEngine.reset();
        ReopenFiles();
        fEngine.reset(TqmBaseRecordEngine::CreateEngine(fDict.get(), fFiles, nullptr));
    }

    // The record is taken by value because the engine gets a writable pointer; the caller's image
    // stays as it was.
    int64_t Add(TqmBaseTransaction* aTrans, std::vector<uint8_t> aRecord)
    {
        int64_t ref = 0;
        fEngine->AddRecord(aTrans, ref, aRecord.data());
        return ref;
    }
    std::vector<uint8_t> Read(TqmBaseTransaction* aTrans, int64_t aRef)
    {
        std::vector<uint8_t> record(RecordLength());
        fEngine->ReadRecord(aTrans, aRef, record.data());
        return record;
    }
    // The references a scan in either direction returns, in its order.
    std::vector<int64_t> Scan(TqmBaseTransaction* aTrans, bool aBackward)
    {
        std::vector<int64_t> refs;
        int64_t ref = 0;
        TqmRecordIterator collect = [&](void*, int64_t aRef, uint8_t*)
        {
            refs.push_back(aRef);
            return rirContinue;
        };
        if (aBackward)
            fEngine->IterateBackward(aTrans, ref, nullptr, collect, nullptr, nullptr);
        else
            fEngine->Iterate(aTrans, ref, nullptr, collect, nullptr, nullptr);
        // The callback never stops the scan, so it must have run to the end, which leaves the
        // reference at 0.
        EXPECT_EQ(ref, 0);
        return refs;
    }
    // The same by ReadNextRecord / ReadPrevRecord.
    std::vector<int64_t> Step(TqmBaseTransaction* aTrans, bool aBackward)
    {
        std::vector<int64_t> refs;
        int64_t ref = 0;
        // A chain that loops would never come to 0, so the walk also ends at 100000 references.
        do
        {
            // Starts at 0 in each round, so a read that finds no neighbour and leaves it alone
            // ends the walk.
            int64_t next = 0;
            if (aBackward)
                fEngine->ReadPrevRecord(aTrans, ref, next, nullptr);
            else
                fEngine->ReadNextRecord(aTrans, ref, next, nullptr);
            ref = next;
            if (ref) refs.push_back(ref);
        } while (ref != 0 && refs.size() < 100000);
        return refs;
    }

    // The cast to a reference throws std::bad_cast when MakeFields named an engine of another
    // kind.
    TqmBaseHeapEngine& Heap() { return *dynamic_cast<TqmVariableRecordEngine&>(*fEngine).HeapEngine(); }
    int32_t HeapID() const { return fRecord->HeapDescriptor()->ID(); }

    std::vector<uint8_t> Segment(TqmBaseTransaction* aTrans, int64_t aRef)
    {
        uint16_t size;
        TqmBlockHolder b;
        uint8_t* p = Heap().GetSegment(aTrans, aRef, false, size, b.Block, b.Release);
        // The bytes are copied out while the holder still keeps the block; p must not be used
        // after it.
        return std::vector<uint8_t>(p, p + size);
    }
    // Changes a stored segment in a committed transaction.
    template <class F> void Damage(int64_t aRef, F aChange)
    {
        TestTransaction trans(fBm);
        {
            // The inner scope gives the block back before the commit. The change works in place,
            // so it can alter bytes but not the segment's size.
            uint16_t size;
            TqmBlockHolder b;
            uint8_t* p = Heap().GetSegment(&trans, aRef, true, size, b.Block, b.Release);
            aChange(p, size);
        }
        trans.Commit();
    }
    // The live segments of every heap data block of the table.
    size_t LiveSegments()
    {
        size_t live = 0;
        TqmHeaderAccessHolder header(fMain->HeaderAccess(nullptr, false));
        // Block 0 is the file header, so the data blocks start at 1.
        for (TqmBlockNumber n = 1; n < header->UsedBlocks(); ++n)
        {
            TqmBlockHolder b;
            b.Block = fMain->GetBlock(nullptr, n, 0, false, b.Release);
            // The signature picks heap data blocks and the owner ID those of this table's heap;
            // everything else in the file is passed over.
            if (qmBlockSignature(b.Block) != qmSigHeapDataBlock ||
                fMainFile->fiHeaderAccessFactory->GetID(b.Block) != HeapID())
                continue;
            // From 0, each call moves on to the next live segment until it returns false.
            uint32_t segment = 0;
            uint16_t size;
            while (Heap().BlockHeapEngine()->GetNextSegment(b.Block, segment, size))
                ++live;
        }
        return live;
    }

    EnginePtr fEngine;
};

} // namespace qm::test
