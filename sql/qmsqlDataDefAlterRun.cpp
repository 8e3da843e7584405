// Running ALTER TABLE: each change is one or a few restructures of the table by its proxy, with the
// table (and for a foreign key the other table) held exclusively while it changes. Checks that can
// refuse the statement run before the first restructure.

#include "dictionary/qmsdLocaleDescriptor.h"
#include "server/qmsdServerEngineDatabase.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpLiterals.h"
#include "sql/qmsqlDataDefTables.h"
#include "sql/qmsqlProxiesConstraints.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlProxiesPSMDictionary.h"
#include "sql/qmsqlProxiesTable.h"

#include <memory>
#include <vector>

namespace qm
{

namespace
{

// Lets unique_ptr release these objects through qmFree instead of delete. Because the pointers own
// their tables, an exception anywhere in Execute also gives up the exclusive hold.
struct TFreeObject
{
    void operator()(TqmObject* aObject) const { qmFree(aObject); }
};
using TTablePtr = std::unique_ptr<TqmSqlTableProxy, TFreeObject>;
using TConstraintPtr = std::unique_ptr<TqmSqlForeignKeyConstraint, TFreeObject>;

// DeleteField's result when the column is the table's last one. DROP COLUMN raises it with a
// message of its own.
constexpr uint32_t cOneColumnCode = 10003;
// Raised by ADD COLUMN when the key of the new column is too wide.
constexpr uint32_t cKeySizeCode = 15494;

// Holds the routine catalogue for one scope, also when a check raises. A null dictionary is
// accepted and makes both ends do nothing. Copying is deleted because a second destructor would
// unlock once too often.
class TCatalogueLock
{
  public:
    explicit TCatalogueLock(TqmSqlPSMDictionary* aDictionary) : fDictionary(aDictionary)
    {
        if (fDictionary) fDictionary->Lock();
    }
    ~TCatalogueLock()
    {
        if (fDictionary) fDictionary->Unlock();
    }
    TCatalogueLock(const TCatalogueLock&) = delete;
    TCatalogueLock& operator=(const TCatalogueLock&) = delete;

  private:
    TqmSqlPSMDictionary* fDictionary;
};

// Strips spaces at both ends, but not tabs or other blanks. For "  ID " first is 2 and the last
// non-space is at 3, so two characters are kept. Text made up of spaces gives an empty string,
// which also keeps the subtraction away from npos.
std::u16string Trimmed(const std::u16string& aText)
{
    size_t first = aText.find_first_not_of(u' ');
    if (first == std::u16string::npos) return {};
    return aText.substr(first, aText.find_last_not_of(u' ') - first + 1);
}

// Turns a proxy's result code into an exception, with 0 meaning success. Execute uses it where a
// failure must not pass unnoticed as a return value.
void RaiseCode(uint32_t aCode)
{
    if (aCode != 0) throw EqmSqlException(int64_t(aCode));
}

// Stored routines, views and triggers that name the table (or its column); aVerb is "renamed",
// "recast" or "dropped".
void CheckCatalogue(TqmSqlDatabaseProxy* aDatabase, const std::u16string& aTable,
                    const std::u16string* aColumn, const char16_t* aVerb)
{
    TqmSqlPSMDictionary* dictionary = aDatabase->PsmDictionary();
    // A database without a routine catalogue has no stored object that could refer to the table,
    // so the check passes.
    if (!dictionary) return;
    TCatalogueLock lock(dictionary);
    // The lookups below write the finder's name here. The lookup is an argument of hit, so it has
    // finished before the body of hit reads name through its reference capture.
    std::u16string name;
    // For table Orders and column Total the subject is "Orders.Total", and the message opens with:
    // The column "Orders.Total" cannot be dropped. With a null aColumn the subject is the bare
    // table name.
    const std::u16string subject = aColumn ? aTable + u"." + *aColumn : aTable;
    const std::u16string head = (aColumn ? u"The column \"" : u"The table \"") + subject + u"\" cannot be " +
                                aVerb + u". It is referred to from the ";
    auto hit = [&](bool aFound, const char16_t* aKind)
    {
        if (aFound) throw EqmInternalSQLException(head + aKind + u" \"" + name + u"\"");
    };
    // A null aColumn picks the lookups for the table as a whole, otherwise the ones for a single
    // column. The first hit raises, so triggers are reported before functions, procedures and
    // views, and one referrer is named even if there are several.
    hit(aColumn ? dictionary->AnyTriggerRefersTo(aTable, *aColumn, name)
                : dictionary->AnyTriggerRefersTo(aTable, name),
        u"trigger");
    hit(aColumn ? dictionary->AnyFunctionRefersTo(aTable, *aColumn, name)
                : dictionary->AnyFunctionRefersTo(aTable, name),
        u"user-defined function");
    hit(aColumn ? dictionary->AnyProcedureRefersTo(aTable, *aColumn, name)
                : dictionary->AnyProcedureRefersTo(aTable, name),
        u"stored procedure");
    hit(aColumn ? dictionary->AnyViewRefersTo(aTable, *aColumn, name)
                : dictionary->AnyViewRefersTo(aTable, name),
        u"view");
}

// Keys led by the column, then other tables that name it.
void CheckColumnUse(TqmSqlDatabaseProxy* aDatabase, TqmSqlTableProxy& aTable,
                    const std::u16string& aTableName, const std::u16string& aColumn, const char16_t* aVerb)
{
    // The catalogue is asked first, then the table's own keys, then the other tables. Each step
    // raises on a hit, so returning normally means that none of the three found a use of the
    // column.
    CheckCatalogue(aDatabase, aTableName, &aColumn, aVerb);
    std::u16string key;
    if (aTable.AnyKeyRefersTo(aColumn, key))
        throw EqmInternalSQLException(u"The column \"" + aColumn + u"\" cannot be " + aVerb +
                                      u". It is referred to from the index \"" + key + u"\"");
    std::u16string referrer;
    if (aDatabase->AnyTableRefersTo(aTableName, aColumn, referrer))
        throw EqmInternalSQLException(u"The column \"" + aTableName + u"." + aColumn + u"\" cannot be " +
                                      aVerb + u". It is referred to from the table \"" + referrer + u"\"");
}

// A trigger's target cannot follow a table rename: renaming would leave the triggers on the old name,
// firing for a later table of that name and never for this one, so the rename is refused whatever the
// qualifier.
void CheckTriggerTarget(TqmSqlDatabaseProxy* aDatabase, const std::u16string& aTable)
{
    TqmSqlPSMDictionary* dictionary = aDatabase->PsmDictionary();
    if (!dictionary) return;
    TCatalogueLock lock(dictionary);
    // The list belongs to this function. Null and empty both mean no trigger, and otherwise the
    // first entry is enough for the message.
    std::unique_ptr<TqmFastStringListIC> triggers = dictionary->TriggerListByTarget(aTable);
    if (triggers && triggers->Count() > 0)
        throw EqmInternalSQLException(
            u"The table \"%s\" cannot be renamed. It is referred to from the trigger \"%s\"",
            {aTable, triggers->Get(0)});
}

// Looks for the prefix anywhere in the name, not just at its start. Code that needs the text
// behind the prefix must therefore search for its position again, as DROP CONSTRAINT does.
bool IndexIs(const std::u16string& aIndex, const char16_t* aPrefix)
{
    return aIndex.find(aPrefix) != std::u16string::npos;
}

} // namespace

// Opens the table exclusively, then carries out the one change that FAlteration selects. Most
// failures are raised as exceptions and success returns 0, while a rename hands back the server's
// code as the result.
uint32_t TqmSqlALTERTABLE::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    // Both permission checks come before the open, so a refused statement never takes hold of the
    // table.
    CheckSqlProcessingAllowed(u"ALTER TABLE");
    CheckDDLAllowed();
    TqmSqlDatabaseProxy* database = Database()->GetDatabase(SchemaDatabaseName(FDatabaseName));
    const std::u16string tableName = FTableName.Get();
    // Opens the table by name and raises at the statement's table token when that fails, so the
    // result is never null. Later steps call it again after a restructure to work on the table's
    // new definition. The old proxy must be released first, because it holds the table
    // exclusively.
    auto open = [&]
    {
        TTablePtr table(database->TableByName(nullptr, u"", tableName, u"", somWriteExclusive, false, u""));
        if (!table) RaiseCannotOpenTableToken(tableName, FTableName.Token());
        return table;
    };
    // Every kind of change starts from an open table, so a missing table is reported here even for
    // a rename, which closes it again at once.
    TTablePtr table = open();

    switch (FAlteration)
    {
    case saAdd:
    {
        TqmSqlTableElement* element = FElementToAdd;
        if (!element || !element->FCol) throw EqmInternalSQLException(u"Invalid ALTER TABLE statement");
        const std::u16string column = element->FCol->ColumnNameStr();
        // A CHECK of the new column is taken as CREATE TABLE takes it: an invalid one refuses at once.
        std::u16string checkText;
        if (element->FCheck)
        {
            // The text is taken once and serves both the error message and the constraint stored
            // at the end of this case.
            checkText = element->FCheck->ToString();
            if (!element->FCheck->IsValidFilterStatement())
                throw EqmInternalSQLException(u"The check condition \"%s\" is invalid", {checkText});
        }
        // A column without comparison flags passes false for all five of them.
        TqmSqlCompareFlags* flags = element->FCompareFlags;
        // The column goes in first, without its key, foreign key or CHECK. Those refer to the
        // column by field number or by name and can be built only once it exists. A nonzero code
        // is raised here, outside the try block, so a column that was never added is not deleted.
        RaiseCode(table->AddField(
            column, element->FDataType, element->Units(), element->FDecimalPlaces, element->FIncStart,
            element->FIncStep, element->FDescription.Get(), element->Locale(), element->Codepage(),
            element->FDefaultType, element->GetActualDefaultValue(Context), element->FRequired,
            flags && flags->FIgnoreSymbols, flags && flags->FIgnoreNonSpace, flags && flags->FIgnoreWidth,
            flags && flags->FIgnoreKanaType, flags && flags->FUseStringSort));
        // What follows belongs to the column: when it fails the column goes again, table as before.
        try
        {
            if (element->FPrimaryKey || element->FUniqueKey)
            {
                // AddField has changed the table, so the proxy is released and opened again before
                // the new column is looked up. The foreign key and CHECK steps below do the same
                // after whatever ran before them.
                table.reset();
                table = open();
                // A primary key takes the bare prefix as its index name. A unique key asks the
                // table for a name, since there may be more than one.
                const std::u16string index = element->FPrimaryKey
                                                 ? std::u16string(qmSqlPrimaryKeyPrefix)
                                                 : table->UniqueKeyName(qmSqlUniqueKeyPrefix);
                // The key is built from the column's definition, so that a key that does not fit or
                // does not hold fails the statement instead of leaving the column without it.
                TqmSqlFieldProxy* field = table->FieldByName(column);
                if (!field) throw EqmInternalSQLException(u"Column %s not found in table", {column});
                // A column may have no locale descriptor, in which case its comparison flags are
                // 0.
                TqmLocaleDescriptor* locale = field->GetLocaleDesc();
                const TqmIndexFieldDef key(field->Index(), false, false, locale ? locale->Flags() : 0u,
                                           field->GetLocale(), nbTop);
                try
                {
                    table->AddIndex(index, idNull, element->FPrimaryKey, std::span(&key, 1), u"");
                }
                catch (const EqmSqlProxyException& e)
                {
                    // Only an exception with code 0 and "too wide" in its message gets the key
                    // size code. Any other is passed on unchanged. The test depends on the wording
                    // of the proxy's message, so the two must change together.
                    if (e.ErrorCode() != 0 || e.Message().find(u"too wide") == std::u16string::npos) throw;
                    throw EqmSqlException(int64_t(cKeySizeCode), e.Message());
                }
            }
            if (element->FForeignKey)
            {
                table.reset();
                table = open();
                // The constraint is filled in steps: names and actions, then this table's column,
                // then the index found in the other table, and last the referenced column names.
                // AddForeignKeyConstraint needs it complete.
                TConstraintPtr constraint(qmNew<TqmSqlForeignKeyConstraint>());
                constraint->Name = element->FForeignConstraintName.Get();
                constraint->UpdateAction = element->FUpdateAction;
                constraint->DeleteAction = element->FDeleteAction;
                constraint->TableName = element->FForeignKeyTable.Get();
                TqmSqlFieldProxy* field = table->FieldByName(column);
                if (!field) throw EqmInternalSQLException(u"Column %s not found in table", {column});
                constraint->AddColumn(field->Index(), element->FDataType);
                const std::u16string referenced =
                    element->FForeignKeyColumn ? element->FForeignKeyColumn->ColumnNameStr() : u"";
                TqmFastStringListIC referencedColumns, sourceColumns;
                if (!referenced.empty()) referencedColumns.Add(referenced);
                sourceColumns.Add(column);
                // When the column refers to its own table, the proxy already open is handed to the
                // lookup, as the table is held exclusively here.
                const bool self = SqlSameText(constraint->TableName, tableName);
                // The number after the list is the count of columns to find when none were named.
                // REFERENCES Customers passes an empty list and 1, while REFERENCES Customers (ID)
                // passes a list of one and 0. The lookup may fill the list, so the names are
                // copied from it afterwards.
                constraint->IndexName = database->IndexNameFromColumnList(
                    constraint->TableName, tableName, referencedColumns, referenced.empty() ? 1 : 0,
                    self ? table.get() : nullptr, constraint.get(), sourceColumns, FTableName.Location());
                // The master columns as the lookup found them: the primary key's when none were named.
                for (int32_t c = 0; c < referencedColumns.Count(); ++c)
                    constraint->AddForeignColumnName(referencedColumns.Strings(c));
                table->AddForeignKeyConstraint(constraint.get(), table.get());
            }
            if (element->FCheck)
            {
                table.reset();
                table = open();
                table->AddCheckConstraint(element->FConstraintNameCheck.Get(), checkText);
            }
        }
        catch (...)
        {
            // The failure may have struck with the table open, closed or half changed. The proxy
            // is released before the table is opened again to undo the column.
            table.reset();
            // Uses TableByName and not the open lambda, because open raises on a null table and
            // that would replace the error being handled.
            table.reset(database->TableByName(nullptr, u"", tableName, u"", somWriteExclusive, false, u""));
            // The column is looked up first, and the code of DeleteField is not raised, so the
            // statement still fails with its first error.
            if (table && table->FieldByName(column)) table->DeleteField(column);
            throw;
        }
        return 0;
    }

    case saAlter:
    {
        const std::u16string column = FCol ? FCol->ColumnNameStr() : u"";
        uint32_t code = 0;
        // The flags are tried in a fixed order: name, type, NOT NULL, then default. The first that
        // is set decides, so one statement makes one kind of change.
        if (FChangeName)
        {
            // References are looked for under RESTRICT alone. With another qualifier the column is
            // renamed without asking who uses it.
            if (AccessQualifier == aqRestrict)
                CheckColumnUse(database, *table, tableName, column, u"renamed");
            code = table->RenameField(column, FNewName.Get());
        }
        else if (FChangeType)
        {
            if (AccessQualifier == aqRestrict) CheckColumnUse(database, *table, tableName, column, u"recast");
            // Stays null unless a collation, a character set or a comparison flag was given.
            // CastField can thus tell a plain change of type from one that brings a locale.
            std::unique_ptr<TqmLocaleDescriptor, TFreeObject> locale;
            // A stored statement always carries flags; all of them off is the same as none.
            TqmSqlCompareFlags* f = FCompareFlags;
            const bool anyFlag = f && (f->FIgnoreKanaType || f->FIgnoreNonSpace || f->FIgnoreSymbols ||
                                       f->FIgnoreWidth || f->FUseStringSort);
            if (NewLocale() != 0 || NewCodePage() != 0 || anyFlag)
            {
                // A negative number stands for a name that could not be resolved. It passes the
                // test for nonzero above and must be refused here, before the casts to unsigned
                // would turn it into a large value.
                if (NewLocale() < 0)
                    throw EqmInternalSQLException(u"Invalid collation name:%s", {FCollationName.Get()});
                if (NewCodePage() < 0)
                    throw EqmInternalSQLException(u"Invalid character set:%s", {FCharacterSet.Get()});
                locale.reset(qmNew<TqmLocaleDescriptor>(nullptr));
                locale->SetLocale(uint32_t(NewLocale()));
                locale->SetOverrideStorageCodepage(uint16_t(NewCodePage()));
                if (TqmSqlCompareFlags* flags = FCompareFlags)
                {
                    locale->SetIgnoreKanaType(flags->FIgnoreKanaType);
                    locale->SetIgnoreNonSpace(flags->FIgnoreNonSpace);
                    locale->SetIgnoreSymbols(flags->FIgnoreSymbols);
                    locale->SetIgnoreWidth(flags->FIgnoreWidth);
                    locale->SetUseStringSort(flags->FUseStringSort);
                }
            }
            // The descriptor is lent as a raw pointer and freed by the unique_ptr when this branch
            // ends.
            code = table->CastField(column, FDataType, FDecimalPlaces, FSize, locale.get(), BestFit);
        }
        else if (FAddRequired)
            code = table->AlterRequiredConstraint(column, true);
        else if (FDropRequired)
            code = table->AlterRequiredConstraint(column, false);
        else if (FDropDefault || FDefaultType == dtNull)
            code = table->ClearDefaultValue(column);
        else if (FDefaultType == dtLiteral)
            code = table->SetDefaultValue(column,
                                          FDefaultValue ? FDefaultValue->GetValue(Context) : Variant::Null());
        else
            code = table->SetDefaultSpecial(column, FDefaultType == dtEmpty, FDefaultType == dtDate,
                                            FDefaultType == dtTime, FDefaultType == dtDateTime,
                                            FDefaultType == dtNewGuid, FDefaultType == dtCurrentUser);
        // One code arrives here from whichever branch ran. For defaults, DROP DEFAULT and DEFAULT
        // NULL both clear the value, and a literal is evaluated and stored. The remaining kinds go
        // to SetDefaultSpecial as six flags, of which at most one is true.
        RaiseCode(code);
        return 0;
    }

    case saDrop:
    {
        const std::u16string column = FCol ? FCol->ColumnNameStr() : u"";
        // With FCheckExists a missing column counts as already dropped. This comes before the
        // reference checks, so they run for existing columns only.
        if (!table->FieldByName(column))
        {
            if (FCheckExists) return 0;
            throw EqmInternalSQLException(u"Column \"%s\".\"%s\" not found", {table->Name(), column});
        }
        // Runs whatever the qualifier, unlike for a rename or a change of type: a column in use is
        // never dropped.
        CheckColumnUse(database, *table, tableName, column, u"dropped");
        const uint32_t code = table->DeleteField(column);
        // This code is raised with its own text before RaiseCode would raise it without one.
        if (code == cOneColumnCode)
            throw EqmSqlException(int64_t(code),
                                  u"The table descriptor requires a minimum of one column definition");
        RaiseCode(code);
        return 0;
    }

    case saSetColumnDescription:
        // A description that cannot be set fails the statement with its code.
        RaiseCode(table->SetColumnDescription(FCol ? FCol->ColumnNameStr() : u"", FColumnDescription.Get()));
        return 0;

    case saSetTableDescription:
        RaiseCode(table->SetDescription(FTableDescription.Get()));
        return 0;

    case saRenameTable:
    {
        // The server renames the table by name, so the exclusive hold taken above has to be given
        // up first.
        table.reset();
        // Stands outside the RESTRICT test because a trigger on the table blocks the rename under
        // any qualifier.
        CheckTriggerTarget(database, tableName);
        if (AccessQualifier == aqRestrict)
        {
            // The null column selects the lookups for the whole table.
            CheckCatalogue(database, tableName, nullptr, u"renamed");
            std::u16string referrer;
            if (database->AnyTableRefersTo(tableName, referrer))
                throw EqmInternalSQLException(
                    u"The table \"%s\" cannot be renamed. It is referred to from the table \"%s\"",
                    {tableName, referrer});
        }
        // A view of the new name would be hidden behind the table, as CREATE TABLE refuses.
        if (TqmSqlPSMDictionary* dictionary = database->PsmDictionary())
        {
            // The lock covers the view test alone and is released at the end of this block, before
            // the server starts the rename.
            TCatalogueLock lock(dictionary);
            if (dictionary->ViewExists(FNewName.Get()))
                throw EqmInternalSQLException(
                    u"Error %s: A table (view) named \"%s\" already exists in the target database",
                    {FNewName.Location(), FNewName.Get()});
        }
        TqmSqlAbstractDatabase* server = database->ServerDatabase();
        if (!server) throw EAssertionFailed(u"ALTER TABLE without a server database");
        // The server's code becomes the statement's result. It is returned and not raised, so
        // callers must look at it.
        return server->TableRename(tableName, FNewName.Get(), u"");
    }

    case saAddConstraint:
    {
        TqmSqlTableConstraint* constraint = FConstraintToAdd;
        if (!constraint) throw EqmInternalSQLException(u"Invalid ALTER TABLE statement");
        // A constraint is tried as a CHECK first, then as a primary or unique key. What is left is
        // a foreign key.
        if (constraint->FCheck)
        {
            const std::u16string text = constraint->FCheck->ToString();
            if (!constraint->FCheck->IsValidFilterStatement())
                throw EqmInternalSQLException(u"The check condition \"%s\" is invalid", {text});
            // The condition has been accepted by now, so an invalid CHECK leaves the table
            // untouched.
            table->AddCheckConstraint(constraint->FName.Get(), text);
            return 0;
        }
        if (constraint->FPrimaryKey || constraint->FUnique)
        {
            std::vector<TqmIndexFieldDef> columns;
            TqmFastStringListIC names;
            // Builds the key's field list and the list of names side by side, in the order the
            // statement gives the columns. The index uses the first list, EnsureRequired the
            // second. An unknown column raises before anything has changed.
            for (int32_t c = 0; c < constraint->ColCount(); ++c)
            {
                const std::u16string name = Trimmed(constraint->GetCol(c)->ColumnNameStr());
                TqmSqlFieldProxy* field = table->FieldByName(name);
                if (!field)
                    throw EqmInternalSQLException(
                        u"Column %s referenced in table constraint not found in table %s", {name, tableName});
                TqmLocaleDescriptor* locale = field->GetLocaleDesc();
                columns.emplace_back(field->Index(), false, false, locale ? locale->Flags() : 0u,
                                     field->GetLocale(), nbTop);
                names.Add(name);
            }
            const std::u16string index = constraint->FPrimaryKey ? std::u16string(qmSqlPrimaryKeyPrefix)
                                                                 : table->UniqueKeyName(qmSqlUniqueKeyPrefix);
            // Asked before AddIndex, so that a key the table already has is refused without a
            // restructure.
            table->CheckThatUniqueKeyDoesNotExist(columns);
            // A constraint without a name goes by the name of its index.
            const std::u16string name = constraint->FName.Get().empty() ? index : constraint->FName.Get();
            table->AddIndex(index, idNull, constraint->FPrimaryKey, columns, name);
            table.reset();
            // The columns of a primary key must also be NOT NULL. That is a second restructure, so
            // the table is opened again after the index was added.
            if (constraint->FPrimaryKey)
            {
                table.reset();
                table = open();
                try
                {
                    table->EnsureRequired(names);
                }
                catch (...)
                {
                    // If the columns cannot be made required, the new index is taken away again
                    // and the error is passed on, so no primary key over nullable columns stays
                    // behind.
                    table.reset();
                    table = open();
                    table->DeleteIndex(index);
                    throw;
                }
            }
            return 0;
        }
        // FOREIGN KEY
        TConstraintPtr foreign(qmNew<TqmSqlForeignKeyConstraint>());
        foreign->TableName = constraint->FForeignKeyTable.Get();
        foreign->Name = constraint->FName.Get();
        foreign->UpdateAction = constraint->FUpdateAction;
        foreign->DeleteAction = constraint->FDeleteAction;
        TqmFastStringListIC sourceColumns, referencedColumns;
        for (int32_t c = 0; c < constraint->ColCount(); ++c)
        {
            const std::u16string name = Trimmed(constraint->GetCol(c)->ColumnNameStr());
            TqmSqlFieldProxy* field = table->FieldByName(name);
            if (!field)
                throw EqmInternalSQLException(
                    u"Column %s referenced in table constraint not found in table %s", {name, tableName});
            // Columns are added in statement order, and sourceColumns grows in step with them, so
            // both lists describe the same key.
            foreign->AddColumn(field->Index(), field->GetRealType());
            sourceColumns.Add(name);
        }
        for (int32_t c = 0; c < constraint->ForeignColCount(); ++c)
            referencedColumns.Add(Trimmed(constraint->GetForeignCol(c)->ColumnNameStr()));
        const bool self = SqlSameText(foreign->TableName, tableName);
        // FOREIGN KEY (A, B) REFERENCES T names no referenced columns, so an empty list and the
        // count 2 are passed. With named columns the count is 0 and the list decides.
        foreign->IndexName = database->IndexNameFromColumnList(
            foreign->TableName, tableName, referencedColumns,
            referencedColumns.Count() > 0 ? 0 : constraint->ColCount(), self ? table.get() : nullptr,
            foreign.get(), sourceColumns, FTableName.Location());
        // Must follow the lookup, which may have put the primary key's columns into a list that
        // was empty before.
        for (int32_t c = 0; c < referencedColumns.Count(); ++c)
            foreign->AddForeignColumnName(referencedColumns.Strings(c));
        table->AddForeignKeyConstraint(foreign.get(), table.get());
        return 0;
    }

    case saDropConstraint:
    {
        const std::u16string name = FConstraintToDrop.Get();
        if (name.empty()) throw EqmInternalSQLException(u"Name of constraint to drop cannot be blank");
        // A name is tried as a CHECK constraint first, then as an index. When a CHECK is found
        // under it, no index is looked at.
        if (table->DropCheckConstraintByName(name)) return 0;
        // The name may be that of the index itself or the constraint name stored with it. The
        // second case is translated into the index name, which the rest of this case works with.
        const std::u16string index =
            table->IndexExists(name) ? name : table->IndexNameByProperty(name, FCheckExists);
        // No index goes by that name, and the statement ends as a success with nothing dropped.
        if (index.empty()) return 0;
        // Refuses to drop an index while another table refers to it. Used for keys and plain
        // indexes. The index of a foreign key takes the path of its own below, which removes the
        // reference itself.
        auto refuseReferenced = [&]
        {
            std::u16string referrer;
            if (table->IndexHasReferences(index, referrer))
                throw EqmInternalSQLException(
                    u"Index \"%s\".\"%s\" cannot be dropped. It is being referenced from table \"%s\"",
                    {tableName, index, referrer});
        };
        if (IndexIs(index, qmSqlUniqueKeyPrefix) || IndexIs(index, qmSqlPrimaryKeyPrefix))
        {
            refuseReferenced();
            // With FCheckExists a missing index is passed over. Without it DeleteIndex is called
            // in any case and has to deal with the missing index.
            if (table->IndexExists(index) || !FCheckExists) table->DeleteIndex(index);
            return 0;
        }
        if (IndexIs(index, qmSqlDetailIndexPrefix))
        {
            // The master's name follows the first "$" after the prefix's number.
            const size_t start =
                index.find(qmSqlDetailIndexPrefix) + std::u16string_view(qmSqlDetailIndexPrefix).size();
            // If P is the prefix, P7$Customers gives the master Customers. Only the first "$"
            // separates, so P7$A$B gives A$B. A name without "$" gives an empty master.
            const size_t dollar = index.find(u'$', start);
            const std::u16string master = dollar == std::u16string::npos ? u"" : index.substr(dollar + 1);
            // The name is the master's when the key was made: a master renamed since (or this table
            // itself, renamed) is not found under it.
            const bool self = SqlSameText(master, tableName);
            // Three cases follow from these two flags: the table refers to itself, the master is
            // gone from its old name, or the master is another table that can be opened.
            const bool renamed = !self && !database->TableExists(master, u"");
            TTablePtr other;
            if (!self && !renamed)
            {
                // The master is opened exclusively before the first removal. If it cannot be
                // opened, the statement fails with both tables as they were.
                other.reset(database->TableByName(nullptr, u"", master, u"", somWriteExclusive, false, u""));
                if (!other) RaiseCannotOpenTable(master, u"");
            }
            // This table's own side names a renamed master by its old name, or itself when it refers to
            // itself.
            const bool removed = table->RemoveConstraint(master, u"", index);
            table.reset();
            table = open();
            // Nothing was stored under the old master name, so the removal is tried once more with
            // this table's present name, for a table that refers to itself and was renamed.
            if (renamed && !removed)
            {
                table->RemoveConstraint(tableName, u"", index);
                table.reset();
                table = open();
            }
            // The index goes after the constraint that rests on it, on the table as reopened since
            // the removal.
            if (table->IndexExists(index) || !FCheckExists) table->DeleteIndex(index);
            // With no other table open, the master's side is removed from this table, opened
            // afresh because deleting the index changed it.
            if (self || renamed)
            {
                table.reset();
                table = open();
                table->RemoveConstraint(tableName, index, u"");
            }
            else
            {
                // The master is sure to be open here, since it was opened exactly when neither
                // self nor renamed held.
                other->RemoveConstraint(tableName, index, u"");
            }
            // What a renamed master keeps for the index goes with it, or at the folder's next use.
            if (renamed)
            {
                // The constraint and its index are already gone from this table, so a repair that
                // fails does not fail the statement.
                try
                {
                    database->RepairHalfReferences();
                }
                catch (const Exception&)
                {
                }
            }
            return 0;
        }
        // An index with none of the three prefixes is dropped like a key, after the test for
        // references.
        if (table->IndexExists(index))
        {
            refuseReferenced();
            table->DeleteIndex(index);
        }
        else if (!FCheckExists)
            throw EqmInternalSQLException(u"Invalid DROP CONSTRAINT statement");
        return 0;
    }
    }
    // Reached when FAlteration matches none of the cases. The table was opened and is released
    // unchanged.
    return 0;
}

} // namespace qm
