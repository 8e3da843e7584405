// Tables created through the database proxy with keys, defaults, locales, CHECK constraints and foreign
// keys; every effect is checked through SQL statements.

#include "SqlTableCreationTestSupport.h"

#include "dictionary/qmsdLocaleDescriptor.h"
#include "dictionary/qmsdValidationDescriptors.h"
#include "server/qmsdServerEngineObjects.h"

namespace qm::sqltest
{

// Refuses every table build of the database it is attached to.
class TRefuseBuild : public TqmBaseEngineExtender
{
    QM_CLASS(TRefuseBuild)

  public:
    // Registers for table builds only, on the object passed in, and without a session.
    TRefuseBuild(TqmExtendableServerObject* aObject) : TqmBaseEngineExtender(nullptr, aObject, {eaTableBuild})
    {
    }
    // A non-zero code returned before the action stops the build. The call after the action, and
    // any other action, gets 0.
    uint32_t Notify(TqmEngineAction aAction, bool aBefore, TqmEngineArgs) override
    {
        return aAction == eaTableBuild && aBefore ? 10025u : 0u;
    }
};
QM_CLASS_INFO(TRefuseBuild, TqmBaseEngineExtender)

namespace
{

using TableCreationTest = TableCreationFixture;

// The name column is in neither key, which lets later tests ask for a column that no unique key
// covers.
const std::vector<TColumn> cMaster = {{u"id", qmtInt32}, {u"code", qmtInt32}, {u"name", qmtWideString, 20}};
// Primary key on id (unique except NULL keys), unique key on code.
const std::vector<int32_t> cMasterKeys = {2, 1, 0, 0, 0, -1, 0, 0, 1, 1, 0, -1};

// The detail of one action: "mid" refers to m's primary key, "mcode" to its code column.
const std::vector<TColumn> cDetail = {{u"no", qmtInt32},
                                      {u"mid", qmtInt32, 0, dtLiteral, Variant(int32_t(0))}};

// Each case builds its own master and detail, fills them, changes master 1 and compares the detail
// rows that remain.
TEST_F(TableCreationTest, ForeignKeyActionsAreCarriedOutByDeleteAndUpdate)
{
    struct Case
    {
        TqmSqlReferenceAction action;
        // Selects both the action under test and the statement that sets it off: DELETE when true,
        // UPDATE of the key when false.
        bool onDelete;
        bool refused;
        // Rows are separated by semicolons and fields by commas, so "10,1;11,1" is two detail
        // rows.
        const char16_t* detailAfter;
    };
    // Master rows 0, 1, 2; details 10 -> 1, 11 -> 1, 12 -> 2. The statement changes master 1 (to 5).
    const Case cases[] = {
        {raCascade, true, false, u"12,2"},
        {raRestrict, true, true, u"10,1;11,1;12,2"},
        {raSetNull, true, false, u"10,null;11,null;12,2"},
        {raSetDefault, true, false, u"10,0;11,0;12,2"},
        {raCascade, false, false, u"10,5;11,5;12,2"},
        {raRestrict, false, true, u"10,1;11,1;12,2"},
        {raSetNull, false, false, u"10,null;11,null;12,2"},
        {raSetDefault, false, false, u"10,0;11,0;12,2"},
    };
    // Numbers the table names, m0 and d0 up to m7 and d7, so no case meets the tables or
    // references of another.
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << "action " << int(c.action) << (c.onDelete ? " on delete" : " on update"));
        const std::u16string m = u"m" + IntToStr(n), d = u"d" + IntToStr(n);
        ++n;
        Create(m, cMaster, cMasterKeys);
        // The empty third list names no master columns, which makes the key refer to the primary
        // key of the master.
        TForeignKey key{m, {u"mid"}, {}};
        (c.onDelete ? key.Delete : key.Update) = c.action;
        // The action not under test is set to cascade. If the two were mixed up, a restrict case
        // would let the statement through and a set-null case would remove or renumber details.
        if (c.onDelete)
            key.Update = raCascade;
        else
            key.Delete = raCascade;
        Create(d, cDetail, {1, 0, -1, 0, 0, -1}, {key});
        // Master 0 is there for the set-default cases: mid falls back to 0, and that value needs a
        // master too. The codes 0, 10 and 20 satisfy the unique key.
        for (int id : {0, 1, 2})
            ASSERT_EQ(Exec(u"INSERT INTO " + m + u" (id, code) VALUES (" + IntToStr(id) + u", " +
                           IntToStr(id * 10) + u")")
                          .Code,
                      0u);
        for (auto [no, mid] : {std::pair{10, 1}, {11, 1}, {12, 2}})
            ASSERT_EQ(
                Exec(u"INSERT INTO " + d + u" VALUES (" + IntToStr(no) + u", " + IntToStr(mid) + u")").Code,
                0u)
                << Utf16ToUtf8(test::LastMessage());
        // No master has id 9, so the row is refused. It must not be stored, since none of the
        // expected results contains a 13.
        const TRun orphan = Exec(u"INSERT INTO " + d + u" VALUES (13, 9)");
        EXPECT_NE(orphan.Code, 0u) << "a detail row without its master";
        // Both statements hit master 1, which has details 10 and 11. Detail 12 belongs to master 2
        // and stays the same in every case.
        const TRun change = Exec(c.onDelete ? u"DELETE FROM " + m + u" WHERE id = 1"
                                            : u"UPDATE " + m + u" SET id = 5 WHERE id = 1");
        EXPECT_EQ(change.Code != 0, c.refused) << Utf16ToUtf8(change.Message);
        // With set default on delete, 10 and 11 move from master 1 to 0, giving "10,0;11,0;12,2".
        // After a refusal the rows must be as they were inserted.
        EXPECT_EQ(Rows(u"no,mid", d), c.detailAfter);
    }
}

// Keys get generated names and constraint names; every default kind and the AutoInc start and step
// reach inserted rows; the table keeps its locale and comparison options.
TEST_F(TableCreationTest, KeysDefaultsAndLocales)
{
    // The columns "blank" and "nothing" look alike but differ: the empty default stores an empty
    // string, while the NULL literal stores NULL.
    const std::vector<TColumn> columns = {
        {u"id", qmtAutoInc},
        {u"code", qmtInt32},
        {u"name", qmtWideString, 20, dtLiteral, Variant(u"none")},
        {u"qty", qmtInt32, 0, dtLiteral, Variant(int32_t(3))},
        {u"made", qmtDate, 0, dtDate},
        {u"g", qmtGuid, 0, dtNewGuid},
        {u"who", qmtWideString, 20, dtCurrentUser},
        {u"blank", qmtWideString, 20, dtEmpty},
        {u"nothing", qmtInt32, 0, dtLiteral, Variant::Null()},
        {u"memo", qmtBlobMemo},
    };
    auto defs = Columns(columns);
    // The start is the first value handed out and the step is added for each further row, so the
    // two inserts below get 100 and 105.
    defs->GetField(0)->fdIncStart = 100;
    defs->GetField(0)->fdIncStep = 5;
    // Primary key on id, unique key on code named "uq_code", a plain descending index on name.
    const std::vector<int32_t> keys = {2, 1, 0, 0, 0, -1, 0, 0, 1, 1, 0, -1, 1, 0, 2, 2, 1, -1};
    // One entry for each key, in the order of the key list. An empty entry leaves the key with its
    // generated name.
    TStringList names;
    names.Add(u"");
    names.Add(u"uq_code");
    names.Add(u"");
    fProxy->CreateTable(nullptr, u"c", defs.get(), keys, qmbs4k, 4, 1, u"created", u"", u"", u"", {}, 1041, 0,
                        u"", nullptr, &names, tsPersistent, false, false, true, true, false);
    // Only code is given, so every other value in the row comes from a default or the AutoInc
    // column.
    ASSERT_EQ(Exec(u"INSERT INTO c (code) VALUES (1)").Code, 0u);
    // A given name takes the place of the default "none", while the other columns still use
    // theirs.
    ASSERT_EQ(Exec(u"INSERT INTO c (code, name) VALUES (2, 'given')").Code, 0u);
    // The date and GUID columns are left out because their values change from run to run; they are
    // checked for not being NULL further down.
    EXPECT_EQ(Rows(u"id,code,name,qty,who,blank,nothing", u"c"),
              u"100,1,none,3,tester,,null;105,2,given,3,tester,,null");
    // Code 2 is already taken by the second row.
    const TRun duplicate = Exec(u"INSERT INTO c (code) VALUES (2)");
    EXPECT_EQ(duplicate.Code, 9729u) << "the unique key";
    {
        // The block closes the table again before the refusals below.
        TTableHold c = Open(u"c");
        EXPECT_EQ(c->DefaultIndex(), u"$SQL$PRIMARYKEY$INDEX#0");
        // The lookup takes a constraint name, ignores its case and returns the name of the index
        // behind it.
        EXPECT_EQ(c->IndexNameByProperty(u"UQ_CODE", false), u"$SQL$UNIQUE$INDEX#0");
        EXPECT_EQ(c->IndexNameByProperty(u"$SQL$INDEX#0", false), u"$SQL$INDEX#0") << "unnamed: its own name";
        // The last argument decides what an unknown name does: true returns an empty string, false
        // raises an exception.
        EXPECT_EQ(c->IndexNameByProperty(u"nope", true), u"");
        EXPECT_THROW(c->IndexNameByProperty(u"nope", false), EqmSqlProxyException);
        TqmIndexDups dups;
        bool filtered;
        int32_t count;
        TqmSqlIndexSegmentInfoArray segments;
        std::u16string constraint;
        c->GetIndexProperties(u"$SQL$INDEX#0", dups, filtered, count, segments, constraint);
        EXPECT_EQ(dups, idAll);
        // Must stop the test on failure, because segments[0] is read next.
        ASSERT_EQ(count, 1);
        EXPECT_FALSE(segments[0].Ascending);
        EXPECT_EQ(segments[0].NullBehaviour, nbTop);
        c->GetIndexProperties(u"$SQL$PRIMARYKEY$INDEX#0", dups, filtered, count, segments, constraint);
        // Duplicates are allowed for NULL keys only, in contrast to the plain index above, which
        // allows all.
        EXPECT_EQ(dups, idNull);
        TqmLocaleDescriptor* locale = c->Cursor()->_Dictionary()->LocaleDescriptor();
        ASSERT_NE(locale, nullptr);
        // The locale and comparison options given to CreateTable are read back from the dictionary
        // of the opened table.
        EXPECT_EQ(locale->Locale(), 1041u);
        EXPECT_TRUE(locale->IgnoreWidth());
        EXPECT_TRUE(locale->IgnoreKanaType());
        EXPECT_FALSE(locale->IgnoreSymbols());
        ASSERT_TRUE(c->First());
        // Shows that the date and GUID defaults gave a value, whatever it was.
        EXPECT_FALSE(c->FieldByName(u"made")->GetValue(nullptr).IsNull());
        EXPECT_FALSE(c->FieldByName(u"g")->GetValue(nullptr).IsNull());
    }

    // Refusals build nothing.
    auto refused = [&](const std::vector<TColumn>& aColumns, const std::vector<int32_t>& aKeys,
                       uint32_t aLocale) -> std::u16string
    {
        try
        {
            fProxy->CreateTable(nullptr, u"bad", Columns(aColumns).get(), aKeys, qmbs4k, 4, 1, u"", u"", u"",
                                u"", {}, aLocale, 0, u"", nullptr, nullptr, tsPersistent, false, false, false,
                                false, false);
        }
        catch (const EqmBaseException& e)
        {
            // The message is returned as text, so that each caller can look for its own part of
            // it.
            return e.Message();
        }
        // Contains none of the texts searched for, so a table that is built by mistake fails the
        // check.
        return u"<built>";
    };
    // The key names column 0, a memo, and the message ends with the name of that column.
    EXPECT_NE(
        refused({{u"m", qmtBlobMemo}}, {1, 0, -1, 0, 0, -1}, 0)
            .find(u"Columns of large object type are not allowed in contexts where ordering is required: m."),
        std::u16string::npos);
    // The text "x" cannot be the default of an integer column; the message names the column, not
    // the value.
    EXPECT_NE(refused({{u"n", qmtInt32, 0, dtLiteral, Variant(u"x")}}, {}, 0)
                  .find(u"Type mismatch in DEFAULT expression for field \"n\""),
              std::u16string::npos);
    // The message shows the id in decimal: 0x7ABC is 31420.
    EXPECT_NE(refused({{u"n", qmtInt32}}, {}, 0x7ABC).find(u"Invalid locale id:31420"), std::u16string::npos);
    // Checked after all three refusals, since any of them could have left a table behind.
    EXPECT_FALSE(fProxy->TableExists(u"bad", u""));
    // An empty table name is refused with its own code, here through the shorter overload without
    // keys.
    EXPECT_EQ(CodeRaised<EqmInternalSQLException>(
                  [&] {
                      fProxy->CreateTable(nullptr, u"", Columns({{u"n"}}).get(), qmbs4k, 4, 1, u"", u"",
                                          tsPersistent);
                  }),
              10039u);
}

// A CHECK constraint refuses inserts and updates that break it, with its own message; unnamed ones
// are numbered by their position.
TEST_F(TableCreationTest, CheckConstraintsRefuseViolatingRows)
{
    // The part before the @ names the constraint and the rest is its condition. Without an @ the
    // whole text is the condition and the name is generated.
    Create(u"k", {{u"id", qmtInt32}, {u"qty", qmtInt32}}, {2, 1, 0, 0, 0, -1}, {},
           {u"positive@qty > 0", u"qty < 100"});
    EXPECT_EQ(Exec(u"INSERT INTO k VALUES (1, 5)").Code, 0u);
    // The message quotes the condition, "qty > 0", and not the constraint name "positive".
    const TRun negative = Exec(u"INSERT INTO k VALUES (2, -1)");
    EXPECT_NE(negative.Code, 0u);
    EXPECT_NE(negative.Message.find(u"CHECK CONSTRAINT \"qty > 0\" failed"), std::u16string::npos)
        << Utf16ToUtf8(negative.Message);
    // The existing row would go from 5 to 200 and break the second condition, so updates are
    // checked like inserts.
    const TRun large = Exec(u"UPDATE k SET qty = 200 WHERE id = 1");
    EXPECT_NE(large.Code, 0u);
    EXPECT_NE(large.Message.find(u"CHECK CONSTRAINT \"qty < 100\" failed"), std::u16string::npos)
        << Utf16ToUtf8(large.Message);
    // Neither refused statement left a trace: row 2 is missing and row 1 still has 5.
    EXPECT_EQ(Rows(u"id,qty", u"k"), u"1,5");
    TTableHold k = Open(u"k");
    auto* validations = static_cast<TqmFieldValidationsDescriptor*>(
        k->Cursor()->TableDescriptor()->FieldsDescriptor()->Validations());
    ASSERT_NE(validations, nullptr);
    // Must stop the test on failure, because descriptors 0 and 1 are read next.
    ASSERT_EQ(validations->ValidationCount(), 2);
    EXPECT_EQ(validations->ValidationDescriptor(0)->Name(), u"positive");
    // The 1 is the position among all constraints counted from zero, the named one included.
    EXPECT_EQ(validations->ValidationDescriptor(1)->Name(), u"$SQL$DEFAULTCHECK1");
    EXPECT_FALSE(k->RefersTo(u"other"));

    // A condition naming another table: that table is referred to (DROP TABLE asks).
    Create(u"other", {{u"n", qmtInt32}});
    Create(u"k2", {{u"qty", qmtInt32}}, {}, {},
           {u"qty < 100 OR EXISTS (SELECT * FROM other WHERE other.n = qty)"});
    TTableHold k2 = Open(u"k2");
    // Table names are matched without regard to case, and the second form asks about a single
    // column.
    EXPECT_TRUE(k2->RefersTo(u"OTHER"));
    EXPECT_TRUE(k2->RefersTo(u"other", u"n"));
    EXPECT_FALSE(k2->RefersTo(u"k"));
    k2.reset();
    k.reset();
    std::u16string referring;
    // Asks the whole database instead of one open table, and hands back the name of the table that
    // refers to it.
    EXPECT_TRUE(fProxy->AnyTableRefersTo(u"other", referring));
    EXPECT_EQ(referring, u"k2");
    EXPECT_TRUE(fProxy->AnyTableRefersTo(u"other", u"n", referring));
}

// A key to the table itself and one between a table and its nested table use the clone and relative
// target cursors, and their actions work as towards any other table.
TEST_F(TableCreationTest, SelfAndNestedReferences)
{
    const std::vector<TColumn> emp = {{u"id", qmtInt32}, {u"boss", qmtInt32}};
    TqmSqlForeignKeyConstraint* self = qmNew<TqmSqlForeignKeyConstraint>();
    // Hands ownership to the fixture, with qmFree as the deleter. The keys vector below only
    // borrows the pointer.
    fKeys.emplace_back(self, [](TqmSqlForeignKeyConstraint* aKey) { qmFree(aKey); });
    self->TableName = u"emp";
    // The table does not exist yet, so its index cannot be looked up. The name is the one that the
    // primary key gets in the same CreateTable call.
    self->IndexName = u"$SQL$PRIMARYKEY$INDEX#0";
    // Position 1 is the boss column, which refers to the id column of the same table.
    self->AddColumn(1, qmtInt32);
    self->AddForeignColumnName(u"id");
    self->DeleteAction = raSetNull;
    std::vector<TqmSqlForeignKeyConstraint*> keys{self};
    const std::vector<int32_t> primary = {2, 1, 0, 0, 0, -1};
    fProxy->CreateTable(nullptr, u"emp", Columns(emp).get(), primary, qmbs4k, 4, 1, u"", u"", u"", u"", keys,
                        0, 0, u"", nullptr, nullptr, tsPersistent, false, false, false, false, false);
    // A NULL boss needs no master row; without that the first employee could not be inserted.
    EXPECT_EQ(Exec(u"INSERT INTO emp VALUES (1, NULL)").Code, 0u);
    EXPECT_EQ(Exec(u"INSERT INTO emp VALUES (2, 1)").Code, 0u);
    EXPECT_NE(Exec(u"INSERT INTO emp VALUES (3, 9)").Code, 0u) << "no such boss";
    EXPECT_EQ(Exec(u"DELETE FROM emp WHERE id = 1").Code, 0u);
    // Employee 2 had boss 1. Deleting 1 sets that field to NULL and keeps the row.
    EXPECT_EQ(Rows(u"id,boss", u"emp"), u"2,null");

    // "host" with its nested "kids"; the kids refer to their host, deletes cascade.
    TDataManipDictionary dict(qmNew<TqmDataDictionary>(), [](TqmDataDictionary* aDict) { qmFree(aDict); });
    dict->FieldsDescriptor()->AddField(u"id", u"", qmtInt32, 0, 0, false);
    TqmMainIndicesDescriptor* indices = dict->EnsureIndicesDescriptor();
    // The index is added empty, then gets field 0, the id, as its key and is made the default by
    // its number.
    TqmIndexDescriptor* byId =
        indices->AddIndex(u"ById", 0, idNull, u"", TqmCompKeyDescriptor::StaticClass());
    static_cast<TqmCompKeyDescriptor*>(byId->KeyDescriptor())->Add(0);
    indices->SetDefaultIndex(byId->Number());
    // The nested table belongs to the dictionary of host, so the single TableBuild below creates
    // both.
    TqmNestedTableDescriptor* kids = dict->TablesDescriptor()->AddTable(u"kids");
    kids->FieldsDescriptor()->AddField(u"no", u"", qmtInt32, 0, 0, false);
    kids->FieldsDescriptor()->AddField(u"hid", u"", qmtInt32, 0, 0, false);
    kids->AddRecordDescriptor();
    ASSERT_EQ(fDatabase->TableBuild(false, u"host", u"", dict.get(), tsPersistent, false), 0u);
    {
        TTableHold table = Open(u"host:kids");
        // No master columns are given, and the key settles on ById, the default index of host.
        TqmSqlForeignKeyConstraint* nested = Key(u"host:kids", {{u"no"}, {u"hid"}}, {u"host", {u"hid"}, {}});
        EXPECT_EQ(nested->IndexName, u"ById");
        nested->DeleteAction = raCascade;
        // Adding the key restructures the table, which needs its cursor closed; that is why the
        // hold has none afterwards.
        table->AddForeignKeyConstraint(nested, nullptr);
        EXPECT_EQ(table->Cursor(), nullptr) << "closed by the restructure";
    }
    // Both ends record the relation: host as the master and kids as the detail.
    EXPECT_EQ(ReferenceCount(u"host"), 1);
    EXPECT_EQ(ReferenceCount(u"host:kids"), 1);
    ASSERT_EQ(Exec(u"INSERT INTO host VALUES (1)").Code, 0u);
    ASSERT_EQ(Exec(u"INSERT INTO host VALUES (2)").Code, 0u);
    // The colon in the name calls for quotes in the SQL text.
    ASSERT_EQ(Exec(u"INSERT INTO \"host:kids\" VALUES (10, 1)").Code, 0u) << Utf16ToUtf8(test::LastMessage());
    ASSERT_EQ(Exec(u"INSERT INTO \"host:kids\" VALUES (11, 2)").Code, 0u);
    // There is no host 7, so the nested row is refused like any other orphan.
    EXPECT_NE(Exec(u"INSERT INTO \"host:kids\" VALUES (12, 7)").Code, 0u);
    EXPECT_EQ(Exec(u"DELETE FROM host WHERE id = 1").Code, 0u);
    // Kid 10 went with host 1, and only the kid of host 2 is left.
    EXPECT_EQ(Rows(u"no,hid", u"host:kids"), u"11,2");
}

// A detail table whose build fails after its master got the reference: the master gets it back and
// accepts deletes and updates as before.
TEST_F(TableCreationTest, FailedDetailLeavesTheMasterAsItWas)
{
    Create(u"m", cMaster, cMasterKeys);
    ASSERT_EQ(Exec(u"INSERT INTO m (id, code) VALUES (1, 10)").Code, 0u);
    ASSERT_EQ(Exec(u"INSERT INTO m (id, code) VALUES (2, 20)").Code, 0u);
    // Attached after m was created, so that build is not refused and only the one for d is.
    auto* refuse = qmNew<TRefuseBuild>(fDatabase);
    EXPECT_NE(CodeRaised<EqmSqlDatabaseProxyException>(
                  [&] {
                      // Restrict is used for both actions, so a reference left behind in m would
                      // have rules to apply to the UPDATE and DELETE below.
                      Create(u"d", cDetail, {}, {{u"m", {u"mid"}, {}, raRestrict, raRestrict}});
                  }),
              0u);
    // Ends the refusal before the checks, which are to run on a database that behaves normally.
    qmFree(refuse);
    EXPECT_FALSE(fProxy->TableExists(u"d", u""));
    EXPECT_EQ(ReferenceCount(u"m"), 0) << "the master's reference was taken back";
    EXPECT_EQ(Exec(u"UPDATE m SET id = 5 WHERE id = 1").Code, 0u) << Utf16ToUtf8(test::LastMessage());
    EXPECT_EQ(Exec(u"DELETE FROM m WHERE id = 2").Code, 0u) << Utf16ToUtf8(test::LastMessage());
    // Row 1 became 5 and row 2 is gone, so both statements really took effect.
    EXPECT_EQ(Rows(u"id", u"m"), u"5");
}

// References found, asked about and removed again.
TEST_F(TableCreationTest, ReferencesAreFoundAndRemoved)
{
    Create(u"m", cMaster, cMasterKeys);
    Create(u"d", cDetail, {}, {{u"m", {u"mid"}, {}, raRestrict, raCascade}});
    Create(u"other", {{u"n", qmtInt32}});
    std::u16string referring;
    EXPECT_TRUE(fProxy->AnyTableRefersTo(u"m", referring));
    EXPECT_EQ(referring, u"d");
    EXPECT_FALSE(fProxy->AnyTableRefersTo(u"d", referring)) << "the master's side is no foreign key";
    EXPECT_FALSE(fProxy->AnyTableRefersTo(u"other", referring));
    {
        TTableHold m = Open(u"m");
        // The key of d refers to the primary key of m, so that index counts as referenced while
        // the unique index on code does not.
        EXPECT_TRUE(m->IndexHasReferences(u"$SQL$PRIMARYKEY$INDEX#0", referring));
        EXPECT_EQ(referring, u"d");
        EXPECT_FALSE(m->IndexHasReferences(u"$SQL$UNIQUE$INDEX#0", referring));
        // An unknown index name raises an exception instead of answering false, and so does an
        // unknown column below.
        EXPECT_THROW(m->IndexHasReferences(u"nope", referring), EqmInternalSQLException);
        std::u16string key;
        EXPECT_TRUE(m->AnyKeyRefersTo(u"code", key));
        // The unique key was given no constraint name, so its index name stands in both places.
        EXPECT_EQ(key, u"Index: $SQL$UNIQUE$INDEX#0 - Constraint: $SQL$UNIQUE$INDEX#0");
        EXPECT_FALSE(m->AnyKeyRefersTo(u"name", key));
        EXPECT_THROW(m->AnyKeyRefersTo(u"nope", key), EqmInternalSQLException);
    }
    ASSERT_EQ(Exec(u"INSERT INTO m (id) VALUES (1)").Code, 0u);
    ASSERT_EQ(Exec(u"INSERT INTO d VALUES (10, 1)").Code, 0u);
    {
        TTableHold d = Open(u"d");
        // Given are the other table, its index, and the index of d itself. Only the side of d is
        // removed; the count of 1 for m further down shows that its side stays.
        d->RemoveConstraint(u"m", u"$SQL$PRIMARYKEY$INDEX#0", u"$SQL$FOREIGNKEY$DETAIL$INDEX#0$m");
    }
    EXPECT_EQ(ReferenceCount(u"d"), 0);
    // There is no master 9. The row is accepted because d no longer knows of the key.
    EXPECT_EQ(Exec(u"INSERT INTO d VALUES (11, 9)").Code, 0u) << "no master needed any more";
    {
        TTableHold m = Open(u"m");
        // Differs from the call on the table "other" below: m does have references, only none to
        // "nowhere", and then nothing happens.
        m->RemoveConstraint(u"nowhere", u"", u"");
    }
    EXPECT_EQ(ReferenceCount(u"m"), 1) << "an unknown reference changes nothing";
    {
        TTableHold m = Open(u"m");
        // The same relation seen from the master, so the detail table and its index are named
        // here.
        m->RemoveConstraint(u"d", u"$SQL$FOREIGNKEY$DETAIL$INDEX#0$m", u"");
    }
    EXPECT_EQ(ReferenceCount(u"m"), 0);
    EXPECT_EQ(Exec(u"DELETE FROM m WHERE id = 1").Code, 0u);
    // Detail 10 keeps its value 1 although master 1 is gone, since neither side holds a rule any
    // more.
    EXPECT_EQ(Rows(u"no,mid", u"d"), u"10,1;11,9") << "no cascade any more";
    {
        TTableHold other = Open(u"other");
        // This table never had a reference, and that raises an exception instead of being passed
        // over.
        EXPECT_THROW(other->RemoveConstraint(u"m", u"", u""), EqmInternalSQLException)
            << "No RI descriptor found";
    }
}

// The master index of a foreign key and the texts of its refusals.
TEST_F(TableCreationTest, IndexNameFromColumnListMessages)
{
    Create(u"m", cMaster, cMasterKeys);
    // Has no key at all, for the case where a reference without columns finds no primary key.
    Create(u"nokey", {{u"id", qmtInt32}});
    // One unique key over both columns: the pairs 0, 0 and 1, 0 name columns 0 and 1, and -1 ends
    // the key.
    Create(u"pair", {{u"a", qmtInt32}, {u"b", qmtInt32}}, {0, 0, 0, 0, 0, 1, 0, -1});
    struct Case
    {
        const char16_t* master;
        std::vector<TColumn> detail;
        // Left empty, the reference means the primary key of the master.
        std::vector<std::u16string> masterColumns;
        // Either the index name that is found or a part of the error message.
        const char16_t* result;
    };
    // CODE finds the column code, so case does not matter, but order does: a, b matches the key of
    // "pair" and b, a does not.
    const Case cases[] = {
        {u"m", {{u"x", qmtInt32}}, {}, u"$SQL$PRIMARYKEY$INDEX#0"},
        {u"m", {{u"x", qmtInt64}}, {}, u"(Column type: INTEGER - referring type: BIGINT)"},
        {u"m", {{u"x", qmtInt32}}, {u"CODE"}, u"$SQL$UNIQUE$INDEX#0"},
        {u"pair", {{u"x", qmtInt32}, {u"y", qmtInt32}}, {u"a", u"b"}, u"$SQL$UNIQUE$INDEX#0"},
        {u"nosuch", {{u"x", qmtInt32}}, {}, u"Table \"nosuch at 3\" could not be opened"},
        {u"m", {{u"x", qmtInt32}}, {u"zz"}, u"Error: Table \"m\" does not contain a column named \"zz\""},
        {u"m", {{u"x", qmtWideString, 10}}, {}, u"Type mismatch on foreign reference key. Column:\"id\""},
        {u"m",
         {{u"x", qmtInt32}},
         {u"name"},
         u"Table \"m\" does not have a unique key, which matches the constraint column list. Referring "
         u"table:d. Column(s):x. Constraint name:fk"},
        {u"pair", {{u"x", qmtInt32}, {u"y", qmtInt32}}, {u"b", u"a"}, u"does not have a unique key"},
        {u"nokey",
         {{u"x", qmtInt32}},
         {},
         u"Error: Table nokey does not have a primary key, which matches the requested implicit foreign key "
         u"reference. Referring table:d. Constraint name:fk"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.result));
        // A new key for each case, so columns do not pile up. Its name "fk" appears in the error
        // texts.
        TqmSqlForeignKeyConstraint key;
        key.Name = u"fk";
        TStringList sources, masterColumns;
        // The key takes the position and type of each column, while the names go into a list in
        // the same order, which the messages use.
        for (size_t i = 0; i < c.detail.size(); ++i)
        {
            key.AddColumn(int32_t(i), c.detail[i].Type);
            sources.Add(c.detail[i].Name);
        }
        for (const std::u16string& name : c.masterColumns)
            masterColumns.Add(name);
        std::u16string result;
        try
        {
            // The last argument is put behind the table name when the master cannot be opened, as
            // in "nosuch at 3".
            result = fProxy->IndexNameFromColumnList(c.master, u"d", masterColumns, key.ColumnCount(),
                                                     nullptr, &key, sources, u" at 3");
        }
        catch (const EqmInternalSQLException& e)
        {
            // Success and refusal end up in the same string, so one check serves both kinds of
            // case.
            result = e.Message();
        }
        EXPECT_NE(result.find(c.result), std::u16string::npos) << Utf16ToUtf8(result);
    }
}

} // namespace
} // namespace qm::sqltest
