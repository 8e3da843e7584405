// Long sessions through the main window with its real queries: seeded runs of answers, marks, moves and
// page changes over several days, then what the learner sees (the category table, the statistics
// grids, their colours, the charts, the history and both CSV files) against reference computations over
// the tables; the program closed and opened again on the same folder; banks at the edges (one question,
// an empty category, texts that the comma rule must quote); and a run killed in the middle of an answer.

#include "AppTestSupport.h"
#include "FormWidgets.h"

#include "../client/StudyReference.h"
#include "../storage/StorageTestSupport.h"

#include "app/ClientStudyQueries.h"
#include "app/CorrectRate.h"
#include "app/DataAware.h"
#include "app/FormKolvastra.h"
#include "app/RateCharts.h"
#include "app/StudyStatements.h"
#include "client/dataset/Field.h"
#include "client/qmdbQuery.h"
#include "client/qmdbTable.h"
#include "platform/CodePages.h"
#include "platform/DateTime.h"
#include "study/StudySchema.h"
#include "tools/studydb/StudyDatabase.h"

#include <QBarSeries>
#include <QBarSet>
#include <QChartView>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QLineSeries>
#include <QScatterSeries>
#include <QTabWidget>
#include <QValueAxis>

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <random>

namespace qm::test
{
namespace
{

using app::TForm1;
using app::TStudyQuery;

constexpr double cSecond = 1.0 / 86400;

// A question of a bank written by a test.
struct TBankEntry
{
    int32_t Id = 0;
    std::string Exam = "2023年春期ヴェスク1";
    int32_t Number = 1;
    int32_t Category = 1;
    std::string Keyword = "キーワード";
    std::string Correct = "ア";
    std::string Quest = "問題文";
    std::string Point = "ポイント";
};

// The multi-line field form: each line behind "| ".
std::string MultiLine(const std::string& aName, const std::string& aText)
{
    std::string out = aName + ":\n";
    size_t start = 0;
    while (true)
    {
        const size_t end = aText.find('\n', start);
        const std::string line =
            aText.substr(start, end == std::string::npos ? std::string::npos : end - start);
        out += line.empty() ? "|\n" : "| " + line + "\n";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

void WriteBank(const std::filesystem::path& aFile, const std::vector<TBankEntry>& aEntries)
{
    std::ofstream out(aFile, std::ios::binary);
    for (const TBankEntry& e : aEntries)
    {
        out << "[question]\nid: " << e.Id << "\nexam_name: " << e.Exam << "\nnumber: " << e.Number
            << "\ncategory_number: " << e.Category << "\nkeyword: " << e.Keyword << "\ncorrect: " << e.Correct
            << "\n"
            << MultiLine("quest_state", e.Quest) << MultiLine("answer", "ア　1\nイ　2\nウ　3\nエ　4")
            << MultiLine("explain_state", "解説") << MultiLine("point", e.Point) << "\n";
    }
}

std::string FileBytes(const std::filesystem::path& aPath)
{
    std::ifstream file(aPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The records of a CSV file written with CR LF line ends and the comma rule; fails on a malformed one.
std::vector<std::vector<std::u16string>> ParseCsv(const std::u16string& aText)
{
    std::vector<std::vector<std::u16string>> records;
    std::vector<std::u16string> record;
    std::u16string value;
    bool quoted = false, inQuotes = false;
    for (size_t i = 0; i < aText.size(); ++i)
    {
        const char16_t c = aText[i];
        if (inQuotes)
        {
            if (c != u'"')
                value += c;
            else if (i + 1 < aText.size() && aText[i + 1] == u'"')
                value += aText[++i];
            else
                inQuotes = false;
            continue;
        }
        if (c == u'"')
        {
            EXPECT_TRUE(value.empty() && !quoted) << "a quote inside an unquoted value at " << i;
            inQuotes = quoted = true;
        }
        else if (c == u',')
        {
            record.push_back(value);
            value.clear();
            quoted = false;
        }
        else if (c == u'\r')
        {
            EXPECT_TRUE(i + 1 < aText.size() && aText[i + 1] == u'\n') << "a bare CR at " << i;
            ++i;
            record.push_back(value);
            records.push_back(record);
            record.clear();
            value.clear();
            quoted = false;
        }
        else
        {
            EXPECT_NE(c, u'\n') << "a bare LF at " << i;
            value += c;
        }
    }
    EXPECT_FALSE(inQuotes) << "the file ends inside quotes";
    EXPECT_TRUE(record.empty() && value.empty()) << "the last line has no CR LF";
    return records;
}

// Rounded to the nearest, halves to the even neighbour.
int32_t HalfEven(double aValue)
{
    std::fesetround(FE_TONEAREST);
    return int32_t(std::nearbyint(aValue));
}

QColor Band(int32_t aRate)
{
    if (aRate < 60) return QColor(255, 155, 255);
    return aRate < 70 ? QColor(255, 255, 128) : QColor(132, 198, 251);
}

class FormSessionTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        fDelivered = new TScratchFolder("qm_test_form_session_delivered");
        ASSERT_TRUE(study::BuildStudyDatabase(BankBuild(fDelivered->Path())).Built);
    }
    static void TearDownTestSuite()
    {
        delete fDelivered;
        fDelivered = nullptr;
    }

    // The delivered sample database, or one built from aEntries in the folder aName.
    void Deliver(const std::vector<TBankEntry>* aEntries = nullptr, const std::u16string& aName = u"db")
    {
        if (aEntries)
        {
            const std::filesystem::path bank = fFolder.Path() / "bank.txt";
            WriteBank(bank, *aEntries);
            fDatabaseFolder = fFolder.Path() / aName;
            ASSERT_TRUE(study::BuildStudyDatabase(BankBuild(fDatabaseFolder, bank)).Built);
            return;
        }
        fDatabaseFolder = fFolder.Path() / "db";
        std::filesystem::create_directory(fDatabaseFolder);
        for (const auto& entry : std::filesystem::directory_iterator(fDelivered->Path()))
            std::filesystem::copy(entry.path(), fDatabaseFolder / entry.path().filename(),
                                  std::filesystem::copy_options::recursive);
    }

    std::unique_ptr<TForm1> Open(const QString& aFolder = {})
    {
        app::TFormSeams seams = app::DesktopSeams();
        seams.Now = [this] { return fNow; };
        seams.ShowMessage = [this](const QString& aMessage) { fMessages.push_back(aMessage); };
        seams.ChooseSavePath = [this](const QString&, const QString&) { return fSavePath; };
        seams.OpenUrl = [](const QString&) {};
        seams.DatabaseFolder =
            aFolder.isEmpty() ? QString::fromStdU16String(fDatabaseFolder.u16string()) : aFolder;
        auto real = seams.Queries;
        seams.Queries = [this, real](TqmDatabase& aDatabase)
        {
            fDatabase = &aDatabase;
            std::unique_ptr<app::TStudyQueries> queries = real(aDatabase);
            fQueries = dynamic_cast<app::TClientStudyQueries*>(queries.get());
            return queries;
        };
        return std::make_unique<TForm1>(std::move(seams));
    }

    static void Click(const TForm1& aForm, const char* aName) { Find<QPushButton>(aForm, aName)->click(); }
    static bool Enabled(const TForm1& aForm, const char* aName)
    {
        return Find<QWidget>(aForm, aName)->isEnabled();
    }
    static void SelectAll(const TForm1& aForm)
    {
        Choose(aForm, "rgpAll", 3);
        Click(aForm, "Button8");
    }
    // Answers the question shown with its correct choice or the next one; answers the choice.
    static QString Answer(const TForm1& aForm, bool aRight)
    {
        const QString correct = Text(aForm, "dbeCorrect");
        auto* choices = Find<QComboBox>(aForm, "cbxAns");
        int chosen = std::max(0, choices->findText(correct));
        if (!aRight) chosen = (chosen + 1) % choices->count();
        choices->setCurrentIndex(chosen);
        Click(aForm, "Button1");
        return choices->itemText(chosen);
    }
    std::vector<QString> TakeMessages()
    {
        std::vector<QString> messages;
        messages.swap(fMessages);
        return messages;
    }
    TStudyTables Tables() const { return ReadStudyTables(*fDatabase); }
    TqmQuery& Query(TStudyQuery aQuery) const { return fQueries->Query(aQuery); }

    // The menu's category table against the latest judgements of the question table.
    static void ExpectCategoryTable(const TForm1& aForm, const TStudyTables& aTables)
    {
        std::array<int, TForm1::cCategoryRows> all{}, answered{}, correct{};
        for (const TStudyQuestion& q : aTables.Questions)
        {
            // The counts go by the category's name, as the count statements do.
            std::vector<int> rows = {TForm1::cCategoryRows - 1};
            for (int c = 0; c < study::cCategoryCount; ++c)
                if (q.Category == study::cCategories[size_t(c)].Name) rows.push_back(c);
            for (const int row : rows)
            {
                ++all[size_t(row)];
                if (q.Hantei == std::u16string(app::cRightMark) ||
                    q.Hantei == std::u16string(app::cWrongMark))
                    ++answered[size_t(row)];
                if (q.Hantei == std::u16string(app::cRightMark)) ++correct[size_t(row)];
            }
        }
        for (int row = 0; row < TForm1::cCategoryRows; ++row)
        {
            SCOPED_TRACE(row + 1);
            const size_t r = size_t(row);
            EXPECT_EQ(Text(aForm, QString("edt%1all").arg(row + 1)), QString::number(all[r]));
            EXPECT_EQ(Text(aForm, QString("edt%1ans").arg(row + 1)), QString::number(answered[r]));
            EXPECT_EQ(Text(aForm, QString("edt%1ok").arg(row + 1)), QString::number(correct[r]));
            auto* rate = Find<QLineEdit>(aForm, QString("edtok%1rate").arg(row + 1).toUtf8().constData());
            if (answered[r] == 0)
            {
                EXPECT_EQ(rate->text(), "0");
                continue;
            }
            const int32_t expected = HalfEven(correct[r] * 100.0 / answered[r]);
            EXPECT_EQ(rate->text(), QString::number(expected));
            EXPECT_EQ(rate->palette().color(QPalette::Base), Band(expected));
        }
    }

    // Each cell of the grid shows its field's text on its record.
    static void ExpectGridShowsItsDataset(const TForm1& aForm, const char* aName,
                                          const std::vector<std::u16string>& aFields)
    {
        SCOPED_TRACE(aName);
        auto& grid = *Find<app::TDbGrid>(aForm, aName);
        TDataSet& data = *grid.Model().DataSource()->DataSet();
        std::vector<std::vector<QString>> texts;
        const std::vector<unsigned char> mark = data.GetBookmark();
        for (data.First(); !data.Eof(); data.Next())
        {
            std::vector<QString>& row = texts.emplace_back();
            for (const std::u16string& field : aFields)
                row.push_back(QString::fromStdU16String(data.FieldByName(field)->DisplayText()));
        }
        data.GotoBookmark(mark);
        ASSERT_EQ(grid.Model().rowCount(), int(texts.size()));
        for (int row = 0; row < int(texts.size()); ++row)
            for (int column = 0; column < int(aFields.size()); ++column)
                EXPECT_EQ(grid.Model().data(grid.Model().index(row, column), Qt::DisplayRole).toString(),
                          texts[size_t(row)][size_t(column)])
                    << row << " " << column;
    }

    // Every statistics query against the reference, each grid row coloured by its rate, and the charts
    // holding one point per row of their queries.
    void ExpectStatistics(const TForm1& aForm, const TStudyTables& aTables, bool aAfterAnswer)
    {
        const std::pair<TStudyQuery, const char*> statistics[] = {
            {TStudyQuery::qryQuestCRate,
             aAfterAnswer ? "statistics/per question after an answer" : "statistics/per question"},
            {TStudyQuery::qryMcatCRate, "statistics/per middle category"},
            {TStudyQuery::qryExamCRate, "statistics/per examination"},
            {TStudyQuery::qryAnsDateCRate, "statistics/per answer day"}};
        for (const auto& [query, name] : statistics)
            for (const std::string& error :
                 CompareWithReference(aTables, name, u"", Query(query), int32_t(Date())))
                ADD_FAILURE() << name << ": " << error;

        const std::pair<const char*, const char16_t*> grids[] = {{"dbgQuestCRate", u"corate"},
                                                                 {"dbgMcatCRate", u"corate"},
                                                                 {"dbgExamCRate", u"corate"},
                                                                 {"dbgAnsDateCRate", u"crate"}};
        for (const auto& [name, field] : grids)
        {
            SCOPED_TRACE(name);
            auto& grid = *Find<app::TDbGrid>(aForm, name);
            TDataSet& data = *grid.Model().DataSource()->DataSet();
            std::vector<int32_t> rates;
            const std::vector<unsigned char> mark = data.GetBookmark();
            for (data.First(); !data.Eof(); data.Next())
                rates.push_back(HalfEven(data.FieldByName(field)->AsFloat()));
            data.GotoBookmark(mark);
            ASSERT_EQ(grid.Model().rowCount(), int(rates.size()));
            for (int row = 0; row < int(rates.size()); ++row)
                for (int column = 0; column < grid.Model().columnCount(); ++column)
                    EXPECT_EQ(grid.Model()
                                  .data(grid.Model().index(row, column), Qt::BackgroundRole)
                                  .value<QColor>(),
                              Band(rates[size_t(row)]))
                        << row << " " << column;
        }

        // The middle-category chart: (rate, category number) per row of its query.
        TqmQuery& categories = Query(TStudyQuery::qryMcatCRate);
        std::vector<QPointF> expected;
        const std::vector<unsigned char> mark = categories.GetBookmark();
        for (categories.First(); !categories.Eof(); categories.Next())
            expected.emplace_back(categories.FieldByName(u"corate")->AsFloat(),
                                  categories.FieldByName(u"category_number")->AsFloat());
        categories.GotoBookmark(mark);
        EXPECT_EQ(Find<app::TCategoryRateChart>(aForm, "DBChart1")->Rates()->points(),
                  QList<QPointF>(expected.begin(), expected.end()));
        // The per-day chart: one rate per day, and the grid on the latest day.
        TqmQuery& days = Query(TStudyQuery::qryAnsDateCRate);
        std::vector<double> dayRates;
        const std::vector<unsigned char> dayMark = days.GetBookmark();
        for (days.First(); !days.Eof(); days.Next())
            dayRates.push_back(days.FieldByName(u"crate")->AsFloat());
        days.GotoBookmark(dayMark);
        const QList<QPointF> drawn = Find<app::TDayRateChart>(aForm, "DBChart2")->Rates()->points();
        ASSERT_EQ(size_t(drawn.size()), dayRates.size());
        for (size_t i = 0; i < dayRates.size(); ++i)
            EXPECT_EQ(drawn[qsizetype(i)].y(), dayRates[i]) << i;
        if (!dayRates.empty())
        {
            EXPECT_EQ(days.RecNo(), days.RecordCount());
        }
    }

    // A database built from aBank, durable in the folder "/db" of aDisk.
    void PrepareDisk(const std::vector<TBankEntry>& aBank, TestFileSystem& aDisk)
    {
        Deliver(&aBank);
        aDisk.CreateDirectory(u"/db");
        for (const auto& entry : std::filesystem::directory_iterator(fDatabaseFolder))
        {
            ASSERT_TRUE(entry.is_regular_file()) << entry.path();
            const std::string bytes = FileBytes(entry.path());
            std::unique_ptr<File> file =
                aDisk.Open(u"/db/" + entry.path().filename().u16string(), FileAccess::ReadWrite,
                           FileShare::Exclusive, FileDisposition::CreateAlways, 0);
            file->WriteAt(0, bytes.data(), bytes.size());
            file->Sync();
            file->Close();
        }
        aDisk.SyncDirectory(u"/db/");
    }

    static inline TScratchFolder* fDelivered = nullptr;
    TScratchFolder fFolder{"qm_test_form_session"};
    std::filesystem::path fDatabaseFolder;
    TDateTime fNow = EncodeDate(2023, 5, 20) + EncodeTime(8, 0, 0, 0);
    std::vector<QString> fMessages;
    QString fSavePath;
    TqmDatabase* fDatabase = nullptr;
    app::TClientStudyQueries* fQueries = nullptr;
};

// One answer the session gave, as the history must hold it.
struct TGiven
{
    int32_t Id = 0;
    QString Choice;
    bool Right = false;
    int32_t Day = 0;
};

// A seeded run of answers, skips, moves, marks and page changes over several days; then everything the
// learner sees against the tables; then the history written to CSV and read back; then the program closed
// and opened again on the same folder, showing the same.
TEST_F(FormSessionTest, ASeededSessionShowsWhatTheTablesHoldAndSurvivesAReopen)
{
    Deliver();
    std::vector<TGiven> given;
    std::map<int32_t, QString> marks;
    std::mt19937 random(20230520);
    {
        const auto form = Open();
        ASSERT_TRUE(TakeMessages().empty());
        auto* pages = Find<QTabWidget>(*form, "PageControl1");
        SelectAll(*form);
        pages->setCurrentIndex(1);
        for (int step = 0; step < 160; ++step)
        {
            SCOPED_TRACE(step);
            fNow += std::uniform_int_distribution<int>(1, 200)(random) * cSecond;
            if (step % 40 == 39) fNow = std::floor(fNow) + 1 + 9.0 / 24;
            form->Timer1Timer();
            const int action = std::uniform_int_distribution<int>(0, 99)(random);
            const int32_t shown = Text(*form, "dbeID").toInt();
            if (action < 45)
            {
                if (!Enabled(*form, "Button1")) continue;
                const bool right = std::uniform_int_distribution<int>(0, 2)(random) != 0;
                const QString choice = Answer(*form, right);
                given.push_back({shown, choice, right, int32_t(std::floor(fNow))});
                EXPECT_EQ(Text(*form, "edtHantei"), right ? "○" : "×");
                EXPECT_FALSE(Enabled(*form, "Button1"));
                EXPECT_FALSE(Enabled(*form, "cbxAns"));
                // The history shows the new row as its last and current one; the rows read before stay.
                auto& history = *Find<app::TDbGrid>(*form, "dbgAnsRecord");
                auto cell = [&](int aRow, int aColumn) {
                    return history.Model()
                        .data(history.Model().index(aRow, aColumn), Qt::DisplayRole)
                        .toString();
                };
                const int rows = history.Model().rowCount();
                ASSERT_EQ(rows, int(given.size()));
                EXPECT_EQ(history.Model().CurrentRow(), rows - 1);
                EXPECT_EQ(Text(*form, "dbeAnsRecordID"), QString::number(shown));
                for (const int row : {0, rows / 2, rows - 1})
                {
                    EXPECT_EQ(cell(row, 0), QString::number(given[size_t(row)].Id)) << row;
                    EXPECT_EQ(cell(row, 5), given[size_t(row)].Choice) << row;
                    EXPECT_EQ(cell(row, 6), given[size_t(row)].Right ? "○" : "×") << row;
                }
                // The statistics grids show their reopened queries, not rows read before.
                ExpectGridShowsItsDataset(*form, "dbgQuestCRate",
                                          {u"id", u"exam_name", u"number", u"category", u"keyword", u"ansa",
                                           u"coa", u"misa", u"corate"});
                ExpectGridShowsItsDataset(*form, "dbgAnsDateCRate",
                                          {u"study_date", u"ansc", u"correctc", u"misc", u"crate"});
            }
            else if (action < 70)
                Click(*form, "Button2");
            else if (action < 76)
                Click(*form, "Button3");
            else if (action < 79)
                Click(*form, "Button4");
            else if (action < 81)
                Click(*form, "Button5");
            else if (action < 88)
            {
                const bool on = action < 85;
                Click(*form, on ? "Button11" : "Button12");
                marks[shown] = on ? "◆" : " ";
                EXPECT_EQ(Text(*form, "dbeCheck"), on ? "◆" : "");
            }
            else if (action < 94)
            {
                pages->setCurrentIndex(std::uniform_int_distribution<int>(0, 9)(random));
                pages->setCurrentIndex(1);
            }
            else
            {
                // A new selection of everything, or of the wrong ones; at its end the walk starts over.
                Choose(*form, "rgpAll", action < 97 ? 3 : 1);
                Click(*form, "Button8");
                if (Text(*form, "edtRC") == "0") SelectAll(*form);
                // The list shows the new selection with the judgements and marks as they are now.
                ExpectGridShowsItsDataset(*form, "dbgQuestSelect",
                                          {u"id", u"exam_name", u"number", u"category", u"keyword", u"hantei",
                                           u"ckmark", u"study_date"});
            }
            if (!Enabled(*form, "Button2") && !Enabled(*form, "Button1")) Click(*form, "Button4");
            const std::vector<QString> messages = TakeMessages();
            ASSERT_TRUE(messages.empty()) << messages[0].toStdString();
            // The position shown is the selection's record number.
            TqmQuery& selection = Query(TStudyQuery::qryQuestSelect);
            if (!selection.IsEmpty())
            {
                EXPECT_EQ(Text(*form, "edtSnow"), QString::number(selection.RecNo()));
                EXPECT_EQ(Text(*form, "dbeID").toInt(), selection.FieldByName(u"id")->AsInteger());
            }
            EXPECT_EQ(Text(*form, "edtSall"), QString::number(selection.RecordCount()));
        }
        ASSERT_GT(given.size(), 30u);
        EXPECT_EQ(Text(*form, "edtAnsRC"), QString::number(given.size()));

        const TStudyTables tables = Tables();
        // The latest judgement, day and mark of each question.
        std::map<int32_t, const TGiven*> latest;
        for (const TGiven& g : given)
            latest[g.Id] = &g;
        for (const TStudyQuestion& q : tables.Questions)
        {
            SCOPED_TRACE(q.Id);
            const auto found = latest.find(q.Id);
            if (found == latest.end())
            {
                EXPECT_FALSE(q.Hantei.has_value());
                EXPECT_FALSE(q.StudyDay.has_value());
            }
            else
            {
                EXPECT_EQ(q.Hantei, std::u16string(found->second->Right ? app::cRightMark : app::cWrongMark));
                EXPECT_EQ(q.StudyDay, found->second->Day);
            }
            const auto mark = marks.find(q.Id);
            if (mark == marks.end())
            {
                EXPECT_FALSE(q.Ckmark.has_value());
            }
            else
            {
                EXPECT_EQ(q.Ckmark, mark->second.toStdU16String());
            }
        }
        ASSERT_EQ(tables.Answers.size(), given.size());
        for (size_t i = 0; i < given.size(); ++i)
        {
            EXPECT_EQ(tables.Answers[i].Id, given[i].Id) << i;
            EXPECT_EQ(tables.Answers[i].Mis, given[i].Right ? 0 : 1) << i;
            EXPECT_EQ(tables.Answers[i].StudyDay, given[i].Day) << i;
        }
        ExpectCategoryTable(*form, tables);
        ExpectStatistics(*form, tables, true);

        // The history file: the header, then one record per answer in the order given.
        fSavePath = QString::fromStdU16String((fFolder.Path() / "history.csv").u16string());
        Click(*form, "Button30");
        ASSERT_TRUE(TakeMessages().empty());
        const auto records = ParseCsv(AnsiToUnicode(FileBytes(fFolder.Path() / "history.csv"), 932));
        ASSERT_EQ(records.size(), given.size() + 1);
        EXPECT_EQ(records[0].size(), 13u);
        for (size_t i = 0; i < given.size(); ++i)
        {
            SCOPED_TRACE(i);
            const std::vector<std::u16string>& r = records[i + 1];
            ASSERT_EQ(r.size(), 13u);
            EXPECT_EQ(r[0], tables.Answers[i].Exam);
            EXPECT_EQ(r[1], QString::number(tables.Answers[i].Number).toStdU16String());
            EXPECT_EQ(r[2], tables.Answers[i].Category);
            EXPECT_EQ(r[3], QString::number(tables.Answers[i].CategoryNumber).toStdU16String());
            EXPECT_EQ(r[4], tables.Answers[i].Main);
            EXPECT_EQ(r[5], tables.Answers[i].Keyword);
            EXPECT_EQ(r[6], given[i].Choice.toStdU16String());
            EXPECT_EQ(r[7], given[i].Right ? app::cRightMark : app::cWrongMark);
            EXPECT_EQ(r[9], QString::number(given[i].Id).toStdU16String());
            EXPECT_EQ(r[10], given[i].Right ? u"0" : u"1");
        }
        // The history page shows its last row after the export.
        auto& history = *Find<app::TDbGrid>(*form, "dbgAnsRecord");
        EXPECT_EQ(history.Model().rowCount(), int(given.size()));
        // Answers of 1 minute 30 seconds or more are orange, whatever the other cells.
        int slow = 0;
        for (int row = 0; row < history.Model().rowCount(); ++row)
        {
            const QStringList parts =
                history.Model().data(history.Model().index(row, 7), Qt::DisplayRole).toString().split(':');
            ASSERT_EQ(parts.size(), 3) << row;
            const int seconds = parts[0].toInt() * 3600 + parts[1].toInt() * 60 + parts[2].toInt();
            slow += seconds >= 90;
            for (int column = 0; column < history.Model().columnCount(); ++column)
            {
                const QVariant colour =
                    history.Model().data(history.Model().index(row, column), Qt::BackgroundRole);
                if (seconds >= 90)
                {
                    EXPECT_EQ(colour.value<QColor>(), QColor(247, 80, 0)) << row;
                }
                else
                {
                    EXPECT_FALSE(colour.isValid()) << row;
                }
            }
        }
        EXPECT_GT(slow, 0);
        EXPECT_LT(slow, history.Model().rowCount());
        EXPECT_EQ(Text(*form, "dbeAnsRecordID"), QString::number(given.back().Id));

        fNow += 600 * cSecond;
    }

    // The same database opened again: the second run, the same figures; the first run's row complete.
    fNow += 3600 * cSecond;
    const auto form = Open();
    ASSERT_TRUE(TakeMessages().empty());
    EXPECT_EQ(Text(*form, "edtStartRC"), "2");
    EXPECT_EQ(Text(*form, "edtAnsRC"), QString::number(given.size()));
    const TStudyTables tables = Tables();
    ASSERT_EQ(tables.Runs.size(), 2u);
    EXPECT_TRUE(tables.Runs[0].Seconds.has_value());
    EXPECT_FALSE(tables.Runs[1].Seconds.has_value());
    ExpectCategoryTable(*form, tables);
    ExpectStatistics(*form, tables, false);
    // The marked questions are the ones the session left marked.
    Choose(*form, "rgpAll", 2);
    Click(*form, "Button8");
    int marked = 0;
    for (const auto& [id, mark] : marks)
        marked += mark == "◆";
    EXPECT_EQ(Text(*form, "edtRC"), QString::number(marked));
    ASSERT_TRUE(TakeMessages().empty());
}

// A bank at the edges: a middle category without questions, texts the comma rule must quote (commas,
// double quotes, line breaks, a leading blank) or must not (an ideographic blank), and a question text
// far longer than its memo. The empty selection leaves every button harmless; a single question is
// answered; both CSV files give back the texts as the bank has them.
TEST_F(FormSessionTest, EdgeTextsAndAnEmptyCategoryRoundTrip)
{
    std::string longText;
    for (int i = 0; i < 2000; ++i)
        longText += "長文" + std::to_string(i) + "、";
    std::vector<TBankEntry> bank(4);
    bank[0] = {1, "2023年春期ヴェスク1", 1, 1, "a,b \"c\"", "イ", "コンマの問題", "一行目\n二行目, \"引用\""};
    bank[1] = {2, "2023年春期ヴェスク2", 2, 1, "全角　空白", "ウ", "空白の問題", "ポイント"};
    bank[2] = {3, "2022年秋期ヴェスク1", 3, 3, " 先頭の空白", "エ", "ＡＢＣの問題", ""};
    bank[3] = {4, "2002年情報セキュアド", 4, 23, "長い問題", "ア", longText, "長い\n\n空行"};
    // A folder name with Japanese and a blank, as a learner's own folder may have.
    Deliver(&bank, u"学習 データ");
    const auto form = Open();
    ASSERT_TRUE(TakeMessages().empty());
    EXPECT_EQ(Text(*form, "edtAllRC"), "4");
    EXPECT_EQ(Text(*form, "edt2all"), "0");
    EXPECT_EQ(Text(*form, "edtok2rate"), "0");
    EXPECT_EQ(Text(*form, "edt24all"), "4");

    // The empty middle category: nothing shown, and no button stores anything or fails.
    auto* middle = Find<QComboBox>(*form, "cbxCategorySelect2");
    middle->setCurrentIndex(1);
    Choose(*form, "rgpCategory", 3);
    Click(*form, "Button10");
    EXPECT_EQ(Text(*form, "edtRC"), "0");
    EXPECT_EQ(Text(*form, "edtSall"), "0");
    EXPECT_EQ(Text(*form, "dbeID"), "");
    EXPECT_EQ(Find<QPlainTextEdit>(*form, "dbmQuest_state")->toPlainText(), "");
    for (const char* button : {"Button2", "Button3", "Button4", "Button5", "Button11", "Button12", "Button2"})
        Click(*form, button);
    Find<QComboBox>(*form, "cbxAns")->setCurrentIndex(0);
    if (Enabled(*form, "Button1")) Click(*form, "Button1");
    EXPECT_TRUE(TakeMessages().empty());
    EXPECT_EQ(Text(*form, "edtAnsRC"), "0");
    EXPECT_FALSE(Enabled(*form, "Button2"));
    {
        const TStudyTables tables = Tables();
        EXPECT_TRUE(tables.Answers.empty());
        for (const TStudyQuestion& q : tables.Questions)
        {
            EXPECT_FALSE(q.Hantei.has_value()) << q.Id;
            EXPECT_FALSE(q.Ckmark.has_value()) << q.Id;
        }
    }

    // Every question answered, the long one in full on the page.
    SelectAll(*form);
    std::map<int32_t, bool> rightOf;
    for (int i = 0; i < 4; ++i)
    {
        const int32_t id = Text(*form, "dbeID").toInt();
        const auto entry =
            std::find_if(bank.begin(), bank.end(), [id](const TBankEntry& e) { return e.Id == id; });
        ASSERT_NE(entry, bank.end());
        EXPECT_EQ(Find<QPlainTextEdit>(*form, "dbmQuest_state")->toPlainText(),
                  QString::fromStdString(entry->Quest));
        EXPECT_EQ(Text(*form, "dbeKeyword"), QString::fromStdString(entry->Keyword));
        rightOf[id] = id % 2 == 0;
        Answer(*form, rightOf[id]);
        Click(*form, "Button2");
    }
    // Past the last one the walk has ended.
    EXPECT_FALSE(Enabled(*form, "Button1"));
    EXPECT_FALSE(Enabled(*form, "Button2"));
    EXPECT_EQ(Text(*form, "edtSnow"), "4");
    ASSERT_TRUE(TakeMessages().empty());
    const TStudyTables tables = Tables();
    ExpectCategoryTable(*form, tables);
    ExpectStatistics(*form, tables, true);

    // Nothing unanswered is left.
    Choose(*form, "rgpAll", 0);
    Click(*form, "Button8");
    EXPECT_EQ(Text(*form, "edtRC"), "0");
    Choose(*form, "rgpAll", 1);
    Click(*form, "Button8");
    EXPECT_EQ(Text(*form, "edtRC"), "2");

    // The history file keeps the keywords as the bank has them.
    fSavePath = QString::fromStdU16String((fFolder.Path() / u"履歴 ファイル.csv").u16string());
    Click(*form, "Button30");
    const std::string historyBytes = FileBytes(fFolder.Path() / u"履歴 ファイル.csv");
    EXPECT_NE(historyBytes.find("\"a,b \"\"c\"\"\""), std::string::npos);
    const auto history = ParseCsv(AnsiToUnicode(historyBytes, 932));
    ASSERT_EQ(history.size(), 5u);
    for (size_t i = 1; i < history.size(); ++i)
    {
        ASSERT_EQ(history[i].size(), 13u);
        const int32_t id = QString::fromStdU16String(history[i][9]).toInt();
        const auto entry =
            std::find_if(bank.begin(), bank.end(), [id](const TBankEntry& e) { return e.Id == id; });
        ASSERT_NE(entry, bank.end());
        EXPECT_EQ(history[i][5], QString::fromStdString(entry->Keyword).toStdU16String()) << id;
        EXPECT_EQ(history[i][10], rightOf[id] ? u"0" : u"1") << id;
    }

    // The key points of all questions: quoted where the rule says, each record read back whole.
    Choose(*form, "rgpPointAll", 3);
    Click(*form, "btnPointAll");
    EXPECT_EQ(Text(*form, "edtPointAllRC"), "4");
    fSavePath = QString::fromStdU16String((fFolder.Path() / "points.csv").u16string());
    Click(*form, "btnPointCSV");
    ASSERT_TRUE(TakeMessages().empty());
    const std::string pointBytes = FileBytes(fFolder.Path() / "points.csv");
    // The ideographic blank alone does not quote; the leading blank does.
    EXPECT_NE(pointBytes.find("," + UnicodeToAnsi(u"全角　空白", 932) + ","), std::string::npos);
    EXPECT_NE(pointBytes.find(",\"" + UnicodeToAnsi(u" 先頭の空白", 932) + "\","), std::string::npos);
    const auto points = ParseCsv(AnsiToUnicode(pointBytes, 932));
    ASSERT_EQ(points.size(), 5u);
    EXPECT_EQ(points[0], (std::vector<std::u16string>{u"No.", u"大分類", u"中分類", u"キーワード", u"ID",
                                                      u"試験名", u"ポイント"}));
    for (size_t i = 1; i < points.size(); ++i)
    {
        ASSERT_EQ(points[i].size(), 7u) << i;
        const int32_t id = QString::fromStdU16String(points[i][4]).toInt();
        const auto entry =
            std::find_if(bank.begin(), bank.end(), [id](const TBankEntry& e) { return e.Id == id; });
        ASSERT_NE(entry, bank.end()) << i;
        const study::TCategory& category = study::cCategories[size_t(entry->Category - 1)];
        EXPECT_EQ(points[i][0], QString::number(entry->Category).toStdU16String());
        EXPECT_EQ(points[i][1], category.Main);
        EXPECT_EQ(points[i][2], category.Name);
        EXPECT_EQ(points[i][3], QString::fromStdString(entry->Keyword).toStdU16String());
        EXPECT_EQ(points[i][5], QString::fromStdString(entry->Exam).toStdU16String());
        // The bank joins a memo's lines with CR LF.
        EXPECT_EQ(points[i][6], QString::fromStdString(entry->Point).replace("\n", "\r\n").toStdU16String());
    }

    // The export leaves the key points on their last row, which the page shows.
    EXPECT_EQ(Text(*form, "dbeIDDisp").toStdU16String(), points.back()[4]);
    EXPECT_EQ(Find<app::TDbGrid>(*form, "dbgPointSelect")->Model().CurrentRow(), 3);

    // One question by its id from the key-point page: one of one, and no next one.
    auto& pointGrid = *Find<app::TDbGrid>(*form, "dbgPointSelect");
    pointGrid.setCurrentIndex(pointGrid.Model().index(2, 0));
    const QString id = Text(*form, "dbeIDDisp");
    Click(*form, "btnPointSelectDisp");
    EXPECT_EQ(Text(*form, "dbeID"), id);
    EXPECT_EQ(Text(*form, "edtSnow"), "1");
    EXPECT_EQ(Text(*form, "edtSall"), "1");
    EXPECT_FALSE(Enabled(*form, "Button2"));
    EXPECT_TRUE(Enabled(*form, "Button1"));
    Click(*form, "Button5");
    EXPECT_EQ(Text(*form, "edtSnow"), "1");
    EXPECT_TRUE(TakeMessages().empty());
}

// The program killed with the power in the middle of an answer, at each sync the answer makes (just
// before it and just after it): the next start opens the folder without a message, counts the killed run,
// keeps the earlier answers, and holds all of the interrupted answer or none of it; the killed run's row
// has no end, so the study-minutes chart leaves it out, and the figures shown equal the tables.
TEST_F(FormSessionTest, ARunKilledInTheMiddleOfAnAnswerLeavesItWholeOrAbsent)
{
    std::vector<TBankEntry> bank(4);
    for (int i = 0; i < 4; ++i)
        bank[size_t(i)] = {i + 1, "2023年春期ヴェスク1", i + 1, 1 + 3 * i, "語" + std::to_string(i), "イ"};
    TestFileSystem prepared;
    PrepareDisk(bank, prepared);

    // Two answers stored, then the third one, interrupted by aHook when it is armed.
    int32_t third = 0;
    auto run = [&](TestFileSystem& aFs, const HookedFileSystem::Hook& aHook, bool& aArmed)
    {
        HookedFileSystem hooked(aFs, aHook);
        const ScopedDefaultFileSystem scope(hooked);
        const auto form = Open("/db");
        EXPECT_TRUE(TakeMessages().empty());
        SelectAll(*form);
        for (const bool right : {true, false})
        {
            Answer(*form, right);
            Click(*form, "Button2");
        }
        third = Text(*form, "dbeID").toInt();
        EXPECT_TRUE(TakeMessages().empty());
        aArmed = true;
        Answer(*form, true);
        aArmed = false;
        fNow += 60 * cSecond;
    };
    uint64_t syncs = 0;
    {
        TestFileSystem fs;
        fs.CopyFrom(prepared);
        bool counting = false;
        run(fs, qmCountSyncs(counting, syncs), counting);
        EXPECT_TRUE(TakeMessages().empty());
    }
    ASSERT_GT(syncs, 0u);
    int storedCuts = 0;
    for (uint64_t cut = 2; cut <= 2 * syncs + 1; ++cut)
    {
        SCOPED_TRACE(testing::Message() << "sync " << cut / 2 << (cut % 2 ? " after" : " before"));
        TestFileSystem fs;
        fs.CopyFrom(prepared);
        bool armed = false;
        run(fs, qmCutPowerAtSync(fs, armed, cut / 2, cut % 2, cut), armed);
        // The dying run's calls all failed; what it reported is of no use to anyone.
        EXPECT_TRUE(fs.Dead());
        fMessages.clear();
        fs.Revive();

        const ScopedDefaultFileSystem scope(fs);
        const auto form = Open("/db");
        const std::vector<QString> messages = TakeMessages();
        ASSERT_TRUE(messages.empty()) << messages[0].toStdString();
        EXPECT_EQ(Text(*form, "edtStartRC"), "2");
        const TStudyTables tables = Tables();
        ASSERT_TRUE(tables.Answers.size() == 2 || tables.Answers.size() == 3) << tables.Answers.size();
        EXPECT_EQ(Text(*form, "edtAnsRC"), QString::number(tables.Answers.size()));
        const bool stored = tables.Answers.size() == 3;
        storedCuts += stored;
        if (stored)
        {
            EXPECT_EQ(tables.Answers.back().Id, third);
        }
        for (const TStudyQuestion& q : tables.Questions)
            if (q.Id == third)
            {
                EXPECT_EQ(q.Hantei.has_value(), stored);
                EXPECT_EQ(q.StudyDay.has_value(), stored);
            }
        ASSERT_EQ(tables.Runs.size(), 2u);
        EXPECT_FALSE(tables.Runs[0].Seconds.has_value());
        // Only finished runs count in the study minutes; the killed one has not finished.
        EXPECT_EQ(Query(TStudyQuery::qryDateStudyTime).RecordCount(), 0);
        ExpectCategoryTable(*form, tables);
        ExpectStatistics(*form, tables, false);
        // The program goes on: the interrupted question answered again.
        SelectAll(*form);
        EXPECT_TRUE(TakeMessages().empty());
    }
    // A cut after the commit's last sync keeps the answer; one before its first keeps none of it.
    EXPECT_GT(storedCuts, 0);
    EXPECT_LT(storedCuts, int(2 * syncs));
    std::cout << syncs << " syncs in an answer, " << storedCuts << " cuts kept it\n";
}

// Finished runs on two days: each start shows the study minutes of the runs before it, per day, as bars
// the minute axes can hold; the run still going is not among them.
TEST_F(FormSessionTest, TheStudyMinutesChartHoldsTheFinishedRunsOnItsAxes)
{
    Deliver();
    const double hours[] = {2, 4, 30.0 / 60};
    for (int run = 0; run <= 3; ++run)
    {
        SCOPED_TRACE(run);
        if (run == 2) fNow = std::floor(fNow) + 1 + 8.0 / 24;
        const auto form = Open();
        ASSERT_TRUE(TakeMessages().empty());
        EXPECT_EQ(Text(*form, "edtStartRC"), QString::number(run + 1));
        auto* view = Find<QChartView>(*form, "DBChart3");
        auto* series = qobject_cast<QBarSeries*>(view->chart()->series().value(0));
        ASSERT_NE(series, nullptr);
        ASSERT_EQ(series->barSets().size(), 1);
        QBarSet& bars = *series->barSets()[0];
        // The value marks stand above the bars on the chart's white, so they are not drawn in white.
        EXPECT_TRUE(series->isLabelsVisible());
        EXPECT_EQ(series->labelsPosition(), QAbstractBarSeries::LabelsOutsideEnd);
        EXPECT_NE(bars.labelColor().rgb(), QColor(Qt::white).rgb());
        // 2023/05/20 holds the first two runs, 2023/05/21 the third.
        const std::vector<double> expected = run == 0   ? std::vector<double>{}
                                             : run == 1 ? std::vector<double>{120}
                                             : run == 2 ? std::vector<double>{360}
                                                        : std::vector<double>{360, 30};
        ASSERT_EQ(bars.count(), int(expected.size()));
        for (int i = 0; i < bars.count(); ++i)
            EXPECT_EQ(bars.at(i), expected[size_t(i)]) << i;
        const QList<QAbstractAxis*> vertical = view->chart()->axes(Qt::Vertical);
        ASSERT_EQ(vertical.size(), 2);
        for (QAbstractAxis* axis : vertical)
        {
            auto* minutes = qobject_cast<QValueAxis*>(axis);
            ASSERT_NE(minutes, nullptr);
            EXPECT_LE(minutes->min(), 0);
            EXPECT_GT(minutes->max(), minutes->min());
            for (const double value : expected)
                EXPECT_GE(minutes->max(), value);
        }
        // The run ends when its window goes.
        if (run < 3) fNow += hours[run] / 24;
    }
}

// The program killed with the power while it starts (appending its run's row), while it stores a mark,
// and while it closes (completing its run's row), at each sync: the next start opens the folder without
// a message, counts the runs the table holds, and shows what the tables hold; a run's row without an end
// stays out of the study minutes.
TEST_F(FormSessionTest, ARunKilledWhileStartingMarkingOrClosingLeavesAFolderTheNextRunOpens)
{
    std::vector<TBankEntry> bank(3);
    for (int i = 0; i < 3; ++i)
        bank[size_t(i)] = {i + 1, "2023年春期ヴェスク1", i + 1, 1 + 5 * i, "語" + std::to_string(i), "ウ"};
    TestFileSystem prepared;
    PrepareDisk(bank, prepared);
    enum class TPhase
    {
        Start,
        Mark,
        Close
    };
    int32_t marked = 0;
    auto run = [&](TestFileSystem& aFs, const HookedFileSystem::Hook& aHook, bool& aArmed, TPhase aPhase)
    {
        HookedFileSystem hooked(aFs, aHook);
        const ScopedDefaultFileSystem scope(hooked);
        aArmed = aPhase == TPhase::Start;
        auto form = Open("/db");
        aArmed = false;
        if (!aFs.Dead())
        {
            EXPECT_TRUE(TakeMessages().empty());
            SelectAll(*form);
            Answer(*form, true);
            Click(*form, "Button2");
            marked = Text(*form, "dbeID").toInt();
            aArmed = aPhase == TPhase::Mark;
            Click(*form, "Button11");
            aArmed = false;
        }
        fNow += 3600 * cSecond;
        aArmed = aPhase == TPhase::Close;
        form.reset();
        aArmed = false;
    };
    for (const TPhase phase : {TPhase::Start, TPhase::Mark, TPhase::Close})
    {
        const char* const names[] = {"start", "mark", "close"};
        SCOPED_TRACE(names[int(phase)]);
        uint64_t syncs = 0;
        {
            TestFileSystem fs;
            fs.CopyFrom(prepared);
            bool counting = false;
            run(fs, qmCountSyncs(counting, syncs), counting, phase);
            EXPECT_TRUE(TakeMessages().empty());
        }
        ASSERT_GT(syncs, 0u);
        for (uint64_t cut = 2; cut <= 2 * syncs + 1; ++cut)
        {
            SCOPED_TRACE(testing::Message() << "sync " << cut / 2 << (cut % 2 ? " after" : " before"));
            TestFileSystem fs;
            fs.CopyFrom(prepared);
            bool armed = false;
            run(fs, qmCutPowerAtSync(fs, armed, cut / 2, cut % 2, cut), armed, phase);
            EXPECT_TRUE(fs.Dead());
            fMessages.clear();
            fs.Revive();

            const ScopedDefaultFileSystem scope(fs);
            const auto form = Open("/db");
            const std::vector<QString> messages = TakeMessages();
            ASSERT_TRUE(messages.empty()) << messages[0].toStdString();
            const TStudyTables tables = Tables();
            EXPECT_EQ(Text(*form, "edtStartRC"), QString::number(tables.Runs.size()));
            EXPECT_EQ(Text(*form, "edtAnsRC"), QString::number(tables.Answers.size()));
            ASSERT_FALSE(tables.Runs.empty());
            int finished = 0;
            for (size_t i = 0; i + 1 < tables.Runs.size(); ++i)
                finished += tables.Runs[i].Seconds.has_value();
            EXPECT_EQ(Query(TStudyQuery::qryDateStudyTime).RecordCount(), finished);
            if (phase != TPhase::Start)
            {
                ASSERT_EQ(tables.Runs.size(), 2u);
                ASSERT_EQ(tables.Answers.size(), 1u);
            }
            if (phase == TPhase::Mark)
            {
                EXPECT_EQ(finished, 0);
                for (const TStudyQuestion& q : tables.Questions)
                    if (q.Id == marked && q.Ckmark.has_value())
                    {
                        EXPECT_EQ(*q.Ckmark, std::u16string(app::cReviewMark));
                    }
            }
            ExpectCategoryTable(*form, tables);
            ExpectStatistics(*form, tables, false);
        }
    }
}

// The disk gone under a running window (every file call fails): closing it shows the errors and ends,
// where a dataset that raised while being freed once ended the program from the window's destructor.
TEST_F(FormSessionTest, ClosingAfterTheDiskWentShowsTheErrorsAndEnds)
{
    std::vector<TBankEntry> bank(2);
    bank[0] = {1};
    bank[1] = {2, "2023年春期ヴェスク2"};
    TestFileSystem fs;
    PrepareDisk(bank, fs);
    const ScopedDefaultFileSystem scope(fs);
    auto form = Open("/db");
    ASSERT_TRUE(TakeMessages().empty());
    SelectAll(*form);
    Find<QComboBox>(*form, "cbxAns")->setCurrentIndex(0);
    TestFileSystem::PowerCutMode gone;
    gone.ProcessDies = true;
    fs.PowerCut(gone);
    // Every button meanwhile shows its error, or does nothing; none ends the program.
    fSavePath = "/db/history.csv";
    auto* pages = Find<QTabWidget>(*form, "PageControl1");
    for (const char* button : {"Button1", "Button2", "Button3", "Button4", "Button5", "Button11", "Button12",
                               "Button8", "Button9", "Button14", "Button16", "Button30", "btnPointAll",
                               "btnPointCSV", "Button17", "Button31", "btnPointSelectDisp", "Button32"})
    {
        Click(*form, button);
        pages->setCurrentIndex((pages->currentIndex() + 1) % pages->count());
    }
    form->Timer1Timer();
    form.reset();
    EXPECT_FALSE(TakeMessages().empty());
    fs.Revive();
}

// A question whose number or category number was emptied by hand cannot make a history row: the answer
// says why in the platform's words and stores nothing; the next question is answered as usual.
TEST_F(FormSessionTest, AnAnswerOnAQuestionWithoutANumberSaysWhyAndStoresNothing)
{
    std::vector<TBankEntry> bank(3);
    for (int i = 0; i < 3; ++i)
        bank[size_t(i)] = {i + 1, "2023年春期ヴェスク1", i + 1, 2};
    Deliver(&bank);
    {
        study::TStudyConnection connection(fDatabaseFolder);
        for (const char16_t* sql :
             {u"update qzsc set number=NULL where id=1", u"update qzsc set category_number=NULL where id=2"})
        {
            study::TStudyOwned<TqmQuery> update(qmNew<TqmQuery>(nullptr));
            update->SetDatabase(&connection.Database());
            update->SQL().SetText(sql);
            update->ExecSQL();
        }
    }
    const auto form = Open();
    ASSERT_TRUE(TakeMessages().empty());
    SelectAll(*form);
    for (const int32_t id : {1, 2})
    {
        SCOPED_TRACE(id);
        EXPECT_EQ(Text(*form, "dbeID").toInt(), id);
        Answer(*form, true);
        const std::vector<QString> messages = TakeMessages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], "'' is not a valid integer value");
        EXPECT_EQ(Text(*form, "edtAnsRC"), "0");
        Click(*form, "Button2");
    }
    Answer(*form, true);
    EXPECT_TRUE(TakeMessages().empty());
    const TStudyTables tables = Tables();
    ASSERT_EQ(tables.Answers.size(), 1u);
    EXPECT_EQ(tables.Answers[0].Id, 3);
    for (const TStudyQuestion& q : tables.Questions)
        EXPECT_EQ(q.Hantei.has_value(), q.Id == 3) << q.Id;
    ExpectCategoryTable(*form, tables);
}

} // namespace
} // namespace qm::test
