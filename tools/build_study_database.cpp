// Makes the study database in a folder from the sample question bank, or with generated study data
// for benchmarks; a folder that holds one already is left as it is.
//
//   qm_build_study_database --bank FILE [--db-dir FOLDER]
//   qm_build_study_database --generate QUESTIONS ANSWERS [--seed N] [--db-dir FOLDER]
//
// The folder is --db-dir, else the environment variable TESMARIN_DB_DIR, else the current folder.

#include "platform/WideStrings.h"
#include "tools/studydb/StudyDatabase.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

using namespace qm;

namespace
{

int Usage()
{
    std::fputs("usage: qm_build_study_database (--bank FILE | --generate QUESTIONS ANSWERS [--seed N]) "
               "[--db-dir FOLDER]\n",
               stderr);
    return 2;
}

bool ParseCount(const char* aText, int32_t& aValue)
{
    char* end = nullptr;
    const long value = std::strtol(aText, &end, 10);
    if (end == aText || *end != 0 || value < 0 || value > 100000000) return false;
    aValue = int32_t(value);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    study::TBuildRequest request;
    if (const char* folder = std::getenv("TESMARIN_DB_DIR"); folder && *folder)
        request.Folder = folder;
    else
        request.Folder = ".";
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--bank" && i + 1 < argc)
            request.Bank = argv[++i];
        else if (arg == "--db-dir" && i + 1 < argc)
            request.Folder = argv[++i];
        else if (arg == "--generate" && i + 2 < argc)
        {
            study::TStudyDataSize size;
            if (!ParseCount(argv[i + 1], size.Questions) || !ParseCount(argv[i + 2], size.Answers))
                return Usage();
            size.Runs = size.Answers / 50;
            request.Generated = size;
            i += 2;
        }
        else if (arg == "--seed" && i + 1 < argc)
            request.Seed = std::strtoull(argv[++i], nullptr, 10);
        else
            return Usage();
    }
    if (request.Bank.empty() && !request.Generated) return Usage();
    try
    {
        const study::TBuildReport report = study::BuildStudyDatabase(request);
        const std::string folder = request.Folder.string();
        if (!report.Built)
        {
            std::printf("%s holds a study database already; it is left as it is.\n", folder.c_str());
            return 0;
        }
        std::printf("Made the study database in %s with %d questions.\n", folder.c_str(), report.Questions);
        if (!report.CatalogueFailure.empty())
            std::printf("The catalogue statement \"%s\" could not run, so the database has no catalogue "
                        "tables yet: %s\n",
                        Utf16ToUtf8(study::cCatalogueStatement).c_str(),
                        Utf16ToUtf8(report.CatalogueFailure).c_str());
        return 0;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "qm_build_study_database: %s\n", e.what());
        return 1;
    }
}
