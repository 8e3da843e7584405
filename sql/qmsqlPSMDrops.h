#pragma once
// DROP ROUTINE / PROCEDURE / FUNCTION and DROP TRIGGER. Both hold the database's routine catalogue lock
// from the existence test to the removal. DROP ROUTINE with RESTRICT (the default) first refuses while a
// trigger, another function, a procedure or a view refers to the routine; DROP TRIGGER holds the
// trigger's table exclusively while the trigger goes, so no statement is using it in between.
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

class TqmSqlDROPROUTINE : public TqmSqlDROP
{
    QM_CLASS(TqmSqlDROPROUTINE)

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

class TqmSqlDROPTRIGGER : public TqmSqlDROP
{
    QM_CLASS(TqmSqlDROPTRIGGER)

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
    std::u16string ToString() override { return u"DROP TRIGGER " + FTriggerName.Get(); }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlTokenName FTriggerName;
    TqmSqlTokenName FDatabaseName;
    bool FCheckExists = false;
};

} // namespace qm
