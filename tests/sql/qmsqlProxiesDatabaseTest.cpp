// The database proxy over a real engine: table names (nested and "#" names), temporary tables and
// result tables, batch posting, transactions, deletion, AutoInc values and table creation.

#include "SqlProxyTestSupport.h"

#include "platform/DateTime.h"
#include "platform/Guid.h"
#include "sql/qmsqlBase.h"

namespace qm::sqltest
{
namespace
{

using DatabaseProxyTest = ProxyTest;

// Builds a column list from name and type pairs. Wide strings get a size of 20 and other types 0,
// so this helper suits types that need no size of their own. The two ones are the AutoInc start
// and step. The caller owns the returned list and wraps it in TColumns, whose deleter frees it.
TqmSqlFieldDefList* Columns(std::initializer_list<std::pair<const char16_t*, TqmFieldType>> aColumns)
{
    auto* list = qmNew<TqmSqlFieldDefList>();
    for (const auto& [name, type] : aColumns)
        list->AddField(name, u"", type, type == qmtWideString ? 20 : 0, 0, 1, 1, false, dtNull, Variant(),
                       false, nullptr, false, nullptr);
    return list;
}
using TColumns = std::unique_ptr<TqmSqlFieldDefList, TFreeObject>;

// Base tables, nested tables and "#" names: which names reach the server and what a failure says.
TEST_F(DatabaseProxyTest, TablesOpenByNameAndHashNamesStayLocal)
{
    BuildItems();
    // The name differs in case from the table's own, so this open also shows that lookup ignores
    // case.
    TTable items = Open(u"ITEMS");
    ASSERT_TRUE(items);
    EXPECT_EQ(items->Name(), u"items") << "the cursor's spelling is kept";
    EXPECT_FALSE(items->IsTemp());
    // The colon leads from the outer table to the table nested in it, and the proxy keeps the
    // whole path as its name.
    TTable parts = Open(u"items:parts");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->FieldCount(), 2);
    EXPECT_EQ(parts->Name(), u"items:parts");

    // "#x" is no temporary table of the proxy: not found, and never sent to the server (which would fail).
    EXPECT_EQ(fProxy->TableByName(nullptr, u"", u"#x", u"", somWriteShared, true, u""), nullptr);
    EXPECT_FALSE(fProxy->TableExists(u"#x", u""));
    EXPECT_TRUE(fProxy->TableExists(u"items", u""));
    EXPECT_FALSE(fProxy->TableExists(u"nothing", u""));
    // Each name is tried twice. With the flag before the password false, a failed open gives
    // nullptr; with true the same failure is raised, so callers that pass false must check the
    // pointer.
    for (const char16_t* name : {u"nothing", u"##x", u"#"})
    {
        SCOPED_TRACE(Utf16ToUtf8(name));
        EXPECT_EQ(fProxy->TableByName(nullptr, u"", name, u"", somReadOnly, false, u""), nullptr);
        try
        {
            fProxy->TableByName(nullptr, u"", name, u"", somReadOnly, true, u"");
            // Reached when the call above did not throw. ADD_FAILURE records the miss without
            // leaving the loop, so the remaining names are still tried.
            ADD_FAILURE() << "no exception";
        }
        catch (const EqmSqlDatabaseProxyException& e)
        {
            EXPECT_NE(e.ErrorCode(), 0u);
            // The message must quote the name just as it was asked for, including the "#" signs.
            const std::u16string start =
                u"Unable to open cursor on table \"" + std::u16string(name) + u"\". Reason: ";
            EXPECT_NE(e.Message().find(start), std::u16string::npos) << Utf16ToUtf8(e.Message());
            // More than 20 characters must follow the fixed opening, so a message that ends at
            // "Reason: " fails the test without the engine's wording being pinned down.
            EXPECT_GT(e.Message().size(), start.size() + 20) << "the engine's own text follows";
        }
    }
    // An empty name and the proxy's own alias both lead back to this same proxy, so no second one
    // is made for them.
    EXPECT_EQ(fProxy->GetDatabase(u""), fProxy);
    EXPECT_EQ(fProxy->GetDatabase(fProxy->AliasName()), fProxy);
    EXPECT_NE(RaisedCode<EqmSqlDatabaseProxyException>([&] { fProxy->GetDatabase(u"elsewhere"); }), 0u)
        << "neither an alias nor a folder";
    EXPECT_FALSE(fProxy->IsDatabaseName(u"elsewhere"));
}

// A "#" table made by CreateTable: every proxy opened on it sees the same rows; it is deleted locally.
TEST_F(DatabaseProxyTest, TemporaryTablesLiveInTheProxy)
{
    TColumns columns(Columns({{u"n", qmtInt32}, {u"s", qmtWideString}}));
    fProxy->CreateTable(nullptr, u"#t", columns.get(), qmbs4k, 4, 1, u"", u"", tsPersistent);
    // Names of temporary tables are compared without case, so "#T" collides with the "#t" made
    // above.
    EXPECT_THROW(fProxy->CreateTable(nullptr, u"#T", columns.get(), qmbs4k, 4, 1, u"", u"", tsPersistent),
                 EqmSqlProxyException);
    EXPECT_TRUE(fProxy->TableExists(u"#T", u""));
    {
        // The inner scope closes both proxies before the table is deleted below.
        TTable writer = Open(u"#t");
        ASSERT_TRUE(writer);
        EXPECT_TRUE(writer->IsTemp());
        for (int32_t i = 1; i <= 3; ++i)
        {
            writer->Insert();
            writer->FieldC(0)->SetValue(Variant(i), false, false);
            writer->FieldC(1)->SetValue(Variant(u"row" + IntToStr(i)), false, false);
            writer->Post(false);
        }
        // Opened as a second proxy while the writer is still open, so the rows must come from
        // shared storage and not from the writer's own state.
        TTable reader = Open(u"#t");
        EXPECT_EQ(Column(*reader, u"s"), u"row1,row2,row3");
    }
    // DeleteTableEx reports through its result: 0 when the table went, 10024 when no such
    // temporary table is left. DeleteTable raises that same code as an exception.
    EXPECT_EQ(fProxy->DeleteTableEx(u"#t"), 0u);
    EXPECT_EQ(fProxy->DeleteTableEx(u"#t"), 10024u);
    EXPECT_EQ(RaisedCode<EqmSqlDatabaseProxyException>([&] { fProxy->DeleteTable(u"#t"); }), 10024u);
    EXPECT_EQ(Open(u"#t"), nullptr);

    // A result table's cursor handed over under a name.
    TTable result(fProxy->CreateTemporaryTableWithoutIndex(nullptr, columns.get()));
    result->Insert();
    result->FieldC(0)->SetValue(Variant(7), false, false);
    result->Post(false);
    // Must come before the handover. The cursor is about to be reachable under a name, and the
    // result proxy must not close it when it is destroyed.
    result->SetLeaveCursorOpen(true);
    fProxy->MakeTempFromCursor(u"#r", result->Cursor());
    TTable named = Open(u"#r");
    EXPECT_EQ(Column(*named, u"n"), u"7");
    // Both proxies on the cursor go first, then CleanUp drops the named table. Until CleanUp runs,
    // "#r" stays registered with the database proxy.
    named.reset();
    result.reset();
    fProxy->CleanUp();
    EXPECT_FALSE(fProxy->TableExists(u"#r", u""));

    BuildItems();
    // The same calls on a base table act on the database itself. The second deletion is checked
    // for a nonzero code alone, as that code comes from the engine and not from the list of
    // temporary tables.
    EXPECT_EQ(fProxy->DeleteTableEx(u"items"), 0u);
    EXPECT_FALSE(fProxy->TableExists(u"items", u""));
    EXPECT_NE(RaisedCode<EqmSqlDatabaseProxyException>([&] { fProxy->DeleteTable(u"items"); }), 0u);
}

// Result tables take rows in batches of 512: a record reaches the table at the flush of its batch or
// at the end; a cancel drops what waits. A table with a BLOB column posts every row at once.
TEST_F(DatabaseProxyTest, ResultTablesPostInBatches)
{
    TColumns columns(Columns({{u"n", qmtInt32}, {u"s", qmtWideString}}));
    struct Case
    {
        // Rows posted before the batch ends, whether it ends with a cancel, and the count that
        // must then be in the table.
        int32_t Posts;
        bool Cancel;
        uint32_t Expected;
    };
    // With 513 posts the last one flushes the first 512, and the end of the batch adds the
    // remaining one. With 1100, flushes come at posts 513 and 1025, and the end adds 76.
    // Cancelling after 100 loses them all, as nothing was flushed; cancelling after 600 keeps 512
    // and drops the 88 that wait.
    for (const Case& c :
         {Case{513, false, 513}, Case{1100, false, 1100}, Case{100, true, 0}, Case{600, true, 512}})
    {
        SCOPED_TRACE(c.Posts);
        TTable result(fProxy->CreateTemporaryTableWithoutIndex(nullptr, columns.get()));
        ASSERT_TRUE(result->IsTemp());
        result->BeginBatchPostMode();
        for (int32_t i = 0; i < c.Posts; ++i)
        {
            result->Insert();
            result->FieldC(0)->SetValue(Variant(i), false, false);
            result->FieldC(1)->SetValue(Variant(u"v" + IntToStr(i)), false, false);
            EXPECT_EQ(result->Post(false), 0u);
            // Index 511 is the 512th post. The batch is full by then but is not written until
            // another record needs the room.
            if (i == 511)
            {
                EXPECT_EQ(result->GetRecordCount(), 0u) << "512 records wait for the 513th";
            }
            if (i == 512)
            {
                EXPECT_EQ(result->GetRecordCount(), 512u);
            }
        }
        // The argument is the cancel flag: true discards the waiting records, false writes them.
        // Batches flushed earlier stay in the table either way.
        result->EndBatchPostMode(c.Cancel);
        EXPECT_EQ(result->GetRecordCount(), c.Expected);
        // An empty table has no last row, so the checks below would fail for the case that expects
        // 0.
        if (c.Expected == 0) continue;
        // Every row in stored order as posted, across the store's runs and blocks.
        std::u16string expected;
        // Builds "0,1,2" and so on up to one below the expected count, as the values posted start
        // at 0.
        for (uint32_t i = 0; i < c.Expected; ++i)
            expected += (i ? u"," : u"") + IntToStr(int32_t(i));
        EXPECT_EQ(Column(*result, u"n"), expected);
        // Moves to the final row, whose text must be "v512" for 513 rows and "v511" for the
        // cancelled batch of 600.
        ASSERT_TRUE(result->Last());
        EXPECT_EQ(Text(*result, u"s"), u"v" + IntToStr(c.Expected - 1));
    }

    TColumns withBlob(Columns({{u"n", qmtInt32}, {u"b", qmtBlobWideMemo}}));
    TTable blobs(fProxy->CreateTemporaryTableWithoutIndex(nullptr, withBlob.get()));
    // Batch mode is asked for as before, but the count after each post shows that the BLOB column
    // switches the waiting off.
    blobs->BeginBatchPostMode();
    for (int32_t i = 0; i < 3; ++i)
    {
        blobs->Insert();
        blobs->FieldC(0)->SetValue(Variant(i), false, false);
        blobs->FieldC(1)->SetValue(Variant(u"\u6587\u66F8" + IntToStr(i)), false, false);
        blobs->Post(false);
        EXPECT_EQ(blobs->GetRecordCount(), uint32_t(i + 1)) << "posted at once";
    }
    blobs->EndBatchPostMode(false);
    EXPECT_EQ(Column(*blobs, u"b"), u"\u6587\u66F80,\u6587\u66F81,\u6587\u66F82");

    // The result table with an index reads in its order.
    const int32_t key[] = {1};
    // The key holds zero-based column positions, so 1 means the column "s".
    TTable sorted(fProxy->CreateTemporaryTableWithIndex(nullptr, columns.get(), 1, key, u"ByS"));
    for (const char16_t* s : {u"c", u"a", u"b"})
    {
        sorted->Insert();
        sorted->FieldC(1)->SetValue(Variant(s), false, false);
        sorted->Post(false);
    }
    // The rows went in as c, a, b. The index has to be selected by name before reading for them to
    // come back sorted.
    sorted->SetIndex(u"ByS");
    EXPECT_EQ(Column(*sorted, u"s"), u"a,b,c");
}

// LastAutoincValue follows the inserts of this proxy, and of the database for a proxy that made none.
TEST_F(DatabaseProxyTest, LastAutoincValueFollowsInserts)
{
    BuildItems();
    // Before the first insert there is no last value, which reads as Null and not as 0.
    EXPECT_TRUE(fProxy->LastAutoincValue().IsNull());
    TTable items = Open(u"items");
    for (int32_t i = 1; i <= 3; ++i)
    {
        AddItem(*items, u"item", i, 1.0);
        EXPECT_EQ(fProxy->LastAutoincValue().AsInt64(), i);
    }
    // A second proxy on the same database that has inserted nothing, so its answer cannot come
    // from inserts of its own.
    TqmSqlDatabaseProxy* other = AcquireDatabaseProxy(fDb, 1041, dmDisabled);
    EXPECT_EQ(other->LastAutoincValue().AsInt64(), 3) << "the database's last value";
    // The release also clears the variable passed to it, which the next check relies on.
    ReleaseDatabaseProxy(other);
    EXPECT_EQ(other, nullptr);
}

// Transactions run on the database's context: a rollback drops the rows, a commit keeps them.
TEST_F(DatabaseProxyTest, TransactionsCommitAndRollBack)
{
    BuildItems();
    TTable items = Open(u"items");
    uint32_t level = 0;
    // With no transaction running, the call answers with an error code, so the level is meaningful
    // just when the result is 0.
    EXPECT_EQ(fProxy->TransactionGetLevel(level), qmNoTransactionErrorCode);
    fProxy->AbortTransaction(); // nothing runs: nothing happens
    ASSERT_EQ(fProxy->StartTransaction(false, false, false), 0u);
    EXPECT_EQ(fProxy->TransactionGetLevel(level), 0u);
    AddItem(*items, u"gone", 1, 1.0);
    fProxy->AbortTransaction();
    // The table was opened before the transaction began and stays usable after the rollback; its
    // count no longer includes the row.
    EXPECT_EQ(items->GetRecordCount(), 0u);
    // This overload starts a transaction limited to the tables listed, here the one table that is
    // written.
    TqmSqlTableProxy* tables[] = {items.get()};
    ASSERT_EQ(fProxy->StartTransaction(tables, false, false, false, true), 0u);
    AddItem(*items, u"kept", 2, 2.0);
    fProxy->Commit();
    EXPECT_EQ(Column(*items, u"name"), u"kept");
    // Commit without a transaction raises, unlike AbortTransaction, which was silent in the same
    // state above.
    EXPECT_EQ(RaisedCode<EqmSqlDatabaseProxyException>([&] { fProxy->Commit(); }), qmNoTransactionErrorCode);

    // Inside a snapshot, only temporary tables may join.
    ASSERT_EQ(fProxy->StartTransaction(true, false, false), 0u);
    // The first flag after the tables picks how a failure is reported: true returns the code,
    // false raises it. Both calls are refused because a base table is listed while the snapshot
    // runs.
    EXPECT_EQ(fProxy->StartTransaction(tables, true, false, false, true), qmSqlTableReadOnlyCode);
    EXPECT_EQ(RaisedCode<EqmSqlDatabaseProxyException>(
                  [&] { fProxy->StartTransaction(tables, false, false, false, true); }),
              qmSqlTableReadOnlyCode);
    // Ends the snapshot, which the two refused calls left running.
    fProxy->AbortTransaction();
    EXPECT_EQ(fProxy->User(), u"tester");
}

// Passwords go to the session, which tries them on protected tables; options come from the session.
TEST_F(DatabaseProxyTest, PasswordsAndSessionOptions)
{
    TColumns columns(Columns({{u"n", qmtInt32}}));
    fProxy->CreateTable(nullptr, u"secret", columns.get(), qmbs4k, 4, 1, u"", u"pw1", tsPersistent);
    // An open without the password fails quietly here, because the raise flag is false.
    EXPECT_EQ(fProxy->TableByName(nullptr, u"", u"secret", u"", somReadOnly, false, u""), nullptr);
    TTable keyed(fProxy->TableByName(nullptr, u"", u"secret", u"", somReadOnly, false, u"pw1"));
    EXPECT_TRUE(keyed);
    // Closes the table that was opened with an explicit password, so the next open has to rely on
    // the session's list.
    keyed.reset();
    // The wrong password stands first, so the open must go on to the second one.
    TqmFastStringListIC passwords;
    passwords.Add(u"other");
    passwords.Add(u"pw1");
    fProxy->AddPasswords(passwords);
    EXPECT_TRUE(Open(u"secret"));
    TqmFastStringListIC one;
    one.Add(u"pw1");
    fProxy->RemovePasswords(one);
    EXPECT_EQ(fProxy->TableByName(nullptr, u"", u"secret", u"", somReadOnly, false, u""), nullptr);
    // Put back first, so that RemoveAllPasswords has something to remove and the failed open after
    // it proves something.
    fProxy->AddPasswords(one);
    fProxy->RemoveAllPasswords();
    EXPECT_EQ(fProxy->TableByName(nullptr, u"", u"secret", u"", somReadOnly, false, u""), nullptr);

    std::u16string value;
    // An option that was not set gives a nonzero code and an empty value; once set on the session,
    // the proxy reads it with code 0.
    EXPECT_NE(fProxy->SessionOptionGetEffective(u"NONSTRICTASSIGNMENT", value), 0u);
    EXPECT_EQ(value, u"");
    ASSERT_EQ(fSession->OptionSet(u"NONSTRICTASSIGNMENT", u"1"), 0u);
    EXPECT_EQ(fProxy->SessionOptionGetEffective(u"NONSTRICTASSIGNMENT", value), 0u);
    EXPECT_EQ(value, u"1");
    // The table is opened anew after the option was set, and the new proxy reports the session's
    // setting.
    keyed.reset(fProxy->TableByName(nullptr, u"", u"secret", u"", somReadOnly, true, u"pw1"));
    EXPECT_TRUE(keyed->UseNonStrictAssignment());
}

// CreateTable makes a table with a field of every type that the proxies open, fill and read back.
TEST_F(DatabaseProxyTest, CreateTableWithEveryFieldType)
{
    // Inside this test the name hides the Column helper that the other tests use to join a
    // column's values.
    struct Column
    {
        const char16_t* Name;
        TqmFieldType Type;
        // Size of the types that need one. The byte array has 4 units to match the four bytes
        // stored in it, and the BCD types have 10 units with 2 decimals.
        int32_t Units;
        int32_t Decimals;
        Variant Value; // Empty: left as the engine makes it
    };
    TGUID guid{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    const std::vector<uint8_t> bytes{0, 1, 2, 250};
    // Values are picked to show narrowing or sign errors: 60000 does not fit a signed 16-bit
    // integer, 4000000000 does not fit a signed 32-bit one, and the signed types get negative
    // numbers.
    const std::vector<Column> columns = {
        {u"fBoolean", qmtBoolean, 0, 0, Variant(true)},
        {u"fChar", qmtChar, 0, 0, Variant(u"A")},
        {u"fWideChar", qmtWideChar, 0, 0, Variant(u"\u554F")},
        {u"fByte", qmtByte, 0, 0, Variant(200)},
        {u"fWord16", qmtWord16, 0, 0, Variant(60000)},
        {u"fWord32", qmtWord32, 0, 0, Variant(int64_t(4000000000))},
        {u"fInt8", qmtInt8, 0, 0, Variant(-5)},
        {u"fInt16", qmtInt16, 0, 0, Variant(-300)},
        {u"fInt32", qmtInt32, 0, 0, Variant(-70000)},
        {u"fInt64", qmtInt64, 0, 0, Variant(int64_t(1000000000000))},
        {u"fAutoInc", qmtAutoInc, 0, 0, Variant()},
        {u"fSingle", qmtSingle, 0, 0, Variant(1.5)},
        {u"fDouble", qmtDouble, 0, 0, Variant(2.25)},
        {u"fExtended", qmtExtended, 0, 0, Variant(3.5)},
        {u"fCurrency", qmtCurrency, 0, 0, Variant::FromCurrency(123400)},
        {u"fDate", qmtDate, 0, 0, Variant::FromDate(EncodeDate(2026, 12, 13))},
        {u"fTime", qmtTime, 0, 0, Variant::FromDate(EncodeTime(10, 20, 30, 0))},
        {u"fDateTime", qmtDateTime, 0, 0, Variant::FromDate(EncodeDate(2026, 1, 2) + EncodeTime(3, 4, 5, 0))},
        {u"fBlob", qmtBlob, 0, 0, Variant(bytes)},
        {u"fBlobMemo", qmtBlobMemo, 0, 0, Variant(u"memo \u554F\u984C")},
        {u"fBlobGraphic", qmtBlobGraphic, 0, 0, Variant(bytes)},
        {u"fByteArray", qmtByteArray, 4, 0, Variant(bytes)},
        {u"fShortString", qmtShortString, 10, 0, Variant(u"short")},
        {u"fNullString", qmtNullString, 10, 0, Variant(u"null")},
        {u"fWideString", qmtWideString, 10, 0, Variant(u"\u25CB\u00D7\u25C6")},
        {u"fRecRev", qmtRecRev, 0, 0, Variant()},
        {u"fGuid", qmtGuid, 0, 0, Variant(GuidToString(guid))},
        {u"fBCD", qmtBCD, 10, 2, Variant(12.5)},
        {u"fBlobWideMemo", qmtBlobWideMemo, 0, 0, Variant(u"\u30EF\u30A4\u30C9")},
        {u"fFmtBCD", qmtFmtBCD, 10, 2, Variant(123.45)},
    };
    // Every type the engine stores (it keeps no interval fields).
    ASSERT_EQ(columns.size(), size_t(qmFieldTypeCount - 1));
    // The full set needs sizes and decimals for some types, so the list is filled here and not
    // through the Columns helper.
    TColumns defs(qmNew<TqmSqlFieldDefList>());
    for (const Column& c : columns)
        defs->AddField(c.Name, u"", c.Type, c.Units, c.Decimals, 1, 1, false, dtNull, Variant(), false,
                       nullptr, false, nullptr);
    // An empty name is refused with another exception class than a name already in use, which
    // reports an engine error code.
    EXPECT_THROW(fProxy->CreateTable(nullptr, u"", defs.get(), qmbs4k, 4, 1, u"", u"", tsPersistent),
                 EqmInternalSQLException);
    fProxy->CreateTable(nullptr, u"every", defs.get(), qmbs8k, 4, 1, u"all types", u"", tsPersistent);
    EXPECT_NE(
        RaisedCode<EqmSqlDatabaseProxyException>(
            [&]
            { fProxy->CreateTable(nullptr, u"every", defs.get(), qmbs8k, 4, 1, u"", u"", tsPersistent); }),
        0u)
        << "the table exists";
    TTable every = Open(u"every");
    ASSERT_TRUE(every);
    ASSERT_EQ(every->FieldCount(), int32_t(columns.size()));
    // Columns whose sample is Empty, the AutoInc and the RecRev, are skipped in the loop so that
    // the engine fills them at the post.
    every->Insert();
    for (const Column& c : columns)
        if (!c.Value.IsEmpty()) every->FieldByName(c.Name)->SetValue(c.Value, false, false);
    ASSERT_EQ(every->Post(false), 0u);
    // Reads through a second, read-only proxy, so the values come from the table and not from the
    // writer's record buffer.
    TTable reader = Open(u"every", somReadOnly);
    ASSERT_TRUE(reader->First());
    for (const Column& c : columns)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Name));
        TqmSqlFieldProxy* field = reader->FieldByName(c.Name);
        EXPECT_EQ(field->GetRealType(), c.Type);
        if (c.Value.IsEmpty()) continue;
        // Byte arrays are compared as bytes. The rest are compared as text, since a field may
        // return another numeric Variant type than the one written, as long as the value is the
        // same.
        const Variant value = field->GetValue(nullptr);
        if (c.Value.IsArray())
            EXPECT_EQ(value.AsBytes(), c.Value.AsBytes());
        else
            EXPECT_EQ(Utf16ToUtf8(value.AsString()), Utf16ToUtf8(c.Value.AsString()));
    }
    // The table is new, so its first row gets 1. GetType reports the counter as Word32, while
    // GetRealType in the loop above gave AutoInc.
    EXPECT_EQ(reader->FieldByName(u"fAutoInc")->GetValue(nullptr).AsInt64(), 1);
    EXPECT_EQ(reader->FieldByName(u"fAutoInc")->GetType(), qmtWord32);
}

} // namespace
} // namespace qm::sqltest
