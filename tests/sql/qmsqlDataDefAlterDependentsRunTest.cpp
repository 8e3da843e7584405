// ALTER TABLE and DROP TABLE against the views and routines that name a table or its column: a RESTRICT
// rename or retype of the column, its drop, a RESTRICT rename of the table and the table's drop are
// refused with the referrer named, leave the table as it was, and succeed once the referrer is gone.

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

class AlterDependentsTest : public ScriptFixture
{
  protected:
    void Ok(const std::u16string& aText)
    {
        TScriptResult result = Script(aText);
        ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(aText) << ": " << Utf16ToUtf8(result.Message);
    }
};

TEST_F(AlterDependentsTest, ChangesToWhatAViewOrRoutineNamesWaitUntilItIsGone)
{
    // $T and $C stand for the table and the column the referrer names.
    struct TReferrer
    {
        const char16_t* Kind;
        const char16_t* Create;
        const char16_t* Drop;
    };
    const TReferrer referrers[] = {
        {u"view \"vw\"", u"CREATE VIEW vw AS SELECT $T.$C FROM $T", u"DROP VIEW vw"},
        {u"stored procedure \"pr\"", u"CREATE PROCEDURE pr() MODIFIES SQL DATA UPDATE $T SET $C = $T.$C + 1",
         u"DROP PROCEDURE pr"},
        {u"user-defined function \"fn\"",
         u"CREATE FUNCTION fn() RETURNS INTEGER READS SQL DATA BEGIN DECLARE r INTEGER; "
         u"SET r = (SELECT MAX($T.$C) FROM $T); RETURN r; END",
         u"DROP FUNCTION fn"},
    };
    struct TChange
    {
        const char16_t* Table;
        const char16_t* Column;
        const char16_t* Text;
        const char16_t* Refusal;
    };
    // In this order each change applies to what the one before left.
    const TChange changes[] = {
        {u"w", u"b", u"ALTER TABLE w ALTER b RENAME TO c RESTRICT", u"The column \"w.b\" cannot be renamed."},
        {u"w", u"c", u"ALTER TABLE w ALTER c CAST AS VARCHAR(10) RESTRICT",
         u"The column \"w.c\" cannot be recast."},
        {u"w", u"c", u"ALTER TABLE w DROP c", u"The column \"w.c\" cannot be dropped."},
        {u"w", u"a", u"ALTER TABLE w RENAME TO w2 RESTRICT", u"The table \"w\" cannot be renamed."},
        {u"w2", u"a", u"DROP TABLE w2", u"The table \"w2\" cannot be dropped."},
    };
    const auto fill = [](std::u16string aText, const TChange& aChange)
    {
        for (size_t at; (at = aText.find(u"$T")) != std::u16string::npos;)
            aText.replace(at, 2, aChange.Table);
        for (size_t at; (at = aText.find(u"$C")) != std::u16string::npos;)
            aText.replace(at, 2, aChange.Column);
        return aText;
    };
    for (const TReferrer& r : referrers)
    {
        SCOPED_TRACE(Utf16ToUtf8(r.Kind));
        Ok(u"CREATE TABLE w (a INTEGER, b INTEGER)");
        Ok(u"INSERT INTO w (a, b) VALUES (1, 2)");
        for (const TChange& change : changes)
        {
            SCOPED_TRACE(Utf16ToUtf8(change.Text));
            ASSERT_NO_FATAL_FAILURE(Ok(fill(r.Create, change)));
            const std::u16string message = Failure(change.Text);
            EXPECT_TRUE(Has(message, change.Refusal)) << Utf16ToUtf8(message);
            EXPECT_TRUE(Has(message, u"It is referred to from the " + std::u16string(r.Kind)))
                << Utf16ToUtf8(message);
            // The refused change left the table and its row as they were.
            EXPECT_EQ(Rows(fill(u"SELECT $C FROM $T", change)),
                      change.Column == std::u16string(u"a") ? u"1" : u"2");
            ASSERT_NO_FATAL_FAILURE(Ok(r.Drop));
            ASSERT_NO_FATAL_FAILURE(Ok(change.Text));
        }
    }
}

} // namespace
} // namespace qm::sqltest
