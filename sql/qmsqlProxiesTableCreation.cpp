// Table creation through the database proxy: the lists CREATE TABLE collects become a data dictionary
// (keys with generated names, defaults, locales, CHECK constraints, the detail side of foreign keys),
// the masters get their side of each foreign key, and the table is built. A master whose reference
// was added is given it back when a later step fails, so no master points at a missing table.

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdDataDictionaryRefInt.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "dictionary/qmsdValidationDescriptors.h"
#include "platform/CodePages.h"
#include "platform/Nls.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsdServerEngineDatabase.h"
#include "server/qmsdServerEngineNames.h"
#include "sql/qmsqlBase.h"
#include "sql/qmsqlDataManipAssign.h"
#include "sql/qmsqlProxiesConstraints.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlSystemTables.h"
#include "storage/qmsrTimeoutHandling.h"

#include <memory>
#include <vector>

namespace qm
{

namespace
{

// Objects here come from qmNew, so the smart pointers must hand them back through qmFree and not
// through delete.
struct TFreeObject
{
    void operator()(TqmObject* aObject) const { qmFree(aObject); }
};
using TTablePtr = std::unique_ptr<TqmSqlTableProxy, TFreeObject>;

// Field types that CheckOrderable refuses as key columns, because an index needs values it can put
// in order.
constexpr TqmFieldTypes cLargeObjectTypes{qmtBlob, qmtBlobMemo, qmtBlobGraphic, qmtBlobWideMemo};

TqmClass VariableRecordClass()
{
    return TqmHeapRecordDescriptor::StaticClass();
}

// Runs before a column is added to a key, for declared keys and for the index behind a foreign key
// alike. aField is the column's number in the new dictionary, and a refusal throws and so ends the
// whole CREATE TABLE.
void CheckOrderable(TqmFieldsDescriptor* aFields, int32_t aField)
{
    TqmFieldDescriptor* field = aFields->FieldDescriptor(aField);
    if (cLargeObjectTypes.Contains(field->FieldType()))
        throw EqmSqlTableProxyException(
            u"Columns of large object type are not allowed in contexts where ordering is required: %s.",
            {field->Name()});
}

// Gives null for a missing index and for a key descriptor of any other class. Code that walks the
// indices of an existing table must test for that; the indices made in CreateTable ask for the
// compound class themselves and use the result directly.
TqmCompKeyDescriptor* CompoundKey(TqmIndexDescriptor* aIndex)
{
    return aIndex ? dynamic_cast<TqmCompKeyDescriptor*>(aIndex->KeyDescriptor()) : nullptr;
}

// The referencing column type accepts the master's key field type.
bool Compatible(TqmFieldType aMasterType, TqmFieldType aDetailType)
{
    // The lookup is by master type first and detail type second. Swapping the arguments asks a
    // different question, since the table need not be symmetric.
    return qmFieldTypeCompatible[size_t(aMasterType)][size_t(aDetailType)];
}

// Used for error texts: the entries A, B and C become "A, B, C", and an empty list gives an empty
// string.
std::u16string Joined(const TStrings& aList)
{
    std::u16string all;
    for (int32_t i = 0; i < aList.Count(); ++i)
        all += (i ? u", " : u"") + aList.Get(i);
    return all;
}

// A master reference added for a detail that is not built yet.
struct TMasterReference
{
    // These two strings are what undoMasters needs: the table to reopen, and the generated index
    // name that tells this foreign key from others between the same two tables.
    std::u16string Master;
    std::u16string DetailIndex;
};

} // namespace

// Short form for a table without keys, foreign keys or CHECK constraints: it forwards empty lists,
// null string lists, zero locale and code page and all comparison options off, so no locale
// descriptor is made either.
void TqmSqlDatabaseProxy::CreateTable(TqmObject* aOwner, const std::u16string& aTableName,
                                      TqmSqlFieldDefList* aFieldDef, TqmBlockSize aBlockSize,
                                      int32_t aInitialSize, int32_t aGrowSize,
                                      const std::u16string& aDescription, const std::u16string& aTableKey,
                                      TqmTableScope aTableScope)
{
    CreateTable(aOwner, aTableName, aFieldDef, {}, aBlockSize, aInitialSize, aGrowSize, aDescription, u"",
                u"", u"", {}, 0, 0, aTableKey, nullptr, nullptr, aTableScope, false, false, false, false,
                false);
}

// Works in a fixed order: fields first, because keys and foreign keys refer to them by number;
// then the dictionary's own keys and references; then the masters, which are other tables and need
// undoing on failure; the build comes last. Everything before the try block changes only the
// dictionary in memory, so an exception there needs no undo.
void TqmSqlDatabaseProxy::CreateTable(
    TqmObject* aOwner, const std::u16string& aTableName, TqmSqlFieldDefList* aFieldDef,
    std::span<const int32_t> aIndexes, TqmBlockSize aBlockSize, int32_t aInitialSize, int32_t aGrowSize,
    const std::u16string& aDescription, const std::u16string& aStorageEngine,
    const std::u16string& aEncryptionEngine, const std::u16string& aEncryptionKey,
    std::span<TqmSqlForeignKeyConstraint* const> ForeignKeyConstraints, uint32_t aDefaultLocale,
    uint32_t aDefaultCodepage, const std::u16string& aTableKey, const TStrings* CheckConstraints,
    const TStrings* ConstraintNames, TqmTableScope aTableScope, bool AIgnoreSymbols, bool AIgnoreNonSpace,
    bool AIgnoreWidth, bool aIgnoreKanaType, bool AUseStringSort)
{
    (void)aOwner;
    (void)aEncryptionKey;
    if (aTableName.empty()) throw EqmInternalSQLException(int64_t(10039), u"Invalid table name.");
    qmRefuseReservedTableName(aTableName);
    // Either a temporary name or the unnamed temporary scope is enough. The choice matters only at
    // the end, where a temporary table becomes a result set cursor instead of going through
    // TableBuild.
    const bool temporary = qmIsTempTableName(aTableName) || aTableScope == tsTempUnnamed;
    // The holder owns the dictionary for the whole method and frees it on return and on every
    // exception; the plain pointer beside it is only for use.
    std::unique_ptr<TqmDataDictionary, TFreeObject> holder(qmNew<TqmDataDictionary>());
    TqmDataDictionary* dictionary = holder.get();
    TqmFileDescriptor* file = dictionary->FilesDescriptor()->FileDescriptor(0);
    file->SetBlockSize(aBlockSize);
    file->SetInitialSize(aInitialSize);
    file->SetGrowSize(aGrowSize);
    file->SetDesc(aDescription);
    // Any other engine name, the empty one included, adds no record descriptor here and leaves the
    // dictionary as it was created.
    if (qmCompareTextOrdinal(aStorageEngine, u"Variable") == 0)
    {
        auto* record =
            static_cast<TqmHeapRecordDescriptor*>(dictionary->AddRecordDescriptor(VariableRecordClass()));
        record->SetRecordEngine(u"Variable");
        record->AddRecordCompressionDescriptor();
    }
    dictionary->EncryptionEngine = aEncryptionEngine;

    // The table's locale and comparison options.
    if ((aDefaultLocale != 0 && aDefaultLocale != 2048) || aDefaultCodepage != 0 || AIgnoreSymbols ||
        AIgnoreNonSpace || AIgnoreWidth || aIgnoreKanaType || AUseStringSort)
    {
        // The neutral locales skip the validity test, because a descriptor may be made for a code
        // page or a single option alone, with locale 0 or 2048 stored in it.
        if (aDefaultLocale != 0 && aDefaultLocale != 2048 && !IsValidLocale(aDefaultLocale))
            throw EqmInternalSQLException(u"Invalid locale id:%d", {int64_t(aDefaultLocale)});
        if (aDefaultCodepage != 0 && !IsValidCodePage(aDefaultCodepage))
            throw EqmInternalSQLException(u"Invalid code page id:%d", {int64_t(aDefaultCodepage)});
        TqmLocaleDescriptor* locale = dictionary->AddLocaleDescriptor();
        locale->SetLocale(aDefaultLocale);
        locale->SetOverrideStorageCodepage(uint16_t(aDefaultCodepage));
        locale->SetIgnoreSymbols(AIgnoreSymbols);
        locale->SetIgnoreNonSpace(AIgnoreNonSpace);
        locale->SetIgnoreWidth(AIgnoreWidth);
        locale->SetIgnoreKanaType(aIgnoreKanaType);
        locale->SetUseStringSort(AUseStringSort);
    }

    // Fields and their defaults.
    TqmFieldsDescriptor* fields = dictionary->FieldsDescriptor();
    for (int32_t i = 0; i < aFieldDef->Count(); ++i)
    {
        const TqmSqlFieldDefProxyRec& def = *aFieldDef->GetField(i);
        // The numbers in aIndexes and in the foreign key constraints are looked up in this
        // descriptor, so fields must be added in the order of the definition list.
        TqmFieldDescriptor* field = fields->AddField(def.fdName, def.fdDescription, def.fdType, def.fdUnits,
                                                     def.fdDecimals, def.fdRequired);
        // The descriptor is created with the class of the source and then filled by Assign, so the
        // field holds its own object and not the definition's.
        if (def.fdLocaleDesc)
            field->AddLocaleDescriptor(def.fdLocaleDesc->ClassType())->Assign(def.fdLocaleDesc);
        field->SetNoClientAccess(def.fdInternalField);
        qmSqlAddDefault(field, def.fdDefaultType, def.fdDefaultValue, true);
        // Start 1 with step 1 needs no descriptor. Start 100 with step 1, or start 1 with step 10,
        // does, and it is added to the dictionary, not to the field.
        if (def.fdType == qmtAutoInc && (def.fdIncStart != 1 || def.fdIncStep != 1))
        {
            auto* autoInc = static_cast<TqmAdvAutoIncDescriptor*>(
                dictionary->AddAutoIncDescriptor(TqmAdvAutoIncDescriptor::StaticClass()));
            autoInc->SetInitialValue(def.fdIncStart);
            autoInc->SetStep(def.fdIncStep);
        }
    }

    // Keys.
    TqmMainIndicesDescriptor* indices = dictionary->EnsureIndicesDescriptor();
    // No default index until a primary key sets one below. IndexNameFromColumnList relies on this
    // when it looks for the key behind an implicit reference.
    indices->SetDefaultIndex(-1);
    int32_t primaryCount = 0, uniqueCount = 0, plainCount = 0;
    // aIndexes is a flat list: kind, primary flag and constraint position, then pairs of column
    // number and descending flag, closed by -1. For example 0, 1, -1, 2, 0, 3, 1, -1 is one
    // primary key without a given name, on column 2 ascending and column 3 descending; the next
    // key would start at position 8.
    for (size_t at = 0; at + 3 <= aIndexes.size();)
    {
        const int32_t kind = aIndexes[at];
        const bool primary = aIndexes[at + 1] != 0;
        const int32_t constraintAt = aIndexes[at + 2];
        at += 3;
        // The primary flag goes before the kind, and each prefix has its own counter from 0. A
        // unique key that follows a primary key is therefore still number 0 under its own prefix.
        const std::u16string name = primary     ? qmSqlPrimaryKeyPrefix + IntToStr(primaryCount++)
                                    : kind == 1 ? qmSqlIndexPrefix + IntToStr(plainCount++)
                                                : qmSqlUniqueKeyPrefix + IntToStr(uniqueCount++);
        const TqmIndexDups dups = kind == 0 ? idNone : kind == 1 ? idAll : idNull;
        TqmIndexDescriptor* index = indices->AddIndex(name, 0, dups, qmSqlGeneratedKeyDescription,
                                                      TqmCompKeyDescriptor::StaticClass());
        std::u16string constraint;
        // A missing list or a position outside it, such as -1, leaves the name empty, and the
        // generated index name then serves as the constraint name.
        if (ConstraintNames && constraintAt >= 0 && constraintAt < ConstraintNames->Count())
            constraint = ConstraintNames->Get(constraintAt);
        index->SetConstraintName(constraint.empty() ? name : constraint);
        if (primary) indices->SetDefaultIndex(index->Number());
        // Only the column slot of each pair is compared with -1, so the loop must advance by two
        // to stay on it.
        for (; at < aIndexes.size() && aIndexes[at] != -1; at += 2)
        {
            CheckOrderable(fields, aIndexes[at]);
            TqmKeyFieldDescriptor* keyField = CompoundKey(index)->Add(aIndexes[at]);
            // A flag of 0 means ascending. If the list ends right after a column number, the
            // column is taken as ascending instead of reading past the end.
            keyField->SetAscend(at + 1 >= aIndexes.size() || aIndexes[at + 1] == 0);
            keyField->SetNullBehaviour(nbTop);
        }
        // Steps over the closing -1 to the next key's kind.
        ++at;
    }

    // Foreign keys: the detail side first, in this table's dictionary.
    for (TqmSqlForeignKeyConstraint* key : ForeignKeyConstraints)
    {
        // In this direction the sources are the new table's referencing columns and the target is
        // the master's index. Nulls are skipped both for the sources and for the action that
        // requires the target, so a null reference need not find a master row.
        TqmReferenceDescriptor* reference = qmSqlAddReference(dictionary, aTableName, key->TableName);
        reference->SetTargetIndex(key->IndexName);
        for (int32_t i = 0; i < key->ColumnCount(); ++i)
        {
            auto* source = static_cast<TqmFieldSourceDescriptor*>(reference->AddSource());
            source->SetFieldNumber(key->GetColumn(i));
            source->SetSkipOnNull(true);
        }
        reference->AddAction(TqmTargetRequiredActionDescriptor::StaticClass())->SetSkipOnNull(true);
    }
    // Holds only references that were really added: an entry is pushed after AddMasterReference
    // returns, so a master that failed is not undone. Self-references never enter it.
    std::vector<TMasterReference> mastersChanged;
    // Takes back what the masters were given when the table does not come into being.
    auto undoMasters = [&]
    {
        // Goes backwards, newest first. Each master has its own try block, so one that can't be
        // opened or changed does not keep the others from being restored, and its error does not
        // replace the one that caused the undo.
        for (auto done = mastersChanged.rbegin(); done != mastersChanged.rend(); ++done)
            try
            {
                TTablePtr master(TableByName(nullptr, u"", done->Master, u"", somWriteExclusive, false, u""));
                if (master) master->RemoveConstraint(aTableName, done->DetailIndex, u"");
            }
            catch (const EqmBaseException&)
            {
            }
    };
    try
    {
        for (size_t n = 0; n < ForeignKeyConstraints.size(); ++n)
        {
            TqmSqlForeignKeyConstraint* key = ForeignKeyConstraints[n];
            // The position n keeps names apart when two foreign keys name the same master: keys to
            // A, B and A end in 0$A, 1$B and 2$A.
            const std::u16string detailIndex =
                qmSqlDetailIndexPrefix + IntToStr(int64_t(n)) + u"$" + key->TableName;
            // Duplicates must be allowed, since many detail rows may refer to one master row. The
            // master side of the reference uses this index as its target.
            TqmIndexDescriptor* index = indices->AddIndex(detailIndex, 0, idAll, qmSqlGeneratedKeyDescription,
                                                          TqmCompKeyDescriptor::StaticClass());
            for (int32_t i = 0; i < key->ColumnCount(); ++i)
            {
                CheckOrderable(fields, key->GetColumn(i));
                CompoundKey(index)->Add(key->GetColumn(i));
            }
            index->SetConstraintName(key->Name.empty() ? detailIndex : key->Name);
            TqmFastStringListIC masterColumns;
            // Remembered separately because the list is filled either way: without columns in
            // REFERENCES it takes the names of the referencing columns, and the flag tells
            // AddMasterConstraint which case it has.
            const bool listHasMasterFields = key->ForeignColumns().Count() > 0;
            if (listHasMasterFields)
                masterColumns.Assign(key->ForeignColumns());
            else
                for (int32_t i = 0; i < key->ColumnCount(); ++i)
                    masterColumns.Add(fields->FieldDescriptor(key->GetColumn(i))->Name());
            // A table that refers to itself does not exist yet and can't be opened as a master.
            // Nothing outside the dictionary changes here, so there is nothing to record for
            // undoMasters either.
            if (qmCompareTextOrdinal(key->TableName, aTableName) == 0)
            {
                // A self-reference: both sides go into the new dictionary.
                TqmReferenceDescriptor* reference = qmSqlAddReference(dictionary, aTableName, aTableName);
                // The mirror of the detail side above: now the target is the detail index and the
                // sources are the referenced columns.
                reference->SetTargetIndex(detailIndex);
                for (int32_t i = 0; i < masterColumns.Count(); ++i)
                {
                    const int32_t field = fields->GetFieldFromName(masterColumns.Get(i));
                    if (field < 0)
                        throw EqmInternalSQLException(u"Invalid master column (%s) in REFERENCES clause",
                                                      {masterColumns.Get(i)});
                    auto* source = static_cast<TqmFieldSourceDescriptor*>(reference->AddSource());
                    source->SetFieldNumber(field);
                    source->SetSkipOnNull(true);
                }
                qmSqlAddMasterActions(reference, key->UpdateAction, key->DeleteAction);
                continue;
            }
            // The delete action comes before the update action in this call, while
            // AddMasterConstraint and qmSqlAddMasterActions take update first. Keep the two orders
            // apart when changing either.
            AddMasterReference(key->TableName, aTableName, nullptr, key->DeleteAction, key->UpdateAction,
                               listHasMasterFields, masterColumns, detailIndex);
            mastersChanged.push_back({key->TableName, detailIndex});
        }

        // CHECK constraints.
        if (CheckConstraints && CheckConstraints->Count() > 0)
        {
            auto* validations = static_cast<TqmFieldValidationsDescriptor*>(fields->EnsureValidations());
            for (int32_t i = 0; i < CheckConstraints->Count(); ++i)
            {
                const std::u16string entry = CheckConstraints->Get(i);
                // An entry is name@condition, split at the first @. "ck@a > 0" gives the name ck
                // and the condition "a > 0"; with no @ the whole entry is the condition.
                const size_t at = entry.find(u'@');
                std::u16string name = at == std::u16string::npos ? std::u16string() : entry.substr(0, at);
                const std::u16string condition = at == std::u16string::npos ? entry : entry.substr(at + 1);
                // The number is the entry's position in the list, counting named ones too: an
                // unnamed second constraint gets 1 even if the first has a name.
                if (name.empty()) name = qmSqlDefaultCheckPrefix + IntToStr(i);
                auto* check = static_cast<TqmSqlCheckValidationDescriptor*>(
                    validations->AddValidation(name, TqmSqlCheckValidationDescriptor::StaticClass()));
                check->SetConstraint(condition);
                check->SetErrorMessage(u"CHECK CONSTRAINT \"" + condition + u"\" failed");
            }
        }

        // Build.
        if (temporary)
        {
            // The name is tested before the cursor is created. This throw lies inside the try
            // block, so masters already changed are restored.
            if (TempTableCursor(aTableName))
                throw EqmSqlProxyException(u"Temporary table \"%s\" already exists", {aTableName});
            MakeTempFromCursor(aTableName, Database().sadCreateResultSet(dictionary, qmRemainingTimeout()));
            return;
        }
        // Failure comes back as a nonzero code and must be turned into an exception here, or the
        // catch block below would not restore the masters.
        if (uint32_t code =
                Database().TableBuild(false, aTableName, aTableKey, dictionary, aTableScope, true))
            throw EqmSqlDatabaseProxyException(int64_t(code),
                                               qmOrgPlaceholder() + u" (Tablename: " + aTableName + u")");
    }
    catch (...)
    {
        // Catches every exception, whatever its class, and passes the same one on after the
        // masters have been restored.
        undoMasters();
        throw;
    }
}

// aTable is used only when master and detail have the same name; otherwise the master is opened by
// name for exclusive writing. A table opened here is closed on return, while aTable stays the
// caller's.
void TqmSqlDatabaseProxy::AddMasterReference(const std::u16string& aMasterName,
                                             const std::u16string& aDetailName, TqmSqlTableProxy* aTable,
                                             TqmSqlReferenceAction aDeleteAction,
                                             TqmSqlReferenceAction aUpdateAction, bool aListHasMasterFields,
                                             const TStrings& aFieldList,
                                             const std::u16string& aDetailIndexName)
{
    TTablePtr opened;
    TqmSqlTableProxy* master = aTable;
    if (qmCompareTextOrdinal(aMasterName, aDetailName) != 0 || !master)
    {
        opened.reset(TableByName(nullptr, u"", aMasterName, u"", somWriteExclusive, false, u""));
        master = opened.get();
    }
    if (!master) throw EqmInternalSQLException(u"Table \"%s\" could not be opened", {aMasterName});
    master->AddMasterConstraint(aDetailName, aDetailIndexName, aFieldList, aListHasMasterFields,
                                aUpdateAction, aDeleteAction);
}

// Finds the index of the master, TableName, that a foreign key of RefTableName can point to. With
// columns in ColumnList it looks for a matching key; with an empty list it takes the default index
// and fills ColumnList with that key's columns, so the list is also a result.
std::u16string TqmSqlDatabaseProxy::IndexNameFromColumnList(
    const std::u16string& TableName, const std::u16string& RefTableName, TStrings& ColumnList,
    int32_t aColumnCount, TqmSqlTableProxy* aRefTable, TqmSqlForeignKeyConstraint* FC,
    const TStrings& SrcCols, const std::u16string& Position)
{
    TTablePtr opened;
    TqmSqlTableProxy* master = nullptr;
    if (qmCompareTextOrdinal(TableName, RefTableName) == 0)
    {
        if (!aRefTable) throw EAssertionFailed(u"A self-reference without its table");
        master = aRefTable;
    }
    else
    {
        // The table stays open only for this call. The descriptors below belong to it and must not
        // be kept; the index name is returned by value.
        opened.reset(TableByName(nullptr, u"", TableName, u"", somWriteExclusive, false, u""));
        master = opened.get();
    }
    if (!master) throw EqmInternalSQLException(u"Table \"%s\" could not be opened", {TableName + Position});
    TqmBaseTableDescriptor* table = master->LiveCursor().TableDescriptor();
    TqmFieldsDescriptor* fields = table->FieldsDescriptor();
    TqmMainIndicesDescriptor* indices = table->IndicesDescriptor();
    if (ColumnList.Count() > 0)
    {
        // Unknown columns are reported first, since otherwise a misspelt name would end in the
        // less helpful message about a missing unique key.
        for (int32_t i = 0; i < ColumnList.Count(); ++i)
            if (fields->GetFieldFromName(ColumnList.Get(i)) < 0)
                throw EqmInternalSQLException(u"Error: Table \"%s\" does not contain a column named \"%s\"",
                                              {TableName, ColumnList.Get(i)});
        for (int32_t i = 0; indices && i < indices->IndexCount(); ++i)
        {
            TqmIndexDescriptor* index = indices->IndexDescriptor(i);
            TqmCompKeyDescriptor* key = CompoundKey(index);
            // A filtered key is passed over because it may leave out rows, and one that allows all
            // duplicates because a reference needs a single master row.
            if (!key || key->Filter() || (index->Dups() != idNone && index->Dups() != idNull) ||
                key->KeyFieldCount() != ColumnList.Count())
                continue;
            bool matches = true;
            for (int32_t k = 0; matches && k < key->KeyFieldCount(); ++k)
            {
                // Columns are compared position by position: a key on (A, B) does not match the
                // list (B, A). Each type must also accept the referring column at the same
                // position.
                TqmFieldDescriptor* field = fields->FieldDescriptor(key->ckdGetKeyField(k)->FieldNumber());
                matches = qmCompareTextOrdinal(field->Name(), ColumnList.Get(k)) == 0 &&
                          k < FC->ColumnCount() && Compatible(field->FieldType(), FC->GetColumnType(k));
            }
            if (matches) return index->Name();
        }
        // Also reached when the names match but a type does not, because the search above treats
        // both as no match.
        throw EqmInternalSQLException(
            u"Table \"%s\" does not have a unique key, which matches the constraint column list. Referring "
            u"table:%s. Column(s):%s. Constraint name:%s",
            {TableName, RefTableName, Joined(SrcCols), FC->Name});
    }
    // Without indices or a default index this is -1, which equals no position in the loop, so the
    // method ends in the last exception.
    const int32_t defaultIndex = indices ? indices->DefaultIndex() : -1;
    for (int32_t i = 0; indices && i < indices->IndexCount(); ++i)
    {
        TqmIndexDescriptor* index = indices->IndexDescriptor(i);
        TqmCompKeyDescriptor* key = CompoundKey(index);
        if (!key || key->Filter() || index->Dups() != idNull || i != defaultIndex ||
            key->KeyFieldCount() != aColumnCount)
            continue;
        ColumnList.Clear();
        for (int32_t k = 0; k < key->KeyFieldCount(); ++k)
        {
            TqmFieldDescriptor* field = fields->FieldDescriptor(key->ckdGetKeyField(k)->FieldNumber());
            ColumnList.Add(field->Name());
            // Only the default index can qualify, so a type mismatch throws at once instead of
            // trying further indices.
            if (k >= FC->ColumnCount() || !Compatible(field->FieldType(), FC->GetColumnType(k)))
                throw EqmInternalSQLException(
                    u"Type mismatch on foreign reference key. Column:\"%s\" (Column type: %s - referring "
                    u"type: %s)",
                    {field->Name(), qmSqlTypeName(field->FieldType(), field->DecPl()),
                     qmSqlTypeName(k < FC->ColumnCount() ? FC->GetColumnType(k) : qmtInt32, 0)});
        }
        return index->Name();
    }
    throw EqmInternalSQLException(u"Error: Table %s does not have a primary key, which matches the requested "
                                  u"implicit foreign key reference. Referring table:%s. Constraint name:%s",
                                  {TableName, RefTableName, FC->Name});
}

} // namespace qm
