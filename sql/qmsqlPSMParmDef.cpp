/*
 * Builds, copies, compares and frees the definition of one routine variable. A value definition
 * owns its default literal, which the destructor frees and Clone duplicates. A cursor definition
 * points to a SELECT it does not own and may hold a use of it, which the destructor gives back.
 */
#include "sql/qmsqlPSMParmDef.h"

#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlCondExpLiterals.h"
#include "sql/qmsqlTableExpSelect.h"

namespace qm
{

TqmSqlParmDef::TqmSqlParmDef(const std::u16string& aName, TqmFieldType aDataType, int32_t aDecimals,
                             int32_t aSize, const std::u16string& aCharacterSet, int32_t aCodePage,
                             const std::u16string& aCollationName, int32_t aLocale, TqmSqlParmMode aMode,
                             TqmSqlDefaultType aDefaultType, TqmSqlLiteral* aDefaultValue)
    : FNameStr(aName), FDataType(aDataType), FMode(aMode), FSize(aSize), FDecimals(aDecimals),
      FCharacterSet(aCharacterSet), FCodePage(aCodePage), FCollationName(aCollationName), FLocale(aLocale),
      FDefaultType(aDefaultType), FDefaultValue(aDefaultValue)
{
}

// The type, mode and default passed on here are fixed fillers; a non-null FCursorSelect is what
// marks a cursor variable.
TqmSqlParmDef::TqmSqlParmDef(const std::u16string& aName, TqmSqlSELECT* aCursorSelect)
    : TqmSqlParmDef(aName, qmtBoolean, 0, 0, u"", 0, u"", 0, pmInOut, dtNull, nullptr)
{
    FCursorSelect = aCursorSelect;
}

TqmSqlParmDef::~TqmSqlParmDef()
{
    TqmSqlNode::FreeNode(FDefaultValue);
    if (FCursorSelectLocked && FCursorSelect) FCursorSelect->snEndUse();
}

TqmSqlParmDef* TqmSqlParmDef::Clone(TqmSqlNode* aLiteralParent) const
{
    TqmSqlLiteral* literal = CloneChild(FDefaultValue, aLiteralParent);
    try
    {
        return qmNew<TqmSqlParmDef>(FNameStr, FDataType, FDecimals, FSize, FCharacterSet, FCodePage,
                                    FCollationName, FLocale, FMode, FDefaultType, literal);
    }
    catch (...)
    {
        // The new definition takes the literal over once its constructor has finished. If that
        // throws, its destructor does not run, so the copy is freed here.
        TqmSqlNode::FreeNode(literal);
        throw;
    }
}

bool TqmSqlParmDef::Equals(const TqmSqlParmDef& aOther) const
{
    // From here on at least one side has no SELECT, so the general comparison below deals with
    // values and with a value against a cursor.
    if (FCursorSelect && aOther.FCursorSelect)
        return SqlSameText(FNameStr, aOther.FNameStr) && FCursorSelect->Equals(aOther.FCursorSelect);
    return TqmSqlNode::NodesIdentical(FCursorSelect, aOther.FCursorSelect) && FDataType == aOther.FDataType &&
           FDecimals == aOther.FDecimals && FSize == aOther.FSize && FDefaultType == aOther.FDefaultType &&
           TqmSqlNode::NodesIdentical(FDefaultValue, aOther.FDefaultValue) && FMode == aOther.FMode;
}

} // namespace qm
