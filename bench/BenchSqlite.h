#pragma once
// Shared by the benchmarks that compare against SQLite: a statement that must succeed.

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <stdlib.h>

namespace qm::bench
{

// Runs aSql on aDb; a failure ends the benchmark with SQLite's message.
inline void SqliteExec(sqlite3* aDb, const std::string& aSql)
{
    char* error = nullptr;
    if (sqlite3_exec(aDb, aSql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
    {
        std::fprintf(stderr, "sqlite: %s (%s)\n", error ? error : "?", aSql.c_str());
        std::exit(1);
    }
}

// The buffer budget our engine gets in the SQL benchmarks, in MB; SQLite's page cache is set to the same.
inline constexpr int32_t cBufferBudgetMB = 64;

inline void SqliteCacheAsOurBuffers(sqlite3* aDb)
{
    SqliteExec(aDb, "PRAGMA cache_size=-" + std::to_string(int64_t(cBufferBudgetMB) * 1024));
}

// SQLite set up as durable as our engine: WAL with synchronous=FULL, its page cache as our buffers.
inline sqlite3* OpenSqliteDurable(const std::string& aPath)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(aPath.c_str(), &db) != SQLITE_OK) std::abort();
    SqliteExec(db, "PRAGMA journal_mode=WAL");
    SqliteExec(db, "PRAGMA synchronous=FULL");
    SqliteCacheAsOurBuffers(db);
    return db;
}

// A fresh folder for one run under TMPDIR (else /tmp), named aName plus a unique suffix; removed when
// the benchmark exits, so runs do not fill the disk.
inline std::string ScratchFolder(const std::string& aName)
{
    static std::vector<std::string> folders;
    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + aName + "XXXXXX";
    if (!mkdtemp(base.data())) std::abort();
    if (folders.empty())
        std::atexit(
            []
            {
                for (const std::string& folder : folders)
                {
                    std::error_code ignored;
                    std::filesystem::remove_all(folder, ignored);
                }
            });
    folders.push_back(base);
    return base;
}

} // namespace qm::bench
