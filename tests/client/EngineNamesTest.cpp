// The client components name tables and folders in other letter cases than the files on disk: table
// components on case variants of the study tables (nested ones too) reach the same rows, a table
// renamed through its component leaves one file under the new name, and a database whose folder path
// differs from the disk's only in letter case opens that folder.

#include "StudyEngine.h"

#include "client/qmdbBase.h"
#include "client/qmdbFields.h"
#include "platform/WideStrings.h"

#include <set>
#include <string>

namespace qm::test
{
namespace
{

using EngineNamesTest = StudyEngineTest;

std::set<std::string> TableFiles(TestFileSystem& aFs)
{
    std::set<std::string> names;
    for (const FileInfo& entry : aFs.ListDirectory(u"/study/"))
        if (Utf16ToUtf8(entry.Name).ends_with(".qm1")) names.insert(Utf16ToUtf8(entry.Name));
    return names;
}

TEST_F(EngineNamesTest, TableComponentsReachTheTablesUnderEverySpelling)
{
    CreateStudyTables();
    {
        TOwned<TqmTable> quest = Table(u"QZSC", u"tblQuest");
        quest->Open();
        quest->Append();
        quest->FieldByName(u"ID")->SetAsInteger(7);
        quest->FieldByName(u"Keyword")->SetAsString(u"暗号");
        quest->Post();
        // Another spelling of the same name keeps the dataset open.
        quest->SetTableName(u"Qzsc");
        EXPECT_TRUE(quest->Active());
        TOwned<TqmTable> history = Table(u"QzSc:QZRECORD", u"tblAnsRecord");
        history->Open();
        history->Append();
        history->FieldByName(u"id")->SetAsInteger(7);
        history->Post();
    }
    TOwned<TqmTable> quest = Table(u"qzsc", u"tblQuest");
    quest->Open();
    EXPECT_EQ(quest->RecordCount(), 1);
    EXPECT_EQ(Text(*quest, u"keyword"), u"暗号");
    TOwned<TqmTable> history = Table(u"qzsc:qzrecord", u"tblAnsRecord");
    history->Open();
    EXPECT_EQ(history->RecordCount(), 1);
    history->Close();
    quest->Close();
    EXPECT_EQ(TableFiles(fFs), (std::set<std::string>{"qzsc.qm1"}));

    // A rename to another spelling of the same name is refused; a rename to another name leaves one
    // file under it.
    TOwned<TqmTable> renamed = Table(u"QZSC", u"tblRenamed");
    EXPECT_THROW(renamed->RenameTable(u"Qzsc"), EqmDatabaseError);
    EXPECT_EQ(TableFiles(fFs), (std::set<std::string>{"qzsc.qm1"}));
    renamed->RenameTable(u"Questions");
    EXPECT_EQ(renamed->TableName(), u"Questions");
    EXPECT_EQ(TableFiles(fFs), (std::set<std::string>{"Questions.qm1"}));
    TOwned<TqmTable> moved = Table(u"QUESTIONS:QzRecord", u"tblMoved");
    moved->Open();
    EXPECT_EQ(moved->RecordCount(), 1);
}

TEST_F(EngineNamesTest, ADatabaseOnTheFolderInAnotherCaseOpensThatFolder)
{
    CreateStudyTables();
    TOwned<TqmSession> session;
    TOwned<TqmDatabase> database;
    session.reset(qmNew<TqmSession>(nullptr));
    session->SetName(u"qmSession2");
    session->SetServerEngine(fEngine.get());
    session->SetPassword(u"qatil4738");
    database.reset(qmNew<TqmDatabase>(nullptr));
    database->SetName(u"qmDatabase2");
    database->SetSession(session.get());
    database->SetAliasPath(u"/STUDY");
    database->Open();
    EXPECT_TRUE(database->TableExists(u"QZSC", u""));
    // The same path in another case only changes its spelling on an open database.
    database->SetAliasPath(u"/Study");
    EXPECT_TRUE(database->GetActive());
    database->Close();
    database->Open();
    EXPECT_TRUE(database->TableExists(u"qzsc", u""));
}

} // namespace
} // namespace qm::test
