// The study program's statement workload beside SQLite in the same run, on the generated study data
// (10,000 questions, 100,000 answers), through the client components as the window sends it: one
// query component per window query, its SQL lines replaced and the query re-opened each time.
//   start-up: the question selection, the key points, the five statistics statements and the 72 counts
//             of the category table (79 statements);
//   one answer: the judgement and study-date UPDATEs, the history post, the four statistics statements
//             re-opened after an answer and the 72 counts.
// SQLite holds the nested tables as tables keyed by question id, runs in WAL with synchronous=FULL,
// prepares each text once (as a program would) and compares texts with our collator under the answers'
// locale. Every statement's row count and a checksum of all its values are checked equal before
// timing; the contenders interleave round by round; min / median / max.
//
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//   cmake --build build/rel --target bench_StudyWorkloadBench
//   build/rel/bench/bench_StudyWorkloadBench [rounds]   (20 by default)

#include "BenchRounds.h"
#include "BenchSqlEngine.h"
#include "BenchSqlite.h"

#include "client/dataset/Field.h"
#include "client/dataset/Params.h"
#include "client/qmdbDatabase.h"
#include "client/qmdbQuery.h"
#include "client/qmdbSession.h"
#include "client/qmdbTable.h"
#include "conversion/qmsrConversionUnits.h"
#include "platform/FileSystem.h"
#include "platform/Nls.h"
#include "platform/WideStrings.h"
#include "server/qmsrEngineUnits.h"
#include "server/qmsrServerEngine.h"
#include "sql/qmsqlEngine.h"
#include "study/StudyData.h"
#include "study/StudySchema.h"
#include "tests/sql/SqlStudyStatements.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace qm;

// SQLite keeps only the address of this object as the collation's context, so it must outlive the
// connection's comparisons. In main it is a local that is still alive when sqlite3_close runs.
struct TCollation
{
    uint32_t Locale = 0;
    uint32_t Flags = 0;
};

// SQLite passes lengths in bytes and texts without a terminator, hence the halving: a text of 3
// UTF-16 units arrives with length 6. Registering with SQLITE_UTF16_ALIGNED guarantees the
// alignment that the casts to char16_t rely on.
int CollateUtf16(void* aArg, int aLen1, const void* aText1, int aLen2, const void* aText2)
{
    const auto* c = static_cast<const TCollation*>(aArg);
    return CompareText(c->Locale, c->Flags,
                       std::u16string_view(static_cast<const char16_t*>(aText1), size_t(aLen1) / 2),
                       std::u16string_view(static_cast<const char16_t*>(aText2), size_t(aLen2) / 2));
}

// The three type tests are disjoint and are shared by the column types, the binding of values and
// the checksum. A type moved from one test to another therefore changes all three places together.
bool IsText(TFieldType aType)
{
    return aType == ftString || aType == ftWideString || aType == ftMemo || aType == ftWideMemo ||
           aType == ftFixedChar || aType == ftFixedWideChar || aType == ftFmtMemo;
}

bool IsBinary(TFieldType aType)
{
    return aType == ftBlob || aType == ftGraphic || aType == ftBytes || aType == ftVarBytes ||
           aType == ftTypedBinary;
}

bool IsInteger(TFieldType aType)
{
    return aType == ftInteger || aType == ftSmallint || aType == ftWord || aType == ftLargeint ||
           aType == ftAutoInc;
}

// A type that none of the tests claims becomes REAL, which agrees with the sqlite3_bind_double
// fallback in CopyToSqlite. Naming the collation in the column makes comparisons, grouping and
// sorting on it use CollateUtf16 without any change to the statements.
std::string SqliteType(TFieldType aType)
{
    if (IsText(aType)) return "TEXT COLLATE QMTEXT";
    if (IsBinary(aType)) return "BLOB";
    if (IsInteger(aType)) return "INTEGER";
    return "REAL";
}

// A value as both sides can render it: numbers (integers, reals, dates as day numbers) to 9 digits,
// texts as UTF-8, NULL apart.
std::string ValueText(bool aNull, bool aText, const std::string& aString, double aNumber)
{
    // The leading letter keeps kinds apart that would print alike: the text 5 gives T5, the number
    // 5 gives R5, and NULL gives N.
    if (aNull) return "N";
    if (aText) return "T" + aString;
    char buffer[32];
    // Nine significant digits hide the last-bit differences of two engines summing in different
    // orders. The test against 0 turns a negative zero into a plain one, which would otherwise
    // print as -0.
    std::snprintf(buffer, sizeof buffer, "R%.9g", aNumber == 0 ? 0.0 : aNumber);
    return buffer;
}

// A checksum of a result's rows as a multiset: the order of rows that tie under ORDER BY is free.
struct TChecksum
{
    uint64_t Sum = 0;
    int64_t Rows = 0;
    void AddRow(const std::string& aRow)
    {
        // Each byte is xored in and the result multiplied, so the hash depends on the order of the
        // bytes within a row.
        uint64_t hash = 1469598103934665603ull;
        for (unsigned char c : aRow)
            hash = (hash ^ c) * 1099511628211ull;
        // Unsigned addition wraps and does not depend on order, so tied rows may come in either
        // order. A duplicated row still adds its hash twice, where an xor would cancel the pair.
        Sum += hash;
        ++Rows;
    }
    bool operator==(const TChecksum&) const = default;
};

// SQLite's copy of one of our tables, every column in the same order; the column names lower case.
void CopyToSqlite(sqlite3* aLite, TqmDatabase& aDatabase, const char16_t* aTable, const std::string& aName,
                  const std::string& aKey)
{
    // The deleter frees the table through qmFree, the counterpart of qmNew, when the function
    // returns.
    std::unique_ptr<TqmTable, void (*)(TqmTable*)> table(qmNew<TqmTable>(nullptr),
                                                         [](TqmTable* t) { qmFree(t); });
    table->SetDatabase(&aDatabase);
    table->SetTableName(aTable);
    table->Open();
    std::string columns, marks;
    for (int i = 0; i < table->Fields().Count(); ++i)
    {
        TField* field = table->Fields()[i];
        std::string name = Utf16ToUtf8(field->FieldName());
        for (char& c : name)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        // The comparison runs on the lowered name, so aKey must be given in lower case. An INTEGER
        // PRIMARY KEY column is SQLite's rowid itself, so a lookup by it needs no separate index.
        columns += (i ? ", " : "") + name + " " +
                   (name == aKey ? std::string("INTEGER PRIMARY KEY") : SqliteType(field->DataType()));
        marks += i ? ",?" : "?";
    }
    bench::SqliteExec(aLite, "CREATE TABLE " + aName + "(" + columns + ")");
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(aLite, ("INSERT INTO " + aName + " VALUES(" + marks + ")").c_str(), -1, &insert,
                           nullptr) != SQLITE_OK)
        std::abort();
    // One transaction around all rows; otherwise each INSERT would be a commit of its own, with
    // its own sync.
    bench::SqliteExec(aLite, "BEGIN");
    for (table->First(); !table->Eof(); table->Next())
    {
        for (int i = 0; i < table->Fields().Count(); ++i)
        {
            TField* field = table->Fields()[i];
            // The tests below follow the same order as SqliteType, so each value is bound in the
            // form its column was declared with.
            const TFieldType type = field->DataType();
            if (field->IsNull())
                sqlite3_bind_null(insert, i + 1);
            else if (IsText(type))
            {
                const std::u16string text = field->AsString();
                // The length is in bytes, twice the number of UTF-16 units. SQLITE_TRANSIENT makes
                // SQLite take a copy, needed because the local text is gone before the statement
                // is stepped.
                sqlite3_bind_text16(insert, i + 1, text.data(), int(text.size() * 2), SQLITE_TRANSIENT);
            }
            else if (IsBinary(type))
            {
                const std::vector<uint8_t> bytes = field->AsBytes();
                sqlite3_bind_blob(insert, i + 1, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
            }
            else if (IsInteger(type))
                sqlite3_bind_int64(insert, i + 1, field->AsLargeInt());
            else
                sqlite3_bind_double(insert, i + 1, field->AsFloat());
        }
        if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
        // A reset keeps the old bindings, which does no harm because the loop binds every column
        // again, NULLs included.
        sqlite3_reset(insert);
    }
    bench::SqliteExec(aLite, "COMMIT");
    sqlite3_finalize(insert);
}

// The search goes on behind the inserted text, so aTo may contain aFrom: turning count(id)*100
// into count(id)*100.0 would otherwise never end. aFrom must not be empty, since an empty string
// is found at every position.
std::string Replace(std::string aText, const std::string& aFrom, const std::string& aTo)
{
    for (size_t at = aText.find(aFrom); at != std::string::npos; at = aText.find(aFrom, at + aTo.size()))
        aText.replace(at, aFrom.size(), aTo);
    return aText;
}

// The SQLite form of one of our texts: nested tables by name, real division, rounding half to even
// where our integer column takes a real.
std::string SqliteText(const std::u16string& aOurs)
{
    std::string text =
        Replace(Replace(Utf16ToUtf8(aOurs), "\"qzsc:qzrecord\"", "qzrecord"), "\"qzsc:gcount\"", "gcount");
    // SQLite's round takes halves away from zero, so an exact half minute above an even quotient
    // is caught first and cut down. 150 seconds leave 30 over the even 2 and give 2; 210 leave 30
    // over the odd 3 and go through round(3.5) to 4; 100 gives 2.
    text = Replace(text, "sum(study_sec)/60",
                   "(CASE WHEN sum(study_sec)%60=30 AND (sum(study_sec)/60)%2=0 THEN sum(study_sec)/60 "
                   "ELSE round(sum(study_sec)/60.0) END)");
    // SQLite divides two integers as integers. A real factor keeps the fraction of a division that
    // follows: 3*100/8 is 37, but 3*100.0/8 is 37.5.
    text = Replace(text, "count(id)*100", "count(id)*100.0");
    text = Replace(text, "sum(mis)/count(id)", "sum(mis)/(count(id)*1.0)");
    // Takes other numerators in front of the same divisor. A sum(mis) quotient no longer matches
    // here, because the line before has already put a parenthesis after its slash.
    text = Replace(text, "/count(id))*100", "/(count(id)*1.0))*100");
    return text;
}

// Lines come back without their CR LF. Empty lines in the middle are kept, but a closing CR LF
// adds none: "a\r\n\r\nb\r\n" gives a, an empty line and b. An empty text gives no lines.
std::vector<std::u16string> SplitLines(const std::u16string& aText)
{
    std::vector<std::u16string> lines;
    size_t from = 0;
    for (size_t at = aText.find(u"\r\n"); at != std::u16string::npos; at = aText.find(u"\r\n", from))
    {
        lines.push_back(aText.substr(from, at - from));
        from = at + 2;
    }
    if (from < aText.size()) lines.push_back(aText.substr(from));
    return lines;
}

// One statement of the workload: the window query that sends it and its text.
struct TStep
{
    // Also the key under which TOurSide keeps the component, so steps with the same name share one
    // query and replace each other's text.
    std::string Query;
    std::u16string Text;
    // The statement yields a single number, so Run returns that value instead of the number of
    // rows, which would be 1 whatever was counted.
    bool Count = false;
    // Our side jumps to the last row and takes RecordCount instead of walking the rows. The SQLite
    // side has no such step and always walks.
    bool Last = false;
};

// Runs the workload through the client components. It owns the queries and the history table but
// only refers to the database, so it must be destroyed before the database is freed.
class TOurSide
{
  public:
    explicit TOurSide(TqmDatabase& aDatabase) : fDatabase(aDatabase) {}
    ~TOurSide()
    {
        for (auto& [name, query] : fQueries)
            qmFree(query);
        if (fHistory) qmFree(fHistory);
    }

    TqmQuery& Prepared(const std::string& aName, const std::u16string& aText)
    {
        // A reference to the map's slot, null on the first use of a name, so that assigning the
        // new query below also stores it for later calls.
        TqmQuery*& query = fQueries[aName];
        if (!query)
        {
            query = qmNew<TqmQuery>(nullptr);
            query->SetName(Utf8ToUtf16(aName));
            query->SetDatabase(&fDatabase);
        }
        // The component is reused, so the result of its previous statement is closed before its
        // SQL lines are replaced. This is also what closes the results that Run and Checksum leave
        // open.
        query->Close();
        query->SQL().BeginUpdate();
        query->SQL().Clear();
        for (const std::u16string& line : SplitLines(aText))
            query->SQL().Add(line);
        query->SQL().EndUpdate();
        return *query;
    }

    // Rows of the result, or the count's value.
    int64_t Run(const TStep& aStep)
    {
        TqmQuery& query = Prepared(aStep.Query, aStep.Text);
        query.Open();
        // Taken straight after Open, before the rows are walked, and kept for RecordsRead because
        // the next step may replace this query's text.
        fRecordsRead = query.RecordsRead();
        if (aStep.Count) return query.Fields()[0]->AsInteger();
        if (aStep.Last)
        {
            query.Last();
            return query.RecordCount();
        }
        // Stepping through the whole result makes the client fetch each row, as TSqliteSide::Run
        // does on its side. No field values are read.
        int64_t rows = 0;
        for (query.First(); !query.Eof(); query.Next())
            ++rows;
        return rows;
    }

    // Every value of every row, for the check before timing.
    TChecksum Checksum(const TStep& aStep)
    {
        TqmQuery& query = Prepared(aStep.Query, aStep.Text);
        query.Open();
        TChecksum sum;
        for (query.First(); !query.Eof(); query.Next())
        {
            std::string row;
            for (int i = 0; i < query.Fields().Count(); ++i)
            {
                TField* field = query.Fields()[i];
                // Binary values, known by their field type or by a variant holding a byte array,
                // enter the row as their length alone, for example B12 for 12 bytes.
                // TSqliteSide::Checksum writes them the same way.
                const TFieldType type = field->DataType();
                if (field->IsNull())
                    row += ValueText(true, false, "", 0);
                else if (IsText(type))
                    row += ValueText(false, true, Utf16ToUtf8(field->AsString()), 0);
                else if (IsBinary(type) || field->AsVariant().VarType() == (varArray | varByte))
                    row += "B" + std::to_string(field->AsBytes().size());
                else
                    row += ValueText(false, false, "", field->AsFloat());
                // Marks the end of a value, so that a value's text cannot run into the next
                // column's.
                row += "|";
            }
            sum.AddRow(row);
        }
        return sum;
    }

    // The text must name the parameter given in aParam and also nowid. A date is passed in aValue
    // as its day number.
    void Update(const std::string& aName, const std::u16string& aText, const char16_t* aParam,
                const Variant& aValue, int32_t aId)
    {
        TqmQuery& query = Prepared(aName, aText);
        // The window sets the study date as a date.
        if (aValue.IsNull() || aParam != std::u16string_view(u"nowstudy_date"))
            query.ParamByName(aParam)->SetValue(aValue);
        else
            query.ParamByName(aParam)->SetAsDate(aValue.AsDouble());
        query.ParamByName(u"nowid")->SetAsInteger(aId);
        query.ExecSQL();
    }

    // Adds one answer to the history table, which is opened on the first call and then stays open,
    // so later calls cost only the append and the post. The values must stay the same as in
    // TSqliteSide::Post, or the results of the two sides drift apart.
    void Post(int32_t aId, TDateTime aNow, bool aCorrect)
    {
        if (!fHistory)
        {
            fHistory = qmNew<TqmTable>(nullptr);
            fHistory->SetDatabase(&fDatabase);
            fHistory->SetTableName(study::cAnswerTable);
            fHistory->Open();
        }
        fHistory->Append();
        fHistory->FieldByName(u"EXAM_NAME")->SetAsString(u"2023年春期ヴェスク1");
        // Gives numbers from 1 to 80: id 79 gives 80, id 80 gives 1 again.
        fHistory->FieldByName(u"NUMBER")->SetAsInteger(aId % 80 + 1);
        fHistory->FieldByName(u"CATEGORY")->SetAsString(u"データベース");
        fHistory->FieldByName(u"category_number")->SetAsInteger(9);
        fHistory->FieldByName(u"CATEGORY_main")->SetAsString(u"技術要素");
        fHistory->FieldByName(u"KEYWORD")->SetAsString(u"正規化");
        fHistory->FieldByName(u"ANS")->SetAsString(u"ア");
        fHistory->FieldByName(u"HANTEI")->SetAsString(aCorrect ? sqltest::kRight : sqltest::kWrong);
        fHistory->FieldByName(u"DATE_TIME")->SetAsDateTime(aNow);
        fHistory->FieldByName(u"ID")->SetAsInteger(aId);
        fHistory->FieldByName(u"MIS")->SetAsFloat(aCorrect ? 0 : 1);
        // Dropping the fraction leaves the day without its time, 45413.75 becoming 45413.0, so
        // answers of one day group together.
        fHistory->FieldByName(u"study_date")->SetAsDateTime(double(int64_t(aNow)));
        // Times are fractions of a day, so this is 25 seconds.
        fHistory->FieldByName(u"ans_time")->SetAsDateTime(25.0 / 86400);
        fHistory->Post();
    }

    // The records the engine reported read by the last statement run.
    int32_t RecordsRead() const { return fRecordsRead; }

  private:
    TqmDatabase& fDatabase;
    int32_t fRecordsRead = 0;
    std::map<std::string, TqmQuery*> fQueries;
    TqmTable* fHistory = nullptr;
};

// Runs the same workload on SQLite with one prepared statement per distinct text. The statements
// must be finalized by the destructor before the connection closes, because sqlite3_close refuses
// with SQLITE_BUSY while any are left.
class TSqliteSide
{
  public:
    explicit TSqliteSide(sqlite3* aLite) : fLite(aLite) {}
    ~TSqliteSide()
    {
        for (auto& [text, statement] : fStatements)
            sqlite3_finalize(statement);
    }

    sqlite3_stmt* Prepared(const std::string& aText)
    {
        // A new text gets a null slot, which is what triggers the prepare; later calls return the
        // statement already stored. Callers must leave it reset, since the next user steps it from
        // the start.
        sqlite3_stmt*& statement = fStatements[aText];
        if (!statement && sqlite3_prepare_v2(fLite, aText.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        {
            std::fprintf(stderr, "sqlite prepare: %s\n%s\n", sqlite3_errmsg(fLite), aText.c_str());
            std::abort();
        }
        return statement;
    }

    int64_t Run(const std::string& aText, bool aCount)
    {
        sqlite3_stmt* statement = Prepared(aText);
        int64_t rows = 0;
        while (sqlite3_step(statement) == SQLITE_ROW)
        {
            // For a count the first column of the row is the result itself; otherwise only the
            // rows are counted.
            if (aCount)
                rows = sqlite3_column_int64(statement, 0);
            else
                ++rows;
        }
        sqlite3_reset(statement);
        return rows;
    }

    TChecksum Checksum(const std::string& aText)
    {
        sqlite3_stmt* statement = Prepared(aText);
        TChecksum sum;
        while (sqlite3_step(statement) == SQLITE_ROW)
        {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i)
            {
                // SQLite types each value, not the column, so the type is asked for in every row.
                // It is read before column_text or column_double, because after a conversion the
                // reported type is undefined.
                const int type = sqlite3_column_type(statement, i);
                const bool text = type == SQLITE_TEXT;
                if (type == SQLITE_BLOB)
                    row += "B" + std::to_string(sqlite3_column_bytes(statement, i)) + "|";
                else
                    row += ValueText(type == SQLITE_NULL, text,
                                     text ? reinterpret_cast<const char*>(sqlite3_column_text(statement, i))
                                          : "",
                                     text ? 0 : sqlite3_column_double(statement, i)) +
                           "|";
            }
            sum.AddRow(row);
        }
        sqlite3_reset(statement);
        return sum;
    }

    // A non-null aText16 is bound as the new value and aValue is ignored; with nullptr aValue is
    // bound. The text must have the value as its first parameter and the id as its second.
    void Update(const std::string& aText, const std::u16string* aText16, double aValue, int32_t aId)
    {
        sqlite3_stmt* statement = Prepared(aText);
        if (aText16)
            sqlite3_bind_text16(statement, 1, aText16->data(), int(aText16->size() * 2), SQLITE_TRANSIENT);
        else
            sqlite3_bind_double(statement, 1, aValue);
        sqlite3_bind_int64(statement, 2, aId);
        // No transaction is open around this, so the step commits by itself and its cost includes
        // the durable commit.
        if (sqlite3_step(statement) != SQLITE_DONE) std::abort();
        sqlite3_reset(statement);
    }

    void Post(int32_t aId, TDateTime aNow, bool aCorrect)
    {
        // The values go by position. CopyToSqlite created the columns in the field order of our
        // table, so the thirteen bindings must follow that order.
        sqlite3_stmt* s = Prepared("INSERT INTO qzrecord VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)");
        auto text = [&](int aColumn, const std::u16string& aValue)
        { sqlite3_bind_text16(s, aColumn, aValue.data(), int(aValue.size() * 2), SQLITE_TRANSIENT); };
        text(1, u"2023年春期ヴェスク1");
        sqlite3_bind_int64(s, 2, aId % 80 + 1);
        text(3, u"データベース");
        sqlite3_bind_int64(s, 4, 9);
        text(5, u"技術要素");
        text(6, u"正規化");
        text(7, u"ア");
        text(8, aCorrect ? sqltest::kRight : sqltest::kWrong);
        sqlite3_bind_double(s, 9, aNow);
        sqlite3_bind_int64(s, 10, aId);
        sqlite3_bind_double(s, 11, aCorrect ? 0 : 1);
        // The whole day only, while column 9 keeps the time of day.
        sqlite3_bind_double(s, 12, double(int64_t(aNow)));
        sqlite3_bind_double(s, 13, 25.0 / 86400);
        if (sqlite3_step(s) != SQLITE_DONE) std::abort();
        sqlite3_reset(s);
    }

  private:
    sqlite3* fLite;
    std::map<std::string, sqlite3_stmt*> fStatements;
};

// Turns rates per second into milliseconds for one run: a rate of 4 gives 250. A rate of 0 gives 0
// instead of a division by zero.
std::vector<double> Millis(const bench::TInterleavedRounds& aRounds, const std::string& aName)
{
    std::vector<double> ms;
    for (double rate : aRounds.Rates(aName))
        ms.push_back(rate > 0 ? 1e3 / rate : 0);
    return ms;
}

} // namespace

// Builds the data once, copies it to SQLite, proves that both sides give equal results, and only
// then times them. A difference ends the program with exit code 1 before any time is printed.
int main(int argc, char** argv)
{
    // A text that is not a number reads as 0 and is raised to 1, so at least one round runs.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const std::string base = bench::ScratchFolder("qmstudybench");

    TqmSqlEngine* sql = nullptr;
    TqmServerEngine* engine = bench::StartSqlEngine(sql);

    DefaultFileSystem().CreateDirectory(Utf8ToUtf16(base + "/study/"));
    auto* session = qmNew<TqmSession>(nullptr);
    session->SetName(u"benchSession");
    session->SetServerEngine(engine);
    auto* database = qmNew<TqmDatabase>(nullptr);
    database->SetName(u"benchDatabase");
    database->SetSession(session);
    database->SetAliasPath(Utf8ToUtf16(base + "/study"));
    study::CreateStudyTables(*database);
    // The answer lambdas below choose question ids modulo the same 10000, so the two numbers have
    // to change together.
    study::GenerateStudyData(*database, 7, {10000, 100000, 400});

    sqlite3* lite = nullptr;
    lite = bench::OpenSqliteDurable(base + "/lite.db");
    // The study tables compare texts under the default locale.
    TCollation collation;
    collation.Locale = DefaultLcid();
    // Registered before the copy, because the tables it creates name QMTEXT in their text columns.
    if (sqlite3_create_collation_v2(lite, "QMTEXT", SQLITE_UTF16_ALIGNED, &collation, CollateUtf16,
                                    nullptr) != SQLITE_OK)
        std::abort();
    CopyToSqlite(lite, *database, study::cQuestionTable, "qzsc", "id");
    CopyToSqlite(lite, *database, study::cAnswerTable, "qzrecord", "");
    CopyToSqlite(lite, *database, study::cRunTable, "gcount", "");
    // Created after the copy, so the inserts do not have to maintain it row by row.
    bench::SqliteExec(lite, "CREATE INDEX qzrecord_id ON qzrecord(id)");

    // The lookups below use operator[], which gives an empty text for an unknown name, so the
    // names must match those of FixedStatements exactly.
    std::map<std::string, std::u16string> texts;
    for (const sqltest::TStatement& statement : sqltest::FixedStatements())
        texts[statement.Name] = statement.Text;
    // All counts go through the one component qryMenuCount, so each of them replaces the SQL of
    // the one before.
    std::vector<TStep> counts;
    for (const char* name : {"menu/all questions", "menu/all answered", "menu/all correct"})
        counts.push_back({"qryMenuCount", texts[name], true});
    // rfind with position 0 tests whether the name starts with menu/. Each such template gives one
    // count per name in its list. The 72 and 79 in the printed labels are fixed text and have to
    // be adjusted by hand if these lists change.
    for (const sqltest::TTemplate& form : sqltest::Templates())
        if (form.Name.rfind("menu/", 0) == 0)
            for (const std::u16string& name : *form.Names)
                counts.push_back({"qryMenuCount", form.Compose(name), true});
    // The order counts: the breakdown at the end takes indexes 0 and 1 as the selections, 2 to 6
    // as the statistics and everything from 7 on as menu counts.
    std::vector<TStep> startUp = {
        {"qryQuestSelect", texts["window/question selection"]},
        {"qryPointSelect", texts["window/key points"]},
        {"qryQuestCRate", texts["statistics/per question"]},
        {"qryMcatCRate", texts["statistics/per middle category"]},
        {"qryExamCRate", texts["statistics/per examination"]},
        {"qryAnsDateCRate", texts["statistics/per answer day"], false, true},
        {"qryDateStudyTime", texts["statistics/study minutes"]},
    };
    startUp.insert(startUp.end(), counts.begin(), counts.end());
    // The per-question statistics have their own text after an answer but use the same component
    // as at start-up, so the switch replaces its SQL.
    std::vector<TStep> refresh = {
        {"qryQuestCRate", texts["statistics/per question after an answer"]},
        {"qryMcatCRate", texts["statistics/per middle category"]},
        {"qryExamCRate", texts["statistics/per examination"]},
        {"qryAnsDateCRate", texts["statistics/per answer day"], false, true},
    };
    refresh.insert(refresh.end(), counts.begin(), counts.end());
    // Run in parallel with startUp and refresh: index i is the SQLite form of step i, and the
    // loops below rely on equal lengths.
    std::vector<std::string> liteStartUp, liteRefresh;
    for (const TStep& step : startUp)
        liteStartUp.push_back(SqliteText(step.Text));
    for (const TStep& step : refresh)
        liteRefresh.push_back(SqliteText(step.Text));
    std::printf("start-up: %zu statements, one answer: 3 writes + %zu statements\n", startUp.size(),
                refresh.size());

    // Held by pointer so that both sides can be destroyed by hand at the end, before the
    // connection and the database they use.
    auto oursOwned = std::make_unique<TOurSide>(*database);
    auto theirsOwned = std::make_unique<TSqliteSide>(lite);
    TOurSide& ours = *oursOwned;
    TSqliteSide& theirs = *theirsOwned;
    // Taken once, so both sides store identical times and a run across midnight does not split the
    // answers over two days.
    const TDateTime now = Now();
    auto ourAnswer = [&](uint64_t k)
    {
        // Spreads the answers over the questions: k = 0, 1, 2 give ids 1, 7920 and 5839. As 7919
        // shares no factor with 10000, no id comes back within 10000 consecutive answers.
        // liteAnswer must use the same formula.
        const int32_t id = int32_t(k * 7919 % 10000) + 1;
        // Every third answer, starting with k = 0, is a wrong one.
        const bool correct = k % 3 != 0;
        ours.Update("qryHanteiRecord", sqltest::Lines({u"update QZSC set hantei=:nowhantei where id=:nowid"}),
                    u"nowhantei", Variant(correct ? sqltest::kRight : sqltest::kWrong), id);
        ours.Update("qryAnsDateRecord",
                    sqltest::Lines({u"update QZSC set study_date=:nowstudy_date where id=:nowid"}),
                    u"nowstudy_date", Variant(double(int64_t(now))), id);
        ours.Post(id, now, correct);
        // One entry per refresh step, in order, so that compare can set it against the result of
        // the other side.
        std::vector<int64_t> rows;
        for (const TStep& step : refresh)
            rows.push_back(ours.Run(step));
        return rows;
    };
    auto liteAnswer = [&](uint64_t k)
    {
        const int32_t id = int32_t(k * 7919 % 10000) + 1;
        const bool correct = k % 3 != 0;
        const std::u16string mark = correct ? sqltest::kRight : sqltest::kWrong;
        theirs.Update("UPDATE qzsc SET hantei=? WHERE id=?", &mark, 0, id);
        // The null text pointer makes Update bind the number, here the whole day.
        theirs.Update("UPDATE qzsc SET study_date=? WHERE id=?", nullptr, double(int64_t(now)), id);
        theirs.Post(id, now, correct);
        std::vector<int64_t> rows;
        for (size_t i = 0; i < refresh.size(); ++i)
            rows.push_back(theirs.Run(liteRefresh[i], refresh[i].Count));
        return rows;
    };
    auto ourStartUp = [&]()
    {
        std::vector<int64_t> rows;
        for (const TStep& step : startUp)
            rows.push_back(ours.Run(step));
        return rows;
    };
    auto liteStartUp2 = [&]()
    {
        std::vector<int64_t> rows;
        for (size_t i = 0; i < startUp.size(); ++i)
            rows.push_back(theirs.Run(liteStartUp[i], startUp[i].Count));
        return rows;
    };

    // Results equal before timing: every statement's rows, every count's value.
    auto compare = [&](const char* aWhat, const std::vector<TStep>& aSteps, const std::vector<int64_t>& aOurs,
                       const std::vector<int64_t>& aTheirs)
    {
        // All differing statements are reported before the exit, not just the first.
        bool equal = true;
        for (size_t i = 0; i < aSteps.size(); ++i)
            if (aOurs[i] != aTheirs[i])
            {
                std::fprintf(stderr, "%s, statement %zu (%s) differs: %lld / %lld\n%s\n", aWhat, i,
                             aSteps[i].Query.c_str(), (long long)aOurs[i], (long long)aTheirs[i],
                             Utf16ToUtf8(aSteps[i].Text).c_str());
                equal = false;
            }
        if (!equal) std::exit(1);
    };
    {
        const std::vector<int64_t> o = ourStartUp(), l = liteStartUp2();
        compare("start-up", startUp, o, l);
        std::printf("start-up rows:");
        for (size_t i = 0; i < 7; ++i)
            std::printf(" %s %lld", startUp[i].Query.c_str(), (long long)o[i]);
        std::printf("\n");
    }
    // Answer 0 is written to both databases here, so they stay alike. The order in which the two
    // arguments are evaluated does not matter, since each touches only its own database.
    compare("answer", refresh, ourAnswer(0), liteAnswer(0));
    // Every value of every statement, on the data both sides now hold.
    {
        bool equal = true;
        auto check = [&](const std::vector<TStep>& aSteps, const std::vector<std::string>& aLite)
        {
            for (size_t i = 0; i < aSteps.size(); ++i)
            {
                // compare has matched only row counts and count values; this reads all columns of
                // all rows. It runs after answer 0, so the freshly written record is covered too.
                const TChecksum o = ours.Checksum(aSteps[i]), l = theirs.Checksum(aLite[i]);
                if (o == l) continue;
                std::fprintf(stderr, "statement %zu (%s): checksum differs, rows %lld / %lld\n%s\n", i,
                             aSteps[i].Query.c_str(), (long long)o.Rows, (long long)l.Rows,
                             Utf16ToUtf8(aSteps[i].Text).c_str());
                equal = false;
            }
        };
        check(startUp, liteStartUp);
        check(refresh, liteRefresh);
        if (!equal) std::exit(1);
        std::printf("checksums of every value equal: %zu statements\n", startUp.size() + refresh.size());
    }

    // The start-up rounds come first because they only read. Each answer adds a history record, so
    // the tables grow during the answer rounds.
    bench::TInterleavedRounds startRounds;
    startRounds.Add("ours", [&](uint64_t) { ourStartUp(); });
    startRounds.Add("sqlite", [&](uint64_t) { liteStartUp2(); });
    startRounds.Run(rounds, 1);
    bench::TInterleavedRounds answerRounds;
    // Answer 0 was used up by the comparison, so the numbering is shifted by one: k = 0 here
    // answers question 7920.
    answerRounds.Add("ours", [&](uint64_t k) { ourAnswer(k + 1); });
    answerRounds.Add("sqlite", [&](uint64_t k) { liteAnswer(k + 1); });
    answerRounds.Run(rounds, 1);

    auto report = [&](const char* aWhat, const bench::TInterleavedRounds& aRounds)
    {
        const std::vector<double> o = Millis(aRounds, "ours"), l = Millis(aRounds, "sqlite");
        std::vector<double> ratios;
        // Each ratio pairs the two times of the same round, so load that slows a whole round
        // largely cancels out. A ratio above 1 means ours took longer.
        for (size_t i = 0; i < o.size() && i < l.size(); ++i)
            ratios.push_back(l[i] > 0 ? o[i] / l[i] : 0);
        std::printf("%s, milliseconds (min / median / max):\n  ours %s   sqlite %s   ratio %s\n", aWhat,
                    bench::SpreadText(bench::Spread(o), "%.1f").c_str(),
                    bench::SpreadText(bench::Spread(l), "%.1f").c_str(),
                    bench::SpreadText(bench::Spread(ratios), "%.2f").c_str());
    };
    // Where a start-up's time goes: each statement once more, timed alone.
    {
        auto millis = [](auto aRun)
        {
            const auto start = std::chrono::steady_clock::now();
            aRun();
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        };
        // Sums per group: selections, statistics, counts. Each statement is timed once, on data
        // that already holds the answers of the rounds above.
        double ourGroups[3] = {}, liteGroups[3] = {};
        int64_t countsRead = 0;
        std::printf("start-up by statement, milliseconds (ours / sqlite), records we read:\n");
        for (size_t i = 0; i < startUp.size(); ++i)
        {
            const double o = millis([&] { ours.Run(startUp[i]); });
            const double l = millis([&] { theirs.Run(liteStartUp[i], startUp[i].Count); });
            // Index 1 falls into group 0, index 6 into group 1 and index 7 into group 2.
            const int group = i < 2 ? 0 : i < 7 ? 1 : 2;
            ourGroups[group] += o;
            liteGroups[group] += l;
            if (i < 7)
                std::printf("  %-16s %8.1f / %8.1f  %d\n", startUp[i].Query.c_str(), o, l,
                            ours.RecordsRead());
            else
                countsRead += ours.RecordsRead();
        }
        std::printf("  2 selections     %8.1f / %8.1f\n  5 statistics     %8.1f / %8.1f\n  72 counts        "
                    "%8.1f / %8.1f\n",
                    ourGroups[0], liteGroups[0], ourGroups[1], liteGroups[1], ourGroups[2], liteGroups[2]);
        // A whole-number average. The three fixed counts keep the divisor above zero.
        std::printf("  records read per count: %lld\n", (long long)(countsRead / int64_t(counts.size())));
    }
    std::printf("%d rounds; SQLite WAL, synchronous=FULL, cache_size = our buffer budget (%d MB), collation "
                "QMTEXT\n",
                rounds, int(bench::cBufferBudgetMB));
    report("start-up (79 statements)", startRounds);
    report("one answer (2 UPDATEs, history post, 4 statistics, 72 counts)", answerRounds);

    // The teardown order matters: statements are finalized before the connection closes, and the
    // queries and the history table are freed before the database and session they work through.
    theirsOwned.reset();
    oursOwned.reset();
    sqlite3_close(lite);
    qmFree(database);
    qmFree(session);
    return 0;
}
