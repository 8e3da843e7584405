// SELECT DISTINCT, SYSTEM_ROW# and UNIQUE through the statement interface over a small table with
// NULLs, duplicates and Japanese texts that a collation may call equal: the distinct rows under
// ORDER BY either way, TOP counting distinct rows, the row numbers of the final order, and UNIQUE
// never counting rows with NULLs as duplicates.

#include "SqlDataManipTestSupport.h"

#include "sql/qmsqlProxiesTable.h"
#include "server/qmsdServerEngineCursor.h"

namespace qm::sqltest
{
namespace
{

struct TResult
{
    uint32_t Code = 0;
    std::u16string Message;
    // The rows, each its values as text ("null" for NULL) joined by ",", the rows joined by ";".
    std::u16string Rows;
    std::string Reply;
};

class DistinctTest : public DataManipFixture
{
  protected:
    void SetUp() override
    {
        DataManipFixture::SetUp();
        // 'ア' and 'ｱ' differ only in width.
        TRun run = Exec(u"INSERT INTO t (a, b, name) VALUES (1, 10, 'x'), (2, 10, 'x'), (3, NULL, NULL), "
                        u"(4, NULL, NULL), (5, 20, 'ア'), (6, 20, 'ｱ'), (7, 10, 'y'), (8, 30, 'x')");
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    }
    static std::u16string Text(const Variant& aValue)
    {
        if (aValue.IsNull()) return u"null";
        return aValue.AsString();
    }
    TResult Query(const std::u16string& aText)
    {
        TResult result;
        TqmSqlStatement* statement = NewStatement();
        fStatements.emplace_back(statement, [](TqmSqlStatement* aStatement) { aStatement->Close(); });
        if ((result.Code = statement->Prepare(stQuery, aText, nullptr)) != 0)
        {
            result.Message = test::LastMessage();
            return result;
        }
        TqmMemoryStream reply;
        TqmAbstractCursor* cursor = nullptr;
        if ((result.Code = statement->Exec(cursor, omReadOnly, &reply)) != 0)
        {
            result.Message = test::LastMessage();
            return result;
        }
        result.Reply.assign(static_cast<const char*>(reply.Memory()), size_t(reply.GetSize()));
        auto* sqlCursor = dynamic_cast<TqmSqlAbstractCursor*>(cursor);
        if (!sqlCursor)
        {
            qmFree(cursor);
            ADD_FAILURE() << "no SQL cursor";
            return result;
        }
        std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)> table(
            qmNew<TqmSqlTableProxy>(nullptr, fProxy, sqlCursor, u"result", u"", somReadOnly, false),
            [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
        for (bool more = table->First(); more; more = table->Next())
        {
            if (!result.Rows.empty()) result.Rows += u";";
            for (int32_t i = 0; i < table->FieldCount(); ++i)
                result.Rows += (i ? u"," : u"") + Text(table->FieldC(i)->GetValue(nullptr));
        }
        return result;
    }
    struct TCase
    {
        const char16_t* text;
        const char16_t* rows;
    };
    void ExpectRows(std::initializer_list<TCase> aCases)
    {
        for (const TCase& c : aCases)
        {
            TResult result = Query(c.text);
            ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(c.text) << ": " << Utf16ToUtf8(result.Message);
            EXPECT_EQ(Utf16ToUtf8(result.Rows), Utf16ToUtf8(c.rows)) << Utf16ToUtf8(c.text);
        }
    }
};

TEST_F(DistinctTest, DistinctRowsInEitherOrder)
{
    ExpectRows({
        {u"SELECT DISTINCT b FROM t ORDER BY b", u"null;10;20;30"},
        // NULLs sort first either way.
        {u"SELECT DISTINCT b FROM t ORDER BY b DESC", u"null;30;20;10"},
        {u"SELECT DISTINCT b, name FROM t ORDER BY b DESC, name", u"null,null;30,x;20,ア;20,ｱ;10,x;10,y"},
        {u"SELECT DISTINCT b FROM t WHERE a > 4 ORDER BY 1", u"10;20;30"},
        // A unique key on the selected column: the rows are distinct without a duplicate pass.
        {u"SELECT DISTINCT a FROM t WHERE a < 4 ORDER BY a DESC", u"3;2;1"},
        {u"SELECT DISTINCT b + 1 AS c FROM t WHERE b IS NOT NULL ORDER BY c", u"11;21;31"},
        // Groups of 2, 3, 2 and 1 rows.
        {u"SELECT DISTINCT count(*) AS n FROM t GROUP BY b ORDER BY n DESC", u"3;2;1"},
        {u"SELECT DISTINCT TOP 2 count(*) AS n FROM t GROUP BY b ORDER BY n", u"1;2"},
    });
    TResult result = Query(u"SELECT DISTINCT b FROM t ORDER BY a");
    EXPECT_NE(result.Code, 0u);
    EXPECT_NE(
        result.Message.find(u"For DISTINCT queries, ORDER BY can list only items present in the selection "
                            u"list"),
        std::u16string::npos)
        << Utf16ToUtf8(result.Message);
}

// TOP counts distinct rows: the first three rows read hold only two distinct values.
TEST_F(DistinctTest, TopCountsDistinctRows)
{
    TResult result = Query(u"SELECT DISTINCT TOP 3 b FROM t");
    ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(result.Message);
    EXPECT_EQ(std::count(result.Rows.begin(), result.Rows.end(), u';'), 2) << Utf16ToUtf8(result.Rows);
    ExpectRows({
        {u"SELECT DISTINCT TOP 3 b FROM t ORDER BY b DESC", u"null;30;20"},
        {u"SELECT DISTINCT TOP 2, 2 b FROM t ORDER BY b", u"10;20"},
        {u"SELECT DISTINCT TOP 10 b FROM t ORDER BY b", u"null;10;20;30"},
        {u"SELECT DISTINCT TOP 50 PERCENT b FROM t ORDER BY b", u"null;10"},
    });
}

TEST_F(DistinctTest, SystemRowNumbersTheFinalOrder)
{
    ExpectRows({
        {u"SELECT SYSTEM_ROW#, a FROM t WHERE a > 5 ORDER BY a DESC", u"1,8;2,7;3,6"},
        {u"SELECT DISTINCT SYSTEM_ROW#, b FROM t ORDER BY b DESC", u"1,null;2,30;3,20;4,10"},
        {u"SELECT SYSTEM_ROW#, a FROM t WHERE a < 3 ORDER BY a", u"1,1;2,2"},
    });
}

// Rows with a NULL are never duplicates; texts that differ only in width are different rows.
TEST_F(DistinctTest, UniqueCountsNoRowWithNullsAsDuplicate)
{
    struct Case
    {
        const char16_t* subquery;
        bool unique;
    };
    const Case cases[] = {
        {u"SELECT b FROM t", false},
        {u"SELECT b FROM t WHERE b IS NULL", true},
        {u"SELECT b, name FROM t WHERE a IN (3, 4)", true},
        {u"SELECT a, name FROM t WHERE a IN (3, 4)", true},
        {u"SELECT name FROM t WHERE a IN (5, 6)", true},
        {u"SELECT b, name FROM t WHERE a IN (1, 2)", false},
        {u"SELECT b, name FROM t WHERE a IN (1, 7, 8)", true},
        {u"SELECT b FROM t WHERE a > 100", true},
        {u"SELECT b FROM t WHERE a = 1 UNION ALL SELECT b FROM t WHERE a = 2", false},
        {u"SELECT b FROM t WHERE a = 1 UNION ALL SELECT b FROM t WHERE a = 3", true},
    };
    for (const Case& c : cases)
    {
        const std::u16string text =
            u"SELECT a FROM t WHERE UNIQUE (" + std::u16string(c.subquery) + u") AND a = 1";
        TResult result = Query(text);
        ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(result.Message);
        EXPECT_EQ(result.Rows, c.unique ? u"1" : u"") << Utf16ToUtf8(text);
        const std::u16string negated =
            u"SELECT a FROM t WHERE NOT UNIQUE (" + std::u16string(c.subquery) + u") AND a = 1";
        EXPECT_EQ(Query(negated).Rows, c.unique ? u"" : u"1") << Utf16ToUtf8(negated);
    }
}

} // namespace
} // namespace qm::sqltest
