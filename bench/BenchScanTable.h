#pragma once
// Shared by the scan benchmarks: the "scan" table of bench rows (id, k, 20-character text), filled through
// a server cursor in one transaction.

#include "BenchRowTable.h"

#include "dictionary/qmsdIndexDescriptor.h"
#include "server/qmsrServerEngine.h"

#include "platform/Variant.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qm::bench
{

inline void ScanRowText(uint32_t i, char (&aText)[32])
{
    std::snprintf(aText, sizeof aText, "row-%016u", i);
}

inline void ScanTableCheck(uint32_t aCode, const char* aWhat)
{
    if (aCode == 0) return;
    std::fprintf(stderr, "%s failed: %u\n", aWhat, aCode);
    std::_Exit(1);
}

// Row i holds id i, k (i * 7) % aKModulo (no modulo when 0) and its text; aByK adds an index on k.
inline void FillScanTable(TqmServerEngine* aEngine, const std::u16string& aFolder, uint32_t aRecords,
                          bool aByK, uint32_t aKModulo)
{
    TqmAbstractSession* session = nullptr;
    ScanTableCheck(aEngine->SessionOpen(session, u"fill", u"", u"bench", 600000), "session");
    TqmAbstractDatabase* db = nullptr;
    ScanTableCheck(session->DatabaseOpen(db, u"PATH", aFolder, nullptr, omReadWrite, smShared, 0),
                   "database");
    TqmDataDictionary* dict = BenchRowDictionary(aByK);
    dict->IndicesDescriptor()->SetDefaultIndex(dict->IndicesDescriptor()->GetIndexFromName(u"ById"));
    ScanTableCheck(db->TableBuild(true, u"scan", u"", dict, tsPersistent, false), "build");
    qmFree(dict);
    TqmAbstractCursor* cursor = nullptr;
    ScanTableCheck(db->CursorOpen(cursor, u"scan", u"", omReadWrite, smShared, 600000, false), "cursor");
    PqmByteArray record = cursor->RecordBufferAlloc();
    ScanTableCheck(db->TransContext()->TransactionStart(false, false), "start");
    for (uint32_t i = 0; i < aRecords; ++i)
    {
        char text[32];
        ScanRowText(i, text);
        cursor->RecordBufferClear(record);
        cursor->SetFieldByIndexAsVariant(record, 0, Variant(int32_t(i)));
        cursor->SetFieldByIndexAsVariant(record, 1, Variant(int32_t(aKModulo ? i * 7 % aKModulo : i * 7)));
        cursor->SetFieldByIndexAsVariant(record, 2, Variant(std::string(text, 20)));
        ScanTableCheck(cursor->RecordInsert(qmltNoLock, record), "insert");
    }
    ScanTableCheck(db->TransContext()->TransactionCommit(), "commit");
    cursor->RecordBufferFree(record);
    qmFree(cursor);
    qmFree(session);
}

// The same rows in SQLite as a user declares them (id INTEGER PRIMARY KEY), WAL with synchronous=FULL and
// a page cache of aCacheMb; the caller closes the connection.
inline sqlite3* FillSqliteScanTable(const std::string& aPath, uint32_t aRecords, bool aByK, uint32_t aKModulo,
                                    int aCacheMb)
{
    std::remove(aPath.c_str());
    sqlite3* db = nullptr;
    if (sqlite3_open(aPath.c_str(), &db) != SQLITE_OK) ScanTableCheck(1, "sqlite open");
    auto exec = [&](const std::string& aSql)
    {
        ScanTableCheck(sqlite3_exec(db, aSql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 1,
                       aSql.c_str());
    };
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("PRAGMA cache_size=-" + std::to_string(aCacheMb * 1024));
    exec("CREATE TABLE scan(id INTEGER PRIMARY KEY, k INTEGER, t TEXT)");
    if (aByK) exec("CREATE INDEX ByK ON scan(k)");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO scan VALUES(?1, ?2, ?3)", -1, &insert, nullptr);
    exec("BEGIN");
    for (uint32_t i = 0; i < aRecords; ++i)
    {
        char text[32];
        ScanRowText(i, text);
        sqlite3_bind_int(insert, 1, int(i));
        sqlite3_bind_int(insert, 2, int(aKModulo ? i * 7 % aKModulo : i * 7));
        sqlite3_bind_text(insert, 3, text, 20, SQLITE_TRANSIENT);
        ScanTableCheck(sqlite3_step(insert) == SQLITE_DONE ? 0 : 1, "sqlite insert");
        sqlite3_reset(insert);
    }
    exec("COMMIT");
    sqlite3_finalize(insert);
    return db;
}

} // namespace qm::bench
