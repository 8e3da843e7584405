// UNION, EXCEPT and INTERSECT with their ALL forms.
//
// Every operand is built into its own result table first. The rows of the operands are then compared
// by a key per row, in one pass over each operand: the key is the concatenation of the canonical forms
// of the row's visible values, so two rows are equal exactly when their keys are. A value's form:
//   NULL (and Empty)  'Z'
//   number            'I' + int64 when its value is integral and fits, else 'D' + the double's bits
//                     (every NaN alike); integers, floats, Currency, decimals and dates meet by value
//   Boolean           'B' + 0 or 1
//   text              'S' + int32 length + the UTF-16 code units (case and width count)
//   byte array        'A' + int32 length + the bytes
// The keys are interned once; the set algebra works on key numbers and then copies the rows that
// remain into the result, operand by operand in their order, so no operand is read more than twice and
// nothing is compared pairwise.

#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlProxiesCopiers.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"
#include "sql/qmsqlViews.h"

#include "platform/Bcd.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace qm
{

namespace
{

struct TFree
{
    void operator()(TqmObject* aObject) const { qmFree(aObject); }
};

using TFieldDefs = std::unique_ptr<TqmSqlFieldDefList, TFree>;

// ---------------------------------------------------------------------------------------------------
// Row keys

template <class T> void AppendRaw(std::string& aKey, const T& aValue)
{
    aKey.append(reinterpret_cast<const char*>(&aValue), sizeof(T));
}

void AppendNumber(std::string& aKey, double aValue)
{
    if (std::isnan(aValue))
    {
        aKey += 'N';
        return;
    }
    // Integral values meet the integers; the bounds keep the conversion defined.
    if (aValue == std::trunc(aValue) && aValue >= -9.2e18 && aValue <= 9.2e18)
    {
        aKey += 'I';
        AppendRaw(aKey, int64_t(aValue));
        return;
    }
    aKey += 'D';
    AppendRaw(aKey, aValue);
}

void AppendText(std::string& aKey, char aTag, const void* aData, size_t aBytes)
{
    aKey += aTag;
    AppendRaw(aKey, uint32_t(aBytes));
    aKey.append(static_cast<const char*>(aData), aBytes);
}

void AppendValue(std::string& aKey, const Variant& aValue)
{
    const TVarType type = aValue.VarType();
    switch (type)
    {
    case varEmpty:
    case varNull:
        aKey += 'Z';
        return;
    case varBoolean:
        aKey += 'B';
        aKey += aValue.VBoolean() ? '\1' : '\0';
        return;
    case varShortInt:
    case varByte:
    case varSmallint:
    case varWord:
    case varInteger:
    case varLongWord:
    case varInt64:
        aKey += 'I';
        AppendRaw(aKey, aValue.AsInt64());
        return;
    case varUInt64:
        if (aValue.VUInt64() <= uint64_t(INT64_MAX))
        {
            aKey += 'I';
            AppendRaw(aKey, int64_t(aValue.VUInt64()));
        }
        else
            AppendNumber(aKey, double(aValue.VUInt64()));
        return;
    case varCurrency:
        if (aValue.VCurrency() % 10000 == 0)
        {
            aKey += 'I';
            AppendRaw(aKey, aValue.VCurrency() / 10000);
        }
        else
            AppendNumber(aKey, double(aValue.VCurrency()) / 10000.0);
        return;
    case varSingle:
    case varDouble:
    case varDate:
        AppendNumber(aKey, aValue.AsDouble());
        return;
    case varOleStr:
    {
        const std::u16string& text = aValue.VOleStr();
        AppendText(aKey, 'S', text.data(), text.size() * sizeof(char16_t));
        return;
    }
    default:
        break;
    }
    if (type == varByteArray)
    {
        const std::vector<uint8_t>& bytes = aValue.VBytes();
        AppendText(aKey, 'A', bytes.data(), bytes.size());
        return;
    }
    if (type == varFMTBcd)
    {
        AppendNumber(aKey, BcdToDouble(aValue.VBcd()));
        return;
    }
    const std::u16string text = aValue.AsString();
    AppendText(aKey, 'S', text.data(), text.size() * sizeof(char16_t));
}

// ---------------------------------------------------------------------------------------------------
// Operands

// One operand's result: its visible columns and, once read, the key number of every row.
struct TOperand
{
    TqmSqlTableProxy* Table = nullptr;
    std::vector<TqmSqlFieldProxy*> Fields;
    std::vector<uint32_t> Keys;
    // Per row: copied into the result.
    std::vector<uint8_t> Keep;
    bool KeepAll = false;
};

TOperand MakeOperand(TqmSqlTableProxy* aTable)
{
    TOperand operand;
    operand.Table = aTable;
    for (int32_t i = 0; i < aTable->FieldCount(); ++i)
        if (!aTable->FieldC(i)->IsHidden()) operand.Fields.push_back(aTable->FieldC(i));
    return operand;
}

// The operand's visible columns as definitions.
TFieldDefs VisibleFieldDefs(TOperand& aOperand)
{
    TFieldDefs all(aOperand.Table->ExtractFieldDef());
    if (int32_t(aOperand.Fields.size()) == all->Count()) return all;
    TFieldDefs visible(qmNew<TqmSqlFieldDefList>());
    for (int32_t i = 0; i < all->Count(); ++i)
        if (!aOperand.Table->FieldC(i)->IsHidden()) visible->AddField(*all->GetField(i));
    return visible;
}

bool IsLargeObject(TqmFieldType aType)
{
    return aType == qmtBlob || aType == qmtBlobMemo || aType == qmtBlobGraphic || aType == qmtBlobWideMemo;
}

// Duplicates are removed as a copy without duplicates would: large objects cannot take part.
void CheckDistinctable(const TqmSqlFieldDefList& aDefs)
{
    for (int32_t i = 0; i < aDefs.Count(); ++i)
        if (IsLargeObject(aDefs.GetField(i)->fdType) || aDefs.GetField(i)->fdType == qmtByteArray)
            throw EqmSqlTableProxyException(
                u"Columns of large object type are not allowed in contexts where ordering is required: %s.",
                {aDefs.GetField(i)->fdName});
}

void CheckExceptable(const TqmSqlFieldDefList& aDefs)
{
    for (int32_t i = 0; i < aDefs.Count(); ++i)
        if (IsLargeObject(aDefs.GetField(i)->fdType))
            throw EqmSqlException(u"All columns participating in an EXCEPT statement must be sortable (%s)",
                                  {aDefs.GetField(i)->fdName});
}

// The interned row keys of every operand read so far.
class TRowKeys
{
  public:
    void Read(TqmSqlContext* Context, TOperand& aOperand)
    {
        aOperand.Keys.clear();
        std::string key;
        // The records are read where the cursor keeps them, without a copy per row.
        aOperand.Table->Iterate(
            [&](void*)
            {
                key.clear();
                for (TqmSqlFieldProxy* field : aOperand.Fields)
                    AppendValue(key, field->GetValue(Context, false, qmtBoolean, false));
                auto [entry, added] = fIds.try_emplace(key, uint32_t(fIds.size()));
                aOperand.Keys.push_back(entry->second);
                return true;
            },
            nullptr, false, false);
    }
    uint32_t Count() const { return uint32_t(fIds.size()); }

  private:
    std::unordered_map<std::string, uint32_t> fIds;
};

// The accumulated rows of a combination as a multiset: per key number, the rows (operand, position)
// that carry it, earliest first.
class TRowMultiset
{
  public:
    explicit TRowMultiset(uint32_t aKeys) : fRows(aKeys) {}

    void Add(uint32_t aOperand, const TOperand& aRows)
    {
        for (size_t r = 0; r < aRows.Keys.size(); ++r)
            fRows[aRows.Keys[r]].push_back({aOperand, uint32_t(r)});
    }
    void Distinct()
    {
        // Erased rather than resized: GCC 12 at -O2 warns about resize's growing path, never taken here.
        for (auto& rows : fRows)
            if (rows.size() > 1) rows.erase(rows.begin() + 1, rows.end());
    }
    // Each right row takes away one equal accumulated row.
    void ExceptAll(const TOperand& aRight)
    {
        for (uint32_t key : aRight.Keys)
            if (!fRows[key].empty()) fRows[key].pop_back();
    }
    // The distinct accumulated rows that equal no right row.
    void ExceptDistinct(const TOperand& aRight)
    {
        Distinct();
        for (uint32_t key : aRight.Keys)
            fRows[key].clear();
    }
    // A row occurring m times here and n times on the right stays min(m, n) times; without ALL both
    // sides count their distinct rows.
    void Intersect(const TOperand& aRight, bool aAll)
    {
        if (!aAll) Distinct();
        std::vector<uint32_t> counts(fRows.size(), 0);
        for (uint32_t key : aRight.Keys)
            ++counts[key];
        for (size_t key = 0; key < fRows.size(); ++key)
        {
            const size_t right = aAll ? counts[key] : std::min<uint32_t>(counts[key], 1);
            if (fRows[key].size() > right) fRows[key].resize(right);
        }
    }
    // Marks the rows that remain in their operands.
    void MarkKept(std::vector<TOperand>& aOperands) const
    {
        for (TOperand& operand : aOperands)
            operand.Keep.assign(operand.Keys.size(), 0);
        for (const auto& rows : fRows)
            for (const TRowRef& row : rows)
                aOperands[row.Operand].Keep[row.Row] = 1;
    }

  private:
    struct TRowRef
    {
        uint32_t Operand;
        uint32_t Row;
    };
    std::vector<std::vector<TRowRef>> fRows;
};

// Copies the kept rows of each operand, in order, into aTarget (batched) and raises what fails.
void CopyKeptRows(std::vector<TOperand>& aOperands, TqmSqlTableProxy& aTarget, bool aIsView)
{
    aTarget.BeginBatchPostMode();
    try
    {
        for (TOperand& operand : aOperands)
        {
            if (!operand.KeepAll &&
                std::find(operand.Keep.begin(), operand.Keep.end(), 1) == operand.Keep.end())
                continue;
            TqmSqlRecordCopier copier(true, aIsView);
            for (size_t i = 0; i < operand.Fields.size(); ++i)
                copier.Add(operand.Fields[i], aTarget.FieldC(int32_t(i)));
            size_t row = 0;
            operand.Table->Iterate(
                [&](void*)
                {
                    if (operand.KeepAll || (row < operand.Keep.size() && operand.Keep[row]))
                    {
                        aTarget.Insert();
                        copier.Execute();
                        aTarget.Post(false);
                    }
                    ++row;
                    return true;
                },
                nullptr, false, false);
        }
        aTarget.EndBatchPostMode(false);
    }
    catch (...)
    {
        if (aTarget.InBatchPostMode()) aTarget.EndBatchPostMode(true);
        throw;
    }
}

// Runs aWork in a transaction level of its own, so that a failure undoes only what the combination
// did: an explicit transaction of the user stays open with its changes.
template <class F> void InOwnTransaction(TqmSqlDatabaseProxy& aDatabase, F&& aWork)
{
    if (uint32_t code = aDatabase.StartTransaction(false, true, false)) throw EqmSqlException(int64_t(code));
    try
    {
        aWork();
        aDatabase.Commit();
    }
    catch (...)
    {
        try
        {
            aDatabase.AbortTransaction();
        }
        catch (...)
        {
            // The combination's failure is the one to report.
        }
        throw;
    }
}

// The database the combination writes its result into.
TqmSqlDatabaseProxy& CombinationDatabase(TqmSqlNode& aNode, TqmSqlContext* Context, TqmSqlTableProxy* aLeft)
{
    TqmSqlDatabaseProxy* database = nullptr;
    for (TqmSqlNode* node = &aNode; node && !database; node = node->Parent())
        if (auto* root = dynamic_cast<TqmSqlRootNode*>(node)) database = root->Database();
    if (!database && Context) database = Context->DatabaseProxy();
    if (!database) database = aLeft->Database();
    if (!database) throw EAssertionFailed(u"qmsqlTableExp: a set operation without database");
    return *database;
}

// The text the column-count message quotes: the query expression the node belongs to.
std::u16string StatementText(TqmSqlNode& aNode)
{
    for (TqmSqlNode* node = &aNode; node; node = node->Parent())
        if (auto* exp = dynamic_cast<TqmSqlTableExp*>(node)) return exp->ToString();
    return aNode.ToString();
}

void CheckColumnCount(TqmSqlNode& aNode, const TOperand& aLeft, const TOperand& aRight)
{
    if (aLeft.Fields.size() != aRight.Fields.size())
        throw EqmInternalSQLException(u"Column number mismatch in UNION/EXCEPT/INTERCEPT statement:\"%s\"",
                                      {StatementText(aNode)});
}

// The result type of the operands: the first operand's columns coerced with every other's in turn.
TFieldDefs CoercedDefinitions(std::vector<TOperand>& aOperands)
{
    TFieldDefs defs = VisibleFieldDefs(aOperands.front());
    for (size_t i = 1; i < aOperands.size(); ++i)
        defs->CoerceTypes(*VisibleFieldDefs(aOperands[i]));
    return defs;
}

// The first operand's result, taken over from its SELECT as the start of a UNION ALL when its columns
// are those of the combination; nil otherwise. Its rows then need no copy.
TqmSqlTableProxy* TakeFirstOperand(TqmSqlTableExp& aExp, TOperand& aFirst, const TqmSqlFieldDefList& aDefs)
{
    TqmSqlNonJoinTableTerm* term = aExp.FNonJoinTableExp ? aExp.FNonJoinTableExp->FNonJoinTableTerm : nullptr;
    if (aExp.FNestedTableExp || !term || term->FSetPrimaries.Count() > 0 || !term->FNonJoinTablePrimary)
        return nullptr;
    TqmSqlSELECT* select = term->FNonJoinTablePrimary->FSelectSt;
    if (!select || select->ResultTable() != aFirst.Table || !aFirst.Table->IsTemp() ||
        int32_t(aFirst.Fields.size()) != aFirst.Table->FieldCount())
        return nullptr;
    TFieldDefs own = VisibleFieldDefs(aFirst);
    for (int32_t i = 0; i < aDefs.Count(); ++i)
    {
        const TqmSqlFieldDefProxyRec& a = *aDefs.GetField(i);
        const TqmSqlFieldDefProxyRec& b = *own->GetField(i);
        if (a.fdType != b.fdType || a.fdUnits != b.fdUnits || a.fdDecimals != b.fdDecimals) return nullptr;
    }
    return select->TakeResultTable();
}

bool InsideView(const TqmSqlNode& aNode)
{
    for (TqmSqlNode* node = aNode.Parent(); node; node = node->Parent())
        if (dynamic_cast<TqmSqlCREATEVIEW*>(node)) return true;
    return false;
}

} // namespace

bool TqmSqlTableExp::IsView() const
{
    return InsideView(*this);
}

TqmSqlTableProxy* TqmSqlTableExp::CombineSetTerms(TqmSqlContext* Context)
{
    TqmSqlNodeUse use(*this);
    TqmSqlTableProxy* left = nullptr;
    if (FNestedTableExp)
        left = FNestedTableExp->GetResultTable(Context, true);
    else if (FJoinTableExp)
    {
        // The join keeps its result; the combination only reads it.
        FJoinTableExp->EnsureResultTable(true, Context);
        left = FJoinTableExp->GetResultTable(Context);
    }
    else if (FNonJoinTableExp)
        left = FNonJoinTableExp->GetResultTable(Context, true);
    if (!left) throw EAssertionFailed(u"qmsqlTableExp: a query expression without operand");

    std::vector<TOperand> operands;
    operands.reserve(size_t(FSetTerms.Count()) + 1);
    operands.push_back(MakeOperand(left));
    for (int32_t i = 0; i < FSetTerms.Count(); ++i)
    {
        operands.push_back(MakeOperand(FSetTerms.Get(i)->GetResultTable(Context, true)));
        CheckColumnCount(*this, operands.front(), operands.back());
    }
    TFieldDefs defs = CoercedDefinitions(operands);
    bool allUnionAll = true;
    for (int32_t i = 0; i < FSetTerms.Count(); ++i)
    {
        TqmSqlNonJoinTableTerm* term = FSetTerms.Get(i);
        if (term->FSetOp == soExcept) CheckExceptable(*defs);
        if (term->FSetOp == soUnion && !term->FAll) CheckDistinctable(*defs);
        allUnionAll = allUnionAll && term->FSetOp == soUnion && term->FAll;
    }

    std::unique_ptr<TqmSqlTableProxy, TFree> result;
    if (allUnionAll)
    {
        for (TOperand& operand : operands)
            operand.KeepAll = true;
        if (TqmSqlTableProxy* first = TakeFirstOperand(*this, operands.front(), *defs))
        {
            first->SetOwner(this);
            result.reset(first);
            operands.erase(operands.begin());
        }
    }
    if (!result)
        result.reset(
            CombinationDatabase(*this, Context, left).CreateTemporaryTableWithoutIndex(this, defs.get()));
    if (!allUnionAll)
    {
        TRowKeys keys;
        for (TOperand& operand : operands)
            keys.Read(Context, operand);
        TRowMultiset rows(keys.Count());
        rows.Add(0, operands[0]);
        for (int32_t i = 0; i < FSetTerms.Count(); ++i)
        {
            TqmSqlNonJoinTableTerm* term = FSetTerms.Get(i);
            const TOperand& right = operands[size_t(i) + 1];
            if (term->FSetOp == soUnion)
            {
                rows.Add(uint32_t(i) + 1, right);
                if (!term->FAll) rows.Distinct();
            }
            else if (term->FAll)
                rows.ExceptAll(right);
            else
                rows.ExceptDistinct(right);
        }
        rows.MarkKept(operands);
    }
    TqmSqlDatabaseProxy* database = left->Database() ? left->Database() : result->Database();
    InOwnTransaction(*database, [&] { CopyKeptRows(operands, *result, IsView()); });
    return result.release();
}

TqmSqlTableProxy* TqmSqlNonJoinTableTerm::CombineIntersect(TqmSqlContext* Context)
{
    TqmSqlNodeUse use(*this);
    if (!FNonJoinTablePrimary) throw EAssertionFailed(u"qmsqlTableExp: a query term without operand");
    std::vector<TOperand> operands;
    operands.reserve(size_t(FSetPrimaries.Count()) + 1);
    operands.push_back(MakeOperand(FNonJoinTablePrimary->GetResultTable(Context, true)));
    for (int32_t i = 0; i < FSetPrimaries.Count(); ++i)
    {
        operands.push_back(MakeOperand(FSetPrimaries.Get(i)->GetResultTable(Context, true)));
        CheckColumnCount(*this, operands.front(), operands.back());
    }
    TFieldDefs defs = CoercedDefinitions(operands);
    for (int32_t i = 0; i < FSetPrimaries.Count(); ++i)
        if (!FSetPrimaries.Get(i)->FAll) CheckDistinctable(*defs);

    TqmSqlTableProxy* left = operands.front().Table;
    std::unique_ptr<TqmSqlTableProxy, TFree> result(
        CombinationDatabase(*this, Context, left).CreateTemporaryTableWithoutIndex(this, defs.get()));
    TRowKeys keys;
    for (TOperand& operand : operands)
        keys.Read(Context, operand);
    TRowMultiset rows(keys.Count());
    rows.Add(0, operands[0]);
    for (int32_t i = 0; i < FSetPrimaries.Count(); ++i)
        rows.Intersect(operands[size_t(i) + 1], FSetPrimaries.Get(i)->FAll);
    rows.MarkKept(operands);
    // Only the first operand's rows can remain.
    operands.resize(1);
    TqmSqlDatabaseProxy* database = left->Database() ? left->Database() : result->Database();
    InOwnTransaction(*database, [&] { CopyKeptRows(operands, *result, InsideView(*this)); });
    return result.release();
}

} // namespace qm
