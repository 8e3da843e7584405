// The indexed table dataset against a model, over seeded random steps: appends, edits that move a record
// in the active order, cancelled edits, deletes, moves, exact and nearest key searches, Locate and Lookup
// under four indexes (one descending), ranges on integer keys and on text prefixes, filters, bookmarks,
// and changes made by a second dataset on the same table that the first sees after a refresh, with a
// grid's window of records on the dataset. After every step the current record is the one the model
// expects; every few steps the whole order is compared.

#include "IndexedDataSetModel.h"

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

TEST_F(IndexedDataSetModelTest, RandomStepsKeepTheModelsOrderAndCurrentRecord)
{
    std::mt19937 random(TestSeed(20261216));
    const int steps = 1500 * ScaledRounds();
    int32_t nextId = 1;
    // The id of the record the dataset should show, or nothing where the model cannot know it.
    std::optional<int32_t> current;
    const auto expectAt = [&](const char* aStep)
    {
        const std::vector<int32_t> visible = Visible();
        if (visible.empty())
        {
            EXPECT_TRUE(fTable->Eof() && fTable->Bof()) << aStep;
            current.reset();
            return;
        }
        if (current)
        {
            ASSERT_EQ(Current(), *current) << aStep;
        }
    };
    // A posted record is current when the view shows it; else the model cannot know which one is.
    const auto follow = [&](const TRow& aRow, const char* aStep)
    {
        if (!InView(aRow))
        {
            current.reset();
            return;
        }
        current = aRow.Id;
        expectAt(aStep);
    };
    for (int step = 0; step < steps; ++step)
    {
        SCOPED_TRACE("step " + std::to_string(step));
        std::vector<int32_t> visible = Visible();
        // Where the model cannot know the current record (after a post outside the view, or when the view
        // was empty), the dataset's own is taken while it is in the view.
        if (!current && !fTable->IsEmpty() &&
            std::find(visible.begin(), visible.end(), Current()) != visible.end())
            current = Current();
        if (!current) visible.clear();
        const auto position = [&](int32_t aId)
        { return int(std::find(visible.begin(), visible.end(), aId) - visible.begin()); };
        const uint32_t op = random() % 100;
        if (op < 22 || fRows.size() < 5)
        {
            // Append a record; when the view shows it, it is current.
            TRow row{nextId++, int32_t(random() % 8), NewKeyword(random)};
            if (fRange && random() % 4)
                row.Category = fRange->first + int32_t(random() % (fRange->second - fRange->first + 1));
            AppendRow(row);
            follow(row, "append");
        }
        else if (op < 34 && !visible.empty())
        {
            // Edit the current record's keys; it stays current at its new place.
            TRow& row = fRows[Current()];
            if (!fRange) row.Category = int32_t(random() % 8);
            if (fFilter) row.Category &= ~1;
            row.Keyword = NewKeyword(random);
            fTable->Edit();
            fTable->FieldByName(u"category_number")->SetAsInteger(row.Category);
            fTable->FieldByName(u"keyword")->SetAsString(row.Keyword);
            fTable->Post();
            follow(row, "edit");
        }
        else if (op < 38 && !visible.empty())
        {
            // A cancelled edit changes nothing.
            const int32_t id = Current();
            fTable->Edit();
            fTable->FieldByName(u"keyword")->SetAsString(u"cancelled");
            fTable->FieldByName(u"category_number")->SetAsInteger(99);
            fTable->Cancel();
            EXPECT_EQ(fTable->FieldByName(u"keyword")->AsString(), fRows[id].Keyword);
            current = id;
            expectAt("cancel");
        }
        else if (op < 46 && !visible.empty())
        {
            // Delete the current record: the next one becomes current, or the new last one.
            const int32_t id = Current();
            const int at = position(id);
            fTable->Delete();
            fRows.erase(id);
            visible = Visible();
            current = visible.empty()
                          ? std::nullopt
                          : std::optional<int32_t>(visible[std::min<size_t>(at, visible.size() - 1)]);
            expectAt("delete");
        }
        else if (op < 60 && !visible.empty())
        {
            // Moves.
            const int at = position(Current());
            const int n = int(visible.size());
            switch (random() % 5)
            {
            case 0:
                fTable->First();
                current = visible.front();
                EXPECT_TRUE(fTable->Bof());
                break;
            case 1:
                fTable->Last();
                current = visible.back();
                EXPECT_TRUE(fTable->Eof());
                break;
            case 2:
                fTable->Next();
                EXPECT_EQ(fTable->Eof(), at == n - 1);
                current = visible[size_t(std::min(at + 1, n - 1))];
                break;
            case 3:
                fTable->Prior();
                EXPECT_EQ(fTable->Bof(), at == 0);
                current = visible[size_t(std::max(at - 1, 0))];
                break;
            default:
            {
                const int distance = int(random() % 11) - 5;
                const int to = std::clamp(at + distance, 0, n - 1);
                EXPECT_EQ(fTable->MoveBy(distance), to - at);
                current = visible[size_t(to)];
            }
            }
            expectAt("move");
        }
        else if (op < 70 && !fRows.empty())
        {
            auto it = fRows.begin();
            std::advance(it, random() % fRows.size());
            const TRow& row = it->second;
            const bool missing = random() % 4 == 0;
            switch (random() % 4)
            {
            case 0:
            {
                // The nearest key at or after a value, under the active index.
                std::vector<Variant> key;
                std::function<bool(const TRow&)> atOrAfter;
                const int32_t number = int32_t(random() % uint32_t(nextId + 2));
                const int32_t category = int32_t(random() % 9);
                const std::u16string text = NewKeyword(random);
                switch (fIndex)
                {
                case kByCategory:
                    key = {Variant(category)};
                    atOrAfter = [&](const TRow& aRow) { return aRow.Category >= category; };
                    break;
                case kByKeyword:
                    key = {Variant(text)};
                    atOrAfter = [&](const TRow& aRow) { return Folded(aRow.Keyword) >= Folded(text); };
                    break;
                case kByCategoryDown:
                    key = {Variant(category)};
                    atOrAfter = [&](const TRow& aRow) { return aRow.Category <= category; };
                    break;
                default:
                    key = {Variant(number)};
                    atOrAfter = [&](const TRow& aRow) { return aRow.Id >= number; };
                }
                if (visible.empty()) break;
                fTable->FindNearest(key);
                current.reset();
                for (int32_t id : visible)
                    if (atOrAfter(fRows[id]))
                    {
                        current = id;
                        break;
                    }
                expectAt("nearest");
                break;
            }
            case 1:
            {
                // Locate and Lookup by a unique field, in view or not.
                const bool byKeyword = random() % 2;
                std::u16string keyword = row.Keyword;
                for (char16_t& c : keyword)
                    if (c >= u'a' && c <= u'z' && random() % 2) c = char16_t(c - u'a' + u'A');
                const bool lookup = random() % 2;
                // Lookup compares exactly, Locate here with letter case ignored.
                if (lookup) keyword = row.Keyword;
                const Variant value = byKeyword ? Variant(missing ? keyword + u"~" : keyword)
                                                : Variant(missing ? -row.Id : row.Id);
                const char16_t* field = byKeyword ? u"keyword" : u"id";
                const bool expected = !missing && InView(row);
                if (lookup)
                {
                    const Variant found = fTable->Lookup(field, value, u"number");
                    EXPECT_EQ(found.IsNull(), !expected);
                    if (expected)
                    {
                        EXPECT_EQ(found.AsInteger(), row.Id);
                    }
                }
                else
                {
                    EXPECT_EQ(fTable->Locate(field, value, {loCaseInsensitive}), expected);
                    if (expected) current = row.Id;
                }
                expectAt("locate");
                break;
            }
            default:
            {
                // Search by the active index for a record of the model, in view or not, or for a missing key.
                std::vector<Variant> key;
                switch (fIndex)
                {
                case kByCategory:
                case kByCategoryDown:
                    key = {Variant(row.Category), Variant(missing ? -row.Id : row.Id)};
                    break;
                case kByKeyword:
                    key = {Variant(missing ? row.Keyword + u"~" : Folded(row.Keyword))};
                    break;
                default:
                    key = {Variant(missing ? -row.Id : row.Id)};
                }
                const bool found = fTable->FindKey(key);
                EXPECT_EQ(found, !missing && InView(row));
                if (found) current = row.Id;
                expectAt("find");
            }
            }
        }
        else if (op < 76)
        {
            // Another index drops the range; the current record stays. The same index changes nothing.
            const TIndex index = TIndex(random() % 4);
            fTable->SetIndexName(cIndexNames[index]);
            if (index != fIndex)
            {
                fRange.reset();
                fPrefix.reset();
            }
            fIndex = index;
            expectAt("index");
        }
        else if (op < 80 && fIndex != kById && !fRows.empty())
        {
            // A range, which shows its first record, or none, which keeps the record.
            if (fRange || fPrefix || random() % 3 == 0)
            {
                fRange.reset();
                fPrefix.reset();
                fTable->CancelRange();
            }
            else if (fIndex == kByKeyword)
            {
                // The keywords that begin with one or two letters of a record's, letter case ignored.
                auto it = fRows.begin();
                std::advance(it, random() % fRows.size());
                fPrefix = it->second.Keyword.substr(0, 1 + random() % 2);
                for (char16_t& c : *fPrefix)
                    if (random() % 2) c = Folded(std::u16string(1, c))[0];
                fTable->SetRange({Variant(*fPrefix)}, {Variant(*fPrefix)}, {skoPartialMatch},
                                 {skoPartialMatch});
            }
            else
            {
                const int32_t low = int32_t(random() % 6);
                fRange = std::make_pair(low, low + int32_t(random() % 3));
                // The descending index starts its range at the higher category.
                if (fIndex == kByCategoryDown)
                    fTable->SetRange({Variant(fRange->second)}, {Variant(fRange->first)});
                else
                    fTable->SetRange({Variant(fRange->first)}, {Variant(fRange->second)});
            }
            if (fRange || fPrefix)
            {
                visible = Visible();
                if (!visible.empty()) current = visible.front();
            }
            expectAt("range");
        }
        else if (op < 83)
        {
            // The filter on even categories, on or off.
            fFilter = !fFilter;
            if (fFilter)
                fTable->SetFilter(u"category_number = 0 or category_number = 2 or "
                                  u"category_number = 4 or category_number = 6");
            fTable->SetFiltered(fFilter);
            visible = Visible();
            if (!visible.empty()) current = visible.front();
            expectAt("filter");
        }
        else if (op < 90 && !visible.empty())
        {
            // A bookmark leads back to its record after moves and a change elsewhere.
            const int32_t id = Current();
            const TBookmark mark = fTable->GetBookmark();
            fTable->MoveBy(int(random() % 7) - 3);
            fTable->GotoBookmark(mark);
            current = id;
            expectAt("bookmark");
        }
        else
        {
            // The other dataset appends or deletes; the first sees it after a refresh.
            if (random() % 2 || fRows.empty())
            {
                const TRow row{nextId++, int32_t(random() % 8), NewKeyword(random)};
                fOther->Append();
                Fill(*fOther, row);
                fOther->Post();
                fRows[row.Id] = row;
            }
            else
            {
                auto it = fRows.begin();
                std::advance(it, random() % fRows.size());
                const int32_t id = it->first;
                if (current == id) continue; // the first dataset's own record stays
                ASSERT_TRUE(fOther->FindKey({Variant(id)}));
                fOther->Delete();
                fRows.erase(it);
            }
            fTable->Refresh();
            visible = Visible();
            if (visible.empty() || !current ||
                std::find(visible.begin(), visible.end(), *current) == visible.end())
                continue;
            expectAt("refresh");
        }
        if (step % 50 == 0)
        {
            ASSERT_EQ(Walk(*fTable), Visible());
            visible = Visible();
            current = visible.empty() ? std::nullopt : std::optional<int32_t>(visible.back());
        }
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(Walk(*fTable), Visible());
}

// The program-run table has no index: its records come in the table's own order. Seeded steps append,
// insert, edit, delete and move, with a grid's window on the dataset; after each the records read
// forwards are those read backwards reversed and the model's records, the count is theirs, and a bookmark
// of every record leads back to it.
TEST_F(IndexedDataSetModelTest, AnUnindexedTableStaysConsistentThroughRandomSteps)
{
    fTable.reset();
    fSource->SetDataSet(nullptr);
    TOwned<TqmTable> runs = Table(study::cRunTable, u"tblProgSCount");
    fSource->SetDataSet(runs.get());
    runs->Open();
    std::mt19937 random(TestSeed(1218));
    std::set<int32_t> model;
    int32_t next = 1;
    const auto mark = [&] { return runs->FieldByName(u"STUDY_SEC")->AsInteger(); };
    const int steps = 600 * ScaledRounds();
    for (int step = 0; step < steps; ++step)
    {
        SCOPED_TRACE("step " + std::to_string(step));
        const uint32_t op = random() % 10;
        if (op < 4 || model.empty())
        {
            if (op % 2)
                runs->Insert();
            else
                runs->Append();
            runs->FieldByName(u"STUDY_SEC")->SetAsInteger(next);
            runs->Post();
            EXPECT_EQ(mark(), next);
            model.insert(next++);
        }
        else if (op < 6)
        {
            const int32_t old = mark();
            runs->Edit();
            runs->FieldByName(u"STUDY_SEC")->SetAsInteger(next);
            runs->Post();
            EXPECT_EQ(mark(), next);
            model.erase(old);
            model.insert(next++);
        }
        else if (op < 8)
        {
            model.erase(mark());
            runs->Delete();
        }
        else
            runs->MoveBy(int(random() % 9) - 4);
        if (step % 10 != 0) continue;
        std::vector<int32_t> forwards, backwards;
        std::vector<TBookmark> marks;
        for (runs->First(); !runs->Eof(); runs->Next())
        {
            forwards.push_back(mark());
            marks.push_back(runs->GetBookmark());
        }
        for (runs->Last(); !runs->Bof(); runs->Prior())
            backwards.push_back(mark());
        std::reverse(backwards.begin(), backwards.end());
        ASSERT_EQ(forwards, backwards);
        ASSERT_EQ(std::set<int32_t>(forwards.begin(), forwards.end()), model);
        ASSERT_EQ(forwards.size(), model.size()) << "a record read twice";
        EXPECT_EQ(runs->RecordCount(), int(model.size()));
        for (size_t i = 0; i < marks.size(); i += 1 + random() % 3)
        {
            runs->GotoBookmark(marks[i]);
            ASSERT_EQ(mark(), forwards[i]);
        }
    }
    fSource->SetDataSet(nullptr);
}

// A query's result over the table, reopened with new parameters between seeded steps: moves, Locate,
// bookmarks and a filter on the result, with a grid's window on it; the current record and the whole
// order are the model's, which the rows inserted through the table give.
TEST_F(IndexedDataSetModelTest, AQueryResultFollowsTheModelThroughRandomSteps)
{
    std::mt19937 random(TestSeed(1219));
    for (int32_t id = 1; id <= 120; ++id)
        AppendRow({id, int32_t(random() % 8), NewKeyword(random)});
    fSource->SetDataSet(nullptr);
    TOwned<TqmQuery> query(qmNew<TqmQuery>(nullptr));
    query->SetDatabase(fDatabase.get());
    query->SQL().SetText(u"SELECT id, category_number, keyword FROM qzsc WHERE category_number >= :low AND "
                         u"id <= :high ORDER BY category_number DESC, id");
    fSource->SetDataSet(query.get());
    std::vector<int32_t> result;
    bool filtered = false;
    size_t at = 0;
    const auto visible = [&]
    {
        std::vector<int32_t> ids;
        for (int32_t id : result)
            if (!filtered || fRows[id].Category % 2 == 0) ids.push_back(id);
        return ids;
    };
    const auto id = [&] { return query->FieldByName(u"id")->AsInteger(); };
    const int steps = 800 * ScaledRounds();
    for (int step = 0; step < steps; ++step)
    {
        SCOPED_TRACE("step " + std::to_string(step));
        std::vector<int32_t> ids = visible();
        const uint32_t op = random() % 20;
        if (op == 0 || !query->Active())
        {
            const int32_t low = int32_t(random() % 9), high = int32_t(random() % 130);
            query->Close();
            query->ParamByName(u"low")->SetAsInteger(low);
            query->ParamByName(u"high")->SetAsInteger(high);
            query->Open();
            result.clear();
            for (const auto& [key, row] : fRows)
                if (row.Category >= low && key <= high) result.push_back(key);
            std::stable_sort(result.begin(), result.end(),
                             [&](int32_t l, int32_t r) { return fRows[l].Category > fRows[r].Category; });
            ids = visible();
            at = 0;
        }
        else if (op < 3)
        {
            filtered = !filtered;
            query->SetFilter(u"category_number = 0 or category_number = 2 or category_number = 4 or "
                             u"category_number = 6");
            query->SetFiltered(filtered);
            ids = visible();
            at = 0;
        }
        else if (ids.empty())
            continue;
        else if (op < 12)
        {
            const int n = int(ids.size());
            const int distance = int(random() % 13) - 6;
            const int to = std::clamp(int(at) + distance, 0, n - 1);
            EXPECT_EQ(query->MoveBy(distance), to - int(at));
            at = size_t(to);
        }
        else if (op < 14)
        {
            if (random() % 2)
            {
                query->First();
                at = 0;
            }
            else
            {
                query->Last();
                at = ids.size() - 1;
            }
        }
        else if (op < 17)
        {
            const int32_t wanted = int32_t(1 + random() % 125);
            const auto it = std::find(ids.begin(), ids.end(), wanted);
            EXPECT_EQ(query->Locate(u"id", Variant(wanted), {}), it != ids.end());
            if (it != ids.end()) at = size_t(it - ids.begin());
        }
        else
        {
            const TBookmark mark = query->GetBookmark();
            const size_t was = at;
            query->MoveBy(int(random() % 9) - 4);
            query->GotoBookmark(mark);
            at = was;
        }
        if (ids.empty())
        {
            EXPECT_TRUE(query->IsEmpty());
            continue;
        }
        ASSERT_EQ(id(), ids[at]);
        if (step % 25 == 0)
        {
            std::vector<int32_t> walked;
            for (query->First(); !query->Eof(); query->Next())
                walked.push_back(id());
            ASSERT_EQ(walked, ids);
            at = ids.size() - 1;
        }
    }
    fSource->SetDataSet(nullptr);
}

// The answer history as the detail of the question table: seeded moves, searches and a filter on the
// questions, appends, edits and deletes of answers and new questions; after each step the history shows
// exactly the current question's answers in key order, each carrying its id.
TEST_F(IndexedDataSetModelTest, TheDetailShowsTheCurrentMastersRowsThroughRandomSteps)
{
    std::mt19937 random(TestSeed(1220));
    {
        TOwned<TqmTable> maker = Table(study::cAnswerTable, u"tblMaker");
        maker->AddIndex(u"ByQuestion", u"ID;NUMBER", {});
    }
    int32_t nextId = 1, nextNumber = 1;
    for (; nextId <= 12; ++nextId)
        AppendRow({nextId, int32_t(random() % 4), NewKeyword(random)});
    TOwned<TqmTable> detail = Table(study::cAnswerTable, u"tblAnsRecord");
    detail->SetIndexFieldNames(u"ID;NUMBER");
    detail->SetMasterSource(fSource.get());
    detail->SetMasterFields(u"id");
    detail->Open();
    std::map<int32_t, std::set<int32_t>> answers;
    bool filtered = false;
    const int steps = 700 * ScaledRounds();
    for (int step = 0; step < steps; ++step)
    {
        SCOPED_TRACE("step " + std::to_string(step));
        const uint32_t op = random() % 20;
        if (op < 5)
        {
            switch (random() % 4)
            {
            case 0:
                fTable->First();
                break;
            case 1:
                fTable->Last();
                break;
            case 2:
                fTable->MoveBy(int(random() % 7) - 3);
                break;
            default:
                fTable->FindKey({Variant(int32_t(1 + random() % uint32_t(nextId)))});
            }
        }
        else if (op < 6)
        {
            filtered = !filtered;
            fTable->SetFilter(u"category_number = 0 or category_number = 2");
            fTable->SetFiltered(filtered);
        }
        else if (op < 7)
        {
            AppendRow({nextId++, int32_t(random() % 4), NewKeyword(random)});
        }
        else if (fTable->IsEmpty())
            continue;
        else if (op < 13)
        {
            detail->Append();
            EXPECT_EQ(detail->FieldByName(u"ID")->AsInteger(), Current()) << "the new answer takes the id";
            detail->FieldByName(u"NUMBER")->SetAsInteger(nextNumber);
            detail->Post();
            answers[Current()].insert(nextNumber++);
        }
        else if (detail->IsEmpty())
            continue;
        else if (op < 16)
        {
            detail->MoveBy(int(random() % 5) - 2);
            const int32_t number = detail->FieldByName(u"NUMBER")->AsInteger();
            detail->Edit();
            detail->FieldByName(u"NUMBER")->SetAsInteger(nextNumber);
            detail->Post();
            answers[Current()].erase(number);
            answers[Current()].insert(nextNumber++);
        }
        else
        {
            detail->MoveBy(int(random() % 5) - 2);
            answers[Current()].erase(detail->FieldByName(u"NUMBER")->AsInteger());
            detail->Delete();
        }
        if (fTable->IsEmpty()) continue;
        const int32_t question = Current();
        std::vector<int32_t> shown;
        for (detail->First(); !detail->Eof(); detail->Next())
        {
            ASSERT_EQ(detail->FieldByName(u"ID")->AsInteger(), question);
            shown.push_back(detail->FieldByName(u"NUMBER")->AsInteger());
        }
        const std::set<int32_t>& wanted = answers[question];
        ASSERT_EQ(shown, std::vector<int32_t>(wanted.begin(), wanted.end())) << "question " << question;
    }
}

// A live query's result over the table through seeded edits, inserts and deletes made through it and
// moves: it shows the table's rows its condition holds for, in key order, a row that an edit takes out of
// the condition gone from it, and the table holds every change.
TEST_F(IndexedDataSetModelTest, ALiveResultShowsTheTablesRowsThroughRandomChanges)
{
    std::mt19937 random(TestSeed(1221));
    int32_t nextId = 1;
    for (; nextId <= 40; ++nextId)
        AppendRow({nextId, int32_t(random() % 8), NewKeyword(random)});
    fSource->SetDataSet(nullptr);
    TOwned<TqmQuery> live(qmNew<TqmQuery>(nullptr));
    live->SetDatabase(fDatabase.get());
    live->SetRequestLive(true);
    int32_t low = 3;
    const auto open = [&]
    {
        live->Close();
        live->SQL().SetText(
            u"SELECT id, number, category_number, keyword FROM qzsc WHERE category_number >= " +
            Utf8ToUtf16(std::to_string(low)) + u" ORDER BY id");
        live->Open();
    };
    open();
    ASSERT_TRUE(live->CanModify());
    const auto shown = [&]
    {
        std::vector<int32_t> ids;
        for (const auto& [id, row] : fRows)
            if (row.Category >= low) ids.push_back(id);
        return ids;
    };
    const auto id = [&] { return live->FieldByName(u"id")->AsInteger(); };
    const int steps = 500 * ScaledRounds();
    for (int step = 0; step < steps; ++step)
    {
        SCOPED_TRACE("step " + std::to_string(step));
        const uint32_t op = random() % 10;
        if (op == 0)
        {
            low = int32_t(random() % 6);
            open();
            ASSERT_TRUE(live->CanModify());
        }
        else if (op < 3)
        {
            // A new row the condition holds for is shown and current.
            const TRow row{nextId++, low + int32_t(random() % 3), NewKeyword(random)};
            live->Append();
            live->FieldByName(u"id")->SetAsInteger(row.Id);
            live->FieldByName(u"number")->SetAsInteger(row.Id);
            live->FieldByName(u"category_number")->SetAsInteger(row.Category);
            live->FieldByName(u"keyword")->SetAsString(row.Keyword);
            live->Post();
            fRows[row.Id] = row;
            ASSERT_EQ(id(), row.Id);
        }
        else if (live->IsEmpty())
            continue;
        else if (op < 6)
        {
            live->MoveBy(int(random() % 7) - 3);
            TRow& row = fRows[id()];
            row.Category = int32_t(random() % 8);
            row.Keyword = NewKeyword(random);
            live->Edit();
            live->FieldByName(u"category_number")->SetAsInteger(row.Category);
            live->FieldByName(u"keyword")->SetAsString(row.Keyword);
            live->Post();
            if (row.Category >= low)
            {
                ASSERT_EQ(id(), row.Id);
            }
        }
        else if (op < 8)
        {
            live->MoveBy(int(random() % 7) - 3);
            fRows.erase(id());
            live->Delete();
        }
        else
            live->MoveBy(int(random() % 11) - 5);
        if (step % 10 != 0) continue;
        std::vector<int32_t> walked;
        for (live->First(); !live->Eof(); live->Next())
        {
            walked.push_back(id());
            const TRow& row = fRows[id()];
            ASSERT_EQ(live->FieldByName(u"category_number")->AsInteger(), row.Category);
            ASSERT_EQ(live->FieldByName(u"keyword")->AsString(), row.Keyword);
        }
        ASSERT_EQ(walked, shown());
    }
    live->Close();
    // The table holds every change.
    std::vector<int32_t> all, wanted;
    fTable->SetIndexName(u"");
    for (fTable->First(); !fTable->Eof(); fTable->Next())
    {
        all.push_back(Current());
        EXPECT_EQ(fTable->FieldByName(u"keyword")->AsString(), fRows[Current()].Keyword);
    }
    for (const auto& [key, row] : fRows)
        wanted.push_back(key);
    EXPECT_EQ(all, wanted);
}

// BLOB fields of the question table through seeded edits: a wide memo set as text and a graphic written
// through a BLOB stream, of sizes from nothing to 200 KB, posted or cancelled, and partly overwritten
// through a stream opened for reading and writing; the values read back through the dataset and after the
// table is opened again are the model's.
TEST_F(IndexedDataSetModelTest, BlobFieldsKeepTheirValuesThroughRandomEdits)
{
    std::mt19937 random(TestSeed(1222));
    struct TBlobs
    {
        std::u16string Memo;
        std::vector<uint8_t> Figure;
    };
    std::map<int32_t, TBlobs> blobs;
    for (int32_t id = 1; id <= 12; ++id)
    {
        AppendRow({id, 0, NewKeyword(random)});
        blobs[id];
    }
    const auto size = [&]
    {
        switch (random() % 4)
        {
        case 0:
            return size_t(0);
        case 1:
            return size_t(random() % 100);
        case 2:
            return size_t(random() % 5000);
        default:
            return size_t(random() % 200000);
        }
    };
    const auto figureOf = [&](TqmTable& aTable)
    {
        std::unique_ptr<TStream> stream(aTable.CreateBlobStream(aTable.FieldByName(u"quest_fig"), bmRead));
        std::vector<uint8_t> bytes(size_t(stream->Size()));
        if (!bytes.empty()) stream->ReadBuffer(bytes.data(), int64_t(bytes.size()));
        return bytes;
    };
    const auto expectRow = [&](TqmTable& aTable)
    {
        const TBlobs& wanted = blobs[aTable.FieldByName(u"id")->AsInteger()];
        ASSERT_EQ(aTable.FieldByName(u"quest_state")->AsString(), wanted.Memo);
        ASSERT_EQ(figureOf(aTable), wanted.Figure);
    };
    const int steps = 150 * ScaledRounds();
    for (int step = 0; step < steps; ++step)
    {
        SCOPED_TRACE("step " + std::to_string(step));
        ASSERT_TRUE(fTable->FindKey({Variant(int32_t(1 + random() % 12))}));
        TBlobs& row = blobs[Current()];
        TBlobs edited = row;
        fTable->Edit();
        if (random() % 2)
        {
            edited.Memo.clear();
            for (size_t i = 0, n = size() / 2; i < n; ++i)
                edited.Memo += char16_t(random() % 3 ? u'a' + random() % 26 : 0x3042 + random() % 80);
            fTable->FieldByName(u"quest_state")->SetAsString(edited.Memo);
        }
        if (random() % 2)
        {
            std::unique_ptr<TStream> stream(fTable->CreateBlobStream(fTable->FieldByName(u"quest_fig"),
                                                                     random() % 3 ? bmWrite : bmReadWrite));
            if (stream->Size() > 0 && random() % 2)
            {
                // Part of the value overwritten in place, maybe past its end.
                const size_t at = random() % edited.Figure.size();
                std::vector<uint8_t> bytes(size() % 3000 + 1);
                for (uint8_t& b : bytes)
                    b = uint8_t(random());
                stream->SetPosition(int64_t(at));
                stream->WriteBuffer(bytes.data(), int64_t(bytes.size()));
                if (edited.Figure.size() < at + bytes.size()) edited.Figure.resize(at + bytes.size());
                std::copy(bytes.begin(), bytes.end(), edited.Figure.begin() + long(at));
            }
            else
            {
                edited.Figure.assign(size(), 0);
                for (uint8_t& b : edited.Figure)
                    b = uint8_t(random());
                stream->SetSize(0);
                if (!edited.Figure.empty())
                    stream->WriteBuffer(edited.Figure.data(), int64_t(edited.Figure.size()));
            }
        }
        if (random() % 4 == 0)
            fTable->Cancel();
        else
        {
            fTable->Post();
            row = edited;
        }
        expectRow(*fTable);
        if (step % 30 == 29)
        {
            fTable->Close();
            fTable->Open();
            for (fTable->First(); !fTable->Eof(); fTable->Next())
                expectRow(*fTable);
        }
        if (HasFatalFailure()) return;
    }
}

} // namespace
} // namespace qm::test
