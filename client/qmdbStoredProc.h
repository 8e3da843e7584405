#pragma once
// The stored procedure: a stored procedure or function of the database, called by name. Its
// parameters are the routine's as the database's catalogue describes them (fetched on prepare when
// the dataset has none, or by RefreshParam); output values come back after each execution.

#include "client/qmdbStatementDataSet.h"

#include <string>

namespace qm
{

class TqmStoredProc : public TqmStatementDataSet
{
    QM_CLASS(TqmStoredProc)

  public:
    using TqmStatementDataSet::TqmStatementDataSet;

    const std::u16string& StoredProcName() const { return spStoredProcName; }
    // Only while closed; a new name unprepares and drops the parameters.
    void SetStoredProcName(const std::u16string& aValue);

    // Fetches the routine's parameters after preparing when the dataset has none.
    void Prepare() override;
    // The routine's parameters in place of the present ones.
    void RefreshParam();
    // Runs the routine without a result set (the dataset must be closed).
    void ExecProc() { ExecuteWithoutResultSet(); }

    // A provider's command text, when not empty, names the routine.
    void PSSetCommandText(const std::u16string& aCommandText)
    {
        if (!aCommandText.empty()) SetStoredProcName(aCommandText);
    }

  protected:
    void GetStatementSource(TqmStatementType& aType, std::u16string& aText) override;

  private:
    void FetchParams();

    std::u16string spStoredProcName;
};

} // namespace qm
