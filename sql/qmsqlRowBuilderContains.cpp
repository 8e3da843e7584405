// The row builder's full-text search: a CONTAINS predicate answered from the main token index of a
// full-text index instead of a table scan. Each search word gives the references of the index entries
// in its range (the whole token, or every token it begins); the factors of a term are intersected,
// the terms united, and only the records of the result are visited.

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdDataDictionaryFulltext.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "foundation/qmllWideString.h"
#include "foundation/qmllWideStringList.h"
#include "server/qmsdServerEngineCursor.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpPredicates.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlRefNrSet.h"
#include "sql/qmsqlRowBuilder.h"

#include <cstring>
#include <memory>
#include <vector>

namespace qm
{

namespace
{

struct TFreeSet
{
    void operator()(TqmSqlRefNrSet* aSet) const { qmFree(aSet); }
};
using TRefNrSetHold = std::unique_ptr<TqmSqlRefNrSet, TFreeSet>;

TRefNrSetHold NewSet()
{
    return TRefNrSetHold(qmNew<TqmSqlRefNrSet>());
}

// The longest token the table's full-text index aIndexName keeps.
int32_t MaxTokenSize(TqmSqlTableProxy& aTable, const std::u16string& aIndexName)
{
    TqmDataDictionary* dict = aTable.LiveCursor()._Dictionary();
    TqmMainIndicesDescriptor* indices = dict ? dict->IndicesDescriptor() : nullptr;
    TqmIndexDescriptor* index = indices ? indices->GetDescriptorFromName(aIndexName) : nullptr;
    auto* key = index ? dynamic_cast<TqmMainIndexTokenKeyDescriptor*>(index->KeyDescriptor()) : nullptr;
    return key ? key->MaxTokenSize() : qmMaxTokenSize;
}

} // namespace

void TqmSqlRowBuilder::EvaluateContains()
{
    TqmSqlTableProxy& table = *FSources.GetItem(Level)->Table();
    const std::u16string indexName = ContainsSearch->IndexNameStr();
    table.SetIndex(indexName);
    if (!table.CurrentIndexIsFulltext())
        throw EqmSqlException(u"The index \"%s\" is not a full-text index. Only full-text indices can be "
                              u"used in a CONTAINS clause",
                              {indexName});
    TqmSqlAbstractCursor& cursor = table.LiveCursor();

    struct TRestore
    {
        TqmSqlCPContains* Previous;
        TqmSqlTableProxy& Table;
        ~TRestore()
        {
            TqmSqlCPContains::SetActiveSearch(Previous);
            try
            {
                Table.ClearRange();
            }
            catch (...)
            {
            }
        }
    } restore{TqmSqlCPContains::SetActiveSearch(ContainsSearch), table};

    // A search word is cut as the token pipeline cuts the words it indexes, so that a word longer
    // than a token finds the documents indexed under its cut form; the key never outgrows the index.
    const int32_t maxToken = MaxTokenSize(table, indexName);
    TqmWideStringTruncateTransformer cut(maxToken);
    std::vector<uint8_t> key(size_t(2 + 2 * maxToken + 16), 0);

    auto collect = [&](TqmSqlRefNrSet& aSet)
    {
        table.IterateIndex(
            [&aSet](void*, int64_t aRefNr, const uint8_t*)
            {
                aSet.Add(aRefNr);
                return true;
            },
            nullptr);
    };

    TRefNrSetHold result = NewSet();
    for (TqmSqlFullTextSearchTerm* term : ContainsSearch->Terms)
    {
        TRefNrSetHold termSet = NewSet();
        for (int32_t j = 0; j < term->Factors.Count(); ++j)
        {
            TqmSqlFullTextSearchFactor* factor = term->Factors.Get(j);
            TRefNrSetHold factorSet = NewSet();
            const Variant value = factor->FExpr->GetValue(FContext);
            if (!value.IsEmptyOrNull())
            {
                const std::u16string text = value.AsString();
                TqmWideString word;
                cut.Transform(TqmWideString(text.begin(), text.end()), word);
                std::fill(key.begin(), key.end(), uint8_t(0));
                const uint16_t count = uint16_t(word.size());
                std::memcpy(key.data(), &count, 2);
                std::memcpy(key.data() + 2, word.data(), word.size() * 2);
                const int32_t partial = factor->FStartsWith ? int32_t(word.size()) : 0;
                cursor.sbcRangeReset();
                if (uint32_t code = cursor.sbcRangeSet(1, partial, true, key.data(), true, 1, partial, true,
                                                       key.data(), true))
                    throw EqmSqlException(int64_t(code));
                collect(*factorSet);
            }
            if (j > 0)
                termSet->Intersect(*factorSet, factor->FNegated);
            else if (factor->FNegated)
            {
                cursor.sbcRangeReset();
                collect(*termSet);
                termSet->Intersect(*factorSet, true);
            }
            else
                termSet->Add(*factorSet);
        }
        result->Add(*termSet);
    }
    cursor.sbcRangeReset();

    // A record cannot be positioned on in a token index: the records are fetched in the table's own
    // order index.
    table.SetIndex(std::u16string());
    bool stop = false;
    result->Iterate(
        [&](int64_t aRefNr, void*)
        {
            if (stop) return;
            if (table.GetRecordByIDDirect(aRefNr) != 0) return;
            if (!LevelRow()) stop = true;
        },
        nullptr);
}

} // namespace qm
