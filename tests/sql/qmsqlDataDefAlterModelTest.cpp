// ALTER TABLE against a model, over seeded random steps on a table with rows: columns added with and
// without defaults, dropped, renamed and cast between integer widths and texts (a value that does not
// fit, or a default that does not, refuses the change and keeps the column), indexes made and dropped on
// them, and rows inserted, updated and deleted between the changes. After every step the table's columns
// and every row's values are the model's.

#include "SqlDataDefTestSupport.h"

#include "storage/StorageTestSupport.h"

#include <map>
#include <optional>
#include <random>

namespace qm::sqltest
{
namespace
{

enum TKind
{
    kSmall,
    kInt,
    kBig,
    kText
};

struct TColumn
{
    std::u16string Name;
    TKind Kind = kInt;
    int32_t Length = 0;   // texts
    std::u16string Index; // the index on the column, if any
    std::optional<std::u16string> Default;
};

// A value as its text: an integer in canonical form or a lowercase word; nothing for NULL.
using TValue = std::optional<std::u16string>;

std::u16string TypeText(const TColumn& aColumn)
{
    switch (aColumn.Kind)
    {
    case kSmall:
        return u"SMALLINT";
    case kInt:
        return u"INTEGER";
    case kBig:
        return u"BIGINT";
    default:
        return u"VARCHAR(" + Number(aColumn.Length) + u")";
    }
}

// Whether a value fits a column of the kind (texts compared in characters).
bool Fits(const TValue& aValue, TKind aKind, int32_t aLength)
{
    if (!aValue) return true;
    int64_t number = 0;
    switch (aKind)
    {
    case kSmall:
        return IsCanonicalInteger(*aValue, number) && number >= -32768 && number <= 32767;
    case kInt:
        return IsCanonicalInteger(*aValue, number) && number >= INT32_MIN && number <= INT32_MAX;
    case kBig:
        return IsCanonicalInteger(*aValue, number);
    default:
        return int32_t(aValue->size()) <= aLength;
    }
}

class DataDefAlterModelTest : public DataDefTablesTest
{
  protected:
    TValue RandomValue(std::mt19937& aRandom, const TColumn& aColumn)
    {
        if (aRandom() % 6 == 0) return std::nullopt;
        for (;;)
        {
            TValue value = RandomIntegerOrWord(aRandom, 8);
            if (Fits(value, aColumn.Kind, aColumn.Length)) return value;
        }
    }
    static std::u16string Literal(const TValue& aValue, const TColumn& aColumn)
    {
        if (!aValue) return u"NULL";
        return aColumn.Kind == kText ? u"'" + *aValue + u"'" : *aValue;
    }
    std::u16string ModelRows() const
    {
        std::u16string all;
        for (const auto& [key, values] : fRows)
        {
            if (!all.empty()) all += u";";
            all += Number(key);
            for (const TValue& value : values)
                all += u"," + (value ? *value : u"null");
        }
        return all;
    }
    std::u16string FieldList() const
    {
        std::u16string list = u"k";
        for (const TColumn& column : fColumns)
            list += u"," + column.Name;
        return list;
    }
    std::vector<std::u16string> FieldNames()
    {
        TTableHold table = Open(u"x");
        std::vector<std::u16string> names;
        for (int32_t i = 0; i < table->FieldCount(); ++i)
            names.push_back(table->FieldNC(i)->Name());
        return names;
    }

    std::vector<TColumn> fColumns;
    std::map<int32_t, std::vector<TValue>> fRows;
    int fNames = 0;
};

TEST_F(DataDefAlterModelTest, RandomChangesKeepEveryRowsValues)
{
    std::mt19937 random(test::TestSeed(1217));
    Ok(u"CREATE TABLE x (k INT PRIMARY KEY, c0 INTEGER)");
    fColumns.push_back({u"c0", kInt, 0, {}, {}});
    fNames = 1;
    const int steps = 160 * test::ScaledRounds();
    for (int step = 0; step < steps; ++step)
    {
        SCOPED_TRACE("step " + std::to_string(step));
        std::u16string text;
        bool refused = false;
        const uint32_t op = random() % 100;
        if (op < 30 || fRows.size() < 3)
        {
            // Rows: a new one, a changed value, or one gone.
            const uint32_t kind = random() % 4;
            if (kind < 2 || fRows.empty())
            {
                int32_t key = int32_t(random() % 1000);
                while (fRows.count(key))
                    ++key;
                std::vector<TValue> values;
                text = u"INSERT INTO x (" + FieldList() + u") VALUES (" + Number(key);
                for (const TColumn& column : fColumns)
                {
                    values.push_back(RandomValue(random, column));
                    text += u", " + Literal(values.back(), column);
                }
                text += u")";
                fRows[key] = values;
            }
            else
            {
                auto it = fRows.begin();
                std::advance(it, random() % fRows.size());
                if (kind == 2)
                {
                    const size_t c = random() % fColumns.size();
                    it->second[c] = RandomValue(random, fColumns[c]);
                    text = u"UPDATE x SET " + fColumns[c].Name + u" = " +
                           Literal(it->second[c], fColumns[c]) + u" WHERE k = " + Number(it->first);
                }
                else
                {
                    text = u"DELETE FROM x WHERE k = " + Number(it->first);
                    fRows.erase(it);
                }
            }
        }
        else if (op < 45)
        {
            // A new column, with a default or NULL in every row.
            TColumn column{u"c" + Number(fNames++), TKind(random() % 4), int32_t(1 + random() % 12), {}, {}};
            const TValue value = random() % 2 ? RandomValue(random, column) : std::nullopt;
            column.Default = value;
            text = u"ALTER TABLE x ADD " + column.Name + u" " + TypeText(column);
            if (value) text += u" DEFAULT " + Literal(value, column);
            fColumns.push_back(column);
            for (auto& [key, values] : fRows)
                values.push_back(value);
        }
        else if (op < 55 && fColumns.size() > 1)
        {
            // A column goes, unless an index refers to it.
            const size_t c = random() % fColumns.size();
            text = u"ALTER TABLE x DROP " + fColumns[c].Name;
            refused = !fColumns[c].Index.empty();
            if (!refused)
            {
                fColumns.erase(fColumns.begin() + long(c));
                for (auto& [key, values] : fRows)
                    values.erase(values.begin() + long(c));
            }
        }
        else if (op < 62)
        {
            const size_t c = random() % fColumns.size();
            const std::u16string name = u"c" + Number(fNames++);
            text = u"ALTER TABLE x ALTER COLUMN " + fColumns[c].Name + u" RENAME TO " + name + u" IGNORE";
            fColumns[c].Name = name;
        }
        else if (op < 85)
        {
            // Another type: refused while a value or the default does not fit it.
            const size_t c = random() % fColumns.size();
            const TKind kind = TKind(random() % 4);
            const int32_t length = int32_t(1 + random() % 12);
            text = u"ALTER TABLE x ALTER " + fColumns[c].Name + u" CAST AS " +
                   TypeText({u"", kind, length, {}, {}}) + u" IGNORE";
            refused = !Fits(fColumns[c].Default, kind, length);
            for (const auto& [key, values] : fRows)
                refused = refused || !Fits(values[c], kind, length);
            if (!refused)
            {
                fColumns[c].Kind = kind;
                fColumns[c].Length = length;
            }
        }
        else
        {
            // An index on a column made or dropped.
            const size_t c = random() % fColumns.size();
            TColumn& column = fColumns[c];
            if (column.Index.empty())
            {
                column.Index = u"i_" + column.Name;
                text = u"CREATE INDEX " + column.Index + u" ON x (" + column.Name + u")";
            }
            else
            {
                text = u"DROP INDEX x." + column.Index;
                column.Index.clear();
            }
        }
        const TRun run = Exec(text);
        if (refused)
            EXPECT_NE(run.Code, 0u) << Utf16ToUtf8(text);
        else
            ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(run.Message);
        std::vector<std::u16string> names{u"k"};
        for (const TColumn& column : fColumns)
            names.push_back(column.Name);
        ASSERT_EQ(FieldNames(), names) << Utf16ToUtf8(text);
        ASSERT_EQ(Rows(FieldList(), u"x"), ModelRows()) << Utf16ToUtf8(text);
    }
}

} // namespace
} // namespace qm::sqltest
