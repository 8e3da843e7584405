// Schema changes through the table proxy's restructure operations on a table of 10,000 rows with
// Japanese text, and table copies by CloneTable and SELECT ... INTO; effects are read back through SQL.

#include "SqlTableCreationTestSupport.h"

#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdValidationDescriptors.h"

namespace qm::sqltest
{
namespace
{

class RestructureTest : public TableCreationFixture
{
  protected:
    static constexpr int32_t cRows = 10000;

    // "big": id (primary key), name (Japanese, up to 8 characters), qty = id * 5, note.
    void FillBig()
    {
        auto defs = Columns({{u"id", qmtInt32},
                             {u"name", qmtWideString, 20},
                             {u"qty", qmtInt32},
                             {u"note", qmtWideString, 10}});
        fProxy->CreateTable(nullptr, u"big", defs.get(), std::vector<int32_t>{2, 1, 0, 0, 0, -1}, qmbs4k, 4,
                            1, u"", u"", u"", u"", {}, 0, 0, u"", nullptr, nullptr, tsPersistent, false,
                            false, false, false, false);
        TTableHold big = Open(u"big");
        static const char16_t* const names[] = {u"さくら", u"あおい", u"カエデ", u"ひなた", u"つばさ"};
        fProxy->StartTransaction(false, false, false);
        big->BeginBatchPostMode();
        for (int32_t i = 0; i < cRows; ++i)
        {
            big->Insert();
            big->FieldByName(u"id")->SetValue(Variant(i), false, false);
            big->FieldByName(u"name")->SetValue(Variant(names[i % 5] + IntToStr(i)), false, false);
            big->FieldByName(u"qty")->SetValue(Variant(i * 5), false, false);
            big->FieldByName(u"note")->SetValue(Variant(u"メモ" + IntToStr(i % 10)), false, false);
            big->Post(false);
        }
        big->EndBatchPostMode(false);
        fProxy->Commit();
    }
    std::u16string Query(const std::u16string& aText) { return QueryRows(fDatabase, aText); }
    std::u16string Count() { return Query(u"SELECT COUNT(*) FROM big"); }
    TTableHold Big() { return Open(u"big"); }
};

TEST_F(RestructureTest, EveryOperationConvertsOrRefusesTheWholeTable)
{
    FillBig();
    EXPECT_EQ(Count(), u"10000");

    // A field added with a default: old rows keep their values, new ones get the default.
    {
        TTableHold big = Big();
        EXPECT_EQ(big->AddField(u"extra", qmtInt32, 0, 0, 1, 1, u"added", 0, 0, dtLiteral,
                                Variant(int32_t(7)), false, false, false, false, false, false),
                  0u);
        EXPECT_EQ(big->Cursor(), nullptr) << "the proxy is closed";
    }
    EXPECT_EQ(Exec(u"INSERT INTO big (id) VALUES (20000)").Code, 0u);
    EXPECT_EQ(Query(u"SELECT extra FROM big WHERE id = 20000"), u"7");
    EXPECT_EQ(Query(u"SELECT name, qty, note FROM big WHERE id = 9999"), u"つばさ9999,49995,メモ9");
    EXPECT_EQ(Exec(u"DELETE FROM big WHERE id = 20000").Code, 0u);

    // Renamed: the values follow the new name.
    EXPECT_EQ(Big()->RenameField(u"note", u"memo2"), 0u);
    EXPECT_EQ(Query(u"SELECT memo2 FROM big WHERE id = 13"), u"メモ3");

    // A cast that would lose data is refused under dlaFail and changes nothing; best fit clips.
    EXPECT_NE(Big()->CastField(u"qty", qmtInt16, 0, 0, nullptr, false), 0u);
    EXPECT_EQ(Query(u"SELECT qty FROM big WHERE id = 9999"), u"49995");
    EXPECT_NE(Big()->CastField(u"name", qmtWideString, 0, 6, nullptr, false), 0u) << "Japanese text too long";
    EXPECT_EQ(Query(u"SELECT name FROM big WHERE id = 9999"), u"つばさ9999");
    EXPECT_EQ(Count(), u"10000");
    EXPECT_EQ(Big()->CastField(u"name", qmtWideString, 0, 6, nullptr, true), 0u);
    EXPECT_EQ(Query(u"SELECT name FROM big WHERE id = 9999"), u"つばさ999");
    EXPECT_EQ(Big()->CastField(u"qty", qmtInt64, 0, 0, nullptr, false), 0u) << "a widening cast";
    EXPECT_EQ(Query(u"SELECT qty FROM big WHERE id = 9999"), u"49995");

    // Defaults and the required flag; a change to the present state leaves the proxy open.
    {
        TTableHold big = Big();
        EXPECT_EQ(big->ClearDefaultValue(u"qty"), 0u);
        EXPECT_EQ(big->AlterRequiredConstraint(u"qty", false), 0u);
        TStringList none;
        big->EnsureRequired(none);
        EXPECT_NE(big->Cursor(), nullptr) << "nothing to change";
        EXPECT_EQ(big->SetDefaultValue(u"qty", Variant(int32_t(42))), 0u);
    }
    EXPECT_EQ(Exec(u"INSERT INTO big (id) VALUES (20001)").Code, 0u);
    EXPECT_EQ(Query(u"SELECT qty, extra FROM big WHERE id = 20001"), u"42,7");
    EXPECT_EQ(Big()->AlterRequiredConstraint(u"memo2", true), 9732u) << "row 20001 has no memo2";
    EXPECT_EQ(Query(u"SELECT COUNT(*) FROM big WHERE memo2 IS NULL"), u"1");
    EXPECT_EQ(Exec(u"UPDATE big SET memo2 = 'x' WHERE id = 20001").Code, 0u);
    EXPECT_EQ(Big()->AlterRequiredConstraint(u"memo2", true), 0u);
    EXPECT_NE(Exec(u"INSERT INTO big (id) VALUES (20002)").Code, 0u) << "memo2 is required now";
    EXPECT_EQ(Big()->SetDefaultSpecial(u"memo2", false, false, false, false, false, true), 0u);
    EXPECT_EQ(Exec(u"INSERT INTO big (id) VALUES (20002)").Code, 0u);
    EXPECT_EQ(Query(u"SELECT memo2 FROM big WHERE id = 20002"), u"tester") << "the current user";

    // CHECK constraints.
    Big()->AddCheckConstraint(u"chk", u"qty >= 0");
    const TRun negative = Exec(u"INSERT INTO big (id, qty) VALUES (30000, -1)");
    EXPECT_NE(negative.Message.find(u"CHECK CONSTRAINT \"qty >= 0\" failed"), std::u16string::npos);
    EXPECT_THROW(Big()->AddCheckConstraint(u"CHK", u"qty < 5"), EqmBaseException) << "name in use";
    {
        TTableHold big = Big();
        EXPECT_FALSE(big->DropCheckConstraintByName(u"nope"));
        EXPECT_NE(big->Cursor(), nullptr);
        EXPECT_TRUE(big->DropCheckConstraintByName(u"chk"));
    }
    EXPECT_EQ(Exec(u"INSERT INTO big (id, qty) VALUES (30000, -1)").Code, 0u);

    // Descriptions and the default index.
    EXPECT_EQ(Big()->SetColumnDescription(u"qty", u"数量"), 0u);
    EXPECT_EQ(Big()->SetDescription(u"大きな表"), 0u);
    {
        TTableHold big = Big();
        TqmDataDictionary* dict = big->Cursor()->_Dictionary();
        EXPECT_EQ(dict->FieldsDescriptor()->FieldDescriptor(2)->Desc(), u"数量");
        EXPECT_EQ(dict->FilesDescriptor()->FileDescriptor(0)->Desc(), u"大きな表");
        big->SetDefaultIndex(u"nope");
    }
    EXPECT_FALSE(Big()->HasDefaultIndex());
    Big()->SetDefaultIndex(u"$SQL$PRIMARYKEY$INDEX#0");
    EXPECT_TRUE(Big()->HasDefaultIndex());

    // A removed field is gone; unknown names are refused before anything changes.
    EXPECT_EQ(Big()->DeleteField(u"extra"), 0u);
    EXPECT_NE(Query(u"SELECT extra FROM big").find(u"error"), std::u16string::npos);
    for (auto operation :
         std::vector<std::function<void(TqmSqlTableProxy&)>>{
             [](TqmSqlTableProxy& t) { t.DeleteField(u"nosuch"); },
             [](TqmSqlTableProxy& t) { t.RenameField(u"nosuch", u"x"); },
             [](TqmSqlTableProxy& t) { t.ClearDefaultValue(u"nosuch"); },
             [](TqmSqlTableProxy& t) { t.CastField(u"nosuch", qmtInt32, 0, 0, nullptr, false); }})
    {
        TTableHold big = Big();
        try
        {
            operation(*big);
            ADD_FAILURE() << "accepted";
        }
        catch (const EqmInternalSQLException& e)
        {
            EXPECT_NE(e.Message().find(u"Column nosuch not found in table"), std::u16string::npos);
        }
        EXPECT_NE(big->Cursor(), nullptr);
    }
    EXPECT_EQ(Query(u"SELECT COUNT(*) FROM big WHERE id < 10000"), u"10000");
}

// SELECT ... INTO and CloneTable copy a result into a new table; an existing table is refused and
// keeps its rows.
TEST_F(RestructureTest, SelectIntoAndCloneTable)
{
    FillBig();
    EXPECT_EQ(Query(u"SELECT id, name INTO copy FROM big WHERE id < 3"), u"0,さくら0;1,あおい1;2,カエデ2")
        << "the statement still answers its rows";
    EXPECT_EQ(Rows(u"id,name", u"copy"), u"0,さくら0;1,あおい1;2,カエデ2");
    {
        TTableHold copy = Open(u"copy");
        EXPECT_EQ(copy->GetIndexCount(), 1);
        EXPECT_EQ(copy->IndexName(0), u"Sequential Access Index");
    }
    const std::u16string again = Query(u"SELECT id INTO copy FROM big WHERE id > 9990");
    EXPECT_NE(again.find(u"error 13060"), std::u16string::npos) << Utf16ToUtf8(again);
    EXPECT_EQ(Rows(u"id", u"copy"), u"0;1;2") << "the existing table keeps its rows";
    EXPECT_NE(Query(u"SELECT id INTO big FROM copy").find(u"error 13060"), std::u16string::npos);
    EXPECT_EQ(Count(), u"10000");

    // Into a "#" table: it lives among the temporary tables of the statement's proxy.
    EXPECT_EQ(Query(u"SELECT id INTO #few FROM big WHERE id < 2; SELECT id FROM #few"), u"0;1");

    // The proxy operation: a thin copy into a temporary table has no index; a full copy keeps the keys;
    // new column names rename the first fields only.
    TTableHold big = Big();
    big->CloneTable(u"", u"#t", true, nullptr, true);
    {
        TTableHold t = Open(u"#t");
        EXPECT_EQ(t->GetIndexCount(), 0);
        EXPECT_EQ(t->GetRecordCount(), 10000u);
    }
    EXPECT_THROW(big->CloneTable(u"", u"#t", true, nullptr, true), EqmSqlProxyException);
    TStringList names;
    names.Add(u"ident");
    big->CloneTable(u"", u"shape", false, &names, false);
    EXPECT_NE(big->Cursor(), nullptr) << "the source stays open";
    TTableHold shape = Open(u"shape");
    EXPECT_EQ(shape->GetRecordCount(), 0u);
    EXPECT_NE(shape->FieldByName(u"ident"), nullptr);
    EXPECT_NE(shape->FieldByName(u"name"), nullptr);
    EXPECT_EQ(shape->DefaultIndex(), u"$SQL$PRIMARYKEY$INDEX#0");
}

} // namespace
} // namespace qm::sqltest
