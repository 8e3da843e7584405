// The main window's review pages: the whole answer history with its slow answers marked, the key points
// of a chosen set of questions, and both lists written to CSV files.

#include "app/CsvExport.h"
#include "app/FormControls.h"
#include "app/FormKolvastra.h"
#include "app/RateColouring.h"
#include "client/dataset/DataSource.h"
#include "client/qmdbTable.h"
#include "study/StudySchema.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

namespace qm::app
{
namespace
{

// Builds the answer history page and the key points page and writes their lists to CSV files. Both
// build methods take raw pointers to data sources while they lay out widgets, so the database
// components have to exist before a page is built. Button clicks run inside Guarded, which turns
// an engine error into a message. A point selection goes from a composed statement through
// SelectPoints into dsopointSelect, which feeds the list, the detail fields and the count
// together. Both exports end in ExportCsvOf, with a header line and a field list that match by
// position.
const char cCsvExt[] = "csv";
const char cCsvFilter[] = "CSVファイル(*.csv)|*.csv";

// Thirteen captions, in the order of the thirteen fields that Button30 passes; adding or moving
// one means changing both lists. The eleventh stands over MIS and spells out its coding: 0 for
// correct, 1 for wrong.
const char16_t cHistoryHeader[] =
    u"試験,問題,中分類,中分類番号,大分類,キーワード,解答,判定,解答日時,ID,正解0不正解1,解答日,解答時間";
// Seven captions, paired by position with the fields that btnPointCSV exports.
const char16_t cPointHeader[] = u"No.,大分類,中分類,キーワード,ID,試験名,ポイント";

} // namespace

void TForm1::BuildHistoryPage(QWidget* aPage)
{
    auto* layout = new QVBoxLayout(aPage);
    auto* top = new QHBoxLayout;
    edtAnsRC = ReadOnlyEdit(aPage, "edtAnsRC");
    top->addWidget(Caption(aPage, "解答数"));
    top->addWidget(edtAnsRC);
    // An empty read-only edit serves as the colour sample of the legend; it never holds text.
    auto* slow = new QLineEdit(aPage);
    slow->setReadOnly(true);
    slow->setFixedWidth(40);
    QPalette palette = slow->palette();
    palette.setColor(QPalette::Base, cSlowAnswerColour);
    slow->setPalette(palette);
    top->addStretch();
    top->addWidget(slow);
    top->addWidget(Caption(aPage, "解答時間が1分30秒以上"));
    layout->addLayout(top);

    dbgAnsRecord = Make<TDbGrid>(aPage, "dbgAnsRecord");
    dbgAnsRecord->SetColumns({{u"id", "ID"},
                              {u"exam_name", "試験"},
                              {u"number", "問題"},
                              {u"category", "中分類"},
                              {u"keyword", "キーワード"},
                              {u"ans", "解答"},
                              {u"hantei", "判定"},
                              {u"ans_time", "解答時間"},
                              {u"date_time", "解答日時"}});
    // The sample and caption above explain this colouring to the user. The caption is fixed text,
    // so a different time limit has to be written there as well.
    dbgAnsRecord->Model().SetCellBackground(SlowAnswerBackground());
    dbgAnsRecord->SetDataSource(dsoAnsRecord.get());
    dbgAnsRecord->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(dbgAnsRecord, 1);

    auto* bottom = new QHBoxLayout;
    // Follows the current history row. It must be created before the SingleQuestionButton call
    // below, which receives this pointer to read the id from.
    dbeAnsRecordID = Bound<TDbEdit>(aPage, "dbeAnsRecordID", dsoAnsRecord.get(), u"ID");
    bottom->addWidget(Caption(aPage, "選択中の問題"));
    bottom->addWidget(Caption(aPage, "ID"));
    bottom->addWidget(dbeAnsRecordID);
    QPushButton* export30 = Button30 = Button(aPage, "Button30", "全解答履歴をCSV出力");
    connect(export30, &QPushButton::clicked, this,
            [this]
            {
                Guarded(
                    [this]
                    {
                        // Reads the table directly instead of the grid, so the file also gets
                        // fields the grid does not show: category_number, CATEGORY_main, MIS and
                        // study_date.
                        ExportCsvOf(tblAnsRecord.get(), cHistoryHeader,
                                    {u"EXAM_NAME", u"NUMBER", u"CATEGORY", u"category_number",
                                     u"CATEGORY_main", u"KEYWORD", u"ANS", u"HANTEI", u"DATE_TIME", u"ID",
                                     u"MIS", u"study_date", u"ans_time"});
                    });
            });
    bottom->addWidget(Button30);
    bottom->addWidget(SingleQuestionButton(aPage, "Button31", dbeAnsRecordID));
    bottom->addStretch();
    layout->addLayout(bottom);
}

void TForm1::BuildPointPage(QWidget* aPage)
{
    // Three columns: the selection panels and the point list each span both rows, while the third
    // column holds the details in row 0 and the buttons in row 1.
    auto* layout = new QGridLayout(aPage);
    // Makes a new label on each call, because a widget can sit in only one layout and both panels
    // show this note.
    auto note = [aPage] { return Caption(aPage, "※最後の解答で間違えている問題"); };

    auto* all = new QGroupBox("全てからポイント選択", aPage);
    auto* allLayout = new QVBoxLayout(all);
    rgpPointAll = Make<TRadioGroup>(all, "rgpPointAll", QString(), cStatusItems, 1);
    QPushButton* btnPointAll = Button(all, "btnPointAll", "選択実行");
    allLayout->addWidget(rgpPointAll);
    allLayout->addWidget(note());
    allLayout->addWidget(btnPointAll);
    // The checked item is read at the click, not at build time. Its index is cast straight to
    // TQuestionStatus, so the order of cStatusItems has to follow the values of that enum.
    connect(
        btnPointAll, &QPushButton::clicked, this,
        [this]
        { Guarded([this] { SelectPoints(PointAllSelection(TQuestionStatus(rgpPointAll->ItemIndex()))); }); });

    auto* byCategory = new QGroupBox("中分類からポイント選択", aPage);
    auto* categoryLayout = new QVBoxLayout(byCategory);
    // The displayed text is later passed to PointCategorySelection as the category, so the list
    // must show the names exactly as cCategories holds them.
    QStringList middle;
    for (const study::TCategory& category : study::cCategories)
        middle << Q(category.Name);
    cbxPointCategorySelect =
        NameList(byCategory, "cbxPointCategorySelect", middle, "プルダウンで中分類を選択してください");
    rgpPointCategory = Make<TRadioGroup>(byCategory, "rgpPointCategory", QString(), cStatusItems, 1);
    QPushButton* btnPointcategory = Button(byCategory, "btnPointcategory", "選択実行");
    categoryLayout->addWidget(cbxPointCategorySelect);
    categoryLayout->addWidget(rgpPointCategory);
    categoryLayout->addWidget(note());
    categoryLayout->addWidget(btnPointcategory);
    connect(btnPointcategory, &QPushButton::clicked, this,
            [this]
            {
                Guarded(
                    [this]
                    {
                        // With nothing chosen the index is -1 and an empty text goes to HasChoice,
                        // which shows the message and answers false. The method then returns
                        // before SelectPoints, so the earlier selection stays open.
                        const int chosen = cbxPointCategorySelect->currentIndex();
                        if (!HasChoice(chosen < 0 ? QString() : cbxPointCategorySelect->currentText(),
                                       "中分類が選択されていません"))
                            return;
                        SelectPoints(PointCategorySelection(U(cbxPointCategorySelect->currentText()),
                                                            TQuestionStatus(rgpPointCategory->ItemIndex())));
                    });
            });

    auto* panels = new QVBoxLayout;
    panels->addWidget(all);
    panels->addWidget(byCategory);
    auto* count = new QHBoxLayout;
    edtPointAllRC = ReadOnlyEdit(aPage, "edtPointAllRC");
    count->addWidget(Caption(aPage, "選択ポイント数"));
    count->addWidget(edtPointAllRC);
    panels->addLayout(count);
    panels->addStretch();
    layout->addLayout(panels, 0, 0, 2, 1);

    // The list and the detail fields share this one source, so moving to another row of the list
    // changes all the fields with it.
    TDataSource* source = dsopointSelect.get();
    dbgPointSelect = Make<TDbGrid>(aPage, "dbgPointSelect");
    dbgPointSelect->SetColumns(
        {{u"category_number", "No."}, {u"category", "中分類"}, {u"keyword", "キーワード"}});
    dbgPointSelect->SetDataSource(source);
    dbgPointSelect->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    dbgPointSelect->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(dbgPointSelect, 0, 1, 2, 1);

    auto* shown = new QGroupBox("選択中の問題", aPage);
    auto* fields = new QGridLayout(shown);
    dbeIDDisp = Bound<TDbEdit>(shown, "dbeIDDisp", source, u"id");
    auto* point = Bound<TDbMemo>(shown, "dbmPointDisp", source, u"point");
    QPalette yellow = point->palette();
    yellow.setColor(QPalette::Base, QColor(255, 255, 170));
    point->setPalette(yellow);
    // The order here is the order on the page. The picture has an empty caption so that it still
    // lines up with the other fields in column 1.
    const std::pair<const char*, QWidget*> captioned[] = {
        {"ID", dbeIDDisp},
        {"ポイント", point},
        {"問題", Bound<TDbMemo>(shown, "dbmQuestStateDisp", source, u"quest_state")},
        {"", Bound<TDbImage>(shown, "dbiQuestFigDisp", source, u"quest_fig")},
        {"試験名", Bound<TDbEdit>(shown, "dbeExamNameDisp", source, u"exam_name")},
        {"キーワード", Bound<TDbEdit>(shown, "dbeKeywordDisp", source, u"keyword")}};
    int row = 0;
    for (const auto& [caption, widget] : captioned)
    {
        fields->addWidget(Caption(shown, caption), row, 0);
        // Only this second call advances the row, so a caption and its field land side by side.
        fields->addWidget(widget, row++, 1);
    }
    layout->addWidget(shown, 0, 2);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(SingleQuestionButton(aPage, "btnPointSelectDisp", dbeIDDisp));
    btnPointCSV = Button(aPage, "btnPointCSV", "ポイント一覧をCSV出力(&C)");
    btnPointCSV->setEnabled(false);
    connect(btnPointCSV, &QPushButton::clicked, this,
            [this]
            {
                Guarded(
                    [this]
                    {
                        // The data set is fetched from the source at the click, so the file holds
                        // the selection open at that moment.
                        ExportCsvOf(dsopointSelect->DataSet(), cPointHeader,
                                    {u"category_number", u"category_main", u"category", u"keyword", u"id",
                                     u"exam_name", u"point"});
                    });
            });
    buttons->addWidget(btnPointCSV);
    layout->addLayout(buttons, 1, 2);
    layout->setColumnStretch(1, 1);
    layout->setColumnStretch(2, 2);
}

// Opens the statement as a one-line query bound to dsopointSelect, replacing the previous
// selection. The count is read from the same source and therefore has to come after the open.
void TForm1::SelectPoints(const std::u16string& aStatement)
{
    OpenQuery(TStudyQuery::qryPointSelect, {aStatement}, dsopointSelect.get());
    edtPointAllRC->setText(QString::number(RecordCountOf(*dsopointSelect)));
}

// Asks for the path before touching the data set. Errors while writing are not handled here; both
// callers wrap the call in Guarded.
void TForm1::ExportCsvOf(TDataSet* aDataSet, const std::u16string& aHeader,
                         const std::vector<std::u16string>& aFields)
{
    const QString path = fSeams.ChooseSavePath(cCsvExt, cCsvFilter);
    if (path.isEmpty()) return;
    ExportCsv(aDataSet, aHeader, aFields, U(path));
}

} // namespace qm::app
