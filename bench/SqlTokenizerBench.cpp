// The SQL tokenizer against SQLite's sqlite3_complete on the same texts: a large script and a mix of
// short statements, in characters per second. Ours builds a token list (records, pages, keyword
// kinds); sqlite3_complete only classifies the text to find the end of a statement, so the target
// is at least half its rate. Rounds interleave the two; min, median and max are printed per case,
// then the ratio of the medians.

#include "sql/qmSQLTok.h"

#include "platform/WideStrings.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace
{

using namespace qm;
using Clock = std::chrono::steady_clock;

// Statements of the kinds a database script holds: table definitions, inserts with strings and
// numbers, queries with joins and grouping, updates, comments; CR LF line ends.
std::u16string Statement(std::mt19937& aRandom, int aIndex)
{
    auto pick = [&](std::initializer_list<const char16_t*> aChoices)
    { return std::u16string(*(aChoices.begin() + aRandom() % aChoices.size())); };
    auto number = [&] { return Utf8ToUtf16(std::to_string(aRandom() % 100000)); };
    std::u16string table = pick({u"qzsc", u"qzrecord", u"gcount", u"Customers", u"order_lines"});
    switch (aIndex % 6)
    {
    case 0:
        return u"CREATE TABLE " + table + number() +
               u" (\r\n  id INTEGER NOT NULL,\r\n  name VARCHAR(40),\r\n  price DECIMAL(12, 2) DEFAULT 0,\r\n"
               u"  created TIMESTAMP,\r\n  PRIMARY KEY (id)\r\n);\r\n";
    case 1:
        return u"INSERT INTO " + table + u" (id, name, price, created) VALUES (" + number() + u", 'item " +
               number() + u" \u554F\u984C', " + number() + u".25, TIMESTAMP '2024-05-01 10:00:00');\r\n";
    case 2:
        return u"SELECT c.id, c.name, SUM(o.price * o.quantity) AS total\r\nFROM Customers c\r\n"
               u"  INNER JOIN order_lines o ON o.customer_id = c.id\r\nWHERE o.created >= DATE '2024-01-01' "
               u"AND c.name LIKE 'A%'\r\nGROUP BY c.id, c.name\r\nHAVING SUM(o.price) > " +
               number() + u"\r\nORDER BY total DESC;\r\n";
    case 3:
        return u"-- mark the answer\r\nUPDATE " + table +
               u" SET hantei = 1, kaitoubi = CURRENT_DATE WHERE id = " + number() + u";\r\n";
    case 4:
        return u"/* statistics per day */\r\nSELECT kaitoubi, COUNT(*) AS n, AVG(seikai) FROM qzrecord "
               u"GROUP BY kaitoubi ORDER BY kaitoubi;\r\n";
    default:
        return u"DELETE FROM " + table + u" WHERE created < TIMESTAMP '2020-01-01 00:00:00' OR id IN (" +
               number() + u", " + number() + u", " + number() + u");\r\n";
    }
}

// Short statements as the study program sends them.
std::vector<std::u16string> ShortStatements()
{
    return {
        u"update QZSC set hantei=:nowhantei where id=:nowid",
        u"update QZSC set kaitoubi=:nowdate where id=:nowid",
        u"SELECT * FROM qzsc WHERE id = 1234",
        u"select count(*) from qzsc where hantei = 0",
        u"SELECT id, mondai, sentakushi1, sentakushi2, sentakushi3, sentakushi4, seikai FROM qzsc "
        u"WHERE chubunrui = '\u60C5\u5831\u30BB\u30AD\u30E5\u30EA\u30C6\u30A3' AND mark = 1 ORDER BY id",
        u"INSERT INTO \"qzsc:qzrecord\" (qid, kaitoubi, seikai) VALUES (17, DATE '2024-05-01', TRUE)",
        u"SELECT kaitoubi, COUNT(*) AS n, SUM(CASE WHEN seikai THEN 1 ELSE 0 END) AS ok FROM "
        u"\"qzsc:qzrecord\" "
        u"GROUP BY kaitoubi",
        u"DELETE FROM gcount WHERE id < 10",
    };
}

struct TText
{
    std::u16string Wide;
    std::string Utf8;
};

int64_t OursOnce(const std::vector<TText>& aTexts)
{
    int64_t tokens = 0;
    for (const TText& text : aTexts)
    {
        TqmSQLTokenizer tokenizer;
        std::unique_ptr<TTokenList> list;
        if (!tokenizer.Tokenize(text.Wide.data(), int32_t(text.Wide.size()), false, false, list))
            std::abort();
        tokens += list->TokenCount();
    }
    return tokens;
}

int64_t SqliteOnce(const std::vector<TText>& aTexts)
{
    int64_t complete = 0;
    for (const TText& text : aTexts)
        complete += sqlite3_complete(text.Utf8.c_str());
    return complete;
}

struct TCase
{
    explicit TCase(const char* aName) : Name(aName) {}
    const char* Name;
    std::vector<TText> Texts;
    int64_t Chars = 0;
    int Repeats = 1;
    std::vector<double> Ours, Sqlite; // characters per second, one per round
};

template <class F> double CharsPerSecond(TCase& aCase, F aOnce, int64_t& aSink)
{
    auto start = Clock::now();
    for (int i = 0; i < aCase.Repeats; ++i)
        aSink += aOnce(aCase.Texts);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return double(aCase.Chars) * aCase.Repeats / seconds;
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

} // namespace

int main(int argc, char** argv)
{
    // Arguments: the number of rounds, and optionally one case ("script" or "short") for profiling.
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    std::string only = argc > 2 ? argv[2] : "";
    std::mt19937 random(2024);

    TCase script("large script");
    std::u16string big;
    for (int i = 0; big.size() < (only == "short" ? 0u : 2'000'000u); ++i)
        big += Statement(random, i);
    script.Texts.push_back({big, Utf16ToUtf8(big)});

    TCase mix("short statements");
    std::vector<std::u16string> shorts = ShortStatements();
    for (int i = 0; i < 4000; ++i)
    {
        const std::u16string& s = shorts[random() % shorts.size()];
        mix.Texts.push_back({s, Utf16ToUtf8(s)});
    }

    std::vector<TCase*> cases;
    if (only != "short") cases.push_back(&script);
    if (only != "script") cases.push_back(&mix);
    int64_t sink = 0;
    for (TCase* c : cases)
    {
        for (const TText& t : c->Texts)
            c->Chars += int64_t(t.Wide.size());
        // About 20 ms per measurement.
        auto start = Clock::now();
        sink += OursOnce(c->Texts);
        double once = std::chrono::duration<double>(Clock::now() - start).count();
        c->Repeats = std::max(1, int(0.02 / once));
    }
    for (int round = 0; round < rounds; ++round)
        for (TCase* c : cases)
        {
            // Alternate which side goes first, so neither always finds the caches warm.
            if (round % 2)
            {
                c->Ours.push_back(CharsPerSecond(*c, OursOnce, sink));
                c->Sqlite.push_back(CharsPerSecond(*c, SqliteOnce, sink));
            }
            else
            {
                c->Sqlite.push_back(CharsPerSecond(*c, SqliteOnce, sink));
                c->Ours.push_back(CharsPerSecond(*c, OursOnce, sink));
            }
        }

    std::printf("%d rounds, million characters per second (min / median / max)\n", rounds);
    for (TCase* c : cases)
    {
        TStats ours = Stats(c->Ours), sqlite = Stats(c->Sqlite);
        // The two halves of a round share the machine's load, so their ratio is the steadier figure.
        std::vector<double> ratios;
        for (size_t i = 0; i < c->Ours.size(); ++i)
            ratios.push_back(c->Ours[i] / c->Sqlite[i]);
        TStats ratio = Stats(ratios);
        std::printf(
            "%-17s %8lld chars  tokenizer %6.0f / %6.0f / %6.0f   sqlite3_complete %6.0f / %6.0f / %6.0f"
            "   ratio of medians %.2f, per round %.2f / %.2f / %.2f\n",
            c->Name, static_cast<long long>(c->Chars), ours.Min / 1e6, ours.Median / 1e6, ours.Max / 1e6,
            sqlite.Min / 1e6, sqlite.Median / 1e6, sqlite.Max / 1e6, ours.Median / sqlite.Median, ratio.Min,
            ratio.Median, ratio.Max);
    }
    std::printf("(checksum %lld)\n", static_cast<long long>(sink));
    return 0;
}
