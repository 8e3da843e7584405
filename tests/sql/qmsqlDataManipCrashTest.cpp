// Power cuts at every sync point of a multi-row INSERT, a multi-row UPDATE and an explicit transaction
// of several statements: once a new process opens the folder again, each has happened whole or not at
// all.

#include "SqlDataManipTestSupport.h"
#include "SqlFolderCrashTest.h"

namespace qm::sqltest
{
namespace
{

using test::LastMessage;

class DataManipCrashTest : public SqlFolderCrashTest
{
  protected:
    // a,b of every row of "t" in key order.
    std::u16string Rows()
    {
        TqmAbstractCursor* cursor = nullptr;
        if (!fDb || fDb->CursorOpen(cursor, u"t", u"", omReadOnly, smShared, 5000, false) != 0)
            return u"<" + LastMessage() + u">";
        std::u16string all;
        PqmByteArray buffer = cursor->RecordBufferAlloc();
        cursor->SetToBegin();
        while (cursor->RecordGetNext(qmltNoLock, buffer) == 0)
        {
            const Variant a = cursor->acGetFieldAsVariant(buffer, 1),
                          b = cursor->acGetFieldAsVariant(buffer, 2);
            all += (all.empty() ? u"" : u";") + a.AsString() + u"," + (b.IsNull() ? u"null" : b.AsString());
        }
        cursor->RecordBufferFree(buffer);
        qmFree(cursor);
        return all;
    }
};

TEST_F(DataManipCrashTest, APowerCutAtEverySyncLeavesEachStatementWholeOrAbsent)
{
    // The folder with "t" of three rows and the catalogue a first statement makes.
    TestFileSystem prepared;
    prepared.CreateDirectory(u"/db/");
    {
        ScopedDefaultFileSystem scope(prepared);
        Start();
        ASSERT_EQ(fDb->TableBuild(false, u"t", u"", NewDataManipDictionary().get(), tsPersistent, false), 0u);
        ASSERT_EQ(Run(u"INSERT INTO t (a, b) VALUES (1, 10), (2, 20), (3, 30)"), 0u)
            << Utf16ToUtf8(LastMessage());
        Stop();
    }
    const std::u16string before = u"1,10;2,20;3,30";
    struct Case
    {
        const char16_t* sql;
        const char16_t* after;
    };
    const Case cases[] = {
        {u"INSERT INTO t (a, b) VALUES (4, 40), (5, 50), (6, 60)", u"1,10;2,20;3,30;4,40;5,50;6,60"},
        {u"UPDATE t SET b = b + 1", u"1,11;2,21;3,31"},
        {u"START TRANSACTION; INSERT INTO t (a) VALUES (9); UPDATE t SET b = 0 WHERE a = 1; "
         u"DELETE FROM t WHERE a = 2; COMMIT",
         u"1,0;3,30;9,null"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.sql));
        CutPowerAtEverySync(
            prepared, c.sql, 1, [&] { EXPECT_EQ(Rows(), c.after); },
            [&](bool done)
            {
                const std::u16string rows = Rows();
                EXPECT_TRUE(rows == before || rows == c.after) << Utf16ToUtf8(rows);
                if (done)
                {
                    EXPECT_EQ(rows, c.after) << "a statement that succeeded was durable";
                }
            });
    }
}

} // namespace
} // namespace qm::sqltest
