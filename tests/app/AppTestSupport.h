#pragma once
// What the study program's tests share: a QApplication on the offscreen platform for the whole run,
// a scratch folder on disk, and the sample bank's file.

#include "tools/studydb/StudyDatabase.h"

#include <filesystem>
#include <string>

namespace qm::test
{

inline const std::filesystem::path cBankFile = QM_STUDY_BANK_FILE;

// A build of the study database from a bank file.
inline study::TBuildRequest BankBuild(const std::filesystem::path& aFolder,
                                      const std::filesystem::path& aBank = cBankFile)
{
    study::TBuildRequest request;
    request.Folder = aFolder;
    request.Bank = aBank;
    return request;
}

// A fresh empty folder under the system's temporary folder, removed with its content.
class TScratchFolder
{
  public:
    explicit TScratchFolder(const std::string& aName);
    ~TScratchFolder();
    TScratchFolder(const TScratchFolder&) = delete;
    TScratchFolder& operator=(const TScratchFolder&) = delete;

    const std::filesystem::path& Path() const { return fPath; }

  private:
    std::filesystem::path fPath;
};

} // namespace qm::test
