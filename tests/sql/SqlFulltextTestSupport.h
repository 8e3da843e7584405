/*
 * Builds the dictionary in memory by descriptor calls, in dependency order: fields first, then the
 * main indices that key on them, then the full-text descriptor, which finds those indices by name.
 * The caller owns the result through a smart pointer that carries its own deleter.
 */
#pragma once
// The dictionary of a full-text-indexed table of documents, which SQL cannot create: docs (ID unique,
// Kind, Title, Body) with a token index Words over Title and Body, split at category changes and
// lower-cased.

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdDataDictionaryFulltext.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "foundation/qmllMemoryManager.h"

#include <cstdint>
#include <memory>

namespace qm::sqltest
{

using TDocsDictionary = std::unique_ptr<TqmDataDictionary, void (*)(TqmDataDictionary*)>;

// aMaxToken goes unchecked to the key of Words as its maximum token size.
inline TDocsDictionary NewDocsDictionary(int32_t aMaxToken)
{
    // The deleter pairs qmFree with qmNew; a plain delete would bypass that allocator.
    TDocsDictionary dict(qmNew<TqmDataDictionary>(), [](TqmDataDictionary* d) { qmFree(d); });
    TqmFieldsDescriptor* fields = dict->FieldsDescriptor();
    // The order of these calls fixes the field numbers used below: ID 0, Kind 1, Title 2, Body 3.
    fields->AddField(u"ID", u"", qmtWord32, 0, 0, false);
    fields->AddField(u"Kind", u"", qmtInt32, 0, 0, false);
    fields->AddField(u"Title", u"", qmtWideString, 80, 0, false);
    fields->AddField(u"Body", u"", qmtWideString, 240, 0, false);
    TqmMainIndicesDescriptor* indices = dict->IndicesDescriptor();
    static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(u"ById", 0, idNone)->KeyDescriptor())->Add(0);
    // The unchecked cast relies on the key class passed to AddIndex; change both together.
    auto* key = static_cast<TqmMainIndexTokenKeyDescriptor*>(
        indices->AddIndex(u"Words", 0, idAll, u"", TqmMainIndexTokenKeyDescriptor::StaticClass())
            ->KeyDescriptor());
    key->SetMaxTokenSize(aMaxToken);
    auto* ft = static_cast<TqmFulltextDescriptor*>(dict->CustomDescsDescriptor()->AddCustom(
        qmFulltextDescriptorName, TqmFulltextDescriptor::StaticClass()));
    TqmFulltextIndexDescriptor* index =
        ft->AddFulltextIndex(u"Text", nullptr, indices->GetIndexFromName(u"ById"));
    index->AddFieldTokenExtractor(2, u"");
    index->AddFieldTokenExtractor(3, u"");
    index->AddTokenFilter(u"", TqmCategorySeparatorTokenFilterDescriptor::StaticClass());
    index->AddTokenFilter(u"Lower", TqmLowercaseLocaleMappingTokenFilterDescriptor::StaticClass());
    auto* main = static_cast<TqmMainIndexTokenIndexDescriptor*>(
        index->AddTokenIndex(u"Main", TqmMainIndexTokenIndexDescriptor::StaticClass()));
    // Ties the token index to Words by number, so the name must match the one given to AddIndex.
    main->SetMainIndexNumber(indices->GetIndexFromName(u"Words"));
    return dict;
}

} // namespace qm::sqltest
