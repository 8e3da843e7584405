#pragma once
// The statement dataset: one SQL statement run through the engine, shown as a dataset when it yields a
// result set. A statement that is not prepared runs with one StatementExecDirect per execution; a
// prepared one lives on as an engine statement (parsed once) until it is unprepared, across closing and
// opening the dataset. Descendants say what runs: a query its SQL text, a stored procedure its name.
//
// Every statement operation writes its reply into a fresh memory stream. A failure leaves, from
// position 0, a 32-bit length and the engine's message in the system code page; it is raised by
// phase ("Query preparation failed: ", "Query set parameters failed: ", "Query execution failed: ",
// "Query get parameters failed: ", then a line break and the message). A successful execution leaves
// the stream where the dataset reads on:
//
//   with a result set:     uint8 the result may be modified; 4 bytes skipped
//   without a result set:  int32 rows affected
//   then, both:            int32 records read; int32 N; N times (int32 length, ANSI log line), where
//                          a length of 0 or less has no bytes and adds no line
//
// A statement without a result set (an UPDATE opened with Open) leaves the dataset closed.

#include "client/dataset/DataSource.h"
#include "client/dataset/Params.h"
#include "client/qmdbDataSet.h"
#include "platform/StringList.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qm
{

class TqmStatementDataSet;

inline constexpr char16_t SqmNoSqlStatement[] = u"No SQL statement specified";
inline constexpr char16_t SqmQueryPrepareFailed[] = u"Query preparation failed: %s%s";
inline constexpr char16_t SqmQuerySetParamsFailed[] = u"Query set parameters failed: %s%s";
inline constexpr char16_t SqmQueryExecFailed[] = u"Query execution failed: %s%s";
inline constexpr char16_t SqmQueryGetParamsFailed[] = u"Query get parameters failed: %s%s";

// The link to the master data source: a new master record (or a master opened or closed) runs the
// statement again with the master's field values.
class TqmStatementDataSetDataLink : public TDetailDataLink
{
  public:
    explicit TqmStatementDataSetDataLink(TqmStatementDataSet* aStatementDataSet)
        : sddlStatementDataSet(aStatementDataSet)
    {
    }
    TDataSet* DetailDataSet() const override;

  protected:
    void ActiveChanged() override;
    void RecordChanged(TField* aField) override;
    void CheckBrowseMode() override;

  private:
    TqmStatementDataSet* sddlStatementDataSet;
};

class TqmStatementDataSet : public TqmDataset
{
    QM_CLASS(TqmStatementDataSet)

  public:
    explicit TqmStatementDataSet(TComponent* aOwner);
    ~TqmStatementDataSet() override;
    // Unprepares, then closes.
    void BeforeDestruction() override;

    // Nothing when prepared already; a failure leaves the dataset unprepared.
    virtual void Prepare();
    // Frees the engine statement; a closed dataset's cursor component stops too (unless it is
    // changing state already).
    void Unprepare();
    bool Prepared() const { return sdAbstractStatement != nullptr; }
    void SetPrepared(bool aValue);

    TParams& Params() { return *sdParams; }
    // Only the values of same-named parameters are taken.
    void SetParams(const TParams& aValue) { sdParams->AssignValues(aValue); }
    int ParamCount() const { return sdParams->Count(); }
    TParam* ParamByName(const std::u16string& aName) { return sdParams->ParamByName(aName); }

    // -1 until a statement without result set reports its count.
    int32_t RowsAffected() const { return sdRowsAffected; }
    int32_t RecordsRead() const { return sdRecordsRead; }
    // The statement's log lines of the last execution.
    const TStringList& Log() const { return *sdLog; }
    bool RequestLive() const { return sdRequestLive; }
    // Only while closed.
    void SetRequestLive(bool aValue);
    bool ReadOnly() const { return sdReadOnly; }
    void SetReadOnly(bool aValue) { sdReadOnly = aValue; }

    TDataSource* DataSource() const { return sdDataLink->DataSource(); }
    // "Circular data link with data source [%s]" for a source this dataset feeds.
    void SetDataSource(TDataSource* aValue);
    TDataSource* GetDataSource() const override { return DataSource(); }

    // Provider support: the statement runs without a result set and answers its rows affected.
    int32_t PSExecute();
    TParams& PSGetParams() { return *sdParams; }
    // Given parameters are assigned; the dataset closes and resets.
    void PSSetParams(const TParams& aParams);

  protected:
    friend class TqmStatementDataSetDataLink;

    // What runs: a query's text, a stored procedure's name.
    virtual void GetStatementSource(TqmStatementType& aType, std::u16string& aText) = 0;
    // Runs the statement with no result set wanted; a cursor that came back anyway is freed.
    void ExecuteWithoutResultSet();

    void OpenEngineCursor(bool aInfoQuery) override;
    void ShutdownFromCursor() override;
    void CloseRequestFromCursor() override;
    void ApplyTimeout() override;
    bool GetCanModify() const override;

    // Master fields for the parameters that no value was given, when the link is active.
    void BindParamsToMaster();
    void MasterChanged();

    TqmAbstractStatement* sdAbstractStatement = nullptr;
    std::unique_ptr<TqmStatementDataSetDataLink> sdDataLink;
    int32_t sdRowsAffected = -1;
    int32_t sdRecordsRead = 0;
    std::unique_ptr<TParams> sdParams;
    bool sdRequestLive = false;
    bool sdReadOnly = false;
    bool sdCanModify = false;
    bool sdExecuted = false;
    bool sdWasPrepared = false;
    std::unique_ptr<TStringList> sdLog;
    bool sdNoResultSetNeeded = false;

  private:
    // The execution of the statement; aInfoQuery: only the field definitions are wanted.
    void Execute(bool aInfoQuery);
    void ExecuteSteps(bool aInfoQuery);
    void ResetExecutionState();
    // The client error of a failing phase with the engine's text from aStream (the code alone
    // without text).
    [[noreturn]] void RaisePhase(uint32_t aErrorCode, std::u16string_view aPhaseText, TStream& aStream);
    void ReadExecuteReply(TStream& aStream);
};

} // namespace qm
