// Three sessions on one folder, each with one statement that is prepared again for every step, driven
// from one thread in a seeded random interleaving: explicit transactions (plain, SERIALIZABLE, SNAPSHOT)
// that commit, roll back or end with a refused statement, and autocommit INSERT, UPDATE, DELETE and
// SELECT over two tables with a primary key, unique, plain and case-insensitive indexes. A model gives
// what each session must see (the committed rows, its own changes, or a snapshot's frozen rows) and
// which steps must be refused: a table another session's open transaction reads or writes is refused
// at once when nothing sets a deadline, a snapshot transaction cannot write, and a key violation ends
// the transaction. A fourth session outside any transaction reads the committed rows after every step,
// through scans and through lookups on each index, and everything committed survives a restart. Table
// cases keep the faults found this way, reduced.

#include "SqlScriptTestSupport.h"

#include "storage/StorageTestSupport.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qm::sqltest
{
namespace
{

constexpr uint32_t cKeyViolation = 9729;
constexpr uint32_t cLockTimeOut = 10249;
constexpr uint32_t cReadOnly = 10763;

// p (id, u unique, k plain, s case-insensitive) and q (id, k plain, s unique case-insensitive).
struct TRow
{
    int32_t U = 0;
    int32_t K = 0;
    std::u16string S;
};
using TTable = std::map<int32_t, TRow>;
constexpr int cP = 0, cQ = 1;
using TTables = std::array<TTable, 2>;

const char16_t* const cTableNames[] = {u"p", u"q"};
const char16_t* const cTexts[] = {u"ab", u"AB", u"Ab", u"cd", u"CD", u"ef"};

std::u16string Folded(const std::u16string& aText)
{
    std::u16string folded = aText;
    for (char16_t& c : folded)
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    return folded;
}

// The rows of a scan as the observer's query answers them.
std::u16string ScanText(const TTable& aTable, int aTable2)
{
    std::u16string text;
    for (const auto& [id, row] : aTable)
    {
        if (!text.empty()) text += u";";
        text += Number(id) + u",";
        if (aTable2 == cP) text += Number(row.U) + u",";
        text += Number(row.K) + u"," + row.S;
    }
    return text;
}

// Whether the keys of a table are unique where its indexes say so.
bool KeysUnique(const TTable& aTable, int aWhich)
{
    std::set<std::u16string> seen;
    for (const auto& [id, row] : aTable)
    {
        const std::u16string key = aWhich == cP ? Number(row.U) : Folded(row.S);
        if (!seen.insert(key).second) return false;
    }
    return true;
}

enum class TMode
{
    None,
    Plain,
    Snapshot
};
enum class TLock
{
    None,
    Shared,
    Exclusive
};

// What one session holds in the model.
struct TSession
{
    TMode Mode = TMode::None;
    std::array<TLock, 2> Locks{TLock::None, TLock::None};
    // A plain transaction's rows of the tables it changed.
    std::array<std::optional<TTable>, 2> Own;
    // Whether its statements changed rows of the table (its files then change at the commit).
    std::array<bool, 2> Changed{false, false};
    // A snapshot's rows of each table, fixed when it first reads the table.
    std::array<std::optional<TTable>, 2> Frozen;
};

// A statement's text with what it does to the model's rows of one table; Apply answers the rows
// affected, or nothing when it changes no table.
struct TStep
{
    std::u16string Sql;
    int Table = -1;
    bool Writes = false;
    // A table the write reads too, or -1.
    int Source = -1;
    // For writes: changes aRows (with aSource's rows when it reads one), answers the rows affected or
    // -1 for a repeated primary key.
    std::function<int32_t(TTable& aRows, const TTable& aSource)> Apply = nullptr;
    // For reads: the answer from the rows seen.
    std::function<std::u16string(const TTable&)> Answer = nullptr;
};

class SessionModelTest : public ScriptFixture
{
  protected:
    static constexpr int cSessions = 3;
    static constexpr int cSameSession = cSessions + 1;

    void SetUp() override
    {
        ScriptFixture::SetUp();
        for (const char16_t* text :
             {u"CREATE TABLE p (id INT PRIMARY KEY, u INT, k INT, s VARCHAR(8))",
              u"CREATE UNIQUE INDEX p_u ON p (u)", u"CREATE INDEX p_k ON p (k)",
              u"CREATE INDEX p_s ON p (s IGNORE CASE)",
              u"CREATE TABLE q (id INT PRIMARY KEY, k INT, s VARCHAR(8))", u"CREATE INDEX q_k ON q (k)",
              u"CREATE UNIQUE INDEX q_s ON q (s IGNORE CASE)"})
        {
            const TScriptResult result = Script(text);
            ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(result.Message);
        }
        OpenSessions();
    }
    void TearDown() override
    {
        CloseSessions();
        ScriptFixture::TearDown();
    }

    // Sessions 0 to cSessions, the last the observer, and statement cSameSession on a second database
    // of session 0, with a transaction context of its own.
    void OpenSessions()
    {
        for (int i = 0; i <= cSessions + 1; ++i)
        {
            TqmServerSession* session = i <= cSessions ? OpenSession(u"s" + Number(i)) : fSessions[0];
            if (i <= cSessions) fSessions[size_t(i)] = session;
            TqmAbstractStatement* statement = nullptr;
            ASSERT_EQ(OpenDatabase(session, u"/dm/")->StatementAlloc(statement, 0), 0u);
            fStatementOf[size_t(i)] = static_cast<TqmSqlStatement*>(statement);
        }
    }
    void CloseSessions()
    {
        for (TqmSqlStatement*& statement : fStatementOf)
            if (TqmSqlStatement* closing = std::exchange(statement, nullptr)) closing->Close();
        for (TqmServerSession*& session : fSessions)
            if (session)
            {
                EXPECT_EQ(std::exchange(session, nullptr)->Close(), 0u);
            }
    }
    // Session aSession closed, with its open transaction, and opened again; session 0's second
    // database goes and comes back with it.
    void ReopenSession(int aSession)
    {
        const size_t i = size_t(aSession);
        for (size_t s : {i, size_t(cSameSession)})
            if (s == i || i == 0) std::exchange(fStatementOf[s], nullptr)->Close();
        ASSERT_EQ(std::exchange(fSessions[i], nullptr)->Close(), 0u);
        fSessions[i] = OpenSession(u"s" + Number(aSession));
        for (size_t s : {i, size_t(cSameSession)})
            if (s == i || i == 0)
            {
                TqmAbstractStatement* statement = nullptr;
                ASSERT_EQ(OpenDatabase(fSessions[i], u"/dm/")->StatementAlloc(statement, 0), 0u);
                fStatementOf[s] = static_cast<TqmSqlStatement*>(statement);
            }
    }
    // Every session closed, the engines freed and started again on the same files.
    void Restart()
    {
        CloseSessions();
        fStatements.clear();
        ReleaseDatabaseProxy(fProxy);
        qmFreeAndNil(fEngine);
        qmFreeAndNil(fSql);
        fSql = qmNew<TqmSqlEngine>(nullptr);
        fEngine = NewEngine();
        fEngine->SetSqlEngine(fSql);
        fSession = OpenSession();
        fDatabase = OpenDatabase(fSession, u"/dm/");
        fProxy = AcquireDatabaseProxy(fDatabase, 1041, dmDisabled);
        OpenSessions();
    }

    // Runs aText as session aSession's next statement (session cSessions is the observer).
    TScriptResult On(int aSession, const std::u16string& aText, int32_t* aRowsAffected = nullptr)
    {
        TqmSqlStatement* statement = fStatementOf[size_t(aSession)];
        if (uint32_t code = statement->Prepare(stQuery, aText, nullptr))
            return {code, Plain(test::LastMessage()), u"", ""};
        TScriptResult result = RunOn(statement);
        if (aRowsAffected && result.Code == 0 && result.Reply.size() >= 12)
            std::memcpy(aRowsAffected, result.Reply.data() + 4, 4);
        return result;
    }

    std::array<TqmServerSession*, cSessions + 1> fSessions{};
    std::array<TqmSqlStatement*, cSessions + 2> fStatementOf{};
};

// The model of the sessions and the committed rows, and the random steps.
class TModel
{
  public:
    TTables Committed;
    std::array<TSession, 3> Sessions;

    // The rows session aSession sees of aTable, fixing a snapshot's rows at its first read.
    const TTable& Seen(int aSession, int aTable)
    {
        TSession& session = Sessions[size_t(aSession)];
        if (session.Mode == TMode::Snapshot)
        {
            if (!session.Frozen[size_t(aTable)]) session.Frozen[size_t(aTable)] = Committed[size_t(aTable)];
            return *session.Frozen[size_t(aTable)];
        }
        if (session.Own[size_t(aTable)]) return *session.Own[size_t(aTable)];
        return Committed[size_t(aTable)];
    }
    // Whether another session's plain transaction holds a lock on aTable that keeps aSession from
    // taking aWanted.
    bool Conflicts(int aSession, int aTable, TLock aWanted) const
    {
        for (int other = 0; other < int(Sessions.size()); ++other)
        {
            if (other == aSession) continue;
            const TLock held = Sessions[size_t(other)].Locks[size_t(aTable)];
            if (held == TLock::Exclusive || (held == TLock::Shared && aWanted == TLock::Exclusive))
                return true;
        }
        return false;
    }
    void End(int aSession) { Sessions[size_t(aSession)] = TSession(); }
    // A plain transaction's changes become the committed rows. A snapshot that has fixed one of the
    // tables a commit changes has the other changed tables fixed before the commit too.
    void Commit(int aSession)
    {
        TSession& session = Sessions[size_t(aSession)];
        std::vector<int> changed;
        for (int t = 0; t < 2; ++t)
            if (session.Changed[size_t(t)]) changed.push_back(t);
        Publish(changed, aSession);
        for (int t : changed)
            Committed[size_t(t)] = *session.Own[size_t(t)];
        End(aSession);
    }
    void Publish(const std::vector<int>& aChanged, int aWriter)
    {
        if (aChanged.size() < 2) return;
        for (int s = 0; s < int(Sessions.size()); ++s)
        {
            if (s == aWriter || Sessions[size_t(s)].Mode != TMode::Snapshot) continue;
            TSession& snapshot = Sessions[size_t(s)];
            const bool linked = std::any_of(aChanged.begin(), aChanged.end(),
                                            [&](int t) { return snapshot.Frozen[size_t(t)].has_value(); });
            if (!linked) continue;
            for (int t : aChanged)
                if (!snapshot.Frozen[size_t(t)]) snapshot.Frozen[size_t(t)] = Committed[size_t(t)];
        }
    }
};

std::u16string Quoted(const std::u16string& aText)
{
    return u"'" + aText + u"'";
}

std::u16string Ids(const TTable& aTable, const std::function<bool(int32_t, const TRow&)>& aHolds)
{
    std::u16string text;
    for (const auto& [id, row] : aTable)
        if (aHolds(id, row)) text += (text.empty() ? u"" : u";") + Number(id);
    return text;
}

// "=" compares texts with their case, also where the column's index ignores case.
bool SameText(const std::u16string& aLeft, const std::u16string& aRight)
{
    return aLeft == aRight;
}

// A random read or write of one table.
TStep RandomStep(std::mt19937& aRandom)
{
    const int32_t id = int32_t(aRandom() % 12), u = int32_t(aRandom() % 16), k = int32_t(aRandom() % 4);
    const std::u16string s = cTexts[aRandom() % std::size(cTexts)];
    switch (aRandom() % 17)
    {
    case 0:
    case 1:
        return {u"INSERT INTO p (id, u, k, s) VALUES (" + Number(id) + u", " + Number(u) + u", " + Number(k) +
                    u", " + Quoted(s) + u")",
                cP, true, -1,
                [=](TTable& aRows, const TTable&)
                {
                    if (aRows.count(id)) return -1;
                    aRows[id] = {u, k, s};
                    return 1;
                }};
    case 2:
        return {u"INSERT INTO q (id, k, s) VALUES (" + Number(id) + u", " + Number(k) + u", " + Quoted(s) +
                    u")",
                cQ, true, -1,
                [=](TTable& aRows, const TTable&)
                {
                    if (aRows.count(id)) return -1;
                    aRows[id] = {0, k, s};
                    return 1;
                }};
    case 3:
        return {u"UPDATE p SET k = k + 1 WHERE k = " + Number(k), cP, true, -1,
                [=](TTable& aRows, const TTable&)
                {
                    int32_t count = 0;
                    for (auto& [key, row] : aRows)
                        if (row.K == k) ++row.K, ++count;
                    return count;
                }};
    case 4:
        return {u"UPDATE p SET u = " + Number(u) + u" WHERE id = " + Number(id), cP, true, -1,
                [=](TTable& aRows, const TTable&)
                {
                    auto it = aRows.find(id);
                    if (it == aRows.end()) return 0;
                    it->second.U = u;
                    return 1;
                }};
    case 5:
        return {u"UPDATE p SET s = " + Quoted(s) + u" WHERE id BETWEEN " + Number(id) + u" AND " +
                    Number(id + 3),
                cP, true, -1,
                [=](TTable& aRows, const TTable&)
                {
                    int32_t count = 0;
                    for (auto& [key, row] : aRows)
                        if (key >= id && key <= id + 3) row.S = s, ++count;
                    return count;
                }};
    case 6:
        return {u"UPDATE q SET s = " + Quoted(s) + u", k = " + Number(k) + u" WHERE id = " + Number(id), cQ,
                true, -1,
                [=](TTable& aRows, const TTable&)
                {
                    auto it = aRows.find(id);
                    if (it == aRows.end()) return 0;
                    it->second.S = s;
                    it->second.K = k;
                    return 1;
                }};
    case 7:
        return {u"UPDATE p SET id = id + 12 WHERE id = " + Number(id), cP, true, -1,
                [=](TTable& aRows, const TTable&)
                {
                    auto it = aRows.find(id);
                    if (it == aRows.end()) return 0;
                    if (aRows.count(id + 12)) return -1;
                    aRows[id + 12] = it->second;
                    aRows.erase(id);
                    return 1;
                }};
    case 8:
        return {u"DELETE FROM p WHERE u = " + Number(u) + u" OR id = " + Number(id), cP, true, -1,
                [=](TTable& aRows, const TTable&)
                {
                    return int32_t(std::erase_if(aRows, [&](const auto& aEntry)
                                                 { return aEntry.second.U == u || aEntry.first == id; }));
                }};
    case 9:
        return {u"DELETE FROM q WHERE k = " + Number(k), cQ, true, -1, [=](TTable& aRows, const TTable&) {
                    return int32_t(
                        std::erase_if(aRows, [&](const auto& aEntry) { return aEntry.second.K == k; }));
                }};
    case 10:
        return {u"SELECT id, u, k, s FROM p ORDER BY id", cP, false, -1, {}, [](const TTable& aRows) {
                    return ScanText(aRows, cP);
                }};
    case 11:
        return {u"SELECT id, k, s FROM q ORDER BY id", cQ, false, -1, {}, [](const TTable& aRows) {
                    return ScanText(aRows, cQ);
                }};
    case 12:
        return {u"SELECT id FROM p WHERE u = " + Number(u), cP, false, -1, {}, [=](const TTable& aRows) {
                    return Ids(aRows, [&](int32_t, const TRow& aRow) { return aRow.U == u; });
                }};
    case 13:
        return {u"SELECT id FROM p WHERE k = " + Number(k) + u" ORDER BY id",
                cP,
                false,
                -1,
                {},
                [=](const TTable& aRows)
                { return Ids(aRows, [&](int32_t, const TRow& aRow) { return aRow.K == k; }); }};
    case 14:
        return {u"SELECT id FROM p WHERE s = " + Quoted(s) + u" ORDER BY id",
                cP,
                false,
                -1,
                {},
                [=](const TTable& aRows)
                { return Ids(aRows, [&](int32_t, const TRow& aRow) { return SameText(aRow.S, s); }); }};
    case 16:
        // Reads p and writes q in one statement.
        return {u"INSERT INTO q (id, k, s) SELECT id + 12, k, s FROM p WHERE id = " + Number(id), cQ, true,
                cP,
                [=](TTable& aRows, const TTable& aSource)
                {
                    auto it = aSource.find(id);
                    if (it == aSource.end()) return 0;
                    if (aRows.count(id + 12)) return -1;
                    aRows[id + 12] = {0, it->second.K, it->second.S};
                    return 1;
                }};
    default:
        return {u"SELECT id FROM q WHERE s = " + Quoted(s), cQ, false, -1, {}, [=](const TTable& aRows) {
                    return Ids(aRows, [&](int32_t, const TRow& aRow) { return SameText(aRow.S, s); });
                }};
    }
}

TEST_F(SessionModelTest, RandomInterleavingsMatchTheModel)
{
    const uint32_t seed = test::TestSeed(2026);
    std::mt19937 random(seed);
    const int rounds = 3 * test::ScaledRounds();
    constexpr int cSteps = 100;
    TModel model;
    std::vector<std::string> trace;
    // What the steps met, so that a change of the generator that loses a kind of step shows.
    std::map<uint32_t, int> codes;
    int notCommitted = 0;
    for (int round = 0; round < rounds; ++round)
    {
        for (int step = 0; step < cSteps; ++step)
        {
            const int who = int(random() % cSessions);
            TSession& session = model.Sessions[size_t(who)];
            const uint32_t pick = random() % 100;
            std::u16string text;
            uint32_t wantCode = 0;
            std::optional<std::u16string> wantRows;
            std::optional<int32_t> wantAffected;
            const std::u16string* wantMessage = nullptr;
            static const std::u16string cNoExplicit = u"No explicit transaction is currently in progress";
            static const std::u16string cNested = u"Explicit transaction already in progress";
            if (pick >= 98)
            {
                // Closing the session rolls its transaction back and frees its locks.
                model.End(who);
                ReopenSession(who);
                trace.push_back(std::to_string(who) + ": closed and opened again");
                continue;
            }
            if (session.Mode == TMode::None && pick < 18)
            {
                const uint32_t kind = random() % 3;
                text = kind == 0   ? u"START TRANSACTION"
                       : kind == 1 ? u"START TRANSACTION SERIALIZABLE"
                                   : u"START TRANSACTION SNAPSHOT";
                session.Mode = kind == 2 ? TMode::Snapshot : TMode::Plain;
            }
            else if (session.Mode == TMode::None && pick < 20)
            {
                text = random() % 2 ? u"COMMIT" : u"ROLLBACK";
                wantCode = ~0u;
                wantMessage = &cNoExplicit;
            }
            else if (session.Mode != TMode::None && pick < 8)
            {
                text = u"COMMIT";
                if (session.Mode == TMode::Plain)
                    model.Commit(who);
                else
                    model.End(who);
            }
            else if (session.Mode != TMode::None && pick < 13)
            {
                text = u"ROLLBACK";
                model.End(who);
            }
            else if (session.Mode != TMode::None && pick < 14)
            {
                // A refused statement ends the transaction it ran in.
                text = u"START TRANSACTION";
                wantCode = ~0u;
                wantMessage = &cNested;
                model.End(who);
            }
            else
            {
                // About half of them read.
                const bool write = random() % 2 == 0;
                TStep change;
                do
                    change = RandomStep(random);
                while (change.Writes != write);
                text = change.Sql;
                const size_t t = size_t(change.Table);
                if (!change.Writes)
                {
                    if (session.Mode == TMode::Plain && session.Locks[t] == TLock::None &&
                        model.Conflicts(who, change.Table, TLock::Shared))
                    {
                        wantCode = cLockTimeOut;
                        model.End(who);
                    }
                    else
                    {
                        if (session.Mode == TMode::Plain && session.Locks[t] == TLock::None)
                            session.Locks[t] = TLock::Shared;
                        wantRows = change.Answer(model.Seen(who, change.Table));
                        if (*wantRows != change.Answer(model.Committed[t])) ++notCommitted;
                    }
                }
                else if (session.Mode == TMode::Snapshot)
                {
                    wantCode = cReadOnly;
                    model.End(who);
                }
                else if ((session.Locks[t] != TLock::Exclusive &&
                          model.Conflicts(who, change.Table, TLock::Exclusive)) ||
                         (change.Source >= 0 && session.Mode == TMode::Plain &&
                          session.Locks[size_t(change.Source)] == TLock::None &&
                          model.Conflicts(who, change.Source, TLock::Shared)))
                {
                    wantCode = cLockTimeOut;
                    model.End(who);
                }
                else
                {
                    // Outside a transaction the source query reads the committed rows before the
                    // statement's own transaction starts, as a SELECT does.
                    TTable rows = model.Seen(who, change.Table);
                    const int32_t affected = change.Apply(
                        rows, model.Seen(who, change.Source >= 0 ? change.Source : change.Table));
                    if (change.Source >= 0 && session.Mode == TMode::Plain &&
                        session.Locks[size_t(change.Source)] == TLock::None)
                        session.Locks[size_t(change.Source)] = TLock::Shared;
                    if (affected < 0 || !KeysUnique(rows, change.Table))
                    {
                        wantCode = cKeyViolation;
                        model.End(who);
                    }
                    else if (session.Mode == TMode::None)
                    {
                        wantAffected = affected;
                        model.Committed[t] = std::move(rows);
                    }
                    else
                    {
                        wantAffected = affected;
                        session.Locks[t] = TLock::Exclusive;
                        session.Own[t] = std::move(rows);
                        if (affected > 0) session.Changed[t] = true;
                    }
                }
            }

            const std::string head = "seed " + std::to_string(seed) + " round " + std::to_string(round) +
                                     " step " + std::to_string(step) + " session " + std::to_string(who) +
                                     ": " + Utf16ToUtf8(text);
            int32_t affected = -1;
            const TScriptResult result = On(who, text, &affected);
            // The steps so far, shown with a failure.
            trace.push_back(std::to_string(who) + ": " + Utf16ToUtf8(text) + " -> " +
                            std::to_string(result.Code));
            if (trace.size() > 40) trace.erase(trace.begin());
            std::string steps;
            for (const std::string& line : trace)
                steps += "\n  " + line;
            std::string held;
            for (int s = 0; s < cSessions; ++s)
                for (int t = 0; t < 2; ++t)
                    if (model.Sessions[size_t(s)].Locks[size_t(t)] != TLock::None)
                        held += " " + std::to_string(s) + (t == cP ? "p" : "q") +
                                (model.Sessions[size_t(s)].Locks[size_t(t)] == TLock::Shared ? "S" : "X");
            const std::string where = head + "\n  locks after:" + held + steps;
            if (wantCode == ~0u)
            {
                ASSERT_NE(result.Code, 0u) << where;
                ASSERT_NE(result.Message.find(*wantMessage), std::u16string::npos)
                    << where << ": " << Utf16ToUtf8(result.Message);
            }
            else
                ASSERT_EQ(result.Code, wantCode) << where << ": " << Utf16ToUtf8(result.Message);
            ++codes[result.Code];
            if (wantRows)
            {
                ASSERT_EQ(Utf16ToUtf8(result.Rows), Utf16ToUtf8(*wantRows)) << where;
            }
            if (wantAffected)
            {
                ASSERT_EQ(affected, *wantAffected) << where;
            }

            // The committed rows, read outside any transaction, by scans and through each index.
            ASSERT_EQ(Utf16ToUtf8(On(cSessions, u"SELECT id, u, k, s FROM p ORDER BY id").Rows),
                      Utf16ToUtf8(ScanText(model.Committed[cP], cP)))
                << where;
            ASSERT_EQ(Utf16ToUtf8(On(cSessions, u"SELECT id, k, s FROM q ORDER BY id").Rows),
                      Utf16ToUtf8(ScanText(model.Committed[cQ], cQ)))
                << where;
            std::mt19937 lookups{uint32_t(random())};
            for (int i = 0; i < 2; ++i)
            {
                TStep lookup;
                do
                    lookup = RandomStep(lookups);
                while (lookup.Writes || lookup.Sql.find(u"WHERE") == std::u16string::npos);
                ASSERT_EQ(Utf16ToUtf8(On(cSessions, lookup.Sql).Rows),
                          Utf16ToUtf8(lookup.Answer(model.Committed[size_t(lookup.Table)])))
                    << where << ", observer: " << Utf16ToUtf8(lookup.Sql);
            }
        }
        // Open transactions go with their sessions; the committed rows come back after a restart.
        for (int s = 0; s < cSessions; ++s)
            model.End(s);
        Restart();
        ASSERT_EQ(Utf16ToUtf8(On(cSessions, u"SELECT id, u, k, s FROM p ORDER BY id").Rows),
                  Utf16ToUtf8(ScanText(model.Committed[cP], cP)))
            << "seed " << seed << " after round " << round;
        ASSERT_EQ(Utf16ToUtf8(On(cSessions, u"SELECT id, k, s FROM q ORDER BY id").Rows),
                  Utf16ToUtf8(ScanText(model.Committed[cQ], cQ)))
            << "seed " << seed << " after round " << round;
        // Every key of every index finds the committed rows.
        for (int32_t u = 0; u < 16; ++u)
            ASSERT_EQ(
                Utf16ToUtf8(On(cSessions, u"SELECT id FROM p WHERE u = " + Number(u)).Rows),
                Utf16ToUtf8(Ids(model.Committed[cP], [&](int32_t, const TRow& aRow) { return aRow.U == u; })))
                << "seed " << seed << " after round " << round << ", u = " << u;
        for (int32_t k = 0; k < 8; ++k)
            ASSERT_EQ(
                Utf16ToUtf8(On(cSessions, u"SELECT id FROM p WHERE k = " + Number(k) + u" ORDER BY id").Rows),
                Utf16ToUtf8(Ids(model.Committed[cP], [&](int32_t, const TRow& aRow) { return aRow.K == k; })))
                << "seed " << seed << " after round " << round << ", k = " << k;
        for (const char16_t* text : cTexts)
            for (int t : {cP, cQ})
                ASSERT_EQ(Utf16ToUtf8(On(cSessions, u"SELECT id FROM " + std::u16string(cTableNames[t]) +
                                                        u" WHERE s = " + Quoted(text) + u" ORDER BY id")
                                          .Rows),
                          Utf16ToUtf8(Ids(model.Committed[size_t(t)],
                                          [&](int32_t, const TRow& aRow) { return aRow.S == text; })))
                    << "seed " << seed << " after round " << round << ", s = " << Utf16ToUtf8(text);
    }
    // The default seed meets every kind of outcome; another seed may miss one.
    if (std::getenv("QM_TEST_SEED")) return;
    EXPECT_GT(codes[0], 0);
    EXPECT_GT(codes[cLockTimeOut], 0);
    EXPECT_GT(codes[cReadOnly], 0);
    EXPECT_GT(codes[cKeyViolation], 0);
    EXPECT_GT(notCommitted, 0) << "no read saw other than the committed rows";
}

// One step of a case: the session, the statement, the code it must answer and, when given, its rows.
struct TCaseStep
{
    int Session;
    const char16_t* Sql;
    uint32_t Code;
    const char16_t* Rows;
    // A text the error's message holds.
    const char16_t* Message = nullptr;
};
struct TCase
{
    const char* Name;
    std::vector<TCaseStep> Steps;
};

const TCase cCases[] = {
    {"a snapshot transaction's query builds its result table",
     {{0, u"INSERT INTO p VALUES (1, 1, 0, 'ab')", 0, nullptr},
      {1, u"START TRANSACTION SNAPSHOT", 0, nullptr},
      {1, u"SELECT id, u FROM p", 0, u"1,1"},
      {1, u"SELECT COUNT(*) FROM p", 0, u"1"},
      {1, u"SELECT k, COUNT(*) FROM p GROUP BY k", 0, u"0,1"},
      {0, u"INSERT INTO p VALUES (2, 2, 0, 'cd')", 0, nullptr},
      {1, u"SELECT id FROM p WHERE u = 2", 0, u""},
      {1, u"SELECT p.id, q.id FROM p LEFT JOIN q ON p.id = q.id ORDER BY p.id", 0, u"1,null"},
      {1, u"COMMIT", 0, nullptr},
      {1, u"SELECT id FROM p WHERE u = 2", 0, u"2"}}},
    {"a query outside a transaction reads the committed rows past another session's open change",
     {{0, u"INSERT INTO p VALUES (1, 1, 0, 'ab')", 0, nullptr},
      {0, u"START TRANSACTION", 0, nullptr},
      {0, u"UPDATE p SET k = 5 WHERE id = 1", 0, nullptr},
      {0, u"INSERT INTO p VALUES (2, 2, 0, 'cd')", 0, nullptr},
      {1, u"SELECT id, k FROM p ORDER BY id", 0, u"1,0"},
      {1, u"SELECT id FROM p WHERE k = 5", 0, u""},
      {1, u"SELECT COUNT(*), MAX(k) FROM p", 0, u"1,0"},
      {1, u"UPDATE p SET k = 6 WHERE id = 1", cLockTimeOut, nullptr},
      {2, u"START TRANSACTION", 0, nullptr},
      {2, u"SELECT id FROM p", cLockTimeOut, nullptr,
       u"The requested shared transaction lock for table \"p\" could not be granted due to a conflicting "
       u"exclusive transaction lock."},
      {2, u"COMMIT", ~0u, nullptr},
      {0, u"COMMIT", 0, nullptr},
      {1, u"SELECT id, k FROM p ORDER BY id", 0, u"1,5;2,0"}}},
    {"a snapshot that read one table of a commit of two sees neither table changed",
     {{0, u"INSERT INTO p VALUES (1, 1, 0, 'ab')", 0, nullptr},
      {0, u"INSERT INTO q VALUES (1, 0, 'ab')", 0, nullptr},
      {1, u"START TRANSACTION SNAPSHOT", 0, nullptr},
      {1, u"SELECT id FROM p", 0, u"1"},
      {0, u"START TRANSACTION", 0, nullptr},
      {0, u"INSERT INTO p VALUES (2, 2, 0, 'ab')", 0, nullptr},
      {0, u"INSERT INTO q VALUES (2, 0, 'cd')", 0, nullptr},
      {0, u"COMMIT", 0, nullptr},
      {1, u"SELECT id FROM q", 0, u"1"},
      {1, u"SELECT id FROM p", 0, u"1"},
      {1, u"INSERT INTO q VALUES (3, 0, 'ef')", cReadOnly, nullptr},
      {1, u"SELECT id FROM q", 0, u"1;2"}}},
    {"two databases of one session: a request meeting the other's lock is refused as this session's own",
     {{0, u"INSERT INTO p VALUES (1, 1, 0, 'ab')", 0, nullptr},
      {0, u"START TRANSACTION", 0, nullptr},
      {0, u"UPDATE p SET k = 1 WHERE id = 1", 0, nullptr},
      {4, u"SELECT id, k FROM p", 0, u"1,0"},
      {4, u"UPDATE p SET k = 2 WHERE id = 1", 10254, nullptr},
      {4, u"START TRANSACTION", 0, nullptr},
      {4, u"SELECT id, k FROM p", 10254, nullptr},
      {0, u"COMMIT", 0, nullptr},
      {4, u"START TRANSACTION", 0, nullptr},
      {4, u"SELECT id, k FROM p", 0, u"1,1"},
      {0, u"UPDATE p SET k = 3 WHERE id = 1", 10254, nullptr},
      {4, u"COMMIT", 0, nullptr},
      {0, u"UPDATE p SET k = 3 WHERE id = 1", 0, nullptr}}},
    {"a rolled-back transaction leaves every index as it was",
     {{0, u"INSERT INTO p VALUES (1, 1, 0, 'ab')", 0, nullptr},
      {0, u"INSERT INTO q VALUES (1, 0, 'ab')", 0, nullptr},
      {0, u"START TRANSACTION SERIALIZABLE", 0, nullptr},
      {0, u"UPDATE p SET id = 7, u = 3, k = 2, s = 'CD' WHERE id = 1", 0, nullptr},
      {0, u"INSERT INTO p VALUES (1, 1, 1, 'ef')", 0, nullptr},
      {0, u"DELETE FROM q WHERE id = 1", 0, nullptr},
      {0, u"INSERT INTO q VALUES (2, 0, 'AB')", 0, nullptr},
      {0, u"SELECT id FROM p WHERE u = 3", 0, u"7"},
      {0, u"ROLLBACK", 0, nullptr},
      {1, u"SELECT id FROM p WHERE u = 3", 0, u""},
      {1, u"SELECT id FROM p WHERE u = 1", 0, u"1"},
      {1, u"SELECT id FROM p WHERE k = 1", 0, u""},
      {1, u"SELECT id FROM p WHERE k = 0", 0, u"1"},
      {1, u"SELECT id FROM p WHERE s = 'CD'", 0, u""},
      {1, u"SELECT id FROM p WHERE s = 'ab'", 0, u"1"},
      {1, u"SELECT id FROM p WHERE id = 7", 0, u""},
      {1, u"SELECT id FROM q WHERE s = 'ab'", 0, u"1"},
      {1, u"SELECT id FROM q WHERE s = 'AB'", 0, u""},
      {1, u"INSERT INTO q VALUES (2, 0, 'AB')", cKeyViolation, nullptr},
      {1, u"INSERT INTO p VALUES (7, 3, 0, 'x')", 0, nullptr}}},
};

TEST_F(SessionModelTest, ReducedCases)
{
    for (const TCase& c : cCases)
    {
        SCOPED_TRACE(c.Name);
        for (const char16_t* text : {u"DELETE FROM p", u"DELETE FROM q"})
            ASSERT_EQ(On(cSessions, text).Code, 0u);
        for (const TCaseStep& step : c.Steps)
        {
            const TScriptResult result = On(step.Session, step.Sql);
            const std::string where = std::to_string(step.Session) + ": " + Utf16ToUtf8(step.Sql) + ": " +
                                      Utf16ToUtf8(result.Message);
            if (step.Code == ~0u)
                EXPECT_NE(result.Code, 0u) << where;
            else
                EXPECT_EQ(result.Code, step.Code) << where;
            if (step.Rows)
            {
                EXPECT_EQ(Utf16ToUtf8(result.Rows), Utf16ToUtf8(step.Rows)) << where;
            }
            if (step.Message)
            {
                EXPECT_NE(result.Message.find(step.Message), std::u16string::npos) << where;
            }
        }
        for (int s = 0; s <= cSameSession; ++s)
            On(s, u"ROLLBACK");
    }
}

} // namespace
} // namespace qm::sqltest
