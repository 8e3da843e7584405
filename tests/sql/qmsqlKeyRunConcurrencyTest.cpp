// IN lists of integers walked as runs of keys under one content lock, by sessions on their own threads,
// while another session splits and merges the same index and rewrites the listed rows.

#include "SqlScriptTestSupport.h"

#include "client/qmdbResultCodes.h"
#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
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

// G holds ids 10, 20, … 2000 with v = 1 under a primary key on id.
class KeyRunConcurrencyTest : public ScriptFixture
{
  protected:
    void SetUp() override
    {
        ScriptFixture::SetUp();
        TqmDataDictionary* dict = qmNew<TqmDataDictionary>();
        dict->FieldsDescriptor()->AddField(u"id", u"", qmtInt32, 0, 0, false);
        dict->FieldsDescriptor()->AddField(u"v", u"", qmtInt32, 0, 0, false);
        static_cast<TqmCompKeyDescriptor*>(
            dict->EnsureIndicesDescriptor()
                ->AddIndex(u"PkG", 0, idNone, u"", TqmCompKeyDescriptor::StaticClass())
                ->KeyDescriptor())
            ->Add(u"id");
        ASSERT_EQ(fDatabase->TableBuild(true, u"G", u"", dict, tsPersistent, false), 0u);
        qmFree(dict);
        std::u16string script;
        for (int32_t id = 10; id <= 2000; id += 10)
            script += u"INSERT INTO G (id, v) VALUES (" + Number(id) + u", 1);\r\n";
        ASSERT_EQ(Script(script).Code, 0u) << Utf16ToUtf8(Script(script).Message);
    }
};

// Three readers count the listed rows again and again; the writer, between their statements, never deletes a
// listed row and only ever sets v to 1 or 2, so every read must find all 50 rows with v in 1..2.
TEST_F(KeyRunConcurrencyTest, ReadersOfAnInListSeeEveryListedRowWhileAnotherSessionWrites)
{
    std::u16string list;
    for (int32_t id = 20; id <= 1000; id += 20)
        list += Number(id) + u", ";
    const std::u16string query = u"SELECT COUNT(*), MIN(v), MAX(v) FROM G WHERE id IN (" + list + u"NULL)";
    ASSERT_EQ(Rows(query), u"50,1,1");

    std::atomic<int> failures{0};
    auto reader = [&]
    {
        TqmServerSession* session = OpenSession();
        TqmServerDatabase* database = OpenDatabase(session, u"/dm/");
        TqmAbstractStatement* statement = nullptr;
        if (database->StatementAlloc(statement, 0) != 0 || statement->Prepare(stQuery, query, nullptr) != 0)
        {
            ++failures;
            qmCloseServerObject(session);
            return;
        }
        for (int run = 0; run < 100; ++run)
        {
            TqmAbstractCursor* cursor = nullptr;
            const uint32_t code = statement->Exec(cursor, omReadOnly, nullptr);
            // Refused while the writer holds G: this run reads nothing.
            if (code != 0 && qmdbCategory(code) == qmdbLockCategory) continue;
            if (code != 0 || !cursor)
            {
                ++failures;
                continue;
            }
            std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)> table(
                qmNew<TqmSqlTableProxy>(nullptr, fProxy, static_cast<TqmSqlAbstractCursor*>(cursor), u"r",
                                        u"", somReadOnly, false),
                [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
            if (!table->First())
            {
                ++failures;
                continue;
            }
            const int32_t count = table->FieldC(0)->GetValue(nullptr).AsInteger();
            const int32_t low = table->FieldC(1)->GetValue(nullptr).AsInteger();
            const int32_t high = table->FieldC(2)->GetValue(nullptr).AsInteger();
            if (count != 50 || low < 1 || high > 2) ++failures;
        }
        statement->Close();
        qmCloseServerObject(session);
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back(reader);
    {
        TqmServerSession* session = OpenSession();
        TqmServerDatabase* database = OpenDatabase(session, u"/dm/");
        auto exec = [&](const std::u16string& aText)
        {
            TqmAbstractStatement* statement = nullptr;
            if (database->StatementAlloc(statement, 0) != 0)
            {
                ADD_FAILURE() << "no statement";
                return;
            }
            EXPECT_EQ(statement->Prepare(stQuery, aText, nullptr), 0u) << Utf16ToUtf8(test::LastMessage());
            // A reader's statement holds its shared lock on G until it ends: the write waits its turn,
            // at the latest until the readers are through.
            TqmAbstractCursor* cursor = nullptr;
            uint32_t code;
            while ((code = statement->Exec(cursor, omNone, nullptr)) != 0 &&
                   qmdbCategory(code) == qmdbLockCategory)
                std::this_thread::yield();
            EXPECT_EQ(code, 0u) << Utf16ToUtf8(test::LastMessage());
            statement->Close();
        };
        // Rows between the listed ones split the leaves the readers walk, and go again.
        for (int32_t round = 0; round < 6; ++round)
        {
            std::u16string added;
            for (int32_t id = 15 + round * 150; id < 165 + round * 150; id += 10)
            {
                exec(u"INSERT INTO G (id, v) VALUES (" + Number(id) + u", 2)");
                added += Number(id) + u", ";
            }
            exec(u"UPDATE G SET v = 3 - v WHERE id BETWEEN " + Number(round * 150) + u" AND " +
                 Number(round * 150 + 300));
            exec(u"DELETE FROM G WHERE id IN (" + added + u"NULL)");
            exec(u"UPDATE G SET v = 1");
        }
        qmCloseServerObject(session);
    }
    for (std::thread& thread : readers)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Rows(query), u"50,1,1");
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM G"), u"200");
}

} // namespace
} // namespace qm::sqltest
