/*
 * Builds the main window of an exam-practice program and links its pages to the question database.
 * The constructor opens the engine, session, database, tables and data sources first, because the
 * pages bind their controls to those sources. A menu choice becomes a SQL statement that
 * SelectQuestions opens into dsoQuestSelect, which the question page and the selection list share.
 * Answering stops the stopwatch, reveals the solution and stores the result in one transaction.
 * fPosition, fRememberedId and the enabled state of Button1 and Button2 carry the progress between
 * handlers. TFormSeams supplies the clock, dialogs, address opening and queries, and Guarded turns
 * exceptions into messages.
 */
#include "app/FormKolvastra.h"

#include "app/ClientStudyQueries.h"
#include "app/DataAware.h"
#include "app/FormControls.h"
#include "app/ZoomChartView.h"
#include "client/dataset/DataSource.h"
#include "client/dataset/Field.h"
#include "client/qmdbDatabase.h"
#include "client/qmdbSession.h"
#include "client/qmdbTable.h"
#include "conversion/qmsrConversionUnits.h"
#include "platform/Convert.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "server/qmsrServerEngine.h"
#include "sql/qmsqlEngine.h"
#include "study/StudySchema.h"

#include <QApplication>
#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QButtonGroup>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QValueAxis>

#include <cmath>
#include <exception>

namespace qm::app
{
namespace
{

// The day the examination is held.
const TDateTime cExaminationDay = EncodeDate(2023, 10, 15);

// The exam names of the question bank, in the order of the drop-down list.
QStringList ExamNames()
{
    // These two stand outside the loops because add puts autumn names before spring ones, and 2023
    // has spring names only.
    QStringList names = {"2023年春期ヴェスク1", "2023年春期ヴェスク2"};
    auto add = [&](int aYear, const QString& aKind, bool aSpring)
    {
        for (const QString& season : {QString("秋期"), QString("春期")})
        {
            // Leaves out the spring half for a year without one: add(2020, ..., false) gives two
            // names, both 秋期, while 2022 gives four, autumn 1 and 2 and then spring 1 and 2.
            if (season == "春期" && !aSpring) continue;
            for (const char* n : {"1", "2"})
                names << QString::number(aYear) + "年" + season + aKind + n;
        }
    };
    for (int year = 2022; year >= 2017; --year)
        add(year, "ヴェスク", year != 2020);
    for (int year = 2016; year >= 2009; --year)
        add(year, "セキュリティ", true);
    names << "2008年情報セキュアド"
          << "2008年情報セキュリティ"
          << "2007年情報セキュアド"
          << "2007年情報セキュリティ"
          << "2006年情報セキュアド"
          << "2006年情報セキュリティ"
          << "2005年情報セキュアド"
          << "2004年情報セキュアド"
          << "2003年情報セキュアド"
          << "2002年情報セキュアド";
    return names;
}

// The content of a page that scrolls when the window is smaller than it.
QWidget* ScrollingContent(QWidget* aPage)
{
    auto* layout = new QVBoxLayout(aPage);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* area = new QScrollArea(aPage);
    // Lets the content grow with the window; without this it would keep its own size and leave the
    // rest of the page empty.
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(area);
    area->setWidget(content);
    layout->addWidget(area);
    // The inner widget is returned, not aPage, so the caller's layout goes inside the scroll area.
    return content;
}

// 2024年1月5日(金曜日): no leading zeros, the long Japanese day name.
QString TodayText(TDateTime aNow)
{
    // A local copy of the settings, so the Japanese day names affect this one call and not other
    // date formatting. The list has to begin with Sunday, the first day in the platform's
    // numbering.
    FormatSettings settings = DefaultFormatSettings();
    settings.LongDayNames = {u"日曜日", u"月曜日", u"火曜日", u"水曜日", u"木曜日", u"金曜日", u"土曜日"};
    return Q(FormatDateTime(u"yyyy\"年\"m\"月\"d\"日\"(aaaa)", aNow, settings));
}

} // namespace

// Fills the seams with the desktop behaviour: the system clock, modal dialogs, the system's
// address handler and client queries. The form reaches these services through the seams, so
// another set of functions can replace them without touching the handlers.
TFormSeams DesktopSeams()
{
    TFormSeams seams;
    seams.Now = [] { return qm::Now(); };
    seams.ShowMessage = [](const QString& aMessage)
    {
        QMessageBox box(QMessageBox::NoIcon, QApplication::applicationName(), aMessage, QMessageBox::Ok);
        if (const QScreen* screen = QApplication::primaryScreen())
        {
            // The box needs its final size before the move, since the centring subtracts half of
            // that size from the middle of the screen.
            box.adjustSize();
            box.move(screen->geometry().center() - box.rect().center());
        }
        box.exec();
    };
    seams.ChooseSavePath = [](const QString& aDefaultExt, const QString& aFilter)
    {
        // "caption|pattern": the dialog wants the caption with its pattern in parentheses only.
        QFileDialog dialog(nullptr, QString(), QString(), aFilter.section('|', 0, 0));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setDefaultSuffix(aDefaultExt);
        // A cancelled dialog gives an empty string, which is how the caller can tell it from a
        // chosen path.
        return dialog.exec() == QDialog::Accepted ? dialog.selectedFiles().value(0) : QString();
    };
    seams.OpenUrl = [](const QString& aAddress) { QDesktopServices::openUrl(QUrl(aAddress)); };
    seams.Queries = MakeClientStudyQueries;
    return seams;
}

// The order of the steps matters. The data sources exist before the pages that bind to them, the
// pages before FormCreate, which fills their controls, and Timer1 before any handler can start it.
// FormCreate runs under the guard, so a database that cannot be opened shows a message and still
// leaves a constructed window.
TForm1::TForm1(TFormSeams aSeams, QWidget* aParent) : QMainWindow(aParent), fSeams(std::move(aSeams))
{
    setObjectName("Form1");
    setWindowTitle("Tesmarin 1.0");
    setFont(QFont("Noto Sans CJK JP", 15));
    // An empty folder in the seams means the databases lie beside the program.
    fDatabaseFolder =
        fSeams.DatabaseFolder.isEmpty() ? QCoreApplication::applicationDirPath() : fSeams.DatabaseFolder;

    OpenDatabaseComponents();

    PageControl1 = Make<QTabWidget>(this, "PageControl1");
    setCentralWidget(PageControl1);
    auto page = [&](const char* aName, const QString& aCaption)
    {
        auto* sheet = Make<QWidget>(PageControl1, aName);
        PageControl1->addTab(sheet, aCaption);
        return sheet;
    };
    BuildMenuPage(ScrollingContent(page("TabSheet1", "メニュー")));
    BuildQuestionPage(page("TabSheet2", "問題と解答"));
    BuildSelectionListPage(page("TabSheet3", "選択問題一覧"));
    BuildHistoryPage(page("TabSheet4", "全解答履歴"));
    BuildQuestRatePage(page("TabSheet7", "問題別正解率"));
    BuildMcatRatePage(page("TabSheet9", "中分類別正解率"));
    BuildExamDayRatePage(page("TabSheet8", "試験別・解答日別正解率"));
    BuildPointPage(page("TabSheet10", "ポイント"));
    BuildStudyRecordPage(page("TabSheet5", "学習記録"));
    BuildStudyMethodPage(page("TabSheet6", "学習方法"));
    PageControl1->setCurrentIndex(0);

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    connect(Timer1, &QTimer::timeout, this, [this] { Guarded([this] { Timer1Timer(); }); });

    resize(1270, 960);
    if (const QScreen* screen = QApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    Guarded([this] { FormCreate(); });
    // Connected last on purpose: adding the tabs and selecting the first one also change the
    // current page, and would otherwise start the stopwatch during construction.
    connect(PageControl1, &QTabWidget::currentChanged, this,
            [this] { Guarded([this] { PageControl1Change(); }); });
}

// The timer stops first, because its handler writes to edtTimer, which is deleted with the pages.
// FormDestroy needs the table still open to complete the run's row, so closing the components
// comes last.
TForm1::~TForm1()
{
    Timer1->stop();
    Guarded([this] { FormDestroy(); });
    CloseDatabaseComponents();
}

// Builds the chain from the bottom up: SQL engine, server engine, session, database, then queries,
// tables and data sources, each linked to the one before it. The components are created with no
// owner, so the member pointers decide when they go. Nothing is opened here; FormCreate does that
// after setting the path.
void TForm1::OpenDatabaseComponents()
{
    qmStartConversionUnits();
    // Remembered so that CloseDatabaseComponents stops the conversion units only when they were
    // started here.
    fUnitsStarted = true;
    qmSqlEngine1.reset(qmNew<TqmSqlEngine>(nullptr));
    qmSqlEngine1->SetName(u"qmSqlEngine1");
    qmSqlEngine1->SetStmtLogging(false);
    qmSqlEngine1->SetStmtLogTableName(u"QueryLog");
    qmSqlEngine1->SetUseFieldCache(false);
    qmServerEngine1.reset(qmNew<TqmServerEngine>(nullptr));
    qmServerEngine1->SetName(u"qmServerEngine1");
    qmServerEngine1->SetSqlEngine(qmSqlEngine1.get());
    qmServerEngine1->SetTableExtension(u"qm1");
    qmSession1.reset(qmNew<TqmSession>(nullptr));
    qmSession1->SetName(u"qmSession1");
    qmSession1->SetServerEngine(qmServerEngine1.get());
    qmSession1->SetPassword(study::cSessionPassword);
    qmDatabase1.reset(qmNew<TqmDatabase>(nullptr));
    qmDatabase1->SetName(u"qmDatabase1");
    qmDatabase1->SetSession(qmSession1.get());
    // The factory receives a reference to the database, so the queries are made after it and have
    // to be released before it. Without a factory fQueries stays empty: OpenQuery then returns
    // null and ExecSql throws.
    if (fSeams.Queries) fQueries = fSeams.Queries(*qmDatabase1);
    auto table = [&](const char16_t* aName, const char16_t* aTableName)
    {
        study::TStudyOwned<TqmTable> owned(qmNew<TqmTable>(nullptr));
        owned->SetName(aName);
        owned->SetDatabase(qmDatabase1.get());
        owned->SetTableName(aTableName);
        owned->SetOptions({dsoRecNoSupport});
        return owned;
    };
    tblAnsRecord = table(u"tblAnsRecord", u"qzsc:qzrecord");
    tblProgSCount = table(u"tblProgSCount", u"qzsc:gcount");
    auto source = [](const char16_t* aName, TDataSet* aDataSet)
    {
        study::TStudyOwned<TDataSource> owned(qmNew<TDataSource>(nullptr));
        owned->SetName(aName);
        owned->SetDataSet(aDataSet);
        return owned;
    };
    // The selection, statistics and key-point sources get their queries when those can run.
    dsoQuestSelect = source(u"dsoQuestSelect", nullptr);
    dsoAnsRecord = source(u"dsoAnsRecord", tblAnsRecord.get());
    dsoProgSCount = source(u"dsoProgSCount", tblProgSCount.get());
    dsoQuestCRate = source(u"dsoQuestCRate", nullptr);
    dsoMcatCRate = source(u"dsoMcatCRate", nullptr);
    dsoExamCRate = source(u"dsoExamCRate", nullptr);
    dsoAnsDateCRate = source(u"dsoAnsDateCRate", nullptr);
    dsopointSelect = source(u"dsopointSelect", nullptr);
}

// Takes everything down in the reverse direction of OpenDatabaseComponents: controls, open
// datasets, sources, queries, tables, database, session and the two engines. An object released
// earlier than those that refer to it would leave them with a dangling pointer.
void TForm1::CloseDatabaseComponents()
{
    // The controls let go of their sources before the sources and datasets go.
    delete PageControl1;
    // Cleared because the QMainWindow base is still to be destroyed and nothing should reach the
    // deleted pages through this member.
    PageControl1 = nullptr;
    // Each dataset is closed under the guard first: one that cannot close (its disk gone) shows why and
    // is left closed, so freeing it below does not raise out of the window's destructor.
    if (qmDatabase1)
        for (int32_t i = 0; i < qmDatabase1->DataSetCount(); ++i)
            if (TqmDataset* data = qmDatabase1->DataSets(i)) Guarded([data] { data->Close(); });
    for (auto* source : {&dsoQuestSelect, &dsoAnsRecord, &dsoProgSCount, &dsoQuestCRate, &dsoMcatCRate,
                         &dsoExamCRate, &dsoAnsDateCRate, &dsopointSelect})
        source->reset();
    fQueries.reset();
    tblAnsRecord.reset();
    tblProgSCount.reset();
    qmDatabase1.reset();
    qmSession1.reset();
    qmServerEngine1.reset();
    qmSqlEngine1.reset();
    if (fUnitsStarted) qmStopConversionUnits();
}

// Runs one step and shows the message of an exception instead of letting it reach the Qt event
// loop or a destructor. The rest of the failed step is skipped, but the caller goes on after the
// call, so two independent steps need a guard each. Objects thrown that belong to neither caught
// type still pass through.
void TForm1::Guarded(const std::function<void()>& aStep)
{
    try
    {
        aStep();
    }
    catch (const Exception& e)
    {
        fSeams.ShowMessage(Q(e.Message()));
    }
    catch (const std::exception& e)
    {
        fSeams.ShowMessage(QString::fromUtf8(e.what()));
    }
}

// Lays out the counters and one panel per way of choosing questions. Each panel's button reads its
// controls at the moment of the click, composes a statement and hands it to SelectQuestions. The
// local helpers panel, add, status, run and named keep the panels alike.
void TForm1::BuildMenuPage(QWidget* aPage)
{
    auto* layout = new QVBoxLayout(aPage);
    auto* header = Make<QWidget>(aPage, "pnlMenuHeader");
    auto* row = new QHBoxLayout(header);
    edtAllRC = ReadOnlyEdit(header, "edtAllRC");
    edtRC = ReadOnlyEdit(header, "edtRC");
    Label44 = Make<QLabel>(header, "Label44");
    edtRemainderday = ReadOnlyEdit(header, "edtRemainderday");
    QFont bold = edtRemainderday->font();
    bold.setBold(true);
    edtRemainderday->setFont(bold);
    SetTextColour(edtRemainderday, cGreen);
    row->addWidget(Caption(header, "全ての問題数"));
    row->addWidget(edtAllRC);
    row->addWidget(Caption(header, "選択問題数"));
    row->addWidget(edtRC);
    row->addWidget(Caption(header, "今日は、"));
    row->addWidget(Label44);
    row->addWidget(Caption(header, "です。　　試験まであと"));
    row->addWidget(edtRemainderday);
    row->addWidget(Caption(header, "日です。"));
    layout->addWidget(header);

    auto* panels = new QGridLayout;
    layout->addLayout(panels);
    int placed = 0;
    auto panel = [&](const QString& aCaption)
    {
        auto* box = new QGroupBox(aCaption, aPage);
        // Fills rows of three from the left: the fifth panel has placed = 4 and lands in row 1,
        // column 1, both counted from 0.
        panels->addWidget(box, placed / 3, placed % 3);
        ++placed;
        // The layout attaches itself to the box, which is where add finds it through layout().
        new QVBoxLayout(box);
        return box;
    };
    auto add = [](QGroupBox* aBox, QWidget* aWidget)
    {
        aWidget->setParent(aBox);
        aBox->layout()->addWidget(aWidget);
    };
    auto status = [&](QGroupBox* aBox, const char* aName)
    {
        auto* group = Make<TRadioGroup>(aBox, aName, QString(), cStatusItems, 1);
        add(aBox, group);
        return group;
    };
    auto run = [&](QGroupBox* aBox, const char* aName, std::function<void()> aHandler)
    {
        QPushButton* button = Button(aBox, aName, "選択実行");
        add(aBox, button);
        // The handler is copied into the connection, because the lambdas passed to run are gone
        // when this method returns. A handler must therefore capture members or copied pointers,
        // not references to locals.
        connect(button, &QPushButton::clicked, this, [this, aHandler] { Guarded(aHandler); });
    };

    QGroupBox* box = panel("全てから問題選択");
    rgpAll = status(box, "rgpAll");
    add(box, Caption(box, "※最後の解答で間違えている問題"));
    // The radio index is cast straight to TQuestionStatus, so the order of cStatusItems has to
    // match the order of the enumerators. The same holds for the other status groups.
    run(box, "Button8", [this] { SelectQuestions(AllSelection(TQuestionStatus(rgpAll->ItemIndex()))); });

    using TCompose = std::u16string (*)(const std::u16string&, TQuestionStatus);
    // Builds a panel that pairs a drop-down list with a status group. The group is handed back
    // through aGroup and the list as the result, so both reach their members, while the button's
    // handler keeps its own copies of the pointers. The compose function decides which kind of
    // name the chosen text stands for.
    auto named = [&](const QString& aCaption, const char* aList, const QStringList& aItems, const char* aHint,
                     const char* aStatus, const char* aButton, const char* aMessage, TCompose aCompose,
                     TRadioGroup*& aGroup)
    {
        QGroupBox* namedBox = panel(aCaption);
        QComboBox* list = NameList(namedBox, aList, aItems, aHint);
        add(namedBox, list);
        TRadioGroup* group = aGroup = status(namedBox, aStatus);
        run(namedBox, aButton,
            [this, list, aMessage, group, aCompose] { SelectNamed(list, aMessage, group, aCompose); });
        return list;
    };
    cbxExamSelect2 =
        named("試験から問題選択", "cbxExamSelect2", ExamNames(), "プルダウンで試験を選択してください",
              "rgpExam", "Button9", "試験が選択されていません", ExamSelection, rgpExam);
    QStringList middle, main;
    for (const study::TCategory& category : study::cCategories)
    {
        middle << Q(category.Name);
        // Several middle categories can share one main category, so a main name is added at its
        // first appearance only: two entries with the same Main give two middle names and one main
        // name.
        if (!main.contains(Q(category.Main))) main << Q(category.Main);
    }
    cbxCategorySelect2 =
        named("中分類から問題選択", "cbxCategorySelect2", middle, "プルダウンで中分類を選択してください",
              "rgpCategory", "Button10", "中分類が選択されていません", MiddleCategorySelection, rgpCategory);
    cbxCategorySelect =
        named("大分類から問題選択", "cbxCategorySelect", main, "プルダウンで大分類を選択してください",
              "rgpExamCate", "Button6", "大分類が選択されていません", MainCategorySelection, rgpExamCate);

    box = panel("問題文の文字列から選択");
    edtQuestChar = Make<QLineEdit>(box, "edtQuestChar");
    edtQuestChar->setToolTip("検索する文字列を入力してください");
    edtQuestChar->setAttribute(Qt::WA_InputMethodEnabled, true);
    add(box, edtQuestChar);
    rgpQuestChar = status(box, "rgpQuestChar");
    run(box, "Button19",
        [this]
        {
            if (!HasChoice(edtQuestChar->text(), "検索する文字列が入力されていません")) return;
            SelectQuestions(
                SearchSelection(U(edtQuestChar->text()), TQuestionStatus(rgpQuestChar->ItemIndex())));
        });

    box = panel("最後の解答で間違えている日から問題選択");
    rgpMistake = Make<TRadioGroup>(box, "rgpMistake", QString(),
                                   QStringList{"  0日前（今日）", "  1日前（昨日）", "  2日前（おととい）",
                                               "  7日前～3日前", "14日前～8日前", "15日以上前"},
                                   2);
    add(box, rgpMistake);
    // The position of the band is passed, not a number of days: 7日前～3日前 is index 3. Reordering the
    // captions would change what each one selects.
    run(box, "Button7", [this] { SelectQuestions(MistakeDaysSelection(rgpMistake->ItemIndex())); });

    box = panel("全解答履歴の問題別正解率から選択");
    rgpCRate = Make<TRadioGroup>(
        box, "rgpCRate", QString(),
        QStringList{"   0%", "   1%～19%", " 20%～39%", " 40%～59%", " 60%～79%", " 80%～100%"}, 2);
    add(box, rgpCRate);
    run(box, "Button18", [this] { SelectQuestions(RateBandSelection(rgpCRate->ItemIndex())); });

    box = panel("全解答履歴の間違い、正解の回数から選択");
    rgpCorM = Make<TRadioGroup>(box, "rgpCorM", QString(), QStringList{"間違い", "正解"}, 2);
    add(box, rgpCorM);
    rgpCount = Make<TRadioGroup>(box, "rgpCount", QString(),
                                 QStringList{"1回", "2回", "3回", "4回", "5回", "6回", "7回", "8回以上"}, 4);
    add(box, rgpCount);
    // The first argument is true for 正解 and false otherwise; the second is an index, not a count.
    // Picking 正解 and 3回 passes true and 2, and 8回以上 passes 7.
    run(box, "Button28",
        [this] { SelectQuestions(AnswerCountSelection(rgpCorM->ItemIndex() == 1, rgpCount->ItemIndex())); });

    box = panel("ランダムに問題選択");
    rgpRand = Make<TRadioGroup>(box, "rgpRand", QString(), QStringList{"25問", "50問", "75問", "100問"}, 4);
    add(box, rgpRand);
    rgpAllM1 =
        Make<TRadioGroup>(box, "rgpAllM1", QString(), QStringList{"全て", "間違い1回以上", "未解答"}, 3);
    add(box, rgpAllM1);
    // Both arguments are positions in the lists above, so 50問 with 未解答 passes 1 and 2.
    run(box, "Button32",
        [this] { SelectQuestions(RandomSelection(rgpRand->ItemIndex(), rgpAllM1->ItemIndex())); });
    BuildCategoryTable(aPage);
    layout->addStretch();
}

// Builds the page where a question is answered. The bound controls share dsoQuestSelect, which has
// no dataset yet; OpenQuery attaches one later, and the controls then follow its current record.
// Other methods read the question's values back from these controls, so dbeID, dbeCorrect and the
// fields copied by StoreAnswer must stay bound even if their place on the page changes.
void TForm1::BuildQuestionPage(QWidget* aPage)
{
    TDataSource* const source = dsoQuestSelect.get();
    auto* layout = new QGridLayout(aPage);
    auto* common = Make<QWidget>(aPage, "pnlCommon");
    auto* top = new QGridLayout(common);
    dbeID = Bound<TDbEdit>(common, "dbeID", source, u"ID");
    dbeExam_name = Bound<TDbEdit>(common, "dbeExam_name", source, u"EXAM_NAME");
    dbeNumber = Bound<TDbEdit>(common, "dbeNumber", source, u"NUMBER");
    dbeKeyword = Bound<TDbEdit>(common, "dbeKeyword", source, u"KEYWORD");
    dbeCategory = Bound<TDbEdit>(common, "dbeCategory", source, u"CATEGORY");
    dbeCategory_number = Bound<TDbEdit>(common, "dbeCategory_number", source, u"category_number");
    dbeCategory_main = Bound<TDbEdit>(common, "dbeCategory_main", source, u"category_main");
    edtTimer = ReadOnlyEdit(common, "edtTimer");
    edtTimer->setText("00:00:00");
    edtSnow = ReadOnlyEdit(common, "edtSnow");
    edtSall = ReadOnlyEdit(common, "edtSall");
    Button3 = Button(common, "Button3", "前の問題");
    Button4 = Button(common, "Button4", "最初の問題");
    Button5 = Button(common, "Button5", "最後の問題");
    dbeCheck = Bound<TDbEdit>(common, "dbeCheck", source, u"CKMARK");
    // Paints the edit in the window's background colour, so the review mark looks like part of the
    // panel and not like an input.
    QPalette menu = dbeCheck->palette();
    menu.setColor(QPalette::Base, menu.color(QPalette::Window));
    dbeCheck->setPalette(menu);
    Button11 = Button(common, "Button11", "チェックをつける");
    Button12 = Button(common, "Button12", "チェックをはずす");
    dbeHantei = Bound<TDbEdit>(common, "dbeHantei", source, u"HANTEI");
    dbeHantei->hide();
    Make<QWidget>(common, "dbnQuestAns")->hide();
    const std::pair<QString, QWidget*> captioned[] = {
        {"ID", dbeID},         {"試験", dbeExam_name},   {"問題", dbeNumber},    {"キーワード", dbeKeyword},
        {"分類", dbeCategory}, {"", dbeCategory_number}, {"", dbeCategory_main}, {"タイマー", edtTimer}};
    int column = 0;
    for (const auto& [caption, widget] : captioned)
    {
        // Each pair takes one column, with the caption in row 0 and the control below it; an empty
        // caption keeps the column aligned.
        top->addWidget(Caption(common, caption), 0, column);
        top->addWidget(widget, 1, column++);
    }
    top->addWidget(edtSnow, 2, 0);
    top->addWidget(Caption(common, "／"), 2, 1);
    top->addWidget(edtSall, 2, 2);
    top->addWidget(Button3, 2, 3);
    top->addWidget(Button4, 2, 4);
    top->addWidget(Button5, 2, 5);
    top->addWidget(dbeCheck, 3, 0);
    top->addWidget(Button11, 3, 1);
    top->addWidget(Button12, 3, 2);
    layout->addWidget(common, 0, 0, 1, 2);

    auto* quest = Make<QWidget>(aPage, "pnlQuest");
    auto* left = new QVBoxLayout(quest);
    dbmQuest_state = Bound<TDbMemo>(quest, "dbmQuest_state", source, u"QUEST_STATE");
    dbiQuest_fig = Bound<TDbImage>(quest, "dbiQuest_fig", source, u"QUEST_FIG");
    dbmAnswer = Bound<TDbMemo>(quest, "dbmAnswer", source, u"ANSWER");
    // These letters are compared as text with the CORRECT field in Button1Click, so they must be
    // written exactly as the question bank stores them.
    cbxAns = NameList(quest, "cbxAns", {"ア", "イ", "ウ", "エ"}, "回答を選択してください。");
    cbxAns->setMinimumContentsLength(2);
    Button1 = Button(quest, "Button1", "解答");
    dbeCorrect = Bound<TDbEdit>(quest, "dbeCorrect", source, u"CORRECT");
    edtHantei = ReadOnlyEdit(quest, "edtHantei");
    Button2 = Button(quest, "Button2", "次問題");
    auto* answerRow = new QHBoxLayout;
    for (QWidget* widget : std::initializer_list<QWidget*>{cbxAns, Button1, Caption(quest, "正解は"),
                                                           dbeCorrect, edtHantei, Button2})
        answerRow->addWidget(widget);
    left->addWidget(dbmQuest_state);
    left->addWidget(dbiQuest_fig);
    left->addWidget(dbmAnswer);
    left->addLayout(answerRow);
    layout->addWidget(quest, 1, 0);

    auto* explain = Make<QWidget>(aPage, "pnlExplain");
    auto* right = new QVBoxLayout(explain);
    dbmExplain_state = Bound<TDbMemo>(explain, "dbmExplain_state", source, u"EXPLAIN_STATE");
    dbiExpain_fig = Bound<TDbImage>(explain, "dbiExpain_fig", source, u"EXPLAIN_FIG");
    dbmPoint = Bound<TDbMemo>(explain, "dbmPoint", source, u"POINT");
    right->addWidget(dbmExplain_state);
    right->addWidget(dbiExpain_fig);
    right->addWidget(dbmPoint);
    layout->addWidget(explain, 1, 1);

    // Wraps each handler in the guard. The handler is copied, since the lambda that makes the
    // connection ends with this method.
    auto on = [this](QPushButton* aButton, std::function<void()> aHandler)
    { connect(aButton, &QPushButton::clicked, this, [this, aHandler] { Guarded(aHandler); }); };
    on(Button1, [this] { Button1Click(); });
    on(Button2, [this] { Button2Click(); });
    on(Button3,
       [this]
       {
           MoveAndRestart(
               [this]
               {
                   if (TDataSet* data = dsoQuestSelect->DataSet()) data->Prior();
                   // Prior stays on the first record when there is nothing before it, and the
                   // counter likewise stops at 1.
                   if (fPosition > 1) --fPosition;
               });
       });
    on(Button4,
       [this]
       {
           MoveAndRestart(
               [this]
               {
                   if (TDataSet* data = dsoQuestSelect->DataSet()) data->First();
                   fPosition = 1;
               });
       });
    on(Button5,
       [this]
       {
           MoveAndRestart(
               [this]
               {
                   // Works because MoveAndRestart enables Button2 before it runs the move;
                   // disabling it ahead of that call would be undone. No question follows the last
                   // one.
                   Button2->setEnabled(false);
                   TDataSet* data = dsoQuestSelect->DataSet();
                   if (data) data->Last();
                   // The last record's position equals the number of records: 25 selected
                   // questions show 25. Without an open dataset it is 0.
                   fPosition = data && data->Active() ? data->RecordCount() : 0;
               });
       });
    on(Button11, [this] { SetMark(true); });
    on(Button12, [this] { SetMark(false); });
    // Hides the solution from the beginning. It touches controls from both halves of the page, so
    // it has to come after they are built.
    ResetAnswerView();
}

void TForm1::BuildSelectionListPage(QWidget* aPage)
{
    auto* layout = new QVBoxLayout(aPage);
    layout->addWidget(
        Caption(aPage, "（注意）判定、チェック、解答日は、メニューで［選択実行］をすると更新されます。"));
    dbgQuestSelect = Make<TDbGrid>(aPage, "dbgQuestSelect");
    dbgQuestSelect->SetColumns({{u"id", "ID"},
                                {u"exam_name", "試験"},
                                {u"number", "問題"},
                                {u"category", "中分類"},
                                {u"keyword", "キーワード"},
                                {u"hantei", "判定"},
                                {u"ckmark", "チェック"},
                                {u"study_date", "解答日"}});
    dbgQuestSelect->SetDataSource(dsoQuestSelect.get());
    // Without tracking, Qt reports mouse moves only while a button is pressed, and the filter
    // would miss the pointer passing over the list.
    dbgQuestSelect->setMouseTracking(true);
    fQuestListViewport = dbgQuestSelect->viewport();
    // Mouse events of a scrolling view go to its viewport, so the filter sits there; eventFilter
    // compares against this pointer.
    fQuestListViewport->installEventFilter(this);
    dbgQuestSelect->horizontalHeader()->setDefaultSectionSize(150);
    dbgQuestSelect->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(dbgQuestSelect);
}

// Makes a button that opens the question whose ID stands in aIdEdit. The edit is read at the
// click, not now, so it follows the record selected by then. The edit has to live as long as the
// button, because the connection keeps its pointer.
QPushButton* TForm1::SingleQuestionButton(QWidget* aPage, const char* aName, QLineEdit* aIdEdit)
{
    QPushButton* button = Button(aPage, aName, "選択中の問題を［問題と解答］画面に表示(&D)");
    connect(button, &QPushButton::clicked, this,
            [this, aIdEdit] { Guarded([&] { SelectSingleQuestion(aIdEdit); }); });
    return button;
}

// Shows the runs of the program as a grid and the study time as a bar chart. The bar set and the
// axes are kept in members because they are created empty here. The chart takes ownership of its
// series and axes, so they are not deleted separately.
void TForm1::BuildStudyRecordPage(QWidget* aPage)
{
    auto* layout = new QVBoxLayout(aPage);
    auto* count = new QHBoxLayout;
    edtStartRC = ReadOnlyEdit(aPage, "edtStartRC");
    count->addWidget(Caption(aPage, "現在"));
    count->addWidget(edtStartRC);
    count->addWidget(Caption(aPage, "回目のプログラム起動です。"));
    count->addStretch();
    layout->addLayout(count);
    dbgProgSDateTime = Make<TDbGrid>(aPage, "dbgProgSDateTime");
    dbgProgSDateTime->SetColumns({{u"start_date_time", "プログラム起動日時"},
                                  {u"end_date_time", "プログラム終了時間"},
                                  {u"study_time", "学習時間"}});
    dbgProgSDateTime->SetDataSource(dsoProgSCount.get());
    dbgProgSDateTime->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    layout->addWidget(dbgProgSDateTime);

    auto* chart = new QChart;
    chart->setTitle("学習時間の推移　（ズーム：左ボタンで拡大したい範囲を左からドラッグ、元に戻す：左ボタンで"
                    "右からドラッグ、"
                    "スライド：右ボタンで左または右にドラッグ）");
    chart->legend()->hide();
    auto* series = new QBarSeries;
    fStudyMinutes = new QBarSet("studymin");
    fStudyMinutes->setColor(QColor(0, 128, 128));
    series->append(fStudyMinutes);
    series->setBarWidth(0.15);
    series->setLabelsVisible(true);
    series->setLabelsPosition(QAbstractBarSeries::LabelsOutsideEnd);
    chart->addSeries(series);
    // The theme draws bar labels in white, meant for inside the bars; these stand above them.
    fStudyMinutes->setLabelColor(Qt::black);
    fStudyDates = new QBarCategoryAxis;
    fStudyDates->setLabelsAngle(90);
    chart->addAxis(fStudyDates, Qt::AlignBottom);
    // An axis can be attached only after both it and the series have been added to the same chart;
    // the value axes below follow the same order.
    series->attachAxis(fStudyDates);
    size_t side = 0;
    // One minute scale on each side, both attached to the same bars, so that a long chart can be
    // read from either edge.
    for (Qt::Alignment alignment : {Qt::AlignLeft, Qt::AlignRight})
    {
        auto* minutes = fStudyMinuteAxes[side++] = new QValueAxis;
        minutes->setTitleText("(分)");
        chart->addAxis(minutes, alignment);
        series->attachAxis(minutes);
    }
    auto* view = Make<TZoomChartView>(aPage, "DBChart3", chart);
    layout->addWidget(view);
}

// Shows the instructions as wrapped labels, followed by a link to the help file. The link is a
// plain label made clickable by the event filter.
void TForm1::BuildStudyMethodPage(QWidget* aPage)
{
    auto* layout = new QVBoxLayout(aPage);
    for (const char* line :
         {"１．【メニュー】から、学習したい問題を選択",
          "・プルダウンとラジオボタンを選択して、［選択実行］ボタンをクリックします。",
          "・選択した問題は、【選択問題一覧】で確認することができます。",
          "２．【問題と解答】で学習　　【問題と解答】の画面を表示するとタイマーがスタートします。",
          "・プルダウンで、ア、イ、ウ、エを選択して、［解答］ボタンをクリックします。［解答］ボタンをクリック"
          "するとタイ"
          "マーがストップします。",
          "・正解だと　○　間違えると　×　が表示されます。",
          "・画面の右半分に、解説とポイントが表示されます。",
          "・後からふりかえりたい問題は、［チェックをつける］ボタンをクリックします。",
          "・ふりかえる必要がなくなった問題は、［チェックをはずす］ボタンをクリックします。",
          "・次の問題に進む場合は、［次問題］ボタンをクリックします。［次問題］ボタンをクリックするとタイマー"
          "がスター"
          "トします。",
          "・［次問題］が押せなくなると選択した問題に全て解答したことになります。",
          "※［チェックをつける］と【メニュー】から問題を簡単に表示することができます。",
          "３．【全解答履歴】で確認",
          "・学習した問題の解答結果一覧は、【全解答履歴】で確認できます。",
          "４．【問題別正解率】【中分類別正解率】【試験別正解率】で弱点を克服",
          "・正解率は、【全解答履歴】を集計した一覧です。正解率が低い問題を重点的に学習して、弱点を克服します"
          "。",
          "一般的な学習方法は、未解答問題をなくす→間違えている問題（※）を復習する→チェックした問題の復習、弱"
          "点を克服"
          "する　となります。",
          "※間違えている問題とは、最後の解答で間違えている問題のことです。",
          "最後の解答で正解の場合は、間違えている問題にはなりません。",
          "合格圏として一般的に言われている70%を表示していますが、合格を確実なものにするためには75%"
          "以上を目指してくだ"
          "さい。",
          "タイマーの時間は、[00:01:30]からオレンジ色に変わります。",
          "５．【ポイント】で整理",
          "・問題毎のポイントを整理します。CSVファイルに出力後、EXCEL等で編集加工してご活用ください。"})
    {
        // Long lines wrap rather than widen the window.
        QLabel* label = Caption(aPage, line);
        label->setWordWrap(true);
        layout->addWidget(label);
    }
    Label112 = Make<QLabel>(aPage, "Label112");
    // The label's text is also the address that Label112Click opens, so a friendlier caption here
    // would break the link.
    Label112->setText(
        QUrl::fromLocalFile(QDir(QCoreApplication::applicationDirPath()).filePath(cHelpFileName)).toString());
    Label112->setCursor(Qt::PointingHandCursor);
    // QLabel has no clicked signal, so the release of a mouse button is caught in eventFilter.
    Label112->installEventFilter(this);
    SetTextColour(Label112, cBlue);
    QPalette link = Label112->palette();
    link.setColor(QPalette::WindowText, cBlue);
    Label112->setPalette(link);
    layout->addWidget(Label112);
    layout->addStretch();
}

// Watches two widgets: the help link and the viewport of the selection list. The events are
// observed and not consumed; passing them on to the base class keeps the grid's own selection and
// scrolling working.
bool TForm1::eventFilter(QObject* aWatched, QEvent* aEvent)
{
    if (aWatched == Label112 && aEvent->type() == QEvent::MouseButtonRelease)
        Guarded([this] { Label112Click(); });
    if (aWatched == fQuestListViewport && aEvent->type() == QEvent::MouseMove)
        Guarded([this] { dbgQuestSelectMouseMove(); });
    return QMainWindow::eventFilter(aWatched, aEvent);
}

// The list and the question page share one data source, so another row chosen here changes the
// question shown. Hiding the solution as the pointer moves over the list keeps an earlier
// question's answer view from staying up for the new one, and both answer buttons become usable
// again.
void TForm1::dbgQuestSelectMouseMove()
{
    ResetAnswerView();
    Button2->setEnabled(true);
}

void TForm1::Label112Click()
{
    fSeams.OpenUrl(Label112->text());
    QPalette visited = Label112->palette();
    visited.setColor(QPalette::WindowText, cPurple);
    Label112->setPalette(visited);
}

// Opens the data and fills the window at start. The tables and the two selections are opened
// first, then the run's own row is written, and after that the counters are set. An exception
// outside the inner guards ends the method and is shown by the constructor's guard, with the later
// steps left undone.
void TForm1::FormCreate()
{
    // Read once, so the start time, the date shown and the days left belong to the same moment
    // even around midnight.
    const TDateTime now = fSeams.Now();
    // The path has to be set before the first Open, since the tables are looked up through it.
    qmDatabase1->SetAliasPath(U(QDir::toNativeSeparators(QDir(fDatabaseFolder).absolutePath() + "/")));
    tblAnsRecord->Open();
    tblProgSCount->Open();
    OpenQuery(TStudyQuery::qryQuestSelect, fQuestSelectSql, dsoQuestSelect.get(), fQuestSelectParams);
    OpenQuery(TStudyQuery::qryPointSelect, {cPointSelectSql}, dsopointSelect.get());

    tblProgSCount->Append();
    fProgramStart = now;
    tblProgSCount->FieldByName(u"START_DATE_TIME")->SetAsDateTime(fProgramStart);
    // Moving off the appended record posts it. The bookmark is taken after that, when the row
    // exists in the table, and fRunRowPosted tells FormDestroy that there is a row to complete.
    tblProgSCount->Last();
    fRunRow = tblProgSCount->GetBookmark();
    fRunRowPosted = true;
    // The count includes the row just added: with 11 earlier runs it shows 12.
    edtStartRC->setText(QString::number(tblProgSCount->RecordCount()));

    // Without queries the source has no dataset, and the counter is left blank.
    if (dsoQuestSelect->DataSet()) edtAllRC->setText(QString::number(RecordCountOf(*dsoQuestSelect)));
    if (dsopointSelect->DataSet()) edtPointAllRC->setText(QString::number(RecordCountOf(*dsopointSelect)));
    edtAnsRC->setText(QString::number(tblAnsRecord->RecordCount()));
    tblAnsRecord->Last();

    // The time of day is cut off first, so the difference is a whole number: 18:00 on 10 October
    // 2023 gives 5, not 4.25. It is 0 on the examination day and negative afterwards.
    edtRemainderday->setText(QString::number(cExaminationDay - std::floor(now), 'g', 15));
    // A statement the engine refuses costs its own table or grids, not the rest of the start.
    Guarded([this] { RefreshCategoryTable(); });
    Label44->setText(TodayText(now));
    Guarded([this] { OpenStatistics(false); });

    fPosition = 1;
    edtSnow->setText("1");
    ResetView();
    // Reached only when the unguarded steps above have succeeded, the key-point query among them.
    btnPointCSV->setEnabled(true);
}

// Completes the row that FormCreate wrote, adding the end, the length and the date of the run. It
// does nothing if that row was never posted or the table is closed.
void TForm1::FormDestroy()
{
    if (!fRunRowPosted || !tblProgSCount->Active()) return;
    // The run's own row, wherever the grid left the table.
    tblProgSCount->GotoBookmark(fRunRow);
    tblProgSCount->Edit();
    const TDateTime now = fSeams.Now();
    const TDateTime studyTime = now - fProgramStart;
    tblProgSCount->FieldByName(u"END_DATE_TIME")->SetAsDateTime(now);
    tblProgSCount->FieldByName(u"STUDY_TIME")->SetAsDateTime(studyTime);
    // The date is that of the closing: a run from 23:50 to 00:20 is recorded under the second day.
    tblProgSCount->FieldByName(u"STUDY_DATE")->SetAsDateTime(std::floor(now));
    // Whole days of a long run count too.
    tblProgSCount->FieldByName(u"STUDY_SEC")->SetAsInteger(int32_t(std::llround(studyTime * 86400.0)));
    // Leaving the record posts the edit; without this move the new values would remain pending.
    tblProgSCount->Last();
}

// An enabled Button1 means the question is still unanswered, and its time then starts anew at each
// change of page. After an answer the button is disabled, so the stopped time stays on display.
void TForm1::PageControl1Change()
{
    if (Button1->isEnabled()) StartStopwatch();
}

// Restarts the count from zero by moving the reference time. The display changes at the next tick,
// and a tick every 100 ms keeps the seconds no more than about a tenth of a second behind.
void TForm1::StartStopwatch()
{
    SetTextColour(edtTimer, cGreen);
    fQuestStart = fSeams.Now();
    Timer1->setInterval(100);
    Timer1->start();
}

void TForm1::StopStopwatch()
{
    Timer1->stop();
}

void TForm1::Timer1Timer()
{
    const TDateTime elapsed = fSeams.Now() - fQuestStart;
    uint16_t hour = 0, minute = 0, second = 0, msec = 0;
    DecodeTime(elapsed, hour, minute, second, msec);
    edtTimer->setText(Q(FormatDateTime(u"hh:nn:ss", elapsed)));
    // First true at 00:01:30. At 00:02:00 the condition is false again, but the colour stays
    // orange, since only StartStopwatch sets it back to green.
    if (minute > 0 && second >= 30) SetTextColour(edtTimer, cOrange);
}

// Puts the page into its unanswered state: solution hidden, answer list and Button1 enabled, no
// choice made. Index -1 makes Button1Click refuse until something is picked. Button2 is left alone
// because callers need it in different states.
void TForm1::ResetAnswerView()
{
    HideText(dbmExplain_state);
    HideText(dbmPoint);
    HideText(dbeCorrect);
    dbiExpain_fig->hide();
    Button1->setEnabled(true);
    cbxAns->setEnabled(true);
    cbxAns->setCurrentIndex(-1);
    edtHantei->clear();
}

// Reads the ID from the bound control, not from the dataset, so the result is the question as
// displayed. Button2Click relies on this text changing as soon as the dataset moves.
std::u16string TForm1::ShownId() const
{
    return U(dbeID->text());
}

// Sets the page up for a newly opened selection: counters, answer state and position 1. The
// displayed ID is remembered last, as the starting point from which Button2Click recognises the
// end of the selection.
void TForm1::ResetView()
{
    const int count = RecordCountOf(*dsoQuestSelect);
    edtRC->setText(QString::number(count));
    ResetAnswerView();
    Button2->setEnabled(true);
    fPosition = 1;
    edtSall->setText(QString::number(count));
    edtSnow->setText("1");
    fRememberedId = ShownId();
}

// The common end of every selection on the menu. If the statement fails, the exception leaves
// before ResetView, so the counters are not changed. The stopwatch is not started here; changing
// the page does that.
void TForm1::SelectQuestions(const std::u16string& aStatement)
{
    // Parameters belong to the single-question statement alone, and SelectSingleQuestion sets them
    // just before calling. For other statements a leftover id is dropped.
    if (aStatement != cSingleQuestionSql) fQuestSelectParams.clear();
    fQuestSelectSql = {aStatement};
    OpenQuery(TStudyQuery::qryQuestSelect, fQuestSelectSql, dsoQuestSelect.get(), fQuestSelectParams);
    ResetView();
}

// Returns whether there is something to search for, and tells the user when there is not. Only an
// empty text is refused.
bool TForm1::HasChoice(const QString& aChoice, const char* aMessage)
{
    if (!aChoice.isEmpty()) return true;
    fSeams.ShowMessage(aMessage);
    return false;
}

void TForm1::SelectNamed(QComboBox* aList, const char* aMessage, TRadioGroup* aStatus,
                         std::u16string (*aCompose)(const std::u16string&, TQuestionStatus))
{
    // No selected entry counts as an empty text, so the user gets the message and the current
    // selection of questions stays open.
    if (!HasChoice(aList->currentIndex() < 0 ? QString() : aList->currentText(), aMessage)) return;
    SelectQuestions(aCompose(U(aList->currentText()), TQuestionStatus(aStatus->ItemIndex())));
}

// An ID that is not a number raises before the parameters are touched, so the current selection
// survives.
void TForm1::SelectSingleQuestion(QLineEdit* aIdEdit)
{
    const double id = StrToFloat(U(aIdEdit->text()));
    fQuestSelectParams = {{u"id", Variant(id)}};
    SelectQuestions(cSingleQuestionSql);
    // A single question has no successor. This has to follow SelectQuestions, because ResetView
    // enables the button.
    Button2->setEnabled(false);
}

// Judges the chosen answer, shows the solution and stores the result. Disabling Button1 and the
// list keeps one question from being answered twice until the view is reset. Should storing fail,
// the judgement stays visible, the outer guard shows the reason and the statistics are not
// refreshed.
void TForm1::Button1Click()
{
    if (cbxAns->currentIndex() < 0)
    {
        fSeams.ShowMessage("解答が選択されていません");
        return;
    }
    // Comes before the storing, because StoreAnswer takes the answer time from the text of
    // edtTimer, which must no longer change.
    StopStopwatch();
    ShowText(dbmExplain_state);
    SetTextColour(dbmPoint, cNavy);
    dbiExpain_fig->show();
    ShowText(dbeCorrect);
    Button1->setEnabled(false);
    cbxAns->setEnabled(false);
    const bool wrong = cbxAns->currentText() != dbeCorrect->text();
    edtHantei->setText(Q(wrong ? cWrongMark : cRightMark));
    SetTextColour(edtHantei, wrong ? cRed : cBlue);
    // With no current record there is no ID to store the answer under.
    if (!QuestionShown()) return;
    StoreAnswer(U(cbxAns->currentText()), wrong);
    // The statistics and the category table are refreshed under separate guards, so a failure in
    // one does not hold up the other.
    Guarded([this] { OpenStatistics(true); });
    Guarded([this] { RefreshCategoryTable(); });
}

// True only with an attached, open and non-empty dataset. StoreAnswer and SetMark's statement
// convert the displayed ID to a number, so this is tested before either.
bool TForm1::QuestionShown() const
{
    const TDataSet* data = dsoQuestSelect->DataSet();
    return data && data->Active() && !const_cast<TDataSet*>(data)->IsEmpty();
}

// Runs a statement that changes data. Without queries it throws, unlike OpenQuery: an empty list
// can be shown, but a write that silently did not happen would look like a stored one.
void TForm1::ExecSql(TStudyQuery aQuery, const char16_t* aSql, const TSqlParams& aParams)
{
    if (!fQueries)
        throw Exception(u"The statement cannot run without the window's queries: " + std::u16string(aSql));
    fQueries->ExecSql(aQuery, {aSql}, aParams);
}

TDataSet* TForm1::OpenQuery(TStudyQuery aQuery, const std::vector<std::u16string>& aLines,
                            TDataSource* aSource, const TSqlParams& aParams)
{
    if (!fQueries) return nullptr;
    TDataSet& data = fQueries->Open(aQuery, aLines, aParams);
    // The source is attached when it does not yet show this dataset, so reopening the same query
    // does not detach and rebind the controls. The dataset belongs to fQueries, and the returned
    // pointer must not outlive it.
    if (aSource && aSource->DataSet() != &data) aSource->SetDataSet(&data);
    return &data;
}

// Writes one answer in three places: the judgement and the answer date of the question, and a new
// row in the answer history. A transaction binds them, so a failure part way leaves none of them.
// The values come from the bound controls, which means the question must still be on display.
void TForm1::StoreAnswer(const std::u16string& aChoice, bool aWrong)
{
    const std::u16string judgement = aWrong ? cWrongMark : cRightMark;
    // Converted before the transaction starts, so an unusable ID raises with nothing to roll back.
    const double id = StrToFloat(ShownId());
    const TDateTime now = fSeams.Now();
    const TDateTime today = std::floor(now);
    qmDatabase1->StartTransaction();
    try
    {
        ExecSql(TStudyQuery::qryHanteiRecord, cHanteiRecordSql,
                {{u"nowhantei", Variant(judgement)}, {u"nowid", Variant(id)}});
        ExecSql(TStudyQuery::qryAnsDateRecord, cAnsDateRecordSql,
                {{u"nowstudy_date", Variant::FromDate(today)}, {u"nowid", Variant(id)}});
        tblAnsRecord->Append();
        auto field = [this](const char16_t* aName) { return tblAnsRecord->FieldByName(aName); };
        field(u"EXAM_NAME")->SetAsString(U(dbeExam_name->text()));
        // The platform's conversion, which refuses a text that is not a whole integer and says why.
        auto integer = [](const QLineEdit* aEdit) { return StrToInt(U(aEdit->text())); };
        field(u"NUMBER")->SetAsInteger(integer(dbeNumber));
        field(u"CATEGORY")->SetAsString(U(dbeCategory->text()));
        field(u"category_number")->SetAsInteger(integer(dbeCategory_number));
        field(u"CATEGORY_main")->SetAsString(U(dbeCategory_main->text()));
        field(u"KEYWORD")->SetAsString(U(dbeKeyword->text()));
        field(u"ANS")->SetAsString(aChoice);
        field(u"HANTEI")->SetAsString(judgement);
        field(u"DATE_TIME")->SetAsDateTime(now);
        field(u"ID")->SetAsInteger(integer(dbeID));
        field(u"MIS")->SetAsInteger(aWrong ? 1 : 0);
        field(u"study_date")->SetAsDateTime(today);
        // The stored time is what the stopwatch shows, in whole seconds: after 72.8 seconds the
        // text 00:01:12 is stored.
        field(u"ans_time")->SetAsDateTime(StrToTime(U(edtTimer->text())));
        // Posts the appended row. It has to happen before Commit, or the history row would miss
        // the transaction.
        tblAnsRecord->Last();
        qmDatabase1->Commit();
    }
    catch (...)
    {
        // An insert still pending is dropped before the rollback, so the table does not stay in
        // insert state and post a half-filled row at its next move. The exception then goes on to
        // the guard, which shows it.
        if (tblAnsRecord->State() == dsInsert) tblAnsRecord->Cancel();
        qmDatabase1->Rollback();
        throw;
    }
    edtAnsRC->setText(QString::number(tblAnsRecord->RecordCount()));
}

// Moves to the next question and detects the end by comparison: at the last record Next stays put,
// so the displayed ID equals the remembered one. With IDs 7 and 9, the first press shows 9 at
// position 2; the second still shows 9 and ends the selection. Neighbouring questions must
// therefore have different IDs.
void TForm1::Button2Click()
{
    if (TDataSet* data = dsoQuestSelect->DataSet()) data->Next();
    const std::u16string shown = ShownId();
    StartStopwatch();
    if (shown == fRememberedId)
    {
        StopStopwatch();
        // Disabling Button1 also keeps PageControl1Change from starting the stopwatch again after
        // the end.
        Button1->setEnabled(false);
        Button2->setEnabled(false);
        return;
    }
    Button2->setEnabled(true);
    ResetAnswerView();
    fRememberedId = shown;
    edtSnow->setText(QString::number(++fPosition));
}

// The shared frame of the previous, first and last buttons. The view is reset before the move, so
// aMove can override it, as the last-question button does with Button2. aMove also has to set
// fPosition, which is displayed at the end.
void TForm1::MoveAndRestart(const std::function<void()>& aMove)
{
    ResetAnswerView();
    Button2->setEnabled(true);
    aMove();
    // Has to follow the move. Going back from ID 9 to 7 with 9 still remembered would make the
    // next press of Button2 take 9 for the end of the selection.
    fRememberedId = ShownId();
    StartStopwatch();
    edtSnow->setText(QString::number(fPosition));
}

// Sets or clears the review mark of the displayed question. The edit is changed directly, because
// the statement updates the database without reopening the selection, so the bound control would
// not show the new value by itself.
void TForm1::SetMark(bool aOn)
{
    dbeCheck->setText(aOn ? Q(cReviewMark) : QString());
    if (!QuestionShown()) return;
    // A removed mark is stored as one blank, so the question leaves the marked selection.
    ExecSql(TStudyQuery::qryCheckOnOff, cCheckOnOffSql,
            {{u"nowckmark", Variant(std::u16string(aOn ? cReviewMark : u" "))},
             {u"nowid", Variant(StrToFloat(ShownId()))}});
}

} // namespace qm::app
