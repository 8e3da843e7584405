// The other forms of the schema, routine and procedural statements of the parser corpus: each
// statement's copy (Clone) is equal to it and dumps and prints the same, and its streamed form reads
// back to a statement that writes the same bytes and dumps the same. What a statement does not copy or
// stream is listed with the reason, and those entries must indeed differ, so the lists stay exact.

#include "SqlNodeTestSupport.h"
#include "SqlParseTestSupport.h"
#include "SqlParserCorpus.h"

#include "platform/WideStrings.h"
#include "sql/qmsqlBaseStreaming.h"
#include "sql/qmsqlCondExp.h"
#include "sql/qmsqlDataDef.h"
#include "sql/qmsqlPSM.h"
#include "sql/qmsqlViews.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <set>

namespace qm::sqltest
{
namespace
{

bool StatementEntry(const std::string& aName)
{
    for (const char* section : {"schema/", "ddltype/", "routine/", "procedural/"})
        if (aName.rfind(section, 0) == 0) return true;
    return false;
}

// A dump without what a copy or a read-back cannot keep: token places, quotes (a name copied is a text,
// not a token), string segments, the default operator tokens, list parents and the CREATE flags (which
// belong to the parsed statement).
std::string Normalised(const std::string& aDump)
{
    static const std::regex tokens(
        " (Op)?At=[^ \n]*| Segments=[0-9]+| Op=[+*]| \\^Tqm[A-Za-z]*List| Create| OrAlter");
    std::string text = std::regex_replace(aDump, tokens, "");
    std::erase(text, '"');
    std::erase(text, '\'');
    return text;
}

struct TRaised
{
    bool Raised = false;
    std::u16string Message;
};

TRaised Raises(const std::function<void()>& aCall)
{
    try
    {
        aCall();
    }
    catch (const EqmBaseException& error)
    {
        return {true, MessageText(error)};
    }
    return {};
}

// The statements of the corpus sections, with their parsed scripts.
struct TStatements
{
    TStatements()
    {
        for (const auto& [name, sql, expected] : ParserCorpus())
        {
            if (!StatementEntry(name)) continue;
            auto parsed = std::make_unique<TParsedScript>(sql);
            if (!parsed->Block) continue;
            for (TqmSqlRootNode* statement : parsed->Block->StatementList())
                Items.push_back({name, statement});
            Scripts.push_back(std::move(parsed));
        }
    }
    std::vector<std::unique_ptr<TParsedScript>> Scripts;
    std::vector<std::pair<std::string, TqmSqlRootNode*>> Items;
};

// Statements that are not copied, by their own rule (procedures, triggers, calls) or because a part of
// them (a query, data manipulation, a transaction) gets its node operations with its own runtime.
bool NotCopiedMessage(const std::u16string& aMessage)
{
    std::string text = Utf16ToUtf8(aMessage);
    return text.find("Method not implemented:") != std::string::npos;
}

// A definition with a collation or character set the engine does not know cannot be copied, compared
// or stored: each resolves the name.
const char kUnknownNames[] = "schema/unknown collation and character set";

bool ExpectedRefusal(const std::string& aEntry, const std::u16string& aMessage)
{
    if (NotCopiedMessage(aMessage)) return true;
    if (aMessage.find(u"An external procedure cannot be stored") != std::u16string::npos)
        return aEntry.starts_with("routine/procedure external");
    return aEntry == kUnknownNames && (aMessage.starts_with(u"Invalid collation name:Klingon") ||
                                       aMessage.starts_with(u"Unknown collation:Klingon"));
}

// Entries whose copy differs from the statement, with the reason.
const std::map<std::string, const char*> kCopyDiffers = {
    {"schema/alter system password", "ALTER SYSTEMPASSWORD copies nothing and is never equal"},
    {"schema/alter system password engine", "ALTER SYSTEMPASSWORD copies nothing and is never equal"},
};

TEST(SqlStatementForms, ACopyIsEqualAndDumpsAndPrintsTheSame)
{
    TStatements statements;
    int copied = 0, refused = 0;
    for (const auto& [name, statement] : statements.Items)
    {
        TqmSqlNode* copy = nullptr;
        TRaised raised = Raises([&] { copy = statement->Clone(statement->Parent()); });
        if (raised.Raised)
        {
            EXPECT_TRUE(ExpectedRefusal(name, raised.Message)) << name << ": " << Utf16ToUtf8(raised.Message);
            ++refused;
            continue;
        }
        ++copied;
        const bool differs = kCopyDiffers.count(name) > 0;
        bool equal = false;
        TRaised compared = Raises([&] { equal = copy->Equals(statement) && statement->Equals(copy); });
        const bool same =
            !compared.Raised && equal && Normalised(DumpTree(copy)) == Normalised(DumpTree(statement)) &&
            Normalised(Utf16ToUtf8(copy->ToString())) == Normalised(Utf16ToUtf8(statement->ToString()));
        if (differs)
        {
            EXPECT_FALSE(same) << name << " is copied equal now";
        }
        else if (compared.Raised)
        {
            EXPECT_TRUE(ExpectedRefusal(name, compared.Message))
                << name << ": " << Utf16ToUtf8(compared.Message);
        }
        else
        {
            EXPECT_TRUE(equal) << name;
            EXPECT_EQ(Normalised(DumpTree(copy)), Normalised(DumpTree(statement))) << name;
            EXPECT_EQ(Normalised(Utf16ToUtf8(copy->ToString())),
                      Normalised(Utf16ToUtf8(statement->ToString())))
                << name;
        }
        qmFreeAndNil(copy);
    }
    EXPECT_GT(copied, 150);
    EXPECT_GT(refused, 10);
}

// Entries whose stored form reads back as something else, with the field that is not stored.
const std::map<std::string, const char*> kStreamDiffers = {
    {"schema/qualified name", "CREATE TABLE does not store its database name"},
    {"schema/every option", "CREATE TABLE stores neither database name nor default comparison flags"},
    {"schema/option spellings", "CREATE TABLE does not store its default comparison flags"},
    {"schema/create alias memory", "CREATE ALIAS does not store the in-memory flag"},
    {"schema/drop table options", "DROP TABLE does not store its database name"},
    {"schema/drop procedure", "DROP PROCEDURE reads back as DROP ROUTINE"},
    {"schema/drop function", "DROP FUNCTION reads back as DROP ROUTINE"},
    {"schema/drop function restrict norestrict", "DROP FUNCTION reads back as DROP ROUTINE"},
    {"schema/drop assembly", "DROP ASSEMBLY does not store IF EXISTS"},
    {"schema/drop alias", "DROP ALIAS does not store IF EXISTS"},
    {"schema/alter cast best fit",
     "ALTER TABLE writes flags that ignore nothing for a type change without them"},
    {"schema/create unique index options",
     "an index column stores the locale its collation names, not the name"},
    {"procedural/every construct", "a function does not store its database name"},
    {"routine/procedure without queries", "a procedure stores neither its database name nor DETERMINISTIC"},
    {"routine/function parameters",
     "a function stores neither its database name nor its return character set, "
     "code page and collation"},
    {"routine/function external", "a function does not store LANGUAGE CLR"},
};

TEST(SqlStatementForms, TheStoredFormReadsBackAndWritesTheSameBytes)
{
    qmStartSqlBase();
    qmStartSqlCondExp();
    qmStartSqlPSM();
    qmStartSqlDataDef();
    qmStartSqlViews();
    {
        TStatements statements;
        int streamed = 0;
        // Per entry, whether any of its statements read back other than it was.
        std::map<std::string, bool> entryDiffers;
        for (const auto& [name, statement] : statements.Items)
        {
            std::vector<uint8_t> bytes;
            TRaised raised = Raises([&] { bytes = StreamNode(*statement); });
            if (raised.Raised)
            {
                // A query, data manipulation or a transaction inside gets its stored form with its runtime;
                // USE and ALTER SYSTEMPASSWORD are not registered and do not read back.
                EXPECT_TRUE(ExpectedRefusal(name, raised.Message))
                    << name << ": " << Utf16ToUtf8(raised.Message);
                continue;
            }
            TqmSqlNode* read = nullptr;
            TRaised reading = Raises([&] { read = ReadNodeFrom(bytes, statement->Parent()); });
            if (reading.Raised)
            {
                EXPECT_NE(
                    Utf16ToUtf8(reading.Message).find("is not registered with the PSM streaming system"),
                    std::string::npos)
                    << name << ": " << Utf16ToUtf8(reading.Message);
                continue;
            }
            ++streamed;
            EXPECT_EQ(StreamNode(*read), bytes) << name;
            const bool same = Normalised(DumpTree(read)) == Normalised(DumpTree(statement));
            entryDiffers[name] = entryDiffers[name] || !same;
            if (!kStreamDiffers.count(name))
            {
                EXPECT_EQ(Normalised(DumpTree(read)), Normalised(DumpTree(statement))) << name;
            }
            qmFreeAndNil(read);
        }
        for (const auto& [name, reason] : kStreamDiffers)
            EXPECT_TRUE(entryDiffers[name]) << name << " reads back the same now (" << reason << ")";
        EXPECT_GT(streamed, 100);
    }
    qmStopSqlViews();
    qmStopSqlDataDef();
    qmStopSqlPSM();
    qmStopSqlCondExp();
    qmStopSqlBase();
}

} // namespace
} // namespace qm::sqltest
