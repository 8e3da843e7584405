// Three sessions on one table over the in-process engine, driven from one thread in seeded
// interleavings and checked against a model of what each must see: A reads through a table dataset
// (by id or by group, reversed, with a group range and a value filter switched on the way) or a query
// dataset (live or materialised), alone or under a grid's window, inside its own transactions too, and
// steps, refreshes, goes to bookmarks and locates while B changes the table through its table dataset
// and SQL, committed or inside a transaction (with a nested level) that it commits or rolls back, and
// C through SQL alone. A step shows the neighbour of the record it left, whatever was changed around
// it; edits and deletes over another session's lock or change are refused with their codes,
// pessimistic and optimistic; and at the end of every round the table holds exactly the model's rows,
// each modification counted once in its revision. Reduced cases of faults found here run first.

#include "StudySqlEngine.h"

#include "client/dataset/DataSource.h"
#include "client/qmdbBase.h"
#include "client/qmdbQuery.h"
#include "client/qmdbResultCodes.h"
#include "platform/Format.h"
#include "storage/StorageTestSupport.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace qm::test
{
namespace
{

constexpr uint32_t cRecordLocked = 10241;   // edit or delete of a record another session holds
constexpr uint32_t cLockRefused = 10258;    // an optimistic post that cannot lock its record
constexpr uint32_t cChangedByOther = 10259; // an optimistic post over another session's change
constexpr uint32_t cDeletedByOther = 10260; // an optimistic post of a record deleted or moved meanwhile
constexpr uint32_t cKeyViolation = 9729;
constexpr uint32_t cReadOnly = 10763;          // a change inside a snapshot transaction
constexpr uint32_t cTableLockTimedOut = 10249; // a change waiting for another transaction's table
// A failure of the dataset framework itself (no engine code).
constexpr uint32_t cFrameworkError = 1;

struct TRow
{
    int32_t Grp = 0;
    int32_t Val = 0;
    int32_t Mods = 0; // modifications since the insert: each one adds one to the revision
};
using TRows = std::map<int32_t, TRow>;
using TKey = std::pair<int32_t, int32_t>;

// A change that another session's record lock or table lock kept out.
bool Refused(uint32_t aCode)
{
    return aCode == cRecordLocked || aCode == cTableLockTimedOut;
}

// The code a step failed with, 0 when it succeeded.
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
    catch (const EDatabaseError&)
    {
        return cFrameworkError;
    }
    return 0;
}

// What A reads through and how.
struct TView
{
    enum TKind
    {
        kTable,
        kLive,
        kMaterialised
    } Kind = kTable;
    bool ByGrp = false;
    bool Flip = false;
    std::optional<std::pair<int32_t, int32_t>> Range; // on grp, by group only
    bool Filter = false;                              // val < 5
    bool Optimistic = false;
    size_t Window = 1; // records of a grid on A; 1: no grid

    bool Visible(const TRow& aRow) const
    {
        if (Range && (aRow.Grp < Range->first || aRow.Grp > Range->second)) return false;
        return !Filter || aRow.Val < 5;
    }
    TKey Key(int32_t aId, const TRow& aRow) const { return ByGrp ? TKey{aRow.Grp, aId} : TKey{aId, 0}; }
    // aLeft comes before aRight in the dataset's order.
    bool Before(const TKey& aLeft, const TKey& aRight) const
    {
        return Flip ? aRight < aLeft : aLeft < aRight;
    }
    std::string Text() const
    {
        std::string text = Kind == kTable ? "table" : Kind == kLive ? "live query" : "materialised query";
        text += ByGrp ? " by grp" : " by id";
        if (Flip) text += ", reversed";
        if (Range) text += ", grp " + std::to_string(Range->first) + ".." + std::to_string(Range->second);
        if (Filter) text += ", val < 5";
        if (Optimistic) text += ", optimistic";
        if (Window > 1) text += ", grid of " + std::to_string(Window);
        return text;
    }
};

// The record a dataset shows, as it read it.
struct TShown
{
    int32_t Id = 0;
    TRow Row;
    TKey Key;
};

class SessionInterleavingModelTest : public StudySqlEngineTest
{
  protected:
    struct TUser
    {
        TOwned<TqmSession> Session;
        TOwned<TqmDatabase> Database;
    };

    void SetUp() override
    {
        StudySqlEngineTest::SetUp();
        for (int i = 0; i < 3; ++i)
        {
            TUser& user = fUsers[i];
            user.Session.reset(qmNew<TqmSession>(nullptr));
            user.Session->SetName(u"qmSession" + IntToStr(int32_t(i + 2)));
            user.Session->SetServerEngine(fEngine.get());
            user.Database.reset(qmNew<TqmDatabase>(nullptr));
            user.Database->SetSession(user.Session.get());
            user.Database->SetAliasPath(u"/study");
        }
        Exec(2, u"CREATE TABLE items (id INTEGER PRIMARY KEY, grp INTEGER, val INTEGER, rev RECREV)");
        Exec(2, u"CREATE INDEX bygrp ON items (grp, id)");
        fB.reset(qmNew<TqmTable>(nullptr));
        fB->SetName(u"tblB");
        fB->SetDatabase(fUsers[1].Database.get());
        fB->SetTableName(u"items");
        fB->Open();
    }
    void TearDown() override
    {
        CloseA();
        fB.reset();
        for (TUser& user : fUsers)
        {
            user.Database.reset();
            user.Session.reset();
        }
        StudySqlEngineTest::TearDown();
    }

    // A statement of user aUser (0 A, 1 B, 2 C); its code, 0 when it ran.
    uint32_t Exec(int aUser, const std::u16string& aText, bool aQuick = false)
    {
        TOwned<TqmQuery> query(qmNew<TqmQuery>(nullptr));
        query->SetDatabase(fUsers[aUser].Database.get());
        if (aQuick) query->SetTimeout(0);
        query->SQL().SetText(aText);
        return Outcome([&] { query->ExecSQL(); });
    }

    // Every row of the table as C reads it now through a materialised query.
    TRows Stored(std::map<int32_t, int32_t>* aRevs = nullptr)
    {
        TOwned<TqmQuery> query(qmNew<TqmQuery>(nullptr));
        query->SetDatabase(fUsers[2].Database.get());
        query->SQL().SetText(u"SELECT id, grp, val, rev FROM items ORDER BY id");
        query->Open();
        TRows rows;
        for (query->First(); !query->Eof(); query->Next())
        {
            const int32_t id = query->FieldByName(u"id")->AsInteger();
            rows[id] = {query->FieldByName(u"grp")->AsInteger(), query->FieldByName(u"val")->AsInteger(), 0};
            if (aRevs) (*aRevs)[id] = query->FieldByName(u"rev")->AsInteger();
        }
        return rows;
    }

    void CloseA()
    {
        fGrid.SetDataSource(nullptr);
        fSource.reset();
        fA.reset();
    }
    void OpenA(const TView& aView)
    {
        fView = aView;
        fBufferCount = aView.Window;
        CloseA();
        if (aView.Kind == TView::kTable)
        {
            TqmTable* table = qmNew<TqmTable>(nullptr);
            fA.reset(table);
            table->SetDatabase(fUsers[0].Database.get());
            table->SetTableName(u"items");
            table->SetIndexName(aView.ByGrp ? u"bygrp" : u"");
            if (aView.Filter)
            {
                table->SetFilter(u"val < 5");
                table->SetFiltered(true);
            }
        }
        else
        {
            TqmQuery* query = qmNew<TqmQuery>(nullptr);
            fA.reset(query);
            query->SetDatabase(fUsers[0].Database.get());
            std::u16string where;
            if (aView.Range)
                where = u"grp >= " + IntToStr(aView.Range->first) + u" AND grp <= " +
                        IntToStr(aView.Range->second);
            if (aView.Filter) where += (where.empty() ? u"" : u" AND ") + std::u16string(u"val < 5");
            query->SQL().SetText(u"SELECT id, grp, val, rev FROM items" +
                                 (where.empty() ? u"" : u" WHERE " + where) +
                                 (aView.ByGrp ? u" ORDER BY grp, id" : u" ORDER BY id"));
            query->SetRequestLive(aView.Kind == TView::kLive);
        }
        fA->SetName(u"tblA");
        if (aView.Window > 1)
        {
            fSource.reset(qmNew<TDataSource>(nullptr));
            fSource->SetDataSet(fA.get());
            fGrid.SetBufferCount(int(aView.Window));
            fGrid.SetDataSource(fSource.get());
        }
        fA->SetFlipOrder(aView.Flip);
        if (aView.Optimistic) fA->SetOptions({dsoOptimisticLocks});
        fA->Open();
        if (aView.Kind == TView::kLive)
        {
            ASSERT_TRUE(fA->CanModify()) << "the query is live";
        }
        if (aView.Kind == TView::kTable && aView.Range) ApplyRange(static_cast<TqmTable&>(*fA));
        fSnapshot = fRows;
        fMarks.clear();
        First();
    }
    // The rows A reads from: the committed rows, or the result as it was made.
    const TRows& Source() const
    {
        if (fView.Kind == TView::kMaterialised) return fSnapshot;
        return fFrozen ? *fFrozen : fRows;
    }
    bool Editable() const { return fView.Kind != TView::kMaterialised; }

    // The visible rows of A's source in A's order.
    std::vector<TShown> Ordered() const
    {
        std::vector<TShown> rows;
        for (const auto& [id, row] : Source())
            if (fView.Visible(row)) rows.push_back({id, row, fView.Key(id, row)});
        std::sort(rows.begin(), rows.end(),
                  [&](const TShown& a, const TShown& b) { return fView.Before(a.Key, b.Key); });
        return rows;
    }
    std::optional<TShown> After(const TKey& aKey) const
    {
        for (const TShown& row : Ordered())
            if (fView.Before(aKey, row.Key)) return row;
        return std::nullopt;
    }
    std::optional<TShown> BeforeKey(const TKey& aKey) const
    {
        std::optional<TShown> found;
        for (const TShown& row : Ordered())
            if (fView.Before(row.Key, aKey)) found = row;
        return found;
    }
    // The record a resynchronisation at aKey shows: the one there, else the next, else the prior.
    std::optional<TShown> Near(const TShown& aAt) const
    {
        const auto it = Source().find(aAt.Id);
        if (it != Source().end() && fView.Visible(it->second) && fView.Key(aAt.Id, it->second) == aAt.Key)
            return TShown{aAt.Id, it->second, aAt.Key};
        if (auto next = After(aAt.Key)) return next;
        return BeforeKey(aAt.Key);
    }

    // A shows what the model says, with its beginning and end flags, and so does every record of the
    // grid's window.
    void CheckA(const char* aStep)
    {
        SCOPED_TRACE(aStep);
        if (!fShown)
        {
            EXPECT_TRUE(fA->IsEmpty()) << "shows " << fA->FieldByName(u"id")->AsInteger();
            return;
        }
        ASSERT_FALSE(fA->IsEmpty()) << "expected " << fShown->Id;
        EXPECT_EQ(fA->FieldByName(u"id")->AsInteger(), fShown->Id);
        EXPECT_EQ(fA->FieldByName(u"grp")->AsInteger(), fShown->Row.Grp) << "record " << fShown->Id;
        EXPECT_EQ(fA->FieldByName(u"val")->AsInteger(), fShown->Row.Val) << "record " << fShown->Id;
        EXPECT_EQ(fA->Bof(), fBof);
        EXPECT_EQ(fA->Eof(), fEof);
        if (!fGrid.DataSource() || fA->State() != dsBrowse) return;
        const int active = fGrid.ActiveRecord();
        EXPECT_EQ(active, int(fActive));
        std::vector<int32_t> seen, expected;
        for (int i = 0; i < fGrid.RecordCount(); ++i)
        {
            fGrid.SetActiveRecord(i);
            seen.push_back(fA->FieldByName(u"id")->AsInteger());
            if (size_t(i) < fWindow.size())
                EXPECT_EQ(fA->FieldByName(u"val")->AsInteger(), fWindow[size_t(i)].Row.Val)
                    << "in the window";
        }
        fGrid.SetActiveRecord(active);
        for (const TShown& row : fWindow)
            expected.push_back(row.Id);
        EXPECT_EQ(seen, expected) << "the window";
    }

    // The window read around the record A shows, with aBefore records before it where there are
    // that many.
    void Centre(size_t aBefore)
    {
        fWindow.clear();
        fActive = 0;
        if (!fShown) return;
        fWindow.push_back(*fShown);
        for (; aBefore > 0; --aBefore)
        {
            const auto prior = BeforeKey(fWindow.front().Key);
            if (!prior) break;
            fWindow.insert(fWindow.begin(), *prior);
            ++fActive;
        }
        while (fWindow.size() < fBufferCount)
        {
            const auto next = After(fWindow.back().Key);
            if (!next) break;
            fWindow.push_back(*next);
        }
        while (fWindow.size() < fBufferCount)
        {
            const auto prior = BeforeKey(fWindow.front().Key);
            if (!prior) break;
            fWindow.insert(fWindow.begin(), *prior);
            ++fActive;
        }
    }
    void Shown() { fShown = fWindow.empty() ? std::nullopt : std::optional<TShown>(fWindow[fActive]); }

    void First()
    {
        fA->First();
        const std::vector<TShown> rows = Ordered();
        fWindow.assign(rows.begin(), rows.begin() + std::min(rows.size(), fBufferCount));
        fActive = 0;
        Shown();
        fBof = true;
        fEof = rows.empty();
        CheckA("First");
    }
    void Last()
    {
        fA->Last();
        const std::vector<TShown> rows = Ordered();
        fWindow.assign(rows.end() - std::min(rows.size(), fBufferCount), rows.end());
        fActive = fWindow.empty() ? 0 : fWindow.size() - 1;
        Shown();
        fEof = true;
        fBof = rows.empty();
        CheckA("Last");
    }
    // A step inside the window shows the record as the window read it; a step past its end reads the
    // neighbour of the window's last record.
    void Next()
    {
        fA->Next();
        if (fShown && !fEof)
        {
            fBof = false;
            if (fActive + 1 < fWindow.size())
                ++fActive;
            else if (auto next = After(fWindow.back().Key))
            {
                if (fWindow.size() == fBufferCount) fWindow.erase(fWindow.begin());
                fWindow.push_back(*next);
                fActive = fWindow.size() - 1;
            }
            else
                fEof = true;
            Shown();
        }
        CheckA("Next");
    }
    void Prior()
    {
        fA->Prior();
        if (fShown && !fBof)
        {
            fEof = false;
            if (fActive > 0)
                --fActive;
            else if (auto prior = BeforeKey(fWindow.front().Key))
            {
                fWindow.insert(fWindow.begin(), *prior);
                if (fWindow.size() > fBufferCount) fWindow.pop_back();
            }
            else
                fBof = true;
            Shown();
        }
        CheckA("Prior");
    }
    // The record A shows is read again, or its neighbour when it is gone, and the window around it.
    void Resynced(const char* aStep)
    {
        fShown = fShown ? Near(*fShown) : std::nullopt;
        Centre(fActive);
        fBof = fEof = !fShown;
        CheckA(aStep);
    }
    void Refresh()
    {
        if (!fShown)
        {
            First();
            return;
        }
        fA->Refresh();
        Resynced("Refresh");
    }
    // Every record from the first to the end and back: none twice, none skipped.
    void Walk()
    {
        std::vector<int32_t> expected, forth, back;
        for (const TShown& row : Ordered())
            expected.push_back(row.Id);
        for (fA->First(); !fA->Eof(); fA->Next())
            forth.push_back(fA->FieldByName(u"id")->AsInteger());
        EXPECT_EQ(forth, expected) << "walked forth";
        for (fA->Last(); !fA->Bof(); fA->Prior())
            back.push_back(fA->FieldByName(u"id")->AsInteger());
        std::reverse(back.begin(), back.end());
        EXPECT_EQ(back, expected) << "walked back";
        if (fView.Kind == TView::kTable) EXPECT_EQ(fA->RecordCount(), int(expected.size()));
        First();
    }
    void Mark()
    {
        if (fShown) fMarks.push_back({*fShown, fA->GetBookmark()});
    }
    void GoToMark(std::mt19937& aRandom)
    {
        if (fMarks.empty()) return;
        const auto& [at, mark] = fMarks[aRandom() % fMarks.size()];
        SCOPED_TRACE("bookmark of " + std::to_string(at.Id));
        const uint32_t code = Outcome([&] { fA->GotoBookmark(mark); });
        const auto it = Source().find(at.Id);
        if (it != Source().end() && fView.Key(at.Id, it->second) == at.Key && fView.Visible(it->second))
        {
            EXPECT_EQ(code, 0u);
            fShown = TShown{at.Id, it->second, at.Key};
            Centre((fBufferCount - 1) / 2);
            fBof = fEof = false;
        }
        else
        {
            // Gone, moved or out of view: refused, and A stays where it was.
            EXPECT_NE(code, 0u);
        }
        CheckA("GotoBookmark");
    }
    void Locate(int32_t aId)
    {
        const bool found = fA->Locate(u"id", Variant(aId), {});
        const auto it = Source().find(aId);
        const bool visible = it != Source().end() && fView.Visible(it->second);
        EXPECT_EQ(found, visible) << "locate " << aId;
        if (found && visible)
        {
            fShown = TShown{aId, it->second, fView.Key(aId, it->second)};
            Centre((fBufferCount - 1) / 2);
            fBof = fEof = false;
            CheckA("Locate");
        }
    }

    // A table switches its filter, or its range when it reads by group, while it stands somewhere.
    void ChangeView(std::mt19937& aRandom)
    {
        if (fView.Kind != TView::kTable) return;
        TqmTable& table = static_cast<TqmTable&>(*fA);
        if (!fView.ByGrp || aRandom() % 2)
        {
            fView.Filter = !fView.Filter;
            table.SetFilter(u"val < 5");
            table.SetFiltered(fView.Filter);
            First();
            return;
        }
        if (fView.Range)
        {
            // The record A stands on stays, or its neighbour when the range hid it.
            fView.Range.reset();
            table.CancelRange();
            if (fShown)
                Resynced("CancelRange");
            else
                First();
            return;
        }
        const int32_t low = int32_t(aRandom() % 4);
        fView.Range = std::make_pair(low, low + int32_t(aRandom() % 3));
        ApplyRange(table);
        First();
    }
    void ApplyRange(TqmTable& aTable)
    {
        // The range's start is the end A reads first: reversed, the high group.
        Variant low(fView.Range->first), high(fView.Range->second);
        if (fView.Flip) std::swap(low, high);
        aTable.SetRange({low}, {high});
    }

    // The record A shows is still where A read it, in A's view.
    bool There() const
    {
        const auto it = Source().find(fShown->Id);
        return it != Source().end() && fView.Visible(it->second) &&
               fView.Key(fShown->Id, it->second) == fShown->Key;
    }

    // A random navigation step of A.
    void Navigate(std::mt19937& aRandom)
    {
        switch (aRandom() % 10)
        {
        case 9:
            ChangeView(aRandom);
            break;
        case 0:
            First();
            break;
        case 1:
            Last();
            break;
        case 2:
        case 3:
            Next();
            break;
        case 4:
            Prior();
            break;
        case 5:
            Refresh();
            break;
        case 6:
            GoToMark(aRandom);
            break;
        case 7:
            Locate(AnyId(aRandom));
            break;
        default:
            Mark();
            break;
        }
    }

    enum TChange
    {
        kInsert,
        kModify,
        kDelete
    };
    // A change of B (aHow 0 through its table dataset, 1 through its SQL) or C (aHow 2, SQL); its code.
    uint32_t Change(int aHow, TChange aChange, int32_t aId, const TRow& aNew, bool aQuick = false)
    {
        if (aHow > 0)
        {
            const int user = aHow == 1 ? 1 : 2;
            switch (aChange)
            {
            case kInsert:
                return Exec(user,
                            u"INSERT INTO items (id, grp, val) VALUES (" + IntToStr(aId) + u", " +
                                IntToStr(aNew.Grp) + u", " + IntToStr(aNew.Val) + u")",
                            aQuick);
            case kModify:
                return Exec(user,
                            u"UPDATE items SET grp = " + IntToStr(aNew.Grp) + u", val = " +
                                IntToStr(aNew.Val) + u" WHERE id = " + IntToStr(aId),
                            aQuick);
            default:
                return Exec(user, u"DELETE FROM items WHERE id = " + IntToStr(aId), aQuick);
            }
        }
        if (aQuick) fB->SetTimeout(0);
        const uint32_t code = Outcome(
            [&]
            {
                if (aChange == kInsert)
                    fB->Append();
                else
                {
                    fB->Refresh();
                    if (!fB->Locate(u"id", Variant(aId), {})) DatabaseError(u"B does not find its record");
                    if (aChange == kDelete)
                    {
                        fB->Delete();
                        return;
                    }
                    fB->Edit();
                }
                fB->FieldByName(u"id")->SetAsInteger(aId);
                fB->FieldByName(u"grp")->SetAsInteger(aNew.Grp);
                fB->FieldByName(u"val")->SetAsInteger(aNew.Val);
                fB->Post();
            });
        fB->Cancel();
        fB->SetTimeout(-1);
        return code;
    }
    // A statement of B (aUser 1) or C (2) changing or deleting every record of a group, without a
    // deadline: it must be refused, as one of them is held.
    uint32_t GroupChange(int aUser, int32_t aGrp, bool aDelete)
    {
        return Exec(aUser,
                    (aDelete ? u"DELETE FROM items" : u"UPDATE items SET val = val + 1") +
                        std::u16string(u" WHERE grp = ") + IntToStr(aGrp),
                    true);
    }
    static void Apply(TRows& aRows, TChange aChange, int32_t aId, const TRow& aNew)
    {
        if (aChange == kDelete)
            aRows.erase(aId);
        else if (aChange == kInsert)
            aRows[aId] = {aNew.Grp, aNew.Val, 0};
        else
            aRows[aId] = {aNew.Grp, aNew.Val, aRows[aId].Mods + 1};
    }
    // A random change of B or C in aRows, made and applied there; answers what it was.
    TChange RandomChange(std::mt19937& aRandom, int aHow, TRows& aRows)
    {
        const TChange change = aRows.size() < 4 ? kInsert : TChange(aRandom() % 3);
        const TRow row{int32_t(aRandom() % 6), int32_t(aRandom() % 10), 0};
        int32_t id = 0;
        if (change == kInsert)
        {
            // Now and then a deleted record's id comes back, on another record.
            id = fNextId++;
            for (int32_t old = 1 + int32_t(aRandom() % uint32_t(id)); aRandom() % 4 == 0 && old < id; ++old)
                if (!aRows.count(old) && !fRows.count(old))
                {
                    id = old;
                    break;
                }
        }
        else
        {
            auto it = aRows.begin();
            std::advance(it, aRandom() % aRows.size());
            id = it->first;
        }
        SCOPED_TRACE("change " + std::to_string(int(change)) + " of " + std::to_string(id) + " by " +
                     std::to_string(aHow));
        EXPECT_EQ(Change(aHow, change, id, row), 0u);
        Apply(aRows, change, id, row);
        return change;
    }
    // The table as B reads it through its dataset (inside its transaction: with its own changes).
    void CheckB(const TRows& aRows)
    {
        fB->Refresh();
        TRows seen;
        for (fB->First(); !fB->Eof(); fB->Next())
            seen[fB->FieldByName(u"id")->AsInteger()] = {fB->FieldByName(u"grp")->AsInteger(),
                                                         fB->FieldByName(u"val")->AsInteger(), 0};
        ASSERT_EQ(seen.size(), aRows.size());
        for (const auto& [id, row] : aRows)
        {
            EXPECT_EQ(seen[id].Grp, row.Grp) << "B's record " << id;
            EXPECT_EQ(seen[id].Val, row.Val) << "B's record " << id;
        }
    }
    // The stored table equals the model, each modification counted once in the revision.
    void CheckStored()
    {
        std::map<int32_t, int32_t> revs;
        const TRows stored = Stored(&revs);
        ASSERT_EQ(stored.size(), fRows.size());
        std::optional<int32_t> base;
        for (const auto& [id, row] : fRows)
        {
            ASSERT_TRUE(stored.count(id)) << "record " << id << " lost";
            EXPECT_EQ(stored.at(id).Grp, row.Grp) << "record " << id;
            EXPECT_EQ(stored.at(id).Val, row.Val) << "record " << id;
            if (!base) base = revs[id] - row.Mods;
            EXPECT_EQ(revs[id] - row.Mods, *base) << "revision of record " << id;
        }
    }

    // A edits the record it shows, pessimistically or optimistically, while aInterfere acts between
    // its Edit and its Post; aInterfere answers the code the post must give (0: the post succeeds).
    // aUnblock, when given, frees the way after a refused post, which is then posted again.
    void EditShown(std::mt19937& aRandom, const std::function<uint32_t(int32_t)>& aInterfere,
                   const std::function<void()>& aUnblock = {})
    {
        if (!fShown || !Editable()) return;
        const int32_t id = fShown->Id;
        SCOPED_TRACE("A edits " + std::to_string(id));
        const auto it = Source().find(id);
        const bool there =
            it != Source().end() && fView.Visible(it->second) && fView.Key(id, it->second) == fShown->Key;
        const uint32_t code = Outcome([&] { fA->Edit(); });
        if (!there)
        {
            // Gone, moved or out of view: nothing to edit.
            EXPECT_NE(code, 0u);
            EXPECT_EQ(fA->State(), dsBrowse);
            CheckA("refused Edit");
            return;
        }
        ASSERT_EQ(code, 0u);
        // Editing read the record again.
        fShown->Row = it->second;
        fWindow[fActive].Row = it->second;
        CheckA("Edit");
        TRow row = it->second;
        row.Val = int32_t(aRandom() % 10);
        if (fView.ByGrp && aRandom() % 2) row.Grp = int32_t(aRandom() % 6);
        fA->FieldByName(u"grp")->SetAsInteger(row.Grp);
        fA->FieldByName(u"val")->SetAsInteger(row.Val);
        const uint32_t expected = aInterfere ? aInterfere(id) : 0;
        // A post that must be refused runs without a deadline: a lock it cannot have is refused at once.
        if (expected) fA->SetTimeout(0);
        uint32_t posted = Outcome([&] { fA->Post(); });
        fA->SetTimeout(-1);
        EXPECT_EQ(posted, expected);
        if (posted != 0 && aUnblock)
        {
            // The edit outlives the refusal: posted again once the way is free, it goes through.
            EXPECT_EQ(fA->State(), dsEdit);
            aUnblock();
            posted = Outcome([&] { fA->Post(); });
            EXPECT_EQ(posted, 0u) << "posted again";
        }
        if (posted == 0)
        {
            const TShown old = *fShown;
            Apply(fRows, kModify, id, row);
            const TRow& now = fRows[id];
            if (fView.Visible(now))
                fShown = TShown{id, now, fView.Key(id, now)};
            else
                fShown = Near(old);
            Centre(fActive);
            fBof = fEof = !fShown;
            CheckA("Post");
        }
        else
        {
            EXPECT_EQ(fA->State(), dsEdit) << "a refused post keeps the edit";
            EXPECT_EQ(Outcome([&] { fA->Cancel(); }), 0u);
            EXPECT_EQ(fA->State(), dsBrowse);
            Resynced("Cancel");
        }
    }
    // A deletes the record it shows; aHeld: the code when another session holds it or the table.
    void DeleteShown(uint32_t aHeld = 0)
    {
        if (!fShown || !Editable()) return;
        const int32_t id = fShown->Id;
        SCOPED_TRACE("A deletes " + std::to_string(id));
        const auto it = fRows.find(id);
        const bool there =
            it != fRows.end() && fView.Visible(it->second) && fView.Key(id, it->second) == fShown->Key;
        if (aHeld) fA->SetTimeout(0);
        const uint32_t code = Outcome([&] { fA->Delete(); });
        fA->SetTimeout(-1);
        // A record gone already is refused by the lock, unless A's cursor has met its deletion before.
        if (aHeld && (it != fRows.end() || code != 0))
        {
            EXPECT_EQ(code, aHeld);
            CheckA("refused Delete");
            return;
        }
        // A record that is gone (or moved away from A's place) is not there to delete.
        EXPECT_EQ(code, 0u);
        if (there) fRows.erase(id);
        Resynced("Delete");
    }
    // A appends a record, mostly one of its view; a taken id is refused as a key violation.
    void Insert(std::mt19937& aRandom)
    {
        if (!Editable()) return;
        const bool taken = aRandom() % 4 == 0 && !fRows.empty();
        const int32_t id = taken ? fRows.rbegin()->first : fNextId++;
        TRow row{int32_t(aRandom() % 6), int32_t(aRandom() % 10), 0};
        if (aRandom() % 3)
        {
            if (fView.Range)
                row.Grp = fView.Range->first +
                          int32_t(aRandom() % uint32_t(fView.Range->second - fView.Range->first + 1));
            if (fView.Filter) row.Val %= 5;
        }
        SCOPED_TRACE("A inserts " + std::to_string(id));
        fA->Append();
        fA->FieldByName(u"id")->SetAsInteger(id);
        fA->FieldByName(u"grp")->SetAsInteger(row.Grp);
        fA->FieldByName(u"val")->SetAsInteger(row.Val);
        const uint32_t code = Outcome([&] { fA->Post(); });
        if (taken)
        {
            EXPECT_EQ(code, cKeyViolation);
            fA->Cancel();
            First();
            return;
        }
        ASSERT_EQ(code, 0u);
        // A record outside the view is stored, and A shows its neighbour in the view. Appending read
        // the last records before the new one into the window.
        const size_t before = std::min(Ordered().size(), fBufferCount - 1);
        Apply(fRows, kInsert, id, row);
        fShown = Near(TShown{id, row, fView.Key(id, row)});
        Centre(before);
        fBof = fEof = !fShown;
        CheckA("Post of an insert");
    }

    int32_t AnyId(std::mt19937& aRandom) const
    {
        if (fRows.empty() || aRandom() % 5 == 0) return int32_t(1 + aRandom() % uint32_t(fNextId));
        auto it = fRows.begin();
        std::advance(it, aRandom() % fRows.size());
        return it->first;
    }

    TUser fUsers[3];
    TOwned<TqmTable> fB;
    TOwned<TqmDataset> fA;
    TOwned<TDataSource> fSource;
    TDataLink fGrid;
    size_t fBufferCount = 1;
    std::vector<TShown> fWindow; // the records A's buffers hold, as they were read
    size_t fActive = 0;
    TView fView;
    TRows fRows;                  // committed
    TRows fSnapshot;              // a materialised result as it was made
    std::optional<TRows> fFrozen; // the rows A's snapshot transaction sees
    std::optional<TShown> fShown;
    bool fBof = true, fEof = true;
    std::vector<std::pair<TShown, TBookmark>> fMarks;
    int32_t fNextId = 1;
};

TEST_F(SessionInterleavingModelTest, EachSessionSeesTheOthersCommittedChangesAndNothingIsLost)
{
    const uint32_t seed = TestSeed(20261217);
    std::mt19937 random(seed);

    // Reduced interleavings of faults met here first, then the seeded ones.
    const auto change = [&](TChange aChange, int32_t aId, const TRow& aRow)
    {
        ASSERT_EQ(Change(2, aChange, aId, aRow), 0u);
        Apply(fRows, aChange, aId, aRow);
    };
    const auto filtered = [](TView::TKind aKind)
    {
        TView view;
        view.Kind = aKind;
        view.Filter = true;
        return view;
    };
    const auto optimistic = []
    {
        TView view;
        view.Optimistic = true;
        return view;
    };
    struct TCase
    {
        const char* What;
        TView View;
        std::function<void()> Steps;
    };
    const TCase cases[] = {
        // The table cursor reads a record before its filter refuses it: the refused edit showed the
        // values of a record that had left A's view.
        {"an edit refused as the record left the filter keeps it as shown", filtered(TView::kTable),
         [&]
         {
             Locate(3);
             change(kModify, 3, {4, 7, 0});
             EditShown(random, {});
             Next();
         }},
        {"the same through a live query", filtered(TView::kLive),
         [&]
         {
             Locate(3);
             change(kModify, 3, {4, 7, 0});
             EditShown(random, {});
             Next();
         }},
        // The index emptied under A's path put it at the beginning, and the post answered "at
        // beginning of table" for a lost update.
        {"an optimistic post of the only record, deleted meanwhile, is refused as a lost update",
         optimistic(),
         [&]
         {
             for (int32_t id = 2; id <= 6; ++id)
                 change(kDelete, id, {});
             Refresh();
             EditShown(random,
                       [&](int32_t aId)
                       {
                           change(kDelete, aId, {});
                           return cDeletedByOther;
                       });
         }},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(c.What);
        for (int32_t id = 1; id <= 6; ++id)
            if (!fRows.count(id)) change(kInsert, id, {id % 3, id % 5, 0});
        fNextId = std::max(fNextId, 7);
        OpenA(c.View);
        c.Steps();
        CloseA();
        CheckStored();
    }

    const int rounds = 20 * ScaledRounds();
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
        while (fRows.size() < 8)
            RandomChange(random, 2, fRows);
        TView view;
        view.Kind = TView::TKind(random() % 4 == 0 ? (random() % 2 ? TView::kMaterialised : TView::kLive)
                                                   : TView::kTable);
        view.ByGrp = random() % 2;
        view.Flip = random() % 3 == 0;
        if (view.ByGrp && random() % 2)
        {
            const int32_t low = int32_t(random() % 4);
            view.Range = std::make_pair(low, low + 1 + int32_t(random() % 2));
        }
        view.Filter = random() % 3 == 0;
        view.Optimistic = view.Kind != TView::kMaterialised && random() % 2;
        view.Window = random() % 2 ? 1 : 2 + random() % 4;
        SCOPED_TRACE(view.Text());
        OpenA(view);
        for (int step = 0; step < 24; ++step)
        {
            const uint32_t op = random() % 100;
            SCOPED_TRACE("step " + std::to_string(step) + ", op " + std::to_string(op));
            if (op < 24)
            {
                Navigate(random);
            }
            else if (op < 30)
            {
                // A's transaction. A snapshot sees the table as A first read it in there, and changes
                // nothing; a plain one holds its read lock on the table, which keeps changes out (a
                // materialised result is a table of its own).
                const bool snapshot = random() % 2;
                fUsers[0].Database->StartTransaction(snapshot);
                Refresh();
                if (snapshot) fFrozen = fRows;
                const int changes = 1 + int(random() % 2);
                for (int i = 0; i < changes; ++i)
                {
                    if (snapshot || !Editable())
                        RandomChange(random, int(random() % 3), fRows);
                    else
                        EXPECT_TRUE(Refused(Change(int(random() % 3), kInsert, fNextId++, {1, 1, 0}, true)));
                }
                for (int i = 0; i < 3; ++i)
                    Navigate(random);
                if (snapshot && random() % 2)
                    DeleteShown(cReadOnly);
                else if (snapshot)
                    EditShown(random, [](int32_t) { return cReadOnly; });
                fUsers[0].Database->Commit();
                fFrozen.reset();
                Refresh();
            }
            else if (op < 50)
            {
                // Committed changes of B and C; A steps on from where it stood.
                const int changes = 1 + int(random() % 2);
                for (int i = 0; i < changes; ++i)
                    RandomChange(random, int(random() % 3), fRows);
                Navigate(random);
            }
            else if (op < 62)
            {
                // B's transaction: A and C see none of it until B commits, and none after a rollback.
                fUsers[1].Database->StartTransaction();
                TRows pending = fRows;
                const int changes = 1 + int(random() % 3);
                // A record B changed or deleted leaves the table owned by B's transaction: no other
                // session locks a record of it. Inserts alone leave the records free, but every change
                // waits for B's write lock on the table.
                bool owned = false;
                for (int i = 0; i < changes; ++i)
                    owned = RandomChange(random, int(random() % 2), pending) != kInsert || owned;
                CheckB(pending);
                if (random() % 2)
                {
                    // A nested level: its rollback takes back its own changes only.
                    fUsers[1].Database->StartTransaction();
                    TRows inner = pending;
                    for (int i = 0, more = 1 + int(random() % 2); i < more; ++i)
                        owned = RandomChange(random, int(random() % 2), inner) != kInsert || owned;
                    CheckB(inner);
                    if (random() % 2)
                    {
                        fUsers[1].Database->Commit();
                        pending = inner;
                    }
                    else
                    {
                        fUsers[1].Database->Rollback();
                    }
                    CheckB(pending);
                }
                for (int i = 0; i < 3; ++i)
                    Navigate(random);
                EXPECT_TRUE(Refused(Change(2, kModify, AnyId(random), {1, 1, 0}, true)))
                    << "C changed B's table";
                const bool commit = random() % 2;
                bool ended = false;
                const auto end = [&]
                {
                    if (commit)
                    {
                        fUsers[1].Database->Commit();
                        fRows = pending;
                    }
                    else
                    {
                        fUsers[1].Database->Rollback();
                    }
                    ended = true;
                };
                const uint32_t refusal = owned ? cRecordLocked : cTableLockTimedOut;
                if (random() % 2)
                    DeleteShown(refusal);
                else if (fView.Optimistic || !owned)
                    EditShown(
                        random, [&](int32_t) { return owned ? cLockRefused : cTableLockTimedOut; },
                        owned ? std::function<void()>() : std::function<void()>(end));
                else if (fShown && Editable())
                {
                    fA->SetTimeout(0);
                    const uint32_t code = Outcome([&] { fA->Edit(); });
                    // A record gone from A's place may be known gone before its lock is asked for.
                    if (!There())
                        EXPECT_TRUE(code == cRecordLocked || qmdbCategory(code) == qmdbNotFoundCategory)
                            << code;
                    else
                        EXPECT_EQ(code, cRecordLocked);
                    fA->SetTimeout(-1);
                    CheckA("refused Edit");
                }
                if (!ended) end();
                CheckB(fRows);
                Navigate(random);
            }
            else if (op < 72)
            {
                // B holds the record A shows: A's edit and delete and C's change are refused.
                Refresh();
                if (!fShown || !fRows.count(fShown->Id)) continue;
                const int32_t id = fShown->Id;
                fB->Refresh();
                ASSERT_TRUE(fB->Locate(u"id", Variant(id), {}));
                fB->Edit();
                // (A materialised result is not A's to change; only C tries then.)
                if (Editable() && fView.Optimistic)
                    EditShown(random, [](int32_t) { return cLockRefused; });
                else if (Editable() && random() % 2)
                    DeleteShown(cRecordLocked);
                else if (Editable())
                {
                    fA->SetTimeout(0);
                    EXPECT_EQ(Outcome([&] { fA->Edit(); }), cRecordLocked);
                    fA->SetTimeout(-1);
                    CheckA("refused Edit");
                }
                EXPECT_TRUE(Refused(GroupChange(2, fRows[id].Grp, random() % 2))) << "C changed B's record";
                if (random() % 2)
                {
                    const TRow row{int32_t(random() % 6), int32_t(random() % 10), 0};
                    fB->FieldByName(u"grp")->SetAsInteger(row.Grp);
                    fB->FieldByName(u"val")->SetAsInteger(row.Val);
                    fB->Post();
                    Apply(fRows, kModify, id, row);
                }
                else
                {
                    fB->Cancel();
                }
                Navigate(random);
            }
            else if (op < 86)
            {
                // A edits while B or C tries to change the same record.
                const uint32_t what = random() % 5;
                EditShown(random,
                          [&](int32_t aId) -> uint32_t
                          {
                              const TRow& row = fRows[aId];
                              if (what == 0) return 0;
                              if (!fView.Optimistic)
                              {
                                  // A holds the record: nobody else changes or deletes it, nor the
                                  // records a statement would have changed with it.
                                  if (what == 4)
                                      EXPECT_TRUE(
                                          Refused(GroupChange(int(random() % 2) + 1, row.Grp, random() % 2)))
                                          << "group changed under A's lock";
                                  else if (what == 3 && random() % 2)
                                  {
                                      // B's transaction changes another record, is refused A's, and
                                      // commits the rest.
                                      fUsers[1].Database->StartTransaction();
                                      TRows pending = fRows;
                                      pending.erase(aId);
                                      RandomChange(random, int(random() % 2), pending);
                                      pending[aId] = fRows[aId];
                                      EXPECT_EQ(Change(int(random() % 2), kModify, aId, {1, 1, 0}, true),
                                                cRecordLocked);
                                      fUsers[1].Database->Commit();
                                      fRows = pending;
                                  }
                                  else
                                      EXPECT_TRUE(
                                          Refused(Change(int(random() % 3), what % 2 ? kModify : kDelete, aId,
                                                         {row.Grp, (row.Val + 1) % 10, 0}, true)))
                                          << "changed under A's lock";
                                  return 0;
                              }
                              if (what == 1)
                              {
                                  // Another value: the revision moved on.
                                  const TRow changed{row.Grp, (row.Val + 1) % 10, 0};
                                  EXPECT_EQ(Change(int(random() % 3), kModify, aId, changed), 0u);
                                  Apply(fRows, kModify, aId, changed);
                                  // A value the filter rejects takes the record out of A's view.
                                  return fView.Visible(changed) ? cChangedByOther : cDeletedByOther;
                              }
                              if (what == 2)
                              {
                                  // Another group: moved in A's order when it reads by group.
                                  const TRow changed{(row.Grp + 1) % 6, row.Val, 0};
                                  EXPECT_EQ(Change(int(random() % 3), kModify, aId, changed), 0u);
                                  Apply(fRows, kModify, aId, changed);
                                  return fView.ByGrp ? cDeletedByOther : cChangedByOther;
                              }
                              if (what == 3)
                              {
                                  EXPECT_EQ(Change(int(random() % 3), kDelete, aId, row), 0u);
                                  Apply(fRows, kDelete, aId, row);
                                  return cDeletedByOther;
                              }
                              return 0;
                          });
            }
            else if (op < 93)
            {
                DeleteShown();
            }
            else if (op < 97)
            {
                Insert(random);
            }
            else
            {
                Walk();
            }
        }
        Walk();
        CloseA();
        CheckStored();
        if (HasFailure()) break;
    }
}

} // namespace
} // namespace qm::test
