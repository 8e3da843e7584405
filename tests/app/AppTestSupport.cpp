/*
 * Starts one QApplication for the whole test program through GoogleTest's global environment, and
 * makes and removes the scratch folders that tests keep their databases in.
 */
#include "AppTestSupport.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <unistd.h>

namespace qm::test
{
namespace
{

class TQtEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        // The screenshot test draws on the X server it is started under; everything else offscreen.
        qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsSet("QM_SCREENSHOT_DIR") ? "xcb" : "offscreen");
        fApplication = std::make_unique<QApplication>(fArgc, fArgv);
    }
    void TearDown() override { fApplication.reset(); }

  private:
    // QApplication keeps references to these arguments, so they are members declared ahead of it
    // and outlive it.
    int fArgc = 1;
    char fName[12] = "qm_test_app";
    char* fArgv[2] = {fName, nullptr};
    std::unique_ptr<QApplication> fApplication;
};

const auto* const cEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment);

} // namespace

TScratchFolder::TScratchFolder(const std::string& aName)
    : fPath(std::filesystem::temp_directory_path() / (aName + "." + std::to_string(getpid())))
{
    // A killed run that had the same process id may have left its folder behind.
    std::filesystem::remove_all(fPath);
    std::filesystem::create_directories(fPath);
}

TScratchFolder::~TScratchFolder()
{
    // The overload with an error code does not throw on a failed removal, which would end the
    // program from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(fPath, ignored);
}

} // namespace qm::test
