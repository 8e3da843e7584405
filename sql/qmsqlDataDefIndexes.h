#pragma once
// CREATE [UNIQUE | PRIMARY] INDEX and DROP INDEX, as the parser and the stream reader build them.
//
// Streamed forms:
//   CREATE INDEX  Boolean unique, primary; LString index name, table name, database name; int32 column
//                 count and the index columns
//   DROP INDEX    LString database name, index name, table name; Boolean IF EXISTS

#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlDataDefElements.h"

#include <cstdint>
#include <string>

namespace qm
{

class TqmSqlCREATEINDEX : public TqmSqlCREATE
{
    QM_CLASS(TqmSqlCREATEINDEX)

  public:
    using TqmSqlCREATE::TqmSqlCREATE;

    bool IsDDLStatement() override { return true; }
    void Bind(bool, TqmSqlContext*) override {}
    // A failed add leaves the table's indexes and default index as they were.
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool RefersTo(const std::u16string&) override { return false; }
    bool RefersTo2(const std::u16string&, const std::u16string&) override { return false; }
    bool Simplify(TqmSqlContext*) override { return false; }
    void Unbind() override {}
    TqmSqlIndexElement* AddElement(TqmSqlIndexElement* Element) { return ElementList.Add(Element); }
    TqmSqlIndexElement* GetElement(int32_t Index) const { return ElementList.Get(Index); }
    int32_t ElementCount() const { return ElementList.Count(); }
    void Clear() { ElementList.Clear(); }

    void Assign(TqmSqlNode& Source) override;
    // The index name is not compared.
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    bool FPrimary = false;
    TqmSqlTokenName FIndexName;
    TqmSqlTokenName FTableName;
    TqmSqlTokenName FDatabaseName;
    bool FUnique = false;
    TqmSqlChildList<TqmSqlIndexElement> ElementList;
};

class TqmSqlDROPINDEX : public TqmSqlDROP
{
    QM_CLASS(TqmSqlDROPINDEX)

  public:
    using TqmSqlDROP::TqmSqlDROP;

    bool IsDDLStatement() override { return true; }
    void Bind(bool, TqmSqlContext*) override {}
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool RefersTo(const std::u16string&) override { return false; }
    bool RefersTo2(const std::u16string&, const std::u16string&) override { return false; }
    bool Simplify(TqmSqlContext*) override { return false; }
    void Unbind() override {}

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    bool FCheckExists = false;
    TqmSqlTokenName FIndexName;
    TqmSqlTokenName FTableName;
    TqmSqlTokenName FDatabaseName;
};

} // namespace qm
