// Live results through the client's query component (RequestLive) over the in-process engine: the rows
// and their order equal the materialised result's, computed columns included (NULL fields, memos in
// code page 932, wide memos, BLOBs); edits, inserts and deletes through a live result reach the base
// table; each refusal logs its reason and gives a materialised, read-only result.

#include "StudySqlEngine.h"

#include "client/qmdbQuery.h"
#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "platform/WideStrings.h"
#include "sql/qmsqlEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qm::test
{
namespace
{

// "items" in locale 1041 (memos in code page 932): id (unique, the default index), grp, val (index
// ByVal), name, memo, wmemo, pic; index ByGrpVal over (grp, val).
class LiveQueryTest : public StudySqlEngineTest
{
  protected:
    // Builds the table through the dictionary classes, because the tests depend on its locale and
    // on exactly which indices exist, then fills it with SQL. The base SetUp comes first, since
    // fDatabase is used from here on. The order of the AddField calls matters: the index
    // definitions below refer to fields by their zero-based position in it, so moving a field
    // silently changes what an index covers.
    void SetUp() override
    {
        StudySqlEngineTest::SetUp();
        TqmDataDictionary* dict = qmNew<TqmDataDictionary>();
        dict->AddLocaleDescriptor()->SetLocale(1041);
        TqmFieldsDescriptor* fields = dict->FieldsDescriptor();
        fields->AddField(u"id", u"", qmtInt32, 0, 0, false);
        fields->AddField(u"grp", u"", qmtInt32, 0, 0, false);
        fields->AddField(u"val", u"", qmtInt32, 0, 0, false);
        fields->AddField(u"name", u"", qmtWideString, 20, 0, false);
        fields->AddField(u"memo", u"", qmtBlobMemo, 0, 0, false);
        fields->AddField(u"wmemo", u"", qmtBlobWideMemo, 0, 0, false);
        fields->AddField(u"pic", u"", qmtBlob, 0, 0, false);
        TqmMainIndicesDescriptor* indices = dict->EnsureIndicesDescriptor();
        // Adds one index and appends its key fields in the order given, so {1, 2} keys on grp
        // first and val second. The cast relies on the key class handed to AddIndex in the same
        // call, so the two have to change together.
        auto add = [&](const char16_t* aName, std::initializer_list<int32_t> aFields, TqmIndexDups aDups)
        {
            TqmIndexDescriptor* index =
                indices->AddIndex(aName, 0, aDups, u"", TqmCompKeyDescriptor::StaticClass());
            for (int32_t field : aFields)
                static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor())->Add(field);
            return index;
        };
        // ById takes no duplicates, while the other two must: val 5 occurs in rows 1 and 10, and
        // NULL in rows 3 and 8.
        indices->SetDefaultIndex(add(u"ById", {0}, idNone)->Number());
        add(u"ByVal", {2}, idAll);
        add(u"ByGrpVal", {1, 2}, idAll);
        fDatabase->Open();
        fDatabase->CreateTable(true, u"items", u"", dict, tsPersistent);
        // The dictionary is still the fixture's own after CreateTable, so it is released here.
        qmFree(dict);
        // The expected strings in the tests below are worked out by hand from these ten rows, so a
        // changed value has to be followed through them. The rows cover a tie in val (1 and 10),
        // NULL in val, name, memo and wmemo, and text outside ASCII. pic is NULL throughout.
        const char16_t* rows[] = {
            u"(1, 1, 5, 'apple', '暗号の基礎', 'ワイド', NULL)",
            u"(2, 1, 2, 'banana', NULL, NULL, NULL)",
            u"(3, 2, NULL, 'avocado', '情報', 'x', NULL)",
            u"(4, 2, 7, NULL, NULL, NULL, NULL)",
            u"(5, 1, 9, 'cherry', '鍵', NULL, NULL)",
            u"(6, 3, 4, 'apricot', NULL, 'wide', NULL)",
            u"(7, 2, 3, 'date', 'plain', NULL, NULL)",
            u"(8, 1, NULL, 'fig', NULL, NULL, NULL)",
            u"(9, 3, 6, '公開鍵', '公開鍵暗号', '公開', NULL)",
            u"(10, 2, 5, 'grape', NULL, NULL, NULL)",
        };
        for (const char16_t* row : rows)
            Exec(u"INSERT INTO items (id, grp, val, name, memo, wmemo, pic) VALUES " + std::u16string(row));
    }

    // Prepares a query on the fixture's database without running it; the caller chooses Open or
    // ExecSQL. The statement starts on the second line of the text, after the #L+ line, and the
    // range test puts a further line of that kind between the two.
    TOwned<TqmQuery> Query(const std::u16string& aText, bool aLive)
    {
        TOwned<TqmQuery> query(qmNew<TqmQuery>(nullptr));
        query->SetDatabase(fDatabase.get());
        query->SQL().SetText(u"#L+\r\n" + aText);
        query->SetRequestLive(aLive);
        return query;
    }
    void Exec(const std::u16string& aText)
    {
        TOwned<TqmQuery> query = Query(aText, false);
        query->ExecSQL();
    }
    // Every row of an open query: values by column, rows by ";".
    static std::u16string Rows(TqmQuery& aQuery)
    {
        // Walks the query from First to Eof, so the cursor stands at the end afterwards. The two
        // rows (1, 'a') and (2, NULL) give "1,a;2,null".
        std::u16string all;
        for (aQuery.First(); !aQuery.Eof(); aQuery.Next())
        {
            if (!all.empty()) all += u";";
            for (int i = 0; i < aQuery.FieldCount(); ++i)
            {
                TField* field = aQuery.Fields().Fields(i);
                // NULL is spelled out, so that it compares as different from an empty string,
                // which adds nothing between the commas.
                all += (i ? u"," : u"") + (field->IsNull() ? std::u16string(u"null") : field->AsString());
            }
        }
        return all;
    }
    // Makes two results comparable when their order is not promised: splits at ";", sorts the rows
    // as text and joins them again. "2,x;10,y" becomes "10,y;2,x;", because "1" sorts before "2"
    // as a character; that does no harm as long as both sides go through here. An empty input
    // gives ";".
    static std::string Sorted(const std::u16string& aRows)
    {
        std::vector<std::string> rows;
        for (size_t start = 0; start <= aRows.size();)
        {
            size_t end = aRows.find(u';', start);
            if (end == std::u16string::npos) end = aRows.size();
            rows.push_back(Utf16ToUtf8(aRows.substr(start, end - start)));
            start = end + 1;
        }
        std::sort(rows.begin(), rows.end());
        std::string all;
        for (const std::string& row : rows)
            all += row + ";";
        return all;
    }
    static std::u16string Columns(TqmQuery& aQuery)
    {
        std::u16string all;
        for (int i = 0; i < aQuery.FieldCount(); ++i)
            all += (i ? u"," : u"") + aQuery.Fields().Fields(i)->FieldName();
        return all;
    }
    // Looks for a fragment inside each log line, so an expected text may leave out the variable
    // part of a message, such as a quoted column expression.
    static bool Logged(TqmQuery& aQuery, const std::u16string& aLine)
    {
        for (int i = 0; i < aQuery.Log().Count(); ++i)
            if (aQuery.Log().Strings(i).find(aLine) != std::u16string::npos) return true;
        return false;
    }
    // Joins the log into one text for failure messages, so that a failed expectation shows the
    // reason the engine gave.
    static std::string LogText(TqmQuery& aQuery)
    {
        std::string text;
        for (int i = 0; i < aQuery.Log().Count(); ++i)
            text += Utf16ToUtf8(aQuery.Log().Strings(i)) + "\n";
        return text;
    }
};

// Runs each statement twice, once materialised and once live, and uses the materialised result as
// the reference. No expected rows are written down here, so a statement can be added to the list
// by its text alone, provided it returns at least one row and can be served live.
TEST_F(LiveQueryTest, ALiveResultShowsTheMaterialisedRowsInTheirOrder)
{
    const char16_t* queries[] = {
        u"SELECT * FROM items",
        u"SELECT id, name, val * 2 AS dbl, val + grp AS s FROM items WHERE grp = 2",
        // NULL fields stay NULL in computed columns, and IS NULL sees them.
        u"SELECT id, val + 1 AS v1, val IS NULL AS nov FROM items WHERE val IS NULL OR grp = 3",
        u"SELECT id, val FROM items WHERE grp = 1 AND val > 3 ORDER BY grp, val",
        u"SELECT id, val, name FROM items WHERE val >= 2 AND val < 7 ORDER BY val",
        u"SELECT name, id FROM items WHERE val <= 5 ORDER BY val",
        u"SELECT id FROM items WHERE id > 3 ORDER BY id",
        u"SELECT id, name || '!' AS n FROM items WHERE name LIKE 'a%' ORDER BY id",
        // Memos in code page 932, wide memos and BLOBs, plain and in conditions.
        u"SELECT id, memo, wmemo, pic FROM items WHERE memo LIKE '%暗号%' OR wmemo IS NOT NULL",
        u"SELECT id, val FROM items WHERE val = 5.0 OR val = 2",
        u"SELECT id, UPPER(name) AS u, ABS(val - 5) AS d FROM items WHERE id <> 4",
        // The calculator reads memos (code page 932), wide memos and BLOBs through the table's cursor.
        u"SELECT id, memo LIKE '%暗号%' AS hit, wmemo IS NULL AS nw, pic IS NULL AS np FROM items ORDER BY "
        u"id",
        u"SELECT id, val FROM items WHERE val > 4.5 ORDER BY val",
        u"SELECT id, grp FROM items WHERE grp = 2 AND val < 6.5 ORDER BY grp, val",
    };
    for (const char16_t* text : queries)
    {
        SCOPED_TRACE(Utf16ToUtf8(text));
        TOwned<TqmQuery> copied = Query(text, false);
        copied->Open();
        TOwned<TqmQuery> live = Query(text, true);
        live->Open();
        // A refused live request still opens and shows the right rows, so comparing rows would not
        // notice it. These two checks prove that the live path was really taken.
        EXPECT_TRUE(live->CanModify()) << LogText(*live);
        EXPECT_TRUE(Logged(*live, u"Result is live")) << LogText(*live);
        EXPECT_FALSE(copied->CanModify());
        EXPECT_EQ(Columns(*live), Columns(*copied));
        const std::u16string rows = Rows(*copied);
        // Two empty results would compare equal and prove nothing, so a statement that selects no
        // rows counts as a mistake in the list.
        EXPECT_FALSE(rows.empty());
        // Without ORDER BY the order is the index the live result reads in.
        const bool ordered = std::u16string_view(text).find(u"ORDER BY") != std::u16string_view::npos;
        EXPECT_EQ(ordered ? Utf16ToUtf8(Rows(*live)) : Sorted(Rows(*live)),
                  ordered ? Utf16ToUtf8(rows) : Sorted(rows));
    }
}

// The range is never narrower than the condition: it comes from equalities and bounds compared with
// values of the key field's own kind; anything else leaves the filter to do all the work.
TEST_F(LiveQueryTest, TheKeyRangeComesFromTheWhereWhereItCannotLoseRows)
{
    // The line is a fragment looked for in the log. The rows are written out in index order and
    // compared without sorting, so they check both the filter and the order of reading.
    struct Case
    {
        const char16_t* text;
        const char16_t* line;
        const char* rows;
    };
    // The expected depth is 2 where the condition bounds both grp and val of the index being read,
    // and 1 where it bounds val alone. In the second case val >= 2 AND val < 7 covers the ids 2,
    // 7, 6, 1, 10 and 9 in val order; id is no part of that key, so the filter has to drop row 1.
    // For val = 5.5 a range is still reported, although no integer can match. The last case has no
    // index on name to use, so the filter finds row 1 without a range.
    const Case cases[] = {
        {u"SELECT id, val FROM items WHERE grp = 1 AND val > 3 ORDER BY grp, val", u"Found range. Depth:2",
         "1,5;5,9"},
        {u"SELECT id FROM items WHERE val >= 2 AND val < 7 AND id > 1 ORDER BY val", u"Found range. Depth:1",
         "2;7;6;10;9"},
        // A fraction against an integer key: the bound is widened to the keys around it.
        {u"SELECT id FROM items WHERE val > 4.5 ORDER BY val", u"Found range. Depth:1", "1;10;9;4;5"},
        {u"SELECT id FROM items WHERE val <= 5.5 AND val > 2 ORDER BY val", u"Found range. Depth:1",
         "7;6;1;10"},
        {u"SELECT id FROM items WHERE val = 5.5 ORDER BY val", u"Found range. Depth:1", ""},
        {u"SELECT id FROM items WHERE name = 'apple'", u"Did not find range", "1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.text));
        TOwned<TqmQuery> live = Query(u"#V+\r\n" + std::u16string(c.text), true);
        live->Open();
        EXPECT_TRUE(live->CanModify()) << LogText(*live);
        EXPECT_TRUE(Logged(*live, c.line)) << LogText(*live);
        EXPECT_EQ(Utf16ToUtf8(Rows(*live)), c.rows);
    }
}

// Follows one edit, one insert and one delete from the live result down to the base table. The
// steps build on each other, and the closing comparison covers the whole table, so it would also
// show a change to a row that nobody touched.
TEST_F(LiveQueryTest, EditsInsertsAndDeletesThroughALiveResultReachTheTable)
{
    TOwned<TqmQuery> live =
        Query(u"SELECT id, name, val, val * 10 AS tens FROM items WHERE grp = 1 ORDER BY id", true);
    live->Open();
    ASSERT_TRUE(live->CanModify()) << LogText(*live);
    // Edit works on the current record, so a failed Locate must stop the test here, or a different
    // row would be changed. Row 2 has val 2, hence tens is 20 before the edit and 80 once val is
    // 8.
    ASSERT_TRUE(live->Locate(u"id", Variant(int32_t(2)), {}));
    EXPECT_EQ(live->FieldByName(u"tens")->AsInteger(), 20);
    live->Edit();
    live->FieldByName(u"name")->SetAsString(u"ブルーベリー");
    live->FieldByName(u"val")->SetAsInteger(8);
    live->Post();
    EXPECT_EQ(live->FieldByName(u"tens")->AsInteger(), 80) << "the computed column follows the edit";

    // grp is not among the selected columns and is therefore never set. The new row gets NULL
    // there and does not satisfy grp = 1, yet it has to arrive in the table, as "11,null,1,kiwi"
    // below shows.
    live->Append();
    live->FieldByName(u"id")->SetAsInteger(11);
    live->FieldByName(u"name")->SetAsString(u"kiwi");
    live->FieldByName(u"val")->SetAsInteger(1);
    live->Post();

    // The insert moved the cursor, so row 5 is located afresh before it is deleted.
    ASSERT_TRUE(live->Locate(u"id", Variant(int32_t(5)), {}));
    live->Delete();
    live->Close();

    // Reads back through a separate, materialised query that also selects grp, so the check does
    // not lean on the live result that made the changes.
    TOwned<TqmQuery> table = Query(u"SELECT id, grp, val, name FROM items ORDER BY id", false);
    table->Open();
    EXPECT_EQ(Utf16ToUtf8(Rows(*table)), "1,1,5,apple;2,1,8,ブルーベリー;3,2,null,avocado;4,2,7,null;"
                                         "6,3,4,apricot;7,2,3,date;8,1,null,fig;9,3,6,公開鍵;10,2,5,grape;"
                                         "11,null,1,kiwi");
}

// A refusal is not an error: the query must open, give the rows of an ordinary result and say in
// the log why it is read-only. Each statement of the table is meant to meet one reason; the cases
// that need more preparation follow after the loop.
TEST_F(LiveQueryTest, EachRefusalLogsItsReasonAndGivesAMaterialisedResult)
{
    struct Case
    {
        const char16_t* text;
        const char16_t* line;
    };
    const Case cases[] = {
        {u"SELECT TOP 2 * FROM items ORDER BY id", u"Request is limited, live request cannot be satisfied"},
        {u"SELECT id, memo || '.' AS m FROM items WHERE id < 6",
         u"Column expression \" ( memo || '.')\" is a BLOB expression, live request cannot be satisfied"},
        {u"SELECT grp, COUNT(*) AS n FROM items GROUP BY grp",
         u"Query is grouped, live request cannot be satisfied"},
        {u"SELECT a.id FROM items a, items b WHERE a.id = b.id",
         u"Request is for multi-table query, live request cannot be satisfied"},
        {u"SELECT id, (SELECT MAX(val) FROM items) AS m FROM items",
         u"Query has sub query, live request cannot be satisfied"},
        {u"SELECT id, COALESCE(val, 0) AS c FROM items",
         u"\" is a function expression, live request cannot be satisfied"},
        {u"SELECT id FROM items ORDER BY val DESC", u"Query is ordered in a way that does not match an "
                                                    u"existing index, live request cannot be satisfied"},
        {u"SELECT id FROM items ORDER BY name", u"Query is ordered in a way that does not match an existing "
                                                u"index, live request cannot be satisfied"},
        {u"SELECT DISTINCT grp FROM items", u"Request is for distinct values"},
        {u"SELECT id FROM items WHERE id IN (SELECT id FROM items WHERE val > 2)",
         u"Query has sub query, live request cannot be satisfied"},
        {u"SELECT id FROM (SELECT id FROM items) d",
         u"Outermost table is an intermediate result, live request cannot be satisfied"},
        {u"SELECT TABLE_NAME FROM #TABLES",
         u"Request is for a system table, live request cannot be satisfied"},
        // A computed column whose subquery follows the outer row cannot be worked out per row of a
        // cursor on the base table.
        {u"SELECT id, val + (SELECT MAX(i2.val) FROM items i2 WHERE i2.grp = items.grp) AS m FROM items",
         u"contains a correlated subquery, live request cannot be satisfied"},
        // A correlated EXISTS reads back, but the filter statement (which sees one record) refuses it.
        {u"SELECT id FROM items WHERE EXISTS (SELECT * FROM items i2 WHERE i2.val = items.grp)",
         u"Not able to build valid SQL filter, live request cannot be satisfied"},
        // A Unicode literal reads back as another literal: the filter would not be the WHERE.
        {u"SELECT id, name FROM items WHERE name = U&'\\0061pple'",
         u"The WHERE clause does not read back as the same condition, live request cannot be satisfied"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.text));
        TOwned<TqmQuery> copied = Query(c.text, false);
        TOwned<TqmQuery> live = Query(c.text, true);
        // An engine error in one statement is recorded as a failure of that case, and the loop
        // goes on, so the remaining reasons are still checked.
        try
        {
            copied->Open();
            live->Open();
        }
        catch (const EqmDatabaseError& e)
        {
            ADD_FAILURE() << Utf16ToUtf8(e.Message());
            continue;
        }
        EXPECT_FALSE(live->CanModify());
        EXPECT_TRUE(Logged(*live, c.line)) << LogText(*live);
        EXPECT_FALSE(Logged(*live, u"Result is live"));
        // Both results are materialised here, so their rows are compared in the order they come,
        // without sorting.
        EXPECT_EQ(Utf16ToUtf8(Rows(*live)), Utf16ToUtf8(Rows(*copied)));
    }
    // A table of another database than the query's own.
    {
        // Sets up a second database in the same session, in a directory of its own, with a table
        // of two rows.
        fFs.CreateDirectory(u"/far/");
        TOwned<TqmDatabase> far(qmNew<TqmDatabase>(nullptr));
        far->SetName(u"qmDatabaseFar");
        far->SetSession(fSession.get());
        far->SetAliasPath(u"/far");
        far->Open();
        for (const char16_t* text : {u"CREATE TABLE remote (n INTEGER, s VARCHAR(10))",
                                     u"INSERT INTO remote (n, s) VALUES (1, '遠'), (2, 'far')"})
        {
            // The Query helper binds to the fixture's database, so these statements need a query
            // of their own that is bound to the far one.
            TOwned<TqmQuery> query(qmNew<TqmQuery>(nullptr));
            query->SetDatabase(far.get());
            query->SQL().SetText(text);
            query->ExecSQL();
        }
        far->Close();
        // The alias names the directory the far database was created in. Through it a query on the
        // fixture's database can reach the table as faraway.remote.
        fSession->AddAlias(u"faraway", u"/far/", false);
        TOwned<TqmQuery> remote = Query(u"SELECT n, s FROM faraway.remote", true);
        remote->Open();
        EXPECT_FALSE(remote->CanModify());
        EXPECT_TRUE(Logged(*remote,
                           u"Table is not part of the current default database, live request cannot be "
                           u"satisfied"))
            << LogText(*remote);
        EXPECT_EQ(Utf16ToUtf8(Rows(*remote)), "1,遠;2,far");
    }
    // INTO makes a table once, so it is asked only live: its rows are the copy's.
    TOwned<TqmQuery> into = Query(u"SELECT id INTO kept FROM items WHERE id < 4", true);
    // The same SELECT without INTO serves as the reference; both are expected to give the ids 1, 2
    // and 3.
    TOwned<TqmQuery> plain = Query(u"SELECT id FROM items WHERE id < 4", false);
    into->Open();
    plain->Open();
    EXPECT_FALSE(into->CanModify());
    EXPECT_TRUE(Logged(*into, u"Query has INTO clause, live request cannot be satisfied")) << LogText(*into);
    EXPECT_EQ(Utf16ToUtf8(Rows(*into)), Utf16ToUtf8(Rows(*plain)));
}

} // namespace
} // namespace qm::test
