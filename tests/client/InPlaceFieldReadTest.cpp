// Reading fields of a browsed table dataset: fixed-size values are taken from the record where they
// are (see TDataSet::InPlaceFieldBytes), and must give what the dataset's own field data gives, nulls
// included, for every field of a record wide enough to need a second byte of null flags. Outside
// browsing (editing, inserting, another row of a window) and after the dataset is opened on
// another layout, reads must follow that record and that layout.

#include "FakeTable.h"

#include "client/dataset/DataSource.h"
#include "client/qmdbTable.h"
#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test
{
namespace
{

// How a column's value is written and read back, as a double.
enum class TAccess
{
    Integer,
    LargeInt,
    Float,
    DateTime,
    Boolean,
    Currency
};

struct TColumn
{
    const char16_t* Name;
    TFieldType Type;
    TAccess Access;
};

// Eleven fields: the null flags take two bytes.
constexpr std::array<TColumn, 11> cColumns{{{u"ID", ftInteger, TAccess::Integer},
                                            {u"S16", ftSmallint, TAccess::Integer},
                                            {u"W16", ftWord, TAccess::Integer},
                                            {u"I64", ftLargeint, TAccess::LargeInt},
                                            {u"F", ftFloat, TAccess::Float},
                                            {u"D", ftDate, TAccess::DateTime},
                                            {u"T", ftTime, TAccess::DateTime},
                                            {u"DT", ftDateTime, TAccess::DateTime},
                                            {u"B", ftBoolean, TAccess::Boolean},
                                            {u"C", ftCurrency, TAccess::Currency},
                                            {u"N", ftInteger, TAccess::Integer}}};

using TRow = std::array<std::optional<double>, cColumns.size()>;

void Write(TField& aField, TAccess aAccess, double aValue)
{
    switch (aAccess)
    {
    case TAccess::Integer:
        aField.SetAsInteger(int32_t(aValue));
        break;
    case TAccess::LargeInt:
        aField.SetAsLargeInt(int64_t(aValue));
        break;
    case TAccess::Float:
        aField.SetAsFloat(aValue);
        break;
    case TAccess::DateTime:
        aField.SetAsDateTime(aValue);
        break;
    case TAccess::Boolean:
        aField.SetAsBoolean(aValue != 0);
        break;
    case TAccess::Currency:
        aField.SetAsCurrency(int64_t(aValue));
        break;
    }
}

double Read(const TField& aField, TAccess aAccess)
{
    switch (aAccess)
    {
    case TAccess::Integer:
        return aField.AsInteger();
    case TAccess::LargeInt:
        return double(aField.AsLargeInt());
    case TAccess::Float:
        return aField.AsFloat();
    case TAccess::DateTime:
        return aField.AsDateTime();
    case TAccess::Boolean:
        return aField.AsBoolean() ? 1 : 0;
    case TAccess::Currency:
        return double(aField.AsCurrency());
    }
    return 0;
}

class InPlaceFieldReadTest : public FakeTableTest
{
  protected:
    // A table of all columns under aName, with a unique index on ID, holding aRows.
    void CreateWide(const std::u16string& aName, const std::vector<TRow>& aRows)
    {
        TOwned<TqmTable> table = MakeTable();
        table->SetTableName(aName);
        TFieldDefs& defs = table->FieldDefs();
        for (const TColumn& column : cColumns)
            defs.Add(column.Name, column.Type, 0, std::u16string_view(column.Name) == u"ID");
        table->IndexDefs().Add(u"byId", u"ID", {ixPrimary, ixUnique});
        table->CreateTable();
        table->Open();
        for (const TRow& row : aRows)
        {
            table->Append();
            for (size_t i = 0; i < cColumns.size(); ++i)
                if (row[i]) Write(*table->FieldByName(cColumns[i].Name), cColumns[i].Access, *row[i]);
            table->Post();
        }
    }
    TOwned<TqmTable> OpenWide(const std::u16string& aName)
    {
        TOwned<TqmTable> table = MakeTable();
        table->SetTableName(aName);
        table->SetIndexName(u"byId");
        table->Open();
        return table;
    }
    // Every column of the active record against aRow, and each field's bytes against the dataset's
    // own field data.
    static void ExpectRow(TqmTable& aTable, const TRow& aRow)
    {
        for (size_t i = 0; i < cColumns.size(); ++i)
        {
            const TColumn& column = cColumns[i];
            SCOPED_TRACE(Utf16ToUtf8(column.Name));
            TField* field = aTable.FieldByName(column.Name);
            EXPECT_EQ(field->IsNull(), !aRow[i]);
            if (aRow[i])
            {
                EXPECT_EQ(Read(*field, column.Access), *aRow[i]);
            }
            std::array<uint8_t, 16> inPlace{}, mapped{};
            EXPECT_EQ(field->GetData(inPlace.data()), aTable.GetFieldData(field, mapped.data()));
            EXPECT_EQ(inPlace, mapped);
        }
    }
};

// Null in each column in turn, extreme and ordinary values in the others.
const std::vector<TRow> cRows = {
    {1, -32768, 65535, -9007199254740991.0, -1.5, 45214, 0.25, 45214.75, 1, -123456789, 2147483647},
    {2, 32767, 0, 9007199254740991.0, 3.0e300, 1, 0.125, 2.5, 0, 922337203685, -2147483647 - 1},
    {3, std::nullopt, 7, 5, 0.0, std::nullopt, 0.5, 100.125, std::nullopt, 0, std::nullopt},
    {4, 0, std::nullopt, std::nullopt, std::nullopt, 36526, std::nullopt, std::nullopt, 1, std::nullopt, 8},
    {5, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
     std::nullopt, std::nullopt, std::nullopt},
    {6, -1, 1, -1, -0.125, 2, 0.75, 3.5, 0, 1, -1},
};

TEST_F(InPlaceFieldReadTest, BrowsedValuesAndNullsAreWhatTheDatasetsFieldDataGives)
{
    CreateWide(u"wide", cRows);
    TOwned<TqmTable> table = OpenWide(u"wide");
    size_t row = 0;
    for (table->First(); !table->Eof(); table->Next(), ++row)
    {
        ASSERT_LT(row, cRows.size());
        SCOPED_TRACE("row " + std::to_string(row + 1));
        ExpectRow(*table, cRows[row]);
    }
    EXPECT_EQ(row, cRows.size());
    // Backwards, over the same buffers in the other order.
    for (table->Last(); !table->Bof(); table->Prior())
    {
        ASSERT_GT(row, 0u);
        --row;
        SCOPED_TRACE("back to row " + std::to_string(row + 1));
        ExpectRow(*table, cRows[row]);
    }
}

TEST_F(InPlaceFieldReadTest, ReadsOutsideBrowsingFollowTheirOwnRecord)
{
    CreateWide(u"wide", cRows);
    TOwned<TqmTable> table = OpenWide(u"wide");
    TField* n = table->FieldByName(u"N");
    TField* s16 = table->FieldByName(u"S16");

    // Editing: the new value, the old one beside it, the old one again after a cancel.
    table->First();
    table->Edit();
    n->SetAsInteger(99);
    s16->Clear();
    EXPECT_EQ(n->AsInteger(), 99);
    EXPECT_TRUE(s16->IsNull());
    EXPECT_EQ(n->OldValue().AsInteger(), 2147483647);
    table->Cancel();
    ExpectRow(*table, cRows[0]);

    // Inserting: an empty record until a value is set.
    table->Append();
    EXPECT_TRUE(n->IsNull());
    EXPECT_EQ(n->AsInteger(), 0);
    n->SetAsInteger(-5);
    EXPECT_EQ(n->AsInteger(), -5);
    table->Cancel();

    // A window of three rows: a control reads each row it shows.
    TOwned<TDataSource> source(qmNew<TDataSource>(nullptr));
    TDataLink grid;
    grid.SetBufferCount(3);
    grid.SetDataSource(source.get());
    source->SetDataSet(table.get());
    table->First();
    table->MoveBy(2);
    for (int shown = 0; shown < 3; ++shown)
    {
        grid.SetActiveRecord(shown);
        SCOPED_TRACE("window row " + std::to_string(shown));
        ExpectRow(*table, cRows[size_t(shown)]);
    }
    grid.SetActiveRecord(2);
    source->SetDataSet(nullptr);
}

TEST_F(InPlaceFieldReadTest, AnEmptyTableAndAnotherLayoutAreReadAsTheyAre)
{
    CreateWide(u"wide", {});
    TOwned<TqmTable> table = OpenWide(u"wide");
    table->First();
    EXPECT_TRUE(table->Eof());
    EXPECT_TRUE(table->FieldByName(u"I64")->IsNull());
    EXPECT_EQ(table->FieldByName(u"N")->AsInteger(), 0);
    table->Close();

    // The same component on a table whose fields lie elsewhere in the record.
    {
        TOwned<TqmTable> narrow = MakeTable();
        narrow->SetTableName(u"narrow");
        narrow->FieldDefs().Add(u"PAD", ftLargeint);
        narrow->FieldDefs().Add(u"N", ftInteger);
        narrow->FieldDefs().Add(u"ID", ftInteger, 0, true);
        narrow->IndexDefs().Add(u"byId", u"ID", {ixPrimary, ixUnique});
        narrow->CreateTable();
        narrow->Open();
        narrow->Append();
        narrow->FieldByName(u"ID")->SetAsInteger(1);
        narrow->FieldByName(u"N")->SetAsInteger(42);
        narrow->Post();
    }
    table->SetTableName(u"narrow");
    table->Open();
    table->First();
    EXPECT_EQ(table->FieldByName(u"ID")->AsInteger(), 1);
    EXPECT_EQ(table->FieldByName(u"N")->AsInteger(), 42);
    EXPECT_TRUE(table->FieldByName(u"PAD")->IsNull());
}

} // namespace
} // namespace qm::test
