// Schema changes of a table while other sessions write it, each on its own thread: indexes made and
// dropped, columns added and dropped by one session while two others insert and update rows, every
// statement retried while a lock refuses it. However the threads meet, each row that was written is
// there with its last value, and a query through the index reads the rows a scan reads.

#include "SqlScriptTestSupport.h"

#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::sqltest
{
namespace
{

class SchemaChangeConcurrencyTest : public ScriptFixture
{
  protected:
    void SetUp() override
    {
        ScriptFixture::SetUp();
        const TScriptResult result = Script(u"CREATE TABLE w (id INT PRIMARY KEY, v INT, note VARCHAR(10))");
        ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(result.Message);
    }
};

TEST_F(SchemaChangeConcurrencyTest, RowsWrittenDuringSchemaChangesAreAllThere)
{
    constexpr int cWriters = 2;
    constexpr int32_t cRowsEach = 60;
    std::atomic<int> failures{0};
    std::atomic<int> writersDone{0};
    // Per writer: id -> the last value written.
    std::vector<std::map<int32_t, int32_t>> written(cWriters);
    std::vector<std::string> errors;
    std::mutex errorsLock;
    const auto fail = [&](const std::u16string& aText, uint32_t aCode, const std::u16string& aMessage)
    {
        std::lock_guard hold(errorsLock);
        errors.push_back(Utf16ToUtf8(aText) + ": " + std::to_string(aCode) + " " + Utf16ToUtf8(aMessage));
        ++failures;
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < cWriters; ++w)
        threads.emplace_back(
            [&, w]
            {
                TqmServerSession* session = OpenSession();
                TqmServerDatabase* database = OpenDatabase(session, u"/dm/");
                for (int32_t i = 0; i < cRowsEach; ++i)
                {
                    const int32_t id = w * 1000 + i;
                    std::u16string message;
                    std::u16string text = u"INSERT INTO w (id, v, note) VALUES (" + Number(id) + u", " +
                                          Number(i) + u", 'n" + Number(i) + u"')";
                    if (uint32_t code = RunRetried(database, text, message))
                    {
                        fail(text, code, message);
                        continue;
                    }
                    written[size_t(w)][id] = i;
                    if (i % 3 == 0)
                    {
                        const int32_t earlier = w * 1000 + i / 2;
                        text = u"UPDATE w SET v = v + 100 WHERE id = " + Number(earlier);
                        if (uint32_t code = RunRetried(database, text, message))
                            fail(text, code, message);
                        else
                            written[size_t(w)][earlier] += 100;
                    }
                }
                qmCloseServerObject(session);
                ++writersDone;
            });
    threads.emplace_back(
        [&]
        {
            TqmServerSession* session = OpenSession();
            TqmServerDatabase* database = OpenDatabase(session, u"/dm/");
            const char16_t* const changes[] = {
                u"CREATE INDEX w_v ON w (v)",
                u"ALTER TABLE w ADD extra INT DEFAULT 7",
                u"DROP INDEX w.w_v",
                u"ALTER TABLE w DROP extra",
            };
            // Whole rounds of the four changes until the writers are through, and one more after.
            for (int round = 0, last = -1; last < 0 || round <= last; ++round)
            {
                if (last < 0 && round % 4 == 0 && writersDone.load() == cWriters) last = round + 3;
                const std::u16string text = changes[round % 4];
                std::u16string message;
                if (uint32_t code = RunRetried(database, text, message)) fail(text, code, message);
            }
            qmCloseServerObject(session);
        });
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& error : errors)
        ADD_FAILURE() << error;
    EXPECT_EQ(failures.load(), 0);

    std::u16string wanted;
    for (const auto& rows : written)
        for (const auto& [id, v] : rows)
            wanted += (wanted.empty() ? u"" : u";") + Number(id) + u"," + Number(v);
    EXPECT_EQ(Rows(u"SELECT id, v FROM w ORDER BY id"), wanted);
    // The index made last holds every row.
    ASSERT_EQ(Script(u"CREATE INDEX w_v ON w (v)").Code, 0u);
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM w WHERE v >= 0"), Number(cWriters * cRowsEach));
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM w WHERE v >= 100"),
              Rows(u"SELECT COUNT(*) FROM w WHERE v + 0 >= 100"));
}

} // namespace
} // namespace qm::sqltest
