#pragma once
// A value of a VALUES row that is one literal alone, kept as its tokens: a character string (national
// or not, one segment), an integer or a decimal number, negated or not. The parser keeps such values so
// instead of the four expression nodes around the literal (the expression, its term, the literal
// factor and the literal), which in a long script of inserts merged into one statement cost most of
// its memory and of its parse. The value item makes the expression, the very tree the parser would
// have built, when something asks for it; an insert stores the value of a string or an integer without
// it, exactly as the expression would give it.

#include "dictionary/qmsdTypes.h"
#include "platform/Variant.h"
#include "sql/CocoaBaseWTokenList.h"

#include <cstdint>

namespace qm
{

class TqmSqlNode;
class TqmSqlSimpleExpression;

enum TqmSqlValueLiteralKind : uint8_t
{
    vlkNone,
    vlkString,
    vlkNationalString,
    vlkInteger,
    vlkFloat,
};

struct TqmSqlValueLiteral
{
    TqmSqlValueLiteralKind Kind = vlkNone;
    // A minus sign before the literal.
    bool Minus = false;
    // The expression's location: the token before the value.
    PTokenRecord Location = nullptr;
    // The literal's own token (the string, the integer or the number).
    PTokenRecord Token = nullptr;

    explicit operator bool() const { return Kind != vlkNone; }

    // The expression the parser builds for the value, made under aParent.
    TqmSqlSimpleExpression* MakeExpression(TqmSqlNode* aParent) const;
    // The type and value the expression answers, for strings and integers without a context; false for
    // a decimal number (whose value depends on its target) and for a negated string (whose expression
    // raises).
    bool TypedValue(TqmFieldType& aType, Variant& aValue) const;
    // The literal an expression is, when it is a lone literal of these forms, else one of kind vlkNone;
    // aLast is the last token of the expression (an integer literal keeps no token of its own).
    static TqmSqlValueLiteral Of(TqmSqlSimpleExpression& aExpression, PTokenRecord aLast);
};

} // namespace qm
