#pragma once
// The window's SQL queries, kept behind one interface: the window says which of its queries runs which
// lines with which parameters, and reads what comes back through a dataset. The client's query
// component runs them in the program; a window made without queries shows no statistics and runs no
// statement.

#include "platform/Variant.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qm
{

class TDataSet;
class TqmDatabase;

namespace app
{

// The window's queries by the names it gives them.
enum class TStudyQuery
{
    qryQuestSelect,
    qryMenuCount,
    qryHanteiRecord,
    qryCheckOnOff,
    qryAnsDateRecord,
    qryPointSelect,
    qryQuestCRate,
    qryMcatCRate,
    qryExamCRate,
    qryAnsDateCRate,
    qryDateStudyTime,
};

using TSqlParams = std::vector<std::pair<std::u16string, Variant>>;

class TStudyQueries
{
  public:
    virtual ~TStudyQueries() = default;
    // Closes the query, replaces its SQL by aLines (sent as one text), sets aParams by name and opens
    // it. The dataset is the query's own: the same one each time, open until the next call for it.
    virtual TDataSet& Open(TStudyQuery aQuery, const std::vector<std::u16string>& aLines,
                           const TSqlParams& aParams) = 0;
    // Runs a statement that returns no rows.
    virtual void ExecSql(TStudyQuery aQuery, const std::vector<std::u16string>& aLines,
                         const TSqlParams& aParams) = 0;
};

// Makes the window's queries on its database, which outlives them.
using TStudyQueriesFactory = std::function<std::unique_ptr<TStudyQueries>(TqmDatabase& aDatabase)>;

} // namespace app
} // namespace qm
