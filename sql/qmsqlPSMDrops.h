#pragma once
// DROP ROUTINE / PROCEDURE / FUNCTION and DROP TRIGGER, as the parser and the stream reader build them.
// Running them is not here yet.
//
// Streamed forms: DROP ROUTINE (all three kinds) LString database name, routine name, Boolean IF EXISTS,
// RESTRICT (the kind is not kept: it reads back as DROP ROUTINE); DROP TRIGGER LString trigger name,
// database name, Boolean IF EXISTS.

#include "sql/qmsqlDataDefBase.h"

#include <cstdint>
#include <string>

namespace qm
{

enum TqmSqlRoutineType : uint8_t
{
    rtAny,
    rtProcedure,
    rtFunction,
};

class TqmSqlDROPROUTINE : public TqmSqlPendingRun<TqmSqlDROP>
{
    QM_CLASS(TqmSqlDROPROUTINE)

  public:
    using TqmSqlPendingRun::TqmSqlPendingRun;

    bool IsDDLStatement() override { return true; }

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // "DROP ROUTINE " + [database "."] + name + [" IF EXISTS"], for all three kinds.
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlTokenName FRoutineName;
    TqmSqlTokenName FDatabaseName;
    bool FCheckExists = false;
    bool FRestrict = false;
    TqmSqlRoutineType FRoutineType = rtAny;
};

class TqmSqlDROPTRIGGER : public TqmSqlPendingRun<TqmSqlDROP>
{
    QM_CLASS(TqmSqlDROPTRIGGER)

  public:
    using TqmSqlPendingRun::TqmSqlPendingRun;

    bool IsDDLStatement() override { return true; }

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override { return u"DROP TRIGGER " + FTriggerName.Get(); }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlTokenName FTriggerName;
    TqmSqlTokenName FDatabaseName;
    bool FCheckExists = false;
};

} // namespace qm
