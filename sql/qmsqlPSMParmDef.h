#pragma once
// The definition of a routine parameter, DECLAREd local, cursor variable or function result variable:
// its name, type attributes, mode and default, or for a cursor the SELECT of its DECLARE (which the
// DECLARE statement owns). An execution context takes such definitions for its local variables and
// gives each local its default.

#include "dictionary/qmsdTypes.h"
#include "foundation/qmllMemoryManager.h"

#include <cstdint>
#include <string>

namespace qm
{

class TqmSqlLiteral;
class TqmSqlNode;
class TqmSqlSELECT;
class TqmSqlTableProxy;

enum TqmSqlDefaultType : uint8_t
{
    dtNull,
    dtLiteral,
    dtEmpty,
    dtDate,
    dtTime,
    dtDateTime,
    dtNewGuid,
    dtCurrentUser,
};

enum TqmSqlParmMode : uint8_t
{
    pmIn,
    pmOut,
    pmInOut,
};

class TqmSqlParmDef : public TqmObject
{
  public:
    // Takes over aDefaultValue.
    TqmSqlParmDef(const std::u16string& aName, TqmFieldType aDataType, int32_t aDecimals, int32_t aSize,
                  const std::u16string& aCharacterSet, int32_t aCodePage,
                  const std::u16string& aCollationName, int32_t aLocale, TqmSqlParmMode aMode,
                  TqmSqlDefaultType aDefaultType, TqmSqlLiteral* aDefaultValue);
    // A cursor variable declared for aCursorSelect (not owned).
    TqmSqlParmDef(const std::u16string& aName, TqmSqlSELECT* aCursorSelect);
    ~TqmSqlParmDef() override;

    TqmSqlDefaultType DefaultType() const { return FDefaultType; }
    TqmSqlLiteral* DefaultValue() const { return FDefaultValue; }
    TqmSqlSELECT* CursorSelect() const { return FCursorSelect; }

    // Name, type attributes, mode and default (a clone of the literal, made under aLiteralParent); not
    // the cursor SELECT.
    TqmSqlParmDef* Clone(TqmSqlNode* aLiteralParent) const;
    // Two cursor variables are equal when their names (ignoring case) and SELECTs are; two values when
    // type, decimals, size, default and mode are (the name is not compared).
    bool Equals(const TqmSqlParmDef& aOther) const;
    std::u16string ToString() const { return FNameStr; }

    std::u16string FNameStr;
    TqmFieldType FDataType;
    TqmSqlParmMode FMode;
    int32_t FSize;
    int32_t FDecimals;
    std::u16string FCharacterSet;
    int32_t FCodePage;
    std::u16string FCollationName;
    int32_t FLocale; // 0 = none
    TqmSqlDefaultType FDefaultType;
    TqmSqlLiteral* FDefaultValue; // owned
    TqmSqlSELECT* FCursorSelect = nullptr;
    // An open cursor holds the use of its SELECT; the destructor ends a use still held.
    bool FCursorSelectLocked = false;
    // The open cursor's rows (the SELECT's result table, not owned); nil while closed.
    TqmSqlTableProxy* CursorTable = nullptr;
};

// The definitions an execution context creates itself for its internal locals; it frees them.
class TqmSqlParmDefInternal : public TqmSqlParmDef
{
  public:
    using TqmSqlParmDef::TqmSqlParmDef;
};

} // namespace qm
