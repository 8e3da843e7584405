// Schema statements against a model, over seeded random steps on several tables: CREATE TABLE with
// columns of several types, NOT NULL, defaults, a primary key and unique columns; CREATE and DROP INDEX;
// ALTER TABLE adding, dropping, recasting and renaming columns, setting and dropping defaults and NOT
// NULL, renaming the table; CREATE and DROP VIEW; DROP TABLE; rows inserted, updated and deleted alone
// or in transactions that commit or roll back (with schema statements in them refused, or committed
// around under AUTOCOMMITONDDL); and the engine closed and opened again on the same files. After every
// step each table's rows, each view's rows, and what #TABLES, #FIELDS, #INDEXES, #INDEXFIELDS and #VIEWS
// list are the model's; changes to what a view or an index names are refused with the referrer named.

#include "SqlDataDefTestSupport.h"
#include "SqlScriptTestSupport.h"

#include "storage/StorageTestSupport.h"

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>

namespace qm::sqltest
{
namespace
{

// Random statements are built from a copy of the model, and each builder also applies the
// statement's expected effect to that copy. The long test runs the text through the engine, takes
// the copy over as the model when the effect should last, and then compares the model with rows,
// views and catalogue tables. All choices come from one seeded generator, which the comparison
// draws from too, so an added or removed draw changes every later step of a seed. Names come from
// a counter that only grows. The second test runs fixed cases without the model.
enum TKind
{
    kSmall,
    kInt,
    kBig,
    kVarchar,
    kNVarchar,
    // Not a kind of column but the bound of the random draw: fRandom() % kKinds gives 0 to 4, so a
    // new kind must stand before it.
    kKinds
};

// A value as its text: an integer in canonical form or a lowercase word; nothing for NULL.
using TValue = std::optional<std::u16string>;

struct TColumn
{
    std::u16string Name;
    TKind Kind = kInt;
    int32_t Length = 0; // texts
    bool NotNull = false;
    bool Unique = false; // a UNIQUE constraint of the column
    TValue Default;
};

// An index here covers one column and holds it by name, so renaming the column has to change this
// name too.
struct TIndex
{
    std::u16string Name;
    std::u16string Column;
    bool Unique = false;
};

// Each row's vector runs parallel to Columns: values[c] belongs to Columns[c]. Adding or dropping
// a column must therefore change every row at the same position. The map keeps rows in key order,
// which is the order of the ORDER BY k queries they are compared with.
struct TTable
{
    std::vector<TColumn> Columns; // after the key "k"
    std::map<int32_t, std::vector<TValue>> Rows;
    std::vector<TIndex> Indexes;

    // Gives the position in Columns, which does not count the key, or -1 when no column has the
    // name.
    int Find(const std::u16string& aName) const
    {
        for (size_t i = 0; i < Columns.size(); ++i)
            if (Columns[i].Name == aName) return int(i);
        return -1;
    }
};

// Table and column are held by name and are not updated by renames. That is how the model shows a
// view left behind by RENAME with IGNORE: the names no longer lead anywhere.
struct TView
{
    std::u16string Table;
    std::u16string Column;
};

struct TModel
{
    std::map<std::u16string, TTable> Tables;
    std::map<std::u16string, TView> Views;

    // The view that names the table (and the column, when given), or empty.
    std::u16string ViewOn(const std::u16string& aTable, const std::u16string& aColumn = u"") const
    {
        // When several views match, the first in the map's text order is given, so v10 comes
        // before v9. The refusal expected for dropping a column quotes this name.
        for (const auto& [name, view] : Views)
            if (view.Table == aTable && (aColumn.empty() || view.Column == aColumn)) return name;
        return u"";
    }
    // False once the table or the column has gone under its old name. Check then expects a query
    // on the view to fail instead of comparing rows.
    bool Works(const TView& aView) const
    {
        auto it = Tables.find(aView.Table);
        return it != Tables.end() && it->second.Find(aView.Column) >= 0;
    }
};

// The length goes into the text types only; for the integer kinds it is ignored, though
// RandomColumn draws one for them as well.
std::u16string TypeText(TKind aKind, int32_t aLength)
{
    switch (aKind)
    {
    case kSmall:
        return u"SMALLINT";
    case kInt:
        return u"INTEGER";
    case kBig:
        return u"BIGINT";
    case kVarchar:
        return u"VARCHAR(" + Number(aLength) + u")";
    default:
        return u"NVARCHAR(" + Number(aLength) + u")";
    }
}

// The SQL type name and the units #FIELDS gives.
std::u16string MetaType(const TColumn& aColumn)
{
    switch (aColumn.Kind)
    {
    case kSmall:
        return u"SMALLINT,5";
    case kInt:
        return u"INTEGER,10";
    case kBig:
        return u"BIGINT,20";
    case kVarchar:
        return u"CHARACTER VARYING," + Number(aColumn.Length);
    default:
        return u"NATIONAL CHARACTER VARYING," + Number(aColumn.Length);
    }
}

bool IsText(TKind aKind)
{
    return aKind == kVarchar || aKind == kNVarchar;
}

// Whether a value can be held by a column of the kind (texts counted in characters).
bool Fits(const TValue& aValue, TKind aKind, int32_t aLength)
{
    // NULL fits every kind; whether a column may hold it is decided by NotNull elsewhere.
    if (!aValue) return true;
    int64_t number = 0;
    switch (aKind)
    {
    case kSmall:
        // The helper has to come first, as it fills number, which the range tests read. "40000"
        // fails here and passes as INTEGER; a word fails at the helper.
        return IsCanonicalInteger(*aValue, number) && number >= -32768 && number <= 32767;
    case kInt:
        return IsCanonicalInteger(*aValue, number) && number >= INT32_MIN && number <= INT32_MAX;
    case kBig:
        return IsCanonicalInteger(*aValue, number);
    default:
        // An integer's text counts by its characters, sign included: "-12" needs a length of 3.
        return int32_t(aValue->size()) <= aLength;
    }
}

// Quotes are put around a text without escaping, so values must not hold a quote themselves.
std::u16string Literal(const TValue& aValue, TKind aKind)
{
    if (!aValue) return u"NULL";
    return IsText(aKind) ? u"'" + *aValue + u"'" : *aValue;
}

// #FIELDS renders a text default quoted and a number as it is.
std::u16string MetaDefault(const TColumn& aColumn)
{
    if (!aColumn.Default) return u"null";
    return Literal(aColumn.Default, aColumn.Kind);
}

// The catalogue queries ask for no order, so both sides are sorted before they are compared. This
// form takes the engine's answer, the other one the model's list; both join with a newline so that
// equal sets give equal strings.
std::u16string Sorted(const std::u16string& aRows)
{
    std::vector<std::u16string> rows = SplitRows(aRows);
    std::sort(rows.begin(), rows.end());
    std::u16string all;
    for (const std::u16string& row : rows)
        all += (all.empty() ? u"" : u"\n") + row;
    return all;
}

std::u16string Sorted(std::vector<std::u16string> aRows)
{
    std::sort(aRows.begin(), aRows.end());
    std::u16string all;
    for (const std::u16string& row : aRows)
        all += (all.empty() ? u"" : u"\n") + row;
    return all;
}

// Expected where a unique index is made, or a unique column added, over rows that repeat a value.
// Refused row changes leave their code open.
constexpr uint32_t cKeyViolation = 9729;

// An empty part is found in any text, so a statement with no Refusal set accepts whatever message
// the engine gives.
bool Has(const std::u16string& aText, const std::u16string& aPart)
{
    return aText.find(aPart) != std::u16string::npos;
}

// One statement made against a copy of the model: its text, whether it must succeed, and a part the
// refusal's message must hold.
struct TStatement
{
    std::u16string Text;
    bool Succeeds = true;
    std::u16string Refusal;
    bool IsSchema = false;
    uint32_t Code = 0; // of the refusal, when known
};

class SchemaModelTest : public ScriptFixture
{
  protected:
    // Draws again until Fits takes the value, so a SMALLINT column passes over words and numbers
    // out of range. With aMayBeNull false the result is never NULL, which the callers that make
    // defaults rely on.
    TValue RandomValue(const TColumn& aColumn, bool aMayBeNull = true)
    {
        if (aMayBeNull && !aColumn.NotNull && fRandom() % 6 == 0) return std::nullopt;
        for (;;)
        {
            TValue value = RandomIntegerOrWord(fRandom, 6);
            if (Fits(value, aColumn.Kind, aColumn.Length)) return value;
        }
    }
    // aEmpty says that the table has no rows. Only then may a column be NOT NULL without a
    // default, since existing rows would have nothing to put in it.
    TColumn RandomColumn(bool aEmpty)
    {
        TColumn column;
        column.Name = u"c" + Number(fNames++);
        column.Kind = TKind(fRandom() % kKinds);
        column.Length = int32_t(1 + fRandom() % 12);
        // Kind and Length must be set by now, because RandomValue fits the default to them.
        if (fRandom() % 3 == 0) column.Default = RandomValue(column, false);
        column.NotNull = fRandom() % 4 == 0 && (column.Default || aEmpty);
        column.Unique = fRandom() % 5 == 0;
        return column;
    }
    // Used for CREATE TABLE and for ALTER TABLE ADD alike, so both declare a column in the same
    // way.
    static std::u16string ColumnText(const TColumn& aColumn)
    {
        std::u16string text = aColumn.Name + u" " + TypeText(aColumn.Kind, aColumn.Length);
        if (aColumn.Default) text += u" DEFAULT " + Literal(aColumn.Default, aColumn.Kind);
        if (aColumn.NotNull) text += u" NOT NULL";
        if (aColumn.Unique) text += u" UNIQUE";
        return text;
    }
    // Whether the column must hold distinct values.
    static bool Distinct(const TTable& aTable, size_t aColumn)
    {
        // A UNIQUE constraint and a unique index bind the rows alike, and either one is enough.
        if (aTable.Columns[aColumn].Unique) return true;
        for (const TIndex& index : aTable.Indexes)
            if (index.Unique && index.Column == aTable.Columns[aColumn].Name) return true;
        return false;
    }
    // Whether the row aKey may hold aValues as far as the unique columns go.
    static bool KeepsUnique(const TTable& aTable, int32_t aKey, const std::vector<TValue>& aValues)
    {
        for (size_t c = 0; c < aTable.Columns.size(); ++c)
        {
            // NULLs are passed over, so any number of rows may hold NULL in a unique column.
            if (!Distinct(aTable, c) || !aValues[c]) continue;
            // The row's own key is left out, so an update that writes the value already there does
            // not collide with itself. Comparing texts is enough for integers because they are in
            // canonical form.
            for (const auto& [key, values] : aTable.Rows)
                if (key != aKey && values[c] == aValues[c]) return false;
        }
        return true;
    }
    template <class T> std::u16string Pick(const std::map<std::u16string, T>& aMap)
    {
        // The map must not be empty, or the remainder would divide by zero. The name is returned
        // as a copy, so it stays good after the caller erases the entry.
        auto it = aMap.begin();
        std::advance(it, fRandom() % aMap.size());
        return it->first;
    }

    // Row statements.
    TStatement RandomRowChange(TModel& aModel)
    {
        // Needs at least one table in the model, as Pick does.
        const std::u16string name = Pick(aModel.Tables);
        TTable& table = aModel.Tables[name];
        const uint32_t kind = fRandom() % 5;
        TStatement statement;
        // Of the five draws, 0 and 1 insert, 2 and 3 update, 4 deletes. A table with no rows gets
        // an insert whatever was drawn, and an update of a table that has only its key becomes a
        // delete.
        if (kind < 2 || table.Rows.empty())
        {
            // Seven times in eight the key moves up to the next free one: with 7 and 8 taken, a
            // draw of 7 becomes 9. Otherwise the draw stays, and a taken key makes ok false.
            int32_t key = int32_t(fRandom() % 100);
            // Now and then a key that is taken.
            if (fRandom() % 8 != 0)
                while (table.Rows.count(key))
                    ++key;
            std::vector<TValue> values;
            std::u16string names = u"k", literals = Number(key);
            bool ok = !table.Rows.count(key);
            for (const TColumn& column : table.Columns)
            {
                if (fRandom() % 4 == 0)
                {
                    // Left out: the default, or NULL, which a NOT NULL column refuses.
                    values.push_back(column.Default);
                    ok = ok && (column.Default || !column.NotNull);
                    continue;
                }
                // RandomValue gives no NULL for a NOT NULL column, so a NULL that must be refused
                // comes only from a column left out.
                values.push_back(RandomValue(column));
                names += u", " + column.Name;
                literals += u", " + Literal(values.back(), column.Kind);
            }
            // Checked once the row is complete, since a default taken by a left-out column can
            // repeat a value as well.
            ok = ok && KeepsUnique(table, key, values);
            statement.Text = u"INSERT INTO " + name + u" (" + names + u") VALUES (" + literals + u")";
            statement.Succeeds = ok;
            if (ok) table.Rows[key] = values;
            return statement;
        }
        auto it = table.Rows.begin();
        std::advance(it, fRandom() % table.Rows.size());
        if (kind < 4 && !table.Columns.empty())
        {
            const size_t c = fRandom() % table.Columns.size();
            const TColumn& column = table.Columns[c];
            // Works on a copy of the row, so a refused update leaves the model's row alone.
            std::vector<TValue> values = it->second;
            // NULL into a NOT NULL column now and then.
            values[c] = fRandom() % 10 == 0 ? std::nullopt : RandomValue(column);
            statement.Text = u"UPDATE " + name + u" SET " + column.Name + u" = " +
                             Literal(values[c], column.Kind) + u" WHERE k = " + Number(it->first);
            statement.Succeeds = (values[c] || !column.NotNull) && KeepsUnique(table, it->first, values);
            if (statement.Succeeds) it->second = values;
            return statement;
        }
        // The text is built before the erase, which makes the iterator invalid.
        statement.Text = u"DELETE FROM " + name + u" WHERE k = " + Number(it->first);
        table.Rows.erase(it);
        return statement;
    }

    // Schema statements.
    TStatement RandomSchemaChange(TModel& aModel)
    {
        TStatement statement;
        statement.IsSchema = true;
        // One draw chooses the statement by the ranges tested below. A range whose condition fails
        // falls through to the next: with four tables an op under 10 drops a table, and with no
        // views an op of 28 to 32 goes on to the indexes.
        const uint32_t op = fRandom() % 100;
        if (aModel.Tables.empty() || (op < 10 && aModel.Tables.size() < 4))
        {
            // The number is used up even if the statement is refused or rolled back, so a later
            // name cannot meet one that was tried before.
            const std::u16string name = u"t" + Number(fNames++);
            TTable table;
            statement.Text = u"CREATE TABLE " + name + u" (k INTEGER PRIMARY KEY";
            for (uint32_t i = 0, n = fRandom() % 4; i < n; ++i)
            {
                // The table is new and has no rows, so NOT NULL without a default is allowed here.
                table.Columns.push_back(RandomColumn(true));
                statement.Text += u", " + ColumnText(table.Columns.back());
            }
            statement.Text += u")";
            aModel.Tables[name] = table;
            return statement;
        }
        const std::u16string name = Pick(aModel.Tables);
        TTable& table = aModel.Tables[name];
        if (op < 16)
        {
            statement.Text = u"DROP TABLE " + name;
            // Only views stand in the way of a drop; the table's indexes and rows go with it.
            if (const std::u16string view = aModel.ViewOn(name); !view.empty())
            {
                statement.Succeeds = false;
                statement.Refusal =
                    u"The table \"" + name + u"\" cannot be dropped. It is referred to from the view";
                return statement;
            }
            aModel.Tables.erase(name);
            return statement;
        }
        if (op < 20)
        {
            // RESTRICT is refused while a view names the table; IGNORE leaves the view without it.
            const bool restrict = fRandom() % 2 == 0;
            const std::u16string to = u"t" + Number(fNames++);
            statement.Text =
                u"ALTER TABLE " + name + u" RENAME TO " + to + (restrict ? u" RESTRICT" : u" IGNORE");
            if (restrict && !aModel.ViewOn(name).empty())
            {
                statement.Succeeds = false;
                statement.Refusal =
                    u"The table \"" + name + u"\" cannot be renamed. It is referred to from the view";
                return statement;
            }
            // table refers into the map, so it is copied before the entry is erased. Views are
            // left as they are: those that name the old table stop working.
            TTable moved = table;
            aModel.Tables.erase(name);
            aModel.Tables[to] = moved;
            return statement;
        }
        if (op < 28)
        {
            // A view of the key and one column.
            if (table.Columns.empty()) return AddColumn(name, table);
            const std::u16string view = u"v" + Number(fNames++);
            const TColumn& column = table.Columns[fRandom() % table.Columns.size()];
            statement.Text = u"CREATE VIEW " + view + u" AS SELECT k, " + column.Name + u" FROM " + name;
            // The view keeps the names of this moment, and later renames are not carried into it.
            aModel.Views[view] = {name, column.Name};
            return statement;
        }
        if (op < 33 && !aModel.Views.empty())
        {
            const std::u16string view = Pick(aModel.Views);
            statement.Text = u"DROP VIEW " + view;
            aModel.Views.erase(view);
            return statement;
        }
        if (op < 45)
        {
            // An index made or dropped.
            if (!table.Indexes.empty() && fRandom() % 2 == 0)
            {
                const size_t i = fRandom() % table.Indexes.size();
                statement.Text = u"DROP INDEX " + name + u"." + table.Indexes[i].Name;
                table.Indexes.erase(table.Indexes.begin() + long(i));
                return statement;
            }
            // A table with only its key has no column to index, so it gets one instead.
            if (table.Columns.empty()) return AddColumn(name, table);
            const size_t c = fRandom() % table.Columns.size();
            TIndex index{u"i" + Number(fNames++), table.Columns[c].Name, false};
            index.Unique = fRandom() % 2 == 0;
            statement.Text = std::u16string(u"CREATE ") + (index.Unique ? u"UNIQUE " : u"") + u"INDEX " +
                             index.Name + u" ON " + name + u" (" + index.Column + u")";
            // The index goes in before the check because KeepsAllUnique finds the unique columns
            // through table.Indexes. With two rows holding 5 the check fails, and the index is
            // taken out again. A plain index always succeeds.
            table.Indexes.push_back(index);
            if (index.Unique) statement.Succeeds = KeepsAllUnique(table);
            if (!statement.Succeeds) table.Indexes.pop_back(), statement.Code = cKeyViolation;
            return statement;
        }
        if (op < 55 || table.Columns.empty()) return AddColumn(name, table);
        const size_t c = fRandom() % table.Columns.size();
        TColumn& column = table.Columns[c];
        const std::u16string view = aModel.ViewOn(name, column.Name);
        // Only whether this is empty matters below, so it does not matter which of several indexes
        // it ends up with. A UNIQUE constraint counts as an index too, and the text set for it is
        // just a marker.
        std::u16string index;
        for (const TIndex& i : table.Indexes)
            if (i.Column == column.Name) index = i.Name;
        if (column.Unique) index = u"$SQL$";
        const std::u16string qualified = u"\"" + name + u"." + column.Name + u"\"";
        if (op < 63)
        {
            // Refused while a view or an index names the column.
            statement.Text = u"ALTER TABLE " + name + u" DROP " + column.Name;
            // The view is tested before the index, so a column that both name must be refused on
            // account of the view. That message gives the column with its table, the index one
            // without.
            if (!view.empty())
            {
                statement.Succeeds = false;
                statement.Refusal = u"The column " + qualified +
                                    u" cannot be dropped. It is referred to from the view \"" + view + u"\"";
                return statement;
            }
            if (!index.empty())
            {
                statement.Succeeds = false;
                statement.Refusal = u"The column \"" + column.Name +
                                    u"\" cannot be dropped. It is referred to from the index";
                return statement;
            }
            // The column and its value in every row are taken out together, or the later values
            // would stand under the wrong columns.
            table.Columns.erase(table.Columns.begin() + long(c));
            for (auto& [key, values] : table.Rows)
                values.erase(values.begin() + long(c));
            return statement;
        }
        // RESTRICT refuses a recast or a rename while a view or an index names the column; IGNORE
        // goes ahead.
        const bool restrict = fRandom() % 2 == 0;
        const std::u16string qualifier = restrict ? u" RESTRICT" : u" IGNORE";
        if (op < 72)
        {
            // Another type: refused while a value or the default does not fit it.
            const TKind kind = TKind(fRandom() % kKinds);
            const int32_t length = int32_t(1 + fRandom() % 12);
            statement.Text = u"ALTER TABLE " + name + u" ALTER " + column.Name + u" CAST AS " +
                             TypeText(kind, length) + qualifier;
            // The part looked for stops before the kind of referrer, so it holds for a view and an
            // index alike.
            if (restrict && (!view.empty() || !index.empty()))
            {
                statement.Succeeds = false;
                statement.Refusal = u"cannot be recast. It is referred to from the";
                return statement;
            }
            // The default and every row's value must fit: 300 cannot become VARCHAR(2), nor a word
            // an INTEGER. The texts stay the same through a recast, so values that were distinct
            // remain distinct and uniqueness needs no new check.
            statement.Succeeds = Fits(column.Default, kind, length);
            for (const auto& [key, values] : table.Rows)
                statement.Succeeds = statement.Succeeds && Fits(values[c], kind, length);
            if (statement.Succeeds) column.Kind = kind, column.Length = length;
            return statement;
        }
        if (op < 80)
        {
            const std::u16string to = u"c" + Number(fNames++);
            statement.Text =
                u"ALTER TABLE " + name + u" ALTER COLUMN " + column.Name + u" RENAME TO " + to + qualifier;
            if (restrict && (!view.empty() || !index.empty()))
            {
                statement.Succeeds = false;
                statement.Refusal = u"cannot be renamed. It is referred to from the";
                return statement;
            }
            // The indexes follow the rename, and must do so before column.Name changes, since the
            // loop compares with the old name. Views do not follow, so one that names this column
            // stops working.
            for (TIndex& i : table.Indexes)
                if (i.Column == column.Name) i.Column = to;
            column.Name = to;
            return statement;
        }
        if (op < 88)
        {
            if (fRandom() % 3 == 0)
            {
                // Chosen whether or not there is a default; dropping one that is not there is
                // expected to succeed.
                statement.Text = u"ALTER TABLE " + name + u" ALTER " + column.Name + u" DROP DEFAULT";
                column.Default.reset();
                return statement;
            }
            const TValue value = RandomValue(column, false);
            statement.Text = u"ALTER TABLE " + name + u" ALTER " + column.Name + u" SET DEFAULT " +
                             Literal(value, column.Kind);
            // Rows already there keep their values; the new default serves later inserts that
            // leave the column out.
            column.Default = value;
            return statement;
        }
        // The remaining draws turn NOT NULL over: dropped where it is set, added where it is not.
        if (column.NotNull)
        {
            statement.Text = u"ALTER TABLE " + name + u" ALTER " + column.Name + u" DROP CONSTRAINT NOT NULL";
            column.NotNull = false;
            return statement;
        }
        statement.Text = u"ALTER TABLE " + name + u" ALTER " + column.Name + u" ADD CONSTRAINT NOT NULL";
        // One NULL in any row is enough for the constraint to be refused.
        for (const auto& [key, values] : table.Rows)
            statement.Succeeds = statement.Succeeds && values[c].has_value();
        if (statement.Succeeds) column.NotNull = true;
        return statement;
    }
    // A new column; NOT NULL without a default only where there are no rows.
    TStatement AddColumn(const std::u16string& aName, TTable& aTable)
    {
        TColumn column = RandomColumn(aTable.Rows.empty());
        TStatement statement;
        statement.IsSchema = true;
        statement.Text = u"ALTER TABLE " + aName + u" ADD " + ColumnText(column);
        // The column and its values go into the model before the check and stay there on a
        // refusal, so the caller must then throw its copy away.
        aTable.Columns.push_back(column);
        for (auto& [key, values] : aTable.Rows)
            values.push_back(column.Default);
        // A unique column whose default several rows take is not added.
        statement.Succeeds = KeepsAllUnique(aTable);
        // With DEFAULT 7 UNIQUE and two rows, both would hold 7 and the statement is refused. With
        // one row, or with no default, it passes.
        if (!statement.Succeeds) statement.Code = cKeyViolation;
        return statement;
    }
    // Sets each row against all the others, for statements that bring in a new rule over existing
    // rows.
    static bool KeepsAllUnique(const TTable& aTable)
    {
        for (const auto& [key, values] : aTable.Rows)
            if (!KeepsUnique(aTable, key, values)) return false;
        return true;
    }

    // Everything the model holds against what the engine answers.
    void Check(const TModel& aModel, const std::string& aWhere)
    {
        // Table t is not the model's but is there in the database, so the list starts with it. The
        // queries on fields and indexes leave it out by name instead.
        std::vector<std::u16string> tables{u"t"}, fields, indexes, views;
        for (const auto& [name, table] : aModel.Tables)
        {
            tables.push_back(name);
            std::u16string expected;
            for (const auto& [key, values] : table.Rows)
            {
                // Written as the script answers rows: a semicolon between rows, a comma between
                // values, null for NULL.
                expected += (expected.empty() ? u"" : u";") + Number(key);
                for (const TValue& value : values)
                    expected += u"," + (value ? *value : u"null");
            }
            const TScriptResult rows = Script(u"SELECT * FROM " + name + u" ORDER BY k");
            ASSERT_EQ(rows.Code, 0u) << aWhere << Utf16ToUtf8(rows.Message);
            ASSERT_EQ(rows.Rows, expected) << aWhere << "rows of " << Utf16ToUtf8(name);
            // The key is field 0, so the model's column c is field c + 1.
            fields.push_back(name + u",0,k,INTEGER,10,true,null");
            for (size_t c = 0; c < table.Columns.size(); ++c)
            {
                const TColumn& column = table.Columns[c];
                fields.push_back(name + u"," + Number(int64_t(c + 1)) + u"," + column.Name + u"," +
                                 MetaType(column) + u"," + (column.NotNull ? u"true" : u"false") + u"," +
                                 MetaDefault(column));
                // The engine's own names for key indexes are not predicted. They stand here as
                // "unique" and "primary", and the listed rows are brought to the same form further
                // down.
                if (column.Unique)
                    indexes.push_back(name + u",unique," + column.Name + u",NO (NULLS IGNORED)");
            }
            indexes.push_back(name + u",primary,k,NO (NULLS IGNORED)");
            for (const TIndex& index : table.Indexes)
                indexes.push_back(name + u"," + index.Name + u"," + index.Column +
                                  (index.Unique ? u",NO (NULLS IGNORED)" : u",YES"));
        }
        for (const auto& [name, view] : aModel.Views)
        {
            views.push_back(name);
            const TScriptResult rows = Script(u"SELECT * FROM " + name + u" ORDER BY k");
            // A view that lost its table or column must still be listed, but reading it has to
            // fail.
            if (!aModel.Works(view))
            {
                ASSERT_NE(rows.Code, 0u)
                    << aWhere << "the view " << Utf16ToUtf8(name) << " lost what it names";
                continue;
            }
            ASSERT_EQ(rows.Code, 0u) << aWhere << Utf16ToUtf8(rows.Message);
            const TTable& table = aModel.Tables.at(view.Table);
            // Cannot be -1 here, because Works has already found the column.
            const int c = table.Find(view.Column);
            std::u16string expected;
            for (const auto& [key, values] : table.Rows)
                expected += (expected.empty() ? u"" : u";") + Number(key) + u"," +
                            (values[size_t(c)] ? *values[size_t(c)] : u"null");
            ASSERT_EQ(rows.Rows, expected) << aWhere << "rows of the view " << Utf16ToUtf8(name);
        }
        // Rows found through each index by a value one of them holds, or NULL.
        for (const auto& [name, table] : aModel.Tables)
        {
            if (table.Rows.empty()) continue;
            for (size_t c = 0; c < table.Columns.size(); ++c)
            {
                const TColumn& column = table.Columns[c];
                bool indexed = column.Unique;
                for (const TIndex& index : table.Indexes)
                    indexed = indexed || index.Column == column.Name;
                if (!indexed) continue;
                // The value is taken from a row, so at least one match is expected. This draw
                // comes from the shared generator and so moves the steps that follow.
                auto row = table.Rows.begin();
                std::advance(row, fRandom() % table.Rows.size());
                const TValue sought = row->second[c];
                std::u16string expected;
                // Two empty values compare equal, so for NULL every row with NULL is expected, as
                // the IS NULL query gives.
                for (const auto& [key, values] : table.Rows)
                    if (values[c] == sought) expected += (expected.empty() ? u"" : u";") + Number(key);
                const std::u16string text = u"SELECT k FROM " + name + u" WHERE " + column.Name +
                                            (sought ? u" = " + Literal(sought, column.Kind) : u" IS NULL") +
                                            u" ORDER BY k";
                EXPECT_EQ(Rows(text), expected) << aWhere << Utf16ToUtf8(text);
            }
        }
        EXPECT_EQ(Sorted(Rows(u"SELECT TABLE_NAME FROM #TABLES")), Sorted(tables)) << aWhere;
        EXPECT_EQ(Sorted(Rows(u"SELECT TABLE_NAME, FIELD_INDEX, FIELD_NAME, FIELD_TYPE_SQL, FIELD_UNITS, "
                              u"FIELD_REQUIRED, FIELD_DEFAULTVALUE FROM #FIELDS WHERE TABLE_NAME <> 't'")),
                  Sorted(fields))
            << aWhere;
        // The keys' own indexes by what they are; a unique index refuses duplicates.
        std::vector<std::u16string> listed;
        for (std::u16string row :
             SplitRows(Rows(u"SELECT i.TABLE_NAME, i.INDEX_NAME, f.SEGMENT_FIELD, "
                            u"i.INDEX_ALLOWSDUPS FROM #INDEXES i, #INDEXFIELDS f WHERE "
                            u"i.TABLE_NAME = f.TABLE_NAME AND i.INDEX_NAME = f.INDEX_NAME "
                            u"AND i.TABLE_NAME <> 't'")))
        {
            // Replaces the second field and keeps the rest: t3,$SQL$PRIMARYKEY$...,k,NO (NULLS
            // IGNORED) becomes t3,primary,k,NO (NULLS IGNORED). The second find starts after the
            // first comma and so gives the end of the index name.
            if (Has(row, u"$SQL$PRIMARYKEY$"))
                row = row.substr(0, row.find(u',')) + u",primary" +
                      row.substr(row.find(u',', row.find(u',') + 1));
            else if (Has(row, u"$SQL$UNIQUE$"))
                row = row.substr(0, row.find(u',')) + u",unique" +
                      row.substr(row.find(u',', row.find(u',') + 1));
            listed.push_back(row);
        }
        EXPECT_EQ(Sorted(listed), Sorted(indexes)) << aWhere;
        EXPECT_EQ(Sorted(Rows(u"SELECT VIEW_NAME FROM #VIEWS")), Sorted(views)) << aWhere;
    }

    std::mt19937 fRandom;
    int fNames = 0;
};

TEST_F(SchemaModelTest, RandomSchemaAndRowChangesKeepTheCatalogueAndTheRowsOfTheModel)
{
    const uint32_t seed = test::TestSeed(4111);
    fRandom.seed(seed);
    TModel model;
    const int steps = 100 * test::ScaledRounds();
    for (int step = 0; step < steps; ++step)
    {
        const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step) + ": ";
        fStatements.clear();
        const uint32_t op = fRandom() % 100;
        if (op < 4)
        {
            Reopen();
            // An ASSERT inside Check leaves only Check, so this wrapper is what ends the test at
            // the first step that differs.
            ASSERT_NO_FATAL_FAILURE(Check(model, where + "after reopening: "));
            continue;
        }
        // The builders change next, and model stays as the state to fall back on.
        TModel next = model;
        std::u16string text;
        bool succeeds = true, changes = true;
        std::u16string refusal;
        uint32_t code = 0;
        // With no tables this branch is always taken and creates one, so the branches below can
        // rely on a table for their row changes.
        if (op < 45 || model.Tables.empty())
        {
            // One statement alone.
            const TStatement statement =
                op < 20 && !model.Tables.empty() ? RandomRowChange(next) : RandomSchemaChange(next);
            text = statement.Text;
            succeeds = statement.Succeeds;
            refusal = statement.Refusal;
            code = statement.Code;
        }
        else if (op < 85)
        {
            // A transaction of row changes: a refused one takes the whole transaction back.
            const bool commit = fRandom() % 3 != 0;
            text = u"START TRANSACTION";
            // Each change is drawn from next, so it builds on those before it and may update a row
            // inserted in the same transaction. The loop ends with the first one that must be
            // refused.
            for (int i = 0, n = 1 + int(fRandom() % 4); i < n && succeeds; ++i)
            {
                const TStatement statement = RandomRowChange(next);
                text += u"; " + statement.Text;
                succeeds = statement.Succeeds;
            }
            text += commit ? u"; COMMIT" : u"; ROLLBACK";
            // A rollback has to succeed as a script and still leave the model as it was.
            changes = succeeds && commit;
        }
        else if (op < 93)
        {
            // A schema statement in a transaction is refused before anything runs.
            // One after the other: the schema statement may drop the table the row change needs.
            const std::u16string row = RandomRowChange(next).Text;
            const std::u16string schema = RandomSchemaChange(next).Text;
            text = u"START TRANSACTION; " + row + u"; " + schema + u"; COMMIT";
            succeeds = false;
            changes = false;
            refusal = u"DDL statements cannot execute while a transaction is active";
        }
        else
        {
            // Under AUTOCOMMITONDDL the rows before a schema statement are committed, those after it
            // follow the end of the transaction.
            const bool commit = fRandom() % 2 == 0;
            const TStatement before = RandomRowChange(next);
            // The state to return to if what follows is refused: with the first row change when it
            // succeeds, without it otherwise.
            TModel committed = before.Succeeds ? next : model;
            text = u"START TRANSACTION; " + before.Text;
            if (before.Succeeds)
            {
                TStatement schema = RandomSchemaChange(next);
                text += u"; " + schema.Text;
                // The schema statement has already committed the row change before it, so a
                // refusal takes back only the schema change.
                if (!schema.Succeeds) next = committed;
                // No row change follows if the schema statement dropped the last table, as there
                // would be none to pick.
                if (schema.Succeeds && !next.Tables.empty())
                {
                    committed = next;
                    const TStatement after = RandomRowChange(next);
                    text += u"; " + after.Text;
                    // Example: insert row 5, add a column, insert row 6, ROLLBACK. Row 5 and the
                    // column stay, and row 6 is gone, because committed was taken just before it.
                    if (!after.Succeeds || !commit) next = committed;
                    // From here on schema.Succeeds stands for the whole script, which fails if its
                    // last row change is refused.
                    schema.Succeeds = after.Succeeds;
                }
                succeeds = schema.Succeeds;
                refusal = schema.Refusal;
            }
            else
            {
                succeeds = false;
                next = model;
            }
            text += commit ? u"; COMMIT" : u"; ROLLBACK";
            fSession->esoOptionSet(u"AUTOCOMMITONDDL", u"1");
            const TScriptResult run = Script(text);
            // Cleared before the assertions, since a failing one leaves the test at once and would
            // skip it.
            fSession->esoOptionClear(u"AUTOCOMMITONDDL");
            if (succeeds)
                ASSERT_EQ(run.Code, 0u) << where << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(run.Message);
            else
                ASSERT_NE(run.Code, 0u) << where << Utf16ToUtf8(text);
            // Taken over even when the script was refused, because part of it may have been
            // committed. This is why the branch does not go on to the shared code below, which
            // keeps the old model on a refusal.
            model = next;
            ASSERT_NO_FATAL_FAILURE(Check(model, where + Utf16ToUtf8(text) + ": "));
            continue;
        }
        const TScriptResult run = Script(text);
        if (succeeds)
        {
            ASSERT_EQ(run.Code, 0u) << where << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(run.Message);
        }
        else
        {
            ASSERT_NE(run.Code, 0u) << where << Utf16ToUtf8(text);
            EXPECT_TRUE(Has(run.Message, refusal))
                << where << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(run.Message);
            // Zero means that the builder named no code, and then any code other than success will
            // do.
            if (code != 0)
            {
                EXPECT_EQ(run.Code, code) << where << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(run.Message);
            }
        }
        // Both are needed: a refused statement may leave next changed, and a rolled back
        // transaction succeeds without lasting effect.
        if (succeeds && changes) model = next;
        ASSERT_NO_FATAL_FAILURE(Check(model, where + Utf16ToUtf8(text) + ": "));
    }
}

// A unique key over rows that repeat its value is refused as a key violation, and leaves the table's
// indexes as they were, also after a reopening; a plain index of the same name is made afterwards.
TEST_F(SchemaModelTest, AUniqueKeyOverRepeatedValuesIsAKeyViolationAndLeavesTheIndexesAsTheyWere)
{
    struct TCase
    {
        const char16_t* Table;
        const char16_t* Unique;
    };
    // The cases vary whether the table has a primary key, whether the key comes from an index or
    // from an added column, and the direction of the index.
    const TCase cases[] = {
        {u"CREATE TABLE c (k INT, b INT)", u"CREATE UNIQUE INDEX u ON c (b)"},
        {u"CREATE TABLE c (k INT PRIMARY KEY, b INT)", u"CREATE UNIQUE INDEX u ON c (b)"},
        {u"CREATE TABLE c (k INT PRIMARY KEY, b INT)", u"ALTER TABLE c ADD u INT DEFAULT 3 UNIQUE"},
        {u"CREATE TABLE c (k INT, b INT)", u"ALTER TABLE c ADD u INT DEFAULT 3 PRIMARY KEY"},
        {u"CREATE TABLE c (k INT, b BIGINT)", u"CREATE UNIQUE INDEX u ON c (b DESC)"},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Unique));
        ASSERT_EQ(Script(c.Table).Code, 0u);
        // The value 5 repeats in b, which breaks the unique indexes; the added columns fail
        // because all three rows would take the default 3.
        ASSERT_EQ(Script(u"INSERT INTO c (k, b) VALUES (1, 5), (2, 5), (3, 7)").Code, 0u);
        const std::u16string indexes = Rows(u"SELECT INDEX_NAME FROM #INDEXES WHERE TABLE_NAME = 'c'");
        const TScriptResult refused = Script(c.Unique);
        EXPECT_EQ(refused.Code, cKeyViolation) << Utf16ToUtf8(refused.Message);
        EXPECT_EQ(Rows(u"SELECT INDEX_NAME FROM #INDEXES WHERE TABLE_NAME = 'c'"), indexes);
        // Only k and b may be there: a refused ADD must not leave its column behind.
        EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM #FIELDS WHERE TABLE_NAME = 'c'"), u"2");
        Reopen();
        EXPECT_EQ(Rows(u"SELECT INDEX_NAME FROM #INDEXES WHERE TABLE_NAME = 'c'"), indexes);
        // Takes the name of the refused index, so it would fail if anything were still listed
        // under it.
        ASSERT_EQ(Script(u"CREATE INDEX u ON c (b)").Code, 0u);
        EXPECT_EQ(Rows(u"SELECT k FROM c WHERE b = 5 ORDER BY k"), u"1;2");
        // A third 5 must be accepted, which shows that no uniqueness stayed behind on b.
        ASSERT_EQ(Script(u"INSERT INTO c (k, b) VALUES (4, 5)").Code, 0u);
        EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM c WHERE b = 5"), u"3");
        // Every case creates a table named c, so it has to be gone before the next one.
        ASSERT_EQ(Script(u"DROP TABLE c").Code, 0u);
        fStatements.clear();
    }
}

} // namespace
} // namespace qm::sqltest
