#pragma once
// The client components over the in-process server engine on the test file system: per test an engine,
// a session with the study program's password and a database on the folder "/study", and the study
// program's tables as the study library makes them (the question table "qzsc", indexed by id alone, with
// its nested answer-history table "qzrecord" and program-run table "gcount", which have no index).

#include "FakeEngine.h"

#include "client/qmdbTable.h"
#include "conversion/qmsrConversionUnits.h"
#include "platform/TestFileSystem.h"
#include "server/qmsrServerEngine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qm::test
{

class StudyEngineTest : public ::testing::Test
{
  protected:
    // The engine's units with the conversion units, which give table cursors their BLOB handlers.
    static void SetUpTestSuite() { qmStartConversionUnits(); }
    static void TearDownTestSuite() { qmStopConversionUnits(); }
    void SetUp() override;
    void TearDown() override;

    // A server engine over the test's files, as every test starts with.
    void NewEngine();
    void Connect();
    void Disconnect();
    // A second session and database on the study folder, the database open.
    void ConnectSecond(TOwned<TqmSession>& aSession, TOwned<TqmDatabase>& aDatabase);
    TOwned<TqmTable> Table(const std::u16string& aName, const std::u16string& aComponent);
    // The question table with its two nested tables; aMore may then add indexes through a (closed)
    // table component on the question table.
    void CreateStudyTables(const std::function<void(TqmTable&)>& aMore = {});
    static std::u16string Text(TqmTable& aTable, const char16_t* aField)
    {
        return aTable.FieldByName(aField)->AsString();
    }

    TestFileSystem fFs;
    std::unique_ptr<ScopedDefaultFileSystem> fScope;
    TOwned<TqmServerEngine> fEngine;
    TOwned<TqmSession> fSession;
    TOwned<TqmDatabase> fDatabase;
};

} // namespace qm::test
