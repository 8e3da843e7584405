#include "sql/qmsqlColumnScope.h"

#include "sql/qmsqlDataManip.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"

#include <algorithm>
#include <vector>

namespace qm
{

namespace
{

// A FROM item as references see it: the name it exposes and the base tables behind that name (none
// for a derived table or a table function).
struct TScopeItem
{
    std::u16string Exposed;
    std::vector<std::u16string> Tables;
};

TqmSqlJoinTableExp* JoinOf(TqmSqlTableExp* aExp)
{
    while (aExp && !aExp->Join() && aExp->FNestedTableExp && !aExp->FNonJoinTableExp &&
           aExp->FSetTerms.Count() == 0)
        aExp = aExp->FNestedTableExp;
    return aExp ? aExp->Join() : nullptr;
}

// Adds aRef's item and, for a joined table, the items inside; returns the base tables added.
std::vector<std::u16string> AddItem(TqmSqlTableRef* aRef, std::vector<TScopeItem>& aItems)
{
    if (!aRef) return {};
    const std::u16string table = aRef->TableNameText();
    if (!table.empty())
    {
        const std::u16string alias = aRef->AliasText();
        aItems.push_back({alias.empty() ? table : alias, {table}});
        return {table};
    }
    std::vector<std::u16string> tables;
    if (TqmSqlJoinTableExp* join = JoinOf(aRef->FTableExp))
        for (TqmSqlTableRef* side : {join->TableRef1(), join->TableRef2()})
        {
            std::vector<std::u16string> inner = AddItem(side, aItems);
            tables.insert(tables.end(), inner.begin(), inner.end());
        }
    if (!aRef->AliasText().empty()) aItems.push_back({aRef->AliasText(), tables});
    return tables;
}

// The items a query block at aNode brings into scope; False when aNode is no query block.
bool BlockItems(TqmSqlNode* aNode, std::vector<TScopeItem>& aItems)
{
    if (auto* select = dynamic_cast<TqmSqlSELECT*>(aNode))
    {
        if (select->FTableRefList)
            for (int32_t i = 0; i < select->FTableRefList->Count(); ++i)
                AddItem(select->FTableRefList->GetTableRef(i), aItems);
        return true;
    }
    // A join's ON and USING see its two sides (a join standing alone is a query of its own).
    if (auto* join = dynamic_cast<TqmSqlJoinTableExp*>(aNode))
    {
        AddItem(join->TableRef1(), aItems);
        AddItem(join->TableRef2(), aItems);
        return true;
    }
    if (auto* searched = dynamic_cast<TqmSqlSearchedStatement*>(aNode))
    {
        AddItem(searched->FTableRef, aItems);
        return true;
    }
    return false;
}

bool Names(const TScopeItem& aItem, const std::u16string& aTableName)
{
    return std::any_of(aItem.Tables.begin(), aItem.Tables.end(),
                       [&](const std::u16string& t) { return SqlSameText(t, aTableName); });
}

} // namespace

bool qmSqlReferenceMayNameTable(TqmSqlNode* aNode, const std::u16string& aQualifier,
                                const std::u16string& aTableName)
{
    std::vector<TScopeItem> items;
    for (TqmSqlNode* node = aNode; node; node = node->Parent())
    {
        items.clear();
        if (!BlockItems(node, items)) continue;
        if (aQualifier.empty())
        {
            // Any table of the block may have the column; one that lacks it passes the name outwards.
            if (std::any_of(items.begin(), items.end(),
                            [&](const TScopeItem& i) { return Names(i, aTableName); }))
                return true;
            continue;
        }
        auto exposed = std::find_if(items.begin(), items.end(),
                                    [&](const TScopeItem& i) { return SqlSameText(i.Exposed, aQualifier); });
        if (exposed != items.end()) return Names(*exposed, aTableName);
    }
    return !aQualifier.empty() && SqlSameText(aQualifier, aTableName);
}

} // namespace qm
