#pragma once
// The study program's main window: one window over the study database, its pages, the selection
// panels, the question page with its stopwatch, the statistics, the answer history and key points with
// their CSV files, and the record of program runs. The window's SQL runs through its queries
// (StudyQueries.h); its pages are built in FormKolvastra*.cpp by concern.

#include "app/StudyQueries.h"
#include "app/StudyStatements.h"
#include "platform/DateTime.h"
#include "platform/Variant.h"
#include "tools/studydb/StudyDatabase.h"

#include <QMainWindow>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QBarSet;
class QBarCategoryAxis;
class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTimer;
class QValueAxis;

namespace qm
{

class TDataSet;
class TDataSource;
class TqmTable;

namespace app
{

class TCategoryRateChart;
class TDayRateChart;
class TDbEdit;
class TDbGrid;
class TDbImage;
class TDbMemo;

// What the window asks of its surroundings, replaceable for tests.
struct TFormSeams
{
    // The current date and time.
    std::function<TDateTime()> Now;
    // Shows a message in a box centred on the screen and waits for it to close.
    std::function<void(const QString& aMessage)> ShowMessage;
    // The file to save to, empty when the user cancels.
    std::function<QString(const QString& aDefaultExt, const QString& aFilter)> ChooseSavePath;
    // Opens an address with the desktop's handler.
    std::function<void(const QString& aAddress)> OpenUrl;
    // The database folder; empty means the executable's folder.
    QString DatabaseFolder;
    // Makes the window's SQL queries; without it the window runs no statement and shows no statistics.
    TStudyQueriesFactory Queries;
};

// The seams of a real run: the system clock, message boxes, the save dialog and the desktop.
TFormSeams DesktopSeams();

// The help text delivered beside the executable, which the study-method page links to.
inline constexpr char cHelpFileName[] = "TesmarinHelp.html";

// A group of radio buttons in columns with one item checked.
class TRadioGroup;

class TForm1 : public QMainWindow
{
  public:
    explicit TForm1(TFormSeams aSeams, QWidget* aParent = nullptr);
    ~TForm1() override;

    // One step of the stopwatch, run by Timer1 every 100 ms while it runs.
    void Timer1Timer();

    // The SQL of the question selection, one statement a line.
    const std::vector<std::u16string>& QuestSelectSql() const { return fQuestSelectSql; }
    // Its parameters and their values.
    const std::vector<std::pair<std::u16string, Variant>>& QuestSelectParams() const
    {
        return fQuestSelectParams;
    }

    // Rows of the menu's category table: the 23 middle categories and the total.
    static constexpr int cCategoryRows = 24;

  protected:
    bool eventFilter(QObject* aWatched, QEvent* aEvent) override;

  private:
    void BuildMenuPage(QWidget* aPage);
    void BuildQuestionPage(QWidget* aPage);
    void BuildSelectionListPage(QWidget* aPage);
    void BuildCategoryTable(QWidget* aPage);
    void BuildHistoryPage(QWidget* aPage);
    void BuildQuestRatePage(QWidget* aPage);
    void BuildMcatRatePage(QWidget* aPage);
    void BuildExamDayRatePage(QWidget* aPage);
    void BuildPointPage(QWidget* aPage);
    // The single-question button of a page, selecting the id its edit shows.
    QPushButton* SingleQuestionButton(QWidget* aPage, const char* aName, QLineEdit* aIdEdit);
    void BuildStudyRecordPage(QWidget* aPage);
    void BuildStudyMethodPage(QWidget* aPage);
    void OpenDatabaseComponents();
    void CloseDatabaseComponents();

    // Runs aStep; an engine error shows its message and the window carries on.
    void Guarded(const std::function<void()>& aStep);

    void FormCreate();
    void FormDestroy();
    void PageControl1Change();
    void Label112Click();
    // Moving over the selection list readies the question view for the row the user may pick.
    void dbgQuestSelectMouseMove();

    void StartStopwatch();
    void StopStopwatch();
    void ResetAnswerView();
    // Replaces the selection by aStatement, opens it and resets the question view.
    void SelectQuestions(const std::u16string& aStatement);
    void ResetView();
    std::u16string ShownId() const;
    // Checks a chosen name: empty shows aMessage and answers false.
    bool HasChoice(const QString& aChoice, const char* aMessage);
    void SelectNamed(QComboBox* aList, const char* aMessage, TRadioGroup* aStatus,
                     std::u16string (*aCompose)(const std::u16string&, TQuestionStatus));
    void SelectSingleQuestion(QLineEdit* aIdEdit);

    void Button1Click();
    void Button2Click();
    void MoveAndRestart(const std::function<void()>& aMove);
    void SetMark(bool aOn);

    // Whether the question page shows a question of an open selection.
    bool QuestionShown() const;
    // Runs an UPDATE of the window with its parameters.
    void ExecSql(TStudyQuery aQuery, const char16_t* aSql, const TSqlParams& aParams);
    // Opens a query on aLines and binds aSource to it; nothing without queries.
    TDataSet* OpenQuery(TStudyQuery aQuery, const std::vector<std::u16string>& aLines,
                        TDataSource* aSource = nullptr, const TSqlParams& aParams = {});
    // The menu's category table from the count statements.
    void RefreshCategoryTable();
    // The statistics queries and their charts; after an answer the per-question query drops the
    // keyword from its order and the study minutes stay as they were.
    void OpenStatistics(bool aAfterAnswer);
    void OpenQuestRate(const char16_t* aSql);
    void SelectPoints(const std::u16string& aStatement);
    // Writes aDataSet to the file the user chooses; cancelling writes nothing.
    void ExportCsvOf(TDataSet* aDataSet, const std::u16string& aHeader,
                     const std::vector<std::u16string>& aFields);
    // The judgement, the study date and the history row of one answer, all or nothing.
    void StoreAnswer(const std::u16string& aChoice, bool aWrong);

    TFormSeams fSeams;
    std::unique_ptr<TStudyQueries> fQueries;
    QString fDatabaseFolder;
    // Valid after the program-run row was posted.
    bool fRunRowPosted = false;
    TDateTime fProgramStart = 0;
    TDateTime fQuestStart = 0;
    int fPosition = 1;
    std::u16string fRememberedId;
    std::vector<std::u16string> fQuestSelectSql{cQuestSelectSql};
    std::vector<std::pair<std::u16string, Variant>> fQuestSelectParams;
    std::vector<unsigned char> fRunRow;

    // Database components.
    study::TStudyOwned<TqmSqlEngine> qmSqlEngine1;
    study::TStudyOwned<TqmServerEngine> qmServerEngine1;
    study::TStudyOwned<TqmSession> qmSession1;
    study::TStudyOwned<TqmDatabase> qmDatabase1;
    study::TStudyOwned<TqmTable> tblAnsRecord;
    study::TStudyOwned<TqmTable> tblProgSCount;
    study::TStudyOwned<TDataSource> dsoQuestSelect, dsoAnsRecord, dsoProgSCount, dsoQuestCRate, dsoMcatCRate,
        dsoExamCRate, dsoAnsDateCRate, dsopointSelect;
    bool fUnitsStarted = false;

    QTabWidget* PageControl1 = nullptr;
    QTimer* Timer1 = nullptr;
    QLineEdit *edtAllRC = nullptr, *edtRC = nullptr, *edtRemainderday = nullptr, *edtStartRC = nullptr;
    QLineEdit *edtAnsRC = nullptr, *edtPointAllRC = nullptr, *edtQuestChar = nullptr;
    QLineEdit *edtTimer = nullptr, *edtSnow = nullptr, *edtSall = nullptr, *edtHantei = nullptr;
    QLabel *Label44 = nullptr, *Label112 = nullptr;
    QComboBox *cbxExamSelect2 = nullptr, *cbxCategorySelect2 = nullptr, *cbxCategorySelect = nullptr;
    QComboBox* cbxAns = nullptr;
    TRadioGroup *rgpAll = nullptr, *rgpExam = nullptr, *rgpCategory = nullptr, *rgpExamCate = nullptr;
    TRadioGroup *rgpQuestChar = nullptr, *rgpMistake = nullptr, *rgpCRate = nullptr, *rgpCorM = nullptr;
    TRadioGroup *rgpCount = nullptr, *rgpRand = nullptr, *rgpAllM1 = nullptr;
    QPushButton *Button1 = nullptr, *Button2 = nullptr, *Button3 = nullptr, *Button4 = nullptr;
    QPushButton *Button5 = nullptr, *Button11 = nullptr, *Button12 = nullptr;
    TDbEdit *dbeID = nullptr, *dbeExam_name = nullptr, *dbeNumber = nullptr, *dbeKeyword = nullptr;
    TDbEdit *dbeCategory = nullptr, *dbeCategory_number = nullptr, *dbeCategory_main = nullptr;
    TDbEdit *dbeCheck = nullptr, *dbeHantei = nullptr, *dbeCorrect = nullptr;
    TDbEdit *dbeMisID = nullptr, *dbeAnsRecordID = nullptr, *dbeIDDisp = nullptr;
    TDbMemo *dbmQuest_state = nullptr, *dbmAnswer = nullptr, *dbmExplain_state = nullptr, *dbmPoint = nullptr;
    TDbImage *dbiQuest_fig = nullptr, *dbiExpain_fig = nullptr;
    TDbGrid *dbgQuestSelect = nullptr, *dbgProgSDateTime = nullptr, *dbgAnsRecord = nullptr;
    TDbGrid *dbgQuestCRate = nullptr, *dbgMcatCRate = nullptr, *dbgExamCRate = nullptr;
    TDbGrid *dbgAnsDateCRate = nullptr, *dbgPointSelect = nullptr;
    std::array<QLineEdit*, cCategoryRows> fAllEdits{}, fAnsEdits{}, fOkEdits{}, fRateEdits{};
    QPushButton *Button14 = nullptr, *Button16 = nullptr, *Button30 = nullptr, *btnPointCSV = nullptr;
    TRadioGroup *rgpPointAll = nullptr, *rgpPointCategory = nullptr;
    QComboBox* cbxPointCategorySelect = nullptr;
    TCategoryRateChart* DBChart1 = nullptr;
    TDayRateChart* DBChart2 = nullptr;
    // Compared only: its grid may be going when its last events arrive.
    QObject* fQuestListViewport = nullptr;
    QBarSet* fStudyMinutes = nullptr;
    QBarCategoryAxis* fStudyDates = nullptr;
    std::array<QValueAxis*, 2> fStudyMinuteAxes{};
};

} // namespace app
} // namespace qm
