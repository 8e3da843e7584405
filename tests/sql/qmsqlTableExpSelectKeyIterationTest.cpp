// DISTINCT and GROUP BY … COUNT read from index keys, through the statement interface: every query over
// "t" (indexed on b, name and (b, name)) gives the rows of the same query over "u", a copy without
// those indexes, with NULLs, duplicates, texts that differ in case or width, and ORDER BY either way;
// the plan log shows the key iteration and no record is read. COUNT(f) and COUNT(DISTINCT f) of the
// NULL group are 0. Indexes whose keys do not compare as the query does are not used for it.

#include "SqlDataManipTestSupport.h"

#include "platform/CodePages.h"
#include "server/qmsdServerEngineCursor.h"
#include "sql/qmsqlProxiesTable.h"

#include <algorithm>
#include <cstdlib>

namespace qm::sqltest
{
namespace
{

struct TResult
{
    uint32_t Code = 0;
    std::u16string Message;
    std::vector<std::u16string> Rows;
    std::string Reply;
    bool LogHas(const std::u16string& aText) const
    {
        return Reply.find(UnicodeToAnsi(aText)) != std::string::npos;
    }
};

class KeyIterationTest : public DataManipFixture
{
  protected:
    void SetUp() override
    {
        DataManipFixture::SetUp();
        BuildT(u"u");
        for (const char16_t* table : {u"t", u"u"})
        {
            // 'ア' and 'ｱ' differ only in width, 'x' and 'X' only in case.
            TRun run = Exec(u"INSERT INTO " + std::u16string(table) +
                            u" (a, b, name) VALUES (1, 10, 'x'), (2, 10, 'x'), (3, NULL, NULL), (4, NULL, "
                            u"NULL), (5, 20, 'ア'), (6, 20, 'ｱ'), (7, 10, 'y'), (8, 30, 'x'), (9, 20, 'あ'), "
                            u"(10, NULL, 'ア'), (11, 30, NULL), (12, 20, 'ア'), (13, 10, 'X')");
            ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
        }
    }
    void AddIndex(const std::u16string& aName, std::vector<TqmIndexFieldDef> aColumns)
    {
        std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)> table(
            fProxy->TableByName(nullptr, u"", u"t", u"", somWriteExclusive, true, u""),
            [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
        table->AddIndex(aName, idAll, false, aColumns, u"");
    }
    static TqmIndexFieldDef Column(int32_t aField, bool aIgnoreCase = false, bool aIgnoreWidth = false,
                                   uint32_t aLocale = 0)
    {
        return TqmIndexFieldDef(aField, false, aIgnoreCase, false, false, false, aIgnoreWidth, aLocale, false,
                                nbTop);
    }
    static std::u16string Text(const Variant& aValue)
    {
        return aValue.IsNull() ? u"null" : aValue.AsString();
    }

    TResult Query(const std::u16string& aText)
    {
        TResult result;
        TqmSqlStatement* statement = NewStatement();
        fStatements.emplace_back(statement, [](TqmSqlStatement* aStatement) { aStatement->Close(); });
        if ((result.Code = statement->Prepare(stQuery, u"#L+\r\n#V+\r\n" + aText, nullptr)) != 0)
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
            std::u16string row;
            for (int32_t i = 0; i < table->FieldCount(); ++i)
                row += (i ? u"," : u"") + Text(table->FieldC(i)->GetValue(nullptr));
            result.Rows.push_back(row);
        }
        return result;
    }
    static std::u16string On(std::u16string aText, const std::u16string& aTable)
    {
        for (size_t at; (at = aText.find(u"%T")) != std::u16string::npos;)
            aText.replace(at, 2, aTable);
        return aText;
    }
    static std::string Joined(const std::vector<std::u16string>& aRows)
    {
        std::u16string text;
        for (const std::u16string& row : aRows)
            text += (text.empty() ? u"" : u";") + row;
        return Utf16ToUtf8(text);
    }

    struct TCase
    {
        const char16_t* text;
        // The query over the indexed table reads its rows from keys.
        bool iterates;
        // The rows come in a defined order (ORDER BY over every column).
        bool ordered;
    };
    // Each query over "t" against the same query over "u".
    void ExpectSameRows(std::initializer_list<TCase> aCases)
    {
        for (const TCase& c : aCases)
        {
            SCOPED_TRACE(Utf16ToUtf8(c.text));
            TResult indexed = Query(On(c.text, u"t"));
            TResult plain = Query(On(c.text, u"u"));
            ASSERT_EQ(indexed.Code, 0u) << Utf16ToUtf8(indexed.Message);
            ASSERT_EQ(plain.Code, 0u) << Utf16ToUtf8(plain.Message);
            if (!c.ordered)
            {
                std::sort(indexed.Rows.begin(), indexed.Rows.end());
                std::sort(plain.Rows.begin(), plain.Rows.end());
            }
            EXPECT_EQ(Joined(indexed.Rows), Joined(plain.Rows));
            EXPECT_FALSE(plain.LogHas(u"to iterate.")) << plain.Reply;
            EXPECT_EQ(indexed.LogHas(u"to iterate."), c.iterates) << indexed.Reply;
            if (c.iterates)
            {
                EXPECT_TRUE(indexed.LogHas(u"Rows read:0 ")) << indexed.Reply;
            }
        }
    }
};

TEST_F(KeyIterationTest, DistinctAndCountsEqualThoseOfTheRecords)
{
    AddIndex(u"ByB", {Column(2)});
    AddIndex(u"ByName", {Column(3)});
    AddIndex(u"ByBName", {Column(2), Column(3)});
    ExpectSameRows({
        {u"SELECT DISTINCT b FROM %T", true, false},
        {u"SELECT DISTINCT b FROM %T ORDER BY b", true, true},
        {u"SELECT DISTINCT b FROM %T ORDER BY b DESC", true, true},
        {u"SELECT DISTINCT name FROM %T ORDER BY name", true, true},
        {u"SELECT DISTINCT name FROM %T ORDER BY name DESC", true, true},
        {u"SELECT DISTINCT b, name FROM %T ORDER BY b DESC, name", true, true},
        {u"SELECT DISTINCT b, name, b AS again FROM %T", true, false},
        {u"SELECT b, count(*) AS n FROM %T GROUP BY b ORDER BY b", true, true},
        {u"SELECT b, count(*), count(b), count(DISTINCT b) FROM %T GROUP BY b", true, false},
        {u"SELECT name, count(name) AS n, count(DISTINCT name) AS d FROM %T GROUP BY name ORDER BY name DESC",
         true, true},
        {u"SELECT b, name, count(*), count(name) FROM %T GROUP BY b, name", true, false},
        {u"SELECT count(*) AS n FROM %T GROUP BY b", true, false},
        {u"SELECT b + 1 AS c, count(*) AS n FROM %T GROUP BY b ORDER BY c", true, true},
        {u"SELECT UPPER(name) AS up, count(*) AS n FROM %T GROUP BY name", true, false},
        {u"SELECT DISTINCT TOP 2 b FROM %T ORDER BY b DESC", true, true},
        {u"SELECT DISTINCT TOP 2, 3 name FROM %T ORDER BY name", true, true},
        {u"SELECT DISTINCT TOP 10 b FROM %T ORDER BY b", true, true},
        {u"SELECT TOP 2 b, count(*) AS n FROM %T GROUP BY b ORDER BY n DESC, b", true, true},
        // Aggregates that need the records, WHERE, HAVING and expressions of DISTINCT read the records.
        {u"SELECT b, count(a) FROM %T GROUP BY b", false, false},
        {u"SELECT b, max(name) FROM %T GROUP BY b", false, false},
        {u"SELECT b, count(DISTINCT name) FROM %T GROUP BY b", false, false},
        {u"SELECT DISTINCT b FROM %T WHERE a > 2", false, false},
        {u"SELECT b, count(*) FROM %T GROUP BY b HAVING count(*) > 1", false, false},
        {u"SELECT DISTINCT b + 1 FROM %T", false, false},
    });
    // The NULL group counts no value.
    TResult result = Query(u"SELECT name, count(name), count(DISTINCT name), count(*) FROM t GROUP BY name "
                           u"ORDER BY name");
    ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(result.Message);
    ASSERT_FALSE(result.Rows.empty());
    EXPECT_EQ(Utf16ToUtf8(result.Rows[0]), "null,0,0,3");
    EXPECT_TRUE(result.LogHas(u"Using index \"ByName\" to iterate.")) << result.Reply;
}

// DISTINCT TOP n without ORDER BY stops after n distinct keys; they are n different values.
TEST_F(KeyIterationTest, TopWithoutOrderGivesNDistinctRows)
{
    AddIndex(u"ByB", {Column(2)});
    for (int n : {0, 1, 3, 4, 9})
    {
        TResult result = Query(u"SELECT DISTINCT TOP " + Utf8ToUtf16(std::to_string(n)) + u" b FROM t");
        ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(result.Message);
        std::vector<std::u16string> rows = result.Rows;
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(std::unique(rows.begin(), rows.end()), rows.end()) << Joined(result.Rows);
        EXPECT_EQ(rows.size(), size_t(std::min(n, 4))) << n;
        EXPECT_TRUE(result.LogHas(u"Rows read:0 ")) << result.Reply;
    }
}

// An index that ignores case is never iterated; one that ignores width calls 'ア' and 'ｱ' equal, which the
// query keeps apart: the walk finds it out and the records are read. Both give the rows of "u".
TEST_F(KeyIterationTest, AnIndexThatComparesOtherwiseIsNotUsed)
{
    AddIndex(u"ByNameCI", {Column(3, true)});
    ExpectSameRows({
        {u"SELECT DISTINCT name FROM %T ORDER BY name", false, true},
        {u"SELECT name, count(*) FROM %T GROUP BY name", false, false},
    });
    AddIndex(u"ByNameWidth", {Column(3, false, true, 1041)});
    for (const char16_t* text :
         {u"SELECT DISTINCT name FROM %T ORDER BY name", u"SELECT name, count(*) AS n FROM %T GROUP BY name"})
    {
        SCOPED_TRACE(Utf16ToUtf8(text));
        TResult indexed = Query(On(text, u"t"));
        TResult plain = Query(On(text, u"u"));
        ASSERT_EQ(indexed.Code, 0u) << Utf16ToUtf8(indexed.Message);
        std::sort(indexed.Rows.begin(), indexed.Rows.end());
        std::sort(plain.Rows.begin(), plain.Rows.end());
        EXPECT_EQ(Joined(indexed.Rows), Joined(plain.Rows));
        EXPECT_TRUE(indexed.LogHas(u"The index calls different values equal - reading the records"))
            << indexed.Reply;
    }
}

// Many entries per key: the counts are the entries, and no record is read however many there are.
TEST_F(KeyIterationTest, NoRecordIsReadForManyEntries)
{
    std::u16string values;
    for (int i = 0; i < 600; ++i)
        values += (i ? u", (" : u"(") +
                  Utf8ToUtf16(std::to_string(100 + i) + ", " +
                              (i % 7 == 0 ? std::string("NULL") : std::to_string(i % 5)) + ")");
    ASSERT_EQ(Exec(u"INSERT INTO t (a, b) VALUES " + values).Code, 0u) << Utf16ToUtf8(test::LastMessage());
    AddIndex(u"ByB", {Column(2)});
    TResult result = Query(u"SELECT b, count(*), count(b) FROM t WHERE a > 0 GROUP BY b ORDER BY b");
    ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(result.Message);
    TResult keyed = Query(u"SELECT b, count(*), count(b) FROM t GROUP BY b ORDER BY b");
    ASSERT_EQ(keyed.Code, 0u) << Utf16ToUtf8(keyed.Message);
    EXPECT_EQ(Joined(keyed.Rows), Joined(result.Rows));
    EXPECT_TRUE(keyed.LogHas(u"Rows read:0 ")) << keyed.Reply;
    EXPECT_FALSE(result.LogHas(u"Rows read:0 ")) << result.Reply;
    EXPECT_EQ(keyed.Rows.size(), 9u) << Joined(keyed.Rows);
}

// DISTINCT passes each group's duplicates by a search in the index rather than key by key: over many
// leaves, with the group a key prefix or a descending key, and NULLs, it gives the rows of the records
// and reads far fewer keys than there are entries; GROUP BY ... COUNT still reads every entry.
TEST_F(KeyIterationTest, DistinctPassesDuplicatesBySearch)
{
    auto fill = [&](int aFrom, int aTo)
    {
        std::u16string values;
        for (int i = aFrom; i < aTo; ++i)
            values +=
                (i > aFrom ? u", (" : u"(") +
                Utf8ToUtf16(std::to_string(100 + i) + ", " +
                            (i % 11 == 0 ? std::string("NULL") : std::to_string((i * 7919) % 37)) + ")");
        for (const char16_t* table : {u"t", u"u"})
            ASSERT_EQ(Exec(u"INSERT INTO " + std::u16string(table) + u" (a, b) VALUES " + values).Code, 0u)
                << Utf16ToUtf8(test::LastMessage());
    };
    fill(0, 3000);
    auto keysRead = [](const TResult& aResult)
    {
        const size_t at = aResult.Reply.find("Keys read:");
        return at == std::string::npos ? -1 : std::atoi(aResult.Reply.c_str() + at + 10);
    };
    const std::initializer_list<TCase> cases = {
        {u"SELECT DISTINCT b FROM %T ORDER BY b", true, true},
        {u"SELECT DISTINCT b FROM %T ORDER BY b DESC", true, true},
        {u"SELECT b, count(DISTINCT b) FROM %T GROUP BY b ORDER BY b", true, true},
        {u"SELECT b, count(*), count(b) FROM %T GROUP BY b ORDER BY b", true, true},
    };
    // The group is a prefix of the key (b, a), or b descending.
    const std::vector<std::pair<std::u16string, std::vector<TqmIndexFieldDef>>> indexes = {
        {u"ByBA", {Column(2), Column(1)}},
        {u"ByBDesc", {TqmIndexFieldDef(2, true, false, false, false, false, false, 0, false, nbTop)}},
    };
    for (const auto& [name, columns] : indexes)
    {
        SCOPED_TRACE(Utf16ToUtf8(name));
        AddIndex(name, columns);
        ExpectSameRows(cases);
        TResult distinct = Query(u"SELECT DISTINCT b FROM t");
        ASSERT_EQ(distinct.Code, 0u) << Utf16ToUtf8(distinct.Message);
        EXPECT_EQ(distinct.Rows.size(), 38u) << Joined(distinct.Rows);
        EXPECT_GT(keysRead(distinct), 0) << distinct.Reply;
        EXPECT_LE(keysRead(distinct), 3 * 38) << distinct.Reply;
        TResult counted = Query(u"SELECT b, count(*) FROM t GROUP BY b");
        EXPECT_EQ(keysRead(counted), 3013) << counted.Reply;
        std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)> table(
            fProxy->TableByName(nullptr, u"", u"t", u"", somWriteExclusive, true, u""),
            [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
        table->DeleteIndex(name);
    }
}

} // namespace
} // namespace qm::sqltest
