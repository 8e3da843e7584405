// SQL conditions evaluated over single records: the filter a server cursor compiles from an SQL filter
// descriptor, and the CHECK validations of a table's dictionary met by INSERT and UPDATE through SQL.

#include "SqlDataManipTestSupport.h"

#include "dictionary/qmsdValidationDescriptors.h"
#include "sql/qmsqlEngineConditions.h"

namespace qm::sqltest
{
namespace
{

// Evaluates SQL conditions against single records of table t, as a cursor's filter and as
// dictionary checks that INSERT and UPDATE must satisfy. For filters, four known rows are
// inserted, then Filtered opens a cursor, registers and activates the condition and walks the
// visible records into one comma-separated string. For checks, the constraints go in through
// AddToDictionary, and the test uses only Exec and Rows to see what got through. The last test
// changes two global class variables and puts them back.
class SqlFilterTest : public DataManipFixture
{
  protected:
    void SetUp() override
    {
        DataManipFixture::SetUp();
        TRun run = Exec(u"INSERT INTO t (a, b, name, memo) VALUES "
                        u"(1, 10, '公開鍵', '暗号の基礎'), (2, NULL, 'ＳＱＬ', NULL), "
                        u"(3, 30, 'plain', 'no secrets here'), (4, 40, NULL, '共通鍵暗号')");
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    }

    // The "a" of the records the cursor shows under the filter; the filter's code when it is refused.
    std::u16string Filtered(const std::u16string& aCondition, uint32_t& aCode)
    {
        TqmAbstractCursor* cursor = nullptr;
        EXPECT_EQ(fDatabase->CursorOpen(cursor, u"t", u"", omReadWrite, smShared, 0, false), 0u);
        // Frees the cursor on both ways out, including the early return for a refused filter. The
        // filter descriptor is declared later and so destroyed first.
        std::unique_ptr<TqmAbstractCursor, void (*)(TqmAbstractCursor*)> hold(
            cursor, [](TqmAbstractCursor* aCursor) { qmFree(aCursor); });
        TqmSqlFilterDescriptor filter(aCondition);
        TqmFilterID id = 0;
        aCode = cursor->FilterAddCustom(&filter, id);
        // A refused filter gives its error text in place of the list, so callers must look at
        // aCode before reading the result as records.
        if (aCode != 0) return test::LastMessage();
        EXPECT_EQ(cursor->FilterActivate(id), 0u);
        EXPECT_EQ(cursor->SetToBegin(), 0u);
        PqmByteArray buffer = cursor->RecordBufferAlloc();
        std::u16string shown;
        // Any nonzero code ends the walk. The buffer comes from the cursor and goes back to it
        // while the cursor still exists.
        while (cursor->RecordGetNext(qmltNoLock, buffer) == 0)
            shown += (shown.empty() ? u"" : u",") + cursor->acGetFieldAsVariant(buffer, 1).AsString();
        cursor->RecordBufferFree(buffer);
        return shown;
    }
};

TEST_F(SqlFilterTest, AServerCursorShowsOnlyRecordsWhoseConditionIsTrue)
{
    struct Case
    {
        const char16_t* condition;
        const char16_t* shown;
    };
    // The b values are 10, NULL, 30 and 40, so b > 15 keeps records 3 and 4. In the combined case
    // record 3 gives 3 + 30 = 33 and its memo contains "secret". The last case shows that an
    // accepted filter may match nothing, giving an empty string with code 0.
    const Case cases[] = {
        {u"b > 15", u"3,4"},
        // NULL is not True: the record with no b is left out either way.
        {u"NOT (b > 15)", u"1"},
        {u"b IS NULL OR a = 3", u"2,3"},
        {u"name = '公開鍵'", u"1"},
        {u"name LIKE 'Ｓ%'", u"2"},
        {u"memo LIKE '%暗号%'", u"1,4"},
        {u"memo LIKE '%secret%' AND a + b = 33", u"3"},
        {u"a = 99", u""},
    };
    for (const Case& c : cases)
    {
        uint32_t code = 0;
        std::u16string shown = Filtered(c.condition, code);
        EXPECT_EQ(code, 0u) << Utf16ToUtf8(c.condition) << ": " << Utf16ToUtf8(shown);
        EXPECT_EQ(shown, c.shown) << Utf16ToUtf8(c.condition);
    }
}

TEST_F(SqlFilterTest, AnInvalidFilterIsRefusedWithItsReason)
{
    struct Case
    {
        const char16_t* condition;
        const char16_t* text;
    };
    // The first text is matched with the condition quoted in it, the others by a fragment, since
    // the check below is a substring search.
    const Case cases[] = {
        {u"a = 1; DELETE FROM t",
         u"The statement \"a = 1; DELETE FROM t\" cannot be used as a stand-alone SQL filter statement"},
        {u"a = = 1", u"Syntax error"},
        {u"a = 1 UNION SELECT * FROM t", u"cannot be used as a stand-alone SQL filter statement"},
        {u"nosuch = 1", u"nosuch"},
    };
    for (const Case& c : cases)
    {
        uint32_t code = 0;
        std::u16string message = Filtered(c.condition, code);
        EXPECT_NE(code, 0u) << Utf16ToUtf8(c.condition);
        EXPECT_NE(message.find(c.text), std::u16string::npos)
            << Utf16ToUtf8(c.condition) << ": " << Utf16ToUtf8(message);
    }
}

class SqlCheckTest : public DataManipFixture
{
  protected:
    // b below 100 for the record; the memo must not hold "禁止".
    void AddToDictionary(TqmDataDictionary& aDictionary) override
    {
        TqmFieldsDescriptor* fields = aDictionary.FieldsDescriptor();
        // Attached to the fields as a whole, so the constraint names column b. The cast must agree
        // with the class passed to AddValidation.
        static_cast<TqmSqlCheckValidationDescriptor*>(
            static_cast<TqmFieldsValidationsDescriptor*>(fields->AddValidations())
                ->AddValidation(u"Small", TqmSqlCheckValidationDescriptor::StaticClass()))
            ->SetConstraint(u"b < 100");
        // Attached to a single field, so the constraint refers to the value as NEW.
        static_cast<TqmSqlCheckValidationDescriptor*>(
            static_cast<TqmFieldValidationsDescriptor*>(fields->FieldDescriptor(7)->AddValidations())
                ->AddValidation(u"Clean", TqmSqlCheckValidationDescriptor::StaticClass()))
            ->SetConstraint(u"NEW NOT LIKE '%禁止%'");
    }
};

TEST_F(SqlCheckTest, ACheckRefusesABreakingRowAndLetsAnUnknownResultPass)
{
    // In the second row both constraints compare with NULL and are unknown, yet the row is stored.
    // A filter would leave such a record out.
    TRun run = Exec(u"INSERT INTO t (a, b, memo) VALUES (1, 10, 'ok'), (2, NULL, NULL)");
    ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    EXPECT_EQ(run.RowsAffected, 2);

    // Multiplying b by 20 turns 10 into 200 in the first row, while NULL in the second stays NULL,
    // so one breaking row is enough to refuse the statement.
    const char16_t* breaking[] = {
        u"INSERT INTO t (a, b) VALUES (3, 150)",
        u"INSERT INTO t (a, memo) VALUES (3, '使用禁止')",
        u"UPDATE t SET b = b * 20",
        u"UPDATE t SET memo = '禁止' WHERE a = 2",
    };
    for (const char16_t* sql : breaking)
    {
        run = Exec(sql);
        EXPECT_NE(run.Code, 0u) << Utf16ToUtf8(sql);
        // Each refused statement must leave both rows untouched, which also gives the next one the
        // same starting point.
        EXPECT_EQ(Rows(u"a,b,memo"), u"1,10,ok;2,null,null") << Utf16ToUtf8(sql);
    }
    // 99 is the largest integer below the limit of 100.
    run = Exec(u"UPDATE t SET b = 99, memo = '許可' WHERE a = 2");
    ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    EXPECT_EQ(Rows(u"a,b,memo"), u"1,10,ok;2,99,許可");
}

TEST(SqlEngineConditions, TheEngineInstallsItsStatementsOnlyWhereNoneIs)
{
    // Saved here and restored at the end, because the variables are shared by the whole process.
    // The checks are EXPECT, so a failing one still reaches the restore.
    const TqmClass filter = SqlFilterStatementClass, check = qmSqlCheckStatementClass;
    SqlFilterStatementClass = nullptr;
    // One variable is empty and the other taken: starting fills the first and leaves the second
    // alone.
    qmSqlCheckStatementClass = TqmBaseSqlCheckStatement::StaticClass();
    qmStartSqlEngineConditions();
    qmStartSqlEngineConditions();
    EXPECT_EQ(SqlFilterStatementClass, TqmSqlFilterStatement::StaticClass());
    EXPECT_EQ(qmSqlCheckStatementClass, TqmBaseSqlCheckStatement::StaticClass());
    // Starts are counted. The second stop matches the first start and clears only what starting
    // had installed.
    qmStopSqlEngineConditions();
    EXPECT_EQ(SqlFilterStatementClass, TqmSqlFilterStatement::StaticClass()) << "one start is still running";
    qmStopSqlEngineConditions();
    EXPECT_EQ(SqlFilterStatementClass, nullptr);
    EXPECT_EQ(qmSqlCheckStatementClass, TqmBaseSqlCheckStatement::StaticClass());
    SqlFilterStatementClass = filter;
    qmSqlCheckStatementClass = check;
}

} // namespace
} // namespace qm::sqltest
