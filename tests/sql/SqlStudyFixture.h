#pragma once
// The study tables with generated data in "/study/" of the test file system, made through the client
// components, and the SQL engine's side of them: a server session and database with a database proxy.

#include "SqlServerTestSupport.h"

#include "client/qmdbDatabase.h"
#include "client/qmdbSession.h"
#include "sql/qmsqlFunctions.h"
#include "study/StudyData.h"
#include "study/StudySchema.h"

#include <gtest/gtest.h>

#include <memory>

namespace qm::sqltest
{

struct TFree
{
    void operator()(TqmObject* aObject) const { qmFree(aObject); }
};
template <class T> using TOwned = std::unique_ptr<T, TFree>;

class SqlStudyFixture : public SqlUnitsFixture
{
  protected:
    // The built-in functions (rand, current_date) the study statements call.
    static void SetUpTestSuite()
    {
        SqlUnitsFixture::SetUpTestSuite();
        qmStartSqlFunctions();
    }
    static void TearDownTestSuite()
    {
        qmStopSqlFunctions();
        SqlUnitsFixture::TearDownTestSuite();
    }

    void MakeStudyDatabase(uint64_t aSeed, const study::TStudyDataSize& aSize)
    {
        fSql = qmNew<TqmSqlEngine>(nullptr);
        fSql->SetDictionaryMode(dmDisabled);
        fEngine->SetSqlEngine(fSql);
        fFs.CreateDirectory(u"/study/");
        fClientSession.reset(qmNew<TqmSession>(nullptr));
        fClientSession->SetName(u"qmSession1");
        fClientSession->SetServerEngine(fEngine);
        fClientDatabase.reset(qmNew<TqmDatabase>(nullptr));
        fClientDatabase->SetName(u"qmDatabase1");
        fClientDatabase->SetSession(fClientSession.get());
        fClientDatabase->SetAliasPath(u"/study");
        study::CreateStudyTables(*fClientDatabase);
        study::GenerateStudyData(*fClientDatabase, aSeed, aSize);
        fSession = OpenSession();
        fDatabase = OpenDatabase(fSession, u"/study/");
        fProxy = AcquireDatabaseProxy(fDatabase, 1041, dmDisabled);
    }
    void TearDown() override
    {
        ReleaseDatabaseProxy(fProxy);
        fClientDatabase.reset();
        fClientSession.reset();
        qmFreeAndNil(fEngine);
        qmFreeAndNil(fSql);
        SqlUnitsFixture::TearDown();
    }

    TqmSqlEngine* fSql = nullptr;
    TqmServerSession* fSession = nullptr;
    TqmServerDatabase* fDatabase = nullptr;
    TqmSqlDatabaseProxy* fProxy = nullptr;
    TOwned<TqmSession> fClientSession;
    TOwned<TqmDatabase> fClientDatabase;
};

} // namespace qm::sqltest
