// Transfers between accounts by sessions on their own threads, each an explicit transaction of two UPDATEs,
// retried while a lock refuses it, with a reader summing the balances between them. However the threads
// meet, every sum a reader sees is the total, and each account ends with its opening balance plus exactly
// the transfers that committed: none lost, none half done.

#include "SqlScriptTestSupport.h"

#include "platform/WideStrings.h"
#include "storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qm::sqltest
{
namespace
{

constexpr int32_t cAccounts = 8;
constexpr int32_t cOpening = 1000;

class TransferConcurrencyTest : public ScriptFixture
{
  protected:
    void SetUp() override
    {
        ScriptFixture::SetUp();
        std::u16string script = u"CREATE TABLE acc (id INT PRIMARY KEY, bal INT);\r\n";
        for (int32_t id = 0; id < cAccounts; ++id)
            script +=
                u"INSERT INTO acc (id, bal) VALUES (" + Number(id) + u", " + Number(cOpening) + u");\r\n";
        const TScriptResult result = Script(script);
        ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(result.Message);
    }
};

TEST_F(TransferConcurrencyTest, ConcurrentTransfersKeepEveryBalanceExact)
{
    constexpr int cWriters = 4;
    constexpr int cTransfers = 60;
    // Per writer, the committed change of each account.
    std::vector<std::map<int32_t, int64_t>> changes(cWriters);
    std::atomic<int> failures{0}, sums{0};
    std::atomic<int> writersDone{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < cWriters; ++w)
        threads.emplace_back(
            [&, w]
            {
                TqmServerSession* session = OpenSession();
                TqmServerDatabase* database = OpenDatabase(session, u"/dm/");
                std::mt19937 random(uint32_t(test::TestSeed(77) + w));
                for (int i = 0; i < cTransfers; ++i)
                {
                    const int32_t from = int32_t(random() % cAccounts);
                    const int32_t to = (from + 1 + int32_t(random() % (cAccounts - 1))) % cAccounts;
                    const int32_t amount = 1 + int32_t(random() % 50);
                    const std::u16string script = u"START TRANSACTION; UPDATE acc SET bal = bal - " +
                                                  Number(amount) + u" WHERE id = " + Number(from) +
                                                  u"; UPDATE acc SET bal = bal + " + Number(amount) +
                                                  u" WHERE id = " + Number(to) + u"; COMMIT";
                    std::u16string message;
                    if (RunRetried(database, script, message) != 0)
                    {
                        ++failures;
                        continue;
                    }
                    changes[size_t(w)][from] -= amount;
                    changes[size_t(w)][to] += amount;
                }
                qmCloseServerObject(session);
                ++writersDone;
            });
    // The reader sums until the writers are through, and once more after.
    threads.emplace_back(
        [&]
        {
            TqmServerSession* session = OpenSession();
            TqmServerDatabase* database = OpenDatabase(session, u"/dm/");
            for (bool last = false; !last;)
            {
                last = writersDone.load() == cWriters;
                int32_t sum = -1;
                std::u16string message;
                const auto read = [&](TqmSqlTableProxy& aResult)
                { sum = aResult.First() ? aResult.FieldC(0)->GetValue(nullptr).AsInteger() : -1; };
                if (RunRetried(database, u"SELECT SUM(bal) FROM acc", message, read) != 0 ||
                    sum != cAccounts * cOpening)
                    ++failures;
                ++sums;
            }
            qmCloseServerObject(session);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(sums.load(), 0);

    std::u16string wanted;
    for (int32_t id = 0; id < cAccounts; ++id)
    {
        int64_t balance = cOpening;
        for (const auto& change : changes)
            if (auto it = change.find(id); it != change.end()) balance += it->second;
        wanted += (id ? u";" : u"") + Number(id) + u"," + Number(balance);
    }
    EXPECT_EQ(Rows(u"SELECT id, bal FROM acc ORDER BY id"), wanted);
}

} // namespace
} // namespace qm::sqltest
