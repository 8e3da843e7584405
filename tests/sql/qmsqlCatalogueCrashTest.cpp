// Power cuts at every sync point of the catalogue's creation by a folder's first statement: after the
// folder is opened again by a new process, the next statement succeeds and finds the four tables whole.
// Power cuts in the catalogue's stores, overwrites, drops and upgrades, and I/O errors in a change of the
// system password.

#include "SqlCatalogueTestSupport.h"
#include "SqlFolderCrashTest.h"

namespace qm::sqltest
{
namespace
{

using test::LastMessage;

// Puts a folder's SQL catalogue through simulated power cuts and injected I/O errors, then checks
// what the next opening finds. The tests on power cuts build a folder in a TestFileSystem and hand
// it to CutPowerAtEverySync with an operation and a check that reads back through fDb. A second
// fixture adds a known procedure "p" and OnCatalogue, which turns exceptions into codes so that
// operation and check can report failure alike. The password test runs its own loop instead,
// copying the prepared folder for each round so that no round inherits another's damage.
class CatalogueCrashTest : public SqlFolderCrashTest
{
  protected:
    // Every catalogue table opens with the system password.
    void ExpectTablesWhole()
    {
        for (int kind = 0; kind < qmSqlCatalogueKindCount; ++kind)
        {
            TqmAbstractCursor* cursor = nullptr;
            EXPECT_EQ(fDb->CursorOpen(cursor, qmSqlCatalogueTableName(TqmSqlCatalogueKind(kind)),
                                      qmSqlSystemPassword, omReadOnly, smShared, 5000, true),
                      0u)
                << Utf16ToUtf8(LastMessage());
            if (!cursor) continue;
            // Starting at 1 makes a call that reports success without setting the count fail the
            // zero check below.
            uint32_t count = 1;
            EXPECT_EQ(cursor->GetRecordCount(count, false), 0u);
            EXPECT_EQ(count, 0u);
            qmFree(cursor);
        }
    }
};

TEST_F(CatalogueCrashTest, APowerCutAtEverySyncOfTheCreationLeavesAFolderThatWorks)
{
    TestFileSystem prepared;
    prepared.CreateDirectory(u"/db/");
    // The prepared folder is a bare directory, so the creation of the tables falls inside the
    // statement being cut. The check ignores its flag because the folder has to work whether or
    // not that statement finished.
    CutPowerAtEverySync(prepared, u"#T 1000", 3, nullptr,
                        [&](bool)
                        {
                            // The statement has to run before the tables are opened: it makes good
                            // whatever the cut left missing, while ExpectTablesWhole opens them by
                            // name and creates nothing.
                            EXPECT_EQ(Run(u"#T 1000"), 0u) << Utf16ToUtf8(LastMessage());
                            ExpectTablesWhole();
                        });
}

} // namespace
} // namespace qm::sqltest

namespace qm::sqltest
{
namespace
{

using test::LastMessage;

// A large code BLOB, so that it spans blocks.
std::vector<uint8_t> CodeBytes(uint8_t aSeed)
{
    std::vector<uint8_t> bytes(20000);
    // The pattern repeats after 256 bytes, and two different seeds differ at every position. With
    // seed 1 the bytes start 1, 8, 15, and index 37 gives 260, stored as 4.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7 + aSeed);
    return bytes;
}

class CatalogueChangeCrashTest : public SqlFolderCrashTest
{
  protected:
    // Runs aWork on the folder's catalogue; 0, or the code of what it raised (1 without one).
    uint32_t OnCatalogue(const std::function<void(TqmSqlPSMDictionary&)>& aWork)
    {
        uint32_t code = 0;
        TqmSqlPSMDictionary* catalogue = fDb ? CatalogueOf(fDb, &code) : nullptr;
        // Zero means success to the callers, so a missing catalogue without a code of its own, or
        // a folder that is not open, has to become 1.
        if (!catalogue) return code ? code : 1;
        try
        {
            aWork(*catalogue);
            return 0;
        }
        catch (const EqmBaseException& error)
        {
            // An exception carrying code 0 is mapped to 1 for the same reason; passed on as it is,
            // it would count as a finished operation.
            return error.ErrorCode() ? uint32_t(error.ErrorCode()) : 1;
        }
        catch (...)
        {
            return 1;
        }
    }

    // A folder whose catalogue holds procedure "p" (old bytes, source "old").
    void Prepare(TestFileSystem& aPrepared)
    {
        // Start and Stop both run inside this scope, so the folder is closed again before a test
        // copies or cuts it.
        ScopedDefaultFileSystem scope(aPrepared);
        aPrepared.CreateDirectory(u"/db/");
        Start();
        EXPECT_EQ(OnCatalogue([](TqmSqlPSMDictionary& c)
                              { StoreRoutine(c, ckProcedures, u"p", CodeBytes(1), u"old", u"old"); }),
                  0u)
            << Utf16ToUtf8(LastMessage());
        Stop();
    }

    // The procedure's stored state: absent, or its bytes with its source.
    struct TState
    {
        bool Present = false;
        std::vector<uint8_t> Code;
        std::u16string Source;
    };
    TState Read(const std::u16string& aName)
    {
        TState state;
        EXPECT_EQ(OnCatalogue(
                      [&](TqmSqlPSMDictionary& c)
                      {
                          state.Present = RoutineExists(c, ckProcedures, aName);
                          // Loading an absent routine raises, so the work ends here and leaves
                          // Code and Source empty.
                          if (!state.Present) return;
                          state.Code = LoadRoutine(c, ckProcedures, aName);
                          TqmSqlPSMDictionaryLock lock(c);
                          std::u16string description;
                          c.ProcedureQueryInfo(aName, description, state.Source);
                      }),
                  0u)
            << Utf16ToUtf8(LastMessage());
        return state;
    }
};

TEST_F(CatalogueChangeCrashTest, AfterAPowerCutAtEverySyncOfAStoreEachRowIsOldOrNew)
{
    TestFileSystem prepared;
    Prepare(prepared);
    CutPowerAtEverySync(
        prepared,
        [&]
        {
            return OnCatalogue([](TqmSqlPSMDictionary& c)
                               { StoreRoutine(c, ckProcedures, u"q", CodeBytes(2), u"new"); });
        },
        2, nullptr,
        [&](bool aDone)
        {
            const TState q = Read(u"q");
            // A store that reported success must be found. One that was cut may have left the row
            // or not, but a row that is there must have its full code and its source.
            if (aDone)
            {
                EXPECT_TRUE(q.Present);
            }
            if (q.Present)
            {
                EXPECT_EQ(q.Code, CodeBytes(2));
                EXPECT_EQ(q.Source, u"new");
            }
            // No test of Present is needed for the neighbouring row: if "p" were lost, its empty
            // Code would differ from the 20000 expected bytes.
            const TState p = Read(u"p");
            EXPECT_EQ(p.Code, CodeBytes(1));
            EXPECT_EQ(p.Source, u"old");
        });
}

TEST_F(CatalogueChangeCrashTest, AfterAPowerCutAtEverySyncOfAnOverwriteTheRowIsOldOrNew)
{
    TestFileSystem prepared;
    Prepare(prepared);
    CutPowerAtEverySync(
        prepared,
        [&]
        {
            // "P" addresses the row prepared as "p", since names match without regard to case. The
            // final true allows the overwrite; without it an existing name is refused.
            return OnCatalogue(
                [](TqmSqlPSMDictionary& c)
                { StoreRoutine(c, ckProcedures, u"P", CodeBytes(3), u"new", u"", u"", true); });
        },
        2, nullptr,
        [&](bool aDone)
        {
            const TState p = Read(u"p");
            ASSERT_TRUE(p.Present);
            // The source tells which version survived, and the code must belong to the same one:
            // "new" goes with seed 3, "old" with seed 1. A row mixing the two fails.
            const bool isNew = p.Source == u"new";
            EXPECT_TRUE(isNew || p.Source == u"old") << Utf16ToUtf8(p.Source);
            EXPECT_EQ(p.Code, CodeBytes(isNew ? 3 : 1));
            if (aDone)
            {
                EXPECT_TRUE(isNew);
            }
        });
}

TEST_F(CatalogueChangeCrashTest, AfterAPowerCutAtEverySyncOfADropTheRowIsWholeOrGone)
{
    TestFileSystem prepared;
    Prepare(prepared);
    CutPowerAtEverySync(
        prepared,
        [&] { return OnCatalogue([](TqmSqlPSMDictionary& c) { DropRoutine(c, ckProcedures, u"p"); }); }, 2,
        nullptr,
        [&](bool aDone)
        {
            const TState p = Read(u"p");
            if (aDone)
            {
                EXPECT_FALSE(p.Present);
            }
            if (p.Present)
            {
                EXPECT_EQ(p.Code, CodeBytes(1));
            }
        });
}

TEST_F(CatalogueChangeCrashTest, AfterAPowerCutAtEverySyncOfAnUpgradeEveryRowLoadsEqual)
{
    // One code of 20000 bytes and one of three, so the upgrade has to carry over both a long and a
    // short BLOB.
    const std::vector<TOldRow> rows = {{u"One", CodeBytes(4), u"first"}, {u"two", {9, 8, 7}, u"second"}};
    TestFileSystem prepared;
    {
        ScopedDefaultFileSystem scope(prepared);
        prepared.CreateDirectory(u"/db/");
        Start();
        for (int kind = 0; kind < qmSqlCatalogueKindCount; ++kind)
            ASSERT_EQ(BuildOldCatalogueTable(fDb, TqmSqlCatalogueKind(kind), rows), 0u)
                << Utf16ToUtf8(LastMessage());
        Stop();
    }
    CutPowerAtEverySync(
        prepared, [&] { return Run(u"#T 1000"); }, 4, nullptr,
        [&](bool)
        {
            // Opening the catalogue here has to complete an upgrade that was cut short, because
            // the rows are loaded straight afterwards whether or not the first attempt finished.
            EXPECT_EQ(OnCatalogue(
                          [&](TqmSqlPSMDictionary& c)
                          {
                              for (int kind = 0; kind < qmSqlCatalogueKindCount; ++kind)
                                  for (const TOldRow& row : rows)
                                      EXPECT_EQ(LoadRoutine(c, TqmSqlCatalogueKind(kind), row.Name), row.Code)
                                          << kind;
                          }),
                      0u)
                << Utf16ToUtf8(LastMessage());
        });
}

TEST_F(CatalogueChangeCrashTest, AnIOErrorAtEveryCallOfAChangeOfTheSystemPasswordLeavesOnePassword)
{
    TestFileSystem prepared;
    Prepare(prepared);
    // The password each table opens with, among the two ("?" for neither).
    auto keys = [&](const std::u16string& aNew)
    {
        std::vector<std::u16string> found;
        for (int kind = 0; kind < qmSqlCatalogueKindCount; ++kind)
        {
            std::u16string key = u"?";
            for (const std::u16string& candidate : {std::u16string(qmSqlSystemPassword), aNew})
            {
                TqmAbstractCursor* cursor = nullptr;
                // The table is opened directly, not through the catalogue, so the answer does not
                // depend on which password the catalogue believes is current.
                if (fDb->CursorOpen(cursor, qmSqlCatalogueTableName(TqmSqlCatalogueKind(kind)), candidate,
                                    omReadOnly, smShared, 5000, true) == 0)
                {
                    key = candidate;
                    qmFree(cursor);
                    break;
                }
            }
            found.push_back(key);
        }
        return found;
    };
    auto change = [&](const std::u16string& aNew)
    {
        return OnCatalogue(
            [&](TqmSqlPSMDictionary& c)
            {
                TqmSqlPSMDictionaryLock lock(c);
                c.ChangeSystemPassword(u"", aNew);
            });
    };
    uint64_t calls = 0;
    {
        TestFileSystem fs;
        fs.CopyFrom(prepared);
        ScopedDefaultFileSystem scope(fs);
        Start();
        ASSERT_NE(CatalogueOf(fDb), nullptr);
        // The catalogue is opened before the counter is reset, and the count is read before Stop,
        // so calls covers the password change alone and not the opening or closing around it.
        fs.ResetCalls();
        ASSERT_EQ(change(u"new"), 0u) << Utf16ToUtf8(LastMessage());
        calls = fs.Calls(FileOp::Any);
        Stop();
        Start();
        EXPECT_EQ(keys(u"new"), std::vector<std::u16string>(4, u"new"));
        Stop();
    }
    ASSERT_GT(calls, 0u);
    int failures = 0;
    // With calls at 10 this makes eleven rounds, with after running from 0 to 10, each on a fresh
    // copy of the folder.
    for (uint64_t after = 0; after <= calls; ++after)
    {
        SCOPED_TRACE(after);
        TestFileSystem fs;
        fs.CopyFrom(prepared);
        ScopedDefaultFileSystem scope(fs);
        Start();
        // Opening the catalogue ahead of the fault repeats the order of the counting run, so the
        // fault meets the change and not the opening.
        ASSERT_NE(CatalogueOf(fDb), nullptr);
        fs.AddFault(FaultRule{FileOp::Any, u"", after, false, EIO});
        const bool done = change(u"new") == 0;
        // Faults end before Stop and Start, so closing, reopening and the reading of the passwords
        // run without injected errors.
        fs.ClearFaults();
        failures += done ? 0 : 1;
        Stop();
        Start();
        const std::vector<std::u16string> found = keys(u"new");
        // Four equal entries are required. Three tables under the new password and one under the
        // old fail, and so does a "?" for a table that neither password opens.
        EXPECT_TRUE(found == std::vector<std::u16string>(4, u"new") ||
                    found == std::vector<std::u16string>(4, qmSqlSystemPassword))
            << Utf16ToUtf8(found[0] + u"," + found[1] + u"," + found[2] + u"," + found[3]);
        if (done)
        {
            // A change that reported success must have taken effect; a failed one may end with
            // either password. The first entry is enough, as the comparison above covers the other
            // three.
            EXPECT_EQ(found[0], u"new");
        }
        Stop();
    }
    // Guards the loop itself: had no fault made a change fail, the rounds above would have shown
    // nothing about errors.
    EXPECT_GT(failures, 0);
}

} // namespace
} // namespace qm::sqltest
