#pragma once
// A table file created with its dictionary as the server creates one: block 0, the stream engine, the
// record engine (and the indices engine when the dictionary has indexes) made in one transaction,
// the dictionary written as "DICT"; reopened by reading the dictionary back and making the engines
// again without transaction. Records are images of the dictionary's fields.

#include "TableFileTestSupport.h"

#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "storage/qmseIndexEngineStaticKeyBstarTree.h"
#include "storage/qmseRecordEngineStatic.h"
#include "storage/qmseServerDataDict.h"
#include "storage/qmsrTimeoutHandling.h"
#include "platform/Format.h"
#include "platform/WideStrings.h"

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace qm::test
{

using TRecord = std::vector<uint8_t>;

class TableEngineFixture : public TableFileFixture
{
  public:
    void SetUp() override
    {
        TableFileFixture::SetUp();
        // Long walks check the thread's deadline; these tests run without one.
        qmStartTimeout(0, true);
    }
    void TearDown() override
    {
        DropEngines();
        fDict.reset();
        TableFileFixture::TearDown();
    }

    // A fresh server dictionary (fields, indexes and the rest are added by the test).
    TqmServerDataDict* NewDictionary()
    {
        fDict.reset(qmNew<TqmServerDataDict>());
        return fDict.get();
    }
    TqmFieldsDescriptor* Fields() const { return fDict->FieldsDescriptor(); }

    // The table file aName made in one committed transaction with the dictionary in fDict.
    void CreateTable(const std::u16string& aName = u"/db/table.qm1")
    {
        fName = aName;
        DropEngines();
        // The check chooses the block size the file is made with.
        fDict->CheckValid(true);
        TestTransaction trans(fBm);
        NewTableFile(aName, &trans, u"sy3fPpxucqv", fDict->FilesDescriptor()->FileDescriptor(0)->BlockSize());
        Owned<TqmBaseStreamEngine> streams(
            TqmBaseStreamEngine::CreateEngine(fDict.get(), fAccess.get(), &trans));
        MakeEngines(&trans);
        fDict->WriteToFile(streams.get(), &trans, qmEngineVersion);
        trans.Commit();
        ASSERT_TRUE(trans.LastFlushOk) << Utf16ToUtf8(trans.LastFailReason);
    }

    // As after a restart: the file opened again, the dictionary read from it, the engines made anew.
    void Reopen()
    {
        DropEngines();
        ReopenTableFile(fName);
        Owned<TqmBaseStreamEngine> streams(TqmBaseStreamEngine::CreateEngine(
            static_cast<TqmBaseStreamDescriptor*>(nullptr), fAccess.get(), nullptr));
        fDict.reset(qmNew<TqmServerDataDict>());
        fDict->ReadFromFile(streams.get(), nullptr);
        MakeEngines(nullptr);
    }

    // Runs aWork in a new transaction and commits it (or rolls it back).
    void InTrans(const std::function<void(TqmBaseTransaction*)>& aWork, bool aCommit = true)
    {
        TestTransaction trans(fBm);
        try
        {
            aWork(&trans);
        }
        catch (...)
        {
            trans.Rollback();
            throw;
        }
        if (aCommit)
        {
            trans.Commit();
            ASSERT_TRUE(trans.LastFlushOk);
        }
        else
            trans.Rollback();
    }

    // A record image of the dictionary with every byte drawn from aRandom (null words included).
    TRecord RandomRecord(std::mt19937& aRandom) const
    {
        TRecord r(size_t(Fields()->RecordLength()));
        for (uint8_t& b : r)
            b = uint8_t(aRandom());
        return r;
    }
    uint32_t RecordLength() const { return uint32_t(Fields()->RecordLength()); }

    virtual void MakeEngines(TqmBaseTransaction* aTrans)
    {
        fRecords.reset(TqmBaseRecordEngine::CreateEngine(fDict.get(), Files(), aTrans));
        fIndices.reset(TqmBaseIndicesEngine::CreateEngine(fDict.get(), Files(), fRecords.get(), aTrans));
    }
    virtual void DropEngines()
    {
        fIndices.reset();
        fRecords.reset();
    }

    uint32_t UsedBlocks()
    {
        TqmHeaderAccessHolder header(fAccess->HeaderAccess(nullptr, false));
        return header->UsedBlocks();
    }
    // Changes a committed block of the file in place (a damaged file).
    void Damage(TqmBlockNumber aBlock, const std::function<void(PqmBlock)>& aChange)
    {
        InTrans(
            [&](TqmBaseTransaction* t)
            {
                TqmBlockHolder b;
                b.Block = fBm->GetBlock(fFile, t, aBlock, true, b.Release);
                aChange(b.Block);
            });
    }
    // A copy of a committed block.
    std::vector<uint8_t> BlockBytes(TqmBlockNumber aBlock)
    {
        TqmBlockHolder b;
        b.Block = fBm->GetBlock(fFile, nullptr, aBlock, false, b.Release);
        return std::vector<uint8_t>(b.Block, b.Block + fFile->fiBlockSizeBytes);
    }

    // Every record with exactly its keys in every index, in index order, and every tree sound; the
    // first difference found, empty when none.
    std::u16string IndexesMatchRecords(TqmBaseTransaction* aTrans = nullptr)
    {
        std::vector<std::pair<int64_t, TRecord>> records;
        TRecord buffer(RecordLength());
        uint8_t* target = buffer.data();
        int64_t last = 0;
        fRecords->Iterate(
            aTrans, last, &target,
            [&](void*, int64_t aRefNr, uint8_t*)
            {
                records.emplace_back(aRefNr, buffer);
                return rirContinue;
            },
            nullptr, nullptr);
        for (int32_t i = 0; i < fIndices->IndexCount(); ++i)
        {
            auto* tree = static_cast<TqmStaticKeyBstarTreeIndexEngine*>(fIndices->biseGetIndex(i));
            const std::u16string name = u"index " + IntToStr(int64_t(i)) + u": ";
            const std::u16string fault = tree->CheckTree(aTrans);
            if (!fault.empty()) return name + fault;
            TqmBaseKeyEngine* keys = tree->KeyEngine();
            using TKey = std::pair<TRecord, int64_t>;
            std::vector<TKey> expected, found;
            for (const auto& [ref, record] : records)
            {
                TRecord key(keys->KeyLength());
                const uint32_t built = keys->BuildKey(record.data(), key.data(), ref, false);
                if (built == 0) expected.emplace_back(std::move(key), ref);
            }
            std::sort(expected.begin(), expected.end(),
                      [&](const TKey& a, const TKey& b)
                      {
                          const int32_t c = keys->CompareKey(a.first.data(), b.first.data());
                          return c != 0 ? c < 0 : a.second < b.second;
                      });
            Owned<TqmBaseIndexPath> path(tree->CreateIndexPath());
            tree->Iterate(
                aTrans, path.get(), nullptr,
                [&](void*, int64_t aRefNr, PqmByteArray aKey)
                {
                    found.emplace_back(TRecord(aKey, aKey + keys->KeyLength()), aRefNr);
                    return kirContinue;
                },
                {}, nullptr, {}, {}, nullptr, nullptr);
            if (found.size() != expected.size())
                return name + IntToStr(int64_t(found.size())) + u" keys for " +
                       IntToStr(int64_t(expected.size()));
            for (size_t k = 0; k < found.size(); ++k)
                if (found[k].second != expected[k].second ||
                    keys->CompareKey(found[k].first.data(), expected[k].first.data()) != 0)
                    return name + u"key " + IntToStr(int64_t(k)) + u" differs";
        }
        return {};
    }

    TqmStaticRecordEngine* Static() const { return dynamic_cast<TqmStaticRecordEngine*>(fRecords.get()); }

    Owned<TqmServerDataDict> fDict;
    Owned<TqmBaseRecordEngine> fRecords;
    Owned<TqmBaseIndicesEngine> fIndices;
    std::u16string fName;
};

} // namespace qm::test
