#pragma once
// The window's queries answered without SQL, for the window's tests: every statistics query and count
// is computed by a reference computation over the study tables and written to a result table of the same
// database, which the window reads as it would read the query; the UPDATEs change the question table
// directly; the question selection is the whole question table and the key-point selection the rows a
// test gives. Every call is logged with its text.

#include "app/StudyQueries.h"
#include "client/qmdbTable.h"
#include "platform/DateTime.h"
#include "tools/studydb/StudyDatabase.h"

#include <map>
#include <string>
#include <vector>

namespace qm::test
{

struct TPointRow
{
    int32_t CategoryNumber = 0;
    std::u16string CategoryMain, Category, Keyword;
    int32_t Id = 0;
    std::u16string ExamName, Point, QuestState;
};

class TReferenceQueries : public app::TStudyQueries
{
  public:
    explicit TReferenceQueries(TqmDatabase& aDatabase);
    ~TReferenceQueries() override;

    TDataSet& Open(app::TStudyQuery aQuery, const std::vector<std::u16string>& aLines,
                   const app::TSqlParams& aParams) override;
    void ExecSql(app::TStudyQuery aQuery, const std::vector<std::u16string>& aLines,
                 const app::TSqlParams& aParams) override;

    struct TCall
    {
        app::TStudyQuery Query;
        std::u16string Text;
        app::TSqlParams Params;
    };
    std::vector<TCall> Calls;
    // A count statement's answer instead of its reference, by the statement's text.
    std::map<std::u16string, int32_t> CountOverrides;
    std::vector<TPointRow> PointRows;

  private:
    // The query's result table, made anew with aFields (name, type, size) and opened empty.
    TqmTable& Result(app::TStudyQuery aQuery,
                     const std::vector<std::tuple<std::u16string, TFieldType, int>>& aFields);
    // A dataset on a study table for one use, opened anew.
    TqmTable& Table(const std::u16string& aName, const std::u16string& aUse = u"reference");

    TqmDatabase& fDatabase;
    std::map<app::TStudyQuery, study::TStudyOwned<TqmTable>> fResults;
    std::map<std::u16string, study::TStudyOwned<TqmTable>> fTables;
    std::map<std::u16string, int32_t> fCounts;
};

} // namespace qm::test
