// Schema changes of an existing table: copy the table's dictionary, change the copy, map the old
// records onto it by field name, close the table proxy and let the server restructure the table file
// into the copy in the calling thread. CloneTable builds a new table from a copy instead.

#include "conversion/qmsdRecordMapperDescriptor.h"
#include "conversion/qmsdTableMapperDescriptor.h"
#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdDataDictionaryRefInt.h"
#include "dictionary/qmsdDefaultValueDescriptor.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "dictionary/qmsdValidationDescriptors.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsdServerEngineDatabase.h"
#include "server/qmsdServerEngineNames.h"
#include "server/qmsdServerEngineStatement.h"
#include "sql/qmsqlBase.h"
#include "sql/qmsqlProxiesConstraints.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlSystemTables.h"
#include "storage/qmsrTimeoutHandling.h"

#include <memory>

namespace qm
{

namespace
{

// Deleter for objects made with qmNew, which must go back through qmFree. It takes the TqmObject
// base, so the same type serves the dictionaries, the table mapper and the table proxy held by
// unique_ptr in this code.
struct TFreeObject
{
    void operator()(TqmObject* aObject) const { qmFree(aObject); }
};
using TDictionaryPtr = std::unique_ptr<TqmDataDictionary, TFreeObject>;

// Name of the index that CloneTable gives a persistent thin copy. PrimaryKeyWith compares against
// it to tell such an index from a real primary key, so both uses have to share this constant.
inline constexpr char16_t cSequentialAccessIndex[] = u"Sequential Access Index";

// Being noreturn, it lets callers use the field number straight after the negative check without
// an else branch. When thrown inside a change callback, it leaves before any restructure starts,
// and only the dictionary copy is discarded.
[[noreturn]] void ColumnNotFound(const std::u16string& aName)
{
    throw EqmInternalSQLException(u"Column %s not found in table", {aName});
}

// The path of a nested table below its root ("" for a root).
std::u16string ChildPath(const std::u16string& aName)
{
    // Only the first colon splits, so the result may itself hold several levels:
    // "orders:lines:parts" gives "lines:parts", while "orders" gives "".
    const size_t colon = aName.find(u':');
    return colon == std::u16string::npos ? std::u16string() : aName.substr(colon + 1);
}

// Adds a locale descriptor to the field and writes every setting into it. AddField calls this only
// if at least one setting differs from zero or false, so a plain column gets no locale descriptor
// from it.
void SetFieldLocale(TqmFieldDescriptor* aField, uint32_t aLocale, int32_t aCodepage, bool aIgnoreSymbols,
                    bool aIgnoreNonSpace, bool aIgnoreWidth, bool aIgnoreKanaType, bool aUseStringSort)
{
    TqmLocaleDescriptor* locale = aField->AddLocaleDescriptor();
    locale->SetLocale(aLocale);
    // The code page is narrowed to 16 bits here; values from 0 to 65535 keep their meaning.
    locale->SetOverrideStorageCodepage(uint16_t(aCodepage));
    locale->SetIgnoreSymbols(aIgnoreSymbols);
    locale->SetIgnoreNonSpace(aIgnoreNonSpace);
    locale->SetIgnoreWidth(aIgnoreWidth);
    locale->SetIgnoreKanaType(aIgnoreKanaType);
    locale->SetUseStringSort(aUseStringSort);
}

// The primary key (the table's default index) when aField is one of its columns, else nullptr.
TqmIndexDescriptor* PrimaryKeyWith(TqmBaseTableDescriptor* aTable, const TqmFieldDescriptor* aField)
{
    TqmMainIndicesDescriptor* indices = aTable->IndicesDescriptor();
    // The default index is stored as a position, so it is range-checked before use; a table
    // without indexes or without a valid default has no primary key to report.
    if (!indices || indices->DefaultIndex() < 0 || indices->DefaultIndex() >= indices->IndexCount())
        return nullptr;
    TqmIndexDescriptor* index = indices->IndexDescriptor(indices->DefaultIndex());
    // The sequential access index can be the default without being a key that a user declared, so
    // it does not count as a primary key.
    if (index->Name() == cSequentialAccessIndex) return nullptr;
    // Only a composite key lists its columns. For another kind of key descriptor the cast yields
    // nullptr, the loop condition fails at once and the result is nullptr.
    auto* key = dynamic_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor());
    for (int32_t i = 0; key && i < key->KeyFieldCount(); ++i)
        if (key->ckdGetKeyField(i)->FieldNumber() == aField->Number()) return index;
    return nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// The recipe

TqmDataDictionary* TqmSqlTableProxy::CopyDictionary(TqmBaseTableDescriptor*& aTable)
{
    // Works on a full copy of the root dictionary even for a nested table, because the restructure
    // takes the dictionary as a whole. The caller owns the returned dictionary and must free it.
    // aTable points into that copy, to the root itself or to the nested table named by FName, and
    // is valid only as long as the copy lives.
    TDictionaryPtr copy(qmNew<TqmDataDictionary>());
    copy->Assign(LiveCursor()._Dictionary());
    const std::u16string path = ChildPath(FName);
    aTable = path.empty() ? copy.get() : copy->GetChild(path);
    return copy.release();
}

// Last step of every schema change here. Returns 0 on success, otherwise the server's error code,
// which callers either pass on or turn into an exception. aCopy stays owned by the caller. The
// proxy is closed on the way, so a cursor reference taken before the call must not be used after
// it.
uint32_t
TqmSqlTableProxy::RestructureInto(TqmDataDictionary* aCopy, TqmDataLossAction aLoss,
                                  const std::vector<std::pair<std::u16string, std::u16string>>& aRenames)
{
    TqmSqlAbstractCursor& cursor = LiveCursor();
    // The root name is copied out now because the cursor is not to be used after Close() below,
    // yet the server call needs the name.
    const std::u16string root = cursor.sbcGetRootName();
    std::unique_ptr<TqmTableMapperDescriptor, TFreeObject> mapper(qmNew<TqmTableMapperDescriptor>());
    // Has to run while the cursor is open, since the old side of the mapping is the cursor's own
    // dictionary. Fields pair up by equal name, which is why a renamed field needs the extra
    // mapping that follows.
    mapper->MapAllTablesAndFieldsByName(cursor._Dictionary(), aCopy, aLoss);
    if (!aRenames.empty())
    {
        // Walks from the root mapper down to the mapper of the table being changed, one name per
        // level. For the path "a:b" the first round looks up "a" and moves start to 2; the second
        // finds no further colon, looks up "b" and stops. An empty path skips the loop and stays
        // at the root.
        TqmBaseTableMapperDescriptor* table = mapper.get();
        const std::u16string path = ChildPath(FName);
        for (size_t start = 0; table && !path.empty();)
        {
            const size_t colon = path.find(u':', start);
            // Without another colon the length is npos minus start, which substr cuts off at the
            // end of the string, so the last name comes out whole.
            table = table->GetTableDescriptorFromName(path.substr(start, colon - start));
            if (colon == std::u16string::npos) break;
            start = colon + 1;
        }
        // A level that was not found leaves table null, and a mapper of another kind makes the
        // cast null. Both end in the assertion, because going on would lose the link between the
        // old column and its new name.
        auto* record = table ? dynamic_cast<TqmRecordMapperDescriptor*>(table->RecordMapper()) : nullptr;
        if (!record) throw EAssertionFailed(u"A renamed field without a record mapper");
        for (const auto& [oldName, newName] : aRenames)
            record->AddMapping(oldName, newName, aLoss);
    }
    // Everything read from the cursor must be done by this point: the root name and the mapper are
    // ready, and the rest uses only those, the copy and the database.
    Close();
    TqmSqlAbstractDatabase* database = FDataBase ? FDataBase->ServerDatabase() : nullptr;
    if (!database) throw EqmSqlDatabaseProxyException(u"The database of the statement is no longer open");
    TqmAbstractTaskInfo* task = nullptr;
    // A non-zero code means the request was refused, and it is returned without running the task.
    // Otherwise the result is that of the task itself.
    if (uint32_t code = database->sdTableRestructure(root, u"", aCopy, mapper.get(), task)) return code;
    return qmSqlRunServerTask(task);
}

// Runs aChange on the copied descriptor and restructures only if it returns true. A false result
// means there is nothing to do: the function returns 0, the proxy stays open and the file is not
// touched. If aChange throws, the copy is freed and the live dictionary is unchanged, so callbacks
// may validate halfway through their edits.
uint32_t TqmSqlTableProxy::ChangeTable(TqmDataLossAction aLoss,
                                       const std::function<bool(TqmBaseTableDescriptor* aTable)>& aChange)
{
    TqmBaseTableDescriptor* table = nullptr;
    TDictionaryPtr copy(CopyDictionary(table));
    if (!aChange(table)) return 0;
    return RestructureInto(copy.get(), aLoss);
}

// ChangeTable narrowed to one column. The lookup happens in the copy, so aChange gets a descriptor
// it may edit freely; an unknown column throws before aChange is called.
uint32_t TqmSqlTableProxy::ChangeField(const std::u16string& aFieldName, TqmDataLossAction aLoss,
                                       const std::function<bool(TqmFieldDescriptor* aField)>& aChange)
{
    return ChangeTable(aLoss,
                       [&](TqmBaseTableDescriptor* aTable)
                       {
                           const int32_t number = aTable->GetFieldFromName(aFieldName);
                           if (number < 0) ColumnNotFound(aFieldName);
                           return aChange(aTable->FieldsDescriptor()->FieldDescriptor(number));
                       });
}

// ---------------------------------------------------------------------------------------------------
// Operations

uint32_t TqmSqlTableProxy::AddField(const std::u16string& aName, TqmFieldType aType, int32_t aUnit,
                                    int32_t aDec, int64_t aIncStart, int64_t aIncStep,
                                    const std::u16string& aDesc, uint32_t aLocale, int32_t aCodepage,
                                    TqmSqlDefaultType aDefaultType, const Variant& aDefaultValue,
                                    bool aRequired, bool aIgnoreSymbols, bool aIgnoreNonSpace,
                                    bool aIgnoreWidth, bool aIgnoreKanaType, bool aUseStringSort)
{
    return ChangeTable(dlaFail,
                       [&](TqmBaseTableDescriptor* aTable)
                       {
                           // The field is created first because the locale and the default are
                           // attached to the descriptor that AddField returns.
                           TqmFieldDescriptor* field = aTable->FieldsDescriptor()->AddField(
                               aName, aDesc, aType, aUnit, aDec, aRequired);
                           if (aLocale != 0 || aCodepage != 0 || aIgnoreSymbols || aIgnoreNonSpace ||
                               aIgnoreWidth || aIgnoreKanaType || aUseStringSort)
                               SetFieldLocale(field, aLocale, aCodepage, aIgnoreSymbols, aIgnoreNonSpace,
                                              aIgnoreWidth, aIgnoreKanaType, aUseStringSort);
                           qmSqlAddDefault(field, aDefaultType, aDefaultValue, false);
                           // A start and step of 1 need no descriptor of their own. As soon as one
                           // of them differs, both are stored: start 100 with step 1 writes 100
                           // and 1.
                           if (aType == qmtAutoInc && (aIncStart != 1 || aIncStep != 1))
                           {
                               if (aIncStart == 0)
                                   throw Exception(u"AutoInc start needs to be larger than 0");
                               if (aIncStep == 0) throw Exception(u"AutoInc step needs to be larger than 0");
                               // The descriptor belongs to the table, not to the field. The cast
                               // relies on the class passed in the call, which asks for the
                               // advanced kind that has an initial value and a step.
                               auto* autoInc = static_cast<TqmAdvAutoIncDescriptor*>(
                                   aTable->AddAutoIncDescriptor(TqmAdvAutoIncDescriptor::StaticClass()));
                               autoInc->SetInitialValue(TqmAutoIncStepRange(uint32_t(aIncStart)));
                               autoInc->SetStep(TqmAutoIncStepRange(uint32_t(aIncStep)));
                           }
                           return true;
                       });
}

uint32_t TqmSqlTableProxy::DeleteField(const std::u16string& aName)
{
    // The field is removed from the copy only; the name mapping built later then finds no
    // counterpart for the old column in the new dictionary.
    return ChangeTable(dlaFail,
                       [&](TqmBaseTableDescriptor* aTable)
                       {
                           const int32_t number = aTable->GetFieldFromName(aName);
                           if (number < 0) ColumnNotFound(aName);
                           aTable->FieldsDescriptor()->RemoveField(number);
                           return true;
                       });
}

uint32_t TqmSqlTableProxy::RenameField(const std::u16string& aOldName, const std::u16string& aNewName)
{
    // Does the steps of ChangeTable by hand, because the old and new names must also reach
    // RestructureInto. Mapping by name alone would not connect the old column with the renamed
    // one, and its values would not be carried over.
    TqmBaseTableDescriptor* table = nullptr;
    TDictionaryPtr copy(CopyDictionary(table));
    const int32_t number = table->GetFieldFromName(aOldName);
    if (number < 0) ColumnNotFound(aOldName);
    table->FieldsDescriptor()->FieldDescriptor(number)->ChangeName(aNewName);
    return RestructureInto(copy.get(), dlaFail, {{aOldName, aNewName}});
}

uint32_t TqmSqlTableProxy::CastField(const std::u16string& aColumnName, TqmFieldType aNewType,
                                     int32_t aNewDecimalPlaces, int32_t aNewSize,
                                     TqmLocaleDescriptor* aNewLocaleDesc, bool ignore)
{
    // The flag picks how conversions that lose data are treated: dlaBestFit when ignore is set,
    // dlaFail otherwise. The type goes in before the locale, and the layout is recomputed last.
    return ChangeField(
        aColumnName, ignore ? dlaBestFit : dlaFail,
        [&](TqmFieldDescriptor* aField)
        {
            aField->ChangeType(aNewType, aNewSize, aNewDecimalPlaces);
            // The new locale descriptor is created with the class of the given one and then filled
            // from it, so aNewLocaleDesc is only read. Passing nullptr drops the column's locale
            // instead of keeping the old one.
            if (aNewLocaleDesc)
                aField->AddLocaleDescriptor(aNewLocaleDesc->ClassType())->Assign(aNewLocaleDesc);
            else
                aField->RemoveLocaleDescriptor();
            // A new type or size can change the room a field takes in the record, which shifts the
            // fields behind it. The owning fields descriptor therefore has to recompute its
            // offsets before the copy is used for the restructure.
            static_cast<TqmFieldsDescriptor*>(aField->GetParentOfType(TqmFieldsDescriptor::StaticClass()))
                ->UpdateSetupAndOffsets();
            return true;
        });
}

uint32_t TqmSqlTableProxy::ClearDefaultValue(const std::u16string& AFieldName)
{
    return ChangeField(AFieldName, dlaFail,
                       [](TqmFieldDescriptor* aField)
                       {
                           // Without a default there is nothing to clear; returning false spares
                           // the table a restructure and still reports 0.
                           if (!aField->DefaultValue()) return false;
                           aField->RemoveDefaultValue();
                           return true;
                       });
}

uint32_t TqmSqlTableProxy::AlterRequiredConstraint(const std::u16string& AFieldName, bool aNewRequired)
{
    return ChangeTable(dlaFail,
                       [&](TqmBaseTableDescriptor* aTable)
                       {
                           const int32_t number = aTable->GetFieldFromName(AFieldName);
                           if (number < 0) ColumnNotFound(AFieldName);
                           TqmFieldDescriptor* field = aTable->FieldsDescriptor()->FieldDescriptor(number);
                           // Setting the state the column already has is a success without a
                           // restructure.
                           if (field->Required() == aNewRequired) return false;
                           // The key index admits any number of NULL keys: a primary key column
                           // without NOT NULL would let rows repeat their key.
                           TqmIndexDescriptor* key = aNewRequired ? nullptr : PrimaryKeyWith(aTable, field);
                           if (key)
                               throw EqmInternalSQLException(
                                   u"NOT NULL cannot be dropped from the column \"%s.%s\". It is part of the "
                                   u"primary key \"%s\"",
                                   {FName, field->Name(), key->Name()});
                           field->ChangeRequired(aNewRequired);
                           return true;
                       });
}

uint32_t TqmSqlTableProxy::SetDefaultValue(const std::u16string& AFieldName, const Variant& AValue)
{
    return ChangeField(AFieldName, dlaFail,
                       [&](TqmFieldDescriptor* aField)
                       {
                           qmSqlSetLiteralDefault(aField, AValue);
                           return true;
                       });
}

uint32_t TqmSqlTableProxy::SetDefaultSpecial(const std::u16string& AFieldName, bool Empty, bool Date,
                                             bool Time, bool Datetime, bool NewGuid, bool CurrentUser)
{
    // At least one flag is required, because the selection below ends in dtDateTime and would
    // otherwise quietly choose that kind for a call with no flag set.
    if (!Empty && !NewGuid && !CurrentUser && !Date && !Time && !Datetime)
        throw EAssertionFailed(u"SetDefaultSpecial without a kind");
    return ChangeField(AFieldName, dlaFail,
                       [&](TqmFieldDescriptor* aField)
                       {
                           // The first set flag wins, in the order Empty, NewGuid, CurrentUser.
                           // Date, Time and Datetime share the last branch, so each of them alone
                           // gives dtDateTime. These kinds carry no literal, hence the empty
                           // Variant.
                           qmSqlAddDefault(aField,
                                           Empty         ? dtEmpty
                                           : NewGuid     ? dtNewGuid
                                           : CurrentUser ? dtCurrentUser
                                                         : dtDateTime,
                                           Variant(), false);
                           return true;
                       });
}

uint32_t TqmSqlTableProxy::SetColumnDescription(const std::u16string& aFieldName,
                                                const std::u16string& aNewDescription)
{
    return ChangeField(aFieldName, dlaFail,
                       [&](TqmFieldDescriptor* aField)
                       {
                           aField->SetDesc(aNewDescription);
                           return true;
                       });
}

uint32_t TqmSqlTableProxy::SetDescription(const std::u16string& aNewDescription)
{
    // Edits the copy directly because the description is kept on the first file descriptor of the
    // dictionary and not on a table descriptor, which is all that a ChangeTable callback receives.
    TqmBaseTableDescriptor* table = nullptr;
    TDictionaryPtr copy(CopyDictionary(table));
    copy->FilesDescriptor()->FileDescriptor(0)->SetDesc(aNewDescription);
    return RestructureInto(copy.get(), dlaFail);
}

// Adds the check as a validation on the table's fields. Unlike the operations that return a code,
// this one throws on a non-zero result.
void TqmSqlTableProxy::AddCheckConstraint(const std::u16string& aName, const std::u16string& aExpression)
{
    const uint32_t code = ChangeTable(
        dlaFail,
        [&](TqmBaseTableDescriptor* aTable)
        {
            // The same name goes to the validation and to the constraint.
            // DropCheckConstraintByName searches by the validation's name, so the two should stay
            // equal.
            const std::u16string name = aName.empty() ? std::u16string(qmSqlDefaultCheckPrefix) : aName;
            auto* validations =
                static_cast<TqmFieldValidationsDescriptor*>(aTable->FieldsDescriptor()->EnsureValidations());
            // The cast depends on the class requested in AddValidation; the two have to be changed
            // together.
            auto* check = static_cast<TqmSqlCheckValidationDescriptor*>(
                validations->AddValidation(name, TqmSqlCheckValidationDescriptor::StaticClass()));
            check->SetConstraintName(name);
            check->SetConstraint(aExpression);
            // The message quotes the expression: for a > 0 it reads CHECK CONSTRAINT "a > 0"
            // failed.
            check->SetErrorMessage(u"CHECK CONSTRAINT \"" + aExpression + u"\" failed");
            return true;
        });
    if (code != 0) throw EqmSqlTableProxyException(int64_t(code));
}

// Returns whether a validation of that name was found and removed. If there is none, the callback
// returns false, no restructure runs and the result is false without an exception.
bool TqmSqlTableProxy::DropCheckConstraintByName(const std::u16string& aName)
{
    bool found = false;
    const uint32_t code = ChangeTable(
        dlaFail,
        [&](TqmBaseTableDescriptor* aTable)
        {
            auto* validations =
                dynamic_cast<TqmFieldValidationsDescriptor*>(aTable->FieldsDescriptor()->Validations());
            // Counts down from the last validation, so with equal names the one added last goes.
            // Three validations start at 2; a missing validations descriptor starts at -1 and
            // skips the loop. The break matters, since the positions are stale after a removal.
            for (int32_t i = validations ? validations->ValidationCount() - 1 : -1; i >= 0; --i)
                if (qmCompareTextOrdinal(validations->ValidationDescriptor(i)->Name(), aName) == 0)
                {
                    validations->RemoveValidation(i);
                    found = true;
                    break;
                }
            return found;
        });
    if (code != 0) throw EqmSqlTableProxyException(int64_t(code));
    return found;
}

void TqmSqlTableProxy::SetDefaultIndex(const std::u16string& aIndexName)
{
    const uint32_t code = ChangeTable(dlaFail,
                                      [&](TqmBaseTableDescriptor* aTable)
                                      {
                                          // The index is given by name but stored as its position
                                          // in the copy. The callback returns true even if this
                                          // index is already the default, so every call
                                          // restructures the table.
                                          aTable->EnsureIndicesDescriptor()->SetDefaultIndex(
                                              aTable->GetIndexFromName(aIndexName));
                                          return true;
                                      });
    if (code != 0) throw EqmSqlDatabaseProxyException(int64_t(code));
}

// Handles the whole list in one callback, so several columns cost a single restructure, and none
// at all if they are all required already. An unknown column throws and discards the changes made
// to the copy for earlier names.
void TqmSqlTableProxy::EnsureRequired(const TStrings& FieldList)
{
    const uint32_t code =
        ChangeTable(dlaFail,
                    [&](TqmBaseTableDescriptor* aTable)
                    {
                        bool changed = false;
                        for (int32_t i = 0; i < FieldList.Count(); ++i)
                        {
                            const int32_t number = aTable->GetFieldFromName(FieldList.Get(i));
                            if (number < 0) ColumnNotFound(FieldList.Get(i));
                            TqmFieldDescriptor* field = aTable->FieldsDescriptor()->FieldDescriptor(number);
                            if (field->Required()) continue;
                            field->ChangeRequired(true);
                            changed = true;
                        }
                        return changed;
                    });
    if (code != 0) throw EqmSqlDatabaseProxyException(int64_t(code));
}

// ---------------------------------------------------------------------------------------------------
// Copies

void TqmSqlTableProxy::CloneTable(const std::u16string& aTargetDatabase, const std::u16string& aNewTableName,
                                  bool aCopyData, const TStrings* aNewColumnNames, bool aThinCopy)
{
    if (aNewTableName.empty()) throw EAssertionFailed(u"CloneTable without a table name");
    TqmSqlDatabaseProxy* target = FDataBase->GetDatabase(aTargetDatabase);
    if (!target)
        throw EqmSqlDatabaseProxyException(int64_t(10014), u"Unknown database \"" + aTargetDatabase + u"\"");
    // Name checks come before any dictionary work or table build, so a refused name leaves the
    // target database as it was.
    qmRefuseReservedTableName(aNewTableName);
    const bool temporary = qmIsTempTableName(aNewTableName);
    // A copy never takes the place of a table that is there already: the build below refuses it.
    if (temporary && target->TempTableCursor(aNewTableName))
        throw EqmSqlProxyException(u"Temporary table \"%s\" already exists", {aNewTableName});

    TqmSqlAbstractCursor& cursor = LiveCursor();
    TDictionaryPtr copy(qmNew<TqmDataDictionary>());
    // A root table is copied with its whole dictionary. A nested table has no dictionary of its
    // own, so only its fields are taken over, and the clone becomes a root table.
    if (cursor.TableDescriptor() == cursor._Dictionary())
        copy->Assign(cursor._Dictionary());
    else
        copy->AssignOnlyFields(cursor.TableDescriptor());
    // A thin copy keeps the fields but drops the indexes and the foreign key descriptors.
    if (aThinCopy)
    {
        copy->RemoveIndicesDescriptor();
        // The position is looked up again after each removal, so the loop ends when no descriptor
        // of that name is left.
        if (TqmCustomDescsDescriptor* customs = copy->CustomDescsDescriptor())
            while (customs->GetCustomDescriptorFromName(qmRefIntegrityDescriptorName) >= 0)
                customs->RemoveCustom(customs->GetCustomDescriptorFromName(qmRefIntegrityDescriptorName));
        // With its indexes gone, a persistent thin copy gets this one index in their place; a
        // temporary table goes without it.
        if (!temporary)
            copy->EnsureIndicesDescriptor()->AddIndex(cSequentialAccessIndex, 0, idNone,
                                                      cSequentialAccessIndex,
                                                      TqmRefKeyDescriptor::StaticClass());
    }
    TqmFieldsDescriptor* fields = copy->FieldsDescriptor();
    if (aNewColumnNames)
    {
        // Names apply by position, and the list may be shorter than the field list: two names for
        // five fields rename the first two and leave the rest. A longer list is refused, as it
        // would index past the last field.
        if (aNewColumnNames->Count() > fields->FieldCount())
            throw EAssertionFailed(u"CloneTable with more column names than fields");
        for (int32_t i = 0; i < aNewColumnNames->Count(); ++i)
            if (qmCompareTextOrdinal(fields->FieldDescriptor(i)->Name(), aNewColumnNames->Get(i)) != 0)
                fields->FieldDescriptor(i)->ChangeName(aNewColumnNames->Get(i));
    }
    // Column descriptions are not carried over to the clone, whichever kind of copy was asked for.
    for (int32_t i = 0; i < fields->FieldCount(); ++i)
        fields->FieldDescriptor(i)->SetDesc(u"");

    TqmSqlAbstractDatabase* server = target->ServerDatabase();
    if (!server) throw EqmSqlDatabaseProxyException(u"The database of the statement is no longer open");
    // A temporary table is built as a result set and handed to the target proxy under its name; a
    // persistent one is built by the server and reports failure through a code.
    if (temporary)
        target->MakeTempFromCursor(aNewTableName,
                                   server->sadCreateResultSet(copy.get(), qmRemainingTimeout()));
    else if (uint32_t code = server->TableBuild(false, aNewTableName, u"", copy.get(), tsPersistent, false))
        throw EqmSqlDatabaseProxyException(int64_t(code),
                                           qmOrgPlaceholder() + u" (Tablename: " + aNewTableName + u")");
    if (!aCopyData) return;
    // The new table is opened by name through the target proxy, for temporary and persistent
    // tables alike. The exclusive proxy is freed when the function ends, also if the record copy
    // below throws.
    std::unique_ptr<TqmSqlTableProxy, TFreeObject> newTable(
        target->TableByName(nullptr, u"", aNewTableName, u"", somWriteExclusive, false, u""));
    if (!newTable)
        throw EqmInternalSQLException(u"Internal error: Unable to open newly created table \"%s\"",
                                      {aNewTableName});
    // Copies from the source cursor fetched at the start, so the source proxy must stay open until
    // here.
    if (uint32_t code = cursor.sbcCopyRecords(newTable->Cursor(), qmbcmCopyFull, 0, false))
        throw EqmSqlDatabaseProxyException(int64_t(code));
}

} // namespace qm
