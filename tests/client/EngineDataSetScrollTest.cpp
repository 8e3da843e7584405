// A table dataset stepping over the in-process engine: the same rows come in the same order whether
// handlers and data links listen or not, and those that listen hear every step in the order they
// always did; a bookmark taken at any row leads back to that row after the dataset has stepped on,
// in key order and reversed, under a filter and under a range, and the dataset finds its place again
// after the engine cursor was moved elsewhere.

#include "StudyEngine.h"

#include "client/dataset/DataSource.h"
#include "client/qmdbBase.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qm::test
{
namespace
{

constexpr int32_t cRows = 40;

// Ids 1 .. cRows inserted out of order; K = id mod 4, indexed with duplicates.
int32_t IdAt(int32_t aIndex)
{
    return (aIndex * 17) % cRows + 1;
}

class EngineDataSetScrollTest : public StudyEngineTest
{
  protected:
    void SetUp() override
    {
        StudyEngineTest::SetUp();
        TOwned<TqmTable> maker = Table(u"rows", u"tblMaker");
        maker->FieldDefs().Add(u"ID", ftInteger, 0, true);
        maker->FieldDefs().Add(u"K", ftInteger);
        maker->CreateTable();
        maker->AddIndex(u"ById", u"ID", {ixUnique});
        maker->AddIndex(u"ByK", u"K", {});
        maker->Open();
        for (int32_t i = 0; i < cRows; ++i)
        {
            maker->Append();
            maker->FieldByName(u"ID")->SetAsInteger(IdAt(i));
            maker->FieldByName(u"K")->SetAsInteger(IdAt(i) % 4);
            maker->Post();
        }
    }

    TOwned<TqmTable> Rows(const std::u16string& aIndex)
    {
        TOwned<TqmTable> table = Table(u"rows", u"tblRows");
        table->SetIndexName(aIndex);
        return table;
    }

    static int32_t Id(TqmTable& aTable) { return aTable.FieldByName(u"ID")->AsInteger(); }
};

// Writes what a data link hears into the shared log.
class TRecordingLink : public TDataLink
{
  public:
    explicit TRecordingLink(std::vector<std::string>& aLog) : fLog(aLog) {}

  protected:
    void CheckBrowseMode() override { fLog.push_back("check"); }
    void DataSetChanged() override { fLog.push_back("changed"); }
    void DataSetScrolled(int aDistance) override { fLog.push_back("scrolled " + std::to_string(aDistance)); }

  private:
    std::vector<std::string>& fLog;
};

TEST_F(EngineDataSetScrollTest, ListenersHearEveryStepInOrderAndTheRowsAreTheSameWithoutThem)
{
    std::vector<int32_t> expected(cRows);
    for (int32_t i = 0; i < cRows; ++i)
        expected[size_t(i)] = i + 1;

    // Nothing attached.
    TOwned<TqmTable> bare = Rows(u"ById");
    bare->Open();
    std::vector<int32_t> ids;
    for (bare->First(); !bare->Eof(); bare->Next())
        ids.push_back(Id(*bare));
    EXPECT_EQ(ids, expected);
    bare->Close();

    // Handlers alone (window 0: no link), with a one-record link (a field control), with a grid's
    // five-record window.
    for (int window : {0, 1, 5})
    {
        SCOPED_TRACE("window of " + std::to_string(window));
        std::vector<std::string> log;
        TOwned<TqmTable> heard = Rows(u"ById");
        heard->BeforeScroll = [&](TDataSet&) { log.push_back("before " + std::to_string(Id(*heard))); };
        heard->AfterScroll = [&](TDataSet&) { log.push_back("after " + std::to_string(Id(*heard))); };
        TOwned<TDataSource> source(qmNew<TDataSource>(nullptr));
        TRecordingLink link(log);
        link.SetBufferCount(std::max(window, 1));
        if (window > 0)
        {
            source->SetDataSet(heard.get());
            link.SetDataSource(source.get());
        }
        heard->Open();
        heard->First();
        ids.clear();
        log.clear();
        for (; !heard->Eof(); heard->Next())
            ids.push_back(Id(*heard));
        EXPECT_EQ(ids, expected);
        // Every step: the link's check, the handler before, the link's scroll (by one record once the
        // window is full; the step that meets the end scrolls nowhere), the handler after.
        std::vector<std::string> steps;
        for (int32_t id = 1; id <= cRows; ++id)
        {
            const int32_t next = std::min(id + 1, cRows);
            const int distance = id == cRows || id < window ? 0 : 1;
            if (window == 0)
                steps.insert(steps.end(), {"before " + std::to_string(id), "after " + std::to_string(next)});
            else
                steps.insert(steps.end(),
                             {"check", "before " + std::to_string(id), "scrolled " + std::to_string(distance),
                              "after " + std::to_string(next)});
        }
        EXPECT_EQ(log, steps);

        // Back from the end step by step: the engine cursor went past the last record, so the first
        // step back past the window's top puts it on a record read earlier, by that record's bookmark.
        ids.clear();
        for (; !heard->Bof(); heard->Prior())
            ids.push_back(Id(*heard));
        std::reverse(ids.begin(), ids.end());
        EXPECT_EQ(ids, expected);
        heard->Close();
        link.SetDataSource(nullptr);
    }
}

TEST_F(EngineDataSetScrollTest, ABookmarkFromAnyRowLeadsBackAfterTheDatasetSteppedOn)
{
    struct TCase
    {
        const char* What;
        const char16_t* Index;
        bool Flip;
        std::u16string Filter;
        bool Range;
        std::vector<int32_t> Ids;
    };
    std::vector<int32_t> all, oddK, kOneToTwo;
    for (int32_t id = 1; id <= cRows; ++id)
    {
        all.push_back(id);
        if (id % 4 == 1 || id % 4 == 3) oddK.push_back(id);
    }
    // Equal keys in the order the rows were added.
    for (int32_t k : {1, 2})
        for (int32_t i = 0; i < cRows; ++i)
            if (IdAt(i) % 4 == k) kOneToTwo.push_back(IdAt(i));
    std::vector<int32_t> reversed(all.rbegin(), all.rend());
    const TCase cases[] = {
        {"by id", u"ById", false, u"", false, all},
        {"by id, reversed", u"ById", true, u"", false, reversed},
        {"filtered to odd K", u"ById", false, u"(K = 1) or (K = 3)", false, oddK},
        {"range K 1 to 2", u"ByK", false, u"", true, kOneToTwo},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(c.What);
        TOwned<TqmTable> table = Rows(c.Index);
        table->SetFlipOrder(c.Flip);
        if (!c.Filter.empty())
        {
            table->SetFilter(c.Filter);
            table->SetFiltered(true);
        }
        table->Open();
        if (c.Range) table->SetRange({Variant(int32_t(1))}, {Variant(int32_t(2))});
        std::vector<std::pair<int32_t, TBookmark>> marks;
        std::vector<int32_t> keys;
        for (table->First(); !table->Eof(); table->Next())
        {
            marks.emplace_back(Id(*table), table->GetBookmark());
            keys.push_back(int32_t(table->KeyAsVariant().AsInt64()));
        }
        std::vector<int32_t> ids;
        for (const auto& mark : marks)
            ids.push_back(mark.first);
        ASSERT_EQ(ids, c.Ids);
        for (size_t i = 0; i + 1 < marks.size(); ++i)
            ASSERT_EQ(table->CompareBookmarks(marks[i].second, marks[i + 1].second), -1) << "row " << i;
        if (std::u16string(c.Index) == u"ById")
        {
            for (size_t i = 0; i < marks.size(); ++i)
                EXPECT_EQ(keys[i], marks[i].first) << "row " << i;
        }

        // Every row, in a scattered order; the step after it is its neighbour.
        for (size_t n = 0; n < marks.size(); ++n)
        {
            const size_t i = (n * 7) % marks.size();
            table->GotoBookmark(marks[i].second);
            ASSERT_EQ(Id(*table), marks[i].first) << "row " << i;
            EXPECT_EQ(table->GetBookmark(), marks[i].second);
            table->Next();
            if (i + 1 < marks.size())
                EXPECT_EQ(Id(*table), marks[i + 1].first) << "after row " << i;
            else
                EXPECT_TRUE(table->Eof());
        }

        // A lookup moves the engine cursor; the dataset steps on from the row it shows.
        table->First();
        table->Next();
        const int32_t second = Id(*table);
        EXPECT_EQ(table->Lookup(u"ID", Variant(c.Ids.back()), u"K").AsInt64(), c.Ids.back() % 4);
        EXPECT_EQ(Id(*table), second);
        table->Next();
        EXPECT_EQ(Id(*table), c.Ids[2]);
        table->Prior();
        table->Prior();
        EXPECT_EQ(Id(*table), c.Ids[0]);
    }
}

} // namespace
} // namespace qm::test
