// Views read by several sessions on their own threads while another session drops and re-creates them:
// each read sees one whole stored version of the view, or finds no view between the drop and the create.

#include "SqlScriptTestSupport.h"

#include "platform/Format.h"
#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qm::sqltest
{
namespace
{

// t holds the row a = 1.
class ViewConcurrencyTest : public ScriptFixture
{
  protected:
    void SetUp() override
    {
        ScriptFixture::SetUp();
        ASSERT_EQ(Exec(u"INSERT INTO t (a, b) VALUES (1, 10)").Code, 0u);
    }
    // Version k of the view answers k * 1000 + k, computed in two steps so that a torn definition shows.
    static std::u16string View(int aVersion)
    {
        const std::u16string k = IntToStr(aVersion);
        return u"CREATE VIEW ver AS SELECT x * 1000 + x AS v FROM (SELECT a * " + k + u" AS x FROM t) AS s";
    }
};

// Four threads read a view again and again, each in a session of its own, while a fifth drops and
// re-creates it with another definition; every read that finds the view gets a whole version.
TEST_F(ViewConcurrencyTest, ReadsSeeOneWholeVersionWhileAnotherThreadReplacesTheView)
{
    ASSERT_EQ(Script(View(1)).Code, 0u);
    // What a read says while the view is dropped.
    ASSERT_EQ(Script(u"DROP VIEW ver").Code, 0u);
    const std::u16string missing = Failure(u"SELECT v FROM ver");
    ASSERT_FALSE(missing.empty());
    ASSERT_EQ(Script(View(1)).Code, 0u);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int> finalReads{0};
    auto reader = [&]
    {
        TqmServerSession* session = OpenSession();
        TqmServerDatabase* database = OpenDatabase(session, u"/dm/");
        for (bool last = false; !last;)
        {
            // A read begun after the last create must find the last version.
            last = done.load();
            TqmAbstractStatement* statement = nullptr;
            if (database->StatementAlloc(statement, 0) != 0)
            {
                ++failures;
                continue;
            }
            TqmAbstractCursor* cursor = nullptr;
            if (statement->Prepare(stQuery, u"SELECT v FROM ver", nullptr) != 0 ||
                statement->Exec(cursor, omReadOnly, nullptr) != 0 || !cursor)
            {
                // Only the moment between the drop and the create may fail, and only for want of the view.
                if (last || Plain(test::LastMessage()) != missing) ++failures;
            }
            else
            {
                std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)> table(
                    qmNew<TqmSqlTableProxy>(nullptr, fProxy, static_cast<TqmSqlAbstractCursor*>(cursor), u"r",
                                            u"", somReadOnly, false),
                    [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
                const int value = table->First()
                                      ? std::stoi(Utf16ToUtf8(table->FieldC(0)->GetValue(nullptr).AsString()))
                                      : 0;
                if (value <= 0 || value / 1000 != value % 1000 || (last && value != 12012)) ++failures;
                if (last) ++finalReads;
            }
            statement->Close();
        }
        qmCloseServerObject(session);
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back(reader);
    {
        TqmServerSession* session = OpenSession();
        TqmServerDatabase* database = OpenDatabase(session, u"/dm/");
        for (int k = 2; k <= 12; ++k)
            for (const std::u16string& text : {std::u16string(u"DROP VIEW ver"), View(k)})
            {
                TqmAbstractStatement* statement = nullptr;
                if (database->StatementAlloc(statement, 0) != 0)
                {
                    ADD_FAILURE() << "no statement";
                    continue;
                }
                EXPECT_EQ(statement->Prepare(stQuery, text, nullptr), 0u) << Utf16ToUtf8(test::LastMessage());
                TqmAbstractCursor* cursor = nullptr;
                EXPECT_EQ(statement->Exec(cursor, omNone, nullptr), 0u) << Utf16ToUtf8(test::LastMessage());
                statement->Close();
            }
        qmCloseServerObject(session);
    }
    done = true;
    for (std::thread& thread : readers)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(finalReads.load(), 4);
    EXPECT_EQ(Rows(u"SELECT v FROM ver"), u"12012");
}

} // namespace
} // namespace qm::sqltest
