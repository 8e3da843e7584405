#pragma once
// CREATE [SCRIPT | NET] ASSEMBLY name FROM 'location' and DROP ASSEMBLY [IF EXISTS] name, as the parser
// and the stream reader build them. Running them is not here yet.
//
// Streamed forms: CREATE ASSEMBLY WString type, name, path; DROP ASSEMBLY WString name (not IF EXISTS).

#include "sql/qmsqlDataDefBase.h"

#include <string>

namespace qm
{

class TqmsqlCREATEASSEMBLY : public TqmSqlPendingRun<TqmSqlCREATE>
{
    QM_CLASS(TqmsqlCREATEASSEMBLY)

  public:
    using TqmSqlPendingRun::TqmSqlPendingRun;

    bool IsDDLStatement() override { return true; }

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

class TqmsqlDROPASSEMBLY : public TqmSqlPendingRun<TqmSqlDROP>
{
    QM_CLASS(TqmsqlDROPASSEMBLY)

  public:
    using TqmSqlPendingRun::TqmSqlPendingRun;

    bool IsDDLStatement() override { return true; }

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
