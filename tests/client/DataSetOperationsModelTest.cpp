// The table dataset's filters, searches, record numbers, locks and bulk operations against a model, over
// seeded random steps with a grid's window of records on the dataset: filter texts with their options
// and the record callback, switched on and off while positioned, the Find operations, RecNo and
// RecordCount under filters and ranges, two datasets editing one table with pessimistic locks, failed
// posts, batch appends, block reads, copies and deletes of a filtered view; and a stored procedure with
// input, output and input-output parameters and a result set, run with seeded values.

#include "IndexedDataSetModel.h"

#include "client/qmdbProviderStatement.h"
#include "client/qmdbStoredProc.h"
#include "platform/Format.h"

#include <algorithm>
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

class DataSetOperationsModelTest : public IndexedDataSetModelTest
{
  protected:
    using TRowTest = std::function<bool(const TRow&)>;

    // The model's ids in the active order within the range, and, when aFiltered, within the filters.
    std::vector<int32_t> View(bool aFiltered) const
    {
        std::vector<int32_t> ids;
        for (int32_t id : Visible())
        {
            const TRow& row = fRows.at(id);
            if (aFiltered && ((fText && !fText(row)) || (fCallback && !fCallback(row)))) continue;
            ids.push_back(id);
        }
        if (fFlip) std::reverse(ids.begin(), ids.end());
        return ids;
    }
    std::vector<int32_t> View() const { return View(fFiltered); }
    const TRow& RandomRow(std::mt19937& aRandom) const
    {
        auto it = fRows.begin();
        std::advance(it, aRandom() % fRows.size());
        return it->second;
    }
    // A keyword of a random row with its letter case changed at random.
    std::u16string Recased(std::mt19937& aRandom, const std::u16string& aText) const
    {
        std::u16string text = aText;
        for (char16_t& c : text)
            if (aRandom() % 2)
            {
                if (c >= u'a' && c <= u'z')
                    c = char16_t(c - u'a' + u'A');
                else if (c >= u'A' && c <= u'Z')
                    c = char16_t(c - u'A' + u'a');
            }
        return text;
    }
    // Sets a random filter text with its options on the dataset and its meaning in the model.
    void PickTextFilter(std::mt19937& aRandom)
    {
        // A table emptied by a delete of all its records still takes filters.
        const std::u16string exact = fRows.empty() ? u"none" : RandomRow(aRandom).Keyword;
        const std::u16string word = Recased(aRandom, exact);
        const std::u16string letter = word.substr(0, 1);
        const int32_t low = int32_t(aRandom() % 6);
        const int32_t high = low + 1 + int32_t(aRandom() % 3);
        std::u16string text;
        TFilterOptions options;
        TqmFilterType type = ftSimple;
        switch (aRandom() % 7)
        {
        case 6:
            // An SQL condition, which the engine evaluates itself.
            type = ftSqlWhere;
            text = u"category_number BETWEEN " + Utf8ToUtf16(std::to_string(low)) + u" AND " +
                   Utf8ToUtf16(std::to_string(high));
            fText = [low, high](const TRow& aRow) { return aRow.Category >= low && aRow.Category <= high; };
            break;
        case 0:
            text = u"keyword = '" + word + u"'";
            options = {foCaseInsensitive};
            fText = [word](const TRow& aRow) { return Folded(aRow.Keyword) == Folded(word); };
            break;
        case 1:
            // A prefix with letter case.
            text = u"keyword = '" + letter + u"*'";
            fText = [letter](const TRow& aRow) { return aRow.Keyword.rfind(letter, 0) == 0; };
            break;
        case 2:
            text = u"keyword = '" + letter + u"*'";
            options = {foCaseInsensitive};
            fText = [letter](const TRow& aRow) { return Folded(aRow.Keyword).rfind(Folded(letter), 0) == 0; };
            break;
        case 3:
            // No partial compare: the star is a character of its own, which no keyword has.
            text = u"keyword = '" + letter + u"*'";
            options = {foCaseInsensitive, foNoPartialCompare};
            fText = [](const TRow&) { return false; };
            break;
        case 4:
            text = u"category_number >= " + Utf8ToUtf16(std::to_string(low)) + u" and category_number < " +
                   Utf8ToUtf16(std::to_string(high));
            fText = [low, high](const TRow& aRow) { return aRow.Category >= low && aRow.Category < high; };
            break;
        default:
            text =
                u"category_number = " + Utf8ToUtf16(std::to_string(low)) + u" or keyword = '" + exact + u"'";
            fText = [low, exact](const TRow& aRow) { return aRow.Category == low || aRow.Keyword == exact; };
        }
        fTextDescription = Utf16ToUtf8(text);
        // The old text need not suit the new type.
        if (type != fTable->FilterType())
        {
            fTable->SetFilter(u"");
            fTable->SetFilterType(type);
        }
        fTable->SetFilterOptions(options);
        fTable->SetFilter(text);
    }

    // A range of categories under either category index; its start is the first record shown, so the
    // higher category under the descending index or the reversed order, not under both.
    void SetCategoryRange(int32_t aLow, int32_t aHigh)
    {
        fRange = std::make_pair(aLow, aHigh);
        if ((fIndex == kByCategoryDown) != fFlip)
            fTable->SetRange({Variant(aHigh)}, {Variant(aLow)});
        else
            fTable->SetRange({Variant(aLow)}, {Variant(aHigh)});
    }

    TRowTest fText, fCallback;
    bool fFiltered = false;
    // The dataset shows the cursor's order reversed.
    bool fFlip = false;
    std::string fTextDescription;
};

TEST_F(DataSetOperationsModelTest, FiltersFindAndRecordNumbersFollowTheModel)
{
    std::mt19937 random(TestSeed(20261217));
    const int steps = 500 * ScaledRounds();
    fTable->Close();
    fTable->SetOptions({dsoRecNoSupport});
    fTable->LookupOptions = {loCaseInsensitive};
    fTable->Open();
    ASSERT_TRUE(fTable->IsSequenced());
    int32_t nextId = 1;
    std::optional<int32_t> current;
    const auto check = [&](const char* aStep)
    {
        SCOPED_TRACE(std::string(aStep) + " filter " + (fFiltered ? fTextDescription : "off") +
                     (fCallback ? " +callback" : "") + (fFlip ? " flipped" : ""));
        const std::vector<int32_t> view = View();
        ASSERT_EQ(fTable->RecordCount(), int(view.size()));
        if (view.empty())
        {
            EXPECT_TRUE(fTable->Eof() && fTable->Bof());
            current.reset();
            return;
        }
        const auto at = std::find(view.begin(), view.end(), Current());
        ASSERT_NE(at, view.end()) << "the dataset shows " << Current() << ", which the view does not hold";
        if (current)
        {
            ASSERT_EQ(Current(), *current);
        }
        current = Current();
        EXPECT_EQ(fTable->RecNo(), int(at - view.begin()) + 1);
    };
    const auto whole = [&]
    {
        const std::vector<int32_t> view = View();
        ASSERT_EQ(Walk(*fTable), view);
        current = view.empty() ? std::nullopt : std::optional<int32_t>(view.back());
    };
    for (int step = 0; step < steps; ++step)
    {
        SCOPED_TRACE("step " + std::to_string(step));
        const std::vector<int32_t> view = View();
        const auto position = [&](int32_t aId)
        { return int(std::find(view.begin(), view.end(), aId) - view.begin()); };
        const uint32_t op = random() % 100;
        if (op < 18 || fRows.size() < 6)
        {
            TRow row{nextId++, int32_t(random() % 8), NewKeyword(random)};
            if (fRange && random() % 3)
                row.Category = fRange->first + int32_t(random() % (fRange->second - fRange->first + 1));
            AppendRow(row);
            const std::vector<int32_t> after = View();
            current.reset();
            if (std::find(after.begin(), after.end(), row.Id) != after.end()) current = row.Id;
            check("append");
        }
        else if (op < 32 && !view.empty())
        {
            // An edit that may move the record into or out of the filter or range.
            TRow& row = fRows[Current()];
            if (random() % 2) row.Category = int32_t(random() % 8);
            if (random() % 2) row.Keyword = NewKeyword(random);
            fTable->Edit();
            fTable->FieldByName(u"category_number")->SetAsInteger(row.Category);
            fTable->FieldByName(u"keyword")->SetAsString(row.Keyword);
            fTable->Post();
            current.reset();
            const std::vector<int32_t> after = View();
            if (std::find(after.begin(), after.end(), row.Id) != after.end()) current = row.Id;
            check("edit");
        }
        else if (op < 38 && !view.empty())
        {
            const int32_t id = Current();
            const int at = position(id);
            fTable->Delete();
            fRows.erase(id);
            const std::vector<int32_t> after = View();
            current = after.empty() ? std::nullopt
                                    : std::optional<int32_t>(after[std::min<size_t>(at, after.size() - 1)]);
            check("delete");
        }
        else if (op < 46)
        {
            // A new filter text: with the filter on the dataset goes to its first record.
            PickTextFilter(random);
            if (fFiltered)
            {
                const std::vector<int32_t> after = View();
                current = after.empty() ? std::nullopt : std::optional<int32_t>(after.front());
            }
            check("filter text");
        }
        else if (op < 52)
        {
            // The record callback, on or off; with the filter on the dataset goes to its first record.
            const int32_t modulus = 2 + int32_t(random() % 3);
            const int32_t rest = int32_t(random() % uint32_t(modulus));
            if (fCallback && random() % 2)
            {
                fCallback = nullptr;
                fTable->SetOnFilterRecord(nullptr);
            }
            else
            {
                fCallback = [modulus, rest](const TRow& aRow) { return aRow.Id % modulus != rest; };
                fTable->SetOnFilterRecord(
                    [modulus, rest](TDataSet& aDataSet, bool& aAccept)
                    { aAccept = aDataSet.FieldByName(u"id")->AsInteger() % modulus != rest; });
            }
            if (fFiltered)
            {
                const std::vector<int32_t> after = View();
                current = after.empty() ? std::nullopt : std::optional<int32_t>(after.front());
            }
            check("callback");
        }
        else if (op < 58)
        {
            // Filtered switched while positioned: the dataset goes to its first record.
            fFiltered = !fFiltered;
            fTable->SetFiltered(fFiltered);
            const std::vector<int32_t> after = View();
            current = after.empty() ? std::nullopt : std::optional<int32_t>(after.front());
            check("filtered");
        }
        else if (op < 70 && !view.empty())
        {
            // The Find operations honour the filters whether Filtered is set or not.
            std::vector<int32_t> matching;
            for (int32_t id : View(false))
            {
                const TRow& row = fRows.at(id);
                if ((!fText || fText(row)) && (!fCallback || fCallback(row))) matching.push_back(id);
            }
            const std::vector<int32_t> order = View(false);
            const int at = int(std::find(order.begin(), order.end(), Current()) - order.begin());
            std::optional<int32_t> expected;
            bool found = false;
            switch (random() % 4)
            {
            case 0:
                found = fTable->FindFirst();
                if (!matching.empty()) expected = matching.front();
                break;
            case 1:
                found = fTable->FindLast();
                if (!matching.empty()) expected = matching.back();
                break;
            case 2:
                found = fTable->FindNext();
                for (size_t i = size_t(at) + 1; i < order.size() && !expected; ++i)
                    if (std::find(matching.begin(), matching.end(), order[i]) != matching.end())
                        expected = order[i];
                break;
            default:
                found = fTable->FindPrior();
                for (int i = at - 1; i >= 0 && !expected; --i)
                    if (std::find(matching.begin(), matching.end(), order[size_t(i)]) != matching.end())
                        expected = order[size_t(i)];
            }
            EXPECT_EQ(found, expected.has_value());
            EXPECT_EQ(fTable->Found(), expected.has_value());
            if (expected) current = *expected;
            check("find");
        }
        else if (op < 74 && !fRows.empty())
        {
            // Locate finds only what the view shows; Lookup answers the same and keeps the record.
            const TRow& row = RandomRow(random);
            const bool shown = std::find(view.begin(), view.end(), row.Id) != view.end();
            const Variant key(Recased(random, row.Keyword));
            if (random() % 2 && !view.empty())
            {
                const Variant looked = fTable->Lookup(u"keyword", key, u"id");
                EXPECT_EQ(looked.IsNull(), !shown);
                if (shown)
                {
                    EXPECT_EQ(looked.AsInteger(), row.Id);
                }
            }
            else
            {
                EXPECT_EQ(fTable->Locate(u"keyword", key, {loCaseInsensitive}), shown);
                if (shown) current = row.Id;
            }
            check("locate");
        }
        else if (op < 80 && !view.empty())
        {
            // Record numbers: a valid one moves there, one outside the view changes nothing, and the next
            // move starts from the record shown.
            const int n = int(view.size());
            const int wanted = int(random() % uint32_t(n + 2));
            const int from = position(Current());
            fTable->SetRecNo(wanted);
            if (wanted >= 1 && wanted <= n) current = view[size_t(wanted - 1)];
            check("recno");
            if (wanted < 1 || wanted > n)
            {
                fTable->Next();
                current = view[size_t(std::min(from + 1, n - 1))];
                check("next after a refused recno");
            }
        }
        else if (op < 86 && !view.empty())
        {
            const int at = position(Current());
            const int n = int(view.size());
            const int distance = int(random() % 9) - 4;
            const int to = std::clamp(at + distance, 0, n - 1);
            EXPECT_EQ(fTable->MoveBy(distance), to - at);
            current = view[size_t(to)];
            check("move");
        }
        else if (op < 89)
        {
            // The reversed order keeps the record.
            fFlip = !fFlip;
            fTable->SetFlipOrder(fFlip);
            check("flip");
        }
        else if (op < 93)
        {
            // Another index keeps the record, or shows the first one when the range goes.
            const TIndex index = TIndex(random() % 4);
            fTable->SetIndexName(cIndexNames[index]);
            if (index != fIndex) fRange.reset();
            fIndex = index;
            const std::vector<int32_t> after = View();
            if (current && std::find(after.begin(), after.end(), *current) == after.end()) current.reset();
            check("index");
        }
        else if (op < 97 && (fIndex == kByCategory || fIndex == kByCategoryDown))
        {
            if (fRange)
            {
                fRange.reset();
                fTable->CancelRange();
            }
            else
            {
                const int32_t low = int32_t(random() % 6);
                SetCategoryRange(low, low + int32_t(random() % 3));
                const std::vector<int32_t> after = View();
                current = after.empty() ? std::nullopt : std::optional<int32_t>(after.front());
            }
            check("range");
        }
        else
        {
            whole();
            check("walk");
        }
    }
    whole();
}

TEST_F(DataSetOperationsModelTest, RemovingTheRecordCallbackOfAFilteredDataSetRefreshesTheWindow)
{
    // A grid of five rows shows the odd records; without the callback the next record is the second.
    fGrid.SetBufferCount(5);
    std::mt19937 random(1);
    for (int32_t id = 1; id <= 10; ++id)
        AppendRow({id, 0, NewKeyword(random)});
    fTable->SetOnFilterRecord([](TDataSet& aDataSet, bool& aAccept)
                              { aAccept = aDataSet.FieldByName(u"id")->AsInteger() % 2 == 1; });
    fTable->SetFiltered(true);
    EXPECT_EQ(Current(), 1);
    fTable->SetOnFilterRecord(nullptr);
    EXPECT_EQ(Current(), 1);
    fTable->Next();
    EXPECT_EQ(Current(), 2);
    EXPECT_EQ(Walk(*fTable), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(DataSetOperationsModelTest, TwoUsersEditOneTableWithLocksAndFailedPostsLoseNothing)
{
    // The second user: a table dataset of another session on the same folder.
    TOwned<TqmSession> session(qmNew<TqmSession>(nullptr));
    session->SetServerEngine(fEngine.get());
    TOwned<TqmDatabase> database(qmNew<TqmDatabase>(nullptr));
    database->SetSession(session.get());
    database->SetAliasPath(u"/study");
    TOwned<TqmTable> other(qmNew<TqmTable>(nullptr));
    other->SetName(u"tblSecond");
    other->SetDatabase(database.get());
    other->SetTableName(u"qzsc");
    other->Open();
    TqmTable* const users[] = {fTable.get(), other.get()};

    std::mt19937 random(TestSeed(20261218));
    const int steps = 150 * ScaledRounds();
    int32_t nextId = 1;
    const auto ids = [&]
    {
        std::vector<int32_t> all;
        for (const auto& [id, row] : fRows)
            all.push_back(id);
        return all;
    };
    const auto same = [&](TqmTable& aUser, const TRow& aRow)
    {
        EXPECT_EQ(aUser.FieldByName(u"id")->AsInteger(), aRow.Id);
        EXPECT_EQ(aUser.FieldByName(u"category_number")->AsInteger(), aRow.Category);
        EXPECT_EQ(Utf16ToUtf8(aUser.FieldByName(u"keyword")->AsString()), Utf16ToUtf8(aRow.Keyword));
    };
    for (int step = 0; step < steps; ++step)
    {
        SCOPED_TRACE("step " + std::to_string(step));
        const int who = int(random() % 2);
        TqmTable& user = *users[who];
        TqmTable& another = *users[1 - who];
        // Each user sees the other's changes after a refresh.
        user.Refresh();
        const uint32_t op = random() % 100;
        if (op < 30 || fRows.size() < 4)
        {
            TRow row{nextId++, int32_t(random() % 8), NewKeyword(random)};
            user.Append();
            Fill(user, row);
            user.Post();
            fRows[row.Id] = row;
            same(user, row);
        }
        else if (op < 50)
        {
            TRow& row = fRows[RandomRow(random).Id];
            ASSERT_TRUE(user.Locate(u"id", Variant(row.Id), {}));
            row.Category = int32_t(random() % 8);
            row.Keyword = NewKeyword(random);
            user.Edit();
            user.FieldByName(u"category_number")->SetAsInteger(row.Category);
            user.FieldByName(u"keyword")->SetAsString(row.Keyword);
            user.Post();
            same(user, row);
        }
        else if (op < 60)
        {
            const int32_t id = RandomRow(random).Id;
            ASSERT_TRUE(user.Locate(u"id", Variant(id), {}));
            user.Delete();
            fRows.erase(id);
        }
        else if (op < 80)
        {
            // A record one user holds in edit is refused to the other's edit and delete with the lock
            // error, and stays as the holder leaves it.
            TRow& row = fRows[RandomRow(random).Id];
            ASSERT_TRUE(user.Locate(u"id", Variant(row.Id), {}));
            user.Edit();
            EXPECT_EQ(user.IsRecordLocked(), lpYesByUs);
            int32_t category = int32_t(random() % 8);
            user.FieldByName(u"category_number")->SetAsInteger(category);
            if (random() % 3 == 0)
            {
                // Posted, and still in edit with the lock held.
                user.PostAndEdit();
                row.Category = category;
                EXPECT_EQ(user.State(), dsEdit);
                EXPECT_EQ(user.IsRecordLocked(), lpYesByUs);
                category = int32_t(random() % 8);
                user.FieldByName(u"category_number")->SetAsInteger(category);
            }
            another.Refresh();
            ASSERT_TRUE(another.Locate(u"id", Variant(row.Id), {}));
            EXPECT_EQ(another.IsRecordLocked(), lpYesByAnother);
            // The holder keeps the lock: without a deadline the refusal comes at once, never a timeout.
            another.SetTimeout(0);
            if (random() % 2)
            {
                EXPECT_EQ(CodeOf([&] { another.Edit(); }), 10241u);
            }
            else
            {
                EXPECT_EQ(CodeOf([&] { another.Delete(); }), 10241u);
            }
            another.SetTimeout(-1);
            EXPECT_EQ(another.State(), dsBrowse);
            EXPECT_EQ(another.FieldByName(u"id")->AsInteger(), row.Id);
            if (random() % 2)
            {
                user.Post();
                row.Category = category;
            }
            else
            {
                user.Cancel();
            }
            EXPECT_EQ(user.IsRecordLocked(), lpNotAtAll);
            another.Refresh();
            ASSERT_TRUE(another.Locate(u"id", Variant(row.Id), {}));
            another.Edit();
            same(another, row);
            another.Cancel();
        }
        else if (op < 86)
        {
            // A record the other user deleted: deleting it again succeeds quietly, editing it fails, and
            // either way the dataset stays usable.
            const int32_t id = RandomRow(random).Id;
            another.Refresh();
            ASSERT_TRUE(another.Locate(u"id", Variant(id), {}));
            ASSERT_TRUE(user.Locate(u"id", Variant(id), {}));
            user.Delete();
            fRows.erase(id);
            if (random() % 2)
            {
                another.Delete();
            }
            else
            {
                EXPECT_NE(CodeOf([&] { another.Edit(); }), 0u);
                EXPECT_EQ(another.State(), dsBrowse);
            }
            another.Refresh();
            EXPECT_EQ(Walk(another), ids());
        }
        else if (op < 94)
        {
            // A post the key refuses keeps the dataset in its state; Cancel leaves it usable and the
            // table as it was.
            const TRow& taken = RandomRow(random);
            if (random() % 2)
            {
                user.Append();
                Fill(user, {taken.Id, 1, NewKeyword(random)});
            }
            else
            {
                const TRow* row = &RandomRow(random);
                if (row->Id == taken.Id) continue;
                ASSERT_TRUE(user.Locate(u"id", Variant(row->Id), {}));
                user.Edit();
                user.FieldByName(u"id")->SetAsInteger(taken.Id);
                user.FieldByName(u"keyword")->SetAsString(u"lost");
            }
            const TDataSetState state = user.State();
            EXPECT_EQ(CodeOf([&] { user.Post(); }), 9729u);
            EXPECT_EQ(user.State(), state);
            user.Cancel();
            EXPECT_EQ(user.State(), dsBrowse);
            EXPECT_EQ(user.IsRecordLocked(), lpNotAtAll);
        }
        else
        {
            EXPECT_EQ(Walk(user), ids());
            another.Refresh();
            EXPECT_EQ(Walk(another), ids());
        }
    }
    other->Refresh();
    EXPECT_EQ(Walk(*other), ids());
    fTable->Refresh();
    EXPECT_EQ(Walk(*fTable), ids());
}

TEST_F(DataSetOperationsModelTest, BatchAppendsBlockReadsCopiesAndDeletesOfAViewFollowTheModel)
{
    // The copy's table: the question table's fields, no index.
    {
        TOwned<TqmTable> maker = Table(u"qzcopy", u"tblMaker");
        for (int i = 0; i < fTable->FieldDefs().Count(); ++i)
        {
            const TFieldDef& def = *fTable->FieldDefs().Items(i);
            maker->FieldDefs().Add(def.Name(), def.DataType(), def.Size(), def.Required());
        }
        maker->CreateTable();
    }
    TOwned<TqmTable> copy = Table(u"qzcopy", u"tblCopy");
    copy->Open();
    std::vector<int32_t> copied;

    std::mt19937 random(TestSeed(20261219));
    const int rounds = 12 * ScaledRounds();
    int32_t nextId = 1;
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        fTable->SetFiltered(false);
        fFiltered = false;
        fCallback = nullptr;
        fTable->SetOnFilterRecord(nullptr);
        fTable->CancelRange();
        fRange.reset();
        // Batch appends in nested levels, each kept or cancelled. The stream goes to the table whenever it
        // grows past the cutoff: a header of 8 bytes and per record its length word and image; what went
        // is in the table, whatever level it came from, and the second dataset sees it.
        const int32_t cutoff = random() % 3 ? 200 + int32_t(random() % 3000) : (1 << 20);
        const size_t entry = 4 + size_t(fTable->RecordSize());
        size_t inStream = 0;
        std::vector<std::vector<TRow>> levels(1);
        const auto merge = [&]
        {
            std::vector<TRow> inner = std::move(levels.back());
            levels.pop_back();
            levels.back().insert(levels.back().end(), inner.begin(), inner.end());
        };
        fTable->BeginBatchAppend(cutoff);
        const int posts = 1 + int(random() % 30);
        for (int i = 0; i < posts; ++i)
        {
            if (random() % 5 == 0 && levels.size() < 4)
            {
                fTable->BeginBatchAppend(cutoff);
                levels.emplace_back();
            }
            // A keyword no stored or pending record has, letter case ignored.
            TRow row{nextId++, int32_t(random() % 8), u""};
            for (bool taken = true; taken;)
            {
                row.Keyword = NewKeyword(random);
                taken = false;
                for (const auto& level : levels)
                    for (const TRow& pending : level)
                        taken = taken || Folded(pending.Keyword) == Folded(row.Keyword);
            }
            fTable->Append();
            Fill(*fTable, row);
            fTable->Post();
            levels.back().push_back(row);
            if (8 + ++inStream * entry > size_t(cutoff))
            {
                for (auto& level : levels)
                {
                    for (const TRow& flushed : level)
                        fRows[flushed.Id] = flushed;
                    level.clear();
                }
                inStream = 0;
            }
            if (levels.size() > 1 && random() % 4 == 0)
            {
                if (random() % 2)
                {
                    fTable->CancelBatchAppend();
                    inStream -= levels.back().size();
                    levels.pop_back();
                }
                else
                {
                    fTable->EndBatchAppend();
                    merge();
                }
            }
            if (random() % 4 == 0)
            {
                fOther->Refresh();
                ASSERT_EQ(fOther->RecordCount(), int(fRows.size()));
            }
        }
        while (levels.size() > 1)
        {
            merge();
            fTable->EndBatchAppend();
        }
        fTable->EndBatchAppend();
        EXPECT_FALSE(fTable->InBatchAppend());
        for (const TRow& row : levels.front())
            fRows[row.Id] = row;
        fTable->Refresh();
        ASSERT_EQ(Walk(*fTable), View());

        // A view: an index, either order, a range on the category indexes, a filter text and the callback.
        fIndex = TIndex(random() % 4);
        fTable->SetIndexName(cIndexNames[fIndex]);
        fFlip = random() % 3 == 0;
        fTable->SetFlipOrder(fFlip);
        if ((fIndex == kByCategory || fIndex == kByCategoryDown) && random() % 2)
        {
            const int32_t low = int32_t(random() % 6);
            SetCategoryRange(low, low + int32_t(random() % 3));
        }
        PickTextFilter(random);
        if (random() % 2)
        {
            fCallback = [](const TRow& aRow) { return aRow.Id % 3 != 0; };
            fTable->SetOnFilterRecord([](TDataSet& aDataSet, bool& aAccept)
                                      { aAccept = aDataSet.FieldByName(u"id")->AsInteger() % 3 != 0; });
        }
        fFiltered = random() % 4 != 0;
        fTable->SetFiltered(fFiltered);
        const std::vector<int32_t> view = View();
        SCOPED_TRACE("filter " + (fFiltered ? fTextDescription : std::string("off")));

        // Block reading shows the view in batches; stopped part way, normal browsing goes on from the
        // record it showed.
        fTable->SetBlockReadSize(9 + int32_t(random() % 4000));
        std::vector<int32_t> read;
        const size_t stop = view.empty() ? 0 : random() % view.size();
        for (fTable->First(); !fTable->Eof(); fTable->Next())
            read.push_back(Current());
        EXPECT_EQ(read, view);
        fTable->First();
        for (size_t i = 0; i < stop; ++i)
            fTable->Next();
        fTable->SetBlockReadSize(0);
        if (!view.empty())
        {
            EXPECT_EQ(Current(), view[stop]);
            fTable->Prior();
            EXPECT_EQ(Current(), view[stop == 0 ? 0 : stop - 1]);
        }
        ASSERT_EQ(Walk(*fTable), view);

        // The copy takes what the view shows, in its order; then the view's records go, and only they.
        if (random() % 3 == 0)
        {
            copy->DeleteRecords();
            copied.clear();
        }
        copy->CopyRecords(fTable.get(), random() % 2, 0);
        copied.insert(copied.end(), view.begin(), view.end());
        copy->Refresh();
        // An unindexed table reuses the room of deleted records: compare the records, not their order.
        std::vector<int32_t> inCopy = Walk(*copy);
        std::sort(inCopy.begin(), inCopy.end());
        std::sort(copied.begin(), copied.end());
        EXPECT_EQ(inCopy, copied);
        if (random() % 3 == 0)
        {
            fTable->DeleteRecords();
            for (int32_t id : view)
                fRows.erase(id);
            EXPECT_TRUE(fTable->IsEmpty());
            EXPECT_EQ(Walk(*fTable), View());
        }
    }
}

TEST_F(DataSetOperationsModelTest, AStoredProcedureTakesSeededParametersAndGivesItsOutputsAndResultSet)
{
    std::mt19937 random(TestSeed(20261220));
    fDatabase->ExecQuery(u"CREATE TABLE vals (n INTEGER, label VARCHAR(20))");
    std::vector<std::pair<int32_t, std::u16string>> vals;
    for (int i = 0; i < 25; ++i)
    {
        const int32_t n = int32_t(random() % 41) - 20;
        const std::u16string label = Utf8ToUtf16("v" + std::to_string(i));
        vals.emplace_back(n, label);
        fDatabase->ExecQuery(u"INSERT INTO vals VALUES (" + Utf8ToUtf16(std::to_string(n)) + u", '" + label +
                             u"')");
    }
    std::sort(vals.begin(), vals.end());
    fDatabase->ExecQuery(u"CREATE PROCEDURE Pick(IN lo INTEGER, OUT cnt INTEGER, INOUT tag VARCHAR(40)) "
                         u"READS SQL DATA BEGIN "
                         u"SET cnt = (SELECT COUNT(*) FROM vals WHERE n >= lo); "
                         u"SET tag = tag || ':' || CAST(lo AS VARCHAR(10)); "
                         u"SELECT n, label FROM vals WHERE n >= lo ORDER BY n, label; END");
    TOwned<TqmStoredProc> proc(qmNew<TqmStoredProc>(nullptr));
    proc->SetName(u"spPick");
    proc->SetDatabase(fDatabase.get());
    proc->SetStoredProcName(u"Pick");
    for (int round = 0; round < 6; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        // Prepared once and run again, or run directly.
        if (random() % 2)
            proc->Prepare();
        else
            proc->Unprepare();
        if (proc->Params().Count() == 0) proc->RefreshParam();
        const int32_t lo = int32_t(random() % 51) - 25;
        const std::u16string tag = Utf8ToUtf16("t" + std::to_string(random() % 1000));
        proc->ParamByName(u"lo")->SetAsInteger(lo);
        // A null input-output value comes back null: the text joined to it is null.
        const bool nullTag = random() % 4 == 0;
        if (nullTag)
            proc->ParamByName(u"tag")->Clear();
        else
            proc->ParamByName(u"tag")->SetAsString(tag);
        std::vector<std::pair<int32_t, std::u16string>> expected;
        for (const auto& value : vals)
            if (value.first >= lo) expected.push_back(value);
        const bool open = random() % 2;
        if (open)
        {
            proc->Open();
            std::vector<std::pair<int32_t, std::u16string>> rows;
            for (proc->First(); !proc->Eof(); proc->Next())
                rows.emplace_back(proc->FieldByName(u"n")->AsInteger(),
                                  proc->FieldByName(u"label")->AsString());
            EXPECT_EQ(rows, expected);
            EXPECT_EQ(proc->RecordCount(), int(expected.size()));
            proc->Close();
        }
        else
        {
            proc->ExecProc();
        }
        EXPECT_EQ(proc->ParamByName(u"cnt")->AsInteger(), int32_t(expected.size()));
        if (nullTag)
            EXPECT_TRUE(proc->ParamByName(u"tag")->IsNull());
        else
            EXPECT_EQ(Utf16ToUtf8(proc->ParamByName(u"tag")->AsString()),
                      Utf16ToUtf8(tag) + ":" + std::to_string(lo));
        EXPECT_EQ(proc->ParamByName(u"lo")->AsInteger(), lo) << "an input parameter keeps its value";
    }
}

TEST_F(DataSetOperationsModelTest, ProviderTransactionsCommitOrRollBackTheDataSetsAndStatementsChanges)
{
    std::mt19937 random(TestSeed(20261221));
    int32_t nextId = 1;
    for (int i = 0; i < 8; ++i)
        AppendRow({nextId++, int32_t(random() % 8), NewKeyword(random)});
    // The provider's statement: question marks numbered as parameters, the one in quotes is text.
    TOwned<TqmQuery> statement(qmNew<TqmQuery>(nullptr));
    statement->SetName(u"qryProvider");
    statement->SetDatabase(fDatabase.get());
    statement->PSSetCommandText(
        qmdbNumberParameterMarks(u"UPDATE qzsc SET category_number = ? WHERE id = ? OR keyword = '?'"));
    ASSERT_EQ(statement->PSGetParams().Count(), 2);
    const int rounds = 10 * ScaledRounds();
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::map<int32_t, TRow> before = fRows;
        fTable->PSStartTransaction();
        EXPECT_TRUE(fTable->PSInTransaction());
        for (int i = 0, n = 1 + int(random() % 6); i < n; ++i)
        {
            const uint32_t op = random() % 4;
            if (op == 0 || fRows.size() < 3)
            {
                AppendRow({nextId++, int32_t(random() % 8), NewKeyword(random)});
            }
            else if (op == 1)
            {
                TRow& row = fRows[RandomRow(random).Id];
                ASSERT_TRUE(fTable->Locate(u"id", Variant(row.Id), {}));
                row.Keyword = NewKeyword(random);
                fTable->Edit();
                fTable->FieldByName(u"keyword")->SetAsString(row.Keyword);
                fTable->Post();
            }
            else if (op == 2)
            {
                const int32_t id = RandomRow(random).Id;
                ASSERT_TRUE(fTable->Locate(u"id", Variant(id), {}));
                fTable->Delete();
                fRows.erase(id);
            }
            else
            {
                // A missing id changes no row.
                const bool missing = random() % 4 == 0;
                TRow& row = fRows[RandomRow(random).Id];
                const int32_t category = int32_t(random() % 8);
                TParams params;
                params.CreateParam(ftInteger, u"P1", ptInput)->SetAsInteger(category);
                params.CreateParam(ftInteger, u"P2", ptInput)->SetAsInteger(missing ? -1 : row.Id);
                statement->PSSetParams(params);
                EXPECT_EQ(statement->PSExecute(), missing ? 0 : 1);
                if (!missing) row.Category = category;
            }
        }
        const bool commit = random() % 2;
        fTable->PSEndTransaction(commit);
        EXPECT_FALSE(fTable->PSInTransaction());
        if (!commit) fRows = before;
        fTable->Refresh();
        ASSERT_EQ(Walk(*fTable), View());
        for (fTable->First(); !fTable->Eof(); fTable->Next())
        {
            const TRow& row = fRows.at(Current());
            EXPECT_EQ(fTable->FieldByName(u"category_number")->AsInteger(), row.Category);
            EXPECT_EQ(Utf16ToUtf8(fTable->FieldByName(u"keyword")->AsString()), Utf16ToUtf8(row.Keyword));
        }
    }
}

} // namespace
} // namespace qm::test
