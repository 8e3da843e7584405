#pragma once
// The indexed table dataset fixture of the model tests: the question table with four indexes, a second
// table dataset on it, a grid's window of records of a seeded size on the first, and a model of the rows.

#include "StudySqlEngine.h"

#include "client/dataset/DataSource.h"
#include "client/qmdbBase.h"
#include "client/qmdbQuery.h"
#include "platform/WideStrings.h"
#include "storage/StorageTestSupport.h"
#include "study/StudySchema.h"

#include <gtest/gtest.h>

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

struct TRow
{
    int32_t Id = 0;
    int32_t Category = 0;
    std::u16string Keyword;
};

// The indexes the steps run under: the primary id, category then number (number = id, so the order is
// total), the keyword with letter case ignored (keywords are unique when case is ignored), and category
// then number descending.
enum TIndex
{
    kById,
    kByCategory,
    kByKeyword,
    kByCategoryDown
};
inline const char16_t* const cIndexNames[] = {u"", u"ByCategory", u"ByKeyword", u"ByCategoryDown"};

inline std::u16string Folded(const std::u16string& aText)
{
    std::u16string folded = aText;
    for (char16_t& c : folded)
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    return folded;
}

class IndexedDataSetModelTest : public StudySqlEngineTest
{
  protected:
    void SetUp() override
    {
        StudySqlEngineTest::SetUp();
        CreateStudyTables(
            [](TqmTable& aTable)
            {
                aTable.AddIndex(u"ByCategory", u"category_number;number", {});
                aTable.AddIndex(u"ByKeyword", u"keyword", {ixCaseInsensitive});
                aTable.AddIndex(u"ByCategoryDown", u"category_number;number", {ixDescending});
            });
        fTable = Table(u"qzsc", u"tblQuest");
        // A grid's window of records on the dataset, of a seeded size (1: a single field control).
        fSource.reset(qmNew<TDataSource>(nullptr));
        fSource->SetDataSet(fTable.get());
        fGrid.SetBufferCount(1 + int(TestSeed(20261216) % 7));
        fGrid.SetDataSource(fSource.get());
        fTable->Open();
        fOther = Table(u"qzsc", u"tblOther");
        fOther->Open();
    }
    void TearDown() override
    {
        fGrid.SetDataSource(nullptr);
        fSource.reset();
        fTable.reset();
        fOther.reset();
        StudySqlEngineTest::TearDown();
    }

    // The model's rows in the order of the active index, within the range and filter.
    std::vector<int32_t> Visible() const
    {
        std::vector<const TRow*> rows;
        for (const auto& [id, row] : fRows)
            if (InView(row)) rows.push_back(&row);
        std::sort(rows.begin(), rows.end(),
                  [&](const TRow* a, const TRow* b)
                  {
                      switch (fIndex)
                      {
                      case kByCategory:
                          return std::make_pair(a->Category, a->Id) < std::make_pair(b->Category, b->Id);
                      case kByKeyword:
                          return Folded(a->Keyword) < Folded(b->Keyword);
                      case kByCategoryDown:
                          return std::make_pair(a->Category, a->Id) > std::make_pair(b->Category, b->Id);
                      default:
                          return a->Id < b->Id;
                      }
                  });
        std::vector<int32_t> ids;
        for (const TRow* row : rows)
            ids.push_back(row->Id);
        return ids;
    }
    bool InView(const TRow& aRow) const
    {
        if (fRange && (aRow.Category < fRange->first || aRow.Category > fRange->second)) return false;
        if (fPrefix && Folded(aRow.Keyword).rfind(Folded(*fPrefix), 0) != 0) return false;
        if (fFilter && aRow.Category % 2 != 0) return false;
        return true;
    }
    // The dataset's ids from first to last; the current record is then the last.
    std::vector<int32_t> Walk(TqmTable& aTable)
    {
        std::vector<int32_t> ids;
        for (aTable.First(); !aTable.Eof(); aTable.Next())
            ids.push_back(aTable.FieldByName(u"id")->AsInteger());
        return ids;
    }
    int32_t Current() { return fTable->FieldByName(u"id")->AsInteger(); }
    std::u16string NewKeyword(std::mt19937& aRandom)
    {
        for (;;)
        {
            std::u16string keyword;
            const int length = 1 + int(aRandom() % 4);
            for (int i = 0; i < length; ++i)
            {
                const uint32_t pick = aRandom() % 36;
                keyword += pick < 10 ? char16_t(u'0' + pick)
                                     : char16_t((aRandom() % 2 ? u'a' : u'A') + char16_t(pick - 10));
            }
            bool taken = false;
            for (const auto& [id, row] : fRows)
                taken = taken || Folded(row.Keyword) == Folded(keyword);
            if (!taken) return keyword;
        }
    }
    // A new record through the table dataset, in the model too.
    void AppendRow(const TRow& aRow)
    {
        fTable->Append();
        Fill(*fTable, aRow);
        fTable->Post();
        fRows[aRow.Id] = aRow;
    }
    static void Fill(TqmTable& aTable, const TRow& aRow)
    {
        aTable.FieldByName(u"id")->SetAsInteger(aRow.Id);
        aTable.FieldByName(u"number")->SetAsInteger(aRow.Id);
        aTable.FieldByName(u"category_number")->SetAsInteger(aRow.Category);
        aTable.FieldByName(u"keyword")->SetAsString(aRow.Keyword);
    }

    TOwned<TqmTable> fTable, fOther;
    TOwned<TDataSource> fSource;
    TDataLink fGrid;
    std::map<int32_t, TRow> fRows;
    TIndex fIndex = kById;
    // A range on the category under either category index, or on a keyword prefix under the keyword index.
    std::optional<std::pair<int32_t, int32_t>> fRange;
    std::optional<std::u16string> fPrefix;
    bool fFilter = false;
};

} // namespace qm::test
