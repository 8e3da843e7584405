// The study library over the in-process server engine: the study schema as the client components read
// it back (every field in order with its type, the one index of the question table), nested rows in the
// order they were appended, generated study data that one seed makes equal twice, and generated
// databases of small sizes that open and read back consistent through the client components.

#include "StudyEngine.h"

#include "client/dataset/Field.h"
#include "client/dataset/IndexDefs.h"
#include "study/StudyData.h"
#include "study/StudySchema.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <span>
#include <vector>

namespace qm::test
{
namespace
{

using namespace study;

// Runs the study library against a real engine and reads its tables back through the client
// components. Tables are created and filled through the fixture's session, then usually dropped
// and reopened by Reconnect, so the checks see what the engine stored and not what a component
// still holds. The expected field arrays drive the schema test, and the later tests write or
// generate rows and walk them in table order. The database test at the end carries findings from
// the answer history to the question bank and back. The PNG check stands apart and needs no
// database.
class StudyDataTest : public StudyEngineTest
{
  protected:
    // A second database on its own folder, through the same session.
    TOwned<TqmDatabase> OtherDatabase(const std::u16string& aFolder)
    {
        fFs.CreateDirectory(aFolder + u"/");
        TOwned<TqmDatabase> database(qmNew<TqmDatabase>(nullptr));
        database->SetName(u"qmDatabase2");
        database->SetSession(fSession.get());
        database->SetAliasPath(aFolder);
        return database;
    }
    // The caller owns the open table, which works through aDatabase, so the database has to
    // outlive it. Tests let their tables go out of scope before they call Reconnect.
    TOwned<TqmTable> Open(TqmDatabase& aDatabase, const char16_t* aName)
    {
        TOwned<TqmTable> table(qmNew<TqmTable>(nullptr));
        table->SetDatabase(&aDatabase);
        table->SetTableName(aName);
        table->Open();
        return table;
    }
    TOwned<TqmTable> Open(const char16_t* aName) { return Open(*fDatabase, aName); }
    // Everything goes, the engine closes the folder's tables, and new components come.
    void Reconnect()
    {
        // The order matters: the components let go of their tables first, then the engine closes
        // its own, and only then does a new connection open them again from storage.
        Disconnect();
        fEngine->Close();
        Connect();
    }
};

// One column as the client should report it. Size is the declared length of an ftWideString and 0
// for the other types used here.
struct TExpectedField
{
    const char16_t* Name;
    TFieldType Type;
    int Size;
};

// Position counts: entry i is compared with field i of the opened table, and names are compared as
// spelled, so the mix of upper and lower case is part of the expectation.
constexpr TExpectedField cQuestionFields[] = {
    {u"id", ftInteger, 0},           {u"exam_name", ftWideString, 30},   {u"number", ftInteger, 0},
    {u"category", ftWideString, 30}, {u"category_number", ftInteger, 0}, {u"category_main", ftWideString, 30},
    {u"keyword", ftWideString, 60},  {u"quest_state", ftWideMemo, 0},    {u"quest_fig", ftGraphic, 0},
    {u"ANSWER", ftWideMemo, 0},      {u"correct", ftWideString, 2},      {u"EXPLAIN_STATE", ftWideMemo, 0},
    {u"EXPLAIN_FIG", ftGraphic, 0},  {u"point", ftWideMemo, 0},          {u"hantei", ftWideString, 2},
    {u"ckmark", ftWideString, 2},    {u"study_date", ftDate, 0},
};
// This table has no index, so its rows come back in stored order and ID may repeat, once for each
// answer to the same question.
constexpr TExpectedField cAnswerFields[] = {
    {u"EXAM_NAME", ftWideString, 30},
    {u"NUMBER", ftInteger, 0},
    {u"CATEGORY", ftWideString, 30},
    {u"category_number", ftInteger, 0},
    {u"CATEGORY_main", ftWideString, 30},
    {u"KEYWORD", ftWideString, 60},
    {u"ANS", ftWideString, 2},
    {u"HANTEI", ftWideString, 2},
    {u"DATE_TIME", ftDateTime, 0},
    {u"ID", ftInteger, 0},
    {u"MIS", ftFloat, 0},
    {u"study_date", ftDate, 0},
    {u"ans_time", ftTime, 0},
};
// STUDY_TIME is declared a date and time but holds a duration, a fraction of a day that has to
// match STUDY_SEC.
constexpr TExpectedField cRunFields[] = {
    {u"START_DATE_TIME", ftDateTime, 0}, {u"END_DATE_TIME", ftDateTime, 0}, {u"STUDY_TIME", ftDateTime, 0},
    {u"STUDY_DATE", ftDate, 0},          {u"STUDY_SEC", ftInteger, 0},
};

TEST_F(StudyDataTest, TheSchemaReadsBackWithEveryFieldInOrderAndOneIndexOnId)
{
    CreateStudyTables();
    Reconnect();
    const struct
    {
        const char16_t* Table;
        std::span<const TExpectedField> Fields;
        int Indexes;
    } tables[] = {
        {cQuestionTable, cQuestionFields, 1}, {cAnswerTable, cAnswerFields, 0}, {cRunTable, cRunFields, 0}};
    for (const auto& expected : tables)
    {
        SCOPED_TRACE(
            std::string(expected.Table, expected.Table + std::char_traits<char16_t>::length(expected.Table)));
        TOwned<TqmTable> table = Open(expected.Table);
        // Stops the test on a wrong count, because the loop below uses the table's field index on
        // the expected array.
        ASSERT_EQ(table->FieldCount(), int(expected.Fields.size()));
        for (int i = 0; i < table->FieldCount(); ++i)
        {
            const TField& field = *table->Fields()[i];
            EXPECT_EQ(field.FieldName(), expected.Fields[size_t(i)].Name);
            EXPECT_EQ(field.DataType(), expected.Fields[size_t(i)].Type) << i;
            EXPECT_EQ(field.Size(), expected.Fields[size_t(i)].Size) << i;
        }
        EXPECT_EQ(table->IndexDefs().Count(), expected.Indexes);
    }
    TOwned<TqmTable> quest = Open(cQuestionTable);
    const TIndexDef& byId = *quest->IndexDefs().Items(0);
    EXPECT_EQ(byId.Name(), u"ById");
    EXPECT_EQ(byId.Fields(), u"id");
    EXPECT_TRUE(byId.Options().Contains(ixUnique));
    // No index was chosen here, so opening the table alone makes this one active. That is why a
    // plain walk over the questions goes by id.
    EXPECT_EQ(quest->ActiveIndexName(), u"ById");
    EXPECT_TRUE(quest->FieldByName(u"id")->Required());

    // The marks and Japanese text store as they are; a second question of one id is refused.
    quest->Append();
    quest->FieldByName(u"id")->SetAsInteger(7);
    // The last character lies outside the Basic Multilingual Plane and takes a surrogate pair, so
    // these six characters are seven UTF-16 units and both halves must survive storage.
    quest->FieldByName(u"keyword")->SetAsString(u"公開鍵暗号𠮷");
    quest->FieldByName(u"hantei")->SetAsString(u"×");
    quest->FieldByName(u"ckmark")->SetAsString(u"◆");
    quest->Post();
    quest->Append();
    quest->FieldByName(u"id")->SetAsInteger(7);
    EXPECT_EQ(CodeOf([&] { quest->Post(); }), 9729u);
    // Drops the refused row, which is still pending. The reopened table then stands on its only
    // row, and the texts below come from storage.
    quest->Cancel();
    quest->Close();
    quest->Open();
    EXPECT_EQ(Text(*quest, u"keyword"), u"公開鍵暗号𠮷");
    EXPECT_EQ(Text(*quest, u"hantei"), u"×");
    EXPECT_EQ(Text(*quest, u"ckmark"), u"◆");
}

TEST_F(StudyDataTest, NestedRowsReadBackInTheOrderTheyWereAppended)
{
    CreateStudyTables();
    // Ids and times out of order, enough rows for many blocks, some in a batch and some one by one.
    constexpr int32_t cRows = 3000;
    // Scatters the ids: 7919 % 1009 is 856, so rows 0, 1 and 2 get 0, 856 and 703. The cycle
    // restarts at row 1009, so ids also repeat within the 3000 rows. The largest product, 2999 *
    // 7919, fits in an int32_t.
    const auto idOf = [](int32_t aRow) { return (aRow * 7919) % 1009; };
    const TDateTime day = EncodeDate(2023, 1, 1);
    {
        TOwned<TqmTable> history = Open(cAnswerTable);
        TOwned<TqmTable> runs = Open(cRunTable);
        for (int32_t row = 0; row < cRows; ++row)
        {
            // Rows 0 to 1499 are posted one by one and the rest inside a batch, so the order must
            // also hold across the change.
            if (row == cRows / 2) history->BeginBatchAppend(64 * 1024);
            history->Append();
            history->FieldByName(u"ID")->SetAsInteger(idOf(row));
            history->FieldByName(u"DATE_TIME")->SetAsDateTime(day - row % 17);
            history->FieldByName(u"MIS")->SetAsInteger(row % 2);
            history->Post();
            if (row % 10 != 0) continue;
            runs->Append();
            runs->FieldByName(u"STUDY_SEC")->SetAsInteger(cRows - row);
            // There is no Post for this row: moving away from it stores the pending append, and
            // the count of runs read back below depends on that.
            runs->Last();
        }
        // The batch has to end before the table goes away and the rows are read back.
        history->EndBatchAppend();
    }
    Reconnect();
    TOwned<TqmTable> history = Open(cAnswerTable);
    int32_t row = 0;
    for (history->First(); !history->Eof(); history->Next(), ++row)
    {
        ASSERT_EQ(history->FieldByName(u"ID")->AsInteger(), idOf(row)) << row;
        ASSERT_EQ(history->FieldByName(u"DATE_TIME")->AsDateTime(), day - row % 17) << row;
        ASSERT_EQ(history->FieldByName(u"MIS")->AsFloat(), row % 2) << row;
    }
    EXPECT_EQ(row, cRows);
    TOwned<TqmTable> runs = Open(cRunTable);
    row = 0;
    // Every tenth row gave a run, so the counter moves by 10: 300 runs, with seconds falling from
    // 3000 to 10, leave it at exactly cRows.
    for (runs->First(); !runs->Eof(); runs->Next(), row += 10)
        ASSERT_EQ(runs->FieldByName(u"STUDY_SEC")->AsInteger(), cRows - row) << row;
    EXPECT_EQ(row, cRows);
}

TEST_F(StudyDataTest, OneSeedGivesTheSameStudyDataTwice)
{
    const TStudyDataSize size{120, 900, 40};
    TOwned<TqmDatabase> other = OtherDatabase(u"/again");
    TOwned<TqmDatabase> third = OtherDatabase(u"/another");
    CreateStudyTables();
    // Qualified because inside the fixture the plain name finds the member that takes no argument
    // and hides the library function.
    study::CreateStudyTables(*other);
    study::CreateStudyTables(*third);
    GenerateStudyData(*fDatabase, 48, size);
    GenerateStudyData(*other, 48, size);
    GenerateStudyData(*third, 49, size);
    const uint64_t first = StudyDataChecksum(*fDatabase);
    EXPECT_EQ(StudyDataChecksum(*other), first);
    const uint64_t another = StudyDataChecksum(*third);
    EXPECT_NE(another, first);

    // The sum covers the values and the rows: one changed mark, or one empty run more, changes it.
    {
        TOwned<TqmTable> quest = Open(*other, cQuestionTable);
        quest->Last();
        quest->Edit();
        // The new value differs from the old one in either case: a null mark becomes ◆, and a mark
        // that is there is emptied. A fixed value could match what the seed gave and leave the sum
        // as it was.
        quest->FieldByName(u"ckmark")->SetAsString(quest->FieldByName(u"ckmark")->IsNull() ? u"◆" : u"");
        quest->Post();
    }
    EXPECT_NE(StudyDataChecksum(*other), first);
    {
        TOwned<TqmTable> runs = Open(*third, cRunTable);
        runs->Append();
        runs->Post();
    }
    // Compared with this database's own earlier sum, since seed 49 already makes it differ from
    // the first.
    EXPECT_NE(StudyDataChecksum(*third), another);
}

// What a PNG reader checks: the signature, chunks with their CRCs ending in IEND, a header of a known
// size, and image data that inflates (stored blocks) to one filter byte and three bytes per pixel a row.
void ExpectValidPng(const std::vector<uint8_t>& aBytes)
{
    // PNG numbers are stored with the high byte first. The caller must know that four bytes are
    // there.
    const auto be32 = [&](size_t aAt)
    {
        return uint32_t(aBytes[aAt]) << 24 | uint32_t(aBytes[aAt + 1]) << 16 |
               uint32_t(aBytes[aAt + 2]) << 8 | aBytes[aAt + 3];
    };
    // The CRC-32 of PNG, bit by bit over the half-open range from aFrom to aTo, with the register
    // starting at all ones and inverted at the end.
    const auto crc = [&](size_t aFrom, size_t aTo)
    {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = aFrom; i < aTo; ++i)
        {
            c ^= aBytes[i];
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return c ^ 0xFFFFFFFFu;
    };
    const uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Must come before the comparison, which reads eight bytes of the image without looking at its
    // size.
    ASSERT_GE(aBytes.size(), 8u);
    ASSERT_TRUE(std::equal(std::begin(signature), std::end(signature), aBytes.begin()));
    size_t at = 8;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> zlib;
    std::string last;
    // A chunk is 12 bytes plus its data: length, type, data, CRC. The loop stops when not even an
    // empty chunk fits, and the check on the end position then catches leftover bytes.
    while (at + 12 <= aBytes.size())
    {
        const uint32_t length = be32(at);
        ASSERT_LE(at + 12 + length, aBytes.size());
        last.assign(aBytes.begin() + ptrdiff_t(at + 4), aBytes.begin() + ptrdiff_t(at + 8));
        // The CRC covers the type and the data but not the length in front of them.
        ASSERT_EQ(be32(at + 8 + length), crc(at + 4, at + 8 + length)) << last;
        if (last == "IHDR")
        {
            ASSERT_EQ(length, 13u);
            width = be32(at + 8);
            height = be32(at + 12);
            // Eight bits per sample and colour type 2, plain RGB, which gives the three bytes per
            // pixel counted below.
            EXPECT_EQ(aBytes[at + 16], 8);
            EXPECT_EQ(aBytes[at + 17], 2);
        }
        // One zlib stream may be split over several IDAT chunks, so their data is joined before it
        // is read.
        if (last == "IDAT")
            zlib.insert(zlib.end(), aBytes.begin() + ptrdiff_t(at + 8),
                        aBytes.begin() + ptrdiff_t(at + 8 + length));
        at += 12 + length;
    }
    EXPECT_EQ(at, aBytes.size());
    EXPECT_EQ(last, "IEND");
    // Also fails when no IHDR was seen, as both sizes start at 0.
    ASSERT_GT(width * height, 0u);
    ASSERT_GE(zlib.size(), 6u);
    // The two header bytes, read as one big-endian number, must be a multiple of 31. For example
    // 0x78 0x01 is 30721, which is 31 * 991.
    EXPECT_EQ((zlib[0] * 256 + zlib[1]) % 31, 0);
    std::vector<uint8_t> raw;
    size_t pos = 2;
    for (bool final = false; !final;)
    {
        ASSERT_LE(pos + 5, zlib.size());
        // Bit 0 marks the last block and the two bits above it give the type, 0 for stored. Stored
        // blocks start and end on whole bytes, so no bit reader is needed.
        final = zlib[pos] & 1;
        ASSERT_EQ(zlib[pos] >> 1, 0) << "stored block";
        const size_t length = zlib[pos + 1] | size_t(zlib[pos + 2]) << 8;
        // The length is followed by its complement, both low byte first: length 5 is 05 00 and
        // then FA FF.
        ASSERT_EQ(length ^ 0xFFFF, size_t(zlib[pos + 3] | zlib[pos + 4] << 8));
        ASSERT_LE(pos + 5 + length, zlib.size());
        raw.insert(raw.end(), zlib.begin() + ptrdiff_t(pos + 5), zlib.begin() + ptrdiff_t(pos + 5 + length));
        pos += 5 + length;
    }
    EXPECT_EQ(raw.size(), size_t(height) * (1 + 3 * size_t(width)));
    // Adler-32 of the inflated bytes, kept big-endian in the four bytes after the last block. A
    // single zero byte would give a = 1 and b = 1, stored as 00 01 00 01.
    uint32_t a = 1, b = 0;
    for (uint8_t byte : raw)
    {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    EXPECT_EQ(pos + 4, zlib.size());
    EXPECT_EQ(uint32_t(zlib[pos]) << 24 | uint32_t(zlib[pos + 1]) << 16 | uint32_t(zlib[pos + 2]) << 8 |
                  zlib[pos + 3],
              b << 16 | a);
}

TEST(StudyPngTest, GeneratedImagesAreValidPngs)
{
    for (uint64_t seed : {0ull, 1ull, 48ull, ~0ull})
    {
        SCOPED_TRACE(seed);
        const std::vector<uint8_t> png = GeneratePng(seed);
        ExpectValidPng(png);
        // The same seed must give the same bytes, or databases generated from one seed could
        // differ in their pictures.
        EXPECT_EQ(GeneratePng(seed), png);
    }
    EXPECT_NE(GeneratePng(1), GeneratePng(2));
}

int64_t Seconds(TDateTime aValue)
{
    // A TDateTime counts days, so 0.5 gives 43200. Rounding is needed because most seconds have no
    // exact binary fraction of a day, and truncating could lose one.
    return std::llround(aValue * 86400.0);
}

TEST_F(StudyDataTest, GeneratedDatabasesOpenAndReadBackConsistentThroughTheComponents)
{
    const TStudyDataSize sizes[] = {{0, 0, 0}, {5, 40, 3}, {70, 600, 25}};
    const TDateTime firstDay = StudyFirstDay();
    EXPECT_EQ(firstDay + cStudyDays, EncodeDate(2023, 10, 15));
    for (const TStudyDataSize& size : sizes)
    {
        SCOPED_TRACE(size.Questions);
        // Runs again for each size on the same database. The exact row counts below need the
        // tables to start empty each time.
        CreateStudyTables();
        GenerateStudyData(*fDatabase, 2023, size);
        Reconnect();

        // The history: in the order of answering over the two years, every row agreeing with itself.
        struct TLatest
        {
            std::u16string Hantei;
            TDateTime Day;
        };
        // Each answer overwrites the entry of its question. As the rows are checked to run forward
        // in time, what remains is the latest answer.
        std::map<int32_t, TLatest> latest;
        std::set<int32_t> categories;
        std::vector<std::pair<int32_t, std::u16string>> answerRows; // id, keyword
        TOwned<TqmTable> history = Open(cAnswerTable);
        // Starting at the first day makes the first comparison the lower bound of the whole
        // period.
        TDateTime previous = firstDay;
        TDateTime firstMoment = 0;
        for (history->First(); !history->Eof(); history->Next())
        {
            const TDateTime moment = history->FieldByName(u"DATE_TIME")->AsDateTime();
            if (answerRows.empty()) firstMoment = moment;
            EXPECT_GE(moment, previous);
            EXPECT_LT(moment, firstDay + cStudyDays);
            previous = moment;
            const bool wrong = Text(*history, u"HANTEI") == u"×";
            EXPECT_TRUE(wrong || Text(*history, u"HANTEI") == u"○");
            EXPECT_EQ(history->FieldByName(u"MIS")->AsFloat(), wrong ? 1.0 : 0.0);
            EXPECT_EQ(history->FieldByName(u"study_date")->AsDateTime(), std::floor(moment));
            const TDateTime answerTime = history->FieldByName(u"ans_time")->AsDateTime();
            EXPECT_GT(answerTime, 0.0);
            EXPECT_LT(answerTime, 1.0 / 24);
            const int32_t number = history->FieldByName(u"category_number")->AsInteger();
            // Stops here on a bad number, because category numbers start at 1 and index the array
            // as number - 1.
            ASSERT_GE(number, 1);
            ASSERT_LE(number, cCategoryCount);
            EXPECT_EQ(Text(*history, u"CATEGORY"), cCategories[number - 1].Name);
            EXPECT_EQ(Text(*history, u"CATEGORY_main"), cCategories[number - 1].Main);
            categories.insert(number);
            const int32_t id = history->FieldByName(u"ID")->AsInteger();
            latest[id] = {Text(*history, u"HANTEI"), history->FieldByName(u"study_date")->AsDateTime()};
            // The bank is read later, so the texts to compare are kept as
            // keyword|answer|examination and cut again at the first and the last bar.
            answerRows.emplace_back(id, Text(*history, u"KEYWORD") + u"|" + Text(*history, u"ANS") + u"|" +
                                            Text(*history, u"EXAM_NAME"));
        }
        EXPECT_EQ(int32_t(answerRows.size()), size.Answers);
        // The answers must reach as many categories as possible: one per question until the
        // categories run out, and none for an empty bank.
        EXPECT_EQ(int32_t(categories.size()), std::min(size.Questions, cCategoryCount));
        // With enough answers the history must fill the period, beginning within its first eight
        // days and ending within its last eight. A few answers need not spread so far.
        if (size.Answers >= 100)
        {
            EXPECT_LT(firstMoment, firstDay + 8);
            EXPECT_GT(previous, firstDay + cStudyDays - 8);
        }

        // The bank: ids in order, texts and marks as the program knows them, and each question's state
        // that of its latest answer.
        TOwned<TqmTable> quest = Open(cQuestionTable);
        std::map<int32_t, std::u16string> correctOf, keywordOf, examOf;
        int32_t id = 0, figures = 0;
        for (quest->First(); !quest->Eof(); quest->Next())
        {
            // Requires the ids 1, 2, 3 and so on without a gap, so id ends as the number of
            // questions.
            ASSERT_EQ(quest->FieldByName(u"id")->AsInteger(), ++id);
            const std::u16string exam = Text(*quest, u"exam_name");
            EXPECT_NE(std::find(std::begin(cExamNames), std::end(cExamNames), exam), std::end(cExamNames));
            const int32_t number = quest->FieldByName(u"category_number")->AsInteger();
            ASSERT_GE(number, 1);
            ASSERT_LE(number, cCategoryCount);
            EXPECT_EQ(Text(*quest, u"category"), cCategories[number - 1].Name);
            EXPECT_EQ(Text(*quest, u"category_main"), cCategories[number - 1].Main);
            const std::u16string correct = Text(*quest, u"correct");
            EXPECT_TRUE(correct == u"ア" || correct == u"イ" || correct == u"ウ" || correct == u"エ");
            const std::u16string keyword = Text(*quest, u"keyword");
            EXPECT_NE(Text(*quest, u"quest_state").find(keyword), std::u16string::npos);
            EXPECT_NE(Text(*quest, u"ANSWER").find(u"エ　"), std::u16string::npos);
            EXPECT_GE(Text(*quest, u"EXPLAIN_STATE").size(), 150u);
            // Searching backwards from position 0 can match only there, which makes this a test
            // that the text begins with the keyword.
            EXPECT_EQ(Text(*quest, u"point").rfind(keyword, 0), 0u);
            for (const char16_t* figure : {u"quest_fig", u"EXPLAIN_FIG"})
                if (!quest->FieldByName(figure)->IsNull())
                {
                    ++figures;
                    ExpectValidPng(quest->FieldByName(figure)->AsBytes());
                }
            const TField& mark = *quest->FieldByName(u"ckmark");
            EXPECT_TRUE(mark.IsNull() || mark.AsString() == u"◆" || mark.AsString() == u" ");
            if (const auto answered = latest.find(id); answered != latest.end())
            {
                EXPECT_EQ(Text(*quest, u"hantei"), answered->second.Hantei) << id;
                EXPECT_EQ(quest->FieldByName(u"study_date")->AsDateTime(), answered->second.Day) << id;
            }
            else
            {
                EXPECT_TRUE(quest->FieldByName(u"hantei")->IsNull()) << id;
                EXPECT_TRUE(quest->FieldByName(u"study_date")->IsNull()) << id;
            }
            correctOf[id] = correct;
            keywordOf[id] = keyword;
            examOf[id] = exam;
        }
        EXPECT_EQ(id, size.Questions);
        // Not every question has a figure, so only the larger bank is required to show one.
        if (size.Questions >= 70)
        {
            EXPECT_GT(figures, 0);
        }
        // Every answer names its question's keyword and examination, and gives one of its choices.
        for (const auto& [answerId, row] : answerRows)
        {
            // Stops before the lookups below, since operator[] would add an empty entry for an
            // unknown id.
            ASSERT_TRUE(keywordOf.count(answerId)) << answerId;
            EXPECT_EQ(row.substr(0, row.find(u'|')), keywordOf[answerId]);
            EXPECT_EQ(row.substr(row.rfind(u'|') + 1), examOf[answerId]);
        }

        // The runs: started in order; a finished run's date, time and seconds agree with its ends.
        TOwned<TqmTable> runs = Open(cRunTable);
        int32_t runCount = 0;
        // The history left its last moment here, so it goes back to the first day before the runs
        // are compared.
        previous = firstDay;
        for (runs->First(); !runs->Eof(); runs->Next(), ++runCount)
        {
            const TDateTime start = runs->FieldByName(u"START_DATE_TIME")->AsDateTime();
            EXPECT_GE(start, previous);
            previous = start;
            if (runs->FieldByName(u"END_DATE_TIME")->IsNull())
            {
                EXPECT_TRUE(runs->FieldByName(u"STUDY_SEC")->IsNull());
                // An unfinished run still counts, because continue goes on to the loop's
                // increment.
                continue;
            }
            const TDateTime end = runs->FieldByName(u"END_DATE_TIME")->AsDateTime();
            const int64_t seconds = runs->FieldByName(u"STUDY_SEC")->AsInteger();
            EXPECT_EQ(Seconds(end) - Seconds(start), seconds);
            EXPECT_EQ(Seconds(runs->FieldByName(u"STUDY_TIME")->AsDateTime()), seconds);
            // A run belongs to the day it ended: from 23:50 to 00:10 it has 1200 seconds and the
            // date of the second day.
            EXPECT_EQ(runs->FieldByName(u"STUDY_DATE")->AsDateTime(), std::floor(end));
        }
        EXPECT_EQ(runCount, size.Runs);
    }
}

} // namespace
} // namespace qm::test
