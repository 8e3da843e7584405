// Live results of a SELECT: instead of a copy, the client gets a cursor on the base table itself (a
// duplicate of the table's cursor in the ORDER BY index, restricted to a key range from WHERE and
// wrapped in a mapping cursor that filters by WHERE and maps the output columns), so that edits
// through it change the base table. Every refusal says why in the plan log and leaves the plain path
// to build a materialised result.
//
// The filter is the WHERE condition's SQL text, compiled again by the cursor's filter statement. A
// text that parses back to another condition (a Unicode literal, for one) would show other rows than
// the materialised result: the live result is refused unless the parse equals the WHERE.
//
// The key range is only ever as wide as the condition or wider, the filter removing the rest: it is
// built from equalities on the leading key fields and one closing pair of bounds, each compared with
// a value free of column references and fitted to the key field so that it never cuts a match off,
// and only on key fields that are not texts (whose comparisons follow case, padding and collation
// rules a key range need not share).

#include "dictionary/qmsdLocaleDescriptor.h"
#include "platform/Format.h"
#include "sql/CocoaBaseWTokenList.h"
#include "sql/qmSQLParse.h"
#include "sql/qmSQLTok.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlCondExpPredicates.h"
#include "sql/qmsqlFilterWhere.h"
#include "sql/qmsqlKeyBounds.h"
#include "sql/qmsqlLiveCursorMapping.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlTableExpSelect.h"

#include <memory>
#include <vector>

namespace qm
{

namespace
{

struct TFreeTable
{
    void operator()(TqmSqlTableProxy* aTable) const
    {
        aTable->SetOwner(nullptr);
        qmFree(aTable);
    }
};
using TLiveTableHold = std::unique_ptr<TqmSqlTableProxy, TFreeTable>;

bool IsTextType(TqmFieldType aType)
{
    return aType == qmtChar || aType == qmtWideChar || aType == qmtShortString || aType == qmtNullString ||
           aType == qmtWideString;
}

// True when aText, compiled as a filter's WHERE, is the condition aWhere again.
bool ParsesBackTo(const std::u16string& aText, TqmSqlCondExp& aWhere)
{
    const std::u16string query = u"SELECT * FROM x WHERE " + aText + u";";
    std::unique_ptr<TTokenList> tokens;
    TqmSQLTokenizer tokenizer;
    if (!tokenizer.Tokenize(query.data(), int32_t(query.size()), false, false, tokens)) return false;
    TqmSQLParser parser(tokens.get());
    if (!parser.Parse()) return false;
    parser.SetSource(query);
    TqmSqlBlock* root = nullptr;
    bool equal = false;
    try
    {
        // The text may not compile at all: a NULL parameter prints as a comparison with the NULL
        // literal, which the compiler refuses.
        parser.Compile();
        root = parser.TakeRootNode();
        TqmSqlCondExp* where = root ? qmSqlFilterWhere(*root, false) : nullptr;
        equal = where && where->Equals(&aWhere);
    }
    catch (...)
    {
        equal = false;
    }
    TqmSqlNode::FreeNode(root);
    return equal;
}

// The key range the single term aTerm gives on the index whose key fields are aSegments: the depth
// of its last key field (-1 for none), the low and high values per key field (unassigned where open).
int32_t BuildKeyRange(TqmSqlContext* Context, TqmSqlTableProxy& Table, TqmSqlBlock* Block,
                      const TqmSqlIndexSegmentInfoArray& Segments, TqmSqlCondTerm& Term,
                      std::vector<Variant>& Low, std::vector<Variant>& High)
{
    auto verbose = [Block](const std::u16string& aLine)
    {
        if (Block) Block->LogVerbose(aLine);
    };
    // The value a usable relation of aFactor on key field aSegment compares with; False when none.
    auto relation = [&](TqmSqlCondFactor* aFactor, const TqmSqlIndexSegmentInfo& aSegment, TqmSqlRelOp& aOp,
                        TqmSqlFieldProxy*& aField, Variant& aValue)
    {
        TqmSqlNode* argument = nullptr;
        bool sameCase = false, isNullTest = false;
        aField = nullptr;
        if (!aFactor->IsRelationTo(Context, &Table, aField, aOp, argument, sameCase, isNullTest, false))
            return false;
        if (isNullTest || !aField || aField->Index() != aSegment.FieldNo) return false;
        auto* expression = dynamic_cast<TqmSqlSimpleExpression*>(argument);
        if (!expression || expression->HasFieldRef() || !expression->IsDeterministic(Context, false))
        {
            verbose(u"  argument is not a simple expression");
            return false;
        }
        if (IsTextType(aField->GetType()) || aSegment.IsTextKey)
        {
            verbose(u"  key does not match conditions:");
            return false;
        }
        aValue = expression->GetValue(Context);
        verbose(u"  Found relation:\"" + aFactor->ToString() + u"\"");
        return true;
    };

    const int32_t segmentCount = int32_t(Segments.size());
    Low.assign(size_t(segmentCount), Variant());
    High.assign(size_t(segmentCount), Variant());
    for (int32_t depth = 0;; ++depth)
    {
        if (depth >= segmentCount)
        {
            verbose(u"Not enough columns in index key");
            return depth - 1;
        }
        const TqmSqlIndexSegmentInfo& segment = Segments[size_t(depth)];
        // An equality whose value the key holds exactly goes on to the next key field; a widened one
        // is a closed range that ends the key here.
        TqmSqlKeyFit equal = kfDropped;
        for (int32_t f = 0; f < Term.CondFactorCount() && equal == kfDropped; ++f)
        {
            verbose(u"Considering equality expressions (if any)");
            TqmSqlRelOp op = roNone;
            TqmSqlFieldProxy* field = nullptr;
            Variant value;
            if (!relation(Term.GetCondFactor(f), segment, op, field, value) || op != roEQ) continue;
            if (value.IsEmptyOrNull())
            {
                verbose(u"  NULL value argument");
                return -1;
            }
            Variant low, high;
            equal = FitEqualityKey(field, value, low, high);
            if (equal == kfEmpty) return -1;
            if (equal == kfDropped) continue;
            Low[size_t(depth)] = low;
            High[size_t(depth)] = high;
            verbose(u"  equal range found");
        }
        if (equal == kfExact) continue;
        if (equal == kfWidened) return depth;
        if (!segment.Ascending) return depth - 1;
        bool found = false;
        for (int32_t f = 0; f < Term.CondFactorCount(); ++f)
        {
            verbose(u"Considering non-equality expressions (if any)");
            TqmSqlRelOp op = roNone;
            TqmSqlFieldProxy* field = nullptr;
            Variant value;
            if (!relation(Term.GetCondFactor(f), segment, op, field, value) || value.IsEmptyOrNull())
                continue;
            const bool upper = op == roLE || op == roL;
            if (!upper && op != roGE && op != roG) continue;
            Variant& bound = upper ? High[size_t(depth)] : Low[size_t(depth)];
            if (!bound.IsEmpty()) continue;
            // Both limits are included: a strict bound keeps its limit, which the filter removes.
            Variant key;
            bool include = true;
            const TqmSqlKeyFit fit = FitRangeKey(field, value, upper, key, include);
            if (fit != kfExact && fit != kfWidened) continue;
            bound = key;
            verbose(op == roLE   ? u"  <= sub-range found"
                    : op == roL  ? u"  < sub-range found"
                    : op == roGE ? u"  >= sub-range found"
                                 : u"  > sub-range found");
            found = true;
        }
        return found ? depth : depth - 1;
    }
}

// Entries before the first unassigned one, at most aLimit.
int32_t AssignedCount(const std::vector<Variant>& aValues, int32_t aLimit)
{
    int32_t count = 0;
    while (count < aLimit && size_t(count) < aValues.size() && !aValues[size_t(count)].IsEmpty())
        ++count;
    return count;
}

} // namespace

bool TqmSqlSELECT::WhereHasInSubquery()
{
    if (!FCondExpWhere) return false;
    for (int32_t t = 0; t < FCondExpWhere->CondTermCount(); ++t)
    {
        TqmSqlCondTerm* term = FCondExpWhere->GetCondTerm(t);
        for (int32_t f = 0; f < term->CondFactorCount(); ++f)
            if (auto* in = dynamic_cast<TqmSqlCPIn*>(term->GetCondFactor(f)->FCondPrimary))
                if (dynamic_cast<TqmSqlInSub*>(in->FInClause)) return true;
    }
    return false;
}

bool TqmSqlSELECT::SelectsSubquery()
{
    for (int32_t i = 0; i < Columns().Count(); ++i)
    {
        auto* expression = dynamic_cast<TqmSqlSimpleExpression*>(Columns().GetColumn(i)->Info());
        if (!expression || expression->TermCount() == 0) continue;
        TqmSqlTerm* term = expression->GetTerm(0);
        if (term->FactorCount() > 0 && dynamic_cast<TqmSqlFacSub*>(term->GetFactor(0))) return true;
    }
    return false;
}

bool TqmSqlSELECT::TryLiveResult(TqmSqlContext* Context, TqmSqlTableProxy*& LiveTable)
{
    LiveTable = nullptr;
    LogNormal(u"Live result requested");
    auto refuse = [this](const std::u16string& aWhy)
    {
        LogNormal(aWhy + u", live request cannot be satisfied");
        return false;
    };
    if (WhereHasInSubquery() || SelectsSubquery()) return refuse(u"Query has sub query");
    if (!FTargetTable.Get().empty()) return refuse(u"Query has INTO clause");
    TqmSqlTableProxy* table =
        fTablesReferencedByOrder.Count() > 0 ? fTablesReferencedByOrder.GetItem(0)->Table() : nullptr;
    if (table && table->IsMetaTable()) return refuse(u"Request is for a system table");
    if (fTablesReferencedByOrder.Count() != 1 || !table) return refuse(u"Request is for multi-table query");
    if (table->IsTemp() || table->Name().empty()) return refuse(u"Outermost table is an intermediate result");
    if ((FGroupColumnList && FGroupColumnList->Count() > 0) || FCondExpHaving)
        return refuse(u"Query is grouped");
    if (LimitInt() >= 0) return refuse(u"Request is limited");
    if (FDistinct) return refuse(u"Request is for distinct values");
    if (table->Database() != Database()) return refuse(u"Table is not part of the current default database");
    if (table->IsWrapper()) return refuse(u"Table is a cursor wrapper");

    std::vector<TqmSqlLiveColumn> fieldList;
    bool selectStar = Columns().Count() == table->FieldCount();
    for (int32_t i = 0; i < Columns().Count(); ++i)
    {
        TqmColumn* column = Columns().GetColumn(i);
        auto* expression = dynamic_cast<TqmSqlSimpleExpression*>(column->Info());
        if (!expression)
        {
            auto* node = dynamic_cast<TqmSqlNode*>(column->Info());
            return refuse(u"A Column requested (" + (node ? node->ToString() : std::u16string()) +
                          u") is not all simple source columns");
        }
        const std::u16string text = expression->ToString();
        TqmSqlFac* function = nullptr;
        if (expression->IsFunction(Context, function))
            return refuse(u"Column expression \"" + text + u"\" is a function expression");
        TqmSqlFieldProxy* field = nullptr;
        if (expression->IsField(Context, field) && field && field->OwnerTable() == table &&
            SqlSameText(field->Name(), column->Name()))
        {
            fieldList.push_back({field->Name(), nullptr, column->Hidden()});
            selectStar = selectStar && !column->Hidden() && field->Index() == i;
            continue;
        }
        selectStar = false;
        if (expression->IsBLOBExpression(Context))
            return refuse(u"Column expression \"" + text + u"\" is a BLOB expression");
        if (expression->IsCorrelatedSubquery(Context))
            return refuse(u"Column expression \"" + text + u"\" contains a correlated subquery");
        fieldList.push_back({column->Name().empty() ? expression->GetTitle(false) : column->Name(),
                             expression, column->Hidden()});
    }

    // The index that gives the ORDER BY order.
    std::u16string chosen;
    if (FOrderList && FOrderList->Count() > 0)
    {
        LogVerbose(u"Query is ordered - look for matching index");
        LogVerbose(u"  Columns:");
        FOrderByScope.Clear();
        for (int32_t i = 0; i < Columns().Count(); ++i)
        {
            FOrderByScope.AddColumn(Columns().GetColumn(i)->Name());
            LogVerbose(u"  " + Columns().GetColumn(i)->Name());
        }
        for (int32_t x = 0; x < table->GetIndexCount() && chosen.empty(); ++x)
        {
            const std::u16string name = table->IndexName(x);
            LogVerbose(u"Considering index: " + name);
            TqmIndexDups dups{};
            bool filtered = false;
            int32_t fieldCount = 0;
            TqmSqlIndexSegmentInfoArray segments;
            std::u16string constraint;
            table->GetIndexProperties(name, dups, filtered, fieldCount, segments, constraint);
            if (int32_t(segments.size()) < FOrderList->Count())
            {
                LogVerbose(u"  not all requested columns present in key");
                continue;
            }
            bool matches = true;
            for (int32_t i = 0; i < FOrderList->Count() && matches; ++i)
            {
                TqmSqlOrderItem* item = FOrderList->GetOrderItem(i);
                const TqmSqlIndexSegmentInfo& segment = segments[size_t(i)];
                const std::u16string keyName = table->FieldC(segment.FieldNo)->Name();
                const std::u16string number = Format(u"%d", {i});
                matches = false;
                if (!item->FColumn) break;
                const std::u16string itemName = SqlDequote(item->FColumn->FieldNameStr());
                const int32_t itemLocale = item->GetLocale();
                if (!SqlSameText(itemName, keyName))
                    LogVerbose(u"  Column \"" + itemName + u"\" not present in key");
                else if (item->FDescending == segment.Ascending)
                    LogVerbose(u"  Column #" + number + u" is sorted in the wrong direction");
                else if (item->FIgnoreCase != segment.IgnoreCase)
                    LogVerbose(u"  Column #" + number + u" has different casing semantics");
                else if (itemLocale != 0 &&
                         (!segment.siLocale || int32_t(segment.siLocale->Locale()) != itemLocale))
                    LogVerbose(u"  Column #" + number + u" has different locale semantics");
                else if (item->FNullBehaviour != segment.NullBehaviour)
                    LogVerbose(u"  Column #" + number + u" has different null behaviour");
                else
                    matches = true;
            }
            if (matches) chosen = name;
        }
        if (chosen.empty()) return refuse(u"Query is ordered in a way that does not match an existing index");
        LogNormal(u"Found matching index:" + chosen);
    }

    const bool noWhere = !FCondExpWhere || (FCondExpWhere->HasStaticValue(Context) == hsvYes &&
                                            FCondExpWhere->AsBoolean(Context) == tsbTrue);
    if (noWhere)
    {
        TLiveTableHold live(table->Duplicate(this));
        if (!chosen.empty())
            live->SetIndex(chosen);
        else if (table->GetIndexCount() > 0)
            live->SetIndex(table->IndexName(0));
        if (!selectStar)
        {
            try
            {
                live->SetMappingCursor(Context, u"", fieldList);
            }
            catch (const std::exception&)
            {
                return refuse(u"Not able to build valid SQL filter");
            }
        }
        LiveTable = live.release();
        return true;
    }

    LogVerbose(u"Query has a WHERE clause");
    const std::u16string filter = FCondExpWhere->ToString();
    if (!ParsesBackTo(filter, *FCondExpWhere))
        return refuse(u"The WHERE clause does not read back as the same condition");

    TqmSqlBlock* block = ParentBlock();
    TLiveTableHold live;
    std::vector<Variant> bestLow, bestHigh;
    int32_t bestDepth = -1;
    auto tryIndex = [&](const std::u16string& aName)
    {
        TqmIndexDups dups{};
        bool filtered = false;
        int32_t fieldCount = 0;
        TqmSqlIndexSegmentInfoArray segments;
        std::u16string constraint;
        table->GetIndexProperties(aName, dups, filtered, fieldCount, segments, constraint);
        if (filtered || segments.empty()) return -1;
        LogVerbose(u"Trying to build range using index " + aName);
        std::vector<Variant> low, high;
        const int32_t depth =
            BuildKeyRange(Context, *table, block, segments, *FCondExpWhere->GetCondTerm(0), low, high);
        if (depth < 0)
        {
            LogVerbose(u"Did not find range");
            return depth;
        }
        LogVerbose(Format(u"Found range. Depth:%d", {depth + 1}));
        if (depth >= bestDepth)
        {
            LogVerbose(u"Best so far");
            bestDepth = depth;
            bestLow = std::move(low);
            bestHigh = std::move(high);
            live.reset(table->Duplicate(this));
            live->SetIndex(aName);
        }
        return depth;
    };
    const bool oneTerm = FCondExpWhere->CondTermCount() == 1;
    if (!chosen.empty())
    {
        LogVerbose(u"Index previously selected. Looking for possible ranges on that index");
        if (oneTerm) tryIndex(chosen);
        if (!live)
        {
            live.reset(table->Duplicate(this));
            live->SetIndex(chosen);
        }
    }
    else
    {
        LogVerbose(u"No index previously selected. Looking for possible ranges on any index");
        for (int32_t x = 0; oneTerm && x < table->GetIndexCount(); ++x)
            tryIndex(table->IndexName(x));
        if (!live) live.reset(table->Duplicate(this));
    }
    try
    {
        if (bestDepth >= 0)
        {
            const int32_t lowCount = AssignedCount(bestLow, bestDepth + 1);
            const int32_t highCount = AssignedCount(bestHigh, bestDepth + 1);
            live->SetRange(bestLow, bestHigh, lowCount, highCount, true, true, 0);
        }
        live->SetMappingCursor(Context, filter, fieldList);
    }
    catch (const std::exception&)
    {
        return refuse(u"Not able to build valid SQL filter");
    }
    LiveTable = live.release();
    return true;
}

} // namespace qm
