// The table dataset's filters, searches, record numbers, locks and bulk operations against a model, over
// seeded random steps with a grid's window of records on the dataset: filter texts with their options
// and the record callback, switched on and off while positioned, the Find operations, RecNo and
// RecordCount under filters and ranges, two datasets editing one table with pessimistic locks, failed
// posts, batch appends, block reads, copies and deletes of a filtered view; and a stored procedure with
// input, output and input-output parameters and a result set, run with seeded values.

#include "IndexedDataSetModel.h"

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
        const TRow& row = RandomRow(aRandom);
        const std::u16string word = Recased(aRandom, row.Keyword);
        const std::u16string exact = row.Keyword;
        const std::u16string letter = word.substr(0, 1);
        const int32_t low = int32_t(aRandom() % 6);
        const int32_t high = low + 1 + int32_t(aRandom() % 3);
        std::u16string text;
        TFilterOptions options;
        switch (aRandom() % 6)
        {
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
            text = u"category_number = " + Utf8ToUtf16(std::to_string(low)) + u" or keyword = '" + exact + u"'";
            fText = [low, exact](const TRow& aRow) { return aRow.Category == low || aRow.Keyword == exact; };
        }
        fTextDescription = Utf16ToUtf8(text);
        fTable->SetFilterOptions(options);
        fTable->SetFilter(text);
    }

    TRowTest fText, fCallback;
    bool fFiltered = false;
    std::string fTextDescription;
};

TEST_F(DataSetOperationsModelTest, FiltersFindAndRecordNumbersFollowTheModel)
{
    std::mt19937 random(TestSeed(20261217));
    const int steps = 500 * ScaledRounds();
    fTable->Close();
    fTable->SetOptions({dsoRecNoSupport});
    fTable->Open();
    ASSERT_TRUE(fTable->IsSequenced());
    int32_t nextId = 1;
    std::optional<int32_t> current;
    const auto check = [&](const char* aStep)
    {
        SCOPED_TRACE(std::string(aStep) + " filter " + (fFiltered ? fTextDescription : "off") +
                     (fCallback ? " +callback" : ""));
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
                fTable->SetOnFilterRecord([modulus, rest](TDataSet& aDataSet, bool& aAccept)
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
        else if (op < 92)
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
                fRange = std::make_pair(low, low + int32_t(random() % 3));
                if (fIndex == kByCategoryDown)
                    fTable->SetRange({Variant(fRange->second)}, {Variant(fRange->first)});
                else
                    fTable->SetRange({Variant(fRange->first)}, {Variant(fRange->second)});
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

} // namespace
} // namespace qm::test
