#pragma once
// A single SELECT: DISTINCT, TOP, the select list, INTO, the FROM list, WHERE, GROUP BY, HAVING and
// ORDER BY, with the nodes of its lists (selections, grouping columns, ordering items), the flat list of
// the tables it reads and the names of its output columns.
//
// A SELECT binds itself to the tables of its FROM list on its first use, expands its wildcards, and
// builds its result into a temporary table: the row builder fills it from the FROM tables under WHERE,
// then ORDER BY sorts it (unless an index gave the order) and TOP trims it. Run as a statement it hands
// the result's cursor to the caller, read-only. Forms that are not built yet (DISTINCT, INTO,
// table functions) are refused with a statement error. A query with GROUP BY, HAVING or aggregates
// takes the grouped paths. Inner and cross joins are flattened into the FROM list before binding;
// other joins and derived tables are FROM items whose rows are materialised.
// Their streamed forms are in qmsqlTableExpStreaming.cpp.

#include "dictionary/qmsdKeyDescriptor.h"
#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseColumns.h"
#include "sql/qmsqlBaseNodeList.h"
#include "sql/qmsqlBaseTokens.h"
#include "sql/qmsqlColumnsStamp.h"
#include "sql/qmsqlCondExpPredicates.h"
#include "sql/qmsqlKeptResult.h"
#include "server/qmsdServerEngineCursor.h"
#include "sql/qmsqlProxiesDatabase.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qm
{

class TqmIndexDescriptor;
class TqmLocaleDescriptor;
class TqmSqlAggregate;
class TqmSqlCompareFlags;
class TqmSqlCondExp;
class TqmSqlFacParm;
class TqmSqlKeyIterateInfo;
class TqmSqlRowBuilder;
class TqmSqlSELECT;
class TqmSqlSimpleExpression;
class TqmSqlTableExp;
class TqmSqlTableProxy;
class TqmSqlTableRef;
class TqmSqlTableRefList;

// One item of the select list: a value (a column reference of no name for *) and its alias.
class TqmSqlSelection : public TqmSqlColumnDefiner
{
    QM_CLASS(TqmSqlSelection)

  public:
    using TqmSqlColumnDefiner::TqmSqlColumnDefiner;
    ~TqmSqlSelection() override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    // Adds the output column: the alias, else the expression's title made an identifier, made unique
    // among the target's columns with "_2", "_3" ...
    void AddColumnDef(TqmSqlColumnListOwner& Target) override;
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // The expression's text, then " AS" and the alias's text.
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;

    TqmSqlSimpleExpression* FSimpleExpression = nullptr;
    TqmSqlColumn* FColumn = nullptr;
};

class TqmSqlSelectionList : public TqmSqlNodeList
{
    QM_CLASS(TqmSqlSelectionList)

  public:
    using TqmSqlNodeList::TqmSqlNodeList;

    TqmSqlNode* Add(TqmSqlNode* Item) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    TqmSqlSelection* GetSelection(int32_t Index) const
    {
        return static_cast<TqmSqlSelection*>(GetItem(Index));
    }
    // Takes the item out without freeing it.
    TqmSqlSelection* Remove(int32_t Index);
};

// A GROUP BY column with its collation.
class TqmSqlGroupColumn : public TqmSqlBaseColumn
{
    QM_CLASS(TqmSqlGroupColumn)

  public:
    using TqmSqlBaseColumn::TqmSqlBaseColumn;
    ~TqmSqlGroupColumn() override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    // The table and column names only.
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // " " + [table + "."] + column.
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }

    TqmSqlCompareFlags* FCompareFlags = nullptr;
    int32_t FLocaleInt = 0;
    TqmSqlTokenName FCollationName;
};

class TqmSqlGroupColumnList : public TqmSqlNodeList
{
    QM_CLASS(TqmSqlGroupColumnList)

  public:
    using TqmSqlNodeList::TqmSqlNodeList;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
};

class TqmSqlOrderColumn : public TqmSqlBaseColumn
{
    QM_CLASS(TqmSqlOrderColumn)

  public:
    using TqmSqlBaseColumn::TqmSqlBaseColumn;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // " " + [table + "."] + column.
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    // Table + "." + column, or the column; the column in double quotes when it holds a blank or is a
    // reserved word.
    std::u16string QualifiedName() const;
};

// An ORDER BY item: a column (FColumn) or a 1-based column number (FIndex), with its sort options.
class TqmSqlOrderItem : public TqmSqlNode
{
    QM_CLASS(TqmSqlOrderItem)

  public:
    using TqmSqlNode::TqmSqlNode;
    ~TqmSqlOrderItem() override;
    // An item by column number is stored with an order column of no names, which no parsed item has.
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // The column's text trimmed (or " " + the number), then DESC, LOCALE, IGNORE CASE, the compare
    // flags and the NULL placement.
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    // The LOCALE number, else the locale of the collation name ("Unknown collation:%s"), else 0.
    int32_t GetLocale();

    TqmSqlOrderColumn* FColumn = nullptr;
    int32_t FIndex = 0;
    bool FDescending = false;
    TqmSqlCompareFlags* FCompareFlags = nullptr;
    bool FIgnoreCase = false;
    int32_t FLocaleInt = 0;
    TqmNullBehaviour FNullBehaviour = nbTop;
    TqmSqlTokenName FCollationName;
};

class TqmSqlOrderList : public TqmSqlNodeList
{
    QM_CLASS(TqmSqlOrderList)

  public:
    using TqmSqlNodeList::TqmSqlNodeList;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;

    TqmSqlOrderItem* GetOrderItem(int32_t Index) const
    {
        return static_cast<TqmSqlOrderItem*>(GetItem(Index));
    }
};

// The output column names of a SELECT, for ORDER BY matching: each name with its first position.
class TqmSqlOrderByScope : public TqmObject
{
  public:
    void AddColumn(const std::u16string& ColumnName);
    void Clear() { fColumns.clear(); }
    // The stored position, -1, or with MustExist "Unknown column in ORDER BY clause:%s".
    int32_t FindColumn(const std::u16string& ColumnName, bool MustExist) const;

  private:
    std::map<std::u16string, int32_t, TqmTextOrdinalLess> fColumns;
};

// One table a SELECT reads: the FROM item's names and its table once opened.
class TqmInternalTableRef : public TqmObject
{
  public:
    TqmInternalTableRef(const std::u16string& aDatabaseName, const std::u16string& aName,
                        TqmSqlTableRef* aTableRef)
        : DatabaseName(aDatabaseName), Name(aName), TableRef2(aTableRef)
    {
    }

    TqmSqlTableProxy* Table() const { return fTableInternal; }
    void SetTable(TqmSqlTableProxy* aTable) { fTableInternal = aTable; }

    std::u16string DatabaseName;
    std::u16string Name;
    TqmSqlTableRef* TableRef2;

  private:
    TqmSqlTableProxy* fTableInternal = nullptr;
};

class TqmInternalTableRefList : public TqmObject
{
  public:
    int32_t Add(TqmInternalTableRef* aRef);
    int32_t Count() const { return int32_t(FList.size()); }
    TqmInternalTableRef* GetItem(int32_t Index) const;
    // The first entry named TableName (and DatabaseName when given), ignoring case; -1 when none.
    int32_t IndexOf(const std::u16string& DatabaseName, const std::u16string& TableName) const;
    void Clear() { FList.clear(); }

  private:
    struct TFree
    {
        void operator()(TqmInternalTableRef* aRef) const { qmFree(aRef); }
    };
    std::vector<std::unique_ptr<TqmInternalTableRef, TFree>> FList;
};

class TqmSqlSELECT : public TqmSqlColumnListOwner, public IqmSqlSubquery
{
    QM_CLASS(TqmSqlSELECT)

  public:
    explicit TqmSqlSELECT(TqmSqlNode* AParent);
    ~TqmSqlSELECT() override;

    bool IsSelect() const override { return true; }
    int32_t GetVersion() const override { return 2; }
    // The TOP count in force, else the literal one.
    int32_t LimitInt() const { return FLimitInt >= 0 ? FLimitInt : FFixedLimitInt; }
    bool HaveAggregates() const { return FHaveAggregates; }
    TqmSqlTableProxy* ResultTable() const { return FResultTable; }
    TqmSqlRowBuilder* RowBuilder() const { return FRowBuilder.get(); }
    TqmInternalTableRefList& TablesReferencedByOrder() { return fTablesReferencedByOrder; }

    void Assign(TqmSqlNode& Source) override;
    // DISTINCT, INTO names, select list, FROM list, WHERE, GROUP BY, HAVING and ORDER BY; not TOP.
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    // The layout of version 2 with marker -102; a SELECT with a TOP start writes marker -103 and the
    // start's fixed value, parameter and expression after item 15.
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlFieldProxy* BindColumn(TqmSqlContext* Context, bool aInAggregate,
                                 const std::u16string& DatabaseName, const std::u16string& TableName,
                                 const std::u16string& ColumnName, const std::u16string& SourceLoc,
                                 TqmSqlNode* BindingNode, TqmSqlBindingStyle BindingStyle,
                                 bool& aIsOuterReference, bool MustSucceed) override;
    void ParametersChanged() override;
    void Bind(bool Prebinding, TqmSqlContext* Context) override;
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool RefersToContextVars(TqmSqlContext* Context) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;

    // The result, built with data or only its structure; owned by the SELECT while its owner is it.
    TqmSqlTableProxy* BuildResult(TqmSqlContext* Context, bool aNeedData, TqmSqlTableProxy* aReusable,
                                  int32_t& RecordsRead);
    bool IsBound() const { return Bound > 0; }
    // Frees the result table when the SELECT owns it.
    void ReleaseResultTable();
    // Hands the result table the SELECT owns to the caller (its owner cleared); nil when it owns none.
    TqmSqlTableProxy* TakeResultTable();
    // A CREATE VIEW lies above.
    bool IsView() const;

    // The SELECT as a subquery (qmsqlTableExpSelectSubquery.cpp). Its result is kept for one statement
    // context; a correlated SELECT builds it anew for every outer row, one inside a loop or reading
    // context variables whenever the context's generation changes.
    bool IsDependent() override;
    void BindSubquery(TqmSqlContext* Context) override;
    void UnbindSubquery() override;
    int32_t ColumnCount() override;
    TqmFieldType FirstColumnType(TqmSqlContext* Context) override;
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType, bool aAllowMultiple) override;
    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table) override;
    bool AllColumnReferencesQualified(const std::u16string& AliasName,
                                      TqmSqlQualRefList& QualRefList) override;
    TqmSqlCondExp* WhereCondition() override { return FCondExpWhere; }
    bool CheckNonEmpty(TqmSqlContext* Context) override;
    bool CheckNoDups(TqmSqlContext* Context) override;
    bool CheckForValue(TqmSqlContext* Context, const Variant& aValue, bool aPadded) override;
    Variant CheckInValue(TqmSqlContext* Context, const Variant& aValue, bool aPadded) override;
    Variant CheckAllValues(TqmSqlContext* Context, TqmSqlRelOp aOp, const Variant& aValue) override;
    Variant CheckAnyValue(TqmSqlContext* Context, TqmSqlRelOp aOp, const Variant& aValue) override;
    bool Match(TqmSqlContext* Context, const Variant& aValue, bool aUnique,
               TqmSqlMatchOption aOption) override;
    // The value of a scalar subquery: NULL without a row; more than one row or column raises.
    Variant ScalarValue(TqmSqlContext* Context);
    TqmLocaleDescriptor* FirstColumnLocaleDesc(TqmSqlContext* Context);
    bool IsCorrelatedSubquery(TqmSqlContext* Context);
    // The subquery's result, built when missing or stale; "INTO" cannot be used here.
    TqmSqlTableProxy* GetResultTable(TqmSqlContext* Context, bool aNeedData);

    bool FDistinct = false;
    // Set by an IN subquery's key range before it reads the result: each value is wanted once.
    bool FSpecialInSubquery = false;
    TqmSqlSelectionList* FSelectionList = nullptr;
    TqmSqlTableRefList* FTableRefList = nullptr;
    TqmSqlGroupColumnList* FGroupColumnList = nullptr;
    TqmSqlCondExp* FCondExpWhere = nullptr;
    TqmSqlCondExp* FCondExpHaving = nullptr;
    TqmSqlOrderList* FOrderList = nullptr;
    int32_t FLimitInt = -1;
    int32_t FLimitStart = -1;
    bool FLimitPercent = false;
    bool FInWhere = false;
    TqmSqlTokenName FTargetTable;
    TqmSqlTokenName FTargetDatabase;
    int32_t FFixedLimitInt = -1;
    int32_t FFixedLimitStart = -1;
    // TOP given as a parameter marker (created with the SELECT's parent as parent, owned here) or as an
    // expression.
    TqmSqlFacParm* fLimitIntFactor = nullptr;
    TqmSqlFacParm* fLimitStartFactor = nullptr;
    TqmSqlSimpleExpression* fLimitIntExp = nullptr;
    TqmSqlSimpleExpression* fLimitStartExp = nullptr;
    bool RequestLive = false;

  private:
    struct TFreeBuilder
    {
        void operator()(TqmSqlRowBuilder* aBuilder) const;
    };

    // A table of the FROM list is to be closed (another session deletes or restructures it): the
    // SELECT lets go of its tables unless it is running.
    void TableCloseRequested();
    // The SELECT is a statement of its script and another query follows it: the tables are released
    // once the result is built. The script does not change after parsing: asked once.
    bool LaterQueryInBlock();
    bool FindLaterQueryInBlock();
    void ClearClauses();
    // Unbind's work, inside a use of the tree.
    void UnbindParts();
    void ClearTableReferences();
    // A LEFT or RIGHT join whose NULL-supplying side every OR-term of WHERE rejects NULLs of becomes an
    // inner join (qmsqlTableExpSelectJoins.cpp); True when one changed.
    bool OuterJoinsMadeInner();
    // x.k IN (SELECT k FROM s) becomes a join with the derived table SELECT DISTINCT k FROM s
    // (qmsqlTableExpSelectRewrites.cpp); True when it changed the tree.
    bool InSubqueryFlattened();
    // In a correlated subquery over one table, SELECT ... FROM s WHERE s.k = x.k, the table becomes the
    // derived table (SELECT * FROM s) s, built once per execution and kept across the outer rows
    // (qmsqlTableExpSelectRewrites.cpp); True when it changed the tree.
    bool CorrelatedTableDerived();
    // The columns of a joined or derived FROM item for `*` or `t.*` (qmsqlTableExpSelectJoins.cpp).
    bool ExpandJoinWildcard(TqmInternalTableRef& Entry, const std::u16string& Filter,
                            std::vector<std::pair<std::u16string, std::u16string>>& Columns,
                            TqmSqlContext* Context);
    void RefuseUnbuiltForms();
    void ComputeLimits(TqmSqlContext* Context);
    void OpenTables(TqmSqlContext* Context);
    void ExpandWildcards(TqmSqlContext* Context);
    void FlagAggregates();
    TqmSqlTableProxy* FindTableFor(const std::u16string& DatabaseName, const std::u16string& TableName,
                                   std::u16string& aDisplayName);

    // The plain path (qmsqlTableExpSelectPlain.cpp).
    TqmSqlTableProxy* ExecutePlain(TqmSqlContext* Context, bool aNeedData, TqmSqlTableProxy* ReusableTable,
                                   int32_t& RecordsRead);
    void AddHiddenOrderColumns();
    TqmSqlFieldDefList* BuildResultFieldDefs(TqmSqlContext* Context);
    // A result column's type where it is not the expression's own (an aggregate's result).
    struct TResultColumnType
    {
        TqmFieldType Type;
        int32_t Size;
        int32_t Decimals;
    };
    // The output columns are those aDefs describes (the kept result's). Their types are aTypes when
    // given (one a column), else the expressions' own, and a NULL literal never matches.
    bool ColumnsAsKept(TqmSqlContext* Context, const TqmSqlFieldDefList& aDefs,
                       const std::vector<TResultColumnType>* aTypes = nullptr);
    // The row builder's column list still copies into aTable from the columns' sources of now.
    bool ColumnListStands(TqmSqlContext* Context, TqmSqlTableProxy* aTable);
    // The output columns are plain columns of this query's own named base tables, in its database
    // (qmsqlTableExpSelectColumnsStamp.cpp): their columns found once stand until the query is bound
    // again or a table structure changes (TqmSqlColumnsStamp).
    bool ColumnsMayBeStamped(TqmSqlContext* Context);
    TqmIndexDescriptor* BuildOrderByIndex(TqmSqlContext* Context, TqmSqlTableProxy& Table);
    int32_t ResolveOrderColumn(TqmSqlContext* Context, TqmSqlTableProxy& Table, const std::u16string& Name);
    // ORDER BY, TOP and SYSTEM_ROW# over the rows built; the table is freed on failure.
    TqmSqlTableProxy* FinishPlainResult(TqmSqlContext* Context, TqmSqlTableProxy* Table);
    void SortOrderBy(TqmSqlContext* Context, TqmSqlTableProxy*& Table);
    void ApplyTop(TqmSqlTableProxy*& Table);
    bool RowsDistinctByUniqueKey(TqmSqlContext* Context);
    void NumberSystemRows(TqmSqlContext* Context, TqmSqlTableProxy* Table);

    // Key iteration (qmsqlTableExpSelectKeyIteration.cpp): the rows of DISTINCT or GROUP BY read as the
    // distinct keys of an index of the single table, without a record read. KeyIteratedRows answers
    // False (Target left empty) when the index turned out to call different values equal.
    bool FindGroupingIndex(TqmSqlContext* Context, TqmSqlKeyIterateInfo& Info);
    bool KeyIteratedRows(TqmSqlContext* Context, TqmSqlKeyIterateInfo& Info, TqmSqlTableProxy& Target);
    TqmKeyIteratorResult KeyIterated(TqmSqlKeyIterateInfo& Info, const uint8_t* aKey);
    void WriteKeyRow(TqmSqlKeyIterateInfo& Info);

    // Live results (qmsqlTableExpSelectLive.cpp): a cursor on the base table in place of a copy, or
    // False with the reason in the plan log.
    bool TryLiveResult(TqmSqlContext* Context, TqmSqlTableProxy*& LiveTable);
    bool WhereHasInSubquery();
    bool SelectsSubquery();

    // GROUP BY and aggregates without it (qmsqlTableExpSelectGrouped.cpp).
    TqmSqlTableProxy* ExecuteGroupBy(TqmSqlContext* Context, bool aNeedData, int32_t& RecordsRead);
    TqmSqlTableProxy* ExecuteAggregate(TqmSqlContext* Context, bool aNeedData, int32_t& RecordsRead);
    TqmSqlTableProxy* CountStarResult(const std::u16string& ColumnName);
    TqmSqlTableProxy* AggregateInOnePass(TqmSqlContext* Context, bool aNeedData, int32_t& RecordsRead,
                                         std::vector<TqmSqlAggregate*>& Aggregates);
    TqmSqlTableProxy* AggregateIntermediate(TqmSqlContext* Context, bool aNeedData, int32_t& RecordsRead,
                                            std::vector<TqmSqlAggregate*>& Aggregates);
    void CollectAggregates(std::vector<TqmSqlAggregate*>& List);
    void CheckGroupedSelection(TqmSqlContext* Context);
    void CheckAggregateSelection(TqmSqlContext* Context);
    void EnsureRowBuilder(TqmSqlContext* Context);
    // Runs the row builder into Target (nil: the builder's loop procedure) inside a transaction.
    void RunRowBuilder(TqmSqlContext* Context, TqmSqlTableProxy* Target, int32_t& RecordsRead);
    // One row of the output expressions into Table when HAVING holds.
    bool WriteAggregateRow(TqmSqlContext* Context, TqmSqlTableProxy& Table);
    // The result of an IN list or MATCH is sorted on all its columns; any other is sorted by ORDER BY.
    void FinishGroupedResult(TqmSqlContext* Context, TqmSqlTableProxy*& Table, bool aNeedData);
    void SortGroupedResult(TqmSqlContext* Context, TqmSqlTableProxy*& Table, bool aNeedData);
    void MakeSortedCopy(TqmSqlTableProxy*& Table);

    TqmSqlTableProxy* FResultTable = nullptr;
    // Run as a statement: the result table kept for the next execution.
    TqmSqlKeptResult fKeptResult;
    // The kept table's columns found equal to the output columns, on the plain path.
    TqmSqlColumnsStamp fColumnsStamp;
    TqmIntf<IqmRequestCloseHandlerEvent> ssRequestClose;
    TqmInternalTableRefList fTablesReferencedByOrder;
    std::map<std::u16string, int32_t, TqmTextOrdinalLess> TableAliases;
    bool FHaveAggregates = false;
    std::unique_ptr<TqmSqlRowBuilder, TFreeBuilder> FRowBuilder;
    // The kept result table the row builder's column list was made for, with the field each column
    // copied (nil for a computed column): the next run on that table with the same sources reuses it.
    TqmSqlTableProxy* fColumnListTable = nullptr;
    std::vector<TqmSqlFieldProxy*> fColumnSources;
    // LaterQueryInBlock's answer: -1 not asked yet.
    int8_t fLaterQuery = -1;
    // qmNamesMetaTable's answer for the bound query: -1 not asked yet.
    int8_t fNamesMetaTable = -1;
    TqmSqlOrderByScope FOrderByScope;
    TqmSqlSelectionList* fOrigSelectionList = nullptr;
    int32_t Bound = 0;
    int32_t BoundGen = 0;
    bool Binding = false;
    bool fFirstSimplify = true;
    // The output columns the hidden ORDER BY columns start at.
    int32_t fVisibleColumns = 0;

    // Subquery state (qmsqlTableExpSelectSubquery.cpp).
    enum TVolatile : uint8_t
    {
        svUnchecked,
        svNo,
        svContext,
        svGeneration,
        svRecord,
    };
    void EnsureResult(TqmSqlContext* Context, bool aNeedData, bool aAtMostTwoRows);
    void EnsureBoundForQuestions(TqmSqlContext* Context);
    // The kind of staleness, known once bound; then whether the kept result is stale for Context.
    void CheckVolatile(TqmSqlContext* Context);
    bool IsVolatile(TqmSqlContext* Context);
    TqmSqlFieldProxy* SingleVisibleField(const char16_t* aMessage);
    bool FIsDependent = false;
    bool HaveData = false;
    TVolatile FVolatile = svUnchecked;
    int32_t FLastContextID = -1;
    int32_t FLastGeneration = -1;
    int64_t FLastRecordsRead = -1;
    // The sorted values of an IN result that is kept, for lookups; built on the first IN test.
    std::vector<Variant> fInValues;
    bool fInValuesBuilt = false;
    bool fInValuesTrimmed = false;
    bool fInValuesHaveNull = false;
    // Some row equals aValue (not NULL); SawNull tells whether a NULL row was met on the way.
    bool FindInValue(TqmSqlContext* Context, const Variant& aValue, bool aPadded, bool& SawNull);
};

// The table's name with " (" + alias + ")" when aliased; "#INTERNAL_" + the proxy's identity in hex
// when that is empty. Used in plan log lines.
std::u16string TableDisplayName(TqmSqlTableProxy* Table);
// A without a locale takes B; with one, B must have none or an equal one.
bool MergeLocaleDescriptors(TqmLocaleDescriptor* A, TqmLocaleDescriptor* B);
// The alias of the first select-list item that is a plain reference to FieldName of the table (or
// unqualified) and has an alias; otherwise FieldName.
std::u16string ColumnAliasOf(TqmSqlSELECT* Select, TqmSqlTableProxy* Table, const std::u16string& FieldName);

} // namespace qm
