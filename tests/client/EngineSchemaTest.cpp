// Schema statements through the query component over the in-process server and SQL engines, read back
// through the table component's dictionary: every data type and default kind, column and table keys,
// CHECKs, foreign keys to another table and to the table itself, LIKE of two sources with AutoInc
// columns, AS SELECT, each block size, encryption and the "Variable" engine; inserts obey what was made.

#include "StudySqlEngine.h"

#include "client/qmdbQuery.h"
#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdDataDictionaryRefInt.h"
#include "dictionary/qmsdDefaultValueDescriptor.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "dictionary/qmsdValidationDescriptors.h"
#include "platform/Format.h"
#include "platform/WideStrings.h"
#include "sql/qmsqlEngine.h"
#include "sql/qmsqlProxiesConstraints.h"
#include "storage/qmseEncryptionEngineBlowfishRC4.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::test
{
namespace
{

// Checks what CREATE TABLE statements produce from two sides: the stored dictionary and the way
// later statements behave. A test runs SQL through Exec, then calls Show, which opens the table as
// a component, flattens its dictionary into strings and closes it again, so that a whole schema is
// compared in one expectation. Refused turns an exception into a bool for the statements that must
// fail. The order of statements matters within a test, since later ones build on the tables, rows
// and session passwords left by earlier ones.
class EngineSchemaTest : public StudySqlEngineTest
{
  protected:
    // Whether the statement fails.
    bool Refused(const std::u16string& aText)
    {
        // Only Exception and classes derived from it count as a refusal; anything else thrown
        // leaves the method and fails the test. The reason for the refusal is lost, so a caller
        // should pass a statement that breaks a single rule. A statement that unexpectedly
        // succeeds keeps its effect.
        try
        {
            Exec(aText);
            return false;
        }
        catch (const Exception&)
        {
            return true;
        }
    }

    // What a table component's dictionary shows of the table.
    struct TShown
    {
        std::string Fields;      // "name:type" each, ";" between
        std::string Defaults;    // "name:default class" of the fields with a default
        std::string Indexes;     // "name[constraint name]" each, default index marked with "*"
        std::string Validations; // CHECK validation names
        std::string References;  // "target(target index)" each
        TqmBlockSize BlockSize = qmbs4k;
        std::string EncryptionEngine;
        std::string RecordEngine;
    };
    // The password is set before Open, because an encrypted table needs it to open. Exceptions are
    // not caught here: the encryption test relies on one reaching it when no password is given.
    TShown Show(const std::u16string& aTable, const std::u16string& aPassword = u"")
    {
        TOwned<TqmTable> table = Table(aTable, u"tblShown");
        table->SetPassword(aPassword);
        table->Open();
        // The descriptors are reached through the open table, so everything wanted from them is
        // copied into shown before Close.
        TqmDataDictionary* dictionary = table->_Dictionary();
        TShown shown;
        // Puts the separator before each item but the first, so a list has no trailing ";" and
        // stays empty when nothing is added.
        auto add = [](std::string& aList, const std::u16string& aItem)
        { aList += (aList.empty() ? "" : ";") + Utf16ToUtf8(aItem); };
        TqmFieldsDescriptor* fields = dictionary->FieldsDescriptor();
        for (int32_t i = 0; i < fields->FieldCount(); ++i)
        {
            TqmFieldDescriptor* field = fields->FieldDescriptor(i);
            add(shown.Fields,
                field->Name() + u":" + std::u16string(qmFieldTypeValueName(field->FieldType())));
            // The class name tells the kind of default, not its value; the value is checked by
            // inserting a row. A field without a default descriptor adds nothing.
            if (field->DefaultValue())
                add(shown.Defaults, field->Name() + u":" + field->DefaultValue()->ClassName());
        }
        TqmMainIndicesDescriptor* indices = dictionary->IndicesDescriptor();
        for (int32_t i = 0; i < indices->IndexCount(); ++i)
        {
            TqmIndexDescriptor* index = indices->IndexDescriptor(i);
            // An index without a constraint name shows empty brackets, as in "Sequential Access
            // Index[]", while a named primary key gives "*$SQL$PRIMARYKEY$INDEX#0[pk]".
            add(shown.Indexes, (i == indices->DefaultIndex() ? u"*" : u"") + index->Name() + u"[" +
                                   index->ConstraintName() + u"]");
        }
        // The cast gives null when the table has no validations of this class, and the list then
        // stays empty. Validations other than SQL CHECKs are skipped by the inner cast.
        if (auto* validations = dynamic_cast<TqmFieldValidationsDescriptor*>(fields->Validations()))
            for (int32_t i = 0; i < validations->ValidationCount(); ++i)
                if (auto* check =
                        dynamic_cast<TqmSqlCheckValidationDescriptor*>(validations->ValidationDescriptor(i)))
                    add(shown.Validations, check->Name());
        // A table without references may have no such descriptor; References is then the empty
        // string, which the AS SELECT test expects.
        if (TqmRefIntegrityDescriptor* integrity = FindRefIntegrityDescriptor(dictionary))
            for (int32_t r = 0; r < integrity->ReferenceCount(); ++r)
            {
                TqmReferenceDescriptor* reference = integrity->Reference(r);
                add(shown.References,
                    qmSqlReferenceTarget(reference, aTable) + u"(" + reference->TargetIndex() + u")");
            }
        shown.BlockSize = dictionary->FilesDescriptor()->FileDescriptor(0)->BlockSize();
        shown.EncryptionEngine = Utf16ToUtf8(dictionary->EncryptionEngine);
        // RecordEngine stays empty when the dictionary has no record descriptor.
        if (TqmBaseRecordDescriptor* record = dictionary->RecordDescriptor())
            shown.RecordEngine = Utf16ToUtf8(record->RecordEngine());
        table->Close();
        return shown;
    }
};

TEST_F(EngineSchemaTest, EveryDataTypeAndDefaultKindIsMadeAndFilledByInserts)
{
    struct TCase
    {
        const char16_t* SqlType;
        TqmFieldType Type;
    };
    // The position in this array becomes the column name, c0 to c29, so a new type can be added
    // anywhere without touching the expected text.
    const TCase types[] = {
        {u"BOOLEAN", qmtBoolean},
        {u"SINGLECHAR", qmtChar},
        {u"NSINGLECHAR", qmtWideChar},
        {u"BYTE", qmtByte},
        {u"WORD", qmtWord16},
        {u"DWORD", qmtWord32},
        {u"SHORTINT", qmtInt8},
        {u"SMALLINT", qmtInt16},
        {u"INTEGER", qmtInt32},
        {u"BIGINT", qmtInt64},
        {u"AUTOINC", qmtAutoInc},
        {u"FLOAT", qmtSingle},
        {u"DOUBLE PRECISION", qmtDouble},
        {u"EXTENDED", qmtExtended},
        {u"MONEY", qmtCurrency},
        {u"DATE", qmtDate},
        {u"TIME", qmtTime},
        {u"TIMESTAMP", qmtDateTime},
        {u"BLOB", qmtBlob},
        {u"CLOB", qmtBlobMemo},
        {u"IMAGE", qmtBlobGraphic},
        {u"BYTEARRAY(8)", qmtByteArray},
        {u"SHORTSTRING(10)", qmtShortString},
        {u"VARCHAR(10)", qmtNullString},
        {u"NVARCHAR(10)", qmtWideString},
        {u"RECREV", qmtRecRev},
        {u"GUID", qmtGuid},
        {u"DECIMAL(10, 2)", qmtBCD},
        {u"NCLOB", qmtBlobWideMemo},
        {u"FMTBCD(12, 3)", qmtFmtBCD},
    };
    std::u16string columns, expected;
    for (size_t i = 0; i < std::size(types); ++i)
    {
        // The statement and the expected text grow in the same pass and cannot drift apart: for i
        // = 8 they gain ", c8 INTEGER" and ";c8:qmtInt32".
        const std::u16string name = u"c" + IntToStr(int32_t(i));
        columns += (i ? u", " : u"") + name + u" " + types[i].SqlType;
        expected += (i ? u";" : u"") + name + u":" + std::u16string(qmFieldTypeValueName(types[i].Type));
    }
    Exec(u"CREATE TABLE every (" + columns + u")");
    EXPECT_EQ(Show(u"every").Fields, Utf16ToUtf8(expected));

    // Each default kind, read back as its descriptor and filled in by an insert that names only k.
    Exec(u"CREATE TABLE defaults (k INTEGER, lit VARCHAR(8) DEFAULT 'abc' NOT NULL, num DECIMAL(8, 2) "
         u"DEFAULT -1.5, "
         u"emp VARCHAR(8) DEFAULT EMPTY, d DATE DEFAULT CURRENT_DATE, t TIME DEFAULT CURRENT_TIME, ts "
         u"TIMESTAMP DEFAULT CURRENT_TIMESTAMP, g GUID DEFAULT NEWGUID, u VARCHAR(40) DEFAULT CURRENT_USER, "
         u"n INTEGER DEFAULT NULL)");
    // Eight of the ten columns are listed: k declares no default, and DEFAULT NULL on n leaves no
    // descriptor. The date, time and timestamp defaults share one class.
    EXPECT_EQ(Show(u"defaults").Defaults,
              "lit:TqmConstDefaultValueDescriptor;num:TqmConstDefaultValueDescriptor;"
              "emp:TqmEmptyDefaultValueDescriptor;d:TqmCurrentDateTimeDefaultValueDescriptor;"
              "t:TqmCurrentDateTimeDefaultValueDescriptor;ts:TqmCurrentDateTimeDefaultValueDescriptor;"
              "g:TqmAutoGuidDefaultValueDescriptor;u:TqmCurrentUserDefaultValueDescriptor");
    Exec(u"INSERT INTO defaults (k) VALUES (1)");
    // The current date and time, the GUID and the user change from run to run, so they are only
    // tested for not being null.
    EXPECT_EQ(Rows(u"SELECT lit, num, emp = '', d IS NOT NULL, t IS NOT NULL, ts IS NOT NULL, g IS NOT NULL, "
                   u"u IS NOT NULL, n FROM defaults"),
              "abc,-1.5,True,True,True,True,True,True,null");
    // An explicit NULL is not replaced by the default 'abc'; only leaving the column out brings
    // the default in.
    EXPECT_TRUE(Refused(u"INSERT INTO defaults (k, lit) VALUES (2, NULL)")) << "NOT NULL";
    // A text default for an integer column is refused when the table is made, not at the first
    // insert.
    EXPECT_TRUE(Refused(u"CREATE TABLE baddefault (k INTEGER DEFAULT 'x')"));
}

TEST_F(EngineSchemaTest, KeysChecksAndReferencesShowOnBothSidesAndHoldForInserts)
{
    // Mixes named and unnamed constraints, on columns and on the table, to show both given and
    // generated names.
    Exec(u"CREATE TABLE m (id INTEGER PRIMARY KEY, code VARCHAR(8) CONSTRAINT uc UNIQUE, qty INTEGER "
         u"CONSTRAINT positive CHECK (qty > 0), w INTEGER UNIQUE, CHECK (id < 1000))");
    // The reference to m names no column and so resolves to m's primary key. The one to d itself
    // points at a key declared in the same statement.
    Exec(u"CREATE TABLE d (k INTEGER, mid INTEGER CONSTRAINT fkm REFERENCES m ON DELETE CASCADE, parent "
         u"INTEGER, a INTEGER, b INTEGER, CONSTRAINT pk PRIMARY KEY (k), CONSTRAINT ab UNIQUE (a, b), "
         u"CONSTRAINT up FOREIGN KEY (parent) REFERENCES d (k), CHECK (a <> b))");

    // Read only after d exists, because making d is what adds the reference to m's dictionary.
    const TShown m = Show(u"m");
    // A constraint name appears only in the brackets; the index name is generated anyway. The
    // index of uc therefore takes #0 and the unnamed unique key on w takes #1.
    EXPECT_EQ(m.Indexes, "Sequential Access Index[];*$SQL$PRIMARYKEY$INDEX#0[$SQL$PRIMARYKEY$INDEX#0];"
                         "$SQL$UNIQUE$INDEX#0[uc];$SQL$UNIQUE$INDEX#1[$SQL$UNIQUE$INDEX#1]");
    // The number in a generated CHECK name counts named checks too: the second check of m gets 1
    // although it is the first without a name, while the only check of d gets 0.
    EXPECT_EQ(m.Validations, "positive;$SQL$DEFAULTCHECK1");
    EXPECT_EQ(m.References, "d($SQL$FOREIGNKEY$DETAIL$INDEX#0$m)");

    const TShown d = Show(u"d");
    EXPECT_EQ(d.Indexes, "Sequential Access Index[];*$SQL$PRIMARYKEY$INDEX#0[pk];$SQL$UNIQUE$INDEX#0[ab];"
                         "$SQL$FOREIGNKEY$DETAIL$INDEX#0$m[fkm];$SQL$FOREIGNKEY$DETAIL$INDEX#0$d[up]");
    EXPECT_EQ(d.Validations, "$SQL$DEFAULTCHECK0");
    // The self-reference appears twice: once from the detail side, aimed at the primary key, and
    // once from the master side, aimed at the foreign key's index.
    EXPECT_EQ(d.References,
              "m($SQL$PRIMARYKEY$INDEX#0);d($SQL$PRIMARYKEY$INDEX#0);d($SQL$FOREIGNKEY$DETAIL$INDEX#0$d)");

    // These rows supply the values the refusals collide with: id 1, code 'one' and w 2.
    Exec(u"INSERT INTO m (id, code, qty, w) VALUES (1, 'one', 5, 1), (2, 'two', 5, 2)");
    struct TRefusal
    {
        const char16_t* Text;
        const char* Why;
    };
    // Each statement breaks just the rule named beside it and leaves the rest satisfied. The
    // bounds are tight: qty 0 just misses qty > 0, and id 1000 just misses id < 1000.
    const TRefusal refusals[] = {
        {u"INSERT INTO m (id, code, qty) VALUES (1, 'x', 1)", "primary key"},
        {u"INSERT INTO m (id, code, qty) VALUES (NULL, 'x', 1)", "primary key is NOT NULL"},
        {u"INSERT INTO m (id, code, qty) VALUES (3, 'one', 1)", "named unique column"},
        {u"INSERT INTO m (id, code, qty, w) VALUES (3, 'x', 1, 2)", "unnamed unique column"},
        {u"INSERT INTO m (id, code, qty) VALUES (3, 'x', 0)", "named column check"},
        {u"INSERT INTO m (id, code, qty) VALUES (1000, 'x', 1)", "table check"},
        {u"INSERT INTO d (k, mid) VALUES (1, 9)", "no master row"},
        {u"INSERT INTO d (k, parent) VALUES (1, 7)", "no parent row"},
        {u"INSERT INTO d (k, a, b) VALUES (1, 4, 4)", "table check of the detail"},
    };
    for (const TRefusal& r : refusals)
        EXPECT_TRUE(Refused(r.Text)) << r.Why;
    // Rows 2 to 4 name parents inserted earlier in the same statement. Rows 3 and 4 both hold NULL
    // in a and b: that neither breaks CHECK (a <> b), which is then unknown rather than false, nor
    // counts as a duplicate for the unique key.
    Exec(u"INSERT INTO d (k, mid, parent, a, b) VALUES (1, 2, NULL, 1, 2), (2, 2, 1, 2, 1), (3, 2, 1, NULL, "
         u"NULL), (4, 1, 3, NULL, NULL)");
    // The pair 1, 2 passes the CHECK, so only the unique key, already holding it from row 1, can
    // refuse.
    EXPECT_TRUE(Refused(u"INSERT INTO d (k, a, b) VALUES (5, 1, 2)")) << "table unique key";
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM m WHERE qty > 0"), "2");
    // ON DELETE CASCADE of the foreign key to m takes the master's details with it, unless one of them
    // is a parent the self-reference keeps; then nothing is deleted.
    Exec(u"DELETE FROM m WHERE id = 1");
    // Only row 4 has mid 1, and no row has it as parent, so the cascade can remove it.
    EXPECT_EQ(Rows(u"SELECT k FROM d ORDER BY k"), "1;2;3");
    // Rows 1, 2 and 3 belong to master 2, and row 1 is the parent of the other two, so the cascade
    // is stopped. The counts that follow show that neither table lost a row.
    EXPECT_TRUE(Refused(u"DELETE FROM m WHERE id = 2"));
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM m"), "1");
    EXPECT_EQ(Rows(u"SELECT k FROM d ORDER BY k"), "1;2;3");
    EXPECT_TRUE(Refused(u"DROP TABLE m")) << "d refers to m";
}

TEST_F(EngineSchemaTest, LikeOfTwoSourcesAndAsSelectMakeTheirColumns)
{
    Exec(u"CREATE TABLE s1 (id AUTOINC, name VARCHAR(10) DEFAULT 'n' NOT NULL)");
    Exec(u"CREATE TABLE s2 (seq AUTOINC, amount MONEY)");
    // Each LIKE expands in place, between first and last, and the primary key names a column that
    // comes from s1.
    Exec(u"CREATE TABLE both2 (first INTEGER, LIKE s1, LIKE s2, last INTEGER, PRIMARY KEY (name))");
    const TShown both = Show(u"both2");
    // Both sources bring an AUTOINC column, but only the later one, seq, keeps that type; id
    // becomes a plain qmtWord32.
    EXPECT_EQ(both.Fields, "first:qmtInt32;id:qmtWord32;name:qmtNullString;seq:qmtAutoInc;amount:qmtCurrency;"
                           "last:qmtInt32");
    EXPECT_EQ(both.Defaults, "name:TqmConstDefaultValueDescriptor");
    EXPECT_EQ(both.Indexes, "Sequential Access Index[];*$SQL$PRIMARYKEY$INDEX#0[$SQL$PRIMARYKEY$INDEX#0]");
    // The value 7 is given twice for id, which works because id no longer numbers itself and has
    // no key. Left out, seq is filled with 1 and 2.
    Exec(u"INSERT INTO both2 (first, id, name, amount) VALUES (1, 7, 'a', 2.5), (2, 7, 'b', 3)");
    EXPECT_EQ(Rows(u"SELECT first, id, name, seq, amount FROM both2 ORDER BY first"),
              "1,7,a,1,2.5;2,7,b,2,3");
    EXPECT_TRUE(Refused(u"INSERT INTO both2 (first, name) VALUES (3, 'a')")) << "primary key from LIKE";

    // The column list renames first to f and name to n, and the WHERE keeps one of the two rows.
    Exec(u"CREATE TABLE copied (f, n) AS (SELECT first, name FROM both2 WHERE first > 1) WITH DATA");
    const TShown copied = Show(u"copied");
    EXPECT_EQ(copied.Fields, "f:qmtInt32;n:qmtNullString");
    // The primary key of both2 is not carried over, so the sequential index is the default one and
    // has the star.
    EXPECT_EQ(copied.Indexes, "*Sequential Access Index[]");
    EXPECT_EQ(copied.References, "");
    EXPECT_EQ(Rows(u"SELECT f, n FROM copied"), "2,b");
}

TEST_F(EngineSchemaTest, BlockSizesEncryptionAndTheVariableEngineAreStored)
{
    const std::pair<int, TqmBlockSize> sizes[] = {
        {4, qmbs4k}, {8, qmbs8k}, {16, qmbs16k}, {32, qmbs32k}, {64, qmbs64k}};
    for (const auto& [kb, code] : sizes)
    {
        const std::u16string name = u"b" + IntToStr(kb);
        Exec(u"CREATE TABLE " + name + u" BLOCKSIZE " + IntToStr(kb) + u" (a INTEGER, s VARCHAR(20))");
        EXPECT_EQ(Show(name).BlockSize, code) << kb;
        Exec(u"INSERT INTO " + name + u" (a, s) VALUES (1, 'x')");
        EXPECT_EQ(Rows(u"SELECT a, s FROM " + name), "1,x") << kb;
    }
    // 12 lies between two accepted sizes, so this shows that a size is refused rather than
    // rounded.
    EXPECT_TRUE(Refused(u"CREATE TABLE b12 BLOCKSIZE 12 (a INTEGER)"));

    Exec(u"CREATE TABLE var STORAGE ENGINE 'Variable' (a INTEGER, s VARCHAR(200))");
    EXPECT_EQ(Show(u"var").RecordEngine, "Variable");
    // One short and one long value, 5 and 150 characters in a VARCHAR(200), must both come back at
    // full length.
    Exec(u"INSERT INTO var (a, s) VALUES (1, 'short'), (2, '" + std::u16string(150, u'y') + u"')");
    EXPECT_EQ(Rows(u"SELECT a, CHAR_LENGTH(s) FROM var ORDER BY a"), "1,5;2,150");

    Exec(u"CREATE TABLE secret ENCRYPTION ENGINE '" + std::u16string(qmBlowfishRC4EngineName) +
         u"' ENCRYPT WITH 'k3y' (a INTEGER)");
    EXPECT_EQ(Show(u"secret", u"k3y").EncryptionEngine, Utf16ToUtf8(qmBlowfishRC4EngineName));
    // Comes after a successful Show with the password, so it also proves that a password set on
    // one table component does not stay behind for the next.
    EXPECT_ANY_THROW(Show(u"secret")) << "the key is needed";
    // Statements open it once the session knows the key.
    EXPECT_TRUE(Refused(u"INSERT INTO secret (a) VALUES (7)"));
    // The refused insert above and the one below have the same text, so the session's password is
    // the only difference. Adding it any earlier would spoil the checks that expect a failure.
    fSession->PasswordAdd(u"k3y");
    Exec(u"INSERT INTO secret (a) VALUES (7)");
    EXPECT_EQ(Rows(u"SELECT a FROM secret"), "7");
}

} // namespace
} // namespace qm::test
