// Power cuts at every sync point of the catalogue's creation by a folder's first statement: after the
// folder is opened again by a new process, the next statement succeeds and finds the four tables whole.

#include "SqlFolderCrashTest.h"

namespace qm::sqltest
{
namespace
{

using test::LastMessage;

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
    CutPowerAtEverySync(prepared, u"#T 1000", 3, nullptr,
                        [&](bool)
                        {
                            EXPECT_EQ(Run(u"#T 1000"), 0u) << Utf16ToUtf8(LastMessage());
                            ExpectTablesWhole();
                        });
}

} // namespace
} // namespace qm::sqltest
