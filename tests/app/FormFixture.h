/*
 * Gives each test a window whose clock, dialogs, messages and queries are under the test's
 * control. Open hands the window lambdas that read or fill the fixture's members, so a test
 * changes fNow or fSavePath at any time and finds messages and dialog requests in their lists.
 * fPointRows is different: it is copied while the window is built and must be filled before Open.
 * The query object belongs to the window, so fQueries and Texts may be used only while the window
 * exists.
 */
#pragma once
// The main window on a fresh copy of the delivered sample bank with its queries answered by the
// reference computations, driven through its widgets by name under an injected clock.

#include "AppTestSupport.h"
#include "FormWidgets.h"
#include "ReferenceQueries.h"

#include "app/FormKolvastra.h"
#include "platform/DateTime.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace qm::test
{

class FormFixture : public ::testing::Test
{
  protected:
    static constexpr double cSecond = 1.0 / 86400;

    static void SetUpTestSuite()
    {
        fDelivered = new TScratchFolder("qm_test_review_delivered");
        ASSERT_TRUE(study::BuildStudyDatabase(BankBuild(fDelivered->Path())).Built);
    }
    static void TearDownTestSuite()
    {
        delete fDelivered;
        fDelivered = nullptr;
    }

    void SetUp() override
    {
        for (const auto& entry : std::filesystem::directory_iterator(fDelivered->Path()))
            std::filesystem::copy(entry.path(), fFolder.Path() / entry.path().filename(),
                                  std::filesystem::copy_options::recursive);
    }

    std::unique_ptr<app::TForm1> Open()
    {
        app::TFormSeams seams;
        seams.Now = [this] { return fNow; };
        seams.ShowMessage = [this](const QString& aMessage) { fMessages.push_back(aMessage); };
        seams.ChooseSavePath = [this](const QString& aExt, const QString& aFilter)
        {
            // The request is recorded as extension, blank and filter, so a test can check what was
            // asked for.
            fDialogs.push_back(aExt + " " + aFilter);
            return fSavePath;
        };
        seams.OpenUrl = [](const QString&) {};
        seams.DatabaseFolder = QString::fromStdU16String(fFolder.Path().u16string());
        seams.Queries = [this](TqmDatabase& aDatabase)
        {
            auto queries = std::make_unique<TReferenceQueries>(aDatabase);
            // The plain pointer is taken before ownership passes to the window.
            fQueries = queries.get();
            fQueries->PointRows = fPointRows;
            return queries;
        };
        return std::make_unique<app::TForm1>(std::move(seams));
    }

    static void Click(const app::TForm1& aForm, const char* aName)
    {
        Find<QPushButton>(aForm, aName)->click();
    }
    // Answers the question shown: its correct choice, or another one.
    void Answer(const app::TForm1& aForm, bool aRight)
    {
        const QString correct = Text(aForm, "dbeCorrect");
        auto* choices = Find<QComboBox>(aForm, "cbxAns");
        int chosen = choices->findText(correct);
        ASSERT_GE(chosen, 0) << correct.toStdString();
        // Steps to the following choice and wraps at the end: index 3 of 4 becomes 0.
        if (!aRight) chosen = (chosen + 1) % choices->count();
        choices->setCurrentIndex(chosen);
        Click(aForm, "Button1");
    }
    // The texts of the calls of one query, in order.
    std::vector<std::u16string> Texts(app::TStudyQuery aQuery, size_t aFrom = 0) const
    {
        // aFrom is an index into all recorded calls, not only those of aQuery. Pass the size of
        // Calls noted before an action to get just the texts that action caused.
        std::vector<std::u16string> texts;
        for (size_t i = aFrom; i < fQueries->Calls.size(); ++i)
            if (fQueries->Calls[i].Query == aQuery) texts.push_back(fQueries->Calls[i].Text);
        return texts;
    }

    static inline TScratchFolder* fDelivered = nullptr;
    TScratchFolder fFolder{"qm_test_review"};
    TDateTime fNow = EncodeDate(2023, 5, 29) + EncodeTime(9, 15, 0, 0);
    std::vector<QString> fMessages;
    std::vector<QString> fDialogs;
    QString fSavePath;
    std::vector<TPointRow> fPointRows;
    TReferenceQueries* fQueries = nullptr;
};

} // namespace qm::test
