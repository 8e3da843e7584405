// Foreign keys through each way a client changes rows, against the model of the SQL reference tests:
// the schema made by SQL, then seeded random single-row inserts, key and reference changes and deletes,
// each through an SQL statement, a table cursor of the engine or a table dataset, alone or inside
// explicit transactions that commit or roll back. After every change each table holds the model's rows,
// and a refusal answers the engine's own code and message with nothing half done on any table; a
// rolled-back transaction leaves every table as it was, and the rows and the references survive a
// restart of the engine. Then exact refusals through each channel, trees deleted from their roots, a
// dataset's bulk changes, and the schema changes a foreign key depends on.

#include "StudySqlEngine.h"
#include "sql/SqlReferenceModel.h"

#include "client/qmdbBase.h"
#include "client/qmdbFields.h"
#include "client/qmdbTable.h"
#include "platform/Format.h"
#include "server/qmsdServerEngineCursor.h"
#include "storage/StorageTestSupport.h"

#include <cctype>
#include <tuple>

namespace qm::test
{
namespace
{

using namespace refmodel;

constexpr char16_t cPrimaryKey[] = u"$SQL$PRIMARYKEY$INDEX#0";

enum TChannel
{
    chStatement,
    chCursor,
    chDataSet,
    chChannels
};

const char* const cChannelNames[] = {"statement", "cursor", "dataset"};

enum TChange
{
    ckInsert,
    ckModify,
    ckDelete
};

struct TAnswer
{
    uint32_t Code = 0;
    std::u16string Message;
};

std::u16string Sql(const TVal& aValue)
{
    return aValue ? IntToStr(*aValue) : std::u16string(u"NULL");
}

std::string ModelRows(const TTable& aTable)
{
    std::vector<const TValues*> rows;
    for (const auto& [rid, row] : aTable.Rows)
        rows.push_back(&row);
    std::sort(rows.begin(), rows.end(), [](const TValues* l, const TValues* r) { return *l < *r; });
    std::string all;
    for (const TValues* row : rows)
    {
        all += all.empty() ? "" : ";";
        for (size_t i = 0; i < row->size(); ++i)
            all += (i ? "," : "") + ((*row)[i] ? std::to_string(*(*row)[i]) : std::string("null"));
    }
    return all;
}

std::u16string ColumnList(const TTable& aTable)
{
    std::u16string list;
    for (const std::u16string& column : aTable.Columns)
        list += (list.empty() ? u"" : u", ") + column;
    return list;
}

class EngineReferenceModelTest : public StudySqlEngineTest
{
  protected:
    void SetUp() override
    {
        StudySqlEngineTest::SetUp();
        for (const char16_t* text : cSchema)
            ASSERT_NO_THROW(Exec(text)) << Utf16ToUtf8(text);
    }

    // The code and message of the engine error aCall raises (0 when it raises none).
    template <class F> static TAnswer Raised(F&& aCall)
    {
        try
        {
            aCall();
            return {};
        }
        catch (const EqmDatabaseError& error)
        {
            return {error.ErrorCode(), error.Message()};
        }
    }

    // One change of the row whose key is aId (aRow for an insert or a modify) through aChannel.
    TAnswer Change(TChannel aChannel, TChange aChange, const TTable& aTable, int32_t aId, const TValues& aRow)
    {
        switch (aChannel)
        {
        case chStatement:
            return Raised([&] { Exec(Statement(aChange, aTable, aId, aRow)); });
        case chCursor:
            return ThroughCursor(aChange, aTable, aId, aRow);
        default:
            return ThroughDataSet(aChange, aTable, aId, aRow);
        }
    }
    static std::u16string Statement(TChange aChange, const TTable& aTable, int32_t aId, const TValues& aRow)
    {
        std::u16string text;
        switch (aChange)
        {
        case ckInsert:
            for (const TVal& value : aRow)
                text += (text.empty() ? u"" : u", ") + Sql(value);
            return u"INSERT INTO " + aTable.Name + u" (" + ColumnList(aTable) + u") VALUES (" + text + u")";
        case ckModify:
            for (size_t i = 0; i < aRow.size(); ++i)
                text += (i ? u", " : u"") + aTable.Columns[i] + u" = " + Sql(aRow[i]);
            return u"UPDATE " + aTable.Name + u" SET " + text + u" WHERE id = " + IntToStr(aId);
        default:
            return u"DELETE FROM " + aTable.Name + u" WHERE id = " + IntToStr(aId);
        }
    }
    TAnswer ThroughCursor(TChange aChange, const TTable& aTable, int32_t aId, const TValues& aRow)
    {
        TqmAbstractCursor* cursor = nullptr;
        const uint32_t opened = fDatabase->AbstractDatabase()->CursorOpen(cursor, aTable.Name, u"",
                                                                          omReadWrite, smShared, 5000, false);
        if (opened != 0) return {opened, u"the cursor did not open"};
        std::vector<uint8_t> record(size_t(cursor->TableDescriptor()->FieldsDescriptor()->RecordLength()) +
                                    4);
        uint32_t code = 0;
        if (aChange != ckInsert)
        {
            // On the record by its key.
            cursor->RecordBufferClear(record.data());
            cursor->SetFieldByIndexAsVariant(record.data(), 0, Variant(aId));
            code = cursor->SwitchToIndex(cPrimaryKey, -1, false);
            if (code == 0) code = cursor->SetToKey(skaEqualFirst, 1, 0, false, record.data());
            if (code == 0) code = cursor->RecordGetNext(qmltNoLock, record.data());
        }
        if (code == 0 && aChange != ckDelete)
        {
            // Every column set, NULLs too: the cleared buffer holds the client defaults.
            cursor->RecordBufferClear(record.data());
            for (size_t i = 0; i < aRow.size(); ++i)
                cursor->SetFieldByIndexAsVariant(record.data(), int32_t(i),
                                                 aRow[i] ? Variant(*aRow[i]) : Variant());
        }
        if (code == 0)
            code = aChange == ckInsert   ? cursor->RecordInsert(qmltNoLock, record.data())
                   : aChange == ckModify ? cursor->RecordModify(record.data(), true)
                                         : cursor->RecordDelete(nullptr);
        TAnswer answer{code, code ? EqmBaseException(code).Message() : u""};
        qmFreeAndNil(cursor);
        return answer;
    }
    TAnswer ThroughDataSet(TChange aChange, const TTable& aTable, int32_t aId, const TValues& aRow)
    {
        TOwned<TqmTable> table = Table(aTable.Name, u"tblChange");
        table->SetIndexName(cPrimaryKey);
        table->Open();
        if (aChange != ckInsert && !table->FindKey({Variant(aId)})) return {1, u"no such row"};
        TAnswer answer = Raised(
            [&]
            {
                if (aChange == ckDelete)
                {
                    table->Delete();
                    return;
                }
                if (aChange == ckInsert)
                    table->Append();
                else
                    table->Edit();
                for (size_t i = 0; i < aRow.size(); ++i)
                {
                    TField* field = table->FieldByName(aTable.Columns[i]);
                    if (aRow[i])
                        field->SetAsInteger(*aRow[i]);
                    else
                        field->Clear();
                }
                table->Post();
            });
        // A refused post leaves the dataset editing what it could not store.
        if (answer.Code != 0 && table->State() != dsBrowse) table->Cancel();
        table->Close();
        return answer;
    }

    // Each table's rows as a statement reads them, as a table dataset reads them with aDataSets.
    void ExpectTables(const TModel& aModel, const std::string& aWhere, bool aDataSets = false)
    {
        for (const TTable& table : aModel.Tables)
        {
            EXPECT_EQ(Rows(u"SELECT " + ColumnList(table) + u" FROM " + table.Name + u" ORDER BY id"),
                      ModelRows(table))
                << aWhere << " table " << Utf16ToUtf8(table.Name);
            if (aDataSets)
            {
                EXPECT_EQ(DataSetRows(table), ModelRows(table))
                    << aWhere << " table " << Utf16ToUtf8(table.Name) << " read by a dataset";
            }
        }
    }
    // The rows of every table of the schema, as statements read them.
    std::string AllRows()
    {
        std::string rows;
        for (const TTable& table : NewModel().Tables)
            rows += Rows(u"SELECT " + ColumnList(table) + u" FROM " + table.Name + u" ORDER BY id") + "|";
        return rows;
    }
    std::string DataSetRows(const TTable& aTable)
    {
        TOwned<TqmTable> table = Table(aTable.Name, u"tblRead");
        table->SetIndexName(cPrimaryKey);
        table->Open();
        std::string rows;
        for (table->First(); !table->Eof(); table->Next())
        {
            rows += rows.empty() ? "" : ";";
            for (size_t i = 0; i < aTable.Columns.size(); ++i)
            {
                TField* field = table->FieldByName(aTable.Columns[i]);
                rows +=
                    (i ? "," : "") + (field->IsNull() ? std::string("null") : Utf16ToUtf8(field->AsString()));
            }
        }
        return rows;
    }

    // One random change of the model's tables through a random channel, checked against the model.
    void RandomChange(TModel& aModel, const std::string& aWhere)
    {
        const int table = int(fRandom() % tTables);
        TTable& t = aModel.Tables[size_t(table)];
        const auto channel = TChannel(fRandom() % chChannels);
        auto change = TChange(fRandom() % 3);
        if (t.Rows.empty()) change = ckInsert;
        int64_t rid = 0;
        int32_t id = 0;
        TValues row;
        if (change == ckInsert)
            row = RandomRow(aModel, table, fRandom);
        else
        {
            auto it = t.Rows.begin();
            std::advance(it, fRandom() % t.Rows.size());
            rid = it->first;
            id = *it->second[0];
            row = it->second;
        }
        if (change == ckModify)
        {
            // The key, the references or both; the multi-column key of p by one of its columns.
            const uint32_t what = fRandom() % 3;
            if (what != 1)
            {
                const auto column = size_t(table == tP ? 1 + fRandom() % 2 : 0);
                *row[column] += int32_t(fRandom() % 7) - 3;
            }
            if (what != 0)
            {
                if (table == tM || table == tP)
                    row[1 + fRandom() % (row.size() - 1)] = int32_t(fRandom() % 5);
                else
                    RandomReferences(aModel, table, row, fRandom);
            }
        }
        // Now and then a row of the self-reference is its own parent.
        if (table == tS && change != ckDelete && fRandom() % 6 == 0) row[1] = row[0];
        // A record a cursor or a dataset inserts takes the server's defaults in its NULL columns; an
        // INSERT statement keeps the NULLs it names.
        if (change == ckInsert && channel != chStatement)
            for (size_t column = 0; column < row.size(); ++column)
                if (!row[column]) row[column] = t.Defaults[column];
        const TModel before = aModel;
        TEngineModel engine(aModel);
        const uint32_t expected = change == ckInsert   ? engine.Insert(table, row)
                                  : change == ckModify ? engine.Modify(table, rid, row)
                                                       : engine.Delete(table, rid);
        if (expected != 0) aModel = before;

        const TAnswer answer = Change(channel, change, t, id, row);
        const std::string what = aWhere + " " + cChannelNames[channel] + ": " +
                                 Utf16ToUtf8(Statement(change, before.Tables[size_t(table)], id, row));
        EXPECT_EQ(answer.Code, expected) << what << ": " << Utf16ToUtf8(answer.Message);
        if (answer.Code != 0 && answer.Code == expected) ExpectMessage(answer, what);
    }
    // A refusal of a reference names the reference and says why.
    static void ExpectMessage(const TAnswer& aAnswer, const std::string& aWhere)
    {
        const char16_t* reason = aAnswer.Code == qmMasterMissingErrorCode    ? u"Master record missing."
                                 : aAnswer.Code == qmDetailExistsErrorCode   ? u"Master has detail records."
                                 : aAnswer.Code == qmCascadeRefusedErrorCode ? u"Cascade cycle"
                                                                             : nullptr;
        if (!reason) return;
        EXPECT_NE(aAnswer.Message.find(u"Referential Integrity Violation. "), std::u16string::npos)
            << aWhere << ": " << Utf16ToUtf8(aAnswer.Message);
        EXPECT_NE(aAnswer.Message.find(reason), std::u16string::npos)
            << aWhere << ": " << Utf16ToUtf8(aAnswer.Message);
    }

    std::mt19937 fRandom;
};

TEST_F(EngineReferenceModelTest, ChangesThroughEveryChannelActOnTheReferencesAsTheModelDoes)
{
    const uint32_t seed = TestSeed(5120);
    fRandom.seed(seed);
    TModel model = NewModel();
    const int steps = 120 * ScaledRounds();
    for (int step = 0; step < steps && !HasFailure(); ++step)
    {
        const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
        if (step % 40 == 39)
        {
            RestartEngine();
            ExpectTables(model, where + " after a restart", true);
        }
        if (fRandom() % 3)
        {
            RandomChange(model, where);
            ExpectTables(model, where);
            continue;
        }
        // An explicit transaction: a refused change goes alone, the others stay until the end decides.
        const TModel before = model;
        const bool commit = fRandom() % 2 == 0;
        fDatabase->StartTransaction();
        const int count = 2 + int(fRandom() % 4);
        for (int i = 0; i < count; ++i)
        {
            const std::string inner = where + " change " + std::to_string(i) + " in a transaction";
            RandomChange(model, inner);
            ExpectTables(model, inner);
        }
        if (commit)
            fDatabase->Commit();
        else
        {
            fDatabase->Rollback();
            model = before;
        }
        ExpectTables(model, where + (commit ? " after the commit" : " after the rollback"), !commit);
    }
    RestartEngine();
    ExpectTables(model, "after the last restart", true);
}

struct TRefusal
{
    const char* Name;
    TChange Change;
    int Table;
    int32_t Id;
    TValues Row;
    uint32_t Code;
    const char16_t* Message;
};

// m 1, 2; a 1 -> (1, 2); p 1 (1, 1), 2 (2, 3); c 1 -> (2, 3) by both references.
const TRefusal cRefusals[] = {
    {"a detail without its master",
     ckInsert,
     tA,
     9,
     {9, 7, {}},
     qmMasterMissingErrorCode,
     u"Referential Integrity Violation. a(m1) -> m(id): Master record missing."},
    {"a detail moved to a missing master",
     ckModify,
     tA,
     1,
     {1, 1, 5},
     qmMasterMissingErrorCode,
     u"Referential Integrity Violation. a(m2) -> m(id): Master record missing."},
    {"a multi-column reference with no master of both parts",
     ckInsert,
     tC,
     5,
     {5, 1, 3, {}, {}},
     qmMasterMissingErrorCode,
     u"Referential Integrity Violation. c(cx, cy) -> p(x, y): Master record missing."},
    {"a master with a restricting detail deleted",
     ckDelete,
     tM,
     2,
     {},
     qmDetailExistsErrorCode,
     u"Referential Integrity Violation. m(id) -> a(m2): Master has detail records. Cannot delete or modify."},
    {"a master key with a restricting detail changed",
     ckModify,
     tP,
     2,
     {2, 2, 4},
     qmDetailExistsErrorCode,
     u"Referential Integrity Violation. p(x, y) -> c(cx, cy): Master has detail records. Cannot delete or "
     u"modify."},
    {"a detail set to a default no master has",
     ckModify,
     tA,
     1,
     {7, 1, 2},
     qmMasterMissingErrorCode,
     u"Referential Integrity Violation. b(aid) -> a(id): Master record missing."},
};

class RefusalTest : public EngineReferenceModelTest,
                    public ::testing::WithParamInterface<std::tuple<TRefusal, TChannel, bool>>
{
};

// Each refusal through each channel, alone and inside a transaction that goes on and commits: the engine's
// code and message, and every table as it was.
TEST_P(RefusalTest, AnswersTheEngineCodeAndLeavesEveryTableAsItWas)
{
    const auto& [c, channel, inTransaction] = GetParam();
    Exec(u"INSERT INTO m (id, v) VALUES (1, 0), (2, 0)");
    Exec(u"INSERT INTO a (id, m1, m2) VALUES (1, 1, 2)");
    Exec(u"INSERT INTO b (id, aid) VALUES (1, 1)");
    Exec(u"INSERT INTO p (id, x, y) VALUES (1, 1, 1), (2, 2, 3)");
    Exec(u"INSERT INTO c (id, cx, cy, dx, dy) VALUES (1, 2, 3, 2, 3)");
    const std::string before = AllRows();
    const TModel model = NewModel();
    if (inTransaction) fDatabase->StartTransaction();
    const TAnswer answer = Change(channel, c.Change, model.Tables[size_t(c.Table)], c.Id, c.Row);
    EXPECT_EQ(answer.Code, c.Code) << Utf16ToUtf8(answer.Message);
    EXPECT_NE(answer.Message.find(c.Message), std::u16string::npos) << Utf16ToUtf8(answer.Message);
    if (inTransaction)
    {
        // The transaction goes on without the refused change.
        Exec(u"INSERT INTO m (id, v) VALUES (3, 0)");
        fDatabase->Commit();
        Exec(u"DELETE FROM m WHERE id = 3");
    }
    EXPECT_EQ(AllRows(), before);
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTest,
                         ::testing::Combine(::testing::ValuesIn(cRefusals),
                                            ::testing::Values(chStatement, chCursor, chDataSet),
                                            ::testing::Bool()),
                         [](const auto& aInfo)
                         {
                             std::string name = std::string(std::get<0>(aInfo.param).Name) + " " +
                                                cChannelNames[std::get<1>(aInfo.param)] +
                                                (std::get<2>(aInfo.param) ? " in a transaction" : "");
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

class TreeTest : public EngineReferenceModelTest, public ::testing::WithParamInterface<TChannel>
{
};

// Two trees in the self-referencing table, one wide and one deep, and a row of its own: a change of a
// root's key reaches its children, and deleting a root takes its whole tree, first in a transaction that
// rolls back, then for good, also after a restart.
TEST_P(TreeTest, ATreeGoesWithItsRoot)
{
    const TChannel channel = GetParam();
    std::u16string rows = u"(1, NULL), (100, NULL), (300, NULL)";
    for (int32_t i = 2; i < 64; ++i)
        rows += u", (" + IntToStr(i) + u", " + IntToStr(i / 2) + u")";
    for (int32_t i = 101; i <= 180; ++i)
        rows += u", (" + IntToStr(i) + u", " + IntToStr(i - 1) + u")";
    Exec(u"INSERT INTO s (id, parent) VALUES " + rows);
    const std::string all = Rows(u"SELECT id, parent FROM s ORDER BY id");
    const TModel model = NewModel();
    const TTable& s = model.Tables[tS];

    fDatabase->StartTransaction();
    EXPECT_EQ(Change(channel, ckDelete, s, 1, {}).Code, 0u);
    EXPECT_EQ(Change(channel, ckModify, s, 100, {99, {}}).Code, 0u);
    EXPECT_EQ(Rows(u"SELECT COUNT(*), MIN(id), MAX(id) FROM s"), "82,99,300");
    EXPECT_EQ(Rows(u"SELECT parent FROM s WHERE id = 101"), "99");
    fDatabase->Rollback();
    EXPECT_EQ(Rows(u"SELECT id, parent FROM s ORDER BY id"), all);

    EXPECT_EQ(Change(channel, ckDelete, s, 100, {}).Code, 0u);
    EXPECT_EQ(Change(channel, ckModify, s, 1, {0, {}}).Code, 0u);
    EXPECT_EQ(Rows(u"SELECT parent FROM s WHERE id = 2 OR id = 3"), "0;0");
    RestartEngine();
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM s"), "64");
    EXPECT_EQ(Change(channel, ckDelete, s, 0, {}).Code, 0u);
    EXPECT_EQ(Rows(u"SELECT id, parent FROM s"), "300,null");
    EXPECT_EQ(Change(channel, ckInsert, s, 5, {5, 4}).Code, qmMasterMissingErrorCode);
}

INSTANTIATE_TEST_SUITE_P(Channels, TreeTest, ::testing::Values(chStatement, chCursor, chDataSet),
                         [](const auto& aInfo) { return std::string(cChannelNames[aInfo.param]); });

struct TSchemaStep
{
    const char16_t* Text;
    uint32_t Code;
    // A part of the refusal's message.
    const char16_t* Message;
};

// Schema changes that the foreign keys of the model's tables depend on are refused, each with nothing
// changed; a column dropped in front of a referencing column and an unrelated one of the master renumber
// the references, which act on as before; dropping one of two foreign keys to one master, and then the
// detail table, takes the master's side with it, also across a restart.
TEST_F(EngineReferenceModelTest, SchemaChangesAForeignKeyDependsOnAreRefusedWithNothingChanged)
{
    Exec(u"INSERT INTO m (id, v) VALUES (1, 0), (2, 0)");
    Exec(u"INSERT INTO a (id, m1, m2) VALUES (1, 1, 2), (2, 2, NULL)");
    Exec(u"INSERT INTO b (id, aid) VALUES (1, 1), (2, 2)");
    Exec(u"INSERT INTO p (id, x, y) VALUES (1, 1, 1), (2, 2, 3)");
    Exec(u"INSERT INTO c (id, cx, cy, dx, dy) VALUES (1, 2, 3, 2, 3), (2, 1, 1, NULL, 5)");
    Exec(u"INSERT INTO s (id, parent) VALUES (1, NULL), (2, 1), (3, 2)");
    const std::string before = AllRows();

    constexpr uint32_t cSql = 15520, cFieldInUse = 15502;
    const TSchemaStep refused[] = {
        {u"DROP TABLE m", cSql, u"The table \"m\" cannot be dropped. It is referred to from the table \"a\""},
        {u"DROP TABLE a", cSql, u"The table \"a\" cannot be dropped. It is referred to from the table \"b\""},
        {u"DROP TABLE p", cSql, u"The table \"p\" cannot be dropped. It is referred to from the table \"c\""},
        {u"ALTER TABLE a DROP m2", cSql,
         u"The column \"m2\" cannot be dropped. It is referred to from the index \"Index: "
         u"$SQL$FOREIGNKEY$DETAIL$INDEX#1$m - Constraint: $SQL$FOREIGNKEY$DETAIL$INDEX#1$m\""},
        {u"ALTER TABLE s DROP parent", cSql,
         u"The column \"parent\" cannot be dropped. It is referred to from the index \"Index: "
         u"$SQL$FOREIGNKEY$DETAIL$INDEX#0$s"},
        // The second column of a key: the references themselves refuse.
        {u"ALTER TABLE c DROP cy", cFieldInUse, u"Cannot remove field cy because it is still referenced"},
        {u"ALTER TABLE c DROP dy", cFieldInUse, u"Cannot remove field dy because it is still referenced"},
        {u"ALTER TABLE p DROP y", cFieldInUse, u"Cannot remove field y because it is still referenced"},
        {u"ALTER TABLE m ALTER id RENAME TO k RESTRICT", cSql,
         u"The column \"id\" cannot be renamed. It is referred to from the index"},
        {u"ALTER TABLE a ALTER m1 CAST AS VARCHAR(5) RESTRICT", cSql,
         u"The column \"m1\" cannot be recast. It is referred to from the index"},
        {u"ALTER TABLE m RENAME TO m9 RESTRICT", cSql,
         u"The table \"m\" cannot be renamed. It is referred to from the table \"a\""},
        {u"ALTER TABLE p DROP CONSTRAINT \"$SQL$UNIQUE$INDEX#0\"", cSql,
         u"Index \"p\".\"$SQL$UNIQUE$INDEX#0\" cannot be dropped. It is being referenced from table \"c\""},
        {u"DROP INDEX p.\"$SQL$FOREIGNKEY$DETAIL$INDEX#0$p\"", cSql, u"DROP CONSTRAINT"},
    };
    for (const TSchemaStep& step : refused)
    {
        const TAnswer answer = Raised([&] { Exec(step.Text); });
        EXPECT_EQ(answer.Code, step.Code) << Utf16ToUtf8(step.Text) << ": " << Utf16ToUtf8(answer.Message);
        EXPECT_NE(answer.Message.find(step.Message), std::u16string::npos)
            << Utf16ToUtf8(step.Text) << ": " << Utf16ToUtf8(answer.Message);
        EXPECT_EQ(AllRows(), before) << Utf16ToUtf8(step.Text);
    }
    // The references act as before.
    EXPECT_EQ(Raised([&] { Exec(u"INSERT INTO c (id, cx, cy) VALUES (3, 2, 4)"); }).Code,
              qmMasterMissingErrorCode);
    EXPECT_EQ(Raised([&] { Exec(u"DELETE FROM m WHERE id = 2"); }).Code, qmDetailExistsErrorCode);
    EXPECT_EQ(Raised([&] { Exec(u"UPDATE p SET x = 5 WHERE id = 2"); }).Code, qmDetailExistsErrorCode);
    Exec(u"UPDATE c SET cx = NULL WHERE id = 1");
    Exec(u"UPDATE p SET x = 5 WHERE id = 2");
    EXPECT_EQ(Rows(u"SELECT cx, cy, dx, dy FROM c WHERE id = 1"), "null,3,5,3");

    // Columns in front of the referencing ones go; the references follow their columns.
    Exec(u"CREATE TABLE dm (junk INT, id INT PRIMARY KEY, v INT)");
    Exec(u"CREATE TABLE dd (k INT PRIMARY KEY, junk INT, mid INT REFERENCES dm ON DELETE CASCADE ON UPDATE "
         u"CASCADE, w INT)");
    Exec(u"INSERT INTO dm (junk, id, v) VALUES (0, 1, 0), (0, 2, 0)");
    Exec(u"INSERT INTO dd (k, junk, mid, w) VALUES (1, 0, 1, 7), (2, 0, 2, 8), (3, 0, 2, 9)");
    Exec(u"ALTER TABLE dd DROP junk");
    Exec(u"ALTER TABLE dm DROP junk");
    Exec(u"UPDATE dm SET id = 4 WHERE id = 2");
    EXPECT_EQ(Rows(u"SELECT k, mid, w FROM dd ORDER BY k"), "1,1,7;2,4,8;3,4,9");
    EXPECT_EQ(Raised([&] { Exec(u"INSERT INTO dd (k, mid) VALUES (9, 2)"); }).Code, qmMasterMissingErrorCode);

    // One of the two foreign keys of a to m goes; the other stays on both sides.
    Exec(u"ALTER TABLE a DROP CONSTRAINT \"$SQL$FOREIGNKEY$DETAIL$INDEX#0$m\"");
    RestartEngine();
    EXPECT_EQ(Raised([&] { Exec(u"DELETE FROM m WHERE id = 2"); }).Code, qmDetailExistsErrorCode);
    EXPECT_EQ(Raised([&] { Exec(u"INSERT INTO a (id, m1, m2) VALUES (3, NULL, 9)"); }).Code,
              qmMasterMissingErrorCode);
    Exec(u"INSERT INTO a (id, m1, m2) VALUES (3, 9, NULL)");
    Exec(u"DELETE FROM m WHERE id = 1");
    EXPECT_EQ(Rows(u"SELECT id, m1, m2 FROM a ORDER BY id"), "1,1,2;2,2,null;3,9,null");
    Exec(u"DELETE FROM dm WHERE id = 4");
    EXPECT_EQ(Rows(u"SELECT k, mid FROM dd"), "1,1");

    // The detail tables go and take the masters' sides with them: a table of the old name is no detail.
    Exec(u"DROP TABLE b");
    Exec(u"DROP TABLE a");
    Exec(u"CREATE TABLE a (id INT PRIMARY KEY, m1 INT, m2 INT)");
    Exec(u"INSERT INTO a (id, m1, m2) VALUES (1, 2, 2)");
    RestartEngine();
    Exec(u"UPDATE m SET id = 3 WHERE id = 2");
    Exec(u"DELETE FROM m");
    EXPECT_EQ(Rows(u"SELECT id, m1, m2 FROM a"), "1,2,2");
    for (const char16_t* text : {u"DROP TABLE m", u"DROP TABLE c", u"DROP TABLE p", u"DROP TABLE s"})
    {
        const TAnswer answer = Raised([&] { Exec(text); });
        EXPECT_EQ(answer.Code, 0u) << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(answer.Message);
    }
}

// A dataset's bulk changes go through the references record by record and are taken or refused whole:
// a batch of appends and a copy of records with one record without its master in the middle, deleting
// every master while one of them has a restricting detail, then while they have cascading ones.
TEST_F(EngineReferenceModelTest, BulkChangesOfADataSetAreTakenOrRefusedWhole)
{
    Exec(u"INSERT INTO m (id, v) VALUES (1, 0), (2, 0), (3, 0)");
    Exec(u"INSERT INTO a (id, m1, m2) VALUES (30, 3, NULL)");
    Exec(u"CREATE TABLE staging (id INT PRIMARY KEY, m1 INT, m2 INT)");
    const std::string before = AllRows();

    TOwned<TqmTable> a = Table(u"a", u"tblBatch");
    a->Open();
    const TAnswer batch = Raised(
        [&]
        {
            a->BeginBatchAppend(1 << 20);
            for (int32_t id : {10, 11, 12})
            {
                a->Append();
                a->FieldByName(u"id")->SetAsInteger(id);
                a->FieldByName(u"m1")->SetAsInteger(id == 11 ? 9 : 1);
                a->FieldByName(u"m2")->Clear();
                a->Post();
            }
            a->EndBatchAppend();
        });
    EXPECT_EQ(batch.Code, qmMasterMissingErrorCode) << Utf16ToUtf8(batch.Message);
    EXPECT_NE(batch.Message.find(u"Referential Integrity Violation. a(m1) -> m(id): Master record missing."),
              std::u16string::npos)
        << Utf16ToUtf8(batch.Message);
    if (a->State() != dsBrowse) a->Cancel();
    EXPECT_EQ(AllRows(), before) << "the batch";

    Exec(u"INSERT INTO staging (id, m1, m2) VALUES (13, 1, NULL), (14, 9, NULL), (15, 2, NULL)");
    TOwned<TqmTable> staging = Table(u"staging", u"tblStaging");
    staging->Open();
    EXPECT_EQ(Raised([&] { a->CopyRecords(staging.get(), true, 0); }).Code, qmMasterMissingErrorCode);
    EXPECT_EQ(AllRows(), before) << "the copy";
    Exec(u"UPDATE staging SET m1 = 3 WHERE id = 14");
    EXPECT_EQ(Raised([&] { a->CopyRecords(staging.get(), true, 0); }).Code, 0u);
    EXPECT_EQ(Rows(u"SELECT id, m1 FROM a ORDER BY id"), "13,1;14,3;15,2;30,3");

    Exec(u"INSERT INTO b (id, aid) VALUES (1, 30), (2, 13), (3, NULL)");
    Exec(u"INSERT INTO a (id, m1, m2) VALUES (32, NULL, 2)");
    const std::string held = AllRows();
    TOwned<TqmTable> m = Table(u"m", u"tblDelete");
    m->Open();
    const TAnswer refused = Raised([&] { m->DeleteRecords(); });
    EXPECT_EQ(refused.Code, qmDetailExistsErrorCode) << Utf16ToUtf8(refused.Message);
    EXPECT_EQ(AllRows(), held);
    Exec(u"DELETE FROM a WHERE id = 32");
    EXPECT_EQ(Raised([&] { m->DeleteRecords(); }).Code, 0u);
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM m"), "0");
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM a"), "0");
    EXPECT_EQ(Rows(u"SELECT id, aid FROM b"), "3,null");
}

} // namespace
} // namespace qm::test
