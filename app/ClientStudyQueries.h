#pragma once
// The window's queries over the client's query component: one TqmQuery per query of the window, on
// the window's database, reopened with new lines and parameters each time the window asks.

#include "app/StudyQueries.h"
#include "tools/studydb/StudyDatabase.h"

#include <map>

namespace qm
{

class TqmQuery;

namespace app
{

class TClientStudyQueries : public TStudyQueries
{
  public:
    explicit TClientStudyQueries(TqmDatabase& aDatabase);
    ~TClientStudyQueries() override;

    TDataSet& Open(TStudyQuery aQuery, const std::vector<std::u16string>& aLines,
                   const TSqlParams& aParams) override;
    void ExecSql(TStudyQuery aQuery, const std::vector<std::u16string>& aLines,
                 const TSqlParams& aParams) override;

    // The query component of aQuery, made on first use.
    TqmQuery& Query(TStudyQuery aQuery);

  private:
    // Closes the query and gives it aLines and aParams.
    TqmQuery& Prepared(TStudyQuery aQuery, const std::vector<std::u16string>& aLines,
                       const TSqlParams& aParams);

    TqmDatabase& fDatabase;
    std::map<TStudyQuery, study::TStudyOwned<TqmQuery>> fQueries;
};

// The factory the real program gives its window.
std::unique_ptr<TStudyQueries> MakeClientStudyQueries(TqmDatabase& aDatabase);

} // namespace app
} // namespace qm
