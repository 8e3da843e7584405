#pragma once
// The study engine fixture with the SQL engine attached, so the client query components run statements.

#include "StudyEngine.h"

#include "client/qmdbQuery.h"
#include "platform/WideStrings.h"
#include "sql/qmsqlEngine.h"

#include <string>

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

    // A statement that returns no rows, through a query component of the test's database.
    void Exec(const std::u16string& aText)
    {
        TOwned<TqmQuery> query(qmNew<TqmQuery>(nullptr));
        query->SetName(u"qryExec");
        query->SetDatabase(fDatabase.get());
        query->SQL().SetText(aText);
        query->ExecSQL();
    }
    // A query's rows through a query component: each row's fields joined by ",", rows by ";"; NULL as
    // "null".
    std::string Rows(const std::u16string& aText)
    {
        TOwned<TqmQuery> query(qmNew<TqmQuery>(nullptr));
        query->SetName(u"qryRows");
        query->SetDatabase(fDatabase.get());
        query->SQL().SetText(aText);
        query->Open();
        std::u16string rows;
        for (; !query->Eof(); query->Next())
        {
            if (!rows.empty()) rows += u";";
            for (int32_t i = 0; i < query->FieldCount(); ++i)
            {
                TField* f = query->Fields()[i];
                rows += (i ? u"," : u"") + (f->IsNull() ? std::u16string(u"null") : f->AsString());
            }
        }
        return Utf16ToUtf8(rows);
    }

    TOwned<TqmSqlEngine> fSql;
};

} // namespace qm::test
