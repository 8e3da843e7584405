// Running CREATE, DROP and ALTER ALIAS through the session that owns the statement's database, and
// ALTER SYSTEMPASSWORD through its routine catalogue. The session's result codes are the statements'
// results.

#include "platform/Clock.h"
#include "server/qmsdServerEngineDatabase.h"
#include "server/qmsdServerEngineSession.h"
#include "sql/qmsqlDataDefAliases.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesPSMDictionary.h"

#include <mutex>

namespace qm
{

namespace
{

// DROP ALIAS with fCheckExists set turns this one code into success. Other nonzero codes still
// reach the caller.
constexpr uint32_t cUnknownDatabaseCode = 10014;

// Goes from the statement's proxy to the server database and on to its session. A missing link
// raises an assertion, so callers get a reference and need no null test of their own.
TqmAbstractSession& AliasSession(TqmSqlDatabaseProxy* aDatabase)
{
    if (!aDatabase) throw EAssertionFailed(u"An alias statement without a database proxy");
    TqmSqlAbstractDatabase* server = aDatabase->ServerDatabase();
    if (!server) throw EAssertionFailed(u"An alias statement without a server database");
    if (!server->Session()) throw EAssertionFailed(u"An alias statement without a session");
    return *server->Session();
}

// "#memorydb" and a number from the tick count, never the same twice in this process: two aliases made
// within one millisecond must not share a database.
std::u16string NewMemoryPath()
{
    // The lock covers reading and updating last, so two threads cannot both take the same number.
    static std::mutex lock;
    static uint64_t last = 0;
    std::lock_guard<std::mutex> hold(lock);
    uint64_t tick = GetTickCount64();
    // With last at 5000, a call at tick 5000 gives 5001 and a second one gives 5002. A call at
    // tick 5001 then gives 5003, because last may run ahead of the clock.
    last = tick > last ? tick : last + 1;
    return u"#memorydb" + IntToStr(int64_t(last));
}

// Enforcement is dropped for an empty path and for a path starting with "#", so an alias made by
// NewMemoryPath is added with false whatever the statement asked.
bool Enforced(bool aEnforce, const std::u16string& aPath)
{
    return aEnforce && !aPath.empty() && aPath[0] != u'#';
}

} // namespace

uint32_t TqmSqlCREATEALIAS::Execute(TqmSqlContext*, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    CheckSqlProcessingAllowed(u"CREATE ALIAS");
    TqmAbstractSession& session = AliasSession(Database());
    // The path is settled once, so that Enforced judges the same path AliasAdd receives. A second
    // call of NewMemoryPath would give another name.
    const std::u16string path = FInMemory ? NewMemoryPath() : FAliasPath.Get();
    return session.AliasAdd(FAliasName.Get(), path, Enforced(FEnforce, path));
}

uint32_t TqmSqlDROPALIAS::Execute(TqmSqlContext*, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    CheckSqlProcessingAllowed(u"DROP ALIAS");
    uint32_t code = AliasSession(Database()).AliasDelete(FAliasName.Get());
    if (fCheckExists && code == cUnknownDatabaseCode) code = 0;
    return code;
}

uint32_t TqmSqlALTERALIAS::Execute(TqmSqlContext*, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    CheckSqlProcessingAllowed(u"ALTER ALIAS");
    TqmAbstractSession& session = AliasSession(Database());
    // Whatever the statement leaves out is filled from the present alias: the path from the
    // session, the new name from the old one. AliasModify thus gets a full definition.
    const std::u16string name = FAliasName.Get();
    std::u16string path = FAliasPath.Get();
    // The stored path must be fetched before Enforced looks at it. A nonzero code from the lookup
    // ends the statement with nothing modified.
    if (path.empty())
        if (uint32_t code = session.AliasGetPath(name, path)) return code;
    const std::u16string newName = FAliasNewName.Get().empty() ? name : FAliasNewName.Get();
    return session.AliasModify(name, newName, path, Enforced(FEnforce, path));
}

uint32_t TqmSqlAlterSystemPassword::Execute(TqmSqlContext*, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    // Without a password token there is nothing to change, and the statement succeeds before the
    // catalogue is asked for.
    if (!FSystemPassword) return 0;
    TqmSqlPSMDictionary* dictionary = Database() ? Database()->PsmDictionary() : nullptr;
    if (!dictionary) throw EAssertionFailed(u"ALTER SYSTEMPASSWORD without a routine catalogue");
    // Held until the function returns, so the change runs wholly under the catalogue's lock.
    TqmSqlPSMDictionaryLock lock(*dictionary);
    dictionary->ChangeSystemPassword(FEncryptionEngine ? TokenRecordUnquoted(FEncryptionEngine) : u"",
                                     TokenRecordUnquoted(FSystemPassword));
    return 0;
}

} // namespace qm
