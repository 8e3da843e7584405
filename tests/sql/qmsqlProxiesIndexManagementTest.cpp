// Indexes added to and dropped from open tables through the table proxy, index rebuilds, deletes of
// base and temporary tables, the dictionary cache and tables of other databases named by alias or
// folder.

#include "SqlTableCreationTestSupport.h"

namespace qm::sqltest
{
namespace
{

using IndexManagementTest = TableCreationFixture;

// Drives index and table management through the proxies on real tables, then reads the outcome
// back through a proxy or through SQL. The index, rebuild and dictionary tests start from the
// 300-row table "ix" that FillIx makes, and Plain builds their key segments from a zero-based
// field number, with only the direction left to choose. Opened tables sit in owners that call
// qmFree, so a scope end or a reset closes a table before the next step works on it by name. The
// last test uses a second database in its own folder and compares the number of open databases
// with a baseline taken beforehand.
TqmIndexFieldDef Plain(int32_t aField, bool aDescending = false)
{
    return TqmIndexFieldDef(aField, aDescending, false, false, false, false, false, 0, false, nbTop);
}

// "ix": id (primary key), name (Japanese text), qty; 300 rows.
void FillIx(TableCreationFixture& aTest, TqmSqlDatabaseProxy* aProxy)
{
    (void)aTest;
    auto defs =
        TableCreationFixture::Columns({{u"id", qmtInt32}, {u"name", qmtWideString, 20}, {u"qty", qmtInt32}});
    aProxy->CreateTable(nullptr, u"ix", defs.get(), std::vector<int32_t>{2, 1, 0, 0, 0, -1}, qmbs4k, 4, 1,
                        u"", u"", u"", u"", {}, 0, 0, u"", nullptr, nullptr, tsPersistent, false, false,
                        false, false, false);
    // The owner frees the table when this function ends, so callers open or rebuild "ix" with no
    // handle left over from the filling.
    std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)> ix(
        aProxy->TableByName(nullptr, u"", u"ix", u"", somWriteShared, true, u""),
        [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
    static const char16_t* const names[] = {u"さくら", u"あおい", u"カエデ", u"ひなた", u"つばさ"};
    // The remainder picks the word and the quotient its number, which makes every name distinct:
    // row 7 gets カエデ1. The quantity starts again every seven rows, so rows 0 and 7 both hold 0,
    // and later checks rely on those duplicates.
    for (int32_t i = 0; i < 300; ++i)
    {
        ix->Insert();
        ix->FieldByName(u"id")->SetValue(Variant(i), false, false);
        ix->FieldByName(u"name")->SetValue(Variant(std::u16string(names[i % 5]) + IntToStr(i / 5)), false,
                                           false);
        ix->FieldByName(u"qty")->SetValue(Variant(int32_t(i % 7)), false, false);
        ix->Post(false);
    }
}

// One table goes through the whole life of its indexes, so the steps depend on their order: the
// first key supplies the constraint name that a later call collides with, and its field list is
// used again for the refusals.
TEST_F(IndexManagementTest, IndexesFromKeyColumnsAreBuiltNamedAndDropped)
{
    FillIx(*this, fProxy);
    TTableHold ix = Open(u"ix");
    // Quantity descending, then id ascending. The unique id makes each whole key distinct, which
    // idNone needs because qty alone repeats.
    const std::vector<TqmIndexFieldDef> byQtyId = {Plain(2, true), Plain(0)};
    ix->AddIndex(u"ByQtyId", idNone, false, byQtyId, u"qty_id");
    EXPECT_EQ(ix->IndexNameByProperty(u"QTY_ID", false), u"ByQtyId");
    ix->SetIndex(u"ByQtyId");
    // The highest quantity is 6, held by ids 6, 13, 20 and so on; ascending id within that
    // quantity puts 6 first.
    ASSERT_TRUE(ix->First());
    EXPECT_EQ(ix->FieldByName(u"qty")->GetValue(nullptr).AsInteger(), 6) << "descending qty first";
    EXPECT_EQ(ix->FieldByName(u"id")->GetValue(nullptr).AsInteger(), 6);
    EXPECT_EQ(ix->GetRecordCount(), 300u) << "every row has its key";

    // A case-insensitive Japanese key with comparison options.
    const std::vector<TqmIndexFieldDef> byName = {
        TqmIndexFieldDef(1, false, true, true, false, false, true, 1041, false, nbTop)};
    ix->AddIndex(u"ByName", idAll, false, byName, u"");
    // GetIndexProperties answers through these variables, so none of them needs a value before the
    // call.
    TqmIndexDups dups;
    bool filtered;
    int32_t count;
    TqmSqlIndexSegmentInfoArray segments;
    std::u16string constraint;
    ix->GetIndexProperties(u"ByName", dups, filtered, count, segments, constraint);
    ASSERT_EQ(count, 1);
    EXPECT_TRUE(segments[0].IsTextKey);
    EXPECT_TRUE(segments[0].IgnoreCase);
    ASSERT_NE(segments[0].siLocale, nullptr);
    EXPECT_EQ(segments[0].siLocale->Locale(), 1041u);

    // Refusals.
    EXPECT_THROW(ix->AddIndex(u"Again", idAll, false, byQtyId, u"qty_id"), EqmInternalSQLException)
        << "constraint name in use";
    EXPECT_THROW(ix->AddIndex(u"Primary2", idNull, true, byQtyId, u""), EqmInternalSQLException)
        << "a second primary key";
    // A unique key over duplicates fails to build and is dropped again.
    EXPECT_NE(CodeRaised<EqmSqlTableProxyException>(
                  [&]
                  { ix->AddIndex(u"ByQty", idNone, false, std::vector<TqmIndexFieldDef>{Plain(2)}, u""); }),
              0u);
    // Rows 0 and 7 share quantity 0, so this key could not be built. Neither a half-made index nor
    // a lost row may remain.
    EXPECT_FALSE(ix->IndexExists(u"ByQty"));
    EXPECT_EQ(ix->GetRecordCount(), 300u);

    // A unique constraint over the same columns exists only for NULL-tolerant named keys.
    ix->AddIndex(u"UqQtyId", idNull, false, byQtyId, u"uq");
    // The first list repeats the key just added and is refused. The second has the same fields in
    // another order, with qty ascending, and does not count as the same key.
    EXPECT_THROW(ix->CheckThatUniqueKeyDoesNotExist(byQtyId), EqmInternalSQLException);
    EXPECT_NO_THROW(ix->CheckThatUniqueKeyDoesNotExist(std::vector<TqmIndexFieldDef>{Plain(0), Plain(2)}));

    // The constraint name must go with the index, otherwise it could not be given to another key.
    // A second drop raises a code instead of passing silently.
    ix->DeleteIndex(u"ByQtyId");
    EXPECT_FALSE(ix->IndexExists(u"ByQtyId"));
    EXPECT_EQ(ix->IndexNameByProperty(u"qty_id", true), u"");
    EXPECT_NE(CodeRaised<EqmSqlTableProxyException>([&] { ix->DeleteIndex(u"ByQtyId"); }), 0u);
    ix.reset();
    // Ids 0 to 293 give each of the seven quantities 42 rows; 294 to 299 add one more to
    // quantities 0 to 5, so 3 has 43.
    EXPECT_EQ(QueryRows(fDatabase, u"SELECT COUNT(*) FROM ix WHERE qty = 3"), u"43");

    TTableHold readOnly(fProxy->TableByName(nullptr, u"", u"ix", u"", somReadOnly, true, u""),
                        [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
    // The name is free and the fields are valid, so the open mode is what this exact code reports.
    EXPECT_EQ(
        CodeRaised<EqmSqlTableProxyException>([&] { readOnly->AddIndex(u"X", idAll, false, byQtyId, u""); }),
        10763u);
}

// Rebuilds and deletes are asked of the database proxy by name. FillIx and the inner scopes have
// closed their tables by then.
TEST_F(IndexManagementTest, RebuildAndDeleteBaseAndTemporaryTables)
{
    FillIx(*this, fProxy);
    fProxy->RebuildIndex(u"ix", u"$SQL$PRIMARYKEY$INDEX#0");
    EXPECT_EQ(QueryRows(fDatabase, u"SELECT COUNT(*) FROM ix"), u"300");
    EXPECT_NE(CodeRaised<EqmSqlTableProxyException>([&] { fProxy->RebuildIndex(u"ix", u"nope"); }), 0u);

    auto defs = Columns({{u"k", qmtInt32}});
    // Apart from name and columns this call equals the one for "ix", tsPersistent included, so the
    // leading # is what makes the table temporary.
    fProxy->CreateTable(nullptr, u"#tmp", defs.get(), std::vector<int32_t>{2, 1, 0, 0, 0, -1}, qmbs4k, 4, 1,
                        u"", u"", u"", u"", {}, 0, 0, u"", nullptr, nullptr, tsPersistent, false, false,
                        false, false, false);
    {
        TTableHold tmp = Open(u"#tmp");
        // Inserted out of order on purpose: reading "123" after the rebuild proves that the rows
        // come in key order and not in insertion order.
        for (int32_t k : {3, 1, 2})
        {
            tmp->Insert();
            tmp->FieldByName(u"k")->SetValue(Variant(k), false, false);
            tmp->Post(false);
        }
    }
    fProxy->RebuildIndex(u"#tmp", u"$SQL$PRIMARYKEY$INDEX#0");
    {
        TTableHold tmp = Open(u"#tmp");
        tmp->SetIndex(u"$SQL$PRIMARYKEY$INDEX#0");
        std::u16string keys;
        for (bool more = tmp->First(); more; more = tmp->Next())
            keys += tmp->FieldByName(u"k")->GetValue(nullptr).AsString();
        EXPECT_EQ(keys, u"123");
    }
    // For a temporary table an unknown index and an unknown table fail differently: the first
    // raises a proxy exception with a code, the second an internal SQL exception.
    EXPECT_EQ(CodeRaised<EqmSqlTableProxyException>([&] { fProxy->RebuildIndex(u"#tmp", u"nope"); }), 9997u);
    EXPECT_THROW(fProxy->RebuildIndex(u"#none", u"x"), EqmInternalSQLException);

    fProxy->DeleteTable(u"#tmp");
    EXPECT_FALSE(fProxy->TableExists(u"#tmp", u""));
    fProxy->DeleteTable(u"ix");
    EXPECT_FALSE(fProxy->TableExists(u"ix", u""));
    EXPECT_EQ(CodeRaised<EqmSqlDatabaseProxyException>([&] { fProxy->DeleteTable(u"ix"); }), 10024u);
}

// The cache is counted: it must be held before a dictionary is asked for, and each AddRefDictCache
// needs its own ReleaseDictCache.
TEST_F(IndexManagementTest, DictionaryCacheReadsEachTableOnce)
{
    FillIx(*this, fProxy);
    EXPECT_THROW(fProxy->GetDictionary(u"ix"), EAssertionFailed);
    fProxy->AddRefDictCache();
    fProxy->AddRefDictCache();
    // The cache keeps ownership, so the test never frees this pointer. Getting the same address
    // again is the proof that the table was not read twice.
    TqmDataDictionary* first = fProxy->GetDictionary(u"ix");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->FieldsDescriptor()->FieldCount(), 3);
    EXPECT_EQ(fProxy->GetDictionary(u"IX"), first) << "cached under the name, letter case ignored";
    // An unknown table gives null, not an exception, as long as the cache is held.
    EXPECT_EQ(fProxy->GetDictionary(u"nosuch"), nullptr);
    fProxy->ReleaseDictCache();
    EXPECT_EQ(fProxy->GetDictionary(u"ix"), first) << "still held once";
    fProxy->ReleaseDictCache();
    // Two holds were taken and two released, so a third release has nothing to give back and
    // asserts.
    EXPECT_THROW(fProxy->ReleaseDictCache(), EAssertionFailed);
}

// A statement reads a table of another database named by alias or by folder; the other database is
// opened once per statement and closed with it.
TEST_F(IndexManagementTest, TablesOfOtherDatabasesByAliasAndPath)
{
    fFs.CreateDirectory(u"/far/");
    TqmServerDatabase* far = OpenDatabase(fSession, u"/far/");
    ASSERT_NE(far, nullptr);
    {
        TqmSqlDatabaseProxy* farProxy = AcquireDatabaseProxy(far, 1041, dmDisabled);
        farProxy->CreateTable(nullptr, u"remote",
                              Columns({{u"n", qmtInt32}, {u"s", qmtWideString, 10}}).get(), qmbs4k, 4, 1, u"",
                              u"", tsPersistent);
        {
            TTableHold remote(farProxy->TableByName(nullptr, u"", u"remote", u"", somWriteShared, true, u""),
                              [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
            for (int32_t n : {1, 2})
            {
                remote->Insert();
                remote->FieldByName(u"n")->SetValue(Variant(n), false, false);
                remote->FieldByName(u"s")->SetValue(Variant(u"遠" + IntToStr(n)), false, false);
                remote->Post(false);
            }
        }
        // The proxy goes before the database it works on.
        ReleaseDatabaseProxy(farProxy);
    }
    qmFree(far);
    ASSERT_EQ(fSession->AliasAdd(u"faraway", u"/far/", false), 0u) << Utf16ToUtf8(test::LastMessage());
    // The baseline is taken once the far database is closed, so anything a later step opens shows
    // up as one more.
    const int32_t databases = OpenDatabaseCount(fSession);

    EXPECT_EQ(QueryRows(fDatabase, u"SELECT n, s FROM faraway.remote"), u"1,遠1;2,遠2");
    EXPECT_EQ(OpenDatabaseCount(fSession), databases) << "closed with the statement";
    {
        // A folder path (which SQL text cannot quote here) reaches the proxy as the statement's
        // database name.
        TTableHold remote(fProxy->TableByName(nullptr, u"/far/", u"remote", u"", somReadOnly, true, u""),
                          [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
        ASSERT_TRUE(remote->Last());
        EXPECT_EQ(remote->FieldByName(u"s")->GetValue(nullptr).AsString(), u"遠2");
        EXPECT_EQ(OpenDatabaseCount(fSession), databases + 1);
    }
    // The proxy opened the folder's database for that table, and CleanUp brings the count back to
    // the baseline.
    fProxy->CleanUp();
    EXPECT_EQ(OpenDatabaseCount(fSession), databases);

    EXPECT_TRUE(fProxy->IsDatabaseName(u"FARAWAY"));
    EXPECT_TRUE(fProxy->IsDatabaseName(u"/far/"));
    EXPECT_FALSE(fProxy->IsDatabaseName(u"nowhere"));
    EXPECT_EQ(OpenDatabaseCount(fSession), databases) << "a probe is closed at once";
    // The secondary proxy belongs to fProxy: the test does not release it, and must not use it
    // after the CleanUp below.
    TqmSqlDatabaseProxy* second = fProxy->GetDatabase(u"faraway");
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, fProxy);
    EXPECT_TRUE(second->IsSecondary());
    EXPECT_EQ(fProxy->GetDatabase(u"FarAway"), second) << "opened once";
    // Asked for an empty name or for its own alias, a secondary proxy answers with itself, so no
    // second copy of the same database is opened.
    EXPECT_EQ(second->GetDatabase(u""), second);
    EXPECT_EQ(second->GetDatabase(u"faraway"), second);
    EXPECT_EQ(OpenDatabaseCount(fSession), databases + 1);
    fProxy->CleanUp();
    EXPECT_EQ(OpenDatabaseCount(fSession), databases);
}

} // namespace
} // namespace qm::sqltest
