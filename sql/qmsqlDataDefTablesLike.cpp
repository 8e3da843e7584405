// The LIKE sources of CREATE TABLE: each source table's columns are inserted into the new table's column
// list at the place of its LIKE clause, with their types, NOT NULL flags, locales and defaults. One
// AutoInc (and one RecRev) column survives over all sources; later ones become 32-bit unsigned columns.

#include "dictionary/qmsdDefaultValueDescriptor.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "sql/qmsqlDataDefTables.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlProxiesTable.h"

namespace qm
{

namespace
{

// The kind and value of a source field's default.
TqmSqlDefaultType DefaultOf(TqmFieldDescriptor* aField, TqmFieldType aType, Variant& aValue)
{
    aValue = Variant::Null();
    TqmBaseDefaultValueDescriptor* descriptor = aField ? aField->DefaultValue() : nullptr;
    if (!descriptor) return dtNull;
    if (auto* constant = dynamic_cast<TqmConstDefaultValueDescriptor*>(descriptor))
    {
        aValue = constant->AsVariant();
        return dtLiteral;
    }
    if (dynamic_cast<TqmEmptyDefaultValueDescriptor*>(descriptor)) return dtEmpty;
    if (dynamic_cast<TqmAutoGuidDefaultValueDescriptor*>(descriptor)) return dtNewGuid;
    if (dynamic_cast<TqmCurrentUserDefaultValueDescriptor*>(descriptor)) return dtCurrentUser;
    if (dynamic_cast<TqmCurrentDateTimeDefaultValueDescriptor*>(descriptor))
    {
        switch (aType)
        {
        case qmtDate:
            return dtDate;
        case qmtTime:
            return dtTime;
        case qmtDateTime:
            return dtDateTime;
        default:
            return dtNull;
        }
    }
    return dtNull;
}

} // namespace

void TqmSqlCREATETABLE::InsertCloneColumns(TqmSqlFieldDefList& aFields, TCloneSources& aSources)
{
    bool autoIncSeen = false, recRevSeen = false;
    for (int32_t c = CloneNames.Count() - 1; c >= 0; --c)
    {
        TqmSqlCloneName* clone = CloneNames.Get(c);
        const std::u16string name = clone->FTableName.Get();
        TqmSqlDatabaseProxy* database = Database()->GetDatabase(clone->FSchemaName.Get());
        aSources.emplace_back(database->TableByName(nullptr, u"", name, u"", somReadOnly, false, u""),
                              [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
        TqmSqlTableProxy* source = aSources.back().get();
        if (!source) RaiseCannotOpenTable(name, u"");
        for (int32_t f = source->FieldCount() - 1; f >= 0; --f)
        {
            TqmSqlFieldProxy* field = source->FieldNC(f);
            TqmFieldType type = field->GetRealType();
            if (type == qmtAutoInc)
            {
                if (autoIncSeen) type = qmtWord32;
                autoIncSeen = true;
            }
            else if (type == qmtRecRev)
            {
                if (recRevSeen) type = qmtWord32;
                recRevSeen = true;
            }
            Variant value;
            const TqmSqlDefaultType kind = DefaultOf(field->Descriptor(), type, value);
            aFields.InsertField(clone->FIndex, field->Name(), u"", type, field->GetSize(),
                                field->GetDecimals(), 1, 1,
                                field->Descriptor() && field->Descriptor()->Required(), kind, value, false,
                                field->GetLocaleDesc(), false, nullptr);
        }
    }
}

} // namespace qm
