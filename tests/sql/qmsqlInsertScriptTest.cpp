// Scripts of INSERT ... VALUES statements through the statement interface: what each leaves in the
// table, what it counts and how it fails. Consecutive inserts of a script run as one statement whose
// rows are kept compactly; the cases hold the results of every literal form, of values that must fail
// and of a failing row amid others.

#include "SqlScriptTestSupport.h"

namespace qm::sqltest
{
namespace
{

class InsertScriptTest : public ScriptFixture
{
  protected:
    // Every column but the key, with the type of the stored value where one is stored.
    std::u16string All()
    {
        TTableHold table = Open(u"t");
        table->SetIndex(table->DefaultIndex());
        std::u16string all;
        for (bool more = table->First(); more; more = table->Next())
        {
            if (!all.empty()) all += u";";
            for (int32_t i = 1; i < table->FieldCount(); ++i)
            {
                const Variant value = table->FieldNC(i)->GetValue(nullptr);
                all += (i > 1 ? u"," : u"") + (value.IsNull() ? std::u16string(u"null") : value.AsString());
            }
        }
        return all;
    }
};

constexpr const char16_t* cKeyViolation =
    u"<[!Org!]>\r\nOperation: Insert\r\nFile: \"/dm/t.qm1\"\r\nIndex: \"ByA\"\r\nKey: 1";

struct TScriptCase
{
    const char16_t* Script;
    uint32_t Code;           // 0: it runs
    int32_t RowsAffected;    // of a script that runs
    const char16_t* Message; // of one that fails, without its diagnostic data
    const char16_t* Rows;    // a,b,name,amount,price,d,memo of every row afterwards
};

TEST_F(InsertScriptTest, ScriptsOfLiteralRowsStoreEveryValueAsWritten)
{
    const TScriptCase cases[] = {
        {u"INSERT INTO t (a, name) VALUES (1, 'it''s'); INSERT INTO t (a, name) VALUES (2, '''')", 0, 2, u"",
         u"1,null,it's,null,null,null,null;2,null,',null,null,null,null"},
        {u"INSERT INTO t VALUES (NULL, 3, -4, N'n''at', -1.25, -7.5, DATE '2024-02-29', 'memo ''q''')", 0, 1,
         u"", u"3,-4,n'at,-1.25,-7.5,2024/02/29,memo 'q'"},
        {u"INSERT INTO t (a, b, name) VALUES (5, NULL, NULL); INSERT INTO t (a, b, name) VALUES (6, DEFAULT, "
         u"'');",
         0, 2, u"", u"5,null,null,null,null,null,null;6,null,,null,null,null,null"},
        {u"INSERT INTO t (a, b) VALUES (-2147483647, -0); INSERT INTO t (a, b) VALUES (2147483647, 0)", 0, 2,
         u"", u"-2147483647,0,null,null,null,null,null;2147483647,0,null,null,null,null,null"},
        {u"INSERT INTO t (a, amount, price) VALUES (7, 123456789.125, 12.345); INSERT INTO t (a, amount, "
         u"price) "
         u"VALUES (8, -0.001, 1e2)",
         0, 2, u"", u"7,null,null,123456789.125,12.345,null,null;8,null,null,-0.001,100,null,null"},
        {u"INSERT INTO t (a, name, memo) VALUES (9, '2023年春期', 'キーワード 1'); INSERT INTO t (a, name, "
         u"memo) "
         u"VALUES (10, 'a' 'b', N'c')",
         0, 2, u"", u"9,null,2023年春期,null,null,null,キーワード 1;10,null,ab,null,null,null,c"},
        // Different column lists: three statements, the count is the last one's.
        {u"INSERT INTO t (a, b) VALUES (11, 2 + 3); INSERT INTO t (a, b) VALUES (12, -(4)); INSERT INTO t "
         u"(a, "
         u"d) VALUES (13, DATE '2024-05-01')",
         0, 1, u"",
         u"11,5,null,null,null,null,null;12,-4,null,null,null,null,null;13,null,null,null,null,2024/05/"
         u"01,null"},
        {u"INSERT INTO t (a, b) VALUES (14, 1.5); INSERT INTO t (a, b) VALUES (15, -2.5)", 0, 2, u"",
         u"14,2,null,null,null,null,null;15,-2,null,null,null,null,null"},
        // Values a column does not take.
        {u"INSERT INTO t (a, name) VALUES (1, 'x'); INSERT INTO t (a, name) VALUES (2, 12)", 1, 0,
         u"QumraDB: Type mismatch: The source value type (INTEGER) and the target site type (column: name, "
         u"[NATIONAL CHARACTER VARYING]) are not assignment compatible [no error code]",
         u""},
        {u"INSERT INTO t (a, b) VALUES (1, 2); INSERT INTO t (a, b) VALUES (2, 'x')", 1, 0,
         u"QumraDB: Type mismatch: The source value type (CHARACTER) and the target site type (column: b, "
         u"[INTEGER]) are not assignment compatible [no error code]",
         u""},
        {u"INSERT INTO t (a, d) VALUES (1, '2024-01-01')", 1, 0,
         u"QumraDB: Type mismatch: The source value type (CHARACTER) and the target site type (column: d, "
         u"[DATE]) are not assignment compatible [no error code]",
         u""},
        {u"INSERT INTO t (a, b) VALUES (1, -'x')", 1, 0,
         u"QumraDB: Error in statement: Operator/operand mismatch  [ - 'x'] [no error code]", u""},
        {u"INSERT INTO t (a, b) VALUES (1, 3000000000)", 1, 0,
         u"QumraDB: Value out of range for the target column type: 3000000000 [Field: b] [no error code]",
         u""},
        {u"INSERT INTO t (a, b) VALUES (1, -9223372036854775807)", 1, 0,
         u"QumraDB: Value out of range for the target column type: -9223372036854775807 [Field: b] [no error "
         u"code]",
         u""},
        {u"INSERT INTO t (a, memo) VALUES (1, 5)", 1, 0,
         u"QumraDB: Type mismatch: The source value type (INTEGER) and the target site type (column: memo, "
         u"[CHARACTER LARGE OBJECT]) are not assignment compatible [no error code]",
         u""},
        {u"INSERT INTO t (a, name) VALUES (1, 'abcdefghijklmnopqrstuvwxyz')", 1, 0,
         u"QumraDB: Source string data is too wide (52) for the target field (40) [Field: name] [no error "
         u"code]",
         u""},
        // A failing row amid merged rows undoes them all; one in a later statement keeps the earlier ones.
        {u"INSERT INTO t (a) VALUES (1); INSERT INTO t (a) VALUES (2); INSERT INTO t (a) VALUES (1); INSERT "
         u"INTO t (a) VALUES (3)",
         1, 0, cKeyViolation, u""},
        {u"INSERT INTO t (a) VALUES (1); INSERT INTO t (a, b) VALUES (2, 5); INSERT INTO t (a, b) VALUES (1, "
         u"6); INSERT INTO t (a, b) VALUES (3, 7)",
         1, 0, cKeyViolation, u"1,null,null,null,null,null,null"},
        {u"INSERT INTO t (a) VALUES (1); DELETE FROM t WHERE a = 99; INSERT INTO t (a) VALUES (2), (1); "
         u"INSERT INTO t (a) VALUES (3)",
         1, 0, cKeyViolation, u"1,null,null,null,null,null,null"},
    };
    for (const TScriptCase& c : cases)
    {
        ASSERT_EQ(Exec(u"DELETE FROM t").Code, 0u);
        TRun run = Exec(c.Script);
        const std::string script = Utf16ToUtf8(c.Script);
        EXPECT_EQ(run.Code != 0, c.Code != 0) << script << ": " << Utf16ToUtf8(run.Message);
        if (run.Code == 0)
        {
            EXPECT_EQ(run.RowsAffected, c.RowsAffected) << script;
        }
        // Without the diagnostic data and the record number.
        std::u16string message = run.Message.substr(0, run.Message.find(u"<[--!"));
        message = message.substr(0, message.find(u"\r\nRefNr"));
        EXPECT_EQ(Utf16ToUtf8(message), Utf16ToUtf8(c.Message)) << script;
        EXPECT_EQ(Utf16ToUtf8(All()), Utf16ToUtf8(c.Rows)) << script;
    }
}

// A procedure's body is stored in its streamed form, where every value is an expression again.
TEST_F(InsertScriptTest, AStoredProcedureOfLiteralRowsStoresWhatTheScriptStores)
{
    const std::u16string rows =
        u"INSERT INTO t (a, b, name, amount) VALUES (1, -2, 'it''s', -1.5); INSERT INTO t (a, b, name, "
        u"amount) "
        u"VALUES (2, 2147483647, N'n', 12.25); INSERT INTO t (a, b, name, amount) VALUES (3, NULL, '', 1e1)";
    ASSERT_EQ(Exec(rows).Code, 0u);
    const std::u16string direct = All();
    EXPECT_EQ(Utf16ToUtf8(direct),
              "1,-2,it's,-1.5,null,null,null;2,2147483647,n,12.25,null,null,null;3,null,,10,"
              "null,null,null");
    ASSERT_EQ(Exec(u"DELETE FROM t").Code, 0u);
    TScriptResult created = Script(u"CREATE PROCEDURE lit() MODIFIES SQL DATA BEGIN " + rows + u"; END");
    ASSERT_EQ(created.Code, 0u) << Utf16ToUtf8(created.Message);
    TScriptResult called = Script(u"CALL lit()");
    ASSERT_EQ(called.Code, 0u) << Utf16ToUtf8(called.Message);
    EXPECT_EQ(Utf16ToUtf8(All()), Utf16ToUtf8(direct));
}

} // namespace
} // namespace qm::sqltest
