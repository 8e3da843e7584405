/*
 * Builds and releases the client objects a test works with: an engine, a session on it and a
 * database on that session. The session gets a raw pointer to the engine and the database one to
 * the session, so they are made in that order and released in reverse.
 */
#include "StudyEngine.h"

#include "study/StudySchema.h"

namespace qm::test
{

void StudyEngineTest::SetUp()
{
    fScope = std::make_unique<ScopedDefaultFileSystem>(fFs);
    fFs.CreateDirectory(u"/tmp/");
    fFs.CreateDirectory(u"/study/");
    NewEngine();
    Connect();
}

void StudyEngineTest::NewEngine()
{
    fEngine.reset(qmNew<TqmServerEngine>(nullptr));
    fEngine->SetMaxRAM(16);
    fEngine->SetTempStoreSize(0);
}

void StudyEngineTest::TearDown()
{
    // The session points at the engine, so it goes first; the scoped file system goes last, as the
    // engine was made inside it.
    Disconnect();
    fEngine.reset();
    fScope.reset();
}

void StudyEngineTest::Connect()
{
    fSession.reset(qmNew<TqmSession>(nullptr));
    fSession->SetName(u"qmSession1");
    fSession->SetServerEngine(fEngine.get());
    fSession->SetPassword(u"qatil4738");
    fDatabase.reset(qmNew<TqmDatabase>(nullptr));
    fDatabase->SetName(u"qmDatabase1");
    fDatabase->SetSession(fSession.get());
    fDatabase->SetAliasPath(u"/study");
}

void StudyEngineTest::ConnectSecond(TOwned<TqmSession>& aSession, TOwned<TqmDatabase>& aDatabase)
{
    aSession.reset(qmNew<TqmSession>(nullptr));
    aSession->SetName(u"qmSession2");
    aSession->SetServerEngine(fEngine.get());
    aSession->SetPassword(u"qatil4738");
    aDatabase.reset(qmNew<TqmDatabase>(nullptr));
    aDatabase->SetName(u"qmDatabase2");
    aDatabase->SetSession(aSession.get());
    aDatabase->SetAliasPath(u"/study");
    aDatabase->Open();
}

void StudyEngineTest::Disconnect()
{
    fDatabase.reset();
    fSession.reset();
}

TOwned<TqmTable> StudyEngineTest::Table(const std::u16string& aName, const std::u16string& aComponent)
{
    TOwned<TqmTable> table(qmNew<TqmTable>(nullptr));
    table->SetName(aComponent);
    table->SetDatabase(fDatabase.get());
    table->SetTableName(aName);
    return table;
}

void StudyEngineTest::CreateStudyTables(const std::function<void(TqmTable&)>& aMore)
{
    study::CreateStudyTables(*fDatabase);
    // An empty aMore stops here. Otherwise it gets a table that was never opened, which is
    // released on return.
    if (!aMore) return;
    TOwned<TqmTable> table = Table(u"qzsc", u"tblQuest");
    aMore(*table);
}

} // namespace qm::test
