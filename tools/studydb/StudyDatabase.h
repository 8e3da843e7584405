#pragma once
// The delivered study database: the client components on a database folder, and the builder that makes
// the study tables there through them and fills the question bank (or, for benchmarks, generated study
// data). A folder that holds a question table already is never touched: it carries a learner's history.

#include "study/StudyData.h"
#include "tools/studydb/StudyBank.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qm
{

class TComponent;
class TqmDatabase;
class TqmServerEngine;
class TqmSqlEngine;
class TqmSession;

namespace study
{

// The password of the study program's session.
inline constexpr char16_t cSessionPassword[] = u"qatil4738";

struct TFreeStudyComponent
{
    void operator()(TComponent* aComponent) const;
};
template <class T> using TStudyOwned = std::unique_ptr<T, TFreeStudyComponent>;

// An in-process engine, a session and a database on one folder, with the engine's units started for
// their lifetime. Tables made on the database are closed before the connection goes.
class TStudyConnection
{
  public:
    explicit TStudyConnection(const std::filesystem::path& aFolder);
    ~TStudyConnection();
    TStudyConnection(const TStudyConnection&) = delete;
    TStudyConnection& operator=(const TStudyConnection&) = delete;

    TqmServerEngine& Engine() const { return *fEngine; }
    TqmSession& Session() const { return *fSession; }
    TqmDatabase& Database() const { return *fDatabase; }

  private:
    // Outlives the server engine, which hands its statements to it until it stops.
    TStudyOwned<TqmSqlEngine> fSql;
    TStudyOwned<TqmServerEngine> fEngine;
    TStudyOwned<TqmSession> fSession;
    TStudyOwned<TqmDatabase> fDatabase;
};

// The question table's file in a database folder.
std::filesystem::path QuestionTableFile(const std::filesystem::path& aFolder);
bool StudyDatabaseExists(const std::filesystem::path& aFolder);

// Appends the bank's questions to the (empty) question table; category names come from the schema.
void FillQuestionBank(TqmDatabase& aDatabase, const std::vector<TBankQuestion>& aQuestions);

struct TBuildRequest
{
    std::filesystem::path Folder;
    // The sample bank's text file, read unless Generated is set.
    std::filesystem::path Bank;
    std::optional<TStudyDataSize> Generated;
    uint64_t Seed = 1;
};

struct TBuildReport
{
    // False when the folder held a study database already and was left as it was.
    bool Built = false;
    int32_t Questions = 0;
    // Empty when the catalogue statement ran; else why it could not.
    std::u16string CatalogueFailure;
};

// Makes the database in a fresh folder beside aRequest.Folder and moves its files in only when all of
// it was made, so a failed build leaves nothing behind. Raises what reading the bank or writing the
// tables raises.
TBuildReport BuildStudyDatabase(const TBuildRequest& aRequest);

// The statement run on every new database, so that it ships with its catalogue tables.
inline constexpr char16_t cCatalogueStatement[] = u"select * from QZSC";
// Runs it through the database's direct statement execution; answers the engine's message on failure.
std::u16string RunCatalogueStatement(TqmDatabase& aDatabase);

} // namespace study
} // namespace qm
