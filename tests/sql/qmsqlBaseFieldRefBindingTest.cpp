// What a field reference means and answers: a column of a table in scope, a local variable, an external
// column or a function, in that precedence; column binding and rebinding after the table was closed;
// calls of stored functions with their checks; the assignment type rules; the optimizer's questions.

#include "SqlEvalTestSupport.h"
#include "SqlRoutineTestSupport.h"

#include "platform/WideStrings.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseFieldRef.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlPSMParmDef.h"

#include <gtest/gtest.h>

namespace qm::sqltest
{
namespace
{

// Sets the same names up with different values in each place a name can come from, so a result
// shows which meaning was taken: price is 10 in the table and 99 as a local variable, PI is 9.5 as
// a column and 3.14159... as a function.
class SqlFieldRefTest : public SqlEvalTest
{
  protected:
    void SetUp() override
    {
        // The base SetUp must run first because the lines below already use Harness.
        SqlEvalTest::SetUp();
        Table = qmNew<FakeTable>(u"t");
        Table->Add({u"price", qmtInt32, Variant(10)});
        Table->Add({u"name", qmtNullString, Variant(u"Abc"), 10});
        Table->Add({u"PI", qmtDouble, Variant(9.5)});
        Table->Add({u"upper", qmtInt32, Variant(7)});
        Harness->Tables = {Table};
        Locals.AddObject(u"price", Define(u"price", qmtInt32, 0, 0));
        // The two strings differ only in the third argument of Define. With 5 the value 'ab' reads
        // back padded to five characters as 'ab   ', and with 0 it stays 'ab'.
        Locals.AddObject(u"fixed", Define(u"fixed", qmtNullString, 5, 5));
        Locals.AddObject(u"vary", Define(u"vary", qmtNullString, 0, 5));
        Harness->Context().DefineLocals(Locals);
        // Values can be given only after DefineLocals has made the names known to the context.
        Harness->Context().SetValue(u"price", Variant(99), nullptr);
        Harness->Context().SetValue(u"fixed", Variant(u"ab"), nullptr);
        Harness->Context().SetValue(u"vary", Variant(u"ab"), nullptr);
    }
    // Releases in the order of dependence: the harness goes first because it still points to the
    // table and to the definitions behind the local variables.
    void TearDown() override
    {
        Harness.reset();
        // Frees whatever Table points to at the end, so a test that replaces the table must free
        // the old one itself and leave the new one here.
        qmFree(Table);
        for (TqmSqlParmDef* definition : fDefinitions)
            qmFree(definition);
        SqlEvalTest::TearDown();
    }
    // Makes a parameter definition that the fixture owns. Locals gets only the pointer, and
    // TearDown frees the definition through fDefinitions.
    TqmSqlParmDef* Define(const std::u16string& aName, TqmFieldType aType, int32_t aDecimals, int32_t aSize)
    {
        fDefinitions.push_back(
            qmNew<TqmSqlParmDef>(aName, aType, aDecimals, aSize, u"", 0, u"", 0, pmInOut, dtNull, nullptr));
        return fDefinitions.back();
    }
    // The field reference of a one-name expression.
    static TqmSqlFieldRef* Reference(TEvalExpression& aExpression)
    {
        // Stays null when the tree holds no field reference; the callers use the result unchecked,
        // so they pass only expressions that have one.
        TqmSqlFieldRef* found = nullptr;
        aExpression.Expression()->Traverse(
            [&](TqmSqlNode* aNode, void*)
            {
                // The visitor has no way to stop the traversal, so this test keeps the first
                // reference found: for \"price + 1\" that is price.
                if (!found) found = dynamic_cast<TqmSqlFieldRef*>(aNode);
            },
            nullptr, true);
        return found;
    }

    FakeTable* Table = nullptr;
    TStringList Locals;

  private:
    // The owning list of everything Define made; it must outlive the harness.
    std::vector<TqmSqlParmDef*> fDefinitions;
};

// A column hides a local variable and a built-in function of its name; a local hides nothing else; a
// name written with an argument list is a call; a quoted name is never a function.
TEST_F(SqlFieldRefTest, WhatANameMeans)
{
    // The first character of an expression is reported as pos 8. In x.price the unresolved name
    // follows the two characters of its qualifier, which gives pos 10.
    ExpectOutcomes({
        {u"price", "10 Integer qmtInt32"},
        {u"t.price", "10 Integer qmtInt32"},
        {u"PI", "9.5 Double qmtDouble"},
        {u"PI()", "3.1415926535897931 Double qmtDouble"},
        {u"upper", "7 Integer qmtInt32"},
        {u"UPPER(name)", "'ABC' OleStr qmtNullString"},
        {u"\"PI\"", "9.5 Double qmtDouble"},
        {u"\"RAND\"",
         "error: EqmInternalSQLException: Error in statement: Unable to resolve the identifier \"RAND\" "
         "at line 1, pos 8"},
        {u"price(1)", "error: EqmSqlException: Arguments not allowed for field reference:  price(1)"},
        {u"t.PI()", "error: EqmSqlException: Arguments not allowed for field reference:  t.PI()"},
        {u"fixed", "'ab   ' OleStr qmtNullString"},
        {u"vary", "'ab' OleStr qmtNullString"},
        {u"fixed || '|'", "'ab   |' OleStr qmtNullString"},
        {u"i", "42 Integer qmtInt32"},
        {u"nope",
         "error: EqmInternalSQLException: Error in statement: Unable to resolve the identifier \"nope\" at "
         "line 1, pos 8"},
        {u"x.price",
         "error: EqmInternalSQLException: Error in statement: Unable to resolve the identifier \"price\" "
         "at line 1, pos 10"},
    });
    // Without the table the local variable is the meaning, and a built-in function the name's.
    Harness->Tables.clear();
    // With the column gone, price(1) fails differently: it is looked up as a function and not
    // found, and the local variable of that name is not considered. The value of upper(1) is the
    // text '1' although the type reported is still that of its argument, qmtInt32.
    ExpectOutcomes({
        {u"price", "99 Integer qmtInt32"},
        {u"PI", "3.1415926535897931 Double qmtDouble"},
        {u"upper(1)", "'1' OleStr qmtInt32"},
        {u"price(1)",
         "error: EqmInternalSQLException: Error in statement: Unable to resolve the identifier \"price\" "
         "at line 1, pos 8"},
    });
}

// A column found in two tables raises; with a local of the name the local is taken instead.
TEST_F(SqlFieldRefTest, AmbiguousColumns)
{
    // Shares price and name with the fixture's table. Only price also has a local variable, so the
    // two names take different ways out of the ambiguity.
    FakeTable* other = qmNew<FakeTable>(u"u");
    other->Add({u"price", qmtInt32, Variant(20)});
    other->Add({u"name", qmtNullString, Variant(u"x")});
    Harness->Tables = {Table, other};
    // The result 99 is neither of the column values 10 and 20, which proves that the local
    // variable was read. A qualifier settles the matter before any ambiguity arises.
    ExpectOutcomes({
        {u"price", "99 Integer qmtInt32"},
        {u"u.price", "20 Integer qmtInt32"},
        {u"name", "error: EqmInternalSQLException: Ambiguous column name name at line 1, pos 8"},
    });
    // Takes the second table out of the harness before it is freed, so that no pointer to it stays
    // behind.
    Harness->Tables = {Table};
    qmFree(other);
}

// The binding is kept while the table lives; after the table was closed the next read binds again.
TEST_F(SqlFieldRefTest, RebindingAfterTheTableWasClosed)
{
    TEvalExpression expression(u"price + 1", *Harness);
    EXPECT_EQ(Harness->Outcome(expression), "11 Int64 qmtInt64");
    TqmSqlContext* context = &Harness->Context();
    // A second evaluation of the same tree, so that the count below shows whether the binding was
    // reused.
    EXPECT_EQ(expression.Expression()->GetValue(context), Variant((long long)11));
    // Two evaluations have asked the scope for the column once; the later check is relative to
    // this count.
    const int32_t requests = expression.Scope()->BindRequests;
    EXPECT_EQ(requests, 1);
    // Destroying the table ends the life of the column the reference is bound to. A reference that
    // kept its old binding would now read freed memory.
    qmFree(Table);
    Table = qmNew<FakeTable>(u"t");
    Table->Add({u"price", qmtInt32, Variant(20)});
    // The scope still lists the freed table, so its list must be replaced before the next read
    // looks the name up.
    expression.Scope()->Tables = {Table};
    // Reads the reference alone, not the whole sum, so the result is the new column's 20 and not
    // 21.
    EXPECT_EQ(Reference(expression)->GetValue(context), Variant(20));
    EXPECT_EQ(expression.Scope()->BindRequests, requests + 1);
    // The new column was read exactly once: rebinding itself does not fetch a value.
    EXPECT_EQ(Table->Find(u"price")->Reads, 1);
}

// External columns are read through the context's getter on every evaluation.
TEST_F(SqlFieldRefTest, ExternalColumns)
{
    TEvalExpression expression(u"i * 2", *Harness);
    EXPECT_EQ(Harness->Outcome(expression), "84 Int64 qmtInt64");
    const int32_t reads = Harness->ExternalReads;
    // The first external column is i. Changing it from 42 to 5 must turn the result from 84 to 10
    // without building the expression again.
    Harness->External[0].Value = Variant(5);
    EXPECT_EQ(expression.Expression()->GetValue(&Harness->Context()), Variant((long long)10));
    // One evaluation costs one call of the getter, so nothing is cached between evaluations.
    EXPECT_EQ(Harness->ExternalReads, reads + 1);
    TqmSqlFieldRef* reference = Reference(expression);
    EXPECT_TRUE(reference->RefersToContextVar(&Harness->Context()));
    // Even within one row an external column does not count as constant.
    EXPECT_FALSE(reference->IsDeterministic(&Harness->Context(), true));
}

// An index on a column can serve a comparison with a case-changing call on it.
TEST_F(SqlFieldRefTest, FieldFromTable)
{
    TqmSqlContext* context = &Harness->Context();
    // UpperLower is passed in and allows the question to look through UPPER or LOWER; Holds and
    // SameCase are the answers expected.
    struct TCase
    {
        const char16_t* Expression;
        bool UpperLower;
        bool Holds;
        bool SameCase;
    };
    // UPPER(name) appears with both settings: it holds only when case calls are allowed, and then
    // reports that the case is not the same. ABS and an addition change the value in another way
    // and never qualify.
    const TCase cases[] = {
        {u"t.name", false, true, true},        {u"name", true, true, true},
        {u"UPPER(t.name)", true, true, false}, {u"LOWER(name)", true, true, false},
        {u"UPPER(name)", false, false, false}, {u"ABS(price)", true, false, false},
        {u"price + 1", true, false, false},    {u"i", true, false, false},
    };
    for (const TCase& c : cases)
    {
        TEvalExpression expression(c.Expression, *Harness);
        TqmSqlFieldProxy* field = nullptr;
        // Starts as the opposite of the expected answer, so the check passes only if the call
        // really writes it.
        bool sameCase = !c.SameCase;
        EXPECT_EQ(expression.Expression()->IsFieldFrom(context, Table->AsProxy(), field, sameCase,
                                                       c.UpperLower, true),
                  c.Holds)
            << Utf16ToUtf8(c.Expression);
        // The flag has a meaning only when the field was found; what a negative answer leaves in
        // it is not checked.
        if (c.Holds)
        {
            EXPECT_EQ(sameCase, c.SameCase) << Utf16ToUtf8(c.Expression);
        }
    }
    TEvalExpression upper(u"UPPER(name)", *Harness);
    TqmSqlSimpleExpression* argument = nullptr;
    EXPECT_TRUE(upper.Expression()->IsUpperExpr(argument));
    // The text of a node begins with a blank before its first token, hence \" name\".
    EXPECT_EQ(argument->ToString(), u" name");
    TEvalExpression column(u"upper", *Harness);
    EXPECT_FALSE(column.Expression()->IsUpperExpr(argument)) << "a column named UPPER is no call";
    // An empty argument list still parses, and the question then raises instead of answering
    // false.
    TEvalExpression empty(u"UPPER()", *Harness);
    try
    {
        empty.Expression()->IsUpperExpr(argument);
        ADD_FAILURE() << "no error";
    }
    catch (const EqmInternalSQLException& error)
    {
        EXPECT_EQ(error.ErrorString(), u"UPPER expression is empty:  at line 1, pos 8");
    }
}

// The assignment rules: a value of the reference's type may go to the expected type.
TEST_F(SqlFieldRefTest, AssignmentTypes)
{
    // Replaces the harness's external columns with one for each type under test. The values matter
    // little, because MatchType judges the type of the reference.
    Harness->External = {
        {u"bo", qmtBoolean, Variant(true)},     {u"st", qmtNullString, Variant(u"a")},
        {u"me", qmtBlobWideMemo, Variant(u"")}, {u"nu", qmtInt32, Variant(1)},
        {u"bc", qmtFmtBCD, Variant(1)},         {u"rr", qmtRecRev, Variant(1)},
        {u"da", qmtDate, Variant(1.0)},         {u"bl", qmtBlob, Variant(u"")},
        {u"gu", qmtGuid, Variant(u"")},
    };
    struct TCase
    {
        const char16_t* Name;
        TqmFieldType Expected;
        bool Passes;
    };
    // In these rows numbers go to other number types, currency and BCD included, and dates to the
    // date and time types. qmtRecRev and qmtGuid are accepted only by themselves. A qmtBlob goes
    // to a wide string and a graphic blob but not to a memo.
    const TCase cases[] = {
        {u"bo", qmtBoolean, true},     {u"bo", qmtInt32, false},     {u"st", qmtWideString, true},
        {u"st", qmtBlobMemo, true},    {u"st", qmtInt32, false},     {u"me", qmtChar, true},
        {u"nu", qmtCurrency, true},    {u"nu", qmtFmtBCD, true},     {u"nu", qmtRecRev, false},
        {u"nu", qmtNullString, false}, {u"bc", qmtByte, true},       {u"rr", qmtInt32, false},
        {u"rr", qmtRecRev, true},      {u"da", qmtDateTime, true},   {u"da", qmtTime, true},
        {u"da", qmtNullString, false}, {u"bl", qmtWideString, true}, {u"bl", qmtBlobGraphic, true},
        {u"bl", qmtBlobMemo, false},   {u"gu", qmtGuid, true},       {u"gu", qmtNullString, false},
    };
    for (const TCase& c : cases)
    {
        TEvalExpression expression(c.Name, *Harness);
        // MatchType has no result and reports a refusal by raising, so silence counts as a pass.
        bool passed = true;
        try
        {
            Reference(expression)->MatchType(&Harness->Context(), c.Expected);
        }
        catch (const EqmInternalSQLException& error)
        {
            passed = false;
            // The brackets hold the text of the node with its leading blank, for example \"[
            // bo]\".
            EXPECT_EQ(error.ErrorString(), u"Error in statement: Type mismatch at line 1, pos 8 [ " +
                                               std::u16string(c.Name) + u"]");
        }
        EXPECT_EQ(passed, c.Passes) << Utf16ToUtf8(c.Name) << " to " << TypeName(c.Expected);
    }
    // A Boolean goes anywhere once the session allows non-strict assignment.
    Harness->Proxy.SessionOptions[u"NONSTRICTASSIGNMENT"] = u"1";
    TEvalExpression boolean(u"bo", *Harness);
    // The same pair, bo to qmtInt32, was refused in the table above; only the option has changed.
    EXPECT_NO_THROW(Reference(boolean)->MatchType(&Harness->Context(), qmtInt32));
    // So may an integer literal go to a Boolean.
    TEvalExpression one(u"1", *Harness);
    EXPECT_NO_THROW(one.Expression()->MatchType(&Harness->Context(), qmtBoolean));
    // The same expression object is asked again after the option is gone and is now refused, so
    // the option is looked up at each call and not kept in the node.
    Harness->Proxy.SessionOptions.clear();
    try
    {
        one.Expression()->MatchType(&Harness->Context(), qmtBoolean);
        ADD_FAILURE() << "no error";
    }
    catch (const EqmInternalSQLException& error)
    {
        // Unlike the refusal of a reference, this message carries no position, but it names the
        // option that would allow the assignment.
        EXPECT_EQ(error.ErrorString(),
                  u"Error in statement: Type mismatch (Boolean is not compatible with integer. Use "
                  u"NONSTRICTASSIGNMENT option for query if needed.) [ 1]");
    }
}

// Determinism and the references a node makes.
TEST_F(SqlFieldRefTest, Questions)
{
    TqmSqlContext* context = &Harness->Context();
    // WithinRow and AcrossRows are the expected answers to IsDeterministic with true and with
    // false: whether the value stays the same while one row is processed, and whether it does so
    // from row to row.
    struct TCase
    {
        const char16_t* Expression;
        bool WithinRow;
        bool AcrossRows;
    };
    // A column is constant only within its row, and ABS(price) inherits that from its argument. A
    // local variable and PI() hold across rows. An unresolved name such as nope is not an error
    // here but simply counts as not deterministic.
    const TCase cases[] = {
        {u"price", true, false}, {u"fixed", true, true},       {u"i", false, false},
        {u"PI()", true, true},   {u"ABS(price)", true, false}, {u"RAND()", false, false},
        {u"nope", false, false}, {u"ROWSREAD", false, false},
    };
    for (const TCase& c : cases)
    {
        TEvalExpression expression(c.Expression, *Harness);
        Harness->Tables = {Table};
        EXPECT_EQ(expression.Expression()->IsDeterministic(context, true), c.WithinRow)
            << Utf16ToUtf8(c.Expression);
        EXPECT_EQ(expression.Expression()->IsDeterministic(context, false), c.AcrossRows)
            << Utf16ToUtf8(c.Expression);
    }
    // There is no table u in the harness: the questions that follow compare the written names and
    // need no binding.
    TEvalExpression qualified(u"t.price + ABS(u.name) + x", *Harness);
    TqmSqlSimpleExpression* expression = qualified.Expression();
    // The qualifier was written as t, so the comparison ignores case.
    EXPECT_TRUE(expression->RefersTo(u"T"));
    EXPECT_TRUE(expression->RefersTo(u"u"));
    EXPECT_TRUE(expression->RefersTo(u"abs")) << "an unqualified call with arguments";
    EXPECT_FALSE(expression->RefersTo(u"v"));
    EXPECT_TRUE(expression->RefersTo2(u"u", u"NAME"));
    // Both t and name occur in the expression but not together, and RefersTo2 asks for the pair.
    EXPECT_FALSE(expression->RefersTo2(u"t", u"name"));
    TqmSqlQualRefList names;
    // The answer is false, yet the list is still filled with the columns that are qualified by t,
    // here price alone.
    EXPECT_FALSE(expression->AllColumnReferencesQualified(u"t", names));
    EXPECT_EQ(names, TqmSqlQualRefList{u"price"});
    TEvalExpression column(u"t.price", *Harness);
    EXPECT_TRUE(column.Expression()->IsColumnRefExpr() == false) << "not resolved yet";
    // Asking for the type resolves the name. Before that the node cannot tell a column from the
    // other meanings, so the order of these lines matters.
    column.Expression()->GetType(context);
    EXPECT_TRUE(column.Expression()->IsColumnRefExpr());
    EXPECT_TRUE(column.Expression()->DependsOn(context, Table->AsProxy()));
    std::u16string tableName, columnName;
    EXPECT_TRUE(column.Expression()->IsColumn(tableName, columnName));
    EXPECT_EQ(tableName + u"." + columnName, u"t.price");
    TEvalExpression call(u"ABS(price)", *Harness);
    // A call is not itself a column, although the next check shows that it depends on the table
    // through its argument.
    EXPECT_FALSE(call.Expression()->IsColumn(tableName, columnName));
    EXPECT_TRUE(call.Expression()->DependsOn(context, Table->AsProxy()));
    TEvalExpression local(u"fixed", *Harness);
    std::u16string localName;
    EXPECT_TRUE(local.Expression()->IsLocalVariable(context, localName));
    EXPECT_EQ(localName, u"fixed");
    // Local variables count as context variables here, just as external columns do.
    EXPECT_TRUE(local.Expression()->RefersToContextVars(context));
}

// Stored functions: found through the database's catalogue after the built-ins, loaded for the call;
// their parameters check the arguments' types; in a select list they may neither change data nor
// return a table; a procedure cannot be called as a function.
class SqlStoredFunctionTest : public SqlFieldRefTest
{
  protected:
    // The catalogue is built with the address of the harness's proxy, so the base SetUp must have
    // made the harness before.
    void SetUp() override
    {
        SqlFieldRefTest::SetUp();
        Catalogue = std::make_unique<FakeCatalogue>(&Harness->Proxy);
        Harness->Proxy.Dictionary = Catalogue.get();
    }
    // Undoes SetUp backwards: the proxy forgets the catalogue before it is destroyed, and the
    // catalogue goes while the harness it refers to still lives.
    void TearDown() override
    {
        Harness->Proxy.Dictionary = nullptr;
        Catalogue.reset();
        SqlFieldRefTest::TearDown();
    }
    // Puts a function with the given parameter types into the catalogue. The two flags mark it as
    // changing data or as returning a table, which is what a select list refuses.
    void Store(const std::u16string& aName, std::initializer_list<TqmFieldType> aParameters,
               bool aModifies = false, bool aTable = false)
    {
        TestStoredFunction function(nullptr);
        for (TqmFieldType type : aParameters)
            function.AddParameter(type);
        function.FReturnType = qmtNullString;
        function.Modifies = aModifies;
        function.Table = aTable;
        // The first argument separates functions, false, from procedures, true. The local function
        // object ends with this method, so later calls work from what the catalogue has stored.
        Catalogue->Put(false, aName, function);
    }

    TRoutineClasses Classes;
    std::unique_ptr<FakeCatalogue> Catalogue;
};

// Each stored function returns its argument as text followed by '!', so a result shows both that
// the stored function ran and what value reached it.
TEST_F(SqlStoredFunctionTest, Calls)
{
    Store(u"SHOUT", {qmtInt32});
    Store(u"SHOUT64", {qmtInt64});
    Store(u"SHOUTFLOAT", {qmtDouble});
    Store(u"SHOUTTEXT", {qmtWideString});
    Store(u"SHOUTBLOB", {qmtByteArray});
    Store(u"SHOUTDATE", {qmtDate});
    // Has the name of a built-in on purpose. ABS(-1) gives 1 as long as the built-in is found
    // first, and '-1!' once it is disabled.
    Store(u"ABS", {qmtInt32});
    Catalogue->Put(true, u"PROC", *std::unique_ptr<TestStoredProcedure>(qmNew<TestStoredProcedure>(nullptr)));
    // The %s is filled by mismatchOf with the text of the refused argument, not with the whole
    // call.
    const char* mismatch =
        "error: EqmInternalSQLException: Type mismatch between formal and actual argument at line 1, "
        "pos 8 (expression: \"%s\")";
    auto mismatchOf = [&](const char* aArgument)
    { return Utf16ToUtf8(Format(Utf8ToUtf16(mismatch), {Utf8ToUtf16(aArgument)})); };
    // Passing the type check does not convert the argument: 2.5 reaches the qmtInt32 parameter of
    // SHOUT unrounded and gives '2.5!'. The bytes given to SHOUTBLOB pass the check too and fail
    // only when they are turned into text.
    ExpectOutcomes({
        {u"SHOUT('x')", "'x!' OleStr qmtNullString"},
        {u"shout(d)", "'2.5!' OleStr qmtNullString"},
        {u"SHOUT64(i)", "'42!' OleStr qmtNullString"},
        {u"SHOUTFLOAT(i)", "'42!' OleStr qmtNullString"},
        {u"SHOUTFLOAT(cur)", "'12.3456!' OleStr qmtNullString"},
        {u"SHOUTTEXT(s)", "'abc!' OleStr qmtNullString"},
        {u"SHOUTTEXT(w)", "'日本語テキスト!' OleStr qmtNullString"},
        {u"SHOUTBLOB(b)",
         "error: EVariantTypeCastError: Could not convert variant of type (Array Byte) into type (OleStr)"},
        {u"SHOUTDATE(old)", "'1850/03/01!' OleStr qmtNullString"},
        {u"SHOUT()", "error: EqmInternalSQLException: Incorrect number of arguments between declaration and "
                     "use:SHOUT at line 1, pos 8"},
        {u"ABS(-1)", "1 Int64 qmtInt32"},
        {u"PROC(1)", "error: EqmInternalSQLException: Stored procedures can not be called this way"},
    });
    // The 64-bit parameter refuses the text that SHOUT, with its qmtInt32 parameter, accepted
    // above.
    EXPECT_EQ(Harness->Outcome(u"SHOUT64('x')"), mismatchOf("'x'"));
    // A real number takes signed integers only.
    Harness->External.push_back({u"wo", qmtWord16, Variant(uint16_t(3))});
    EXPECT_EQ(Harness->Outcome(u"SHOUTFLOAT(wo)"), mismatchOf("wo"));
    // The same unsigned column that the real parameter refused is accepted by an integer
    // parameter.
    EXPECT_EQ(Harness->Outcome(u"SHOUT(wo)"), "'3!' OleStr qmtNullString");
    EXPECT_EQ(Harness->Outcome(u"SHOUTTEXT(i)"), mismatchOf("i"));
    EXPECT_EQ(Harness->Outcome(u"SHOUTDATE(t)"), mismatchOf("t"));
    // Comes after both successful and refused calls, so a raised error must close the catalogue's
    // stream as well.
    EXPECT_EQ(Catalogue->StreamsOpen, 0);
    // A disabled built-in leaves the name to the stored function.
    TqmBaseSqlFunction* abs = ServerWideResolverHub()->InternalFunctions()->FindFunction(u"ABS");
    // The function belongs to a hub shared by the whole server, not to this fixture. It must be
    // enabled again below, or later tests in the same process would lose ABS.
    abs->SetEnabled(false);
    EXPECT_EQ(Harness->Outcome(u"ABS(-1)"), "'-1!' OleStr qmtNullString");
    abs->SetEnabled(true);
}

TEST_F(SqlStoredFunctionTest, SelectListRestrictions)
{
    Store(u"CHANGES", {qmtInt32}, true);
    Store(u"ROWS", {qmtInt32}, false, true);
    Store(u"PLAIN", {qmtInt32});
    // Evaluates the text through SelectItem(), which applies the restrictions, where Outcome works
    // on the plain expression. Errors come back as text so that both endings can be compared
    // alike.
    auto selectItem = [&](const char16_t* aText)
    {
        TEvalExpression expression(aText, *Harness);
        try
        {
            // Gives the value alone, so the expected text has no type names after it.
            return ValueText(expression.SelectItem()->GetValue(&Harness->Context()));
        }
        catch (const std::exception& error)
        {
            return "error: " + ErrorText(error);
        }
    };
    EXPECT_EQ(selectItem(u"CHANGES(1)"),
              "error: EqmInternalSQLException: Functions that modify data may not be called "
              "in this context:CHANGES at line 1, pos 8");
    EXPECT_EQ(selectItem(u"ROWS(1)"),
              "error: EqmInternalSQLException: Functions that return a table as result may not "
              "be called in this context:ROWS at line 1, pos 8");
    // Without either flag the same path succeeds, so the refusals above come from the flags and
    // not from the select list as such.
    EXPECT_EQ(selectItem(u"PLAIN(1)"), "'1!'");
    // Outside a select list the same calls are made.
    EXPECT_EQ(Harness->Outcome(u"CHANGES(1)"), "'1!' OleStr qmtNullString");
}

} // namespace
} // namespace qm::sqltest
