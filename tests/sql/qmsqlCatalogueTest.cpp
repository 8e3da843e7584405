// The routine catalogue a folder's first statement makes and every statement on the folder shares:
// its tables as made, the refusals, snapshot transactions, and names another session writes.

#include "SqlServerTestSupport.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "foundation/qmllList.h"
#include "foundation/qmllStreams.h"
#include "sql/qmsrSystemStorage.h"
#include "storage/qmseEncryptionEngineBlowfishRC4.h"

#include <gtest/gtest.h>

#include <thread>

namespace qm::sqltest
{
namespace
{

using test::LastMessage;

// Checks the catalogue of stored routines that the statements of one folder share, from the making
// of its tables to its use by two sessions at once. Run takes a small script through allocation,
// preparation, execution and closing, and hands back the catalogue found through the statement's
// database proxy, while Tables reports which catalogue tables the folder holds. The tests use that
// pointer after the statement has closed, so the catalogue must outlive it. Except in the snapshot
// test, names are looked up under a TqmSqlPSMDictionaryLock. The closing test installs its own SQL
// engine and checks the same sharing there.
class CatalogueTest : public SqlServerFixture
{
  protected:
    // Prepares and runs a script of directives on a new statement of aDatabase; the first failing
    // code.
    uint32_t Run(TqmAbstractDatabase* aDatabase, TqmSqlPSMDictionary** aCatalogue = nullptr)
    {
        TqmAbstractStatement* allocated = nullptr;
        EXPECT_EQ(aDatabase->StatementAlloc(allocated, 0), 0u);
        auto* statement = static_cast<TqmSqlStatement*>(allocated);
        // The script names no table, so a failure here or in Exec comes from setting the statement
        // up on its folder and not from a query.
        uint32_t code = statement->Prepare(stQuery, u"#T 1000", nullptr);
        TqmAbstractCursor* cursor = nullptr;
        // Exec is skipped when Prepare failed, so the code returned is that of the first step that
        // went wrong.
        if (code == 0) code = statement->Exec(cursor, omNone, nullptr);
        // The proxy is reached through the statement, so the catalogue has to be fetched before
        // Close. On failure the caller gets nullptr instead of a stale pointer.
        if (aCatalogue) *aCatalogue = code == 0 ? statement->DatabaseProxy()->PsmDictionary() : nullptr;
        // A failing Close marks the test as failed but does not replace the code under test.
        EXPECT_EQ(statement->Close(), 0u);
        return code;
    }

    // The catalogue tables the folder has.
    std::vector<std::u16string> Tables(TqmAbstractDatabase* aDatabase)
    {
        // Names are gathered in the order of AllCatalogueTables, so a complete folder compares
        // equal to that list and an untouched one gives an empty vector.
        std::vector<std::u16string> names;
        for (const std::u16string& name : AllCatalogueTables())
        {
            bool exists = false;
            EXPECT_EQ(aDatabase->TableExists(name, u"", exists, true), 0u);
            if (exists) names.push_back(name);
        }
        return names;
    }

    static std::vector<std::u16string> AllCatalogueTables()
    {
        return {u"$SQL$FUNCTIONS", u"$SQL$PROCEDURES", u"$SQL$TRIGGERS", u"$SQL$VIEWS"};
    }
};

// Reads each table's dictionary back and compares it field by field and index by index with a
// written-out model, then tries the table from a second session with and without the password.
TEST_F(CatalogueTest, TheFirstStatementMakesTheFourTablesEnciphered)
{
    ASSERT_EQ(Run(fDatabase), 0u) << Utf16ToUtf8(LastMessage());
    EXPECT_EQ(Tables(fDatabase), AllCatalogueTables());

    struct Field
    {
        const char16_t* name;
        TqmFieldType type;
        // Zero means the units are not compared, as for the blob, memo, number and Boolean fields.
        int32_t units;
        bool required;
        const char16_t* description;
    };
    struct Table
    {
        const char16_t* name;
        const char16_t* description;
        std::vector<Field> fields;
        // The declared indexes in build order, without the sequential access index. ixTarget
        // allows duplicates because several triggers may share a target, while ixName is idNone in
        // every table.
        std::vector<std::pair<const char16_t*, TqmIndexDups>> indexes;
    };
    // Procedures, views and functions differ only in the descriptions of Name and Source. Triggers
    // are spelled out in full because Target comes second and Order and Disabled stand before
    // Filler, and the comparison goes by position.
    auto common = [](const char16_t* aName, const char16_t* aSource)
    {
        return std::vector<Field>{
            {u"Name", qmtNullString, 128, true, aName},
            {u"Description", qmtWideString, 128, false, u"A descriptive explanation"},
            {u"Code", qmtBlob, 0, false, u"The actual code"},
            {u"Source", qmtBlobWideMemo, 0, false, aSource},
            {u"Filler", qmtByteArray, 16, false, u"Empty spaced for future enhancements"}};
    };
    const Table tables[] = {
        {u"$SQL$PROCEDURES",
         u"Stored procedures",
         common(u"The name of the stored procedure", u"The SQL source block the procedure was defined with"),
         {{u"ixName", idNone}}},
        {u"$SQL$VIEWS",
         u"Stored procedures",
         common(u"The name of the view", u"The SQL source block the view was defined with"),
         {{u"ixName", idNone}}},
        {u"$SQL$FUNCTIONS",
         u"Functions",
         common(u"The name of the function", u"The SQL source block the function was defined with"),
         {{u"ixName", idNone}}},
        {u"$SQL$TRIGGERS",
         u"Triggers",
         {{u"Name", qmtNullString, 128, true, u"The name of the trigger"},
          {u"Target", qmtNullString, 128, true, u"The name of the target table for the trigger"},
          {u"Description", qmtWideString, 128, false, u"A descriptive explanation"},
          {u"Code", qmtBlob, 0, false, u"The actual code"},
          {u"Source", qmtBlobWideMemo, 0, false, u"The SQL source block the trigger was defined with"},
          {u"Order", qmtWord32, 0, false,
           u"Firing order. Zero is first. Placeholder - not currently utilized."},
          {u"Disabled", qmtBoolean, 0, false,
           u"When true, prevents the trigger from firing. Placeholder - not currently utilized."},
          {u"Filler", qmtByteArray, 16, false, u"Empty spaced for future enhancements"}},
         {{u"ixTarget", idAll}, {u"ixName", idNone}}},
    };
    for (const Table& t : tables)
    {
        SCOPED_TRACE(Utf16ToUtf8(t.name));
        // The test owns this dictionary: TableGetDictionary fills it and qmFree releases it at the
        // end of the checks on it.
        TqmDataDictionary* dictionary = qmNew<TqmDataDictionary>();
        ASSERT_EQ(fDatabase->TableGetDictionary(t.name, qmSqlSystemPassword, dictionary), 0u)
            << Utf16ToUtf8(LastMessage());
        EXPECT_EQ(dictionary->EncryptionEngine, qmBlowfishRC4EngineName);
        EXPECT_EQ(dictionary->FilesDescriptor()->FileDescriptor(0)->Desc(), t.description);
        TqmFieldsDescriptor* fields = dictionary->FieldsDescriptor();
        // Fatal on purpose: the loop runs to the dictionary's count and indexes the model with it,
        // so a surplus field would read past the end of t.fields.
        ASSERT_EQ(fields->FieldCount(), int32_t(t.fields.size()));
        for (int32_t i = 0; i < fields->FieldCount(); ++i)
        {
            TqmFieldDescriptor* field = fields->FieldDescriptor(i);
            const Field& expected = t.fields[size_t(i)];
            EXPECT_EQ(field->Name(), expected.name);
            EXPECT_EQ(field->FieldType(), expected.type) << Utf16ToUtf8(expected.name);
            if (expected.units)
            {
                EXPECT_EQ(field->Units(), expected.units) << Utf16ToUtf8(expected.name);
            }
            EXPECT_EQ(field->Required(), expected.required) << Utf16ToUtf8(expected.name);
            EXPECT_EQ(field->Desc(), expected.description);
        }
        // The table build puts its sequential access index first.
        TqmMainIndicesDescriptor* indexes = dictionary->IndicesDescriptor();
        // The triggers table, with two declared indexes, must report three. A wrong count ends the
        // test before the loop asks for an index that is not there.
        ASSERT_EQ(indexes->IndexCount(), int32_t(t.indexes.size()) + 1);
        EXPECT_EQ(indexes->IndexDescriptor(0)->Name(), u"Sequential Access Index");
        for (int32_t i = 0; i < int32_t(t.indexes.size()); ++i)
        {
            // Shifted by one to step over the sequential access index: ixTarget is entry 0 of the
            // model and index 1 of the table.
            TqmIndexDescriptor* index = indexes->IndexDescriptor(i + 1);
            EXPECT_EQ(index->Name(), t.indexes[size_t(i)].first);
            EXPECT_EQ(index->Dups(), t.indexes[size_t(i)].second);
            auto* key = static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor());
            ASSERT_EQ(key->KeyFieldCount(), 1);
            // The cast gives nullptr if the key field is not a text one, and the assertion below
            // stops the test before IgnoreCase is called on it.
            auto* text = dynamic_cast<TqmTextKeyFieldDescriptor*>(key->ckdGetKeyField(0));
            ASSERT_NE(text, nullptr);
            EXPECT_TRUE(text->IgnoreCase());
        }
        qmFree(dictionary);

        // Enciphered under the system password: a session without it cannot open the table.
        TqmServerSession* other = OpenSession(u"other");
        TqmServerDatabase* database = OpenDatabase(other, u"/sql/");
        TqmAbstractCursor* cursor = nullptr;
        // Both opens go through the same session and differ only in the password argument, so the
        // refusal can be put down to the missing password.
        EXPECT_NE(database->CursorOpen(cursor, t.name, u"", omReadOnly, smShared, 0, true), 0u);
        ASSERT_EQ(database->CursorOpen(cursor, t.name, qmSqlSystemPassword, omReadOnly, smShared, 0, true),
                  0u)
            << Utf16ToUtf8(LastMessage());
        // The cursor is released before the session it was opened through is closed.
        qmFree(cursor);
        EXPECT_EQ(other->Close(), 0u);
    }

    // A second statement shares the catalogue.
    TqmSqlPSMDictionary* first = nullptr;
    TqmSqlPSMDictionary* second = nullptr;
    ASSERT_EQ(Run(fDatabase, &first), 0u);
    // This run uses another session and another database object on the same path, so equal
    // pointers show that the catalogue belongs to the folder and not to either of them.
    ASSERT_EQ(Run(OpenDatabase(OpenSession(u"other"), u"/sql/"), &second), 0u);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->Mode(), dmPersistant);
}

// Covers two causes with one error code: tables that are missing and cannot be made, and tables
// that exist under a different password.
TEST_F(CatalogueTest, TablesThatCannotBeOpenedFailEveryStatementAndTheCatalogueIsNotKept)
{
    // A read-only database of a folder without the tables.
    fFs.CreateDirectory(u"/ro/");
    TqmServerDatabase* readOnly = nullptr;
    ASSERT_EQ(OpenDatabase(fSession, readOnly, u"/ro/", omReadOnly), 0u);
    // The second round shows that the refusal is repeated for the next statement and that no
    // half-opened catalogue is handed out after the first.
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(Run(readOnly), qmSqlCatalogueTablesErrorCode);
        EXPECT_NE(LastMessage().find(u"One or more system tables can not be opened."), std::u16string::npos)
            << Utf16ToUtf8(LastMessage());
    }
    EXPECT_TRUE(Tables(readOnly).empty());
    // Writable, the folder gets its tables; the read-only database now finds them.
    EXPECT_EQ(Run(OpenDatabase(fSession, u"/ro/")), 0u) << Utf16ToUtf8(LastMessage());
    // This is the same database object that was refused twice above, so its success proves the
    // earlier failure was not remembered.
    EXPECT_EQ(Run(readOnly), 0u) << Utf16ToUtf8(LastMessage());

    // Tables enciphered under another password.
    fFs.CreateDirectory(u"/foreign/");
    TqmServerDatabase* foreign = OpenDatabase(fSession, u"/foreign/");
    for (const std::u16string& name : AllCatalogueTables())
    {
        TqmDataDictionary* dictionary = qmNew<TqmDataDictionary>();
        dictionary->FieldsDescriptor()->AddField(u"Name", u"", qmtNullString, 128, 0, true);
        dictionary->EncryptionEngine = qmBlowfishRC4EngineName;
        // The tables carry the catalogue's names, so a statement finds them already there, but
        // they were built with a password other than the system one.
        ASSERT_EQ(foreign->TableBuild(false, name, u"another", dictionary, tsPersistent, true), 0u);
        qmFree(dictionary);
    }
    EXPECT_EQ(Run(foreign), qmSqlCatalogueTablesErrorCode);
    EXPECT_EQ(Run(foreign), qmSqlCatalogueTablesErrorCode);
}

// Inside a snapshot transaction the statement itself still succeeds. Only the catalogue is
// switched off: lookups find nothing and a definition is refused with an exception.
TEST_F(CatalogueTest, ASnapshotTransactionTouchesNoCatalogueTable)
{
    // This has to come before the first statement on the folder, since a statement outside the
    // transaction would make the four tables and the last check would fail.
    ASSERT_EQ(fDatabase->TransactionStart(false, true), 0u);
    TqmSqlPSMDictionary* catalogue = nullptr;
    ASSERT_EQ(Run(fDatabase, &catalogue), 0u) << Utf16ToUtf8(LastMessage());
    EXPECT_EQ(catalogue->Mode(), dmDisabled);
    EXPECT_FALSE(catalogue->ProcedureExists(u"p"));
    EXPECT_TRUE(catalogue->FunctionList()->Count() == 0);
    try
    {
        catalogue->ProcedureAddBegin(u"p", false);
        // Reached only if ProcedureAddBegin returned normally. ADD_FAILURE records the failure
        // without throwing, so the handler below does not run for it.
        ADD_FAILURE() << "no refusal";
    }
    catch (const EqmBaseException& error)
    {
        EXPECT_EQ(error.ErrorCode(), qmSqlCatalogueDisabledErrorCode);
        EXPECT_NE(error.Message().find(u"PSM Dictionary mode has been set to dmDisabled"),
                  std::u16string::npos);
    }
    // The tables are looked for after the rollback, so the check also covers anything the
    // transaction might have left behind.
    ASSERT_EQ(fDatabase->TransactionRollback(), 0u);
    EXPECT_TRUE(Tables(fDatabase).empty());
}

TEST_F(CatalogueTest, TheSharedNamesSeeWhatAnotherSessionWrote)
{
    TqmSqlPSMDictionary* catalogue = nullptr;
    ASSERT_EQ(Run(fDatabase, &catalogue), 0u) << Utf16ToUtf8(LastMessage());
    {
        // The block ends the lock before the other session writes. Reading the empty catalogue
        // first matters, because the later lookups then have to notice rows added after a first
        // reading.
        TqmSqlPSMDictionaryLock lock(*catalogue);
        EXPECT_FALSE(catalogue->ProcedureExists(u"Proc1"));
        EXPECT_EQ(catalogue->ProcedureList()->Count(), 0);
    }

    // Another session writes rows through server cursors keyed with the system password.
    TqmServerSession* other = OpenSession(u"other");
    TqmServerDatabase* database = OpenDatabase(other, u"/sql/");
    // A failed ASSERT in here leaves only the lambda, not the test, so a row that could not be
    // written also shows up in the lookups that follow.
    auto insert = [&](TqmSqlCatalogueKind aKind, const std::u16string& aName)
    {
        TqmAbstractCursor* cursor = nullptr;
        ASSERT_EQ(database->CursorOpen(cursor, qmSqlCatalogueTableName(aKind), qmSqlSystemPassword,
                                       omReadWrite, smShared, 0, true),
                  0u)
            << Utf16ToUtf8(LastMessage());
        TqmsdCursorWrapper table(cursor, qmSqlCatalogueTableName(aKind), false);
        table._Insert();
        table._SetFieldByName(u"Name", Variant(aName));
        // Target is a required field of the triggers table, so a trigger row needs a value there
        // as well as a name.
        if (aKind == ckTriggers) table._SetFieldByName(u"Target", Variant(u"t"));
        table._Post();
    };
    insert(ckProcedures, u"Proc1");
    // beta goes in before Alpha so that the sorted list expected below cannot be mistaken for the
    // order of insertion.
    insert(ckFunctions, u"beta");
    insert(ckFunctions, u"Alpha");
    insert(ckTriggers, u"Trig");

    TqmSqlPSMDictionaryLock lock(*catalogue);
    EXPECT_TRUE(catalogue->ProcedureExists(u"PROC1")) << "names match without regard to case";
    // Each kind of routine has its own table, so a procedure's name must not turn up among the
    // functions, nor a trigger's among the views.
    EXPECT_FALSE(catalogue->FunctionExists(u"Proc1"));
    EXPECT_TRUE(catalogue->TriggerExists(u"trig"));
    EXPECT_FALSE(catalogue->ViewExists(u"trig"));
    // The caller receives a list of its own, which the unique_ptr frees.
    std::unique_ptr<TqmFastStringListIC> functions = catalogue->FunctionList();
    EXPECT_EQ(functions->CommaText(), u"Alpha,beta") << "in the order of the name index";

    // A later change is seen too.
    insert(ckFunctions, u"gamma");
    // The lock has been held since before gamma was written, so holding it does not freeze the
    // names at an earlier state.
    EXPECT_TRUE(catalogue->FunctionExists(u"Gamma"));
    EXPECT_EQ(other->Close(), 0u);
}

TEST_F(CatalogueTest, StatementsOfTwoSessionsRunAtOnce)
{
    // The tables are made here, before any thread starts, so the threads test shared use of the
    // catalogue and not a race to create it.
    ASSERT_EQ(Run(fDatabase), 0u);
    constexpr int cThreads = 2;
    constexpr int cRounds = 20;
    // The threads count their failures here and the main thread checks the total after joining,
    // because a fatal assertion inside a thread would only return from that thread's function.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // The thread number is captured by value, since the loop goes on changing t while the thread
    // runs. The rest is captured by reference and stays alive until the joins.
    for (int t = 0; t < cThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                TqmAbstractSession* session = nullptr;
                if (fEngine->SessionOpen(session, t == 0 ? u"a" : u"b", u"", u"thread", 0) != 0)
                {
                    ++wrong;
                    return;
                }
                TqmAbstractDatabase* database = nullptr;
                if (session->DatabaseOpen(database, u"Path", u"/sql/", nullptr, omReadWrite, smShared, 0) !=
                    0)
                    ++wrong;
                // If the open above left no database, the rounds are skipped but the session is
                // still closed below.
                for (int i = 0; database && i < cRounds; ++i)
                {
                    TqmSqlPSMDictionary* catalogue = nullptr;
                    // A null catalogue has to be caught here, because the lock further down
                    // dereferences it.
                    if (Run(database, &catalogue) != 0 || !catalogue)
                    {
                        ++wrong;
                        continue;
                    }
                    // Both threads reach the same catalogue, so the lookup is made under its lock.
                    // The lock ends with each round, and Run is called without it.
                    TqmSqlPSMDictionaryLock lock(*catalogue);
                    if (catalogue->ProcedureExists(u"none")) ++wrong;
                }
                if (session->Close() != 0) ++wrong;
            });
    // Joining comes before the count is read and before the locals that the threads refer to go
    // out of scope.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace qm::sqltest

namespace qm::sqltest
{
namespace
{

// The engine as the program links it: statements bind to the query-execution proxy.
using EngineProxyTest = SqlUnitsFixture;

// Runs two statements one after the other on the same database and expects both proxies to answer
// with one catalogue, then checks what the scripts left in the session.
TEST_F(EngineProxyTest, StatementsBindToAProxyThatAnswersTheSharedCatalogue)
{
    auto* sql = qmNew<TqmSqlEngine>(nullptr);
    fEngine->SetSqlEngine(sql);
    TqmServerSession* session = OpenSession();
    TqmServerDatabase* database = OpenDatabase(session, u"/sql/");
    TqmSqlPSMDictionary* shared = nullptr;
    for (int i = 0; i < 2; ++i)
    {
        TqmAbstractStatement* allocated = nullptr;
        ASSERT_EQ(database->StatementAlloc(allocated, 0), 0u);
        auto* statement = static_cast<TqmSqlStatement*>(allocated);
        // Besides the directive, the script adds a password, whose effect is checked on the
        // session once both statements are closed.
        ASSERT_EQ(statement->Prepare(stQuery, u"#T 1000 SET PASSWORDS ADD 'x'", nullptr), 0u)
            << Utf16ToUtf8(test::LastMessage());
        TqmMemoryStream reply;
        TqmAbstractCursor* cursor = nullptr;
        ASSERT_EQ(statement->Exec(cursor, omNone, &reply), 0u) << Utf16ToUtf8(test::LastMessage());
        EXPECT_EQ(reply.GetSize(), 16);
        TqmSqlDatabaseProxy* proxy = statement->DatabaseProxy();
        ASSERT_NE(proxy, nullptr);
        EXPECT_NE(proxy->PsmDictionary(), nullptr);
        // The first round has nothing to compare with and only stores its pointer; the second must
        // find the same one.
        if (i == 1)
        {
            EXPECT_EQ(proxy->PsmDictionary(), shared) << "one catalogue for the folder";
        }
        shared = proxy->PsmDictionary();
        EXPECT_EQ(statement->Close(), 0u);
    }
    // Both rounds added x, yet it is expected once, after the system password. The statements are
    // closed by now, so the list is kept by the session.
    TqmUnicodeStrings passwords = session->ssBuildPasswords(u"", u"t", u"");
    EXPECT_EQ(passwords, (TqmUnicodeStrings{qmSqlSystemPassword, u"x"}));
    // The engine goes first because it was given a pointer to sql, which must stay valid while the
    // engine is torn down. Clearing fEngine keeps a freed pointer from staying in the fixture.
    qmFreeAndNil(fEngine);
    qmFree(sql);
}

} // namespace
} // namespace qm::sqltest
