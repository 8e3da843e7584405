// Row triggers against a model, over seeded random scripts, with the order of their runs.
//
// p carries BEFORE triggers that default and clamp the new row (the clamped column is indexed, a
// defaulted one unique), refuse rows, and change a column the statement does not set, which a later
// BEFORE UPDATE OF that column then sees changed (and which rewrites another column in turn); a BEFORE
// DELETE with WHEN refuses; AFTER triggers audit every row, keep a sum in another table (and
// count the rows of p as the statement has changed them so far), audit with
// UPDATE OF and WHEN, and refuse a row once the others ran. c's triggers read p and update it, so p's
// triggers run nested inside c's. Deleting a row of p cascades into c and sets d's references to
// NULL; cascades fire no triggers. Statements run alone, in a script's transaction, or one by one in a
// transaction of the database where a failing statement goes alone; a trigger is dropped, recreated
// or altered now and then, and the engine is reopened. After every statement the tables, the sum and
// the audit rows, in the order the triggers wrote them, equal the model's.

#include "SqlScriptTestSupport.h"

#include "storage/StorageTestSupport.h"

#include <functional>
#include <map>
#include <optional>
#include <random>

namespace qm::sqltest
{
namespace
{

using TOpt = std::optional<int32_t>;

std::u16string Opt(const TOpt& aValue)
{
    return aValue ? Number(*aValue) : u"null";
}

std::u16string SqlOpt(const TOpt& aValue)
{
    return aValue ? Number(*aValue) : u"NULL";
}

TOpt Plus(const TOpt& aValue, int32_t aBy)
{
    return aValue ? TOpt(*aValue + aBy) : std::nullopt;
}

// An UPDATE OF column changed: NULL to NULL is no change.
bool Changed(const TOpt& aOld, const TOpt& aNew)
{
    return aOld != aNew;
}

struct TP
{
    TOpt V, W;
    std::u16string Tag;
};

struct TC
{
    TOpt Pid, X;
};

// One audit row: which trigger wrote it, the row's id and two old/new pairs.
struct TLog
{
    std::u16string Tr;
    int32_t Id = 0;
    TOpt O1 = std::nullopt, N1 = std::nullopt, O2 = std::nullopt, N2 = std::nullopt;
    std::u16string Text() const
    {
        return Tr + u"," + Number(Id) + u"," + Opt(O1) + u"," + Opt(N1) + u"," + Opt(O2) + u"," + Opt(N2);
    }
};

// What one statement's rows wrote into the audit: each row's runs together, in the statement's row
// order when it has one (INSERT ... VALUES), otherwise in any order.
struct TChunk
{
    bool Ordered = true;
    std::vector<std::vector<TLog>> Groups;
};

struct TState
{
    std::map<int32_t, TP> P;
    std::map<int32_t, TC> C;
    std::map<int32_t, TOpt> D;
    // The audit rows not yet compared, the count of all, and the highest number compared.
    std::vector<TChunk> Pending;
    int64_t LogCount = 0;
    int64_t LastN = 0;
    // pw: on, and from which new w it audits.
    bool PwOn = true;
    int32_t PwLimit = 40;
};

struct TCond
{
    std::u16string Sql;
    std::function<bool(int32_t, const TP&)> Holds;
};

TCond RandomPCondition(std::mt19937& aRandom, bool aJoin = true)
{
    const int32_t x = int32_t(aRandom() % 40), y = x + int32_t(aRandom() % 12);
    const int32_t vx = int32_t(aRandom() % 110), vy = vx + int32_t(aRandom() % 40);
    switch (aRandom() % (aJoin ? 11 : 9))
    {
    case 0:
        return {u"id = " + Number(x), [=](int32_t aId, const TP&) { return aId == x; }};
    case 1:
        return {u"id BETWEEN " + Number(x) + u" AND " + Number(y),
                [=](int32_t aId, const TP&) { return aId >= x && aId <= y; }};
    case 2:
        return {u"v = " + Number(vx % 101), [=](int32_t, const TP& aRow) { return aRow.V == vx % 101; }};
    case 3:
        return {u"v BETWEEN " + Number(vx) + u" AND " + Number(vy),
                [=](int32_t, const TP& aRow) { return aRow.V && *aRow.V >= vx && *aRow.V <= vy; }};
    case 4:
        return {u"v IS NULL", [](int32_t, const TP& aRow) { return !aRow.V; }};
    case 5:
        return {u"w > " + Number(x * 3), [=](int32_t, const TP& aRow) { return aRow.W && *aRow.W > x * 3; }};
    case 6:
        return {u"w IS NULL", [](int32_t, const TP& aRow) { return !aRow.W; }};
    case 7:
        return {u"tag = 'keep'", [](int32_t, const TP& aRow) { return aRow.Tag == u"keep"; }};
    case 8:
        return {u"v < w", [](int32_t, const TP& aRow) { return aRow.V && aRow.W && *aRow.V < *aRow.W; }};
    case 9:
    {
        TCond l = RandomPCondition(aRandom, false), r = RandomPCondition(aRandom, false);
        return {u"(" + l.Sql + u" OR " + r.Sql + u")",
                [=](int32_t aId, const TP& aRow) { return l.Holds(aId, aRow) || r.Holds(aId, aRow); }};
    }
    default:
    {
        TCond l = RandomPCondition(aRandom, false), r = RandomPCondition(aRandom, false);
        return {u"(" + l.Sql + u" AND " + r.Sql + u")",
                [=](int32_t aId, const TP& aRow) { return l.Holds(aId, aRow) && r.Holds(aId, aRow); }};
    }
    }
}

class TriggerInterplayTest : public ScriptFixture
{
  protected:
    static constexpr const char16_t* kPw =
        u"TRIGGER pw AFTER UPDATE OF w ON p WHEN (NEW.w >= %) INSERT INTO log (tr, id, o2, n2) VALUES ('aw', "
        u"NEW.id, OLD.w, NEW.w)";

    void SetUp() override
    {
        ScriptFixture::SetUp();
        for (const char16_t* text : {
                 u"CREATE TABLE p (id INT PRIMARY KEY, v INT, w INT, tag VARCHAR(12) UNIQUE)",
                 u"CREATE INDEX p_v ON p (v)",
                 u"CREATE TABLE c (id INT PRIMARY KEY, pid INT REFERENCES p ON DELETE CASCADE, x INT)",
                 u"CREATE TABLE d (id INT PRIMARY KEY, pid INT REFERENCES p ON DELETE SET NULL)",
                 u"CREATE TABLE log (n AUTOINC PRIMARY KEY, tr VARCHAR(4), id INT, o1 INT, n1 INT, o2 INT, "
                 u"n2 INT)",
                 u"CREATE TABLE sums (k INT PRIMARY KEY, total INT, cnt INT, seen INT)",
                 u"INSERT INTO sums (k, total, cnt, seen) VALUES (1, 0, 0, 0)",
                 u"CREATE TABLE src (id INT PRIMARY KEY, v INT, w INT)",
                 // Defaults w and tag, clamps v; audits the row as it will be written.
                 u"CREATE TRIGGER pb1 BEFORE INSERT ON p BEGIN IF NEW.w IS NULL THEN SET NEW.w = NEW.id * 3; "
                 u"END IF; IF NEW.v > 100 THEN SET NEW.v = 100; END IF; IF NEW.tag IS NULL THEN SET NEW.tag "
                 u"= 't' || CAST(NEW.id AS VARCHAR(8)); END IF; INSERT INTO log (tr, id, n1, n2) VALUES "
                 u"('b1', NEW.id, NEW.v, NEW.w); END",
                 u"CREATE TRIGGER pb2 BEFORE INSERT, UPDATE ON p BEGIN IF NEW.v < 0 THEN SIGNAL 'negative'; "
                 u"END IF; IF UPDATING AND NEW.w > 55 THEN SET NEW.v = 0; END IF; INSERT INTO log (tr, id, "
                 u"o1, "
                 u"n1) VALUES (CASE WHEN INSERTING THEN 'b2i' ELSE "
                 u"'b2u' END, NEW.id, OLD.v, NEW.v); END",
                 u"CREATE TRIGGER pbu BEFORE UPDATE OF v ON p BEGIN IF NEW.v > 100 THEN SET NEW.v = 100; END "
                 u"IF; SET NEW.w = OLD.w + 1; INSERT INTO log (tr, id, o1, n1, o2, n2) VALUES ('bu', "
                 u"NEW.id, OLD.v, NEW.v, OLD.w, NEW.w); END",
                 u"CREATE TRIGGER pbd BEFORE DELETE ON p WHEN (OLD.tag = 'keep') SIGNAL 'kept'",
                 u"CREATE TRIGGER pa AFTER INSERT, UPDATE, DELETE ON p BEGIN INSERT INTO log (tr, id, o1, "
                 u"n1, o2, n2) VALUES (CASE WHEN INSERTING THEN 'ai' WHEN UPDATING THEN 'au' ELSE 'ad' END, "
                 u"COALESCE(NEW.id, OLD.id), OLD.v, NEW.v, OLD.w, NEW.w); UPDATE sums SET total = total + "
                 u"COALESCE(NEW.v, 0) - COALESCE(OLD.v, 0), cnt = cnt + CASE WHEN INSERTING THEN 1 WHEN "
                 u"DELETING THEN -1 ELSE 0 END, seen = (SELECT COUNT(*) FROM p) WHERE k = 1; END",
                 // Refuses a row after it was written and the other AFTER triggers ran.
                 u"CREATE TRIGGER pz AFTER INSERT, UPDATE ON p WHEN (NEW.v = 77) SIGNAL 'late'",
                 u"CREATE TRIGGER cb BEFORE INSERT ON c BEGIN IF NEW.x IS NULL THEN SET NEW.x = (SELECT v "
                 u"FROM p WHERE id = NEW.pid); END IF; END",
                 u"CREATE TRIGGER ca AFTER INSERT, DELETE ON c BEGIN INSERT INTO log (tr, id, o1, n1) VALUES "
                 u"(CASE WHEN INSERTING THEN 'ci' ELSE 'cd' END, COALESCE(NEW.id, OLD.id), OLD.pid, "
                 u"NEW.pid); IF INSERTING THEN UPDATE p SET w = w + 1 WHERE id = NEW.pid; END IF; END",
             })
        {
            Ok(text);
            if (HasFatalFailure()) return;
        }
        CreatePw(40, false);
    }
    void Ok(const std::u16string& aText)
    {
        TScriptResult result = Script(aText);
        ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(aText) << ": " << Utf16ToUtf8(result.Message);
    }
    void CreatePw(int32_t aLimit, bool aAlter)
    {
        std::u16string text = kPw;
        text.replace(text.find(u'%'), 1, Number(aLimit));
        Ok((aAlter ? u"CREATE OR ALTER " : u"CREATE ") + text);
    }

    // ---- The model's side of each change; false when the statement must fail.

    // p's BEFORE INSERT triggers, the write and the AFTER triggers for one row.
    static bool InsertP(TState& aState, std::vector<TLog>& aGroup, int32_t aId, TOpt aV, TOpt aW,
                        std::optional<std::u16string> aTag)
    {
        if (!aW) aW = aId * 3;
        if (aV && *aV > 100) aV = 100;
        const std::u16string tag = aTag ? *aTag : u"t" + Number(aId);
        aGroup.push_back({u"b1", aId, std::nullopt, aV, std::nullopt, aW});
        if (aV && *aV < 0) return false;
        aGroup.push_back({u"b2i", aId, std::nullopt, aV});
        if (aState.P.count(aId) || TagTaken(aState, tag, aId)) return false;
        aState.P[aId] = TP{aV, aW, tag};
        aGroup.push_back({u"ai", aId, std::nullopt, aV, std::nullopt, aW});
        return aV != 77;
    }
    static bool TagTaken(const TState& aState, const std::u16string& aTag, int32_t aBut)
    {
        for (const auto& [id, row] : aState.P)
            if (id != aBut && row.Tag == aTag) return true;
        return false;
    }
    // p's UPDATE triggers and the write for the row aId becoming aNew.
    static bool UpdateP(TState& aState, std::vector<TLog>& aGroup, int32_t aId, TP aNew)
    {
        const TP old = aState.P.at(aId);
        if (aNew.V && *aNew.V < 0) return false;
        if (aNew.W && *aNew.W > 55) aNew.V = 0;
        aGroup.push_back({u"b2u", aId, old.V, aNew.V});
        if (Changed(old.V, aNew.V))
        {
            if (aNew.V && *aNew.V > 100) aNew.V = 100;
            aNew.W = Plus(old.W, 1);
            aGroup.push_back({u"bu", aId, old.V, aNew.V, old.W, aNew.W});
        }
        if (TagTaken(aState, aNew.Tag, aId)) return false;
        aState.P[aId] = aNew;
        aGroup.push_back({u"au", aId, old.V, aNew.V, old.W, aNew.W});
        if (aState.PwOn && Changed(old.W, aNew.W) && aNew.W && *aNew.W >= aState.PwLimit)
            aGroup.push_back({u"aw", aId, std::nullopt, std::nullopt, old.W, aNew.W});
        return aNew.V != 77;
    }
    static bool DeleteP(TState& aState, std::vector<TLog>& aGroup, int32_t aId)
    {
        const TP old = aState.P.at(aId);
        if (old.Tag == u"keep") return false;
        aState.P.erase(aId);
        // The cascade and SET NULL fire no triggers.
        for (auto it = aState.C.begin(); it != aState.C.end();)
            it = it->second.Pid == aId ? aState.C.erase(it) : std::next(it);
        for (auto& [id, pid] : aState.D)
            if (pid == aId) pid.reset();
        aGroup.push_back({u"ad", aId, old.V, std::nullopt, old.W, std::nullopt});
        return true;
    }
    static bool InsertC(TState& aState, std::vector<TLog>& aGroup, int32_t aId, TOpt aPid, TOpt aX)
    {
        if (!aX && aPid && aState.P.count(*aPid)) aX = aState.P.at(*aPid).V;
        if (aState.C.count(aId) || (aPid && !aState.P.count(*aPid))) return false;
        aState.C[aId] = TC{aPid, aX};
        aGroup.push_back({u"ci", aId, std::nullopt, aPid});
        if (aPid)
        {
            TP row = aState.P.at(*aPid);
            row.W = Plus(row.W, 1);
            return UpdateP(aState, aGroup, *aPid, row);
        }
        return true;
    }

    // ---- Random statements: the text, and the model changed as the statement changes it.

    TOpt RandomV(std::mt19937& aRandom)
    {
        if (aRandom() % 6 == 0) return std::nullopt;
        if (aRandom() % 20 == 0) return -int32_t(1 + aRandom() % 5);
        if (aRandom() % 25 == 0) return 77;
        return int32_t(aRandom() % 125);
    }
    TOpt RandomW(std::mt19937& aRandom)
    {
        if (aRandom() % 3 == 0) return std::nullopt;
        return int32_t(aRandom() % 60);
    }
    std::optional<std::u16string> RandomTag(std::mt19937& aRandom)
    {
        switch (aRandom() % 8)
        {
        case 0:
            return u"keep";
        case 1:
            return u"t" + Number(aRandom() % 50);
        case 2:
            return u"u" + Number(aRandom() % 20);
        default:
            return std::nullopt;
        }
    }

    // Applies one random statement to aState; answers the rows it affects, or nothing when it fails.
    std::optional<int32_t> RandomStatement(std::mt19937& aRandom, TState& aState, std::u16string& aSql)
    {
        TState after = aState;
        TChunk chunk;
        int32_t count = 0;
        bool ok = true;
        switch (aRandom() % 12)
        {
        case 0:
        case 1:
        case 2:
        {
            // One to four rows, now and then a taken id or tag or a negative v.
            const int rows = 1 + int(aRandom() % 4);
            aSql = u"INSERT INTO p (id, v, w, tag) VALUES ";
            for (int i = 0; i < rows; ++i)
            {
                int32_t id = int32_t(aRandom() % 40);
                if (aRandom() % 5 && after.P.count(id))
                    for (id = 40; after.P.count(id); ++id)
                    {
                    }
                const TOpt v = RandomV(aRandom), w = RandomW(aRandom);
                const std::optional<std::u16string> tag = RandomTag(aRandom);
                aSql += (i ? u", (" : u"(") + Number(id) + u", " + SqlOpt(v) + u", " + SqlOpt(w) + u", " +
                        (tag ? u"'" + *tag + u"'" : u"NULL") + u")";
                chunk.Groups.emplace_back();
                ok = ok && InsertP(after, chunk.Groups.back(), id, v, w, tag);
                ++count;
            }
            break;
        }
        case 3:
        {
            // Rows of another table; the order the query yields them in is its own.
            chunk.Ordered = false;
            const int32_t lo = int32_t(aRandom() % 20), hi = lo + int32_t(aRandom() % 6);
            const int32_t by = int32_t(aRandom() % 60);
            aSql = u"INSERT INTO p (id, v, w) SELECT id + " + Number(by) +
                   u", v, w FROM src WHERE id BETWEEN " + Number(lo) + u" AND " + Number(hi);
            for (const auto& [id, row] : fSrc)
            {
                if (id < lo || id > hi) continue;
                chunk.Groups.emplace_back();
                ok = ok && InsertP(after, chunk.Groups.back(), id + by, row.V, row.W, std::nullopt);
                ++count;
            }
            break;
        }
        case 4:
        case 5:
        case 6:
        {
            chunk.Ordered = false;
            const TCond where = RandomPCondition(aRandom);
            std::u16string set;
            std::function<TP(const TP&)> change;
            const int32_t k = int32_t(aRandom() % 21) - 10;
            switch (aRandom() % 6)
            {
            case 0:
                set = u"v = v + " + Number(k);
                change = [k](const TP& aRow) { return TP{Plus(aRow.V, k), aRow.W, aRow.Tag}; };
                break;
            case 1:
            {
                const TOpt v = RandomV(aRandom);
                set = u"v = " + SqlOpt(v);
                change = [v](const TP& aRow) { return TP{v, aRow.W, aRow.Tag}; };
                break;
            }
            case 2:
            {
                const TOpt w = RandomW(aRandom);
                set = u"w = " + SqlOpt(w);
                change = [w](const TP& aRow) { return TP{aRow.V, w, aRow.Tag}; };
                break;
            }
            case 3:
                set = u"w = w + " + Number(k) + u", v = v";
                change = [k](const TP& aRow) { return TP{aRow.V, Plus(aRow.W, k), aRow.Tag}; };
                break;
            case 4:
            {
                const std::u16string tag = aRandom() % 2 ? u"keep" : u"u" + Number(aRandom() % 20);
                set = u"tag = '" + tag + u"'";
                change = [tag](const TP& aRow) { return TP{aRow.V, aRow.W, tag}; };
                break;
            }
            default:
            {
                const TOpt w = RandomW(aRandom);
                set = u"w = " + SqlOpt(w) + u", v = v - " + Number(k < 0 ? -k : k);
                const int32_t by = k < 0 ? k : -k;
                change = [w, by](const TP& aRow) { return TP{Plus(aRow.V, by), w, aRow.Tag}; };
                break;
            }
            }
            aSql = u"UPDATE p SET " + set + u" WHERE " + where.Sql;
            for (const auto& [id, row] : aState.P)
            {
                if (!where.Holds(id, row)) continue;
                chunk.Groups.emplace_back();
                ok = ok && UpdateP(after, chunk.Groups.back(), id, change(row));
                ++count;
            }
            break;
        }
        case 7:
        case 8:
        {
            chunk.Ordered = false;
            const TCond where = RandomPCondition(aRandom);
            aSql = u"DELETE FROM p WHERE " + where.Sql;
            for (const auto& [id, row] : aState.P)
            {
                if (!where.Holds(id, row)) continue;
                chunk.Groups.emplace_back();
                ok = ok && DeleteP(after, chunk.Groups.back(), id);
                ++count;
            }
            break;
        }
        case 9:
        case 10:
        {
            // Rows of c, whose triggers update their master in p.
            const int rows = 1 + int(aRandom() % 3);
            aSql = u"INSERT INTO c (id, pid, x) VALUES ";
            for (int i = 0; i < rows; ++i)
            {
                const int32_t id = int32_t(aRandom() % 30);
                TOpt pid;
                if (aRandom() % 8) pid = int32_t(aRandom() % (aRandom() % 6 ? 40 : 70));
                TOpt x;
                if (aRandom() % 3 == 0) x = int32_t(aRandom() % 100);
                aSql += (i ? u", (" : u"(") + Number(id) + u", " + SqlOpt(pid) + u", " + SqlOpt(x) + u")";
                chunk.Groups.emplace_back();
                ok = ok && InsertC(after, chunk.Groups.back(), id, pid, x);
                ++count;
            }
            break;
        }
        default:
        {
            if (aRandom() % 2)
            {
                chunk.Ordered = false;
                const int32_t lo = int32_t(aRandom() % 30), hi = lo + int32_t(aRandom() % 8);
                aSql = u"DELETE FROM c WHERE id BETWEEN " + Number(lo) + u" AND " + Number(hi);
                for (const auto& [id, row] : aState.C)
                {
                    if (id < lo || id > hi) continue;
                    after.C.erase(id);
                    chunk.Groups.push_back({{u"cd", id, row.Pid, std::nullopt}});
                    ++count;
                }
            }
            else
            {
                // d has no triggers; its references go NULL with their master.
                const int32_t id = int32_t(aRandom() % 20), pid = int32_t(aRandom() % 45);
                aSql = u"INSERT INTO d (id, pid) VALUES (" + Number(id) + u", " + Number(pid) + u")";
                ok = !after.D.count(id) && after.P.count(pid);
                after.D[id] = pid;
                count = 1;
            }
            break;
        }
        }
        if (!ok) return std::nullopt;
        for (const auto& group : chunk.Groups)
            after.LogCount += int64_t(group.size());
        after.Pending.push_back(std::move(chunk));
        aState = std::move(after);
        return count;
    }

    // ---- Comparing.

    // aActual[aAt ...] begins with aGroup.
    static bool Starts(const std::vector<std::u16string>& aActual, size_t aAt,
                       const std::vector<TLog>& aGroup)
    {
        if (aAt + aGroup.size() > aActual.size()) return false;
        for (size_t i = 0; i < aGroup.size(); ++i)
            if (aActual[aAt + i] != aGroup[i].Text()) return false;
        return true;
    }
    static std::string Dump(const std::vector<std::u16string>& aActual, const TState& aState)
    {
        std::string text = "actual:\n";
        for (const std::u16string& row : aActual)
            text += "  " + Utf16ToUtf8(row) + "\n";
        text += "expected:\n";
        for (const TChunk& chunk : aState.Pending)
        {
            text += chunk.Ordered ? "  [ordered]\n" : "  [any order]\n";
            for (const auto& group : chunk.Groups)
                for (size_t i = 0; i < group.size(); ++i)
                    text += (i ? "      " : "    - ") + Utf16ToUtf8(group[i].Text()) + "\n";
        }
        return text;
    }
    // The audit rows since the last comparison are the pending chunks, each row's runs together.
    bool LogMatches(const std::vector<std::u16string>& aActual, const TState& aState)
    {
        size_t at = 0;
        for (const TChunk& chunk : aState.Pending)
        {
            std::vector<bool> used(chunk.Groups.size(), false);
            for (size_t g = 0; g < chunk.Groups.size(); ++g)
            {
                bool found = false;
                for (size_t h = chunk.Ordered ? g : 0; h < (chunk.Ordered ? g + 1 : chunk.Groups.size()); ++h)
                    if (!used[h] && Starts(aActual, at, chunk.Groups[h]))
                    {
                        used[h] = found = true;
                        at += chunk.Groups[h].size();
                        break;
                    }
                if (!found) return false;
            }
        }
        return at == aActual.size();
    }
    void ExpectState(TState& aState, const std::u16string& aScript)
    {
        const std::string trace = Utf16ToUtf8(aScript);
        std::u16string p, c, d;
        int64_t total = 0;
        for (const auto& [id, row] : aState.P)
        {
            p += (p.empty() ? u"" : u";") + Number(id) + u"," + Opt(row.V) + u"," + Opt(row.W) + u"," +
                 row.Tag;
            total += row.V.value_or(0);
        }
        for (const auto& [id, row] : aState.C)
            c += (c.empty() ? u"" : u";") + Number(id) + u"," + Opt(row.Pid) + u"," + Opt(row.X);
        for (const auto& [id, pid] : aState.D)
            d += (d.empty() ? u"" : u";") + Number(id) + u"," + Opt(pid);
        ASSERT_EQ(Rows(u"SELECT id, v, w, tag FROM p ORDER BY id"), p) << trace;
        ASSERT_EQ(Rows(u"SELECT id, pid, x FROM c ORDER BY id"), c) << trace;
        ASSERT_EQ(Rows(u"SELECT id, pid FROM d ORDER BY id"), d) << trace;
        // The last AFTER trigger to run counted the rows of p as the statement left them.
        const std::u16string count = Number(int64_t(aState.P.size()));
        ASSERT_EQ(Rows(u"SELECT total, cnt, seen FROM sums"), Number(total) + u"," + count + u"," + count)
            << trace;
        // The indexed column finds what the triggers wrote into it.
        ASSERT_EQ(Rows(u"SELECT COUNT(*) FROM p WHERE v BETWEEN 0 AND 100"),
                  Number(int64_t(std::count_if(aState.P.begin(), aState.P.end(),
                                               [](const auto& aRow) { return aRow.second.V.has_value(); }))))
            << trace;
        ASSERT_EQ(Rows(u"SELECT COUNT(*) FROM log"), Number(aState.LogCount)) << trace;
        const std::vector<std::u16string> actual = SplitRows(Rows(
            u"SELECT tr, id, o1, n1, o2, n2 FROM log WHERE n > " + Number(aState.LastN) + u" ORDER BY n"));
        ASSERT_TRUE(LogMatches(actual, aState)) << trace << "\n" << Dump(actual, aState);
        aState.Pending.clear();
        const std::u16string last = Rows(u"SELECT MAX(n) FROM log");
        aState.LastN = last == u"null" ? 0 : std::stoll(Utf16ToUtf8(last));
    }

    std::map<int32_t, TP> fSrc;
};

TEST_F(TriggerInterplayTest, RandomScriptsLeaveTheModelsTablesAndAuditInOrder)
{
    const uint32_t seed = test::TestSeed(4711);
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The source of INSERT ... SELECT: mostly fine rows, a few refused ones.
    std::u16string values;
    for (int32_t id = 0; id < 25; ++id)
    {
        const TOpt v = RandomV(random), w = RandomW(random);
        fSrc[id] = TP{v, w, u""};
        values +=
            (values.empty() ? u"(" : u", (") + Number(id) + u", " + SqlOpt(v) + u", " + SqlOpt(w) + u")";
    }
    Ok(u"INSERT INTO src (id, v, w) VALUES " + values);

    TState state;
    const int scripts = 130 * test::ScaledRounds();
    int failed = 0, done = 0;
    for (int script = 0; script < scripts; ++script)
    {
        SCOPED_TRACE("script " + std::to_string(script));
        const uint32_t form = random() % 20;
        if (form == 0)
        {
            // pw dropped, created again, or altered to another limit.
            std::u16string text;
            if (state.PwOn && random() % 2)
            {
                Ok(text = u"DROP TRIGGER pw");
                state.PwOn = false;
            }
            else
            {
                const int32_t limit = random() % 2 ? 20 : 40;
                CreatePw(limit, state.PwOn);
                text = u"pw at " + Number(limit);
                state.PwOn = true;
                state.PwLimit = limit;
            }
            if (HasFatalFailure()) return;
            continue;
        }
        if (form == 1)
        {
            Reopen();
            ExpectState(state, u"reopened");
            if (HasFatalFailure()) return;
            continue;
        }
        if (form < 5)
        {
            // A transaction of the database: a failing statement goes alone and the transaction goes on.
            ASSERT_EQ(fDatabase->TransactionStart(false, false), 0u) << Utf16ToUtf8(test::LastMessage());
            const TState before = state;
            const int statements = 2 + int(random() % 4);
            for (int i = 0; i < statements; ++i)
            {
                TState after = state;
                std::u16string text;
                const std::optional<int32_t> affected = RandomStatement(random, after, text);
                const TRun run = Exec(text);
                if (!affected)
                {
                    EXPECT_NE(run.Code, 0u) << "in transaction: " << Utf16ToUtf8(text);
                    ++failed;
                }
                else
                {
                    ASSERT_EQ(run.Code, 0u)
                        << "in transaction: " << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(run.Message);
                    EXPECT_EQ(run.RowsAffected, *affected) << Utf16ToUtf8(text);
                    state = after;
                    ++done;
                }
                ExpectState(state, u"in transaction: " + text);
                if (HasFatalFailure() || HasFailure()) return;
            }
            const bool commit = random() % 3 != 0;
            if (commit)
                ASSERT_EQ(fDatabase->TransactionCommit(), 0u) << Utf16ToUtf8(test::LastMessage());
            else
            {
                ASSERT_EQ(fDatabase->TransactionRollback(), 0u) << Utf16ToUtf8(test::LastMessage());
                state = before;
            }
            ExpectState(state, u"transaction ended");
            if (HasFatalFailure()) return;
            continue;
        }
        TState after = state;
        std::u16string text;
        std::optional<int32_t> affected;
        bool fails = false;
        if (form < 14)
        {
            affected = RandomStatement(random, after, text);
            fails = !affected;
        }
        else
        {
            // A script's transaction: a failing statement takes the whole transaction back.
            bool commit = false;
            text = RandomTransaction(
                random,
                [&](std::u16string& aSql) { return RandomStatement(random, after, aSql).has_value(); }, fails,
                commit);
            if (!commit)
            {
                after = state;
                after.Pending.clear();
            }
        }
        const TRun run = Exec(text);
        if (fails)
        {
            EXPECT_NE(run.Code, 0u) << Utf16ToUtf8(text);
            ++failed;
        }
        else
        {
            ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(run.Message);
            if (affected)
            {
                EXPECT_EQ(run.RowsAffected, *affected) << Utf16ToUtf8(text);
            }
            state = after;
            ++done;
        }
        ExpectState(state, text);
        if (HasFatalFailure() || HasFailure()) return;
    }
    // The scripts reach both outcomes (in a share that varies with the seed).
    EXPECT_GT(failed, 0);
    EXPECT_GT(done, 0);
}

// Reduced cases the random scripts found.
TEST_F(TriggerInterplayTest, ReducedCases)
{
    Ok(u"CREATE TABLE q (id INT PRIMARY KEY, tag VARCHAR(8) UNIQUE)");
    Ok(u"CREATE TABLE qs (k INT PRIMARY KEY, cnt INT)");
    Ok(u"INSERT INTO qs (k, cnt) VALUES (1, 0)");
    Ok(u"CREATE TRIGGER qa AFTER INSERT ON q UPDATE qs SET cnt = cnt + 1 WHERE k = 1");
    Ok(u"INSERT INTO q (id, tag) VALUES (1, 'a')");
    // A transaction reads qs, then a statement whose trigger wrote qs fails on its second row: the
    // statement's level is rolled back, and with it what made qs the transaction's. Once it commits,
    // qs was left owned by the ended transaction, and the next writer of qs read it freed.
    ASSERT_EQ(fDatabase->TransactionStart(false, false), 0u);
    EXPECT_EQ(Rows(u"SELECT cnt FROM qs"), u"1");
    EXPECT_NE(Exec(u"INSERT INTO q (id, tag) VALUES (2, 'b'), (3, 'a')").Code, 0u);
    ASSERT_EQ(fDatabase->TransactionCommit(), 0u);
    EXPECT_EQ(Rows(u"SELECT cnt FROM qs"), u"1");
    const TRun run = Exec(u"INSERT INTO q (id, tag) VALUES (4, 'c')");
    EXPECT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    EXPECT_EQ(Rows(u"SELECT cnt FROM qs"), u"2");
    EXPECT_EQ(Rows(u"SELECT id, tag FROM q ORDER BY id"), u"1,a;4,c");
}

} // namespace
} // namespace qm::sqltest
