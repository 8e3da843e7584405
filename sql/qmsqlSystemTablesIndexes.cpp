// #INDICES (also #INDEXES) and #INDEXFIELDS: a row per index of every table, and a row per key segment
// of every composite-key index.

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "foundation/qmllLocales.h"
#include "sql/qmsqlSystemTablesKinds.h"

#include <memory>

namespace qm
{

namespace
{

using TRow = TqmSqlDicTableOf::TRow;
using TRowSink = TqmSqlDicTableOf::TRowSink;

// Turns the index descriptors of the walked tables into rows: ProduceIndices gives one per index
// whatever its key, ProduceIndexFields one per segment of composite keys only. Both skip a table
// whose dictionary or index descriptor is nil. They number the tables differently, the first by
// position in the walked list and the second by position in the full list, so TABLE_INDEX can
// differ between them once a TABLE_NAME filter applies. Word puts such positions into the unsigned
// columns by keeping the low 32 bits.
Variant Word(int64_t aValue)
{
    return Variant(uint32_t(aValue));
}

// A value other than idNone and idNull, idAll included, reads as YES. The longest text has 18
// characters and fits the 20 of INDEX_ALLOWSDUPS; a longer one would need a wider column.
const char16_t* DupsText(TqmIndexDups aDups)
{
    switch (aDups)
    {
    case idNone:
        return u"NO";
    case idNull:
        return u"NO (NULLS IGNORED)";
    default:
        return u"YES";
    }
}

// A value without a case of its own falls to the default and reads as FILTER NON-NULLS, so a new
// kind of behaviour needs a case here.
const char16_t* NullBehaviourText(TqmNullBehaviour aBehaviour)
{
    switch (aBehaviour)
    {
    case nbTop:
        return u"NULLS AT TOP";
    case nbBottom:
        return u"NULLS AT BOTTOM";
    case nbAsAscend:
        return u"NULLS AS ASCEND";
    case nbFilterNull:
        return u"FILTER NULLS";
    default:
        return u"FILTER NON-NULLS";
    }
}

const TqmSqlDicColumn cIndicesColumns[] = {
    {u"TABLE_INDEX", qmtWord32, 4},
    {u"TABLE_NAME", qmtWideString, 128},
    {u"INDEX_INDEX", qmtWord32, 4},
    {u"INDEX_NAME", qmtWideString, 128},
    {u"INDEX_ALLOWSDUPS", qmtWideString, 20},
    {u"INDEX_FILENUMBER", qmtWord32, 4},
    {u"INDEX_ENGINE", qmtWideString, 128},
    {u"INDEX_KEYDESCRIPTOR", qmtWideString, 128},
    {u"INDEX_DATABASEALIAS", qmtWideString, 128},
    {u"INDEX_ISDEFAULT", qmtBoolean, 1},
    {u"CONSTRAINT_NAME", qmtWideString, 128},
};

void ProduceIndices(TqmSqlDicTableOf& aTable, const TRowSink& aSink)
{
    const std::u16string alias = aTable.Database()->AliasName();
    const std::vector<TqmSqlDicTableOf::TTableEntry> tables = aTable.TableList();
    // Counts by position because t itself becomes TABLE_INDEX: when the filter leaves one table,
    // its rows carry 0 wherever the table stands in the full list.
    for (size_t t = 0; t < tables.size(); ++t)
    {
        TqmDataDictionary* dictionary = aTable.Dictionary(tables[t].Name);
        TqmMainIndicesDescriptor* indexes = dictionary ? dictionary->IndicesDescriptor() : nullptr;
        if (!indexes) continue;
        for (int32_t i = 0; i < indexes->IndexCount(); ++i)
        {
            TqmIndexDescriptor* index = indexes->IndexDescriptor(i);
            // An index without a key descriptor keeps its row and shows Null for the key's class.
            // CONSTRAINT_NAME is passed on as stored, possibly empty, without the fallback to the
            // index name that the foreign-key tables use.
            TqmBaseKeyDescriptor* key = index->KeyDescriptor();
            // The position in the walked list itself, not the full list's.
            aSink({Word(int64_t(t)), Variant(tables[t].Name), Word(i), Variant(index->Name()),
                   Variant(std::u16string(DupsText(index->Dups()))), Word(index->FileNumber()),
                   Variant(index->IndexEngine()), key ? Variant(key->ClassName()) : Variant::Null(),
                   Variant(alias), Variant(indexes->DefaultIndex() == i), Variant(index->ConstraintName())});
        }
    }
}

const TqmSqlDicColumn cIndexFieldsColumns[] = {
    {u"TABLE_INDEX", qmtWord32, 4},
    {u"TABLE_NAME", qmtWideString, 128},
    {u"INDEX_INDEX", qmtWord32, 4},
    {u"INDEX_NAME", qmtWideString, 128},
    {u"SEGMENT_INDEX", qmtWord32, 4},
    {u"SEGMENT_FIELD", qmtWideString, 128},
    {u"SEGMENT_ASCENDING", qmtBoolean, 1},
    {u"SEGMENT_NULLBEHAVIOR", qmtWideString, 24},
    {u"SEGMENT_IGNORECASE", qmtBoolean, 1},
    {u"LOCALE", qmtWord32, 4},
    {u"COLLATION", qmtWideString, 128},
    {u"IGNORE_KANA_TYPE", qmtBoolean, 1},
    {u"IGNORE_NONSPACE", qmtBoolean, 1},
    {u"IGNORE_SYMBOLS", qmtBoolean, 1},
    {u"IGNORE_WIDTH", qmtBoolean, 1},
    {u"USE_STRING_SORT", qmtBoolean, 1},
    {u"LOCALE_DEFINED_AT", qmtWideString, 12},
};

// Gives one row per segment, numbered from 0 within its index: a key of 3 fields gives the
// segments 0, 1 and 2. An index whose key is not composite has no rows here, though #INDICES still
// lists it.
void ProduceIndexFields(TqmSqlDicTableOf& aTable, const TRowSink& aSink)
{
    for (const TqmSqlDicTableOf::TTableEntry& entry : aTable.TableList())
    {
        TqmDataDictionary* dictionary = aTable.Dictionary(entry.Name);
        TqmMainIndicesDescriptor* indexes = dictionary ? dictionary->IndicesDescriptor() : nullptr;
        if (!indexes) continue;
        // The dictionary cannot be nil at this point, since a nil one would have left indexes nil
        // too.
        TqmFieldsDescriptor* fields = dictionary->FieldsDescriptor();
        for (int32_t i = 0; i < indexes->IndexCount(); ++i)
        {
            TqmIndexDescriptor* index = indexes->IndexDescriptor(i);
            auto* key = dynamic_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor());
            if (!key) continue;
            for (int32_t s = 0; s < key->KeyFieldCount(); ++s)
            {
                TqmKeyFieldDescriptor* segment = key->ckdGetKeyField(s);
                // Nil for a segment that is not a text key field; such a segment reports
                // IGNORECASE as false and has no locale.
                auto* text = dynamic_cast<TqmTextKeyFieldDescriptor*>(segment);
                const int32_t number = segment->FieldNumber();
                // A field number outside the dictionary's fields gives an empty name, and the
                // segment keeps its row.
                const std::u16string field = number >= 0 && number < fields->FieldCount()
                                                 ? fields->FieldDescriptor(number)->Name()
                                                 : std::u16string();
                TqmLocaleDescriptor* locale = segment->UsedLocaleDescriptor();
                // Drops whatever locale a non-text segment reports, so that its locale columns
                // become Null together.
                if (!text) locale = nullptr;
                // These 9 values fill the columns up to SEGMENT_IGNORECASE; the 8 locale columns
                // follow, for 17 in all.
                TRow row{Word(entry.Position),
                         Variant(entry.Name),
                         Word(i),
                         Variant(index->Name()),
                         Word(s),
                         Variant(field),
                         Variant(segment->Ascend()),
                         Variant(std::u16string(NullBehaviourText(segment->NullBehaviour()))),
                         Variant(text ? text->IgnoreCase() : false)};
                // The pushes must follow the column array from LOCALE onwards, 8 values in that
                // order. Without a locale the row is instead padded with Null from 9 to 17 values,
                // since a row needs a value for each column.
                if (locale)
                {
                    row.push_back(Word(locale->Locale()));
                    row.push_back(Variant(qmLocaleName(locale->Locale())));
                    row.push_back(Variant(locale->IgnoreKanaType()));
                    row.push_back(Variant(locale->IgnoreNonSpace()));
                    row.push_back(Variant(locale->IgnoreSymbols()));
                    row.push_back(Variant(locale->IgnoreWidth()));
                    row.push_back(Variant(locale->UseStringSort()));
                    // Compares the descriptors by address: INDEXSEGMENT means that the segment's
                    // own locale descriptor is the one in use. A different object reads as OTHER,
                    // even with equal settings.
                    row.push_back(Variant(std::u16string(
                        text && segment->LocaleDescriptor() == locale ? u"INDEXSEGMENT" : u"OTHER")));
                }
                else
                    row.resize(std::size(cIndexFieldsColumns), Variant::Null());
                aSink(row);
            }
        }
    }
}

} // namespace

TqmSqlDicTable* qmCreateDicTableIndices(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                        const std::u16string& aName, const std::u16string& aAlias)
{
    return TqmSqlDicTableOf::Make(aOwner, aDataBase, aName, aAlias, cIndicesColumns, ProduceIndices);
}

TqmSqlDicTable* qmCreateDicTableIndexFields(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                            const std::u16string& aName, const std::u16string& aAlias)
{
    return TqmSqlDicTableOf::Make(aOwner, aDataBase, aName, aAlias, cIndexFieldsColumns, ProduceIndexFields);
}

} // namespace qm
