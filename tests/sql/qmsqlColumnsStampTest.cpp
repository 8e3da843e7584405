// A prepared SELECT run again takes its output columns as the run before found them while nothing that
// could change them happened. Every change of a table it reads, by this session or another, between
// runs gives the columns (names, types, sizes) and rows a fresh statement gives; runs with no change
// between them answer as the first.

#include "SqlScriptTestSupport.h"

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

// What one run answered: its columns as "name:type:size:decimals", its rows, or its failure.
struct TAnswer
{
    uint32_t Code = 0;
    std::u16string Message;
    std::u16string Columns;
    std::u16string Rows;
    bool operator==(const TAnswer&) const = default;
};

std::ostream& operator<<(std::ostream& aStream, const TAnswer& aAnswer)
{
    return aStream << "code " << aAnswer.Code << " '" << Utf16ToUtf8(aAnswer.Message) << "' columns '"
                   << Utf16ToUtf8(aAnswer.Columns) << "' rows '" << Utf16ToUtf8(aAnswer.Rows) << "'";
}

TqmSqlParamDesc Int(int32_t aValue)
{
    return Param(qmtInt32, Variant(aValue));
}

// t holds a = 1 .. 6 with b = 10 * a and name = 'n<a>'.
class ColumnsStampTest : public ScriptFixture
{
  protected:
    void SetUp() override
    {
        ScriptFixture::SetUp();
        ASSERT_EQ(Exec(u"INSERT INTO t (a, b, name) VALUES (1, 10, 'n1'), (2, 20, 'n2'), (3, 30, 'n3'), "
                       u"(4, 40, 'n4'), (5, 50, 'n5'), (6, 60, 'n6')")
                      .Code,
                  0u);
        fOther = OpenDatabase(OpenSession(), u"/dm/");
    }

    TAnswer Answer(TqmSqlStatement* aStatement, int32_t aValue)
    {
        TAnswer answer;
        TqmSqlParamList params{Int(aValue)};
        TqmMemoryStream reply;
        TqmAbstractCursor* cursor = nullptr;
        if ((answer.Code = aStatement->SetParams(params, nullptr)) == 0)
            answer.Code = aStatement->Exec(cursor, omReadOnly, &reply);
        if (answer.Code != 0)
        {
            answer.Message = Plain(test::LastMessage());
            return answer;
        }
        auto* sqlCursor = dynamic_cast<TqmSqlAbstractCursor*>(cursor);
        if (!sqlCursor)
        {
            qmFree(cursor);
            ADD_FAILURE() << "no SQL cursor";
            return answer;
        }
        std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)> table(
            qmNew<TqmSqlTableProxy>(nullptr, fProxy, sqlCursor, u"result", u"", somReadOnly, false),
            [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
        for (int32_t i = 0; i < table->FieldCount(); ++i)
        {
            TqmSqlFieldProxy* field = table->FieldC(i);
            answer.Columns += Format(u"%s:%d:%d:%d;", {field->Name(), int32_t(field->GetType()),
                                                       field->GetSize(), field->GetDecimals()});
        }
        for (bool more = table->First(); more; more = table->Next())
        {
            answer.Rows += u"(";
            for (int32_t i = 0; i < table->FieldCount(); ++i)
                answer.Rows += (i ? u"," : u"") + Text(table->FieldC(i)->GetValue(nullptr));
            answer.Rows += u")";
        }
        return answer;
    }
    TAnswer FreshAnswer(const std::u16string& aText, int32_t aValue)
    {
        TqmSqlStatement* statement = KeptStatement();
        if (uint32_t code = statement->Prepare(stQuery, aText, nullptr))
            return {code, Plain(test::LastMessage()), u"", u""};
        return Answer(statement, aValue);
    }
    // aText run by the session of the test, or by another session on the same folder.
    std::function<void()> Mine(const char16_t* aText)
    {
        return [this, aText] { ASSERT_EQ(Exec(aText).Code, 0u) << Utf16ToUtf8(test::LastMessage()); };
    }
    std::function<void()> Others(const char16_t* aText)
    {
        return [this, aText]
        {
            TqmAbstractStatement* statement = nullptr;
            ASSERT_EQ(fOther->StatementAlloc(statement, 0), 0u);
            ASSERT_EQ(statement->Prepare(stQuery, aText, nullptr), 0u) << Utf16ToUtf8(test::LastMessage());
            TqmAbstractCursor* none = nullptr;
            EXPECT_EQ(statement->Exec(none, omNone, nullptr), 0u) << Utf16ToUtf8(test::LastMessage());
            statement->Close();
        };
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

    TqmServerDatabase* fOther = nullptr;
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
