// A prepared SELECT run again takes its output columns as the run before found them while nothing that
// could change them happened. Every change of a table it reads, by this session or another, between
// runs gives the columns (names, types, sizes) and rows a fresh statement gives; runs with no change
// between them answer as the first.

#include "SqlRerunTestSupport.h"

#include "platform/Format.h"
#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm::sqltest
{
namespace
{

// t holds a = 1 .. 6 with b = 10 * a and name = 'n<a>'.
class ColumnsStampTest : public RerunFixture
{
  protected:
    void SetUp() override
    {
        RerunFixture::SetUp();
        ASSERT_EQ(Exec(u"INSERT INTO t (a, b, name) VALUES (1, 10, 'n1'), (2, 20, 'n2'), (3, 30, 'n3'), "
                       u"(4, 40, 'n4'), (5, 50, 'n5'), (6, 60, 'n6')")
                      .Code,
                  0u);
        OpenOther();
    }

    struct TStep
    {
        const char* Label;
        std::function<void()> Change;
        int32_t Value;
        bool Fails;
    };
    // Runs the statement of aText three times after each step's change (so that a later run takes
    // the columns an earlier one found), each as a fresh statement answers.
    void RunSteps(const std::u16string& aText, const std::vector<TStep>& aSteps)
    {
        TqmSqlStatement* statement = Prepared(aText);
        for (const TStep& step : aSteps)
        {
            SCOPED_TRACE(step.Label);
            if (step.Change) step.Change();
            const TAnswer expected = FreshAnswer(aText, step.Value);
            EXPECT_EQ(expected.Code != 0, step.Fails) << expected;
            for (int32_t run = 0; run < 3; ++run)
                EXPECT_EQ(Answer(statement, step.Value), expected) << "run " << run;
        }
    }
};

TEST_F(ColumnsStampTest, TableChangesByEitherSessionShowInTheNextRun)
{
    RunSteps(
        u"SELECT a, b, name FROM t WHERE a = :p",
        {
            {"first runs", nullptr, 1, false},
            {"no change", nullptr, 2, false},
            {"widened here", Mine(u"ALTER TABLE t ALTER name CAST AS VARCHAR(30) IGNORE"), 3, false},
            {"widened by another session", Others(u"ALTER TABLE t ALTER name CAST AS VARCHAR(40) IGNORE"), 3,
             false},
            {"type changed by another session", Others(u"ALTER TABLE t ALTER b CAST AS VARCHAR(6) IGNORE"), 4,
             false},
            {"dropped by another session", Others(u"ALTER TABLE t DROP b"), 4, true},
            {"added again by another session", Others(u"ALTER TABLE t ADD b BIGINT DEFAULT 8"), 5, false},
            {"table made again by another session",
             Others(u"DROP TABLE t; CREATE TABLE t (a INTEGER, b DOUBLE PRECISION, name VARCHAR(3)); "
                    u"INSERT INTO t (a, b, name) VALUES (6, 1.5, 'abc')"),
             6, false},
            {"table made again here",
             Mine(u"DROP TABLE t; CREATE TABLE t (a SMALLINT, b VARCHAR(2), name INTEGER); "
                  u"INSERT INTO t (a, b, name) VALUES (6, 'xy', 9)"),
             6, false},
            {"no change after", nullptr, 6, false},
        });
}

// A view's rows are evaluated again on every run and a wildcard names the columns of the table as it
// is: neither is taken from the run before.
TEST_F(ColumnsStampTest, ViewRowsAndWildcardColumnsShowInTheNextRun)
{
    ASSERT_EQ(Exec(u"CREATE VIEW v (x, y) AS SELECT a, b FROM t").Code, 0u)
        << Utf16ToUtf8(test::LastMessage());
    RunSteps(u"SELECT x, y FROM v WHERE x = :p",
             {
                 {"first runs", nullptr, 1, false},
                 {"row changed here", Mine(u"UPDATE t SET b = 21 WHERE a = 2"), 2, false},
                 {"row changed by another session", Others(u"UPDATE t SET b = 31 WHERE a = 3"), 3, false},
             });
    RunSteps(u"SELECT * FROM t WHERE a = :p",
             {
                 {"first runs", nullptr, 1, false},
                 {"column added by another session",
                  Others(u"ALTER TABLE t ADD extra VARCHAR(5) DEFAULT 'e'"), 2, false},
                 {"column dropped here", Mine(u"ALTER TABLE t DROP extra"), 3, false},
             });
}

} // namespace
} // namespace qm::sqltest
