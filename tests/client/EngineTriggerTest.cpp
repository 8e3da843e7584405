// Triggers through the query components over the in-process server and SQL engines: a BEFORE INSERT
// trigger sets a column the stored row shows, AFTER triggers write audit rows with the old and new
// values, a SIGNAL in a trigger undoes the row and its audit rows, triggers fire after the engine is
// started again, and a change through the table component fires nothing.

#include "StudySqlEngine.h"

#include "client/qmdbQuery.h"
#include "platform/WideStrings.h"
#include "sql/qmsqlEngine.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::test
{
namespace
{

class EngineTriggerTest : public StudySqlEngineTest
{
  protected:
    void SetUp() override
    {
        StudySqlEngineTest::SetUp();
        for (const char16_t* text :
             {u"CREATE TABLE items (k INTEGER, v INTEGER, note VARCHAR(20))",
              u"CREATE TABLE log (n AUTOINC, op VARCHAR(10), k INTEGER, oldv INTEGER, newv INTEGER)",
              u"CREATE TRIGGER stamp BEFORE INSERT ON items SET NEW.note = 'seen ' || CAST(NEW.k AS "
              u"VARCHAR(5))",
              u"CREATE TRIGGER audit AFTER INSERT, UPDATE, DELETE ON items BEGIN INSERT INTO log (op, k, "
              u"oldv, "
              u"newv) VALUES (CASE WHEN INSERTING THEN 'ins' WHEN UPDATING THEN 'upd' ELSE 'del' END, "
              u"COALESCE(NEW.k, OLD.k), OLD.v, NEW.v); IF NEW.v < 0 THEN SIGNAL 'negative'; END IF; END"})
            Exec(text);
    }
    void Exec(const std::u16string& aText)
    {
        TOwned<TqmQuery> query(qmNew<TqmQuery>(nullptr));
        query->SetName(u"qryExec");
        query->SetDatabase(fDatabase.get());
        query->SQL().SetText(aText);
        query->ExecSQL();
    }
    // Each row's fields joined by ",", rows by ";"; NULL as "null".
    std::u16string Rows(const std::u16string& aText, std::initializer_list<const char16_t*> aFields)
    {
        TOwned<TqmQuery> query(qmNew<TqmQuery>(nullptr));
        query->SetName(u"qryRows");
        query->SetDatabase(fDatabase.get());
        query->SQL().SetText(aText);
        query->Open();
        std::u16string rows;
        for (; !query->Eof(); query->Next())
        {
            if (!rows.empty()) rows += u";";
            bool first = true;
            for (const char16_t* field : aFields)
            {
                TField* f = query->FieldByName(field);
                rows += (first ? u"" : u",") + (f->IsNull() ? std::u16string(u"null") : f->AsString());
                first = false;
            }
        }
        return rows;
    }
    std::u16string Log()
    {
        return Rows(u"SELECT op, k, oldv, newv FROM log ORDER BY n", {u"op", u"k", u"oldv", u"newv"});
    }
};

TEST_F(EngineTriggerTest, TriggersStampAndAuditEveryChangedRow)
{
    Exec(u"INSERT INTO items (k, v) VALUES (1, 10), (2, 20)");
    Exec(u"UPDATE items SET v = v + 1 WHERE k = 2");
    Exec(u"DELETE FROM items WHERE k = 1");
    EXPECT_EQ(Utf16ToUtf8(Rows(u"SELECT k, v, note FROM items", {u"k", u"v", u"note"})), "2,21,seen 2");
    EXPECT_EQ(Utf16ToUtf8(Log()), "ins,1,null,10;ins,2,null,20;upd,2,20,21;del,1,10,null");
}

TEST_F(EngineTriggerTest, ASignalInATriggerUndoesTheRowAndItsAuditRows)
{
    EXPECT_ANY_THROW(Exec(u"INSERT INTO items (k, v) VALUES (1, 10), (2, -1)"));
    EXPECT_EQ(Rows(u"SELECT COUNT(*) AS c FROM items", {u"c"}), u"0");
    EXPECT_EQ(Log(), u"");
}

TEST_F(EngineTriggerTest, TriggersFireAfterARestart)
{
    RestartEngine();
    Exec(u"INSERT INTO items (k, v) VALUES (3, 30)");
    EXPECT_EQ(Utf16ToUtf8(Rows(u"SELECT note FROM items", {u"note"})), "seen 3");
    EXPECT_EQ(Utf16ToUtf8(Log()), "ins,3,null,30");
}

TEST_F(EngineTriggerTest, AChangeThroughTheTableComponentFiresNone)
{
    TOwned<TqmTable> items = Table(u"items", u"tblItems");
    items->Open();
    items->Append();
    items->FieldByName(u"k")->SetAsInteger(7);
    items->FieldByName(u"v")->SetAsInteger(70);
    items->Post();
    items->Close();
    EXPECT_EQ(Utf16ToUtf8(Rows(u"SELECT k, v, note FROM items", {u"k", u"v", u"note"})), "7,70,null");
    EXPECT_EQ(Log(), u"");
}

} // namespace
} // namespace qm::test
