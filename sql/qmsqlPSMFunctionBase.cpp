/*
 * Supplies the shared defaults of function objects and closes off the tree operations that
 * built-in functions do not support. A declared return type is stored as one set of fields
 * together with its kind, while the size of a single call goes through CalcReturnSize into the
 * caller's variable.
 */
#include "sql/qmsqlPSMFunctionBase.h"

#include "sql/qmsqlPSMParmDef.h"

namespace qm
{

QM_SQL_ABSTRACT_NODE_CLASS_INFO(TqmSqlAbstractFunc, TqmSqlCREATE)
QM_SQL_ABSTRACT_NODE_CLASS_INFO(TqmSqlBuiltinFunc, TqmSqlAbstractFunc)

TqmSqlAbstractFunc::TqmSqlAbstractFunc(TqmSqlNode* AParent) : TqmSqlCREATE(AParent) {}

TqmSqlAbstractFunc::~TqmSqlAbstractFunc() = default;

// By default the size passed in stays untouched, so the one given by the return-type kind stands
// unless a function overrides this.
void TqmSqlAbstractFunc::CalcReturnSize(std::span<TqmSqlSimpleExpression* const>, TqmSqlContext*, int32_t&) {}

void TqmSqlAbstractFunc::SetReturnType(TqmFieldType DataType, int32_t DecimalPlaces, int32_t Size,
                                       const std::u16string& CharacterSet, int32_t CodePage,
                                       const std::u16string& CollationName, int32_t Locale)
{
    FReturnType = DataType;
    // Setting the kind makes the declared type count, replacing any argument-based kind. The
    // locale number goes into FReturnLocale; fLocale is not changed here.
    FReturnTypeType = rttExplicit;
    FReturnDecimals = DecimalPlaces;
    FReturnSize = Size;
    FReturnCharacterSet = CharacterSet;
    FReturnCodePage = CodePage;
    FReturnCollationName = CollationName;
    FReturnLocale = Locale;
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlBuiltinFunc: a shared object outside any tree

void TqmSqlBuiltinFunc::Assign(TqmSqlNode&)
{
    RaiseNotImplemented(u"");
}

void TqmSqlBuiltinFunc::Bind(bool, TqmSqlContext*)
{
    RaiseNotImplemented(u"");
}

TqmSqlNode* TqmSqlBuiltinFunc::Clone(TqmSqlNode*)
{
    // No return value follows, here or below: RaiseNotImplemented has to leave by exception.
    RaiseNotImplemented(u"");
}

bool TqmSqlBuiltinFunc::Equals(TqmSqlNode*)
{
    RaiseNotImplemented(u"");
}

uint32_t TqmSqlBuiltinFunc::Execute(TqmSqlContext*, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    RaiseNotImplemented(u"");
}

void TqmSqlBuiltinFunc::LoadFromStream(TqmSqlPSMReader&)
{
    RaiseNotImplemented(u"");
}

void TqmSqlBuiltinFunc::SaveToStream(TqmSqlPSMWriter&)
{
    RaiseNotImplemented(u"");
}

bool TqmSqlBuiltinFunc::Simplify(TqmSqlContext*)
{
    RaiseNotImplemented(u"");
}

std::u16string TqmSqlBuiltinFunc::ToString()
{
    RaiseNotImplemented(u"");
}

void TqmSqlBuiltinFunc::Traverse(const TqmSqlCallback&, void*, bool)
{
    RaiseNotImplemented(u"");
}

} // namespace qm
