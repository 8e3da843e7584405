#pragma once
// Statements of the fake engine: a script of answers by statement text. Each answer says where the
// statement fails (with a code and the engine's message) or what it yields: a result set over one of
// the folder's fake tables, or a count of rows affected, and the log lines. The replies are written in
// the engine's stream formats, so the client reads them as it reads the SQL engine's. The script
// counts what the client asked for (allocations, prepares, executions, their parameters and modes).

#include "server/qmsdServerEngine.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qm::test
{

class TFakeDatabase;

struct TFakeQuery
{
    struct TFailure
    {
        uint32_t Code = 0;
        std::u16string Message;
    };
    TFailure Prepare, SetParams, Exec, GetParams;
    // The fake table whose rows are the result set; empty: no result set.
    std::u16string ResultTable;
    // The engine's answer whether the result may be modified.
    bool Live = false;
    int32_t RowsAffected = 0;
    int32_t RecordsRead = 0;
    std::vector<std::u16string> Log;
    // Sees the parameters of each get-parameters step and may fill output values.
    std::function<void(TqmSqlParamList&)> OnGetParams;
};

struct TFakeStatements
{
    // By statement text (a stored procedure by its name); unknown texts fail to prepare.
    std::map<std::u16string, TFakeQuery> Queries;
    int Allocs = 0;
    int Prepares = 0;
    int Execs = 0;
    int Live = 0;
    std::vector<std::u16string> Texts;
    std::vector<TqmStatementType> Types;
    std::vector<TqmSqlParamList> Params;
    std::vector<TqmOpenMode> Modes;
    std::vector<uint32_t> Timeouts;
};

// The code and message of a statement text the script does not know.
inline constexpr uint32_t cFakeUnknownStatement = 11949;

class TFakeStatement : public TqmAbstractStatement
{
  public:
    TFakeStatement(TFakeDatabase* aDatabase, TFakeStatements& aScript, uint32_t aTimeout);
    ~TFakeStatement() override;

    uint32_t Prepare(TqmStatementType aStatementType, const std::u16string& aQueryText,
                     TStream* aStream) override;
    uint32_t Exec(TqmAbstractCursor*& aCursor, TqmOpenMode aOpenMode, TStream* aStream) override;
    uint32_t SetParams(TqmSqlParamList& aParams, TStream* aStream) override;
    uint32_t GetParams(TqmSqlParamList& aParams, TStream* aStream) override;

  private:
    static uint32_t Fail(const TFakeQuery::TFailure& aFailure, TStream* aStream);

    TFakeDatabase* fDatabase;
    TFakeStatements& fScript;
    const TFakeQuery* fQuery = nullptr;
};

} // namespace qm::test
