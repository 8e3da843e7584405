#include "sql/qmsqlPSMErrorHandling.h"

#include "sql/qmsqlBaseStreaming.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlAssertion, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlTHROW, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlCatchBlock, TqmSqlNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlTRY, TqmSqlRootNode)

// ---------------------------------------------------------------------------------------------------
// ASSERT

void TqmSqlAssertion::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlAssertion>(Source);
    FTableName1.Set(source.FTableName1.Get());
    FTableName2.Set(source.FTableName2.Get());
    FIgnoreOrder = source.FIgnoreOrder;
}

bool TqmSqlAssertion::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlAssertion*>(ANode);
    return other && SqlSameText(FTableName1.Get(), other->FTableName1.Get()) &&
           SqlSameText(FTableName2.Get(), other->FTableName2.Get()) && FIgnoreOrder == other->FIgnoreOrder;
}

std::u16string TqmSqlAssertion::ToString()
{
    return u"ASSERT TABLE " + FTableName1.Get() + u" = " + FTableName2.Get() +
           (FIgnoreOrder ? u" IGNORE ORDER" : u"");
}

void TqmSqlAssertion::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FTableName1.Set(Stream.ReadLString());
    FTableName2.Set(Stream.ReadLString());
    FIgnoreOrder = Stream.ReadBool();
}

void TqmSqlAssertion::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(FTableName1.Get());
    Stream.WriteLString(FTableName2.Get());
    Stream.WriteBool(FIgnoreOrder);
}

// ---------------------------------------------------------------------------------------------------
// SIGNAL

TqmSqlTHROW::~TqmSqlTHROW()
{
    FreeNode(FExceptionTextExp);
}

void TqmSqlTHROW::Assign(TqmSqlNode& Source)
{
    ReplaceChild(FExceptionTextExp, CloneChild(AssignSource<TqmSqlTHROW>(Source).FExceptionTextExp, this));
}

bool TqmSqlTHROW::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlTHROW*>(ANode);
    return other && NodesIdentical(FExceptionTextExp, other->FExceptionTextExp);
}

std::u16string TqmSqlTHROW::ToString()
{
    return u"SIGNAL " + ChildText(FExceptionTextExp);
}

void TqmSqlTHROW::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FExceptionTextExp, Callback, UserData, IncludeNested);
}

void TqmSqlTHROW::LoadFromStream(TqmSqlPSMReader& Stream)
{
    ReplaceChild(FExceptionTextExp, Stream.ReadNodeOf<TqmSqlSimpleExpression>(this));
}

void TqmSqlTHROW::SaveToStream(TqmSqlPSMWriter& Stream)
{
    if (!FExceptionTextExp) throw EAssertionFailed(u"A SIGNAL without its expression cannot be streamed");
    Stream.WriteNode(*FExceptionTextExp);
}

// ---------------------------------------------------------------------------------------------------
// CATCH

TqmSqlCatchBlock::~TqmSqlCatchBlock()
{
    FreeNode(FHandler);
    FreeNode(FCatchPhrase);
}

void TqmSqlCatchBlock::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlCatchBlock>(Source);
    ReplaceChild(FCatchPhrase, CloneChild(source.FCatchPhrase, this));
    ReplaceChild(FHandler, CloneChild(source.FHandler, this));
}

bool TqmSqlCatchBlock::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlCatchBlock*>(ANode);
    return other && NodesIdentical(FCatchPhrase, other->FCatchPhrase) &&
           NodesIdentical(FHandler, other->FHandler);
}

std::u16string TqmSqlCatchBlock::ToString()
{
    return u" CATCH" + ChildText(FCatchPhrase) +
           (FHandler ? u" " + FHandler->ToString() : std::u16string(u" "));
}

void TqmSqlCatchBlock::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FCatchPhrase, Callback, UserData, IncludeNested);
    TraverseChild(FHandler, Callback, UserData, IncludeNested);
}

void TqmSqlCatchBlock::LoadFromStream(TqmSqlPSMReader& Stream)
{
    ReplaceChild(FCatchPhrase, Stream.ReadNodeOf<TqmSqlCondExp>(this));
    ReplaceChild(FHandler, ReadChildOpt<TqmSqlStatementBlock>(Stream, this));
}

void TqmSqlCatchBlock::SaveToStream(TqmSqlPSMWriter& Stream)
{
    if (!FCatchPhrase) throw EAssertionFailed(u"A CATCH without its condition cannot be streamed");
    Stream.WriteNode(*FCatchPhrase);
    Stream.WriteNodeOpt(FHandler);
}

// ---------------------------------------------------------------------------------------------------
// TRY

TqmSqlTRY::~TqmSqlTRY()
{
    CatchBlocks.Clear();
    FreeNode(FProtectedBlock);
}

void TqmSqlTRY::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlTRY>(Source);
    CatchBlocks.Clear();
    FreeNode(FProtectedBlock);
    CatchBlocks.CloneFrom(source.CatchBlocks, this);
    FProtectedBlock = CloneChild(source.FProtectedBlock, this);
}

bool TqmSqlTRY::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlTRY*>(ANode);
    return other && NodesIdentical(FProtectedBlock, other->FProtectedBlock) &&
           CatchBlocks.EqualTo(other->CatchBlocks);
}

std::u16string TqmSqlTRY::ToString()
{
    std::u16string text = u"TRY " + ChildText(FProtectedBlock);
    for (TqmSqlCatchBlock* block : CatchBlocks)
        text += block->ToString();
    return text + u"END";
}

void TqmSqlTRY::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FProtectedBlock, Callback, UserData, IncludeNested);
    CatchBlocks.Traverse(Callback, UserData, IncludeNested);
}

void TqmSqlTRY::LoadFromStream(TqmSqlPSMReader& Stream)
{
    ReplaceChild(FProtectedBlock, Stream.ReadNodeOf<TqmSqlStatementBlock>(this));
    CatchBlocks.Load(Stream, this);
}

void TqmSqlTRY::SaveToStream(TqmSqlPSMWriter& Stream)
{
    if (!FProtectedBlock) throw EAssertionFailed(u"A TRY without its block cannot be streamed");
    Stream.WriteNode(*FProtectedBlock);
    CatchBlocks.Save(Stream);
}

} // namespace qm
