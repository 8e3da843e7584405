// A column named without its table's name in a view, procedure, function or trigger holds the column
// like a qualified reference does: its RESTRICT rename and retype and its drop are refused while the
// referrer lives and go through once it is gone. The name is matched against the FROM items (or the
// target) of its own query, so a column of that name in another table stays free.

#include "SqlScriptTestSupport.h"

#include "platform/WideStrings.h"

#include <gtest/gtest.h>

namespace qm::sqltest
{
namespace
{

bool Has(const std::u16string& aText, const std::u16string& aPart)
{
    return aText.find(aPart) != std::u16string::npos;
}

std::u16string Replaced(std::u16string aText, const std::u16string& aFrom, const std::u16string& aTo)
{
    for (size_t at = 0; (at = aText.find(aFrom, at)) != std::u16string::npos; at += aTo.size())
        aText.replace(at, aFrom.size(), aTo);
    return aText;
}

class UnqualifiedDependentsTest : public ScriptFixture
{
  protected:
    void Ok(const std::u16string& aText)
    {
        TScriptResult result = Script(aText);
        ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(aText) << ": " << Utf16ToUtf8(result.Message);
    }
};

struct TReferrer
{
    const char16_t* Kind;
    const char16_t* Create;
    const char16_t* Drop;
};

// $B is one statement of the body, r an INTEGER local.
const TReferrer cRoutineKinds[] = {
    {u"stored procedure \"pr\"", u"CREATE PROCEDURE pr() MODIFIES SQL DATA BEGIN DECLARE r INTEGER; $B; END",
     u"DROP PROCEDURE pr"},
    {u"user-defined function \"fn\"",
     u"CREATE FUNCTION fn() RETURNS INTEGER MODIFIES SQL DATA BEGIN DECLARE r INTEGER; $B; RETURN 0; END",
     u"DROP FUNCTION fn"},
    {u"trigger \"tg\"", u"CREATE TRIGGER tg AFTER INSERT ON z BEGIN DECLARE r INTEGER; $B; END",
     u"DROP TRIGGER tg"},
};

// Where the column is named: the select list, WHERE, GROUP BY, ORDER BY, an INSERT column list and an
// UPDATE's SET target.
const char16_t* const cBodies[] = {
    u"SET r = (SELECT MAX(b) FROM w)",
    u"SET r = (SELECT MAX(a) FROM w WHERE b > 0)",
    u"SET r = (SELECT MAX(a) FROM w GROUP BY b)",
    u"DECLARE c CURSOR FOR SELECT a FROM w ORDER BY b",
    u"INSERT INTO w (b) VALUES (1)",
    u"UPDATE w SET b = 1",
    u"DELETE FROM w WHERE b = 3",
    u"SET r = (SELECT MAX(a) FROM z WHERE EXISTS (SELECT a FROM w WHERE b = z.a))",
};

const char16_t* const cViews[] = {
    u"CREATE VIEW vw AS SELECT b FROM w",
    u"CREATE VIEW vw AS SELECT a FROM w WHERE b > 0",
    u"CREATE VIEW vw AS SELECT MAX(a) AS m FROM w GROUP BY b",
    u"CREATE VIEW vw AS SELECT a FROM w ORDER BY b",
    u"CREATE VIEW vw AS SELECT x.b FROM w x",
    u"CREATE VIEW vw AS SELECT z.a FROM z JOIN w ON w.a = z.a WHERE b > 0",
};

struct TChange
{
    const char16_t* Text;
    const char16_t* Verb;
};

// $T is the table whose column b changes.
const TChange cChanges[] = {
    {u"ALTER TABLE $T ALTER b RENAME TO b2 RESTRICT", u"renamed"},
    {u"ALTER TABLE $T ALTER b CAST AS VARCHAR(10) RESTRICT", u"recast"},
    {u"ALTER TABLE $T DROP b", u"dropped"},
};

TEST_F(UnqualifiedDependentsTest, AColumnNamedWithoutItsTableWaitsUntilTheReferrerIsGone)
{
    struct TCase
    {
        std::u16string Kind;
        std::u16string Create;
        std::u16string Drop;
    };
    std::vector<TCase> referrers;
    for (const char16_t* view : cViews)
        referrers.push_back({u"view \"vw\"", view, u"DROP VIEW vw"});
    for (const TReferrer& kind : cRoutineKinds)
        for (const char16_t* body : cBodies)
            referrers.push_back({kind.Kind, Replaced(kind.Create, u"$B", body), kind.Drop});

    for (const TCase& r : referrers)
        for (const TChange& change : cChanges)
        {
            SCOPED_TRACE(Utf16ToUtf8(r.Create + u" / " + change.Text));
            ASSERT_NO_FATAL_FAILURE(Ok(u"CREATE TABLE w (a INTEGER, b INTEGER)"));
            ASSERT_NO_FATAL_FAILURE(Ok(u"CREATE TABLE y (a INTEGER, b INTEGER)"));
            ASSERT_NO_FATAL_FAILURE(Ok(u"CREATE TABLE z (a INTEGER, b INTEGER)"));
            ASSERT_NO_FATAL_FAILURE(Ok(u"INSERT INTO w (a, b) VALUES (1, 2)"));
            ASSERT_NO_FATAL_FAILURE(Ok(r.Create));
            const std::u16string refusal = u"The column \"w.b\" cannot be " + std::u16string(change.Verb) +
                                           u". It is referred to from the " + r.Kind;
            const std::u16string message = Failure(Replaced(change.Text, u"$T", u"w"));
            EXPECT_TRUE(Has(message, refusal)) << Utf16ToUtf8(message);
            EXPECT_EQ(Rows(u"SELECT a, b FROM w"), u"1,2") << "the refused change left the table as it was";
            // The same name in a table the referrer does not read from is free.
            ASSERT_NO_FATAL_FAILURE(Ok(Replaced(change.Text, u"$T", u"y")));
            ASSERT_NO_FATAL_FAILURE(Ok(r.Drop));
            ASSERT_NO_FATAL_FAILURE(Ok(Replaced(change.Text, u"$T", u"w")));
            for (const char16_t* table : {u"w", u"y", u"z"})
                ASSERT_NO_FATAL_FAILURE(Ok(u"DROP TABLE " + std::u16string(table)));
        }
}

// The name of a FROM item's correlation name, or of a derived table, is looked up where it is written:
// a qualifier that names another table, or a column of a derived table, holds nothing of w.
TEST_F(UnqualifiedDependentsTest, QualifiersAndDerivedTablesAreResolvedWhereTheyAreWritten)
{
    Ok(u"CREATE TABLE w (a INTEGER, b INTEGER)");
    Ok(u"CREATE TABLE y (a INTEGER, b INTEGER)");
    Ok(u"CREATE VIEW v1 AS SELECT w.a FROM y w");
    Ok(u"CREATE VIEW v2 AS SELECT d.b FROM (SELECT a AS b FROM w) d");
    Ok(u"ALTER TABLE w ALTER b RENAME TO b2 RESTRICT");
    EXPECT_TRUE(Has(Failure(u"ALTER TABLE y DROP a"),
                    u"The column \"y.a\" cannot be dropped. It is referred to from the view \"v1\""));
    EXPECT_TRUE(Has(Failure(u"ALTER TABLE w DROP a"),
                    u"The column \"w.a\" cannot be dropped. It is referred to from the view \"v2\""));
}

} // namespace
} // namespace qm::sqltest
