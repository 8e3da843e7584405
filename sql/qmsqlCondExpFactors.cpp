#include "sql/qmsqlCondExpFactors.h"

#include "platform/DateTime.h"
#include "platform/Format.h"
#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseFieldRef.h"
#include "sql/qmsqlCondExpAggregates.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpLiterals.h"
#include "sql/qmsqlTableExpSelect.h"

namespace qm
{

QM_SQL_ABSTRACT_NODE_CLASS_INFO(TqmSqlSimpleFunc, TqmSqlExprNode)
QM_SQL_ABSTRACT_NODE_CLASS_INFO(TqmSqlFac, TqmSqlExprNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlFacLit, TqmSqlFac)
QM_SQL_NODE_CLASS_INFO(TqmSqlFacColumn, TqmSqlFac)
QM_SQL_NODE_CLASS_INFO(TqmSqlFacParm, TqmSqlFac)
QM_SQL_NODE_CLASS_INFO(TqmSqlFacCond, TqmSqlFac)
QM_SQL_NODE_CLASS_INFO(TqmSqlFacFunc, TqmSqlFac)
QM_SQL_NODE_CLASS_INFO(TqmSqlFacAgg, TqmSqlFac)
QM_SQL_NODE_CLASS_INFO(TqmSqlFacSub, TqmSqlFac)

namespace
{

// The class of a node that takes its child's class when that is at least hsvRow.
TqmSqlHasStaticValue AtLeastRow(TqmSqlHasStaticValue aChild)
{
    return aChild >= hsvRow ? aChild : hsvNo;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// TqmSqlFac

bool TqmSqlFac::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlFac*>(ANode);
    return other && other->ClassType() == ClassType() && other->FMulOp == FMulOp &&
           other->FUnaryMinus == FUnaryMinus && NodesIdentical(Child(), other->Child());
}

void TqmSqlFac::Assign(TqmSqlNode& Source)
{
    if (Source.ClassType() != ClassType()) RaiseIncompatibleAssign(Source);
    auto& source = static_cast<TqmSqlFac&>(Source);
    Clear();
    FMulOp = source.FMulOp;
    FMulOpTok = source.FMulOpTok;
    FUnaryMinus = source.FUnaryMinus;
    TypeKnown = false;
    CloneChildFrom(source);
}

std::u16string TqmSqlFac::ChildText() const
{
    return qm::ChildText(Child());
}

std::u16string TqmSqlFac::ToString()
{
    return MinusText() + ChildText();
}

void TqmSqlFac::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    if (!ChildIsSubquery() || IncludeNested) TraverseChild(Child(), Callback, UserData, IncludeNested);
}

void TqmSqlFac::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Clear();
    int32_t mulOp = Stream.ReadInt();
    if (mulOp < moMul || mulOp > moDiv)
        Stream.RaiseDamaged(Format(u"a multiplicative operator of %d", {mulOp}));
    FMulOp = TqmSqlMulOp(mulOp);
    FUnaryMinus = Stream.ReadBool();
    ReadChild(Stream);
}

void TqmSqlFac::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteInt(FMulOp);
    Stream.WriteBool(FUnaryMinus);
    if (TqmSqlNode* child = Child())
        Stream.WriteNode(*child);
    else
        throw EAssertionFailed(u"A " + ClassName() + u" without its operand is streamed");
}

// ---------------------------------------------------------------------------------------------------
// Literal factor

TqmSqlFacLit::~TqmSqlFacLit()
{
    Clear();
}

void TqmSqlFacLit::Clear()
{
    FreeNode(FLiteral);
}

TqmSqlNode* TqmSqlFacLit::Child() const
{
    return FLiteral;
}

void TqmSqlFacLit::CheckIfStatic(TqmSqlContext*)
{
    senHasStaticValue = dynamic_cast<TqmSqlIntervalLiteral*>(FLiteral) ? hsvNo : hsvYes;
}

bool TqmSqlFacLit::IsNullLiteral()
{
    return dynamic_cast<TqmSqlNullLiteral*>(FLiteral) != nullptr;
}

void TqmSqlFacLit::CloneChildFrom(TqmSqlFac& aSource)
{
    FLiteral = CloneChild(static_cast<TqmSqlFacLit&>(aSource).FLiteral, this);
}

void TqmSqlFacLit::ReadChild(TqmSqlPSMReader& aStream)
{
    FLiteral = aStream.ReadNodeOf<TqmSqlLiteral>(this);
}

// ---------------------------------------------------------------------------------------------------
// Column factor

TqmSqlFacColumn::~TqmSqlFacColumn()
{
    Clear();
}

void TqmSqlFacColumn::Clear()
{
    FreeNode(FFieldRef);
}

TqmSqlNode* TqmSqlFacColumn::Child() const
{
    return FFieldRef;
}

bool TqmSqlFacColumn::IsAggregate(bool Strict)
{
    return FFieldRef && FFieldRef->IsAggregate(Strict);
}

bool TqmSqlFacColumn::IsDeterministic(TqmSqlContext* Context, bool aWithinRow)
{
    return FFieldRef && FFieldRef->IsDeterministic(Context, aWithinRow);
}

void TqmSqlFacColumn::CloneChildFrom(TqmSqlFac& aSource)
{
    FFieldRef = CloneChild(static_cast<TqmSqlFacColumn&>(aSource).FFieldRef, this);
}

void TqmSqlFacColumn::ReadChild(TqmSqlPSMReader& aStream)
{
    FFieldRef = aStream.ReadNodeOf<TqmSqlFieldRef>(this);
}

// ---------------------------------------------------------------------------------------------------
// Parameter factor

TqmSqlFacParm::TqmSqlFacParm(TqmSqlNode* AParent) : TqmSqlFac(AParent)
{
    if (TqmSqlRootNode* owner = Owner())
    {
        FParmIndex = owner->Parameters();
        owner->IncParmCount();
    }
}

bool TqmSqlFacParm::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlFacParm*>(ANode);
    return other && other->FMulOp == FMulOp && other->FUnaryMinus == FUnaryMinus &&
           other->FParmIndex == FParmIndex;
}

TqmSqlNode* TqmSqlFacParm::Clone(TqmSqlNode* AParent)
{
    auto* node = qmNew<TqmSqlFacParm>(AParent, TCopy());
    node->Assign(*this);
    return node;
}

void TqmSqlFacParm::Assign(TqmSqlNode& Source)
{
    TqmSqlFac::Assign(Source);
    FParmIndex = static_cast<TqmSqlFacParm&>(Source).FParmIndex;
}

std::u16string TqmSqlFacParm::ToString()
{
    TqmSqlRootNode* owner = Owner();
    Variant* value = FValuePtr ? FValuePtr : owner ? owner->GetParmPtr(FParmIndex) : nullptr;
    // The sign is printed for a marker without value too, so that the text keeps its meaning.
    if (!value) return MinusText() + Format(u" ? /* %d */", {FParmIndex});
    if (value->IsEmptyOrNull()) return MinusText() + u"NULL";
    auto quoted = [](const std::u16string& aText)
    {
        std::u16string text = u"'";
        for (char16_t c : aText)
            text += c == u'\'' ? u"''" : std::u16string(1, c);
        return text + u"'";
    };
    switch (FTypeKnown ? FType : owner->GetParameterFieldType(FParmIndex))
    {
    case qmtChar:
    case qmtWideChar:
    case qmtShortString:
    case qmtNullString:
    case qmtWideString:
        return MinusText() + quoted(value->AsString());
    case qmtDate:
        return MinusText() + u" DATE " + quoted(FormatDateTime(u"yyyy-mm-dd", value->AsDouble()));
    case qmtTime:
        return MinusText() + u" TIME " + quoted(FormatDateTime(u"hh:nn:ss.zzz", value->AsDouble()));
    case qmtDateTime:
        return MinusText() + u" TIMESTAMP " +
               quoted(FormatDateTime(u"yyyy-mm-dd hh:nn:ss.zzz", value->AsDouble()));
    case qmtGuid:
        return MinusText() + u" GUID " + quoted(value->AsString());
    default:
        return MinusText() + value->AsString();
    }
}

void TqmSqlFacParm::Traverse(const TqmSqlCallback& Callback, void* UserData, bool)
{
    Callback(this, UserData);
}

void TqmSqlFacParm::LoadFromStream(TqmSqlPSMReader&)
{
    throw EqmInternalSQLException(u":-style parameter references cannot be streamed");
}

void TqmSqlFacParm::SaveToStream(TqmSqlPSMWriter&)
{
    throw EqmInternalSQLException(u":-style parameter references cannot be streamed");
}

// ---------------------------------------------------------------------------------------------------
// Condition factor

TqmSqlFacCond::~TqmSqlFacCond()
{
    Clear();
}

void TqmSqlFacCond::Clear()
{
    FreeNode(FCondExp);
}

TqmSqlNode* TqmSqlFacCond::Child() const
{
    return FCondExp;
}

void TqmSqlFacCond::CheckIfStatic(TqmSqlContext* Context)
{
    senHasStaticValue = hsvNo;
    if (FCondExp) senHasStaticValue = AtLeastRow(FCondExp->HasStaticValue(Context));
}

bool TqmSqlFacCond::IsAggregate(bool Strict)
{
    return FCondExp && FCondExp->IsAggregate(Strict);
}

bool TqmSqlFacCond::IsDeterministic(TqmSqlContext* Context, bool aWithinRow)
{
    return FCondExp && FCondExp->IsDeterministic(Context, aWithinRow);
}

std::u16string TqmSqlFacCond::ChildText() const
{
    return u" (" + qm::ChildText(FCondExp) + u")";
}

void TqmSqlFacCond::CloneChildFrom(TqmSqlFac& aSource)
{
    FCondExp = CloneChild(static_cast<TqmSqlFacCond&>(aSource).FCondExp, this);
}

void TqmSqlFacCond::ReadChild(TqmSqlPSMReader& aStream)
{
    FCondExp = aStream.ReadNodeOf<TqmSqlCondExp>(this);
}

// ---------------------------------------------------------------------------------------------------
// Function factor

TqmSqlFacFunc::~TqmSqlFacFunc()
{
    Clear();
}

void TqmSqlFacFunc::Clear()
{
    FreeNode(FScalarFunc);
}

TqmSqlNode* TqmSqlFacFunc::Child() const
{
    return FScalarFunc;
}

void TqmSqlFacFunc::CheckIfStatic(TqmSqlContext* Context)
{
    senHasStaticValue = hsvNo;
    if (FScalarFunc) senHasStaticValue = AtLeastRow(FScalarFunc->HasStaticValue(Context));
}

bool TqmSqlFacFunc::IsAggregate(bool Strict)
{
    return FScalarFunc && FScalarFunc->IsAggregate(Strict);
}

bool TqmSqlFacFunc::IsDeterministic(TqmSqlContext* Context, bool aWithinRow)
{
    return FScalarFunc && FScalarFunc->IsDeterministic(Context, aWithinRow);
}

void TqmSqlFacFunc::CloneChildFrom(TqmSqlFac& aSource)
{
    FScalarFunc = CloneChild(static_cast<TqmSqlFacFunc&>(aSource).FScalarFunc, this);
}

void TqmSqlFacFunc::ReadChild(TqmSqlPSMReader& aStream)
{
    FScalarFunc = aStream.ReadNodeOf<TqmSqlSimpleFunc>(this);
}

// ---------------------------------------------------------------------------------------------------
// Aggregate factor

TqmSqlFacAgg::~TqmSqlFacAgg()
{
    Clear();
}

void TqmSqlFacAgg::Clear()
{
    FreeNode(FAggregate);
}

TqmSqlNode* TqmSqlFacAgg::Child() const
{
    return FAggregate;
}

void TqmSqlFacAgg::CloneChildFrom(TqmSqlFac& aSource)
{
    FAggregate = CloneChild(static_cast<TqmSqlFacAgg&>(aSource).FAggregate, this);
}

void TqmSqlFacAgg::ReadChild(TqmSqlPSMReader& aStream)
{
    FAggregate = aStream.ReadNodeOf<TqmSqlAggregate>(this);
}

// ---------------------------------------------------------------------------------------------------
// Subquery factor

TqmSqlFacSub::~TqmSqlFacSub()
{
    Clear();
}

void TqmSqlFacSub::Clear()
{
    FreeNode(FSubQuery);
}

TqmSqlNode* TqmSqlFacSub::Child() const
{
    return FSubQuery;
}

std::u16string TqmSqlFacSub::ChildText() const
{
    return u" (" + qm::ChildText(FSubQuery) + u")";
}

void TqmSqlFacSub::CloneChildFrom(TqmSqlFac& aSource)
{
    FSubQuery = CloneChild(static_cast<TqmSqlFacSub&>(aSource).FSubQuery, this);
}

void TqmSqlFacSub::ReadChild(TqmSqlPSMReader& aStream)
{
    FSubQuery = aStream.ReadNodeOf<TqmSqlSELECT>(this);
}

} // namespace qm
