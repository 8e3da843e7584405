#pragma once
// A table dataset over the small engine of FakeEngine.h: the table "qzrecord" with an id, a keyword, a
// memo, a wide memo, an image and a 64-bit number.

#include "FakeEngine.h"

#include "client/qmdbTable.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm::test
{

class FakeTableTest : public FakeEngineTest
{
  protected:
    // A table "qzrecord" made through a table component: an id, a name, a memo, a wide memo, an image
    // and a 64-bit number, with a unique index on the id and a case-insensitive one on the name.
    TOwned<TqmTable> MakeTable(TqmDatabase* aDatabase = nullptr)
    {
        TOwned<TqmTable> table(qmNew<TqmTable>(nullptr));
        table->SetName(u"tblAnsRecord");
        table->SetDatabase(aDatabase ? aDatabase : fDatabase.get());
        table->SetTableName(u"qzrecord");
        return table;
    }
    void CreateTable()
    {
        TOwned<TqmTable> table = MakeTable();
        TFieldDefs& defs = table->FieldDefs();
        defs.Add(u"ID", ftInteger, 0, true);
        defs.Add(u"KEYWORD", ftString, 20);
        defs.Add(u"MEMO", ftMemo);
        defs.Add(u"WIDE", ftWideMemo);
        defs.Add(u"FIG", ftGraphic);
        defs.Add(u"BIG", ftLargeint);
        table->IndexDefs().Add(u"byId", u"ID", {ixPrimary, ixUnique});
        table->IndexDefs().Add(u"byKeyword", u"KEYWORD", {ixCaseInsensitive});
        table->CreateTable();
    }
    TFakeTable& Stored() { return *fEngine->Folder(u"/data/").Find(u"qzrecord"); }
    static void Append(TqmTable& aTable, int32_t aId, const std::u16string& aKeyword)
    {
        aTable.Append();
        aTable.FieldByName(u"ID")->SetAsInteger(aId);
        aTable.FieldByName(u"KEYWORD")->SetAsString(aKeyword);
        aTable.Post();
    }
    static std::vector<int32_t> Ids(TqmTable& aTable)
    {
        std::vector<int32_t> ids;
        for (aTable.First(); !aTable.Eof(); aTable.Next())
            ids.push_back(aTable.FieldByName(u"ID")->AsInteger());
        return ids;
    }
};

} // namespace qm::test
