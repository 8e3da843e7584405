// The Qt views of the client datasets over the study database, on the offscreen platform.

#include "AppTestSupport.h"

#include "app/DataAware.h"
#include "app/StudyFolder.h"
#include "client/dataset/Field.h"
#include "client/qmdbTable.h"
#include "study/StudySchema.h"
#include "tools/studydb/StudyDatabase.h"

#include <QApplication>
#include <QBarCategoryAxis>
#include <QBarSet>
#include <QLineSeries>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

namespace qm::test
{
namespace
{

using app::TDbGrid;
using study::TStudyConnection;
using study::TStudyOwned;

// The columns of the selection list's grid.
const std::vector<app::TGridColumn> cSelectionColumns = {
    {u"id", "ID"},           {u"exam_name", "試験"},     {u"number", "問題"},
    {u"category", "中分類"}, {u"keyword", "キーワード"}, {u"hantei", "判定"},
    {u"ckmark", "チェック"}, {u"study_date", "解答日"},
};

QString Q(const std::u16string& aText)
{
    return QString::fromStdU16String(aText);
}

// A table of a study database with a data source on it.
struct TBoundTable
{
    // The database, table name and options are set before Open. Record number support is asked for
    // because the tests read and set RecNo. The data source gets the table once it is open.
    TBoundTable(TStudyConnection& aConnection, const char16_t* aName)
        : Table(qmNew<TqmTable>(nullptr)), Source(qmNew<TDataSource>(nullptr))
    {
        Table->SetDatabase(&aConnection.Database());
        Table->SetTableName(aName);
        Table->SetOptions({dsoRecNoSupport});
        Table->Open();
        Source->SetDataSet(Table.get());
    }
    // Unhooks the table while both objects still exist. Afterwards the members go in reverse
    // order, the source before the table.
    ~TBoundTable() { Source->SetDataSet(nullptr); }

    TStudyOwned<TqmTable> Table;
    TStudyOwned<TDataSource> Source;
};

// The database is built once for all tests of this fixture, while each test gets a connection and
// an open question table of its own. What a test writes therefore stays on disk for the next one,
// so a test that adds records has to take them out again.
class DataAwareTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        fFolder = new TScratchFolder("qm_test_data_aware");
        ASSERT_TRUE(study::BuildStudyDatabase(BankBuild(fFolder->Path())).Built);
        // The expected values come straight from the bank file, not from the database built out of
        // it, so a fault in the build would show as well.
        fBank = new std::vector<study::TBankQuestion>(study::ReadQuestionBank(cBankFile));
        // The question table reads in id order through its default index. Sorting the expected
        // questions the same way makes element r of the bank the grid's row r.
        std::sort(fBank->begin(), fBank->end(), [](const auto& a, const auto& b) { return a.Id < b.Id; });
    }
    static void TearDownTestSuite()
    {
        delete fBank;
        delete fFolder;
    }

    static inline TScratchFolder* fFolder = nullptr;
    static inline std::vector<study::TBankQuestion>* fBank = nullptr;
    // The connection is declared before the table because members are initialised in this order,
    // and the table needs the connection's database. Destruction runs the other way round, table
    // first.
    TStudyConnection fConnection{fFolder->Path()};
    TBoundTable fQuestions{fConnection, study::cQuestionTable};
};

// Compares the whole grid with the bank file, then closes and reopens the table, colours cells,
// and drops the declared columns.
TEST_F(DataAwareTest, AGridShowsTheBanksRowsWithTheDeclaredCaptions)
{
    TDbGrid grid;
    grid.SetColumns(cSelectionColumns);
    grid.SetDataSource(fQuestions.Source.get());
    const app::TDataSetModel& model = grid.Model();
    ASSERT_EQ(model.rowCount(), int(fBank->size()));
    ASSERT_EQ(model.columnCount(), int(cSelectionColumns.size()));
    for (int c = 0; c < model.columnCount(); ++c)
        EXPECT_EQ(model.headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(),
                  cSelectionColumns[size_t(c)].Caption);
    for (int r = 0; r < model.rowCount(); ++r)
    {
        const study::TBankQuestion& q = (*fBank)[size_t(r)];
        auto cell = [&](int aColumn)
        { return model.data(model.index(r, aColumn), Qt::DisplayRole).toString(); };
        EXPECT_EQ(cell(0), QString::number(q.Id));
        EXPECT_EQ(cell(1), Q(q.ExamName));
        EXPECT_EQ(cell(2), QString::number(q.Number));
        // Category numbers start at 1 and the array at 0: category 9 is element 8, データベース.
        EXPECT_EQ(cell(3), Q(study::cCategories[q.CategoryNumber - 1].Name));
        EXPECT_EQ(cell(4), Q(q.Keyword));
        // The bank file gives no judgement, so the hantei column is empty after a build.
        EXPECT_EQ(cell(5), QString());
    }
    // Reading the rows left the dataset where it was.
    EXPECT_EQ(fQuestions.Table->RecNo(), 1);
    // The model has to empty itself on closing and fill again on reopening, without the data
    // source being set anew.
    fQuestions.Table->Close();
    EXPECT_EQ(model.rowCount(), 0);
    fQuestions.Table->Open();
    ASSERT_EQ(model.rowCount(), int(fBank->size()));
    EXPECT_EQ(model.data(model.index(int(fBank->size()) - 1, 0), Qt::DisplayRole).toString(),
              QString::number(fBank->back().Id));

    // A page colours cells by their record; a grid without declared columns shows every field.
    grid.Model().SetCellBackground(
        [](TDataSet& aDataSet, int aColumn) -> std::optional<QColor>
        {
            if (aColumn == 1 && aDataSet.FieldByName(u"correct")->AsString() == u"エ") return QColor(Qt::red);
            return std::nullopt;
        });
    // The callback reads the correct answer from the dataset it is handed, so the model must have
    // that dataset on the asked row, not on the current one. Where the callback gives no colour,
    // the model returns an invalid QVariant and the view keeps its default background.
    for (int r = 0; r < model.rowCount(); ++r)
        EXPECT_EQ(model.data(model.index(r, 1), Qt::BackgroundRole),
                  (*fBank)[size_t(r)].Correct == u"エ" ? QVariant(QColor(Qt::red)) : QVariant())
            << r;
    EXPECT_FALSE(model.data(model.index(0, 0), Qt::BackgroundRole).isValid());
    // An empty column list means all fields of the table, captioned with their field names. Field
    // 0 is id, so column 1 is exam_name.
    grid.SetColumns({});
    EXPECT_EQ(model.columnCount(), fQuestions.Table->FieldCount());
    EXPECT_EQ(model.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), "exam_name");
}

// Checks both directions: a click in the grid moves the dataset, and a move of the dataset moves
// the grid's current row and selection.
TEST_F(DataAwareTest, TheGridAndTheDatasetFollowEachOther)
{
    TDbGrid grid;
    grid.SetColumns(cSelectionColumns);
    grid.SetDataSource(fQuestions.Source.get());
    grid.resize(800, 600);
    grid.show();
    // The click below needs the real position of a row, so the window must be shown and laid out
    // first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
    EXPECT_EQ(grid.currentIndex().row(), 0);

    // Grid rows count from 0 and record numbers from 1, so a click on row 5 leads to record 6 and
    // to element 5 of the bank.
    const QRect row5 = grid.visualRect(grid.Model().index(5, 1));
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, row5.center());
    EXPECT_EQ(fQuestions.Table->RecNo(), 6);
    EXPECT_EQ(fQuestions.Table->FieldByName(u"id")->AsInteger(), (*fBank)[5].Id);

    fQuestions.Table->Last();
    EXPECT_EQ(grid.currentIndex().row(), int(fBank->size()) - 1);
    EXPECT_TRUE(grid.selectionModel()->isRowSelected(int(fBank->size()) - 1, {}));
    fQuestions.Table->Prior();
    EXPECT_EQ(grid.currentIndex().row(), int(fBank->size()) - 2);
    fQuestions.Table->First();
    EXPECT_EQ(grid.currentIndex().row(), 0);
}

// Four field controls and a grid share one data source, so whichever of them moves the record, the
// controls must show the new one.
TEST_F(DataAwareTest, FieldControlsShowTheCurrentQuestion)
{
    app::TDbEdit keyword;
    app::TDbMemo state, point;
    app::TDbImage figure;
    keyword.SetFieldName(u"keyword");
    state.SetFieldName(u"quest_state");
    point.SetFieldName(u"point");
    figure.SetFieldName(u"quest_fig");
    keyword.SetDataSource(fQuestions.Source.get());
    state.SetDataSource(fQuestions.Source.get());
    point.SetDataSource(fQuestions.Source.get());
    figure.SetDataSource(fQuestions.Source.get());
    EXPECT_TRUE(keyword.isReadOnly() && state.isReadOnly() && point.isReadOnly());

    TDbGrid grid;
    grid.SetDataSource(fQuestions.Source.get());
    // Odd positions are reached through the grid and even ones through the record number, so each
    // step changes the route. Position 2, for example, is set as record 3.
    for (size_t i = 0; i < fBank->size(); ++i)
    {
        const study::TBankQuestion& q = (*fBank)[i];
        SCOPED_TRACE(q.Id);
        // Every other question is reached through the grid.
        if (i % 2)
            grid.setCurrentIndex(grid.Model().index(int(i), 0));
        else
            fQuestions.Table->SetRecNo(int(i) + 1);
        ASSERT_EQ(fQuestions.Table->FieldByName(u"id")->AsInteger(), q.Id);
        EXPECT_EQ(keyword.text(), Q(q.Keyword));
        // The bank's texts break lines with CR LF, while toPlainText gives LF alone, so the
        // expected text is converted before comparing.
        EXPECT_EQ(state.toPlainText(), Q(q.QuestState).replace("\r\n", "\n"));
        EXPECT_EQ(point.toPlainText(), Q(q.Point).replace("\r\n", "\n"));
        // The image bytes must equal the bank's exactly. The pixmap is checked apart from them: it
        // is null just when the question has no figure, so a figure that fails to decode is
        // noticed too.
        EXPECT_EQ(figure.ImageBytes(),
                  QByteArray(reinterpret_cast<const char*>(q.QuestFig.data()), qsizetype(q.QuestFig.size())));
        EXPECT_EQ(figure.pixmap().isNull(), q.QuestFig.empty());
        if (!q.QuestFig.empty())
        {
            EXPECT_GT(figure.pixmap().width(), 100);
        }
    }
    // Closing the dataset must clear the controls, not leave the last question standing in them.
    fQuestions.Table->Close();
    EXPECT_EQ(keyword.text(), QString());
    EXPECT_EQ(state.toPlainText(), QString());
    EXPECT_TRUE(figure.pixmap().isNull());
}

// Follows one run record through insert, edit and delete. The bank build leaves the run table
// empty, so the grid starts without rows and the current row is -1.
TEST_F(DataAwareTest, PostedRecordsReachTheGrid)
{
    TBoundTable runs(fConnection, study::cRunTable);
    TDbGrid grid;
    grid.SetColumns({{u"START_DATE_TIME", "プログラム起動日時"}, {u"STUDY_SEC", "秒"}});
    grid.SetDataSource(runs.Source.get());
    const app::TDataSetModel& model = grid.Model();
    ASSERT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.CurrentRow(), -1);

    runs.Table->Append();
    runs.Table->FieldByName(u"START_DATE_TIME")->SetAsDateTime(EncodeDate(2023, 5, 6));
    runs.Table->FieldByName(u"STUDY_SEC")->SetAsInteger(60);
    // The row being inserted is not one of the grid's yet.
    EXPECT_EQ(model.rowCount(), 0);
    runs.Table->Post();
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.CurrentRow(), 0);
    EXPECT_EQ(model.data(model.index(0, 1), Qt::DisplayRole).toString(), "60");

    // An edit must refresh the shown cell without changing the number of rows.
    runs.Table->Edit();
    runs.Table->FieldByName(u"STUDY_SEC")->SetAsInteger(75);
    runs.Table->Post();
    EXPECT_EQ(model.data(model.index(0, 1), Qt::DisplayRole).toString(), "75");
    EXPECT_EQ(model.data(model.index(0, 0), Qt::DisplayRole).toString(),
              Q(runs.Table->FieldByName(u"START_DATE_TIME")->DisplayText()));
    // Besides testing the deletion, this leaves the shared database's run table as empty as it was
    // found.
    runs.Table->Delete();
    EXPECT_EQ(model.rowCount(), 0);
}

// The option wins over the environment variable, and that over the executable's folder. An option
// without a value or with an empty one is passed over, and so is an empty variable.
TEST(StudyFolderTest, TheOptionThenTheEnvironmentThenTheExecutablesFolder)
{
    const struct
    {
        QStringList Arguments;
        // Null means that the variable is unset, which is a different case from one set to an
        // empty text.
        const char* Variable;
        QString Expected;
    } cases[] = {
        {{"tesmarin"}, nullptr, "/opt/tesmarin"},
        {{"tesmarin"}, "/env/db", "/env/db"},
        {{"tesmarin", "--db-dir", "/arg/db"}, "/env/db", "/arg/db"},
        {{"tesmarin", "--db-dir"}, nullptr, "/opt/tesmarin"},
        {{"tesmarin", "--db-dir", ""}, "/env/db", "/env/db"},
        {{"tesmarin"}, "", "/opt/tesmarin"},
    };
    for (const auto& c : cases)
    {
        if (c.Variable)
            qputenv(app::cDatabaseFolderVariable, c.Variable);
        else
            qunsetenv(app::cDatabaseFolderVariable);
        EXPECT_EQ(app::StudyDatabaseFolder(c.Arguments, "/opt/tesmarin"), c.Expected)
            << c.Arguments.join(' ').toStdString();
    }
    // Later tests in the same process must not find the last case's variable.
    qunsetenv(app::cDatabaseFolderVariable);
}

// A grid over a large history reads only the rows it shows.
class LargeGridTest : public ::testing::Test
{
  protected:
    static constexpr int32_t cAnswers = 100000;
    static constexpr int32_t cRuns = 40;

    static void SetUpTestSuite()
    {
        fFolder = new TScratchFolder("qm_test_large_grid");
        study::TBuildRequest request;
        request.Folder = fFolder->Path();
        request.Generated = study::TStudyDataSize{2000, cAnswers, cRuns};
        // A fixed seed makes the same history on each run.
        request.Seed = 54;
        ASSERT_TRUE(study::BuildStudyDatabase(request).Built);
    }
    static void TearDownTestSuite() { delete fFolder; }

    static inline TScratchFolder* fFolder = nullptr;
    TStudyConnection fConnection{fFolder->Path()};
};

// Counts the rows the model has fetched, first when the window is open and again after a jump to
// the end. Limits given in pages prove that the rows between are skipped.
TEST_F(LargeGridTest, OpensAndScrollsToItsEndReadingOnlyShownRows)
{
    TBoundTable answers(fConnection, study::cAnswerTable);
    TDbGrid grid;
    grid.SetColumns({{u"ID", "ID"}, {u"EXAM_NAME", "試験"}, {u"DATE_TIME", "解答日時"}, {u"HANTEI", "判定"}});
    grid.SetDataSource(answers.Source.get());
    grid.resize(800, 600);
    grid.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
    ASSERT_EQ(grid.Model().rowCount(), cAnswers);
    // Taken after the window is exposed, so that the rows needed for the first display are
    // counted.
    const int64_t atOpen = grid.Model().RowsRead();
    EXPECT_GT(atOpen, 0);
    EXPECT_LE(atOpen, 2 * app::TDataSetModel::cPageRows);

    grid.scrollToBottom();
    // repaint draws at once instead of waiting for the event loop, so the rows at the end are
    // fetched before they are counted.
    grid.viewport()->repaint();
    EXPECT_EQ(grid.verticalScrollBar()->value(), grid.verticalScrollBar()->maximum());
    // The count runs on from the opening, so the limit of four pages covers both the first display
    // and the jump.
    const int64_t atEnd = grid.Model().RowsRead();
    EXPECT_GT(atEnd, atOpen);
    EXPECT_LE(atEnd, 4 * app::TDataSetModel::cPageRows);
    std::printf("rows read: %lld at open, %lld after scrolling to the end of %d\n", (long long)atOpen,
                (long long)atEnd, cAnswers);

    // The last row shows the history's last answer, and the dataset stayed on its first record.
    EXPECT_EQ(answers.Table->RecNo(), 1);
    const app::TDataSetModel& model = grid.Model();
    // Both texts are taken from the model while the dataset is still on record 1. Only then does
    // Last move the dataset, to give the values they are compared with.
    const QString lastId = model.data(model.index(cAnswers - 1, 0), Qt::DisplayRole).toString();
    const QString lastTime = model.data(model.index(cAnswers - 1, 2), Qt::DisplayRole).toString();
    answers.Table->Last();
    EXPECT_EQ(lastId, Q(answers.Table->FieldByName(u"ID")->DisplayText()));
    EXPECT_EQ(lastTime, Q(answers.Table->FieldByName(u"DATE_TIME")->DisplayText()));
    EXPECT_EQ(grid.currentIndex().row(), cAnswers - 1);
}

// Fills a bar series with its axis and a line series from the same 40 runs, then compares each
// point with its record.
TEST_F(LargeGridTest, ChartSeriesTakeOnePointPerRecord)
{
    TBoundTable runs(fConnection, study::cRunTable);
    // Filling has to walk through all records. Starting from record 7 instead of the first shows
    // that it returns to where the dataset was.
    runs.Table->SetRecNo(7);
    QBarSet bars("runs");
    QBarCategoryAxis axis;
    app::FillBarSeries(bars, &axis, *runs.Table, u"START_DATE_TIME", u"STUDY_SEC");
    QLineSeries line;
    app::FillXYSeries(line, *runs.Table, u"STUDY_SEC");
    ASSERT_EQ(bars.count(), cRuns);
    ASSERT_EQ(axis.count(), cRuns);
    ASSERT_EQ(line.count(), cRuns);
    EXPECT_EQ(runs.Table->RecNo(), 7);
    int i = 0;
    for (runs.Table->First(); !runs.Table->Eof(); runs.Table->Next(), ++i)
    {
        const TField* seconds = runs.Table->FieldByName(u"STUDY_SEC");
        // A run without seconds counts as 0 and is not left out. Each run so keeps its place, and
        // bar i, axis label i and the line's point at x = i belong to the same record.
        const double value = seconds->IsNull() ? 0 : seconds->AsFloat();
        EXPECT_EQ(bars.at(i), value) << i;
        EXPECT_EQ(line.at(i), QPointF(i, value)) << i;
        EXPECT_EQ(axis.at(i), Q(runs.Table->FieldByName(u"START_DATE_TIME")->DisplayText())) << i;
    }
    // Filling again replaces the points.
    app::FillBarSeries(bars, &axis, *runs.Table, u"START_DATE_TIME", u"STUDY_SEC");
    EXPECT_EQ(bars.count(), cRuns);
    EXPECT_EQ(axis.count(), cRuns);
}

} // namespace
} // namespace qm::test
