// The query component against a model of its table over seeded random steps: typed parameters (integer,
// text, date, float, NULL) bound by name and by position, reused across executions, prepared and not,
// carried over a change of the SQL text; the result as a dataset (navigation, record numbers, Locate,
// Lookup, filters, Refresh after another session changed the table); live results whose edits, inserts
// and deletes reach the table; a detail query that follows its master; ExecSQL's RowsAffected; and the
// errors of a parameter without a value and of editing a result that cannot be live.

#include "StudySqlEngine.h"

#include "client/dataset/DataSource.h"
#include "client/qmdbQuery.h"
#include "platform/WideStrings.h"
#include "storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qm::test
{
namespace
{

// The first day the rows' dates count from (2023-02-16).
constexpr int32_t cDay0 = 44973;

struct TModelRow
{
    int32_t Id = 0;
    std::optional<int32_t> Grp;
    std::optional<std::u16string> Name;
    std::optional<int32_t> Day;
    std::optional<double> Amount;
};

std::string Show(const TModelRow& aRow)
{
    std::string text = std::to_string(aRow.Id);
    text += "|" + (aRow.Grp ? std::to_string(*aRow.Grp) : std::string("null"));
    text += "|" + (aRow.Name ? Utf16ToUtf8(*aRow.Name) : std::string("null"));
    text += "|" + (aRow.Day ? std::to_string(*aRow.Day) : std::string("null"));
    if (aRow.Amount)
    {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.2f", *aRow.Amount);
        text += std::string("|") + buffer;
    }
    else
        text += "|null";
    return text;
}

std::u16string U(const std::string& aText)
{
    return Utf8ToUtf16(aText);
}

// The row the dataset shows now, read through the typed field getters.
TModelRow CurrentRow(TDataSet& aData)
{
    TModelRow row;
    row.Id = aData.FieldByName(u"id")->AsInteger();
    if (TField* f = aData.FieldByName(u"grp"); !f->IsNull()) row.Grp = f->AsInteger();
    if (TField* f = aData.FieldByName(u"name"); !f->IsNull()) row.Name = f->AsString();
    if (TField* f = aData.FieldByName(u"dt"); !f->IsNull()) row.Day = int32_t(std::floor(f->AsDateTime()));
    if (TField* f = aData.FieldByName(u"amount"); !f->IsNull()) row.Amount = f->AsFloat();
    return row;
}

std::vector<std::string> Shown(const std::vector<TModelRow>& aRows)
{
    std::vector<std::string> shown;
    for (const TModelRow& row : aRows)
        shown.push_back(Show(row));
    return shown;
}

// Every row of an open dataset from the first on.
std::vector<std::string> ReadAll(TDataSet& aData)
{
    std::vector<std::string> rows;
    for (aData.First(); !aData.Eof(); aData.Next())
        rows.push_back(Show(CurrentRow(aData)));
    return rows;
}

std::string Joined(const std::vector<std::string>& aRows)
{
    std::string all;
    for (const std::string& row : aRows)
        all += row + ";";
    return all;
}

using TRowTest = std::function<bool(const TModelRow&)>;

// A WHERE clause with its parameters and what it means for a row; SetParams gives the parameters
// their values (by name or by position) and the model its meaning.
struct TCondition
{
    std::u16string Where;
    std::string Description;
    std::function<void(TParams&, int)> SetParams;
    TRowTest Holds;
};

// The table "mt" (id the primary key, grp, name, dt, amount, each of them NULL at times, an index on
// grp), its rows in the model, and a second session on the same database.
class QueryModelTest : public StudySqlEngineTest
{
  protected:
    void SetUp() override
    {
        StudySqlEngineTest::SetUp();
        fDatabase->Open();
        Exec(u"CREATE TABLE mt (id INT PRIMARY KEY, grp INTEGER, name VARCHAR(20), dt DATE, amount DOUBLE "
             u"PRECISION)");
        Exec(u"CREATE INDEX mtgrp ON mt (grp)");
        ConnectSecond(fOtherSession, fOtherDatabase);
    }
    void TearDown() override
    {
        fOtherDatabase.reset();
        fOtherSession.reset();
        StudySqlEngineTest::TearDown();
    }

    TOwned<TqmQuery> Query(const std::u16string& aText, TqmDatabase* aDatabase = nullptr)
    {
        TOwned<TqmQuery> query(qmNew<TqmQuery>(nullptr));
        query->SetName(u"qryModel" + U(std::to_string(++fQueries)));
        query->SetDatabase(aDatabase ? aDatabase : fDatabase.get());
        query->SetOptions({dsoRecNoSupport});
        query->SQL().SetText(aText);
        return query;
    }
    void Exec(const std::u16string& aText)
    {
        TOwned<TqmQuery> query = Query(aText);
        query->ExecSQL();
    }

    // Random values, NULL one time in six; names are short lower-case words so that their order is
    // plain.
    std::optional<int32_t> RandomGrp(std::mt19937& aRandom)
    {
        if (aRandom() % 6 == 0) return std::nullopt;
        return int32_t(aRandom() % 6);
    }
    std::u16string RandomWord(std::mt19937& aRandom)
    {
        static const char16_t* const words[] = {u"ant", u"bee", u"cat", u"cow", u"dog", u"eel",
                                                u"elk", u"fox", u"gnu", u"hen", u"owl", u"yak"};
        return words[aRandom() % std::size(words)];
    }
    std::optional<std::u16string> RandomName(std::mt19937& aRandom)
    {
        if (aRandom() % 6 == 0) return std::nullopt;
        return RandomWord(aRandom);
    }
    std::optional<int32_t> RandomDay(std::mt19937& aRandom)
    {
        if (aRandom() % 6 == 0) return std::nullopt;
        return cDay0 + int32_t(aRandom() % 40);
    }
    // Quarters, so that every value and sum is exact.
    std::optional<double> RandomAmount(std::mt19937& aRandom)
    {
        if (aRandom() % 6 == 0) return std::nullopt;
        return double(int32_t(aRandom() % 81) - 40) / 4.0;
    }
    TModelRow RandomRow(std::mt19937& aRandom, int32_t aId)
    {
        return {aId, RandomGrp(aRandom), RandomName(aRandom), RandomDay(aRandom), RandomAmount(aRandom)};
    }

    // The value, or NULL of the parameter's type.
    template <class T, class TSet>
    static void SetOrNull(TParam& aParam, const std::optional<T>& aValue, TFieldType aType, TSet aSet)
    {
        if (aValue)
            aSet(aParam, *aValue);
        else
        {
            aParam.SetDataType(aType);
            aParam.Clear();
        }
    }
    static void SetInteger(TParam& aParam, const std::optional<int32_t>& aValue)
    {
        SetOrNull(aParam, aValue, ftInteger, [](TParam& aP, int32_t aV) { aP.SetAsInteger(aV); });
    }
    static void SetText(TParam& aParam, const std::optional<std::u16string>& aValue)
    {
        SetOrNull(aParam, aValue, ftString, [](TParam& aP, const std::u16string& aV) { aP.SetAsString(aV); });
    }
    static void SetDay(TParam& aParam, const std::optional<int32_t>& aValue)
    {
        SetOrNull(aParam, aValue, ftDate, [](TParam& aP, int32_t aV) { aP.SetAsDate(double(aV)); });
    }
    static void SetAmount(TParam& aParam, const std::optional<double>& aValue)
    {
        SetOrNull(aParam, aValue, ftFloat, [](TParam& aP, double aV) { aP.SetAsFloat(aV); });
    }

    // Inserts aCount random rows through one prepared INSERT whose parameters are set anew for each.
    void Fill(std::mt19937& aRandom, int aCount)
    {
        TOwned<TqmQuery> insert = Query(u"INSERT INTO mt (id, grp, name, dt, amount) VALUES (:id, :grp, "
                                        u":name, :dt, :amount)");
        insert->Prepare();
        for (int i = 0; i < aCount; ++i)
        {
            const TModelRow row = RandomRow(aRandom, NextId());
            Insert(*insert, row);
            ASSERT_EQ(insert->RowsAffected(), 1) << Show(row);
        }
    }
    void Insert(TqmQuery& aInsert, const TModelRow& aRow)
    {
        aInsert.ParamByName(u"id")->SetAsInteger(aRow.Id);
        SetInteger(*aInsert.ParamByName(u"grp"), aRow.Grp);
        SetText(*aInsert.ParamByName(u"name"), aRow.Name);
        SetDay(*aInsert.ParamByName(u"dt"), aRow.Day);
        SetAmount(*aInsert.ParamByName(u"amount"), aRow.Amount);
        aInsert.ExecSQL();
        fRows[aRow.Id] = aRow;
    }
    // The name, day and amount of aRow into the dataset's current record.
    static void SetField(TDataSet& aData, const TModelRow& aRow)
    {
        const auto set = [&](const char16_t* aName, const auto& aValue, const auto& aSet)
        {
            TField* field = aData.FieldByName(aName);
            if (aValue)
                aSet(*field, *aValue);
            else
                field->Clear();
        };
        set(u"name", aRow.Name, [](TField& f, const std::u16string& v) { f.SetAsString(v); });
        set(u"dt", aRow.Day, [](TField& f, int32_t v) { f.SetAsDateTime(double(v)); });
        set(u"amount", aRow.Amount, [](TField& f, double v) { f.SetAsFloat(v); });
    }
    int32_t NextId() { return fNextId += 1 + int32_t(fNextIdStep++ % 3); }

    // The model's rows where aHolds, by id.
    std::vector<TModelRow> Where(const TRowTest& aHolds) const
    {
        std::vector<TModelRow> rows;
        for (const auto& [id, row] : fRows)
            if (aHolds(row)) rows.push_back(row);
        return rows;
    }
    std::vector<std::string> TableRows()
    {
        TOwned<TqmQuery> all = Query(u"SELECT id, grp, name, dt, amount FROM mt ORDER BY id");
        all->Open();
        return ReadAll(*all);
    }

    // A random condition over the columns with parameters, bound by name or by position.
    TCondition RandomCondition(std::mt19937& aRandom)
    {
        const bool byName = aRandom() % 2;
        // Names the parameters in the order they stand in the text.
        const auto param = [byName](TParams& aParams, int aIndex, const char16_t* aName) -> TParam&
        { return byName ? *aParams.ParamByName(aName) : *aParams.Items(aIndex); };
        TCondition c;
        switch (aRandom() % 9)
        {
        case 0:
        {
            const std::optional<int32_t> g = RandomGrp(aRandom);
            c.Where = u"grp = :g";
            c.Description = "grp = " + (g ? std::to_string(*g) : "null");
            c.SetParams = [=](TParams& p, int o) { SetInteger(param(p, o, u"g"), g); };
            c.Holds = [g](const TModelRow& r) { return g && r.Grp == g; };
            break;
        }
        case 1:
        {
            const std::optional<std::u16string> n = RandomName(aRandom);
            c.Where = u"name = :n";
            c.Description = "name = " + (n ? Utf16ToUtf8(*n) : "null");
            c.SetParams = [=](TParams& p, int o) { SetText(param(p, o, u"n"), n); };
            c.Holds = [n](const TModelRow& r) { return n && r.Name == n; };
            break;
        }
        case 2:
        {
            const std::u16string n = RandomWord(aRandom);
            c.Where = u"name < :n";
            c.Description = "name < " + Utf16ToUtf8(n);
            c.SetParams = [=](TParams& p, int o) { SetText(param(p, o, u"n"), n); };
            c.Holds = [n](const TModelRow& r) { return r.Name && *r.Name < n; };
            break;
        }
        case 3:
        {
            const std::optional<int32_t> d = RandomDay(aRandom);
            c.Where = u"dt >= :d";
            c.Description = "day >= " + (d ? std::to_string(*d) : "null");
            c.SetParams = [=](TParams& p, int o) { SetDay(param(p, o, u"d"), d); };
            c.Holds = [d](const TModelRow& r) { return d && r.Day && *r.Day >= *d; };
            break;
        }
        case 4:
        {
            const std::optional<double> a = RandomAmount(aRandom);
            c.Where = u"amount < :a";
            c.Description = "amount < " + (a ? std::to_string(*a) : "null");
            c.SetParams = [=](TParams& p, int o) { SetAmount(param(p, o, u"a"), a); };
            c.Holds = [a](const TModelRow& r) { return a && r.Amount && *r.Amount < *a; };
            break;
        }
        case 5:
        {
            const int32_t low = int32_t(aRandom() % 6);
            const int32_t high = low + int32_t(aRandom() % 3);
            c.Where = u"grp BETWEEN :lo AND :hi";
            c.Description = "grp between " + std::to_string(low) + " and " + std::to_string(high);
            c.SetParams = [=](TParams& p, int o)
            {
                param(p, o, u"lo").SetAsInteger(low);
                param(p, o + 1, u"hi").SetAsInteger(high);
            };
            c.Holds = [=](const TModelRow& r) { return r.Grp && *r.Grp >= low && *r.Grp <= high; };
            break;
        }
        case 6:
        {
            const std::optional<int32_t> g = RandomGrp(aRandom);
            const std::optional<std::u16string> n = RandomName(aRandom);
            c.Where = u"grp = :g OR name = :n";
            c.Description =
                "grp = " + (g ? std::to_string(*g) : "null") + " or name = " + (n ? Utf16ToUtf8(*n) : "null");
            c.SetParams = [=](TParams& p, int o)
            {
                SetInteger(param(p, o, u"g"), g);
                SetText(param(p, o + 1, u"n"), n);
            };
            c.Holds = [=](const TModelRow& r) { return (g && r.Grp == g) || (n && r.Name == n); };
            break;
        }
        case 7:
        {
            // A day and an amount together; the date parameter stands before the float one.
            const int32_t d = cDay0 + int32_t(aRandom() % 40);
            const double a = double(int32_t(aRandom() % 81) - 40) / 4.0;
            c.Where = u"dt < :d AND amount >= :a";
            c.Description = "day < " + std::to_string(d) + " and amount >= " + std::to_string(a);
            c.SetParams = [=](TParams& p, int o)
            {
                param(p, o, u"d").SetAsDate(double(d));
                param(p, o + 1, u"a").SetAsFloat(a);
            };
            c.Holds = [=](const TModelRow& r) { return r.Day && *r.Day < d && r.Amount && *r.Amount >= a; };
            break;
        }
        default:
        {
            // The same name twice gives two parameters, each of which needs its value.
            const int32_t g = int32_t(aRandom() % 6);
            c.Where = u"grp = :g OR id = :g";
            c.Description = "grp = " + std::to_string(g) + " or id = " + std::to_string(g);
            c.SetParams = [=](TParams& p, int o)
            {
                p.Items(o)->SetAsInteger(g);
                p.Items(o + 1)->SetAsInteger(g);
            };
            c.Holds = [=](const TModelRow& r) { return r.Grp == g || r.Id == g; };
        }
        }
        return c;
    }

    // Navigation over an open result against the rows it must show, in order: First, Next, Prior,
    // Last, MoveBy, RecNo, RecordCount, Bof and Eof, Locate and Lookup by id.
    void CheckNavigation(TDataSet& aData, const std::vector<std::string>& aExpected,
                         const std::vector<int32_t>& aIds, std::mt19937& aRandom, const std::string& aWhere)
    {
        SCOPED_TRACE(aWhere);
        const int n = int(aExpected.size());
        ASSERT_EQ(aData.RecordCount(), n);
        aData.First();
        if (n == 0)
        {
            EXPECT_TRUE(aData.Bof());
            EXPECT_TRUE(aData.Eof());
            EXPECT_FALSE(aData.Locate(u"id", Variant(int32_t(1)), {}));
            return;
        }
        EXPECT_TRUE(aData.Bof());
        EXPECT_FALSE(aData.Eof());
        for (int i = 0; i < n; ++i)
        {
            EXPECT_EQ(aData.RecNo(), i + 1);
            EXPECT_EQ(Show(CurrentRow(aData)), aExpected[size_t(i)]) << "forward " << i;
            aData.Next();
        }
        EXPECT_TRUE(aData.Eof());
        aData.Last();
        EXPECT_EQ(aData.RecNo(), n);
        EXPECT_FALSE(aData.Bof() && n > 1);
        for (int i = n - 1; i >= 0; --i)
        {
            EXPECT_EQ(Show(CurrentRow(aData)), aExpected[size_t(i)]) << "backward " << i;
            aData.Prior();
        }
        EXPECT_TRUE(aData.Bof());
        EXPECT_EQ(aData.RecNo(), 1);
        // MoveBy stops at either end and answers the distance it went.
        int position = 0;
        for (int step = 0; step < 6; ++step)
        {
            const int distance = int(aRandom() % (2 * n + 3)) - (n + 1);
            const int target = std::clamp(position + distance, 0, n - 1);
            const int moved = aData.MoveBy(distance);
            EXPECT_EQ(moved, target - position) << "MoveBy(" << distance << ") from " << position;
            position = target;
            EXPECT_EQ(aData.RecNo(), position + 1);
            EXPECT_EQ(Show(CurrentRow(aData)), aExpected[size_t(position)]) << "MoveBy(" << distance << ")";
        }
        const int recNo = 1 + int(aRandom() % n);
        aData.SetRecNo(recNo);
        EXPECT_EQ(Show(CurrentRow(aData)), aExpected[size_t(recNo - 1)]) << "RecNo " << recNo;
        // Locate and Lookup find a shown id and miss one the result does not have.
        const int pick = int(aRandom() % n);
        ASSERT_TRUE(aData.Locate(u"id", Variant(aIds[size_t(pick)]), {}));
        EXPECT_EQ(Show(CurrentRow(aData)), aExpected[size_t(pick)]);
        EXPECT_EQ(aData.RecNo(), pick + 1);
        const Variant name = aData.Lookup(u"id", Variant(aIds[size_t(pick)]), u"name");
        const TModelRow& row = fRows.at(aIds[size_t(pick)]);
        if (row.Name)
            EXPECT_EQ(Utf16ToUtf8(name.AsString()), Utf16ToUtf8(*row.Name));
        else
            EXPECT_TRUE(name.IsNull());
        EXPECT_EQ(aData.RecNo(), pick + 1) << "Lookup leaves the record as it was";
        EXPECT_FALSE(aData.Locate(u"id", Variant(int32_t(-7)), {}));
        EXPECT_TRUE(aData.Lookup(u"id", Variant(int32_t(-7)), u"name").IsNull());
    }

    std::map<int32_t, TModelRow> fRows;
    int32_t fNextId = 0;
    uint32_t fNextIdStep = 0;
    int fQueries = 0;
    TOwned<TqmSession> fOtherSession;
    TOwned<TqmDatabase> fOtherDatabase;
};

std::vector<int32_t> Ids(const std::vector<TModelRow>& aRows)
{
    std::vector<int32_t> ids;
    for (const TModelRow& row : aRows)
        ids.push_back(row.Id);
    return ids;
}

// ---------------------------------------------------------------------------------------------------
// Parameters and results

// Each round: a random condition with parameters set by name or position on one query that lives across
// the rounds (prepared at times, its SQL text changed at times); the rows it shows, walked every way,
// equal the model's; another session changes the table between rounds.
TEST_F(QueryModelTest, ParametrisedResultsFollowTheModelAcrossExecutions)
{
    const uint32_t seed = TestSeed(20261216);
    std::mt19937 random(seed);
    Fill(random, 30);
    TOwned<TqmQuery> query = Query(u"SELECT id FROM mt");
    std::u16string lastWhere;
    const int rounds = 40 * ScaledRounds();
    for (int round = 0; round < rounds; ++round)
    {
        const TCondition c = RandomCondition(random);
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + ": " +
                     c.Description);
        if (c.Where != lastWhere)
        {
            query->SQL().SetText(u"SELECT id, grp, name, dt, amount FROM mt WHERE " + c.Where +
                                 u" ORDER BY id");
            EXPECT_FALSE(query->Prepared()) << "a new text unprepares";
            lastWhere = c.Where;
        }
        if (random() % 3 == 0) query->Prepare();
        c.SetParams(query->Params(), 0);
        query->Open();
        const std::vector<TModelRow> expected = Where(c.Holds);
        EXPECT_EQ(Joined(ReadAll(*query)), Joined(Shown(expected)));
        if (round % 4 == 0) CheckNavigation(*query, Shown(expected), Ids(expected), random, c.Description);
        query->Close();

        // The values stay for the next execution: the same rows again without setting them.
        if (random() % 4 == 0)
        {
            query->Open();
            EXPECT_EQ(Joined(ReadAll(*query)), Joined(Shown(expected))) << "again";
            query->Close();
        }

        // Another session changes the table.
        if (random() % 3 == 0)
        {
            const int32_t id = Ids(Where([](const TModelRow&) { return true; }))[random() % fRows.size()];
            TOwned<TqmQuery> change =
                Query(u"UPDATE mt SET grp = :g, name = :n WHERE id = :id", fOtherDatabase.get());
            TModelRow& row = fRows.at(id);
            row.Grp = RandomGrp(random);
            row.Name = RandomName(random);
            SetInteger(*change->ParamByName(u"g"), row.Grp);
            SetText(*change->ParamByName(u"n"), row.Name);
            change->ParamByName(u"id")->SetAsInteger(id);
            change->ExecSQL();
            EXPECT_EQ(change->RowsAffected(), 1);
        }
    }
    EXPECT_EQ(Joined(TableRows()), Joined(Shown(Where([](const TModelRow&) { return true; }))));
}

// A changed SQL text keeps the values of the parameters whose names stay; a new name starts without a
// value.
TEST_F(QueryModelTest, AChangedTextKeepsTheValuesOfTheNamesThatStay)
{
    std::mt19937 random(TestSeed(7));
    Fill(random, 20);
    TOwned<TqmQuery> query = Query(u"SELECT id, grp, name, dt, amount FROM mt WHERE grp = :g ORDER BY id");
    query->ParamByName(u"g")->SetAsInteger(2);
    query->Prepare();
    query->Open();
    EXPECT_EQ(Joined(ReadAll(*query)), Joined(Shown(Where([](const TModelRow& r) { return r.Grp == 2; }))));
    query->SQL().SetText(
        u"SELECT id, grp, name, dt, amount FROM mt WHERE grp = :g AND name >= :n ORDER BY id");
    EXPECT_FALSE(query->Active());
    EXPECT_FALSE(query->Prepared());
    ASSERT_EQ(query->ParamCount(), 2);
    EXPECT_EQ(query->ParamByName(u"g")->AsInteger(), 2);
    EXPECT_TRUE(query->ParamByName(u"n")->IsNull());
    query->ParamByName(u"n")->SetAsString(u"dog");
    query->Open();
    EXPECT_EQ(
        Joined(ReadAll(*query)),
        Joined(Shown(Where([](const TModelRow& r) { return r.Grp == 2 && r.Name && *r.Name >= u"dog"; }))));
    query->Close();
}

// A parameter that was given no value is NULL (so "grp = :g" holds for no row); fewer parameters than
// markers, a name the text does not have and a text without a statement are clear errors.
TEST_F(QueryModelTest, AParameterWithoutAValueIsNullAndTooFewAreAClearError)
{
    std::mt19937 random(TestSeed(11));
    Fill(random, 10);
    // A row of group 1, so that the second marker is compared at all.
    TOwned<TqmQuery> insert =
        Query(u"INSERT INTO mt (id, grp, name, dt, amount) VALUES (:id, :grp, :name, :dt, :amount)");
    Insert(*insert, {NextId(), 1, u"ant", cDay0, 1.5});
    const std::vector<std::string> one = Shown(Where([](const TModelRow& r) { return r.Grp == 1; }));
    for (const bool prepared : {false, true})
    {
        SCOPED_TRACE(prepared ? "prepared" : "direct");
        TOwned<TqmQuery> query =
            Query(u"SELECT id, grp, name, dt, amount FROM mt WHERE grp = :g ORDER BY id");
        if (prepared) query->Prepare();
        query->Open();
        EXPECT_EQ(Joined(ReadAll(*query)), "");
        query->Close();
        query->ParamByName(u"g")->SetAsInteger(1);
        query->Open();
        EXPECT_EQ(Joined(ReadAll(*query)), Joined(one));
        query->Close();
        EXPECT_NE(ErrorOf([&] { query->ParamByName(u"missing"); }), u"<none>");

        // Without ParamCheck the markers go to the engine as they stand. With no parameter at all the
        // statement has no values and shows no row; with one value for two markers the second has no
        // type, which the comparison refuses with its own error (that error once turned into an
        // internal one while its data listed the parameters).
        TOwned<TqmQuery> bare(qmNew<TqmQuery>(nullptr));
        bare->SetName(u"qryBare");
        bare->SetDatabase(fDatabase.get());
        bare->SetParamCheck(false);
        bare->SQL().SetText(u"SELECT id, grp, name, dt, amount FROM mt WHERE grp = ? AND id > ? ORDER BY id");
        EXPECT_EQ(bare->ParamCount(), 0);
        if (prepared) bare->Prepare();
        bare->Open();
        EXPECT_EQ(Joined(ReadAll(*bare)), "");
        bare->Close();
        bare->Params().CreateParam(ftInteger, u"p1", ptInput)->SetAsInteger(1);
        const std::u16string message = ErrorOf([&] { bare->Open(); });
        EXPECT_NE(message.find(u"Type mismatch (qmtInt32 <> qmtInterval) when comparing"),
                  std::u16string::npos)
            << Utf16ToUtf8(message);
        EXPECT_EQ(message.find(u"EAssertionFailed"), std::u16string::npos) << Utf16ToUtf8(message);
        EXPECT_FALSE(bare->Active());
        bare->Params().CreateParam(ftInteger, u"p2", ptInput);
        bare->Params().Items(1)->SetAsInteger(0);
        // A prepared statement keeps the type its marker had at the failing run.
        bare->Unprepare();
        if (prepared) bare->Prepare();
        bare->Open();
        EXPECT_EQ(Joined(ReadAll(*bare)), Joined(one));
        bare->Close();
    }
    TOwned<TqmQuery> empty = Query(u"");
    EXPECT_NE(ErrorOf([&] { empty->Open(); }).find(u"No SQL statement specified"), std::u16string::npos);
}

// ---------------------------------------------------------------------------------------------------
// Data changes

// Random UPDATEs, DELETEs and INSERTs with parameters, some prepared and run many times: RowsAffected is
// the model's count of rows the condition holds for, and the table equals the model afterwards.
TEST_F(QueryModelTest, ExecSqlAffectsTheRowsTheModelCounts)
{
    const uint32_t seed = TestSeed(31337);
    std::mt19937 random(seed);
    Fill(random, 40);
    TOwned<TqmQuery> insert =
        Query(u"INSERT INTO mt (id, grp, name, dt, amount) VALUES (:id, :grp, :name, :dt, :amount)");
    insert->Prepare();
    const int rounds = 40 * ScaledRounds();
    for (int round = 0; round < rounds; ++round)
    {
        const TCondition c = RandomCondition(random);
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + ": " +
                     c.Description);
        const std::vector<TModelRow> hit = Where(c.Holds);
        switch (random() % 4)
        {
        case 0:
        {
            // The new amount comes after the condition's parameters in the text.
            TOwned<TqmQuery> update = Query(u"UPDATE mt SET amount = amount + 1 WHERE " + c.Where);
            if (random() % 2) update->Prepare();
            c.SetParams(update->Params(), 0);
            update->ExecSQL();
            EXPECT_EQ(update->RowsAffected(), int32_t(hit.size()));
            for (const TModelRow& row : hit)
                if (fRows[row.Id].Amount) *fRows[row.Id].Amount += 1;
            break;
        }
        case 1:
        {
            TOwned<TqmQuery> update = Query(u"UPDATE mt SET name = :newname, dt = :newday WHERE " + c.Where);
            const std::optional<std::u16string> name = RandomName(random);
            const std::optional<int32_t> day = RandomDay(random);
            // The condition's parameters follow the two new ones: by position they stand two on.
            TParams& params = update->Params();
            SetText(*params.Items(0), name);
            SetDay(*params.Items(1), day);
            c.SetParams(params, 2);
            update->ExecSQL();
            EXPECT_EQ(update->RowsAffected(), int32_t(hit.size()));
            for (const TModelRow& row : hit)
            {
                fRows[row.Id].Name = name;
                fRows[row.Id].Day = day;
            }
            break;
        }
        case 2:
        {
            if (fRows.size() < 15) break;
            TOwned<TqmQuery> remove = Query(u"DELETE FROM mt WHERE " + c.Where);
            c.SetParams(remove->Params(), 0);
            remove->ExecSQL();
            EXPECT_EQ(remove->RowsAffected(), int32_t(hit.size()));
            for (const TModelRow& row : hit)
                fRows.erase(row.Id);
            break;
        }
        default:
            for (int i = 1 + int(random() % 3); i > 0; --i)
            {
                Insert(*insert, RandomRow(random, NextId()));
                EXPECT_EQ(insert->RowsAffected(), 1);
            }
        }
        if (round % 5 == 4)
        {
            ASSERT_EQ(Joined(TableRows()), Joined(Shown(Where([](const TModelRow&) { return true; }))));
        }
    }
    EXPECT_EQ(Joined(TableRows()), Joined(Shown(Where([](const TModelRow&) { return true; }))));
}

// ---------------------------------------------------------------------------------------------------
// Filters and Refresh

// A filter on a query's result shows the model's rows where both the WHERE and the filter hold, under
// the same navigation; switched off it shows the whole result again.
TEST_F(QueryModelTest, AFilterOnAResultShowsTheRowsItHolds)
{
    const uint32_t seed = TestSeed(4242);
    std::mt19937 random(seed);
    Fill(random, 40);
    const int rounds = 12 * ScaledRounds();
    for (int round = 0; round < rounds; ++round)
    {
        const TCondition c = RandomCondition(random);
        const bool live = random() % 2;
        const int32_t low = int32_t(random() % 60);
        const int32_t high = low + int32_t(random() % 40);
        const int32_t grp = int32_t(random() % 6);
        std::u16string filter;
        TRowTest keeps;
        switch (random() % 3)
        {
        case 0:
            filter = u"id >= " + U(std::to_string(low)) + u" and id < " + U(std::to_string(high));
            keeps = [=](const TModelRow& r) { return r.Id >= low && r.Id < high; };
            break;
        case 1:
            filter = u"grp = " + U(std::to_string(grp));
            keeps = [=](const TModelRow& r) { return r.Grp == grp; };
            break;
        default:
            filter = u"id < " + U(std::to_string(low)) + u" or grp = " + U(std::to_string(grp));
            keeps = [=](const TModelRow& r) { return r.Id < low || r.Grp == grp; };
        }
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + ": " +
                     c.Description + " filter " + Utf16ToUtf8(filter) + (live ? " live" : ""));
        TOwned<TqmQuery> query =
            Query(u"SELECT id, grp, name, dt, amount FROM mt WHERE " + c.Where + u" ORDER BY id");
        query->SetRequestLive(live);
        c.SetParams(query->Params(), 0);
        query->Open();
        query->SetFilter(filter);
        query->SetFiltered(true);
        const std::vector<TModelRow> expected =
            Where([&](const TModelRow& r) { return c.Holds(r) && keeps(r); });
        EXPECT_EQ(Joined(ReadAll(*query)), Joined(Shown(expected)));
        CheckNavigation(*query, Shown(expected), Ids(expected), random, c.Description);
        query->SetFiltered(false);
        EXPECT_EQ(Joined(ReadAll(*query)), Joined(Shown(Where(c.Holds))));
    }
}

// Another session changes the table under an open result: a live result shows the change after
// Refresh, a copied one keeps the rows it was opened with until it is opened again.
TEST_F(QueryModelTest, RefreshShowsAnotherSessionsChangesInALiveResult)
{
    const uint32_t seed = TestSeed(99);
    std::mt19937 random(seed);
    Fill(random, 30);
    const std::u16string text = u"SELECT id, grp, name, dt, amount FROM mt WHERE id >= 10 ORDER BY id";
    TOwned<TqmQuery> live = Query(text);
    live->SetRequestLive(true);
    live->Open();
    ASSERT_TRUE(live->CanModify());
    TOwned<TqmQuery> copied = Query(u"SELECT id, grp, name, dt, amount FROM mt WHERE id >= :low ORDER BY id");
    copied->ParamByName(u"low")->SetAsInteger(10);
    copied->Open();
    const auto inView = [](const TModelRow& r) { return r.Id >= 10; };
    const int rounds = 15 * ScaledRounds();
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        const std::vector<std::string> before = Shown(Where(inView));
        EXPECT_EQ(Joined(ReadAll(*copied)), Joined(before));
        const int32_t id = Ids(Where([](const TModelRow&) { return true; }))[random() % fRows.size()];
        switch (random() % 3)
        {
        case 0:
        {
            TOwned<TqmQuery> change =
                Query(u"UPDATE mt SET name = :n, amount = :a WHERE id = :id", fOtherDatabase.get());
            TModelRow& row = fRows.at(id);
            row.Name = RandomName(random);
            row.Amount = RandomAmount(random);
            SetText(*change->Params().Items(0), row.Name);
            SetAmount(*change->Params().Items(1), row.Amount);
            change->Params().Items(2)->SetAsInteger(id);
            change->ExecSQL();
            EXPECT_EQ(change->RowsAffected(), 1);
            break;
        }
        case 1:
        {
            if (fRows.size() < 10) break;
            TOwned<TqmQuery> change = Query(u"DELETE FROM mt WHERE id = :id", fOtherDatabase.get());
            change->ParamByName(u"id")->SetAsInteger(id);
            change->ExecSQL();
            EXPECT_EQ(change->RowsAffected(), 1);
            fRows.erase(id);
            break;
        }
        default:
        {
            TOwned<TqmQuery> change = Query(u"INSERT INTO mt (id, grp, name, dt, amount) VALUES (:id, :grp, "
                                            u":name, :dt, :amount)",
                                            fOtherDatabase.get());
            Insert(*change, RandomRow(random, NextId()));
            EXPECT_EQ(change->RowsAffected(), 1);
        }
        }
        live->Refresh();
        EXPECT_EQ(Joined(ReadAll(*live)), Joined(Shown(Where(inView))));
        copied->Refresh();
        EXPECT_EQ(Joined(ReadAll(*copied)), Joined(before)) << "a copied result keeps its rows";
        copied->Close();
        copied->Open();
    }
}

// ---------------------------------------------------------------------------------------------------
// Live results

// Edits, inserts and deletes through a live result reach the table, and the result shows the model's
// rows after each.
TEST_F(QueryModelTest, ChangesThroughALiveResultReachTheTableAndTheModel)
{
    const uint32_t seed = TestSeed(2718);
    std::mt19937 random(seed);
    Fill(random, 40);
    const int rounds = 6 * ScaledRounds();
    for (int round = 0; round < rounds; ++round)
    {
        const int32_t grp = int32_t(random() % 6);
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + " grp " +
                     std::to_string(grp));
        const auto inView = [grp](const TModelRow& r) { return r.Grp == grp; };
        TOwned<TqmQuery> live = Query(u"SELECT id, grp, name, dt, amount FROM mt WHERE grp = " +
                                      U(std::to_string(grp)) + u" ORDER BY id");
        live->SetRequestLive(true);
        live->Open();
        ASSERT_TRUE(live->CanModify());
        for (int step = 0; step < 12; ++step)
        {
            SCOPED_TRACE("step " + std::to_string(step));
            const std::vector<TModelRow> view = Where(inView);
            switch (random() % 3)
            {
            case 0:
            {
                if (view.empty()) break;
                const TModelRow& old = view[random() % view.size()];
                ASSERT_TRUE(live->Locate(u"id", Variant(old.Id), {}));
                TModelRow row = old;
                row.Name = RandomName(random);
                row.Day = RandomDay(random);
                row.Amount = RandomAmount(random);
                live->Edit();
                SetField(*live, row);
                live->Post();
                fRows[row.Id] = row;
                break;
            }
            case 1:
            {
                TModelRow row = RandomRow(random, NextId());
                row.Grp = grp;
                if (random() % 2)
                    live->Append();
                else
                    live->Insert();
                live->FieldByName(u"id")->SetAsInteger(row.Id);
                live->FieldByName(u"grp")->SetAsInteger(grp);
                SetField(*live, row);
                live->Post();
                fRows[row.Id] = row;
                break;
            }
            default:
            {
                if (view.empty()) break;
                const TModelRow& old = view[random() % view.size()];
                ASSERT_TRUE(live->Locate(u"id", Variant(old.Id), {}));
                live->Delete();
                fRows.erase(old.Id);
            }
            }
            const std::vector<TModelRow> expected = Where(inView);
            ASSERT_EQ(Joined(ReadAll(*live)), Joined(Shown(expected)));
        }
        CheckNavigation(*live, Shown(Where(inView)), Ids(Where(inView)), random, "live");
        live->Close();
        ASSERT_EQ(Joined(TableRows()), Joined(Shown(Where([](const TModelRow&) { return true; }))));
    }
}

// A result that cannot be live answers CanModify false, and each change through it is refused with an
// error; the table stays as it was.
TEST_F(QueryModelTest, ChangingAResultThatCannotBeLiveIsRefused)
{
    std::mt19937 random(TestSeed(5));
    Fill(random, 20);
    const char16_t* const texts[] = {
        u"SELECT grp, COUNT(*) AS n FROM mt GROUP BY grp",
        u"SELECT DISTINCT grp FROM mt",
        u"SELECT a.id, b.grp FROM mt a, mt b WHERE a.id = b.id",
        u"SELECT TOP 3 id, grp FROM mt ORDER BY id",
    };
    const std::string table = Joined(TableRows());
    for (const char16_t* text : texts)
    {
        SCOPED_TRACE(Utf16ToUtf8(text));
        TOwned<TqmQuery> query = Query(text);
        query->SetRequestLive(true);
        query->Open();
        EXPECT_FALSE(query->CanModify());
        EXPECT_NE(ErrorOf([&] { query->Edit(); }), u"<none>");
        EXPECT_EQ(query->State(), dsBrowse);
        EXPECT_NE(ErrorOf([&] { query->Append(); }), u"<none>");
        EXPECT_EQ(query->State(), dsBrowse);
        EXPECT_NE(ErrorOf([&] { query->Delete(); }), u"<none>");
        EXPECT_NE(ErrorOf([&] { query->SetRequestLive(false); }), u"<none>") << "only while closed";
    }
    // A WHERE with a parameter gives the model's rows live or not; when not, a change is refused.
    TOwned<TqmQuery> query = Query(u"SELECT id, grp, name, dt, amount FROM mt WHERE grp = :g ORDER BY id");
    query->SetRequestLive(true);
    query->ParamByName(u"g")->SetAsInteger(2);
    query->Open();
    EXPECT_EQ(Joined(ReadAll(*query)), Joined(Shown(Where([](const TModelRow& r) { return r.Grp == 2; }))));
    if (!query->CanModify())
    {
        EXPECT_NE(ErrorOf([&] { query->Edit(); }), u"<none>");
    }
    query->Close();
    // A NULL parameter prints into the live filter as a comparison with the NULL literal, which does
    // not compile: the result is then a copy (it once failed the whole query).
    SetInteger(*query->ParamByName(u"g"), std::nullopt);
    query->Open();
    EXPECT_EQ(Joined(ReadAll(*query)), "");
    query->Close();
    EXPECT_EQ(Joined(TableRows()), table);
}

// ---------------------------------------------------------------------------------------------------
// Master and detail

// A detail query whose parameter takes the master's field of its name runs again at each move of the
// master and shows the model's rows of the master's group.
TEST_F(QueryModelTest, ADetailQueryFollowsTheMastersMoves)
{
    const uint32_t seed = TestSeed(1234);
    std::mt19937 random(seed);
    Fill(random, 40);
    TOwned<TqmQuery> master = Query(u"SELECT DISTINCT grp FROM mt WHERE grp IS NOT NULL ORDER BY grp");
    master->Open();
    std::vector<int32_t> groups;
    for (const auto& [id, row] : fRows)
        if (row.Grp && std::find(groups.begin(), groups.end(), *row.Grp) == groups.end())
            groups.push_back(*row.Grp);
    std::sort(groups.begin(), groups.end());
    ASSERT_EQ(master->RecordCount(), int(groups.size()));
    TOwned<TDataSource> source(qmNew<TDataSource>(nullptr));
    source->SetName(u"dsMaster");
    source->SetDataSet(master.get());
    TOwned<TqmQuery> detail = Query(u"SELECT id, grp, name, dt, amount FROM mt WHERE grp = :grp ORDER BY id");
    detail->SetDataSource(source.get());
    detail->Open();
    int position = 0;
    const int rounds = 30 * ScaledRounds();
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        const int n = int(groups.size());
        switch (random() % 6)
        {
        case 0:
            master->Next();
            position = std::min(position + 1, n - 1);
            break;
        case 1:
            master->Prior();
            position = std::max(position - 1, 0);
            break;
        case 2:
            master->First();
            position = 0;
            break;
        case 3:
            master->Last();
            position = n - 1;
            break;
        case 4:
        {
            const int distance = int(random() % 5) - 2;
            master->MoveBy(distance);
            position = std::clamp(position + distance, 0, n - 1);
            break;
        }
        default:
            position = int(random() % n);
            ASSERT_TRUE(master->Locate(u"grp", Variant(groups[size_t(position)]), {}));
        }
        const int32_t grp = groups[size_t(position)];
        ASSERT_EQ(master->FieldByName(u"grp")->AsInteger(), grp);
        EXPECT_EQ(Joined(ReadAll(*detail)),
                  Joined(Shown(Where([grp](const TModelRow& r) { return r.Grp == grp; }))))
            << "master grp " << grp;
    }
    detail->SetDataSource(nullptr);
    EXPECT_NE(ErrorOf(
                  [&]
                  {
                      source->SetDataSet(detail.get());
                      detail->SetDataSource(source.get());
                  }),
              u"<none>")
        << "a dataset cannot be its own master";
    source->SetDataSet(nullptr);
}

} // namespace
} // namespace qm::test
