// Power cuts in the middle of random SQL work that touches several structures at once: a table with a
// unique case-insensitive, a composite descending and a descending case-insensitive index, memo and BLOB
// columns of every size, an audit trigger and a child table with an autoincrement key and a cascading
// foreign key, beside a full-text-indexed table. Seeded scripts of autocommit statements, transactions
// that commit or roll back, statements that fail part-way, ALTER TABLE and packs run in epochs; a cut at
// a sampled sync point of an epoch is followed by a new process on the folder, which must find the state
// before the unit that was running or (for a commit that was becoming durable) after it, whole in every
// index, with the trigger's and the foreign key's invariants, CONTAINS equal to a scan, autoincrement
// values above every committed one, BLOBs read back whole, and writes that work.

#include "SqlDataManipTestSupport.h"
#include "SqlFulltextTestSupport.h"
#include "SqlFolderCrashTest.h"
#include "SqlRowBagTestSupport.h"

#include "../server/MaintenanceTestSupport.h"

#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesTable.h"

#include <algorithm>
#include <map>
#include <random>
#include <span>
#include <set>

namespace qm::sqltest
{
namespace
{

using test::LastMessage;

std::u16string Num(int64_t aValue)
{
    return Utf8ToUtf16(std::to_string(aValue));
}

// The memo and the BLOB a row with tag aTag holds: empty, small, or several blocks long.
std::u16string MemoOf(int32_t aTag)
{
    static const size_t sizes[] = {0, 7, 6000, 21000};
    const size_t size = sizes[aTag % 4];
    std::u16string text;
    for (size_t i = 0; i < size; ++i)
        text += char16_t(u'a' + (i * 7 + size_t(aTag)) % 26);
    return text;
}
// Empty is NULL: an empty BLOB literal is refused.
std::vector<uint8_t> BlobOf(int32_t aTag)
{
    static const size_t sizes[] = {0, 3, 5000, 13000};
    std::vector<uint8_t> bytes(sizes[(aTag / 4) % 4]);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 13 + size_t(aTag) * 7);
    return bytes;
}
std::u16string BlobLiteral(int32_t aTag)
{
    return BytesLiteral(BlobOf(aTag));
}

// A value as a snapshot keeps it: long texts and BLOBs by length and hash.
std::u16string ValueText(const Variant& aValue)
{
    if (aValue.IsNull()) return u"null";
    if (aValue.IsArray())
    {
        const std::vector<uint8_t> bytes = aValue.AsBytes();
        uint64_t hash = 1469598103934665603ull;
        for (uint8_t b : bytes)
            hash = (hash ^ b) * 1099511628211ull;
        return u"blob" + Num(int64_t(bytes.size())) + u"/" + Num(int64_t(hash & 0xFFFFFFFF));
    }
    std::u16string text = aValue.AsString();
    if (text.size() <= 40) return text;
    if (text.starts_with(u"error: ")) return text.substr(0, 400);
    uint64_t hash = 1469598103934665603ull;
    for (char16_t c : text)
        hash = (hash ^ c) * 1099511628211ull;
    return u"text" + Num(int64_t(text.size())) + u"/" + Num(int64_t(hash & 0xFFFFFFFF));
}

// Words of the documents, each shorter than a token.
const char16_t* const cWords[] = {u"alpha", u"beta",   u"gamma",     u"key",
                                  u"keys",  u"cipher", u"cipherkey", u"audit"};

constexpr const char16_t* cSchema[] = {
    u"CREATE TABLE p (id INT PRIMARY KEY, code VARCHAR(12) NOT NULL, grp INT NOT NULL, rnk INT NOT NULL, "
    u"name VARCHAR(20) NOT NULL, tag INT NOT NULL, memo CLOB, data BLOB)",
    u"CREATE UNIQUE INDEX p_code ON p (code IGNORE CASE)",
    u"CREATE INDEX p_gr ON p (grp, rnk DESC)",
    u"CREATE INDEX p_name ON p (name IGNORE CASE DESC)",
    u"CREATE TABLE c (n AUTOINC PRIMARY KEY, pid INT NOT NULL REFERENCES p ON DELETE CASCADE ON UPDATE "
    u"CASCADE, "
    u"qty INT NOT NULL, note CLOB)",
    u"CREATE INDEX c_pid ON c (pid)",
    u"CREATE TABLE audit (n AUTOINC PRIMARY KEY, op VARCHAR(2), id INT, oldid INT, tag INT)",
    u"CREATE TRIGGER pa AFTER INSERT, UPDATE, DELETE ON p BEGIN INSERT INTO audit (op, id, oldid, tag) "
    u"VALUES (CASE WHEN INSERTING THEN 'i' WHEN UPDATING THEN 'u' ELSE 'd' END, CASE WHEN DELETING THEN "
    u"OLD.id ELSE NEW.id END, OLD.id, CASE WHEN DELETING THEN OLD.tag ELSE NEW.tag END); END",
};

// Queries that must give the same rows as planned and with the optimizer off.
constexpr const char16_t* cPlanned[] = {
    u"SELECT id FROM p WHERE code = 'ab3' OR UPPER(code) = 'CD4'",
    u"SELECT id, rnk FROM p WHERE grp = 2 AND rnk > 3",
    u"SELECT id FROM p WHERE grp BETWEEN 1 AND 2 AND rnk <= 5",
    u"SELECT id FROM p WHERE name >= 'm' AND name < 'T'",
    u"SELECT n, qty FROM c WHERE pid = 5 OR pid > 30",
    u"SELECT p.id, c.n FROM p JOIN c ON c.pid = p.id WHERE p.grp = 1",
    u"SELECT n FROM audit WHERE n > 10 AND op = 'd'",
    u"SELECT ID FROM docs WHERE ID > 4 AND Kind = 1",
};

// A unit of the script: an SQL script (an autocommit statement, ALTER TABLE, or a transaction from START
// TRANSACTION to its COMMIT or ROLLBACK, which a failing statement rolls back) or a pack of the table
// Pack names. A cut inside it leaves the state before it or, for work that was committing, after it.
struct TUnit
{
    std::u16string Sql;
    std::u16string Pack = {};
};

// The rows of every table, as bags.
struct TState
{
    std::map<std::u16string, TRows> Tables;
    bool operator==(const TState&) const = default;
};

class PowerCutModelTest : public SqlFolderCrashTest
{
  protected:
    void Open()
    {
        Start();
        if (fDb) fProxy = AcquireDatabaseProxy(fDb, 1041, dmDisabled);
    }
    void Close()
    {
        ReleaseDatabaseProxy(fProxy);
        Stop();
    }

    // The rows of a query, each a list of values; "error: " and the message as the only value of the
    // only row when it fails.
    std::vector<std::vector<Variant>> Query(const std::u16string& aText)
    {
        if (!fDb || !fProxy) return {{Variant(std::u16string(u"error: no database"))}};
        TqmAbstractStatement* statement = nullptr;
        if (fDb->StatementAlloc(statement, 0) != 0) return {{Variant(u"error: " + LastMessage())}};
        uint32_t code = statement->Prepare(stQuery, aText, nullptr);
        TqmAbstractCursor* cursor = nullptr;
        if (code == 0) code = statement->Exec(cursor, omReadOnly, nullptr);
        std::vector<std::vector<Variant>> rows;
        if (code != 0)
            rows = {{Variant(u"error: " + LastMessage())}};
        else if (auto* sqlCursor = dynamic_cast<TqmSqlAbstractCursor*>(cursor))
        {
            std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)> table(
                qmNew<TqmSqlTableProxy>(nullptr, fProxy, sqlCursor, u"r", u"", somReadOnly, false),
                [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
            for (bool more = table->First(); more; more = table->Next())
            {
                std::vector<Variant> row;
                for (int32_t i = 0; i < table->FieldCount(); ++i)
                    if (!table->FieldC(i)->IsHidden()) row.push_back(table->FieldC(i)->GetValue(nullptr));
                rows.push_back(std::move(row));
            }
        }
        else
            qmFree(cursor);
        statement->Close();
        return rows;
    }
    static bool Failed(const std::vector<std::vector<Variant>>& aRows)
    {
        return aRows.size() == 1 && aRows[0].size() == 1 && !aRows[0][0].IsNull() && !aRows[0][0].IsArray() &&
               aRows[0][0].AsString().starts_with(u"error: ");
    }
    TRows Bag(const std::u16string& aText)
    {
        TRows bag;
        for (const auto& row : Query(aText))
        {
            std::u16string text;
            for (size_t i = 0; i < row.size(); ++i)
                text += (i ? u"," : u"") + ValueText(row[i]);
            bag.push_back(text);
        }
        std::sort(bag.begin(), bag.end());
        return bag;
    }

    TState Snapshot()
    {
        TState state;
        for (const char16_t* table : {u"p", u"c", u"audit", u"docs"})
            state.Tables[table] = Bag(u"#I-\r\nSELECT * FROM " + std::u16string(table));
        return state;
    }
    static std::string Show(const TState& aState)
    {
        std::string text;
        for (const auto& [table, rows] : aState.Tables)
            text += Utf16ToUtf8(table) + ": " + sqltest::Show(rows) + "\n";
        return text;
    }

    // The largest autoincrement value of a table in a state (0 without rows).
    static int64_t MaxKey(const TState& aState, const char16_t* aTable)
    {
        int64_t most = 0;
        for (const std::u16string& row : aState.Tables.at(aTable))
            if (!row.starts_with(u"error"))
                most = std::max<int64_t>(most, std::stoll(Utf16ToUtf8(Values(row)[0])));
        return most;
    }

    // Every index of the table holds every record once: the first two fields of its records through
    // each index equal those in the table's own order (the full-text word index is left out).
    void ExpectIndexesWhole(const std::u16string& aTable)
    {
        TqmAbstractCursor* cursor = nullptr;
        ASSERT_EQ(fDb->CursorOpen(cursor, aTable, u"", omReadOnly, smShared, 5000, false), 0u)
            << Utf16ToUtf8(aTable) << ": " << Utf16ToUtf8(LastMessage());
        PqmByteArray record = cursor->RecordBufferAlloc();
        auto walk = [&](const std::u16string& aIndex)
        {
            TRows rows;
            EXPECT_EQ(cursor->SwitchToIndex(aIndex, -1, false), 0u) << Utf16ToUtf8(aIndex);
            cursor->SetToBegin();
            while (cursor->RecordGetNext(qmltNoLock, record) == 0)
                rows.push_back(cursor->GetFieldByIndexAsVariant(record, 0).AsString() + u"/" +
                               ValueText(cursor->GetFieldByIndexAsVariant(record, 1)));
            std::sort(rows.begin(), rows.end());
            return rows;
        };
        const TRows all = walk(u"");
        TqmMainIndicesDescriptor* indices = cursor->TableDescriptor()->IndicesDescriptor();
        for (int32_t i = 0; indices && i < indices->IndexCount(); ++i)
        {
            const std::u16string name = indices->IndexDescriptor(i)->Name();
            if (name == u"Words") continue;
            EXPECT_EQ(walk(name), all) << Utf16ToUtf8(aTable) << " index " << Utf16ToUtf8(name);
        }
        cursor->RecordBufferFree(record);
        qmFree(cursor);
    }

    static std::set<std::u16string> Tokens(const std::u16string& aTitle, const std::u16string& aBody)
    {
        std::set<std::u16string> tokens;
        for (const std::u16string* text : {&aTitle, &aBody})
        {
            std::u16string word;
            for (char16_t c : *text + u" ")
            {
                if (c != u' ')
                {
                    word += c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
                    continue;
                }
                if (!word.empty()) tokens.insert(word);
                word.clear();
            }
        }
        return tokens;
    }

    // The invariants of the folder as it is now: every index whole, the audit trail replayed gives the
    // tags of p, every child's parent exists, each row's memo and BLOB are whole, CONTAINS equals a scan
    // of the documents and, with aPlanned, planned queries equal unplanned ones.
    void ExpectInvariants(bool aPlanned)
    {
        for (const char16_t* table : {u"p", u"c", u"audit", u"docs"})
            ExpectIndexesWhole(table);

        std::map<int64_t, int64_t> tags;
        for (const auto& row : Query(u"#I-\r\nSELECT id, tag, memo, data FROM p"))
        {
            ASSERT_FALSE(Failed({row})) << Utf16ToUtf8(row[0].AsString());
            const int32_t tag = int32_t(row[1].AsInt64());
            tags[row[0].AsInt64()] = tag;
            const std::u16string memo = row[2].IsNull() ? u"" : row[2].AsString();
            EXPECT_TRUE(memo == MemoOf(tag)) << "memo of " << row[0].AsInt64() << ": " << memo.size()
                                             << " characters, " << MemoOf(tag).size() << " expected";
            const std::vector<uint8_t> data = row[3].IsNull() ? std::vector<uint8_t>() : row[3].AsBytes();
            EXPECT_TRUE(data == BlobOf(tag)) << "BLOB of " << row[0].AsInt64() << ": " << data.size()
                                             << " bytes, " << BlobOf(tag).size() << " expected";
        }
        std::map<int64_t, int64_t> replayed;
        for (const auto& row : Query(u"#I-\r\nSELECT op, id, oldid, tag FROM audit ORDER BY n"))
        {
            ASSERT_FALSE(Failed({row})) << Utf16ToUtf8(row[0].AsString());
            const std::u16string op = row[0].AsString();
            if (op == u"d")
                replayed.erase(row[1].AsInt64());
            else
            {
                if (op == u"u") replayed.erase(row[2].AsInt64());
                replayed[row[1].AsInt64()] = row[3].AsInt64();
            }
        }
        EXPECT_EQ(replayed, tags) << "the audit trail does not give the rows of p";
        for (const auto& row : Query(u"#I-\r\nSELECT n, pid FROM c"))
        {
            ASSERT_FALSE(Failed({row})) << Utf16ToUtf8(row[0].AsString());
            EXPECT_TRUE(tags.count(row[1].AsInt64())) << "child " << row[0].AsInt64() << " of no parent";
        }

        for (const char16_t* text : aPlanned ? cPlanned : std::span<const char16_t* const>())
        {
            const TRows unplanned = Bag(u"#I-\r\n" + std::u16string(text));
            EXPECT_EQ(Bag(text), unplanned) << Utf16ToUtf8(text);
        }

        std::map<int64_t, std::set<std::u16string>> docs;
        for (const auto& row : Query(u"#I-\r\nSELECT ID, Title, Body FROM docs"))
        {
            ASSERT_FALSE(Failed({row})) << Utf16ToUtf8(row[0].AsString());
            docs[row[0].AsInt64()] =
                Tokens(row[1].IsNull() ? u"" : row[1].AsString(), row[2].IsNull() ? u"" : row[2].AsString());
        }
        std::vector<std::pair<std::u16string, std::function<bool(const std::set<std::u16string>&)>>> searches;
        for (const char16_t* word : cWords)
            searches.push_back({u"'" + std::u16string(word) + u"'",
                                [word](const std::set<std::u16string>& aTokens)
                                { return aTokens.count(word) > 0; }});
        for (const char16_t* prefix : {u"ci", u"ke", u"a"})
            searches.push_back({u"STARTS WITH '" + std::u16string(prefix) + u"'",
                                [prefix](const std::set<std::u16string>& aTokens)
                                {
                                    for (const std::u16string& token : aTokens)
                                        if (token.starts_with(prefix)) return true;
                                    return false;
                                }});
        for (const auto& [search, holds] : searches)
        {
            TRows expected;
            for (const auto& [id, tokens] : docs)
                if (holds(tokens)) expected.push_back(Num(id));
            std::sort(expected.begin(), expected.end());
            const std::u16string text = u"SELECT ID FROM docs WHERE CONTAINS(Words, " + search + u")";
            EXPECT_EQ(Bag(text), expected) << Utf16ToUtf8(text);
        }
    }

    // docs (ID unique, Kind, Title, Body) with a full-text index Words over Title and Body.
    void BuildDocs()
    {
        TDocsDictionary dict = NewDocsDictionary(12);
        ASSERT_EQ(fDb->TableBuild(false, u"docs", u"", dict.get(), tsPersistent, false), 0u)
            << Utf16ToUtf8(LastMessage());
    }

    // Runs a unit; 0 or its code.
    uint32_t RunUnit(const TUnit& aUnit)
    {
        if (aUnit.Pack.empty()) return Run(aUnit.Sql);
        if (!fDb) return 1;
        TqmAbstractTaskInfo* task = nullptr;
        if (uint32_t code = fDb->TablePack(aUnit.Pack, u"", task)) return code;
        // The pack runs on a thread of its own.
        const TqmTaskStatus status = test::WaitForTask(task);
        qmFree(task);
        return status.tsErrorCode;
    }
    static std::string Show(const TUnit& aUnit)
    {
        const std::u16string shown = aUnit.Pack.empty() ? aUnit.Sql : u"pack " + aUnit.Pack;
        return Utf16ToUtf8(shown.size() > 300 ? shown.substr(0, 300) + u"..." : shown);
    }

    // The random script's generator: it picks keys from the state the folder has now.
    class TGenerator
    {
      public:
        explicit TGenerator(uint32_t aSeed) : fRandom(aSeed) {}

        TUnit Next(const TState& aState)
        {
            Read(aState);
            const uint32_t kind = Pick(100);
            if (kind < 45) return {Statement()};
            if (kind < 80)
            {
                std::u16string script = u"START TRANSACTION";
                for (uint32_t n = 1 + Pick(4); n > 0; --n)
                    script += u"; " + Statement();
                return {script + (Pick(3) ? u"; COMMIT" : u"; ROLLBACK")};
            }
            // ALTER TABLE rewrites the rows: a column comes or goes.
            if (kind < 86)
                return {fExtraP ? u"ALTER TABLE p DROP extra" : u"ALTER TABLE p ADD extra INT DEFAULT 7"};
            if (kind < 91)
                return {fExtraC ? u"ALTER TABLE c DROP w" : u"ALTER TABLE c ADD w VARCHAR(9) DEFAULT 'ww'"};
            return {u"", Pick(2) ? u"p" : u"c"};
        }

      private:
        uint32_t Pick(uint32_t aRange) { return fRandom() % aRange; }
        void Read(const TState& aState)
        {
            fP.clear();
            fDocs.clear();
            fExtraP = fExtraC = false;
            for (const std::u16string& row : aState.Tables.at(u"p"))
                if (!row.starts_with(u"error"))
                {
                    fP.push_back(std::stoll(Utf16ToUtf8(Values(row)[0])));
                    fExtraP = Values(row).size() > 8;
                }
            for (const std::u16string& row : aState.Tables.at(u"c"))
                if (!row.starts_with(u"error")) fExtraC = Values(row).size() > 4;
            for (const std::u16string& row : aState.Tables.at(u"docs"))
                if (!row.starts_with(u"error")) fDocs.push_back(std::stoll(Utf16ToUtf8(Values(row)[0])));
        }
        // An existing id of p, now and then one that is not there.
        int64_t SomeP()
        {
            return fP.empty() || Pick(8) == 0 ? int64_t(1 + Pick(fNextId)) : fP[Pick(uint32_t(fP.size()))];
        }
        std::u16string Code()
        {
            // Few enough to collide, now and then only in case.
            static const char16_t* bases[] = {u"ab", u"cd", u"ef"};
            std::u16string code = bases[Pick(3)] + Num(Pick(12));
            for (char16_t& c : code)
                if (c >= u'a' && c <= u'z' && Pick(3) == 0) c = char16_t(c - 32);
            return code;
        }
        std::u16string Name()
        {
            static const char16_t* names[] = {u"anna", u"Bert", u"carl", u"Mona",
                                              u"mike", u"Sara", u"tom",  u"Zoe"};
            std::u16string name = names[Pick(8)];
            if (Pick(3) == 0) name[0] = name[0] >= u'a' ? char16_t(name[0] - 32) : char16_t(name[0] + 32);
            return name;
        }
        std::u16string Words(uint32_t aMost)
        {
            std::u16string text;
            for (uint32_t n = Pick(aMost + 1); n > 0; --n)
            {
                std::u16string word = cWords[Pick(std::size(cWords))];
                if (Pick(4) == 0) word[0] = char16_t(word[0] - 32);
                text += (text.empty() ? u"" : u" ") + word;
            }
            return text;
        }
        std::u16string PRow()
        {
            const int32_t tag = int32_t(Pick(64));
            return u"(" + Num(fNextId++) + u", '" + Code() + u"', " + Num(Pick(4)) + u", " + Num(Pick(10)) +
                   u", '" + Name() + u"', " + Num(tag) + u", '" + MemoOf(tag) + u"', " + BlobLiteral(tag) +
                   u")";
        }
        std::u16string Statement()
        {
            switch (Pick(14))
            {
            case 0:
            case 1:
            {
                std::u16string text =
                    u"INSERT INTO p (id, code, grp, rnk, name, tag, memo, data) VALUES " + PRow();
                for (uint32_t n = Pick(3); n > 0; --n)
                    text += u", " + PRow();
                return text;
            }
            case 2:
            {
                const int32_t tag = int32_t(Pick(64));
                return u"UPDATE p SET rnk = rnk + 1, tag = " + Num(tag) + u", memo = '" + MemoOf(tag) +
                       u"', data = " + BlobLiteral(tag) + u" WHERE grp = " + Num(Pick(4));
            }
            case 3:
                return u"UPDATE p SET code = '" + Code() + u"', name = '" + Name() + u"' WHERE id = " +
                       Num(SomeP());
            case 4:
                return u"UPDATE p SET id = " + Num(fNextId++) + u" WHERE id = " + Num(SomeP());
            case 5:
                return u"DELETE FROM p WHERE id = " + Num(SomeP());
            case 6:
                return u"DELETE FROM p WHERE rnk > " + Num(6 + Pick(6)) + u" AND grp = " + Num(Pick(4));
            case 7:
            case 8:
            {
                std::u16string text = u"INSERT INTO c (pid, qty, note) VALUES ";
                for (uint32_t n = 1 + Pick(3); n > 0; --n)
                {
                    const int32_t tag = int32_t(Pick(4));
                    text += u"(" + Num(SomeP()) + u", " + Num(Pick(50)) + u", '" + MemoOf(tag) + u"')" +
                            (n > 1 ? u", " : u"");
                }
                return text;
            }
            case 9:
                return u"UPDATE c SET qty = qty * 2 + 1 WHERE pid = " + Num(SomeP());
            case 10:
                return u"DELETE FROM c WHERE qty > " + Num(20 + Pick(80));
            case 11:
            {
                std::u16string text = u"INSERT INTO docs (ID, Kind, Title, Body) VALUES ";
                for (uint32_t n = 1 + Pick(3); n > 0; --n)
                {
                    // Now and then an ID that is there already.
                    const int64_t id =
                        !fDocs.empty() && Pick(6) == 0 ? fDocs[Pick(uint32_t(fDocs.size()))] : fNextDoc++;
                    text += u"(" + Num(id) + u", " + Num(Pick(3)) + u", '" + Words(2) + u"', '" + Words(6) +
                            u"')" + (n > 1 ? u", " : u"");
                }
                return text;
            }
            case 12:
                return u"UPDATE docs SET Body = '" + Words(6) + u"' WHERE Kind = " + Num(Pick(3)) +
                       u" AND ID > " + Num(Pick(fNextDoc));
            default:
                return u"DELETE FROM docs WHERE ID = " +
                       Num(fDocs.empty() ? 1 : fDocs[Pick(uint32_t(fDocs.size()))]);
            }
        }

        std::mt19937 fRandom;
        std::vector<int64_t> fP, fDocs;
        uint32_t fNextId = 1;
        uint32_t fNextDoc = 1;
        // Whether p and c have their added column (known from their rows; without rows the last ALTER).
        bool fExtraP = false, fExtraC = false;
    };

    // After a cut: the state must be one of aAllowed (aAllowed.back() alone when the unit had
    // succeeded); then the invariants, autoincrement values above aMaxC and aMaxAudit, and writes.
    void CheckAfterCut(const TState& found, const std::vector<const TState*>& aAllowed, bool aDone,
                       int64_t aMaxC, int64_t aMaxAudit)
    {
        bool matches = false;
        for (size_t i = aDone ? aAllowed.size() - 1 : 0; i < aAllowed.size(); ++i)
            matches = matches || found == *aAllowed[i];
        ASSERT_TRUE(matches) << (aDone ? "the unit had succeeded, its state" : "states allowed") << ":\n"
                             << Show(*aAllowed.back()) << "before:\n"
                             << Show(*aAllowed.front()) << "found:\n"
                             << Show(found);
        ExpectInvariants(true);
        // New keys lie above every committed one; the folder takes writes through every structure.
        const std::u16string id = u"999001";
        ASSERT_EQ(Run(u"INSERT INTO p (id, code, grp, rnk, name, tag, memo, data) VALUES (" + id +
                      u", 'zz1', 1, 1, 'new', 14, '" + MemoOf(14) + u"', " + BlobLiteral(14) + u")"),
                  0u)
            << Utf16ToUtf8(LastMessage());
        ASSERT_EQ(Run(u"INSERT INTO c (pid, qty) VALUES (" + id + u", 1), (" + id + u", 2)"), 0u)
            << Utf16ToUtf8(LastMessage());
        for (const auto& row : Query(u"SELECT n FROM c WHERE pid = " + id))
            EXPECT_GT(row[0].AsInt64(), aMaxC) << "an autoincrement value came again";
        for (const auto& row : Query(u"SELECT n FROM audit WHERE id = " + id))
            EXPECT_GT(row[0].AsInt64(), aMaxAudit) << "an audit key came again";
        ASSERT_EQ(Run(u"INSERT INTO docs (ID, Kind, Title, Body) VALUES (" + id + u", 0, 'alpha', 'beta')"),
                  0u)
            << Utf16ToUtf8(LastMessage());
        ASSERT_EQ(Run(u"DELETE FROM p WHERE id = " + id), 0u) << Utf16ToUtf8(LastMessage());
        EXPECT_TRUE(Query(u"SELECT n FROM c WHERE pid = " + id).empty()) << "the cascade left children";
        for (const char16_t* table : {u"p", u"c", u"audit", u"docs"})
            ExpectIndexesWhole(table);
    }

    struct TCut
    {
        uint64_t At = 0;
        bool After = false;
        uint64_t Harsh = 0;
    };

    // The folder with the schema and documents, empty.
    void Prepare(TestFileSystem& aPrepared, std::vector<TState>& aHistory)
    {
        aPrepared.CreateDirectory(u"/db/");
        ScopedDefaultFileSystem scope(aPrepared);
        Open();
        for (const char16_t* text : cSchema)
            ASSERT_EQ(Run(text), 0u) << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(LastMessage());
        ASSERT_NO_FATAL_FAILURE(BuildDocs());
        aHistory.push_back(Snapshot());
        Close();
    }

    // One epoch: a process runs the units on a copy of aPrepared (aGenerator, when given, makes aCount
    // of them as it goes), with the state after each appended to aHistory and the folder it leaves in
    // aNext. Then for each of the cuts aCuts chooses (told the syncs before the last unit and in all) a
    // process runs the units again until the power goes, and a new one checks the folder.
    void Epoch(const TestFileSystem& aPrepared, std::vector<TUnit>& aUnits, TGenerator* aGenerator,
               int aCount, std::vector<TState>& aHistory,
               const std::function<std::vector<TCut>(uint64_t, uint64_t)>& aCuts, TestFileSystem& aNext)
    {
        std::vector<uint32_t> codes;
        const size_t first = aHistory.size() - 1;
        uint64_t syncs = 0, lastStarts = 0;
        {
            TestFileSystem fs;
            fs.CopyFrom(aPrepared);
            bool counting = false;
            test::HookedFileSystem hooked(fs, test::qmCountSyncs(counting, syncs));
            ScopedDefaultFileSystem scope(hooked);
            Open();
            for (size_t u = 0; aGenerator ? u < size_t(aCount) : u < aUnits.size(); ++u)
            {
                const TState before = aHistory.back();
                if (aGenerator) aUnits.push_back(aGenerator->Next(before));
                SCOPED_TRACE("unit " + Show(aUnits[u]));
                lastStarts = syncs;
                counting = true;
                codes.push_back(RunUnit(aUnits[u]));
                counting = false;
                aHistory.push_back(Snapshot());
                // A statement that fails, or a transaction that fails or rolls back, leaves nothing.
                if (codes.back() != 0 || aUnits[u].Sql.ends_with(u"ROLLBACK"))
                {
                    EXPECT_EQ(aHistory.back(), before) << "work that failed or rolled back was left";
                }
                ASSERT_NO_FATAL_FAILURE(ExpectInvariants(false));
            }
            ASSERT_NO_FATAL_FAILURE(ExpectInvariants(true));
            Close();
            aNext.CopyFrom(fs);
        }
        for (const TCut& cut : aCuts(lastStarts, syncs))
        {
            SCOPED_TRACE(testing::Message() << "cut at sync " << cut.At << " of " << syncs
                                            << (cut.After ? " after" : " before") << ", harsh " << cut.Harsh);
            TestFileSystem fs;
            fs.CopyFrom(aPrepared);
            bool armed = false;
            test::HookedFileSystem hooked(fs,
                                          test::qmCutPowerAtSync(fs, armed, cut.At, cut.After, cut.Harsh));
            size_t cutUnit = aUnits.size();
            bool done = false;
            {
                ScopedDefaultFileSystem scope(hooked);
                Open();
                armed = true;
                for (size_t u = 0; u < aUnits.size() && armed; ++u)
                {
                    done = RunUnit(aUnits[u]) == codes[u];
                    // Once the power went nothing more of this process runs.
                    if (!armed) cutUnit = u;
                }
                armed = false;
                Close();
            }
            fs.Revive();
            ASSERT_LT(cutUnit, aUnits.size()) << "the cut did not fall in the run";
            SCOPED_TRACE("cut in unit " + std::to_string(cutUnit) + ": " + Show(aUnits[cutUnit]) +
                         (done ? " (it succeeded)" : ""));
            ScopedDefaultFileSystem scope(fs);
            Open();
            // Keys count up to the state found: the later one only when it is the one found.
            const TState& older = aHistory[first + cutUnit];
            const TState& newer = aHistory[first + cutUnit + 1];
            ASSERT_NE(fDb, nullptr) << "the folder does not open: " << Utf16ToUtf8(LastMessage());
            const TState found = Snapshot();
            const size_t last = first + cutUnit + (found == older ? 0 : 1);
            int64_t maxC = 0, maxAudit = 0;
            for (size_t h = 0; h <= last; ++h)
            {
                maxC = std::max(maxC, MaxKey(aHistory[h], u"c"));
                maxAudit = std::max(maxAudit, MaxKey(aHistory[h], u"audit"));
            }
            CheckAfterCut(found, {&older, &newer}, done, maxC, maxAudit);
            Close();
            if (HasFailure()) return;
        }
    }

    // Epochs of aUnits random units from the empty schema; in each, aCuts cuts at sampled sync points.
    void RunModel(uint32_t aSeed, int aEpochs, int aUnits, int aCuts)
    {
        SCOPED_TRACE(testing::Message() << "seed " << aSeed);
        std::mt19937 random(aSeed);
        TGenerator generator(aSeed * 7919 + 1);
        TestFileSystem prepared;
        std::vector<TState> history;
        ASSERT_NO_FATAL_FAILURE(Prepare(prepared, history));
        for (int epoch = 0; epoch < aEpochs; ++epoch)
        {
            SCOPED_TRACE(testing::Message() << "epoch " << epoch);
            std::vector<TUnit> units;
            TestFileSystem next;
            ASSERT_NO_FATAL_FAILURE(Epoch(
                prepared, units, &generator, aUnits, history,
                [&](uint64_t, uint64_t aSyncs)
                {
                    std::vector<TCut> cuts;
                    for (int n = 0; n < aCuts && aSyncs > 0; ++n)
                    {
                        TCut cut;
                        cut.At = 1 + random() % aSyncs;
                        cut.After = random() % 2;
                        cut.Harsh = random() % 3 ? 1 + random() % 1000 : 0;
                        cuts.push_back(cut);
                    }
                    return cuts;
                },
                next));
            prepared.CopyFrom(next);
        }
    }
    // aUnits in a process on a copy of aPrepared (whose state is aHistory's only one), cut before and
    // after each sync of the last unit.
    void CutEverywhere(const TestFileSystem& aPrepared, std::vector<TState> aHistory,
                       std::vector<TUnit> aUnits)
    {
        TestFileSystem next;
        ASSERT_NO_FATAL_FAILURE(Epoch(
            aPrepared, aUnits, nullptr, 0, aHistory,
            [](uint64_t aFrom, uint64_t aSyncs)
            {
                std::vector<TCut> cuts;
                for (uint64_t at = aFrom + 1; at <= aSyncs; ++at)
                    for (bool after : {false, true})
                        cuts.push_back({at, after, 0});
                return cuts;
            },
            next));
    }

    TqmSqlDatabaseProxy* fProxy = nullptr;
};

TEST_F(PowerCutModelTest, RandomScriptsCutAtSampledSyncPointsLeaveWholeCommittedStates)
{
    const uint32_t seed = test::TestSeed(2027);
    for (int round = 0; round < test::ScaledRounds(); ++round)
        ASSERT_NO_FATAL_FAILURE(RunModel(seed + uint32_t(round), 3, 6, 5));
}

} // namespace
} // namespace qm::sqltest

namespace qm::sqltest
{
namespace
{

// Reduced cases: commits of a process, then a restructure or a pack of the table they wrote, cut at
// every sync of the latter. The folder's journal of the last commit used to outlive the rename of the
// new file over the table, and recovery undid that commit into the new file (a corrupt index) and into
// the audit table (a lost row).
TEST_F(PowerCutModelTest, ACutInAPackOrRestructureKeepsTheCommitsBeforeIt)
{
    TestFileSystem prepared;
    std::vector<TState> history;
    ASSERT_NO_FATAL_FAILURE(Prepare(prepared, history));
    // Three rows, one renamed by an UPDATE that the trigger audits, in the process of the cut.
    const std::vector<TUnit> commits = {
        {u"INSERT INTO p (id, code, grp, rnk, name, tag) VALUES (1, 'a', 1, 1, 'x', 0), "
         u"(2, 'b', 1, 1, 'y', 0), (3, 'c', 1, 1, 'y', 0)"},
        {u"UPDATE p SET id = 4 WHERE id = 3"}};
    for (const TUnit& last : {TUnit{u"ALTER TABLE p ADD extra INT DEFAULT 7"}, TUnit{u"", u"p"}})
    {
        SCOPED_TRACE(Show(last));
        CutEverywhere(prepared, history, {commits[0], commits[1], last});
    }
}

} // namespace
} // namespace qm::sqltest
