// The meta-tables through SQL on tables built through the engine: the registry tables, #TABLES,
// #FIELDS, #FILES, #INDICES, #INDEXES and #INDEXFIELDS against goldens, narrowing by TABLE_NAME,
// meta-tables in joins, sorted, grouped and in subqueries, a prepared statement run again after a
// table is added, the refusals of changes, and SELECT without FROM.

#include "SqlDataManipTestSupport.h"

#include "dictionary/qmsdTypes.h"
#include "dictionary/qmsdDefaultValueDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "platform/DateTime.h"
#include "storage/qmseEncryptionEngineBlowfishRC4.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlProxiesCopiers.h"
#include "sql/qmsqlSystemTables.h"
#include "sql/qmsqlSystemTablesKinds.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"

#include <gtest/gtest.h>

namespace qm::sqltest
{
namespace
{

// Each test runs SQL text against the meta-tables, flattens the answer into one string and
// compares it with a golden. The text goes through Prepare and Exec, the resulting cursor is read
// through a table proxy, and each row becomes comma-joined text. Prepared statements are kept in
// fStatements, so they outlive the helper that made them. The derived fixture adds a table named
// every beside the base fixture's t, and the counts and positions in the goldens depend on exactly
// those two tables being there at the start.
class SystemTablesTest : public DataManipFixture
{
  protected:
    // Runs the call and hands back the exception's message, so a test can search it for the
    // expected wording. When nothing is thrown it returns a fixed phrase instead, which makes such
    // a search fail.
    static std::u16string Raised2(const std::function<void()>& aCall)
    {
        try
        {
            aCall();
        }
        catch (const EqmBaseException& error)
        {
            std::u16string text = error.Message();
            // The message is cut at the first marker, so only the text before it is compared.
            if (size_t at = text.find(u"<[--!"); at != std::u16string::npos) text.resize(at);
            return text;
        }
        return u"(nothing raised)";
    }
    // Outcome of one run: a zero Code goes with one string per row, a nonzero Code with the
    // engine's last message and no rows.
    struct TResult
    {
        uint32_t Code = 0;
        std::u16string Message;
        std::vector<std::u16string> Rows;
    };

    // Makes a value comparable as text. SQL null becomes the word null, while an empty string
    // stays empty, so two adjacent commas in a golden mean an empty string and not a null.
    static std::u16string Text(const Variant& aValue)
    {
        if (aValue.IsNull()) return u"null";
        // The mask drops the flag bits of the variant type before the comparison. Booleans are
        // spelled out here, so the goldens do not depend on how AsString would write them.
        if ((aValue.VarType() & varTypeMask) == varBoolean) return aValue.AsBoolean() ? u"true" : u"false";
        return aValue.AsString();
    }
    // Executes a statement that is already prepared and reads its whole result. It neither
    // prepares nor closes the statement, so a test can call it repeatedly on the same one to see
    // whether later runs notice changes.
    TResult ExecOn(TqmSqlStatement* aStatement)
    {
        TResult result;
        TqmMemoryStream reply;
        TqmAbstractCursor* cursor = nullptr;
        result.Code = aStatement->Exec(cursor, omReadOnly, &reply);
        if (result.Code != 0)
        {
            result.Message = test::LastMessage();
            return result;
        }
        auto* sqlCursor = dynamic_cast<TqmSqlAbstractCursor*>(cursor);
        if (!sqlCursor)
        {
            // No proxy is created on this path, so the cursor has to be released here.
            qmFree(cursor);
            result.Message = u"no SQL cursor";
            return result;
        }
        // The holder frees the proxy with qmFree on every way out, exceptions included. Being
        // declared after reply, it is destroyed before that stream.
        TTableHold table(
            qmNew<TqmSqlTableProxy>(nullptr, fProxy, sqlCursor, u"result", u"", somReadOnly, false),
            [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
        // First both positions the table and says whether a row exists, so an empty result skips
        // the body and leaves Rows empty.
        for (bool more = table->First(); more; more = table->Next())
        {
            std::u16string row;
            // Values are joined without any escaping, so a comma inside a value looks the same as
            // a field boundary.
            for (int32_t i = 0; i < table->FieldCount(); ++i)
                row += (i ? u"," : u"") + Text(table->FieldC(i)->GetValue(nullptr));
            result.Rows.push_back(row);
        }
        return result;
    }
    TResult Query(const std::u16string& aText)
    {
        TqmSqlStatement* statement = NewStatement();
        // The deleter closes the statement once fStatements lets go of it. Storing it before
        // Prepare means a statement that fails to prepare is closed as well.
        fStatements.emplace_back(statement, [](TqmSqlStatement* aStatement) { aStatement->Close(); });
        // A nonzero code from Prepare ends the query here, and the statement is not executed.
        if (uint32_t code = statement->Prepare(stQuery, aText, nullptr))
            return {code, test::LastMessage(), {}};
        return ExecOn(statement);
    }
    // The rows joined by ";", or the error.
    std::u16string Rows(const std::u16string& aText)
    {
        const TResult result = Query(aText);
        // A failure is turned into text that starts with "error", so a golden mismatch shows the
        // cause and a test can search for that word.
        if (result.Code != 0) return u"error " + IntToStr(result.Code) + u": " + result.Message;
        std::u16string all;
        // The separator depends on whether any text has been collected yet, so leading rows whose
        // text is empty leave no trace in the result.
        for (const std::u16string& row : result.Rows)
            all += (all.empty() ? u"" : u";") + row;
        return all;
    }
};

// "every": a field of each type, each kind of default, a table locale with comparison flags and a field
// with a locale of its own, indexes of each duplicate rule and null behaviour, and a second file.
class SystemTablesEveryTest : public SystemTablesTest
{
  protected:
    // The base fixture has to be set up first, because the database used below comes from it. The
    // field order, the defaults and the indexes chosen here are what the goldens spell out, so a
    // change here means changing them too.
    void SetUp() override
    {
        SystemTablesTest::SetUp();
        // The holder keeps ownership of the dictionary. TableBuild is given only the raw pointer,
        // and the dictionary is freed when SetUp ends.
        TDataManipDictionary dict(qmNew<TqmDataDictionary>(),
                                  [](TqmDataDictionary* aDict) { qmFree(aDict); });
        TqmFieldsDescriptor* fields = dict->FieldsDescriptor();
        struct TField
        {
            const char16_t* Name;
            TqmFieldType Type;
            int32_t Units;
            int32_t Decimals;
        };
        // The position in this list is the FIELD_INDEX the goldens expect: f_int32 is 8, f_null is
        // 23 and f_fmtbcd, the last of the 30, is 29.
        const TField list[] = {
            {u"f_bool", qmtBoolean, 0, 0},        {u"f_char", qmtChar, 0, 0},
            {u"f_wchar", qmtWideChar, 0, 0},      {u"f_byte", qmtByte, 0, 0},
            {u"f_word16", qmtWord16, 0, 0},       {u"f_word32", qmtWord32, 0, 0},
            {u"f_int8", qmtInt8, 0, 0},           {u"f_int16", qmtInt16, 0, 0},
            {u"f_int32", qmtInt32, 0, 0},         {u"f_int64", qmtInt64, 0, 0},
            {u"f_auto", qmtAutoInc, 0, 0},        {u"f_single", qmtSingle, 0, 0},
            {u"f_double", qmtDouble, 0, 0},       {u"f_ext", qmtExtended, 0, 0},
            {u"f_cur", qmtCurrency, 0, 0},        {u"f_date", qmtDate, 0, 0},
            {u"f_time", qmtTime, 0, 0},           {u"f_dt", qmtDateTime, 0, 0},
            {u"f_blob", qmtBlob, 0, 0},           {u"f_memo", qmtBlobMemo, 0, 0},
            {u"f_graphic", qmtBlobGraphic, 0, 0}, {u"f_bytes", qmtByteArray, 8, 0},
            {u"f_short", qmtShortString, 10, 0},  {u"f_null", qmtNullString, 12, 0},
            {u"f_wide", qmtWideString, 14, 0},    {u"f_rev", qmtRecRev, 0, 0},
            {u"f_guid", qmtGuid, 0, 0},           {u"f_bcd", qmtBCD, 10, 2},
            {u"f_wmemo", qmtBlobWideMemo, 0, 0},  {u"f_fmtbcd", qmtFmtBCD, 12, 3},
        };
        // The last argument is true for f_int32 alone, which is why it is the one field with
        // FIELD_REQUIRED true in the golden and why the INSERT below supplies it.
        for (const TField& field : list)
            fields->AddField(field.Name, std::u16string(u"about ") + field.Name, field.Type, field.Units,
                             field.Decimals, field.Type == qmtInt32);
        // Adds a constant default to the named field. The static_cast is unchecked and relies on
        // AddDefaultValue creating the very class it is passed.
        auto constant = [&](const char16_t* aField, const Variant& aValue)
        {
            static_cast<TqmConstDefaultValueDescriptor*>(
                fields->FieldDescriptor(fields->GetFieldFromName(aField))
                    ->AddDefaultValue(TqmConstDefaultValueDescriptor::StaticClass()))
                ->SetAsVariant(aValue);
        };
        constant(u"f_bool", Variant(true));
        // The values are picked for how #FIELDS writes them as SQL literals: -7 stays -7, 2.5
        // becomes 2.5E0, 100.0 becomes 1E2, and the quote in O'Neil is doubled inside a quoted
        // string.
        constant(u"f_int32", Variant(int32_t(-7)));
        constant(u"f_double", Variant(2.5));
        constant(u"f_single", Variant(100.0));
        constant(u"f_null", Variant(std::u16string(u"O'Neil")));
        // On a date and time field the default is written with its midnight time, as
        // TIMESTAMP'2020-01-31 00:00:00'.
        constant(u"f_dt", Variant::FromDate(EncodeDate(2020, 1, 31)));
        // Adds a default that carries no value of its own. #FIELDS shows these as words:
        // CURRENT_DATE, NEWGUID, EMPTY and CURRENT_USER.
        auto kind = [&](const char16_t* aField, TqmClass aClass)
        { fields->FieldDescriptor(fields->GetFieldFromName(aField))->AddDefaultValue(aClass); };
        kind(u"f_date", TqmCurrentDateTimeDefaultValueDescriptor::StaticClass());
        kind(u"f_guid", TqmAutoGuidDefaultValueDescriptor::StaticClass());
        kind(u"f_short", TqmEmptyDefaultValueDescriptor::StaticClass());
        kind(u"f_wide", TqmCurrentUserDefaultValueDescriptor::StaticClass());
        // Fields without a locale of their own report this one, with LOCALE_DEFINED_AT given as
        // TABLE.
        TqmLocaleDescriptor* tableLocale = dict->AddLocaleDescriptor();
        tableLocale->SetLocale(1041);
        tableLocale->SetIgnoreWidth(true);
        tableLocale->SetIgnoreKanaType(true);
        // A field's locale replaces the table's as a whole and is not merged with it: f_null
        // reports IGNORE_WIDTH false although the table sets it, and LOCALE_DEFINED_AT becomes
        // COLUMN.
        TqmLocaleDescriptor* fieldLocale =
            fields->FieldDescriptor(fields->GetFieldFromName(u"f_null"))->AddLocaleDescriptor();
        fieldLocale->SetLocale(1033);
        fieldLocale->SetUseStringSort(true);
        // The main file is number 0, so this one becomes number 1, the file that ByNameAndDate is
        // placed in below.
        dict->FilesDescriptor()->AddFile(u"ix2", qmbs8k, u"index file");
        TqmMainIndicesDescriptor* indices = dict->EnsureIndicesDescriptor();
        // Adds an index and returns its key descriptor, ready to take fields. The cast holds
        // because the same class is passed to AddIndex. The built-in Sequential Access Index has
        // position 0, so the three made here take 1 to 3 and the table reports 4 indexes.
        auto index = [&](const char16_t* aName, int32_t aFile, TqmIndexDups aDups)
        {
            return static_cast<TqmCompKeyDescriptor*>(
                indices->AddIndex(aName, aFile, aDups, u"", TqmCompKeyDescriptor::StaticClass())
                    ->KeyDescriptor());
        };
        index(u"ByInt", 0, idNone)->Add(fields->GetFieldFromName(u"f_int32"));
        // The three duplicate rules read differently in #INDICES: idNone gives NO, idNull gives NO
        // (NULLS IGNORED) and idAll gives YES.
        TqmCompKeyDescriptor* both = index(u"ByNameAndDate", 1, idNull);
        // Ignoring case needs the text key field class, so it is named explicitly and the result
        // is cast to it. This segment is also the only one of the table that reports a locale in
        // #INDEXFIELDS.
        static_cast<TqmTextKeyFieldDescriptor*>(
            both->Add(fields->GetFieldFromName(u"f_null"), TqmTextKeyFieldDescriptor::StaticClass()))
            ->SetIgnoreCase(true);
        TqmKeyFieldDescriptor* date = both->Add(fields->GetFieldFromName(u"f_date"));
        date->SetAscend(false);
        date->SetNullBehaviour(nbBottom);
        index(u"ByWide", 0, idAll)->Add(fields->GetFieldFromName(u"f_wide"));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no golden is compared
        // against a table that was not built.
        ASSERT_EQ(fDatabase->TableBuild(false, u"every", u"", dict.get(), tsPersistent, false), 0u)
            << Utf16ToUtf8(test::LastMessage());
        // These three rows are the RECORD_COUNT of 3 in the #TABLES golden.
        ASSERT_EQ(Exec(u"INSERT INTO every (f_int32, f_null) VALUES (1, 'a'), (2, 'b'), (3, 'c')").Code, 0u)
            << Utf16ToUtf8(test::LastMessage());
    }
};

TEST_F(SystemTablesEveryTest, TheRegistryTablesAnswerAsTheRegistrySays)
{
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM #META"), u"27");
    // METATABLE_INDEX counts from 0, so 4 is the fifth entry. The lower-case #meta also shows that
    // the case of a meta-table name does not matter.
    EXPECT_EQ(Rows(u"SELECT METATABLE_NAME, METATABLE_DESCRIPTION FROM #meta WHERE METATABLE_INDEX = 4"),
              u"#INDEXES,Indexes");
    // #DUMMY has one row holding a single null, which is what lets it stand in for a missing FROM
    // in the last test.
    EXPECT_EQ(Rows(u"SELECT * FROM #DUMMY"), u"null");
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM #Dummy"), u"1");
    EXPECT_EQ(Rows(u"SELECT ASSEMBLY_NAME, ASSEMBLY_TYPE FROM #ASSEMBLIES ORDER BY ASSEMBLY_NAME"),
              u"InternalStorage,Internal;StoredProcs,Internal");
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM #ASSEMBLYFUNCTIONS WHERE ASSEMBLY_NAME = 'StoredProcs'"), u"0");
    EXPECT_NE(Rows(u"SELECT COUNT(*) FROM #ASSEMBLYFUNCTIONS WHERE ASSEMBLY_NAME = 'InternalStorage'"), u"0");
    const std::u16string codepages = Rows(u"SELECT CODEPAGE_NAME FROM #CODEPAGES WHERE CODEPAGE_ID = 932");
    EXPECT_FALSE(codepages.empty());
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM #COLLATIONS WHERE COLLATION_ID = 1041"), u"1");
    // Two runs are compared with each other, so no fixed number of code pages is expected, only a
    // stable one.
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM #CODEPAGES"), Rows(u"SELECT COUNT(*) FROM #CODEPAGES"));
    // Names that are not registered, or not meta-table names at all.
    EXPECT_NE(Rows(u"SELECT * FROM #NOSUCH").find(u"error"), std::u16string::npos);
    // Unlike #NOSUCH this name is registered, so the query succeeds and simply counts no rows.
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM #VIEWS"), u"0");
}

TEST_F(SystemTablesEveryTest, TablesFieldsAndFilesAnswerTheirGoldens)
{
    // The catalogue's own tables exist (a statement ran) but are never listed.
    EXPECT_EQ(Rows(u"SELECT TABLE_INDEX, TABLE_NAME FROM #TABLES ORDER BY TABLE_NAME"), u"0,every;1,t");
    // RECORD_LENGTH and FILE_SIZE are only tested for being above zero, which keeps their exact
    // sizes out of the golden. The schema column is the database alias, so it is spliced in at run
    // time.
    EXPECT_EQ(Rows(u"SELECT RECORD_LENGTH > 0, FILES, COLUMNS, INDICES, ENCRYPTION_ENGINE, STREAM_ENGINE, "
                   u"AUTOINC_ENGINE IS NULL, RECORD_ENGINE, INDEX_ENGINE, TABLE_SCHEMA, TABLE_TYPE, "
                   u"IS_INSERTABLE_INTO, "
                   u"COMMIT_ACTION, BLOCK_SIZE, DEFAULT_LOCALE, DEFAULT_COLLATION IS NULL, DEFAULT_CODEPAGE, "
                   u"IGNORE_KANA_TYPE, IGNORE_NONSPACE, IGNORE_WIDTH, USE_STRING_SORT, RECORD_COUNT, "
                   u"FILE_SIZE > 0, HEADER_SIGNATURE FROM #TABLES WHERE TABLE_NAME = 'every'"),
              u"true,2,30,4,,sy3fPpxucqv,false,Static,sy3fPpxucqv," + fDatabase->Alias() +
                  u",BASE TABLE,YES,null,4096,1041,false,932,true,false,true,false,3,true,QM!2");
    // The filter keeps 12 of the 30 fields: the ten with a default, f_char through FIELD_INDEX <
    // 2, and f_fmtbcd by its type. There is no ORDER BY, so the golden also fixes that rows come
    // in field order.
    EXPECT_EQ(
        Rows(u"SELECT FIELD_INDEX, FIELD_NAME, FIELD_TYPE_SQL, FIELD_TYPE_QUMRA, FIELD_REQUIRED, "
             u"FIELD_HASDEFAULT, "
             u"FIELD_DEFAULTVALUE, FIELD_LOCALE, FIELD_CODEPAGE, IGNORE_WIDTH, USE_STRING_SORT, "
             u"LOCALE_DEFINED_AT "
             u"FROM #FIELDS WHERE TABLE_NAME = 'every' AND (FIELD_HASDEFAULT OR FIELD_INDEX < 2 OR "
             u"FIELD_TYPE_QUMRA = 'qmtFmtBCD')"),
        u"0,f_bool,BOOLEAN,qmtBoolean,false,true,TRUE,1041,932,true,false,TABLE;"
        u"1,f_char,SINGLECHAR,qmtChar,false,false,null,1041,932,true,false,TABLE;"
        u"8,f_int32,INTEGER,qmtInt32,true,true,-7,1041,932,true,false,TABLE;"
        u"11,f_single,FLOAT,qmtSingle,false,true,1E2,1041,932,true,false,TABLE;"
        u"12,f_double,DOUBLE PRECISION,qmtDouble,false,true,2.5E0,1041,932,true,false,TABLE;"
        u"15,f_date,DATE,qmtDate,false,true,CURRENT_DATE,1041,932,true,false,TABLE;"
        u"17,f_dt,TIMESTAMP,qmtDateTime,false,true,TIMESTAMP'2020-01-31 00:00:00',1041,932,true,false,TABLE;"
        u"22,f_short,SHORTSTRING,qmtShortString,false,true,EMPTY,1041,932,true,false,TABLE;"
        u"23,f_null,CHARACTER VARYING,qmtNullString,false,true,'O''Neil',1033,1252,false,true,COLUMN;"
        u"24,f_wide,NATIONAL CHARACTER "
        u"VARYING,qmtWideString,false,true,CURRENT_USER,1041,932,true,false,TABLE;"
        u"26,f_guid,GUID,qmtGUID,false,true,NEWGUID,1041,932,true,false,TABLE;"
        u"29,f_fmtbcd,DECIMAL,qmtFmtBCD,false,false,null,1041,932,true,false,TABLE");
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM #FIELDS"), u"38") << "30 fields of every and 8 of t";
    // The extra file keeps its own block size, 8192 from qmbs8k, while the main file of each table
    // has 4096.
    EXPECT_EQ(Rows(u"SELECT TABLE_NAME, FILE_INDEX, FILE_EXTENSION, FILE_BLOCKSIZE FROM #FILES ORDER BY "
                   u"TABLE_NAME, FILE_INDEX"),
              u"every,0,qm1,4096;every,1,ix2,8192;t,0,qm1,4096");
}

TEST_F(SystemTablesEveryTest, IndexTablesAnswerTheirGoldens)
{
    // The sequential index is listed like the others but with a reference key descriptor, and it
    // alone is marked as the default. CONSTRAINT_NAME is an empty string here, not null.
    EXPECT_EQ(Rows(u"SELECT TABLE_NAME, INDEX_INDEX, INDEX_NAME, INDEX_ALLOWSDUPS, INDEX_FILENUMBER, "
                   u"INDEX_KEYDESCRIPTOR, "
                   u"INDEX_ISDEFAULT, CONSTRAINT_NAME FROM #INDICES WHERE TABLE_NAME = 'every'"),
              u"every,0,Sequential Access "
              u"Index,NO,0,TqmRefKeyDescriptor,true,;every,1,ByInt,NO,0,TqmCompKeyDescriptor,false,;"
              u"every,2,ByNameAndDate,NO (NULLS IGNORED),1,TqmCompKeyDescriptor,false,;"
              u"every,3,ByWide,YES,0,TqmCompKeyDescriptor,false,");
    // Both names have to give the same rows in the same order, since neither query sorts.
    EXPECT_EQ(Rows(u"SELECT * FROM #INDEXES WHERE TABLE_NAME = 'every'"),
              Rows(u"SELECT * FROM #INDICES WHERE TABLE_NAME = 'every'"));
    // The sequential index has no segments and so no row here. The locale columns are null for
    // segments added with the plain key field class, which includes f_wide even though it is a
    // string.
    EXPECT_EQ(Rows(u"SELECT TABLE_INDEX, INDEX_NAME, SEGMENT_INDEX, SEGMENT_FIELD, SEGMENT_ASCENDING, "
                   u"SEGMENT_NULLBEHAVIOR, "
                   u"SEGMENT_IGNORECASE, \"LOCALE\", IGNORE_WIDTH, USE_STRING_SORT, LOCALE_DEFINED_AT FROM "
                   u"#INDEXFIELDS "
                   u"WHERE TABLE_NAME = 'every'"),
              u"0,ByInt,0,f_int32,true,NULLS AT TOP,false,null,null,null,null;"
              u"0,ByNameAndDate,0,f_null,true,NULLS AT TOP,true,1033,false,true,OTHER;"
              u"0,ByNameAndDate,1,f_date,false,NULLS AT BOTTOM,false,null,null,null,null;"
              u"0,ByWide,0,f_wide,true,NULLS AT TOP,false,null,null,null,null")
        << Utf16ToUtf8(Rows(u"SELECT TABLE_INDEX, INDEX_NAME, SEGMENT_INDEX, SEGMENT_FIELD, "
                            u"SEGMENT_ASCENDING, SEGMENT_NULLBEHAVIOR, "
                            u"SEGMENT_IGNORECASE, \"LOCALE\", IGNORE_WIDTH, USE_STRING_SORT, "
                            u"LOCALE_DEFINED_AT FROM #INDEXFIELDS "
                            u"WHERE TABLE_NAME = 'every'")
                           .substr(0, 300));
    // Narrowed to one table, #INDICES counts from 0 while #INDEXFIELDS keeps the full list's position.
    EXPECT_EQ(Rows(u"SELECT MAX(TABLE_INDEX) FROM #INDICES WHERE TABLE_NAME = 't'"), u"0");
    EXPECT_EQ(Rows(u"SELECT MIN(TABLE_INDEX) FROM #INDEXFIELDS WHERE TABLE_NAME = 't'"), u"1");
    // The answer is 0 and not t's full-list position of 1, so a comparison through UPPER is
    // narrowed to one table just like a plain equality.
    EXPECT_EQ(Rows(u"SELECT MIN(TABLE_INDEX) FROM #INDICES WHERE UPPER(TABLE_NAME) = 'T'"), u"0");
}

TEST_F(SystemTablesEveryTest, NarrowedAndUnnarrowedFiltersAgree)
{
    // The list mixes conditions that pin down one table name with ones that do not: equality
    // either way round, other letter case, LIKE, OR, two names that contradict each other, a
    // literal percent sign under =, an unknown name, and no table name at all.
    const char16_t* filters[] = {
        u"TABLE_NAME = 'every'",
        u"TABLE_NAME = 'EVERY' AND FIELD_INDEX < 3",
        u"UPPER(TABLE_NAME) = 'T'",
        u"LOWER(TABLE_NAME) = 't' AND FIELD_NAME <> 'a'",
        u"'every' = TABLE_NAME",
        u"TABLE_NAME LIKE 'e%'",
        u"TABLE_NAME = 'every' OR TABLE_NAME = 't'",
        u"TABLE_NAME = 'every' AND TABLE_NAME = 't'",
        u"TABLE_NAME = 'ev%'",
        u"TABLE_NAME = 'none'",
        u"FIELD_INDEX = 3",
    };
    for (const char16_t* filter : filters)
    {
        SCOPED_TRACE(Utf16ToUtf8(filter));
        const std::u16string narrowed = Rows(u"SELECT TABLE_NAME, FIELD_NAME FROM #FIELDS WHERE " +
                                             std::u16string(filter) + u" ORDER BY 1, 2");
        // Adding OR 1 = 0 leaves the set of matching rows as it was, but the name test no longer
        // decides the result alone, so this run serves as the reference without narrowing. Sorting
        // on both columns keeps row order out of the comparison.
        const std::u16string plain = Rows(u"SELECT TABLE_NAME, FIELD_NAME FROM #FIELDS WHERE (" +
                                          std::u16string(filter) + u") OR 1 = 0 ORDER BY 1, 2");
        EXPECT_EQ(narrowed, plain);
        // If both queries failed with the same message the comparison above would still pass, so
        // errors are ruled out separately.
        EXPECT_EQ(narrowed.find(u"error"), std::u16string::npos) << Utf16ToUtf8(narrowed);
    }
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM #FIELDS WHERE TABLE_NAME = 'none'"), u"0");
}

TEST_F(SystemTablesEveryTest, MetaTablesJoinSortGroupAndNestAsTheirCopiesDo)
{
    const std::u16string grouped =
        Rows(u"SELECT TABLE_NAME, COUNT(*) FROM #FIELDS GROUP BY TABLE_NAME ORDER BY TABLE_NAME");
    EXPECT_EQ(grouped, u"every,30;t,8");
    // With 30 columns every passes the COLUMNS > 10 test and t with 8 does not, so the join leaves
    // one group.
    EXPECT_EQ(
        Rows(u"SELECT f.TABLE_NAME, COUNT(*) FROM #TABLES t2, #FIELDS f WHERE t2.TABLE_NAME = f.TABLE_NAME "
             u"AND t2.COLUMNS > 10 GROUP BY f.TABLE_NAME"),
        u"every,30");
    EXPECT_EQ(Rows(u"SELECT TABLE_NAME FROM #TABLES WHERE TABLE_NAME IN (SELECT TABLE_NAME FROM #INDEXES "
                   u"WHERE INDEX_NAME = 'ByA')"),
              u"t");
    // The EXISTS condition is true because #DUMMY has a row, but t is still empty at this point.
    // The empty string therefore shows that the statement runs, as an error would have produced
    // text.
    EXPECT_EQ(Rows(u"SELECT name FROM t WHERE EXISTS (SELECT * FROM #DUMMY)"), u"");
    EXPECT_EQ(Rows(u"SELECT FIELD_NAME FROM #FIELDS WHERE TABLE_NAME = 't' ORDER BY FIELD_NAME DESC"),
              u"price;name;memo;id;d;b;amount;a");
}

TEST_F(SystemTablesEveryTest, APreparedStatementRunAgainSeesAnAddedTableAndIndex)
{
    // All three statements are prepared before anything is changed and only executed again
    // afterwards, so new numbers must come from the later run itself and not from a new Prepare.
    TqmSqlStatement* tables =
        Prepared(u"SELECT TABLE_NAME, INDICES, RECORD_COUNT FROM #TABLES ORDER BY TABLE_NAME");
    TqmSqlStatement* fields = Prepared(u"SELECT COUNT(*) FROM #FIELDS");
    TqmSqlStatement* indexes = Prepared(u"SELECT COUNT(*) FROM #INDEXES WHERE TABLE_NAME = 'later'");
    EXPECT_EQ(ExecOn(fields).Rows, std::vector<std::u16string>{u"38"});
    EXPECT_EQ(ExecOn(fields).Rows, std::vector<std::u16string>{u"38"}) << "kept while nothing changes";
    EXPECT_EQ(ExecOn(indexes).Rows, std::vector<std::u16string>{u"0"});
    TResult first = ExecOn(tables);
    ASSERT_EQ(first.Code, 0u) << Utf16ToUtf8(first.Message);
    EXPECT_EQ(first.Rows.size(), 2u);
    BuildT(u"later");
    ASSERT_EQ(Exec(u"INSERT INTO t (a) VALUES (1)").Code, 0u);
    TResult second = ExecOn(tables);
    ASSERT_EQ(second.Code, 0u) << Utf16ToUtf8(second.Message);
    ASSERT_EQ(second.Rows.size(), 3u);
    // Sorted by name, later falls between every and t. It has the 3 indexes BuildT gives it and no
    // records, while t now counts the one row just inserted.
    EXPECT_EQ(second.Rows[1], u"later,3,0");
    EXPECT_EQ(second.Rows[2], u"t,3,1");
    // An index added to a table is seen too.
    TqmDataDictionary* scratch = qmNew<TqmDataDictionary>();
    scratch->FieldsDescriptor()->AddField(u"a", u"", qmtInt32, 0, 0, false);
    scratch->FieldsDescriptor()->AddField(u"b", u"", qmtInt32, 0, 0, false);
    TqmIndexDescriptor* byB = scratch->EnsureIndicesDescriptor()->AddIndex(
        u"ByB", 0, idAll, u"", TqmCompKeyDescriptor::StaticClass());
    static_cast<TqmCompKeyDescriptor*>(byB->KeyDescriptor())->Add(2);
    ASSERT_EQ(fDatabase->TableAddIndex(u"later", u"", byB, false), 0u) << Utf16ToUtf8(test::LastMessage());
    // byB was created inside scratch's index list, so scratch may be freed only once TableAddIndex
    // has finished with it.
    qmFree(scratch);
    TResult third = ExecOn(tables);
    ASSERT_EQ(third.Code, 0u) << Utf16ToUtf8(third.Message);
    ASSERT_EQ(third.Rows.size(), 3u);
    EXPECT_EQ(third.Rows[1], u"later,4,0");
    // 38 fields plus the 8 of later make 46; the added index changes only the index counts, from 3
    // to 4.
    EXPECT_EQ(ExecOn(fields).Rows, std::vector<std::u16string>{u"46"});
    EXPECT_EQ(ExecOn(indexes).Rows, std::vector<std::u16string>{u"4"});
}

TEST_F(SystemTablesEveryTest, ChangesNamingAMetaTableAreRefusedBeforeAnythingRuns)
{
    // INSERT, UPDATE and DELETE are each tried, with and without a WHERE, and all must give the
    // same read-only code.
    for (const char16_t* statement :
         {u"INSERT INTO #TABLES (TABLE_NAME) VALUES ('x')", u"UPDATE #FIELDS SET FIELD_NAME = 'x'",
          u"DELETE FROM #meta", u"DELETE FROM #DUMMY WHERE 1 = 1"})
    {
        const TRun run = Exec(statement);
        EXPECT_EQ(run.Code, qmSqlTableReadOnlyCode)
            << Utf16ToUtf8(statement) << ": " << Utf16ToUtf8(run.Message);
        EXPECT_NE(run.Message.find(u"is read-only"), std::u16string::npos) << Utf16ToUtf8(run.Message);
    }
    // #META still has its 27 rows after the refused DELETE.
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM #META"), u"27");
}

// This is a plain TEST because the name table is static data and needs no database. Column 0 holds
// the Qumra name, column 1 the SQL name and column 2 the SQL name for a type without decimals,
// which is why f_null is listed as CHARACTER VARYING.
TEST(SqlTypeNames, CharacterTypesWithoutDecimalsAreVaryingAndAnIntervalHasNoSqlName)
{
    EXPECT_EQ(std::u16string(qmFieldTypeSqlNames[qmtInterval][1]), u"");
    EXPECT_EQ(std::u16string(qmFieldTypeSqlNames[qmtInterval][0]), u"qmtInterval");
    EXPECT_EQ(std::u16string(qmFieldTypeSqlNames[qmtNullString][1]), u"CHARACTER");
    EXPECT_EQ(std::u16string(qmFieldTypeSqlNames[qmtNullString][2]), u"CHARACTER VARYING");
    // The stored spelling differs in case from the enumerator, so text filters on FIELD_TYPE_QUMRA
    // have to use the stored one.
    EXPECT_EQ(std::u16string(qmFieldTypeSqlNames[qmtBlobWideMemo][0]), u"qmtBLOBWideMemo");
}

TEST_F(SystemTablesEveryTest, ATableWhoseDictionaryCannotBeReadHasANullRowAndNoFields)
{
    TDataManipDictionary dict = NewDataManipDictionary();
    // Choosing an encryption engine is the only change to the ordinary test dictionary. The build
    // still succeeds, but the meta-tables cannot read this table's dictionary afterwards.
    dict->EncryptionEngine = qmBlowfishRC4EngineName;
    ASSERT_EQ(fDatabase->TableBuild(false, u"secret", u"hidden", dict.get(), tsPersistent, false), 0u)
        << Utf16ToUtf8(test::LastMessage());
    // The table is still listed, with its position and name, and the columns that would come from
    // its dictionary or header are null. It takes position 1, which t held before.
    EXPECT_EQ(Rows(u"SELECT TABLE_INDEX, TABLE_NAME, COLUMNS, RECORD_ENGINE, RECORD_COUNT, HEADER_SIGNATURE "
                   u"FROM #TABLES "
                   u"WHERE TABLE_NAME = 'secret'"),
              u"1,secret,null,null,null,null");
    // The detail tables leave the unreadable table out without failing, so a count over them still
    // gives an answer.
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM #FIELDS WHERE TABLE_NAME = 'secret'"), u"0");
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM #FILES WHERE TABLE_NAME = 'secret'"), u"0");
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM #INDICES WHERE TABLE_NAME = 'secret'"), u"0");
    EXPECT_EQ(Rows(u"SELECT TABLE_NAME FROM #TABLES ORDER BY TABLE_NAME"), u"every;secret;t");
}

TEST_F(SystemTablesEveryTest, MetaTableRowsCopyIntoOtherLayoutsValueByValue)
{
    TTableHold meta(fProxy->TableByName(nullptr, u"", u"#META", u"", somReadOnly, true, u""),
                    [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
    // The target columns match those of #META by position. The first two have a different type and
    // the third has the same layout, so the copier has to choose a different method for them.
    TqmSqlFieldDefList defs;
    defs.AddField(u"n", u"", qmtInt64, 0, 0, 0, 0, false, dtNull, Variant::Null(), false, nullptr, false,
                  nullptr);
    defs.AddField(u"name", u"", qmtNullString, 60, 0, 0, 0, false, dtNull, Variant::Null(), false, nullptr,
                  false, nullptr);
    defs.AddField(u"description", u"", qmtWideString, 256, 0, 0, 0, false, dtNull, Variant::Null(), false,
                  nullptr, false, nullptr);
    TTableHold target(fProxy->CreateTemporaryTableWithoutIndex(nullptr, &defs),
                      [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
    TqmSqlRecordCopier copier(false, false);
    // Source and target fields are paired by index and not by name, so both sides must keep the
    // same column order.
    for (int32_t i = 0; i < 3; ++i)
        copier.Add(meta->FieldC(i), target->FieldC(i));
    EXPECT_NE(dynamic_cast<TqmSqlCalcFieldCopier*>(copier.FieldCopier(0)), nullptr) << "Word32 into Int64";
    EXPECT_NE(dynamic_cast<TqmSqlCalcFieldCopier*>(copier.FieldCopier(1)), nullptr)
        << "WideString into NullString";
    EXPECT_NE(dynamic_cast<TqmSqlBlitFieldCopier*>(copier.FieldCopier(2)), nullptr) << "the same layout";
    // For each source row Insert opens a new target record, Execute copies the current values into
    // it and Post stores it. Posting before copying would store a record without the values.
    for (bool more = meta->First(); more; more = meta->Next())
    {
        target->Insert();
        copier.Execute();
        target->Post(false);
    }
    // Two of the fields need conversion, so copying the record as one block must not be chosen.
    EXPECT_FALSE(copier.CopiesWholeRecord());
    ASSERT_EQ(target->GetRecordCount(), 27u);
    target->First();
    // First and four steps of Next reach the row with index 4, the #INDEXES entry that the
    // registry test also reads.
    for (int i = 0; i < 4; ++i)
        target->Next();
    EXPECT_EQ(target->FieldC(0)->GetValue(nullptr).AsInt64(), 4);
    EXPECT_EQ(target->FieldC(1)->GetValue(nullptr).AsString(), u"#INDEXES");
    EXPECT_EQ(target->FieldC(2)->GetValue(nullptr).AsString(), u"Indexes");
    // Meta-table rows can be read only by walking forward: fetching by record number and iterating
    // in reverse both raise an error. In the second message 12289 is the decimal form of $3001.
    EXPECT_NE(Raised2([&] { meta->GetRecordByID(1, qmltNoLock); })
                  .find(u"GetRecordByID is not supported on virtual meta-tables"),
              std::u16string::npos);
    EXPECT_NE(Raised2([&] { meta->Iterate([](void*) { return true; }, nullptr, true, true); })
                  .find(u"TqmSqlDicTable.Iterate does not support reverse iteration [$3001/12289]"),
              std::u16string::npos);
}

TEST_F(SystemTablesEveryTest, FileSizeIsA64BitColumnOfSize8)
{
    TqmSqlStatement* statement = Prepared(u"SELECT FILE_SIZE FROM #TABLES WHERE TABLE_NAME = 't'");
    // The cursor is used directly here because the check concerns the column's declared type and
    // length, which ExecOn's text rows do not show.
    TqmMemoryStream reply;
    TqmAbstractCursor* cursor = nullptr;
    ASSERT_EQ(statement->Exec(cursor, omReadOnly, &reply), 0u) << Utf16ToUtf8(test::LastMessage());
    TqmFieldDescriptor* field = cursor->TableDescriptor()->FieldsDescriptor()->FieldDescriptor(0);
    EXPECT_EQ(field->FieldType(), qmtInt64);
    EXPECT_EQ(field->Length(), 8);
    // No proxy took this cursor over, so the test frees it, and only after the last use of the
    // field descriptor obtained through it.
    qmFree(cursor);
}

TEST_F(SystemTablesEveryTest, ASelectWithoutFromAnswersItsValues)
{
    // The parser always gives a FROM; a tree without one (a stored or rewritten tree) reads "#dummy".
    TqmSqlStatement* statement = Prepared(u"SELECT 1 + 1, 'ab' FROM t");
    auto* exp = dynamic_cast<TqmSqlTableExp*>(statement->RootNode()->StatementList().front());
    ASSERT_NE(exp, nullptr);
    TqmSqlSELECT* select = exp->SingleSelect();
    ASSERT_NE(select, nullptr);
    // The FROM list is removed from the parsed tree after Prepare. The pointer has to be cleared
    // as well, since otherwise the run would follow a freed node.
    TqmSqlNode::FreeNode(select->FTableRefList);
    select->FTableRefList = nullptr;
    const TResult result = ExecOn(statement);
    ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(result.Message.substr(0, 300))
                               << Utf16ToUtf8(test::LastMessage().substr(0, 300));
    ASSERT_EQ(result.Rows.size(), 1u);
    // The single row comes from #DUMMY having exactly one row: 1 + 1 gives 2, and ab is passed
    // through.
    EXPECT_EQ(result.Rows[0], u"2,ab");
    // Execution itself put the new FROM list into the tree, so the substitution can be read back
    // from the same node.
    EXPECT_EQ(select->FTableRefList->GetTableRef(0)->TableNameText(), u"#dummy");
}

} // namespace
} // namespace qm::sqltest
