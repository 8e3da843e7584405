/*
 * Runs the window's statements on query components that are made on demand and kept for reuse.
 * Open and ExecSql both go through Prepared, which closes the component, replaces its text and
 * sets its parameters before the statement runs. Since calls with the same TStudyQuery value share
 * one component, a later call takes over the dataset an earlier Open returned.
 */
#include "app/ClientStudyQueries.h"

#include "client/dataset/Params.h"
#include "client/qmdbQuery.h"

namespace qm::app
{
namespace
{

// The component names the window gives its queries.
const char16_t* QueryName(TStudyQuery aQuery)
{
    switch (aQuery)
    {
    case TStudyQuery::qryQuestSelect:
        return u"qryQuestSelect";
    case TStudyQuery::qryMenuCount:
        return u"qryMenuCount";
    case TStudyQuery::qryHanteiRecord:
        return u"qryHanteiRecord";
    case TStudyQuery::qryCheckOnOff:
        return u"qryCheckOnOff";
    case TStudyQuery::qryAnsDateRecord:
        return u"qryAnsDateRecord";
    case TStudyQuery::qryPointSelect:
        return u"qryPointSelect";
    case TStudyQuery::qryQuestCRate:
        return u"qryQuestCRate";
    case TStudyQuery::qryMcatCRate:
        return u"qryMcatCRate";
    case TStudyQuery::qryExamCRate:
        return u"qryExamCRate";
    case TStudyQuery::qryAnsDateCRate:
        return u"qryAnsDateCRate";
    case TStudyQuery::qryDateStudyTime:
        return u"qryDateStudyTime";
    }
    // Reached for a value outside the cases above; without a default label, a compiler can warn
    // when an enumerator is added and not named here.
    return u"qryStudy";
}

} // namespace

TClientStudyQueries::TClientStudyQueries(TqmDatabase& aDatabase) : fDatabase(aDatabase) {}

// Defined here, where TqmQuery is a complete type; the class's own header just forward-declares
// it.
TClientStudyQueries::~TClientStudyQueries() = default;

TqmQuery& TClientStudyQueries::Query(TStudyQuery aQuery)
{
    // operator[] makes an empty entry on the first request, which the block below fills; entries
    // are not removed, so the returned reference holds as long as this object.
    auto& owned = fQueries[aQuery];
    if (!owned)
    {
        owned.reset(qmNew<TqmQuery>(nullptr));
        owned->SetName(QueryName(aQuery));
        owned->SetDatabase(&fDatabase);
    }
    return *owned;
}

TqmQuery& TClientStudyQueries::Prepared(TStudyQuery aQuery, const std::vector<std::u16string>& aLines,
                                        const TSqlParams& aParams)
{
    TqmQuery& query = Query(aQuery);
    query.Close();
    // One change of the text, scanned for parameters once.
    query.SQL().BeginUpdate();
    query.SQL().Clear();
    for (const std::u16string& line : aLines)
        query.SQL().Add(line);
    query.SQL().EndUpdate();
    // Values go in after EndUpdate, because the parameters come from scanning the finished text.
    for (const auto& [name, value] : aParams)
        query.ParamByName(name)->SetValue(value);
    return query;
}

TDataSet& TClientStudyQueries::Open(TStudyQuery aQuery, const std::vector<std::u16string>& aLines,
                                    const TSqlParams& aParams)
{
    TqmQuery& query = Prepared(aQuery, aLines, aParams);
    query.Open();
    return query;
}

void TClientStudyQueries::ExecSql(TStudyQuery aQuery, const std::vector<std::u16string>& aLines,
                                  const TSqlParams& aParams)
{
    Prepared(aQuery, aLines, aParams).ExecSQL();
}

std::unique_ptr<TStudyQueries> MakeClientStudyQueries(TqmDatabase& aDatabase)
{
    return std::make_unique<TClientStudyQueries>(aDatabase);
}

} // namespace qm::app
