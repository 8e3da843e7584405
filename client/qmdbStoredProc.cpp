/*
 * Runs a named routine through the statement dataset and keeps its parameter list in step with the
 * name. A new name drops the prepared statement and the parameters, and Prepare or RefreshParam
 * fetches them again from the catalogue.
 */
#include "client/qmdbStoredProc.h"

#include "client/qmdbConversion.h"
#include "client/qmdbCursor.h"
#include "client/qmdbDatabase.h"

namespace qm
{

QM_CLASS_INFO(TqmStoredProc, TqmStatementDataSet)

void TqmStoredProc::SetStoredProcName(const std::u16string& aValue)
{
    // While loading, the name is only stored, so parameters loaded with the component are not
    // cleared.
    if (IsLoading())
    {
        spStoredProcName = aValue;
        return;
    }
    TDataSet::CheckInactive();
    if (aValue == spStoredProcName) return;
    spStoredProcName = aValue;
    Unprepare();
    sdParams->Clear();
    if (!IsDesigning()) return;
    try
    {
        FetchParams();
    }
    catch (...)
    {
        // At design time a routine that cannot be described just has no parameters yet.
    }
}

void TqmStoredProc::GetStatementSource(TqmStatementType& aType, std::u16string& aText)
{
    aType = stStoredProcedure;
    aText = spStoredProcName;
}

void TqmStoredProc::Prepare()
{
    if (Prepared()) return;
    TqmStatementDataSet::Prepare();
    // Parameters already present are kept, with their values.
    if (sdParams->Count() == 0) FetchParams();
}

void TqmStoredProc::RefreshParam()
{
    sdParams->Clear();
    FetchParams();
}

void TqmStoredProc::FetchParams()
{
    dsCursor->SetActive(true);
    TqmDatabase& database = *dsCursor->Database();
    TqmStoredProcParamList list;
    database.GetStoredProcParams(spStoredProcName, list);
    // An empty list also comes from a procedure without parameters, so the name is then tried as a
    // function.
    if (list.empty()) database.GetStoredFuncParams(spStoredProcName, list);
    for (const TqmStoredProcParamDesc& entry : list)
    {
        TParam* param = sdParams->CreateParam(TqmBaseVclFieldMapper::MapQumraToParamType(entry.piDataType),
                                              entry.piParamName, TParamType(entry.piParamType));
        param->SetSize(entry.piSize);
    }
}

} // namespace qm
