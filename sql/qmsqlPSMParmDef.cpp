#include "sql/qmsqlPSMParmDef.h"

#include "sql/qmsqlCondExpLiterals.h"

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

TqmSqlParmDef::~TqmSqlParmDef()
{
    TqmSqlNode::FreeNode(FDefaultValue);
}

} // namespace qm
