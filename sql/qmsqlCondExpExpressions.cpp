/*
 * Types, evaluates, prints and streams the arithmetic part of a SQL value: a simple expression is
 * a chain of terms joined by +, - or ||, and a term is a product of factors. An operator is kept
 * on its right-hand operand, so evaluation and printing skip the one on the first operand.
 * Questions about the tree go down to the children and come back combined by "any" or "all" rules,
 * while many lookups succeed only when the whole expression is one single factor. GetType checks
 * the operands and keeps its result until Unbind or Assign drops it; GetValue works left to right,
 * ends at the first NULL and keeps its result in the node's value cache.
 */
#include "sql/qmsqlCondExpExpressions.h"

#include "foundation/qmllUtils.h"
#include "platform/DateTime.h"
#include "platform/Format.h"
#include "sql/qmsqlBaseNodeCast.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpTypes.h"

#include <algorithm>

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlTerm, TqmSqlExprNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlSimpleExpression, TqmSqlExprNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlSimpleExpressionList, TqmSqlExprNodeList)

namespace
{

// Indexed by the numeric value of FAddOp, so the order must follow the enum from aoPlus to
// aoConcat. The range check in TqmSqlTerm::LoadFromStream keeps a streamed operator inside the
// table.
constexpr const char16_t* cAddOpTexts[] = {u" + ", u" - ", u" || "};

// Narrower than IsBLOBExpression, which counts the two memo types as well. A yes here makes
// GetValue join the operands byte by byte instead of as text.
bool IsBlobType(TqmFieldType aType)
{
    return aType == qmtBlob || aType == qmtBlobGraphic;
}

// Date - date: the distance of the two moments in days. The numbers themselves are no distance before
// 1899-12-30, where the time of day counts forward from a negative day.
double DayDistance(TDateTime aLeft, TDateTime aRight)
{
    // Example: 0.25 is 1899-12-30 06:00 and -1.25 is 1899-12-29 06:00. Plain subtraction gives
    // 1.5, but the moments lie 86,400,000 ms apart, which divided by the milliseconds of a day is
    // 1.
    return double(TimeStampToMSecs(DateTimeToTimeStamp(aLeft)) -
                  TimeStampToMSecs(DateTimeToTimeStamp(aRight))) /
           MSecsPerDay;
}

// A byte array's bytes, any other value's text in the system code page.
std::vector<uint8_t> BytesOf(const Variant& V)
{
    if (V.VarType() == varByteArray) return V.VBytes();
    const std::string text = V.AsAnsiString();
    return std::vector<uint8_t>(text.begin(), text.end());
}

// A run of joins (|| or + of texts, byte joins) is collected in one buffer and made a value once, at
// its end: joining pair by pair would copy the growing value once per term.
class TJoinRun
{
  public:
    // Appends R to the run when it joins aValue as texts or bytes; a run is started from aValue, and
    // one of the other kind settled into it first. False when the pair is no join of texts or bytes.
    bool Append(Variant& aValue, const Variant& R, bool aBytes)
    {
        if (aBytes)
        {
            // Entered on the first byte join and again when a text run is open: that text is
            // settled into aValue first, and its bytes then start the new buffer.
            if (fKind != jkBytes)
            {
                // While a run is open, aValue still holds what it held when the run began. Reading
                // it before settling would lose everything joined since.
                Settle(aValue);
                fBytes = BytesOf(aValue);
                fKind = jkBytes;
            }
            const std::vector<uint8_t> right = BytesOf(R);
            fBytes.insert(fBytes.end(), right.begin(), right.end());
            return true;
        }
        // Refuses without touching an open run. The caller has to settle it before it applies the
        // operator in the ordinary way.
        if (R.VarType() != varOleStr) return false;
        if (fKind != jkText)
        {
            Settle(aValue);
            // Tested after settling, because a byte run just closed leaves a byte array in aValue.
            // No run is open when this refuses.
            if (aValue.VarType() != varOleStr) return false;
            fText = aValue.VOleStr();
            fKind = jkText;
        }
        fText += R.VOleStr();
        return true;
    }
    // The joined value into aValue, when a run is open.
    void Settle(Variant& aValue)
    {
        // Both tests look at fKind, which stays unchanged until Abandon, so at most one of them
        // assigns. Abandon then also brings the moved-from buffer back to a known empty state.
        if (fKind == jkText) aValue = Variant(std::move(fText));
        if (fKind == jkBytes) aValue = Variant(std::move(fBytes));
        Abandon();
    }
    // Drops the run without writing it to aValue. GetValue needs this when an operand is NULL: its
    // closing Settle would otherwise replace the NULL with the text joined so far.
    void Abandon()
    {
        fKind = jkNone;
        fText.clear();
        fBytes.clear();
    }

  private:
    enum TKind : uint8_t
    {
        jkNone,
        jkText,
        jkBytes,
    };
    TKind fKind = jkNone;
    std::u16string fText;
    std::vector<uint8_t> fBytes;
};

// The parenthesised lone value of one factor inside a condition factor, else nil.
TqmSqlFac* UnwrappableFactor(TqmSqlFac* aFactor)
{
    // Each level must hold exactly one child and add no meaning of its own. So (a) qualifies,
    // while (a + b) and (a * b) fail in SingleFactor, and a NOT or an ALL/ANY clause rules the
    // parentheses out because removing them would change the result.
    auto* condition = SqlNodeAs<TqmSqlFacCond>(aFactor);
    if (!condition || !condition->FCondExp || condition->FCondExp->CondTermCount() != 1) return nullptr;
    TqmSqlCondTerm* term = condition->FCondExp->GetCondTerm(0);
    if (term->CondFactorCount() != 1) return nullptr;
    TqmSqlCondFactor* factor = term->GetCondFactor(0);
    auto* lone = SqlNodeAs<TqmSqlCPSimple>(factor->FCondPrimary);
    if (factor->FUnaryNot || !lone || !lone->IsLoneValue() || lone->FAllOrAnyClause || !lone->FSimpleExp1)
        return nullptr;
    return lone->FSimpleExp1->SingleFactor();
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// TqmSqlTerm

void TqmSqlTerm::CheckIfStatic(TqmSqlContext* Context)
{
    // The field holds hsvNo while the factors are examined and keeps it if that examination
    // throws.
    senHasStaticValue = hsvNo;
    senHasStaticValue = CompositeStaticClass(FactorList, Context);
}

// True only when the whole term is one aggregate factor: SUM(a) qualifies, SUM(a) * 2 does not.
// IsAggregateExpression answers the wider question whether an aggregate occurs among the factors.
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

// Means the bare word NULL, not a value that happens to be NULL: NULL * 1 evaluates to NULL but is
// no literal here.
bool TqmSqlTerm::IsNullLiteral()
{
    return FactorList.Count() == 1 && FactorList[0]->IsNullLiteral();
}

// The factors are cloned with this term as their parent. The type is not taken over from the
// source but worked out again at the next GetType.
void TqmSqlTerm::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlTerm>(Source);
    FAddOpTok = source.FAddOpTok;
    FactorList.CloneFrom(source.FactorList, this);
    FAddOp = source.FAddOp;
    TypeKnown = false;
}

// The operator counts even when the term stands first and its operator is not used. The operator's
// token is not compared, so equal terms from different places in a statement match.
bool TqmSqlTerm::Equals(TqmSqlNode* ANode)
{
    auto* other = SqlNodeAs<TqmSqlTerm>(ANode);
    return other && other->FAddOp == FAddOp && FactorList.EqualTo(other->FactorList);
}

std::u16string TqmSqlTerm::ToString()
{
    std::u16string text;
    for (int32_t i = 0; i < FactorList.Count(); ++i)
    {
        // The operator ahead of a factor belongs to that factor, hence nothing is printed for the
        // first one.
        if (i > 0) text += FactorList[i]->FMulOp == moDiv ? u" / " : u" * ";
        text += FactorList[i]->ToString();
    }
    return text;
}

void TqmSqlTerm::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    // The term is reported before its factors, so a callback sees a parent ahead of its children.
    Callback(this, UserData);
    FactorList.Traverse(Callback, UserData, IncludeNested);
}

void TqmSqlTerm::LoadFromStream(TqmSqlPSMReader& Stream)
{
    int32_t addOp = Stream.ReadInt();
    // Checked before the cast, since FAddOp later serves as an index into cAddOpTexts and selects
    // the branch in the simple expression's GetValue.
    if (addOp < aoPlus || addOp > aoConcat)
        Stream.RaiseDamaged(Format(u"an additive operator of %d", {addOp}));
    FAddOp = TqmSqlAddOp(addOp);
    FactorList.Load(Stream, this);
}

// LoadFromStream reads in the same order: operator first, then factors. The operator's token is
// not written, so a loaded term does not get it back from the stream.
void TqmSqlTerm::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteInt(FAddOp);
    FactorList.Save(Stream);
}

// A CONTAINS condition can be handed out only when it is the whole term. In a product, one such
// factor raises an error, and nil means that no factor has one.
TqmSqlCPContains* TqmSqlTerm::GetContainsPrimary()
{
    if (TqmSqlFac* single = SingleFactor()) return single->GetContainsPrimary();
    for (TqmSqlFac* factor : FactorList)
        if (factor->GetContainsPrimary())
            throw EqmInternalSQLException(
                u"Combining the result of a CONTAINS phrases using OR is currently not supported");
    return nullptr;
}

TqmFieldType TqmSqlTerm::GetType(TqmSqlContext* Context)
{
    // A term that failed its check never sets TypeKnown, so the next call checks again and raises
    // again.
    if (TypeKnown) return FType;
    const int32_t count = FactorList.Count();
    FType = FactorList[0]->GetType(Context);
    // Tells whether FType already comes from a real operand. For NULL * x it starts false, so x's
    // type replaces the literal's instead of being promoted with it.
    bool typed = !FactorList[0]->IsNullLiteral();
    // The count test exempts a lone factor, which may be of any type; only the operands of a
    // product must be numeric. The loop starts at 0 so that the first factor is checked as well.
    for (int32_t i = 0; i < count && count > 1; ++i)
    {
        TqmSqlFac* factor = FactorList[i];
        const TqmFieldType type = factor->GetType(Context);
        // NULL * x is NULL: the NULL literal is a number as well as anything else.
        if (factor->IsNullLiteral()) continue;
        // The first factor has no operator before it, so a mismatch there is reported at the
        // operator of the second factor.
        if (!FieldTypeIsNumeric(type))
            RaiseOperatorMismatch(i == 0 ? FactorList[1]->FMulOpTok : factor->FMulOpTok, ToString());
        if (i == 0) continue;
        FType = typed ? PromoteNumericTypes(FType, type) : type;
        typed = true;
    }
    TypeKnown = true;
    return FType;
}

Variant TqmSqlTerm::GetValue(TqmSqlContext* Context)
{
    // A lone column is read again sooner than kept: the record holds its value; so is a lone parameter,
    // whose value the statement holds.
    if (FactorList.Count() == 1)
    {
        // Asked on every read of a probe's value: the classes are looked up once.
        static const TqmClass parmClass = TqmSqlFacParm::StaticClass();
        static const TqmClass columnClass = TqmSqlFacColumn::StaticClass();
        TqmSqlFac* factor = FactorList[0];
        // Compared by exact class, so a factor of a derived class takes the ordinary path through
        // the value cache.
        const TqmClass factorClass = factor->ClassType();
        if (factorClass == parmClass) return factor->GetValue(Context);
        // A column reference that turns out to be a function call is not read directly, because
        // its value does not simply lie in the record; it goes through the cache below.
        if (factorClass == columnClass)
            if (TqmSqlFieldRef* ref = static_cast<TqmSqlFacColumn*>(factor)->FFieldRef;
                ref && !ref->IsFunctionCall())
                return factor->GetValue(Context);
    }
    Variant value;
    if (IsValueCached(Context, value)) return value;
    value = FactorList[0]->GetValue(Context);
    // Evaluation stops at the first NULL and the remaining factors are not read: NULL / 0 gives
    // NULL, not a division error.
    for (int32_t i = 1; i < FactorList.Count() && !value.IsNull(); ++i)
    {
        TqmSqlFac* factor = FactorList[i];
        const Variant right = factor->GetValue(Context);
        if (right.IsNull())
        {
            value = Variant::Null();
            break;
        }
        // Empty is a variant without a value, which is different from NULL and is treated as an
        // error.
        if (right.IsEmpty()) throw EqmInternalSQLException(u"Operand is empty.");
        if (factor->FMulOp == moMul)
            value = value * right;
        else
        {
            // Done before either kind of division, so integer and fractional operands report the
            // same error. The message names the divisor's source text, not its value.
            if (right == Variant(0))
                throw EqmInternalSQLException(u"Division by 0.\rOperand source: " + factor->ToString());
            // The platform's integral division refuses a quotient beyond 64 bits (the lowest Int64
            // divided by -1) with its overflow error.
            value = SqlIsIntegerVarType(value.VarType()) && SqlIsIntegerVarType(right.VarType())
                        ? VarIntDiv(value, right)
                        : value / right;
        }
    }
    // A NULL result is cached like any other value.
    SetCachedValue(Context, value);
    return value;
}

int32_t TqmSqlTerm::GetDecimals(TqmSqlContext* Context)
{
    // Decimals add up in a BCD product and are capped at 4: factors with 2 and 1 give 3, with 2
    // and 3 give 4. A division sets the result to 4 at once, and later factors cannot lower it.
    if (GetType(Context) == qmtBCD)
    {
        int32_t decimals = FactorList[0]->GetDecimals(Context);
        for (int32_t i = 1; i < FactorList.Count(); ++i)
            decimals = FactorList[i]->FMulOp == moMul
                           ? std::min(decimals + FactorList[i]->GetDecimals(Context), 4)
                           : 4;
        return std::min(decimals, 4);
    }
    // Outside BCD the factor with the most decimals decides, whatever the operator.
    int32_t decimals = 0;
    for (TqmSqlFac* factor : FactorList)
        decimals = std::max(decimals, factor->GetDecimals(Context));
    return decimals;
}

int32_t TqmSqlTerm::GetSize(TqmSqlContext* Context)
{
    const TqmFieldType type = GetType(Context);
    // For types other than the two decimal ones, the first factor's size stands for the whole
    // term.
    if (type != qmtBCD && type != qmtFmtBCD) return FactorList[0]->GetSize(Context);
    auto decimalSize = [&](TqmSqlFac* aFactor)
    {
        const TqmFieldType factorType = aFactor->GetType(Context);
        return factorType == qmtBCD || factorType == qmtFmtBCD ? aFactor->GetSize(Context) : 20;
    };
    // The widest factor decides, and one that is not decimal counts as 20. A BCD result must leave
    // room for its decimals within 20: size 10 times an integer gives 20, which with 2 decimals is
    // cut to 18.
    int32_t size = 0;
    for (TqmSqlFac* factor : FactorList)
        size = std::max(size, decimalSize(factor));
    return type == qmtBCD ? std::min(size, 20 - GetDecimals(Context)) : size;
}

// A product has no locale; only a lone factor can supply one.
TqmLocaleDescriptor* TqmSqlTerm::GetLocaleDesc(TqmSqlContext* Context)
{
    TqmSqlFac* single = SingleFactor();
    return single ? single->GetLocaleDesc(Context) : nullptr;
}

std::u16string TqmSqlTerm::GetTitle(bool Qualified)
{
    TqmSqlFac* single = SingleFactor();
    return single ? single->GetTitle(Qualified) : u"EXPR";
}

void TqmSqlTerm::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    for (TqmSqlFac* factor : FactorList)
        factor->MatchType(Context, ExpectedType);
}

// The simple expression's GetValue calls this for a term of type qmtInterval. Only the first
// factor is asked for the interval.
TDateTime TqmSqlTerm::AddIntervalTo(TqmSqlContext* Context, TDateTime Target)
{
    return FactorList[0]->AddIntervalTo(Context, Target);
}

TDateTime TqmSqlTerm::SubtractIntervalFrom(TqmSqlContext* Context, TDateTime Target)
{
    return FactorList[0]->SubtractIntervalFrom(Context, Target);
}

bool TqmSqlTerm::Simplify(TqmSqlContext* Context)
{
    // A factor's rewrites stay inside it, so each factor is taken to its fixed point in turn: the
    // result is the one a rewrite per call would reach, without walking the statement again for each.
    // After many rewrites the rest is left to the next call, so that the block's bound on its passes
    // still holds.
    constexpr int32_t cMaxRewritesPerCall = 64;
    int32_t rewrites = 0;
    // The index does not move after a rewrite, so the same position is examined again: ((a)) loses
    // one pair of parentheses per round. A factor is left only when nothing more changes in it.
    for (int32_t i = 0; i < FactorList.Count() && rewrites < cMaxRewritesPerCall;)
    {
        TqmSqlFac* outer = FactorList[i];
        if (TqmSqlFac* inner = UnwrappableFactor(outer))
        {
            // The inner factor moves up in place of its parentheses (the parser puts every selected
            // value in some): copying it cost more than all the other rewrites of a prepare.
            TqmSqlTerm* holder = SqlNodeAs<TqmSqlTerm>(inner->Parent());
            // The inner factor has to leave its old list before the outer one is deleted,
            // otherwise it would go with it. If it cannot be taken out of a term, a clone is used
            // instead.
            TqmSqlFac* moved = holder && holder->FactorList.Remove(inner) ? inner : CloneChild(inner, this);
            if (moved == inner) moved->SetParent(this);
            // The operator belongs to the position in this term, not to the inner factor: in a /
            // (b) the division must stay with b.
            moved->FMulOp = outer->FMulOp;
            moved->FMulOpTok = outer->FMulOpTok;
            // Two signs cancel and a single one survives: -(-a) becomes a, while -(a) and (-a)
            // both become -a.
            moved->FUnaryMinus = moved->FUnaryMinus != outer->FUnaryMinus;
            // Inserting first pushes the old outer factor to i + 1, which is why that index is
            // deleted.
            FactorList.Insert(i, moved);
            FactorList.Delete(i + 1);
            ++rewrites;
            continue;
        }
        if (outer->Simplify(Context))
        {
            ++rewrites;
            continue;
        }
        ++i;
    }
    // Also true when the limit stopped the loop with factors still unvisited, so the caller must
    // call again until the answer is false.
    return rewrites > 0;
}

// The type depends on what the factors are bound to, so it must be dropped with the binding or the
// next GetType would return a stale one.
void TqmSqlTerm::Unbind()
{
    for (TqmSqlFac* factor : FactorList)
        factor->Unbind();
    TypeKnown = false;
}

bool TqmSqlTerm::HasFieldRef()
{
    return std::ranges::any_of(FactorList, [](TqmSqlFac* f) { return f->HasFieldRef(); });
}

bool TqmSqlTerm::IsColumnRefExpr()
{
    return std::ranges::any_of(FactorList, [](TqmSqlFac* f) { return f->IsColumnRefExpr(); });
}

// One NULL factor makes the product NULL, the same rule GetValue applies.
bool TqmSqlTerm::IsNull(TqmSqlContext* Context)
{
    return std::ranges::any_of(FactorList, [&](TqmSqlFac* f) { return f->IsNull(Context); });
}

bool TqmSqlTerm::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    return std::ranges::any_of(FactorList, [&](TqmSqlFac* f) { return f->DependsOn(Context, Table); });
}

bool TqmSqlTerm::RefersTo(const std::u16string& aTableName)
{
    return std::ranges::any_of(FactorList, [&](TqmSqlFac* f) { return f->RefersTo(aTableName); });
}

bool TqmSqlTerm::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return std::ranges::any_of(FactorList,
                               [&](TqmSqlFac* f) { return f->RefersTo2(aTableName, aColumnName); });
}

bool TqmSqlTerm::RefersToContextVars(TqmSqlContext* Context)
{
    return std::ranges::any_of(FactorList, [&](TqmSqlFac* f) { return f->RefersToContextVars(Context); });
}

bool TqmSqlTerm::IsCorrelatedSubquery(TqmSqlContext* Context)
{
    return std::ranges::any_of(FactorList, [&](TqmSqlFac* f) { return f->IsCorrelatedSubquery(Context); });
}

bool TqmSqlTerm::ContainsOuterReference(TqmSqlContext* Context)
{
    return std::ranges::any_of(FactorList, [&](TqmSqlFac* f) { return f->ContainsOuterReference(Context); });
}

bool TqmSqlTerm::IsIndependent()
{
    return std::ranges::all_of(FactorList, [](TqmSqlFac* f) { return f->IsIndependent(); });
}

bool TqmSqlTerm::AllColumnReferencesQualified(const std::u16string& AliasName, TqmSqlQualRefList& QualRefList)
{
    bool all = true;
    // The call stands before "&& all" on purpose: with the order reversed, the first failure would
    // keep the later factors from being visited and from receiving QualRefList.
    for (TqmSqlFac* factor : FactorList)
        all = factor->AllColumnReferencesQualified(AliasName, QualRefList) && all;
    return all;
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlSimpleExpression

void TqmSqlSimpleExpression::CheckIfStatic(TqmSqlContext* Context)
{
    senHasStaticValue = hsvNo;
    senHasStaticValue = CompositeStaticClass(TermList, Context);
}

// Every term must be an aggregate by itself: SUM(a) + SUM(b) qualifies, SUM(a) + b does not. The
// closing test keeps an empty list, which passes the loop, from counting as one.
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

// The basis of the lookups below that ask whether the expression is a column, a literal, a
// function and so on; nil as soon as an operator is involved. The factor may still carry a unary
// minus, which a caller has to consider itself.
TqmSqlFac* TqmSqlSimpleExpression::SingleFactor() const
{
    if (TermList.Count() != 1 || TermList[0]->FactorList.Count() != 1) return nullptr;
    return TermList[0]->FactorList[0];
}

bool TqmSqlSimpleExpression::IsParameter() const
{
    // The cast of nil gives nil, so a compound expression is simply no parameter.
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

// FLocation is left out, so the same expression written in two places compares equal.
bool TqmSqlSimpleExpression::Equals(TqmSqlNode* ANode)
{
    auto* other = SqlNodeAs<TqmSqlSimpleExpression>(ANode);
    return other && TermList.EqualTo(other->TermList);
}

std::u16string TqmSqlSimpleExpression::ToString()
{
    std::u16string text;
    for (int32_t i = 0; i < TermList.Count(); ++i)
    {
        // As with factors, the first term's operator is stored but not printed.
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
    // The terms write their own operators, so the list is all there is to save.
    TermList.Save(Stream);
}

TqmSqlCPContains* TqmSqlSimpleExpression::GetContainsPrimary()
{
    if (TermList.Count() == 1) return TermList[0]->GetContainsPrimary();
    for (TqmSqlTerm* term : TermList)
        if (term->GetContainsPrimary())
            throw EqmInternalSQLException(
                u"Combining the result of a CONTAINS phrases using OR is currently not supported");
    return nullptr;
}

// The NULL literal takes any operator and leaves the type to the other operands.
TqmFieldType TqmSqlSimpleExpression::GetType(TqmSqlContext* Context)
{
    if (TypeKnown) return FType;
    const int32_t count = TermList.Count();
    int32_t first = 0;
    FType = TermList[0]->GetType(Context);
    // Skips leading NULL literals to find the operand that sets the type. It stops at the last
    // term, so NULL || NULL takes that literal's type.
    while (first < count - 1 && TermList[first]->IsNullLiteral())
        FType = TermList[++first]->GetType(Context);
    TqmSqlTerm* firstTerm = TermList[first];
    const bool firstIsDate = FieldTypeIsDateTime(FType);
    bool firstChecked = false;
    for (int32_t i = first + 1; i < count; ++i)
    {
        TqmSqlTerm* term = TermList[i];
        const TqmFieldType type = term->GetType(Context);
        if (term->IsNullLiteral()) continue;
        const TqmSqlAddOp op = term->FAddOp;
        // Reports the operator ahead of the current term, together with the text of the whole
        // expression.
        auto mismatch = [&] { RaiseOperatorMismatch(term->FAddOpTok, ToString()); };
        // Date - date is their distance in days.
        const bool dateDistance = !firstChecked && op == aoMinus && firstIsDate && FieldTypeIsDateTime(type);
        // The left operand is judged once, against the first operator that follows with a real
        // operand. FType is still that operand's own type here; later it is a running result.
        if (!firstChecked)
        {
            if (op == aoPlus && !FieldTypeIsAdditive(FType)) mismatch();
            if (op == aoMinus && !FieldTypeIsNumeric(FType) && !FieldTypeIsDateTime(FType)) mismatch();
            if (op == aoConcat && !FieldTypeIsTextOrBlob(FType)) mismatch();
            // From here on the expression is a number, so in d1 - d2 + 1 the last term is checked
            // against a double and not against a date.
            if (dateDistance) FType = qmtDouble;
            firstChecked = true;
        }
        // Text joins only text of a compatible locale, and a blob joins only a blob of exactly the
        // same type.
        if (op == aoConcat)
        {
            if (FieldTypeIsText(type))
            {
                if (!FieldTypeIsText(FType)) mismatch();
                if (!LocalesCompatible(term->GetLocaleDesc(Context), firstTerm->GetLocaleDesc(Context)))
                    throw EqmInternalSQLException(u"Incompatible locale information in concatenation");
            }
            else if (!IsBlobType(type) || type != FType)
                mismatch();
        }
        else if (!dateDistance)
        {
            // Example: date + interval passes, while date + 1 and 1 + interval both fail the
            // second test, because exactly one of its two sides is true.
            if (!FieldTypeIsAdditiveOperand(type) && type != qmtInterval) mismatch();
            // An interval moves a date and nothing else.
            if (FieldTypeIsDateTime(FType) != (type == qmtInterval)) mismatch();
        }
        // Only numbers and texts widen the result. After a date difference the operand is a date,
        // so the double set above stays.
        if (FieldTypeIsNumeric(type))
            FType = PromoteNumericTypes(FType, type);
        else if (FieldTypeIsText(type))
            FType = PromoteStringTypes(FType, type);
    }
    // Set only once every operand has passed, so a faulty expression raises on each call.
    TypeKnown = true;
    return FType;
}

Variant TqmSqlSimpleExpression::GetValue(TqmSqlContext* Context)
{
    // A lone term keeps its own value for as long as this node would.
    if (TermList.Count() == 1) return TermList[0]->GetValue(Context);
    Variant value;
    if (IsValueCached(Context, value)) return value;
    value = TermList[0]->GetValue(Context);
    // A NULL first term is already the result, and the other terms are not evaluated.
    if (TermList.Count() > 1 && !value.IsNull())
    {
        // Asked for before further terms are read, so operands that do not fit raise an error
        // instead of reaching the variant operators.
        const TqmFieldType resultType = GetType(Context);
        TJoinRun run;
        for (int32_t i = 1; i < TermList.Count(); ++i)
        {
            TqmSqlTerm* term = TermList[i];
            const Variant right = term->GetValue(Context);
            if (right.IsNull())
            {
                // The open run must go before the NULL is stored, because the Settle after the
                // loop would overwrite it.
                run.Abandon();
                value = Variant::Null();
                break;
            }
            const TqmFieldType type = term->GetType(Context);
            // The value is read even for an interval, for the NULL test above, but the term itself
            // then moves the date.
            const bool interval = FieldTypeIsDateTime(resultType) && type == qmtInterval;
            const bool bytes = IsBlobType(resultType) || IsBlobType(type);
            // A + counts as a possible join here even between numbers; Append refuses those, and
            // they fall through to the switch.
            const bool join = term->FAddOp == aoConcat || (term->FAddOp == aoPlus && !interval);
            // For 'a' || 'b' || 'c' the first step opens a run with "a" and makes it "ab", the
            // second makes it "abc", and value is written once after the loop.
            if (join && run.Append(value, right, bytes)) continue;
            // The operators below read value, which is out of date while a run is open.
            run.Settle(value);
            switch (term->FAddOp)
            {
            case aoPlus:
                value = interval ? Variant::FromDate(term->AddIntervalTo(Context, value.AsDate()))
                                 : value + right;
                break;
            case aoMinus:
                // The choice of a day distance rests on the types of the actual values, not on the
                // declared types of the terms.
                if (interval)
                    value = Variant::FromDate(term->SubtractIntervalFrom(Context, value.AsDate()));
                else if (value.VarType() == varDate && right.VarType() == varDate)
                    value = Variant(DayDistance(value.VDate(), right.VDate()));
                else
                    value = value - right;
                break;
            // Reached when Append refused the pair, that is, when the operands are neither bytes
            // nor both text.
            case aoConcat:
                value = value + right;
                break;
            }
        }
        // Closes a run that lasted to the final term. After Abandon there is none left, so a NULL
        // result stays.
        run.Settle(value);
    }
    SetCachedValue(Context, value);
    return value;
}

// Sizes add up whatever the operator: texts of 10 and 5 give 15.
int32_t TqmSqlSimpleExpression::GetSize(TqmSqlContext* Context)
{
    int32_t size = 0;
    for (TqmSqlTerm* term : TermList)
        size += term->GetSize(Context);
    return size;
}

int32_t TqmSqlSimpleExpression::GetDecimals(TqmSqlContext* Context)
{
    const bool text = FieldTypeIsText(GetType(Context));
    int32_t decimals = 0;
    for (TqmSqlTerm* term : TermList)
    {
        const int32_t termDecimals = term->GetDecimals(Context);
        // In a text expression a single term without decimals makes the whole result 0; otherwise
        // the largest count wins.
        if (text && termDecimals == 0) return 0;
        decimals = std::max(decimals, termDecimals);
    }
    return decimals;
}

TqmLocaleDescriptor* TqmSqlSimpleExpression::GetLocaleDesc(TqmSqlContext* Context)
{
    TqmLocaleDescriptor* first = TermList[0]->GetLocaleDesc(Context);
    // Each term is compared with the first one, whose descriptor is the result; a conflict raises
    // an error instead of choosing a side.
    for (int32_t i = 1; i < TermList.Count(); ++i)
        if (!LocalesCompatible(TermList[i]->GetLocaleDesc(Context), first))
            throw EqmInternalSQLException(u"Incompatible locales in expression:%s", {ToString()});
    return first;
}

std::u16string TqmSqlSimpleExpression::GetTitle(bool Qualified)
{
    return TermList.Count() == 1 ? TermList[0]->GetTitle(Qualified) : u"EXPR";
}

void TqmSqlSimpleExpression::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    for (TqmSqlTerm* term : TermList)
        term->MatchType(Context, ExpectedType);
}

bool TqmSqlSimpleExpression::Simplify(TqmSqlContext* Context)
{
    // The terms are rewritten independently of each other.
    bool changed = false;
    for (TqmSqlTerm* term : TermList)
        changed = term->Simplify(Context) || changed;
    return changed;
}

bool TqmSqlSimpleExpression::IsBoolean(TqmSqlContext* Context)
{
    // A bare NULL is excluded before its type is asked, so it is no boolean whatever type it
    // reports.
    return !IsNullLiteral() && GetType(Context) == qmtBoolean;
}

bool TqmSqlSimpleExpression::IsBLOBExpression(TqmSqlContext* Context)
{
    // Asks the terms one by one, so one blob among them is enough and the operator checks of this
    // node's GetType are not run.
    return std::ranges::any_of(TermList,
                               [&](TqmSqlTerm* t)
                               {
                                   const TqmFieldType type = t->GetType(Context);
                                   return type == qmtBlob || type == qmtBlobMemo || type == qmtBlobGraphic ||
                                          type == qmtBlobWideMemo;
                               });
}

// The names are filled in by the factor. For a compound expression they stay as the caller passed
// them.
bool TqmSqlSimpleExpression::IsColumn(std::u16string& TableName, std::u16string& ColumnName)
{
    TqmSqlFac* single = SingleFactor();
    return single && single->IsColumn(TableName, ColumnName);
}

bool TqmSqlSimpleExpression::IsColumn(std::u16string& DatabaseName, std::u16string& TableName,
                                      std::u16string& ColumnName)
{
    TqmSqlFac* single = SingleFactor();
    return single && single->IsColumn(DatabaseName, TableName, ColumnName);
}

bool TqmSqlSimpleExpression::IsField(TqmSqlContext* Context, TqmSqlFieldProxy*& FieldReferenced)
{
    // Cleared first, so the caller gets nil for a compound expression and not an old pointer.
    FieldReferenced = nullptr;
    TqmSqlFac* single = SingleFactor();
    return single && single->IsField(Context, FieldReferenced);
}

bool TqmSqlSimpleExpression::IsFunction(TqmSqlContext* Context, TqmSqlFac*& aFuncFac)
{
    aFuncFac = nullptr;
    TqmSqlFac* single = SingleFactor();
    return single && single->IsFunction(Context, aFuncFac);
}

bool TqmSqlSimpleExpression::IsFieldFrom(TqmSqlContext* Context, TqmSqlTableProxy* Table,
                                         TqmSqlFieldProxy*& FieldReferenced, bool& SameCase,
                                         bool UpperLowerAccepted, bool RaiseExceptions)
{
    // A negated column is not the column: neither its key order nor its key values serve it.
    TqmSqlFac* single = SingleFactor();
    // Unlike IsColumn and IsField, which pass a signed factor on, this one rejects the minus
    // itself: keys 1, 2, 3 read as -1, -2, -3 run in the opposite order.
    return single && !single->FUnaryMinus &&
           single->IsFieldFrom(Context, Table, FieldReferenced, SameCase, UpperLowerAccepted,
                               RaiseExceptions);
}

bool TqmSqlSimpleExpression::IsLiteral()
{
    TqmSqlFac* single = SingleFactor();
    return single && single->IsLiteral();
}

bool TqmSqlSimpleExpression::IsLocalVariable(TqmSqlContext* Context, std::u16string& LocalNameStr)
{
    TqmSqlFac* single = SingleFactor();
    return single && single->IsLocalVariable(Context, LocalNameStr);
}

bool TqmSqlSimpleExpression::IsUpperExpr(TqmSqlSimpleExpression*& Argument)
{
    TqmSqlFac* single = SingleFactor();
    return single && single->IsUpperExpr(Argument);
}

// Only an expression that is one factor can be renamed. In a compound one nothing is changed and
// the answer is false.
bool TqmSqlSimpleExpression::AlterTableRef(const std::u16string& aNewTableName,
                                           const std::u16string& aNewColumnName)
{
    TqmSqlFac* single = SingleFactor();
    return single && single->AlterTableRef(aNewTableName, aNewColumnName);
}

bool TqmSqlSimpleExpression::HasFieldRef()
{
    return std::ranges::any_of(TermList, [](TqmSqlTerm* t) { return t->HasFieldRef(); });
}

bool TqmSqlSimpleExpression::IsColumnRefExpr()
{
    return std::ranges::any_of(TermList, [](TqmSqlTerm* t) { return t->IsColumnRefExpr(); });
}

// One NULL term makes the sum or the join NULL, in line with GetValue.
bool TqmSqlSimpleExpression::IsNull(TqmSqlContext* Context)
{
    return std::ranges::any_of(TermList, [&](TqmSqlTerm* t) { return t->IsNull(Context); });
}

bool TqmSqlSimpleExpression::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    return std::ranges::any_of(TermList, [&](TqmSqlTerm* t) { return t->DependsOn(Context, Table); });
}

bool TqmSqlSimpleExpression::RefersTo(const std::u16string& aTableName)
{
    return std::ranges::any_of(TermList, [&](TqmSqlTerm* t) { return t->RefersTo(aTableName); });
}

bool TqmSqlSimpleExpression::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return std::ranges::any_of(TermList,
                               [&](TqmSqlTerm* t) { return t->RefersTo2(aTableName, aColumnName); });
}

bool TqmSqlSimpleExpression::RefersToContextVars(TqmSqlContext* Context)
{
    return std::ranges::any_of(TermList, [&](TqmSqlTerm* t) { return t->RefersToContextVars(Context); });
}

bool TqmSqlSimpleExpression::IsCorrelatedSubquery(TqmSqlContext* Context)
{
    return std::ranges::any_of(TermList, [&](TqmSqlTerm* t) { return t->IsCorrelatedSubquery(Context); });
}

bool TqmSqlSimpleExpression::ContainsOuterReference(TqmSqlContext* Context)
{
    return std::ranges::any_of(TermList, [&](TqmSqlTerm* t) { return t->ContainsOuterReference(Context); });
}

bool TqmSqlSimpleExpression::IsIndependent()
{
    return std::ranges::all_of(TermList, [](TqmSqlTerm* t) { return t->IsIndependent(); });
}

bool TqmSqlSimpleExpression::AllColumnReferencesQualified(const std::u16string& AliasName,
                                                          TqmSqlQualRefList& QualRefList)
{
    bool all = true;
    for (TqmSqlTerm* term : TermList)
        all = term->AllColumnReferencesQualified(AliasName, QualRefList) && all;
    return all;
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlSimpleExpressionList

TqmSqlNode* TqmSqlSimpleExpressionList::Add(TqmSqlNode* Item)
{
    // A null item fails the cast too and is refused. Other methods rely on this check when they
    // use the items through GetExpression as simple expressions.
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

bool TqmSqlSimpleExpressionList::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    for (int32_t i = 0; i < Count(); ++i)
        if (GetExpression(i)->DependsOn(Context, Table)) return true;
    return false;
}

bool TqmSqlSimpleExpressionList::RefersTo(const std::u16string& aTableName)
{
    for (int32_t i = 0; i < Count(); ++i)
        if (GetExpression(i)->RefersTo(aTableName)) return true;
    return false;
}

bool TqmSqlSimpleExpressionList::RefersTo2(const std::u16string& aTableName,
                                           const std::u16string& aColumnName)
{
    for (int32_t i = 0; i < Count(); ++i)
        if (GetExpression(i)->RefersTo2(aTableName, aColumnName)) return true;
    return false;
}

bool TqmSqlSimpleExpressionList::RefersToContextVars(TqmSqlContext* Context)
{
    for (int32_t i = 0; i < Count(); ++i)
        if (GetExpression(i)->RefersToContextVars(Context)) return true;
    return false;
}

// Stops at the first expression that changed, unlike the simple expression, which takes all its
// terms in one call. The caller must repeat until false to have the whole list simplified.
bool TqmSqlSimpleExpressionList::Simplify(TqmSqlContext* Context)
{
    for (int32_t i = 0; i < Count(); ++i)
        if (GetExpression(i)->Simplify(Context)) return true;
    return false;
}

bool TqmSqlSimpleExpressionList::AllColumnReferencesQualified(const std::u16string& AliasName,
                                                              TqmSqlQualRefList& QualRefList)
{
    bool all = true;
    for (int32_t i = 0; i < Count(); ++i)
        all = GetExpression(i)->AllColumnReferencesQualified(AliasName, QualRefList) && all;
    return all;
}

void TqmSqlSimpleExpressionList::Unbind()
{
    for (int32_t i = 0; i < Count(); ++i)
        GetExpression(i)->Unbind();
}

void TqmSqlSimpleExpressionList::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    for (int32_t i = 0; i < Count(); ++i)
        GetExpression(i)->MatchType(Context, ExpectedType);
}

// Accepts an item that is a parameter even though its value is not static. An empty list gives
// true.
bool TqmSqlSimpleExpressionList::HasJustStaticsAndParms(TqmSqlContext* Context)
{
    for (int32_t i = 0; i < Count(); ++i)
    {
        TqmSqlSimpleExpression* item = GetExpression(i);
        if (item->HasStaticValue(Context) != hsvYes && !item->IsParameter()) return false;
    }
    return true;
}

// Items are evaluated in order and only up to the first match, so those behind it are not read.
bool TqmSqlSimpleExpressionList::Contains(TqmSqlContext* Context, const Variant& Value, bool Trim)
{
    for (int32_t i = 0; i < Count(); ++i)
    {
        Variant item = GetExpression(i)->GetValue(Context);
        // A NULL item is passed over and so matches nothing, not even a NULL Value.
        if (item.IsNull()) continue;
        // Only the item is trimmed and turned into text; Value is compared as given, so a caller
        // that asks for trimming has to pass an already trimmed text.
        if (Trim) item = Variant(qmTrim(VarToStr(item)));
        if (item == Value) return true;
    }
    return false;
}

void TqmSqlSimpleExpressionList::LoadFromStream(TqmSqlPSMReader& Stream)
{
    // Loading replaces the present items instead of appending to them. Each item read then goes
    // through Add and its type check.
    Clear();
    for (int32_t count = Stream.ReadCount(qmSqlPSMMinNodeRecord); count > 0; --count)
        Add(Stream.ReadNodeOf<TqmSqlSimpleExpression>(this));
}

} // namespace qm
