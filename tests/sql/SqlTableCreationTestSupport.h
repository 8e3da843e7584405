#pragma once
// Tables made through the database proxy (the interface CREATE TABLE and ALTER TABLE call), with their
// effects checked through SQL statements of an engine linked to the same server database.

#include "SqlDataManipTestSupport.h"

#include "dictionary/qmsdDataDictionaryRefInt.h"
#include "server/qmsdServerEngineCursor.h"
#include "sql/qmsqlProxiesConstraints.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qm::sqltest
{

// A case lists only the leading members it needs; every member has a default.
struct TColumn
{
    std::u16string Name;
    TqmFieldType Type = qmtInt32;
    int32_t Units = 0;
    TqmSqlDefaultType Default = dtNull;
    Variant Value{};
    bool Required = false;
};

// As with columns, a case lists only the leading members it needs.
struct TForeignKey
{
    std::u16string Master;
    std::vector<std::u16string> Columns;
    std::vector<std::u16string> MasterColumns;
    TqmSqlReferenceAction Update = raRestrict;
    TqmSqlReferenceAction Delete = raRestrict;
    std::u16string Name{};
};

// The code an operation raises as an engine exception of class E; 0 when it raises nothing.
template <class E, class F> uint32_t CodeRaised(F&& aCall)
{
    try
    {
        aCall();
    }
    catch (const E& e)
    {
        return e.ErrorCode();
    }
    return 0;
}

class TableCreationFixture : public DataManipFixture
{
  public:
    static std::unique_ptr<TqmSqlFieldDefList, void (*)(TqmSqlFieldDefList*)>
    Columns(const std::vector<TColumn>& aColumns)
    {
        std::unique_ptr<TqmSqlFieldDefList, void (*)(TqmSqlFieldDefList*)> list(
            qmNew<TqmSqlFieldDefList>(), [](TqmSqlFieldDefList* aList) { qmFree(aList); });
        for (const TColumn& column : aColumns)
            list->AddField(column.Name, u"", column.Type, column.Units, 0, 1, 1, column.Required,
                           column.Default, column.Value, false, nullptr, false, nullptr);
        return list;
    }

  protected:
    void TearDown() override
    {
        fKeys.clear();
        DataManipFixture::TearDown();
    }

    static int32_t Position(const std::vector<TColumn>& aColumns, const std::u16string& aName)
    {
        for (size_t i = 0; i < aColumns.size(); ++i)
            if (aColumns[i].Name == aName) return int32_t(i);
        ADD_FAILURE() << "no column " << Utf16ToUtf8(aName);
        return -1;
    }
    // A foreign key of a table of aColumns, its master index looked up as CREATE TABLE does.
    TqmSqlForeignKeyConstraint* Key(const std::u16string& aTable, const std::vector<TColumn>& aColumns,
                                    const TForeignKey& aKey, TqmSqlTableProxy* aSelf = nullptr)
    {
        auto* key = qmNew<TqmSqlForeignKeyConstraint>();
        fKeys.emplace_back(key, [](TqmSqlForeignKeyConstraint* aKey) { qmFree(aKey); });
        key->Name = aKey.Name;
        key->TableName = aKey.Master;
        key->UpdateAction = aKey.Update;
        key->DeleteAction = aKey.Delete;
        TStringList sources;
        for (const std::u16string& name : aKey.Columns)
        {
            const int32_t at = Position(aColumns, name);
            key->AddColumn(at, aColumns[size_t(at)].Type);
            sources.Add(name);
        }
        TStringList masterColumns;
        for (const std::u16string& name : aKey.MasterColumns)
        {
            masterColumns.Add(name);
            key->AddForeignColumnName(name);
        }
        key->IndexName = fProxy->IndexNameFromColumnList(aKey.Master, aTable, masterColumns,
                                                         key->ColumnCount(), aSelf, key, sources, u"");
        return key;
    }
    // Keys in the flat form: kind, primary flag, constraint-name position, (field, descending)..., -1.
    void Create(const std::u16string& aName, const std::vector<TColumn>& aColumns,
                const std::vector<int32_t>& aKeys = {}, const std::vector<TForeignKey>& aForeignKeys = {},
                const std::vector<std::u16string>& aChecks = {},
                const std::vector<std::u16string>& aConstraintNames = {})
    {
        std::vector<TqmSqlForeignKeyConstraint*> keys;
        for (const TForeignKey& key : aForeignKeys)
            keys.push_back(Key(aName, aColumns, key));
        TStringList checks, names;
        for (const std::u16string& check : aChecks)
            checks.Add(check);
        for (const std::u16string& name : aConstraintNames)
            names.Add(name);
        fProxy->CreateTable(nullptr, aName, Columns(aColumns).get(), aKeys, qmbs4k, 4, 1, u"", u"", u"", u"",
                            keys, 0, 0, u"", &checks, &names, tsPersistent, false, false, false, false,
                            false);
    }

    // The references of a table's dictionary.
    int32_t ReferenceCount(const std::u16string& aTable)
    {
        TTableHold table = Open(aTable);
        TqmRefIntegrityDescriptor* integrity = FindRefIntegrityDescriptor(table->Cursor()->TableDescriptor());
        return integrity ? integrity->ReferenceCount() : 0;
    }

    std::vector<std::unique_ptr<TqmSqlForeignKeyConstraint, void (*)(TqmSqlForeignKeyConstraint*)>> fKeys;
};

} // namespace qm::sqltest

namespace qm::sqltest
{

// A query's result rows (values by ",", rows by ";") read from the cursor it hands back; the statement
// is closed before the answer. A failure answers "error <code>: <message>".
inline std::u16string QueryRows(TqmServerDatabase* aDatabase, const std::u16string& aText)
{
    TqmAbstractStatement* statement = nullptr;
    if (uint32_t code = aDatabase->StatementAlloc(statement, 0)) return u"error " + IntToStr(code);
    uint32_t code = statement->Prepare(stQuery, aText, nullptr);
    TqmAbstractCursor* cursor = nullptr;
    TqmMemoryStream reply;
    if (code == 0) code = statement->Exec(cursor, omReadOnly, &reply);
    const std::u16string message = code ? test::LastMessage() : u"";
    if (code != 0)
    {
        statement->Close();
        return u"error " + IntToStr(code) + u": " + message.substr(0, message.find(u"<[--!"));
    }
    std::u16string all;
    if (!cursor)
    {
        statement->Close();
        return u"<no cursor>";
    }
    PqmByteArray record = cursor->RecordBufferAlloc();
    const int32_t fields = cursor->TableDescriptor()->FieldsDescriptor()->FieldCount();
    cursor->SetToBegin();
    while (cursor->RecordGetNext(qmltNoLock, record) == 0)
    {
        if (!all.empty()) all += u";";
        for (int32_t i = 0; i < fields; ++i)
        {
            const Variant value = cursor->GetFieldByIndexAsVariant(record, i);
            all += (i ? u"," : u"") + (value.IsNull() ? std::u16string(u"null") : value.AsString());
        }
    }
    cursor->RecordBufferFree(record);
    qmFree(cursor);
    statement->Close();
    return all;
}

inline int32_t OpenDatabaseCount(TqmServerSession* aSession)
{
    int32_t count = 0;
    for (TqmAbstractDatabase* database = aSession->DatabasesHead(); database;
         database = database->adSessionNext)
        ++count;
    return count;
}

} // namespace qm::sqltest
