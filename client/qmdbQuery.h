#pragma once
// The query: SQL text with named parameters (":name", see client/qmdbParamScanner.h). The text is the
// SQL lines joined with CR LF; changing it stops the cursor component (closing the dataset), unprepares
// the statement and, with ParamCheck, scans the text anew: parameters of the same name keep their
// values. Without ParamCheck the text goes to the engine as it is and the parameters stay.

#include "client/qmdbStatementDataSet.h"

#include <memory>
#include <string>

namespace qm
{

class TqmQuery : public TqmStatementDataSet
{
    QM_CLASS(TqmQuery)

  public:
    explicit TqmQuery(TComponent* aOwner);
    ~TqmQuery() override;

    // The lines; changing them takes effect at once.
    TStrings& SQL() { return *quSql; }
    // Nothing when the text is the same; otherwise the lines are replaced in one update.
    void SetSQL(const TStrings& aValue);
    // The text the engine gets: the parameter names replaced by "?".
    const std::u16string& Text() const { return quText; }
    bool ParamCheck() const { return quParamCheck; }
    void SetParamCheck(bool aValue) { quParamCheck = aValue; }

    // Runs the statement without a result set (the dataset must be closed).
    void ExecSQL() { ExecuteWithoutResultSet(); }

    // A provider's command text, when not empty, becomes the SQL.
    void PSSetCommandText(const std::u16string& aCommandText);

  protected:
    void GetStatementSource(TqmStatementType& aType, std::u16string& aText) override;

  private:
    void QueryChanged();

    std::u16string quText;
    bool quParamCheck = true;
    std::unique_ptr<TStringList> quSql;
};

} // namespace qm
