// A power cut at every sync point of a restructure made through the table proxy: once a new process
// opens the folder again, the table is whole under its name, in its old or its new layout, with every
// committed row.

#include "SqlFolderCrashTest.h"

#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlProxiesTable.h"

#include <functional>

namespace qm::sqltest
{
namespace
{

using test::LastMessage;

// Repeats a table change with the power cut at one sync after another and checks what a fresh
// start finds. CutPowerAtEverySyncOf first runs the change uncut to count its syncs, then replays
// it from the same prepared files, once per cut. Change performs the operation on "r" and turns
// every reported failure into false, while Rows reads the table back directly through a cursor.
// The numbering of the cuts holds only because each run starts from an identical copy and does the
// same work.
class RestructureCrashTest : public SqlFolderCrashTest
{
  protected:
    static constexpr int32_t cRows = 40;

    // Runs aChange once to count its syncs, then once per cut before and after each sync; after each
    // cut a new process opens the folder and aCheck judges it, told whether the change had succeeded.
    void CutPowerAtEverySyncOf(const TestFileSystem& aPrepared, const std::function<bool()>& aChange,
                               const std::function<void(bool)>& aCheck)
    {
        uint64_t syncs = 0;
        {
            TestFileSystem fs;
            fs.CopyFrom(aPrepared);
            // Switched on only around the change, so the syncs of starting and stopping are not
            // counted.
            bool counting = false;
            test::HookedFileSystem hooked(fs, test::qmCountSyncs(counting, syncs));
            // Declared last and so destroyed first, while the file systems it refers to still
            // exist.
            ScopedDefaultFileSystem scope(hooked);
            Start();
            counting = true;
            ASSERT_TRUE(aChange()) << Utf16ToUtf8(LastMessage());
            counting = false;
            aCheck(true);
            Stop();
        }
        ASSERT_GT(syncs, 1u);
        // Each sync has two cuts: half the number is the sync, and an odd number means after it.
        // With 3 syncs the loop runs from 2 to 7, from before sync 1 to after sync 3.
        for (uint64_t cut = 2; cut <= 2 * syncs + 1; ++cut)
        {
            const uint64_t cutAt = cut / 2;
            const bool afterSync = cut % 2;
            SCOPED_TRACE(testing::Message() << "sync " << cutAt << (afterSync ? " after" : " before"));
            TestFileSystem fs;
            fs.CopyFrom(aPrepared);
            // Armed only for the change, matching the counting run; otherwise the syncs of Start
            // would shift the numbers.
            bool armed = false;
            test::HookedFileSystem hooked(fs, test::qmCutPowerAtSync(fs, armed, cutAt, afterSync, cut));
            ScopedDefaultFileSystem scope(hooked);
            Start();
            armed = true;
            const bool done = aChange();
            armed = false;
            Stop();
            // The change can report success in spite of the cut's position. The power is then cut
            // now, so that only what had reached the disk can satisfy the check.
            if (done) fs.PowerCut();
            fs.Revive();

            Start();
            aCheck(done);
            Stop();
        }
    }

    // One proxy operation on "r"; False when it failed in any way.
    bool Change(const std::function<uint32_t(TqmSqlTableProxy&)>& aOperation)
    {
        // Without an open database there is nothing to change, which counts as a failed change.
        if (!fDb) return false;
        TqmSqlDatabaseProxy* proxy = nullptr;
        bool done = false;
        try
        {
            proxy = AcquireDatabaseProxy(fDb, 1041, dmDisabled);
            TqmSqlTableProxy* table =
                proxy->TableByName(nullptr, u"", u"r", u"", somWriteExclusive, true, u"");
            try
            {
                done = aOperation(*table) == 0;
            }
            catch (...)
            {
                // The table is freed before the proxy it came from, on this path too; the rethrow
                // leaves the verdict to the outer handler.
                qmFree(table);
                throw;
            }
            qmFree(table);
        }
        catch (const std::exception&)
        {
            // An exception is an expected effect of a cut, so it becomes false and does not end
            // the test.
            done = false;
        }
        ReleaseDatabaseProxy(proxy);
        return done;
    }

    // The rows of "r" (id:name) and whether it has the new layout; "<...>" when it cannot be read.
    std::u16string Rows(const std::function<bool(TqmFieldsDescriptor*)>& aIsNew, bool& aNew)
    {
        // Set first, so the flag has a value even when the table cannot be opened. The bracketed
        // message returned then never equals the expected rows and shows the reason in the
        // failure.
        aNew = false;
        TqmAbstractCursor* cursor = nullptr;
        if (!fDb || fDb->CursorOpen(cursor, u"r", u"", omReadOnly, smShared, 5000, false) != 0)
            return u"<" + LastMessage() + u">";
        TqmFieldsDescriptor* fields = cursor->TableDescriptor()->FieldsDescriptor();
        aNew = aIsNew(fields);
        // Taken by position, because one of the cases renames this field.
        const int32_t name = 1;
        std::u16string all;
        PqmByteArray buffer = cursor->RecordBufferAlloc();
        cursor->SetToBegin();
        // Any code other than 0 ends the loop, so a read error shows up as missing rows in the
        // comparison.
        while (cursor->RecordGetNext(qmltNoLock, buffer) == 0)
            all += (all.empty() ? u"" : u";") + cursor->acGetFieldAsVariant(buffer, 0).AsString() + u":" +
                   cursor->acGetFieldAsVariant(buffer, name).AsString();
        cursor->RecordBufferFree(buffer);
        qmFree(cursor);
        return all;
    }
};

TEST_F(RestructureCrashTest, APowerCutAtEverySyncLeavesTheTableWholeOldOrNew)
{
    TestFileSystem prepared;
    prepared.CreateDirectory(u"/db/");
    std::u16string expected;
    {
        ScopedDefaultFileSystem scope(prepared);
        Start();
        TqmSqlDatabaseProxy* proxy = AcquireDatabaseProxy(fDb, 1041, dmDisabled);
        TqmSqlFieldDefList* defs = qmNew<TqmSqlFieldDefList>();
        defs->AddField(u"id", u"", qmtInt32, 0, 0, 1, 1, false, dtNull, Variant(), false, nullptr, false,
                       nullptr);
        defs->AddField(u"name", u"", qmtWideString, 12, 0, 1, 1, false, dtNull, Variant(), false, nullptr,
                       false, nullptr);
        proxy->CreateTable(nullptr, u"r", defs, std::vector<int32_t>{2, 1, 0, 0, 0, -1}, qmbs4k, 4, 1, u"",
                           u"", u"", u"", {}, 0, 0, u"", nullptr, nullptr, tsPersistent, false, false, false,
                           false, false);
        qmFree(defs);
        TqmSqlTableProxy* r = proxy->TableByName(nullptr, u"", u"r", u"", somWriteShared, true, u"");
        for (int32_t i = 0; i < cRows; ++i)
        {
            r->Insert();
            r->FieldByName(u"id")->SetValue(Variant(i), false, false);
            r->FieldByName(u"name")->SetValue(Variant(u"行" + IntToStr(i)), false, false);
            r->Post(false);
            // Builds "0:行0;1:行1;..." in the format of Rows. The text fits every layout, since an
            // id cast to 64 bits prints the same.
            expected += (i ? u";" : u"") + IntToStr(i) + u":行" + IntToStr(i);
        }
        qmFree(r);
        ReleaseDatabaseProxy(proxy);
        // Everything is closed before the files are copied for the runs.
        Stop();
    }
    struct Case
    {
        const char* what;
        std::function<uint32_t(TqmSqlTableProxy&)> operation;
        std::function<bool(TqmFieldsDescriptor*)> isNew;
    };
    // Each isNew looks for the one trace its operation leaves: a new field name or a changed type.
    const Case cases[] = {
        {"add a field",
         [](TqmSqlTableProxy& t)
         {
             return t.AddField(u"extra", qmtInt32, 0, 0, 1, 1, u"", 0, 0, dtNull, Variant(), false, false,
                               false, false, false, false);
         },
         [](TqmFieldsDescriptor* f) { return f->GetFieldFromName(u"extra") >= 0; }},
        {"cast a field",
         [](TqmSqlTableProxy& t) { return t.CastField(u"id", qmtInt64, 0, 0, nullptr, false); },
         [](TqmFieldsDescriptor* f) { return f->FieldDescriptor(0)->FieldType() == qmtInt64; }},
        {"rename a field", [](TqmSqlTableProxy& t) { return t.RenameField(u"name", u"label"); },
         [](TqmFieldsDescriptor* f) { return f->GetFieldFromName(u"label") >= 0; }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CutPowerAtEverySyncOf(
            prepared, [&] { return Change(c.operation); },
            [&](bool done)
            {
                bool isNew = false;
                EXPECT_EQ(Rows(c.isNew, isNew), expected) << "whole under its name";
                // The new layout is demanded only after a reported success. After a failure either
                // layout is right, as the cut may fall once the change is durable but before it
                // has returned.
                if (done)
                {
                    EXPECT_TRUE(isNew) << "a restructure that succeeded was durable";
                }
            });
    }
}

} // namespace
} // namespace qm::sqltest
