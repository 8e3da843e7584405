#pragma once
// Shared by the server-level benchmarks: the dictionary of their rows (id, k, 20-character text),
// unique by id and, where asked, with a secondary index on k.

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"

#include "foundation/qmllMemoryManager.h"

namespace qm::bench
{

// The caller frees the dictionary with qmFree.
inline TqmDataDictionary* BenchRowDictionary(bool aByK)
{
    TqmDataDictionary* dict = qmNew<TqmDataDictionary>();
    dict->FieldsDescriptor()->AddField(u"id", u"", qmtInt32, 0, 0, false);
    dict->FieldsDescriptor()->AddField(u"k", u"", qmtInt32, 0, 0, false);
    dict->FieldsDescriptor()->AddField(u"t", u"", qmtNullString, 20, 0, false);
    static_cast<TqmCompKeyDescriptor*>(
        dict->IndicesDescriptor()->AddIndex(u"ById", 0, idNone)->KeyDescriptor())
        ->Add(0);
    if (aByK)
        static_cast<TqmCompKeyDescriptor*>(
            dict->IndicesDescriptor()->AddIndex(u"ByK", 0, idAll)->KeyDescriptor())
            ->Add(1);
    return dict;
}

} // namespace qm::bench
