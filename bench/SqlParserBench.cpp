// The SQL parser against SQLite's sqlite3_prepare_v2 on equivalent texts, in statements per second of
// the thread's CPU time: every statement the study program sends (all names of its lists), and a script
// of 10,000 INSERT statements. Ours scans, recognises, builds the tree and frees it; SQLite (single
// thread, in-memory database) prepares each statement (parsing, name resolution against its schema,
// code generation) and finalizes it. Rounds interleave the two; min, median and max are printed per
// case with the ratios. Then the worst cases, time per statement by size: nested derived tables and
// parenthesised values with the memo and without it, and IN lists of up to 10,000 items against SQLite.
// Parse and bind ("bind"): per class, what our statement object's Prepare costs (parse, simplify and
// bind against the study tables, then free) against sqlite3_prepare_v2 on the same schema; target 1.5x.
// INSERT, UPDATE and the schema statements bind their target at their first execution, so their
// figure is the Prepare a client waits for before executing.

#include "BenchRounds.h"
#include "BenchSqlEngine.h"

#include "client/qmdbDatabase.h"
#include "client/qmdbSession.h"
#include "sql/qmSQLParse.h"
#include "study/StudySchema.h"
#include "sql/qmSQLTok.h"
#include "sql/qmsqlBaseBlocks.h"
#include "tests/sql/SqlStudyStatements.h"

#include "platform/WideStrings.h"

#include <sqlite3.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace
{

using namespace qm;
// The thread's CPU time: other work on a busy machine does not count against either side.
struct Clock
{
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<Clock, duration>;
    static time_point now()
    {
        timespec now;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return time_point(duration(int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec));
    }
};
using std::u16string;

// Scans, parses and builds one script; the tree is freed with the parser.
void ParseOurs(const u16string& aText, bool aMemo = true)
{
    TqmSQLTokenizer tokenizer;
    std::unique_ptr<TTokenList> tokens;
    if (!tokenizer.Tokenize(aText.data(), int32_t(aText.size()), false, false, tokens)) std::abort();
    TqmSQLParser parser(tokens.get());
    parser.MemoEnabled = aMemo;
    if (!parser.Parse())
    {
        std::fprintf(stderr, "%s\n", Utf16ToUtf8(parser.SyntaxErrorMessage(true)).c_str());
        std::abort();
    }
    parser.Compile();
}

// Prepares and finalizes every statement of a script; returns their number.
int PrepareSqlite(sqlite3* aDb, const std::string& aText)
{
    int count = 0;
    const char* tail = aText.c_str();
    while (*tail)
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(aDb, tail, -1, &statement, &tail) != SQLITE_OK)
        {
            std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(aDb));
            std::abort();
        }
        if (!statement) break; // only white space or comments left
        sqlite3_finalize(statement);
        ++count;
    }
    return count;
}

// SQLite's form of a statement: LIMIT for TOP, random() for rand().
std::string ForSqlite(const u16string& aText)
{
    std::string text = Utf16ToUtf8(aText);
    if (auto at = text.find("rand()"); at != std::string::npos) text.replace(at, 6, "random()");
    if (text.rfind("SELECT top ", 0) == 0)
    {
        size_t end = text.find(' ', 11);
        std::string count = text.substr(11, end - 11);
        text.erase(7, end - 7 + 1);
        text.insert(text.find_last_not_of("\r\n") + 1, " LIMIT " + count);
    }
    return text;
}

// SQLite in its fastest setting for one thread: no mutexes, an in-memory database.
sqlite3* OpenSqlite()
{
    sqlite3_config(SQLITE_CONFIG_SINGLETHREAD);
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    const char* schema =
        "CREATE TABLE QZSC (id, exam_name, number, category, category_number, category_main, keyword, "
        "quest_state, quest_fig, ANSWER, correct, EXPLAIN_STATE, EXPLAIN_FIG, point, hantei, ckmark, "
        "study_date);"
        "CREATE TABLE \"qzsc:qzrecord\" (EXAM_NAME, NUMBER, CATEGORY, category_number, CATEGORY_main, "
        "KEYWORD, "
        "ANS, HANTEI, DATE_TIME, ID, MIS, study_date, ans_time);"
        "CREATE TABLE \"qzsc:gcount\" (START_DATE_TIME, END_DATE_TIME, STUDY_TIME, STUDY_DATE, STUDY_SEC);"
        "CREATE TABLE t (a, b, c);";
    if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    return db;
}

// One INSERT of an answer, as a history row.
u16string InsertRow(int aRow)
{
    const u16string n = Utf8ToUtf16(std::to_string(aRow));
    return u"INSERT INTO \"qzsc:qzrecord\" VALUES ('2023年春期ヴェスク1', " + n +
           u", 'セキュリティ', 11, '技術要素', 'キーワード " + n + u"', 'ア', '○', '2024-05-01 10:00:00', " +
           n + u", " + Utf8ToUtf16(std::to_string(aRow % 2)) + u", '2024-05-01', '00:01:23');\r\n";
}

u16string InsertScript()
{
    u16string script;
    for (int row = 0; row < 10000; ++row)
        script += InsertRow(row);
    return script;
}

struct TStats
{
    double Min, Median, Max;
};

TStats Stats(std::vector<double> aValues)
{
    std::sort(aValues.begin(), aValues.end());
    return {aValues.front(), aValues[aValues.size() / 2], aValues.back()};
}

// A case: its texts for both sides and the statements they hold.
struct TCase
{
    explicit TCase(const char* aName) : Name(aName) {}
    const char* Name;
    std::vector<u16string> Ours;
    std::vector<std::string> Sqlite;
    int Statements = 0;
    int Repeats = 1;
    std::vector<double> OursRate, SqliteRate; // statements per second, one per round
};

double Rate(const TCase& aCase, const std::function<void()>& aOnce)
{
    auto start = Clock::now();
    for (int i = 0; i < aCase.Repeats; ++i)
        aOnce();
    return double(aCase.Statements) * aCase.Repeats /
           std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds per call, the median of several timings of a batch long enough to measure.
double SecondsPerCall(const std::function<void()>& aCall)
{
    int repeats = 1;
    for (;;)
    {
        auto start = Clock::now();
        for (int i = 0; i < repeats; ++i)
            aCall();
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (seconds > 0.01 || repeats > (1 << 20)) break;
        repeats *= 4;
    }
    std::vector<double> times;
    for (int round = 0; round < 5; ++round)
    {
        auto start = Clock::now();
        for (int i = 0; i < repeats; ++i)
            aCall();
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count() / repeats);
    }
    return Stats(times).Median;
}

u16string Repeat(const u16string& aText, int aCount)
{
    u16string text;
    for (int i = 0; i < aCount; ++i)
        text += aText;
    return text;
}

// The statement classes, each with its statements for both sides.
struct TClass
{
    const char* Name;
    std::vector<u16string> Ours;
    std::vector<std::string> Sqlite;
};

std::vector<TClass> Classes()
{
    std::vector<TClass> classes = {{"SELECT *", {}, {}},
                                   {"SELECT * IN aggregate", {}, {}},
                                   {"SELECT aggregates", {}, {}},
                                   {"SELECT count(*)", {}, {}},
                                   {"UPDATE", {}, {}},
                                   {"INSERT 13 values", {}, {}},
                                   {"CREATE TABLE", {}, {}},
                                   {"routine body", {}, {}}};
    for (const sqltest::TStatement& statement : sqltest::AllStudyStatements())
    {
        const u16string& text = statement.Text;
        int at = text.rfind(u"SELECT count(*)", 0) == 0        ? 3
                 : text.rfind(u"update", 0) == 0               ? 4
                 : statement.Name.rfind("statistics/", 0) == 0 ? 2
                 : text.find(u"IN (SELECT") != u16string::npos ? 1
                                                               : 0;
        classes[size_t(at)].Ours.push_back(text);
        classes[size_t(at)].Sqlite.push_back(ForSqlite(text));
    }
    auto both = [&](size_t aClass, const u16string& aText)
    {
        classes[aClass].Ours.push_back(aText);
        classes[aClass].Sqlite.push_back(Utf16ToUtf8(aText));
    };
    for (int row = 0; row < 20; ++row)
        both(5, InsertRow(row));
    both(6,
         u"CREATE TABLE qzsc2 (id INTEGER PRIMARY KEY, exam_name VARCHAR(40), number INTEGER, category "
         u"VARCHAR(40), category_number INTEGER, category_main VARCHAR(40), keyword VARCHAR(60), quest_state "
         u"VARCHAR(255), quest_fig VARCHAR(60), ANSWER VARCHAR(4), correct VARCHAR(4), EXPLAIN_STATE "
         u"VARCHAR(255), EXPLAIN_FIG VARCHAR(60), point VARCHAR(255), hantei VARCHAR(4), ckmark VARCHAR(4), "
         u"study_date DATE)");
    both(7, u"CREATE TRIGGER tr AFTER INSERT ON \"qzsc:qzrecord\" BEGIN UPDATE QZSC SET hantei='○', "
            u"study_date=current_date WHERE id=5; DELETE FROM \"qzsc:gcount\" WHERE study_sec IS NULL; END");
    return classes;
}

// Runs outside this function are not counted by callgrind (--toggle-collect).
[[gnu::noinline]] void CountOurs(const TClass& aClass, int aTimes)
{
    for (int i = 0; i < aTimes; ++i)
        for (const u16string& text : aClass.Ours)
            ParseOurs(text);
}

[[gnu::noinline]] void CountSqlite(sqlite3* aDb, const TClass& aClass, int aTimes)
{
    for (int i = 0; i < aTimes; ++i)
        for (const std::string& text : aClass.Sqlite)
            PrepareSqlite(aDb, text);
}

// Our statement object on the study tables in a scratch folder: Prepare parses, simplifies and binds.
struct TBoundSide
{
    TqmSqlEngine* Sql = nullptr;
    TqmServerEngine* Engine = nullptr;
    TqmAbstractDatabase* Database = nullptr;

    TBoundSide()
    {
        const std::string folder = bench::ScratchFolder("qmparsebind");
        Engine = bench::StartSqlEngine(Sql);
        auto* session = qmNew<TqmSession>(nullptr);
        session->SetName(u"benchSession");
        session->SetServerEngine(Engine);
        auto* database = qmNew<TqmDatabase>(nullptr);
        database->SetName(u"benchDatabase");
        database->SetSession(session);
        database->SetAliasPath(Utf8ToUtf16(folder));
        study::CreateStudyTables(*database);
        qmFree(database);
        qmFree(session);
        TqmAbstractSession* ours = nullptr;
        bench::Check(Engine->SessionOpen(ours, u"bench", u"", u"bench", 0), "SessionOpen");
        bench::Check(ours->DatabaseOpen(Database, u"Path", Utf8ToUtf16(folder + "/"), nullptr, omReadWrite,
                                        smShared, 0),
                     "DatabaseOpen");
    }
    void Prepare(const u16string& aText) const { bench::PrepareStatement(Database, aText)->Close(); }
};

[[gnu::noinline]] void CountBound(const TBoundSide& aSide, const TClass& aClass, int aTimes)
{
    for (int i = 0; i < aTimes; ++i)
        for (const u16string& text : aClass.Ours)
            aSide.Prepare(text);
}

// The worst-case shapes by size: nested derived tables, parenthesised values, an IN list of integers.
u16string NestedDerived(int aDepth)
{
    return u"SELECT a FROM " + Repeat(u"(SELECT a FROM ", aDepth) + u"t" + Repeat(u") x", aDepth);
}

u16string Parenthesised(int aDepth)
{
    return u"SELECT " + Repeat(u"(", aDepth) + u"a" + Repeat(u")", aDepth) + u" FROM t";
}

u16string InList(int aItems)
{
    u16string list;
    for (int i = 0; i < aItems; ++i)
        list += (i ? u", " : u"") + Utf8ToUtf16(std::to_string(i * 7));
    return u"SELECT a FROM t WHERE a IN (" + list + u")";
}

[[gnu::noinline]] void CountWorst(const u16string& aText, int aTimes)
{
    for (int i = 0; i < aTimes; ++i)
        ParseOurs(aText);
}

} // namespace

int main(int argc, char** argv)
{
    // Arguments: the number of rounds, and optionally one case ("study", "insert" or "worst"); or
    // "profile <case> <times>": our parser alone on one case, for a profiler.
    if (argc > 3 && std::string(argv[1]) == "profile")
    {
        const std::string what = argv[2];
        std::vector<u16string> texts;
        if (what == "insert")
            texts.push_back(InsertScript());
        else
            for (const sqltest::TStatement& statement : sqltest::AllStudyStatements())
                texts.push_back(statement.Text);
        for (int i = std::atoi(argv[3]); i > 0; --i)
            for (const u16string& text : texts)
                ParseOurs(text);
        return 0;
    }
    // "worstcount <shape> <size> <times>": our parser on one worst-case shape (0 nested derived tables,
    // 1 parenthesised values, 2 IN list) of one size, for callgrind (--toggle-collect='*CountWorst*');
    // instructions per element are the count divided by times and size.
    if (argc > 4 && std::string(argv[1]) == "worstcount")
    {
        const int shape = std::atoi(argv[2]), size = std::atoi(argv[3]);
        const u16string text = shape == 0   ? NestedDerived(size)
                               : shape == 1 ? Parenthesised(size)
                                            : InList(size);
        CountWorst(text, 1);
        CALLGRIND_ZERO_STATS;
        CountWorst(text, std::atoi(argv[4]));
        return 0;
    }
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    std::string only = argc > 2 ? argv[2] : "";
    sqlite3* db = OpenSqlite();

    // "countbind <class index> <times>": our Prepare (parse and bind) and SQLite's on one class, for
    // callgrind (valgrind --tool=callgrind --toggle-collect='*Count*').
    if (argc > 3 && std::string(argv[1]) == "countbind")
    {
        const TBoundSide side;
        const std::vector<TClass> classes = Classes();
        const TClass& c = classes.at(size_t(std::atoi(argv[2])));
        CountBound(side, c, 1);
        CountSqlite(db, c, 1);
        CALLGRIND_ZERO_STATS;
        CountBound(side, c, std::atoi(argv[3]));
        CALLGRIND_DUMP_STATS_AT("ours");
        CountSqlite(db, c, std::atoi(argv[3]));
        CALLGRIND_DUMP_STATS_AT("sqlite");
        std::printf("%s: %zu statements\n", c.Name, c.Ours.size());
        sqlite3_close(db);
        return 0;
    }

    if (only == "bind")
    {
        const TBoundSide side;
        std::printf("parse and bind (our Prepare) against sqlite3_prepare_v2, microseconds per statement "
                    "(min / median / max), ratio ours/sqlite, target 1.5\n");
        for (const TClass& c : Classes())
        {
            const double n = double(c.Ours.size());
            std::vector<double> ours, theirs, ratios;
            for (int round = 0; round < rounds; ++round)
            {
                double o = 0, s = 0;
                auto runOurs = [&] { o = SecondsPerCall([&] { CountBound(side, c, 1); }) / n * 1e6; };
                auto runSqlite = [&] { s = SecondsPerCall([&] { CountSqlite(db, c, 1); }) / n * 1e6; };
                if (round % 2)
                    runOurs(), runSqlite();
                else
                    runSqlite(), runOurs();
                ours.push_back(o);
                theirs.push_back(s);
                ratios.push_back(o / s);
            }
            TStats o = Stats(ours), s = Stats(theirs), r = Stats(ratios);
            std::printf(
                "%-22s %4zu  ours %6.2f / %6.2f / %6.2f   sqlite %6.2f / %6.2f / %6.2f   ratio %.2f / %.2f / "
                "%.2f  %s\n",
                c.Name, c.Ours.size(), o.Min, o.Median, o.Max, s.Min, s.Median, s.Max, r.Min, r.Median, r.Max,
                r.Median <= 1.5 ? "met" : "missed");
        }
        sqlite3_close(db);
        return 0;
    }

    // "count <class index> <times>": both sides on one class once warm, for callgrind's instruction
    // counts (valgrind --tool=callgrind --toggle-collect='*Count*').
    if (argc > 3 && std::string(argv[1]) == "count")
    {
        const std::vector<TClass> classes = Classes();
        const TClass& c = classes.at(size_t(std::atoi(argv[2])));
        CountOurs(c, 1);
        CountSqlite(db, c, 1);
        CALLGRIND_ZERO_STATS;
        CountOurs(c, std::atoi(argv[3]));
        CALLGRIND_DUMP_STATS_AT("ours");
        CountSqlite(db, c, std::atoi(argv[3]));
        CALLGRIND_DUMP_STATS_AT("sqlite");
        std::printf("%s: %zu statements\n", c.Name, c.Ours.size());
        sqlite3_close(db);
        return 0;
    }

    if (only.empty() || only == "classes")
    {
        // Per class: microseconds per statement, rounds interleaved with the order alternating.
        std::printf(
            "statement classes, microseconds per statement (min / median / max), ratio ours/sqlite\n");
        for (const TClass& c : Classes())
        {
            for (const std::string& text : c.Sqlite)
                if (PrepareSqlite(db, text) != 1) std::abort();
            const double n = double(c.Ours.size());
            std::vector<double> ours, theirs, ratios;
            for (int round = 0; round < rounds; ++round)
            {
                double o = 0, s = 0;
                auto runOurs = [&] { o = SecondsPerCall([&] { CountOurs(c, 1); }) / n * 1e6; };
                auto runSqlite = [&] { s = SecondsPerCall([&] { CountSqlite(db, c, 1); }) / n * 1e6; };
                if (round % 2)
                    runOurs(), runSqlite();
                else
                    runSqlite(), runOurs();
                ours.push_back(o);
                theirs.push_back(s);
                ratios.push_back(o / s);
            }
            TStats o = Stats(ours), s = Stats(theirs), r = Stats(ratios);
            std::printf(
                "%-22s %4zu  ours %6.2f / %6.2f / %6.2f   sqlite %6.2f / %6.2f / %6.2f   ratio %.2f / %.2f / "
                "%.2f  %s\n",
                c.Name, c.Ours.size(), o.Min, o.Median, o.Max, s.Min, s.Median, s.Max, r.Min, r.Median, r.Max,
                r.Median <= 1 ? "met" : "missed");
        }
        if (only == "classes") return 0;
        std::printf("\n");
    }

    TCase study("study statements");
    for (const sqltest::TStatement& statement : sqltest::AllStudyStatements())
    {
        study.Ours.push_back(statement.Text);
        study.Sqlite.push_back(ForSqlite(statement.Text));
    }
    study.Statements = int(study.Ours.size());

    TCase insert("10,000-row INSERT");
    const u16string script = InsertScript();
    insert.Ours.push_back(script);
    insert.Sqlite.push_back(Utf16ToUtf8(script));
    insert.Statements = 10000;

    std::vector<TCase*> cases;
    if (only.empty() || only == "study") cases.push_back(&study);
    if (only.empty() || only == "insert") cases.push_back(&insert);
    for (TCase* c : cases)
    {
        int prepared = 0;
        for (const std::string& text : c->Sqlite)
            prepared += PrepareSqlite(db, text);
        if (prepared != c->Statements) std::abort();
        auto start = Clock::now();
        for (const u16string& text : c->Ours)
            ParseOurs(text);
        double once = std::chrono::duration<double>(Clock::now() - start).count();
        c->Repeats = std::max(1, int(0.05 / once));
    }
    auto ours = [](TCase* c)
    {
        return [c]
        {
            for (const u16string& text : c->Ours)
                ParseOurs(text);
        };
    };
    auto theirs = [db](TCase* c)
    {
        return [c, db]
        {
            for (const std::string& text : c->Sqlite)
                PrepareSqlite(db, text);
        };
    };
    for (int round = 0; round < rounds; ++round)
        for (TCase* c : cases)
        {
            // Alternate which side goes first, so neither always finds the caches warm.
            if (round % 2)
            {
                c->OursRate.push_back(Rate(*c, ours(c)));
                c->SqliteRate.push_back(Rate(*c, theirs(c)));
            }
            else
            {
                c->SqliteRate.push_back(Rate(*c, theirs(c)));
                c->OursRate.push_back(Rate(*c, ours(c)));
            }
        }

    if (!cases.empty())
        std::printf("%d rounds, thousand statements per second (min / median / max)\n", rounds);
    for (TCase* c : cases)
    {
        TStats o = Stats(c->OursRate), s = Stats(c->SqliteRate);
        std::vector<double> ratios;
        for (size_t i = 0; i < c->OursRate.size(); ++i)
            ratios.push_back(c->OursRate[i] / c->SqliteRate[i]);
        TStats r = Stats(ratios);
        std::printf("%-18s %6d statements  parser %7.1f / %7.1f / %7.1f   sqlite3_prepare_v2 %7.1f / %7.1f / "
                    "%7.1f   ratio of medians %.2f, per round %.2f / %.2f / %.2f\n",
                    c->Name, c->Statements, o.Min / 1e3, o.Median / 1e3, o.Max / 1e3, s.Min / 1e3,
                    s.Median / 1e3, s.Max / 1e3, o.Median / s.Median, r.Min, r.Median, r.Max);
    }

    if (only.empty() || only == "worst")
    {
        std::printf("\nworst cases, microseconds per statement (growth over the previous size)\n");
        // Time per parse by nesting depth, with the memo and without it (only up to aOffUpTo levels).
        auto byDepth = [](const char* aName, std::initializer_list<int> aDepths, int aOffUpTo,
                          const std::function<u16string(int)>& aText)
        {
            std::printf("%s: depth, memo on, memo off\n", aName);
            double lastOn = 0, lastOff = 0;
            for (int depth : aDepths)
            {
                const u16string text = aText(depth);
                double on = SecondsPerCall([&] { ParseOurs(text, true); }) * 1e6;
                double off = depth <= aOffUpTo ? SecondsPerCall([&] { ParseOurs(text, false); }) * 1e6 : 0;
                std::printf("  %3d  %10.1f (x%.2f)", depth, on, lastOn ? on / lastOn : 0.0);
                if (off)
                    std::printf("  %12.1f (x%.2f)\n", off, lastOff ? off / lastOff : 0.0);
                else
                    std::printf("  (too slow to run)\n");
                lastOn = on;
                lastOff = off;
            }
        };
        byDepth("nested derived tables", {1, 2, 4, 6, 8, 10, 12, 16, 20, 25}, 12, NestedDerived);
        byDepth("parenthesised values", {1, 2, 4, 6, 8, 10, 12, 16, 20, 29}, 29, Parenthesised);
        std::printf("IN lists: items, parser, sqlite3_prepare_v2, ratio\n");
        double lastOurs = 0, lastTheirs = 0;
        for (int items : {1000, 2000, 5000, 10000})
        {
            const u16string text = InList(items);
            const std::string sqliteText = Utf16ToUtf8(text);
            double o = SecondsPerCall([&] { ParseOurs(text); }) * 1e6;
            double s = SecondsPerCall([&] { PrepareSqlite(db, sqliteText); }) * 1e6;
            std::printf("  %6d  %10.1f (x%.2f)  %10.1f (x%.2f)  %.2f\n", items, o,
                        lastOurs ? o / lastOurs : 0.0, s, lastTheirs ? s / lastTheirs : 0.0, s / o);
            lastOurs = o;
            lastTheirs = s;
        }
    }
    sqlite3_close(db);
    return 0;
}
