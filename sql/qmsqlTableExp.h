#pragma once
// Query expressions and FROM items as the parser builds them: the query expression (TqmSqlTableExp)
// with its joined, non-join or nested form and its UNION/EXCEPT terms; the join (TqmSqlJoinTableExp);
// the INTERSECT levels (TqmSqlNonJoinTableExp, TqmSqlNonJoinTableTerm, TqmSqlNonJoinTablePrimary); the
// FROM item (TqmSqlTableRef: a named table, a derived table or a table function) and the FROM list;
// USING lists; and the VALUES rows of INSERT (TqmSqlValueListList of TqmSqlValueList of
// TqmSqlValueItem). A query expression runs as a statement and as a derived table: one SELECT, one
// join (qmsqlTableExpJoin.cpp), or UNION, EXCEPT and INTERSECT (qmsqlTableExpSetOps.cpp); table
// functions and procedure calls are refused with a statement error until they are built. The streamed
// forms of these nodes and of the SELECT's, and their registration, are in qmsqlTableExpStreaming.cpp.

#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseNodeList.h"
#include "sql/qmsqlBaseColumns.h"
#include "sql/qmsqlBaseTokens.h"

#include "server/qmsdServerEngineCursor.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlValueLiteral.h"

#include <cstdint>
#include <string>

namespace qm
{

class TqmSqlCondExp;
class TqmSqlCondTerm;
class TqmSqlFieldProxy;
class TqmSqlJoinTableExp;
class TqmSqlRowBuilder;
class TqmSQLJoinColumns;
class TqmSqlNonJoinTableExp;
class TqmSqlNonJoinTablePrimary;
class TqmSqlNonJoinTableTerm;
class TqmSqlSELECT;
class TqmSqlSimpleExpression;
class TqmSqlTableExp;
class TqmSqlTableProxy;
class TqmSqlUsingList;

enum TqmSqlSetOp : uint8_t
{
    soUnion,
    soExcept,
};

enum TqmSqlJoinType : uint8_t
{
    jtCross,
    jtInner,
    jtLeftOuter,
    jtRightOuter,
    jtFullOuter,
};

// One argument of a table function, procedure call or LOG statement: the value expression, owned.
class TqmSqlExecParm : public TqmObject
{
  public:
    explicit TqmSqlExecParm(TqmSqlSimpleExpression* aValueExp) : FValueExp(aValueExp) {}
    ~TqmSqlExecParm() override;

    TqmSqlSimpleExpression* FValueExp;
};

// The arguments of a call, in order.
class TqmSqlExecParmList
{
  public:
    TqmSqlExecParmList() = default;
    TqmSqlExecParmList(const TqmSqlExecParmList&) = delete;
    TqmSqlExecParmList& operator=(const TqmSqlExecParmList&) = delete;
    ~TqmSqlExecParmList();

    void Add(TqmSqlSimpleExpression* aValueExp);
    int32_t Count() const { return int32_t(fItems.size()); }
    TqmSqlSimpleExpression* Get(int32_t aIndex) const { return fItems.at(size_t(aIndex))->FValueExp; }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) const;

  private:
    std::vector<TqmSqlExecParm*> fItems;
};

class TqmSqlTableExp : public TqmSqlRootNode
{
    QM_CLASS(TqmSqlTableExp)

  public:
    using TqmSqlRootNode::TqmSqlRootNode;
    ~TqmSqlTableExp() override;

    bool IsTableExp() const override { return true; }
    // Appends a UNION or EXCEPT operand and stores its operator and ALL on it.
    void AddSetTerm(TqmSqlNonJoinTableTerm* SetTerm, TqmSqlSetOp SetOp, bool All);
    // The query expression's one SELECT, nil for any other form.
    TqmSqlSELECT* SingleSelect() const;
    // The result of the query expression, with its rows or only its structure: an operand's own result,
    // or with set terms the combination, kept in FResultTable whose identity survives later calls.
    TqmSqlTableProxy* GetResultTable(TqmSqlContext* Context, bool aNeedData);
    // Frees the results GetResultTable built, where this tree still owns them.
    void ReleaseResultTable();
    // The rows of a derived table, in a new table owned by aOwner (qmsqlTableExpDerived.cpp): a SELECT's
    // result handed over, a join's materialised rows copied.
    TqmSqlTableProxy* BuildDerivedResult(TqmSqlContext* Context, TqmObject* aOwner);
    // The join the expression is, nil for any other form.
    TqmSqlJoinTableExp* Join() const;
    // Name lookups through a join inside the expression; nil for other forms.
    TqmSqlTableProxy* LookupTable(TqmSqlContext* Context, TqmObject* aOwner,
                                  const std::u16string& DatabaseName, const std::u16string& TableName);
    TqmSqlFieldProxy* ResolveColumn(TqmSqlContext* Context, const std::u16string& DatabaseName,
                                    const std::u16string& TableName, const std::u16string& ColumnName,
                                    const std::u16string& SourceLoc);
    TqmSqlFieldProxy* MapToResultField(TqmSqlContext* Context, TqmSqlFieldProxy* Field);
    // The UNIQUE predicate: no two rows of the result are equal (rows with NULLs never are).
    bool CheckNoDups(TqmSqlContext* Context);
    TqmSqlTableProxy* ResultTable() const { return FResultTable; }
    int32_t SetTermCount() const { return FSetTerms.Count(); }
    // UNION and EXCEPT of the operands in text order, into a new table owned by the expression
    // (qmsqlTableExpSetOps.cpp).
    TqmSqlTableProxy* CombineSetTerms(TqmSqlContext* Context);
    // A CREATE VIEW lies above.
    bool IsView() const;

    // A query statement used as a record filter: only a plain SELECT qualifies.
    bool WhereIsValidFilterStatement() override;
    void BindWhere(TqmSqlContext* aContext) override;
    TqmSqlTriStateBool EvaluateWhere(TqmSqlContext* Context) override;
    Variant EvaluateFirst(TqmSqlContext* Context) override;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    // Binding happens in the operands.
    void Bind(bool, TqmSqlContext*) override {}
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;

    TqmSqlJoinTableExp* FJoinTableExp = nullptr;
    TqmSqlNonJoinTableExp* FNonJoinTableExp = nullptr;
    TqmSqlTableExp* FNestedTableExp = nullptr;
    TqmSqlChildList<TqmSqlNonJoinTableTerm> FSetTerms;

  private:
    // Releases FResultTable whatever its owner.
    void FreeResultTable();

    TqmSqlTableProxy* FResultTable = nullptr;
};

// A FROM item: a named table or view ([database.]name), a derived table (FTableExp) or a table
// function (FFuncName with arguments), with its correlation name and, for a derived table, its column
// names.
class TqmSqlTableRef : public TqmSqlLockNode
{
    QM_CLASS(TqmSqlTableRef)

  public:
    using TqmSqlLockNode::TqmSqlLockNode;
    ~TqmSqlTableRef() override;

    // Appends a table-function argument.
    void AddParm(TqmSqlSimpleExpression* ValueExp) { FParmList.Add(ValueExp); }
    int32_t ParmCount() const { return FParmList.Count(); }
    // Names, clones of the query expression and the column list; table-function arguments cannot be
    // copied yet.
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // " " + [database + "."] + name [+ " AS " + alias], " (" + query + ")" ..., or " TABLE(...)".
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    // The database name is stored as DatabaseNameText gives it.
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    // Binding a named table (qmsqlTableRefBinding.cpp).
    std::u16string TableNameText() const { return FTablename.Get(); }
    std::u16string AliasText() const { return FAlias.Get(); }
    std::u16string DatabaseNameText() const { return FDatabaseName.Get(); }
    // A named item's table, opened on first use in aOpenMode and kept until ReleaseTable; nil when it
    // cannot be opened. The database is the one the item names, else the statement's.
    TqmSqlTableProxy* GetTable(TqmSqlContext* Context, TqmObject* aOwner, TqmSqlOpenmode aOpenMode);
    TqmSqlTableProxy* TableInternal() const { return FTableInternal; }
    // Closes the table opened by GetTable.
    void ReleaseTable();
    // The alias, else the table name, else "UNNAMED".
    std::u16string SQLName() const;
    // A derived table or joined table (no name, a query expression).
    bool IsDerived() const { return FTableExp && FTablename.Get().empty(); }
    // The item's table is a stored view's rows (known once the table is open).
    bool IsStoredView() const { return fIsView; }
    // The table named TableName (alias or name) among this item and the joins inside it; nil when none.
    TqmSqlTableProxy* LookupTable(TqmSqlContext* Context, TqmObject* aOwner,
                                  const std::u16string& DatabaseName, const std::u16string& TableName);
    TqmSqlFieldProxy* ResolveColumn(TqmSqlContext* Context, const std::u16string& DatabaseName,
                                    const std::u16string& TableName, const std::u16string& ColumnName,
                                    const std::u16string& SourceLoc);
    TqmSqlFieldProxy* MapToResultField(TqmSqlContext* Context, TqmSqlFieldProxy* Field);
    bool HasColumn(const std::u16string& ColumnName);
    // A derived item's rows brought up to date for Context (built again when the context changed).
    // True, with the rows left as they were, when the item's columns (a view's, or those of a derived
    // or joined item over one) are no longer those bound: the query over it must be bound again.
    bool Refresh(TqmSqlContext* Context);

    TqmSqlTokenName FFuncName;
    TqmSqlExecParmList FParmList;
    TqmSqlTokenName FAlias;
    TqmSqlTokenName FTablename;
    TqmSqlTableExp* FTableExp = nullptr;
    TqmSqlNodeList* FColumnList = nullptr;
    TqmSqlTokenName FDatabaseName;
    bool FIsAutoFilter = false;

  private:
    TqmSqlTableProxy* BuildDerived(TqmSqlContext* Context);
    void StampDerived(TqmSqlContext* Context);
    bool IsStampedFor(TqmSqlContext* Context) const;
    bool RefreshView(TqmSqlContext* Context);
    // Fresh's rows moved under the item's table when its columns are those bound (Fresh freed
    // otherwise, and false).
    bool AdoptRows(TqmSqlTableProxy* Fresh);
    // A table function's rows (qmsqlTableRefRoutines.cpp): the function is loaded with the table and
    // freed with it.
    TqmSqlTableProxy* OpenFunctionTable(TqmSqlContext* Context, TqmSqlDatabaseProxy* aDatabase);

    TqmSqlTableProxy* FTableInternal = nullptr;
    TqmSqlNode* FTargetFunc = nullptr;
    // The context stamps the derived rows were built for.
    int32_t fDerivedContextID = -1;
    int32_t fDerivedGeneration = -1;
    int64_t fDerivedRecordsRead = -1;
    // The item names a stored view: its rows are evaluated again for every execution.
    bool fIsView = false;
};

class TqmSqlTableRefList : public TqmSqlNodeList
{
    QM_CLASS(TqmSqlTableRefList)

  public:
    using TqmSqlNodeList::TqmSqlNodeList;

    TqmSqlNode* Add(TqmSqlNode* Item) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    TqmSqlTableRef* GetTableRef(int32_t Index) const { return static_cast<TqmSqlTableRef*>(GetItem(Index)); }
    // Takes the item out without freeing it.
    TqmSqlTableRef* Remove(int32_t Index);
    // Flattens one inner or cross join into the list (its ON condition into WHERE); True when it
    // changed the list. The list belongs to a SELECT.
    bool FlattenJoins(TqmSqlContext* Context);
};

class TqmSqlUsingItem : public TqmSqlNode
{
    QM_CLASS(TqmSqlUsingItem)

  public:
    using TqmSqlNode::TqmSqlNode;
    // The column name, compared ignoring case.
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // " " + the column name.
    std::u16string ToString() override;

    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    std::u16string ColumnNameStr() const { return FColumnName.Get(); }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }

    TqmSqlTokenName FColumnName;
};

class TqmSqlUsingList : public TqmSqlNodeList
{
    QM_CLASS(TqmSqlUsingList)

  public:
    using TqmSqlNodeList::TqmSqlNodeList;

    TqmSqlUsingItem* GetUsingItem(int32_t Index) const
    {
        return static_cast<TqmSqlUsingItem*>(GetItem(Index));
    }
    // An item names the column (ignoring case).
    bool ReferencesFieldName(const std::u16string& aName) const;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
};

// A joined table (qmsqlTableExpJoin.cpp): two FROM items combined by CROSS, INNER, LEFT, RIGHT or FULL
// JOIN under ON, USING or NATURAL. Binding opens both operands and lists the result columns (a USING or
// NATURAL column once, as COALESCE of both sides where both may supply it); the rows are materialised
// into a temporary table through the row builder in outer-join mode, and references from outside are
// answered with that table's fields.
class TqmSqlJoinTableExp : public TqmSqlLockNode
{
    QM_CLASS(TqmSqlJoinTableExp)

  public:
    explicit TqmSqlJoinTableExp(TqmSqlNode* AParent);
    ~TqmSqlJoinTableExp() override;

    // Join type, NATURAL, operands, ON condition and USING list.
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // " " + left, the join keywords, right, " ON" + condition, " USING (" + list + ")".
    std::u16string ToString() override;

    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlTableRef* TableRef1() const { return FTableRef1; }
    void SetTableRef1(TqmSqlTableRef* aValue) { FTableRef1 = aValue; }
    TqmSqlTableRef* TableRef2() const { return FTableRef2; }
    void SetTableRef2(TqmSqlTableRef* aValue) { FTableRef2 = aValue; }
    TqmSqlRowBuilder* RowBuilder() const { return FRowBuilder; }
    bool IsBound() const { return Bound; }
    TqmSQLJoinColumns& Columns() const { return *fColumns; }

    void Bind(TqmSqlContext* Context);
    // The statement form: the joined rows in a new table whose cursor goes to the caller.
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, int32_t& RecordsRead,
                     TqmAbstractCursor*& aCursor);
    // The join's own result table with its rows (built once, refreshed by RefreshResult).
    TqmSqlTableProxy* GetResultTable(TqmSqlContext* Context);
    void EnsureResultTable(bool NeedData, TqmSqlContext* Context);
    // The rows built again when Context is not the one they were built for. True, with nothing built,
    // when an operand's columns changed: the join is to be bound again.
    bool RefreshResult(TqmSqlContext* Context);
    // A new table of the joined rows (or only their structure), owned by the join.
    TqmSqlTableProxy* CreateResultTable(bool NeedData, TqmSqlContext* Context, TqmSqlTableProxy* aReuse,
                                        int32_t& RecordsRead);

    TqmSqlFieldProxy* BindColumn(TqmSqlContext* Context, bool aInAggregate,
                                 const std::u16string& DatabaseName, const std::u16string& TableName,
                                 const std::u16string& ColumnName, const std::u16string& SourceLoc,
                                 TqmSqlNode* BindingNode, TqmSqlBindingStyle BindingStyle,
                                 bool& aIsOuterReference, bool MustSucceed) override;
    TqmSqlFieldProxy* ResolveColumn(TqmSqlContext* Context, const std::u16string& DatabaseName,
                                    const std::u16string& TableName, const std::u16string& ColumnName,
                                    const std::u16string& SourceLoc);
    TqmSqlTableProxy* LookupTable(TqmSqlContext* Context, TqmObject* aOwner,
                                  const std::u16string& DatabaseName, const std::u16string& TableName);
    TqmSqlFieldProxy* MapToResultField(TqmSqlContext* Context, TqmSqlFieldProxy* Field);
    // The result position of a join column whose object is Field (or whose slave field is), -1 when none.
    int32_t ColumnOf(TqmSqlFieldProxy* Field) const;
    bool IsAmbiguousColumn(const std::u16string& ColumnName);
    bool Simplify(TqmSqlContext* Context);
    bool RefersTo(const std::u16string& aTableName);
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName);
    void Unbind();

    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;

    TqmSqlTableRef* FTableRef1 = nullptr;
    TqmSqlTableRef* FTableRef2 = nullptr;
    TqmSqlCondExp* FCondExp = nullptr;
    TqmSqlJoinType FJoinType = jtInner;
    bool FNatural = false;
    TqmSqlUsingList* FUsingList = nullptr;

  private:
    void BuildColumns(TqmSqlContext* Context);
    void AddEquality(TqmSqlCondTerm* aTerm, const std::u16string& aColumn);
    TqmSqlSimpleExpression* MakeCoalesce(TqmSqlContext* Context, TqmSqlFieldProxy* a, TqmSqlFieldProxy* b);
    TqmSqlTableProxy* OpenOperand(TqmSqlContext* Context, TqmSqlTableRef* aRef);
    void CheckSelectionAmbiguity();
    void CheckUsingQualification();
    void ClearColumns();
    void ReleaseResult();

    TqmIntf<IqmRequestCloseHandlerEvent> sjteRequestClose;
    bool Bound = false;
    bool Binding = false;
    TqmSqlTableProxy* TL2 = nullptr;
    TqmSqlTableProxy* TR2 = nullptr;
    TqmIntf<IqmLifetimeMonitorRef> TL2Monitor;
    TqmIntf<IqmLifetimeMonitorRef> TR2Monitor;
    TqmSQLJoinColumns* fColumns;
    TqmSqlRowBuilder* FRowBuilder = nullptr;
    TqmSqlCondExp* UsingCondExp = nullptr;
    TqmSqlTableProxy* FResultTable = nullptr;
    bool HaveData = false;
    bool FIsDependent = false;
    TqmSqlContext* FLastContext = nullptr;
    int32_t FLastContextID = -1;
    int32_t FLastGeneration = -1;
    int64_t FLastRecordsRead = -1;
};

class TqmSqlNonJoinTableExp : public TqmSqlLockNode
{
    QM_CLASS(TqmSqlNonJoinTableExp)

  public:
    using TqmSqlLockNode::TqmSqlLockNode;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    ~TqmSqlNonJoinTableExp() override;

    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    // The term's.
    TqmSqlTableProxy* GetResultTable(TqmSqlContext* Context, bool aNeedData);
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected);
    void ReleaseResultTable();

    TqmSqlNonJoinTableTerm* FNonJoinTableTerm = nullptr;
};

// One operand of UNION or EXCEPT: its first primary and its INTERSECT operands.
class TqmSqlNonJoinTableTerm : public TqmSqlLockNode
{
    QM_CLASS(TqmSqlNonJoinTableTerm)

  public:
    using TqmSqlLockNode::TqmSqlLockNode;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    ~TqmSqlNonJoinTableTerm() override;

    // Appends an INTERSECT operand and stores its ALL on it.
    void AddSetPrimary(TqmSqlNonJoinTablePrimary* aSetPrimary, bool aAll);
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    int32_t SetPrimariesCount() const { return FSetPrimaries.Count(); }
    // Without INTERSECT operands the first primary's result; with them a new combination on every
    // call, the previous one freed when the term owns it.
    TqmSqlTableProxy* GetResultTable(TqmSqlContext* Context, bool aNeedData);
    // The INTERSECT of the operands in order, into a new table owned by the term
    // (qmsqlTableExpSetOps.cpp).
    TqmSqlTableProxy* CombineIntersect(TqmSqlContext* Context);
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected);
    void ReleaseResultTable();

    TqmSqlNonJoinTablePrimary* FNonJoinTablePrimary = nullptr;
    bool FAll = false;
    TqmSqlSetOp FSetOp = soUnion;
    TqmSqlChildList<TqmSqlNonJoinTablePrimary> FSetPrimaries;

  private:
    TqmSqlTableProxy* FResultTable = nullptr;
};

// A SELECT, a parenthesised set term, or a table function call (TABLE(f(...))).
class TqmSqlNonJoinTablePrimary : public TqmSqlLockNode
{
    QM_CLASS(TqmSqlNonJoinTablePrimary)

  public:
    using TqmSqlLockNode::TqmSqlLockNode;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    ~TqmSqlNonJoinTablePrimary() override;

    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    // The SELECT's or the nested expression's; a procedure call is refused with a statement error.
    TqmSqlTableProxy* GetResultTable(TqmSqlContext* Context, bool aNeedData);
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected);
    void ReleaseResultTable();

    TqmSqlRootNode* FExecStatement = nullptr;
    TqmSqlSELECT* FSelectSt = nullptr;
    TqmSqlNonJoinTableExp* FNonJoinTableExp = nullptr;
    bool FAll = false;
};

// ---------------------------------------------------------------------------------------------------
// VALUES rows

// One value of a row: an expression, DEFAULT (FDefault) or NULL (neither). A lone literal is kept as its
// tokens (TqmSqlValueLiteral) until something asks for the expression (Simplex), and then made into the
// expression the parser would have built; a walk of the tree (Traverse) meets no expression nodes below
// such an item. Its streamed form is the expression's.
class TqmSqlValueItem : public TqmSqlNode
{
    QM_CLASS(TqmSqlValueItem)

  public:
    using TqmSqlNode::TqmSqlNode;
    ~TqmSqlValueItem() override;

    bool Default() const { return FDefault; }
    // The expression; a kept literal is made into it first. Nil for DEFAULT and NULL.
    TqmSqlSimpleExpression* Simplex();
    // Takes aExpression (owned) as the value.
    void SetSimplex(TqmSqlSimpleExpression* aExpression);
    // The lone literal kept in place of the expression, of kind vlkNone when there is none.
    const TqmSqlValueLiteral& Literal() const { return FLiteral; }
    // Keeps aLiteral as the value, in place of an expression.
    void SetLiteral(const TqmSqlValueLiteral& aLiteral);

    // The expression's; without one the type raises "undefined", the size is 1 and the decimals 0.
    TqmFieldType GetType(TqmSqlContext* Context) override;
    int32_t GetSize(TqmSqlContext* Context) override;
    int32_t GetDecimals(TqmSqlContext* Context) override;
    // True for DEFAULT, NULL and a literal; else the expression's answer without a context.
    bool IsDeterministic(bool aWithinRow);
    // No expression: NULL or DEFAULT.
    bool IsNull() const { return FSimplex == nullptr && !FLiteral; }
    bool RefersTo(const std::u16string& aTableName);
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName);
    void Unbind();

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // "DEFAULT ", the expression's text, or "NULL ".
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    bool FDefault = false;

  private:
    TqmSqlSimpleExpression* FSimplex = nullptr;
    TqmSqlValueLiteral FLiteral;
};

// One row; it stays deterministic while every item added is.
class TqmSqlValueList : public TqmSqlNodeList
{
    QM_CLASS(TqmSqlValueList)

  public:
    using TqmSqlNodeList::TqmSqlNodeList;

    TqmSqlNode* Add(TqmSqlNode* Item) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    TqmSqlValueItem* GetValueItem(int32_t Index) const
    {
        return static_cast<TqmSqlValueItem*>(GetItem(Index));
    }
    bool IsDeterministic() const { return FIsDeterministic; }
    bool RefersTo(const std::u16string& aTableName);
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName);
    void Unbind();
    // "(" + the items' texts separated by ", " + ")".
    std::u16string ToString() override;

    bool FIsDeterministic = true;
};

// The rows of an INSERT ... VALUES.
class TqmSqlValueListList : public TqmSqlNodeList
{
    QM_CLASS(TqmSqlValueListList)

  public:
    using TqmSqlNodeList::TqmSqlNodeList;

    TqmSqlNode* Add(TqmSqlNode* Item) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    TqmSqlValueList* GetRow(int32_t Index) const { return static_cast<TqmSqlValueList*>(GetItem(Index)); }
    bool IsDeterministic() const { return FIsDeterministic; }
    // Moves every row of aList to the end of this list and empties aList; the determinism flag stays.
    // The rows must hold no statement.
    void Merge(TqmSqlValueListList& aList);
    bool RefersTo(const std::u16string& aTableName);
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName);
    void Unbind();
    // "VALUES " and the rows' texts, each but the last followed by "," and CR LF.
    std::u16string ToString() override;

    bool FIsDeterministic = true;
};

// Registers the streamed node classes of the query nodes (once per process; counted).
void qmStartSqlTableExp();
void qmStopSqlTableExp();

} // namespace qm
