/*
 * Builds a study database through the client components and puts it in place once it is complete.
 * BuildStudyDatabase reads the bank, opens a TStudyConnection on a temporary folder beside the
 * target, creates and fills the tables, runs the catalogue statement, and moves the files over
 * after the connection has closed. The question table's file is the mark of an existing database,
 * and its presence stops the build before anything is written.
 */
#include "tools/studydb/StudyDatabase.h"

#include "client/dataset/Field.h"
#include "client/qmdbDatabase.h"
#include "client/qmdbSession.h"
#include "client/qmdbTable.h"
#include "conversion/qmsrConversionUnits.h"
#include "server/qmsdServerEngineDatabase.h"
#include "server/qmsrServerEngine.h"
#include "sql/qmsqlEngine.h"
#include "study/StudySchema.h"

#include <system_error>

namespace qm::study
{

void TFreeStudyComponent::operator()(TComponent* aComponent) const
{
    qmFree(aComponent);
}

TStudyConnection::TStudyConnection(const std::filesystem::path& aFolder)
{
    // The units start before the first component is made and stop after the server engine is gone;
    // the destructor mirrors this order.
    qmStartConversionUnits();
    fSql.reset(qmNew<TqmSqlEngine>(nullptr));
    fEngine.reset(qmNew<TqmServerEngine>(nullptr));
    fEngine->SetSqlEngine(fSql.get());
    fEngine->SetMaxRAM(64);
    fEngine->SetTempStoreSize(0);
    fSession.reset(qmNew<TqmSession>(nullptr));
    fSession->SetName(u"qmSession1");
    fSession->SetServerEngine(fEngine.get());
    fSession->SetPassword(cSessionPassword);
    fDatabase.reset(qmNew<TqmDatabase>(nullptr));
    fDatabase->SetName(u"qmDatabase1");
    fDatabase->SetSession(fSession.get());
    fDatabase->SetAliasPath(aFolder.u16string());
}

TStudyConnection::~TStudyConnection()
{
    // Users go before what they use: the database refers to the session and the session to the
    // engine. fSql is not reset here, so it is freed as a member after this body, when the engine
    // no longer needs it.
    fDatabase.reset();
    fSession.reset();
    fEngine.reset();
    qmStopConversionUnits();
}

std::filesystem::path QuestionTableFile(const std::filesystem::path& aFolder)
{
    return aFolder / (std::u16string(cQuestionTable) + u".qm1");
}

bool StudyDatabaseExists(const std::filesystem::path& aFolder)
{
    // With the error_code overload a path that cannot be examined counts as no database instead of
    // raising.
    std::error_code error;
    return std::filesystem::exists(QuestionTableFile(aFolder), error);
}

void FillQuestionBank(TqmDatabase& aDatabase, const std::vector<TBankQuestion>& aQuestions)
{
    TStudyOwned<TqmTable> table(qmNew<TqmTable>(nullptr));
    table->SetDatabase(&aDatabase);
    table->SetTableName(cQuestionTable);
    table->Open();
    auto field = [&](const char16_t* aName) { return table->FieldByName(aName); };
    // The fields are looked up once and serve all rows, so the table has to stay open until the
    // loop ends.
    TField* const id = field(u"id");
    TField* const examName = field(u"exam_name");
    TField* const number = field(u"number");
    TField* const category = field(u"category");
    TField* const categoryNumber = field(u"category_number");
    TField* const categoryMain = field(u"category_main");
    TField* const keyword = field(u"keyword");
    TField* const questState = field(u"quest_state");
    TField* const questFig = field(u"quest_fig");
    TField* const answer = field(u"ANSWER");
    TField* const correct = field(u"correct");
    TField* const explainState = field(u"EXPLAIN_STATE");
    TField* const explainFig = field(u"EXPLAIN_FIG");
    TField* const point = field(u"point");
    for (const TBankQuestion& q : aQuestions)
    {
        // Category numbers start at 1 and the array at 0: category 1 is cCategories[0]. The number
        // must already lie within 1 to cCategoryCount, as ReadQuestionBank makes sure.
        const TCategory& c = cCategories[q.CategoryNumber - 1];
        table->Append();
        id->SetAsInteger(q.Id);
        examName->SetAsString(q.ExamName);
        number->SetAsInteger(q.Number);
        category->SetAsString(c.Name);
        categoryNumber->SetAsInteger(c.Number);
        categoryMain->SetAsString(c.Main);
        keyword->SetAsString(q.Keyword);
        questState->SetAsString(q.QuestState);
        // A question without a figure leaves the field unset in the new row rather than storing
        // zero bytes.
        if (!q.QuestFig.empty()) questFig->SetAsBytes(q.QuestFig);
        answer->SetAsString(q.Answer);
        correct->SetAsString(q.Correct);
        explainState->SetAsString(q.ExplainState);
        if (!q.ExplainFig.empty()) explainFig->SetAsBytes(q.ExplainFig);
        point->SetAsString(q.Point);
        table->Post();
    }
}

std::u16string RunCatalogueStatement(TqmDatabase& aDatabase)
{
    try
    {
        aDatabase.Open();
        TqmSqlParamList params;
        TqmAbstractCursor* cursor = nullptr;
        TqmStatementExecDirectPhase phase = sedAlloc;
        const uint32_t code = aDatabase.AbstractDatabase()->StatementExecDirect(
            60000, stQuery, cCatalogueStatement, nullptr, params, nullptr, cursor, omReadOnly, nullptr,
            nullptr, phase);
        // The cursor is freed before the result is checked, because CheckResult can raise and the
        // cursor would then be lost.
        if (cursor) qmFree(cursor);
        aDatabase.CheckResult(code);
        return {};
    }
    catch (const Exception& e)
    {
        // An empty answer means success to the caller, so a failure without a message must still
        // give some text.
        return e.Message().empty() ? u"failed" : e.Message();
    }
}

namespace
{

// The new database's folder beside the target (also for "." or a trailing delimiter), empty.
std::filesystem::path FreshFolder(const std::filesystem::path& aFolder)
{
    // "/data/db/" has no file name after normalising, so its parent "/data/db" is taken and the
    // result is "/data/db.building". Without that step the suffix would name a folder inside the
    // target. Remains of an interrupted build under this name are deleted.
    std::filesystem::path target = std::filesystem::absolute(aFolder).lexically_normal();
    if (!target.has_filename()) target = target.parent_path();
    std::filesystem::path fresh = target;
    fresh += u".building";
    std::filesystem::remove_all(fresh);
    std::filesystem::create_directories(fresh);
    return fresh;
}

} // namespace

TBuildReport BuildStudyDatabase(const TBuildRequest& aRequest)
{
    TBuildReport report;
    if (StudyDatabaseExists(aRequest.Folder)) return report;
    std::vector<TBankQuestion> bank;
    // The bank is read before any folder is made, so a fault in its text leaves the disk as it
    // was. When Generated is set, the bank is ignored.
    if (!aRequest.Generated) bank = ReadQuestionBank(aRequest.Bank);
    const std::filesystem::path fresh = FreshFolder(aRequest.Folder);
    try
    {
        // Lives just within the try block, so its files are closed before they are moved, or
        // removed in the handler.
        TStudyConnection connection(fresh);
        CreateStudyTables(connection.Database());
        if (aRequest.Generated)
        {
            GenerateStudyData(connection.Database(), aRequest.Seed, *aRequest.Generated);
            report.Questions = aRequest.Generated->Questions;
        }
        else
        {
            FillQuestionBank(connection.Database(), bank);
            report.Questions = int32_t(bank.size());
        }
        // A failure of this statement is recorded in the report and does not undo the build.
        report.CatalogueFailure = RunCatalogueStatement(connection.Database());
    }
    catch (...)
    {
        // Errors while cleaning up are dropped so that the caller gets the exception that stopped
        // the build.
        std::error_code ignored;
        std::filesystem::remove_all(fresh, ignored);
        throw;
    }
    std::filesystem::create_directories(aRequest.Folder);
    for (const auto& entry : std::filesystem::directory_iterator(fresh))
        std::filesystem::rename(entry.path(), aRequest.Folder / entry.path().filename());
    std::filesystem::remove_all(fresh);
    report.Built = true;
    return report;
}

} // namespace qm::study
