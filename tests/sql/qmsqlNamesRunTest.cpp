// Names in SQL under other spellings than they were created with: tables, columns, indexes, views,
// routines and triggers created under one letter case and used, changed and dropped under others, with
// the folder's files checked after each schema change (one file per table, in one spelling, none left
// behind), and quoted names that are not plain identifiers.

#include "SqlScriptTestSupport.h"

#include <cctype>
#include <set>

namespace qm::sqltest
{
namespace
{

bool Has(const std::u16string& aText, const std::u16string& aPart)
{
    return aText.find(aPart) != std::u16string::npos;
}

class NamesRunTest : public ScriptFixture
{
  protected:
    void Ok(const std::u16string& aText)
    {
        TScriptResult result = Script(aText);
        ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(aText) << ": " << Utf16ToUtf8(result.Message);
    }
    // The table files of the fixture's folder, the fixture's own table "t" and the routine catalogue's
    // tables left out.
    std::set<std::string> Files()
    {
        std::set<std::string> names;
        for (const FileInfo& entry : fFs.ListDirectory(u"/dm/"))
        {
            const std::string name = Utf16ToUtf8(entry.Name);
            if (name != "t.qm1" && !name.starts_with("$") && !name.ends_with(".n$2") &&
                !name.ends_with(".cfg"))
                names.insert(name);
        }
        return names;
    }
};

// A table and its columns created under one spelling answer to every other, quoted or not; the files
// keep the spelling of the CREATE.
TEST_F(NamesRunTest, ATableAndItsColumnsAnswerToEverySpelling)
{
    Ok(u"CREATE TABLE \"Foo\" (\"Id\" INTEGER, Name VARCHAR(10))");
    Ok(u"INSERT INTO foo (id, NAME) VALUES (1, 'a')");
    Ok(u"INSERT INTO FOO (ID, name) VALUES (2, 'b')");
    Ok(u"INSERT INTO \"FOO\" (\"iD\", \"nAME\") VALUES (3, 'c')");
    EXPECT_EQ(Rows(u"SELECT FOO.id, f.\"NAME\" FROM foo JOIN \"fOO\" f ON FOO.ID = F.Id ORDER BY 1"),
              u"1,a;2,b;3,c");
    Ok(u"UPDATE foo SET NAME = 'z' WHERE \"ID\" = 2");
    Ok(u"DELETE FROM Foo WHERE id = 3");
    Ok(u"ALTER TABLE FOO ADD COLUMN Extra INTEGER");
    Ok(u"UPDATE \"FOO\" SET extra = id * 10");
    Ok(u"CREATE INDEX \"ByName\" ON foo (NAME)");
    Ok(u"DROP INDEX FOO.byname");
    EXPECT_EQ(Rows(u"SELECT Id, NAME, EXTRA FROM foo ORDER BY id"), u"1,a,10;2,z,20");
    EXPECT_EQ(Files(), (std::set<std::string>{"Foo.qm1"}));

    // One table under any spelling: a second CREATE is refused, open or not.
    const std::u16string exists = Failure(u"CREATE TABLE FOO (x INTEGER)");
    EXPECT_FALSE(exists.empty());
    EXPECT_EQ(Files(), (std::set<std::string>{"Foo.qm1"}));

    Ok(u"DROP TABLE \"fOo\"");
    EXPECT_EQ(Files(), (std::set<std::string>{}));
    EXPECT_FALSE(Failure(u"SELECT * FROM Foo").empty());
}

// Names that are no plain identifiers: blanks, a reserved word, the longest name. Each is its own table
// under its own file, reached under another case. Names that cannot be table names are refused and
// leave no file: a dot, blanks at an end, a name too long, letters outside ASCII.
TEST_F(NamesRunTest, QuotedNamesAreTablesOfTheirOwnOrRefused)
{
    const std::u16string longest = u"L" + std::u16string(126, u'x') + u"G";
    std::u16string longestUpper = longest;
    for (char16_t& c : longestUpper)
        c = char16_t(std::toupper(c));
    struct TCase
    {
        std::u16string Create; // the name as written in CREATE TABLE
        std::u16string Use;    // another spelling of it
    };
    const TCase cases[] = {
        {u"\"two words\"", u"\"TWO WORDS\""},
        {u"\"select\"", u"\"SELECT\""},
        {u"\"STRASSE\"", u"strasse"},
        {u"\"istanbul\"", u"ISTANBUL"},
        {u"\"Da-ta_2 (x)\"", u"\"DA-TA_2 (X)\""},
        {u"\"" + longest + u"\"", longestUpper},
    };
    std::set<std::string> files;
    int32_t n = 0;
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Create));
        Ok(u"CREATE TABLE " + c.Create + u" (n INTEGER)");
        Ok(u"INSERT INTO " + c.Use + u" (n) VALUES (" + Number(++n) + u")");
        std::u16string file = c.Create;
        if (file[0] == u'"') file = file.substr(1, file.size() - 2);
        files.insert(Utf16ToUtf8(file) + ".qm1");
        EXPECT_EQ(Files(), files);
        EXPECT_FALSE(Failure(u"CREATE TABLE " + c.Use + u" (m INTEGER)").empty()) << "one table, one file";
    }
    n = 0;
    for (const TCase& c : cases)
        EXPECT_EQ(Rows(u"SELECT n FROM " + c.Use), Number(++n)) << Utf16ToUtf8(c.Use);

    // Refused by the engine as table names (10039, "Invalid table name."), or by the tokenizer.
    const struct
    {
        std::u16string Name;
        uint32_t Code;
        const char16_t* Message;
    } refused[] = {
        {u"\"a.b\"", 10039, u"(Tablename: a.b)"},
        {u"\" lead\"", 10039, u"(Tablename:  lead)"},
        {u"\"" + longest + u"y\"", 10039, u"(Tablename: L"},
        {u"\"\u554f\u984c\"", 15520, u"Invalid token"},
        {u"\"\u00c4rger\"", 15520, u"Invalid token"},
        {u"\"Stra\u00dfe\"", 15520, u"Invalid token"},
        {u"\"\u0130stanbul\"", 15520, u"Invalid token"},
        {u"\"\u0131rmak\"", 15520, u"Invalid token"},
    };
    for (const auto& r : refused)
    {
        TScriptResult result = Script(u"CREATE TABLE " + r.Name + u" (n INTEGER)");
        EXPECT_EQ(result.Code, r.Code) << Utf16ToUtf8(r.Name);
        EXPECT_TRUE(Has(result.Message, r.Message))
            << Utf16ToUtf8(r.Name) << ": " << Utf16ToUtf8(result.Message);
    }
    EXPECT_EQ(Files(), files);
    for (const TCase& c : cases)
        Ok(u"DROP TABLE " + c.Use);
    EXPECT_EQ(Files(), (std::set<std::string>{}));
}

// Views, routines and triggers created under one spelling of their own and their tables' names are
// used, listed and dropped under others, also after a restart.
TEST_F(NamesRunTest, ViewsRoutinesAndTriggersAnswerToEverySpelling)
{
    Ok(u"CREATE TABLE \"Src\" (A INTEGER)");
    Ok(u"CREATE TABLE Log (Msg VARCHAR(20))");
    Ok(u"CREATE VIEW \"BigOnes\" AS SELECT a FROM SRC WHERE A > 1");
    Ok(u"CREATE PROCEDURE \"AddOne\" (IN v INTEGER) MODIFIES SQL DATA BEGIN INSERT INTO src (a) VALUES (V); "
       u"END");
    Ok(u"CREATE FUNCTION \"Twice\" (v INTEGER) RETURNS INTEGER RETURN V * 2");
    Ok(u"CREATE TRIGGER \"Logged\" AFTER INSERT ON SRC INSERT INTO LOG (msg) VALUES ('x')");
    // Another spelling of a name is the same object, and none of them is lost by a restart.
    for (const char16_t* again :
         {u"CREATE VIEW BIGONES AS SELECT a FROM src",
          u"CREATE PROCEDURE addone () BEGIN DECLARE x INTEGER; END",
          u"CREATE FUNCTION TWICE (v INTEGER) RETURNS INTEGER RETURN V",
          u"CREATE TRIGGER logged AFTER INSERT ON src INSERT INTO log (msg) VALUES ('y')",
          u"CREATE TABLE sRC (b INTEGER)"})
        EXPECT_FALSE(Failure(again).empty()) << Utf16ToUtf8(again);
    Reopen();
    Ok(u"CALL ADDONE(1)");
    Ok(u"CALL \"addone\"(2)");
    Ok(u"CALL addOne(3)");
    EXPECT_EQ(Rows(u"SELECT TWICE(a) FROM \"BIGONES\" ORDER BY 1"), u"4;6");
    EXPECT_EQ(Rows(u"SELECT twice(A) FROM bigones ORDER BY 1"), u"4;6");
    EXPECT_FALSE(Failure(u"SELECT \"Twice\"(A) FROM bigones").empty()) << "a quoted name is no function";
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM log"), u"3");

    // The meta-tables list the names as created.
    EXPECT_EQ(Rows(u"SELECT VIEW_NAME FROM #VIEWS"), u"BigOnes");
    EXPECT_EQ(Rows(u"SELECT TABLE_NAME FROM #TABLES WHERE TABLE_NAME <> 't' ORDER BY 1"), u"Log;Src");

    // The table they use is not dropped under any spelling while they use it.
    EXPECT_FALSE(Failure(u"DROP TABLE SRC").empty());
    EXPECT_FALSE(Failure(u"DROP TABLE \"src\"").empty());
    Ok(u"DROP TRIGGER LOGGED");
    Ok(u"DROP VIEW bigones");
    Ok(u"DROP PROCEDURE \"ADDONE\"");
    Ok(u"DROP FUNCTION twice");
    Ok(u"DROP TABLE SRC");
    Ok(u"DROP TABLE LOG");
    EXPECT_EQ(Files(), (std::set<std::string>{}));
}

} // namespace
} // namespace qm::sqltest
