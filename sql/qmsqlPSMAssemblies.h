#pragma once
// CREATE [SCRIPT | NET] ASSEMBLY name FROM 'location' and DROP ASSEMBLY [IF EXISTS] name: function
// resolvers of the process-wide resolver hub. No kind of assembly can be loaded in this system, so
// CREATE ASSEMBLY always ends with a refusal; DROP ASSEMBLY frees a resolver of the hub by its SQL name,
// for the whole process, and refuses one that cannot be removed (the built-in functions), also under
// IF EXISTS. Both hold the catalogue lock of the statement's database while they run.
//
// Streamed forms: CREATE ASSEMBLY WString type, name, path; DROP ASSEMBLY WString name (not IF EXISTS).

#include "sql/qmsqlDataDefBase.h"

#include <string>

namespace qm
{

class TqmsqlCREATEASSEMBLY : public TqmSqlCREATE
{
    QM_CLASS(TqmsqlCREATEASSEMBLY)

  public:
    using TqmSqlCREATE::TqmSqlCREATE;

    bool IsDDLStatement() override { return true; }
    void Bind(bool, TqmSqlContext*) override {}
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool RefersTo(const std::u16string&) override { return false; }
    bool RefersTo2(const std::u16string&, const std::u16string&) override { return false; }
    bool Simplify(TqmSqlContext*) override { return false; }
    void Unbind() override {}

    // Also shares the source's lock container.
    void Assign(TqmSqlNode& Source) override;
    // The names compared exactly.
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    // "SCRIPT", "NET" or empty.
    std::u16string fAssemblyType;
    TqmSqlTokenName fAssemblyName;
    TqmSqlTokenName fAssemblyPath;
};

class TqmsqlDROPASSEMBLY : public TqmSqlDROP
{
    QM_CLASS(TqmsqlDROPASSEMBLY)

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

    // IF EXISTS is copied and compared too, so a copy fails on an unknown assembly only as its source
    // does.
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    void LoadFromStream(TqmSqlPSMReader& Stream) override { fAssemblyName.Set(Stream.ReadWString()); }
    void SaveToStream(TqmSqlPSMWriter& Stream) override { Stream.WriteWString(fAssemblyName.Get()); }

    TqmSqlTokenName fAssemblyName;
    bool fCheckExists = false;
};

} // namespace qm
