/*
 * Turns edited SQL lines into the engine text and the parameter list of the statement dataset. A
 * change of the lines arrives in QueryChanged through the list's change handler, which stops the
 * cursor and unprepares the statement before it rebuilds either of them.
 */
#include "client/qmdbQuery.h"

#include "client/qmdbCursor.h"
#include "client/qmdbParamScanner.h"

namespace qm
{

QM_CLASS_INFO(TqmQuery, TqmStatementDataSet)

TqmQuery::TqmQuery(TComponent* aOwner) : TqmStatementDataSet(aOwner), quSql(std::make_unique<TStringList>())
{
    quSql->SetOnChange([this](TStringList&) { QueryChanged(); });
}

TqmQuery::~TqmQuery()
{
    // The handler calls into this object, so it is detached before the members are destroyed.
    quSql->SetOnChange(nullptr);
}

void TqmQuery::SetSQL(const TStrings& aValue)
{
    if (quSql->Text() == aValue.Text()) return;
    dsCursor->SetActive(false);
    Unprepare();
    quSql->BeginUpdate();
    quSql->Assign(aValue);
    quSql->EndUpdate();
}

void TqmQuery::QueryChanged()
{
    const std::u16string text = quSql->Text();
    if (IsLoading())
    {
        // The parameters come from the stored form.
        quText = qmdbScanParams(text, nullptr);
        return;
    }
    dsCursor->SetActive(false);
    Unprepare();
    if (quParamCheck || IsDesigning())
    {
        auto params = std::make_unique<TParams>(this);
        quText = qmdbScanParams(text, params.get());
        // The new list is built aside because the old one must still exist while its values are
        // carried over.
        params->AssignValues(*sdParams);
        sdParams = std::move(params);
    }
    else
        quText = text.substr(0, text.find(u'\0'));
    DataEvent(dePropertyChange, 0);
}

void TqmQuery::GetStatementSource(TqmStatementType& aType, std::u16string& aText)
{
    aType = stQuery;
    aText = quText;
}

void TqmQuery::PSSetCommandText(const std::u16string& aCommandText)
{
    if (aCommandText.empty()) return;
    quSql->SetText(aCommandText);
}

} // namespace qm
