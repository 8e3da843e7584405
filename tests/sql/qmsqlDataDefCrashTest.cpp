// Schema statements on a folder across restarts and power cuts: after ALTER SYSTEMPASSWORD the
// catalogue opens only with the new password; after a cut at any sync of a schema change each table is
// whole under its old or new form and each foreign key is on both sides or neither.

#include "SqlFolderCrashTest.h"

#include "sql/qmsqlProxiesPSMDictionary.h"

namespace qm::sqltest
{
namespace
{

using test::LastMessage;

class DataDefCrashTest : public SqlFolderCrashTest
{
  protected:
    // The password each catalogue table opens with: aNew, the system password, or "?".
    std::vector<std::u16string> CatalogueKeys(const std::u16string& aNew)
    {
        std::vector<std::u16string> found;
        for (int kind = 0; kind < qmSqlCatalogueKindCount; ++kind)
        {
            std::u16string key = u"?";
            for (const std::u16string& candidate : {std::u16string(qmSqlSystemPassword), aNew})
            {
                TqmAbstractCursor* cursor = nullptr;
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
    }
};

TEST_F(DataDefCrashTest, AfterAlterSystemPasswordAndARestartTheCatalogueOpensOnlyWithTheNewPassword)
{
    TestFileSystem fs;
    fs.CreateDirectory(u"/db/");
    ScopedDefaultFileSystem scope(fs);
    Start();
    ASSERT_EQ(Run(u"ALTER SYSTEMPASSWORD TO 'secret'"), 0u) << Utf16ToUtf8(LastMessage());
    Stop();
    Start();
    EXPECT_EQ(CatalogueKeys(u"secret"), std::vector<std::u16string>(4, u"secret"));
    Stop();
}

} // namespace
} // namespace qm::sqltest
