// A prepared query over a view, run again after the view was redefined (by this session or another) or
// a base column under it changed type, answers with the columns (names, types, sizes) and rows, or the
// failure, that a freshly prepared statement gives.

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

struct TQuery
{
    const char16_t* Text;
    // Fails where y is gone.
    bool NamesY;
};

void PrintTo(const TQuery& aQuery, std::ostream* aStream)
{
    *aStream << Utf16ToUtf8(aQuery.Text);
}

// t holds a = 1 .. 4 with b = 10 * a and name = 'n<a>'; v (x, y) shows a and b.
class ViewRebindTest : public RerunFixture, public ::testing::WithParamInterface<TQuery>
{
  protected:
    void SetUp() override
    {
        RerunFixture::SetUp();
        ASSERT_EQ(Exec(u"INSERT INTO t (a, b, name) VALUES (1, 10, 'n1'), (2, 20, 'n2'), (3, 30, 'n3'), (4, "
                       u"40, 'n4')")
                      .Code,
                  0u);
        ASSERT_EQ(Exec(u"CREATE VIEW v (x, y) AS SELECT a, b FROM t").Code, 0u)
            << Utf16ToUtf8(test::LastMessage());
        OpenOther();
    }
};

struct TStep
{
    const char* Label;
    const char16_t* Change;
    bool ByOther;
    int32_t Value;
    enum
    {
        Never,
        WhereNamed,
        Always
    } Fails;
};

// Each change is followed by three runs of the statement prepared before all of them, so that a later
// run could take what an earlier one found.
const TStep cSteps[] = {
    {"first runs", nullptr, false, 1, TStep::Never},
    {"no change", nullptr, false, 2, TStep::Never},
    {"another column type here", u"DROP VIEW v; CREATE VIEW v (x, y) AS SELECT a, name FROM t", false, 2,
     TStep::Never},
    {"another column order by another session", u"DROP VIEW v; CREATE VIEW v (y, x) AS SELECT b, a FROM t",
     true, 3, TStep::Never},
    {"more columns here", u"DROP VIEW v; CREATE VIEW v (x, z, y) AS SELECT a, b, name FROM t", false, 3,
     TStep::Never},
    {"fewer columns by another session", u"DROP VIEW v; CREATE VIEW v (x, y) AS SELECT a, b FROM t", true, 4,
     TStep::Never},
    {"a named column gone by another session", u"DROP VIEW v; CREATE VIEW v (x) AS SELECT a FROM t", true, 4,
     TStep::WhereNamed},
    {"the column back here", u"DROP VIEW v; CREATE VIEW v (x, y) AS SELECT a, b FROM t", false, 1,
     TStep::Never},
    {"base column type changed here", u"ALTER TABLE t ALTER b CAST AS VARCHAR(6) IGNORE", false, 2,
     TStep::Never},
    {"base column type changed by another session", u"ALTER TABLE t ALTER b CAST AS BIGINT IGNORE", true, 3,
     TStep::Never},
    {"view dropped by another session", u"DROP VIEW v", true, 3, TStep::Always},
    {"view made again here", u"CREATE VIEW v (x, y) AS SELECT a, name FROM t", false, 4, TStep::Never},
    {"same definition again by another session",
     u"DROP VIEW v; CREATE VIEW v (x, y) AS SELECT a, name FROM t", true, 1, TStep::Never},
    {"no change after", nullptr, false, 2, TStep::Never},
};

TEST_P(ViewRebindTest, RunsAfterViewChangesAnswerAsAFreshStatement)
{
    const std::u16string text = GetParam().Text;
    TqmSqlStatement* statement = Prepared(text);
    for (const TStep& step : cSteps)
    {
        SCOPED_TRACE(step.Label);
        if (step.Change) (step.ByOther ? Others(step.Change) : Mine(step.Change))();
        const TAnswer expected = FreshAnswer(text, step.Value);
        EXPECT_EQ(expected.Code != 0,
                  step.Fails == TStep::Always || (step.Fails == TStep::WhereNamed && GetParam().NamesY))
            << expected;
        for (int32_t run = 0; run < 3; ++run)
            EXPECT_EQ(Answer(statement, step.Value), expected) << "run " << run;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Queries, ViewRebindTest,
    ::testing::Values(TQuery{u"SELECT x, y FROM v WHERE x = :p", true},
                      TQuery{u"SELECT * FROM v WHERE x = :p", false},
                      TQuery{u"SELECT x, y FROM (SELECT * FROM v) d WHERE x = :p", true},
                      TQuery{u"SELECT d.x, d.y FROM v d, t WHERE t.a = d.x AND d.x = :p", true},
                      TQuery{u"SELECT d.x, d.y FROM v d JOIN t ON t.a = d.x WHERE d.x = :p", true},
                      TQuery{u"SELECT t.a, d.y FROM t LEFT JOIN v d ON d.x = t.a WHERE t.a = :p", true},
                      TQuery{u"SELECT a FROM t WHERE a IN (SELECT x FROM v WHERE x <= :p)", false}));

} // namespace
} // namespace qm::sqltest
