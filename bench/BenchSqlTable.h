/*
 * Creates the table through the server database but fills it through the SQL proxy, so both
 * arguments must reach the same database. The rows go in under one transaction, and a non-zero
 * code from a checked call ends the process.
 */
#pragma once
// Shared by the SQL benchmarks: an engine call that must succeed, and the table of three integer columns
// ("a" the unique key 1..n, "b" = i*7 mod 1000, "c" = i/3) they read.

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "server/qmsrServerEngineDatabase.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesTable.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qm::bench
{

inline void Check(uint32_t aCode, const char* aWhat)
{
    if (aCode == 0) return;
    std::fprintf(stderr, "%s failed: %u\n", aWhat, aCode);
    // abort() skips atexit handlers, so folders made by ScratchFolder stay on disk after a
    // failure.
    std::abort();
}

inline void BuildIntegerTable(TqmServerDatabase* aDatabase, TqmSqlDatabaseProxy* aProxy,
                              const std::u16string& aName, int32_t aRows)
{
    TqmDataDictionary* dict = qmNew<TqmDataDictionary>();
    for (const char16_t* name : {u"a", u"b", u"c"})
        dict->FieldsDescriptor()->AddField(name, u"", qmtInt32, 0, 0, false);
    TqmMainIndicesDescriptor* indices = dict->EnsureIndicesDescriptor();
    TqmIndexDescriptor* key = indices->AddIndex(u"ByA", 0, idNone, u"", TqmCompKeyDescriptor::StaticClass());
    // Key part 0 is the field number of "a", the first name added above.
    static_cast<TqmCompKeyDescriptor*>(key->KeyDescriptor())->Add(0);
    indices->SetDefaultIndex(key->Number());
    Check(aDatabase->TableBuild(true, aName, u"", dict, tsPersistent, false), "TableBuild");
    qmFree(dict);
    TqmSqlTableProxy* table = aProxy->TableByName(nullptr, u"", aName, u"", somWriteShared, true, u"");
    Check(aProxy->StartTransaction(false, true, false), "StartTransaction");
    for (int32_t i = 0; i < aRows; ++i)
    {
        table->Insert();
        table->FieldC(0)->SetValue(Variant(int32_t(i + 1)), false, false);
        // 7 and 1000 share no factor, so 1000 consecutive rows hold each value from 0 to 999 once:
        // i = 142 gives 994, i = 143 gives 1.
        table->FieldC(1)->SetValue(Variant(int32_t(i * 7 % 1000)), false, false);
        // Integer division groups rows in threes: i = 3, 4 and 5 all give 1.
        table->FieldC(2)->SetValue(Variant(int32_t(i / 3)), false, false);
        table->Post(false);
    }
    aProxy->Commit();
    qmFree(table);
}

} // namespace qm::bench
