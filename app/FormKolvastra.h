#pragma once
// The study program's main window: one window over the study database, its pages, the selection
// panels, the question page with its stopwatch, and the record of program runs.

#include "app/StudyStatements.h"
#include "platform/DateTime.h"
#include "platform/Variant.h"
#include "tools/studydb/StudyDatabase.h"

#include <QMainWindow>
#include <QString>

#include <functional>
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

namespace qm
{

class TDataSource;
class TqmTable;

namespace app
{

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

  protected:
    bool eventFilter(QObject* aWatched, QEvent* aEvent) override;

  private:
    void BuildMenuPage(QWidget* aPage);
    void BuildQuestionPage(QWidget* aPage);
    void BuildSelectionListPage(QWidget* aPage);
    void BuildRecordPages();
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
    using TSqlParams = std::vector<std::pair<std::u16string, Variant>>;
    // Runs an UPDATE of the window with its parameters.
    void ExecSql(const char16_t* aSql, const TSqlParams& aParams);
    // The judgement, the study date and the history row of one answer, all or nothing.
    void StoreAnswer(const std::u16string& aChoice, bool aWrong);

    TFormSeams fSeams;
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
    TDbGrid *dbgQuestSelect = nullptr, *dbgProgSDateTime = nullptr;
    // Compared only: its grid may be going when its last events arrive.
    QObject* fQuestListViewport = nullptr;
    QBarSet* fStudyMinutes = nullptr;
    QBarCategoryAxis* fStudyDates = nullptr;
};

} // namespace app
} // namespace qm
