#pragma once
// The stored routines as their CREATE statements build them: CREATE [OR ALTER] PROCEDURE, FUNCTION and
// TRIGGER, with the characteristics of a routine and its parameter definitions. Each keeps the text of
// its definition as written (FSource: "CREATE " and the text from the FUNCTION, PROCEDURE or TRIGGER
// keyword on). Executing a CREATE checks the definition and stores it in the catalogue of its database;
// a routine read back from there runs in a fresh execution context on which its parameters and every
// DECLAREd local are locals (a function hands its value back through "$$RESULT$$").
//
// Streamed forms (every payload begins with the engine version 45028):
//   procedure (version 2)  int32 version; int32 locale of the default string literals (read from
//                          version 2 on); LString name; WString description; int32 parameter count, each
//                          LString name, int32 type, size, decimals, mode, LString character set,
//                          collation, int32 locale, code page; node block; WString source; int32 null
//                          behaviour, SQL-data access
//   function (version 1)   int32 version; LString name; WString description; int32 parameter count, each
//                          LString name, int32 type, size, decimals, LString character set, collation,
//                          int32 locale, code page; int32 return type, size, decimals; optional node
//                          block, value expression, SELECT; WString source; int32 null behaviour,
//                          SQL-data access; Boolean deterministic
//   trigger (version 2)    int32 version; int32 locale of the default string literals (from version 2 on);
//                          LString name, database name, target table; WString description; int32 events
//                          (bit 0 insert, 1 update, 2 delete), timing (0 before, 1 after); node block;
//                          WString source; optional node UPDATE OF column list; LString OLD alias, NEW
//                          alias; optional node WHEN condition

#include "dictionary/qmsdTypes.h"
#include "server/qmsdServerEngineTypes.h"
#include "sql/qmsqlBaseTokens.h"
#include "sql/qmsqlDataDefBase.h"
#include "sql/qmsqlLocalSlot.h"
#include "sql/qmsqlPSMFunctionBase.h"
#include "sql/qmsqlPSMParmDef.h"
#include "sql/qmsqlPSMRoutineParameters.h"
#include "sql/qmsqlPreparedLocals.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qm
{

class TqmFastStringListIC;
class TqmLocaleDescriptor;
class TqmSqlCondExp;
class TqmSqlTableProxy;
class TqmSqlNodeList;
class TqmSqlSELECT;
class TqmSqlStatementBlock;
class TqmSqlAbstractCursor;
class TqmSqlFieldProxy;

// The engine version written first in the streamed form of a routine.
inline constexpr int32_t qmSqlRoutineStreamVersion = 45028;
// The local through which a function's body hands back its value.
inline constexpr char16_t qmSqlResultLocalName[] = u"$$RESULT$$";

enum TqmSqlNullBehavior : uint8_t
{
    nbNone,
    nbNullOnNull,      // RETURNS NULL ON NULL INPUT
    nbCalledWithNulls, // CALLED ON NULL INPUT
};

// From least to most.
enum TqmSqlAccessIndicator : uint8_t
{
    saNoSQL,
    saContainsSQL,
    saReadsData,
    saModifiesData,
};

struct TqmSqlRoutineCharacteristics
{
    TqmSqlNullBehavior NullBehavior = nbNone;
    TqmSqlAccessIndicator SqlAccess = saNoSQL;
    bool IsCLR = false;
    bool IsDeterministic = false;
};

// CREATE [OR ALTER] PROCEDURE, and a stored procedure read back from its stored form.
class TqmSqlCREATEPROC : public TqmSqlCREATE
{
    QM_CLASS(TqmSqlCREATEPROC)

  public:
    using TqmSqlCREATE::TqmSqlCREATE;
    ~TqmSqlCREATEPROC() override;

    int32_t GetVersion() const override { return 2; }
    bool IsDDLStatement() override { return true; }
    std::u16string ProcNameStr() const { return FProcName.Get(); }
    std::u16string ProcNameLoc() const { return FProcName.Location(); }
    int32_t ProcParmCount() const { return FParmList.Count(); }
    TqmSqlParmDef* GetParm(int32_t Index) const { return FParmList.Get(Index); }
    // Appends a parameter; a repeated name raises.
    void AddParam(const std::u16string& ParamName, TqmFieldType DataType, int32_t DecimalPlaces, int32_t Size,
                  const std::u16string& CharacterSet, int32_t CodePage, const std::u16string& CollationName,
                  int32_t Locale, TqmSqlParmMode Mode, TqmSqlDefaultType aDefaultType,
                  TqmSqlLiteral* aDefaultValue);

    // A procedure is not copied or compared.
    void Assign(TqmSqlNode&) override { RaiseNotImplemented(u""); }
    TqmSqlNode* Clone(TqmSqlNode*) override { RaiseNotImplemented(u""); }
    bool Equals(TqmSqlNode*) override { RaiseNotImplemented(u""); }
    // "CREATE PROCEDURE " + name + "(" + the parameter names + ") AS " + the block's text.
    std::u16string ToString() override;
    // This node, then the block.
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    void Bind(bool, TqmSqlContext*) override {}
    // Checks the definition and stores it (CREATE [OR ALTER] PROCEDURE).
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;

    // Runs the procedure in a context of its own: Args (nil for none) gives the parameters' values and
    // takes back those of the OUT and INOUT parameters.
    uint32_t ExecuteBody(TqmSqlContext* Context, IqmVariantList* Args, bool& aLiveResult,
                         TqmAbstractCursor*& aCursor, int32_t& RecordsRead, int32_t& RowsAffected);
    // The parameters, then the DECLAREd locals; built on first use.
    const TqmSqlPreparedLocals& Locals();

    TqmSqlStatementBlock* FBlock = nullptr;
    TqmSqlTokenName FDescription;
    TqmSqlTokenName FProcName;
    TqmSqlTokenName FDatabaseName;
    TqmSqlRoutineParameters FParmList;
    int32_t StreamVersion = qmSqlRoutineStreamVersion;
    std::u16string FSource;
    TqmSqlRoutineCharacteristics FCharacteristics;
    // Owned; nil when the creating context gave none.
    TqmLocaleDescriptor* FDefaultStringLocale = nullptr;

  private:
    std::unique_ptr<TqmSqlPreparedLocals> FLocals;
};

// CREATE [OR ALTER] FUNCTION, and a stored function read back from its stored form. Its body is one of
// FBlock (BEGIN ... END), FValueExp (RETURN condition) and FSelect (RETURN query); none for EXTERNAL.
class TqmSqlCREATEFUNC : public TqmSqlAbstractFunc
{
    QM_CLASS(TqmSqlCREATEFUNC)

  public:
    using TqmSqlAbstractFunc::TqmSqlAbstractFunc;
    ~TqmSqlCREATEFUNC() override;

    bool IsDDLStatement() override { return true; }
    std::u16string FuncNameLoc() const { return FFuncName.Location(); }
    // Appends a parameter (mode IN); a repeated name raises.
    void AddParam(const std::u16string& ParamName, TqmFieldType DataType, int32_t DecimalPlaces, int32_t Size,
                  const std::u16string& CharacterSet, int32_t CodePage, const std::u16string& CollationName,
                  int32_t Locale, TqmSqlDefaultType aDefaultType, TqmSqlLiteral* aDefaultValue);
    // Frees the parameters and the body and empties the source, the table-function flag and the
    // characteristics.
    void Clear();

    int32_t GetArgCount() override { return ParmCount(); }
    bool IsDeterministic() override { return FCharacteristics.IsDeterministic; }
    bool IsStoredFunction() const override { return true; }
    bool ModifiesData() override { return FCharacteristics.SqlAccess == saModifiesData; }
    // A block returns a table when every RETURN in it returns a SELECT (and there is one); otherwise
    // exactly a SELECT body does.
    bool ReturnsTable() override;
    void SetRoutineDatabase(TqmSqlDatabaseProxy* aDatabase) override { SetDatabase(aDatabase); }
    // The value of a call inside an expression; NULL without running the body when an argument is NULL
    // and the function returns NULL on NULL input.
    Variant GetValue(IqmTypedVariantList& Args, TqmSqlNode* Owner, TqmSqlContext* Context) override;
    // The function-call form: a block or SELECT body leaves its cursor in aCursor. A value body has no
    // cursor to give and is refused ("Only functions returning cursors may be called this way").
    uint32_t ExecuteBody(TqmSqlContext* Context, IqmVariantList* Args, bool& aLiveResult,
                         TqmAbstractCursor*& aCursor, int32_t& RecordsRead, int32_t& RowsAffected);
    // A table function as a FROM item: its rows in a table proxy owned by the function.
    TqmSqlTableProxy* GetResultTable(TqmSqlContext* Context, IqmVariantList* Args);
    // The parameters, the DECLAREd locals and "$$RESULT$$"; built on first use.
    const TqmSqlPreparedLocals& Locals();
    // The destroy notification of the handed-out result table.
    void RequestDestroy(TqmSqlTableProxy* aSender);
    void Bind(bool, TqmSqlContext*) override {}
    // Checks the definition and stores it (CREATE [OR ALTER] FUNCTION).
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override { return u"TqmSqlCREATEFUNC.ToString - not impl"; }
    // This node, then the body.
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlTokenName FDatabaseName;
    TqmSqlCondExp* FValueExp = nullptr;
    TqmSqlStatementBlock* FBlock = nullptr;
    TqmSqlSELECT* FSelect = nullptr;
    int32_t StreamVersion = qmSqlRoutineStreamVersion;
    bool FIsTableFunction = false;
    std::u16string FSource;
    TqmSqlRoutineCharacteristics FCharacteristics;
    // True for a function the parser built, False for one read from its stored form.
    bool FIntrinsic = true;

  private:
    // Frees the result table handed out last when the function still owns it.
    void ReleaseResultTable();
    // The block body holds a query (which each call binds afresh).
    bool BodyHasQueries();

    std::unique_ptr<TqmSqlPreparedLocals> FLocals;
    std::unique_ptr<TqmSqlParmDef> FResultDef;
    TqmSqlTableProxy* FResultTable = nullptr;
    int32_t FBodyQueries = -1;
    // The context of the last call, kept for the next one, which restarts it as new (owned; nil while
    // a call runs, so that a call reaching this node again makes a context of its own).
    TqmSqlContext* fIdleContext = nullptr;
    // The places of the parameters and of "$$RESULT$$" among the locals.
    std::vector<TqmSqlLocalSlot> fParmSlots;
    TqmSqlLocalSlot fResultSlot;
};

enum TqmSqlTriggerType : uint8_t
{
    ttBefore,
    ttAfter,
};

// The events of a trigger, as a bit set.
enum TqmSqlTriggerIntercept : uint8_t
{
    tiInsert = 1,
    tiUpdate = 2,
    tiDelete = 4,
};

// CREATE [OR ALTER] TRIGGER, and a stored trigger read back from its stored form. Read back, it runs its
// body for one row change (ExecuteBody) in a context of its own, where OLD and NEW (or the REFERENCING
// names) are table proxies over the changed table's cursor holding the old and the new row.
class TqmSqlCREATETRIGGER : public TqmSqlCREATE
{
    QM_CLASS(TqmSqlCREATETRIGGER)

  public:
    using TqmSqlCREATE::TqmSqlCREATE;
    ~TqmSqlCREATETRIGGER() override;

    int32_t GetVersion() const override { return 2; }
    bool IsDDLStatement() override { return true; }
    std::u16string TriggerNameStr() const { return FTriggerName.Get(); }
    std::u16string TargetTableStr() const { return FTargetTable.Get(); }
    // The trigger name's database, else the database proxy's default database.
    std::u16string DatabaseNameStr() const;

    // A trigger is not copied or compared.
    void Assign(TqmSqlNode&) override { RaiseNotImplemented(u""); }
    TqmSqlNode* Clone(TqmSqlNode*) override { RaiseNotImplemented(u""); }
    bool Equals(TqmSqlNode*) override { RaiseNotImplemented(u""); }
    std::u16string ToString() override;
    // This node, then the block.
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    void Bind(bool, TqmSqlContext*) override {}
    // Checks the target table and stores the trigger (CREATE [OR ALTER] TRIGGER).
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    // OLD.column and NEW.column (or the REFERENCING names) while a body runs.
    TqmSqlFieldProxy* BindColumn(TqmSqlContext* Context, bool aInAggregate,
                                 const std::u16string& DatabaseName, const std::u16string& TableName,
                                 const std::u16string& ColumnName, const std::u16string& SourceLoc,
                                 TqmSqlNode* BindingNode, TqmSqlBindingStyle BindingStyle,
                                 bool& aIsOuterReference, bool MustSucceed) override;
    // The block's answer: a statement of the body names the table.
    bool RefersTo(const std::u16string& aTableName) override;
    // The block's answer, or the column is in the UPDATE OF list of a trigger on the table.
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;

    // Runs the body for one change of a row of the table aCursor reads: NewRecord and OldRecord are the
    // record images (nil where the change has none); a BEFORE trigger's NEW writes into NewRecord. The
    // body's result code. Choosing the triggers for an event and a timing is the caller's. OldBlobs,
    // when given, are the old row's BLOB values by field number, taken before the change.
    uint32_t ExecuteBody(TqmSqlAbstractCursor* Cursor, uint8_t* NewRecord, uint8_t* OldRecord,
                         TqmEngineAction aAction, const std::vector<Variant>* OldBlobs = nullptr);
    // The DECLAREd locals; built on first use.
    const TqmSqlPreparedLocals& Locals();
    // Keeps the OLD and NEW proxies over Cursor from one run of the body to the next (the rows of one
    // statement), so that a body without queries stays bound between them; EndRuns unbinds the body and
    // lets the proxies go.
    void BeginRuns(TqmSqlAbstractCursor* Cursor);
    void EndRuns();

    TqmSqlStatementBlock* FBlock = nullptr;
    TqmSqlTokenName FDescription;
    TqmSqlTokenName FTriggerName;
    TqmSqlTokenName FDatabaseName;
    TqmSqlTokenName FTargetTable;
    uint8_t FTriggerIntercept = 0;
    TqmSqlTriggerType FTriggerType = ttBefore;
    int32_t StreamVersion = qmSqlRoutineStreamVersion;
    std::u16string FSource;
    TqmSqlNodeList* FUpdateColumnList = nullptr;
    TqmSqlTokenName FOldAlias;
    TqmSqlTokenName FNewAlias;
    TqmSqlCondExp* FTriggerCond = nullptr;
    // Owned; nil when the creating context gave none.
    TqmLocaleDescriptor* FDefaultStringLocale = nullptr;
    // Only while a body runs.
    TqmSqlTableProxy* FNewProxy = nullptr;
    TqmSqlTableProxy* FOldProxy = nullptr;

  private:
    // Whether some column of the UPDATE OF list changed between OLD and NEW.
    bool ListedColumnChanged();
    // The body holds a query, which each run binds afresh.
    bool BodyHasQueries();

    std::unique_ptr<TqmSqlPreparedLocals> FLocals;
    bool fKeptRows = false;
    int32_t fBodyQueries = -1;
};

} // namespace qm
