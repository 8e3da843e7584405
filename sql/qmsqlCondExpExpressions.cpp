#include "sql/qmsqlCondExpExpressions.h"

#include "platform/Format.h"

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlTerm, TqmSqlExprNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlSimpleExpression, TqmSqlExprNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlSimpleExpressionList, TqmSqlExprNodeList)

namespace
{

constexpr const char16_t* cAddOpTexts[] = {u" + ", u" - ", u" || "};

} // namespace

// ---------------------------------------------------------------------------------------------------
// TqmSqlTerm

void TqmSqlTerm::CheckIfStatic(TqmSqlContext* Context)
{
    senHasStaticValue = hsvNo;
    senHasStaticValue = CompositeStaticClass(FactorList, Context);
}

bool TqmSqlTerm::IsAggregate(bool Strict)
{
    return FactorList.Count() == 1 && FactorList[0]->IsAggregate(Strict);
}

bool TqmSqlTerm::IsAggregateExpression(bool Strict)
{
    for (TqmSqlFac* factor : FactorList)
        if (factor->IsAggregate(Strict)) return true;
    return false;
}

bool TqmSqlTerm::IsDeterministic(TqmSqlContext* Context, bool aWithinRow)
{
    for (TqmSqlFac* factor : FactorList)
        if (!factor->IsDeterministic(Context, aWithinRow)) return false;
    return true;
}

bool TqmSqlTerm::IsNullLiteral()
{
    return FactorList.Count() == 1 && FactorList[0]->IsNullLiteral();
}

void TqmSqlTerm::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlTerm>(Source);
    FAddOpTok = source.FAddOpTok;
    FactorList.CloneFrom(source.FactorList, this);
    FAddOp = source.FAddOp;
    TypeKnown = false;
}

bool TqmSqlTerm::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlTerm*>(ANode);
    return other && other->FAddOp == FAddOp && FactorList.EqualTo(other->FactorList);
}

std::u16string TqmSqlTerm::ToString()
{
    std::u16string text;
    for (int32_t i = 0; i < FactorList.Count(); ++i)
    {
        if (i > 0) text += FactorList[i]->FMulOp == moDiv ? u" / " : u" * ";
        text += FactorList[i]->ToString();
    }
    return text;
}

void TqmSqlTerm::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    FactorList.Traverse(Callback, UserData, IncludeNested);
}

void TqmSqlTerm::LoadFromStream(TqmSqlPSMReader& Stream)
{
    int32_t addOp = Stream.ReadInt();
    if (addOp < aoPlus || addOp > aoConcat)
        Stream.RaiseDamaged(Format(u"an additive operator of %d", {addOp}));
    FAddOp = TqmSqlAddOp(addOp);
    FactorList.Load(Stream, this);
}

void TqmSqlTerm::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteInt(FAddOp);
    FactorList.Save(Stream);
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlSimpleExpression

void TqmSqlSimpleExpression::CheckIfStatic(TqmSqlContext* Context)
{
    senHasStaticValue = hsvNo;
    senHasStaticValue = CompositeStaticClass(TermList, Context);
}

bool TqmSqlSimpleExpression::IsAggregate(bool Strict)
{
    for (TqmSqlTerm* term : TermList)
        if (!term->IsAggregate(Strict)) return false;
    return !TermList.Empty();
}

bool TqmSqlSimpleExpression::IsAggregateExpression(bool Strict)
{
    for (TqmSqlTerm* term : TermList)
        if (term->IsAggregateExpression(Strict)) return true;
    return false;
}

bool TqmSqlSimpleExpression::IsDeterministic(TqmSqlContext* Context, bool aWithinRow)
{
    for (TqmSqlTerm* term : TermList)
        if (!term->IsDeterministic(Context, aWithinRow)) return false;
    return true;
}

bool TqmSqlSimpleExpression::IsNullLiteral()
{
    return TermList.Count() == 1 && TermList[0]->IsNullLiteral();
}

TqmSqlFac* TqmSqlSimpleExpression::SingleFactor() const
{
    if (TermList.Count() != 1 || TermList[0]->FactorList.Count() != 1) return nullptr;
    return TermList[0]->FactorList[0];
}

bool TqmSqlSimpleExpression::IsParameter() const
{
    return dynamic_cast<TqmSqlFacParm*>(SingleFactor()) != nullptr;
}

void TqmSqlSimpleExpression::Unbind()
{
    for (TqmSqlTerm* term : TermList)
        term->Unbind();
    TypeKnown = false;
}

void TqmSqlSimpleExpression::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlSimpleExpression>(Source);
    FLocation = source.FLocation;
    TermList.CloneFrom(source.TermList, this);
    TypeKnown = false;
}

bool TqmSqlSimpleExpression::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlSimpleExpression*>(ANode);
    return other && TermList.EqualTo(other->TermList);
}

std::u16string TqmSqlSimpleExpression::ToString()
{
    std::u16string text;
    for (int32_t i = 0; i < TermList.Count(); ++i)
    {
        if (i > 0) text += cAddOpTexts[TermList[i]->FAddOp];
        text += TermList[i]->ToString();
    }
    return text;
}

void TqmSqlSimpleExpression::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TermList.Traverse(Callback, UserData, IncludeNested);
}

void TqmSqlSimpleExpression::LoadFromStream(TqmSqlPSMReader& Stream)
{
    TermList.Load(Stream, this);
}

void TqmSqlSimpleExpression::SaveToStream(TqmSqlPSMWriter& Stream)
{
    TermList.Save(Stream);
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlSimpleExpressionList

TqmSqlNode* TqmSqlSimpleExpressionList::Add(TqmSqlNode* Item)
{
    if (!dynamic_cast<TqmSqlSimpleExpression*>(Item))
        throw EAssertionFailed(u"A value-expression list holds value expressions only");
    return TqmSqlExprNodeList::Add(Item);
}

void TqmSqlSimpleExpressionList::CheckIfStatic(TqmSqlContext* Context)
{
    senlHasStaticValue = hsvNo;
    TqmSqlStaticValueMeet meet;
    for (int32_t i = 0; i < Count(); ++i)
        if (!meet.Meet(GetExpression(i)->HasStaticValue(Context))) break;
    senlHasStaticValue = meet.Result();
}

bool TqmSqlSimpleExpressionList::IsDeterministic(TqmSqlContext* Context)
{
    for (int32_t i = 0; i < Count(); ++i)
        if (!GetExpression(i)->IsDeterministic(Context, true)) return false;
    return true;
}

void TqmSqlSimpleExpressionList::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Clear();
    for (int32_t count = Stream.ReadCount(qmSqlPSMMinNodeRecord); count > 0; --count)
        Add(Stream.ReadNodeOf<TqmSqlSimpleExpression>(this));
}

} // namespace qm
