/*
 * Implements the factors, the signed operands that a term multiplies and divides, together with
 * the raising defaults of the special-syntax functions. The base class does the shared work of
 * comparing, assigning, printing, streaming and type checking, and reaches the operand through
 * Child, ChildType, CloneChildFrom and ReadChild, which the kinds with a child supply. Such a kind
 * owns one child node and hands most questions on to it, so the child must be in place before the
 * factor is typed or evaluated. The parameter has no child: it holds a number into the values kept
 * by the root node and fetches its value and type from there. The type is found at the first
 * GetType and kept in the factor.
 */
#include "sql/qmsqlCondExpFactors.h"

#include "foundation/qmllStreams.h"
#include "platform/Exceptions.h"
#include "platform/DateTime.h"
#include "platform/Format.h"
#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseFieldRef.h"
#include "sql/qmsqlBaseNodeCast.h"
#include "sql/qmsqlCondExpAggregates.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpLiterals.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlParameterTypes.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlTableExpSelect.h"

namespace qm
{

// The second name is the parent class. The two abstract records are for the base classes; the
// other seven are the concrete factor kinds.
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
    // Rests on the order of the enumerators: whatever is declared below hsvRow is reported as
    // hsvNo.
    return aChild >= hsvRow ? aChild : hsvNo;
}

} // namespace

// The operand's text goes in square brackets after the token's location. TqmSqlFac::CheckType has
// no token at hand and passes nil, so there the text is what identifies the operand.
void RaiseOperatorMismatch(PTokenRecord Token, std::u16string_view Text)
{
    TqmSqlNode::RaiseStatementError(u"Operator/operand mismatch " + TokenRecordLocation(Token) + u" [" +
                                    std::u16string(Text) + u"]");
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlSimpleFunc: what each special-syntax function gives itself

std::u16string TqmSqlSimpleFunc::GetTitle(bool)
{
    // The defaults in this group raise with the class name in the message, so a function that
    // lacks an override is reported at the first call instead of giving a quiet wrong answer.
    RaiseNotImplemented(ClassName() + u".GetTitle");
}

bool TqmSqlSimpleFunc::RefersTo(const std::u16string&)
{
    // A plain false would claim that the arguments do not name the table, which the base class
    // cannot know.
    RaiseNotImplemented(ClassName() + u".RefersTo");
}

bool TqmSqlSimpleFunc::RefersTo2(const std::u16string&, const std::u16string&)
{
    RaiseNotImplemented(ClassName() + u".RefersTo2");
}

bool TqmSqlSimpleFunc::RefersToContextVars(TqmSqlContext*)
{
    RaiseNotImplemented(ClassName() + u".RefersToContextVars");
}

void TqmSqlSimpleFunc::MatchType(TqmSqlContext*, TqmFieldType)
{
    // Each function has its own rule for the types it can deliver, so there is no common answer to
    // fall back on.
    RaiseNotImplemented(ClassName() + u".MatchType");
}

Variant TqmSqlSimpleFunc::GetValue(TqmSqlContext*)
{
    RaiseNotImplemented(ClassName() + u".GetValue");
}

TqmFieldType TqmSqlSimpleFunc::GetType(TqmSqlContext*)
{
    RaiseNotImplemented(ClassName() + u".GetType");
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlFac

bool TqmSqlFac::Equals(TqmSqlNode* ANode)
{
    // The exact class must agree, not just the base. The operator token is left out, so the same
    // factor written at two places in a statement compares equal.
    auto* other = SqlNodeAs<TqmSqlFac>(ANode);
    return other && other->NodeClass() == NodeClass() && other->FMulOp == FMulOp &&
           other->FUnaryMinus == FUnaryMinus && NodesIdentical(Child(), other->Child());
}

void TqmSqlFac::Assign(TqmSqlNode& Source)
{
    // This check is what makes the static_cast below, and those in the CloneChildFrom overrides,
    // valid: past it both factors are of one class.
    if (Source.ClassType() != ClassType()) RaiseIncompatibleAssign(Source);
    auto& source = static_cast<TqmSqlFac&>(Source);
    // The old child goes first, because CloneChildFrom simply overwrites the pointer.
    Clear();
    FMulOp = source.FMulOp;
    FMulOpTok = source.FMulOpTok;
    FUnaryMinus = source.FUnaryMinus;
    // The type is not taken over from the source; the next GetType works it out from the cloned
    // child.
    TypeKnown = false;
    CloneChildFrom(source);
}

std::u16string TqmSqlFac::ChildText() const
{
    // The qualification is needed: inside the class the member of the same name hides the free
    // function.
    return qm::ChildText(Child());
}

std::u16string TqmSqlFac::ToString()
{
    // Kinds that need parentheses around the child override ChildText, so the sign stays outside
    // them: it applies to the whole operand.
    return MinusText() + ChildText();
}

void TqmSqlFac::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    // The factor is reported before anything below it, so a callback meets parents ahead of their
    // children.
    Callback(this, UserData);
    // A subquery child is entered only when IncludeNested is set; any other child is always
    // walked.
    if (!ChildIsSubquery() || IncludeNested) TraverseChild(Child(), Callback, UserData, IncludeNested);
}

void TqmSqlFac::LoadFromStream(TqmSqlPSMReader& Stream)
{
    // Frees a child left from earlier use, since ReadChild assigns the pointer without looking at
    // it. The fields are then read in the order SaveToStream writes them: operator, sign, child.
    Clear();
    int32_t mulOp = Stream.ReadInt();
    // The range is checked on the integer, before the cast, so that FMulOp holds only declared
    // operators.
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
    // ReadChild expects a node here without any flag in front of it, so a factor with no child has
    // no streamed form.
    if (TqmSqlNode* child = Child())
        Stream.WriteNode(*child);
    else
        throw EAssertionFailed(u"A " + ClassName() + u" without its operand is streamed");
}

TDateTime TqmSqlFac::AddIntervalTo(TqmSqlContext*, TDateTime)
{
    // The base refuses because an ordinary value is no interval. The literal factor overrides both
    // directions and lets its literal do the move.
    throw EAssertionFailed(u"A " + ClassName() + u" was asked to move a date by an interval");
}

TDateTime TqmSqlFac::SubtractIntervalFrom(TqmSqlContext*, TDateTime)
{
    throw EAssertionFailed(u"A " + ClassName() + u" was asked to move a date by an interval");
}

void TqmSqlFac::CheckType(TqmSqlContext* Context)
{
    // The type is the child's own; a sign does not change it, it only demands that the type be
    // numeric.
    FType = ChildType(Context);
    // -NULL stays NULL: the NULL literal takes any sign.
    if (FUnaryMinus && !FieldTypeIsNumeric(FType) && !IsNullLiteral())
        RaiseOperatorMismatch(nullptr, ToString());
    // Set only after the check has passed, so a factor with a wrong sign raises again at the next
    // GetType instead of handing out its type.
    TypeKnown = true;
}

TqmFieldType TqmSqlFac::GetType(TqmSqlContext* Context)
{
    if (!TypeKnown) CheckType(Context);
    return FType;
}

// Applies the sign to a finished value. NULL is passed through untouched, so the negation only
// ever sees a real value.
Variant TqmSqlFac::Signed(Variant aValue) const
{
    if (FUnaryMinus && !aValue.IsNull()) return -aValue;
    return aValue;
}

// ---------------------------------------------------------------------------------------------------
// Literal factor

TqmSqlFacLit::~TqmSqlFacLit()
{
    // Each kind with a child frees it in its own destructor: once the base destructor runs, a
    // virtual call no longer reaches this override.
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
    // An interval literal is classed as hsvNo because it is applied to a date through
    // AddIntervalTo and SubtractIntervalFrom; the other literals are constant.
    senHasStaticValue = dynamic_cast<TqmSqlIntervalLiteral*>(FLiteral) ? hsvNo : hsvYes;
}

bool TqmSqlFacLit::IsNullLiteral()
{
    // Asked for every literal the parser builds: the class record answers faster than a dynamic cast.
    return FLiteral && FLiteral->NodeClass()->InheritsFrom(TqmSqlNullLiteral::StaticClass());
}

TqmFieldType TqmSqlFacLit::ChildType(TqmSqlContext* Context)
{
    return FLiteral->GetType(Context);
}

TDateTime TqmSqlFacLit::AddIntervalTo(TqmSqlContext* Context, TDateTime Target)
{
    // Returns the moved date; Target is passed by value, so the caller's copy stays as it was.
    return FLiteral->AddIntervalTo(Context, Target);
}

TDateTime TqmSqlFacLit::SubtractIntervalFrom(TqmSqlContext* Context, TDateTime Target)
{
    return FLiteral->SubtractIntervalFrom(Context, Target);
}

void TqmSqlFacLit::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    FLiteral->MatchType(Context, ExpectedType);
}

TqmLocaleDescriptor* TqmSqlFacLit::GetLocaleDesc(TqmSqlContext* Context)
{
    return FLiteral->GetLocaleDesc(Context);
}

Variant TqmSqlFacLit::GetValue(TqmSqlContext* Context)
{
    // The evaluation is passed as a callable instead of being done first, which leaves it to
    // CachedValue whether it has to run.
    return CachedValue(Context, [&] { return FLiteral->GetValue(Context); });
}

int32_t TqmSqlFacLit::GetSize(TqmSqlContext* Context)
{
    return FLiteral->GetSize(Context);
}

int32_t TqmSqlFacLit::GetDecimals(TqmSqlContext* Context)
{
    return FLiteral->GetDecimals(Context);
}

void TqmSqlFacLit::CloneChildFrom(TqmSqlFac& aSource)
{
    FLiteral = CloneChild(static_cast<TqmSqlFacLit&>(aSource).FLiteral, this);
}

void TqmSqlFacLit::ReadChild(TqmSqlPSMReader& aStream)
{
    // The node is read as a TqmSqlLiteral and gets this factor as its parent; the other kinds name
    // their own child class in the same way.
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
    // A field reference may turn out to be a function call, so the question goes to the reference.
    // Without one the answer is false.
    return FFieldRef && FFieldRef->IsAggregate(Strict);
}

bool TqmSqlFacColumn::IsDeterministic(TqmSqlContext* Context, bool aWithinRow)
{
    return FFieldRef && FFieldRef->IsDeterministic(Context, aWithinRow);
}

TqmFieldType TqmSqlFacColumn::ChildType(TqmSqlContext* Context)
{
    return FFieldRef->GetType(Context);
}

bool TqmSqlFacColumn::IsPlainReference()
{
    // Tells a real column name from a function call, which is held in the same kind of child.
    // IsColumn, IsField and AlterTableRef ask this first so that they never take a function's name
    // for a column's.
    return FFieldRef && !FFieldRef->IsFunctionCall();
}

bool TqmSqlFacColumn::IsColumnRefExpr()
{
    return FFieldRef && FFieldRef->IsColumnRef();
}

void TqmSqlFacColumn::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    FFieldRef->MatchType(Context, ExpectedType);
}

bool TqmSqlFacColumn::AllColumnReferencesQualified(const std::u16string& AliasName,
                                                   TqmSqlQualRefList& QualRefList)
{
    return FFieldRef->AllColumnReferencesQualified(AliasName, QualRefList);
}

bool TqmSqlFacColumn::AlterTableRef(const std::u16string& aNewTableName, const std::u16string& aNewColumnName)
{
    if (!IsPlainReference()) return false;
    FFieldRef->SetTableNameStr(aNewTableName);
    FFieldRef->SetFieldNameStr(aNewColumnName);
    // Comes after both names are replaced: whatever the reference had resolved belongs to the old
    // names.
    FFieldRef->Unbind();
    return true;
}

bool TqmSqlFacColumn::ContainsOuterReference(TqmSqlContext* Context)
{
    return FFieldRef->IsOuterReference(Context);
}

bool TqmSqlFacColumn::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    return FFieldRef->DependsOn(Context, Table);
}

TqmLocaleDescriptor* TqmSqlFacColumn::GetLocaleDesc(TqmSqlContext* Context)
{
    return FFieldRef->GetLocaleDesc(Context);
}

std::u16string TqmSqlFacColumn::GetTitle(bool Qualified)
{
    return FFieldRef->GetTitle(Qualified, false);
}

Variant TqmSqlFacColumn::GetValue(TqmSqlContext* Context)
{
    // Fetched at each call, without CachedValue, since a column's value changes from row to row.
    return Signed(FFieldRef->GetValue(Context));
}

int32_t TqmSqlFacColumn::GetSize(TqmSqlContext* Context)
{
    return FFieldRef->GetSize(Context);
}

int32_t TqmSqlFacColumn::GetDecimals(TqmSqlContext* Context)
{
    return FFieldRef->GetDecimals(Context);
}

bool TqmSqlFacColumn::IsColumn(std::u16string& TableName, std::u16string& ColumnName)
{
    // On false the two names are left as the caller passed them, so they may be read only after a
    // true result.
    if (!IsPlainReference()) return false;
    TableName = FFieldRef->TableNameStr();
    ColumnName = FFieldRef->FieldNameStr();
    return true;
}

bool TqmSqlFacColumn::IsColumn(std::u16string& DatabaseName, std::u16string& TableName,
                               std::u16string& ColumnName)
{
    // The table and column names come from the overload with two names; the database name is added
    // only when that succeeds.
    if (!IsColumn(TableName, ColumnName)) return false;
    DatabaseName = FFieldRef->DatabaseNameStr();
    return true;
}

bool TqmSqlFacColumn::IsField(TqmSqlContext* Context, TqmSqlFieldProxy*& FieldReferenced)
{
    // Cleared before any test, so that a false result never leaves an old field in the caller's
    // variable.
    FieldReferenced = nullptr;
    // A negated column is a computed value and no longer the field itself, so it does not count,
    // and neither does a function call.
    if (FUnaryMinus || !IsPlainReference()) return false;
    FieldReferenced = FFieldRef->GetField(Context, false);
    return FieldReferenced != nullptr;
}

bool TqmSqlFacColumn::IsFieldFrom(TqmSqlContext* Context, TqmSqlTableProxy* Table,
                                  TqmSqlFieldProxy*& FieldReferenced, bool& SameCase, bool UpperLowerAccepted,
                                  bool RaiseExceptions)
{
    // The sign is not looked at here, unlike in IsField; the reference alone fills FieldReferenced
    // and SameCase.
    return FFieldRef->IsFieldFrom(Context, Table, FieldReferenced, SameCase, UpperLowerAccepted,
                                  RaiseExceptions);
}

bool TqmSqlFacColumn::IsLocalVariable(TqmSqlContext* Context, std::u16string& LocalNameStr)
{
    return FFieldRef->IsLocalVariable(Context, LocalNameStr);
}

bool TqmSqlFacColumn::IsNull(TqmSqlContext* Context)
{
    return FFieldRef->IsNull(Context);
}

bool TqmSqlFacColumn::IsUpperExpr(TqmSqlSimpleExpression*& Argument)
{
    return FFieldRef->IsUpperExpr(Argument);
}

bool TqmSqlFacColumn::RefersTo(const std::u16string& aTableName)
{
    return FFieldRef->RefersTo(aTableName);
}

bool TqmSqlFacColumn::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    // The reference has no method named RefersTo2 in use here: its RefersTo is overloaded, and the
    // form with two names also checks the column.
    return FFieldRef->RefersTo(aTableName, aColumnName);
}

bool TqmSqlFacColumn::RefersToContextVars(TqmSqlContext* Context)
{
    return FFieldRef->RefersToContextVar(Context);
}

void TqmSqlFacColumn::Unbind()
{
    // The factor keeps a type of its own beside what the reference has resolved, so both levels
    // are unbound.
    TqmSqlFac::Unbind();
    FFieldRef->Unbind();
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
    // Markers are numbered in the order they are constructed: each takes the root's count so far
    // and then raises it, so the first gets 0 and the third gets 2. Reading the count before
    // raising it is what makes the numbers start at 0. Without a root node nothing is counted.
    if (TqmSqlRootNode* owner = Owner())
    {
        FParmIndex = owner->Parameters();
        owner->IncParmCount();
    }
}

bool TqmSqlFacParm::Equals(TqmSqlNode* ANode)
{
    // There is no child to compare, so the parameter number takes its place. Two markers with
    // different numbers are unequal even if they are given the same value.
    auto* other = dynamic_cast<TqmSqlFacParm*>(ANode);
    return other && other->FMulOp == FMulOp && other->FUnaryMinus == FUnaryMinus &&
           other->FParmIndex == FParmIndex;
}

TqmSqlNode* TqmSqlFacParm::Clone(TqmSqlNode* AParent)
{
    // Uses the constructor with TCopy, not the numbering one above: a copy stands for the same
    // parameter, and Assign gives it the source's number.
    auto* node = qmNew<TqmSqlFacParm>(AParent, TCopy());
    node->Assign(*this);
    return node;
}

void TqmSqlFacParm::Assign(TqmSqlNode& Source)
{
    TqmSqlFac::Assign(Source);
    // The cast is valid because the base Assign has already refused a source of another class.
    FParmIndex = static_cast<TqmSqlFacParm&>(Source).FParmIndex;
}

std::u16string TqmSqlFacParm::ToString()
{
    TqmSqlRootNode* owner = Owner();
    // Prefers the pointer kept by GetType and otherwise asks the root node, so a factor that was
    // never typed can still be printed. With neither, the marker itself is printed with its
    // number.
    Variant* value = FValuePtr ? FValuePtr : owner ? owner->GetParmPtr(FParmIndex) : nullptr;
    // The sign is printed for a marker without value too, so that the text keeps its meaning.
    if (!value) return MinusText() + Format(u" ? /* %d */", {FParmIndex});
    if (value->IsEmptyOrNull()) return MinusText() + u"NULL";
    // Bytes (a BLOB, or an envelope of another type) print as a BLOB literal: an array has no text.
    if (value->VarType() == varByteArray)
    {
        // Two hexadecimal digits for each byte: the bytes 10 and 255 print as [0AFF].
        std::u16string text = u"[";
        for (uint8_t byte : value->VBytes())
            text += IntToHex(byte, 2);
        return MinusText() + text + u"]";
    }
    // Doubles each quote inside the text, so that it cannot end the literal early: it's becomes
    // 'it''s'.
    auto quoted = [](const std::u16string& aText)
    {
        std::u16string text = u"'";
        for (char16_t c : aText)
            text += c == u'\'' ? u"''" : std::u16string(1, c);
        return text + u"'";
    };
    // The type picks the literal's form, since a date or time is held as a plain number and would
    // otherwise print as one. Before GetType has settled the type, the declared one is used.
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
    // Numbers and the remaining types print as their bare text, without quotes or a type word.
    default:
        return MinusText() + value->AsString();
    }
}

void TqmSqlFacParm::Traverse(const TqmSqlCallback& Callback, void* UserData, bool)
{
    // A parameter has no child, so the walk ends here and IncludeNested makes no difference.
    Callback(this, UserData);
}

// Reads operator, sign and parameter number, with the number where other kinds have their child
// node.
void TqmSqlFacParm::LoadFromStream(TqmSqlPSMReader& Stream)
{
    const int32_t mulOp = Stream.ReadInt();
    if (mulOp < moMul || mulOp > moDiv)
        Stream.RaiseDamaged(Format(u"a multiplicative operator of %d", {mulOp}));
    FMulOp = TqmSqlMulOp(mulOp);
    FUnaryMinus = Stream.ReadBool();
    const int32_t index = Stream.ReadInt();
    // The number is later used to look up the root's values, so a negative one is refused here.
    // There is no upper check at this point.
    if (index < 0) Stream.RaiseDamaged(Format(u"a parameter number of %d", {index}));
    FParmIndex = index;
    // Only factors with this flag can be saved, so one that is read back must carry it to be saved
    // again.
    FInTop = true;
}

void TqmSqlFacParm::SaveToStream(TqmSqlPSMWriter& Stream)
{
    // Checked before the first write, so a refused factor leaves nothing in the stream.
    if (!FInTop) throw EqmInternalSQLException(u":-style parameter references cannot be streamed");
    Stream.WriteInt(FMulOp);
    Stream.WriteBool(FUnaryMinus);
    Stream.WriteInt(FParmIndex);
}

TqmFieldType TqmSqlFacParm::GetType(TqmSqlContext*)
{
    // Once known, the type is returned without touching the root node again.
    if (FTypeKnown) return FType;
    TqmSqlRootNode* owner = Owner();
    // A marker needs a root node that has counted at least one parameter; otherwise there is
    // nothing its number could refer to.
    if (!owner || owner->Parameters() == 0)
        throw EqmInternalSQLException(
            u"No parameter values specified for query. Verify that the parameters listed in the "
            u"TqmQuery.Params property matches the parameters specified in the TqmQuery.SQL  property.");
    // The pointer is kept, so GetValue, GetSize and ToString read the value in place.
    FValuePtr = owner->GetParmPtr(FParmIndex);
    // Before the statement has values the type is a placeholder, asked again next time.
    if (!FValuePtr) return qmtInterval;
    const TqmFieldType declared = owner->GetParameterFieldType(FParmIndex);
    FType = declared;
    // A parameter declared as BLOB may carry a typed envelope, so its bytes are inspected and
    // FType may change from the declared type. Values that do not consist of bytes are left alone.
    if (declared == qmtBlob && (FValuePtr->VarType() & varTypeMask) == varByte) ReadEnvelope();
    // Set only on this path, with a value at hand; the early return above leaves it unset so that
    // the next call tries again.
    FTypeKnown = true;
    return FType;
}

// Finds the real type of a value that arrived wrapped in bytes, and unwraps it if it is a short
// string. The result is written through FValuePtr, so it replaces the value held there, not a
// private copy.
void TqmSqlFacParm::ReadEnvelope()
{
    std::vector<uint8_t> bytes = FValuePtr->AsBytes();
    // Ordinary BLOB bytes have no envelope and keep the declared type.
    if (!qmSqlIsTypedEnvelope(bytes)) return;
    TqmStaticMemoryStream stream(bytes.data(), int64_t(bytes.size()));
    TqmReader reader(stream);
    FType = qmSqlReadEnvelopeType(reader);
    // For the other types only FType changes; the value stays as the bytes it came in, which is
    // why ToString tests for a byte array before it looks at the type.
    if (FType != qmtShortString) return;
    // After the type comes the length of the text in bytes, then the text itself.
    const int32_t count = reader.ReadInteger();
    // An empty text becomes NULL, not an empty string.
    if (count <= 0)
    {
        *FValuePtr = Variant::Null();
        return;
    }
    std::string text(size_t(count), '\0');
    reader.Read(text.data(), count);
    *FValuePtr = Variant(std::move(text));
}

Variant TqmSqlFacParm::GetValue(TqmSqlContext* Context)
{
    // GetType is called for its effect: it fetches the pointer and unwraps an envelope, so the
    // value must not be read before it.
    if (!FValuePtr) GetType(Context);
    // Still no pointer means that the statement has no values yet; the parameter then counts as
    // NULL.
    if (!FValuePtr) return Variant::Null();
    return Signed(*FValuePtr);
}

int32_t TqmSqlFacParm::GetSize(TqmSqlContext* Context)
{
    // Must come before the pointer is tested, because GetType is what sets it.
    const TqmFieldType type = GetType(Context);
    if (!FValuePtr || FValuePtr->IsEmptyOrNull()) return 0;
    // The length is that of the current value, so it can differ from one execution to the next.
    // Types outside the three cases report 0.
    switch (type)
    {
    case qmtBlob:
        return FValuePtr->VarType() == varByteArray ? int32_t(FValuePtr->VBytes().size()) : 0;
    case qmtNullString:
    case qmtWideString:
        return int32_t(FValuePtr->AsString().size());
    default:
        return 0;
    }
}

TqmLocaleDescriptor* TqmSqlFacParm::GetLocaleDesc(TqmSqlContext* Context)
{
    TqmSqlRootNode* owner = Owner();
    // A locale given for the parameter wins; otherwise it is treated like a string literal and
    // takes the context's default. With no context either, the result is nil.
    if (TqmLocaleDescriptor* locale = owner ? owner->GetParameterLocale(FParmIndex) : nullptr) return locale;
    return Context ? Context->DefaultStringLiteralLocale() : nullptr;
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
    // Set first, so that a factor without a condition ends up as hsvNo.
    senHasStaticValue = hsvNo;
    if (FCondExp) senHasStaticValue = AtLeastRow(FCondExp->HasStaticValue(Context));
}

bool TqmSqlFacCond::IsAggregate(bool Strict)
{
    return FCondExp && FCondExp->IsAggregate(Strict);
}

bool TqmSqlFacCond::IsDeterministic(TqmSqlContext* Context, bool aWithinRow)
{
    // Without a child the answer is false, the cautious one.
    return FCondExp && FCondExp->IsDeterministic(Context, aWithinRow);
}

TqmSqlCPContains* TqmSqlFacCond::GetContainsPrimary()
{
    // Passes through the parentheses, so a CONTAINS inside them is still found.
    return FCondExp->GetContainsPrimary();
}

TqmFieldType TqmSqlFacCond::ChildType(TqmSqlContext* Context)
{
    return FCondExp->GetType(Context);
}

void TqmSqlFacCond::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    FCondExp->MatchType(Context, ExpectedType);
}

bool TqmSqlFacCond::Simplify(TqmSqlContext* Context)
{
    // The result tells whether the condition changed; the factor itself stays as it is.
    return FCondExp->Simplify(Context);
}

bool TqmSqlFacCond::AllColumnReferencesQualified(const std::u16string& AliasName,
                                                 TqmSqlQualRefList& QualRefList)
{
    return FCondExp->AllColumnReferencesQualified(AliasName, QualRefList);
}

bool TqmSqlFacCond::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    return FCondExp->DependsOn(Context, Table);
}

TqmLocaleDescriptor* TqmSqlFacCond::GetLocaleDesc(TqmSqlContext* Context)
{
    return FCondExp->GetLocaleDesc(Context);
}

std::u16string TqmSqlFacCond::GetTitle(bool Qualified)
{
    return FCondExp->GetTitle(Qualified);
}

Variant TqmSqlFacCond::GetValue(TqmSqlContext* Context)
{
    // As with literals, the condition is evaluated inside the callable, so CachedValue decides
    // whether the work is done.
    return CachedValue(Context, [&] { return FCondExp->GetValue(Context); });
}

int32_t TqmSqlFacCond::GetSize(TqmSqlContext* Context)
{
    return FCondExp->GetSize(Context);
}

int32_t TqmSqlFacCond::GetDecimals(TqmSqlContext* Context)
{
    return FCondExp->GetDecimals(Context);
}

bool TqmSqlFacCond::IsCorrelatedSubquery(TqmSqlContext* Context)
{
    return FCondExp->IsCorrelatedSubquery(Context);
}

bool TqmSqlFacCond::RefersTo(const std::u16string& aTableName)
{
    return FCondExp->RefersTo(aTableName);
}

bool TqmSqlFacCond::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return FCondExp->RefersTo2(aTableName, aColumnName);
}

bool TqmSqlFacCond::RefersToContextVars(TqmSqlContext* Context)
{
    return FCondExp->RefersToContextVars(Context);
}

void TqmSqlFacCond::Unbind()
{
    TqmSqlFac::Unbind();
    FCondExp->Unbind();
}

std::u16string TqmSqlFacCond::ChildText() const
{
    // The parentheses keep the grouping when the text is read again: (a + b) * c without them
    // would mean a + b * c.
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
    // Constant only as far as the function is: a class below hsvRow from the function turns into
    // hsvNo.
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

TqmFieldType TqmSqlFacFunc::ChildType(TqmSqlContext* Context)
{
    return FScalarFunc->GetType(Context);
}

void TqmSqlFacFunc::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    FScalarFunc->MatchType(Context, ExpectedType);
}

bool TqmSqlFacFunc::Simplify(TqmSqlContext* Context)
{
    // Any rewriting happens inside the function, which reports whether it changed.
    return FScalarFunc->Simplify(Context);
}

bool TqmSqlFacFunc::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    return FScalarFunc->DependsOn(Context, Table);
}

TqmLocaleDescriptor* TqmSqlFacFunc::GetLocaleDesc(TqmSqlContext* Context)
{
    return FScalarFunc->GetLocaleDesc(Context);
}

std::u16string TqmSqlFacFunc::GetTitle(bool Qualified)
{
    return FScalarFunc->GetTitle(Qualified);
}

Variant TqmSqlFacFunc::GetValue(TqmSqlContext* Context)
{
    // The function runs inside the callable, so a value that CachedValue already holds spares the
    // call.
    return CachedValue(Context, [&] { return FScalarFunc->GetValue(Context); });
}

int32_t TqmSqlFacFunc::GetSize(TqmSqlContext* Context)
{
    return FScalarFunc->GetSize(Context);
}

int32_t TqmSqlFacFunc::GetDecimals(TqmSqlContext* Context)
{
    return FScalarFunc->GetDecimals(Context);
}

bool TqmSqlFacFunc::IsFieldFrom(TqmSqlContext* Context, TqmSqlTableProxy* Table,
                                TqmSqlFieldProxy*& FieldReferenced, bool& SameCase, bool, bool)
{
    // Set whatever the outcome. The last two flags, UpperLowerAccepted and RaiseExceptions, have
    // no effect for a function.
    SameCase = false;
    return FScalarFunc->IsFieldFrom(Context, Table, FieldReferenced);
}

bool TqmSqlFacFunc::IsIndependent()
{
    return FScalarFunc->IsIndependent();
}

bool TqmSqlFacFunc::RefersTo(const std::u16string& aTableName)
{
    return FScalarFunc->RefersTo(aTableName);
}

bool TqmSqlFacFunc::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return FScalarFunc->RefersTo2(aTableName, aColumnName);
}

bool TqmSqlFacFunc::RefersToContextVars(TqmSqlContext* Context)
{
    return FScalarFunc->RefersToContextVars(Context);
}

void TqmSqlFacFunc::Unbind()
{
    // The factor's own binding and the function's are separate, so each needs its Unbind.
    TqmSqlFac::Unbind();
    FScalarFunc->Unbind();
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

TqmFieldType TqmSqlFacAgg::ChildType(TqmSqlContext* Context)
{
    return FAggregate->GetType(Context);
}

bool TqmSqlFacAgg::AllColumnReferencesQualified(const std::u16string& AliasName,
                                                TqmSqlQualRefList& QualRefList)
{
    // An aggregate without an argument expression names no column, so nothing in it can be
    // unqualified and the answer is true.
    return !FAggregate->FSimpleExpression ||
           FAggregate->FSimpleExpression->AllColumnReferencesQualified(AliasName, QualRefList);
}

std::u16string TqmSqlFacAgg::GetTitle(bool Qualified)
{
    return FAggregate->GetTitle(Qualified);
}

// The group's result is read anew each time: it changes with every row the SELECT feeds.
Variant TqmSqlFacAgg::GetValue(TqmSqlContext* Context)
{
    return Signed(FAggregate->GetAggregateValue(Context));
}

int32_t TqmSqlFacAgg::GetSize(TqmSqlContext* Context)
{
    return FAggregate->GetSize(Context);
}

int32_t TqmSqlFacAgg::GetDecimals(TqmSqlContext* Context)
{
    return FAggregate->GetDecimals(Context);
}

TqmLocaleDescriptor* TqmSqlFacAgg::GetLocaleDesc(TqmSqlContext* Context)
{
    return FAggregate->GetLocaleDesc(Context);
}

void TqmSqlFacAgg::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    FAggregate->MatchType(Context, ExpectedType);
}

bool TqmSqlFacAgg::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    return FAggregate->DependsOn(Context, Table);
}

bool TqmSqlFacAgg::IsColumnRefExpr()
{
    return FAggregate->IsColumnRefExpr();
}

bool TqmSqlFacAgg::ContainsOuterReference(TqmSqlContext* Context)
{
    // The aggregate is asked as a whole, not through its argument: what counts is whether it
    // belongs to an outer query.
    return FAggregate->IsOuterAggregate(Context);
}

bool TqmSqlFacAgg::Simplify(TqmSqlContext* Context)
{
    return FAggregate->Simplify(Context);
}

void TqmSqlFacAgg::Unbind()
{
    TqmSqlFac::Unbind();
    FAggregate->Unbind();
}

bool TqmSqlFacAgg::RefersTo(const std::u16string& aTableName)
{
    // Looks into the argument; with no argument expression the aggregate refers to no table and
    // the answer is false.
    return FAggregate->FSimpleExpression && FAggregate->FSimpleExpression->RefersTo(aTableName);
}

bool TqmSqlFacAgg::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    // The nil test must stay in front here and in RefersToContextVars, since the argument is
    // optional.
    return FAggregate->FSimpleExpression && FAggregate->FSimpleExpression->RefersTo2(aTableName, aColumnName);
}

bool TqmSqlFacAgg::RefersToContextVars(TqmSqlContext* Context)
{
    return FAggregate->FSimpleExpression && FAggregate->FSimpleExpression->RefersToContextVars(Context);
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

TqmFieldType TqmSqlFacSub::ChildType(TqmSqlContext* Context)
{
    // Used as a value, a subquery stands for its first column, so type, locale, size and decimals
    // are all taken from that column.
    return FSubQuery->FirstColumnType(Context);
}

bool TqmSqlFacSub::AllColumnReferencesQualified(const std::u16string& AliasName,
                                                TqmSqlQualRefList& QualRefList)
{
    return FSubQuery->AllColumnReferencesQualified(AliasName, QualRefList);
}

TqmLocaleDescriptor* TqmSqlFacSub::GetLocaleDesc(TqmSqlContext* Context)
{
    return FSubQuery->FirstColumnLocaleDesc(Context);
}

int32_t TqmSqlFacSub::GetSize(TqmSqlContext* Context)
{
    // Size and decimals are read from field 0 of the result table, so asking for them needs a
    // result table that can be obtained in this context.
    return FSubQuery->GetResultTable(Context, false)->FieldC(0)->GetSize();
}

int32_t TqmSqlFacSub::GetDecimals(TqmSqlContext* Context)
{
    return FSubQuery->GetResultTable(Context, false)->FieldC(0)->GetDecimals();
}

Variant TqmSqlFacSub::GetValue(TqmSqlContext* Context)
{
    // The subquery is asked at each call, without CachedValue; only the sign is added here.
    return Signed(FSubQuery->ScalarValue(Context));
}

bool TqmSqlFacSub::IsCorrelatedSubquery(TqmSqlContext* Context)
{
    return FSubQuery->IsCorrelatedSubquery(Context);
}

bool TqmSqlFacSub::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    return FSubQuery->DependsOn(Context, Table);
}

bool TqmSqlFacSub::Simplify(TqmSqlContext* Context)
{
    return FSubQuery->Simplify(Context);
}

void TqmSqlFacSub::Unbind()
{
    // The factor's own part comes first, then the whole subquery below it.
    TqmSqlFac::Unbind();
    FSubQuery->Unbind();
}

bool TqmSqlFacSub::RefersTo(const std::u16string& aTableName)
{
    return FSubQuery->RefersTo(aTableName);
}

bool TqmSqlFacSub::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return FSubQuery->RefersTo2(aTableName, aColumnName);
}

bool TqmSqlFacSub::RefersToContextVars(TqmSqlContext* Context)
{
    return FSubQuery->RefersToContextVars(Context);
}

std::u16string TqmSqlFacSub::ChildText() const
{
    // A subquery used as a value must stand in parentheses, and the SELECT's own text is put
    // between them here.
    return u" (" + qm::ChildText(FSubQuery) + u")";
}

void TqmSqlFacSub::CloneChildFrom(TqmSqlFac& aSource)
{
    // The copy gets this factor as its parent, so the clone owns a separate SELECT and shares no
    // nodes with the source.
    FSubQuery = CloneChild(static_cast<TqmSqlFacSub&>(aSource).FSubQuery, this);
}

void TqmSqlFacSub::ReadChild(TqmSqlPSMReader& aStream)
{
    FSubQuery = aStream.ReadNodeOf<TqmSqlSELECT>(this);
}

} // namespace qm
