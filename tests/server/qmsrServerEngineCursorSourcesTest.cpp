/*
 * Checks how a database turns to registered cursor sources for a table name it cannot open from
 * its own folder. Registering a source hands back a control, and the source stays in use until
 * that control is told to unregister or its last reference goes. The test source counts its calls
 * and can report its destruction, which makes both the order of asking and the lifetimes visible.
 */
#include "server/MaintenanceTestSupport.h"

#include "server/qmsrServerEngineCursorSources.h"

namespace qm::test
{
namespace
{

// A source that serves one name with a cursor on "parts" of its database, and counts its calls.
class TSource : public TqmInterfacedObject, public IqmDatabaseCursorSource
{
  public:
    // The database pointer is not owned and must be valid whenever CursorOpen runs. The counter
    // behind aDestroyed must outlive the source, because the destructor writes to it.
    TSource(TqmServerDatabase* aDatabase, std::u16string aServes, int* aDestroyed = nullptr)
        : fDatabase(aDatabase), fServes(std::move(aServes)), fDestroyed(aDestroyed)
    {
    }
    ~TSource() override
    {
        if (fDestroyed) ++*fDestroyed;
    }
    // Both bases take part in reference counting, so these overrides send the interface's calls to
    // the one counter of the base object.
    int32_t _AddRef() override { return TqmInterfacedObject::_AddRef(); }
    int32_t _Release() override { return TqmInterfacedObject::_Release(); }
    TqmAbstractCursor* CursorOpen(const std::u16string& aTableName) override
    {
        // Counted before the name is compared, so a refusal counts too. The null answer lets the
        // database go on to the next source.
        ++Calls;
        if (aTableName != fServes) return nullptr;
        TqmAbstractCursor* cursor = nullptr;
        fDatabase->sdCursorOpen(cursor, u"parts", u"", false, omReadOnly, smShared, false, 5000, false);
        return cursor;
    }
    int Calls = 0;

  private:
    TqmServerDatabase* fDatabase;
    std::u16string fServes;
    int* fDestroyed;
};

class CursorSourcesTest : public MaintenanceFixture
{
};

TEST_F(CursorSourcesTest, SourcesAnswerInOrderAndLeaveOnUnregisterOrRelease)
{
    BuildParts(fDb, 10, false);
    TqmIntf<TSource> first(qmNew<TSource>(fDb, u"nothing"));
    TqmIntf<TSource> second(qmNew<TSource>(fDb, u"virtual"));
    TqmIntf<IqmDatabaseCursorSourceControl> firstControl, secondControl;
    ASSERT_EQ(fDb->RegisterCursorSource(first.get(), firstControl), 0u);
    ASSERT_EQ(fDb->RegisterCursorSource(second.get(), secondControl), 0u);

    // Tables of the folder never reach the sources; an unknown name goes to both, in order.
    TqmAbstractCursor* cursor = Open(fDb, u"parts");
    qmFree(cursor);
    EXPECT_EQ(first->Calls, 0);
    cursor = Open(fDb, u"virtual");
    ASSERT_NE(cursor, nullptr);
    // The cursor carries the name of the table behind it, not the "virtual" it was asked for,
    // which proves that the source supplied it.
    EXPECT_EQ(cursor->acGetFullName(), u"parts");
    qmFree(cursor);
    EXPECT_EQ(first->Calls, 1);
    EXPECT_EQ(second->Calls, 1);
    TqmAbstractCursor* none = nullptr;
    EXPECT_EQ(fDb->CursorOpen(none, u"unknown", u"", omReadOnly, smShared, 0, false), 10024u);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(first->Calls, 2);
    EXPECT_EQ(second->Calls, 2);

    // Unregistering twice answers 0 both times; the other source stays.
    EXPECT_EQ(firstControl->Unregister(), 0u);
    EXPECT_EQ(firstControl->Unregister(), 0u);
    cursor = Open(fDb, u"virtual");
    qmFree(cursor);
    EXPECT_EQ(first->Calls, 2) << "an unregistered source is not asked";
    // The three calls are the first "virtual", "unknown" and this second "virtual".
    EXPECT_EQ(second->Calls, 3);

    // Releasing the last reference of a control unregisters its source.
    secondControl = nullptr;
    // With both sources gone the name fails with the same code as an unknown one, and the count
    // stays at 3.
    EXPECT_EQ(fDb->CursorOpen(none, u"virtual", u"", omReadOnly, smShared, 0, false), 10024u);
    EXPECT_EQ(second->Calls, 3);
}

TEST_F(CursorSourcesTest, ADatabaseThatGoesFirstLeavesItsControlsHarmless)
{
    int destroyed = 0;
    TqmServerDatabase* db = OpenDatabase(fSession, u"/other/");
    TqmIntf<IqmDatabaseCursorSourceControl> control;
    {
        // The inner scope drops the test's own reference, so that from here on only the
        // registration keeps the source alive.
        TqmIntf<TSource> source(qmNew<TSource>(db, u"x", &destroyed));
        ASSERT_EQ(db->RegisterCursorSource(source.get(), control), 0u);
    }
    EXPECT_EQ(destroyed, 0) << "the container holds the source";
    qmFree(db);
    EXPECT_EQ(destroyed, 1) << "the database's containers let go of their sources";
    // The control outlives its database, and both this call and the release after it must work
    // without that database.
    EXPECT_EQ(control->Unregister(), 0u);
    control = nullptr;
}

} // namespace
} // namespace qm::test
