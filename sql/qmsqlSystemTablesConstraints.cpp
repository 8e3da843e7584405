// The constraint meta-tables: #CHECK_CONSTRAINTS (the SQL CHECK validations of every table),
// #REFERENCES (every referential-integrity descriptor with its reference count), #FOREIGNKEY_CONSTRAINTS
// (the references a master holds towards its detail tables, with their rules) and the two column tables
// of those references.

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdDataDictionaryRefInt.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "dictionary/qmsdValidationDescriptors.h"
#include "foundation/qmllUtils.h"
#include "sql/qmsqlSystemTablesKinds.h"

namespace qm
{

namespace
{

using TRowSink = TqmSqlDicTableOf::TRowSink;

// Computes five meta-tables from the data dictionaries of the tables that TableList yields. Each
// factory at the end pairs a column array with a producer, which pushes its rows one by one into
// the sink with the values in the order of the array. The check and reference producers read a
// table's descriptors directly, while the three foreign-key producers share ForEachForeignKey,
// which resolves each reference into a TForeignKey with its master, its detail and the detail's
// index. A table whose dictionary is nil adds no row of its own.
const TqmSqlDicColumn cCheckColumns[] = {
    {u"CHECK_CONSTRAINT_NAME", qmtWideString, 128},
    {u"CHECK_CONSTRAINT_TABLE_NAME", qmtWideString, 128},
    {u"CHECK_CONSTRAINT_CHECK_CLAUSE", qmtBlobWideMemo, 0},
    {u"CHECK_CONSTRAINT_DATABASEALIAS", qmtWideString, 128},
};

void ProduceChecks(TqmSqlDicTableOf& aTable, const TRowSink& aSink)
{
    const std::u16string alias = aTable.Database()->AliasName();
    for (const TqmSqlDicTableOf::TTableEntry& entry : aTable.TableList())
    {
        TqmDataDictionary* dictionary = aTable.Dictionary(entry.Name);
        // The cast gives nil both for a missing validations descriptor and for one of another
        // class; the loop condition below then ends before its first pass and the table adds no
        // row.
        auto* validations =
            dictionary
                ? dynamic_cast<TqmFieldValidationsDescriptor*>(dictionary->FieldsDescriptor()->Validations())
                : nullptr;
        // Validations other than SQL CHECKs are passed over: of three validations with only the
        // second a CHECK, one row comes out.
        for (int32_t i = 0; validations && i < validations->ValidationCount(); ++i)
            if (auto* check =
                    dynamic_cast<TqmSqlCheckValidationDescriptor*>(validations->ValidationDescriptor(i)))
                aSink({Variant(check->Name()), Variant(entry.Name), Variant(qmTrim(check->Constraint())),
                       Variant(alias)});
    }
}

const TqmSqlDicColumn cReferenceColumns[] = {
    {u"REFERENCING_TABLE", qmtWideString, 128},
    {u"REFERENCE_COUNT", qmtInt32, 4},
    {u"TABLE_SCHEMA", qmtWideString, 128},
};

// Gives one row per referential-integrity descriptor, not per reference: a descriptor with 3
// references yields a single row with REFERENCE_COUNT 3. The count includes references without a
// delete or modify rule, which the foreign-key tables leave out, so the numbers need not agree.
void ProduceReferences(TqmSqlDicTableOf& aTable, const TRowSink& aSink)
{
    const std::u16string alias = aTable.Database()->AliasName();
    for (const TqmSqlDicTableOf::TTableEntry& entry : aTable.TableList())
    {
        TqmDataDictionary* dictionary = aTable.Dictionary(entry.Name);
        TqmCustomDescsDescriptor* customs = dictionary ? dictionary->CustomDescsDescriptor() : nullptr;
        for (int32_t i = 0; customs && i < customs->CustomCount(); ++i)
            if (auto* integrity = dynamic_cast<TqmRefIntegrityDescriptor*>(customs->CustomDescriptor(i)))
                aSink({Variant(entry.Name), Variant(integrity->ReferenceCount()), Variant(alias)});
    }
}

// The rule text of an action, nil for an action that is no rule of its kind.
const char16_t* DeleteRule(TqmBaseActionDescriptor* aAction)
{
    // The first matching class wins, so if one of these classes derived from another, the derived
    // one would have to be tested first.
    if (dynamic_cast<TqmCascadeDeleteActionDescriptor*>(aAction)) return u"CASCADE";
    if (dynamic_cast<TqmClearDeleteActionDescriptor*>(aAction)) return u"SET NULL";
    if (dynamic_cast<TqmSetDefaultDeleteActionDescriptor*>(aAction)) return u"SET DEFAULT";
    if (dynamic_cast<TqmBlockDeleteActionDescriptor*>(aAction)) return u"RESTRICT";
    return nullptr;
}

// The counterpart of DeleteRule for modify actions, with the same four texts. A nil result tells
// FirstRule to go on to the next action.
const char16_t* ModifyRule(TqmBaseActionDescriptor* aAction)
{
    if (dynamic_cast<TqmCascadeModifyActionDescriptor*>(aAction)) return u"CASCADE";
    if (dynamic_cast<TqmClearModifyActionDescriptor*>(aAction)) return u"SET NULL";
    if (dynamic_cast<TqmSetDefaultModifyActionDescriptor*>(aAction)) return u"SET DEFAULT";
    if (dynamic_cast<TqmBlockModifyActionDescriptor*>(aAction)) return u"RESTRICT";
    return nullptr;
}

// Takes the text of the first action, in stored order, that aRule recognises; later actions of
// that kind are not reported. For the actions cascade delete, block modify, DeleteRule stops at
// CASCADE, while ModifyRule passes over the first and gives RESTRICT. Without a match the column
// is Null.
Variant FirstRule(TqmReferenceDescriptor* aReference, const char16_t* (*aRule)(TqmBaseActionDescriptor*))
{
    for (int32_t i = 0; i < aReference->ActionCount(); ++i)
        if (const char16_t* text = aRule(aReference->Action(i))) return Variant(std::u16string(text));
    return Variant::Null();
}

// A reference of a master towards its detail: one with a delete or modify rule.
bool IsForeignKey(TqmReferenceDescriptor* aReference)
{
    // One action with a rule is enough. A reference without actions fails the test and so appears
    // in none of the three foreign-key tables.
    for (int32_t i = 0; i < aReference->ActionCount(); ++i)
        if (DeleteRule(aReference->Action(i)) || ModifyRule(aReference->Action(i))) return true;
    return false;
}

// Falls back to the index's own name when no constraint name is set, so that Null in a constraint
// column is left to mean that no index was found.
std::u16string IndexConstraintName(TqmIndexDescriptor* aIndex)
{
    return aIndex->ConstraintName().empty() ? aIndex->Name() : aIndex->ConstraintName();
}

// Accepts a nil index and gives nil for it as well as for a key of another class, so callers need
// only one test.
TqmCompKeyDescriptor* CompositeKey(TqmIndexDescriptor* aIndex)
{
    return aIndex ? dynamic_cast<TqmCompKeyDescriptor*>(aIndex->KeyDescriptor()) : nullptr;
}

// One foreign-key reference with what its rows need.
struct TForeignKey
{
    std::u16string Master;
    // Borrowed from the meta-table, so never freed here. It is not nil, because a table without a
    // dictionary never reaches the visit.
    TqmDataDictionary* MasterDictionary;
    TqmReferenceDescriptor* Reference;
    // Empty when the reference has no target cursor or its table name could not be read.
    std::u16string Detail;
    // The detail's index on the foreign-key columns; nil when the detail or the index is missing.
    TqmIndexDescriptor* DetailIndex;
};

// Turns a target name that cannot be read into an empty text, so that one broken reference does
// not end the computation of all rows. Only Exception and its descendants are caught; anything
// else passes through to the caller.
std::u16string Target(TqmReferenceDescriptor* aReference)
{
    try
    {
        return aReference->TargetCursor() ? aReference->TargetCursor()->ReferencedTableName() : u"";
    }
    catch (const Exception&)
    {
        return u"";
    }
}

// Every foreign-key reference of the walked tables, tables in list order, references in dictionary order.
template <class F> void ForEachForeignKey(TqmSqlDicTableOf& aTable, F&& aVisit)
{
    for (const TqmSqlDicTableOf::TTableEntry& entry : aTable.TableList())
    {
        TqmDataDictionary* dictionary = aTable.Dictionary(entry.Name);
        TqmRefIntegrityDescriptor* integrity = dictionary ? FindRefIntegrityDescriptor(dictionary) : nullptr;
        for (int32_t i = 0; integrity && i < integrity->ReferenceCount(); ++i)
        {
            TqmReferenceDescriptor* reference = integrity->Reference(i);
            // Tested before the target is resolved, so no detail dictionary is read for a
            // reference that gives no row.
            if (!IsForeignKey(reference)) continue;
            // DetailIndex starts as nil and is set only after a successful lookup below; the
            // visitors rely on nil to mean that no index was found.
            TForeignKey key{entry.Name, dictionary, reference, Target(reference), nullptr};
            TqmDataDictionary* detail = key.Detail.empty() ? nullptr : aTable.Dictionary(key.Detail);
            TqmMainIndicesDescriptor* indexes = detail ? detail->IndicesDescriptor() : nullptr;
            // A detail without an index descriptor is given -1, which the range check below
            // rejects together with any other number outside the list: with 2 indexes only 0 and 1
            // pass.
            const int32_t found = indexes ? indexes->GetIndexFromName(reference->TargetIndex()) : -1;
            if (found >= 0 && found < indexes->IndexCount())
                key.DetailIndex = indexes->IndexDescriptor(found);
            // The visit also happens when the detail or its index is missing. The key is a local
            // of this pass, so a visitor must not keep its address.
            aVisit(key);
        }
    }
}

Variant DetailConstraint(const TForeignKey& aKey)
{
    return aKey.DetailIndex ? Variant(IndexConstraintName(aKey.DetailIndex)) : Variant::Null();
}

// The master's unique composite-key index whose key fields are the reference's sources, in order.
Variant MasterConstraint(const TForeignKey& aKey)
{
    TqmMainIndicesDescriptor* indexes = aKey.MasterDictionary->IndicesDescriptor();
    for (int32_t i = 0; indexes && i < indexes->IndexCount(); ++i)
    {
        TqmIndexDescriptor* index = indexes->IndexDescriptor(i);
        TqmCompKeyDescriptor* key = CompositeKey(index);
        // An index that allows all duplicates cannot identify a master row, while idNone and
        // idNull both qualify. The counts must be equal, so a key on fields 2 and 5 does not match
        // a reference with the single source 2; equality also keeps s within the sources below.
        if (!key || index->Dups() == idAll || key->KeyFieldCount() != aKey.Reference->SourceCount()) continue;
        bool same = true;
        for (int32_t s = 0; same && s < key->KeyFieldCount(); ++s)
        {
            // Compares by position: key fields 2, 5 match sources 2, 5 but not 5, 2. A source that
            // is not a field makes the whole index fail.
            auto* source = dynamic_cast<TqmFieldSourceDescriptor*>(aKey.Reference->Source(s));
            same = source && source->FieldNumber() == key->ckdGetKeyField(s)->FieldNumber();
        }
        // The first matching index in dictionary order supplies the name, even if a later one has
        // the same fields.
        if (same) return Variant(IndexConstraintName(index));
    }
    return Variant::Null();
}

// The update rule stands before the delete rule; ProduceForeignKeys has to pass its values in this
// same order.
const TqmSqlDicColumn cForeignKeyColumns[] = {
    {u"FK_CONSTRAINT_TABLE_NAME", qmtWideString, 128},
    {u"FK_CONSTRAINT_NAME", qmtWideString, 128},
    {u"FK_CONSTRAINT_REFERENCES_TABLE_NAME", qmtWideString, 128},
    {u"FK_CONSTRAINT_REFERENCES_CONSTRAINT_NAME", qmtWideString, 128},
    {u"FK_CONSTRAINT_UPDATE_RULE", qmtWideString, 128},
    {u"FK_CONSTRAINT_DELETE_RULE", qmtWideString, 128},
};

// Gives one row per foreign-key reference. The walk goes over the masters, yet the row leads with
// the detail: FK_CONSTRAINT_TABLE_NAME is the table that refers, and the REFERENCES columns name
// the master that holds the reference.
void ProduceForeignKeys(TqmSqlDicTableOf& aTable, const TRowSink& aSink)
{
    ForEachForeignKey(aTable,
                      [&](const TForeignKey& aKey)
                      {
                          aSink({Variant(aKey.Detail), DetailConstraint(aKey), Variant(aKey.Master),
                                 MasterConstraint(aKey), FirstRule(aKey.Reference, ModifyRule),
                                 FirstRule(aKey.Reference, DeleteRule)});
                      });
}

// Gives an empty name for a number outside the dictionary's fields, so the column keeps its place
// in the list: with 4 fields, 0 to 3 are looked up and -1 or 4 come back empty. The dictionary
// must not be nil.
std::u16string FieldName(TqmDataDictionary* aDictionary, int32_t aNumber)
{
    TqmFieldsDescriptor* fields = aDictionary->FieldsDescriptor();
    return aNumber >= 0 && aNumber < fields->FieldCount() ? fields->FieldDescriptor(aNumber)->Name()
                                                          : std::u16string();
}

// One row per column; a reference without columns gives none.
void ProduceColumns(const TForeignKey& aKey, const std::vector<std::u16string>& aColumns,
                    const TRowSink& aSink)
{
    // The index column is the position from 0, so columns A and B give the rows 0, A and 1, B.
    for (size_t i = 0; i < aColumns.size(); ++i)
        aSink({Variant(aKey.Detail), DetailConstraint(aKey), Variant(int32_t(i)), Variant(aColumns[i])});
}

// ProduceColumns fills both this layout and cReferencedColumns, so the two arrays must keep the
// same four columns in the same order.
const TqmSqlDicColumn cReferencingColumns[] = {
    {u"FK_CONSTRAINT_TABLE_NAME", qmtWideString, 128},
    {u"FK_CONSTRAINT_NAME", qmtWideString, 128},
    {u"FK_CONSTRAINT_REFERENCING_COLUMNS_INDEX", qmtInt32, 0},
    {u"FK_CONSTRAINT_REFERENCING_COLUMNS_NAME", qmtWideString, 128},
};

// Takes the columns from the detail's side, out of the key of the index the reference targets.
// Without that index, or when its key is not composite, the list stays empty and no row comes out,
// although #FOREIGNKEY_CONSTRAINTS still lists the reference.
void ProduceReferencingColumns(TqmSqlDicTableOf& aTable, const TRowSink& aSink)
{
    ForEachForeignKey(aTable,
                      [&](const TForeignKey& aKey)
                      {
                          std::vector<std::u16string> columns;
                          if (TqmCompKeyDescriptor* key = CompositeKey(aKey.DetailIndex))
                          {
                              // A composite key here means that DetailIndex was found through this
                              // very dictionary, so the lookup repeats one that succeeded.
                              TqmDataDictionary* detail = aTable.Dictionary(aKey.Detail);
                              for (int32_t s = 0; s < key->KeyFieldCount(); ++s)
                                  columns.push_back(FieldName(detail, key->ckdGetKeyField(s)->FieldNumber()));
                          }
                          ProduceColumns(aKey, columns, aSink);
                      });
}

const TqmSqlDicColumn cReferencedColumns[] = {
    {u"FK_CONSTRAINT_TABLE_NAME", qmtWideString, 128},
    {u"FK_CONSTRAINT_NAME", qmtWideString, 128},
    {u"FK_CONSTRAINT_REFERENCED_COLUMNS_INDEX", qmtInt32, 0},
    {u"FK_CONSTRAINT_REFERENCED_COLUMNS_NAME", qmtWideString, 128},
};

// Takes the columns from the master's side, out of the reference's own sources. No detail index is
// needed, so a reference whose detail is missing still gives its rows, with Null as the constraint
// name.
void ProduceReferencedColumns(TqmSqlDicTableOf& aTable, const TRowSink& aSink)
{
    ForEachForeignKey(
        aTable,
        [&](const TForeignKey& aKey)
        {
            std::vector<std::u16string> columns;
            for (int32_t s = 0; s < aKey.Reference->SourceCount(); ++s)
            {
                auto* source = dynamic_cast<TqmFieldSourceDescriptor*>(aKey.Reference->Source(s));
                // A source that is not a field is kept with an empty name; leaving it out would
                // shift the index of the columns after it.
                columns.push_back(source ? FieldName(aKey.MasterDictionary, source->FieldNumber())
                                         : std::u16string());
            }
            ProduceColumns(aKey, columns, aSink);
        });
}

} // namespace

TqmSqlDicTable* qmCreateDicTableChecks(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                       const std::u16string& aName, const std::u16string& aAlias)
{
    return TqmSqlDicTableOf::Make(aOwner, aDataBase, aName, aAlias, cCheckColumns, ProduceChecks, true);
}

TqmSqlDicTable* qmCreateDicTableReferences(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                           const std::u16string& aName, const std::u16string& aAlias)
{
    return TqmSqlDicTableOf::Make(aOwner, aDataBase, aName, aAlias, cReferenceColumns, ProduceReferences,
                                  true);
}

TqmSqlDicTable* qmCreateDicTableForeignKeys(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                            const std::u16string& aName, const std::u16string& aAlias)
{
    // The rows of a master also depend on the dictionaries of its details. The structure count
    // belongs to the folder and not to a single table, so the structural flag holds for them too.
    return TqmSqlDicTableOf::Make(aOwner, aDataBase, aName, aAlias, cForeignKeyColumns, ProduceForeignKeys,
                                  true);
}

TqmSqlDicTable* qmCreateDicTableReferencingColumns(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                                   const std::u16string& aName, const std::u16string& aAlias)
{
    return TqmSqlDicTableOf::Make(aOwner, aDataBase, aName, aAlias, cReferencingColumns,
                                  ProduceReferencingColumns, true);
}

TqmSqlDicTable* qmCreateDicTableReferencedColumns(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                                  const std::u16string& aName, const std::u16string& aAlias)
{
    return TqmSqlDicTableOf::Make(aOwner, aDataBase, aName, aAlias, cReferencedColumns,
                                  ProduceReferencedColumns, true);
}

} // namespace qm
