// The schema statements and their parts as nodes: their SQL texts, the locale and code-page accessors
// of column definitions and index columns, the copies of their parts, the older stored forms they read
// and the damaged ones they refuse, and the registration of their classes for streaming.

#include "SqlStatementTestSupport.h"

#include "foundation/qmllStreams.h"
#include "platform/WideStrings.h"
#include "sql/qmsqlCondExp.h"
#include "sql/qmsqlCondExpLiterals.h"
#include "sql/qmsqlDataDef.h"
#include "sql/qmsqlDataDefAliases.h"
#include "sql/qmsqlDataDefIndexes.h"
#include "sql/qmsqlDataDefTables.h"
#include "sql/qmsqlPSMDrops.h"
#include "sql/qmsqlPSMRoutines.h"
#include "sql/qmsqlPSM.h"
#include "sql/qmsqlViews.h"

#include <gtest/gtest.h>

namespace qm::sqltest
{
namespace
{

using DataDefTest = SqlStatementTest;

// The expected texts are the nodes' own printed forms, compared character by character, so they
// differ from the scripts in spelling and spacing. In the first case BLOCKSIZE 8 prints as
// BLOCKSIZE: 8 K, VARCHAR(5) as NULLSTRING(5), and column a, which names no default, gets DEFAULT
// NULL. A change to any ToString in these classes has to be matched here, double blanks included.
TEST_F(DataDefTest, SqlTexts)
{
    struct Case
    {
        std::u16string Script;
        std::u16string Text;
    };
    const Case cases[] = {
        {u"CREATE TABLE t BLOCKSIZE 8 (a INT, b VARCHAR(5) DEFAULT 'x' NOT NULL, c AUTOINC(2, 3) PRIMARY "
         u"KEY, "
         u"d INT CHECK (d > 0) REFERENCES p (k) ON DELETE CASCADE, e NVARCHAR(3) COLLATE 'Japanese XJIS' "
         u"IGNORE "
         u"WIDTH, f VARCHAR(2) CODEPAGE 932 LOCALE 1041, PRIMARY KEY (a, b), FOREIGN KEY (d) REFERENCES q, "
         u"CHECK "
         u"(a < b), LIKE db.s)",
         u"CREATE TABLE t BLOCKSIZE: 8 K ( a INT DEFAULT NULL ,  b NULLSTRING(5) DEFAULT 'x' NOT NULL,  c "
         u"AUTOINC(2, 3) DEFAULT NULL  NOT NULL PRIMARY KEY,  d INT DEFAULT NULL CHECK( d > 0)  FOREIGN KEY "
         u"REFERENCES p (k) ON UPDATE RESTRICT ON DELETE CASCADE,  e NVARCHAR(3) IGNORE WIDTH DEFAULT NULL  "
         u"COLLATION 'Japanese XJIS',  f NULLSTRING(2) DEFAULT NULL  LOCALE 1041 CODEPAGE 932) PRIMARY KEY ( "
         u"a,  b) "
         u"FOREIGN KEY ( d)  REFERENCES qCHECK( a < b)"},
        {u"CREATE TABLE \"my t\" (a INT)", u"CREATE TABLE \"my t\" ( a INT DEFAULT NULL ) "},
        {u"CREATE UNIQUE INDEX i ON t (a DESC, b LOCALE 1041 IGNORE WIDTH NULLS LAST)",
         u"CREATE UNIQUE INDEX i ON t ( a DESC NULLS AT TOP,  b LOCALE:1041 IGNORE WIDTH NULLS AT BOTTOM)"},
        {u"DROP TABLE IF EXISTS db.t", u"DROP TABLE IF EXISTS t"},
        {u"DROP VIEW IF EXISTS v", u"DROP VIEW v IF EXISTS"},
        {u"DROP INDEX IF EXISTS db.t.i", u"DROP INDEX IF EXISTS db.t.i"},
        {u"ALTER TABLE db.t ADD c INT", u"ALTER TABLE db.t ADD c INT DEFAULT NULL "},
        {u"ALTER TABLE t ALTER a SET DEFAULT 5", u"ALTER TABLE t ALTER  a SET DEFAULT  5"},
        {u"ALTER TABLE t ALTER a SET DEFAULT NULL", u"ALTER TABLE t ALTER  a SET DEFAULT NULL"},
        {u"ALTER TABLE t ALTER a DROP DEFAULT", u"ALTER TABLE t ALTER  a DROP DEFAULT"},
        {u"ALTER TABLE t DROP a", u"ALTER TABLE t DROP  a"},
        {u"ALTER TABLE t ADD UNIQUE (a)", u"ALTER TABLE tADD CONSTRAINT"},
        {u"ALTER TABLE t RENAME u IGNORE", u"ALTER TABLE t"},
        {u"CREATE ALIAS a FROM 'p' ENFORCE", u"CREATE ALIAS a FROM p ENFORCE"},
        {u"CREATE ALIAS m FROM MEMORY", u"CREATE ALIAS m FROM MEMORY"},
        {u"ALTER ALIAS a SET PATH TO 'q' ENFORCE", u"ALTER ALIAS a SET PATH TO q ENFORCE"},
        {u"ALTER ALIAS a SET NAME TO b", u"ALTER ALIAS a SET NAME TO b"},
        {u"DROP ALIAS IF EXISTS x", u"DROP ALIAS x"},
        {u"USE x", u""},
        {u"ALTER SYSTEMPASSWORD TO 'pw'", u""},
    };
    for (const Case& item : cases)
    {
        // The count is asserted before front() is called, since front() on an empty vector is
        // undefined. A script that does not give exactly one statement ends the whole test, while
        // a differing text fails just its own case and the loop goes on.
        std::vector<TqmSqlRootNode*> statements = Statements(item.Script);
        ASSERT_EQ(statements.size(), 1u) << Utf16ToUtf8(item.Script);
        EXPECT_EQ(Utf16ToUtf8(statements.front()->ToString()), Utf16ToUtf8(item.Text))
            << Utf16ToUtf8(item.Script);
    }
}

TEST_F(DataDefTest, ACollationOrCharacterSetNameIsResolvedOnFirstNeedAndKept)
{
    // Columns c and d and the table default carry names that cannot be resolved, yet the statement
    // must still parse. The errors are expected from the accessors further down, so moving the
    // lookup into the parser would break this script.
    auto* table =
        First<TqmSqlCREATETABLE>(u"CREATE TABLE t DEFAULT COLLATION 'Klingon' (a VARCHAR(5) COLLATE "
                                 u"'Japanese XJIS', b VARCHAR(5) CHARACTER SET 'ANSI/OEM - Japanese "
                                 u"Shift-JIS', c VARCHAR(5) COLLATE 'Klingon', d VARCHAR(5) CHARACTER SET "
                                 u"'none')");
    ASSERT_NE(table, nullptr);
    TqmSqlTableElement* a = table->GetElement(0);
    // The field is read before Locale() is called, so the 0 proves that parsing stored just the
    // name. The same field read after the call shows the result was kept: 0x0411, which is 1041 in
    // decimal.
    EXPECT_EQ(a->FLocale, 0u);
    EXPECT_EQ(a->Locale(), 0x0411u);
    EXPECT_EQ(a->FLocale, 0x0411u);
    // A character set name goes through the same kind of lookup but answers a code page, here 932
    // for the Shift-JIS name.
    EXPECT_EQ(table->GetElement(1)->Codepage(), 932);
    // The column's message ends right after the name, unlike the table default's message below,
    // which also gives a place.
    EXPECT_EQ(RaisedBy([&] { table->GetElement(2)->Locale(); }).Message, u"Invalid collation name:Klingon");
    EXPECT_EQ(RaisedBy([&] { table->GetElement(3)->Codepage(); }).Message, u"Invalid character set:none");
    // A collation name from the text carries the place of its token; one set as text has none.
    EXPECT_EQ(RaisedBy([&] { table->DefaultLocale(); }).Message,
              u"Invalid collation name:Klingon  at line 1, pos 34");
    // Replacing the name after a failed lookup also shows that the failure was not remembered: the
    // next call looks up Vulcan. Position 34 in the message before it is the opening quote of
    // 'Klingon' in the script, counted from 1.
    table->FDefaultCollationName.Set(u"Vulcan");
    EXPECT_EQ(RaisedBy([&] { table->DefaultLocale(); }).Message, u"Invalid collation name:Vulcan");

    auto* index =
        First<TqmSqlCREATEINDEX>(u"CREATE INDEX i ON t (a COLLATE 'Klingon', b COLLATE 'Japanese XJIS')");
    ASSERT_NE(index, nullptr);
    // Index columns word the error differently from table columns: "Unknown collation" here,
    // "Invalid collation name" there.
    EXPECT_EQ(RaisedBy([&] { index->GetElement(0)->Locale(); }).Message, u"Unknown collation:Klingon");
    // A failed lookup leaves the field at 0, the value it also has before any lookup, so a wrong
    // name never passes for a resolved locale.
    EXPECT_EQ(index->GetElement(0)->FLocaleInt, 0);
    EXPECT_EQ(index->GetElement(1)->Locale(), 0x0411);
    EXPECT_EQ(index->GetElement(1)->FLocaleInt, 0x0411);
}

TEST_F(DataDefTest, PartsAreCopiedWithTheirOwnChildren)
{
    // The two PRIMARY KEY constraints cover the same column and differ just in their names, which
    // lets the comparison below prove that names are left out of it.
    auto* table = First<TqmSqlCREATETABLE>(u"CREATE TABLE t (a DECIMAL(10, 2) DEFAULT 1.5, CONSTRAINT pk "
                                           u"PRIMARY KEY (a), CONSTRAINT other PRIMARY "
                                           u"KEY (a), LIKE Db.Src)");
    ASSERT_NE(table, nullptr);
    TqmSqlTableElement* element = table->GetElement(0);
    // A copy keeps the decimals and the literal default as its own node; either may be freed first.
    for (bool sourceFirst : {true, false})
    {
        // The source is itself a clone, so the loop can free it in either order without touching
        // the element that belongs to the parsed table.
        auto* source = static_cast<TqmSqlTableElement*>(element->Clone(table));
        auto* copy = static_cast<TqmSqlTableElement*>(source->Clone(table));
        EXPECT_EQ(copy->FDecimalPlaces, 2);
        EXPECT_EQ(copy->FDefaultType, dtLiteral);
        ASSERT_NE(copy->FDefaultValue, nullptr);
        // Different pointers, and a parent that is the copy itself, show the default was cloned
        // and not shared. With a shared node, freeing one element would leave the other pointing
        // at freed memory.
        EXPECT_NE(copy->FDefaultValue, source->FDefaultValue);
        EXPECT_EQ(copy->FDefaultValue->Parent(), copy);
        EXPECT_EQ(copy->FCol->Parent(), copy);
        EXPECT_TRUE(copy->Equals(source));
        // The first round frees the source and then the copy, the second round the reverse. A
        // child owned by both would be freed twice in either round.
        TqmSqlNode::FreeNode(sourceFirst ? source : copy);
        TqmSqlNode::FreeNode(sourceFirst ? copy : source);
    }

    // Constraints keep their names but are compared without them.
    TqmSqlTableConstraint* first = table->GetConstraint(0);
    auto* copy = static_cast<TqmSqlTableConstraint*>(first->Clone(table));
    EXPECT_EQ(copy->FName.Get(), u"pk");
    // Compares pk with other: same kind, same column, different name.
    EXPECT_TRUE(first->Equals(table->GetConstraint(1)));
    TqmSqlNode::FreeNode(copy);

    // LIKE sources compare their names ignoring case.
    auto* other = First<TqmSqlCREATETABLE>(u"CREATE TABLE u (b INT, LIKE db.SRC)");
    ASSERT_NE(other, nullptr);
    TqmSqlCloneName* like = table->CloneNames[0];
    // The name keeps the case it was written in, so Db and db differ as stored text, and it is
    // Equals that ignores the case.
    EXPECT_EQ(like->FSchemaName.Get(), u"Db");
    EXPECT_TRUE(like->Equals(other->CloneNames[0]));

    // An index column is copied even without a column.
    auto* index = qmNew<TqmSqlCREATEINDEX>(nullptr);
    // The element is built by hand because it must have no column at all, so both Clone and Equals
    // have to cope with a missing child.
    auto* bare = index->AddElement(qmNew<TqmSqlIndexElement>(index));
    bare->FDescending = true;
    TqmSqlNode* bareCopy = bare->Clone(index);
    EXPECT_TRUE(bareCopy->Equals(bare));
    // The copy was never added to the index's elements, so it needs its own free. The bare element
    // was added and gets no separate call.
    TqmSqlNode::FreeNode(bareCopy);
    qmFreeAndNil(index);
}

TEST_F(DataDefTest, OlderStoredFormsAreRead)
{
    // A table constraint of version 1 has neither referenced columns nor actions.
    Record constraint(u"TqmSqlTableConstraint", 1);
    // The write order is the stored format: each value must come in the sequence and type the
    // reader expects, or every later one is misread. The 1 after the name is the column count and
    // promises exactly one column node.
    constraint.W().WriteBool(false);
    constraint.W().WriteLString(u"fk");
    constraint.W().WriteInt(1);
    TqmSqlColumn* column = qmNew<TqmSqlColumn>(nullptr);
    column->SetColumnNameStr(u"a");
    constraint.W().WriteNode(*column);
    // The column serves just to produce bytes. WriteNode has already put them in the record, so
    // the node can go before the record is read.
    TqmSqlNode::FreeNode(column);
    constraint.W().WriteBool(false);
    constraint.W().WriteBool(false);
    constraint.W().WriteLString(u"master");
    auto* read = dynamic_cast<TqmSqlTableConstraint*>(Read(constraint.Bytes()));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->FName.Get(), u"fk");
    EXPECT_EQ(read->ColCount(), 1);
    EXPECT_EQ(read->FForeignKeyTable.Get(), u"master");
    // Nothing after the table name was written, so the reader must fill in the rest itself: no
    // referenced columns, and raCascade for both actions.
    EXPECT_EQ(read->ForeignColCount(), 0);
    EXPECT_EQ(read->FUpdateAction, raCascade);
    EXPECT_EQ(read->FDeleteAction, raCascade);
    TqmSqlNode::FreeNode(read);

    // An ALTER TABLE of version 1 ends after the constraint name: no access qualifier, no type change.
    auto* alter = First<TqmSqlALTERTABLE>(u"ALTER TABLE t ALTER a CAST AS INT RESTRICT");
    ASSERT_NE(alter, nullptr);
    Record old(u"TqmSqlALTERTABLE", 1);
    alter->SaveToStream(old.W());
    auto* readAlter = dynamic_cast<TqmSqlALTERTABLE*>(Read(old.Bytes()));
    ASSERT_NE(readAlter, nullptr);
    EXPECT_EQ(readAlter->FAlteration, saAlter);
    EXPECT_EQ(readAlter->FCol->ColumnNameStr(), u"a");
    // These are the defaults for what version 1 does not hold, although the statement that was
    // saved said RESTRICT and CAST AS INT.
    EXPECT_EQ(readAlter->AccessQualifier, aqNopref);
    EXPECT_FALSE(readAlter->FChangeType);
    TqmSqlNode::FreeNode(readAlter);
}

TEST_F(DataDefTest, AStoredProcedureKeepsItsSchemaStatements)
{
    auto* procedure = First<TqmSqlCREATEPROC>(u"CREATE PROCEDURE p() BEGIN CREATE TABLE db.t DESCRIPTION "
                                              u"'tee' BLOCKSIZE 16 DEFAULT COLLATION 'Japanese "
                                              u"XJIS' IGNORE WIDTH (a INT NOT NULL, b VARCHAR(5) DEFAULT "
                                              u"'x', PRIMARY KEY (a), LIKE s); DROP PROCEDURE "
                                              u"q; END");
    ASSERT_NE(procedure, nullptr);
    auto* read = dynamic_cast<TqmSqlCREATEPROC*>(Read(StreamNode(*procedure)));
    ASSERT_NE(read, nullptr);
    // Asserted because the list is indexed with 0 and 1 below.
    ASSERT_EQ(read->FBlock->StatementList().size(), 2u);
    auto* table = dynamic_cast<TqmSqlCREATETABLE*>(read->FBlock->StatementList()[0]);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->FTableName.Get(), u"t");
    EXPECT_EQ(table->FTableDescription.Get(), u"tee");
    EXPECT_EQ(table->FBlockSize, 16);
    EXPECT_EQ(table->DefaultLocale(), 0x0411u);
    // The parentheses hold four items, but they are kept in three lists: two columns here, one
    // constraint, and one LIKE source.
    ASSERT_EQ(table->ElementCount(), 2);
    EXPECT_TRUE(table->GetElement(0)->FRequired);
    EXPECT_EQ(table->GetElement(1)->FDefaultType, dtLiteral);
    EXPECT_EQ(table->GetElement(1)->FSize, 5);
    ASSERT_EQ(table->ConstraintCount(), 1);
    EXPECT_TRUE(table->GetConstraint(0)->FPrimaryKey);
    ASSERT_EQ(table->CloneNames.Count(), 1);
    // The LIKE source remembers where it stood among the columns. Two columns come before it,
    // giving 2; the PRIMARY KEY between them is not counted, or it would be 3.
    EXPECT_EQ(table->CloneNames[0]->FIndex, 2);
    // Neither the database name nor the default comparison flags are stored.
    EXPECT_EQ(table->FDatabaseName.Get(), u"");
    // The script does give both db and IGNORE WIDTH, so the empty name and the null pointer come
    // from storing, not from the input.
    EXPECT_EQ(table->FDefaultCompareFlags, nullptr);
    // A stored DROP PROCEDURE reads back as DROP ROUTINE.
    auto* drop = dynamic_cast<TqmSqlDROPROUTINE*>(read->FBlock->StatementList()[1]);
    ASSERT_NE(drop, nullptr);
    EXPECT_EQ(drop->FRoutineType, rtAny);
    EXPECT_EQ(drop->ToString(), u"DROP ROUTINE q");
    // The table and drop pointers lead into this procedure's block, so they are not freed
    // separately and must not be used after this call.
    TqmSqlNode::FreeNode(read);
}

TEST_F(DataDefTest, DamagedStoredFormsAreRefused)
{
    Record alteration(u"TqmSqlALTERTABLE", 2);
    // The record stops right after this value, so the refusal has to come from checking the
    // alteration itself, before anything further is read.
    alteration.W().WriteInt(99);
    ExpectDamaged(alteration.Bytes(), u"an alteration of 99");

    Record index(u"TqmSqlIndexElement", 1);
    TqmSqlColumn* column = qmNew<TqmSqlColumn>(nullptr);
    column->SetColumnNameStr(u"a");
    // Everything ahead of the last number is well formed, so the reader gets as far as the null
    // behaviour and the message can name the 5.
    index.W().WriteNode(*column);
    TqmSqlNode::FreeNode(column);
    index.W().WriteBool(false);
    index.W().WriteBool(false);
    index.W().WriteBool(false);
    index.W().WriteInt(0);
    index.W().WriteInt(5);
    ExpectDamaged(index.Bytes(), u"a null behaviour of 5");

    // A constraint whose column is another class of node.
    Record constraint(u"TqmSqlTableConstraint", 2);
    constraint.W().WriteBool(false);
    constraint.W().WriteLString(u"");
    constraint.W().WriteInt(1);
    // The literal is a sound node in itself; it is refused because of its class. Without that
    // check the reader would treat it as a column.
    TqmSqlNode* literal = qmNew<TqmSqlNullLiteral>(nullptr);
    constraint.W().WriteNode(*literal);
    TqmSqlNode::FreeNode(literal);
    ExpectDamaged(constraint.Bytes(), u"a TqmSqlNullLiteral where a TqmSqlColumn belongs");
}

TEST_F(DataDefTest, TheUnitsRegisterTheirClassesForStreaming)
{
    // A class missing from registration can still be parsed and printed, but a stored procedure
    // containing it could not be read back. A new streamable schema class belongs in this list.
    for (const char16_t* name :
         {u"TqmSqlALTERTABLE", u"TqmSqlCREATEINDEX", u"TqmSqlCREATETABLE", u"TqmSqlDROPINDEX",
          u"TqmSqlDROPTABLE", u"TqmSqlIndexElement", u"TqmSqlTableConstraint", u"TqmSqlTableElement",
          u"TqmSqlCloneName", u"TqmSqlCREATEALIAS", u"TqmSqlALTERALIAS", u"TqmSqlDROPALIAS",
          u"TqmSqlCREATEVIEW", u"TqmSqlDROPVIEW", u"TqmSqlUseAlias"})
    {
        // The node is created without a parent, so the loop has to free it.
        TqmSqlNode* node = CreatePSMNode(name, nullptr);
        ASSERT_NE(node, nullptr) << Utf16ToUtf8(name);
        // Catches a class registered under another class's name.
        EXPECT_EQ(node->ClassName(), name);
        TqmSqlNode::FreeNode(node);
    }
    EXPECT_EQ(RaisedBy([] { CreatePSMNode(u"TqmSqlAlterSystemPassword", nullptr); }).Message,
              u"Type TqmSqlAlterSystemPassword is not registered with the PSM streaming system");
    // A second start registers nothing twice, and the classes stay until the last stop.
    qmStartSqlDataDef();
    qmStopSqlDataDef();
    TqmSqlNode* node = CreatePSMNode(u"TqmSqlCloneName", nullptr);
    EXPECT_NE(node, nullptr);
    TqmSqlNode::FreeNode(node);
}

} // namespace
} // namespace qm::sqltest

namespace qm::sqltest
{
namespace
{

// Every schema statement, stored in a procedure and read back, prints the same and equals the parsed one.
TEST_F(DataDefTest, StoredSchemaStatementsPrintAndCompareAsTheParsedOnes)
{
    // The script is parsed and stored but never executed, so its tables and aliases need not
    // exist. The created tables carry no database name, because a stored CREATE TABLE does not
    // keep one.
    auto* procedure = First<TqmSqlCREATEPROC>(
        u"CREATE PROCEDURE p() BEGIN "
        u"CREATE TABLE m BLOCKSIZE 8 (id INT PRIMARY KEY, u VARCHAR(10) DEFAULT 'x' NOT NULL UNIQUE, "
        u"w NVARCHAR(4) COLLATE 'Japanese XJIS' IGNORE WIDTH, CHECK (id > 0), LIKE db.s); "
        u"CREATE TABLE d (k INT, mid INT REFERENCES m (id) ON DELETE CASCADE, CONSTRAINT uk UNIQUE (k, mid), "
        u"FOREIGN KEY (k) REFERENCES m); "
        u"CREATE UNIQUE INDEX ik ON d (k DESC, mid NULLS LAST); "
        u"DROP INDEX IF EXISTS d.ik; "
        u"ALTER TABLE d ADD z INT DEFAULT 5 NOT NULL CHECK (z > 0); "
        u"ALTER TABLE d ALTER z SET DEFAULT 6; "
        u"ALTER TABLE d ALTER z DROP DEFAULT; "
        u"ALTER TABLE d ALTER z ADD CONSTRAINT NOT NULL; "
        u"ALTER TABLE d ALTER z CAST AS DECIMAL(12, 2) IGNORE WITH BESTFIT; "
        u"ALTER TABLE d ALTER z CAST AS VARCHAR(4) COLLATE 'Japanese XJIS' IGNORE WIDTH RESTRICT; "
        u"ALTER TABLE d ALTER COLUMN z RENAME TO y RESTRICT; "
        u"ALTER TABLE d ADD CONSTRAINT ck CHECK (k > 0); "
        u"ALTER TABLE d DROP CONSTRAINT IF EXISTS ck; "
        u"ALTER TABLE d DROP COLUMN IF EXISTS y; "
        u"ALTER TABLE d SET DESCRIPTION 'details'; "
        u"ALTER TABLE d ALTER k SET DESCRIPTION 'key'; "
        u"ALTER TABLE d RENAME TO e IGNORE; "
        u"CREATE ALIAS a FROM '/x/' ENFORCE; "
        u"ALTER ALIAS a SET NAME TO b; "
        u"DROP ALIAS b; "
        u"DROP TABLE IF EXISTS e; "
        u"END");
    ASSERT_NE(procedure, nullptr);
    auto* read = dynamic_cast<TqmSqlCREATEPROC*>(Read(StreamNode(*procedure)));
    ASSERT_NE(read, nullptr);
    // Both are references into the two procedures' blocks, so the procedure read back must live
    // until the loop is done.
    const auto& parsed = procedure->FBlock->StatementList();
    const auto& stored = read->FBlock->StatementList();
    ASSERT_EQ(stored.size(), parsed.size());
    for (size_t i = 0; i < parsed.size(); ++i)
    {
        SCOPED_TRACE(Utf16ToUtf8(parsed[i]->ToString()));
        // Comparing class names works because the script has no DROP PROCEDURE, which would read
        // back as a DROP ROUTINE node.
        EXPECT_EQ(stored[i]->ClassName(), parsed[i]->ClassName());
        EXPECT_EQ(stored[i]->ToString(), parsed[i]->ToString());
        // Equality is checked from both sides because each call runs the method of its left
        // operand, and a one-sided comparison could miss a part that just one of the nodes has.
        EXPECT_TRUE(stored[i]->Equals(parsed[i]));
        EXPECT_TRUE(parsed[i]->Equals(stored[i]));
    }
    TqmSqlNode::FreeNode(read);
}

} // namespace
} // namespace qm::sqltest
