#pragma once
// A reference computation of the study program's SQL statements: the study tables read through table
// components into plain rows, and for each statement of tests/sql/SqlStudyStatements.h (by its name
// and chosen name) the rows it must return, computed here without SQL. A query's result is read into
// the same shape and compared: the selected questions as a multiset of ids with the ORDER BY checked
// where the order is numeric (text orders only group equal values together, so no collation is
// assumed), the aggregates as tuples, rounded rates within half a unit.

#include "client/qmdbDatabase.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm
{
class TqmQuery;
}

namespace qm::test
{

struct TStudyQuestion
{
    int32_t Id = 0;
    std::u16string Exam, Category, Main, Keyword, Text;
    int32_t Number = 0, CategoryNumber = 0;
    std::optional<std::u16string> Hantei, Ckmark;
    std::optional<int32_t> StudyDay;
};

struct TStudyAnswer
{
    int32_t Id = 0;
    std::u16string Exam, Category, Main, Keyword;
    int32_t Number = 0, CategoryNumber = 0;
    double Mis = 0;
    std::optional<int32_t> StudyDay;
};

struct TStudyRun
{
    std::optional<int32_t> StudyDay;
    std::optional<int32_t> Seconds;
};

struct TStudyTables
{
    std::vector<TStudyQuestion> Questions;
    std::vector<TStudyAnswer> Answers;
    std::vector<TStudyRun> Runs;
};

// The three study tables as the table components read them.
TStudyTables ReadStudyTables(TqmDatabase& aDatabase);

// Compares an open query's rows with what the statement of that name (its chosen name for a
// template, else empty) must return; answers the differences, empty when there are none. aToday is
// the day the engine's current_date gives.
std::vector<std::string> CompareWithReference(const TStudyTables& aTables, const std::string& aStatement,
                                              const std::u16string& aChosen, TqmQuery& aQuery,
                                              int32_t aToday);

} // namespace qm::test
