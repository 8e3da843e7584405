// Stored routines and procedural statements as nodes: their SQL texts, what routines copy and compare,
// the function queries a caller asks of a parsed function, parameter and local definitions, the older
// stored forms they read and the damaged ones they refuse.

#include "SqlStatementTestSupport.h"

#include "dictionary/qmsdLocaleDescriptor.h"
#include "foundation/qmllStreams.h"
#include "platform/WideStrings.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlCondExp.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpLiterals.h"
#include "sql/qmsqlDataDef.h"
#include "sql/qmsqlDataDefAliases.h"
#include "sql/qmsqlPSM.h"
#include "sql/qmsqlPSMControl.h"
#include "sql/qmsqlPSMCursors.h"
#include "sql/qmsqlPSMDrops.h"
#include "sql/qmsqlPSMErrorHandling.h"
#include "sql/qmsqlPSMException.h"
#include "sql/qmsqlPSMRoutines.h"
#include "sql/qmsqlPSMStatements.h"
#include "sql/qmsqlTableExpSelect.h"

#include <gtest/gtest.h>

namespace qm::sqltest
{
namespace
{

using PSMTest = SqlStatementTest;

// Each script is parsed and the ToString of every resulting statement is compared character for
// character, doubled spaces included. A change of spacing or keyword in one node's ToString
// therefore fails its case, even when the SQL means the same.
TEST_F(PSMTest, SqlTexts)
{
    // One script may hold several statements; Texts lists the expected text of each, in script
    // order.
    struct Case
    {
        std::u16string Script;
        std::vector<std::u16string> Texts;
    };
    // The texts are a normalised form, not the source: LEAVE prints as BREAK, ITERATE as CONTINUE,
    // CALL is added to a bare f(2), a FETCH without a position prints as CURRENT, and SET z =
    // DEFAULT prints like an assignment of NULL. Parameter and local types are left out, so p(a
    // INT, b INT) gives p(a, b).
    const Case cases[] = {
        {u"CREATE PROCEDURE p(a INT, b INT) SET a = b", {u"CREATE PROCEDURE p(a, b) AS SET a = b; "}},
        {u"CREATE TRIGGER db.tr AFTER INSERT, DELETE ON t WHEN (a > 0) SET NEW.a = 1; CREATE TRIGGER tr2 "
         u"BEFORE "
         u"UPDATE ON t SET x = NULL",
         {u"CREATE TRIGGER db.tr AFTER  INSERT  DELETE  ON t  WHEN ( a > 0) SET NEW.a = 1; ",
          u"CREATE TRIGGER tr2 BEFORE UPDATE  ON t SET x = NULL; "}},
        {u"CREATE FUNCTION f() RETURNS INT RETURN 1", {u"TqmSqlCREATEFUNC.ToString - not impl"}},
        {u"DECLARE a, b INT DEFAULT 1; SET x = 1; SET NEW.y = NULL; SET z = DEFAULT",
         {u"DECLARE a, b", u"SET x = 1", u"SET NEW.y = NULL", u"SET z = NULL"}},
        {u"IF a THEN SET x = 1; ELSEIF b THEN SET x = 2; ELSE SET x = 3; END IF; WHILE a DO LEAVE; END "
         u"WHILE; "
         u"REPEAT ITERATE; UNTIL a END REPEAT; RETURN; RETURN 1 + 2",
         {u"IF  a THEN SET x = 1;  ELSEIF  b THEN SET x = 2;  ELSE SET x = 3;  END IF",
          u"WHILE  a DO BREAK;  END WHILE", u" REPEATCONTINUE;  UNTIL  a END REPEAT", u" RETURN ",
          u" RETURN  1 +  2"}},
        {u"TRY SET x = 1; CATCH TRUE CATCH a = 1 SET y = 2; SET z = 3; END; SIGNAL 'x' || y",
         {u"TRY SET x = 1;  CATCH TRUE  CATCH a = 1 SET y = 2; SET z = 3; END", u"SIGNAL 'x' ||  y"}},
        {u"OPEN c; CLOSE c; FETCH FROM c INTO a, b; FETCH ABSOLUTE 2 FROM c INTO a; FETCH NEXT FROM c INTO a",
         {u"OPEN c", u"CLOSE c", u"FETCH CURRENT FROM c INTO a, b", u"FETCH ABSOLUTE  2 FROM c INTO a",
          u"FETCH NEXT FROM c INTO a"}},
        {u"EXECUTE IMMEDIATE 'x' || y; CALL db.p(1, a); f(2); LOGMESSAGE('a', 1); ASSERT TABLE a = TABLE b "
         u"IGNORE "
         u"ORDER",
         {u"EXECUTE IMMEDIATE 'x' ||  y", u"CALL db.p( 1,  a)", u"CALL f( 2)", u"LOG('a',  1)",
          u"ASSERT TABLE a = b IGNORE ORDER"}},
        {u"DROP PROCEDURE IF EXISTS db.p; DROP TRIGGER IF EXISTS db.tr; CREATE SCRIPT ASSEMBLY a FROM "
         u"'a.js'; CREATE "
         u"ASSEMBLY b FROM 'b'; DROP ASSEMBLY IF EXISTS a",
         {u"DROP ROUTINE db.p IF EXISTS", u"DROP TRIGGER tr", u"CREATE SCRIPT ASSEMBLY a FROM 'a.js'",
          u"CREATE  ASSEMBLY b FROM 'b'", u"DROP ASSEMBLY  IF EXISTS a"}},
    };
    for (const Case& item : cases)
    {
        std::vector<TqmSqlRootNode*> statements = Statements(item.Script);
        // The counts must agree before the loop, which indexes Texts by the statement's position;
        // a script that parsed into more statements would otherwise read past the end of the
        // vector.
        ASSERT_EQ(statements.size(), item.Texts.size()) << Utf16ToUtf8(item.Script);
        for (size_t i = 0; i < statements.size(); ++i)
            EXPECT_EQ(Utf16ToUtf8(statements[i]->ToString()), Utf16ToUtf8(item.Texts[i]))
                << Utf16ToUtf8(item.Script);
    }
}

// Pins which of the two operations each node supports. Procedures, triggers and calls raise on
// both, a LOG statement can be copied but not compared, and a USE can be copied while its
// comparison answers false instead of raising.
TEST_F(PSMTest, ProceduresTriggersAndCallsAreNotCopiedOrCompared)
{
    std::vector<TqmSqlRootNode*> statements = Statements(
        u"CREATE PROCEDURE p() SET a = 1; CREATE TRIGGER tr BEFORE INSERT ON t SET a = 1; CALL p(1)");
    ASSERT_EQ(statements.size(), 3u);
    for (TqmSqlRootNode* statement : statements)
    {
        // Clone raises instead of returning, so there is no copy to free on this path, unlike the
        // LOG and USE copies below.
        EXPECT_EQ(RaisedBy([&] { statement->Clone(statement->Parent()); }).Message,
                  u"Error in statement: Method not implemented:");
        // Comparing a statement with itself is the easiest case to answer true, so the error shows
        // that nothing is compared at all.
        EXPECT_EQ(RaisedBy([&] { statement->Equals(statement); }).Message,
                  u"Error in statement: Method not implemented:");
    }
    auto* log = First<TqmSqlLogStatement>(u"LOGMESSAGE(1, 'x')");
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(RaisedBy([&] { log->Equals(log); }).Message, u"Error in statement: Method not implemented:");
    // The copy gets the same parent as the original. Since Equals raises for this class, the copy
    // is checked through its text, and it is then released with FreeNode.
    auto* copy = static_cast<TqmSqlLogStatement*>(log->Clone(log->Parent()));
    EXPECT_EQ(copy->ToString(), log->ToString());
    TqmSqlNode::FreeNode(copy);
    // A USE is never equal, not even to itself; its copy names the same alias.
    auto* use = First<TqmSqlUseAlias>(u"USE \"other db\"");
    ASSERT_NE(use, nullptr);
    EXPECT_FALSE(use->Equals(use));
    auto* useCopy = static_cast<TqmSqlUseAlias*>(use->Clone(use->Parent()));
    // The alias comes back without its quotes and with its space kept, in the copy as in the
    // script.
    EXPECT_EQ(useCopy->AliasNameStr(), u"other db");
    TqmSqlNode::FreeNode(useCopy);
    // A procedure's dependency questions go to its body.
    auto* procedure = First<TqmSqlCREATEPROC>(u"CREATE PROCEDURE p() SET a = 1");
    ASSERT_NE(procedure, nullptr);
    // The body, SET a = 1, names no table, so the answer for t is false; it must come back as a
    // plain answer and not as the error that Clone and Equals raise.
    EXPECT_FALSE(procedure->RefersTo(u"t"));
}

// ReturnsTable is decided by the RETURN statements found in the body, not by the declared RETURNS
// TABLE alone. The rest of the test covers the arguments, characteristics and copy of one
// function, and the check on its parameter names.
TEST_F(PSMTest, AParsedFunctionAnswersWhatItsCallersAsk)
{
    struct Case
    {
        std::u16string Script;
        bool Table;
    };
    // Four of the cases declare TABLE, but only the first and third answer true. With two RETURNs
    // both must give a query: SELECT a and SELECT b pass, while SELECT a and 1 do not. A body
    // without a RETURN gives false, and so does an EXTERNAL function that returns INT.
    const Case cases[] = {
        {u"CREATE FUNCTION f() RETURNS TABLE RETURN (SELECT a FROM t)", true},
        {u"CREATE FUNCTION f() RETURNS INT RETURN 1", false},
        {u"CREATE FUNCTION f() RETURNS TABLE BEGIN IF a THEN RETURN SELECT a FROM t; END IF; RETURN SELECT b "
         u"FROM "
         u"u; END",
         true},
        {u"CREATE FUNCTION f() RETURNS TABLE BEGIN IF a THEN RETURN SELECT a FROM t; END IF; RETURN 1; END",
         false},
        {u"CREATE FUNCTION f() RETURNS TABLE BEGIN SET a = 1; END", false},
        {u"CREATE FUNCTION f() RETURNS INT EXTERNAL", false},
    };
    for (const Case& item : cases)
    {
        auto* function = First<TqmSqlCREATEFUNC>(item.Script);
        ASSERT_NE(function, nullptr) << Utf16ToUtf8(item.Script);
        EXPECT_EQ(function->ReturnsTable(), item.Table) << Utf16ToUtf8(item.Script);
        EXPECT_TRUE(function->IsStoredFunction());
        EXPECT_TRUE(function->FIntrinsic);
    }
    auto* function = First<TqmSqlCREATEFUNC>(
        u"CREATE FUNCTION f(a INT, b VARCHAR(5)) RETURNS INT DETERMINISTIC MODIFIES SQL DATA RETURN a");
    ASSERT_NE(function, nullptr);
    EXPECT_EQ(function->GetArgCount(), 2);
    EXPECT_TRUE(function->IsDeterministic());
    EXPECT_TRUE(function->ModifiesData());
    // GetParm counts from 0, so index 1 is the second parameter, b.
    EXPECT_EQ(function->GetParm(1)->FNameStr, u"b");
    // No mode is written for b, and a parameter without one is an input parameter.
    EXPECT_EQ(function->GetParm(1)->FMode, pmIn);
    // A copy is equal and keeps every definition; the copy's literal defaults are its own.
    auto* copy = static_cast<TqmSqlCREATEFUNC*>(function->Clone(function->Parent()));
    EXPECT_TRUE(copy->Equals(function));
    EXPECT_EQ(copy->FSource, function->FSource);
    // The 5 comes from VARCHAR(5), which shows that the copy carries the size of a parameter and
    // not only its name.
    EXPECT_EQ(copy->GetParm(1)->FSize, 5);
    TqmSqlNode::FreeNode(copy);
    // It runs only on behalf of a caller's context.
    auto values = MakeTypedVariantList(0);
    // Both pointers are null, so the call has no caller's context to work in and must stop with an
    // assertion instead of computing a result.
    EXPECT_THROW(function->GetValue(*values, nullptr, nullptr), EAssertionFailed);

    // Parameter names are unique, ignoring case; the error names the routine's place.
    TParsedScript duplicate(u"CREATE FUNCTION g(x INT, X INT) RETURNS INT RETURN 1");
    // The message quotes the second spelling, X, but the position is that of the function's name:
    // "CREATE " takes 7 characters and "FUNCTION " 9, so g stands at 17.
    EXPECT_EQ(duplicate.Outcome(), "error: Duplicate name in parameter list:\"X\"  at line 1, pos 17");
}

// Covers how one DECLARE spreads its type and default over several names, and how a cursor DECLARE
// differs by having a single local.
TEST_F(PSMTest, DeclarationsKeepOneDefinitionPerName)
{
    auto* declare = First<TqmSqlDECLAREStatement>(u"DECLARE a, b VARCHAR(5) DEFAULT 'x'");
    ASSERT_NE(declare, nullptr);
    ASSERT_EQ(declare->LocalCount(), 2);
    TqmSqlParmDef* a = declare->GetLocal(0);
    TqmSqlParmDef* b = declare->GetLocal(1);
    EXPECT_EQ(a->FMode, pmInOut);
    ASSERT_NE(a->FDefaultValue, nullptr);
    // The one literal 'x' in the script becomes a separate node for each local. Two definitions
    // sharing a node would both refer to it when one of them is changed or freed.
    EXPECT_NE(a->FDefaultValue, b->FDefaultValue);
    // The default hangs below the DECLARE itself, so it belongs to the statement's tree.
    EXPECT_EQ(a->FDefaultValue->Parent(), declare);
    // Value definitions compare their types and defaults, not their names; cursors compare names first.
    EXPECT_TRUE(a->Equals(*b));
    // Built outside any statement and without a default, whereas a has the literal 'x'; the
    // comparison below must therefore fail for a reason other than the name.
    std::unique_ptr<TqmSqlParmDef> other(
        qmNew<TqmSqlParmDef>(u"c", qmtNullString, 0, 6, u"", 0, u"", 0, pmInOut, dtNull, nullptr));
    EXPECT_FALSE(a->Equals(*other));

    auto* cursor = First<TqmSqlDECLAREStatement>(u"DECLARE c1, c2 CURSOR FOR SELECT a FROM t");
    ASSERT_NE(cursor, nullptr);
    // Two names are written, but only the first gets a definition: the count is 1 and local 0 is
    // c1.
    ASSERT_EQ(cursor->LocalCount(), 1);
    EXPECT_EQ(cursor->GetLocal(0)->FNameStr, u"c1");
    // The local and the statement point at the same SELECT node, not at two copies of it.
    EXPECT_EQ(cursor->GetLocal(0)->CursorSelect(), cursor->FCursorSelect);
    // Takes the very SELECT that c1 has, so the name is the only thing that can make the two
    // unequal.
    std::unique_ptr<TqmSqlParmDef> otherName(qmNew<TqmSqlParmDef>(u"c3", cursor->FCursorSelect));
    EXPECT_FALSE(cursor->GetLocal(0)->Equals(*otherName));

    // Declaring a cursor for several names by the list form is refused.
    TqmSqlTokenName unused;
    // The statement is put together by hand to call AddLocals directly. FCursorSelect has to be
    // set before that call, because it is what marks the statement as a cursor declaration; the
    // Int32 type passed along does not.
    auto* statement = qmNew<TqmSqlDECLAREStatement>(Owner());
    Owner()->AddStatement(statement);
    statement->FCursorSelect = qmNew<TqmSqlSELECT>(statement);
    // Supplies real name tokens. It must stay alive until AddLocals has run, since the vector
    // holds only pointers to its tokens.
    TParsedScript names(u"SELECT x, y FROM t");
    // Tokens count from 0: SELECT is 0, x is 1, the comma is 2 and y is 3.
    std::vector<PTokenRecord> tokens = {names.Tokens->TokenPtr(1), names.Tokens->TokenPtr(3)};
    EXPECT_EQ(RaisedBy([&] { statement->AddLocals(tokens, qmtInt32, 0, 0, u"", 0, u"", 0, dtNull, nullptr); })
                  .Message,
              u"DECLARE CURSOR must have only one local name");
    // The refusal comes before anything is added, so the statement is not left with the first of
    // the two names.
    EXPECT_EQ(statement->LocalCount(), 0);
}

TEST_F(PSMTest, AnElseIfPartTakesItsConditionAndBlock)
{
    // The script has no ELSEIF, so the count of 1 at the end comes from the part added by hand.
    auto* statement = First<TqmSqlIfStatement>(u"IF a THEN SET x = 1; END IF");
    ASSERT_NE(statement, nullptr);
    // The condition and the block start out as children of the IF statement. AddElseIfBlock moves
    // both below the new part, which is what the parent checks prove; a node left with its old
    // parent would be found in the wrong place by code that climbs the tree.
    auto* condition = qmNew<TqmSqlCondExp>(statement);
    auto* block = qmNew<TqmSqlStatementBlock>(statement);
    TqmSqlElseIfBlock* part = statement->AddElseIfBlock(condition, block);
    EXPECT_EQ(part->Parent(), statement);
    EXPECT_EQ(condition->Parent(), part);
    EXPECT_EQ(block->Parent(), part);
    EXPECT_EQ(statement->ElseIfCount(), 1);
}

TEST_F(PSMTest, AWalkReachesTheCatchConditionsAndHandlers)
{
    auto* statement = First<TqmSqlTRY>(u"TRY SET a = 1; CATCH b = 2 SET c = 3; END");
    ASSERT_NE(statement, nullptr);
    std::vector<std::u16string> classes;
    // The walk hands over every node it visits, and only the class names are kept. The checks
    // count them, so they hold whatever the order of the visit.
    statement->Traverse([&](TqmSqlNode* aNode, void*) { classes.push_back(aNode->ClassName()); }, nullptr,
                        true);
    // One SET is the body's a = 1 and the other the handler's c = 3; a walk that stopped at the
    // body would count 1.
    EXPECT_EQ(std::count(classes.begin(), classes.end(), u"TqmSqlSETStatement"), 2);
    EXPECT_EQ(std::count(classes.begin(), classes.end(), u"TqmSqlCatchBlock"), 1);
    EXPECT_EQ(std::count(classes.begin(), classes.end(), u"TqmSqlCPSimple"), 3);
}

// Records are written by hand, field by field, in the layouts of earlier versions and then read
// back. The fields must keep exactly this order, because one left out or moved makes the reader
// take the following bytes for something else.
TEST_F(PSMTest, OlderStoredFormsAreRead)
{
    auto emptyBlock = [&](TqmSqlPSMWriter& aWriter)
    {
        TqmSqlNodeHold<TqmSqlStatementBlock> block(qmNew<TqmSqlStatementBlock>(nullptr));
        aWriter.WriteNode(*block.get());
    };
    // A procedure of version 1 has no locale of its string literals; version 2 has, 0 meaning none.
    for (int32_t version : {1, 2})
        for (int32_t locale : {0, 0x0411})
        {
            // Version 1 has no place for a locale, so three records remain: version 1, version 2
            // with locale 0, and version 2 with 0x0411.
            if (version == 1 && locale) continue;
            Record record(u"TqmSqlCREATEPROC", version);
            record.W().WriteInt(qmSqlRoutineStreamVersion);
            // This conditional field is the only difference in layout between the two versions.
            if (version == 2) record.W().WriteInt(locale);
            record.W().WriteLString(u"p");
            record.W().WriteWString(u"d");
            // The number of parameters that follow: one, named x, whose mode pmOut is checked
            // after reading.
            record.W().WriteInt(1);
            record.W().WriteLString(u"x");
            record.W().WriteInt(qmtInt32);
            record.W().WriteInt(0);
            record.W().WriteInt(0);
            record.W().WriteInt(pmOut);
            record.W().WriteLString(u"");
            record.W().WriteLString(u"");
            record.W().WriteInt(0);
            record.W().WriteInt(0);
            emptyBlock(record.W());
            record.W().WriteWString(u"CREATE PROCEDURE p(OUT x INT) BEGIN END");
            record.W().WriteInt(nbNone);
            record.W().WriteInt(saReadsData);
            auto* procedure = dynamic_cast<TqmSqlCREATEPROC*>(Read(record.Bytes()));
            ASSERT_NE(procedure, nullptr);
            EXPECT_EQ(procedure->ProcNameStr(), u"p");
            EXPECT_EQ(procedure->GetParm(0)->FMode, pmOut);
            // The access characteristic is the last field written, so its right value also shows
            // that nothing before it was read too short or too long.
            EXPECT_EQ(procedure->FCharacteristics.SqlAccess, saReadsData);
            if (locale)
            {
                ASSERT_NE(procedure->FDefaultStringLocale, nullptr);
                EXPECT_EQ(procedure->FDefaultStringLocale->Locale(), uint32_t(locale));
            }
            else
                EXPECT_EQ(procedure->FDefaultStringLocale, nullptr);
            // A node is written back in the present form, which has the locale. A version 1 record
            // therefore grows by that one 4-byte integer, while a version 2 record keeps its
            // length. The subtraction is unsigned, so a shorter result wraps to a huge number and
            // fails as well.
            EXPECT_EQ(StreamNode(*procedure).size() - record.Bytes().size(), version == 1 ? 4u : 0u);
            TqmSqlNode::FreeNode(procedure);
        }

    // A DECLARE that begins with a count of 0 or more: that many locals without cursor items.
    auto local = [](TqmSqlPSMWriter& aWriter, const char16_t* aName)
    {
        // Writes one Int32 local in the order the reader expects; the old DECLARE forms below
        // share this layout and differ in what stands around it.
        aWriter.WriteLString(aName);
        aWriter.WriteInt(qmtInt32);
        aWriter.WriteInt(0);
        aWriter.WriteInt(0);
        aWriter.WriteLString(u"");
        aWriter.WriteLString(u"");
        aWriter.WriteInt(0);
        aWriter.WriteInt(0);
        aWriter.WriteInt(dtNull);
        aWriter.WriteBool(false);
    };
    Record oldest(u"TqmSqlDECLAREStatement", 1);
    // The first integer is itself the count here, 2 for a and b. Negative values are kept for
    // marking the later forms, which is how the reader tells them apart.
    oldest.W().WriteInt(2);
    local(oldest.W(), u"a");
    local(oldest.W(), u"b");
    auto* declare = dynamic_cast<TqmSqlDECLAREStatement*>(Read(oldest.Bytes()));
    ASSERT_NE(declare, nullptr);
    EXPECT_EQ(declare->ToString(), u"DECLARE a, b");
    TqmSqlNode::FreeNode(declare);
    // -2: the count, locals without cursor items, then an optional cursor for the last.
    Record cursorAfter(u"TqmSqlDECLAREStatement", 1);
    cursorAfter.W().WriteInt(-2);
    // After the -2 marker the count is a field of its own.
    cursorAfter.W().WriteInt(1);
    local(cursorAfter.W(), u"c");
    // No cursor follows, so the last local stays a plain value and FCursorSelect is null after
    // reading.
    cursorAfter.W().WriteBool(false);
    declare = dynamic_cast<TqmSqlDECLAREStatement*>(Read(cursorAfter.Bytes()));
    ASSERT_NE(declare, nullptr);
    EXPECT_EQ(declare->ToString(), u"DECLARE c");
    EXPECT_EQ(declare->FCursorSelect, nullptr);
    // Written today, a DECLARE begins with -3.
    std::vector<uint8_t> bytes = StreamNode(*declare);
    // This record is only a prefix, the class header and the -3, to be compared with the beginning
    // of what StreamNode wrote.
    Record current(u"TqmSqlDECLAREStatement", 1);
    current.W().WriteInt(-3);
    const std::vector<uint8_t> start = current.Bytes();
    // std::equal reads as many bytes from the second range as the first one has, so the length
    // must be checked before it runs.
    ASSERT_GE(bytes.size(), start.size());
    EXPECT_TRUE(std::equal(start.begin(), start.end(), bytes.begin()));
    TqmSqlNode::FreeNode(declare);

    // A stored DROP PROCEDURE reads back as DROP ROUTINE.
    auto* drop = First<TqmSqlDROPROUTINE>(u"DROP PROCEDURE db.p");
    ASSERT_NE(drop, nullptr);
    auto* dropRead = dynamic_cast<TqmSqlDROPROUTINE*>(Read(StreamNode(*drop)));
    ASSERT_NE(dropRead, nullptr);
    // The kind of routine does not survive storing: PROCEDURE goes in and rtAny comes out, which
    // is why the text now says ROUTINE.
    EXPECT_EQ(dropRead->FRoutineType, rtAny);
    EXPECT_EQ(dropRead->ToString(), u"DROP ROUTINE db.p");
    TqmSqlNode::FreeNode(dropRead);
}

// Each record is well formed up to one value outside its range, so the reader gets as far as that
// value, and the expected message names both the field and the number.
TEST_F(PSMTest, DamagedStoredFormsAreRefused)
{
    Record declare(u"TqmSqlDECLAREStatement", 1);
    // Falls between the accepted forms: 0 and above is a count, and -2 and -3 are markers.
    declare.W().WriteInt(-1);
    ExpectDamaged(declare.Bytes(), u"a DECLARE form of -1");
    Record returned(u"TqmSqlRETURN", 1);
    returned.W().WriteInt(5);
    ExpectDamaged(returned.Bytes(), u"a RETURN form of 5");
    Record fetch(u"TqmSqlFetchStatement", 1);
    fetch.W().WriteLString(u"c");
    // The cursor name comes first and is valid; the position is a single byte, unlike the integer
    // forms around it.
    fetch.W().WriteByte(9);
    ExpectDamaged(fetch.Bytes(), u"a FETCH position of 9");
    Record set(u"TqmSqlSETStatement", 1);
    set.W().WriteLString(u"x");
    set.W().WriteInt(3);
    ExpectDamaged(set.Bytes(), u"a value source of 3");
    Record trigger(u"TqmSqlCREATETRIGGER", 2);
    trigger.W().WriteInt(qmSqlRoutineStreamVersion);
    trigger.W().WriteInt(0);
    trigger.W().WriteLString(u"tr");
    trigger.W().WriteLString(u"");
    trigger.W().WriteLString(u"t");
    trigger.W().WriteWString(u"");
    // Everything before this is a complete trigger heading, with the routine version, locale and
    // names in place, so the event set is the first thing to refuse.
    trigger.W().WriteInt(8);
    ExpectDamaged(trigger.Bytes(), u"a trigger event set of 8");
    Record procedure(u"TqmSqlCREATEPROC", 2);
    procedure.W().WriteInt(qmSqlRoutineStreamVersion);
    procedure.W().WriteInt(0);
    procedure.W().WriteLString(u"p");
    procedure.W().WriteWString(u"");
    procedure.W().WriteInt(1);
    procedure.W().WriteLString(u"x");
    procedure.W().WriteInt(qmtInt32);
    procedure.W().WriteInt(0);
    procedure.W().WriteInt(0);
    procedure.W().WriteInt(7);
    // The rest of the parameter is written after the bad mode, so the record does not simply run
    // out of bytes there and the mode remains the reason for the refusal.
    procedure.W().WriteLString(u"");
    procedure.W().WriteLString(u"");
    procedure.W().WriteInt(0);
    procedure.W().WriteInt(0);
    ExpectDamaged(procedure.Bytes(), u"a parameter mode of 7");
}

} // namespace
} // namespace qm::sqltest
