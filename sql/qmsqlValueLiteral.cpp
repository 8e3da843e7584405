/*
 * Turns a value that is one literal into its expression tree and back, and can answer its type and
 * value with no tree at all. Of takes the literal out of a parsed expression and keeps token
 * pointers, a kind and a sign; MakeExpression rebuilds the tree from these, and TypedValue reads a
 * string or an integer straight from the token. A form that Of accepts must be one that
 * MakeExpression can rebuild with the same meaning. The tokens are read again on each call, so
 * they must outlive the value.
 */
#include "sql/qmsqlValueLiteral.h"

#include "sql/qmSQLTok.h"
#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlCondExpLiterals.h"

#include <string>
#include <string_view>

namespace qm
{

// A value of kind vlkNone raises an assertion here, so test the value first. The hold owns the
// expression until release, so a throw on the way frees it.
TqmSqlSimpleExpression* TqmSqlValueLiteral::MakeExpression(TqmSqlNode* aParent) const
{
    TqmSqlNodeHold<TqmSqlSimpleExpression> expression(qmNew<TqmSqlSimpleExpression>(aParent));
    expression->FLocation = Location;
    TqmSqlTerm* term = expression->AddTerm(qmNew<TqmSqlTerm>(expression.get()));
    auto* factor = term->AddFactor(qmNew<TqmSqlFacLit>(term));
    auto* holder = static_cast<TqmSqlFacLit*>(factor);
    holder->FUnaryMinus = Minus;
    switch (Kind)
    {
    case vlkString:
    case vlkNationalString:
    {
        auto* literal = qmNew<TqmSQLStringLiteral>(holder);
        holder->FLiteral = literal;
        literal->AddValue(Token);
        literal->FIsUnicode = Kind == vlkNationalString;
        break;
    }
    case vlkInteger:
        holder->FLiteral = qmNew<TqmSqlIntegerLiteral>(holder);
        static_cast<TqmSqlIntegerLiteral*>(holder->FLiteral)->FValue = TokenRecordAsInt64(Token);
        break;
    case vlkFloat:
        holder->FLiteral = qmNew<TqmSqlFloatLiteral>(holder);
        static_cast<TqmSqlFloatLiteral*>(holder->FLiteral)->SetValue(Token);
        break;
    case vlkNone:
        throw EAssertionFailed(u"An expression was made of no literal");
    }
    return expression.release();
}

bool TqmSqlValueLiteral::TypedValue(TqmFieldType& aType, Variant& aValue) const
{
    switch (Kind)
    {
    case vlkString:
    case vlkNationalString:
    {
        if (Minus) return false;
        aType = Kind == vlkNationalString ? qmtWideString : qmtNullString;
        // The written text between its quotes, every doubled quote made one.
        std::u16string_view text = TokenRecordView(Token);
        if (text.size() >= 2 && text.front() == text.back() &&
            (text.front() == u'\'' || text.front() == u'"'))
            text = text.substr(1, text.size() - 2);
        std::u16string value;
        value.reserve(text.size());
        for (size_t i = 0; i < text.size(); ++i)
        {
            value += text[i];
            // For 'it''s' the outer quotes are gone by now; the first inner quote is copied and
            // the second skipped, which leaves it's.
            if (text[i] == u'\'' && i + 1 < text.size() && text[i + 1] == u'\'') ++i;
        }
        aValue = Variant(value);
        return true;
    }
    case vlkInteger:
    {
        const int64_t value = TokenRecordAsInt64(Token);
        // The type is chosen before the sign is applied: 2147483647 is qmtInt32 with or without a
        // minus, while 2147483648 is qmtInt64 and stays so when negated.
        aType = value >= -2147483647 && value <= 2147483647 ? qmtInt32 : qmtInt64;
        aValue = Variant((long long)value);
        if (Minus) aValue = -aValue;
        return true;
    }
    case vlkFloat:
    case vlkNone:
        break;
    }
    return false;
}

TqmSqlValueLiteral TqmSqlValueLiteral::Of(TqmSqlSimpleExpression& aExpression, PTokenRecord aLast)
{
    TqmSqlValueLiteral literal;
    if (aExpression.TermCount() != 1) return literal;
    TqmSqlTerm* term = aExpression.GetTerm(0);
    // A written operator token rules the literal out even when the operator is plus, since the
    // kept form has no place for it.
    if (term->FactorCount() != 1 || term->FAddOp != aoPlus || term->FAddOpTok) return literal;
    auto* factor = dynamic_cast<TqmSqlFacLit*>(term->GetFactor(0));
    if (!factor || factor->FMulOp != moMul || factor->FMulOpTok || !factor->FLiteral) return literal;
    TqmSqlLiteral* made = factor->FLiteral;
    literal.Location = aExpression.FLocation;
    literal.Minus = factor->FUnaryMinus;
    if (made->ClassType() == TqmSQLStringLiteral::StaticClass())
    {
        auto* text = static_cast<TqmSQLStringLiteral*>(made);
        // A string of several segments cannot be kept as one token. Returning a fresh value also
        // drops the Location and Minus set above.
        if (!text->OneValue || !text->MultiValueList.empty() || !text->FValueStr.empty()) return {};
        literal.Token = text->OneValue;
        literal.Kind = text->FIsUnicode ? vlkNationalString : vlkString;
    }
    else if (made->ClassType() == TqmSqlFloatLiteral::StaticClass())
    {
        auto* number = static_cast<TqmSqlFloatLiteral*>(made);
        if (!number->Value() || number->Negated) return {};
        literal.Token = number->Value();
        literal.Kind = vlkFloat;
    }
    else if (made->ClassType() == TqmSqlIntegerLiteral::StaticClass())
    {
        // The literal keeps its value only: the token must be the one it was read from.
        if (!aLast || aLast->TokenType2 != tkUnsignedInteger ||
            TokenRecordAsInt64(aLast) != static_cast<TqmSqlIntegerLiteral*>(made)->FValue)
            return {};
        literal.Token = aLast;
        literal.Kind = vlkInteger;
    }
    return literal;
}

} // namespace qm
