// One writer session works in nested transaction levels on a table with an auto-increment id, a unique
// and a plain index and a BLOB, through a table dataset (inserts, updates that move keys, deletes, BLOB
// writes, partial overwrites and truncations) and SQL (INSERT ... SELECT, UPDATE and DELETE, some of
// which fail half way), and commits or rolls back each level; a seeded model gives what the writer must
// see after every step, in every index order and to the last BLOB byte. A second session reads the
// committed rows, or the rows its snapshot transaction fixed, whatever the writer does meanwhile; a
// dataset positioned on a row that a rollback takes away or moves steps to the model's neighbour; and
// an engine restart keeps exactly what was committed, also after an abandoned transaction. The same
// runs over the study program's question table and its nested answer-history table, which share one
// file: a level's rollback takes back the changes of both, and a snapshot that read only the questions
// sees the history as it was too.

#include "StudySqlEngine.h"

#include "client/qmdbResultCodes.h"
#include "platform/Format.h"
#include "storage/StorageTestSupport.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace qm::test
{
namespace
{

constexpr uint32_t cKeyViolation = 9729;
constexpr int32_t cKeys = 40;  // k is drawn from 0 .. cKeys - 1, and SQL moves it by cKeys
constexpr int32_t cGroups = 4; // g is drawn from 0 .. cGroups - 1
constexpr size_t cMaxLevels = 4;

struct TRow
{
    int32_t K = 0;
    int32_t G = 0;
    std::u16string S;
    std::string B; // the BLOB's bytes; a null BLOB reads as none
    bool operator==(const TRow&) const = default;
};
using TRows = std::map<int32_t, TRow>; // by id

// What one transaction level (or the committed state) holds.
struct TState
{
    TRows Rows;
    int32_t NextId = 1;
};

std::string Bytes(std::mt19937& aRandom, size_t aLength)
{
    std::string bytes(aLength, '\0');
    const uint8_t seed = uint8_t(aRandom());
    for (size_t i = 0; i < aLength; ++i)
        bytes[i] = char(uint8_t(seed + i * 31 + (i >> 9)));
    return bytes;
}

// A BLOB length: mostly small, sometimes over several blocks.
size_t BlobLength(std::mt19937& aRandom)
{
    const uint32_t kind = aRandom() % 10;
    return kind < 3 ? 0 : kind < 8 ? aRandom() % 600 : 5000 + aRandom() % 40000;
}

std::string Describe(const TRow& aRow)
{
    return "k " + std::to_string(aRow.K) + " g " + std::to_string(aRow.G) + " s " + Utf16ToUtf8(aRow.S) +
           " blob " + std::to_string(aRow.B.size());
}

uint32_t Outcome(const std::function<void()>& aStep)
{
    try
    {
        aStep();
    }
    catch (const EqmDatabaseError& e)
    {
        return e.ErrorCode();
    }
    return 0;
}

class NestedLevelsModelTest : public StudySqlEngineTest
{
  protected:
    void SetUp() override
    {
        StudySqlEngineTest::SetUp();
        Exec(u"CREATE TABLE t (id AUTOINC, k INTEGER, g INTEGER, s VARCHAR(16), b BLOB)");
        Exec(u"CREATE UNIQUE INDEX t_id ON t (id)");
        Exec(u"CREATE UNIQUE INDEX t_k ON t (k)");
        Exec(u"CREATE INDEX t_g ON t (g)");
        ConnectReader();
    }
    void TearDown() override
    {
        CloseAll();
        StudySqlEngineTest::TearDown();
    }

    void ConnectReader() { ConnectSecond(fReaderSession, fReader); }
    void CloseAll()
    {
        fWriter.reset();
        fStepper.reset();
        fReader.reset();
        fReaderSession.reset();
    }

    TOwned<TqmTable> OpenTable(TqmDatabase* aDatabase, const std::u16string& aIndex, const char16_t* aName)
    {
        TOwned<TqmTable> table(qmNew<TqmTable>(nullptr));
        table->SetName(aName);
        table->SetDatabase(aDatabase);
        table->SetTableName(u"t");
        table->SetIndexName(aIndex);
        table->Open();
        return table;
    }

    static std::string BlobOf(TqmTable& aTable)
    {
        std::unique_ptr<TStream> stream(aTable.CreateBlobStream(aTable.FieldByName(u"b"), bmRead));
        std::string bytes(size_t(stream->Size()), '\0');
        if (!bytes.empty()) stream->ReadBuffer(bytes.data(), int64_t(bytes.size()));
        return bytes;
    }
    static int32_t IdOf(TqmTable& aTable) { return aTable.FieldByName(u"id")->AsInteger(); }
    static TRow RowOf(TqmTable& aTable, bool aBlob)
    {
        TRow row;
        row.K = aTable.FieldByName(u"k")->AsInteger();
        row.G = aTable.FieldByName(u"g")->AsInteger();
        row.S = aTable.FieldByName(u"s")->AsString();
        if (aBlob) row.B = BlobOf(aTable);
        return row;
    }

    // Every row as aDatabase sees it, in every index order, against aRows; BLOBs in id order.
    void Check(TqmDatabase* aDatabase, const TRows& aRows, const std::string& aWho)
    {
        SCOPED_TRACE(aWho);
        {
            TOwned<TqmTable> table = OpenTable(aDatabase, u"t_id", u"tblById");
            TRows seen;
            for (; !table->Eof(); table->Next())
            {
                const int32_t id = IdOf(*table);
                EXPECT_TRUE(seen.empty() || seen.rbegin()->first < id) << "id order at " << id;
                seen[id] = RowOf(*table, true);
            }
            EXPECT_EQ(seen.size(), aRows.size());
            for (const auto& [id, row] : aRows)
            {
                auto found = seen.find(id);
                if (found == seen.end())
                    ADD_FAILURE() << "id " << id << " missing: " << Describe(row);
                else if (!(found->second == row))
                    ADD_FAILURE() << "id " << id << " reads " << Describe(found->second) << ", not "
                                  << Describe(row)
                                  << (found->second.B != row.B ? " (BLOB bytes differ)" : "");
            }
            for (const auto& [id, row] : seen)
                if (!aRows.count(id))
                    ADD_FAILURE() << "id " << id << " should not be there: " << Describe(row);
        }
        {
            // By k: the unique order.
            std::vector<std::pair<int32_t, int32_t>> want, got;
            for (const auto& [id, row] : aRows)
                want.emplace_back(row.K, id);
            std::sort(want.begin(), want.end());
            TOwned<TqmTable> table = OpenTable(aDatabase, u"t_k", u"tblByK");
            for (; !table->Eof(); table->Next())
                got.emplace_back(table->FieldByName(u"k")->AsInteger(), IdOf(*table));
            EXPECT_EQ(got, want) << "k order";
        }
        {
            // By g: groups in order, each with its rows.
            std::map<int32_t, std::multiset<int32_t>> want, got;
            std::vector<int32_t> groups;
            for (const auto& [id, row] : aRows)
                want[row.G].insert(id);
            TOwned<TqmTable> table = OpenTable(aDatabase, u"t_g", u"tblByG");
            for (; !table->Eof(); table->Next())
            {
                groups.push_back(table->FieldByName(u"g")->AsInteger());
                got[groups.back()].insert(IdOf(*table));
            }
            EXPECT_TRUE(std::is_sorted(groups.begin(), groups.end())) << "g order";
            EXPECT_EQ(got, want) << "g groups";
        }
        {
            // Through SQL on the same database.
            int64_t sum = 0;
            for (const auto& [id, row] : aRows)
                sum += row.K * 7 + row.G + int64_t(row.B.size());
            TOwned<TqmQuery> query(qmNew<TqmQuery>(nullptr));
            query->SetName(u"qryCheck");
            query->SetDatabase(aDatabase);
            query->SQL().SetText(u"SELECT COUNT(*), SUM(k * 7 + g + COALESCE(OCTET_LENGTH(b), 0)) FROM t");
            query->Open();
            EXPECT_EQ(query->Fields()[0]->AsInteger(), int32_t(aRows.size())) << "SQL count";
            if (!aRows.empty())
            {
                EXPECT_EQ(query->Fields()[1]->AsLargeInt(), sum) << "SQL sum";
            }
        }
    }

    TState& Now() { return fLevels.empty() ? fCommitted : fLevels.back(); }
    bool InTransaction() const { return !fLevels.empty(); }

    int32_t AnyId(std::mt19937& aRandom)
    {
        const TRows& rows = Now().Rows;
        auto at = rows.begin();
        std::advance(at, aRandom() % rows.size());
        return at->first;
    }
    bool KeyTaken(int32_t aK, int32_t aExcept = 0)
    {
        for (const auto& [id, row] : Now().Rows)
            if (row.K == aK && id != aExcept) return true;
        return false;
    }

    void Writer()
    {
        if (!fWriter) fWriter = OpenTable(fDatabase.get(), u"t_id", u"tblWriter");
    }

    // Writer steps through the table dataset.
    void DataSetInsert(std::mt19937& aRandom)
    {
        Writer();
        TRow row{int32_t(aRandom() % cKeys), int32_t(aRandom() % cGroups),
                 u"i" + std::u16string(1, char16_t(u'a' + aRandom() % 26)),
                 Bytes(aRandom, BlobLength(aRandom))};
        SCOPED_TRACE("insert " + Describe(row));
        fWriter->Append();
        fWriter->FieldByName(u"k")->SetAsInteger(row.K);
        fWriter->FieldByName(u"g")->SetAsInteger(row.G);
        fWriter->FieldByName(u"s")->SetAsString(row.S);
        if (!row.B.empty())
        {
            std::unique_ptr<TStream> stream(fWriter->CreateBlobStream(fWriter->FieldByName(u"b"), bmWrite));
            stream->WriteBuffer(row.B.data(), int64_t(row.B.size()));
        }
        const uint32_t code = Outcome([&] { fWriter->Post(); });
        if (KeyTaken(row.K))
        {
            EXPECT_EQ(code, cKeyViolation);
            fWriter->Cancel();
            return;
        }
        ASSERT_EQ(code, 0u);
        EXPECT_EQ(IdOf(*fWriter), Now().NextId) << "the next auto-increment value";
        Now().Rows[IdOf(*fWriter)] = row;
        Now().NextId = std::max(Now().NextId, IdOf(*fWriter)) + 1;
    }

    void DataSetEdit(std::mt19937& aRandom)
    {
        if (Now().Rows.empty()) return;
        Writer();
        const int32_t id = AnyId(aRandom);
        ASSERT_TRUE(fWriter->FindKey({Variant(id)})) << id;
        TRow row = Now().Rows[id];
        fWriter->Edit();
        const uint32_t what = aRandom() % 6;
        std::string how;
        if (what == 0 || what == 5)
        {
            row.K = int32_t(aRandom() % cKeys);
            fWriter->FieldByName(u"k")->SetAsInteger(row.K);
            how += "k ";
        }
        if (what == 1 || what == 5)
        {
            row.G = int32_t(aRandom() % cGroups);
            fWriter->FieldByName(u"g")->SetAsInteger(row.G);
            how += "g ";
        }
        row.S = u"e" + std::u16string(1, char16_t(u'a' + aRandom() % 26));
        fWriter->FieldByName(u"s")->SetAsString(row.S);
        if (what == 2)
        {
            // Overwrite part of the BLOB, maybe growing it.
            const size_t at = row.B.empty() ? 0 : aRandom() % (row.B.size() + 1);
            const std::string bytes = Bytes(aRandom, 1 + aRandom() % 3000);
            std::unique_ptr<TStream> stream(
                fWriter->CreateBlobStream(fWriter->FieldByName(u"b"), bmReadWrite));
            stream->Seek(int64_t(at), soFromBeginning);
            stream->WriteBuffer(bytes.data(), int64_t(bytes.size()));
            if (row.B.size() < at + bytes.size()) row.B.resize(at + bytes.size());
            row.B.replace(at, bytes.size(), bytes);
            how += "blob at " + std::to_string(at) + "+" + std::to_string(bytes.size()) + " ";
        }
        else if (what == 3)
        {
            // Truncate it.
            const size_t length = row.B.empty() ? 0 : aRandom() % row.B.size();
            std::unique_ptr<TStream> stream(
                fWriter->CreateBlobStream(fWriter->FieldByName(u"b"), bmReadWrite));
            stream->SetSize(int64_t(length));
            row.B.resize(length);
            how += "truncate to " + std::to_string(length) + " ";
        }
        else if (what == 4)
        {
            if (aRandom() % 3 == 0)
            {
                fWriter->FieldByName(u"b")->Clear();
                row.B.clear();
                how += "blob cleared ";
            }
            else
            {
                row.B = Bytes(aRandom, BlobLength(aRandom));
                std::unique_ptr<TStream> stream(
                    fWriter->CreateBlobStream(fWriter->FieldByName(u"b"), bmWrite));
                stream->WriteBuffer(row.B.data(), int64_t(row.B.size()));
                how += "blob replaced " + std::to_string(row.B.size()) + " ";
            }
        }
        SCOPED_TRACE("edit " + std::to_string(id) + ": " + how + Describe(row));
        const uint32_t code = Outcome([&] { fWriter->Post(); });
        if (KeyTaken(row.K, id))
        {
            EXPECT_EQ(code, cKeyViolation);
            fWriter->Cancel();
            return;
        }
        ASSERT_EQ(code, 0u);
        Now().Rows[id] = row;
    }

    void DataSetDelete(std::mt19937& aRandom)
    {
        if (Now().Rows.empty()) return;
        Writer();
        const int32_t id = AnyId(aRandom);
        ASSERT_TRUE(fWriter->FindKey({Variant(id)})) << id;
        fWriter->Delete();
        Now().Rows.erase(id);
    }

    // INSERT ... SELECT copies the rows of a group with k moved by ±cKeys; it fails at the first copy
    // whose key is taken, and then leaves the level as it was.
    void SqlInsertSelect(std::mt19937& aRandom)
    {
        const int32_t group = int32_t(aRandom() % cGroups);
        const int32_t by = aRandom() % 2 ? cKeys : -cKeys;
        const std::u16string text = u"INSERT INTO t (k, g, s, b) SELECT k + " + IntToStr(by) +
                                    u", g, 'copy', b FROM t WHERE g = " + IntToStr(group);
        SCOPED_TRACE(Utf16ToUtf8(text));
        std::vector<TRow> copies;
        bool clash = false;
        for (const auto& [id, row] : Now().Rows)
            if (row.G == group)
            {
                copies.push_back(row);
                copies.back().K += by;
                copies.back().S = u"copy";
                clash = clash || KeyTaken(copies.back().K);
            }
        const uint32_t code = Outcome([&] { Exec(text); });
        if (clash)
        {
            EXPECT_EQ(code, cKeyViolation);
            return;
        }
        ASSERT_EQ(code, 0u);
        // The copies take the next ids in the order the statement met them: find each by its key.
        std::map<int32_t, TRow> byKey;
        for (const TRow& copy : copies)
            byKey[copy.K] = copy;
        TOwned<TqmQuery> query(qmNew<TqmQuery>(nullptr));
        query->SetName(u"qryNew");
        query->SetDatabase(fDatabase.get());
        query->SQL().SetText(u"SELECT id, k FROM t WHERE id >= " + IntToStr(Now().NextId));
        query->Open();
        std::set<int32_t> ids;
        for (; !query->Eof(); query->Next())
        {
            const int32_t id = query->Fields()[0]->AsInteger();
            const int32_t k = query->Fields()[1]->AsInteger();
            ASSERT_TRUE(byKey.count(k)) << "a copy with k " << k;
            Now().Rows[id] = byKey[k];
            ids.insert(id);
        }
        ASSERT_EQ(ids.size(), copies.size());
        if (!ids.empty())
        {
            EXPECT_EQ(*ids.begin(), Now().NextId);
            EXPECT_EQ(*ids.rbegin(), Now().NextId + int32_t(ids.size()) - 1);
            Now().NextId += int32_t(ids.size());
        }
    }

    // UPDATE moves the keys of a group by ±cKeys (or a fixed step when that cannot collide inside the
    // group), and fails when a moved key meets one outside the group.
    void SqlUpdate(std::mt19937& aRandom)
    {
        const int32_t group = int32_t(aRandom() % cGroups);
        const int32_t by = aRandom() % 2 ? cKeys : -cKeys;
        std::set<int32_t> inside, outside;
        for (const auto& [id, row] : Now().Rows)
            (row.G == group ? inside : outside).insert(row.K);
        bool clash = false, order = false;
        for (int32_t k : inside)
        {
            clash = clash || outside.count(k + by);
            order = order || inside.count(k + by); // the outcome would depend on the order of the rows
        }
        if (order) return;
        const std::u16string text =
            u"UPDATE t SET k = k + " + IntToStr(by) + u", s = 'upd' WHERE g = " + IntToStr(group);
        SCOPED_TRACE(Utf16ToUtf8(text));
        const uint32_t code = Outcome([&] { Exec(text); });
        if (clash)
        {
            EXPECT_EQ(code, cKeyViolation);
            return;
        }
        ASSERT_EQ(code, 0u);
        for (auto& [id, row] : Now().Rows)
            if (row.G == group)
            {
                row.K += by;
                row.S = u"upd";
            }
    }

    void SqlDelete(std::mt19937& aRandom)
    {
        const int32_t group = int32_t(aRandom() % cGroups);
        const int32_t below = int32_t(aRandom() % cKeys);
        const std::u16string text =
            u"DELETE FROM t WHERE g = " + IntToStr(group) + u" AND k < " + IntToStr(below);
        SCOPED_TRACE(Utf16ToUtf8(text));
        ASSERT_EQ(Outcome([&] { Exec(text); }), 0u);
        std::erase_if(Now().Rows, [&](const auto& aEntry)
                      { return aEntry.second.G == group && aEntry.second.K < below; });
    }

    void Start()
    {
        fDatabase->StartTransaction();
        fLevels.push_back(Now());
    }
    void Commit()
    {
        fDatabase->Commit();
        TState inner = std::move(fLevels.back());
        fLevels.pop_back();
        Now() = std::move(inner);
    }
    void Rollback()
    {
        fDatabase->Rollback();
        fLevels.pop_back();
    }

    // A dataset of the writer's session positioned on a row, by id or by k, maybe under a range on k
    // and a filter on g; after aChange (which ends a level) a step forward or back shows the model's
    // neighbour of the row it stood on, inside its range and filter, and an edit of a row the change
    // took away is refused.
    void PositionedStep(std::mt19937& aRandom, const std::function<void()>& aChange)
    {
        if (Now().Rows.empty()) return aChange();
        const bool byK = aRandom() % 2;
        const bool forward = aRandom() % 2;
        const bool filtered = aRandom() % 3 == 0;
        std::optional<std::pair<int32_t, int32_t>> range;
        if (byK && aRandom() % 2)
        {
            const int32_t low = int32_t(aRandom() % cKeys) - cKeys / 2;
            range = std::make_pair(low, low + cKeys);
        }
        const auto key = [&](int32_t aId, const TRow& aRow) { return byK ? aRow.K : aId; };
        const auto visible = [&](const TRow& aRow) {
            return (!range || (aRow.K >= range->first && aRow.K <= range->second)) &&
                   (!filtered || aRow.G % 2 == 0);
        };
        std::vector<std::pair<int32_t, int32_t>> candidates; // key, id
        for (const auto& [id, row] : Now().Rows)
            if (visible(row)) candidates.emplace_back(key(id, row), id);
        if (candidates.empty()) return aChange();
        std::sort(candidates.begin(), candidates.end());
        // Mostly a row that the innermost level made or changed, which its end may take away or move.
        const TRows& enclosing = fLevels.size() > 1 ? fLevels[fLevels.size() - 2].Rows : fCommitted.Rows;
        std::vector<std::pair<int32_t, int32_t>> changed;
        for (const auto& candidate : candidates)
        {
            const auto before = enclosing.find(candidate.second);
            if (before == enclosing.end() || !(before->second == Now().Rows[candidate.second]))
                changed.push_back(candidate);
        }
        if (!changed.empty() && aRandom() % 3) candidates = changed;
        const auto [standKey, standId] = candidates[aRandom() % candidates.size()];
        SCOPED_TRACE(
            std::string("stepper ") + (byK ? "by k" : "by id") + (filtered ? ", even g" : "") +
            (range ? ", k " + std::to_string(range->first) + ".." + std::to_string(range->second) : "") +
            ", on id " + std::to_string(standId) + (forward ? ", forward" : ", back"));
        fStepper = OpenTable(fDatabase.get(), byK ? u"t_k" : u"t_id", u"tblStepper");
        if (filtered)
        {
            fStepper->SetOnFilterRecord([](TDataSet& aDataSet, bool& aAccept)
                                        { aAccept = aDataSet.FieldByName(u"g")->AsInteger() % 2 == 0; });
            fStepper->SetFiltered(true);
        }
        if (range) fStepper->SetRange({Variant(range->first)}, {Variant(range->second)});
        ASSERT_TRUE(fStepper->Locate(u"id", Variant(standId), {}));
        fStoodBlob = BlobOf(*fStepper);
        aChange();
        std::optional<int32_t> want;
        for (const auto& [id, row] : Now().Rows)
        {
            if (!visible(row)) continue;
            const int32_t k = key(id, row);
            if (forward ? k > standKey && (!want || k < key(*want, Now().Rows[*want]))
                        : k < standKey && (!want || k > key(*want, Now().Rows[*want])))
                want = id;
        }
        const uint32_t act = aRandom() % 5;
        if (act == 4)
        {
            // The count under its range and filter.
            int32_t count = 0;
            for (const auto& [id, row] : Now().Rows)
                count += visible(row);
            EXPECT_EQ(fStepper->RecordCount(), count) << "the record count";
            fStepper.reset();
            return;
        }
        if (act != 0)
        {
            // Still in its place: there, visible and with the key the stepper found it by.
            const auto at = Now().Rows.find(standId);
            const bool there =
                at != Now().Rows.end() && visible(at->second) && key(standId, at->second) == standKey;
            return StoodOn(act, standId, there);
        }
        const uint32_t code = Outcome([&] { forward ? fStepper->Next() : fStepper->Prior(); });
        ASSERT_EQ(code, 0u);
        if (!want)
        {
            // At the end the dataset keeps showing the record it stood on, as it read it.
            EXPECT_TRUE(forward ? fStepper->Eof() : fStepper->Bof());
            EXPECT_EQ(IdOf(*fStepper), standId) << "no neighbour, yet it moved";
        }
        else
        {
            EXPECT_EQ(IdOf(*fStepper), *want);
            if (Now().Rows.count(IdOf(*fStepper)))
            {
                EXPECT_EQ(RowOf(*fStepper, true), Now().Rows[IdOf(*fStepper)]) << "stale record";
            }
        }
        fStepper.reset();
    }

    // The stepper, still on the row aId as it read it, edits it, deletes it or reads its BLOB. A row
    // that is no longer in its place (gone, moved or out of view) cannot be edited and is not there to
    // delete; one still there is changed as it now is, and its BLOB reads as it now is.
    void StoodOn(uint32_t aAct, int32_t aId, bool aThere)
    {
        SCOPED_TRACE(std::string(aAct == 1   ? "edit"
                                 : aAct == 2 ? "delete"
                                             : "BLOB read") +
                     " of a row " + (aThere ? "still there" : "gone"));
        uint32_t code = 0;
        if (aAct == 1)
        {
            code = Outcome(
                [&]
                {
                    fStepper->Edit();
                    fStepper->FieldByName(u"s")->SetAsString(u"stood");
                    fStepper->Post();
                });
            if (aThere)
                Now().Rows[aId].S = u"stood";
            else
                EXPECT_EQ(qmdbCategory(code), qmdbNotFoundCategory) << code;
        }
        else if (aAct == 2)
        {
            code = Outcome([&] { fStepper->Delete(); });
            if (aThere) Now().Rows.erase(aId);
        }
        else
        {
            std::string bytes;
            code = Outcome([&] { bytes = BlobOf(*fStepper); });
            // The record as the stepper read it names the BLOB it had then, which reads as it was or,
            // when the change took it away, as none; a refresh would show the one it has now. A row
            // still in the table (maybe moved out of view) may keep that BLOB with its bytes of now, as
            // when a rollback gave back the bytes the level had written over.
            // Anything else is another BLOB's bytes.
            if (code == 0)
            {
                const auto now = Now().Rows.find(aId);
                EXPECT_TRUE(bytes == fStoodBlob || bytes.empty() ||
                            (now != Now().Rows.end() && bytes == now->second.B))
                    << "the BLOB's bytes: " << bytes.size() << " read, " << fStoodBlob.size() << " before";
            }
        }
        if (aThere || aAct == 2)
        {
            EXPECT_EQ(code, 0u);
        }
        if (fStepper->State() != dsBrowse) fStepper->Cancel();
        fStepper.reset();
    }

    void CheckAll(const std::string& aWhere)
    {
        SCOPED_TRACE(aWhere);
        fWriter.reset();
        Check(fDatabase.get(), Now().Rows, "writer");
        if (fFrozen)
            Check(fReader.get(), fFrozen->Rows, "snapshot reader");
        else
            Check(fReader.get(), fCommitted.Rows, "reader");
    }

    TOwned<TqmTable> fWriter, fStepper;
    std::string fStoodBlob; // the BLOB of the row the stepper stood on, as it read it
    TOwned<TqmSession> fReaderSession;
    TOwned<TqmDatabase> fReader;
    TState fCommitted;
    std::vector<TState> fLevels;   // the writer's open levels, innermost last
    std::optional<TState> fFrozen; // what the reader's snapshot transaction sees
    int fReaderLevels = 0;         // levels nested in the reader's snapshot
};

TEST_F(NestedLevelsModelTest, ALevelsEndKeepsExactlyTheTableLocksOfTheLevelsLeft)
{
    // The writer reads or changes t in its levels; the reader's change to t is refused at once while
    // a level left open holds t, and goes through once none does.
    constexpr uint32_t cLockTimedOut = 10249;
    const auto other = [&]
    {
        return Outcome(
            [&]
            {
                TOwned<TqmQuery> query(qmNew<TqmQuery>(nullptr));
                query->SetName(u"qryOther");
                query->SetDatabase(fReader.get());
                query->SetTimeout(0);
                query->SQL().SetText(u"UPDATE t SET g = g + 1 WHERE k = 1");
                query->ExecSQL();
            });
    };
    const auto read = [&] { return Outcome([&] { OpenTable(fDatabase.get(), u"t_k", u"tblRead"); }); };
    const auto write = [&](int32_t aK)
    { return Outcome([&] { Exec(u"INSERT INTO t (k, g, s) VALUES (" + IntToStr(aK) + u", 0, 'w')"); }); };
    struct TCase
    {
        const char* What;
        std::function<void()> Steps;
    };
    const TCase cases[] = {
        {"a table first written in the inner level is free again after its rollback",
         [&]
         {
             Start();
             Start();
             EXPECT_EQ(write(10), 0u);
             EXPECT_EQ(other(), cLockTimedOut);
             Rollback();
             EXPECT_EQ(other(), 0u);
             EXPECT_EQ(write(11), 0u);
             EXPECT_EQ(other(), cLockTimedOut);
             Commit();
         }},
        {"a read in the outer level still holds the table after an inner write rolls back",
         [&]
         {
             Start();
             EXPECT_EQ(read(), 0u);
             Start();
             EXPECT_EQ(write(12), 0u);
             Rollback();
             EXPECT_EQ(other(), cLockTimedOut);
             EXPECT_EQ(write(13), 0u) << "the read lock upgrades again";
             Start();
             EXPECT_EQ(write(14), 0u);
             Commit();
             EXPECT_EQ(other(), cLockTimedOut);
             Commit();
         }},
        {"an inner write committed into the outer level is held until the outer level ends",
         [&]
         {
             Start();
             Start();
             EXPECT_EQ(write(15), 0u);
             Commit();
             EXPECT_EQ(other(), cLockTimedOut);
             Start();
             EXPECT_EQ(read(), 0u);
             Rollback();
             EXPECT_EQ(other(), cLockTimedOut);
             Rollback();
             EXPECT_EQ(other(), 0u);
         }},
    };
    Exec(u"INSERT INTO t (k, g, s) VALUES (1, 0, 'one')");
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(c.What);
        c.Steps();
        ASSERT_FALSE(InTransaction());
        EXPECT_EQ(other(), 0u) << "nothing holds t at the end";
        EXPECT_EQ(Outcome([&] { Exec(u"DELETE FROM t WHERE k > 1"); }), 0u);
    }
}

TEST_F(NestedLevelsModelTest, AnSqlBlocksTransactionIsOneLevelInsideTheClients)
{
    // An SQL block's explicit transaction opens one level inside the client's; its ROLLBACK, and the
    // abort after a failing statement of the block, end that level alone.
    const auto keys = [&] { return Rows(u"SELECT k FROM t ORDER BY k"); };
    const auto level = [&]
    {
        int32_t value = -1;
        fDatabase->Open();
        const uint32_t code = fDatabase->AbstractDatabase()->TransactionGetLevel(value);
        return code == 0 ? value : -int32_t(code);
    };
    struct TCase
    {
        const char* What;
        const char16_t* Block;
        uint32_t Code;
        const char* Inside;  // the keys inside the client's level after the block
        bool Commit;         // how the client ends its level
        const char* Finally; // the committed keys
    };
    const TCase cases[] = {
        {"a rolled-back block leaves the client's level",
         u"START TRANSACTION; INSERT INTO t (k) VALUES (21); ROLLBACK", 0, "1;20", true, "1;20"},
        {"a block whose statement fails is taken back alone",
         u"START TRANSACTION; INSERT INTO t (k) VALUES (22); INSERT INTO t (k) VALUES (1)", cKeyViolation,
         "1;20", true, "1;20"},
        {"a committed block joins the client's level, which rolls it back",
         u"START TRANSACTION; INSERT INTO t (k) VALUES (23); COMMIT", 0, "1;20;23", false, "1"},
        {"a failing statement alone is taken back alone", u"INSERT INTO t (k) SELECT k + 19 FROM t",
         cKeyViolation, "1;20", true, "1;20"},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(c.What);
        Exec(u"DELETE FROM t");
        Exec(u"INSERT INTO t (k) VALUES (1)");
        Start();
        Exec(u"INSERT INTO t (k) VALUES (20)");
        EXPECT_EQ(level(), 0);
        EXPECT_EQ(Outcome([&] { Exec(c.Block); }), c.Code);
        EXPECT_EQ(level(), 0) << "the client's level is the innermost again";
        EXPECT_EQ(keys(), c.Inside);
        c.Commit ? Commit() : Rollback();
        EXPECT_FALSE(fDatabase->InTransaction());
        EXPECT_EQ(keys(), c.Finally);
    }
}

TEST_F(NestedLevelsModelTest, IndexesOfSeveralLevelsComeBackWholeUnderASnapshot)
{
    // 1024 rows committed (k 0..1023, g k mod 4, each with a copy of one BLOB), so that every index
    // has more than one level of nodes; nested levels delete most of them, copy and move keys, and roll
    // back or commit, with a positioned dataset at each end, while a snapshot keeps the first rows.
    Writer();
    fWriter->Append();
    fWriter->FieldByName(u"k")->SetAsInteger(0);
    fWriter->FieldByName(u"g")->SetAsInteger(0);
    fWriter->FieldByName(u"s")->SetAsString(u"r");
    {
        std::unique_ptr<TStream> stream(fWriter->CreateBlobStream(fWriter->FieldByName(u"b"), bmWrite));
        stream->WriteBuffer("blobbytes", 9);
    }
    fWriter->Post();
    fWriter.reset();
    for (int i = 0; i < 10; ++i)
    {
        const int32_t n = 1 << i;
        Exec(u"INSERT INTO t (k, g, s, b) SELECT k + " + IntToStr(n) + u", MOD(k + " + IntToStr(n) +
             u", 4), 'r', b FROM t");
    }
    {
        TOwned<TqmQuery> all(qmNew<TqmQuery>(nullptr));
        all->SetName(u"qryAll");
        all->SetDatabase(fDatabase.get());
        all->SQL().SetText(u"SELECT id, k, g, s, b FROM t");
        all->Open();
        for (; !all->Eof(); all->Next())
        {
            TRow row{all->Fields()[1]->AsInteger(), all->Fields()[2]->AsInteger(),
                     all->Fields()[3]->AsString(), std::string("blobbytes")};
            fCommitted.Rows[all->Fields()[0]->AsInteger()] = row;
        }
    }
    fCommitted.NextId = 1025;
    ASSERT_EQ(fCommitted.Rows.size(), 1024u);
    CheckAll("filled");
    fReader->StartTransaction(true);
    fFrozen = fCommitted;
    Check(fReader.get(), fFrozen->Rows, "snapshot start");
    std::mt19937 random(TestSeed(20261217));
    Start();
    Exec(u"DELETE FROM t WHERE k >= 50 AND k < 950");
    std::erase_if(Now().Rows,
                  [](const auto& aEntry) { return aEntry.second.K >= 50 && aEntry.second.K < 950; });
    CheckAll("deleted in level 0");
    Start();
    Exec(u"INSERT INTO t (k, g, s, b) SELECT k + 5000, g, 'x', b FROM t");
    PositionedStep(random, [&] { Rollback(); });
    CheckAll("inner insert rolled back");
    Start();
    Exec(u"UPDATE t SET k = k + 10000 WHERE g = 1");
    for (auto& [id, row] : Now().Rows)
        if (row.G == 1) row.K += 10000;
    CheckAll("moved in level 1");
    PositionedStep(random, [&] { Rollback(); });
    CheckAll("move rolled back");
    PositionedStep(random, [&] { Commit(); });
    CheckAll("delete committed");
    Exec(u"INSERT INTO t (k, g, s, b) SELECT k + 7000, g, 'y', b FROM t WHERE g = 2");
    {
        std::map<int32_t, TRow> byK;
        for (const auto& [id, row] : Now().Rows)
            if (row.G == 2) byK[row.K + 7000] = TRow{row.K + 7000, 2, u"y", row.B};
        TOwned<TqmQuery> copies(qmNew<TqmQuery>(nullptr));
        copies->SetName(u"qryCopies");
        copies->SetDatabase(fDatabase.get());
        copies->SQL().SetText(u"SELECT id, k FROM t WHERE k >= 7000");
        copies->Open();
        for (; !copies->Eof(); copies->Next())
            Now().Rows[copies->Fields()[0]->AsInteger()] = byK[copies->Fields()[1]->AsInteger()];
    }
    CheckAll("more committed");
    fReader->Commit();
    fFrozen.reset();
    CheckAll("the snapshot ended");
    CloseAll();
    RestartEngine();
    ConnectReader();
    CheckAll("after a restart");
}

TEST_F(NestedLevelsModelTest, ARecordKeepsNoBlobThatARollbackTookBack)
{
    // A dataset writes a new BLOB into its record, the level that holds the BLOB rolls back, and the
    // dataset posts: the record would name a BLOB that is gone, whose place the next BLOB takes, and
    // both records would share it until deleting one damaged the table. The post is refused instead.
    constexpr uint32_t cInvalidBlobHandle = 10030;
    struct TCase
    {
        const char* What;
        bool Insert;
        int Levels; // levels started before the BLOB is written; the innermost rolls back
    };
    const TCase cases[] = {
        {"an edit after the transaction rolled back", false, 1},
        {"an edit after an inner level rolled back", false, 2},
        {"an insert after the transaction rolled back", true, 1},
        {"an insert after an inner level rolled back", true, 2},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(c.What);
        Exec(u"DELETE FROM t");
        Exec(u"INSERT INTO t (k, g, s) VALUES (1, 0, 'one')");
        Exec(u"INSERT INTO t (k, g, s) VALUES (2, 0, 'two')");
        for (int i = 0; i < c.Levels; ++i)
            Start();
        fWriter = OpenTable(fDatabase.get(), u"t_k", u"tblByK");
        if (c.Insert)
        {
            fWriter->Append();
            fWriter->FieldByName(u"k")->SetAsInteger(3);
        }
        else
        {
            ASSERT_TRUE(fWriter->FindKey({Variant(1)}));
            fWriter->Edit();
        }
        {
            std::unique_ptr<TStream> stream(fWriter->CreateBlobStream(fWriter->FieldByName(u"b"), bmWrite));
            stream->WriteBuffer("rolled back", 11);
        }
        Rollback();
        EXPECT_EQ(Outcome([&] { fWriter->Post(); }), cInvalidBlobHandle);
        fWriter->Cancel();
        // Another record's new BLOB, then a delete: every record keeps its own BLOB.
        ASSERT_TRUE(fWriter->FindKey({Variant(2)}));
        fWriter->Edit();
        {
            std::unique_ptr<TStream> stream(fWriter->CreateBlobStream(fWriter->FieldByName(u"b"), bmWrite));
            stream->WriteBuffer("second", 6);
        }
        fWriter->Post();
        fWriter.reset();
        while (InTransaction())
            Commit();
        EXPECT_EQ(Rows(u"SELECT k, OCTET_LENGTH(b) FROM t ORDER BY k"), "1,null;2,6");
        Exec(u"DELETE FROM t WHERE k = 1");
        TOwned<TqmTable> table = OpenTable(fDatabase.get(), u"t_k", u"tblAfter");
        ASSERT_FALSE(table->Eof());
        EXPECT_EQ(BlobOf(*table), "second");
    }
}

TEST_F(NestedLevelsModelTest, AnIndexIsNotAddedUnderASnapshotThatHasReadTheTable)
{
    // The snapshot would take the new index from the table's dictionary but read the index's blocks
    // as they were when it first read the table: no keys, so no rows.
    constexpr uint32_t cTableOpen = 10031;
    for (int i = 0; i < 40; ++i)
        Exec(u"INSERT INTO t (k, g, s) VALUES (" + IntToStr(i) + u", " + IntToStr(i % 4) + u", 'r')");
    const auto count = [&](TqmDatabase* aDatabase)
    {
        TOwned<TqmQuery> query(qmNew<TqmQuery>(nullptr));
        query->SetName(u"qryCount");
        query->SetDatabase(aDatabase);
        query->SQL().SetText(u"SELECT COUNT(*) FROM t WHERE s = 'r'");
        query->Open();
        return query->Fields()[0]->AsInteger();
    };
    fReader->StartTransaction(true);
    EXPECT_EQ(count(fReader.get()), 40);
    EXPECT_EQ(Outcome([&] { Exec(u"CREATE INDEX t_s ON t (s)"); }), cTableOpen);
    Exec(u"INSERT INTO t (k, g, s) VALUES (100, 1, 'r')");
    EXPECT_EQ(count(fReader.get()), 40);
    fReader->Commit();
    EXPECT_EQ(count(fReader.get()), 41);

    // A snapshot that has not read the table yet fixes its view after the index came.
    fReader->StartTransaction(true);
    EXPECT_EQ(Outcome([&] { Exec(u"CREATE INDEX t_s ON t (s)"); }), 0u);
    Exec(u"INSERT INTO t (k, g, s) VALUES (101, 1, 'r')");
    EXPECT_EQ(count(fReader.get()), 42);
    Exec(u"INSERT INTO t (k, g, s) VALUES (102, 1, 'r')");
    EXPECT_EQ(count(fReader.get()), 42);
    fReader->Commit();
    EXPECT_EQ(count(fReader.get()), 43);
    EXPECT_EQ(count(fDatabase.get()), 43);
}

TEST_F(NestedLevelsModelTest, EveryLevelSeesExactlyItsRowsAndTheSnapshotTheCommittedOnes)
{
    const uint32_t seed = TestSeed(20261217);
    std::mt19937 random(seed);
    const int rounds = 12 * ScaledRounds();
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
        // Some rounds commit through the folder's journal.
        if (!InTransaction()) fDatabase->SetFailSafe(random() % 2);
        for (int step = 0; step < 40; ++step)
        {
            const uint32_t op = random() % 100;
            const std::string where = "step " + std::to_string(step) + ", op " + std::to_string(op) +
                                      ", level " + std::to_string(int(fLevels.size()) - 1);
            SCOPED_TRACE(where);
            if (op < 18)
                DataSetInsert(random);
            else if (op < 32)
                DataSetEdit(random);
            else if (op < 38)
                DataSetDelete(random);
            else if (op < 44)
                SqlInsertSelect(random);
            else if (op < 50)
                SqlUpdate(random);
            else if (op < 53)
                SqlDelete(random);
            else if (op < 68)
            {
                if (fLevels.size() < cMaxLevels) Start();
            }
            else if (op < 76)
            {
                if (InTransaction()) PositionedStep(random, [&] { Commit(); });
            }
            else if (op < 87)
            {
                if (InTransaction()) PositionedStep(random, [&] { Rollback(); });
            }
            else if (op < 92)
            {
                // The reader's snapshot starts (fixing the committed rows at its first read) or ends,
                // or a level nested in it comes or goes, which changes nothing it sees.
                if (fFrozen && random() % 2)
                {
                    if (fReaderLevels == 0 || (fReaderLevels < 3 && random() % 2))
                        ++fReaderLevels, fReader->StartTransaction(true);
                    else
                        --fReaderLevels, random() % 2 ? fReader->Commit() : fReader->Rollback();
                }
                else if (fFrozen)
                {
                    for (; fReaderLevels > 0; --fReaderLevels)
                        fReader->Commit();
                    fReader->Commit();
                    fFrozen.reset();
                }
                else
                {
                    fReader->StartTransaction(true);
                    fFrozen = fCommitted;
                    Check(fReader.get(), fFrozen->Rows, "snapshot reader at its start");
                }
            }
            else if (op < 96)
            {
                PositionedStep(random, [] {});
            }
            else
            {
                CheckAll(where);
            }
            if (HasFatalFailure()) return;
            if (step % 4 == 3) CheckAll(where);
            if (HasFailure()) return;
        }
        // The writer ends its levels; now and then the engine restarts, after commits or with a
        // transaction left open.
        const bool abandon = random() % 4 == 0;
        while (InTransaction() && !abandon)
            random() % 3 ? Commit() : Rollback();
        if (fFrozen && random() % 2)
        {
            for (; fReaderLevels > 0; --fReaderLevels)
                fReader->Commit();
            fReader->Commit();
            fFrozen.reset();
        }
        CheckAll("round end");
        if (abandon || random() % 3 == 0)
        {
            SCOPED_TRACE(abandon ? "restart with a transaction open" : "restart");
            CloseAll();
            RestartEngine();
            ConnectReader();
            fLevels.clear();
            fFrozen.reset();
            fReaderLevels = 0;
            CheckAll("after the restart");
        }
        if (HasFailure()) return;
    }
}

// The questions (by id, with a keyword and a figure) and their answer history (no index; each answer
// carries a number of its own); a level holds both.
struct TStudyState
{
    std::map<int32_t, std::pair<std::u16string, std::string>> Questions;
    std::map<int32_t, std::pair<int32_t, int32_t>> Answers; // number -> question id, mis
};

class NestedStudyLevelsModelTest : public StudySqlEngineTest
{
  protected:
    void SetUp() override
    {
        StudySqlEngineTest::SetUp();
        CreateStudyTables();
        ConnectSecond(fReaderSession, fReader);
    }
    void TearDown() override
    {
        fQuest.reset();
        fHistory.reset();
        fReader.reset();
        fReaderSession.reset();
        StudySqlEngineTest::TearDown();
    }

    static TOwned<TqmTable> Open(TqmDatabase* aDatabase, const std::u16string& aName,
                                 const char16_t* aComponent)
    {
        TOwned<TqmTable> table(qmNew<TqmTable>(nullptr));
        table->SetName(aComponent);
        table->SetDatabase(aDatabase);
        table->SetTableName(aName);
        table->Open();
        return table;
    }
    static std::string Figure(TqmTable& aTable)
    {
        std::unique_ptr<TStream> stream(aTable.CreateBlobStream(aTable.FieldByName(u"quest_fig"), bmRead));
        std::string bytes(size_t(stream->Size()), '\0');
        if (!bytes.empty()) stream->ReadBuffer(bytes.data(), int64_t(bytes.size()));
        return bytes;
    }

    // Both tables as aDatabase sees them, read questions first.
    void Check(TqmDatabase* aDatabase, const TStudyState& aState, const char* aWho)
    {
        SCOPED_TRACE(aWho);
        TStudyState seen;
        {
            TOwned<TqmTable> quest = Open(aDatabase, u"qzsc", u"tblCheckQuest");
            for (; !quest->Eof(); quest->Next())
                seen.Questions[quest->FieldByName(u"id")->AsInteger()] = {
                    quest->FieldByName(u"keyword")->AsString(), Figure(*quest)};
        }
        EXPECT_TRUE(seen.Questions == aState.Questions)
            << seen.Questions.size() << " questions, not " << aState.Questions.size();
        {
            TOwned<TqmTable> history = Open(aDatabase, u"qzsc:qzrecord", u"tblCheckHistory");
            for (; !history->Eof(); history->Next())
            {
                const int32_t number = history->FieldByName(u"NUMBER")->AsInteger();
                EXPECT_FALSE(seen.Answers.count(number)) << "answer " << number << " twice";
                seen.Answers[number] = {history->FieldByName(u"ID")->AsInteger(),
                                        int32_t(history->FieldByName(u"MIS")->AsFloat())};
            }
        }
        EXPECT_TRUE(seen.Answers == aState.Answers)
            << seen.Answers.size() << " answers, not " << aState.Answers.size();
        EXPECT_EQ(Rows(aDatabase, u"SELECT COUNT(*) FROM \"qzsc:qzrecord\""),
                  std::to_string(aState.Answers.size()));
    }
    std::string Rows(TqmDatabase* aDatabase, const std::u16string& aText)
    {
        TOwned<TqmQuery> query(qmNew<TqmQuery>(nullptr));
        query->SetName(u"qryStudyRows");
        query->SetDatabase(aDatabase);
        query->SQL().SetText(aText);
        query->Open();
        return Utf16ToUtf8(query->Fields()[0]->AsString());
    }

    TStudyState& Now() { return fLevels.empty() ? fCommitted : fLevels.back(); }

    void Step(std::mt19937& aRandom)
    {
        TStudyState& now = Now();
        const uint32_t op = aRandom() % 100;
        SCOPED_TRACE("op " + std::to_string(op) + ", level " + std::to_string(int(fLevels.size()) - 1));
        if (!fQuest) fQuest = Open(fDatabase.get(), u"qzsc", u"tblQuest");
        if (!fHistory) fHistory = Open(fDatabase.get(), u"qzsc:qzrecord", u"tblHistory");
        if (op < 20)
        {
            const int32_t id = 1 + int32_t(aRandom() % 30);
            const std::u16string keyword = u"kw" + IntToStr(aRandom() % 100);
            const std::string fig = Bytes(aRandom, BlobLength(aRandom));
            fQuest->Append();
            fQuest->FieldByName(u"id")->SetAsInteger(id);
            fQuest->FieldByName(u"keyword")->SetAsString(keyword);
            {
                std::unique_ptr<TStream> stream(
                    fQuest->CreateBlobStream(fQuest->FieldByName(u"quest_fig"), bmWrite));
                stream->WriteBuffer(fig.data(), int64_t(fig.size()));
            }
            const uint32_t code = Outcome([&] { fQuest->Post(); });
            if (now.Questions.count(id))
            {
                EXPECT_EQ(code, cKeyViolation);
                fQuest->Cancel();
            }
            else
            {
                EXPECT_EQ(code, 0u);
                now.Questions[id] = {keyword, fig};
            }
        }
        else if (op < 32 && !now.Questions.empty())
        {
            auto at = now.Questions.begin();
            std::advance(at, aRandom() % now.Questions.size());
            ASSERT_TRUE(fQuest->FindKey({Variant(at->first)}));
            fQuest->Edit();
            at->second.first = u"ed" + IntToStr(aRandom() % 100);
            fQuest->FieldByName(u"keyword")->SetAsString(at->second.first);
            std::unique_ptr<TStream> stream(
                fQuest->CreateBlobStream(fQuest->FieldByName(u"quest_fig"), bmReadWrite));
            const size_t length = at->second.second.empty() ? 0 : aRandom() % at->second.second.size();
            stream->SetSize(int64_t(length));
            at->second.second.resize(length);
            stream.reset();
            fQuest->Post();
        }
        else if (op < 38 && !now.Questions.empty())
        {
            auto at = now.Questions.begin();
            std::advance(at, aRandom() % now.Questions.size());
            ASSERT_TRUE(fQuest->FindKey({Variant(at->first)}));
            fQuest->Delete();
            now.Questions.erase(at);
        }
        else if (op < 58)
        {
            const int32_t number = fNextNumber++;
            const int32_t id = 1 + int32_t(aRandom() % 30);
            fHistory->Append();
            fHistory->FieldByName(u"NUMBER")->SetAsInteger(number);
            fHistory->FieldByName(u"ID")->SetAsInteger(id);
            fHistory->FieldByName(u"MIS")->SetAsInteger(0);
            fHistory->Post();
            now.Answers[number] = {id, 0};
        }
        else if (op < 66 && !now.Answers.empty())
        {
            auto at = now.Answers.begin();
            std::advance(at, aRandom() % now.Answers.size());
            ASSERT_TRUE(fHistory->Locate(u"NUMBER", Variant(at->first), {}));
            if (aRandom() % 2)
            {
                fHistory->Delete();
                now.Answers.erase(at);
            }
            else
            {
                fHistory->Edit();
                fHistory->FieldByName(u"MIS")->SetAsInteger(++at->second.second);
                fHistory->Post();
            }
        }
        else if (op < 72)
        {
            // Every question answered once more, numbered from a base of its own.
            const int32_t base = 100000 + fNextNumber;
            fNextNumber += 100;
            Exec(u"INSERT INTO \"qzsc:qzrecord\" (ID, NUMBER, MIS) SELECT id, id + " + IntToStr(base) +
                 u", 0 FROM qzsc");
            for (const auto& question : now.Questions)
                now.Answers[question.first + base] = {question.first, 0};
        }
        else if (op < 76)
        {
            const int32_t id = 1 + int32_t(aRandom() % 30);
            if (aRandom() % 2)
            {
                Exec(u"UPDATE \"qzsc:qzrecord\" SET MIS = MIS + 1 WHERE ID = " + IntToStr(id));
                for (auto& answer : now.Answers)
                    if (answer.second.first == id) ++answer.second.second;
            }
            else
            {
                Exec(u"DELETE FROM \"qzsc:qzrecord\" WHERE ID = " + IntToStr(id));
                std::erase_if(now.Answers, [&](const auto& aAnswer) { return aAnswer.second.first == id; });
            }
        }
        else if (op < 86)
        {
            if (fLevels.size() < cMaxLevels)
            {
                fDatabase->StartTransaction();
                fLevels.push_back(Now());
            }
        }
        else if (op < 96)
        {
            // The writer's datasets stay open across the level's end and go on from where they are.
            if (fLevels.empty()) return;
            if (aRandom() % 2)
            {
                fDatabase->Commit();
                TStudyState inner = std::move(fLevels.back());
                fLevels.pop_back();
                Now() = std::move(inner);
            }
            else
            {
                fDatabase->Rollback();
                fLevels.pop_back();
            }
        }
        else if (fFrozen)
        {
            fReader->Commit();
            fFrozen.reset();
        }
        else
        {
            // The snapshot reads the questions alone at its start; that fixes the history too.
            fReader->StartTransaction(true);
            fFrozen = fCommitted;
            TOwned<TqmTable> quest = Open(fReader.get(), u"qzsc", u"tblFirstRead");
            EXPECT_EQ(quest->RecordCount(), int32_t(fFrozen->Questions.size()));
        }
    }

    TOwned<TqmTable> fQuest, fHistory;
    TOwned<TqmSession> fReaderSession;
    TOwned<TqmDatabase> fReader;
    TStudyState fCommitted;
    std::vector<TStudyState> fLevels;
    std::optional<TStudyState> fFrozen;
    int32_t fNextNumber = 1;
};

TEST_F(NestedStudyLevelsModelTest, ALevelHoldsTheQuestionsAndTheirHistoryTogether)
{
    const uint32_t seed = TestSeed(20261217);
    std::mt19937 random(seed);
    const int rounds = 12 * ScaledRounds();
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
        for (int step = 0; step < 30; ++step)
        {
            SCOPED_TRACE("step " + std::to_string(step));
            Step(random);
            if (HasFatalFailure()) return;
            if (step % 3 == 2)
            {
                fQuest.reset();
                fHistory.reset();
                Check(fDatabase.get(), Now(), "writer");
                Check(fReader.get(), fFrozen ? *fFrozen : fCommitted, fFrozen ? "snapshot reader" : "reader");
            }
            if (HasFailure()) return;
        }
        fQuest.reset();
        fHistory.reset();
        const bool abandon = random() % 4 == 0;
        while (!fLevels.empty() && !abandon)
        {
            if (random() % 3)
            {
                fDatabase->Commit();
                TStudyState inner = std::move(fLevels.back());
                fLevels.pop_back();
                Now() = std::move(inner);
            }
            else
            {
                fDatabase->Rollback();
                fLevels.pop_back();
            }
        }
        if (abandon || random() % 3 == 0)
        {
            SCOPED_TRACE(abandon ? "restart with a transaction open" : "restart");
            fReader.reset();
            fReaderSession.reset();
            RestartEngine();
            ConnectSecond(fReaderSession, fReader);
            fLevels.clear();
            fFrozen.reset();
        }
        Check(fDatabase.get(), Now(), "writer at the round's end");
        Check(fReader.get(), fFrozen ? *fFrozen : fCommitted, "reader at the round's end");
        if (HasFailure()) return;
    }
}

} // namespace
} // namespace qm::test
