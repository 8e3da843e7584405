#include "sql/qmsqlPSMCursors.h"

#include "platform/Format.h"
#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseStreaming.h"
#include "sql/qmsqlCondExpExpressions.h"

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlOpenStatement, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlCloseStatement, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlFetchStatement, TqmSqlRootNode)

namespace
{

// The smallest streamed target name: its int32 length.
constexpr int32_t cMinStreamedName = 4;

} // namespace

// ---------------------------------------------------------------------------------------------------
// OPEN and CLOSE

void TqmSqlOpenStatement::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlOpenStatement>(Source);
    FCursorName.Set(source.FCursorName.Get());
    SetSourceLine(source.SourceLine());
}

bool TqmSqlOpenStatement::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlOpenStatement*>(ANode);
    return other && SqlSameText(FCursorName.Get(), other->FCursorName.Get());
}

void TqmSqlOpenStatement::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FCursorName.Set(Stream.ReadLString());
    SetSourceLine(Stream.ReadInt());
}

void TqmSqlOpenStatement::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(FCursorName.Get());
    Stream.WriteInt(SourceLine());
}

void TqmSqlCloseStatement::Assign(TqmSqlNode& Source)
{
    FCursorName.Set(AssignSource<TqmSqlCloseStatement>(Source).FCursorName.Get());
}

bool TqmSqlCloseStatement::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlCloseStatement*>(ANode);
    return other && SqlSameText(FCursorName.Get(), other->FCursorName.Get());
}

void TqmSqlCloseStatement::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FCursorName.Set(Stream.ReadLString());
}

void TqmSqlCloseStatement::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(FCursorName.Get());
}

// ---------------------------------------------------------------------------------------------------
// FETCH

TqmSqlFetchStatement::~TqmSqlFetchStatement()
{
    FreeNode(FPosExpr);
}

void TqmSqlFetchStatement::AddTargets(const std::vector<PTokenRecord>& ParmNames)
{
    FTargets.clear();
    for (PTokenRecord name : ParmNames)
        FTargets.push_back(TokenRecordUnquoted(name));
}

void TqmSqlFetchStatement::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlFetchStatement>(Source);
    FCursorName.Set(source.FCursorName.Get());
    FPosition = source.FPosition;
    ReplaceChild(FPosExpr, CloneChild(source.FPosExpr, this));
    FTargets = source.FTargets;
}

bool TqmSqlFetchStatement::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlFetchStatement*>(ANode);
    return other && SqlSameText(FCursorName.Get(), other->FCursorName.Get()) &&
           FPosition == other->FPosition && NodesIdentical(FPosExpr, other->FPosExpr) &&
           FTargets == other->FTargets;
}

std::u16string TqmSqlFetchStatement::ToString()
{
    static const char16_t* const cPositions[] = {u"CURRENT ", u"NEXT ",     u"PRIOR ",   u"FIRST ",
                                                 u"LAST ",    u"ABSOLUTE ", u"RELATIVE "};
    std::u16string text = u"FETCH " + std::u16string(cPositions[FPosition]);
    if (FPosition == fpAbsolute || FPosition == fpRelative) text += ChildText(FPosExpr) + u" ";
    text += u"FROM " + FCursorName.Get() + u" INTO ";
    for (size_t i = 0; i < FTargets.size(); ++i)
        text += (i ? u", " : u"") + FTargets[i];
    return text;
}

void TqmSqlFetchStatement::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FPosExpr, Callback, UserData, IncludeNested);
}

void TqmSqlFetchStatement::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FCursorName.Set(Stream.ReadLString());
    uint8_t position = Stream.ReadByte();
    if (position > fpRelative) Stream.RaiseDamaged(u"a FETCH position of " + IntToStr(position));
    FPosition = TqmSqlFetchPosition(position);
    ReplaceChild(FPosExpr, ReadChildOpt<TqmSqlSimpleExpression>(Stream, this));
    FTargets.clear();
    for (int32_t count = Stream.ReadCount(cMinStreamedName); count > 0; --count)
        FTargets.push_back(Stream.ReadLString());
}

void TqmSqlFetchStatement::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(FCursorName.Get());
    Stream.WriteByte(FPosition);
    Stream.WriteNodeOpt(FPosExpr);
    Stream.WriteInt(int32_t(FTargets.size()));
    for (const std::u16string& target : FTargets)
        Stream.WriteLString(target);
}

} // namespace qm
