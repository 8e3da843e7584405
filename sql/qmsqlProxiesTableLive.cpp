// The table proxy's side of live results: a second cursor on the same table, and the mapping cursor
// that shows it under a result's layout.

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilterEngine.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsrServerCursorMapping.h"
#include "sql/qmsqlBase.h"
#include "sql/qmsqlColumnCalculator.h"
#include "sql/qmsqlLiveCursorMapping.h"
#include "sql/qmsqlProxiesTable.h"

#include <memory>

namespace qm
{

namespace
{

// Frees the dictionary through qmFree as long as no handler has taken it over.
struct TFreeDictionary
{
    void operator()(TqmDataDictionary* aDict) const { qmFree(aDict); }
};

// The result field aName as a copy of the base field aBase, its locale that of the base field.
void AddFieldCopy(TqmFieldsDescriptor& aFields, const std::u16string& aName, TqmFieldDescriptor& aBase,
                  bool aHidden)
{
    // Type, units, decimals and the required flag must equal the base field's, because a copied
    // field gets no calculator to convert its value.
    TqmFieldDescriptor* field = aFields.AddField(aName, aBase.Desc(), aBase.FieldType(), aBase.Units(),
                                                 aBase.DecPl(), aBase.Required());
    if (TqmLocaleDescriptor* locale = aBase.UsedLocaleDescriptor())
    {
        TqmLocaleDescriptor* copy = field->AddLocaleDescriptor();
        copy->SetLocale(locale->Locale());
        copy->SetFlags(locale->Flags());
        copy->SetOverrideStorageCodepage(locale->OverrideStorageCodepage());
    }
    // Hidden fields stay in the layout but are closed to the client; key fields added only for
    // ordering use this.
    field->SetNoClientAccess(aHidden);
}

} // namespace

// The copy is a new cursor on the same table, wrapped in a proxy with the same name, alias and
// open mode, owned by aOwner.
TqmSqlTableProxy* TqmSqlTableProxy::Duplicate(TqmObject* aOwner)
{
    TqmSqlAbstractCursor& cursor = LiveCursor();
    TqmAbstractCursor* copy = nullptr;
    if (uint32_t code = cursor.sbcDuplicate(omReadWrite, copy, true))
        throw EqmSqlTableProxyException(int64_t(code));
    auto* sqlCopy = dynamic_cast<TqmSqlAbstractCursor*>(copy);
    // No proxy holds the copy yet, so it has to be freed here before the exception leaves.
    if (!sqlCopy)
    {
        qmFree(copy);
        throw EAssertionFailed(u"A duplicate of a table cursor is no SQL cursor");
    }
    auto* table = qmNew<TqmSqlTableProxy>(aOwner, FDataBase, sqlCopy, FName, FAlias, stpOpenMode, false);
    table->SetIsTemp(true);
    return table;
}

// Builds the result's layout as a dictionary with a parallel list of calculators, one entry for
// each field at the same position. An empty entry marks a field copied from the table. Both lists
// must grow together, or values would land in the wrong columns.
void TqmSqlTableProxy::SetMappingCursor(TqmSqlContext* Context, const std::u16string& aFilterExpr,
                                        const std::vector<TqmSqlLiveColumn>& aFieldList)
{
    TqmSqlAbstractCursor& cursor = LiveCursor();
    auto* inner = dynamic_cast<TqmServerBaseCursor*>(&cursor);
    if (!inner) throw EAssertionFailed(u"A mapping cursor needs a server cursor");
    TqmFieldsDescriptor* innerFields = cursor.TableDescriptor()->FieldsDescriptor();

    // Until release() below, any exception frees the half-built dictionary.
    std::unique_ptr<TqmDataDictionary, TFreeDictionary> dict(qmNew<TqmDataDictionary>());
    TqmFieldsDescriptor& fields = *dict->FieldsDescriptor();
    std::vector<std::unique_ptr<TqmSqlColumnCalculator>> calculators;
    for (const TqmSqlLiveColumn& column : aFieldList)
    {
        if (auto* expression = column.Expression)
        {
            fields.AddField(SqlSafeName(column.Name), u"", expression->GetType(Context),
                            expression->GetSize(Context), expression->GetDecimals(Context), false);
            // The calculator works from the expression's text over the table's own fields and
            // cursor, not over the result's layout.
            calculators.push_back(
                std::make_unique<TqmSqlColumnCalculator>(innerFields, &cursor, expression->ToString()));
            continue;
        }
        const int32_t base = innerFields->GetFieldFromName(column.Name);
        if (base < 0) throw EqmSqlDatabaseProxyException(u"Unknown column: %s", {column.Name});
        AddFieldCopy(fields, column.Name, *innerFields->FieldDescriptor(base), column.Hidden);
        calculators.emplace_back();
    }
    // The current index's key fields, so that the mapping cursor can still order by it.
    if (TqmIndexDescriptor* index = CurrentIndexDescriptor())
        if (auto* key = dynamic_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor()))
            for (int32_t k = 0; k < key->KeyFieldCount(); ++k)
            {
                TqmFieldDescriptor* base =
                    innerFields->FieldDescriptor(key->ckdGetKeyField(k)->FieldNumber());
                // A key field already in the result is not added twice. With result columns Name
                // and Total and an index on City and Name, only City is appended, hidden, as the
                // third field.
                if (fields.GetFieldFromName(base->Name()) >= 0) continue;
                AddFieldCopy(fields, base->Name(), *base, true);
                calculators.emplace_back();
            }

    // The filter goes on the table's own cursor, beneath the mapping. It takes two steps, adding
    // and then activating by the id received, and an error in either leaves FMappingCursor
    // unchanged.
    if (!aFilterExpr.empty())
    {
        TqmSqlFilterDescriptor filter(aFilterExpr);
        TqmFilterID id = 0;
        if (uint32_t code = cursor.FilterAddCustom(&filter, id))
            throw EqmSqlDatabaseProxyException(int64_t(code));
        if (uint32_t code = cursor.FilterActivate(id)) throw EqmSqlDatabaseProxyException(int64_t(code));
    }

    // Dictionary and calculators pass to the handler here, so nothing after this line may use dict
    // or calculators.
    auto* handler =
        qmNew<TqmSqlLiveCursorMappingHandler>(dict.release(), innerFields, std::move(calculators));
    FMappingCursor = qmNew<TqmServerMappingCursor>(inner, handler);
}

} // namespace qm
