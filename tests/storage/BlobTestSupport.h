#pragma once
// A table with a BLOB file for the BLOB engine tests: the engine named by its BLOB descriptor, made
// as for a new table, reopened as after a restart, and a differential run of random writes,
// truncations and reads against std::string models with commits, rollbacks and reopenings between.

#include "SubEngineTestSupport.h"

#include "foundation/qmllStreams.h"
#include "storage/qmseBlobEngineBase.h"
#include "storage/qmsrTimeoutHandling.h"

#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace qm::test
{

class BlobTableFixture : public SubEngineFixture
{
  protected:
    using EnginePtr = std::unique_ptr<TqmBaseBlobEngine>;

    void SetUp() override
    {
        SubEngineFixture::SetUp();
        // Long walks check the thread's deadline: none here.
        qmStartTimeout(0, true);
    }

    // The table's BLOB descriptor naming aEngine in the 8 KB second file, and its engine made as for a
    // new table (its header section created in a committed transaction).
    void MakeTable(const std::u16string& aEngine, TqmClass aDescriptorClass = nullptr)
    {
        // The BLOB file is a file of its own, with its own header.
        fSecond.reset(qmNew<TqmBlockAccess>(fSecondFile, nullptr, u"orders", 0));
        fFiles = {fMain.get(), fSecond.get()};
        TqmBaseBlobDescriptor* blob = fDict->AddBlobDescriptor(aDescriptorClass);
        blob->SetBlobEngine(aEngine);
        blob->SetFileNumber(1);
        blob->CheckValid(false);
        TestTransaction trans(fBm);
        fEngine.reset(TqmBaseBlobEngine::CreateEngine(fDict.get(), fFiles, &trans));
        trans.Commit();
        ASSERT_TRUE(trans.LastFlushOk);
    }

    // As after a process restart: both files opened again and the engine made without a transaction.
    void Reopen()
    {
        fEngine.reset();
        ReopenFiles();
        fEngine.reset(TqmBaseBlobEngine::CreateEngine(fDict.get(), fFiles, nullptr));
    }

    void TearDown() override
    {
        fEngine.reset();
        SubEngineFixture::TearDown();
    }

    std::string Read(TqmBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset = 0,
                     uint32_t aLen = 0xFFFFFFFFu, uint32_t* aResult = nullptr)
    {
        TqmMemoryStream stream;
        uint32_t result = fEngine->Read(aTrans, aBlobNr, aOffset, aLen, LinkRead, stream);
        if (aResult)
            *aResult = result;
        else
            EXPECT_EQ(result, 0u);
        return std::string(static_cast<const char*>(stream.Memory()), size_t(stream.Size()));
    }

    uint32_t Length(TqmBaseTransaction* aTrans, int64_t aBlobNr)
    {
        uint32_t length = 0;
        EXPECT_EQ(fEngine->GetBlobLength(aTrans, aBlobNr, LinkLength, length), 0u);
        return length;
    }

    void Write(TqmBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset, const std::string& aData)
    {
        fEngine->Write(aTrans, aBlobNr, aOffset, uint32_t(aData.size()), aData.data());
    }

    int64_t NewBlob(const std::string& aContent = {})
    {
        TestTransaction trans(fBm);
        int64_t number = 0;
        fEngine->AddBlob(&trans, number);
        if (!aContent.empty()) Write(&trans, number, 0, aContent);
        trans.Commit();
        EXPECT_TRUE(trans.LastFlushOk);
        return number;
    }

    // The link methods the server would supply: a link answers "<table>#<number>" as its content.
    static std::string LinkContent(const std::u16string& aTable, int64_t aBlobNr)
    {
        return std::string(aTable.begin(), aTable.end()) + "#" + std::to_string(aBlobNr);
    }
    TqmBlobLinkRead LinkRead = [](const std::u16string& aTable, int64_t aBlobNr, uint32_t aOffset,
                                  uint32_t aLen, TStream& aStream) -> uint32_t
    {
        std::string content = LinkContent(aTable, aBlobNr);
        if (aOffset < content.size())
            aStream.WriteBuffer(content.data() + aOffset, std::min<size_t>(aLen, content.size() - aOffset));
        return 0;
    };
    TqmBlobLinkGetLength LinkLength = [](const std::u16string& aTable, int64_t aBlobNr, uint32_t& aLength)
    {
        aLength = uint32_t(LinkContent(aTable, aBlobNr).size());
        return 0u;
    };

    // Random writes, truncations and reads on a few BLOBs, each checked against its model; every step
    // ends in a commit or a rollback, and the table is reopened now and then. aCheck runs after each
    // reopening with the BLOB numbers (a structure check of the engine's own). Steps scale with
    // QM_BLOB_STEPS, the seed is QM_BLOB_SEED when set. fLargest: the largest size a BLOB reached.
    void RunDifferential(uint32_t aSeed, uint32_t aSteps, uint32_t aLargeMax,
                         const std::function<void(const std::vector<int64_t>&)>& aCheck)
    {
        if (const char* scale = std::getenv("QM_BLOB_STEPS")) aSteps = uint32_t(std::atoi(scale));
        if (const char* seed = std::getenv("QM_BLOB_SEED"))
        {
            aSeed = uint32_t(std::atoi(seed));
            fOwnSeed = true;
        }
        fLargest = 0;
        std::mt19937 random(aSeed);
        auto below = [&](uint64_t aBound) { return aBound == 0 ? 0 : uint32_t(random() % aBound); };
        const size_t cap = 4 * size_t(aLargeMax);

        std::vector<int64_t> numbers;
        for (int i = 0; i < 4; ++i)
            numbers.push_back(NewBlob());
        std::vector<std::string> committed(numbers.size()), current(numbers.size());

        auto verifyAll = [&](TqmBaseTransaction* aTrans)
        {
            for (size_t i = 0; i < numbers.size(); ++i)
            {
                ASSERT_EQ(Length(aTrans, numbers[i]), current[i].size()) << "BLOB " << i;
                ASSERT_TRUE(Read(aTrans, numbers[i]) == current[i]) << "BLOB " << i;
            }
        };

        for (uint32_t step = 0; step < aSteps; ++step)
        {
            SCOPED_TRACE("step " + std::to_string(step));
            TestTransaction trans(fBm);
            for (uint32_t op = 0, ops = 1 + below(4); op < ops; ++op)
            {
                const size_t b = below(numbers.size());
                std::string& model = current[b];
                const uint32_t kind = below(10);
                if (kind < 6)
                {
                    // Appends are common: they grow trees at their right edge.
                    uint32_t offset = below(3) == 0 ? uint32_t(model.size()) : below(model.size() + 1);
                    uint32_t roll = below(10);
                    uint32_t size = roll < 5 ? below(40) : roll < 7 ? below(20000) : below(aLargeMax);
                    if (offset + size > cap) size = uint32_t(cap - std::min<size_t>(cap, offset));
                    std::string data(size, '\0');
                    for (char& c : data)
                        c = char(random());
                    Write(&trans, numbers[b], offset, data);
                    if (offset + data.size() > model.size()) model.resize(offset + data.size());
                    model.replace(offset, data.size(), data);
                    fLargest = std::max(fLargest, model.size());
                }
                else if (kind < 8)
                {
                    uint32_t roll = below(4);
                    uint32_t length = roll == 0   ? 0
                                      : roll == 1 ? below(std::min<size_t>(13, model.size() + 1))
                                                  : below(model.size() + 1);
                    fEngine->Truncate(&trans, numbers[b], length);
                    model.resize(length);
                }
                ASSERT_EQ(Length(&trans, numbers[b]), model.size());
                uint32_t offset = below(model.size() + 2);
                uint32_t size = below(70000);
                std::string expected = offset < model.size() ? model.substr(offset, size) : std::string();
                ASSERT_TRUE(Read(&trans, numbers[b], offset, size) == expected);
            }
            if (below(4) != 0)
            {
                trans.Commit();
                ASSERT_TRUE(trans.LastFlushOk);
                committed = current;
            }
            else
            {
                trans.Rollback();
                fEngine->Rollback(&trans);
                current = committed;
            }
            if (step % 5 == 4)
            {
                Reopen();
                verifyAll(nullptr);
                aCheck(numbers);
            }
        }
        Reopen();
        verifyAll(nullptr);
        aCheck(numbers);
    }

    EnginePtr fEngine;
    size_t fLargest = 0;
    // The run's seed came from the environment: sizes reached differ.
    bool fOwnSeed = false;
};

} // namespace qm::test
