#pragma once
// The study engine fixture with the SQL engine attached, so the client query components run statements.

#include "StudyEngine.h"

#include "sql/qmsqlEngine.h"

namespace qm::test
{

class StudySqlEngineTest : public StudyEngineTest
{
  protected:
    void SetUp() override
    {
        StudyEngineTest::SetUp();
        AttachSqlEngine();
    }
    void TearDown() override
    {
        StudyEngineTest::TearDown();
        fSql.reset();
    }
    // A fresh SQL engine for the current server engine (also after a restart of the server engine).
    void AttachSqlEngine()
    {
        fSql.reset(qmNew<TqmSqlEngine>(nullptr));
        fSql->SetName(u"qmSqlEngine1");
        fEngine->SetSqlEngine(fSql.get());
    }

    // The server engine shut down and started again over the same files, with a fresh SQL engine.
    void RestartEngine()
    {
        Disconnect();
        fEngine.reset();
        fSql.reset();
        NewEngine();
        AttachSqlEngine();
        Connect();
    }

    TOwned<TqmSqlEngine> fSql;
};

} // namespace qm::test
