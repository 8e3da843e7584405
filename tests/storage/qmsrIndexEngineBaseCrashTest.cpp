// The power fails at every sync point of transactions that insert, update and delete records of a
// table with three indexes; after recovery each transaction is there whole or not at all, and every
// record has exactly its keys in every index.

#include "storage/qmsrIndexEngineBase.h"

#include "TableEngineTestSupport.h"

#include <map>

namespace qm
{
namespace
{

using test::TRecord;

using TModel = std::map<int32_t, TRecord>;

// Runs the same seeded transactions again and again on fresh file systems. Run keeps a model of
// what was committed, beside the state the failed transaction would have made, and the test
// compares the recovered table with both.
class IndexCrashTest : public test::TableEngineFixture
{
  public:
    void Define()
    {
        NewDictionary();
        Fields()->AddField(u"id", u"", qmtInt32, 0, 0, false);
        Fields()->AddField(u"name", u"", qmtNullString, 12, 0, false);
        Fields()->AddField(u"code", u"", qmtInt32, 0, 0, false);
        Fields()->AddField(u"score", u"", qmtDouble, 0, 0, false);
        // The added index must have a compound key descriptor for this unchecked cast to hold. One
        // field makes up each key.
        auto key = [&](const char16_t* aName, TqmIndexDups aDups, int32_t aField)
        {
            static_cast<TqmCompKeyDescriptor*>(
                fDict->IndicesDescriptor()->AddIndex(aName, 0, aDups)->KeyDescriptor())
                ->Add(aField);
        };
        key(u"ById", idNone, 0);
        key(u"ByName", idAll, 1);
        key(u"ByCode", idNone, 2);
    }
    // The same id and variant give the same record. Names repeat after five variants, so ByName
    // gets duplicates. Codes stay unique by id: id 3 with variant 12345 gives 3345, and the codes
    // of id 4 start at 4000.
    TRecord Rec(int32_t aId, uint32_t aVariant) const
    {
        TRecord r(RecordLength());
        Fields()->InitRecord(r.data());
        Fields()->fsdSetFieldByIndexAsVariant(r.data(), 0, Variant(aId));
        Fields()->fsdSetFieldByIndexAsVariant(r.data(), 1, Variant(std::string(1, char('a' + aVariant % 5))));
        Fields()->fsdSetFieldByIndexAsVariant(r.data(), 2, Variant(int32_t(aId * 1000 + aVariant % 1000)));
        Fields()->fsdSetFieldByIndexAsVariant(r.data(), 3, Variant(double(aVariant) / 7));
        return r;
    }
    // The records by id, and where each one lives.
    TModel ReadAll(std::map<int32_t, int64_t>* aRefs = nullptr)
    {
        TModel m;
        TRecord buffer(RecordLength());
        uint8_t* target = buffer.data();
        int64_t last = 0;
        // Iterate fills buffer through target before the callback runs, so the callback copies the
        // whole buffer into the map. The id is the first field, in the first four bytes.
        fRecords->Iterate(
            nullptr, last, &target,
            [&](void*, int64_t aRefNr, uint8_t*)
            {
                int32_t id;
                std::memcpy(&id, buffer.data(), 4);
                m[id] = buffer;
                if (aRefs) (*aRefs)[id] = aRefNr;
                return rirContinue;
            },
            nullptr, nullptr);
        return m;
    }

    // Runs the transactions against the open table; False when a commit failed (the crash came).
    // aModel follows every commit; aInFlight holds what the failed one would have made.
    bool Run(int aTransactions, uint32_t aSeed, TModel& aModel, TModel& aInFlight)
    {
        // A generator seeded here makes each run repeat the dry run exactly, so sync number n
        // falls in the same place every time.
        std::mt19937 random(aSeed);
        std::map<int32_t, int64_t> refs;
        ReadAll(&refs);
        // Ids start again at 1 on every call, so the table must hold none of them yet or the
        // unique ById index refuses the insert.
        int32_t nextId = 1;
        for (int t = 0; t < aTransactions; ++t)
        {
            // The steps change this copy, and aModel takes it over only after the commit. The refs
            // are not copied, since Run ends at the first failure and they are not needed after
            // it.
            TModel next = aModel;
            test::TestTransaction trans(fBm);
            const bool committed = test::CommitOrRollBack(
                trans,
                [&]
                {
                    // A transaction has 3 to 7 steps. An empty table turns any step into an
                    // insert.
                    for (int step = 0, steps = 3 + int(random() % 5); step < steps; ++step)
                    {
                        const uint32_t op = random() % 3;
                        if (op == 0 || next.empty())
                        {
                            const int32_t id = nextId++;
                            TRecord r = Rec(id, random());
                            int64_t ref = 0;
                            fRecords->AddRecord(&trans, ref, r.data());
                            if (fIndices->InsertKeys(&trans, ref, r.data(), nullptr) != 0)
                                throw Exception(u"refused");
                            next[id] = r;
                            refs[id] = ref;
                            continue;
                        }
                        auto it = std::next(next.begin(), long(random() % next.size()));
                        const int64_t ref = refs.at(it->first);
                        if (op == 1)
                        {
                            // The keys are found from the old image, so it must hold the bytes
                            // they were built from. The model keeps exactly those.
                            if (fIndices->DeleteKeys(&trans, ref, it->second.data(), nullptr) != 0)
                                throw Exception(u"refused");
                            fRecords->DeleteRecord(&trans, ref);
                            // The iterator still supplies the id here, so the model entry is
                            // erased after this.
                            refs.erase(it->first);
                            next.erase(it);
                        }
                        else
                        {
                            TRecord changed = Rec(it->first, random());
                            // Both images carry the same reference number because the record stays
                            // in its place.
                            if (fIndices->UpdateKeys(&trans, ref, it->second.data(), ref, changed.data(),
                                                     nullptr) != 0)
                                throw Exception(u"refused");
                            fRecords->UpdateRecord(&trans, ref, changed.data(), nullptr);
                            it->second = changed;
                        }
                    }
                    // Set after the last step and before the commit. If the power goes earlier,
                    // this still holds the previous committed state, or nothing in the first
                    // transaction, and so cannot pass for a new one.
                    aInFlight = next;
                });
            if (!committed) return false;
            aModel = next;
        }
        return true;
    }

    // Everything of the running process goes: engines, files, the buffer manager.
    void Die()
    {
        DropEngines();
        fAccess.reset();
        Restart();
    }
};

TEST_F(IndexCrashTest, PowerCutAtEverySyncPointLeavesWholeTransactionsAndTheirKeys)
{
    constexpr int cTransactions = 6;
    // The dry run and the cut runs share this seed; with different ones the counted syncs would
    // not be those that are cut.
    const uint32_t cSeed = test::TestSeed(31337);
    const std::u16string table = u"/db/crash.qm1";
    // A dry run counts the sync points of the transactions.
    uint64_t syncs = 0;
    {
        TestFileSystem fs;
        fs.CreateDirectory(u"/db/");
        bool counting = false;
        test::HookedFileSystem hooked(fs,
                                      [&](FileOp aOp, const std::u16string&, bool aAfter)
                                      {
                                          // The hook is called before and after an operation;
                                          // counting only the first call counts a sync once.
                                          if (counting && !aAfter &&
                                              (aOp == FileOp::Sync || aOp == FileOp::SyncDirectory))
                                              syncs++;
                                      });
        ScopedDefaultFileSystem scope(hooked);
        Restart();
        Define();
        CreateTable(table);
        TModel model, inFlight;
        counting = true;
        ASSERT_TRUE(Run(cTransactions, cSeed, model, inFlight));
        counting = false;
        // The files are dropped while their file system still exists; it goes at the end of this
        // block.
        Die();
    }
    // At least two syncs for each transaction, 12 here. With fewer, the loop below would hardly
    // test anything.
    ASSERT_GE(syncs, uint64_t(cTransactions) * 2);

    int whole = 0, absent = 0;
    // The power goes right before a sync, or right after it returned.
    for (uint64_t cut = 2; cut <= 2 * syncs + 1; ++cut)
    {
        const uint64_t cutAt = cut / 2;
        const bool afterSync = cut % 2;
        SCOPED_TRACE(testing::Message() << "sync " << cutAt << (afterSync ? " after" : " before"));
        TestFileSystem fs;
        fs.CreateDirectory(u"/db/");
        uint64_t seen = 0;
        bool armed = false;
        test::HookedFileSystem hooked(fs,
                                      [&](FileOp aOp, const std::u16string& aPath, bool aAfter)
                                      {
                                          if (!armed || (aOp != FileOp::Sync && aOp != FileOp::SyncDirectory))
                                              return;
                                          // Only the call before a sync raises seen, whichever
                                          // side is wanted. For sync 3, the before cut comes when
                                          // seen reaches 3, and the after cut when that same sync
                                          // returns with seen still at 3.
                                          if (aAfter ? seen == cutAt && afterSync
                                                     : ++seen == cutAt && !afterSync)
                                          {
                                              // The process dies with the power: nothing it would still
                                              // do reaches the disk. Every other cut is a harsh one, with
                                              // torn pages and half-made folder changes.
                                              armed = false;
                                              // Cuts after a sync pass 0; those before it pass a
                                              // number that differs from run to run, such as 15838
                                              // for cut 2.
                                              fs.PowerCut({cut % 2 ? 0 : cut * 7919, true});
                                              // The error leaves the sync as an exception, which
                                              // makes the commit in Run fail.
                                              FileSystem::RaiseError(EIO, u"Sync", aPath);
                                          }
                                      });
        ScopedDefaultFileSystem scope(hooked);
        Restart();
        Define();
        CreateTable(table);
        TModel model, inFlight;
        armed = true;
        const bool crashed = !Run(cTransactions, cSeed, model, inFlight);
        armed = false;
        // A run that reported no failure has its power cut here, so recovery is tested after it as
        // well.
        if (!crashed) fs.PowerCut({0, true});
        // Must come before Revive: what the dying process still does must not reach the disk.
        Die();
        fs.Revive();

        // Recovery works on the folder and must be finished before the table is opened again.
        qmJournalEngineClass.load()->Check(u"", u"/db/");
        Reopen();
        const TModel found = ReadAll();
        // The committed state is compared first. The state of the failed transaction is accepted
        // only if there was a failure; anything else is a torn transaction.
        if (found == model)
            ++absent;
        else if (crashed && found == inFlight)
            ++whole;
        else
            ADD_FAILURE() << "the table holds part of a transaction";
        EXPECT_EQ(IndexesMatchRecords(), u"");
        Die();
    }
    // Both outcomes must occur, or the cuts missed one side of the commit point.
    EXPECT_GT(absent, 0);
    EXPECT_GT(whole, 0) << "some cuts came after the commit point";
}

} // namespace
} // namespace qm
