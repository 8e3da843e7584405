// Running CREATE TABLE and DROP TABLE: the statement's parts become the lists the database proxy builds
// or removes the table from.

#include "dictionary/qmsdLocaleDescriptor.h"
#include "sql/qmsqlBaseNodeList.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpLiterals.h"
#include "sql/qmsqlDataDefTables.h"
#include "sql/qmsqlFunctionOrganizer.h"
#include "sql/qmsqlProxiesConstraints.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlProxiesPSMDictionary.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlTableExpSelect.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace qm
{

namespace
{

// Deleter for objects that come from qmNew or are handed out by the database proxy: they go back
// through qmFree, the counterpart of qmNew, and not through a plain delete.
struct TFreeObject
{
    void operator()(TqmObject* aObject) const { qmFree(aObject); }
};
using TTablePtr = std::unique_ptr<TqmSqlTableProxy, TFreeObject>;
using TFieldListPtr = std::unique_ptr<TqmSqlFieldDefList, TFreeObject>;
using TConstraintPtr = std::unique_ptr<TqmSqlForeignKeyConstraint, TFreeObject>;

// Marks an index that belongs to a foreign key of the table. DROP TABLE searches index names for
// this text and takes the master table's name from what follows it.
constexpr std::u16string_view cDetailIndexPrefix = u"$SQL$FOREIGNKEY$DETAIL$INDEX#";

// The routine catalogue's lock for one scope; nothing without a catalogue.
class TCatalogueLock
{
  public:
    // A null dictionary is accepted, and the destructor tests the same pointer, so Lock and Unlock
    // stay paired.
    explicit TCatalogueLock(TqmSqlPSMDictionary* aDictionary) : fDictionary(aDictionary)
    {
        if (fDictionary) fDictionary->Lock();
    }
    // Runs on a throw as well, so an error raised inside the scope does not leave the catalogue
    // locked.
    ~TCatalogueLock()
    {
        if (fDictionary) fDictionary->Unlock();
    }
    // A copy would unlock the same dictionary a second time.
    TCatalogueLock(const TCatalogueLock&) = delete;
    TCatalogueLock& operator=(const TCatalogueLock&) = delete;

  private:
    TqmSqlPSMDictionary* fDictionary;
};

// Maps the exact sizes 4, 8, 16, 32 and 64 to their codes. Anything between them, such as 12, is
// refused and not rounded.
TqmBlockSize BlockSizeCode(int32_t aKilobytes)
{
    switch (aKilobytes)
    {
    case 4:
        return qmbs4k;
    case 8:
        return qmbs8k;
    case 16:
        return qmbs16k;
    case 32:
        return qmbs32k;
    case 64:
        return qmbs64k;
    default:
        throw EqmInternalSQLException(u"Invalid block size specified for CREATE TABLE");
    }
}

// Strips spaces at both ends, but no tabs or other white space; a text of spaces alone becomes
// empty. For "  ab " the first kept character is at 2 and the last at 3, so the length is 3 - 2 +
// 1 = 2.
std::u16string Trimmed(const std::u16string& aText)
{
    size_t first = aText.find_first_not_of(u' ');
    if (first == std::u16string::npos) return {};
    return aText.substr(first, aText.find_last_not_of(u' ') - first + 1);
}

// Makes the column list for an error text: the key {0, 2} over the fields A, B, C gives "A, C".
// The positions must be valid indexes into aFields.
std::u16string ColumnNames(const TqmSqlFieldDefList& aFields, const std::vector<int32_t>& aKey)
{
    std::u16string names;
    for (int32_t position : aKey)
        names += (names.empty() ? u"" : u", ") + aFields.GetField(position)->fdName;
    return names;
}

void AddCheck(std::unique_ptr<TqmFastStringListIC>& aChecks, const std::u16string& aName,
              TqmSqlCondExp* aCheck)
{
    // The text is made before the test because the error quotes it, and it is also what gets
    // stored for the table.
    std::u16string text = aCheck->ToString();
    if (!aCheck->IsValidFilterStatement())
        throw EqmInternalSQLException(u"The check condition \"%s\" is invalid", {text});
    // The list comes into being with the first check, so a table without checks hands CreateTable
    // a null pointer.
    if (!aChecks) aChecks = std::make_unique<TqmFastStringListIC>();
    // Name and condition share one string with "@" between them; a check without a name gives an
    // entry that begins with "@".
    aChecks->Add(aName + u"@" + text);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// TqmSqlCREATETABLE

void TqmSqlCREATETABLE::Bind(bool Prebinding, TqmSqlContext* Context)
{
    // The form with column definitions has no sub-query and nothing to bind here, so Bound stays
    // as it was.
    if (Bound || !FSubQuery) return;
    try
    {
        FSubQuery->Bind(Prebinding, Context);
        // Set after the sub-query's bind has succeeded; after a swallowed failure it is still
        // false and the next call tries again.
        Bound = true;
    }
    catch (const Exception& e)
    {
        FSubQuery->Unbind();
        // An ambiguous column goes on to the caller; other failures end here with the sub-query
        // unbound. The choice rests on the wording of the message, case included, so a change to
        // that text changes what is reported.
        if (e.Message().find(u"Ambiguous") != std::u16string::npos) throw;
    }
}

void TqmSqlCREATETABLE::Unbind()
{
    if (FSubQuery) FSubQuery->Unbind();
}

// Creates the table in one of two ways. With a sub-query, the query's result table is cloned under
// the new name. Otherwise columns, keys, checks and foreign keys are first gathered into lists,
// with errors thrown before anything is created, and one CreateTable call builds the table.
// Foreign keys to the new table itself follow as ALTER TABLE statements. Success returns 0 and
// problems found here are thrown.
uint32_t TqmSqlCREATETABLE::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    CheckSqlProcessingAllowed(u"CREATE TABLE");
    Bind(false, Context);
    CheckDDLAllowed();
    // The target may be in another database than the one the statement runs in: the schema name in
    // front of the table name decides.
    TqmSqlDatabaseProxy* database = Database()->GetDatabase(SchemaDatabaseName(FDatabaseName));
    const std::u16string tableName = FTableName.Get();
    // A view may not share its name with a new table. The catalogue is locked for this test alone
    // and is free again before the table is built.
    if (TqmSqlPSMDictionary* dictionary = database->PsmDictionary())
    {
        TCatalogueLock lock(dictionary);
        if (dictionary->ViewExists(tableName))
            throw EqmInternalSQLException(
                u"Error %s: A table (view) named \"%s\" already exists in the target database",
                {TableNameLocation(), tableName});
    }

    if (FSubQuery)
    {
        // Tested before the query runs, so that a name already taken does not cost a full
        // evaluation.
        if (database->TableExists(tableName, u""))
            throw EqmInternalSQLException(
                u"Error %s: A table named \"%s\" already exists in the target database",
                {TableNameLocation(), tableName});
        // The query reads from the statement's own database, even when the new table goes to
        // another one.
        FSubQuery->SetDatabase(Database());
        // Each way out must call snEndUse once: the catch block does it for a failure, the line
        // after the block for success.
        FSubQuery->snBeginUse();
        try
        {
            // The sub-query keeps its result table.
            TqmSqlTableProxy* result = FSubQuery->GetResultTable(Context, !FEmptySubQuery);
            // Stays null when the statement names no columns, and CloneTable then gets no
            // replacement names.
            std::unique_ptr<TqmFastStringListIC> names;
            if (FSubQueryColumnList)
            {
                names = std::make_unique<TqmFastStringListIC>();
                for (int32_t i = 0; i < FSubQueryColumnList->Count(); ++i)
                    if (auto* column = dynamic_cast<TqmSqlInsertItem*>(FSubQueryColumnList->GetItem(i)))
                        names->Add(column->ColumnNameStr());
            }
            // FEmptySubQuery reaches the clone in the same negated form as it reached
            // GetResultTable, so the two calls agree on whether rows are wanted.
            result->CloneTable(SchemaDatabaseName(FDatabaseName), tableName, !FEmptySubQuery, names.get(),
                               true);
        }
        catch (...)
        {
            FSubQuery->snEndUse();
            throw;
        }
        FSubQuery->snEndUse();
        return 0;
    }

    // Converted before the definitions are looked at, so a wrong block size is reported first. The
    // sub-query form has returned by now and does not use it.
    const TqmBlockSize blockSize = BlockSizeCode(FBlockSize);
    // Counts keys written at a column and keys written as table constraints together: A INTEGER
    // PRIMARY KEY along with PRIMARY KEY (B) gives 1 + 1 = 2 and is refused. A CHECK constraint
    // does not count, whatever its other flags.
    int32_t primaryKeys = 0;
    for (int32_t i = 0; i < ElementCount(); ++i)
        primaryKeys += GetElement(i)->FPrimaryKey ? 1 : 0;
    for (int32_t i = 0; i < ConstraintCount(); ++i)
        primaryKeys += GetConstraint(i)->FPrimaryKey && !GetConstraint(i)->FCheck ? 1 : 0;
    if (primaryKeys > 1)
        throw EqmInternalSQLException(u"Only one primary key definition may exist per table");

    // Column definitions.
    TFieldListPtr fields(qmNew<TqmSqlFieldDefList>());
    for (int32_t i = 0; i < ElementCount(); ++i)
    {
        TqmSqlTableElement* element = GetElement(i);
        // The try block is set around one column, so that a failure can be reported with that
        // column's place in the statement.
        try
        {
            // Stays null for a column without locale, code page or compare flags of its own, and
            // AddField then gets a null pointer. The descriptor is freed at the end of this turn
            // of the loop.
            std::unique_ptr<TqmLocaleDescriptor, TFreeObject> locale;
            if (element->Locale() != 0 || element->Codepage() != 0 || element->FCompareFlags)
            {
                locale.reset(qmNew<TqmLocaleDescriptor>(nullptr));
                locale->SetLocale(element->Locale());
                // The cast keeps the low 16 bits of the code page number.
                locale->SetOverrideStorageCodepage(uint16_t(element->Codepage()));
                if (TqmSqlCompareFlags* flags = element->FCompareFlags)
                {
                    locale->SetIgnoreKanaType(flags->FIgnoreKanaType);
                    locale->SetIgnoreNonSpace(flags->FIgnoreNonSpace);
                    locale->SetIgnoreSymbols(flags->FIgnoreSymbols);
                    locale->SetIgnoreWidth(flags->FIgnoreWidth);
                    locale->SetUseStringSort(flags->FUseStringSort);
                }
            }
            // The default expression is evaluated once, here; the field list receives its value,
            // not the expression. A column without a default gets NULL together with its
            // FDefaultType.
            Variant defaultValue =
                element->FDefaultValue ? element->FDefaultValue->GetValue(Context) : Variant::Null();
            fields->AddField(element->FCol->ColumnNameStr(), element->FDescription.Get(), element->FDataType,
                             element->Units(), element->FDecimalPlaces, element->FIncStart, element->FIncStep,
                             element->FRequired, element->FDefaultType, defaultValue, false, locale.get(),
                             false, nullptr);
        }
        catch (const Exception& e)
        {
            std::u16string location =
                element->FCol ? TokenRecordLocation(element->FCol->ColumnName()) : std::u16string();
            // Without a known place the original exception goes on unchanged, with its own class.
            // With one, the caller receives an EqmBaseException made from the message and the
            // place, so a handler for the original class does not see it.
            if (location.empty()) throw;
            throw EqmBaseException(e.Message() + location);
        }
    }

    // LIKE sources; then every column definition's place in the finished list.
    TCloneSources sources;
    // Puts the columns taken over by LIKE into the same list. From here on a column's number in
    // the statement and its position in the list may differ.
    InsertCloneColumns(*fields, sources);
    // Finds a column in the finished list by name, whether the statement defines it or LIKE
    // brought it in; -1 when there is none.
    auto listPosition = [&](const std::u16string& aName)
    {
        for (int32_t k = 0; k < fields->Count(); ++k)
            if (SqlSameText(fields->GetField(k)->fdName, aName)) return k;
        return -1;
    };
    // Translates a column's number in the statement to its position in the list. If LIKE puts two
    // columns between A and B, place becomes {0, 3}. Without LIKE the two numbers are equal and no
    // search is made. Code below must pass statement numbers through this table before it uses
    // them on the list.
    std::vector<int32_t> place(static_cast<size_t>(ElementCount()));
    for (int32_t i = 0; i < ElementCount(); ++i)
        place[size_t(i)] = CloneNames.Count() == 0 ? i : listPosition(GetElement(i)->FCol->ColumnNameStr());

    // Keys and CHECK constraints.
    std::vector<int32_t> indexes;
    TqmFastStringListIC constraintNames;
    std::unique_ptr<TqmFastStringListIC> checks;
    // The column positions of the keys seen so far, kept to find a table constraint that repeats
    // one of them.
    std::vector<std::vector<int32_t>> keys;
    for (int32_t i = 0; i < ElementCount(); ++i)
    {
        TqmSqlTableElement* element = GetElement(i);
        // A column marked both PRIMARY KEY and UNIQUE gets one index, as the primary key and under
        // the primary key's name.
        if (element->FPrimaryKey || element->FUniqueKey)
        {
            // The name's number is the list's count before the name is added, so this insert has
            // to stay in front of the Add below.
            indexes.insert(indexes.end(), {2, element->FPrimaryKey ? 1 : 0, constraintNames.Count(),
                                           place[size_t(i)], 0, -1});
            constraintNames.Add(element->FPrimaryKey ? element->FConstraintNamePrimary.Get()
                                                     : element->FConstraintNameUnique.Get());
            keys.push_back({place[size_t(i)]});
        }
        if (element->FCheck) AddCheck(checks, element->FConstraintNameCheck.Get(), element->FCheck);
    }
    for (int32_t i = 0; i < ConstraintCount(); ++i)
    {
        TqmSqlTableConstraint* constraint = GetConstraint(i);
        // CHECK constraints and foreign keys are left for the second pass over the constraints
        // further down.
        if (constraint->FCheck || !(constraint->FPrimaryKey || constraint->FUnique)) continue;
        // Only the head of the key is written here. The column pairs follow in the loop and the -1
        // after it, so nothing else may be appended to the list in between.
        indexes.insert(indexes.end(), {2, constraint->FPrimaryKey ? 1 : 0, constraintNames.Count()});
        constraintNames.Add(constraint->FName.Get());
        std::vector<int32_t> key;
        for (int32_t c = 0; c < constraint->ColCount(); ++c)
        {
            std::u16string name = Trimmed(constraint->GetCol(c)->ColumnNameStr());
            // Compares with the columns already taken, with spaces trimmed, so that UNIQUE (A, A)
            // is refused before a key is built from it.
            for (int32_t d = 0; d < c; ++d)
                if (SqlSameText(Trimmed(constraint->GetCol(d)->ColumnNameStr()), name))
                    throw EqmInternalSQLException(
                        u"Compound constraints may refer to the same column only once");
            // The statement's own columns first, then those LIKE brought in.
            const int32_t element = ColumnIndex(name);
            // ColumnIndex counts the statement's own columns and needs the translation through
            // place; listPosition already answers with a position in the finished list.
            const int32_t position = element >= 0 ? place[size_t(element)] : listPosition(name);
            if (position < 0) throw EqmInternalSQLException(u"Unknown constraint column:\"%s\"", {name});
            indexes.insert(indexes.end(), {position, 0});
            // Columns of a primary key constraint become required in the list that CreateTable
            // gets. The statement's own definition is marked too, and that mark stays on the node
            // after this execution; a LIKE column has no such node.
            if (constraint->FPrimaryKey)
            {
                fields->SetRequired(fields->GetField(position)->fdName);
                if (element >= 0) GetElement(element)->FRequired = true;
            }
            key.push_back(position);
        }
        indexes.push_back(-1);
        // The order of the columns counts: {0, 1} after {0, 1} is refused, while {1, 0} is
        // accepted as a different key.
        for (const std::vector<int32_t>& earlier : keys)
            if (earlier == key)
                throw EqmInternalSQLException(u"Multiple unique constraints defined for columns %s",
                                              {ColumnNames(*fields, key)});
        // Stored after the comparison, or the key would be found equal to itself.
        keys.push_back(std::move(key));
    }

    // Foreign keys; those to the table itself are added once it exists.
    std::vector<std::unique_ptr<TqmSqlForeignKeyConstraint, TFreeObject>> foreignKeys;
    // Prepared ALTER TABLE statements, one per self-reference, run after CreateTable. They are
    // nodes of their own and are freed with this list.
    std::vector<std::unique_ptr<TqmSqlALTERTABLE, void (*)(TqmSqlALTERTABLE*)>> selfReferences;
    // Builds the tree that ALTER TABLE ... ADD CONSTRAINT FOREIGN KEY would have, with this table
    // as both the altered and the referenced one. The database is set later, just before it runs.
    auto deferSelfReference = [&](const std::u16string& aName, TqmSqlReferenceAction aUpdate,
                                  TqmSqlReferenceAction aDelete, const std::vector<std::u16string>& aColumns,
                                  const std::vector<std::u16string>& aForeignColumns)
    {
        auto* alter = qmNew<TqmSqlALTERTABLE>(nullptr);
        // The list takes ownership at once, so a throw while the tree is still being filled does
        // not leak the node.
        selfReferences.emplace_back(alter, [](TqmSqlALTERTABLE* aNode) { qmFree(aNode); });
        alter->FTableName.Set(tableName);
        alter->FDatabaseName.Set(SchemaDatabaseName(FDatabaseName));
        alter->FAlteration = saAddConstraint;
        // The constraint is made as a child of the ALTER node, and its columns below as children
        // of the constraint.
        auto* constraint = qmNew<TqmSqlTableConstraint>(alter);
        alter->FConstraintToAdd = constraint;
        constraint->FName.Set(aName);
        constraint->FUpdateAction = aUpdate;
        constraint->FDeleteAction = aDelete;
        constraint->FForeignKeyTable.Set(tableName);
        // Names and not positions are stored, because the ALTER statement looks the columns up in
        // the finished table by itself.
        for (const std::u16string& column : aColumns)
        {
            auto* node = qmNew<TqmSqlColumn>(constraint);
            node->SetColumnNameStr(column);
            constraint->AddColumn(node);
        }
        for (const std::u16string& column : aForeignColumns)
        {
            auto* node = qmNew<TqmSqlColumn>(constraint);
            node->SetColumnNameStr(column);
            constraint->AddForeignColumn(node);
        }
    };
    for (int32_t i = 0; i < ElementCount(); ++i)
    {
        TqmSqlTableElement* element = GetElement(i);
        if (!element->FForeignKey) continue;
        std::u16string column = element->FCol->ColumnNameStr();
        // Empty when the column's REFERENCES clause names a table alone.
        std::u16string referenced =
            element->FForeignKeyColumn ? element->FForeignKeyColumn->ColumnNameStr() : u"";
        // The table does not exist yet, so the index lookup that other foreign keys need cannot be
        // made for it now.
        if (SqlSameText(element->FForeignKeyTable.Get(), tableName))
        {
            deferSelfReference(element->FForeignConstraintName.Get(), element->FUpdateAction,
                               element->FDeleteAction, {column},
                               referenced.empty() ? std::vector<std::u16string>() : std::vector{referenced});
            continue;
        }
        TConstraintPtr constraint(qmNew<TqmSqlForeignKeyConstraint>());
        constraint->Name = element->FForeignConstraintName.Get();
        constraint->UpdateAction = element->FUpdateAction;
        constraint->DeleteAction = element->FDeleteAction;
        constraint->TableName = element->FForeignKeyTable.Get();
        // The foreign key is recorded by the position in the finished list, hence place and not i.
        constraint->AddColumn(place[size_t(i)], element->FDataType);
        // Goes into the lookup with the column that was named, if one was, and is read again
        // afterwards.
        TqmFastStringListIC referencedColumns;
        if (!referenced.empty()) referencedColumns.Add(referenced);
        TqmFastStringListIC sourceColumns;
        sourceColumns.Add(column);
        // The number after the referenced columns is 0 when they are named; otherwise it says how
        // many the lookup has to supply, here one for the single source column.
        constraint->IndexName = database->IndexNameFromColumnList(
            constraint->TableName, tableName, referencedColumns, referenced.empty() ? 1 : 0, nullptr,
            constraint.get(), sourceColumns, TableNameLocation());
        // The master columns as the lookup found them: the primary key's when none were named.
        for (int32_t c = 0; c < referencedColumns.Count(); ++c)
            constraint->AddForeignColumnName(referencedColumns.Strings(c));
        // Moved into the list once it is complete; if the lookup throws, the local pointer frees
        // it.
        foreignKeys.push_back(std::move(constraint));
    }
    for (int32_t i = 0; i < ConstraintCount(); ++i)
    {
        TqmSqlTableConstraint* table = GetConstraint(i);
        if (table->FCheck)
        {
            // Checks written at columns were added earlier, so they stand in front of the table's
            // checks in the list.
            AddCheck(checks, table->FName.Get(), table->FCheck);
            continue;
        }
        // Primary and unique keys were turned into indexes above; what is left after this line is
        // a foreign key.
        if (table->FPrimaryKey || table->FUnique) continue;
        std::vector<std::u16string> columns, foreignColumns;
        for (int32_t c = 0; c < table->ColCount(); ++c)
            columns.push_back(Trimmed(table->GetCol(c)->ColumnNameStr()));
        for (int32_t c = 0; c < table->ForeignColCount(); ++c)
            foreignColumns.push_back(Trimmed(table->GetForeignCol(c)->ColumnNameStr()));
        if (SqlSameText(table->FForeignKeyTable.Get(), tableName))
        {
            // Without referenced columns the key refers to the primary key.
            deferSelfReference(table->FName.Get(), table->FUpdateAction, table->FDeleteAction, columns,
                               foreignColumns);
            continue;
        }
        TConstraintPtr constraint(qmNew<TqmSqlForeignKeyConstraint>());
        constraint->Name = table->FName.Get();
        constraint->UpdateAction = table->FUpdateAction;
        constraint->DeleteAction = table->FDeleteAction;
        constraint->TableName = table->FForeignKeyTable.Get();
        TqmFastStringListIC sourceColumns;
        for (const std::u16string& column : columns)
        {
            // AddColumn needs the data type, which is taken from the column's definition in the
            // statement. A LIKE column has no definition there, so it gets its own message,
            // different from that for an unknown name.
            int32_t element = ColumnIndex(column);
            // Only the statement's own column definitions can carry a foreign key here.
            if (element < 0)
                throw EqmInternalSQLException(listPosition(column) >= 0
                                                  ? u"The FOREIGN KEY column \"%s\" must be defined in the "
                                                    u"statement, not taken over by LIKE"
                                                  : u"Unknown constraint column:\"%s\"",
                                              {column});
            constraint->AddColumn(place[size_t(element)], GetElement(element)->FDataType);
            sourceColumns.Add(column);
        }
        TqmFastStringListIC referencedColumns;
        for (const std::u16string& column : foreignColumns)
            referencedColumns.Add(column);
        // As with a column's foreign key, but for several columns: FOREIGN KEY (A, B) REFERENCES M
        // passes 2, and REFERENCES M (X, Y) passes 0.
        constraint->IndexName =
            database->IndexNameFromColumnList(constraint->TableName, tableName, referencedColumns,
                                              foreignColumns.empty() ? int32_t(columns.size()) : 0, nullptr,
                                              constraint.get(), sourceColumns, TableNameLocation());
        for (int32_t c = 0; c < referencedColumns.Count(); ++c)
            constraint->AddForeignColumnName(referencedColumns.Strings(c));
        foreignKeys.push_back(std::move(constraint));
    }

    // Plain pointers for the call below; foreignKeys remains the owner and has to outlive the
    // call.
    std::vector<TqmSqlForeignKeyConstraint*> foreignKeyList;
    for (auto& constraint : foreignKeys)
        foreignKeyList.push_back(constraint.get());
    // May be null when the table has no compare flags of its own; the five flags are then passed
    // as false.
    TqmSqlCompareFlags* flags = FDefaultCompareFlags;
    // First change to the database in this form of the statement. The numbers in indexes refer to
    // the order of fields and of constraintNames, so the three must be passed as they were built
    // together.
    database->CreateTable(
        database, tableName, fields.get(), indexes, blockSize, FInitialSize, FGrowSize,
        FTableDescription.Get(), FStorageEngine.Get(), FEncryptionEngine.Get(), FEncryptionKey.Get(),
        foreignKeyList, DefaultLocale(), uint32_t(DefaultCodepage()), FEncryptionKey.Get(), checks.get(),
        &constraintNames, tsPersistent, flags && flags->FIgnoreSymbols, flags && flags->FIgnoreNonSpace,
        flags && flags->FIgnoreWidth, flags && flags->FIgnoreKanaType, flags && flags->FUseStringSort);

    // A self-reference that cannot be added takes the new table with it: all or nothing.
    try
    {
        for (auto& alter : selfReferences)
        {
            // The same database as this statement's: the ALTER node carries the same schema name,
            // so it finds the same target.
            alter->SetDatabase(Database());
            bool live = false;
            TqmAbstractCursor* cursor = nullptr;
            int32_t read = 0, affected = 0;
            alter->Execute(Context, live, cursor, read, affected);
        }
    }
    catch (...)
    {
        database->DeleteTableEx(tableName);
        throw;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlDROPTABLE

uint32_t TqmSqlDROPTABLE::Execute(TqmSqlContext*, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    // Refuses while something still refers to the table, then takes exclusive holds on the table
    // and on the masters its foreign keys point to, deletes the table, and last removes what the
    // masters and the catalogue keep about it.
    CheckSqlProcessingAllowed(u"DROP TABLE");
    CheckDDLAllowed();
    const std::u16string databaseName = SchemaDatabaseName(FDatabaseName);
    TqmSqlDatabaseProxy* database = Database()->GetDatabase(databaseName);
    const std::u16string tableName = FTableName.Get();
    // With FCheckExists a missing table is a success with nothing done, and the reference checks
    // below are not reached.
    if (FCheckExists && !database->TableExists(tableName, u"")) return 0;

    // A name that begins with # skips the search for references. An empty name goes through it
    // like an ordinary one.
    if (tableName.empty() || tableName[0] != u'#')
    {
        if (TqmSqlPSMDictionary* dictionary = database->PsmDictionary())
        {
            // Triggers, functions, procedures and views are asked in this order and the first one
            // found is named in the error. The lock ends with this block, before the table is
            // opened.
            TCatalogueLock lock(dictionary);
            std::u16string name;
            if (dictionary->AnyTriggerRefersTo(tableName, name))
                throw EqmInternalSQLException(
                    u"The table \"%s\" cannot be dropped. It is referred to from the trigger \"%s\"",
                    {tableName, name});
            if (dictionary->AnyFunctionRefersTo(tableName, name))
                throw EqmInternalSQLException(u"The table \"%s\" cannot be dropped. It is referred to from "
                                              u"the user-defined function \"%s\"",
                                              {tableName, name});
            if (dictionary->AnyProcedureRefersTo(tableName, name))
                throw EqmInternalSQLException(
                    u"The table \"%s\" cannot be dropped. It is referred to from the stored procedure \"%s\"",
                    {tableName, name});
            if (dictionary->AnyViewRefersTo(tableName, name))
                throw EqmInternalSQLException(
                    u"The table \"%s\" cannot be dropped. It is referred to from the view \"%s\"",
                    {tableName, name});
        }
        // References from other tables are asked of the database itself, so this test is made
        // without a routine catalogue too.
        std::u16string referrer;
        if (database->AnyTableRefersTo(tableName, referrer))
            throw EqmInternalSQLException(
                u"The table \"%s\" cannot be dropped. It is referred to from the table \"%s\"",
                {tableName, referrer});
    }

    // Only chooses the error text: the database is named when it is not the statement's own.
    const bool sameDatabase = database == Database();
    // The exclusive hold fails while the table is in use elsewhere. It also keeps others away
    // while the index names are read.
    TTablePtr table(database->TableByName(nullptr, u"", tableName, u"", somWriteExclusive, false, u""));
    if (!table)
    {
        // A null table has two possible reasons, and this test tells a table in use from one that
        // does not exist.
        bool exists = database->TableExists(tableName, u"");
        if (sameDatabase)
            throw EqmInternalSQLException(
                exists ? u"Can't DROP table. Unable to open table for exclusive use:\"%s\" %s"
                       : u"Can't DROP table. No such table:\"%s\" %s",
                {tableName, LocationStr()});
        throw EqmInternalSQLException(
            exists ? u"Can't DROP table. Unable to open table for exclusive use:\"%s\".\"%s\" %s"
                   : u"Can't DROP table. No such table:\"%s\".\"%s\" %s",
            {databaseName, tableName, LocationStr()});
    }

    // The detail indexes name the masters whose entries point at this table. The table goes first: a
    // delete that fails then leaves the table, its references, its masters' entries and its triggers as
    // they were, and masters' entries or triggers a cut leaves behind go at the folder's next use.
    // Each master once, with every detail index that names it: a second exclusive hold of a master that
    // two foreign keys of this table refer to would fail.
    std::vector<std::pair<std::u16string, std::vector<std::u16string>>> masters;
    bool renamedMaster = false;
    const int32_t indexCount = table->GetIndexCount();
    for (int32_t i = 0; i < indexCount; ++i)
    {
        std::u16string indexName = table->IndexName(i);
        size_t at = indexName.find(cDetailIndexPrefix);
        if (at == std::u16string::npos) continue;
        // The master's name is what follows the first $ after the prefix. A rest of "3$ORDERS"
        // gives ORDERS, and "3$A$B" gives A$B because later $ signs belong to the name. Without a
        // $ the name is empty.
        size_t start = at + cDetailIndexPrefix.size();
        size_t dollar = indexName.find(u'$', start);
        std::u16string master =
            dollar == std::u16string::npos ? std::u16string() : indexName.substr(dollar + 1);
        // A self-reference needs no clean-up, for its entries go with the table, and the table is
        // already held exclusively here.
        if (SqlSameText(master, tableName)) continue;
        // The name is the master's when the key was made: a master renamed since (or this table itself,
        // renamed) is not found under it, and what the master keeps for this table is mended below.
        if (!database->TableExists(master, u""))
        {
            renamedMaster = true;
            continue;
        }
        // Two foreign keys to ORDERS end up as one entry for ORDERS with two index names.
        auto known = std::find_if(masters.begin(), masters.end(),
                                  [&](const auto& aMaster) { return SqlSameText(aMaster.first, master); });
        if (known == masters.end())
            masters.push_back({master, {indexName}});
        else
            known->second.push_back(indexName);
    }
    // Every master is held until its entries are gone, so that none is in use elsewhere when it changes.
    std::vector<TTablePtr> held;
    // A master that cannot be held throws here, while the table still exists; the holds already
    // taken are released on the way out.
    for (const auto& [master, indexNames] : masters)
    {
        held.emplace_back(database->TableByName(nullptr, u"", master, u"", somWriteExclusive, false, u""));
        if (!held.back()) RaiseCannotOpenTable(master, u"");
    }
    // The statement's own exclusive hold has to end before the table can be deleted. The index
    // names needed later are copies in masters.
    table.reset();
    database->DeleteTable(tableName);

    // held was filled in the order of masters, so the same number picks the matching pair.
    for (size_t m = 0; m < masters.size(); ++m)
        held[m]->RemoveMasterEntries(tableName, masters[m].second);
    // Lets the masters go before the repair below, which may have to open them.
    held.clear();
    // Entries for this table that a renamed master still holds would refuse every delete on it; one
    // that cannot go now goes at the folder's next use.
    if (renamedMaster)
    {
        // The table is already gone and the statement has done its work, so a failing repair is
        // not reported as a failing DROP.
        try
        {
            database->RepairHalfReferences();
        }
        catch (const Exception&)
        {
        }
    }

    if (TqmSqlPSMDictionary* dictionary = database->PsmDictionary())
    {
        TCatalogueLock lock(dictionary);
        // A null list means that no trigger has this table as its target. Without a resolver the
        // triggers are left where they are.
        if (std::unique_ptr<TqmFastStringListIC> triggers = dictionary->TriggerListByTarget(tableName))
            for (int32_t i = 0; i < triggers->Count(); ++i)
                if (TqmStoredProcsResolver* resolver = dictionary->StoredProcsResolver())
                    resolver->DeleteTrigger(database, triggers->Get(i));
    }
    return 0;
}

} // namespace qm
