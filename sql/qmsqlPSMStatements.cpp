#include "sql/qmsqlPSMStatements.h"

#include "foundation/qmllUtils.h"
#include "platform/DateTime.h"
#include "sql/CocoaBaseWTokenList.h"
#include "sql/qmSQLParse.h"
#include "sql/qmSQLTok.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseStreaming.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlPSMControl.h"
#include "sql/qmsqlPSMException.h"
#include "sql/qmsqlPSMNesting.h"
#include "sql/qmsqlProxiesDatabase.h"

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlExecStatement, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlExecuteStatement, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlLogStatement, TqmSqlRootNode)

namespace
{

std::u16string ArgumentsText(const TqmSqlExecParmList& aList)
{
    std::u16string text;
    for (int32_t i = 0; i < aList.Count(); ++i)
        text += (i ? u", " : u"") + aList.Get(i)->ToString();
    return text;
}

void SaveArguments(TqmSqlPSMWriter& aStream, const TqmSqlExecParmList& aList)
{
    aStream.WriteInt(aList.Count());
    for (int32_t i = 0; i < aList.Count(); ++i)
        aStream.WriteNode(*aList.Get(i));
}

void LoadArguments(TqmSqlPSMReader& aStream, TqmSqlExecParmList& aList, TqmSqlNode* aParent)
{
    for (int32_t count = aStream.ReadCount(qmSqlPSMMinNodeRecord); count > 0; --count)
    {
        TqmSqlNodeHold<TqmSqlSimpleExpression> argument(aStream.ReadNodeOf<TqmSqlSimpleExpression>(aParent));
        aList.Add(argument.get());
        argument.release();
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// CALL

std::u16string TqmSqlExecStatement::ToString()
{
    std::u16string database = FDatabaseName.Get();
    return u"CALL " + (database.empty() ? database : database + u".") + FProcName.Get() + u"(" +
           ArgumentsText(FParmList) + u")";
}

void TqmSqlExecStatement::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    FParmList.Traverse(Callback, UserData, IncludeNested);
}

void TqmSqlExecStatement::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FDatabaseName.Set(Stream.ReadLString());
    FProcName.Set(Stream.ReadLString());
    LoadArguments(Stream, FParmList, this);
    FFunctionCall = Stream.ReadBool();
}

void TqmSqlExecStatement::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(FDatabaseName.Get());
    Stream.WriteLString(FProcName.Get());
    SaveArguments(Stream, FParmList);
    Stream.WriteBool(FFunctionCall);
}

// ---------------------------------------------------------------------------------------------------
// EXECUTE IMMEDIATE

TqmSqlExecuteStatement::~TqmSqlExecuteStatement()
{
    FreeNode(FSimplex);
}

void TqmSqlExecuteStatement::Assign(TqmSqlNode& Source)
{
    ReplaceChild(FSimplex, CloneChild(AssignSource<TqmSqlExecuteStatement>(Source).FSimplex, this));
}

bool TqmSqlExecuteStatement::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlExecuteStatement*>(ANode);
    return other && NodesIdentical(FSimplex, other->FSimplex);
}

std::u16string TqmSqlExecuteStatement::ToString()
{
    return u"EXECUTE IMMEDIATE " + ChildText(FSimplex);
}

void TqmSqlExecuteStatement::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FSimplex, Callback, UserData, IncludeNested);
}

void TqmSqlExecuteStatement::LoadFromStream(TqmSqlPSMReader& Stream)
{
    ReplaceChild(FSimplex, Stream.ReadNodeOf<TqmSqlSimpleExpression>(this));
}

void TqmSqlExecuteStatement::SaveToStream(TqmSqlPSMWriter& Stream)
{
    if (!FSimplex) throw EAssertionFailed(u"An EXECUTE IMMEDIATE without its text cannot be streamed");
    Stream.WriteNode(*FSimplex);
}

// ---------------------------------------------------------------------------------------------------
// LOG

void TqmSqlLogStatement::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlLogStatement>(Source);
    for (int32_t i = 0; i < source.FParmList.Count(); ++i)
    {
        TqmSqlNodeHold<TqmSqlSimpleExpression> value(CloneChild(source.FParmList.Get(i), this));
        FParmList.Add(value.get());
        value.release();
    }
}

std::u16string TqmSqlLogStatement::ToString()
{
    return u"LOG(" + ArgumentsText(FParmList) + u")";
}

void TqmSqlLogStatement::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    FParmList.Traverse(Callback, UserData, IncludeNested);
}

void TqmSqlLogStatement::LoadFromStream(TqmSqlPSMReader& Stream)
{
    LoadArguments(Stream, FParmList, this);
}

void TqmSqlLogStatement::SaveToStream(TqmSqlPSMWriter& Stream)
{
    SaveArguments(Stream, FParmList);
}

// ---------------------------------------------------------------------------------------------------
// Running EXECUTE IMMEDIATE

uint32_t TqmSqlExecuteStatement::Execute(TqmSqlContext* Context, bool& aLiveResult,
                                         TqmAbstractCursor*& aCursor, int32_t& RecordsRead,
                                         int32_t& RowsAffected)
{
    if (!FSimplex) throw EAssertionFailed(u"An EXECUTE IMMEDIATE has no text");
    if (!FieldTypeIsText(FSimplex->GetType(Context)))
        throw EqmSqlPSMException(
            u"Expression passed to EXECUTE IMMEDIATE must be of one of the character types");
    const Variant value = FSimplex->GetValue(Context);
    const std::u16string text = qmTrim(value.IsNull() ? std::u16string() : value.AsString());
    if (text.empty())
        throw EqmInternalSQLException(u"EXECUTE IMMEDIATE: Query argument is empty " +
                                      TokenRecordLocation(FSimplex->Location()));
    TqmSqlNestingLevel level(u"EXECUTE IMMEDIATE", u"");

    // The token records point into the text, so it lives as long as the tree.
    const std::u16string query = text;
    std::unique_ptr<TTokenList> tokens;
    TqmSQLTokenizer tokenizer;
    if (!tokenizer.Tokenize(query.data(), int32_t(query.size()), false, false, tokens))
        throw EqmInternalSQLException(qmSqlInvalidTokenMessage(*tokens));
    TqmSQLParser parser(tokens.get());
    if (!parser.Parse()) throw EqmInternalSQLException(parser.SyntaxErrorMessage(false));
    parser.SetSource(query);
    parser.Compile();
    TqmSqlNodeHold<TqmSqlBlock> root(parser.TakeRootNode());

    TqmFastStringListIC locals;
    locals.SetSorted(true);
    root->Traverse(
        [&locals](TqmSqlNode* aNode, void*)
        {
            if (auto* declare = dynamic_cast<TqmSqlDECLAREStatement*>(aNode))
                for (int32_t i = 0; i < declare->LocalCount(); ++i)
                    locals.AddObject(declare->GetLocal(i)->ToString(), declare->GetLocal(i));
        },
        nullptr, false);

    TqmSqlDatabaseProxy* database = Database() ? Database() : (Context ? Context->DatabaseProxy() : nullptr);
    if (!database) throw EAssertionFailed(u"EXECUTE IMMEDIATE runs without a database");
    TqmLocaleDescriptor* locale = Context ? Context->DefaultStringLiteralLocale() : nullptr;
    TqmSqlContext context(database, Now(), locale);
    context.DefineLocals(locals);
    while (root->Simplify(&context))
    {
    }
    root->BindDatabase(database, locale);
    return root->Execute(&context, aLiveResult, aCursor, RecordsRead, RowsAffected);
}

bool TqmSqlExecuteStatement::RefersTo(const std::u16string& aTableName)
{
    return FSimplex && FSimplex->RefersTo(aTableName);
}

bool TqmSqlExecuteStatement::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return FSimplex && FSimplex->RefersTo2(aTableName, aColumnName);
}

bool TqmSqlExecuteStatement::Simplify(TqmSqlContext* Context)
{
    return FSimplex && FSimplex->Simplify(Context);
}

void TqmSqlExecuteStatement::Unbind()
{
    if (FSimplex) FSimplex->Unbind();
}

// ---------------------------------------------------------------------------------------------------
// Running LOG

uint32_t TqmSqlLogStatement::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    TqmSqlBlock* block = ParentBlock();
    if (!block || !block->GetLogging()) return 0;
    std::u16string text;
    for (int32_t i = 0; i < FParmList.Count(); ++i)
    {
        if (i) text += u", ";
        const Variant value = FParmList.Get(i)->GetValue(Context);
        text += value.IsNull() ? std::u16string(u"<null>") : value.AsString();
    }
    block->LogNormal(text);
    return 0;
}

bool TqmSqlLogStatement::RefersTo(const std::u16string& aTableName)
{
    for (int32_t i = 0; i < FParmList.Count(); ++i)
        if (FParmList.Get(i)->RefersTo(aTableName)) return true;
    return false;
}

bool TqmSqlLogStatement::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    for (int32_t i = 0; i < FParmList.Count(); ++i)
        if (FParmList.Get(i)->RefersTo2(aTableName, aColumnName)) return true;
    return false;
}

void TqmSqlLogStatement::Unbind()
{
    for (int32_t i = 0; i < FParmList.Count(); ++i)
        FParmList.Get(i)->Unbind();
}

} // namespace qm
