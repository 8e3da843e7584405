// The distinct rows of a table, and whether it has duplicates. The rows are sorted on all fields under their
// collations, and a row is kept when it differs from the row before it. A collation may call different texts
// equal (case, width, kana), so rows that differ only in such texts sort as ties in any order and are not
// always neighbours: within each run of rows whose other fields are equal, the texts already kept are
// remembered by their code units, so that every row distinct in code units is kept exactly once.

#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlProxiesCopiers.h"
#include "sql/qmsqlProxiesTable.h"

#include <memory>
#include <unordered_set>
#include <vector>

namespace qm
{

namespace
{

struct TFreeObject
{
    void operator()(TqmObject* aObject) const { qmFree(aObject); }
};

bool IsTextValue(const Variant& aValue)
{
    return aValue.VarType() == varOleStr || aValue.VarType() == varString;
}

// Two values the sort keeps apart: differing outside texts, or one of them NULL.
bool Differ(const Variant& a, const Variant& b)
{
    if (a.IsNull() || b.IsNull()) return a.IsNull() != b.IsNull();
    const int32_t code = CompareVariantsFast(a, b, 0, 0);
    return code != qmSqlCmpEqual && code != qmSqlCmpNull;
}

// The texts of a row by code units, and whether a field outside the texts differs from the row
// before: the start of a new run of rows the sort may have put in any order.
bool ReadRow(TqmSqlContext* Context, TqmSqlTableProxy& aTable, std::vector<Variant>& aCurrent,
             const std::vector<Variant>& aPrevious, std::u16string& aTexts, bool& aHasNull)
{
    bool newRun = false;
    aTexts.clear();
    aHasNull = false;
    for (int32_t i = 0; i < aTable.FieldCount(); ++i)
    {
        TqmSqlFieldProxy* field = aTable.FieldC(i);
        aCurrent[size_t(i)] = field->IsBlob() ? Variant() : field->GetValue(Context);
        const Variant& value = aCurrent[size_t(i)];
        aHasNull = aHasNull || value.IsNull();
        if (IsTextValue(value))
        {
            aTexts += value.AsString();
            aTexts += u'\x0001';
            newRun = newRun || aPrevious[size_t(i)].IsNull();
        }
        else
        {
            aTexts += value.IsNull() ? u"\x0002" : u"\x0003";
            newRun = newRun || (!IsTextValue(aPrevious[size_t(i)]) && Differ(value, aPrevious[size_t(i)]));
        }
    }
    return newRun;
}

} // namespace

bool TqmSqlTableProxy::HasDuplicates(TqmSqlContext* Context, bool CaseSensitive)
{
    if (uint32_t code = Sort(Context, [&](TqmSqlContext*, TqmSqlTableProxy& aTable)
                             { return aTable.BuildIndexOnAllFields(CaseSensitive, false); }))
        throw EqmSqlTableProxyException(int64_t(code));
    const size_t fieldCount = size_t(FieldCount());
    std::vector<Variant> previous(fieldCount);
    std::vector<Variant> current(fieldCount);
    std::unordered_set<std::u16string> seen;
    std::u16string texts;
    bool first = true;
    for (bool more = First(); more; more = Next())
    {
        bool hasNull = false;
        if (ReadRow(Context, *this, current, previous, texts, hasNull) || first) seen.clear();
        if (!hasNull && !seen.insert(texts).second) return true;
        previous.swap(current);
        first = false;
    }
    return false;
}

TqmSqlTableProxy* TqmSqlTableProxy::CopyUnique(TqmSqlContext* Context, TqmObject* aOwner, bool CaseSensitive,
                                               bool aCopyBlobs, bool IgnoreComposites, bool aIsView,
                                               bool IsPresorted)
{
    if (!IsPresorted)
        if (uint32_t code = Sort(Context, [&](TqmSqlContext*, TqmSqlTableProxy& aTable)
                                 { return aTable.BuildIndexOnAllFields(CaseSensitive, IgnoreComposites); }))
            throw EqmSqlTableProxyException(int64_t(code));
    std::unique_ptr<TqmSqlFieldDefList, TFreeObject> defs(ExtractFieldDef());
    std::unique_ptr<TqmSqlTableProxy, TFreeObject> copy(
        FDataBase->CreateTemporaryTableWithoutIndex(aOwner, defs.get()));
    TqmSqlRecordCopier copier(aCopyBlobs, aIsView);
    for (int32_t i = 0; i < FieldCount(); ++i)
        copier.Add(FieldC(i), copy->FieldC(i));
    if (uint32_t code = FDataBase->StartTransaction(false, true, false))
        throw EqmSqlDatabaseProxyException(int64_t(code));
    try
    {
        copy->BeginBatchPostMode();
        try
        {
            const size_t fieldCount = size_t(FieldCount());
            std::vector<Variant> previous(fieldCount);
            std::vector<Variant> current(fieldCount);
            // The texts (by code units) of the rows kept in the current run.
            std::unordered_set<std::u16string> kept;
            bool first = true;
            for (bool more = First(); more; more = Next())
            {
                bool newRun = first;
                std::u16string texts;
                for (int32_t i = 0; i < FieldCount(); ++i)
                {
                    TqmSqlFieldProxy* field = FieldC(i);
                    current[size_t(i)] = field->IsBlob() ? Variant() : field->GetValue(Context);
                    const Variant& value = current[size_t(i)];
                    if (IsTextValue(value))
                    {
                        texts += value.AsString();
                        texts += u'\x0001';
                        newRun = newRun || previous[size_t(i)].IsNull();
                    }
                    else
                    {
                        texts += value.IsNull() ? u"\x0002" : u"\x0003";
                        newRun = newRun ||
                                 (!IsTextValue(previous[size_t(i)]) && Differ(value, previous[size_t(i)]));
                    }
                }
                if (newRun) kept.clear();
                if (kept.insert(texts).second)
                {
                    copy->Insert();
                    copier.Execute();
                    copy->Post(false);
                }
                previous.swap(current);
                first = false;
            }
            copy->EndBatchPostMode(false);
        }
        catch (...)
        {
            if (copy->InBatchPostMode()) copy->EndBatchPostMode(true);
            throw;
        }
        FDataBase->Commit();
    }
    catch (...)
    {
        FDataBase->AbortTransaction();
        throw;
    }
    return copy.release();
}

} // namespace qm
