#pragma once
// A model of foreign keys for tests that drive the engine: the tables of a schema as maps of rows, the
// foreign keys with their ON DELETE / ON UPDATE actions, and the engine's way of carrying them out, one
// record change at a time in the order its notifications run. The schema has a master with two
// references from one detail table (cascade and restrict/clear), a chain of three tables, two
// multi-column references to one unique key and a self-reference.

#include "conversion/qmseRefIntEngine.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qm::refmodel
{

inline constexpr uint32_t cKeyViolation = 9729;

using TVal = std::optional<int32_t>;
using TValues = std::vector<TVal>; // column 0 is the primary key "id"

enum TAction
{
    raCascade,
    raSetNull,
    raSetDefault,
    raRestrict
};

struct TTable
{
    std::u16string Name;
    std::vector<std::u16string> Columns;
    std::vector<TVal> Defaults;
    // Columns that together are unique besides the key (none, or the master key of p).
    std::vector<int> Unique;
    // Rows by record identity, which a change of the key keeps.
    std::map<int64_t, TValues> Rows;
};

struct TForeignKey
{
    int Detail;
    std::vector<int> DetailColumns;
    int Master;
    std::vector<int> MasterColumns;
    TAction OnDelete, OnUpdate;
};

// A reference in a table's descriptor: the required master of a foreign key of the table, or the actions
// of one that names the table as master.
struct TReference
{
    int Key;
    bool MasterSide;
};

enum TTableId
{
    tM,
    tA,
    tB,
    tP,
    tC,
    tS,
    tTables
};

struct TModel
{
    std::vector<TTable> Tables;
    std::vector<TForeignKey> Keys;
    std::vector<std::vector<TReference>> References;
    int64_t NextRid = 1;
};

// The schema as SQL, and the same in the model.
inline const char16_t* const cSchema[] = {
    u"CREATE TABLE m (id INT PRIMARY KEY, v INT)",
    u"CREATE TABLE a (id INT PRIMARY KEY, m1 INT REFERENCES m ON DELETE CASCADE ON UPDATE CASCADE, "
    u"m2 INT REFERENCES m ON DELETE RESTRICT ON UPDATE SET NULL)",
    u"CREATE TABLE b (id INT PRIMARY KEY, aid INT DEFAULT 0 REFERENCES a ON DELETE CASCADE ON UPDATE SET "
    u"DEFAULT)",
    u"CREATE TABLE p (id INT PRIMARY KEY, x INT NOT NULL, y INT NOT NULL, UNIQUE (x, y))",
    u"CREATE TABLE c (id INT PRIMARY KEY, cx INT DEFAULT 1, cy INT DEFAULT 1, dx INT, dy INT, "
    u"FOREIGN KEY (cx, cy) REFERENCES p (x, y) ON DELETE SET DEFAULT ON UPDATE RESTRICT, "
    u"FOREIGN KEY (dx, dy) REFERENCES p (x, y) ON DELETE SET NULL ON UPDATE CASCADE)",
    // No column named: the reference is to the primary key, though the referencing column is one of s.
    u"CREATE TABLE s (id INT PRIMARY KEY, parent INT REFERENCES s ON DELETE CASCADE ON UPDATE CASCADE)",
};

inline TModel NewModel()
{
    TModel model;
    model.Tables = {
        {u"m", {u"id", u"v"}, {{}, {}}, {}, {}},
        {u"a", {u"id", u"m1", u"m2"}, {{}, {}, {}}, {}, {}},
        {u"b", {u"id", u"aid"}, {{}, 0}, {}, {}},
        {u"p", {u"id", u"x", u"y"}, {{}, {}, {}}, {1, 2}, {}},
        {u"c", {u"id", u"cx", u"cy", u"dx", u"dy"}, {{}, 1, 1, {}, {}}, {}, {}},
        {u"s", {u"id", u"parent"}, {{}, {}}, {}, {}},
    };
    model.Keys = {
        {tA, {1}, tM, {0}, raCascade, raCascade},       {tA, {2}, tM, {0}, raRestrict, raSetNull},
        {tB, {1}, tA, {0}, raCascade, raSetDefault},    {tC, {1, 2}, tP, {1, 2}, raSetDefault, raRestrict},
        {tC, {3, 4}, tP, {1, 2}, raSetNull, raCascade}, {tS, {1}, tS, {0}, raCascade, raCascade},
    };
    model.References.resize(tTables);
    for (int key = 0; key < int(model.Keys.size()); ++key)
    {
        model.References[size_t(model.Keys[size_t(key)].Detail)].push_back({key, false});
        model.References[size_t(model.Keys[size_t(key)].Master)].push_back({key, true});
    }
    return model;
}

inline TValues Pick(const TValues& aRow, const std::vector<int>& aColumns)
{
    TValues values;
    for (int column : aColumns)
        values.push_back(aRow[size_t(column)]);
    return values;
}

inline bool HasNull(const TValues& aValues)
{
    return std::any_of(aValues.begin(), aValues.end(), [](const TVal& aValue) { return !aValue; });
}

// What the engine does to the model, one record change at a time, in the order its notifications run.
class TEngineModel
{
  public:
    explicit TEngineModel(TModel& aModel) : fModel(aModel) {}

    uint32_t Insert(int aTable, const TValues& aRow)
    {
        TTable& table = fModel.Tables[size_t(aTable)];
        if (Collides(aTable, aRow, 0)) return cKeyViolation;
        table.Rows[fModel.NextRid++] = aRow;
        const auto& references = fModel.References[size_t(aTable)];
        for (auto it = references.rbegin(); it != references.rend(); ++it)
            if (!it->MasterSide)
                if (uint32_t code = RequireMaster(fModel.Keys[size_t(it->Key)], aRow)) return code;
        return 0;
    }

    uint32_t Modify(int aTable, int64_t aRid, const TValues& aRow)
    {
        TTable& table = fModel.Tables[size_t(aTable)];
        const TValues old = table.Rows.at(aRid);
        if (Collides(aTable, aRow, aRid)) return cKeyViolation;
        table.Rows[aRid] = aRow;
        TChain link(fChain, {aTable, aRid});
        const auto& references = fModel.References[size_t(aTable)];
        for (auto it = references.rbegin(); it != references.rend(); ++it)
        {
            const TForeignKey& key = fModel.Keys[size_t(it->Key)];
            if (!it->MasterSide)
            {
                if (Pick(old, key.DetailColumns) == Pick(aRow, key.DetailColumns)) continue;
                if (uint32_t code = RequireMaster(key, aRow)) return code;
                continue;
            }
            const TValues oldKey = Pick(old, key.MasterColumns), newKey = Pick(aRow, key.MasterColumns);
            if (oldKey == newKey || HasNull(oldKey)) continue;
            const std::vector<int64_t> details = Details(key, oldKey);
            if (key.OnUpdate == raRestrict)
            {
                if (!details.empty()) return qmDetailExistsErrorCode;
                continue;
            }
            if (uint32_t code = ChangeDetails(key, details, key.OnUpdate, newKey)) return code;
        }
        return 0;
    }

    uint32_t Delete(int aTable, int64_t aRid)
    {
        TTable& table = fModel.Tables[size_t(aTable)];
        const TValues old = table.Rows.at(aRid);
        const auto& references = fModel.References[size_t(aTable)];
        // Blocking details refuse before anything changes.
        for (auto it = references.rbegin(); it != references.rend(); ++it)
        {
            const TForeignKey& key = fModel.Keys[size_t(it->Key)];
            const TValues oldKey = Pick(old, key.MasterColumns);
            if (it->MasterSide && key.OnDelete == raRestrict && !HasNull(oldKey) &&
                !Details(key, oldKey).empty())
                return qmDetailExistsErrorCode;
        }
        table.Rows.erase(aRid);
        TChain link(fChain, {aTable, aRid});
        for (auto it = references.rbegin(); it != references.rend(); ++it)
        {
            const TForeignKey& key = fModel.Keys[size_t(it->Key)];
            const TValues oldKey = Pick(old, key.MasterColumns);
            if (!it->MasterSide || key.OnDelete == raRestrict || HasNull(oldKey)) continue;
            const std::vector<int64_t> details = Details(key, oldKey);
            if (key.OnDelete == raCascade)
            {
                for (int64_t rid : details)
                    if (fModel.Tables[size_t(key.Detail)].Rows.count(rid))
                        if (uint32_t code = Delete(key.Detail, rid)) return code;
                continue;
            }
            if (uint32_t code = ChangeDetails(key, details, key.OnDelete, {})) return code;
        }
        return 0;
    }

  private:
    struct TLink
    {
        int Table;
        int64_t Rid;
    };
    // The record changes whose after-actions run, for the life of a scope.
    struct TChain
    {
        TChain(std::vector<TLink>& aChain, TLink aLink) : Chain(aChain) { Chain.push_back(aLink); }
        ~TChain() { Chain.pop_back(); }
        std::vector<TLink>& Chain;
    };

    bool Collides(int aTable, const TValues& aRow, int64_t aRid) const
    {
        const TTable& table = fModel.Tables[size_t(aTable)];
        for (const auto& [rid, row] : table.Rows)
        {
            if (rid == aRid) continue;
            if (row[0] == aRow[0]) return true;
            if (!table.Unique.empty() && Pick(row, table.Unique) == Pick(aRow, table.Unique)) return true;
        }
        return false;
    }
    uint32_t RequireMaster(const TForeignKey& aKey, const TValues& aRow) const
    {
        const TValues key = Pick(aRow, aKey.DetailColumns);
        if (HasNull(key)) return 0;
        for (const auto& [rid, row] : fModel.Tables[size_t(aKey.Master)].Rows)
            if (Pick(row, aKey.MasterColumns) == key) return 0;
        return qmMasterMissingErrorCode;
    }
    std::vector<int64_t> Details(const TForeignKey& aKey, const TValues& aMasterKey) const
    {
        std::vector<int64_t> rids;
        for (const auto& [rid, row] : fModel.Tables[size_t(aKey.Detail)].Rows)
            if (Pick(row, aKey.DetailColumns) == aMasterKey) rids.push_back(rid);
        return rids;
    }
    // Cascades a new key, clears or sets to the defaults the referencing columns of each detail.
    uint32_t ChangeDetails(const TForeignKey& aKey, const std::vector<int64_t>& aDetails, TAction aAction,
                           const TValues& aNewKey)
    {
        TTable& detail = fModel.Tables[size_t(aKey.Detail)];
        for (int64_t rid : aDetails)
        {
            if (!detail.Rows.count(rid)) continue;
            for (const TLink& link : fChain)
                if (link.Table == aKey.Detail && link.Rid == rid) return qmCascadeRefusedErrorCode;
            TValues row = detail.Rows.at(rid);
            for (size_t i = 0; i < aKey.DetailColumns.size(); ++i)
            {
                const auto column = size_t(aKey.DetailColumns[i]);
                row[column] = aAction == raCascade   ? aNewKey[i]
                              : aAction == raSetNull ? TVal()
                                                     : detail.Defaults[column];
            }
            if (uint32_t code = Modify(aKey.Detail, rid, row)) return code;
        }
        return 0;
    }

    TModel& fModel;
    std::vector<TLink> fChain;
};

// A value of a referencing column: mostly a key the master has, now and then one it lacks or NULL.
inline TVal RandomReference(const TModel& aModel, const TForeignKey& aKey, size_t aColumn,
                            std::mt19937& aRandom)
{
    const TTable& master = aModel.Tables[size_t(aKey.Master)];
    const uint32_t roll = aRandom() % 16;
    if (roll < 2) return std::nullopt;
    if (roll == 2 || master.Rows.empty()) return int32_t(aRandom() % 12);
    auto it = master.Rows.begin();
    std::advance(it, aRandom() % master.Rows.size());
    return it->second[size_t(aKey.MasterColumns[aColumn])];
}

// The referencing columns of a row of aTable drawn anew.
inline void RandomReferences(const TModel& aModel, int aTable, TValues& aRow, std::mt19937& aRandom)
{
    for (const TForeignKey& key : aModel.Keys)
    {
        if (key.Detail != aTable) continue;
        // A multi-column reference mostly takes its values from one master row, now and then with one of
        // them NULL.
        const TTable& master = aModel.Tables[size_t(key.Master)];
        if (key.DetailColumns.size() > 1 && !master.Rows.empty() && aRandom() % 4 != 0)
        {
            auto it = master.Rows.begin();
            std::advance(it, aRandom() % master.Rows.size());
            for (size_t i = 0; i < key.DetailColumns.size(); ++i)
                aRow[size_t(key.DetailColumns[i])] = it->second[size_t(key.MasterColumns[i])];
            if (aRandom() % 5 == 0)
                aRow[size_t(key.DetailColumns[aRandom() % key.DetailColumns.size()])].reset();
            continue;
        }
        for (size_t i = 0; i < key.DetailColumns.size(); ++i)
            aRow[size_t(key.DetailColumns[i])] = RandomReference(aModel, key, i, aRandom);
    }
}

// A row for aTable: a key that is often free, and references drawn as above.
inline TValues RandomRow(const TModel& aModel, int aTable, std::mt19937& aRandom)
{
    const TTable& table = aModel.Tables[size_t(aTable)];
    TValues row(table.Columns.size());
    // Now and then a key the table has already.
    row[0] = int32_t(aRandom() % 16);
    for (int attempt = 0; aRandom() % 8 && attempt < 20; ++attempt)
    {
        bool taken = false;
        for (const auto& [rid, other] : table.Rows)
            taken = taken || other[0] == row[0];
        if (!taken) break;
        row[0] = int32_t(aRandom() % 24);
    }
    for (size_t column = 1; column < row.size(); ++column)
        row[column] = int32_t(aRandom() % 5);
    RandomReferences(aModel, aTable, row, aRandom);
    return row;
}

} // namespace qm::refmodel
